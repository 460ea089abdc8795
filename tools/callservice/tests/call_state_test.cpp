// The call service's state as its user's command line drives it: what each command refuses,
// and what the media daemon's file shows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/telephony/CallObserver.h"
#include "testing/scratch/ScratchRoot.h"
#include "tools/callservice/CallService.h"

namespace {

struct Outcome {
    int result;
    std::string text;
    size_t notifications;
};

class CallStateTest : public ::testing::Test {
  protected:
    Outcome run(std::vector<std::string> words) {
        Outcome r{};
        r.notifications = state_.control(words, r.text, r.result).size();
        return r;
    }
    zelko::testing::ScratchRoot root_;
    callservice::CallState state_{root_("/var/db/callservice/CallHistory.plist")};
};

TEST_F(CallStateTest, RefusesWhatItCannotDo) {
    // Status 2: the command is malformed (the tool prints its usage); 1: it cannot be done.
    const struct {
        std::vector<std::string> words;
        int result;
        const char* error;
    } cases[] = {
        {{}, 2, "unknown command"},
        {{"ring", "5550100"}, 2, "unknown command"},
        {{"incoming"}, 2, "unknown command"},
        {{"answer"}, 1, "no call to answer"},
        {{"hangup", "no-such-call"}, 1, "no call no-such-call"},
        {{"hold"}, 1, "no call to hold"},
        {{"signal", "four"}, 2, "GRADED and BARS are 0 to 255"},
        {{"signal", "99999999999"}, 2, "GRADED and BARS are 0 to 255"},
        {{"signal", "256"}, 2, "GRADED and BARS are 0 to 255"},
        {{"signal", "4", "-129", "3"}, 2, "RSSI -128 to 127"},
        {{"signal", "4", "-60", "3x"}, 2, "GRADED and BARS are 0 to 255"},
        {{"signal", "4", "-60"}, 2, "unknown command"},
        {{"operator", "Far", "sideways"}, 2, "manual or automatic"},
        {{"registration", "lost"}, 2, "home, roaming, searching or unregistered"},
        {{"transmit", "maybe"}, 2, "unknown command"},
        {{"number", "4", "5550100"}, 2, "the slot is 0 to 3"},
        {{"conference", "5Party"}, 2, "unknown command"},
        {{"history", "Voicemail"}, 2, "unknown history type"},
        {{"incoming", std::string(129, '5')}, 1, "at most 128 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "(nothing)"
                                     : c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
        Outcome r = run(c.words);
        EXPECT_EQ(r.result, c.result);
        EXPECT_NE(r.text.find(c.error), std::string::npos) << r.text;
        EXPECT_EQ(r.notifications, 0u);
    }
    EXPECT_TRUE(state_.calls().empty());
}

TEST_F(CallStateTest, CallsReachTheMediaDaemonsFileAndTheHistory) {
    Outcome in = run({"incoming", "+14085550123", "Ann"});
    ASSERT_EQ(in.result, 0);
    auto published = platform::telephony::CallObserver(nullptr, nullptr).calls();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].uuid, in.text);
    EXPECT_FALSE(published[0].hasEnded);
    EXPECT_EQ(run({"hangup"}).result, 0);
    EXPECT_TRUE(platform::telephony::CallObserver(nullptr, nullptr).calls().empty());
    EXPECT_EQ(run({"history", "TelephonyMissed"}).text, "1 missed +14085550123\n");
    EXPECT_EQ(run({"history", "TelephonyIncoming"}).text, "");
    // A new state over the same file finds the history again.
    callservice::CallState again(root_("/var/db/callservice/CallHistory.plist"));
    ASSERT_EQ(again.history("Telephony").size(), 1u);
    EXPECT_EQ(again.history("Telephony")[0].label, "Ann");
}

}  // namespace
