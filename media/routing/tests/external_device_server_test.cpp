// The external-device server in a running sonivod: a remote (a real second process) finds the
// service, connects, sends frames and goes; the daemon's log shows the connection and its
// removal, and a stopped daemon withdraws the service.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "media/client/SVDefines.h"
#include "media/client/SVSharedService.h"
#include "media/client/SVUserSettings.h"
#include "media/client/SVVirtualVoiceInputClient.h"
#include "media/core/SVDVirtualAudioInputServer.h"
#include "media/core/tests/DaemonFixture.h"
#include "media/routing/SVDLocalExternalDeviceRemoteServer.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/log/LogFileRotation.h"
#include "platform/notify/Notify.h"
#include "platform/pairing/Pairing.h"
#include "platform/prefs/Preferences.h"
#include "platform/tavel/Socket.h"
#include "testing/scratch/LoopbackPort.h"

namespace {

using namespace sonivod_testing;

// A daemon with media apps whose log tests wait on.
class RemoteDaemonTest : public MediaAppTest {
  protected:
    // Waits for the daemon's log to hold `text` `count` times.
    bool logShows(const std::string& text, size_t count = 1) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            std::string l = log();
            size_t n = 0;
            for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
            if (n >= count) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
    // Lets this test process ask for the daemon's report; before the daemon starts.
    void entitleSelfToDiagnostics() {
        char* self = ::realpath("/proc/self/exe", nullptr);
        ASSERT_TRUE(self);
        root_.writeFile("/etc/tavel/entitlements.d/self.plist",
                        registryEntry(self, "com.example.diagnostics",
                                      "<key>com.zelko.sonivod.diagnostics</key><true/>"));
        std::free(self);
    }
    // The daemon's report (0xf12).
    std::string report() {
        auto reply = request(message(kSVTavelCollectDiagnosticMessage));
        auto text = reply.getString(kSVTavelDiagnosticKey);
        return text ? std::string(*text) : std::string();
    }
    // The most work blocks and voice audio bytes one remote had waiting at once, as the report
    // gives them.
    std::pair<size_t, size_t> mostQueuedForARemote() {
        const std::string text = report();
        const std::string title = "Most Work Queued For A Remote: ";
        size_t at = text.find(title);
        if (at == std::string::npos) return {SIZE_MAX, SIZE_MAX};
        size_t blocks = 0, bytes = 0;
        if (std::sscanf(text.c_str() + at + title.size(), "%zu blocks, %zu bytes", &blocks, &bytes) != 2)
            return {SIZE_MAX, SIZE_MAX};
        return {blocks, bytes};
    }
    bool noRemoteConnected() {
        return report().find("Connected Devices:\n(None)\n") != std::string::npos;
    }
};

class ExternalDeviceServerTest : public RemoteDaemonTest {
  protected:
    void SetUp() override {
        SVUserSettings::currentSettings().setDeviceSupportsExternalRemoteControl(true);
        startDaemon();
    }
    std::unique_ptr<Child> remote() {
        auto peer = std::make_unique<Child>(buildPath("media/routing/sonivo_external_device_peer"), root_("/peer.log"));
        // The service is announced once the daemon's server started.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            peer->send("browse");
            std::string found = peer->expect("found ");
            if (!found.empty() || std::chrono::steady_clock::now() > deadline) {
                EXPECT_FALSE(found.empty());
                break;
            }
            EXPECT_FALSE(peer->expect("none").empty());
            std::this_thread::sleep_for(20ms);
        }
        peer->send("connect");
        EXPECT_FALSE(peer->expect("connected ").empty());
        return peer;
    }
};

// Counts `text` in the daemon's log.
size_t countIn(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// A daemon whose generic network service is found by an mDNS query to its own responder port,
// with dialogctl standing in for the user who reads the PIN.
class NetworkRemoteTest : public RemoteDaemonTest {
  protected:
    void SetUp() override {
        auto& settings = SVUserSettings::currentSettings();
        settings.setDeviceSupportsExternalRemoteControl(true);
        settings.setBoolValue("shouldInitializeGenericLumoskService", true);
        mdnsPort_ = zelko::testing::releasedLoopbackPort(SOCK_DGRAM);
        platform::prefs::setValue("Port", platform::Value(int64_t{mdnsPort_}),
                                  platform::prefs::Domain("com.zelko.dnssd", platform::prefs::User::Any));
        const std::string tool = buildPath("tools/dialogctl/dialogctl");
        root_.writeFile("/etc/tavel/entitlements.d/dialogctl.plist",
                        registryEntry(tool, platform::dialogs::kServiceSigningIdentifier));
        // The test reads the daemon's report of its network connections.
        root_.writeFile("/etc/tavel/entitlements.d/self.plist",
                        registryEntry(realPath("/proc/self/exe"), "com.example.diagnostics",
                                      "<key>com.zelko.sonivod.diagnostics</key><true/>"));
        user_ = std::make_unique<Child>(tool, root_("/dialogctl.log"));
        ASSERT_EQ(user_->expect("ready"), "ready");
        entitleSelfToDiagnostics();
        startDaemon();
        peer_ = std::make_unique<Child>(buildPath("media/routing/sonivo_external_device_peer"),
                                        root_("/peer.log"));
        // The service is announced once the daemon's server started.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            peer_->send("find");
            // A query that finds nothing says "none" after its tries.
            if (peer_->has("found ", 10000)) {
                std::string found = peer_->expect("found ");
                servicePort_ = static_cast<uint16_t>(std::stoul(found.substr(found.rfind(' ') + 1)));
                break;
            }
            ASSERT_FALSE(peer_->expect("none").empty());
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the network service was not found";
        }
    }
    void TearDown() override {
        peer_.reset();
        DaemonTest::TearDown();
        user_.reset();
    }
    // The local now-playing app, publishing the queue `items`.
    std::unique_ptr<Child> playingApp(const std::string& items) {
        auto a = app("com.example.player");
        a->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:1");
        EXPECT_EQ(errorOf(ask(*a, "0xf001 SVTAVEL_NOWPLAYING_APP_OVERRIDE_ENABLED_KEY=b:1")), "0");
        EXPECT_EQ(errorOf(ask(*a, "0xf005 SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:" + items)), "0");
        return a;
    }
    // The peer pairs over the network service with the PIN dialogctl shows.
    void pairPeer(const std::string& name) {
        peer_->send("connect secure");
        ASSERT_FALSE(peer_->expect("connected ").empty());
        peer_->send("deviceinfo " + name);
        ASSERT_FALSE(peer_->expect("sent").empty());
        peer_->send("pair");
        std::string dialog = user_->expect("dialog ");
        auto first = dialog.find(" | ");
        auto second = dialog.find(" | ", first + 3);
        ASSERT_NE(second, std::string::npos) << dialog;
        ASSERT_FALSE(peer_->expect("pin?").empty());
        peer_->send("pin " + dialog.substr(first + 3, second - first - 3));
        EXPECT_FALSE(peer_->expect("paired").empty());
    }

    // The network services' accept counts, as the daemon's report gives them.
    struct NetworkCounts {
        uint64_t seen = 0, turnedAway = 0, pending = 0, peakPending = 0, maxPending = 0, heldBack = 0;
        bool remotesConnected = true;
    };
    NetworkCounts networkCounts() {
        auto reply = request(message(kSVTavelCollectDiagnosticMessage));
        auto text = reply.getString(kSVTavelDiagnosticKey);
        NetworkCounts counts;
        std::string report = text ? std::string(*text) : std::string();
        auto at = report.find("\nNetwork Connections: ");
        EXPECT_NE(at, std::string::npos) << report;
        if (at == std::string::npos) return counts;
        std::istringstream line(report.substr(at, report.find('\n', at + 1) - at));
        for (std::string word; line >> word;) {
            auto eq = word.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
            uint64_t n = std::strtoull(value.c_str(), nullptr, 10);
            if (key == "seen") counts.seen = n;
            if (key == "turnedAway") counts.turnedAway = n;
            if (key == "pending") counts.pending = n;
            if (key == "heldBackSources") counts.heldBack = n;
            if (key == "peakPending") {
                counts.peakPending = n;
                counts.maxPending = std::strtoull(value.substr(value.find('/') + 1).c_str(), nullptr, 10);
            }
        }
        counts.remotesConnected = report.find("\nConnected Devices:\n(None)\n") == std::string::npos;
        return counts;
    }
    // Waits until the daemon says it handed over `connections` connections, has no accept work
    // queued, no remote connected and no address whose budget is spent: a remote connecting
    // now is the only one it takes.
    NetworkCounts settledAfter(uint64_t connections) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            NetworkCounts counts = networkCounts();
            if (counts.seen >= connections && counts.pending == 0 && counts.heldBack == 0 &&
                !counts.remotesConnected)
                return counts;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "not settled: seen " << counts.seen << " of " << connections << ", pending "
                              << counts.pending << ", held back " << counts.heldBack;
                return counts;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    size_t powerAssertionFiles() {
        size_t n = 0;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(root_("/run/zelko/powerassertions"), error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++n;
        return n;
    }

    uint16_t mdnsPort_ = 0;
    uint16_t servicePort_ = 0;
    std::unique_ptr<Child> user_;
    std::unique_ptr<Child> peer_;
};

// 25 processes open 20 connections each to the network service at once: all but the first few
// are turned away, and afterwards the daemon still answers its local clients and pairs a remote.
TEST_F(NetworkRemoteTest, ABurstOfRemotesTurnedAwayLeavesTheDaemonServing) {
    constexpr int kProcesses = 25, kConnectionsEach = 20;
    int go[2], ready[2], hold[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            ::close(ready[0]);
            ::close(hold[1]);
            // All processes start together, each with all its connections at once.
            char b;
            if (::read(go[0], &b, 1) != 1) ::_exit(1);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(servicePort_);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::vector<pollfd> fds;
            for (int c = 0; c < kConnectionsEach; ++c) {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (fd < 0) continue;
                if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS)
                    fds.push_back({fd, POLLOUT, 0});
            }
            int opened = 0;
            for (auto& f : fds) {
                int error = 0;
                socklen_t length = sizeof error;
                if (::poll(&f, 1, 30000) == 1 &&
                    ::getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                    ++opened;
            }
            char c = opened == kConnectionsEach ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            // Holds them until the test lets go (the pipe's end).
            while (::read(hold[0], &b, 1) > 0) {
            }
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    ::close(go[0]);
    const std::string start(kProcesses, 'g');
    ASSERT_EQ(::write(go[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
    ::close(go[1]);
    ::close(ready[1]);
    ::close(hold[0]);
    int opened = 0;
    for (int p = 0; p < kProcesses; ++p) {
        pollfd w{ready[0], POLLIN, 0};
        char c = 0;
        if (::poll(&w, 1, 30000) != 1 || ::read(ready[0], &c, 1) != 1) break;
        if (c == 'y') ++opened;
    }
    EXPECT_EQ(opened, kProcesses);
    ::close(hold[1]);
    ::close(ready[0]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);

    EXPECT_TRUE(request(message(kSVTavelPingMessage)).isDictionary());
    // Once every connection of the burst was handed over and the ones taken are gone, a remote
    // pairs.
    NetworkCounts counts = settledAfter(kProcesses * kConnectionsEach);
    EXPECT_GT(counts.turnedAway, 0u);
    EXPECT_LE(counts.peakPending, counts.maxPending);
    EXPECT_GT(countIn(log(), " messages refused before verification"), 0u);
    EXPECT_GT(countIn(log(), "Turning away "), 0u);
    pairPeer("Burst");
    EXPECT_TRUE(request(message(kSVTavelPingMessage)).isDictionary());
}

// Processes that connect to the network service and close at once, `each` times apiece (the
// first as another user); returns how many connections were made.
uint64_t connectAndCloseLoop(uint16_t port, int processes, int each) {
    int counts[2];
    if (::pipe2(counts, O_CLOEXEC) != 0) return 0;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(counts[0]);
            if (p == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            uint32_t made = 0;
            for (int c = 0; c < each; ++c) {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) continue;
                if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ++made;
                ::close(fd);
            }
            (void)!::write(counts[1], &made, sizeof made);
            ::_exit(0);
        }
        if (pid > 0) children.push_back(pid);
    }
    ::close(counts[1]);
    uint64_t total = 0;
    uint32_t made = 0;
    while (::read(counts[0], &made, sizeof made) == static_cast<ssize_t>(sizeof made)) total += made;
    ::close(counts[0]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    return total;
}

// Thousands of connections opened and closed at once from four processes cost the daemon no
// power assertion and no accept work past its bound; a paired remote connected meanwhile is
// answered after it, and a new connection of it verifies.
TEST_F(NetworkRemoteTest, AConnectAndCloseLoopCostsNoAssertionAndLeavesRemotesServed) {
    auto player = playingApp("song1,song2");
    pairPeer("Loop");
    const size_t assertionsBefore = powerAssertionFiles();
    const NetworkCounts before = networkCounts();

    const uint64_t made = connectAndCloseLoop(servicePort_, 4, 1000);
    ASSERT_GT(made, 3000u);
    // The paired remote is still answered, and a local client too.
    peer_->send("queue q1 0 2");
    EXPECT_FALSE(peer_->expect("frame type=4 identifier=q1 error=0").empty());
    EXPECT_TRUE(request(message(kSVTavelPingMessage)).isDictionary());
    peer_->send("close");
    ASSERT_FALSE(peer_->expect("closed").empty());

    NetworkCounts after = settledAfter(before.seen + made);
    EXPECT_EQ(after.seen, before.seen + made);
    // Nearly all were turned away at the listener, never more work queued than its bound.
    EXPECT_GE(after.turnedAway - before.turnedAway, made * 9 / 10);
    EXPECT_LE(after.peakPending, after.maxPending);
    EXPECT_EQ(powerAssertionFiles(), assertionsBefore);
    // One line per second of turned-away connections, not one or more each.
    EXPECT_LT(countIn(log(), "Turning away "), 100u);

    peer_->send("connect secure");
    ASSERT_FALSE(peer_->expect("connected ").empty());
    peer_->send("deviceinfo Loop");
    peer_->send("verify");
    ASSERT_FALSE(peer_->expect("paired").empty());
    peer_->send("queue q2 1 1");
    EXPECT_FALSE(peer_->expect("frame type=4 identifier=q2 error=0").empty());
}

// A paired remote asks for the playing app's queue and gets it as a state under its request's
// identifier; a request for an app that is not there gets the error under its identifier.
TEST_F(NetworkRemoteTest, PlaybackQueueRequestsAreAnsweredWithTheAppsQueue) {
    auto player = playingApp("song1,song2,song3");
    pairPeer("Queue");
    peer_->send("queue q1 0 2");
    EXPECT_FALSE(peer_->expect("frame type=4 identifier=q1 error=0").empty());
    EXPECT_EQ(peer_->expect("state "), "state playback=- queue=[song1,song2]");
    peer_->send("queue q2 1 2 com.example.player");
    EXPECT_FALSE(peer_->expect("frame type=4 identifier=q2 error=0").empty());
    EXPECT_EQ(peer_->expect("state "), "state playback=- queue=[song2,song3]");
    peer_->send("queue q3 0 1 com.example.absent");
    std::string refused = peer_->expect("frame type=32 identifier=q3 ");
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(refused.find("error=0 "), std::string::npos) << refused;
}

// While a custom origin is the active one, what a paired remote asks of "now playing" is about
// this device's own: its pause reaches the playing local app, not the custom origin's
// registrant, and its queue request is answered with the local app's queue.
TEST_F(NetworkRemoteTest, ARemoteCommandsAndAsksTheLocalOriginWhileACustomOneIsActive) {
    auto player = playingApp("song1,song2,song3");
    EXPECT_EQ(errorOf(ask(*player, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:1")), "0");
    auto tv = app("com.example.tv", "<key>com.zelko.sonivod.now-playing-control</key><true/>");
    EXPECT_EQ(errorOf(ask(*tv, "0xf019 SVTAVEL_ORIGIN_DATA_KEY=o:77,Living")), "0");
    const std::string onCustom = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:77,4242,com.example.tv,";
    EXPECT_EQ(errorOf(ask(*tv, "0xf00d " + onCustom + " SVTAVEL_PLAYBACK_STATE_KEY=u:1")), "0");
    EXPECT_EQ(errorOf(ask(*tv, "0xf005 " + onCustom + " SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:tv1,tv2")), "0");
    tv->send("oneway 0xf017 SVTAVEL_ORIGIN_DATA_KEY=o:77,Living");
    ASSERT_NE(ask(*tv, "0xf018").find("origin=77"), std::string::npos);
    pairPeer("Custom");

    const std::string command = "message " + std::to_string(kSVTavelRemoteControlCommandMessage) + " ";
    peer_->send("command " + std::to_string(kSVCommandPause) + " c1");
    std::string got = player->expect(command);
    EXPECT_NE(got.find("\"" + std::string(kSVTavelCommandKey) + "\": 1u"), std::string::npos) << got;
    EXPECT_FALSE(peer_->expect("frame type=2 identifier=c1 error=0 ").empty());
    EXPECT_FALSE(tv->has(command, 300));
    // Options that are no property list: refused, and sent nowhere.
    peer_->send("command " + std::to_string(kSVCommandPause) + " c2 0102");
    EXPECT_FALSE(peer_->expect("frame type=1 identifier=c2 error=5 ").empty());

    peer_->send("queue q1 0 2");
    EXPECT_FALSE(peer_->expect("frame type=4 identifier=q1 error=0").empty());
    EXPECT_EQ(peer_->expect("state "), "state playback=- queue=[song1,song2]");
    EXPECT_FALSE(player->has(command, 300));
}

// Lyrics events of a paired remote reach the playing app in order; the one it leaves open is
// ended when it goes, and only that one.
TEST_F(NetworkRemoteTest, LyricsEventsReachTheAppAndTheOpenOneEndsWithTheRemote) {
    auto player = playingApp("song1");
    pairPeer("Lyrics");
    const std::string lyrics = "message " + std::to_string(kSVTavelLyricsEventMessage) + " ";
    // The event as the app reads it: the token (field 1), the start date 1000 (field 2) and, once
    // ended, an end date (field 3).
    auto started = [](const std::string& t) {
        return hexOf({0x0a, static_cast<uint8_t>(t.size())}) +
               hexOf(std::vector<uint8_t>(t.begin(), t.end())) + "110000000000408f40";
    };
    struct Sent {
        const char* line;
        const char* token;
        bool ended;
    };
    for (const Sent& sent : {Sent{"lyrics kept", "kept", false}, Sent{"lyrics shut", "shut", false},
                             Sent{"lyrics shut end", "shut", true}}) {
        peer_->send(sent.line);
        std::string got = player->expect(lyrics);
        EXPECT_NE(got.find(started(sent.token)), std::string::npos) << sent.line << ": " << got;
        EXPECT_EQ(got.find(started(sent.token) + "19") != std::string::npos, sent.ended)
            << sent.line << ": " << got;
    }
    peer_->send("close");
    ASSERT_FALSE(peer_->expect("closed").empty());
    std::string ended = player->expect(lyrics);
    EXPECT_NE(ended.find(started("kept") + "19"), std::string::npos) << ended;
    // The remote's removal, end events included, is done before its next connection is served.
    ASSERT_TRUE(logShows("[ExternalDeviceServer] Removing client: "));
    peer_->send("connect secure");
    ASSERT_FALSE(peer_->expect("connected ").empty());
    peer_->send("deviceinfo Lyrics");
    peer_->send("verify");
    ASSERT_FALSE(peer_->expect("paired").empty());
    peer_->send("lyrics next");
    std::string next = player->expect(lyrics);
    EXPECT_NE(next.find(started("next")), std::string::npos) << next;
}

// A paired remote's device-info update renames its pairing record.
TEST_F(NetworkRemoteTest, DeviceInfoUpdateRenamesThePairing) {
    pairPeer("Before");
    peer_->send("deviceupdate After");
    std::string identifier = peer_->expect("identifier ");
    ASSERT_FALSE(identifier.empty());
    identifier = identifier.substr(std::strlen("identifier "));
    ASSERT_TRUE(platform::pairing::findPeer(identifier));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (platform::pairing::findPeer(identifier)->name != "After" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(platform::pairing::findPeer(identifier)->name, "After");
}

// The lines of the HID sink with usage 4 (the voice key), once there are `count` of them.
std::vector<std::string> voiceKeyEvents(const zelko::testing::ScratchRoot& root, size_t count) {
    std::vector<std::string> found;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
        found.clear();
        std::istringstream lines(root.readFile("/var/run/hid/events"));
        for (std::string line; std::getline(lines, line);)
            if (line.find(" usage=4 ") != std::string::npos) found.push_back(line);
        if (found.size() < count) std::this_thread::sleep_for(10ms);
    }
    return found;
}

// A paired remote's microphone: registered as a virtual voice-input device of the daemon, its
// audio reaches the local recording endpoints, and its voice key names it as the sender.
TEST_F(NetworkRemoteTest, ARemotesMicrophoneReachesTheRecordingEndpoints) {
    registerClient("com.example.recorder", "<key>com.zelko.sonivod.voice-input-recording</key><true/>");
    auto recorder = client();
    recorder->send("send 0xf0000000006 SVTAVEL_VOICE_RECORDING_ENDPOINT_AVAILABLE_KEY=b:1");
    ASSERT_NE(recorder->expect("reply").find("\"SVTAVEL_ERROR_CODE_KEY\": 0u"), std::string::npos);
    pairPeer("Lounge");
    // Without a microphone, audio goes nowhere and the voice key has no sender.
    peer_->send("voice dead 1 1");
    peer_->send("button 12 4 1");
    auto keys = voiceKeyEvents(root_, 1);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_NE(keys[0].find(" sender=0"), std::string::npos) << keys[0];

    peer_->send("microphone Lounge mic");
    std::string answer = peer_->expect("voicedevice ");
    ASSERT_EQ(answer.find(" error=0"), answer.size() - 8) << answer;
    const std::string id =
        answer.substr(answer.find("id=") + 3, answer.find(' ', 12) - answer.find("id=") - 3);
    ASSERT_NE(id, "0");
    EXPECT_FALSE(peer_->expect("frame type=29 identifier=voice error=0").empty());
    // The endpoint hears of the device first, and nothing of the audio sent before it.
    std::string connected = recorder->expect("message ");
    EXPECT_EQ(connected.rfind("message " + std::to_string(kSVTavelVoiceInputDeviceConnectedMessage) + " ", 0),
              0u)
        << connected;

    peer_->send("voice 0a0b0c 77 0.5");
    std::string packet = recorder->expect("message ");
    EXPECT_EQ(packet.rfind("message " + std::to_string(kSVTavelVoiceDataReceivedMessage) + " ", 0), 0u)
        << packet;
    for (const std::string& part :
         {std::string("0a0b0c"), "\"SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY\": " + id + "u",
          std::string("\"SVTAVEL_VOICE_DATA_TIME_KEY\": 77u"),
          std::string("\"SVTAVEL_VOICE_DATA_GAIN_KEY\": 0.5")})
        EXPECT_NE(packet.find(part), std::string::npos) << part << " in " << packet;
    EXPECT_EQ(packet.find("dead"), std::string::npos);

    peer_->send("button 12 4 0");
    keys = voiceKeyEvents(root_, 2);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[1].find(" sender=" + id), std::string::npos) << keys[1];

    // The remote's device goes with the remote.
    peer_->send("close");
    EXPECT_FALSE(peer_->expect("closed").empty());
    std::string gone = recorder->expect("message ");
    EXPECT_EQ(gone.rfind("message " + std::to_string(kSVTavelVoiceInputDeviceDisconnectedMessage) + " ", 0),
              0u)
        << gone;
}

// A remote's microphones are bounded, pending ones counted: a burst past the bound is refused,
// with one line in the log, and another remote still has its own.
TEST_F(NetworkRemoteTest, EachRemoteHasItsOwnBoundedMicrophones) {
    pairPeer("Lounge");
    constexpr size_t kBound = SVDExternalDeviceServerClientConnection::kMaxVirtualVoiceInputDevices;
    constexpr size_t kAsked = kBound + 12;
    for (size_t i = 0; i < kAsked; ++i) peer_->send("microphone Lounge mic");
    const std::string limit = " error=" + std::to_string(kSVErrorCodeLimitReached);
    size_t given = 0, refused = 0;
    for (size_t i = 0; i < kAsked; ++i) {
        std::string answer = peer_->expect("voicedevice ");
        ASSERT_FALSE(answer.empty()) << "answer " << i;
        if (answer.size() > 8 && answer.compare(answer.size() - 8, 8, " error=0") == 0)
            ++given;
        else if (answer.find(limit) != std::string::npos)
            ++refused;
    }
    EXPECT_EQ(given, kBound);
    EXPECT_EQ(refused, kAsked - kBound);
    const std::string l = log();
    EXPECT_EQ(countIn(l, "Refusing voice input devices of"), 1u);
    // Refused before they took any work: the audio-input server never saw them.
    EXPECT_EQ(countIn(l, "devices; refusing another"), 0u);

    // Another remote (the same pairing, a second connection) has microphones of its own.
    auto first = std::move(peer_);
    peer_ =
        std::make_unique<Child>(buildPath("media/routing/sonivo_external_device_peer"), root_("/peer2.log"));
    peer_->send("find");
    ASSERT_FALSE(peer_->expect("found ").empty());
    peer_->send("connect secure");
    ASSERT_FALSE(peer_->expect("connected ").empty());
    peer_->send("deviceinfo Lounge");
    peer_->send("verify");
    ASSERT_FALSE(peer_->expect("paired").empty());
    peer_->send("microphone Kitchen mic");
    std::string answer = peer_->expect("voicedevice ");
    EXPECT_NE(answer.find(" error=0"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("id=0 "), std::string::npos) << answer;
}

// An encrypted remote that never verifies is ended after a few refused messages, whether they
// are messages it may not send yet or pairing messages refused while another remote pairs, and
// its refusals are one line of the log, with their count.
TEST_F(NetworkRemoteTest, AnUnverifiedRemoteIsEndedAfterAFewRefusals) {
    // This remote's pairing waits for its PIN meanwhile.
    peer_->send("connect secure");
    ASSERT_FALSE(peer_->expect("connected ").empty());
    peer_->send("deviceinfo Pairing");
    ASSERT_FALSE(peer_->expect("sent").empty());
    peer_->send("pair");
    ASSERT_FALSE(user_->expect("dialog ").empty());
    ASSERT_FALSE(peer_->expect("pin?").empty());

    const struct {
        const char* frame;
        const char* reason;  // the one line a refused pairing leaves besides the count
    } cases[] = {{"send 1 c", nullptr}, {"send 34 p", "refused: another pairing is in progress"}};
    size_t ended = 0;
    for (const auto& c : cases) {
        Child intruder(buildPath("media/routing/sonivo_external_device_peer"), root_("/intruder.log"));
        intruder.send("find");
        ASSERT_FALSE(intruder.expect("found ").empty()) << c.frame;
        intruder.send("connect secure");
        ASSERT_FALSE(intruder.expect("connected ").empty()) << c.frame;
        intruder.send("deviceinfo Intruder");
        for (int i = 0; i < 50; ++i) intruder.send(c.frame + std::to_string(i));
        EXPECT_FALSE(intruder.expect("disconnected ").empty()) << c.frame;
        ++ended;
        ASSERT_TRUE(logShows("messages refused before verification", ended)) << c.frame;
        const std::string l = log();
        EXPECT_EQ(countIn(l, "messages refused before verification"), ended) << c.frame;
        EXPECT_EQ(countIn(l, ": 4 messages refused before verification"), ended) << c.frame;
        EXPECT_EQ(countIn(l, "client not authorized"), 0u) << c.frame;
        if (c.reason) {
            EXPECT_EQ(countIn(l, c.reason), 1u) << c.frame;
        }
    }
}

// The daemon's figure `field` (VmRSS, VmHWM) in KiB.
long memoryKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// The lines of `log` that name `address` (not a longer port that starts with it).
std::vector<std::string> linesNaming(const std::string& log, const std::string& address) {
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(address);
        if (at != std::string::npos && !std::isdigit(static_cast<unsigned char>(line[at + address.size()])))
            found.push_back(line);
    }
    return found;
}

// A remote of the network service that sends `frames` device-info frames at once and reads
// nothing. Its address, and whether the daemon ended it.
std::pair<std::string, bool> floodWithDeviceInfo(uint16_t port, size_t frames) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return {"", false};
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    // A daemon that neither reads nor ends the remote fails the test rather than hanging it.
    timeval bound{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    SVPairedDevice device;
    device.identifier = "FLOOD";
    device.name = "Flood";
    device.protocolVersion = 1;
    sonivo::protocol::DeviceInfo info;
    SVPairedDeviceToProtocol(device, info);
    const std::string frame = SVProtocolFrameEncode(SVProtocolMessage(kSVProtocolMessageTypeDeviceInfo, info, "info"));
    std::string all;
    all.reserve(frame.size() * frames);
    for (size_t i = 0; i < frames; ++i) all += frame;
    bool ended = false;
    for (size_t sent = 0; sent < all.size();) {
        ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ended = errno == EPIPE || errno == ECONNRESET;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    // All of it taken: the daemon may still end the remote (its end of stream, unread).
    if (!ended) {
        pollfd p{fd, POLLRDHUP, 0};
        ended = ::poll(&p, 1, 30000) == 1;
    }
    ::close(fd);
    return {address, ended};
}

// Remotes that never verify flood the network service with device info and read nothing: each
// is ended after its few messages, the daemon had at most one answer waiting for it, its memory
// stays where it was, each costs one line of the log, and a remote pairs afterwards.
TEST_F(NetworkRemoteTest, ADeviceInfoFloodEndsTheRemoteAfterItsBudget) {
    const long before = memoryKiB(daemonPid(), "VmRSS");
    ASSERT_GT(before, 0);
    const size_t logBefore = log().size();
    constexpr size_t kRemotes = 3;
    std::vector<std::string> addresses;
    for (size_t i = 0; i < kRemotes; ++i) {
        auto [address, ended] = floodWithDeviceInfo(servicePort_, 100000);
        ASSERT_FALSE(address.empty()) << i;
        EXPECT_TRUE(ended) << address;
        addresses.push_back(address);
    }
    ASSERT_TRUE(logShows("ended: too many messages before verification", kRemotes));
    const std::string l = log();
    for (const auto& address : addresses) {
        auto lines = linesNaming(l, address);
        size_t own = 0;
        for (const auto& line : lines)
            if (line.find("[ExternalDeviceServer]") != std::string::npos ||
                line.find("[ExternalClientConnection]") != std::string::npos)
                ++own;
        // The server's summary, besides the listener's note of the accept.
        EXPECT_EQ(own, 1u) << address << "\n" << l.substr(logBefore);
        EXPECT_LE(lines.size(), 2u) << address << "\n" << l.substr(logBefore);
    }
    EXPECT_EQ(countIn(l, "Received device info: Flood"), 0u);
    // Besides those lines, the connection's sleep assertion is two more: well under this.
    EXPECT_LE(l.size() - logBefore, kRemotes * 1536) << l.substr(logBefore);
    EXPECT_LE(mostQueuedForARemote().first, 1u);
    EXPECT_LT(memoryKiB(daemonPid(), "VmHWM") - before, 32 * 1024);
    pairPeer("After");
    EXPECT_TRUE(request(message(kSVTavelPingMessage)).isDictionary());
}

// A paired remote that asks for our device info again and again has one answer waiting at a
// time (the requests meanwhile are answered by it) and is served on.
TEST_F(NetworkRemoteTest, APairedRemotesDeviceInfoRequestsWaitOneAtATime) {
    pairPeer("Lounge");
    peer_->send("deviceinfos 5000 Lounge");
    ASSERT_EQ(peer_->expect("filled "), "filled 5000");
    peer_->send("send 42 after");
    EXPECT_FALSE(peer_->expect("frame type=42 identifier=after error=0").empty());
    EXPECT_LE(mostQueuedForARemote().first, 1u);
    EXPECT_TRUE(peer_->has("frame type=15 identifier=info", 1000));
    // Its device info is the one it paired with: not logged again.
    EXPECT_EQ(countIn(log(), "Received device info: Lounge"), 0u);
}

// A paired remote's voice audio: packets over the bound are dropped before any copy is queued
// (one line says so), and what one remote has waiting stays within its audio bound.
TEST_F(NetworkRemoteTest, OversizedVoiceAudioIsDroppedBeforeItIsQueued) {
    constexpr size_t kMost = SVDVirtualAudioInputServer::kMaxVoiceDataSize;
    registerClient("com.example.recorder", "<key>com.zelko.sonivod.voice-input-recording</key><true/>");
    auto recorder = client();
    recorder->send("send 0xf0000000006 SVTAVEL_VOICE_RECORDING_ENDPOINT_AVAILABLE_KEY=b:1");
    ASSERT_NE(recorder->expect("reply").find("\"SVTAVEL_ERROR_CODE_KEY\": 0u"), std::string::npos);
    pairPeer("Lounge");
    peer_->send("microphone Lounge mic");
    std::string answer = peer_->expect("voicedevice ");
    ASSERT_NE(answer.find(" error=0"), std::string::npos) << answer;
    ASSERT_FALSE(recorder->expect("message " + std::to_string(kSVTavelVoiceInputDeviceConnectedMessage) + " ")
                     .empty());
    const std::string data = "message " + std::to_string(kSVTavelVoiceDataReceivedMessage) + " ";

    peer_->send("voicefill 20 " + std::to_string(2 * kMost));
    ASSERT_FALSE(peer_->expect("filled ").empty());
    peer_->send("voice 0a0b0c 77 0.5");
    // In order: the first audio the recorder hears is the small packet after them.
    std::string packet = recorder->expect(data);
    EXPECT_NE(packet.find("0a0b0c"), std::string::npos) << packet.substr(0, 200);
    EXPECT_LE(mostQueuedForARemote().second, kMost);
    EXPECT_EQ(countIn(log(), "Dropping voice audio of"), 1u);

    // Packets of the largest size pass; what waits is bounded.
    constexpr size_t kPackets = 64;
    peer_->send("voicefill " + std::to_string(kPackets) + " " + std::to_string(kMost));
    ASSERT_FALSE(peer_->expect("filled ").empty());
    // The packets may still wait in the socket after the peer wrote them: the answer to a
    // message sent after them says the daemon has read them all (answered or refused, as the
    // work waiting stands then).
    peer_->send("send 42 read-all");
    ASSERT_FALSE(peer_->expect("frame type=42 identifier=read-all").empty());
    // Those over the bound were dropped as they came; once the rest was heard, the next passes.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (report().find("queuedWork = 0 blocks, 0 bytes") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the remote's audio did not drain";
        std::this_thread::sleep_for(10ms);
    }
    peer_->send("voice 0d0e0f 78 0.5");
    size_t heard = 0;
    for (;;) {
        packet = recorder->expect(data);
        ASSERT_FALSE(packet.empty()) << heard;
        if (packet.find("0d0e0f") != std::string::npos) break;
        ++heard;
    }
    EXPECT_GT(heard, 0u);
    EXPECT_LE(heard, kPackets);
    auto [blocks, bytes] = mostQueuedForARemote();
    EXPECT_GE(bytes, kMost);
    EXPECT_LE(bytes, SVDExternalDeviceServerClientConnection::kMaxQueuedAudioBytes);
    EXPECT_LE(blocks, SVDExternalDeviceServerClientConnection::kMaxQueuedWork);
}

// The game-controller service's interruption ends the input mode for every remote.
TEST_F(NetworkRemoteTest, GameControllerServiceInterruptionResetsTheInputMode) {
    registerClient("com.example.tv", "<key>com.zelko.sonivod.external-device-control</key><true/>");
    auto tv = client();
    pairPeer("Lounge");
    tv->send("send 4026531842 SVTAVEL_GAMECONTROLLER_INPUT_MODE_KEY=u:3");
    EXPECT_FALSE(tv->expect("reply").empty());
    EXPECT_EQ(peer_->expect("inputmode "), "inputmode 3");
    ASSERT_EQ(platform::notify::post(kSVGameControllerDaemonProxyInterrupted), platform::notify::kStatusOK);
    EXPECT_EQ(peer_->expect("inputmode "), "inputmode 0");
    tv->send("send 4026531841");
    EXPECT_NE(tv->expect("reply").find("\"SVTAVEL_GAMECONTROLLER_INPUT_MODE_KEY\": 0u"), std::string::npos);
}

TEST_F(ExternalDeviceServerTest, ARemoteConnectsSendsAndIsRemovedWhenItCloses) {
    auto peer = remote();
    ASSERT_TRUE(logShows("[ExternalDeviceServer] Client connected: "));
    peer->send("deviceinfo Lounge");
    EXPECT_FALSE(peer->expect("sent").empty());
    EXPECT_TRUE(logShows("Received device info: Lounge"));
    // A generic message without a key is acknowledged with its identifier.
    peer->send("send 42 ping");
    EXPECT_FALSE(peer->expect("frame type=42 identifier=ping error=0").empty());
    peer->send("close");
    EXPECT_FALSE(peer->expect("closed").empty());
    EXPECT_TRUE(logShows("[ExternalDeviceServer] Removing client: "));
    // A second remote is taken as well; killed, it is removed just the same, and once.
    auto other = remote();
    ASSERT_TRUE(logShows("[ExternalDeviceServer] Client connected: ", 2));
    other->kill(SIGKILL);
    other->wait();
    EXPECT_TRUE(logShows("[ExternalDeviceServer] Removing client: ", 2));
    EXPECT_TRUE(logShows("[ExternalDeviceServer] Unregistering client dependencies: ", 2));
    // A third remote's removal comes after any second one of the others would have.
    auto marker = remote();
    marker->send("close");
    EXPECT_FALSE(marker->expect("closed").empty());
    ASSERT_TRUE(logShows("[ExternalDeviceServer] Removing client: ", 3));
    std::string l = log();
    size_t removals = 0;
    for (size_t at = l.find("Removing client: "); at != std::string::npos; at = l.find("Removing client: ", at + 1))
        ++removals;
    EXPECT_EQ(removals, 3u);
}

TEST_F(ExternalDeviceServerTest, ARemoteHearsTheEndWhenTheDaemonGoes) {
    auto peer = remote();
    ASSERT_TRUE(logShows("[ExternalDeviceServer] Client connected: "));
    daemon_->kill(SIGTERM);
    daemon_->wait();
    EXPECT_FALSE(peer->expect("disconnected ").empty());
}

// A second sonivod on the root is refused before it touches anything: it exits 1 saying why,
// and the first keeps its sockets and its remotes, and still answers.
TEST_F(ExternalDeviceServerTest, ASecondDaemonOnTheRootIsRefusedAndTouchesNothing) {
    auto peer = remote();
    peer->send("deviceinfo Lounge");
    ASSERT_TRUE(logShows("Received device info: Lounge"));
    auto identity = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? std::pair{st.st_dev, st.st_ino} : std::pair<dev_t, ino_t>{};
    };
    const std::vector<std::string> sockets = {
        platform::tavel::socket::servicePath(kSVSonivoServiceName),
        platform::paths::resolve(SVDLocalExternalDeviceRemoteServer::kServiceSocketPath)};
    std::vector<std::pair<dev_t, ino_t>> before;
    for (const auto& path : sockets) {
        before.push_back(identity(path));
        ASSERT_NE(before.back().second, 0u) << path;
    }

    Child second(buildPath("media/core/sonivod"), root_("/second-sonivod.err"));
    int status = second.waitBounded();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string said = root_.readFile("/second-sonivod.err");
    EXPECT_NE(said.find("sonivod: cannot serve com.zelko.sonivod.tavel: "), std::string::npos) << said;
    EXPECT_NE(said.find("is already served"), std::string::npos) << said;
    // That one line and nothing else: it stopped before its start-up.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

    for (size_t i = 0; i < sockets.size(); ++i) EXPECT_EQ(identity(sockets[i]), before[i]) << sockets[i];
    EXPECT_TRUE(request(message(kSVTavelPingMessage)).isDictionary());
    peer->send("send 42 ping");
    EXPECT_FALSE(peer->expect("frame type=42 identifier=ping error=0").empty());
    auto another = remote();
    EXPECT_TRUE(logShows("[ExternalDeviceServer] Client connected: ", 2));
}

// The local messages of group 0xf0000000: each changing one needs its entitlement (error 7
// otherwise), ids without a handler get no reply.
TEST_F(ExternalDeviceServerTest, LocalMessagesNeedTheirEntitlements) {
    auto refusedOrNothing = [&](uint64_t id) {
        auto m = message(id);
        auto answer = requestOrNothing(m);
        return answer ? answer->getUInt64(kSVTavelErrorCodeKey).value_or(0) : 0;
    };
    // The test process has no entitlements.
    for (uint64_t id : {kSVTavelExternalDeviceSetInputModeMessage, kSVTavelExternalDeviceDeletePairingIdentityMessage,
                        kSVTavelExternalDeviceGetPairedDevicesMessage, kSVTavelExternalDeviceDeletePairedDeviceMessage,
                        kSVTavelExternalDeviceSetLoggingMessage, kSVTavelExternalDeviceTelevisionEndpointMessage,
                        kSVTavelExternalDeviceCustomDataMessage})
        EXPECT_EQ(refusedOrNothing(id), kSVErrorCodeNotEntitled) << std::hex << id;
    EXPECT_FALSE(requestOrNothing(message(0xf0000007)));
    EXPECT_FALSE(requestOrNothing(message(0xf000000b)));
    auto mode = request(message(kSVTavelExternalDeviceGetInputModeMessage));
    EXPECT_EQ(mode.getUInt64(kSVTavelGameControllerInputModeKey).value_or(99), 0u);
}

TEST_F(ExternalDeviceServerTest, EntitledClientSetsTheModeAndHearsRemotesCustomData) {
    registerClient("com.example.tv",
                   "<key>com.zelko.sonivod.external-device-control</key><true/>"
                   "<key>com.zelko.sonivod.external-device-pairing</key><true/>");
    auto c = client();
    c->send("send 4026531842 SVTAVEL_GAMECONTROLLER_INPUT_MODE_KEY=u:3");
    EXPECT_FALSE(c->expect("reply").empty());
    c->send("send 4026531841");
    EXPECT_NE(c->expect("reply").find("\"SVTAVEL_GAMECONTROLLER_INPUT_MODE_KEY\": 3u"), std::string::npos);
    // No pairing store to remove from: error 1.
    c->send("send 4026531845 SVTAVEL_PAIRED_EXTERNAL_DEVICE=s:peer");
    EXPECT_NE(c->expect("reply").find("\"SVTAVEL_ERROR_CODE_KEY\": 1u"), std::string::npos);
    c->send("oneway 4026531849 SVTAVEL_TELEVISION_ENDPOINT_AVAILABLE_KEY=b:1");
    EXPECT_FALSE(c->expect("sent").empty());
    ASSERT_TRUE(logShows("[ExternalDeviceServer] Adding television endpoint"));
    auto peer = remote();
    peer->send("deviceinfo Lounge");
    EXPECT_FALSE(peer->expect("sent").empty());
    peer->send("generic hello world g1");
    EXPECT_FALSE(peer->expect("sent").empty());
    std::string forwarded = c->expect("message 4026531850");
    EXPECT_NE(forwarded.find("hello"), std::string::npos) << forwarded;
    // The endpoint's custom data reaches the remote as a generic message.
    c->send("oneway 4026531850 SVTAVEL_CUSTOM_DATA_NAME_KEY=s:back SVTAVEL_CUSTOM_DATA_KEY=x:6869");
    EXPECT_FALSE(peer->expect("frame type=42").empty());
}

// 0xf0000006 switches the process's protocol-message logger: each frame a remote sends and each
// one it is sent are logged by identifier while it is on, and none while it is off.
TEST_F(ExternalDeviceServerTest, MessageLoggingSwitchesTheProtocolMessageLogger) {
    registerClient("com.example.diagnostics", "<key>com.zelko.sonivod.diagnostics</key><true/>");
    auto c = client();
    auto peer = remote();
    peer->send("deviceinfo Lounge");
    EXPECT_FALSE(peer->expect("sent").empty());
    ASSERT_TRUE(logShows("Received device info: Lounge"));
    auto setLogging = [&](bool on) {
        c->send(std::string("oneway 4026531846 SVTAVEL_EXTERNAL_DEVICE_LOGGING_KEY=b:") + (on ? "1" : "0"));
        EXPECT_FALSE(c->expect("sent").empty());
        // Answered on the main queue after the switch, so the switch has happened.
        c->send("send 4026531841");
        EXPECT_FALSE(c->expect("reply").empty());
    };
    auto ping = [&](const std::string& identifier) {
        peer->send("send 42 " + identifier);
        EXPECT_FALSE(peer->expect("frame type=42 identifier=" + identifier + " error=0").empty());
    };
    ping("before");
    setLogging(true);
    ping("during");
    setLogging(false);
    ping("after");
    std::string l = log();
    EXPECT_EQ(countIn(l, "id \"before\""), 0u);
    EXPECT_NE(l.find("[ProtocolMessage] <- "), std::string::npos) << l;
    EXPECT_NE(l.find("[ProtocolMessage] -> "), std::string::npos) << l;
    EXPECT_EQ(countIn(l, "type 42 id \"during\""), 2u) << l;
    EXPECT_EQ(countIn(l, "id \"after\""), 0u);
}

// A daemon that writes its log to the file it is named, as the run starts it.
class DaemonLogFileTest : public ExternalDeviceServerTest {
  protected:
    void SetUp() override {
        // Only the daemon: the programs the test starts later log to their standard error.
        ::setenv("ZELKO_LOG_FILE", "/var/log/sonivod.log", 1);
        ExternalDeviceServerTest::SetUp();
        ::unsetenv("ZELKO_LOG_FILE");
    }
};

// The daemon's log file rotates by size: a remote's frames, logged by identifier while message
// logging is on, take it past its size; the older records move to ".1", the newest stay.
TEST_F(DaemonLogFileTest, TheLogFileRotatesWhenARemoteFillsIt) {
    registerClient("com.example.diagnostics", "<key>com.zelko.sonivod.diagnostics</key><true/>");
    auto c = client();
    auto peer = remote();
    peer->send("deviceinfo Lounge");
    EXPECT_FALSE(peer->expect("sent").empty());
    c->send("oneway 4026531846 SVTAVEL_EXTERNAL_DEVICE_LOGGING_KEY=b:1");
    EXPECT_FALSE(c->expect("sent").empty());
    c->send("send 4026531841");
    EXPECT_FALSE(c->expect("reply").empty());
    const size_t most = platform::log::LogFileRotation{}.size;
    const std::string padding(2000, 'p');
    // Each frame and its answer are logged with the identifier: past the size, not twice it.
    const size_t frames = most / (2 * padding.size()) + 200;
    auto identifier = [&](size_t i) { return "f" + std::to_string(i) + padding; };
    for (size_t i = 0; i < frames; ++i) {
        peer->send("send 42 " + identifier(i));
        // The answers are read as they come, so that neither pipe fills.
        if (i % 16 == 15 || i + 1 == frames) {
            ASSERT_FALSE(peer->expect("frame type=42 identifier=" + identifier(i) + " error=0").empty()) << i;
        }
    }
    // An answer is logged before it is sent.
    const std::string newest = root_.readFile("/var/log/sonivod.log");
    const std::string older = root_.readFile("/var/log/sonivod.log.1");
    EXPECT_LE(newest.size(), most);
    EXPECT_LE(older.size(), most);
    EXPECT_GT(older.size(), most / 2);
    const std::string first = "type 42 id \"" + identifier(0) + "\"";
    const std::string last = "type 42 id \"" + identifier(frames - 1) + "\"";
    EXPECT_NE(older.find(first), std::string::npos);
    EXPECT_EQ(newest.find(first), std::string::npos);
    EXPECT_NE(newest.find(last), std::string::npos);
    EXPECT_EQ(older.find(last), std::string::npos);
}

// The daemon's report (0xf12) for a client entitled to it, with and without the external-device
// server.
class DiagnosticReportTest : public ExternalDeviceServerTest {
  protected:
    void SetUp() override {}
    void start(bool externalDevices) {
        entitleSelfToDiagnostics();
        SVUserSettings::currentSettings().setDeviceSupportsExternalRemoteControl(externalDevices);
        startDaemon();
    }
    static std::string section(const char* title) { return std::string("\n") + title + "\n" + std::string(80, '-') + "\n\n"; }
};

TEST_F(DiagnosticReportTest, WithoutTheServerItsSectionIsThereAndEmpty) {
    start(false);
    std::string text = report();
    EXPECT_EQ(text.rfind("Sonivo Diagnostic\nCollected at: ", 0), 0u) << text;
    // This test's own connection is a client.
    EXPECT_NE(text.find(std::string(80, '=') + "\n\nActive Clients:\nprocessName: "), std::string::npos) << text;
    EXPECT_NE(text.find(section("External Device Server") + "Connected Devices:\n(None)\n\nTelevision Endpoints:\n(None)\n"),
              std::string::npos)
        << text;
    for (const char* title : {"Now Playing Server", "Remote Control Server", "Browsable Content Server",
                              "Routing Server", "Hosted Routing", "Virtual Audio Server", "Transaction Server"})
        EXPECT_NE(text.find(section(title)), std::string::npos) << title;
    EXPECT_NE(text.find("Queued \"Initiate Playback\" Messages:\n(None)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Run Assertions:\n(None)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Daemon Client: "), std::string::npos) << text;
    EXPECT_NE(text.find("Transaction Wait Duration: 0.500000 seconds\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Playback State"), std::string::npos);
    EXPECT_NE(log().find("** Diagnostic Complete **"), std::string::npos);
    EXPECT_EQ(log().find("** Collecting Diagnostic for External Device Server **"), std::string::npos);
}

TEST_F(DiagnosticReportTest, WithTheServerItListsConnectedRemotes) {
    start(true);
    auto peer = remote();
    peer->send("deviceinfo Lounge");
    EXPECT_FALSE(peer->expect("sent").empty());
    ASSERT_TRUE(logShows("Received device info: Lounge"));
    std::string text = report();
    size_t at = text.find(section("External Device Server") + "Connected Devices:\n");
    size_t end = text.find("\nTelevision Endpoints:\n", at);
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_NE(end, std::string::npos) << text;
    std::string devices = text.substr(at, end - at);
    EXPECT_NE(devices.find("name=Lounge"), std::string::npos) << devices;
    EXPECT_EQ(devices.find("(None)"), std::string::npos) << devices;
    EXPECT_NE(log().find("** Collecting Diagnostic for External Device Server **"), std::string::npos);
}

// 0xf000b names this device's pairing identity: the one the pairing store keeps.
TEST_F(ExternalDeviceServerTest, LocalReceiverPairingIdentityIsThePairingStoresOwn) {
    auto reply = request(message(kSVTavelGetLocalReceiverPairingIdentityMessage));
    auto given = reply.getString(kSVTavelPairingIdentityStringKey);
    ASSERT_TRUE(given);
    auto stored = platform::pairing::copyLocalIdentity(false, nullptr);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(*given), stored->identifier);
    EXPECT_EQ(std::string(*request(message(kSVTavelGetLocalReceiverPairingIdentityMessage))
                               .getString(kSVTavelPairingIdentityStringKey)),
              stored->identifier);
}

// The voice-input device client of the library against the daemon's virtual voice-input
// server: what a connection registers for its remote's microphone.
class VoiceInputClientTest : public DaemonTest {
  protected:
    void SetUp() override {
        startDaemon();
        SVGetSharedService()->disconnect();
    }
    void TearDown() override {
        SVGetSharedService()->disconnect();
        DaemonTest::TearDown();
    }
};

TEST_F(VoiceInputClientTest, DevicesAreRegisteredBoundedAndUnregisteredOnce) {
    SVVirtualVoiceInputDeviceDescriptor descriptor;
    descriptor.name = "Remote microphone";
    std::vector<uint32_t> ids;
    for (;;) {
        int64_t error = -1;
        uint32_t id = SVVirtualVoiceInputRegisterDevice(descriptor, &error);
        if (id == 0) {
            EXPECT_EQ(error, kSVErrorCodeLimitReached);
            break;
        }
        EXPECT_EQ(error, kSVErrorCodeNoError);
        ids.push_back(id);
        ASSERT_LE(ids.size(), 64u);
    }
    ASSERT_FALSE(ids.empty());
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
    EXPECT_TRUE(SVVirtualVoiceInputUnregisterDevice(ids[0]));
    EXPECT_FALSE(SVVirtualVoiceInputUnregisterDevice(ids[0]));
    // Room again for one.
    EXPECT_NE(SVVirtualVoiceInputRegisterDevice(descriptor), 0u);
}

}  // namespace
