#pragma once

// The gateway's telephony state shared by every hands-free link, and the state of one link
// with a completed service-level connection. Both are guarded by the gateway's profile lock;
// the call list and the call-setup value have a lock of their own too, since the telephony
// listeners read and write them without the profile lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Server/core/Locks.h"
#include "Server/handsfree/ATCommand.h"
#include "Server/handsfree/CallInfo.h"
#include "stack/runtime/types.h"

class Device;
class HandsfreeAudioContext;
struct OI_HCI_CONNECTION;

// A SCO route change the audio side could not carry out while a SCO set-up was under way; it is
// replayed when the SCO disconnection arrives.
struct ScoRouteChange {
    uint32_t dataSource = 0;
    uint32_t reason = 0;
    uint32_t sampleRate = 0;
    uint16_t handle = 0;
    // Which setting this is: the clean-up check armed for one record leaves a later one alone.
    uint64_t generation = 0;
};

// The texts of the hands-free log lines.
const char* callSetupText(int32_t value);
const char* callHeldText(int32_t value);
const char* operatorModeText(int32_t mode);

class HandsfreeCallState {
  public:
    // The indicator range of +CIND's signal and battery.
    static constexpr uint8_t kMaxLevel = 5;
    // How long a parked route change waits for its SCO disconnection.
    static constexpr uint64_t kRouteChangeTimeoutMs = 3000;

    HandsfreeCallState() = default;
    // A snapshot (state dumps, tests): the values without the parked route change.
    HandsfreeCallState(const HandsfreeCallState& other);
    HandsfreeCallState& operator=(const HandsfreeCallState&) = delete;

    uint16_t supportedFeatures = 0;
    uint8_t callHoldMask = 0;
    // +CIND values: service and roaming (0/1), signal and battery (0-5).
    uint8_t service = 0;
    uint8_t roaming = 0;
    uint8_t signal = 0;
    uint8_t battery = 0;
    OperatorStatus operatorStatus;

    // The battery indicator of a charge percentage: 5 at 100 %, else percent / 20 + 1.
    static uint8_t batteryLevel(uint8_t percent);
    // A graded signal strength (bars) as the 0-5 indicator.
    static uint8_t signalLevel(int32_t bars);

    // Under the call-state lock.
    CallList getCallList();
    void setCallList(const CallList& list);
    // True when `list` equals the stored one (which then stays untouched); else stores it.
    bool updateCallList(const CallList& list);
    int32_t getCallSetup();
    void setCallSetup(int32_t value);
    bool isCallSetup(int32_t value) const { return callSetup_ == value; }

    bool getCallPresent() const { return callPresent_; }
    void setCallPresent(bool present) { callPresent_ = present; }
    int32_t getCallHeld() const { return callHeld_; }
    void setCallHeld(int32_t value) { callHeld_ = value; }
    bool hasIncomingCall();
    bool hasWaitingCall();
    bool hasAlertingCall();
    bool hasDialingCall();
    size_t countActiveCalls();
    size_t countOutgoingCalls();
    size_t countHeldCalls();

    // The ring state: 0 no ring, 1 RING for an incoming call, 2 +CCWA for a waiting call.
    void setRingState(const PhoneNumber& number, const std::string& name, int32_t type);
    void clearRingState();
    bool isRingType(int32_t type) const { return ringType_ == type; }
    int32_t getRingCount() const { return ringCount_; }
    void setRingCount(int32_t count) { ringCount_ = count; }
    void incrementRingCount() { ++ringCount_; }
    std::string getRingNumberText() const { return ringNumber_.getDisplayText(); }
    uint8_t getRingNumberType() const { return ringNumber_.getType(); }
    const std::string& getRingName() const { return ringName_; }

    CallList getSentCalls() const { return sentCalls_; }
    void setSentCalls(const CallList& list) { sentCalls_ = list; }
    void setRegistration(uint8_t serviceValue, uint8_t roamValue) {
        service = serviceValue;
        roaming = roamValue;
    }

    bool virtualCallActive = false;
    bool virtualCallEnding = false;
    bool ignoreHangUp = false;
    bool handsfreeDialPending = false;
    bool voiceSessionActive = false;

    // The parked route change. `setPendingScoRouteChange` replaces any record and, when
    // `armCheck` (the handle had a device), asks `schedule` to run the returned check
    // kRouteChangeTimeoutMs later; the check deletes only the record it was armed for.
    using Scheduler = std::function<void(uint64_t delayMs, std::function<void()> check)>;
    void setPendingScoRouteChange(uint32_t dataSource, uint32_t reason, uint32_t sampleRate, uint16_t handle,
                                  bool armCheck, const Scheduler& schedule);
    const ScoRouteChange* getPendingScoRouteChange();
    void clearPendingScoRouteChange();

  private:
    void deletePending();

    RecursiveMutex lock_;
    CallList calls_;
    int32_t callSetup_ = 0;
    bool callPresent_ = false;
    int32_t callHeld_ = 0;
    CallList sentCalls_;
    int32_t ringType_ = 0;
    int32_t ringCount_ = 0;
    PhoneNumber ringNumber_;
    std::string ringName_;
    std::unique_ptr<ScoRouteChange> pending_;
    uint64_t generation_ = 0;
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

    // The device-defaults quirks: a car kit that routes audio away by itself after a hang-up
    // (bit 5), one that needs the answer workaround (bit 8), and its extra beep delay (ms).
    bool isNoisyCarKit() const;
    bool needsAnswerWorkaround() const;
    int32_t getExtraDelayBeep() const;
    void setVoiceRecognitionActive(bool on) {
        voiceRecognitionActive = on;
        if (!on) voiceRecognitionStartedByUnit = false;
    }

    // Owned by the audio side; shared so a snapshot of this state can still be taken.
    std::shared_ptr<HandsfreeAudioContext> audioContext;
    Device* device;
    uint16_t handle;
    BD_ADDR address;
    // The SCO/eSCO link once connected.
    OI_HCI_CONNECTION* scoConnection = nullptr;
    // 0 idle, 3 audio request from the unit pending, 4 AT+BCC pending, 5 audio connected.
    uint8_t audioState = kAudioNone;
    uint8_t microphoneGain = 0;
    // The unit's +VGS plus 1 (1-16), or the plug-in's volume as a gain 0-15; 0 until either.
    uint8_t speakerGain = 0;
    // AT+NREC=0 from the unit.
    bool ecnrDisabled = false;
    bool callWaitingEnabled = false;
    bool remoteVolumeControl = false;
    bool threeWayCalling = false;
    bool enhancedCallStatus = false;
    // Indicators and notifications go only to links whose service level is up.
    bool connected = false;
    bool voiceRecognitionActive = false;
    bool voiceRecognitionStartedByUnit = false;
    bool audioHackActive = false;
    bool answering = false;
    bool nbs = true;
    bool wbs = false;
    bool scoDisabled = false;
    bool uwbs = false;
    bool voiceRecognition = false;
    // The codec of the next audio connection (1 CVSD, 2 mSBC, 128 AAC-ELD), of the registered
    // eSCO parameters, and the last one sent with +BCS (0: none yet).
    uint32_t codec = 1;
    uint32_t registeredCodec = 0;
    uint32_t lastCodec = 0;
    uint32_t scoDataSource = 0;
    // The controller route: 2 HCI, 3 PCM or I2S 8 kHz, 4 I2S 16 kHz; 0 none chosen.
    uint32_t scoRouteType = 0;
    bool hungUpActiveCall = false;
    uint16_t txPacketLength = 0;
    // In 625 us slots.
    uint8_t txInterval = 0;
    bool streamStarted = false;
    uint32_t localClock = 0;
    bool audioConnectedOnce = false;
    // What the link's AT commands keep between commands (the +CSCS character set among it).
    ATSession atSession;

  private:
    bool defaultsFlag(int bit) const;
};
