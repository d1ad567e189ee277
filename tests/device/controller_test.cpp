#include "device/com_hid.h"
#include "diag/debug_log.h"
#include "platform/hid_controller.h"
#include "support/recording_view.h"
#include "support/sim_rig.h"

#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tessaro::test {
namespace {

// Pumps events until `done` holds or two seconds pass.
template <typename F>
bool PumpUntil(F done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// One listed TESSARO whose input reports go to a recorded debug log.
struct InputReports : ::testing::Test {
    SimRig rig;
    std::shared_ptr<sim::TessaroModel> model = rig.AddTessaro(u"IN");
    RecordingLog log;
    TComHid link{rig.backend, rig.clock, &log};

    void SetUp() override { Pump(); }
};

TEST_F(InputReports, DeliveredOnTheUiThreadInOrderAsPlainSizeAndDump)
{
    ASSERT_EQ(link.Devices.size(), 1u);

    std::vector<std::uint16_t> sizes;
    bool onUiThread = true;
    link.HidCtrl->OnDeviceData = [&](hid::HidDevice& d, std::uint8_t id, const std::uint8_t* data, std::uint16_t size) {
        onUiThread = onUiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        EXPECT_EQ(id, 1);
        if (size > 0) {
            EXPECT_EQ(data[0], size);
        }
        sizes.push_back(size);
        link.HidCtrlDeviceData(d, id, data, size);
    };
    // Reports were checked out with the original handler; rebuild so the new one is used.
    link.HidCtrl->QueueDeviceChange();
    Pump();
    for (std::uint8_t n : {std::uint8_t(64), std::uint8_t(3), std::uint8_t(0)}) {
        std::vector<std::uint8_t> report(n + 1, n);
        report[0] = 1;
        model->PushInputReport(report);
    }
    ASSERT_TRUE(PumpUntil([&] { return sizes.size() == 3; }));
    EXPECT_TRUE(onUiThread);
    EXPECT_EQ(sizes, (std::vector<std::uint16_t>{64, 3, 0}));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Plain: 64", "dump 64", "Plain: 3", "dump 3", "Plain: 0", "dump 0"}));
}

TEST_F(InputReports, NoneArriveAfterCheckIn)
{
    auto dev = link.Devices[0].device;
    link.HidCtrl->CheckIn(link.Devices[0].device);
    model->PushInputReport({1, 2, 3});
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    PumpUntil([&] { return std::chrono::steady_clock::now() > until; }); // give a stray delivery every chance
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(dev->IsCheckedOut());
}

TEST_F(InputReports, AReportAlreadyReadIsHandedOverAtCheckIn)
{
    model->PushInputReport({1, 0x42});
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // read, waiting for the UI thread
    link.HidCtrl->CheckIn(link.Devices[0].device);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Plain: 1", "dump 1"}));
}

TEST(InputReportHandler, CheckInFromInsideADeliveryDoesNotDeadlock)
{
    SimRig rig;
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
    model->PushInputReport({1, 0xAA});
    model->PushInputReport({1, 0xBB});
    ASSERT_TRUE(PumpUntil([&] { return delivered >= 2; }));
}

TEST(DeviceChange, ANotificationDuringHandlingIsNotReEnteredButReportedAfter)
{
    SimRig rig;
    hid::HidController ctrl(rig.backend);
    int depth = 0, maxDepth = 0, fired = 0;
    ctrl.OnDeviceChange = [&] {
        ++fired;
        maxDepth = std::max(maxDepth, ++depth);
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
    Pump();
    EXPECT_EQ(maxDepth, 1);
    EXPECT_EQ(fired, 3) << "the change during handling is reported once afterwards";
    EXPECT_EQ(ctrl.Count(), 2);
}

TEST(DeviceChange, AnOpenFailureIsRememberedOnTheDevice)
{
    SimRig rig;
    std::string path;
    rig.AddTessaro(u"LOCKED", {}, &path);
    rig.backend->SetOpenError(path, hid::OpenError::AccessDenied);
    TComHid link(rig.backend, rig.clock, nullptr);
    Pump();
    ASSERT_EQ(link.Devices.size(), 1u) << "listed although it cannot be opened";
    EXPECT_EQ(link.Devices[0].device->LastOpenError(), hid::OpenError::AccessDenied);
    link.SelectDevice(0);
    std::array<std::uint8_t, 64> buf{};
    link.BeginCommand(cmd::kGetBootInfo);
    EXPECT_EQ(link.Transact(buf, 100), 0xE000);
}

} // namespace
} // namespace tessaro::test
