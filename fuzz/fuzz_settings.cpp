// The settings file: any bytes as the file, loaded, one value written (which
// rewrites the file), then loaded again by a fresh storage. Nothing may crash, the
// written value must read back from both, the values of other sections must
// survive the rewrite, and a second rewrite must give the same bytes.
//
// The same file bytes then go through the window placement's restore and store,
// on a fixed set of monitors: whatever numbers it holds, nothing may overflow, and
// a placement that was restored and stored again restores without error.
//
// Input: a selector byte (which key to write), up to 24 value bytes (ended by a
// zero byte), then the file's bytes.
#include "app/settings/form_storage.h"
#include "app/settings/ini_file.h"

#include <QApplication>
#include <QWidget>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what, int line)
{
    std::fprintf(stderr, "fuzz_settings.cpp:%d: fuzz check failed: %s\n", line, what);
    std::abort();
}
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : Fail(#cond, __LINE__))

namespace fs = std::filesystem;

const fs::path& WorkFile()
{
    static const fs::path file = [] {
        static const fs::path dir = fs::temp_directory_path() / ("tessaro-fuzz-settings-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
        return dir / "Tessaro_Update.ini";
    }();
    return file;
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A value survives a write and a reload only without line breaks and without blanks
// or control characters at its ends (loading strips those, as the file format wants).
std::string StorableValue(std::string v)
{
    for (char& c : v)
        if (static_cast<unsigned char>(c) < ' ')
            c = '_';
    while (!v.empty() && v.front() == ' ')
        v.erase(v.begin());
    while (!v.empty() && v.back() == ' ')
        v.pop_back();
    return v;
}

// Keys the program and the placement storage use, in both spellings, plus odd ones.
constexpr const char* kWriteKeys[] = {"DEVICE", "Device", "CONFIG\\DEVICE", "\\Device", "Other\\Key", "config\\device"};
// Values in other sections, read before and after the write.
constexpr const char* kProbeKeys[] = {"Main\\FormVersion", "Main\\NormPos", "main\\showcmd",
                                      "Other\\x",          "\\x",           "a\\b\\c"};

// Two monitors side by side, the second one left of and above the first.
struct FixedScreen : tessaro::PlacementScreen {
    QSize DesktopSize() const override { return {3200, 1080}; }
    int PixelsPerInch() const override { return 96; }
    std::vector<QRect> Monitors() const override { return {QRect(0, 0, 1920, 1080), QRect(-1280, -200, 1280, 1024)}; }
};

void EnsureWidgets()
{
    if (QApplication::instance())
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tessaro-fuzz";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv); // lives until the process ends
}

// Restores the placement from the file and stores it again; true when restoring
// met no conversion error.
bool RestoreAndStore(const fs::path& file)
{
    static const FixedScreen screen;
    tessaro::IniFile ini;
    ini.SetErrorHook([](const std::string&) {});
    ini.SetFileName(file);
    ini.SetFlushOnDestroy(false);
    QWidget window;
    window.setGeometry(50, 60, 349, 186);
    tessaro::FormPlacementStorage storage(window, ini, screen);
    const bool restored = storage.Restore();
    storage.Store();
    return restored;
}

void CheckPlacement(const fs::path& file, const std::uint8_t* data, std::size_t size)
{
    EnsureWidgets();
    WriteAll(file, data, size);
    if (RestoreAndStore(file))
        FUZZ_CHECK(RestoreAndStore(file)); // what was stored reads back without a conversion error
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using tessaro::IniFile;
    std::size_t pos = 0;
    const std::uint8_t selector = size > 0 ? data[pos++] : 0;
    std::string value;
    while (pos < size && data[pos] != 0 && value.size() < 24)
        value += static_cast<char>(data[pos++]);
    if (pos < size && data[pos] == 0)
        ++pos;
    value = StorableValue(value);
    const std::string key = kWriteKeys[selector % std::size(kWriteKeys)];

    const fs::path& file = WorkFile();
    WriteAll(file, data + pos, size - pos);

    std::string probes[std::size(kProbeKeys)];
    std::string written;
    {
        IniFile ini;
        ini.SetErrorHook([](const std::string&) {});
        FUZZ_CHECK(ini.SetFileName(file));
        ini.SetDefaultSection("CONFIG");
        for (std::size_t i = 0; i < std::size(kProbeKeys); ++i) {
            probes[i] = ini.ReadString(kProbeKeys[i], "\x01missing");
            (void)ini.ReadInteger(kProbeKeys[i], -7); // any text: a value or a conversion error
        }
        FUZZ_CHECK(ini.WriteString(key, value));
        FUZZ_CHECK(ini.ReadString(key, "\x01missing") == value);
        ini.SetFlushOnDestroy(false);
        written = ReadAll(file);
    }

    IniFile again;
    FUZZ_CHECK(again.SetFileName(file));
    again.SetDefaultSection("CONFIG");
    FUZZ_CHECK(again.ReadString(key, "\x01missing") == value);
    for (std::size_t i = 0; i < std::size(kProbeKeys); ++i)
        FUZZ_CHECK(again.ReadString(kProbeKeys[i], "\x01missing") == probes[i]);
    // What a rewrite produced loads and rewrites to the very same bytes.
    FUZZ_CHECK(again.Flush());
    FUZZ_CHECK(ReadAll(file) == written);
    again.SetFlushOnDestroy(false);

    CheckPlacement(file, data + pos, size - pos);

    // Integer texts: whatever parses prints and parses back to the same number.
    if (const auto n = tessaro::ParseInteger(value))
        FUZZ_CHECK(tessaro::ParseInteger(std::to_string(*n)) == n);
    return 0;
}
