#include "sim/tessaro_model.h"

#include "update/firmware_image.h"
#include "update/write_code.h"

#include <algorithm>
#include <cstring>

namespace tessaro::sim {
namespace {

constexpr std::uint8_t kReportNumber = 2;
constexpr std::uint8_t kSetMode = 0xF0;
constexpr std::uint8_t kGetBootInfo = 0xF2;
constexpr std::uint8_t kGetBiosInfo = 0xF3;
constexpr std::uint8_t kGetCpuIdentity = 0xF5;
constexpr std::uint8_t kLoadBuffer = 0xF7;
constexpr std::uint8_t kWriteFlash = 0xF9;
constexpr std::size_t kReportSize = 64;
// A 64-byte answer spends one byte on the status and one on the command echo.
constexpr std::size_t kMaxData = 62;

std::uint32_t Le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

} // namespace

TessaroModel::TessaroModel(TessaroConfig config) : config_(std::move(config)), flash_(config_.flashSize, 0xFF)
{
    // Firmware longer than the space above the protected area is cut: the default 0x20000 flash
    // keeps at most 0x1E000 bytes.
    const std::size_t room = flash_.size() > kProtectedEnd ? flash_.size() - kProtectedEnd : 0;
    std::copy_n(config_.firmware.begin(), std::min(room, config_.firmware.size()), flash_.begin() + kProtectedEnd);
}

std::uint16_t TessaroModel::ExpectedWriteCode() const
{
    std::array<std::uint8_t, 12> id{};
    // Low byte first, as in the Get CPU Identity answer, so both sides derive the code from the
    // same bytes: 0x0031002B becomes 2B 00 31 00.
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 4; ++b)
            id[w * 4 + b] = static_cast<std::uint8_t>(config_.cpuIdentity[w] >> (8 * b));
    return WriteCodeFromIdentity(id);
}

std::vector<std::uint8_t> TessaroModel::BiosHeader() const
{
    // Decoded from flash on each call, so a rewritten header shows without any cached copy to
    // refresh.
    const auto firmware = std::span(flash_).subspan(kProtectedEnd);
    const auto header = DescrambleHeader(firmware);
    std::vector<std::uint8_t> record(header.bytes.begin(), header.bytes.end());
    if (!biosValid_)
        std::fill(record.begin(), record.end(), 0);
    if (config_.overrideBiosText) {
        // Clearing first keeps the rest of a longer installed text from showing behind a short
        // override.
        std::fill(record.begin() + 16, record.end(), 0);
        std::copy_n(config_.biosText.begin(), std::min<std::size_t>(16, config_.biosText.size()), record.begin() + 16);
    }
    return record;
}

std::uint8_t TessaroModel::BiosMajor() const
{
    return BiosHeader()[4];
}
std::uint8_t TessaroModel::BiosMinor() const
{
    return BiosHeader()[5];
}

bool TessaroModel::SetFeature(const std::uint8_t* buf, std::size_t len)
{
    if (gone_ || buf == nullptr || len < 3 || buf[0] != kReportNumber)
        return false;
    // Refused frames are not recorded, so with two frames kept a failFrame of 3 hits the next one,
    // and its resend, again number 3, passes because of the reset.
    if (failFrame > 0 && static_cast<int>(frames.size()) + 1 == failFrame) {
        failFrame = -1; // lost on the way once
        return false;
    }
    std::array<std::uint8_t, 64> frame{};
    std::memcpy(frame.data(), buf, std::min(len, frame.size()));
    frames.push_back(frame);

    const std::uint8_t command = frame[2];
    const std::size_t length = frame[1];
    // The length byte is the sender's claim; capping it at 61 keeps Execute's payload reads inside
    // the frame.
    if (length > kReportSize - 3)
        Reply(command, kWrongByteCount);
    else if (command != kLoadBuffer && Refuses(command))
        Reply(command, kDone); // the injected fault shapes the answer; nothing is carried out
    else
        Execute(command, frame.data() + 3, length);

    if (onFrame)
        onFrame(frame);
    // Checked last: the frame that reaches the limit is still carried out and reported as
    // accepted, and only later calls fail.
    if (unplugAfterFrame >= 0 && static_cast<int>(frames.size()) >= unplugAfterFrame) {
        gone_ = true;
        if (unplug)
            unplug();
    }
    return true;
}

void TessaroModel::Execute(std::uint8_t command, const std::uint8_t* payload, std::size_t length)
{
    switch (command) {
    case kLoadBuffer: {
        // Pieces are not answered; bytes that would pass the buffer's end are lost.
        if (length < 1)
            return;
        const std::size_t offset = payload[0];
        for (std::size_t i = 0; i + 1 < length && offset + i < buffer_.size(); ++i)
            buffer_[offset + i] = payload[1 + i];
        return;
    }
    case kSetMode:
        if (length != 1)
            return Reply(command, kWrongByteCount);
        if (payload[0] == 0x42)
            bootMode_ = true;
        else if (payload[0] == 0x00)
            bootMode_ = false, biosValid_ = true;
        else
            return Reply(command, kIllegalValue);
        return Reply(command, kDone);
    case kGetBootInfo: {
        if (length != 0)
            return Reply(command, kWrongByteCount);
        std::vector<std::uint8_t> record{'T',
                                         'B',
                                         0,
                                         0,
                                         config_.bootMajor,
                                         config_.bootMinor,
                                         config_.requiredGeneration,
                                         static_cast<std::uint8_t>(bootMode_)};
        return Reply(command, kDone, std::move(record));
    }
    case kGetBiosInfo:
        if (length != 0)
            return Reply(command, kWrongByteCount);
        return Reply(command, kDone, BiosHeader());
    case kGetCpuIdentity: {
        if (length != 1)
            return Reply(command, kWrongByteCount);
        if (payload[0] != 0x3A)
            return Reply(command, kUnknownFunction);
        std::vector<std::uint8_t> record(12);
        for (int w = 0; w < 3; ++w)
            for (int b = 0; b < 4; ++b)
                record[w * 4 + b] = static_cast<std::uint8_t>(config_.cpuIdentity[w] >> (8 * b));
        return Reply(command, kDone, std::move(record));
    }
    case kWriteFlash: {
        if (length != 6)
            return Reply(command, kWrongByteCount);
        if (!bootMode_)
            return Reply(command, kNotInBootmode);
        const std::uint32_t address = Le32(payload);
        const std::uint16_t code = static_cast<std::uint16_t>(payload[4] | payload[5] << 8);
        if (code != ExpectedWriteCode())
            return Reply(command, kWrongCryptCode);
        if (address < kFlashBase + kProtectedEnd || (address - kFlashBase) % 256 != 0 ||
            address - kFlashBase > flash_.size() - buffer_.size())
            return Reply(command, kIllegalValue);
        if (!config_.writesNotTaken)
            std::copy(buffer_.begin(), buffer_.end(), flash_.begin() + (address - kFlashBase));
        ++blocksWritten;
        biosValid_ = false;
        return Reply(command, kDone, {}, config_.programBusyReads);
    }
    default: return Reply(command, kUnknownCommand);
    }
}

void TessaroModel::Reply(std::uint8_t command, std::uint8_t status, std::vector<std::uint8_t> data, int busy)
{
    // A fresh Answer drops whatever was unread of the previous one, including its segment
    // position.
    answer_ = Answer{};
    answer_.command = command;
    answer_.status = status;
    answer_.data = std::move(data);
    answer_.busyLeft = busy;
    answer_.pending = true;
    // Must precede the counting: occurrence 0 means the first answer, which is matched while the
    // counter is still 0.
    ApplyFaults();
    ++perCommand_[command];
    ++totalAnswers_;
}

bool TessaroModel::Matches(const AnswerFault& f, std::uint8_t command) const
{
    if (f.command >= 0 && f.command != command)
        return false;
    const int seen = f.command >= 0 ? perCommand_[command] : totalAnswers_;
    return f.occurrence < 0 || f.occurrence == seen;
}

// Picks out the faults that stand for a command not carried out. Others, such as a wrong echo or a
// few busy reads, let it take effect and change only the answer.
bool TessaroModel::Refuses(std::uint8_t command) const
{
    return std::any_of(faults.begin(), faults.end(), [&](const AnswerFault& f) {
        return Matches(f, command) &&
               (f.kind == AnswerFault::Kind::BusyForever || (f.kind == AnswerFault::Kind::Status && f.status >= 0x80));
    });
}

void TessaroModel::ApplyFaults()
{
    // Matching faults add up in list order: a Busy count of 2 on top of one programming read gives
    // three, while a later Status resets that count to zero.
    for (const auto& f : faults) {
        if (!Matches(f, answer_.command))
            continue;
        switch (f.kind) {
        case AnswerFault::Kind::Status:
            answer_.status = f.status;
            // Statuses 0x01 to 0x3F double as a data length, so 0x05 brings five zero bytes and
            // 0xC4 none.
            answer_.data.assign(f.status >= 0x01 && f.status <= 0x3F ? f.status : 0, 0);
            answer_.busyLeft = 0;
            break;
        case AnswerFault::Kind::BusyForever: answer_.busyForever = true; break;
        case AnswerFault::Kind::Busy: answer_.busyLeft += f.count; break;
        case AnswerFault::Kind::WrongEcho: answer_.wrongEcho = true; break;
        case AnswerFault::Kind::OverlongCount: answer_.overlong = true; break;
        case AnswerFault::Kind::Segmented: answer_.segmented = true; break;
        }
    }
}

bool TessaroModel::GetFeature(std::uint8_t* buf, std::size_t len)
{
    if (gone_ || buf == nullptr || len < kReportSize)
        return false;
    std::memset(buf, 0, kReportSize);
    if (!answer_.pending) {
        buf[0] = kUnknownCommand;
        answers.emplace_back(buf[0], buf[1]);
        return true;
    }
    buf[1] = answer_.wrongEcho ? static_cast<std::uint8_t>(answer_.command + 1) : answer_.command;
    if (answer_.busyForever || answer_.busyLeft > 0) {
        if (answer_.busyLeft > 0)
            --answer_.busyLeft;
        buf[0] = kBusy;
    } else if (answer_.segmented) {
        std::vector<std::uint8_t> whole = answer_.data;
        whole.resize(std::max<std::size_t>(whole.size(), 256), 0);
        const std::size_t n = std::min(kMaxData, whole.size() - std::min(answer_.sent, whole.size()));
        buf[0] = static_cast<std::uint8_t>(0x40 | (n == 0 ? 1 : n));
        std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(std::min(answer_.sent, whole.size())), n, buf + 2);
        answer_.sent += n;
    } else if (answer_.overlong) {
        buf[0] = 0x3F;
        std::copy_n(answer_.data.begin(), std::min(kMaxData, answer_.data.size()), buf + 2);
    } else if (!answer_.data.empty() && answer_.status == kDone) {
        const std::size_t n = std::min(kMaxData, answer_.data.size());
        buf[0] = static_cast<std::uint8_t>(n);
        std::copy_n(answer_.data.begin(), n, buf + 2);
    } else {
        buf[0] = answer_.status;
        std::copy_n(answer_.data.begin(), std::min(kMaxData, answer_.data.size()), buf + 2);
    }
    answers.emplace_back(buf[0], buf[1]);
    return true;
}

} // namespace tessaro::sim
