#pragma once
// The devices being identified and updated at once, seen from the main thread:
// starts a worker per device with a handle of its own, hands each finished run's
// report back on the main thread, and stops them all on request.
#include "cli/interrupt.h"
#include "device/com_hid.h"
#include "platform/thread_post.h"
#include "update/device_worker.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {
class Clock;
}

namespace tessaro::cli {

class DeviceRuns {
public:
    DeviceRuns(TComHid& link, const LoadedImage& image, Clock& clock, bool force);
    // Stops what still runs and waits for it.
    ~DeviceRuns();
    DeviceRuns(const DeviceRuns&) = delete;
    DeviceRuns& operator=(const DeviceRuns&) = delete;

    // Called on the main thread for each run that ended, in the order they ended,
    // with the number that Start returned.
    std::function<void(int id, const DeviceRunReport&)> onFinished;
    // Where each run's attempt is kept; none when null.
    UpdateRecorder* recorder = nullptr;

    // Starts the run of a listed device. `reappearance`: the device may be one
    // that has just been updated coming back; it is left alone when current.
    // `identifyOnly`: the run never writes (a unit awaited back after its write).
    int Start(const TComHid::Entry& entry, bool reappearance = false, bool identifyOnly = false);
    // Asked on the workers' threads: units (CPU identities) not to be written. Thread-safe.
    std::function<bool(const std::string& cpuId)> leaveAlone;
    // Every write still going on ends at its next block boundary.
    void StopAll();
    // A stop was asked for: by StopAll or by a signal.
    bool Stopping() const { return stopping_ || InterruptGuard::Requested(); }
    int Running() const { return static_cast<int>(workers_.size()); }
    // Whether a run of a device with this serial text has begun writing and goes on.
    bool Writing(const std::string& serial) const;
    // Whether any run has begun writing and goes on.
    bool AnyWriting() const;

    struct Progress {
        std::string serial;
        std::string port;
        int position = 0, max = 0; // bytes; max 0 while not writing
        bool leaving = false;      // the blocks are written; the unit leaves its boot loader
    };
    // The runs still going on, in the order they started.
    std::vector<Progress> Snapshot() const;

private:
    void Finished(int id, const DeviceRunReport& report);

    TComHid& link_;
    const LoadedImage& image_;
    Clock& clock_;
    bool force_;
    bool stopping_ = false;
    int next_ = 0;
    std::map<int, std::unique_ptr<DeviceWorker>> workers_;
    ThreadPost context_;                  // lives on the main thread; reports are queued to it
    InterruptFollower interruptFollower_; // no state of its own: every worker's thread shares it
};

} // namespace tessaro::cli
