#include "stack/hci/hci_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "stack/runtime/debug.h"
#include "testing/stack/hci_fixture.h"

namespace {

// The commands as the Bluetooth Core numbers them: command group (OGF) and
// command (OCF), parameter bytes on the wire, and the event that answers the command:
// 0x0E Command Complete, or the event that completes it after its Command Status.
struct CoreCommand {
    int index;
    OI_UINT16 ogf;
    OI_UINT16 ocf;
    OI_UINT16 paramBytes;
    OI_UINT8 answeredBy;
};

// clang-format off
const CoreCommand kCoreCommands[] = {
    {0, 0x01, 0x001, 5, 0x01},  // Inquiry
    {1, 0x01, 0x002, 0, 0x0E},  // Inquiry Cancel
    {2, 0x01, 0x003, 9, 0x0E},  // Periodic Inquiry Mode
    {3, 0x01, 0x004, 0, 0x0E},  // Exit Periodic Inquiry Mode
    {4, 0x01, 0x005, 13, 0x03},  // Create Connection
    {5, 0x01, 0x006, 3, 0x05},  // Disconnect
    {6, 0x01, 0x007, 4, 0x03},  // Add SCO Connection
    {7, 0x01, 0x008, 6, 0x0E},  // Create Connection Cancel
    {8, 0x01, 0x009, 7, 0x03},  // Accept Connection Request
    {9, 0x01, 0x00A, 7, 0x03},  // Reject Connection Request
    {10, 0x01, 0x00B, 22, 0x0E},  // Link Key Request Reply
    {11, 0x01, 0x00C, 6, 0x0E},  // Link Key Request Negative Reply
    {12, 0x01, 0x00D, 23, 0x0E},  // PIN Code Request Reply
    {13, 0x01, 0x00E, 6, 0x0E},  // PIN Code Request Negative Reply
    {14, 0x01, 0x00F, 4, 0x1D},  // Change Connection Packet Type
    {15, 0x01, 0x011, 2, 0x06},  // Authentication Requested
    {16, 0x01, 0x013, 3, 0x08},  // Set Connection Encryption
    {17, 0x01, 0x015, 2, 0x09},  // Change Connection Link Key
    {18, 0x01, 0x017, 1, 0x0A},  // Master Link Key
    {19, 0x01, 0x019, 10, 0x07},  // Remote Name Request
    {20, 0x01, 0x01A, 6, 0x0E},  // Remote Name Request Cancel
    {21, 0x01, 0x01B, 2, 0x0B},  // Read Remote Supported Features
    {22, 0x01, 0x01C, 3, 0x23},  // Read Remote Extended Features
    {23, 0x01, 0x01D, 2, 0x0C},  // Read Remote Version Information
    {24, 0x01, 0x01F, 2, 0x1C},  // Read Clock Offset
    {25, 0x01, 0x020, 2, 0x0E},  // Read LMP Handle
    {26, 0x01, 0x028, 17, 0x2C},  // Setup Synchronous Connection
    {27, 0x01, 0x028, 17, 0x2D},  // Setup Synchronous Connection (change)
    {28, 0x01, 0x029, 21, 0x2C},  // Accept Synchronous Connection Request
    {29, 0x01, 0x02A, 7, 0x2C},  // Reject Synchronous Connection Request
    {30, 0x01, 0x02B, 9, 0x0E},  // IO Capability Request Reply
    {31, 0x01, 0x02C, 6, 0x0E},  // User Confirmation Request Reply
    {32, 0x01, 0x02D, 6, 0x0E},  // User Confirmation Request Negative Reply
    {33, 0x01, 0x02E, 10, 0x0E},  // User Passkey Request Reply
    {34, 0x01, 0x02F, 6, 0x0E},  // User Passkey Request Negative Reply
    {35, 0x01, 0x030, 38, 0x0E},  // Remote OOB Data Request Reply
    {36, 0x01, 0x033, 6, 0x0E},  // Remote OOB Data Request Negative Reply
    {37, 0x01, 0x034, 7, 0x0E},  // IO Capability Request Negative Reply
    {38, 0x01, 0x03C, 34, 0x47},  // Flow Spec Modify
    {39, 0x02, 0x001, 6, 0x14},  // Hold Mode
    {40, 0x02, 0x003, 10, 0x14},  // Sniff Mode
    {41, 0x02, 0x004, 2, 0x14},  // Exit Sniff Mode
    {42, 0x02, 0x005, 6, 0x14},  // Park State
    {43, 0x02, 0x006, 2, 0x14},  // Exit Park State
    {44, 0x02, 0x007, 20, 0x0D},  // QoS Setup
    {45, 0x02, 0x009, 2, 0x0E},  // Role Discovery
    {46, 0x02, 0x00B, 7, 0x12},  // Switch Role
    {47, 0x02, 0x00C, 2, 0x0E},  // Read Link Policy Settings
    {48, 0x02, 0x00D, 4, 0x0E},  // Write Link Policy Settings
    {49, 0x02, 0x00E, 0, 0x0E},  // Read Default Link Policy Settings
    {50, 0x02, 0x00F, 2, 0x0E},  // Write Default Link Policy Settings
    {51, 0x02, 0x010, 21, 0x21},  // Flow Spec
    {52, 0x02, 0x011, 8, 0x0E},  // Sniff Subrating
    {53, 0x03, 0x001, 8, 0x0E},  // Set Event Mask
    {54, 0x03, 0x003, 0, 0x0E},  // Reset
    {55, 0x03, 0x005, 9, 0x0E},  // Set Event Filter
    {56, 0x03, 0x008, 2, 0x0E},  // Flush
    {57, 0x03, 0x009, 0, 0x0E},  // Read PIN Type
    {58, 0x03, 0x00A, 1, 0x0E},  // Write PIN Type
    {59, 0x03, 0x00B, 0, 0x0E},  // Create New Unit Key
    {60, 0x03, 0x00D, 7, 0x0E},  // Read Stored Link Key
    {61, 0x03, 0x011, 23, 0x0E},  // Write Stored Link Key
    {62, 0x03, 0x012, 7, 0x0E},  // Delete Stored Link Key
    {63, 0x03, 0x013, 248, 0x0E},  // Write Local Name
    {64, 0x03, 0x014, 0, 0x0E},  // Read Local Name
    {65, 0x03, 0x015, 0, 0x0E},  // Read Connection Accept Timeout
    {66, 0x03, 0x016, 2, 0x0E},  // Write Connection Accept Timeout
    {67, 0x03, 0x017, 0, 0x0E},  // Read Page Timeout
    {68, 0x03, 0x018, 2, 0x0E},  // Write Page Timeout
    {69, 0x03, 0x019, 0, 0x0E},  // Read Scan Enable
    {70, 0x03, 0x01A, 1, 0x0E},  // Write Scan Enable
    {71, 0x03, 0x01B, 0, 0x0E},  // Read Page Scan Activity
    {72, 0x03, 0x01C, 4, 0x0E},  // Write Page Scan Activity
    {73, 0x03, 0x01D, 0, 0x0E},  // Read Inquiry Scan Activity
    {74, 0x03, 0x01E, 4, 0x0E},  // Write Inquiry Scan Activity
    {75, 0x03, 0x01F, 0, 0x0E},  // Read Authentication Enable
    {76, 0x03, 0x020, 1, 0x0E},  // Write Authentication Enable
    {77, 0x03, 0x021, 0, 0x0E},  // Read Encryption Mode
    {78, 0x03, 0x022, 1, 0x0E},  // Write Encryption Mode
    {79, 0x03, 0x023, 0, 0x0E},  // Read Class of Device
    {80, 0x03, 0x024, 3, 0x0E},  // Write Class of Device
    {81, 0x03, 0x025, 0, 0x0E},  // Read Voice Setting
    {82, 0x03, 0x026, 2, 0x0E},  // Write Voice Setting
    {83, 0x03, 0x027, 2, 0x0E},  // Read Automatic Flush Timeout
    {84, 0x03, 0x028, 4, 0x0E},  // Write Automatic Flush Timeout
    {85, 0x03, 0x029, 0, 0x0E},  // Read Num Broadcast Retransmissions
    {86, 0x03, 0x02A, 1, 0x0E},  // Write Num Broadcast Retransmissions
    {87, 0x03, 0x02B, 0, 0x0E},  // Read Hold Mode Activity
    {88, 0x03, 0x02C, 1, 0x0E},  // Write Hold Mode Activity
    {89, 0x03, 0x02D, 3, 0x0E},  // Read Transmit Power Level
    {90, 0x03, 0x02E, 0, 0x0E},  // Read Synchronous Flow Control Enable
    {91, 0x03, 0x02F, 1, 0x0E},  // Write Synchronous Flow Control Enable
    {92, 0x03, 0x031, 1, 0x0E},  // Set Controller To Host Flow Control
    {93, 0x03, 0x033, 7, 0x0E},  // Host Buffer Size
    {94, 0x03, 0x035, 5, 0x0E},  // Host Number Of Completed Packets
    {95, 0x03, 0x036, 2, 0x0E},  // Read Link Supervision Timeout
    {96, 0x03, 0x037, 4, 0x0E},  // Write Link Supervision Timeout
    {97, 0x03, 0x038, 0, 0x0E},  // Read Number Of Supported IAC
    {98, 0x03, 0x039, 0, 0x0E},  // Read Current IAC LAP
    {99, 0x03, 0x03A, 255, 0x0E},  // Write Current IAC LAP
    {100, 0x03, 0x03B, 0, 0x0E},  // Read Page Scan Period Mode
    {101, 0x03, 0x03C, 1, 0x0E},  // Write Page Scan Period Mode
    {102, 0x03, 0x03D, 0, 0x0E},  // Read Page Scan Mode
    {103, 0x03, 0x03E, 1, 0x0E},  // Write Page Scan Mode
    {104, 0x03, 0x03F, 10, 0x0E},  // Set AFH Host Channel Classification
    {105, 0x03, 0x042, 0, 0x0E},  // Read Inquiry Scan Type
    {106, 0x03, 0x043, 1, 0x0E},  // Write Inquiry Scan Type
    {107, 0x03, 0x044, 0, 0x0E},  // Read Inquiry Mode
    {108, 0x03, 0x045, 1, 0x0E},  // Write Inquiry Mode
    {109, 0x03, 0x046, 0, 0x0E},  // Read Page Scan Type
    {110, 0x03, 0x047, 1, 0x0E},  // Write Page Scan Type
    {111, 0x03, 0x048, 0, 0x0E},  // Read AFH Channel Assessment Mode
    {112, 0x03, 0x049, 1, 0x0E},  // Write AFH Channel Assessment Mode
    {113, 0x03, 0x051, 0, 0x0E},  // Read Extended Inquiry Response
    {114, 0x03, 0x052, 241, 0x0E},  // Write Extended Inquiry Response
    {115, 0x03, 0x053, 2, 0x30},  // Refresh Encryption Key
    {116, 0x03, 0x055, 0, 0x0E},  // Read Simple Pairing Mode
    {117, 0x03, 0x056, 1, 0x0E},  // Write Simple Pairing Mode
    {118, 0x03, 0x057, 0, 0x0E},  // Read Local OOB Data
    {119, 0x03, 0x058, 0, 0x0E},  // Read Inquiry Response Transmit Power Level
    {120, 0x03, 0x059, 1, 0x0E},  // Write Inquiry Transmit Power Level
    {121, 0x03, 0x060, 7, 0x0E},  // Send Keypress Notification
    {122, 0x03, 0x05A, 0, 0x0E},  // Read Default Erroneous Data Reporting
    {123, 0x03, 0x05B, 1, 0x0E},  // Write Default Erroneous Data Reporting
    {124, 0x03, 0x05F, 3, 0x39},  // Enhanced Flush
    {125, 0x03, 0x063, 8, 0x0E},  // Set Event Mask Page 2
    {126, 0x03, 0x066, 0, 0x0E},  // Read Flow Control Mode
    {127, 0x03, 0x067, 1, 0x0E},  // Write Flow Control Mode
    {128, 0x03, 0x068, 3, 0x0E},  // Read Enhanced Transmit Power Level
    {129, 0x03, 0x06C, 0, 0x0E},  // Read LE Host Support
    {130, 0x03, 0x06D, 2, 0x0E},  // Write LE Host Support
    {131, 0x03, 0x06E, 10, 0x0E},  // Set MWS Channel Parameters
    {132, 0x03, 0x06F, 28, 0x0E},  // Set External Frame Configuration
    {133, 0x03, 0x070, 30, 0x0E},  // Set MWS Signaling
    {134, 0x03, 0x071, 9, 0x0E},  // Set MWS Transport Layer
    {135, 0x03, 0x072, 256, 0x0E},  // Set MWS Scan Frequency Table
    {136, 0x03, 0x079, 0, 0x0E},  // Read Secure Connections Host Support
    {137, 0x03, 0x07A, 1, 0x0E},  // Write Secure Connections Host Support
    {138, 0x03, 0x07B, 2, 0x0E},  // Read Authenticated Payload Timeout
    {139, 0x03, 0x07C, 4, 0x0E},  // Write Authenticated Payload Timeout
    {140, 0x04, 0x001, 0, 0x0E},  // Read Local Version Information
    {141, 0x04, 0x002, 0, 0x0E},  // Read Local Supported Commands
    {142, 0x04, 0x003, 0, 0x0E},  // Read Local Supported Features
    {143, 0x04, 0x004, 1, 0x0E},  // Read Local Extended Features
    {144, 0x04, 0x005, 0, 0x0E},  // Read Buffer Size
    {145, 0x04, 0x007, 0, 0x0E},  // Read Country Code
    {146, 0x04, 0x009, 0, 0x0E},  // Read BD_ADDR
    {147, 0x04, 0x00A, 0, 0x0E},  // Read Data Block Size
    {148, 0x05, 0x001, 2, 0x0E},  // Read Failed Contact Counter
    {149, 0x05, 0x002, 2, 0x0E},  // Reset Failed Contact Counter
    {150, 0x05, 0x003, 2, 0x0E},  // Read Link Quality
    {151, 0x05, 0x005, 2, 0x0E},  // Read RSSI
    {152, 0x05, 0x006, 2, 0x0E},  // Read AFH Channel Map
    {153, 0x05, 0x007, 3, 0x0E},  // Read Clock
    {154, 0x05, 0x008, 2, 0x0E},  // Read Encryption Key Size
    {155, 0x06, 0x001, 0, 0x0E},  // Read Loopback Mode
    {156, 0x06, 0x002, 1, 0x0E},  // Write Loopback Mode
    {157, 0x06, 0x003, 0, 0x0E},  // Enable Device Under Test Mode
    {158, 0x06, 0x004, 1, 0x0E},  // Write Simple Pairing Debug Mode
    {159, 0x08, 0x001, 8, 0x0E},  // LE Set Event Mask
    {160, 0x08, 0x002, 0, 0x0E},  // LE Read Buffer Size
    {161, 0x08, 0x003, 0, 0x0E},  // LE Read Local Supported Features
    {162, 0x08, 0x005, 6, 0x0E},  // LE Set Random Address
    {163, 0x08, 0x006, 15, 0x0E},  // LE Set Advertising Parameters
    {164, 0x08, 0x007, 0, 0x0E},  // LE Read Advertising Channel Tx Power
    {165, 0x08, 0x008, 32, 0x0E},  // LE Set Advertising Data
    {166, 0x08, 0x009, 32, 0x0E},  // LE Set Scan Response Data
    {167, 0x08, 0x00A, 1, 0x0E},  // LE Set Advertise Enable
    {168, 0x08, 0x00B, 7, 0x0E},  // LE Set Scan Parameters
    {169, 0x08, 0x00C, 2, 0x0E},  // LE Set Scan Enable
    {170, 0x08, 0x00D, 25, 0x3E},  // LE Create Connection
    {171, 0x08, 0x00E, 0, 0x0E},  // LE Create Connection Cancel
    {172, 0x08, 0x00F, 0, 0x0E},  // LE Read White List Size
    {173, 0x08, 0x010, 0, 0x0E},  // LE Clear White List
    {174, 0x08, 0x011, 7, 0x0E},  // LE Add Device To White List
    {175, 0x08, 0x012, 7, 0x0E},  // LE Remove Device From White List
    {176, 0x08, 0x013, 14, 0x3E},  // LE Connection Update
    {177, 0x08, 0x014, 5, 0x0E},  // LE Set Host Channel Classification
    {178, 0x08, 0x015, 2, 0x0E},  // LE Read Channel Map
    {179, 0x08, 0x016, 2, 0x3E},  // LE Read Remote Used Features
    {180, 0x08, 0x017, 32, 0x0E},  // LE Encrypt
    {181, 0x08, 0x018, 0, 0x0E},  // LE Rand
    {182, 0x08, 0x019, 28, 0x08},  // LE Start Encryption
    {183, 0x08, 0x01A, 18, 0x0E},  // LE Long Term Key Request Reply
    {184, 0x08, 0x01B, 2, 0x0E},  // LE Long Term Key Request Negative Reply
    {185, 0x08, 0x01C, 0, 0x0E},  // LE Read Supported States
    {186, 0x08, 0x01D, 1, 0x0E},  // LE Receiver Test
    {187, 0x08, 0x01E, 3, 0x0E},  // LE Transmitter Test
    {188, 0x08, 0x01F, 0, 0x0E},  // LE Test End
    {189, 0x08, 0x022, 6, 0x0E},  // LE Set Data Length
    {190, 0x08, 0x023, 0, 0x0E},  // LE Read Suggested Default Data Length
    {191, 0x08, 0x024, 4, 0x0E},  // LE Write Suggested Default Data Length
    {192, 0x08, 0x02F, 0, 0x0E},  // LE Read Maximum Data Length
    {193, 0x08, 0x030, 2, 0x0E},  // LE Read PHY
    {194, 0x08, 0x031, 3, 0x0E},  // LE Set Default PHY
    {195, 0x08, 0x032, 7, 0x0E},  // LE Set PHY
    {196, 0x3F, 0x000, 255, 0x0E},  // Vendor-specific command
};
// clang-format on

TEST(HciCmdTable, EveryRowCarriesTheCoreOpcodeLengthAndAnswer) {
    ASSERT_EQ(OI_ARRAYSIZE(kCoreCommands), (size_t)OI_HCI_NUM_COMMANDS);
    for (const CoreCommand& c : kCoreCommands) {
        SCOPED_TRACE(c.index);
        const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor((OI_UINT8)c.index);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(OI_HCI_GetCmdIndex(d), c.index);
        EXPECT_EQ(d->opcode, (OI_UINT16)(c.ogf << 10 | c.ocf));
        EXPECT_EQ(OI_HCI_OPCODE_OGF(d->opcode), c.ogf);
        EXPECT_EQ(OI_HCI_OPCODE_OCF(d->opcode), c.ocf);
        EXPECT_EQ(d->paramLength, c.paramBytes);
        if (c.answeredBy == OI_HCI_EVT_COMMAND_COMPLETE) {
            EXPECT_FALSE(d->eventCommand);
            EXPECT_LE(d->resultKind, OI_HCI_RESULT_CONN_U8_U8);
        } else {
            EXPECT_TRUE(d->eventCommand);
            EXPECT_EQ(d->completionEvent, c.answeredBy);
        }
    }
    EXPECT_EQ(OI_HCI_GetCmdDescriptor(OI_HCI_NUM_COMMANDS), nullptr);
    EXPECT_EQ(OI_HCI_GetCmdDescriptor(255), nullptr);
}

TEST(HciCmdTable, FormatsFillExactlyTheParameterBytes) {
    for (int i = 0; i < OI_HCI_NUM_COMMANDS; ++i) {
        SCOPED_TRACE(i);
        const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor((OI_UINT8)i);
        if (d->customLayout) {
            EXPECT_EQ(d->paramFormat, nullptr);
            EXPECT_GT(d->paramLength, 0);
            continue;
        }
        if (d->paramFormat == nullptr) {
            EXPECT_EQ(d->paramLength, 0);
            continue;
        }
        if (i == OI_HCI_CMD_LE_SET_HOST_CHANNEL_CLASSIFICATION) {
            // Its letter has no wire encoding; sending it is refused.
            EXPECT_STREQ(d->paramFormat, "m");
            EXPECT_EQ(OI_HCI_CmdParamLetterSize('m'), 0);
            continue;
        }
        unsigned sum = 0;
        for (const char* p = d->paramFormat; *p; ++p) {
            EXPECT_NE(OI_HCI_CmdParamLetterSize(*p), 0) << *p;
            sum += OI_HCI_CmdParamLetterSize(*p);
        }
        EXPECT_EQ(sum, d->paramLength);
    }
}

TEST(HciCmdTable, CustomLayoutRowsAreTheOnesWithLayoutRoutines) {
    std::set<int> custom;
    for (int i = 0; i < OI_HCI_NUM_COMMANDS; ++i) {
        if (OI_HCI_GetCmdDescriptor((OI_UINT8)i)->customLayout) custom.insert(i);
    }
    EXPECT_EQ(custom, (std::set<int>{55, 61, 94, 99, 131, 132, 133, 134, 135, 196}));
}

TEST(HciCmdTable, SupportedCommandBitsAreSingleBitsInTheBitmap) {
    for (int i = 0; i < OI_HCI_NUM_COMMANDS; ++i) {
        SCOPED_TRACE(i);
        const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor((OI_UINT8)i);
        EXPECT_LT(d->supportedOctet, OI_HCI_SUPPORTED_COMMANDS_OCTETS);
        if (i == OI_HCI_CMD_VENDOR) {
            EXPECT_EQ(d->supportedMask, 0xFF);
            EXPECT_EQ(d->supportedOctet, 0);
            EXPECT_EQ(d->opcode, OI_HCI_OPCODE_VENDOR_FIRST);
        } else {
            EXPECT_EQ(__builtin_popcount(d->supportedMask), 1);
        }
    }
    // A few bits as the Bluetooth Core places them.
    struct {
        int index;
        int octet;
        int bit;
    } bits[] = {
        {54, 5, 7},   {140, 14, 3}, {141, 14, 4}, {143, 14, 6}, {146, 15, 1},
        {159, 25, 0}, {170, 26, 4}, {192, 35, 3}, {26, 16, 3},  {27, 16, 3},
    };
    for (auto& b : bits) {
        const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor((OI_UINT8)b.index);
        EXPECT_EQ(d->supportedOctet, b.octet) << b.index;
        EXPECT_EQ(d->supportedMask, 1 << b.bit) << b.index;
    }
}

TEST(HciCmdTable, EventCommandKeysComeFromTheirArguments) {
    for (int i = 0; i < OI_HCI_NUM_COMMANDS; ++i) {
        SCOPED_TRACE(i);
        const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor((OI_UINT8)i);
        if (!d->eventCommand) continue;
        EXPECT_FALSE(d->cached);
        const char* f = d->paramFormat ? d->paramFormat : "";
        switch (d->keyKind) {
            case OI_HCI_KEY_HANDLE:
                EXPECT_NE(strchr(f, 'h'), nullptr);
                break;
            case OI_HCI_KEY_BDADDR:
                // A new SCO link is matched by the address of the ACL link its handle names.
                if (i == OI_HCI_CMD_ADD_SCO_CONNECTION || i == OI_HCI_CMD_SETUP_SYNC_CONNECTION) {
                    EXPECT_EQ(f[0], 'h');
                } else {
                    EXPECT_NE(strchr(f, 'a'), nullptr);
                }
                break;
            case OI_HCI_KEY_LEADDR:
                EXPECT_EQ(i, OI_HCI_CMD_LE_CREATE_CONNECTION);
                EXPECT_NE(strstr(f, "za"), nullptr);
                break;
            default:
                EXPECT_EQ(d->keyKind, OI_HCI_KEY_NONE);
        }
        // The completing event is one the event table knows, and one that can answer.
        const OI_HCI_EVENT_DESC* e = OI_HCI_GetEventDescriptor(d->completionEvent);
        ASSERT_NE(e, nullptr);
        if (d->completionEvent != OI_HCI_EVT_LE_META) {
            EXPECT_NE(e->expectation, OI_HCI_EXPECT_UNSOLICITED);
            if (d->keyKind != OI_HCI_KEY_LEADDR) {
                EXPECT_EQ(e->keyKind, d->keyKind);
            }
        }
    }
}

TEST(HciCmdTable, RowsWithTwoWaysToComplete) {
    const OI_HCI_CMD_DESC* newLink = OI_HCI_GetCmdDescriptor(OI_HCI_CMD_SETUP_SYNC_CONNECTION);
    const OI_HCI_CMD_DESC* change = OI_HCI_GetCmdDescriptor(OI_HCI_CMD_SETUP_SYNC_CONNECTION_CHANGE);
    EXPECT_EQ(newLink->opcode, change->opcode);
    EXPECT_EQ(newLink->completionEvent, OI_HCI_EVT_SYNC_CONNECTION_COMPLETE);
    EXPECT_EQ(newLink->keyKind, OI_HCI_KEY_BDADDR);
    EXPECT_EQ(change->completionEvent, OI_HCI_EVT_SYNC_CONNECTION_CHANGED);
    EXPECT_EQ(change->keyKind, OI_HCI_KEY_HANDLE);

    const OI_HCI_CMD_DESC* startEnc = OI_HCI_GetCmdDescriptor(OI_HCI_CMD_LE_START_ENCRYPTION);
    EXPECT_EQ(startEnc->completionEvent, OI_HCI_EVT_ENCRYPTION_CHANGE);
    EXPECT_EQ(startEnc->completionEvent2, OI_HCI_EVT_ENCRYPTION_KEY_REFRESH_COMPLETE);
    for (int i = 0; i < OI_HCI_NUM_COMMANDS; ++i) {
        if (i != OI_HCI_CMD_LE_START_ENCRYPTION) {
            EXPECT_EQ(OI_HCI_GetCmdDescriptor((OI_UINT8)i)->completionEvent2, 0) << i;
        }
    }
}

TEST(HciCmdTable, ResultKindsOfRowsThatHandOutConnections) {
    struct {
        int index;
        OI_UINT8 kind;
    } rows[] = {
        {45, OI_HCI_RESULT_CONN_U8},   // Role Discovery
        {89, OI_HCI_RESULT_CONN_S8},   // Read Transmit Power Level: signed
        {151, OI_HCI_RESULT_CONN_S8},  // Read RSSI: signed
        {183, OI_HCI_RESULT_CONN},     // LE Long Term Key Request Reply
        {184, OI_HCI_RESULT_CONN},     // LE Long Term Key Request Negative Reply
        {193, OI_HCI_RESULT_CONN_U8_U8}, {146, OI_HCI_RESULT_BDADDR},
        {153, OI_HCI_RESULT_OWN},        {192, OI_HCI_RESULT_4U16},
    };
    for (auto& r : rows) EXPECT_EQ(OI_HCI_GetCmdDescriptor((OI_UINT8)r.index)->resultKind, r.kind) << r.index;
}

TEST(HciCmdTable, CachedRowsAreTheSettingsRestoredAfterAReset) {
    const std::set<OI_UINT16> restored = {
        0x0C16, 0x0C26, 0x0C18, 0x0C1C, 0x0C1E, 0x080F, 0x0C1A, 0x0C20, 0x0C22,
        0x0C2A, 0x0C2C, 0x0C2F, 0x0C3C, 0x0C3E, 0x0C43, 0x0C45, 0x0C47, 0x0C49,
        0x0C3F, 0x0C56, 0x0C5B, 0x0C52, 0x0C24, 0x0C0A, 0x0C59,
    };
    std::set<OI_UINT16> cached;
    for (int i = 0; i < OI_HCI_NUM_COMMANDS; ++i) {
        const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor((OI_UINT8)i);
        if (d->cached) {
            EXPECT_TRUE(cached.insert(d->opcode).second) << i;
        }
    }
    EXPECT_EQ(cached, restored);
}

// The events as the Bluetooth Core defines their parameters.
TEST(HciEventTable, FormatsFillTheDeclaredLengths) {
    int rows = 0;
    for (int code = 0; code < 256; ++code) {
        const OI_HCI_EVENT_DESC* e = OI_HCI_GetEventDescriptor((OI_UINT8)code);
        if (!e) continue;
        ++rows;
        SCOPED_TRACE(code);
        EXPECT_EQ(e->code, code);
        if (!e->paramFormat) {
            EXPECT_TRUE(e->special);
            EXPECT_EQ(e->expectation, OI_HCI_EXPECT_UNSOLICITED);
            continue;
        }
        EXPECT_EQ(e->paramCount, strlen(e->paramFormat));
        unsigned sum = 0;
        for (const char* p = e->paramFormat; *p; ++p) sum += hcitest::eventLetterSize(*p);
        EXPECT_EQ(sum, e->paramLength);
        if (e->keyKind == OI_HCI_KEY_HANDLE) {
            EXPECT_NE(strchr(e->paramFormat, 'h'), nullptr);
        }
        if (e->keyKind == OI_HCI_KEY_BDADDR) {
            EXPECT_NE(strchr(e->paramFormat, 'a'), nullptr);
        }
    }
    EXPECT_EQ(rows, OI_HCI_NUM_EVENTS);
}

TEST(HciEventTable, CoreParameterLengths) {
    struct {
        OI_UINT8 code;
        OI_UINT16 length;
        const char* format;
        OI_UINT8 expectation;
    } rows[] = {
        {0x01, 1, "s", OI_HCI_EXPECT_SOLICITED},
        {0x03, 11, "sha11", OI_HCI_EXPECT_EITHER},
        {0x05, 4, "shs", OI_HCI_EXPECT_EITHER},
        {0x07, 255, "san", OI_HCI_EXPECT_SOLICITED},
        {0x0F, 4, "s12", OI_HCI_EXPECT_UNSOLICITED},
        {0x18, 23, "akt", OI_HCI_EXPECT_UNSOLICITED},
        {0x2C, 17, "sha111221", OI_HCI_EXPECT_EITHER},
        {0x39, 2, "h", OI_HCI_EXPECT_SOLICITED},
        // Flow Spec Modify Complete carries its status before the handle.
        {0x47, 3, "sh", OI_HCI_EXPECT_SOLICITED},
        {0x57, 2, "h", OI_HCI_EXPECT_UNSOLICITED},
    };
    for (auto& r : rows) {
        const OI_HCI_EVENT_DESC* e = OI_HCI_GetEventDescriptor(r.code);
        ASSERT_NE(e, nullptr) << (int)r.code;
        EXPECT_EQ(e->paramLength, r.length) << (int)r.code;
        EXPECT_STREQ(e->paramFormat, r.format);
        EXPECT_EQ(e->expectation, r.expectation) << (int)r.code;
    }
}

struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() { OI_Log_SetObserver(record, this); }
    ~LogCapture() { OI_Log_SetObserver(nullptr, nullptr); }
    static void record(void* self, const OI_LOG_RECORD* r) {
        static_cast<LogCapture*>(self)->lines.push_back(r->text);
    }
};

TEST(HciEventTable, UnknownCodesHaveNoRow) {
    LogCapture log;
    EXPECT_EQ(OI_HCI_GetEventDescriptor(0x24), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Unrecognized Event (36) index is -1\n");
    for (OI_UINT8 code : {0x00, 0x24, 0x2B, 0x37, 0x3A, 0x3F, 0x46, 0x49, 0x56, 0x58, 0xFD}) {
        EXPECT_EQ(OI_HCI_GetEventDescriptor(code), nullptr) << (int)code;
    }
}

TEST(HciErrorMap, ControllerErrorsBecomeStatuses) {
    struct {
        OI_UINT8 error;
        OI_STATUS status;
    } rows[] = {
        {0x00, OI_OK},
        {0x01, OI_HCIERR_UNKNOWN_HCI_COMMAND},
        {0x02, 702},
        {0x11, OI_HCIERR_UNSUPPORTED},
        {0x2A, 742},
        {0x2B, OI_HCIERR_UNKNOWN_ERROR},
        {0x2C, 744},
        {0x31, OI_HCIERR_UNKNOWN_ERROR},
        {0x32, 750},
        {0x33, OI_HCIERR_UNKNOWN_ERROR},
        {0x3F, 763},
        {0x40, OI_HCIERR_UNKNOWN_ERROR},
        {0xFF, OI_HCIERR_UNKNOWN_ERROR},
    };
    for (auto& r : rows) EXPECT_EQ(OI_HCI_ErrorToStatus(r.error), r.status) << (int)r.error;
    EXPECT_EQ(OI_HCIERR_UNKNOWN_ERROR, 769);
    EXPECT_STREQ(OI_HCI_OpcodeText(0x0C03), "");
}

}  // namespace

namespace {

// The virtual controller's own command set, written from the Bluetooth Core separately.
struct VcCommand {
    OI_UINT16 ogf, ocf;
    const char* name;
    int octet, bit, length;
    char answer;
    int returnLength;  // with the status byte
};

#define VC_CMD(ogf, ocf, name, octet, bit, length, answer, ret, echo) \
    {ogf, ocf, #name, octet, bit, length, answer, ret},
const VcCommand kVcCommands[] = {
#include "testing/vcontroller/Commands.inc"
};
#undef VC_CMD

// Bytes after the status that a row's result unpacking needs.
int resultBytes(int index, const OI_HCI_CMD_DESC* d) {
    static const int kinds[] = {0, 1, 2, 3, 4, 8, 2, 3, 4, 6, -1, 3, 4};
    if (d->resultKind != OI_HCI_RESULT_OWN) return kinds[d->resultKind];
    switch (index) {
        case 25:
            return 7;
        case 64:
            return 248;
        case 79:
            return 3;
        case 113:
            return 241;
        case 118:
            return 32;
        case 119:
            return 1;
        case 140:
            return 8;
        case 141:
            return 64;
        case 142:
            return 8;
        case 143:
            return 10;
        case 144:
            return 7;
        case 152:
            return 13;
        case 153:
            return 8;
        case 160:
            return 3;
        case 161:
            return 8;
        case 178:
            return 7;
        case 180:
            return 16;
        case 181:
            return 8;
        case 185:
            return 8;
        default:
            return -1;  // no layout of its own, or variable
    }
}

TEST(HciCmdTable, AgreesWithTheVirtualControllersCommandSet) {
    int compared = 0;
    for (const VcCommand& vc : kVcCommands) {
        const OI_UINT16 opcode = (OI_UINT16)(vc.ogf << 10 | vc.ocf);
        SCOPED_TRACE(vc.name);
        for (int i = 0; i < OI_HCI_NUM_COMMANDS; ++i) {
            const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor((OI_UINT8)i);
            if (d->opcode != opcode) continue;
            ++compared;
            EXPECT_EQ(d->supportedOctet, vc.octet) << i;
            EXPECT_EQ(d->supportedMask, 1 << vc.bit) << i;
            if (vc.length >= 0 && !d->customLayout) {
                EXPECT_EQ(d->paramLength, vc.length) << i;
            }
            if (d->customLayout && vc.length >= 0) {
                EXPECT_LE(vc.length, d->paramLength) << i;
            }
            // LE Set PHY is a Command Complete row here; the controller answers Command Status.
            if (i != 195) {
                EXPECT_EQ(d->eventCommand != 0, vc.answer == 'S') << i;
            }
            int bytes = resultBytes(i, d);
            if (vc.answer == 'C' && !d->eventCommand && bytes >= 0) {
                EXPECT_EQ(bytes, vc.returnLength - 1) << i;
            }
        }
    }
    EXPECT_GT(compared, 170);
}

}  // namespace
