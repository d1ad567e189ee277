// The shipped backend with the real libhidapi-hidraw below it, on simulated udev
// devices and hidraw nodes: serial texts whatever the locale, opening, and a unit
// pulled just as its node opens.
#include "device/com_hid.h"
#include "hiddouble/hidraw_seam.h"
#include "platform/hidapi_backend.h"
#include "sim/sim_device.h"
#include "sim/tessaro_model.h"
#include "update/device_lock_posix.h"
#include "support/fake_clock.h"
#include "support/sim_rig.h"
#include "support/udev_control.h"

#include <hidapi.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>

namespace tessaro::test {
namespace {

// Answers a feature read with the last feature report written.
class EchoUnit final : public sim::SimDevice {
public:
    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        last_.assign(buf, buf + len);
        return true;
    }
    bool GetFeature(std::uint8_t* buf, std::size_t len) override
    {
        if (last_.size() != len)
            return false;
        std::copy(last_.begin(), last_.end(), buf);
        return true;
    }

private:
    std::vector<std::uint8_t> last_;
};

hidrawseam::Unit TessaroUnit(std::string serial, bool hasSerial = true)
{
    hidrawseam::Unit u;
    u.vendorId = kTessaroVendorId;
    u.productId = kTessaroProductId;
    u.bcdDevice = kTessaroVersion;
    u.serial = std::move(serial);
    u.hasSerial = hasSerial;
    return u;
}

// Sets the process locale for one test, as LANG would for the whole program.
class ProcessLocale {
public:
    explicit ProcessLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr))
    {
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ProcessLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    bool Ok() const { return ok_; }

private:
    std::string previous_;
    bool ok_ = false;
};

struct SeamRig : ::testing::Test {
    FakeClock clock;
    std::filesystem::path udevControl =
        std::filesystem::temp_directory_path() / ("tessaro-seam-control-" + std::to_string(::getpid()));
    UdevControl daemon{udevControl};

    void SetUp() override
    {
        hidrawseam::Reset();
        ASSERT_TRUE(daemon.Set(UdevControl::State::Listening));
    }
    void TearDown() override
    {
        hidrawseam::Reset();
        daemon.Set(UdevControl::State::Absent);
    }
    std::shared_ptr<hid::HidapiBackend> Backend()
    {
        return std::make_shared<hid::HidapiBackend>(hid::HidapiBackend::Options{udevControl.string(), 20});
    }
};

// ---- serial texts, read by hidapi itself from the USB parent ----

struct SerialCase {
    const char* name;
    std::string utf8;
    bool hasSerial;
    std::u16string expected;
};

void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

class SeamSerials : public SeamRig, public ::testing::WithParamInterface<std::tuple<SerialCase, const char*>> {};

TEST_P(SeamSerials, DoNotDependOnTheLocale)
{
    const auto& [c, localeName] = GetParam();
    ProcessLocale locale(localeName);
    if (!locale.Ok())
        GTEST_SKIP() << localeName << " is not available here";
    const std::string path = hidrawseam::Plug(TessaroUnit(c.utf8, c.hasSerial), nullptr);
    const int enumerations = hidrawseam::Enumerations();
    const auto scan = Backend()->Scan();
    EXPECT_GT(hidrawseam::Enumerations(), enumerations) << "hidapi did not enumerate through the seam";
    ASSERT_EQ(scan.size(), 1u);
    EXPECT_EQ(scan[0].path, path);
    EXPECT_EQ(scan[0].vendorId, kTessaroVendorId);
    EXPECT_EQ(scan[0].productId, kTessaroProductId);
    EXPECT_EQ(scan[0].version, kTessaroVersion);
    EXPECT_EQ(scan[0].serial, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    , SeamSerials,
    ::testing::Combine(::testing::Values(SerialCase{"Ascii", "TS-0042", true, u"TS-0042"},
                                         SerialCase{"Latin", "Pr\xC3\xBC" "fstand-\xC3\x9F" "7", true, u"Prüfstand-ß7"},
                                         SerialCase{"OutsideTheBmp", "A\xF0\x9D\x84\x9E", true, u"A\U0001D11E"},
                                         SerialCase{"None", "", false, u""}),
                       ::testing::Values("C", "C.UTF-8")),
    [](const auto& info) {
        std::string locale = std::get<1>(info.param);
        std::erase(locale, '.');
        std::erase(locale, '-');
        return std::string(std::get<0>(info.param).name) + "_" + locale;
    });

// The list a user sees under LANG=C names the unit by its serial, not as missing.
TEST_F(SeamRig, AUnitWithANonAsciiSerialIsListedByItUnderTheCLocale)
{
    ProcessLocale locale("C");
    sim::TessaroConfig config;
    config.firmware = OldFirmware();
    hidrawseam::Plug(TessaroUnit("Pr\xC3\xBC" "fstand"), std::make_shared<sim::TessaroModel>(config));
    TComHid link(Backend(), clock, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (link.Devices.empty() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ASSERT_EQ(link.Devices.size(), 1u);
    EXPECT_EQ(link.Devices[0].text, "Pr\xFC" "fstand"); // the list's 8-bit text of the serial
}

// What the backend guards against: the library alone, on this thread's C locale,
// loses a serial with one non-ASCII character.
TEST_F(SeamRig, TheSystemHidapiAloneLosesTheSerialUnderTheCLocale)
{
    ProcessLocale locale("C");
    hidrawseam::Plug(TessaroUnit("Pr\xC3\xBC" "fstand"), nullptr);
    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    const bool lost = list->serial_number == nullptr || list->serial_number[0] == 0;
    hid_free_enumeration(list);
    EXPECT_TRUE(lost) << "the seam no longer shows the library's locale dependence";
}

// ---- opening the node ----

TEST_F(SeamRig, TheBackendExchangesFeatureAndInputReportsOnTheNode)
{
    const std::string path = hidrawseam::Plug(TessaroUnit("IO"), std::make_shared<EchoUnit>());
    auto backend = Backend();
    hid::OpenError error = hid::OpenError::Other;
    auto handle = backend->Open(path, &error);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(error, hid::OpenError::None);
    std::vector<std::uint8_t> out(65), in(65);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(i * 7);
    out[0] = 0;
    ASSERT_TRUE(handle->SetFeature(out.data(), out.size()));
    in[0] = 0;
    ASSERT_TRUE(handle->GetFeature(in.data(), in.size()));
    EXPECT_EQ(in, out);

    auto reader = backend->OpenReader(path, &error);
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(hidrawseam::PushInput(path, std::string("\x01\x02\x03", 3)));
    std::uint8_t buf[65] = {};
    EXPECT_EQ(reader->ReadInput(buf, sizeof buf, 2000), 3);
    EXPECT_EQ(buf[1], 2);
    reader->CancelRead();
    EXPECT_EQ(reader->ReadInput(buf, sizeof buf, -1), 0) << "a cancelled read waited";
}

// The seam is what the distribution's hidapi sees when it opens a node itself.
TEST_F(SeamRig, TheSystemHidapiOpensANodeOnTheSeam)
{
    const std::string path = hidrawseam::Plug(TessaroUnit("LIB"), std::make_shared<EchoUnit>());
    hid_device* dev = hid_open_path(path.c_str());
    ASSERT_NE(dev, nullptr);
    unsigned char out[65] = {0, 0x42, 0x43}, in[65] = {0};
    EXPECT_EQ(hid_send_feature_report(dev, out, sizeof out), 65);
    EXPECT_EQ(hid_get_feature_report(dev, in, sizeof in), 65);
    EXPECT_EQ(in[1], 0x42);
    hid_close(dev);
}

struct OpenCase {
    const char* name;
    hidrawseam::NodeFaults faults;
    bool unplugged;
    hid::OpenError expected;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class SeamOpen : public SeamRig, public ::testing::WithParamInterface<OpenCase> {};

// A unit pulled as its node opens fails the descriptor-size ioctl: a path inside
// hidapi 0.13 uses freed memory there, so the backend must not take it.
TEST_P(SeamOpen, FailuresAreToldApartWithoutCrashing)
{
    const std::string path = hidrawseam::Plug(TessaroUnit("OPEN"), std::make_shared<EchoUnit>());
    hidrawseam::SetFaults(path, GetParam().faults);
    if (GetParam().unplugged)
        hidrawseam::Unplug(path);
    auto backend = Backend();
    for (bool reader : {false, true}) {
        hid::OpenError error = hid::OpenError::None;
        auto handle = reader ? backend->OpenReader(path, &error) : backend->Open(path, &error);
        EXPECT_EQ(handle, nullptr) << (reader ? "reader" : "feature handle");
        EXPECT_EQ(error, GetParam().expected) << (reader ? "reader" : "feature handle");
    }
}

INSTANTIATE_TEST_SUITE_P(
    , SeamOpen,
    ::testing::Values(OpenCase{"Refused", {EACCES, 0}, false, hid::OpenError::AccessDenied},
                      OpenCase{"PulledAsItOpens", {0, ENODEV}, false, hid::OpenError::NotFound},
                      OpenCase{"DescriptorUnreadable", {0, EIO}, false, hid::OpenError::Other},
                      OpenCase{"Gone", {}, true, hid::OpenError::NotFound}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit whose node is gone between its scan and its identification is not listed
// as a permission problem and leaves the program running.
TEST_F(SeamRig, AUnitPulledAsItOpensIsNotAPermissionProblem)
{
    sim::TessaroConfig config;
    config.firmware = OldFirmware();
    const std::string path = hidrawseam::Plug(TessaroUnit("PULLED"), std::make_shared<sim::TessaroModel>(config));
    hidrawseam::SetFaults(path, {0, ENODEV});
    TComHid link(Backend(), clock, nullptr);
    int lists = 0;
    link.OnListChanged = [&] { ++lists; };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lists == 0 && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ASSERT_EQ(lists, 1);
    for (const auto& e : link.Devices)
        EXPECT_NE(e.device->LastOpenError(), hid::OpenError::AccessDenied);
}

// ---- the node as the program's lock sees it ----

// The lock takes character devices only: each node of the seam is one, locked
// against every other open of the same node and of no other node, until let go.
TEST_F(SeamRig, ANodeIsACharacterDeviceWhoseLockExcludesTheNodesOtherOpens)
{
    const std::string a = hidrawseam::Plug(TessaroUnit("A"), std::make_shared<EchoUnit>());
    const std::string b = hidrawseam::Plug(TessaroUnit("B"), std::make_shared<EchoUnit>());
    const std::string files = std::filesystem::temp_directory_path() / ("tessaro-seam-locks-" + std::to_string(::getpid()));
    std::filesystem::create_directories(files);
    NodeDeviceLocks first(files), second(files);

    DeviceLockResult held = first.TryLock(a, "A");
    ASSERT_TRUE(held.lock) << held.error;
    const DeviceLockResult refused = second.TryLock(a, "A");
    EXPECT_FALSE(refused.lock);
    EXPECT_TRUE(refused.held) << refused.error;
    EXPECT_TRUE(second.TryLock(b, "B").lock) << "another node is another unit";
    // A program's handle on the node is no lock holder.
    auto handle = Backend()->Open(a, nullptr);
    ASSERT_NE(handle, nullptr);
    held.lock.reset();
    EXPECT_TRUE(second.TryLock(a, "A").lock) << "the lock went with its descriptor";

    hidrawseam::Unplug(a);
    const DeviceLockResult gone = first.TryLock(a, "A");
    EXPECT_FALSE(gone.lock);
    EXPECT_FALSE(gone.held);
    EXPECT_TRUE(std::filesystem::is_empty(files)) << "node locks make no files";
    std::filesystem::remove_all(files);
}

} // namespace
} // namespace tessaro::test
