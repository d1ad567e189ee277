// The Win32 main window against its design, under Wine on a virtual X display:
// geometry from the window system, colours from what reached the screen.
#include "app/form_design.h"
#include "app/win32/win_main_view.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <vector>

namespace tessaro::win32 {
namespace {

using design::Rgb;

// The match is exact, with no tolerance, so a blended or rounded pixel counts as a different
// colour.
bool Same(Rgb a, Rgb b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

// The screen's pixels under a window's client area.
struct Shot {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels; // 0x00RRGGBB, top row first

    // Reads one pixel by client coordinates. Nothing checks the range: x must stay below width,
    // since x equal to width would read the first pixel of the next row.
    Rgb At(int x, int y) const
    {
        const std::uint32_t p = pixels[static_cast<std::size_t>(y * width + x)];
        // Each cast keeps the low eight bits of the shifted value. 0x00FFFF00 gives 0xFF, then
        // 0xFFFF cut to 0xFF, then 0x00, which is yellow.
        return {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
    }
    // The right and bottom edges are excluded, so a rectangle filled with one colour counts
    // exactly width times height. The tests for plain areas compare against that product.
    int Count(const design::Rect& r, Rgb colour) const
    {
        int n = 0;
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x)
                n += Same(At(x, y), colour) ? 1 : 0;
        return n;
    }
};

// Lets the window paint and the display show it.
void Settle(TWinMainView& view)
{
    // RDW_UPDATENOW has the paint messages handled before the call returns, and RDW_ALLCHILDREN
    // includes the controls, which would otherwise keep their old picture.
    RedrawWindow(view.Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    // Fifteen rounds of 20 ms give the display about 300 ms to catch up. The pixels are later read
    // from the screen, so painting alone is not enough.
    for (int i = 0; i < 15; ++i) {
        view.ProcessMessages();
        GdiFlush();
        Sleep(20);
    }
}

// Copies from the screen and not from the window's own device context, so anything lying over the
// window would be in the picture. It relies on SetUp having placed the window on top and within
// the screen.
Shot Capture(TWinMainView& view)
{
    Settle(view);
    RECT client;
    GetClientRect(view.Handle(), &client);
    // The client area's corner in screen coordinates, because the copy below takes the screen as
    // its source.
    POINT origin{0, 0};
    ClientToScreen(view.Handle(), &origin);
    Shot shot;
    shot.width = client.right;
    shot.height = client.bottom;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = shot.width;
    info.bmiHeader.biHeight = -shot.height; // top row first
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a pixel the rows need no padding, so the bitmap is one unbroken run of width
    // times height values and can be copied in one go.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, shot.width, shot.height, screen, origin.x, origin.y, SRCCOPY);
    // GDI may still hold the copy in its batch. It has to be carried out before the bitmap's
    // memory is read directly.
    GdiFlush();
    const auto* p = static_cast<const std::uint32_t*>(bits);
    // The memory behind `bits` belongs to the bitmap and goes with DeleteObject, so the pixels are
    // copied out first.
    shot.pixels.assign(p, p + static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height));
    // A bitmap cannot be deleted properly while it is selected into a device context, so the old
    // one goes back first.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    // The top byte of a 32-bit BI_RGB pixel is unused and may hold anything. Clearing it keeps the
    // layout that Shot promises.
    for (std::uint32_t& px : shot.pixels)
        px &= 0xFFFFFFu;
    return shot;
}

// Rectangle of a control in the client coordinates of `parent`.
design::Rect RectIn(HWND control, HWND parent)
{
    RECT r;
    GetWindowRect(control, &r);
    // The count of 2 makes the call treat the RECT as two points, its top left and bottom right
    // corners. HWND_DESKTOP says that they start out in screen coordinates.
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// Only the position of `by` is used, not its size. A control at 5,6 in a box at 10,20 ends up at
// 15,26 with its own width and height.
design::Rect Shifted(const design::Rect& r, const design::Rect& by)
{
    return {r.x + by.x, r.y + by.y, r.width, r.height};
}

// Gives each test a fresh, shown window and records the events it raises. Tests compare these
// records with what the operator, as opposed to the program, has done.
class WinView : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so the tests can take the window
        // for granted.
        ASSERT_TRUE(view.Create("TESSARO Update v1.A"));
        // Fully on the virtual screen, whatever the system's first position.
        SetWindowPos(view.Handle(), HWND_TOP, 20, 20, 0, 0, SWP_NOSIZE);
        view.Show();
    }

    MainViewEvents events;
    // The handlers capture only `this`, so they can be built before the records below are
    // initialised. They must not be called until the whole fixture is constructed.
    TWinMainView view{[this] {
        MainViewEvents forwarded;
        forwarded.ButStartClick = [this](bool ctrl) { startClicks.push_back(ctrl); };
        forwarded.cbHidChange = [this] { ++changes; };
        forwarded.FormShow = [this] { ++shows; };
        forwarded.FormClose = [this] { ++closes; };
        return forwarded;
    }()};
    // One entry for each click on START UPDATE, in order: true if Ctrl was reported held.
    std::vector<bool> startClicks;
    int changes = 0;
    int shows = 0;
    int closes = 0;
};

TEST_F(WinView, FixedFrameAndDesignedClientSize)
{
    RECT client;
    GetClientRect(view.Handle(), &client);
    // The client area is compared, not the outer window, whose size also depends on the system's
    // frame and caption.
    EXPECT_EQ(client.right, design::kClientWidth);
    EXPECT_EQ(client.bottom, design::kClientHeight);
    const LONG_PTR style = GetWindowLongPtrA(view.Handle(), GWL_STYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    // The mask joins three styles, so any one of them being set fails the check.
    EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
    EXPECT_NE(GetClassLongPtrA(view.Handle(), GCLP_HICON), 0u) << "the icon resource is missing";
    // The one call to Show in SetUp has to raise FormShow exactly once.
    EXPECT_EQ(shows, 1);
    // The manifest selected the version 6 common controls: only their buttons know
    // their ideal size.
    SIZE ideal{};
    EXPECT_TRUE(
        SendMessageA(view.ControlHandle(Control::ButStart), BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&ideal)));
}

TEST_F(WinView, EveryControlAtItsDesignedRectangle)
{
    const HWND window = view.Handle();
    // The buttons are measured against the panel and the progress bar against the status bar.
    // Their designed rectangles are relative to those parents already and need no offset.
    const HWND panel = view.ControlHandle(Control::Panel1);
    const HWND bar = view.ControlHandle(Control::sBar);
    const design::Rect none{0, 0, 0, 0};
    // Group box children are the window's own, at the box's offset.
    const struct {
        Control control;
        HWND parent;
        design::Rect origin;
        design::Rect rect;
    } cases[] = {
        {Control::GroupBox1, window, none, design::kGroupBox1},
        {Control::Label1, window, design::kGroupBox1, design::kLabel1},
        {Control::LabBiosVersion, window, design::kGroupBox1, design::kLabBiosVersion},
        {Control::GroupBox2, window, none, design::kGroupBox2},
        {Control::cbHid, window, design::kGroupBox2, design::kCbHid},
        {Control::LED1, window, design::kGroupBox2, design::kLed1},
        {Control::Label2, window, design::kGroupBox2, design::kLabel2},
        {Control::LabSDBoot, window, design::kGroupBox2, design::kLabSDBoot},
        {Control::LabBvers, window, design::kGroupBox2, design::kLabBvers},
        {Control::LabSDBios, window, design::kGroupBox2, design::kLabSDBios},
        {Control::LabBiosInfo, window, design::kGroupBox2, design::kLabBiosInfo},
        {Control::Panel1, window, none, design::kPanel1},
        {Control::ButStart, panel, none, design::kButStart},
        {Control::ButExit, panel, none, design::kButExit},
        {Control::sBar, window, none, design::kStatusBar},
        {Control::pBar, bar, none, design::kPBar},
    };
    for (const auto& c : cases) {
        const design::Rect want = Shifted(c.rect, c.origin);
        const design::Rect got = RectIn(view.ControlHandle(c.control), c.parent);
        EXPECT_TRUE(got.x == want.x && got.y == want.y && got.width == want.width && got.height == want.height)
            << "control " << static_cast<int>(c.control) << " at " << got.x << "," << got.y << " " << got.width << "x"
            << got.height << ", designed " << want.x << "," << want.y << " " << want.width << "x" << want.height;
    }
    int parts[2] = {};
    // The message returns the number of parts, so this also proves that there are exactly two
    // before the array is read.
    ASSERT_EQ(SendMessageA(bar, SB_GETPARTS, 2, reinterpret_cast<LPARAM>(parts)), 2);
    EXPECT_EQ(parts[0], design::kStatusPanelWidth);
    // A right edge of -1 means that the last part reaches to the end of the status bar.
    EXPECT_EQ(parts[1], -1);
}

TEST_F(WinView, BoldElevenPixelFontsOfTheDesign)
{
    const struct {
        Control control;
        const char* family;
    } cases[] = {
        {Control::GroupBox1, design::kLabelFontFamily},   {Control::Label1, design::kLabelFontFamily},
        {Control::LabBiosInfo, design::kLabelFontFamily}, {Control::cbHid, design::kLabelFontFamily},
        {Control::sBar, design::kLabelFontFamily},        {Control::ButStart, design::kButtonFontFamily},
        {Control::ButExit, design::kButtonFontFamily},
    };
    for (const auto& c : cases) {
        LOGFONTA font{};
        const auto handle = reinterpret_cast<HFONT>(SendMessageA(view.ControlHandle(c.control), WM_GETFONT, 0, 0));
        // A control that was never given a font answers WM_GETFONT with null. GetObjectA then
        // returns 0, and the test stops here instead of comparing an empty structure.
        ASSERT_EQ(GetObjectA(handle, sizeof font, &font), static_cast<int>(sizeof font))
            << "control " << static_cast<int>(c.control);
        EXPECT_STREQ(font.lfFaceName, c.family);
        // A negative height asks for the height of the characters, a positive one for the whole
        // cell with its internal leading, so the sign matters as much as the number.
        EXPECT_EQ(font.lfHeight, -design::kFontPixelSize);
        EXPECT_EQ(font.lfWeight, FW_BOLD);
    }
    // The window has to answer WM_GETFONT itself. The default handling returns null, which would
    // leave `own` zeroed and its face name empty.
    LOGFONTA own{};
    GetObjectA(reinterpret_cast<HFONT>(SendMessageA(view.Handle(), WM_GETFONT, 0, 0)), sizeof own, &own);
    EXPECT_STREQ(own.lfFaceName, design::kWindowFontFamily);
    EXPECT_EQ(own.lfWeight, FW_NORMAL);
}

TEST_F(WinView, LedShowsOffOnAndAChangedOnColour)
{
    // The LED's rectangle is relative to its group box, while a Shot is addressed in window
    // coordinates. The centre is sampled to stay clear of the edge.
    const design::Rect led = Shifted(design::kLed1, design::kGroupBox2);
    const int cx = led.x + led.width / 2;
    const int cy = led.y + led.height / 2;
    const Rgb yellow{255, 255, 0};
    const struct {
        bool active;
        Rgb colorOn;
        Rgb shown;
    } steps[] = {
        {false, design::kLedOnDefault, design::kLedOff},
        {true, design::kLedOnDefault, design::kLedOnDefault},
        {true, yellow, yellow}, // a new on colour shows at once while on
        {false, yellow, design::kLedOff},
    };
    // The steps share one view, so their order matters. In the third the LED is still on from the
    // second and only its colour changes; in the fourth it goes off although yellow stays set.
    for (const auto& s : steps) {
        view.SetLedColorOn(s.colorOn);
        view.SetLedActive(s.active);
        const Rgb got = Capture(view).At(cx, cy);
        EXPECT_TRUE(Same(got, s.shown)) << int(got.r) << "," << int(got.g) << "," << int(got.b);
    }
}

TEST_F(WinView, ProgressIsOneNavyToBlueGradientOverItsFilledPart)
{
    const design::Rect bar = Shifted(design::kPBar, design::kStatusBar);
    const int y = bar.y + bar.height / 2;
    const struct {
        int max;
        int position;
    } cases[] = {{100, design::kProgressStart}, {100, 100}, {32, 7}, {100, 250} /* clamped to full */};
    for (const auto& c : cases) {
        // The maximum goes first, so that the new position is judged against it and not against
        // the one left by the previous case.
        view.SetProgressMax(c.max);
        view.SetProgressPosition(c.position);
        // Uses the position the view reports, not the one requested: 250 of 100 comes back as 100
        // and fills the whole width. The division rounds down; at 7 of 32, a bar 160 pixels wide
        // would have 35 filled columns.
        const int filled = bar.width * view.ProgressPosition() / c.max;
        const Shot shot = Capture(view);
        EXPECT_TRUE(Same(shot.At(bar.x, y), design::kGradientFrom)) << c.position << "/" << c.max;
        // The end colour is expected in the last filled column, not at the end of the bar. The
        // gradient is squeezed into the filled part, so even 7 of 32 runs through all of it.
        EXPECT_TRUE(Same(shot.At(bar.x + filled - 1, y), design::kGradientTo)) << c.position << "/" << c.max;
        // On a full bar the column after the filled part lies outside the bar, so there is nothing
        // to check.
        if (filled < bar.width) {
            const Rgb rest = shot.At(bar.x + filled, y);
            EXPECT_EQ(rest.b == 255 && rest.r == 0, false) << "the unfilled part is not gradient";
        }
        // The gradient never goes back.
        for (int x = bar.x + 1; x < bar.x + filled; ++x)
            ASSERT_GE(shot.At(x, y).b, shot.At(x - 1, y).b) << "column " << x - bar.x;
    }
    view.SetProgressPosition(0);
    const Shot empty = Capture(view);
    // At position 0 neither end colour of the gradient may be left anywhere in the bar.
    EXPECT_EQ(empty.Count(bar, design::kGradientFrom) + empty.Count(bar, design::kGradientTo), 0);
}

TEST_F(WinView, NavyCaptionsMaroonValuesAndThePanelColour)
{
    // Two values get real text. The other value labels are checked with the text they start with,
    // which takes the same colour.
    view.SetLabelText(Label::LabBiosVersion, "v1.A");
    view.SetLabelText(Label::LabBiosInfo, "TESSARO BIOS");
    const Shot shot = Capture(view);
    const struct {
        design::Rect rect;
        Rgb colour;
        Rgb not_;
    } cases[] = {
        {Shifted(design::kLabel1, design::kGroupBox1), design::kNavy, design::kMaroon},
        {Shifted(design::kLabBiosVersion, design::kGroupBox1), design::kMaroon, design::kNavy},
        {Shifted(design::kLabel2, design::kGroupBox2), design::kNavy, design::kMaroon},
        {Shifted(design::kLabBvers, design::kGroupBox2), design::kNavy, design::kMaroon},
        {Shifted(design::kLabSDBoot, design::kGroupBox2), design::kMaroon, design::kNavy},
        {Shifted(design::kLabSDBios, design::kGroupBox2), design::kMaroon, design::kNavy},
        {Shifted(design::kLabBiosInfo, design::kGroupBox2), design::kMaroon, design::kNavy},
    };
    for (const auto& c : cases) {
        // Only pixels of exactly the text colour count, and smoothed letter edges would be blends,
        // so a low minimum is enough. The next check is strict: not one pixel of the other colour.
        EXPECT_GE(shot.Count(c.rect, c.colour), 4) << "label at " << c.rect.x << "," << c.rect.y;
        EXPECT_EQ(shot.Count(c.rect, c.not_), 0) << "label at " << c.rect.x << "," << c.rect.y;
    }
    // Inside the group boxes, away from their controls, the window's own colour shows.
    const DWORD face = GetSysColor(COLOR_BTNFACE);
    // GetSysColor returns red in the lowest byte, the reverse of a Shot's pixels, so the channels
    // are taken out one by one.
    const Rgb buttonFace{GetRValue(face), GetGValue(face), GetBValue(face)};
    const design::Rect inside[] = {{design::kGroupBox1.x + 200, design::kGroupBox1.y + 16, 140, 16},
                                   {design::kGroupBox2.x + 8, design::kGroupBox2.y + 52, 180, 16}};
    for (const design::Rect& r : inside)
        EXPECT_EQ(shot.Count(r, buttonFace), r.width * r.height) << "inside the box at " << r.x << "," << r.y;
    // Between the two buttons only the panel shows.
    const int startRight = design::kButStart.x + design::kButStart.width;
    // Leaves two pixels free beside each button. With START UPDATE ending at 100 and EXIT starting
    // at 120, the gap covers 102 to 117, which is 16 wide.
    const design::Rect gap{design::kPanel1.x + startRight + 2, design::kPanel1.y + 10,
                           design::kButExit.x - startRight - 4, 20};
    EXPECT_EQ(shot.Count(gap, design::kPanelColor), gap.width * gap.height);
}

TEST_F(WinView, TextsItemsAndButtonsAsTold)
{
    // Read before anything is set, so this is the text a new window starts with.
    EXPECT_EQ(view.LabelText(Label::LabSDBios), design::kNoValueText);
    view.SetLabelText(Label::LabSDBoot, "v2.1");
    EXPECT_EQ(view.LabelText(Label::LabSDBoot), "v2.1");
    view.SetStatusText("Error Reading Bootinfo = 0xA001 (Timeout)");
    EXPECT_EQ(view.StatusText(), "Error Reading Bootinfo = 0xA001 (Timeout)");
    view.SetStatusToolTip("Unplug the unit and plug it in again");
    char tip[64] = {};
    // The low word picks the first part of the status bar, the high word gives the size of the
    // buffer.
    SendMessageA(view.ControlHandle(Control::sBar), SB_GETTIPTEXTA, MAKEWPARAM(0, sizeof tip),
                 reinterpret_cast<LPARAM>(tip));
    EXPECT_STREQ(tip, "Unplug the unit and plug it in again");

    // The lone byte 0xE9 is not valid UTF-8. The entry has to come back byte for byte, without
    // conversion.
    view.SetDeviceItems({"TS-0001", "TS-000\xE9"});
    EXPECT_EQ(view.DeviceCount(), 2);
    // Filling the list chooses nothing; -1 means no choice until SetDeviceIndex makes one.
    EXPECT_EQ(view.DeviceIndex(), -1);
    view.SetDeviceIndex(1);
    EXPECT_EQ(view.DeviceText(), "TS-000\xE9");
    EXPECT_EQ(changes, 0) << "a choice by the program is no change by the operator";
    // Emptying the list must also drop the entry chosen before, or its text would outlive it.
    view.SetDeviceItems({});
    EXPECT_EQ(view.DeviceText(), "");

    // None of the calls above touch the buttons or the progress, so these are still their starting
    // states.
    EXPECT_FALSE(view.StartEnabled());
    EXPECT_TRUE(view.ExitEnabled());
    EXPECT_EQ(view.ProgressPosition(), design::kProgressStart);
}

TEST_F(WinView, EnterAndClicksOnStartCarryCtrl)
{
    SetForegroundWindow(view.Handle());
    view.EnableStart(true);
    view.FocusStart();
    ASSERT_EQ(GetFocus(), view.ControlHandle(Control::ButStart));

    // Enter on the focused button, through the pump's keyboard handling; a held key
    // (repeat bit set) clicks no more.
    const HWND start = view.ControlHandle(Control::ButStart);
    // Posted and not sent, so that the keys pass through ProcessMessages, where the keyboard
    // handling sits. A sent message would go straight to the button.
    PostMessageA(start, WM_KEYDOWN, VK_RETURN, 1);
    // Bit 30 of lParam says that the key was down already, which marks a repeat.
    PostMessageA(start, WM_KEYDOWN, VK_RETURN, 1 | (1L << 30));
    view.ProcessMessages();
    ASSERT_EQ(startClicks, std::vector<bool>({false}));

    BYTE keys[256] = {};
    GetKeyboardState(keys);
    // The high bit marks a key as down in this thread's key table. BM_CLICK is sent, so the click
    // is handled before the table is changed back.
    keys[VK_CONTROL] = 0x80;
    SetKeyboardState(keys);
    SendMessageA(start, BM_CLICK, 0, 0);
    keys[VK_CONTROL] = 0;
    SetKeyboardState(keys);
    SendMessageA(start, BM_CLICK, 0, 0);
    // In order: Enter, the click with Ctrl, the click without.
    EXPECT_EQ(startClicks, std::vector<bool>({false, true, false}));

    view.SetStartEnabled(false);
    SendMessageA(start, BM_CLICK, 0, 0);
    EXPECT_EQ(startClicks.size(), 3u) << "a disabled button does not click";
    // A disabled control must not keep the focus, or keys would go to a button that cannot act.
    EXPECT_NE(GetFocus(), start);
}

TEST_F(WinView, TheOperatorsChoiceInTheListIsAChange)
{
    int dropDowns = 0;
    // Stays -1 if the list never opens, which tells that case from one where it opened before any
    // change.
    int changesAtDropDown = -1;
    // A window of its own, because the fixture's view has no handler for cbHidDropDown. Its
    // changes go into the fixture's counter, which the fixture's own view leaves at 0 here.
    TWinMainView list{[&] {
        MainViewEvents e;
        e.cbHidDropDown = [&] {
            ++dropDowns;
            changesAtDropDown = changes;
        };
        e.cbHidChange = [&] { ++changes; };
        return e;
    }()};
    ASSERT_TRUE(list.Create("list"));
    list.Show();
    list.SetDeviceItems({"TS-0001", "TS-0002", "TS-0003"});
    // A choice by the program, so it adds nothing to the count; the first key below is expected to
    // bring it to 1.
    list.SetDeviceIndex(0);
    HWND cb = list.ControlHandle(Control::cbHid);
    SetForegroundWindow(list.Handle());
    SetFocus(cb);

    // A key in the closed box chooses the next entry.
    SendMessageA(cb, WM_KEYDOWN, VK_DOWN, 1);
    list.ProcessMessages();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(list.DeviceText(), "TS-0002");

    // Opening the list tells first; a choice in it is one change when it closes.
    SendMessageA(cb, CB_SHOWDROPDOWN, TRUE, 0);
    list.ProcessMessages();
    EXPECT_EQ(dropDowns, 1);
    // Still only the change from the closed box, so opening the list was told before any choice in
    // it.
    EXPECT_EQ(changesAtDropDown, 1);
    SendMessageA(cb, WM_KEYDOWN, VK_DOWN, 1);
    SendMessageA(cb, WM_KEYDOWN, VK_RETURN, 1);
    list.ProcessMessages();
    EXPECT_EQ(list.DeviceText(), "TS-0003");
    // Moving to the third entry and confirming it with Enter counts once: 2, not 3.
    EXPECT_EQ(changes, 2);
}

TEST_F(WinView, StartTakesTheFocusUnlessTheOperatorPutItElsewhere)
{
    SetForegroundWindow(view.Handle());
    const HWND start = view.ControlHandle(Control::ButStart);
    const HWND exit = view.ControlHandle(Control::ButExit);
    view.EnableStart(true);
    view.FocusStart();
    ASSERT_EQ(GetFocus(), start);

    // The operator tabs on to EXIT: a later FocusStart leaves it there.
    PostMessageA(start, WM_KEYDOWN, VK_TAB, 1);
    // Tab moves the focus only when the message goes through the pump, so it is posted and
    // processed here.
    view.ProcessMessages();
    ASSERT_EQ(GetFocus(), exit);
    // Turning START UPDATE off and on again must not count as a reason to take the focus from
    // EXIT.
    view.EnableStart(false);
    view.EnableStart(true);
    view.FocusStart();
    EXPECT_EQ(GetFocus(), exit);

    // Once that control cannot take it, START UPDATE gets it back.
    view.EnableExit(false);
    view.FocusStart();
    EXPECT_EQ(GetFocus(), start);
}

TEST_F(WinView, TheModelsViewCallsReachTheControls)
{
    // The calls go through the base class, as the model makes them, and the results are read back
    // from the controls.
    WindowView& model = view;
    model.ShowTitle("TESSARO Update v1.B");
    model.ShowImageVersion("v1.B");
    model.ShowBootVersion("v2.1");
    model.ShowBiosVersion("v1.9");
    model.ShowBiosInfo("TESSARO BIOS");
    // The status bar shows a single line, so the carriage return and the line feed each become a
    // space. That is why two spaces are expected below.
    model.ShowStatus("Error Writing Flash = 0xA002\r\n(Device Removed)");
    model.ShowDevices({"TS-0001", "TS-0002"}, 1);
    model.ShowLed(true, {255, 255, 0});
    model.ShowProgress(7, 32);
    model.ShowLedHint("Gr\xC3\xBC\xC3\x9F"); // UTF-8
    model.EnableDeviceChoice(false);

    char caption[64] = {};
    GetWindowTextA(view.Handle(), caption, sizeof caption);
    EXPECT_STREQ(caption, "TESSARO Update v1.B");
    EXPECT_EQ(view.LabelText(Label::LabBiosVersion), "v1.B");
    EXPECT_EQ(view.LabelText(Label::LabSDBoot), "v2.1");
    EXPECT_EQ(view.LabelText(Label::LabSDBios), "v1.9");
    EXPECT_EQ(view.LabelText(Label::LabBiosInfo), "TESSARO BIOS");
    // SB_GETTEXTA is not told the size of the buffer, so it has to be large enough for the text:
    // here 46 characters and the terminator.
    char shown[128] = {};
    SendMessageA(view.ControlHandle(Control::sBar), SB_GETTEXTA, 0, reinterpret_cast<LPARAM>(shown));
    EXPECT_STREQ(shown, "Error Writing Flash = 0xA002  (Device Removed)") << "one line";
    EXPECT_EQ(view.DeviceText(), "TS-0002");
    EXPECT_TRUE(Same(view.LedShownColor(), {255, 255, 0}));
    EXPECT_EQ(view.ProgressPosition(), 7);
    EXPECT_EQ(view.ProgressMax(), 32);
    EXPECT_EQ(view.LedToolTip(), "Gr\xC3\xBC\xC3\x9F");
    EXPECT_FALSE(IsWindowEnabled(view.ControlHandle(Control::cbHid)));
    // ShowDevices chose the second entry, but on the program's behalf, so no change is reported.
    EXPECT_EQ(changes, 0);
}

TEST_F(WinView, ExitAndTheCloseBoxCloseOnce)
{
    // The click is sent, so the window is already closed and its handle cleared when the call
    // returns.
    SendMessageA(view.ControlHandle(Control::ButExit), BM_CLICK, 0, 0);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(view.Handle(), nullptr);
    MSG quit;
    // The filter looks for WM_QUIT alone. PM_REMOVE takes it out of the thread's queue, where a
    // later test in the same process could otherwise meet it.
    EXPECT_TRUE(PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the program's loop ends";
}

} // namespace
} // namespace tessaro::win32
