#include "platform/windows/win_hid_backend.h"

#include "common/event_loop.h"

#include <windows.h>

#include <dbt.h>
#include <setupapi.h>
// MinGW's HID headers declare C functions without a C++ guard.
extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace tessaro::hid {
namespace {

// The HID interface class, spelled out: MinGW's hidclass.h declares it for
// initguid.h users only.
constexpr GUID kHidInterface = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

std::wstring Wide(const std::string& utf8)
{
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Utf8(const wchar_t* wide)
{
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    void Reset()
    {
        if (valid())
            ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

// Report lengths of the HID class driver (report number byte included) and
// whether the device numbers its reports at all.
struct ReportLayout {
    USHORT feature = 0;
    USHORT input = 0;
    bool numbered = false;
};

bool ReadLayout(HANDLE h, ReportLayout* layout)
{
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!::HidD_GetPreparsedData(h, &data))
        return false;
    HIDP_CAPS caps{};
    const bool ok = ::HidP_GetCaps(data, &caps) == HIDP_STATUS_SUCCESS;
    if (ok) {
        layout->feature = caps.FeatureReportByteLength;
        layout->input = caps.InputReportByteLength;
        // Every report of a device carries a number, or none does: one value or
        // button of any kind tells which.
        for (HIDP_REPORT_TYPE type : {HidP_Feature, HidP_Input, HidP_Output}) {
            USHORT n = 1;
            HIDP_VALUE_CAPS value{};
            HIDP_BUTTON_CAPS button{};
            if (::HidP_GetValueCaps(type, &value, &n, data) != HIDP_STATUS_INVALID_PREPARSED_DATA && n == 1) {
                layout->numbered = value.ReportID != 0;
                break;
            }
            n = 1;
            if (::HidP_GetButtonCaps(type, &button, &n, data) != HIDP_STATUS_INVALID_PREPARSED_DATA && n == 1) {
                layout->numbered = button.ReportID != 0;
                break;
            }
        }
    }
    ::HidD_FreePreparsedData(data);
    return ok;
}

OpenError OpenErrorOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST: return OpenError::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return OpenError::AccessDenied;
    default: return OpenError::Other;
    }
}

// The project's buffers start with the report number the device is addressed
// with, as hidraw takes them. Windows wants buffers of the driver's report length
// whose first byte is the report number, 0 for a device without numbered reports;
// for such a device the project's first byte is data.
class WinHidHandle final : public HidHandle {
public:
    WinHidHandle(HANDLE h, ReportLayout layout, bool reader)
        : h_(h), layout_(layout), readEvent_(reader ? ::CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr),
          cancelEvent_(reader ? ::CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr)
    {
        if (reader)
            readBuffer_.resize(layout_.input);
    }
    ~WinHidHandle() override
    {
        if (pending_) {
            ::CancelIoEx(h_.get(), &overlapped_);
            DWORD n = 0;
            ::GetOverlappedResult(h_.get(), &overlapped_, &n, TRUE);
        }
    }

    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        std::vector<std::uint8_t> report(layout_.feature, 0);
        const std::size_t skip = layout_.numbered ? 0 : 1;
        if (buf == nullptr || len == 0 || len + skip > report.size())
            return false;
        std::memcpy(report.data() + skip, buf, len);
        return ::HidD_SetFeature(h_.get(), report.data(), static_cast<ULONG>(report.size())) != FALSE;
    }

    bool GetFeature(std::uint8_t* buf, std::size_t len) override
    {
        std::vector<std::uint8_t> report(layout_.feature, 0);
        const std::size_t skip = layout_.numbered ? 0 : 1;
        if (buf == nullptr || len == 0 || report.size() <= skip)
            return false;
        if (layout_.numbered)
            report[0] = buf[0];
        if (!::HidD_GetFeature(h_.get(), report.data(), static_cast<ULONG>(report.size())))
            return false;
        const std::size_t n = std::min(len, report.size() - skip);
        std::memcpy(buf, report.data() + skip, n);
        std::fill(buf + n, buf + len, 0);
        return true;
    }

    int ReadInput(std::uint8_t* buf, std::size_t len, int timeoutMs) override
    {
        if (!readEvent_.valid() || buf == nullptr || readBuffer_.empty())
            return -1;
        if (::WaitForSingleObject(cancelEvent_.get(), 0) == WAIT_OBJECT_0)
            return 0;
        if (!pending_) {
            std::memset(&overlapped_, 0, sizeof overlapped_);
            overlapped_.hEvent = readEvent_.get();
            ::ResetEvent(readEvent_.get());
            if (!::ReadFile(h_.get(), readBuffer_.data(), static_cast<DWORD>(readBuffer_.size()), nullptr,
                            &overlapped_) &&
                ::GetLastError() != ERROR_IO_PENDING)
                return -1;
            pending_ = true;
        }
        // An unfinished read stays queued for the next call: a report that arrives
        // meanwhile is not lost.
        HANDLE events[2] = {readEvent_.get(), cancelEvent_.get()};
        const DWORD wait = ::WaitForMultipleObjects(2, events, FALSE, timeoutMs < 0 ? INFINITE : DWORD(timeoutMs));
        if (wait != WAIT_OBJECT_0)
            return wait == WAIT_OBJECT_0 + 1 || wait == WAIT_TIMEOUT ? 0 : -1;
        DWORD got = 0;
        pending_ = false;
        if (!::GetOverlappedResult(h_.get(), &overlapped_, &got, FALSE))
            return -1;
        const std::size_t skip = layout_.numbered ? 0 : 1;
        if (got <= skip)
            return 0;
        const std::size_t n = std::min<std::size_t>(len, got - skip);
        std::memcpy(buf, readBuffer_.data() + skip, n);
        return static_cast<int>(n);
    }

    void CancelRead() override
    {
        if (cancelEvent_.valid())
            ::SetEvent(cancelEvent_.get());
    }
    bool CanCancelRead() const override { return cancelEvent_.valid(); }

private:
    Handle h_;
    ReportLayout layout_;
    Handle readEvent_;
    Handle cancelEvent_;
    std::vector<std::uint8_t> readBuffer_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
};

std::unique_ptr<HidHandle> OpenDevice(const std::string& path, OpenError* error, bool reader)
{
    HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, reader ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error)
            *error = OpenErrorOf(::GetLastError());
        return nullptr;
    }
    ReportLayout layout;
    if (!ReadLayout(h, &layout)) {
        ::CloseHandle(h);
        if (error)
            *error = OpenError::Other;
        return nullptr;
    }
    if (error)
        *error = OpenError::None;
    return std::make_unique<WinHidHandle>(h, layout, reader);
}

std::vector<std::string> Paths(const std::vector<HidDeviceInfo>& devices)
{
    std::vector<std::string> paths;
    for (const auto& d : devices)
        paths.push_back(d.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace

// Where word of a change goes: the function and the loop of the last Watch call.
// Posted functions hold it, so that one still queued when the backend goes finds
// the function cleared and does nothing.
struct WatchTarget {
    std::mutex mutex;
    EventLoop* loop = nullptr;
    std::function<void()> onChange;
    // A call is queued and not yet begun: changes meanwhile are told by it.
    std::atomic<bool> queued{false};
};

class WinHidBackend::Watcher {
public:
    Watcher(WinHidBackend& backend, Options options)
        : backend_(backend), options_(options), stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          target_(std::make_shared<WatchTarget>())
    {
        // Changes are caught from the moment the constructor returns: by the window's
        // registration, or by the fallback against the scan taken before it.
        std::promise<void> watching;
        auto ready = watching.get_future();
        thread_ = std::thread([this, &watching] { Run(watching); });
        ready.wait();
    }
    ~Watcher()
    {
        ::SetEvent(stop_.get());
        thread_.join();
        std::lock_guard lock(target_->mutex);
        target_->onChange = nullptr;
    }
    void SetCallback(EventLoop& loop, std::function<void()> onChange)
    {
        std::lock_guard lock(target_->mutex);
        // A call queued on another loop is not for this one: the next change is.
        if (target_->loop != &loop)
            target_->queued = false;
        target_->loop = &loop;
        target_->onChange = std::move(onChange);
    }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_DEVICECHANGE && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
            if (auto* self = reinterpret_cast<Watcher*>(::GetWindowLongPtrW(window, GWLP_USERDATA)))
                self->Changed();
            return TRUE;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    // The watcher's thread: tells the owner's loop, once for any number of changes
    // that come before the owner has begun to hear of them.
    void Changed()
    {
        last_ = Paths(backend_.Scan());
        std::lock_guard lock(target_->mutex);
        if (!target_->loop || target_->queued.exchange(true))
            return;
        target_->loop->Post([target = target_, to = target_->loop] {
            std::function<void()> call;
            {
                std::lock_guard inner(target->mutex);
                if (target->loop != to)
                    return;
                target->queued = false;
                call = target->onChange;
            }
            if (call)
                call();
        });
    }

    void Run(std::promise<void>& watching)
    {
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = instance;
        wc.lpszClassName = L"TessaroHidWatch";
        ::RegisterClassExW(&wc); // fails harmlessly when a second watcher registers it again
        HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                                        nullptr);
        HDEVNOTIFY notify = nullptr;
        if (window && options_.systemNotifications) {
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = kHidInterface;
            notify = ::RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        }
        last_ = Paths(backend_.Scan());
        watching.set_value();
        HANDLE stop = stop_.get();
        for (;;) {
            const DWORD wait = ::MsgWaitForMultipleObjects(
                1, &stop, FALSE, static_cast<DWORD>(options_.scanFallback.count()), QS_ALLINPUT);
            if (wait == WAIT_OBJECT_0)
                break;
            if (wait == WAIT_TIMEOUT) {
                if (Paths(backend_.Scan()) != last_)
                    Changed();
                continue;
            }
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
        }
        if (notify)
            ::UnregisterDeviceNotification(notify);
        if (window)
            ::DestroyWindow(window);
    }

    WinHidBackend& backend_;
    Options options_;
    Handle stop_;
    std::shared_ptr<WatchTarget> target_;
    std::vector<std::string> last_; // the watcher thread's alone
    std::thread thread_;
};

WinHidBackend::WinHidBackend() : WinHidBackend(Options{}) {}
WinHidBackend::WinHidBackend(Options options) : options_(options) {}
WinHidBackend::~WinHidBackend() = default;

std::vector<HidDeviceInfo> WinHidBackend::Scan()
{
    std::vector<HidDeviceInfo> devices;
    HDEVINFO set = ::SetupDiGetClassDevsW(&kHidInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return devices;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0; ::SetupDiEnumDeviceInterfaces(set, nullptr, &kHidInterface, i, &iface); ++i) {
        DWORD size = 0;
        ::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        std::vector<std::uint8_t> storage(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!::SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr))
            continue;
        // No access asked: attributes and texts can be read from devices others hold open.
        Handle h(::CreateFileW(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr));
        if (!h.valid())
            continue;
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (!::HidD_GetAttributes(h.get(), &attributes))
            continue;
        HidDeviceInfo info;
        info.path = Utf8(detail->DevicePath);
        info.vendorId = attributes.VendorID;
        info.productId = attributes.ProductID;
        info.version = attributes.VersionNumber;
        // USB string descriptors hold at most 126 characters; one more for the end.
        wchar_t serial[128] = {};
        if (::HidD_GetSerialNumberString(h.get(), serial, sizeof serial - sizeof serial[0]))
            for (const wchar_t* c = serial; *c != L'\0'; ++c)
                info.serial.push_back(static_cast<char16_t>(*c));
        devices.push_back(std::move(info));
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return devices;
}

std::unique_ptr<HidHandle> WinHidBackend::Open(const std::string& path, OpenError* error)
{
    return OpenDevice(path, error, false);
}

std::unique_ptr<HidHandle> WinHidBackend::OpenReader(const std::string& path, OpenError* error)
{
    return OpenDevice(path, error, true);
}

void WinHidBackend::Watch(std::function<void()> onChange)
{
    if (!watcher_)
        watcher_ = std::make_unique<Watcher>(*this, options_);
    watcher_->SetCallback(CurrentLoop(), std::move(onChange));
}

std::size_t WinHidBackend::InputReportLength(const std::string& path)
{
    HANDLE h = ::CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 65;
    ReportLayout layout;
    const bool ok = ReadLayout(h, &layout);
    ::CloseHandle(h);
    // The driver's length counts the report number in, numbered or not, as the project does.
    return ok && layout.input > 0 ? layout.input : 65;
}

} // namespace tessaro::hid
