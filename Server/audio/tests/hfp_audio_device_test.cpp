// The hands-free audio device's own handling of the plug-in's messages: the SCO data-source
// selection with its defaults, the AllowSCOForTBT update, and when its buffers count as there.
#include "Server/audio/HFPAudioDevice.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "Server/audio/AudioRingBuffer.h"
#include "Server/audio/tests/PluginProcess.h"
#include "Server/core/WorkQueue.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/audio/BluetoothAudioPlugin.h"
#include "platform/telephony/CallService.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

namespace btaudio = platform::audio::btaudio;
using platform::tavel::Object;

// Drives a hands-free audio device through hand-built plug-in messages and through a real plug-in
// process, then compares the text log of its delegate calls with the expected strings. The fixture
// tests deliver messages by a blocking hop onto the telephony queue, so the plain recorder can be
// read as soon as the hop returns. The process tests learn of events from the plug-in's printed
// lines or by polling, and use a recorder with a mutex because calls arrive while the test thread
// reads. Device calls are made on the telephony queue throughout, from creation to close.
class Delegate : public HFPAudioDeviceDelegate {
  public:
    void streamWillStart(HFPAudioDeviceInterface*) override { calls.push_back("start"); }
    void audioAvailable(HFPAudioDeviceInterface*) override { calls.push_back("available"); }
    void ioDataAvailable(HFPAudioDeviceInterface*) override { calls.push_back("data"); }
    void streamDidStop(HFPAudioDeviceInterface*) override { calls.push_back("stop"); }
    void streamReset(HFPAudioDeviceInterface*) override { calls.push_back("reset"); }
    // std::to_string prints a float with six decimals, so a volume of 0.5 is recorded as "volume
    // 0.500000".
    void volumeDidUpdate(HFPAudioDeviceInterface*, float v) override { calls.push_back("volume " + std::to_string(v)); }
    // Source, reason and rate are logged as plain decimals in that order; the route strings
    // expected by the tests below depend on this format.
    void scoRouteChange(HFPAudioDeviceInterface*, uint32_t source, uint32_t reason, uint32_t rate) override {
        calls.push_back("route " + std::to_string(source) + " " + std::to_string(reason) + " " + std::to_string(rate));
    }
    void enableSco(HFPAudioDeviceInterface*, uint32_t, uint32_t, uint32_t) override { calls.push_back("enable"); }
    void setAllowScoForTBT(HFPAudioDeviceInterface*, bool allow) override {
        calls.push_back(std::string("tbt ") + (allow ? "1" : "0"));
    }
    std::vector<std::string> calls;
};

// Wraps the arguments in the envelope handlePluginMessage takes: a dictionary with the message id
// as an int64 and the arguments nested under their own key.
Object message(int64_t id, const Object& args) {
    Object m = Object::dictionary();
    m.set(btaudio::kMsgIdKey, Object::int64(id));
    m.set(btaudio::kMsgArgsKey, args);
    return m;
}

// Builds the image of an empty ring: the capacity in the first four bytes, low byte first, then
// the marker at its offset. A capacity of 256 gives 00 01 00 00. The vector zero-fills the
// remaining bytes, and the total size is the header plus the capacity, so the data area is exactly
// as long as the header says.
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
        telephonyQueue().sync([&] { static_cast<HFPAudioDeviceInterface&>(*device_).close(); });
    }
    // The hop blocks until the handler has run, so a delegate call made inside it is already in
    // the list when this returns, and tests using it need no wait.
    void deliver(const Object& m) {
        telephonyQueue().sync([&] { device_->handlePluginMessage(m); });
    }

    // The order of these members matters: the log capture is constructed from the scratch root, so
    // the root must come first and is destroyed after it. The device is closed in TearDown, while
    // the delegate still exists.
    zelko::testing::ScratchRoot root_;
    tethrad_test::LogCapture log_{root_};
    Delegate delegate_;
    HFPAudioDevice* device_ = nullptr;
};

// Leaves out each argument in turn to show its fallback: a missing source or reason arrives as 0
// and a missing rate as 8000. The message is still passed on when its dictionary is empty.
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
        // Cleared for each case because the comparison is with the whole list; a leftover or
        // duplicate route call would fail it.
        delegate_.calls.clear();
        Object args = Object::dictionary();
        // An absent argument is left out of the dictionary altogether, not sent as 0, so the
        // device's own default is what gets tested.
        if (c.source) args.set(HFPAudioDevice::kArgScoDataSource, Object::int64(HFPAudioDevice::kDataSourceHCI));
        if (c.reason) args.set(HFPAudioDevice::kArgScoRouteReason, Object::int64(HFPAudioDevice::kReasonCall));
        if (c.rate) args.set(HFPAudioDevice::kArgScoSampleRate, Object::int64(16000));
        deliver(message(btaudio::kMsgSelectScoDataSource, args));
        EXPECT_EQ(delegate_.calls, std::vector<std::string>{c.expected});
    }
    // A code of the wrong kind counts as absent.
    delegate_.calls.clear();
    Object args = Object::dictionary();
    // The text spells the same four letters as the valid source code, so it is the value's type,
    // not its content, that makes the device report source 0.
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
    // Seeds the stored value directly. The empty list checked after the next update shows that
    // neither this setter nor an update with an equal value calls the delegate.
    telephonyQueue().sync([&] { device_->setAllowSCOForTBT(true); });
    update(true);
    EXPECT_TRUE(delegate_.calls.empty()) << "the stored value";
    update(false);
    // The repeat must add nothing: the first false changed the stored value, so this one equals it
    // and the list keeps a single "tbt 0".
    update(false);
    EXPECT_EQ(delegate_.calls, std::vector<std::string>{"tbt 0"});
    // Starts as the opposite of the expected value, so the check below passes only if the getter
    // really writes to it.
    bool stored = true;
    telephonyQueue().sync([&] { EXPECT_TRUE(device_->getAllowSCOForTBT(stored)); });
    EXPECT_FALSE(stored);
}

// Copies a fresh ring image into new shared memory, so two calls give two independent regions. Its
// size is the header plus the capacity, not the capacity alone.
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
        // The getter's return value tells whether a value was ever set, which keeps "unset" apart
        // from a stored false or 0.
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

// The stand-in plug-in as a real process: it starts a 'tsco' device with both rings, selects
// the route it is told, feeds 8 kHz PCM uplink and records the downlink to a file.
// Called from the telephony queue and the device's signalling thread while the test reads it.
class LockedDelegate : public Delegate {
  public:
    void streamWillStart(HFPAudioDeviceInterface* d) override { locked([&] { Delegate::streamWillStart(d); }); }
    void audioAvailable(HFPAudioDeviceInterface* d) override { locked([&] { Delegate::audioAvailable(d); }); }
    // Data signals are counted instead of logged, so however many arrive, the list that has()
    // searches holds just the other events. The base method is not called.
    void ioDataAvailable(HFPAudioDeviceInterface*) override { locked([&] { ++signals; }); }
    void streamDidStop(HFPAudioDeviceInterface* d) override { locked([&] { Delegate::streamDidStop(d); }); }
    void streamReset(HFPAudioDeviceInterface* d) override { locked([&] { Delegate::streamReset(d); }); }
    void volumeDidUpdate(HFPAudioDeviceInterface* d, float v) override {
        locked([&] { Delegate::volumeDidUpdate(d, v); });
    }
    void scoRouteChange(HFPAudioDeviceInterface* d, uint32_t a, uint32_t b, uint32_t c) override {
        locked([&] { Delegate::scoRouteChange(d, a, b, c); });
    }
    void enableSco(HFPAudioDeviceInterface* d, uint32_t a, uint32_t b, uint32_t c) override {
        locked([&] { Delegate::enableSco(d, a, b, c); });
    }
    void setAllowScoForTBT(HFPAudioDeviceInterface* d, bool allow) override {
        locked([&] { Delegate::setAllowScoForTBT(d, allow); });
    }
    // Runs f with the mutex held. The mutex is not recursive, so f must not call has() or locked()
    // again; the base methods passed here just append to the list.
    template <typename F>
    void locked(F f) {
        std::lock_guard g(m);
        f();
    }
    // Matches a whole entry and leaves it in place, so it proves that a call happened at some
    // time, not how often or in what order.
    bool has(const std::string& call) {
        std::lock_guard g(m);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // Guards both the inherited list of calls and the signal count; code that reads either
    // directly must take it too.
    std::mutex m;
    unsigned signals = 0;
};

// A closed device calls its delegate until the plug-in has answered and its signalling thread
// has ended, which happens after the test: a device's delegate lives to the process's end, as
// the profile that is the daemon's delegate does.
LockedDelegate& lastingDelegate() {
    // The vector is allocated and never deleted, so static destruction at exit does not touch it.
    // Holding each delegate by pointer keeps earlier references valid when the vector grows.
    static auto* kept = new std::vector<std::unique_ptr<LockedDelegate>>;
    kept->push_back(std::make_unique<LockedDelegate>());
    return *kept->back();
}

TEST(HFPAudioDevicePlugin, TheStandInPluginCarriesVoiceBothWays) {
    zelko::testing::ScratchRoot root;
    tethrad_test::LogCapture log(root);
    // The entitlements are in place before the plug-in process is started.
    root.writeFile("/etc/tavel/entitlements.d/audioplugin.plist", audio_test::pluginEntitlements());
    const std::string out = root.path() + "/downlink.raw";
    audio_test::PluginProcess plugin(audio_test::besideTest("audioplugin"), {"--auto", "--sco-out", out});
    ASSERT_EQ(plugin.readLine(), "ready");
    LockedDelegate& delegate = lastingDelegate();
    HFPAudioDevice* device = nullptr;
    telephonyQueue().sync([&] {
        device = static_cast<HFPAudioDevice*>(HFPAudioDevice::create(&delegate));
        device->setName("Unit");
        device->publish();
    });
    const std::string line = plugin.waitFor("published ");
    ASSERT_NE(line.find(" tsco "), std::string::npos) << line;
    // "published " is ten characters long, so the id runs from index 10 to the next space:
    // "published 5 tsco" gives "5".
    const std::string id = line.substr(10, line.find(' ', 10) - 10);
    // Polls about once a millisecond, up to 10000 times, so a failing condition costs at least ten
    // seconds. The last call checks once more after the final sleep.
    auto waitUntil = [](const std::function<bool()>& done) {
        for (int i = 0; i < 10000; ++i) {
            if (done()) return true;
            ::usleep(1000);
        }
        return done();
    };
    ASSERT_TRUE(waitUntil([&] { return delegate.has("start"); }));
    telephonyQueue().sync([&] { EXPECT_TRUE(device->hasAudioBuffers()); });

    plugin.command("sco " + id + " shci rcal 8000");
    ASSERT_TRUE(waitUntil([&] { return delegate.has("route 1936221033 1919115628 8000"); }));
    // 7.5 ms of 16-bit samples at 8 kHz each time.
    uint32_t uplink = 0;
    // 7.5 ms at 8000 samples a second is 60 samples, or 120 bytes, so 240 bytes means at least two
    // deliveries. The remainder check then shows that they arrive whole.
    ASSERT_TRUE(waitUntil([&] {
        telephonyQueue().sync([&] { uplink = device->inputBytesAvailable(); });
        return uplink >= 240;
    }));
    EXPECT_EQ(uplink % 120, 0u);
    {
        std::lock_guard g(delegate.m);
        EXPECT_GT(delegate.signals, 0u);
    }

    std::vector<uint8_t> voice(96);
    // The values wrap past 255 (index 85 gives 255, index 86 gives 2), and no two neighbours are
    // equal, so shifted or dropped bytes show up in the comparison.
    for (size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<uint8_t>(i * 3);
    telephonyQueue().sync([&] { EXPECT_EQ(device->writeOutput(voice.data(), 96), 96u); });
    std::vector<uint8_t> recorded;
    // The other process may still be writing, so each poll reads the whole file afresh and a short
    // read is simply tried again. The equality check afterwards also rejects any extra bytes.
    ASSERT_TRUE(waitUntil([&] {
        std::ifstream in(out, std::ios::binary);
        recorded.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return recorded.size() >= voice.size();
    }));
    EXPECT_EQ(recorded, voice);

    telephonyQueue().sync([&] { static_cast<HFPAudioDeviceInterface&>(*device).close(); });
    // Waiting for this line confirms that the plug-in noticed the close before the test ends.
    EXPECT_NE(plugin.waitFor("gone "), "");
}


// With --follow-calls the plug-in is the audio system following the call service: a call that
// is answered routes each hands-free device's voice over HCI for a call (16 kHz for a device
// with wide-band speech), a device that comes during the call gets the route at once, and the
// call's end turns every route off. A call that only rings routes nothing.
TEST(HFPAudioDevicePlugin, TheStandInPluginRoutesVoiceWhileACallIsActive) {
    zelko::testing::ScratchRoot root;
    tethrad_test::LogCapture log(root);
    root.writeFile("/etc/tavel/entitlements.d/audioplugin.plist",
                   audio_test::pluginEntitlements(true, platform::telephony::kClientEntitlement));
    root.writeFile("/etc/tavel/entitlements.d/callservice.plist",
                   audio_test::entitlementsFor(CALLSERVICE_PATH, platform::telephony::kServiceEntitlement));
    // The same process helper runs the call service, which must report ready before the plug-in
    // that follows it is started.
    audio_test::PluginProcess service(CALLSERVICE_PATH, {});
    ASSERT_EQ(service.readLine(), "ready");
    audio_test::PluginProcess plugin(audio_test::besideTest("audioplugin"), {"--auto", "--follow-calls"});
    ASSERT_EQ(plugin.readLine(), "ready");
    auto callctl = [](const std::string& words) {
        // std::system gives 0 here when the command ran and exited with 0, so each ASSERT below
        // also catches a tool that could not be started.
        return std::system((std::string(CALLCTL_PATH) + " " + words + " >/dev/null").c_str());
    };
    // One delegate per device, so a recorded route can be tied to the device that received it.
    LockedDelegate& wide = lastingDelegate();
    LockedDelegate& narrow = lastingDelegate();
    HFPAudioDevice* first = nullptr;
    HFPAudioDevice* second = nullptr;
    auto publish = [&](LockedDelegate& d, bool wideBand) {
        HFPAudioDevice* device = nullptr;
        telephonyQueue().sync([&] {
            device = static_cast<HFPAudioDevice*>(HFPAudioDevice::create(&d));
            // Set before publishing; this flag is the one difference between the two devices and
            // leads to the 16000 and 8000 rates expected below.
            device->setWBSSupport(wideBand);
            device->publish();
        });
        return device;
    };
    first = publish(wide, true);
    const std::string line = plugin.waitFor("published ");
    const std::string id = line.substr(10, line.find(' ', 10) - 10);

    // A call that rings and ends routes nothing: the first route line is the answered call's.
    ASSERT_EQ(callctl("incoming +14085550123 Ann"), 0);
    ASSERT_EQ(callctl("hangup"), 0);
    ASSERT_EQ(callctl("incoming +14085550123 Ann"), 0);
    ASSERT_EQ(callctl("answer"), 0);
    EXPECT_EQ(plugin.waitFor("route "), "route " + id + " shci rcal 16000");
    // Published after the answer, so this device covers the case of joining a call already in
    // progress.
    second = publish(narrow, false);
    // No other route came meanwhile (a ringing call's route and its end would be here).
    std::string other;
    std::vector<std::string> between;
    // Reads line by line so that any route line ahead of the second device's "published " line is
    // collected rather than passed over. An empty line also ends the loop.
    for (other = plugin.readLine(); !other.empty() && other.rfind("published ", 0) != 0; other = plugin.readLine())
        if (other.rfind("route ", 0) == 0) between.push_back(other);
    EXPECT_EQ(between, std::vector<std::string>{});
    const std::string otherId = other.substr(10, other.find(' ', 10) - 10);
    EXPECT_EQ(plugin.waitFor("route "), "route " + otherId + " shci rcal 8000");

    ASSERT_EQ(callctl("hangup"), 0);
    // The two off lines may come in either order, hence the set. The same line twice would
    // collapse to one element and fail the comparison.
    const std::set<std::string> off = {plugin.waitFor("route "), plugin.waitFor("route ")};
    EXPECT_EQ(off, (std::set<std::string>{"route " + id + " shci 0 16000", "route " + otherId + " shci 0 8000"}));
    auto waitUntil = [](const std::function<bool()>& done) {
        for (int i = 0; i < 10000 && !done(); ++i) ::usleep(1000);
        return done();
    };
    // What the gateway's audio device hears: 'shci' and 'rcal', then reason 0.
    EXPECT_TRUE(waitUntil([&] { return wide.has("route 1936221033 1919115628 16000"); }));
    // The off route keeps its source and rate and changes just the reason to 0, so it differs from
    // the earlier entry and has() can tell them apart.
    EXPECT_TRUE(waitUntil([&] { return wide.has("route 1936221033 0 16000"); }));
    EXPECT_TRUE(waitUntil([&] { return narrow.has("route 1936221033 1919115628 8000"); }));
    telephonyQueue().sync([&] {
        static_cast<HFPAudioDeviceInterface&>(*first).close();
        static_cast<HFPAudioDeviceInterface&>(*second).close();
    });
}

}  // namespace
