// The A2DP transmit power policy against a chipset that records what it is asked to send, and
// the ACL packet types of a new A2DP link at the virtual controller.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Server/audio/A2DPProfile.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

// The device facts the capability queries read: model 10 has the amplifier's device model.
class ModelHost : public ChipsetHost {
  public:
    // Both answers are fixed at construction, so a test chooses the capabilities the policy sees
    // by choosing the model. The class passed in these tests is 8 throughout.
    ModelHost(unsigned model, int cls) : model_(model), class_(cls) {}
    unsigned deviceModelCode() override { return model_; }
    int deviceClassCode() override { return class_; }

  private:
    unsigned model_;
    int class_;
};

// Turns each call the policy makes into one line of text, so that a single comparison checks the
// order of the calls as well as their arguments.
class RecordingChipset : public ChipsetBase {
  public:
    explicit RecordingChipset(uint32_t chipId) : ChipsetBase(chipId) {}
    int setHighPowerClassic(int mode, uint8_t h, uint8_t l, uint8_t t) override {
        // The powers arrive as unsigned bytes but mean signed dBm. Without the int8_t casts a
        // threshold of -69 would be recorded as 187.
        return note("classic %d %d %d %d", mode, int8_t(h), int8_t(l), int8_t(t));
    }
    int setSarLocation(uint8_t a, uint8_t b) override { return note("sar %d %d", a, b); }
    int setHighPowerForConnection(const BD_ADDR&, int policy, uint8_t h, uint8_t l, uint8_t t) override {
        // The address is not recorded, so the expected lines show the policy bits and powers but
        // not which connection they were meant for.
        return note("connection %d %d %d %d", policy, int8_t(h), int8_t(l), int8_t(t));
    }
    int enableEpaVendorEvents(uint8_t on) override { return note("events %d", on); }
    int enableHighPower(const BD_ADDR&, uint8_t a, uint8_t b, uint8_t c, uint8_t d) override {
        return note("high %d %d %d %d", a, b, c, d);
    }
    std::vector<std::string> calls;

  private:
    template <typename... Args>
    int note(const char* format, Args... args) {
        char line[96];
        // snprintf cuts a line that is too long instead of running past the buffer, and the
        // formats above stay well below 96 characters.
        std::snprintf(line, sizeof line, format, args...);
        calls.emplace_back(line);
        // The policy gets 0 from each recorded call, so these tests exercise no other result.
        return 0;
    }
};

// Answers from two maps that a test fills in. For a section other than "ePA" or a key that was not
// set it returns false and leaves `out` alone, so an empty map stands for settings nobody has
// written.
class EpaSettings : public DebugSettings {
  public:
    std::map<std::string, bool> flags;
    std::map<std::string, int32_t> ints;
    bool getBool(const std::string& section, const std::string& key, bool& out) override {
        auto it = flags.find(key);
        if (section != "ePA" || it == flags.end()) return false;
        out = it->second;
        return true;
    }
    bool getInt(const std::string& section, const std::string& key, int32_t& out) override {
        auto it = ints.find(key);
        if (section != "ePA" || it == ints.end()) return false;
        out = it->second;
        return true;
    }
};

using Calls = std::vector<std::string>;

// A chipset and its device facts, installed for one scope.
struct Installed {
    // The device facts go in before the chipset and come out after it, so they are present for as
    // long as the chipset is. Declare an Installed after the host and chip it points to: it is
    // then destroyed first, and no installed pointer outlives its object.
    Installed(ChipsetHost* host, Chipset* chip) {
        ChipsetHost::install(host);
        Chipset::install(chip);
    }
    ~Installed() {
        Chipset::install(nullptr);
        ChipsetHost::install(nullptr);
    }
};

class A2DPTransmitPowerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DeviceSettings::install(&deviceSettings);
        manager = std::make_unique<DeviceManager>();
        DeviceManager::install(manager.get());
        device = manager->getDevice(BD_ADDR{{1, 2, 3, 4, 5, 6}}, true);
        DebugSettings::install(&settings);
        // The hook ignores the listener pointer and notes only the direction of the change, which
        // is enough to check that adds and removes pair up.
        A2DPProfile::setTelephonyListenerHook([this](TelephonyEventListener*, bool add) {
            listenerChanges.push_back(add ? "add" : "remove");
        });
    }
    void TearDown() override {
        // The profile instance is shared by all tests in the process, so amplifier state or a
        // listener left by one test must not reach the next. This has to come first: the device
        // comes from the manager that is reset below, and the hook captures this fixture.
        mediaQueue().sync([&] { A2DPProfile::instance()->stopEPA(device); });
        A2DPProfile::setTelephonyListenerHook({});
        Chipset::install(nullptr);
        ChipsetHost::install(nullptr);
        DebugSettings::install(nullptr);
        DeviceManager::install(nullptr);
        manager.reset();
        DeviceSettings::install(nullptr);
    }
    // Chip 9 of class 8: the amplifier; chip 2000 of class 8: PER-based power control only.
    Calls run(uint32_t chipId, unsigned model, uint8_t transmitState, bool withListener) {
        ModelHost host(model, 8);
        RecordingChipset chip(chipId);
        Installed installed(&host, &chip);
        // sync() returns once the update has run on the media queue, so the calls can be read from
        // this thread without a lock. They are returned as a copy because the chip ends with this
        // scope.
        mediaQueue().sync([&] { A2DPProfile::instance()->updateEPA(device, transmitState, withListener); });
        return chip.calls;
    }

    // Must be declared before the log, which is constructed from it.
    zelko::testing::ScratchRoot root;
    tethrad_test::LogCapture log{root};
    DeviceSettings deviceSettings;
    std::unique_ptr<DeviceManager> manager;
    Device* device = nullptr;
    EpaSettings settings;
    std::vector<std::string> listenerChanges;
};

TEST_F(A2DPTransmitPowerTest, AmplifierPolicyAtAudioStart) {
    // Model 10 while the cellular transmitter is off: the mid power replaces the low one.
    EXPECT_EQ(run(9, 10, 0, true),
              (Calls{"sar 1 0", "classic 0 54 42 -69", "connection 3 54 42 -69", "events 1"}));
    EXPECT_TRUE(log.contains("medium: 42 dBm, low (unused): 34 dBm"));
    int8_t high = 0, low = 0, threshold = 0;
    // Reads back the profile's own record after the run, which has to match the values just sent
    // to the chipset, with the mid power 42 in place of the low 34.
    EXPECT_EQ(A2DPProfile::instance()->getEPASettings(&high, &low, &threshold), -69);
    EXPECT_EQ(high, 54);
    EXPECT_EQ(low, 42);
    // Transmitting: the low power stays.
    EXPECT_EQ(run(9, 10, 1, true),
              (Calls{"sar 1 0", "classic 0 54 34 -69", "connection 3 54 34 -69", "events 1"}));
    // The telephony listener is added once, however often audio starts.
    EXPECT_EQ(listenerChanges, (std::vector<std::string>{"add"}));
}

// The table asks for the default threshold directly. The later runs go through updateEPA() to show
// which threshold reaches the chipset when a debug setting is present.
TEST_F(A2DPTransmitPowerTest, ThresholdsBySinkAndTheOverride) {
    struct Case {
        const char* what;
        uint32_t type;
        bool ownDevice;
        int8_t want;
    };
    for (const Case& c : {Case{"car stereo", 22, false, -75}, Case{"hands-free", 17, false, -75},
                          Case{"the maker's earbuds", 0, true, -62}, Case{"generic speaker", 0, false, -69}}) {
        // One device serves all rows, so both facts are set each time. Otherwise the feature bit
        // of the third row would still be there for the generic speaker.
        device->setDeviceType(c.type, PropertyTime::now());
        device->setZelkoFeatures(c.ownDevice ? 1 : 0);
        EXPECT_EQ(A2DPProfile::defaultEpaThreshold(device), c.want) << c.what;
    }
    settings.ints["ePAThreshold"] = -50;
    // The setting wins over the -69 that the last row left as the default. Without the listener
    // the sequence ends after the "classic" call: no "connection" and no "events".
    EXPECT_EQ(run(9, 4, 1, false), (Calls{"sar 1 0", "classic 0 52 32 -50"}));
    // Outside a signed byte it would wrap to another threshold: ignored and logged.
    device->setDeviceType(22, PropertyTime::now());
    device->setZelkoFeatures(0);
    // The first two values lie just outside the range on either side. Cast to a signed byte, -129
    // would become 127, 128 would become -128 and 300 would become 44. Each run must use the car
    // stereo's -75 instead.
    for (int32_t bad : {-129, 128, 300}) {
        settings.ints["ePAThreshold"] = bad;
        EXPECT_EQ(run(9, 4, 1, false), (Calls{"sar 1 0", "classic 0 52 32 -75"})) << bad;
    }
    EXPECT_TRUE(log.contains("Ignoring ePA threshold 300 dBm"));
}

TEST_F(A2DPTransmitPowerTest, PolicyBitsFromTheDebugSettings) {
    struct Case {
        bool noReTx, noThreshold;
        int policy;
    };
    // Each setting clears its own bit: DisableReTxEPA takes 2 away from 3, and DisableThresholdEPA
    // takes 1 away. With both set the policy is 0, yet the connection call is still made.
    for (const Case& c : {Case{false, false, 3}, Case{true, false, 1}, Case{false, true, 2}, Case{true, true, 0}}) {
        settings.flags["DisableReTxEPA"] = c.noReTx;
        settings.flags["DisableThresholdEPA"] = c.noThreshold;
        const Calls calls = run(9, 4, 1, true);
        // An ASSERT, because calls[2] below would read past the end of a shorter list.
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[2], "connection " + std::to_string(c.policy) + " 52 32 -69") << c.noReTx << c.noThreshold;
    }
}

TEST_F(A2DPTransmitPowerTest, PerBasedPowerControlAndDisabledAmplifier) {
    // A chipset without the amplifier but with PER-based power control.
    EXPECT_EQ(run(2000, 0, 1, true), (Calls{"high 2 0 30 10"}));
    {
        // run() records only updateEPA(), so the stop needs a chipset of its own installed around
        // it.
        ModelHost host(0, 8);
        RecordingChipset chip(2000);
        Installed installed(&host, &chip);
        mediaQueue().sync([&] { A2DPProfile::instance()->stopEPA(device); });
        EXPECT_EQ(chip.calls, (Calls{"high 0 0 0 0"}));
    }
    // "DisableA2DP" on an amplifier chipset without PER-based control: nothing at all.
    settings.flags["DisableA2DP"] = true;
    EXPECT_EQ(run(9, 4, 1, true), Calls{});
    EXPECT_TRUE(log.contains("ePA for A2DP disabled by defaults write"));
    // Covers both runs above: neither PER-based control nor the disabled amplifier adds the
    // telephony listener, although both asked for it.
    EXPECT_TRUE(listenerChanges.empty());
}

TEST_F(A2DPTransmitPowerTest, StopUndoesTheAmplifierAndDropsTheListener) {
    ModelHost host(4, 8);
    RecordingChipset chip(9);
    Installed installed(&host, &chip);
    mediaQueue().sync([&] { A2DPProfile::instance()->updateEPA(device, 1, true); });
    // Drops the calls of the start, so that the comparison below sees those of the stop alone.
    chip.calls.clear();
    mediaQueue().sync([&] { A2DPProfile::instance()->stopEPA(device); });
    // Stopping sends policy 0 and zero powers, but still carries the threshold of -69.
    EXPECT_EQ(chip.calls, (Calls{"connection 0 0 0 -69", "events 0"}));
    EXPECT_EQ(listenerChanges, (std::vector<std::string>{"add", "remove"}));
}

TEST_F(A2DPTransmitPowerTest, ATransmitStateChangeWhileNothingStreamsChangesNothing) {
    ModelHost host(4, 8);
    RecordingChipset chip(9);
    Installed installed(&host, &chip);
    A2DPProfile::instance()->transmitStateChanged(true);
    // An empty job run with sync() is a barrier: work the call above put on the media queue has
    // run before the checks.
    mediaQueue().sync([] {});
    EXPECT_TRUE(chip.calls.empty());
    EXPECT_FALSE(A2DPProfile::instance()->findStreamingDevice());
}

TEST_F(A2DPTransmitPowerTest, PacketTypesOfANewLink) {
    // The two masks differ by 0x1102: those three bits are clear for true and set for false.
    EXPECT_EQ(A2DPProfile::aclPacketTypes(true), 0xEE1C);
    EXPECT_EQ(A2DPProfile::aclPacketTypes(false), 0xFF1E);
}

}  // namespace
