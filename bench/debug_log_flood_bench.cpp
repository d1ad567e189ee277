// The debug log under a flood of input reports: one report of 64 data bytes every
// millisecond for ten minutes (600,000 reports, five lines each). Run in a child
// process so that its peak resident memory is the log's alone.
//
// The reports are fed faster than real time: each 40 reports (what arrives in the
// 40 ms between two batches of the log) are handed to the log as the device link's
// input-report handler hands them ("Plain: 64", then the dump), and then the log
// takes its batch, as its flush timer would (a hidden window takes none: its lines
// wait in its queue). The log's size after ten minutes does not depend on how fast
// the minutes passed.
#include "bench.h"

#include "diag/debug_window.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTextDocument>

#include <sys/resource.h>

#include <cstdio>
#include <vector>

namespace tessaro::bench {
namespace {

constexpr int kReportsPerBatch = 40;

long PeakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int DebugLogFloodChild(int reports, bool shown)
{
    TDebug debug;
    if (shown)
        debug.show();
    QCoreApplication::processEvents();
    const long before = PeakRssKb();
    std::vector<std::uint8_t> report(64);
    for (std::size_t i = 0; i < report.size(); ++i)
        report[i] = static_cast<std::uint8_t>(i * 7);
    const double start = WallMs();
    for (int i = 0; i < reports; ++i) {
        report[0] = static_cast<std::uint8_t>(i);
        debug.AddLine("Plain: 64");
        debug.HexDump(report.data(), static_cast<std::uint32_t>(report.size()));
        if ((i + 1) % kReportsPerBatch == 0) {
            if (shown)
                debug.Memo(); // the batch the flush timer would take
            QCoreApplication::processEvents();
        }
    }
    const long fed = PeakRssKb();
    // Reading the log moves a hidden window's queue into the control; the peak above
    // is the flood's own.
    const auto lines = static_cast<std::size_t>(debug.Memo()->document()->blockCount());
    const double wall = WallMs() - start;
    std::printf("lines=%zu wall_ms=%.1f rss_before_kb=%ld maxrss_kb=%ld\n", lines, wall, before, fed);
    return 0;
}

bool DebugLogFlood(const Options& options)
{
    const int reports = options.quick ? 60000 : 600000; // 1 a millisecond for 1 or 10 minutes
    Note(std::to_string(reports) + " reports fed faster than real time, 40 per batch of the log");
    bool allSmall = true;
    for (const bool shown : {false, true}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--flood-child", QString::number(reports), shown ? "shown" : "hidden"});
        if (!child.waitForFinished(30 * 60 * 1000) || child.exitCode() != 0) {
            Note("the flood child did not finish");
            return false;
        }
        std::size_t lines = 0;
        double wall = 0;
        long before = 0, rss = 0;
        const auto out = child.readAllStandardOutput().toStdString();
        if (std::sscanf(out.c_str(), "lines=%zu wall_ms=%lf rss_before_kb=%ld maxrss_kb=%ld", &lines, &wall, &before,
                        &rss) != 4) {
            Note("unexpected child output: " + out);
            return false;
        }
        const std::string window = shown ? "window shown" : "window hidden";
        Figure("lines kept (" + window + ")", static_cast<double>(lines), "");
        Figure("time to feed all reports (" + window + ")", wall / 1000, "s");
        Figure("peak memory before the flood (" + window + ")", before / 1024.0, "MB");
        const bool small = rss / 1024.0 < 60;
        Figure("peak memory (" + window + ")", rss / 1024.0, "MB", "< 60 MB", small);
        allSmall = allSmall && small;
    }
    return allSmall;
}

} // namespace tessaro::bench
