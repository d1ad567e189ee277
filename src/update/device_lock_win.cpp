// Device locks on Windows: a named mutex per device path in the Global namespace,
// which every session and user on the machine shares. The lock is the object's
// existence, not its ownership, so it may be released from any thread; Windows
// removes the object when its last handle closes, also when the holder dies.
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

class MutexLock final : public DeviceLock {
public:
    explicit MutexLock(HANDLE handle) : handle_(handle) {}
    ~MutexLock() override { ::CloseHandle(handle_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    HANDLE handle_;
};

class NamedMutexDeviceLocks final : public DeviceLocks {
public:
    DeviceLockResult TryLock(const std::string& path, const std::string& serial) override
    {
        DeviceLockResult result;
        // A backslash would name a namespace; the hash of the path has none.
        wchar_t name[64];
        std::swprintf(name, sizeof name / sizeof name[0], L"Global\\tessaro-update-%016llx",
                      static_cast<unsigned long long>(Fnv1a64(path)));
        HANDLE handle = ::CreateMutexW(nullptr, FALSE, name);
        const DWORD error = ::GetLastError();
        if (handle == nullptr) {
            // Another user's object denies us access: it exists, so its device is held.
            result.held = error == ERROR_ACCESS_DENIED;
            if (result.held)
                result.error = InUseText(serial);
            else
                result.error = "cannot lock " + serial + ": error " + std::to_string(error);
            return result;
        }
        if (error == ERROR_ALREADY_EXISTS) {
            ::CloseHandle(handle);
            result.held = true;
            result.error = InUseText(serial);
            return result;
        }
        result.lock = std::make_unique<MutexLock>(handle);
        return result;
    }
};

} // namespace

DeviceLocks& SystemDeviceLocks()
{
    static NamedMutexDeviceLocks locks;
    return locks;
}

} // namespace tessaro
