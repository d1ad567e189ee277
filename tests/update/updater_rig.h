#pragma once
#include "device/com_hid.h"
#include "support/recording_view.h"
#include "support/seam_rig.h"
#include "update/bios_updater.h"

#include <gtest/gtest.h>

namespace tessaro::test {

// True when the flash from 0x2000 to the image's end offset holds `image`,
// 0xFF-filled past the image's last byte within the last block.
inline ::testing::AssertionResult FlashHolds(const LoadedImage& image, const sim::TessaroModel& m)
{
    const auto bytes = image.stream.Bytes();
    const std::uint32_t end = image.header.EndOffset();
    const std::uint32_t blocksEnd = kImageFlashOffset + ((end - kImageFlashOffset + 255) / 256) * 256;
    for (std::uint32_t off = kImageFlashOffset; off < blocksEnd; ++off) {
        const std::size_t k = off - kImageFlashOffset;
        const std::uint8_t want = k < bytes.size() ? bytes[k] : 0xFF;
        if (m.Flash()[off] != want)
            return ::testing::AssertionFailure() << "flash offset 0x" << std::hex << off;
    }
    return ::testing::AssertionSuccess();
}

// The shipped sample image, a link on the shipped backend over the seam below
// hidapi, and an updater.
struct UpdaterRig : SeamRig {
    LoadedImage image = *LoadImage(MakeSampleImage()).image;
    RecordingView view;
    RecordingLog log;
    std::unique_ptr<TComHid> link;
    std::unique_ptr<BiosUpdater> updater;

    void Start()
    {
        link = std::make_unique<TComHid>(backend, clock, nullptr);
        Pump();
        updater = std::make_unique<BiosUpdater>(image, clock, &log);
        updater->SetLink(link.get());
    }

    // The commands a device received from frame `from` on (Load Buffer pieces left out).
    static std::vector<std::uint8_t> Commands(const sim::TessaroModel& m, std::size_t from = 0)
    {
        std::vector<std::uint8_t> c;
        for (std::size_t i = from; i < m.frames.size(); ++i)
            if (m.frames[i][2] != cmd::kLoadBuffer)
                c.push_back(m.frames[i][2]);
        return c;
    }

    // True when the flash from 0x2000 to the image's end offset holds the image,
    // 0xFF-filled past the image's last byte within the last block.
    ::testing::AssertionResult FlashHoldsImage(const sim::TessaroModel& m) const { return FlashHolds(image, m); }
};

} // namespace tessaro::test
