// update --all: every listed TESSARO identified and updated at once.
#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/json_result.h"
#include "cli/multi_commands.h"
#include "cli/run_session.h"
#include "device/com_hid.h"

#include <QJsonArray>

#include <map>


namespace tessaro::cli {

// Updates every listed device that the arguments admit, all at the same time, and returns one exit
// code for the lot. Each admitted entry becomes a run in one RunSession; the event loop in Exec
// carries the runs, and each finished one comes back through onReport, which keeps its JSON
// document and records its row. When no run is left, the tally gives the exit code and the rows
// are printed or put into the JSON document. With nothing to serve, it ends before any run or
// interrupt guard exists.
int RunUpdateAll(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console, Clock& clock,
                 std::function<void()> onTick)
{
    const QString version = QString::fromStdString(ImageVersionLabel(image.header));
    // One shape on success and failure: every key present.
    QJsonObject document = UpdateAllDocument();
    document[QStringLiteral("image")] = version;
    // Excluded units get no frame: they are never opened, let alone identified.
    std::vector<TComHid::Entry> served;
    for (const auto& entry : link.Devices)
        if (ServedBy(args, entry))
            served.push_back(entry);
    if (served.empty()) {
        const QString error = link.Devices.empty()
                                  ? ChooseDevice({}, std::nullopt).error
                                  : QStringLiteral("No connected device is left by --only, --port and --exclude.");
        SetResult(document, kExitNoDevice, error);
        console.Err(Escaped(error));
        if (args.json)
            console.Json(document);
        return kExitNoDevice;
    }

    const InterruptGuard interrupts;
    RunSession session(link, image, args, console, clock, std::move(onTick));
    // The document lists the devices in list order, whatever order they finish in.
    std::vector<int> ids;
    // Keyed by run id, so that documents arriving in finishing order can be put back into the
    // order of ids.
    std::map<int, QJsonObject> documents;
    // Must be set before the first Start, so that no run can finish without its document being
    // kept.
    session.onReport = [&](int id, const DeviceRunReport& report, const RunDescription& d) {
        documents[id] = d.document;
        session.Record(report, d, false); // each listed device is a unit of its own
        if (!args.json)
            session.Print(d.line, !d.current);
    };
    for (const auto& entry : served)
        ids.push_back(session.runs.Start(entry));
    session.Exec([&] { return session.runs.Running() == 0; });
    if (!args.json)
        session.PrintUnits();

    // Needs the finished tally, so it comes after Exec, which also returns once an interrupt has
    // stopped the runs.
    const int code = CombinedExitCode(session.tally);
    if (args.json) {
        QJsonArray devices;
        for (int id : ids)
            devices.append(documents[id]);
        document[QStringLiteral("devices")] = devices;
        document[QStringLiteral("written")] = session.tally.written;
        document[QStringLiteral("current")] = session.tally.current;
        document[QStringLiteral("failed")] = session.tally.failed;
        document[QStringLiteral("stopped")] = session.tally.stopped;
        document[QStringLiteral("units")] = session.UnitsJson();
        // The first number counts stopped runs as well as failed ones: of 5 devices with 3
        // written, 1 failed and 1 stopped, 2 were not updated.
        SetResult(document, code,
                  code == kExitOk ? QString()
                                  : QStringLiteral("%1 of %2 not updated")
                                        .arg(session.tally.failed + session.tally.stopped)
                                        .arg(Counted(qint64(ids.size()), "device", "devices")));
        console.Json(document);
    }
    return code;
}

} // namespace tessaro::cli
