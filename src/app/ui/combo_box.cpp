#include "app/ui/combo_box.h"

#include <QFontMetrics>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace tessaro {

QFont FontFittingWidth(const QFont& font, const QString& text, int width)
{
    if (QFontMetrics(font).horizontalAdvance(text) <= width)
        return font;
    QFont fitting = font;
    int size = font.pixelSize() > 0 ? font.pixelSize() : QFontMetrics(font).height();
    while (size > kSmallestFittingPixelSize) {
        fitting.setPixelSize(--size);
        if (QFontMetrics(fitting).horizontalAdvance(text) <= width)
            break;
    }
    return fitting;
}

void TComboBox::showPopup()
{
    emit DropDown();
    QComboBox::showPopup();
}

int TComboBox::ClosedTextWidth() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // The styles draw the label one pixel inside the field on each side.
    return field.width() - 2;
}

QFont TComboBox::ClosedTextFont() const
{
    return FontFittingWidth(font(), currentText(), ClosedTextWidth());
}

void TComboBox::paintEvent(QPaintEvent*)
{
    // QComboBox's own drawing of a closed, non-editable box, with the label's font fitted.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    painter.setFont(ClosedTextFont());
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

} // namespace tessaro
