/*
 * Hooks into Qt's native event handling for as long as the object lives and calls a function when
 * Windows broadcasts a device node change. The call runs inside message handling and does not say
 * which device changed.
 */
#pragma once
// The system announces device node changes to top-level windows
// (WM_DEVICECHANGE with DBT_DEVNODES_CHANGED); this filter turns them into calls.
#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>

#include <functional>

#include <windows.h>

#include <dbt.h>

namespace tessaro::hid {

class WinDeviceChangeFilter final : public QAbstractNativeEventFilter {
public:
    explicit WinDeviceChangeFilter(std::function<void()> onChange) : onChange_(std::move(onChange))
    {
        // The application object must exist by now, as its instance is used unchecked.
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~WinDeviceChangeFilter() override
    {
        // The application may already be gone when the filter is destroyed.
        if (auto* app = QCoreApplication::instance())
            app->removeNativeEventFilter(this);
    }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type == "windows_generic_MSG") {
            const auto* msg = static_cast<const MSG*>(message);
            if (msg->message == WM_DEVICECHANGE && msg->wParam == DBT_DEVNODES_CHANGED && onChange_)
                onChange_();
        }
        // False passes the message on, so Qt and other filters still see it.
        return false;
    }

private:
    std::function<void()> onChange_;
};

} // namespace tessaro::hid
