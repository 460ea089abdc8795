#include "Server/handsfree/TelephonyManager.h"

#include <mutex>

// Until the platform's call service has its bridge, the manager runs no provider: every query
// answers 2 (false for supports3WC) and no telephony event arrives.

TelephonyManager* TelephonyManager::instance() {
    static std::once_flag once;
    static TelephonyManager* manager = nullptr;
    std::call_once(once, [] { manager = new TelephonyManager(); });
    return manager;
}

void TelephonyManager::installComponent() {}

TelephonyManager::TelephonyManager() : listeners_(this) {}
TelephonyManager::~TelephonyManager() = default;

void TelephonyManager::init() {}
void TelephonyManager::shutdown() {
    stopProvider();
}

void TelephonyManager::addListener(TelephonyEventListener* listener) {
    listeners_.addListener(listener);
}
void TelephonyManager::removeListener(TelephonyEventListener* listener) {
    listeners_.removeListener(listener);
}

bool TelephonyManager::hasProvider() const {
    return provider() != nullptr;
}

void TelephonyManager::callStatusChanged(const UUID& identifier) {
    listeners_.notify([&](TelephonyEventListener* l) { l->callStatusChanged(identifier); });
}
void TelephonyManager::operatorStatusChanged() {
    listeners_.notify([](TelephonyEventListener* l) { l->operatorStatusChanged(); });
}
void TelephonyManager::wirelessTechnologyChanged() {
    listeners_.notify([](TelephonyEventListener* l) { l->wirelessTechnologyChanged(); });
}
void TelephonyManager::registrationStatusChanged() {
    listeners_.notify([](TelephonyEventListener* l) { l->registrationStatusChanged(); });
}
void TelephonyManager::signalStrengthChanged(uint8_t strength) {
    listeners_.notify([&](TelephonyEventListener* l) { l->signalStrengthChanged(strength); });
}
void TelephonyManager::transmitStateChanged(bool started) {
    listeners_.notify([&](TelephonyEventListener* l) { l->transmitStateChanged(started); });
}

void TelephonyManager::startProvider() {}
void TelephonyManager::stopProvider() {
    std::lock_guard<std::mutex> lock(providerLock_);
    provider_.reset();
}
void TelephonyManager::startSource(const void*) {
    startProvider();
}
void TelephonyManager::stopSource(const void*) {
    stopProvider();
}
std::shared_ptr<CommunicatorBridge> TelephonyManager::provider() const {
    std::lock_guard<std::mutex> lock(providerLock_);
    return provider_;
}

bool TelephonyManager::supports3WC() { return false; }
int32_t TelephonyManager::answerIncomingCall(std::string) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::rejectIncomingCall() { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::hangupActiveCall() { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::releaseHeldCalls() { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::releaseActiveCalls(std::string) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::holdActiveCalls(std::string) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::addHeldCall() { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::releaseCall(const UUID&) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::privateConference(const UUID&) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::dialNumber(const PhoneNumber&, std::string) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::redialLastNumber(std::string) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::sendDTMFTone(uint8_t) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::addVirtualCall() { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::removeVirtualCall() { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::getCurrentCalls(CallList*) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::getOperatorStatus(OperatorStatus*) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::getRegistrationStatus(RegistrationStatus*) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::getSignalStrength(int32_t*, int32_t) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::getSubscriberNumber(PhoneNumber*) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::getMobileSubscriberIdentity(std::string*) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::getMobileEquipmentIdentity(std::string*) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::getCountryCode(std::string*) { return kTelephonyPlatformFailed; }
int32_t TelephonyManager::getTransmitState(bool*) { return kTelephonyPlatformFailed; }
