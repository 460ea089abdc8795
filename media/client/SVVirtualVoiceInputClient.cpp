#include "media/client/SVVirtualVoiceInputClient.h"

#include <chrono>
#include <map>
#include <mutex>

#include "media/client/SVDefines.h"
#include "media/client/SVSharedService.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/tavel/Object.h"

using platform::tavel::Object;

namespace {

constexpr std::chrono::milliseconds kReplyTimeout{10000};

Object messageWithID(uint64_t id) {
    Object message = Object::dictionary();
    message.set(kSVTavelMessageIDKey, Object::uint64(id));
    return message;
}

int64_t errorOf(const Object& reply) {
    if (!reply.isDictionary()) return kSVErrorCodeTimedOut;
    return static_cast<int64_t>(reply.getUInt64(kSVTavelErrorCodeKey).value_or(kSVErrorCodeNoError));
}

std::mutex gCallbacksMutex;
std::map<uint32_t, uint64_t>& callbackTokens() {
    static auto* tokens = new std::map<uint32_t, uint64_t>();
    return *tokens;
}

}  // namespace

Object SVVirtualVoiceInputDeviceConnectedMessage(const SVVirtualVoiceInputDeviceDescriptor& descriptor) {
    Object message = messageWithID(kSVTavelVoiceInputDeviceConnectedMessage);
    message.set(kSVTavelVoiceInputDescriptorDataKey, Object::data(descriptor.externalRepresentation()));
    return message;
}

Object SVVirtualVoiceInputDeviceDisconnectedMessage(uint32_t deviceID) {
    Object message = messageWithID(kSVTavelVoiceInputDeviceDisconnectedMessage);
    message.set(kSVTavelVoiceInputDeviceIDKey, Object::uint64(deviceID));
    return message;
}

Object SVVirtualVoiceInputAudioDataMessage(uint32_t deviceID, const std::vector<uint8_t>& buffer,
                                           uint64_t time, float gain) {
    Object message = messageWithID(kSVTavelVoiceDataReceivedMessage);
    message.set(kSVTavelVoiceInputDeviceIDKey, Object::uint64(deviceID));
    message.set(kSVTavelVoiceDataKey, Object::data(buffer));
    message.set(kSVTavelVoiceDataTimeKey, Object::uint64(time));
    message.set(kSVTavelVoiceDataGainKey, Object::real(gain));
    return message;
}

uint32_t SVVirtualVoiceInputRegisterDevice(const SVVirtualVoiceInputDeviceDescriptor& descriptor,
                                           int64_t* error) {
    Object reply = SVGetSharedService()->sendMessageWithReplySync(
        SVVirtualVoiceInputDeviceConnectedMessage(descriptor), kReplyTimeout);
    int64_t code = errorOf(reply);
    uint64_t id = code == kSVErrorCodeNoError ? reply.getUInt64(kSVTavelVoiceInputDeviceIDKey).value_or(0) : 0;
    if (id == 0 && code == kSVErrorCodeNoError) code = kSVErrorCodeInvalidArgument;
    if (error) *error = code;
    return id <= UINT32_MAX ? static_cast<uint32_t>(id) : 0;
}

bool SVVirtualVoiceInputUnregisterDevice(uint32_t deviceID) {
    return errorOf(SVGetSharedService()->sendMessageWithReplySync(
               SVVirtualVoiceInputDeviceDisconnectedMessage(deviceID), kReplyTimeout)) == kSVErrorCodeNoError;
}

void SVVirtualVoiceInputProcessAudioData(uint32_t deviceID, const std::vector<uint8_t>& buffer, uint64_t time,
                                         float gain) {
    SVGetSharedService()->sendMessage(SVVirtualVoiceInputAudioDataMessage(deviceID, buffer, time, gain));
}

void SVVirtualVoiceInputSetRecordingStateCallback(uint32_t deviceID, std::shared_ptr<platform::queue::Queue> queue,
                                                  SVVirtualVoiceInputRecordingStateCallback callback) {
    auto& center = platform::notify::NotificationCenter::defaultCenter();
    std::lock_guard<std::mutex> lock(gCallbacksMutex);
    auto& tokens = callbackTokens();
    if (auto it = tokens.find(deviceID); it != tokens.end()) {
        center.removeObserver(it->second);
        tokens.erase(it);
    }
    if (!callback) return;
    tokens[deviceID] = center.addObserver(
        kSVVirtualVoiceInputRecordingStateDidChangeNotification, nullptr, std::move(queue),
        [deviceID, callback = std::move(callback)](const platform::notify::Notification& note) {
            if (note.userInfo.getUInt(kSVVirtualVoiceInputDeviceIDUserInfoKey).value_or(0) != deviceID) return;
            auto state = note.userInfo.getUInt(kSVVirtualVoiceInputRecordingStateUserInfoKey);
            if (state && *state <= UINT32_MAX) callback(static_cast<uint32_t>(*state));
        });
    SVGetSharedService()->connect();
}
