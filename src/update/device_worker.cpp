#include "update/device_worker.h"

#include "device/device_channel.h"

#include <chrono>
#include <optional>

namespace tessaro {

// The device view of a run on its own thread: keeps what it is shown for the
// report, and hands the write's progress out through atomics.
class DeviceWorker::View final : public DeviceView {
public:
    View(DeviceWorker& worker) : worker_(worker) {}

    std::string boot = "---", bios = "---", info = "---", status;
    std::string biosBefore; // set when the write begins
    bool reappeared = false;
    const BiosUpdater* updater = nullptr;

    void SetBootLabel(const std::string& text) override { boot = text; }
    void SetBiosLabel(const std::string& text) override { bios = text; }
    void SetBiosInfo(const std::string& text) override { info = text; }
    void SetStatus(const std::string& text) override
    {
        EndBlock();
        status = text;
    }
    void SetStartEnabled(bool) override {}
    void SetExitEnabled(bool) override {}
    void SetProgressMax(int max) override
    {
        worker_.max_ = max;
        writing_ = true;
        if (worker_.options_.writing)
            worker_.options_.writing(true);
    }
    void SetProgress(int position) override
    {
        EndBlock();
        worker_.position_ = position;
        if (position == 0 && writing_) { // the blocks are done, or a step failed
            writing_ = false;
            if (worker_.options_.writing)
                worker_.options_.writing(false);
        }
    }
    // Nothing queued belongs to this thread.
    void ProcessMessages() override {}
    void Beep() override {}
    bool ForceRequested() override
    {
        // Asked right after the first identification.
        if (worker_.options_.reappearance && updater && updater->UpToDate) {
            reappeared = true;
            return false;
        }
        return worker_.options_.force;
    }
    void EnterStep(UpdateStep step) override
    {
        if (step == UpdateStep::Writing)
            biosBefore = bios;
        if (step == UpdateStep::LeavingBootLoader)
            worker_.leaving_ = true;
    }
    // Asked before each block: a block that is not stopped starts here.
    bool StopRequested() override
    {
        const bool stop = worker_.stop_;
        if (!stop && writing_ && !inBlock_ && worker_.options_.inBlock) {
            inBlock_ = true;
            worker_.options_.inBlock(true);
        }
        return stop;
    }
    void EndBlock()
    {
        if (inBlock_) {
            inBlock_ = false;
            worker_.options_.inBlock(false);
        }
    }

private:
    DeviceWorker& worker_;
    bool writing_ = false;
    bool inBlock_ = false;
};

DeviceWorker::DeviceWorker(std::string serial, std::string path, int position, std::unique_ptr<hid::HidHandle> handle,
                           const LoadedImage& image, Clock& clock, Options options, DoneFn done)
    : serial_(std::move(serial)), path_(std::move(path)), position_in_list_(position), handle_(std::move(handle)),
      image_(image), clock_(clock), options_(options), done_(std::move(done))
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
        View view(*this);
        if (handle_) {
            DeviceChannel channel(clock_, *handle_);
            BiosUpdater updater(image_, view, clock_, nullptr);
            view.updater = &updater;
            // A forced write after a failed identification would go out with a stale
            // write code, or to a boot loader that asks for a newer tool.
            updater.WriteOnlyAfterIdentification = true;
            // A unit back after its own update and found current is no new attempt.
            struct SkipReappeared final : UpdateRecorder {
                UpdateRecorder& inner;
                const View& view;
                SkipReappeared(UpdateRecorder& r, const View& v) : inner(r), view(v) {}
                std::string Open(const RecordStart& start, std::string& error) override
                {
                    return view.reappeared ? std::string() : inner.Open(start, error);
                }
                void Close(const std::string& id, const RecordEnd& end) override { inner.Close(id, end); }
                bool Required() const override { return inner.Required(); }
                void Refused() override { inner.Refused(); }
            };
            std::optional<SkipReappeared> recorder;
            if (options_.recorder)
                updater.SetRecorder(&recorder.emplace(*options_.recorder, view));
            UnitSession unit(channel, path_, serial_, options_.port);
            report.result = updater.ButStartClick(unit);
            report.needsUpdate = updater.NeedsUpdate;
            view.updater = nullptr;
        } else {
            report.result.outcome = UpdateOutcome::Failed;
            report.result.message = "Can't set Bootmode\r\n" + StatusText(status::kCommError);
            view.status = report.result.message;
        }
        report.boot = view.boot;
        report.bios = view.bios;
        report.biosBefore = view.biosBefore.empty() ? view.bios : view.biosBefore;
        report.info = view.info;
        report.status = view.status;
        report.reappeared = view.reappeared && report.result.outcome == UpdateOutcome::Skipped;
        report.stopped = report.result.outcome == UpdateOutcome::Stopped;
        view.EndBlock();
    }
    if (report.result.unit.port.empty())
        report.result.unit.port = options_.port;
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The handle is this thread's alone: it is closed here, before the word goes out.
    handle_.reset();
    if (done_)
        done_(std::move(report));
}

} // namespace tessaro
