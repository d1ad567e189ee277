#pragma once
// The application's standard error box on Windows: the stop icon, the application
// title as its caption, one OK button.
#include <windows.h>

#include <string>

namespace tessaro::win32 {

// `message` is UTF-8 (it names files); `title` the application title.
void ErrorBox(HWND owner, const std::string& message, const std::wstring& title);

} // namespace tessaro::win32
