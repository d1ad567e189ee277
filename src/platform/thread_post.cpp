/*
 * Queued functions share the alive flag and check it before running.
 */
#include "platform/thread_post.h"

namespace tessaro {

void ThreadPost::Post(std::function<void()> fn)
{
    loop_.Post([alive = alive_, fn = std::move(fn)] {
        if (*alive)
            fn();
    });
}

} // namespace tessaro
