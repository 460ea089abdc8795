// The best-fit search, the probe state the setup waits on, and the lengths a link is given.

#include <gtest/gtest.h>

#include <vector>

#include "stack/hci/hci_init.h"
#include "stack/hci/le_host.h"
#include "stack/le/le_datalength.h"
#include "stack/le/tests/le_fixture.h"

namespace letest {
namespace {

// One call of the vendor operation below: the lengths in octets and the times in microseconds that
// the best fit asked for.
struct VendorCall {
    OI_UINT16 tx, txTime, rx, rxTime;
};
// Kept at file scope because the operation is installed as a plain function and gets no context of
// the test; SetUp empties it, so sizes and indexes count from the start of a test.
std::vector<VendorCall> vendorCalls;

// Stands in for a chipset's own way to set the lengths. It reports success through the completion
// before it returns and leaves the link record alone, so a test that needs the new lengths in
// force writes them into the record itself.
OI_STATUS vendorSetDataLength(OI_HCI_CONNECTION*, OI_UINT16 tx, OI_UINT16 txTime, OI_UINT16 rx, OI_UINT16 rxTime,
                              LE_GAP_SET_DATA_LENGTH_CB completion) {
    vendorCalls.push_back({tx, txTime, rx, rxTime});
    completion(OI_OK);
    return OI_OK;
}

class LeDataLength : public LeFixture {
  protected:
    void SetUp() override {
        LeFixture::SetUp();
        vendorCalls.clear();
    }
    // A link past its setup with the given lengths, as if they had settled.
    OI_HCI_CONNECTION* settledLink(OI_UINT16 handle, OI_UINT8 role, OI_UINT16 tx, OI_UINT16 rx, OI_UINT32 phy = 1) {
        OI_HCI_CONNECTION* l = slaveLink(handle, handle == 0x40 ? kPeer : kPeer2);
        l->le.role = role;
        l->le.readyState = LE_GAP_READY_IDLE;
        l->le.probeState = LE_PROBE_SYMMETRIC_LENGTH;
        l->le.txOctets = tx;
        l->le.rxOctets = rx;
        l->le.txPhy = l->le.rxPhy = phy;
        transport.packets.clear();
        return l;
    }
};

// On LE 2M, 210 beats 251 because one more exchange fits into 7500 us: 210 octets take 900 + 44 +
// 300 = 1244 us, so 6 fit and carry 1260 octets, while 251 octets take 1064 + 44 + 300 = 1408 us,
// so 5 fit and carry 1255. With an interval of 0 the throughput is 0 for any length, and the
// limits 251 and 100 come back as they are.
TEST(LeBestFit, PicksTheLengthsWithTheHighestThroughput) {
    struct Case {
        const char* name;
        OI_UINT16 rxLimit;
        OI_UINT32 ce, intervalMs;
        bool isStatic;
        OI_UINT32 phy;
        OI_UINT16 tx, rx;
    } cases[] = {
        {"full packets on LE 1M at 7.5 ms and 30 ms", 251, 7500, 30, false, 1, 251, 251},
        {"LE 2M both ways", 251, 7500, 30, false, 2, 210, 210},
        {"a classic allowance of 2500 us on LE 1M", 251, 2500, 30, false, 1, 90, 90},
        {"static receive length 27", 27, 7500, 30, true, 1, 251, 27},
        {"no candidate above 0 kbit/s", 100, 7500, 0, true, 1, 251, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 0, which no row expects, so a match proves that the search wrote the receive
        // length.
        OI_UINT16 rx = 0;
        EXPECT_EQ(LE_GAP_FindBestFitLength(c.rxLimit, &rx, c.ce, c.intervalMs, c.isStatic, c.phy, c.phy), c.tx);
        EXPECT_EQ(rx, c.rx);
    }
    // 7500 / (2120 + 80 + 300) = 3 exchanges of 251 octets make 753.
    EXPECT_EQ(LE_GAP_CalculateBytesPerInterval(251, 251, 7500, 1, 1), 753u);
    // 753 octets * 8 bits * 33 whole events a second = 198792 bit/s, cut to 198 kbit/s.
    EXPECT_EQ(LE_GAP_CalculateThroughput(251, 251, 7500, 30, 1, 1), 198u);
}

TEST_F(LeDataLength, TheSuggestedDefaultIsTheBestFitOfTheControllersLimits) {
    ASSERT_EQ(LE_GAP_WriteSuggestedDefaultDataLength(251, 2120, 251, 2120), OI_OK);
    // Both values are little-endian: 0x00FB is 251 octets and 0x0848 is 2120 us.
    EXPECT_EQ(lastCommand(0x2024), (Bytes{0xFB, 0x00, 0x48, 0x08}));
    EXPECT_EQ(LE_GAP_SuggestedDefaultTxOctets(), 251);
    EXPECT_EQ(LE_GAP_GetMaxTxOctets(), 251);
    EXPECT_EQ(assertions(), 0);

    // Unequal limits are recorded and still written; without the feature nothing is written.
    transport.packets.clear();
    auto* info = const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo());
    // 0x1F is the fixture's 0x3F without bit 5, the data length extension. The unequal limits 251
    // and 200 still raise the assertion, but no command follows.
    info->leLocalFeatures[0] = 0x1F;
    EXPECT_EQ(LE_GAP_WriteSuggestedDefaultDataLength(251, 2120, 200, 2120), OI_OK);
    EXPECT_EQ(assertions(), 1);
    EXPECT_EQ(countCommands(0x2024), 0u);
}

// A change is judged by comparing the record's old lengths with the reported ones. From
// LE_PROBE_STATIC_RX with 251/27, a report of 200/27 leaves rx alone and gives static length,
// 251/251 makes rx equal to tx and gives symmetric, and 251/100 does neither and gives dynamic.
TEST_F(LeDataLength, ProbeStateFollowsTheChangesOfANewLink) {
    struct Case {
        const char* name;
        OI_UINT8 role;
        OI_UINT32 readyState, probeBefore;
        OI_UINT16 oldTx, oldRx, tx, rx;
        OI_UINT32 probeAfter;
    } cases[] = {
        {"a slave's change", 1, LE_GAP_READY_WAIT_FOR_VERSION, LE_PROBE_IDLE, 27, 27, 251, 27,
         LE_PROBE_SLAVE_UPDATED_LENGTH},
        {"idle, equal lengths", 0, LE_GAP_READY_WAIT_FOR_VERSION, LE_PROBE_IDLE, 27, 27, 251, 251,
         LE_PROBE_SYMMETRIC_LENGTH},
        {"idle, only tx longer", 0, LE_GAP_READY_WAIT_FOR_VERSION, LE_PROBE_IDLE, 27, 27, 251, 27,
         LE_PROBE_STATIC_RX},
        {"probing, rx unchanged", 0, LE_GAP_READY_WAIT_FOR_VERSION, LE_PROBE_STATIC_RX, 251, 27, 200, 27,
         LE_PROBE_STATIC_LENGTH},
        {"probing, rx follows tx", 0, LE_GAP_READY_WAIT_FOR_VERSION, LE_PROBE_STATIC_RX, 251, 27, 251, 251,
         LE_PROBE_SYMMETRIC_LENGTH},
        {"probing, rx elsewhere", 0, LE_GAP_READY_WAIT_FOR_VERSION, LE_PROBE_STATIC_RX, 251, 27, 251, 100,
         LE_PROBE_DYNAMIC_LENGTH},
        {"a ready master keeps its state", 0, LE_GAP_READY_IDLE, LE_PROBE_IDLE, 27, 27, 251, 251, LE_PROBE_IDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer);
        // The old state has to be in the record before the event arrives, since the event
        // overwrites the lengths it is compared with.
        l->le.role = c.role;
        l->le.readyState = c.readyState;
        l->le.probeState = c.probeBefore;
        l->le.txOctets = c.oldTx;
        l->le.rxOctets = c.oldRx;
        lengthChange(0x40, c.tx, 2120, c.rx, 2120);
        EXPECT_EQ(l->le.probeState, c.probeAfter);
        EXPECT_EQ(l->le.txOctets, c.tx);
        EXPECT_EQ(l->le.rxOctets, c.rx);
        EXPECT_EQ(l->le.allTimeRx, c.rx);
        // Frees handle 0x40 so that the next row starts with a new record.
        disconnectionComplete(0x40, 0x13);
    }
}

TEST_F(LeDataLength, ALinkWaitingForItsLengthBecomesReadyOnceTheySettle) {
    // Without LE 2M at the peer: ready at once.
    OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer);
    // Jumps straight to the length step; the version and feature answers are never played, so the
    // record knows of no remote LE 2M support.
    l->le.readyState = LE_GAP_READY_WAIT_FOR_LENGTH;
    lengthChange(0x40, 251, 2120, 251, 2120);
    EXPECT_EQ(heard.back(), "ready 64 0");

    // With it on both sides the link still waits for its PHY.
    OI_HCI_CONNECTION* m = slaveLink(0x41, kPeer2);
    m->le.readyState = LE_GAP_READY_WAIT_FOR_LENGTH;
    // Bit 0 of the second feature octet is LE 2M, which the fixture has already set on the local
    // side.
    m->le.remoteFeatures[1] = 0x01;
    lengthChange(0x41, 251, 2120, 251, 2120);
    EXPECT_EQ(m->le.readyState, LE_GAP_READY_WAIT_FOR_PHY);
    EXPECT_EQ(count("ready 65"), 0u);

    // A master whose probe cannot settle by itself settles at its best fit.
    heard.clear();
    disconnectionComplete(0x40, 0x13);
    l = slaveLink(0x40, kPeer);
    // The role is switched to master because a slave's change would end in
    // LE_PROBE_SLAVE_UPDATED_LENGTH instead of being probed.
    l->le.role = 0;
    l->le.readyState = LE_GAP_READY_WAIT_FOR_LENGTH;
    l->le.probeState = LE_PROBE_STATIC_RX;
    l->le.txOctets = 251;
    l->le.rxOctets = 27;
    lengthChange(0x40, 251, 2120, 100, 2120);  // dynamic: best fit 251/251, sent
    EXPECT_EQ(l->le.probeState, LE_PROBE_DYNAMIC_LENGTH);
    EXPECT_EQ(heard.back(), "ready 64 0");
    EXPECT_EQ(assertions(), 0);
}

TEST_F(LeDataLength, ARepeatedChangeRunsNoBestFit) {
    OI_HCI_CONNECTION* l = settledLink(0x40, 0, 27, 27);
    // The times must match as well as the lengths for the event to count as a repetition; 328 us
    // is the time of 27 octets on LE 1M.
    l->le.txTime = l->le.rxTime = 328;
    lengthChange(0x40, 27, 328, 27, 328);
    EXPECT_EQ(countCommands(0x2022), 0u);
    lengthChange(0x40, 27, 328, 100, 2120);
    EXPECT_EQ(countCommands(0x2022), 1u);
    EXPECT_EQ(l->le.rxOctets, 100);
}

TEST_F(LeDataLength, TheBestFitSetsTheLinksLengths) {
    // LE 2M at 7.5 ms and 30 ms: 210 with its 2M time, through the Core's command.
    OI_HCI_CONNECTION* l = settledLink(0x40, 0, 251, 251, 2);
    EXPECT_EQ(LE_GAP_ScaleDataLength(l), OI_OK);
    EXPECT_EQ(lastCommand(0x2022), (Bytes{0x40, 0x00, 210, 0, 0x84, 0x03}));  // 210 * 4 + 60 = 900
    EXPECT_EQ(l->le.bytesPerInterval, 210u * 6);  // 1244 us per full packet and its answer

    // Through the chipset's operation when one is installed; the override replaces tx; times
    // never fall below 328.
    LE_GAP_SetDataLengthOperation(vendorSetDataLength);
    // At LE 2M, 27 octets would take 27 * 4 + 60 = 168 us, so the time is raised to 328. The
    // receive side keeps the best fit of 210 and 900 us.
    LE_GAP_SetTxLengthOverride(27);
    transport.packets.clear();
    EXPECT_EQ(LE_GAP_ScaleDataLength(l), OI_OK);
    ASSERT_EQ(vendorCalls.size(), 1u);
    EXPECT_EQ(vendorCalls[0].tx, 27);
    EXPECT_EQ(vendorCalls[0].txTime, 328);
    EXPECT_EQ(vendorCalls[0].rx, 210);
    EXPECT_EQ(vendorCalls[0].rxTime, 900);
    EXPECT_EQ(countCommands(0x2022), 0u);
    LE_GAP_SetTxLengthOverride(0);

    // Already there: 4000 and nothing sent.
    l->le.txOctets = l->le.rxOctets = 210;
    EXPECT_EQ(LE_GAP_ScaleDataLength(l), LE_LENGTH_ALREADY_BEST_FIT);
    EXPECT_EQ(vendorCalls.size(), 1u);

    // A slave never asks for more than its link has.
    OI_HCI_CONNECTION* s = settledLink(0x41, 1, 100, 100);
    EXPECT_EQ(LE_GAP_ScaleDataLength(s), LE_LENGTH_ALREADY_BEST_FIT);
    EXPECT_EQ(vendorCalls.size(), 1u);
}

TEST_F(LeDataLength, ClassicSynchronousLinksTakeTheirShareOfTheEvent) {
    LE_GAP_SetDataLengthOperation(vendorSetDataLength);
    OI_HCI_CONNECTION* l = settledLink(0x40, 0, 251, 251);
    // At 27/27 this link already has the shortest lengths, so it shows which links the change
    // passes over.
    OI_HCI_CONNECTION* shortOne = settledLink(0x41, 0, 27, 27);
    const BD_ADDR addr{{1, 2, 3, 4, 5, 6}};
    OI_HCI_CONNECTION* sco = OI_HCI_AllocScoConnection(&addr);
    ASSERT_NE(sco, nullptr);
    // With this interval the synchronous link leaves LE 2500 us, which replaces the 7500 us of the
    // link's own event length in the search.
    sco->sco.txInterval = 6;
    ClassicSynchronousConfigChanged();
    // Only the link with longer packets is scaled: 2500 us on LE 1M gives 90/90.
    ASSERT_EQ(vendorCalls.size(), 1u);
    EXPECT_EQ(vendorCalls[0].tx, 90);
    EXPECT_EQ(vendorCalls[0].rx, 90);
    EXPECT_EQ(l->le.classicAllowance, 2500);
    EXPECT_EQ(shortOne->le.classicAllowance, 0);

    // A link being torn down no longer counts.
    l->le.txOctets = l->le.rxOctets = 90;
    sco->sco.disconnected = 1;
    ClassicSynchronousConfigChanged();
    ASSERT_EQ(vendorCalls.size(), 2u);
    EXPECT_EQ(vendorCalls[1].tx, 251);
    EXPECT_EQ(l->le.classicAllowance, 0);
    OI_HCI_ReleaseConnection(sco);
}

}  // namespace
}  // namespace letest
