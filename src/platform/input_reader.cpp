#include "platform/input_reader.h"

#include "platform/hid_controller.h"

#include <chrono>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace tessaro::hid {

InputReader::InputReader(HidController& controller, std::weak_ptr<HidDevice> device, std::unique_ptr<HidHandle> handle,
                         std::size_t reportLength, std::size_t maxQueued)
    : controller_(controller), device_(std::move(device)), handle_(std::move(handle)),
      reportLength_(reportLength == 0 ? 1 : reportLength), maxQueued_(maxQueued == 0 ? 1 : maxQueued),
      shared_(std::make_shared<Shared>())
{
    thread_ = std::thread([this] { Run(); });
#if defined(__linux__)
    pthread_setname_np(thread_.native_handle(), "hid-reader"); // tells the readers apart in ps and tests
#endif
}

InputReader::~InputReader()
{
    Stop();
}

void InputReader::RequestStop()
{
    shared_->cancelled = true; // a delivery still queued for the UI thread now does nothing
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->wake.notify_all();
    handle_->CancelRead();
}

std::deque<InputReader::Entry> InputReader::TakePending()
{
    std::deque<Entry> entries;
    std::lock_guard lock(shared_->mutex);
    entries.swap(shared_->queue);
    shared_->reports = 0;
    return entries;
}

void InputReader::Stop()
{
    RequestStop();
    if (thread_.joinable())
        thread_.join();
}

void InputReader::Drain(const std::shared_ptr<Shared>& shared, const std::weak_ptr<HidDevice>& device,
                        HidController* controller)
{
    // A handler that pumps events may run another delivery of this reader; the
    // outer one goes on taking entries, so they keep their order.
    if (shared->draining)
        return;
    shared->draining = true;
    // A stopped reader keeps what is left for its device's check-in.
    while (!shared->cancelled) {
        Entry entry;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->queue.empty()) {
                shared->posted = false;
                break;
            }
            entry = std::move(shared->queue.front());
            shared->queue.pop_front();
            if (!entry.report.empty())
                --shared->reports;
        }
        auto dev = device.lock();
        if (!dev)
            break;
        controller->Deliver(dev, entry);
    }
    shared->draining = false;
}

void InputReader::Run()
{
    std::vector<std::uint8_t> buf(reportLength_);
    for (;;) {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->stop)
                return;
        }
        std::fill(buf.begin(), buf.end(), 0);
        // A read that a stop can cancel waits for data alone; any other wakes each step to look.
        const int n = handle_->ReadInput(buf.data(), buf.size(), handle_->CanCancelRead() ? -1 : kStepMs);
        if (n < 0) {
            // A read that cannot be done (a node going away among them) is tried
            // again one step later, not at once.
            std::unique_lock lock(shared_->mutex);
            shared_->wake.wait_for(lock, std::chrono::milliseconds(kStepMs), [&] { return shared_->stop; });
            continue;
        }
        if (n == 0)
            continue;

        bool post = false;
        {
            std::lock_guard lock(shared_->mutex);
            auto& queue = shared_->queue;
            if (shared_->reports < maxQueued_) {
                const auto end = buf.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, buf.size()));
                queue.push_back({std::vector<std::uint8_t>(buf.begin(), end), 0});
                ++shared_->reports;
            } else if (!queue.empty() && queue.back().report.empty()) {
                ++queue.back().dropped;
            } else {
                queue.push_back({{}, 1});
            }
            post = !shared_->posted;
            shared_->posted = true;
        }
        if (!post)
            continue;
        auto shared = shared_;
        auto device = device_;
        HidController* controller = &controller_;
        controller_.posts_.Post([shared, device, controller] { Drain(shared, device, controller); });
    }
}

} // namespace tessaro::hid
