/*
 * Checks the frames a DeviceChannel sends, using a device that records them and answers from a
 * script. Uploads are cut into pieces that get no answer, while a command sent with Transact()
 * reads one, so its report must be queued beforehand.
 */
#include "device/com_hid.h"
#include "scripted_device.h"
#include "support/sim_rig.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tessaro::test {
namespace {

// Byte i of the block has the value i, so a wrong byte in a frame shows which source position it
// came from.
struct UploadFixture : ScriptedLinkFixture {
    std::array<std::uint8_t, 256> block{};

    void SetUp() override
    {
        std::iota(block.begin(), block.end(), 0);
        ScriptedLinkFixture::SetUp();
    }
};

struct UploadCase {
    std::uint16_t offset, count;
    std::uint16_t status;
    // (offset byte, data bytes) of each frame sent
    std::vector<std::pair<int, int>> frames;
};

TEST_F(UploadFixture, PiecesOfSixtyAtTheRightOffsets)
{
    // Offset plus count may reach 256 but not pass it: 200 + 56 is sent, 200 + 57 is refused with
    // 0xC000 and no frame. A count of 0 succeeds without sending.
    const UploadCase cases[] = {
        {0, 256, 0, {{0, 60}, {60, 60}, {120, 60}, {180, 60}, {240, 16}}},
        {0, 0, 0, {}},
        {255, 1, 0, {{255, 1}}},
        {200, 57, 0xC000, {}},
        {200, 56, 0, {{200, 56}}},
        {10, 100, 0, {{10, 60}, {70, 40}}},
    };
    for (const auto& c : cases) {
        dev->sent.clear();
        EXPECT_EQ(channel->UploadBlock(std::span(block).subspan(0, c.count), c.offset, c.count), c.status)
            << c.offset << "/" << c.count;
        ASSERT_EQ(dev->sent.size(), c.frames.size()) << c.offset << "/" << c.count;
        // Runs on across the frames and starts at 0 whatever the offset: the offset places data in
        // the device, not in the source.
        std::size_t src = 0;
        for (std::size_t f = 0; f < c.frames.size(); ++f) {
            const auto& r = dev->sent[f];
            EXPECT_EQ(r[0], 2);
            EXPECT_EQ(r[2], 0xF7);
            EXPECT_EQ(r[3], c.frames[f].first);
            // The length in r[1] counts this offset byte too, so a full piece has 61 and fills the
            // frame to byte 63.
            EXPECT_EQ(r[1], 1 + c.frames[f].second);
            for (int i = 0; i < c.frames[f].second; ++i, ++src)
                ASSERT_EQ(r[4 + i], block[src]) << "frame " << f << " byte " << i;
        }
    }
    EXPECT_EQ(dev->reads, 0) << "pieces are not answered";
}

TEST_F(UploadFixture, TheLastPieceCarriesOldBytesBehindItsLength)
{
    channel->UploadBlock(block, 0, 256);
    const auto& fifth = dev->sent[4];
    EXPECT_EQ(fifth[1], 17);
    // Bytes 20..63 still hold block bytes 196..239 from the fourth frame.
    for (int i = 20; i < 64; ++i)
        EXPECT_EQ(fifth[i], block[196 + (i - 20)]);
}

TEST_F(UploadFixture, AFailedPieceStopsTheUpload)
{
    // Frames 0 and 1 are recorded; the third is refused before it is stored, leaving two.
    dev->failSetAt = 2;
    EXPECT_EQ(channel->UploadBlock(block, 0, 256), 0xE000);
    EXPECT_EQ(dev->sent.size(), 2u);
    // A source shorter than the count is refused before anything is sent.
    dev->sent.clear();
    // 0 + 11 fits the 256 bytes, so the refusal comes from the ten-byte source.
    EXPECT_EQ(channel->UploadBlock(std::span(block).first(10), 0, 11), 0xC000);
    EXPECT_TRUE(dev->sent.empty());
}

TEST_F(UploadFixture, BootLoaderCommandFrames)
{
    dev->script.push_back(ScriptedDevice::Answer(0x00, 0xF9));
    std::array<std::uint8_t, 256> buf{};
    channel->BeginCommand(cmd::kWriteFlash);
    // Values go out low byte first, and the length of 6 is 4 + 2 without the command byte.
    channel->AppendValue(ValueKind::Long, 0x08002000);
    channel->AppendValue(ValueKind::Word, 0x1234);
    EXPECT_EQ(channel->Transact(buf, cmd::kWriteLimitMs), 0x8000);
    const std::uint8_t write[] = {2, 6, 0xF9, 0x00, 0x20, 0x00, 0x08, 0x34, 0x12};
    EXPECT_TRUE(std::equal(std::begin(write), std::end(write), dev->sent[0].begin()));

    // After that write, BeginCommand() has to set the length back to 0.
    for (std::uint8_t c : {cmd::kGetBootInfo, cmd::kGetBiosInfo}) {
        channel->BeginCommand(c);
        EXPECT_EQ(channel->OutReport[1], 0);
    }
}

} // namespace
} // namespace tessaro::test
