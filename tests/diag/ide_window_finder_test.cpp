#include "diag/ide_window_finder.h"

#include <QByteArray>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <cstdlib>

#ifdef TESSARO_HAVE_XCB
#include "display/private_x_server.h"

#include <memory>
#include <xcb/xcb.h>
#endif

namespace {

// Points DISPLAY elsewhere for one test and puts it back.
class DisplayOverride {
public:
    explicit DisplayOverride(const char* value) : had_(qEnvironmentVariableIsSet("DISPLAY")), old_(qgetenv("DISPLAY"))
    {
        qputenv("DISPLAY", value);
    }
    ~DisplayOverride()
    {
        if (had_)
            qputenv("DISPLAY", old_);
        else
            qunsetenv("DISPLAY");
    }

private:
    bool had_;
    QByteArray old_;
};

TEST(SystemIdeWindowFinder, NoDisplayMeansNoWindow)
{
    DisplayOverride unreachable(":4711");
    EXPECT_FALSE(tessaro::SystemIdeWindowFinder("TAppBuilder").IdeWindowPresent());
}

#ifdef TESSARO_HAVE_XCB

// Real windows on an X server of the test's own; the finder reaches it through DISPLAY.
class XcbFinderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString error = server_.Start();
        if (error == QStringLiteral("Xvfb is not installed"))
            GTEST_SKIP() << error.toStdString();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        display_ = std::make_unique<DisplayOverride>(server_.Display().toLatin1().constData());
        conn_ = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(conn_), 0);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    }
    void TearDown() override
    {
        if (conn_)
            xcb_disconnect(conn_);
    }

    xcb_window_t Create(xcb_window_t parent)
    {
        const xcb_window_t w = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, parent, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        return w;
    }
    void SetClass(xcb_window_t w, const char* instanceAndClass, std::uint32_t length)
    {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, length,
                            instanceAndClass);
        Sync();
    }
    // A round trip, so the server has the property before the finder looks.
    void Sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    tessaro::test::PrivateXServer server_;
    std::unique_ptr<DisplayOverride> display_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
};

TEST_F(XcbFinderTest, MatchesClassPartOnly)
{
    const xcb_window_t top = Create(root_);
    // WM_CLASS holds the instance and the class, each ended by a zero byte. sizeof counts both
    // parts and both zeros, 24 bytes here, where strlen would stop after devtool.
    static const char kClass[] = "devtool\0TessaroIdeProbe";
    SetClass(top, kClass, sizeof kClass);
    EXPECT_TRUE(tessaro::SystemIdeWindowFinder("TessaroIdeProbe").IdeWindowPresent());
    EXPECT_FALSE(tessaro::SystemIdeWindowFinder("devtool").IdeWindowPresent());
    EXPECT_FALSE(tessaro::SystemIdeWindowFinder("TessaroIdeProb").IdeWindowPresent());
    xcb_destroy_window(conn_, top);
}

// The frame has no class of its own, so a search of the root's direct children alone would miss
// the client one level down. Destroying the frame also destroys the client.
TEST_F(XcbFinderTest, FindsClientInsideWindowManagerFrame)
{
    const xcb_window_t frame = Create(root_);
    const xcb_window_t client = Create(frame);
    static const char kClass[] = "ide\0TessaroFramedProbe";
    SetClass(client, kClass, sizeof kClass);
    EXPECT_TRUE(tessaro::SystemIdeWindowFinder("TessaroFramedProbe").IdeWindowPresent());
    xcb_destroy_window(conn_, frame);
}

#endif

} // namespace
