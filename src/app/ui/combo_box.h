#pragma once
#include <QComboBox>

namespace tessaro {

// A drop-down list that tells when its list opens, before the list is shown.
class TComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    void showPopup() override;

signals:
    void DropDown();
};

} // namespace tessaro
