#include "app/ui/status_bar.h"

#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>

namespace tessaro {

namespace {
// Gap between a panel's edge and its text, as the platform status bars leave it.
constexpr int kTextIndent = 3;
} // namespace

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
}

void TStatusBar::SetStatusText(const QString& text)
{
    if (text == statusText_)
        return;
    statusText_ = text;
    update(PanelRect(0));
}

QRect TStatusBar::PanelRect(int index) const
{
    const int split = std::min(kStatusPanelWidth, width());
    switch (index) {
    case 0: return {0, 0, split, height()};
    case 1: return {split, 0, width() - split, height()};
    default: return {};
    }
}

bool TStatusBar::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QRect panel = PanelRect(0);
        if (panel.contains(help->pos()) && !statusToolTip_.isEmpty())
            QToolTip::showText(help->globalPos(), statusToolTip_, this, panel);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

void TStatusBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect status = PanelRect(0);

    // Thin separator at the right edge of the status panel.
    painter.setPen(palette().color(QPalette::Mid));
    const int x = status.right();
    painter.drawLine(x, 2, x, height() - 3);

    painter.setPen(palette().color(QPalette::WindowText));
    // Single line: line breaks in the text show as spaces; what does not fit is cut off.
    painter.drawText(status.adjusted(kTextIndent, 0, -kTextIndent, 0),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, statusText_);
}

} // namespace tessaro
