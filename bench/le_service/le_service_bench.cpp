// Round trips through tethrad's LE attribute service (a checked-in app's "retrieve connected
// peripherals", which the session runs on the LE queue) with 1, 10 and 50 client processes at
// once, beside the same round trips against a bare messaging echo service; and one client's
// latency while 49 others flood the service (each with one request in flight, or with 64).
// The services run in child processes forked before any thread exists; every client is this
// program run again with --client.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/core/messaging/TavelServer.h"
#include "platform/tavel/Connection.h"

using platform::tavel::Connection;
using platform::tavel::Object;

namespace {

constexpr const char* kEchoService = "com.zelko.bench.le.echo";
constexpr int kRounds = 200;

Object request() {
    Object args = Object::dictionary();
    args.set("kRKMsgArgUUIDs", Object::array());
    args.set("kRKMsgArgState", Object::int64(1));
    Object m = Object::dictionary();
    m.set("kRKMsgId", Object::int64(43));
    m.set("kRKMsgArgs", args);
    return m;
}

Object checkIn() {
    Object args = Object::dictionary();
    args.set("kRKMsgArgName", Object::string("com.example.bench"));
    args.set("kRKMsgArgType", Object::int64(0));
    args.set("kRKMsgArgVersion", Object::int64(kTavelLeClientVersion));
    args.set("kRKMsgArgOptions", Object::dictionary());
    Object m = Object::dictionary();
    m.set("kRKMsgId", Object::int64(1));
    m.set("kRKMsgArgs", args);
    return m;
}

// The power manager as on: check-ins end in state On.
struct PowerOn : LePowerApi {
    int32_t powerState() override { return 1; }
};

[[noreturn]] void leServer(int readyFd) {
    static PowerOn power;
    installLePower(&power);
    TavelServer::instance()->setQueue(platform::queue::Queue::createSerial("bench.main"));
    TavelLeSession::install();
    if (!TavelServer::instance()->start()) ::_exit(1);
    char c = 'r';
    (void)!::write(readyFd, &c, 1);
    for (;;) ::pause();
}

[[noreturn]] void echoServer(int readyFd) {
    std::string error;
    auto listener = Connection::createServiceListener(kEchoService, nullptr, &error);
    if (!listener) ::_exit(1);
    listener->setTargetQueue(platform::queue::Queue::createSerial("bench.echo"));
    listener->setEventHandler([](const Object& ev) {
        auto peer = ev.asConnection();
        if (!peer) return;
        std::weak_ptr<Connection> weak = peer;
        // One queue per client, as the LE service has.
        peer->setTargetQueue(platform::queue::Queue::createSerial("bench.echo.client"));
        peer->setEventHandler([weak](const Object& msg) {
            auto c = weak.lock();
            if (!c || !msg.isDictionary()) return;
            Object reply = platform::tavel::createReply(msg);
            reply.set("kRKMsgArgs", Object::dictionary({{"kRKMsgArgDevices", Object::array()}}));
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

// Client mode: connect (and check in on the LE service), say "ready", wait for the go byte,
// then make `rounds` round trips (0: until killed) and print their time in nanoseconds; a
// negative `rounds` keeps that many requests in flight until killed.
int clientMain(const std::string& service, int rounds) {
    std::mutex m;
    std::condition_variable cv;
    bool on = false;
    auto conn = Connection::createServiceConnection(service, platform::queue::Queue::createSerial("client"));
    conn->setEventHandler([&](const Object& e) {
        if (e.getInt64("kRKMsgId") == 4) {
            std::lock_guard<std::mutex> lock(m);
            on = true;
            cv.notify_all();
        }
    });
    conn->resume();
    if (service != kEchoService) {
        conn->send(checkIn());
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return on; })) return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char go;
    if (::read(0, &go, 1) != 1) return 1;
    Object q = request();
    if (rounds < 0) {
        // Pipelining: keep -rounds requests in flight until killed; each reply sends the next.
        auto replyQueue = platform::queue::Queue::createSerial("client.replies");
        std::function<void(const Object&)> again;
        again = [&](const Object& reply) {
            if (reply.isDictionary()) conn->sendWithReply(q, replyQueue, again);
        };
        for (int i = 0; i < -rounds; ++i) conn->sendWithReply(q, replyQueue, again);
        for (;;) ::pause();
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; rounds == 0 || i < rounds; ++i)
        if (!conn->sendWithReplySync(q, std::chrono::seconds(10)).isDictionary()) return 1;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    std::printf("%lld\n", static_cast<long long>(ns));
    std::fflush(stdout);
    conn->cancel();
    return 0;
}

// This program's own file, named once: under a profiler, an exec of /proc/self/exe would start
// the profiler's program, while reading the link still names this one.
const std::string& selfPath() {
    static const std::string path = [] {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
    }();
    return path;
}

struct Client {
    pid_t pid = -1;
    int in = -1;
    FILE* out = nullptr;
};

Client spawn(const std::string& service, int rounds) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    Client c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::string r = std::to_string(rounds);
        ::execl(selfPath().c_str(), "bench_le_service", "--client", service.c_str(), r.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = ::fdopen(out[0], "r");
    return c;
}

std::string line(FILE* f) {
    char buf[64];
    return std::fgets(buf, sizeof buf, f) ? std::string(buf) : std::string();
}

void finish(std::vector<Client>& clients) {
    for (auto& c : clients) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, nullptr, 0);
        ::close(c.in);
        std::fclose(c.out);
    }
    clients.clear();
}

// `measured` clients make kRounds round trips each; `flooders` more loop meanwhile. The
// iteration's time is the slowest measured client's.
bool runOnce(benchmark::State& state, const std::string& service, int measured, int flooders,
             int floodRounds = 0) {
    std::vector<Client> clients;
    for (int i = 0; i < measured; ++i) clients.push_back(spawn(service, kRounds));
    for (int i = 0; i < flooders; ++i) clients.push_back(spawn(service, floodRounds));
    for (auto& c : clients)
        if (line(c.out).rfind("ready", 0) != 0) {
            finish(clients);
            state.SkipWithError("a client did not start");
            return false;
        }
    // Flooders first, so the measured clients run against a loaded service.
    for (size_t i = clients.size(); i-- > 0;) (void)!::write(clients[i].in, "g", 1);
    long long slowest = 0;
    for (int i = 0; i < measured; ++i) slowest = std::max(slowest, std::atoll(line(clients[i].out).c_str()));
    finish(clients);
    if (slowest <= 0) {
        state.SkipWithError("a client failed");
        return false;
    }
    state.SetIterationTime(static_cast<double>(slowest) / 1e9);
    return true;
}

void roundTrips(benchmark::State& state, const char* service) {
    int n = static_cast<int>(state.range(0));
    for (auto _ : state)
        if (!runOnce(state, service, n, 0)) break;
    state.SetItemsProcessed(state.iterations() * n * kRounds);
}

void BM_LeServiceRoundTrips(benchmark::State& state) {
    roundTrips(state, kTavelLeAttributeService);
}
void BM_RawSendWithReply(benchmark::State& state) {
    roundTrips(state, kEchoService);
}
// One client's kRounds round trips while 49 others flood.
void BM_LeServiceLatencyUnderFlood(benchmark::State& state) {
    for (auto _ : state)
        if (!runOnce(state, kTavelLeAttributeService, 1, 49)) break;
    state.SetItemsProcessed(state.iterations() * kRounds);
}
// The same beside 49 flooding the bare echo service: what the messaging alone lets one client
// have of a service that 49 others keep busy.
void BM_RawLatencyUnderFlood(benchmark::State& state) {
    for (auto _ : state)
        if (!runOnce(state, kEchoService, 1, 49)) break;
    state.SetItemsProcessed(state.iterations() * kRounds);
}
// The same while each of the 49 keeps range(0) requests in flight (a flood that does not wait
// for its answers): what it has queued must not go ahead of the one client's every request.
void BM_LeServiceLatencyUnderPipelinedFlood(benchmark::State& state) {
    for (auto _ : state)
        if (!runOnce(state, kTavelLeAttributeService, 1, 49, -static_cast<int>(state.range(0)))) break;
    state.SetItemsProcessed(state.iterations() * kRounds);
}

BENCHMARK(BM_LeServiceRoundTrips)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSendWithReply)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeServiceLatencyUnderFlood)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLatencyUnderFlood)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeServiceLatencyUnderPipelinedFlood)
    ->Arg(64)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Prints the results, then each LE service time over the bare service's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* n : {"1", "10", "50"}) {
            std::string suffix = std::string("/") + n + "/iterations:3/manual_time";
            auto le = times_.find("BM_LeServiceRoundTrips" + suffix);
            auto raw = times_.find("BM_RawSendWithReply" + suffix);
            if (le == times_.end() || raw == times_.end() || raw->second <= 0) continue;
            std::printf(
                "LE service / raw send-with-reply, %s clients: %.2fx (%.1f ms vs %.1f ms for %d round trips "
                "each)\n",
                n, le->second / raw->second, le->second, raw->second, kRounds);
        }
        // Beside 49 others that never stop, a client served fairly takes about as long as each
        // of 50 clients alike: 1/50 of what the service can do.
        auto alone = times_.find("BM_LeServiceRoundTrips/1/iterations:3/manual_time");
        auto fifty = times_.find("BM_LeServiceRoundTrips/50/iterations:3/manual_time");
        for (const char* n : {"LatencyUnderFlood", "LatencyUnderPipelinedFlood/64"}) {
            auto flood = times_.find(std::string("BM_LeService") + n + "/iterations:3/manual_time");
            if (flood == times_.end()) continue;
            if (alone != times_.end() && alone->second > 0)
                std::printf("%s: one client beside 49 / alone: %.2fx (%.1f ms vs %.1f ms)\n", n,
                            flood->second / alone->second, flood->second, alone->second);
            if (fifty != times_.end() && fifty->second > 0)
                std::printf("%s: one client beside 49 / each of 50 alike: %.2fx (%.1f ms vs %.1f ms)\n", n,
                            flood->second / fifty->second, flood->second, fifty->second);
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--client") return clientMain(argv[2], std::atoi(argv[3]));
    (void)selfPath();  // before the first fork
    char root[] = "/tmp/zelko-bench-le-XXXXXX";
    if (!::mkdtemp(root)) return 1;
    ::setenv("ZELKO_ROOT", root, 1);
    pid_t servers[2];
    for (int i = 0; i < 2; ++i) {
        int ready[2];
        if (::pipe(ready) != 0) return 1;
        servers[i] = ::fork();
        if (servers[i] == 0) {
            ::close(ready[0]);
            if (i == 0)
                leServer(ready[1]);
            else
                echoServer(ready[1]);
        }
        ::close(ready[1]);
        char c;
        if (::read(ready[0], &c, 1) != 1) return 1;
        ::close(ready[0]);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Asked to end rather than killed, so that a profiler around them can write what it saw.
    for (pid_t p : servers) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
    }
    std::string cmd = std::string("rm -rf ") + root;
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
