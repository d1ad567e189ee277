#pragma once
// Shared pieces of the fuzz targets: reading the fuzz input, checks that hold in
// optimised builds too, and one device link on the simulated backend that lives
// for the whole process, so each input costs only the exchange itself.
#include "common/run_loop.h"
#include "device/com_hid.h"
#include "sim/sim_backend.h"
#include "support/fake_clock.h"
#include "support/sim_rig.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tessaro::fuzz {

// Ends the run loudly: libFuzzer keeps the input that got here, and the corpus
// replay fails. Unlike assert() it stays in release builds.
[[noreturn]] inline void Fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
    std::abort();
}
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::tessaro::fuzz::Fail(#cond, __FILE__, __LINE__))

// The fuzz input read front to back; reads past its end give `fallback`.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    std::size_t Left() const { return size_ - pos_; }
    std::uint8_t Byte(std::uint8_t fallback = 0) { return Empty() ? fallback : data_[pos_++]; }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
    std::uint32_t Long() { return Word() | static_cast<std::uint32_t>(Word()) << 16; }
    // Copies up to n bytes to out and returns how many there were.
    std::size_t Take(std::uint8_t* out, std::size_t n)
    {
        std::size_t k = 0;
        while (k < n && !Empty())
            out[k++] = data_[pos_++];
        return k;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The device link needs a current event loop; the corpus replay already has one.
inline void EnsureLoop()
{
    if (EventLoop::Current())
        return;
    new RunLoop; // current on this thread until the process ends
}

// A device link whose only listed device is `device`, on a fake clock. Built once
// per process and never torn down: the fuzzer exits the process itself.
struct Link {
    std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
    test::FakeClock clock;
    std::unique_ptr<TComHid> link;
    // A channel on the listed device, as a session opens one.
    std::unique_ptr<hid::HidHandle> handle;
    std::unique_ptr<DeviceChannel> channel;

    explicit Link(std::shared_ptr<sim::SimDevice> device)
    {
        EnsureLoop();
        backend->Attach(test::TessaroAttributes(u"FUZZ-1"), std::move(device));
        link = std::make_unique<TComHid>(backend, clock, nullptr);
        for (int i = 0; i < 20 && link->Devices.empty(); ++i)
            test::Pump();
        FUZZ_CHECK(link->Devices.size() == 1);
        FUZZ_CHECK(link->SelectDevice(0));
        handle = link->HidCtrl->OpenHandle(*link->CurrentDevice, nullptr);
        FUZZ_CHECK(handle != nullptr);
        channel = std::make_unique<DeviceChannel>(clock, *handle);
    }
};

} // namespace tessaro::fuzz
