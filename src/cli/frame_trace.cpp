/*
 * Wraps a HID backend so that each feature report going through a handle it opens also becomes one
 * line of text. TracedBackend builds the outer object, whose Open wraps whatever handle the inner
 * backend returns. That handle makes the transfer first and then passes the buffer and the result
 * to FrameTrace::Frame. The backend and its handles share ownership of the one trace, so a handle
 * may outlive the backend.
 */
#include "cli/frame_trace.h"

#include "cli/device_choice.h"
#include "cli/text.h"

#include <string>

namespace tessaro::cli {
namespace {

class TracedHandle final : public hid::HidHandle {
public:
    TracedHandle(std::unique_ptr<hid::HidHandle> inner, std::string path, std::shared_ptr<FrameTrace> trace)
        : inner_(std::move(inner)), path_(std::move(path)), trace_(std::move(trace))
    {
    }
    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        const bool ok = inner_->SetFeature(buf, len);
        trace_->Frame(path_, '>', buf, len, ok);
        return ok;
    }
    bool GetFeature(std::uint8_t* buf, std::size_t len) override
    {
        // The buffer holds the answer only after this call, so the trace has to follow it. All len
        // bytes are shown, since the call reports success but no count.
        const bool ok = inner_->GetFeature(buf, len);
        trace_->Frame(path_, '<', buf, len, ok);
        return ok;
    }
    // Input reports are not part of the conversation with the boot loader.
    int ReadInput(std::uint8_t* buf, std::size_t len, int timeoutMs) override
    {
        return inner_->ReadInput(buf, len, timeoutMs);
    }
    void CancelRead() override { inner_->CancelRead(); }

private:
    std::unique_ptr<hid::HidHandle> inner_;
    std::string path_;
    std::shared_ptr<FrameTrace> trace_;
};

class TracedBackendImpl final : public hid::HidBackend {
public:
    TracedBackendImpl(std::shared_ptr<hid::HidBackend> inner, std::shared_ptr<FrameTrace> trace)
        : inner_(std::move(inner)), trace_(std::move(trace))
    {
    }
    std::vector<hid::HidDeviceInfo> Scan() override { return inner_->Scan(); }
    std::unique_ptr<hid::HidHandle> Open(const std::string& path, hid::OpenError* error) override
    {
        auto handle = inner_->Open(path, error);
        // TracedHandle calls its inner handle without a check, so a failed open must go back as
        // null and never be wrapped.
        if (!handle)
            return handle;
        return std::make_unique<TracedHandle>(std::move(handle), path, trace_);
    }
    void Watch(std::function<void()> onChange) override { inner_->Watch(std::move(onChange)); }
    std::size_t InputReportLength(const std::string& path) override { return inner_->InputReportLength(path); }
    std::vector<std::string> TakeRemovedPaths() override { return inner_->TakeRemovedPaths(); }

private:
    std::shared_ptr<hid::HidBackend> inner_;
    std::shared_ptr<FrameTrace> trace_;
};

} // namespace

void FrameTrace::Frame(const std::string& path, char direction, const std::uint8_t* bytes, std::size_t length, bool ok)
{
    static const char kHex[] = "0123456789ABCDEF";
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_).count();
    std::string line;
    // Three characters per byte: a space and two digits. Escaping can lengthen the path; the
    // string then grows as usual.
    line.reserve(32 + path.size() + 3 * length);
    char stamp[32];
    // 12345678 ns gives 12 and 345, printed as 12.345 ms with the whole part padded to eight
    // places.
    std::snprintf(stamp, sizeof stamp, "%8lld.%03lld ms ", static_cast<long long>(ns / 1000000),
                  static_cast<long long>(ns / 1000 % 1000));
    line += stamp;
    // The path comes from the system's device list; shown like any device text, so
    // a crafted name cannot move the cursor or split the trace's lines.
    line += Escaped(ValidUtf8(path));
    line += ' ';
    line += direction;
    if (!ok) {
        // The bytes are left out, since after a failed read the buffer need not hold anything the
        // device sent.
        line += " failed";
    } else {
        for (std::size_t i = 0; i < length; ++i) {
            line += ' ';
            line += kHex[bytes[i] >> 4];
            line += kHex[bytes[i] & 0x0F];
        }
    }
    line += '\n';
    // The line goes out in one call, so lines from several device threads do not mix within each
    // other.
    std::fwrite(line.data(), 1, line.size(), out_);
    // A signal can end the program through _exit, which does not flush stdio; without this the
    // last lines would be lost.
    std::fflush(out_);
}

std::shared_ptr<hid::HidBackend> TracedBackend(std::shared_ptr<hid::HidBackend> inner,
                                               std::shared_ptr<FrameTrace> trace)
{
    return std::make_shared<TracedBackendImpl>(std::move(inner), std::move(trace));
}

} // namespace tessaro::cli
