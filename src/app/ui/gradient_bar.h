#pragma once
#include "app/form_design.h"
#include "app/progress_range.h"

#include <QColor>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace tessaro {

// Borderless progress bar without text. The filled part is always one whole
// navy-to-blue gradient, however long it is; the rest shows the bar's base colour.
// A bar moved on every block of an update would otherwise be painted each time,
// in the middle of the update's timed work: a change that leaves the drawn width
// as it is paints nothing, and a moving bar is drawn at most every
// kMovingPaintIntervalMs. Reaching either end is drawn at once, so an empty or
// full bar is never shown late.
class TGradientBar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int Min READ Min WRITE SetMin)
    Q_PROPERTY(int Max READ Max WRITE SetMax)
    Q_PROPERTY(int Position READ Position WRITE SetPosition)

public:
    static constexpr QColor kColorFrom{design::kGradientFrom.r, design::kGradientFrom.g, design::kGradientFrom.b};
    static constexpr QColor kColorTo{design::kGradientTo.r, design::kGradientTo.g, design::kGradientTo.b};
    static constexpr int kMovingPaintIntervalMs = 100;

    explicit TGradientBar(QWidget* parent = nullptr);

    int Min() const { return range_.min; }
    int Max() const { return range_.max; }
    int Position() const { return range_.position; }

    // Each setter keeps Min <= Position <= Max: a new bound drags the other
    // bound and the position along, a position outside goes to the nearer bound.
    void SetMin(int value);
    void SetMax(int value);
    void SetPosition(int value);

    // Width in pixels of the filled part for the current size and position.
    int FilledWidth() const;

    // Colour of one column of a filled part that is `filled` pixels wide: exactly
    // kColorFrom in the first column and kColorTo in the last.
    static QColor ColumnColor(int column, int filled);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Asks for a paint if what is drawn would change: now, or once the interval is over.
    void ScheduleRepaint();

    int drawnWidth_ = -1; // filled width of the last paint; -1: not painted yet
    QElapsedTimer sincePaint_;
    QTimer deferredPaint_;

    ProgressRange range_;
};

} // namespace tessaro
