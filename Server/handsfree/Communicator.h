#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/handsfree/CallInfo.h"
#include "Server/handsfree/PhoneNumber.h"
#include "platform/tavel/Object.h"

namespace platform::telephony {
class CallCenter;
class CellularConnection;
struct CallRecord;
}  // namespace platform::telephony

// Telephony operation results.
enum TelephonyResult : int32_t {
    kTelephonySuccess = 0,
    kTelephonyPlatformFailed = 2,
    kTelephonyNoCallInState = 13,
    kTelephonyNothingToRedial = 14,
    kTelephonyNoSuchCall = 15,
};

// What the communicator reports; implemented by the telephony manager. Calls arrive on the
// telephony queue.
class Delegate {
  public:
    virtual ~Delegate() = default;
    virtual void callStatusChanged(const UUID& identifier) = 0;
    virtual void operatorStatusChanged() = 0;
    virtual void wirelessTechnologyChanged() = 0;
    virtual void registrationStatusChanged() = 0;
    virtual void signalStrengthChanged(uint8_t strength) = 0;
    virtual void transmitStateChanged(bool started) = 0;
};

// The daemon's contact with the platform's calls (the call centre) and cellular state (the
// telephony connection): keeps the current calls as a CallList and turns the platform's
// notifications into Delegate events.
class Communicator {
  public:
    Communicator();
    ~Communicator();
    Communicator(const Communicator&) = delete;
    Communicator& operator=(const Communicator&) = delete;

    void initWithDelegate(Delegate* delegate);
    void invalidate();

    CallList calls() const;
    void setCalls(const CallList& calls);
    Delegate* delegate() const;
    void setDelegate(Delegate* delegate);
    // The daemon's view of the platform's calls: states, kept indices and names (a refresh).
    static CallList callListFromRecords(const std::vector<platform::telephony::CallRecord>& current,
                                        const CallList& previous);
    // The subscriber's own number over a connection of its own; empty when there is none.
    static std::string myNumber();

    bool supports3WC();
    int32_t answerIncomingCall(const std::string& uid);
    int32_t rejectIncomingCall();
    int32_t hangupActiveCall();
    int32_t releaseHeldCalls();
    int32_t releaseActiveCalls(const std::string& uid);
    int32_t holdActiveCalls(const std::string& uid);
    int32_t addHeldCall();
    int32_t releaseCall(const UUID& identifier);
    int32_t privateConference(const UUID& identifier);
    int32_t dialNumber(const PhoneNumber& number, const std::string& uid);
    int32_t redialLastNumberWithUid(const std::string& uid);
    int32_t sendDTMFTone(uint8_t key);
    int32_t enableEchoCancellationNoiseReduction(bool on);
    int32_t addVirtualCall();
    int32_t removeVirtualCall();
    int32_t getCurrentCalls(CallList* out);
    int32_t getOperatorStatus(OperatorStatus* out);
    int32_t getRegistrationStatus(RegistrationStatus* out);
    int32_t getSignalStrength(int32_t* out, int32_t mode);
    int32_t getSubscriberNumber(PhoneNumber* out);
    int32_t getMobileSubscriberIdentity(std::string* out);
    int32_t getMobileEquipmentIdentity(std::string* out);
    int32_t getCountryCode(std::string* out);
    int32_t getTransmitState(bool* out);

  private:
    void _handleCVCallCenterCallStatusChangedNotification(const std::string& callUuid);
    void _handleCallCenterLinkUp();
    void _handleFXNotification(const std::string& name, const platform::tavel::Object& info);
    void _updateCalls();
    int32_t _answerCall(const platform::telephony::CallRecord& call, const std::string& uid,
                        int64_t behavior);
    int32_t _dialNumber(const std::string& number, const std::string& uid,
                        const std::string& providerIdentifier);
    std::string _myNumber();

    mutable std::mutex m_;
    Delegate* delegate_ = nullptr;
    std::shared_ptr<platform::telephony::CallCenter> cvCallCenter_;
    std::shared_ptr<platform::telephony::CellularConnection> fxServerConnection_;
    CallList calls_;
    // Work already on the telephony queue runs only while this object lives.
    std::shared_ptr<bool> alive_;
};

// The telephony provider the telephony manager owns: forwards each operation to its Communicator.
class CommunicatorBridge {
  public:
    explicit CommunicatorBridge(Delegate* delegate);
    virtual ~CommunicatorBridge();
    static std::unique_ptr<CommunicatorBridge> create(Delegate* delegate);

    virtual bool supports3WC();
    virtual int32_t answerIncomingCall(const std::string& uid);
    virtual int32_t rejectIncomingCall();
    virtual int32_t hangupActiveCall();
    virtual int32_t releaseHeldCalls();
    virtual int32_t releaseActiveCalls(const std::string& uid);
    virtual int32_t holdActiveCalls(const std::string& uid);
    virtual int32_t addHeldCall();
    virtual int32_t releaseCall(const UUID& identifier);
    virtual int32_t privateConference(const UUID& identifier);
    virtual int32_t dialNumber(const PhoneNumber& number, const std::string& uid);
    virtual int32_t redialLastNumberWithUid(const std::string& uid);
    virtual int32_t sendDTMFTone(uint8_t key);
    virtual int32_t enableEchoCancellationNoiseReduction(bool on);
    virtual int32_t addVirtualCall();
    virtual int32_t removeVirtualCall();
    virtual int32_t getCurrentCalls(CallList* out);
    virtual int32_t getOperatorStatus(OperatorStatus* out);
    virtual int32_t getRegistrationStatus(RegistrationStatus* out);
    virtual int32_t getSignalStrength(int32_t* out, int32_t mode);
    virtual int32_t getSubscriberNumber(PhoneNumber* out);
    virtual int32_t getMobileSubscriberIdentity(std::string* out);
    virtual int32_t getMobileEquipmentIdentity(std::string* out);
    virtual int32_t getCountryCode(std::string* out);
    virtual int32_t getTransmitState(bool* out);

  private:
    std::unique_ptr<Communicator> communicator_;
};
