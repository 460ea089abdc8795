// The external-device server's pairing between a remote and this device over real loopback TCP,
// with dialogctl (a real process) as the dialog service the PIN is shown on.
#include "media/routing/SVDExternalDevicePairing.h"

#include <gtest/gtest.h>

#include "media/client/SVRemotePairingClient.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/tests/DaemonFixture.h"
#include "media/routing/SVDExternalDeviceServerClientConnection.h"
#include "media/routing/SVDLocalExternalDeviceRemoteServer.h"
#include "platform/plist/PropertyList.h"
#include "platform/runloop/RunLoop.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

namespace streams = platform::streams;
using platform::runloop::RunLoop;
using namespace sonivod_testing;
using namespace std::chrono_literals;

// Runs this thread's loop in 5 ms slices until `done` holds, since the fixture's listener and
// connections only get their callbacks while the loop runs. `done` is tested before the deadline,
// so a condition that already holds returns true without running the loop; false means 30 s went
// by.
bool serveUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        RunLoop::current()->runFor(5ms);
    }
    return true;
}

// The server's side: its registry of remotes and the forced disconnections asked of it.
struct Host : SVDExternalDevicePairingHost, SVExternalClientConnectionDelegate {
    // Guards `clients` and `disconnected`. It is not recursive, so no method may hold it while
    // calling into the pairing, which can call back into this host.
    std::mutex m;
    std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> clients;
    // Each forced disconnection with its error, in the order asked. The host only records it and
    // drops the client; it does not close the connection.
    std::vector<std::pair<std::shared_ptr<SVDExternalDeviceServerClientConnection>, int64_t>> disconnected;
    // Weak, so the host does not keep the pairing alive; a message that comes after the pairing is
    // gone is dropped.
    std::weak_ptr<SVDExternalDevicePairing> pairing;
    std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> externalDeviceClients() override {
        std::lock_guard<std::mutex> lock(m);
        return clients;
    }
    void disconnectExternalDeviceClient(const std::shared_ptr<SVDExternalDeviceServerClientConnection>& c,
                                        int64_t error) override {
        std::lock_guard<std::mutex> lock(m);
        disconnected.emplace_back(c, error);
        // A connection that is not in the list leaves it unchanged, yet its disconnection is still
        // recorded above.
        clients.erase(std::remove(clients.begin(), clients.end(), c), clients.end());
    }
    void clientConnectionDidReceiveMessage(SVExternalClientConnection& c,
                                           const SVProtocolMessage& message) override {
        // The delegate is given a plain reference but the pairing wants the shared pointer, so it
        // is looked up by address. A connection already taken off the list finds no match, and its
        // messages are ignored.
        std::shared_ptr<SVDExternalDeviceServerClientConnection> client;
        {
            std::lock_guard<std::mutex> lock(m);
            for (auto& x : clients)
                if (x.get() == &c) client = x;
        }
        // Called after the lock's scope has closed: the pairing may ask for the clients or for a
        // disconnection while handling the message, and both take `m` again.
        if (auto p = pairing.lock(); p && client && message.type == kSVProtocolMessageTypeCryptoPairing)
            p->handleCryptoPairingMessage(message, client);
    }
    size_t disconnections() {
        std::lock_guard<std::mutex> lock(m);
        return disconnected.size();
    }
    std::pair<std::shared_ptr<SVDExternalDeviceServerClientConnection>, int64_t> disconnection(size_t i) {
        // Returns a copy, and at() throws for an index not yet recorded, so wait for
        // disconnections() to reach it first.
        std::lock_guard<std::mutex> lock(m);
        return disconnected.at(i);
    }
};

struct Remote : SVExternalClientConnectionDelegate {
    // The remote's own end of the connection; `serverSide` is the device's end of the same one.
    // The server's fixture leaves `serverSide` null, because there the server holds that end.
    std::shared_ptr<SVExternalClientConnection> connection;
    std::shared_ptr<SVRemotePairingClient> pairing;
    std::shared_ptr<SVDExternalDeviceServerClientConnection> serverSide;
    std::mutex m;
    // Two levels tell three states apart: outer empty, the attempt still runs; outer set with
    // inner empty, it succeeded; both set, it failed with that error.
    std::optional<std::optional<platform::Error>> result;
    // How often a PIN was asked for over this remote's whole life. start() does not reset it, so a
    // retry on the same connection brings it to 2, and 0 after success means the stored pairing
    // was enough.
    std::atomic<int> asked{0};
    std::atomic<int64_t> stateError{-1};  // the error of a connection-state message
    std::atomic<bool> ended{false};
    void clientConnectionDidReceiveMessage(SVExternalClientConnection&,
                                           const SVProtocolMessage& msg) override {
        // Kept before the message is passed on, so a test can read why the server dropped this
        // remote once `ended` is set. The initial -1 means that no such message came.
        if (msg.type == kSVProtocolMessageTypeSetConnectionState) stateError = msg.error;
        pairing->handleMessage(msg);
    }
    void clientConnectionDidDisconnect(SVExternalClientConnection&, int64_t) override { ended = true; }
    void start(bool setup = false, bool retrying = false) {
        {
            std::lock_guard<std::mutex> lock(m);
            // Forgets the previous attempt, or done() would be true at once on a retry and
            // outcome() would give the old error.
            result.reset();
        }
        // The handlers capture this object by plain pointer, so it has to outlive the attempt; the
        // fixtures keep every remote in `remotes_` for that.
        pairing->start(
            setup, retrying, [this] { ++asked; },
            [this](const std::optional<platform::Error>& e) {
                std::lock_guard<std::mutex> lock(m);
                // Assigning an empty `e` still sets the outer optional, which is how success comes
                // to count as done.
                result = e;
            });
    }
    bool done() {
        std::lock_guard<std::mutex> lock(m);
        return result.has_value();
    }
    std::optional<platform::Error> outcome() {
        std::lock_guard<std::mutex> lock(m);
        // An attempt that still runs and one that succeeded both give nullopt here, so check
        // done() before reading an empty outcome as success.
        return result.value_or(std::nullopt);
    }
};

// Every remote of these tests uses this one store, so they share an identifier, and a later
// connection finds the pairing that an earlier one saved.
constexpr const char* kRemoteStore = "remote";

class ExternalDevicePairingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string tool = buildPath("tools/dialogctl/dialogctl");
        root_.writeFile("/etc/tavel/entitlements.d/dialogctl.plist",
                        registryEntry(tool, platform::dialogs::kServiceSigningIdentifier));
        user_ = std::make_unique<Child>(tool, root_("/dialogctl.log"));
        // Waits until dialogctl has announced itself, so no pairing starts before there is a
        // process to show its PIN.
        ASSERT_EQ(user_->expect("ready"), "ready");
        pairing_ = std::make_shared<SVDExternalDevicePairing>(
            host_, dialog_, platform::queue::Queue::createSerial("dialogs"));
        dialog_->setDelegate(pairing_);
        // Has to be set before a connection is accepted: without it the host drops the
        // crypto-pairing messages.
        host_->pairing = pairing_;
        pairing_->registerCallbacks();
        std::string error;
        // Port 0 lets the system pick a free port, which connect() reads back from the listener.
        // The handler runs on this thread's loop, so `accepted_` needs no lock.
        listener_ = streams::Listener::create(
            RunLoop::current(), "127.0.0.1", 0,
            [this](streams::StreamPair pair) {
                auto c = std::make_shared<SVDExternalDeviceServerClientConnection>(std::move(pair),
                                                                                   RunLoop::current());
                SVPairedDevice info;
                // No device info message is exchanged in this fixture, so the server's side is
                // told directly who connects, under the same identifier as the remote's pairing
                // store.
                info.identifier = SVRemotePairingClient::localIdentifier({kRemoteStore, false});
                info.name = "Kitchen remote";
                c->setDeviceInfo(std::make_shared<SVPairedDevice>(info));
                c->setDelegate(host_);
                {
                    std::lock_guard<std::mutex> lock(host_->m);
                    // Listed before start(), because the host matches incoming messages against
                    // this list and would drop those of a connection it does not know.
                    host_->clients.push_back(c);
                }
                c->start();
                accepted_ = c;
            },
            error);
        ASSERT_TRUE(listener_) << error;
        remoteId_ = *SVRemotePairingClient::localIdentifier({kRemoteStore, false});
    }
    void TearDown() override {
        // Unregistered before the connections close, undoing registerCallbacks() while the pairing
        // and its host are both still alive.
        pairing_->unregisterCallbacks();
        for (auto& r : remotes_) {
            r->connection->close();
            r->serverSide->close();
        }
        listener_->close();
    }
    std::shared_ptr<Remote> connect() {
        // Cleared first, or the wait below would be satisfied by the previous connection's server
        // side.
        accepted_.reset();
        std::string error;
        auto pair = streams::StreamPair::toHost("127.0.0.1", listener_->port(), error);
        EXPECT_TRUE(pair) << error;
        auto r = std::make_shared<Remote>();
        r->connection = std::make_shared<SVExternalClientConnection>(std::move(pair), RunLoop::current());
        r->connection->setDelegate(r);
        EXPECT_TRUE(r->connection->start());
        // The accept handler runs on this same thread, so it gets its turn only while the loop is
        // served here.
        EXPECT_TRUE(serveUntil([&] { return accepted_ != nullptr; }));
        r->serverSide = accepted_;
        SVPairedDevice device;
        // Read anew on each connect, so a remote that connects after deletePairingIdentity() looks
        // for the identity the device has by then.
        device.localReceiverPairingIdentity = platform::pairing::copyLocalIdentity(true, nullptr)->identifier;
        r->pairing = std::make_shared<SVRemotePairingClient>(r->connection, device,
                                                             SVPairingStore{kRemoteStore, false});
        remotes_.push_back(r);
        return r;
    }
    // The next line of dialogctl's that starts with `prefix`, while the connections run (they run
    // on this thread's loop).
    std::string lineOf(const std::string& prefix) {
        // The waiting is done by polling, because a blocking expect() would stop the loop that the
        // connections need in order to bring the dialog up. Gives an empty string when the line
        // does not come in 30 s.
        if (!serveUntil([&] { return user_->has(prefix, 0); })) return "";
        return user_->expect(prefix);
    }
    // The PIN of dialog `n` as dialogctl printed it.
    std::string pinOf(int n) {
        // The colon belongs to the prefix, so dialog 1 does not match the line of dialog 10.
        std::string line = lineOf("dialog " + std::to_string(n) + ":");
        auto first = line.find(" | ");
        // If no separator was found, `first` + 3 wraps around to 2; the search is still valid and
        // finds nothing, and the check below returns an empty string.
        auto second = line.find(" | ", first + 3);
        if (first == std::string::npos || second == std::string::npos) return "";
        // The PIN is the text between the first two separators. In "dialog 1: A | 0427 | B" they
        // stand at 11 and 18, so 4 characters are taken from 14: "0427".
        return line.substr(first + 3, second - first - 3);
    }
    // A new pairing: the remote asks for setup, whatever it kept of earlier ones.
    std::shared_ptr<Remote> pairNew(int dialogNumber) {
        auto r = connect();
        // `dialogNumber` counts the dialogs dialogctl has shown since it started, from 1, so a
        // test's second pairNew() passes 2.
        r->start(true);
        std::string pin = pinOf(dialogNumber);
        EXPECT_EQ(pin.size(), 4u);
        // The PIN can be on the device's screen before the remote has been asked for it; setPin()
        // waits for the question.
        EXPECT_TRUE(serveUntil([&] { return r->asked == 1; }));
        r->pairing->setPin(pin);
        EXPECT_TRUE(serveUntil([&] { return r->done(); }));
        // Waiting for this line too means the dialog is gone before a caller starts the next
        // pairing.
        EXPECT_EQ(lineOf("closed"), "closed " + std::to_string(dialogNumber));
        return r;
    }

    // Declared first, so it is made before the members that may use the root and destroyed after
    // them.
    zelko::testing::ScratchRoot root_;
    std::unique_ptr<Child> user_;
    std::shared_ptr<Host> host_ = std::make_shared<Host>();
    std::shared_ptr<SVDPinPairingDialog> dialog_ = SVDPinPairingDialog::create();
    std::shared_ptr<SVDExternalDevicePairing> pairing_;
    std::shared_ptr<streams::Listener> listener_;
    // Hands the server's side of the newest connection from the accept handler to connect().
    std::shared_ptr<SVDExternalDeviceServerClientConnection> accepted_;
    std::vector<std::shared_ptr<Remote>> remotes_;
    std::string remoteId_;
};

TEST_F(ExternalDevicePairingTest, ThePinShownOnTheDevicePairsTheRemoteAndLaterConnectionsVerify) {
    auto first = pairNew(1);
    EXPECT_FALSE(first->outcome());
    EXPECT_EQ(pairing_->verifiedIdentifier(first->serverSide), remoteId_);
    EXPECT_TRUE(first->serverSide->cryptoSession()->isValid());
    EXPECT_TRUE(first->connection->cryptoSession()->isValid());
    auto second = connect();
    // Started without setup: the remote is expected to verify with what the first pairing stored,
    // and `asked` staying 0 shows that no PIN was needed.
    second->start();
    ASSERT_TRUE(serveUntil([&] { return second->done(); }));
    EXPECT_FALSE(second->outcome());
    EXPECT_EQ(second->asked, 0);
    EXPECT_EQ(pairing_->verifiedIdentifier(second->serverSide), remoteId_);
    // Listed as paired.
    auto list = pairing_->pairedDevices();
    // One entry after two connections, as both came under the same identifier.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].identifier, remoteId_);
    EXPECT_EQ(list[0].name, "Kitchen remote");
    EXPECT_EQ(host_->disconnections(), 0u);
}

TEST_F(ExternalDevicePairingTest, AWrongPinFailsWithTheDialogWithdrawnAndARetryShowsANewOne) {
    auto r = connect();
    r->start();
    std::string pin = pinOf(1);
    ASSERT_TRUE(serveUntil([&] { return r->asked == 1; }));
    // Any PIN but the one shown: "4271" is answered with "0000", and a shown "0000" with "0001".
    r->pairing->setPin(pin == "0000" ? "0001" : "0000");
    ASSERT_TRUE(serveUntil([&] { return r->done(); }));
    ASSERT_TRUE(r->outcome());
    EXPECT_EQ(r->outcome()->code(), kSVCryptoPairingErrorAuthentication);
    EXPECT_EQ(lineOf("closed"), "closed 1");
    EXPECT_FALSE(pairing_->verifiedIdentifier(r->serverSide));
    // The dialog on this device tells nobody it closed: the connection stays.
    EXPECT_EQ(host_->disconnections(), 0u);
    // The retry goes over the same connection, so the PIN comes from dialog 2 and `asked` reaches
    // 2.
    r->start(true, true);
    std::string again = pinOf(2);
    ASSERT_TRUE(serveUntil([&] { return r->asked == 2; }));
    r->pairing->setPin(again);
    ASSERT_TRUE(serveUntil([&] { return r->done(); }));
    EXPECT_FALSE(r->outcome());
    EXPECT_EQ(pairing_->verifiedIdentifier(r->serverSide), remoteId_);
}

TEST_F(ExternalDevicePairingTest, RemovingAPairingForgetsThePeerAndASystemRemovalEndsItsConnectionWith110) {
    // Removed for a local client or the remote's own request: the peer is forgotten; ending the
    // connection is the server's (ServerPairingTest).
    auto r = pairNew(1);
    EXPECT_TRUE(pairing_->removePairedDevice(remoteId_));
    EXPECT_FALSE(platform::pairing::findPeer(remoteId_));
    EXPECT_FALSE(pairing_->removePairedDevice(remoteId_));  // nothing left to remove
    EXPECT_EQ(host_->disconnections(), 0u);
    auto r2 = pairNew(2);
    // Both end, as the server tells the pairing.
    pairing_->removeClient(r->serverSide);
    pairing_->removeClient(r2->serverSide);

    // By the system: its removed pairing names the remote in its extended info.
    auto r3 = pairNew(3);
    // A system pairing is stored under an identifier of its own; only the nested dictionary in its
    // info leads to the remote. The key is 32 bytes of filler, as nothing here verifies with it.
    platform::pairing::Peer system;
    system.identifier = "system-pairing";
    system.publicKey = std::string(32, 's');
    system.system = true;
    system.info = platform::Value::dictionary(
        {{kSVSonivoTelevisionPairingExtendedInfoKey,
          platform::Value::dictionary({{kSVSonivoTelevisionPairingExtendedInfoIdentifierKey, remoteId_}})}});
    ASSERT_TRUE(platform::pairing::savePeer(system, nullptr));
    // Removes the system's peer, not the remote's: the pairing has to follow the extended info
    // from "system-pairing" to `remoteId_` to know whom to disconnect.
    ASSERT_TRUE(SVPlatformSystemPairingSession::pairingManager().removePeer("system-pairing", nullptr));
    ASSERT_TRUE(serveUntil([&] { return host_->disconnections() == 1; }));
    EXPECT_EQ(host_->disconnection(0).first, r3->serverSide);
    EXPECT_EQ(host_->disconnection(0).second, kSVDExternalDevicePairingErrorRemoved);
}

TEST_F(ExternalDevicePairingTest, DeletingThisDevicesIdentityMakesEveryRemotePairAgain) {
    auto r = pairNew(1);
    EXPECT_TRUE(pairing_->deletePairingIdentity());
    // The device now has a new identity, which the remote never paired with: it is asked for a
    // PIN again.
    auto later = connect();
    // Setup is not asked for here, so a PIN dialog can only come from the remote finding no
    // pairing for the new identity.
    later->start();
    EXPECT_EQ(pinOf(2).size(), 4u);
    ASSERT_TRUE(serveUntil([&] { return later->asked == 1; }));
    // The PIN was shown but never typed, so the remote stays unverified; TearDown closes the
    // connection with the attempt still open.
    EXPECT_FALSE(pairing_->verifiedIdentifier(later->serverSide));
}


// The same through the external-device server that owns the pairing: its gate admits a remote's
// sealed messages only once the PIN shown by dialogctl paired it.
class ServerPairingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string tool = buildPath("tools/dialogctl/dialogctl");
        root_.writeFile("/etc/tavel/entitlements.d/dialogctl.plist",
                        registryEntry(tool, platform::dialogs::kServiceSigningIdentifier));
        user_ = std::make_unique<Child>(tool, root_("/dialogctl.log"));
        ASSERT_EQ(user_->expect("ready"), "ready");
        // The server is a shared instance, so it is reset before use as well as in TearDown,
        // keeping one test's state out of the next.
        SVDSonivoServer::resetSharedInstance();
        sonivo_ = SVDSonivoServer::server();
        server_ = SVDLocalExternalDeviceRemoteServer::create(nullptr, nullptr);
        server_->setDelegate(sonivo_.get());
        server_->start();
        // The listener accepts on a thread of its own, while the remotes' ends run on the main
        // loop that pump() serves.
        loop_ = std::make_unique<SVRunLoopThread>("test.listener");
        // Weak, so that a connection accepted while the fixture is taken down does not keep the
        // server alive or reach one already released.
        std::weak_ptr<SVDLocalExternalDeviceRemoteServer> weak = server_;
        std::string error;
        listener_ = streams::Listener::create(
            loop_->loop(), "127.0.0.1", 0,
            [weak](streams::StreamPair pair) {
                if (auto s = weak.lock()) s->acceptConnection(std::move(pair), true);
            },
            error);
        ASSERT_TRUE(listener_) << error;
        remoteId_ = *SVRemotePairingClient::localIdentifier({kRemoteStore, false});
    }
    void TearDown() override {
        // Goes from the outside in: remotes, then the listener so that nothing new arrives, then
        // the server, and last the SVDSonivoServer, which the server was given as a plain pointer
        // for its delegate.
        for (auto& r : remotes_) r->connection->close();
        listener_.reset();
        server_->stop();
        server_.reset();
        sonivo_.reset();
        SVDSonivoServer::resetSharedInstance();
    }
    bool pump(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Like serveUntil(), but on the main loop, where connect() puts the remotes'
            // connections.
            RunLoop::main()->runFor(5ms);
        }
        return true;
    }
    // A remote that introduced itself under its pairing store's identifier.
    std::shared_ptr<Remote> connect() {
        // Taken before dialling: the accepted end stays inside the server, so a grown client count
        // is the sign that it arrived.
        const size_t before = server_->clients().size();
        std::string error;
        auto pair = streams::StreamPair::toHost("127.0.0.1", listener_->port(), error);
        EXPECT_TRUE(pair) << error;
        auto r = std::make_shared<Remote>();
        r->connection = std::make_shared<SVExternalClientConnection>(std::move(pair), RunLoop::main());
        r->connection->setDelegate(r);
        EXPECT_TRUE(r->connection->start());
        EXPECT_TRUE(pump([&] { return server_->clients().size() > before; }));
        SVPairedDevice device;
        device.identifier = remoteId_;
        device.name = "Kitchen remote";
        device.protocolVersion = 1;
        sonivo::protocol::DeviceInfo info;
        SVPairedDeviceToProtocol(device, info);
        // Sent unsealed, since no session exists before pairing, and awaited, so the server knows
        // the remote's identifier by the time the pairing starts.
        EXPECT_EQ(request(*r, SVProtocolMessage(kSVProtocolMessageTypeDeviceInfo, info, "info"), false), 0);
        SVPairedDevice self;
        self.localReceiverPairingIdentity = platform::pairing::copyLocalIdentity(true, nullptr)->identifier;
        r->pairing = std::make_shared<SVRemotePairingClient>(r->connection, self,
                                                             SVPairingStore{kRemoteStore, false});
        remotes_.push_back(r);
        return r;
    }
    // Sends `message` (sealed when `seal`) and waits for its reply: the reply's error, or -1 when
    // none came.
    int64_t request(Remote& r, SVProtocolMessage message, bool seal) {
        if (seal) message.encryptionType = kSVProtocolEncryptionTypeSession;
        std::mutex m;
        std::optional<int64_t> answer;
        r.connection->sendMessage(std::move(message), 20s,
                                  [&](std::optional<SVProtocolMessage> reply, int64_t error) {
                                      std::lock_guard<std::mutex> lock(m);
                                      // With no reply the error is folded to -1 - error, so 0
                                      // gives -1 and 5 gives -6, which keeps a failed send apart
                                      // from a reply that carries error 5.
                                      answer = reply ? reply->error : -1 - error;
                                  });
        // The handler writes to locals of this call, so it should have run before the return;
        // pump()'s 30 s outlast the 20 s given to the send.
        pump([&] {
            std::lock_guard<std::mutex> lock(m);
            return answer.has_value();
        });
        std::lock_guard<std::mutex> lock(m);
        return answer.value_or(-1);
    }
    int64_t ping(Remote& r) {
        // An empty generic message is enough to probe the gate: 0 when the sealed message is
        // admitted, kSVErrorCodeNotAuthorized when it is refused.
        sonivo::protocol::GenericMessage generic;
        return request(r, SVProtocolMessage(kSVProtocolMessageTypeGenericMessage, generic, "ping"), true);
    }
    // The PIN of dialog `n` as dialogctl printed it.
    std::string pinOf(int n) {
        const std::string prefix = "dialog " + std::to_string(n) + ":";
        // Polls so that the main loop keeps running while the dialog comes up, then cuts the PIN
        // out as the other fixture's pinOf() does.
        if (!pump([&] { return user_->has(prefix, 0); })) return "";
        std::string line = user_->expect(prefix);
        auto first = line.find(" | ");
        auto second = line.find(" | ", first + 3);
        if (first == std::string::npos || second == std::string::npos) return "";
        return line.substr(first + 3, second - first - 3);
    }

    zelko::testing::ScratchRoot root_;
    std::unique_ptr<Child> user_;
    std::shared_ptr<SVDSonivoServer> sonivo_;
    std::shared_ptr<SVDLocalExternalDeviceRemoteServer> server_;
    std::unique_ptr<SVRunLoopThread> loop_;
    std::shared_ptr<streams::Listener> listener_;
    std::vector<std::shared_ptr<Remote>> remotes_;
    std::string remoteId_;
};

TEST_F(ServerPairingTest, APinPairedRemoteIsAdmittedSealedAndLaterVerifiesAWrongPinIsRefused) {
    auto first = connect();
    // Not paired yet: a sealed message is refused.
    EXPECT_EQ(ping(*first), kSVErrorCodeNotAuthorized);
    first->start(true);
    std::string pin = pinOf(1);
    ASSERT_EQ(pin.size(), 4u);
    ASSERT_TRUE(pump([&] { return first->asked == 1; }));
    first->pairing->setPin(pin);
    ASSERT_TRUE(pump([&] { return first->done(); }));
    EXPECT_FALSE(first->outcome());
    EXPECT_EQ(ping(*first), 0);
    // Looked up by the identifier the remote gave in its device info, which shows that the pairing
    // was tied to that same client.
    auto client = server_->clientForIdentifier(remoteId_);
    ASSERT_TRUE(client);
    EXPECT_TRUE(SVDLocalExternalDeviceRemoteServer::isVerified(*client));

    // A later connection verifies without a PIN and is admitted as well.
    auto later = connect();
    later->start();
    ASSERT_TRUE(pump([&] { return later->done(); }));
    EXPECT_FALSE(later->outcome());
    EXPECT_EQ(later->asked, 0);
    EXPECT_EQ(ping(*later), 0);

    // Forgotten (what a local client's unpair does), the connected remote hears 110 and is
    // dropped; it must pair again, and the wrong PIN leaves it outside the gate.
    ASSERT_TRUE(server_->unpair(remoteId_));
    // Both connections belong to the forgotten identifier and either may end first, so the error
    // is read from whichever has ended.
    ASSERT_TRUE(pump([&] { return first->ended || later->ended; }));
    EXPECT_EQ((first->ended ? first : later)->stateError, kSVErrorCodeUnpaired);
    auto stranger = connect();
    stranger->start(true);
    std::string shown = pinOf(2);
    ASSERT_TRUE(pump([&] { return stranger->asked == 1; }));
    stranger->pairing->setPin(shown == "0000" ? "0001" : "0000");
    ASSERT_TRUE(pump([&] { return stranger->done(); }));
    ASSERT_TRUE(stranger->outcome());
    EXPECT_EQ(stranger->outcome()->code(), kSVCryptoPairingErrorAuthentication);
    // The connection itself survives the failed attempt: the ping still gets an answer, and that
    // answer is the refusal.
    EXPECT_EQ(ping(*stranger), kSVErrorCodeNotAuthorized);
}

}  // namespace
