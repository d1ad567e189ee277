/*
 * Runs one DeviceWorker for each started device and hands its report to onFinished. Start opens
 * the device and files the worker in workers_ under a new id. The worker's callback only posts the
 * report to context_; Finished then joins the worker, removes it and calls onFinished. A device
 * that cannot be opened takes the same path with a null worker, so code that walks workers_ must
 * test the pointer.
 */
#include "cli/device_runs.h"

#include "cli/device_choice.h"
#include "cli/interrupt.h"
#include "device/status.h"

namespace tessaro::cli {

DeviceRuns::DeviceRuns(TComHid& link, const LoadedImage& image, Clock& clock, bool force)
    : link_(link), image_(image), clock_(clock), force_(force)
{
}

DeviceRuns::~DeviceRuns()
{
    // Cleared first, so that no caller is called back while the workers are being stopped and
    // destroyed.
    onFinished = nullptr;
    StopAll();
    // Each worker's destructor waits for its thread; queued reports die with context_.
    workers_.clear();
}

int DeviceRuns::Start(const TComHid::Entry& entry, bool reappearance, bool identifyOnly)
{
    const int id = next_++;
    // Counted from 1; it stays 0 when the entry's device is not in the link's list.
    int position = 0;
    for (std::size_t i = 0; i < link_.Devices.size(); ++i)
        if (link_.Devices[i].device == entry.device)
            position = static_cast<int>(i) + 1;
    const std::string path = entry.device ? entry.device->Path() : std::string();
    // Stays None when the entry has no device, so the report then gives the communication error
    // and not the permission text.
    hid::OpenError error = hid::OpenError::None;
    std::unique_ptr<hid::HidHandle> handle;
    if (entry.device)
        handle = link_.HidCtrl->OpenHandle(*entry.device, &error);
    if (!handle) {
        // Reported like any other run, from the event loop, so the caller sees one order of events.
        DeviceRunReport report;
        report.serial = entry.text;
        report.path = path;
        report.position = position;
        report.result.unit.port = entry.device ? entry.device->Port() : std::string();
        report.result.outcome = UpdateOutcome::Failed;
        report.result.message = error == hid::OpenError::AccessDenied
                                    ? "Cannot open the device: permission denied (udev rule " + UdevRulePath() + ")"
                                    : "Cannot open the device\r\n" + StatusText(status::kCommError);
        report.result.status = report.result.message;
        // The null entry keeps the id known until the posted report runs; Finished drops a report
        // whose id it does not find.
        workers_.emplace(id, nullptr);
        context_.Post([this, id, report] { Finished(id, report); });
        return id;
    }
    DeviceWorker::Options options;
    options.force = force_;
    options.reappearance = reappearance;
    options.port = entry.device ? entry.device->Port() : std::string();
    if (entry.device)
        options.usbSerial = entry.device->SerialNumber();
    options.recorder = recorder;
    options.observer = &interruptFollower_;
    // A signal stops the write at its next block boundary, not at the main thread's next look.
    options.stopWhen = [] { return InterruptGuard::Requested(); };
    options.leaveAlone = leaveAlone;
    options.identifyOnly = identifyOnly;
    auto worker = std::make_unique<DeviceWorker>(
        entry.text, path, position, std::move(handle), image_, clock_, options, [this, id](DeviceRunReport report) {
            // Finished joins and destroys the worker, which must not happen inside the worker's
            // own callback, so the report is only queued here.
            context_.Post([this, id, report = std::move(report)] { Finished(id, report); });
        });
    // StopAll reaches only workers already in the map, so one created after it has to be told
    // here.
    if (Stopping())
        worker->RequestStop();
    workers_.emplace(id, std::move(worker));
    return id;
}

void DeviceRuns::Finished(int id, const DeviceRunReport& report)
{
    auto it = workers_.find(id);
    if (it == workers_.end())
        return;
    if (it->second)
        it->second->Join();
    // Removed before the callback, so onFinished no longer sees this run among the workers and can
    // start another.
    workers_.erase(it);
    if (onFinished)
        onFinished(id, report);
}

void DeviceRuns::StopAll()
{
    stopping_ = true;
    for (auto& [id, worker] : workers_)
        if (worker)
            worker->RequestStop();
}

bool DeviceRuns::Writing(const std::string& serial) const
{
    // A maximum above 0 counts as a write in progress; a worker that has reported no range yet is
    // not writing.
    for (const auto& [id, worker] : workers_)
        if (worker && worker->Serial() == serial && worker->ProgressMax() > 0)
            return true;
    return false;
}

bool DeviceRuns::AnyWriting() const
{
    for (const auto& [id, worker] : workers_)
        if (worker && worker->ProgressMax() > 0)
            return true;
    return false;
}

std::vector<DeviceRuns::Progress> DeviceRuns::Snapshot() const
{
    std::vector<Progress> out;
    for (const auto& [id, worker] : workers_)
        if (worker)
            out.push_back({worker->Serial(), worker->Port(), worker->ProgressPosition(), worker->ProgressMax(),
                           worker->LeavingBootLoader()});
    return out;
}

} // namespace tessaro::cli
