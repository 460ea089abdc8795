// What a flood on sonivod's network service costs everyone else: a local client's ping and a
// paired network remote's request, on a quiet daemon (0) and while the service is flooded (each
// flood kind an argument: 1 connections opened and closed at once as fast as four threads can,
// 2 unpaired connections that send device-info frames and read nothing). The remote is the
// test peer process, paired with the PIN the dialog stand-in shows; the daemon, the dialog
// stand-in and the peer are separate processes in one scratch root.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/client/SVPairedDevice.h"
#include "media/client/SVProtocolMessage.h"
#include "media/client/SVUserSettings.h"
#include "media/core/tests/DaemonFixture.h"
#include "platform/prefs/Preferences.h"
#include "testing/scratch/LoopbackPort.h"

using namespace sonivod_testing;
using platform::tavel::Object;

namespace {

std::string gRoot;
uint16_t gServicePort = 0;
std::shared_ptr<SVTavelConnection> gDaemon;
std::unique_ptr<Child> gPeer;
uint64_t gRequests = 0;

Object ping() {
    Object m = Object::dictionary();
    m.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelPingMessage));
    return m;
}

int connectService() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(gServicePort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections opened and closed at once, no byte sent.
void connectAndClose(const std::atomic<bool>& running, std::atomic<uint64_t>& made) {
    while (running.load(std::memory_order_relaxed)) {
        int fd = connectService();
        if (fd < 0) continue;
        ::close(fd);
        made.fetch_add(1, std::memory_order_relaxed);
    }
}

// An unpaired remote that only introduces itself, again and again, reading nothing; it
// connects again when the daemon ends it.
void deviceInfoFrames(const std::atomic<bool>& running, std::atomic<uint64_t>& made) {
    SVPairedDevice device;
    device.identifier = "bench-flood";
    device.name = "Flood";
    device.protocolVersion = 1;
    sonivo::protocol::DeviceInfo info;
    SVPairedDeviceToProtocol(device, info);
    std::string frames;
    for (int i = 0; i < 64; ++i)
        frames += SVProtocolFrameEncode(SVProtocolMessage(kSVProtocolMessageTypeDeviceInfo, info, "info"));
    while (running.load(std::memory_order_relaxed)) {
        int fd = connectService();
        if (fd < 0) continue;
        made.fetch_add(1, std::memory_order_relaxed);
        size_t at = 0;
        while (running.load(std::memory_order_relaxed)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) == 0) continue;
            ssize_t n = ::send(fd, frames.data() + at, frames.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            at = (at + static_cast<size_t>(n)) % frames.size();
        }
        ::close(fd);
    }
}

// The flood of the benchmark's argument, for as long as it exists.
class Flood {
  public:
    explicit Flood(int64_t kind) {
        using Body = void (*)(const std::atomic<bool>&, std::atomic<uint64_t>&);
        const std::map<int64_t, std::pair<Body, int>> kinds = {{1, {connectAndClose, 4}},
                                                               {2, {deviceInfoFrames, 8}}};
        auto it = kinds.find(kind);
        if (it == kinds.end()) return;
        for (int i = 0; i < it->second.second; ++i)
            threads_.emplace_back([this, body = it->second.first] { body(running_, made_); });
        // Measured once the flood is under way.
        while (!threads_.empty() && made_.load() < 100) std::this_thread::yield();
    }
    // The next benchmark starts on a daemon that caught up with this flood.
    ~Flood() {
        running_ = false;
        for (auto& t : threads_) t.join();
        if (!threads_.empty()) settle();
    }
    static void settle();
    uint64_t made() const { return made_.load(); }

  private:
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> made_{0};
    std::vector<std::thread> threads_;
};

void report(benchmark::State& state, const Flood& flood, std::chrono::steady_clock::time_point began) {
    state.SetItemsProcessed(state.iterations());
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    state.counters["flood_connections_per_s"] = took.count() > 0 ? flood.made() / took.count() : 0;
}

void BM_LocalPing(benchmark::State& state) {
    Flood flood(state.range(0));
    auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!gDaemon->sendMessageWithReplySync(ping(), std::chrono::seconds(60)).isDictionary()) {
            state.SkipWithError("no answer to the ping");
            break;
        }
    }
    report(state, flood, began);
}

// The paired remote asks for the volume and waits for the answer (one request at a time, so
// the next answer under the request's identifier is this one's).
bool remoteRequest() {
    ++gRequests;
    gPeer->send("getvolume");
    std::string answer;
    while ((answer = gPeer->expect("frame type=")).find(" identifier=vol ") == std::string::npos &&
           !answer.empty()) {
    }
    return !answer.empty();
}

void Flood::settle() {
    gDaemon->sendMessageWithReplySync(ping(), std::chrono::seconds(120));
    remoteRequest();
}

void BM_PairedRemoteRequest(benchmark::State& state) {
    Flood flood(state.range(0));
    auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!remoteRequest()) {
            state.SkipWithError("no answer to the remote's request");
            break;
        }
    }
    report(state, flood, began);
}

// Quiet and the lighter flood first: what a heavier one leaves behind is no part of their figures.
BENCHMARK(BM_LocalPing)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PairedRemoteRequest)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_LocalPing)->Arg(2)->UseRealTime();
BENCHMARK(BM_PairedRemoteRequest)->Arg(2)->UseRealTime();

void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// Pairs the peer over the network service with the PIN the dialog stand-in shows.
bool pairPeer(Child& user) {
    for (int tries = 0; tries < 100; ++tries) {
        gPeer->send("find");
        if (gPeer->has("found ", 10000)) {
            std::string found = gPeer->expect("found ");
            gServicePort = static_cast<uint16_t>(std::stoul(found.substr(found.rfind(' ') + 1)));
            break;
        }
        gPeer->expect("none");
    }
    if (gServicePort == 0) return false;
    gPeer->send("connect secure");
    if (gPeer->expect("connected ").empty()) return false;
    gPeer->send("deviceinfo Bench");
    gPeer->send("pair");
    std::string dialog = user.expect("dialog ");
    auto first = dialog.find(" | ");
    auto second = dialog.find(" | ", first + 3);
    if (second == std::string::npos || gPeer->expect("pin?").empty()) return false;
    gPeer->send("pin " + dialog.substr(first + 3, second - first - 3));
    return !gPeer->expect("paired").empty();
}

}  // namespace

int main(int argc, char** argv) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    char root[] = "/tmp/sonivod-network-bench-XXXXXX";
    if (!::mkdtemp(root)) return 1;
    gRoot = root;
    ::setenv("ZELKO_ROOT", root, 1);
    const std::string self = realPath("/proc/self/exe");
    const std::string build = realPath(self.substr(0, self.rfind('/')) + "/../..");
    ::setenv("ZELKO_BUILD_DIR", build.c_str(), 1);

    auto& settings = SVUserSettings::currentSettings();
    settings.setDeviceSupportsExternalRemoteControl(true);
    settings.setBoolValue("shouldInitializeGenericLumoskService", true);
    const uint16_t mdns = zelko::testing::releasedLoopbackPort(SOCK_DGRAM);
    platform::prefs::setValue("Port", platform::Value(int64_t{mdns}),
                              platform::prefs::Domain("com.zelko.dnssd", platform::prefs::User::Any));
    const std::string dialogctl = buildPath("tools/dialogctl/dialogctl");
    writeFile(gRoot + "/etc/tavel/entitlements.d/dialogctl.plist", registryEntry(dialogctl, "com.zelko.dialogs"));

    {
        Child user(dialogctl, gRoot + "/dialogctl.log");
        Child daemon(buildPath("media/core/sonivod"), gRoot + "/sonivod.log");
        auto queue = platform::queue::Queue::createSerial("bench-client");
        for (int i = 0; i < 500 && !gDaemon; ++i) {
            auto c = SVTavelConnection::connectToService(kSVSonivoServiceName, queue);
            c->resume();
            if (c->sendMessageWithReplySync(ping(), std::chrono::seconds(2)).isDictionary())
                gDaemon = c;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        gPeer = std::make_unique<Child>(buildPath("media/routing/sonivo_external_device_peer"), gRoot + "/peer.log");
                if (!gDaemon || user.expect("ready").empty() || !pairPeer(user) || !remoteRequest()) {
            std::fprintf(stderr, "the daemon did not come up or the remote did not pair; see %s\n", root);
            return 1;
        }
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        gDaemon.reset();
        gPeer.reset();
        // A daemon a flood still holds is killed; its figures are what this program reports.
        daemon.kill(SIGTERM);
        daemon.waitBounded();
    }
    std::filesystem::remove_all(gRoot);
    return 0;
}
