#pragma once
// Simulated TESSARO devices for demo mode: one whose Bios is older than the
// shipped image, one already current, and a keyboard that the tool must ignore.
#include "sim/sim_backend.h"
#include "sim/tessaro_model.h"
#include "update/firmware_image.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::sim {

inline constexpr char kDemoSerialOld[] = "TESSARO-DEMO-0001";
inline constexpr char kDemoSerialCurrent[] = "TESSARO-DEMO-0002";

// A folder where each demo device keeps its flash between program runs, so that
// one run (or one script step) sees what an earlier one wrote.
inline constexpr char kDemoStateEnv[] = "TESSARO_DEMO_STATE";
// Test hook: a named fault the demo devices play (see DemoFaults).
inline constexpr char kDemoFaultEnv[] = "TESSARO_DEMO_FAULT";

struct DemoOptions {
    std::string stateDir; // empty: the devices start fresh every run
    std::string fault;    // empty: no fault

    // From TESSARO_DEMO_STATE and TESSARO_DEMO_FAULT.
    static DemoOptions FromEnvironment();
};

// The faults behind a fault name; nothing for an unknown name.
//   "write-refused": Write Flash of block 5 is answered 0xC3 (Wrong Crypt Code).
std::optional<std::vector<AnswerFault>> DemoFaults(std::string_view name);

struct DemoSetup {
    std::shared_ptr<SimBackend> backend;
    // What could not be used (an unreadable state file, an unknown fault name);
    // the devices start from their defaults instead.
    std::vector<std::string> warnings;
};

// Attaches the demo devices. The older device gets a synthetic Bios one version
// below `shipped`, laid out like it; the current one holds the shipped bytes.
// With a state folder, a device's flash is loaded from "<serial>.flash" there
// and saved back each time the device leaves its boot mode after a write.
DemoSetup CreateDemoDevices(const LoadedImage& shipped, const DemoOptions& options);

// CreateDemoDevices with the options from the environment; warnings go to standard error.
std::shared_ptr<SimBackend> CreateDemoBackend(const LoadedImage& shipped);

} // namespace tessaro::sim
