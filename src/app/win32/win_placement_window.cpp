#include "app/win32/win_placement_window.h"

namespace tessaro::win32 {
namespace {

BOOL CALLBACK AddMonitor(HMONITOR, HDC, LPRECT area, LPARAM list)
{
    reinterpret_cast<std::vector<PlacementRect>*>(list)->push_back({area->left, area->top, area->right, area->bottom});
    return TRUE;
}

// Workspace coordinates start at the primary monitor's work area, which a taskbar
// at the top or left moves away from the screen's origin.
POINT WorkspaceOrigin()
{
    RECT work{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0))
        return {0, 0};
    return {work.left, work.top};
}

} // namespace

PlacementSize WinPlacementWindow::DesktopSize() const
{
    return {GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

int WinPlacementWindow::PixelsPerInch() const
{
    HDC screen = GetDC(nullptr);
    const int ppi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen != nullptr)
        ReleaseDC(nullptr, screen);
    return ppi;
}

std::vector<PlacementRect> WinPlacementWindow::Monitors() const
{
    std::vector<PlacementRect> monitors;
    EnumDisplayMonitors(nullptr, nullptr, AddMonitor, reinterpret_cast<LPARAM>(&monitors));
    const POINT origin = WorkspaceOrigin();
    for (PlacementRect& m : monitors)
        m = {m.left - origin.x, m.top - origin.y, m.right - origin.x, m.bottom - origin.y};
    return monitors;
}

WindowPlacement WinPlacementWindow::Placement() const
{
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    WindowPlacement p;
    if (window_ == nullptr || !GetWindowPlacement(window_, &wp))
        return p;
    // A window not shown yet reports SW_HIDE; the file knows it as normal.
    p.showCmd = wp.showCmd == SW_HIDE ? SW_SHOWNORMAL : static_cast<int>(wp.showCmd);
    p.flags = static_cast<int>(wp.flags);
    p.minPosition = {wp.ptMinPosition.x, wp.ptMinPosition.y};
    p.maxPosition = {wp.ptMaxPosition.x, wp.ptMaxPosition.y};
    const RECT& r = wp.rcNormalPosition;
    p.normal = {r.left, r.top, r.right, r.bottom};
    return p;
}

std::optional<PlacementSize> WinPlacementWindow::FixedOuterSize() const
{
    RECT r{};
    if (window_ == nullptr || !GetWindowRect(window_, &r))
        return std::nullopt;
    return PlacementSize{r.right - r.left, r.bottom - r.top};
}

void WinPlacementWindow::Apply(const WindowPlacement& placement)
{
    if (window_ == nullptr)
        return;
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    wp.flags = static_cast<UINT>(placement.flags);
    // Still hidden: the show comes with the window's first show.
    wp.showCmd = IsWindowVisible(window_) ? SW_SHOWNA : SW_HIDE;
    wp.ptMinPosition = {placement.minPosition.x, placement.minPosition.y};
    wp.ptMaxPosition = {placement.maxPosition.x, placement.maxPosition.y};
    // The window keeps its size: the file's right and bottom count only through the rules.
    const PlacementRect& n = placement.normal;
    const std::optional<PlacementSize> size = FixedOuterSize();
    wp.rcNormalPosition = {n.left, n.top, size ? n.left + size->width : n.right,
                           size ? n.top + size->height : n.bottom};
    SetWindowPlacement(window_, &wp);
}

void WinPlacementWindow::ShowInState() const
{
    // The placement's own show: a minimised start keeps its normal frame for the restore.
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    if (window_ == nullptr || !GetWindowPlacement(window_, &wp))
        return;
    switch (state_) {
    case PlacementState::Normal: wp.showCmd = SW_SHOWNORMAL; break;
    case PlacementState::Minimised: wp.showCmd = SW_SHOWMINIMIZED; break;
    case PlacementState::Maximised: wp.showCmd = SW_SHOWMAXIMIZED; break;
    }
    SetWindowPlacement(window_, &wp);
    UpdateWindow(window_);
}

} // namespace tessaro::win32
