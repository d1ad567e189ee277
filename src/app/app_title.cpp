/*
 * Keeps the title in one function-local static; setting an empty title brings the application name
 * back.
 */
#include "app/app_title.h"

#include <QCoreApplication>

namespace tessaro {

namespace {
QString& Title()
{
    static QString title;
    return title;
}
} // namespace

QString ApplicationTitle()
{
    return Title().isEmpty() ? QCoreApplication::applicationName() : Title();
}

void SetApplicationTitle(const QString& title)
{
    Title() = title;
}

} // namespace tessaro
