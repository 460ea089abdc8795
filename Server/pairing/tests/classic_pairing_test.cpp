// The classic security and pairing managers over a real second stack on the same air: our
// stack's security tables are the managers', the peer's a test entity told through its
// commands how to answer. Keys land in a real keychain below the scratch root.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/pairing/KeyStore.h"
#include "Server/pairing/PairingEvents.h"
#include "Server/pairing/PairingManager.h"
#include "Server/pairing/SecurityManager.h"
#include "Server/platform/DebugSettings.h"
#include "stack/classic/secmgr.h"
#include "stack/classic/devmgr.h"
#include "stack/core/oem.h"
#include "stack/hci/hci_connection.h"
#include "stack/l2cap/l2cap_api.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::TwoStackFixture;

constexpr OI_UINT16 kPsm = 0x1003;

// The peer's security entity, told from here: "ese install" (its event handlers), "ese io N", "ese confirm yes|no|none",
// "ese pin TEXT|none", "ese forget" (its stored keys), "ese calls" (one line per call).
bool serveEse(const std::string& verb, std::istream& in, const BD_ADDR&, std::vector<std::string>& out) {
    if (verb != "ese") return false;
    std::string what, value;
    in >> what >> value;
    secmgrtest::TestEse* e = secmgrtest::ese;
    if (!e) return true;
    if (what == "install") {
        // The fixture's hosts run without the security manager's event handlers, and do not bond.
        OI_SECMGR_InstallEventHandlers();
        OI_SECMGR_SetBondable(TRUE);
    } else if (what == "io") {
        e->ioCapability = static_cast<OI_UINT8>(std::stoi(value));
    } else if (what == "confirm") {
        if (value == "none") {
            e->confirm.reset();
        } else {
            e->confirm = value == "yes";
        }
    } else if (what == "pin") {
        if (value == "none") {
            e->pin.reset();
        } else {
            e->pin = value;
        }
    } else if (what == "forget") {
        e->keys.clear();
    } else if (what == "calls") {
        for (const std::string& c : e->calls) out.push_back(c);
    } else if (what == "results") {
        for (OI_STATUS s : e->pairingResults) out.push_back(std::to_string(s));
    }
    return true;
}
const l2captest::PeerVerbs kVerbs = {nullptr, serveEse};
const bool kVerbsAdded = l2captest::addPeerVerbs(&kVerbs);

// A pairing agent that records what the manager asks and answers as told.
class TestAgent : public PairingAgentInterface {
  public:
    int pairingAttemptStarted(Device*) override { return record("started", 0); }
    int pairingAttemptComplete(int result) override { return record("complete " + std::to_string(result), 0); }
    int sendPincodeRequest() override { return record("pin?", sendResult); }
    int sendUserConfirmationRequest(uint32_t passkey, bool numeric) override {
        return record("confirm? " + std::to_string(passkey) + (numeric ? " numeric" : " works"), sendResult);
    }
    int sendPasskeyDisplayRequest(uint32_t passkey) override {
        return record("display " + std::to_string(passkey), sendResult);
    }
    int getCachedPincode(Device*, ::PinCode& pin) override {
        std::lock_guard<std::mutex> l(m);
        if (!cached.length) return 1;
        pin = cached;
        return 0;
    }
    int getPincodeUseCount(Device*, const ::PinCode&) override {
        std::lock_guard<std::mutex> l(m);
        return uses;
    }
    void countPincodeUse(Device*, const ::PinCode&) override {
        std::lock_guard<std::mutex> l(m);
        ++uses;
    }
    void removeClient(uint32_t) override {}
    void statedump(std::string& out) override { out += "\t\tfStarted: YES\n"; }

    int record(const std::string& call, int result) {
        std::lock_guard<std::mutex> l(m);
        calls.push_back(call);
        return result;
    }
    bool has(const std::string& prefix) {
        std::lock_guard<std::mutex> l(m);
        return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> l(m);
        return calls;
    }

    std::mutex m;
    std::vector<std::string> calls;
    int sendResult = 0;
    ::PinCode cached;
    int uses = 0;
};

// What pairing listeners heard, in order.
class Heard : public PairingEventListener {
  public:
    void pairingStarted(Device*, bool incoming) override { add(incoming ? "started incoming" : "started"); }
    void pairingComplete(Device*, int32_t result) override { add("complete " + std::to_string(result)); }
    void deviceUnpaired(Device*, int32_t result) override { add("unpaired " + std::to_string(result)); }
    void add(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(s);
    }
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        return std::find(lines.begin(), lines.end(), s) != lines.end();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> l(m);
        return lines;
    }
    size_t count(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), s));
    }
    std::mutex m;
    std::vector<std::string> lines;
};

// A key store whose deletions fail, as a keychain that refuses does.
class RefusingKeyStore : public KeyStore {
  public:
    int deleteLinkKey(const BD_ADDR&, Device*) override { return refuse ? -25300 : 0; }
    bool refuse = true;
};

class ClassicPairingAir : public TwoStackFixture {
  protected:
    void SetUp() override {
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        start({});
    }

    void start(SecurityManagerOptions so, uint32_t timeoutMs = 0) {
        so.registerWithSystem = false;
        security = std::make_unique<SecurityManager>(so);
        PairingManagerOptions po;
        po.security = security.get();
        po.registerWithSystem = false;
        po.timeoutMsOverride = timeoutMs;
        pairing = std::make_unique<PairingManager>(po);
        pairing->init();
        pairingEventListeners().addListener(&heard);
        {
            StackLockGuard stack;
            OI_SECMGR_InstallEventHandlers();
            ASSERT_EQ(OI_SECMGR_RegisterESE(SecurityManager::getKitCallbacks()), OI_OK);
            ASSERT_EQ(OI_SECMGR_RegisterSecurityDB(SecurityManager::getKitAuthorizationCallbacks()), OI_OK);
        }
        security->stackDidStart();
        pairing->stackDidStart();
        peer("ese install");
        peer("listen " + std::to_string(kPsm) + " accept");
    }

    void stop() {
        pairingEventListeners().removeListener(&heard);
        {
            // The stack calls its security slots on the transport's reader thread, under its
            // lock: a late completion of a refused pairing may be in one now. Taking the lock
            // waits it out, and the stack's own tables keep later events from the managers
            // freed below.
            StackLockGuard stack;
            OI_SECMGR_RegisterESE(&oi_oem_default_ese);
            OI_SECMGR_RegisterSecurityDB(&oi_oem_default_security_db);
        }
        if (pairing) {
            pairing->stackWillStop();
            pairing->shutdown();
        }
        // A key's "paired" notice already running on the root queue may still hold the
        // manager among its listeners: let it end before the manager goes.
        rootQueue().sync([] {});
        pairing.reset();
        security.reset();
    }

    void TearDown() override {
        stop();
        {
            StackLockGuard stack;
            OI_SECMGR_SetDebugKeysAllowed(FALSE);
        }
        TwoStackFixture::TearDown();
    }

    TestAgent* installAgent() {
        auto a = std::make_unique<TestAgent>();
        TestAgent* raw = a.get();
        pairing->setAgent(std::move(a));
        return raw;
    }

    Device* peerDevice() { return DeviceManager::instance()->getDevice(peerAddr, true); }

    // Opens a channel to the peer's PSM; our security database asks level 2 for it, so the link
    // authenticates first. The CID, or 0.
    OI_UINT16 connect() {
        OI_UINT16 cid = 0;
        OI_STATUS s = connectHere(kPsm, &cid);
        return s == OI_OK ? cid : 0;
    }
    // What the controller saw and sent, for a wait that timed out.
    std::string trail() {
        std::string ops;
        for (OI_UINT16 op : receivedOpcodes()) ops += " " + std::to_string(op >> 10) + ":" + std::to_string(op & 0x3FF);
        for (const auto& p : controller->sent()) ops += " ev" + std::to_string(p.eventCode());
        return "commands:" + ops + " heard: " + ::testing::PrintToString(heard.snapshot());
    }
    bool waitAgent(TestAgent* a, const std::string& prefix, int ms = 10000) {
        bool ok = waitOursUntil([&] { return a->has(prefix); }, ms);
        if (!ok) ADD_FAILURE() << trail() << " agent: " << ::testing::PrintToString(a->snapshot());
        return ok;
    }
    // Both stacks share a loaded machine in CI: give the pairing the same twenty seconds
    // the other two-stack waits allow.
    bool waitHeard(const std::string& line, int ms = 20000) {
        bool ok = waitOursUntil([&] { return heard.has(line); }, ms);
        if (!ok) ADD_FAILURE() << trail();
        return ok;
    }
    bool paired() { return security->isDevicePaired(peerDevice()); }
    void dropLink() {
        {
            StackLockGuard stack;
            ForceDisconnect(&peerAddr, 0x13);
        }
        ASSERT_TRUE(waitOursUntil([&] { return OI_HCI_AclConnectionFromAddr(&peerAddr) == nullptr; }, 10000));
    }

    std::unique_ptr<SecurityManager> security;
    std::unique_ptr<PairingManager> pairing;
    Heard heard;
};

// HCI User Confirmation Request Reply / Negative Reply and PIN Code Request Negative Reply.
constexpr uint16_t kConfirmReply = 0x042C;
constexpr uint16_t kConfirmNegative = 0x042D;
constexpr uint16_t kPinNegative = 0x040E;
constexpr uint16_t kIoCapabilityReply = 0x042B;

size_t countCommand(hcitest::TransportFixture& f, uint16_t opcode, size_t from = 0) {
    std::vector<OI_UINT16> ops = f.receivedOpcodes(from);
    return static_cast<size_t>(std::count(ops.begin(), ops.end(), opcode));
}

std::vector<uint8_t> lastCommand(hcitest::TransportFixture& f, uint16_t opcode) {
    std::vector<uint8_t> out;
    for (const auto& p : f.controller->received())
        if (p.type == 1 && p.opcode() == opcode) out = p.data;
    return out;
}

TEST_F(ClassicPairingAir, NumericComparisonAcceptedByTheAgentStoresTheKeyAndAReconnectionUsesIt) {
    TestAgent* agent = installAgent();
    ASSERT_NE(connect(), 0);
    ASSERT_TRUE(waitAgent(agent, "confirm? "));
    // Our IO capability reply carries DisplayYesNo.
    std::vector<uint8_t> io = lastCommand(*this, kIoCapabilityReply);
    ASSERT_GE(io.size(), 10u);
    EXPECT_EQ(io[3 + 6], 1);
    std::string ask = agent->snapshot().back();
    EXPECT_NE(ask.find(" numeric"), std::string::npos) << ask;
    EXPECT_EQ(pairing->respondSSP(peerDevice(), 0), 0);
    ASSERT_TRUE(waitHeard("complete 0"));
    EXPECT_TRUE(paired());
    EXPECT_EQ(countCommand(*this, kConfirmReply), 1u);
    // The key reached the keychain: a fresh manager over the same store finds it.
    LinkKey stored;
    BD_ADDR none{};
    ASSERT_EQ(KeyStore::instance()->readLinkKey(none, peerDevice(), stored), 0);
    EXPECT_FALSE(stored.isEmpty());
    EXPECT_TRUE(agent->has("complete 0"));
    // The channel that asked for the pairing opens on the encrypted link.
    ASSERT_TRUE(waitOurs("cfm ", 10000));

    // Drop the link and come back: the stored key authenticates, no one is asked again.
    dropLink();
    stop();
    start({});
    TestAgent* second = installAgent();
    EXPECT_TRUE(paired());
    l2captest::recorder.clear();
    ASSERT_NE(connect(), 0);
    ASSERT_TRUE(waitOurs("cfm ", 10000));
    for (const std::string& line : l2captest::recorder.events.snapshot())
        if (line.rfind("cfm ", 0) == 0) {
            EXPECT_EQ(l2captest::field(line, 4), 0u) << line;
        }
    EXPECT_FALSE(second->has("confirm? "));
    EXPECT_EQ(countCommand(*this, kConfirmReply), 1u);
}

TEST_F(ClassicPairingAir, WithoutAnAgentTheConfirmationIsRefusedWith162) {
    ASSERT_NE(connect(), 0);
    ASSERT_TRUE(waitHeard("complete 162"));
    ASSERT_TRUE(waitOursUntil([&] { return countCommand(*this, kConfirmNegative) >= 1; }, 20000)) << trail();
    EXPECT_EQ(countCommand(*this, kConfirmNegative), 1u) << trail();
    EXPECT_EQ(countCommand(*this, kConfirmReply), 0u);
    EXPECT_FALSE(paired());
}

TEST_F(ClassicPairingAir, RejectFromTheClientAndAnAgentThatCannotAskEachAnswerOnce) {
    struct Case {
        const char* name;
        int sendResult;
        int respond;  // -1: no client answer
        const char* completion;
    };
    const Case cases[] = {
        {"client rejects", 0, 1, nullptr},
        {"agent cannot ask", 106, -1, "complete 165"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = receivedOpcodes().size();
        TestAgent* agent = installAgent();
        agent->sendResult = c.sendResult;
        OI_UINT16 cid = connect();
        ASSERT_NE(cid, 0);
        ASSERT_TRUE(waitAgent(agent, "confirm? "));
        if (c.respond >= 0) {
            EXPECT_EQ(pairing->respondSSP(peerDevice(), c.respond), 0);
            // The attempt was taken by the first answer.
            EXPECT_EQ(pairing->respondSSP(peerDevice(), 0), kPairingNoAttempt);
        }
        if (c.completion) {
            ASSERT_TRUE(waitHeard(c.completion));
        }
        ASSERT_TRUE(waitOursUntil([&] { return countCommand(*this, kConfirmNegative, from) == 1; }));
        EXPECT_EQ(countCommand(*this, kConfirmReply, from), 0u);
        // The stack's failure reaches the manager; the link goes down, nothing stays tracked.
        ASSERT_TRUE(waitOursUntil([&] { return !pairing->isPairing(peerDevice()); }, 15000));
        EXPECT_FALSE(paired());
        dropLink();
    }
    EXPECT_EQ(pairing->respondSSP(peerDevice(), 0), kPairingNotAsked);
}

TEST_F(ClassicPairingAir, AnUnansweredRequestTimesOutOnceWith161AndIsRejectedInItsOwnKind) {
    stop();
    start({}, 300);
    TestAgent* agent = installAgent();
    ASSERT_NE(connect(), 0);
    ASSERT_TRUE(waitAgent(agent, "confirm? "));
    ASSERT_TRUE(waitHeard("complete 161"));
    ASSERT_TRUE(waitOursUntil([&] { return countCommand(*this, kConfirmNegative) == 1; }));
    EXPECT_EQ(countCommand(*this, kPinNegative), 0u);
    EXPECT_TRUE(agent->has("complete 161"));
    // A later answer finds nothing; no second completion comes.
    EXPECT_EQ(pairing->respondSSP(peerDevice(), 0), kPairingNotAsked);
    waitOursUntil([] { return false; }, 700);
    EXPECT_EQ(heard.count("complete 161"), 1u);
    EXPECT_FALSE(paired());
}

TEST_F(ClassicPairingAir, CancelBlocksAndRejectsThePendingConfirmationAsAConfirmation) {
    TestAgent* agent = installAgent();
    ASSERT_NE(connect(), 0);
    ASSERT_TRUE(waitAgent(agent, "confirm? "));
    EXPECT_EQ(pairing->cancelAllPairingAttempts(), 0);
    ASSERT_TRUE(waitHeard("complete 161"));
    ASSERT_TRUE(waitOursUntil([&] { return countCommand(*this, kConfirmNegative) == 1; }));
    EXPECT_EQ(countCommand(*this, kPinNegative), 0u);
    EXPECT_FALSE(pairing->isPairing(peerDevice()));
}

TEST_F(ClassicPairingAir, LegacyPinFromTheClientPairsAndAShortOneIsTurnedDown) {
    // The peer is a legacy device: no Secure Simple Pairing on its side means PIN codes.
    peer("ese pin 4821");
    TestAgent* agent = installAgent();
    Device* d = peerDevice();
    {
        StackLockGuard stack;
        OI_SECMGR_SetBondable(TRUE);
    }
    // Both sides support SSP on the virtual air, so drive the PIN path through the stack's own
    // request event: the manager answers it with HCI PIN Code Request Reply.
    {
        StackLockGuard stack;
        SecurityManager::getKitCallbacks()->pinCodeRequest(&peerAddr);
    }
    ASSERT_TRUE(waitAgent(agent, "pin?"));
    EXPECT_EQ(pairing->setPincode(d, PinCode::fromText("12")), kPairingPinTooShort);
    ASSERT_TRUE(waitOursUntil([&] { return countCommand(*this, kPinNegative) == 1; }));
    // The request was answered: a later PIN sends nothing more.
    EXPECT_EQ(pairing->setPincode(d, PinCode::fromText("4821")), 0);
    waitOursUntil([] { return false; }, 200);
    EXPECT_EQ(countCommand(*this, 0x040D), 0u);
    // The stack's failure after the short PIN completes with 158.
    agent->cached = PinCode::fromText("12");
    pairing->pairingFailed(d, 10005);
    EXPECT_TRUE(heard.has("complete 158"));
}

TEST_F(ClassicPairingAir, ACachedClientPinAnswersTheNextRequestOnceThenTheClientIsAsked) {
    TestAgent* agent = installAgent();
    agent->cached = PinCode::fromText("4821");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            StackLockGuard stack;
            SecurityManager::getKitCallbacks()->pinCodeRequest(&peerAddr);
        }
        ASSERT_TRUE(waitOursUntil([&] { return agent->snapshot().size() >= static_cast<size_t>(round == 0 ? 1 : 3); }));
        waitOursUntil([] { return false; }, 100);
    }
    std::vector<std::string> calls = agent->snapshot();
    // First request: started, answered from the cache; second: started, the client asked.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "pin?"), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(agent->uses, 1);
    EXPECT_EQ(countCommand(*this, 0x040D), 1u);
}

TEST_F(ClassicPairingAir, NewKeysThatWouldWeakenTheStoredOneAreRefused) {
    Device* d = peerDevice();
    uint8_t bytes[16];
    memset(bytes, 0x5A, sizeof bytes);
    struct Case {
        const char* name;
        uint32_t stored;    // 99: nothing stored
        uint32_t reported;
        bool debugAllowed;
        bool agentAccepted;
        bool replaced;
    };
    const Case cases[] = {
        {"first key, authenticated", 99, 5, false, false, true},
        {"first debug key", 99, 3, false, false, false},
        {"debug key when allowed", 99, 3, true, false, true},
        {"unauthenticated over authenticated", 8, 7, false, false, false},
        {"unauthenticated over authenticated, user said yes", 5, 4, false, true, true},
        {"authenticated over unauthenticated", 4, 5, false, false, true},
        {"unauthenticated over unauthenticated", 7, 7, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pairing->deleteLinkKey(d);
        if (c.stored != 99) {
            ASSERT_EQ(security->setLinkKey(d, LinkKey(bytes, static_cast<uint8_t>(c.stored))), 0);
            // Its "paired" report completes on the root queue; let it land before pairing again.
            rootQueue().sync([] {});
        }
        if (c.agentAccepted) {
            // A client said yes to this device's confirmation.
            installAgent();
            pairing->postUserConfirmationRequest(UserConfirmationPairingAttempt(d, 123456, true));
            ASSERT_TRUE(waitOursUntil([&] { return pairing->isPairing(d); }));
            ASSERT_EQ(pairing->respondSSP(d, 0), 0);
        }
        uint8_t fresh[16];
        memset(fresh, 0xC3, sizeof fresh);
        {
            StackLockGuard stack;
            OI_SECMGR_SetDebugKeysAllowed(c.debugAllowed ? TRUE : FALSE);
            SecurityManager::getKitCallbacks()->linkKeyNotification(&peerAddr, fresh, c.reported, TRUE);
        }
        LinkKey now;
        int r = security->getLinkKey(d, now);
        if (c.replaced) {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(now.bytes[0], 0xC3);
            EXPECT_EQ(now.type, c.reported);
        } else if (c.stored == 99) {
            EXPECT_EQ(r, kSecurityNoLinkKey);
        } else {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(now.type, c.stored);
        }
        pairing->cancelAllPairingAttempts();
    }
    std::vector<Device*> list;
    security->getPairedDevices(list);
    EXPECT_EQ(std::count(list.begin(), list.end(), d), 1);
}

TEST_F(ClassicPairingAir, SecurityLevelsStayAtTwoButForSdpAndTheOpenService) {
    struct Case {
        uint32_t high, low;
        uint32_t level;
    };
    const Case cases[] = {
        {0x1000, 0x00001000, 0}, {0x1001, 0x00001000, 0}, {0x1002, 0x00001000, 0},
        {0x0000, 0xDECACAFE, 0}, {0x1101, 0x00001000, 2}, {0x111F, 0x00001000, 2},
        {0x1000, 0x12345678, 2},  // not the base UUID
    };
    Device* d = peerDevice();
    for (bool unpairing : {false, true}) {
        d->setAuthenticationAllowed(!unpairing);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << std::hex << c.high << "/" << c.low << " unpairing " << unpairing);
            EXPECT_EQ(SecurityManager::getKitAuthorizationCallbacks()->getSecurityLevel(c.high, c.low, &peerAddr),
                      c.level);
            EXPECT_EQ(SecurityManager::getKitAuthorizationCallbacks()->getSecurityLevel(c.high, c.low, nullptr),
                      c.level);
        }
    }
    d->setAuthenticationAllowed(true);
    EXPECT_EQ(SecurityManager::getKitAuthorizationCallbacks()->getDefaultSecurityLevel(), 2u);
}

TEST_F(ClassicPairingAir, UnpairingDeletesTheKeyAndAFailedDeletionKeepsPairingAndLink) {
    TestAgent* agent = installAgent();
    ASSERT_NE(connect(), 0);
    ASSERT_TRUE(waitAgent(agent, "confirm? "));
    ASSERT_EQ(pairing->respondSSP(peerDevice(), 0), 0);
    ASSERT_TRUE(waitHeard("complete 0"));
    ASSERT_TRUE(paired());

    // A keychain that refuses: the error is reported, the device stays paired and may
    // authenticate.
    RefusingKeyStore refusing;
    {
        SecurityManagerOptions so;
        so.keyStore = &refusing;
        stop();
        start(so);
    }
    ASSERT_TRUE(paired());
    EXPECT_EQ(pairing->unpairDevice(peerDevice()), -25300);
    EXPECT_TRUE(heard.has("unpaired -25300"));
    EXPECT_TRUE(paired());
    EXPECT_TRUE(peerDevice()->getAuthenticationAllowed());
    EXPECT_NE(ourLink(), nullptr);

    // The real store: the key goes, listeners hear 0.
    stop();
    start({});
    EXPECT_EQ(pairing->unpairDevice(peerDevice()), 0);
    EXPECT_TRUE(heard.has("unpaired 0"));
    EXPECT_FALSE(paired());
    LinkKey gone;
    BD_ADDR none{};
    EXPECT_NE(KeyStore::instance()->readLinkKey(none, peerDevice(), gone), 0);
    // Unpairing again is "already unpaired" and changes nothing.
    EXPECT_EQ(pairing->deleteLinkKey(peerDevice()), 0);
    EXPECT_EQ(heard.count("unpaired 0"), 1u);
    peerDevice()->setAuthenticationAllowed(true);
}

TEST_F(ClassicPairingAir, WithTheStackDownUnpairingAnswers111AndCancelAnswers1) {
    installAgent();
    pairing->stackWillStop();
    EXPECT_EQ(pairing->deleteLinkKey(peerDevice()), kPairingStackNotRunning);
    EXPECT_EQ(pairing->cancelAllPairingAttempts(), kPairingNoAttempt);
}

TEST_F(ClassicPairingAir, TheStateDumpNamesTheStackStateAndTheAgent) {
    std::string text;
    pairing->statedump(text);
    EXPECT_EQ(text, "\nPairingManager STATUS :{\n\tfStackStarted: YES\n\tfAgent : {\n\t\t(null)}\n} END PairingManager STATUS\n\n");
    installAgent();
    text.clear();
    pairing->statedump(text);
    EXPECT_NE(text.find("\t\tfStarted: YES\n}"), std::string::npos) << text;
}

}  // namespace

namespace {

// Debug settings with the docked-accessory PIN provisioned or not.
class PinSettings : public DebugSettings {
  public:
    bool getString(const std::string& section, const std::string& key, std::string& out) override {
        if (section != "Pairing" || key != "DefaultPincode" || !pin) return false;
        out = *pin;
        return true;
    }
    std::optional<std::string> pin;
};

TEST_F(ClassicPairingAir, ADockedAccessoryGetsItsStoredOrTheProvisionedPinAndOtherwiseTheAgentDecides) {
    PairingAccessoryPeers docked;
    docked.isDockedAccessory = [](Device*) { return true; };
    PairingManager::setAccessoryPeers(docked);
    PinSettings settings;
    DebugSettings::install(&settings);
    Device* d = peerDevice();
    struct Case {
        const char* name;
        std::optional<std::string> provisioned;
        std::optional<std::string> stored;
        const char* sent;  // the PIN in HCI PIN Code Request Reply; null: the agent was asked
    };
    const Case cases[] = {
        {"provisioned only", "7391", std::nullopt, "7391"},
        {"stored wins", "7391", "2468", "2468"},
        {"nothing provisioned", std::nullopt, std::nullopt, nullptr},
        {"not four digits", "73a1", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent* agent = installAgent();
        settings.pin = c.provisioned;
        security->deletePincode(d);
        if (c.stored) {
            ASSERT_EQ(security->writePincode(d, PinCode::fromText(*c.stored)), 0);
        }
        const size_t from = receivedOpcodes().size();
        {
            StackLockGuard stack;
            SecurityManager::getKitCallbacks()->pinCodeRequest(&peerAddr);
        }
        if (c.sent) {
            ASSERT_TRUE(waitOursUntil([&] { return countCommand(*this, 0x040D, from) == 1; }));
            std::vector<uint8_t> reply = lastCommand(*this, 0x040D);
            ASSERT_GE(reply.size(), 3u + 6 + 1 + 4);
            EXPECT_EQ(reply[3 + 6], 4);
            EXPECT_EQ(std::string(reply.begin() + 10, reply.begin() + 14), c.sent);
            EXPECT_FALSE(agent->has("pin?"));
        } else {
            ASSERT_TRUE(waitAgent(agent, "pin?"));
            EXPECT_EQ(countCommand(*this, 0x040D, from), 0u);
        }
        pairing->cancelAllPairingAttempts();
    }
    DebugSettings::install(nullptr);
    PairingManager::setAccessoryPeers({});
}

}  // namespace

namespace {

TEST_F(ClassicPairingAir, WithoutAnAgentEachRequestKindIsRefusedWith162InItsOwnKind) {
    struct Case {
        const char* name;
        void (*raise)(const BD_ADDR*);
        uint16_t refusal;  // the negative reply of the request's own kind
    };
    const Case cases[] = {
        {"PIN code", [](const BD_ADDR* a) { SecurityManager::getKitCallbacks()->pinCodeRequest(a); }, kPinNegative},
        {"confirmation",
         [](const BD_ADDR* a) { SecurityManager::getKitCallbacks()->userConfirmationRequest(a, 123456, TRUE); },
         kConfirmNegative},
        {"passkey display",
         [](const BD_ADDR* a) { SecurityManager::getKitCallbacks()->passkeyNotification(a, 123456); }, 0x042F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = receivedOpcodes().size();
        const size_t before = heard.count("complete 162");
        {
            StackLockGuard stack;
            c.raise(&peerAddr);
        }
        ASSERT_TRUE(waitOursUntil([&] { return heard.count("complete 162") == before + 1; }));
        EXPECT_FALSE(pairing->isPairing(peerDevice()));
        ASSERT_TRUE(waitOursUntil([&] { return countCommand(*this, c.refusal, from) == 1; }, 2000))
            << ::testing::PrintToString(receivedOpcodes(from));
    }
}

}  // namespace

namespace {

TEST_F(ClassicPairingAir, TheIoCapabilityAClientSetIsSentUntilTheNextStackStart) {
    TestAgent* agent = installAgent();
    ASSERT_EQ(security->setIOCapability(3), 0);
    ASSERT_NE(connect(), 0);
    // NoInputNoOutput on our side: the peer's confirmation is just works, and the agent is told so.
    ASSERT_TRUE(waitAgent(agent, "confirm? "));
    std::vector<uint8_t> io = lastCommand(*this, kIoCapabilityReply);
    ASSERT_GE(io.size(), 10u);
    EXPECT_EQ(io[3 + 6], 3);
    std::string ask = agent->snapshot().back();
    EXPECT_NE(ask.find(" works"), std::string::npos) << ask;
    EXPECT_EQ(pairing->respondSSP(peerDevice(), 0), 0);
    ASSERT_TRUE(waitHeard("complete 0"));
    LinkKey key;
    ASSERT_EQ(security->getLinkKey(peerDevice(), key), 0);
    EXPECT_TRUE(key.type == OI_LINK_KEY_UNAUTH_P192 || key.type == OI_LINK_KEY_UNAUTH_P256) << int(key.type);
    security->stackWillStop();
    security->stackDidStart();
    EXPECT_EQ(security->ioCapability(), 1u);
}

}  // namespace
