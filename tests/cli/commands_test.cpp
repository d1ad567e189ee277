// The commands run in-process on simulated devices that no demo offers: hostile
// texts, serials that cannot be told apart, boot loaders that refuse this tool.
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/json_result.h"
#include "device/com_hid.h"
#include "support/file_contents.h"
#include "support/seam_rig.h"
#include "update/image_resource.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdio>

namespace tessaro::cli {
namespace {

// The code stays -1 when Run could not open its two streams, so a command that never ran shows up
// in a test's check of the exit code.
struct Printed {
    int code = -1;
    std::string out, err;
};

using test::Contents;

// Reduces a document to its set of keys, so that two documents can be compared for shape while
// their values differ.
QStringList SortedKeys(const QJsonObject& o)
{
    QStringList k = o.keys();
    k.sort();
    return k;
}

class Commands : public ::testing::Test {
protected:
    // Add and Run both use the image, so the load is a fatal assertion: when it fails, GoogleTest
    // skips the test body.
    void SetUp() override
    {
        auto loaded = LoadEmbeddedImage();
        ASSERT_TRUE(loaded);
        image = std::move(*loaded.image);
    }

    // A device whose Bios is the embedded one, so that an update identifies it and stops.
    std::shared_ptr<sim::TessaroModel> Add(std::u16string serial, sim::TessaroConfig config = {})
    {
        // Only an empty firmware is filled in. A test that needs a device with something to write
        // sets test::OldFirmware() first, and that is kept.
        if (config.firmware.empty()) {
            const auto bytes = image.stream.Bytes();
            config.firmware.assign(bytes.begin(), bytes.end());
        }
        return rig.AddTessaro(std::move(serial), std::move(config));
    }

    Printed Run(const CliArgs& args)
    {
        // The link is made by the first Run and shared by all later ones in the same test, so the
        // tests add their devices before they call Run.
        if (!link) {
            link = std::make_unique<TComHid>(rig.backend, rig.clock, nullptr);
            WaitForDeviceList(*link, 3000);
            link->HoldDeviceChanges();
        }
        Console console;
        console.out = std::tmpfile();
        console.err = std::tmpfile();
        Printed p;
        if (!console.out || !console.err)
            return p;
        p.code = args.command == Command::List ? RunList(*link, image, args, console)
                                               : RunUpdate(*link, image, args, console);
        // The streams must be read before they are closed, because a tmpfile is deleted on fclose.
        p.out = Contents(console.out);
        p.err = Contents(console.err);
        std::fclose(console.out);
        std::fclose(console.err);
        return p;
    }

    static CliArgs List(bool identify, bool json = false)
    {
        CliArgs a;
        a.command = Command::List;
        a.identify = identify;
        a.json = json;
        return a;
    }
    // Without a serial and a position the command gets no selection at all. A test that wants JSON
    // sets the flag on the result.
    static CliArgs Update(std::optional<std::string> serial, std::optional<int> device = std::nullopt,
                          bool force = false)
    {
        CliArgs a;
        a.command = Command::Update;
        a.serial = std::move(serial);
        a.device = device;
        a.force = force;
        return a;
    }

    LoadedImage image;
    test::SeamRig rig;
    // Declared after rig and therefore destroyed before it: the link was built on the rig's
    // backend and clock.
    std::unique_ptr<TComHid> link;
};

// The serial and the Bios text carry escape, bell and carriage return characters. The plain list
// must print each as visible text, such as \x1B for the escape, and still give one line per
// device, while JSON must return the original characters.
TEST_F(Commands, DeviceTextCannotSteerTheTerminalOrSplitALine)
{
    sim::TessaroConfig config;
    config.overrideBiosText = true;
    config.biosText = "\x1B[31mRED\x07";
    // A carriage return, not a line feed: on Linux the serial reaches hidapi through
    // the node's uevent, one line per attribute, so a line feed ends it there.
    Add(u"EVIL\x1B]0;owned\x07\rFAKE-2", config);
    Add(u"PLAIN-1");

    for (const bool identify : {false, true}) {
        SCOPED_TRACE(identify ? "list --identify" : "list");
        const Printed p = Run(List(identify));
        EXPECT_EQ(p.code, kExitOk) << p.err;
        // The cast matters where char is signed: a byte of 0x80 or above would be negative there
        // and be counted as a control byte.
        for (const char c : p.out)
            EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "control byte " << int(c);
        // The part after the final line feed is empty and is skipped, so two devices give exactly
        // two lines. A line feed let through from a device would raise the count.
        const QStringList lines = QString::fromLocal8Bit(p.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2) << p.out;
        // The doubled backslashes stand for literal ones: the output must hold the four characters
        // \x1B, not the escape byte itself.
        EXPECT_TRUE(lines[0].contains(QStringLiteral("EVIL\\x1B]0;owned\\x07\\x0DFAKE-2"))) << p.out;
        if (identify) {
            EXPECT_TRUE(lines[0].contains(QStringLiteral("\\x1B[31mRED\\x07"))) << p.out;
        }
    }

    // JSON carries the text as it is; its own escaping keeps the document whole.
    const Printed json = Run(List(true, true));
    const QJsonArray devices =
        QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object()[QStringLiteral("devices")].toArray();
    ASSERT_EQ(devices.size(), 2) << json.out;
    EXPECT_EQ(devices[0].toObject()[QStringLiteral("serial")].toString(),
              QStringLiteral("EVIL\x1B]0;owned\x07\rFAKE-2"));
    EXPECT_EQ(devices[0].toObject()[QStringLiteral("biosText")].toString(), QStringLiteral("\x1B[31mRED\x07"));
}

// What is known is decided on what the device answered, never on how the window
// shows "nothing known": a Bios text of "---" is still the device's text.
TEST_F(Commands, ABiosTextThatLooksLikeAnEmptyLabelIsStillReported)
{
    sim::TessaroConfig dashes;
    dashes.overrideBiosText = true;
    dashes.biosText = "---";
    Add(u"DASHES", dashes);
    auto mute = Add(u"MUTE");
    mute->faults = {{cmd::kGetBiosInfo, -1}}; // boot loader read, Bios not

    const Printed json = Run(List(true, true));
    const QJsonArray devices =
        QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object()[QStringLiteral("devices")].toArray();
    ASSERT_EQ(devices.size(), 2) << json.out;
    // Compared as a QJsonValue and not through toString(), so the type has to match as well as the
    // text.
    EXPECT_EQ(devices[0].toObject()[QStringLiteral("biosText")], QJsonValue(QStringLiteral("---")));
    EXPECT_FALSE(devices[0].toObject()[QStringLiteral("bios")].isNull());
    EXPECT_TRUE(devices[1].toObject()[QStringLiteral("bios")].isNull());
    EXPECT_TRUE(devices[1].toObject()[QStringLiteral("biosText")].isNull());
    EXPECT_FALSE(devices[1].toObject()[QStringLiteral("bootLoader")].isNull());

    // The update has to report the same text. Add gave this device the embedded firmware, so the
    // run ends well without a write.
    CliArgs update = Update("DASHES");
    update.json = true;
    const Printed updated = Run(update);
    EXPECT_EQ(updated.code, kExitOk) << updated.err;
    const QJsonObject result = QJsonDocument::fromJson(QByteArray::fromStdString(updated.out)).object();
    EXPECT_EQ(result[QStringLiteral("biosText")], QJsonValue(QStringLiteral("---"))) << updated.out;
}

// "Abc" equals neither serial exactly but fits both when case is ignored, so the update must
// refuse and list both with their positions. "ABC" is an exact match for the second device, and
// that must win over the looser match with "abc".
TEST_F(Commands, ASerialThatFitsSeveralDevicesReachesNone)
{
    auto lower = Add(u"abc");
    auto upper = Add(u"ABC");

    const Printed ambiguous = Run(Update("Abc"));
    EXPECT_EQ(ambiguous.code, kExitNoDevice);
    EXPECT_NE(ambiguous.err.find("#1 abc, #2 ABC"), std::string::npos) << ambiguous.err;
    // No recorded frames means the refusal came before anything was sent to either device.
    EXPECT_TRUE(lower->frames.empty());
    EXPECT_TRUE(upper->frames.empty());

    const Printed exact = Run(Update("ABC"));
    EXPECT_EQ(exact.code, kExitOk) << exact.err;
    EXPECT_TRUE(lower->frames.empty());
    EXPECT_FALSE(upper->frames.empty());
}

// Both devices share one serial, so only the position tells them apart. Passing the text of
// kSerialMissing as a serial must select neither. Positions count from 1, so 2 is the second
// device added.
TEST_F(Commands, TwinSerialsAreReachedByTheirPosition)
{
    auto first = Add(u"");
    auto second = Add(u"");
    EXPECT_EQ(Run(Update(QString::fromLatin1(kSerialMissing).toStdString())).code, kExitNoDevice);
    EXPECT_TRUE(first->frames.empty() && second->frames.empty());

    const Printed p = Run(Update(std::nullopt, 2));
    EXPECT_EQ(p.code, kExitOk) << p.err;
    EXPECT_TRUE(first->frames.empty());
    EXPECT_FALSE(second->frames.empty());
}

TEST_F(Commands, ForceWritesNothingAfterAFailedIdentification)
{
    // Each case makes identification fail in its own way: the first device requires generation 11,
    // the second answers command 0xF5 with status 0xC0, which the message shows as 0x80C0.
    const struct {
        const char16_t* serial;
        std::uint8_t generation;
        std::vector<sim::AnswerFault> faults;
        const char* text;
    } cases[] = {
        {u"TOO-NEW", 11, {}, "Update Tool 11 or newer required"},
        {u"NO-CPU",
         10,
         {{0xF5, -1, sim::AnswerFault::Kind::Status, 0xC0}},
         "Error Reading CpuInfo = 0x80C0 (Unknown Command)"},
    };
    std::vector<std::shared_ptr<sim::TessaroModel>> models;
    for (const auto& c : cases) {
        sim::TessaroConfig config;
        config.requiredGeneration = c.generation;
        // Old firmware gives the forced update something to write. With the embedded image a
        // missing write would prove nothing.
        config.firmware = test::OldFirmware();
        models.push_back(Add(c.serial, config));
        models.back()->faults = c.faults;
    }
    // A second loop, because all devices must be attached before the first Run creates the link.
    // Models were pushed in the order of the cases, so one index serves both.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.text);
        const Printed p = Run(Update(QString::fromStdU16String(c.serial).toStdString(), std::nullopt, true));
        EXPECT_EQ(p.code, kExitFailed);
        EXPECT_NE(p.err.find(c.text), std::string::npos) << p.err;
        // Byte 2 of a frame is the command. A single Set Mode among them fails the case, even if
        // the device had left boot mode again by the end.
        for (const auto& f : models[i]->frames)
            EXPECT_NE(f[2], cmd::kSetMode) << "no Set Mode, no write";
        EXPECT_FALSE(models[i]->InBootMode());
    }
}

// A unit that enumerates anew as it leaves its boot loader is identified once it is
// back: written, not "could not be identified afterwards".
TEST_F(Commands, AUnitThatReEnumeratesAfterItsWriteIsIdentifiedWhenBack)
{
    sim::TessaroConfig config;
    config.firmware = test::OldFirmware();
    std::string path;
    // Added through the rig directly because the test needs the path of the node, which the
    // callback below removes and replaces.
    auto model = rig.AddTessaro(u"ROAMING", config, &path);
    auto backend = rig.backend;
    // Weak: the model holding itself would never be freed.
    model->onFrame = [backend, weak = std::weak_ptr<sim::TessaroModel>(model),
                      &path](const std::array<std::uint8_t, 64>& f) {
        // Set Mode with boot mode off is the moment the unit leaves its boot loader. The node goes
        // away and the same model comes back with the same serial on a new path, so it still holds
        // the firmware just written.
        if (f[2] == cmd::kSetMode && f[3] == cmd::kBootModeOff) {
            backend->Remove(path);
            path = backend->Attach(test::TessaroAttributes(u"ROAMING"), weak.lock());
        }
    };
    CliArgs args = Update("ROAMING");
    args.json = true;
    const Printed p = Run(args);
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(p.out)).object();
    EXPECT_EQ(p.code, kExitOk) << p.out << p.err;
    EXPECT_EQ(doc[QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    EXPECT_TRUE(doc[QStringLiteral("upToDate")].toBool());
}

// With no device attached, both commands must still print a full JSON document: the same keys as
// the blank UpdateDocument() and ListDocument(), with the exit code and the error text filled in.
TEST_F(Commands, FailuresBeforeAnyDeviceKeepTheDocumentsShape)
{
    auto update = Update(std::nullopt);
    update.json = true;
    const Printed noUpdate = Run(update);
    const Printed noList = Run(List(true, true));
    const struct {
        // A reference is enough, since noUpdate and noList live until the end of the test.
        const Printed& printed;
        QJsonObject shape;
    } cases[] = {{noUpdate, QJsonDocument::fromJson(QByteArray::fromStdString(CompactJson(UpdateDocument()))).object()},
                 {noList, QJsonDocument::fromJson(QByteArray::fromStdString(CompactJson(ListDocument()))).object()}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.printed.code, kExitNoDevice);
        const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(c.printed.out)).object();
        // Only the keys are compared, as the values of exitCode and error are checked on their own
        // below.
        EXPECT_EQ(SortedKeys(doc), SortedKeys(c.shape)) << c.printed.out;
        EXPECT_EQ(doc[QStringLiteral("exitCode")].toInt(), kExitNoDevice);
        EXPECT_TRUE(doc[QStringLiteral("error")].toString().contains(QStringLiteral("No TESSARO device found")));
    }
}

} // namespace
} // namespace tessaro::cli
