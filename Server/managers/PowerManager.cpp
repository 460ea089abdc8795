#include "Server/managers/PowerManager.h"

#include <chrono>
#include <thread>

#include "Server/core/DaemonCore.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/Platform.h"
#include "Server/platform/Replaceable.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

const char* trueFalse(bool v) {
    return v ? "true" : "false";
}

const char* onOff(bool v) {
    return v ? "On" : "Off";
}

}  // namespace

namespace {
PowerManager* makeDefaultPowerManager() {
    return new PowerManager();
}
}  // namespace

PowerManager* PowerManager::instance() {
    return Replaceable<PowerManager, makeDefaultPowerManager>::get();
}

void PowerManager::install(PowerManager* manager) {
    Replaceable<PowerManager, makeDefaultPowerManager>::install(manager);
}

PowerManager::PowerManager(StackManager* stack, Platform* platform, WorkQueue* queue, PowerRetryPolicy retry)
    : stack_(stack), platform_(platform), queue_(queue), retry_(retry) {
    if (retry_.attempts < 1) retry_.attempts = 1;
}

Platform* PowerManager::platform() {
    return platform_ ? platform_ : Platform::instance();
}

StackManager* PowerManager::stack() {
    return stack_ ? stack_ : StackManager::instance();
}

WorkQueue& PowerManager::queue() {
    return queue_ ? *queue_ : rootQueue();
}

void PowerManager::post(void (PowerManager::*work)()) {
    queue().async([this, work] { (this->*work)(); });
}

void PowerManager::init() {
    SystemMonitor::instance()->addPowerModeListener(this);
    post(&PowerManager::powerInit);
}

void PowerManager::shutdown() {
    SystemMonitor::instance()->removePowerModeListener(this);
}

void PowerManager::retryDelay(int attempt) {
    uint64_t ms = retry_.firstDelayMs << std::min(attempt, 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void PowerManager::powerInit() {
    platform::log::logDefault(coreLog(), "Beginning asynchronous power init");
    if (!bootController()) {
        powerState_.store(kPowerInitFailed);
        return;
    }
    bool airplane = false, lowPower = false;
    SystemMonitor::instance()->getPowerModes(&airplane, &lowPower);
    airplaneMode_.store(airplane);
    lowPowerMode_.store(lowPower);
    bool on = airplane ? platform()->getDefaultAirplaneModePowerState() : platform()->getDefaultPoweredState();
    if (on) {
        powerOnAsync();
        return;
    }
    powerState_.store(kPowerOff);
    // Through power-on to power-off: the controller ends in its low-power state.
    platform()->powerOn();
    platform()->powerOff();
    sendPowerStateChanged(kPowerOff);
}

bool PowerManager::bootController() {
    for (int attempt = 0;; ++attempt) {
        int s = platform()->boot();
        if (s == 0) return true;
        platform::log::logFault(coreLog(), "Init failed, still in high power - %{bluetooth:OI_STATUS}u", s);
        if (s == 2) return false;
        // A boot script that keeps failing is given up on rather than run for ever.
        if (attempt + 1 >= retry_.attempts) {
            platform::log::logFault(coreLog(), "Giving up booting the controller after %d attempts", attempt + 1);
            return false;
        }
        retryDelay(attempt);
    }
}

void PowerManager::powerOnAsync() {
    platform::log::logDefault(coreLog(), "Beginning asynchronous power on");
    if (powerState_.load() == kPowerOn) {
        sendPowerStateChanged(kPowerOn);
        return;
    }
    powerState_.store(kPowerBusy);
    int s = platform()->powerOn();
    for (int attempt = 0; s != 0; ++attempt) {
        platform::log::logFault(coreLog(), "Power on failed - %{bluetooth:OI_STATUS}u", s);
        if (attempt + 1 >= retry_.attempts) {
            platform::log::logFault(coreLog(), "Giving up powering the controller on after %d attempts", attempt + 1);
            powerState_.store(kPowerInitFailed);
            sendPowerStateChanged(kPowerInitFailed);
            return;
        }
        retryDelay(attempt);
        bootController();
        s = platform()->powerOn();
    }
    int r = stack()->start();
    if (r != 0) {
        platform::log::logError(coreLog(), "Stack startup failed - %{bluetooth:OI_STATUS}u", r);
        if (int off = platform()->powerOff()) {
            platform::log::logFault(coreLog(), "Clean power off failed - %{bluetooth:OI_STATUS}u", off);
            abortWithStatedump(true);
        }
    }
    int32_t state = r == 0 ? kPowerOn : kPowerOff;
    powerState_.store(state);
    sendPowerStateChanged(state);
}

void PowerManager::powerOffAsync() {
    platform::log::logDefault(coreLog(), "Beginning asynchronous power off");
    if (powerState_.load() != kPowerOn) {
        powerState_.store(kPowerOff);
        sendPowerStateChanged(kPowerOff);
        return;
    }
    powerState_.store(kPowerBusy);
    if (int r = stack()->stop()) {
        platform::log::logError(coreLog(), "Stack shutdown failed - %{bluetooth:OI_STATUS}u", r);
        powerState_.store(kPowerOn);
        sendPowerStateChanged(kPowerOn);
        return;
    }
    if (int off = platform()->powerOff()) {
        platform::log::logFault(coreLog(), "Clean power off failed - %{bluetooth:OI_STATUS}u", off);
        restartWithReason(0);
    }
    powerState_.store(kPowerOff);
    sendPowerStateChanged(kPowerOff);
}

void PowerManager::powerShutdownAsync() {
    platform::log::logDefault(coreLog(), "Beginning asynchronous power shutdown");
    stack()->stop();
    powerState_.store(kPowerShutDown);
    sendPowerStateChanged(kPowerShutDown);
}

void PowerManager::powerResetAsync() {
    platform::log::logDefault(coreLog(), "Beginning asynchronous power reset");
    int stopped = stack()->stop();
    if (stopped != 0) platform::log::logError(coreLog(), "Stack shutdown failed - %{bluetooth:OI_STATUS}u", stopped);
    int reset = platform()->reset();
    if (reset != 0) platform::log::logError(coreLog(), "Power reset failed - %{bluetooth:OI_STATUS}u", reset);
    if (stopped != 0 || reset != 0) return;
    if (int r = stack()->start()) {
        platform::log::logError(coreLog(), "Stack startup failed - %{bluetooth:OI_STATUS}u", r);
        if (int off = platform()->powerOff())
            platform::log::logError(coreLog(), "Clean power off failed - %{bluetooth:OI_STATUS}u", off);
        // The stack is down and the controller off: say so rather than keep the old state.
        powerState_.store(kPowerOff);
        sendPowerStateChanged(kPowerOff);
        return;
    }
    sendPowerStateChanged(kPowerOn);
}

int PowerManager::setPowerOn() {
    if (powerState_.load() == kPowerInitFailed) return kPowerResultInitFailed;
    if (!platform()->isBluetoothModificationAllowed()) return kPowerResultNotAllowed;
    if (airplaneMode_.load())
        platform::log::logDefault(coreLog(),
                                  "Ignore user preference for airplane mode power state on non-Korvel platforms");
    else
        platform()->setDefaultPoweredState(true);
    post(&PowerManager::powerOnAsync);
    return 0;
}

int PowerManager::setPowerOff() {
    if (powerState_.load() == kPowerInitFailed) return kPowerResultInitFailed;
    if (!platform()->isBluetoothModificationAllowed()) return kPowerResultNotAllowed;
    if (airplaneMode_.load())
        platform()->setDefaultAirplaneModePowerState(false);
    else
        platform()->setDefaultPoweredState(false);
    post(&PowerManager::powerOffAsync);
    return 0;
}

int PowerManager::requestShutdown() {
    post(&PowerManager::powerShutdownAsync);
    return 0;
}

int PowerManager::requestReset() {
    post(&PowerManager::powerResetAsync);
    return 0;
}

void PowerManager::sendPowerStateChanged(int32_t state) {
    platform::log::logDefault(coreLog(), "Sending 'power state changed' event for local device");
    if (state == kPowerOff || state == kPowerOn) {
        bool on = state == kPowerOn;
        queue().async([on] { DaemonCore::instance()->setPowerState(on); });
    }
    powerListeners_.notify([state](PowerEventListener* l) { l->powerEvent(kPowerEventStateChanged, state); });
}

void PowerManager::setAirplaneAndLowPowerMode(bool airplaneMode, bool lowPowerMode) {
    // On the power queue, so that a transition never overlaps other power work.
    queue().async([this, airplaneMode, lowPowerMode] { applyPowerModes(airplaneMode, lowPowerMode); });
}

void PowerManager::applyPowerModes(bool airplane, bool lowPower) {
    if (airplane == airplaneMode_.load() && lowPower == lowPowerMode_.load()) return;
    platform::log::logDefault(coreLog(), "Setting airplane mode to %{public}s", trueFalse(airplane));
    platform::log::logDefault(coreLog(), "Setting low power mode to %{public}s", trueFalse(lowPower));
    int32_t state = powerState_.load();
    bool blocked = false;
    if (airplane && state == kPowerOff) {
        platform::log::logDefault(coreLog(), "Override power state transition : Don't turn on bluetooth in airplane "
                                             "mode if current power state is off");
        blocked = true;
    } else if (!airplane && state != kPowerOff) {
        platform::log::logDefault(coreLog(), "Override power state transition : Don't turn off bluetooth in normal "
                                             "mode if current airplane mode power is on");
        platform()->setDefaultPoweredState(true);
        blocked = true;
    }
    bool airplaneDefault = platform()->getDefaultAirplaneModePowerState();
    bool normalDefault = platform()->getDefaultPoweredState();
    if (airplane) {
        if (!blocked && static_cast<int32_t>(airplaneDefault) != state) {
            if (!airplaneDefault) {
                platform::log::logDefault(coreLog(), "Turn power off for airplane mode");
                powerOffAsync();
            } else {
                platform::log::logDefault(coreLog(), "Turn power on for airplane mode");
                powerOnAsync();
            }
        }
    } else {
        stack()->setBlacklistMode(false);
        if (!blocked && normalDefault) {
            platform::log::logDefault(coreLog(), "Exiting airplane mode : Turn power on");
            powerOnAsync();
        }
    }
    airplaneMode_.store(airplane);
    lowPowerMode_.store(lowPower);
}

void PowerManager::statedump() {
    platform::log::logDefault(coreLog(), "statedump: ------------------- Power Manager -------------------");
    platform::log::logDefault(coreLog(), "statedump: Airplane Mode: %{public}s", onOff(airplaneMode_.load()));
    platform::log::logDefault(coreLog(), "statedump: Low Power Mode: %{public}s", onOff(lowPowerMode_.load()));
    platform::log::logDefault(coreLog(), "statedump: Power State: %{public}s", onOff(powerState_.load() != kPowerOff));
}
