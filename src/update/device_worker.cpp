#include "update/device_worker.h"

#include "device/device_channel.h"

#include <chrono>
#include <optional>

namespace tessaro {

// Follows the run's events: hands the write's progress out through atomics, keeps
// what the first identification found, and passes every event on to the caller's.
class DeviceWorker::Follower final : public SessionObserver {
public:
    Follower(DeviceWorker& worker)
        : worker_(worker), next_(worker.options_.observer ? *worker.options_.observer : none_)
    {
    }

    bool identifiedOnce = false;
    Identification last;     // the run's last identification
    bool reappeared = false; // a unit back after its own update, found current

    void Identified(const Identification& found) override
    {
        if (!identifiedOnce) {
            identifiedOnce = true;
            reappeared = worker_.options_.reappearance && found.answered && found.upToDate;
        }
        last = found;
        next_.Identified(found);
    }
    void StepEntered(UpdateStep step) override
    {
        if (step == UpdateStep::LeavingBootLoader)
            worker_.leaving_ = true;
        next_.StepEntered(step);
    }
    void WriteBegun(int blocks, int bytes) override
    {
        worker_.max_ = bytes;
        next_.WriteBegun(blocks, bytes);
    }
    void BlockStarted(int index, int position) override
    {
        worker_.position_ = position;
        next_.BlockStarted(index, position);
    }
    void BlockEnded(int index, bool accepted) override { next_.BlockEnded(index, accepted); }
    void WriteEnded(int blocksWritten) override
    {
        worker_.position_ = 0;
        next_.WriteEnded(blocksWritten);
    }
    void Finished(const UpdateResult& result) override { next_.Finished(result); }

private:
    DeviceWorker& worker_;
    SessionObserver none_;
    SessionObserver& next_;
};

DeviceWorker::DeviceWorker(std::string serial, std::string path, int position, std::unique_ptr<hid::HidHandle> handle,
                           LoadedImage image, Clock& clock, Options options, DoneFn done)
    : serial_(std::move(serial)), path_(std::move(path)), position_in_list_(position), handle_(std::move(handle)),
      image_(std::move(image)), clock_(clock), options_(std::move(options)), done_(std::move(done))
{
    image_.stream.Rewind();
    thread_ = std::thread([this] { Run(); });
}

DeviceWorker::~DeviceWorker()
{
    RequestStop();
    Join();
}

void DeviceWorker::Join()
{
    if (thread_.joinable())
        thread_.join();
}

void DeviceWorker::Run()
{
    const auto started = std::chrono::steady_clock::now();
    DeviceRunReport report;
    report.serial = serial_;
    report.path = path_;
    report.position = position_in_list_;
    {
        Follower follower(*this);
        if (handle_) {
            BiosUpdater updater(image_, clock_, nullptr);
            // A forced write after a failed identification would go out with a stale
            // write code, or to a boot loader that asks for a newer tool.
            updater.SetWriteOnlyAfterIdentification(true);
            // A unit back after its own update and found current is no new attempt.
            struct SkipReappeared final : UpdateRecorder {
                UpdateRecorder& inner;
                const Follower& follower;
                std::optional<RecordStart> held; // the record not opened, kept for later
                SkipReappeared(UpdateRecorder& r, const Follower& f) : inner(r), follower(f) {}
                std::string Open(const RecordStart& start, std::string& error) override
                {
                    if (!follower.reappeared)
                        return inner.Open(start, error);
                    held = start;
                    return {};
                }
                void Close(const std::string& id, const RecordEnd& end) override { inner.Close(id, end); }
                bool Required() const override { return inner.Required(); }
            };
            std::optional<SkipReappeared> recorder;
            if (options_.recorder && !options_.identifyOnly) // a look at a unit awaited back is no attempt
                updater.SetRecorder(&recorder.emplace(*options_.recorder, follower));
            // The handle is this thread's alone: the session closes it when it ends,
            // before the word goes out.
            UnitSession unit(std::move(handle_), clock_, path_, serial_, options_.port, options_.usbSerial);
            unit.Observe(&follower);
            unit.StopWhen([this] { return stop_.load() || (options_.stopWhen && options_.stopWhen()); });
            // Asked right after the first identification: a unit back after its own
            // update and found current is left alone.
            unit.ForceWhen([this, &follower] { return options_.force && !follower.reappeared; });
            unit.LeaveAloneWhen([this](const Identification& found) {
                return options_.identifyOnly ||
                       (found.unit.Known() && options_.leaveAlone && options_.leaveAlone(found.unit.cpuId));
            });
            report.result = updater.ButStartClick(unit);
            if (recorder && follower.reappeared && report.result.outcome == UpdateOutcome::Current)
                report.heldRecord = recorder->held;
        } else {
            report.result.outcome = UpdateOutcome::Failed;
            report.result.step = FailedStep::BootMode;
            report.result.message = "Can't set Bootmode\r\n" + StatusText(status::kCommError);
            report.result.status = report.result.message;
        }
        report.reappeared = follower.reappeared && report.result.outcome == UpdateOutcome::Current;
    }
    if (report.result.unit.port.empty())
        report.result.unit.port = options_.port;
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (done_)
        done_(std::move(report));
}

} // namespace tessaro
