// The shipped hidapi backend, the device controller and the device link on the
// seam below hidapi: input reports read from the node, hot-plug with and
// without a udev daemon, and how open failures are told apart.
#include "double_rig.h"

#include "hiddouble/hidraw_seam.h"
#include "support/listed_exchange.h"
#include "support/recording_view.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>

namespace tessaro::test {
namespace {

// Context switches of the input-report reader threads: each wake-up of a waiting thread is one.
long ReaderWakeups(int* threads = nullptr)
{
    long sum = 0;
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != "hid-reader")
            continue;
        ++count;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sum += std::stol(line.substr(line.find(':') + 1));
    }
    if (threads)
        *threads = count;
    return sum;
}

int ReaderThreads()
{
    int n = 0;
    ReaderWakeups(&n);
    return n;
}

void Idle(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits until the readers have come to rest (no wake-up for 100 ms) and returns their wake-ups so far.
long SettledWakeups()
{
    long last = ReaderWakeups();
    for (int i = 0; i < 50; ++i) {
        Idle(100);
        const long now = ReaderWakeups();
        if (now == last)
            break;
        last = now;
    }
    return last;
}

struct HidapiReports : DoubleRig {};

TEST_F(HidapiReports, ArriveFromTheNodeInOrderAcrossRebuilds)
{
    std::string path;
    Tessaro(u"IN", &path);
    RecordingLog log;
    TComHid link(MakeBackend(), clock, &log);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 1; }));
    for (int round = 0; round < 3; ++round) {
        // A rebuild keeps a device that stays, reader and all: nothing read may be lost or doubled.
        link.HidCtrlDeviceChange();
        ASSERT_EQ(link.Devices.size(), 1u);
        log.lines.clear();
        for (std::uint8_t n : {std::uint8_t(64), std::uint8_t(3), std::uint8_t(0)}) {
            std::vector<std::uint8_t> report(n + 1u, n);
            report[0] = 1;
            hiddouble::PushInput(path, report);
        }
        ASSERT_TRUE(PumpUntil([&] { return log.lines.size() == 6; })) << "round " << round;
        EXPECT_EQ(log.lines,
                  (std::vector<std::string>{"Plain: 64", "dump 64", "Plain: 3", "dump 3", "Plain: 0", "dump 0"}));
        EXPECT_EQ(ReaderThreads(), 1);
    }
}

// A unit that leaves its boot loader loses its node; a report read from the node
// just before still reaches the log, at the rebuild after the scan.
TEST_F(HidapiReports, AReportReadJustBeforeTheNodeWentReachesTheLog)
{
    std::string path;
    Tessaro(u"LEAVING", &path);
    RecordingLog log;
    TComHid link(MakeBackend(), clock, &log);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 1 && ReaderThreads() == 1; }));
    hiddouble::PushInput(path, {1, 0x42});
    for (int i = 0; i < 400 && hiddouble::InputWaiting(path); ++i)
        Idle(5);
    ASSERT_FALSE(hiddouble::InputWaiting(path)) << "the reader did not take the report from the node";
    hiddouble::Unplug(path);
    link.HidCtrl->SystemDeviceChange(); // the scan finds the node gone before the delivery runs
    EXPECT_TRUE(link.Devices.empty());
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Plain: 1", "dump 1"}));
}

TEST_F(HidapiReports, IdleReadersDoNotWakeUp)
{
    RecordingLog log;
    for (char16_t c : std::u16string(u"ABCDE"))
        Tessaro(std::u16string(1, c));
    TComHid link(MakeBackend(), clock, &log);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 5 && ReaderThreads() == 5; }));
    const long before = SettledWakeups();
    Idle(400);
    EXPECT_EQ(ReaderWakeups() - before, 0) << "a reader waiting for data woke up";
}

TEST_F(HidapiReports, AGoneNodeIsRetriedStepwiseNotSpun)
{
    SetDaemon(false);
    std::string path;
    Tessaro(u"GONE", &path);
    RecordingLog log;
    // A re-scan too slow to notice within the test: the reader meets the gone node alone.
    TComHid link(MakeBackend(60000), clock, &log);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 1 && ReaderThreads() == 1; }));
    const long before = SettledWakeups();
    hiddouble::Unplug(path);
    Idle(400);
    const long wakeups = ReaderWakeups() - before;
    EXPECT_GT(wakeups, 0) << "the reader did not notice the node going";
    EXPECT_LE(wakeups, 10) << "one retry per 100 ms step, no busy loop";
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(HidapiReports, WithoutAHandlerNoDeviceIsReadOrOpenedTwice)
{
    // The command line's link: no debug log, so nobody would look at input reports.
    std::string path;
    Tessaro(u"CLI", &path);
    TComHid link(MakeBackend(), clock, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 1; }));
    EXPECT_EQ(hiddouble::OpenCount(path), 1);
    EXPECT_EQ(ReaderThreads(), 0);
    hiddouble::PushInput(path, {1, 2, 3});
    Idle(50);
    EXPECT_TRUE(hiddouble::InputWaiting(path)) << "a report was read that nobody asked for";
}

// Reports of the given sizes, report number 1, each byte its report's size.
void PushSizes(const std::string& path, int from, int to)
{
    for (int n = from; n <= to; ++n) {
        std::vector<std::uint8_t> report(static_cast<std::size_t>(n) + 1u, static_cast<std::uint8_t>(n));
        report[0] = 1;
        hiddouble::PushInput(path, report);
    }
}

// The reader empties the node while the UI thread does not pump; what its full queue
// cannot take is dropped and told in one line where it went missing, in order.
TEST_F(HidapiReports, AFullReaderQueueDropsTheRestAndSaysHowManyInOneLine)
{
    std::string path;
    Tessaro(u"Q", &path);
    RecordingLog log;
    TComHid link(MakeBackend(), clock, &log);
    link.HidCtrl->SetInputQueueLength(10);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 1 && ReaderThreads() == 1; }));

    PushSizes(path, 1, 30);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hiddouble::InputWaiting(path) && std::chrono::steady_clock::now() < end)
        Idle(5); // no events pumped: the reader must not wait for the UI thread
    ASSERT_FALSE(hiddouble::InputWaiting(path)) << "the reader stopped reading while the UI thread was busy";
    Idle(100); // the last report read goes from the reader's buffer into its queue
    std::vector<std::string> expected;
    for (int n = 1; n <= 10; ++n) {
        expected.push_back("Plain: " + std::to_string(n));
        expected.push_back("dump " + std::to_string(n));
    }
    expected.push_back("(20 input reports dropped: the reader's queue was full)");
    ASSERT_TRUE(PumpUntil([&] { return log.lines.size() >= expected.size(); }));
    EXPECT_EQ(log.lines, expected);

    PushSizes(path, 31, 31); // the queue has room again: delivered after the line
    ASSERT_TRUE(PumpUntil([&] { return log.lines.size() >= expected.size() + 2; }));
    expected.push_back("Plain: 31");
    expected.push_back("dump 31");
    EXPECT_EQ(log.lines, expected);
}

// While the monitor runs, the list follows udev's events node by node; it must
// always be what hidapi's full enumeration lists, in its order.
namespace seam = hidrawseam;

const std::string kSeamNodes = "/dev/tessaro-seam/hidraw";

seam::Unit SeamUnit(std::string serial, std::uint16_t vendor = kTessaroVendorId, std::string port = {})
{
    seam::Unit u;
    u.vendorId = vendor;
    u.productId = kTessaroProductId;
    u.bcdDevice = kTessaroVersion;
    u.serial = std::move(serial);
    u.port = std::move(port);
    return u;
}

seam::Unit WithDescriptor(std::string serial, std::vector<std::uint8_t> descriptor)
{
    auto u = SeamUnit(std::move(serial), 0x0401);
    u.descriptor = std::move(descriptor);
    return u;
}

using Entry = std::tuple<std::string, std::uint16_t, std::uint16_t, std::uint16_t, std::u16string, std::string>;

std::vector<Entry> Entries(const std::vector<hid::HidDeviceInfo>& list)
{
    std::vector<Entry> out;
    for (const auto& i : list)
        out.emplace_back(i.path, i.vendorId, i.productId, i.version, i.serial, i.port);
    return out;
}

// hidapi's own full enumeration, by a backend that knows of no udev daemon.
std::vector<Entry> FullEnumeration()
{
    hid::HidapiBackend full(hid::HidapiBackend::Options{"/nonexistent/udev-control", 1000});
    return Entries(full.Scan());
}

struct EventSequence {
    const char* name;
    std::vector<std::pair<seam::Unit, std::string>> start; // units and their nodes ("" : the next free)
    std::function<void()> events;
    bool enumerates; // whether the list has to be enumerated again after them
};

void PrintTo(const EventSequence& c, std::ostream* os)
{
    *os << c.name;
}

class HidapiEvents : public DoubleRig, public ::testing::WithParamInterface<EventSequence> {};

TEST_P(HidapiEvents, TheListIsWhatAFullEnumerationGives)
{
    for (const auto& [unit, node] : GetParam().start)
        seam::Plug(unit, nullptr, node.empty() ? std::string() : kSeamNodes + node);
    auto backend = MakeBackend();
    ASSERT_EQ(Entries(backend->Scan()), FullEnumeration());

    GetParam().events();
    int before = seam::Enumerations();
    const auto incremental = Entries(backend->Scan());
    EXPECT_EQ(seam::Enumerations() > before, GetParam().enumerates);
    EXPECT_EQ(incremental, FullEnumeration());

    // Whatever happened, the next device that comes is listed from its event alone.
    seam::Plug(SeamUnit("AFTER"), nullptr, kSeamNodes + "11");
    before = seam::Enumerations();
    const auto next = Entries(backend->Scan());
    EXPECT_EQ(seam::Enumerations(), before) << "a plain add enumerated every device";
    EXPECT_EQ(next, FullEnumeration());
}

// Two top-level collections with their usages, then descriptors hidapi reads
// differently: a usage without any collection, a collection inside another, a
// collection without a usage, and a long item cut off at the end.
const std::vector<std::uint8_t> kTwoCollections = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
                                                   0xC0, 0x09, 0x02, 0xA1, 0x01, 0xC0};
const std::vector<std::uint8_t> kNoCollection = {0x05, 0x01, 0x09, 0x06, 0x81, 0x02};
const std::vector<std::uint8_t> kNested = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1,
                                           0x00, 0xC0, 0xC0, 0x09, 0x30, 0xA1, 0x01, 0xC0};
const std::vector<std::uint8_t> kNoUsage = {0x05, 0x01, 0xA1, 0x01, 0xC0, 0xA1, 0x01, 0xC0};
const std::vector<std::uint8_t> kOneUsageTwoCollections = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0, 0xA1, 0x01, 0xC0};
const std::vector<std::uint8_t> kCutLongItem = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0,
                                                0x09, 0x03, 0xA1, 0x01, 0xC0, 0xFE};

INSTANTIATE_TEST_SUITE_P(
    , HidapiEvents,
    ::testing::Values(
        // Added out of the enumeration's order: udev sorts by syspath, so hidraw10 comes before hidraw2.
        EventSequence{"Added",
                      {{SeamUnit("A"), "3"}},
                      [] {
                          seam::Plug(SeamUnit("B", 0x0401), nullptr, kSeamNodes + "10");
                          seam::Plug(SeamUnit("C", kTessaroVendorId, "3-1.4"), nullptr, kSeamNodes + "2");
                          seam::Plug(SeamUnit("D"), nullptr, kSeamNodes + "1");
                      },
                      false},
        EventSequence{"Removed",
                      {{SeamUnit("A"), "1"}, {SeamUnit("B"), "2"}, {SeamUnit("C"), "3"}},
                      [] {
                          seam::Unplug(kSeamNodes + "2");
                          seam::Unplug(kSeamNodes + "3");
                      },
                      false},
        // The node of a unit pulled out is handed to another, first with a removal
        // told, then as the next unit's plug takes a node still listed.
        EventSequence{"NodeNumberReused",
                      {{SeamUnit("OLD"), "4"}, {SeamUnit("STAYS"), "5"}},
                      [] {
                          seam::Unplug(kSeamNodes + "4");
                          auto next = SeamUnit("NEW", kTessaroVendorId, "2-7");
                          next.bcdDevice = 0x4321;
                          seam::Plug(next, nullptr, kSeamNodes + "4");
                          seam::Plug(SeamUnit("NEWER"), nullptr, kSeamNodes + "5");
                      },
                      false},
        EventSequence{"Changed",
                      {{SeamUnit("A"), "1"}, {SeamUnit("B"), "2"}},
                      [] {
                          auto changed = SeamUnit("B2");
                          changed.bcdDevice = 0x0101;
                          seam::Change(kSeamNodes + "1", changed);
                      },
                      false},
        // A node on a bus hidapi does not list, one without a serial, one with
        // a serial of UTF-8 beyond ASCII, another vendor's.
        EventSequence{"OtherNodes",
                      {{SeamUnit("A"), "1"}},
                      [] {
                          auto virtualBus = SeamUnit("VIRTUAL");
                          virtualBus.bus = 0x06;
                          seam::Plug(virtualBus, nullptr, kSeamNodes + "2");
                          auto noSerial = SeamUnit("");
                          noSerial.hasSerial = false;
                          seam::Plug(noSerial, nullptr, kSeamNodes + "3");
                          seam::Plug(SeamUnit("\xC3\x84-\xE2\x82\xAC"), nullptr, kSeamNodes + "4");
                          auto bluetooth = SeamUnit("BT", 0x0402);
                          bluetooth.bus = 0x05;
                          seam::Plug(bluetooth, nullptr, kSeamNodes + "5");
                      },
                      false},
        EventSequence{"ReportDescriptors",
                      {{SeamUnit("A"), "1"}},
                      [] {
                          seam::Plug(WithDescriptor("TWO", kTwoCollections), nullptr, kSeamNodes + "2");
                          seam::Plug(WithDescriptor("NONE", kNoCollection), nullptr, kSeamNodes + "3");
                          seam::Plug(WithDescriptor("NESTED", kNested), nullptr, kSeamNodes + "4");
                          seam::Plug(WithDescriptor("NOUSAGE", kNoUsage), nullptr, kSeamNodes + "5");
                          seam::Plug(WithDescriptor("CUT", kCutLongItem), nullptr, kSeamNodes + "6");
                          seam::Plug(WithDescriptor("ONCE", kOneUsageTwoCollections), nullptr, kSeamNodes + "7");
                      },
                      false},
        // A unit gone before its arrival is read: its node cannot be read whole.
        EventSequence{"GoneBeforeRead",
                      {{SeamUnit("A"), "1"}},
                      [] {
                          seam::Plug(SeamUnit("BRIEF"), nullptr, kSeamNodes + "2");
                          seam::Unplug(kSeamNodes + "2");
                          seam::Plug(SeamUnit("C"), nullptr, kSeamNodes + "3");
                      },
                      true},
        EventSequence{"EventsLost",
                      {{SeamUnit("A"), "1"}, {SeamUnit("B"), "2"}},
                      [] {
                          seam::Unplug(kSeamNodes + "1");
                          seam::Plug(SeamUnit("C"), nullptr, kSeamNodes + "3");
                          seam::LoseEvents();
                      },
                      true}),
    [](const auto& instance) { return std::string(instance.param.name); });

struct HidapiEnumeration : DoubleRig {};

// Without a udev daemon nothing tells of changes: every scan enumerates.
TEST_F(HidapiEnumeration, WithoutADaemonEveryScanEnumerates)
{
    SetDaemon(false);
    seam::Plug(SeamUnit("A"), nullptr);
    auto backend = MakeBackend();
    ASSERT_EQ(Entries(backend->Scan()).size(), 1u);
    seam::Plug(SeamUnit("B"), nullptr);
    const int before = seam::Enumerations();
    EXPECT_EQ(Entries(backend->Scan()), FullEnumeration());
    EXPECT_EQ(seam::Enumerations(), before + 2);
}

struct HidapiRebuild : DoubleRig {};

// A rebuild touches only what changed: the devices that stay keep their nodes and
// readers (and what those read), a gone one leaves, a new one is opened once.
TEST_F(HidapiRebuild, DevicesThatStayKeepTheirNodesAndReaders)
{
    std::string gone, stays1, stays2;
    Tessaro(u"GONE", &gone);
    Tessaro(u"STAYS-1", &stays1);
    Tessaro(u"STAYS-2", &stays2);
    RecordingLog log;
    TComHid link(MakeBackend(), clock, &log);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 3 && ReaderThreads() == 3; }));
    ASSERT_TRUE(link.SelectDevice(2));
    const auto kept1 = link.Devices[1].device;
    const auto kept2 = link.Devices[2].device;
    const int opens1 = hiddouble::OpenCount(stays1);
    const int opens2 = hiddouble::OpenCount(stays2);

    // A report read but not yet handed over when the list changes.
    hiddouble::PushInput(stays1, {1, 7});
    for (int i = 0; i < 400 && hiddouble::InputWaiting(stays1); ++i)
        Idle(5);
    std::string added;
    Tessaro(u"NEW", &added);
    hiddouble::Unplug(gone);
    link.HidCtrl->SystemDeviceChange();

    std::vector<std::string> listed;
    for (const auto& e : link.Devices)
        listed.push_back(e.text);
    EXPECT_EQ(listed, (std::vector<std::string>{"STAYS-1", "STAYS-2", "NEW"}));
    EXPECT_EQ(link.Devices[0].device, kept1);
    EXPECT_EQ(link.CurrentDevice, kept2) << "the selection stays on its device";
    EXPECT_EQ(hiddouble::OpenCount(stays1), opens1) << "a device that stayed was opened again";
    EXPECT_EQ(hiddouble::OpenCount(stays2), opens2) << "a device that stayed was opened again";
    EXPECT_EQ(hiddouble::OpenCount(added), opens1) << "the new device opened as the first ones were";
    EXPECT_EQ(ReaderThreads(), 3);
    ASSERT_TRUE(PumpUntil([&] { return log.lines.size() >= 2; }));
    Idle(20);
    PumpLoopRounds(1);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Plain: 1", "dump 1"})) << "the kept reader's report, once";

    // The kept reader goes on reading.
    hiddouble::PushInput(stays2, {1, 8, 9});
    ASSERT_TRUE(PumpUntil([&] { return log.lines.size() == 4; }));
    EXPECT_EQ(log.lines[2], "Plain: 2");
}

// A device not fully open is not kept as it is: every rebuild tries it again, so a
// refused one works once access is granted.
TEST_F(HidapiRebuild, ARefusedDeviceIsOpenedAgainAtEachRebuild)
{
    std::string path;
    Tessaro(u"LOCKED", &path);
    hiddouble::Faults refused;
    refused.openErrno = EACCES;
    hiddouble::SetFaults(path, refused);
    RecordingLog log;
    TComHid link(MakeBackend(), clock, &log);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 1; }));
    EXPECT_EQ(link.Devices[0].device->LastOpenError(), hid::OpenError::AccessDenied);

    hiddouble::SetFaults(path, {});
    link.HidCtrlDeviceChange();
    ASSERT_EQ(link.Devices.size(), 1u);
    EXPECT_EQ(link.Devices[0].device->LastOpenError(), hid::OpenError::None);
    ASSERT_TRUE(link.SelectDevice(0));
    EXPECT_EQ(AskCurrentBootInfo(link, clock), 8) << "the device answers once it could be opened";
    EXPECT_EQ(ReaderThreads(), 1);
}

// A scan takes a device's USB port over from the last one only while its node holds
// the same device; a node that went, or now holds another device, is asked again.
struct PortCase {
    const char* name;
    bool daemon;
    std::u16string nextSerial;
};

void PrintTo(const PortCase& c, std::ostream* os)
{
    *os << c.name;
}

class HidapiPort : public DoubleRig, public ::testing::WithParamInterface<PortCase> {};

TEST_P(HidapiPort, ANodeReusedOnAnotherPortTellsTheNewPort)
{
    SetDaemon(GetParam().daemon);
    hiddouble::SetUdevDelivers(GetParam().daemon);
    auto attrs = TessaroNode(u"UNIT");
    attrs.port = "1-1";
    const auto path = hiddouble::Plug(attrs, std::make_shared<sim::TessaroModel>());
    TComHid link(MakeBackend(), clock, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 1; }));
    auto old = link.Devices[0].device;
    EXPECT_EQ(old->Port(), "1-1");

    hiddouble::Unplug(path);
    attrs.serial = GetParam().nextSerial;
    attrs.port = "1-2";
    hiddouble::Plug(attrs, std::make_shared<sim::TessaroModel>(), path);
    ASSERT_TRUE(PumpUntil([&] { return !old->IsPluggedIn() && link.Devices.size() == 1; })) << "the change went unseen";
    EXPECT_EQ(link.Devices[0].device->Port(), "1-2");
}

INSTANTIATE_TEST_SUITE_P(, HidapiPort,
                         ::testing::Values(PortCase{"SameDeviceToldGoneByUdev", true, u"UNIT"},
                                           PortCase{"OtherDeviceFoundByRescan", false, u"OTHER"}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Hot-plug, told by the udev monitor while the daemon runs and found by re-scans
// without it, also where a stopped daemon left its control socket or a file behind.
struct Watching {
    const char* name;
    UdevControl::State control;
    bool monitorDelivers;
    bool systemNotifications;
};

void PrintTo(const Watching& c, std::ostream* os)
{
    *os << c.name;
}

class HidapiHotPlug : public DoubleRig, public ::testing::WithParamInterface<Watching> {};

TEST_P(HidapiHotPlug, DevicesComingAndGoingAreSeen)
{
    ASSERT_TRUE(control.Set(GetParam().control));
    hiddouble::SetUdevDelivers(GetParam().monitorDelivers);
    auto backend = MakeBackend();
    TComHid link(backend, clock, nullptr);
    int lists = 0;
    link.OnListChanged = [&] { ++lists; };
    ASSERT_TRUE(PumpUntil([&] { return lists == 1; }));
    EXPECT_EQ(backend->HasSystemNotifications(), GetParam().systemNotifications);

    std::string path;
    Tessaro(u"LATE", &path);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 1; })) << "a device plugged in was not seen";
    EXPECT_EQ(link.Devices[0].text, "LATE");
    hiddouble::Unplug(path);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.empty(); })) << "a device pulled out was not seen";
}

INSTANTIATE_TEST_SUITE_P(, HidapiHotPlug,
                         ::testing::Values(Watching{"UdevDaemon", UdevControl::State::Listening, true, true},
                                           Watching{"NoUdevDaemon", UdevControl::State::Absent, false, false},
                                           Watching{"SocketOfAStoppedDaemon", UdevControl::State::DeadSocket, false,
                                                    false},
                                           Watching{"PlainControlFile", UdevControl::State::PlainFile, false, false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A device that arrives after the first scan has taken its list but before the
// watch starts is listed without waiting for another change, whichever way changes are learnt.
TEST_P(HidapiHotPlug, ADeviceArrivingBetweenTheFirstScanAndTheWatchIsListed)
{
    ASSERT_TRUE(control.Set(GetParam().control));
    hiddouble::SetUdevDelivers(GetParam().monitorDelivers);
    Tessaro(u"EARLY");
    hiddouble::PlugAfterNextEnumeration(TessaroNode(u"GAP"), std::make_shared<sim::TessaroModel>());
    TComHid link(MakeBackend(), clock, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 2; })) << "the unit in the gap was not listed";
    std::vector<std::string> listed;
    for (const auto& e : link.Devices)
        listed.push_back(e.text);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"EARLY", "GAP"}));
}

// Without a daemon, a node that another device takes over between two scans is a change.
struct Handover {
    const char* name;
    hiddouble::DeviceAttributes next;
    std::vector<std::string> listed;
};

void PrintTo(const Handover& c, std::ostream* os)
{
    *os << c.name;
}

class HidapiRescan : public DoubleRig, public ::testing::WithParamInterface<Handover> {};

TEST_P(HidapiRescan, ANodeHandedToAnotherDeviceIsAChange)
{
    SetDaemon(false);
    std::string path;
    Tessaro(u"FIRST", &path);
    TComHid link(MakeBackend(), clock, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 1; }));
    auto old = link.Devices[0].device;
    // Both within one re-scan interval: the path is the same at every scan.
    hiddouble::Unplug(path);
    hiddouble::Plug(GetParam().next, std::make_shared<sim::TessaroModel>(), path);
    ASSERT_TRUE(PumpUntil([&] { return !old->IsPluggedIn(); })) << "the change went unseen";
    std::vector<std::string> listed;
    for (const auto& e : link.Devices)
        listed.push_back(e.text);
    EXPECT_EQ(listed, GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    , HidapiRescan,
    ::testing::Values(Handover{"OtherSerial", TessaroNode(u"SECOND"), {"SECOND"}},
                      Handover{"OtherVersion", {kTessaroVendorId, kTessaroProductId, 0x4321, u"FIRST", {}}, {}},
                      Handover{"Keyboard", {0x046D, 0xC31C, 0x0110, u"", {}}, {}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Only a refusal is a permission problem.
struct OpenCase {
    const char* name;
    int error;
    bool vanish;
    hid::OpenError expected;
};

void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << c.name;
}

class HidapiOpen : public DoubleRig, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(HidapiOpen, FailuresAreToldApart)
{
    std::string path;
    Tessaro(u"LOCK", &path);
    hiddouble::Faults faults;
    faults.openErrno = GetParam().error;
    faults.vanishOnOpen = GetParam().vanish;
    hiddouble::SetFaults(path, faults);
    auto backend = MakeBackend();
    hid::OpenError error = hid::OpenError::None;
    EXPECT_EQ(backend->Open(path, &error), nullptr);
    EXPECT_EQ(error, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(, HidapiOpen,
                         ::testing::Values(OpenCase{"Eacces", EACCES, false, hid::OpenError::AccessDenied},
                                           OpenCase{"Eperm", EPERM, false, hid::OpenError::AccessDenied},
                                           OpenCase{"Enoent", ENOENT, false, hid::OpenError::NotFound},
                                           OpenCase{"Enodev", ENODEV, false, hid::OpenError::NotFound},
                                           OpenCase{"Eio", EIO, false, hid::OpenError::Other},
                                           OpenCase{"VanishedNode", 0, true, hid::OpenError::NotFound}),
                         [](const auto& instance) { return std::string(instance.param.name); });

struct HidapiCheckOut : DoubleRig {};

TEST_F(HidapiCheckOut, ADeviceGoneBeforeCheckOutGetsNoUdevRuleHint)
{
    std::string path;
    Tessaro(u"BRIEF", &path);
    hiddouble::Faults faults;
    faults.vanishOnOpen = true;
    hiddouble::SetFaults(path, faults);
    RecordingLog log;
    TComHid link(MakeBackend(), clock, &log);
    int lists = 0;
    link.OnListChanged = [&] { ++lists; };
    ASSERT_TRUE(PumpUntil([&] { return lists >= 1; }));
    for (const auto& line : log.lines)
        EXPECT_EQ(line.find("udev rule"), std::string::npos) << line;
    if (!link.Devices.empty()) {
        EXPECT_NE(link.Devices[0].device->LastOpenError(), hid::OpenError::AccessDenied);
    }
}

} // namespace
} // namespace tessaro::test
