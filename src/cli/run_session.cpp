#include "cli/run_session.h"

#include "cli/device_choice.h"
#include "cli/interrupt.h"
#include "cli/progress.h"

#include <QEventLoop>

#include <algorithm>

namespace tessaro::cli {
namespace {

constexpr int kTickMs = 50;

} // namespace

RunSession::RunSession(TComHid& link, const LoadedImage& image, const CliArgs& args, const Console& console,
                       Clock& clock, std::function<void()> onTick)
    : runs(link, image, clock, args.force), imageVersion(QString::fromStdString(ImageVersionLabel(image.header))),
      console_(console), onTick_(std::move(onTick))
{
    if (!args.json && console.errTerminal)
        progress_.emplace(console.err);
    runs.recorder = args.recorder;
    runs.onFinished = [this](int id, const DeviceRunReport& report) {
        const RunDescription d = DescribeRun(report, imageVersion);
        if (!report.reappeared) {
            if (report.stopped)
                ++tally.stopped;
            else if (!d.current)
                ++tally.failed;
            else if (report.result.outcome == UpdateOutcome::Written)
                ++tally.written;
            else
                ++tally.current;
        }
        if (onReport)
            onReport(id, report, d);
    };
    ticker_.setInterval(kTickMs);
    QObject::connect(&ticker_, &QTimer::timeout, [this] { Tick(); });
}

void RunSession::Print(const QString& line, bool error)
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
    if (InterruptGuard::Requested() && !runs.Stopping())
        runs.StopAll();
    if (!progress_)
        return;
    std::vector<std::string> lines;
    for (const auto& p : runs.Snapshot()) {
        constexpr int kBlock = 256;
        const int blocks = (p.max + kBlock - 1) / kBlock;
        const int block = std::min((p.position + kBlock - 1) / kBlock, blocks);
        std::string line = ShownText(p.serial).toLocal8Bit().toStdString() + "  ";
        // The position goes back to 0 once the blocks are written.
        line += p.max == 0 ? std::string("identifying")
                : p.position == 0 ? std::string("leaving the boot loader, identifying again")
                                  : Progress::Text(Progress::Style::Bar, block, blocks);
        lines.push_back(std::move(line));
    }
    progress_->Show(lines);
}

void RunSession::Exec(const std::function<bool()>& done)
{
    QEventLoop loop;
    const auto previous = runs.onFinished;
    runs.onFinished = [&](int id, const DeviceRunReport& report) {
        previous(id, report);
        if (done())
            loop.quit();
    };
    const auto tick = QObject::connect(&ticker_, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    ticker_.start();
    Tick();
    if (!done())
        loop.exec();
    ticker_.stop();
    QObject::disconnect(tick);
    runs.onFinished = previous;
    if (progress_)
        progress_->Clear();
}

} // namespace tessaro::cli
