#include "cli/run_session.h"

#include "cli/device_choice.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/run_report.h"
#include "cli/text.h"
#include "common/utf8.h"
#include "update/result_amendments.h"

#include <algorithm>
#include <chrono>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tessaro::cli {
namespace {

// Also bounds the usual delay between a caught signal and the request to stop, because Tick polls
// for it.
constexpr int kTickMs = 50;

// The terminal's rows and columns; the classic size where it cannot be asked.
std::pair<std::size_t, std::size_t> TerminalSize(std::FILE* stream)
{
#ifndef _WIN32
    winsize size{};
    if (stream && ::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        return {size.ws_row, size.ws_col};
#else
    (void)stream;
#endif
    return {24, 80};
}

} // namespace

RunSession::RunSession(TComHid& link, const LoadedImage& image, const CliArgs& args, const Console& console,
                       Clock& clock, std::function<void()> onTick)
    : runs(link, image, clock, args.force), imageVersion(ImageVersionLabel(image.header)), console_(console),
      onTick_(std::move(onTick))
{
    if (!args.json && console.errTerminal)
        progress_.emplace(console.err);
    runs.recorder = args.recorder;
    runs.onFinished = [this](int id, const DeviceRunReport& report) {
        const RunDescription d = DescribeRun(report, imageVersion);
        if (onReport)
            onReport(id, report, d);
    };
}

bool ServedBy(const CliArgs& args, const TComHid::Entry& entry)
{
    const std::string serial = DeviceText(entry.text);
    const std::string port = entry.device ? ValidUtf8(entry.device->Port()) : std::string();
    const auto has = [](const std::vector<std::string>& list, const std::string& value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    if (has(args.exclude, serial))
        return false;
    if (!args.only.empty() && !has(args.only, serial))
        return false;
    return args.ports.empty() || (!port.empty() && has(args.ports, port));
}

UnitRow& RunSession::Record(const DeviceRunReport& report, const RunDescription& d, bool sameChip)
{
    (void)d;
    const UpdateResult& result = report.result;
    const UnitIdentity& unit = result.unit;
    // Chips can share an identity: a row of the same identity on another known port is another unit.
    const auto same = [&](const UnitRow& r) {
        return r.unit.SameChip(unit) && (r.unit.port.empty() || unit.port.empty() || r.unit.port == unit.port);
    };
    auto row = sameChip ? std::find_if(units.begin(), units.end(), same) : units.end();
    if (row == units.end()) {
        units.emplace_back();
        row = units.end() - 1;
        row->biosBefore = result.biosBefore;
    }
    row->unit.cpuId = unit.cpuId;
    if (!unit.port.empty())
        row->unit.port = unit.port;
    if (row->biosBefore.empty())
        row->biosBefore = result.biosBefore;
    row->last = report;
    Count();
    return *row;
}

bool RunSession::NameConflict(UnitRow& row)
{
    return IdentityConflictFound(row.last.result, runs.recorder);
}

void RunSession::Count()
{
    tally = {};
    for (const UnitRow& r : units) {
        tally.recordRefused += r.last.result.recordRefused ? 1 : 0;
        switch (r.last.result.outcome) {
        case UpdateOutcome::Written: ++tally.written; break;
        case UpdateOutcome::Current: ++tally.current; break;
        case UpdateOutcome::Stopped: ++tally.stopped; break;
        case UpdateOutcome::Failed:
        case UpdateOutcome::Busy:
        case UpdateOutcome::InUse: ++tally.failed; break;
        }
    }
}

namespace {

// Column widths of the final table: with the blanks between them 78 columns, so no
// row wraps on an 80-column terminal. The CPU identity is always shown whole.
constexpr int kPortWidth = 9, kSerialWidth = 15, kCpuWidth = 25, kBiosWidth = 12, kOutcomeWidth = 7;

// A cell cut to `width` characters (counted in UTF-16 units, as the table always
// has been), its last character a '~' when it was cut.
std::string Cell(const std::string& text, int width)
{
    const std::u32string points = CodePoints(text);
    std::size_t units = 0;
    for (char32_t c : points)
        units += c >= 0x10000 ? 2 : 1;
    std::string out;
    if (units <= std::size_t(width)) {
        out = text;
        out.append(std::size_t(width) - units, ' ');
        return out;
    }
    std::size_t taken = 0;
    for (char32_t c : points) {
        const std::size_t n = c >= 0x10000 ? 2 : 1;
        if (taken + n > std::size_t(width - 1)) {
            // Half a surrogate pair is what a cut through one leaves: shown as U+FFFD.
            if (taken < std::size_t(width - 1))
                AppendUtf8(out, 0xFFFD);
            break;
        }
        AppendUtf8(out, c);
        taken += n;
    }
    return out + '~';
}

} // namespace

std::string RunSession::UnitLine(const UnitRow& r)
{
    // Each part is escaped once, as it is read from the unit; nothing escapes the whole line again.
    const auto label = [](const std::string& text) { return text.empty() ? std::string("?") : ShownText(text); };
    const auto known = [](const std::string& text) { return text.empty() ? std::string("-") : ShownText(text); };
    const UpdateResult& last = r.last.result;
    const std::string cpu = known(r.unit.cpuId) + (last.identityConflict ? "*" : "");
    return Cell(known(r.unit.port), kPortWidth) + ' ' + Cell(ShownText(r.last.serial), kSerialWidth) + ' ' +
           Cell(cpu, kCpuWidth) + ' ' + Cell(label(r.biosBefore) + "->" + label(last.found.biosVersion), kBiosWidth) +
           ' ' + Cell(OutcomeName(last.outcome), kOutcomeWidth) + ' ' + Fixed(r.last.seconds, 1);
}

void RunSession::PrintUnits() const
{
    if (units.empty())
        return;
    console_.Err(Cell("PORT", kPortWidth) + ' ' + Cell("SERIAL", kSerialWidth) + ' ' + Cell("CPU IDENTITY", kCpuWidth) +
                 ' ' + Cell("BIOS", kBiosWidth) + ' ' + Cell("OUTCOME", kOutcomeWidth) + " SECONDS");
    bool conflict = false;
    for (const UnitRow& r : units) {
        console_.Err(UnitLine(r));
        conflict = conflict || r.last.result.identityConflict;
    }
    if (conflict)
        console_.Err("* identity conflict: another unit present reported the same CPU identity");
}

Json RunSession::UnitsJson() const
{
    Json out = Json::array();
    for (const UnitRow& r : units) {
        Json o = Json::object();
        AddUnit(o, r.unit);
        o["serial"] = DeviceText(r.last.serial);
        o["biosBefore"] = Known(r.biosBefore);
        o["biosAfter"] = Known(r.last.result.found.biosVersion);
        o["outcome"] = OutcomeName(r.last.result.outcome);
        o["identityConflict"] = r.last.result.identityConflict;
        o["seconds"] = r.last.seconds;
        out.push_back(o);
    }
    return out;
}

void RunSession::Print(const std::string& line, bool error)
{
    if (progress_)
        progress_->Clear();
    if (error)
        console_.Err(Escaped(line));
    else
        console_.Out(Escaped(line));
}

void RunSession::Tick()
{
    if (onTick_)
        onTick_();
    if (InterruptGuard::Requested())
        runs.StopAll(); // the workers have seen the signal already; this stops any started late
    if (!progress_)
        return;
    std::vector<std::string> lines;
    // Counters first; then as many device lines as the terminal has room for, so
    // that lines never scroll off and smear the redraw.
    lines.push_back("written " + std::to_string(tally.written) + ", current " + std::to_string(tally.current) +
                    ", failed " + std::to_string(tally.failed));
    const auto snapshot = runs.Snapshot();
    // One row is left free for the cursor below the block.
    const auto [rows, columns] = TerminalSize(console_.err);
    const std::size_t room = std::max<std::size_t>(rows, 4) - 1;
    const std::size_t shown = snapshot.size() + 1 <= room ? snapshot.size() : room - 2;
    for (const auto& p : snapshot) {
        if (lines.size() == shown + 1) {
            lines.push_back("... and " + std::to_string(snapshot.size() - shown) + " more devices at work");
            break;
        }
        constexpr int kBlock = 256;
        const int blocks = (p.max + kBlock - 1) / kBlock;
        const int block = std::min((p.position + kBlock - 1) / kBlock, blocks);
        std::string line = (p.port.empty() ? std::string("-") : p.port) + "  " + ShownText(p.serial) + "  ";
        line += p.max == 0  ? std::string("identifying")
                : p.leaving ? std::string("leaving the boot loader, identifying again")
                            : Progress::Text(Progress::Style::Bar, block, blocks);
        lines.push_back(std::move(line));
    }
    // A line wider than the terminal would wrap onto a second row that the redraw does not erase.
    for (std::string& line : lines)
        if (line.size() >= columns)
            line.resize(columns - 1);
    progress_->Show(lines);
}

void RunSession::Exec(const std::function<bool()>& done)
{
    // `done` is asked after every report and tick, not on every pass of the loop.
    bool finished = false;
    const auto previous = runs.onFinished;
    runs.onFinished = [&](int id, const DeviceRunReport& report) {
        previous(id, report);
        finished = finished || done();
    };
    EventLoop& loop = CurrentLoop();
    const auto ticker = loop.StartTimer(std::chrono::milliseconds(kTickMs), true, [&] {
        Tick();
        finished = finished || done();
    });
    Tick();
    finished = done();
    while (!finished)
        loop.RunUntil([&] { return finished; }, std::chrono::hours(1));
    runs.onFinished = previous;
    if (progress_)
        progress_->Clear();
}

} // namespace tessaro::cli
