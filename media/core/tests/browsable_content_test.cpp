// Browsable content through the real daemon: apps as their own processes, launched by the
// daemon where a request waits for them.
#include <signal.h>
#include <sys/stat.h>

#include "media/core/tests/DaemonFixture.h"

namespace sonivod_testing {
namespace {

constexpr const char* kAppLaunch = "<key>com.zelko.sonivod.app-launch</key><true/>";
const std::string kInitiate = std::to_string(0xf000006);
const std::string kBeginLoading = std::to_string(0xf000001);

class BrowsableContentTest : public MediaAppTest {
  protected:
    void SetUp() override { startDaemon(); }
    void TearDown() override {
        if (launched_ > 0) ::kill(launched_, SIGKILL);
        MediaAppTest::TearDown();
    }
    // An installed app that does not run; launched, it follows `startup` (its output joins the
    // daemon's).
    void install(const std::string& bundle, const std::string& startup) {
        const std::string program = root_("/Applications/" + bundle);
        platform::paths::makeDirectories(root_("/Applications"));
        ASSERT_EQ(std::system(("cp " + buildPath("media/core/sonivo_test_client") + " " + program).c_str()), 0);
        root_.writeFile("/Applications/" + bundle + ".startup", startup);
        root_.writeFile("/etc/tavel/entitlements.d/" + bundle + ".plist", registryEntry(program, bundle));
    }
    void expectLaunch() {
        const std::string ready = daemon_->expect("ready");
        ASSERT_FALSE(ready.empty());
        launched_ = std::stoi(ready.substr(6));
    }
    pid_t launched_ = 0;
};

TEST_F(BrowsableContentTest, MasksAreKeptPerAppAndListedByTheirBits) {
    auto watcher = client();
    auto a = app("com.example.a");
    auto b = app("com.example.b");
    EXPECT_EQ(errorOf(ask(*a, "0xf000009 SVTAVEL_CONTENT_API_MASK_KEY=u:33")), "0");
    EXPECT_FALSE(watcher->expect("notify kSVSonivoBrowsableContentAPIChangedNotification").empty());
    EXPECT_EQ(errorOf(ask(*b, "0xf000009 SVTAVEL_CONTENT_API_MASK_KEY=u:1")), "0");
    EXPECT_EQ(valueOf(ask(*watcher, "0xf000008 SVTAVEL_BUNDLE_ID_KEY=s:com.example.a"), "SVTAVEL_CONTENT_API_MASK_KEY"),
              "33");
    EXPECT_EQ(valueOf(ask(*watcher, "0xf000008 SVTAVEL_BUNDLE_ID_KEY=s:com.example.A"), "SVTAVEL_CONTENT_API_MASK_KEY"),
              "0");
    struct Case {
        const char* mask;
        bool a, b;
    };
    for (const Case& c : {Case{"33", true, false}, Case{"1", true, true}, Case{"0", true, true}, Case{"2", false, false}}) {
        std::string reply = ask(*watcher, std::string("0xf00000a SVTAVEL_CONTENT_API_MASK_KEY=u:") + c.mask);
        // The list is a binary property list: its strings stand in it as they are.
        EXPECT_EQ(reply.find("com.example.a") != std::string::npos || reply.find("636f6d2e6578616d706c652e61") != std::string::npos, c.a) << c.mask << reply;
    }
    // Kept across a restart.
    connection_.reset();
    daemon_.reset();
    startDaemon();
    auto later = client();
    EXPECT_EQ(valueOf(ask(*later, "0xf000008 SVTAVEL_BUNDLE_ID_KEY=s:com.example.a"), "SVTAVEL_CONTENT_API_MASK_KEY"),
              "33");
}

TEST_F(BrowsableContentTest, QueueInitializationReachesOnlyAppsThatDeclaredItAndOnlyFromEntitledOthers) {
    auto player = app("com.example.player");
    auto controller = app("com.example.controller", kAppLaunch);
    auto other = app("com.example.other");
    const std::string toPlayer = "0xf000007 SVTAVEL_BUNDLE_ID_KEY=s:com.example.player";
    // Not declared: the unsupported error, and the app hears nothing.
    std::string reply = ask(*controller, toPlayer);
    EXPECT_NE(reply.find("SVTAVEL_CLIENT_ERROR_DATA_KEY"), std::string::npos) << reply;
    ask(*player, "0xf000009 SVTAVEL_CONTENT_API_MASK_KEY=u:32");
    // An unentitled other app may not prepare it for playback.
    EXPECT_EQ(errorOf(ask(*other, toPlayer)), "7");
    reply = ask(*controller, toPlayer);
    EXPECT_EQ(reply.find("SVTAVEL_CLIENT_ERROR_DATA_KEY"), std::string::npos) << reply;
    EXPECT_NE(reply.find("SVTAVEL_COMMAND_STATUSES_DATA_KEY"), std::string::npos) << reply;  // the app's answer
    EXPECT_FALSE(player->expect("message " + std::to_string(0xf000007)).empty());
    EXPECT_FALSE(player->has("message " + std::to_string(0xf000007), 0));
}

TEST_F(BrowsableContentTest, InitiatePlaybackGoesToARunningAppAtOnce) {
    auto player = app("com.example.player");
    // Unentitled, another app cannot start playback in it.
    auto other = app("com.example.other");
    EXPECT_EQ(errorOf(ask(*other, "0xf000006 SVTAVEL_BUNDLE_ID_KEY=s:com.example.player")), "7");
    // Its own app may; the index path keeps whole 8-byte units.
    player->send("oneway 0xf000006 SVTAVEL_BUNDLE_ID_KEY=s:com.example.player SVTAVEL_INDEXPATH_DATA_KEY=x:"
                 "0100000000000000020000000000000003");
    std::string line = player->expect("message " + kInitiate);
    EXPECT_NE(line.find("<data 01000000000000000200000000000000>"), std::string::npos) << line;
}

TEST_F(BrowsableContentTest, InitiatePlaybackForAStoppedAppWaitsForItsInterfaces) {
    install("com.example.radio", "wait 200\nsend 0xf000009 SVTAVEL_CONTENT_API_MASK_KEY=u:1\n");
    auto other = app("com.example.other");
    // Launching another app takes the entitlement.
    EXPECT_EQ(errorOf(ask(*other, "0xf000006 SVTAVEL_BUNDLE_ID_KEY=s:com.example.radio")), "7");
    EXPECT_FALSE(daemon_->has("ready", 300));
    auto controller = app("com.example.controller", kAppLaunch);
    controller->send("oneway 0xf000006 SVTAVEL_BUNDLE_ID_KEY=s:com.example.radio SVTAVEL_INDEXPATH_DATA_KEY=x:"
                     "0700000000000000");
    expectLaunch();
    // The app's declaration comes first, then the request that waited for it.
    EXPECT_FALSE(daemon_->expect("reply").empty());
    std::string line = daemon_->expect("message " + kInitiate);
    EXPECT_NE(line.find("<data 0700000000000000>"), std::string::npos) << line;
}

TEST_F(BrowsableContentTest, RelaysToAStoppedAppLaunchItAndWaitBounded) {
    install("com.example.radio", "wait 200\nsend 0xf000009 SVTAVEL_CONTENT_API_MASK_KEY=u:1\n");
    auto controller = app("com.example.controller", kAppLaunch);
    auto other = app("com.example.other");
    EXPECT_EQ(errorOf(ask(*other, "0xf000002 SVTAVEL_BUNDLE_ID_KEY=s:com.example.radio")), "7");
    controller->send("async 0xf000002 SVTAVEL_BUNDLE_ID_KEY=s:com.example.radio");
    expectLaunch();
    EXPECT_FALSE(daemon_->expect("message " + std::to_string(0xf000002)).empty());
    std::string reply = controller->expect("reply");
    EXPECT_NE(reply.find("SVTAVEL_COMMAND_STATUSES_DATA_KEY"), std::string::npos) << reply;
}

TEST_F(BrowsableContentTest, HeldMessagesPerAppAreBounded) {
    // The app runs but never connects: whatever is relayed to it is held.
    install("com.example.silent", "");
    root_.writeFile("/Applications/com.example.silent", "#!/bin/sh\necho ready $$\nexec sleep 120\n");
    ASSERT_EQ(::chmod(root_("/Applications/com.example.silent").c_str(), 0755), 0);
    auto controller = app("com.example.controller", kAppLaunch);
    controller->send("async 0xf000003 SVTAVEL_BUNDLE_ID_KEY=s:com.example.silent");
    expectLaunch();
    for (int i = 1; i < 20; ++i) controller->send("async 0xf000003 SVTAVEL_BUNDLE_ID_KEY=s:com.example.silent");
    // Held messages are not answered; the four past the bound are, with 14.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(errorOf(controller->expect("reply")), "14") << i;
    ask(*controller, "0xf10");
    EXPECT_FALSE(controller->has("reply", 0));
}

TEST_F(BrowsableContentTest, BeginLoadingWaitsForTheAppAndOnlyTheLastRuns) {
    auto watcher = client();
    auto player = app("com.example.player");
    const std::string begin = "oneway 0xf000001 SVTAVEL_BUNDLE_ID_KEY=s:com.example.player SVTAVEL_INDEXPATH_DATA_KEY=x:";
    watcher->send(begin + "0100000000000000");
    watcher->expect("sent");
    watcher->send(begin + "0200000000000000");
    watcher->expect("sent");
    // "sent" is the client's, not the daemon's: a ping answered on the same connection shows
    // both requests were taken before the app becomes available.
    ask(*watcher, "0xf10");
    ask(*player, "0xf001 SVTAVEL_NOWPLAYING_APP_OVERRIDE_ENABLED_KEY=b:1");
    std::string line = player->expect("message " + kBeginLoading);
    EXPECT_NE(line.find("<data 0200000000000000>"), std::string::npos) << line;
    std::string note = watcher->expect("notify kSVSonivoApplicationFinishedLoadingContentNotification");
    EXPECT_NE(note.find("com.example.player"), std::string::npos) << note;
    EXPECT_NE(note.find("<02000000 00000000>"), std::string::npos) << note;
    // Nothing else was relayed: the next thing the app hears is a new request.
    watcher->send(begin + "0300000000000000");
    line = player->expect("message " + kBeginLoading);
    EXPECT_NE(line.find("<data 0300000000000000>"), std::string::npos) << line;
}

TEST_F(BrowsableContentTest, BeginLoadingWithoutAnAppReportsNoClient) {
    auto watcher = client();
    watcher->send("oneway 0xf000001 SVTAVEL_BUNDLE_ID_KEY=s:com.example.nobody");
    std::string note = watcher->expect("notify kSVSonivoApplicationFinishedLoadingContentNotification");
    EXPECT_NE(note.find("kSVSonivoBrowsableContentErrorCodeKey = 4;"), std::string::npos) << note;
    EXPECT_NE(note.find("kSVSonivoIndexPathDataUserInfoKey = <>;"), std::string::npos) << note;
    EXPECT_FALSE(requestOrNothing(message(0xf00000c)).has_value());
}

}  // namespace
}  // namespace sonivod_testing
