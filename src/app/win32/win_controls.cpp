#include "app/win32/win_controls.h"

#include <algorithm>

namespace tessaro::win32 {

namespace {

constexpr char kLedClass[] = "TTessaroLed";
constexpr char kGradientClass[] = "TTessaroGradientBar";
constexpr char kPanelClass[] = "TTessaroPanel";

template <typename T>
T* StateOf(HWND window)
{
    return reinterpret_cast<T*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

// Takes the state pointer from the creation parameters into the window's user data.
void KeepState(HWND window, LPARAM lParam)
{
    const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
}

void PaintLed(HWND window, HDC dc)
{
    RECT client;
    GetClientRect(window, &client);
    FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
    const LedState* state = StateOf<LedState>(window);
    if (state == nullptr)
        return;
    const design::Rgb shown = state->Shown();
    // A darker rim keeps the disc readable on any background.
    const design::Rgb rim{static_cast<std::uint8_t>(shown.r * 10 / 17), static_cast<std::uint8_t>(shown.g * 10 / 17),
                          static_cast<std::uint8_t>(shown.b * 10 / 17)};
    HBRUSH brush = CreateSolidBrush(ToColorRef(shown));
    HPEN pen = CreatePen(PS_SOLID, 1, ToColorRef(rim));
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    const int side = std::min(client.right, client.bottom);
    Ellipse(dc, 0, 0, side, side);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(pen);
    DeleteObject(brush);
}

void PaintGradient(HWND window, HDC dc)
{
    RECT client;
    GetClientRect(window, &client);
    FillRect(dc, &client, GetSysColorBrush(COLOR_WINDOW));
    const GradientState* state = StateOf<GradientState>(window);
    if (state == nullptr)
        return;
    const int filled = state->FilledWidth(client.right);
    if (filled <= 0)
        return;
    // The gradient runs to the last filled column but one; the last gets the end
    // colour itself, which a gradient's own interpolation stops one step short of.
    if (filled > 1) {
        const auto channel = [](std::uint8_t v) { return static_cast<COLOR16>(v << 8); };
        TRIVERTEX vertices[2] = {
            {0, 0, channel(design::kGradientFrom.r), channel(design::kGradientFrom.g), channel(design::kGradientFrom.b),
             0},
            {filled - 1, client.bottom, channel(design::kGradientTo.r), channel(design::kGradientTo.g),
             channel(design::kGradientTo.b), 0},
        };
        GRADIENT_RECT mesh{0, 1};
        GradientFill(dc, vertices, 2, &mesh, 1, GRADIENT_FILL_RECT_H);
    }
    HBRUSH last = CreateSolidBrush(ToColorRef(filled > 1 ? design::kGradientTo : design::kGradientFrom));
    const RECT column{filled - 1, 0, filled, client.bottom};
    FillRect(dc, &column, last);
    DeleteObject(last);
}

LRESULT CALLBACK ControlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, void (*paint)(HWND, HDC))
{
    switch (message) {
    case WM_NCCREATE: KeepState(window, lParam); break;
    case WM_ERASEBKGND: return 1; // the paint covers every pixel
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        paint(window, dc);
        EndPaint(window, &ps);
        return 0;
    }
    case WM_PRINTCLIENT: paint(window, reinterpret_cast<HDC>(wParam)); return 0;
    default: break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

LRESULT CALLBACK LedProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return ControlProc(window, message, wParam, lParam, PaintLed);
}

LRESULT CALLBACK GradientProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return ControlProc(window, message, wParam, lParam, PaintGradient);
}

LRESULT CALLBACK PanelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_NCCREATE: KeepState(window, lParam); break;
    case WM_ERASEBKGND: {
        RECT client;
        GetClientRect(window, &client);
        const auto* fill = StateOf<const design::Rgb>(window);
        HBRUSH brush = CreateSolidBrush(ToColorRef(fill != nullptr ? *fill : design::kPanelColor));
        FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
        DeleteObject(brush);
        DrawEdge(reinterpret_cast<HDC>(wParam), &client, BDR_SUNKENOUTER, BF_RECT);
        return 1;
    }
    case WM_COMMAND:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
    case WM_NOTIFY: return SendMessageA(GetParent(window), message, wParam, lParam);
    default: break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND CreateChild(const char* cls, HWND parent, const design::Rect& rect, const void* state)
{
    return CreateWindowExA(0, cls, "", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, rect.x, rect.y, rect.width, rect.height,
                           parent, nullptr, GetModuleHandleA(nullptr), const_cast<void*>(state));
}

} // namespace

bool RegisterControlClasses(HINSTANCE instance)
{
    static const bool registered = [instance] {
        const struct {
            const char* name;
            WNDPROC proc;
        } classes[] = {{kLedClass, LedProc}, {kGradientClass, GradientProc}, {kPanelClass, PanelProc}};
        for (const auto& c : classes) {
            WNDCLASSEXA wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = c.proc;
            wc.hInstance = instance;
            wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
            wc.lpszClassName = c.name;
            if (RegisterClassExA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
                return false;
        }
        return true;
    }();
    return registered;
}

HWND CreateLed(HWND parent, const design::Rect& rect, LedState* state)
{
    return CreateChild(kLedClass, parent, rect, state);
}

HWND CreateGradientBar(HWND parent, const design::Rect& rect, GradientState* state)
{
    return CreateChild(kGradientClass, parent, rect, state);
}

HWND CreatePanel(HWND parent, const design::Rect& rect, const design::Rgb* fill)
{
    return CreateWindowExA(WS_EX_CONTROLPARENT, kPanelClass, "", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, rect.x,
                           rect.y, rect.width, rect.height, parent, nullptr, GetModuleHandleA(nullptr),
                           const_cast<design::Rgb*>(fill));
}

} // namespace tessaro::win32
