#pragma once
// 8-bit text in the ANSI code page (see ansi.h) to and from Qt's text, for the
// windows and the command line.
#include "common/ansi.h"

#include <QString>

#include <string>

namespace tessaro {

inline QString FromAnsi(const std::string& text)
{
    return QString::fromStdU16String(AnsiToUtf16(text));
}

inline std::string ToAnsi(const QString& text)
{
    return Utf16ToAnsi(text.toStdU16String());
}

} // namespace tessaro
