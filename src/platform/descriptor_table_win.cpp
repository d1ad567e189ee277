// Windows keeps no per-process table of descriptors that grows as handles are
// opened, and sets no open-file limit to raise: every count fits.
#include "platform/descriptor_table.h"

namespace tessaro::hid {

int ReserveDescriptors(int count)
{
    return count;
}

} // namespace tessaro::hid
