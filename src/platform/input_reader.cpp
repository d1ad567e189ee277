#include "platform/input_reader.h"

#include "platform/hid_controller.h"

#include <QMetaObject>

#include <chrono>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace tessaro::hid {

InputReader::InputReader(HidController& controller, std::weak_ptr<HidDevice> device,
                         std::unique_ptr<HidHandle> handle, std::size_t reportLength)
    : controller_(controller), device_(std::move(device)), handle_(std::move(handle)),
      reportLength_(reportLength == 0 ? 1 : reportLength), shared_(std::make_shared<Shared>())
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

std::optional<std::vector<std::uint8_t>> InputReader::TakePending()
{
    std::optional<std::vector<std::uint8_t>> report;
    std::lock_guard lock(shared_->mutex);
    report.swap(shared_->pending);
    return report;
}

void InputReader::Stop()
{
    RequestStop();
    if (thread_.joinable())
        thread_.join();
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

        {
            std::lock_guard lock(shared_->mutex);
            shared_->pending.emplace(buf.begin(), buf.begin() + std::min<std::size_t>(n, buf.size()));
            shared_->delivered = false;
        }
        auto shared = shared_;
        auto device = device_;
        HidController* controller = &controller_;
        QMetaObject::invokeMethod(
            &controller_,
            [shared, device, controller] {
                std::optional<std::vector<std::uint8_t>> report;
                {
                    std::lock_guard lock(shared->mutex);
                    report.swap(shared->pending);
                }
                if (report && !shared->cancelled) {
                    if (auto dev = device.lock())
                        controller->Deliver(dev, *report);
                }
                {
                    std::lock_guard lock(shared->mutex);
                    shared->delivered = true;
                }
                shared->wake.notify_all();
            },
            Qt::QueuedConnection);

        std::unique_lock lock(shared_->mutex);
        shared_->wake.wait(lock, [&] { return shared_->delivered || shared_->stop; });
    }
}

} // namespace tessaro::hid
