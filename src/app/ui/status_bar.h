#pragma once
#include "app/form_design.h"

#include <QRect>
#include <QString>
#include <QWidget>

namespace tessaro {

// Two-panel status bar without a size grip. Panel 0 is the status panel with one
// line of text; panel 1 takes the rest of the width and hosts child widgets
// (the progress bar) placed by its owner.
class TStatusBar : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPanelCount = 2;
    static constexpr int kStatusPanelWidth = design::kStatusPanelWidth;

    explicit TStatusBar(QWidget* parent = nullptr);

    void SetStatusText(const QString& text);
    QString StatusText() const { return statusText_; }

    // Tooltip of the status panel alone; the progress panel shows none.
    void SetStatusToolTip(const QString& text) { statusToolTip_ = text; }
    QString StatusToolTip() const { return statusToolTip_; }

    // Area of panel 0 or 1 in the bar's coordinates; an empty rectangle for any
    // other index.
    QRect PanelRect(int index) const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString statusText_;
    QString statusToolTip_;
};

} // namespace tessaro
