// Keeps the device choice of the main window in step with the device list.
#include "app/main_window.h"

#include "device/com_hid.h"
#include "diag/debug_window.h"
#include "platform/hidapi_backend.h"

#include <utility>

namespace tessaro {

void TMain::Startup()
{
    // Another timeout would build a second TComHid and overwrite the pointer to the first.
    ui.Timer1->stop();
    auto backend = services_.makeBackend ? services_.makeBackend() : std::make_shared<hid::HidapiBackend>();
    ComHid = new TComHid(std::move(backend), *services_.clock, services_.debug, this);
    ComHid->OnListChanged = [this] { RefreshDeviceList(); };
    updater_.SetLink(ComHid);
}

void TMain::RefreshDeviceList()
{
    PrevText = ShownText();
    ui.cbHid->clear();
    for (const auto& entry : ComHid->Devices)
        ui.cbHid->addItem(FromAnsi(entry.text));

    int index = ui.cbHid->count() > 0 ? 0 : -1;
    const QString saved = FromAnsi(SavedDevice);
    const QString prev = FromAnsi(PrevText);
    const int savedAt = ui.cbHid->findText(saved, Qt::MatchFixedString); // fixed string: case-insensitive
    const int prevAt = ui.cbHid->findText(prev, Qt::MatchFixedString);
    if (!saved.isEmpty() && savedAt >= 0)
        index = savedAt;
    else if (!prev.isEmpty() && prevAt >= 0)
        index = prevAt;
    ui.cbHid->setCurrentIndex(index); // from the program: no change event

    if (index >= 0) {
        // A unit awaited back after its write is identified afresh, even under the same text.
        if (awaited_)
            PrevText.clear();
        cbHidChange();
    } else {
        ClearInfo();
        ui.LED1->SetActive(false);
    }
    if (!failureToKeep_.empty())
        SetStatus(std::exchange(failureToKeep_, std::string()));
    UpdateHints();
}

void TMain::cbHidDropDown()
{
    // Picking the entry already shown then counts as no change.
    PrevText = ShownText();
}

void TMain::cbHidChange()
{
    if (ShownText() == PrevText)
        return;
    ClearInfo();
    ui.LED1->SetActive(false);
    // Yellow during the query; green follows only if QueryDevice succeeds.
    ui.LED1->SetColorOn(QColor(255, 255, 0));
    ui.LED1->SetActive(true);
    if (ComHid)
        ComHid->SelectDevice(ui.cbHid->currentIndex());
    SetStatus("");
    if (QueryDevice())
        ui.LED1->SetColorOn(QColor(0, 255, 0));
}

} // namespace tessaro
