#include "Server/handsfree/Communicator.h"

#include "Server/core/TextUtilities.h"
#include "Server/core/WorkQueue.h"
#include "Server/handsfree/CallHistoryClient.h"
#include "Server/platform/LogCategories.h"
#include "platform/telephony/CallService.h"

using platform::log::logDebug;
using platform::log::logDefault;
using platform::log::logError;
using platform::telephony::CallRecord;
namespace tel = platform::telephony;

namespace {

platform::log::Log* telephonyLog() {
    return logHandle(LogCategory::Telephony);
}

bool appearsToBeEmailAddress(const std::string& handle) {
    return handle.find('@') != std::string::npos;
}

const CallRecord* first(const std::vector<CallRecord>& calls, int64_t status) {
    for (const auto& c : calls)
        if (c.status == status) return &c;
    return nullptr;
}

}  // namespace

Communicator::Communicator() : alive_(std::make_shared<bool>(true)) {}

Communicator::~Communicator() {
    invalidate();
}

void Communicator::initWithDelegate(Delegate* delegate) {
    setDelegate(delegate);
    auto queue = telephonyQueue().queue();
    std::weak_ptr<bool> alive = alive_;
    cvCallCenter_ = std::make_shared<tel::CallCenter>(queue, [this, alive](const std::string& uuid) {
        if (alive.lock()) _handleCVCallCenterCallStatusChangedNotification(uuid);
    });
    _updateCalls();
    fxServerConnection_ = std::make_shared<tel::CellularConnection>(
        queue, [this, alive](const std::string& name, const platform::tavel::Object& info) {
            if (alive.lock()) _handleFXNotification(name, info);
        });
}

void Communicator::invalidate() {
    setDelegate(nullptr);
    if (cvCallCenter_) cvCallCenter_->invalidate();
    if (fxServerConnection_) fxServerConnection_->invalidate();
    // A notification already on the telephony queue must not find this object half gone.
    auto queue = telephonyQueue().queue();
    if (queue && platform::queue::Queue::current() != queue) telephonyQueue().sync([] {});
}

CallList Communicator::calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
}

void Communicator::setCalls(const CallList& calls) {
    std::lock_guard<std::mutex> lock(m_);
    calls_ = calls;
}

Delegate* Communicator::delegate() const {
    std::lock_guard<std::mutex> lock(m_);
    return delegate_;
}

void Communicator::setDelegate(Delegate* delegate) {
    std::lock_guard<std::mutex> lock(m_);
    delegate_ = delegate;
}

void Communicator::_handleCVCallCenterCallStatusChangedNotification(const std::string& callUuid) {
    if (!delegate()) return;
    if (callUuid.empty()) {
        _handleCallCenterLinkUp();
        return;
    }
    logDefault(telephonyLog(), "Received 'call status changed' notification");
    const UUID identifier = UUID::parse(callUuid).value_or(UUID());
    std::weak_ptr<bool> alive = alive_;
    telephonyQueue().async([this, alive, identifier] {
        if (!alive.lock()) return;
        _updateCalls();
        if (Delegate* d = delegate()) d->callStatusChanged(identifier);
    });
}

void Communicator::_handleCallCenterLinkUp() {
    // The call service (re)started or came up late: calls may have come, changed or gone
    // unannounced; every call that differs is told as changed.
    std::weak_ptr<bool> alive = alive_;
    telephonyQueue().async([this, alive] {
        if (!alive.lock()) return;
        const CallList before = calls();
        _updateCalls();
        const CallList after = calls();
        std::vector<UUID> changed;
        for (const auto& c : after) {
            size_t at = before.findByIdentifier(c.identifier);
            if (at == before.size() || before[at].statesDiffer(c) || !(before[at].number == c.number))
                changed.push_back(c.identifier);
        }
        for (const auto& c : before)
            if (after.findByIdentifier(c.identifier) == after.size()) changed.push_back(c.identifier);
        for (const auto& id : changed)
            if (Delegate* d = delegate()) d->callStatusChanged(id);
    });
}

void Communicator::_handleFXNotification(const std::string& name, const platform::tavel::Object& info) {
    Delegate* d = delegate();
    if (!d) return;
    if (name == tel::kSignalStrengthChanged) {
        logDebug(telephonyLog(), "Received 'signal strength changed' notification");
        d->signalStrengthChanged(static_cast<uint8_t>(info.getInt64("kGraded").value_or(0)));
    } else if (name == tel::kTransmitStateChanged) {
        logDebug(telephonyLog(), "Received 'cellular transmit state changed' notification");
        d->transmitStateChanged(info.getString("kState").value_or("") == "started");
    } else if (name == tel::kOperatorNameChanged) {
        logDebug(telephonyLog(), "Received 'operator name changed' notification");
        d->operatorStatusChanged();
    } else if (name == tel::kNetworkSelected || name == tel::kNetworkSelectFailed ||
               name == tel::kNetworkReselect) {
        logDebug(telephonyLog(), "Received 'network selection changed' notification");
        d->operatorStatusChanged();
        d->registrationStatusChanged();
    } else if (name == tel::kRegistrationStatusChanged) {
        logDebug(telephonyLog(), "Received 'registration status changed' notification");
        d->registrationStatusChanged();
    } else if (name == tel::kCallCapabilitiesChanged) {
        logDebug(telephonyLog(), "Received 'call capabilities changed' notification");
        d->wirelessTechnologyChanged();
    }
}

CallList Communicator::callListFromRecords(const std::vector<CallRecord>& current, const CallList& previous) {
    CallList updated;
    for (const CallRecord& call : current) {
        // A call without a readable identifier cannot be named back to the service, and the
        // null identifier is the virtual call's: such a call is not listed.
        auto identifier = UUID::parse(call.uuid);
        if (!identifier || identifier->isNull()) continue;
        BT::CallInfo info(*identifier);
        // A service that lists one call twice still has one call: a second entry would take
        // the first's index on the next refresh, and the headset could not tell them apart.
        if (updated.findByIdentifier(info.identifier) < updated.size()) continue;
        const size_t at = previous.findByIdentifier(info.identifier);
        const BT::CallInfo* before = at < previous.size() ? &previous[at] : nullptr;
        switch (call.status) {
            case 0:
            case tel::kCallStatusEnded:
                continue;
            case tel::kCallStatusActive:
                info.state =
                    current.size() < 2 || call.connected ? BT::kCallStateActive : BT::kCallStateWaiting;
                break;
            case tel::kCallStatusHeld:
                info.state = BT::kCallStateHeld;
                break;
            case tel::kCallStatusSending:
                info.state = call.invitationSent ? BT::kCallStateAlerting : BT::kCallStateDialing;
                break;
            case tel::kCallStatusIncoming:
                info.state = current.size() == 1 ? BT::kCallStateIncoming : BT::kCallStateWaiting;
                break;
            case tel::kCallStatusEnding:
                // An ending call stays as it was while it is the only one.
                if (current.size() != 1 || !before) continue;
                info.state = before->state;
                break;
            default:
                info.state = BT::kCallStateUndetermined;
        }
        if (before) info.index = before->index;
        info.outgoing = call.outgoing;
        info.conferenced = call.conferenced;
        if (!call.handle.empty()) {
            if (!appearsToBeEmailAddress(call.handle)) info.number = PhoneNumber(call.handle);
            if (before && before->number == info.number)
                info.name = before->name;
            else if (!call.displayName.empty())
                info.name = sanitizeUTF8(call.displayName);
        }
        updated.add(info);
    }
    for (auto& c : updated.fCalls)
        if (c.index == 0) c.index = updated.nextFreeIndex();
    return updated;
}

void Communicator::_updateCalls() {
    if (!cvCallCenter_) return;
    const std::vector<CallRecord> current = cvCallCenter_->currentCalls().value_or(std::vector<CallRecord>{});
    logDebug(telephonyLog(), "Current CV call(s): %zu", current.size());
    const CallList updated = callListFromRecords(current, calls());
    // Numbers and names are the user's: private in the log.
    logDefault(telephonyLog(), "Updated call(s): %{private}s", updated.describeCallList().c_str());
    setCalls(updated);
}

// ---- Call control --------------------------------------------------------------------------

int32_t Communicator::_answerCall(const CallRecord& call, const std::string& uid, int64_t behavior) {
    cvCallCenter_->answer(call.uuid, uid, behavior);
    return kTelephonySuccess;
}

namespace {
std::vector<CallRecord> callsOf(const std::shared_ptr<tel::CallCenter>& center) {
    if (!center) return {};
    return center->currentCalls().value_or(std::vector<CallRecord>{});
}
}  // namespace

int32_t Communicator::answerIncomingCall(const std::string& uid) {
    const auto calls = callsOf(cvCallCenter_);
    if (const CallRecord* c = first(calls, tel::kCallStatusIncoming)) {
        logDefault(telephonyLog(), "Found incoming CV call to answer: %{public}s", c->uuid.c_str());
        return _answerCall(*c, uid, 0);
    }
    logError(telephonyLog(), "No incoming call to answer");
    return kTelephonyNoCallInState;
}

int32_t Communicator::rejectIncomingCall() {
    const auto calls = callsOf(cvCallCenter_);
    if (const CallRecord* c = first(calls, tel::kCallStatusIncoming)) {
        logDefault(telephonyLog(), "Found incoming CV call to reject: %{public}s", c->uuid.c_str());
        cvCallCenter_->disconnect(c->uuid);
        return kTelephonySuccess;
    }
    logError(telephonyLog(), "No incoming call to reject");
    return kTelephonyNoCallInState;
}

int32_t Communicator::hangupActiveCall() {
    const auto calls = callsOf(cvCallCenter_);
    if (const CallRecord* c = first(calls, tel::kCallStatusSending)) {
        logDefault(telephonyLog(), "Found sending CV call to disconnect: %{public}s", c->uuid.c_str());
        cvCallCenter_->disconnect(c->uuid);
        return kTelephonySuccess;
    }
    if (const CallRecord* c = first(calls, tel::kCallStatusActive)) {
        logDefault(telephonyLog(), "Found active CV calls to disconnect: %{public}s", c->uuid.c_str());
        cvCallCenter_->disconnectCurrentCallAndActivateHeld();
        return kTelephonySuccess;
    }
    logError(telephonyLog(), "No active call to disconnect");
    return kTelephonyNoCallInState;
}

int32_t Communicator::releaseHeldCalls() {
    bool any = false;
    for (const auto& c : callsOf(cvCallCenter_)) {
        if (c.status != tel::kCallStatusHeld) continue;
        logDefault(telephonyLog(), "Found held CV call to disconnect: %{public}s", c.uuid.c_str());
        cvCallCenter_->disconnect(c.uuid);
        any = true;
    }
    if (any) return kTelephonySuccess;
    logError(telephonyLog(), "No held call to disconnect");
    return kTelephonyNoCallInState;
}

int32_t Communicator::releaseActiveCalls(const std::string& uid) {
    const auto calls = callsOf(cvCallCenter_);
    if (const CallRecord* c = first(calls, tel::kCallStatusIncoming)) {
        logDefault(telephonyLog(), "Found incoming CV call to answer: %{public}s", c->uuid.c_str());
        return _answerCall(*c, uid, 0);
    }
    if (const CallRecord* c = first(calls, tel::kCallStatusActive)) {
        logDefault(telephonyLog(), "Found active CV calls to disconnect: %{public}s", c->uuid.c_str());
        cvCallCenter_->disconnectCurrentCallAndActivateHeld();
        return kTelephonySuccess;
    }
    logError(telephonyLog(), "No active call to disconnect");
    return kTelephonyNoCallInState;
}

int32_t Communicator::holdActiveCalls(const std::string& uid) {
    const auto calls = callsOf(cvCallCenter_);
    if (const CallRecord* c = first(calls, tel::kCallStatusIncoming)) {
        const int64_t behavior = cvCallCenter_->canHoldAndAnswer() ? 2 : 0;
        logDefault(telephonyLog(), "Found incoming CV call to answer %{public}s with behavior %ld",
                   c->uuid.c_str(), static_cast<long>(behavior));
        return _answerCall(*c, uid, behavior);
    }
    const CallRecord* active = first(calls, tel::kCallStatusActive);
    const CallRecord* held = first(calls, tel::kCallStatusHeld);
    if (active && held) {
        logDefault(telephonyLog(), "Swapping CV calls");
        cvCallCenter_->swap();
        return kTelephonySuccess;
    }
    if (held) {
        logDefault(telephonyLog(), "Found held CV call to resume: %{public}s", held->uuid.c_str());
        cvCallCenter_->unhold(held->uuid);
        return kTelephonySuccess;
    }
    if (active) {
        logDefault(telephonyLog(), "Found active CV call to hold: %{public}s", active->uuid.c_str());
        if (!active->supportsHolding) {
            logError(telephonyLog(), "The CV call doesn't support holding");
            return kTelephonyPlatformFailed;
        }
        cvCallCenter_->hold(active->uuid);
        return kTelephonySuccess;
    }
    logError(telephonyLog(), "No call to hold or resume");
    return kTelephonyNoCallInState;
}

int32_t Communicator::addHeldCall() {
    const auto calls = callsOf(cvCallCenter_);
    const CallRecord* held = first(calls, tel::kCallStatusHeld);
    const CallRecord* active = first(calls, tel::kCallStatusActive);
    if (held)
        logDefault(telephonyLog(), "Found held CV call to create a conference: %{public}s",
                   held->uuid.c_str());
    if (active)
        logDefault(telephonyLog(), "Found active CV call to create a conference: %{public}s",
                   active->uuid.c_str());
    if (!held || !active) {
        logError(telephonyLog(), "No held and active calls to create a conference");
        return kTelephonyNoCallInState;
    }
    if (!held->supportsGrouping || !active->supportsGrouping) {
        logError(telephonyLog(), "The CV calls don't support grouping");
        return kTelephonyPlatformFailed;
    }
    cvCallCenter_->group(held->uuid, active->uuid);
    return kTelephonySuccess;
}

int32_t Communicator::releaseCall(const UUID& identifier) {
    auto call = cvCallCenter_ ? cvCallCenter_->callWithUUID(identifier.string()) : std::nullopt;
    if (!call) {
        logError(telephonyLog(), "No call to disconnect");
        return kTelephonyNoSuchCall;
    }
    logDefault(telephonyLog(), "Found CV call to disconnect: %{public}s", call->uuid.c_str());
    cvCallCenter_->disconnect(call->uuid);
    const auto calls = callsOf(cvCallCenter_);
    if (const CallRecord* held = first(calls, tel::kCallStatusHeld)) {
        logDefault(telephonyLog(), "Found held CV call to resume: %{public}s", held->uuid.c_str());
        cvCallCenter_->unhold(held->uuid);
    }
    return kTelephonySuccess;
}

int32_t Communicator::privateConference(const UUID& identifier) {
    auto call = cvCallCenter_ ? cvCallCenter_->callWithUUID(identifier.string()) : std::nullopt;
    if (!call) {
        logError(telephonyLog(), "No call to leave the conference");
        return kTelephonyNoSuchCall;
    }
    logDefault(telephonyLog(), "Found CV call to leave the conference: %{public}s", call->uuid.c_str());
    if (!call->conferenced) {
        logError(telephonyLog(), "The CV call isn't conferenced");
        return kTelephonyNoSuchCall;
    }
    if (!call->supportsUngrouping) {
        logError(telephonyLog(), "The CV call doesn't support ungrouping");
        return kTelephonyPlatformFailed;
    }
    cvCallCenter_->ungroup(call->uuid);
    return kTelephonySuccess;
}

int32_t Communicator::sendDTMFTone(uint8_t key) {
    const auto calls = callsOf(cvCallCenter_);
    const CallRecord* active = first(calls, tel::kCallStatusActive);
    if (!active || !active->supportsDTMF || !cvCallCenter_->playDTMF(active->uuid, key)) {
        logError(telephonyLog(), "Failed to play DMTF tone");
        return kTelephonyNoCallInState;
    }
    return kTelephonySuccess;
}

int32_t Communicator::enableEchoCancellationNoiseReduction(bool on) {
    if (!fxServerConnection_ || !fxServerConnection_->setEchoCancellationNoiseReduction(on)) {
        logError(telephonyLog(), "Failed to %{public}s EC/NR", on ? "enable" : "disable");
        return kTelephonyPlatformFailed;
    }
    return kTelephonySuccess;
}

// ---- Dialling --------------------------------------------------------------------------------

int32_t Communicator::dialNumber(const PhoneNumber& number, const std::string& uid) {
    return _dialNumber(number.getFormatted(), uid, "");
}

int32_t Communicator::_dialNumber(const std::string& number, const std::string& uid,
                                  const std::string& providerIdentifier) {
    // Only dial characters reach the call centre, whatever the number came from.
    if (number.empty() || PhoneNumber(number).getFormatted() != number || !cvCallCenter_) {
        logError(telephonyLog(), "Not a number to dial");
        return kTelephonyPlatformFailed;
    }
    logDebug(telephonyLog(), "Dialing '%{private}s' with CV provider %{public}s", number.c_str(),
             providerIdentifier.empty() ? "telephony" : providerIdentifier.c_str());
    cvCallCenter_->dial(number, uid, providerIdentifier);
    return kTelephonySuccess;
}

int32_t Communicator::redialLastNumberWithUid(const std::string& uid) {
    std::unique_ptr<RecentCall> last;
    {
        CallHistoryClient history(kCallHistoryOutgoing, 0, 1);
        if (history.getSize() != 0) last = history.getRecentCall(0);
    }
    if (!last) {
        logDefault(telephonyLog(), "Outgoing call history is empty");
        return kTelephonyNothingToRedial;
    }
    // The history's caller id is outside text: dialled only as the dial characters it holds.
    const PhoneNumber number(last->callerId);
    if (number.isEmpty()) {
        logDefault(telephonyLog(), "Outgoing call history is empty");
        return kTelephonyNothingToRedial;
    }
    return _dialNumber(number.getFormatted(), uid, last->providerIdentifier);
}

// ---- Virtual call ------------------------------------------------------------------------------

int32_t Communicator::addVirtualCall() {
    const UUID null;
    CallList list = calls();
    if (list.findByIdentifier(null) < list.size()) {
        logError(telephonyLog(), "A virtual call already exists");
        return kTelephonyNoSuchCall;
    }
    BT::CallInfo call(null);
    call.index = 1;
    call.state = BT::kCallStateVirtual;
    call.outgoing = true;
    call.number = PhoneNumber(_myNumber());
    call.name = localizedString("MY_NUMBER", "My Number");
    if (!list.empty()) {
        logError(telephonyLog(),
                 "Adding virtual call to unempty call list - this will likely cause call state issues");
        list.clear();
    }
    list.add(call);
    setCalls(list);
    return kTelephonySuccess;
}

int32_t Communicator::removeVirtualCall() {
    CallList list = calls();
    const size_t at = list.findByIdentifier(UUID());
    if (at >= list.size()) {
        logError(telephonyLog(), "A virtual call doesn't exist");
        return kTelephonyNoSuchCall;
    }
    list.remove(at);
    setCalls(list);
    return kTelephonySuccess;
}

// ---- Queries ---------------------------------------------------------------------------------

bool Communicator::supports3WC() {
    // Three-way calling is offered only when the platform says three parties are allowed.
    if (!fxServerConnection_) return false;
    auto type = fxServerConnection_->conferenceCallType();
    return type && *type == "3Party";
}

int32_t Communicator::getCurrentCalls(CallList* out) {
    *out = calls();
    return kTelephonySuccess;
}

int32_t Communicator::getOperatorStatus(OperatorStatus* out) {
    auto op = fxServerConnection_ ? fxServerConnection_->operatorStatus() : std::nullopt;
    if (!op) {
        logError(telephonyLog(), "Could not get the operator status");
        return kTelephonyPlatformFailed;
    }
    out->mode = op->manualSelection ? 1 : 0;
    out->name = op->name;
    return kTelephonySuccess;
}

int32_t Communicator::getRegistrationStatus(RegistrationStatus* out) {
    auto status = fxServerConnection_ ? fxServerConnection_->registrationStatus() : std::nullopt;
    if (!status) {
        logError(telephonyLog(), "Could not get the registration status");
        return kTelephonyPlatformFailed;
    }
    out->registered = *status == "home" || *status == "roaming";
    out->roaming = *status == "roaming";
    return kTelephonySuccess;
}

int32_t Communicator::getSignalStrength(int32_t* out, int32_t mode) {
    auto signal = fxServerConnection_ ? fxServerConnection_->signalStrength() : std::nullopt;
    if (!signal) {
        logError(telephonyLog(), "Could not get the signal strength");
        return kTelephonyPlatformFailed;
    }
    if (mode == 1) *out = static_cast<int32_t>(signal->rssi);
    if (mode == 2) *out = static_cast<int32_t>(signal->bars);
    if (mode == 0) *out = static_cast<int32_t>(signal->graded);
    return kTelephonySuccess;
}

std::string Communicator::_myNumber() {
    if (!fxServerConnection_) return {};
    for (int slot = 0; slot < 4; ++slot) {
        auto number = fxServerConnection_->phoneNumber(slot);
        if (number && !number->empty()) return *number;
    }
    return {};
}

std::string Communicator::myNumber() {
    Communicator temporary;
    temporary.fxServerConnection_ = std::make_shared<tel::CellularConnection>(
        platform::queue::Queue::createSerial("com.zelko.bluetooth.communicator"), nullptr);
    return temporary._myNumber();
}

int32_t Communicator::getSubscriberNumber(PhoneNumber* out) {
    const std::string number = _myNumber();
    if (number.empty()) {
        logError(telephonyLog(), "Could not get the subscriber number");
        return kTelephonyPlatformFailed;
    }
    *out = PhoneNumber(number);
    return kTelephonySuccess;
}

int32_t Communicator::getMobileSubscriberIdentity(std::string* out) {
    auto id = fxServerConnection_ ? fxServerConnection_->subscriberId() : std::nullopt;
    if (!id) {
        logError(telephonyLog(), "Could not get the IMSI");
        return kTelephonyPlatformFailed;
    }
    *out = *id;
    return kTelephonySuccess;
}

int32_t Communicator::getMobileEquipmentIdentity(std::string* out) {
    auto id = fxServerConnection_ ? fxServerConnection_->mobileId() : std::nullopt;
    if (!id) {
        logError(telephonyLog(), "Could not get the IMEI");
        return kTelephonyPlatformFailed;
    }
    *out = *id;
    return kTelephonySuccess;
}

int32_t Communicator::getCountryCode(std::string* out) {
    auto code = fxServerConnection_ ? fxServerConnection_->countryCode() : std::nullopt;
    if (!code) {
        logError(telephonyLog(), "Could not get the IMCC");
        return kTelephonyPlatformFailed;
    }
    *out = code->second;
    return kTelephonySuccess;
}

int32_t Communicator::getTransmitState(bool* out) {
    auto started = fxServerConnection_ ? fxServerConnection_->transmitStarted() : std::nullopt;
    if (!started) {
        logError(telephonyLog(), "Could not get the Tx state");
        return kTelephonyPlatformFailed;
    }
    *out = *started;
    return kTelephonySuccess;
}

// ---- CommunicatorBridge ----------------------------------------------------------------------

CommunicatorBridge::CommunicatorBridge(Delegate* delegate) : communicator_(std::make_unique<Communicator>()) {
    communicator_->initWithDelegate(delegate);
}

CommunicatorBridge::~CommunicatorBridge() {
    communicator_->invalidate();
}

std::unique_ptr<CommunicatorBridge> CommunicatorBridge::create(Delegate* delegate) {
    return std::make_unique<CommunicatorBridge>(delegate);
}

bool CommunicatorBridge::supports3WC() {
    return communicator_->supports3WC();
}
int32_t CommunicatorBridge::answerIncomingCall(const std::string& uid) {
    return communicator_->answerIncomingCall(uid);
}
int32_t CommunicatorBridge::rejectIncomingCall() {
    return communicator_->rejectIncomingCall();
}
int32_t CommunicatorBridge::hangupActiveCall() {
    return communicator_->hangupActiveCall();
}
int32_t CommunicatorBridge::releaseHeldCalls() {
    return communicator_->releaseHeldCalls();
}
int32_t CommunicatorBridge::releaseActiveCalls(const std::string& uid) {
    return communicator_->releaseActiveCalls(uid);
}
int32_t CommunicatorBridge::holdActiveCalls(const std::string& uid) {
    return communicator_->holdActiveCalls(uid);
}
int32_t CommunicatorBridge::addHeldCall() {
    return communicator_->addHeldCall();
}
int32_t CommunicatorBridge::releaseCall(const UUID& identifier) {
    return communicator_->releaseCall(identifier);
}
int32_t CommunicatorBridge::privateConference(const UUID& identifier) {
    return communicator_->privateConference(identifier);
}
int32_t CommunicatorBridge::dialNumber(const PhoneNumber& number, const std::string& uid) {
    return communicator_->dialNumber(number, uid);
}
int32_t CommunicatorBridge::redialLastNumberWithUid(const std::string& uid) {
    return communicator_->redialLastNumberWithUid(uid);
}
int32_t CommunicatorBridge::sendDTMFTone(uint8_t key) {
    return communicator_->sendDTMFTone(key);
}
int32_t CommunicatorBridge::enableEchoCancellationNoiseReduction(bool on) {
    return communicator_->enableEchoCancellationNoiseReduction(on);
}
int32_t CommunicatorBridge::addVirtualCall() {
    return communicator_->addVirtualCall();
}
int32_t CommunicatorBridge::removeVirtualCall() {
    return communicator_->removeVirtualCall();
}
int32_t CommunicatorBridge::getCurrentCalls(CallList* out) {
    return communicator_->getCurrentCalls(out);
}
int32_t CommunicatorBridge::getOperatorStatus(OperatorStatus* out) {
    return communicator_->getOperatorStatus(out);
}
int32_t CommunicatorBridge::getRegistrationStatus(RegistrationStatus* out) {
    return communicator_->getRegistrationStatus(out);
}
int32_t CommunicatorBridge::getSignalStrength(int32_t* out, int32_t mode) {
    return communicator_->getSignalStrength(out, mode);
}
int32_t CommunicatorBridge::getSubscriberNumber(PhoneNumber* out) {
    return communicator_->getSubscriberNumber(out);
}
int32_t CommunicatorBridge::getMobileSubscriberIdentity(std::string* out) {
    return communicator_->getMobileSubscriberIdentity(out);
}
int32_t CommunicatorBridge::getMobileEquipmentIdentity(std::string* out) {
    return communicator_->getMobileEquipmentIdentity(out);
}
int32_t CommunicatorBridge::getCountryCode(std::string* out) {
    return communicator_->getCountryCode(out);
}
int32_t CommunicatorBridge::getTransmitState(bool* out) {
    return communicator_->getTransmitState(out);
}
