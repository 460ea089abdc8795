#include <gtest/gtest.h>

#include <cstdio>

#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "stack/le/tests/le_fixture.h"
#include "stack/runtime/osport.h"

namespace letest {
namespace {

std::vector<std::string> reports;

void onReport(const LE_SCAN_REPORT* r, void*) {
    std::string data;
    for (OI_UINT8 i = 0; i < r->dataLength; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02x", r->data[i]);
        data += b;
    }
    reports.push_back("report " + std::to_string(r->eventType) + " " + addressText(r->address) + " " +
                      std::to_string(r->dataLength) + " " + data + " " + std::to_string(r->rssi));
}

class LeEvents : public LeFixture {
  public:
    void SetUp() override {
        LeFixture::SetUp();
        reports.clear();
        static bool started;
        started = false;
        ASSERT_EQ(LE_Scan_Start(0, 0x60, 0x30, 0, 0, [](OI_STATUS s, void*) { started = s == OI_OK; }, onReport,
                                [](OI_STATUS, void*) {}, nullptr),
                  OI_OK);
        commandComplete(0x200B, 0);
        commandComplete(0x200C, 0);
        ASSERT_TRUE(started);
    }
};

Bytes with(Bytes b, size_t n, OI_BYTE fill = 0) {
    b.resize(n, fill);
    return b;
}

// An LE Meta event's parameters that are one byte short or long must not reach any handler.
TEST_F(LeEvents, MalformedEventsAreLoggedAndDropped) {
    // A link to aim the keyed events at, so that a wrongly accepted event would show.
    OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer);
    ASSERT_NE(l, nullptr);
    heard.clear();
    const OI_UINT16 interval = l->le.connInterval;
    const OI_UINT16 tx = l->le.txOctets;
    struct Case {
        const char* name;
        Bytes params;
        const char* logged;
    };
    const Case cases[] = {
        {"no parameters", {}, "Error, the LE command is 0 bytes."},
        {"connection complete, 17 bytes", with({0x01, 0x00, 0x41}, 18), "Invalid connection complete event packet size : 17, expecting 18"},
        {"connection complete, 19 bytes", with({0x01, 0x00, 0x41}, 20), "Invalid connection complete event packet size : 19, expecting 18"},
        {"advertising report, 9 bytes", with({0x02, 0x01}, 10), "Not enough data in the packet : 9, expecting at least 10"},
        {"connection update, 8 bytes", with({0x03, 0x00, 0x40, 0x00, 0x50}, 9), "Not enough data in the connection update packet : 8 expecting at least 9"},
        {"connection update, 10 bytes", with({0x03, 0x00, 0x40, 0x00, 0x50}, 11), "Not enough data in the connection update packet : 10 expecting at least 9"},
        {"features, 10 bytes", with({0x04, 0x00, 0x40, 0x00}, 11), "Not enough data in the feature packet : 10 expecting at least 11"},
        {"features, 12 bytes", with({0x04, 0x00, 0x40, 0x00}, 13), "Not enough data in the feature packet : 12 expecting at least 11"},
        {"key request, 11 bytes", with({0x05, 0x40, 0x00}, 12), "Not enough data in the long term key request packet : 11 expecting at least 12"},
        {"data length change, 9 bytes", with({0x07, 0x40, 0x00, 0xFB, 0x00}, 10), "Not enough data for data length changed: 9 expecting at least 10"},
        {"data length change, 11 bytes", with({0x07, 0x40, 0x00, 0xFB, 0x00}, 12), "Not enough data for data length changed: 11 expecting at least 10"},
        {"PHY update, 4 bytes", {0x0C, 0x00, 0x40, 0x00, 0x02}, "Invalid phy update complete packet size : 4, expecting 5"},
        {"PHY update, 6 bytes", {0x0C, 0x00, 0x40, 0x00, 0x02, 0x02, 0x00}, "Invalid phy update complete packet size : 6, expecting 5"},
        {"channel selection, 2 bytes", {0x14, 0x40, 0x00}, "Not enough data for phy update complete: 2 expecting at least 3"},
        {"unknown subevent", {0x55, 0x01, 0x02}, "Unknown LE event code 0x00000055"},
        {"enhanced connection complete is not taken", with({0x0A, 0x00, 0x41}, 31), "Unknown LE event code 0x0000000A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // The HCI layer drops an LE Meta event without parameters itself; LE GAP checks again.
        if (c.params.empty()) LE_GAP_MetaEventHandler(c.params.data(), nullptr, 0);
        else meta(c.params);
        EXPECT_TRUE(logged(c.logged)) << (logs.empty() ? "nothing logged" : logs.front());
        EXPECT_TRUE(heard.empty()) << heard.front();
        EXPECT_TRUE(reports.empty());
    }
    EXPECT_EQ(l->le.connInterval, interval);
    EXPECT_EQ(l->le.txOctets, tx);
    EXPECT_EQ(OI_HCI_NumLeConnections(), 1);
    // A channel selection algorithm the stack does not know is an internal surprise, not a drop.
    meta({0x14, 0x40, 0x00, 0x01});
    EXPECT_TRUE(logged("LE channel Selection algorithm 1"));
    EXPECT_EQ(assertions(), 0);
    meta({0x14, 0x40, 0x00, 0x05});
    EXPECT_EQ(assertions(), 1);
}

size_t liveAllocations() {
    OI_MEMMGR_STATS st{};
    OI_MEMMGR_GetStats(&st);
    return st.allocations;
}

TEST_F(LeEvents, AdvertisingReportsAreDeliveredOneByOne) {
    const size_t before = liveAllocations();
    // Two reports; the second's address type 3 (a resolved random identity) arrives as 1.
    meta({0x02, 0x02,
          0x00, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x03, 0x02, 0x01, 0x06, 0xC4,
          0x04, 0x03, 0x77, 0x55, 0x44, 0x33, 0x22, 0xC1, 0x00, 0xB0});
    EXPECT_EQ(reports, (std::vector<std::string>{"report 0 00:112233445566 3 020106 -60",
                                                 "report 4 01:C12233445577 0  -80"}));
    // The second report's data length of 40 ends the event; the first stays delivered.
    reports.clear();
    Bytes ev = {0x02, 0x02, 0x00, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x01, 0xAA, 0xC4,
                0x00, 0x00, 0x77, 0x55, 0x44, 0x33, 0x22, 0x11, 40};
    ev.resize(ev.size() + 41, 0x01);
    meta(ev);
    EXPECT_EQ(reports, (std::vector<std::string>{"report 0 00:112233445566 1 aa -60"}));
    EXPECT_TRUE(logged("Too many info bytes in the LE advertising report event."));
    // A count of 0 ends the event; a report cut short in its data or RSSI is not delivered.
    reports.clear();
    meta(with({0x02, 0x00}, 11));
    meta({0x02, 0x01, 0x00, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x05, 0xAA});
    EXPECT_TRUE(logged("Could not get the data of the LE advertising report event"));
    meta({0x02, 0x01, 0x00, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x01, 0xAA});
    EXPECT_TRUE(logged("Could not get the rssi of the LE advertising report event"));
    // An all-zero address is no device.
    meta({0x02, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0xC4});
    EXPECT_TRUE(reports.empty());
    // Every buffer the decoder made was freed.
    EXPECT_EQ(liveAllocations(), before);
}

TEST_F(LeEvents, ReportsWithoutARunningScanAreNotDelivered) {
    ASSERT_EQ(LE_Scan_Stop(), OI_OK);
    commandComplete(0x200C, 0);
    meta({0x02, 0x01, 0x00, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0xC4});
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(logged("Error : got a found event when scan is stopped"));
}

TEST_F(LeEvents, DecodedFieldsReachTheirHandlers) {
    OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer);
    // Data Length Change: the record takes the four values (handle bits above 12 ignored).
    meta({0x07, 0x40, 0x30, 0xFB, 0x00, 0x48, 0x08, 0x40, 0x00, 0x00, 0x02});
    EXPECT_EQ(l->le.txOctets, 251);
    EXPECT_EQ(l->le.txTime, 2120);
    EXPECT_EQ(l->le.rxOctets, 64);
    EXPECT_EQ(l->le.rxTime, 512);
    EXPECT_EQ(l->le.allTimeRx, 64);
    // A key request of a link without keys is answered negatively.
    meta({0x05, 0x40, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x34, 0x12});
    EXPECT_EQ(lastCommand(0x201B), (Bytes{0x40, 0x00}));
    // A random peer address is reversed into most-significant-first order.
    connectionComplete(0, 0x41, 1, kPeer2);
    ASSERT_NE(link(0x41), nullptr);
    EXPECT_EQ(addressText(link(0x41)->le.leAddress), "01:C12233445577");
}

}  // namespace
}  // namespace letest
