#pragma once
// The application's standard error box on Windows: the stop icon, the application
// title as its caption, one OK button.
#include <windows.h>

#include <string>

namespace tessaro::win32 {

// `message` is UTF-8 (it names files); `title` the application title.
void ErrorBox(HWND owner, const std::string& message, const std::wstring& title);

// UTF-8 to UTF-16 and back; invalid bytes become U+FFFD.
std::wstring WideFromUtf8(const std::string& utf8);
std::string Utf8FromWide(const std::wstring& wide);

} // namespace tessaro::win32
