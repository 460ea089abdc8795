#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Server/core/ListenerList.h"
#include "Server/handsfree/CallInfo.h"
#include "Server/handsfree/Communicator.h"
#include "Server/handsfree/PhoneNumber.h"

// The six telephony events; they arrive on the telephony queue and must not block.
class TelephonyEventListener {
  public:
    virtual ~TelephonyEventListener() = default;
    virtual void callStatusChanged(const UUID& identifier) = 0;
    virtual void operatorStatusChanged() = 0;
    virtual void wirelessTechnologyChanged() = 0;
    virtual void registrationStatusChanged() = 0;
    virtual void signalStrengthChanged(uint8_t strength) = 0;
    virtual void transmitStateChanged(bool started) = 0;
};

// The daemon's single point of access to telephony. The provider runs only while a listener is
// registered: the first listener starts it, the last one stops it. The forwarding operations
// run on the caller's thread and answer 2 (false for supports3WC) without a provider.
class TelephonyManager : public Delegate, private SystemMonitorSource {
  public:
    static TelephonyManager* instance();
    // Installs the manager's start-up slot (the daemon's component).
    static void installComponent();

    TelephonyManager();
    ~TelephonyManager() override;
    TelephonyManager(const TelephonyManager&) = delete;
    TelephonyManager& operator=(const TelephonyManager&) = delete;

    virtual void init();
    virtual void shutdown();

    void addListener(TelephonyEventListener* listener);
    void removeListener(TelephonyEventListener* listener);
    bool hasListener(TelephonyEventListener* listener) const { return listeners_.contains(listener); }
    // Whether a provider runs (tests, the state dump).
    bool hasProvider() const;

    void callStatusChanged(const UUID& identifier) override;
    void operatorStatusChanged() override;
    void wirelessTechnologyChanged() override;
    void registrationStatusChanged() override;
    void signalStrengthChanged(uint8_t strength) override;
    void transmitStateChanged(bool started) override;

    virtual void startProvider();
    virtual void stopProvider();

    bool supports3WC();
    int32_t answerIncomingCall(std::string uid);
    int32_t rejectIncomingCall();
    int32_t hangupActiveCall();
    int32_t releaseHeldCalls();
    int32_t releaseActiveCalls(std::string uid);
    int32_t holdActiveCalls(std::string uid);
    int32_t addHeldCall();
    int32_t releaseCall(const UUID& identifier);
    int32_t privateConference(const UUID& identifier);
    int32_t dialNumber(const PhoneNumber& number, std::string uid);
    int32_t redialLastNumber(std::string uid);
    int32_t sendDTMFTone(uint8_t key);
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
    void startSource(const void* list) override;
    void stopSource(const void* list) override;
    std::shared_ptr<CommunicatorBridge> provider() const;

    ObservedListenerList<TelephonyEventListener> listeners_;
    mutable std::mutex providerLock_;
    // Shared so that a forwarding call in flight keeps the provider it started with.
    std::shared_ptr<CommunicatorBridge> provider_;
};
