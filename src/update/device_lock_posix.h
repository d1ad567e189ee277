#pragma once
// Device locks on Linux and other POSIX systems.
//
// A device with a node (/dev/hidrawN) is locked on its node: an exclusive flock on
// a descriptor of the node. Every process that can talk to the unit can open that
// node, whatever its user, environment or mount namespace, so all of them meet on
// the same lock; nothing is created, so nothing piles up and nothing can be planted
// in its place.
//
// A device without a node (the demo's "sim:N") is locked on a file of its own in
// one folder, chosen by rule and never by which folder happens to work.
#include "update/device_lock.h"

#include <string>

namespace tessaro {

class NodeDeviceLocks final : public DeviceLocks {
public:
    // `fileFolder` holds the lock files of devices that have no node.
    explicit NodeDeviceLocks(std::string fileFolder);
    DeviceLockResult TryLock(const std::string& path, const std::string& serial) override;
    // Where this set keeps the lock files of devices without a node.
    const std::string& Folder() const { return fileFolder_; }

    // The folder for lock files: $TESSARO_LOCK_DIR; else $TESSARO_DEMO_STATE, which
    // every process that shares a demo device shares; else $XDG_RUNTIME_DIR; else /tmp.
    static std::string FileFolder();
    // A lock file's name: a readable part and a hash of path and serial, with nothing
    // from the device that could leave the folder ('/', "..").
    static std::string FileName(const std::string& path, const std::string& serial);

private:
    DeviceLockResult LockFile(const std::string& file, const std::string& serial);

    std::string fileFolder_;
};

} // namespace tessaro
