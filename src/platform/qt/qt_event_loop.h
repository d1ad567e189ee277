#pragma once
// The core's event loop on Qt's: for the Linux window and the Qt-based tests.
#include "common/event_loop.h"

#include <QObject>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tessaro {

// Lives on the thread that runs the Qt event loop, and is current there while it lives.
class QtEventLoop final : public QObject, public EventLoop {
    Q_OBJECT
public:
    QtEventLoop();
    ~QtEventLoop() override;

    void Post(std::function<void()> fn) override;
    std::unique_ptr<LoopRegistration> StartTimer(std::chrono::milliseconds delay, bool repeat,
                                                 std::function<void()> fn) override;
    std::unique_ptr<LoopRegistration> Watch(NativeWaitable waitable, std::function<void()> fn) override;
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;

private slots:
    void RunOne();

private:
    // The functions travel through a queue under a mutex, and the event that runs them
    // carries nothing of the sender's, so a race detector sees the hand-over.
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    CurrentLoopScope current_;
};

} // namespace tessaro
