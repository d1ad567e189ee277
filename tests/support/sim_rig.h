#pragma once
// What the device, identification, update and window tests share, whatever the
// units are plugged into: a TESSARO's attributes, the event pump and an older Bios.
#include "device/com_hid.h"
#include "sim/tessaro_model.h"
#include "support/fake_clock.h"
#include "update/firmware_image.h"

#include "support/loop_pump.h"

#include <memory>
#include <string>

namespace tessaro::test {

inline hid::HidDeviceInfo TessaroAttributes(std::u16string serial)
{
    hid::HidDeviceInfo info;
    info.vendorId = kTessaroVendorId;
    info.productId = kTessaroProductId;
    info.version = kTessaroVersion;
    info.serial = std::move(serial);
    return info;
}

// Lets queued notifications and deliveries run.
inline void Pump()
{
    PumpLoopRounds();
}

// Firmware as an older Bios of the sample's layout would be.
inline std::vector<std::uint8_t> OldFirmware(std::uint8_t major = 1, std::uint8_t minor = 2)
{
    return MakeSyntheticImage(kSampleImageSize, major, minor, kSampleEndOffset, "TESSARO OLD", 99);
}

} // namespace tessaro::test
