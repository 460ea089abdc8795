// The now-playing state observer inside a root built in this process: a media app (a real
// process) publishes its state, the root tells its clients, among them this process's own
// client of itself, and the observer hands the local origin's changes on.
#include <atomic>
#include <future>

#include "media/client/SVDefines.h"
#include "media/client/SVSharedService.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/tests/DaemonFixture.h"
#include "media/routing/SVDLocalExternalDeviceRemoteServer.h"
#include "media/routing/SVDNowPlayingStateObserver.h"
#include "platform/runloop/RunLoop.h"
#include "platform/tavel/Socket.h"

namespace {

using namespace sonivod_testing;
using platform::notify::NotificationCenter;

struct Recorder : SVDNowPlayingStateObserverDelegate {
    std::atomic<int> playStates{0}, volume{0};
    std::atomic<uint32_t> lastState{0};
    void didReceivePlayStateChange(SVDNowPlayingStateObserver&, const SVNowPlayingState& state,
                                   bool) override {
        lastState = state.playbackState;
        ++playStates;
    }
    void didReceiveVolumeControlCapabilitiesChange(SVDNowPlayingStateObserver&, int32_t) override {
        ++volume;
    }
};

template <class Done>
bool pumpUntil(Done done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::runloop::RunLoop::main()->runFor(5ms);
    }
    return true;
}

class StateObserverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SVDSonivoServer::resetSharedInstance();
        SVGetSharedService()->disconnect();
        server_ = SVDSonivoServer::server();
        server_->start();
        observer_ = SVDNowPlayingStateObserver::create();
        observer_->setDelegate(recorder_);
        // Every playback-state change this process's centre sees, observed or not.
        seenToken_ = NotificationCenter::defaultCenter().addObserver(
            kSVSonivoPlayerPlaybackStateDidChangeNotification, nullptr, nullptr,
            [this](const platform::notify::Notification&) { ++seen_; });
        const std::string program = root_("/Applications/com.example.player");
        platform::paths::makeDirectories(root_("/Applications"));
        ASSERT_EQ(std::system(("cp " + buildPath("media/core/sonivo_test_client") + " " + program).c_str()),
                  0);
        root_.writeFile("/etc/tavel/entitlements.d/player.plist",
                        registryEntry(program, "com.example.player"));
        app_ = std::make_unique<Child>(program);
        ASSERT_FALSE(served("ready").empty());
    }
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(seenToken_);
        app_.reset();
        observer_.reset();
        server_.reset();
        SVDSonivoServer::resetSharedInstance();
        SVGetSharedService()->disconnect();
    }
    std::string served(const std::string& prefix) {
        auto line = std::async(std::launch::async, [&] { return app_->expect(prefix); });
        pumpUntil([&] { return line.wait_for(0ms) == std::future_status::ready; });
        return line.get();
    }
    // The app reports `state` for `path`; returns once this process's centre has seen it.
    void publish(uint32_t state) {
        int before = seen_;
        app_->send("send 0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:" + std::to_string(state));
        served("reply");
        ASSERT_TRUE(pumpUntil([&] { return seen_ > before; }));
    }
    std::shared_ptr<SVDSonivoServer> server_;
    std::shared_ptr<SVDNowPlayingStateObserver> observer_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::unique_ptr<Child> app_;
    std::atomic<int> seen_{0};
    uint64_t seenToken_ = 0;
    zelko::testing::ScratchRoot root_;
};

TEST_F(StateObserverTest, CountsSubscriptionsAndObservesWhileAnyRemain) {
    // A stop before any begin leaves the count at 0; a third source counts nothing.
    observer_->stopReceivingUpdatesForSource(1);
    observer_->beginReceivingUpdatesForSource(3);
    EXPECT_EQ(observer_->registeredForNowPlayingCount(), 0u);
    EXPECT_EQ(observer_->registeredForVolumeAvailabilityCount(), 0u);
    // Connects this process's client, so the root's notifications reach the centre.
    observer_->beginReceivingUpdatesForSource(1);
    observer_->beginReceivingUpdatesForSource(1);
    observer_->stopReceivingUpdatesForSource(1);
    EXPECT_EQ(observer_->registeredForNowPlayingCount(), 1u);
    publish(1);
    EXPECT_TRUE(pumpUntil([&] { return recorder_->playStates == 1; }));
    EXPECT_EQ(recorder_->lastState, 1u);
    observer_->stopReceivingUpdatesForSource(1);
    publish(2);
    EXPECT_EQ(recorder_->playStates, 1);
    observer_->stopReceivingUpdatesForSource(1);
    EXPECT_EQ(observer_->registeredForNowPlayingCount(), 0u);
}

TEST_F(StateObserverTest, BothSourcesHearAVolumeChangeTwice) {
    observer_->beginReceivingUpdatesForSource(1);
    observer_->beginReceivingUpdatesForSource(2);
    SVPlayerPath local;
    local.origin = SVOrigin::localOrigin();
    platform::Value info(platform::Value::Dictionary{});
    SVPlayerPathAddToUserInfo(info, local);
    NotificationCenter::defaultCenter().post(
        kSVSonivoPickedRouteVolumeControlAvailabilityDidChangeNotification, nullptr, info);
    EXPECT_EQ(recorder_->volume, 2);
    observer_->stopReceivingUpdatesForSource(2);
    NotificationCenter::defaultCenter().post(
        kSVSonivoPickedRouteVolumeControlAvailabilityDidChangeNotification, nullptr, info);
    EXPECT_EQ(recorder_->volume, 3);
}

struct FrameRecorder : SVExternalClientConnectionDelegate {
    void clientConnectionDidReceiveMessage(SVExternalClientConnection&, const SVProtocolMessage& m) override {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(m);
    }
    std::vector<SVProtocolMessage> ofType(uint32_t type) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<SVProtocolMessage> out;
        for (const auto& f : frames)
            if (f.type == type) out.push_back(f);
        return out;
    }
    std::mutex mutex;
    std::vector<SVProtocolMessage> frames;
};

// A remote on the server's streaming service, subscribed to now playing, hears the media app's
// playback state as the app publishes it.
TEST_F(StateObserverTest, ASubscribedRemoteHearsTheAppsPlaybackState) {
    auto server = SVDLocalExternalDeviceRemoteServer::create(nullptr, nullptr);
    server->start();
    SVRunLoopThread thread("test.remote");
    auto remote = std::make_shared<SVExternalClientConnection>(
        platform::streams::StreamPair::withSocket(platform::tavel::socket::connectTo(server->servicePath())),
        thread.loop());
    auto recorder = std::make_shared<FrameRecorder>();
    remote->setCryptoEnabled(false);
    remote->setDelegate(recorder);
    ASSERT_TRUE(remote->start());
    SVPairedDevice device;
    device.identifier = "remote";
    device.protocolVersion = 1;
    device.supportsSharedQueue = true;
    device.sharedQueueVersion = 2;
    sonivo::protocol::DeviceInfo info;
    SVPairedDeviceToProtocol(device, info);
    remote->sendMessage(SVProtocolMessage(kSVProtocolMessageTypeDeviceInfoUpdate, info));
    sonivo::protocol::ClientUpdatesConfig config;
    config.set_now_playing_updates(true);
    remote->sendMessage(SVProtocolMessage(kSVProtocolMessageTypeClientUpdatesConfig, config, "sub"));
    ASSERT_TRUE(pumpUntil([&] { return !recorder->ofType(kSVProtocolMessageTypeClientUpdatesConfig).empty(); }));
    EXPECT_EQ(server->stateObserver()->registeredForNowPlayingCount(), 1u);

    publish(1);
    auto playing = [&] {
        for (const auto& f : recorder->ofType(kSVProtocolMessageTypeSetState)) {
            sonivo::protocol::SetState state;
            if (f.decode(state) && state.has_playback_state() && state.playback_state() == 1) return true;
        }
        return false;
    };
    EXPECT_TRUE(pumpUntil(playing));
    remote->close();
    server->stop();
}

}  // namespace
