// tessaro-imagetool: prepares Bios images for embedding in the update tool.
//   scramble [--force] <in.bin> <out.bin>
//                                scramble the plain header at 0x100 with the tool's keys;
//                                refuses an image whose header already descrambles
//   header <image.bin>           show the descrambled header; exit 1 when it does not fit
//   sample <out.bin>             write the deterministic sample image
//   --help                       usage, on standard output
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "update/firmware_image.h"

namespace {

using tessaro::kHeaderSize;
using tessaro::kMinImageSize;
using tessaro::kScrambledHeaderOffset;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] = "usage: tessaro-imagetool scramble [--force] <in.bin> <out.bin>\n"
                          "       tessaro-imagetool header <image.bin>\n"
                          "       tessaro-imagetool sample <out.bin>\n"
                          "       tessaro-imagetool --help\n";

void PrintUsage()
{
    std::fputs(kUsage, stderr);
}

int PrintHelp()
{
    std::fputs(kUsage, stdout);
    std::fputs("\nPrepares Bios images for embedding in tessaro-update (-DTESSARO_FIRMWARE_IMAGE=...).\n"
               "  scramble  scramble the plain header at 0x100 with the tool's keys; refuses (exit 1) an\n"
               "            image whose header already descrambles to an end offset that fits the image,\n"
               "            unless --force is given\n"
               "  header    show the descrambled header; exits 1 with a warning when its end offset\n"
               "            does not fit the image\n"
               "  sample    write the deterministic sample image\n",
               stdout);
    return 0;
}

// The end offset must lie above the image's flash start and within the image; anything
// else means the header did not descramble to what was scrambled.
bool EndOffsetFits(std::uint32_t endOffset, std::size_t imageSize)
{
    return endOffset > tessaro::kImageFlashOffset && endOffset - tessaro::kImageFlashOffset <= imageSize;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "tessaro-imagetool: %s\n", message.c_str());
    return kExitFailure;
}

std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return bytes;
}

// Reads an image and checks that it holds the header region.
std::optional<std::vector<std::uint8_t>> ReadImage(const std::string& path, std::string& error)
{
    auto bytes = ReadFile(path, error);
    if (bytes && bytes->size() < kMinImageSize) {
        error = path + " is too short (" + std::to_string(bytes->size()) + " bytes, at least " +
                std::to_string(kMinImageSize) + " needed)";
        return std::nullopt;
    }
    return bytes;
}

// Writes beside the target first, so a failed write never leaves a half image
// (or destroys the input when both paths are the same).
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& error)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            error = "cannot write " + path;
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        error = "cannot write " + path;
        return false;
    }
    return true;
}

int Scramble(const std::string& inPath, const std::string& outPath, bool force)
{
    std::string error;
    auto image = ReadImage(inPath, error);
    if (!image)
        return Fail(error);
    // Scrambling twice hides the header for good: the tool would read an end offset
    // from noise. A header that already descrambles to an end offset within the image
    // is taken as scrambled. A plain image can match by chance (its windows are its
    // own bytes), so --force lets its owner go on.
    const tessaro::ImageHeader already = tessaro::DescrambleHeader(*image);
    if (!force && EndOffsetFits(already.EndOffset(), image->size())) {
        char text[96];
        std::snprintf(text, sizeof text, "version %s, end offset 0x%06X", tessaro::ImageVersionLabel(already).c_str(),
                      static_cast<unsigned>(already.EndOffset()));
        return Fail(inPath + " looks scrambled already: its header descrambles to " + text +
                    ", which fits the image; scrambling it again would hide that header (give --force if its "
                    "header at 0x100 is plain)");
    }
    std::array<std::uint8_t, kHeaderSize> plain{};
    std::copy_n(image->begin() + kScrambledHeaderOffset, kHeaderSize, plain.begin());
    tessaro::ScrambleHeader(*image, plain);
    if (!WriteFile(outPath, *image, error))
        return Fail(error);
    return 0;
}

int ShowHeader(const std::string& path)
{
    std::string error;
    const auto image = ReadImage(path, error);
    if (!image)
        return Fail(error);
    const tessaro::ImageHeader header = tessaro::DescrambleHeader(*image);
    std::printf("version: %s\n", tessaro::ImageVersionLabel(header).c_str());
    std::printf("end offset: 0x%06X\n", static_cast<unsigned>(header.EndOffset()));
    std::printf("size: %zu\n", image->size());
    std::string text;
    for (std::size_t i = tessaro::kBiosTextOffset; i < kHeaderSize && header.bytes[i] != 0; ++i)
        text += (header.bytes[i] >= 0x20 && header.bytes[i] < 0x7F) ? static_cast<char>(header.bytes[i]) : '.';
    std::printf("bios text: %s\n", text.c_str());
    std::printf("header:");
    for (const std::uint8_t b : header.bytes)
        std::printf(" %02X", static_cast<unsigned>(b));
    std::printf("\n");
    if (!EndOffsetFits(header.EndOffset(), image->size())) {
        std::fprintf(stderr,
                     "tessaro-imagetool: warning: end offset 0x%06X is not above 0x%04X or lies past 0x%04X + the "
                     "image's %zu bytes: the header is likely not scrambled, or scrambled with other keys "
                     "(TESSARO_K1, TESSARO_K2)\n",
                     static_cast<unsigned>(header.EndOffset()), static_cast<unsigned>(tessaro::kImageFlashOffset),
                     static_cast<unsigned>(tessaro::kImageFlashOffset), image->size());
        return kExitFailure; // a build with this image would refuse every device
    }
    return 0;
}

int WriteSample(const std::string& outPath)
{
    std::string error;
    if (!WriteFile(outPath, tessaro::MakeSampleImage(), error))
        return Fail(error);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h"))
        return PrintHelp();
    if (args.size() == 3 && args[0] == "scramble")
        return Scramble(args[1], args[2], false);
    if (args.size() == 4 && args[0] == "scramble" && args[1] == "--force")
        return Scramble(args[2], args[3], true);
    if (args.size() == 2 && args[0] == "header")
        return ShowHeader(args[1]);
    if (args.size() == 2 && args[0] == "sample")
        return WriteSample(args[1]);
    PrintUsage();
    return kExitUsage;
}
