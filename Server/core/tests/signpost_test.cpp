// Signposts as lines of the trace marker below a scratch root.

#include "Server/core/Signpost.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "Server/core/Session.h"
#include "Server/core/TextUtilities.h"
#include "platform/ktrace/Trace.h"
#include "platform/objects/Value.h"
#include "platform/prefs/Preferences.h"
#include "Server/platform/DebugSettings.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Value;

// Gives each test an empty marker file and a preference switch. A Signpost reads the switch when
// it is constructed, so setEnabled has to come before the object is made.
class SignpostTest : public ::testing::Test {
  protected:
    void SetUp() override { root.writeFile(platform::ktrace::kMarkerPath, ""); }
    void setEnabled(Value value) {
        // The whole "Signposts" dictionary is written with this one key. The value may be of any
        // kind, which lets a test store something that is not a boolean.
        ASSERT_TRUE(platform::prefs::setValue("Signposts", Value::dictionary({{"Enabled", value}}),
                                              platform::prefs::Domain(DebugSettings::kDomain)));
    }
    std::string trace() const { return root.readFile(platform::ktrace::kMarkerPath); }
    // Builds the exact text of one record: the code in hex, two arguments in decimal and two
    // further fields that are 0 in these tests.
    static std::string line(uint32_t code, uint64_t a1 = 0, uint64_t a2 = 0) {
        char text[96];
        std::snprintf(text, sizeof text, "zelko 0x%08x %" PRIu64 " %" PRIu64 " 0 0\n", code, a1, a2);
        return text;
    }

    zelko::testing::ScratchRoot root;
};

const std::array<uint8_t, 16> kDevice{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                      0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// The same 16 bytes in upper case, grouped 4-2-2-2-6. The emitter hashes this text and not the raw
// bytes, so a change of case or hyphens would change the traced number.
const char* const kDeviceText = "12345678-9ABC-DEF0-0123-456789ABCDEF";

TEST_F(SignpostTest, EachEmitterTracesItsOwnEventsWithTheirArguments) {
    setEnabled(true);
    Signpost signpost;
    ASSERT_TRUE(signpost.enabled());
    Session session("com.example.scanner");
    const uint64_t sessionHash = hashString("com.example.scanner");
    const uint64_t deviceHash = hashString(kDeviceText);
    // Expected codes are 0x2B830000 plus four times the event number: event 22 gives 88, or 0x58,
    // hence 0x2B830058. Each emitter takes only its own events and writes nothing for others, so
    // the rows include numbers just outside the ranges. Without a session, the device emitter puts
    // 0 in the place of the session hash.
    struct Case {
        const char* name;
        std::function<void()> mark;
        std::string expected;  // empty: no record
    };
    const Case cases[] = {
        {"service event", [&] { signpost.traceEvent3to6(4); }, line(0x2B830010)},
        {"event 3", [&] { signpost.traceEvent3to6(3); }, line(0x2B83000C)},
        {"event 6", [&] { signpost.traceEvent3to6(6); }, line(0x2B830018)},
        {"7 to the 3-to-6 emitter", [&] { signpost.traceEvent3to6(7); }, ""},
        {"event 8", [&] { signpost.traceEvent7to8(8); }, line(0x2B830020)},
        {"6 to the 7-to-8 emitter", [&] { signpost.traceEvent7to8(6); }, ""},
        {"event 11", [&] { signpost.traceEvent9to12(11); }, line(0x2B83002C)},
        {"13 to the 9-to-12 emitter", [&] { signpost.traceEvent9to12(13); }, ""},
        {"scan start", [&] { signpost.traceSessionEvent(15, session); }, line(0x2B83003C, sessionHash)},
        {"scan stop", [&] { signpost.traceSessionEvent(16, session); }, line(0x2B830040, sessionHash)},
        {"pipe event with a session", [&] { signpost.traceSessionEvent(22, session); },
         line(0x2B830058, sessionHash)},
        {"17 to the session emitter", [&] { signpost.traceSessionEvent(17, session); }, ""},
        {"connect", [&] { signpost.traceDeviceEvent(17, &session, kDevice); },
         line(0x2B830044, sessionHash, deviceHash)},
        {"connection result", [&] { signpost.traceDeviceEvent(18, &session, kDevice); },
         line(0x2B830048, sessionHash, deviceHash)},
        {"pairing without a session", [&] { signpost.traceDeviceEvent(19, nullptr, kDevice); },
         line(0x2B83004C, 0, deviceHash)},
        {"21 to the device emitter", [&] { signpost.traceDeviceEvent(21, &session, kDevice); }, ""},
        {"pipe from the stack", [&] { signpost.tracePipeEvent(21); }, line(0x2B830054)},
        {"20 to the pipe emitter", [&] { signpost.tracePipeEvent(20); }, ""},
        {"event 14 nowhere", [&] {
             signpost.traceEvent9to12(14);
             signpost.traceSessionEvent(14, session);
         }, ""},
    };
    for (const Case& c : cases) {
        // The marker is emptied before each row and then compared as a whole, so a record too many
        // fails just as a missing one does.
        root.writeFile(platform::ktrace::kMarkerPath, "");
        c.mark();
        EXPECT_EQ(trace(), c.expected) << c.name;
    }
}

TEST_F(SignpostTest, TimestampsAreTracedAndReturned) {
    setEnabled(true);
    Signpost signpost;
    // The value returned must be the very one in the record, since the expected lines below are
    // built from it. 0 is kept for a switched-off object, so a real timestamp must differ from it.
    const uint64_t first = signpost.traceTimestamp1();
    const uint64_t second = signpost.traceTimestamp2();
    EXPECT_NE(first, 0u);
    EXPECT_GE(second, first);
    EXPECT_EQ(trace(), line(0x2B830004, first) + line(0x2B830008, second));
}

TEST_F(SignpostTest, OffUnlessEnabledAtConstruction) {
    // Only a stored boolean true turns signposts on; no value, false and a text all leave them
    // off.
    struct Case {
        const char* name;
        std::function<void()> set;
    };
    const Case cases[] = {
        {"absent", [] {}},
        {"false", [this] { setEnabled(false); }},
        {"not a boolean", [this] { setEnabled("maybe"); }},
    };
    for (const Case& c : cases) {
        c.set();
        Signpost signpost;
        // Turned on after the object was made: still off until the next start.
        setEnabled(true);
        Session session("s");
        EXPECT_EQ(signpost.traceTimestamp1(), 0u) << c.name;
        EXPECT_EQ(signpost.traceTimestamp2(), 0u) << c.name;
        signpost.traceEvent3to6(4);
        signpost.traceSessionEvent(15, session);
        signpost.traceDeviceEvent(17, &session, kDevice);
        signpost.tracePipeEvent(21);
        EXPECT_EQ(trace(), "") << c.name;
        // Takes away the true written in this round, so that the next row starts from no stored
        // value.
        ASSERT_TRUE(platform::prefs::removeValue("Signposts", platform::prefs::Domain(DebugSettings::kDomain)));
    }
}

TEST_F(SignpostTest, WithoutAWritableMarkerMarksAreDropped) {
    ::remove(root(platform::ktrace::kMarkerPath).c_str());
    // With the marker gone there is nowhere to write, but signposts are still on: the timestamp is
    // returned all the same, and the event mark has to come back without harm to the caller.
    setEnabled(true);
    Signpost signpost;
    EXPECT_NE(signpost.traceTimestamp1(), 0u);
    signpost.traceEvent3to6(4);
}

}  // namespace
