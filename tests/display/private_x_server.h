#pragma once
// An X server of the test's own (Xvfb on a free display), and on request a window
// manager on it, so tests of real X windows need no display from their caller and
// never touch the desktop they run on.
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tessaro::test {

class PrivateXServer {
public:
    PrivateXServer() = default;
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;
    ~PrivateXServer()
    {
        Stop(windowManager_);
        Stop(server_);
    }

    // Empty on success, else why there is no server.
    QString Start()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return QStringLiteral("Xvfb is not installed");
        // -displayfd picks a free display and prints its number.
        server_.start(xvfb, {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        if (!server_.waitForStarted(5000))
            return QStringLiteral("Xvfb did not start");
        if (!QTest::qWaitFor([this] { return server_.canReadLine(); }, 10000))
            return QStringLiteral("Xvfb named no display");
        display_ = ":" + QString::fromLatin1(server_.readLine().trimmed());
        return {};
    }

    // Starts the named window manager on the server and waits until it has taken
    // the screen (it announces itself on the root window). Empty on success.
    QString StartWindowManager(const QString& name)
    {
        const QString exe = QStandardPaths::findExecutable(name);
        if (exe.isEmpty())
            return name + QStringLiteral(" is not installed");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        windowManager_.setProcessEnvironment(env);
        windowManager_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        windowManager_.start(exe, {});
        if (!windowManager_.waitForStarted(5000))
            return name + QStringLiteral(" did not start");
        xcb_connection_t* conn = xcb_connect(display_.toLatin1().constData(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        const xcb_atom_t check = InternAtom(conn, "_NET_SUPPORTING_WM_CHECK");
        const bool up = QTest::qWaitFor(
            [&] {
                std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> r(
                    xcb_get_property_reply(conn, xcb_get_property(conn, 0, root, check, XCB_ATOM_WINDOW, 0, 1),
                                           nullptr),
                    &std::free);
                return r && xcb_get_property_value_length(r.get()) == 4;
            },
            10000);
        xcb_disconnect(conn);
        return up ? QString() : name + QStringLiteral(" did not take the screen");
    }

    const QString& Display() const { return display_; }

    static xcb_atom_t InternAtom(xcb_connection_t* conn, const char* name)
    {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
            xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                  nullptr),
            &std::free);
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

private:
    static void Stop(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QProcess server_;
    QProcess windowManager_;
    QString display_;
};

} // namespace tessaro::test
