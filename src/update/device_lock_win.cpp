// Device locks on Windows: a named mutex per device path in the Global namespace,
// which every session and user on the machine shares. The lock is the object's
// existence, not its ownership, so it may be released from any thread; Windows
// removes the object when its last handle closes, also when the holder dies.
// Waiting for another holder is the caller's polling of TryLock on its clock
// (DeviceLocks::Take): a wait on the object itself would need ownership, which
// belongs to one thread.
#include "update/device_lock.h"

#include <cstdint>
#include <cwchar>
#include <string>

#include <windows.h>

namespace tessaro {
namespace {

std::uint64_t Fnv1a64(const std::string& bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        // Device paths differ in letter case between enumerations of the same interface.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The lock's object, and beside it the one that says its holder is an update.
// A backslash would name a namespace; the hash of the path has none.
struct ObjectNames {
    wchar_t lock[64];
    wchar_t update[64];

    explicit ObjectNames(const std::string& path)
    {
        const auto hash = static_cast<unsigned long long>(Fnv1a64(path));
        std::swprintf(lock, sizeof lock / sizeof lock[0], L"Global\\tessaro-update-%016llx", hash);
        std::swprintf(update, sizeof update / sizeof update[0], L"Global\\tessaro-update-%016llx-update", hash);
    }
};

// Whether the object named `name` exists. Another user's object denies us access:
// it exists all the same.
bool Exists(const wchar_t* name)
{
    HANDLE handle = ::OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (handle != nullptr) {
        ::CloseHandle(handle);
        return true;
    }
    return ::GetLastError() == ERROR_ACCESS_DENIED;
}

class MutexLock final : public DeviceLock {
public:
    MutexLock(HANDLE handle, const std::wstring& updateName) : handle_(handle), updateName_(updateName) {}
    ~MutexLock() override
    {
        if (update_ != nullptr)
            ::CloseHandle(update_);
        ::CloseHandle(handle_);
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Unmarked (the object cannot be made), a refusal only says less.
    void MarkUpdate() override
    {
        if (update_ == nullptr)
            update_ = ::CreateMutexW(nullptr, FALSE, updateName_.c_str());
    }

private:
    HANDLE handle_;
    HANDLE update_ = nullptr;
    std::wstring updateName_;
};

class NamedMutexDeviceLocks final : public DeviceLocks {
public:
    DeviceLockResult TryLock(const std::string& path, const std::string& serial) override
    {
        DeviceLockResult result;
        const ObjectNames names(path);
        HANDLE handle = ::CreateMutexW(nullptr, FALSE, names.lock);
        const DWORD error = ::GetLastError();
        if (handle == nullptr && error != ERROR_ACCESS_DENIED) {
            result.error = "cannot lock " + serial + ": error " + std::to_string(error);
            return result;
        }
        if (handle == nullptr || error == ERROR_ALREADY_EXISTS) {
            if (handle != nullptr)
                ::CloseHandle(handle);
            result.held = true;
            result.heldByUpdate = Exists(names.update);
            result.error = result.heldByUpdate ? InUseText(serial) : InUseByProgramText(serial);
            return result;
        }
        result.lock = std::make_unique<MutexLock>(handle, names.update);
        return result;
    }
};

} // namespace

DeviceLocks& SystemDeviceLocks()
{
    static NamedMutexDeviceLocks locks = [] {
        NamedMutexDeviceLocks made;
        made.SetWaitMs(LockWaitFromEnvironment());
        return made;
    }();
    return locks;
}

} // namespace tessaro
