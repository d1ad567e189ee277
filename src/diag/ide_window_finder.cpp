#include "diag/ide_window_finder.h"

#include "build_config.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#elif defined(TESSARO_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace tessaro {

SystemIdeWindowFinder::SystemIdeWindowFinder() : windowClass_(TESSARO_IDE_WINDOW_CLASS) {}

SystemIdeWindowFinder::SystemIdeWindowFinder(std::string windowClass) : windowClass_(std::move(windowClass)) {}

#if defined(_WIN32)

bool SystemIdeWindowFinder::IdeWindowPresent()
{
    // Any title will do; only the class identifies the environment.
    return FindWindowA(windowClass_.c_str(), nullptr) != nullptr;
}

#elif defined(TESSARO_HAVE_XCB)

namespace {

// Frees an xcb reply however the walk is left.
struct ReplyDeleter {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, ReplyDeleter>;

// WM_CLASS holds two NUL-terminated strings, instance name then class name.
bool HasWindowClass(xcb_connection_t* conn, xcb_window_t window, std::string_view wanted)
{
    // 256 bytes (64 units of 4) is far more than any class name needs.
    const xcb_get_property_cookie_t cookie = xcb_get_property(conn, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0,
                                                              64);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn, cookie, nullptr));
    if (!reply || reply->format != 8)
        return false;
    const int length = xcb_get_property_value_length(reply.get());
    if (length <= 0)
        return false;
    const std::string_view value(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                 static_cast<std::size_t>(length));
    const std::size_t instanceEnd = value.find('\0');
    if (instanceEnd == std::string_view::npos)
        return false;
    std::string_view cls = value.substr(instanceEnd + 1);
    if (const std::size_t classEnd = cls.find('\0'); classEnd != std::string_view::npos)
        cls = cls.substr(0, classEnd);
    return cls == wanted;
}

// Calls visit for each child of window; stops early when visit returns true.
template <typename Visit>
bool AnyChild(xcb_connection_t* conn, xcb_window_t window, Visit visit)
{
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr));
    if (!tree)
        return false;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
        if (visit(children[i]))
            return true;
    }
    return false;
}

} // namespace

bool SystemIdeWindowFinder::IdeWindowPresent()
{
    int screenNumber = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screenNumber);
    // xcb_connect never returns null; a failed connection reports an error instead.
    if (xcb_connection_has_error(conn) != 0) {
        xcb_disconnect(conn);
        return false;
    }
    bool found = false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem > 0) {
        const std::string_view wanted = windowClass_;
        found = AnyChild(conn, it.data->root, [&](xcb_window_t top) {
            return HasWindowClass(conn, top, wanted) ||
                   AnyChild(conn, top, [&](xcb_window_t inner) { return HasWindowClass(conn, inner, wanted); });
        });
    }
    xcb_disconnect(conn);
    return found;
}

#else

bool SystemIdeWindowFinder::IdeWindowPresent()
{
    // Built without a way to look at the desktop: the developer mode stays off.
    return false;
}

#endif

} // namespace tessaro
