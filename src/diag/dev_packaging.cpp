#include "diag/dev_packaging.h"

#include "build_config.h"

#include <filesystem>
#include <system_error>

namespace tessaro {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// "%1x": upper-case hex without leading zeros.
void AppendHex(std::string& out, std::uint8_t value)
{
    // 0x1A appends "1A" and 0x0A just "A"; 0 still gives "0", since the low digit is written
    // unconditionally.
    if (value >= 0x10)
        out += kHexDigits[value >> 4];
    out += kHexDigits[value & 0x0F];
}

// Windows names the target "dist\<name>"; this build uses the native '/'.
#if defined(_WIN32)
constexpr char kDistFolder[] = "dist\\";
#else
constexpr char kDistFolder[] = "dist/";
#endif

} // namespace

std::string ExeFileName(std::string_view exePath)
{
    const std::size_t cut = exePath.find_last_of("/\\:");
    return std::string(cut == std::string_view::npos ? exePath : exePath.substr(cut + 1));
}

std::string PackagedFileName(std::string_view exePath, std::uint8_t major, std::uint8_t minor)
{
    std::string name = ExeFileName(exePath);
    // Just the last dot counts: a.b.exe becomes a.b. Searching the bare name keeps dots in folder
    // names out of it.
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos)
        name.erase(dot);
    AppendHex(name, major);
    AppendHex(name, minor);
    name += "0.exe";
    return name;
}

bool IsDeveloperArgument(const std::vector<std::string>& args)
{
    // Text, not number: "05316042" or "+5316042" must not pass.
    return args.size() == 1 && args.front() == TESSARO_ACCESS_CODE;
}

bool CopyToDist(const std::string& exePath, const std::string& packagedName)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = fs::path(kDistFolder + packagedName);
    // With ec a missing target reads as "no folder" instead of throwing; copy_file then sets ec
    // afresh.
    if (fs::is_directory(target, ec))
        target /= ExeFileName(exePath);
    // A missing "dist" makes the copy fail, which is what we want: it is not created.
    const bool copied = fs::copy_file(exePath, target, fs::copy_options::overwrite_existing, ec);
    return copied && !ec;
}

bool RunDeveloperPackaging(const std::vector<std::string>& args, const std::string& exePath, std::uint8_t major,
                           std::uint8_t minor, IdeWindowFinder& finder, DebugLog& log,
                           const std::function<void()>& showDebugWindow)
{
    if (!IsDeveloperArgument(args) || !finder.IdeWindowPresent())
        return false;
    if (showDebugWindow)
        showDebugWindow();
    const std::string name = PackagedFileName(exePath, major, minor);
    log.AddFileName(name);
    CopyToDist(exePath, name);
    return true;
}

} // namespace tessaro
