// The system volume controller over the audio system's state in a scratch root, and its
// messages through the real daemon.
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "media/core/SVDVolumeController.h"
#include "media/core/tests/DaemonFixture.h"
#include "platform/audio/SystemController.h"
#include "platform/devprops/DeviceProperties.h"

namespace sonivod_testing {
namespace {

namespace audio = platform::audio;

// Tests the condition before the clock, so one that already holds returns at once; otherwise it
// tries again every 5 ms and gives up with false after 20 seconds. The tests use it after
// publishing an attribute, because they do not count on the controller having seen the change by
// the time the publishing call returns.
bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Reads the level back from the audio system instead of asking the controller, so a test sees what
// was really set. With no volume stored it gives -1, which no expected level between 0 and 1 can
// match.
float written() {
    return audio::SystemController::shared().volume(audio::kMediaPlaybackCategory).value_or(-1);
}

// Drives a controller made in the test process. Each test calls start() itself, since the starting
// volume and the limit differ between tests, and the helpers then reach the controller only
// through queue_, waiting for the result.
class VolumeControllerTest : public ::testing::Test {
  protected:
    // The regional limit applies (0.7, enforced) unless `limited` is false.
    void start(float volume, bool limited = true) {
        // The volume and the limit settings go in before the controller is created, so it begins
        // with them: after start(0.5f) the state is already armed, with no wait.
        audio::SystemController::shared().setVolume(audio::kMediaPlaybackCategory, volume);
        platform::devprops::setAnswer(platform::devprops::kRegionalBehaviorEUVolumeLimit, limited);
        audio::SystemController::shared().publishAttribute(audio::kEUVolumeLimitAttribute, 0.7);
        audio::SystemController::shared().publishAttribute(audio::kEUVolumeLimitEnforcedAttribute, true);
        controller_ = SVDVolumeController::create(nullptr, queue_);
    }
    void TearDown() override {
        // The fixture lets go of the controller on the queue that runs its calls, while the queue
        // and the scratch root still exist.
        queue_->sync([this] { controller_.reset(); });
    }
    // Runs on the controller's queue, as the daemon's main queue would.
    std::pair<bool, uint64_t> set(float v) {
        std::pair<bool, uint64_t> out;
        queue_->sync([&] {
            std::optional<uint64_t> error;
            out.first = controller_->setVolume(v, &error);
            // An error left unset reads as 0, so success is {true, 0} and a request held at the
            // limit is {false, 17}.
            out.second = error.value_or(0);
        });
        return out;
    }
    float current() {
        float v = 0;
        queue_->sync([&] { v = controller_->currentVolume(); });
        return v;
    }
    uint32_t state() {
        uint32_t s = 0;
        queue_->sync([&] { s = controller_->warningState(); });
        return s;
    }
    // Members are destroyed in reverse order, so the scratch root outlives the queue and the
    // controller declared after it.
    zelko::testing::ScratchRoot root_;
    std::shared_ptr<platform::queue::Queue> queue_ = platform::queue::Queue::createSerial("volume-test");
    std::shared_ptr<SVDVolumeController> controller_;
};

TEST_F(VolumeControllerTest, ARequestAboveTheRegionalLimitIsHeldThereUntilTheUserOverrides) {
    start(0.5f);
    EXPECT_EQ(state(), kSVDVolumeWarningArmed);
    // A refused request can still move the volume: 0.9 fails with 17, yet the level goes from 0.5
    // to the limit of 0.7.
    EXPECT_EQ(set(0.9f), std::make_pair(false, uint64_t{17}));
    EXPECT_FLOAT_EQ(written(), 0.7f);
    EXPECT_EQ(state(), kSVDVolumeWarningHeldAtLimit);
    // Being held refuses lower levels as well: 0.6 is under 0.7 but gets the same error, and
    // nothing is written.
    EXPECT_EQ(set(0.6f), std::make_pair(false, uint64_t{17}));  // still held
    EXPECT_FLOAT_EQ(written(), 0.7f);
    queue_->sync([&] { controller_->setWarningState(kSVDVolumeWarningOverridden); });
    EXPECT_EQ(set(0.9f), std::make_pair(true, uint64_t{0}));
    EXPECT_FLOAT_EQ(written(), 0.9f);
    // Enforcement switched off and on again re-arms an override.
    audio::SystemController::shared().publishAttribute(audio::kEUVolumeLimitEnforcedAttribute, false);
    // The wait makes sure the controller has seen enforcement go off before it comes back on;
    // without it the passage through the unenforced state would not be checked.
    EXPECT_TRUE(waitFor([&] { return state() == kSVDVolumeWarningNotEnforced; }));
    audio::SystemController::shared().publishAttribute(audio::kEUVolumeLimitEnforcedAttribute, true);
    EXPECT_TRUE(waitFor([&] { return state() == kSVDVolumeWarningArmed; }));
}

TEST_F(VolumeControllerTest, RequestsAreClampedBeforeTheyAreComparedAndNonNumbersAreRefused) {
    // The limit attributes are published here too, but the regional answer is false, so 17 appears
    // nowhere in the table and levels above 0.7 are allowed.
    start(1.0f, false);
    struct Case {
        float request;
        bool ok;
        uint64_t error;
        float after;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The order matters, as each case starts from the level the one before left. 1.2 clamps to
    // 1.0, where the volume already is, and gives 19. The first -0.1 clamps to 0 and succeeds
    // because it moves down from 0.5; the second finds the volume at 0 and gives 20. Repeating 0.5
    // is no error, so only the two ends refuse a request that changes nothing.
    const Case cases[] = {
        {1.2f, false, 19, 1.0f}, {nan, false, 5, 1.0f}, {inf, false, 5, 1.0f}, {-inf, false, 5, 1.0f},
        {0.5f, true, 0, 0.5f},   {0.5f, true, 0, 0.5f}, {-0.1f, true, 0, 0.0f}, {-0.1f, false, 20, 0.0f},
        {0.0f, false, 20, 0.0f}, {0.03f, true, 0, 0.03f},
    };
    for (const auto& c : cases) {
        auto [ok, error] = set(c.request);
        EXPECT_EQ(ok, c.ok) << c.request;
        EXPECT_EQ(error, c.error) << c.request;
        EXPECT_FLOAT_EQ(written(), c.after) << c.request;
    }
    bool ok = false;
    // From 0.03 the step would lead to -0.0325; it stops at 0 and still succeeds, because the
    // volume moved. The caller may pass null when it does not want the error.
    queue_->sync([&] { ok = controller_->adjustVolumeWithStepAmount(-0.0625f, nullptr); });
    EXPECT_TRUE(ok);
    EXPECT_FLOAT_EQ(written(), 0.0f);
    // The audio system's own setter refuses NaN as well, with no controller involved.
    EXPECT_FALSE(audio::SystemController::shared().setVolume(audio::kMediaPlaybackCategory, nan));
}

TEST_F(VolumeControllerTest, SystemChangesOfMediaCategoriesAndMuteUpdateTheCache) {
    start(0.4f, false);
    auto& c = audio::SystemController::shared();
    EXPECT_FLOAT_EQ(current(), 0.4f);
    c.publishAttribute(audio::kSystemVolumeChangeAttribute,
                       platform::Value::dictionary({{audio::kVolumeChangeVolumeKey, 0.9}, {audio::kVolumeChangeCategoryKey, "Ringtone"}}));
    c.publishAttribute(audio::kSystemVolumeChangeAttribute,
                       platform::Value::dictionary({{audio::kVolumeChangeVolumeKey, 1.5}, {audio::kVolumeChangeCategoryKey, "Audio/Video"}}));
    EXPECT_TRUE(waitFor([&] { return current() == 1.0f; }));  // clamped; the ringtone change left nothing
    // Mute shows as a current volume of 0, although the last level reported was 1.0.
    c.publishAttribute(audio::kFullMuteAttribute, true);
    EXPECT_TRUE(waitFor([&] { return current() == 0.0f; }));
}

TEST_F(VolumeControllerTest, TheSystemDecliningToExceedTheLimitPutsTheLimitBack) {
    start(0.5f);
    EXPECT_EQ(state(), kSVDVolumeWarningArmed);
    // The start at 0.5 and the reported 0.9 both differ from 0.7, so finding 0.7 afterwards proves
    // that the limit itself was written.
    audio::SystemController::shared().publishAttribute(
        audio::kSystemVolumeChangeAttribute,
        platform::Value::dictionary({{audio::kVolumeChangeVolumeKey, 0.9},
                                     {audio::kVolumeChangeCategoryKey, audio::kMediaPlaybackCategory},
                                     {audio::kVolumeChangeReasonKey, audio::kVolumeChangeReasonCannotExceedEULimit}}));
    // Only the state is waited for. The level is read straight after, so the limit has to be back
    // by the time the declined state can be seen.
    EXPECT_TRUE(waitFor([&] { return state() == kSVDVolumeWarningDeclined; }));
    EXPECT_FLOAT_EQ(written(), 0.7f);
}

class VolumeMessagesTest : public MediaAppTest {};

TEST_F(VolumeMessagesTest, ClientsReadAnyoneAndOnlyEntitledOnesSetWithinTheRegionalLimit) {
    // All of this is in place before the daemon starts, so its controller begins with it and the
    // first read gives 0.5 without a wait.
    audio::SystemController::shared().setVolume(audio::kMediaPlaybackCategory, 0.5f);
    platform::devprops::setAnswer(platform::devprops::kRegionalBehaviorEUVolumeLimit, true);
    audio::SystemController::shared().publishAttribute(audio::kEUVolumeLimitAttribute, 0.7);
    audio::SystemController::shared().publishAttribute(audio::kEUVolumeLimitEnforcedAttribute, true);
    registerClient("com.example.volume", "<key>com.zelko.sonivod.system-volume</key><true/>");
    startDaemon();
    EXPECT_DOUBLE_EQ(request(message(0xf07)).getDouble(kSVTavelVolumeValueKey).value_or(-1), 0.5);
    auto set = message(0xf08);
    set.set(kSVTavelVolumeValueKey, platform::tavel::Object::real(0.9));
    // The test process itself lacks the entitlement and is stopped here, though it may read the
    // volume. The child process below passes this check and meets the limit instead.
    EXPECT_EQ(request(set).getUInt64(kSVTavelErrorCodeKey), kSVErrorCodeNotEntitled);

    auto c = client();
    EXPECT_EQ(errorOf(ask(*c, "0xf08 SVTAVEL_VOLUME_VALUE_KEY=d:0.9")), "17");
    EXPECT_FLOAT_EQ(written(), 0.7f);
    EXPECT_EQ(errorOf(ask(*c, "0xf08 SVTAVEL_VOLUME_VALUE_KEY=d:nan")), "5");
    // A request with no value gets the same error as NaN; it is not taken as a request for 0.
    EXPECT_EQ(errorOf(ask(*c, "0xf08")), "5");
    // The user's consent (option bit 0) goes past the limit.
    EXPECT_EQ(errorOf(ask(*c, "0xf08 SVTAVEL_VOLUME_VALUE_KEY=d:0.9 SVTAVEL_VOLUME_OPTIONS_KEY=u:1")), "0");
    EXPECT_FLOAT_EQ(written(), 0.9f);
    // This message changes the volume by a step: 0.9 plus 0.5 is 1.4, clamped to 1.0. It carries
    // no option, so the consent given just before still holds above 0.7. The same step again finds
    // the volume at the top and gives 19.
    EXPECT_EQ(errorOf(ask(*c, "0xf09 SVTAVEL_VOLUME_VALUE_KEY=d:0.5")), "0");
    EXPECT_FLOAT_EQ(written(), 1.0f);
    EXPECT_EQ(errorOf(ask(*c, "0xf09 SVTAVEL_VOLUME_VALUE_KEY=d:0.5")), "19");
    EXPECT_DOUBLE_EQ(request(message(0xf07)).getDouble(kSVTavelVolumeValueKey).value_or(-1), 1.0);
}

}  // namespace
}  // namespace sonivod_testing
