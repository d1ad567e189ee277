#pragma once
// Text between the 8-bit code pages (UTF-8, the ANSI code page) and the UTF-16 of
// the wide Win32 calls. Windows only. Bytes the code page does not know become
// U+FFFD; characters it lacks, its default character.
#include <windows.h>

#include <string>
#include <string_view>

namespace tessaro {

std::wstring WideText(std::string_view text, UINT codePage);
std::string NarrowText(std::wstring_view wide, UINT codePage);

} // namespace tessaro
