// Where udev is not there, the port is not known.
#include "platform/usb_port.h"

namespace tessaro::hid {

std::string UsbPortOfNode(const std::string&)
{
    return {};
}

} // namespace tessaro::hid
