// What a hands-free unit asks beyond call control: placing calls (ATD with a number or a memory
// location, AT+BLDN), DTMF tones (AT+VTS), voice recognition (AT+BVRA) and the values of its HF
// indicators (AT+BIEV). Each runs on the telephony queue from the event dispatcher.

#include <string>

#include "Server/audio/RemoteClient.h"
#include "Server/handsfree/ATPhonebook.h"
#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/handsfree/HandsfreeAccessories.h"
#include "Server/handsfree/HandsfreeCommon.h"
#include "Server/managers/Device.h"
#include "Server/platform/LogCategories.h"

namespace {

using handsfree::hfLog;
using handsfree::describe;
using handsfree::kHandlerOk;
using handsfree::kFailure;
using handsfree::kUnsupported;
using handsfree::kInvalidIndex;
using handsfree::kMemoryFailure;
using handsfree::kInvalidDialString;

constexpr int kServiceEventVoiceRecognitionStart = 103;
constexpr int kServiceEventVoiceRecognitionEnd = 104;
constexpr int kServiceEventEnhancedSafetyOn = 105;
constexpr int kServiceEventEnhancedSafetyOff = 106;

// The local key tones of the system-sound service: 1200 + digit, 1210 "*", 1211 "#".
int keyToneSound(uint8_t tone) {
    if (tone >= '0' && tone <= '9') return 1200 + (tone - '0');
    return tone == '*' ? 1210 : 1211;
}

// The first number of the contact at a memory location of the unit's phonebook (none without a
// phonebook provider).
bool speedDialNumber(Device* device, uint32_t location, PhoneNumber* out) {
    if (!device) return false;
    auto entry = PhonebookSource(device).getSpeedDialEntry(location);
    if (!entry || entry->numbers.empty()) return false;
    *out = PhoneNumber(entry->numbers[0].number);
    return true;
}

}  // namespace

int HandsfreeAGProfile::handleDialingEvent(const OI_HANDSFREE_AG_EVENT& e, Device* device) {
    const std::string name = describe(device);
    int result = kUnsupported;
    switch (e.event) {
        case OI_HFAG_EVENT_DIAL: {
            platform::log::logDefault(hfLog(), "Received dial event from device %{private}s", name.c_str());
            const char* text = reinterpret_cast<const char*>(e.a1);
            const PhoneNumber number(text);
            // A text that keeps no dial character is no number either (the unit's characters are
            // what is invalid).
            if (!text || !*text || number.isEmpty()) {
                platform::log::logError(hfLog(), "Dial failed as no number was provided");
                return kInvalidDialString;
            }
            result = dialNumber(e.handle, number);
            break;
        }
        case OI_HFAG_EVENT_DIAL_MEMORY:
            platform::log::logDefault(hfLog(), "Received memory dial event from device %{private}s", name.c_str());
            result = memoryDial(e.handle, static_cast<uint32_t>(e.a1));
            break;
        case OI_HFAG_EVENT_REDIAL:
            platform::log::logDefault(hfLog(), "Received redial event from device %{private}s", name.c_str());
            result = redial(e.handle);
            break;
        case OI_HFAG_EVENT_DTMF:
            platform::log::logDefault(hfLog(), "Received DTMF generation event from device %{private}s", name.c_str());
            return sendDtmf(static_cast<uint8_t>(e.a1));
        default:
            platform::log::logDefault(hfLog(),
                                      "Received unhandled handsfree dialing event from stack (%d) for device %{private}s",
                                      e.event, name.c_str());
            return kUnsupported;
    }
    if (result == kHandlerOk) RemoteClient::instance()->setCallActive(true);
    return result;
}

int HandsfreeAGProfile::dialNumber(uint16_t handle, const PhoneNumber& number) {
    MutexGuard g(lock_);
    if (callState_.voiceSessionActive) {
        callState_.voiceSessionActive = false;
        for (auto& [h, state] : deviceStates_) exitVoiceRecognition(h, state.get());
    }
    TelephonyManager* t = TelephonyManager::instance();
    if (!t || t->dialNumber(number, getAudioDeviceUID(handle)) != 0) return kFailure;
    callState_.handsfreeDialPending = true;
    return kHandlerOk;
}

int HandsfreeAGProfile::memoryDial(uint16_t handle, uint32_t location) {
    PhoneNumber number;
    if (!speedDialNumber(getDeviceForHandle(handle), location, &number) || number.isEmpty()) {
        platform::log::logError(hfLog(), "Could not open memory dial AB");
        return kInvalidIndex;
    }
    return dialNumber(handle, number);
}

int HandsfreeAGProfile::redial(uint16_t handle) {
    MutexGuard g(lock_);
    TelephonyManager* t = TelephonyManager::instance();
    if (!t || t->redialLastNumber(getAudioDeviceUID(handle)) != 0) {
        platform::log::logError(hfLog(), "Failed to redial last call");
        return kMemoryFailure;
    }
    return kHandlerOk;
}

int HandsfreeAGProfile::sendDtmf(uint8_t tone) {
    const bool valid = (tone >= '0' && tone <= '9') || tone == '*' || tone == '#';
    if (!valid) {
        platform::log::logError(hfLog(), "Received invalid DTMF tone %c", tone);
        return kFailure;
    }
    platform::log::logDefault(hfLog(), "Playing DTMF tone %c", tone);
    // No system-sound service here to play the local key tone: its sound is logged.
    platform::log::logDefault(hfLog(), "Key tone sound %d", keyToneSound(tone));
    TelephonyManager* t = TelephonyManager::instance();
    return t && t->sendDTMFTone(tone) == 0 ? kHandlerOk : kFailure;
}

int HandsfreeAGProfile::voiceRecognitionRequest(uint16_t handle, uint32_t value) {
    MutexGuard g(lock_);
    Device* device = getDeviceForHandle(handle);
    const bool start = value == 1;
    platform::log::logDefault(hfLog(), "Received '%{public}s voice command' event for device %{public}s",
                              start ? "start" : "end", describe(device).c_str());
    // Only a start is refused: a unit must always be able to end its session.
    if (start && (callState_.getCallPresent() || !callState_.isCallSetup(0))) {
        platform::log::logDefault(hfLog(), "Call in progress, denying voice rec session.");
        return kFailure;
    }
    notifyServiceEvent(device, start ? kServiceEventVoiceRecognitionStart : kServiceEventVoiceRecognitionEnd, 0);
    HandsfreeDeviceState* state = getDeviceStateForHandle(handle);
    if (!state) {
        platform::log::logError(hfLog(), "Device state is null, not setting voice command to %{public}s",
                                start ? "enabled" : "disabled");
        return kFailure;
    }
    state->setVoiceRecognitionActive(start);
    // Ending the session leaves it not started by anyone.
    if (start) state->voiceRecognitionStartedByUnit = true;
    return kHandlerOk;
}

int HandsfreeAGProfile::hfIndicatorValue(uint16_t handle, uint32_t assignedNumber, uint32_t value) {
    Device* device = getDeviceForHandle(handle);
    switch (assignedNumber) {
        case 1:
            platform::log::logDefault(hfLog(), "Received enhanced safety HF indicator with value: %d",
                                      static_cast<int>(value));
            notifyServiceEvent(device, value != 0 ? kServiceEventEnhancedSafetyOn : kServiceEventEnhancedSafetyOff, 0);
            return kHandlerOk;
        case 2: {
            platform::log::logDefault(hfLog(), "Received battery level HF indicator with value: %d",
                                      static_cast<int>(value));
            // A level is a percentage: anything above 100 is no level the accessories could show.
            if (value > 100 || !device) {
                platform::log::logError(hfLog(), "Received invalid battery level HF indicator value: %u", value);
                return kFailure;
            }
            device->setBatteryLevel(static_cast<int>(value));
            const int r = handsfreeAccessoryPeers().batteryLevelChanged(device);
            // No client listening is no failure of the report: the level is stored and published.
            return r == 0 || r == kAccessoryNoListeners ? kHandlerOk : kFailure;
        }
        default:
            platform::log::logError(hfLog(), "Received invalid HF indicator assigned number: %d",
                                    static_cast<int>(assignedNumber));
            return kFailure;
    }
}
