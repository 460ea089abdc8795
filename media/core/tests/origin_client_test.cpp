/*
 * Drives one SVDNowPlayingOriginClient directly and checks which client it holds as active and
 * what it reports to its delegate. The fixture gives every test a fresh origin and a recorder that
 * turns each callback into a line of text, so a test can compare a whole sequence of reports,
 * order included. A test registers clients by pid and id, changes an input and reads the lines.
 * Where set-up itself causes reports, the lines are cleared first, so that what remains belongs to
 * the step under test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "media/core/SVDNowPlayingOriginClient.h"
#include "media/core/SVDSonivoClient.h"
#include "media/core/SVDUtilities.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"

namespace {

struct OriginRecorder : SVDNowPlayingOriginClientDelegate {
    std::vector<std::string> events;
    // A null client becomes "none", so a change from or to no active client still gives a
    // comparable line, such as "active none->com.zelko.Music".
    static std::string name(const std::shared_ptr<SVDNowPlayingClient>& c) {
        return c ? c->displayID() : "none";
    }
    void activeNowPlayingClientDidChange(SVDNowPlayingOriginClient&,
                                         const std::shared_ptr<SVDNowPlayingClient>& from,
                                         const std::shared_ptr<SVDNowPlayingClient>& to) override {
        events.push_back("active " + name(from) + "->" + name(to));
    }
    void anyAppIsPlayingDidChange(SVDNowPlayingOriginClient&, bool playing, const SVOrigin&) override {
        events.push_back(std::string("anyApp ") + (playing ? "1" : "0"));
    }
    void clientDidRegister(SVDNowPlayingOriginClient&, const std::shared_ptr<SVDNowPlayingClient>& c,
                           const SVPlayerPath&) override {
        events.push_back("register " + name(c));
    }
    void clientDidUnregister(SVDNowPlayingOriginClient&, const std::shared_ptr<SVDNowPlayingClient>& c,
                             const SVPlayerPath&) override {
        events.push_back("unregister " + name(c));
    }
    void currentRouteVolumeControlCapabilitiesDidChange(SVDNowPlayingOriginClient&, int32_t flags) override {
        events.push_back("volume " + std::to_string(flags));
    }
};

// A data source whose answers the test sets.
struct FixedSource : SVDNowPlayingDataSource {
    pid_t pid = 0;
    std::optional<std::string> displayID;
    bool playing = false, interrupted = false, anyPlaying = false;
    bool nowPlayingApplicationIsPlaying() override { return playing; }
    bool nowPlayingApplicationIsInterrupted() override { return interrupted; }
    bool anyApplicationIsPlaying() override { return anyPlaying; }
    std::optional<std::string> nowPlayingApplicationDisplayID() override { return displayID; }
    pid_t nowPlayingApplicationPID() override { return pid; }
};

// The id doubles as the display name. Pid 0 is passed for an app known by its id alone.
SVNowPlayingClientRecord app(pid_t pid, const std::string& id) {
    SVNowPlayingClientRecord r;
    r.processIdentifier = pid;
    r.bundleIdentifier = id;
    r.displayName = id;
    return r;
}

SVOrigin remoteOrigin() {
    return SVOrigin{77, "Remote", 1};
}

struct OriginClientTest : ::testing::Test {
    std::shared_ptr<SVDNowPlayingOriginClient> origin =
        SVDNowPlayingOriginClient::initWithOrigin(remoteOrigin());
    // The fixture keeps its own reference, so the recorder lives through the test however the
    // origin holds its delegate.
    std::shared_ptr<OriginRecorder> recorder = std::make_shared<OriginRecorder>();
    void SetUp() override {
        origin->setDelegate(recorder);
        // Apps named by activities here never run: do not wait long for them.
        SVDUtilityTimeoutsForTesting().waitForApplication = std::chrono::milliseconds(20);
    }
    // The timeouts are shared by the whole process, so the 20 ms set above would carry over into
    // later tests unless the defaults were put back.
    void TearDown() override { SVDUtilityTimeoutsForTesting() = SVDUtilityTimeouts{}; }
    // Makes the asynchronous setActivity look synchronous: it polls until the completion has run,
    // for up to 500 rounds of 10 ms, about 5 s. The flag is atomic because the completion may run
    // on another thread. A failed ASSERT leaves only this helper; the calling test goes on.
    void applyActivity(const std::optional<SVApplicationActivity>& activity) {
        std::atomic<bool> applied{false};
        origin->setActivity(activity, [&] { applied = true; });
        for (int i = 0; i < 500 && !applied; ++i) usleep(10000);
        ASSERT_TRUE(applied);
    }
};

// Sets all four sources of the active client, weakest first, then takes them away strongest first.
// Each removal must uncover exactly the next one down, which proves the whole order of precedence.
TEST_F(OriginClientTest, TheActiveClientFollowsOverrideThenActivityThenExplicitThenInferred) {
    auto explicitApp = origin->nowPlayingClientForClient(app(11, "explicit"));
    auto inferred = origin->nowPlayingClientForClient(app(12, "inferred"));
    origin->setInferredNowPlayingClient(inferred);
    origin->setNowPlayingClient(explicitApp);
    SVApplicationActivity activity;
    activity.identifier = "act";
    activity.primaryApplicationDisplayID = "activity";
    // Made before the activity is applied, so that the test holds the very object the activity
    // should resolve to and can compare pointers later.
    auto activityApp = origin->nowPlayingClientForClient(app(0, "activity"));
    applyActivity(activity);
    // A connected client of this very process stands for the override: the accepted side of a
    // connection to an anonymous listener.
    auto queue = platform::queue::Queue::createSerial("origin-test");
    auto listener = platform::tavel::Connection::createAnonymousListener(queue);
    // Hands the accepted peer from the listener's handler, which runs on the queue, to the test's
    // thread. A promise takes one value only, which fits the single connection made here.
    std::promise<std::shared_ptr<platform::tavel::Connection>> accepted;
    listener->setEventHandler([&](const platform::tavel::Object& e) {
        if (auto peer = e.asConnection()) accepted.set_value(peer);
    });
    listener->resume();
    auto connection = platform::tavel::Connection::createFromEndpoint(listener->createEndpoint(), queue);
    connection->setEventHandler([](const platform::tavel::Object&) {});
    connection->resume();
    connection->send(platform::tavel::Object::dictionary());
    // get() blocks until the listener's handler has seen the peer, so both resumes and the send
    // have to come before it.
    auto overrider = SVDSonivoClient::create(accepted.get_future().get(), std::string("override"));
    recorder->events.clear();

    origin->setOverrideClient(overrider);
    const auto overrideApp = origin->activeNowPlayingClient();
    ASSERT_TRUE(overrideApp);
    // Both ends of the connection are in this process, so the override's pid is the test's own.
    EXPECT_EQ(overrideApp->pid(), ::getpid());
    EXPECT_EQ(recorder->events.size(), 2u);  // its registration, then one change
    // rfind from position 0 is a prefix check. The name after the arrow is left open, since the
    // test does not fix the display ID of the override's client.
    EXPECT_EQ(recorder->events[1].rfind("active activity->", 0), 0u) << recorder->events[1];

    recorder->events.clear();
    struct Step {
        std::function<void()> change;
        std::shared_ptr<SVDNowPlayingClient> expected;
    };
    const Step steps[] = {
        {[&] { origin->setOverrideClient(nullptr); }, activityApp},
        {[&] { applyActivity(std::nullopt); }, explicitApp},
        {[&] { origin->setNowPlayingClient(nullptr); }, inferred},
        {[&] { origin->setInferredNowPlayingClient(nullptr); }, nullptr},
    };
    for (const auto& step : steps) {
        recorder->events.clear();
        // Read before the change, because the expected line needs the old name. The last three
        // steps give "active activity->explicit", "active explicit->inferred" and "active
        // inferred->none". Comparing the whole vector also rules out any further report.
        const auto before = origin->activeNowPlayingClient();
        step.change();
        EXPECT_EQ(origin->activeNowPlayingClient(), step.expected);
        EXPECT_EQ(recorder->events, std::vector<std::string>{"active " + OriginRecorder::name(before) + "->" +
                                                             OriginRecorder::name(step.expected)});
    }
}

TEST_F(OriginClientTest, AnActivityForAnAppWithoutAClientMakesOneAndListsEachClientOnce) {
    SVApplicationActivity activity;
    activity.primaryApplicationDisplayID = "com.zelko.Music";
    applyActivity(activity);
    // The registration comes first, so a delegate knows the client before it is told that it is
    // active.
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"register com.zelko.Music", "active none->com.zelko.Music"}));
    EXPECT_EQ(origin->nowPlayingClients().size(), 1u);  // active and system media app: one client
}

TEST_F(OriginClientTest, RemovingTheActiveAppFallsBackToTheInferredOneInOneReport) {
    auto a = origin->nowPlayingClientForClient(app(21, "a"));
    auto b = origin->nowPlayingClientForClient(app(22, "b"));
    origin->setInferredNowPlayingClient(b);
    origin->setNowPlayingClient(a);
    // With a playing, its removal must also turn any-app-is-playing off, which adds the third line
    // expected below.
    a->activePlayerClient()->setPlaybackState(kSVPlaybackStatePlaying);
    recorder->events.clear();
    origin->removeNowPlayingClientForClient(app(21, "a"));
    // One "a->b" and not "a->none" followed by "none->b": the fallback is settled before the
    // change is reported.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"unregister a", "active a->b", "anyApp 0"}));
    EXPECT_EQ(origin->nowPlayingClients().size(), 1u);
    // Removing an app that was never registered is silent, so the count stays at the three lines
    // above.
    origin->removeNowPlayingClientForClient(app(99, "gone"));
    EXPECT_EQ(recorder->events.size(), 3u);
}

// Traced: clearing 2 when it is not set reports nothing; setting 2 gives 2; adding 1 gives 3;
// setting the whole value to 3 changes nothing; clearing 2 leaves 1. Five calls, three reports.
TEST_F(OriginClientTest, VolumeFlagsReportOnlyRealChanges) {
    origin->flipVolumeControlCapabilityFlag(2, false);
    origin->flipVolumeControlCapabilityFlag(2, true);
    origin->flipVolumeControlCapabilityFlag(1, true);
    origin->setVolumeControlCapabilities(3);
    origin->flipVolumeControlCapabilityFlag(2, false);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"volume 2", "volume 3", "volume 1"}));
}

TEST_F(OriginClientTest, TheDataSourcePicksTheInferredAppAndPausesTheOthers) {
    auto source = std::make_shared<FixedSource>();
    auto a = origin->nowPlayingClientForClient(app(31, "a"));
    auto b = origin->nowPlayingClientForClient(app(32, "b"));
    // A second player of the same app, there to show that the source's state goes to an app's
    // active player and not to all of its players.
    auto b2 = b->playerClientForPlayer(SVPlayerRecord{"second", ""});
    a->activePlayerClient()->setInferredPlaybackState(kSVPlaybackStatePlaying);
    origin->setNowPlayingDataSource(source);
    // The source's answers are set before each callback, since the callback is what makes the
    // origin act on them. Pid 32 alone is enough to find b, as no display ID is given yet.
    source->pid = 32;
    source->playing = true;
    origin->nowPlayingApplicationDidChange(*source);
    EXPECT_EQ(origin->inferredNowPlayingClient(), b);
    EXPECT_EQ(b->activePlayerClient()->inferredPlaybackState(), kSVPlaybackStatePlaying);

    // playing stays true, so the result below shows that an interruption outranks it.
    source->interrupted = true;
    origin->nowPlayingApplicationPlaybackStateDidChange(*source);
    EXPECT_EQ(a->activePlayerClient()->inferredPlaybackState(), kSVPlaybackStatePaused);
    EXPECT_EQ(b->activePlayerClient()->inferredPlaybackState(), kSVPlaybackStateInterrupted);
    EXPECT_EQ(b2->inferredPlaybackState(), kSVPlaybackStatePaused);  // not the active player

    // A named app without a client clears the inferred one, creating nothing.
    source->pid = 0;
    // With the pid back at 0, the display ID is all that names the app.
    source->displayID = "unknown";
    origin->nowPlayingApplicationDidChange(*source);
    EXPECT_FALSE(origin->inferredNowPlayingClient());
    EXPECT_EQ(origin->nowPlayingClients().size(), 2u);

    // With a data source, any-app-is-playing comes only from its callback, changed or not.
    recorder->events.clear();
    source->anyPlaying = true;
    origin->anyApplicationPlaybackStateDidChange(*source);
    origin->anyApplicationPlaybackStateDidChange(*source);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"anyApp 1", "anyApp 1"}));
}

TEST_F(OriginClientTest, ACustomOriginsDisplayIDMakesTheInferredApp) {
    // No pid is given: the display ID alone creates the client. Nothing stronger is set, so the
    // inferred client is also the active one.
    origin->setNowPlayingDisplayID("com.example.tv");
    ASSERT_TRUE(origin->activeNowPlayingClient());
    EXPECT_EQ(origin->activeNowPlayingClient()->displayID(), "com.example.tv");
    EXPECT_EQ(origin->existingNowPlayingClientForDisplayID("com.example.tv"),
              origin->activeNowPlayingClient());
    // A lookup by an unknown pid gives null.
    EXPECT_FALSE(origin->existingNowPlayingClientForPid(4242));
}

}  // namespace
