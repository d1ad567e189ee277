#pragma once
// The window's own small controls on plain Win32: the LED, the gradient progress
// bar and the bevelled panel. Each keeps its state in a struct the caller owns and
// hands over at creation; the window procedure only draws it.
#include "app/form_design.h"
#include "app/progress_range.h"

#include <windows.h>

namespace tessaro::win32 {

inline COLORREF ToColorRef(design::Rgb c)
{
    return RGB(c.r, c.g, c.b);
}

struct LedState {
    bool active = false;
    design::Rgb colorOn = design::kLedOnDefault;
    design::Rgb Shown() const { return active ? colorOn : design::kLedOff; }
};

using GradientState = ProgressRange;

// Registers the three window classes once per process; false when the system refused.
bool RegisterControlClasses(HINSTANCE instance);

// Creates a child of the given class at rect, its state pointer kept for painting.
HWND CreateLed(HWND parent, const design::Rect& rect, LedState* state);
HWND CreateGradientBar(HWND parent, const design::Rect& rect, GradientState* state);
// A lowered panel filled with `fill`; it passes its children's commands and colour
// requests on to its own parent, so buttons on it report to the window.
HWND CreatePanel(HWND parent, const design::Rect& rect, const design::Rgb* fill);

} // namespace tessaro::win32
