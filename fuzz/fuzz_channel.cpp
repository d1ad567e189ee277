// The command channel against a device whose answer reports are the fuzz input:
// any status byte, echo, count and run of segments, into a caller buffer of any
// size from 0 to 400 bytes. Each exchange is checked against the channel's rules
// read answer by answer; ASan catches any access outside the caller's buffer, and
// the fake clock ends busy polling at the time limit, so nothing can hang.
//
// Input: buffer size (2 bytes, mod 401), command byte, flags (bit 0: 500 ms limit
// instead of 100; bit 1: busy for ever once the input is used up, else reads fail;
// bit 2: the frame cannot be sent; bit 3: a block upload first; bits 4..6: number
// of frame-building steps), the steps, the upload's arguments, then answers: status
// byte, control byte (bit 0: an echo byte follows; bit 1: data even for a status
// without count), echo, data bytes.
#include "fuzz_support.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tessaro::fuzz {
namespace {

constexpr std::size_t kReport = 64;
constexpr std::size_t kMaxData = 62;
// Far above what one exchange may take: 256 one-byte segments plus busy answers
// for 500 ms at one fake millisecond per reading.
constexpr std::size_t kMaxReads = 1000;

struct Answer {
    std::array<std::uint8_t, kReport> report{};
    bool failed = false; // the read itself failed
};

class AnswerDevice final : public sim::SimDevice {
public:
    void Start(Input& in, bool busyWhenDry, bool failSend)
    {
        in_ = &in;
        busyWhenDry_ = busyWhenDry;
        failSend_ = failSend;
        frames.clear();
        answers.clear();
    }

    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        FUZZ_CHECK(len == kReport && buf[0] == 2);
        if (failSend_)
            return false;
        std::array<std::uint8_t, kReport> frame{};
        std::copy_n(buf, kReport, frame.begin());
        frames.push_back(frame);
        return true;
    }

    bool GetFeature(std::uint8_t* buf, std::size_t len) override
    {
        FUZZ_CHECK(len == kReport && buf[0] == 2);
        FUZZ_CHECK(!frames.empty());
        FUZZ_CHECK(answers.size() < kMaxReads);
        const std::uint8_t command = frames.back()[2];
        Answer a;
        if (in_->Empty()) {
            a.failed = !busyWhenDry_;
            a.report[0] = 0x40;
            a.report[1] = command;
        } else {
            const std::uint8_t status = in_->Byte();
            const std::uint8_t control = in_->Byte();
            // Bytes the answer does not claim hold a pattern, so a copy of too many shows.
            a.report.fill(static_cast<std::uint8_t>(0xA5 ^ control));
            a.report[0] = status;
            a.report[1] = (control & 1) ? in_->Byte() : command;
            const bool counted = status != 0x40 && status >= 0x01 && status <= 0x7F;
            const std::size_t n = counted         ? std::min<std::size_t>(status & 0x3F, kMaxData)
                                  : (control & 2) ? kMaxData
                                                  : 0;
            in_->Take(a.report.data() + 2, n);
        }
        answers.push_back(a);
        if (a.failed)
            return false;
        std::copy(a.report.begin(), a.report.end(), buf);
        return true;
    }

    std::vector<std::array<std::uint8_t, kReport>> frames;
    std::vector<Answer> answers;

private:
    Input* in_ = nullptr;
    bool busyWhenDry_ = false;
    bool failSend_ = false;
};

struct Expected {
    std::uint16_t status = 0;
    std::size_t reads = 0;
    std::vector<std::uint8_t> buffer;
};

// The exchange as the channel's rules give it for the answers the device handed
// out. Where the rules leave a choice, this build's choice is taken: a count of 63
// and anything that does not fit the caller's buffer end with "Bad Data in Frame".
Expected Reference(const std::vector<Answer>& answers, std::uint8_t command, std::vector<std::uint8_t> buffer)
{
    std::size_t gathered = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto& a = answers[i];
        const auto done = [&](std::uint16_t status) { return Expected{status, i + 1, buffer}; };
        if (a.failed)
            return done(status::kCommError);
        const auto& r = a.report;
        if (r[1] != command)
            return done(status::kWrongEcho);
        const std::uint8_t s = r[0];
        if (s == 0x00 || s >= 0x80)
            return done(static_cast<std::uint16_t>(0x8000 | s));
        if (s == 0x40)
            continue;
        const std::size_t n = s & 0x3F;
        if (n > kMaxData)
            return done(status::kBadData);
        if (s <= 0x3F) {
            if (n > buffer.size())
                return done(status::kBadData);
            std::copy_n(r.begin() + 2, n, buffer.begin());
            return done(static_cast<std::uint16_t>(n));
        }
        if (gathered + n > buffer.size())
            return done(status::kBadData);
        std::copy_n(r.begin() + 2, n, buffer.begin() + static_cast<std::ptrdiff_t>(gathered));
        gathered += n;
        if (gathered >= 256)
            return done(static_cast<std::uint16_t>(gathered));
    }
    // The host stopped on a busy answer: only the time limit does that.
    return {status::kTimeout, answers.size(), buffer};
}

struct Env {
    std::shared_ptr<AnswerDevice> device = std::make_shared<AnswerDevice>();
    Link link{device};
};

// Frame building: every step keeps the frame inside its 64 bytes and byte 1 in
// step with the length, whatever the step asks for.
void BuildFrame(Input& in, DeviceChannel& link, int steps)
{
    std::array<std::uint8_t, 128> source{};
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::array<std::uint8_t, kReport> want = link.OutReport;
    std::uint16_t length = link.OutLength;
    for (int i = 0; i < steps; ++i) {
        const std::uint8_t step = in.Byte();
        const int kind = step & 7;
        if (kind == 3) {
            // NOLINTNEXTLINE(bugprone-signed-char-misuse): negative counts too
            const int count = static_cast<std::int8_t>(in.Byte());
            link.AppendBytes(source.data(), count);
            const int n = std::clamp(count, 0, static_cast<int>(kReport) - length);
            std::copy_n(source.begin(), n, want.begin() + length);
            length = static_cast<std::uint16_t>(length + n);
        } else {
            const std::uint32_t value = in.Long();
            const int askedKind = kind < 3 ? kind : (step & 0x80) ? -1 : kind;
            link.AppendValue(askedKind, value);
            const int width = askedKind == 0 ? 1 : askedKind == 1 ? 2 : askedKind == 2 ? 4 : 0;
            if (length + width <= static_cast<int>(kReport)) { // a value that does not fit is left out whole
                for (int b = 0; b < width; ++b)
                    want[length + b] = static_cast<std::uint8_t>(value >> (8 * b));
                length = static_cast<std::uint16_t>(length + width);
            }
        }
        want[1] = static_cast<std::uint8_t>(length - 3);
        FUZZ_CHECK(link.OutLength == length && link.OutLength <= kReport);
        FUZZ_CHECK(link.OutReport == want);
    }
}

// A block upload with any offset, count and source length: refused before sending
// when it would pass the device's buffer or the source, else sent in pieces of 60.
void Upload(Input& in, DeviceChannel& link, AnswerDevice& device, bool failSend)
{
    const std::size_t sourceSize = in.Word() % 400;
    const std::uint16_t offset = in.Word();
    const std::uint16_t count = in.Word() % 512;
    std::unique_ptr<std::uint8_t[]> source(new std::uint8_t[sourceSize]); // exact size, so ASan sees overreads
    for (std::size_t i = 0; i < sourceSize; ++i)
        source[i] = static_cast<std::uint8_t>(i ^ 0x5C);
    const std::uint16_t s = link.UploadBlock({source.get(), sourceSize}, offset, count);

    if (offset + count > 256 || count > sourceSize) {
        FUZZ_CHECK(s == status::kIllegalRange && device.frames.empty());
        return;
    }
    if (failSend && count > 0) {
        FUZZ_CHECK(s == status::kCommError && device.frames.empty());
        return;
    }
    FUZZ_CHECK(s == status::kHostOk);
    FUZZ_CHECK(device.frames.size() == (count + 59u) / 60u);
    std::size_t sent = 0;
    for (const auto& f : device.frames) {
        const std::size_t n = std::min<std::size_t>(60, count - sent);
        FUZZ_CHECK(f[1] == n + 1 && f[2] == cmd::kLoadBuffer && f[3] == static_cast<std::uint8_t>(offset + sent));
        FUZZ_CHECK(std::equal(f.begin() + 4, f.begin() + 4 + static_cast<std::ptrdiff_t>(n), source.get() + sent));
        sent += n;
    }
    device.frames.clear();
}

} // namespace
} // namespace tessaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tessaro;
    using namespace tessaro::fuzz;
    static Env env;
    Input in(data, size);
    DeviceChannel& link = *env.link.channel;
    AnswerDevice& device = *env.device;

    const std::size_t bufferSize = in.Word() % 401;
    const std::uint8_t command = in.Byte();
    const std::uint8_t flags = in.Byte();
    const std::uint32_t limit = (flags & 1) ? cmd::kWriteLimitMs : cmd::kQueryLimitMs;
    const bool busyWhenDry = flags & 2;
    const bool failSend = flags & 4;
    device.Start(in, busyWhenDry, failSend);

    if (flags & 8)
        Upload(in, link, device, failSend);
    link.BeginCommand(command);
    BuildFrame(in, link, (flags >> 4) & 7);

    // Exactly the caller's size on the heap: one byte too many written or read is a report.
    std::unique_ptr<std::uint8_t[]> answer(new std::uint8_t[bufferSize]);
    std::vector<std::uint8_t> before(bufferSize);
    for (std::size_t i = 0; i < bufferSize; ++i)
        answer[i] = before[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const auto frameBefore = link.OutReport;

    const std::int64_t start = env.link.clock.now;
    const std::uint16_t s = link.Transact({answer.get(), bufferSize}, limit);

    FUZZ_CHECK(link.OutReport == frameBefore); // the frame stays in place after any exchange
    if (failSend) {
        FUZZ_CHECK(s == status::kCommError && device.answers.empty());
        return 0;
    }
    FUZZ_CHECK(device.frames.size() == 1 && device.frames[0] == frameBefore); // sent once, never repeated
    const Expected want = Reference(device.answers, command, before);
    if (std::getenv("TESSARO_FUZZ_TRACE")) // to read a finding
        std::fprintf(stderr, "buffer %zu, %zu answers, status %04X, expected %04X after %zu\n", bufferSize,
                     device.answers.size(), s, want.status, want.reads);
    FUZZ_CHECK(s == want.status);
    FUZZ_CHECK(device.answers.size() == want.reads); // no answer read after the one that ended it
    FUZZ_CHECK(std::equal(want.buffer.begin(), want.buffer.end(), answer.get()));
    if (s == status::kTimeout) // given up only once the limit had run out (each reading costs 1 ms)
        FUZZ_CHECK(env.link.clock.now - 1 - start >= static_cast<std::int64_t>(limit));
    if (status::IsData(s))
        FUZZ_CHECK(s <= bufferSize); // a count never claims bytes the buffer could not take
    return 0;
}
