/*
 * Exercises a single SVDNowPlayingPlayerClient: how it works out its playback state, which setter
 * calls it reports, how it merges queues and how it requests missing artwork. A recorder set as
 * delegate writes each callback down as text, so that both the order of reports and their absence
 * can be checked. Tests with a table build a new player for each row, so that no state leaks from
 * one row to the next. Artwork requests go to a function the test supplies, which stores the
 * completions and lets the test decide when and how each request is answered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/core/SVDNowPlayingPlayerClient.h"

namespace {

// Records every callback as one line, in order.
struct Recorder : SVDNowPlayingPlayerClientDelegate {
    std::vector<std::string> events;
    // Gets one entry per artwork callback, even an empty one, so back() belongs to the latest
    // update.
    std::vector<std::vector<SVContentItem>> artworkItems;
    void isPlayingDidChange(SVDNowPlayingPlayerClient&, bool playing, const SVPlayerPath&) override {
        events.push_back(std::string("isPlaying ") + (playing ? "1" : "0"));
    }
    void playbackStateDidChange(SVDNowPlayingPlayerClient&, SVPlaybackState state,
                                const SVPlayerPath&) override {
        events.push_back("state " + std::to_string(state));
    }
    void supportedCommandsDidChange(SVDNowPlayingPlayerClient&, const std::vector<uint8_t>&,
                                    const SVPlayerPath&) override {
        events.push_back("commands");
    }
    void playbackQueueDidChange(SVDNowPlayingPlayerClient&, const SVPlaybackQueue&,
                                const SVPlayerPath&) override {
        events.push_back("queue");
    }
    void playbackQueueCapabilitiesDidChange(SVDNowPlayingPlayerClient&,
                                            const std::shared_ptr<const SVPlaybackQueueCapabilities>&,
                                            const SVPlayerPath&) override {
        events.push_back("capabilities");
    }
    void playbackQueueContentItemsDidChange(SVDNowPlayingPlayerClient&,
                                            const std::vector<SVContentItem>& items,
                                            const SVPlayerPath&) override {
        events.push_back("items " + std::to_string(items.size()));
    }
    void playbackQueueArtworkContentItemsDidChange(SVDNowPlayingPlayerClient&,
                                                   const std::vector<SVContentItem>& items,
                                                   const SVPlayerPath&) override {
        events.push_back("artwork " + std::to_string(items.size()));
        artworkItems.push_back(items);
    }
};

// The client part is the same for all paths; only the player differs. The path-update test relies
// on this to tell the two parts apart.
SVPlayerPath pathFor(const std::string& player) {
    SVPlayerPath path;
    path.origin = SVOrigin::localOrigin();
    path.client = SVNowPlayingClientRecord{42, "com.example.music", "Music", "", 0};
    path.player = SVPlayerRecord{player, player};
    return path;
}

// Leaving out the rate means the item states none, which is not the same input as a rate of 0.
SVContentItem item(const std::string& id, std::optional<float> rate = std::nullopt) {
    SVContentItem i;
    i.identifier = id;
    i.playbackRate = rate;
    return i;
}

// Works on its own copy of the item. All four bytes hold the fill value, so the first byte tells
// which artwork survived a merge. The width is simply stated and has nothing to do with the bytes.
SVContentItem withArtwork(SVContentItem i, double width, uint8_t fill) {
    i.artworkData = std::vector<uint8_t>(4, fill);
    i.artworkWidth = width;
    return i;
}

struct PlayerClientTest : ::testing::Test {
    std::shared_ptr<SVDNowPlayingPlayerClient> player =
        SVDNowPlayingPlayerClient::initWithPlayerPath(pathFor("p"));
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    void SetUp() override { player->setDelegate(recorder); }
};

// The app's state decides unless it is 0 (unknown), then the inferred state unless that is 0 too,
// and last the first item's rate. So app 3 with inferred 1 is stopped, app 0 with inferred 2 is
// paused despite a rate of 1, and 0 with 0 and a rate of 1 is playing. A rate of 1e-8 counts as
// standing still.
TEST_F(PlayerClientTest, EffectiveStateFollowsAppThenInferredThenTheFirstItemsRate) {
    // A new player is paused, not unknown: its inferred state starts out as paused.
    EXPECT_EQ(player->playbackState(), kSVPlaybackStatePaused);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_FALSE(player->hasNowPlayingData());

    struct Case {
        SVPlaybackState app, inferred;
        std::optional<float> firstRate;
        SVPlaybackState effective;
    };
    const Case cases[] = {
        {0, 0, 1.0f, kSVPlaybackStatePlaying},  {0, 0, 0.0f, kSVPlaybackStateUnknown},
        {0, 0, 1e-8f, kSVPlaybackStateUnknown}, {0, 0, std::nullopt, kSVPlaybackStateUnknown},
        {0, 2, 1.0f, kSVPlaybackStatePaused},   {3, 1, 1.0f, kSVPlaybackStateStopped},
        {1, 2, 0.0f, kSVPlaybackStatePlaying},
    };
    for (const auto& c : cases) {
        auto p = SVDNowPlayingPlayerClient::initWithPlayerPath(pathFor("t"));
        // The second item plays in every row, yet the rows whose first item has rate 0 or none
        // come out unknown: only the first item counts.
        p->setPlaybackQueue(
            std::make_shared<SVPlaybackQueue>(SVPlaybackQueue{{item("a", c.firstRate), item("b", 1.0f)}}));
        // Needed even in the rows where it is 0, because the initial inferred state is paused and
        // would hide the item's rate.
        p->setInferredPlaybackState(c.inferred);
        p->setPlaybackState(c.app);
        EXPECT_EQ(p->playbackState(), c.effective) << c.app << " " << c.inferred;
        EXPECT_EQ(p->isPlaying(), c.effective == kSVPlaybackStatePlaying);
        // In the rows with both states at 0, the queue alone is what makes this true.
        EXPECT_TRUE(p->hasNowPlayingData());
    }
}

TEST_F(PlayerClientTest, SettersReportOnlyRealChangesInTheirOrder) {
    player->setPlaybackState(kSVPlaybackStatePlaying);
    // The state is reported before isPlaying, and isPlaying only because it went from 0 to 1.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"state 1", "isPlaying 1"}));
    recorder->events.clear();
    // The value is stored, as the getter shows below, but the effective state stays playing, so
    // nothing is reported.
    player->setInferredPlaybackState(kSVPlaybackStateUnknown);  // the app's state wins
    player->setPlaybackState(kSVPlaybackStatePlaying);
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_EQ(player->inferredPlaybackState(), kSVPlaybackStateUnknown);

    // The same queue object twice reports once; an equal but new object again.
    auto queue = std::make_shared<SVPlaybackQueue>(SVPlaybackQueue{{item("a")}});
    player->setPlaybackQueue(queue);
    player->setPlaybackQueue(queue);
    player->setPlaybackQueue(std::make_shared<SVPlaybackQueue>(*queue));
    // Queues are compared by identity. The items have no rate and the app's state is set, so no
    // state lines mix in.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"queue", "queue"}));
    recorder->events.clear();

    auto caps = std::make_shared<SVPlaybackQueueCapabilities>(SVPlaybackQueueCapabilities{3});
    player->setPlaybackQueueCapabilities(caps);
    // Capabilities, unlike queues, are compared by value: an equal new object is silent, and the
    // second report comes from the change to null.
    player->setPlaybackQueueCapabilities(std::make_shared<SVPlaybackQueueCapabilities>(*caps));
    player->setPlaybackQueueCapabilities(nullptr);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"capabilities", "capabilities"}));
}

TEST_F(PlayerClientTest, QueueRateReachesTheStateOnlyWhenTheQueueIsSet) {
    player->setInferredPlaybackState(kSVPlaybackStateUnknown);
    // There is no isPlaying line, since paused and unknown both mean not playing.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"state 0"}));
    recorder->events.clear();
    player->setPlaybackQueue(std::make_shared<SVPlaybackQueue>(SVPlaybackQueue{{item("a", 1.0f)}}));
    // The queue is reported first, then the state that follows from its first item's rate of 1.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"queue", "state 1", "isPlaying 1"}));
    recorder->events.clear();
    // A merge that stops the first item is not a reported state change.
    player->updatePlaybackQueue(SVPlaybackQueue{{item("a", 0.0f)}});
    // The artwork callback comes even when no item gained artwork, with an empty list.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"items 1", "artwork 0"}));
    // The getter follows the merged rate at once although no report was made, so the last reported
    // state (1) and the current one (0) can differ.
    EXPECT_EQ(player->playbackState(), kSVPlaybackStateUnknown);
}

TEST_F(PlayerClientTest, SupportedCommandsAreKeptAsBytesAndDecodedWhenRead) {
    const std::vector<SVCommandInfo> commands{{0, true, std::nullopt}, {1, false, std::nullopt}};
    const auto data = SVCommandInfoArrayExternalRepresentation(commands);
    player->setSupportedRemoteControlCommandsData(data);
    // A copy at another address with the same contents is no change: the comparison is by bytes.
    player->setSupportedRemoteControlCommandsData(std::vector<uint8_t>(data));  // equal bytes
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"commands"}));
    EXPECT_EQ(player->supportedRemoteControlCommands(), commands);
    EXPECT_TRUE(player->hasNowPlayingData());
    EXPECT_EQ(player->nowPlayingState().supportedCommands, commands);

    // Bytes that cannot be decoded read as an empty list. They do not count as now-playing data
    // either, so that answer rests on the decoded commands and not on whether bytes are held.
    player->setSupportedRemoteControlCommandsData({0xff, 0xff, 0xff});
    EXPECT_TRUE(player->supportedRemoteControlCommands().empty());
    EXPECT_FALSE(player->hasNowPlayingData());
}

// The held artwork stays only if it is strictly wider: 600 against 300 keeps fill 1, while 600
// against 600 and 300 against 600 both take the incoming fill 2.
TEST_F(PlayerClientTest, MergeKeepsTheWiderArtworkAndReportsWhatGainedArtwork) {
    struct Case {
        double held, incoming;
        uint8_t expectFill;
    };
    for (const Case c : {Case{600, 300, 1}, Case{600, 600, 2}, Case{300, 600, 2}}) {
        auto p = SVDNowPlayingPlayerClient::initWithPlayerPath(pathFor("m"));
        auto rec = std::make_shared<Recorder>();
        p->setDelegate(rec);
        // The player has no queue yet, so this first merge also creates it.
        p->updatePlaybackQueue(SVPlaybackQueue{{withArtwork(item("a"), c.held, 1), item("b")}});
        ASSERT_EQ(rec->artworkItems.back().size(), 1u);  // "a" gained artwork
        p->updatePlaybackQueue(
            SVPlaybackQueue{{withArtwork(item("a"), c.incoming, 2), withArtwork(item("b"), 10, 3)}});
        EXPECT_EQ(p->playbackQueue()->contentItems[0].artworkData->front(), c.expectFill)
            << c.held << " " << c.incoming;
        // Only b is listed. Item a had artwork before this merge, so even when its image is
        // replaced it has not gained any.
        ASSERT_EQ(rec->artworkItems.back().size(), 1u);
        EXPECT_EQ(rec->artworkItems.back()[0].identifier, "b");
    }
}

TEST_F(PlayerClientTest, ArtworkRequestsAreSentOnceWhileInFlightAndEndOnEveryAnswer) {
    std::vector<SVPlaybackQueueRequest> sent;
    std::vector<std::function<void(std::optional<SVPlaybackQueue>)>> completions;
    // Keeps each completion without calling it, so a request stays in flight until the test
    // answers it.
    player->setPlaybackQueueRequester([&](const SVPlaybackQueueRequest& request, const SVPlayerPath& path,
                                          std::shared_ptr<platform::queue::Queue>,
                                          std::function<void(std::optional<SVPlaybackQueue>)> completion) {
        EXPECT_EQ(path, player->playerPath());
        sent.push_back(request);
        completions.push_back(std::move(completion));
    });
    player->requestArtworkForContentItems({item("x")});  // nothing cached: nothing sent
    EXPECT_TRUE(sent.empty());

    player->setPlaybackQueue(std::make_shared<SVPlaybackQueue>(SVPlaybackQueue{{item("a"), item("b")}}));
    // x is not in the queue and is left out of the request. The next call finds a in flight
    // already and sends nothing.
    player->requestArtworkForContentItems({item("a"), item("x")});
    player->requestArtworkForContentItems({item("a")});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].contentItemIdentifiers, std::vector<std::string>{"a"});
    EXPECT_EQ(sent[0].artworkWidth, 600);
    // Policy 4 has the app asked rather than the cache, which is where the artwork is missing.
    EXPECT_EQ(sent[0].cachingPolicy, 4);
    EXPECT_EQ(player->inFlightArtworkRequests().size(), 1u);
    // News that the artwork changed makes an answer already on its way possibly outdated, so a
    // second request goes out beside the first.
    player->artworkDidChangeForContentItems({item("a")});  // no in-flight check
    EXPECT_EQ(sent.size(), 2u);

    // An answer without a queue still ends the request; so the item may be asked for again.
    player->serialQueue()->sync([&] { completions[0](std::nullopt); });
    // Completions are run on the player's serial queue, and sync waits for them, so their effects
    // can be checked on the next line.
    player->serialQueue()->sync([&] { completions[1](SVPlaybackQueue{{withArtwork(item("a"), 600, 9)}}); });
    EXPECT_TRUE(player->inFlightArtworkRequests().empty());
    EXPECT_EQ(recorder->events.back(), "artwork 1");
    // This request has already been answered. Taking its answer again would give b artwork from a
    // finished request.
    player->serialQueue()->sync([&] { completions[1](SVPlaybackQueue{{withArtwork(item("b"), 600, 9)}}); });
    EXPECT_FALSE(player->playbackQueue()->contentItems[1].artworkData);  // a second answer is dropped
    // b still has no artwork and nothing in flight, so this sends the third request.
    player->requestArtworkForContentItems({item("b")});
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(PlayerClientTest, APathUpdateKeepsThePlayerAndTheSnapshotCarriesTheClientsName) {
    SVPlayerPath other = pathFor("other");
    other.client->displayName = "Renamed";
    player->updatePlayerPath(other);
    // The player part of the new path, "other", is ignored, while the client part is taken over,
    // as the new name in the snapshot shows.
    EXPECT_EQ(player->playerPath().player->identifier, "p");
    EXPECT_EQ(player->nowPlayingState().displayName, "Renamed");
    // A path update is silent: the delegate hears nothing of the new name.
    EXPECT_TRUE(recorder->events.empty());
}

}  // namespace
