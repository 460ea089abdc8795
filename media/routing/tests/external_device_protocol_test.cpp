// The external-device server's gates and handlers against remotes on real loopback TCP: each
// remote writes and reads raw frames, so it can send what a hostile remote would (frames marked
// sealed that are not, a sealed-looking frame before pairing, another device's identifier).
//
// Pairing itself is a small stand-in here: "verify ID" gives the server's connection a session
// that names the peer ID and seals by a prefix, "wrong" fails, anything else goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "media/client/SVDefines.h"
#include "media/client/SVUserSettings.h"
#include "media/core/SVDNowPlayingClient.h"
#include "media/core/SVDNowPlayingOriginClient.h"
#include "media/core/SVDNowPlayingPlayerClient.h"
#include "media/core/SVDNowPlayingServer.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDTransactionServer.h"
#include "media/core/SVDVolumeController.h"
#include "media/routing/SVDAVRoutingServer.h"
#include "media/routing/SVDLocalExternalDeviceRemoteServer.h"
#include "platform/audio/OutputDevices.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/paths/paths.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "platform/sysstate/SystemState.h"
#include "platform/tavel/Socket.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;
namespace streams = platform::streams;

constexpr const char* kSealPrefix = "sealed:";

// Pumps the main run loop (the server answers some messages there) until `done`.
bool waitFor(const std::function<bool()>& done) {
    // A steady clock is not moved by changes to the system time, so the 30 seconds are real
    // waiting time. The condition is tested before the deadline, so one that already holds returns
    // true without running the loop.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Running the loop is both the pause between two checks and what lets handlers queued on
        // the main loop run. A plain sleep here would leave those answers stuck until the
        // deadline, because the tests themselves occupy the main thread.
        platform::runloop::RunLoop::main()->runFor(5ms);
    }
    return true;
}

// A session whose sealing can be read by eye: seal("abc") gives "sealed:abc" and open() gives
// "abc" back. The peer name is fixed at construction, and it is what the server learns as the
// proven identity, apart from whatever the remote said in its device info.
class PrefixSession : public SVCryptoSession {
  public:
    explicit PrefixSession(std::string peer) : peer_(std::move(peer)) {}
    bool isValid() const override { return true; }
    std::optional<std::string> seal(const std::string& plain) override { return kSealPrefix + plain; }
    std::optional<std::string> open(const std::string& sealed) override {
        // Searching with rfind from position 0 matches at the start alone, so this is a
        // starts-with test. A payload without the prefix yields nullopt, which differs from an
        // empty message: "sealed:" opens to "".
        if (sealed.rfind(kSealPrefix, 0) != 0) return std::nullopt;
        return sealed.substr(std::strlen(kSealPrefix));
    }
    std::optional<std::string> peerIdentifier() const override { return peer_; }

  private:
    std::string peer_;
};

// Chooses the outcome from the text of the pairing data, so a test steers the server's pairing
// gate by what its remote sends. A step that goes on returns Continue and leaves the exchange
// open, which the tests on the single pairing slot depend on.
class StandInPairing : public SVDExternalDevicePairingHandler {
  public:
    Step handlePairingMessage(SVDExternalDeviceServerClientConnection& connection,
                              const SVProtocolMessage& message) override {
        sonivo::protocol::CryptoPairing step;
        message.decode(step);
        const std::string& data = step.pairing_data();
        sonivo::protocol::CryptoPairing answer;
        Step result = Step::Continue;
        if (data.rfind("verify ", 0) == 0) {
            // "verify " is 7 characters long, so "verify peer-A" gives the session the peer
            // "peer-A". The session is installed before the answer is sent: once the remote sees
            // that answer, the server can already open its sealed frames.
            connection.setCryptoSession(std::make_shared<PrefixSession>(data.substr(7)));
            result = Step::Verified;
        } else if (data == "wrong") {
            answer.set_status(-1);
            result = Step::Failed;
        } else {
            answer.set_status(1);
        }
        // The answer carries the identifier of the request, which is how RawRemote::frame finds
        // the reply to one particular step. It is sent in all three outcomes, so a test can wait
        // for it after a failure too.
        connection.sendMessage(
            SVProtocolMessage(kSVProtocolMessageTypeCryptoPairing, answer, message.identifier));
        return result;
    }
    bool removePairedDevice(const std::string& identifier) override {
        // Tests read `removed` from their own thread under this mutex, so the append has to hold
        // it as well.
        std::lock_guard<std::mutex> lock(mutex);
        removed.push_back(identifier);
        return true;
    }
    bool deletePairingIdentity() override { return true; }
    std::vector<SVPairedDevice> pairedDevices() override { return {}; }

    std::mutex mutex;
    std::vector<std::string> removed;
};

// A remote over a plain socket: frames are written as given and read on a thread of their own.
class RawRemote {
  public:
    // The reader thread starts in the constructor body, when the members declared after reader_
    // (the mutex, the frames, the end flag) are already initialised. Started from the initialiser
    // list, it could touch them too early. It starts even when connect failed, so the destructor
    // can join it without a check.
    explicit RawRemote(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On TCP a successful connect says that the kernel completed the handshake, not that the
        // server has taken the connection. That is why remote() goes on to wait for the server's
        // client list.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        reader_ = std::thread([this] { read(); });
    }
    // On the streaming service's socket.
    explicit RawRemote(const std::string& path) {
        fd_ = platform::tavel::socket::connectTo(path);
        // Setting the status flags to 0 clears O_NONBLOCK, so recv in read() blocks. On a
        // non-blocking socket, recv with nothing to read returns -1, which read() would take for
        // the end of the connection.
        connected_ = fd_ >= 0 && ::fcntl(fd_, F_SETFL, 0) == 0;
        reader_ = std::thread([this] { read(); });
    }
    // The order matters: shutdown wakes the reader out of its blocking recv, join waits until it
    // has left, and only then is the descriptor closed. Closing it first could let the number be
    // reused while the reader still reads from it.
    ~RawRemote() {
        ::shutdown(fd_, SHUT_RDWR);
        reader_.join();
        ::close(fd_);
    }
    bool connected() const { return connected_; }

    // Sends the message; `seal` marks it sealed and, once this remote verified, seals it.
    void send(uint32_t type, const std::string& identifier, const google::protobuf::MessageLite& inner,
              bool seal) {
        SVProtocolMessage message(type, inner, identifier);
        // Before verifyAs has succeeded, a message sent with `seal` is marked as sealed while its
        // payload stays plain; the gate test needs exactly that frame. Afterwards the payload gets
        // the prefix too, so even an empty one travels as "sealed:".
        if (seal) {
            message.encryptionType = kSVProtocolEncryptionTypeSession;
            if (verified_) message.payload = kSealPrefix + message.payload;
        }
        std::string frame = SVProtocolFrameEncode(message);
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the whole test program. The assertion leaves this function alone: the
        // calling test continues with the failure recorded.
        ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    void send(uint32_t type, const std::string& identifier, bool seal = false) {
        // The body is an empty GenericMessage whatever the type says, which is enough where a test
        // is about the type and the seal mark and not about the content.
        send(type, identifier, sonivo::protocol::GenericMessage(), seal);
    }
    void sendDeviceInfo(const std::string& identifier, const std::string& name, uint32_t type = 15,
                        bool seal = false, const std::string& messageID = "info",
                        const std::function<void(SVPairedDevice&)>& more = {}) {
        SVPairedDevice device;
        device.identifier = identifier;
        device.name = name;
        // Version 1 gets past the version gate, while 0 is refused there (see the case table of
        // VersionGateJudgesTheInfoItDelivers). `more` runs after these defaults are set, so it may
        // replace them.
        device.protocolVersion = 1;
        if (more) more(device);
        sonivo::protocol::DeviceInfo info;
        SVPairedDeviceToProtocol(device, info);
        send(type, messageID, info, seal);
    }
    void pair(const std::string& data, const std::string& identifier, bool seal = false) {
        sonivo::protocol::CryptoPairing step;
        step.set_pairing_data(data);
        send(kSVProtocolMessageTypeCryptoPairing, identifier, step, seal);
    }
    // Pairs as `peer` and seals from then on.
    bool verifyAs(const std::string& peer) {
        // The identifier "verify" is fixed and frame() returns the oldest match, so this works
        // once per remote: a second call would find the first answer and return at once.
        pair("verify " + peer, "verify");
        if (!waitFor([&] { return frame("verify").has_value(); })) return false;
        // Set after the answer has come, because the server has no session to open a sealed
        // payload with before then. On a timeout it stays false and later sends remain unsealed.
        verified_ = true;
        return true;
    }

    // Returns a copy, since the reader thread may grow frames_ as soon as the lock is released.
    // The first match wins, so an identifier that is used twice on one remote keeps giving the
    // older answer; tests therefore use fresh identifiers.
    std::optional<SVProtocolMessage> frame(const std::string& identifier) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& f : frames_)
            if (f.identifier == identifier) return f;
        return std::nullopt;
    }
    std::vector<SVProtocolMessage> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        // frames_ only ever grows, so the size of one snapshot can serve as a mark: whatever lies
        // at or beyond that index in a later snapshot arrived afterwards.
        return frames_;
    }
    bool ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The reader sets this after it has stored its last frame. Once it is true, frames() is
        // complete, and a test can count messages without waiting for more.
        return ended_;
    }
    bool waitForFrame(const std::string& identifier) {
        return waitFor([&] { return frame(identifier).has_value(); });
    }

  private:
    void read() {
        // The frame reader lives outside the loop because a frame may be longer than the 4096-byte
        // buffer or be split between two recv calls; it holds the incomplete part until the rest
        // arrives.
        SVProtocolFrameReader reader;
        uint8_t buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Both an orderly close (0) and an error (-1) count as the end, so ended() does not
            // say which of the two it was.
            if (n <= 0) break;
            reader.append(buffer, static_cast<size_t>(n));
            SVProtocolMessage m;
            std::string error;
            // One recv can bring several frames, so the complete ones are all taken out before the
            // next blocking read. Otherwise a frame already received could wait for traffic that
            // does not come.
            while (reader.next(m, error) == SVProtocolFrameReader::Result::Message) {
                // Strips the prefix if the frame is both marked and prefixed, so tests decode
                // plain payloads. encryptionType is left as received, which lets a test still
                // check that an answer came sealed.
                if (m.encryptionType == kSVProtocolEncryptionTypeSession &&
                    m.payload.rfind(kSealPrefix, 0) == 0)
                    m.payload = m.payload.substr(std::strlen(kSealPrefix));
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back(m);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::atomic<bool> verified_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<SVProtocolMessage> frames_;
    bool ended_ = false;
};

// Gives each test its own root server, and a device server once startServer() is called. Members
// are destroyed in reverse order, so scratch_, declared first, outlives the others, and loop_
// outlives the listener that runs on it.
class ExternalDeviceProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SVDSonivoServer::resetSharedInstance();
        root_ = SVDSonivoServer::server();
        // Small values keep tests that force a disconnection from spending long in its waits.
        SVUserSettings::currentSettings().setExternalDeviceDisconnectWaitDuration(0.2);
        SVUserSettings::currentSettings().setExternalDeviceDisconnectSleepDuration(0);
    }
    void TearDown() override {
        // The listener goes first so that no new connection arrives while the server stops. The
        // server holds the root as a raw delegate pointer, so it has to be stopped and released
        // before root_ is.
        listener_.reset();
        if (server_) server_->stop();
        server_.reset();
        root_.reset();
        SVDSonivoServer::resetSharedInstance();
    }
    // A server whose encrypted listener (as the network services' connections are) is on port().
    void startServer(SVDLocalExternalDeviceRemoteServer::Limits limits = {},
                     std::shared_ptr<SVDVolumeController> volume = nullptr) {
        server_ = SVDLocalExternalDeviceRemoteServer::create(nullptr, std::move(volume), limits);
        server_->setDelegate(root_.get());
        server_->setPairing(pairing_);
        server_->start();
        loop_ = std::make_unique<SVRunLoopThread>("test.listener");
        std::string error;
        // The accept callback holds the server weakly: it neither keeps it alive past TearDown nor
        // touches it once it is gone, and a connection accepted that late is dropped with its
        // stream pair.
        std::weak_ptr<SVDLocalExternalDeviceRemoteServer> weak = server_;
        // Port 0 lets the kernel pick a free port, which remote() then asks the listener for. A
        // fixed number could collide with another test process on the same machine.
        listener_ = streams::Listener::create(
            loop_->loop(), "127.0.0.1", 0,
            [weak](streams::StreamPair pair) {
                if (auto s = weak.lock()) s->acceptConnection(std::move(pair), true);
            },
            error);
        ASSERT_NE(listener_, nullptr) << error;
    }
    // `expectedClients` is the number of connections the server should have including this one, so
    // a second remote passes 2. With the default of 1, the wait would be satisfied by the first
    // remote, and the new one might not be registered yet.
    std::unique_ptr<RawRemote> remote(size_t expectedClients = 1) {
        auto r = std::make_unique<RawRemote>(listener_->port());
        EXPECT_TRUE(r->connected());
        EXPECT_TRUE(waitFor([&] { return server_->clients().size() >= expectedClients; }));
        return r;
    }
    // A remote that introduced itself (protocol version 1) and had its device info answered.
    std::unique_ptr<RawRemote> introducedRemote(const std::string& identifier, size_t expectedClients = 1) {
        auto r = remote(expectedClients);
        // "Lounge" is the name later checks expect to find unchanged after a refused rename or a
        // refused second introduction.
        r->sendDeviceInfo(identifier, "Lounge");
        EXPECT_TRUE(r->waitForFrame("info"));
        return r;
    }
    std::shared_ptr<SVDExternalDeviceServerClientConnection> onlyClient() {
        // The list is fetched once, so the size that is checked and the element returned belong to
        // the same moment. With no client or with several the result is null, which callers assert
        // on before they use it.
        auto all = server_->clients();
        return all.size() == 1 ? all[0] : nullptr;
    }

    zelko::testing::ScratchRoot scratch_;
    std::shared_ptr<SVDSonivoServer> root_;
    std::shared_ptr<StandInPairing> pairing_ = std::make_shared<StandInPairing>();
    std::shared_ptr<SVDLocalExternalDeviceRemoteServer> server_;
    std::unique_ptr<SVRunLoopThread> loop_;
    std::shared_ptr<streams::Listener> listener_;
};

// Encodes phase, type and mark in the message identifier, so each answer can be traced to its
// attempt: id('b', 34, true) is "b34.1", type 34 sent before verify and marked as sealed.
std::string id(char phase, uint32_t type, bool mark) {
    return std::string(1, phase) + std::to_string(type) + "." + (mark ? "1" : "0");
}

TEST_F(ExternalDeviceProtocolTest, GateTableBeforeAndAfterVerify) {
    // Every type is tried on one connection: none may end it for its refusals or their number.
    SVDLocalExternalDeviceRemoteServer::Limits limits;
    // The first round sends 54 types twice, 108 messages, of which 100 are expected to be refused
    // (50 types, marked and unmarked). Both limits are lifted so that the connection survives to
    // the end of the table.
    limits.refusalsBeforeVerify = std::numeric_limits<unsigned>::max();
    limits.messagesBeforeVerify = std::numeric_limits<unsigned>::max();
    startServer(limits);
    auto r = introducedRemote("peer-A");
    const std::set<uint32_t> beforeVerify = {15, 34, 36, 38};
    // Before verify, marked or not: only introduction, pairing and connection state pass.
    for (uint32_t type = 0; type <= 53; ++type)
        for (bool mark : {false, true}) r->send(type, id('b', type, mark), mark);
    // An accepted message need not be answered, so the test cannot wait for a reply to each. It
    // sends one more message that is sure to be answered; when that answer is in, the refusals of
    // the earlier messages are in as well. A pairing step serves here because pairing passes
    // before verify.
    r->pair("step", "sentinel-before");
    ASSERT_TRUE(r->waitForFrame("sentinel-before"));
    for (uint32_t type = 0; type <= 53; ++type)
        for (bool mark : {false, true}) {
            auto f = r->frame(id('b', type, mark));
            // No answer, or an answer with another error, counts as let through: the gate is
            // judged by this one error code. An empty body may well be rejected further on for
            // reasons of its own.
            bool refused = f && f->error == kSVErrorCodeNotAuthorized;
            EXPECT_EQ(refused, beforeVerify.count(type) == 0) << "type " << type << " mark " << mark;
        }

    ASSERT_TRUE(r->verifyAs("peer-A"));
    // After verify: a frame in the clear is refused whatever its type; a sealed one passes.
    for (uint32_t type = 0; type <= 53; ++type)
        for (bool mark : {false, true}) r->send(type, id('a', type, mark), mark);
    // This sentinel has to be sealed, since by now a plain one would itself be refused.
    r->send(kSVProtocolMessageTypeGenericMessage, "sentinel-after", true);
    ASSERT_TRUE(r->waitForFrame("sentinel-after"));
    for (uint32_t type = 0; type <= 53; ++type)
        for (bool mark : {false, true}) {
            auto f = r->frame(id('a', type, mark));
            bool refused = f && f->error == kSVErrorCodeNotAuthorized;
            // The type no longer matters in this round. Type 15, for example, passed in the clear
            // as "b15.0", is refused as "a15.0", and passes sealed as "a15.1".
            EXPECT_EQ(refused, !mark) << "type " << type << " mark " << mark;
        }
    // The sealed answers came sealed.
    auto ack = r->frame("sentinel-after");
    EXPECT_EQ(ack->encryptionType, kSVProtocolEncryptionTypeSession);
    EXPECT_EQ(ack->error, 0);
    EXPECT_FALSE(r->ended());
}

// A refusal has to come before any effect. The test therefore checks the error of each answer and
// then the state the message would have changed: the stored device info, the device's name and the
// lyrics events.
TEST_F(ExternalDeviceProtocolTest, RefusedMessagesLeaveNoTrace) {
    startServer();
    auto r = introducedRemote("peer-A");
    // Read before the attempts and compared afterwards, so the test does not depend on what the
    // device name happens to be.
    auto nameBefore = platform::devprops::stringAnswer(platform::devprops::kUserAssignedDeviceName);
    // Unmarked, before verify: a second introduction, a rename, lyrics and a held volume key.
    r->sendDeviceInfo("peer-B", "Intruder", kSVProtocolMessageTypeDeviceInfoUpdate, false, "update");
    sonivo::protocol::GenericMessage rename;
    rename.set_key(kSVGenericMessageSetNameKey);
    rename.set_data("Hacked");
    r->send(kSVProtocolMessageTypeGenericMessage, "rename", rename, false);
    sonivo::protocol::LyricsEvent lyrics;
    lyrics.set_token_identifier("tok");
    r->send(kSVProtocolMessageTypeLyricsEvent, "lyrics", lyrics, false);
    // Answered after the three refused messages, so their answers can be read below without a wait
    // of their own.
    r->pair("step", "sentinel");
    ASSERT_TRUE(r->waitForFrame("sentinel"));
    for (const char* refused : {"update", "rename", "lyrics"}) {
        auto f = r->frame(refused);
        ASSERT_TRUE(f) << refused;
        EXPECT_EQ(f->error, kSVErrorCodeNotAuthorized) << refused;
    }
    auto client = onlyClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->deviceInfo()->name.value_or(""), "Lounge");
    EXPECT_EQ(platform::devprops::stringAnswer(platform::devprops::kUserAssignedDeviceName), nameBefore);
    size_t open = 0;
    // The callback counts the lyrics events that the connection hands over; a stored one would
    // make this 1.
    client->flushLyricsEvents([&](const SVLyricsEvent&) { ++open; });
    EXPECT_EQ(open, 0u);
}

TEST_F(ExternalDeviceProtocolTest, IdentityIsTheVerifiedPeers) {
    startServer();
    // It claims to be peer-B before pairing: nobody finds it by that name.
    auto r = introducedRemote("peer-B");
    EXPECT_EQ(server_->clientForIdentifier("peer-B"), nullptr);
    ASSERT_TRUE(r->verifyAs("peer-A"));
    EXPECT_EQ(server_->clientForIdentifier("peer-B"), nullptr);
    // The remote introduced itself as peer-B, yet it is found as peer-A: the lookup goes by the
    // identifier of the crypto session and not by the device info.
    EXPECT_EQ(server_->clientForIdentifier("peer-A"), onlyClient());
    // A sealed introduction naming another device is refused and not stored.
    r->sendDeviceInfo("peer-C", "Other", kSVProtocolMessageTypeDeviceInfoUpdate, true, "other");
    ASSERT_TRUE(r->waitForFrame("other"));
    EXPECT_EQ(r->frame("other")->error, kSVErrorCodeNotAuthorized);
    EXPECT_EQ(onlyClient()->deviceInfo()->name.value_or(""), "Lounge");
    // Its own name is taken.
    r->sendDeviceInfo("peer-A", "Den", kSVProtocolMessageTypeDeviceInfoUpdate, true, "own");
    // An accepted update gets no answer, so its success cannot be awaited directly. After the
    // sentinel's answer, a missing "own" frame means that the update was not refused, and the new
    // name confirms that it was stored.
    r->send(kSVProtocolMessageTypeGenericMessage, "sentinel", true);
    ASSERT_TRUE(r->waitForFrame("sentinel"));
    EXPECT_FALSE(r->frame("own"));
    EXPECT_EQ(onlyClient()->deviceInfo()->name.value_or(""), "Den");

    // Asked to be forgotten, it loses the pairing of the peer it proved to be, not the one it
    // claimed, and hears 110 before the end.
    sonivo::protocol::SetConnectionState forget;
    forget.set_state(3);
    r->send(kSVProtocolMessageTypeSetConnectionState, "forget", forget, true);
    // Waiting for the end first makes the frame list complete, so the count below finds a second
    // notice if there was one.
    ASSERT_TRUE(waitFor([&] { return r->ended(); }));
    {
        std::lock_guard<std::mutex> lock(pairing_->mutex);
        // Comparing the whole list checks two things: the proven identifier was used, and the
        // removal was asked for once.
        EXPECT_EQ(pairing_->removed, std::vector<std::string>{"peer-A"});
    }
    size_t told = 0;
    for (const auto& f : r->frames())
        if (f.type == kSVProtocolMessageTypeSetConnectionState && f.error == kSVErrorCodeUnpaired) ++told;
    EXPECT_EQ(told, 1u);
    EXPECT_TRUE(waitFor([&] { return server_->clients().empty(); }));
}

// The same request as in the previous test, but from a remote that has proven nothing. Its claim
// to be peer-A must not cost the real peer-A its pairing, so the connection ends and the pairing
// handler is not asked to remove anything.
TEST_F(ExternalDeviceProtocolTest, ConnectionStateThreeBeforeVerifyEndsOnlyThatConnection) {
    startServer();
    auto r = introducedRemote("peer-A");
    // The second remote shows how far the effect reaches: it must still be connected after the
    // first one has gone.
    auto other = introducedRemote("peer-X", 2);
    sonivo::protocol::SetConnectionState forget;
    forget.set_state(3);
    r->send(kSVProtocolMessageTypeSetConnectionState, "forget", forget, false);
    ASSERT_TRUE(waitFor([&] { return r->ended(); }));
    EXPECT_TRUE(waitFor([&] { return server_->clients().size() == 1; }));
    std::lock_guard<std::mutex> lock(pairing_->mutex);
    EXPECT_TRUE(pairing_->removed.empty());
    EXPECT_FALSE(other->ended());
}

TEST_F(ExternalDeviceProtocolTest, VersionGateJudgesTheInfoItDelivers) {
    startServer();
    struct Case {
        const char* bundle;
        const char* version;
        uint64_t protocol;
        // The rows separate the two checks. Protocol version 0 is refused for an ordinary app. The
        // minimum app version falls between 73 and 74 for com.zelko.Quorrel, while another bundle
        // passes with version "1".
        int64_t error;
    } cases[] = {
        {"com.example.remote", "1", 0, kSVErrorCodeProtocolVersionUnsupported},
        {"com.zelko.Quorrel", "73", 1, kSVErrorCodeApplicationVersionUnsupported},
        {"com.zelko.Quorrel", "74", 1, 0},
        {"com.example.remote", "1", 1, 0},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        // n is the number of clients to expect: it goes from 0 to 1 here and back to 0 once the
        // server has dropped the remote. Without that wait, the next case could mistake the old
        // connection for its own.
        auto r = remote(++n);
        SVPairedDevice device;
        device.identifier = "peer";
        device.bundleIdentifier = c.bundle;
        device.bundleVersion = c.version;
        device.protocolVersion = c.protocol;
        sonivo::protocol::DeviceInfo info;
        SVPairedDeviceToProtocol(device, info);
        r->send(kSVProtocolMessageTypeDeviceInfo, "info", info, false);
        // A pairing step follows the introduction without waiting, to show that a rejected
        // introduction also blocks what comes after it: the step is answered with the same error
        // as the info.
        r->pair("step", "pair");
        ASSERT_TRUE(r->waitForFrame("pair")) << c.bundle << " " << c.version;
        EXPECT_EQ(r->frame("pair")->error, c.error ? c.error : 0) << c.bundle << " " << c.version;
        if (!c.error) {
            ASSERT_TRUE(r->waitForFrame("info"));
            EXPECT_EQ(r->frame("info")->error, 0);
        } else {
            // Read without a wait of its own: this relies on the answer to the info arriving
            // before the answer to the pairing step, which has already been awaited.
            EXPECT_EQ(r->frame("info")->error, c.error);
        }
        r.reset();
        ASSERT_TRUE(waitFor([&] { return server_->clients().size() < n; }));
        --n;
    }
}

TEST_F(ExternalDeviceProtocolTest, UnverifiedConnectionsAreBoundedInNumber) {
    SVDLocalExternalDeviceRemoteServer::Limits limits;
    // With a limit of 2, the server ends up with three clients: the verified one, which takes no
    // place, and two waiting ones.
    limits.maxUnverifiedClients = 2;
    startServer(limits);
    auto verified = introducedRemote("peer-A");
    ASSERT_TRUE(verified->verifyAs("peer-A"));
    auto waiting = remote(2);
    auto second = remote(3);
    // A third unverified one is turned away at once; verified ones do not count.
    RawRemote third(listener_->port());
    EXPECT_TRUE(waitFor([&] { return third.ended(); }));
    EXPECT_EQ(server_->clients().size(), 3u);
    EXPECT_FALSE(waiting->ended());
    EXPECT_FALSE(second->ended());
}

TEST_F(ExternalDeviceProtocolTest, UnverifiedConnectionsDoNotOutliveTheirTime) {
    SVDLocalExternalDeviceRemoteServer::Limits limits;
    // Long enough for the first remote to verify on a loaded machine.
    limits.unverifiedLifetime = 5s;
    startServer(limits);
    auto verified = introducedRemote("peer-A");
    ASSERT_TRUE(verified->verifyAs("peer-A"));
    auto waiting = introducedRemote("peer-B", 2);
    // The verified one's time came first: once the other is gone, it is still there.
    EXPECT_TRUE(waitFor([&] { return waiting->ended(); }));
    EXPECT_TRUE(waitFor([&] { return server_->clients().size() == 1; }));
    EXPECT_FALSE(verified->ended());
    // Compares the surviving connection with the one found under the verified name, so the test
    // would notice if the wrong one of the two had been dropped.
    EXPECT_EQ(onlyClient(), server_->clientForIdentifier("peer-A"));
}

// A remote of either service that never introduces itself is dropped; one that did stays.
TEST_F(ExternalDeviceProtocolTest, RemotesThatDoNotIntroduceThemselvesAreDropped) {
    SVDLocalExternalDeviceRemoteServer::Limits limits;
    // Long enough for a remote to introduce itself on a loaded machine.
    limits.introductionTimeout = 5s;
    startServer(limits);
    // One idle remote comes through the local socket and one through the network listener, because
    // the introduction deadline has to hold on both paths.
    RawRemote idleStreaming(server_->servicePath());
    ASSERT_TRUE(waitFor([&] { return server_->clients().size() == 1; }));
    auto idleNetwork = remote(2);
    auto introduced = introducedRemote("peer-A", 3);
    // Its time comes after the introduced one's: by then that one was judged and kept.
    RawRemote marker(server_->servicePath());
    // All three silent remotes must end. As the marker connected last, its end shows that the
    // introduced remote's deadline has passed as well.
    EXPECT_TRUE(waitFor([&] { return idleStreaming.ended() && idleNetwork->ended() && marker.ended(); }));
    EXPECT_TRUE(waitFor([&] { return server_->clients().size() == 1; }));
    EXPECT_FALSE(introduced->ended());
    auto kept = onlyClient();
    // Stops here if no single client is left or if it has no device info, since the next line
    // dereferences both.
    ASSERT_TRUE(kept && kept->deviceInfo());
    EXPECT_EQ(kept->deviceInfo()->identifier, "peer-A");
}

// Local remotes on the streaming service hold only their share of the slots.
TEST_F(ExternalDeviceProtocolTest, StreamingRemotesAreBounded) {
    SVDLocalExternalDeviceRemoteServer::Limits limits;
    // The total leaves room for four, so when the third local remote is turned away with two
    // clients connected, the streaming share of 2 must be the reason.
    limits.maxConnectedClients = 4;
    limits.maxStreamingClients = 2;
    // None of these remotes introduces itself; with a short timeout they would be dropped for
    // that, and the counts would change under the test.
    limits.introductionTimeout = std::chrono::hours(1);
    startServer(limits);
    auto first = std::make_unique<RawRemote>(server_->servicePath());
    RawRemote second(server_->servicePath());
    ASSERT_TRUE(waitFor([&] { return server_->clients().size() == 2; }));
    RawRemote third(server_->servicePath());
    EXPECT_TRUE(waitFor([&] { return third.ended(); }));
    // Network remotes still have their slots.
    auto network = remote(3);
    EXPECT_FALSE(network->ended());
    EXPECT_FALSE(first->ended());
    // Dropping one local remote has to give its slot back. The client count goes from 3 to 2 here
    // and returns to 3 when the next local remote is accepted.
    first.reset();
    ASSERT_TRUE(waitFor([&] { return server_->clients().size() == 2; }));
    RawRemote own(server_->servicePath());
    EXPECT_TRUE(waitFor([&] { return server_->clients().size() == 3; }));
}

// Collects the key events that the server would inject into the system. Other kinds of event are
// ignored, so the size of the list is the number of key presses and releases. The mutex lets a
// test poll snapshot() while events are still being dispatched.
struct RecordingHID : SVDHIDEventManager {
    void dispatchHIDEvent(const platform::hid::Event& event) override {
        if (const auto* key = std::get_if<platform::hid::KeyboardEvent>(&event)) {
            std::lock_guard<std::mutex> lock(mutex);
            keys.push_back({key->usagePage, key->usage, key->down});
        }
    }
    std::vector<SVHIDButtonEvent> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return keys;
    }
    std::mutex mutex;
    std::vector<SVHIDButtonEvent> keys;
};

// What a process of another user does on the streaming service, as its exit status.
enum StrangerOutcome {
    kRefusedAtConnect = 10,
    kTurnedAway = 11,
    kAnswered = 12,
    kNoEnd = 13,
    kNotAUser = 14
};

// Forks a process of user 65534 that makes 20 throwaway connections to `path`, then one that
// sends `frames` and closes at once, then one that sends them and stays until the daemon ends
// it. Its status: kRefusedAtConnect when it could not connect at all, kTurnedAway when the
// connection that stayed read the end with no answer.
int strangerTries(const std::string& path, const std::string& frames) {
    // In the child of a threaded program only the forking thread exists, and a lock held by
    // another thread stays locked. The child therefore keeps to system calls and to data prepared
    // before the fork. It leaves by _exit, which skips the destructors and exit handlers that
    // would act on the parent's resources.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to change first: after setuid the process no longer has the right to
        // change it. Both calls need root; without it the child reports kNotAUser and the test is
        // skipped.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(kNotAUser);
        auto dial = [&] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            // At most one byte less than the field is copied, and the structure starts zeroed, so
            // the path stays terminated. A path that is too long would be cut short here.
            std::memcpy(to.sun_path, path.data(), std::min(path.size(), sizeof to.sun_path - 1));
            // Any of the 22 connections (20 throwaway ones, the one that closes and the one that
            // stays) ends the child with this status if it fails.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(kRefusedAtConnect);
            return fd;
        };
        for (int i = 0; i < 20; ++i) ::close(dial());
        int hit = dial();
        ::send(hit, frames.data(), frames.size(), MSG_NOSIGNAL);
        ::close(hit);
        int stay = dial();
        ::send(stay, frames.data(), frames.size(), MSG_NOSIGNAL);
        // The socket becomes readable both when the server closes it and when it answers, and the
        // recv below tells the two apart: no byte means turned away, one byte means answered.
        // Thirty seconds with neither is reported as kNoEnd.
        pollfd p{stay, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) ::_exit(kNoEnd);
        char b;
        ::_exit(::recv(stay, &b, 1, 0) <= 0 ? kTurnedAway : kAnswered);
    }
    int status = 0;
    // A child ended by a signal has no exit status, so it also yields -1, which matches no
    // expected outcome and fails the comparison in the test.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The streaming service runs without encryption, so only the daemon's own user (or root)
// reaches it: another user cannot even connect, and should the socket be opened to everyone,
// that user's connections are still turned away, whether they close at once or stay, and
// nothing they sent is handled.
TEST_F(ExternalDeviceProtocolTest, OnlyTheDaemonsUserReachesTheStreamingService) {
    SVDLocalExternalDeviceRemoteServer::Limits limits;
    limits.introductionTimeout = std::chrono::hours(1);
    // Room for the whole burst: only who the peer is may turn it away.
    limits.maxConnectedClients = limits.maxStreamingClients = 64;
    startServer(limits);
    const std::string path = server_->servicePath();
    ASSERT_FALSE(path.empty());
    // The directory that holds the socket is the first barrier: with mode 0700 another user cannot
    // traverse it, whatever the mode of the socket inside.
    const std::string directory = path.substr(0, path.rfind('/'));
    struct stat st {};
    ASSERT_EQ(::stat(directory.c_str(), &st), 0);
    // Masking with 07777 keeps the set-ID and sticky bits as well as the permissions, so the mode
    // must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const auto nameBefore = platform::devprops::stringAnswer(platform::devprops::kUserAssignedDeviceName);
    auto frame = [](uint32_t type, const std::string& identifier,
                    const google::protobuf::MessageLite& inner) {
        return SVProtocolFrameEncode(SVProtocolMessage(type, inner, identifier));
    };
    SVPairedDevice device;
    device.identifier = "stranger";
    device.name = "Stranger";
    device.protocolVersion = 1;
    sonivo::protocol::DeviceInfo info;
    SVPairedDeviceToProtocol(device, info);
    sonivo::protocol::GenericMessage rename;
    rename.set_key(kSVGenericMessageSetNameKey);
    rename.set_data("Hacked");
    sonivo::protocol::ButtonEvent volumeUp;
    volumeUp.set_usage_page(12);
    volumeUp.set_usage(233);
    volumeUp.set_down(true);
    sonivo::protocol::SendCommand play;
    play.set_command(0);
    // Five frames joined into one string, so a single send delivers them together. The ping at the
    // end would draw an answer from a server that accepted the connection, and the child would
    // then report kAnswered.
    const std::string frames =
        frame(kSVProtocolMessageTypeDeviceInfo, "info", info) +
        frame(kSVProtocolMessageTypeGenericMessage, "rename", rename) +
        frame(kSVProtocolMessageTypeButtonEvent, "up", volumeUp) +
        frame(kSVProtocolMessageTypeSendCommand, "play", play) +
        frame(kSVProtocolMessageTypeGenericMessage, "ping", sonivo::protocol::GenericMessage());
    auto hid = std::make_shared<RecordingHID>();
    server_->setHIDEventManager(hid);

    struct Case {
        const char* what;
        mode_t directoryMode, socketMode;
        int outcome;
    } cases[] = {
        {"as the daemon made it", 0700, 0600, kRefusedAtConnect},
        {"opened to everyone", 0755, 0666, kTurnedAway},
    };
    // Everything above the daemon's directory is open to the other user, as on a system: also
    // the directories above the scratch root, which a test run may have made private to root.
    const std::string root = platform::paths::root();
    // The loop below changes modes up to this root, so the test first makes sure that it is the
    // scratch directory and not a real system path.
    ASSERT_EQ(root, scratch_.path());
    struct stat rootBefore {};
    ASSERT_EQ(::stat(root.c_str(), &rootBefore), 0);
    scratch_.openToOtherUsers();
    // Walks upward from the parent of the daemon's directory to the root and stops there. With
    // root "/t/s" and directory "/t/s/a/b" it opens "/t/s/a" and "/t/s"; "/t" is shorter than the
    // root and ends the loop. If one of these stayed closed, the stranger would fail there and the
    // first case would prove nothing about the daemon's directory.
    for (std::string above = directory.substr(0, directory.rfind('/')); above.size() >= root.size();
         above = above.substr(0, above.rfind('/')))
        ASSERT_EQ(::chmod(above.c_str(), 0755), 0) << above;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(directory.c_str(), c.directoryMode), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.socketMode), 0);
        int outcome = strangerTries(path, frames);
        if (outcome == kNotAUser) GTEST_SKIP() << "cannot become another user here";
        EXPECT_EQ(outcome, c.outcome);
        // The daemon's own user is taken after them, and its first message is answered after
        // anything theirs would have been handled.
        RawRemote own(path);
        own.send(kSVProtocolMessageTypeGenericMessage, "own-ping");
        ASSERT_TRUE(own.waitForFrame("own-ping"));
        // The earlier case's own remote may still be on its way out.
        EXPECT_TRUE(waitFor([&] { return server_->clients().size() == 1; }));
        // With the stranger's connections gone and a later message answered, the name and the key
        // events show whether anything it sent took effect.
        EXPECT_EQ(platform::devprops::stringAnswer(platform::devprops::kUserAssignedDeviceName), nameBefore);
        EXPECT_TRUE(hid->snapshot().empty());
        EXPECT_FALSE(own.ended());
    }
    ::chmod(root.c_str(), rootBefore.st_mode & 07777);
    // The same messages from the daemon's own user are handled.
    RawRemote own(path);
    ASSERT_TRUE(own.connected());
    own.sendDeviceInfo("own", "Own");
    own.send(kSVProtocolMessageTypeGenericMessage, "rename", rename, false);
    own.send(kSVProtocolMessageTypeButtonEvent, "up", volumeUp, false);
    own.send(kSVProtocolMessageTypeSendCommand, "play", play, false);
    own.send(kSVProtocolMessageTypeGenericMessage, "own-ping");
    ASSERT_TRUE(own.waitForFrame("own-ping"));
    // Polled and not checked once: the answer to the ping is no promise that the rename has
    // already been applied.
    EXPECT_TRUE(waitFor([&] {
        return platform::devprops::stringAnswer(platform::devprops::kUserAssignedDeviceName) ==
               std::optional<std::string>("Hacked");
    }));
    EXPECT_TRUE(waitFor([&] { return hid->snapshot().size() == 1; }));
    EXPECT_TRUE(own.waitForFrame("play"));
}

TEST_F(ExternalDeviceProtocolTest, OnePairSetupAtATimeAndBackOffAfterFailure) {
    SVDLocalExternalDeviceRemoteServer::Limits limits;
    // An hour cannot pass during the test, so a refusal after the failure must come from the
    // back-off, and the back-off cannot run out before it is checked.
    limits.firstFailureBackoff = std::chrono::hours(1);
    startServer(limits);
    auto a = introducedRemote("peer-A");
    auto b = introducedRemote("peer-B", 2);
    a->pair("step", "a1");
    ASSERT_TRUE(a->waitForFrame("a1"));
    b->pair("step", "b1");
    ASSERT_TRUE(b->waitForFrame("b1"));
    EXPECT_EQ(b->frame("b1")->error, kSVErrorCodePairingNotAllowed);
    // The holder leaves: the slot is free again, and leaving is no failure.
    a.reset();
    // The server notices the disconnection some time after the socket closes. Trying again before
    // then would find the slot still taken.
    ASSERT_TRUE(waitFor([&] { return server_->clients().size() == 1; }));
    b->pair("step", "b2");
    ASSERT_TRUE(b->waitForFrame("b2"));
    EXPECT_EQ(b->frame("b2")->error, 0);
    // A failed exchange makes everyone wait.
    b->pair("wrong", "b3");
    ASSERT_TRUE(b->waitForFrame("b3"));
    auto c = introducedRemote("peer-C", 2);
    c->pair("step", "c1");
    ASSERT_TRUE(c->waitForFrame("c1"));
    // peer-C has not failed itself, so the refusal shows that the back-off applies to the server
    // as a whole and not to the remote that caused it.
    EXPECT_EQ(c->frame("c1")->error, kSVErrorCodePairingNotAllowed);
}

// A remote that reads nothing, with a small receive buffer, sends pairing steps that are all
// refused (another exchange runs), each answer echoing its long identifier: once the answers
// overflow what the daemon keeps for it, that remote is dropped, and the server goes on serving.
TEST_F(ExternalDeviceProtocolTest, ARemoteThatReadsNoRefusalsIsDroppedAndTheServerGoesOn) {
    startServer();
    auto holder = introducedRemote("peer-A");
    // This step keeps the slot taken for the whole test, so the steps of the other remote are
    // refused and produce answers it does not read.
    holder->pair("step", "a1");
    ASSERT_TRUE(holder->waitForFrame("a1"));

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Set before connecting, because the receive window is negotiated from it. A large buffer
    // would let the kernel take in many of the unread answers, and they would pile up in the
    // server much later.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(waitFor([&] { return server_->clients().size() == 2; }));
    sonivo::protocol::CryptoPairing step;
    step.set_pairing_data("step");
    // Each answer carries the 512 KiB identifier: far more than the 4 MiB kept, in all.
    const std::string frame = SVProtocolFrameEncode(
        SVProtocolMessage(kSVProtocolMessageTypeCryptoPairing, step, std::string(512 * 1024, 'x')));
    ASSERT_FALSE(frame.empty());
    // It introduces itself first, so its steps reach the pairing gate.
    SVPairedDevice device;
    device.identifier = "peer-B";
    device.protocolVersion = 1;
    sonivo::protocol::DeviceInfo info;
    SVPairedDeviceToProtocol(device, info);
    std::string all =
        SVProtocolFrameEncode(SVProtocolMessage(kSVProtocolMessageTypeDeviceInfo, info, "info"));
    // 64 steps, each with a 512 KiB identifier, would bring 32 MiB of answers, eight times the 4
    // MiB the server keeps. The buffers of the two sockets cannot hide that difference.
    for (int i = 0; i < 64; ++i) all += frame;
    // Written without blocking: a server that stopped reading must fail the test, not hang it.
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sent < all.size() && std::chrono::steady_clock::now() < deadline) {
        // MSG_DONTWAIT makes a full socket return at once with EAGAIN, so the loop reaches its
        // deadline check again. Any other error means the connection is gone, which is the result
        // the test is after, so the loop ends without a failure.
        ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            break;  // dropped
        } else {
            // Sleeps until there is room to write, for at most 100 ms at a time, so the deadline
            // is still looked at regularly.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
    EXPECT_TRUE(waitFor([&] { return server_->clients().size() == 1; }));
    ::close(fd);
    // The holder is still served, and a new remote is taken and answered.
    holder->pair("step", "a2");
    EXPECT_TRUE(holder->waitForFrame("a2"));
    auto later = introducedRemote("peer-C", 2);
    EXPECT_FALSE(later->ended());
}

TEST_F(ExternalDeviceProtocolTest, SeveralFailedPairSetupsInARowPauseEveryoneLonger) {
    SVDLocalExternalDeviceRemoteServer::Limits limits;
    // With no pause after a first failure, a refusal later in this test can only come from the
    // long back-off.
    limits.firstFailureBackoff = std::chrono::milliseconds(0);
    limits.firstLongBackoff = std::chrono::hours(1);
    startServer(limits);
    auto b = introducedRemote("peer-B");
    // The first failures pause nobody here; the third in a row does.
    for (const char* id : {"w1", "w2", "w3"}) {
        b->pair("wrong", id);
        ASSERT_TRUE(b->waitForFrame(id));
        // "wrong" gets a failed answer, but the step itself has to be let in. If the pause began
        // after one or two failures, w2 or w3 would carry the not-allowed error instead.
        EXPECT_NE(b->frame(id)->error, kSVErrorCodePairingNotAllowed) << id;
    }
    auto c = introducedRemote("peer-C", 2);
    c->pair("step", "c1");
    ASSERT_TRUE(c->waitForFrame("c1"));
    EXPECT_EQ(c->frame("c1")->error, kSVErrorCodePairingNotAllowed);
}

TEST_F(ExternalDeviceProtocolTest, ForcedDisconnectionTellsEachRemoteOnce) {
    startServer();
    auto r = introducedRemote("peer-A");
    auto client = onlyClient();
    ASSERT_TRUE(client);
    // Atomic, since the completion callbacks may run on another thread than the one that polls the
    // count.
    std::atomic<int> completions{0};
    // Twice at once: the second finds the connection already being disconnected.
    server_->notifyAndDisconnectClients({client}, kSVErrorCodeUnpaired, [&] { ++completions; });
    server_->notifyAndDisconnectClients({client}, kSVErrorCodeUnpaired, [&] { ++completions; });
    // Both calls must complete, although the second one had nothing left to do: a caller that
    // waits for its completion may not be left hanging because another call got there first.
    ASSERT_TRUE(waitFor([&] { return r->ended() && completions == 2; }));
    size_t told = 0;
    for (const auto& f : r->frames())
        if (f.type == kSVProtocolMessageTypeSetConnectionState) ++told;
    EXPECT_EQ(told, 1u);
    EXPECT_TRUE(server_->clients().empty());
    // Done with it, a later one for the same (gone) connection tells nobody.
    server_->notifyAndDisconnectClients({client}, kSVErrorCodeUnpaired, [&] { ++completions; });
    ASSERT_TRUE(waitFor([&] { return completions == 3; }));
}

TEST_F(ExternalDeviceProtocolTest, SystemSleepDisconnectsOnlyRemoteAppsThatUnderstandIt) {
    startServer();
    struct Case {
        const char* bundle;
        const char* version;
        bool told;
    } cases[] = {{"com.zelko.Quorrel", "166", true},
                 {"com.zelko.Quorrel", "165", false},
                 {"com.example.remote", "500", false}};
    for (const auto& c : cases) {
        auto r = remote(1);
        SVPairedDevice device;
        device.identifier = "peer";
        device.bundleIdentifier = c.bundle;
        device.bundleVersion = c.version;
        device.protocolVersion = 1;
        sonivo::protocol::DeviceInfo info;
        SVPairedDeviceToProtocol(device, info);
        r->send(kSVProtocolMessageTypeDeviceInfo, "info", info, false);
        ASSERT_TRUE(r->waitForFrame("info"));
        std::atomic<bool> done{false};
        server_->notifyAndDisconnectClients(server_->clients(), kSVErrorCodeSystemSleep,
                                            [&] { done = true; });
        // The completion runs whether or not the remote is told. It has to be awaited before
        // leaving the scope, because the callback writes to the local `done`.
        ASSERT_TRUE(waitFor([&] { return done.load(); }));
        if (c.told) {
            EXPECT_TRUE(waitFor([&] { return r->ended(); })) << c.bundle << " " << c.version;
        } else {
            EXPECT_FALSE(r->ended()) << c.bundle << " " << c.version;
            EXPECT_EQ(server_->clients().size(), 1u) << c.bundle << " " << c.version;
            for (const auto& f : r->frames())
                EXPECT_NE(f.type, kSVProtocolMessageTypeSetConnectionState) << c.bundle << " " << c.version;
        }
        r.reset();
        // The next round calls remote(1), which an old connection still on the list would satisfy,
        // so the list has to be empty first.
        ASSERT_TRUE(waitFor([&] { return server_->clients().empty(); }));
    }
}

// A sleep query: the remote app that understands it hears 115 and is let go of before the system
// gets its answer (the server's list is asked at the answer: when the remote's own reader sees
// its connection closed is up to that reader's thread).
TEST_F(ExternalDeviceProtocolTest, SleepQueryIsAnsweredAfterRemotesAreTold) {
    startServer();
    ASSERT_TRUE(server_->sleepObserver()->isRegistered());
    auto r = remote(1);
    SVPairedDevice device;
    device.identifier = "peer";
    device.bundleIdentifier = "com.zelko.Quorrel";
    device.bundleVersion = "166";
    device.protocolVersion = 1;
    sonivo::protocol::DeviceInfo info;
    SVPairedDeviceToProtocol(device, info);
    r->send(kSVProtocolMessageTypeDeviceInfo, "info", info, false);
    ASSERT_TRUE(r->waitForFrame("info"));
    std::atomic<bool> answered{false};
    std::atomic<bool> goneBeforeAnswer{false};
    std::optional<bool> result;
    // The query blocks until the system has its answer, so it runs on a thread of its own while
    // the main thread keeps the main run loop going, where the server does part of its work. Asked
    // from the main thread, it could wait for itself.
    std::thread sleeper([&] {
        result = platform::sysstate::askCanSystemSleep(30000);
        goneBeforeAnswer = server_->clients().empty();
        // Set last, after the result and the client list have been recorded. The plain `result` is
        // read after the join, which makes the access well ordered.
        answered = true;
    });
    EXPECT_TRUE(waitFor([&] { return answered.load(); }));
    sleeper.join();
    EXPECT_EQ(result, std::optional<bool>(true));
    EXPECT_TRUE(goneBeforeAnswer);
    EXPECT_TRUE(waitFor([&] { return r->ended(); }));
    bool told = false;
    for (const auto& f : r->frames())
        told = told ||
               (f.type == kSVProtocolMessageTypeSetConnectionState && f.error == kSVErrorCodeSystemSleep);
    EXPECT_TRUE(told);
}

TEST_F(ExternalDeviceProtocolTest, InputDevicesAndAHeldKeyReleasedWhenTheRemoteDrops) {
    startServer();
    auto hid = std::make_shared<RecordingHID>();
    server_->setHIDEventManager(hid);
    auto r = introducedRemote("peer-A");
    ASSERT_TRUE(r->verifyAs("peer-A"));
    sonivo::protocol::RegisterHIDDevice touch;
    touch.set_screen_width(320);
    touch.set_screen_height(240);
    r->send(kSVProtocolMessageTypeRegisterHIDDevice, "hid", touch, true);
    sonivo::protocol::RegisterGameController pad;
    pad.mutable_properties()->set_name("Pad");
    r->send(kSVProtocolMessageTypeRegisterGameController, "pad", pad, true);
    ASSERT_TRUE(r->waitForFrame("hid") && r->waitForFrame("pad"));
    sonivo::protocol::RegisterHIDDeviceResult hidResult;
    ASSERT_TRUE(r->frame("hid")->decode(hidResult));
    // The first touch device gets id 1 and the first game controller 0x4000. A touch event names
    // its target by this number alone, so the two kinds must not share one.
    EXPECT_EQ(hidResult.device_identifier(), 1);
    sonivo::protocol::RegisterGameControllerResponse padResult;
    ASSERT_TRUE(r->frame("pad")->decode(padResult));
    EXPECT_EQ(padResult.controller_identifier(), 0x4000);
    // A touch for the controller's id reaches the controller only.
    SVHIDTouchEvent event;
    event.phase = 1;
    auto bytes = SVHIDTouchEventData(event);
    sonivo::protocol::TouchEvent toPad;
    toPad.set_device_identifier(0x4000);
    toPad.set_event(std::string(bytes.begin(), bytes.end()));
    r->send(kSVProtocolMessageTypeTouchEvent, "t1", toPad, true);
    // Volume up held, then the remote vanishes.
    sonivo::protocol::ButtonEvent up;
    up.set_usage_page(12);
    up.set_usage(233);
    up.set_down(true);
    r->send(kSVProtocolMessageTypeButtonEvent, "up", up, true);
    ASSERT_TRUE(waitFor([&] { return hid->snapshot().size() == 1; }));
    auto client = onlyClient();
    ASSERT_TRUE(client);
    // One input counted on the controller shows that the touch event sent above was routed by its
    // id.
    EXPECT_TRUE(waitFor([&] { return client->gameControllerWithID(0x4000)->inputCount() == 1; }));
    // Gives up the test's own reference to the connection before the remote leaves, so that
    // nothing in the test keeps the connection alive beyond the disconnection it is about to
    // observe.
    client.reset();
    r.reset();
    ASSERT_TRUE(waitFor([&] { return hid->snapshot().size() == 2; }));
    // The remote sent the press and no release. The second event must therefore come from the
    // server; without it the key would count as held for good, with nobody left to let go of it.
    EXPECT_EQ(hid->snapshot(), (std::vector<SVHIDButtonEvent>{{12, 233, true}, {12, 233, false}}));
}

TEST_F(ExternalDeviceProtocolTest, InputModeReachesEachVerifiedRemoteOncePerChange) {
    startServer();
    auto verified = introducedRemote("peer-A");
    ASSERT_TRUE(verified->verifyAs("peer-A"));
    auto stranger = introducedRemote("peer-B", 2);
    auto modeMessages = [](RawRemote& r) {
        std::vector<uint32_t> modes;
        for (const auto& f : r.frames()) {
            sonivo::protocol::RegisterForGameControllerEvents events;
            if (f.type == kSVProtocolMessageTypeRegisterForGameControllerEvents && f.decode(events))
                modes.push_back(events.input_mode());
        }
        return modes;
    };
    server_->setGameControllerInputMode(3);
    server_->setGameControllerInputMode(3);
    // Three calls but two changes: 3, then 3 again, which is no change, then 0. The verified
    // remote is expected to hear 3 and 0.
    server_->setGameControllerInputMode(0);
    verified->send(kSVProtocolMessageTypeGenericMessage, "sentinel", true);
    ASSERT_TRUE(verified->waitForFrame("sentinel"));
    EXPECT_EQ(modeMessages(*verified), (std::vector<uint32_t>{3, 0}));
    // The unverified remote needs a sentinel of its own. Once the answer is in, an empty list
    // means that nothing was sent to it, and not merely that it had not arrived yet.
    stranger->pair("step", "sentinel");
    ASSERT_TRUE(stranger->waitForFrame("sentinel"));
    EXPECT_TRUE(modeMessages(*stranger).empty());
}


// ---- state push, volume and output contexts ------------------------------------------------

struct TestVolumeController : SVDVolumeController {
    TestVolumeController() : SVDVolumeController(nullptr) {}
    float currentVolume() override { return volume.load(); }
    bool setVolume(float v, std::optional<uint64_t>*) override {
        volume = v;
        return true;
    }
    std::atomic<float> volume{0.3f};
};

// The properties of a remote that decide which form of update it gets: whether it supports the
// shared queue, in which version, and for some bundles the app itself.
struct RemoteKind {
    std::string bundle;
    bool sharedQueue = false;
    uint32_t version = 0;
};

class ExternalDevicePushTest : public ExternalDeviceProtocolTest {
  protected:
    // A verified remote of `kind`, subscribed as asked; its frames so far are the sync's.
    std::unique_ptr<RawRemote> subscribed(const std::string& identifier, RemoteKind kind, bool nowPlaying,
                                          bool volume = false) {
        // remotes_ counts the remotes made through this method and is not lowered when one leaves.
        // A test that drops a remote and then calls this again would wait for more clients than
        // there are.
        auto r = remote(++remotes_);
        r->sendDeviceInfo(identifier, "Lounge", kSVProtocolMessageTypeDeviceInfo, false, "info",
                          [&](SVPairedDevice& d) {
                              d.bundleIdentifier = kind.bundle;
                              // Version 200 is above the limits of 74 and 166 that other tests
                              // find for com.zelko.Quorrel, so the version gate does not get in
                              // the way here.
                              d.bundleVersion = "200";
                              d.supportsSharedQueue = kind.sharedQueue;
                              d.sharedQueueVersion = kind.version;
                          });
        EXPECT_TRUE(r->waitForFrame("info"));
        EXPECT_TRUE(r->verifyAs(identifier));
        subscribe(*r, nowPlaying, volume);
        return r;
    }
    void subscribe(RawRemote& r, bool nowPlaying, bool volume) {
        sonivo::protocol::ClientUpdatesConfig config;
        config.set_now_playing_updates(nowPlaying);
        config.set_volume_updates(volume);
        // subscribe, flush and request share one counter, so their identifiers differ within a
        // test ("sub1", "flush2"). frame() returns the oldest match, so a repeated identifier
        // would satisfy the wait with an old answer.
        std::string id = "sub" + std::to_string(++messages_);
        r.send(kSVProtocolMessageTypeClientUpdatesConfig, id, config, true);
        // Waiting for the answer also waits for the first sync, which the server sends ahead of
        // it. Tests depend on this when they take their marks right after subscribing.
        ASSERT_TRUE(r.waitForFrame(id));
        EXPECT_EQ(r.frame(id)->error, 0);
    }
    // Everything the server queued for `r` before this call has arrived.
    void flush(RawRemote& r) {
        std::string id = "flush" + std::to_string(++messages_);
        r.send(kSVProtocolMessageTypeGenericMessage, id, true);
        ASSERT_TRUE(r.waitForFrame(id));
    }
    // Frames of `type` that came unasked (no identifier), from `from` on.
    static std::vector<SVProtocolMessage> pushed(RawRemote& r, uint32_t type, size_t from = 0) {
        std::vector<SVProtocolMessage> out;
        auto all = r.frames();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].type == type && all[i].identifier.empty()) out.push_back(all[i]);
        return out;
    }
    static SVPlayerPath pathOf(const std::string& player) {
        SVPlayerPath path;
        path.origin = SVOrigin::localOrigin();
        path.client = record();
        path.player = SVPlayerRecord{player, player};
        return path;
    }
    static SVNowPlayingClientRecord record() {
        // The same values on every call, so that a path or change built from this record names the
        // app that playApp() set up.
        SVNowPlayingClientRecord r;
        r.processIdentifier = 4242;
        r.bundleIdentifier = "com.example.player";
        r.displayName = "Player";
        return r;
    }
    // The local origin's app, playing on its player "main" with a queue whose item has artwork.
    std::shared_ptr<SVDNowPlayingPlayerClient> playApp(std::vector<uint32_t> commands = {1}) {
        auto origin = root_->nowPlayingServer()->localOriginClient();
        auto app = origin->nowPlayingClientForClient(record());
        auto player = app->playerClientForPlayer(SVPlayerRecord{"main", "main"});
        // The player gets its commands, queue and playback state before it is made active and its
        // app becomes the one now playing, so nothing can see it active and still empty.
        std::vector<SVCommandInfo> infos;
        for (uint32_t c : commands) infos.push_back(SVCommandInfo{c, true, std::nullopt});
        player->setSupportedRemoteControlCommandsData(SVCommandInfoArrayExternalRepresentation(infos));
        SVContentItem item;
        item.identifier = "song";
        // The artwork is there to be left out: tests check that the states pushed to remotes carry
        // the item without it.
        item.artworkData = std::vector<uint8_t>(64, 0xAB);
        player->updatePlaybackQueue(SVPlaybackQueue::withContentItem(item), false);
        player->setPlaybackState(kSVPlaybackStatePlaying);
        app->setActivePlayerClient(player);
        origin->setNowPlayingClient(app);
        return player;
    }
    // Turns a pushed SetState frame back into a state. A missing list of commands and an empty one
    // both end up as an empty vector, so the two flags report separately whether the field was
    // present at all.
    static SVNowPlayingState stateOf(const SVProtocolMessage& frame, bool* hasQueue = nullptr,
                                     bool* hasCommands = nullptr) {
        sonivo::protocol::SetState s;
        EXPECT_TRUE(frame.decode(s));
        SVNowPlayingState state;
        state.playerPath = SVPlayerPath::fromExternalRepresentation(
                               std::vector<uint8_t>(s.player_path().begin(), s.player_path().end()))
                               .value_or(SVPlayerPath{});
        state.playbackState = s.playback_state();
        if (s.has_playback_queue())
            state.playbackQueue = SVPlaybackQueue::fromExternalRepresentation(
                std::vector<uint8_t>(s.playback_queue().begin(), s.playback_queue().end()));
        if (s.has_supported_commands())
            state.supportedCommands = SVCommandInfoArrayFromExternalRepresentation(std::vector<uint8_t>(
                                          s.supported_commands().begin(), s.supported_commands().end()))
                                          .value_or(std::vector<SVCommandInfo>{});
        if (hasQueue) *hasQueue = s.has_playback_queue();
        if (hasCommands) *hasCommands = s.has_supported_commands();
        return state;
    }
    SVDNowPlayingStateObserver& observer() { return *server_->stateObserver(); }

    size_t remotes_ = 0;
    int messages_ = 0;
    const RemoteKind kNew{"com.example.remote", true, 2};
    const RemoteKind kLegacy{"com.example.remote", false, 0};
};

TEST_F(ExternalDevicePushTest, OneMessagePerGroupToSubscribedRemotesOnly) {
    startServer();
    playApp();
    auto new1 = subscribed("n1", kNew, true), new2 = subscribed("n2", kNew, true);
    auto old1 = subscribed("l1", kLegacy, true), old2 = subscribed("l2", kLegacy, true);
    auto volumeOnly = subscribed("v", kNew, false, true);
    std::vector<RawRemote*> all = {new1.get(), new2.get(), old1.get(), old2.get(), volumeOnly.get()};
    std::vector<size_t> marks;
    // Taken after every remote has had its sync, so what lies beyond the marks was caused by the
    // changes below. Indexes 0 and 1 are the new remotes, 2 and 3 the legacy ones, 4 the volume
    // subscriber.
    for (auto* r : all) marks.push_back(r->frames().size());

    server_->didReceiveNowPlayingClientChange(observer(), record());
    for (auto* r : all) flush(*r);
    auto n1 = pushed(*new1, kSVProtocolMessageTypeSetNowPlayingClient, marks[0]);
    auto n2 = pushed(*new2, kSVProtocolMessageTypeSetNowPlayingClient, marks[1]);
    ASSERT_EQ(n1.size(), 1u);
    ASSERT_EQ(n2.size(), 1u);
    // Compared with the seal prefix stripped, the payloads must be identical: remotes of one group
    // get the same message, whoever they are.
    EXPECT_EQ(n1[0].payload, n2[0].payload);
    EXPECT_TRUE(pushed(*new1, kSVProtocolMessageTypeSetState, marks[0]).empty());
    auto l1 = pushed(*old1, kSVProtocolMessageTypeSetState, marks[2]);
    auto l2 = pushed(*old2, kSVProtocolMessageTypeSetState, marks[3]);
    ASSERT_EQ(l1.size(), 1u);
    ASSERT_EQ(l2.size(), 1u);
    EXPECT_EQ(l1[0].payload, l2[0].payload);
    // The legacy form names the app, not its player, and carries no artwork.
    auto legacy = stateOf(l1[0]);
    EXPECT_FALSE(legacy.playerPath.player.has_value());
    ASSERT_TRUE(legacy.playbackQueue && legacy.playbackQueue->contentItems.size() == 1);
    EXPECT_FALSE(legacy.playbackQueue->contentItems[0].artworkData.has_value());
    EXPECT_TRUE(pushed(*old1, kSVProtocolMessageTypeSetNowPlayingClient, marks[2]).empty());
    EXPECT_EQ(volumeOnly->frames().size(), marks[4] + 1);  // its flush answer only

    // Now-playing info of a player that is not active reaches nobody; of the active one, the
    // legacy remotes only.
    auto state = root_->nowPlayingServer()->localActivePlayerClient()->nowPlayingState();
    for (size_t i = 0; i < all.size(); ++i) marks[i] = all[i]->frames().size();
    server_->didReceiveNowPlayingInfoChange(observer(), state, false);
    // Both calls are made before the flush, and the legacy remotes must end up with a single
    // state. Had the change of the inactive player been sent too, there would be two.
    server_->didReceiveNowPlayingInfoChange(observer(), state, true);
    for (auto* r : all) flush(*r);
    EXPECT_TRUE(pushed(*new1, kSVProtocolMessageTypeSetState, marks[0]).empty());
    EXPECT_EQ(pushed(*old1, kSVProtocolMessageTypeSetState, marks[2]).size(), 1u);
    EXPECT_EQ(pushed(*old2, kSVProtocolMessageTypeSetState, marks[3]).size(), 1u);

    // Volume-control capabilities go to volume subscribers only.
    server_->didReceiveVolumeControlCapabilitiesChange(observer(), 3);
    for (auto* r : all) flush(*r);
    // Counted from the first frame and not from a mark: with capabilities still 0 when it
    // subscribed, this remote had been told nothing about them, so the one message is the one for
    // this change.
    EXPECT_EQ(pushed(*volumeOnly, kSVProtocolMessageTypeVolumeControlAvailability).size(), 1u);
    EXPECT_TRUE(pushed(*new1, kSVProtocolMessageTypeVolumeControlAvailability).empty());
}

TEST_F(ExternalDevicePushTest, PlaybackStateFitsEachKindOfRemote) {
    startServer();
    playApp();
    struct Case {
        const char* id;
        RemoteKind kind;
        // For an active player, then for one that is not: whether sent, the state shown, and
        // whether it is the legacy whole state (with commands) rather than a path-only one.
        bool sentActive, sentInactive;
        uint32_t shown;
        bool whole;
    } cases[] = {
        {"legacy", {"com.example.remote", false, 0}, true, false, kSVPlaybackStatePlaying, true},
        {"new", {"com.example.remote", true, 2}, true, true, kSVPlaybackStateSeeking, false},
        {"remote-app", {"com.zelko.Quorrel", true, 2}, true, true, kSVPlaybackStatePlaying, false},
        {"remote-core", {"com.zelko.quorrelcore.tavel", true, 1}, true, true, kSVPlaybackStatePlaying, false},
    };
    std::vector<std::unique_ptr<RawRemote>> remotes;
    for (const auto& c : cases) remotes.push_back(subscribed(c.id, c.kind, true));
    auto state = root_->nowPlayingServer()->localActivePlayerClient()->nowPlayingState();
    // The copy says seeking while the player itself is still playing, so the value that arrives
    // tells the forms apart. The ordinary new remote shows the seeking it was handed; the other
    // three show playing.
    state.playbackState = kSVPlaybackStateSeeking;
    for (bool active : {true, false}) {
        std::vector<size_t> marks;
        for (auto& r : remotes) marks.push_back(r->frames().size());
        server_->didReceivePlayStateChange(observer(), state, active);
        for (size_t i = 0; i < remotes.size(); ++i) {
            flush(*remotes[i]);
            const Case& c = cases[i];
            auto frames = pushed(*remotes[i], kSVProtocolMessageTypeSetState, marks[i]);
            // Exactly one message or none. For the inactive player the legacy remote gets nothing,
            // since its form of state does not name a player and would be read as the app's own.
            ASSERT_EQ(frames.size(), (active ? c.sentActive : c.sentInactive) ? 1u : 0u) << c.id << active;
            if (frames.empty()) continue;
            bool hasCommands = false;
            auto got = stateOf(frames[0], nullptr, &hasCommands);
            EXPECT_EQ(got.playbackState, c.shown) << c.id;
            EXPECT_EQ(hasCommands, c.whole) << c.id;
        }
    }
}

TEST_F(ExternalDevicePushTest, InitialSyncOnceWithoutArtworkAndCommandsFilteredPerApp) {
    startServer();
    playApp({1, 20, 128});
    struct Case {
        const char* id;
        RemoteKind kind;
        std::vector<uint32_t> commands;
    } cases[] = {
        {"other-app", {"com.example.remote", true, 2}, {1}},
        {"remote-app", {"com.zelko.Quorrel", true, 2}, {1, 20, 128}},
        {"legacy", {"com.example.remote", false, 0}, {1}},
    };
    std::vector<std::unique_ptr<RawRemote>> remotes;
    for (const auto& c : cases) {
        auto r = subscribed(c.id, c.kind, true);
        // New remotes get every player of the app, legacy ones the active player alone.
        std::optional<SVNowPlayingState> main;
        auto states = pushed(*r, kSVProtocolMessageTypeSetState);
        for (const auto& f : states) {
            auto s = stateOf(f);
            // A state without a player is the legacy form and speaks for the active player, so it
            // is taken as "main" as well.
            if (!s.playerPath.player || s.playerPath.player->identifier == "main") main = s;
        }
        if (!c.kind.sharedQueue) {
            EXPECT_EQ(states.size(), 1u) << c.id;
        }
        ASSERT_TRUE(main) << c.id;
        auto got = *main;
        std::vector<uint32_t> commands;
        for (const auto& info : got.supportedCommands) commands.push_back(info.command);
        // The player offers 1, 20 and 128. The app com.zelko.Quorrel sees all three, the other two
        // remotes see 1 alone, so the list is filtered for each receiver and not at the player.
        EXPECT_EQ(commands, c.commands) << c.id;
        ASSERT_TRUE(got.playbackQueue) << c.id;
        EXPECT_FALSE(got.playbackQueue->contentItems.at(0).artworkData.has_value()) << c.id;
        // New remotes also learn the app and its active player; legacy ones do not.
        size_t expected = c.kind.sharedQueue ? 1 : 0;
        EXPECT_EQ(pushed(*r, kSVProtocolMessageTypeSetNowPlayingClient).size(), expected) << c.id;
        EXPECT_EQ(pushed(*r, kSVProtocolMessageTypeSetNowPlayingPlayer).size(), expected) << c.id;
        remotes.push_back(std::move(r));
    }
    EXPECT_EQ(observer().registeredForNowPlayingCount(), 3u);

    // Subscribing again: no second sync, no second subscription.
    size_t before = remotes[0]->frames().size();
    subscribe(*remotes[0], true, false);
    // One frame more is the answer to the request itself; a repeated sync would add further ones.
    EXPECT_EQ(remotes[0]->frames().size(), before + 1);
    EXPECT_EQ(observer().registeredForNowPlayingCount(), 3u);

    // Volume with capabilities 0: subscribed, but nothing to announce.
    subscribe(*remotes[0], true, true);
    EXPECT_TRUE(pushed(*remotes[0], kSVProtocolMessageTypeVolumeControlAvailability).empty());
    EXPECT_EQ(observer().registeredForVolumeAvailabilityCount(), 1u);
    // With capabilities now at 2, the next volume subscriber is told at once, unlike the one
    // before it, and the number of volume subscribers rises to 2.
    root_->nowPlayingServer()->localOriginClient()->setVolumeControlCapabilities(2);
    subscribe(*remotes[1], true, true);
    EXPECT_EQ(pushed(*remotes[1], kSVProtocolMessageTypeVolumeControlAvailability).size(), 1u);

    // Unsubscribing and leaving both lower the counts.
    subscribe(*remotes[2], false, false);
    // The now-playing count goes from 3 to 2 here and to 1 when the first remote leaves. That
    // remote was also one of the two volume subscribers, so the volume count falls back to 1 in
    // the same step.
    EXPECT_EQ(observer().registeredForNowPlayingCount(), 2u);
    remotes[0].reset();
    EXPECT_TRUE(waitFor([&] { return observer().registeredForNowPlayingCount() == 1; }));
    EXPECT_EQ(observer().registeredForVolumeAvailabilityCount(), 1u);
}

TEST_F(ExternalDevicePushTest, ContentTransactionsReachOnlyTheRemoteHoldingTheItem) {
    startServer();
    auto holder = subscribed("holder", kNew, true);
    auto other = subscribed("other", kNew, true);
    SVContentItem item;
    item.identifier = "song";
    item.lyrics = "la la";
    SVPlaybackQueueRequest request;
    request.includeLyrics = true;
    request.length = 1;
    auto path = pathOf("main");
    // Gives the queue with the song to one remote directly, without a request over the wire. Both
    // remotes are subscribed to now-playing updates, so holding the item is the one thing that
    // sets them apart.
    for (const auto& c : server_->clients())
        if (SVDLocalExternalDeviceRemoteServer::identifierOfClient(*c) == "holder")
            c->playbackQueueRequests()->subscribeToPlaybackQueue(path, SVPlaybackQueue::withContentItem(item),
                                                                 request);
    root_->transactionServer()->sendContentItemTransaction({item}, std::nullopt, path);
    ASSERT_TRUE(waitFor([&] { return !pushed(*holder, kSVProtocolMessageTypeTransaction).empty(); }));
    // The other remote has nothing to wait for, so a flush takes the place of a wait; after it, an
    // empty list really means that nothing was sent.
    flush(*other);
    flush(*holder);
    // The item's lyrics (and the item itself) reach the remote that holds it, as packets of the song.
    std::set<uint64_t> names;
    for (const auto& f : pushed(*holder, kSVProtocolMessageTypeTransaction)) {
        sonivo::protocol::Transaction transaction;
        ASSERT_TRUE(f.decode(transaction));
        names.insert(transaction.name());
        auto packets = SVTransactionPacketsFromExternalRepresentation(
            std::vector<uint8_t>(transaction.packets().begin(), transaction.packets().end()));
        ASSERT_TRUE(packets && packets->size() == 1);
        EXPECT_EQ((*packets)[0].identifier, "song");
    }
    EXPECT_TRUE(names.count(kSVTransactionNameLyrics));
    // The item has lyrics but no artwork, and the request asked for lyrics, so a transaction for
    // artwork would have no content behind it.
    EXPECT_FALSE(names.count(kSVTransactionNameArtwork));
    EXPECT_TRUE(pushed(*other, kSVProtocolMessageTypeTransaction).empty());
}

// Output devices of the shared audio presentation context: "spk" with volume control, "tv"
// without; the context at 0.6, the system at 0.3.
class ExternalDeviceVolumeTest : public ExternalDevicePushTest {
  protected:
    void SetUp() override {
        // The base class has to run first: it replaces the shared root server that startServer()
        // below connects to.
        ExternalDevicePushTest::SetUp();
        platform::audio::OutputDevice speaker, tv;
        speaker.ID = "spk";
        speaker.canSetVolume = true;
        speaker.volume = 0.4f;
        tv.ID = "tv";
        ASSERT_TRUE(platform::audio::publishOutputDevices({speaker, tv}));
        ASSERT_TRUE(context().setOutputDevices({speaker, tv}));
        // The three possible targets start at different volumes (speaker 0.4, context 0.6, system
        // 0.3), so a reply shows by its value alone which of them was read.
        ASSERT_TRUE(context().setVolume(0.6f));
        startServer({}, volume_);
        identity_ = SVDLocalAVRoutingServer::localReceiverPairingIdentity().value_or("");
        ASSERT_FALSE(identity_.empty());
    }
    static platform::audio::OutputContext context() {
        return platform::audio::OutputContext::sharedAudioPresentation();
    }
    static float deviceVolume(const std::string& id) {
        for (const auto& d : context().outputDevices())
            if (d.ID == id) return d.volume;
        // Lies outside the range of volumes, so a missing device cannot be taken for a muted one.
        return -1;
    }
    SVProtocolMessage request(RawRemote& r, uint32_t type, const google::protobuf::MessageLite& body) {
        std::string id = "req" + std::to_string(++messages_);
        r.send(type, id, body, true);
        EXPECT_TRUE(r.waitForFrame(id));
        // When no answer came, the failure is already recorded and a blank message is returned, so
        // the caller's checks can run without dereferencing nothing.
        return r.frame(id).value_or(SVProtocolMessage());
    }
    std::shared_ptr<TestVolumeController> volume_ = std::make_shared<TestVolumeController>();
    std::string identity_;
};

TEST_F(ExternalDeviceVolumeTest, GetAndSetChooseTheirTarget) {
    auto r = subscribed("r", kNew, false);
    struct Get {
        std::optional<std::string> uid;
        float volume;
        int64_t error;
    } gets[] = {
        {std::nullopt, 0.6f, 0}, {"spk", 0.4f, 0}, {"tv", 0, kSVErrorCodeNoVolumeControl},
        {"", 0.3f, 0},  // this device's receiver identity, filled in below
        {"nope", 0, kSVErrorCodeNoVolumeControl},
    };
    // The identity is not known until SetUp has run, so the table holds an empty placeholder that
    // is replaced here by index. Moving the rows means changing the index too.
    gets[3].uid = identity_;
    for (const auto& g : gets) {
        sonivo::protocol::GetVolume body;
        if (g.uid) body.set_output_device_uid(*g.uid);
        auto reply = request(*r, kSVProtocolMessageTypeGetVolume, body);
        sonivo::protocol::GetVolumeResult result;
        ASSERT_TRUE(reply.decode(result));
        EXPECT_EQ(reply.type, kSVProtocolMessageTypeGetVolumeResult);
        EXPECT_EQ(reply.error, g.error) << g.uid.value_or("(none)");
        EXPECT_FLOAT_EQ(result.volume(), g.volume) << g.uid.value_or("(none)");
    }

    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Set {
        std::optional<std::string> uid;
        float volume;
        int64_t error;
        float context, speaker, system;  // afterwards
    } sets[] = {
        {"nope", 0.9f, kSVErrorCodeNoVolumeControl, 0.6f, 0.4f, 0.3f},
        {std::nullopt, nan, kSVErrorCodeInvalidArgument, 0.6f, 0.4f, 0.3f},
        {"spk", inf, kSVErrorCodeInvalidArgument, 0.6f, 0.4f, 0.3f},
        {"spk", 0.8f, 0, 0.6f, 0.8f, 0.3f},
        {std::nullopt, 1.7f, 0, 1.0f, 0.8f, 0.3f},
        {"", -2.0f, 0, 1.0f, 0.8f, 0.0f},  // receiver identity
    };
    sets[5].uid = identity_;
    for (const auto& s : sets) {
        sonivo::protocol::SetVolume body;
        if (s.uid) body.set_output_device_uid(*s.uid);
        body.set_volume(s.volume);
        auto reply = request(*r, kSVProtocolMessageTypeSetVolume, body);
        const std::string what = s.uid.value_or("(none)") + " " + std::to_string(s.volume);
        EXPECT_EQ(reply.error, s.error) << what;
        EXPECT_FLOAT_EQ(context().volume(), s.context) << what;
        EXPECT_FLOAT_EQ(deviceVolume("spk"), s.speaker) << what;
        EXPECT_FLOAT_EQ(volume_->volume.load(), s.system) << what;
    }

    // A context without volume control leaves the system volume as the target.
    platform::audio::OutputDevice tv;
    tv.ID = "tv";
    ASSERT_TRUE(context().setOutputDevices({tv}));
    auto reply = request(*r, kSVProtocolMessageTypeGetVolume, sonivo::protocol::GetVolume());
    sonivo::protocol::GetVolumeResult result;
    ASSERT_TRUE(reply.decode(result));
    // The last row above left the system volume at 0.0 and the context at 1.0, so 0.0 is the
    // system's value. The error of 0 tells it apart from the 0 that comes with a refusal.
    EXPECT_FLOAT_EQ(result.volume(), 0.0f);
    EXPECT_EQ(reply.error, 0);
}

TEST_F(ExternalDeviceVolumeTest, VolumeChangesReachVolumeSubscribersOnce) {
    auto listening = subscribed("listening", kNew, false, true);
    auto deaf = subscribed("deaf", kNew, true, false);
    platform::notify::NotificationCenter::defaultCenter().post(
        kSVDVolumeControllerVolumeDidChangeNotification, nullptr,
        platform::Value::dictionary({{kSVDVolumeControllerVolumeUserInfoKey, 0.5}}));
    // The second change is made after the first has arrived, which fixes the order in which the
    // two messages are examined below.
    ASSERT_TRUE(waitFor([&] { return !pushed(*listening, kSVProtocolMessageTypeVolumeDidChange).empty(); }));
    ASSERT_TRUE(context().setVolumeOfOutputDevice("spk", 0.25f));
    ASSERT_TRUE(waitFor([&] { return pushed(*listening, kSVProtocolMessageTypeVolumeDidChange).size() >= 2; }));
    flush(*listening);
    flush(*deaf);
    auto changes = pushed(*listening, kSVProtocolMessageTypeVolumeDidChange);
    ASSERT_EQ(changes.size(), 2u);
    sonivo::protocol::VolumeDidChange system, device;
    ASSERT_TRUE(changes[0].decode(system) && changes[1].decode(device));
    EXPECT_FLOAT_EQ(system.volume(), 0.5f);
    // A system change is reported under this device's receiver identity with no output device; the
    // change of one device, further down, names the context and the device.
    EXPECT_EQ(system.endpoint_identifier(), identity_);
    EXPECT_EQ(system.output_device_identifier(), "");
    EXPECT_FLOAT_EQ(device.volume(), 0.25f);
    EXPECT_EQ(device.endpoint_identifier(), "SharedAudioPresentation");
    EXPECT_EQ(device.output_device_identifier(), "spk");
    EXPECT_TRUE(pushed(*deaf, kSVProtocolMessageTypeVolumeDidChange).empty());
}

TEST_F(ExternalDeviceVolumeTest, ModifyOutputContext) {
    auto r = subscribed("r", kNew, false);
    platform::audio::OutputDevice a, b, c;
    a.ID = "a";
    b.ID = "b";
    c.ID = "c";
    ASSERT_TRUE(platform::audio::publishOutputDevices({a, b, c}));
    // Reads the list from the context itself, so the check does not depend on what the reply
    // claims.
    auto ids = [](int kind) {
        std::vector<std::string> out;
        for (const auto& d : platform::audio::OutputContext::shared(kind)->outputDevices()) out.push_back(*d.ID);
        return out;
    };
    struct Case {
        const char* what;
        uint32_t type;
        std::vector<std::string> adding, removing, setting;
        int64_t error;
        std::vector<std::string> after;  // of the system audio context, which starts as [c]
    } cases[] = {
        {"no context", 0, {"a"}, {}, {}, kSVErrorCodeNoOutputContext, {"c"}},
        {"media app's context", 4, {"a"}, {}, {}, kSVErrorCodeNoOutputContext, {"c"}},
        {"auxiliary", 5, {"a"}, {}, {}, kSVErrorCodeNoOutputContext, {"c"}},
        {"setting wins over adding", 2, {"b"}, {}, {"a"}, 0, {"a"}},
        {"add and remove", 2, {"a", "b"}, {"c"}, {}, 0, {"a", "b"}},
        {"nothing found is success", 2, {"missing"}, {}, {}, 0, {"c"}},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(platform::audio::OutputContext::sharedSystemAudio().setOutputDevices({c}));
        sonivo::protocol::ModifyOutputContextRequest body;
        body.set_context_type(k.type);
        for (const auto& u : k.adding) body.add_adding_output_device_uids(u);
        for (const auto& u : k.removing) body.add_removing_output_device_uids(u);
        for (const auto& u : k.setting) body.add_setting_output_device_uids(u);
        auto reply = request(*r, kSVProtocolMessageTypeModifyOutputContextRequest, body);
        EXPECT_EQ(reply.error, k.error) << k.what;
        EXPECT_EQ(ids(platform::audio::kOutputContextSharedSystemAudio), k.after) << k.what;
        // A remote may have one device search running at a time, so the next case would be refused
        // with the limit error if this one's search had not finished.
        EXPECT_TRUE(waitFor([&] { return server_->activeReconSessionCount() == 0; })) << k.what;
    }
}


TEST_F(ExternalDeviceVolumeTest, OneDeviceSearchPerRemoteAtATime) {
    auto r = subscribed("r", kNew, false);
    auto other = subscribed("other", kNew, false);
    sonivo::protocol::ModifyOutputContextRequest body;
    body.set_context_type(2);
    // No device of this name has been published, so the search does not finish straight away, and
    // the test has time to make its second request while the first is running.
    body.add_adding_output_device_uids("missing");
    r->send(kSVProtocolMessageTypeModifyOutputContextRequest, "first", body, true);
    // The first request has been sent but not necessarily handled. Waiting for the session to be
    // counted makes sure that the next one meets a running search.
    ASSERT_TRUE(waitFor([&] { return server_->activeReconSessionCount() == 1; }));
    // While its search waits for the device, the same remote gets no second one; another does.
    EXPECT_EQ(request(*r, kSVProtocolMessageTypeModifyOutputContextRequest, body).error, kSVErrorCodeLimitReached);
    other->send(kSVProtocolMessageTypeModifyOutputContextRequest, "theirs", body, true);
    ASSERT_TRUE(waitFor([&] { return server_->activeReconSessionCount() == 2; }));
    ASSERT_TRUE(r->waitForFrame("first") && other->waitForFrame("theirs"));
    // A search that runs out without finding the device still counts as success, as in the
    // "nothing found" case of ModifyOutputContext, and the sessions must all be released
    // afterwards.
    EXPECT_EQ(r->frame("first")->error, 0);
    EXPECT_TRUE(waitFor([&] { return server_->activeReconSessionCount() == 0; }));
}

}  // namespace
