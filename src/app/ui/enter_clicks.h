#pragma once
#include <QObject>

class QAbstractButton;

namespace tessaro {

// Makes Enter and keypad Enter click a focused button, as Space does. Qt gives push
// buttons outside dialogs no Enter key of their own. The filter is owned by the button.
void EnterClicks(QAbstractButton& button);

} // namespace tessaro
