/*
 * Stands between the daemon's telephony listeners and one shared provider. Events come in from the
 * provider through the Delegate overrides and go out to the registered listeners; requests go the
 * other way, from any caller through a forwarding method to the provider. The listener list drives
 * the provider's lifetime through startSource() and stopSource(), so requests reach telephony only
 * while someone listens. The provider pointer is the state both paths depend on, and providerLock_
 * is held just long enough to swap or copy it, not during a call into the provider.
 */
#include "Server/handsfree/TelephonyManager.h"

#include <mutex>

#include "Server/core/Managers.h"
#include "Server/core/WorkQueue.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/clients/Metrics.h"

using platform::log::logDebug;
using platform::log::logDefault;

namespace {
platform::log::Log* telephonyLog() {
    return logHandle(LogCategory::Telephony);
}
}  // namespace

// The manager is built on first use, once even when several threads race here, and is never
// deleted, so the pointer stays valid until the process ends.
TelephonyManager* TelephonyManager::instance() {
    static std::once_flag once;
    static TelephonyManager* manager = nullptr;
    std::call_once(once, [] { manager = new TelephonyManager(); });
    return manager;
}

// The hooks look the manager up when they run, so installing them does not by itself construct it.
void TelephonyManager::installComponent() {
    setManagerHooks(ManagerSlot::TelephonyManager, {[] { TelephonyManager::instance()->init(); },
                                                    [] { TelephonyManager::instance()->shutdown(); }});
}

// The list receives the manager as its SystemMonitorSource. That base is private, so the
// conversion is possible only inside the class, and outsiders cannot start or stop the source
// through it.
TelephonyManager::TelephonyManager() : listeners_(this) {}

// The provider is not touched: the daemon never destroys the manager, and a test's manager
// has its listeners removed first.
TelephonyManager::~TelephonyManager() = default;

// Start-up and shutdown concern the metrics client alone. The provider follows the listeners
// instead, so neither call starts or stops it.
void TelephonyManager::init() {
    Metrics::instance()->init();
}

void TelephonyManager::shutdown() {
    Metrics::instance()->shutdown();
}

void TelephonyManager::addListener(TelephonyEventListener* listener) {
    listeners_.addListener(listener);
}

void TelephonyManager::removeListener(TelephonyEventListener* listener) {
    listeners_.removeListener(listener);
}

// The list argument is ignored because the manager has a single list. Going through the virtual
// startProvider() lets a derived class put something else in the provider's place.
void TelephonyManager::startSource(const void*) {
    startProvider();
}

void TelephonyManager::stopSource(const void*) {
    stopProvider();
}

// The provider is created before the lock is taken, so forwarding calls on other threads are not
// held up meanwhile; until the assignment they still answer as if there were no provider.
void TelephonyManager::startProvider() {
    std::shared_ptr<CommunicatorBridge> provider = CommunicatorBridge::create(this);
    std::lock_guard<std::mutex> lock(providerLock_);
    provider_ = std::move(provider);
}

void TelephonyManager::stopProvider() {
    std::shared_ptr<CommunicatorBridge> provider;
    {
        // The move empties provider_ under the lock, so from here on new requests find no
        // provider, and a second stop finds nothing to do and returns below.
        std::lock_guard<std::mutex> lock(providerLock_);
        provider = std::move(provider_);
    }
    if (!provider) return;
    // This runs under the listener list's lock, which an event on the telephony queue may be
    // waiting for; the provider waits for that queue as it goes, so it goes on the queue.
    telephonyQueue().async([provider = std::move(provider)]() mutable { provider.reset(); });
}

bool TelephonyManager::hasProvider() const {
    return provider() != nullptr;
}

// Returns a copy, not a reference: the count is raised while the lock is held, so stopProvider()
// cannot destroy the object between the caller's null test and its use.
std::shared_ptr<CommunicatorBridge> TelephonyManager::provider() const {
    std::lock_guard<std::mutex> lock(providerLock_);
    return provider_;
}

// ---- Events ----------------------------------------------------------------------------------

void TelephonyManager::callStatusChanged(const UUID& identifier) {
    logDefault(telephonyLog(), "Sending 'call status changed' notification to telephony listeners");
    // The callback holds the identifier by reference, so it is valid only for the duration of this
    // call; a listener that needs it later must copy it.
    listeners_.notify([&](TelephonyEventListener* l) { l->callStatusChanged(identifier); });
}

void TelephonyManager::operatorStatusChanged() {
    logDefault(telephonyLog(), "Sending 'operator status changed' notification to telephony listeners");
    listeners_.notify([](TelephonyEventListener* l) { l->operatorStatusChanged(); });
}

void TelephonyManager::wirelessTechnologyChanged() {
    logDefault(telephonyLog(), "Sending 'wireless technology changed' notification to telephony listeners");
    listeners_.notify([](TelephonyEventListener* l) { l->wirelessTechnologyChanged(); });
}

void TelephonyManager::registrationStatusChanged() {
    logDefault(telephonyLog(), "Sending 'registration status changed' notification to telephony listeners");
    listeners_.notify([](TelephonyEventListener* l) { l->registrationStatusChanged(); });
}

void TelephonyManager::signalStrengthChanged(uint8_t strength) {
    logDebug(telephonyLog(), "Sending 'signal strength changed' notification to telephony listeners");
    listeners_.notify([&](TelephonyEventListener* l) { l->signalStrengthChanged(strength); });
}

void TelephonyManager::transmitStateChanged(bool started) {
    logDebug(telephonyLog(), "Sending 'transmit state changed' notification to telephony listeners");
    listeners_.notify([&](TelephonyEventListener* l) { l->transmitStateChanged(started); });
}

// ---- Forwarding ------------------------------------------------------------------------------

// Without a provider (no listener registered) every operation answers "platform call failed".
#define FORWARD(call)                                                        \
    do {                                                                     \
        auto p = provider();                                                 \
        return p ? p->call : static_cast<int32_t>(kTelephonyPlatformFailed); \
    } while (0)

// Written out because FORWARD yields an int32_t: its failure value 2 would convert to true here
// and claim support with no provider running.
bool TelephonyManager::supports3WC() {
    auto p = provider();
    return p && p->supports3WC();
}
// FORWARD contains the return statement, so it forms the whole body. It takes the provider once
// and uses that same copy for the test and the call, so a stop in between cannot turn it null. The
// provider's result comes back unchanged.
int32_t TelephonyManager::answerIncomingCall(std::string uid) {
    FORWARD(answerIncomingCall(uid));
}
int32_t TelephonyManager::rejectIncomingCall() {
    FORWARD(rejectIncomingCall());
}
int32_t TelephonyManager::hangupActiveCall() {
    FORWARD(hangupActiveCall());
}
int32_t TelephonyManager::releaseHeldCalls() {
    FORWARD(releaseHeldCalls());
}
int32_t TelephonyManager::releaseActiveCalls(std::string uid) {
    FORWARD(releaseActiveCalls(uid));
}
int32_t TelephonyManager::holdActiveCalls(std::string uid) {
    FORWARD(holdActiveCalls(uid));
}
int32_t TelephonyManager::addHeldCall() {
    FORWARD(addHeldCall());
}
int32_t TelephonyManager::releaseCall(const UUID& identifier) {
    FORWARD(releaseCall(identifier));
}
int32_t TelephonyManager::privateConference(const UUID& identifier) {
    FORWARD(privateConference(identifier));
}
int32_t TelephonyManager::dialNumber(const PhoneNumber& number, std::string uid) {
    FORWARD(dialNumber(number, uid));
}
int32_t TelephonyManager::redialLastNumber(std::string uid) {
    FORWARD(redialLastNumberWithUid(uid));
}
int32_t TelephonyManager::sendDTMFTone(uint8_t key) {
    FORWARD(sendDTMFTone(key));
}
int32_t TelephonyManager::addVirtualCall() {
    FORWARD(addVirtualCall());
}
int32_t TelephonyManager::removeVirtualCall() {
    FORWARD(removeVirtualCall());
}
// In this and the other getters, out is written by the provider alone. Without one it keeps what
// the caller put there, so the result has to be checked before out is read.
int32_t TelephonyManager::getCurrentCalls(CallList* out) {
    FORWARD(getCurrentCalls(out));
}
int32_t TelephonyManager::getOperatorStatus(OperatorStatus* out) {
    FORWARD(getOperatorStatus(out));
}
int32_t TelephonyManager::getRegistrationStatus(RegistrationStatus* out) {
    FORWARD(getRegistrationStatus(out));
}
int32_t TelephonyManager::getSignalStrength(int32_t* out, int32_t mode) {
    FORWARD(getSignalStrength(out, mode));
}
int32_t TelephonyManager::getSubscriberNumber(PhoneNumber* out) {
    FORWARD(getSubscriberNumber(out));
}
int32_t TelephonyManager::getMobileSubscriberIdentity(std::string* out) {
    FORWARD(getMobileSubscriberIdentity(out));
}
int32_t TelephonyManager::getMobileEquipmentIdentity(std::string* out) {
    FORWARD(getMobileEquipmentIdentity(out));
}
int32_t TelephonyManager::getCountryCode(std::string* out) {
    FORWARD(getCountryCode(out));
}
// The state travels through out and the return value is a status, so a return of 2 means there was
// no answer, not that transmission is on.
int32_t TelephonyManager::getTransmitState(bool* out) {
    FORWARD(getTransmitState(out));
}

#undef FORWARD
