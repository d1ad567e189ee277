/*
 * Paints a disc in the colour ShownColor picks, and asks for a repaint only when a setter changes
 * what is visible.
 */
#include "app/ui/led.h"

#include <QPainter>

namespace tessaro {

TLed::TLed(QWidget* parent) : QWidget(parent)
{
    resize(kDiameter, kDiameter);
}

void TLed::SetActive(bool on)
{
    if (on == active_)
        return;
    active_ = on;
    update();
}

void TLed::SetColorOn(const QColor& color)
{
    if (color == colorOn_)
        return;
    colorOn_ = color;
    // While off, the new colour is only stored; SetActive brings it to the screen.
    if (active_)
        update();
}

void TLed::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor shown = ShownColor();
    // A darker rim keeps the disc readable on any background.
    painter.setPen(QPen(shown.darker(170), 1.0));
    painter.setBrush(shown);
    // The inset keeps the rim inside the widget: side 17 gives a disc from 0.5 to 16.5.
    const qreal side = std::min(width(), height());
    painter.drawEllipse(QRectF(0.5, 0.5, side - 1.0, side - 1.0));
}

} // namespace tessaro
