#pragma once

#include <atomic>
#include <cstdint>

// The controller platform control object's defaults that the daemon shell reads and resets:
// the default airplane-mode power state and the default powered state. The controller
// component owns the rest of it (boot scripts, power, reset, local address).
class Platform {
  public:
    static Platform* instance();
    static void install(Platform* platform);
    virtual ~Platform() = default;
    virtual uint8_t getDefaultAirplaneModePowerState() { return airplane_.load(); }
    virtual void setDefaultAirplaneModePowerState(uint8_t state) { airplane_.store(state); }
    virtual uint8_t getDefaultPoweredState() { return powered_.load(); }
    virtual void setDefaultPoweredState(uint8_t state) { powered_.store(state); }

  protected:
    Platform() = default;
    friend Platform* makeDefaultPlatform();

  private:
    std::atomic<uint8_t> airplane_{0};
    std::atomic<uint8_t> powered_{1};
};
