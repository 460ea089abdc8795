// The now-playing tree through the real daemon: media apps (copies of the test client, each
// with its own registry entry) publish their state; other clients read it and follow it.
#include <gtest/gtest.h>

#include <string>

#include "media/client/SVValues.h"
#include "media/core/tests/DaemonFixture.h"
#include "platform/audio/SystemController.h"
#include "platform/paths/paths.h"
#include "platform/prefs/Preferences.h"

namespace {

using namespace sonivod_testing;

using NowPlayingTest = MediaAppTest;

TEST_F(NowPlayingTest, AppsPublishAndReadersFollowTheLocalNowPlayingApp) {
    startDaemon();
    auto music = app("com.example.music");
    auto radio = app("com.example.radio");
    auto reader = client();
    for (Child* a : {music.get(), radio.get()})
        a->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:1");

    // Each app publishes as itself: an empty path names the sender and its default player.
    EXPECT_EQ(errorOf(ask(*music, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:1")), "0");
    EXPECT_EQ(errorOf(ask(*radio, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:2")), "0");
    // Naming another app's pid on the device still publishes as the sender.
    EXPECT_EQ(errorOf(ask(*radio, "0xf00d SVTAVEL_PLAYER_PATH_DATA_KEY=p:1," + std::to_string(music->pid()) +
                                      ",com.example.music, SVTAVEL_PLAYBACK_STATE_KEY=u:2")),
              "0");
    const std::string musicPath = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:1," + std::to_string(music->pid()) + ",,";
    EXPECT_EQ(stateOf(ask(*reader, "0xf00c " + musicPath)), "1");

    // Nothing chose a local app yet: no active app, paused, 35.
    std::string state = ask(*reader, std::string("0xf00c SVTAVEL_PLAYER_PATH_DATA_KEY=") + kLocal);
    EXPECT_EQ(errorOf(state), "35");
    EXPECT_EQ(stateOf(state), "2");

    // The audio system names the music app: it becomes the inferred, active app.
    ASSERT_TRUE(platform::audio::SystemController::shared().publishAttribute(
        platform::audio::kNowPlayingAppDisplayIDAttribute, platform::Value("com.example.music")));
    ASSERT_TRUE(platform::audio::SystemController::shared().publishAttribute(
        platform::audio::kNowPlayingAppPIDAttribute, platform::Value(int64_t(music->pid()))));
    EXPECT_FALSE(reader->expect("notify _kSVSonivoOriginNowPlayingApplicationDidChangeNotification").empty());
    std::string resolved = ask(*reader, std::string("0xf015 SVTAVEL_PLAYER_PATH_DATA_KEY=") + kLocal);
    EXPECT_NE(resolved.find("client=com.example.music(" + std::to_string(music->pid()) + ")"),
              std::string::npos)
        << resolved;

    // An app that claims the slot overrides the inferred one, and gives it back.
    EXPECT_EQ(errorOf(ask(*radio, "0xf001 SVTAVEL_NOWPLAYING_APP_OVERRIDE_ENABLED_KEY=b:1")), "0");
    resolved = ask(*reader, "0xf015");
    EXPECT_NE(resolved.find("client=com.example.radio(" + std::to_string(radio->pid()) + ")"),
              std::string::npos)
        << resolved;
    EXPECT_EQ(errorOf(ask(*music, "0xf001 SVTAVEL_NOWPLAYING_APP_OVERRIDE_ENABLED_KEY=b:0")),
              "3");  // not its own
    EXPECT_EQ(errorOf(ask(*radio, "0xf001 SVTAVEL_NOWPLAYING_APP_OVERRIDE_ENABLED_KEY=b:0")), "0");
    resolved = ask(*reader, "0xf015");
    EXPECT_NE(resolved.find("client=com.example.music("), std::string::npos) << resolved;

    // The list shows the apps that may be the now-playing app (giving the slot back cleared
    // that for the radio); an app that leaves disappears from it.
    radio->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:1");
    ask(*radio, "0xf10");  // its connection's messages are handled in order
    std::string list = ask(*reader, std::string("0xf01b SVTAVEL_PLAYER_PATH_DATA_KEY=") + kLocal);
    EXPECT_NE(list.find("com.example.radio("), std::string::npos) << list;
    EXPECT_NE(list.find("com.example.music("), std::string::npos) << list;
    radio->send("quit");
    radio->wait();
    for (int i = 0; i < 100 && list.find("com.example.radio(") != std::string::npos; ++i)
        list = ask(*reader, std::string("0xf01b SVTAVEL_PLAYER_PATH_DATA_KEY=") + kLocal);
    EXPECT_EQ(list.find("com.example.radio("), std::string::npos) << list;
}

TEST_F(NowPlayingTest, ChangesReachClientsInOrderWithTheirImplicitFlags) {
    startDaemon();
    auto music = app("com.example.music");
    auto reader = client();
    music->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:1");
    EXPECT_EQ(errorOf(ask(*music, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:2")), "0");
    // The app's first message registers it and its player.
    EXPECT_FALSE(reader->expect("notify _kSVSonivoNowPlayingApplicationDidRegister").empty());
    EXPECT_FALSE(reader->expect("notify _kSVSonivoNowPlayingPlayerDidRegister").empty());
    EXPECT_EQ(errorOf(ask(*music, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:1")), "0");
    const std::string state = reader->expect("notify _kSVSonivoPlayerPlaybackStateDidChangeNotification");
    EXPECT_NE(state.find("kSVSonivoPlaybackStateUserInfoKey"), std::string::npos) << state;
    EXPECT_EQ(state.find("kSVSonivoIsImplicitNotification"), std::string::npos) << state;
    EXPECT_FALSE(reader->expect("notify _kSVSonivoPlayerIsPlayingDidChangeNotification").empty());

    // The audio system's choice makes it the active app: app change, then implicit state.
    ASSERT_TRUE(platform::audio::SystemController::shared().publishAttribute(
        platform::audio::kNowPlayingAppDisplayIDAttribute, platform::Value("com.example.music")));
    ASSERT_TRUE(platform::audio::SystemController::shared().publishAttribute(
        platform::audio::kNowPlayingAppPIDAttribute, platform::Value(int64_t(music->pid()))));
    const std::string changed =
        reader->expect("notify _kSVSonivoOriginNowPlayingApplicationDidChangeNotification");
    EXPECT_EQ(changed.find("kSVSonivoIsImplicitNotification"), std::string::npos) << changed;
    const std::string implicitState =
        reader->expect("notify _kSVSonivoPlayerPlaybackStateDidChangeNotification");
    EXPECT_NE(implicitState.find("kSVSonivoIsImplicitNotification"), std::string::npos) << implicitState;
}

TEST_F(NowPlayingTest, SystemWideChoicesNeedTheControlEntitlementAndChangesStayWithTheirOwner) {
    startDaemon();
    auto music = app("com.example.music");
    auto remote = app("com.example.remote");
    auto controller =
        app("com.example.controller", "<key>com.zelko.sonivod.now-playing-control</key><true/>");
    // 0xf017 and 0xf002 set what every client sees.
    EXPECT_EQ(errorOf(ask(*music, "0xf002 SVTAVEL_NOWPLAYING_DISPLAYID_KEY=s:com.example.music")), "7");
    EXPECT_EQ(errorOf(ask(*controller, "0xf002 SVTAVEL_NOWPLAYING_DISPLAYID_KEY=s:com.example.music")), "0");

    // A custom origin belongs to the connection that registered it.
    EXPECT_EQ(errorOf(ask(*remote, "0xf019 SVTAVEL_ORIGIN_DATA_KEY=o:77,Living")), "0");
    EXPECT_EQ(errorOf(ask(*remote, "0xf019 SVTAVEL_ORIGIN_DATA_KEY=o:1,Local")), "8");
    const std::string onCustom = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:77,4242,com.example.tv,";
    EXPECT_EQ(errorOf(ask(*music, "0xf00d " + onCustom + " SVTAVEL_PLAYBACK_STATE_KEY=u:1")), "7");
    // On a custom origin the named identity is kept; the registering connection serves it.
    EXPECT_EQ(errorOf(ask(*remote, "0xf00d " + onCustom + " SVTAVEL_PLAYBACK_STATE_KEY=u:1")), "0");
    EXPECT_EQ(stateOf(ask(*music, "0xf00c " + onCustom)), "1");
    EXPECT_EQ(errorOf(ask(*music, "0xf01e " + onCustom)), "7");
    EXPECT_EQ(errorOf(ask(*controller, "0xf01e " + onCustom)), "0");
    EXPECT_EQ(errorOf(ask(*music, "0xf00c " + onCustom)), "35");

    // Another app's player on the device cannot be removed by a stranger.
    EXPECT_EQ(errorOf(ask(*music, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:1")), "0");
    const std::string musicPath = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:1," + std::to_string(music->pid()) + ",,";
    EXPECT_EQ(errorOf(ask(*remote, "0xf022 " + musicPath)), "7");
    EXPECT_EQ(errorOf(ask(*music, "0xf022 " + musicPath)), "0");

    // Colour data must be 16 bytes; the colour is kept otherwise.
    EXPECT_EQ(errorOf(ask(*music, "0xf013 SVTAVEL_COLOR_DATA_KEY=x:0000803f")), "5");
    EXPECT_EQ(errorOf(ask(*music, "0xf013 SVTAVEL_COLOR_DATA_KEY=c:1,0,0,1")), "0");
    // Registration and removal without an origin are refused.
    EXPECT_EQ(errorOf(ask(*remote, "0xf019")), "5");
    EXPECT_EQ(errorOf(ask(*remote, "0xf01a")), "5");
    // So is an origin whose name is longer than a name is shown.
    EXPECT_EQ(errorOf(ask(*remote, "0xf019 SVTAVEL_ORIGIN_DATA_KEY=o:78," + std::string(257, 'n'))), "5");
    EXPECT_EQ(errorOf(ask(*remote, "0xf019 SVTAVEL_ORIGIN_DATA_KEY=o:79," + std::string(256, 'n'))), "0");

    // The registering connection's end unregisters its origin.
    remote->send("quit");
    remote->wait();
    std::string origins;
    for (int i = 0; i < 100; ++i) {
        origins = ask(*music, "0xf016");
        if (origins.find("origins=[1]") != std::string::npos) break;
    }
    EXPECT_NE(origins.find("origins=[1]"), std::string::npos) << origins;
}

TEST_F(NowPlayingTest, UnusedIdsOfTheGroupGetNoReply) {
    startDaemon();
    for (uint64_t id : {0xf023ull, 0xf027ull, 0xf0ffull}) EXPECT_FALSE(requestOrNothing(message(id))) << id;
    EXPECT_TRUE(requestOrNothing(message(0xf004)));  // known, not built: unsupported
}

}  // namespace

namespace {

TEST_F(NowPlayingTest, CommandsReachTheLocalNowPlayingAppAndComeBackOnce) {
    startDaemon();
    auto music = app("com.example.music");
    auto reader = client();
    // Nobody can take a command yet.
    EXPECT_EQ(valueOf(ask(*reader, "0xf00001 SVTAVEL_COMMAND_KEY=u:0"), "SVTAVEL_COMMAND_SEND_ERROR_KEY"),
              "1");

    music->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:1");
    EXPECT_EQ(errorOf(ask(*music, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:2")), "0");
    // The app publishes what it supports; readers get it back as published.
    EXPECT_EQ(errorOf(ask(*music, "0xf00003 SVTAVEL_SUPPORTED_COMMANDS_DATA_KEY=x:0a0208011202")), "0");
    const std::string musicPath = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:1," + std::to_string(music->pid()) + ",,";
    EXPECT_NE(ask(*reader, "0xf00002 " + musicPath).find("0a0208011202"), std::string::npos);
    ASSERT_TRUE(platform::audio::SystemController::shared().publishAttribute(
        platform::audio::kNowPlayingAppDisplayIDAttribute, platform::Value("com.example.music")));
    ASSERT_TRUE(platform::audio::SystemController::shared().publishAttribute(
        platform::audio::kNowPlayingAppPIDAttribute, platform::Value(int64_t(music->pid()))));
    EXPECT_FALSE(reader->expect("notify _kSVSonivoOriginNowPlayingApplicationDidChangeNotification").empty());

    // Play, pause, next and seek reach the app and come back with its statuses.
    for (const char* type : {"0", "1", "4", "24"}) {
        const std::string reply = ask(*reader, std::string("0xf00001 SVTAVEL_COMMAND_KEY=u:") + type);
        EXPECT_EQ(valueOf(reply, "SVTAVEL_COMMAND_SEND_ERROR_KEY"), "0") << type << " " << reply;
        EXPECT_NE(reply.find("SVTAVEL_COMMAND_STATUSES_DATA_KEY"), std::string::npos) << reply;
        const std::string received = music->expect("message 1030792151041");
        EXPECT_NE(received.find(std::string("\"SVTAVEL_COMMAND_KEY\": ") + type), std::string::npos)
            << received;
    }
    // A custom origin whose registering connection is gone: 6.
    auto remote = app("com.example.remote");
    EXPECT_EQ(errorOf(ask(*remote, "0xf019 SVTAVEL_ORIGIN_DATA_KEY=o:77,Living")), "0");
    remote->send("quit");
    remote->wait();
    const std::string onCustom = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:77,,,";
    // Until the daemon has seen the connection close, a command goes to it and waits for its
    // answer longer than the client waits: such a try ends with the client's time-out.
    reader->send("reply-timeout 1500");
    reader->expect("reply-timeout");
    auto askOrTimeOut = [&](const std::string& line) {
        reader->send("send " + line);
        for (int waited = 0; waited < 30000; waited += 100) {
            if (reader->has("reply", 100)) return reader->expect("reply");
            if (reader->has("error", 0)) {
                reader->expect("error");
                return std::string();
            }
        }
        return std::string();
    };
    std::string reply;
    for (int i = 0; i < 100; ++i) {
        reply = askOrTimeOut("0xf00001 SVTAVEL_COMMAND_KEY=u:0 " + onCustom);
        if (!reply.empty() && valueOf(reply, "SVTAVEL_COMMAND_SEND_ERROR_KEY") != "0") break;
    }
    EXPECT_EQ(valueOf(reply, "SVTAVEL_COMMAND_SEND_ERROR_KEY"), "6") << reply;
}

}  // namespace

namespace {

// Another process learns a custom origin's identifier from 0xf016; registering it again gives
// it nothing while the connection that registered it lives.
TEST_F(NowPlayingTest, ACustomOriginStaysWithTheConnectionThatRegisteredIt) {
    startDaemon();
    auto remote = app("com.example.remote");
    auto intruder = app("com.example.intruder");
    const std::string origin = "SVTAVEL_ORIGIN_DATA_KEY=o:77,Living";
    const std::string onCustom = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:77,4242,com.example.tv,";
    EXPECT_EQ(errorOf(ask(*remote, "0xf019 " + origin)), "0");
    EXPECT_EQ(errorOf(ask(*remote, "0xf019 " + origin)), "0");  // again: still its own
    EXPECT_EQ(errorOf(ask(*remote, "0xf00d " + onCustom + " SVTAVEL_PLAYBACK_STATE_KEY=u:1")), "0");
    EXPECT_NE(ask(*intruder, "0xf016").find("77"), std::string::npos);
    EXPECT_EQ(errorOf(ask(*intruder, "0xf019 " + origin)), "7");

    // Every message that changes the origin's players stays refused to the intruder.
    const char* changes[] = {
        "0xf005",
        "0xf007 SVTAVEL_PLAYBACK_QUEUE_CAPABILITIES_KEY=u:1",
        "0xf009 SVTAVEL_NOWPLAYING_DISPLAYID_KEY=s:com.example.intruder",
        "0xf00a SVTAVEL_NOWPLAYING_DISPLAYNAME_KEY=s:Intruder",
        "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:2",
        "0xf011 SVTAVEL_NOWPLAYING_DISPLAYID_KEY=s:com.example.intruder",
        "0xf012 SVTAVEL_NOWPLAYING_CLIENT_VISIBILITY_KEY=u:1",
        "0xf013 SVTAVEL_COLOR_DATA_KEY=c:1,0,0,1",
        "0xf01c",
        "0xf01e",
        "0xf020",
        "0xf022",
        "0xf026",
    };
    for (const char* change : changes) {
        const std::string line = std::string(change).insert(6, " " + onCustom);
        EXPECT_EQ(errorOf(ask(*intruder, line)), "7") << line;
    }
    EXPECT_EQ(stateOf(ask(*intruder, "0xf00c " + onCustom)), "1");
    // Unregistering someone else's origin leaves it registered.
    EXPECT_EQ(errorOf(ask(*intruder, "0xf01a " + origin)), "0");
    EXPECT_NE(ask(*intruder, "0xf016").find("77"), std::string::npos);
    EXPECT_EQ(errorOf(ask(*remote, "0xf00d " + onCustom + " SVTAVEL_PLAYBACK_STATE_KEY=u:2")), "0");

    // The control entitlement may register it too.
    auto controller =
        app("com.example.controller", "<key>com.zelko.sonivod.now-playing-control</key><true/>");
    EXPECT_EQ(errorOf(ask(*controller, "0xf019 " + origin)), "0");

    // Once every holder's connection is gone, the identifier is free again.
    for (auto* holder : {remote.get(), controller.get()}) {
        holder->send("quit");
        holder->wait();
    }
    std::string registered;
    for (int i = 0; i < 100; ++i) {
        registered = errorOf(ask(*intruder, "0xf019 " + origin));
        if (registered == "0") break;
    }
    EXPECT_EQ(registered, "0");
    EXPECT_EQ(errorOf(ask(*intruder, "0xf00d " + onCustom + " SVTAVEL_PLAYBACK_STATE_KEY=u:1")), "0");
}

TEST_F(NowPlayingTest, MessagesMakePlayersAndQueuesOnlyUpToTheirBounds) {
    startDaemon();
    auto music = app("com.example.music");
    // The app's default player and 31 more; the next one is refused and nothing is made.
    int made = 0;
    std::string refused;
    for (int i = 0; i < 34; ++i) {
        const std::string reply = ask(*music, "0xf00d SVTAVEL_PLAYER_PATH_DATA_KEY=p:1,,,player" +
                                                  std::to_string(i) + " SVTAVEL_PLAYBACK_STATE_KEY=u:2");
        if (errorOf(reply) == "0")
            ++made;
        else
            refused = errorOf(reply);
    }
    EXPECT_EQ(made, 31);
    EXPECT_EQ(refused, "14");
    EXPECT_EQ(
        errorOf(
            ask(*music, "0xf00d SVTAVEL_PLAYER_PATH_DATA_KEY=p:1,,,player3 SVTAVEL_PLAYBACK_STATE_KEY=u:1")),
        "0");  // existing players still take changes

    std::string items = "a@1";
    for (int i = 0; i < 1000; ++i) items += ",i" + std::to_string(i);
    EXPECT_EQ(errorOf(ask(*music, "0xf005 SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:" + items)), "14");
    EXPECT_EQ(errorOf(ask(*music, "0xf005 SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:a@1,b")), "0");
}

}  // namespace

namespace {

// A daemon has no bundle identifier: its process name is the sender, so the accessory rule holds.
TEST_F(NowPlayingTest, PlayCommandsFromAnAccessoryDaemonFollowTheAudioSystemsIgnoreRule) {
    startDaemon();
    auto music = app("com.example.music");
    music->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:1");
    EXPECT_EQ(errorOf(ask(*music, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:2")), "0");
    platform::paths::makeDirectories(root_("/usr/libexec"));
    const std::string daemonCopy = root_("/usr/libexec/accessoryd");
    ASSERT_EQ(std::system(("cp " + buildPath("media/core/sonivo_test_client") + " " + daemonCopy).c_str()),
              0);
    Child accessory(daemonCopy, root_("/accessoryd.log"));
    ASSERT_FALSE(accessory.expect("ready").empty());
    const std::string toMusic =
        "0xf00001 SVTAVEL_COMMAND_KEY=u:0 SVTAVEL_NOWPLAYING_PID_KEY=i:" + std::to_string(music->pid());
    ASSERT_TRUE(platform::audio::SystemController::shared().publishAttribute(
        platform::audio::kShouldIgnorePlayCommandsFromAccessoryAttribute, platform::Value(true)));
    EXPECT_EQ(valueOf(ask(accessory, toMusic), "SVTAVEL_COMMAND_SEND_ERROR_KEY"), "3");
    auto other = client();  // not an accessory: delivered
    EXPECT_EQ(valueOf(ask(*other, toMusic), "SVTAVEL_COMMAND_SEND_ERROR_KEY"), "0");
    ASSERT_TRUE(platform::audio::SystemController::shared().publishAttribute(
        platform::audio::kShouldIgnorePlayCommandsFromAccessoryAttribute, platform::Value(false)));
    EXPECT_EQ(valueOf(ask(accessory, toMusic), "SVTAVEL_COMMAND_SEND_ERROR_KEY"), "0");
}

}  // namespace

namespace {

TEST_F(NowPlayingTest, TheActiveOriginIsChosenByAnEntitledClientAndKeptInTheDaemonsPreferences) {
    startDaemon();
    auto controller =
        app("com.example.controller", "<key>com.zelko.sonivod.now-playing-control</key><true/>");
    auto plain = client();
    const platform::prefs::Domain domain("com.zelko.sonivod");
    EXPECT_EQ(errorOf(ask(*controller, "0xf019 SVTAVEL_ORIGIN_DATA_KEY=o:77,Living")), "0");
    EXPECT_NE(ask(*plain, "0xf018").find("origin=1"), std::string::npos);  // local by default

    plain->send("oneway 0xf017 SVTAVEL_ORIGIN_DATA_KEY=o:77,Living");  // not entitled: ignored
    EXPECT_NE(ask(*plain, "0xf018").find("origin=1"), std::string::npos);
    controller->send("oneway 0xf017 SVTAVEL_ORIGIN_DATA_KEY=o:77,Living");
    EXPECT_NE(ask(*controller, "0xf018").find("origin=77"), std::string::npos);
    auto stored = platform::prefs::copyValue("_SVDActiveOriginDataDefaultsKey", domain);
    ASSERT_TRUE(stored && stored->asData());
    EXPECT_EQ(SVOrigin::fromExternalRepresentation(*stored->asData())->identifier, 77);

    // An origin that is not registered makes the local one active and is still kept.
    controller->send("oneway 0xf017 SVTAVEL_ORIGIN_DATA_KEY=o:99,Gone");
    EXPECT_NE(ask(*controller, "0xf018").find("origin=1"), std::string::npos);
    stored = platform::prefs::copyValue("_SVDActiveOriginDataDefaultsKey", domain);
    ASSERT_TRUE(stored && stored->asData());
    EXPECT_EQ(SVOrigin::fromExternalRepresentation(*stored->asData())->identifier, 99);
    // None removes the key.
    controller->send("oneway 0xf017");
    ask(*controller, "0xf018");
    EXPECT_FALSE(platform::prefs::copyValue("_SVDActiveOriginDataDefaultsKey", domain));
}

}  // namespace
