#pragma once
// The least event loop the Windows tests need: functions posted from any thread,
// run by RunUntil on the thread that made it. No timers or watches: the code under
// test here posts only.
#include "common/event_loop.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace tessaro::test {

class PostOnlyLoop final : public EventLoop {
public:
    PostOnlyLoop() : scope_(*this) {}

    void Post(std::function<void()> fn) override
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(fn));
        }
        wake_.notify_one();
    }
    std::unique_ptr<LoopRegistration> StartTimer(std::chrono::milliseconds, bool, std::function<void()>) override
    {
        std::abort();
    }
    std::unique_ptr<LoopRegistration> Watch(NativeWaitable, std::function<void()>) override { std::abort(); }

    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_until(lock, end, [this] { return !queue_.empty(); }))
                return done();
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            fn();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    CurrentLoopScope scope_;
};

} // namespace tessaro::test
