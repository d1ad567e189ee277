#pragma once
#include "app/form_design.h"

#include <QColor>
#include <QWidget>

namespace tessaro {

// Round two-state indicator: red while off, its on colour while on. It never
// blinks; the device selection switches it and picks the on colour.
class TLed : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool Active READ Active WRITE SetActive)
    Q_PROPERTY(QColor ColorOn READ ColorOn WRITE SetColorOn)

public:
    static constexpr int kDiameter = design::kLedDiameter;
    static constexpr QColor kColorOff{design::kLedOff.r, design::kLedOff.g, design::kLedOff.b};
    static constexpr QColor kDefaultColorOn{design::kLedOnDefault.r, design::kLedOnDefault.g, design::kLedOnDefault.b};

    explicit TLed(QWidget* parent = nullptr);

    bool Active() const { return active_; }
    void SetActive(bool on);

    QColor ColorOn() const { return colorOn_; }
    void SetColorOn(const QColor& color);

    // The colour the indicator paints right now.
    QColor ShownColor() const { return active_ ? colorOn_ : kColorOff; }

    QSize sizeHint() const override { return {kDiameter, kDiameter}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool active_ = false;
    QColor colorOn_ = kDefaultColorOn;
};

} // namespace tessaro
