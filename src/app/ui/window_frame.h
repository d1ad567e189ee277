#pragma once
#include "app/form_design.h"

class QWidget;

namespace tessaro {

inline constexpr int kMainClientWidth = design::kClientWidth;
inline constexpr int kMainClientHeight = design::kClientHeight;

// Makes a top-level widget the main window's frame: fixed client size, a caption
// with only the system menu and the close box, and the button-face background.
void SetupMainWindowFrame(QWidget& window);

} // namespace tessaro
