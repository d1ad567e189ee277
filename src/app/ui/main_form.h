#pragma once
// Full headers on purpose: the window's code drives every control through
// these pointers.
#include "app/ui/gradient_bar.h"
#include "app/ui/group_box.h"
#include "app/ui/led.h"
#include "app/ui/status_bar.h"

#include "app/form_design.h"

#include "app/ui/combo_box.h"
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace tessaro {

// Text colours of the window design.
inline constexpr QColor kDesignBlack{design::kBlack.r, design::kBlack.g, design::kBlack.b};
inline constexpr QColor kDesignNavy{design::kNavy.r, design::kNavy.g, design::kNavy.b};
inline constexpr QColor kDesignMaroon{design::kMaroon.r, design::kMaroon.g, design::kMaroon.b};
inline constexpr QColor kDesignPanelColor{design::kPanelColor.r, design::kPanelColor.g, design::kPanelColor.b};

// The designed control set of the main window. SetupUi creates every control
// as a child of the given window at its designed place; the window owns them,
// this object only keeps the pointers so the window's code can drive them.
class TMainForm {
public:
    // Call once. Sets the window's own font too; size, flags and background of
    // the top-level frame are SetupMainWindowFrame's job.
    void SetupUi(QWidget& window);

    TGroupBox* GroupBox1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* LabBiosVersion = nullptr;

    TGroupBox* GroupBox2 = nullptr;
    TComboBox* cbHid = nullptr;
    TLed* LED1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* LabSDBoot = nullptr;
    QLabel* LabBvers = nullptr;
    QLabel* LabSDBios = nullptr;
    QLabel* LabBiosInfo = nullptr;

    QFrame* Panel1 = nullptr;
    QPushButton* ButStart = nullptr;
    QPushButton* ButExit = nullptr;

    TStatusBar* sBar = nullptr;
    TGradientBar* pBar = nullptr;

    QTimer* Timer1 = nullptr;
};

} // namespace tessaro
