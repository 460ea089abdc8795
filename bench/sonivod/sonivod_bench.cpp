// A small request through sonivod (ping, 0xf10: dispatch, handler table, reply) and a
// remote-control command through sonivod to a player process and back (0xf00001: routing, the
// daemon's command to the app, the app's statuses, the reply), each against the raw messaging
// round trip to an echo service that answers the same reply; and one now-playing change fanned
// out to 100 and 1,000 subscriber processes (the registry keeps a client per connection; each
// subscriber is a process of its own, reporting through a pipe); and voice packets of a virtual
// microphone relayed to 1 and 10 recording endpoints (processes of their own, entitled through
// the scratch root's registry). All are separate processes in one scratch root.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>

#include "media/client/SVDefines.h"
#include "media/client/SVNotification.h"
#include "media/client/SVTavelConnection.h"
#include "media/client/SVVirtualVoiceInputDevice.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"

extern char** environ;

using platform::tavel::Object;

namespace {

constexpr const char* kEchoService = "com.zelko.bench.sonivo.echo";
std::shared_ptr<SVTavelConnection> gDaemon, gEcho;

Object ping() {
    Object m = Object::dictionary();
    m.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelPingMessage));
    return m;
}

[[noreturn]] void echoServer() {
    auto queue = platform::queue::Queue::createSerial("echo");
    auto listener = platform::tavel::Connection::createServiceListener(kEchoService, queue);
    if (!listener) ::_exit(1);
    listener->setEventHandler([](const Object& event) {
        if (auto peer = event.asConnection()) {
            std::weak_ptr<platform::tavel::Connection> weak = peer;
            peer->setEventHandler([weak](const Object& m) {
                if (!m.isDictionary()) return;
                Object reply = platform::tavel::createReply(m);
                reply.set(kSVTavelErrorCodeKey, Object::uint64(0));
                if (auto c = weak.lock()) c->send(reply);
            });
            peer->resume();
            static std::vector<std::shared_ptr<platform::tavel::Connection>> peers;
            peers.push_back(peer);
        }
    });
    listener->resume();
    for (;;) ::pause();
}

// A media app: may be the now-playing app and answers every command with its statuses.
[[noreturn]] void playerApp() {
    auto queue = platform::queue::Queue::createSerial("player");
    std::shared_ptr<SVTavelConnection> connection;
    for (int i = 0; i < 500 && !connection; ++i) {
        auto c = SVTavelConnection::connectToService(kSVSonivoServiceName, queue);
        c->setMessageHandler([](const Object& m) {
            if (!m.expectsReply()) return;
            Object reply = platform::tavel::createReply(m);
            reply.set(kSVTavelCommandStatusesDataKey, Object::data(std::vector<uint8_t>{0}));
            m.remoteConnection()->send(reply);
        });
        c->resume();
        if (c->sendMessageWithReplySync(ping(), std::chrono::seconds(2)).isDictionary())
            connection = c;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!connection) ::_exit(1);
    Object enable = Object::dictionary();
    enable.set(kSVTavelMessageIDKey, Object::uint64(0xf003));
    enable.set(kSVTavelNowPlayingAppEnabledKey, Object::boolean(true));
    connection->sendMessage(enable);
    for (;;) ::pause();
}

std::shared_ptr<SVTavelConnection> connect(const char* service) {
    auto queue = platform::queue::Queue::createSerial("bench-client");
    for (int i = 0; i < 500; ++i) {
        auto c = SVTavelConnection::connectToService(service, queue);
        c->resume();
        if (c->sendMessageWithReplySync(ping(), std::chrono::seconds(2)).isDictionary()) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "%s did not answer\n", service);
    std::exit(1);
}

pid_t gPlayer = 0;
std::string gSelf;  // this program, started again as a subscriber

// A subscriber process: one connection to sonivod; writes one byte to `fd` when it is ready and
// one for each playback-state notification.
[[noreturn]] void subscriber(int fd) {
    auto queue = platform::queue::Queue::createSerial("subscriber");
    for (int i = 0; i < 2000; ++i) {
        auto c = SVTavelConnection::connectToService(kSVSonivoServiceName, queue);
        c->setMessageHandler([fd](const Object& m) {
            std::string name;
            platform::Value info;
            if (SVNotificationMessageParse(m, name, info) &&
                name == kSVSonivoPlayerPlaybackStateDidChangeNotification) {
                char b = 'n';
                if (::write(fd, &b, 1) != 1) ::_exit(1);
            }
        });
        c->resume();
        if (c->sendMessageWithReplySync(ping(), std::chrono::seconds(5)).isDictionary()) {
            char b = 'r';
            if (::write(fd, &b, 1) != 1) ::_exit(1);
            static std::shared_ptr<SVTavelConnection> keep = c;
            for (;;) ::pause();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::_exit(1);
}

// A recording endpoint: writes one byte to `fd` when it is one and one per voice packet.
[[noreturn]] void voiceEndpoint(int fd) {
    auto queue = platform::queue::Queue::createSerial("endpoint");
    auto c = SVTavelConnection::connectToService(kSVSonivoServiceName, queue);
    c->setMessageHandler([fd](const Object& m) {
        if (m.getUInt64(kSVTavelMessageIDKey) != kSVTavelVoiceDataReceivedMessage) return;
        char b = 'v';
        if (::write(fd, &b, 1) != 1) ::_exit(1);
    });
    c->resume();
    Object available = Object::dictionary();
    available.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelVoiceRecordingEndpointAvailabilityMessage));
    available.set(kSVTavelVoiceRecordingEndpointAvailableKey, Object::boolean(true));
    Object reply = c->sendMessageWithReplySync(available, std::chrono::seconds(10));
    if (reply.getUInt64(kSVTavelErrorCodeKey) != 0u) ::_exit(1);
    char b = 'r';
    if (::write(fd, &b, 1) != 1) ::_exit(1);
    for (;;) ::pause();
}

bool readBytes(int fd, size_t n) {
    char buf[4096];
    while (n > 0) {
        ssize_t got = ::read(fd, buf, n < sizeof buf ? n : sizeof buf);
        if (got <= 0) return false;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// N child processes of this program in ROLE, each writing one byte to a shared pipe when it is
// up and once per message it receives; killed and reaped when the set goes.
struct Children {
    int readFd = -1;
    std::vector<pid_t> pids;
    Children(const char* role, int n) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        readFd = fds[0];
        std::string fdText = std::to_string(fds[1]);
        for (int i = 0; i < n; ++i) {
            char* args[] = {gSelf.data(), const_cast<char*>(role), fdText.data(), nullptr};
            pid_t pid = 0;
            if (::posix_spawn(&pid, gSelf.c_str(), nullptr, nullptr, args, environ) == 0) pids.push_back(pid);
        }
        ::close(fds[1]);
    }
    ~Children() {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
        if (readFd >= 0) ::close(readFd);
    }
    // One byte from each child.
    bool heardFromAll() { return readBytes(readFd, pids.size()); }
};

// One playback-state change of this process's own player, fanned out to N subscriber processes:
// time per subscriber, to set beside one raw round trip.
void BM_FanOut(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Children children("--subscriber", n);
    if (children.readFd < 0) return state.SkipWithError("pipe");
    if (!children.heardFromAll()) return state.SkipWithError("subscribers did not come up");
    uint64_t playbackState = 1;
    for (auto _ : state) {
        Object m = Object::dictionary();
        m.set(kSVTavelMessageIDKey, Object::uint64(0xf00d));
        m.set(kSVTavelPlaybackStateKey, Object::uint64(playbackState));
        playbackState = playbackState == 1 ? 2 : 1;
        gDaemon->sendMessageWithReplySync(m, std::chrono::seconds(5));
        if (!children.heardFromAll()) {
            state.SkipWithError("a notification was lost");
            break;
        }
    }
    state.counters["clients"] = static_cast<double>(n);
}

// One 20 ms packet of 16 kHz 16-bit voice from this process's device to N endpoints: time per
// packet (until every endpoint has it), to set beside one raw round trip.
void BM_VoiceRelay(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Children children("--voice-endpoint", n);
    if (children.readFd < 0) return state.SkipWithError("pipe");
    if (!children.heardFromAll()) return state.SkipWithError("endpoints did not come up");
    Object connect = Object::dictionary();
    connect.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelVoiceInputDeviceConnectedMessage));
    connect.set(kSVTavelVoiceInputDescriptorDataKey,
                Object::data(SVVirtualVoiceInputDeviceDescriptor{}.externalRepresentation()));
    Object reply = gDaemon->sendMessageWithReplySync(connect, std::chrono::seconds(5));
    uint64_t device = reply.getUInt64(kSVTavelVoiceInputDeviceIDKey).value_or(0);
    if (device == 0) state.SkipWithError("no device");
    Object packet = Object::dictionary();
    packet.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelVoiceDataReceivedMessage));
    packet.set(kSVTavelVoiceInputDeviceIDKey, Object::uint64(device));
    packet.set(kSVTavelVoiceDataKey, Object::data(std::vector<uint8_t>(640, 0x5a)));
    for (auto _ : state) {
        gDaemon->sendMessage(packet);
        if (!children.heardFromAll()) {
            state.SkipWithError("a packet was lost");
            break;
        }
    }
    state.counters["endpoints"] = static_cast<double>(n);
    state.SetItemsProcessed(state.iterations());
    Object disconnect = Object::dictionary();
    disconnect.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelVoiceInputDeviceDisconnectedMessage));
    disconnect.set(kSVTavelVoiceInputDeviceIDKey, Object::uint64(device));
    gDaemon->sendMessageWithReplySync(disconnect, std::chrono::seconds(5));
}

Object command() {
    Object m = Object::dictionary();
    m.set(kSVTavelMessageIDKey, Object::uint64(0xf00001));
    m.set(kSVTavelCommandKey, Object::uint64(0));  // play
    m.set("SVTAVEL_NOWPLAYING_PID_KEY", Object::int64(gPlayer));
    return m;
}

void roundTrips(benchmark::State& state, const std::shared_ptr<SVTavelConnection>& connection,
                const Object& m = ping()) {
    for (auto _ : state) {
        Object reply = connection->sendMessageWithReplySync(m, std::chrono::seconds(5));
        if (!reply.isDictionary()) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawTavelRoundTrip(benchmark::State& state) {
    roundTrips(state, gEcho);
}
void BM_DaemonPing(benchmark::State& state) {
    roundTrips(state, gDaemon);
}
void BM_CommandRoundTrip(benchmark::State& state) {
    // The player becomes a destination once its enable message is handled.
    for (int i = 0; i < 500; ++i) {
        Object reply = gDaemon->sendMessageWithReplySync(command(), std::chrono::seconds(5));
        if (reply.getUInt64("SVTAVEL_COMMAND_SEND_ERROR_KEY") == 0u) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Object m = command();
    for (auto _ : state) {
        Object reply = gDaemon->sendMessageWithReplySync(m, std::chrono::seconds(15));
        if (reply.getUInt64("SVTAVEL_COMMAND_SEND_ERROR_KEY") != 0u) {
            state.SkipWithError("command not delivered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawTavelRoundTrip)->UseRealTime();
BENCHMARK(BM_DaemonPing)->UseRealTime();
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();
BENCHMARK(BM_VoiceRelay)->Arg(1)->Arg(10)->UseRealTime();
BENCHMARK(BM_FanOut)->Arg(100)->Arg(1000)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--subscriber") subscriber(std::atoi(argv[2]));
    if (argc == 3 && std::string(argv[1]) == "--voice-endpoint") voiceEndpoint(std::atoi(argv[2]));
    // A thousand subscribers: each end of each connection is a descriptor of the daemon.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    char root[] = "/tmp/sonivod-bench-XXXXXX";
    if (!::mkdtemp(root)) return 1;
    ::setenv("ZELKO_ROOT", root, 1);
    // The echo server forks before this process has threads.
    pid_t echo = ::fork();
    if (echo == 0) echoServer();
    gPlayer = ::fork();
    if (gPlayer == 0) playerApp();

    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
    gSelf = dir;
    dir = dir.substr(0, dir.rfind('/'));
    // This program, as a recording endpoint, may hear the virtual microphone.
    {
        std::string entitlements = std::string(root) + "/etc/tavel/entitlements.d";
        if (std::system(("mkdir -p " + entitlements).c_str()) != 0) return 1;
        FILE* f = std::fopen((entitlements + "/bench.plist").c_str(), "w");
        if (!f) return 1;
        std::fprintf(
            f,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>Executable</key><string>%s</string><key>SigningIdentifier</key><string>com.zelko.bench."
            "voice</string><key>Entitlements</key><dict><key>com.zelko.sonivod.voice-input-recording</key>"
            "<true/></dict></dict></plist>\n",
            gSelf.c_str());
        std::fclose(f);
    }
    std::string daemonPath = dir + "/../../media/core/sonivod";
    ::setenv("ZELKO_LOG_FILE", "/var/log/sonivod.log", 1);
    char* args[] = {daemonPath.data(), nullptr};
    pid_t daemon = 0;
    if (::posix_spawn(&daemon, daemonPath.c_str(), nullptr, nullptr, args, environ) != 0) return 1;
    ::unsetenv("ZELKO_LOG_FILE");

    gEcho = connect(kEchoService);
    gDaemon = connect(kSVSonivoServiceName);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    gEcho.reset();
    gDaemon.reset();
    ::kill(daemon, SIGTERM);
    ::kill(echo, SIGTERM);
    ::kill(gPlayer, SIGTERM);
    ::waitpid(gPlayer, nullptr, 0);
    ::waitpid(daemon, nullptr, 0);
    ::waitpid(echo, nullptr, 0);
    std::string cleanup = std::string("rm -rf ") + root;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
