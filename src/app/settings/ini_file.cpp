#include "ini_file.h"

#include "common/file_replace.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <iostream>
#include <system_error>

namespace tessaro {
namespace fs = std::filesystem;
namespace {

// Blanks and control characters, as the loader strips them from both ends of a line.
bool IsBlank(char c)
{
    return static_cast<unsigned char>(c) <= ' ';
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

char FoldCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, {}, FoldCase, FoldCase);
}

// The last value line of the key; lines without "=" hold no value.
std::string* KeyLine(std::vector<std::string>& lines, std::string_view key)
{
    const auto found = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& line) {
        const auto eq = line.find('=');
        return eq != std::string::npos && SameName(std::string_view(line).substr(0, eq), key);
    });
    return found == lines.rend() ? nullptr : &*found;
}

} // namespace

std::optional<int> ParseInteger(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with('$')) {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // An unsigned target makes from_chars refuse a second sign.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    const std::uint64_t limit = negative ? std::uint64_t{INT_MAX} + 1 : std::uint64_t{INT_MAX};
    if (magnitude > limit)
        return std::nullopt;
    const auto value = static_cast<std::int64_t>(magnitude);
    return static_cast<int>(negative ? -value : value);
}

std::string IntegerErrorMessage(std::string_view text)
{
    return "'" + std::string(text) + "' is not a valid integer value.";
}

IniFile::IniFile() = default;

IniFile::~IniFile()
{
    // Only what is not on disk yet: a close that has just saved does not write again.
    if (flushOnDestroy_ && unsaved_ && !fileName_.empty())
        Flush();
}

bool IniFile::SetFileName(const fs::path& path)
{
    fileName_ = path;
    return Load();
}

void IniFile::ReportError(const std::string& message) const
{
    if (errorHook_)
        errorHook_(message);
    else
        std::cerr << message << '\n';
}

IniFile::Stamp IniFile::CurrentStamp() const
{
    Stamp stamp;
    std::error_code ec;
    const auto time = fs::last_write_time(fileName_, ec);
    if (ec)
        return stamp;
    stamp.exists = true;
    stamp.time = time;
    // The size catches a change by another program within the same clock tick.
    const auto size = fs::file_size(fileName_, ec);
    stamp.size = ec ? 0 : size;
    return stamp;
}

void IniFile::ReloadIfChanged()
{
    if (!autoReload_ || updateCount_ > 0 || fileName_.empty())
        return;
    if (CurrentStamp() != loaded_)
        Load();
}

bool IniFile::Reload()
{
    return Load();
}

bool IniFile::Load()
{
    sections_.clear();
    unsaved_ = false;
    // Taken before reading, so a change made while we read is seen at the next access.
    loaded_ = CurrentStamp();
    if (!loaded_.exists || fileName_.empty())
        return true;

    // Anything but a regular file (a FIFO, a device, a directory) counts as a file that
    // cannot be read: it is reported, never waited on.
    std::string data, reason;
    if (!ReadRegularFile(fileName_, data, reason)) {
        ReportError("Cannot open file \"" + fileName_.string() + "\". " + reason);
        // Told once: the saves that fail on the same file do not repeat it.
        saveFailureReported_ = true;
        return false;
    }

    std::size_t start = 0;
    for (std::size_t i = 0; i <= data.size(); ++i) {
        if (i < data.size() && data[i] != '\r' && data[i] != '\n')
            continue;
        const std::string_view line = Trim(std::string_view(data).substr(start, i - start));
        start = i + 1;
        if (line.empty() || line.front() == ';')
            continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections_.push_back({std::string(Trim(line.substr(1, line.size() - 2))), {}});
            continue;
        }
        if (sections_.empty())
            continue;
        auto& lines = sections_.back().lines;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            lines.emplace_back(line);
        else
            lines.push_back(std::string(Trim(line.substr(0, eq))) + '=' + std::string(Trim(line.substr(eq + 1))));
    }
    return true;
}

std::string IniFile::Serialize() const
{
    std::string text;
    for (const auto& section : sections_) {
        text += '[' + section.name + "]\r\n";
        for (const auto& line : section.lines)
            text += line + "\r\n";
        text += "\r\n";
    }
    return text;
}

bool IniFile::IsReadOnly() const
{
    if (fileName_.empty())
        return false;
    std::error_code ec;
    const auto status = fs::status(fileName_, ec);
    if (ec || !fs::is_regular_file(status))
        return false;
    // A missing owner write bit is the read-only attribute; it counts even for root.
    // A file that is merely not writable is not read-only: its rewrite fails silently
    // and the memory copy keeps the values.
    return (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}

bool IniFile::Flush()
{
    if (fileName_.empty() || IsReadOnly())
        return false;
    std::string error;
    bool written = !fileName_.has_parent_path() || CreateDirectories(fileName_.parent_path(), error);
    // A new file renamed over the old one: a crash leaves the old file or the new one,
    // never half of either, and a symbolic link is replaced rather than written through.
    if (written) {
        std::string reason;
        written = ReplaceFileContents(fileName_, Serialize(), &reason);
        if (!written)
            error = "Cannot write file \"" + fileName_.string() + "\": " + reason;
    }
    // Recorded after our own rewrite, so it never counts as a change by someone else; after
    // a failed write the memory copy stays the one that counts.
    loaded_ = CurrentStamp();
    unsaved_ = !written;
    if (written) {
        saveFailureReported_ = false;
    } else if (!saveFailureReported_) {
        saveFailureReported_ = true;
        ReportError("Settings cannot be saved. " + error + ". They are kept until the program ends.");
    }
    return written;
}

void IniFile::SplitKey(std::string_view path, std::string_view& section, std::string_view& key) const
{
    const auto slash = path.rfind('\\');
    if (slash == std::string_view::npos) {
        section = defaultSection_;
        key = path;
        return;
    }
    section = path.substr(0, slash);
    key = path.substr(slash + 1);
    if (section.empty())
        section = defaultSection_;
}

IniFile::Section* IniFile::FindSection(std::string_view name)
{
    const auto found = std::find_if(sections_.rbegin(), sections_.rend(),
                                    [&](const Section& s) { return SameName(s.name, name); });
    return found == sections_.rend() ? nullptr : &*found;
}

const std::string* IniFile::FindLine(std::string_view path)
{
    std::string_view sectionName, key;
    SplitKey(path, sectionName, key);
    Section* section = FindSection(sectionName);
    return section == nullptr ? nullptr : KeyLine(section->lines, key);
}

bool IniFile::ValueExists(std::string_view key)
{
    ReloadIfChanged();
    return FindLine(key) != nullptr;
}

std::string IniFile::ReadString(std::string_view key, std::string_view defaultValue)
{
    ReloadIfChanged();
    const std::string* line = FindLine(key);
    if (line == nullptr)
        return std::string(defaultValue);
    return line->substr(line->find('=') + 1);
}

IntRead IniFile::ReadInteger(std::string_view key, int defaultValue)
{
    ReloadIfChanged();
    const std::string* line = FindLine(key);
    if (line == nullptr)
        return {defaultValue, {}};
    const std::string_view text = std::string_view(*line).substr(line->find('=') + 1);
    if (text.empty())
        return {0, {}};
    if (const auto value = ParseInteger(text))
        return {*value, {}};
    return {defaultValue, IntegerErrorMessage(text)};
}

bool IniFile::WriteString(std::string_view key, std::string_view value)
{
    ReloadIfChanged();
    if (IsReadOnly())
        return false;
    std::string_view sectionName, name;
    SplitKey(key, sectionName, name);
    Section* section = FindSection(sectionName);
    if (section == nullptr)
        section = &sections_.emplace_back(Section{std::string(sectionName), {}});
    std::string line = std::string(name) + '=' + std::string(value);
    if (std::string* existing = KeyLine(section->lines, name))
        *existing = std::move(line);
    else
        section->lines.push_back(std::move(line));
    unsaved_ = true;
    if (updateCount_ == 0 && autoFlush_)
        Flush();
    return true;
}

bool IniFile::WriteInteger(std::string_view key, int value)
{
    return WriteString(key, std::to_string(value));
}

void IniFile::BeginUpdate()
{
    if (updateCount_ == 0)
        ReloadIfChanged();
    ++updateCount_;
}

void IniFile::EndUpdate()
{
    if (updateCount_ == 0)
        return;
    if (--updateCount_ == 0)
        Flush();
}

} // namespace tessaro
