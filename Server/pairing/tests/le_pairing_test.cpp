// LE pairing through the daemon's LE security manager, against a second host stack over the
// virtual air: the peer (a second process) runs the stack's test security owner with the
// capabilities each case gives it, our side runs the manager with a pairing agent that the
// test answers, and the link's device is the LE device manager's own record of the peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/LeServices.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/managers/DeviceManager.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/SecurityManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/keychain/Keychain.h"
#include "testing/scratch/LogSearch.h"
#include "testing/scratch/SqliteLockHolder.h"
#include "stack/hci/hci_connection.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_whitelist.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

const bool kOwnerVerbs = leowner::registerPeerVerbs();

LeDeviceAddress leAddress(const std::vector<OI_UINT8>& raw) {
    LeDeviceAddress a;
    a.type = raw[0];
    std::copy(raw.begin() + 1, raw.end(), a.bytes.begin());
    return a;
}

// The LE connection manager as far as the flows use it, over the test's own stack: the peer's
// link by its address, white-list connections, disconnections it was asked for.
class StackConnections : public LeConnectionManagerApi {
  public:
    explicit StackConnections(std::vector<OI_UINT8> address) : address_(std::move(address)) {}
    LeDeviceId device;

    std::optional<LeDeviceId> deviceForAddress(const LeDeviceAddress& a) override {
        if (a == leAddress(address_)) return device;
        return std::nullopt;
    }
    OI_HCI_CONNECTION* linkOf(const LeDeviceId& d) override {
        if (d != device) return nullptr;
        OI_StackLock();
        OI_HCI_CONNECTION* l = link();
        OI_StackUnlock();
        return l;
    }
    int disconnect(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> g(m_);
        disconnects_.push_back(d);
        if (d != device) return kLeResultNotConnected;
        OI_StackLock();
        OI_HCI_CONNECTION* l = link();
        const int result = l && LE_GAP_Disconnect(l) == OI_OK ? 0 : kLeResultNotConnected;
        OI_StackUnlock();
        return result;
    }
    size_t disconnects() {
        std::lock_guard<std::mutex> g(m_);
        return disconnects_.size();
    }
    // Stack lock held.
    OI_HCI_CONNECTION* link() const {
        OI_HCI_CONNECTION* l = OI_HCI_LeConnectionFromAddr(address_.data());
        return l && !l->le.linkGone ? l : nullptr;
    }

  private:
    std::vector<OI_UINT8> address_;
    std::mutex m_;
    std::vector<LeDeviceId> disconnects_;
};

// The pairing agent (the application manager's part): takes every device while `present`, and
// records what it is asked to show or confirm.
class TestAgent : public LePairingAgent {
  public:
    bool present = true;
    bool isPairingAgentFor(const LeDeviceId&, bool* programmatic) override {
        if (programmatic) *programmatic = true;
        return present;
    }
    void pairingRequest(const LeDeviceId&, uint32_t variant, uint32_t passkey) override {
        std::lock_guard<std::mutex> g(m_);
        requests_.push_back({variant, passkey});
    }
    struct Request {
        uint32_t variant, passkey;
    };
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }

  private:
    std::mutex m_;
    std::vector<Request> requests_;
};

// What the security listeners hear, as lines: "paired RESULT", "unpaired", "enc 0|1".
class TestListener : public LeSecurityListener {
  public:
    void pairingCompleted(const LeDeviceId&, int result) override { add("paired " + std::to_string(result)); }
    void deviceUnpaired(const LeDeviceId&) override { add("unpaired"); }
    void encryptionChanged(const LeDeviceId&, bool encrypted) override {
        add(std::string("enc ") + (encrypted ? "1" : "0"));
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> g(m_);
        return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    std::string last(const std::string& prefix) {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
            if (it->rfind(prefix, 0) == 0) return *it;
        return "";
    }

  private:
    void add(std::string l) {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(std::move(l));
    }
    std::mutex m_;
    std::vector<std::string> lines_;
};

// True when a message of the log (the text after each line's "[pid:tid] ": the time and ids
// before it hold arbitrary digits) holds `number` as a word of its own, plain or as six digits.
bool logsNumber(const std::string& log, uint32_t number) {
    char padded[16];
    std::snprintf(padded, sizeof padded, "%06u", number);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find("] ");
        const std::string message = start == std::string::npos ? line : line.substr(start + 2);
        if (zelko::testing::containsWord(message, std::to_string(number)) || zelko::testing::containsWord(message, padded))
            return true;
    }
    return false;
}

TEST(LogsNumber, FindsANumberOfItsOwnAndNotItsDigitsInsideAnother) {
    const std::string line = "2026-12-30 01:23:45.810612Z [8106:8107] ";
    EXPECT_FALSE(logsNumber(line + "handle 48106, key 81060, id 1a2b-8106-ffff", 8106));
    EXPECT_TRUE(logsNumber(line + "passkey 8106 shown", 8106));
    EXPECT_TRUE(logsNumber(line + "passkey 008106", 8106));
}

class LePairingOverTheAir : public l2captest::TwoStackFixture {
  public:
    LePairingOverTheAir() { withLe = true; }

    void SetUp() override {
        (void)kOwnerVerbs;
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        peerRaw = l2captest::leAddressOf(peerAddr);
        connections = std::make_unique<StackConnections>(peerRaw);
        installLeConnectionManager(connections.get());
        devices = LeDeviceManager::instance();
        devices->protectedCacheLoaded(0, 0);
        installLeDeviceManager(devices);
        connections->device = devices->getDeviceForAddress(leAddress(peerRaw), true, false);
        ASSERT_NE(connections->device, LeDeviceId{});
        device = connections->device;
        manager = std::make_unique<LeSecurityManager>();
        installLeSecurityManager(manager.get());
        manager->setPairingAgent(&agent);
        leSecurityListeners().addListener(&listener);
        manager->stackWillStart();
        ASSERT_TRUE(manager->isStarted());
        ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
    }
    void TearDown() override {
        if (manager) {
            manager->stackWillStop();
            lowEnergyQueue().sync([] {});
        }
        leSecurityListeners().removeListener(&listener);
        lowEnergyQueue().sync([] {
            installLeSecurityManager(nullptr);
            installLeConnectionManager(nullptr);
            installLeDeviceManager(nullptr);
        });
        manager.reset();
        TwoStackFixture::TearDown();
    }

    // Our LE link to the advertising peer, through the white list.
    void connectLe() {
        OI_StackLock();
        if (!LE_WhiteList_Contains(peerRaw.data())) LE_WhiteList_Add(peerRaw.data());
        const OI_STATUS s = LE_GAP_StartAutoConnect(0, 0);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        ASSERT_FALSE(waitPeer("leready 0", 20000).empty()) << "the peer's link did not become ready";
        ASSERT_TRUE(waitOursUntil([&] { return connections->link() != nullptr; }, 10000));
    }
    void disconnectLe() {
        ASSERT_EQ(connections->disconnect(device), 0);
        linkGone();
    }
    // Both sides saw the link go; the peer advertises again.
    void linkGone() {
        ASSERT_FALSE(waitPeer("ledisc ", 20000).empty());
        ASSERT_TRUE(waitOursUntil([&] { return connections->link() == nullptr; }, 10000));
        ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
    }
    // Pumps our stack until the listener heard `prefix` `times` times.
    bool waitListener(const std::string& prefix, size_t times = 1) {
        return waitOursUntil([&] { return listener.count(prefix) >= times; }, 20000);
    }
    bool waitRequest(size_t times = 1) {
        return waitOursUntil([&] { return agent.requests().size() >= times; }, 20000);
    }
    int onLe(const std::function<int()>& f) {
        int r = 0;
        lowEnergyQueue().sync([&] { r = f(); });
        return r;
    }
    // Asks for pairing on the LE queue, as the client message handlers do.
    int pair(bool mitm) {
        return onLe([&] { return manager->pairDevice(device, mitm, true); });
    }
    int respond(bool accept, uint32_t passkey) {
        return onLe([&] { return manager->respondToPairingRequest(device, accept, passkey); });
    }
    // A first pairing (Secure Connections, numeric comparison) of a new link, encrypted.
    void pairByNumericComparison() {
        ASSERT_EQ(peer("owner 2 32 1 65"), (std::vector<std::string>{"status 0"}));
        connectLe();
        ASSERT_EQ(pair(true), 0);
        ASSERT_TRUE(waitRequest());
        EXPECT_EQ(respond(true, 0), 0);
        ASSERT_TRUE(waitListener("paired "));
        ASSERT_EQ(listener.last("paired "), "paired 0");
        ASSERT_TRUE(waitListener("enc 1"));
    }
    bool paired() {
        return onLe([&] { return manager->isDevicePaired(device) ? 1 : 0; }) != 0;
    }

    std::vector<OI_UINT8> peerRaw;
    std::unique_ptr<StackConnections> connections;
    LeDeviceManager* devices = nullptr;
    LeDeviceId device{};
    std::unique_ptr<LeSecurityManager> manager;
    TestAgent agent;
    TestListener listener;
    tethrad_test::LogCapture log{root};
};

// Each association the peer's capabilities call for, started by us with MITM: what the agent is
// asked, how the test answers, and the key the pairing stores.
TEST_F(LePairingOverTheAir, EachAssociationPairsThroughTheAgentAndStoresItsKey) {
    struct Case {
        const char* owner;      // the peer's security owner
        uint32_t variant;       // what our agent is asked (none for Just Works)
        uint8_t ltkType;        // the stored local LTK's type
    } cases[] = {
        {"owner 2 32 1 65", 4, LE_KEY_SC_AUTHENTICATED},    // numeric comparison
        {"owner 1 16 0 65", 0, LE_KEY_LEGACY_UNAUTHENTICATED},  // legacy Just Works
        {"owner 3 16 0 65", 1, LE_KEY_LEGACY_AUTHENTICATED},    // legacy passkey: we show, the peer types
    };
    size_t done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner);
        ASSERT_EQ(peer("noowner"), std::vector<std::string>{});
        ASSERT_EQ(peer(c.owner), (std::vector<std::string>{"status 0"}));
        connectLe();
        const size_t asked = agent.requests().size();
        ASSERT_EQ(pair(true), 0);
        ASSERT_TRUE(waitRequest(asked + 1)) << "the agent was not asked";
        const TestAgent::Request r = agent.requests().back();
        EXPECT_EQ(r.variant, c.variant);
        if (c.variant == 1) {
            EXPECT_LE(r.passkey, 999999u);
            peer("passkey " + std::to_string(r.passkey));
        }
        EXPECT_EQ(respond(true, c.variant == 4 ? 0 : r.passkey), 0);
        ASSERT_TRUE(waitListener("paired ", ++done));
        EXPECT_EQ(listener.last("paired "), "paired 0");
        EXPECT_FALSE(waitPeer("paired 0", 10000).empty());
        EXPECT_TRUE(paired());
        LeSecurityKeyMapHandle keys = manager->pairedKeys(device);
        ASSERT_TRUE(keys);
        EXPECT_EQ(keys->get(kLeKeyLocalLtkType).byteAt(0), c.ltkType);
        EXPECT_EQ(manager->inProgressKeys(device), nullptr);
        // The passkey and the keys never reach the log.
        if (c.variant == 1) {
            EXPECT_FALSE(logsNumber(log.text(), r.passkey)) << r.passkey;
        }
        // Unpairing forgets the keys and, with no GATT record to delete, takes the link down.
        EXPECT_EQ(onLe([&] { return manager->unpairDevice(device); }), 0);
        ASSERT_TRUE(waitListener("unpaired", done));
        EXPECT_FALSE(paired());
        linkGone();
        peer("forget");
    }
}

// Secure Connections out-of-band pairing: the client's session gives our bundle (generated for
// every device) to the peer, or the peer's data to us, or refuses. The agent is asked with
// variant 5 and the answer goes through the session's entries.
TEST_F(LePairingOverTheAir, OutOfBandPairingTakesEitherSidesData) {
    struct Case {
        const char* name;
        bool ourBundle;   // the session generated data for all devices, and the peer has it
        bool peerData;    // the session answers with the peer's r and C
        bool spoilConfirm;
        bool accept;
        bool succeeds;
        const char* logged;  // how the answer went to the stack
    } cases[] = {
        {"our bundle for all devices", true, false, false, true, true, "with locally generated key bundle"},
        {"the peer's data", false, true, false, true, true, "with remote keys"},
        {"the peer's data with a wrong confirm value", false, true, true, true, false, "with remote keys"},
        {"refused", false, true, false, false, false, "Rejecting out-of-band pairing request"},
    };
    size_t done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session{"oob client"};
        ASSERT_EQ(peer("noowner"), std::vector<std::string>{});
        ASSERT_EQ(peer("owner 1 16 1 65"), (std::vector<std::string>{"status 0"}));
        LeOOBData remote;
        if (c.ourBundle) {
            std::optional<LeOOBData> ours;
            lowEnergyQueue().sync([&] { ours = manager->generateOOBData(&session, LeDeviceId{}); });
            ASSERT_TRUE(ours && ours->present);
            peer("oobpeer " + l2captest::hex(ours->random.data(), 16) + " " + l2captest::hex(ours->confirm.data(), 16));
            ASSERT_EQ(peer("oobflag 1"), (std::vector<std::string>{"status 0"}));
        } else {
            const std::vector<std::string> theirs = peer("oobgen");
            ASSERT_EQ(theirs.size(), 1u);
            std::istringstream line(theirs[0]);
            std::string tag, r, cv;
            line >> tag >> r >> cv;
            const l2captest::Bytes rb = l2captest::unhex(r), cb = l2captest::unhex(cv);
            ASSERT_EQ(rb.size(), 16u);
            ASSERT_EQ(cb.size(), 16u);
            remote.present = c.peerData;
            std::copy(rb.begin(), rb.end(), remote.random.begin());
            std::copy(cb.begin(), cb.end(), remote.confirm.begin());
            if (c.spoilConfirm) remote.confirm[0] ^= 1;
            peer("oobpeer - -");
            ASSERT_EQ(peer("oobflag 0"), (std::vector<std::string>{"status 0"}));
        }
        EXPECT_EQ(onLe([&] { return manager->enableOOBPairing(device, &session, true); }), 0);
        connectLe();
        const size_t asked = agent.requests().size();
        ASSERT_EQ(pair(false), 0);
        ASSERT_TRUE(waitRequest(asked + 1));
        EXPECT_EQ(agent.requests().back().variant, 5u);
        EXPECT_EQ(onLe([&] { return manager->acceptOOBPairing(&session, device, c.accept, remote); }), 0);
        EXPECT_TRUE(log.contains(c.logged));
        ASSERT_TRUE(waitListener("paired ", ++done));
        EXPECT_EQ(listener.last("paired ") == "paired 0", c.succeeds);
        EXPECT_EQ(paired(), c.succeeds);
        lowEnergyQueue().sync([&] { manager->removeSessionOOBData(&session); });
        if (c.succeeds) {
            EXPECT_EQ(onLe([&] { return manager->unpairDevice(device); }), 0);
            linkGone();
        } else if (connections->link()) {
            disconnectLe();
        } else {
            linkGone();
        }
        peer("forget");
    }
}

// A pairing that fails: answered no, a passkey the stack refuses (above 999999: cancelled), or
// no agent to ask (cancelled at the confirmation). Nothing is stored, and the listeners hear a
// result other than success.
TEST_F(LePairingOverTheAir, RefusedAndFailedPairingsStoreNothing) {
    struct Case {
        const char* name;
        bool agentPresent;
        bool accept;
        uint32_t passkey;
    } cases[] = {
        {"rejected", true, false, 0},
        {"passkey out of range", true, true, 1000000},
        {"no agent", false, true, 0},
    };
    ASSERT_EQ(peer("owner 2 32 1 65"), (std::vector<std::string>{"status 0"}));
    size_t done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent.present = c.agentPresent;
        connectLe();
        const size_t asked = agent.requests().size();
        ASSERT_EQ(pair(true), 0);
        if (c.agentPresent) {
            ASSERT_TRUE(waitRequest(asked + 1));
            EXPECT_EQ(respond(c.accept, c.passkey), 0);
        }
        ASSERT_TRUE(waitListener("paired ", ++done));
        EXPECT_NE(listener.last("paired "), "paired 0");
        if (!c.agentPresent) {
            EXPECT_EQ(agent.requests().size(), asked);
        }
        EXPECT_FALSE(paired());
        EXPECT_EQ(manager->pairedKeys(device), nullptr);
        EXPECT_EQ(manager->inProgressKeys(device), nullptr);
        if (connections->link()) disconnectLe();
        else linkGone();
    }
}

// The peer's Security Request is taken only when there is an agent: without one the peer's
// pairing fails at once; with one the pairing runs.
TEST_F(LePairingOverTheAir, APeersSecurityRequestNeedsAnAgent) {
    ASSERT_EQ(peer("owner 1 16 1 65"), (std::vector<std::string>{"status 0"}));
    connectLe();
    manager->setPairingAgent(nullptr);
    ASSERT_EQ(peer("pair 0"), (std::vector<std::string>{"status 0"}));
    const std::string refused = waitPeer("paired ", 20000);
    EXPECT_FALSE(refused.empty());
    EXPECT_NE(refused, "paired 0");
    EXPECT_TRUE(log.contains("Ignoring security request as there is no listener"));
    // Our own report of the refusal can come after the peer heard it: the next pairing's count
    // starts once it is in.
    ASSERT_TRUE(waitListener("paired "));
    EXPECT_NE(listener.last("paired "), "paired 0");
    EXPECT_FALSE(paired());

    manager->setPairingAgent(&agent);
    const size_t before = listener.count("paired ");
    ASSERT_EQ(peer("pair 0"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitRequest());
    EXPECT_EQ(agent.requests().back().variant, 0u);  // Just Works: the user only confirms
    EXPECT_EQ(respond(true, 0), 0);
    ASSERT_TRUE(waitListener("paired ", before + 1));
    EXPECT_EQ(listener.last("paired "), "paired 0");
    EXPECT_TRUE(paired());
}

// With the peer as master its Pairing Request reaches us: denied without an agent, taken with one.
TEST_F(LePairingOverTheAir, APeersPairingRequestNeedsAnAgent) {
    ASSERT_EQ(peer("owner 1 16 1 65"), (std::vector<std::string>{"status 0"}));
    ASSERT_EQ(peer("adv off"), (std::vector<std::string>{"status 0"}));
    for (const bool withAgent : {false, true}) {
        SCOPED_TRACE(withAgent ? "agent" : "no agent");
        manager->setPairingAgent(withAgent ? &agent : nullptr);
        OI_StackLock();
        const OI_STATUS adv = l2captest::advertiseRaw(true);
        OI_StackUnlock();
        ASSERT_EQ(adv, OI_OK);
        ASSERT_EQ(peer("leconnect"), (std::vector<std::string>{"status 0"}));
        ASSERT_FALSE(waitPeer("leready 0", 20000).empty());
        ASSERT_TRUE(waitOursUntil([&] { return connections->link() != nullptr; }, 10000));
        const size_t before = listener.count("paired ");
        ASSERT_EQ(peer("pair 0"), (std::vector<std::string>{"status 0"}));
        if (withAgent) {
            ASSERT_TRUE(waitRequest());
            EXPECT_EQ(respond(true, 0), 0);
            ASSERT_TRUE(waitListener("paired ", before + 1));
            EXPECT_EQ(listener.last("paired "), "paired 0");
            EXPECT_TRUE(paired());
        } else {
            const std::string refused = waitPeer("paired ", 20000);
            EXPECT_FALSE(refused.empty());
            EXPECT_NE(refused, "paired 0");
            EXPECT_TRUE(log.contains("Received a pairing request from device"));
            EXPECT_TRUE(log.contains("as there's no one to handle the request"));
            EXPECT_TRUE(agent.requests().empty());
            EXPECT_FALSE(paired());
        }
        ASSERT_EQ(peer("ledisconnect"), (std::vector<std::string>{"status 0"}));
        ASSERT_FALSE(waitPeer("ledisc ", 20000).empty());
        ASSERT_TRUE(waitOursUntil([&] { return connections->link() == nullptr; }, 10000));
    }
}

// A paired device's next link is encrypted with the stored key: no agent request, no pairing.
TEST_F(LePairingOverTheAir, AReconnectionEncryptsWithTheStoredKey) {
    pairByNumericComparison();
    if (HasFatalFailure()) return;
    disconnectLe();

    const size_t encrypted = listener.count("enc 1");
    connectLe();
    ASSERT_TRUE(waitListener("enc 1", encrypted + 1));
    EXPECT_EQ(agent.requests().size(), 1u);
    EXPECT_EQ(listener.count("paired "), 1u);
    EXPECT_EQ(connections->disconnects(), 1u);  // only the test's own
}

// The keys of a pairing outlive the manager: a new one (the daemon started again) loads them from
// the keychain store and the reconnection encrypts with them, with no second pairing. The store
// holds a sealed item for the device; unpairing removes it, and the next manager has nothing.
TEST_F(LePairingOverTheAir, APairingsKeysOutliveTheManagerUntilUnpaired) {
    pairByNumericComparison();
    if (HasFatalFailure()) return;
    lowEnergyQueue().sync([] {});  // the keychain write
    const ByteBuffer ltk = manager->pairedKeys(device)->get(kLeKeyLocalLtk);
    ASSERT_EQ(ltk.length(), 16u);
    disconnectLe();

    const std::string account = leAddressToString(devices->getDeviceAddress(device));
    const std::string rows = zelko::testing::sqliteShell(platform::keychain::storePath(), "SELECT service, account, agrp FROM genp WHERE service = 'BluetoothLE'");
    EXPECT_EQ(rows, "BluetoothLE|" + account + "|com.zelko.bluetooth\n");
    const std::string dump = zelko::testing::sqliteShell(platform::keychain::storePath(), "SELECT hex(data) FROM genp");
    std::string ltkHex;
    for (uint32_t i = 0; i < 16; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", ltk.byteAt(i));
        ltkHex += two;
    }
    EXPECT_EQ(dump.find(ltkHex), std::string::npos);

    auto restart = [&] {
        manager->stackWillStop();
        lowEnergyQueue().sync([] { installLeSecurityManager(nullptr); });
        manager.reset();
        manager = std::make_unique<LeSecurityManager>();
        installLeSecurityManager(manager.get());
        manager->setPairingAgent(&agent);
        lowEnergyQueue().sync([&] { manager->registerForKeychainNotifications(); });
        manager->stackWillStart();
        ASSERT_TRUE(manager->isStarted());
        lowEnergyQueue().sync([&] { manager->stackDidStart(); });
    };
    restart();
    ASSERT_TRUE(paired());
    const size_t encrypted = listener.count("enc 1");
    connectLe();
    ASSERT_TRUE(waitListener("enc 1", encrypted + 1));
    EXPECT_EQ(agent.requests().size(), 1u);
    EXPECT_EQ(listener.count("paired "), 1u);

    EXPECT_EQ(onLe([&] { return manager->unpairDevice(device); }), 0);
    ASSERT_TRUE(waitListener("unpaired"));
    linkGone();
    EXPECT_EQ(zelko::testing::sqliteShell(platform::keychain::storePath(), "SELECT count(*) FROM genp WHERE service = 'BluetoothLE'"), "0\n");
    restart();
    EXPECT_FALSE(paired());
}

// The stack's pairing statuses as the clients see them.
TEST(LeSecurityResults, StackStatusesMapToClientResults) {
    const std::pair<uint16_t, int> cases[] = {
        {0, 0},      {4805, 170}, {4807, 171}, {4808, 168}, {4809, 167}, {4818, 173},
        {4819, 174}, {4824, 175}, {4825, 176}, {4827, 172}, {4815, 1},   {101, 1},
    };
    for (const auto& [status, result] : cases) EXPECT_EQ(LeSecurityManager::resultForStatus(status), result) << status;
}

// Which stored keys answer the controller's LTK request, and with what size and type.
TEST(LeLtkMatch, StoredRandAndEdivDecide) {
    const std::array<uint8_t, 8> zero{}, rand{1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t ediv[2] = {0x34, 0x12}, shortEdiv[1] = {0x34};
    const uint8_t storedRand[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        int ltkType;  // -1: no stored type
        bool withEdiv, withRand, shortValue;
        std::array<uint8_t, 8> rand;
        uint16_t ediv;
        bool match;
    } cases[] = {
        {"SC key, no EDIV or Rand", LE_KEY_SC_AUTHENTICATED, false, false, false, rand, 0x1234, true},
        {"legacy key, request of zeros", LE_KEY_LEGACY_AUTHENTICATED, false, false, false, zero, 0, true},
        {"legacy key, request with a Rand", LE_KEY_LEGACY_AUTHENTICATED, false, false, false, rand, 0, false},
        {"stored EDIV and Rand, same", LE_KEY_LEGACY_AUTHENTICATED, true, true, false, rand, 0x1234, true},
        {"stored EDIV and Rand, other EDIV", LE_KEY_LEGACY_AUTHENTICATED, true, true, false, rand, 0, false},
        {"stored EDIV and Rand, zero Rand", LE_KEY_LEGACY_AUTHENTICATED, true, true, false, zero, 0x1234, false},
        {"only an EDIV", LE_KEY_LEGACY_AUTHENTICATED, true, false, false, zero, 0x1234, false},
        {"a short stored EDIV", LE_KEY_LEGACY_AUTHENTICATED, true, true, true, rand, 0x34, false},
        {"zeros but no stored type", -1, false, false, false, zero, 0, false},
    };
    for (const Case& c : cases) {
        LeSecurityKeyMap keys;
        const uint8_t size = 16;
        keys.set(kLeKeyLocalLtkLength, &size, 1);
        if (c.ltkType >= 0) {
            const uint8_t t = static_cast<uint8_t>(c.ltkType);
            keys.set(kLeKeyLocalLtkType, &t, 1);
        }
        if (c.withEdiv) keys.set(kLeKeyLocalEdiv, c.shortValue ? shortEdiv : ediv, c.shortValue ? 1 : 2);
        if (c.withRand) keys.set(kLeKeyLocalRand, storedRand, 8);
        uint8_t gotSize = 99, gotType = 99;
        EXPECT_EQ(LeSecurityManager::matchLocalLtk(keys, c.rand, c.ediv, &gotSize, &gotType), c.match) << c.name;
        EXPECT_EQ(gotSize, c.match ? 16 : 0) << c.name;
        EXPECT_EQ(gotType, c.match ? c.ltkType : 0) << c.name;
    }
}

// Outcomes the stack reports for the peer's address, handled as on the LE queue.
// A device of another maker that derives too: with "EnableCrossTransportKeyDeriv3rdParty" on, the
// manager's SMP agrees to derive in the Secure Connections pairing, keeps key 16 and hands the
// classic security manager the derived key, the same as the peer derives (authenticated: type
// 5); off, the pairing agrees to nothing and no classic key appears.
TEST_F(LePairingOverTheAir, AThirdPartyPeerGetsADerivedClassicKeyOnlyWithTheSetting) {
    BD_ADDR bd = peerAddr;
    Device* classic = DeviceManager::instance()->getDevice(bd, true);
    ASSERT_NE(classic, nullptr);
    ASSERT_EQ(peer("derivation 1"), (std::vector<std::string>{"status 0"}));
    ASSERT_EQ(peer("owner 2 32 1 65"), (std::vector<std::string>{"status 0"}));
    size_t round = 0;
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "setting on" : "setting off");
        ++round;
        DebugSettings::instance()->setBool("LE", "EnableCrossTransportKeyDeriv3rdParty", on);
        manager->registerForKeychainNotifications();
        (void)SecurityManager::instance()->removeDerivedLinkKey(bd);
        connectLe();
        ASSERT_EQ(pair(true), 0);
        ASSERT_TRUE(waitRequest(round));
        EXPECT_EQ(respond(true, 0), 0);
        ASSERT_TRUE(waitListener("paired ", round));
        ASSERT_EQ(listener.last("paired "), "paired 0");
        LeSecurityKeyMapHandle keys = manager->pairedKeys(device);
        ASSERT_TRUE(keys);
        EXPECT_EQ(keys->has(kLeKeyDeriveLinkKey), on);
        LinkKey derived;
        const auto have = [&] { return SecurityManager::instance()->getDerivedLinkKey(classic, derived) == 0; };
        if (on) waitOursUntil(have, 10000);
        EXPECT_EQ(have(), on);
        if (on && have()) {
            EXPECT_EQ(derived.type, 5) << "from an authenticated LTK";
            // On a wrist device a derived key secures the classic link but is no pairing.
            EXPECT_FALSE(SecurityManager::instance()->isDevicePaired(classic));
            EXPECT_EQ(peer("linkkey"),
                      (std::vector<std::string>{"linkkey 5 " + l2captest::hex(derived.bytes.data(), 16)}));
        }
        // The controller's link key request for the peer is answered with the derived key while
        // the LE pairing lasts, and with none once it is gone: a classic link to the peer is not
        // authenticated with it.
        OI_LINK_KEY_INFO asked{};
        EXPECT_EQ(SecurityManager::instance()->linkKeyRequest(bd, &asked), on);
        EXPECT_EQ(onLe([&] { return manager->unpairDevice(device); }), 0);
        EXPECT_FALSE(have()) << "the derived key outlived the LE pairing";
        EXPECT_FALSE(SecurityManager::instance()->linkKeyRequest(bd, &asked));
        ASSERT_TRUE(waitListener("unpaired", round));
        linkGone();
        peer("forget");
    }
    (void)SecurityManager::instance()->removeDerivedLinkKey(bd);
    DebugSettings::instance()->setBool("LE", "EnableCrossTransportKeyDeriv3rdParty", false);
    manager->registerForKeychainNotifications();
}

class LePairingOutcomes : public LePairingOverTheAir {
  public:
    LeDeviceAddress peerAddress() { return leAddress(peerRaw); }
};

TEST_F(LePairingOutcomes, APairingWithoutKeysStoresOnlyItsMarkAndIsNotAPairing) {
    lowEnergyQueue().sync([&] { manager->pairingCompleted(peerAddress(), LeDeviceAddress{}, 0, ""); });
    ASSERT_TRUE(waitListener("paired "));
    EXPECT_EQ(listener.last("paired "), "paired 0");
    LeSecurityKeyMapHandle keys = manager->pairedKeys(device);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->keys().size(), 1u);
    EXPECT_EQ(keys->get(kLeKeyNoKeysDistributed).byteAt(0), 1);
    EXPECT_FALSE(paired());
    EXPECT_EQ(onLe([&] { return manager->unpairDevice(device); }), 0);
    ASSERT_TRUE(waitListener("unpaired"));
    EXPECT_TRUE(log.contains("isn't paired"));
    EXPECT_EQ(connections->disconnects(), 0u);
}

TEST_F(LePairingOutcomes, AlreadyPairedUnderAKnownIdentityLinksTheTwoDevices) {
    LeDeviceAddress identity;
    identity.bytes = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x99};
    const LeDeviceId known = devices->getDeviceForAddress(identity, true, false);
    ASSERT_NE(known, LeDeviceId{});
    ASSERT_NE(known, device);
    lowEnergyQueue().sync([&] { manager->pairingCompleted(peerAddress(), identity, 4808, ""); });
    ASSERT_TRUE(waitListener("paired "));
    EXPECT_EQ(listener.last("paired "), "paired 168");
    EXPECT_EQ(devices->getOriginalIdentifier(device), known);
    EXPECT_EQ(manager->pairedKeys(device), nullptr);
}

TEST_F(LePairingOutcomes, EncryptionNoPairingExplainsTakesTheLinkDown) {
    ASSERT_EQ(peer("owner 1 16 1 65"), (std::vector<std::string>{"status 0"}));
    connectLe();
    lowEnergyQueue().sync([&] { manager->encryptionChanged(peerAddress(), 0, true, false); });
    EXPECT_EQ(connections->disconnects(), 1u);
    linkGone();
    EXPECT_TRUE(log.contains("Unexpected encryption state for device"));
}

TEST_F(LePairingOutcomes, UnpairingOneOfTwoDevicesOfOneAddressLeavesTheKeychain) {
    auto withLtk = [] {
        auto keys = std::make_shared<LeSecurityKeyMap>();
        const uint8_t ltk[16] = {7};
        keys->set(kLeKeyLocalLtk, ltk, 16);
        return keys;
    };
    LeDeviceAddress other;
    other.bytes = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x98};
    const LeDeviceId twin = devices->getDeviceForAddress(other, true, false);
    devices->setResolvedAddress(twin, peerAddress());
    // The device manager outlives the test: the peer's address must not stay the twin's, or the
    // next test's peer device is the twin.
    struct GiveBack {
        LeDeviceManager* devices;
        LeDeviceId twin;
        LeDeviceAddress own;
        ~GiveBack() { devices->setResolvedAddress(twin, own); }
    } giveBack{devices, twin, other};
    manager->setPairedKeys(device, withLtk());
    manager->setPairedKeys(twin, withLtk());
    EXPECT_EQ(onLe([&] { return manager->unpairDevice(device); }), 0);
    ASSERT_TRUE(waitListener("unpaired"));
    EXPECT_TRUE(log.contains("Found multiple paired devices referencing address"));
    EXPECT_FALSE(paired());
    EXPECT_NE(manager->pairedKeys(twin), nullptr);
}

// The keys a cloud pairing agreement hands over: both LTKs, their lengths and types, EDIV and
// Rand, the peer's IRK and its address.
LeSecurityKeyMap cloudKeys(const LeDeviceAddress& address) {
    LeSecurityKeyMap keys;
    std::vector<uint8_t> ltk(16, 0x3C), irk(16, 0x5A), zero(8, 0);
    const uint8_t length = 16, type = 3;
    keys.set(kLeKeyRemoteLtk, ltk.data(), 16);
    keys.set(kLeKeyLocalLtk, ltk.data(), 16);
    for (int t : {kLeKeyRemoteLtkLength, kLeKeyLocalLtkLength}) keys.set(t, &length, 1);
    for (int t : {kLeKeyRemoteLtkType, kLeKeyLocalLtkType}) keys.set(t, &type, 1);
    for (int t : {kLeKeyRemoteEdiv, kLeKeyLocalEdiv}) keys.set(t, zero.data(), 2);
    for (int t : {kLeKeyRemoteRand, kLeKeyLocalRand}) keys.set(t, zero.data(), 8);
    keys.set(kLeKeyRemoteIrk, irk.data(), 16);
    uint8_t raw[7] = {address.type};
    std::copy(address.bytes.begin(), address.bytes.end(), raw + 1);
    keys.set(kLeKeyRemoteAddress, raw, 7);
    return keys;
}

TEST_F(LePairingOutcomes, ACloudPairedDeviceIsRecordedAsAPairingUnderItsCloudIdentifier) {
    LeDeviceAddress address;
    address.bytes = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x90};
    const LeSecurityKeyMap keys = cloudKeys(address);
    LeDeviceId cloud{};
    ASSERT_EQ(onLe([&] { return manager->addCloudPairedDevice(&cloud, address, "laptop", keys, "laptop-id") ? 1 : 0; }), 1);
    ASSERT_TRUE(waitListener("paired "));
    EXPECT_EQ(listener.last("paired "), "paired 0");
    EXPECT_EQ(cloud, devices->getDeviceForAddress(address, false, false));
    EXPECT_EQ(devices->getName(cloud), "laptop");
    EXPECT_EQ(devices->getHelvarIdentifier(cloud), "laptop-id");
    EXPECT_EQ(onLe([&] { return manager->isDevicePaired(cloud) ? 1 : 0; }), 1);
    ASSERT_TRUE(manager->pairedKeys(cloud));
    EXPECT_EQ(manager->pairedKeys(cloud)->keys(), keys.keys());
    // The keychain write is a task of its own; the LTK then reads back from it.
    LeSecurityKeyMapHandle stored;
    ASSERT_TRUE(waitOursUntil([&] {
        onLe([&] { stored = manager->readKeysFromKeychain(address); return 0; });
        return stored && stored->get(kLeKeyLocalLtk) == keys.get(kLeKeyLocalLtk);
    }, 20000));
    // No classic key is derived from a cloud pairing's LTK.
    EXPECT_TRUE(log.contains("not applicable for cloud paired devices"));

    EXPECT_EQ(onLe([&] { return manager->unpairDeviceWithHelvarIdentifier("laptop-id") ? 1 : 0; }), 1);
    ASSERT_TRUE(waitListener("unpaired"));
    EXPECT_EQ(onLe([&] { return manager->isDevicePaired(cloud) ? 1 : 0; }), 0);
    EXPECT_EQ(onLe([&] { return manager->unpairDeviceWithHelvarIdentifier("laptop-id") ? 1 : 0; }), 0);
}

TEST_F(LePairingOutcomes, CloudKeysThatCannotBeUsedStoreNothing) {
    LeDeviceAddress address;
    address.bytes = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x91};
    const std::vector<uint8_t> bytes(17, 0x11);
    struct Case {
        const char* what;
        std::function<void(LeSecurityKeyMap&)> change;
        std::string identifier = "peer-id";
    };
    const uint8_t tooLong = 17, tooShort = 6;
    const std::vector<Case> cases = {
        {"LTK of 15 bytes", [&](LeSecurityKeyMap& k) { k.set(kLeKeyRemoteLtk, bytes.data(), 15); }},
        {"local LTK of 17 bytes", [&](LeSecurityKeyMap& k) { k.set(kLeKeyLocalLtk, bytes.data(), 17); }},
        {"EDIV of 3 bytes", [&](LeSecurityKeyMap& k) { k.set(kLeKeyRemoteEdiv, bytes.data(), 3); }},
        {"Rand of 7 bytes", [&](LeSecurityKeyMap& k) { k.set(kLeKeyLocalRand, bytes.data(), 7); }},
        {"IRK of 15 bytes", [&](LeSecurityKeyMap& k) { k.set(kLeKeyRemoteIrk, bytes.data(), 15); }},
        {"address of 6 bytes", [&](LeSecurityKeyMap& k) { k.set(kLeKeyRemoteAddress, bytes.data(), 6); }},
        {"LTK length 17", [&](LeSecurityKeyMap& k) { k.set(kLeKeyRemoteLtkLength, &tooLong, 1); }},
        {"LTK length 6", [&](LeSecurityKeyMap& k) { k.set(kLeKeyLocalLtkLength, &tooShort, 1); }},
        {"LTK length of 2 bytes", [&](LeSecurityKeyMap& k) { k.set(kLeKeyLocalLtkLength, bytes.data(), 2); }},
        {"LTK without its length", [&](LeSecurityKeyMap& k) { k.remove(kLeKeyRemoteLtkLength); }},
        {"a signing key", [&](LeSecurityKeyMap& k) { k.set(kLeKeyRemoteCsrk, bytes.data(), 16); }},
        {"no LTK and no IRK", [&](LeSecurityKeyMap& k) {
             for (int t : {kLeKeyRemoteLtk, kLeKeyRemoteLtkLength, kLeKeyLocalLtk, kLeKeyLocalLtkLength, kLeKeyRemoteIrk}) k.remove(t);
         }},
        {"no cloud identifier", [](LeSecurityKeyMap&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LeSecurityKeyMap keys = cloudKeys(address);
        c.change(keys);
        LeDeviceId out{};
        EXPECT_EQ(onLe([&] { return manager->addCloudPairedDevice(&out, address, "peer", keys, c.identifier) ? 1 : 0; }), 0);
        EXPECT_EQ(out, LeDeviceId{});
        EXPECT_TRUE(log.contains("Cloud paired device not added"));
    }
    EXPECT_EQ(listener.count("paired "), 0u);
    const LeDeviceId never = devices->getDeviceForAddress(address, false, false);
    EXPECT_TRUE(never == LeDeviceId{} || !manager->pairedKeys(never));
    // Only the IRK and the address: stored, resolvable, but no pairing (no LTK).
    LeSecurityKeyMap identityOnly;
    identityOnly.set(kLeKeyRemoteIrk, bytes.data(), 16);
    identityOnly.set(kLeKeyRemoteAddress, cloudKeys(address).get(kLeKeyRemoteAddress));
    LeDeviceId cloud{};
    ASSERT_EQ(onLe([&] { return manager->addCloudPairedDevice(&cloud, address, "peer", identityOnly, "peer-id") ? 1 : 0; }), 1);
    ASSERT_TRUE(waitListener("paired "));
    EXPECT_EQ(onLe([&] { return manager->isDevicePaired(cloud) ? 1 : 0; }), 0);
    ASSERT_TRUE(manager->pairedKeys(cloud));
    EXPECT_EQ(manager->pairedKeys(cloud)->get(kLeKeyRemoteIrk).length(), 16u);
    // Not a pairing, so its cloud identifier does not find it; unpairing the device does.
    EXPECT_EQ(onLe([&] { return manager->unpairDeviceWithHelvarIdentifier("peer-id") ? 1 : 0; }), 0);
    EXPECT_EQ(onLe([&] { return manager->unpairDevice(cloud); }), 0);
    ASSERT_TRUE(waitListener("unpaired"));
}

}  // namespace
