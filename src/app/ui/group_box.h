#pragma once
#include <QGroupBox>

namespace tessaro {

// Group box drawn the way the Windows desktop draws one, on every platform: the
// frame starts at half the caption's height and the caption interrupts its top
// line near the left end. The design places children from the box's top-left
// corner against exactly that look.
class TGroupBox : public QGroupBox {
    Q_OBJECT

public:
    static constexpr int kCaptionIndent = 8;

    explicit TGroupBox(QWidget* parent = nullptr);

    // Where the caption text is drawn, in the box's coordinates.
    QRect CaptionRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace tessaro
