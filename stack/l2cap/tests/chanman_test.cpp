#include "stack/l2cap/chanman.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/stack/runtime_fixture.h"

namespace {

using Bytes = std::vector<OI_BYTE>;

class ChanMan : public runtime_test::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        OI_L2CAP_RegisterDefaultConfig();
        ASSERT_EQ(OI_ChanMan_Init(), OI_OK);
        events.clear();
    }
    void TearDown() override {
        OI_ChanMan_Terminate();
        RuntimeTest::TearDown();
    }
    static OI_L2CAP_CHANNEL* alloc(OI_BOOL le = FALSE) {
        OI_L2CAP_CHANNEL* c = nullptr;
        EXPECT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &c, le), OI_OK);
        return c;
    }
    static OI_BOOL found(OI_UINT16 cid) {
        OI_L2CAP_CHANNEL* c;
        return OI_ChanMan_GetChannel(cid, &c) == OI_OK;
    }

    static inline std::vector<std::string> events;
    static void connectCfm(OI_UINT16 cid, OI_UINT16, OI_UINT16, OI_STATUS status) {
        events.push_back("cfm " + std::to_string(cid) + " " + std::to_string(status));
    }
    static void disconnectInd(OI_UINT16 cid, OI_STATUS reason) {
        events.push_back("ind " + std::to_string(cid) + " " + std::to_string(reason));
    }
    static void classicInd(OI_UINT16 psm, const BD_ADDR*, OI_UINT16 cid) {
        events.push_back("connect " + std::to_string(psm) + " " + std::to_string(cid));
    }
};

TEST_F(ChanMan, BrEdrCidsCarryARollingByte) {
    OI_L2CAP_CHANNEL* first = alloc();
    OI_L2CAP_CHANNEL* second = alloc();
    EXPECT_EQ(first->cid, 0x0100);
    EXPECT_EQ(second->cid, 0x0201);
    EXPECT_TRUE(found(0x0100));
    // Slot 0 reused: another CID, and the old one is gone.
    ASSERT_EQ(OI_ChanMan_FreeChannel(first), OI_OK);
    EXPECT_FALSE(found(0x0100));
    OI_L2CAP_CHANNEL* reused = alloc();
    EXPECT_EQ(reused->cid, 0x0300);
    EXPECT_FALSE(found(0x0100));
    // After 255 allocations the rolling byte is back at 1, never 0.
    for (int i = 0; i < 252; ++i) {
        OI_L2CAP_CHANNEL* c = alloc();
        EXPECT_GE(c->cid, 0x0100);
        OI_ChanMan_FreeChannel(c);
    }
    EXPECT_EQ(alloc()->cid, 0x0102);
}

TEST_F(ChanMan, LeCidsAreTheSlotAboveTheFixedRange) {
    for (int i = 0; i < 5; ++i) alloc(TRUE);
    OI_L2CAP_CHANNEL* fifth = alloc(TRUE);
    EXPECT_EQ(fifth->cid, 0x0045);
    EXPECT_TRUE(found(0x0045));
    EXPECT_FALSE(found(0x0105));  // looks at slot 5, which holds 0x0045
    EXPECT_FALSE(found(0x0145));  // slot 0x45 is beyond a 64-entry table
    EXPECT_FALSE(found(0x0000));
    EXPECT_FALSE(found(0x003F));
}

TEST_F(ChanMan, FullTableAndWrongKindsAreRefused) {
    for (int i = 0; i < 64; ++i) alloc(i % 2 == 0);
    OI_L2CAP_CHANNEL* c;
    EXPECT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &c, FALSE), OI_STATUS_NO_RESOURCES);
    EXPECT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_FIXED, &c, FALSE), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_GROUP, &c, FALSE), OI_STATUS_INVALID_PARAMETERS);
}

TEST_F(ChanMan, NewChannelsGetTheirDefaults) {
    OI_L2CAP_CHANNEL* c = alloc();
    EXPECT_EQ(c->txLatency, 0xFFFFFFFFu);
    ASSERT_NE(c->conn, nullptr);
    EXPECT_EQ(c->conn->outMtu, 672);
    EXPECT_EQ(c->conn->inMtu, 1024);
    EXPECT_EQ(c->conn->flushTimeout, 0xFFFF);
    EXPECT_EQ(c->conn->peerFlushTimeout, 0xFFFF);
    EXPECT_EQ(c->conn->linkTimeout, 5000);
    EXPECT_FALSE(OI_L2CAP_HasFiniteFlushTimeout(c));
    c->conn->flushTimeout = 0;
    EXPECT_FALSE(OI_L2CAP_HasFiniteFlushTimeout(c));
    c->conn->flushTimeout = 20;
    EXPECT_TRUE(OI_L2CAP_HasFiniteFlushTimeout(c));

    OI_L2CAP_CHANNEL* companion = nullptr;
    ASSERT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_COMPANION, &companion, FALSE), OI_OK);
    EXPECT_EQ(companion->conn->inMtu, 0);  // no defaults for the companion-link service
}

TEST_F(ChanMan, FixedChannelsAndTheirMask) {
    struct {
        OI_UINT16 cid;
        OI_UINT8 mask;
    } const owners[] = {{0x0004, 3}, {0x0005, 2}, {0x0006, 2}, {0x0030, 1}, {0x003A, 2}};
    for (const auto& o : owners) {
        OI_L2CAP_CHANNEL* c;
        ASSERT_EQ(OI_ChanMan_AllocateFixedChannel(o.cid, o.mask, 8, 3, &c, nullptr), OI_OK);
        EXPECT_EQ(c->fixed->mtu, 672);
    }
    OI_BYTE mask[8];
    OI_ChanMan_GetFixedChannelMask(mask);
    EXPECT_EQ(Bytes(mask, mask + 8), (Bytes{0x76, 0, 0, 0, 0, 0, 0x01, 0x04}));  // bits 1 2 4 5 6 48 58

    OI_L2CAP_CHANNEL* c;
    EXPECT_EQ(OI_ChanMan_AllocateFixedChannel(0x0004, 3, 8, 3, &c, nullptr), OI_STATUS_PSM_ALREADY_REGISTERED);
    EXPECT_EQ(OI_ChanMan_AllocateFixedChannel(0x0007, 0, 8, 3, &c, nullptr), OI_HCIERR_INVALID_PARAMETERS);
    ASSERT_EQ(OI_ChanMan_GetChannel(0x0006, &c), OI_OK);
    EXPECT_EQ(c->kind, L2CAP_CHANNEL_FIXED);
}

TEST_F(ChanMan, AccessorsCheckTheKind) {
    OI_HCI_CONNECTION link{};
    OI_L2CAP_CHANNEL* co = alloc();
    co->conn->link = &link;
    co->bytesReceived = 100;
    OI_L2CAP_CHANNEL* companion = nullptr;
    ASSERT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_COMPANION, &companion, FALSE), OI_OK);
    companion->bytesReceived = 7;
    companion->bytesSent = 9;
    OI_L2CAP_CHANNEL* fixed;
    ASSERT_EQ(OI_ChanMan_AllocateFixedChannel(0x0004, 3, 8, 3, &fixed, nullptr), OI_OK);

    OI_HCI_CONNECTION* found = nullptr;
    ASSERT_EQ(OI_L2CAP_GetChannelLinkRecord(co->cid, &found), OI_OK);
    EXPECT_EQ(found, &link);
    EXPECT_EQ(OI_L2CAP_GetChannelLinkRecord(0x0004, &found), OI_STATUS_CHANNEL_NOT_FOUND);
    EXPECT_EQ(OI_L2CAP_GetChannelLinkRecord(0x7F00, &found), OI_STATUS_CID_NOT_FOUND);
    EXPECT_NE(OI_L2CAP_GetFixedChannelInfo(fixed), nullptr);
    EXPECT_EQ(OI_L2CAP_GetFixedChannelInfo(co), nullptr);
    EXPECT_EQ(OI_L2CAP_GetChannelLink(fixed), nullptr);
    EXPECT_EQ(OI_ChanMan_CompanionBytesReceived(), 7u);
    EXPECT_EQ(OI_ChanMan_CompanionBytesSent(), 9u);
}

TEST_F(ChanMan, LinkMaxMtuCountsOnlyChannelsPastSetUp) {
    OI_HCI_CONNECTION link{}, other{};
    EXPECT_EQ(OI_ChanMan_GetLinkMaxMtu(nullptr, 1), 48);
    EXPECT_EQ(OI_ChanMan_GetLinkMaxMtu(&link, 1), 48);
    OI_L2CAP_CHANNEL* waiting = alloc();
    waiting->conn->link = &link;
    waiting->conn->state = L2CAP_STATE_WAIT_ACCEPT;
    waiting->conn->inMtu = 4000;
    OI_L2CAP_CHANNEL* open = alloc();
    open->conn->link = &link;
    open->conn->state = L2CAP_STATE_OPEN;
    open->conn->inMtu = 900;
    open->conn->outMtu = 30;
    OI_L2CAP_CHANNEL* elsewhere = alloc();
    elsewhere->conn->link = &other;
    elsewhere->conn->state = L2CAP_STATE_OPEN;
    elsewhere->conn->inMtu = 3000;
    EXPECT_EQ(OI_ChanMan_GetLinkMaxMtu(&link, 1), 900);
    EXPECT_EQ(OI_ChanMan_GetLinkMaxMtu(&link, 0), 48);
    OI_L2CAP_CHANNEL* fixed;
    ASSERT_EQ(OI_ChanMan_AllocateFixedChannel(0x0004, 3, 8, 3, &fixed, nullptr), OI_OK);
    EXPECT_EQ(OI_ChanMan_GetLinkMaxMtu(&link, 0), 672);
}

TEST_F(ChanMan, LinkTimeoutNeverWrapsTheSlotCount) {
    struct {
        OI_UINT16 ms, slots;
    } const cases[] = {
        {0xFFFF, 32000}, {0xFFFE, 0}, {5000, 8000}, {1, 1}, {40959, 65534}, {40960, 65535}, {60000, 65535},
    };
    for (const auto& c : cases) EXPECT_EQ(OI_ConnectMan_LinkTimeoutSlots(c.ms), c.slots) << c.ms;
}

// Who hears of a channel's end depends on how far it got.
TEST_F(ChanMan, EveryChannelIsAnsweredOnceOnClose) {
    struct Case {
        const char* name;
        OI_UINT8 state;
        OI_UINT8 incoming;
        OI_STATUS reason;
        const char* heard;  // "" nobody
    };
    const Case cases[] = {
        {"outgoing before the request", L2CAP_STATE_IDLE, 0, OI_L2CAP_DISCONNECT_LOWER_LAYER, "cfm"},
        {"outgoing awaiting the response", L2CAP_STATE_WAIT_CONNECT_RSP, 0, 559, "cfm"},
        {"incoming awaiting the owner", L2CAP_STATE_WAIT_ACCEPT, 1, OI_L2CAP_DISCONNECT_REMOTE_REQUEST, "ind"},
        {"incoming configuring", L2CAP_STATE_CONFIG, 1, OI_L2CAP_CONFIG_FAIL_TIMEOUT, "cfm"},
        {"open", L2CAP_STATE_OPEN, 1, OI_L2CAP_DISCONNECT_LOCAL_REQUEST, "ind"},
        {"closing, never opened", L2CAP_STATE_WAIT_DISCONNECT_RSP, 1, OI_L2CAP_DISCONNECT_LOCAL_REQUEST, "ind"},
        {"outgoing config time-out", L2CAP_STATE_WAIT_DISCONNECT_RSP, 0, OI_L2CAP_CONFIG_FAIL_TIMEOUT, "cfm"},
        {"incoming config time-out", L2CAP_STATE_WAIT_DISCONNECT_RSP, 1, OI_L2CAP_CONFIG_FAIL_TIMEOUT, ""},
    };
    for (const auto& c : cases) {
        events.clear();
        OI_L2CAP_CHANNEL* channel = alloc();
        const OI_UINT16 cid = channel->cid;
        channel->conn->state = c.state;
        channel->conn->incoming = c.incoming;
        channel->conn->connectCfm = &connectCfm;
        channel->conn->disconnectInd = &disconnectInd;
        OI_ChanMan_CloseChannel(channel, c.reason);
        OI_ChanMan_CloseChannel(channel, c.reason);  // a second close tells nobody again
        std::vector<std::string> expected;
        if (*c.heard) expected.push_back(std::string(c.heard) + " " + std::to_string(cid) + " " + std::to_string(c.reason));
        EXPECT_EQ(events, expected) << c.name;
        EXPECT_FALSE(found(cid)) << c.name;
    }
}

TEST_F(ChanMan, PsmRegistry) {
    EXPECT_EQ(OI_L2CAP_RegisterPsm(0x0101, &classicInd), OI_L2CAP_INVALID_PSM);
    EXPECT_EQ(OI_L2CAP_RegisterPsm(0x0002, &classicInd), OI_L2CAP_INVALID_PSM);
    EXPECT_EQ(OI_L2CAP_RegisterLePsm(0, nullptr), OI_L2CAP_INVALID_PSM);
    EXPECT_EQ(OI_L2CAP_RegisterLePsm(0x100, nullptr), OI_L2CAP_INVALID_PSM);
    ASSERT_EQ(OI_L2CAP_RegisterPsm(0x0081, &classicInd), OI_OK);
    EXPECT_EQ(OI_L2CAP_RegisterLePsm(0x81, nullptr), OI_STATUS_PSM_ALREADY_REGISTERED);
    EXPECT_EQ(OI_L2CAP_RegisterPsm(0x0081, &classicInd), OI_STATUS_PSM_ALREADY_REGISTERED);

    BD_ADDR addr{};
    EXPECT_EQ(OI_L2CAP_ConnectInd(&addr, 0x0100, 0x0081), OI_OK);
    EXPECT_EQ(events, (std::vector<std::string>{"connect 129 256"}));
    EXPECT_EQ(OI_L2CAP_ConnectInd(&addr, 0x0100, 0x0083), OI_STATUS_PSM_NOT_FOUND);
    EXPECT_EQ(LE_L2CAP_ConnectInd(addr.addr, 0x0040, 0x81), OI_STATUS_PSM_NOT_FOUND);  // classic only

    // A channel the peer opened keeps its PSM registered.
    OI_L2CAP_CHANNEL* c = alloc();
    c->psm = 0x0081;
    c->conn->incoming = 1;
    EXPECT_EQ(OI_L2CAP_Deregister(0x0081), OI_STATUS_STILL_CONNECTED);
    EXPECT_EQ(OI_L2CAP_DeregisterLePsm(0x0081), OI_STATUS_NOT_FOUND);
    OI_ChanMan_CloseChannel(c, OI_L2CAP_DISCONNECT_LOCAL_REQUEST);
    EXPECT_EQ(OI_L2CAP_Deregister(0x0081), OI_OK);
    EXPECT_EQ(OI_L2CAP_Deregister(0x0081), OI_STATUS_NOT_FOUND);

    OI_UINT16 lePsm = 0;
    ASSERT_EQ(OI_L2CAP_RegisterLePsm(0xC0, nullptr), OI_OK);
    ASSERT_EQ(LE_GetNextAvailableLePSM(&lePsm), OI_OK);
    EXPECT_EQ(lePsm, 0xC1);

    // The registry holds 32 entries.
    for (OI_UINT16 psm = 1; psm <= 31; ++psm) ASSERT_EQ(OI_L2CAP_RegisterLePsm(psm, nullptr), OI_OK) << psm;
    EXPECT_EQ(OI_L2CAP_RegisterLePsm(0x40, nullptr), OI_STATUS_NO_RESOURCES);
}

}  // namespace
