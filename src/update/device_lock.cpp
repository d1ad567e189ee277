/*
 * Turns the platform's single, non-waiting TryLock into a bounded wait, and reads the length of
 * that wait from the environment. Take tries at least once and polls on only while the refusal
 * says another process holds the device. Both environment functions parse through LockWaitFrom, so
 * fallback and refusal agree on what is valid.
 */
#include "update/device_lock.h"

#include "common/clock.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tessaro {

DeviceLockResult DeviceLocks::Take(const std::string& path, const std::string& serial, LockUse use, Clock& clock)
{
    const std::int64_t start = clock.NowMs();
    DeviceLockResult result = TryLock(path, serial);
    while (!result.lock && result.held) {
        const std::int64_t waited = clock.NowMs() - start;
        if (waited >= waitMs_)
            break; // the last refusal says who holds it, as far as is known
        // The last sleep shrinks to the time left: with a 25 ms wait, tries fall at about 0, 10,
        // 20 and 25 ms.
        clock.SleepMs(static_cast<std::uint32_t>(std::min<std::int64_t>(kPollMs, waitMs_ - waited)));
        result = TryLock(path, serial);
    }
    if (result.lock && use == LockUse::Update)
        result.lock->MarkUpdate();
    return result;
}

namespace {

// The milliseconds of a set $TESSARO_LOCK_WAIT_MS, or -1 when its form is wrong.
int LockWaitFrom(const char* text)
{
    // Five characters fit the maximum, 60000, and keep the sum below from overflowing; "000100" is
    // refused for its length.
    if (std::strlen(text) > 5)
        return -1;
    int ms = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return -1;
        ms = ms * 10 + (*c - '0');
    }
    // Empty text would give 0 here, so both callers test for it first.
    return ms <= DeviceLocks::kMaxWaitMs ? ms : -1;
}

} // namespace

int LockWaitFromEnvironment()
{
    const char* text = std::getenv("TESSARO_LOCK_WAIT_MS");
    if (text == nullptr || *text == '\0')
        return DeviceLocks::kDefaultWaitMs;
    const int ms = LockWaitFrom(text);
    return ms >= 0 ? ms : DeviceLocks::kDefaultWaitMs;
}

bool LockWaitSettingValid(std::string& error)
{
    const char* text = std::getenv("TESSARO_LOCK_WAIT_MS");
    if (text == nullptr || *text == '\0' || LockWaitFrom(text) >= 0)
        return true;
    error = "TESSARO_LOCK_WAIT_MS needs whole milliseconds from 0 to " + std::to_string(DeviceLocks::kMaxWaitMs) +
            ", not \"" + std::string(text) + "\"";
    return false;
}

std::string InUseText(const std::string& serial)
{
    return serial + " is in use by another update";
}

std::string InUseByProgramText(const std::string& serial)
{
    return serial + " is in use by another program";
}

} // namespace tessaro
