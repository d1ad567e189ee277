#pragma once
#include "sim/sim_device.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessaro::sim {

// Status bytes of the boot loader.
enum : std::uint8_t {
    kDone = 0x00,
    kBusy = 0x40,
    kUnknownCommand = 0xC0,
    kUnknownFunction = 0xC1,
    kWrongByteCount = 0xC2,
    kWrongCryptCode = 0xC3,
    kIllegalValue = 0xC4,
    kNotInBootmode = 0xC5,
    kFunctionTimeout = 0xC8,
};

// A change to the answer of one command: by command byte and occurrence.
struct AnswerFault {
    enum class Kind {
        Status,        // answer with `status` instead (echo kept)
        BusyForever,   // answer busy to every read
        Busy,          // `count` busy answers before the real one
        WrongEcho,     // echo another command byte
        OverlongCount, // data answer claiming 0x3F bytes (or segment 0x7F)
        Segmented,     // deliver the answer, padded to 256 bytes, in 62-byte segments
    };
    int command = -1;    // command byte, -1 for any command
    int occurrence = -1; // 0-based count of answers to that command (any command: of all answers); -1 every one
    Kind kind = Kind::Status;
    std::uint8_t status = kUnknownCommand;
    int count = 0;
};

struct TessaroConfig {
    std::uint8_t bootMajor = 2;
    std::uint8_t bootMinor = 1;
    std::uint8_t requiredGeneration = 10;
    std::array<std::uint32_t, 3> cpuIdentity{0x0031002Bu, 0x33345111u, 0x36303438u};
    std::uint32_t flashSize = 0x20000;  // from 0x08000000
    std::vector<std::uint8_t> firmware; // installed at flash offset 0x2000 when the device is made
    int programBusyReads = 1;           // busy answers while a block is programmed
    // Bios text reported instead of the one in the installed firmware's header (16 bytes max).
    bool overrideBiosText = false;
    std::string biosText;
    // Write Flash is answered as done but leaves the flash as it was: a write not taken.
    bool writesNotTaken = false;
};

// The TESSARO boot loader as seen through its feature report 2: Set Mode, Get Boot
// Info, Get Bios Info, Get CPU Identity, Load Buffer and Write Flash, answering with
// the same status bytes and refusals as the real one. It reports the Bios version
// and text from the header of the firmware in its flash, so a written image shows
// its version after the boot mode is left; while a write is under way it reports
// no Bios (version 0.0, no text). Faults are injected through the public
// members; every frame received is kept for the tests.
class TessaroModel final : public SimDevice {
public:
    static constexpr std::uint32_t kFlashBase = 0x08000000u;
    static constexpr std::uint32_t kProtectedEnd = 0x2000; // the boot loader's own flash

    explicit TessaroModel(TessaroConfig config = {});

    bool SetFeature(const std::uint8_t* buf, std::size_t len) override;
    bool GetFeature(std::uint8_t* buf, std::size_t len) override;

    const std::vector<std::uint8_t>& Flash() const { return flash_; }
    bool InBootMode() const { return bootMode_; }
    std::uint16_t ExpectedWriteCode() const;
    std::uint8_t BiosMajor() const;
    std::uint8_t BiosMinor() const;

    // Every frame that reached the device (64 bytes each), in order.
    std::vector<std::array<std::uint8_t, 64>> frames;
    // Answers handed out, in order (status byte, echo).
    std::vector<std::pair<std::uint8_t, std::uint8_t>> answers;
    // Injected faults.
    std::vector<AnswerFault> faults;
    int unplugAfterFrame = -1; // the device is gone once it has received this many frames
    int failFrame = -1;        // this frame (1-based) is not accepted: its set-feature fails
    int blocksWritten = 0;
    // Called with every frame received, after it took effect.
    std::function<void(const std::array<std::uint8_t, 64>&)> onFrame;

private:
    struct Answer {
        std::uint8_t command = 0;
        std::uint8_t status = kUnknownCommand;
        std::vector<std::uint8_t> data;
        int busyLeft = 0;
        bool busyForever = false;
        bool wrongEcho = false;
        bool overlong = false;
        bool segmented = false;
        std::size_t sent = 0; // bytes delivered so far in segments
        bool pending = false;
    };

    void Execute(std::uint8_t command, const std::uint8_t* payload, std::size_t length);
    void Reply(std::uint8_t command, std::uint8_t status, std::vector<std::uint8_t> data = {}, int busy = 0);
    void ApplyFaults();
    bool Matches(const AnswerFault& fault, std::uint8_t command) const;
    bool Refuses(std::uint8_t command) const;
    std::vector<std::uint8_t> BiosHeader() const;

    TessaroConfig config_;
    std::vector<std::uint8_t> flash_;
    std::array<std::uint8_t, 256> buffer_{};
    bool bootMode_ = false;
    bool biosValid_ = true; // false from the first block written until the boot mode is left
    bool gone_ = false;
    Answer answer_;
    std::array<int, 256> perCommand_{};
    int totalAnswers_ = 0;
};

} // namespace tessaro::sim
