#include "device/device_channel.h"

#include "common/clock.h"

#include <algorithm>
#include <cstring>

namespace tessaro {

DeviceChannel::DeviceChannel(Clock& clock, hid::HidHandle& handle) : clock_(clock), handle_(handle) {}

// Byte 1 counts only what follows the command in byte 2, hence the OutLength - 3 in the Append
// methods.
void DeviceChannel::BeginCommand(std::uint8_t command)
{
    OutReport[0] = 2;
    OutReport[1] = 0;
    OutReport[2] = command;
    OutLength = 3;
}

void DeviceChannel::AppendValue(ValueKind kind, std::uint32_t value)
{
    AppendValue(static_cast<int>(kind), value);
}

void DeviceChannel::AppendValue(int kind, std::uint32_t value)
{
    // Kinds 0, 1 and 2 take 1, 2 and 4 bytes; any other kind has width 0 and adds nothing.
    const int width = kind == 0 ? 1 : kind == 1 ? 2 : kind == 2 ? 4 : 0;
    // A value that does not fit is left out whole, so nothing passes byte 63.
    if (OutLength + width <= static_cast<int>(kReportSize)) {
        // Low byte first: 0x1234 as kind 1 is stored as 0x34, 0x12.
        for (int i = 0; i < width; ++i)
            OutReport[OutLength + i] = static_cast<std::uint8_t>(value >> (8 * i));
        OutLength = static_cast<std::uint16_t>(OutLength + width);
    }
    OutReport[1] = static_cast<std::uint8_t>(OutLength - 3);
}

void DeviceChannel::AppendBytes(const std::uint8_t* source, int count)
{
    const int room = static_cast<int>(kReportSize) - OutLength;
    // Unlike a value, a byte run is cut to the room left: at OutLength 60, a count of 10 copies 4.
    // A negative count copies nothing.
    const int n = std::clamp(count, 0, std::max(room, 0));
    if (n > 0 && source != nullptr) {
        std::memcpy(OutReport.data() + OutLength, source, static_cast<std::size_t>(n));
        OutLength = static_cast<std::uint16_t>(OutLength + n);
    }
    OutReport[1] = static_cast<std::uint8_t>(OutLength - 3);
}

std::uint16_t DeviceChannel::Transact(std::span<std::uint8_t> answer, std::uint32_t timeLimitMs)
{
    const std::int64_t start = clock_.NowMs();
    if (!handle_.SetFeature(OutReport.data(), OutReport.size()))
        return status::kCommError;

    std::array<std::uint8_t, kReportSize> report{};
    std::size_t gathered = 0;
    for (;;) {
        report.fill(0);
        report[0] = OutReport[0];
        if (!handle_.GetFeature(report.data(), report.size()))
            return status::kCommError;
        if (report[1] != OutReport[2])
            return status::kWrongEcho;

        const std::uint8_t s = report[0];
        if (s == 0x00 || s >= 0x80)
            return static_cast<std::uint16_t>(status::kDeviceErrorBase | s);
        if (s == 0x40) {
            if (clock_.NowMs() - start < static_cast<std::int64_t>(timeLimitMs))
                continue;
            return status::kTimeout;
        }
        const std::size_t n = s & 0x3F;
        // 0x3F and 0x7F claim one byte more than a report can carry behind its two
        // header bytes, and an answer must fit the caller's buffer: both are bad data.
        if (n > kReportSize - 2)
            return status::kBadData;
        if (s <= 0x3F) {
            if (n > answer.size())
                return status::kBadData;
            std::memcpy(answer.data(), report.data() + 2, n);
            return static_cast<std::uint16_t>(n);
        }
        if (gathered + n > answer.size())
            return status::kBadData;
        std::memcpy(answer.data() + gathered, report.data() + 2, n);
        gathered += n;
        if (gathered >= kDeviceBufferSize)
            return static_cast<std::uint16_t>(gathered);
    }
}

std::uint16_t DeviceChannel::UploadBlock(std::span<const std::uint8_t> source, std::uint16_t offset,
                                         std::uint16_t count)
{
    if (static_cast<std::size_t>(offset) + count > kDeviceBufferSize || count > source.size())
        return status::kIllegalRange;
    std::size_t sent = 0;
    while (sent < count) {
        const std::size_t n = std::min(kPieceSize, count - sent);
        BeginCommand(cmd::kLoadBuffer);
        AppendValue(ValueKind::Byte, offset);
        AppendBytes(source.data() + sent, static_cast<int>(n));
        if (!handle_.SetFeature(OutReport.data(), OutReport.size()))
            return status::kCommError;
        offset = static_cast<std::uint16_t>(offset + n);
        sent += n;
    }
    return status::kHostOk;
}

} // namespace tessaro
