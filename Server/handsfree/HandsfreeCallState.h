#pragma once

// The gateway's telephony state shared by every hands-free link, and the state of one link
// with a completed service-level connection. Both are guarded by the gateway's profile lock.

#include <cstdint>
#include <memory>
#include <string>

#include "Server/handsfree/CallInfo.h"
#include "stack/runtime/types.h"

class Device;
class HandsfreeAudioContext;
struct OI_HCI_CONNECTION;

// A route change from the audio plug-in that came while the device manager was setting up a
// synchronous link: replayed once that settles.
struct PendingScoRouteChange {
    bool pending = false;
    uint32_t dataSource = 0;
    uint32_t reason = 0;
    uint32_t sampleRate = 0;
    uint16_t handle = 0;
};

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
    // +CIND callsetup: 0 none, 1 incoming, 2 outgoing, 3 remote alerted.
    uint8_t callSetup = 0;
    PendingScoRouteChange pendingScoRouteChange;

    // The battery indicator of a charge percentage: 5 at 100 %, else percent / 20 + 1.
    static uint8_t batteryLevel(uint8_t percent);
    // A graded signal strength (bars) as the 0-5 indicator.
    static uint8_t signalLevel(int32_t bars);
    void resetRingState() { ringType = 0; }
};

class HandsfreeDeviceState {
  public:
    // Audio states.
    static constexpr uint8_t kAudioNone = 0;
    static constexpr uint8_t kAudioRequested = 3;
    static constexpr uint8_t kAudioCodecRequest = 4;
    static constexpr uint8_t kAudioConnected = 5;
    static constexpr uint8_t kDefaultSpeakerGain = 12;

    HandsfreeDeviceState(Device* device, uint16_t handle, const BD_ADDR& address);
    ~HandsfreeDeviceState();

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
    // Narrow-band speech is always there.
    bool nbs = true;
    bool voiceRecognitionStartedByUnit = false;

    // Voice audio.
    uint8_t audioState = kAudioNone;
    // The codec of the next audio connection, of the registered eSCO parameters, and the last
    // one sent with +BCS (0: none yet).
    uint32_t codec = 1;
    uint32_t registeredCodec = 0;
    uint32_t lastCodec = 0;
    // The controller route: 2 HCI, 3 PCM or I2S 8 kHz, 4 I2S 16 kHz; 0 none chosen.
    uint32_t scoRouteType = 0;
    OI_HCI_CONNECTION* scoConnection = nullptr;
    uint16_t txPacketLength = 0;
    // In 625 us slots.
    uint8_t txInterval = 0;
    bool streamStarted = false;
    // 0-15; 0 until the unit or the plug-in sets one.
    uint8_t speakerGain = 0;
    // Shared only so a snapshot of the state can be taken; the state is its owner.
    std::shared_ptr<HandsfreeAudioContext> audioContext;
};
