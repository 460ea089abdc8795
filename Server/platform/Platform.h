#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/tavel/Object.h"

// The board-level handling of the controller: the test-tool service ("com.zelko.Vexlo") runs
// the built-in scripts that boot, power on ("init") and power off ("deepsleep") the controller
// and names its firmware; the controller's address from the device tree; the stored default
// power states of "com.zelko.Kavrix"; scheduled wake-ups.
class Platform {
  public:
    static constexpr const char* kTestToolService = "com.zelko.Vexlo";
    static constexpr const char* kDomain = "com.zelko.Kavrix";

    static Platform* instance();
    // Replaces the process-wide object (tests). Not owned; null brings the default back.
    static void install(Platform* platform);

    // Who hears of every script reply (the metrics component's hardware-failure record):
    // "UNKNOWN" and 1 for a reply that is no dictionary, else "<manufacturer>/<firmware>"
    // (at most 127 bytes) and the reply's result; with the script's name.
    using ScriptReplyReporter = std::function<void(const char* text, int32_t result, const char* script)>;
    static void setScriptReplyReporter(ScriptReplyReporter reporter);
    static constexpr size_t kMaxHardwareFailureText = 128;
    virtual ~Platform() = default;

    // 0 done; 1 the script or the exchange failed; 2 the service found no platform, chipset
    // and firmware combination for the hardware.
    virtual int boot();
    virtual int powerOn();
    virtual int powerOff();
    // powerOff, then (when it succeeded) powerOn; the first failure.
    virtual int reset();
    // The device tree's "local-mac-address" of the controller's node: 0, or 1 (output untouched).
    virtual int readLocalAddress(uint8_t (&address)[6]);
    // The firmware text of the last script reply that named one; 203 while there is none.
    virtual int getFirmwareVersion(std::string& out);
    virtual bool getDefaultPoweredState();
    // 1 "on", 0 "off", any other value removes the setting.
    virtual void setDefaultPoweredState(int state);
    virtual bool getDefaultAirplaneModePowerState();
    virtual void setDefaultAirplaneModePowerState(int state);
    // A wake-up of the system `seconds` from now: 0, or 1 when it cannot be asked for.
    virtual int scheduleWake(int32_t seconds, int32_t leeway);
    // The device-management profile's answer to whether the user may change Bluetooth
    // settings; no profile restricts it here.
    virtual bool isBluetoothModificationAllowed() { return true; }

  protected:
    Platform() = default;
    friend Platform* makeDefaultPlatform();
    // One test-tool exchange: the reply, or a non-dictionary when the exchange failed. An
    // absent service answers a reply of its own (result 0).
    virtual platform::tavel::Object exchange(const std::string& name, platform::tavel::Object arguments);
    // The test-tool's "RunCommand"; only the daemon itself reaches it.
    int runCommand(const std::string& command, char* buffer, size_t size);

  private:
    int runBuiltinScript(const char* script);

    std::mutex lock_;
    std::string firmwareVersion_;
    bool absenceLogged_ = false;
    int wakeTimer_ = -1;  // the armed wake request, re-armed by every schedule
};
