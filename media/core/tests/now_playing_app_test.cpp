// The client library's app side against the real daemon: this test process is the media app,
// a client process reads and commands it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "media/client/SVDefines.h"
#include "media/client/SVNowPlayingApp.h"
#include "media/core/tests/DaemonFixture.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/notify/Notify.h"

namespace {

using namespace sonivod_testing;

SVContentItem item(const std::string& id) {
    SVContentItem i;
    i.identifier = id;
    return i;
}

TEST_F(MediaAppTest, AnAppPublishesItsStateAndAnswersCommandsAndQueueRequestsThroughTheLibrary) {
    startDaemon();
    // The daemon keeps one client per process: the fixture's own connection makes way.
    connection_->invalidate();
    connection_.reset();
    auto app = SVNowPlayingApp::connect();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->daemonPID(), daemonPid());
    std::atomic<uint32_t> lastCommand{999};
    app->setCommandHandler([&](uint32_t command, const platform::Value&) {
        lastCommand = command;
        return std::vector<int64_t>{0, 3};
    });
    app->setPlaybackQueueRequestHandler([](const SVPlaybackQueueRequest& request) -> std::optional<SVPlaybackQueue> {
        SVPlaybackQueue queue;
        for (const auto& id : request.contentItemIdentifiers) queue.contentItems.push_back(item(id));
        return queue;
    });
    app->setCanBeNowPlaying(true);
    EXPECT_EQ(app->setPlaybackState(kSVPlaybackStatePlaying), 0u);
    EXPECT_EQ(app->setPlaybackQueue(SVPlaybackQueue::withContentItem(item("a"))), 0u);
    EXPECT_EQ(app->updatePlaybackQueue(SVPlaybackQueue::withContentItem(item("b"))), 0u);
    EXPECT_EQ(app->setSupportedCommands({{kSVCommandPause, true, std::nullopt}}), 0u);

    auto reader = client();
    const std::string path = "SVTAVEL_PLAYER_PATH_DATA_KEY=p:1," + std::to_string(::getpid()) + ",,";
    // A command reaches the handler and its statuses come back (a property list of numbers),
    // once the daemon has let go of the fixture's connection (until then it answers 1).
    std::string reply;
    for (int i = 0; i < 100; ++i) {
        reply = ask(*reader, "0xf00001 SVTAVEL_COMMAND_KEY=u:1 " + path);
        if (valueOf(reply, "SVTAVEL_COMMAND_SEND_ERROR_KEY") != "1") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(valueOf(reply, "SVTAVEL_COMMAND_SEND_ERROR_KEY"), "0") << reply;
    EXPECT_NE(reply.find("SVTAVEL_COMMAND_STATUSES_DATA_KEY"), std::string::npos) << reply;
    EXPECT_EQ(lastCommand.load(), kSVCommandPause);
    EXPECT_EQ(stateOf(ask(*reader, "0xf00c " + path)), "1");
    // The merge added b: the copy answers for both.
    EXPECT_NE(ask(*reader, "0xf004 " + path + " SVTAVEL_PLAYBACK_QUEUE_REQUEST_DATA_KEY=r:r1,1,,a;b").find("queue=[a,b]"),
              std::string::npos);
    // What the copy lacks comes from the app's handler.
    EXPECT_NE(ask(*reader, "0xf004 " + path + " SVTAVEL_PLAYBACK_QUEUE_REQUEST_DATA_KEY=r:r2,4,,x").find("queue=[x]"),
              std::string::npos);
}

TEST_F(MediaAppTest, AnAppThatCanBeNowPlayingInvokesTheExternalTouchStripWhereTheDeviceHasOne) {
    ASSERT_TRUE(platform::devprops::setAnswer(platform::devprops::kExternalStrivelUI, platform::Value(true)));
    platform::notify::Token token = -1;
    ASSERT_EQ(platform::notify::registerCheck(kSVSonivoNowPlayingExternalStrivelInvocationNotification, token),
              platform::notify::kStatusOK);
    startDaemon();
    connection_->invalidate();
    connection_.reset();
    auto app = SVNowPlayingApp::connect();
    ASSERT_TRUE(app);
    app->setCanBeNowPlaying(true);
    EXPECT_EQ(app->setPlaybackState(kSVPlaybackStatePlaying), 0u);
    bool posted = false;
    for (int i = 0; i < 400 && !posted; ++i) {
        ASSERT_EQ(platform::notify::check(token, posted), platform::notify::kStatusOK);
        if (!posted) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(posted);
    platform::notify::cancel(token);
}

}  // namespace
