// The port path from udev's device tree: the hidraw node's USB parent of type
// "usb_device" is named after its bus and port chain.
#include "platform/usb_port.h"

#include <libudev.h>

namespace tessaro::hid {

std::string UsbPortOfNode(const std::string& devnode)
{
    const std::size_t slash = devnode.rfind('/');
    const std::string sysname = slash == std::string::npos ? devnode : devnode.substr(slash + 1);
    if (sysname.empty())
        return {};
    udev* context = udev_new();
    if (!context)
        return {};
    std::string port;
    if (udev_device* node = udev_device_new_from_subsystem_sysname(context, "hidraw", sysname.c_str())) {
        // The parent belongs to the node: it is not unreferenced on its own.
        if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device"))
            if (const char* name = udev_device_get_sysname(usb))
                port = name;
        udev_device_unref(node);
    }
    udev_unref(context);
    return port;
}

} // namespace tessaro::hid
