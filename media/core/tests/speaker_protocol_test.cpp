// Speaker-protocol remote commands: named notifications that any local process may post reach
// the daemon on its event stream and become commands, volume changes and route switches.
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "media/core/tests/DaemonFixture.h"
#include "platform/audio/OutputDevices.h"
#include "platform/audio/SystemController.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/notify/Notify.h"

namespace sonivod_testing {
namespace {

namespace audio = platform::audio;

// Polls on the calling thread, sleeping 10 ms between tries. The condition is tested before the
// deadline, so one that already holds returns true at once, and one that stays false gives false
// after about 20 s instead of hanging the test.
bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Posts `name` with `state` as the streaming-receiver service would.
void postWithState(const std::string& name, uint64_t state) {
    // A failed registration ends only this helper, because ASSERT_EQ returns from the enclosing
    // function; the calling test records the failure and runs on.
    platform::notify::Token token;
    ASSERT_EQ(platform::notify::registerCheck(name, token), platform::notify::kStatusOK);
    // The state is set before the post, so a listener woken by the post reads this value and not
    // an earlier one.
    platform::notify::setState(token, state);
    platform::notify::post(name);
    platform::notify::cancel(token);
}

// Copies the representation unchanged, without numeric conversion: 0.5 becomes 0x3FE0000000000000,
// not 0.
uint64_t bitsOf(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// A missing volume reads as -1, which equals none of the levels the tests wait for.
float volume() {
    return audio::SystemController::shared().volume(audio::kMediaPlaybackCategory).value_or(-1);
}

// Both tests publish their audio state first, then call startDaemon(), then nowPlayingApp(), which
// needs a running daemon to connect to.
class SpeakerProtocolTest : public MediaAppTest {
  protected:
    // A media app that the audio system names as the now-playing app, playing.
    std::unique_ptr<Child> nowPlayingApp() {
        auto player = app("com.example.player");
        player->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:1");
        EXPECT_EQ(errorOf(ask(*player, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:1")), "0");
        audio::SystemController::shared().publishAttribute(audio::kNowPlayingAppDisplayIDAttribute,
                                                           platform::Value("com.example.player"));
        audio::SystemController::shared().publishAttribute(audio::kNowPlayingAppPIDAttribute,
                                                           platform::Value(int64_t(player->pid())));
        // Waits until the player has been told of the now-playing change, so that events posted
        // afterwards find it in that role.
        EXPECT_FALSE(player->expect("notify _kSVSonivoOriginNowPlayingApplicationDidChangeNotification").empty());
        return player;
    }
};

TEST_F(SpeakerProtocolTest, SpeakerEventsPauseThePlayerAndMoveTheVolumeWithinTheLimit) {
    audio::SystemController::shared().setVolume(audio::kMediaPlaybackCategory, 0.6f);
    platform::devprops::setAnswer(platform::devprops::kRegionalBehaviorEUVolumeLimit, true);
    audio::SystemController::shared().publishAttribute(audio::kEUVolumeLimitAttribute, 0.7);
    audio::SystemController::shared().publishAttribute(audio::kEUVolumeLimitEnforcedAttribute, true);
    startDaemon();
    auto player = nowPlayingApp();

    postWithState("com.zelko.Sonduin.Duvar.pause", 0);
    // The test client prints message ids in decimal; this one is 0xF000000001. The pause arrives
    // as command 1, whereas the client's own handler treats 0 as play.
    std::string command = player->expect("message 1030792151041");
    EXPECT_NE(command.find("\"SVTAVEL_COMMAND_KEY\": 1u"), std::string::npos) << command;

    // The device volume is the bits of a double; the regional limit still holds.
    postWithState("com.zelko.Sonduin.Duvar.devicevolume", bitsOf(0.5));
    EXPECT_TRUE(waitFor([] { return volume() == 0.5f; }));
    postWithState("com.zelko.Sonduin.Duvar.volumeup", 0);
    // One step up adds 1/16: 0.5 + 0.0625 = 0.5625. Both values are exact in a float, so comparing
    // with == works.
    EXPECT_TRUE(waitFor([] { return volume() == 0.5625f; }));
    postWithState("com.zelko.Sonduin.Duvar.devicevolume", bitsOf(0.95));
    EXPECT_TRUE(waitFor([] { return volume() == 0.7f; }));
    // The log carries the requested 0.95 although the volume ends at the 0.7 limit.
    EXPECT_NE(log().find("Setting volume to 0.950000"), std::string::npos);
    postWithState("com.zelko.Sonduin.Duvar.devicevolume", bitsOf(std::nan("")));
    // A rejected value leaves the volume as it was, so the log line is the only sign that the
    // event was handled.
    EXPECT_TRUE(waitFor([&] { return log().find("Ignoring a device volume that is not a number.") != std::string::npos; }));
    EXPECT_FLOAT_EQ(volume(), 0.7f);

    postWithState("com.zelko.Sonduin.Duvar.device-prevent-playback", 2);
    EXPECT_TRUE(waitFor([&] {
        return log().find("device-prevent-playback notification with state = 2") != std::string::npos;
    }));
    // Looked up only after the notification is logged, since before that its absence would prove
    // nothing. State 2 is noted without preventing playback; the next test posts state 1.
    EXPECT_EQ(log().find("Preventing device playback."), std::string::npos);
}

TEST_F(SpeakerProtocolTest, PreventingPlaybackOnTheReceiverRoutePausesAndSwitchesToTheSpeaker) {
    auto route = [](const char* uid, const char* audioName, bool picked) {
        platform::Value d = platform::Value::dictionary(
            {{audio::kRouteUIDKey, uid}, {audio::kRouteNameKey, uid}, {audio::kAudioRouteNameKey, audioName}});
        // The picked key is left out entirely for the other routes instead of being set to false.
        if (picked) d.setValue(audio::kRouteCurrentlyPickedKey, true);
        return d;
    };
    // The receiver route starts as the picked one and the speaker is merely available, which gives
    // the daemon a route to leave and one to switch to.
    audio::SystemController::shared().publishAttribute(
        audio::kPickableRoutesAttribute,
        platform::Value::array({route("RECEIVER-virelo", "Sonduin", true), route("LOCAL", "Speaker", false)}));
    audio::OutputContext::sharedAudioPresentation().setOutputDevices({});
    startDaemon();
    auto player = nowPlayingApp();
    postWithState("com.zelko.Sonduin.Duvar.device-prevent-playback", 1);
    std::string command = player->expect("message 1030792151041");
    EXPECT_NE(command.find("\"SVTAVEL_COMMAND_KEY\": 1u"), std::string::npos) << command;
    EXPECT_TRUE(waitFor([&] { return log().find("Switching to local device route.") != std::string::npos; }));
    EXPECT_TRUE(waitFor([&] { return log().find("Requested to pick speaker route.") != std::string::npos; }));
}

}  // namespace
}  // namespace sonivod_testing
