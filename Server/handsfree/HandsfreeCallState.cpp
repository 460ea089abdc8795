/*
 * Holds the call picture that the gateway acts on and reports. The call list and setup value sit
 * behind a mutex and are handed out as copies; ring details and the pending SCO route change are
 * not locked here, so callers must serialize access to them. The route change is a single slot
 * whose generation number ties each timeout to the record it was armed for. The per-unit state
 * adds lookups in the device's defaults, which turn on special handling for certain units.
 */
#include "Server/handsfree/HandsfreeCallState.h"

#include <algorithm>

#include "Server/handsfree/HandsfreeAudioContext.h"
#include "Server/handsfree/HandsfreeCommon.h"
#include "Server/managers/Device.h"
#include "Server/platform/LogCategories.h"

namespace {

using handsfree::hfLog;

}  // namespace

const char* callSetupText(int32_t value) {
    switch (value) {
        case 0: return "none";
        case 1: return "incoming";
        case 2: return "outgoing";
        case 3: return "outgoing alert";
        default: return "unknown";
    }
}

const char* callHeldText(int32_t value) {
    switch (value) {
        case 0: return "none";
        case 1: return "held w/ active call(s)";
        case 2: return "held";
        default: return "unknown";
    }
}

const char* operatorModeText(int32_t mode) {
    static const char* const kModes[] = {"automatic", "manual", "deregister", "set format", "manual automatic"};
    return mode >= 0 && mode < 5 ? kModes[mode] : "unknown";
}

// Written out by hand because the mutex and the pending route change cannot be copied. The new
// object starts without a pending change: its timeout refers to the source object.
HandsfreeCallState::HandsfreeCallState(const HandsfreeCallState& o)
    : supportedFeatures(o.supportedFeatures),
      callHoldMask(o.callHoldMask),
      service(o.service),
      roaming(o.roaming),
      signal(o.signal),
      battery(o.battery),
      operatorStatus(o.operatorStatus),
      virtualCallActive(o.virtualCallActive),
      virtualCallEnding(o.virtualCallEnding),
      ignoreHangUp(o.ignoreHangUp),
      handsfreeDialPending(o.handsfreeDialPending),
      voiceSessionActive(o.voiceSessionActive),
      callPresent_(o.callPresent_),
      callHeld_(o.callHeld_),
      sentCalls_(o.sentCalls_),
      ringType_(o.ringType_),
      ringCount_(o.ringCount_),
      ringNumber_(o.ringNumber_),
      ringName_(o.ringName_) {
    // Locking needs a non-const mutex, hence the cast. The list and the setup value are copied
    // under one lock, so they belong together.
    auto& other = const_cast<HandsfreeCallState&>(o);
    MutexGuard g(other.lock_);
    calls_ = o.calls_;
    callSetup_ = o.callSetup_;
}

// Maps a percentage to steps of 20 starting at 1: 0 gives 1, 19 gives 1, 20 gives 2 and 99 gives
// 5. From 100 upwards the result is kMaxLevel, so larger inputs cannot exceed it.
uint8_t HandsfreeCallState::batteryLevel(uint8_t percent) {
    if (percent >= 100) return kMaxLevel;
    return static_cast<uint8_t>(percent / 20 + 1);
}

// Negative bars become 0 and anything above kMaxLevel becomes kMaxLevel, so the narrowing cast
// loses nothing.
uint8_t HandsfreeCallState::signalLevel(int32_t bars) {
    return static_cast<uint8_t>(std::clamp<int32_t>(bars, 0, kMaxLevel));
}

CallList HandsfreeCallState::getCallList() {
    MutexGuard g(lock_);
    return calls_;
}

void HandsfreeCallState::setCallList(const CallList& list) {
    MutexGuard g(lock_);
    calls_ = list;
}

// Returns true when the list is unchanged, not when it was stored. Comparing and storing happen
// under one lock. The size test must come first, because std::equal reads as many elements from
// `calls_` as `list` has.
bool HandsfreeCallState::updateCallList(const CallList& list) {
    MutexGuard g(lock_);
    // Equality covers the number's display form too: a changed formatting is a new list.
    const bool same = list.size() == calls_.size() &&
                      std::equal(list.begin(), list.end(), calls_.begin(),
                                 [](const BT::CallInfo& a, const BT::CallInfo& b) {
                                     return a == b && a.number.getFormatted() == b.number.getFormatted();
                                 });
    if (!same) calls_ = list;
    return same;
}

int32_t HandsfreeCallState::getCallSetup() {
    MutexGuard g(lock_);
    return callSetup_;
}

void HandsfreeCallState::setCallSetup(int32_t value) {
    MutexGuard g(lock_);
    callSetup_ = value;
}

// This and the helpers below each fetch a fresh copy, so two calls in a row may see different
// lists. Take getCallList() once when several answers have to agree.
bool HandsfreeCallState::hasIncomingCall() {
    return getCallList().hasIncoming();
}
bool HandsfreeCallState::hasWaitingCall() {
    return getCallList().hasWaiting();
}
bool HandsfreeCallState::hasAlertingCall() {
    return getCallList().hasAlerting();
}
bool HandsfreeCallState::hasDialingCall() {
    return getCallList().hasDialing();
}
size_t HandsfreeCallState::countActiveCalls() {
    return getCallList().countActive();
}
size_t HandsfreeCallState::countOutgoingCalls() {
    return getCallList().countOutgoing();
}
size_t HandsfreeCallState::countHeldCalls() {
    return getCallList().countHeld();
}

// Leaves the ring count alone; only clearRingState sets it back to 0.
void HandsfreeCallState::setRingState(const PhoneNumber& number, const std::string& name, int32_t type) {
    ringNumber_ = number;
    ringName_ = name;
    ringType_ = type;
}

void HandsfreeCallState::clearRingState() {
    ringType_ = 0;
    ringNumber_.reset();
    ringName_.clear();
    ringCount_ = 0;
}

void HandsfreeCallState::deletePending() {
    if (!pending_) return;
    platform::log::logDefault(hfLog(), "Deleting pending sco route change");
    pending_.reset();
}

void HandsfreeCallState::setPendingScoRouteChange(uint32_t dataSource, uint32_t reason, uint32_t sampleRate,
                                                  uint16_t handle, bool armCheck, const Scheduler& schedule) {
    platform::log::logDefault(hfLog(), "Set pending sco route change");
    deletePending();
    // Each record gets a new generation. If 4 is replaced by 5, the check armed for 4 finds 5 and
    // leaves it in place.
    pending_ = std::make_unique<ScoRouteChange>(ScoRouteChange{dataSource, reason, sampleRate, handle, ++generation_});
    // Without a check the record stays until it is cleared or replaced.
    if (!armCheck || !schedule) return;
    const uint64_t generation = pending_->generation;
    // The callback keeps `this`, so the object must outlive the timeout. The generation is
    // captured by value because the record may be gone by then.
    schedule(kRouteChangeTimeoutMs, [this, generation] {
        // A later setting has its own check; this one only cleans up the record it was armed for.
        if (!pending_ || pending_->generation != generation) return;
        platform::log::logError(hfLog(), "SCO disconnect stack event never fired, cleaning up route change state");
        deletePending();
    });
}

const ScoRouteChange* HandsfreeCallState::getPendingScoRouteChange() {
    platform::log::logDefault(hfLog(), "Getting pending sco route change %{public}s", pending_ ? "true" : "false");
    // Still owned here: the pointer is good only until the next set, clear or timeout. Null means
    // nothing is pending.
    return pending_.get();
}

void HandsfreeCallState::clearPendingScoRouteChange() {
    deletePending();
}

HandsfreeDeviceState::HandsfreeDeviceState(Device* device, uint16_t handle, const BD_ADDR& address)
    : device(device), handle(handle), address(address) {}

HandsfreeDeviceState::~HandsfreeDeviceState() = default;

// A missing device or missing defaults reads as false, so special handling applies only to units
// that are known to need it.
bool HandsfreeDeviceState::defaultsFlag(int bit) const {
    DeviceDefaults defaults;
    return device && device->getDeviceDefaults(defaults) && defaults.flag(bit);
}

bool HandsfreeDeviceState::isNoisyCarKit() const {
    return defaultsFlag(5);
}

bool HandsfreeDeviceState::needsAnswerWorkaround() const {
    return defaultsFlag(8);
}

int32_t HandsfreeDeviceState::getExtraDelayBeep() const {
    DeviceDefaults defaults;
    // 0, meaning no extra delay, also stands for a unit without a device or defaults.
    return device && device->getDeviceDefaults(defaults) ? defaults.extraDelayBeep : 0;
}
