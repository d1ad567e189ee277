// Preloaded after the seam below hidapi into the shipped command line (the
// `cli-update` section): as the process starts, it plugs one TESSARO with an
// older Bios behind a hidraw node of the seam, so the program's own hidapi
// backend, hidraw readers and update run on it as on a real unit. The unit's
// serial is TESSARO_BENCH_SEAM_UNIT; without it nothing is plugged.
#include "device/com_hid.h"
#include "hiddouble/hid_double.h"
#include "sim/tessaro_model.h"
#include "update/firmware_image.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct PlugAtStart {
    PlugAtStart()
    {
        const char* serial = std::getenv("TESSARO_BENCH_SEAM_UNIT");
        if (serial == nullptr)
            return;
        using namespace tessaro;
        sim::TessaroConfig config;
        config.firmware = MakeSyntheticImage(kSampleImageSize, 1, 2, kSampleEndOffset, "TESSARO OLD", 99);
        const std::string text(serial);
        hiddouble::Plug(
            {kTessaroVendorId, kTessaroProductId, kTessaroVersion, std::u16string(text.begin(), text.end()), {}},
            std::make_shared<sim::TessaroModel>(std::move(config)));
    }
};

const PlugAtStart plugAtStart;

} // namespace
