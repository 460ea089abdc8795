// Application activities through the real daemon: begin, replace, end, refusals, and local
// playback ending the activity.
#include <algorithm>

#include "media/client/SVValues.h"
#include "media/core/tests/DaemonFixture.h"

namespace sonivod_testing {
namespace {

// Hex of a serialized activity, ready to follow "x:" in a test client command. The default
// claimedCreator of 1 is never the pid of a client started here, so a real pid in a later
// notification shows that the daemon replaced the claimed one.
std::string activityHex(const std::string& id, const std::string& primary, bool prepare = false,
                        pid_t claimedCreator = 1) {
    SVApplicationActivity a;
    a.identifier = id;
    a.primaryApplicationDisplayID = primary;
    a.creatorProcessID = claimedCreator;  // the daemon puts the sender's pid in
    a.shouldPrepareAppPlaybackQueue = prepare;
    return hexOf(a.externalRepresentation());
}

// In these cases 0xf04 begins an activity, 0xf05 reads the current one and 0xf06 ends it. A
// refused begin shows as "clienterror=" in the text ask returns; a refused end shows in the plain
// error code that errorOf reads.
class ActivityTest : public MediaAppTest {
  protected:
    // The names and activities of the next `n` activity notifications, in order.
    static std::vector<std::string> activityNotes(Child& c, int n) {
        std::vector<std::string> seen;
        for (int i = 0; i < n; ++i) {
            std::string line = c.expect("notify kSVApplicationActivity");
            // "notify " is 7 characters, so the name starts at index 7 and runs to the next space.
            // The activity field keeps its leading space: with pid 4242, an entry reads
            // "kSVApplicationActivityHasBegunNotification activity=A/4242/2". A line without the
            // field yields the bare name.
            auto end = line.find(' ', 7);
            auto activity = line.find(" activity=");
            seen.push_back(line.substr(7, end - 7) + (activity == std::string::npos
                                                          ? std::string()
                                                          : line.substr(activity, line.find(' ', activity + 1) - activity)));
        }
        return seen;
    }
};

TEST_F(ActivityTest, ANewActivityEndsTheOldOneFirstAndOnlyItsCreatorEndsIt) {
    startDaemon();
    auto watcher = client();
    // 3856 is 0xf10, the ping. Its reply shows that the daemon already serves the watcher, which
    // must be connected before the first activity begins to see all of its notifications.
    ask(*watcher, "3856");
    auto player = app("com.example.player");
    std::string pid = std::to_string(player->pid());

    std::string reply = ask(*player, "0xf04 SVTAVEL_APPLICATION_ACTIVITY_DATA_KEY=x:" + activityHex("A", "com.example.player"));
    EXPECT_EQ(reply.find("clienterror"), std::string::npos) << reply;
    EXPECT_EQ(activityNotes(*watcher, 3),
              (std::vector<std::string>{"kSVApplicationActivityStatusDidChangeNotification activity=A/" + pid + "/1",
                                        "kSVApplicationActivityStatusDidChangeNotification activity=A/" + pid + "/2",
                                        "kSVApplicationActivityHasBegunNotification activity=A/" + pid + "/2"}));

    ask(*player, "0xf04 SVTAVEL_APPLICATION_ACTIVITY_DATA_KEY=x:" + activityHex("B", "com.example.player"));
    // Five notifications are collected, but only the end of A and the beginning of B are looked
    // up, so the status changes around them may come in another order.
    auto seen = activityNotes(*watcher, 5);
    auto ended = std::find(seen.begin(), seen.end(), "kSVApplicationActivityHasEndedNotification activity=A/" + pid + "/4");
    auto begun = std::find(seen.begin(), seen.end(), "kSVApplicationActivityHasBegunNotification activity=B/" + pid + "/2");
    // Both must be found before their positions are compared: a missing "begun" would be
    // seen.end(), which lies after any found "ended" and would satisfy the comparison.
    ASSERT_NE(ended, seen.end());
    ASSERT_NE(begun, seen.end());
    EXPECT_LT(ended, begun);
    EXPECT_NE(ask(*watcher, "0xf05").find("activity=B/" + pid + "/2"), std::string::npos);

    // Another client may neither end it nor begin one for an app not its own.
    EXPECT_EQ(errorOf(ask(*watcher, "0xf06")), "7");
    // The two refusals differ by sender. The watcher has no registry entry and gets 7; the player
    // has one, but for com.example.player, and gets 3 when it names com.zelko.Music.
    EXPECT_NE(ask(*watcher, "0xf04 SVTAVEL_APPLICATION_ACTIVITY_DATA_KEY=x:" + activityHex("C", "com.example.player"))
                  .find("clienterror=7"),
              std::string::npos);
    EXPECT_NE(ask(*player, "0xf04 SVTAVEL_APPLICATION_ACTIVITY_DATA_KEY=x:" + activityHex("M", "com.zelko.Music"))
                  .find("clienterror=3"),
              std::string::npos);
    EXPECT_NE(ask(*player, "0xf04").find("clienterror=10"), std::string::npos);
    EXPECT_NE(ask(*watcher, "0xf05").find("activity=B/"), std::string::npos);  // still B

    EXPECT_EQ(errorOf(ask(*player, "0xf06")), "0");
    EXPECT_EQ(ask(*watcher, "0xf05").find("activity="), std::string::npos);
    // With B already ended, even its creator gets 10, not a silent success.
    EXPECT_EQ(errorOf(ask(*player, "0xf06")), "10");
}

TEST_F(ActivityTest, AnActivityWhoseAppCannotPrepareItsQueueFailsAndStaysUntilLocalPlaybackStarts) {
    startDaemon();
    auto player = app("com.example.player");
    std::string pid = std::to_string(player->pid());
    // This player never declared a content API mask, so the request to prepare its queue fails
    // with 12. The activity is still the current one afterwards, with 3 as its last field where a
    // begun one has 2.
    EXPECT_NE(ask(*player, "0xf04 SVTAVEL_APPLICATION_ACTIVITY_DATA_KEY=x:" + activityHex("P", "com.example.player", true))
                  .find("clienterror=12"),
              std::string::npos);
    EXPECT_NE(ask(*player, "0xf05").find("activity=P/" + pid + "/3"), std::string::npos);

    // A custom origin that plays leaves it; the local app that starts playing ends it.
    auto remote = client();
    ask(*remote, "0xf019 SVTAVEL_ORIGIN_DATA_KEY=o:77,Remote");
    // The player path names origin 77, so this playback belongs to the custom origin. The player's
    // own state below carries no path.
    EXPECT_EQ(errorOf(ask(*remote, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:1 SVTAVEL_PLAYER_PATH_DATA_KEY=p:77,,,")), "0");
    player->send("oneway 0xf003 SVTAVEL_NOWPLAYING_APP_ENABLED_KEY=b:1");
    EXPECT_EQ(errorOf(ask(*player, "0xf00d SVTAVEL_PLAYBACK_STATE_KEY=u:1")), "0");
    EXPECT_FALSE(player->expect("notify kSVApplicationActivityHasEndedNotification activity=P/").empty());
    EXPECT_EQ(ask(*player, "0xf05").find("activity="), std::string::npos);
    EXPECT_NE(log().find("Ending activity <SVApplicationActivity P "), std::string::npos);
}

TEST_F(ActivityTest, AnAppThatDeclaredQueueInitializationPreparesItsQueueBeforeTheActivityBegins) {
    startDaemon();
    // The shell offers undimming: each activity that begins asks for it.
    ASSERT_TRUE(std::system(("mkdir -p " + root_("/var/run/homescreen") + " && echo 0 > " +
                             root_("/var/run/homescreen/undim")).c_str()) == 0);
    auto player = app("com.example.player");
    std::string pid = std::to_string(player->pid());
    // Mask 32 is the declaration that lets 0xf000007 reach this app; without it the begin would
    // fail as in the previous case.
    EXPECT_EQ(errorOf(ask(*player, "0xf000009 SVTAVEL_CONTENT_API_MASK_KEY=u:32")), "0");
    std::string reply =
        ask(*player, "0xf04 SVTAVEL_APPLICATION_ACTIVITY_DATA_KEY=x:" + activityHex("Q", "com.example.player", true));
    EXPECT_EQ(reply.find("clienterror"), std::string::npos) << reply;
    // The app is asked; the activity begins once it answers.
    std::string asked = player->expect("message " + std::to_string(0xf000007));
    EXPECT_NE(asked.find("com.example.player"), std::string::npos) << asked;
    EXPECT_FALSE(player->expect("notify kSVApplicationActivityHasBegunNotification activity=Q/" + pid + "/2").empty());
    EXPECT_NE(ask(*player, "0xf05").find("activity=Q/" + pid + "/2"), std::string::npos);
    // The setup left "0\n" in this file, so "2\n" shows that it was written again after the setup.
    EXPECT_EQ(root_.readFile("/var/run/homescreen/undim"), "2\n");
}

}  // namespace
}  // namespace sonivod_testing
