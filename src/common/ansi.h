#pragma once
#include <string>
#include <string_view>

namespace tessaro {

// The tool keeps serial texts and settings as 8-bit text in the ANSI code page.
// Windows-1252 stands in for it everywhere, so files written by a Linux build and
// by a Windows build on a Western-European system read the same.
// Characters with no Windows-1252 form become '?', as WideCharToMultiByte does.
std::string Utf16ToAnsi(std::u16string_view text);
std::string WideToAnsi(std::wstring_view text);
std::u16string AnsiToUtf16(std::string_view text);

} // namespace tessaro
