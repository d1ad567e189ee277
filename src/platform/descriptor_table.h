#pragma once

namespace tessaro::hid {

// Grows this process's file-descriptor table so that `count` descriptors fit at
// once, raising the soft open-file limit towards the hard one where it is lower;
// returns the count that now fits. Linux doubles the table as descriptors are
// opened, and while other threads exist each doubling waits for an RCU grace
// period (tens of milliseconds): a program about to open many descriptors from
// worker threads grows it once before they start.
int ReserveDescriptors(int count);

} // namespace tessaro::hid
