#include "cli/commands.h"
#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "device/com_hid.h"
#include "support/sim_rig.h"
#include "update/image_resource.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tessaro::cli {
namespace {

TEST(ChooseDevice, PicksTheOnlyOrTheNamedDevice)
{
    const std::vector<std::string> one{"TESSARO-1"};
    const std::vector<std::string> two{"TESSARO-1", "Tessaro-\xC4"}; // 8-bit text: A with umlaut
    const struct {
        const std::vector<std::string>* devices;
        std::optional<QString> serial;
        int index;
        const char* errorPart; // nullptr: no error
    } cases[] = {
        {&one, std::nullopt, 0, nullptr},
        {&one, QStringLiteral("tessaro-1"), 0, nullptr},
        {&two, QStringLiteral("TESSARO-\u00E4"), 1, nullptr}, // letter case ignored beyond ASCII too
        {&two, std::nullopt, -1, "--serial"},
        {&two, QStringLiteral("TESSARO-2"), -1, "\"TESSARO-2\""},
    };
    for (const auto& c : cases) {
        const DeviceChoice choice = ChooseDevice(*c.devices, c.serial);
        EXPECT_EQ(choice.index, c.index);
        if (c.errorPart) {
            EXPECT_EQ(choice.exitCode, kExitNoDevice);
            EXPECT_TRUE(choice.error.contains(QString::fromUtf8(c.errorPart))) << choice.error.toStdString();
        } else {
            EXPECT_EQ(choice.exitCode, kExitOk);
        }
    }
    const DeviceChoice none = ChooseDevice({}, QStringLiteral("X"));
    EXPECT_EQ(none.index, -1);
    EXPECT_EQ(none.exitCode, kExitNoDevice);
}

std::string Contents(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;)
        text.push_back(char(c));
    return text;
}

// One TESSARO that opens and one whose node the user may not open.
class PermissionTest : public ::testing::Test {
protected:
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

    test::SimRig rig;
    std::shared_ptr<sim::TessaroModel> denied;
    std::unique_ptr<TComHid> link;
};

TEST_F(PermissionTest, NamesTheDeniedDeviceAndTheUdevRule)
{
    const auto names = DeniedDevices(*link);
    ASSERT_EQ(names, std::vector<std::string>{"LOCKED-2"});
    const QString message = PermissionMessage(names);
    EXPECT_TRUE(message.contains(QStringLiteral("LOCKED-2")));
    EXPECT_FALSE(message.contains(QStringLiteral("OPEN-1")));
    EXPECT_TRUE(message.contains(QStringLiteral("70-tessaro-update.rules")));
    EXPECT_TRUE(message.contains(QStringLiteral("udevadm")));
    EXPECT_TRUE(PermissionMessage({}).isEmpty());
}

TEST_F(PermissionTest, UpdateOfADeniedDeviceStopsWithTheRuleAndSendsNothing)
{
    auto loaded = LoadEmbeddedImage();
    ASSERT_TRUE(loaded);
    CliArgs args;
    args.command = Command::Update;
    args.serial = QStringLiteral("locked-2");
    Console console;
    console.out = std::tmpfile();
    console.err = std::tmpfile();
    ASSERT_TRUE(console.out && console.err);

    EXPECT_EQ(RunUpdate(*link, *loaded.image, args, console), kExitFailed);
    const std::string err = Contents(console.err);
    EXPECT_NE(err.find("Cannot open LOCKED-2"), std::string::npos) << err;
    EXPECT_NE(err.find("70-tessaro-update.rules"), std::string::npos) << err;
    EXPECT_TRUE(denied->frames.empty());
    std::fclose(console.out);
    std::fclose(console.err);
}

} // namespace
} // namespace tessaro::cli
