#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tessaro::sim {

// A device behind the simulated HID backend. Feature reports are answered on the
// one thread that talks to the device (the UI thread, or the device's own worker
// when many are updated at once); input reports are queued from any thread and
// read by the reader thread.
class SimDevice {
public:
    virtual ~SimDevice() = default;

    virtual bool SetFeature(const std::uint8_t* buf, std::size_t len)
    {
        (void)buf;
        (void)len;
        return false;
    }
    virtual bool GetFeature(std::uint8_t* buf, std::size_t len)
    {
        (void)buf;
        (void)len;
        return false;
    }

    // Queues one input report (report number first).
    void PushInputReport(std::vector<std::uint8_t> report);
    // Waits up to timeoutMs (without limit when negative) for a queued report; 0 when none came.
    int ReadInput(std::uint8_t* buf, std::size_t len, int timeoutMs);
    // Ends a waiting ReadInput at once.
    void CancelRead();

    // Set by the backend while the device is attached: the device pulls its own plug.
    std::function<void()> unplug;

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::vector<std::uint8_t>> input_;
    bool cancel_ = false;
};

} // namespace tessaro::sim
