#pragma once

#include <cstdint>

enum PowerState : int32_t {
    kPowerOff = 0,
    kPowerOn = 1,
    kPowerBusy = 2,
    kPowerInitFailed = 3,
    kPowerShutDown = 4,
};

constexpr int32_t kPowerEventStateChanged = 1;

class PowerEventListener {
  public:
    virtual ~PowerEventListener() = default;
    // kind is always kPowerEventStateChanged from the power manager.
    virtual void powerEvent(int32_t kind, int32_t state) = 0;
};
