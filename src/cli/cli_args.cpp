#include "cli/cli_args.h"

#include <QCommandLineParser>

namespace tessaro::cli {

QString UsageText()
{
    return QStringLiteral(
        "Usage: tessaro-update-cli [--demo] <command> [options]\n"
        "\n"
        "Brings the Bios of a TESSARO USB device to the version this tool carries.\n"
        "\n"
        "Commands:\n"
        "  list [--identify] [--json]\n"
        "      The matching devices in list order, one serial text per line.\n"
        "      --identify      also the boot loader version, the Bios version and text,\n"
        "                      and whether the device needs an update\n"
        "  update [--serial TEXT] [--force] [--json]\n"
        "      Identifies one device and writes the Bios when it differs from the\n"
        "      tool's own.\n"
        "      --serial TEXT   the device to update (letter case does not matter);\n"
        "                      needed when more than one device is connected\n"
        "      --force         write even when the Bios is already current\n"
        "  update --all [--force] [--json]\n"
        "      Identifies and updates every connected device at once. One line per\n"
        "      device as it finishes (on a terminal also a progress line per device);\n"
        "      with --json one document: {\"image\", \"devices\": [one result per device,\n"
        "      shaped as a single update's], \"written\", \"current\", \"failed\",\n"
        "      \"stopped\", \"exitCode\"}.\n"
        "  watch [--force] [--json]\n"
        "      Runs until Ctrl-C, SIGTERM or SIGHUP: every device present at start and\n"
        "      every one plugged in later is identified and updated when needed, each\n"
        "      independently of the others. A device that comes back current shortly\n"
        "      after its own update is not reported again. --json: one JSON line per\n"
        "      finished device (shaped as a single update's result), then a summary\n"
        "      line {\"summary\": true, \"written\", \"current\", \"failed\", \"stopped\",\n"
        "      \"exitCode\"}. On stop, writes in progress end at a block boundary\n"
        "      (\"Update stopped\"), and a summary line counts the devices.\n"
        "\n"
        "Options:\n"
        "  --demo      simulated devices instead of the USB ones\n"
        "  --json      one JSON document on standard output at the end, no progress\n"
        "  --help      this text\n"
        "  --version   the tool version and the Bios version it carries\n"
        "\n"
        "Exit codes:\n"
        "  0    update: the Bios was written, or it was already current;\n"
        "       list: at least one matching device\n"
        "  1    the tool cannot run (its embedded Bios image is unusable)\n"
        "  2    bad usage\n"
        "  3    no matching device; the serial named is not connected; or several\n"
        "       devices are connected and none is named\n"
        "  4    the device refused or failed (the message gives the status text),\n"
        "       it could not be opened, or (list --identify) an identification failed\n"
        "  130  Ctrl-C during the write: the device stays in its boot loader and the\n"
        "       next update starts over\n"
        "  update --all and watch: 0 when every device was written or already\n"
        "  current, 3 (update --all) when none is connected, 4 when any failed,\n"
        "  130 when a write was stopped\n"
        "\n"
        "Environment (with --demo):\n"
        "  TESSARO_DEMO_STATE  folder where the simulated devices keep their flash\n"
        "                      between runs\n"
        "  TESSARO_DEMO_FAULT  test hook: \"write-refused\" makes the simulated devices\n"
        "                      refuse the Write Flash of block 5 (0x80C3)\n");
}

ParseResult ParseArgs(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption demo(QStringLiteral("demo"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption identify(QStringLiteral("identify"));
    const QCommandLineOption force(QStringLiteral("force"));
    const QCommandLineOption all(QStringLiteral("all"));
    const QCommandLineOption serial(QStringLiteral("serial"), QString(), QStringLiteral("TEXT"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    parser.addOptions({demo, json, identify, force, all, serial, help, version});

    ParseResult result;
    if (!parser.parse(arguments)) {
        result.error = parser.errorText();
        return result;
    }
    CliArgs args;
    args.demo = parser.isSet(demo);
    if (parser.isSet(help)) {
        args.command = Command::Help;
        result.args = args;
        return result;
    }
    if (parser.isSet(version)) {
        args.command = Command::Version;
        result.args = args;
        return result;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        result.error = QStringLiteral("No command given.");
        return result;
    }
    const QString& name = positional.front();
    if (name == QLatin1String("list")) {
        args.command = Command::List;
    } else if (name == QLatin1String("update")) {
        args.command = Command::Update;
    } else if (name == QLatin1String("watch")) {
        args.command = Command::Watch;
    } else {
        result.error = QStringLiteral("Unknown command \"%1\".").arg(name);
        return result;
    }
    if (positional.size() > 1) {
        result.error = QStringLiteral("Unexpected argument \"%1\".").arg(positional.at(1));
        return result;
    }

    const bool isList = args.command == Command::List;
    const bool isUpdate = args.command == Command::Update;
    const struct {
        const QCommandLineOption& option;
        bool allowed;
    } perCommand[] = {{identify, isList}, {force, !isList}, {serial, isUpdate}, {all, isUpdate}};
    for (const auto& p : perCommand) {
        if (parser.isSet(p.option) && !p.allowed) {
            result.error = QStringLiteral("Option --%1 does not belong to the command \"%2\".")
                               .arg(p.option.names().front(), name);
            return result;
        }
    }

    args.json = parser.isSet(json);
    args.identify = parser.isSet(identify);
    args.force = parser.isSet(force);
    args.all = parser.isSet(all);
    if (args.all && parser.isSet(serial)) {
        result.error = QStringLiteral("Options --all and --serial exclude each other.");
        return result;
    }
    if (parser.isSet(serial)) {
        const QStringList values = parser.values(serial);
        if (values.size() > 1) {
            result.error = QStringLiteral("Option --serial is given more than once.");
            return result;
        }
        if (values.front().isEmpty()) {
            result.error = QStringLiteral("Option --serial needs a serial text.");
            return result;
        }
        args.serial = values.front();
    }
    result.args = args;
    return result;
}

} // namespace tessaro::cli
