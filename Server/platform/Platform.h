#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The controller platform control object: the stored default power states, and the scripts
// that boot, power and reset the controller. The controller component owns the real scripts;
// on this system the defaults answer 0 (success) at once.
class Platform {
  public:
    static Platform* instance();
    static void install(Platform* platform);
    virtual ~Platform() = default;
    virtual uint8_t getDefaultAirplaneModePowerState() { return airplane_.load(); }
    virtual void setDefaultAirplaneModePowerState(uint8_t state) { airplane_.store(state); }
    virtual uint8_t getDefaultPoweredState() { return powered_.load(); }
    virtual void setDefaultPoweredState(uint8_t state) { powered_.store(state); }
    // 0 on success; boot answers 2 when it gives up for good.
    virtual int boot() { return 0; }
    virtual int powerOn() { return 0; }
    virtual int powerOff() { return 0; }
    virtual int reset() { return 0; }
    // The firmware text of the last script reply that named one; 203 while there is none.
    virtual int getFirmwareVersion(std::string&) { return 203; }
    // The device-management profile's answer to whether the user may change Bluetooth
    // settings; no profile restricts it here.
    virtual bool isBluetoothModificationAllowed() { return true; }

  protected:
    Platform() = default;
    friend Platform* makeDefaultPlatform();

  private:
    std::atomic<uint8_t> airplane_{0};
    std::atomic<uint8_t> powered_{1};
};
