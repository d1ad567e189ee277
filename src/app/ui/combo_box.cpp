/*
 * Emits DropDown before opening, so directly connected slots can still refill the list.
 */
#include "app/ui/combo_box.h"

namespace tessaro {

void TComboBox::showPopup()
{
    emit DropDown();
    QComboBox::showPopup();
}

} // namespace tessaro
