#include "app/ui/group_box.h"

#include <QFontMetrics>
#include <QPainter>

#include <cmath>

namespace tessaro {

TGroupBox::TGroupBox(QWidget* parent) : QGroupBox(parent) {}

QRect TGroupBox::CaptionRect() const
{
    const QFontMetrics metrics(font());
    return {kCaptionIndent, 0, metrics.horizontalAdvance(title()), metrics.height()};
}

void TGroupBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect caption = CaptionRect();

    // Leave the caption out of the frame so the line stops at the text.
    painter.save();
    if (!title().isEmpty())
        painter.setClipRegion(QRegion(rect()).subtracted(caption));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(palette().color(QPalette::Mid));
    painter.setBrush(Qt::NoBrush);
    const QRectF frame = QRectF(rect()).adjusted(0.5, std::floor(caption.height() / 2.0) + 0.5, -0.5, -0.5);
    painter.drawRoundedRect(frame, 2.0, 2.0);
    painter.restore();

    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(caption, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title());
}

} // namespace tessaro
