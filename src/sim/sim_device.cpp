/*
 * Queues input reports from any thread for a reader that sleeps on a condition variable until a
 * report, a cancel or the timeout ends its wait.
 */
#include "sim/sim_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tessaro::sim {

void SimDevice::PushInputReport(std::vector<std::uint8_t> report)
{
    {
        std::lock_guard lock(mutex_);
        input_.push_back(std::move(report));
    }
    arrived_.notify_all();
}

void SimDevice::CancelRead()
{
    {
        std::lock_guard lock(mutex_);
        cancel_ = true;
    }
    arrived_.notify_all();
}

int SimDevice::ReadInput(std::uint8_t* buf, std::size_t len, int timeoutMs)
{
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !input_.empty() || cancel_; };
    if (timeoutMs < 0)
        arrived_.wait(lock, ready);
    else
        arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    // A cancel serves one read, even if it came before that read began; a report already queued is
    // still delivered.
    cancel_ = false;
    if (input_.empty())
        return 0;
    auto report = std::move(input_.front());
    input_.pop_front();
    // A report longer than the buffer is cut, and its rest is lost.
    const std::size_t n = std::min(len, report.size());
    std::copy_n(report.begin(), n, buf);
    return static_cast<int>(n);
}

} // namespace tessaro::sim
