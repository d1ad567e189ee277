#include "platform/hidapi_common.h"
#include "platform/usb_port.h"

#include <hidapi.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace tessaro::hid::detail {

void EnsureHidapiInit()
{
    static std::once_flag once;
    std::call_once(once, [] { hid_init(); });
}

std::u16string FromWide(const wchar_t* w)
{
    std::u16string out;
    if (w == nullptr)
        return out;
    for (; *w != 0; ++w) {
        auto c = static_cast<char32_t>(*w);
        // Above U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, giving 0xD83D
        // and 0xDE00. Where wchar_t has 16 bits this branch is never taken and pairs pass through
        // unchanged.
        if (c > 0xFFFF) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::vector<HidDeviceInfo> HidapiScan(const KnownDevices* known)
{
    std::vector<HidDeviceInfo> out;
    hid_device_info* list = hid_enumerate(0, 0);
    for (auto* i = list; i != nullptr; i = i->next) {
        HidDeviceInfo info;
        info.path = i->path ? i->path : "";
        info.vendorId = i->vendor_id;
        info.productId = i->product_id;
        info.version = i->release_number;
        info.serial = FromWide(i->serial_number);
        const auto before = known ? known->find(info.path) : KnownDevices::const_iterator{};
        if (known && before != known->end() && before->second.vendorId == info.vendorId &&
            before->second.productId == info.productId && before->second.version == info.version &&
            before->second.serial == info.serial)
            info.port = before->second.port;
        else
            info.port = UsbPortOfNode(info.path);
        out.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return out;
}

HidapiHandle::~HidapiHandle()
{
    hid_close(dev_);
}

// A report counts only when it went, or came, whole (report number included):
// a piece of a Load Buffer lost on the way would let stale bytes be written.
bool HidapiHandle::SetFeature(const std::uint8_t* buf, std::size_t len)
{
    return hid_send_feature_report(dev_, buf, len) == static_cast<int>(len);
}

bool HidapiHandle::GetFeature(std::uint8_t* buf, std::size_t len)
{
    return hid_get_feature_report(dev_, buf, len) == static_cast<int>(len);
}

int HidapiHandle::ReadInput(std::uint8_t* buf, std::size_t len, int timeoutMs)
{
    return hid_read_timeout(dev_, buf, len, timeoutMs);
}

std::vector<DeviceKey> Keys(const std::vector<HidDeviceInfo>& scan)
{
    std::vector<DeviceKey> keys;
    keys.reserve(scan.size());
    for (const auto& i : scan)
        keys.emplace_back(i.path, i.vendorId, i.productId, i.version, i.serial);
    // Sorted, so a mere change in enumeration order is no difference.
    std::sort(keys.begin(), keys.end());
    return keys;
}

void ScanPoller::Start(std::function<std::vector<HidDeviceInfo>()> scan, std::function<void()> onChange, int intervalMs)
{
    if (timer_)
        return;
    if (!loop_)
        loop_ = &CurrentLoop();
    timer_ = loop_->StartTimer(std::chrono::milliseconds(intervalMs), true,
                               [this, scan = std::move(scan), onChange = std::move(onChange)] {
                                   auto now = Keys(scan());
                                   if (now != lastKeys_) {
                                       lastKeys_ = std::move(now);
                                       onChange();
                                   }
                               });
}

} // namespace tessaro::hid::detail
