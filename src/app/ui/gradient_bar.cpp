#include "app/ui/gradient_bar.h"

#include <QPainter>
#include <algorithm>

namespace tessaro {

TGradientBar::TGradientBar(QWidget* parent) : QWidget(parent)
{
    setBackgroundRole(QPalette::Base);
    // The whole surface is painted here, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    deferredPaint_.setSingleShot(true);
    connect(&deferredPaint_, &QTimer::timeout, this, [this] { update(); });
}

void TGradientBar::SetMin(int value)
{
    range_.SetMin(value);
    ScheduleRepaint();
}

void TGradientBar::SetMax(int value)
{
    range_.SetMax(value);
    ScheduleRepaint();
}

void TGradientBar::SetPosition(int value)
{
    range_.SetPosition(value);
    ScheduleRepaint();
}

void TGradientBar::ScheduleRepaint()
{
    const bool atEnd = range_.AtEnd();
    if (atEnd) {
        deferredPaint_.stop();
        if (FilledWidth() != drawnWidth_)
            update();
        return;
    }
    if (FilledWidth() == drawnWidth_ || deferredPaint_.isActive())
        return; // nothing drawn changes, or a paint is already due
    const qint64 since = sincePaint_.isValid() ? sincePaint_.elapsed() : kMovingPaintIntervalMs;
    if (since >= kMovingPaintIntervalMs)
        update();
    else
        deferredPaint_.start(static_cast<int>(kMovingPaintIntervalMs - since));
}

int TGradientBar::FilledWidth() const
{
    return range_.FilledWidth(width());
}

void TGradientBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(backgroundRole()));
    const int filled = FilledWidth();
    drawnWidth_ = filled;
    sincePaint_.start();
    if (filled <= 0)
        return;
    // One solid column per pixel, its colour computed here: a painted gradient
    // samples between pixel centres, so its end columns miss the exact end colours.
    for (int x = 0; x < filled; ++x)
        painter.fillRect(QRect(x, 0, 1, height()), ColumnColor(x, filled));
}

QColor TGradientBar::ColumnColor(int column, int filled)
{
    if (filled <= 1)
        return kColorFrom;
    const auto mix = [column, filled](int from, int to) {
        const int span = filled - 1;
        return from + ((to - from) * column * 2 + span) / (span * 2); // rounded to the nearest
    };
    return QColor(mix(kColorFrom.red(), kColorTo.red()), mix(kColorFrom.green(), kColorTo.green()),
                  mix(kColorFrom.blue(), kColorTo.blue()));
}

} // namespace tessaro
