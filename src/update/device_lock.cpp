/*
 * Words the refusal that the POSIX and Windows locks share.
 */
#include "update/device_lock.h"

namespace tessaro {

std::string InUseText(const std::string& serial)
{
    return serial + " is in use by another update";
}

} // namespace tessaro
