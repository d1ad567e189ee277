// A whole identification and update against a boot loader whose every answer
// comes from the fuzz input; once the input is used up, reads fail. The run may
// end in any error, but:
//  - it reports Written only when every block was loaded with the image's bytes
//    and its Write Flash was answered 0x8000;
//  - after a refused or failed Set Mode 0x42, Write Flash or block piece nothing
//    more is sent; Set Mode 0x00 follows only the last accepted block;
//  - an identification goes on to its next question only after a data answer.
//
// Input: flags (bit 0: Ctrl held; bit 1: identify once before the click; bits
// 2..4: which test image), the frame from which sending fails (0: none), then one
// step per answer read: low two bits 0 = a well-formed answer (the upper bits
// choose the boot loader's required tool generation and whether the Bios is the
// image's), 1 = busy, 2 = a status byte and its data follow, 3 = a status byte, an
// echo byte and data follow.
#include "fuzz_support.h"

#include "support/recording_view.h"
#include "update/bios_updater.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace tessaro::fuzz {
namespace {

constexpr std::size_t kReport = 64;
constexpr std::size_t kMaxReads = 1000; // per exchange; the time limit ends busy polling long before

struct Exchange {
    std::array<std::uint8_t, kReport> frame{};
    bool sent = false;
    int reads = 0;
    bool readFailed = false;
    std::array<std::uint8_t, kReport> last{}; // the last answer read
    std::array<std::uint8_t, 256> buffer{};   // the device's buffer when the frame came
};

class FuzzedBootLoader final : public sim::SimDevice {
public:
    void Start(Input& in, int failFrom)
    {
        in_ = &in;
        failFrom_ = failFrom;
        log.clear();
        buffer_.fill(0);
    }

    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        FUZZ_CHECK(len == kReport && buf[0] == 2);
        Exchange e;
        std::copy_n(buf, kReport, e.frame.begin());
        e.sent = failFrom_ == 0 || static_cast<int>(log.size()) + 1 < failFrom_;
        if (e.sent && e.frame[2] == cmd::kLoadBuffer) {
            const std::size_t n = e.frame[1];
            for (std::size_t i = 1; i < n && 3 + i < kReport && e.frame[3] + i - 1 < buffer_.size(); ++i)
                buffer_[e.frame[3] + i - 1] = e.frame[3 + i];
        }
        e.buffer = buffer_;
        log.push_back(e);
        return e.sent;
    }

    bool GetFeature(std::uint8_t* buf, std::size_t len) override
    {
        FUZZ_CHECK(len == kReport);
        FUZZ_CHECK(!log.empty() && log.back().sent);         // only after a frame arrived
        FUZZ_CHECK(log.back().frame[2] != cmd::kLoadBuffer); // pieces are not answered
        Exchange& e = log.back();
        FUZZ_CHECK(++e.reads < static_cast<int>(kMaxReads));
        if (in_->Empty()) {
            e.readFailed = true;
            return false;
        }
        const std::uint8_t command = e.frame[2];
        std::array<std::uint8_t, kReport> r{};
        const std::uint8_t step = in_->Byte();
        switch (step & 3) {
        case 0: WellFormed(command, step >> 2, r); break;
        case 1: r[0] = 0x40, r[1] = command; break;
        default: {
            r[0] = in_->Byte();
            r[1] = (step & 3) == 3 ? in_->Byte() : command;
            const std::uint8_t s = r[0];
            const bool counted = s >= 0x01 && s <= 0x7F && s != 0x40;
            in_->Take(r.data() + 2, counted ? std::min<std::size_t>(s & 0x3F, 62) : 0);
        }
        }
        e.last = r;
        std::copy(r.begin(), r.end(), buf);
        return true;
    }

private:
    static void WellFormed(std::uint8_t command, std::uint8_t choice, std::array<std::uint8_t, kReport>& r)
    {
        r[1] = command;
        std::uint8_t* data = r.data() + 2;
        switch (command) {
        case cmd::kGetBootInfo: // generation 0..15: above 10 the tool is too old
            r[0] = 8;
            data[0] = 'T', data[1] = 'B', data[4] = 2, data[5] = 1, data[6] = choice & 0x0F;
            break;
        case cmd::kGetCpuIdentity:
            r[0] = 12;
            for (int i = 0; i < 12; ++i)
                data[i] = static_cast<std::uint8_t>(0x31 + i);
            break;
        case cmd::kGetBiosInfo: // the image's version 1.3, or an older 1.2
            r[0] = 32;
            data[4] = 1, data[5] = (choice & 1) ? 3 : 2;
            std::copy_n("TESSARO FUZZ", 12, data + 16);
            break;
        case cmd::kSetMode:
        case cmd::kWriteFlash: r[0] = 0x00; break;
        default: r[0] = 0xC0; break;
        }
    }

public:
    std::vector<Exchange> log;

private:
    Input* in_ = nullptr;
    int failFrom_ = 0;
    std::array<std::uint8_t, 256> buffer_{};
};

// The exchange as the host saw it, from the last answer it read.
bool Accepted(const Exchange& e) // exactly 0x8000
{
    return e.sent && e.reads > 0 && !e.readFailed && e.last[1] == e.frame[2] && e.last[0] == 0x00;
}
bool DataAnswer(const Exchange& e) // a count that fits one report; 0x3F claims one byte too many
{
    return e.sent && e.reads > 0 && !e.readFailed && e.last[1] == e.frame[2] && e.last[0] >= 0x01 && e.last[0] <= 0x3E;
}

struct TestImage {
    std::vector<std::uint8_t> bytes;
    LoadedImage loaded;
    int blocks;
};

// Three blocks of image; the end offsets give no block, a partial block, and
// blocks beyond the image's end (written as 0xFF).
TestImage MakeImage(std::uint32_t end)
{
    TestImage t;
    t.bytes = MakeSyntheticImage(0x300, 1, 3, end, "TESSARO FUZZ", end);
    t.loaded = *LoadImage(t.bytes).image;
    t.blocks = end > kImageFlashOffset ? static_cast<int>((end - kImageFlashOffset + 255) / 256) : 0;
    return t;
}

std::array<std::uint8_t, 256> ImageBlock(const TestImage& t, int n)
{
    std::array<std::uint8_t, 256> b;
    b.fill(0xFF);
    const std::size_t from = static_cast<std::size_t>(n) * 256;
    if (from < t.bytes.size())
        std::copy_n(t.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                    std::min<std::size_t>(256, t.bytes.size() - from), b.begin());
    return b;
}

struct Env {
    std::shared_ptr<FuzzedBootLoader> device = std::make_shared<FuzzedBootLoader>();
    Link link{device};
    std::vector<TestImage> images;
    Env()
    {
        for (std::uint32_t end : {0x1F00u, 0x2000u, 0x2001u, 0x2100u, 0x2101u, 0x2300u, 0x2400u, 0x2480u})
            images.push_back(MakeImage(end));
    }
};

// With TESSARO_FUZZ_TRACE set: what was sent and answered, to read a finding.
void Trace(const std::vector<Exchange>& log, const UpdateResult& r)
{
    for (const auto& e : log)
        std::fprintf(stderr, "frame %02X %02X%s reads %d last %02X/%02X%s\n", e.frame[2], e.frame[3],
                     e.sent ? "" : " (not sent)", e.reads, e.last[0], e.last[1], e.readFailed ? " (read failed)" : "");
    std::fprintf(stderr, "outcome %d, %d blocks, message \"%s\"\n", static_cast<int>(r.outcome), r.blocksWritten,
                 r.message.c_str());
}

void CheckRun(const std::vector<Exchange>& log, const TestImage& image, const UpdateResult& r,
              const test::RecordingView& view)
{
    bool inBoot = false, left = false, stopped = false, uploadBroken = false;
    int block = 0, goodBlocks = 0, pieces = 0, identsAfter = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const Exchange& e = log[i];
        const Exchange* prev = i > 0 ? &log[i - 1] : nullptr;
        const std::uint8_t command = e.frame[2];
        FUZZ_CHECK(!stopped); // nothing at all after a refused or failed step of the write
        FUZZ_CHECK(!uploadBroken || e.frame[2] == cmd::kWriteFlash);
        switch (command) {
        case cmd::kGetBootInfo:
            FUZZ_CHECK(!inBoot || left);
            FUZZ_CHECK(e.frame[1] == 0);
            if (left)
                FUZZ_CHECK(++identsAfter == 1);
            // A data answer long enough to show the generation decides whether the CPU question follows.
            if (DataAnswer(e) && e.last[0] >= 7 && e.last[2 + 6] <= BiosUpdater::kToolGeneration)
                FUZZ_CHECK(i + 1 < log.size() && log[i + 1].frame[2] == cmd::kGetCpuIdentity);
            break;
        case cmd::kGetCpuIdentity:
            FUZZ_CHECK(prev && prev->frame[2] == cmd::kGetBootInfo && DataAnswer(*prev));
            if (prev->last[0] >= 7)
                FUZZ_CHECK(prev->last[2 + 6] <= BiosUpdater::kToolGeneration);
            FUZZ_CHECK(e.frame[1] == 1 && e.frame[3] == cmd::kCpuIdentityArg);
            if (DataAnswer(e))
                FUZZ_CHECK(i + 1 < log.size() && log[i + 1].frame[2] == cmd::kGetBiosInfo);
            break;
        case cmd::kGetBiosInfo:
            FUZZ_CHECK(prev && prev->frame[2] == cmd::kGetCpuIdentity && DataAnswer(*prev));
            FUZZ_CHECK(e.frame[1] == 0);
            break;
        case cmd::kSetMode:
            FUZZ_CHECK(e.frame[1] == 1);
            if (e.frame[3] == cmd::kBootModeOn) {
                FUZZ_CHECK(!inBoot);
                inBoot = true;
                stopped = !Accepted(e);
            } else {
                FUZZ_CHECK(e.frame[3] == cmd::kBootModeOff);
                FUZZ_CHECK(inBoot && !left && block == image.blocks && pieces == 0); // only after the last block
                left = true;
            }
            break;
        case cmd::kLoadBuffer:
            FUZZ_CHECK(inBoot && !left && block < image.blocks && !uploadBroken); // no piece after a lost one
            FUZZ_CHECK(e.frame[3] == pieces * 60 && e.frame[1] == (pieces < 4 ? 61 : 17));
            ++pieces;
            uploadBroken = !e.sent;
            break;
        case cmd::kWriteFlash: {
            // A lost piece may end the run at once, or leave it to this Write Flash to fail.
            FUZZ_CHECK(inBoot && !left && block < image.blocks && (pieces == 5 || uploadBroken));
            uploadBroken = false;
            const std::uint32_t address = e.frame[3] | e.frame[4] << 8 | e.frame[5] << 16 |
                                          std::uint32_t(e.frame[6]) << 24;
            FUZZ_CHECK(e.frame[1] == 6 && address == 0x08002000u + 256u * static_cast<std::uint32_t>(block));
            pieces = 0;
            if (!Accepted(e)) {
                stopped = true;
                break;
            }
            goodBlocks += e.buffer == ImageBlock(image, block) ? 1 : 0;
            ++block;
            break;
        }
        default: FUZZ_CHECK(false && "a command the procedure never sends");
        }
    }

    FUZZ_CHECK(view.startEnabled && view.exitEnabled && view.progress == 0);
    switch (r.outcome) {
    case UpdateOutcome::Written: // success only with every block loaded right and accepted
        FUZZ_CHECK(left && block == image.blocks && goodBlocks == image.blocks);
        FUZZ_CHECK(r.blocksWritten == image.blocks && r.message.empty());
        break;
    case UpdateOutcome::Failed:
        if (r.step == FailedStep::Identification) {
            FUZZ_CHECK(!inBoot && r.blocksWritten == 0);
            break;
        }
        if (r.step == FailedStep::Confirmation) { // every block accepted, the unit not seen at the image's version
            FUZZ_CHECK(left && block == image.blocks && r.blocksWritten == image.blocks && view.status == r.message);
            break;
        }
        FUZZ_CHECK(inBoot && !left && (stopped || uploadBroken) && r.blocksWritten == block);
        FUZZ_CHECK(std::string_view(r.message).starts_with("Can't set Bootmode\r\n") ||
                   std::string_view(r.message).starts_with("Error writing Flash\r\n"));
        FUZZ_CHECK(view.status == r.message && view.beeps == 1);
        break;
    case UpdateOutcome::Current: FUZZ_CHECK(!inBoot); break;
    case UpdateOutcome::Busy: FUZZ_CHECK(false && "a run reported busy with none going on"); break;
    case UpdateOutcome::Stopped: FUZZ_CHECK(false && "a run stopped that nobody asked to stop"); break;
    case UpdateOutcome::InUse: FUZZ_CHECK(false && "a unit in use with no other process"); break;
    }
}

} // namespace
} // namespace tessaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tessaro;
    using namespace tessaro::fuzz;
    static Env env;
    Input in(data, size);
    const std::uint8_t flags = in.Byte();
    const int failFrom = in.Byte();
    TestImage& image = env.images[(flags >> 2) & 7];
    env.device->Start(in, failFrom);
    env.link.clock.sleeps.clear(); // kept for tests; here it would only grow

    test::RecordingView view;
    view.force = flags & 1;
    BiosUpdater updater(image.loaded, env.link.clock, nullptr);
    updater.SetLink(env.link.link.get());
    if (flags & 2)
        test::QueryEntry(updater, view, 0);
    const UpdateResult r = test::UpdateEntry(updater, view, 0);
    if (std::getenv("TESSARO_FUZZ_TRACE"))
        Trace(env.device->log, r);
    CheckRun(env.device->log, image, r, view);
    return 0;
}
