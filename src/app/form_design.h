#pragma once
// The main window's design, written once for every view: client size, each
// control's rectangle in its parent's client coordinates, colours, fonts and the
// fixed texts. Plain values only, so a view on any toolkit reads the same numbers.
#include <cstdint>

namespace tessaro::design {

struct Rect {
    int x;
    int y;
    int width;
    int height;
};

struct Rgb {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
};

inline constexpr int kClientWidth = 349;
inline constexpr int kClientHeight = 186;

// The window's own font (no visible text uses it) and the bold faces of the texts.
inline constexpr char kWindowFontFamily[] = "MS Sans Serif";
inline constexpr char kLabelFontFamily[] = "Tahoma";
inline constexpr char kButtonFontFamily[] = "Verdana";
// Character height in pixels of every font of the design.
inline constexpr int kFontPixelSize = 11;

inline constexpr Rgb kBlack{0, 0, 0};
inline constexpr Rgb kNavy{0, 0, 128};
inline constexpr Rgb kMaroon{128, 0, 0};
inline constexpr Rgb kPanelColor{225, 225, 225};
inline constexpr Rgb kGradientFrom{0, 0, 128};
inline constexpr Rgb kGradientTo{0, 0, 255};
inline constexpr Rgb kLedOff{255, 0, 0};
inline constexpr Rgb kLedOnDefault{0, 255, 0};

// Texts the window shows from the start.
inline constexpr char kMainObjectName[] = "Main";
inline constexpr char kVersionInfoCaption[] = "[ VERSION INFO ]";
inline constexpr char kSerialNumberCaption[] = "[ SERIAL NUMBER ]";
inline constexpr char kBiosVersionText[] = "Bios-Version:";
inline constexpr char kBootloaderText[] = "Bootloader:";
inline constexpr char kNoValueText[] = "---";
inline constexpr char kStartText[] = "START UPDATE";
inline constexpr char kExitText[] = "EXIT";

// In the window.
inline constexpr Rect kGroupBox1{0, 4, 349, 37};
inline constexpr Rect kGroupBox2{0, 48, 349, 73};
inline constexpr Rect kPanel1{0, 126, 349, 41};
inline constexpr Rect kStatusBar{0, 167, 349, 19};
// In GroupBox1.
inline constexpr Rect kLabel1{8, 16, 81, 16};
inline constexpr Rect kLabBiosVersion{96, 16, 89, 16};
// In GroupBox2.
inline constexpr Rect kCbHid{8, 26, 145, 21};
inline constexpr int kLedDiameter = 17;
inline constexpr Rect kLed1{160, 28, kLedDiameter, kLedDiameter};
inline constexpr Rect kLabel2{200, 10, 81, 16};
inline constexpr Rect kLabSDBoot{288, 10, 49, 16};
inline constexpr Rect kLabBvers{200, 26, 81, 16};
inline constexpr Rect kLabSDBios{288, 26, 49, 16};
inline constexpr Rect kLabBiosInfo{208, 42, 129, 16};
// In Panel1.
inline constexpr Rect kButStart{8, 8, 241, 25};
inline constexpr Rect kButExit{264, 8, 75, 25};

// Status bar: panel 0 shows the status text, panel 1 takes the rest and hosts the
// progress bar 3 px in from its left edge, 2 px below the bar's top, 4 px shorter
// than the bar.
inline constexpr int kStatusPanelWidth = 250;
inline constexpr int kProgressPanelLeftInset = 3;
inline constexpr int kProgressTopInset = 2;
inline constexpr int kProgressHeightShrink = 4;
inline constexpr int kProgressWidth = 94;
// In the status bar.
inline constexpr Rect kPBar{kStatusPanelWidth + kProgressPanelLeftInset, kProgressTopInset, kProgressWidth,
                            kStatusBar.height - kProgressHeightShrink};
inline constexpr int kProgressMin = 0;
inline constexpr int kProgressMax = 100;
// Half full until the first clear of the device information.
inline constexpr int kProgressStart = 50;

} // namespace tessaro::design
