// The descriptor table grown ahead of many units, in a child process each, since
// a lowered hard limit cannot be raised again.
#include "platform/descriptor_table.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tessaro::test {
namespace {

// The kernel's size of this process's descriptor table. No allocation: it runs
// in a child forked from a process with threads.
long TableSize()
{
    static char text[8192];
    const int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0)
        return -1;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = 0;
    const char* line = std::strstr(text, "FDSize:");
    return line ? std::strtol(line + 7, nullptr, 10) : -1;
}

struct Case {
    const char* name;
    rlim_t soft, hard;
    int asked, fits;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class DescriptorTable : public ::testing::TestWithParam<Case> {};

TEST_P(DescriptorTable, GrowsOnceWithinTheLimits)
{
    const Case c = GetParam();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes tell what went wrong: 1 setup, 2 count, 3 limit, 4 table, 5 a descriptor below the count.
        rlimit limit{c.soft, c.hard};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(1);
        if (hid::ReserveDescriptors(c.asked) != c.fits)
            _exit(2);
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        if (c.fits > 0 && now.rlim_cur < static_cast<rlim_t>(c.fits))
            _exit(3);
        if (c.fits > 0 && TableSize() < c.fits)
            _exit(4);
        if (c.fits > 0 && dup2(0, c.fits - 1) != c.fits - 1)
            _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(, DescriptorTable,
                         ::testing::Values(Case{"WithinTheSoftLimit", 4096, 4096, 1500, 1500},
                                           Case{"SoftLimitRaised", 64, 2048, 1500, 1500},
                                           Case{"BoundedByTheHardLimit", 64, 700, 1500, 700},
                                           Case{"NothingAsked", 64, 64, 0, 0}),
                         [](const auto& instance) { return std::string(instance.param.name); });

} // namespace
} // namespace tessaro::test
