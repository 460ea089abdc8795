// Both ends of the external-device stream connection over real loopback TCP, and raw sockets
// where the peer must misbehave (split frames, oversized lengths, not reading).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "media/client/SVDefines.h"
#include "media/client/SVExternalClientConnection.h"

namespace {

using namespace std::chrono_literals;
using platform::runloop::RunLoop;
namespace streams = platform::streams;

// Turns this thread's run loop in 5 ms slices until done() holds. The listener and both
// connections are built on RunLoop::current(), so a plain sleep would stall the work being waited
// for. done() is tested before the deadline: a condition that already holds returns true without
// running the loop, and 30 seconds without success gives false.
bool serveUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        RunLoop::current()->runFor(5ms);
    }
    return true;
}

struct Recorder : SVExternalClientConnectionDelegate {
    std::vector<SVProtocolMessage> received;
    std::atomic<int> disconnects{0};
    // Starts at -1, so a test can tell "no disconnect reported" from an error code of 0, the value
    // a successful reply carries.
    std::atomic<int64_t> lastError{-1};
    std::function<void(SVExternalClientConnection&, const SVProtocolMessage&)> onMessage;
    void clientConnectionDidReceiveMessage(SVExternalClientConnection& c, const SVProtocolMessage& m) override {
        received.push_back(m);
        // The message is recorded before the hook runs, so received also counts a message whose
        // hook is still sending an answer.
        if (onMessage) onMessage(c, m);
    }
    void clientConnectionDidDisconnect(SVExternalClientConnection&, int64_t error) override {
        // The error is stored before the count goes up, so a test that waits for disconnects == 1
        // reads the error that belongs to that disconnect.
        lastError = error;
        ++disconnects;
    }
};

// Leaves the identifier empty unless the caller gives one. The server hook in the first test takes
// an empty identifier to mean that no reply is wanted.
SVProtocolMessage message(uint32_t type, std::string payload = "x", std::string identifier = {}) {
    SVProtocolMessage m;
    m.type = type;
    m.payload = std::move(payload);
    m.identifier = std::move(identifier);
    return m;
}

// Seals by xor with a key; "open" refuses a payload that does not start sealed.
struct XorSession : SVCryptoSession {
    // A test flips this on an object the connection already holds, to model a session that loses
    // its validity between two sends.
    bool valid = true;
    bool isValid() const override { return valid; }
    // Puts the marker 'S' first, then each byte xored with 0x5A: "hi" (0x68 0x69) becomes "S23"
    // (0x32 0x33). The result depends on the text alone, so a test can seal the same text again
    // and compare it with what was on the wire.
    std::optional<std::string> seal(const std::string& plain) override {
        std::string out = "S";
        for (char c : plain) out.push_back(static_cast<char>(c ^ 0x5A));
        return out;
    }
    // Skips the marker and applies the same xor, which undoes itself. "not sealed" begins with
    // 'n', so it gives nullopt. Neither method looks at valid; that check is left to the caller.
    std::optional<std::string> open(const std::string& sealed) override {
        if (sealed.empty() || sealed[0] != 'S') return std::nullopt;
        std::string out;
        for (size_t i = 1; i < sealed.size(); ++i) out.push_back(static_cast<char>(sealed[i] ^ 0x5A));
        return out;
    }
};

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        // Port 0 lets the system pick a free port, which the connect helpers read back from
        // listener_->port(). The accept callback runs on the loop, so server_ stays null until
        // some test code turns it.
        listener_ = streams::Listener::create(
            RunLoop::current(), "127.0.0.1", 0,
            [this](streams::StreamPair pair) {
                server_ = std::make_shared<SVExternalClientConnection>(std::move(pair), RunLoop::current());
                // serverRecorder_ is read when a connection is accepted, not when the listener is
                // made, so a test may swap in a new recorder between connections. It is set before
                // start() so that the first message already finds it.
                server_->setDelegate(serverRecorder_);
                server_->start();
            },
            error);
        ASSERT_NE(listener_, nullptr) << error;
    }
    void TearDown() override {
        // Tests that use a raw socket have no client_, and a test that failed early may have no
        // server_, hence the null checks.
        if (client_) client_->close();
        if (server_) server_->close();
        listener_->close();
        if (raw_ >= 0) ::close(raw_);
    }

    void connectClient() {
        std::string error;
        auto pair = streams::StreamPair::toHost("127.0.0.1", listener_->port(), error);
        ASSERT_TRUE(pair) << error;
        client_ = std::make_shared<SVExternalClientConnection>(std::move(pair), RunLoop::current());
        client_->setDelegate(clientRecorder_);
        ASSERT_TRUE(client_->start());
        // The client's start() does not mean the server end exists. Without this wait, a test that
        // touches server_ next would dereference null.
        ASSERT_TRUE(serveUntil([&] { return server_ != nullptr; }));
    }
    // A plain blocking socket to the listener, for a peer that misbehaves.
    void connectRaw() {
        raw_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(listener_->port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes this connect from the listener's backlog, so the blocking call
        // returns although the loop that accepts, on this same thread, is not running yet.
        ASSERT_EQ(::connect(raw_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_TRUE(serveUntil([&] { return server_ != nullptr; }));
    }
    // MSG_NOSIGNAL turns a send to a closed peer into a failed assertion; without it SIGPIPE could
    // end the whole test process.
    void rawSend(const std::string& bytes) {
        ASSERT_EQ(::send(raw_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until the peer ends its side (or fails); true for an orderly end.
    std::string rawReadToEnd() {
        std::string all;
        char buffer[4096];
        for (;;) {
            // The server writes from this same thread's loop, so a blocking recv would wait for
            // bytes that nobody could send. MSG_DONTWAIT gives EAGAIN instead, and the loop gets a
            // turn below.
            ssize_t n = ::recv(raw_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                all.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) return all;
            if (errno != EAGAIN) return all;
            RunLoop::current()->runFor(5ms);
        }
    }

    std::shared_ptr<streams::Listener> listener_;
    std::shared_ptr<SVExternalClientConnection> server_, client_;
    std::shared_ptr<Recorder> serverRecorder_ = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> clientRecorder_ = std::make_shared<Recorder>();
    int raw_ = -1;
};

TEST_F(ConnectionTest, RequestsGetTheirRepliesByIdentifierAndOtherMessagesKeepTheirOrder) {
    // The test passes no identifier for its requests, yet they are answered through this check:
    // the sendMessage form that takes a reply handler gives the message one. The 50 plain messages
    // arrive without and get no answer.
    serverRecorder_->onMessage = [](SVExternalClientConnection& c, const SVProtocolMessage& m) {
        if (!m.identifier.empty()) {
            SVProtocolMessage reply = SVProtocolMessage::reply(m, 0);
            reply.payload = "answer to " + m.payload;
            c.sendMessage(reply);
        }
    };
    connectClient();
    std::vector<std::string> replies;
    for (int i = 0; i < 3; ++i)
        client_->sendMessage(message(15, "q" + std::to_string(i)), 30s,
                             [&](std::optional<SVProtocolMessage> reply, int64_t error) {
                                 EXPECT_EQ(error, 0);
                                 replies.push_back(reply ? reply->payload : "none");
                             });
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(client_->sendMessage(message(8, std::to_string(i))));
    // 53 is the 3 requests plus the 50 plain messages. Waiting for both counts also keeps the
    // captured locals alive until each handler has run.
    ASSERT_TRUE(serveUntil([&] { return replies.size() == 3 && serverRecorder_->received.size() == 53; }));
    EXPECT_EQ(replies, (std::vector<std::string>{"answer to q0", "answer to q1", "answer to q2"}));
    // The requests were sent first and hold slots 0 to 2, so plain message i sits at 3 + i:
    // message 0 at slot 3, message 49 at slot 52.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(serverRecorder_->received[3 + static_cast<size_t>(i)].payload, std::to_string(i));
    // Replies went to their handlers, not to the delegate.
    EXPECT_TRUE(clientRecorder_->received.empty());
}

TEST_F(ConnectionTest, AnUnansweredRequestTimesOutAndOneCutOffByTheEndGetsConnectionBroken) {
    connectClient();
    std::vector<int64_t> errors;
    // The server's recorder has no onMessage hook here, so nothing answers and the 50 ms run out.
    client_->sendMessage(message(15), 50ms, [&](std::optional<SVProtocolMessage> r, int64_t e) {
        EXPECT_FALSE(r);
        errors.push_back(e);
    });
    ASSERT_TRUE(serveUntil([&] { return errors.size() == 1; }));
    EXPECT_EQ(errors[0], kSVErrorCodeTimedOut);
    // An hour is far beyond the 30 seconds serveUntil allows, so a timeout cannot be what ends
    // this request; it has to be the close.
    client_->sendMessage(message(15), 1h, [&](std::optional<SVProtocolMessage>, int64_t e) { errors.push_back(e); });
    // The count is 2 because the request that timed out was delivered as well. Waiting for it
    // means the server closes with the second request received and still unanswered.
    ASSERT_TRUE(serveUntil([&] { return serverRecorder_->received.size() == 2; }));
    server_->close();
    ASSERT_TRUE(serveUntil([&] { return errors.size() == 2 && clientRecorder_->disconnects == 1; }));
    EXPECT_EQ(errors[1], kSVErrorCodeClientConnectionBroken);
    EXPECT_EQ(clientRecorder_->lastError, kSVErrorCodeClientConnectionBroken);
    EXPECT_FALSE(client_->sendMessage(message(8)));
    // close() by the owner tells its own delegate nothing.
    EXPECT_EQ(serverRecorder_->disconnects, 0);
}

TEST_F(ConnectionTest, AFrameWrittenByteByByteArrivesWhole) {
    connectRaw();
    std::string frame = SVProtocolFrameEncode(message(44, std::string(300, 'L'), "id"));
    for (char c : frame) {
        rawSend(std::string(1, c));
        // Without a turn of the loop between bytes, they would pile up in the socket and the
        // server could read the frame in one piece, which would not test reassembly.
        RunLoop::current()->runFor(1ms);
    }
    ASSERT_TRUE(serveUntil([&] { return serverRecorder_->received.size() == 1; }));
    EXPECT_EQ(serverRecorder_->received[0].payload, std::string(300, 'L'));
    EXPECT_EQ(serverRecorder_->received[0].identifier, "id");
}

TEST_F(ConnectionTest, APeerThatSendsAnOversizedOrBrokenFrameIsDropped) {
    // The lengths 4 and 5 are passed explicitly because both literals begin with a zero byte,
    // where the constructor without a length would stop and give an empty string. The first case
    // is four bytes with nothing after them, so the drop must not wait for more input.
    for (const std::string& bad : {std::string("\x00\x10\x00\x01", 4), std::string("\x00\x00\x00\x01\xff", 5)}) {
        // connectRaw() waits for server_ to be non-null, so the connection of the previous round
        // has to go first or the wait would end at once on the old one. The new recorder starts
        // its counts at zero.
        server_.reset();
        serverRecorder_ = std::make_shared<Recorder>();
        if (raw_ >= 0) ::close(raw_);
        connectRaw();
        // A good frame goes out in the same send, to show that what came before the bad bytes is
        // still delivered.
        rawSend(SVProtocolFrameEncode(message(8, "before")) + bad);
        ASSERT_TRUE(serveUntil([&] { return serverRecorder_->disconnects == 1; }));
        EXPECT_EQ(serverRecorder_->lastError, kSVErrorCodeInvalidArgument);
        ASSERT_EQ(serverRecorder_->received.size(), 1u);
        EXPECT_EQ(serverRecorder_->received[0].payload, "before");
        rawReadToEnd();  // the daemon's side closed: the peer reads an end
        EXPECT_FALSE(server_->isConnected());
    }
}

TEST_F(ConnectionTest, APeerThatStopsReadingIsDroppedAndSendingNeverBlocks) {
    connectRaw();
    SVProtocolMessage big = message(8, std::string(512 * 1024, 'B'));
    int sent = 0;
    // The loop is not run between sends and the raw peer reads nothing, so output fills the socket
    // buffer and then the connection's queue until sendMessage refuses. The limit of 1000 messages
    // keeps a queue without a bound from growing forever.
    while (server_->sendMessage(big)) {
        ASSERT_LT(++sent, 1000);
        ASSERT_LE(server_->queuedOutputBytes(), SVExternalClientConnection::kMaxQueuedOutputBytes);
    }
    // Ended at once; the delegate is told from the loop, never inside the sender's call.
    EXPECT_FALSE(server_->isConnected());
    // What was queued is discarded along with the connection.
    EXPECT_EQ(server_->queuedOutputBytes(), 0u);
    EXPECT_EQ(serverRecorder_->disconnects, 0);
    ASSERT_TRUE(serveUntil([&] { return serverRecorder_->disconnects == 1; }));
    EXPECT_EQ(serverRecorder_->lastError, kSVErrorCodeSendFailed);
}

TEST_F(ConnectionTest, EncryptedPayloadsAreSealedOnTheWireOnlyWithAValidSession) {
    connectRaw();
    auto session = std::make_shared<XorSession>();
    server_->setCryptoSession(session);
    SVProtocolMessage secret = message(42, "hello");
    secret.encryptionType = kSVProtocolEncryptionTypeSession;
    ASSERT_TRUE(server_->sendMessage(secret));
    // The loop has not run since the first send, yet that message must come out sealed and this
    // one plain. Whether to seal is therefore decided inside sendMessage, not when the bytes are
    // written.
    session->valid = false;
    ASSERT_TRUE(server_->sendMessage(secret));
    session->valid = true;
    server_->setCryptoEnabled(false);
    ASSERT_TRUE(server_->sendMessage(secret));
    // Incoming: sealed by the peer, opened here; one that does not open ends the connection, and
    // what follows it is not taken.
    server_->setCryptoEnabled(true);
    SVProtocolMessage in = secret;
    // The copy keeps the encryption type of secret, so the receiving side tries to open it; the
    // payload is sealed by hand because a raw socket has no connection to do it.
    in.payload = *session->seal("from remote");
    SVProtocolMessage forged = secret;
    forged.payload = "not sealed";
    // Good, forged, good, all in one send: exactly one message received shows that the third frame
    // was dropped although its bytes may have arrived with the first.
    rawSend(SVProtocolFrameEncode(in) + SVProtocolFrameEncode(forged) + SVProtocolFrameEncode(in));
    ASSERT_TRUE(serveUntil([&] { return serverRecorder_->disconnects == 1; }));
    ASSERT_EQ(serverRecorder_->received.size(), 1u);
    EXPECT_EQ(serverRecorder_->received[0].payload, "from remote");
    EXPECT_EQ(serverRecorder_->lastError, kSVErrorCodeInvalidArgument);

    // The connection has already ended, so this returns the three outgoing frames followed by the
    // end of the stream, and the reader below can split them without waiting for more.
    std::string wire = rawReadToEnd();
    SVProtocolFrameReader reader;
    reader.append(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    std::vector<SVProtocolMessage> frames;
    SVProtocolMessage m;
    std::string error;
    while (reader.next(m, error) == SVProtocolFrameReader::Result::Message) frames.push_back(m);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].encryptionType, 1u);
    EXPECT_EQ(frames[0].payload, *session->seal("hello"));
    // No valid session, or crypto off: sent in the clear and marked so.
    for (int i : {1, 2}) {
        EXPECT_EQ(frames[static_cast<size_t>(i)].encryptionType, 0u);
        EXPECT_EQ(frames[static_cast<size_t>(i)].payload, "hello");
    }
}

}  // namespace
