#pragma once
#include <string>
#include <string_view>

namespace tessaro::hid {

// A device's UTF-16 text in the system's ANSI code page, as Windows programs show
// it; characters the code page lacks become its default character.
std::string AnsiText(std::u16string_view text);

} // namespace tessaro::hid
