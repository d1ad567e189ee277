// Tells whether a udev daemon listens at the control socket path given, as the
// backend decides it: exit status 0 when one listens, 1 when none does.
#include "platform/udev_daemon.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CONTROL-SOCKET\n", argv[0]);
        return 2;
    }
    return tessaro::hid::UdevDaemonListens(argv[1]) ? 0 : 1;
}
