#pragma once
#include "app/form_design.h"

#include <QFont>
#include <QString>

namespace tessaro {

// Fonts of the window design. The families are those of the Windows desktop;
// where one is missing (Linux, offscreen tests) a close sans family stands in.
inline constexpr int kDesignFontPixelSize = design::kFontPixelSize;

// Registers stand-ins for the design families that this system lacks. Safe to
// call more than once.
void InstallDesignFontSubstitutes();

// Bold 11-pixel font of the given family, as every visible text of the window uses.
QFont DesignFont(const QString& family);

// Regular 11-pixel "MS Sans Serif", the window's own font.
QFont WindowDesignFont();

} // namespace tessaro
