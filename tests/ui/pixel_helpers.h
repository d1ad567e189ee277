/*
 * Renders widgets off screen and judges single pixels by colour, so that tests can check what was
 * really painted.
 */
#pragma once
#include <QColor>
#include <QImage>
#include <QWidget>
#include <cstdlib>

namespace tessaro::test {

// What the widget paints, as a plain 32-bit image.
inline QImage Render(QWidget& widget)
{
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The tolerance is inclusive and applies to each channel separately; alpha is ignored.
inline bool Near(const QColor& actual, const QColor& expected, int tolerance)
{
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

inline bool Blueish(const QColor& c)
{
    return c.red() < 40 && c.green() < 40 && c.blue() > 100;
}

} // namespace tessaro::test
