#pragma once
// A device link on the simulated backend with TESSARO devices attached: the common
// ground of the device, identification and update tests.
#include "device/com_hid.h"
#include "sim/sim_backend.h"
#include "sim/tessaro_model.h"
#include "support/fake_clock.h"
#include "update/firmware_image.h"

#include <QCoreApplication>
#include <QEventLoop>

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
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Firmware as an older Bios of the sample's layout would be.
inline std::vector<std::uint8_t> OldFirmware(std::uint8_t major = 1, std::uint8_t minor = 2)
{
    return MakeSyntheticImage(kSampleImageSize, major, minor, kSampleEndOffset, "TESSARO OLD", 99);
}

struct SimRig {
    std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
    FakeClock clock;

    std::shared_ptr<sim::TessaroModel> AddTessaro(std::u16string serial, sim::TessaroConfig config = {},
                                                  std::string* path = nullptr)
    {
        if (config.firmware.empty())
            config.firmware = OldFirmware();
        auto model = std::make_shared<sim::TessaroModel>(std::move(config));
        auto p = backend->Attach(TessaroAttributes(std::move(serial)), model);
        if (path)
            *path = p;
        return model;
    }
};

} // namespace tessaro::test
