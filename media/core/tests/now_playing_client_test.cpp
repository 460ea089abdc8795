/*
 * Drives SVDNowPlayingClient directly, without a daemon, and checks what it reports to its
 * delegate as players come, go and change. A recording delegate turns each callback into a short
 * string, so a test compares the whole ordered list and an extra, missing or misplaced report
 * fails it. The tests clear that list after their set-up steps, so the expected events belong only
 * to the calls that follow. The last test makes its own clients and looks at how identity is
 * filled in at creation.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "media/core/SVDNowPlayingClient.h"
#include "platform/apps/Apps.h"

namespace {

struct ClientRecorder : SVDNowPlayingClientDelegate {
    std::vector<std::string> events;
    // A null player client becomes "none", so a change from or to no active player reads as
    // "active none->a" or "active a->none".
    static std::string name(const std::shared_ptr<SVDNowPlayingPlayerClient>& p) {
        return p ? p->player().identifier : "none";
    }
    void activePlayerDidChange(SVDNowPlayingClient&, const std::shared_ptr<SVDNowPlayingPlayerClient>& from,
                               const std::shared_ptr<SVDNowPlayingPlayerClient>& to) override {
        events.push_back("active " + name(from) + "->" + name(to));
    }
    // The event does not say which property changed, so tests can only count these reports and
    // check their place in the order.
    void clientStateDidChange(SVDNowPlayingClient&, const SVNowPlayingClientRecord&,
                              const SVPlayerPath&) override {
        events.push_back("state");
    }
    void displayNameDidChange(SVDNowPlayingClient&, const std::string& n, const SVPlayerPath&) override {
        events.push_back("name " + n);
    }
    void displayIDDidChange(SVDNowPlayingClient&, const std::string& id, const SVPlayerPath&) override {
        events.push_back("id " + id);
    }
    void playerDidRegister(SVDNowPlayingClient&, const std::shared_ptr<SVDNowPlayingPlayerClient>& p,
                           const SVPlayerPath&) override {
        events.push_back("register " + name(p));
    }
    void playerDidUnregister(SVDNowPlayingClient&, const std::shared_ptr<SVDNowPlayingPlayerClient>& p,
                             const SVPlayerPath&) override {
        events.push_back("unregister " + name(p));
    }
    void anyPlayerIsPlayingDidChange(SVDNowPlayingClient&, bool playing, const SVPlayerPath&) override {
        events.push_back(std::string("anyPlaying ") + (playing ? "1" : "0"));
    }
};

// The path names an app but leaves the player unset. The origin is the local one unless the caller
// passes another.
SVPlayerPath appPath(pid_t pid, const std::string& bundle,
                     std::optional<SVOrigin> origin = SVOrigin::localOrigin()) {
    SVPlayerPath path;
    path.origin = origin;
    SVNowPlayingClientRecord record;
    record.processIdentifier = pid;
    record.bundleIdentifier = bundle;
    record.displayName = "App";
    path.client = record;
    return path;
}

struct NowPlayingClientTest : ::testing::Test {
    std::shared_ptr<SVDNowPlayingClient> client =
        SVDNowPlayingClient::initWithPlayerPath(appPath(77, "com.example.app"));
    std::shared_ptr<ClientRecorder> recorder = std::make_shared<ClientRecorder>();
    // The client already exists when the recorder is attached, so the events start with what the
    // test itself causes.
    void SetUp() override { client->setDelegate(recorder); }
};

TEST_F(NowPlayingClientTest, TheFirstPlayerBecomesActiveAndLaterOnesOnlyWhenChosen) {
    EXPECT_EQ(client->visibility(), 2u);
    EXPECT_FALSE(client->tintColor());
    EXPECT_FALSE(client->activePlayerClient());

    auto a = client->playerClientForPlayer(SVPlayerRecord{"a", "A"});
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"register a", "active none->a"}));
    recorder->events.clear();
    auto b = client->playerClientForPlayer(SVPlayerRecord{"b", "B"});
    EXPECT_EQ(client->playerClientForPlayer(SVPlayerRecord{"b", "B"}), b);  // found, not made again
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"register b"}));
    EXPECT_EQ(client->activePlayerClient(), a);
    // A player's path carries the identity of the client that made it, although only the player
    // record was passed in.
    EXPECT_EQ(b->playerPath().client->bundleIdentifier, "com.example.app");

    recorder->events.clear();
    client->setActivePlayerClient(b);
    // Choosing the player that is already active adds no second event.
    client->setActivePlayerClient(b);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"active a->b"}));
}

TEST_F(NowPlayingClientTest, TheDefaultPlayersClientIsActiveWithoutAReport) {
    auto d = client->playerClientForPlayer(std::nullopt);
    EXPECT_EQ(d->player(), SVPlayerRecord::defaultPlayer());
    // Unlike a first named player, which gives both "register a" and "active none->a", the default
    // player gives only its registration, though it is active afterwards.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"register " + d->player().identifier}));
    EXPECT_EQ(client->activePlayerClient(), d);
    // A path with no origin, client or player set resolves to the default player's client.
    EXPECT_EQ(client->existingPlayerClientForPlayerPath(SVPlayerPath{}), d);
}

TEST_F(NowPlayingClientTest, RemovingThePlayingActivePlayerReportsBothAndClearsTheChoice) {
    auto a = client->playerClientForPlayer(SVPlayerRecord{"a", "A"});
    auto b = client->playerClientForPlayer(SVPlayerRecord{"b", "B"});
    client->setActivePlayerClient(a);
    a->setPlaybackState(kSVPlaybackStatePlaying);
    EXPECT_TRUE(client->anyPlayerIsPlaying());
    recorder->events.clear();

    client->removePlayerClientForPlayer(SVPlayerRecord{"a", "A"});
    // The order matters: the removal is reported first, then the lost active player, then that
    // nothing plays any more.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"unregister a", "active a->none", "anyPlaying 0"}));
    EXPECT_FALSE(client->activePlayerClient());
    // Player b is still registered, yet it is not promoted to active in place of a.
    EXPECT_EQ(client->playerClients().size(), 1u);
    client->removePlayerClientForPlayer(SVPlayerRecord{"gone", ""});  // nothing to remove
    EXPECT_EQ(recorder->events.size(), 3u);
}

TEST_F(NowPlayingClientTest, NestedBracketsCompareOnlyAtTheOutermostPop) {
    auto a = client->playerClientForPlayer(SVPlayerRecord{"a", "A"});
    auto b = client->playerClientForPlayer(SVPlayerRecord{"b", "B"});
    recorder->events.clear();
    // The push and pop calls run on the client's own queue. setActivePlayerClient is called here
    // from inside that queue and in other tests from outside it, so it has to work both ways.
    client->serialQueue()->sync([&] {
        client->_onQueue_pushState();
        client->setActivePlayerClient(b);  // its own push and pop are inner ones
        client->setActivePlayerClient(a);
        client->_onQueue_popState();
    });
    // Player a was active at the outer push and is active again at the outer pop, so the detour
    // a->b->a leaves no difference to report.
    EXPECT_TRUE(recorder->events.empty());
}

TEST_F(NowPlayingClientTest, IdentitySettersReportOnlyChangesAndUpdateThePlayersFirst) {
    auto a = client->playerClientForPlayer(SVPlayerRecord{"a", "A"});
    recorder->events.clear();
    // These three calls set values the client already holds: the identifier from its path, the
    // default visibility 2 and no tint.
    client->setDisplayID(std::string("com.example.app"));
    client->setVisibility(2);
    client->setTintColor(std::nullopt);
    EXPECT_TRUE(recorder->events.empty());

    client->setDisplayID(std::string("com.example.other"));
    // Player a was made before the change, so its path must follow the client's identity and not
    // keep the old one.
    EXPECT_EQ(a->playerPath().client->bundleIdentifier, "com.example.other");
    client->setDisplayName(std::string("Other"));
    client->setParentDisplayID(std::string("com.example.host"));
    client->setVisibility(1);
    client->setTintColor(SVColor{1, 0, 0, 1});
    client->setTintColor(SVColor{1, 0, 0, 1});
    // Six setter calls give five events: the parent identifier, the visibility and the first tint
    // each report "state", and the repeated equal tint reports nothing.
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"id com.example.other", "name Other", "state", "state", "state"}));
    const auto record = client->client();
    EXPECT_EQ(record.parentApplicationBundleIdentifier, "com.example.host");
    EXPECT_EQ(record.tintColor, (SVColor{1, 0, 0, 1}));
    EXPECT_EQ(record.visibility, 1);
    // The client's own path stays without a player even though player a is registered under it.
    EXPECT_FALSE(client->playerPath().player);
}

TEST(NowPlayingClient, AnAbsentDisplayIDOnTheLocalOriginIsTheProcessOfItsPid) {
    // The test's own pid is used because it surely belongs to a running process whose name and
    // user can be compared.
    auto self = SVDNowPlayingClient::initWithPlayerPath(appPath(::getpid(), ""));
    EXPECT_EQ(self->displayID(), platform::apps::processName(::getpid()));
    EXPECT_EQ(self->client().userIdentifier, ::geteuid());
    // Elsewhere nothing stands in, and without pid or name the client is still made.
    auto remote = SVDNowPlayingClient::initWithPlayerPath(appPath(0, "", SVOrigin{9, "Remote", 1}));
    EXPECT_EQ(remote->displayID(), "");
    EXPECT_EQ(remote->pid(), 0);
    EXPECT_FALSE(remote->isSystemApp());
}

}  // namespace
