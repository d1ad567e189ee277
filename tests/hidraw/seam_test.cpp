// The shipped backend with the real libhidapi-hidraw below it, on simulated udev
// devices and hidraw nodes: serial texts whatever the locale, opening, and a unit
// pulled just as its node opens; feature reports and the udev devices as the
// kernel and libudev give them.
#include "device/com_hid.h"
#include "hiddouble/hidraw_seam.h"
#include "platform/hidapi_backend.h"
#include "sim/sim_device.h"
#include "sim/tessaro_model.h"
#include "support/fake_clock.h"
#include "support/sim_rig.h"
#include "support/udev_control.h"
#include "update/device_lock_posix.h"

#include <hidapi.h>
#include <libudev.h>
#include <linux/hidraw.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
    std::filesystem::path udevControl = std::filesystem::temp_directory_path() /
                                        ("tessaro-seam-control-" + std::to_string(::getpid()));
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

void PrintTo(const SerialCase& c, std::ostream* os)
{
    *os << c.name;
}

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

// The serial's bytes are split where a hex escape must end.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    , SeamSerials,
    ::testing::Combine(::testing::Values(SerialCase{"Ascii", "TS-0042", true, u"TS-0042"},
                                         SerialCase{"Latin", "Pr\xC3\xBC" "fstand-\xC3\x9F" "7", true, u"Prüfstand-ß7"},
                                         SerialCase{"OutsideTheBmp", "A\xF0\x9D\x84\x9E", true, u"A\U0001D11E"},
                                         SerialCase{"None", "", false, u""}),
                       ::testing::Values("C", "C.UTF-8")),
    [](const auto& instance) {
        std::string locale = std::get<1>(instance.param);
        std::erase(locale, '.');
        std::erase(locale, '-');
        return std::string(std::get<0>(instance.param).name) + "_" + locale;
    });
// clang-format on

// The list a user sees under LANG=C names the unit by its serial, not as missing.
TEST_F(SeamRig, AUnitWithANonAsciiSerialIsListedByItUnderTheCLocale)
{
    ProcessLocale locale("C");
    sim::TessaroConfig config;
    config.firmware = OldFirmware();
    hidrawseam::Plug(TessaroUnit("Pr\xC3\xBC"
                                 "fstand"),
                     std::make_shared<sim::TessaroModel>(config));
    TComHid link(Backend(), clock, nullptr);
    PumpLoopUntil([&] { return !link.Devices.empty(); });
    ASSERT_EQ(link.Devices.size(), 1u);
    EXPECT_EQ(link.Devices[0].text, "Pr\xFC"
                                    "fstand"); // the list's 8-bit text of the serial
}

// What the backend guards against: the library alone, on this thread's C locale,
// loses a serial with one non-ASCII character.
TEST_F(SeamRig, TheSystemHidapiAloneLosesTheSerialUnderTheCLocale)
{
    ProcessLocale locale("C");
    hidrawseam::Plug(TessaroUnit("Pr\xC3\xBC"
                                 "fstand"),
                     nullptr);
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
    std::vector<std::uint8_t> out(64), in(64);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(i * 7);
    out[0] = 2;
    ASSERT_TRUE(handle->SetFeature(out.data(), out.size()));
    in[0] = 2;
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
    unsigned char out[64] = {2, 0x42, 0x43}, in[64] = {2};
    EXPECT_EQ(hid_send_feature_report(dev, out, sizeof out), 64);
    EXPECT_EQ(hid_get_feature_report(dev, in, sizeof in), 64);
    EXPECT_EQ(in[1], 0x42);
    hid_close(dev);
}

struct OpenCase {
    const char* name;
    hidrawseam::NodeFaults faults;
    bool unplugged;
    hid::OpenError expected;
};

void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << c.name;
}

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

INSTANTIATE_TEST_SUITE_P(, SeamOpen,
                         ::testing::Values(OpenCase{"Refused", {EACCES, 0}, false, hid::OpenError::AccessDenied},
                                           OpenCase{"PulledAsItOpens", {0, ENODEV}, false, hid::OpenError::NotFound},
                                           OpenCase{"DescriptorUnreadable", {0, EIO}, false, hid::OpenError::Other},
                                           OpenCase{"Gone", {}, true, hid::OpenError::NotFound}),
                         [](const auto& instance) { return std::string(instance.param.name); });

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
    PumpLoopUntil([&] { return lists != 0; });
    ASSERT_EQ(lists, 1);
    for (const auto& e : link.Devices)
        EXPECT_NE(e.device->LastOpenError(), hid::OpenError::AccessDenied);
}

// ---- feature reports as hidraw passes them ----

// Keeps what a feature write sent and answers a read with 0xA0, 0xA1, ...: a
// USB device's view of the exchange.
class WireUnit final : public sim::SimDevice {
public:
    std::vector<std::uint8_t> sent;
    std::size_t readLength = 0;
    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        sent.assign(buf, buf + len);
        return true;
    }
    bool GetFeature(std::uint8_t* buf, std::size_t len) override
    {
        readLength = len;
        for (std::size_t i = 0; i < len; ++i)
            buf[i] = static_cast<std::uint8_t>(0xA0 + i);
        return true;
    }
};

struct FeatureCase {
    const char* name;
    bool numbered; // the unit numbers its reports (the TESSARO's layout)
    bool set;
    std::uint8_t number;   // byte 0 of the caller's buffer
    std::size_t size;      // the ioctl's length
    int result;            // the ioctl's result, or -errno
    std::size_t wireBytes; // bytes the unit got (set) or that came back behind byte 0's place (get)
};

void PrintTo(const FeatureCase& c, std::ostream* os)
{
    *os << c.name;
}

class SeamFeatures : public SeamRig, public ::testing::WithParamInterface<FeatureCase> {};

// Report 0 is no report number: the kernel sends the report without it and puts
// the answer behind it. Any other number is byte 0 of the report both ways, so a
// read's byte 0 is what the unit sent there. A unit stalls a report it lacks.
TEST_P(SeamFeatures, PassAsTheKernelPassesThem)
{
    const FeatureCase& c = GetParam();
    auto unit = std::make_shared<WireUnit>();
    hidrawseam::Unit u = TessaroUnit("WIRE");
    u.numberedReports = c.numbered;
    const std::string path = hidrawseam::Plug(u, unit);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> buf(c.size + 1, 0x55); // one byte past the request stays untouched
    for (std::size_t i = 0; i < c.size; ++i)
        buf[i] = static_cast<std::uint8_t>(i);
    buf[0] = c.number;
    const int r = c.set ? ::ioctl(fd, HIDIOCSFEATURE(c.size), buf.data())
                        : ::ioctl(fd, HIDIOCGFEATURE(c.size), buf.data());
    const int err = errno;
    ::close(fd);
    EXPECT_EQ(r < 0 ? -err : r, c.result);
    EXPECT_EQ(buf[c.size], 0x55) << "written past the request";
    const std::size_t skip = c.number == 0 ? 1 : 0;
    if (c.result < 0) {
        EXPECT_TRUE(unit->sent.empty()) << "a refused report reached the unit";
    } else if (c.set) {
        ASSERT_EQ(unit->sent.size(), c.wireBytes);
        EXPECT_TRUE(std::equal(unit->sent.begin(), unit->sent.end(), buf.begin() + static_cast<long>(skip)));
    } else {
        EXPECT_EQ(buf[0], skip ? 0 : 0xA0) << "byte 0 of a numbered report is the unit's";
        for (std::size_t i = 0; i < c.wireBytes; ++i)
            ASSERT_EQ(buf[skip + i], 0xA0 + i) << "at " << skip + i;
        for (std::size_t i = skip + c.wireBytes; i < c.size; ++i)
            ASSERT_EQ(buf[i], static_cast<std::uint8_t>(i)) << "beyond the report, at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(, SeamFeatures,
                         ::testing::Values(FeatureCase{"FrameSentWithItsNumber", true, true, 2, 64, 64, 64},
                                           FeatureCase{"AnswerReadWithTheUnitsByteZero", true, false, 2, 64, 64, 64},
                                           FeatureCase{"LongerReadGetsTheReportOnly", true, false, 2, 80, 64, 64},
                                           FeatureCase{"ShorterReadGetsWhatItAsked", true, false, 2, 10, 10, 10},
                                           FeatureCase{"ReportZeroOfANumberedUnitStalls", true, true, 0, 65, -EPIPE, 0},
                                           FeatureCase{"UndeclaredNumberStalls", true, false, 3, 64, -EPIPE, 0},
                                           FeatureCase{"UnnumberedSendLeavesTheNumberOut", false, true, 0, 65, 65, 64},
                                           FeatureCase{"UnnumberedReadComesBehindTheNumber", false, false, 0, 65, 65,
                                                       64},
                                           FeatureCase{"UnnumberedUnitStallsANumber", false, true, 2, 64, -EPIPE, 0},
                                           FeatureCase{"TooShortForHidraw", true, true, 2, 1, -EINVAL, 0}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The program's own frames on a TESSARO model: a query answered through the link.
TEST_F(SeamRig, TheLinkTalksToTheModelInNumberedReports)
{
    sim::TessaroConfig config;
    config.firmware = OldFirmware();
    auto model = std::make_shared<sim::TessaroModel>(config);
    const std::string path = hidrawseam::Plug(TessaroUnit("FRAMES"), model);
    auto handle = Backend()->Open(path, nullptr);
    ASSERT_NE(handle, nullptr);
    std::array<std::uint8_t, 64> frame{2, 0, 0xF2}, answer{2};
    ASSERT_TRUE(handle->SetFeature(frame.data(), frame.size()));
    ASSERT_TRUE(handle->GetFeature(answer.data(), answer.size()));
    ASSERT_EQ(model->frames.size(), 1u);
    EXPECT_EQ(model->frames[0][0], 2);
    EXPECT_EQ(answer[1], 0xF2) << "the answer echoes the command";
    EXPECT_NE(answer[0], 2) << "byte 0 is the unit's status, not the number asked for";
}

// ---- udev devices as libudev hands them out ----

struct UdevDeviceDeleter {
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevDevice = std::unique_ptr<udev_device, UdevDeviceDeleter>;

std::string Attr(udev_device* d, const char* name)
{
    const char* v = d ? udev_device_get_sysattr_value(d, name) : nullptr;
    return v ? v : "";
}

std::string Devtype(udev_device* d)
{
    const char* v = d ? udev_device_get_devtype(d) : nullptr;
    return v ? v : "";
}

TEST_F(SeamRig, UdevParentsAreTheKernelsChainWithTheirUevents)
{
    hidrawseam::Unit u = TessaroUnit("UEV");
    u.bcdDevice = 0x0102;
    const std::string path = hidrawseam::Plug(u, std::make_shared<EchoUnit>());
    udev* context = udev_new();
    const std::string sysname = path.substr(path.rfind('/') + 1);
    UdevDevice raw(udev_device_new_from_subsystem_sysname(context, "hidraw", sysname.c_str()));
    ASSERT_NE(raw, nullptr);

    udev_device* hid = udev_device_get_parent(raw.get());
    udev_device* interface = udev_device_get_parent(hid);
    udev_device* device = udev_device_get_parent(interface);
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(udev_device_get_subsystem(hid), "hid");
    EXPECT_EQ(Devtype(interface), "usb_interface");
    EXPECT_EQ(Devtype(device), "usb_device");
    EXPECT_EQ(udev_device_get_parent(device), nullptr);

    // Without a type the nearest USB ancestor is the interface; both tell the
    // unit's numbers in hex without leading zeros.
    udev_device* nearest = udev_device_get_parent_with_subsystem_devtype(raw.get(), "usb", nullptr);
    EXPECT_EQ(Devtype(nearest), "usb_interface");
    udev_device* named = udev_device_get_parent_with_subsystem_devtype(raw.get(), "usb", "usb_device");
    EXPECT_EQ(Devtype(named), "usb_device");
    EXPECT_EQ(Attr(named, "serial"), "UEV");
    for (udev_device* d : {nearest, named})
        EXPECT_NE(Attr(d, "uevent").find("\nPRODUCT=16c0/2aa5/102\n"), std::string::npos) << Devtype(d);
    EXPECT_EQ(udev_device_get_parent_with_subsystem_devtype(raw.get(), "pci", nullptr), nullptr);
    udev_unref(context);
}

// A count taken on a device or one of its parents keeps it past its other owner's
// unref (run under the sanitizers, a use after free shows here).
TEST_F(SeamRig, UdevCountsKeepDevicesAndParentsAlive)
{
    const std::string path = hidrawseam::Plug(TessaroUnit("REF"), std::make_shared<EchoUnit>());
    udev* context = udev_new();
    const std::string sysname = path.substr(path.rfind('/') + 1);
    udev_device* raw = udev_device_new_from_subsystem_sysname(context, "hidraw", sysname.c_str());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(udev_device_ref(raw), raw);
    EXPECT_EQ(udev_device_unref(raw), nullptr);
    EXPECT_STREQ(udev_device_get_devnode(raw), path.c_str()) << "the second count kept it";

    udev_device* usb = udev_device_ref(udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_device"));
    ASSERT_NE(usb, nullptr);
    udev_device_unref(raw);
    EXPECT_EQ(Attr(usb, "serial"), "REF") << "the parent outlives its child while counted";
    udev_device_unref(usb);
    udev_unref(context);
}

// ---- the node as the program's lock sees it ----

// The lock takes character devices only: each node of the seam is one, locked
// against every other open of the same node and of no other node, until let go.
TEST_F(SeamRig, ANodeIsACharacterDeviceWhoseLockExcludesTheNodesOtherOpens)
{
    const std::string a = hidrawseam::Plug(TessaroUnit("A"), std::make_shared<EchoUnit>());
    const std::string b = hidrawseam::Plug(TessaroUnit("B"), std::make_shared<EchoUnit>());
    const std::string files = std::filesystem::temp_directory_path() /
                              ("tessaro-seam-locks-" + std::to_string(::getpid()));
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
