#pragma once

class QWidget;

namespace tessaro {

inline constexpr int kMainClientWidth = 349;
inline constexpr int kMainClientHeight = 186;

// Makes a top-level widget the main window's frame: fixed client size, a caption
// with only the system menu and the close box, and the button-face background.
void SetupMainWindowFrame(QWidget& window);

} // namespace tessaro
