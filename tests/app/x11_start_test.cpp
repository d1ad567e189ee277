// The window program as started by a user, on its own X server: what the window
// system sees of the titles, and which command line turns the developer mode on.
#include "build_config.h"
#include "display/private_x_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <signal.h> // NOLINT(modernize-deprecated-headers): kill and sigaction are POSIX

namespace {

// xcb hands out replies allocated with malloc and leaves them to the caller, so they need free and
// not delete.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

class X11Start : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString error = xserver_.Start();
        if (error == QStringLiteral("Xvfb is not installed"))
            GTEST_SKIP() << error.toStdString();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        display_ = xserver_.Display();
        conn_ = xcb_connect(display_.toLatin1().constData(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(conn_), 0);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        utf8_ = Atom("UTF8_STRING");
        netWmName_ = Atom("_NET_WM_NAME");

        // The development environment: a window of its class, title irrelevant.
        const xcb_window_t ide = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, ide, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        const std::string cls = std::string("ide") + '\0' + TESSARO_IDE_WINDOW_CLASS + '\0';
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, ide, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(cls.size()), cls.data());
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));

        // A copy of the program in a folder of its own, so its settings file lands there.
        ASSERT_TRUE(work_.isValid());
        ASSERT_TRUE(QDir(work_.path()).mkpath("bin"));
        ASSERT_TRUE(QDir(work_.path()).mkpath("dist"));
        exe_ = work_.filePath("bin/tessaro-update");
        ASSERT_TRUE(QFile::copy(TESSARO_UPDATE_EXE, exe_));
        QFile(exe_).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void TearDown() override
    {
        if (program_.state() != QProcess::NotRunning) {
            program_.kill();
            program_.waitForFinished(5000);
        }
        if (conn_)
            xcb_disconnect(conn_);
    }

    void Start(const QStringList& args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_CONFIG_HOME", work_.filePath("config"));
        env.remove("TESSARO_DEMO");
        // A program that ends normally under LeakSanitizer is checked for leaks; those
        // of the system libraries Qt loads are not this program's.
        env.insert("LSAN_OPTIONS", QStringLiteral("suppressions=") + TESSARO_LSAN_SUPPRESSIONS);
        program_.setProcessEnvironment(env);
        program_.setWorkingDirectory(work_.path());
        program_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program_.start(exe_, args);
        ASSERT_TRUE(program_.waitForStarted(5000));
    }

    xcb_atom_t Atom(const char* name)
    {
        // The 0 asks the server to create the atom if no client has used the name yet, so the
        // result does not depend on whether the program is already running. The length leaves out
        // the terminating zero.
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    std::string Text(xcb_window_t w, xcb_atom_t property, xcb_atom_t type)
    {
        // The length is in units of four bytes, so up to 4096 bytes are read. A missing property
        // comes back with format 0 and gives an empty string, the same as a failed request.
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, property, type, 0, 1024), nullptr));
        if (!r || r->format != 8)
            return {};
        // The value carries no terminating zero, so the string is built from its length.
        return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
    }

    // Titles of the windows shown on the screen, as _NET_WM_NAME and as WM_NAME.
    std::multiset<std::string> ShownTitles(bool legacyName = false)
    {
        std::multiset<std::string> titles;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
        if (!tree)
            return titles;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            Reply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, children[i]), nullptr));
            if (a && a->map_state == XCB_MAP_STATE_VIEWABLE)
                titles.insert(legacyName ? Text(children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING)
                                         : Text(children[i], netWmName_, utf8_));
        }
        return titles;
    }

    static bool HasMainWindow(const std::multiset<std::string>& titles)
    {
        // Compares the beginning only, because the version after the v depends on the image.
        for (const std::string& t : titles)
            if (t.rfind("TESSARO - Update v", 0) == 0)
                return true;
        return false;
    }

    // The main window's own X window, inside a window manager's frame or not.
    xcb_window_t MainWindow()
    {
        std::vector<xcb_window_t> level{root_};
        for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
            std::vector<xcb_window_t> next;
            for (const xcb_window_t parent : level) {
                Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, parent), nullptr));
                if (!tree)
                    continue;
                const xcb_window_t* children = xcb_query_tree_children(tree.get());
                for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                    if (Text(children[i], netWmName_, utf8_).rfind("TESSARO - Update v", 0) == 0)
                        return children[i];
                    next.push_back(children[i]);
                }
            }
            level = std::move(next);
        }
        return XCB_WINDOW_NONE;
    }

    std::vector<std::uint32_t> Words(xcb_window_t w, xcb_atom_t property, xcb_atom_t type)
    {
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, property, type, 0, 1024), nullptr));
        if (!r || r->format != 32)
            return {};
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
        return {data, data + xcb_get_property_value_length(r.get()) / 4};
    }

    std::string AtomName(xcb_atom_t atom)
    {
        Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atom), nullptr));
        return r ? std::string(xcb_get_atom_name_name(r.get()),
                               static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())))
                 : std::string();
    }

    xcb_window_t StartAndFindMainWindow()
    {
        Start({});
        xcb_window_t main = XCB_WINDOW_NONE;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (main = MainWindow()) != XCB_WINDOW_NONE; }, 20000));
        return main;
    }

    void CheckUnderWindowManager(const char* name, std::initializer_list<const char*> absent);

    QStringList Copies() const { return QDir(work_.filePath("dist")).entryList(QDir::Files); }

    tessaro::test::PrivateXServer xserver_;
    QProcess program_;
    QString display_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
    xcb_atom_t netWmName_ = XCB_ATOM_NONE;
    QTemporaryDir work_;
    QString exe_;
};

TEST_F(X11Start, TheDebugWindowIsTitledDebugAndTheMainWindowByTheImage)
{
    Start({TESSARO_ACCESS_CODE});
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return ShownTitles().count("Debug") == 1 && HasMainWindow(ShownTitles()); }, 20000))
        << "shown: " << ::testing::PrintToString(ShownTitles());
    for (const bool legacy : {false, true}) {
        const auto titles = ShownTitles(legacy);
        ASSERT_EQ(titles.size(), 2u) << ::testing::PrintToString(titles);
        EXPECT_EQ(*titles.begin(), "Debug");
        EXPECT_TRUE(std::regex_match(*titles.rbegin(), std::regex(R"(TESSARO - Update v[0-9A-F]+\.[0-9A-F]+\.0)")))
            << *titles.rbegin();
    }
    ASSERT_EQ(Copies().size(), 1);
    EXPECT_TRUE(Copies()[0].startsWith("tessaro-update")) << Copies()[0].toStdString();
}

// The window carries the desktop entry's icon, drawn: the window system gets pixels.
TEST_F(X11Start, TheMainWindowHasTheIcon)
{
    Start({});
    ASSERT_TRUE(QTest::qWaitFor([this] { return HasMainWindow(ShownTitles()); }, 20000))
        << "shown: " << ::testing::PrintToString(ShownTitles());
    const xcb_atom_t netWmIcon = Atom("_NET_WM_ICON");
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
    ASSERT_TRUE(tree);
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int withIcon = 0;
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        // Picks the main window by its title; the program may own other top-level windows that
        // carry no icon.
        if (Text(children[i], netWmName_, utf8_).rfind("TESSARO - Update v", 0) != 0)
            continue;
        // Asks for up to 1 << 20 units of four bytes, 4 MiB. An icon cut short by that limit would
        // fail the size check below.
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, children[i], netWmIcon, XCB_ATOM_CARDINAL, 0, 1 << 20), nullptr));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->format, 32) << "no _NET_WM_ICON";
        // Images of width, height, then ARGB pixels; at least one must not be transparent.
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
        // The length is in bytes and each entry takes four. The smallest icon that makes sense is
        // width, height and one pixel, hence at least 3.
        const int words = xcb_get_property_value_length(r.get()) / 4;
        ASSERT_GE(words, 3);
        const std::uint32_t w = data[0], h = data[1];
        ASSERT_GT(w, 0u);
        // Keeps the pixel loop inside the property. A 16 by 16 image needs 2 + 256 = 258 words.
        // The product is formed as long, so large sizes do not wrap where long has 64 bits.
        ASSERT_LE(2 + static_cast<long>(w) * h, words);
        bool opaque = false;
        // Looks at the first image only. The top byte of a pixel is its alpha, so 0xFF000000 gives
        // 255 and counts as drawn.
        for (std::uint32_t p = 0; p < w * h; ++p)
            opaque = opaque || (data[2 + p] >> 24) != 0;
        EXPECT_TRUE(opaque) << "the icon is blank (is the SVG icon engine, libqt6svg6, installed?)";
        ++withIcon;
    }
    // Without this count the test would pass if the loop had skipped every window.
    EXPECT_EQ(withIcon, 1);
}

// Qt takes its own options out of the command line; the developer mode counts
// them all the same, so two arguments leave it off.
TEST_F(X11Start, QtOptionsCountAsArguments)
{
    // The access code is the same one that turns the developer mode on when it stands alone; the
    // extra option makes it the second argument.
    Start({"-reverse", TESSARO_ACCESS_CODE});
    ASSERT_TRUE(QTest::qWaitFor([this] { return HasMainWindow(ShownTitles()); }, 20000))
        << "shown: " << ::testing::PrintToString(ShownTitles());
    // The developer mode runs before the main window is mapped: by now it would have acted.
    EXPECT_EQ(ShownTitles().size(), 1u) << "only the main window: " << ::testing::PrintToString(ShownTitles());
    // The copy in dist is the other trace of the developer mode, so its absence is checked as well
    // as the missing debug window.
    EXPECT_TRUE(Copies().isEmpty()) << Copies().join(' ').toStdString();
}

// What any window manager that honours the hints reads: one size only, and of the
// functions and decorations neither minimise nor maximise.
TEST_F(X11Start, TheWindowAsksForOneSizeAndNoMinimiseOrMaximise)
{
    const xcb_window_t main = StartAndFindMainWindow();
    ASSERT_NE(main, XCB_WINDOW_NONE);

    // WM_SIZE_HINTS: flags, four obsolete words, then minimum and maximum size.
    const std::vector<std::uint32_t> size = Words(main, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS);
    ASSERT_GE(size.size(), 9u);
    constexpr std::uint32_t kMinSize = 1u << 4, kMaxSize = 1u << 5;
    EXPECT_EQ(size[0] & (kMinSize | kMaxSize), kMinSize | kMaxSize);
    EXPECT_EQ(size[5], 349u);
    EXPECT_EQ(size[6], 186u);
    EXPECT_EQ(size[7], 349u);
    EXPECT_EQ(size[8], 186u);

    // _MOTIF_WM_HINTS: flags, functions, decorations.
    const xcb_atom_t motif = Atom("_MOTIF_WM_HINTS");
    const std::vector<std::uint32_t> mwm = Words(main, motif, motif);
    ASSERT_GE(mwm.size(), 3u);
    constexpr std::uint32_t kFunctionsGiven = 1, kDecorationsGiven = 2;
    constexpr std::uint32_t kAll = 1, kMinimise = 8, kMaximise = 16, kClose = 32;      // functions
    constexpr std::uint32_t kDecorMinimise = 32, kDecorMaximise = 64, kDecorMenu = 16; // decorations
    ASSERT_EQ(mwm[0] & (kFunctionsGiven | kDecorationsGiven), kFunctionsGiven | kDecorationsGiven);
    EXPECT_EQ(mwm[1] & (kAll | kMinimise | kMaximise), 0u) << "functions " << mwm[1];
    EXPECT_NE(mwm[1] & kClose, 0u);
    EXPECT_EQ(mwm[2] & (kAll | kDecorMinimise | kDecorMaximise), 0u) << "decorations " << mwm[2];
    EXPECT_NE(mwm[2] & kDecorMenu, 0u);
}

// A real window manager's reading of those hints: the actions it offers the user,
// and a maximise request (a pager's, a keyboard shortcut's) left unheard. Each
// window manager honours its own share of the hints: openbox the size hints (it
// leaves the minimise button to every window on purpose), icewm the Motif ones.
void X11Start::CheckUnderWindowManager(const char* name, std::initializer_list<const char*> absent)
{
    const QString wm = xserver_.StartWindowManager(QString::fromLatin1(name));
    if (wm == QString::fromLatin1(name) + QStringLiteral(" is not installed"))
        GTEST_SKIP() << wm.toStdString();
    ASSERT_TRUE(wm.isEmpty()) << wm.toStdString();
    const xcb_window_t main = StartAndFindMainWindow();
    ASSERT_NE(main, XCB_WINDOW_NONE);

    const xcb_atom_t allowed = Atom("_NET_WM_ALLOWED_ACTIONS");
    std::set<std::string> actions;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            actions.clear();
            for (const std::uint32_t a : Words(main, allowed, XCB_ATOM_ATOM))
                actions.insert(AtomName(a));
            return actions.count("_NET_WM_ACTION_CLOSE") == 1;
        },
        10000))
        << ::testing::PrintToString(actions);
    for (const char* action : absent)
        EXPECT_EQ(actions.count(action), 0u) << action << " in " << ::testing::PrintToString(actions);
    EXPECT_EQ(actions.count("_NET_WM_ACTION_MOVE"), 1u) << ::testing::PrintToString(actions);

    // _NET_WM_STATE request: add both maximised states.
    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = main;
    request.type = Atom("_NET_WM_STATE");
    request.data.data32[0] = 1;
    request.data.data32[1] = Atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    request.data.data32[2] = Atom("_NET_WM_STATE_MAXIMIZED_VERT");
    request.data.data32[3] = 1;
    xcb_send_event(conn_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&request));
    xcb_flush(conn_);
    QTest::qWait(300);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, main), nullptr));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 349);
    EXPECT_EQ(g->height, 186);
    for (const std::uint32_t a : Words(main, Atom("_NET_WM_STATE"), XCB_ATOM_ATOM))
        EXPECT_EQ(AtomName(a).find("MAXIMIZED"), std::string::npos) << AtomName(a);
}

TEST_F(X11Start, OpenboxOffersNoMaximiseOrResize)
{
    CheckUnderWindowManager("openbox",
                            {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"});
}

TEST_F(X11Start, IcewmOffersNoMinimiseOrMaximise)
{
    CheckUnderWindowManager(
        "icewm", {"_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"});
}

// A session manager's SIGTERM at idle ends the program as EXIT would, at once: the
// close sequence has written the settings file. The design allows well under 100 ms;
// the bound here leaves room for a loaded machine and the sanitizers, and still
// catches a program that lingers for seconds.
TEST_F(X11Start, SigtermAtIdleEndsTheProgramPromptly)
{
    ASSERT_NE(StartAndFindMainWindow(), XCB_WINDOW_NONE);
    QTest::qWait(500); // past the device link's start: idle
    const QString ini = work_.filePath("bin/Tessaro_Update.ini");
    QFile::remove(ini);
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    ASSERT_EQ(::kill(static_cast<pid_t>(program_.processId()), SIGTERM), 0);
    ASSERT_TRUE(program_.waitForFinished(5000));
    const qint64 ms = sinceSignal.elapsed();
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0);
    EXPECT_LT(ms, 1000) << "ended " << ms << " ms after SIGTERM";
    RecordProperty("ExitAfterSigtermMs", static_cast<int>(ms));
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << ini.toStdString();
    EXPECT_TRUE(file.readAll().contains("[Main]"));
}

} // namespace
