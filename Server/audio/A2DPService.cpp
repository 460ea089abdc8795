/*
 * Presents the A2DP profile as a service and judges whether a device can be an audio sink. SDP
 * records are consulted first, then the extended inquiry response, and the class match alone falls
 * back on the class of device. It also takes one custom property, a channel map in text form,
 * which is parsed and passed to the host controller interface under the stack lock.
 */
#include "Server/audio/A2DPService.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Server/audio/A2DPProfile.h"
#include "Server/audio/A2DPProfileInternal.h"
#include "Server/managers/ServiceManager.h"
#include "stack/classic/devmgr_eir.h"
#include "stack/hci/hci_api.h"
#include "stack/profiles/sdp_dataelem.h"

namespace {

using namespace a2dpprofile;

constexpr OI_DATAELEM kAudioSinkUuid = OI_ELEMENT_UUID16(0x110B);
constexpr uint16_t kProtocolDescriptorList = 0x0004;
// Service class bits 18 (rendering) and 21 (audio) of the class of device.
constexpr uint32_t kRenderingClass = 0x040000;
constexpr uint32_t kAudioClass = 0x200000;

}  // namespace

// The call_once lets concurrent first callers share one instance, which is not deleted here, so
// the pointer stays usable.
A2DPService* A2DPService::instance() {
    static std::once_flag once;
    static A2DPService* service = nullptr;
    std::call_once(once, [] { service = new A2DPService(); });
    return service;
}

A2DPService::A2DPService() : Service("A2DPService", kServiceMask), profile_(A2DPProfile::instance()) {
    registerProfile(profile_);
}

// Both service bits are required before the device type counts. For example, 0x240404 passes as
// audio/video, 0x240704 passes as a watch (minor 1), and 0x240708 fails because its minor is 2.
bool A2DPService::isSinkClassOfDevice(uint32_t cod) {
    if ((cod & kRenderingClass) == 0 || (cod & kAudioClass) == 0) return false;
    const uint32_t major = cod & 0x1F00;
    const uint32_t minor = (cod >> 2) & 0x3F;
    if (major == 0x0400) return true;                                      // audio/video
    // The mask drops the two lowest bits and compares major and minor class together.
    if ((cod & 0x1FFC) == 0x0118) return true;                             // computer, wearable
    if (major == 0x0700) return minor == 1 || (minor >= 3 && minor <= 5);  // wearable: watch, 3-5
    return false;
}

bool A2DPService::sinkRecordOrEir(Device* device, bool& fromSdp, bool& fromEir) {
    fromSdp = fromEir = false;
    // Records settle the matter even when they lack the sink entry; the inquiry response is not
    // consulted then.
    if (device->hasSdpRecords()) {
        fromSdp = true;
        return device->hasSdpAttribute(kAudioSinkUuid, kProtocolDescriptorList);
    }
    uint8_t eir[256] = {};
    uint8_t length = 0;
    if (device->copyEIR(eir, length) && length > 0) {
        fromEir = true;
        OI_UINT32 certainty = 0;
        return OI_DEVMGR_EirContainsUuid(eir, 0x110B, &certainty) == OI_OK;
    }
    return false;
}

void A2DPService::updateServiceSupport(Device* device) {
    if (!device) return;
    bool fromSdp = false, fromEir = false;
    const bool sink = sinkRecordOrEir(device, fromSdp, fromEir);
    // Only SDP records can prove that the service is unsupported. An inquiry response without the
    // UUID leaves the level unknown.
    int32_t level = kServiceSupportUnknown;
    if (fromSdp)
        level = sink ? kServiceSupportSupported : kServiceSupportUnsupported;
    else if (fromEir && sink)
        level = kServiceSupportSupported;
    device->setServiceSupport(kServiceMask, level, PropertyTime::now());
}

void A2DPService::isDeviceClassMatch(Device* device, bool& match) {
    match = false;
    if (!device) return;
    bool fromSdp = false, fromEir = false;
    const bool sink = sinkRecordOrEir(device, fromSdp, fromEir);
    // A negative answer counts only when it came from SDP; an inquiry response that does not list
    // the sink still falls through to the class of device.
    if (fromSdp || sink) {
        match = sink;
        return;
    }
    uint32_t cod = 0;
    match = device->getClassOfDevice(cod) && isSinkClassOfDevice(cod);
}

// Reads decimal bytes separated by colons, lowest channels first;
// "255:255:255:255:255:255:255:255:255:127" selects all 79 channels. The output is written only on
// success, so a rejected text leaves the caller's map untouched.
bool A2DPService::parseAfhMap(const std::string& text, uint8_t map[10]) {
    uint8_t out[10] = {};
    size_t field = 0, start = 0;
    while (true) {
        // On the last field find returns npos, which min turns into the end of the text.
        const size_t end = std::min(text.find(':', start), text.size());
        const std::string digits = text.substr(start, end - start);
        // The field check stops an eleventh value before it is stored past the array. An empty
        // field, such as one after a trailing colon, is rejected, and the limit of four digits
        // keeps stoi within range.
        if (field == 10 || digits.empty() || digits.size() > 4 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const int v = std::stoi(digits);
        if (v > 255) return false;
        out[field++] = static_cast<uint8_t>(v);
        if (end == text.size()) break;
        start = end + 1;
    }
    // Channels 0..78: bit 79, the top bit of the last byte, is reserved.
    if (out[9] & 0x80) return false;
    std::memcpy(map, out, sizeof out);
    return true;
}

int A2DPService::setDeviceCustomProperty(Device*, const char* key, const char* value,
                                         bool controllerEntitled) {
    if (!key || !value) {
        platform::log::logError(a2dpLog(), "Must specify both a key and a value");
        return 1;
    }
    // Other keys return 0, the same as success, before the entitlement is looked at.
    if (std::strncmp(key, kAfhMapKey, std::strlen(kAfhMapKey)) != 0) return 0;
    uint8_t map[10];
    if (!controllerEntitled) {
        platform::log::logError(a2dpLog(), "Setting the AFH map needs the controller entitlement");
        return 1;
    }
    if (!parseAfhMap(value, map)) {
        platform::log::logError(a2dpLog(), "Not an AFH channel map: \"%{public}s\"", value);
        return 1;
    }
    // Held until the return, so it covers the call into the stack.
    StackLockGuard stack;
    OI_STATUS s = OI_HCI_SetAfhHostChannelClassification(
        [](OI_STATUS) { platform::log::logDebug(a2dpLog(), "Set AFH enabled\n\n"); }, map);
    // The result reflects only the status of the call itself; the callback just logs.
    return s == OI_OK ? 0 : 1;
}

void installA2DPComponent() {
    // Without a service manager, the service is not even created here.
    if (ServiceManager* services = ServiceManager::instance()) services->addService(A2DPService::instance());
}
