// LE scanning between two complete stacks over the virtual air: the peer advertises through
// LE GAP (Flags and Tx power first, then its own data and a scan response), our GAP scan finds
// it with every AD field parsed and filters duplicates when asked; after bonding the peer
// advertises on a resolvable private address made from its IRK and is reported under its
// identity address; a white-listed advertiser is connected to automatically.

#include <gtest/gtest.h>

#include <cstring>
#include <istream>
#include <sstream>

#include "stack/le/le_adv.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_whitelist.h"
#include "stack/le/tests/le_scan_text.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::recorder;

// Peer verbs:
//   gapadv TYPE ADVHEX SCANHEX   LE GAP advertising, Tx power included, 20 ms (HEX "-" for
//                                none)                                   -> "status S", "tx N"
//   rpainit                      LE GAP on a resolvable private address  -> "status S", "addr HEX"
//   gapadvoff                    stops advertising                       -> "status S"
bool serve(const std::string& verb, std::istream& in, const BD_ADDR&, std::vector<std::string>& out) {
    if (verb == "gapadv") {
        unsigned type = 0;
        std::string adv, scan;
        in >> type >> adv >> scan;
        LE_ADV_INSTANCE_PARAMS p{};
        p.advertisingType = (OI_UINT8)type;
        p.interval = 0x20;
        p.includeTxPower = 1;
        const std::vector<OI_BYTE> a = adv == "-" ? std::vector<OI_BYTE>{} : l2captest::unhex(adv);
        const std::vector<OI_BYTE> s = scan == "-" ? std::vector<OI_BYTE>{} : l2captest::unhex(scan);
        if (a.size() > sizeof p.advData || s.size() > sizeof p.scanRspData) {
            out.push_back("too long");
            return true;
        }
        if (!a.empty()) std::memcpy(p.advData, a.data(), a.size());
        p.advDataLength = (OI_UINT8)a.size();
        if (!s.empty()) std::memcpy(p.scanRspData, s.data(), s.size());
        p.scanRspDataLength = (OI_UINT8)s.size();
        out.push_back("status " +
                      std::to_string(LE_GAP_StartAdvertising(&p, 1, nullptr, [](OI_STATUS, void*) {}, nullptr)));
        out.push_back("tx " + std::to_string(LE_GAP_GetAdvertisingTxPower()));
        return true;
    }
    if (verb == "rpainit") {
        out.push_back("status " + std::to_string(LE_GAP_Init(LE_ADDR_RESOLVABLE, 0, 0, nullptr)));
        OI_UINT8 a[7];
        LE_GAP_GetLocalAddress(a);
        out.push_back("addr " + l2captest::hex(a, 7));
        return true;
    }
    if (verb == "gapadvoff") {
        out.push_back("status " + std::to_string(LE_GAP_StopAdvertising()));
        return true;
    }
    return false;
}

const l2captest::PeerVerbs kVerbs = {nullptr, serve};
const bool kRegistered = l2captest::addPeerVerbs(&kVerbs) && leowner::registerPeerVerbs();

// The first answer line of a peer command ("" when the peer gave none).
std::string firstLine(const std::vector<std::string>& lines) {
    return lines.empty() ? "" : lines[0];
}

void onFound(const LE_ADV_REPORT* r, void*) {
    std::string line = "found " + std::to_string(r->eventType) + " " + l2captest::hex(r->address, 7);
    const std::string fields = letest::recordText(*r);
    if (!fields.empty()) line += " " + fields;
    recorder.events.push_back(line);
}

const LE_SCAN_CALLBACKS kScan = {
    [](OI_STATUS s, void*) { recorder.events.push_back("scanstarted " + std::to_string(s)); },
    onFound,
    [](OI_STATUS s, void*) { recorder.events.push_back("scanstopped " + std::to_string(s)); },
};

class LeScanAir : public l2captest::TwoStackFixture {
  public:
    LeScanAir() { withLe = true; }
    void SetUp() override {
        (void)kRegistered;
        OI_StackLock();
        leowner::state() = leowner::OwnerState{};
        OI_StackUnlock();
        TwoStackFixture::SetUp();
    }
    void TearDown() override {
        OI_StackLock();
        LE_Scan_Reset();
        leowner::leaveOwner();
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }

    std::string peerText() const { return l2captest::hex(l2captest::leAddressOf(peerAddr)); }

    void scan(OI_UINT8 filterDuplicates) {
        LE_SCAN_PARAMS p{};
        p.filterDuplicates = filterDuplicates;
        p.interval = 0x20;
        p.window = 0x20;
        OI_StackLock();
        const OI_STATUS s = LE_GAP_StartScan(&p, &kScan, nullptr);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        ASSERT_TRUE(waitOurs("scanstarted 0", 10000));
    }
    void stopScan() {
        OI_StackLock();
        const OI_STATUS s = LE_GAP_StopScan();
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        ASSERT_TRUE(waitOurs("scanstopped 0", 10000));
    }
    std::vector<std::string> foundLines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& l : recorder.events.snapshot())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    bool waitFound(const std::string& prefix, size_t count = 1) {
        return waitOursUntil([&] { return foundLines(prefix).size() >= count; }, 20000);
    }
};

TEST_F(LeScanAir, TheOthersScanParsesEveryAdFieldAndFiltersDuplicatesWhenAsked) {
    // Flags and Tx power come first from LE GAP; these fill the rest of both PDUs.
    const std::string adv = "0503" "0F180A18" "0319" "C103" "0509" "50656572" "05FF" "4C000215";
    const std::string rsp = "0516" "0F186400" "0512" "06000C00" "0314" "0D18" "031A" "4006" "0505" "78563412"
                            "0408" "506565";
    const std::vector<std::string> answer = peer("gapadv 0 " + adv + " " + rsp);
    ASSERT_EQ(answer.size(), 2u);
    ASSERT_EQ(answer[0], "status 0");
    const std::string tx = answer[1].substr(3);

    scan(1);
    const std::string from = "found 0 " + peerText();
    const std::string scanResponse = "found 4 " + peerText();
    ASSERT_TRUE(waitFound(from) && waitFound(scanResponse)) << "nothing found from the advertiser";
    // The peer is dual mode (BR/EDR bits 3 and 4) and general discoverable.
    EXPECT_EQ(foundLines(from)[0], from + " flags=26 uuids=180f,180a name2=Peer tx=" + tx + " app=03c1 mfr=4c000215");
    EXPECT_EQ(foundLines(scanResponse)[0],
              scanResponse + " uuids=12345678 name1=Pee advint=1600 slave=6-12 sol=180d sd=180f:6400");
    // With duplicates filtered the controller reports each once, however long it scans.
    EXPECT_FALSE(waitOurs("never", 500));
    EXPECT_EQ(foundLines(from).size(), 1u);
    EXPECT_EQ(foundLines(scanResponse).size(), 1u);
    stopScan();

    // Without the filter every advertisement is reported.
    recorder.clear();
    scan(0);
    EXPECT_TRUE(waitFound(from, 3));
    stopScan();
    EXPECT_EQ(peer("gapadvoff"), (std::vector<std::string>{"status 0"}));
}

TEST_F(LeScanAir, AfterBondingAResolvablePrivateAddressIsReportedAsTheIdentity) {
    // Pair (Just Works, Secure Connections): the peer distributes its IRK and identity.
    OI_StackLock();
    const OI_STATUS owner = leowner::becomeOwner(1, 16, 1, 1);
    OI_StackUnlock();
    ASSERT_EQ(owner, OI_OK);
    ASSERT_EQ(peer("owner 1 16 1 65"), (std::vector<std::string>{"status 0"}));
    ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
    OI_StackLock();
    const OI_STATUS created = LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 24, 0, 12);
    OI_StackUnlock();
    ASSERT_EQ(created, OI_OK);
    ASSERT_TRUE(waitOurs("leready ", 20000));
    OI_HCI_CONNECTION* link = ourLeLink();
    ASSERT_NE(link, nullptr);
    OI_StackLock();
    const OI_STATUS pairing = LE_SMP_StartPairing(link, 0);
    OI_StackUnlock();
    ASSERT_EQ(pairing, OI_OK);
    ASSERT_TRUE(waitOurs("paired 0", 20000));
    OI_StackLock();
    const LE_SECURITY_KEYS keys = leowner::state().keys;
    const OI_STATUS disconnected = LE_GAP_DisconnectAddress(a.data());
    OI_StackUnlock();
    ASSERT_EQ(disconnected, OI_OK);
    ASSERT_TRUE(keys.presence & LE_KEYS_IRK);
    ASSERT_TRUE(keys.presence & LE_KEYS_IDENTITY);
    EXPECT_EQ(l2captest::hex(keys.peerIdentityAddress, 7), peerText());
    ASSERT_TRUE(waitOursUntil([&] { return OI_HCI_LeConnectionFromAddr(a.data()) == nullptr; }, 20000));

    // The peer moves to a resolvable private address made from its IRK and advertises on it.
    const std::vector<std::string> init = peer("rpainit");
    ASSERT_EQ(init.size(), 2u);
    ASSERT_EQ(init[0], "status 0");
    const std::string rpa = init[1].substr(5);
    ASSERT_EQ(rpa.substr(0, 2), "01");
    ASSERT_EQ(std::stoul(rpa.substr(2, 2), nullptr, 16) & 0xC0, 0x40u);
    ASSERT_EQ(firstLine(peer("gapadv 3 - -")), "status 0");

    // Before the IRK is in the resolving list the report carries the address as it is.
    recorder.clear();
    scan(0);
    ASSERT_TRUE(waitFound("found 3 " + rpa));
    // The bonded peer's IRK goes into the resolving list, as the daemon's security manager
    // does for a bonded device; the reports then carry its identity.
    OI_StackLock();
    const OI_STATUS added = LE_Security_AddToResolvingList(keys.peerIdentityAddress, keys.peerIrk, 0);
    OI_StackUnlock();
    ASSERT_EQ(added, OI_OK);
    ASSERT_TRUE(waitFound("found 3 " + peerText())) << "the private address did not resolve";
    stopScan();
}

TEST_F(LeScanAir, AWhiteListedAdvertiserIsConnectedAutomatically) {
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
    OI_StackLock();
    const OI_STATUS listed = LE_WhiteList_Add(a.data());
    OI_StackUnlock();
    ASSERT_EQ(listed, OI_OK);
    ASSERT_TRUE(waitOursUntil([&] { return LE_WhiteList_Contains(a.data()) == TRUE; }, 10000))
        << "the controller confirmed the entry";
    OI_StackLock();
    EXPECT_EQ(LE_WhiteList_GetPendingCount(), 0);
    const OI_STATUS started = LE_GAP_StartAutoConnect(0, 0);
    OI_StackUnlock();
    ASSERT_EQ(started, OI_OK);
    ASSERT_EQ(firstLine(peer("gapadv 0 - -")), "status 0");
    ASSERT_TRUE(waitOurs("leready 0 0", 20000));
    EXPECT_FALSE(waitPeer("leready 0 1", 20000).empty());
}

}  // namespace
