#include "cli/commands.h"

#include "cli/cli_view.h"
#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "common/clock.h"
#include "device/com_hid.h"
#include "update/bios_updater.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace tessaro::cli {
namespace {

constexpr char kUpToDate[] = "Bios is up to date";
constexpr char kWritingBios[] = "Writing Bios";
constexpr char kStopped[] = "Update stopped";

std::vector<std::string> SerialTexts(const TComHid& link)
{
    std::vector<std::string> texts;
    for (const auto& e : link.Devices)
        texts.push_back(e.text);
    return texts;
}

// The status panel's two-line messages on one line.
QString OneLine(const std::string& text)
{
    return DeviceText(text).replace(QStringLiteral("\r\n"), QStringLiteral(": "));
}

QString ImageVersion(const LoadedImage& image)
{
    return QString::fromStdString(ImageVersionLabel(image.header));
}

// A label as JSON: null while it shows nothing known.
QJsonValue Label(const std::string& text)
{
    return text == "---" ? QJsonValue() : QJsonValue(DeviceText(text));
}

void AddLabels(QJsonObject& o, const CliView& view)
{
    o[QStringLiteral("bootLoader")] = Label(view.boot);
    o[QStringLiteral("bios")] = Label(view.bios);
    o[QStringLiteral("biosText")] = Label(view.info);
    o[QStringLiteral("status")] = OneLine(view.status);
}

// "boot loader v2.1, Bios v1.2 "TESSARO BIOS"" with what is known.
QStringList LabelParts(const CliView& view)
{
    QStringList parts;
    if (view.boot != "---")
        parts << QStringLiteral("boot loader ") + DeviceText(view.boot);
    if (view.bios != "---")
        parts << QStringLiteral("Bios %1 \"%2\"").arg(DeviceText(view.bios), DeviceText(view.info));
    return parts;
}

int Fail(const Console& console, bool json, int code, const QString& message, QJsonObject document = {})
{
    if (json) {
        document[QStringLiteral("error")] = message;
        document[QStringLiteral("exitCode")] = code;
        console.Json(document);
    } else {
        console.Err(message);
    }
    return code;
}

} // namespace

bool WaitForDeviceList(TComHid& link, int timeoutMs)
{
    bool listed = false;
    QEventLoop loop;
    link.OnListChanged = [&] {
        listed = true;
        loop.quit();
    };
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    link.OnListChanged = nullptr;
    return listed;
}

int RunList(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console)
{
    const auto serials = SerialTexts(link);
    const auto denied = DeniedDevices(link);
    bool allIdentified = true;
    QJsonArray devices;

    for (std::size_t i = 0; i < serials.size(); ++i) {
        const QString serial = DeviceText(serials[i]);
        QJsonObject device{{QStringLiteral("serial"), serial},
                           {QStringLiteral("accessDenied"),
                            std::find(denied.begin(), denied.end(), serials[i]) != denied.end()}};
        if (!args.identify) {
            if (!args.json)
                console.Out(serial);
            devices.append(device);
            continue;
        }
        // A fresh updater per device, so no device inherits another's results.
        CliView view;
        BiosUpdater updater(image, view, RealClock(), nullptr);
        updater.SetLink(&link);
        const bool identified = updater.QueryDevice(int(i));
        allIdentified = allIdentified && identified;
        device[QStringLiteral("identified")] = identified;
        AddLabels(device, view);
        if (identified)
            device[QStringLiteral("needsUpdate")] = updater.NeedsUpdate;
        devices.append(device);

        if (!args.json) {
            QStringList parts = LabelParts(view);
            if (identified && updater.NeedsUpdate)
                parts << QStringLiteral("update needed");
            else if (!view.status.empty())
                parts << OneLine(view.status);
            console.Out(serial + QStringLiteral(": ") + parts.join(QStringLiteral(", ")));
        }
    }

    int code = kExitOk;
    if (serials.empty())
        code = kExitNoDevice;
    else if (!denied.empty() || !allIdentified)
        code = kExitFailed;

    if (args.json) {
        console.Json({{QStringLiteral("image"), ImageVersion(image)},
                      {QStringLiteral("devices"), devices},
                      {QStringLiteral("exitCode"), code}});
    } else if (serials.empty()) {
        console.Err(ChooseDevice(serials, std::nullopt).error);
    }
    if (!denied.empty())
        console.Err(PermissionMessage(denied));
    return code;
}

int RunUpdate(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console)
{
    const auto serials = SerialTexts(link);
    const DeviceChoice choice = ChooseDevice(serials, args.serial);
    if (choice.index < 0)
        return Fail(console, args.json, choice.exitCode, choice.error);

    const std::string& serialText = serials[std::size_t(choice.index)];
    const QString serial = DeviceText(serialText);
    const QString version = ImageVersion(image);
    QJsonObject document{{QStringLiteral("serial"), serial}, {QStringLiteral("image"), version}};
    const auto denied = DeniedDevices(link);
    if (std::find(denied.begin(), denied.end(), serialText) != denied.end()) {
        if (!args.json)
            return Fail(console, false, kExitFailed, PermissionMessage({serialText}));
        console.Err(PermissionMessage({serialText}));
        return Fail(console, true, kExitFailed, QStringLiteral("Cannot open %1: permission denied").arg(serial),
                    document);
    }

    const auto style = args.json ? Progress::Style::None
                       : console.outTerminal ? Progress::Style::Bar
                                             : Progress::Style::Lines;
    Progress progress(style, console.out);
    CliView view(&progress);
    view.force = args.force;
    view.audibleBeep = !args.json && console.errTerminal;
    view.stop = [] { return InterruptGuard::Requested(); };
    // Ctrl-C is caught only while a write can be ended cleanly at a block boundary.
    std::optional<InterruptGuard> interrupts;
    view.onStatus = [&](const std::string& text) {
        if (text != kWritingBios)
            return;
        if (!interrupts)
            interrupts.emplace();
        if (!args.json)
            console.Out(QStringLiteral("Writing Bios %1 to %2 (device Bios %3)")
                            .arg(version, serial, view.bios == "---" ? QStringLiteral("unknown") : DeviceText(view.bios)));
    };

    BiosUpdater updater(image, view, RealClock(), nullptr);
    updater.SetLink(&link);
    const UpdateResult result = updater.ButStartClick(choice.index);
    view.FinishProgress();

    AddLabels(document, view);
    document[QStringLiteral("blocksWritten")] = result.blocksWritten;
    const bool upToDate = view.status == kUpToDate;
    document[QStringLiteral("upToDate")] = upToDate;
    QString outcome;
    QString message;
    int code = kExitFailed;
    switch (result.outcome) {
    case UpdateOutcome::Skipped:
        outcome = QStringLiteral("skipped");
        if (upToDate) {
            code = kExitOk;
            message = QStringLiteral("%1: Bios is up to date (%2), nothing written.").arg(serial, version);
        } else {
            // The identification failed, so nothing was known to need writing.
            message = QStringLiteral("%1: %2").arg(serial, OneLine(view.status));
        }
        break;
    case UpdateOutcome::Written:
        outcome = QStringLiteral("written");
        if (upToDate) {
            code = kExitOk;
            message = QStringLiteral("%1: %2 blocks written. Bios is up to date (%3).")
                          .arg(serial)
                          .arg(result.blocksWritten)
                          .arg(version);
        } else if (!result.identifiedAfter) {
            message = QStringLiteral("%1: Bios written (%2 blocks), but the device could not be identified "
                                     "afterwards: %3")
                          .arg(serial)
                          .arg(result.blocksWritten)
                          .arg(OneLine(view.status));
        } else {
            message = QStringLiteral("%1: Bios written (%2 blocks), but the device reports Bios %3 instead of %4.")
                          .arg(serial)
                          .arg(result.blocksWritten)
                          .arg(DeviceText(view.bios), version);
        }
        break;
    case UpdateOutcome::Failed:
    case UpdateOutcome::Busy:
        outcome = QStringLiteral("failed");
        if (result.message.rfind(kStopped, 0) == 0 && InterruptGuard::Requested()) {
            outcome = QStringLiteral("stopped");
            code = kExitInterrupted;
        }
        message = QStringLiteral("%1: %2").arg(serial, OneLine(result.message.empty() ? view.status : result.message));
        break;
    }
    document[QStringLiteral("outcome")] = outcome;
    document[QStringLiteral("message")] = message;
    document[QStringLiteral("exitCode")] = code;

    if (args.json)
        console.Json(document);
    else if (code == kExitOk)
        console.Out(message);
    else
        console.Err(message);
    return code;
}

} // namespace tessaro::cli
