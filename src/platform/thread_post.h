#pragma once
#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

namespace tessaro {

// Runs functions handed over from any thread on the thread that owns this object,
// one per pass of its event loop, in the order they were handed over.
//
// The functions travel through a queue under a mutex, and the event that runs them
// carries nothing of the sender's: a queued functor would be built on the sending
// thread and read on this one with no hand-over that a race detector can see.
class ThreadPost final : public QObject {
    Q_OBJECT
public:
    explicit ThreadPost(QObject* parent = nullptr) : QObject(parent) {}

    // Any thread. A function still queued when this object goes is dropped.
    void Post(std::function<void()> fn);

private slots:
    void RunOne();

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

} // namespace tessaro
