#pragma once
#include "platform/hid_backend.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaro::hid {

class HidController;
class HidDevice;

// Reads the input reports of one checked-out device on a thread of its own into a
// bounded queue, and has the UI thread take them from it one at a time, in order.
// The thread never waits for the UI thread: while that is busy (an update passes its
// event loop once per block) reports pile up here rather than in the kernel's small
// buffer, which drops them without a word. When even this queue is full, the reports
// that do not fit are counted, and the count is handed over in their place.
class InputReader {
public:
    // What the UI thread takes from the queue: a report, or how many reports were
    // dropped at this point of the stream (report empty).
    struct Entry {
        std::vector<std::uint8_t> report;
        std::uint64_t dropped = 0;
    };

    InputReader(HidController& controller, std::weak_ptr<HidDevice> device, std::unique_ptr<HidHandle> handle,
                std::size_t reportLength, std::size_t maxQueued = kDefaultMaxQueued);
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    // Stops reading and waits for the thread; safe to call from inside a delivery.
    void Stop();
    // Asks the thread to end without waiting, so several readers can wind down at once.
    void RequestStop();
    // Reports read but not yet handed to the UI thread, taken over by the caller
    // (on the UI thread) in arrival order; queued deliveries then find nothing to do.
    std::deque<Entry> TakePending();

    static constexpr int kStepMs = 100;
    // A few seconds of a device that reports every millisecond, at 64 bytes a report.
    static constexpr std::size_t kDefaultMaxQueued = 4096;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false;
        bool posted = false;     // a delivery is on its way to the UI thread
        bool cancelled = false;  // touched on the UI thread only
        bool draining = false;   // touched on the UI thread only
        std::size_t reports = 0; // reports in `queue`
        std::deque<Entry> queue;
    };

    void Run();
    static void Drain(const std::shared_ptr<Shared>& shared, const std::weak_ptr<HidDevice>& device,
                      HidController* controller);

    HidController& controller_;
    std::weak_ptr<HidDevice> device_;
    std::unique_ptr<HidHandle> handle_;
    std::size_t reportLength_;
    std::size_t maxQueued_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace tessaro::hid
