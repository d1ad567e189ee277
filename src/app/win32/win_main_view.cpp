#include "app/win32/win_main_view.h"

#include "app/win32/win_error_box.h"
#include "common/win_text.h"

#include <commctrl.h>

#include <algorithm>

namespace tessaro::win32 {

namespace {

constexpr char kMainClass[] = "TTessaroMain";
// Resource number of the window icon in the executable.
constexpr int kIconResource = 1;
// Rows the opened device list shows before it scrolls.
constexpr int kDroppedRows = 12;

enum : int { kIdCbHid = 100, kIdButStart, kIdButExit };

constexpr int Index(Control c)
{
    return static_cast<int>(c);
}

constexpr design::Rect Offset(const design::Rect& r, const design::Rect& parent)
{
    return {parent.x + r.x, parent.y + r.y, r.width, r.height};
}

Control ControlOf(Label label)
{
    switch (label) {
    case Label::LabBiosVersion: return Control::LabBiosVersion;
    case Label::LabSDBoot: return Control::LabSDBoot;
    case Label::LabSDBios: return Control::LabSDBios;
    case Label::LabBiosInfo: return Control::LabBiosInfo;
    }
    return Control::LabBiosVersion;
}

std::string WindowText(HWND window)
{
    const int length = GetWindowTextLengthA(window);
    std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    const int got = GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(std::max(got, 0)));
    return text;
}

// UTF-8 to the ANSI code page, for the controls that take 8-bit text.
std::string Narrow(const std::string& utf8)
{
    return NarrowText(WideText(utf8, CP_UTF8), CP_ACP);
}

HFONT DesignFont(const char* family, bool bold)
{
    // A negative height asks for the character height, as the design gives it.
    return CreateFontA(-design::kFontPixelSize, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                       DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, family);
}

} // namespace

TWinMainView::TWinMainView(MainViewEvents events) : events_(std::move(events))
{
    progress_.SetPosition(design::kProgressStart);
}

TWinMainView::~TWinMainView()
{
    if (window_ != nullptr) {
        SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    for (HGDIOBJ object : {static_cast<HGDIOBJ>(windowFont_), static_cast<HGDIOBJ>(labelFont_),
                           static_cast<HGDIOBJ>(buttonFont_), static_cast<HGDIOBJ>(panelBrush_)})
        if (object != nullptr)
            DeleteObject(object);
}

bool TWinMainView::Create(const std::string& caption)
{
    HINSTANCE instance = GetModuleHandleA(nullptr);
    INITCOMMONCONTROLSEX common{sizeof common, ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&common);
    if (!RegisterControlClasses(instance))
        return false;

    static const bool registered = [instance] {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = instance;
        wc.hIcon = static_cast<HICON>(
            LoadImageA(instance, MAKEINTRESOURCEA(kIconResource), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
        wc.hIconSm = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(kIconResource), IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                   LR_SHARED));
        wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kMainClass;
        return RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered)
        return false;

    windowFont_ = DesignFont(design::kWindowFontFamily, false);
    labelFont_ = DesignFont(design::kLabelFontFamily, true);
    buttonFont_ = DesignFont(design::kButtonFontFamily, true);
    panelBrush_ = CreateSolidBrush(ToColorRef(panelColor_));

    // Single-line border, the system menu and the close box only: no sizing, no
    // minimise or maximise box. Children are not clipped out of the window's own
    // background: the group boxes draw only their frames and need it behind them.
    constexpr DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
    RECT outer{0, 0, design::kClientWidth, design::kClientHeight};
    AdjustWindowRectEx(&outer, style, FALSE, 0);
    window_ = CreateWindowExA(WS_EX_CONTROLPARENT, kMainClass, caption.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr, instance, this);
    if (window_ == nullptr)
        return false;
    return CreateControls();
}

HWND TWinMainView::Child(const char* cls, const char* text, DWORD style, HWND parent, const design::Rect& rect, int id,
                         HFONT font)
{
    HWND child = CreateWindowExA(0, cls, text, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, rect.x, rect.y,
                                 rect.width, rect.height, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleA(nullptr), nullptr);
    if (child != nullptr && font != nullptr)
        SendMessageA(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return child;
}

bool TWinMainView::CreateControls()
{
    auto& c = controls_;
    // The group boxes are frames drawn behind their controls, which are the window's
    // own children (so their notifications reach the window) at the boxes' offsets.
    c[Index(Control::GroupBox1)] = Child(WC_BUTTONA, design::kVersionInfoCaption, BS_GROUPBOX, window_,
                                         design::kGroupBox1, 0, labelFont_);
    c[Index(Control::GroupBox2)] = Child(WC_BUTTONA, design::kSerialNumberCaption, BS_GROUPBOX, window_,
                                         design::kGroupBox2, 0, labelFont_);

    const auto label = [&](Control which, const char* text, const design::Rect& rect, const design::Rect& box,
                           DWORD align) {
        c[Index(which)] = Child(WC_STATICA, text, align | SS_CENTERIMAGE | SS_NOPREFIX, window_, Offset(rect, box), 0,
                                labelFont_);
    };
    label(Control::Label1, design::kBiosVersionText, design::kLabel1, design::kGroupBox1, SS_RIGHT);
    label(Control::LabBiosVersion, design::kNoValueText, design::kLabBiosVersion, design::kGroupBox1, SS_LEFT);

    design::Rect combo = Offset(design::kCbHid, design::kGroupBox2);
    combo.height += kDroppedRows * design::kCbHid.height; // a combo box's height includes its opened list
    c[Index(Control::cbHid)] = Child(WC_COMBOBOXA, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, window_, combo,
                                     kIdCbHid, labelFont_);
    c[Index(Control::LED1)] = CreateLed(window_, Offset(design::kLed1, design::kGroupBox2), &led_);
    label(Control::Label2, design::kBootloaderText, design::kLabel2, design::kGroupBox2, SS_RIGHT);
    label(Control::LabSDBoot, design::kNoValueText, design::kLabSDBoot, design::kGroupBox2, SS_LEFT);
    label(Control::LabBvers, design::kBiosVersionText, design::kLabBvers, design::kGroupBox2, SS_RIGHT);
    label(Control::LabSDBios, design::kNoValueText, design::kLabSDBios, design::kGroupBox2, SS_LEFT);
    label(Control::LabBiosInfo, design::kNoValueText, design::kLabBiosInfo, design::kGroupBox2, SS_LEFT);

    HWND panel = CreatePanel(window_, design::kPanel1, &panelColor_);
    c[Index(Control::Panel1)] = panel;
    c[Index(Control::ButStart)] = Child(WC_BUTTONA, design::kStartText, BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, panel,
                                        design::kButStart, kIdButStart, buttonFont_);
    c[Index(Control::ButExit)] = Child(WC_BUTTONA, design::kExitText, BS_PUSHBUTTON | WS_TABSTOP, panel,
                                       design::kButExit, kIdButExit, buttonFont_);

    // Placed by us, not by its parent's size: the design fixes its rectangle.
    HWND bar = Child(STATUSCLASSNAMEA, "",
                     CCS_NOPARENTALIGN | CCS_NORESIZE | CCS_NODIVIDER | SBARS_TOOLTIPS | WS_CLIPCHILDREN, window_,
                     design::kStatusBar, 0, labelFont_);
    c[Index(Control::sBar)] = bar;
    int parts[2] = {design::kStatusPanelWidth, -1};
    SendMessageA(bar, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
    c[Index(Control::pBar)] = CreateGradientBar(bar, design::kPBar, &progress_);

    if (std::any_of(std::begin(c), std::end(c), [](HWND h) { return h == nullptr; }))
        return false;

    // The closed box's height follows the font; bring it to the designed height.
    HWND cb = c[Index(Control::cbHid)];
    for (int attempt = 0; attempt < 3; ++attempt) {
        RECT r;
        GetWindowRect(cb, &r);
        const int delta = design::kCbHid.height - (r.bottom - r.top);
        if (delta == 0)
            break;
        const LRESULT item = SendMessageA(cb, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
        SendMessageA(cb, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), item + delta);
    }
    for (Control focusable : {Control::cbHid, Control::ButStart, Control::ButExit})
        SetWindowSubclass(c[Index(focusable)], ControlProc, 1, reinterpret_cast<DWORD_PTR>(this));
    // The LED's hover text; the status bar keeps its panel's itself.
    toolTips_ = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
    if (toolTips_ != nullptr) {
        TOOLINFOA tool{};
        tool.cbSize = sizeof tool;
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = window_;
        tool.uId = reinterpret_cast<UINT_PTR>(c[Index(Control::LED1)]);
        tool.lpszText = const_cast<char*>("");
        SendMessageA(toolTips_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
    }
    // Frames behind everything they frame.
    for (Control g : {Control::GroupBox1, Control::GroupBox2})
        SetWindowPos(c[Index(g)], HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    return true;
}

HWND TWinMainView::ControlHandle(Control control) const
{
    return controls_[Index(control)];
}

void TWinMainView::Show(int showCmd)
{
    ShowWindow(window_, showCmd);
    UpdateWindow(window_);
}

void TWinMainView::Close()
{
    if (window_ != nullptr)
        SendMessageA(window_, WM_CLOSE, 0, 0);
}

void TWinMainView::SetCaption(const std::string& text)
{
    SetWindowTextA(window_, text.c_str());
}

void TWinMainView::SetLabelText(Label label, const std::string& text)
{
    SetWindowTextA(ControlHandle(ControlOf(label)), text.c_str());
}

std::string TWinMainView::LabelText(Label label) const
{
    return WindowText(ControlHandle(ControlOf(label)));
}

void TWinMainView::SetDeviceItems(const std::vector<std::string>& items)
{
    HWND cb = ControlHandle(Control::cbHid);
    SendMessageA(cb, WM_SETREDRAW, FALSE, 0);
    SendMessageA(cb, CB_RESETCONTENT, 0, 0);
    for (const std::string& item : items)
        SendMessageA(cb, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
    SendMessageA(cb, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(cb, nullptr, TRUE);
}

int TWinMainView::DeviceCount() const
{
    return static_cast<int>(SendMessageA(ControlHandle(Control::cbHid), CB_GETCOUNT, 0, 0));
}

void TWinMainView::SetDeviceIndex(int index)
{
    SendMessageA(ControlHandle(Control::cbHid), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

int TWinMainView::DeviceIndex() const
{
    return static_cast<int>(SendMessageA(ControlHandle(Control::cbHid), CB_GETCURSEL, 0, 0));
}

std::string TWinMainView::DeviceText() const
{
    const int index = DeviceIndex();
    if (index < 0)
        return {};
    HWND cb = ControlHandle(Control::cbHid);
    const LRESULT length = SendMessageA(cb, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR)
        return {};
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    const LRESULT got = SendMessageA(cb, CB_GETLBTEXT, static_cast<WPARAM>(index),
                                     reinterpret_cast<LPARAM>(text.data()));
    text.resize(got == CB_ERR ? 0 : static_cast<std::size_t>(got));
    return text;
}

void TWinMainView::SetLedActive(bool on)
{
    if (on == led_.active)
        return;
    led_.active = on;
    InvalidateRect(ControlHandle(Control::LED1), nullptr, FALSE);
}

void TWinMainView::SetLedColorOn(design::Rgb color)
{
    const design::Rgb was = led_.colorOn;
    led_.colorOn = color;
    if (led_.active && (was.r != color.r || was.g != color.g || was.b != color.b))
        InvalidateRect(ControlHandle(Control::LED1), nullptr, FALSE);
}

void TWinMainView::InvalidateProgress()
{
    // A bar moved on every block of an update paints only when its drawn width changes.
    HWND bar = ControlHandle(Control::pBar);
    RECT client;
    GetClientRect(bar, &client);
    const int fill = progress_.FilledWidth(client.right);
    if (fill == drawnFill_)
        return;
    drawnFill_ = fill;
    InvalidateRect(bar, nullptr, FALSE);
}

void TWinMainView::SetProgressMin(int value)
{
    progress_.SetMin(value);
    InvalidateProgress();
}

void TWinMainView::SetProgressMax(int value)
{
    progress_.SetMax(value);
    InvalidateProgress();
}

void TWinMainView::SetProgressPosition(int value)
{
    progress_.SetPosition(value);
    InvalidateProgress();
}

void TWinMainView::SetStartEnabled(bool enabled)
{
    HWND start = ControlHandle(Control::ButStart);
    if (enabled == (IsWindowEnabled(start) != FALSE))
        return;
    const bool hadFocus = GetFocus() == start;
    EnableWindow(start, enabled ? TRUE : FALSE);
    if (!enabled && hadFocus) {
        // A disabled control with the focus would leave the keyboard with nothing.
        HWND exit = ControlHandle(Control::ButExit);
        SetFocusTo(IsWindowEnabled(exit) ? exit : window_);
    }
}

void TWinMainView::SetFocusTo(HWND control)
{
    settingFocus_ = true;
    SetFocus(control);
    settingFocus_ = false;
}

void TWinMainView::FocusStart()
{
    HWND focus = GetFocus();
    if (focus == nullptr || focus != operatorFocus_ || !IsWindowEnabled(focus))
        SetFocusTo(ControlHandle(Control::ButStart));
}

void TWinMainView::EnableDeviceChoice(bool enabled)
{
    HWND cb = ControlHandle(Control::cbHid);
    const bool hadFocus = GetFocus() == cb;
    EnableWindow(cb, enabled ? TRUE : FALSE);
    if (!enabled && hadFocus)
        SetFocusTo(window_);
}

void TWinMainView::SetExitEnabled(bool enabled)
{
    HWND exit = ControlHandle(Control::ButExit);
    const bool hadFocus = GetFocus() == exit;
    EnableWindow(exit, enabled ? TRUE : FALSE);
    if (!enabled && hadFocus)
        SetFocusTo(window_);
}

bool TWinMainView::StartEnabled() const
{
    return IsWindowEnabled(ControlHandle(Control::ButStart)) != FALSE;
}

bool TWinMainView::ExitEnabled() const
{
    return IsWindowEnabled(ControlHandle(Control::ButExit)) != FALSE;
}

void TWinMainView::SetStatusText(const std::string& text)
{
    statusText_ = text;
    // One line: line breaks show as spaces (tabs would align, so they go too).
    std::string line = text;
    std::replace_if(
        line.begin(), line.end(), [](char ch) { return ch == '\r' || ch == '\n' || ch == '\t'; }, ' ');
    SendMessageA(ControlHandle(Control::sBar), SB_SETTEXTA, 0, reinterpret_cast<LPARAM>(line.c_str()));
}

std::string TWinMainView::StatusText() const
{
    return statusText_;
}

void TWinMainView::SetStatusToolTip(const std::string& text)
{
    SendMessageA(ControlHandle(Control::sBar), SB_SETTIPTEXTA, 0, reinterpret_cast<LPARAM>(text.c_str()));
    statusToolTip_ = text;
}

std::string TWinMainView::StatusToolTip() const
{
    return statusToolTip_;
}

void TWinMainView::ErrorBeep()
{
    MessageBeep(MB_ICONERROR);
}

bool TWinMainView::CtrlDown()
{
    return GetKeyState(VK_CONTROL) < 0;
}

void TWinMainView::ShowStatusHint(const std::string& utf8)
{
    SetStatusToolTip(Narrow(utf8));
}

void TWinMainView::ShowLedHint(const std::string& utf8)
{
    ledToolTip_ = utf8;
    if (toolTips_ == nullptr)
        return;
    const std::wstring wide = WideText(utf8, CP_UTF8);
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = window_;
    tool.uId = reinterpret_cast<UINT_PTR>(ControlHandle(Control::LED1));
    tool.lpszText = const_cast<wchar_t*>(wide.c_str());
    SendMessageW(toolTips_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

void TWinMainView::ShowDevices(const std::vector<std::string>& texts, int selected)
{
    SetDeviceItems(texts);
    SetDeviceIndex(selected);
}

void TWinMainView::ShowLed(bool on, Rgb onColour)
{
    SetLedColorOn({onColour.r, onColour.g, onColour.b});
    SetLedActive(on);
}

void TWinMainView::ShowProgress(int position, int maximum)
{
    SetProgressMax(maximum);
    SetProgressPosition(position);
}

void TWinMainView::ShowDebugWindow()
{
    if (showDebugWindow_)
        showDebugWindow_();
}

void TWinMainView::ShowErrorBox(const std::string& message)
{
    std::wstring title(256, L'\0');
    title.resize(window_ != nullptr ? static_cast<std::size_t>(std::max(
                                          GetWindowTextW(window_, title.data(), static_cast<int>(title.size())), 0))
                                    : 0);
    ErrorBox(window_, message, title);
}

LRESULT CALLBACK TWinMainView::ControlProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                           DWORD_PTR self)
{
    auto* view = reinterpret_cast<TWinMainView*>(self);
    const bool button = control == view->ControlHandle(Control::ButStart) ||
                        control == view->ControlHandle(Control::ButExit);
    switch (message) {
    case WM_SETFOCUS:
        // Focus the program did not give is the operator's (a click, Tab, a key).
        if (!view->settingFocus_)
            view->operatorFocus_ = control;
        break;
    // Enter on a focused button clicks it once, however long the key is held, as on
    // the other desktop; the dialog manager alone would click the default button.
    case WM_GETDLGCODE:
        if (button && lParam != 0 && reinterpret_cast<const MSG*>(lParam)->wParam == VK_RETURN)
            return DefSubclassProc(control, message, wParam, lParam) | DLGC_WANTMESSAGE;
        break;
    case WM_KEYDOWN:
        if (button && wParam == VK_RETURN) {
            const bool repeat = (lParam & (1L << 30)) != 0;
            if (!repeat && IsWindowEnabled(control))
                SendMessageA(control, BM_CLICK, 0, 0);
            return 0;
        }
        break;
    case WM_CHAR:
        if (button && wParam == '\r')
            return 0; // no beep for the Enter already handled
        break;
    default: break;
    }
    return DefSubclassProc(control, message, wParam, lParam);
}

bool TWinMainView::PreTranslate(MSG& message)
{
    return window_ != nullptr && IsDialogMessageA(window_, &message) != FALSE;
}

void TWinMainView::ProcessMessages()
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam)); // the outer loop ends on it
            return;
        }
        if (!PreTranslate(message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
}

LRESULT CALLBACK TWinMainView::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* self = static_cast<TWinMainView*>(reinterpret_cast<const CREATESTRUCTA*>(lParam)->lpCreateParams);
        self->window_ = window;
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TWinMainView*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self == nullptr)
        return DefWindowProcA(window, message, wParam, lParam);
    return self->Handle(message, wParam, lParam);
}

LRESULT TWinMainView::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SHOWWINDOW:
        if (wParam != FALSE && !shown_) {
            shown_ = true;
            if (events_.FormShow)
                events_.FormShow();
        }
        break;
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        const int code = HIWORD(wParam);
        // A click sent to a disabled button is none.
        if ((id == kIdButStart || id == kIdButExit) && !IsWindowEnabled(reinterpret_cast<HWND>(lParam)))
            return 0;
        if (id == kIdButStart && code == BN_CLICKED) {
            if (events_.ButStartClick)
                events_.ButStartClick(CtrlDown());
            return 0;
        }
        if (id == kIdButExit && code == BN_CLICKED) {
            if (events_.ButExitClick)
                events_.ButExitClick();
            else
                Close();
            return 0;
        }
        if (id == kIdCbHid) {
            if (code == CBN_DROPDOWN) {
                listOpen_ = true;
                if (events_.cbHidDropDown)
                    events_.cbHidDropDown();
            } else if (code == CBN_CLOSEUP) {
                listOpen_ = false;
            } else if ((code == CBN_SELENDOK && listOpen_) || (code == CBN_SELCHANGE && !listOpen_)) {
                // An entry chosen in the opened list as it closes, or with the keys in
                // the closed box: one change each, though the box reports both kinds.
                if (events_.cbHidChange)
                    events_.cbHidChange();
            }
            return 0;
        }
        break;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
        auto dc = reinterpret_cast<HDC>(wParam);
        auto from = reinterpret_cast<HWND>(lParam);
        const auto is = [&](Control c) { return from == ControlHandle(c); };
        COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
        if (is(Control::Label1) || is(Control::Label2) || is(Control::LabBvers))
            text = ToColorRef(design::kNavy);
        else if (is(Control::LabBiosVersion) || is(Control::LabSDBoot) || is(Control::LabSDBios) ||
                 is(Control::LabBiosInfo))
            text = ToColorRef(design::kMaroon);
        else if (is(Control::GroupBox1))
            text = ToColorRef(design::kBlack);
        SetTextColor(dc, text);
        if (GetParent(from) == ControlHandle(Control::Panel1)) {
            SetBkColor(dc, ToColorRef(panelColor_));
            return reinterpret_cast<LRESULT>(panelBrush_);
        }
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_GETFONT:
        // The window's own font, which no visible text uses.
        return reinterpret_cast<LRESULT>(windowFont_);
    case WM_ENDSESSION:
        // The session ends once this returns: a write is asked to stop at its block
        // boundary, and the window closes as on EXIT.
        if (wParam != FALSE && events_.EndSession)
            events_.EndSession();
        return 0;
    case WM_CLOSE:
        if (!closing_) {
            closing_ = true;
            if (events_.FormClose)
                events_.FormClose();
            HWND window = window_;
            SetWindowLongPtrA(window, GWLP_USERDATA, 0);
            window_ = nullptr;
            DestroyWindow(window);
            // The main window closed: the program's message loop ends.
            PostQuitMessage(0);
        }
        return 0;
    default: break;
    }
    return DefWindowProcA(window_, message, wParam, lParam);
}

} // namespace tessaro::win32
