// The LE L2CAP channel manager: its parameter rules, and channels between a real client process
// of the LE attribute service and a second stack over the virtual air: a PSM the client
// publishes takes the peer's channel, a channel the client opens reaches the peer's PSM, and
// the data crosses the client's socket both ways well beyond the channels' initial credits;
// channels end on the client's request, the peer's and with the link.
// Peer verbs: "lel2listen PSM" (the peer accepts LE channels on it with small credits),
// "lel2open PSM" (the peer opens one to us -> "cid N status S"), "lel2close CID".

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <istream>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeL2capChannelEvents.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/le/LeL2capChannelManager.h"
#include "stack/hci/hci_connection.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::field;
using l2captest::hex;
using l2captest::recorder;
using tethrad_test::LeClient;
using tethrad_test::Object;
using tethrad_test::uuidJson;
using Bytes = std::vector<uint8_t>;

// ---- Parameter rules ---------------------------------------------------------------------

TEST(LeL2capChannelRules, DefaultsAndTheIncomingMtu) {
    struct Case {
        LeL2capChannelOptions options;
        uint16_t mtu, mps, credits, delta;
    } cases[] = {
        {{0, 0, 0, 0}, 1024, 1024, 0xFFFF, 30000},
        {{100, 50, 0, 0}, 100, 50, 0xFFFF, 30000},
        // Credits asked for are taken as they are, none included.
        {{0, 0, 0, 50}, 1024, 1024, 0, 50},
        {{0, 0, 7, 0}, 1024, 1024, 7, 30000},
    };
    for (const Case& c : cases) {
        LeL2capChannelManager::Params p = LeL2capChannelManager::withDefaults(c.options, true);
        EXPECT_EQ(p.inMtu, c.mtu);
        EXPECT_EQ(p.inMps, c.mps);
        EXPECT_EQ(p.initialCredits, c.credits);
        EXPECT_EQ(p.creditSignalDelta, c.delta);
        EXPECT_EQ(p.requiresAuth, 1);
        EXPECT_EQ(p.maxLatencyMs, -1);
    }
    // The smallest multiple of the link's unit above 1024; never beyond what L2CAP takes.
    EXPECT_EQ(LeL2capChannelManager::incomingMtu(247), 1235);
    EXPECT_EQ(LeL2capChannelManager::incomingMtu(1024), 2048);
    EXPECT_EQ(LeL2capChannelManager::incomingMtu(0), 0);
    EXPECT_EQ(LeL2capChannelManager::incomingMtu(3000), OI_L2CAP_CommonMaxMtu());
    EXPECT_EQ(LeL2capChannelManager::linkMtuUnit(nullptr), 0);
}

// What a session hears, as lines.
struct HeardEvents : LeL2capChannelEvents {
    std::vector<std::string> lines;
    void channelConnected(const LeDeviceId&, int32_t result, uint16_t psm, uint16_t, int fd) override {
        lines.push_back("opened " + std::to_string(psm) + " " + std::to_string(result) +
                        (fd >= 0 ? " fd" : ""));
        if (fd >= 0) ::close(fd);
    }
    void corvathChannelConnected(const LeDeviceId&, int32_t, uint16_t, uint16_t,
                                 const std::array<uint8_t, 16>&) override {
        lines.push_back("corvath");
    }
    void channelDisconnected(const LeDeviceId&, int32_t result, uint16_t psm, uint16_t) override {
        lines.push_back("closed " + std::to_string(psm) + " " + std::to_string(result));
    }
    void channelPublished(uint16_t psm, int32_t result) override {
        lines.push_back("published " + std::to_string(psm) + " " + std::to_string(result));
    }
    void channelUnpublished(uint16_t psm, int32_t result) override {
        lines.push_back("unpublished " + std::to_string(psm) + " " + std::to_string(result));
    }
};

TEST(LeL2capChannelRules, WithoutAStackNothingIsPublishedOrConnected) {
    LeL2capChannelManager* m = LeL2capChannelManager::instance();
    m->resetForTesting();
    Session s{"down"};
    HeardEvents heard;
    m->publishPsm(&s, &heard, 1, 0x80, false, {});
    m->connect(&s, &heard, 1, 0x80, {}, LeDeviceId{1});
    // A session that has nothing gets no answer to an unpublish or a disconnect.
    m->unpublishPsm(&s, &heard, 0x80);
    m->disconnect(&s, &heard, 0x80, LeDeviceId{1});
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"published 128 111", "opened 128 1104"}));
    EXPECT_TRUE(m->devicesWithChannels().empty());
    m->removeSession(&s);
}

// A session of the test's own (on the test's stack), removed from the manager however the test
// ends: a failed assertion must not leave the manager a session that is gone.
struct DirectSession {
    explicit DirectSession(const char* name) : session(name) {}
    ~DirectSession() {
        lowEnergyQueue().sync([this] { LeL2capChannelManager::instance()->removeSession(&session); });
    }
    // What the session heard so far, and once there are `n` lines (10 s at most).
    std::vector<std::string> lines() {
        std::vector<std::string> copy;
        lowEnergyQueue().sync([&] { copy = heard.lines; });
        return copy;
    }
    std::vector<std::string> waitLines(size_t n) {
        for (int i = 0; i < 2000 && lines().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return lines();
    }
    HeardEvents heard;  // touched on the LE queue only
    Session session;
};

// ---- Over the air ------------------------------------------------------------------------

// Small K-frames and credits on the peer's side, so that every SDU of ours needs several
// frames and the credits run out within the first SDUs.
LE_L2CAP_CONNECT_PARAMS peerParams() {
    LE_L2CAP_CONNECT_PARAMS p{};
    p.mtu = 200;
    p.mps = 50;
    p.initialCredits = 3;
    p.creditBatch = 2;
    return p;
}

void peerAccept(OI_UINT16, const OI_UINT8*, OI_UINT16 cid) {
    const LE_L2CAP_CONNECT_PARAMS p = peerParams();
    const OI_STATUS s = LE_L2CAP_Accept(l2captest::onConnectCfm, l2captest::onDisconnectInd,
                                        l2captest::onRecvData, cid, &p, 1);
    recorder.events.push_back("lel2ind " + std::to_string(cid) + " " + std::to_string(s));
}

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target,
               std::vector<std::string>& out) {
    unsigned number = 0;
    if (verb == "lel2listen") {
        in >> std::hex >> number;
        out.push_back("status " +
                      std::to_string(OI_L2CAP_RegisterLePsm(static_cast<OI_UINT16>(number), peerAccept)));
    } else if (verb == "lel2open") {
        in >> std::hex >> number;
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(target);
        const LE_L2CAP_CONNECT_PARAMS p = peerParams();
        OI_UINT16 cid = 0;
        const OI_STATUS s =
            LE_L2CAP_Connect(l2captest::onConnectCfm, l2captest::onDisconnectInd, l2captest::onRecvData,
                             static_cast<OI_UINT16>(number), OI_HCI_LeConnectionFromAddr(a.data()), &p, &cid);
        out.push_back("cid " + std::to_string(cid) + " status " + std::to_string(s));
    } else if (verb == "lel2close") {
        in >> number;
        out.push_back("status " +
                      std::to_string(OI_L2CAP_DisconnectLeChannel(static_cast<OI_UINT16>(number))));
    } else {
        return false;
    }
    return true;
}

const l2captest::PeerVerbs kVerbs = {nullptr, peerServe};
const bool kRegistered = l2captest::addPeerVerbs(&kVerbs);

// The device manager and the LE connection manager as far as the channel manager asks them:
// one device id names the peer's LE address, connected while our stack has a link to it.
struct PeerDevice : LeDeviceManagerApi, LeConnectionManagerApi {
    PeerDevice(const LeDeviceId& id, const std::vector<OI_UINT8>& address) : id(id) {
        peer.type = address[0];
        std::copy(address.begin() + 1, address.end(), peer.bytes.begin());
    }
    LeDeviceId getDeviceForAddress(const LeDeviceAddress& a, bool, bool) override {
        return a == peer ? id : LeDeviceId{};
    }
    bool isConnected(const LeDeviceId& d) override { return d == id && role() != 255; }
    uint8_t getConnectionRole(const LeDeviceId& d) override { return d == id ? role() : 255; }
    uint8_t role() {
        OI_UINT8 raw[OI_LE_ADDR_SIZE] = {peer.type};
        std::copy(peer.bytes.begin(), peer.bytes.end(), raw + 1);
        OI_StackLock();
        OI_HCI_CONNECTION* link = OI_HCI_LeConnectionFromAddr(raw);
        const uint8_t r = link && !link->le.linkGone ? (link->le.role == 1 ? 1 : 0) : 255;
        OI_StackUnlock();
        return r;
    }
    LeDeviceId id;
    LeDeviceAddress peer;
};

// The entitlement registry's entry of the client, under its real path (the test runs it
// through a link beside itself).
void grantClient(const zelko::testing::ScratchRoot& root) {
    char real[PATH_MAX];
    const std::string beside = tethrad_test::programBesideTest("tethrad_le_client");
    ASSERT_NE(::realpath(beside.c_str(), real), nullptr) << beside;
    root.writeFile("/etc/tavel/entitlements.d/tethrad_le_client.plist",
                   std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                               "<key>Executable</key><string>") +
                       real +
                       "</string><key>SigningIdentifier</key><string>com.example.app</string>"
                       "<key>Entitlements</key><dict></dict></dict></plist>");
}

Bytes pattern(size_t length, int seed) {
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return b;
}

class ChannelsOverTheAir : public l2captest::TwoStackFixture {
  public:
    ChannelsOverTheAir() { withLe = true; }

    void SetUp() override {
        ASSERT_TRUE(kRegistered);
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        device = std::make_unique<PeerDevice>(peerDevice, l2captest::leAddressOf(peerAddr));
        installLeDeviceManager(device.get());
        installLeConnectionManager(device.get());
        manager->resetForTesting();
        installLeL2capChannelManager(manager);
        auto* server = TavelServer::instance();
        server->setQueue(platform::queue::Queue::createSerial("le.l2cap.main"));
        TavelLeSession::install();
        ASSERT_TRUE(server->start());
        grantClient(root);
        manager->stackDidStart();
        // Our stack runs while the test waits on the client process.
        pumping = true;
        pump = std::thread([this] {
            while (pumping.load()) pumpUntil([this] { return !pumping.load(); }, 20);
        });
        linkUp();
    }
    void TearDown() override {
        manager->stackWillStop();
        LeL2capChannelPipes::instance()->shutdownForTesting();
        lowEnergyQueue().sync([] {});
        pumping = false;
        if (pump.joinable()) pump.join();
        TavelServer::instance()->stop();
        AppManager::instance()->resetForTesting();
        installLeL2capChannelManager(nullptr);
        installLeDeviceManager(&le);
        installLeConnectionManager(&le);
        TwoStackFixture::TearDown();
        // What the stack's teardown reported is done with before the next test.
        lowEnergyQueue().sync([] {});
        manager->resetForTesting();
    }

    // We are master of an LE link to the advertising peer, ready on both sides.
    void linkUp() {
        ASSERT_EQ(peer("adv on"), std::vector<std::string>{"status 0"});
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        OI_StackLock();
        const OI_STATUS s = LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 30, 0, 12);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        ASSERT_TRUE(waitOurs("leready ", 10000)) << "our link did not become ready";
        ASSERT_NE(waitPeer("leready ", 10000), "");
    }

    Object args(const Object& message) {
        const Object* a = message.get(kRKMsgArgs);
        return a ? *a : Object();
    }
    void checkIn(LeClient& c) {
        c.checkIn(1);
        c.sync();
    }
    // The next channel-opened message carrying a socket; the socket's index in the client.
    std::string openedWithSocket(LeClient& c) {
        const std::string line = c.nextUnparsed("kRKMsgArgSocket");
        EXPECT_NE(line.find("\"kRKMsgArgResult\":0"), std::string::npos) << line;
        const std::string announced = c.nextUnparsed("socket ");
        return announced.substr(announced.find(' ') + 1);
    }
    // What the client reads from its socket: `length` bytes, as hexadecimal text.
    std::string clientReads(LeClient& c, const std::string& socket, size_t length) {
        c.command("sockread " + socket + " " + std::to_string(length));
        const std::string line = c.nextUnparsed("sockdata " + socket);
        return line.substr(std::min(line.size(), line.find(' ', 9) + 1));
    }
    // The peer writes SDUs one after another (each once the last one went out).
    void peerWrites(OI_UINT16 cid, const std::vector<Bytes>& sdus) {
        for (const Bytes& b : sdus) {
            ASSERT_EQ(peer("write " + std::to_string(cid) + " " + hex(b)),
                      std::vector<std::string>{"status 0"});
            ASSERT_NE(waitPeer("sent " + std::to_string(cid) + " ", 10000), "");
        }
    }
    // Everything the peer received on the channel so far, once there is `length` of it.
    std::string peerReceived(OI_UINT16 cid, size_t length) {
        std::string all;
        const std::string prefix = "data " + std::to_string(cid) + " ";
        waitOursUntil(
            [&] {
                all.clear();
                for (const std::string& l : peerLog)
                    if (l.rfind(prefix, 0) == 0) all += l.substr(prefix.size());
                return all.size() >= length * 2;
            },
            10000);
        return all;
    }
    // The peer opens a channel to our PSM; the peer's CID once it is open on its side.
    OI_UINT16 peerOpens(uint16_t psm) {
        char text[8];
        std::snprintf(text, sizeof text, "%x", psm);
        const std::vector<std::string> r = peer(std::string("lel2open ") + text);
        EXPECT_EQ(r.size(), 1u);
        if (r.size() != 1 || field(r[0], 3) != 0) return 0;
        const OI_UINT16 cid = static_cast<OI_UINT16>(field(r[0], 1));
        const std::string cfm = waitPeer("cfm " + std::to_string(cid) + " ", 10000);
        EXPECT_NE(cfm, "");
        EXPECT_EQ(field(cfm, 4), 0u) << cfm;
        return cid;
    }
    std::string dev() { return uuidJson(peerDevice); }

    LeL2capChannelManager* manager = LeL2capChannelManager::instance();
    LeDeviceId peerDevice = tethrad_test::deviceId(0x51);
    tethrad_test::LeDoubles le;  // the managers the session asks besides these
    std::unique_ptr<PeerDevice> device;
    std::atomic<bool> pumping{false};
    std::thread pump;
};

TEST_F(ChannelsOverTheAir, APublishedPsmTakesThePeersChannelAndCarriesDataBothWays) {
    LeClient app(root, "publisher");
    checkIn(app);
    // PSM 0: the manager chooses the lowest free dynamic one. Two credits only, so the peer
    // runs out after two frames until we give more.
    app.send(25,
             "{\"kRKMsgArgPSM\":0,\"kRKMsgArgRequiresEncryption\":0,\"kRKMsgArgOptions\":"
             "{\"kRKL2CAPChannelInitialCredits\":2,\"kRKL2CAPChannelCreditsAckDelta\":2}}");
    Object published = args(app.next(38));
    ASSERT_EQ(published.getInt64(kRKMsgArgResult), 0);
    const int64_t psm = published.getInt64("kRKMsgArgPSM").value_or(0);
    EXPECT_EQ(psm, 0xC0);
    // Published already: refused, and the first stays.
    app.send(25, "{\"kRKMsgArgPSM\":" + std::to_string(psm) +
                     ",\"kRKMsgArgRequiresEncryption\":0,\"kRKMsgArgOptions\":{}}");
    EXPECT_EQ(args(app.next(38)).getInt64(kRKMsgArgResult), LeL2capChannelManager::kAlreadyPublished);

    const OI_UINT16 theirs = peerOpens(static_cast<uint16_t>(psm));
    ASSERT_NE(theirs, 0);
    const std::string socket = openedWithSocket(app);
    lowEnergyQueue().sync([] {});
    EXPECT_EQ(manager->devicesWithChannels(), std::vector<LeDeviceId>{peerDevice});

    // Ten SDUs from the peer, in order, through the socket.
    std::vector<Bytes> sdus;
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        sdus.push_back(pattern(150, i));
        expected += hex(sdus.back());
    }
    peerWrites(theirs, sdus);
    EXPECT_EQ(clientReads(app, socket, 1500), expected);

    // 3000 bytes from the client: SDUs of at most the peer's MTU, three credits at a time.
    const Bytes out = pattern(3000, 7);
    app.command("sockwrite " + socket + " " + hex(out));
    EXPECT_EQ(peerReceived(theirs, out.size()), hex(out));

    // The peer closes the channel: the client hears it, the device has no channel left.
    ASSERT_EQ(peer("lel2close " + std::to_string(theirs)), std::vector<std::string>{"status 0"});
    Object closed = args(app.next(41));
    EXPECT_EQ(closed.getInt64("kRKMsgArgPSM"), psm);
    lowEnergyQueue().sync([] {});
    EXPECT_TRUE(manager->devicesWithChannels().empty());

    app.send(26, "{\"kRKMsgArgPSM\":" + std::to_string(psm) + "}");
    EXPECT_EQ(args(app.next(39)).getInt64(kRKMsgArgResult), 0);
    // Unpublished: the peer's channel to it is refused now.
    char text[8];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(psm));
    const std::vector<std::string> r = peer(std::string("lel2open ") + text);
    ASSERT_EQ(r.size(), 1u);
    const std::string refused = waitPeer("cfm " + std::to_string(field(r[0], 1)) + " ", 10000);
    EXPECT_NE(field(refused, 4), 0u) << refused;
}

TEST_F(ChannelsOverTheAir, TheClientOpensAChannelToThePeersPsmAndClosesIt) {
    ASSERT_EQ(peer("lel2listen 91"), std::vector<std::string>{"status 0"});
    LeClient app(root, "opener");
    checkIn(app);
    // No initial credits and 50 once the channel is up: the peer can only send after those.
    app.send(67, "{\"kRKMsgArgDeviceUUID\":" + dev() +
                     ",\"kRKMsgArgPSM\":145,\"kRKMsgArgOptions\":{\"kRKL2CAPChannelInitialCredits\":0,"
                     "\"kRKL2CAPChannelCreditsAckDelta\":50}}");
    const std::string socket = openedWithSocket(app);
    const std::string ind = waitPeer("lel2ind ", 10000);
    ASSERT_NE(ind, "");
    const OI_UINT16 theirs = static_cast<OI_UINT16>(field(ind, 1));
    EXPECT_EQ(field(ind, 2), 0u) << ind;

    const Bytes out = pattern(700, 3);
    app.command("sockwrite " + socket + " " + hex(out));
    EXPECT_EQ(peerReceived(theirs, out.size()), hex(out));
    std::vector<Bytes> sdus = {pattern(120, 1), pattern(80, 2)};
    peerWrites(theirs, sdus);
    EXPECT_EQ(clientReads(app, socket, 200), hex(sdus[0]) + hex(sdus[1]));

    // A second open to the same PSM of the same device is refused; the first stays.
    app.send(67, "{\"kRKMsgArgDeviceUUID\":" + dev() + ",\"kRKMsgArgPSM\":145,\"kRKMsgArgOptions\":{}}");
    EXPECT_EQ(args(app.next(40)).getInt64(kRKMsgArgResult), LeL2capChannelManager::kAlreadyConnected);

    app.send(68, "{\"kRKMsgArgDeviceUUID\":" + dev() + ",\"kRKMsgArgPSM\":145}");
    Object closed = args(app.next(41));
    EXPECT_EQ(closed.getInt64("kRKMsgArgPSM"), 145);
    EXPECT_NE(waitPeer("ind " + std::to_string(theirs) + " ", 10000), "");
    // Nothing left to close.
    app.send(68, "{\"kRKMsgArgDeviceUUID\":" + dev() + ",\"kRKMsgArgPSM\":145}");
    EXPECT_EQ(args(app.next(41)).getInt64(kRKMsgArgResult), LeL2capChannelManager::kNotConnected);

    // A PSM the peer does not serve: L2CAP's refusal, no socket. A device without a link: 1104.
    app.send(67, "{\"kRKMsgArgDeviceUUID\":" + dev() + ",\"kRKMsgArgPSM\":147,\"kRKMsgArgOptions\":{}}");
    Object refused = args(app.next(40));
    EXPECT_NE(refused.getInt64(kRKMsgArgResult).value_or(0), 0);
    EXPECT_FALSE(refused.contains("kRKMsgArgSocket"));
    app.send(67, "{\"kRKMsgArgDeviceUUID\":" + uuidJson(tethrad_test::deviceId(9)) +
                     ",\"kRKMsgArgPSM\":145,\"kRKMsgArgOptions\":{}}");
    EXPECT_EQ(args(app.next(40)).getInt64(kRKMsgArgResult), LeL2capChannelManager::kNotConnected);
}

TEST_F(ChannelsOverTheAir, LinkLossEndsTheChannelsAndTheClientHearsIt) {
    ASSERT_EQ(peer("lel2listen 93"), std::vector<std::string>{"status 0"});
    LeClient app(root, "linkloss");
    checkIn(app);
    app.send(25, "{\"kRKMsgArgPSM\":133,\"kRKMsgArgRequiresEncryption\":0,\"kRKMsgArgOptions\":{}}");
    ASSERT_EQ(args(app.next(38)).getInt64(kRKMsgArgResult), 0);
    ASSERT_NE(peerOpens(133), 0);
    openedWithSocket(app);
    app.send(67, "{\"kRKMsgArgDeviceUUID\":" + dev() + ",\"kRKMsgArgPSM\":147,\"kRKMsgArgOptions\":{}}");
    openedWithSocket(app);

    EXPECT_EQ(peer("ledisconnect"), std::vector<std::string>{"status 0"});
    std::vector<int64_t> psms;
    for (int i = 0; i < 2; ++i) psms.push_back(args(app.next(41)).getInt64("kRKMsgArgPSM").value_or(0));
    std::sort(psms.begin(), psms.end());
    EXPECT_EQ(psms, (std::vector<int64_t>{133, 147}));
    lowEnergyQueue().sync([] {});
    EXPECT_TRUE(manager->devicesWithChannels().empty());
}

// The manager driven directly on the LE queue, so that requests meet channels in a known order.
TEST_F(ChannelsOverTheAir, UnpublishingWaitsForTheChannelsAndDelaysANewPublication) {
    DirectSession direct{"direct"};
    Session& s = direct.session;
    HeardEvents& heard = direct.heard;
    lowEnergyQueue().sync([&] { manager->publishPsm(&s, &heard, 1, 0x87, false, {}); });
    ASSERT_NE(peerOpens(0x87), 0);
    ASSERT_NE(peerOpens(0x87), 0);
    EXPECT_EQ(direct.waitLines(3),
              (std::vector<std::string>{"published 135 0", "opened 135 0 fd", "opened 135 0 fd"}));

    // Unpublishing closes the channels first and answers once they are gone; a publication
    // meanwhile waits (10) and is dropped by a second unpublish (0).
    lowEnergyQueue().sync([&] {
        manager->unpublishPsm(&s, &heard, 0x87);
        manager->publishPsm(&s, &heard, 1, 0x87, false, {});
        manager->unpublishPsm(&s, &heard, 0x87);
    });
    const std::vector<std::string> all = direct.waitLines(8);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.begin() + 5),
              (std::vector<std::string>{"published 135 10", "unpublished 135 0"}));
    EXPECT_EQ(all[5].rfind("closed 135 ", 0), 0u) << all[5];
    EXPECT_EQ(all[6].rfind("closed 135 ", 0), 0u) << all[6];
    EXPECT_EQ(all[7], "unpublished 135 0");
    // Deregistered only now: the peer's next channel is refused.
    const std::vector<std::string> r = peer("lel2open 87");
    ASSERT_EQ(r.size(), 1u);
    const std::string refused = waitPeer("cfm " + std::to_string(field(r[0], 1)) + " ", 10000);
    EXPECT_NE(field(refused, 4), 0u) << refused;

    // Every dynamic PSM taken (or the registry full before): PSM 0 finds none.
    OI_StackLock();
    for (OI_UINT16 psm = 0xC0; psm <= 0xFF; ++psm) OI_L2CAP_RegisterLePsm(psm, peerAccept);
    OI_StackUnlock();
    lowEnergyQueue().sync([&] { manager->publishPsm(&s, &heard, 1, 0, false, {}); });
    const std::string last = direct.lines().back();
    EXPECT_EQ(last.substr(last.rfind(' ')), " 1102") << last;
}

TEST_F(ChannelsOverTheAir, AChannelWhoseSessionLeftWhileItOpenedIsClosed) {
    ASSERT_EQ(peer("lel2listen 95"), std::vector<std::string>{"status 0"});
    DirectSession direct{"gone"};
    Session& s = direct.session;
    HeardEvents& heard = direct.heard;
    lowEnergyQueue().sync([&] {
        manager->connect(&s, &heard, 1, 0x95, {}, peerDevice);
        manager->removeSession(&s);
    });
    const std::string ind = waitPeer("lel2ind ", 10000);
    ASSERT_NE(ind, "");
    EXPECT_NE(waitPeer("ind " + std::to_string(field(ind, 1)) + " ", 10000), "") << "the channel stayed open";
    lowEnergyQueue().sync([&] { EXPECT_TRUE(heard.lines.empty()); });
    EXPECT_TRUE(manager->devicesWithChannels().empty());
}

TEST_F(ChannelsOverTheAir, APsmThatRequiresEncryptionRefusesAChannelOverAPlainLink) {
    LeClient app(root, "encrypted");
    checkIn(app);
    app.send(25, "{\"kRKMsgArgPSM\":137,\"kRKMsgArgRequiresEncryption\":1,\"kRKMsgArgOptions\":{}}");
    ASSERT_EQ(args(app.next(38)).getInt64(kRKMsgArgResult), 0);
    const std::vector<std::string> r = peer("lel2open 89");
    ASSERT_EQ(r.size(), 1u);
    const std::string refused = waitPeer("cfm " + std::to_string(field(r[0], 1)) + " ", 10000);
    ASSERT_NE(refused, "");
    EXPECT_NE(field(refused, 4), 0u) << refused;
    // Nothing of the refused channel is left to wait for: the unpublish is answered at once.
    app.send(26, "{\"kRKMsgArgPSM\":137}");
    EXPECT_EQ(args(app.next(39)).getInt64(kRKMsgArgResult), 0);
    app.sync();
    for (int64_t id : app.keptIds()) EXPECT_NE(id, 40) << "no channel for the client";
}

// A stop and a start of the stack (L2CAP forgets its registrations with its reset, done here by
// hand as the stack stays up): the published PSM is registered again without the session
// asking, and the channel the session opened is gone with its endpoint.
TEST_F(ChannelsOverTheAir, AfterAStackRestartPublishedPsmsAcceptAgainAndOpenedChannelsAreGone) {
    ASSERT_EQ(peer("lel2listen 97"), std::vector<std::string>{"status 0"});
    DirectSession direct{"restart"};
    Session& s = direct.session;
    HeardEvents& heard = direct.heard;
    lowEnergyQueue().sync([&] {
        manager->publishPsm(&s, &heard, 1, 0x8B, false, {});
        manager->connect(&s, &heard, 1, 0x97, {}, peerDevice);
    });
    EXPECT_EQ(direct.waitLines(2), (std::vector<std::string>{"published 139 0", "opened 151 0 fd"}));
    EXPECT_EQ(manager->devicesWithChannels(), std::vector<LeDeviceId>{peerDevice});

    manager->stackWillStop();
    OI_StackLock();
    OI_L2CAP_DeregisterLePsm(0x8B);
    OI_StackUnlock();
    manager->stackDidStart();
    EXPECT_TRUE(manager->devicesWithChannels().empty());
    ASSERT_NE(peerOpens(0x8B), 0);
    // Not "already connected": the opened channel's endpoint went with the stop.
    lowEnergyQueue().sync([&] { manager->connect(&s, &heard, 1, 0x97, {}, peerDevice); });
    const std::vector<std::string> after = direct.waitLines(4);
    ASSERT_EQ(after.size(), 4u);
    std::vector<std::string> tail(after.begin() + 2, after.end());
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"opened 139 0 fd", "opened 151 0 fd"}));
}

}  // namespace
