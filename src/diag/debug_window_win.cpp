#include "diag/debug_window_win.h"

#include "common/win_text.h"
#include "diag/log_format.h"

#include <commctrl.h>

#include <algorithm>

namespace tessaro {

namespace {

constexpr char kDebugClass[] = "TTessaroDebug";
constexpr char kCaption[] = "Debug";
// Batches reach the list box at most this often: quick enough to look live, rare
// enough that a flood of reports costs a handful of repaints a second.
constexpr UINT kFlushIntervalMs = 40;
constexpr UINT_PTR kFlushTimer = 1;
constexpr int kRowIndent = 2;

bool IsAscii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

TWinDebug::~TWinDebug()
{
    if (window_ != nullptr) {
        SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    if (font_ != nullptr)
        DeleteObject(font_);
}

bool TWinDebug::Create()
{
    HINSTANCE instance = GetModuleHandleA(nullptr);
    static const bool registered = [instance] {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
        wc.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(1)); // the program's icon, where it has one
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kDebugClass;
        return RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered)
        return false;
    // Courier New at 8 points (11 px at 96 dpi), so the dump columns line up.
    font_ = CreateFontA(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, "Courier New");
    const RECT& b = kDesignedBounds;
    window_ = CreateWindowExA(0, kDebugClass, kCaption, WS_OVERLAPPEDWINDOW, b.left, b.top, b.right - b.left,
                              b.bottom - b.top, nullptr, nullptr, instance, this);
    if (window_ == nullptr)
        return false;
    RECT client;
    GetClientRect(window_, &client);
    // No data of its own: the rows are drawn from the store. The scroll bar stays,
    // greyed while everything fits.
    memo_ = CreateWindowExA(WS_EX_CLIENTEDGE, WC_LISTBOXA, "",
                            WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_NODATA | LBS_OWNERDRAWFIXED |
                                LBS_NOINTEGRALHEIGHT | LBS_EXTENDEDSEL | LBS_DISABLENOSCROLL,
                            0, 0, client.right, client.bottom, window_, nullptr, instance, nullptr);
    if (memo_ == nullptr)
        return false;
    SendMessageA(memo_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    SetWindowSubclass(memo_, MemoProc, 1, reinterpret_cast<DWORD_PTR>(this));
    return true;
}

void TWinDebug::Show()
{
    Flush();
    ShowWindow(window_, SW_SHOWNORMAL);
}

void TWinDebug::AddLine(const std::string& text)
{
    // ASCII text is its own UTF-8; other 8-bit text goes through the code page.
    AppendUtf8(IsAscii(text) ? text : NarrowText(WideText(text, CP_ACP), CP_UTF8));
}

void TWinDebug::AddNumber(std::int32_t value)
{
    AppendUtf8(FormatNumber(value));
}

void TWinDebug::AddFileName(const std::string& name)
{
    AppendUtf8(name);
}

void TWinDebug::HexDump(const std::uint8_t* data, std::uint32_t count)
{
    if (data == nullptr)
        return;
    // Dump lines are plain ASCII, written straight into the store.
    for (std::uint64_t offset = 0; offset < count; offset += kBytesPerLine) {
        AppendHexDumpLine(lines_.Open(), data, count, static_cast<std::uint32_t>(offset));
        LineClosed();
    }
}

void TWinDebug::AppendUtf8(const std::string& utf8)
{
    lines_.Open().append(utf8);
    LineClosed();
}

void TWinDebug::LineClosed()
{
    lines_.Close();
    if (lines_.Size() > maxLines_) {
        lines_.DropOldest(lines_.Size() - maxLines_);
        dropped_ = lines_.First();
    }
    if (!flushDue_ && window_ != nullptr) {
        flushDue_ = true;
        SetTimer(window_, kFlushTimer, kFlushIntervalMs, nullptr);
    }
}

void TWinDebug::SetMaxLines(std::int64_t maxLines)
{
    maxLines_ = std::max<std::int64_t>(1, maxLines);
    if (lines_.Size() > maxLines_) {
        lines_.DropOldest(lines_.Size() - maxLines_);
        dropped_ = lines_.First();
    }
    Flush();
}

std::int64_t TWinDebug::LineCount() const
{
    return lines_.Size() + (dropped_ > 0 ? 1 : 0);
}

std::string TWinDebug::RowText(std::int64_t row) const
{
    if (dropped_ > 0) {
        if (row == 0)
            return DroppedLinesNote(dropped_, maxLines_);
        --row;
    }
    const std::int64_t number = lines_.First() + row;
    if (row < 0 || number >= lines_.End())
        return {};
    return std::string(lines_.At(number));
}

std::vector<std::string> TWinDebug::Lines() const
{
    std::vector<std::string> lines;
    const std::int64_t count = LineCount();
    lines.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        std::string utf8 = RowText(i);
        lines.push_back(IsAscii(utf8) ? std::move(utf8) : NarrowText(WideText(utf8, CP_UTF8), CP_ACP));
    }
    return lines;
}

int TWinDebug::ShownRows() const
{
    return memo_ == nullptr ? 0 : static_cast<int>(SendMessageA(memo_, LB_GETCOUNT, 0, 0));
}

void TWinDebug::MemoDblClick()
{
    lines_.Clear();
    dropped_ = 0;
    Flush();
}

void TWinDebug::Flush()
{
    if (window_ != nullptr)
        KillTimer(window_, kFlushTimer);
    flushDue_ = false;
    if (memo_ == nullptr)
        return;
    const auto rows = static_cast<WPARAM>(std::min<std::int64_t>(LineCount(), INT32_MAX));
    const auto shown = static_cast<WPARAM>(ShownRows());
    if (rows != shown)
        SendMessageA(memo_, LB_SETCOUNT, rows, 0);
    else
        InvalidateRect(memo_, nullptr, FALSE); // a full log moved its lines up under the rows
    // Keep the newest line in view, as a log should.
    if (rows > 0)
        SendMessageA(memo_, LB_SETTOPINDEX, rows - 1, 0);
}

void TWinDebug::DrawRow(const DRAWITEMSTRUCT& item) const
{
    const bool selected = (item.itemState & ODS_SELECTED) != 0;
    SetBkColor(item.hDC, GetSysColor(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    SetTextColor(item.hDC, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    const std::wstring text = item.itemID == static_cast<UINT>(-1) ? std::wstring()
                                                                   : WideText(RowText(item.itemID), CP_UTF8);
    ExtTextOutW(item.hDC, item.rcItem.left + kRowIndent, item.rcItem.top, ETO_OPAQUE, &item.rcItem, text.c_str(),
                static_cast<UINT>(text.size()), nullptr);
    if ((item.itemState & ODS_FOCUS) != 0)
        DrawFocusRect(item.hDC, &item.rcItem);
}

LRESULT CALLBACK TWinDebug::MemoProc(HWND memo, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR self)
{
    // Any double-click on the log clears it, on a row or below the last.
    if (message == WM_LBUTTONDBLCLK) {
        reinterpret_cast<TWinDebug*>(self)->MemoDblClick();
        return 0;
    }
    return DefSubclassProc(memo, message, wParam, lParam);
}

LRESULT CALLBACK TWinDebug::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* self = static_cast<TWinDebug*>(reinterpret_cast<const CREATESTRUCTA*>(lParam)->lpCreateParams);
        self->window_ = window;
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TWinDebug*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self == nullptr)
        return DefWindowProcA(window, message, wParam, lParam);
    return self->Handle(message, wParam, lParam);
}

LRESULT TWinDebug::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SIZE:
        if (memo_ != nullptr)
            MoveWindow(memo_, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        return 0;
    case WM_TIMER:
        if (wParam == kFlushTimer) {
            Flush();
            return 0;
        }
        break;
    case WM_MEASUREITEM: {
        auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
        HDC dc = GetDC(window_);
        HGDIOBJ old = SelectObject(dc, font_);
        TEXTMETRICA metrics{};
        GetTextMetricsA(dc, &metrics);
        SelectObject(dc, old);
        ReleaseDC(window_, dc);
        measure->itemHeight = static_cast<UINT>(metrics.tmHeight);
        return TRUE;
    }
    case WM_DRAWITEM: DrawRow(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)); return TRUE;
    case WM_CLOSE:
        // Closing only hides it and keeps the log; the main window alone ends the program.
        ShowWindow(window_, SW_HIDE);
        return 0;
    default: break;
    }
    return DefWindowProcA(window_, message, wParam, lParam);
}

} // namespace tessaro
