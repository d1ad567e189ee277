/*
 * Checks how input reports and device changes travel from the backend to the user interface
 * thread. A reader picks up reports in the background, and they are delivered when events are
 * pumped, or at the latest when the device is checked in or the list is rebuilt. The tests push
 * reports around those moments and check that none is lost, doubled or delivered after check-in.
 * The last ones cover changes that arrive while a change is being handled, and devices that cannot
 * be opened.
 */
#include "common/debug_log.h"
#include "device/com_hid.h"
#include "platform/hid_controller.h"
#include "support/listed_exchange.h"
#include "support/recording_view.h"
#include "support/seam_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessaro::test {
namespace {

// Pumps events until `done` holds or two seconds pass.
template <typename F>
bool PumpUntil(F done)
{
    // The result tells whether the condition was met, so a test that needs it must assert on it.
    return PumpLoopUntil(done, std::chrono::seconds(2));
}

// One listed TESSARO whose input reports go to a recorded debug log.
struct InputReports : ::testing::Test {
    // The order of these members matters: the link is built last from the backend, clock and log
    // above it, and goes first.
    SeamRig rig;
    std::shared_ptr<sim::TessaroModel> model = rig.AddTessaro(u"IN");
    RecordingLog log;
    TComHid link{rig.backend, rig.clock, &log};

    // Lets the first device notification run, which fills the link's list and checks the device
    // out.
    void SetUp() override { Pump(); }
};

TEST_F(InputReports, DeliveredOnTheUiThreadInOrderAsPlainSizeAndDump)
{
    ASSERT_EQ(link.Devices.size(), 1u);

    std::vector<std::uint16_t> sizes;
    bool onUiThread = true;
    const std::thread::id uiThread = std::this_thread::get_id();
    link.HidCtrl->OnDeviceData = [&](hid::HidDevice& d, std::uint8_t id, const std::uint8_t* data, std::uint16_t size) {
        onUiThread = onUiThread && std::this_thread::get_id() == uiThread;
        EXPECT_EQ(id, 1);
        if (size > 0) {
            // The report is filled with its own size, so this also shows that data starts behind
            // the report number.
            EXPECT_EQ(data[0], size);
        }
        sizes.push_back(size);
        // Passes the report on to the handler that was replaced, which writes the log lines
        // checked below.
        link.HidCtrlDeviceData(d, id, data, size);
    };
    // Reports were checked out with the original handler; rebuild so the new one is used.
    link.HidCtrl->QueueDeviceChange();
    Pump();
    for (std::uint8_t n : {std::uint8_t(64), std::uint8_t(3), std::uint8_t(0)}) {
        // One byte more than the size to be delivered, for the report number in front. With n at 0
        // the report is that number alone and must still arrive, with size 0.
        std::vector<std::uint8_t> report(n + 1, n);
        report[0] = 1;
        rig.PushInput(model, report);
    }
    ASSERT_TRUE(PumpUntil([&] { return sizes.size() == 3; }));
    EXPECT_TRUE(onUiThread);
    EXPECT_EQ(sizes, (std::vector<std::uint16_t>{64, 3, 0}));
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"Plain: 64", "dump 64", "Plain: 3", "dump 3", "Plain: 0", "dump 0"}));
}

TEST_F(InputReports, NoneArriveAfterCheckIn)
{
    // A second pointer to the device, to ask it for its state after the list's own pointer has
    // gone through CheckIn.
    auto dev = link.Devices[0].device;
    link.HidCtrl->CheckIn(link.Devices[0].device);
    rig.PushInput(model, {1, 2, 3});
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    PumpUntil([&] { return std::chrono::steady_clock::now() > until; }); // give a stray delivery every chance
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(dev->IsCheckedOut());
}

TEST_F(InputReports, AReportAlreadyReadIsHandedOverAtCheckIn)
{
    rig.PushInput(model, {1, 0x42});
    // Nothing is pumped during this real wait, so the delivery stays queued. CheckIn has to hand
    // the report over itself, and the log is checked without a further Pump.
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // read, waiting for the UI thread
    link.HidCtrl->CheckIn(link.Devices[0].device);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Plain: 1", "dump 1"}));
}

TEST_F(InputReports, AReportReadBeforeTheDeviceWentIsHandedOverWhenTheListIsRebuilt)
{
    for (const bool heldBack : {false, true}) {
        SCOPED_TRACE(heldBack ? "rebuild held back, events run meanwhile" : "rebuild at once");
        // Added second, so it is at index 1 in the list. Removing it leaves the fixture's own
        // device, and the next pass can add it again.
        auto extra = rig.AddTessaro(u"IN2");
        Pump();
        ASSERT_EQ(link.Devices.size(), 2u);
        log.lines.clear();
        // One report: read by now, or by the read that the reader's stop cancels.
        rig.PushInput(extra, {1, 0x43, 0x44});
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // read, waiting for the UI thread
        if (heldBack)
            link.HoldDeviceChanges(); // as during an update
        rig.backend->Remove(link.Devices[1].device->Path());
        link.HidCtrl->SystemDeviceChange(); // the scan finds it gone before its delivery runs
        if (heldBack) {
            // Runs the waiting events while the rebuild is still held, so the report may be
            // delivered here. The rebuild after the release must then not deliver it a second
            // time.
            Pump();
            link.ReleaseDeviceChanges();
            Pump();
        }
        EXPECT_EQ(link.Devices.size(), 1u);
        // Exactly one pair of lines: the report is neither dropped with the device nor handed over
        // twice.
        EXPECT_EQ(log.lines, (std::vector<std::string>{"Plain: 2", "dump 2"}));
    }
}

// One device whose report arrives just as its reader is told to stop: the read
// that the stop cancels still returns it.
class ReportAtStopBackend final : public hid::HidBackend {
    class Handle final : public hid::HidHandle {
    public:
        explicit Handle(std::atomic<bool>& reading) : reading_(reading) {}
        bool SetFeature(const std::uint8_t*, std::size_t) override { return true; }
        bool GetFeature(std::uint8_t*, std::size_t) override { return true; }
        // Blocks until CancelRead, then returns the report once. The flag stays set, so a later
        // read returns 0 at once instead of blocking again.
        int ReadInput(std::uint8_t* buf, std::size_t len, int) override
        {
            std::unique_lock lock(mutex_);
            // Set under the lock just before waiting, which tells the test that the reader has
            // entered its read.
            reading_ = true;
            cancelled_.wait(lock, [&] { return cancel_; });
            if (sent_ || len < 2)
                return 0;
            sent_ = true;
            buf[0] = 1;
            buf[1] = 0x5A;
            return 2;
        }
        void CancelRead() override
        {
            {
                std::lock_guard lock(mutex_);
                cancel_ = true;
            }
            // Sent after the lock is released, so the woken reader can take it straight away.
            cancelled_.notify_all();
        }
        bool CanCancelRead() const override { return true; }

    private:
        // Belongs to the backend, which must therefore outlive its handles.
        std::atomic<bool>& reading_;
        std::mutex mutex_;
        std::condition_variable cancelled_;
        bool cancel_ = false;
        bool sent_ = false;
    };

public:
    std::vector<hid::HidDeviceInfo> Scan() override { return {{"node", 0x1234, 0x5678, 1, u"S", ""}}; }
    std::unique_ptr<hid::HidHandle> Open(const std::string&, hid::OpenError*) override
    {
        return std::make_unique<Handle>(reading);
    }
    // Never reports a change; the one device is there from the start.
    void Watch(std::function<void()>) override {}

    std::atomic<bool> reading{false}; // a reader waits in its read
};

TEST(InputReportHandler, AReportReadAsTheReaderStopsIsHandedOverAtCheckIn)
{
    for (const bool several : {false, true}) {
        SCOPED_TRACE(several ? "checked in with others" : "checked in alone");
        auto backend = std::make_shared<ReportAtStopBackend>();
        hid::HidController ctrl(backend);
        std::vector<std::uint8_t> got;
        ctrl.OnDeviceData = [&](hid::HidDevice&, std::uint8_t, const std::uint8_t* data, std::uint16_t size) {
            got.assign(data, data + size);
        };
        hid::HidDevicePtr dev;
        ASSERT_TRUE(ctrl.CheckOutByIndex(dev, 0));
        // Checking in before the reader is inside its read would miss the moment under test.
        while (!backend->reading)
            std::this_thread::yield();
        // CheckIn takes one device or a list of them, and both forms must wait for the cancelled
        // read and pass on what it returned.
        if (several) {
            std::vector<hid::HidDevicePtr> devices{dev};
            ctrl.CheckIn(devices);
        } else {
            ctrl.CheckIn(dev);
        }
        // The test pumps no events, so the report must have been handed over by the time CheckIn
        // returns. The report number is not part of the data.
        EXPECT_EQ(got, (std::vector<std::uint8_t>{0x5A}));
    }
}

TEST(InputReportHandler, CheckInFromInsideADeliveryDoesNotDeadlock)
{
    SeamRig rig;
    auto model = rig.AddTessaro(u"IN");
    TComHid link(rig.backend, rig.clock, nullptr);
    Pump();
    int delivered = 0;
    link.HidCtrl->OnDeviceData = [&](hid::HidDevice&, std::uint8_t, const std::uint8_t*, std::uint16_t) {
        ++delivered;
        // A handler that pumps messages and meets a rebuild (which checks the device in).
        link.HidCtrlDeviceChange();
    };
    link.HidCtrl->QueueDeviceChange();
    Pump();
    rig.PushInput(model, {1, 0xAA});
    // The second report has to get through although the first one's handler has already checked
    // the device in and rebuilt the list.
    rig.PushInput(model, {1, 0xBB});
    ASSERT_TRUE(PumpUntil([&] { return delivered >= 2; }));
}

TEST(DeviceChange, ANotificationDuringHandlingIsNotReEnteredButReportedAfter)
{
    SeamRig rig;
    hid::HidController ctrl(rig.backend);
    int depth = 0, maxDepth = 0, fired = 0;
    ctrl.OnDeviceChange = [&] {
        ++fired;
        maxDepth = std::max(maxDepth, ++depth);
        // The second call is the one for FIRST. If LATE were handled inside this Pump, depth would
        // reach 2; it has to wait and come as the third call.
        if (fired == 2) {
            // The handler pumps messages while another device arrives.
            rig.AddTessaro(u"LATE");
            Pump();
        }
        --depth;
    };
    Pump();
    EXPECT_EQ(fired, 1) << "first notification after creation, with no device";
    rig.AddTessaro(u"FIRST");
    Pump();
    // Gives the change put off during handling its own turn.
    Pump();
    EXPECT_EQ(maxDepth, 1);
    EXPECT_EQ(fired, 3) << "the change during handling is reported once afterwards";
    EXPECT_EQ(ctrl.Count(), 2);
}

TEST(DeviceChange, AnOpenFailureIsRememberedOnTheDevice)
{
    SeamRig rig;
    std::string path;
    rig.AddTessaro(u"LOCKED", {}, &path);
    rig.backend->SetOpenError(path, hid::OpenError::AccessDenied);
    TComHid link(rig.backend, rig.clock, nullptr);
    Pump();
    // The failed open does not drop the device, so the reason can be read from it afterwards.
    ASSERT_EQ(link.Devices.size(), 1u) << "listed although it cannot be opened";
    EXPECT_EQ(link.Devices[0].device->LastOpenError(), hid::OpenError::AccessDenied);
    link.SelectDevice(0);
    // Talking to it ends in the general communication error; the denied access shows only in
    // LastOpenError.
    EXPECT_EQ(AskCurrentBootInfo(link, rig.clock), 0xE000);
}

} // namespace
} // namespace tessaro::test
