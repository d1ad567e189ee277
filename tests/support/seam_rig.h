#pragma once
// A device link on the shipped hidapi backend, with the distribution's
// libhidapi-hidraw below it and the seam under hidapi (libudev and the hidraw
// nodes) below that; simulated TESSAROs answer behind the nodes. It keeps the
// interface of the simulated backend's rig (Attach, Remove, SetOpenError), so a
// test reads the same on either. A test program using it links tessaro_hiddouble
// first, ahead of libudev and the C library.
#include "device/com_hid.h"
#include "hiddouble/hid_double.h"
#include "platform/hidapi_backend.h"
#include "sim/tessaro_model.h"
#include "support/fake_clock.h"
#include "support/sim_rig.h"
#include "support/udev_control.h"

#include "support/loop_pump.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace tessaro::test {

// Units come and go below hidapi; the backend the link sees is the shipped one.
// The forwarding is the price of the attach/remove calls the tests make on it.
class SeamBackend final : public hid::HidBackend {
public:
    explicit SeamBackend(const std::string& udevControlPath)
        : real_(std::make_shared<hid::HidapiBackend>(hid::HidapiBackend::Options{udevControlPath, 20}))
    {
    }

    // Plugs a unit; a null device stands for another HID device whose reports fail.
    // A path from an earlier Attach hands that node on to the new unit.
    std::string Attach(const hid::HidDeviceInfo& attributes, std::shared_ptr<sim::SimDevice> device,
                       const std::string& path = {})
    {
        return hiddouble::Plug(
            {attributes.vendorId, attributes.productId, attributes.version, attributes.serial, attributes.port},
            std::move(device), path);
    }
    void Remove(const std::string& path) { hiddouble::Unplug(path); }
    // Every open of the node is refused as the kernel would refuse it.
    void SetOpenError(const std::string& path, hid::OpenError error)
    {
        hiddouble::Faults f;
        f.openErrno = error == hid::OpenError::None           ? 0
                      : error == hid::OpenError::AccessDenied ? EACCES
                      : error == hid::OpenError::NotFound     ? ENOENT
                                                              : EIO;
        hiddouble::SetFaults(path, f);
    }
    bool IsAttached(const std::string& path)
    {
        for (const auto& d : real_->Scan())
            if (d.path == path)
                return true;
        return false;
    }

    std::vector<hid::HidDeviceInfo> Scan() override { return real_->Scan(); }
    std::unique_ptr<hid::HidHandle> Open(const std::string& path, hid::OpenError* error) override
    {
        return real_->Open(path, error);
    }
    std::unique_ptr<hid::HidHandle> OpenReader(const std::string& path, hid::OpenError* error) override
    {
        return real_->OpenReader(path, error);
    }
    void Watch(std::function<void()> onChange) override { real_->Watch(std::move(onChange)); }
    std::size_t InputReportLength(const std::string& path) override { return real_->InputReportLength(path); }
    std::vector<std::string> TakeRemovedPaths() override { return real_->TakeRemovedPaths(); }

    hid::HidapiBackend& Real() { return *real_; }

private:
    std::shared_ptr<hid::HidapiBackend> real_;
};

// Stands for /run/udev/control, listened on while "the daemon runs", so the
// backend learns of changes from the seam's udev monitor: an event is waiting on
// its fd as soon as a unit comes or goes, and the next pass of the event loop
// takes it.
struct SeamUdev {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("tessaro-seam-rig-udev-" + std::to_string(::getpid()));
    UdevControl control{path};
    SeamUdev()
    {
        hiddouble::Reset();
        control.Set(UdevControl::State::Listening);
    }
    ~SeamUdev() { hiddouble::Reset(); }
    SeamUdev(const SeamUdev&) = delete;
    SeamUdev& operator=(const SeamUdev&) = delete;
};

// Pumps events until `done` holds or five seconds pass: for what a reader thread
// hands to the UI thread.
template <typename F>
bool PumpFor(F done)
{
    return PumpLoopUntil(done);
}

struct SeamRig {
    SeamUdev udev;
    std::shared_ptr<SeamBackend> backend = std::make_shared<SeamBackend>(udev.path.string());
    FakeClock clock;

    std::shared_ptr<sim::TessaroModel> AddTessaro(std::u16string serial, sim::TessaroConfig config = {},
                                                  std::string* path = nullptr)
    {
        if (config.firmware.empty())
            config.firmware = OldFirmware();
        auto model = std::make_shared<sim::TessaroModel>(std::move(config));
        auto p = backend->Attach(TessaroAttributes(std::move(serial)), model);
        nodes[model.get()] = p;
        if (path)
            *path = p;
        return model;
    }

    // Input reports come from the kernel, on each open of the unit's node, where the
    // product's reader thread reads them: the node of the unit this rig added.
    void PushInput(const std::shared_ptr<sim::TessaroModel>& model, std::vector<std::uint8_t> report)
    {
        hiddouble::PushInput(nodes.at(model.get()), std::move(report));
    }

    std::map<const sim::SimDevice*, std::string> nodes;
};

} // namespace tessaro::test
