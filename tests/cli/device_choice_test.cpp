/*
 * Checks how the command line turns what is attached into a chosen device, printed text and an
 * exit code. The first tests call plain functions with small inputs: picking an index from device
 * texts, escaping those texts, wording counts and tracing frames. The permission tests run the
 * list and update commands against a simulated rig where one device opens and one is refused, with
 * temporary files as the console's two streams. They read those files back to check text, JSON and
 * exit code, and ask the refused device's model whether a frame reached it.
 */
#include "cli/commands.h"
#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/frame_trace.h"
#include "cli/json_result.h"
#include "device/com_hid.h"
#include "support/file_contents.h"
#include "support/seam_rig.h"
#include "update/image_resource.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace tessaro::cli {
namespace {

// A row gives the attached texts, the optional serial and position, and the expected index, which
// is -1 whenever an error is expected. With neither option a single device is taken by itself,
// while two devices need one of the options.
TEST(ChooseDevice, PicksTheOnlyOrTheNamedDevice)
{
    const std::vector<std::string> one{"TESSARO-1"};
    const std::vector<std::string> two{"TESSARO-1", "Tessaro-\xC4"}; // 8-bit text: A with umlaut
    const std::vector<std::string> cased{"abc", "ABC"};
    const std::vector<std::string> twins{"SERIAL IS MISSING", "SERIAL IS MISSING"};
    // The first text holds a real escape byte, the second spells out a backslash, x, 1 and B. Once
    // escaped, the first reads the same as the second does unescaped, so one typed name can mean
    // either. The literal is split because "\x1BB" would take the last B as a further hex digit.
    const std::vector<std::string> hostile{"A\x1B"
                                           "B",
                                           "A\\x1BB"};
    const struct {
        const std::vector<std::string>* devices;
        std::optional<std::string> serial;
        int index;
        const char* errorPart; // nullptr: no error
        // Counts from 1 as the user types it, while index counts from 0: position 2 gives index 1,
        // and position 3 of two devices is an error. The default lets rows without a position
        // leave it out.
        std::optional<int> position = std::nullopt;
    } cases[] = {
        {&one, std::nullopt, 0, nullptr},
        {&one, std::string("tessaro-1"), 0, nullptr},
        {&two, std::string("TESSARO-\u00E4"), 1, nullptr}, // letter case ignored beyond ASCII too
        {&two, std::nullopt, -1, "--serial or --device"},
        {&two, std::string("TESSARO-2"), -1, "\"TESSARO-2\""},
        // An exact match wins; several that fit equally well are named, none chosen.
        {&cased, std::string("ABC"), 1, nullptr},
        {&cased, std::string("abc"), 0, nullptr},
        {&cased, std::string("Abc"), -1, "#1 abc, #2 ABC"},
        {&twins, std::string("serial is missing"), -1, "fits several"},
        {&twins, std::nullopt, 1, nullptr, 2},
        {&twins, std::string("SERIAL IS MISSING"), -1, "--device N"},
        {&two, std::nullopt, -1, "position 3", 3},
        // The text as list prints it names the device too; exact still beats escaped.
        {&hostile, std::string("A\\x1BB"), 1, nullptr},
        {&hostile, std::string("a\\x1bb"), -1, "fits several"},
        {&hostile,
         std::string("A\x1B"
                     "B"),
         0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial.value_or("(none)"));
        const DeviceChoice choice = ChooseDevice(*c.devices, c.serial, c.position);
        EXPECT_EQ(choice.index, c.index);
        if (c.errorPart) {
            EXPECT_EQ(choice.exitCode, kExitNoDevice);
            // Only a part of the message is compared, such as the quoted serial or the numbered
            // candidates, so the wording around it may change.
            EXPECT_NE(choice.error.find(c.errorPart), std::string::npos) << choice.error;
        } else {
            EXPECT_EQ(choice.exitCode, kExitOk);
        }
    }
    // With nothing attached, a serial cannot match and the result is the same exit code as for a
    // wrong serial.
    const DeviceChoice none = ChooseDevice({}, std::string("X"));
    EXPECT_EQ(none.index, -1);
    EXPECT_EQ(none.exitCode, kExitNoDevice);
}

// Bytes that would act on a terminal come out as \x and two hex digits. A backslash is doubled, so
// a device that really sends the characters \x1B stays distinguishable from one that sends the
// escape byte. Other 8-bit text is read as Windows-1252 and written as UTF-8: 0x80 becomes the
// euro sign.
TEST(ShownText, ControlCharactersFromADeviceAreEscaped)
{
    const struct {
        std::string device;
        const char* shown;
    } cases[] = {
        {"\x1B[2J\x1B]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {"one\r\ntwo\t", "one\\x0D\\x0Atwo\\x09"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"del\x7F c1\x81", "del\\x7F c1\\x81"}, // 0x81 has no Windows-1252 character
        {"back\\slash", "back\\\\slash"},
        {"TESSARO \xC4\x80", "TESSARO \u00C4\u20AC"}, // printable 8-bit text stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShownText(c.device), c.shown) << c.shown;
}

using test::Contents;

// The caller passes both forms of the noun, and only a count of 1 takes the first; zero takes the
// plural.
TEST(CountedTest, TheNounAgreesWithTheCount)
{
    EXPECT_EQ(Counted(0, "device", "devices"), "0 devices");
    EXPECT_EQ(Counted(1, "device", "devices"), "1 device");
    EXPECT_EQ(Counted(2, "block", "blocks"), "2 blocks");
}

// -v shows the device path as it shows device texts: a path with control characters
// cannot drive the terminal or forge a trace line.
TEST(FrameTraceTest, EscapesTheDevicePath)
{
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(out);
    FrameTrace trace(out, std::chrono::steady_clock::now());
    const std::uint8_t frame[] = {0x02, 0x3C};
    // The path carries a line break followed by what looks like a complete trace line. The last
    // argument tells whether the transfer succeeded: true prints the frame's bytes in hex, false
    // prints "failed" in their place.
    trace.Frame("/dev/hid\x1B[2J\n  0.000 ms /dev/hidraw9 < 00\\raw", '>', frame, sizeof frame, true);
    trace.Frame("/dev/hidraw3", '<', frame, sizeof frame, false);
    const std::string text = Contents(out);
    std::fclose(out);
    EXPECT_NE(text.find(" ms /dev/hid\\x1B[2J\\x0A  0.000 ms /dev/hidraw9 < 00\\\\raw > 02 3C\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(" ms /dev/hidraw3 < failed\n"), std::string::npos) << text;
    // Two calls may give two lines and no more, so the line break inside the first path must not
    // have reached the file as one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(text.find('\x1B'), std::string::npos);
}

// One TESSARO that opens and one whose node the user may not open.
class PermissionTest : public ::testing::Test {
protected:
    // The refusal is set before the link exists, so that its first attempt to open the device
    // already meets it. A failed ASSERT here keeps the test body from running, so the tests can
    // index Devices without checking again.
    void SetUp() override
    {
        rig.AddTessaro(u"OPEN-1");
        std::string path;
        denied = rig.AddTessaro(u"LOCKED-2", {}, &path);
        rig.backend->SetOpenError(path, hid::OpenError::AccessDenied);
        link = std::make_unique<TComHid>(rig.backend, rig.clock, nullptr);
        ASSERT_TRUE(WaitForDeviceList(*link, 3000));
        ASSERT_EQ(link->Devices.size(), 2u);
    }

    // Declared before the link, so it is destroyed after the link that was given its backend and
    // clock.
    test::SeamRig rig;
    // The refused device's model; its frames list shows whether anything was sent to it.
    std::shared_ptr<sim::TessaroModel> denied;
    std::unique_ptr<TComHid> link;
};

TEST_F(PermissionTest, NamesTheDeniedDeviceAndTheUdevRule)
{
    // The names come from the link's own list, and PermissionMessage turns them into the hint. The
    // device that opened must appear in neither.
    const auto names = DeniedDevices(*link);
    ASSERT_EQ(names, std::vector<std::string>{"LOCKED-2"});
    const QString message = QString::fromStdString(PermissionMessage(names));
    EXPECT_TRUE(message.contains(QStringLiteral("LOCKED-2")));
    EXPECT_FALSE(message.contains(QStringLiteral("OPEN-1")));
    // A fix at the desktop and one without a desktop seat (SSH, CI, a service).
    for (const char* part :
         {"udevadm control --reload", "plug the device in again", "usermod -aG plugdev", "log in again"})
        EXPECT_TRUE(message.contains(QLatin1String(part))) << part << "\n" << message.toStdString();
    // Run from the build tree, the hint names the source tree's rule by its full path.
    const QFileInfo rule(QString::fromStdString(UdevRulePath()));
    EXPECT_TRUE(rule.isAbsolute() && rule.isFile()) << UdevRulePath();
    EXPECT_EQ(rule.fileName(), QStringLiteral("70-tessaro-update.rules"));
    EXPECT_TRUE(message.contains(rule.filePath()));
    // No denied names give an empty text, not a hint without a device.
    EXPECT_TRUE(PermissionMessage({}).empty());
}

// Plain list names what is attached, so a device it may not open is listed and the
// command succeeds, with the hint on standard error; identifying it fails.
TEST_F(PermissionTest, ListShowsADeniedDeviceAndFailsOnlyWhenAskedToIdentify)
{
    auto loaded = LoadEmbeddedImage();
    ASSERT_TRUE(loaded);
    // Four runs over the same link: text and JSON, without and with identification. The exit code
    // depends on identify alone, and the hint goes to the error stream in both formats.
    for (const bool identify : {false, true}) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (identify ? "--identify " : "") << (json ? "--json" : "text"));
            CliArgs args;
            args.command = Command::List;
            args.identify = identify;
            args.json = json;
            Console console;
            console.out = std::tmpfile();
            console.err = std::tmpfile();
            ASSERT_TRUE(console.out && console.err);

            const int expected = identify ? kExitFailed : kExitOk;
            EXPECT_EQ(RunList(*link, *loaded.image, args, console), expected);
            const std::string out = Contents(console.out);
            const std::string err = Contents(console.err);
            EXPECT_NE(err.find("LOCKED-2"), std::string::npos) << err;
            EXPECT_NE(err.find("70-tessaro-update.rules"), std::string::npos) << err;
            // Even the identifying runs send nothing to a device that could not be opened.
            EXPECT_TRUE(denied->frames.empty());
            if (!json) {
                EXPECT_NE(out.find("OPEN-1"), std::string::npos) << out;
                EXPECT_NE(out.find("LOCKED-2"), std::string::npos) << out;
            } else {
                // Output that is not JSON parses to an empty object here, which the size check on
                // devices below then stops on.
                const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
                EXPECT_EQ(doc[QStringLiteral("exitCode")].toInt(), expected);
                // The error is null exactly when the command succeeds, in step with the exit code.
                EXPECT_EQ(doc[QStringLiteral("error")].isNull(), !identify);
                const QJsonArray devices = doc[QStringLiteral("devices")].toArray();
                ASSERT_EQ(devices.size(), 2);
                EXPECT_TRUE(devices[1].toObject()[QStringLiteral("accessDenied")].toBool());
            }
            std::fclose(console.out);
            std::fclose(console.err);
        }
    }
}

TEST_F(PermissionTest, UpdateOfADeniedDeviceStopsWithTheRuleAndSendsNothing)
{
    auto loaded = LoadEmbeddedImage();
    ASSERT_TRUE(loaded);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        CliArgs args;
        args.command = Command::Update;
        // Lower case on purpose: the serial is matched without regard to case, while the message
        // shows the device's own spelling.
        args.serial = "locked-2";
        args.json = json;
        Console console;
        console.out = std::tmpfile();
        console.err = std::tmpfile();
        ASSERT_TRUE(console.out && console.err);

        EXPECT_EQ(RunUpdate(*link, *loaded.image, args, console), kExitFailed);
        const std::string err = Contents(console.err);
        EXPECT_NE(err.find("Cannot open LOCKED-2"), std::string::npos) << err;
        EXPECT_NE(err.find("70-tessaro-update.rules"), std::string::npos) << err;
        EXPECT_TRUE(denied->frames.empty());
        if (json) {
            const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(Contents(console.out))).object();
            // A failed update must write the same set of keys as the template document, so that
            // scripts can read any of them without testing for it first. Both lists are sorted
            // because only the set is compared, not the order.
            QStringList keys = doc.keys(), shape;
            // Kept in a local because items() refers to the document while the loop runs.
            const Json document = UpdateDocument();
            for (const auto& [key, value] : document.items())
                shape << QString::fromStdString(key);
            keys.sort();
            shape.sort();
            EXPECT_EQ(keys, shape);
            EXPECT_EQ(doc[QStringLiteral("exitCode")].toInt(), kExitFailed);
            EXPECT_TRUE(doc[QStringLiteral("error")].toString().contains(QStringLiteral("permission denied")));
        }
        std::fclose(console.out);
        std::fclose(console.err);
    }
}

// list --identify names the denied device's problem on its own line, not as a
// communication error.
TEST_F(PermissionTest, ListIdentifySaysPermissionDenied)
{
    auto loaded = LoadEmbeddedImage();
    ASSERT_TRUE(loaded);
    CliArgs args;
    args.command = Command::List;
    args.identify = true;
    Console console;
    console.out = std::tmpfile();
    console.err = std::tmpfile();
    ASSERT_TRUE(console.out && console.err);
    EXPECT_EQ(RunList(*link, *loaded.image, args, console), kExitFailed);
    const std::string out = Contents(console.out);
    const std::string err = Contents(console.err);
    // The number is the position counted from 1, as --device takes it.
    EXPECT_NE(out.find("#2 LOCKED-2: permission denied, "), std::string::npos) << out;
    // The search covers the whole output, so the line of the device that opens may not carry this
    // word either.
    EXPECT_EQ(out.find("Bootinfo"), std::string::npos) << out;
    EXPECT_NE(err.find("usermod -aG plugdev"), std::string::npos) << err;
    std::fclose(console.out);
    std::fclose(console.err);
}

} // namespace
} // namespace tessaro::cli
