// The hands-free audio device's own handling of the plug-in's messages: the SCO data-source
// selection with its defaults, the AllowSCOForTBT update, and when its buffers count as there.
#include "Server/audio/HFPAudioDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Server/audio/AudioRingBuffer.h"
#include "Server/core/WorkQueue.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/audio/BluetoothAudioPlugin.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

namespace btaudio = platform::audio::btaudio;
using platform::tavel::Object;

class Delegate : public HFPAudioDeviceDelegate {
  public:
    void streamWillStart(HFPAudioDeviceInterface*) override { calls.push_back("start"); }
    void audioAvailable(HFPAudioDeviceInterface*) override { calls.push_back("available"); }
    void ioDataAvailable(HFPAudioDeviceInterface*) override { calls.push_back("data"); }
    void streamDidStop(HFPAudioDeviceInterface*) override { calls.push_back("stop"); }
    void streamReset(HFPAudioDeviceInterface*) override { calls.push_back("reset"); }
    void volumeDidUpdate(HFPAudioDeviceInterface*, float v) override { calls.push_back("volume " + std::to_string(v)); }
    void scoRouteChange(HFPAudioDeviceInterface*, uint32_t source, uint32_t reason, uint32_t rate) override {
        calls.push_back("route " + std::to_string(source) + " " + std::to_string(reason) + " " + std::to_string(rate));
    }
    void enableSco(HFPAudioDeviceInterface*, uint32_t, uint32_t, uint32_t) override { calls.push_back("enable"); }
    void setAllowScoForTBT(HFPAudioDeviceInterface*, bool allow) override {
        calls.push_back(std::string("tbt ") + (allow ? "1" : "0"));
    }
    std::vector<std::string> calls;
};

Object message(int64_t id, const Object& args) {
    Object m = Object::dictionary();
    m.set(btaudio::kMsgIdKey, Object::int64(id));
    m.set(btaudio::kMsgArgsKey, args);
    return m;
}

struct Region {
    explicit Region(uint32_t capacity) : bytes(BT::AudioRingBuffer::kDataOffset + capacity) {
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(capacity >> (8 * i));
        std::memcpy(bytes.data() + BT::AudioRingBuffer::kMarkerOffset, BT::AudioRingBuffer::kMarker,
                    BT::AudioRingBuffer::kMarkerLength);
    }
    std::vector<uint8_t> bytes;
};

class HFPAudioDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        telephonyQueue().sync([&] { device_ = static_cast<HFPAudioDevice*>(HFPAudioDevice::create(&delegate_)); });
    }
    void TearDown() override {
        telephonyQueue().sync([&] { static_cast<HFPAudioDeviceInterface*>(device_)->close(); });
    }
    void deliver(const Object& m) {
        telephonyQueue().sync([&] { device_->handlePluginMessage(m); });
    }

    zelko::testing::ScratchRoot root_;
    tethrad_test::LogCapture log_{root_};
    Delegate delegate_;
    HFPAudioDevice* device_ = nullptr;
};

TEST_F(HFPAudioDeviceTest, SelectScoDataSourceReachesTheGatewayWithItsDefaults) {
    struct Case {
        const char* what;
        bool source, reason, rate;
        std::string expected;
    };
    const Case cases[] = {
        {"all three", true, true, true, "route 1936221033 1919115628 16000"},
        {"no sample rate", true, true, false, "route 1936221033 1919115628 8000"},
        {"no data source", false, true, true, "route 0 1919115628 16000"},
        {"nothing", false, false, false, "route 0 0 8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delegate_.calls.clear();
        Object args = Object::dictionary();
        if (c.source) args.set(HFPAudioDevice::kArgScoDataSource, Object::int64(HFPAudioDevice::kDataSourceHCI));
        if (c.reason) args.set(HFPAudioDevice::kArgScoRouteReason, Object::int64(HFPAudioDevice::kReasonCall));
        if (c.rate) args.set(HFPAudioDevice::kArgScoSampleRate, Object::int64(16000));
        deliver(message(btaudio::kMsgSelectScoDataSource, args));
        EXPECT_EQ(delegate_.calls, std::vector<std::string>{c.expected});
    }
    // A code of the wrong kind counts as absent.
    delegate_.calls.clear();
    Object args = Object::dictionary();
    args.set(HFPAudioDevice::kArgScoDataSource, Object::string("shci"));
    deliver(message(btaudio::kMsgSelectScoDataSource, args));
    EXPECT_EQ(delegate_.calls, std::vector<std::string>{"route 0 0 8000"});
}

TEST_F(HFPAudioDeviceTest, AllowScoForTBTReachesTheGatewayOnlyWhenItChanges) {
    auto update = [&](bool v) {
        Object args = Object::dictionary();
        args.set(HFPAudioDevice::kPropertyAllowSCOForTBT, Object::boolean(v));
        deliver(message(btaudio::kMsgPropertyChanged, args));
    };
    telephonyQueue().sync([&] { device_->setAllowSCOForTBT(true); });
    update(true);
    EXPECT_TRUE(delegate_.calls.empty()) << "the stored value";
    update(false);
    update(false);
    EXPECT_EQ(delegate_.calls, std::vector<std::string>{"tbt 0"});
    bool stored = true;
    telephonyQueue().sync([&] { EXPECT_TRUE(device_->getAllowSCOForTBT(stored)); });
    EXPECT_FALSE(stored);
}

std::shared_ptr<platform::tavel::SharedMemory> ring(uint32_t capacity) {
    Region r(capacity);
    auto m = platform::tavel::SharedMemory::create(r.bytes.size());
    std::memcpy(m->data(), r.bytes.data(), r.bytes.size());
    return m;
}

TEST_F(HFPAudioDeviceTest, GettersAreFalseUntilSetAndBuffersNeedBothRegions) {
    telephonyQueue().sync([&] {
        bool b = false;
        int32_t i = 0;
        EXPECT_FALSE(device_->getScoIsEnabled(b));
        EXPECT_FALSE(device_->getNRLevel(i));
        device_->setNRLevel(3);
        EXPECT_TRUE(device_->getNRLevel(i));
        EXPECT_EQ(i, 3);
        EXPECT_EQ(device_->transportCode(), btaudio::kTransportSCO);
    });
    // The plug-in's output region is this side's input: the uplink ring alone.
    Object one = Object::dictionary();
    one.set(btaudio::kArgSharedMemoryOutput, Object::sharedMemory(ring(256)));
    deliver(message(btaudio::kMsgStartAudio, one));
    telephonyQueue().sync([&] { EXPECT_FALSE(device_->hasAudioBuffers()) << "one region"; });
    Object both = Object::dictionary();
    both.set(btaudio::kArgSharedMemoryOutput, Object::sharedMemory(ring(256)));
    both.set(btaudio::kArgSharedMemoryInput, Object::sharedMemory(ring(256)));
    deliver(message(btaudio::kMsgStartAudio, both));
    telephonyQueue().sync([&] { EXPECT_TRUE(device_->hasAudioBuffers()); });
    EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"start", "stop", "start"}))
        << "a second StartAudio stops the first";
}

}  // namespace
