#include "app/ui/main_form.h"

#include "app/ui/enter_clicks.h"

#include "app/ui/design_fonts.h"

namespace tessaro {

namespace {

const QString kTahoma = QString::fromLatin1(design::kLabelFontFamily);
const QString kVerdana = QString::fromLatin1(design::kButtonFontFamily);
const QString kNoValue = QString::fromLatin1(design::kNoValueText);

QRect R(const design::Rect& r)
{
    return {r.x, r.y, r.width, r.height};
}

QString T(const char* text)
{
    return QString::fromLatin1(text);
}

// Children sit at absolute positions: the design fixes every rectangle, so no
// layout may move them.
template <typename W>
W* Place(QWidget* parent, const char* name, const QRect& geometry, const QString& family)
{
    // W must have a constructor that takes just the parent, which from then on owns the widget.
    auto* widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(geometry);
    widget->setFont(DesignFont(family));
    return widget;
}

void SetTextColor(QWidget* widget, const QColor& color)
{
    // Changes a copy of the palette. Since setColor is given no colour group, the colour holds for
    // the active, inactive and disabled states alike.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& geometry, const QString& text, const QColor& color,
                  Qt::Alignment horizontal)
{
    auto* label = Place<QLabel>(parent, name, geometry, kTahoma);
    label->setText(text);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(horizontal | Qt::AlignVCenter);
    SetTextColor(label, color);
    return label;
}

TGroupBox* MakeGroupBox(QWidget* parent, const char* name, const QRect& geometry, const QString& title)
{
    auto* box = Place<TGroupBox>(parent, name, geometry, kTahoma);
    box->setTitle(title);
    return box;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QRect& geometry, const QString& text, bool enabled)
{
    auto* button = Place<QPushButton>(parent, name, geometry, kVerdana);
    button->setText(text);
    button->setEnabled(enabled);
    return button;
}

} // namespace

void TMainForm::SetupUi(QWidget& window)
{
    InstallDesignFontSubstitutes();
    if (window.objectName().isEmpty())
        window.setObjectName(T(design::kMainObjectName));
    window.setFont(WindowDesignFont());

    GroupBox1 = MakeGroupBox(&window, "GroupBox1", R(design::kGroupBox1), T(design::kVersionInfoCaption));
    SetTextColor(GroupBox1, kDesignBlack);
    Label1 = MakeLabel(GroupBox1, "Label1", R(design::kLabel1), T(design::kBiosVersionText), kDesignNavy,
                       Qt::AlignRight);
    LabBiosVersion = MakeLabel(GroupBox1, "LabBiosVersion", R(design::kLabBiosVersion), kNoValue, kDesignMaroon,
                               Qt::AlignLeft);

    // Caption keeps the window-text colour of the palette.
    GroupBox2 = MakeGroupBox(&window, "GroupBox2", R(design::kGroupBox2), T(design::kSerialNumberCaption));
    cbHid = Place<TComboBox>(GroupBox2, "cbHid", R(design::kCbHid), kTahoma);
    cbHid->setEditable(false);
    LED1 = new TLed(GroupBox2);
    LED1->setObjectName(QStringLiteral("LED1"));
    LED1->setGeometry(R(design::kLed1));
    Label2 = MakeLabel(GroupBox2, "Label2", R(design::kLabel2), T(design::kBootloaderText), kDesignNavy,
                       Qt::AlignRight);
    LabSDBoot = MakeLabel(GroupBox2, "LabSDBoot", R(design::kLabSDBoot), kNoValue, kDesignMaroon, Qt::AlignLeft);
    LabBvers = MakeLabel(GroupBox2, "LabBvers", R(design::kLabBvers), T(design::kBiosVersionText), kDesignNavy,
                         Qt::AlignRight);
    LabSDBios = MakeLabel(GroupBox2, "LabSDBios", R(design::kLabSDBios), kNoValue, kDesignMaroon, Qt::AlignLeft);
    LabBiosInfo = MakeLabel(GroupBox2, "LabBiosInfo", R(design::kLabBiosInfo), kNoValue, kDesignMaroon, Qt::AlignLeft);

    Panel1 = new QFrame(&window);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(R(design::kPanel1));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Panel1->setAutoFillBackground(true);
    {
        QPalette palette = Panel1->palette();
        palette.setColor(QPalette::Window, kDesignPanelColor);
        Panel1->setPalette(palette);
    }
    ButStart = MakeButton(Panel1, "ButStart", R(design::kButStart), T(design::kStartText), false);
    ButExit = MakeButton(Panel1, "ButExit", R(design::kButExit), T(design::kExitText), true);
    EnterClicks(*ButStart);
    EnterClicks(*ButExit);

    sBar = Place<TStatusBar>(&window, "sBar", R(design::kStatusBar), kTahoma);
    SetTextColor(sBar, kDesignBlack);
    // The progress bar sits in panel 1: 3 px in from its left edge, 2 px below
    // the bar's top, 4 px shorter than the bar.
    const QRect progressPanel = sBar->PanelRect(1);
    pBar = new TGradientBar(sBar);
    pBar->setObjectName(QStringLiteral("pBar"));
    pBar->setGeometry(progressPanel.left() + design::kProgressPanelLeftInset, design::kProgressTopInset,
                      design::kProgressWidth, sBar->height() - design::kProgressHeightShrink);
    pBar->SetMin(design::kProgressMin);
    pBar->SetMax(design::kProgressMax);
    // Half full until the first clear of the device information.
    pBar->SetPosition(design::kProgressStart);

    Timer1 = new QTimer(&window);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setSingleShot(true);
}

} // namespace tessaro
