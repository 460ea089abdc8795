// The controller's answers to single commands: layouts, errors, credits and scripted faults.

#include <gtest/gtest.h>

#include "testing/stack/TestHost.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

using namespace vctest;
namespace vc = zelko::testing::vcontroller;
using ms = std::chrono::milliseconds;

namespace {

struct VControllerCommands : ::testing::Test {
    vc::Air air{vc::Air::Options{0.01}};
    vc::Controller& ctrl = air.addController();
    TestHost host{ctrl.openSocketPair()};
};

struct ChainCase {
    const char* name;
    uint16_t opcode;
    Bytes params;
    size_t returnLength;  // with the status
};

// Every command of the stack's initialisation, reset and restore chains, with the parameters
// it sends and the return parameter length the Core gives for it.
const std::vector<ChainCase>& chain() {
    static const std::vector<ChainCase> cases = {
        {"Reset", 0x0C03, {}, 1},
        {"Read Local Version Information", 0x1001, {}, 9},
        {"Read Local Supported Commands", 0x1002, {}, 65},
        {"Read BD_ADDR", 0x1009, {}, 7},
        {"Read Local Supported Features", 0x1003, {}, 9},
        {"Read Local Extended Features", 0x1004, {2}, 11},
        {"LE Read Local Supported Features", 0x2003, {}, 9},
        {"Set Event Mask", 0x0C01, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F}, 1},
        {"LE Set Event Mask", 0x2001, {0x5F, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
        {"Write Simple Pairing Mode", 0x0C56, {1}, 1},
        {"Write LE Host Support", 0x0C6D, {1, 1}, 1},
        {"LE Read Buffer Size", 0x2002, {}, 4},
        {"LE Read Maximum Data Length", 0x202F, {}, 9},
        {"LE Read Supported States", 0x201C, {}, 9},
        {"LE Read White List Size", 0x200F, {}, 2},
        {"Host Buffer Size", 0x0C33, le16(1024) + Bytes{255} + le16(1) + le16(1), 1},
        {"Set Controller To Host Flow Control", 0x0C31, {0}, 1},
        {"Read Buffer Size", 0x1005, {}, 8},
        {"Write Default Erroneous Data Reporting", 0x0C5B, {1}, 1},
        {"LE Read Advertising Channel Tx Power", 0x2007, {}, 2},
        {"LE Set Default PHY", 0x2031, {0, 2, 2}, 1},
        {"LE Write Suggested Default Data Length", 0x2024, le16(251) + le16(2120), 1},
        {"Write Class of Device", 0x0C24, le24(0x240404), 1},
        {"Write PIN Type", 0x0C0A, {0}, 1},
        {"Write Connection Accept Timeout", 0x0C16, le16(0x1FA0), 1},
        {"Write Page Timeout", 0x0C18, le16(0x2000), 1},
        {"Write Scan Enable", 0x0C1A, {0}, 1},
        {"Write Page Scan Activity", 0x0C1C, le16(0x0800) + le16(0x0012), 1},
        {"Write Inquiry Scan Activity", 0x0C1E, le16(0x0800) + le16(0x0012), 1},
        {"Write Authentication Enable", 0x0C20, {0}, 1},
        {"Write Encryption Mode", 0x0C22, {0}, 1},
        {"Write Voice Setting", 0x0C26, le16(0x0063), 1},
        {"Write Num Broadcast Retransmissions", 0x0C2A, {1}, 1},
        {"Write Hold Mode Activity", 0x0C2C, {0}, 1},
        {"Write Synchronous Flow Control Enable", 0x0C2F, {0}, 1},
        {"Write Page Scan Period Mode", 0x0C3C, {0}, 1},
        {"Write Page Scan Mode", 0x0C3E, {0}, 1},
        {"Write Inquiry Scan Type", 0x0C43, {0}, 1},
        {"Write Inquiry Mode", 0x0C45, {1}, 1},
        {"Write Page Scan Type", 0x0C47, {0}, 1},
        {"Write AFH Channel Assessment Mode", 0x0C49, {0}, 1},
        {"Write Default Link Policy Settings", 0x080F, le16(0x000F), 1},
        {"Set AFH Host Channel Classification", 0x0C3F, fill(9, 0xFF) + Bytes{0x7F}, 1},
        {"Write Extended Inquiry Response", 0x0C52, Bytes{0} + fill(240), 1},
        {"Write Inquiry Transmit Power Level", 0x0C59, {0}, 1},
        {"Write Local Name", 0x0C13, fill(248), 1},
        {"Read Local Name", 0x0C14, {}, 249},
        {"Read Class of Device", 0x0C23, {}, 4},
        {"Read Extended Inquiry Response", 0x0C51, {}, 242},
        {"Read Current IAC LAP", 0x0C39, {}, 5},
        {"Read Local OOB Data", 0x0C57, {}, 33},
        {"Read Inquiry Response Transmit Power Level", 0x0C58, {}, 2},
        {"Read Default Link Policy Settings", 0x080E, {}, 3},
        {"LE Rand", 0x2018, {}, 9},
        {"LE Encrypt", 0x2017, fill(32), 17},
        {"LE Read Suggested Default Data Length", 0x2023, {}, 5},
        {"Read Stored Link Key", 0x0C0D, fill(6) + Bytes{1}, 5},
        {"Delete Stored Link Key", 0x0C12, fill(6) + Bytes{1}, 3},
        {"Set Event Mask Page 2", 0x0C63, fill(8), 1},
        {"Write Secure Connections Host Support", 0x0C7A, {1}, 1},
    };
    return cases;
}

}  // namespace

TEST_F(VControllerCommands, EveryChainCommandGetsCommandCompleteWithItsReturnLength) {
    for (auto& c : chain()) {
        SCOPED_TRACE(c.name);
        host.send(c.opcode, c.params);
        auto p = host.answer(c.opcode);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->code(), 0x0E);
        // Command Complete: credits, opcode, then the return parameters.
        EXPECT_EQ(p->data.at(1), 3 + c.returnLength);
        EXPECT_EQ(p->data.at(2), 1);
        EXPECT_EQ(p->data.at(5), 0x00) << "status";
    }
    EXPECT_TRUE(ctrl.violations().empty());
}

TEST_F(VControllerCommands, InformationalReturnsMatchTheConfiguration) {
    vc::ControllerConfig cfg = ctrl.config();
    Bytes v = host.command(0x1001);
    EXPECT_EQ(v, (Bytes{0, cfg.hciVersion} + le16(cfg.hciRevision) + Bytes{cfg.lmpVersion} +
                  le16(cfg.manufacturer) + le16(cfg.lmpSubversion)));
    Bytes a = host.command(0x1009);
    EXPECT_EQ(slice(a, 1, 6), Bytes(cfg.address.wire.begin(), cfg.address.wire.end()));
    EXPECT_EQ(host.command(0x1005), Bytes{0} + le16(cfg.aclLength) + Bytes{cfg.scoLength} +
                                        le16(cfg.aclCount) + le16(cfg.scoCount));
    EXPECT_EQ(host.command(0x2002), Bytes{0} + le16(cfg.leAclLength) + Bytes{cfg.leAclCount});
    // Page 1 reflects what the host enabled.
    host.command(0x0C56, {1});
    host.command(0x0C6D, {1, 0});
    Bytes p1 = host.command(0x1004, {1});
    EXPECT_EQ(slice(p1, 0, 4), (Bytes{0, 1, 2, 0x03}));
    // Page numbers beyond the maximum are refused with the full return length kept.
    Bytes p9 = host.command(0x1004, {9});
    EXPECT_EQ(p9.size(), 11u);
    EXPECT_EQ(p9[0], 0x12);

    // The supported-commands bitmap lists what is implemented and nothing else.
    Bytes sc = host.command(0x1002);
    ASSERT_EQ(sc.size(), 65u);
    auto bit = [&](int octet, int b) { return (sc[1 + octet] >> b) & 1; };
    EXPECT_EQ(bit(5, 7), 1);   // Reset
    EXPECT_EQ(bit(14, 3), 1);  // Read Local Version Information
    EXPECT_EQ(bit(26, 4), 1);  // LE Create Connection
    EXPECT_EQ(bit(35, 6), 1);  // LE Set PHY
    EXPECT_EQ(bit(0, 6), 0);   // Add SCO Connection: not implemented
    EXPECT_EQ(bit(4, 4), 0);   // Park State: not implemented
}

TEST_F(VControllerCommands, CommandSetFollowsTheConfiguredController) {
    // Without LE in its features a controller neither lists nor takes LE commands.
    auto f = ctrl.config().features;
    f[4] &= uint8_t(~0x40);
    ctrl.setFeatures(0, f);
    Bytes sc = host.command(0x1002);
    EXPECT_EQ(sc.at(1 + 25) & 0x01, 0);  // LE Set Event Mask
    EXPECT_EQ(sc.at(1 + 24) & 0x60, 0);  // Read/Write LE Host Support
    EXPECT_EQ(host.command(0x2002), Bytes{0x01});
    EXPECT_EQ(host.command(0x0C6D, {1, 0}), Bytes{0x01});
    // An HCI 1.1 controller has no supported-commands list and no extended features.
    ctrl.setVersion(0x01, 0x01, 0x000F, 1);
    EXPECT_EQ(host.command(0x1002), Bytes{0x01});
    EXPECT_EQ(host.command(0x1004, {0}), Bytes{0x01});
    EXPECT_EQ(host.command(0x1003).size(), 9u);
}

TEST_F(VControllerCommands, AnLeOnlyControllerHasNoClassicOnlyCommands) {
    ctrl.setLeOnly(true);
    EXPECT_EQ(ctrl.config().features[4] & 0x60, 0x60);  // BR/EDR Not Supported, LE Supported
    Bytes sc = host.command(0x1002);
    EXPECT_EQ(sc.at(1 + 7) & 0x02, 0);                     // Read Local Name
    EXPECT_EQ(sc.at(1 + 17) & 0x02, 0);                    // Write Extended Inquiry Response
    EXPECT_EQ(sc.at(1 + 24) & 0x60, 0);                    // Read/Write LE Host Support
    EXPECT_NE(sc.at(1 + 25) & 0x01, 0);                    // LE Set Event Mask
    EXPECT_NE(sc.at(1 + 14) & 0x80, 0);                    // Read Buffer Size
    EXPECT_EQ(host.command(0x0C14), Bytes{0x01});          // Read Local Name: unknown
    EXPECT_EQ(host.command(0x0C1A, {0x02}), Bytes{0x01});  // Write Scan Enable: unknown
    EXPECT_EQ(host.command(0x0C01, Bytes(8, 0xFF)), Bytes{0x00});
    EXPECT_EQ(host.command(0x1009).at(0), 0x00);  // Read BD_ADDR
    ctrl.setLeOnly(false);
    EXPECT_NE(host.command(0x1002).at(1 + 7) & 0x02, 0);
}

TEST_F(VControllerCommands, CommandMaskLeavesCommandsOutOfTheList) {
    auto listedBit = [&](size_t octet, unsigned bit) {
        return (host.command(0x1002).at(1 + octet) >> bit) & 1;
    };
    ASSERT_EQ(listedBit(18, 3), 1);  // Write Default Erroneous Data Reporting
    ASSERT_TRUE(ctrl.setCommandListed(0x0C5B, false));
    ASSERT_TRUE(ctrl.setCommandListed(0x0809, false));  // Role Discovery
    EXPECT_FALSE(ctrl.setCommandListed(0x0C7D, false)) << "not a command it implements";
    EXPECT_EQ(listedBit(18, 3), 0);
    EXPECT_EQ(listedBit(4, 7), 0);
    EXPECT_EQ(listedBit(5, 2), 1) << "only the named commands go";
    // Unlisted commands are unknown to it, unless it runs them anyway.
    EXPECT_EQ(host.command(0x0C5B, {1}), Bytes{0x01});
    ctrl.setCommandMask(ctrl.config().commandMask, true);
    EXPECT_EQ(host.command(0x0C5B, {1}), Bytes{0x00});
    EXPECT_EQ(listedBit(18, 3), 0) << "running it does not list it";
    // The list is the controller's own, not a host setting: a Reset keeps it.
    host.command(0x0C03);
    EXPECT_EQ(listedBit(4, 7), 0);
    ASSERT_TRUE(ctrl.setCommandListed(0x0809, true));
    EXPECT_EQ(listedBit(4, 7), 1);
}

TEST_F(VControllerCommands, ErrorsForUnknownCommandsAndBadParameters) {
    struct Case {
        const char* name;
        uint16_t opcode;
        Bytes params;
        uint8_t event;  // 0x0E or 0x0F
        uint8_t status;
        size_t returnLength;  // Command Complete only, with the status
    };
    const Case cases[] = {
        {"unknown OCF", 0x0C7D, {}, 0x0E, 0x01, 1},
        {"vendor command", 0xFC01, {1, 2, 3}, 0x0E, 0x01, 1},
        {"long Reset", 0x0C03, {0}, 0x0E, 0x12, 1},
        {"short Write Scan Enable", 0x0C1A, {}, 0x0E, 0x12, 1},
        {"long Read BD_ADDR keeps its return length", 0x1009, {0}, 0x0E, 0x12, 7},
        {"Write Scan Enable out of range", 0x0C1A, {4}, 0x0E, 0x12, 1},
        {"short Inquiry", 0x0401, {0x33, 0x8B, 0x9E, 8}, 0x0F, 0x12, 0},
        {"Inquiry with a LAP outside the IAC range", 0x0401, {0x00, 0x00, 0x00, 8, 0}, 0x0F, 0x12, 0},
        {"Disconnect of an unknown handle", 0x0406, le16(0x0123) + Bytes{0x13}, 0x0F, 0x02, 0},
        {"Disconnect with a reason not allowed", 0x0406, le16(0x0123) + Bytes{0x16}, 0x0F, 0x12, 0},
        {"Write Link Policy Settings for an unknown handle", 0x080D, le16(0x0042) + le16(5), 0x0E, 0x02, 3},
        {"LE Set Advertising Data longer than 31", 0x2008, Bytes{32} + fill(31), 0x0E, 0x12, 1},
        {"LE Create Connection Cancel without a connection attempt", 0x200E, {}, 0x0E, 0x0C, 1},
        {"Inquiry Cancel without an inquiry", 0x0402, {}, 0x0E, 0x0C, 1},
        {"Link Key Request Reply without a link", 0x040B, fill(22), 0x0E, 0x02, 7},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.send(c.opcode, c.params);
        auto p = host.answer(c.opcode);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->code(), c.event);
        if (c.event == 0x0E) {
            EXPECT_EQ(p->data.at(1), 3 + c.returnLength);
            EXPECT_EQ(p->data.at(5), c.status);
        } else {
            EXPECT_EQ(p->data.at(2), c.status);
        }
    }
    // The handle of a failed command is echoed in its return parameters.
    host.send(0x080D, le16(0x0042) + le16(5));
    auto p = host.answer(0x080D);
    ASSERT_TRUE(p);
    EXPECT_EQ(get16(p->data, 6), 0x0042u);
}

TEST_F(VControllerCommands, CommandCreditsAreAnnouncedAndEnforced) {
    ctrl.setCommandCredits(3);
    host.send(0x0C03);
    auto p = host.answer(0x0C03);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data.at(2), 3);

    // With a slow controller, a host that sends beyond its credits is caught.
    ctrl.setCommandCredits(1);
    ctrl.setCommandLatency(20);
    host.write(TestHost::commandBytes(0x1009, {}) + TestHost::commandBytes(0x1001, {}));
    auto a = host.answer(0x1009), b = host.answer(0x1001);
    ASSERT_TRUE(a && b);
    auto v = ctrl.violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].find("without a command credit"), std::string::npos);
    // Once both are answered the credit is back.
    EXPECT_EQ(b->data.at(2), 1);

    ctrl.clearLogs();
    host.command(0x1009);
    host.command(0x1001);
    EXPECT_TRUE(ctrl.violations().empty());
}

TEST_F(VControllerCommands, EventMasksGateEvents) {
    // Hardware Error is bit 15 of the event mask.
    host.command(0x0C01, fill(8, 0));
    ctrl.hardwareError(0x42);
    EXPECT_TRUE(host.none([](const HciPacket& p) { return p.type == 4 && p.code() == 0x10; }));
    host.command(0x0C01, le32(1u << 15) + le32(0));
    ctrl.hardwareError(0x42);
    auto e = host.event(0x10);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->params(), Bytes{0x42});
    // Command Complete is never masked.
    EXPECT_EQ(host.command(0x1009).at(0), 0);
}

TEST_F(VControllerCommands, ScriptedFaults) {
    // An error answer, once.
    ctrl.failCommand(0x0C03, 0x03);
    EXPECT_EQ(host.command(0x0C03), Bytes{0x03});
    EXPECT_EQ(host.command(0x0C03), Bytes{0x00});

    // A lost Command Complete, then a delayed one.
    vc::EventFault drop;
    drop.code = 0x0E;
    drop.detail = 0x1009;
    ctrl.addEventFault(drop);
    host.send(0x1009);
    EXPECT_FALSE(host.answer(0x1009, ms(100)));
    vc::EventFault delay;
    delay.kind = vc::EventFault::Kind::Delay;
    delay.code = 0x0E;
    delay.delayMs = 60;
    ctrl.addEventFault(delay);
    auto start = std::chrono::steady_clock::now();
    host.send(0x1009);
    ASSERT_TRUE(host.answer(0x1009));
    EXPECT_GE(std::chrono::steady_clock::now() - start, ms(55));

    // A controller that stops answering still records what it receives.
    ctrl.setResponding(false);
    host.send(0x1001);
    EXPECT_FALSE(host.answer(0x1001, ms(100)));
    ctrl.setResponding(true);
    EXPECT_TRUE(air.waitUntil([&] { return ctrl.received().size() >= 5; }, ms(1000)));
    EXPECT_EQ(ctrl.received().back().opcode(), 0x1001);
    host.command(0x1001);

    // A vendor command can be given a successful answer.
    ctrl.failCommand(0xFC20, 0x00);
    EXPECT_EQ(host.command(0xFC20, {1, 2}), Bytes{0x00});
    EXPECT_EQ(host.command(0xFC20, {1, 2}), Bytes{0x01});

    // A spontaneous reset forgets the host's settings and says so with a Reset completion.
    host.command(0x0C1A, {3});
    ctrl.spontaneousReset();
    auto p = host.answer(0x0C03);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->params(), (Bytes{1, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(host.command(0x0C19), (Bytes{0, 0}));
    // ... or silently.
    host.command(0x0C1A, {3});
    ctrl.spontaneousReset(false);
    EXPECT_EQ(host.command(0x0C19), (Bytes{0, 0}));
}

TEST_F(VControllerCommands, FramingErrorsAreReportedAsHardwareError) {
    host.write({0x07, 0x01, 0x02});
    auto e = host.event(0x10);
    ASSERT_TRUE(e);
    ASSERT_FALSE(ctrl.violations().empty());
    EXPECT_NE(ctrl.violations()[0].find("0x07"), std::string::npos);
    // The stream recovers at the next packet boundary the host sends.
    EXPECT_EQ(host.command(0x0C03), Bytes{0});
}
