// The window program as started by a user, on its own X server: what the window
// system sees of the titles, and which command line turns the developer mode on.
#include "build_config.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <string>

namespace {

// xcb hands out replies allocated with malloc and leaves them to the caller, so they need free and
// not delete.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Gives each test an X server, a connection to it and a program folder of its own. The test then
// starts the program with Start() and watches it from outside, as a second client of the same
// server. A window takes a while to appear, so the tests poll the titles before checking anything
// else.
class X11Start : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        // A skip leaves SetUp at once and the test body does not run, but TearDown still does. The
        // same holds for a failed assertion here, so TearDown has to cope with a half-built
        // fixture.
        if (xvfb.isEmpty())
            GTEST_SKIP() << "Xvfb is not installed";
        // -displayfd picks a free display and prints its number.
        server_.start(xvfb, {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        ASSERT_TRUE(server_.waitForStarted(5000));
        // The line arrives when the server is ready for clients, so it serves as the start signal
        // too. A line of "5" and a newline becomes the display name ":5".
        ASSERT_TRUE(QTest::qWaitFor([this] { return server_.canReadLine(); }, 10000)) << "Xvfb did not start";
        display_ = ":" + QString::fromLatin1(server_.readLine().trimmed());
        conn_ = xcb_connect(display_.toLatin1().constData(), nullptr);
        // A failed connect still gives a non-null connection object, so the error has to be asked
        // for; TearDown disconnects it in either case.
        ASSERT_EQ(xcb_connection_has_error(conn_), 0);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        utf8_ = Atom("UTF8_STRING");
        netWmName_ = Atom("_NET_WM_NAME");

        // The development environment: a window of its class, title irrelevant.
        const xcb_window_t ide = xcb_generate_id(conn_);
        // Created but not mapped: it can be found by its class, yet it does not count among the
        // shown titles.
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, ide, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        // WM_CLASS holds two strings, instance and class, each closed by a zero byte. Adding the
        // zeros as characters keeps them in the length: a class of three letters gives 4 + 4 = 8
        // bytes.
        const std::string cls = std::string("ide") + '\0' + TESSARO_IDE_WINDOW_CLASS + '\0';
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, ide, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(cls.size()), cls.data());
        // Requests are buffered and answered in order. Waiting for the reply to this harmless one
        // makes sure the window and its class exist on the server before the program starts.
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));

        // A copy of the program in a folder of its own, so its settings file lands there.
        ASSERT_TRUE(work_.isValid());
        ASSERT_TRUE(QDir(work_.path()).mkpath("bin"));
        // The developer mode puts its copy of the program here, where Copies() looks for it.
        ASSERT_TRUE(QDir(work_.path()).mkpath("dist"));
        exe_ = work_.filePath("bin/tessaro-update");
        ASSERT_TRUE(QFile::copy(TESSARO_UPDATE_EXE, exe_));
        // The copy must be executable by its owner whatever mode the built file had.
        QFile(exe_).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Ends things in the order of their dependence: the program, then this connection, then the
    // server both were using. Each step checks whether there is anything to end, since SetUp may
    // have stopped early.
    void TearDown() override
    {
        if (program_.state() != QProcess::NotRunning) {
            program_.kill();
            program_.waitForFinished(5000);
        }
        if (conn_)
            xcb_disconnect(conn_);
        if (server_.state() != QProcess::NotRunning) {
            server_.terminate();
            // The server gets five seconds to leave on its own before it is killed.
            if (!server_.waitForFinished(5000))
                server_.kill();
        }
    }

    // A failed assertion in here leaves only this function; the test goes on and then fails at its
    // wait for the titles.
    void Start(const QStringList& args)
    {
        // Starts from the environment of the test run and replaces what would lead the program
        // elsewhere: the user's own display, another Qt platform such as offscreen, and the user's
        // configuration folder.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_CONFIG_HOME", work_.filePath("config"));
        env.remove("TESSARO_DEMO");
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
        // A multiset keeps two windows with the same title apart in the count, and its sorting
        // gives the tests a fixed order.
        std::multiset<std::string> titles;
        // Looking at the direct children of the root is enough: no window manager runs on this
        // server, so nothing wraps the program's windows in frames.
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
        if (!tree)
            return titles;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
                conn_, xcb_get_window_attributes(conn_, children[i]), nullptr));
            // A window can vanish between the two requests, which leaves no reply, and it is then
            // passed over. A shown window without a title is still counted, as an empty string.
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

    QStringList Copies() const { return QDir(work_.filePath("dist")).entryList(QDir::Files); }

    QProcess server_;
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
    // The two windows appear at different moments, so the wait asks for both.
    ASSERT_TRUE(QTest::qWaitFor([this] { return ShownTitles().count("Debug") == 1 && HasMainWindow(ShownTitles()); },
                                20000))
        << "shown: " << ::testing::PrintToString(ShownTitles());
    for (const bool legacy : {false, true}) {
        const auto titles = ShownTitles(legacy);
        ASSERT_EQ(titles.size(), 2u) << ::testing::PrintToString(titles);
        // D sorts before T, so the debug window comes first and the main window last.
        EXPECT_EQ(*titles.begin(), "Debug");
        // The digits may be hexadecimal: v1.3.0 and v1.A.0 both match.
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

} // namespace
