/*
 * Checks the controller through its public calls: setting and announcing, refusal, clamping, and
 * the table of known attributes. The controller is one object for the whole process but reads its
 * state from the file each time, so the tests that store something create a ScratchRoot first to
 * start without earlier values.
 */
#include "platform/audio/SystemController.h"

#include <gtest/gtest.h>

#include "platform/notify/Notify.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Value;
using platform::audio::SystemController;

TEST(SystemController, SettableAttributesPersistAndAnnounceThemselves) {
    zelko::testing::ScratchRoot root;
    auto& c = SystemController::shared();
    platform::notify::Token token;
    ASSERT_EQ(
        platform::notify::registerCheck(SystemController::notificationName(
                                            platform::audio::kAllowAppToInitiatePlaybackTemporarilyAttribute),
                                        token),
        platform::notify::kStatusOK);
    bool posted = false;
    // Uses up whatever the token already reports, so that the check after setAttribute answers for
    // that change.
    platform::notify::check(token, posted);

    EXPECT_TRUE(c.attribute(platform::audio::kAllowAppToInitiatePlaybackTemporarilyAttribute).isNull());
    ASSERT_TRUE(
        c.setAttribute(platform::audio::kAllowAppToInitiatePlaybackTemporarilyAttribute, "com.example.app"));
    EXPECT_EQ(c.attribute(platform::audio::kAllowAppToInitiatePlaybackTemporarilyAttribute),
              Value("com.example.app"));
    platform::notify::check(token, posted);
    EXPECT_TRUE(posted);
    platform::notify::cancel(token);

    struct Case {
        const char* name;
        Value value;
    };
    // The first row fails by its name, the others by their value; the modes end at 2, so 3 is the
    // first number refused.
    const Case refused[] = {
        {platform::audio::kPickedRouteAttribute, "route"},           // published by the audio system only
        {platform::audio::kDiscoveryModeAttribute, uint64_t{3}},     // out of range
        {platform::audio::kRouteAwayFromStreamingAttribute, "yes"},  // wrong kind
        {platform::audio::kAllowAppToInitiatePlaybackTemporarilyAttribute, ""},
    };
    for (const auto& r : refused) {
        platform::Error error;
        EXPECT_FALSE(c.setAttribute(r.name, r.value, &error)) << r.name;
        EXPECT_EQ(error.domain(), "com.zelko.audio") << r.name;
    }
    // publishAttribute takes the very name that setAttribute refused in the first row above.
    EXPECT_TRUE(c.publishAttribute(platform::audio::kPickedRouteAttribute, "Speaker"));
    EXPECT_EQ(c.attribute(platform::audio::kPickedRouteAttribute), Value("Speaker"));
}

TEST(SystemController, VolumeIsClampedPerCategory) {
    zelko::testing::ScratchRoot root;
    auto& c = SystemController::shared();
    EXPECT_FALSE(c.volume(platform::audio::kMediaPlaybackCategory));
    ASSERT_TRUE(c.setVolume(platform::audio::kMediaPlaybackCategory, 1.5f));
    // Exact comparison holds because 1.0 and 0.0 go from float to double and back unchanged.
    EXPECT_EQ(c.volume(platform::audio::kMediaPlaybackCategory), 1.0f);
    ASSERT_TRUE(c.setVolume("Ringtone", -1.0f));
    EXPECT_EQ(c.volume("Ringtone"), 0.0f);
    // Read again after the Ringtone write, which replaces the whole file and must carry the other
    // category over.
    EXPECT_EQ(c.volume(platform::audio::kMediaPlaybackCategory), 1.0f);
}

TEST(AudioAttributes, OnlyKnownNamesWithTheirKindOfValueAreTaken) {
    struct Case {
        const char* name;
        Value value;
        bool fits;
        const char* says;
    };
    // An integer counts as a number for EUVolumeLimit, a dot with no category behind it makes the
    // name unknown, and FullMuteX shows that a shared beginning is not a match.
    const Case cases[] = {
        {"FullMute", Value(true), true, ""},
        {"FullMute", Value(), true, ""},  // a removal
        {"FullMute", Value(int64_t(1)), false, "Attribute FullMute takes a boolean"},
        {"EUVolumeLimit", Value(0.5), true, ""},
        {"EUVolumeLimit", Value(int64_t(1)), true, ""},
        {"PickableRoutes.MediaPlayback", Value(Value::Array{}), true, ""},
        {"PickableRoutes.", Value(Value::Array{}), false, "No attribute PickableRoutes."},
        {"Volume.Ringtone", Value("loud"), false, "Attribute Volume.Ringtone takes a number"},
        {"OutputContext.SharedSystemScreen", Value(Value::Array{}), true, ""},
        {"NoSuchAttribute", Value::dictionary({{"a", Value(int64_t(1))}}), false,
         "No attribute NoSuchAttribute in the audio system"},
        {"FullMuteX", Value(true), false, "No attribute FullMuteX"},
    };
    for (const Case& c : cases) {
        platform::Error error;
        EXPECT_EQ(platform::audio::checkAttribute(c.name, c.value, &error), c.fits) << c.name;
        if (!c.fits) {
            // The expected text is searched for as a part of the message, so a row may give only
            // its beginning; rows that fit never reach this.
            EXPECT_NE(error.localizedDescription().find(c.says), std::string::npos) << error.localizedDescription();
        }
    }
}

}  // namespace
