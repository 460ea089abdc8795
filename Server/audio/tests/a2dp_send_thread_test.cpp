// The A2DP audio device against a real plug-in process, and the A2DP senders moving the
// frames the plug-in writes into its ring to the media send.
#include "Server/audio/A2DPSendThread.h"

#include <gtest/gtest.h>
#include <sbc/sbc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Server/audio/A2DPAudioDevice.h"
#include "Server/audio/tests/PluginProcess.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/audio/BluetoothAudioPlugin.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

constexpr uint16_t kHandle = 1;

using audio_test::besideTest;

// The manager's side: its lock, the stream record, the packets sent, and the device's events
// (the 'data' signal wakes the sender unless the test holds it back).
class Manager : public A2DPSendThreadHost, public BTAudioDeviceListener {
  public:
    struct Packet {
        std::vector<uint8_t> bytes;
        uint8_t header;
    };

    RecursiveMutex& profileLock() override { return lock; }
    A2DPStreamConfigList& streamConfigs() override { return list; }
    OI_STATUS sendMediaPacket(const uint8_t* payload, uint32_t length, uint8_t header, uint16_t) override {
        std::lock_guard g(m_);
        packets_.push_back({std::vector<uint8_t>(payload, payload + length), header});
        cv_.notify_all();
        return OI_OK;
    }

    void audioStarted(AudioDeviceInterface*) override { event("started"); }
    void audioAvailable(AudioDeviceInterface*) override { event("available"); }
    void dataAvailable(AudioDeviceInterface*) override {
        {
            MutexGuard g(lock);  // the sender may be on its way out
            if (wake && sender) sender.load()->signal();
        }
        event("data");
    }
    void audioStopped(AudioDeviceInterface*) override { event("stopped"); }
    void pluginRestarted(AudioDeviceInterface*) override { event("restarted"); }
    void volumeChanged(AudioDeviceInterface*, float) override { event("volume"); }

    void event(const std::string& e) {
        std::lock_guard g(m_);
        events_.push_back(e);
        cv_.notify_all();
    }
    // Waits (a minute at most: a hang fails instead) for `pred` under the lock.
    template <typename Pred>
    bool waitFor(Pred pred) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, std::chrono::minutes(1), [&] { return pred(); });
    }
    bool waitEvent(const std::string& e) {
        return waitFor([&] {
            for (auto it = events_.begin(); it != events_.end(); ++it)
                if (*it == e) {
                    events_.erase(events_.begin(), it + 1);
                    return true;
                }
            return false;
        });
    }
    bool waitPackets(size_t n) {
        return waitFor([&] { return packets_.size() >= n; });
    }
    std::vector<Packet> packets() {
        std::lock_guard g(m_);
        return packets_;
    }

    RecursiveMutex lock;
    A2DPStreamConfigList list{A2DPSystemFacts{}};
    std::atomic<bool> wake{true};
    std::atomic<A2DPSendThread*> sender{nullptr};

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> events_;
    std::vector<Packet> packets_;
};

// A sender that says when it has deleted itself.
class ObservedSender : public A2DPSendThread {
  public:
    ObservedSender(A2DPSendThreadHost& host, bool aac, Manager& manager)
        : A2DPSendThread(host, kHandle, aac), manager_(manager) {}
    ~ObservedSender() override { manager_.event("sender gone"); }

  private:
    Manager& manager_;
};

class A2DPDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.writeFile("/etc/tavel/entitlements.d/audioplugin.plist", audio_test::pluginEntitlements());
        plugin_ = std::make_unique<audio_test::PluginProcess>(besideTest("audioplugin"), pluginArguments());
        ASSERT_EQ(plugin_->readLine(), "ready");
        mediaQueue().sync([&] { device_ = A2DPAudioDevice::create(&manager_); });
    }
    void TearDown() override {
        stopSender();
        {
            MutexGuard g(manager_.lock);
            // Deleting the context closes the device.
            if (A2DPStreamConfig* r = manager_.list.find(kHandle)) {
                mediaQueue().sync([&] { r->audioContext.reset(); });
                device_ = nullptr;
            }
        }
        if (device_) mediaQueue().sync([&] { device_->close(); });
        if (published_) {
            EXPECT_NE(plugin_->waitFor("gone "), "");
        }
        plugin_.reset();
    }
    virtual std::vector<std::string> pluginArguments() { return {}; }
    void onQueue(const std::function<void(A2DPAudioDeviceInterface&)>& work) {
        mediaQueue().sync([&] { work(*device_); });
    }
    // Published with these encoder properties and audio started on an input ring (by the
    // plug-in itself when `automatic`).
    void publishAndStart(int32_t codec, int32_t frames, int32_t frameLength, bool automatic = false) {
        onQueue([&](A2DPAudioDeviceInterface& d) {
            d.setCodec(codec);
            d.setBitpool(53);
            d.setFrameCount(frames);
            d.setFrameLen(frameLength);
            d.setRtpInterval(14512);
            d.publish();
        });
        published_ = true;
        std::string line = plugin_->waitFor("published ");
        ASSERT_NE(line, "");
        id_ = line.substr(10, line.find(' ', 10) - 10);
        if (!automatic) plugin_->command("start " + id_ + " 16384 0");
        ASSERT_TRUE(manager_.waitEvent("started"));
        onQueue([](A2DPAudioDeviceInterface& d) { EXPECT_TRUE(d.hasAudioBuffers()); });
    }
    // The stream's record and context, and a sender in it.
    void startSender(bool aac) {
        MutexGuard g(manager_.lock);
        A2DPStreamConfig* r = manager_.list.create(BD_ADDR{{1, 2, 3, 4, 5, 6}}, nullptr);
        r->handle = kHandle;
        r->audioContext = std::make_unique<A2DPAudioContext>();
        r->audioContext->entries.push_back({device_, kHandle});
        auto* sender = new ObservedSender(manager_, aac, manager_);
        r->audioContext->sendThread = sender;
        manager_.sender = sender;
        ASSERT_TRUE(sender->start());
    }
    void stopSender() {
        {
            MutexGuard g(manager_.lock);
            A2DPSendThread* sender = manager_.sender.exchange(nullptr);
            if (!sender) return;
            manager_.list.find(kHandle)->audioContext->sendThread = nullptr;
            sender->signal();
        }
        EXPECT_TRUE(manager_.waitEvent("sender gone"));
    }
    // Frames into the ring, each with a 'data' signal, and every signal seen.
    void frames(uint32_t length, uint32_t count) {
        plugin_->command("packet " + id_ + " " + std::to_string(length) + " " + std::to_string(count));
        ASSERT_EQ(plugin_->waitFor("wrote "), "wrote " + id_ + " " + std::to_string(count));
        for (uint32_t i = 0; i < count; ++i) ASSERT_TRUE(manager_.waitEvent("data"));
    }
    // Waits until the sender has read everything the ring held (the ring raises no event of
    // its own: it is looked at until then, a minute at most).
    void ringDrained() {
        for (int i = 0; i < 60000; ++i) {
            uint32_t left = 1;
            mediaQueue().sync([&] { left = device_->inputBytesAvailable(); });
            if (left == 0) return;
            ::usleep(1000);
        }
        FAIL() << "the sender never emptied the ring";
    }

    zelko::testing::ScratchRoot root_;
    tethrad_test::LogCapture log_{root_};
    std::unique_ptr<audio_test::PluginProcess> plugin_;
    Manager manager_;
    A2DPAudioDeviceInterface* device_ = nullptr;
    bool published_ = false;
    std::string id_;
};

TEST_F(A2DPDeviceTest, ThePluginGetsTheEncoderPropertiesAndTheEventsReachTheManager) {
    onQueue([](A2DPAudioDeviceInterface& d) {
        int32_t v = 77;
        EXPECT_FALSE(d.getRtpInterval(v));
        EXPECT_EQ(v, 77);
        EXPECT_FALSE(d.isAudioStarted());
    });
    publishAndStart(0, 5, 118);
    // Only a change is sent.
    onQueue([](A2DPAudioDeviceInterface& d) {
        d.setCodec(0);
        d.setFrameCount(6);
        int32_t v = 0;
        EXPECT_TRUE(d.getFrameCount(v));
        EXPECT_EQ(v, 6);
        EXPECT_TRUE(d.getRtpInterval(v));
        EXPECT_EQ(v, 14512);
    });
    EXPECT_EQ(plugin_->waitFor("property "), "property " + id_ + " {\"kBTAudioMsgPropertyFrameCount\":6}");
    plugin_->command("available " + id_);
    ASSERT_TRUE(manager_.waitEvent("available"));
    onQueue([](A2DPAudioDeviceInterface& d) { EXPECT_TRUE(d.isAudioStarted()); });
    plugin_->command("stop " + id_);
    ASSERT_TRUE(manager_.waitEvent("stopped"));
    onQueue([](A2DPAudioDeviceInterface& d) {
        EXPECT_FALSE(d.isAudioStarted());
        EXPECT_FALSE(d.hasAudioBuffers());
    });
}

TEST_F(A2DPDeviceTest, APluginRestartDuringAudioStopsItAndRepublishesTheProperties) {
    publishAndStart(2, 3, 400);
    plugin_->command("available " + id_);
    ASSERT_TRUE(manager_.waitEvent("available"));
    plugin_->kill();
    ASSERT_TRUE(manager_.waitEvent("stopped"));
    ASSERT_TRUE(manager_.waitEvent("restarted"));
    onQueue([](A2DPAudioDeviceInterface& d) { EXPECT_FALSE(d.isAudioStarted()); });
    plugin_ = std::make_unique<audio_test::PluginProcess>(besideTest("audioplugin"), std::vector<std::string>{});
    ASSERT_EQ(plugin_->readLine(), "ready");
    std::string line = plugin_->waitFor("published ");
    for (const char* p : {"\"kBTAudioMsgPropertyCodec\":2", "\"kBTAudioMsgPropertyFrameCount\":3",
                          "\"kBTAudioMsgPropertyFrameLen\":400", "\"kBTAudioMsgPropertyRtpInterval\":14512",
                          "\"kBTAudioMsgPropertyBitpool\":53"})
        EXPECT_NE(line.find(p), std::string::npos) << p << " in " << line;
}

TEST_F(A2DPDeviceTest, ThePlainSenderSendsWholePacketsAndKeepsWhatIsLeft) {
    publishAndStart(0, 5, 20);
    startSender(false);
    frames(20, 3);
    ringDrained();
    EXPECT_TRUE(manager_.packets().empty());
    frames(20, 2);
    ASSERT_TRUE(manager_.waitPackets(1));
    auto p = manager_.packets();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].bytes.size(), 100u);
    EXPECT_EQ(p[0].header, 5);
    // The frames follow each other in the order written (each one's bytes start at its index).
    for (uint32_t f = 0; f < 5; ++f) EXPECT_EQ(p[0].bytes[f * 20], f < 3 ? f : f - 3) << f;

    // Eleven frames and one wake-up: two packets go, one frame stays.
    manager_.wake = false;
    frames(20, 11);
    manager_.sender.load()->signal();
    ASSERT_TRUE(manager_.waitPackets(3));
    ringDrained();
    EXPECT_EQ(manager_.packets().size(), 3u);
    frames(20, 4);
    manager_.sender.load()->signal();
    ASSERT_TRUE(manager_.waitPackets(4));
}

TEST_F(A2DPDeviceTest, TheAACSenderFramesEachFrameWithItsHeaderAndLength) {
    // Frames of 300 and 510 bytes carry 0xFF 45 and 0xFF 0xFF 0 as their lengths.
    publishAndStart(2, 3, 510);
    startSender(true);
    frames(300, 1);
    ASSERT_TRUE(manager_.waitPackets(1));
    frames(510, 1);
    ASSERT_TRUE(manager_.waitPackets(2));
    auto p = manager_.packets();
    const std::vector<uint8_t> header(A2DPFrameGatherer::kAACFrameHeader, A2DPFrameGatherer::kAACFrameHeader + 9);
    ASSERT_EQ(p[0].bytes.size(), 9u + 2 + 300);
    EXPECT_EQ(std::vector<uint8_t>(p[0].bytes.begin(), p[0].bytes.begin() + 9), header);
    EXPECT_EQ(p[0].bytes[9], 0xFF);
    EXPECT_EQ(p[0].bytes[10], 45);
    EXPECT_EQ(p[0].header, 0);
    ASSERT_EQ(p[1].bytes.size(), 9u + 3 + 510);
    EXPECT_EQ(std::vector<uint8_t>(p[1].bytes.begin() + 9, p[1].bytes.begin() + 12), (std::vector<uint8_t>{0xFF, 0xFF, 0}));

    // Two frames of three, in one wake-up: one packet of two framed frames.
    manager_.wake = false;
    frames(100, 2);
    manager_.sender.load()->signal();
    ASSERT_TRUE(manager_.waitPackets(3));
    p = manager_.packets();
    ASSERT_EQ(p[2].bytes.size(), 2u * (9 + 1 + 100));
    EXPECT_EQ(p[2].bytes[9], 100);
    EXPECT_EQ(p[2].bytes[110 + 9], 100);
}

TEST_F(A2DPDeviceTest, AACFramesLargerThanTheirSlotNeverOverrunThePacket) {
    // Room for 3 × (100 + 8) + 14 = 338 bytes: a framed 200-byte frame fits once per packet,
    // a 400-byte one never does and is dropped.
    publishAndStart(2, 3, 100);
    startSender(true);
    manager_.wake = false;
    frames(200, 3);
    manager_.sender.load()->signal();
    // Each packet takes what fits; the frame that did not waits and goes first in the next.
    ASSERT_TRUE(manager_.waitPackets(3));
    for (const auto& packet : manager_.packets()) EXPECT_EQ(packet.bytes.size(), 9u + 1 + 200);
    frames(400, 1);
    frames(10, 1);
    manager_.sender.load()->signal();
    ASSERT_TRUE(manager_.waitPackets(4));
    EXPECT_EQ(manager_.packets()[3].bytes.size(), 9u + 1 + 10);
    {
        MutexGuard g(manager_.lock);  // the sender counts under it
        EXPECT_EQ(manager_.sender.load()->gatherer().droppedFrames(), 1u);
    }
    EXPECT_TRUE(log_.contains("Dropped a frame of 400 bytes"));
}

TEST_F(A2DPDeviceTest, ASenderTakenOutOfItsContextEnds) {
    publishAndStart(0, 5, 20);
    startSender(false);
    frames(20, 5);
    ASSERT_TRUE(manager_.waitPackets(1));
    stopSender();  // waits for the sender to delete itself
    frames(20, 5);
    EXPECT_EQ(manager_.packets().size(), 1u);
}

// The plug-in encoding its tone, or a WAV file: a second of a 16-bit stereo ramp at 44.1 kHz.
class A2DPPluginEncoderTest : public A2DPDeviceTest, public ::testing::WithParamInterface<bool> {
  protected:
    std::vector<std::string> pluginArguments() override {
        if (!GetParam()) return {"--auto"};
        auto le = [](uint32_t v, int n) {
            std::string s;
            for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
            return s;
        };
        std::string samples;
        for (uint32_t i = 0; i < 44100; ++i) samples += le(i * 7, 2) + le(i * 3, 2);
        std::string wav = "RIFF" + le(36 + static_cast<uint32_t>(samples.size()), 4) + "WAVEfmt " + le(16, 4) +
                          le(1, 2) + le(2, 2) + le(44100, 4) + le(44100 * 4, 4) + le(4, 2) + le(16, 2) + "data" +
                          le(static_cast<uint32_t>(samples.size()), 4) + samples;
        return {"--auto", "--wav", root_.writeFile("/tmp/ramp.wav", wav)};
    }
};
INSTANTIATE_TEST_SUITE_P(ToneAndWav, A2DPPluginEncoderTest, ::testing::Bool());

TEST_P(A2DPPluginEncoderTest, ThePluginsSBCFramesDecodeAtThePublishedBitpool) {
    publishAndStart(0, 5, 118, true);
    startSender(false);
    ASSERT_TRUE(manager_.waitPackets(4));
    for (const auto& packet : manager_.packets()) {
        EXPECT_EQ(packet.header, 5);
        ASSERT_EQ(packet.bytes.size(), 5u * 118);
        sbc_t decoder{};
        ASSERT_EQ(sbc_init(&decoder, 0), 0);
        size_t at = 0;
        int decoded = 0;
        while (at < packet.bytes.size()) {
            uint8_t pcm[4096];
            size_t written = 0;
            ssize_t used = sbc_decode(&decoder, packet.bytes.data() + at, packet.bytes.size() - at, pcm, sizeof pcm,
                                      &written);
            ASSERT_EQ(used, 118) << "frame " << decoded;
            EXPECT_EQ(written, 512u);  // 128 stereo samples of 16 bits
            EXPECT_EQ(decoder.bitpool, 53);
            EXPECT_EQ(decoder.frequency, SBC_FREQ_44100);
            EXPECT_EQ(decoder.mode, SBC_MODE_STEREO);
            at += static_cast<size_t>(used);
            ++decoded;
        }
        EXPECT_EQ(decoded, 5);
        sbc_finish(&decoder);
    }
}

}  // namespace
