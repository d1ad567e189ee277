// The same cases on every loop the core may run on: its own RunLoop and, where Qt
// is built, the Qt loop of the Linux window.
#include "common/run_loop.h"
#include "platform/thread_post.h"
#ifdef TESSARO_TEST_QT_LOOP
#include "platform/qt/qt_event_loop.h"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Something a loop can watch, raised and cleared by the test: a pipe's read end,
// or a manual-reset event.
class Signal {
public:
    Signal()
    {
#ifdef _WIN32
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
#else
        EXPECT_EQ(pipe(fds_), 0);
#endif
    }
    ~Signal()
    {
#ifdef _WIN32
        CloseHandle(event_);
#else
        close(fds_[0]);
        close(fds_[1]);
#endif
    }
    NativeWaitable Waitable() const
    {
#ifdef _WIN32
        return event_;
#else
        return fds_[0];
#endif
    }
    void Raise()
    {
#ifdef _WIN32
        SetEvent(event_);
#else
        const char c = 1;
        EXPECT_EQ(write(fds_[1], &c, 1), 1);
#endif
    }
    void Clear()
    {
#ifdef _WIN32
        ResetEvent(event_);
#else
        char c;
        EXPECT_EQ(read(fds_[0], &c, 1), 1);
#endif
    }

private:
#ifdef _WIN32
    HANDLE event_ = nullptr;
#else
    int fds_[2] = {-1, -1};
#endif
};

template <class Loop>
class EventLoopTest : public ::testing::Test {
protected:
    Loop loop; // current on this thread for the test

    // Runs the loop for a while with nothing to wait for: what is due meanwhile runs.
    void RunFor(std::chrono::milliseconds span)
    {
        loop.RunUntil([] { return false; }, span);
    }
};

#ifdef TESSARO_TEST_QT_LOOP
using Loops = ::testing::Types<RunLoop, QtEventLoop>;
#else
using Loops = ::testing::Types<RunLoop>;
#endif

class LoopNames {
public:
    template <class T>
    static std::string GetName(int)
    {
        return std::is_same_v<T, RunLoop> ? "RunLoop" : "QtEventLoop";
    }
};
TYPED_TEST_SUITE(EventLoopTest, Loops, LoopNames);

TYPED_TEST(EventLoopTest, IsCurrentWhileItLivesAndThePreviousAfter)
{
    EventLoop* outer = EventLoop::Current();
    EXPECT_EQ(outer, &this->loop);
    {
        TypeParam inner;
        EXPECT_EQ(EventLoop::Current(), &inner);
        EXPECT_EQ(&CurrentLoop(), &inner);
    }
    EXPECT_EQ(EventLoop::Current(), outer);
}

// Functions posted from many threads at once all run, on the loop's thread, each
// thread's in the order it posted them.
TYPED_TEST(EventLoopTest, PostsFromManyThreadsRunOnTheLoopThreadInEachThreadsOrder)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    const auto loopThread = std::this_thread::get_id();
    std::vector<int> next(kThreads, 0);
    int ran = 0;
    bool inOrder = true;
    bool onLoopThread = true;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                this->loop.Post([&, t, i] {
                    inOrder = inOrder && next[t] == i;
                    next[t] = i + 1;
                    onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
                    ++ran;
                });
        });
    const bool all = this->loop.RunUntil([&] { return ran == kThreads * kEach; }, 10s);
    for (auto& p : posters)
        p.join();
    EXPECT_TRUE(all) << ran << " ran";
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(onLoopThread);
}

// A function that runs the loop lets the ones posted after it run inside, in order;
// a function posted to this thread's loop runs after all that were posted before.
TYPED_TEST(EventLoopTest, AFunctionThatRunsTheLoopLetsTheLaterOnesRunInOrder)
{
    std::vector<std::string> log;
    this->loop.Post([&] {
        log.push_back("a");
        this->loop.Post([&] { log.push_back("d"); });
        const bool nested = this->loop.RunUntil([&] { return log.size() >= 4; }, 5s);
        log.push_back(nested ? "a done" : "a timed out");
    });
    this->loop.Post([&] { log.push_back("b"); });
    this->loop.Post([&] { log.push_back("c"); });
    ASSERT_TRUE(this->loop.RunUntil([&] { return log.size() == 5; }, 5s));
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d", "a done"}));
}

TYPED_TEST(EventLoopTest, TimersFireOnceRepeatAndStopWhenTheirRegistrationGoes)
{
    int single = 0, repeating = 0, selfStopped = 0, stoppedEarly = 0;
    auto singleTimer = this->loop.StartTimer(5ms, false, [&] { ++single; });
    auto repeatTimer = this->loop.StartTimer(5ms, true, [&] { ++repeating; });
    std::unique_ptr<LoopRegistration> selfTimer;
    selfTimer = this->loop.StartTimer(5ms, true, [&] {
        if (++selfStopped == 3)
            selfTimer.reset(); // ends itself from inside its own call
    });
    auto earlyTimer = this->loop.StartTimer(30ms, false, [&] { ++stoppedEarly; });
    earlyTimer.reset();

    ASSERT_TRUE(this->loop.RunUntil([&] { return repeating >= 6 && selfStopped >= 3; }, 5s));
    this->RunFor(60ms);
    EXPECT_EQ(single, 1);
    EXPECT_GE(repeating, 8);
    EXPECT_EQ(selfStopped, 3);
    EXPECT_EQ(selfTimer, nullptr);
    EXPECT_EQ(stoppedEarly, 0);
}

// Timers due together: the first one's function ends the second's registration,
// and the second is not called, though it was due in the same pass.
TYPED_TEST(EventLoopTest, ATimerEndedByAnotherDueWithItIsNeverCalled)
{
    std::unique_ptr<LoopRegistration> second;
    bool firstRan = false, secondRan = false;
    auto first = this->loop.StartTimer(10ms, false, [&] {
        firstRan = true;
        second.reset();
    });
    second = this->loop.StartTimer(10ms, false, [&] { secondRan = true; });
    // Both fall due while the loop is busy elsewhere.
    std::this_thread::sleep_for(20ms);
    this->RunFor(40ms);
    EXPECT_TRUE(firstRan);
    EXPECT_FALSE(secondRan);
}

TYPED_TEST(EventLoopTest, AWatchIsCalledWhileItsWaitableIsReadyAndNotAfterItGoes)
{
    Signal signal;
    int calls = 0;
    auto watch = this->loop.Watch(signal.Waitable(), [&] {
        ++calls;
        signal.Clear();
    });
    this->RunFor(20ms);
    EXPECT_EQ(calls, 0) << "called with nothing to read";

    signal.Raise();
    ASSERT_TRUE(this->loop.RunUntil([&] { return calls == 1; }, 5s));
    signal.Raise();
    ASSERT_TRUE(this->loop.RunUntil([&] { return calls == 2; }, 5s));

    watch.reset();
    signal.Raise();
    this->RunFor(30ms);
    EXPECT_EQ(calls, 2);

    // One that ends itself from inside its call, the waitable left ready.
    int selfCalls = 0;
    std::unique_ptr<LoopRegistration> self;
    self = this->loop.Watch(signal.Waitable(), [&] {
        ++selfCalls;
        self.reset();
    });
    this->RunFor(40ms);
    EXPECT_EQ(selfCalls, 1);
}

TYPED_TEST(EventLoopTest, RunUntilTellsATimeoutAndNests)
{
    EXPECT_TRUE(this->loop.RunUntil([] { return true; }, 0ms)) << "a condition that holds is told at once";

    auto start = Steady::now();
    EXPECT_FALSE(this->loop.RunUntil([] { return false; }, 50ms));
    const auto waited = Steady::now() - start;
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 2s);

    // A timer's function runs the loop itself: the inner wait times out on its
    // own, the outer one goes on and ends when its condition holds.
    bool innerTimedOut = false, innerHeld = false, outerDone = false;
    bool later = false;
    auto laterTimer = this->loop.StartTimer(60ms, false, [&] { later = true; });
    auto nesting = this->loop.StartTimer(0ms, false, [&] {
        innerTimedOut = !this->loop.RunUntil([] { return false; }, 20ms);
        innerHeld = this->loop.RunUntil([&] { return later; }, 5s);
        this->loop.Post([&] { outerDone = true; });
    });
    EXPECT_TRUE(this->loop.RunUntil([&] { return outerDone; }, 5s));
    EXPECT_TRUE(innerTimedOut);
    EXPECT_TRUE(innerHeld);
}

// A function queued for a ThreadPost that went before it ran is dropped: it would
// reach into the object that owned the ThreadPost.
TYPED_TEST(EventLoopTest, AFunctionPostedToAGoneThreadPostIsDropped)
{
    int kept = 0, dropped = 0;
    auto post = std::make_unique<ThreadPost>(this->loop);
    std::thread sender([&] { post->Post([&] { ++kept; }); });
    sender.join();
    ASSERT_TRUE(this->loop.RunUntil([&] { return kept == 1; }, 5s));

    std::thread late([&] { post->Post([&] { ++dropped; }); });
    late.join();
    post.reset();
    this->RunFor(30ms);
    EXPECT_EQ(dropped, 0);
}

TEST(RunLoop, RunEndsWithTheCodeQuitGaveFromAnotherThread)
{
    RunLoop loop;
    loop.Quit(3); // before Run: not lost
    EXPECT_EQ(loop.Run(), 3);

    int ran = 0;
    loop.Post([&] { ++ran; });
    std::thread quitter([&] {
        std::this_thread::sleep_for(20ms);
        loop.Quit(7);
    });
    EXPECT_EQ(loop.Run(), 7);
    quitter.join();
    EXPECT_EQ(ran, 1);
}

#ifdef _WIN32
// The window messages of the loop's thread are dispatched on its passes, as a
// window and its message-only windows need.
TEST(RunLoop, DispatchesTheThreadsWindowMessages)
{
    RunLoop loop;
    static int received = 0;
    WNDCLASSW cls{};
    cls.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        if (msg == WM_APP)
            ++received;
        return DefWindowProcW(hwnd, msg, w, l);
    };
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"TessaroRunLoopTest";
    ASSERT_NE(RegisterClassW(&cls), 0);
    HWND window = CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance,
                                  nullptr);
    ASSERT_NE(window, nullptr);
    std::thread poster([window] { PostMessageW(window, WM_APP, 0, 0); });
    poster.join();
    EXPECT_TRUE(loop.RunUntil([] { return received == 1; }, 5s));
    DestroyWindow(window);
    UnregisterClassW(cls.lpszClassName, cls.hInstance);
}
#endif

} // namespace
} // namespace tessaro
