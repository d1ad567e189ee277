#pragma once
// One device's identification and update on a thread of its own, so that many
// devices are updated at once. The thread alone uses the device's handle and makes
// the procedure's waits as plain sleeps; whoever started it learns the outcome
// through a callback and never touches the device meanwhile.
#include "platform/hid_backend.h"
#include "update/bios_updater.h"
#include "update/firmware_image.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tessaro {

class Clock;

// How one device's run ended.
struct DeviceRunReport {
    std::string serial;      // the device's serial text
    std::string path;        // its node
    int position = 0;        // its place in the device list when the run started, from 1
    UpdateResult result;     // what happened, and all that is shown, counted and recorded of it
    bool reappeared = false; // a device back after its own update, found current: nothing done
    // What the record of a `reappeared` run would have started with: written once the
    // device turns out to be a unit of its own, not the written one back.
    std::optional<RecordStart> heldRecord;
    double seconds = 0; // how long the run took
};

class DeviceWorker {
public:
    struct Options {
        bool force = false;        // write even a current Bios (after a successful identification)
        bool reappearance = false; // the device may be one just updated coming back: leave it be when current
        // Follows the run on the worker's thread (blocks, steps, the outcome), so that
        // a program ending on a signal never splits a block; none when null.
        SessionObserver* observer = nullptr;
        std::string port;                   // the unit's USB port, for its identity
        std::u16string usbSerial;           // the device's own serial string, for its record
        UpdateRecorder* recorder = nullptr; // where the attempt is kept; usable from several threads
        // Asked on the worker's thread at each block boundary besides RequestStop: a
        // stop asked for elsewhere (a signal) ends the write there, not at the next poll.
        std::function<bool()> stopWhen;
        // Asked on the worker's thread with the CPU identity of a unit about to be
        // written: true leaves it unwritten (writes to it did not take). Thread-safe.
        std::function<bool(const std::string& cpuId)> leaveAlone;
        // Identify only: never write, whatever the unit carries (a unit awaited back).
        bool identifyOnly = false;
    };
    // Called on the worker's thread, as the last thing it does.
    using DoneFn = std::function<void(DeviceRunReport)>;

    // Starts at once. `clock` must be usable from several threads at a time.
    // `path` and `serial` name the device and its update lock.
    DeviceWorker(std::string serial, std::string path, int position, std::unique_ptr<hid::HidHandle> handle,
                 LoadedImage image, Clock& clock, Options options, DoneFn done);
    // Asks the run to stop and waits for the thread.
    ~DeviceWorker();
    DeviceWorker(const DeviceWorker&) = delete;
    DeviceWorker& operator=(const DeviceWorker&) = delete;

    // The write ends at the next block boundary; the device stays in its boot loader.
    void RequestStop() { stop_ = true; }
    void Join();

    // The write's progress in bytes, readable from any thread; max 0 before the write.
    int ProgressPosition() const { return position_; }
    int ProgressMax() const { return max_; }
    // Whether the write's blocks are done and the device leaves its boot loader.
    bool LeavingBootLoader() const { return leaving_; }
    const std::string& Serial() const { return serial_; }
    const std::string& Port() const { return options_.port; }

private:
    class Follower;
    void Run();

    std::string serial_;
    std::string path_;
    int position_in_list_;
    std::unique_ptr<hid::HidHandle> handle_;
    LoadedImage image_; // a copy: the stream's position is the run's own
    Clock& clock_;
    Options options_;
    DoneFn done_;
    std::atomic<bool> stop_{false};
    std::atomic<int> position_{0};
    std::atomic<int> max_{0};
    std::atomic<bool> leaving_{false};
    std::thread thread_;
};

} // namespace tessaro
