#include "common/run_loop.h"

#include "common/run_loop_parts.h"

#include <algorithm>

namespace tessaro {

namespace {

// Destroying one stops its entry; the entry itself may outlive it for the rest of a
// pass (or the loop may have gone first), so only the entry is touched.
template <class Entry>
class Registration final : public LoopRegistration {
public:
    explicit Registration(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Registration() override
    {
        if (auto e = entry_.lock()) {
            e->active = false;
            // A function that ends its own registration is still running: the pass drops it after.
            if (!e->running)
                e->fn = nullptr;
        }
    }

private:
    std::weak_ptr<Entry> entry_;
};

template <class Entry>
void CallGuarded(Entry& e)
{
    e.running = true;
    e.fn();
    e.running = false;
    if (!e.active)
        e.fn = nullptr;
}

template <class Entry>
void Prune(std::vector<std::shared_ptr<Entry>>& entries)
{
    std::erase_if(entries, [](const std::shared_ptr<Entry>& e) { return !e->active && !e->running; });
}

} // namespace

void RunLoop::Post(std::function<void()> fn)
{
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    Wake();
}

std::unique_ptr<LoopRegistration> RunLoop::StartTimer(std::chrono::milliseconds delay, bool repeat,
                                                      std::function<void()> fn)
{
    auto t = std::make_shared<Timer>();
    t->interval = std::max(delay, std::chrono::milliseconds(0));
    t->due = Clock::now() + t->interval;
    t->repeat = repeat;
    t->fn = std::move(fn);
    timers_.push_back(t);
    return std::make_unique<Registration<Timer>>(t);
}

std::unique_ptr<LoopRegistration> RunLoop::Watch(NativeWaitable waitable, std::function<void()> fn)
{
    auto w = std::make_shared<Waiter>();
    w->waitable = waitable;
    w->fn = std::move(fn);
    waiters_.push_back(w);
    return std::make_unique<Registration<Waiter>>(w);
}

bool RunLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    if (done())
        return true;
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    for (;;) {
        Pass(deadline);
        if (done())
            return true;
        if (Clock::now() >= deadline)
            return false;
    }
}

int RunLoop::Run()
{
    // A Quit that came before Run ends it at once: a thread may quit before main runs.
    while (!quit_.exchange(false))
        Pass(Clock::time_point::max());
    return quitCode_;
}

void RunLoop::Quit(int code)
{
    quitCode_ = code;
    quit_ = true;
    Wake();
}

void RunLoop::Pass(Clock::time_point deadline)
{
    Prune(timers_);
    Prune(waiters_);
    auto until = deadline;
    bool posted;
    {
        std::lock_guard lock(mutex_);
        posted = !posted_.empty();
    }
    if (posted)
        until = Clock::now();
    else
        for (const auto& t : timers_)
            if (t->active && !t->running)
                until = std::min(until, t->due);

    std::vector<std::shared_ptr<Waiter>> ready;
    Wait(until, ready);
    RunDueTimers();
    for (const auto& w : ready)
        if (w->active && !w->running)
            CallGuarded(*w);
    RunOnePosted();
}

void RunLoop::RunDueTimers()
{
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Timer>> due;
    for (const auto& t : timers_)
        if (t->active && !t->running && t->due <= now)
            due.push_back(t);
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
    for (const auto& t : due) {
        // An earlier timer's function may have stopped this one, or run a nested pass that fired it.
        if (!t->active || t->running || t->due > now)
            continue;
        if (t->repeat)
            // A loop that fell behind fires once and keeps the interval from now.
            t->due = std::max(t->due + t->interval, now);
        else
            t->active = false;
        CallGuarded(*t);
    }
}

bool RunLoop::RunOnePosted()
{
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        if (posted_.empty())
            return false;
        fn = std::move(posted_.front());
        posted_.pop_front();
    }
    fn();
    return true;
}

} // namespace tessaro
