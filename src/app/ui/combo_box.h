#pragma once
#include <QComboBox>
#include <QFont>

namespace tessaro {

// The smallest size a text is drawn at to fit; below it nothing would be legible.
inline constexpr int kSmallestFittingPixelSize = 6;

// The font itself where the text fits the width in it, else the same font in the
// largest pixel size (not below kSmallestFittingPixelSize) in which it fits.
QFont FontFittingWidth(const QFont& font, const QString& text, int width);

// A drop-down list that tells when its list opens, before the list is shown. Closed,
// it shows its whole text: where the text is wider than the box (a long serial in a
// font wider than the design's), it is drawn smaller instead of being cut off.
class TComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    void showPopup() override;

    // The font the closed box draws its current text in.
    QFont ClosedTextFont() const;
    // Width in pixels that text may take in the closed box.
    int ClosedTextWidth() const;

signals:
    void DropDown();

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace tessaro
