#pragma once
// -v/--verbose: a HID backend that passes everything to the real one and writes
// every feature report sent and every answer read to a stream, in hex, with the
// milliseconds since the program started, for support.
#include "platform/hid_backend.h"

#include <chrono>
#include <cstdio>
#include <memory>

namespace tessaro::cli {

class FrameTrace {
public:
    FrameTrace(std::FILE* out, std::chrono::steady_clock::time_point started) : out_(out), started_(started) {}
    // "  12.345 ms /dev/hidraw3 > 02 3C F7 ..." ('>' sent, '<' read); "failed" when the transfer failed.
    // The path is escaped as device texts are (\x1B, \\).
    void Frame(const std::string& path, char direction, const std::uint8_t* bytes, std::size_t length, bool ok);

private:
    std::FILE* out_;
    std::chrono::steady_clock::time_point started_;
};

std::shared_ptr<hid::HidBackend> TracedBackend(std::shared_ptr<hid::HidBackend> inner,
                                               std::shared_ptr<FrameTrace> trace);

} // namespace tessaro::cli
