/*
 * Gives a button its own event filter that turns Return or keypad Enter into click().
 */
#include "app/ui/enter_clicks.h"

#include <QAbstractButton>
#include <QKeyEvent>

namespace tessaro {

namespace {

class EnterClickFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        // A held key clicks once, not once per repeat.
        if (!key->isAutoRepeat()) {
            // The cast relies on EnterClicks being the one place that installs this filter, and
            // only on a QAbstractButton.
            auto* button = static_cast<QAbstractButton*>(watched);
            if (button->isEnabled())
                button->click();
        }
        // Consumes the key even for a repeat or a disabled button, so it goes no further.
        return true;
    }
};

} // namespace

void EnterClicks(QAbstractButton& button)
{
    button.installEventFilter(new EnterClickFilter(&button));
}

} // namespace tessaro
