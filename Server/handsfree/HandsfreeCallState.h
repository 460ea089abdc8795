#pragma once

// The gateway's telephony state shared by every hands-free link, and the state of one link
// with a completed service-level connection. Both are guarded by the gateway's profile lock.

#include <cstdint>
#include <string>

#include "Server/handsfree/CallInfo.h"
#include "stack/runtime/types.h"

class Device;

class HandsfreeCallState {
  public:
    // The indicator range of +CIND's signal and battery.
    static constexpr uint8_t kMaxLevel = 5;

    uint16_t supportedFeatures = 0;
    uint8_t callHoldMask = 0;
    // +CIND values: service and roaming (0/1), signal and battery (0-5).
    uint8_t service = 0;
    uint8_t roaming = 0;
    uint8_t signal = 0;
    uint8_t battery = 0;
    OperatorStatus operatorStatus;
    CallList calls;
    bool virtualCallEnd = false;
    bool voiceSession = false;
    bool ignoreChup = false;
    // 0 none, 1 a call rings.
    uint8_t ringType = 0;

    // The battery indicator of a charge percentage: 5 at 100 %, else percent / 20 + 1.
    static uint8_t batteryLevel(uint8_t percent);
    // A graded signal strength (bars) as the 0-5 indicator.
    static uint8_t signalLevel(int32_t bars);
    void resetRingState() { ringType = 0; }
};

class HandsfreeDeviceState {
  public:
    HandsfreeDeviceState(Device* device, uint16_t handle, const BD_ADDR& address)
        : device(device), handle(handle), address(address) {}

    Device* device;
    uint16_t handle;
    BD_ADDR address;
    bool connected = false;
    bool scoDisabled = false;
    bool remoteVolumeControl = false;
    bool threeWayCalling = false;
    bool enhancedCallStatus = false;
    bool uwbs = false;
    bool wbs = false;
    bool voiceRecognition = false;
    bool voiceRecognitionActive = false;
    // AT+NREC=0 from the unit.
    bool ecnrDisabled = false;
    uint32_t localClock = 0;
    // The +CSCS character set id; "IRA" (4) until the unit selects another.
    uint32_t characterSet = 4;
};
