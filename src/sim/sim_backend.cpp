#include "sim/sim_backend.h"

#include <algorithm>
#include <utility>

namespace tessaro::sim {
namespace {

class SimHandle final : public hid::HidHandle {
public:
    SimHandle(std::shared_ptr<SimDevice> device, std::shared_ptr<std::atomic<bool>> attached)
        : device_(std::move(device)), attached_(std::move(attached))
    {
    }
    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        return *attached_ && device_ && device_->SetFeature(buf, len);
    }
    bool GetFeature(std::uint8_t* buf, std::size_t len) override
    {
        return *attached_ && device_ && device_->GetFeature(buf, len);
    }
    int ReadInput(std::uint8_t* buf, std::size_t len, int timeoutMs) override
    {
        if (!device_)
            return -1;
        // The flag is tested after the wait because the plug may be pulled meanwhile: a read that
        // ends with 0 on a removed device then gives -1, while a plain timeout stays 0.
        const int n = device_->ReadInput(buf, len, timeoutMs);
        return *attached_ ? n : -1;
    }
    void CancelRead() override
    {
        // The flag is not asked here, so a reader still waiting on a removed device can be woken.
        if (device_)
            device_->CancelRead();
    }
    bool CanCancelRead() const override { return device_ != nullptr; }

private:
    std::shared_ptr<SimDevice> device_;
    std::shared_ptr<std::atomic<bool>> attached_;
};

} // namespace

SimBackend::SimBackend()
{
    if (EventLoop* loop = EventLoop::Current())
        TakeLoop(*loop);
}

void SimBackend::TakeLoop(EventLoop& loop)
{
    context_ = std::make_unique<ThreadPost>(loop);
    owner_ = std::this_thread::get_id();
}

SimBackend::~SimBackend()
{
    // The callbacks hold a pointer to this backend, and a device may outlive it through other
    // owners.
    for (auto& e : entries_)
        if (e.device)
            e.device->unplug = nullptr;
}

std::string SimBackend::Attach(hid::HidDeviceInfo attributes, std::shared_ptr<SimDevice> device, std::string path)
{
    Entry e;
    e.info = std::move(attributes);
    if (path.empty())
        path = "sim:" + std::to_string(next_++);
    e.info.path = path;
    e.device = std::move(device);
    e.attached = std::make_shared<std::atomic<bool>>(true);
    if (e.device) {
        // A device may pull its plug on the thread that talks to it: its transfers
        // fail at once there, and the list changes on the thread that owns it.
        e.device->unplug = [this, path, attached = std::weak_ptr(e.attached)] {
            if (auto flag = attached.lock())
                *flag = false;
            if (std::this_thread::get_id() == owner_)
                RemoveIfAttached(path, attached);
            else if (context_)
                context_->Post([this, path, attached] { RemoveIfAttached(path, attached); });
        };
    }
    entries_.push_back(std::move(e));
    Announce();
    return path;
}

void SimBackend::Remove(const std::string& path)
{
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.info.path == path; });
    // An unknown path is ignored: nothing is noted as removed and no change is announced.
    if (it == entries_.end())
        return;
    // Noted first: `path` may live in the device's own unplug callback, cleared next.
    removed_.push_back(path);
    *it->attached = false;
    entries_.erase(it);
    Announce();
}

void SimBackend::RemoveIfAttached(const std::string& path, const std::weak_ptr<std::atomic<bool>>& attached)
{
    // Only the attachment that pulled the plug: the path may be another device's by now.
    const auto flag = attached.lock();
    // Compares flags, not paths. If a worker's device on "sim:1" unplugs and another is attached
    // under "sim:1" before the queued call runs, the old flag is no longer in the list and the new
    // device stays.
    if (flag && std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.attached == flag; }))
        Remove(path);
}

bool SimBackend::IsAttached(const std::string& path) const
{
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.info.path == path; });
}

void SimBackend::SetOpenError(const std::string& path, hid::OpenError error)
{
    // Affects later calls of Open only; handles already open go on working, and OpenError::None
    // lifts the error again.
    for (auto& e : entries_)
        if (e.info.path == path)
            e.openError = error;
}

std::vector<hid::HidDeviceInfo> SimBackend::Scan()
{
    ++scans_;
    std::vector<hid::HidDeviceInfo> out;
    out.reserve(entries_.size());
    // A device unplugged from another thread is still listed until the queued removal has run.
    for (const auto& e : entries_)
        out.push_back(e.info);
    return out;
}

std::unique_ptr<hid::HidHandle> SimBackend::Open(const std::string& path, hid::OpenError* error)
{
    for (const auto& e : entries_) {
        if (e.info.path != path)
            continue;
        if (e.openError != hid::OpenError::None) {
            if (error)
                *error = e.openError;
            return nullptr;
        }
        if (error)
            *error = hid::OpenError::None;
        // An entry without a device opens as well; it is the handle's transfers that fail.
        return std::make_unique<SimHandle>(e.device, e.attached);
    }
    if (error)
        *error = hid::OpenError::NotFound;
    return nullptr;
}

std::vector<std::string> SimBackend::TakeRemovedPaths()
{
    // Hands over the list and empties it, so each removal is reported once.
    return std::exchange(removed_, {});
}

void SimBackend::Watch(std::function<void()> onChange)
{
    onChange_ = std::move(onChange);
    if (onChange_ && !context_)
        TakeLoop(CurrentLoop());
}

void SimBackend::Announce()
{
    if (!context_)
        return; // nobody watches yet; the first watcher scans
    context_->Post([this] {
        if (onChange_)
            onChange_();
    });
}

} // namespace tessaro::sim
