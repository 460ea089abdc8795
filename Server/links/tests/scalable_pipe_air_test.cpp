// The scalable pipe manager on a real stack, against a companion stack in a second process (the
// companion role of the two-stack harness): endpoints registered with the companion link, their
// pipes opened by it and bound for the application, bytes both ways, closes, and the
// unregistrations that the companion link completes later.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/links/ScalablePipe.h"
#include "Server/links/companion/cl.h"
#include "Server/links/companion/ts.h"
#include "Server/platform/tests/LogCapture.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_security.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/companion/companion_role.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/two_stack_fixture.h"
#include "testing/vcontroller/Controller.h"

namespace {

using tethrad_test::LogCapture;

// Evaluated while the namespace's variables are initialised, so both sets of verbs are registered
// before SetUp refers to it. The second registration is made only if the first returned true.
const bool kRegistered = companion::registerPeerVerbs() && leowner::registerPeerVerbs();
// The whole reply of a verb that succeeds with nothing else to say. Comparisons with it also fail
// on an extra line. The clecho verb differs: its expected reply is no line at all.
const std::vector<std::string> kOk = {"status 0"};
const LeDeviceId kCompanion = tethrad_test::deviceId(7);

// The LE connection manager's view of the one link to the companion.
struct Connections : tethrad_test::LeDoubles {
    // Guards link and knowsLink, which the test body writes while the manager may be asking from
    // another thread.
    std::mutex linkLock;
    OI_HCI_CONNECTION* link = nullptr;
    // When false, deviceForLink denies the link although linkOf still returns it, which gives a
    // link that no device can be named for.
    bool knowsLink = true;
    OI_HCI_CONNECTION* linkOf(const LeDeviceId& d) override {
        std::lock_guard<std::mutex> lock(linkLock);
        return d == kCompanion ? link : nullptr;
    }
    std::optional<LeDeviceId> deviceForLink(const OI_HCI_CONNECTION* l) override {
        std::lock_guard<std::mutex> lock(linkLock);
        // The null test matters before a connection exists: link is null then, and a null argument
        // would compare equal to it and be reported as the companion.
        if (!knowsLink || !l || l != link) return std::nullopt;
        return kCompanion;
    }
};

// The pipe platform's part, over socket pairs: the application's end goes to the client, and
// what the companion sends is written to ours.
struct SocketPairs : ScalablePipePlatformPort {
    std::mutex m;
    std::map<uint16_t, int> ours;
    std::vector<uint16_t> destroyed;
    // Sequenced packets keep message boundaries, so one write by deliverFromStack is one read in
    // the application. Our end stays here under the pipe's id; the other end passes to the caller
    // through descriptor and is not closed by this class. On failure a nonzero code is returned
    // and the map is left as it was.
    int createSocketPipe(OI_HCI_CONNECTION*, uint16_t pipeId, pid_t, int* descriptor, int) override {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return 4;
        std::lock_guard<std::mutex> lock(m);
        ours[pipeId] = fds[0];
        *descriptor = fds[1];
        return 0;
    }
    int createNexusPipe(OI_HCI_CONNECTION*, uint16_t, pid_t, LeDeviceId*, int) override { return 114; }
    void destroyPipe(uint16_t pipeId) override {
        std::lock_guard<std::mutex> lock(m);
        // Recorded before the lookup, so a call for an unknown or already closed pipe still shows.
        // A test that expects exactly one id therefore notices a second destruction too.
        destroyed.push_back(pipeId);
        auto it = ours.find(pipeId);
        if (it == ours.end()) return;
        ::close(it->second);
        ours.erase(it);
    }
    // The lock is held across the write, so destroyPipe cannot close the descriptor between the
    // lookup and its use. Bytes for a pipe not in the map are dropped, and the result of the write
    // is deliberately discarded.
    void deliverFromStack(uint16_t pipeId, const uint8_t* data, size_t length, bool) override {
        std::lock_guard<std::mutex> lock(m);
        auto it = ours.find(pipeId);
        if (it != ours.end()) (void)!::write(it->second, data, length);
    }
    bool hasIsochronousPipe(OI_HCI_CONNECTION*) override { return false; }
    // Closes our ends of the pipes that were still open. Those already destroyed have left the
    // map, so no descriptor is closed twice.
    ~SocketPairs() override {
        for (auto& [id, fd] : ours) ::close(fd);
    }
};

// An application's session as the manager sees it, recording its calls.
struct Client : ScalablePipeSessionListener {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
    // The client's own duplicate of the application's end, or -1 until a pipe is connected.
    int socket = -1;
    ~Client() override {
        if (socket >= 0) ::close(socket);
    }
    // Takes m itself, so a caller must have released it first: the mutex is not recursive.
    void note(const std::string& c) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(c);
        cv.notify_all();
    }
    void pipeConnected(const std::string& e, const LeDeviceId&, int64_t type, int64_t priority,
                       int fd) override {
        {
            std::lock_guard<std::mutex> lock(m);
            // A duplicate stays readable whatever becomes of the descriptor that was passed in,
            // and the destructor can close it without touching the other.
            socket = ::dup(fd);
        }
        // Noted only after socket is set, so a test that has seen this entry can use the socket.
        // Type 2 and priority 1 give "connected com.example.echo 2 1".
        note("connected " + e + " " + std::to_string(type) + " " + std::to_string(priority));
    }
    void pipeConnected(const std::string& e, const LeDeviceId&, int64_t, int64_t,
                       const LeDeviceId&) override {
        // A different word from the socket overload's, so a test waiting for "connected" cannot be
        // satisfied by this kind of pipe.
        note("channel " + e);
    }
    void pipeDisconnected(const std::string& e, const LeDeviceId&) override { note("disconnected " + e); }
    void endpointAdded(const std::string& e, int64_t result) override {
        note("added " + e + " " + std::to_string(result));
    }
    void endpointRemoved(const std::string& e) override { note("removed " + e); }
    void powerStateChanged(int32_t) override {}
    void hostStateUpdated(const std::string&, const LeDeviceId&, bool) override {}
    // Hands over the calls and leaves the list empty, so a second call returns only what came in
    // between.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    // Matches a whole entry, result numbers included, and removes nothing, so it can be polled
    // repeatedly.
    bool has(const std::string& c) {
        std::lock_guard<std::mutex> lock(m);
        return std::find(calls.begin(), calls.end(), c) != calls.end();
    }
};

// Drives the one shared manager between two substitutes: le answers for the connection manager and
// pairs for the pipe platform. Tests call the manager mostly through tasks on the LE work queue
// and the stack under its lock. The two must not be nested the wrong way: waiting for the queue
// while holding the stack lock can block a task that needs that lock.
class PipeAir : public l2captest::TwoStackFixture {
  public:
    PipeAir() { withLe = true; }
    void SetUp() override {
        (void)kRegistered;
        TwoStackFixture::SetUp();
        // A fatal failure inside the base SetUp only returns from that function, so it has to be
        // checked here before the controllers are used.
        if (HasFatalFailure()) return;
        controller->setVersion(9, 9, CL_MAKER_COMPANY_IDENTIFIER, 1);
        peerController()->setVersion(9, 9, CL_MAKER_COMPANY_IDENTIFIER, 1);
        OI_StackLock();
        leowner::state() = leowner::OwnerState{};
        CL_ResetAll();
        TS_ResetAll();
        OI_StackUnlock();
        // Put in place before start(), so the manager never runs in a test without the socket
        // pairs behind it.
        manager()->setPlatformPortForTesting(&pairs);
        lowEnergyQueue().sync([] {
            ScalablePipe::instance()->resetForTesting();
            ScalablePipe::instance()->start(true, false);
        });
        ASSERT_TRUE(manager()->started());
    }
    void TearDown() override {
        // Sessions are unregistered while the manager still runs; only then is it stopped and its
        // state cleared for the next test.
        lowEnergyQueue().sync([this] {
            for (auto& [c, s] : sessions) manager()->unregisterSession(c);
            manager()->stop();
            manager()->resetForTesting();
        });
        // The manager outlives the fixture but pairs does not, so the pointer is withdrawn once
        // the manager has stopped.
        manager()->setPlatformPortForTesting(nullptr);
        OI_StackLock();
        companion::reset();
        leowner::leaveOwner();
        CL_ResetAll();
        TS_ResetAll();
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }
    static ScalablePipe* manager() { return ScalablePipe::instance(); }
    // The name "app" gives the application "com.example.app" and the session
    // "com.example.app-scalablePipe-1-1". Only a session that was really created is remembered for
    // TearDown.
    Session* checkIn(Client& c, const std::string& name) {
        Session* s = nullptr;
        lowEnergyQueue().sync([&] {
            s = manager()->checkInSession(&c, "com.example." + name,
                                          "com.example." + name + "-scalablePipe-1-1", 1);
        });
        if (s) sessions.emplace_back(&c, s);
        return s;
    }
    // Waits for the task to finish, which is why the lambdas may capture locals by reference. It
    // must not be called with the stack lock held.
    int on(const std::function<int()>& f) {
        int r = 0;
        lowEnergyQueue().sync([&] { r = f(); });
        return r;
    }
    // Pumps our stack until the LE work queue has handled everything posted so far.
    bool settle(const std::function<bool()>& done, int ms = 20000) {
        return waitOursUntil(
            [&] {
                bool d = false;
                // Not while holding the stack lock the pump holds: a try on the LE queue.
                OI_StackUnlock();
                // The condition runs as a queue task itself, so it sees the manager's state
                // between other tasks, not halfway through one.
                lowEnergyQueue().sync([&] { d = done(); });
                // The pump expects to hold the lock again when the condition returns.
                OI_StackLock();
                return d;
            },
            ms);
    }
    // A master LE link to the peer, known to the connection manager, the companion link told.
    // With classicKey, both sides share a classic link key first, so that an upgraded link is
    // authenticated and encrypted.
    OI_HCI_CONNECTION* connectCompanion(bool classicKey = false) {
        // The peer has to be advertising before our side tries to connect to it.
        EXPECT_EQ(peer("adv on"), kOk);
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        OI_StackLock();
        EXPECT_EQ(LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 24, 0, 12), OI_OK);
        OI_StackUnlock();
        EXPECT_TRUE(waitOurs("leready ", 20000));
        EXPECT_FALSE(waitPeer("leready ", 20000).empty());
        OI_HCI_CONNECTION* link = ourLeLink();
        {
            std::lock_guard<std::mutex> lock(le.linkLock);
            // Published before deviceConnected below, so linkOf already has an answer when the
            // manager looks for the companion's link.
            le.link = link;
        }
        if (classicKey) {
            const std::string key = "00112233445566778899aabbccddeeff";
            EXPECT_EQ(peer("linkkey " + key), kOk);
            std::vector<std::string> out;
            std::istringstream in(key);
            OI_StackLock();
            // Our side takes the key through the same verb handler, called directly in this
            // process, with the stream holding the verb's arguments.
            companion::serve("linkkey", in, link, out);
            OI_StackUnlock();
            EXPECT_EQ(out, kOk);
        }
        lowEnergyQueue().sync([] { manager()->deviceConnected(kCompanion); });
        // Every endpoint needs encryption: the link is paired as the user would.
        OI_StackLock();
        // OI_OK only says that pairing has started. The function returns before it ends, so
        // callers wait for its effects, such as the pipe being connected.
        EXPECT_EQ(LE_Security_StartPairing(link, 1), OI_OK);
        OI_StackUnlock();
        return link;
    }
    // Sets the level on both stacks: ours by serving the verb in this process, without a link, and
    // the peer's by sending it.
    void securityLevel(unsigned level) {
        std::vector<std::string> out;
        std::istringstream in(std::to_string(level));
        OI_StackLock();
        companion::serve("seclevel", in, nullptr, out);
        OI_StackUnlock();
        peer("seclevel " + std::to_string(level));
    }
    // Prepares both sides for pairing, so the tests call it before connectCompanion.
    void owners() {
        OI_StackLock();
        EXPECT_EQ(leowner::becomeOwner(1, 16, 1, 1), OI_OK);
        OI_StackUnlock();
        EXPECT_EQ(peer("owner 1 16 1 65"), kOk);
    }

    // Declared before log, which is built from it; members are constructed in the order of
    // declaration.
    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    Connections le;
    SocketPairs pairs;
    // Filled by checkIn and unregistered by TearDown. A test whose session has already gone must
    // take its entry out.
    std::vector<std::pair<Client*, Session*>> sessions;
};

// Waits up to ten seconds and reads once, which yields one whole packet if it fits the buffer. A
// timeout, an error and a closed other end all give the empty string.
std::string readSome(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(PipeAir, ThePipeOfAnEndpointCarriesEchoedBytesAndClosesWithTheLink) {
    Client app, other;
    Session* s = checkIn(app, "app");
    Session* o = checkIn(other, "other");
    ASSERT_TRUE(s && o);
    // Asked for without encryption: the manager's registrations require it anyway (the pipe
    // opens only once the link is paired).
    ASSERT_EQ(on([&] { return manager()->registerEndpoint(s, "com.example.echo", 2, 1, 0, true); }), 0);
    owners();
    ASSERT_EQ(peer("clinit 1 1"), kOk);
    ASSERT_EQ(peer("clreg com.example.echo 2 2 0 z"), kOk);
    ASSERT_EQ(peer("clecho com.example.echo on"), std::vector<std::string>{});
    OI_HCI_CONNECTION* link = connectCompanion();
    ASSERT_NE(link, nullptr);

    ASSERT_TRUE(settle([&] { return app.has("connected com.example.echo 2 1"); }));
    EXPECT_FALSE(waitPeer("clopen com.example.echo", 20000).empty());
    OI_StackLock();
    EXPECT_TRUE(CL_IsEncrypted(link));
    OI_StackUnlock();
    EXPECT_EQ(on([] { return static_cast<int>(manager()->connectedDeviceUuids().size()); }), 1);
    EXPECT_TRUE(manager()->pendingPipes().empty());
    EXPECT_TRUE(log.contains("Successfully created pipe 0x"));

    // Bytes from our side to the companion come back echoed to the application's socket.
    uint16_t pipe = 0;
    {
        std::lock_guard<std::mutex> lock(pairs.m);
        // Checked before the map's first entry is read; the id is learnt here because
        // createSocketPipe is where the tests see it.
        ASSERT_EQ(pairs.ours.size(), 1u);
        pipe = pairs.ours.begin()->first;
    }
    static OI_BYTE hello[] = {'h', 'e', 'l', 'l', 'o'};
    OI_StackLock();
    const OI_STATUS sent = CL_SendData(nullptr, link, pipe, hello, sizeof hello, FALSE);
    // Both values mean that the stack accepted the data.
    EXPECT_TRUE(sent == OI_OK || sent == OI_STATUS_SEND_COMPLETE) << sent;
    OI_StackUnlock();
    std::string echoed;
    // The echo arrives only while our stack is pumped, so the socket is polled without waiting
    // inside the pump. Blocking in readSome straight away would leave nothing to deliver the
    // bytes.
    ASSERT_TRUE(waitOursUntil([&] {
        pollfd p{app.socket, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }));
    echoed = readSome(app.socket);
    EXPECT_EQ(echoed, "hello");

    // Link requirements come only from the session with the pipe.
    lowEnergyQueue().sync([&] { manager()->setLinkRequirements(o, kCompanion, 200, 1000, 1000); });
    EXPECT_TRUE(log.contains("has no pipe to that device"));
    lowEnergyQueue().sync([&] { manager()->setLinkRequirements(s, kCompanion, 200, 1000, 1000); });
    EXPECT_TRUE(
        log.contains("is requesting " + leDeviceIdString(kCompanion) + " link requirements of 200 pps"));
    EXPECT_FALSE(log.contains("attempting to configure an invalid handle"));

    // The companion goes: the pipe closes for the application and is destroyed.
    EXPECT_EQ(peer("ledisconnect"), kOk);
    ASSERT_TRUE(settle([&] { return app.has("disconnected com.example.echo"); }));
    EXPECT_EQ(on([] { return static_cast<int>(manager()->connectedDeviceUuids().size()); }), 0);
    std::lock_guard<std::mutex> lock(pairs.m);
    // One entry with the id seen earlier: the pipe was destroyed once, and no other pipe was.
    EXPECT_EQ(pairs.destroyed, std::vector<uint16_t>{pipe});
}

// No link is made here: the completions come from our own stack alone, once settle pumps it.
TEST_F(PipeAir, UnregistrationsCompleteLaterWithPendingRegistrationsAndZombiedSessions) {
    Client x, y, z;
    Session* sx = checkIn(x, "x");
    Session* sy = checkIn(y, "y");
    Session* sz = checkIn(z, "z");
    ASSERT_TRUE(sx && sy && sz);
    // In one task, so that no completion comes between the requests.
    lowEnergyQueue().sync([&] {
        EXPECT_EQ(manager()->registerEndpoint(sx, "com.example.a", 0, 0, 0, true), 0);
        EXPECT_EQ(manager()->registerEndpoint(sx, "com.example.b", 0, 0, 0, true), 0);
        EXPECT_EQ(manager()->unregisterEndpoint(sx, "com.example.a"), kPipeResultPending);
        EXPECT_EQ(manager()->unregisterEndpoint(sx, "com.example.a"), kPipeResultPending);  // already going
        // X's registration of the name is still on its way out, so Y's request is held until that
        // completes.
        EXPECT_EQ(manager()->registerEndpoint(sy, "com.example.a", 0, 0, 0, true), kPipeResultPending);
        // Only one session can wait for a name. Y already does, so Z is refused instead of queued.
        EXPECT_EQ(manager()->registerEndpoint(sz, "com.example.a", 0, 0, 0, true),
                  kPipeResultAlreadyRegistered);
        // X leaves while B is still being unregistered: it stays, zombied, until the end.
        manager()->unregisterSession(&x);
        // Dumped within the same task, while X's session is certain to be still there in its
        // zombied state.
        manager()->statedump();
    });
    EXPECT_TRUE(log.contains("statedump:    Zombied: Yes"));
    EXPECT_TRUE(log.contains("Delaying registration of endpoint \"com.example.a\""));
    EXPECT_TRUE(log.contains("already pending registration by session \"com.example.y-scalablePipe-1-1\""));
    // The completions: Y gets A, X's session goes, X hears nothing (it left).
    ASSERT_TRUE(settle([&] { return y.has("added com.example.a 0") && manager()->sessionCount() == 2; }));
    EXPECT_TRUE(x.taken().empty());
    // X checked in first, so its entry is the first one. Its session is gone, and TearDown must
    // not unregister it again.
    sessions.erase(sessions.begin());
    // A pending registration removed before its completion is simply dropped.
    lowEnergyQueue().sync([&] {
        EXPECT_EQ(manager()->unregisterEndpoint(sy, "com.example.a"), kPipeResultPending);
        EXPECT_EQ(manager()->registerEndpoint(sz, "com.example.a", 0, 0, 0, true), kPipeResultPending);
        // Z was only waiting, so its removal succeeds at once with 0, where Y's active
        // registration answers pending.
        EXPECT_EQ(manager()->unregisterEndpoint(sz, "com.example.a"), 0);
    });
    ASSERT_TRUE(settle([&] { return y.has("removed com.example.a"); }));
    // Y's removal is the moment at which a waiting registration would be taken up, so looking
    // after it shows that Z's was dropped.
    EXPECT_FALSE(z.has("added com.example.a 0"));
}

TEST_F(PipeAir, APipeOnALinkTheConnectionManagerDoesNotKnowDisconnectsIt) {
    Client app;
    Session* s = checkIn(app, "app");
    ASSERT_EQ(on([&] { return manager()->registerEndpoint(s, "com.example.echo", 2, 1, 0, true); }), 0);
    owners();
    ASSERT_EQ(peer("clinit 1 1"), kOk);
    ASSERT_EQ(peer("clreg com.example.echo 2 2 0 z"), kOk);
    {
        std::lock_guard<std::mutex> lock(le.linkLock);
        // Cleared before connecting, so the link is unknown to deviceForLink from its very first
        // lookup.
        le.knowsLink = false;
    }
    ASSERT_NE(connectCompanion(), nullptr);
    EXPECT_FALSE(waitPeer("ledisc ", 30000).empty());
    EXPECT_TRUE(log.contains("Connection manager wasn't tracking a device for connection handle"));
    // The application hears neither of a connection nor of a disconnection, since the pipe was
    // never bound to it.
    EXPECT_TRUE(app.taken().empty());
    EXPECT_TRUE(manager()->pendingPipes().empty());
}

// The session's link requirement moves the companion's pipes to classic (the manager takes its
// upgrade assertion) and its zero requirement brings them back to LE; bytes flow throughout.
TEST_F(PipeAir, ARequirementUpgradesThePipesToClassicAndAZeroOneReturnsThemToLe) {
    Client app;
    Session* s = checkIn(app, "app");
    ASSERT_EQ(on([&] { return manager()->registerEndpoint(s, "com.example.echo", 2, 1, 0, true); }), 0);
    owners();
    securityLevel(2);
    ASSERT_EQ(peer("clinit 1 1"), kOk);
    ASSERT_EQ(peer("tsinit 1"), kOk);
    ASSERT_EQ(peer("clreg com.example.echo 2 2 0 z"), kOk);
    ASSERT_EQ(peer("clecho com.example.echo on"), std::vector<std::string>{});
    // The shared classic key is needed here, because the pipes are to move to a classic link that
    // must be authenticated and encrypted.
    OI_HCI_CONNECTION* link = connectCompanion(true);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(settle([&] { return app.has("connected com.example.echo 2 1"); }));
    // The requirement is not raised until the companion has reported this, so the upgrade does not
    // start too early.
    ASSERT_FALSE(waitPeer("tsready ", 20000).empty());
    uint16_t pipe = 0;
    {
        std::lock_guard<std::mutex> lock(pairs.m);
        pipe = pairs.ours.begin()->first;
    }
    // One round trip through the companion and back to the application's socket. It is false if
    // the send is refused, nothing arrives within twenty seconds, or the text differs. The pipe id
    // and socket are the same in each call, so success after a move shows that the pipe survived
    // it.
    auto echoes = [&](const std::string& text) {
        std::vector<OI_BYTE> bytes(text.begin(), text.end());
        OI_StackLock();
        const OI_STATUS sent =
            CL_SendData(nullptr, link, pipe, bytes.data(), static_cast<OI_UINT16>(bytes.size()), FALSE);
        OI_StackUnlock();
        if (sent != OI_OK && sent != OI_STATUS_SEND_COMPLETE) return false;
        if (!waitOursUntil(
                [&] {
                    pollfd p{app.socket, POLLIN, 0};
                    return ::poll(&p, 1, 0) == 1;
                },
                20000))
            return false;
        return readSome(app.socket) == text;
    };
    EXPECT_TRUE(echoes("on le"));

    lowEnergyQueue().sync([&] { manager()->setLinkRequirements(s, kCompanion, 200, 0, 0); });
    ASSERT_FALSE(waitPeer("tsup 2", 30000).empty());
    // The companion's report comes first; our manager may learn of the change later, so its own
    // state is waited for separately.
    ASSERT_TRUE(settle([] { return manager()->holdsUpgradeAssertion(); }));
    EXPECT_TRUE(log.contains("Scalable pipe transport has been upgraded to Bluetooth Classic"));
    EXPECT_TRUE(echoes("on classic"));

    // The same session withdraws its requirement of 200 by asking for zero.
    lowEnergyQueue().sync([&] { manager()->setLinkRequirements(s, kCompanion, 0, 0, 0); });
    ASSERT_FALSE(waitPeer("tsdown 1", 30000).empty());
    ASSERT_TRUE(settle([] { return !manager()->holdsUpgradeAssertion(); }));
    EXPECT_TRUE(log.contains("Scalable pipe transport has been downgraded to Bluetooth LE"));
    EXPECT_TRUE(echoes("back on le"));
}

}  // namespace
