// The network indicators (service, roam, signal, battery) the gateway keeps for +CIND and sends
// as +CIEV, and its answers to AT+COPS? and AT+CNUM. The values come from the telephony
// manager's events, the battery from the system monitor.

#include <optional>

#include "Server/handsfree/ATPhonebook.h"
#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/handsfree/HandsfreeCommon.h"
#include "Server/platform/LogCategories.h"

namespace {

using handsfree::hfLog;
using handsfree::kHandlerOk;
using handsfree::kFailure;

// The longest operator name sent to a unit, in bytes.
constexpr uint32_t kMaxOperatorName = 16;
// Voice, the service of a +CNUM line.
constexpr OI_UINT8 kVoiceService = 4;

}  // namespace

void HandsfreeAGProfile::updateIndicators(std::optional<int32_t> signal, std::optional<uint8_t> batteryPercent,
                                          std::optional<RegistrationStatus> registration) {
    MutexGuard g(lock_);
    bool signalChanged = false, batteryChanged = false, serviceChanged = false, roamChanged = false;
    // Every value is held to its +CIND range: the AG layer refuses (or folds) any other.
    if (signal) {
        const uint8_t level = HandsfreeCallState::signalLevel(*signal);
        signalChanged = level != callState_.signal;
        callState_.signal = level;
    }
    if (batteryPercent) {
        const uint8_t level = HandsfreeCallState::batteryLevel(*batteryPercent);
        batteryChanged = level != callState_.battery;
        callState_.battery = level;
    }
    if (registration) {
        const uint8_t service = registration->registered ? 1 : 0;
        const uint8_t roam = registration->roaming ? 1 : 0;
        serviceChanged = service != callState_.service;
        roamChanged = roam != callState_.roaming;
        callState_.setRegistration(service, roam);
    }
    if (!signalChanged && !batteryChanged && !serviceChanged && !roamChanged) return;
    std::vector<uint16_t> handles;
    for (const auto& entry : deviceStates_) handles.push_back(entry.first);
    // Without a link, handle 0 only stores the values for the next unit's AT+CIND?.
    if (handles.empty()) handles.push_back(0);
    StackLockGuard stack;
    for (uint16_t h : handles) {
        if (signalChanged) OI_HandsfreeAG_SetSignalIndicator(h, callState_.signal);
        if (batteryChanged) OI_HandsfreeAG_SetBatteryIndicator(h, callState_.battery);
        if (serviceChanged) OI_HandsfreeAG_SetServiceIndicator(h, callState_.service);
        if (roamChanged) OI_HandsfreeAG_SetRoamIndicator(h, callState_.roaming);
    }
}

int HandsfreeAGProfile::sendNetworkOperator(uint16_t handle) {
    OperatorStatus status;
    {
        MutexGuard g(lock_);
        status = callState_.operatorStatus;
    }
    int32_t mode = status.mode;
    const char* modeText = nullptr;
    if (mode < 0 || mode > 4) {
        mode = 0;
    } else {
        modeText = operatorModeText(mode);
    }
    // IRA (the ASCII converter), at most 16 bytes.
    std::unique_ptr<TextConverter> converter = TextConverter::create(TextConverter::kASCII);
    converter->maximumLength = kMaxOperatorName;
    const std::string name = converter->convert(sanitizeUTF8(status.name)).value_or(std::string());
    platform::log::logDefault(hfLog(), "Network operator is \"%s\" and mode is %s", name.c_str(),
                              modeText ? modeText : "");
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_HandsfreeAG_SendOperatorName(handle, static_cast<OI_UINT8>(mode), name.empty() ? nullptr : name.c_str());
    }
    if (s != OI_OK) {
        platform::log::logError(hfLog(), "Failed to send network operator with result %{bluetooth:OI_STATUS}u", s);
        return kFailure;
    }
    return kHandlerOk;
}

int HandsfreeAGProfile::sendSubscriberNumber(uint16_t handle) {
    PhoneNumber number;
    TelephonyManager* t = TelephonyManager::instance();
    if (!t || t->getSubscriberNumber(&number) != kTelephonySuccess || number.getNumber().empty()) return kHandlerOk;
    // The device's own number: private.
    platform::log::logDefault(hfLog(), "Subscriber number is %{private}s and type of address is %d",
                              number.getNumber().c_str(), number.getType());
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_HandsfreeAG_SendSubscriberNumber(handle, number.getNumber().c_str(), number.getType(), kVoiceService);
    }
    if (s != OI_OK) {
        platform::log::logError(hfLog(), "Failed to send subscriber number with result %{bluetooth:OI_STATUS}u", s);
        return kFailure;
    }
    return kHandlerOk;
}

// ---- listeners -------------------------------------------------------------------------------

void HandsfreeAGProfile::Telephony::operatorStatusChanged() {
    OperatorStatus status;
    if (TelephonyManager::instance()->getOperatorStatus(&status) != kTelephonySuccess) {
        platform::log::logError(hfLog(), "getOperatorStatus failed");
        return;
    }
    // The answer to AT+COPS? reads these on the telephony queue: written under the lock.
    MutexGuard g(p_->lock_);
    p_->callState_.operatorStatus = status;
}

void HandsfreeAGProfile::Telephony::wirelessTechnologyChanged() {
    p_->computeSupportedFeatures();
    uint16_t features;
    uint8_t holdMask;
    {
        MutexGuard g(p_->lock_);
        features = p_->callState_.supportedFeatures;
        holdMask = p_->callState_.callHoldMask;
    }
    StackLockGuard stack;
    OI_HandsfreeAG_SetSupportedFeatures(features);
    OI_HandsfreeAG_SetCallHoldFeatures(holdMask);
}

void HandsfreeAGProfile::Telephony::registrationStatusChanged() {
    RegistrationStatus status;
    if (TelephonyManager::instance()->getRegistrationStatus(&status) != kTelephonySuccess) {
        platform::log::logError(hfLog(), "getRegistrationStatus failed");
        return;
    }
    p_->updateIndicators(std::nullopt, std::nullopt, status);
}

void HandsfreeAGProfile::Telephony::signalStrengthChanged(uint8_t strength) {
    p_->updateIndicators(strength, std::nullopt, std::nullopt);
}

void HandsfreeAGProfile::Telephony::transmitStateChanged(bool started) {
    // The cellular transmitter changes the coexistence picture: the streaming unit's ePA power
    // levels are set again for the new state (the policy itself stays as the audio start set it).
    HandsfreeAGProfile* p = p_;
    telephonyQueue().async([p, started] {
        if (Device* d = p->getStreamingDevice()) p->applyEpaPolicy(d, started ? 1 : 0, false);
    });
}

void HandsfreeAGProfile::Battery::batteryChanged(bool, uint8_t percent) {
    HandsfreeAGProfile* p = p_;
    telephonyQueue().async([p, percent] { p->updateIndicators(std::nullopt, percent, std::nullopt); });
}
