#pragma once
// The window's hint texts (window_texts.h) as Qt text.
#include "app/window_texts.h"

#include <QString>

namespace tessaro {

inline QString PermissionFixLine()
{
    return QString::fromStdString(PermissionFixText());
}

} // namespace tessaro
