/*
 * Runs the core's event loop on Qt's. Post puts a function in a queue under the mutex and sends
 * one queued event for it; RunOne then takes one function from the front on the loop's thread.
 * Timers and watches are objects that own their Qt counterpart, so destroying the returned
 * registration ends its callbacks. RunUntil processes events in place until its condition holds or
 * the time is up.
 */
#include "platform/qt/qt_event_loop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaMethod>
#include <QThread>
#include <QTimer>
#ifndef _WIN32
#include <QSocketNotifier>
#else
#include <QWinEventNotifier>
#endif

namespace tessaro {

namespace {

class QtTimer final : public LoopRegistration {
public:
    QtTimer(std::chrono::milliseconds delay, bool repeat, std::function<void()> fn)
    {
        // Without repeat the timer fires once; the registration still has to be kept until then,
        // since its destruction stops the timer.
        timer_.setSingleShot(!repeat);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [fn = std::move(fn)] { fn(); });
        timer_.start(delay);
    }

private:
    QTimer timer_;
};

class QtWatch final : public LoopRegistration {
public:
    QtWatch(NativeWaitable waitable, std::function<void()> fn)
#ifndef _WIN32
        : notifier_(waitable, QSocketNotifier::Read)
    {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [fn = std::move(fn)] { fn(); });
    }
    QSocketNotifier notifier_;
#else
        : notifier_(waitable)
    {
        QObject::connect(&notifier_, &QWinEventNotifier::activated, [fn = std::move(fn)] { fn(); });
    }
    QWinEventNotifier notifier_;
#endif
};

} // namespace

QtEventLoop::QtEventLoop() : current_(*this) {}

QtEventLoop::~QtEventLoop() = default;

void QtEventLoop::Post(std::function<void()> fn)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    // One event per function, so a function that runs the event loop lets the later ones run.
    static const QMetaMethod runOne = staticMetaObject.method(staticMetaObject.indexOfSlot("RunOne()"));
    runOne.invoke(this, Qt::QueuedConnection);
}

void QtEventLoop::RunOne()
{
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty())
            return;
        // Moved out under the lock but called after it is released, so the function may itself
        // call Post without deadlocking on the mutex.
        fn = std::move(queue_.front());
        queue_.pop_front();
    }
    fn();
}

std::unique_ptr<LoopRegistration> QtEventLoop::StartTimer(std::chrono::milliseconds delay, bool repeat,
                                                          std::function<void()> fn)
{
    return std::make_unique<QtTimer>(delay, repeat, std::move(fn));
}

std::unique_ptr<LoopRegistration> QtEventLoop::Watch(NativeWaitable waitable, std::function<void()> fn)
{
    return std::make_unique<QtWatch>(waitable, std::move(fn));
}

bool QtEventLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // A condition that already holds succeeds before any event is processed, even with a zero
    // timeout.
    if (done())
        return true;
    bool expired = false;
    // The timer wakes the dispatcher's wait at the deadline.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, [&expired] { expired = true; });
    deadline.start(timeout);
    QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
    // The condition is tested before the deadline, so one that comes true in the same pass as the
    // timeout still counts as success.
    while (!done()) {
        if (expired)
            return false;
        dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace tessaro
