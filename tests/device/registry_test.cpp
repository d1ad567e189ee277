/*
 * Drives TComHid against a simulated backend: a test attaches or removes devices on the rig, calls
 * Pump() to run the event loop, then checks the listed texts, the number of list callbacks and
 * what the selected device answers. Where Pump() stands matters, since changes made without one in
 * between reach the link in the same scan. AskBootInfo() gives 8 when the selected device has
 * answered and 0xE000 when it is gone.
 */
#include "device/com_hid.h"
#include "support/listed_exchange.h"
#include "support/seam_rig.h"

#include <gtest/gtest.h>

namespace tessaro::test {
namespace {

// The rig is declared before the link and so destroyed after it, which keeps the clock alive for
// as long as the link that was given it.
struct RegistryFixture : ::testing::Test {
    SeamRig rig;
    std::unique_ptr<TComHid> link;
    int calls = 0;

    // Returns with the first list built and calls at 1, so later counts start from there. Devices
    // meant for that first list have to be attached before this runs.
    void Start()
    {
        link = std::make_unique<TComHid>(rig.backend, rig.clock, nullptr);
        link->OnListChanged = [this] { ++calls; };
        Pump();
    }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> t;
        for (const auto& e : link->Devices)
            t.push_back(e.text);
        return t;
    }
    std::uint16_t AskBootInfo() { return AskCurrentBootInfo(*link, rig.clock); }
};

TEST_F(RegistryFixture, FirstListComesOnceTheEventLoopRunsEvenWithNoDevice)
{
    link = std::make_unique<TComHid>(rig.backend, rig.clock, nullptr);
    // Setting the callback after construction is early enough, because the first list waits for
    // the event loop.
    link->OnListChanged = [this] { ++calls; };
    EXPECT_EQ(calls, 0) << "nothing before the event loop runs";
    Pump();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(link->Devices.empty());
}

TEST_F(RegistryFixture, OnlyMatchingDevicesInListOrder)
{
    rig.AddTessaro(u"ZZZ-LAST-NAME");
    // Apart from its serial, each of the three strangers differs from a listed device in one
    // field: version, vendor or product. A filter that left out one of these checks would let that
    // device into the list.
    auto other = TessaroAttributes(u"WRONG-VERSION");
    other.version = 0x4321;
    rig.backend->Attach(other, std::make_shared<sim::TessaroModel>());
    auto keyboard = TessaroAttributes(u"KBD");
    keyboard.vendorId = 0x046D;
    rig.backend->Attach(keyboard, nullptr);
    auto wrongProduct = TessaroAttributes(u"WRONG-PRODUCT");
    wrongProduct.productId = 0x2AA6;
    rig.backend->Attach(wrongProduct, nullptr);
    Start();
    EXPECT_EQ(Texts(), std::vector<std::string>({"ZZZ-LAST-NAME"}));

    // Attached second but first by alphabet, so a list sorted by text would fail here. The count
    // of 2 below is one callback from Start() and one for this device.
    rig.AddTessaro(u"AAA-FIRST-NAME");
    Pump();
    EXPECT_EQ(Texts(), std::vector<std::string>({"ZZZ-LAST-NAME", "AAA-FIRST-NAME"}));
    EXPECT_EQ(calls, 2);
}

TEST_F(RegistryFixture, MissingSerialsAndSelectionByIndex)
{
    std::string secondPath;
    rig.AddTessaro(u"");
    auto second = rig.AddTessaro(u"", {}, &secondPath);
    // A serial longer than 254 characters is cut, and stops at the first zero.
    rig.AddTessaro(std::u16string(300, u'A'));
    // The explicit length of 5 keeps the zero and the letters behind it in the serial; without it
    // the string would already end at AB.
    rig.AddTessaro(std::u16string(u"AB\0CD", 5));
    rig.AddTessaro(u"Gr\u00FC\u00DFe-\u20AC-\u4E2D");
    Start();
    ASSERT_EQ(link->Devices.size(), 5u);
    EXPECT_EQ(link->Devices[0].text, "SERIAL IS MISSING");
    EXPECT_EQ(link->Devices[1].text, "SERIAL IS MISSING");
    EXPECT_EQ(link->Devices[2].text, std::string(254, 'A'));
    EXPECT_EQ(link->Devices[3].text, "AB");
    // The text comes out in Windows-1252: the euro sign becomes 0x80, and the Chinese character,
    // which has no code there, a question mark. The literal is split because the letter e is a hex
    // digit and would be read as part of the escape before it.
    EXPECT_EQ(link->Devices[4].text, "Gr\xFC\xDF"
                                     "e-\x80-?");

    ASSERT_TRUE(link->SelectDevice(1));
    EXPECT_EQ(link->CurrentDevice->Path(), secondPath);
    EXPECT_EQ(AskBootInfo(), 8);
    // Both devices show the same text, so the frame counted in the second model proves that the
    // index chose the device.
    EXPECT_EQ(second->frames.size(), 1u);
    EXPECT_FALSE(link->SelectDevice(5));
    EXPECT_FALSE(link->SelectDevice(-1));
    EXPECT_EQ(link->CurrentDevice->Path(), secondPath) << "a bad index keeps the selection";
}

TEST_F(RegistryFixture, AnyHidChangeRebuildsAndTheCurrentDeviceSurvivesIt)
{
    rig.AddTessaro(u"ONE");
    Start();
    ASSERT_TRUE(link->SelectDevice(0));
    const auto before = link->CurrentDevice;

    // The keyboard never enters the list, yet attaching and removing it each cause a rebuild and a
    // callback, taking calls from 1 to 2 and then 3.
    auto keyboard = TessaroAttributes(u"KBD");
    keyboard.vendorId = 0x046D;
    const auto kbd = rig.backend->Attach(keyboard, nullptr);
    Pump();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(Texts(), std::vector<std::string>({"ONE"}));
    EXPECT_EQ(link->Devices[0].device, before) << "a present device keeps its object";
    EXPECT_EQ(AskBootInfo(), 8) << "the rebuild checked the same device out again";

    rig.backend->Remove(kbd);
    Pump();
    EXPECT_EQ(calls, 3);
}

TEST_F(RegistryFixture, ARemovedCurrentDeviceFailsWithCommunicationError)
{
    std::string path;
    rig.AddTessaro(u"GOES", {}, &path);
    rig.AddTessaro(u"STAYS");
    Start();
    ASSERT_TRUE(link->SelectDevice(0));
    rig.backend->Remove(path);
    Pump();
    EXPECT_EQ(Texts(), std::vector<std::string>({"STAYS"}));
    EXPECT_EQ(AskBootInfo(), 0xE000);
    // Removal does not clear the selection: CurrentDevice can still be dereferenced and reports
    // itself as unplugged.
    EXPECT_FALSE(link->CurrentDevice->IsPluggedIn());
    EXPECT_EQ(link->HidCtrl->Count(), 1) << "the gone device left the controller's list at check-in";
}

TEST_F(RegistryFixture, ANodeHandedToAnotherDeviceIsAChange)
{
    const std::string node = rig.backend->Attach(TessaroAttributes(u"AAA"), std::make_shared<sim::TessaroModel>());
    Start();
    ASSERT_EQ(Texts(), std::vector<std::string>({"AAA"}));

    // Gone and followed by a keyboard on the same node before the next scan.
    rig.backend->Remove(node);
    auto keyboard = TessaroAttributes(u"KBD");
    keyboard.vendorId = 0x046D;
    rig.backend->Attach(keyboard, nullptr, node);
    Pump();
    EXPECT_TRUE(Texts().empty()) << "the keyboard is not listed under the old entry";

    // The same device back on the same node: a new object with a working handle.
    rig.backend->Remove(node);
    auto model = std::make_shared<sim::TessaroModel>();
    rig.backend->Attach(TessaroAttributes(u"AAA"), model, node);
    Pump();
    ASSERT_EQ(Texts(), std::vector<std::string>({"AAA"}));
    ASSERT_TRUE(link->SelectDevice(0));
    EXPECT_EQ(AskBootInfo(), 8);
    EXPECT_EQ(model->frames.size(), 1u);
    // Node, attributes and model are the same as before, so comparing those would miss the replug.
    // The old object has to stay dead, and selecting index 0 again picks up the new one.
    rig.backend->Remove(node);
    rig.backend->Attach(TessaroAttributes(u"AAA"), model, node);
    Pump();
    EXPECT_EQ(AskBootInfo(), 0xE000) << "the object of the unplugged device stays gone";
    ASSERT_TRUE(link->SelectDevice(0));
    EXPECT_EQ(AskBootInfo(), 8) << "replugged on the same node between two scans: a fresh object";
}

TEST_F(RegistryFixture, RebuildWithoutCallbackAndHeldChanges)
{
    rig.AddTessaro(u"ONE");
    link = std::make_unique<TComHid>(rig.backend, rig.clock, nullptr);
    Pump();
    EXPECT_EQ(link->Devices.size(), 1u) << "rebuilt with no callback set";

    // Set after the first list, so calls is still 0 when the hold begins and the single callback
    // after the release stands for both added devices.
    link->OnListChanged = [this] { ++calls; };
    link->HoldDeviceChanges();
    rig.AddTessaro(u"TWO");
    rig.AddTessaro(u"THREE");
    Pump();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(link->Devices.size(), 1u);
    link->ReleaseDeviceChanges();
    Pump();
    EXPECT_EQ(calls, 1) << "the held changes are applied once";
    EXPECT_EQ(Texts(), std::vector<std::string>({"ONE", "TWO", "THREE"}));
}

} // namespace
} // namespace tessaro::test
