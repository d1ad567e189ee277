#pragma once
// One writer per device, across processes: an update holds its device's lock from
// before its first frame to its end, so a second program (a window or a command
// line) cannot mix its frames into the write. The lock is advisory and the kernel
// drops it when the holding process dies.
//
// An identification holds the lock for a few milliseconds, a write for seconds, so
// a taker waits a short while for another holder to let go before it calls the
// device in use: a glance at a unit from a monitoring script never refuses a write.
#include <memory>
#include <string>

namespace tessaro {

class Clock;

// Held while it exists.
class DeviceLock {
public:
    virtual ~DeviceLock() = default;
    // Tells every other taker, for as long as the lock is held, that its holder is
    // an update, so that their refusal can say so. Locks that cannot tell ignore it.
    virtual void MarkUpdate() {}
};

struct DeviceLockResult {
    std::unique_ptr<DeviceLock> lock; // null when the lock was not taken
    std::string error;                // why not, naming the device
    bool held = false;                // not taken because another process holds it
    bool heldByUpdate = false;        // that process is known to be an update
};

// What a lock is taken for: an update's lock says so to everyone refused meanwhile.
enum class LockUse { Identification, Update };

class DeviceLocks {
public:
    // About one second: far longer than an identification, far shorter than a write.
    static constexpr int kDefaultWaitMs = 1000;
    // The longest wait the setting may ask for: nothing outside the unit holds an
    // update longer.
    static constexpr int kMaxWaitMs = 60000;
    // How often a waiting taker tries again.
    static constexpr int kPollMs = 10;

    virtual ~DeviceLocks() = default;
    // Takes the lock of the device at `path` with the serial text `serial` without waiting.
    virtual DeviceLockResult TryLock(const std::string& path, const std::string& serial) = 0;

    // Takes the lock, trying again every kPollMs on `clock` while another process
    // holds it, for at most WaitMs() in all; a refusal of the system is not waited
    // on. An update's lock is marked as one.
    DeviceLockResult Take(const std::string& path, const std::string& serial, LockUse use, Clock& clock);

    int WaitMs() const { return waitMs_; }
    // 0: no wait, as TryLock. Negative values count as 0.
    void SetWaitMs(int ms) { waitMs_ = ms < 0 ? 0 : ms; }

private:
    int waitMs_ = kDefaultWaitMs;
};

// "<serial> is in use by another update": another process holds the unit for an update.
std::string InUseText(const std::string& serial);
// "<serial> is in use by another program": another process holds it, for what is not known.
std::string InUseByProgramText(const std::string& serial);

// The system locks' wait: $TESSARO_LOCK_WAIT_MS, whole milliseconds from 0 to
// kMaxWaitMs; unset or empty is the default. A value of any other form also falls back
// to the default here, so a program never stops for it mid-way; the command line
// refuses it at start through LockWaitSettingValid.
int LockWaitFromEnvironment();
// False, with the reason, when $TESSARO_LOCK_WAIT_MS is set to anything but whole
// milliseconds from 0 to kMaxWaitMs.
bool LockWaitSettingValid(std::string& error);

// The locks every update takes unless it is given others: on Linux the device's node
// itself (device_lock_posix.h), on Windows a named object per device path; they
// wait LockWaitFromEnvironment().
DeviceLocks& SystemDeviceLocks();

} // namespace tessaro
