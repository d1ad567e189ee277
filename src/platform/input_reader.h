#pragma once
#include "platform/hid_backend.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tessaro::hid {

class HidController;
class HidDevice;

// Reads the input reports of one checked-out device on a thread of its own and
// hands each one to the UI thread, waiting until it has been handled before the
// next read, so a device's reports reach their handler one at a time, in order.
class InputReader {
public:
    InputReader(HidController& controller, std::weak_ptr<HidDevice> device,
                std::unique_ptr<HidHandle> handle, std::size_t reportLength);
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    // Stops reading and waits for the thread; safe to call from inside a delivery.
    void Stop();
    // Asks the thread to end without waiting, so several readers can wind down at once.
    void RequestStop();
    // A report already read but not yet handed to the UI thread, taken over by the
    // caller (on the UI thread); the queued delivery then finds nothing to do.
    std::optional<std::vector<std::uint8_t>> TakePending();

    static constexpr int kStepMs = 100;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false;
        bool delivered = false;
        bool cancelled = false; // touched on the UI thread only
        std::optional<std::vector<std::uint8_t>> pending;
    };

    void Run();

    HidController& controller_;
    std::weak_ptr<HidDevice> device_;
    std::unique_ptr<HidHandle> handle_;
    std::size_t reportLength_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace tessaro::hid
