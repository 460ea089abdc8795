// Send-with-reply round trips through the messaging layer against the floor: the same
// number of bytes echoed over a plain Unix stream socket. The servers are child processes
// forked before any thread exists.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/Socket.h"
#include "platform/tavel/Wire.h"

using namespace platform::tavel;

namespace {

constexpr const char* kService = "com.zelko.bench.echo";
int gRawFd = -1;  // the parent's end of the raw echo pair

Object payload(size_t dataBytes) {
    Object m = Object::dictionary();
    m.set("kRKMsgId", Object::int64(46));
    Object args = Object::dictionary();
    args.set("kRKMsgArgDeviceUUID", Object::uuid(UuidBytes{}));
    args.set("kRKMsgArgData", Object::data(std::vector<uint8_t>(dataBytes, 0x5A)));
    m.set("kRKMsgArgs", args);
    return m;
}

size_t encodedSize(const Object& o) {
    wire::Encoded enc;
    std::string error;
    wire::encode(o, enc, error);
    return wire::kHeaderSize + enc.body.size();
}

bool readFull(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
        ssize_t r = ::read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeFull(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n) {
        ssize_t r = ::write(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

[[noreturn]] void rawServer(int fd) {
    std::vector<uint8_t> buf;
    for (;;) {
        uint32_t len;
        if (!readFull(fd, &len, 4)) ::_exit(0);
        buf.resize(len);
        if (!readFull(fd, buf.data(), len) || !writeFull(fd, &len, 4) || !writeFull(fd, buf.data(), len))
            ::_exit(0);
    }
}

[[noreturn]] void tavelServer(int readyFd) {
    std::string error;
    auto listener = Connection::createServiceListener(kService, nullptr, &error);
    if (!listener) ::_exit(1);
    auto queue = platform::queue::Queue::createSerial("bench.server");
    listener->setTargetQueue(queue);
    listener->setEventHandler([](const Object& ev) {
        auto peer = ev.asConnection();
        if (!peer) return;
        std::weak_ptr<Connection> weak = peer;
        peer->setEventHandler([weak](const Object& msg) {
            auto c = weak.lock();
            if (!c || !msg.isDictionary()) return;
            Object reply = createReply(msg);
            for (const auto& [k, v] : *msg.asDictionary()) reply.set(k, v);
            c->send(reply);
        });
        peer->resume();
        static std::vector<std::shared_ptr<Connection>> keep;
        keep.push_back(peer);
    });
    listener->resume();
    char c = 'r';
    (void)!::write(readyFd, &c, 1);
    for (;;) ::pause();
}

void BM_TavelSendWithReply(benchmark::State& state) {
    static std::shared_ptr<Connection> conn = [] {
        auto c = Connection::createServiceConnection(kService,
                                                     platform::queue::Queue::createSerial("bench.client"));
        c->setEventHandler([](const Object&) {});
        c->resume();
        return c;
    }();
    Object m = payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        Object r = conn->sendWithReplySync(m);
        if (!r.isDictionary()) {
            state.SkipWithError("no reply");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encodedSize(m)));
}

void BM_RawUnixSocketRoundTrip(benchmark::State& state) {
    size_t n = encodedSize(payload(static_cast<size_t>(state.range(0))));
    std::vector<uint8_t> out(n, 0x5A), in(n);
    uint32_t len = static_cast<uint32_t>(n);
    for (auto _ : state) {
        uint32_t back;
        if (!writeFull(gRawFd, &len, 4) || !writeFull(gRawFd, out.data(), n) || !readFull(gRawFd, &back, 4) ||
            !readFull(gRawFd, in.data(), back)) {
            state.SkipWithError("raw echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(BM_TavelSendWithReply)->Arg(16)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_RawUnixSocketRoundTrip)->Arg(16)->Arg(64 * 1024)->UseRealTime();

// Prints the results as usual, then each messaging time over the floor's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* size : {"16", "65536"}) {
            std::string suffix = std::string("/") + size + "/real_time";
            auto t = times_.find("BM_TavelSendWithReply" + suffix);
            auto f = times_.find("BM_RawUnixSocketRoundTrip" + suffix);
            if (t == times_.end() || f == times_.end() || f->second <= 0) continue;
            std::printf("send-with-reply / raw round trip, %s-byte data: %.2fx (%.1f us vs %.1f us)\n", size,
                        t->second / f->second, t->second / 1000.0, f->second / 1000.0);
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    char root[] = "/tmp/zelko-bench-XXXXXX";
    if (!::mkdtemp(root)) return 1;
    ::setenv("ZELKO_ROOT", root, 1);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
    pid_t raw = ::fork();
    if (raw == 0) {
        ::close(sv[0]);
        rawServer(sv[1]);
    }
    ::close(sv[1]);
    gRawFd = sv[0];
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    pid_t tav = ::fork();
    if (tav == 0) {
        ::close(ready[0]);
        tavelServer(ready[1]);
    }
    ::close(ready[1]);
    char c;
    if (::read(ready[0], &c, 1) != 1) return 1;

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    ::kill(raw, SIGKILL);
    ::kill(tav, SIGKILL);
    ::waitpid(raw, nullptr, 0);
    ::waitpid(tav, nullptr, 0);
    std::string cmd = std::string("rm -rf ") + root;
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
