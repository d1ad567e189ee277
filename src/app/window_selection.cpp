// Keeps the window's device choice in step with the device list and the operator.
#include "app/window_model.h"

#include "device/com_hid.h"
#if defined(_WIN32)
#include "platform/windows/win_hid_backend.h"
#else
#include "platform/hidapi_backend.h"
#endif

#include <algorithm>
#include <utility>

namespace tessaro {
namespace {

// The system's HID access, where the program names none.
#if defined(_WIN32)
using SystemBackend = hid::WinHidBackend;
#else
using SystemBackend = hid::HidapiBackend;
#endif

// A letter of Windows-1252, the ANSI code page the serial texts are in, in lower case.
unsigned char Lower(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return static_cast<unsigned char>(c + 0x20);
    switch (c) {
    case 0x8A:
    case 0x8C:
    case 0x8E: return static_cast<unsigned char>(c + 0x10); // Š Œ Ž
    case 0x9F: return 0xFF;                                 // Ÿ
    default: return c;
    }
}

// The first entry equal to `text` without regard to letter case; -1 for none or an empty text.
int FindText(const std::vector<std::string>& items, const std::string& text)
{
    if (text.empty())
        return -1;
    const auto same = [&text](const std::string& item) {
        return std::ranges::equal(item, text, [](unsigned char a, unsigned char b) { return Lower(a) == Lower(b); });
    };
    const auto it = std::ranges::find_if(items, same);
    return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

} // namespace

void WindowModel::Startup()
{
    if (ComHid)
        return;
    auto backend = services_.makeBackend ? services_.makeBackend() : std::make_shared<SystemBackend>();
    ComHid = new TComHid(std::move(backend), *services_.clock, services_.debug);
    ComHid->OnListChanged = [this] { RefreshDeviceList(); };
    updater_.SetLink(ComHid);
}

void WindowModel::DeviceChangeNotified()
{
    if (ComHid)
        ComHid->HidCtrlDeviceChange();
}

void WindowModel::RefreshDeviceList()
{
    PrevText = ShownText();
    items_.clear();
    for (const auto& entry : ComHid->Devices)
        items_.push_back(entry.text);

    int index = items_.empty() ? -1 : 0;
    if (const int savedAt = FindText(items_, SavedDevice); savedAt >= 0)
        index = savedAt;
    else if (const int prevAt = FindText(items_, PrevText); prevAt >= 0)
        index = prevAt;
    shownIndex_ = index;
    view_.ShowDevices(items_, index); // from the program: no change event

    if (index >= 0) {
        // A unit awaited back after its write is identified afresh, even under the same text.
        if (awaited_)
            PrevText.clear();
        cbHidChange();
    } else {
        ++choice_; // nothing is chosen: an identification under way shows nothing more
        ClearInfo();
        SetLed(false, ledColour_);
    }
    if (!failureToKeep_.empty())
        SetStatus(std::exchange(failureToKeep_, std::string()));
    UpdateHints();
}

void WindowModel::cbHidDropDown()
{
    PrevText = ShownText();
}

void WindowModel::UserChose(int index)
{
    failureToKeep_.clear();
    shownIndex_ = index;
    cbHidChange();
}

void WindowModel::cbHidChange()
{
    if (ShownText() == PrevText)
        return;
    const unsigned choice = ++choice_;
    ClearInfo();
    if (choice != choice_)
        return; // a choice handled inside ClearInfo has taken over
    SetLed(true, kLedYellow);
    if (ComHid)
        ComHid->SelectDevice(shownIndex_);
    SetStatus("");
    // A choice handled inside the identification (a device change at its pump point)
    // has taken over the LED.
    if (QueryDevice() && choice == choice_)
        SetLed(true, kLedLime);
}

} // namespace tessaro
