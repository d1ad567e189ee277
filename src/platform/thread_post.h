#pragma once
#include "common/event_loop.h"

#include <functional>
#include <memory>

namespace tessaro {

// Runs functions handed over from any thread on the thread of the loop it was made
// on, one per pass of that loop, in the order they were handed over. Lives on
// that thread.
class ThreadPost final {
public:
    ThreadPost() : ThreadPost(CurrentLoop()) {}
    explicit ThreadPost(EventLoop& loop) : loop_(loop) {}
    // The functions still queued are dropped: they may point into the owner.
    ~ThreadPost() { *alive_ = false; }
    ThreadPost(const ThreadPost&) = delete;
    ThreadPost& operator=(const ThreadPost&) = delete;

    // Any thread. A function still queued when this object goes is dropped.
    void Post(std::function<void()> fn);

    EventLoop& Loop() const { return loop_; }

private:
    EventLoop& loop_;
    // Read and cleared on the loop's thread alone; the queued functions share it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tessaro
