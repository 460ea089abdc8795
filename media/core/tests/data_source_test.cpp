#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/core/SVDNowPlayingDataSource.h"
#include "platform/audio/SystemController.h"
#include "platform/telephony/CallObserver.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
using platform::audio::SystemController;

struct SourceRecorder : SVDNowPlayingDataSourceDelegate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    void add(const char* e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
        changed.notify_all();
    }
    void nowPlayingApplicationDidChange(SVDNowPlayingDataSource&) override { add("app"); }
    void nowPlayingApplicationPlaybackStateDidChange(SVDNowPlayingDataSource&) override { add("playing"); }
    void anyApplicationPlaybackStateDidChange(SVDNowPlayingDataSource&) override { add("any"); }
    // Waits until `count` callbacks came in; the list as it then stands.
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 5s, [&] { return events.size() >= count; });
        return events;
    }
};

Value route(const std::string& name) {
    Value r(Value::Dictionary{});
    r.setValue(SVDMediaServerNowPlayingDataSource::kRouteNameKey, Value(name));
    return r;
}

struct DataSourceTest : ::testing::Test {
    zelko::testing::ScratchRoot root;
    std::shared_ptr<SourceRecorder> recorder = std::make_shared<SourceRecorder>();
    void publish(const char* attribute, const Value& value) {
        ASSERT_TRUE(SystemController::shared().publishAttribute(attribute, value));
    }
    std::shared_ptr<SVDMediaServerNowPlayingDataSource> make() {
        auto source = SVDMediaServerNowPlayingDataSource::create();
        source->setDelegate(recorder);
        return source;
    }
};

TEST_F(DataSourceTest, TheProcessIsLookedUpOnceAndFallsBackToTheControllersPid) {
    publish(platform::audio::kNowPlayingAppDisplayIDAttribute, Value("com.example.notrunning"));
    publish(platform::audio::kNowPlayingAppPIDAttribute, Value(int64_t(4321)));
    auto source = make();
    EXPECT_EQ(source->nowPlayingApplicationDisplayID(), "com.example.notrunning");
    EXPECT_EQ(source->nowPlayingApplicationPID(), 4321);
    EXPECT_EQ(source->nowPlayingApplicationPID(), 4321);
    EXPECT_EQ(source->processLookups(), 1u);

    // An app change empties the cache: the next read looks up again.
    publish(platform::audio::kNowPlayingAppDisplayIDAttribute, Value("com.zelko.mediaserver.music"));
    publish(platform::audio::kNowPlayingAppIsPlayingAttribute, Value(true));
    publish(platform::audio::kNowPlayingAppPIDAttribute, Value(int64_t(99)));
    recorder->waitFor(2);
    EXPECT_EQ(source->nowPlayingApplicationDisplayID(), "com.zelko.Music");  // the internal name is mapped
    EXPECT_EQ(source->nowPlayingApplicationPID(), 99);
    EXPECT_EQ(source->processLookups(), 2u);
    EXPECT_TRUE(source->nowPlayingApplicationIsPlaying());
}

TEST_F(DataSourceTest, AnyAppPlaysOnlyThroughTheCountedRouteAndNeverDuringACall) {
    auto source = make();
    EXPECT_FALSE(source->anyApplicationIsPlaying());  // no report yet
    struct Case {
        const char* route;
        bool call;
        bool expected;
    };
    size_t seen = 0;
    for (const Case& c : {Case{"HeadphonesBT", false, true}, Case{"Speaker", false, false},
                          Case{"HeadphonesBT", true, false}}) {
        ASSERT_TRUE(platform::telephony::CallObserver::publishCalls(
            c.call ? std::vector<platform::telephony::Call>{{"call-1", false}}
                   : std::vector<platform::telephony::Call>{}));
        publish(platform::audio::kPickedRouteAttribute, route(c.route));
        // Every report is announced, whatever its value; the route is read with it.
        publish(platform::audio::kSomeClientIsPlayingAttribute, Value(true));
        EXPECT_EQ(recorder->waitFor(++seen).size(), seen);
        EXPECT_EQ(source->anyApplicationIsPlaying(), c.expected) << c.route << " " << c.call;
    }
}

TEST_F(DataSourceTest, AccessoryCommandsFollowTheIgnoreAttribute) {
    auto source = make();
    EXPECT_TRUE(source->shouldSendCommand(true));  // attribute missing
    publish(platform::audio::kShouldIgnorePlayCommandsFromAccessoryAttribute, Value(true));
    EXPECT_FALSE(source->shouldSendCommand(true));
    EXPECT_TRUE(source->shouldSendCommand(false));
    publish(platform::audio::kShouldIgnorePlayCommandsFromAccessoryAttribute, Value(false));
    EXPECT_TRUE(source->shouldSendCommand(true));
    publish(platform::audio::kNowPlayingAppIsInterruptedAttribute, Value(true));
    EXPECT_TRUE(source->nowPlayingApplicationIsInterrupted());
}

TEST_F(DataSourceTest, AMediaServicesResetEmptiesTheCacheAndReportsTwice) {
    publish(platform::audio::kNowPlayingAppDisplayIDAttribute, Value("com.example.app"));
    publish(platform::audio::kNowPlayingAppIsPlayingAttribute, Value(true));
    auto source = make();
    EXPECT_TRUE(source->nowPlayingApplicationIsPlaying());
    source->setCachedAnyAppPlaybackState(SVDAnyAppPlaybackState{true, route("HeadphonesBT")});
    SystemController::postMediaServicesWereReset();
    EXPECT_EQ(recorder->waitFor(2), (std::vector<std::string>{"app", "playing"}));
    EXPECT_FALSE(source->nowPlayingApplicationIsPlaying());
    EXPECT_FALSE(source->cachedAnyAppPlaybackState());
    // Observing again after the reset.
    publish(platform::audio::kNowPlayingAppIsPlayingAttribute, Value(false));
    EXPECT_EQ(recorder->waitFor(3).size(), 3u);
}

}  // namespace
