#include "platform/descriptor_table.h"

#if defined(__unix__)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>

namespace tessaro::hid {

int ReserveDescriptors(int count)
{
#if defined(__unix__)
    rlimit files{};
    if (count <= 0 || getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 0;
    // A soft limit below the need is raised as far as the hard one allows.
    const rlim_t wanted = static_cast<rlim_t>(count);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            files = raised;
        count = static_cast<int>(std::min(wanted, files.rlim_cur));
    }
    // One descriptor placed at the top makes the kernel size the table for all below it.
    const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0)
        return 0;
    const int top = fcntl(base, F_DUPFD_CLOEXEC, count - 1);
    close(base);
    if (top < 0)
        return 0;
    close(top);
    return count;
#else
    return count; // no descriptor table to grow here
#endif
}

} // namespace tessaro::hid
