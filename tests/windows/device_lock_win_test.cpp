// The device lock on Windows: a named mutex per device path.
#include "update/device_lock.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(NamedMutexLock, OneHolderPerDevicePathWhateverItsCase)
{
    auto& locks = SystemDeviceLocks();
    const std::string path = R"(\\?\hid#vid_16c0&pid_2aa5#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
    auto first = locks.TryLock(path, "TS-0001");
    ASSERT_NE(first.lock, nullptr) << first.error;

    std::string upper = path;
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const auto& other : {path, upper}) {
        auto second = locks.TryLock(other, "TS-0001");
        EXPECT_EQ(second.lock, nullptr);
        EXPECT_TRUE(second.held);
        EXPECT_FALSE(second.heldByUpdate);
        EXPECT_EQ(second.error, InUseByProgramText("TS-0001"));
    }
    // An update's lock says so to every other taker.
    first.lock->MarkUpdate();
    auto refused = locks.TryLock(upper, "TS-0001");
    EXPECT_TRUE(refused.held && refused.heldByUpdate);
    EXPECT_EQ(refused.error, InUseText("TS-0001"));
    // Another device is not held by it.
    auto unrelated = locks.TryLock(path + "x", "TS-0002");
    EXPECT_NE(unrelated.lock, nullptr);

    first.lock.reset();
    auto again = locks.TryLock(path, "TS-0001");
    EXPECT_NE(again.lock, nullptr) << "released with its holder";
    EXPECT_EQ(locks.TryLock(path, "TS-0001").error, InUseByProgramText("TS-0001")) << "the mark went with its lock";
}

} // namespace
} // namespace tessaro
