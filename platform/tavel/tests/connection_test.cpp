#include "platform/tavel/Connection.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/log/Log.h"
#include "platform/paths/paths.h"
#include "platform/tavel/EntitlementRegistry.h"
#include "platform/tavel/Socket.h"
#include "platform/tavel/Wire.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace platform::tavel;
using namespace std::chrono_literals;
using zelko::testing::PeerProcess;

constexpr const char* kService = "com.zelko.test.echo";

// Collects events from handlers running on other threads. Handlers keep the state alive,
// so late events after the end of a test land safely.
class Events {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Object> items;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();

  public:
    std::function<void(const Object&)> sink() {
        return [s = s_](const Object& o) {
            std::lock_guard<std::mutex> lock(s->m);
            s->items.push_back(o);
            s->cv.notify_all();
        };
    }
    // Waits for an event matching `pred`; returns it, or an empty optional after 10 s.
    template <class Pred>
    std::optional<Object> waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(s_->m);
        std::optional<Object> found;
        s_->cv.wait_for(lock, 10s, [&] {
            for (auto& o : s_->items)
                if (pred(o)) {
                    found = o;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<Object> waitError(ErrorKind kind) {
        return waitFor([kind](const Object& o) { return o.asError() == kind; });
    }
    size_t count(ErrorKind kind) {
        std::lock_guard<std::mutex> lock(s_->m);
        size_t n = 0;
        for (auto& o : s_->items) n += o.asError() == kind;
        return n;
    }
};

// Resumed connections live until they are invalid; tests end them explicitly.
void cancelAndWait(const std::shared_ptr<Connection>& c, Events& events) {
    if (!c) return;
    c->cancel();
    EXPECT_TRUE(events.waitError(ErrorKind::ConnectionInvalid));
}

Object op(const char* name) {
    Object m = Object::dictionary();
    m.set("op", Object::string(name));
    return m;
}

class TavelTwoProcesses : public ::testing::Test {
  protected:
    void startServer() {
        server_ = std::make_unique<PeerProcess>("tavel_peer", std::vector<std::string>{"serve", kService});
        ASSERT_EQ(server_->readLine(), "ready");
    }
    std::shared_ptr<Connection> connect() {
        auto c = Connection::createServiceConnection(kService,
                                                     platform::queue::Queue::createSerial("test.client"));
        c->setEventHandler(events_.sink());
        c->resume();
        clients_.push_back(c);
        return c;
    }
    void TearDown() override {
        for (auto& c : clients_) cancelAndWait(c, events_);
    }
    zelko::testing::ScratchRoot root_;
    std::vector<std::shared_ptr<Connection>> clients_;
    std::unique_ptr<PeerProcess> server_;
    Events events_;
};

TEST_F(TavelTwoProcesses, ExchangesEveryValueTypeAndReplies) {
    startServer();
    auto c = connect();
    UuidBytes u;
    for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    Object m = op("echo");
    m.set("i", Object::int64(-42));
    m.set("u", Object::uint64(1ull << 63));
    m.set("d", Object::real(3.25));
    m.set("b", Object::boolean(true));
    m.set("s", Object::string("text"));
    m.set("data", Object::data("\x00\x01\x02", 3));
    m.set("uuid", Object::uuid(u));
    m.set("date", Object::date(-1.5));
    m.set("null", Object::null());
    m.set("array", Object::array({Object::int64(1), Object::string("two")}));
    Object inner = Object::dictionary();
    inner.set("k", Object::boolean(false));
    m.set("dict", inner);

    Object reply = c->sendWithReplySync(m, 10s);
    ASSERT_TRUE(reply.isDictionary()) << reply.description();
    EXPECT_EQ(*reply.getInt64("pid"), server_->pid());
    reply.remove("pid");
    EXPECT_EQ(reply, m);
    EXPECT_EQ(c->pid(), server_->pid());
    EXPECT_FALSE(reply.expectsReply());

    // The same through a reply handler on a queue of ours, which is where it runs.
    Events replies;
    auto replyQueue = platform::queue::Queue::createSerial("replies");
    std::atomic<bool> onQueue{false};
    c->sendWithReply(m, replyQueue, [&onQueue, replyQueue, sink = replies.sink()](const Object& o) {
        onQueue = replyQueue->isCurrent();
        sink(o);
    });
    auto r = replies.waitFor([](const Object& o) { return o.isDictionary(); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->getString("s"), "text");
    EXPECT_TRUE(onQueue);

    // One-way messages from the service arrive as events, before the reply that follows them.
    Object pushed = c->sendWithReplySync(op("push"), 10s);
    ASSERT_TRUE(pushed.isDictionary());
    EXPECT_TRUE(events_.waitFor([](const Object& o) { return o.getString("op") == "pushed"; }));
}

TEST_F(TavelTwoProcesses, PassesFileDescriptorsAndSharedMemory) {
    startServer();
    auto c = connect();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "through a pipe", 14), 14);
    ::close(p[1]);
    Object m = op("readfd");
    m.set("fd", Object::fileDescriptor(p[0]));
    Object reply = c->sendWithReplySync(m, 10s);
    EXPECT_EQ(reply.getString("content"), "through a pipe");

    auto region = SharedMemory::create(4096);
    ASSERT_TRUE(region && region->data());
    std::memcpy(region->data(), "ping", 4);
    Object s = op("shm");
    s.set("shm", Object::sharedMemory(region));
    s.set("len", Object::uint64(4));
    reply = c->sendWithReplySync(s, 10s);
    EXPECT_EQ(reply.getString("content"), "ping");
    // The peer wrote into the same pages.
    EXPECT_EQ(std::memcmp(region->data(), "pong", 4), 0);
}

// Several threads waiting for replies at once on one connection, with one-way messages and
// replies to handlers on the same socket: whichever thread reads, each caller gets its own
// reply, every handler runs once, and no message is lost.
TEST_F(TavelTwoProcesses, ConcurrentSynchronousRequestsEachGetTheirOwnReply) {
    startServer();
    auto pushes = std::make_shared<std::atomic<int>>(0);
    auto c = Connection::createServiceConnection(kService, platform::queue::Queue::createSerial("test.client"));
    auto sink = events_.sink();
    c->setEventHandler([pushes, sink](const Object& o) {
        if (o.getString("op") == "pushed") ++*pushes;
        sink(o);
    });
    c->resume();
    clients_.push_back(c);
    constexpr int kThreads = 4, kEach = 40;
    auto wrong = std::make_shared<std::atomic<int>>(0);
    auto handled = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Object m = op(i % 8 == 0 ? "push" : "echo");
                m.set("n", Object::int64(t * 1000 + i));
                Object r = c->sendWithReplySync(m, 10s);
                bool ok = r.isDictionary() && (i % 8 == 0 || r.getInt64("n") == t * 1000 + i);
                if (!ok) ++*wrong;
                Object a = op("echo");
                a.set("n", Object::int64(-(t * 1000 + i)));
                c->sendWithReply(a, nullptr, [handled, wrong, n = -(t * 1000 + i)](const Object& o) {
                    if (o.getInt64("n") != n) ++*wrong;
                    ++*handled;
                });
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong->load(), 0);
    // A last round trip on the same queue as the handlers: every earlier reply was handled.
    ASSERT_TRUE(c->sendWithReplySync(op("echo"), 10s).isDictionary());
    auto q = c->targetQueue();
    q->sync([] {});
    for (int i = 0; i < 500 && (handled->load() < kThreads * kEach || pushes->load() < kThreads * kEach / 8); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(handled->load(), kThreads * kEach);
    EXPECT_EQ(pushes->load(), kThreads * kEach / 8);
    EXPECT_EQ(wrong->load(), 0);
    EXPECT_EQ(events_.count(ErrorKind::ConnectionInterrupted), 0u);
}

TEST_F(TavelTwoProcesses, SynchronousSendTimesOutAndLateReplyIsDropped) {
    startServer();
    auto c = connect();
    Object slow = op("slow");
    slow.set("ms", Object::int64(300));
    Object reply = c->sendWithReplySync(slow, 20ms);
    EXPECT_EQ(reply.asError(), ErrorKind::ReplyTimedOut);
    // A message that cannot travel fails by itself; the connection is not hurt.
    Object bad = op("echo");
    bad.set("oops", Object::error(ErrorKind::ConnectionInvalid));
    EXPECT_EQ(c->sendWithReplySync(bad, 10s).asError(), ErrorKind::MessageNotSent);
    EXPECT_EQ(c->sendWithReplySync(Object::array(), 10s).asError(), ErrorKind::MessageNotSent);
    // The connection stays usable; the late reply goes nowhere.
    reply = c->sendWithReplySync(op("echo"), 10s);
    EXPECT_TRUE(reply.isDictionary()) << reply.description();
    EXPECT_EQ(events_.count(ErrorKind::ConnectionInterrupted), 0u);
}

TEST_F(TavelTwoProcesses, KilledServiceInterruptsAndRestartedServiceServesAgain) {
    startServer();
    auto c = connect();
    ASSERT_TRUE(c->sendWithReplySync(op("echo"), 10s).isDictionary());
    Object slow = op("slow");
    slow.set("ms", Object::int64(60000));
    Events pending;
    c->sendWithReply(slow, nullptr, pending.sink());
    server_->kill(SIGKILL);
    server_->wait();
    EXPECT_TRUE(events_.waitError(ErrorKind::ConnectionInterrupted));
    EXPECT_TRUE(pending.waitError(ErrorKind::ConnectionInterrupted));

    startServer();
    Object reply = c->sendWithReplySync(op("echo"), 10s);
    ASSERT_TRUE(reply.isDictionary()) << reply.description();
    EXPECT_EQ(*reply.getInt64("pid"), server_->pid());
    EXPECT_EQ(events_.count(ErrorKind::ConnectionInvalid), 0u);
}

TEST_F(TavelTwoProcesses, ARequestToAServiceThatIsGoneIsAnsweredOnce) {
    startServer();
    auto c = connect();
    ASSERT_TRUE(c->sendWithReplySync(op("echo"), 10s).isDictionary());
    server_->kill(SIGKILL);
    server_->wait();
    EXPECT_TRUE(events_.waitError(ErrorKind::ConnectionInterrupted));
    Events answers;
    c->sendWithReply(op("echo"), nullptr, answers.sink());
    EXPECT_TRUE(answers.waitError(ErrorKind::ConnectionInvalid));
    // Answers run on the target queue: once a barrier has run there, a second would have.
    Events barrier;
    c->sendBarrier([sink = barrier.sink()] { sink(Object::error(ErrorKind::ReplyTimedOut)); });
    EXPECT_TRUE(barrier.waitError(ErrorKind::ReplyTimedOut));
    EXPECT_EQ(answers.count(ErrorKind::ConnectionInvalid), 1u);
}

TEST_F(TavelTwoProcesses, CrashDuringRequestFailsOnlyThatRequest) {
    startServer();
    auto c = connect();
    Object reply = c->sendWithReplySync(op("crash"), 10s);
    EXPECT_EQ(reply.asError(), ErrorKind::ConnectionInterrupted);
}

TEST_F(TavelTwoProcesses, MalformedFrameEndsOnlyItsOwnConnection) {
    startServer();
    auto good = connect();
    ASSERT_TRUE(good->sendWithReplySync(op("echo"), 10s).isDictionary());

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    wire::Header big;
    big.bodySize = wire::kMaxBodySize + 1;
    std::vector<uint8_t> oversized(wire::kHeaderSize);
    wire::writeHeader(big, oversized.data());
    wire::Header h;
    h.bodySize = 3;
    std::vector<uint8_t> badBody(wire::kHeaderSize);
    wire::writeHeader(h, badBody.data());
    badBody.insert(badBody.end(), {0x7f, 0x7f, 0x7f});
    wire::Header nodict;
    nodict.bodySize = 1;
    std::vector<uint8_t> notDictionary(wire::kHeaderSize);
    wire::writeHeader(nodict, notDictionary.data());
    notDictionary.push_back(2);
    const Case cases[] = {
        {"garbage", std::vector<uint8_t>(64, 0xEE)},
        {"oversized", oversized},
        {"bad body", badBody},
        {"not a dictionary", notDictionary},
    };
    for (const auto& k : cases) {
        int raw = socket::connectTo(socket::servicePath(kService));
        ASSERT_GE(raw, 0);
        int flags = ::fcntl(raw, F_GETFL);
        ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK);
        ASSERT_EQ(::write(raw, k.bytes.data(), k.bytes.size()), static_cast<ssize_t>(k.bytes.size()));
        char buf[16];
        EXPECT_EQ(::read(raw, buf, sizeof buf), 0) << k.what;  // the service hung up
        ::close(raw);
    }
    Object reply = good->sendWithReplySync(op("echo"), 10s);
    EXPECT_TRUE(reply.isDictionary()) << reply.description();
    EXPECT_EQ(*reply.getInt64("pid"), server_->pid());
}

// Requests reaching the service in pieces, several in one write, and one after a pause: the
// service reads what is there and is woken again for what comes later, so every request is
// answered, in order, whatever the reads were cut into.
TEST_F(TavelTwoProcesses, RequestsCutAnyWayAreAllAnswered) {
    startServer();
    int raw = socket::connectTo(socket::servicePath(kService));
    ASSERT_GE(raw, 0);
    ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
    timeval tv{20, 0};
    ::setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto frame = [](uint64_t serial, size_t dataBytes) {
        Object m = op("echo");
        m.set("n", Object::int64(static_cast<int64_t>(serial)));
        m.set("data", Object::data(std::vector<uint8_t>(dataBytes, 0x33)));
        wire::Encoded enc;
        std::string error;
        EXPECT_TRUE(wire::encode(m, enc, error)) << error;
        wire::Header h;
        h.kind = wire::Kind::Request;
        h.serial = serial;
        h.bodySize = static_cast<uint32_t>(enc.body.size());
        std::vector<uint8_t> bytes(wire::kHeaderSize);
        wire::writeHeader(h, bytes.data());
        bytes.insert(bytes.end(), enc.body.begin(), enc.body.end());
        return bytes;
    };
    auto readFull = [raw](uint8_t* p, size_t n) {
        while (n) {
            ssize_t r = ::read(raw, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    };
    // The serial of the next reply, -1 when none came.
    auto nextReply = [&]() -> int64_t {
        uint8_t head[wire::kHeaderSize];
        wire::Header h;
        std::string error;
        if (!readFull(head, sizeof head) || !wire::readHeader(head, h, error)) return -1;
        std::vector<uint8_t> body(h.bodySize);
        if (!readFull(body.data(), body.size())) return -1;
        std::vector<int> fds;
        Object reply;
        if (!wire::decode(body.data(), body.size(), fds, reply, error)) return -1;
        EXPECT_EQ(reply.getInt64("n"), static_cast<int64_t>(h.inReplyTo));
        return static_cast<int64_t>(h.inReplyTo);
    };
    auto send = [raw](const std::vector<uint8_t>& bytes, size_t from, size_t to) {
        return ::write(raw, bytes.data() + from, to - from) == static_cast<ssize_t>(to - from);
    };
    // One frame in three writes: within the header, within the body, the rest.
    std::vector<uint8_t> one = frame(1, 100 * 1024);
    ASSERT_TRUE(send(one, 0, 10));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(send(one, 10, 5000));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(send(one, 5000, one.size()));
    EXPECT_EQ(nextReply(), 1);
    // Two small frames and the start of a third in one write; its rest after a pause.
    std::vector<uint8_t> two = frame(2, 16), three = frame(3, 16), four = frame(4, 16);
    std::vector<uint8_t> burst = two;
    burst.insert(burst.end(), three.begin(), three.end());
    burst.insert(burst.end(), four.begin(), four.begin() + 7);
    ASSERT_TRUE(send(burst, 0, burst.size()));
    EXPECT_EQ(nextReply(), 2);
    EXPECT_EQ(nextReply(), 3);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(send(four, 7, four.size()));
    EXPECT_EQ(nextReply(), 4);
    ::close(raw);
}

void putVarint(std::vector<uint8_t>& out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
}

// A body of `size` bytes: a dictionary whose one value is `levels` nested arrays, each
// announcing `count` items; zeros (nulls) after.
std::vector<uint8_t> nestedCounts(size_t size, int levels, uint64_t count) {
    std::vector<uint8_t> body = {11, 1, 1, 'a'};
    for (int i = 0; i < levels; ++i) {
        body.push_back(10);
        putVarint(body, count);
    }
    body.resize(std::max(size, body.size()), 0);
    return body;
}

// Bodies whose counts promise far more than the frame holds: a value per byte in one array;
// 60 nested arrays announcing half a million items each; 60 announcing nearly the whole frame.
std::vector<std::vector<uint8_t>> hostileCountBodies() {
    const size_t size = wire::kMaxBodySize;
    return {nestedCounts(size, 1, size - 9), nestedCounts(size, 60, 1u << 19),
            nestedCounts(size, 60, size - 400)};
}

TEST(TavelWire, CountsAreBoundedByTheFrameAtEveryLevel) {
    for (const auto& body : hostileCountBodies()) {
        std::vector<int> none;
        Object out;
        std::string error;
        EXPECT_FALSE(wire::decode(body.data(), body.size(), none, out, error));
        EXPECT_TRUE(error == "too many values in one message" || error == "count beyond end of frame")
            << error;
    }
    struct Case {
        std::vector<uint8_t> body;
        bool ok;
    };
    const Case cases[] = {
        // An array owes a byte an item, a dictionary two an entry, also to the levels inside.
        {{11, 1, 1, 'a', 10, 3, 0, 0, 0}, true},
        {{11, 1, 1, 'a', 10, 4, 0, 0, 0}, false},
        {{10, 2, 10, 2, 0, 0, 0}, true},
        {{10, 2, 10, 3, 0, 0, 0}, false},
        {{10, 2, 6, 2, 'a', 'b', 0}, true},
        {{10, 2, 6, 3, 'a', 'b', 0}, false},
        {{11, 2, 1, 'a', 0, 1, 'b', 0}, true},
        {{10, 2, 11, 2, 1, 'a', 0, 0}, false},
        {nestedCounts(3011, 3, 1000), true},
        {nestedCounts(3011, 4, 1000), false},
    };
    for (const auto& c : cases) {
        std::vector<int> none;
        Object out;
        std::string error;
        EXPECT_EQ(wire::decode(c.body.data(), c.body.size(), none, out, error), c.ok) << error;
    }
}

TEST_F(TavelTwoProcesses, FramesAnnouncingHugeCountsEndOnlyTheirConnection) {
    // Under a limit on its address space, as a device daemon runs.
    server_ = std::make_unique<PeerProcess>(
        "tavel_peer", std::vector<std::string>{"serve", kService},
        std::vector<std::pair<std::string, std::string>>{{"TAVEL_PEER_ADDRESS_SPACE", "805306368"}});
    ASSERT_EQ(server_->readLine(), "ready");
    auto good = connect();
    ASSERT_TRUE(good->sendWithReplySync(op("echo"), 10s).isDictionary());
    for (const auto& body : hostileCountBodies()) {
        int raw = socket::connectTo(socket::servicePath(kService));
        ASSERT_GE(raw, 0);
        ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
        wire::Header h;
        h.bodySize = static_cast<uint32_t>(body.size());
        std::vector<uint8_t> frame(wire::kHeaderSize);
        wire::writeHeader(h, frame.data());
        frame.insert(frame.end(), body.begin(), body.end());
        size_t sent = 0;
        while (sent < frame.size()) {
            ssize_t n = ::send(raw, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        char buf[16];
        EXPECT_EQ(::read(raw, buf, sizeof buf), 0);  // the service hung up
        ::close(raw);
        Object reply = good->sendWithReplySync(op("echo"), 10s);
        ASSERT_TRUE(reply.isDictionary()) << reply.description();
        EXPECT_EQ(*reply.getInt64("pid"), server_->pid());
    }
}

size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Sends `bytes` with `fds` descriptors (copies of /dev/null); false once the service hung up.
bool sendWithDescriptors(int sock, const std::vector<uint8_t>& bytes, int fds) {
    std::vector<int> copies;
    for (int i = 0; i < fds; ++i) copies.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    std::vector<char> cbuf(CMSG_SPACE(sizeof(int) * copies.size()), 0);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fds > 0) {
        msg.msg_control = cbuf.data();
        msg.msg_controllen = cbuf.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * copies.size());
        std::memcpy(CMSG_DATA(c), copies.data(), sizeof(int) * copies.size());
    }
    bool ok = ::sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    for (int fd : copies) ::close(fd);
    return ok;
}

TEST_F(TavelTwoProcesses, DescriptorsBeyondTheirFrameEndTheConnection) {
    startServer();
    auto good = connect();
    ASSERT_TRUE(good->sendWithReplySync(op("echo"), 10s).isDictionary());
    size_t before = openDescriptors(server_->pid());
    struct Case {
        const char* what;
        uint16_t announced;  // descriptors the frame's header announces
    };
    // A large frame trickled in one byte at a time, each byte with a full load of descriptors.
    for (const Case& c : {Case{"none announced", 0}, Case{"one announced", 1}, Case{"all announced", 253}}) {
        int raw = socket::connectTo(socket::servicePath(kService));
        ASSERT_GE(raw, 0);
        ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
        wire::Header h;
        h.bodySize = 1 << 20;
        h.fdCount = c.announced;
        std::vector<uint8_t> header(wire::kHeaderSize);
        wire::writeHeader(h, header.data());
        ASSERT_TRUE(sendWithDescriptors(raw, header, c.announced)) << c.what;
        for (int i = 0; i < 40 && sendWithDescriptors(raw, {0}, wire::kMaxFds); ++i) {
        }
        // The service hangs up (or resets); a service that keeps them would leave us waiting.
        pollfd p{raw, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << c.what;
        char buf[16];
        EXPECT_LE(::read(raw, buf, sizeof buf), 0) << c.what;
        ::close(raw);
        // What the connection held went with it.
        size_t now = openDescriptors(server_->pid());
        for (int i = 0; i < 200 && now >= before + 20; ++i) {
            std::this_thread::sleep_for(10ms);
            now = openDescriptors(server_->pid());
        }
        EXPECT_LT(now, before + 20) << c.what;
    }
    Object reply = good->sendWithReplySync(op("echo"), 10s);
    EXPECT_TRUE(reply.isDictionary()) << reply.description();
}

size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

// A whole frame of `kind` carrying `value`.
std::string frameOf(const Object& value, wire::Kind kind, uint64_t serial) {
    wire::Encoded enc;
    std::string error;
    EXPECT_TRUE(wire::encode(value, enc, error)) << error;
    wire::Header h;
    h.kind = kind;
    h.serial = serial;
    h.bodySize = static_cast<uint32_t>(enc.body.size());
    std::string frame(wire::kHeaderSize, '\0');
    wire::writeHeader(h, reinterpret_cast<uint8_t*>(frame.data()));
    frame.append(enc.body.begin(), enc.body.end());
    return frame;
}

bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

TEST_F(TavelTwoProcesses, LargeFramesOfManyClientsWaitForTheInputBudget) {
    constexpr size_t kBudget = 32u << 20;
    server_ = std::make_unique<PeerProcess>(
        "tavel_peer", std::vector<std::string>{"serve", kService},
        std::vector<std::pair<std::string, std::string>>{{"TAVEL_PEER_INPUT_BUDGET", std::to_string(kBudget)}});
    ASSERT_EQ(server_->readLine(), "ready");
    auto good = connect();
    ASSERT_TRUE(good->sendWithReplySync(op("echo"), 10s).isDictionary());
    size_t before = residentBytes(server_->pid());

    Object big = op("noreply");
    big.set("d", Object::data(std::vector<uint8_t>(15u << 20, 0x5a)));
    const std::string bigFrame = frameOf(big, wire::Kind::Message, 1);
    const std::string echo = frameOf(op("echo"), wire::Kind::Request, 2);
    const size_t firstPart = 12u << 20;
    constexpr int kClients = 6;
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            int raw = socket::connectTo(socket::servicePath(kService));
            if (raw < 0) return;
            ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
            bool ok = sendAll(raw, bigFrame.data(), firstPart);
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return go; });
            }
            ok = ok && sendAll(raw, bigFrame.data() + firstPart, bigFrame.size() - firstPart) &&
                 sendAll(raw, echo.data(), echo.size());
            // The answer to the echo says the large frame before it was taken whole.
            std::string in;
            char buf[4096];
            while (ok && in.size() < wire::kHeaderSize) {
                ssize_t n = ::read(raw, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            wire::Header h;
            std::string error;
            if (in.size() >= wire::kHeaderSize &&
                wire::readHeader(reinterpret_cast<const uint8_t*>(in.data()), h, error) &&
                h.kind == wire::Kind::Reply && h.inReplyTo == 2)
                ++served;
            ::close(raw);
        });
    // Give the service time to read what it will read.
    size_t peak = 0;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(50ms);
        peak = std::max(peak, residentBytes(server_->pid()));
    }
    // Two frames fit the budget; the other four wait unread in their sockets.
    EXPECT_LT(peak, before + kBudget + (8u << 20)) << "before " << before << ", peak " << peak;
    // Small messages go on meanwhile.
    EXPECT_TRUE(good->sendWithReplySync(op("echo"), 10s).isDictionary());
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    for (auto& t : clients) t.join();
    EXPECT_EQ(served.load(), kClients);
}

// The frames that come in on a raw connection, one at a time.
class FrameReader {
  public:
    explicit FrameReader(int fd) : fd_(fd) {}
    // The next frame; false when the stream ended (ended() says so) or nothing came for 20 s.
    bool next(wire::Header& h) {
        for (;;) {
            std::string error;
            if (in_.size() >= wire::kHeaderSize &&
                wire::readHeader(reinterpret_cast<const uint8_t*>(in_.data()), h, error) &&
                in_.size() >= wire::kHeaderSize + h.bodySize) {
                in_.erase(0, wire::kHeaderSize + h.bodySize);
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) return false;
            char buf[64 * 1024];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                ended_ = true;
                return false;
            }
            in_.append(buf, static_cast<size_t>(n));
        }
    }
    bool ended() const { return ended_; }

  private:
    int fd_;
    std::string in_;
    bool ended_ = false;
};

// A client that sends requests and reads none of the answers: once what waits to go to it
// passes the cap, the service reads no more of it (its sends stall), others are served, the
// service's memory stays bounded, and every request taken is answered once the client reads.
TEST_F(TavelTwoProcesses, AClientThatDoesNotReadIsHeldBackAndLosesNoAnswer) {
    startServer();
    auto good = connect();
    ASSERT_TRUE(good->sendWithReplySync(op("echo"), 10s).isDictionary());
    const size_t before = residentBytes(server_->pid());

    constexpr size_t kRequests = 2000, kAnswer = 64u << 10;  // 125 MiB of answers in all
    Object fill = op("fill");
    fill.set("bytes", Object::uint64(kAnswer));
    fill.set("pad", Object::string(std::string(1024, 'p')));
    std::string frames;
    for (size_t i = 1; i <= kRequests; ++i) frames += frameOf(fill, wire::Kind::Request, i);
    const size_t frameSize = frames.size() / kRequests;
    int raw = socket::connectTo(socket::servicePath(kService));
    ASSERT_GE(raw, 0);
    size_t written = 0;
    while (written < frames.size()) {
        ssize_t n = ::send(raw, frames.data() + written, frames.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        pollfd p{raw, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && ::poll(&p, 1, 500) == 1) continue;
        break;  // the service takes no more
    }
    const size_t whole = written / frameSize;
    EXPECT_LT(whole, kRequests);
    EXPECT_TRUE(good->sendWithReplySync(op("echo"), 10s).isDictionary());
    // AddressSanitizer keeps freed memory (each answer's text once encoded) from reuse.
#if defined(__has_feature)
#define ZELKO_TEST_CLANG_ASAN __has_feature(address_sanitizer)
#else
#define ZELKO_TEST_CLANG_ASAN 0
#endif
#if defined(__SANITIZE_ADDRESS__) || ZELKO_TEST_CLANG_ASAN
    constexpr size_t kHeldBound = (48u + 256u) << 20;
#else
    constexpr size_t kHeldBound = 48u << 20;
#endif
    const size_t held = residentBytes(server_->pid());
    EXPECT_LT(held, before + kHeldBound) << "before " << before << ", held " << held;

    FrameReader reader(raw);
    size_t answered = 0;
    wire::Header h;
    while (answered < whole && reader.next(h) && h.kind == wire::Kind::Reply && h.inReplyTo == answered + 1 &&
           h.bodySize > kAnswer)
        ++answered;
    EXPECT_EQ(answered, whole);
    ::close(raw);
    EXPECT_TRUE(good->sendWithReplySync(op("echo"), 10s).isDictionary());
}

// A client held back that then hangs up: what it sent before is still handled, to the last
// message, though no answer can reach it.
TEST_F(TavelTwoProcesses, AClientHeldBackThatHangsUpHasAllItSentHandled) {
    startServer();
    Object fill = op("fill");
    fill.set("bytes", Object::uint64(64u << 10));
    std::string frames;
    for (size_t i = 1; i <= 400; ++i) frames += frameOf(fill, wire::Kind::Request, i);
    Object say = op("say");
    say.set("text", Object::string("the last one"));
    frames += frameOf(say, wire::Kind::Message, 0);
    int raw = socket::connectTo(socket::servicePath(kService));
    ASSERT_GE(raw, 0);
    ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
    ASSERT_TRUE(sendAll(raw, frames.data(), frames.size()));
    ::close(raw);
    EXPECT_EQ(server_->readLine(), "the last one");
    auto good = connect();
    EXPECT_TRUE(good->sendWithReplySync(op("echo"), 10s).isDictionary());
}

// One client floods requests without waiting for their answers while another makes round
// trips one at a time: the quiet one is served all along (a flood's backlog does not queue
// ahead of it), the flood goes on meanwhile, and the flood's answers come back complete and
// in the order of its requests.
TEST_F(TavelTwoProcesses, AQuietClientIsServedBesideAFloodThatKeepsItsOrder) {
    startServer();
    auto quiet = connect();
    ASSERT_TRUE(quiet->sendWithReplySync(op("echo"), 10s).isDictionary());
    int raw = socket::connectTo(socket::servicePath(kService));
    ASSERT_GE(raw, 0);
    ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0}, answered{0};
    std::atomic<bool> inOrder{true};
    std::thread writer([&] {
        // Batches of frames, as fast as the service takes them, until told to stop (or, should
        // the service take them all unchecked, at a bound on the memory that costs it).
        constexpr uint64_t kBatch = 64, kMost = 1u << 20;
        std::string frames;
        for (uint64_t serial = 1; !stop && written < kMost; serial += kBatch) {
            frames.clear();
            for (uint64_t i = 0; i < kBatch; ++i)
                frames += frameOf(op("echo"), wire::Kind::Request, serial + i);
            if (!sendAll(raw, frames.data(), frames.size())) break;
            written += kBatch;
        }
    });
    std::thread reader([&] {
        FrameReader in(raw);
        wire::Header h;
        while (in.next(h)) {
            if (h.kind != wire::Kind::Reply || h.inReplyTo != answered + 1) inOrder = false;
            ++answered;
        }
    });
    // The flood is under way before the quiet client starts, and goes on while it runs.
    for (int i = 0; i < 3000 && answered < 1000; ++i) std::this_thread::sleep_for(10ms);
    const uint64_t floodBefore = answered;
    EXPECT_GE(floodBefore, 1000u);
    constexpr int kRounds = 200;
    int served = 0;
    for (int i = 0; i < kRounds; ++i) {
        Object m = op("echo");
        m.set("round", Object::int64(i));
        Object reply = quiet->sendWithReplySync(m, 20s);
        if (!reply.isDictionary() || reply.getInt64("round") != i) break;
        ++served;
    }
    const uint64_t floodDuring = answered - floodBefore;
    stop = true;
    writer.join();
    for (int i = 0; i < 3000 && answered < written; ++i) std::this_thread::sleep_for(10ms);
    ::shutdown(raw, SHUT_RDWR);  // ends the reader's wait
    reader.join();
    ::close(raw);
    EXPECT_EQ(served, kRounds);
    EXPECT_GT(floodDuring, 0u) << "the flood was starved while the quiet client ran";
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(answered.load(), written.load()) << "every request of the flood is answered";
}

// Messages a service sends unasked (notifications) to a client that never reads: the sender
// never waits, and past the limit, or past the cap once the process's budget is spent, that
// client's connection is closed while the service goes on.
TEST_F(TavelTwoProcesses, AClientThatNeverReadsWhatItIsSentIsClosed) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        uint64_t count;
    } cases[] = {
        {"budget spent", {{"TAVEL_PEER_INPUT_BUDGET", std::to_string(4u << 20)}}, 1000},
        {"past the limit", {}, 1100},  // 64 KiB each
    };
    for (const auto& c : cases) {
        server_.reset();
        server_ = std::make_unique<PeerProcess>("tavel_peer", std::vector<std::string>{"serve", kService}, c.env);
        ASSERT_EQ(server_->readLine(), "ready");
        int raw = socket::connectTo(socket::servicePath(kService));
        ASSERT_GE(raw, 0);
        ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
        Object flood = op("flood");
        flood.set("count", Object::uint64(c.count));
        flood.set("bytes", Object::uint64(64u << 10));
        const std::string frame = frameOf(flood, wire::Kind::Request, 1);
        ASSERT_TRUE(sendAll(raw, frame.data(), frame.size()));
        EXPECT_EQ(server_->readLine(), "flooded") << c.what;

        FrameReader reader(raw);
        size_t messages = 0;
        bool replied = false;
        wire::Header h;
        while (reader.next(h)) {
            messages += h.kind == wire::Kind::Message;
            replied = replied || h.kind == wire::Kind::Reply;
        }
        EXPECT_TRUE(reader.ended()) << c.what;
        EXPECT_FALSE(replied) << c.what;
        EXPECT_LT(messages, c.count) << c.what;
        ::close(raw);

        auto good = connect();
        EXPECT_TRUE(good->sendWithReplySync(op("echo"), 10s).isDictionary()) << c.what;
        cancelAndWait(good, events_);
        clients_.clear();
    }
}

TEST_F(TavelTwoProcesses, ServiceOutOfDescriptorsShedsClientsAndKeepsServing) {
    server_ = std::make_unique<PeerProcess>(
        "tavel_peer", std::vector<std::string>{"serve", kService},
        std::vector<std::pair<std::string, std::string>>{{"TAVEL_PEER_NOFILE", "40"}});
    ASSERT_EQ(server_->readLine(), "ready");
    auto c = connect();
    ASSERT_TRUE(c->sendWithReplySync(op("echo"), 10s).isDictionary());
    std::vector<int> raw;
    for (int i = 0; i < 60; ++i) raw.push_back(socket::connectTo(socket::servicePath(kService)));
    // Those beyond the service's descriptors are accepted and closed, not left waiting.
    std::vector<pollfd> polls;
    for (int fd : raw) {
        ASSERT_GE(fd, 0);
        polls.push_back({fd, POLLIN, 0});
    }
    int closed = 0;
    if (::poll(polls.data(), polls.size(), 10000) > 0)
        for (auto& p : polls) {
            char b;
            if (p.revents & (POLLIN | POLLHUP)) closed += ::read(p.fd, &b, 1) == 0;
        }
    EXPECT_GT(closed, 0);
    // While the others still hold their connections, the service has descriptors left to take
    // one that comes with a message.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "spare", 5), 5);
    ::close(p[1]);
    Object m = op("readfd");
    m.set("fd", Object::fileDescriptor(p[0]));
    Object reply = c->sendWithReplySync(m, 10s);
    EXPECT_EQ(reply.getString("content"), "spare") << reply.description();
    for (int fd : raw) ::close(fd);
    reply = c->sendWithReplySync(op("echo"), 10s);
    EXPECT_TRUE(reply.isDictionary()) << reply.description();
}

// Clients of other users, as real processes: `tavel_peer ARGS...` run as `uid`.
std::unique_ptr<PeerProcess> asUser(uid_t uid, std::vector<std::string> args) {
    std::string self(4096, '\0');
    self.resize(static_cast<size_t>(std::max<ssize_t>(::readlink("/proc/self/exe", self.data(), self.size()), 0)));
    std::vector<std::string> argv{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                  "--clear-groups", self.substr(0, self.rfind('/') + 1) + "tavel_peer"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<PeerProcess>("/usr/bin/setpriv", argv);
}

// A service with 512 descriptors serves a user other than root and its own at most 16
// connections, each of its processes 8. Processes of one such user that hold far more, silent,
// have exactly their shares served and the rest closed at once, with one line in the log for
// all of them; a root client and a second user's client are served beside them. With a short
// silence limit, the silent connections that were served are closed too, and root's are not.
TEST_F(TavelTwoProcesses, AUserHoardingConnectionsHasItsShareAndSilentOnesAreClosed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    root_.openToOtherUsers();
    struct Case {
        const char* name;
        const char* silenceMs;
    } cases[] = {{"shares", "600000"}, {"silence", "300"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        root_.writeFile("/var/log/peer.log", "");
        server_ = std::make_unique<PeerProcess>(
            "tavel_peer", std::vector<std::string>{"serve", kService},
            std::vector<std::pair<std::string, std::string>>{{"TAVEL_PEER_NOFILE", "512"},
                                                             {"ZELKO_TAVEL_SILENT_CLIENT_MS", k.silenceMs},
                                                             {"ZELKO_LOG_FILE", "/var/log/peer.log"}});
        ASSERT_EQ(server_->readLine(), "ready");
        int rootSilent = socket::connectTo(socket::servicePath(kService));
        ASSERT_GE(rootSilent, 0);
        std::vector<std::unique_ptr<PeerProcess>> hoarders;
        for (int i = 0; i < 3; ++i) {
            hoarders.push_back(asUser(65534, {"hoard", kService, "100"}));
            ASSERT_EQ(hoarders.back()->readLine(), "held 100");
        }
        // The listener takes connections in the order they came: once this one is answered,
        // every hoarded one was served or closed.
        auto c = connect();
        ASSERT_TRUE(c->sendWithReplySync(op("echo"), 10s).isDictionary());
        auto other = asUser(65533, {"client", kService});
        EXPECT_EQ(other->readLine().rfind("{", 0), 0u);
        EXPECT_EQ(other->wait(), 0);
        if (std::string(k.name) == "shares") {
            const char* closed[] = {"closed 92", "closed 92", "closed 100"};
            for (size_t i = 0; i < hoarders.size(); ++i) {
                hoarders[i]->kill(SIGUSR1);
                EXPECT_EQ(hoarders[i]->readLine(), closed[i]) << "hoarder " << i;
            }
            const std::string log = root_.readFile("/var/log/peer.log");
            size_t lines = 0;
            for (size_t at = log.find("refusing a client of user 65534"); at != std::string::npos;
                 at = log.find("refusing a client of user 65534", at + 1))
                ++lines;
            EXPECT_EQ(lines, 1u) << log;
        } else {
            for (auto& h : hoarders) {
                h->kill(SIGUSR2);
                EXPECT_EQ(h->readLine(), "all closed");
            }
            pollfd p{rootSilent, POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 0), 0) << "root's silent connection was closed";
            EXPECT_TRUE(c->sendWithReplySync(op("echo"), 10s).isDictionary());
        }
        for (auto& h : hoarders) h->kill(SIGKILL);
        ::close(rootSilent);
        cancelAndWait(c, events_);
        clients_.clear();
        server_.reset();
    }
}

TEST_F(TavelTwoProcesses, EndpointInMessageOpensPrivateConnection) {
    startServer();
    auto c = connect();
    Object reply = c->sendWithReplySync(op("endpoint"), 10s);
    auto endpoint = reply.get("endpoint") ? reply.get("endpoint")->asEndpoint() : nullptr;
    ASSERT_TRUE(endpoint);
    auto priv = Connection::createFromEndpoint(endpoint, platform::queue::Queue::createSerial("private"));
    Events privEvents;
    priv->setEventHandler(privEvents.sink());
    priv->resume();
    Object r = priv->sendWithReplySync(op("echo"), 10s);
    ASSERT_TRUE(r.isDictionary()) << r.description();
    EXPECT_EQ(*r.getInt64("pid"), server_->pid());
    EXPECT_EQ(priv->pid(), server_->pid());
    cancelAndWait(priv, privEvents);
}

TEST(TavelConnection, NameNobodyServesIsInvalid) {
    zelko::testing::ScratchRoot root;
    Events events;
    auto c = Connection::createServiceConnection("com.zelko.test.nobody",
                                                 platform::queue::Queue::createSerial("q"));
    c->setEventHandler(events.sink());
    c->resume();
    EXPECT_TRUE(events.waitError(ErrorKind::ConnectionInvalid));
    EXPECT_EQ(c->sendWithReplySync(op("echo"), 1s).asError(), ErrorKind::ConnectionInvalid);
    auto bad = Connection::createServiceConnection("../escape", platform::queue::Queue::createSerial("q"));
    Events badEvents;
    bad->setEventHandler(badEvents.sink());
    bad->resume();
    EXPECT_TRUE(badEvents.waitError(ErrorKind::ConnectionInvalid));
    std::string error;
    EXPECT_FALSE(Connection::createServiceListener("a/b", nullptr, &error));
    c->cancel();
    bad->cancel();
    EXPECT_FALSE(error.empty());
}

// Listener and client in one process: cancel, finaliser, context, barrier and a socket
// path longer than a socket address can hold.
TEST(TavelConnection, CancelRunsInvalidThenFinalizerAndBarriers) {
    std::string longTmp = "/tmp/zelko-tavel-long-" + std::to_string(::getpid()) + "/" + std::string(90, 'x');
    ASSERT_TRUE(platform::paths::makeDirectories(longTmp));
    const char* oldTmp = std::getenv("TMPDIR");
    std::string saved = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", longTmp.c_str(), 1);
    {
        zelko::testing::ScratchRoot root;
        ASSERT_GT(socket::servicePath(kService).size(), 108u);
        std::string error;
        auto queue = platform::queue::Queue::createSerial("server");
        auto listener = Connection::createServiceListener(kService, queue, &error);
        ASSERT_TRUE(listener) << error;
        std::shared_ptr<Connection> serverSide;
        Events serverEvents;
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> order;
        auto note = [&](std::string s) {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(std::move(s));
            cv.notify_all();
        };
        Events listenerEvents;
        listener->setEventHandler([&, sink = listenerEvents.sink()](const Object& ev) {
            sink(ev);
            auto peer = ev.asConnection();
            if (!peer) return;
            serverSide = peer;
            int* ctx = new int(7);
            peer->setContext(ctx);
            peer->setFinalizer([&, ctx](void* c) {
                EXPECT_EQ(c, ctx);
                delete static_cast<int*>(c);
                note("finalized");
            });
            peer->setEventHandler([&, sink = serverEvents.sink()](const Object& e) {
                sink(e);
                if (e.isDictionary()) {
                    Object reply = createReply(e);
                    reply.set("seen", Object::string(e.getString("op").value_or("")));
                    serverSide->send(reply);
                }
                if (e.asError() == ErrorKind::ConnectionInvalid) note("invalid");
            });
            peer->resume();
        });
        listener->resume();

        auto client =
            Connection::createServiceConnection(kService, platform::queue::Queue::createSerial("client"));
        Events clientEvents;
        client->setEventHandler(clientEvents.sink());
        client->resume();
        Object r = client->sendWithReplySync(op("hello"), 10s);
        ASSERT_EQ(r.getString("seen"), "hello");
        ASSERT_TRUE(serverSide);
        EXPECT_EQ(serverSide->pid(), ::getpid());
        EXPECT_EQ(processName(serverSide->pid()), "platform_tavel_tests");
        EXPECT_EQ(serverSide->euid(), ::geteuid());

        // A barrier runs after what was sent before it.
        client->send(op("one-way"));
        client->sendBarrier([&] { note("barrier"); });
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !order.empty(); }));
        }
        EXPECT_EQ(order.front(), "barrier");
        EXPECT_TRUE(serverEvents.waitFor([](const Object& o) { return o.getString("op") == "one-way"; }));

        serverSide->cancel();
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return order.size() >= 3; }));
        }
        EXPECT_EQ(order[1], "invalid");
        EXPECT_EQ(order[2], "finalized");
        EXPECT_EQ(serverEvents.count(ErrorKind::ConnectionInvalid), 1u);
        // The service ended this connection on purpose: the client sees it invalid, not an
        // interruption it would recover from.
        EXPECT_TRUE(clientEvents.waitError(ErrorKind::ConnectionInvalid));
        EXPECT_EQ(clientEvents.count(ErrorKind::ConnectionInterrupted), 0u);
        cancelAndWait(listener, listenerEvents);
        cancelAndWait(client, clientEvents);
        serverSide.reset();
    }
    if (oldTmp)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ::rmdir(longTmp.c_str());
    ::rmdir(longTmp.substr(0, longTmp.rfind('/')).c_str());
}

TEST(TavelConnection, ServiceSeesKilledClientAsInvalid) {
    zelko::testing::ScratchRoot root;
    std::string error;
    auto listener =
        Connection::createServiceListener(kService, platform::queue::Queue::createSerial("server"), &error);
    ASSERT_TRUE(listener) << error;
    Events peerEvents;
    std::shared_ptr<Connection> peer;
    std::mutex m;
    Events listenerEvents;
    listener->setEventHandler([&, sink = listenerEvents.sink()](const Object& ev) {
        sink(ev);
        if (auto c = ev.asConnection()) {
            std::lock_guard<std::mutex> lock(m);
            peer = c;
            c->setEventHandler([&, sink = peerEvents.sink()](const Object& e) {
                sink(e);
                if (e.isDictionary()) {
                    Object reply = createReply(e);
                    reply.set("ok", Object::boolean(true));
                    e.remoteConnection()->send(reply);
                }
            });
            c->resume();
        }
    });
    listener->resume();
    PeerProcess client("tavel_peer", {"client", kService}, {{"TAVEL_PEER_LINGER", "1"}});
    EXPECT_EQ(client.readLine(), "{\"ok\": true}");
    client.kill(SIGKILL);
    client.wait();
    EXPECT_TRUE(peerEvents.waitError(ErrorKind::ConnectionInvalid));
    EXPECT_EQ(peerEvents.count(ErrorKind::ConnectionInterrupted), 0u);
    cancelAndWait(listener, listenerEvents);
}

TEST(TavelConnection, SocketActivationHandsTheSocketToTheStartedDaemon) {
    zelko::testing::ScratchRoot root;
    // The service manager's part: it owns the socket before the daemon runs.
    std::string error;
    int fd = socket::listenAt(socket::servicePath(kService), error);
    ASSERT_GE(fd, 0) << error;
    auto c = Connection::createServiceConnection(kService, platform::queue::Queue::createSerial("client"));
    Events events;
    c->setEventHandler(events.sink());
    c->resume();
    // A client may already be waiting when the daemon starts.
    Events early;
    c->sendWithReply(op("echo"), nullptr, early.sink());
    PeerProcess daemon("tavel_peer", {"serve", kService}, {{"LISTEN_FDNAMES", kService}}, fd);
    ::close(fd);
    ASSERT_EQ(daemon.readLine(), "ready");
    auto r = early.waitFor([](const Object& o) { return o.isDictionary(); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->getInt64("pid"), daemon.pid());
    cancelAndWait(c, events);
}

}  // namespace

namespace {

std::string peerProgram() {
    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + "tavel_peer";
}

// `extra` is added to the entry's dictionary as it stands (a "User" key, say).
std::string registryFile(const std::string& executable, const std::string& extra = "") {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>Executable</key><string>)" +
           executable + "</string>" + extra + R"(
  <key>SigningIdentifier</key><string>com.zelko.test.peer</string>
  <key>BundleIdentifier</key><string>com.zelko.test.app</string>
  <key>Entitlements</key><dict>
    <key>com.zelko.test.granted</key><true/>
    <key>com.zelko.private.provistal.allowedSPI</key><array><string>InstallForLaunchServices</string></array>
  </dict>
</dict></plist>)";
}

// What the service learns about a client that connects and claims entitlements in its message.
std::shared_ptr<const PeerIdentity> helloFromPeer(std::vector<std::pair<std::string, std::string>> env = {}) {
    std::string error;
    auto listener =
        Connection::createServiceListener(kService, platform::queue::Queue::createSerial("server"), &error);
    EXPECT_TRUE(listener) << error;
    if (!listener) return nullptr;
    std::mutex m;
    std::shared_ptr<const PeerIdentity> seen;
    std::shared_ptr<Connection> peerConn;
    Events listenerEvents, peerEvents;
    listener->setEventHandler([&, sink = listenerEvents.sink()](const Object& ev) {
        sink(ev);
        auto c = ev.asConnection();
        if (!c) return;
        {
            std::lock_guard<std::mutex> lock(m);
            peerConn = c;
            seen = c->peer();
        }
        c->setEventHandler([&, sink = peerEvents.sink()](const Object& e) {
            sink(e);
            if (!e.isDictionary()) return;
            Object reply = createReply(e);
            reply.set("ok", Object::boolean(true));
            e.remoteConnection()->send(reply);
        });
        c->resume();
    });
    listener->resume();
    {
        PeerProcess client("tavel_peer", {"client", kService}, env);
        EXPECT_EQ(client.readLine(), "{\"ok\": true}");
        EXPECT_EQ(client.wait(), 0);
    }
    EXPECT_TRUE(peerEvents.waitError(ErrorKind::ConnectionInvalid));
    cancelAndWait(listener, listenerEvents);
    std::lock_guard<std::mutex> lock(m);
    return seen;
}

TEST(TavelEntitlements, GrantedOnlyByTrustedRegistryEntries) {
    struct Case {
        const char* what;
        unsigned mode;
        uid_t owner;
        bool granted;
        const char* directory = nullptr;  // a directory given `directoryMode`
        unsigned directoryMode = 0755;
    };
    const Case cases[] = {
        {"root-owned entry", 0644, 0, true},
        {"entry writable by others", 0666, 0, false},
        {"entry writable by its group", 0664, 0, false},
        {"entry owned by another user", 0644, 1, false},
        {"registry writable by its group", 0644, 0, false, "/etc/tavel/entitlements.d", 0775},
        {"registry's parent writable by its group", 0644, 0, false, "/etc/tavel", 0775},
        {"registry's grandparent writable by others", 0644, 0, false, "/etc", 0757},
        {"root writable by its group", 0644, 0, false, "", 0770},
        {"read-only directories", 0644, 0, true, "/etc/tavel", 0555},
    };
    for (const auto& c : cases) {
        // Unprivileged, files of our own user stand in for root's; none can be given away.
        bool privileged = ::geteuid() == 0;
        if (!privileged && c.owner != 0) continue;
        zelko::testing::ScratchRoot root;
        std::string file =
            root.writeFile("/etc/tavel/entitlements.d/peer.plist", registryFile(peerProgram()), c.mode);
        if (privileged) {
            ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
        }
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.directory) {
            ASSERT_EQ(::chmod(platform::paths::resolve(c.directory).c_str(), c.directoryMode), 0) << c.what;
        }
        auto id = helloFromPeer();
        if (c.directory) ::chmod(platform::paths::resolve(c.directory).c_str(), 0755);
        ASSERT_TRUE(id) << c.what;
        EXPECT_EQ(id->executablePath, peerProgram()) << c.what;
        EXPECT_EQ(id->uid, ::geteuid());
        EXPECT_EQ(id->hasEntitlement("com.zelko.test.granted", Object::boolean(true)), c.granted) << c.what;
        EXPECT_EQ(id->hasEntitlement("com.zelko.private.provistal.allowedSPI",
                                     Object::string("InstallForLaunchServices")),
                  c.granted)
            << c.what;
        EXPECT_EQ(id->bundleIdentifier, c.granted ? "com.zelko.test.app" : "") << c.what;
        EXPECT_EQ(id->signingIdentifier, c.granted ? "com.zelko.test.peer" : "") << c.what;
        // What the client put in its message counts for nothing.
        EXPECT_FALSE(id->hasEntitlement("com.zelko.test.claimed")) << c.what;
        EXPECT_FALSE(id->hasEntitlement("com.zelko.test.granted", Object::boolean(false))) << c.what;
        EXPECT_FALSE(id->hasEntitlement("com.zelko.private.provistal.allowedSPI", Object::string("Other")))
            << c.what;
    }
    // A peer without an entry has nothing.
    zelko::testing::ScratchRoot root;
    auto id = helloFromPeer();
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->entitlements.isDictionary());
    EXPECT_EQ(id->entitlements.count(), 0u);
    EXPECT_EQ(id->bundleIdentifier, "");
}

TEST(TavelEntitlements, ListedProgramCountsOnlyAsItsUserAndWithoutLoaderOverrides) {
    struct Case {
        const char* what;
        std::string extra;  // added to the registry entry
        std::vector<std::pair<std::string, std::string>> env;
        bool granted;
    };
    const std::string self = std::to_string(::geteuid());
    const std::string other = std::to_string(::geteuid() == 0 ? 1 : 0);
    // The sanitizer's runtime must come first among preloads unless told otherwise.
    const std::pair<std::string, std::string> asan{"ASAN_OPTIONS", "verify_asan_link_order=0"};
    const Case cases[] = {
        {"plain", "", {}, true},
        {"its user by number", "<key>User</key><integer>" + self + "</integer>", {}, true},
        {"another user", "<key>User</key><integer>" + other + "</integer>", {}, false},
        {"a user nobody has", "<key>User</key><string>no-such-user-here</string>", {}, false},
        {"LD_PRELOAD", "", {{"LD_PRELOAD", "libm.so.6"}, asan}, false},
        {"LD_LIBRARY_PATH", "", {{"LD_LIBRARY_PATH", "/nonexistent"}}, false},
        {"LD_AUDIT", "", {{"LD_AUDIT", "/nonexistent"}}, false},
        {"empty LD_PRELOAD", "", {{"LD_PRELOAD", ""}}, true},
    };
    for (const auto& c : cases) {
        zelko::testing::ScratchRoot root;
        root.writeFile("/etc/tavel/entitlements.d/peer.plist", registryFile(peerProgram(), c.extra), 0644);
        if (::geteuid() == 0 && c.what == std::string("plain")) {
            EXPECT_TRUE(registry::lookup(peerProgram())->user == 0u);
        }
        auto id = helloFromPeer(c.env);
        ASSERT_TRUE(id) << c.what;
        EXPECT_EQ(id->executablePath, peerProgram()) << c.what;
        EXPECT_EQ(id->hasEntitlement("com.zelko.test.granted", Object::boolean(true)), c.granted) << c.what;
        EXPECT_EQ(id->signingIdentifier, c.granted ? "com.zelko.test.peer" : "") << c.what;
    }
}

// The borrowing attack: an unlisted process connects and forks; the parent then becomes the
// listed program (exec, same pid) while the child, which kept the socket, sends the request.
// The service is stopped meanwhile, so that it meets the connection only once the parent runs
// the listed program. Gives what the child learnt: "granted", "refused", or "closed" when the
// service hung up.
std::string borrowedIdentityAttack(const std::string& frame, pid_t service) {
    ::kill(service, SIGSTOP);
    int result[2];
    EXPECT_EQ(::pipe2(result, O_CLOEXEC), 0);
    std::string program = peerProgram();
    pid_t parent = ::fork();
    if (parent == 0) {
        int s = socket::connectTo(socket::servicePath(kService));
        if (s < 0) ::_exit(2);
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
        ::fcntl(s, F_SETFD, 0);  // the listed program inherits the connection
        pid_t child = ::fork();
        if (child == 0) {
            // Wait for the parent to run the listed program, then speak on its connection.
            std::string exe = "/proc/" + std::to_string(::getppid()) + "/exe";
            for (int i = 0; i < 500; ++i) {
                char buf[4096];
                ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
                if (n > 0 && std::string(buf, static_cast<size_t>(n)) == program) break;
                ::usleep(10000);
            }
            ::usleep(50000);
            const char* what = "closed";
            bool sent = ::write(s, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
            ::kill(service, SIGCONT);
            if (sent) {
                std::string in(4096, '\0');
                size_t got = 0;
                for (ssize_t n; got < in.size() && (n = ::read(s, in.data() + got, in.size() - got)) > 0;) {
                    got += static_cast<size_t>(n);
                    uint32_t body = 0;
                    if (got >= wire::kHeaderSize) std::memcpy(&body, in.data() + 4, 4);
                    if (got >= wire::kHeaderSize && got >= wire::kHeaderSize + body) break;
                }
                if (got > 0) what = in.find("granted-yes") != std::string::npos ? "granted" : "refused";
            }
            ssize_t ignored = ::write(result[1], what, std::strlen(what));
            (void)ignored;
            ::_exit(0);
        }
        ::execl(program.c_str(), program.c_str(), "sleep", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(result[1]);
    std::string what(16, '\0');
    ssize_t n = ::read(result[0], what.data(), what.size());
    what.resize(n > 0 ? static_cast<size_t>(n) : 0);
    ::close(result[0]);
    ::kill(service, SIGCONT);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    return what;
}

TEST_F(TavelTwoProcesses, ForkedChildCannotSpeakWithTheListedParentsIdentity) {
    root_.writeFile("/etc/tavel/entitlements.d/peer.plist", registryFile(peerProgram()), 0644);
    startServer();
    Object m = op("whoami");
    wire::Encoded enc;
    std::string error;
    ASSERT_TRUE(wire::encode(m, enc, error)) << error;
    wire::Header h;
    h.kind = wire::Kind::Request;
    h.serial = 1;
    h.bodySize = static_cast<uint32_t>(enc.body.size());
    std::string frame(wire::kHeaderSize, '\0');
    wire::writeHeader(h, reinterpret_cast<uint8_t*>(frame.data()));
    frame.append(enc.body.begin(), enc.body.end());
    EXPECT_EQ(borrowedIdentityAttack(frame, server_->pid()), "closed");
    // The service still serves (the test itself, unlisted, is granted nothing).
    auto c = connect();
    Object reply = c->sendWithReplySync(op("whoami"), 10s);
    EXPECT_EQ(reply.getString("granted"), "granted-no") << reply.description();
}

TEST_F(TavelTwoProcesses, AListedProgramThatReplacesItselfLosesItsConnection) {
    root_.writeFile("/etc/tavel/entitlements.d/peer.plist", registryFile(peerProgram()), 0644);
    startServer();
    wire::Encoded enc;
    std::string error;
    ASSERT_TRUE(wire::encode(op("whoami"), enc, error)) << error;
    wire::Header h;
    h.kind = wire::Kind::Request;
    h.serial = 1;
    h.bodySize = static_cast<uint32_t>(enc.body.size());
    std::vector<uint8_t> frame(wire::kHeaderSize);
    wire::writeHeader(h, frame.data());
    frame.insert(frame.end(), enc.body.begin(), enc.body.end());
    // The listed program connects, then a shell takes its place and speaks on the connection.
    std::string script = "printf '";
    for (uint8_t b : frame) {
        char oct[8];
        std::snprintf(oct, sizeof oct, "\\%03o", b);
        script += oct;
    }
    script += "' >&5; exec cat <&5";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string program = peerProgram();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl(program.c_str(), program.c_str(), "connect-exec", kService, script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string got;
    bool ended = false;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Granted while it was the listed program; then the service hung up without an answer.
    EXPECT_EQ(got.rfind("before granted-yes\n", 0), 0u) << got;
    EXPECT_EQ(got.find("granted", 10), std::string::npos) << got;
    EXPECT_TRUE(ended);
}

// Takes every descriptor but `leave` under a lowered limit; gives them back when it goes.
class DescriptorStarvation {
  public:
    explicit DescriptorStarvation(int leave) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
        for (int i = 0; i < leave && !taken_.empty(); ++i) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    ~DescriptorStarvation() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST(TavelEntitlements, RegistryShortOfDescriptorsSaysSoAndRecovers) {
    zelko::testing::ScratchRoot root;
    root.writeFile("/etc/tavel/entitlements.d/a.plist", registryFile("/opt/test/a"));
    ASSERT_TRUE(registry::lookup("/opt/test/a"));
    root.writeFile("/etc/tavel/entitlements.d/b.plist", registryFile("/opt/test/b"));
    // No descriptor at all, or one (the directory opens, its listing does not).
    for (int leave : {0, 1}) {
        bool unreadable = false;
        std::optional<registry::Entry> found;
        {
            DescriptorStarvation starve(leave);
            found = registry::lookup("/opt/test/a", &unreadable);
        }
        EXPECT_FALSE(found) << leave;
        EXPECT_TRUE(unreadable) << leave;
    }
    bool unreadable = true;
    EXPECT_TRUE(registry::lookup("/opt/test/b", &unreadable));
    EXPECT_FALSE(unreadable);
    EXPECT_TRUE(registry::lookup("/opt/test/a"));
}

TEST(TavelEntitlements, AFileOfOnesOwnForAListedProgramExtendsItsEntryQuietly) {
    zelko::testing::ScratchRoot root;
    struct LogToFile {
        LogToFile() {
            platform::log::Settings logged;
            logged.file = "/registry.log";
            platform::log::configure(logged);
        }
        ~LogToFile() { platform::log::reloadSettings(); }
    } logToFile;
    root.writeFile("/etc/tavel/entitlements.d/peer.plist", registryFile("/opt/test/a"));
    // Only the Executable and the entitlements to add; one given by both keeps the value of the
    // file that sorts first.
    root.writeFile("/etc/tavel/entitlements.d/00-own.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key>"
                   "<string>/opt/test/a</string><key>Entitlements</key><dict>"
                   "<key>com.zelko.test.more</key><true/>"
                   "<key>com.zelko.private.provistal.allowedSPI</key><array><string>Other</string></array>"
                   "</dict></dict></plist>");
    auto entry = registry::lookup("/opt/test/a");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->signingIdentifier, "com.zelko.test.peer");
    EXPECT_TRUE(entry->entitlements.getBool("com.zelko.test.granted").value_or(false));
    EXPECT_TRUE(entry->entitlements.getBool("com.zelko.test.more").value_or(false));
    const Object* spi = entry->entitlements.get("com.zelko.private.provistal.allowedSPI");
    ASSERT_TRUE(spi && spi->asArray() && spi->asArray()->size() == 1u);
    EXPECT_EQ(spi->asArray()->front().asString().value_or(""), "Other");
    // A file that names the program with another signing identifier is refused, and said so.
    root.writeFile(
        "/etc/tavel/entitlements.d/zz-other.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key>"
        "<string>/opt/test/a</string><key>SigningIdentifier</key><string>com.example.else</string>"
        "<key>Entitlements</key><dict><key>com.zelko.test.third</key><true/></dict></dict></plist>");
    entry = registry::lookup("/opt/test/a");
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->entitlements.get("com.zelko.test.third"));
    std::ifstream in(root("/registry.log"));
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("00-own.plist"), std::string::npos) << log;
    EXPECT_NE(log.find("<Error>"), std::string::npos) << log;
    EXPECT_NE(log.find("zz-other.plist names /opt/test/a with another signing identifier"), std::string::npos)
        << log;
}

TEST(TavelConnection, AListenersSocketIsRemovedWhenItsProcessExitsButNotOneThatTookThePathOver) {
    zelko::testing::ScratchRoot root;
    std::string path = socket::servicePath(kService);
    struct stat st {};
    PeerProcess clean("tavel_peer", {"listen", kService});
    EXPECT_EQ(clean.wait(), 0);
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    PeerProcess replaced("tavel_peer", {"relisten", kService});
    EXPECT_EQ(replaced.wait(), 0);
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
}

}  // namespace
