// Command routing through the real daemon: media apps take commands, remote clients send them.
#include <gtest/gtest.h>

#include <string>

#include "media/client/SVDefines.h"
#include "media/client/SVUserSettings.h"
#include "media/client/SVValues.h"
#include "media/core/tests/DaemonFixture.h"
#include "platform/audio/SystemController.h"
#include "platform/plist/PropertyList.h"
#include "platform/telephony/CallObserver.h"

namespace {

using namespace sonivod_testing;

const std::string kCommandToApp = "message " + std::to_string(kSVTavelRemoteControlCommandMessage);

class RemoteControlTest : public MediaAppTest {
  protected:
    void SetUp() override {
        startDaemon();
        music_ = mediaApp("com.example.music");
        radio_ = mediaApp("com.example.radio");
        // The audio system names the music app as the one playing.
        ASSERT_TRUE(platform::audio::SystemController::shared().publishAttribute(
            platform::audio::kNowPlayingAppDisplayIDAttribute, platform::Value("com.example.music")));
        ASSERT_TRUE(platform::audio::SystemController::shared().publishAttribute(
            platform::audio::kNowPlayingAppPIDAttribute, platform::Value(int64_t(music_->pid()))));
        reader_ = client();
        for (int i = 0; i < 200 && ask(*reader_, "0xf015").find("com.example.music") == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
    }
    std::unique_ptr<Child> mediaApp(const std::string& bundle) {
        auto a = app(bundle);
        a->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:1");
        EXPECT_EQ(errorOf(ask(*a, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:2")), "0");
        return a;
    }
    static std::string options(const platform::Value& dictionary) {
        return " SVTAVEL_COMMAND_OPTIONS_KEY=x:" +
               hexOf(*platform::plist::serializeData(dictionary, platform::plist::Format::Binary));
    }
    static std::string withContext(const std::string& id) {
        return options(platform::Value::dictionary({{kSVSonivoOptionContextID, id}}));
    }
    // Sends a command; returns which app got it ("music", "radio" or "none") and the send error.
    std::pair<std::string, std::string> command(Child& sender, const std::string& line) {
        const std::string reply = ask(sender, "0xf00001 SVTAVEL_COMMAND_KEY=u:" + line);
        std::string to = "none";
        if (music_->has(kCommandToApp, 100)) {
            music_->expect(kCommandToApp);
            to = "music";
        } else if (radio_->has(kCommandToApp, 100)) {
            radio_->expect(kCommandToApp);
            to = "radio";
        }
        return {to, valueOf(reply, "SVTAVEL_COMMAND_SEND_ERROR_KEY")};
    }
    std::unique_ptr<Child> music_, radio_, reader_;
};

TEST_F(RemoteControlTest, ContextSensitiveCommandsGoWhereTheirContextsLastOneWent) {
    using Routed = std::pair<std::string, std::string>;
    // Named: the radio, although the music app is playing.
    EXPECT_EQ(command(*reader_, "0 SVTAVEL_NOWPLAYING_DISPLAYID_KEY=s:com.example.radio" + withContext("ctx1")),
              Routed("radio", "0"));
    EXPECT_EQ(command(*reader_, "0" + withContext("ctx1")), Routed("radio", "0"));  // the context's app
    EXPECT_EQ(command(*reader_, "1" + withContext("ctx1")), Routed("music", "0"));  // pause is not
    EXPECT_EQ(command(*reader_, "0" + withContext("ctx2")), Routed("music", "0"));  // a new context
    EXPECT_EQ(command(*reader_, "0"), Routed("music", "0"));
    // Naming the app by its process works the same way.
    EXPECT_EQ(command(*reader_, "1 SVTAVEL_NOWPLAYING_PID_KEY=i:" + std::to_string(radio_->pid())),
              Routed("radio", "0"));

    // The context goes with the client that started it.
    reader_->send("quit");
    reader_->wait();
    auto other = client();
    Routed routed;
    for (int i = 0; i < 100; ++i) {
        routed = command(*other, "0" + withContext("ctx1"));
        if (routed.first == "music") break;
    }
    EXPECT_EQ(routed, Routed("music", "0"));
}

TEST_F(RemoteControlTest, ABroadcastReachesEveryEligibleAppAndAnswersOnce) {
    std::string reply = ask(*reader_, "0xf00004 SVTAVEL_COMMAND_KEY=u:1");
    EXPECT_EQ(valueOf(reply, "SVTAVEL_COMMAND_SEND_ERROR_KEY"), "0") << reply;
    EXPECT_NE(reply.find("com.example.music(" + std::to_string(music_->pid()) + ")"), std::string::npos) << reply;
    EXPECT_NE(reply.find("com.example.radio(" + std::to_string(radio_->pid()) + ")"), std::string::npos) << reply;
    EXPECT_FALSE(music_->expect(kCommandToApp).empty());
    EXPECT_FALSE(radio_->expect(kCommandToApp).empty());

    // A silent app: the broadcast ends at its wait with the answers it has.
    SVUserSettings::currentSettings().setBroadcastCommandWaitDuration(0.6);
    radio_->send("mute");
    EXPECT_FALSE(radio_->expect("muted").empty());
    reply = ask(*reader_, "0xf00004 SVTAVEL_COMMAND_KEY=u:1");
    EXPECT_EQ(valueOf(reply, "SVTAVEL_COMMAND_SEND_ERROR_KEY"), "0") << reply;
    EXPECT_NE(reply.find("responses=[com.example.music(" + std::to_string(music_->pid()) + ")]"), std::string::npos)
        << reply;
    EXPECT_FALSE(reader_->has("reply", 500));  // and only once

    // Nobody may take it: the local route answers for the system media app, which is not there.
    for (Child* a : {music_.get(), radio_.get()}) {
        a->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:0");
        ask(*a, "0xf10");
    }
    reply = ask(*reader_, "0xf00004 SVTAVEL_COMMAND_KEY=u:1");
    EXPECT_EQ(valueOf(reply, "SVTAVEL_COMMAND_SEND_ERROR_KEY"), "1") << reply;
    EXPECT_NE(reply.find("responses=[(0)]"), std::string::npos) << reply;
}

TEST_F(RemoteControlTest, DuringACallOnlyTransportCommandsAreIgnored) {
    ASSERT_TRUE(platform::telephony::CallObserver::publishCalls({{"call-1", false}}));
    struct Case {
        const char* command;
        const char* sendError;
    } cases[] = {
        {"1", "3"},   // pause
        {"4", "3"},   // next
        {"0", "3"},   // play
        {"3", "0"},   // stop is never ignored
        {"9", "0"},   // nor is 9
        {"24", "0"},  // seeking is no transport command
    };
    for (const auto& c : cases) EXPECT_EQ(command(*reader_, c.command).second, c.sendError) << c.command;
    // Over the Bluetooth remote-control interface, the call decides as well.
    const std::string avrcp =
        options(platform::Value::dictionary({{kSVSonivoOptionRemoteControlInterfaceIdentifier, "com.zelko.AVRCP"}}));
    EXPECT_EQ(command(*reader_, "1" + avrcp).second, "3");
    ASSERT_TRUE(platform::telephony::CallObserver::publishCalls({{"call-1", true}}));
    EXPECT_EQ(command(*reader_, "1").second, "0");
    EXPECT_EQ(command(*reader_, "1" + avrcp).second, "0");
}

TEST_F(RemoteControlTest, ContextualNextAndPreviousBecomeChapterCommandsOnlyWhereTheyFit) {
    const std::string supports109 = hexOf(SVCommandInfoArrayExternalRepresentation({{kSVCommandContextualNext, true, std::nullopt}}));
    EXPECT_EQ(errorOf(ask(*music_, "0xf00003 SVTAVEL_SUPPORTED_COMMANDS_DATA_KEY=x:" + supports109)), "0");
    struct Case {
        const char* queue;
        uint32_t command;
        uint32_t received;
    } cases[] = {
        {"a^3", kSVCommandContextualNext, kSVCommandNextChapter},
        {"a^3", kSVCommandContextualPrevious, kSVCommandPreviousTrack},  // 110 is not supported
        {"a^1", kSVCommandContextualNext, kSVCommandNextTrack},          // one chapter is none
        {"a", kSVCommandContextualNext, kSVCommandNextTrack},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(ask(*music_, std::string("0xf005 SVTAVEL_PLAYBACK_QUEUE_DATA_KEY=q:") + c.queue)), "0");
        ask(*reader_, "0xf00001 SVTAVEL_COMMAND_KEY=u:" + std::to_string(c.command));
        const std::string got = music_->expect(kCommandToApp);
        EXPECT_NE(got.find("\"SVTAVEL_COMMAND_KEY\": " + std::to_string(c.received) + "u"), std::string::npos)
            << c.queue << " " << c.command << "\n" << got;
    }
}

}  // namespace

namespace {

using namespace sonivod_testing;

// An app that is installed but not running: the daemon launches it. Its lines come out on the
// daemon's standard output (it inherits it); it starts with the lines of its startup file.
class AppLaunchTest : public RemoteControlTest {
  protected:
    void install(const std::string& bundle, const std::string& startup) {
        const std::string program = root_("/Applications/" + bundle);
        ASSERT_EQ(std::system(("cp " + buildPath("media/core/sonivo_test_client") + " " + program).c_str()), 0);
        root_.writeFile("/Applications/" + bundle + ".startup", startup);
        root_.writeFile("/etc/tavel/entitlements.d/" + bundle + ".plist", registryEntry(program, bundle));
    }
    void TearDown() override {
        if (launched_ > 0) ::kill(launched_, SIGKILL);
        RemoteControlTest::TearDown();
    }
    pid_t launched_ = 0;
};

TEST_F(AppLaunchTest, CommandsWaitForTheAppTheyLaunchAndAQueuedPlayIsRepeatedUntilItPlays) {
    // The app takes its time to claim the now-playing slot, so that every command waits for it;
    // it reports playing when told to play from the start (the first play comes right after).
    install("com.example.podcasts",
            "plays-on-command\nwait 500\nsend 0xf001 SVTAVEL_NOWPLAYING_APP_OVERRIDE_ENABLED_KEY=b:1\n");
    const std::string toPodcasts = " SVTAVEL_NOWPLAYING_DISPLAYID_KEY=s:com.example.podcasts";
    // Without the app-launch entitlement, nothing is launched: no destination.
    EXPECT_EQ(valueOf(ask(*reader_, "0xf00001 SVTAVEL_COMMAND_KEY=u:0" + toPodcasts), "SVTAVEL_COMMAND_SEND_ERROR_KEY"),
              "1");
    EXPECT_FALSE(daemon_->has("ready", 500));

    auto controller = app("com.example.controller", "<key>com.zelko.sonivod.app-launch</key><true/>");
    controller->send("async 0xf00001 SVTAVEL_COMMAND_KEY=u:1 SVTAVEL_COMMAND_APP_OPTIONS_KEY=u:1" + toPodcasts);
    controller->send("async 0xf00001 SVTAVEL_COMMAND_KEY=u:0" + toPodcasts);
    controller->send("async 0xf00001 SVTAVEL_COMMAND_KEY=u:4 SVTAVEL_COMMAND_APP_OPTIONS_KEY=u:1" + toPodcasts);
    const std::string ready = daemon_->expect("ready");
    ASSERT_FALSE(ready.empty());
    launched_ = std::stoi(ready.substr(6));
    // Pause at once, then play until the app plays, then play again with what waited behind it.
    std::vector<std::string> received;
    for (int i = 0; i < 4; ++i) {
        const std::string got = daemon_->expect(kCommandToApp);
        const auto at = got.find("\"SVTAVEL_COMMAND_KEY\": ");
        received.push_back(at == std::string::npos ? "?" : got.substr(at + 23, 1));
    }
    EXPECT_EQ(received, (std::vector<std::string>{"1", "0", "0", "4"}));
    for (int i = 0; i < 3; ++i) {
        const std::string reply = controller->expect("reply");
        EXPECT_EQ(valueOf(reply, "SVTAVEL_COMMAND_SEND_ERROR_KEY"), "0") << reply;
    }
    EXPECT_FALSE(controller->has("reply", 500));  // the repeated play is answered once
}

TEST_F(AppLaunchTest, AnAppThatCannotBeLaunchedAnswersFour) {
    auto controller = app("com.example.controller", "<key>com.zelko.sonivod.app-launch</key><true/>");
    const std::string reply = ask(*controller, "0xf00001 SVTAVEL_COMMAND_KEY=u:1 SVTAVEL_COMMAND_APP_OPTIONS_KEY=u:1 "
                                               "SVTAVEL_NOWPLAYING_DISPLAYID_KEY=s:com.example.missing");
    EXPECT_EQ(valueOf(reply, "SVTAVEL_COMMAND_SEND_ERROR_KEY"), "4") << reply;
}

}  // namespace
