// The Win32 main window filled with sample values, for a look at it by eye (and a
// picture): a device listed and identified, an update half way. Not shipped.
#include "app/win32/win_main_view.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Writes what the screen shows of the window, frame included, as a 24-bit BMP.
bool SaveWindowPicture(HWND window, const char* path)
{
    RECT r;
    GetWindowRect(window, &r);
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    const DWORD stride = static_cast<DWORD>((w * 3 + 3) & ~3);
    const DWORD size = stride * static_cast<DWORD>(h);
    BITMAPFILEHEADER file{0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + size), 0, 0,
                          sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)};
    bool ok = false;
    if (FILE* out = std::fopen(path, "wb")) {
        ok = std::fwrite(&file, sizeof file, 1, out) == 1 &&
             std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 && std::fwrite(bits, size, 1, out) == 1;
        ok = std::fclose(out) == 0 && ok;
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

} // namespace

// With a file name as its argument, it saves a picture of itself there and ends.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int showCmd)
{
    using namespace tessaro::win32;
    TWinMainView* shown = nullptr;
    MainViewEvents events;
    events.ButStartClick = [&shown](bool ctrl) {
        shown->SetStatusText(ctrl ? "Forced update requested" : "Update requested");
        TWinMainView::ErrorBeep();
    };
    TWinMainView view(events);
    shown = &view;
    if (!view.Create("TESSARO Update v1.A"))
        return 1;
    view.SetLabelText(Label::LabBiosVersion, "v1.A");
    view.SetDeviceItems({"TS-0001", "TS-0002"});
    view.SetDeviceIndex(0);
    view.SetLedColorOn({0, 255, 0});
    view.SetLedActive(true);
    view.SetLabelText(Label::LabSDBoot, "v2.1");
    view.SetLabelText(Label::LabSDBios, "v1.9");
    view.SetLabelText(Label::LabBiosInfo, "TESSARO BIOS");
    view.EnableStart(true);
    view.FocusStart();
    view.SetStatusText("Writing block 16 of 32");
    view.SetProgressPosition(50);
    view.Show(showCmd);
    if (commandLine != nullptr && *commandLine != '\0') {
        SetWindowPos(view.Handle(), HWND_TOP, 20, 20, 0, 0, SWP_NOSIZE);
        for (int i = 0; i < 15; ++i) {
            view.ProcessMessages();
            Sleep(20);
        }
        return SaveWindowPicture(view.Handle(), commandLine) ? 0 : 1;
    }

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (!view.PreTranslate(message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    return 0;
}
