#pragma once

// The daemon's hands-free audio gateway: the profile through which a hands-free unit gets
// call state and indicators from this device. Stack callbacks (AG events, vendor commands)
// only copy their records into a task for the telephony queue; everything else runs there
// under the profile's recursive lock, which is taken before the stack lock, and the stack
// lock is held only around calls into the host stack.

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Server/audio/HFPAudioDevice.h"
#include "Server/audio/HFPSendThread.h"
#include "Server/core/Locks.h"
#include "Server/core/WorkQueue.h"
#include "Server/handsfree/HandsfreeAudioContext.h"
#include "Server/handsfree/HandsfreeCallState.h"
#include "Server/handsfree/TelephonyManager.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/Profile.h"
#include "Server/managers/StackEventListener.h"
#include "Server/managers/SystemMonitor.h"
#include "stack/classic/sco.h"
#include "stack/profiles/hfp_ag.h"

class HandsfreeAGProfile : public Profile, public HFPAudioDeviceDelegate, public HFPSendThreadHost {
  public:
    static constexpr uint16_t kBaseFeatures = 0x763;
    static constexpr uint8_t kCallHoldMask = 15;
    static constexpr uint8_t kMaxAttempts = 3;
    static constexpr uint16_t kHandsfreeUnitClass = 0x111E;
    // Result codes of connectAttempt.
    static constexpr int kNoChannel = 1;
    static constexpr int kAttemptFailed = 305;
    // The sleep of the call-status engine's virtual-call path, microseconds.
    static int vvmSleepMicros;

    static HandsfreeAGProfile* instance();

    // Profile.
    unsigned getMaxConnections() override { return 3; }
    bool isDeviceSupported(Device* device) { return findRfcommChannel(device) != -1; }
    int initialize() override;
    int registerProfile() override;
    int deregisterProfile() override;
    int cleanup() override;
    // Under the stack lock (Profile::connectDevice).
    int connect(Device* device) override;
    int disconnect(Device* device) override;

    // One service-level connection attempt; 0 started, 1 no RFCOMM channel, 305 refused or
    // the device's attempts since its last connect are used up.
    int connectAttempt(Device* device);
    void disconnectByAddress(const BD_ADDR& address);
    // The hands-free unit's RFCOMM channel from its SDP record, -1 when it has none.
    int findRfcommChannel(Device* device);

    // Link tracking, on the telephony queue.
    void trackDevice(Device* device, uint16_t handle);
    void linkDisconnected(uint16_t handle, int status);
    void untrackDevice(Device* device, uint16_t handle);

    // Lookups (under the lock).
    HandsfreeDeviceState* getDeviceStateForHandle(uint16_t handle);
    HandsfreeDeviceState* getDeviceStateForDevice(Device* device);
    // The device of the first unit, in handle order, whose voice audio has a sender running.
    Device* getStreamingDevice();
    uint16_t getHandleForAddress(const BD_ADDR& address);
    uint16_t getHandleForDevice(Device* device);
    Device* getDeviceForHandle(uint16_t handle);
    std::string getAudioDeviceUID(uint16_t handle);
    size_t trackedCount();
    void getEPASettings(int8_t* high, int8_t* medium, int8_t* threshold);
    void setLocalClock(OI_STATUS status, uint16_t handle, uint32_t clock);
    void exitVoiceRecognition(uint16_t handle, HandsfreeDeviceState* state);
    void deviceNameChanged(Device* device);

    // The codec mask registration offers: CVSD, mSBC where the controller has wide-band speech.
    uint8_t codecMask();
    // What the call state holds (a copy, under the lock).
    HandsfreeCallState callState();
    RecursiveMutex& lock() { return lock_; }
    // The attempts made since the device's last connect.
    uint8_t attemptsFor(const BD_ADDR& address);

    // ---- voice audio (SCO) ----
    static constexpr int kDefaultScoDelayMs = 1250;
    static constexpr int kMaxScoDelayMs = 2500;
    static constexpr int kExitSniffDelayMs = 2000;
    static constexpr int kAudioRetryDelayMs = 10;
    static constexpr int kMaxAudioRetries = 10;
    static constexpr float kGainScale = 15.0f;
    // Device categories the plug-in hears.
    static constexpr int32_t kCategoryUnknown = 0;
    static constexpr int32_t kCategoryHeadset = 1;
    static constexpr int32_t kCategoryCarKit = 2;
    static constexpr int32_t kCategorySpeaker = 3;

    // The process-wide eSCO parameter sets of a codec (128 AAC-ELD, 2 mSBC, anything else CVSD).
    static HandsfreeScoParameterSets scoParameterSets(uint32_t codec);

    // HFPAudioDeviceDelegate (each on the telephony queue but ioDataAvailable).
    void streamWillStart(HFPAudioDeviceInterface* device) override;
    void audioAvailable(HFPAudioDeviceInterface*) override {}
    void ioDataAvailable(HFPAudioDeviceInterface* device) override;
    void streamDidStop(HFPAudioDeviceInterface* device) override;
    void streamReset(HFPAudioDeviceInterface* device) override;
    void volumeDidUpdate(HFPAudioDeviceInterface* device, float volume) override;
    void scoRouteChange(HFPAudioDeviceInterface* device, uint32_t dataSource, uint32_t reason,
                        uint32_t sampleRate) override;
    void enableSco(HFPAudioDeviceInterface* device, uint32_t dataSource, uint32_t reason,
                   uint32_t sampleRate) override;
    void setAllowScoForTBT(HFPAudioDeviceInterface* device, bool allow) override;

    // HFPSendThreadHost.
    RecursiveMutex& profileLock() override { return lock_; }
    bool sendContext(uint16_t hfpHandle, HFPAudioDeviceInterface** device, HFPSendThread** sender) override;
    OI_HCI_CONNECTION* scoConnection(uint16_t hfpHandle) override;
    OI_STATUS writeScoPacket(OI_HCI_CONNECTION* sco, const uint8_t* data, uint8_t length) override;
    bool reportsErroneousData() override;

    HandsfreeDeviceState* getDeviceStateForAudioDevice(HFPAudioDeviceInterface* device);
    void createAudioDevice(Device* device, HandsfreeDeviceState* state);
    void selectScoCodec(HandsfreeDeviceState* state, uint32_t sampleRate);
    void selectScoDataSource(HandsfreeDeviceState* state, uint32_t dataSource);
    void applyScoParameters(Device* device, uint32_t codec, HandsfreeDeviceState* state);
    void initiateAudioConnection(HandsfreeDeviceState* state, int delayMs, int retry, uint32_t codec);
    void connectAudioWithRetry(uint16_t handle, int retry);
    bool connectAudio(uint16_t handle);
    void connectForCall(Device* device, HandsfreeDeviceState* state);
    void connectForAudioIO(HandsfreeDeviceState* state);
    void connectForVoiceCommand(Device* device, HandsfreeDeviceState* state);
    void setUpVirtualCall();
    void cleanUpVirtualCall();
    // Closes the link's audio connection (fromStack: the stack already reported it gone).
    void closeAudio(HandsfreeDeviceState* state, bool fromStack);
    void scoDataReceived(uint16_t handle, uint8_t packetStatus, const std::vector<uint8_t>& data);
    void eScoConnected(OI_STATUS status, uint16_t hfpHandle, OI_HCI_CONNECTION* sco, uint8_t txInterval,
                       uint8_t retransmissionWindow, uint16_t rxPacketLength, uint16_t txPacketLength,
                       uint8_t airMode);
    void createSendThread(HandsfreeDeviceState* state);
    void startSendThread(HandsfreeAudioContext* context);
    // Under lock_: the voice audio device of the device's link, or null.
    HFPAudioDeviceInterface* voiceAudioDeviceFor(Device* device);
    int getDefaultScoDelay(Device* device);
    int32_t deviceCategory(Device* device);
    int setInEarStatus(Device* device);
    int setInEarDetection(Device* device);
    int setRemoteStreamState(Device* device, int32_t state);

    // The AG layer's callbacks: copy, post to the telephony queue.
    static void onStackEvent(const OI_HANDSFREE_AG_EVENT* event);
    static void onVendorCommand(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);
    // The event dispatcher, on the telephony queue: looks the unit up, routes the event and
    // answers its AT command with the handler's result.
    void handleEvent(const OI_HANDSFREE_AG_EVENT& event);
    void handleAudioEvent(const OI_HANDSFREE_AG_EVENT& event);
    void rejectAudioRequest(HandsfreeDeviceState* state);
    void applyEpaPolicy(Device* device, uint8_t transmitState, bool enable);
    void freeVoiceBuffers();
    int setCallWaitingNotification(uint16_t handle, bool enable);
    int disableEcnr(uint16_t handle);
    int setVoiceCommand(Device* device, bool value);

    // What one call list means for the indicators.
    struct CallEvaluation {
        enum SetupFlag : unsigned { kDialing = 1, kAlerting = 2, kIncoming = 4, kWaiting = 8 };
        bool callPresent = false;
        int32_t callSetup = 0;
        int32_t callHeld = 0;
        unsigned setupFlags = 0;
        bool virtualCall = false;
        bool heldChanged = false;
        PhoneNumber callerNumber;
        std::string callerName;
    };
    // Evaluates `list` against the `stored` one; a dialing call clears `dialPending`.
    static CallEvaluation evaluateCalls(const CallList& list, const CallList& stored, bool& dialPending);
    // The call-status engine: the indicators of `list` to every unit. On the telephony queue.
    void updateCallStatus(const CallList& list);
    // The telephony event of a change of the calls.
    void callListChanged(const UUID& identifier);
    // RING (every 3 s while a call rings, one chain at a time) and +CCWA, to every unit.
    void sendRing();
    void sendCallWaiting();
    // A RING pass of the chain `generation`, from its delayed task: a later chain or the end
    // of the ring makes it a no-op.
    void ringTaskFired(uint64_t generation);

    // Call control from a unit; 255 is OK, any other value its +CME ERROR.
    int answerCall(uint16_t handle);
    int hangUpCall(uint16_t handle);
    int rejectCall(uint16_t handle);
    int callHold(uint16_t handle, uint32_t n);
    int releaseCall(uint32_t index);
    int privateConference(uint32_t index);
    int listCurrentCalls(uint16_t handle);
    // AT+CHUP with its virtual-call and noisy-car-kit rules around hangUpCall.
    int handleHangUp(uint16_t handle);

    // The network indicators: each given value is stored (held to its +CIND range) and, when
    // it changed, sent to every link in handle order (with no link, to the AG layer's store).
    void updateIndicators(std::optional<int32_t> signal, std::optional<uint8_t> batteryPercent,
                          std::optional<RegistrationStatus> registration);
    // AT+COPS? and AT+CNUM; 255 is OK.
    int sendNetworkOperator(uint16_t handle);
    int sendSubscriberNumber(uint16_t handle);
    // Dialling, DTMF, voice recognition and HF indicators from a unit; 255 is OK, any other
    // value its +CME ERROR.
    int dialNumber(uint16_t handle, const PhoneNumber& number);
    int memoryDial(uint16_t handle, uint32_t location);
    int redial(uint16_t handle);
    int sendDtmf(uint8_t tone);
    int voiceRecognitionRequest(uint16_t handle, uint32_t value);
    int hfIndicatorValue(uint16_t handle, uint32_t assignedNumber, uint32_t value);
    // The dialling events (ATD, ATD>n, AT+BLDN, AT+VTS) as the dispatcher routes them.
    int handleDialingEvent(const OI_HANDSFREE_AG_EVENT& event, Device* device);

    // An AT command the AG layer passed on: built, run and answered through the AT layer.
    void handleVendorCommand(uint16_t handle, const ATParsedCommand& command);
    // An unsolicited voice-assistant result to the device's link, when it has one.
    void sendVoiceAssistantStatus(Device* device, const std::string& text);
    // Parks a route change until the SCO disconnection; replays it on the telephony queue.
    void setPendingScoRouteChange(uint32_t dataSource, uint32_t reason, uint32_t sampleRate, uint16_t handle);
    void executePendingScoRouteChange();
    bool hasPendingScoRouteChange();
    // Whether an evaluation waits for the pause after a virtual call (tests, state dumps).
    bool engineHeldBack();

  private:
    HandsfreeAGProfile();
    ~HandsfreeAGProfile() override = default;

    class Telephony : public TelephonyEventListener {
      public:
        explicit Telephony(HandsfreeAGProfile* p) : p_(p) {}
        void callStatusChanged(const UUID&) override;
        void operatorStatusChanged() override;
        void wirelessTechnologyChanged() override;
        void registrationStatusChanged() override;
        void signalStrengthChanged(uint8_t strength) override;
        void transmitStateChanged(bool started) override;

      private:
        HandsfreeAGProfile* p_;
    };
    class StackEvents : public StackEventListener {};
    class Battery : public BatteryListener {
      public:
        explicit Battery(HandsfreeAGProfile* p) : p_(p) {}
        void batteryChanged(bool charging, uint8_t percent) override;

      private:
        HandsfreeAGProfile* p_;
    };
    class DeviceEvents : public DeviceEventListener {
      public:
        explicit DeviceEvents(HandsfreeAGProfile* p) : p_(p) {}
        void deviceChanged(Device* device) override { p_->deviceNameChanged(device); }

      private:
        HandsfreeAGProfile* p_;
    };

    void primeCallState();
    void computeSupportedFeatures();
    void readNetworkState();
    void readCurrentCalls();
    // Sends the indicator values of the call state to the AG layer (stack lock taken here).
    void pushIndicators();
    void handleConnectComplete(Device* device, const OI_HANDSFREE_AG_EVENT& event, const BD_ADDR& address);
    // The engine's steps after the virtual call's pause, and the evaluations held back by it.
    void finishCallStatus(const CallEvaluation& e, size_t callCount);
    void resumeCallStatus();
    // The indicator fan-out: `send` for every unit in handle order but the suppressed ones.
    void forEachUnit(const std::function<void(uint16_t, HandsfreeDeviceState&)>& send);
    void sendCallIndicator(uint16_t handle, HandsfreeDeviceState& s, bool present);
    void sendCallHeldThenSetup(uint16_t handle, HandsfreeDeviceState& s, int32_t setup, int32_t held, bool force);
    void sendCallSetupThenHeld(uint16_t handle, HandsfreeDeviceState& s, int32_t setup, int32_t held, bool force);
    void sendCallSetupIndicator(uint16_t handle, HandsfreeDeviceState& s, int32_t setup);
    void sendSetupAndHeld(uint16_t handle, HandsfreeDeviceState& s, int32_t setup, int32_t held, bool force,
                          bool heldFirst);
    void sendVirtualCallStart(uint16_t handle, HandsfreeDeviceState& s);
    void startRing();
    // Starts a new RING chain at once; a pass still pending of an earlier chain is dropped.
    void restartRing();
    // Ends the ring: clears the ring state and the chain.
    void stopRing();
    // The call of a +CHLD=1x/2x index: from the last +CLCC answer, else the stored list; an
    // all-zero identifier counts as none.
    bool findCallForIndex(uint32_t index, bool release, BT::CallInfo* out);
    // Reads the calls, stores them and runs the engine on them (the virtual call's set-up and
    // clean-up).
    void evaluateCurrentCalls();

    Telephony telephony_{this};
    StackEvents stackEvents_;
    Battery battery_{this};
    DeviceEvents deviceEvents_{this};

    int8_t epaHighPower_ = 0;
    int8_t epaMediumPower_ = 0;
    int8_t epaThreshold_ = 0;
    // Attempts since each device's last connect: one device's retries never use another's.
    // Their own lock, since connect runs under the stack lock, which the profile lock precedes.
    std::mutex attemptsLock_;
    std::map<std::vector<uint8_t>, uint8_t> attempts_;
    HandsfreeCallState callState_;
    bool ptsPhoneNumberHack_ = false;
    bool epaEnabled_ = false;
    // The engine's pause after a virtual call ends: later evaluations wait for it, in order.
    bool enginePaused_ = false;
    std::vector<CallList> heldBack_;
    // A RING chain runs; an evaluation starts one only when none does.
    bool ringChainActive_ = false;
    uint64_t ringGeneration_ = 0;
    RecursiveMutex lock_;
    std::map<uint16_t, std::unique_ptr<HandsfreeDeviceState>> deviceStates_;
};
