#pragma once
// Hand-written storage: none of the common ini libraries keeps line order, case-insensitive
// keys and raw values together (QSettings escapes values, sorts keys and adds a General section).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro {

// Result of an integer read: the value, or the conversion error message.
struct IntRead {
    int value = 0;
    std::string error; // empty on success
    bool ok() const { return error.empty(); }
};

// Integer text as the settings file holds it: optional sign, then decimal digits or
// hexadecimal digits after "$" or "0x". The result must fit an int. Empty text fails.
std::optional<int> ParseInteger(std::string_view text);

// "'<text>' is not a valid integer value."
std::string IntegerErrorMessage(std::string_view text);

// The settings file held in memory as ordered sections of ordered lines.
//
// Bytes are kept as they are (the file is 8-bit ANSI text). Section and key names are
// compared without regard to ASCII letter case; when a name occurs more than once the
// last occurrence counts. A key may name its section in front of it, "Section\Key": the
// part after the last backslash is the key; without a backslash (or with an empty
// section part) the key belongs to DefaultSection().
//
// Outside a batch every access first reloads the file when its last-write time (or size)
// differs from the one recorded at the last load or own rewrite, and every write rewrites
// the whole file (AutoFlush). No function throws; failures are results, and load failures
// go to the error hook.
class IniFile {
public:
    using ErrorHook = std::function<void(const std::string& message)>;

    IniFile();
    // Rewrites the file once more when FlushOnDestroy is on (the default) and the memory
    // copy holds changes not yet written.
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // Remembers the full path (used exactly as given) and loads the file at once. An absent
    // file gives an empty copy. Returns false when the file exists but cannot be read; the
    // error has then gone to the error hook and the memory copy is empty.
    bool SetFileName(const std::filesystem::path& path);
    const std::filesystem::path& FileName() const { return fileName_; }

    void SetDefaultSection(std::string section) { defaultSection_ = std::move(section); }
    const std::string& DefaultSection() const { return defaultSection_; }

    // Settings, all on by default.
    void SetAutoFlush(bool on) { autoFlush_ = on; }
    bool AutoFlush() const { return autoFlush_; }
    void SetAutoReload(bool on) { autoReload_ = on; }
    bool AutoReload() const { return autoReload_; }
    void SetFlushOnDestroy(bool on) { flushOnDestroy_ = on; }
    bool FlushOnDestroy() const { return flushOnDestroy_; }

    // Receives load failures, and whatever a caller passes to ReportError (conversion
    // errors it decides to show). Without a hook, messages go to stderr.
    void SetErrorHook(ErrorHook hook) { errorHook_ = std::move(hook); }
    void ReportError(const std::string& message) const;

    bool ValueExists(std::string_view key);
    std::string ReadString(std::string_view key, std::string_view defaultValue);
    // Empty value reads 0; text that is no integer gives the conversion error.
    IntRead ReadInteger(std::string_view key, int defaultValue);

    // Writes "key=value" raw, in place of the key's line or appended to its section.
    // Returns false when nothing changed because the file is read-only; after a failed
    // rewrite the memory copy keeps the value and true is returned (the failure went to
    // the error hook, see Flush).
    bool WriteString(std::string_view key, std::string_view value);
    bool WriteInteger(std::string_view key, int value);

    // Batches nest. Inside a batch nothing is reloaded or rewritten; the end of the
    // outermost batch rewrites the file whether or not anything changed.
    void BeginUpdate();
    void EndUpdate();
    bool InUpdate() const { return updateCount_ > 0; }

    // Rewrites the whole file from memory now, through a new file renamed over it (a
    // symbolic link is replaced, its target untouched; a FIFO, device or directory in the
    // file's place is left alone). False when read-only or the write failed. A failed
    // write goes to the error hook, once until a write succeeds again, so that settings
    // are never lost unnoticed and a failing file does not repeat its message.
    bool Flush();
    // Loads the file again, replacing the memory copy.
    bool Reload();
    // True when the file (or a link's target) lacks the owner's write bit.
    bool IsReadOnly() const;

private:
    struct Section {
        std::string name;
        std::vector<std::string> lines; // "key=value", or text without "=" that holds no value
    };
    // What the reload check compares.
    struct Stamp {
        bool exists = false;
        std::filesystem::file_time_type time{};
        std::uintmax_t size = 0;
        bool operator==(const Stamp&) const = default;
    };

    Stamp CurrentStamp() const;
    void ReloadIfChanged();
    bool Load();
    std::string Serialize() const;
    void SplitKey(std::string_view path, std::string_view& section, std::string_view& key) const;
    Section* FindSection(std::string_view name);
    const std::string* FindLine(std::string_view path);

    std::filesystem::path fileName_;
    std::string defaultSection_;
    std::vector<Section> sections_;
    Stamp loaded_;
    int updateCount_ = 0;
    bool autoFlush_ = true;
    bool autoReload_ = true;
    bool flushOnDestroy_ = true;
    bool unsaved_ = false; // the memory copy holds changes the file lacks
    bool saveFailureReported_ = false;
    ErrorHook errorHook_;
};

} // namespace tessaro
