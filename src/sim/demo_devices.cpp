#include "sim/demo_devices.h"

#include "common/file_replace.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace tessaro::sim {
namespace {

constexpr std::uint8_t kSetModeCommand = 0xF0;
constexpr std::uint8_t kBootModeOff = 0x00;
constexpr std::uint32_t kOldSeed = 0xDE0001u;
// A device's flash above its boot loader: what a state file holds.
const std::size_t kFirmwareRoom = TessaroConfig{}.flashSize - TessaroModel::kProtectedEnd;

hid::HidDeviceInfo TessaroInfo(std::string_view serial, std::string port)
{
    hid::HidDeviceInfo info;
    info.vendorId = 0x16C0; // the TESSARO's vendor, product and release
    info.productId = 0x2AA5;
    info.version = 0x4320;
    // Widens the serial character by character to UTF-16, which is right for plain ASCII serials
    // like the demo ones.
    info.serial.assign(serial.begin(), serial.end());
    info.port = std::move(port);
    return info;
}

// A version that differs from the shipped one, one step below where there is room.
std::pair<std::uint8_t, std::uint8_t> OlderVersion(std::uint8_t major, std::uint8_t minor)
{
    // Shipped 4.3 gives 4.2, and 4.0 gives 3.9. Nothing lies below 0.0, so there the result is
    // 0.1, which merely differs.
    if (minor > 0)
        return {major, static_cast<std::uint8_t>(minor - 1)};
    if (major > 0)
        return {static_cast<std::uint8_t>(major - 1), 9};
    return {0, 1};
}

std::string HeaderText(const ImageHeader& header)
{
    // The text ends at its first zero byte, or at the end of the field when there is none, so a
    // completely filled field is not read past.
    const auto* begin = header.bytes.data() + kBiosTextOffset;
    const auto* end = begin + kBiosTextSize;
    return std::string(begin, std::find(begin, end, 0));
}

std::filesystem::path StateFile(const std::string& dir, std::string_view serial)
{
    return std::filesystem::path(dir) / (std::string(serial) + ".flash");
}

// The firmware kept from an earlier run; nothing when there is no file yet. Only a
// regular file counts: a FIFO or device in its place is reported, never waited on.
std::optional<std::vector<std::uint8_t>> LoadState(const std::filesystem::path& path,
                                                   std::vector<std::string>& warnings)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found)
        return std::nullopt;
    if (ec) {
        warnings.push_back("cannot read demo state " + path.string() + ": " + ec.message());
        return std::nullopt;
    }
    if (status.type() != fs::file_type::regular) {
        warnings.push_back("cannot read demo state " + path.string() + ": not a regular file");
        return std::nullopt;
    }
    // Too large is told from the size alone, without reading it.
    const std::uintmax_t size = fs::file_size(path, ec);
    const auto notAnImage = [&](std::uintmax_t bytes) {
        warnings.push_back("ignoring demo state " + path.string() + ": not a flash image of this device (" +
                           std::to_string(bytes) + " bytes)");
        return std::nullopt;
    };
    if (!ec && size > kFirmwareRoom)
        return notAnImage(size);
    // Swapped for a FIFO since: still not waited on.
    std::string bytes, error;
    if (!ReadRegularFile(path, bytes, error)) {
        warnings.push_back("cannot read demo state " + path.string() + ": " +
                           (error == "Not a regular file" ? std::string("not a regular file") : error));
        return std::nullopt;
    }
    if (bytes.empty() || bytes.size() > kFirmwareRoom)
        return notAnImage(bytes.size());
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void SaveWarning(const std::filesystem::path& path, const std::string& why)
{
    std::fprintf(stderr, "cannot save demo state %s: %s\n", path.string().c_str(), why.c_str());
}

// Passes everything to the model and saves its flash once a write has ended with
// the boot mode left, so an interrupted write is not kept as if it were whole.
class PersistentTessaro final : public SimDevice {
public:
    PersistentTessaro(std::shared_ptr<TessaroModel> model, std::filesystem::path path)
        : model_(std::move(model)), path_(std::move(path))
    {
    }

    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        const bool ok = model_->SetFeature(buf, len);
        const bool leavesBootMode = ok && len >= 4 && buf[2] == kSetModeCommand && buf[1] == 1 &&
                                    buf[3] == kBootModeOff;
        if (leavesBootMode && !model_->InBootMode() && model_->blocksWritten != savedBlocks_)
            Save();
        return ok;
    }
    bool GetFeature(std::uint8_t* buf, std::size_t len) override { return model_->GetFeature(buf, len); }

private:
    void Save()
    {
        savedBlocks_ = model_->blocksWritten;
        // Under sudo -E the folder may lie in the user's home: made theirs, not root's.
        std::string error;
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(path_, ec);
        if (!CreateDirectories(ec ? path_.parent_path() : absolute.parent_path(), error)) {
            SaveWarning(path_, error);
            return;
        }
        const auto flash = std::span(model_->Flash()).subspan(TessaroModel::kProtectedEnd);
        const std::string_view bytes(reinterpret_cast<const char*>(flash.data()), flash.size());
        if (!ReplaceFileContents(path_, bytes, &error))
            SaveWarning(path_, error);
    }

    std::shared_ptr<TessaroModel> model_;
    std::filesystem::path path_;
    int savedBlocks_ = 0;
};

} // namespace

DemoOptions DemoOptions::FromEnvironment()
{
    DemoOptions options;
    const char* stateDir = std::getenv(kDemoStateEnv);
    const char* fault = std::getenv(kDemoFaultEnv);
    options.stateDir = stateDir ? stateDir : "";
    options.fault = fault ? fault : "";
    return options;
}

std::optional<std::vector<AnswerFault>> DemoFaults(std::string_view name)
{
    if (name == "write-refused") {
        AnswerFault f;
        f.command = 0xF9; // Write Flash
        f.occurrence = 5;
        f.kind = AnswerFault::Kind::Status;
        f.status = kWrongCryptCode;
        return std::vector<AnswerFault>{f};
    }
    // Nothing, rather than an empty list, lets the caller tell an unknown name apart and warn
    // about it.
    return std::nullopt;
}

DemoSetup CreateDemoDevices(const LoadedImage& shipped, const DemoOptions& options)
{
    DemoSetup setup;
    setup.backend = std::make_shared<SimBackend>();

    std::vector<AnswerFault> faults;
    if (!options.fault.empty()) {
        if (auto f = DemoFaults(options.fault))
            faults = std::move(*f);
        else
            setup.warnings.push_back("unknown demo fault \"" + options.fault + "\" ignored");
    }

    const auto shippedBytes = shipped.stream.Bytes();
    const auto [oldMajor, oldMinor] = OlderVersion(shipped.header.Major(), shipped.header.Minor());
    struct Demo {
        const char* serial;
        std::vector<std::uint8_t> firmware;
        std::array<std::uint32_t, 3> cpuIdentity;
        const char* port; // as on a hub with the units side by side
    };
    const Demo demos[] = {
        {kDemoSerialOld,
         MakeSyntheticImage(shippedBytes.size(), oldMajor, oldMinor, shipped.header.EndOffset(),
                            HeaderText(shipped.header), kOldSeed),
         {0x0031002Bu, 0x33345111u, 0x36303438u},
         "1-2.1"},
        {kDemoSerialCurrent,
         std::vector<std::uint8_t>(shippedBytes.begin(), shippedBytes.end()),
         {0x00470021u, 0x3235470Au, 0x38373731u},
         "1-2.2"},
    };

    for (const auto& demo : demos) {
        TessaroConfig config;
        config.cpuIdentity = demo.cpuIdentity;
        config.firmware = demo.firmware;
        std::filesystem::path path;
        if (!options.stateDir.empty()) {
            path = StateFile(options.stateDir, demo.serial);
            if (auto kept = LoadState(path, setup.warnings))
                config.firmware = std::move(*kept);
        }
        auto model = std::make_shared<TessaroModel>(std::move(config));
        model->faults = faults;
        std::shared_ptr<SimDevice> device = model;
        if (!path.empty())
            device = std::make_shared<PersistentTessaro>(model, path);
        setup.backend->Attach(TessaroInfo(demo.serial, demo.port), std::move(device));
    }

    // Any other HID device: listed by the system, never offered by the tool.
    hid::HidDeviceInfo keyboard;
    keyboard.vendorId = 0x046D;
    keyboard.productId = 0xC31C;
    keyboard.version = 0x6400;
    keyboard.serial = u"KBD-0815";
    keyboard.port = "1-1";
    setup.backend->Attach(std::move(keyboard), nullptr);
    return setup;
}

std::shared_ptr<SimBackend> CreateDemoBackend(const LoadedImage& shipped)
{
    auto setup = CreateDemoDevices(shipped, DemoOptions::FromEnvironment());
    for (const auto& w : setup.warnings)
        std::fprintf(stderr, "%s\n", w.c_str());
    return setup.backend;
}

} // namespace tessaro::sim
