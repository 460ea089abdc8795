// Playback-queue requests through the real daemon: a media app publishes its queue and answers
// the daemon's requests; readers ask for parts of it and follow its changes.
#include <gtest/gtest.h>

#include <string>

#include "media/client/SVPlaybackQueueRequest.h"
#include "media/core/tests/DaemonFixture.h"

namespace {

using namespace sonivod_testing;

// The id of the daemon's playback-queue request to an app, as the test client prints it.
const std::string kRequestToApp = "message " + std::to_string(kSVTavelPlaybackQueueRequestMessage);

class PlaybackQueueTest : public MediaAppTest {
  protected:
    void SetUp() override {
        startDaemon();
        music_ = app("com.example.music");
        music_->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:1");
        musicPath_ = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:1," + std::to_string(music_->pid()) + ",,";
    }
    // A request of the music app's queue; returns the reply and its decoded line.
    std::string request(Child& reader, const std::string& spec) {
        return ask(reader, "0xf004 " + musicPath_ + " SVTAVEL_PLAYBACK_QUEUE_REQUEST_DATA_KEY=r:" + spec);
    }
    static std::string queueOf(const std::string& reply) {
        auto at = reply.find("queue=");
        return at == std::string::npos ? "none" : reply.substr(at + 6, reply.find(']', at) - at - 5);
    }
    std::unique_ptr<Child> music_;
    std::string musicPath_;
};

TEST_F(PlaybackQueueTest, RequestsAreAnsweredFromTheCacheOrByTheAppAsTheirPolicySays) {
    auto reader = client();
    EXPECT_EQ(errorOf(ask(*music_, "0xf005 SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:a@1,b,c")), "0");
    EXPECT_FALSE(reader->expect("notify _kSVNowPlayingPlaybackQueueChangedNotification").empty());
    music_->send("serve a@1,d");
    music_->expect("serving");  // taken before the daemon asks

    struct Case {
        const char* request;
        const char* answer;
        bool fromApp;
    } cases[] = {
        {"r1,0,,a;b", "[a,b]", false},   // the local origin's default: complete items in the cache
        {"r2,0,,@1+2", "[b,c]", false},  // a range of the cached queue
        {"r3,0,,a;z", "[a,d]", true},    // z is not cached: the app is asked
        {"r4,3,,a;z", "[a]", false},     // whatever the cache has
        {"r5,4,,a", "[a,d]", true},      // never from the cache
        {"r6,1,,d", "[d]", false},       // the app's earlier answer went into the cache
    };
    for (const auto& c : cases) {
        const std::string reply = request(*reader, c.request);
        EXPECT_EQ(errorOf(reply), "0") << c.request << "\n" << reply;
        EXPECT_EQ(queueOf(reply), c.answer) << c.request << "\n" << reply;
        EXPECT_EQ(music_->has(kRequestToApp, 100), c.fromApp) << c.request;
        if (c.fromApp) music_->expect(kRequestToApp);
    }
    // Merging an app's answer into the cache tells nobody that the queue changed.
    EXPECT_FALSE(reader->has("notify _kSVNowPlayingPlaybackQueueChangedNotification", 200));

    // An app that answers with an error passes it on; the cache stays as it was.
    music_->send("serve none 6");
    music_->expect("serving");  // taken before the daemon asks
    EXPECT_EQ(errorOf(request(*reader, "r7,4,,a")), "6");
}

TEST_F(PlaybackQueueTest, WithoutAPublishedQueueOrAnOriginTheAppIsNotAsked) {
    auto reader = client();
    ask(*music_, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:2");  // the app and its player exist
    music_->send("serve x");
    music_->expect("serving");  // taken before the daemon asks
    std::string reply = request(*reader, "r1,0,,a");
    EXPECT_EQ(errorOf(reply), "0") << reply;
    EXPECT_EQ(queueOf(reply), "[]") << reply;
    EXPECT_FALSE(music_->has(kRequestToApp, 200));
    // Policy 4 still asks the app.
    EXPECT_EQ(queueOf(request(*reader, "r2,4,,x")), "[x]");

    // A path naming an origin nobody registered: 5, nothing relayed.
    reply = ask(*reader, "0xf004 SVTAVEL_PLAYER_PATH_DATA_KEY=p:77,,, SVTAVEL_PLAYBACK_QUEUE_REQUEST_DATA_KEY=r:r3,4,,x");
    EXPECT_EQ(errorOf(reply), "5") << reply;
    // Without a request there is nothing to answer.
    EXPECT_EQ(errorOf(ask(*reader, "0xf004 " + musicPath_)), "5");
    EXPECT_TRUE(music_->has(kRequestToApp, 200));  // only the policy-4 request above
    music_->expect(kRequestToApp);
    EXPECT_FALSE(music_->has(kRequestToApp, 200));
}

TEST_F(PlaybackQueueTest, ACustomOriginIsAnsweredWithWhateverItsCacheHolds) {
    auto remote = app("com.example.remote");
    auto reader = client();
    EXPECT_EQ(errorOf(ask(*remote, "0xf019 SVTAVEL_ORIGIN_DATA_KEY=o:7,Speaker")), "0");
    const std::string path = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:7,0,com.example.speaker,";
    EXPECT_EQ(errorOf(ask(*remote, "0xf005 " + path + " SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:a,b")), "0");
    const std::string reply =
        ask(*reader, "0xf004 " + path + " SVTAVEL_PLAYBACK_QUEUE_REQUEST_DATA_KEY=r:r1,0,,a;z");
    EXPECT_EQ(queueOf(reply), "[a]") << reply;
    EXPECT_FALSE(remote->has(kRequestToApp, 200));
}

TEST_F(PlaybackQueueTest, LegacyClientsGetTheFirstItemOfEveryQueueChangeAndOthersOnlyTheChange) {
    auto legacy = client();
    auto plain = client();
    EXPECT_EQ(errorOf(ask(*music_, "0xf005 SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:a#600,b")), "0");
    for (Child* c : {legacy.get(), plain.get()})
        EXPECT_FALSE(c->expect("notify _kSVNowPlayingPlaybackQueueChangedNotification").empty());
    EXPECT_EQ(errorOf(request(*legacy, "r1,0,la,a")), "0");
    EXPECT_EQ(errorOf(request(*plain, "r2,0,a,a")), "0");
    // A later request that is not legacy leaves the flags as they were.
    EXPECT_EQ(errorOf(request(*legacy, "r3,0,,a")), "0");

    EXPECT_EQ(errorOf(ask(*music_, "0xf005 SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:c!,d")), "0");
    const std::string toLegacy = legacy->expect("notify _kSVNowPlayingPlaybackQueueChangedNotification");
    EXPECT_NE(toLegacy.find("items=[c(art)]"), std::string::npos) << toLegacy;
    EXPECT_FALSE(legacy->has("notify _kSVNowPlayingPlaybackQueueChangedNotification", 200));
    const std::string toPlain = plain->expect("notify _kSVNowPlayingPlaybackQueueChangedNotification");
    EXPECT_EQ(toPlain.find("items="), std::string::npos) << toPlain;
    EXPECT_FALSE(plain->has("notify _kSVNowPlayingPlaybackQueueChangedNotification", 200));

    // The legacy client now has the first item: news of its artwork reaches it alone. c is in
    // the player's queue, so its artwork is fetched from the app first.
    music_->send("serve c#900");
    music_->expect("serving");  // taken before the daemon asks
    music_->send("oneway 0xf025 " + musicPath_ + " SVTAVEL_CONTENT_ITEMS_DATA_KEY=q:c");
    EXPECT_FALSE(music_->expect(kRequestToApp).empty());
    const std::string artwork = legacy->expect("notify _kSVPlayerPlaybackQueueContentItemArtworkChangedNotification");
    EXPECT_NE(artwork.find("items=[c(art)]"), std::string::npos) << artwork;
    EXPECT_FALSE(plain->has("notify _kSVPlayerPlaybackQueueContentItemArtworkChangedNotification", 300));
    // a and z are not in the queue: told at once, to the clients that were given them.
    music_->send("oneway 0xf025 " + musicPath_ + " SVTAVEL_CONTENT_ITEMS_DATA_KEY=q:a,z");
    for (Child* c : {legacy.get(), plain.get()}) {
        const std::string news = c->expect("notify _kSVPlayerPlaybackQueueContentItemArtworkChangedNotification");
        EXPECT_NE(news.find("items=[a]"), std::string::npos) << news;
    }
    EXPECT_FALSE(music_->has(kRequestToApp, 200));

    // The first item goes out without its artwork data.
    EXPECT_EQ(errorOf(ask(*music_, "0xf005 SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:e#600")), "0");
    const std::string first = legacy->expect("notify _kSVNowPlayingPlaybackQueueChangedNotification");
    EXPECT_NE(first.find("items=[e(art)]"), std::string::npos) << first;
}

TEST_F(PlaybackQueueTest, MissingArtworkIsFetchedOnceAndReachesTheClientsThatHaveTheItem) {
    auto reader = client();
    auto other = client();
    // a says it has artwork but the app sent none yet; b came with it.
    EXPECT_EQ(errorOf(ask(*music_, "0xf005 SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:a!,b#600")), "0");
    music_->send("mute");
    EXPECT_FALSE(music_->expect("muted").empty());
    // The reply leaves the artwork out: it follows in a content-item transaction.
    const std::string reply = request(*reader, "r1,2,a,a;b");
    EXPECT_EQ(queueOf(reply), "[a(art),b(art)]") << reply;
    EXPECT_FALSE(reader->expect("packets 2 b@r1=artwork").empty());
    const std::string fetch = music_->expect(kRequestToApp);
    EXPECT_NE(fetch.find("SVTAVEL_PLAYBACK_QUEUE_REQUEST_DATA_KEY"), std::string::npos) << fetch;
    // While the fetch is in flight, asking again sends nothing more.
    EXPECT_EQ(queueOf(request(*reader, "r2,2,a,a")), "[a(art)]");
    EXPECT_FALSE(music_->has(kRequestToApp, 300)) << music_->expect(kRequestToApp) << "\n" << fetch;

    // The app answers a fetch: the clients that were given a hear of it, the others do not.
    auto late = app("com.example.podcasts");
    late->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:1");
    const std::string latePath = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:1," + std::to_string(late->pid()) + ",,";
    EXPECT_EQ(errorOf(ask(*late, "0xf005 " + latePath + " SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:e!")), "0");
    late->send("serve e#600");
    late->expect("serving");  // taken before the daemon asks
    EXPECT_EQ(queueOf(ask(*reader, "0xf004 " + latePath + " SVTAVEL_PLAYBACK_QUEUE_REQUEST_DATA_KEY=r:r3,2,a,e")),
              "[e(art)]");
    const std::string news = reader->expect("notify _kSVPlayerPlaybackQueueContentItemArtworkChangedNotification");
    EXPECT_NE(news.find("items=[e(art)]"), std::string::npos) << news;
    EXPECT_FALSE(other->has("notify _kSVPlayerPlaybackQueueContentItemArtworkChangedNotification", 300));
    // The cache now holds the artwork: a complete-only request is answered without the app.
    late->expect(kRequestToApp);
    EXPECT_EQ(queueOf(ask(*reader, "0xf004 " + latePath + " SVTAVEL_PLAYBACK_QUEUE_REQUEST_DATA_KEY=r:r4,1,au,e")),
              "[e(art600)]");
    EXPECT_FALSE(late->has(kRequestToApp, 200));
}

TEST_F(PlaybackQueueTest, RelaysReachTheAppAndOnlyThoseWithAReplyAnswer) {
    auto reader = client();
    ask(*music_, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:2");
    struct Case {
        const char* id;
        uint64_t relayed;
        bool replies;
    } cases[] = {
        {"0xf00f", kSVTavelVideoThumbnailsMessage, true},
        {"0xf010", kSVTavelAudioAmplitudeSamplesMessage, true},
        {"0xf014", kSVTavelLyricsEventMessage, false},
    };
    for (const auto& c : cases) {
        // Waiting for an answer that never comes: wait briefly.
        reader->send(std::string("reply-timeout ") + (c.replies ? "20000" : "1500"));
        reader->expect("reply-timeout");
        reader->send(std::string("send ") + c.id + " " + musicPath_ + " probe=s:" + c.id);
        const std::string got = music_->expect("message " + std::to_string(c.relayed));
        EXPECT_NE(got.find(std::string("\"probe\": \"") + c.id), std::string::npos) << got;
        EXPECT_NE(got.find("SVTAVEL_PLAYER_PATH_DATA_KEY"), std::string::npos) << got;
        if (c.replies) {
            const std::string reply = reader->expect("reply");
            EXPECT_NE(reply.find(kSVTavelCommandStatusesDataKey), std::string::npos) << reply;  // the app's
        } else {
            EXPECT_FALSE(reader->expect("error").empty()) << c.id;  // nothing came back
        }
    }
    // Nobody serves the path: the resolution's error, nothing relayed.
    EXPECT_EQ(errorOf(ask(*reader, "0xf00f SVTAVEL_PLAYER_PATH_DATA_KEY=p:1,99999,,")), "35");
}

TEST_F(PlaybackQueueTest, AnotherConnectionCannotAnnounceArtworkOfAnOriginItDidNotRegister) {
    auto remote = app("com.example.remote");
    auto stranger = app("com.example.stranger");
    auto reader = client();
    EXPECT_EQ(errorOf(ask(*remote, "0xf019 SVTAVEL_ORIGIN_DATA_KEY=o:7,Speaker")), "0");
    const std::string path = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:7,0,com.example.speaker,";
    EXPECT_EQ(errorOf(ask(*remote, "0xf005 " + path + " SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:a,b")), "0");
    EXPECT_EQ(queueOf(ask(*reader, "0xf004 " + path + " SVTAVEL_PLAYBACK_QUEUE_REQUEST_DATA_KEY=r:r1,0,,a;b")),
              "[a,b]");
    // a is in the origin's queue: an announcement fetches its artwork from the registering client.
    stranger->send("oneway 0xf025 " + path + " SVTAVEL_CONTENT_ITEMS_DATA_KEY=q:a");
    ask(*stranger, "0xf10");
    EXPECT_FALSE(remote->has(kRequestToApp, 300));
    remote->send("oneway 0xf025 " + path + " SVTAVEL_CONTENT_ITEMS_DATA_KEY=q:a");
    EXPECT_FALSE(remote->expect(kRequestToApp).empty());
}

// 0xf008 replaces a client's outstanding requests; answers to them (transaction 9) reach it.
TEST_F(PlaybackQueueTest, ResetRequestsDecideWhichClientGetsAnAppsAnswers) {
    auto reader = client();
    SVPlaybackQueueRequest pending;
    pending.requestIdentifier = "item";  // the key of the test client's transaction packets
    const std::string hex = hexOf(SVPlaybackQueueRequestsExternalRepresentation({pending}));
    reader->send("oneway 0xf008 SVTAVEL_PLAYER_PATH_DATA_KEY=p:1,,, SVTAVEL_PLAYBACK_QUEUE_REQUESTS_DATA=x:" + hex);
    ask(*reader, "0xf10");
    music_->send("transaction 9 10 0");
    EXPECT_FALSE(reader->expect("packets 9 item").empty());
    EXPECT_FALSE(music_->expect("done").empty());
    // Bytes that are no list change nothing and get no reply.
    reader->send("oneway 0xf008 SVTAVEL_PLAYER_PATH_DATA_KEY=p:1,,, SVTAVEL_PLAYBACK_QUEUE_REQUESTS_DATA=x:ff");
    ask(*reader, "0xf10");
    music_->send("transaction 9 10 0");
    EXPECT_FALSE(reader->expect("packets 9 item").empty());
}

}  // namespace

namespace {

using namespace sonivod_testing;

TEST_F(PlaybackQueueTest, ArtworkAnAppSendsAsATransactionFillsTheDaemonsCopy) {
    auto reader = client();
    EXPECT_EQ(errorOf(ask(*music_, "0xf005 SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:a!,b")), "0");
    // Not complete yet: a complete-only request goes to the app.
    EXPECT_EQ(queueOf(request(*reader, "r1,1,au,a")), "none");
    EXPECT_FALSE(music_->expect(kRequestToApp).empty());
    music_->send("item-transaction 2 a#300,z#300");
    EXPECT_FALSE(music_->expect("done").empty());
    // Now the copy has it (z was never published: not taken).
    EXPECT_EQ(queueOf(request(*reader, "r2,1,au,a")), "[a(art300)]");
    EXPECT_EQ(queueOf(request(*reader, "r3,3,,z")), "[]");
    EXPECT_FALSE(music_->has(kRequestToApp, 200));
}

}  // namespace

namespace {

using namespace sonivod_testing;

TEST_F(PlaybackQueueTest, AnUpdatedQueueReachesTheClientsThatHaveItsItemsAsArtworkNewsAndATransaction) {
    auto reader = client();
    auto other = client();
    EXPECT_EQ(errorOf(ask(*music_, "0xf005 SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:a!,b")), "0");
    // The reader asks for a with its artwork, which the app has not sent yet.
    EXPECT_EQ(queueOf(request(*reader, "r1,2,a,a")), "[a(art)]");
    EXPECT_FALSE(music_->expect(kRequestToApp).empty());
    // The app merges artwork into its queue: the reader, who has a, hears of it twice (the
    // update, and a gaining artwork) and gets the artwork as a transaction; the other client
    // hears nothing of a.
    EXPECT_EQ(errorOf(ask(*music_, "0xf026 " + musicPath_ + " SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:a#300")), "0");
    for (int i = 0; i < 2; ++i) {
        const std::string news = reader->expect("notify _kSVPlayerPlaybackQueueContentItemArtworkChangedNotification");
        EXPECT_NE(news.find("items=[a(art)]"), std::string::npos) << news;
    }
    EXPECT_FALSE(reader->expect("packets 2 a=artwork").empty());
    EXPECT_FALSE(reader->has("packets 2", 200));  // once
    EXPECT_FALSE(other->has("notify _kSVPlayerPlaybackQueueContentItemArtworkChangedNotification", 300));
    EXPECT_FALSE(other->has("packets 2", 0));
    // The copy has it now.
    EXPECT_EQ(queueOf(request(*reader, "r2,1,au,a")), "[a(art300)]");
}

}  // namespace
