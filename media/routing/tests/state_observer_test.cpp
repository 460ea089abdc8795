// The now-playing state observer inside a root built in this process: a media app (a real
// process) publishes its state, the root tells its clients, among them this process's own
// client of itself, and the observer hands the local origin's changes on.
#include <atomic>
#include <future>

#include "media/client/SVDefines.h"
#include "media/client/SVSharedService.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/tests/DaemonFixture.h"
#include "media/routing/SVDNowPlayingStateObserver.h"
#include "platform/runloop/RunLoop.h"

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

}  // namespace
