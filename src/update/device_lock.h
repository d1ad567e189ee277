#pragma once
// One writer per device, across processes: an update holds its device's lock from
// before its first frame to its end, so a second program (a window or a command
// line) cannot mix its frames into the write. The lock is advisory and the kernel
// drops it when the holding process dies.
#include <memory>
#include <string>

namespace tessaro {

// Held while it exists.
class DeviceLock {
public:
    virtual ~DeviceLock() = default;
};

struct DeviceLockResult {
    std::unique_ptr<DeviceLock> lock; // null when the lock was not taken
    std::string error;                // why not, naming the device
    bool held = false;                // not taken because another process holds it
};

class DeviceLocks {
public:
    virtual ~DeviceLocks() = default;
    // Takes the lock of the device at `path` with the serial text `serial` without waiting.
    virtual DeviceLockResult TryLock(const std::string& path, const std::string& serial) = 0;
};

// "<serial> is in use by another update": the text of a lock another process holds.
std::string InUseText(const std::string& serial);

// The locks every update takes unless it is given others: on Linux the device's node
// itself (device_lock_posix.h), on Windows a named object per device path.
DeviceLocks& SystemDeviceLocks();

} // namespace tessaro
