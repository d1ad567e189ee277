#pragma once
// One writer per device, across processes: an update holds its device's lock from
// before its first frame to its end, so a second program (a window or a command
// line) cannot mix its frames into the write. The lock is advisory and the kernel
// drops it when the holding process dies.
#include <memory>
#include <string>
#include <vector>

namespace tessaro {

// Held while it exists.
class DeviceLock {
public:
    virtual ~DeviceLock() = default;
};

struct DeviceLockResult {
    std::unique_ptr<DeviceLock> lock; // null when the lock was not taken
    std::string error;                // why not, naming the device
};

class DeviceLocks {
public:
    virtual ~DeviceLocks() = default;
    // Takes the lock of the device at `path` with the serial text `serial` without waiting.
    virtual DeviceLockResult TryLock(const std::string& path, const std::string& serial) = 0;
};

// "<serial> is in use by another update": the text of a lock another process holds.
std::string InUseText(const std::string& serial);

// An exclusive flock on a lock file per device, in the first of `folders` where
// the file can be opened.
class FileDeviceLocks final : public DeviceLocks {
public:
    explicit FileDeviceLocks(std::vector<std::string> folders);
    DeviceLockResult TryLock(const std::string& path, const std::string& serial) override;

    // $TESSARO_LOCK_DIR alone when set; else /run/lock, then $XDG_RUNTIME_DIR, then /tmp.
    static std::vector<std::string> DefaultFolders();
    // The lock file's name: a readable part and a hash of path and serial, with
    // nothing from the device that could leave the folder ('/', "..").
    static std::string FileName(const std::string& path, const std::string& serial);

private:
    std::vector<std::string> folders_;
};

// The locks every update takes unless it is given others: files in the default folders.
DeviceLocks& SystemDeviceLocks();

} // namespace tessaro
