// The pairing agent and its client API over in-process sessions: callbacks are called directly
// on the callback manager's queue, so each test sees what a client would.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/CallbackMgr.h"
#include "Server/core/SessionManager.h"
#include "Server/core/apps/LeServices.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/pairing/PairingAgent.h"
#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;

// What one client heard: kind ("status", "pin", "confirm", "passkey"), its agent handle, the
// device handle and the values, and the registration's context.
struct Heard {
    std::string kind;
    // What a and b hold depends on kind: event and result for "status", the minimum length and 0
    // for "pin", the passkey and the flag for "confirm", the passkey and 0 for "passkey".
    uint32_t agent, device, a, b;
    uintptr_t context;
    // Comparing every field, context included, lets one vector comparison check the order of the
    // callbacks, their values and which registration each one went to.
    bool operator==(const Heard&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Heard& h) {
    return os << h.kind << " agent " << h.agent << " device " << h.device << " " << h.a << " " << h.b << " ctx "
              << h.context;
}

// Guards g_heard, which the callbacks fill on the callback manager's queue while the test thread
// reads and clears it.
std::mutex g_m;
std::condition_variable g_cv;
std::vector<Heard> g_heard;

void record(Heard h) {
    std::lock_guard<std::mutex> l(g_m);
    g_heard.push_back(h);
    g_cv.notify_all();
}
// Tests give the context as an integer at registration and get it back as a pointer; turning it
// back lets them compare it with values such as 0xA.
uintptr_t ctxOf(void* c) {
    return reinterpret_cast<uintptr_t>(c);
}
// The callback gets the event before the device, while Heard stores the device first. Event 2 for
// device handle da with result 0 is kept as {"status", ha, da, 2, 0, 0xA}.
void onStatus(uint32_t agent, uint32_t event, uint32_t device, uint32_t result, void* c) {
    record({"status", agent, device, event, result, ctxOf(c)});
}
void onPin(uint32_t agent, uint32_t device, uint32_t minLength, void* c) {
    record({"pin", agent, device, minLength, 0, ctxOf(c)});
}
void onConfirm(uint32_t agent, uint32_t device, uint32_t passkey, uint32_t flag, void* c) {
    record({"confirm", agent, device, passkey, flag, ctxOf(c)});
}
void onPasskey(uint32_t agent, uint32_t device, uint32_t passkey, void* c) {
    record({"passkey", agent, device, passkey, 0, ctxOf(c)});
}

// The cast drops the handler's signature, so the compiler can't check that a handler fits the slot
// it is put in. Parameters and slot order have to be kept matching by hand.
BTCallback cb(auto* f) {
    return reinterpret_cast<BTCallback>(f);
}
const BTPairingAgentCallbacks kAll{cb(&onStatus), cb(&onPin), 0, cb(&onConfirm), cb(&onPasskey)};
// A zero slot means the client isn't called for that kind of request;
// TwoSessionsShareTheAgentUntilTheLastHandleGoes relies on this to see only statuses under context
// 0xB.
const BTPairingAgentCallbacks kStatusOnly{cb(&onStatus), 0, 0, 0, 0};

// An LE device manager and security manager that know one LE-only device by handle.
struct LeDoubles : LeDeviceManagerApi, LeSecurityManagerApi {
    std::map<uint32_t, LeDeviceId> handles;
    std::vector<LeDeviceId> unpaired;
    // Succeeds for any handle a test has put in the map, even one mapped to the all-zero
    // identifier, so refusing that identifier is left to the caller.
    bool identifierForHandle(uint32_t handle, LeDeviceId& out) override {
        auto it = handles.find(handle);
        if (it == handles.end()) return false;
        out = it->second;
        return true;
    }
    int unpairDevice(const LeDeviceId& id) override {
        unpaired.push_back(id);
        return 0;
    }
};

// The agent holder, the managers and g_heard are process-wide, so SetUp and TearDown have to bring
// them back to a known state around each test. Two attached sessions let a test check what belongs
// to one client and what is shared.
class PairingAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fixture is set up anew for each test, but a function-local static is initialized
        // once per process, so the routines are installed a single time.
        static bool installed = [] {
            installPairingAgentRoutines();
            return true;
        }();
        (void)installed;
        CallbackMgr::instance()->init();
        {
            std::lock_guard<std::mutex> l(g_m);
            g_heard.clear();
        }
        // A failed assertion here ends SetUp early, yet TearDown still runs. The handles start at
        // 0, so TearDown then skips a session that was never attached.
        ASSERT_EQ(BTSessionAttach("pairing-a", &a), 0);
        ASSERT_EQ(BTSessionAttach("pairing-b", &b), 0);
        installLeDeviceManager(&le);
        installLeSecurityManager(&le);
    }
    // The order matters: detaching ends whatever agent the sessions still have, draining lets the
    // callbacks queued by that run, and only then are the LE doubles and peers withdrawn. The
    // doubles live in this fixture and the peers can capture a test's locals, so neither may stay
    // installed for the next test.
    void TearDown() override {
        if (a) BTSessionDetach(&a);
        if (b) BTSessionDetach(&b);
        drain();
        installLeDeviceManager(nullptr);
        installLeSecurityManager(nullptr);
        setPairingAgentPeers({});
        EXPECT_EQ(PairingAgentHolder::instance()->agent(), nullptr) << "an agent outlived its sessions";
        CallbackMgr::instance()->shutdown();
    }
    // An empty block run with sync returns once the blocks queued ahead of it have run. The second
    // pass covers blocks which those queued in their turn, as they land behind the first empty
    // block.
    static void drain() {
        for (int i = 0; i < 2; ++i) CallbackMgr::instance()->queue().sync([] {});
    }
    // Drains before taking g_m: record() needs that mutex on the queue, so draining with it held
    // would deadlock. The copy can then be compared without the lock.
    static std::vector<Heard> heard() {
        drain();
        std::lock_guard<std::mutex> l(g_m);
        return g_heard;
    }
    // Without the drain, a callback still queued could arrive after the clear and show up among
    // the next step's events.
    static void forget() {
        drain();
        std::lock_guard<std::mutex> l(g_m);
        g_heard.clear();
    }
    // Only the last byte varies. The tests use 0x01 to 0x06 with no value in two tests, so none
    // meets a device another test has used in the shared DeviceManager.
    Device* device(uint8_t last) {
        return DeviceManager::instance()->getDevice(BD_ADDR{{0x00, 0x1B, 0x7D, 0xDA, 0x71, last}}, true);
    }
    // Device handles belong to a session: the same Device has one handle for a and another for b,
    // and the entry points answer 7 when given the other session's.
    uint32_t handleOf(BTSession s, Device* d) { return DeviceManager::instance()->getDeviceHandle(s, d); }
    BTPairingAgent create(BTSession s, const BTPairingAgentCallbacks& table = kAll, uintptr_t context = 0x5A) {
        BTPairingAgent agent = 0;
        EXPECT_EQ(BTPairingAgentCreate(s, &table, context, &agent), 0);
        EXPECT_NE(agent, 0u);
        return agent;
    }

    // Members are initialized in declaration order, so root has to stay above log, which is built
    // from it.
    zelko::testing::ScratchRoot root;
    tethrad_test::LogCapture log{root};
    LeDoubles le;
    BTSession a = 0, b = 0;
};

// Every entry point's refusals, each from a fresh pair of agent handles (a started, b not).
TEST_F(PairingAgentTest, EntryPointsAnswerTheirResultCodes) {
    Device* d = device(0x01);
    struct Case {
        const char* what;
        // The last two arguments name the same Device, once by session a's handle and once by
        // session b's. Both agent handles belong to a, so the fourth argument is the foreign one.
        std::function<int(BTPairingAgent started, BTPairingAgent other, uint32_t ownDevice, uint32_t foreignDevice)>
            call;
        int expected;
    };
    const uint32_t unknown = 0x0BAD0BAD;
    const std::vector<Case> cases = {
        {"start an unknown handle", [&](auto, auto, auto, auto) { return BTPairingAgentStart(unknown); }, 7},
        {"start a started handle", [](auto s, auto, auto, auto) { return BTPairingAgentStart(s); }, 160},
        {"start a session's handle that is not an agent", [&](auto, auto, auto, auto) { return BTPairingAgentStart(a); },
         7},
        {"stop an unknown handle", [&](auto, auto, auto, auto) { return BTPairingAgentStop(unknown); }, 7},
        {"cancel an unknown handle", [&](auto, auto, auto, auto) { return BTPairingAgentCancelPairing(unknown); }, 7},
        {"PIN for an unknown device", [](auto s, auto, auto, auto) { return BTPairingAgentSetPincode(s, 0x1234, "1234"); },
         7},
        {"PIN for another session's device",
         [](auto s, auto, auto, auto f) { return BTPairingAgentSetPincode(s, f, "1234"); }, 7},
        {"PIN with an unknown agent",
         [&](auto, auto, auto o, auto) { return BTPairingAgentSetPincode(unknown, o, "1234"); }, 7},
        {"answer for another session's device", [](auto s, auto, auto, auto f) { return BTPairingAgentAcceptSSP(s, f, 0); },
         7},
        {"answer with no pairing pending", [](auto s, auto, auto o, auto) { return BTPairingAgentAcceptSSP(s, o, 0); },
         165},
        {"delete another session's device", [](auto s, auto, auto, auto f) { return BTPairingAgentDeletePairing(s, f); },
         7},
        {"delete a handle naming no device", [&](auto s, auto, auto, auto) { return BTPairingAgentDeletePairing(s, a); },
         7},
        {"IO capability above 3", [](auto s, auto, auto, auto) { return BTPairingAgentSetIOCapability(s, 4); }, 3},
        {"IO capability with an unknown agent",
         [&](auto, auto, auto, auto) { return BTPairingAgentSetIOCapability(unknown, 1); }, 7},
        {"cancel with the stack down", [](auto s, auto, auto, auto) { return BTPairingAgentCancelPairing(s); }, 1},
        {"stop a handle not started", [](auto, auto o, auto, auto) { return BTPairingAgentStop(o); }, 0},
    };
    // Cases such as a stop or a second start can change an agent's state, so each gets new handles
    // and the order of the table doesn't matter.
    for (const Case& c : cases) {
        BTPairingAgent started = create(a), other = create(a);
        ASSERT_EQ(BTPairingAgentStart(started), 0);
        EXPECT_EQ(c.call(started, other, handleOf(a, d), handleOf(b, d)), c.expected) << c.what;
        BTPairingAgentDestroy(&started);
        BTPairingAgentDestroy(&other);
        // Destroy takes the handle's address and sets the caller's variable to 0.
        EXPECT_EQ(started, 0u);
    }
    // A session that gives no handle gets no agent handle.
    BTPairingAgent live = create(a), none = 0;
    EXPECT_EQ(BTPairingAgentCreate(0x0BAD0000, &kAll, 0, &none), 7);
    EXPECT_EQ(none, 0u);
    BTPairingAgentDestroy(&live);
}

// The agent's answers reach the pairing and security managers with the device and values as
// given; a PIN is kept per device for the next request, and deleting the pairing forgets it.
TEST_F(PairingAgentTest, AnswersGoToThePairingManagerAndPinsAreKeptPerDevice) {
    // Each peer logs its call here. The suffix "d" shows that the client's device handle was
    // resolved to the expected Device, "?" that it was another.
    std::vector<std::string> calls;
    Device* d = device(0x02);
    setPairingAgentPeers({[&](Device* x, const PinCode& p) {
                              calls.push_back("pin " + p.text() + (x == d ? " d" : " ?"));
                              // This result is passed back to the client: the empty PIN has length
                              // 0 and gives 159, while "0042" has length 4 and gives 0. The "io"
                              // peer's 2 for capability 0 travels the same way.
                              return p.length < 4 ? 159 : 0;
                          },
                          [&](Device* x, int e) {
                              calls.push_back("ssp " + std::to_string(e) + (x == d ? " d" : " ?"));
                              return 0;
                          },
                          [&] {
                              calls.push_back("cancel");
                              return 0;
                          },
                          [&](Device* x) {
                              calls.push_back(std::string("unpair") + (x == d ? " d" : " ?"));
                              return 0;
                          },
                          [&](uint32_t c) {
                              calls.push_back("io " + std::to_string(c));
                              return c == 0 ? 2 : 0;
                          }});
    BTPairingAgent agent = create(a);
    uint32_t h = handleOf(a, d);
    // Answers 0 without calling the peer, which is why the expected calls hold a single "cancel",
    // from the later call on the started handle.
    EXPECT_EQ(BTPairingAgentCancelPairing(agent), 0);  // not started: nothing to cancel
    ASSERT_EQ(BTPairingAgentStart(agent), 0);
    // The PIN is cut to 16 characters: these 20 digits reach the peer as "1234567890123456".
    EXPECT_EQ(BTPairingAgentSetPincode(agent, h, "12345678901234567890"), 0);
    EXPECT_EQ(BTPairingAgentSetPincode(agent, h, ""), 159);
    EXPECT_EQ(BTPairingAgentAcceptSSP(agent, h, 5), 0);
    EXPECT_EQ(BTPairingAgentCancelPairing(agent), 0);
    EXPECT_EQ(BTPairingAgentSetIOCapability(agent, 3), 0);
    EXPECT_EQ(BTPairingAgentSetIOCapability(agent, 0), 2);
    auto shared = PairingAgentHolder::instance()->agentForHandle(agent);
    ASSERT_TRUE(shared);
    EXPECT_EQ(BTPairingAgentSetPincode(agent, h, "0042"), 0);
    PinCode cached;
    ASSERT_EQ(shared->getCachedPincode(d, cached), 0);
    EXPECT_EQ(cached.text(), "0042");
    EXPECT_EQ(shared->getPincodeUseCount(d, cached), 0);
    shared->countPincodeUse(d, cached);
    // Uses are counted for the cached PIN only. "00420" differs from "0042", so the count below is
    // 1 and not 2.
    shared->countPincodeUse(d, PinCode::fromText("00420"));
    EXPECT_EQ(shared->getPincodeUseCount(d, cached), 1);
    EXPECT_EQ(BTPairingAgentDeletePairing(agent, h), 0);
    EXPECT_EQ(shared->getCachedPincode(d, cached), 1);
    EXPECT_EQ(shared->getPincodeUseCount(d, PinCode::fromText("0042")), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"pin 1234567890123456 d", "pin  d", "ssp 5 d", "cancel", "io 3",
                                               "io 0", "pin 0042 d", "unpair d"}));
    BTPairingAgentDestroy(&agent);
    EXPECT_EQ(calls.back(), "cancel");  // the agent going away cancels what is pairing
}

// An LE-only device of the session is unpaired through the LE security manager.
TEST_F(PairingAgentTest, DeletingTheLeOnlyDeviceUnpairsItThroughTheLeSecurityManager) {
    BTPairingAgent agent = create(a);
    // The handle belongs to session a but has no Device behind it; only the LE double's map knows
    // it, which leads the deletion to the LE side.
    uint32_t leHandle = SessionManager::instance()->allocateExternalHandle(a);
    LeDeviceId id{};
    id[0] = 0x42;
    le.handles[leHandle] = id;
    EXPECT_EQ(BTPairingAgentDeletePairing(agent, leHandle), 0);
    ASSERT_EQ(le.unpaired.size(), 1u);
    EXPECT_EQ(le.unpaired[0], id);
    // The all-zero identifier names no device.
    le.handles[leHandle] = LeDeviceId{};
    EXPECT_EQ(BTPairingAgentDeletePairing(agent, leHandle), 7);
    BTPairingAgentDestroy(&agent);
}

// Two sessions share the agent: each hears its own start, both hear every attempt and request
// under their own device handles, a status-only client no requests; the agent lasts until the
// last handle goes.
TEST_F(PairingAgentTest, TwoSessionsShareTheAgentUntilTheLastHandleGoes) {
    Device* d = device(0x03);
    Device* e = device(0x04);
    // The contexts 0xA and 0xB tell the two registrations apart in the recorded events.
    BTPairingAgent ha = create(a, kAll, 0xA), hb = create(b, kStatusOnly, 0xB);
    ASSERT_EQ(BTPairingAgentStart(ha), 0);
    auto agent = PairingAgentHolder::instance()->agentForHandle(ha);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent, PairingAgentHolder::instance()->agentForHandle(hb));
    ASSERT_EQ(BTPairingAgentStart(hb), 0);
    const uint32_t none = kPairingAgentNoDevice;
    EXPECT_EQ(heard(), (std::vector<Heard>{{"status", ha, none, 0, 0, 0xA}, {"status", hb, none, 0, 0, 0xB}}));
    forget();

    ASSERT_EQ(agent->pairingAttemptStarted(d), 0);
    ASSERT_EQ(agent->sendUserConfirmationRequest(123456, true), 0);
    ASSERT_EQ(agent->sendPincodeRequest(), 0);
    ASSERT_EQ(agent->sendPasskeyDisplayRequest(987654), 0);
    // Another device's attempt completes the current one with 161 first.
    ASSERT_EQ(agent->pairingAttemptStarted(e), 0);
    ASSERT_EQ(agent->sendUserConfirmationRequest(5, false), 0);
    ASSERT_EQ(agent->pairingAttemptComplete(0), 0);
    EXPECT_EQ(agent->pairingAttemptComplete(0), 0);  // nothing current: no event
    // These are looked up after the events, so the comparison also needs the agent to have used
    // the same handles that DeviceManager gives each session.
    const uint32_t da = handleOf(a, d), db = handleOf(b, d), ea = handleOf(a, e), eb = handleOf(b, e);
    // In a status, event 2 is an attempt starting and 3 its completion. The confirmation's true
    // arrives as 0xFFFFFFFF and its false as 0. Starting e while d is current gives d's completion
    // with 161 to both sessions before e's start.
    EXPECT_EQ(heard(), (std::vector<Heard>{{"status", ha, da, 2, 0, 0xA},
                                           {"status", hb, db, 2, 0, 0xB},
                                           {"confirm", ha, da, 123456, 0xFFFFFFFF, 0xA},
                                           {"pin", ha, da, 4, 0, 0xA},
                                           {"passkey", ha, da, 987654, 0, 0xA},
                                           {"status", ha, da, 3, 161, 0xA},
                                           {"status", hb, db, 3, 161, 0xB},
                                           {"status", ha, ea, 2, 0, 0xA},
                                           {"status", hb, eb, 2, 0, 0xB},
                                           {"confirm", ha, ea, 5, 0, 0xA},
                                           {"status", ha, ea, 3, 0, 0xA},
                                           {"status", hb, eb, 3, 0, 0xB}}));
    forget();

    // Stopping one handle tells only it; the agent as a whole stays started.
    ASSERT_EQ(BTPairingAgentStop(hb), 0);
    EXPECT_TRUE(agent->isStarted());
    EXPECT_EQ(heard(), (std::vector<Heard>{{"status", hb, none, 1, 0, 0xB}}));
    forget();
    ASSERT_EQ(BTPairingAgentDestroy(&ha), 0);
    EXPECT_EQ(PairingAgentHolder::instance()->agentForHandle(hb), agent);
    // Destroy has set ha to 0, so this start is refused as an unknown handle.
    EXPECT_EQ(BTPairingAgentStart(ha), 7);
    ASSERT_EQ(agent->pairingAttemptStarted(d), 0);
    // hb was stopped above but is still registered, so it goes on hearing attempts; stopping a
    // handle doesn't remove its client.
    EXPECT_EQ(heard(), (std::vector<Heard>{{"status", hb, db, 2, 0, 0xB}}));
    forget();
    // The last handle: the attempt ends with 161 and the agent is gone.
    ASSERT_EQ(BTPairingAgentDestroy(&hb), 0);
    EXPECT_EQ(PairingAgentHolder::instance()->agent(), nullptr);
    // The test's own shared reference keeps the object alive after the holder has let go of it, so
    // its final state can still be read.
    EXPECT_FALSE(agent->isStarted());
    EXPECT_EQ(agent->sendPincodeRequest(), 162);
}

// Requests with nothing to send answer the pairing manager, which then ends the pairing.
TEST_F(PairingAgentTest, RequestsWithoutAStartedAgentOrAnAttemptAreRefused) {
    Device* d = device(0x05);
    BTPairingAgent h = create(a);
    auto agent = PairingAgentHolder::instance()->agentForHandle(h);
    // An agent that isn't started answers 162 to attempts, completions and requests alike. Once
    // started, completing with nothing current answers 0 instead, but a request still needs an
    // attempt.
    EXPECT_EQ(agent->pairingAttemptStarted(d), 162);
    EXPECT_EQ(agent->pairingAttemptComplete(0), 162);
    EXPECT_EQ(agent->sendPincodeRequest(), 162);
    ASSERT_EQ(BTPairingAgentStart(h), 0);
    EXPECT_EQ(agent->sendUserConfirmationRequest(1, true), 162);  // no attempt current
    // With no registration left the pairing manager hears 106.
    PairingAgent bare;
    bare.addClient(0x77, kAll, 0);
    ASSERT_EQ(bare.start(0x77), 0);
    bare.removeClient(0x77);
    EXPECT_EQ(bare.pairingAttemptStarted(d), 0);
    EXPECT_EQ(bare.sendPasskeyDisplayRequest(1), kPairingNoCallbacks);
    std::string dump;
    bare.statedump(dump);
    EXPECT_EQ(dump, "\t\tfStarted: YES\n");
    BTPairingAgentDestroy(&h);
}

// A session that ends while it is the agent takes its handles with it; the other session's
// stay, and nothing reaches the gone session afterwards.
TEST_F(PairingAgentTest, ADetachedSessionIsNeverCalledAgain) {
    Device* d = device(0x06);
    BTPairingAgent ha = create(a, kAll, 0xA), hb = create(b, kAll, 0xB);
    ASSERT_EQ(BTPairingAgentStart(ha), 0);
    ASSERT_EQ(BTPairingAgentStart(hb), 0);
    auto agent = PairingAgentHolder::instance()->agent();
    ASSERT_EQ(agent->pairingAttemptStarted(d), 0);
    // Drops the start and attempt events that session a was still entitled to, leaving only what
    // comes from the detach onwards.
    forget();
    ASSERT_EQ(BTSessionDetach(&a), 0);
    // Unlike Destroy, the detach has no access to ha, so the variable keeps its old value and this
    // looks up a handle that really was in use.
    EXPECT_EQ(PairingAgentHolder::instance()->agentForHandle(ha), nullptr);
    ASSERT_EQ(PairingAgentHolder::instance()->agent(), agent);
    ASSERT_EQ(agent->sendUserConfirmationRequest(42, true), 0);
    for (const Heard& h : heard()) EXPECT_EQ(h.context, 0xBu) << h;
    // The loop above would also pass with no events at all; this makes sure that b did hear the
    // request.
    EXPECT_FALSE(heard().empty());
    // The last session detaching ends the agent.
    ASSERT_EQ(BTSessionDetach(&b), 0);
    EXPECT_EQ(PairingAgentHolder::instance()->agent(), nullptr);
    EXPECT_TRUE(log.contains("Stopping pairing agent..."));
}

}  // namespace
