// Transport selection: the environment first, then the device tree; the dispatch functions on
// the null records.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "stack/hci/transport/transport.h"
#include "testing/stack/hci_fixture.h"

namespace {

using hcitest::HciFixture;

// The choice depends on process-wide state: two environment variables and the options field of the
// driver records. SetUp and TearDown reset what these tests change, so they can run in any order.
class Selection : public HciFixture {
  protected:
    void SetUp() override {
        HciFixture::SetUp();
        // A transport test before this one may have left its device path on a driver.
        hciDriverPosix.options = "";
        hciDriverVirt.options = "";
    }
    void TearDown() override {
        // The environment outranks the device tree, so a value left behind would decide the result
        // of the device tree tests as well.
        unsetenv("BT_HCI_TRANSPORT");
        unsetenv("BT_BAUDRATE");
        hciDriverVirt.options = "";
        HciFixture::TearDown();
    }
    // Wraps the given nodes in a plist and writes it under the test's root. A test calls it again
    // to put another tree in place.
    void deviceTree(const std::string& nodes) {
        root.writeFile("/etc/zelko/DeviceTree.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + nodes +
                           "</dict></plist>\n");
    }
};

TEST_F(Selection, FromTheEnvironment) {
    struct Case {
        const char* env;
        OI_STATUS status;
        const char* transport;
        const char* driver;
        const char* options;
    };
    // The value reads transport:driver:options. With one name alone the driver is looked up under
    // the transport's name, which works for USB but not for H4. Names are case-sensitive, and an
    // empty one matches nothing.
    const Case cases[] = {
        {"H4", OI_PLTF_INIT_ERROR, nullptr, nullptr, nullptr},  // no driver named H4
        {"H4:POSIX", OI_OK, "H4", "POSIX", ""},
        {"USB", OI_OK, "USB", "USB", "auto"},
        {"VIRT:VIRT:/tmp/ctrl", OI_OK, "VIRT", "VIRT", "/tmp/ctrl"},
        {"h4:POSIX", OI_PLTF_INIT_ERROR, nullptr, nullptr, nullptr},
        {":POSIX", OI_PLTF_INIT_ERROR, nullptr, nullptr, nullptr},
        {"H4:NONE", OI_PLTF_INIT_ERROR, nullptr, nullptr, nullptr},
        {"ZELKOBT", OI_OK, "ZELKOBT", "ZELKOBT", "auto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        // The final 1 overwrites; with 0 the first case's value would stay for the whole loop.
        setenv("BT_HCI_TRANSPORT", c.env, 1);
        HciDriver_t* d = nullptr;
        const HciTransport_t* t = nullptr;
        ASSERT_EQ(OI_SelectTransport(&d, &t), c.status);
        // A refused value has no records to look at, and its expected strings are null.
        if (c.status != OI_OK) continue;
        EXPECT_STREQ(t->name, c.transport);
        EXPECT_STREQ(d->name, c.driver);
        EXPECT_STREQ(d->options, c.options);
    }
}

TEST_F(Selection, FromTheDeviceTree) {
    struct Case {
        const char* nodes;
        const char* transport;
        const char* log;
    };
    // The tesslar-bt node wins over the bluetooth node when both are present. Unsupported and
    // unknown encodings still succeed, falling back to USB, while an empty tree gives H4BC.
    const Case cases[] = {
        {"", "H4BC", nullptr},
        {"<key>bluetooth</key><dict><key>transport-encoding</key><integer>1</integer></dict>", "H4",
         "HCI Transport is set to H4"},
        {"<key>tesslar-bt</key><dict><key>transport-encoding</key><integer>6</integer></dict>"
         "<key>bluetooth</key><dict><key>transport-encoding</key><integer>1</integer></dict>",
         "ZELKOBT", "HCI Transport is set to ZELKOBT"},
        {"<key>bluetooth</key><dict><key>transport-encoding</key><data>BQAAAA==</data></dict>", "USB",
         "BCSP Transport not supported - Setting to USB"},
        {"<key>bluetooth</key><dict><key>transport-encoding</key><integer>9</integer></dict>", "USB",
         "HCI Transport is unknown - Setting to USB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nodes);
        deviceTree(c.nodes);
        // Without this, a line logged by an earlier case could satisfy the check of a later one.
        logs.clear();
        HciDriver_t* d = nullptr;
        const HciTransport_t* t = nullptr;
        ASSERT_EQ(OI_SelectTransport(&d, &t), OI_OK);
        EXPECT_STREQ(t->name, c.transport);
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        }
    }
}

// Speeds below 115200 read as 0: 115199 is refused and 115200 is taken.
TEST_F(Selection, UartSpeed) {
    deviceTree("<key>bluetooth</key><dict><key>transport-speed</key><integer>57600</integer></dict>");
    EXPECT_EQ(OI_GetTransportSpeed(), 0u);
    deviceTree("<key>bluetooth</key><dict><key>transport-speed</key><integer>115199</integer></dict>");
    EXPECT_EQ(OI_GetTransportSpeed(), 0u);
    deviceTree("<key>bluetooth</key><dict><key>transport-speed</key><integer>115200</integer></dict>");
    EXPECT_EQ(OI_GetTransportSpeed(), 115200u);
    // Hexadecimal is accepted, 0x249F00 being 2400000, and the variable wins although the tree
    // still says 115200.
    setenv("BT_BAUDRATE", "0x249F00", 1);
    EXPECT_EQ(OI_GetTransportSpeed(), 2400000u);
}

TEST_F(Selection, NullRecordsAnswerNotImplemented) {
    HciTransport_Bind(nullptr, nullptr);
    EXPECT_EQ(OI_HCIIfc_Send(1, 0x0C03, 0), OI_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(OI_HCIIfc_PollInit(), OI_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(OI_HCIIfc_GetTransportInfo(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(OI_HCIIfc_Shutdown(), OI_OK);  // no suspendRxRouting
    EXPECT_EQ(OI_HCIIfc_StackResetHCITransport(nullptr, 1), OI_OK);
    EXPECT_EQ(HciDriver_Write((const OI_BYTE*)"x", 1), OI_STATUS_NOT_IMPLEMENTED);
    // With a name that matches no transport, init must report the failure through its status and
    // the log.
    setenv("BT_HCI_TRANSPORT", "NOPE", 1);
    EXPECT_EQ(OI_HCIIfc_Init(), OI_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(logged("FATAL ERROR - no hci driver was found"));
}

}  // namespace
