// The daemon's record of a connected external device, on a real loopback connection: the ids it
// hands out, the buttons and lyrics it flushes at disconnect, controllers' property changes and
// the recording state it forwards to the remote.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "media/client/SVDefines.h"
#include "media/routing/SVDExternalDeviceServerClientConnection.h"
#include "platform/notify/NotificationCenter.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;
using platform::runloop::RunLoop;
namespace streams = platform::streams;

bool serveUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        RunLoop::current()->runFor(5ms);
    }
    return true;
}

struct RemoteRecorder : SVExternalClientConnectionDelegate {
    std::vector<SVProtocolMessage> received;
    void clientConnectionDidReceiveMessage(SVExternalClientConnection&, const SVProtocolMessage& m) override {
        received.push_back(m);
    }
};

struct ServerRecorder : SVDExternalDeviceServerClientConnectionDelegate {
    std::vector<std::pair<uint64_t, std::string>> changes;
    void externalDeviceClientGameControllerPropertiesChanged(SVDExternalDeviceServerClientConnection&, uint64_t id,
                                                             const platform::Value& properties) override {
        const std::string* name = properties.getString("name");
        changes.emplace_back(id, name ? *name : "");
    }
};

class ExternalDeviceConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        listener_ = streams::Listener::create(
            RunLoop::current(), "127.0.0.1", 0,
            [this](streams::StreamPair pair) {
                connection_ = std::make_shared<SVDExternalDeviceServerClientConnection>(std::move(pair),
                                                                                       RunLoop::current());
                connection_->setServerDelegate(serverRecorder_);
                connection_->start();
            },
            error);
        ASSERT_NE(listener_, nullptr) << error;
        auto pair = streams::StreamPair::toHost("127.0.0.1", listener_->port(), error);
        ASSERT_TRUE(pair) << error;
        remote_ = std::make_shared<SVExternalClientConnection>(std::move(pair), RunLoop::current());
        remote_->setDelegate(remoteRecorder_);
        ASSERT_TRUE(remote_->start());
        ASSERT_TRUE(serveUntil([&] { return connection_ != nullptr; }));
    }
    void TearDown() override {
        remote_->close();
        connection_.reset();
        listener_->close();
    }

    zelko::testing::ScratchRoot root_;
    std::shared_ptr<streams::Listener> listener_;
    std::shared_ptr<SVDExternalDeviceServerClientConnection> connection_;
    std::shared_ptr<SVExternalClientConnection> remote_;
    std::shared_ptr<RemoteRecorder> remoteRecorder_ = std::make_shared<RemoteRecorder>();
    std::shared_ptr<ServerRecorder> serverRecorder_ = std::make_shared<ServerRecorder>();
};

std::shared_ptr<SVDVirtualTouchDevice> touchDevice() {
    return std::make_shared<SVDVirtualTouchDevice>(SVVirtualTouchDeviceDescriptor{320, 240, false});
}
std::shared_ptr<SVEmulatedGameController> controller(const std::string& name = "pad") {
    return std::make_shared<SVEmulatedGameController>(platform::Value::dictionary({{"name", platform::Value(name)}}));
}

TEST_F(ExternalDeviceConnectionTest, TouchAndControllerIdsStartApartAndNeverMeetOrWrap) {
    auto first = touchDevice();
    EXPECT_EQ(connection_->addVirtualTouchDevice(first), 1u);
    EXPECT_EQ(connection_->addGameController(controller()), 16384u);
    EXPECT_EQ(connection_->addVirtualTouchDevice(touchDevice()), 2u);
    EXPECT_EQ(connection_->virtualTouchDeviceWithID(1), first);
    EXPECT_EQ(connection_->virtualTouchDeviceWithID(0), nullptr);
    EXPECT_EQ(connection_->virtualTouchDeviceWithID(16384), nullptr);
    // Touch devices are bounded, so their ids stay far below the controllers'.
    for (size_t i = 2; i < SVDExternalDeviceServerClientConnection::kMaxVirtualTouchDevices; ++i)
        EXPECT_LT(connection_->addVirtualTouchDevice(touchDevice()), 0x4000u);
    EXPECT_EQ(connection_->addVirtualTouchDevice(touchDevice()), 0u);
    // A remote that adds and removes controllers for ever goes past 32767 without turning
    // negative or reusing an id.
    uint64_t last = 16384;
    for (int i = 0; i < 16500; ++i) {
        uint64_t id = connection_->addGameController(controller());
        ASSERT_EQ(id, last + 1);
        connection_->removeGameController(id);
        last = id;
    }
    EXPECT_EQ(last, 32884u);
    EXPECT_LT(static_cast<int64_t>(last), INT64_MAX);
    for (size_t i = 1; i < SVDExternalDeviceServerClientConnection::kMaxGameControllers; ++i)
        EXPECT_NE(connection_->addGameController(controller()), 0u);
    EXPECT_EQ(connection_->addGameController(controller()), 0u);
    EXPECT_NE(connection_->gameControllerWithID(16384), nullptr);
}

TEST_F(ExternalDeviceConnectionTest, VolumeFlushesReleaseWhatIsHeld) {
    using Events = std::vector<SVHIDButtonEvent>;
    struct Case {
        const char* name;
        Events added;
        Events flushed;
    } cases[] = {
        {"up held", {{12, 233, true}}, {{12, 233, false}}},
        {"down pressed and released", {{12, 234, true}, {12, 234, false}}, {}},
        {"both held", {{12, 234, true}, {12, 233, true}}, {{12, 233, false}, {12, 234, false}}},
        {"other usages", {{12, 205, true}, {7, 40, true}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection_->addVolumeEvent({12, 233, false});
        connection_->addVolumeEvent({12, 234, false});
        for (const auto& e : c.added) connection_->addVolumeEvent(e);
        for (int flush = 0; flush < 2; ++flush) {  // a flush clears nothing
            Events got;
            connection_->flushVolumeEvents([&](SVHIDButtonEvent e) { got.push_back(e); });
            EXPECT_EQ(got, c.flushed);
        }
    }
}

TEST_F(ExternalDeviceConnectionTest, LyricsEventsFlushOnceInOrderAndAreBounded) {
    connection_->addLyricsEvent({"a", 1, std::nullopt});
    connection_->addLyricsEvent({"b", 2, std::nullopt});
    connection_->addLyricsEvent({"c", 3, std::nullopt});
    connection_->removeLyricsEvent(SVLyricsEvent{"b", 2, std::nullopt}.endedAt(5));
    connection_->removeLyricsEvent({"never", 0, 9.0});
    std::vector<std::string> flushed;
    connection_->flushLyricsEvents([&](const SVLyricsEvent& e) { flushed.push_back(e.tokenIdentifier); });
    EXPECT_EQ(flushed, (std::vector<std::string>{"a", "c"}));
    flushed.clear();
    connection_->flushLyricsEvents([&](const SVLyricsEvent& e) { flushed.push_back(e.tokenIdentifier); });
    EXPECT_TRUE(flushed.empty());
    for (size_t i = 0; i < SVDExternalDeviceServerClientConnection::kMaxLyricsEvents; ++i)
        EXPECT_TRUE(connection_->addLyricsEvent({std::to_string(i), 0, std::nullopt}));
    EXPECT_FALSE(connection_->addLyricsEvent({"over", 0, std::nullopt}));
}

TEST_F(ExternalDeviceConnectionTest, ControllerPropertyChangesReachTheServerOnlyWhileStored) {
    auto pad = controller("pad");
    uint64_t id = connection_->addGameController(pad);
    pad->setProperties(platform::Value::dictionary({{"name", platform::Value(std::string("renamed"))}}));
    ASSERT_EQ(serverRecorder_->changes.size(), 1u);
    EXPECT_EQ(serverRecorder_->changes[0], (std::pair<uint64_t, std::string>{id, "renamed"}));
    connection_->removeGameController(id);
    pad->setProperties(platform::Value::dictionary({{"name", platform::Value(std::string("gone"))}}));
    EXPECT_EQ(serverRecorder_->changes.size(), 1u);
}

TEST_F(ExternalDeviceConnectionTest, RecordingStateReachesTheRemoteOnlyWhenItChanges) {
    ASSERT_TRUE(connection_->addRegisteredVirtualVoiceInputDevice(5));
    EXPECT_EQ(connection_->registeredVirtualVoiceInputDevices(), std::vector<uint32_t>{5});
    auto post = [](uint64_t device, uint64_t state) {
        platform::notify::NotificationCenter::defaultCenter().post(
            kSVVirtualVoiceInputRecordingStateDidChangeNotification, nullptr,
            platform::Value::dictionary({{kSVVirtualVoiceInputDeviceIDUserInfoKey, platform::Value(device)},
                                         {kSVVirtualVoiceInputRecordingStateUserInfoKey, platform::Value(state)}}));
    };
    post(5, 1);
    post(5, 1);  // unchanged: nothing sent
    post(6, 2);  // another device's
    post(5, 0);
    post(5, 3);  // a marker: everything before it has been handled
    ASSERT_TRUE(serveUntil([&] { return remoteRecorder_->received.size() >= 3; }));
    std::vector<uint32_t> states;
    for (const auto& m : remoteRecorder_->received) {
        EXPECT_EQ(m.type, kSVProtocolMessageTypeSetRecordingState);
        sonivo::protocol::SetRecordingState s;
        ASSERT_TRUE(m.decode(s));
        states.push_back(s.state());
    }
    EXPECT_EQ(states, (std::vector<uint32_t>{1, 0, 3}));
    EXPECT_EQ(connection_->voiceRecordingState(), 3u);
    // Gone with its connection: later states reach nobody and nothing fails.
    connection_.reset();
    post(5, 1);
    RunLoop::current()->runFor(10ms);
    EXPECT_EQ(remoteRecorder_->received.size(), 3u);
}

}  // namespace
