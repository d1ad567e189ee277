/*
 * Checks the command channel to a device: how a report is built byte by byte, and how the answers
 * are turned into one 16-bit result. BeginCommand starts a frame, the append calls add its
 * arguments, and Transact sends it and reads answers until data, a status, an error or the time
 * limit ends the exchange. A scripted device plays back prepared answers and records what was
 * sent. Results from 0x8000 up are statuses, while smaller ones in these exchanges are byte
 * counts.
 */
#include "device/com_hid.h"
#include "scripted_device.h"
#include "support/sim_rig.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tessaro::test {
namespace {

struct ChannelFixture : ScriptedLinkFixture {
    // Sends a command without arguments. The caller's span sets how much answer data may be
    // written, and an empty span leaves room for a status only.
    std::uint16_t Run(std::uint8_t command, std::span<std::uint8_t> buf, std::uint32_t limit = 100)
    {
        channel->BeginCommand(command);
        return channel->Transact(buf, limit);
    }
};

// Codes below 0x1000 are shown with at least two hex digits. A code without a name keeps its empty
// parentheses, so the form stays the same.
TEST(StatusTextTest, EveryNamedCodeAndTheDisplayForm)
{
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x0000, "0x00 (Host OK)"},
        {0x0012, "0x12 ()"},
        {0x0FFF, "0xFFF ()"},
        {0x8000, "0x8000 (OK)"},
        {0x80C0, "0x80C0 (Unknown Command)"},
        {0x80C1, "0x80C1 (Unknown Function)"},
        {0x80C2, "0x80C2 (Wrong Byte Count)"},
        {0x80C3, "0x80C3 (Wrong Crypt Code)"},
        {0x80C4, "0x80C4 (Illegal Value/Range)"},
        {0x80C5, "0x80C5 (Not in Bootmode)"},
        {0x80C8, "0x80C8 (Function Timeout)"},
        {0x8086, "0x8086 ()"},
        {0xA000, "0xA000 (Wrong Command-Byte in Answer)"},
        {0xB000, "0xB000 (Bad Data in Frame)"},
        {0xC000, "0xC000 (Illegal Value/Range)"},
        {0xD000, "0xD000 (Empty Frame)"},
        {0xE000, "0xE000 (Communication Error)"},
        {0xF000, "0xF000 (Timeout)"},
        {0x1234, "0x1234 ()"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(StatusText(code), text) << std::hex << code;
}

TEST_F(ChannelFixture, FramesAreBuiltFieldByFieldAndKeepOldBytes)
{
    channel->BeginCommand(0xF5);
    channel->AppendValue(ValueKind::Byte, 0x3A);
    // OutLength counts the whole frame, here report number, length byte, command and one argument.
    // The length byte counts the arguments alone, so it is always three less.
    EXPECT_EQ(channel->OutLength, 4);
    EXPECT_EQ(channel->OutReport[0], 2);
    EXPECT_EQ(channel->OutReport[1], 1);
    EXPECT_EQ(channel->OutReport[2], 0xF5);
    EXPECT_EQ(channel->OutReport[3], 0x3A);

    channel->BeginCommand(0xF9);
    channel->AppendValue(ValueKind::Long, 0x08002000);
    channel->AppendValue(ValueKind::Word, 0xBEEF);
    // Values go out with the low byte first: 0x08002000 becomes 00 20 00 08. Four and two argument
    // bytes make the 6 in the length byte.
    const std::uint8_t expected[] = {2, 6, 0xF9, 0x00, 0x20, 0x00, 0x08, 0xEF, 0xBE};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), channel->OutReport.begin()));

    // An unknown kind appends nothing but rewrites the length byte.
    channel->AppendValue(3, 0xFFFFFFFF);
    EXPECT_EQ(channel->OutLength, 9);
    EXPECT_EQ(channel->OutReport[1], 6);

    // A new frame resets only bytes 0..2; the rest goes out as it was.
    channel->BeginCommand(0xF2);
    EXPECT_EQ(channel->OutLength, 3);
    EXPECT_EQ(channel->OutReport[1], 0);
    EXPECT_EQ(channel->OutReport[3], 0x00);
    // The low byte of 0xBEEF from the frame before, still at its place.
    EXPECT_EQ(channel->OutReport[7], 0xEF);
    dev->script.push_back(ScriptedDevice::Answer(0x00, 0xF2));
    std::array<std::uint8_t, 64> buf{};
    EXPECT_EQ(channel->Transact(buf, 100), 0x8000);
    ASSERT_EQ(dev->sent.size(), 1u);
    // The full report is sent, not just the first OutLength bytes, so the old bytes travel with
    // it.
    EXPECT_EQ(dev->sent[0], channel->OutReport);
    EXPECT_EQ(dev->sent[0][7], 0xEF);
}

TEST_F(ChannelFixture, AppendsAreCutAtTheEndOfTheReport)
{
    // The values run from 1, so a byte's value tells its place: 64 less the three header bytes
    // leaves room for 61, and the last byte sent must be 61.
    std::vector<std::uint8_t> seventy(70);
    std::iota(seventy.begin(), seventy.end(), 1);
    channel->BeginCommand(0xF7);
    channel->AppendBytes(seventy.data(), 70);
    EXPECT_EQ(channel->OutLength, 64);
    EXPECT_EQ(channel->OutReport[1], 61);
    EXPECT_EQ(channel->OutReport[63], 61);
    // Full: a value that does not fit is dropped whole, nothing past byte 63.
    channel->AppendValue(ValueKind::Long, 0xFFFFFFFF);
    // A negative count appends nothing.
    channel->AppendBytes(seventy.data(), -4);
    EXPECT_EQ(channel->OutLength, 64);
    EXPECT_EQ(channel->OutReport[1], 61);
}

// One exchange: the answers to play, the room offered for data and the expected result. Where
// bufferStart is 0xAA, the buffer must have stayed untouched.
struct AnswerCase {
    const char* name;
    std::vector<ScriptedDevice::Report> script;
    std::uint16_t status;
    std::size_t bufferSize;
    std::vector<std::uint8_t> bufferStart; // expected first bytes of the caller's buffer
};

TEST_F(ChannelFixture, AnswersEndAsTheStatusTableSays)
{
    using S = ScriptedDevice;
    std::vector<std::uint8_t> d32(32);
    std::iota(d32.begin(), d32.end(), 0x10);
    // The echoed command is checked first. Then the first byte decides: 0x00 is done, the top bit
    // marks a refusal kept as 0x8000 plus the byte (0xC5 gives 0x80C5), and 0x40 alone is busy.
    // Otherwise the low six bits are a byte count of at most 62, and bit 0x40 says that more
    // answers follow: 0x7E is 62 bytes and another read.
    const AnswerCase cases[] = {
        {"done", {S::Answer(0x00, 0xF2, {9, 9})}, 0x8000, 64, {0xAA, 0xAA}},
        {"not in boot mode", {S::Answer(0xC5, 0xF2)}, 0x80C5, 64, {0xAA}},
        {"unnamed refusal", {S::Answer(0x86, 0xF2)}, 0x8086, 64, {0xAA}},
        {"data", {S::Answer(0x20, 0xF2, d32)}, 32, 64, {0x10, 0x11, 0x12}},
        {"wrong echo beats busy", {S::Answer(0x40, 0xF3)}, 0xA000, 64, {0xAA}},
        {"wrong echo on data", {S::Answer(0x05, 0x00, {1, 2, 3, 4, 5})}, 0xA000, 64, {0xAA}},
        {"busy then data",
         {S::Answer(0x40, 0xF2), S::Answer(0x40, 0xF2), S::Answer(0x40, 0xF2), S::Answer(0x02, 0xF2, {7, 8})},
         2,
         64,
         {7, 8}},
        {"63 bytes claimed", {S::Answer(0x3F, 0xF2, d32)}, 0xB000, 64, {0xAA}},
        {"segment of 63 claimed", {S::Answer(0x7F, 0xF2, d32)}, 0xB000, 512, {0xAA}},
        {"answer larger than the buffer", {S::Answer(0x20, 0xF2, d32)}, 0xB000, 16, {0xAA}},
        {"refusal in mid-segment", {S::Answer(0x7E, 0xF2, {1, 2}), S::Answer(0xC2, 0xF2)}, 0x80C2, 512, {1, 2}},
        {"data after segments lands at the start",
         {S::Answer(0x7E, 0xF2, {1, 2}), S::Answer(0x03, 0xF2, {5, 6, 7})},
         3,
         512,
         {5, 6, 7}},
        {"read fails", {}, 0xE000, 64, {0xAA}},
        // A caller that expects a status alone passes no room for data.
        {"done, no room for data", {S::Answer(0x00, 0xF2)}, 0x8000, 0, {}},
        {"data, no room for data", {S::Answer(0x01, 0xF2, {5})}, 0xB000, 0, {}},
        {"segments, no room for data", {S::Answer(0x7E, 0xF2, {1, 2})}, 0xB000, 0, {}},
    };
    for (const auto& c : cases) {
        dev->script.assign(c.script.begin(), c.script.end());
        // Eight spare bytes behind the room offered show a write past its end.
        std::vector<std::uint8_t> buf(c.bufferSize + 8, 0xAA);
        const auto status = Run(0xF2, std::span(buf).first(c.bufferSize));
        EXPECT_EQ(status, c.status) << c.name;
        for (std::size_t i = 0; i < c.bufferStart.size(); ++i)
            EXPECT_EQ(buf[i], c.bufferStart[i]) << c.name << " byte " << i;
        for (std::size_t i = c.bufferSize; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xAA) << c.name << ": written past the caller's buffer";
    }
}

TEST_F(ChannelFixture, SegmentsGatherTo256AndPast)
{
    std::vector<std::uint8_t> payload(62);
    for (int seg = 0; seg < 5; ++seg) {
        std::fill(payload.begin(), payload.end(), static_cast<std::uint8_t>(seg + 1));
        dev->script.push_back(ScriptedDevice::Answer(0x7E, 0xF2, payload));
    }
    std::vector<std::uint8_t> buf(320, 0);
    // Four segments make 248 bytes, still under 256, so a fifth is read and the total is 310.
    // Reaching 256 ends the gathering although the last segment announced more.
    EXPECT_EQ(Run(0xF2, buf), 310);
    for (int seg = 0; seg < 5; ++seg)
        EXPECT_EQ(buf[seg * 62], seg + 1) << "segment " << seg;

    for (int i = 0; i < 300; ++i)
        dev->script.push_back(ScriptedDevice::Answer(0x41, 0xF2, {static_cast<std::uint8_t>(i)}));
    // One-byte segments hit 256 exactly, which leaves 44 of the 300 answers unread.
    EXPECT_EQ(Run(0xF2, buf), 256);
    EXPECT_EQ(buf[255], 255);
    EXPECT_EQ(dev->script.size(), 44u); // stopped reading at 256

    // 317 bytes do not fit a 300-byte buffer: bad data, nothing past its end.
    dev->script.clear();
    for (int seg = 0; seg < 5; ++seg)
        dev->script.push_back(ScriptedDevice::Answer(0x7E, 0xF2, payload));
    std::vector<std::uint8_t> small(300 + 4, 0xAA);
    // The first four segments fit in 248 bytes; the fifth does not and is refused before it is
    // written.
    EXPECT_EQ(Run(0xF2, std::span(small).first(300)), 0xB000);
    EXPECT_EQ(small[300], 0xAA);
}

TEST_F(ChannelFixture, BusyIsPolledBackToBackUntilTheLimit)
{
    dev->script.push_back(ScriptedDevice::Answer(0x40, 0xF9));
    dev->repeatLast = true;
    // As the loop never sleeps, this step is what carries the fake clock to the limit.
    rig.clock.tick = 1;
    std::array<std::uint8_t, 64> buf{};
    const auto before = rig.clock.now;
    EXPECT_EQ(Run(0xF9, buf, 500), 0xF000);
    EXPECT_TRUE(rig.clock.sleeps.empty()) << "busy answers are polled without sleeping";
    EXPECT_GE(rig.clock.now - before, 500);
    // A few ticks of slack cover the clock readings around the loop itself.
    EXPECT_LE(rig.clock.now - before, 503);
    EXPECT_GE(dev->reads, 490);
}

TEST_F(ChannelFixture, AGoneDeviceIsACommunicationError)
{
    std::array<std::uint8_t, 64> buf{};
    // Makes the sending fail, where the "read fails" row above lets the answer fail; both give the
    // same code.
    dev->failSetAt = 0;
    EXPECT_EQ(Run(0xF2, buf), 0xE000);
}

} // namespace
} // namespace tessaro::test
