/*
 * Exercises the debug settings singleton against a preferences domain kept under a scratch root. A
 * test stores a section, a dictionary under one name, and reads it back through the typed getters,
 * or reloads and looks for the resulting lines in a captured log. Reload work runs on the
 * settings' own queue, so the tests synchronise with that queue before they read the log. The
 * singleton outlives each test, and state such as the stack flag must be left as it was found.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/prefs/Preferences.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Value;
using tethrad_test::LogCapture;

platform::prefs::Domain debugDomain() {
    return platform::prefs::Domain(DebugSettings::kDomain);
}

class DebugSettingsTest : public ::testing::Test {
  protected:
    // Stores the whole value under the name, so keys of an earlier section with that name are gone
    // afterwards. The typed read test relies on this when it replaces its eleven keys by one.
    void section(const std::string& name, Value value) {
        ASSERT_TRUE(platform::prefs::setValue(name, value, debugDomain()));
    }
    // Runs the trace and audio part as a reload does and waits for it.
    void reloadTraces() {
        // The empty block gets its turn after the work queued before it. When sync returns, that
        // work has written its log lines and they can be counted.
        settings->reload();
        settings->queue()->sync([] {});
    }
    zelko::testing::ScratchRoot root;
    // Members are initialised in declaration order, so the scratch root is in place before the
    // singleton is fetched.
    DebugSettings* settings = DebugSettings::instance();
};

TEST_F(DebugSettingsTest, TypedReadsTakeOnlyTheirOwnTypes) {
    section("S", Value::dictionary({{"t", "TRUE"},
                                    {"y", "YES"},
                                    {"n", "NO"},
                                    {"lower", "yes"},
                                    {"mixed", "True"},
                                    {"num", int64_t(2)},
                                    {"zero", int64_t(0)},
                                    {"b", true},
                                    {"neg", int64_t(-7)},
                                    {"real", 3.9},
                                    {"text", "abc"}}));
    struct Case {
        const char* key;
        bool present, value;
    };
    // The texts are matched exactly: "YES" counts and "yes" does not. A number is true unless it
    // is 0, so 2 reads as true. Where the read returns false, out must still hold the caller's
    // true, as for "mixed" and "missing".
    for (const Case& c : {Case{"t", true, true}, Case{"y", true, true}, Case{"n", true, false},
                          Case{"lower", false, true}, Case{"mixed", false, true}, Case{"num", true, true},
                          Case{"zero", true, false}, Case{"b", true, true}, Case{"missing", false, true}}) {
        bool out = true;  // the caller's default
        EXPECT_EQ(settings->getBool("S", c.key, out), c.present) << c.key;
        EXPECT_EQ(out, c.value) << c.key;
    }
    int32_t i = 42;
    // Text and booleans are refused as integers and leave 42 in place. A real is accepted and
    // loses its fraction, 3.9 becoming 3.
    EXPECT_FALSE(settings->getInt("S", "text", i));
    EXPECT_FALSE(settings->getInt("S", "b", i));
    EXPECT_EQ(i, 42);
    EXPECT_TRUE(settings->getInt("S", "neg", i));
    EXPECT_EQ(i, -7);
    EXPECT_TRUE(settings->getInt("S", "real", i));
    EXPECT_EQ(i, 3);
    uint32_t u = 0;
    EXPECT_TRUE(settings->getUInt("S", "num", u));
    EXPECT_EQ(u, 2u);
    std::string s = "default";
    // A number is not turned into text; the read fails.
    EXPECT_FALSE(settings->getString("S", "num", s));
    EXPECT_TRUE(settings->getString("S", "text", s));
    EXPECT_EQ(s, "abc");
    // A change of the domain is seen by the next read: nothing is cached.
    section("S", Value::dictionary({{"t", "FALSE"}}));
    bool out = true;
    EXPECT_TRUE(settings->getBool("S", "t", out));
    EXPECT_FALSE(out);
}

TEST_F(DebugSettingsTest, WritesKeepTheSectionOrReplaceWhatIsNotOne) {
    // The stored value is plain text, so there is no key to read. The write that follows puts a
    // dictionary holding just the new key in its place, and the same read then succeeds.
    section("Str", Value("not a dictionary"));
    bool b = false;
    EXPECT_FALSE(settings->getBool("Str", "k", b));
    settings->setBool("Str", "k", true);
    EXPECT_TRUE(settings->getBool("Str", "k", b));
    EXPECT_TRUE(b);
    section("Keep", Value::dictionary({{"other", int64_t(1)}}));
    // The setter has to merge: "other" was stored beforehand and must still read as 1 once "u" has
    // been added.
    settings->setUInt("Keep", "u", 7);
    uint32_t u = 0;
    int32_t other = 0;
    EXPECT_TRUE(settings->getUInt("Keep", "u", u));
    EXPECT_EQ(u, 7u);
    EXPECT_TRUE(settings->getInt("Keep", "other", other));
    EXPECT_EQ(other, 1);
    // The file (it holds the docked accessories' PIN), written open above, is the user's alone
    // once the daemon writes it.
    struct stat st {};
    ASSERT_EQ(::stat(platform::prefs::filePath(debugDomain()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugSettingsTest, HciTraceParametersFallBackTogether) {
    LogCapture log(root);
    struct Case {
        int64_t maxTraces, maxFileSize;
        bool unlimited, raw, hid;
        const char* line;
    };
    // The count and the size are judged as a pair. A size of 999999 is refused while 1000000
    // passes, and a count of -1 also discards the valid size 2000000, giving 3000000 and 5 files.
    // A count of 0 is valid. The unlimited flag sets the size to 1000000000 even when the pair is
    // refused.
    const Case cases[] = {
        {5, 999999, false, false, false, "Set HCI config raw:0 HID:0 size:3000000 files:5"},
        {2, 1000000, false, false, false, "Set HCI config raw:0 HID:0 size:1000000 files:2"},
        {0, 2000000, false, false, false, "Set HCI config raw:0 HID:0 size:2000000 files:0"},
        {-1, 2000000, false, false, false, "Set HCI config raw:0 HID:0 size:3000000 files:5"},
        {-1, 10, true, false, false, "Set HCI config raw:0 HID:0 size:1000000000 files:5"},
        // Raw audio and keystrokes stay out of the traces of this (customer) build.
        {3, 2000000, false, true, true, "Set HCI config raw:0 HID:0 size:2000000 files:3"},
    };
    for (const Case& c : cases) {
        section("HCITraces", Value::dictionary({{"MaxTraces", c.maxTraces},
                                                {"MaxFileSize", c.maxFileSize},
                                                {"UnlimitedHCIFileSize", c.unlimited},
                                                {"RawAudioTrace", c.raw},
                                                {"HIDTrace", c.hid}}));
        // The first and fourth cases expect the same line, so finding it in the log would prove
        // nothing for the fourth. The count has to grow by exactly one with each reload.
        size_t before = log.count(c.line);
        reloadTraces();
        EXPECT_EQ(log.count(c.line), before + 1) << c.line;
    }
    EXPECT_TRUE(log.contains("Invalid HCI tracing parameters specified.  Using defaults"));
    EXPECT_TRUE(log.contains("Successfully stopped HCI tracing"));
}

TEST_F(DebugSettingsTest, AutoDisableInThePastEndsTheUnlimitedSizeAtOnce) {
    LogCapture log(root);
    // The text is made from local time one hour back: run at 14:30:00, it starts with 13:30:00.
    // The time set for the automatic end has therefore passed before the reload begins.
    std::time_t past = std::time(nullptr) - 3600;
    std::tm tm{};
    localtime_r(&past, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S %m-%d-%Y", &tm);
    section("HCITraces", Value::dictionary({{"UnlimitedHCIFileSize", true},
                                            {"AutoDisableTime", text},
                                            {"MaxFileSize", int64_t(2000000)}}));
    reloadTraces();
    EXPECT_TRUE(log.contains(std::string("Enabling HCI unlimited tracing auto-disable for ") + text));
    bool done = false;
    // The expiry may come after the reload's own work, so one sync is not enough. The loop looks
    // up to 2000 times, 5 ms apart, which allows about ten seconds before the test fails.
    for (int i = 0; i < 2000 && !done; ++i) {
        settings->queue()->sync([] {});
        done = log.contains("Set HCI config raw:0 HID:0 size:2000000 files:5");
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(log.contains("HCI tracing timer expired - disabling unlimited tracing"));
    bool b = false;
    // Expiry also changes the stored section: the flag and its time are removed, while MaxFileSize
    // stays and supplies the 2000000 in the line awaited above.
    EXPECT_FALSE(settings->getBool("HCITraces", "UnlimitedHCIFileSize", b));
    std::string s;
    EXPECT_FALSE(settings->getString("HCITraces", "AutoDisableTime", s));
    int32_t size = 0;
    EXPECT_TRUE(settings->getInt("HCITraces", "MaxFileSize", size));
    // A text that is no date is left alone.
    section("HCITraces", Value::dictionary({{"AutoDisableTime", "soon"}}));
    reloadTraces();
    EXPECT_FALSE(log.contains("auto-disable for soon"));
}

TEST_F(DebugSettingsTest, StackStartAndStopFollowTheStack) {
    // The flag lives in the shared singleton. The test expects it down at the start and brings it
    // down again, so a repeated run finds the same state.
    EXPECT_FALSE(settings->stackUp());
    settings->stackDidStart();
    EXPECT_TRUE(settings->stackUp());
    settings->stackWillStop();
    EXPECT_FALSE(settings->stackUp());
}

}  // namespace
