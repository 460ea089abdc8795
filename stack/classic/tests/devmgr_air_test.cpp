// The device manager end to end: the stack over its own virtual-controller transport, a peer
// controller in the same air driven by a minimal raw host.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/classic/devmgr_settings.h"
#include "stack/classic/policymgr.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_tables.h"
#include "stack/l2cap/chanman.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/TestHost.h"
#include "testing/stack/bd_addr.h"
#include "testing/stack/secmgr_ese.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/transport_fixture.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

namespace vc = zelko::testing::vcontroller;
using vctest::operator+;
using vctest::TestHost;

using stacktest::toBdAddr;

vctest::Bytes wire(const vc::Address& a) {
    return vctest::Bytes(a.wire.begin(), a.wire.end());
}

struct Connected {
    OI_STATUS status;
    OI_HCI_CONNECTION* link;
};
std::vector<Connected> connects;
void onConnect(OI_STATUS s, const BD_ADDR*, OI_HCI_CONNECTION* link) {
    connects.push_back({s, link});
}

class DevmgrAirTest : public hcitest::TransportFixture {
  protected:
    void SetUp() override {
        OI_DEVMGR_RegisterDefaultConfig();
        TransportFixture::SetUp();
        connects.clear();
        peerController = &air.addController();
        peer.emplace(peerController->openSocketPair());
        peer->command(0x0C03);
        peer->command(0x0C01, vctest::fill(7, 0xFF) + vctest::Bytes{0x3F});
        peer->command(0x0C16, vctest::le16(0xB540));  // long accept time-out for slow machines
        peer->command(0x0C1A, {0x02});                // page scan
        std::string base = root.path() + "/ctrl";
        ASSERT_TRUE(controller->openFifos(base));
        startTransport("VIRT:VIRT:" + base);
        ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
        OI_StackLock();
        devmgr = DEVMGR_STATE{};
        OI_STATUS s = OI_DEVMGR_Init(nullptr);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        peerAddr = toBdAddr(peerController->address());
    }
    void TearDown() override {
        stopTransport();
        devmgr = DEVMGR_STATE{};
        TransportFixture::TearDown();
    }
    // The peer pages us and we accept (staying slave); our link once it is up.
    void pagedByPeer(OI_HCI_CONNECTION** link) {
        ASSERT_EQ(peer->statusCommand(0x0405, wire(controller->address()) + vctest::le16(0xCC18) +
                                                  vctest::Bytes{1, 0} + vctest::le16(0) + vctest::Bytes{1}),
                  0);
        ASSERT_TRUE(pumpUntil([&] {
            OI_HCI_CONNECTION* c = OI_HCI_AclConnectionFromAddr(&peerAddr);
            return c && c->acl.state == OI_HCI_CONNECTED;
        }));
        *link = aclOf(peerAddr);
    }
    OI_HCI_CONNECTION* aclOf(const BD_ADDR& a) {
        OI_StackLock();
        OI_HCI_CONNECTION* c = OI_HCI_AclConnectionFromAddr(&a);
        OI_StackUnlock();
        return c;
    }

    vc::Controller* peerController = nullptr;
    std::optional<TestHost> peer;
    BD_ADDR peerAddr{};
};

TEST_F(DevmgrAirTest, OutgoingLinkComesUpAfterThePostConnectSequenceAndGoesWhenReleased) {
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peerAddr), OI_OK);
    }
    pumpUntil([] { return false; }, 20);
    auto request = peer->event(0x04);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->params()[9], 1);  // ACL
    // The peer accepts and stays slave.
    EXPECT_EQ(peer->statusCommand(0x0409, vctest::slice(request->params(), 0, 6) + vctest::Bytes{1}), 0);
    ASSERT_TRUE(pumpUntil([] { return !connects.empty(); }));
    ASSERT_EQ(connects[0].status, OI_OK);
    OI_HCI_CONNECTION* link = connects[0].link;
    OI_StackLock();
    EXPECT_EQ(link->acl.state, OI_HCI_CONNECTED);
    EXPECT_EQ(link->acl.refs, 1);
    EXPECT_EQ(link->acl.role, 0);  // we paged, the peer stayed slave
    OI_StackUnlock();
    // The post-connect sequence went to the controller in this order.
    std::vector<OI_UINT16> ops = receivedOpcodes();
    std::vector<OI_UINT16> tail;
    for (OI_UINT16 op : ops) {
        if (op == 0x0405 || op == 0x040F || op == 0x041B || op == 0x041C || op == 0x0809 || op == 0x080D)
            tail.push_back(op);
    }
    EXPECT_EQ(tail, (std::vector<OI_UINT16>{0x0405, 0x040F, 0x041B, 0x041C, 0x0809, 0x080D}));
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});

    // The last user leaves: a second later the link is disconnected, reason 0x13.
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_LP_DisconnectReq(link, 0x13), OI_OK);
    }
    advance(1100);
    auto down = peer->event(0x05);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->params()[3], 0x13);
    ASSERT_TRUE(pumpUntil([&] { return OI_HCI_AclConnectionFromAddr(&peerAddr) == nullptr; }));
}

// A controller that does not list Change Connection Packet Type refuses it: the refusal is
// logged with the status the command returned, and the link comes up all the same.
TEST_F(DevmgrAirTest, ARefusedPacketTypeChangeIsLoggedWithItsStatus) {
    OI_StackLock();
    const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor(OI_HCI_CMD_CHANGE_CONNECTION_PACKET_TYPE);
    const bool described = d != nullptr && d->supportedMask != 0;
    if (described)
        OI_HCI_SetSupportedCommandBit(d->supportedOctet, OI_UINT8(__builtin_ctz(d->supportedMask)), FALSE);
    OI_STATUS s = described ? OI_DEVMGR_CreateConnection(onConnect, &peerAddr) : OI_STATUS_NONE;
    OI_StackUnlock();
    ASSERT_TRUE(described);
    ASSERT_EQ(s, OI_OK);
    pumpUntil([] { return false; }, 20);
    auto request = peer->event(0x04);
    ASSERT_TRUE(request);
    EXPECT_EQ(peer->statusCommand(0x0409, vctest::slice(request->params(), 0, 6) + vctest::Bytes{1}), 0);
    ASSERT_TRUE(pumpUntil([] { return !connects.empty(); }));
    EXPECT_EQ(connects[0].status, OI_OK);
    OI_StackLock();
    EXPECT_TRUE(loggedWithStatus("OI_HCICMD_ChangeConnectionPacketType", OI_HCI_UNSUPPORTED_COMMAND));
    OI_StackUnlock();
    const std::vector<OI_UINT16> ops = receivedOpcodes();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x040F), 0);
}

TEST_F(DevmgrAirTest, IncomingLinkNobodyTakesIsDroppedWithLowResources) {
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, nullptr, 0x02), OI_OK);
    }
    pumpUntil([] { return false; }, 50);
    vctest::Bytes ours = wire(controller->address());
    EXPECT_EQ(peer->statusCommand(0x0405, ours + vctest::le16(0xCC18) + vctest::Bytes{1, 0} +
                                              vctest::le16(0) + vctest::Bytes{1}),
              0);
    auto complete = peer->event(0x03);
    ASSERT_TRUE(complete);
    ASSERT_EQ(complete->params()[0], 0);
    ASSERT_TRUE(pumpUntil([&] {
        OI_HCI_CONNECTION* c = OI_HCI_AclConnectionFromAddr(&peerAddr);
        return c && c->acl.state == OI_HCI_CONNECTED;
    }));
    OI_HCI_CONNECTION* link = aclOf(peerAddr);
    OI_StackLock();
    EXPECT_EQ(link->acl.role, 1);  // accepted as slave: a device that is not a computer
    EXPECT_EQ(link->acl.refs, 0);
    OI_StackUnlock();
    advance(3900);
    EXPECT_TRUE(peer->none([](const vctest::HciPacket& p) { return p.type == 4 && p.code() == 0x05; }));
    advance(200);
    auto down = peer->event(0x05);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->params()[3], 0x14);
    ASSERT_TRUE(pumpUntil([&] { return OI_HCI_AclConnectionFromAddr(&peerAddr) == nullptr; }));
}

std::vector<OI_STATUS> statuses;
std::vector<BD_ADDR> found;
std::vector<std::string> names;

TEST_F(DevmgrAirTest, ScanModesInquiryAndNamesOverTheAir) {
    statuses.clear();
    found.clear();
    names.clear();
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_DEVMGR_WriteDiscoverability([](OI_STATUS s) { statuses.push_back(s); }, 2), OI_OK);
    }
    ASSERT_TRUE(pumpUntil([] { return statuses.size() == 1; }));
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(
            _OI_DEVMGR_SetLocalDeviceConnectability([](OI_STATUS s, OI_UINT8) { statuses.push_back(s); }, 1),
            OI_OK);
    }
    ASSERT_TRUE(pumpUntil([] { return statuses.size() == 2; }));
    EXPECT_EQ(statuses, (std::vector<OI_STATUS>{OI_OK, OI_OK}));
    // The controller scans for both: the peer finds us and reads our name.
    peer->statusCommand(0x0401, vctest::le24(0x9E8B33) + vctest::Bytes{2, 1});
    auto result = peer->wait([](const vctest::HciPacket& p) {
        return p.type == 4 && (p.code() == 0x02 || p.code() == 0x22 || p.code() == 0x2F);
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(vctest::slice(result->params(), 1, 6), wire(controller->address()));

    // The other way: our inquiry finds the peer, whose name we then ask for.
    peer->command(0x0C13, vctest::Bytes{'P', 'e', 'e', 'r'} + vctest::fill(244));
    peer->command(0x0C1A, {0x03});
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(
            OI_DEVMGR_StartInquiry(
                0x9E8B33, 2, 1, [](const OI_HCI_INQUIRY_RESPONSE* r, OI_UINT32) { found.push_back(r->addr); },
                [](OI_STATUS s, OI_UINT32) { statuses.push_back(s); }, 0),
            OI_OK);
    }
    ASSERT_TRUE(pumpUntil([] { return statuses.size() == 3; }));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(memcmp(found[0].addr, peerAddr.addr, 6), 0);
    {
        stacktest::StackLockScope stackLock;
        EXPECT_TRUE(OI_DEVMGR_GetInquiryCacheEntry(&peerAddr, nullptr));
        ASSERT_EQ(OI_DEVMGR_RemoteNameRequest(
                      [](OI_STATUS s, const BD_ADDR*, const OI_CHAR* name, OI_UINT32) {
                          statuses.push_back(s);
                          names.push_back(name ? name : "");
                      },
                      &peerAddr, 10, 0),
                  OI_OK);
    }
    ASSERT_TRUE(pumpUntil([] { return statuses.size() == 4; }));
    EXPECT_EQ(statuses[3], OI_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"Peer"}));
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

TEST_F(DevmgrAirTest, ASlaveLinkBecomesMasterBeforeTheNextPageThenSniffs) {
    // A second peer, and the first one allows role switches.
    vc::Controller& other = air.addController();
    TestHost second(other.openSocketPair());
    second.command(0x0C03);
    second.command(0x0C01, vctest::fill(7, 0xFF) + vctest::Bytes{0x3F});
    second.command(0x0C16, vctest::le16(0xB540));
    second.command(0x0C1A, {0x02});
    peer->command(0x080F, vctest::le16(0x0007));
    const BD_ADDR secondAddr = toBdAddr(other.address());

    // The first peer pages us; we accept and stay slave.
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, nullptr, 0x02), OI_OK);
    }
    pumpUntil([] { return false; }, 50);
    OI_HCI_CONNECTION* first = nullptr;
    ASSERT_NO_FATAL_FAILURE(pagedByPeer(&first));
    size_t before = 0;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(first->acl.role, 1);
        ASSERT_EQ(OI_LP_ConnectionAdded(first), OI_OK);
        before = receivedOpcodes().size();
        ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &secondAddr), OI_OK);
    }

    // The request is retried every tick (the injected clock) until the switch has ended.
    std::optional<vctest::HciPacket> request;
    for (int i = 0; i < 100 && !request; ++i) {
        advance(100);
        request = second.event(0x04, std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(second.statusCommand(0x0409, vctest::slice(request->params(), 0, 6) + vctest::Bytes{1}), 0);
    ASSERT_TRUE(pumpUntil([] { return !connects.empty(); }));
    EXPECT_EQ(connects[0].status, OI_OK);
    std::vector<OI_UINT16> ops = receivedOpcodes(before);
    auto at = [&](OI_UINT16 op) { return std::find(ops.begin(), ops.end(), op) - ops.begin(); };
    ASSERT_LT(at(0x080B), (long)ops.size());
    EXPECT_LT(at(0x080B), at(0x0405));  // the switch ran first, the page after it
    EXPECT_LT(at(0x0C37), at(0x0405));  // master now: its supervision time-out written
    OI_StackLock();
    EXPECT_EQ(first->acl.role, 0);
    EXPECT_EQ(first->acl.linkPolicy & 1, 0);  // master only from now on
    EXPECT_EQ(OI_DEVMGR_CountPiconets(), 1);
    OI_StackUnlock();

    // Sniff on the link we now master, then back.
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_DEVMGR_EnterSniff(&peerAddr, 800, 400, 1, 1), OI_OK);
    }
    ASSERT_TRUE(pumpUntil([&] { return first->acl.mode == 2; }));
    EXPECT_EQ(first->acl.modeInterval, 800);
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_DEVMGR_ExitSniffMode(&peerAddr), OI_OK);
    }
    ASSERT_TRUE(pumpUntil([&] { return first->acl.mode == 0; }));
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

const OI_BYTE kLinkKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A link the peer paged (we are slave), then encrypted with a stored key by the stack's own
// security manager and L2CAP above the device manager; role switches on it turn encryption
// off and on around the switch.
class DevmgrAirEncryptedTest : public DevmgrAirTest {
  protected:
    void TearDown() override {
        if (hostUp) l2captest::tearDownHost();
        DevmgrAirTest::TearDown();
    }
    // peerPolicy: the peer's default link policy (bit 0: it lets the role be switched).
    // exempt: the role policy leaves the link alone, so that only the test asks for a switch.
    void encryptedSlaveLink(OI_HCI_CONNECTION** out, OI_UINT16 peerPolicy, bool exempt) {
        static OI_CONFIG_DEVMGR legacy = oi_default_config_DEVMGR;
        legacy.legacyRoleSwitch = 1;
        {
            stacktest::StackLockScope stackLock;
            OI_InitFlags_Set(OI_MODULE_DEVMGR, FALSE);
            OI_ConfigTable_SetConfig(&legacy, OI_MODULE_DEVMGR);
            OI_POLICYMGR_RegisterDefaultConfig();
            OI_L2CAP_RegisterDefaultConfig();
        }
        ese.keys[secmgrtest::text(&peerAddr)] = {std::vector<OI_UINT8>(std::begin(kLinkKey), std::end(kLinkKey)),
                                                 OI_LINK_KEY_UNAUTH_P192};
        l2captest::bringUpHost(*this, ese, neighbours);
        hostUp = true;
        {
            stacktest::StackLockScope stackLock;
            OI_SECMGR_InstallEventHandlers();
        }
        peer->command(0x080F, vctest::le16(peerPolicy));
        pumpUntil([] { return false; }, 50);

        OI_HCI_CONNECTION* link = nullptr;
        ASSERT_NO_FATAL_FAILURE(pagedByPeer(&link));
        static std::vector<OI_STATUS> enforced;
        {
            stacktest::StackLockScope stackLock;
            if (exempt) {
                ASSERT_EQ(OI_DEVMGR_SetRolePolicyExempt(&peerAddr, TRUE), OI_OK);
            }
            ASSERT_EQ(link->acl.role, 1);
            ASSERT_EQ(link->acl.encryption, 0);
            ese.serviceLevel = 2;
            enforced.clear();
        }
        encryptedFrom = receivedOpcodes().size();
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_SECMGR_EnforcePolicy([](OI_STATUS s, OI_UINT32) { enforced.push_back(s); }, &peerAddr,
                                              OI_SECMGR_UUID{0x00001101, 0x00001000}, 1, FALSE),
                      OI_OK);
        }
        // Our side authenticates with its stored key; then the peer's controller asks its host.
        ASSERT_TRUE(pumpUntil([&] {
            const std::vector<OI_UINT16> ops = receivedOpcodes();
            return std::find(ops.begin(), ops.end(), OI_UINT16(0x040B)) != ops.end();
        }));
        auto keyRequest = peer->event(0x17);
        ASSERT_TRUE(keyRequest);
        peer->command(0x040B, vctest::slice(keyRequest->params(), 0, 6) +
                                  vctest::Bytes(std::begin(kLinkKey), std::end(kLinkKey)));
        ASSERT_TRUE(pumpUntil([] { return !enforced.empty(); }));
        ASSERT_EQ(enforced[0], OI_OK);
        *out = link;
    }
    // The Set Connection Encryption and Switch Role commands sent since `from`.
    std::vector<OI_UINT16> encryptionAndSwitches(size_t from) {
        std::vector<OI_UINT16> ops;
        for (OI_UINT16 op : receivedOpcodes(from)) {
            if (op == 0x0413 || op == 0x080B) ops.push_back(op);
        }
        return ops;
    }

    secmgrtest::TestEse ese;
    OI_DEVMGR_NEIGHBOURS neighbours{};
    bool hostUp = false;
    size_t encryptedFrom = 0;
};

TEST_F(DevmgrAirEncryptedTest, RoleSwitchOnAnEncryptedLinkPausesEncryption) {
    OI_HCI_CONNECTION* link = nullptr;
    ASSERT_NO_FATAL_FAILURE(encryptedSlaveLink(&link, 0x0007, false));
    // Encrypted, the device manager takes the master role of the link the peer paged: with
    // encryption off around the switch, and on again after it, in the mode the controller
    // reported (E0 for this key).
    ASSERT_TRUE(pumpUntil(
        [&] { return link->acl.role == 0 && link->acl.state == OI_HCI_CONNECTED && link->acl.encryption; }));
    EXPECT_EQ(encryptionAndSwitches(encryptedFrom), (std::vector<OI_UINT16>{0x0413, 0x0413, 0x080B, 0x0413}));
    OI_StackLock();
    EXPECT_EQ(link->acl.encryption, 1);
    OI_StackUnlock();
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

// A switch that cannot be made leaves the link encrypted: encryption comes back on before the
// caller hears the failure, and a controller that does not list Switch Role never has
// encryption turned off for it.
struct FailedSwitch {
    const char* name;
    OI_UINT16 peerPolicy;
    bool refused;   // our controller answers Switch Role with Command Disallowed
    bool unlisted;  // Switch Role is not among our controller's Supported Commands
    OI_STATUS expected;
    std::vector<OI_UINT16> ops;
};

void PrintTo(const FailedSwitch& c, std::ostream* os) {
    *os << c.name;
}

class DevmgrAirFailedSwitchTest : public DevmgrAirEncryptedTest, public ::testing::WithParamInterface<FailedSwitch> {};

std::vector<OI_STATUS> switchAnswers;
// The link as the caller saw it when its answer came: encryption, state, role.
OI_HCI_CONNECTION* switchLink = nullptr;
std::vector<std::array<int, 3>> linkAtAnswer;

TEST_P(DevmgrAirFailedSwitchTest, LeavesTheLinkEncryptedAndAnswersTheFailure) {
    const FailedSwitch& c = GetParam();
    OI_HCI_CONNECTION* link = nullptr;
    ASSERT_NO_FATAL_FAILURE(encryptedSlaveLink(&link, c.peerPolicy, true));
    ASSERT_TRUE(pumpUntil([&] { return link->acl.encryption != 0; }));
    if (c.refused) controller->failCommand(0x080B, 0x0C);
    if (c.unlisted) {
        stacktest::StackLockScope stackLock;
        const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor(OI_HCI_CMD_SWITCH_ROLE);
        ASSERT_TRUE(d != nullptr && d->supportedMask != 0);
        OI_HCI_SetSupportedCommandBit(d->supportedOctet, OI_UINT8(__builtin_ctz(d->supportedMask)), FALSE);
    }
    switchAnswers.clear();
    linkAtAnswer.clear();
    switchLink = link;
    const size_t before = receivedOpcodes().size();
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_DEVMGR_EnforceLinkPolicy(
                      [](OI_STATUS s, const BD_ADDR*, OI_UINT32) {
                          switchAnswers.push_back(s);
                          linkAtAnswer.push_back(
                              {switchLink->acl.encryption, switchLink->acl.state, switchLink->acl.role});
                      },
                      &peerAddr, TRUE, 0x0004, 0),
                  OI_OK);
    }
    ASSERT_TRUE(pumpUntil([] { return !switchAnswers.empty(); }));
    EXPECT_EQ(switchAnswers, std::vector<OI_STATUS>{c.expected});
    // Inside its callback the caller already sees the link encrypted and out of the switch.
    EXPECT_EQ(linkAtAnswer, (std::vector<std::array<int, 3>>{{1, OI_HCI_CONNECTED, 1}}));
    EXPECT_EQ(encryptionAndSwitches(before), c.ops);
    OI_StackLock();
    EXPECT_EQ(link->acl.state, OI_HCI_CONNECTED);
    EXPECT_EQ(link->acl.role, 1);
    EXPECT_EQ(link->acl.encryption, 1);
    OI_StackUnlock();
    // The peer's controller saw each change, the link's first encryption included, and the
    // link encrypted last as well.
    const size_t changes = 1 + size_t(std::count(c.ops.begin(), c.ops.end(), OI_UINT16(0x0413)));
    std::optional<vctest::HciPacket> last;
    for (size_t i = 0; i < changes; ++i) {
        last = peer->event(0x08);
        ASSERT_TRUE(last) << "encryption change " << i;
    }
    EXPECT_NE(last->params()[3], 0);
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevmgrAirFailedSwitchTest,
    ::testing::Values(FailedSwitch{"RefusedByOurController", 0x0007, true, false, OI_HCIERR_COMMAND_DISALLOWED,
                                   {0x0413, 0x080B, 0x0413}},
                      FailedSwitch{"NotAllowedByThePeer", 0x0006, false, false, OI_HCIERR_ROLE_CHANGE_NOT_ALLOWED,
                                   {0x0413, 0x080B, 0x0413}},
                      FailedSwitch{"NotListedByOurController", 0x0007, false, true, OI_HCI_UNSUPPORTED_COMMAND, {}}),
    [](const ::testing::TestParamInfo<FailedSwitch>& i) { return std::string(i.param.name); });

}  // namespace
