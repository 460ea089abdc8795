#pragma once

#include <atomic>
#include <cstdint>

#include "Server/core/ListenerList.h"
#include "Server/managers/PowerEventListener.h"
#include "Server/managers/SystemMonitor.h"

class Platform;
class StackManager;
class WorkQueue;

// Client results of the power requests.
constexpr int kPowerResultInitFailed = 2;
constexpr int kPowerResultNotAllowed = 200;

// How often the boot and power-on scripts are retried before the controller counts as
// failed, and the first delay between two tries (each later one doubles).
struct PowerRetryPolicy {
    int attempts = 6;
    uint64_t firstDelayMs = 100;
};

// Powers the controller on and off and starts and stops the host stack with it. Every piece
// of power work, airplane-mode transitions included, runs on one serial queue (the root queue
// in the daemon), so stack starts and stops never overlap.
class PowerManager : public PowerModeListener {
  public:
    static PowerManager* instance();
    // Null brings the process-wide one back (tests install their own).
    static void install(PowerManager* manager);
    // Null arguments stand for the process-wide objects (the platform and stack manager at
    // the time of use, the root queue).
    PowerManager(StackManager* stack = nullptr, Platform* platform = nullptr, WorkQueue* queue = nullptr,
                 PowerRetryPolicy retry = {});
    ~PowerManager() override = default;
    PowerManager(const PowerManager&) = delete;
    PowerManager& operator=(const PowerManager&) = delete;

    void init();
    void shutdown();

    // 0 accepted (work queued), 2 init failed, 200 changes not allowed.
    int setPowerOn();
    int setPowerOff();
    int requestShutdown();
    int requestReset();
    virtual int32_t getPowerState() const { return powerState_.load(); }
    bool isAirplaneModeOn() const { return airplaneMode_.load(); }
    void addListener(PowerEventListener* listener) { powerListeners_.addListener(listener); }
    void removeListener(PowerEventListener* listener) { powerListeners_.removeListener(listener); }
    bool hasListener(PowerEventListener* listener) const { return powerListeners_.contains(listener); }
    void statedump();

    // Queued like every other piece of power work.
    void setAirplaneAndLowPowerMode(bool airplaneMode, bool lowPowerMode);
    void powerModesChanged(bool airplaneMode, bool lowPowerMode) override {
        setAirplaneAndLowPowerMode(airplaneMode, lowPowerMode);
    }

  private:
    void post(void (PowerManager::*work)());
    void powerInit();
    bool bootController();
    void powerOnAsync();
    void powerOffAsync();
    void powerShutdownAsync();
    void powerResetAsync();
    void applyPowerModes(bool airplaneMode, bool lowPowerMode);
    void sendPowerStateChanged(int32_t state);
    void retryDelay(int attempt);
    Platform* platform();
    StackManager* stack();
    WorkQueue& queue();

    ListenerList<PowerEventListener> powerListeners_;
    std::atomic<int32_t> powerState_{kPowerBusy};
    std::atomic<bool> airplaneMode_{false};
    std::atomic<bool> lowPowerMode_{false};
    StackManager* stack_;
    Platform* platform_;
    WorkQueue* queue_;
    PowerRetryPolicy retry_;
};
