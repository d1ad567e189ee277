#include "app/win32/win_error_box.h"

#include "common/win_text.h"

namespace tessaro::win32 {

void ErrorBox(HWND owner, const std::string& message, const std::wstring& title)
{
    MessageBoxW(owner, WideText(message, CP_UTF8).c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

} // namespace tessaro::win32
