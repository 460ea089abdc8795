// Pairing between an initiator (a remote) and an accessory (this device), each a session object
// on its own end of a real loopback TCP connection, as the daemon and a remote run them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>

#include "media/client/SVCryptoPairingSession.h"
#include "media/client/SVDefines.h"
#include "media/client/SVRemotePairingClient.h"
#include "media/client/SonivoProtocol.pb.h"
#include "platform/log/Log.h"
#include "platform/pairing/Crypto.h"
#include "testing/scratch/LogSearch.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;
using platform::runloop::RunLoop;
namespace streams = platform::streams;
namespace pp = platform::pairing;

// Turns this thread's loop until done() holds, or gives false after 30 seconds. Conditions passed
// in are polled from this thread, so those that look at what a session delegate wrote go through
// the locked accessors of End.
bool serveUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        RunLoop::current()->runFor(5ms);
    }
    return true;
}

// A state of 0 names no state, and the accessory's end then starts in verify. A non-zero status
// reports a failure, and the receiver then ignores the data.
SVProtocolMessage pairingMessage(const std::string& data, int32_t status, uint32_t state = 0,
                                 bool retrying = false) {
    sonivo::protocol::CryptoPairing p;
    p.set_pairing_data(data);
    p.set_status(status);
    p.set_state(state);
    p.set_is_retrying(retrying);
    return SVProtocolMessage(kSVProtocolMessageTypeCryptoPairing, p);
}

// One side: forwards what its session prepares to the other side, and the other side's pairing
// messages to its session. What the delegates see is kept under `m`.
struct End : SVCryptoPairingSessionDelegate, SVExternalClientConnectionDelegate {
    // Not recursive, so it is released before calling into a session or connection that may call
    // back into these delegate methods on the same thread. makeSession is the exception: it runs
    // with the lock held and must not cause such a call on its own thread.
    std::mutex m;
    std::shared_ptr<SVExternalClientConnection> connection;
    std::shared_ptr<SVCryptoPairingSession> session;
    // Set on an accessory's end, which makes its session when the first pairing message comes. A
    // remote's end leaves it empty, as connect() gives it a session up front.
    std::function<std::shared_ptr<SVCryptoPairingSession>(const sonivo::protocol::CryptoPairing&)>
        makeSession;
    std::vector<std::string> codes;
    int needsCode = 0;
    // One entry per finished attempt: nullopt for success, an error for failure.
    std::vector<std::optional<platform::Error>> completions;
    std::vector<SVProtocolMessage> other;  // messages that are not pairing messages
    bool retryNext = false;                // the next message asks the other side to start over

    void pairingSessionDidPrepareExchangeData(SVCryptoPairingSession& s, const std::string& data) override {
        bool retrying = false;
        {
            std::lock_guard<std::mutex> lock(m);
            // The swap clears the flag as it reads it, so one message carries the retry. If the
            // next one did too, the accessory would throw away the session it had just made and
            // lose the exchange.
            std::swap(retrying, retryNext);
        }
        // Each message names the state, as a remote's first one must.
        if (connection) connection->sendMessage(pairingMessage(data, 0, s.state(), retrying));
    }
    void pairingSessionShowSetupCode(SVCryptoPairingSession&, const std::string& code) override {
        std::lock_guard<std::mutex> lock(m);
        codes.push_back(code);
    }
    void pairingSessionNeedsSetupCode(SVCryptoPairingSession&) override {
        std::lock_guard<std::mutex> lock(m);
        ++needsCode;
    }
    void pairingSessionDidCompleteExchange(SVCryptoPairingSession&,
                                           const std::optional<platform::Error>& e) override {
        // A failure reaches the other side as a status with no data, which is how a remote learns
        // that its PIN was refused. It is sent before the completion is recorded, so a test that
        // sees the completion knows the status has been handed to the connection. A cancelled
        // attempt sends nothing.
        if (connection && e && e->code() != kSVCryptoPairingErrorCancelled)
            connection->sendMessage(pairingMessage("", int32_t(e->code())));
        std::lock_guard<std::mutex> lock(m);
        completions.push_back(e);
    }
    void clientConnectionDidReceiveMessage(SVExternalClientConnection&,
                                           const SVProtocolMessage& message) override {
        if (message.type != kSVProtocolMessageTypeCryptoPairing) {
            std::lock_guard<std::mutex> lock(m);
            other.push_back(message);
            return;
        }
        sonivo::protocol::CryptoPairing p;
        ASSERT_TRUE(p.ParseFromString(message.payload));
        std::shared_ptr<SVCryptoPairingSession> s;
        {
            std::lock_guard<std::mutex> lock(m);
            // A retry replaces the existing session even if that one has not finished, so a new
            // attempt starts with nothing left over from the failed one. Otherwise the same
            // session takes all messages of the connection.
            if (makeSession && (!session || p.is_retrying())) session = makeSession(p);
            // Copied out so that the calls below run without the lock. The local pointer also
            // keeps the session alive if the member is replaced meanwhile.
            s = session;
        }
        if (!s) return;
        if (p.status())
            s->handlePairingFailureWithStatus(p.status());
        else
            s->handlePairingExchangeData(p.pairing_data(), nullptr);
    }
    size_t completionCount() {
        std::lock_guard<std::mutex> lock(m);
        return completions.size();
    }
    // Needs at least one completion, since back() on an empty vector is undefined; callers wait on
    // completionCount() first. An empty result means the last attempt succeeded, so EXPECT_FALSE
    // on it checks for success.
    std::optional<platform::Error> lastCompletion() {
        std::lock_guard<std::mutex> lock(m);
        return completions.back();
    }
    // An empty string means that no PIN has been shown yet. After a retry this is the newer PIN.
    std::string lastCode() {
        std::lock_guard<std::mutex> lock(m);
        return codes.empty() ? "" : codes.back();
    }
    size_t codeCount() {
        std::lock_guard<std::mutex> lock(m);
        return codes.size();
    }
    int needsCodeCount() {
        std::lock_guard<std::mutex> lock(m);
        return needsCode;
    }
    // Returns an owning pointer, so a test can go on looking at a session after a retry has put
    // another in its place.
    std::shared_ptr<SVCryptoPairingSession> currentSession() {
        std::lock_guard<std::mutex> lock(m);
        return session;
    }
};

// Names a store apart from the default one. Both sides run in one process, and without it they
// would share one identity and one list of peers.
constexpr const char* kRemoteStore = "remote";

class PairingSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        listener_ = streams::Listener::create(
            RunLoop::current(), "127.0.0.1", 0,
            [this](streams::StreamPair pair) {
                auto c = std::make_shared<SVExternalClientConnection>(std::move(pair), RunLoop::current());
                // The accepted stream goes to whatever pending_ holds, so the connect helpers set
                // it before they connect, and connections are made one at a time. The End knows
                // its connection before start(), so it can answer the very first message.
                pending_->connection = c;
                c->setDelegate(pending_);
                c->start();
                accepted_ = true;
            },
            error);
        ASSERT_NE(listener_, nullptr) << error;
        // The first argument asks for an identity to be made where there is none; the tests pass
        // false when they merely want to look. The identifiers are read once here, so accessoryId_
        // keeps its value even after a test deletes the identity behind it.
        auto remote = pp::copyLocalIdentity(true, nullptr, kRemoteStore);
        auto mine = pp::copyLocalIdentity(true, nullptr);
        ASSERT_TRUE(remote && mine);
        remoteId_ = remote->identifier;
        accessoryId_ = mine->identifier;
    }
    void TearDown() override {
        for (auto& e : ends_) {
            // Sessions are closed before their connections, so a session still in progress stops
            // producing messages before the connection under it goes away.
            if (e->session) e->session->close();
            if (e->connection) e->connection->close();
        }
        for (auto& r : remotes_) r->connection->close();
        listener_->close();
    }

    // The accessory's end behaves as the daemon does: a session per connection made when the
    // first pairing message comes (or a retry), opened in the state asked for, else in verify,
    // and in setup when verify finds no pairing.
    std::shared_ptr<End> accessoryEnd(std::string claimedIdentifier) {
        auto end = std::make_shared<End>();
        // makeSession is stored inside the End, so capturing the shared pointer would make the End
        // own itself and never be freed.
        std::weak_ptr<End> weak = end;
        end->makeSession = [weak, claimedIdentifier](const sonivo::protocol::CryptoPairing& p) {
            SVPairedDevice device;
            // This is the identity the remote says it has, as device info would tell it. The
            // session must have it proved, and a test can claim a wrong one here to see it
            // refused.
            device.identifier = claimedIdentifier;
            device.name = "Remote";
            auto s = std::make_shared<SVPlatformPairingSession>(kSVCryptoPairingRoleAccessory, device);
            s->setDelegate(weak);
            // A first message with state 0 opens in verify. One that names setup opens there
            // directly and skips the fallback below.
            s->openInState(p.state() ? p.state() : kSVCryptoPairingStateVerify);
            if (s->state() == kSVCryptoPairingStateVerify && !s->isPaired()) {
                // The session is closed before being opened again, so setup does not start on top
                // of the verify attempt.
                s->close();
                s->openInState(kSVCryptoPairingStateSetup);
            }
            return s;
        };
        ends_.push_back(end);
        return end;
    }
    // Connects a remote and the accessory's end for it.
    std::pair<std::shared_ptr<End>, std::shared_ptr<End>> connect(const std::string& claimed = "") {
        // Without an argument the accessory is told the remote's true identifier, which is the
        // case where pairing can succeed.
        auto accessory = accessoryEnd(claimed.empty() ? remoteId_ : claimed);
        pending_ = accessory;
        accepted_ = false;
        std::string error;
        auto pair = streams::StreamPair::toHost("127.0.0.1", listener_->port(), error);
        // These are EXPECTs because a gtest ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(pair) << error;
        auto remote = std::make_shared<End>();
        remote->connection =
            std::make_shared<SVExternalClientConnection>(std::move(pair), RunLoop::current());
        remote->connection->setDelegate(remote);
        EXPECT_TRUE(remote->connection->start());
        EXPECT_TRUE(serveUntil([&] { return accepted_; }));
        SVPairedDevice device;
        device.identifier = "accessory-device";
        // The remote checks the accessory against this pairing identity, not against the
        // identifier above, which is deliberately a different string.
        device.localReceiverPairingIdentity = accessoryId_;
        remote->session = std::make_shared<SVCryptoPairingSession>(kSVCryptoPairingRoleInitiator, device,
                                                                   SVPairingStore{kRemoteStore, false});
        remote->session->setDelegate(remote);
        ends_.push_back(remote);
        // The remote comes first and the accessory second; callers take first and second in that
        // order.
        return {remote, accessory};
    }
    // A remote connection driven by the client library's remote pairing client.
    struct Remote : SVExternalClientConnectionDelegate {
        std::shared_ptr<SVExternalClientConnection> connection;
        std::shared_ptr<SVRemotePairingClient> pairing;
        void clientConnectionDidReceiveMessage(SVExternalClientConnection&,
                                               const SVProtocolMessage& m) override {
            // pairing is set after the connection has started and is not checked here. That holds
            // because the accessory's end speaks only in answer to a pairing message, and none is
            // sent before pairing->start().
            pairing->handleMessage(m);
        }
    };
    std::pair<std::shared_ptr<Remote>, std::shared_ptr<End>> connectRemote() {
        auto accessory = accessoryEnd(remoteId_);
        pending_ = accessory;
        accepted_ = false;
        std::string error;
        auto pair = streams::StreamPair::toHost("127.0.0.1", listener_->port(), error);
        EXPECT_TRUE(pair) << error;
        auto remote = std::make_shared<Remote>();
        remote->connection =
            std::make_shared<SVExternalClientConnection>(std::move(pair), RunLoop::current());
        remote->connection->setDelegate(remote);
        EXPECT_TRUE(remote->connection->start());
        EXPECT_TRUE(serveUntil([&] { return accepted_; }));
        SVPairedDevice device;
        device.localReceiverPairingIdentity = accessoryId_;
        remote->pairing = std::make_shared<SVRemotePairingClient>(remote->connection, device,
                                                                  SVPairingStore{kRemoteStore, false});
        remotes_.push_back(remote);
        return {remote, accessory};
    }
    struct Outcome {
        std::mutex m;
        std::atomic<int> asked{0};
        // Two levels: the outer one is empty until the attempt finishes, and the inner one is
        // empty on success or holds the error. done() looks at the outer level alone, so it is
        // true after a failure as well.
        std::optional<std::optional<platform::Error>> result;
        bool done() {
            std::lock_guard<std::mutex> lock(m);
            return result.has_value();
        }
    };
    static void startPairing(Remote& r, const std::shared_ptr<Outcome>& o, bool setup = false,
                             bool retrying = false) {
        // The callbacks share ownership of the Outcome, so one that comes late, after the test has
        // returned, still has a valid object to write to.
        r.pairing->start(
            setup, retrying, [o] { ++o->asked; },
            [o](const std::optional<platform::Error>& e) {
                std::lock_guard<std::mutex> lock(o->m);
                o->result = e;
            });
    }

    // Runs setup from the remote, typing what `type` makes of the PIN shown; true when both
    // ends completed.
    bool setup(End& remote, End& accessory, const std::function<std::string(const std::string&)>& type,
               bool retrying = false) {
        // The same pair of ends may run setup twice, so the waits below look for growth, not for
        // fixed counts. On the retry after a wrong PIN, codeCount() is already 1 and the wait is
        // for 2; a check for "at least one" would pick up the old PIN.
        size_t before = accessory.codeCount(), remoteDone = remote.completionCount(),
               accDone = accessory.completionCount();
        int asked = remote.needsCodeCount();
        if (retrying) {
            std::lock_guard<std::mutex> lock(remote.m);
            // Must be set before openInState, because opening an initiator in setup is what
            // prepares the first message, and that message has to carry the flag.
            remote.retryNext = true;
        }
        remote.session->openInState(kSVCryptoPairingStateSetup);
        // Two things must have happened before a PIN can be typed: the remote asked for it and the
        // accessory showed it. An attempt that ends early on the remote stops the wait too, so a
        // failure does not cost the full 30 seconds.
        if (!serveUntil([&] {
                return (remote.needsCodeCount() > asked && accessory.codeCount() > before) ||
                       remote.completionCount() > remoteDone;
            }))
            return false;
        if (remote.completionCount() == remoteDone) remote.session->setSetupCode(type(accessory.lastCode()));
        // True means that both ends finished, not that they paired. Callers read lastCompletion()
        // on each side to learn how it went.
        return serveUntil(
            [&] { return remote.completionCount() > remoteDone && accessory.completionCount() > accDone; });
    }
    // As with setup, true says that both ends completed, possibly with errors. No PIN is supplied,
    // so a run that fell into setup would wait for one and time out here.
    bool verify(End& remote, End& accessory) {
        size_t remoteDone = remote.completionCount(), accDone = accessory.completionCount();
        remote.session->openInState(kSVCryptoPairingStateVerify);
        return serveUntil(
            [&] { return remote.completionCount() > remoteDone && accessory.completionCount() > accDone; });
    }
    static std::string same(const std::string& pin) { return pin; }
    static std::string wrong(const std::string& pin) {
        std::string w = pin;
        // Changes the last of the four digits so that the result always differs: "1234" gives
        // "1235", and "1239" wraps to "1230", staying a PIN of four digits.
        w[3] = w[3] == '9' ? '0' : char(w[3] + 1);
        return w;
    }

    // Declared first, so it is constructed before and destroyed after the listener, the ends and
    // the sessions they own.
    zelko::testing::ScratchRoot root_;
    std::shared_ptr<streams::Listener> listener_;
    std::shared_ptr<End> pending_;
    bool accepted_ = false;
    std::vector<std::shared_ptr<End>> ends_;
    std::vector<std::shared_ptr<Remote>> remotes_;
    std::string remoteId_, accessoryId_;
};

TEST_F(PairingSessionTest, SetupWithThePinSealsBothWaysAndLaterConnectionsVerifyWithoutOne) {
    auto remoteaccessory = connect();
    auto remote = remoteaccessory.first;
    auto accessory = remoteaccessory.second;
    ASSERT_TRUE(setup(*remote, *accessory, same));
    EXPECT_FALSE(remote->lastCompletion());
    EXPECT_FALSE(accessory->lastCompletion());
    auto accSession = accessory->currentSession();
    ASSERT_TRUE(accSession && accSession->isValid() && remote->session->isValid());
    EXPECT_EQ(accSession->state(), kSVCryptoPairingStateSetup);  // verify found no pairing
    EXPECT_EQ(accSession->peerIdentifier(), remoteId_);
    EXPECT_EQ(remote->session->peerIdentifier(), accessoryId_);
    // Each side keeps the other, under the name it gave.
    EXPECT_EQ(pp::findPeer(remoteId_)->name, "Remote");
    EXPECT_TRUE(pp::findPeer(accessoryId_, kRemoteStore));
    const std::string pin = accessory->lastCode();
    ASSERT_EQ(pin.size(), 4u);

    // Sealed both ways through the connections; the wire never shows the text.
    remote->connection->setCryptoSession(remote->session);
    // Until this point neither connection had a crypto session and the pairing messages travelled
    // unsealed. Sessions are attached once both sides have finished, since one that is not valid
    // would leave messages in the clear.
    accessory->connection->setCryptoSession(accSession);
    for (int i = 0; i < 3; ++i) {
        SVProtocolMessage m(42, sonivo::protocol::GenericMessage{});
        m.payload = "secret " + std::to_string(i);
        // Attaching a session is not enough: a message is sealed when it asks for it through its
        // encryption type.
        m.encryptionType = kSVProtocolEncryptionTypeSession;
        ASSERT_TRUE(remote->connection->sendMessage(m));
        ASSERT_TRUE(accessory->connection->sendMessage(m));
    }
    ASSERT_TRUE(serveUntil([&] {
        // Both lists are read in one look, so both locks are needed; the accessory's is taken
        // first.
        std::lock_guard<std::mutex> a(accessory->m), r(remote->m);
        return accessory->other.size() == 3 && remote->other.size() == 3;
    }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(accessory->other[size_t(i)].payload, "secret " + std::to_string(i));
        EXPECT_EQ(remote->other[size_t(i)].payload, "secret " + std::to_string(i));
    }

    // A second connection proves the pairing: no PIN, keys of its own.
    auto remote2accessory2 = connect();
    auto remote2 = remote2accessory2.first;
    auto accessory2 = remote2accessory2.second;
    ASSERT_TRUE(verify(*remote2, *accessory2));
    EXPECT_FALSE(remote2->lastCompletion());
    EXPECT_FALSE(accessory2->lastCompletion());
    EXPECT_EQ(accessory2->codeCount(), 0u);
    EXPECT_EQ(remote2->needsCodeCount(), 0);
    auto acc2 = accessory2->currentSession();
    EXPECT_EQ(acc2->state(), kSVCryptoPairingStateVerify);
    EXPECT_EQ(acc2->peerIdentifier(), remoteId_);
    // The same text is sealed on the accessory's side of both connections. Different results show
    // that the second connection worked out keys of its own and did not reuse those of the first.
    auto sealedOne = accSession->seal("same");
    auto sealedTwo = acc2->seal("same");
    ASSERT_TRUE(sealedOne && sealedTwo);
    EXPECT_NE(*sealedOne, *sealedTwo);
    // This is the first frame acc2 sealed, so it is also the next one the remote's session
    // expects. Another seal() on acc2 before it would make this open fail.
    EXPECT_EQ(remote2->session->open(*sealedTwo), "same");
}

TEST_F(PairingSessionTest, AWrongPinFailsBothSidesStoresNothingAndARetryWithTheNewPinPairs) {
    auto remoteaccessory = connect();
    auto remote = remoteaccessory.first;
    auto accessory = remoteaccessory.second;
    // setup() returns true here although the PIN was wrong, because both ends did finish. The
    // failure shows in the completions.
    ASSERT_TRUE(setup(*remote, *accessory, wrong));
    ASSERT_TRUE(accessory->lastCompletion());
    EXPECT_EQ(accessory->lastCompletion()->code(), kSVCryptoPairingErrorAuthentication);
    ASSERT_TRUE(remote->lastCompletion());
    EXPECT_EQ(remote->lastCompletion()->code(),
              kSVCryptoPairingErrorAuthentication);  // told by the accessory
    EXPECT_FALSE(accessory->currentSession()->isValid());
    EXPECT_FALSE(remote->session->isValid());
    EXPECT_FALSE(accessory->currentSession()->seal("x"));
    // The accessory's default store and the remote's own store are both checked, since either side
    // could have saved the other before the proof failed.
    EXPECT_FALSE(pp::findPeer(remoteId_));
    EXPECT_FALSE(pp::findPeer(accessoryId_, kRemoteStore));

    // Holding the failed session keeps its address in use. Without that, the new session could be
    // allocated in the same place and the pointer comparison below would fail by chance.
    auto failed = accessory->currentSession();
    ASSERT_TRUE(setup(*remote, *accessory, same, true));
    EXPECT_NE(accessory->currentSession(), failed);  // the retry made a new session
    EXPECT_EQ(accessory->codeCount(), 2u);
    EXPECT_FALSE(accessory->lastCompletion());
    EXPECT_TRUE(accessory->currentSession()->isValid());
    EXPECT_TRUE(pp::findPeer(remoteId_));
}

TEST_F(PairingSessionTest, NoRemotePairsOrVerifiesUnderAnotherIdentity) {
    // Setup: the identity proved must be the one the device info named.
    {
        // The PIN typed is the right one, so the mismatch between the claimed name and the
        // identity the remote proves is the sole reason to refuse.
        auto remoteaccessory = connect("someone-else");
        auto remote = remoteaccessory.first;
        auto accessory = remoteaccessory.second;
        ASSERT_TRUE(setup(*remote, *accessory, same));
        ASSERT_TRUE(accessory->lastCompletion());
        EXPECT_EQ(accessory->lastCompletion()->code(), kSVCryptoPairingErrorAuthentication);
        // Nothing may be stored under either name: not under the identity that was proved, nor
        // under the one that was claimed.
        EXPECT_FALSE(pp::findPeer(remoteId_));
        EXPECT_FALSE(pp::findPeer("someone-else"));
    }
    {
        // A proper pairing comes next, so that the remote holds the accessory's key and the verify
        // attempts below fail over identity and not because the remote has no pairing.
        auto remoteaccessory = connect();
        auto remote = remoteaccessory.first;
        auto accessory = remoteaccessory.second;
        ASSERT_TRUE(setup(*remote, *accessory, same));
        ASSERT_FALSE(accessory->lastCompletion());
    }
    // Verify: a paired remote's identifier claimed by one that holds another key.
    pp::Peer victim;
    victim.identifier = "victim";
    // The private half is random and dropped at once, so the remote cannot hold it. The accessory
    // finds a stored key for "victim", and the proof made with the remote's own key does not match
    // it.
    victim.publicKey = *pp::ed25519PublicKey(pp::randomBytes(32));
    ASSERT_TRUE(pp::savePeer(victim, nullptr));
    auto remoteaccessory = connect("victim");
    auto remote = remoteaccessory.first;
    auto accessory = remoteaccessory.second;
    ASSERT_TRUE(verify(*remote, *accessory));
    ASSERT_TRUE(accessory->lastCompletion());
    EXPECT_EQ(accessory->lastCompletion()->code(), kSVCryptoPairingErrorAuthentication);
    EXPECT_FALSE(accessory->currentSession()->isValid());
    // The claimed name must not be reported as the peer, or a caller could take an unproved claim
    // for an identity.
    EXPECT_FALSE(accessory->currentSession()->peerIdentifier());
    // An accessory whose identity changed is not verified by the remote either.
    ASSERT_TRUE(pp::deleteLocalIdentity(nullptr));
    // accessoryId_ and the key in the remote's store still describe the deleted identity, while
    // the accessory now has to answer with another. The accessory still knows the remote, so here
    // it is the remote that must refuse.
    auto remote2accessory2 = connect();
    auto remote2 = remote2accessory2.first;
    auto accessory2 = remote2accessory2.second;
    ASSERT_TRUE(verify(*remote2, *accessory2));
    ASSERT_TRUE(remote2->lastCompletion());
    EXPECT_EQ(remote2->lastCompletion()->code(), kSVCryptoPairingErrorAuthentication);
}

// Frames of an established session: anything replayed, reordered, cut or forged ends it.
TEST_F(PairingSessionTest, SealedFramesOpenOnlyOnceAndInOrder) {
    auto remoteaccessory = connect();
    auto remote = remoteaccessory.first;
    auto accessory = remoteaccessory.second;
    // This pairing is also what lets each case below use verify() on a new connection without a
    // PIN.
    ASSERT_TRUE(setup(*remote, *accessory, same));
    auto acc = accessory->currentSession();
    ASSERT_TRUE(acc->isValid());
    std::vector<std::string> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(*remote->session->seal("frame " + std::to_string(i)));
    EXPECT_EQ(acc->open(frames[0]), "frame 0");
    // Each case runs against what is left: the first bad frame ends the session.
    struct Case {
        const char* what;
        // A function and not a string, because frames is captured by reference and refilled for
        // each case. A string built here would come from the first connection, and would be
        // refused for its key instead of for the fault under test.
        std::function<std::string()> frame;
    } cases[] = {
        {"replayed", [&] { return frames[0]; }},
        {"skipped ahead", [&] { return frames[2]; }},
        {"tag forged",
         [&] {
             std::string f = frames[1];
             // Flips the lowest bit of the last byte, so the length and everything before it stay
             // as they were sealed.
             f.back() ^= 1;
             return f;
         }},
        {"cut", [&] { return frames[1].substr(0, 10); }},
    };
    for (const auto& c : cases) {
        // A fresh pairing per case, so each starts from a valid session.
        auto ra = connect();
        auto r = ra.first;
        auto a = ra.second;
        ASSERT_TRUE(verify(*r, *a)) << c.what;
        auto s = a->currentSession();
        ASSERT_TRUE(s->isValid()) << c.what;
        frames.clear();
        // With frame 0 opened below, frame 1 is the next one due. That makes frames[0] a replay
        // and frames[2] a skip, and it leaves frames[1] as the good frame to damage.
        for (int i = 0; i < 3; ++i) frames.push_back(*r->session->seal("frame " + std::to_string(i)));
        ASSERT_EQ(s->open(frames[0]), "frame 0") << c.what;
        EXPECT_FALSE(s->open(c.frame())) << c.what;
        EXPECT_FALSE(s->isValid()) << c.what;
        // In the replayed and skipped cases this is exactly the frame that was due, unharmed. Its
        // refusal shows that the whole session has ended, not that one frame was passed over.
        EXPECT_FALSE(s->open(frames[1])) << c.what << ": nothing opens after it";
        EXPECT_FALSE(s->seal("x")) << c.what;
    }
    // Each direction has its own key: what a side sealed does not open as if from the other.
    auto mine = acc->seal("to remote");
    ASSERT_TRUE(mine);
    // acc is still valid at this point, since the cases ran on connections of their own, so the
    // refusal comes from the direction of the frame.
    EXPECT_FALSE(acc->open(*mine));
}

TEST_F(PairingSessionTest, ThePlatformStoreListsUpdatesAndRemovesPeersAndForgetsTheIdentity) {
    auto remoteaccessory = connect();
    auto remote = remoteaccessory.first;
    auto accessory = remoteaccessory.second;
    ASSERT_TRUE(setup(*remote, *accessory, same));
    pp::Peer system;
    system.identifier = "system-peer";
    system.publicKey = std::string(32, 's');
    // This flag decides which list a peer appears in. Both peers are in the same store, and the
    // two listings below must each show one and not the other.
    system.system = true;
    ASSERT_TRUE(pp::savePeer(system, nullptr));

    // No device is named, as listing covers the whole store; updating and removing need one.
    auto listed = SVPlatformPairingSession(kSVCryptoPairingRoleInitiator, std::nullopt).pairedDevices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].identifier, remoteId_);
    EXPECT_EQ(listed[0].name, "Remote");
    auto systemListed =
        SVPlatformSystemPairingSession(kSVCryptoPairingRoleInitiator, std::nullopt).pairedDevices();
    ASSERT_EQ(systemListed.size(), 1u);
    EXPECT_EQ(systemListed[0].identifier, "system-peer");

    SVPairedDevice renamed;
    renamed.identifier = remoteId_;
    renamed.name = "Kitchen remote";
    SVExternalDevicePairingSession update(renamed);
    ASSERT_TRUE(update.open());
    ASSERT_TRUE(update.updatePeer(nullptr));
    EXPECT_EQ(pp::findPeer(remoteId_)->name, "Kitchen remote");
    SVPairedDevice stranger;
    stranger.identifier = "never-paired";
    SVExternalDevicePairingSession noPeer(stranger);
    ASSERT_TRUE(noPeer.open());
    // An update applies to a stored peer and does not add one, so an unknown identifier gives
    // false and leaves the store without it.
    EXPECT_FALSE(noPeer.updatePeer(nullptr));
    EXPECT_FALSE(pp::findPeer("never-paired"));

    // Removal goes through the pairing manager, whose handlers hear it.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> removed;
    // The handler captures locals by reference and may be called on another thread, hence the
    // mutex and the condition variable. It has to be removed before those locals go out of scope.
    int token =
        SVPlatformSystemPairingSession::pairingManager().addRemovedPeerHandler([&](const pp::Peer& p) {
            std::lock_guard<std::mutex> lock(m);
            removed.push_back(p.identifier);
            cv.notify_all();
        });
    SVPairedDevice gone;
    gone.identifier = remoteId_;
    platform::Error error;
    // The first removal finds the peer, the second has nothing left to remove, and the third names
    // no device. The last two must report false.
    ASSERT_TRUE(SVPlatformPairingSession(kSVCryptoPairingRoleInitiator, gone).removePeer(&error));
    EXPECT_FALSE(SVPlatformPairingSession(kSVCryptoPairingRoleInitiator, gone).removePeer(&error));
    EXPECT_FALSE(SVPlatformPairingSession(kSVCryptoPairingRoleInitiator, std::nullopt).removePeer(&error));
    {
        std::unique_lock<std::mutex> lock(m);
        // The handler may be told after removePeer() has returned, so the test waits. The
        // predicate also covers a call that came before the wait began.
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !removed.empty(); }));
        EXPECT_EQ(removed, std::vector<std::string>{remoteId_});
    }
    SVPlatformSystemPairingSession::pairingManager().removeHandler(token);

    // A removed remote is paired no more: verify does not find it.
    auto remote2accessory2 = connect();
    auto remote2 = remote2accessory2.first;
    auto accessory2 = remote2accessory2.second;
    auto probe = std::make_shared<SVPlatformPairingSession>(kSVCryptoPairingRoleAccessory, [&] {
        SVPairedDevice d;
        d.identifier = remoteId_;
        return d;
    }());
    EXPECT_FALSE(probe->isPaired());

    // Forgetting this device's identity: the remote's stored pairing no longer verifies it.
    SVCryptoPairingSession forget(kSVCryptoPairingRoleAccessory, std::nullopt);
    auto before = pp::copyLocalIdentity(false, nullptr);
    ASSERT_TRUE(forget.deleteIdentity(&error));
    // The false argument matters: with true the lookup would create a new identity and the check
    // could not tell that the old one is gone.
    EXPECT_FALSE(pp::copyLocalIdentity(false, nullptr));
    EXPECT_TRUE(pp::copyLocalIdentity(false, nullptr, kRemoteStore));  // only this store's
}

TEST_F(PairingSessionTest, OutOfOrderOrMalformedMessagesEndTheAttempt) {
    struct Case {
        // Appears in the failure output, as the cases share one loop body.
        const char* what;
        std::string data;
    } cases[] = {
        {"not a message", "\x05"},
        {"no state", pp::encodeTLV({{3, "x"}})},
        {"message 3 first", pp::encodeTLV({{0, "\x03"}, {3, std::string(384, '\x01')}, {4, "p"}})},
        {"an initiator's number it sent itself", pp::encodeTLV({{0, "\x02"}})},
    };
    for (const auto& c : cases) {
        auto s = std::make_shared<SVPlatformPairingSession>(kSVCryptoPairingRoleAccessory, std::nullopt);
        auto end = std::make_shared<End>();
        // The test keeps its own pointer to the End, which has no connection: what the session
        // prepares is dropped and no failure status goes to a peer.
        s->setDelegate(end);
        ASSERT_TRUE(s->openInState(kSVCryptoPairingStateSetup));
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::optional<platform::Error>> result;
        // The test's lock is not held during this call, so the callback can take it whether it
        // runs inside the call or on another thread. A result set before the wait starts is seen
        // by the predicate.
        s->handlePairingExchangeData(c.data, [&](std::optional<platform::Error> e) {
            std::lock_guard<std::mutex> lock(m);
            result = e;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        // This blocks the thread without turning its run loop, so the answer to a message must not
        // depend on that loop.
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return result.has_value(); })) << c.what;
        ASSERT_TRUE(*result) << c.what;
        EXPECT_EQ((*result)->code(), kSVCryptoPairingErrorProtocol) << c.what;
        // The refusal has to come before a PIN is made, so a malformed first message puts nothing
        // on the screen.
        EXPECT_EQ(end->codeCount(), 0u) << c.what;
        EXPECT_FALSE(s->isValid()) << c.what;
    }
    // A state that openInState does not accept is reported through its return value, so a caller
    // has to check it.
    EXPECT_FALSE(SVCryptoPairingSession(kSVCryptoPairingRoleAccessory, std::nullopt).openInState(1));
}

TEST_F(PairingSessionTest, NeitherThePinNorAKeyReachesTheLog) {
    // root_() gives the path inside the scratch directory for reading the file back, while the log
    // settings below take the same path without that prefix.
    const std::string logPath = root_("/pairing.log");
    auto saved = platform::log::settings();
    platform::log::Settings loud = saved;
    // The log is made as talkative as it goes, private data included, so a PIN that is missing
    // from it was not merely filtered out by a level.
    loud.info = loud.debug = loud.privateData = true;
    loud.file = "/pairing.log";
    platform::log::configure(loud);
    SVProtocolMessageLogger::sharedLogger().setShouldLog(true);
    auto remoteaccessory = connect();
    auto remote = remoteaccessory.first;
    auto accessory = remoteaccessory.second;
    remote->connection->setDelegate(remote);
    // The result is kept and asserted only after the log settings are restored. An ASSERT here
    // would return at once and leave the loud settings on for the tests that follow.
    bool ok = setup(*remote, *accessory, same);
    auto acc = accessory->currentSession();
    auto sealed = remote->session->seal("payload text");
    SVProtocolMessage m(42, sonivo::protocol::GenericMessage{});
    m.payload = "payload text";
    // Logged directly, with a payload that is easy to search for, so the check below covers the
    // message logger as well as the pairing code.
    SVProtocolMessageLogger::sharedLogger().logMessage(m, true, "peer");
    SVProtocolMessageLogger::sharedLogger().setShouldLog(false);
    platform::log::configure(saved);
    ASSERT_TRUE(ok);
    std::ifstream in(logPath);
    std::stringstream all;
    all << in.rdbuf();
    const std::string log = all.str();
    // These two checks show that the log was written and holds both kinds of line. On an empty
    // file, the searches for secrets below would pass without proving anything.
    EXPECT_NE(log.find("Pairing established"), std::string::npos) << log;
    EXPECT_NE(log.find("[ProtocolMessage]"), std::string::npos) << log;
    // Only the messages: the time and thread ids before each may hold the PIN's digits by chance.
    std::string messages;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // Keeps what follows the first "> " of a line: "10:42 <info> Pairing established" becomes
        // "Pairing established". A line without that mark is kept whole, so continuation lines are
        // searched too.
        const size_t level = line.find("> ");
        messages += (level == std::string::npos ? line : line.substr(level + 2)) + "\n";
    }
    const std::string pin = accessory->lastCode();
    // As a word of its own: four digits also turn up inside the identifiers' hex.
    EXPECT_FALSE(zelko::testing::containsWord(messages, pin)) << "PIN " << pin << " in:\n" << log;
    EXPECT_EQ(messages.find("payload text"), std::string::npos);
    auto id = pp::copyLocalIdentity(false, nullptr);
    ASSERT_TRUE(id);
    // The sealed frame is searched for along with this device's private key, since neither the key
    // nor the encrypted bytes belong in a log.
    for (const std::string& secret : {id->privateKey, *sealed})
        EXPECT_EQ(messages.find(secret), std::string::npos);
}

TEST_F(PairingSessionTest, TheRemotePairingClientSetsUpWithThePinRetriesAndLaterVerifiesAlone) {
    // The identifier can be had from the store alone, before there is a connection, and must be
    // the one the accessory will later know this remote by.
    EXPECT_EQ(SVRemotePairingClient::localIdentifier({kRemoteStore, false}), remoteId_);
    auto first = connectRemote();
    auto remote = first.first;
    auto accessory = first.second;
    // A wrong PIN first: both sides fail, and the device says so.
    auto wrongTry = std::make_shared<Outcome>();
    // With neither flag set, the client goes by what its store holds. There is no pairing yet, so
    // it ends up asking for a PIN; the same call on the later connection verifies instead.
    startPairing(*remote, wrongTry);
    // Both sides are awaited because lastCode() is still empty until the accessory has shown its
    // PIN.
    ASSERT_TRUE(serveUntil([&] { return wrongTry->asked == 1 && accessory->codeCount() == 1; }));
    remote->pairing->setPin(wrong(accessory->lastCode()));
    ASSERT_TRUE(serveUntil([&] { return wrongTry->done() && accessory->completionCount() == 1; }));
    ASSERT_TRUE(*wrongTry->result);
    EXPECT_EQ((*wrongTry->result)->code(), kSVCryptoPairingErrorAuthentication);
    // A failed attempt must leave the connection without a session.
    EXPECT_FALSE(remote->connection->cryptoSession());
    // The retry starts over on the device with a new PIN, and pairs.
    auto retry = std::make_shared<Outcome>();
    // Asks for setup outright and marks it as a retry, which makes the accessory's end replace its
    // failed session. The second PIN is awaited as codeCount() == 2, so the first cannot be typed
    // again.
    startPairing(*remote, retry, true, true);
    ASSERT_TRUE(serveUntil([&] { return retry->asked == 1 && accessory->codeCount() == 2; }));
    remote->pairing->setPin(accessory->lastCode());
    ASSERT_TRUE(serveUntil([&] { return retry->done() && accessory->completionCount() == 2; }));
    EXPECT_FALSE(*retry->result);
    // The client attaches the session to its connection by itself on success; the tests that drive
    // a session directly have to call setCryptoSession.
    ASSERT_TRUE(remote->connection->cryptoSession());
    EXPECT_TRUE(remote->connection->cryptoSession()->isValid());
    EXPECT_TRUE(accessory->currentSession()->isValid());

    // A later connection verifies without asking for a PIN.
    auto second = connectRemote();
    auto later = std::make_shared<Outcome>();
    startPairing(*second.first, later);
    ASSERT_TRUE(serveUntil([&] { return later->done() && second.second->completionCount() == 1; }));
    EXPECT_FALSE(*later->result);
    EXPECT_EQ(later->asked, 0);
    EXPECT_EQ(second.second->codeCount(), 0u);
    // The accessory stayed in the state it first opened, so the stored pairing was used and there
    // was no fall back to setup.
    EXPECT_EQ(second.second->currentSession()->state(), kSVCryptoPairingStateVerify);
    EXPECT_TRUE(second.first->connection->cryptoSession()->isValid());
}

}  // namespace
