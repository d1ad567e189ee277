#include "platform/thread_post.h"

#include <QMetaMethod>

namespace tessaro {

void ThreadPost::Post(std::function<void()> fn)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    // One event per function, so a function that runs the event loop lets the later ones run.
    static const QMetaMethod runOne = staticMetaObject.method(staticMetaObject.indexOfSlot("RunOne()"));
    runOne.invoke(this, Qt::QueuedConnection);
}

void ThreadPost::RunOne()
{
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty())
            return;
        fn = std::move(queue_.front());
        queue_.pop_front();
    }
    fn();
}

} // namespace tessaro
