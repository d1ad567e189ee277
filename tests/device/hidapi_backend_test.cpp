#include "device/com_hid.h"
#include "platform/hidapi_backend.h"
#include "support/fake_clock.h"
#include "support/sim_rig.h"

#include <gtest/gtest.h>

namespace tessaro::test {
namespace {

// The real backend on whatever this machine has (often no HID device at all):
// the first list still comes, and only matching devices are in it.
TEST(HidapiBackend, FirstListComesOnTheRealSystem)
{
    FakeClock clock;
    auto backend = std::make_shared<hid::HidapiBackend>();
    TComHid link(backend, clock, nullptr);
    int lists = 0;
    link.OnListChanged = [&] { ++lists; };
    Pump();
    EXPECT_EQ(lists, 1);
    for (const auto& e : link.Devices) {
        EXPECT_EQ(e.device->VendorID(), kTessaroVendorId);
        EXPECT_FALSE(e.text.empty());
    }
    // Opening a path that does not exist fails cleanly.
    hid::OpenError error = hid::OpenError::None;
    EXPECT_EQ(backend->Open("/dev/hidraw-does-not-exist", &error), nullptr);
    EXPECT_NE(error, hid::OpenError::None);
}

} // namespace
} // namespace tessaro::test
