// A process that takes one device's lock as every update does and holds it until
// its standard input closes: "held", or "refused: <error>", on standard output.
#include "update/device_lock.h"

#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PATH SERIAL\n", argv[0]);
        return 2;
    }
    tessaro::DeviceLockResult r = tessaro::SystemDeviceLocks().TryLock(argv[1], argv[2]);
    if (!r.lock) {
        std::printf("refused: %s\n", r.error.c_str());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}
