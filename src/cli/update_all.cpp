// update --all: every listed TESSARO identified and updated at once.
#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/multi_commands.h"
#include "cli/run_session.h"
#include "device/com_hid.h"

#include <QJsonArray>

#include <optional>

namespace tessaro::cli {

int RunUpdateAll(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console, Clock& clock,
                 std::function<bool()> stopRequested)
{
    const QString version = QString::fromStdString(ImageVersionLabel(image.header));
    if (link.Devices.empty()) {
        const QString error = ChooseDevice({}, std::nullopt).error;
        if (args.json)
            console.Json({{QStringLiteral("image"), version},
                          {QStringLiteral("devices"), QJsonArray()},
                          {QStringLiteral("error"), error},
                          {QStringLiteral("exitCode"), kExitNoDevice}});
        else
            console.Err(error);
        return kExitNoDevice;
    }

    std::optional<InterruptGuard> interrupts;
    if (!stopRequested) {
        interrupts.emplace();
        stopRequested = [] { return InterruptGuard::Requested(); };
    }
    RunSession session(link, image, args, console, clock, std::move(stopRequested));
    // The document lists the devices in list order, whatever order they finish in.
    std::vector<int> ids;
    std::map<int, QJsonObject> documents;
    session.onReport = [&](int id, const DeviceRunReport&, const RunDescription& d) {
        documents[id] = d.document;
        if (!args.json)
            session.Print(d.message, !d.current);
    };
    for (const auto& entry : link.Devices)
        ids.push_back(session.runs.Start(entry));
    session.Exec([&] { return session.runs.Running() == 0; });

    const int code = CombinedExitCode(session.tally.stopped, session.tally.failed);
    if (args.json) {
        QJsonArray devices;
        for (int id : ids)
            devices.append(documents[id]);
        console.Json({{QStringLiteral("image"), version},
                      {QStringLiteral("devices"), devices},
                      {QStringLiteral("written"), session.tally.written},
                      {QStringLiteral("current"), session.tally.current},
                      {QStringLiteral("failed"), session.tally.failed},
                      {QStringLiteral("stopped"), session.tally.stopped},
                      {QStringLiteral("exitCode"), code}});
    }
    return code;
}

} // namespace tessaro::cli
