/*
 * Builds the main window's controls at fixed pixel positions and stores their pointers in
 * TMainForm. Small helpers create, name, place and font each kind of control, and SetupUi calls
 * them from top to bottom of the window. Parents come before their children, because a child's
 * rectangle is relative to its parent and Qt deletes it along with the parent. No signal is
 * connected here.
 */
#include "app/ui/main_form.h"

#include "app/ui/enter_clicks.h"

#include "app/ui/design_fonts.h"

namespace tessaro {

namespace {

const QString kTahoma = QStringLiteral("Tahoma");
const QString kVerdana = QStringLiteral("Verdana");
const QString kNoValue = QStringLiteral("---");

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

QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& geometry, const QString& text,
                  const QColor& color, Qt::Alignment horizontal)
{
    auto* label = Place<QLabel>(parent, name, geometry, kTahoma);
    label->setText(text);
    // Otherwise QLabel guesses the format, and a text that contains tags would be rendered as
    // markup.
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

QPushButton* MakeButton(QWidget* parent, const char* name, const QRect& geometry, const QString& text,
                        bool enabled)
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
        window.setObjectName(QStringLiteral("Main"));
    window.setFont(WindowDesignFont());

    GroupBox1 = MakeGroupBox(&window, "GroupBox1", {0, 4, 349, 37}, QStringLiteral("[ VERSION INFO ]"));
    // TGroupBox paints its caption in the WindowText role, so this sets the caption's colour.
    SetTextColor(GroupBox1, Qt::black);
    Label1 = MakeLabel(GroupBox1, "Label1", {8, 16, 81, 16}, QStringLiteral("Bios-Version:"), kDesignNavy,
                       Qt::AlignRight);
    LabBiosVersion = MakeLabel(GroupBox1, "LabBiosVersion", {96, 16, 89, 16}, kNoValue, kDesignMaroon,
                               Qt::AlignLeft);

    // Caption keeps the window-text colour of the palette.
    GroupBox2 = MakeGroupBox(&window, "GroupBox2", {0, 48, 349, 73}, QStringLiteral("[ SERIAL NUMBER ]"));
    cbHid = Place<TComboBox>(GroupBox2, "cbHid", {8, 26, 145, 21}, kTahoma);
    cbHid->setEditable(false);
    // The LED paints no text, so it is made without Place and the design font that comes with it.
    LED1 = new TLed(GroupBox2);
    LED1->setObjectName(QStringLiteral("LED1"));
    LED1->setGeometry(160, 28, TLed::kDiameter, TLed::kDiameter);
    Label2 = MakeLabel(GroupBox2, "Label2", {200, 10, 81, 16}, QStringLiteral("Bootloader:"), kDesignNavy,
                       Qt::AlignRight);
    LabSDBoot = MakeLabel(GroupBox2, "LabSDBoot", {288, 10, 49, 16}, kNoValue, kDesignMaroon, Qt::AlignLeft);
    LabBvers = MakeLabel(GroupBox2, "LabBvers", {200, 26, 81, 16}, QStringLiteral("Bios-Version:"), kDesignNavy,
                         Qt::AlignRight);
    LabSDBios = MakeLabel(GroupBox2, "LabSDBios", {288, 26, 49, 16}, kNoValue, kDesignMaroon, Qt::AlignLeft);
    LabBiosInfo = MakeLabel(GroupBox2, "LabBiosInfo", {208, 42, 129, 16}, kNoValue, kDesignMaroon,
                            Qt::AlignLeft);

    Panel1 = new QFrame(&window);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(0, 126, 349, 41);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    // A child widget leaves its parent's background showing unless it fills its own, so the panel
    // colour set below would not appear without this.
    Panel1->setAutoFillBackground(true);
    {
        QPalette palette = Panel1->palette();
        palette.setColor(QPalette::Window, kDesignPanelColor);
        Panel1->setPalette(palette);
    }
    ButStart = MakeButton(Panel1, "ButStart", {8, 8, 241, 25}, QStringLiteral("START UPDATE"), false);
    ButExit = MakeButton(Panel1, "ButExit", {264, 8, 75, 25}, QStringLiteral("EXIT"), true);
    // The filter looks at the enabled state on each key press, so it can be installed while
    // ButStart is still disabled.
    EnterClicks(*ButStart);
    EnterClicks(*ButExit);

    // The bar begins where Panel1 ends (126 + 41 = 167) and ends at 186, the frame's client
    // height.
    sBar = Place<TStatusBar>(&window, "sBar", {0, 167, 349, 19}, kTahoma);
    SetTextColor(sBar, Qt::black);
    // The progress bar sits in panel 1: 3 px in from its left edge, 2 px below
    // the bar's top, 4 px shorter than the bar.
    const QRect progressPanel = sBar->PanelRect(1);
    pBar = new TGradientBar(sBar);
    pBar->setObjectName(QStringLiteral("pBar"));
    // With the bar 349 wide, panel 1 starts at 250 and is 99 wide, so the progress bar runs from
    // 253 for 94 pixels and leaves 2 free on the right. Its height is 19 - 4 = 15.
    pBar->setGeometry(progressPanel.left() + 3, 2, 94, sBar->height() - 4);
    pBar->SetMin(0);
    pBar->SetMax(100);
    // Half full until the first clear of the device information.
    pBar->SetPosition(50);

    // Only set up here, not started; each later start fires it once.
    Timer1 = new QTimer(&window);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setSingleShot(true);
}

} // namespace tessaro
