#pragma once
// What `update --all` and `watch` share: the device runs, the operator's stop
// request, progress lines on a terminal, and the tally of finished devices.
#include "cli/cli_args.h"
#include "cli/console.h"
#include "cli/device_runs.h"
#include "cli/line_block.h"
#include "cli/run_report.h"
#include "common/event_loop.h"

#include <functional>
#include <memory>
#include <optional>

namespace tessaro::cli {

// One unit of the bench as it ended: the last word on it counts, so a unit that
// failed and then succeeded on re-plug ends current.
struct UnitRow {
    UnitIdentity unit;      // its chip, on the last port it was seen on
    std::string biosBefore; // "v1.2" as first read; empty when not read
    DeviceRunReport last;   // its last run: counted and shown, amended in place
};

struct Tally {
    int written = 0;       // written and found current afterwards
    int current = 0;       // already current, nothing written
    int failed = 0;        // refused, failed, in use, unplugged, or written without coming out current
    int stopped = 0;       // the write was stopped on request
    int recordRefused = 0; // writes held back because their record could not be opened
};

// Whether --only, --port and --exclude let this listed device be served at all.
bool ServedBy(const CliArgs& args, const TComHid::Entry& entry);

class RunSession {
public:
    // A signal caught by the InterruptGuard stops the runs; `onTick` runs first on every tick.
    RunSession(TComHid& link, const LoadedImage& image, const CliArgs& args, const Console& console, Clock& clock,
               std::function<void()> onTick);

    DeviceRuns runs;
    Tally tally; // counted from the units
    std::vector<UnitRow> units;
    const std::string imageVersion;
    // Each finished run, on the main thread, after it was counted (a handler that
    // reports a run otherwise than its description says corrects the tally).
    std::function<void(int id, const DeviceRunReport&, const RunDescription&)> onReport;

    // Records how a unit ended: with `sameChip`, the row of the same chip when there
    // is one (a unit seen again), else a new row.
    UnitRow& Record(const DeviceRunReport& report, const RunDescription& d, bool sameChip = true);
    // Another present unit reported the CPU identity of `row`'s: its last result and
    // its record name the conflict. False when the row named it already.
    bool NameConflict(UnitRow& row);
    // One row per unit (text on standard error, or JSON), in the order first seen.
    void PrintUnits() const;
    // A unit's row of the final table.
    static std::string UnitLine(const UnitRow& row);
    Json UnitsJson() const;

    // Lets the event loop run until `done()` holds, asked after every report and tick.
    void Exec(const std::function<bool()>& done);
    // A line above the progress lines.
    void Print(const std::string& line, bool error);

private:
    void Tick();

    void Count();

    const Console& console_;
    std::function<void()> onTick_;
    std::optional<LineBlock> progress_;
};

} // namespace tessaro::cli
