#include "common/event_loop.h"

#include <cstdio>
#include <cstdlib>

namespace tessaro {

namespace {
thread_local EventLoop* currentLoop = nullptr;
}

EventLoop* EventLoop::Current()
{
    return currentLoop;
}

void EventLoop::SetCurrent(EventLoop* loop)
{
    currentLoop = loop;
}

CurrentLoopScope::CurrentLoopScope(EventLoop& loop) : previous_(EventLoop::Current())
{
    EventLoop::SetCurrent(&loop);
}

CurrentLoopScope::~CurrentLoopScope()
{
    EventLoop::SetCurrent(previous_);
}

EventLoop& CurrentLoop()
{
    EventLoop* loop = EventLoop::Current();
    if (!loop) {
        std::fputs("internal error: no event loop is current on this thread\n", stderr);
        std::abort();
    }
    return *loop;
}

} // namespace tessaro
