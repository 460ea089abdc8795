/*
 * Checks three layers in turn: the DNS packet parser and writer on bytes in memory, the TXT record
 * encoding, and the responder over real UDP and TCP sockets. The responder shares the test's own
 * thread and run loop, so its sockets and timers are served only while a test turns that loop;
 * waits therefore poll a condition between short loop runs and never block. Most responder tests
 * stay on loopback with unicast replies. The last one starts this same binary again in a private
 * network namespace and checks multicast against a Python peer process.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/dnssd/DnsMessage.h"
#include "platform/dnssd/NetService.h"
#include "testing/scratch/LoopbackPort.h"

using namespace std::chrono_literals;

namespace platform::dnssd {
namespace {

using runloop::RunLoop;

// Turns the loop in 5 ms slices until `done` returns true, and gives up with false after 20
// seconds. The condition is tested before the first slice, so one that already holds costs no loop
// time. `done` is not called again once it has returned true, which lets it have side effects such
// as receiving a packet.
bool serveUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        RunLoop::current()->runFor(5ms);
    }
    return true;
}

// Takes the length from the string, not from a terminator, but a string literal passed here is
// still cut at its first NUL during the conversion to std::string.
std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// ---- the packet parser ----------------------------------------------------------------------

std::vector<std::uint8_t> header(std::uint16_t qd, std::uint16_t an = 0) {
    // Twelve bytes: an id, zero flags and four big-endian counts, the last two zero. The counts
    // are written as given, so a test can claim entries that the packet does not hold: a `qd` of
    // 200 becomes the bytes 0, 200.
    return {0x12,
            0x34,
            0,
            0,
            static_cast<std::uint8_t>(qd >> 8),
            static_cast<std::uint8_t>(qd),
            static_cast<std::uint8_t>(an >> 8),
            static_cast<std::uint8_t>(an),
            0,
            0,
            0,
            0};
}

// Writes labels uncompressed and checks nothing, so that names over the limits can be built. The
// length is cut to one byte, and the closing zero is the root label that ends a name.
std::vector<std::uint8_t> wireName(const std::vector<std::string>& labels) {
    std::vector<std::uint8_t> out;
    for (const auto& l : labels) {
        out.push_back(static_cast<std::uint8_t>(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
    return out;
}

// Joins packet parts. After a header() the next part starts at offset 12, which the compression
// pointers in the tests below count on.
std::vector<std::uint8_t> cat(std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(DnsMessage, WrittenPacketsParseBackWithCompressionUndone) {
    // 0x8400 sets the response and authoritative bits; isResponse() below depends on the first.
    MessageWriter w(7, 0x8400);
    w.addQuestion({"Dev._zr._tcp.local.", kTypeSRV, kClassIN, true});
    w.addAnswer(ptrRecord("_zr._tcp.local.", "Dev._zr._tcp.local.", 4500));
    w.addAnswer(srvRecord("Dev._zr._tcp.local.", "host.local.", 7000, 120));
    // The literal is split after its length byte because 'a' is a hex digit: written as one piece,
    // the escape would swallow it and the string would no longer begin with 3.
    w.addAnswer(txtRecord("Dev._zr._tcp.local.",
                          bytes("\x03"
                                "a=b"),
                          4500));
    std::uint8_t a[4] = {127, 0, 0, 1};
    w.addAdditional(aRecord("host.local.", a, 120));
    // Without compression this packet would take 190 bytes: 12 for the header, 24 for the
    // question, then 46, 48, 34 and 26 for the PTR, SRV, TXT and A records. The limit of 140 below
    // can only be met if repeated names are shortened.
    auto packet = w.finish();
    auto m = parseMessage(packet.data(), packet.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 7);
    EXPECT_TRUE(m->isResponse());
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_TRUE(m->questions[0].unicastResponse);
    ASSERT_EQ(m->answers.size(), 3u);
    EXPECT_EQ(m->answers[0].target, "Dev._zr._tcp.local.");
    EXPECT_EQ(m->answers[1].port, 7000);
    EXPECT_EQ(m->answers[1].target, "host.local.");
    EXPECT_TRUE(m->answers[1].cacheFlush);
    // Data of a compressed record equals that of the record as built.
    EXPECT_EQ(m->answers[1].rdata, srvRecord("x.", "host.local.", 7000, 0).rdata);
    EXPECT_EQ(m->additionals.at(0).rdata, std::vector<std::uint8_t>(a, a + 4));
    // The repeated suffixes were written as pointers.
    EXPECT_LT(packet.size(), 140u);
    EXPECT_TRUE(sameName("DEV._zr._TCP.local.", "dev._zr._tcp.local."));
}

// Each case names part of the error text it expects, so a packet that is refused for some other
// reason than the one under test still fails.
TEST(DnsMessage, MalformedPacketsAreRefused) {
    std::vector<std::uint8_t> q = {0, 1, 0, 1};  // type A, class IN
    // A label's length has six bits of its byte, so 63 is the largest. 64 is 0x40, which sets one
    // of the two type bits, and so it is reported as an unknown type and not as a length.
    std::string label63(63, 'a'), label64(64, 'a');
    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
        const char* error;
    };
    // Five labels of 50 bytes, each with its length byte, and the root make 5 * 51 + 1 = 256
    // bytes, one over the 255 a name may take, while each label alone is legal.
    std::vector<std::uint8_t> longName;
    for (int i = 0; i < 5; ++i)
        longName.insert(longName.end(), {50}), longName.insert(longName.end(), 50, 'x');
    longName.push_back(0);
    // The first name sits at offset 12, so the pointer {0xC0, 12} there names itself and {0xC0,
    // 14} names the byte just after it. The count case claims 200 questions in 19 bytes. The first
    // record case declares 9 data bytes and holds 2. The SRV case declares 7, which leaves one
    // byte for the target after priority, weight and port, while the name "abc" needs five.
    const Case cases[] = {
        {"short header", {0, 0, 0}, "truncated"},
        {"pointer to itself", cat({header(1), {0xC0, 12}, q}), "does not point back"},
        {"pointer forward", cat({header(1), {0xC0, 14, 0}, q}), "does not point back"},
        // Two names pointing at each other: the second points back to the first, which
        // would point forward again.
        {"pointer loop through two names", cat({header(2), {1, 'a', 0xC0, 18}, q, {0xC0, 12}, q}),
         "does not point back"},
        // 64 and up set a length byte's reserved bits.
        {"label too long", cat({header(1), wireName({label64}), q}), "unknown label type"},
        {"name too long", cat({header(1), longName, q}), "name too long"},
        {"reserved label type", cat({header(1), {0x80, 1}, q}), "unknown label type"},
        {"name past the end", cat({header(1), {5, 'a', 'b'}}), "past the end"},
        {"count the packet cannot hold", cat({header(200), wireName({"a"}), q}), "too many entries"},
        {"question truncated", cat({header(1), wireName({"a"}), {0, 1}}), "truncated"},
        {"record data past the end",
         cat({header(0, 1), wireName({"a"}), {0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1, 2}}), "past the end"},
        {"SRV name past its data",
         cat({header(0, 1), wireName({"a"}), {0, 33, 0, 1, 0, 0, 0,   0,   0,   7, 0,
                                              0, 0,  0, 0, 1, 3, 'a', 'b', 'c', 0}}),
         "does not match"},
        {"packet over 9000 bytes", std::vector<std::uint8_t>(9001, 0), "too large"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseMessage(c.packet.data(), c.packet.size(), &error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
    // The limits themselves are allowed.
    auto ok = cat({header(1), wireName({label63, "local"}), q});
    EXPECT_TRUE(parseMessage(ok.data(), ok.size()));
}

// Five entries go in and three come back: a key containing '=' could not be told from its value
// when read, and an empty key is left out as well. The order of the others is kept, which the
// indexes below rely on.
TEST(TXTRecord, EntriesAreKeyValueStringsCutTo255Bytes) {
    TXTEntries entries = {{"id", bytes("abc")},
                          {"empty", {}},
                          {"big", std::vector<std::uint8_t>(300, 'v')},
                          {"bad=key", bytes("x")},
                          {"", bytes("y")}};
    auto data = dataFromTXTRecordDictionary(entries);
    auto back = dictionaryFromTXTRecordData(data);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ((*back)[0], (TXTEntries::value_type{"id", bytes("abc")}));
    EXPECT_EQ((*back)[1].second.size(), 0u);
    EXPECT_EQ((*back)[2].first, "big");
    // The limit covers the whole string: "big=" takes 4 of the 255 bytes, so 251 of the 300 value
    // bytes remain.
    EXPECT_EQ((*back)[2].second.size(), 255u - 4u);
    // The length byte promises five bytes but only two follow.
    EXPECT_FALSE(dictionaryFromTXTRecordData({5, 'a', '='}));
}

// ---- the responder over real sockets ------------------------------------------------------

struct Delegate : NetServiceDelegate {
    // Plain members without a lock are enough, because the callbacks come on the loop's thread,
    // which is the thread that reads them here.
    int published = 0;
    std::vector<platform::Value> failures;
    std::vector<streams::StreamPair> accepted;
    void netServiceDidPublish(NetService&) override { ++published; }
    void netServiceDidNotPublish(NetService&, const platform::Value& error) override {
        failures.push_back(error);
    }
    void netServiceDidAcceptConnection(NetService&, streams::StreamPair pair) override {
        accepted.push_back(std::move(pair));
    }
};

// A resolver's socket on its own port (a "legacy" querier for the responder), bound to
// `address`.
struct Querier {
    int fd = -1;
    // The port is left at zero, so the system picks a free one; the responder sees a source port
    // other than its own and treats the sender as a legacy querier.
    explicit Querier(const char* address = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~Querier() { close(fd); }
    void ask(std::uint16_t port, const std::string& name, std::uint16_t type, std::uint16_t id = 0x4242) {
        MessageWriter w(id, 0);
        w.addQuestion({name, type, kClassIN, false});
        auto p = w.finish();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // The next reply, serving the loop (the responder runs on it) while waiting.
    std::optional<Message> reply() {
        // Stays empty when no packet comes before serveUntil gives up, or when the packet does not
        // parse. Callers assert on it before reading fields.
        std::optional<Message> got;
        serveUntil([&] {
            pollfd p{fd, POLLIN, 0};
            // A zero timeout returns at once. Waiting here would stop the loop that has to produce
            // the reply.
            if (poll(&p, 1, 0) != 1) return false;
            std::uint8_t buf[9000];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            got = parseMessage(buf, static_cast<std::size_t>(n));
            return true;
        });
        return got;
    }
    // Replies already waiting, without waiting for more.
    int drain() {
        // Does not turn the loop, so it counts only what the responder has already sent.
        int n = 0;
        std::uint8_t buf[9000];
        while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++n;
        return n;
    }
};

class ResponderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Filled in by hand and not through load(), so the preferences of the machine running the
        // test have no effect on names, port or timing.
        Configuration c;
        c.port = 0;  // loopback, unicast only, a free port of its own
        c.hostName = "testhost";
        c.defaultServiceName = "Test Device";
        c.probeInterval = 20ms;
        responder_ = Responder::create(c, RunLoop::current());
    }
    // Starts a publication and returns; the outcome reaches `d` in later loop turns. The delegate
    // is set before publish() so that no callback can be missed.
    std::shared_ptr<NetService> publish(const std::string& name, Delegate& d, unsigned options = 0,
                                        std::uint16_t port = 7000) {
        auto s = NetService::create("local.", "_zr._tcp.", name, port, responder_);
        EXPECT_TRUE(s);
        // The service holds its delegate weakly, so `delegates_` keeps the pointer alive. Its
        // deleter does nothing because `d` belongs to the test body, and `d` must therefore
        // outlive any loop run that could still call it.
        delegates_.push_back(std::shared_ptr<NetServiceDelegate>(&d, [](NetServiceDelegate*) {}));
        s->setDelegate(delegates_.back());
        s->setTXTRecordData(dataFromTXTRecordDictionary({{"k", bytes("v")}}));
        s->publish(options);
        return s;
    }
    std::shared_ptr<Responder> responder_;
    std::vector<std::shared_ptr<NetServiceDelegate>> delegates_;
};

TEST_F(ResponderTest, UnicastQueriesGetLegacyRepliesWithTheServiceRecords) {
    Delegate d;
    // The empty name selects the configured default name, and port 0 leaves the port to the
    // listener that the option opens.
    auto s = publish("", d, NetService::kListenForConnections, 0);
    ASSERT_TRUE(serveUntil([&] { return d.published == 1; }));
    EXPECT_EQ(s->name(), "Test Device");
    ASSERT_NE(s->port(), 0);
    std::uint16_t port = responder_->boundPort();
    ASSERT_NE(port, 0);

    Querier q;
    q.ask(port, "_zr._tcp.local.", kTypePTR, 0x5151);
    auto m = q.reply();
    ASSERT_TRUE(m);
    // RFC 6762 section 6.7: the query's id and question come back, TTLs are short.
    EXPECT_EQ(m->id, 0x5151);
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(m->questions[0].name, "_zr._tcp.local.");
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].target, "Test Device._zr._tcp.local.");
    // Each flag turns true only if its record is present with the right data, so a missing
    // additional record fails the check just as a wrong one does.
    bool srv = false, txt = false, a = false;
    for (const auto& r : m->additionals) {
        EXPECT_LE(r.ttl, 10u);
        if (r.type == kTypeSRV) srv = r.port == s->port() && r.target == "testhost.local.";
        if (r.type == kTypeTXT) txt = r.rdata == bytes("\x03k=v");
        if (r.type == kTypeA) a = r.rdata == std::vector<std::uint8_t>({127, 0, 0, 1});
    }
    EXPECT_TRUE(srv && txt && a);

    // The host's address, and nothing for names it does not hold (the next reply is the A).
    q.ask(port, "nobody._zr._tcp.local.", kTypeSRV);
    // Upper case also shows that the host name is matched without regard to case.
    q.ask(port, "TESTHOST.local.", kTypeA);
    m = q.reply();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].type, kTypeA);

    // A new TXT record is what the next answer holds.
    s->setTXTRecordData(dataFromTXTRecordDictionary({{"k", bytes("w")}}));
    q.ask(port, "Test Device._zr._tcp.local.", kTypeTXT);
    m = q.reply();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].rdata, bytes("\x03k=w"));

    // Connections to the announced port reach the delegate as stream pairs.
    std::string error;
    auto client = streams::StreamPair::toHost("127.0.0.1", s->port(), error);
    ASSERT_TRUE(client) << error;
    ASSERT_TRUE(serveUntil([&] { return d.accepted.size() == 1; }));

    // Stopped: gone from the answers.
    s->stop();
    // Publishing a second service gives the loop time to handle the stop and guarantees that the
    // type query has an answer. Had the stopped service stayed, there would be two answers.
    Delegate other;
    auto kept = publish("Other", other);
    ASSERT_TRUE(serveUntil([&] { return other.published == 1; }));
    q.ask(port, "_zr._tcp.local.", kTypePTR);
    m = q.reply();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].target, "Other._zr._tcp.local.");
}

TEST_F(ResponderTest, ATakenNameIsRenamedUnlessRenamingIsForbidden) {
    Delegate first, second, third;
    auto a = publish("Dup", first);
    // Both requests are made before the loop is turned, and the earlier one keeps the name. The
    // later one gets a number added to its own spelling, "dup (2)".
    auto b = publish("dup", second);  // names compare without case
    ASSERT_TRUE(serveUntil([&] { return first.published == 1 && second.published == 1; }));
    EXPECT_EQ(a->name(), "Dup");
    EXPECT_EQ(b->name(), "dup (2)");

    // With renaming forbidden the same clash ends in an error, and the service keeps the name it
    // asked for.
    auto c = publish("Dup", third, NetService::kNoAutoRename);
    ASSERT_TRUE(serveUntil([&] { return third.failures.size() == 1; }));
    EXPECT_EQ(third.failures[0].getInt("code"), kErrorCollision);
    EXPECT_EQ(third.published, 0);
    EXPECT_EQ(c->name(), "Dup");
}

TEST_F(ResponderTest, RepliesToOneAddressAreRateLimited) {
    Delegate d;
    auto kept = publish("Limited", d);
    ASSERT_TRUE(serveUntil([&] { return d.published == 1; }));
    std::uint16_t port = responder_->boundPort();
    Querier flood;
    // The loop is not turned while sending, so the queries pile up in the responder's socket and
    // are handled as one burst.
    for (int i = 0; i < 200; ++i) flood.ask(port, "_zr._tcp.local.", kTypePTR);
    // A query from another address is answered after the flood was handled.
    Querier marker("127.0.0.2");
    marker.ask(port, "_zr._tcp.local.", kTypePTR);
    ASSERT_TRUE(marker.reply());
    int answered = flood.drain();
    EXPECT_GT(answered, 0);
    EXPECT_LE(answered, 40);  // 20 a second, however the burst fell across a second's edge
}

TEST(ResponderErrors, PublishingFailsWhenThePortIsTakenAndBadNamesAreRefused) {
    uint16_t takenPort = 0;
    // Holds a UDP port open so that the responder's own bind to the same number fails.
    int taken = zelko::testing::bindLoopback(SOCK_DGRAM, &takenPort);
    ASSERT_GE(taken, 0);
    Configuration c;
    c.port = takenPort;
    auto responder = Responder::create(c, RunLoop::current());
    Delegate d;
    auto keep = std::shared_ptr<NetServiceDelegate>(&d, [](NetServiceDelegate*) {});
    auto s = NetService::create("local.", "_zr._tcp", "X", 1, responder);
    ASSERT_TRUE(s);
    s->setDelegate(keep);
    s->publish();
    ASSERT_TRUE(serveUntil([&] { return d.failures.size() == 1; }));
    EXPECT_EQ(d.failures[0].getInt("code"), kErrorSocket);
    EXPECT_NE(d.failures[0].getString("description")->find("cannot bind"), std::string::npos);
    close(taken);
    // Once the port is free, publishing again works.
    s->publish();
    ASSERT_TRUE(serveUntil([&] { return d.published == 1; }));

    // Each type breaks one rule: no leading underscore, a protocol that is not accepted, no
    // protocol, nothing after the underscore, and one label too many. The form without a final dot
    // is fine, as the service created above shows.
    for (const char* type : {"zr._tcp", "_zr._sctp", "_zr", "_._tcp", "a._zr._tcp"})
        EXPECT_FALSE(NetService::create("local.", type, "X", 1, responder)) << type;
    EXPECT_FALSE(NetService::create("example.com.", "_zr._tcp", "X", 1, responder));
}

}  // namespace

// ---- multicast, in a network namespace of the test's own ----------------------------------
//
// The test runs again inside `unshare -rn`, where loopback is up with a route for the
// multicast groups and nothing else hears what is sent. A resolver and rival publisher of
// another implementation (python3-zeroconf) shares the mDNS port there. The inner run leaves a
// mark as it starts, so that a namespace that cannot be made skips instead of failing.
namespace {

// The variable is both the flag for the inner run and the path of the mark file; it is null in the
// outer run.
const char* namespaceMark() {
    return std::getenv("DNSSD_IN_NAMESPACE");
}

// The folder of this test's helper script, from the build (not __FILE__, which a shared
// compiler cache may have made relative or another checkout's).
std::string sourceDir() {
    return DNSSD_TEST_DIR;
}

TEST(MulticastInNamespace, AnotherResolverFindsTheServiceAndARivalNameIsRenamed) {
    if (!namespaceMark()) {
        if (std::system("/usr/bin/python3 -c 'import zeroconf' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-zeroconf is not installed (scripts/install-deps adds it)";
        // readlink() adds no terminator. The zeroed buffer and the byte held back supply it.
        char exe[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
        // An array and not a pointer to a literal, because mkdtemp() writes the chosen name over
        // the X's.
        char dir[] = "/tmp/dnssd-ns-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        std::string mark = std::string(dir) + "/started", out = std::string(dir) + "/output";
        // The filter limits the inner run to this test. Its output goes to a file so that it can
        // be shown if the run fails.
        std::string command = std::string("DNSSD_IN_NAMESPACE='") + mark + "' unshare -rn '" + exe +
                              "' --gtest_filter=MulticastInNamespace.* >'" + out + "' 2>&1";
        int status = std::system(command.c_str());
        bool started = access(mark.c_str(), F_OK) == 0;
        std::string output;
        if (FILE* f = std::fopen(out.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) output.append(buf, n);
            std::fclose(f);
        }
        // The mark and the output have been read by now, so the folder can go before the skip or
        // the check below, and neither leaves it behind.
        std::string cleanup = std::string("rm -rf '") + dir + "'";
        EXPECT_EQ(std::system(cleanup.c_str()), 0);
        if (!started) GTEST_SKIP() << "no network namespace here (unshare -rn refused)";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        return;
    }
    // Written before any step that can fail, so from here on trouble counts as a failure and no
    // longer as a missing namespace.
    if (FILE* f = std::fopen(namespaceMark(), "w")) std::fclose(f);
    // unshare's -r maps the user to root inside the namespace, which is what permits these
    // commands. Loopback starts out down in a new namespace.
    ASSERT_EQ(std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo"), 0);

    Configuration c;
    // Naming an interface turns multicast on. The port keeps its default of 5353, which the peer
    // process shares.
    c.interfaces = {"lo"};
    c.hostName = "nshost";
    auto responder = Responder::create(c, RunLoop::current());

    int out[2];
    // Both ends close on exec, but the copy that dup2() puts on descriptor 1 does not inherit that
    // flag, so the peer keeps just its standard output.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        std::string script = sourceDir() + "/zeroconf_peer.py";
        execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit() leaves without running the exit handlers copied
        // from the test process; the parent then never sees "registered" and its wait runs out.
        _exit(127);
    }
    close(out[1]);
    // Lets readLines() return when nothing is waiting, so the loop goes on turning.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    // Output is collected over all reads, so a line that arrives in two pieces is still found.
    std::string lines;
    auto readLines = [&] {
        char buf[1024];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) lines.append(buf, static_cast<std::size_t>(n));
    };
    // The peer must hold its name before our services start probing, or "Taken" could go to us
    // without a conflict.
    ASSERT_TRUE(serveUntil([&] {
        readLines();
        return lines.find("registered\n") != std::string::npos;
    })) << lines;

    Delegate dev, taken;
    auto keepDev = std::shared_ptr<NetServiceDelegate>(&dev, [](NetServiceDelegate*) {});
    auto keepTaken = std::shared_ptr<NetServiceDelegate>(&taken, [](NetServiceDelegate*) {});
    auto devService = NetService::create("local.", "_zr._tcp.", "Dev", 0, responder);
    devService->setDelegate(keepDev);
    devService->setTXTRecordData(dataFromTXTRecordDictionary({{"k", bytes("v")}}));
    devService->publish(NetService::kListenForConnections);
    auto takenService = NetService::create("local.", "_zr._tcp.", "Taken", 4321, responder);
    takenService->setDelegate(keepTaken);
    takenService->publish();
    ASSERT_TRUE(serveUntil([&] { return dev.published == 1 && taken.published == 1; }));
    EXPECT_EQ(takenService->name(), "Taken (2)");

    // The other resolver finds both, by multicast.
    int status = -1;
    // WNOHANG keeps the loop turning while the peer runs. A blocking wait would stall both sides,
    // since the peer's queries are answered from this loop.
    ASSERT_TRUE(serveUntil([&] {
        readLines();
        return waitpid(pid, &status, WNOHANG) == pid;
    }));
    // Picks up what the peer wrote between the last read and its exit.
    readLines();
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << lines;
    // The line joins the pieces the peer had to resolve: the listener's port, the host name, its
    // address and the TXT value.
    EXPECT_NE(lines.find("dev " + std::to_string(devService->port()) + " nshost.local. 127.0.0.1 v\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("renamed 4321\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace platform::dnssd
