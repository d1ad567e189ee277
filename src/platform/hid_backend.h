#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::hid {

// One HID device interface as a scan of the system reports it.
struct HidDeviceInfo {
    std::string path; // identifies the interface while it is present
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t version = 0; // device release number
    std::u16string serial;     // empty when the device has none
    std::string port;          // USB port path of its USB parent ("1-2.3"); empty when unknown
};

enum class OpenError { None, NotFound, AccessDenied, Other };

// An open handle on one device interface. Each handle is used by one thread at a
// time: the controller gives the input-report reader a handle of its own.
class HidHandle {
public:
    virtual ~HidHandle() = default;
    // Feature reports: buf[0] is the report number; false when the transfer failed.
    virtual bool SetFeature(const std::uint8_t* buf, std::size_t len) = 0;
    virtual bool GetFeature(std::uint8_t* buf, std::size_t len) = 0;
    // Reads one input report (report number first). Returns the byte count,
    // 0 when nothing arrived within timeoutMs or the read was cancelled, -1 on
    // failure. A negative timeoutMs waits until a report comes or CancelRead;
    // ask for that only where CanCancelRead() holds.
    virtual int ReadInput(std::uint8_t* buf, std::size_t len, int timeoutMs) = 0;
    // Called from another thread to end a ReadInput early where the platform can;
    // elsewhere the read ends by its own timeout. Once called, reads no longer wait.
    virtual void CancelRead() {}
    virtual bool CanCancelRead() const { return false; }
};

// What a platform offers: scanning, opening, and word of changes.
class HidBackend {
public:
    virtual ~HidBackend() = default;
    virtual std::vector<HidDeviceInfo> Scan() = 0;
    virtual std::unique_ptr<HidHandle> Open(const std::string& path, OpenError* error) = 0;
    // A handle for the input-report reader alone; it need not exchange feature reports.
    virtual std::unique_ptr<HidHandle> OpenReader(const std::string& path, OpenError* error)
    {
        return Open(path, error);
    }
    // Starts watching for devices coming and going. onChange is called on the
    // thread of the event loop current where the backend was made (or, made with
    // none, where Watch was called); it may be called for changes that turn out
    // to make no difference to the scan.
    virtual void Watch(std::function<void()> onChange) = 0;
    // Size of the input reports read from a device, report number included.
    virtual std::size_t InputReportLength(const std::string& path)
    {
        (void)path;
        return 65;
    }
    // Paths whose device went away since the last call, even if the path is back:
    // a node number can be handed to the next device that arrives.
    virtual std::vector<std::string> TakeRemovedPaths() { return {}; }
};

} // namespace tessaro::hid
