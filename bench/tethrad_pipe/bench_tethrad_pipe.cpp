// A scalable pipe from an application's socket through tethrad to the companion and back: the
// round trip of one small message and the echoed goodput, on the LE link (one run) and, after
// a 200 pps link requirement upgraded it, on classic (a second run; the upgrade itself is timed
// too); beside the same bytes echoed by a thread over a raw socket pair. tethrad, the virtual controller and the peer
// (the companion with an echoing service) are real processes that run.sh starts below
// ZELKO_ROOT; this program is the entitled application: it checks in on the LE pipe service,
// adds the endpoint, connects and pairs the peer through the LE attribute service and takes the
// socket of message 11.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"
#include "tools/tavelctl/MessageText.h"

using platform::tavel::Connection;
using platform::tavel::Object;

namespace {

constexpr size_t kSmall = 64;
constexpr size_t kChunk = 1000;
constexpr size_t kBulk = 32 * 1024;

// The messages one service connection received, as JSON lines, and their descriptors.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    int socket = -1;

    void take(const Object& message) {
        if (!message.isDictionary()) return;
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(tavelctl::toJson(message, 0));
        const Object* args = message.get("kRKMsgArgs");
        const Object* fd = args ? args->get("kRKLePipeMsgArgSocket") : nullptr;
        if (fd && fd->type() == platform::tavel::Type::FileDescriptor && socket < 0) socket = ::dup(fd->fd());
        cv.notify_all();
    }
    // The first line (from `from` on) holding every text of `all`; empty after 30 s.
    std::string wait(const std::vector<std::string>& all, size_t from = 0) {
        std::unique_lock<std::mutex> lock(m);
        std::string found;
        cv.wait_for(lock, std::chrono::seconds(30), [&] {
            for (size_t i = from; i < lines.size(); ++i) {
                bool every = true;
                for (const auto& a : all) every = every && lines[i].find(a) != std::string::npos;
                if (every) {
                    found = lines[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return lines.size();
    }
};

struct Service {
    std::shared_ptr<platform::queue::Queue> queue;
    std::shared_ptr<Connection> connection;
    Inbox inbox;

    explicit Service(const std::string& name) {
        queue = platform::queue::Queue::createSerial("bench." + name);
        connection = Connection::createServiceConnection(name, queue);
        connection->setEventHandler([this](const Object& m) { inbox.take(m); });
        connection->resume();
    }
    ~Service() { connection->cancel(); }
    bool send(const std::string& json) {
        std::string error;
        auto message = tavelctl::parseJson(json, error);
        if (!message) {
            std::fprintf(stderr, "bad message %s: %s\n", json.c_str(), error.c_str());
            return false;
        }
        connection->send(*message);
        return true;
    }
};

// The text after `key":` up to the next `,` or `}`, with a {"$uint64":N} wrapper taken off.
std::string field(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    at += key.size() + 3;
    if (line.compare(at, 1, "{") == 0) {
        const size_t colon = line.find(':', at);
        const size_t end = line.find('}', at);
        return line.substr(colon + 1, end - colon - 1);
    }
    const size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

struct Setup {
    std::unique_ptr<Service> pipe, att;
    std::string device;  // "kRKMsgArgDeviceUUID":{...}
    int socket = -1;
    std::string error;
    std::string logPath;
};
Setup* g = nullptr;

bool connectPipe(Setup& s) {
    s.pipe = std::make_unique<Service>("com.zelko.server.bluetooth.le.pipe.tavel");
    s.pipe->send(
        R"({"kRKMsgId":1,"kRKMsgArgs":{"kRKMsgArgName":"com.example.app","kRKMsgArgType":2,"kRKMsgArgVersion":20161219,"kRKMsgArgOptions":{}}})");
    if (s.pipe->inbox.wait({"\"kRKMsgArgState\":5},\"kRKMsgId\":4"}).empty()) return s.error = "no pipe state", false;
    s.pipe->send(
        R"({"kRKMsgId":5,"kRKMsgArgs":{"kRKMsgArgName":"com.example.echo","kRKMsgArgType":2,"kRKLePipeMsgArgPriority":1,"kRKMsgArgOptions":0,"kRKMsgArgRequiresEncryption":1}})");
    if (s.pipe->inbox.wait({"\"kRKMsgId\":9"}).empty()) return s.error = "no endpoint", false;
    s.att = std::make_unique<Service>("com.zelko.server.bluetooth.le.att.tavel");
    s.att->send(
        R"({"kRKMsgId":1,"kRKMsgArgs":{"kRKMsgArgName":"com.example.app","kRKMsgArgType":0,"kRKMsgArgVersion":20161219,"kRKMsgArgOptions":{}}})");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    s.att->send(R"({"kRKMsgId":5,"kRKMsgArgs":{"kRKMsgArgProgrammaticPairing":1}})");
    s.att->send(R"({"kRKMsgId":44,"kRKMsgArgs":{"kRKMsgArgUUIDs":[{"$data":"GA0="}],"kRKMsgArgOptions":{}}})");
    const std::string found = s.att->inbox.wait({"\"kRKMsgArgDeviceUUID\":{"});
    if (found.empty()) return s.error = "the peer was not found", false;
    const size_t at = found.find("\"kRKMsgArgDeviceUUID\":{");
    s.device = found.substr(at, found.find('}', at) - at + 1);
    s.att->send("{\"kRKMsgId\":46,\"kRKMsgArgs\":{" + s.device + ",\"kRKMsgArgOptions\":{}}}");
    const std::string connected = s.att->inbox.wait({"\"kRKMsgId\":49"});
    if (connected.empty()) return s.error = "the peer did not connect", false;
    if (connected.find("Encrypted\":true") == std::string::npos) {
        const size_t before = s.att->inbox.count();
        s.att->send("{\"kRKMsgId\":8,\"kRKMsgArgs\":{" + s.device + "}}");
        const std::string asked = s.att->inbox.wait({"\"kRKMsgId\":13"}, before);
        if (asked.empty()) return s.error = "no pairing request", false;
        s.att->send("{\"kRKMsgId\":9,\"kRKMsgArgs\":{" + s.device + ",\"kRKMsgArgPairingType\":" +
                    field(asked, "kRKMsgArgPairingType") + ",\"kRKMsgArgPairingAccept\":1,\"kRKMsgArgPairingPasskey\":" +
                    field(asked, "kRKMsgArgPairingPasskey") + "}}");
    }
    if (s.pipe->inbox.wait({"\"kRKMsgId\":11"}).empty()) return s.error = "no pipe", false;
    std::lock_guard<std::mutex> lock(s.pipe->inbox.m);
    s.socket = s.pipe->inbox.socket;
    return s.socket >= 0 || (s.error = "no socket", false);
}

bool writeAll(int fd, const char* p, size_t n) {
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads n bytes (10 s at most for each read).
bool readAll(int fd, char* p, size_t n) {
    while (n) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 10000) != 1) return false;
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The round trip of one small message.
void roundTrips(benchmark::State& state, int fd) {
    std::vector<char> out(kSmall, 'r'), in(kSmall);
    for (auto _ : state) {
        if (!writeAll(fd, out.data(), out.size()) || !readAll(fd, in.data(), in.size())) {
            state.SkipWithError("the echo did not come back");
            return;
        }
    }
    // Seconds per iteration, in microseconds.
    state.counters["rtt_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// kBulk bytes written in kChunk-byte writes while the echo is read back, per iteration.
void goodput(benchmark::State& state, int fd) {
    std::vector<char> out(kBulk), in(kBulk);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7);
    for (auto _ : state) {
        bool ok = true;
        std::thread reader([&] { ok = readAll(fd, in.data(), in.size()); });
        for (size_t done = 0; done < out.size(); done += kChunk)
            writeAll(fd, out.data() + done, std::min(kChunk, out.size() - done));
        reader.join();
        if (!ok || in != out) {
            state.SkipWithError("the echo was short or differed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
    state.counters["goodput_Bps"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBulk), benchmark::Counter::kIsRate);
}

void BM_TethradPipeRoundTrip(benchmark::State& state) {
    if (g->socket < 0) return state.SkipWithError(g->error.c_str());
    roundTrips(state, g->socket);
}
void BM_TethradPipeGoodput(benchmark::State& state) {
    if (g->socket < 0) return state.SkipWithError(g->error.c_str());
    goodput(state, g->socket);
}

size_t logLines(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}
bool logSays(const std::string& path, size_t after, const std::string& text) {
    std::ifstream in(path);
    size_t n = 0;
    std::string line;
    while (std::getline(in, line))
        if (++n > after && line.find(text) != std::string::npos) return true;
    return false;
}

// From message 7 (200 pps) to tethrad's log saying the pipe is on classic.
void BM_TethradPipeUpgrade(benchmark::State& state) {
    if (g->socket < 0) return state.SkipWithError(g->error.c_str());
    for (auto _ : state) {
        const size_t before = logLines(g->logPath);
        g->pipe->send("{\"kRKMsgId\":7,\"kRKMsgArgs\":{" + g->device +
                      ",\"kRKMsgArgPacketsPerSecond\":200,\"kRKMsgArgInputBytesPerSecond\":0,"
                      "\"kRKMsgArgOutputBytesPerSecond\":0}}");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!logSays(g->logPath, before, "upgraded to Bluetooth Classic")) {
            if (std::chrono::steady_clock::now() > until) {
                g->socket = -1;
                g->error = "the pipe was not upgraded";
                return state.SkipWithError(g->error.c_str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// The floor: a thread echoing over a raw socket pair.
struct EchoPair {
    int ends[2] = {-1, -1};
    std::thread echo;
    EchoPair() {
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
        echo = std::thread([fd = ends[1]] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0 || !writeAll(fd, buffer, static_cast<size_t>(n))) return;
            }
        });
    }
    ~EchoPair() {
        ::shutdown(ends[0], SHUT_RDWR);
        echo.join();
        ::close(ends[0]);
        ::close(ends[1]);
    }
};
void BM_SocketPairRoundTrip(benchmark::State& state) {
    EchoPair pair;
    roundTrips(state, pair.ends[0]);
}
void BM_SocketPairGoodput(benchmark::State& state) {
    EchoPair pair;
    goodput(state, pair.ends[0]);
}

}  // namespace

int main(int argc, char** argv) {
    const char* root = std::getenv("ZELKO_ROOT");
    // --link=le: the pipe on LE (the peer's transport switch off, so that the traffic cannot
    // move it) and the socket-pair floor; --link=classic: the upgrade, then the pipe on classic.
    std::string link;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--link=", 0) == 0)
            link = a.substr(7);
        else
            args.push_back(argv[i]);
    }
    if (!root || (link != "le" && link != "classic")) {
        std::fprintf(stderr, "usage: ZELKO_ROOT=ROOT %s --link=le|classic (bench/tethrad_pipe/run.sh starts tethrad)\n",
                     argv[0]);
        return 2;
    }
    int count = static_cast<int>(args.size());
    Setup setup;
    setup.logPath = std::string(root) + "/var/log/tethrad.log";
    g = &setup;
    if (!connectPipe(setup)) std::fprintf(stderr, "no pipe: %s\n", setup.error.c_str());
    // The transport switch weighs the gaps it measured between packets: the first bytes wait.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    benchmark::Initialize(&count, args.data());
    if (link == "le") {
        benchmark::RegisterBenchmark("BM_TethradPipeRoundTrip/le", BM_TethradPipeRoundTrip)
            ->Iterations(200)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_TethradPipeGoodput/le", BM_TethradPipeGoodput)->Iterations(5)->UseRealTime();
        benchmark::RegisterBenchmark("BM_SocketPairRoundTrip", BM_SocketPairRoundTrip)->Iterations(200)->UseRealTime();
        benchmark::RegisterBenchmark("BM_SocketPairGoodput", BM_SocketPairGoodput)->Iterations(5)->UseRealTime();
    } else {
        // In this order: the upgrade, then the upgraded pipe.
        benchmark::RegisterBenchmark("BM_TethradPipeUpgrade", BM_TethradPipeUpgrade)->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark("BM_TethradPipeRoundTrip/classic", BM_TethradPipeRoundTrip)
            ->Iterations(200)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_TethradPipeGoodput/classic", BM_TethradPipeGoodput)
            ->Iterations(5)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (setup.socket >= 0) ::close(setup.socket);
    return 0;
}
