/*
 * Runs a BTAudioDevice against a plug-in in a separate process and checks what each side learns
 * from the other. Calls on the device are made on the media queue, and their effect is read as
 * text lines that the plug-in process prints. In the other direction the test gives the process a
 * command, the device's callbacks add event strings to a Recorder, and the test thread takes them
 * out in order. The device deletes itself after close(), so a test has to wait for its "deleted"
 * event before it lets go of the recorder or the plug-in.
 */
#include "Server/audio/BTAudioDevice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Server/audio/tests/PluginProcess.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/audio/BluetoothAudioPlugin.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

namespace btaudio = platform::audio::btaudio;

// What a device told its profile, in order; the signalling thread adds from its own thread.
class Recorder {
  public:
    void add(std::string event) {
        std::lock_guard lock(m_);
        // Events come from the media queue and from the signalling thread, so the queue of strings
        // is touched only under the mutex.
        events_.push_back(std::move(event));
        cv_.notify_all();
    }
    // The next event ("" when none comes for a minute: a hang fails the test instead).
    std::string next() {
        std::unique_lock lock(m_);
        // The predicate covers an event that was added before the wait began as well as a spurious
        // wakeup. The empty string is the timeout mark, so no callback may add an empty event.
        if (!cv_.wait_for(lock, std::chrono::minutes(1), [&] { return !events_.empty(); })) return "";
        std::string e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    // Skips events up to and including `event`; false when it never comes.
    bool waitFor(const std::string& event) {
        for (;;) {
            // The skipped events are consumed and cannot be checked afterwards. Use next() where
            // the exact order matters.
            std::string e = next();
            if (e.empty()) return false;
            if (e == event) return true;
        }
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> events_;
};

// Reports each callback of the device as one event. It has no owner that could delete it: the
// destructor is protected, so a test can neither delete it nor put it on the stack, and has to go
// through close().
class TestDevice : public BTAudioDevice {
  public:
    TestDevice(Recorder& recorder) : BTAudioDevice(btaudio::kTransportACL, mediaQueue()), recorder_(recorder) {}
    // Only the ring the device reads from counts as a buffer here; a mapped output ring alone
    // would give false.
    bool hasAudioBuffers() override { return inputMapped(); }

  protected:
    // Uses the recorder while the device is going away, so the recorder must outlive the device.
    // Both TearDown() and closeAndWait() wait for this event for that reason.
    ~TestDevice() override { recorder_.add("deleted"); }
    // Names the rings mapped at the moment of the call: "started in out" with both, "started in"
    // with the input ring alone, and plain "started" with none.
    void onAudioStarted() override { recorder_.add(std::string("started") + (inputMapped() ? " in" : "") + (outputMapped() ? " out" : "")); }
    void onAudioAvailable() override { recorder_.add("available"); }
    void onDataAvailable() override { recorder_.add("data"); }
    void onAudioStopped() override { recorder_.add("stopped"); }
    void onPluginRestarted() override { recorder_.add("restarted"); }
    void onVolumeChanged(float volume) override {
        char text[32];
        // Two decimals give a fixed spelling to compare with: 0.25 becomes "volume 0.25" and 1
        // becomes "volume 1.00".
        std::snprintf(text, sizeof text, "volume %.2f", volume);
        recorder_.add(text);
    }

  private:
    Recorder& recorder_;
};

using audio_test::besideTest;

class AudioDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        grant(true);
    }
    void TearDown() override {
        // Still set only if the test did not close the device itself, since closeAndWait() clears
        // the pointer to the deleted object. The plug-in goes last, so that it is there to answer
        // the Close.
        if (device_) {
            mediaQueue().sync([&] { device_->close(); });
            EXPECT_TRUE(recorder_.waitFor("deleted"));
        }
        plugin_.reset();
    }

    void grant(bool entitled) {
        // SetUp() grants the entitlement for each test. A test that wants it missing calls this
        // again with false before it starts the plug-in.
        root_.writeFile("/etc/tavel/entitlements.d/audioplugin.plist", audio_test::pluginEntitlements(entitled));
    }
    void startPlugin(std::vector<std::string> args = {}) {
        plugin_ = std::make_unique<audio_test::PluginProcess>(besideTest("audioplugin"), std::move(args));
        // Holds the test until the process says it is ready, so that a device created next does
        // not race with the start of the plug-in.
        ASSERT_EQ(plugin_->readLine(), "ready");
    }
    // Runs on the device's queue, as its profile would.
    void onQueue(const std::function<void(TestDevice&)>& work) {
        // Dereferences device_, so createDevice() has to come first. sync() also makes it fine for
        // the work to capture locals of the test by reference.
        mediaQueue().sync([&] { work(*device_); });
    }
    void createDevice() {
        mediaQueue().sync([&] { device_ = new TestDevice(recorder_); });
    }
    // Closes the device and waits until it has deleted itself.
    void closeAndWait() {
        // After "deleted" the pointer dangles. Clearing it keeps TearDown() from closing the
        // device a second time.
        onQueue([](TestDevice& d) { d.close(); });
        ASSERT_TRUE(recorder_.waitFor("deleted"));
        device_ = nullptr;
    }

    zelko::testing::ScratchRoot root_;
    tethrad_test::LogCapture log_{root_};
    std::unique_ptr<audio_test::PluginProcess> plugin_;
    Recorder recorder_;
    TestDevice* device_ = nullptr;  // deletes itself once closed
};

// The lines are read strictly in order, so a message that should not have been sent would shift
// every later line and fail the test.
TEST_F(AudioDeviceTest, PublishCarriesThePropertiesAndOnlyChangesAreSent) {
    startPlugin();
    createDevice();
    onQueue([](TestDevice& d) {
        d.setDeviceUID("00:11:22:33:44:55-tacl");
        d.setName("Headphones");
        d.setVolumeScalar(0.5f);
        d.setLatency(150);
        d.setName("Headphones");  // unchanged: no message
        d.publish();
        d.setLatency(150);        // unchanged
        d.setName("Headphones 2");
        d.setInEarStatusPrimary(1);
    });
    // Updates go out whether or not the device is published, each with its one entry.
    EXPECT_EQ(plugin_->readLine(), "property 1 {\"kBTAudioMsgPropertyDeviceUID\":\"00:11:22:33:44:55-tacl\"}");
    EXPECT_EQ(plugin_->readLine(), "property 1 {\"kBTAudioMsgPropertyName\":\"Headphones\"}");
    EXPECT_EQ(plugin_->readLine(), "property 1 {\"kBTAudioMsgPropertyVolumeScalar\":0.5}");
    EXPECT_EQ(plugin_->readLine(), "property 1 {\"kBTAudioMsgPropertyLatency\":150}");
    // Publish carries the current value of all four properties, with the keys in alphabetical
    // order rather than in the order they were set. The second setName() left no line before this
    // one.
    EXPECT_EQ(plugin_->readLine(),
              "published 1 tacl {\"kBTAudioMsgPropertyDeviceUID\":\"00:11:22:33:44:55-tacl\","
              "\"kBTAudioMsgPropertyLatency\":150,\"kBTAudioMsgPropertyName\":\"Headphones\","
              "\"kBTAudioMsgPropertyVolumeScalar\":0.5}");
    // Follows the publish directly, which shows that setting the latency to 150 again sent
    // nothing.
    EXPECT_EQ(plugin_->readLine(), "property 1 {\"kBTAudioMsgPropertyName\":\"Headphones 2\"}");
    EXPECT_EQ(plugin_->readLine(), "property 1 {\"kBTAudioMsgPropertyInEarStatusPrimary\":1}");
    float volume = 0;
    onQueue([&](TestDevice& d) {
        EXPECT_TRUE(d.getVolumeScalar(volume));
        EXPECT_EQ(d.deviceUID(), "00:11:22:33:44:55-tacl");
        d.sendTransportReady();
    });
    EXPECT_FLOAT_EQ(volume, 0.5f);
    EXPECT_EQ(plugin_->readLine(), "transport-ready 1");
    closeAndWait();
    // Close is sent while the connection still exists, and the connection goes away after it.
    EXPECT_EQ(plugin_->readLine(), "close 1");
    EXPECT_EQ(plugin_->readLine(), "gone 1");
}

TEST_F(AudioDeviceTest, ThePluginsUpdatesAndCommands) {
    startPlugin();
    createDevice();
    onQueue([](TestDevice& d) { d.publish(); });
    // The commands below address the device as 1, so they must wait until the plug-in has been
    // given it under that number.
    ASSERT_NE(plugin_->waitFor("published 1"), "");
    plugin_->command("property 1 {\"kBTAudioMsgPropertyVolumeScalar\": 0.25}");
    plugin_->command("property 1 {\"kBTAudioMsgPropertyVolumeScalar\": 0.25}");  // unchanged: not handled again
    // A nested dictionary that reaches no callback of the device here. Its only trace in this test
    // is the log line checked below.
    plugin_->command("property 1 {\"kBTAudioMsgPropertyOwnershipStateChanged\": {\"kBTAudioMsgPropertyOwnershipStateAddr\": "
                     "\"00:11:22:33:44:55\", \"kBTAudioMsgPropertyOwnershipState\": true}}");
    plugin_->command("property 1 {\"SomethingElse\": 3}");
    plugin_->command("command 1 10 {\"Codec\": 2}");
    plugin_->command("message 1 13");
    plugin_->command("message 1 99");
    plugin_->command("command 1 3 [1, 2]");  // a property update that is not a dictionary
    plugin_->command("available 1");
    // Serves as the end mark: once its event arrives, the messages sent before it have been dealt
    // with and their log lines can be checked without a race.
    plugin_->command("property 1 {\"kBTAudioMsgPropertyVolumeScalar\": 1}");
    EXPECT_EQ(recorder_.next(), "volume 0.25");
    // If the repeated 0.25 had been handled again, a second "volume 0.25" would stand here.
    EXPECT_EQ(recorder_.next(), "available");
    EXPECT_EQ(recorder_.next(), "volume 1.00");
    // Everything before the last update has been handled on the same queue.
    EXPECT_TRUE(log_.contains("Got ownership state change of true for device"));
    EXPECT_TRUE(log_.contains("Unhandled property update: SomethingElse"));
    EXPECT_TRUE(log_.contains("Unhandled command: 10"));
    EXPECT_TRUE(log_.contains("Unhandled Tavel message: 13"));
    EXPECT_TRUE(log_.contains("Unhandled Tavel message: 99"));
    EXPECT_TRUE(log_.contains("Property update without properties"));
}

TEST_F(AudioDeviceTest, StartAudioMapsTheRingsAndStopAudioUnmapsThem) {
    startPlugin();
    createDevice();
    onQueue([](TestDevice& d) { d.publish(); });
    ASSERT_NE(plugin_->waitFor("published 1"), "");

    // Only the ring of audio to send: nothing can be written the other way.
    plugin_->command("start 1 4096 0");
    // "in" is seen from the device: the plug-in writes this ring and the device reads it.
    ASSERT_EQ(recorder_.next(), "started in");
    onQueue([](TestDevice& d) {
        EXPECT_TRUE(d.hasAudioBuffers());
        uint8_t byte = 1;
        EXPECT_EQ(d.writeOutputPacket(&byte, 1), 0u);
    });
    plugin_->command("packet 1 100 3");
    ASSERT_EQ(plugin_->waitFor("wrote 1"), "wrote 1 3");
    // Each packet is announced on its own, so three packets give three events even though nothing
    // has been read yet.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(recorder_.next(), "data");
    onQueue([](TestDevice& d) {
        // Each packet takes its 100 bytes plus a 2-byte length, 102 in all, so three of them leave
        // 306 bytes in the ring. An even payload needs no padding.
        EXPECT_EQ(d.inputBytesAvailable(), 3u * 102);
        std::vector<uint8_t> packet(512);
        for (uint8_t n = 0; n < 3; ++n) {
            // The length returned is that of the payload, without the length field. Packet n
            // counts up from n, so packet 2 runs from 2 to 101, and mixed-up or shifted packets
            // would show.
            ASSERT_EQ(d.readInputPacket(packet.data(), 512), 100u);
            EXPECT_EQ(packet[0], n);
            EXPECT_EQ(packet[99], static_cast<uint8_t>(n + 99));
        }
    });

    // A second StartAudio with both rings: the first stops, then both are in use.
    plugin_->command("start 1 4096 4096");
    // The old mapping is given up before the new one is announced, so the profile never sees two
    // starts without a stop between them.
    EXPECT_EQ(recorder_.next(), "stopped");
    EXPECT_EQ(recorder_.next(), "started in out");
    onQueue([](TestDevice& d) {
        const uint8_t received[3] = {0xA1, 0xB2, 0xC3};
        // The result counts ring bytes, not payload: 2 for the length, 3 of data and 1 of padding
        // make 6. The plug-in still reads 3 bytes below.
        EXPECT_EQ(d.writeOutputPacket(received, 3), 6u);
    });
    plugin_->command("read 1");
    EXPECT_EQ(plugin_->waitFor("read 1"), "read 1 3 a1b2c3");

    plugin_->command("stop 1");
    EXPECT_EQ(recorder_.next(), "stopped");
    onQueue([](TestDevice& d) {
        EXPECT_FALSE(d.hasAudioBuffers());
        EXPECT_FALSE(d.outputMapped());
        uint8_t buffer[8];
        // The ring is unmapped by now, so the read has to return 0 without touching the old
        // memory.
        EXPECT_EQ(d.readInputPacket(buffer, sizeof buffer), 0u);
    });
    // StartAudio without any region still starts (the profile sees no buffers).
    plugin_->command("message 1 6");
    EXPECT_EQ(recorder_.next(), "started");
}

TEST_F(AudioDeviceTest, ClosingWithAndWithoutTheAnswer) {
    struct Case {
        const char* what;
        std::vector<std::string> pluginArgs;
        bool publish;
        const char* firstLine;  // what the plug-in hears first after the close
    };
    const Case cases[] = {
        {"published: Close, answered", {}, true, "close 1"},
        {"never published: torn down at once", {}, false, "gone 1"},
        {"Close unanswered: torn down after the wait", {"--no-close-answer"}, true, "close 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new process for each case, in which the device is number 1 again.
        startPlugin(c.pluginArgs);
        createDevice();
        if (c.publish) {
            onQueue([](TestDevice& d) { d.publish(); });
            ASSERT_NE(plugin_->waitFor("published 1"), "");
        }
        // The unanswered case ends only when the device's own wait runs out. That wait has to stay
        // below the minute the recorder allows.
        closeAndWait();
        EXPECT_EQ(plugin_->readLine(), c.firstLine);
        // The case that was never published has already read its "gone 1" as the first line, and
        // no second one would come.
        if (std::string(c.firstLine) != "gone 1") {
            EXPECT_NE(plugin_->waitFor("gone 1"), "");
        }
        plugin_.reset();
    }
    // Comes from the third case, the only one whose plug-in leaves Close without an answer.
    EXPECT_TRUE(log_.contains("The audio plug-in did not answer Close"));
}

TEST_F(AudioDeviceTest, APluginKilledDuringAudioGetsTheDeviceAgain) {
    startPlugin();
    createDevice();
    onQueue([](TestDevice& d) {
        d.setName("Headphones");
        d.publish();
    });
    ASSERT_NE(plugin_->waitFor("published 1"), "");
    plugin_->command("start 1 4096 4096");
    ASSERT_EQ(recorder_.next(), "started in out");

    plugin_->kill();
    // The killed process sends no stop, so the device has to notice the lost connection itself. It
    // ends the audio first and reports the restart afterwards.
    EXPECT_EQ(recorder_.next(), "stopped");
    EXPECT_EQ(recorder_.next(), "restarted");
    onQueue([](TestDevice& d) { EXPECT_FALSE(d.hasAudioBuffers()); });

    // The plug-in comes back and gets the device with what was set so far.
    startPlugin();
    // (A connection the restart raced with may come and go first: the device is the one published.)
    std::string published = plugin_->waitFor("published ");
    ASSERT_NE(published, "");
    // "published " is 10 characters long, so the number runs from index 10 to the next space:
    // "published 2 tacl ..." gives "2". The number is not assumed to be 1, and the commands below
    // use the one found here.
    std::string id = published.substr(10, published.find(' ', 10) - 10);
    EXPECT_EQ(published, "published " + id + " tacl {\"kBTAudioMsgPropertyName\":\"Headphones\"}");
    // The signalling port is the same one the thread serves.
    plugin_->command("start " + id + " 1024 0");
    // waitFor() rather than next(), because events from a connection that came and went may still
    // be queued ahead of this one.
    ASSERT_EQ(recorder_.waitFor("started in"), true);
    plugin_->command("packet " + id + " 10 1");
    EXPECT_EQ(recorder_.next(), "data");
    EXPECT_TRUE(log_.contains("Audio Plugin Tavel connection interrupted"));
}

TEST_F(AudioDeviceTest, AProcessWithoutTheEntitlementIsNotThePlugin) {
    // Replaces the grant made by SetUp() before the plug-in starts.
    grant(false);
    startPlugin();
    createDevice();
    onQueue([](TestDevice& d) {
        d.publish();
        d.setName("Headphones");
    });
    // The update carries no port; Publish does and is withheld.
    EXPECT_EQ(plugin_->readLine(), "property 1 {\"kBTAudioMsgPropertyName\":\"Headphones\"}");
    // The same command yields "started in" for an entitled plug-in. Here the process is told to
    // try it without having received a port.
    plugin_->command("start 1 4096 0");
    plugin_->command("property 1 {\"kBTAudioMsgPropertyVolumeScalar\": 0.25}");
    // Waits until the process has worked through both commands, so that the check below does not
    // run ahead of them.
    EXPECT_EQ(plugin_->waitFor("ok property"), "ok property");
    // A message from the device's side orders the check after the plug-in's messages.
    onQueue([](TestDevice& d) { d.sendTransportReady(); });
    ASSERT_EQ(plugin_->readLine(), "transport-ready 1");
    // The start command above has mapped nothing, although the process does receive other messages
    // from the device.
    onQueue([](TestDevice& d) { EXPECT_FALSE(d.hasAudioBuffers()); });
    EXPECT_TRUE(log_.contains("not publishing"));
    closeAndWait();
}

}  // namespace
