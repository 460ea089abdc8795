#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/managers/PowerManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Platform.h"
#include "Server/managers/tests/FixedSystemMonitor.h"

namespace {

// Records the call and answers the next scripted result, 0 once the script runs out.
int scripted(std::vector<std::string>& calls, const char* name, std::deque<int>& results) {
    calls.push_back(name);
    if (results.empty()) return 0;
    int r = results.front();
    results.pop_front();
    return r;
}

// Platform scripts that answer from a script (0 once it runs out) and record every call.
class ScriptedPlatform : public Platform {
  public:
    std::deque<int> bootResults, powerOnResults, powerOffResults, resetResults;
    std::vector<std::string> calls;
    bool allowed = true;
    int boot() override { return next("boot", bootResults); }
    int powerOn() override { return next("powerOn", powerOnResults); }
    int powerOff() override { return next("powerOff", powerOffResults); }
    int reset() override { return next("reset", resetResults); }
    bool isBluetoothModificationAllowed() override { return allowed; }
    // The stored defaults, kept in memory: each test has its own and no file is shared.
    std::atomic<int> powered{1}, airplane{0};
    bool getDefaultPoweredState() override { return powered != 0; }
    void setDefaultPoweredState(int state) override { powered = state == 0 ? 0 : 1; }
    bool getDefaultAirplaneModePowerState() override { return airplane == 1; }
    void setDefaultAirplaneModePowerState(int state) override { airplane = state == 1 ? 1 : 0; }

  private:
    int next(const char* name, std::deque<int>& results) { return scripted(calls, name, results); }
};

// A stack manager whose start and stop answer from a script, without a host stack.
class ScriptedStack : public StackManager {
  public:
    std::deque<int> startResults, stopResults;
    std::vector<std::string> calls;
    int start() override { return next("start", startResults); }
    int stop() override { return next("stop", stopResults); }

  private:
    int next(const char* name, std::deque<int>& results) { return scripted(calls, name, results); }
};

struct Events : PowerEventListener {
    std::mutex m;
    std::vector<int32_t> states;
    void powerEvent(int32_t kind, int32_t state) override {
        EXPECT_EQ(kind, kPowerEventStateChanged);
        std::lock_guard<std::mutex> l(m);
        states.push_back(state);
    }
    std::vector<int32_t> take() {
        std::lock_guard<std::mutex> l(m);
        return std::exchange(states, {});
    }
};

using Calls = std::vector<std::string>;
using States = std::vector<int32_t>;

class PowerManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SystemMonitor::install(&monitor);
        queue.start();
        manager.addListener(&events);
    }
    void TearDown() override {
        drain();
        manager.removeListener(&events);
        queue.stop();
        SystemMonitor::install(nullptr);
    }
    // Runs everything posted so far, and what that posted in turn.
    void drain() {
        for (int i = 0; i < 3; ++i) queue.sync([] {});
    }
    // Sets the airplane and low power modes and lets the manager act on them.
    void setModes(bool airplane, bool lowPower) {
        manager.setAirplaneAndLowPowerMode(airplane, lowPower);
        drain();
    }
    void initWithDefault(bool on) {
        platform.setDefaultPoweredState(on);
        manager.init();
        drain();
        platform.calls.clear();
        stack.calls.clear();
        events.take();
    }

    FixedSystemMonitor monitor;
    ScriptedPlatform platform;
    ScriptedStack stack;
    WorkQueue queue{"test power"};
    PowerManager manager{&stack, &platform, &queue, PowerRetryPolicy{4, 1}};
    Events events;
};

TEST_F(PowerManagerTest, StartsBusyAndPowersOnWhenTheDefaultIsOn) {
    EXPECT_EQ(manager.getPowerState(), kPowerBusy);
    platform.setDefaultPoweredState(true);
    manager.init();
    drain();
    EXPECT_EQ(platform.calls, (Calls{"boot", "powerOn"}));
    EXPECT_EQ(stack.calls, Calls{"start"});
    EXPECT_EQ(manager.getPowerState(), kPowerOn);
    EXPECT_EQ(events.take(), States{kPowerOn});
}

TEST_F(PowerManagerTest, WithTheDefaultOffTheControllerEndsInLowPowerAndTheStackStaysDown) {
    platform.setDefaultPoweredState(false);
    manager.init();
    drain();
    EXPECT_EQ(platform.calls, (Calls{"boot", "powerOn", "powerOff"}));
    EXPECT_TRUE(stack.calls.empty());
    EXPECT_EQ(manager.getPowerState(), kPowerOff);
    EXPECT_EQ(events.take(), States{kPowerOff});
}

TEST_F(PowerManagerTest, ABootThatGivesUpLeavesInitFailedAndRequestsAreTurnedAway) {
    platform.bootResults = {2};
    manager.init();
    drain();
    EXPECT_EQ(manager.getPowerState(), kPowerInitFailed);
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(manager.setPowerOn(), kPowerResultInitFailed);
    EXPECT_EQ(manager.setPowerOff(), kPowerResultInitFailed);
    drain();
    EXPECT_TRUE(stack.calls.empty());
}

// Boot failures other than 2 are retried, with a bound: then the controller counts as failed.
TEST_F(PowerManagerTest, BootFailuresAreRetriedAFewTimes) {
    platform.setDefaultPoweredState(true);
    platform.bootResults = {5, 5};
    manager.init();
    drain();
    EXPECT_EQ(platform.calls, (Calls{"boot", "boot", "boot", "powerOn"}));
    EXPECT_EQ(manager.getPowerState(), kPowerOn);

    PowerManager again{&stack, &platform, &queue, PowerRetryPolicy{4, 1}};
    platform.calls.clear();
    platform.bootResults = {5, 5, 5, 5, 5};
    again.init();
    drain();
    EXPECT_EQ(platform.calls, (Calls{"boot", "boot", "boot", "boot"}));
    EXPECT_EQ(again.getPowerState(), kPowerInitFailed);
}

TEST_F(PowerManagerTest, PowerOnFailuresRebootAndRetryUpToTheBound) {
    initWithDefault(false);
    platform.powerOnResults = {9};
    ASSERT_EQ(manager.setPowerOn(), 0);
    drain();
    EXPECT_EQ(platform.calls, (Calls{"powerOn", "boot", "powerOn"}));
    EXPECT_EQ(manager.getPowerState(), kPowerOn);
    EXPECT_EQ(events.take(), States{kPowerOn});

    ASSERT_EQ(manager.setPowerOff(), 0);
    drain();
    events.take();
    platform.calls.clear();
    platform.powerOnResults = {9, 9, 9, 9};
    ASSERT_EQ(manager.setPowerOn(), 0);
    drain();
    EXPECT_EQ(platform.calls, (Calls{"powerOn", "boot", "powerOn", "boot", "powerOn", "boot", "powerOn"}));
    EXPECT_EQ(manager.getPowerState(), kPowerInitFailed);
    EXPECT_EQ(events.take(), States{kPowerInitFailed});
    EXPECT_EQ(manager.setPowerOn(), kPowerResultInitFailed);
}

TEST_F(PowerManagerTest, AStackThatDoesNotStartLeavesTheControllerOff) {
    initWithDefault(false);
    stack.startResults = {110};
    ASSERT_EQ(manager.setPowerOn(), 0);
    drain();
    EXPECT_EQ(platform.calls, (Calls{"powerOn", "powerOff"}));
    EXPECT_EQ(manager.getPowerState(), kPowerOff);
    EXPECT_EQ(events.take(), States{kPowerOff});
}

TEST_F(PowerManagerTest, PowerOnAndOffPersistTheChoiceAndMoveTheState) {
    initWithDefault(false);
    ASSERT_EQ(manager.setPowerOn(), 0);
    EXPECT_TRUE(platform.getDefaultPoweredState());
    drain();
    EXPECT_EQ(manager.getPowerState(), kPowerOn);
    // Already on: only the event again.
    ASSERT_EQ(manager.setPowerOn(), 0);
    drain();
    EXPECT_EQ(stack.calls, Calls{"start"});
    EXPECT_EQ(events.take(), (States{kPowerOn, kPowerOn}));
    ASSERT_EQ(manager.setPowerOff(), 0);
    EXPECT_FALSE(platform.getDefaultPoweredState());
    drain();
    EXPECT_EQ(stack.calls, (Calls{"start", "stop"}));
    EXPECT_EQ(platform.calls, (Calls{"powerOn", "powerOff"}));
    EXPECT_EQ(manager.getPowerState(), kPowerOff);
    EXPECT_EQ(events.take(), States{kPowerOff});
    // Off while off: the event, nothing else.
    ASSERT_EQ(manager.setPowerOff(), 0);
    drain();
    EXPECT_EQ(stack.calls.size(), 2u);
    EXPECT_EQ(events.take(), States{kPowerOff});
}

TEST_F(PowerManagerTest, AStopThatFailsKeepsThePowerOn) {
    initWithDefault(true);
    stack.stopResults = {111};
    ASSERT_EQ(manager.setPowerOff(), 0);
    drain();
    EXPECT_EQ(manager.getPowerState(), kPowerOn);
    EXPECT_EQ(events.take(), States{kPowerOn});
    EXPECT_TRUE(platform.calls.empty());
}

TEST_F(PowerManagerTest, ChangesTheProfileForbidsAreRefused) {
    initWithDefault(false);
    platform.allowed = false;
    EXPECT_EQ(manager.setPowerOn(), kPowerResultNotAllowed);
    EXPECT_EQ(manager.setPowerOff(), kPowerResultNotAllowed);
    drain();
    EXPECT_TRUE(stack.calls.empty());
    EXPECT_FALSE(platform.getDefaultPoweredState());
}

TEST_F(PowerManagerTest, ShutdownStopsTheStackAndEndsInTheFinalState) {
    initWithDefault(true);
    ASSERT_EQ(manager.requestShutdown(), 0);
    drain();
    EXPECT_EQ(stack.calls, Calls{"stop"});
    EXPECT_TRUE(platform.calls.empty());  // the controller is not powered off
    EXPECT_EQ(manager.getPowerState(), kPowerShutDown);
    EXPECT_EQ(events.take(), States{kPowerShutDown});
}

TEST_F(PowerManagerTest, ResetRestartsTheStackAroundTheResetScript) {
    struct Case {
        std::deque<int> stop, reset, start;
        Calls stackCalls, platformCalls;
        int32_t state;
        States events;
    } cases[] = {
        {{}, {}, {}, {"stop", "start"}, {"reset"}, kPowerOn, {kPowerOn}},
        // A failed stop or reset leaves the state and sends nothing.
        {{111}, {}, {}, {"stop"}, {"reset"}, kPowerOn, {}},
        {{}, {4}, {}, {"stop"}, {"reset"}, kPowerOn, {}},
        // A stack that does not come back: the controller off, the state and event say so.
        {{}, {}, {110}, {"stop", "start"}, {"reset", "powerOff"}, kPowerOff, {kPowerOff}},
    };
    for (auto& c : cases) {
        PowerManager m{&stack, &platform, &queue, PowerRetryPolicy{4, 1}};
        m.addListener(&events);
        platform.setDefaultPoweredState(true);
        m.init();
        drain();
        stack.calls.clear();
        platform.calls.clear();
        events.take();
        stack.stopResults = c.stop;
        platform.resetResults = c.reset;
        stack.startResults = c.start;
        ASSERT_EQ(m.requestReset(), 0);
        drain();
        EXPECT_EQ(stack.calls, c.stackCalls);
        EXPECT_EQ(platform.calls, c.platformCalls);
        EXPECT_EQ(m.getPowerState(), c.state);
        EXPECT_EQ(events.take(), c.events);
        m.removeListener(&events);
    }
}

TEST_F(PowerManagerTest, AirplaneModeFollowsItsOwnDefault) {
    // Entering while off changes nothing.
    initWithDefault(false);
    platform.setDefaultAirplaneModePowerState(true);
    setModes(true, false);
    EXPECT_TRUE(stack.calls.empty());
    EXPECT_TRUE(manager.isAirplaneModeOn());
    // In airplane mode power-on keeps the airplane default and power-off stores it as off.
    platform.setDefaultAirplaneModePowerState(false);
    ASSERT_EQ(manager.setPowerOn(), 0);
    EXPECT_FALSE(platform.getDefaultAirplaneModePowerState());
    EXPECT_FALSE(platform.getDefaultPoweredState());
    drain();
    EXPECT_EQ(manager.getPowerState(), kPowerOn);
    platform.setDefaultAirplaneModePowerState(true);
    ASSERT_EQ(manager.setPowerOff(), 0);
    EXPECT_FALSE(platform.getDefaultAirplaneModePowerState());
    drain();
    EXPECT_EQ(manager.getPowerState(), kPowerOff);
    // Leaving while off with the normal default on powers on.
    platform.setDefaultPoweredState(true);
    stack.calls.clear();
    setModes(false, false);
    EXPECT_EQ(stack.calls, Calls{"start"});
    EXPECT_EQ(manager.getPowerState(), kPowerOn);
}

TEST_F(PowerManagerTest, EnteringAirplaneModeWhileOnPowersOffOnlyWhenItsDefaultIsOff) {
    initWithDefault(true);
    platform.setDefaultAirplaneModePowerState(true);
    setModes(true, false);
    EXPECT_TRUE(stack.calls.empty());
    EXPECT_EQ(manager.getPowerState(), kPowerOn);
    // Leaving while on stores the normal default as on and changes nothing else.
    platform.setDefaultPoweredState(false);
    setModes(false, false);
    EXPECT_TRUE(platform.getDefaultPoweredState());
    EXPECT_TRUE(stack.calls.empty());
    // Entering again with the airplane default off powers off.
    platform.setDefaultAirplaneModePowerState(false);
    setModes(true, false);
    EXPECT_EQ(stack.calls, Calls{"stop"});
    EXPECT_EQ(manager.getPowerState(), kPowerOff);
}

TEST_F(PowerManagerTest, LowPowerModeAloneMovesNoPower) {
    initWithDefault(true);
    platform.setDefaultPoweredState(false);
    stack.setBlacklistMode(true);
    setModes(false, true);
    EXPECT_TRUE(stack.calls.empty());
    EXPECT_EQ(manager.getPowerState(), kPowerOn);
    // In normal mode it still ends blacklist mode and, while powered, stores the default as on.
    EXPECT_FALSE(stack.isBlacklistModeEnabled());
    EXPECT_TRUE(platform.getDefaultPoweredState());
    // The same values again do nothing at all.
    platform.setDefaultPoweredState(false);
    setModes(false, true);
    EXPECT_FALSE(platform.getDefaultPoweredState());
}

}  // namespace
