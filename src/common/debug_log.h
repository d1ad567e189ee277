#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaro {

// Where the debug log lines go. The debug window implements it; the device link,
// identification and developer packaging write through it, so none of them needs widgets.
class DebugLog {
public:
    virtual ~DebugLog() = default;
    virtual void AddLine(const std::string& text) = 0;
    virtual void AddNumber(std::int32_t value) = 0;
    virtual void HexDump(const std::uint8_t* data, std::uint32_t count) = 0;
    // Appends a file name as one line. File names come in the file system's own
    // encoding (UTF-8), not in the ANSI code page of AddLine. Logs that keep raw
    // bytes need nothing more than AddLine.
    virtual void AddFileName(const std::string& name) { AddLine(name); }
};

} // namespace tessaro
