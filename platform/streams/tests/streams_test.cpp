#include "platform/streams/Streams.h"
#include "testing/scratch/LoopbackPort.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace platform::streams {
namespace {

using runloop::RunLoop;

// Serves the test thread's loop until `done` holds; the bound is a safety net, never a speed
// check.
bool serveUntil(const std::function<bool()>& done) {
    auto loop = RunLoop::current();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        loop->runFor(5ms);
    }
    return true;
}

// One stream's events, in order.
struct Recorder {
    std::vector<Event> events;
    int count(Event e) const {
        int n = 0;
        for (auto x : events) n += x == e;
        return n;
    }
    bool saw(Event e) const { return count(e) > 0; }
};

void start(Stream& s, Recorder& r) {
    s.setDelegate([&r](Event e) { r.events.push_back(e); });
    s.schedule(RunLoop::current());
    ASSERT_TRUE(s.open());
}

// A raw TCP peer for the streams to talk to.
int rawConnect(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}


std::string readAll(InputStream& in) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = in.read(buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

class StreamsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        listener_ = Listener::create(
            RunLoop::current(), "127.0.0.1", 0, [this](StreamPair p) { accepted_.push_back(std::move(p)); },
            error);
        ASSERT_TRUE(listener_) << error;
        ASSERT_NE(listener_->port(), 0);
    }
    void TearDown() override {
        accepted_.clear();
        listener_.reset();
    }
    // A client pair connected to the listener and the server pair it accepted, all open.
    void connectPair(StreamPair& client, StreamPair& server) {
        std::string error;
        client = StreamPair::toHost("127.0.0.1", listener_->port(), error);
        ASSERT_TRUE(client) << error;
        start(*client.input, cin_);
        start(*client.output, cout_);
        ASSERT_TRUE(serveUntil([&] { return !accepted_.empty(); }));
        server = accepted_.back();
        start(*server.input, sin_);
        start(*server.output, sout_);
        ASSERT_TRUE(serveUntil([&] {
            return cin_.saw(Event::OpenCompleted) && cout_.saw(Event::OpenCompleted) &&
                   sin_.saw(Event::OpenCompleted) && sout_.saw(Event::OpenCompleted);
        }));
        for (auto* r : {&cin_, &cout_, &sin_, &sout_}) EXPECT_EQ(r->events.front(), Event::OpenCompleted);
    }

    std::shared_ptr<Listener> listener_;
    std::vector<StreamPair> accepted_;
    Recorder cin_, cout_, sin_, sout_;
};

TEST_F(StreamsTest, BytesCrossBothWaysAndTheEndFollowsTheLastByte) {
    StreamPair client, server;
    connectPair(client, server);
    EXPECT_EQ(client.output->status(), Status::Open);
    EXPECT_NE(server.input->peerAddress().find("127.0.0.1:"), std::string::npos);

    ASSERT_TRUE(serveUntil([&] { return cout_.saw(Event::HasSpaceAvailable); }));
    ASSERT_EQ(client.output->write("hello", 5), 5);
    ASSERT_TRUE(serveUntil([&] { return sin_.saw(Event::HasBytesAvailable); }));
    EXPECT_EQ(readAll(*server.input), "hello");

    // The server answers and closes its sending side: the client reads the answer, then the end.
    ASSERT_TRUE(serveUntil([&] { return sout_.saw(Event::HasSpaceAvailable); }));
    ASSERT_EQ(server.output->write("bye", 3), 3);
    server.output->close();
    EXPECT_EQ(server.output->status(), Status::Closed);
    std::string got;
    ASSERT_TRUE(serveUntil([&] {
        if (cin_.events.back() == Event::HasBytesAvailable) got += readAll(*client.input);
        return client.input->status() == Status::AtEnd && cin_.saw(Event::EndEncountered);
    }));
    EXPECT_EQ(got, "bye");
    char c;
    EXPECT_EQ(client.input->read(&c, 1), 0);

    // Half-closed: the client can still send to the server's input.
    ASSERT_EQ(client.output->write("more", 4), 4);
    ASSERT_TRUE(serveUntil([&] { return sin_.count(Event::HasBytesAvailable) >= 2; }));
    EXPECT_EQ(readAll(*server.input), "more");
}

TEST_F(StreamsTest, ReadinessIsReportedAgainOnlyAfterARead) {
    StreamPair client, server;
    connectPair(client, server);
    ASSERT_TRUE(serveUntil([&] { return sout_.saw(Event::HasSpaceAvailable); }));
    ASSERT_EQ(server.output->write("abcdef", 6), 6);
    ASSERT_TRUE(serveUntil([&] { return cin_.saw(Event::HasBytesAvailable); }));
    // Unread bytes do not make the loop report again and again.
    RunLoop::current()->runFor(30ms);
    EXPECT_EQ(cin_.count(Event::HasBytesAvailable), 1);
    EXPECT_TRUE(client.input->hasBytesAvailable());
    // A partial read leaves bytes: reported again.
    char buf[2];
    ASSERT_EQ(client.input->read(buf, 2), 2);
    ASSERT_TRUE(serveUntil([&] { return cin_.count(Event::HasBytesAvailable) == 2; }));
    EXPECT_EQ(readAll(*client.input), "cdef");
    EXPECT_FALSE(client.input->hasBytesAvailable());
}

TEST_F(StreamsTest, AFullConnectionWritesNothingUntilThePeerReads) {
    StreamPair client, server;
    connectPair(client, server);
    ASSERT_TRUE(serveUntil([&] { return cout_.saw(Event::HasSpaceAvailable); }));
    std::vector<char> chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    for (;;) {
        ssize_t n = client.output->write(chunk.data(), chunk.size());
        ASSERT_GE(n, 0);
        if (n == 0) break;
        sent += static_cast<std::size_t>(n);
    }
    EXPECT_FALSE(client.output->hasSpaceAvailable());
    int spaceBefore = cout_.count(Event::HasSpaceAvailable);
    std::size_t received = 0;
    ASSERT_TRUE(serveUntil([&] {
        if (!sin_.events.empty() && sin_.events.back() == Event::HasBytesAvailable)
            received += readAll(*server.input).size();
        return cout_.count(Event::HasSpaceAvailable) > spaceBefore;
    }));
    EXPECT_GT(received, 0u);
    EXPECT_GT(client.output->write("y", 1), 0);
    (void)sent;
}

TEST_F(StreamsTest, ClosingBothStreamsClosesTheConnection) {
    StreamPair client, server;
    connectPair(client, server);
    std::size_t inSeen = sin_.events.size(), outSeen = sout_.events.size();
    server.input->close();
    server.output->close();
    // Closed streams report nothing more and refuse use.
    EXPECT_EQ(server.output->write("x", 1), -1);
    char c;
    EXPECT_EQ(server.input->read(&c, 1), -1);
    ASSERT_TRUE(serveUntil([&] { return cin_.saw(Event::EndEncountered); }));
    EXPECT_EQ(sin_.events.size(), inSeen);
    EXPECT_EQ(sout_.events.size(), outSeen);
}

TEST_F(StreamsTest, WritingToAResetPeerIsAnErrorNotASignal) {
    std::string error;
    StreamPair client = StreamPair::toHost("127.0.0.1", listener_->port(), error);
    ASSERT_TRUE(client) << error;
    start(*client.output, cout_);
    start(*client.input, cin_);
    ASSERT_TRUE(serveUntil([&] { return !accepted_.empty() && cout_.saw(Event::OpenCompleted); }));
    // The peer goes away abortively (a linger of 0 sends a reset).
    int fd = dup(accepted_.back().input->nativeSocket());
    accepted_.clear();
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
    ASSERT_TRUE(serveUntil([&] {
        if (client.output->status() == Status::Open) client.output->write("x", 1);
        return client.output->status() == Status::Error && cout_.saw(Event::ErrorOccurred);
    }));
    EXPECT_TRUE(client.output->error() == ECONNRESET || client.output->error() == EPIPE)
        << client.output->error();
    EXPECT_EQ(client.output->write("x", 1), -1);
}

TEST_F(StreamsTest, ADelegateMayDropItsOwnPair) {
    int fd = rawConnect(listener_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(serveUntil([&] { return !accepted_.empty(); }));
    StreamPair held = accepted_.back();
    accepted_.clear();
    bool ended = false;
    std::weak_ptr<InputStream> weak = held.input;
    held.input->setDelegate([&](Event e) {
        if (e == Event::EndEncountered) {
            ended = true;
            held = {};  // the last references go while the stream's own event runs
        }
    });
    held.input->schedule(RunLoop::current());
    ASSERT_TRUE(held.input->open());
    close(fd);
    ASSERT_TRUE(serveUntil([&] { return ended; }));
    EXPECT_TRUE(weak.expired());
}

TEST_F(StreamsTest, TheListenerAcceptsEveryWaitingConnectionAndNothingAfterClose) {
    // More than one wake-up's batch waits before the loop runs.
    std::vector<int> waiting;
    for (int i = 0; i < 40; ++i) {
        waiting.push_back(rawConnect(listener_->port()));
        ASSERT_GE(waiting.back(), 0);
    }
    ASSERT_TRUE(serveUntil([&] { return accepted_.size() == waiting.size(); }));
    // Pairs are handed out unopened: the receiver schedules them.
    EXPECT_EQ(accepted_[0].input->status(), Status::NotOpen);
    std::uint16_t port = listener_->port();
    listener_->close();
    EXPECT_EQ(rawConnect(port), -1);
    for (int fd : waiting) close(fd);
}

// A listener given a Unix-domain socket serves it as it serves TCP.
TEST(StreamsLocal, AnAdoptedLocalListenerHandsOutWorkingPairs) {
    std::string error;
    EXPECT_FALSE(Listener::adopt(
        RunLoop::current(), -1, [](StreamPair) {}, error));
    EXPECT_FALSE(error.empty());

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name: nothing in the file system to clean up.
    std::string name = "streams-test-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    std::vector<StreamPair> accepted;
    auto listener = Listener::adopt(
        RunLoop::current(), fd, [&](StreamPair p) { accepted.push_back(std::move(p)); }, error);
    ASSERT_TRUE(listener) << error;
    EXPECT_EQ(listener->port(), 0);
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::send(client, "hi", 2, MSG_NOSIGNAL), 2);
    ASSERT_TRUE(serveUntil([&] { return !accepted.empty(); }));
    StreamPair& pair = accepted.front();
    EXPECT_EQ(pair.input->peerAddress(), "local");
    Recorder r;
    start(*pair.input, r);
    ASSERT_TRUE(serveUntil([&] { return r.saw(Event::HasBytesAvailable); }));
    EXPECT_EQ(readAll(*pair.input), "hi");
    ::close(client);
}

TEST(StreamsErrors, FailuresAreReportedNotHidden) {
    std::string error;
    // Nothing listens: the open fails with the connection's own error.
    StreamPair refused = StreamPair::toHost("127.0.0.1", zelko::testing::releasedLoopbackPort(SOCK_STREAM), error);
    if (refused) {  // a loopback connect may already fail inside toHost
        Recorder r;
        start(*refused.output, r);
        ASSERT_TRUE(serveUntil([&] { return r.saw(Event::ErrorOccurred); }));
        EXPECT_EQ(r.events.size(), 1u);
        EXPECT_EQ(refused.output->status(), Status::Error);
        EXPECT_EQ(refused.output->error(), ECONNREFUSED);
        EXPECT_FALSE(refused.output->open());
    } else {
        EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
    }

    error.clear();
    EXPECT_FALSE(StreamPair::toHost("no-such-host.invalid", 80, error));
    EXPECT_NE(error.find("cannot resolve"), std::string::npos) << error;

    struct Case {
        const char* address;
        std::uint16_t port;
        const char* message;
    };
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    for (const Case& c :
         {Case{"localhost", 0, "not a numeric address"}, Case{"300.1.1.1", 0, "not a numeric address"},
          Case{"127.0.0.1", ntohs(a.sin_port), "cannot listen"}}) {
        error.clear();
        EXPECT_FALSE(Listener::create(
            RunLoop::current(), c.address, c.port, [](StreamPair) {}, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << c.address << ": " << error;
    }
    close(busy);

    // A stream without a loop does not open.
    StreamPair unscheduled = StreamPair::toHost("127.0.0.1", 9, error);
    if (unscheduled) {
        EXPECT_FALSE(unscheduled.input->open());
    }
}

}  // namespace
}  // namespace platform::streams
