#include "Server/handsfree/HandsfreeCommon.h"
#include "Server/handsfree/HandsfreeService.h"

#include <cstring>
#include <mutex>

#include "Server/handsfree/EyesFreeTable.h"
#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/handsfree/HandsfreeAccessories.h"
#include "Server/managers/Device.h"
#include "Server/managers/ServiceManager.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/devmgr_eir.h"
#include "stack/profiles/sdp_dataelem.h"

namespace {

using handsfree::hfLog;

constexpr OI_DATAELEM kHandsfreeUnitUuid = OI_ELEMENT_UUID16(HandsfreeAGProfile::kHandsfreeUnitClass);
constexpr uint16_t kProtocolDescriptorList = 0x0004;
constexpr uint32_t kAudioServiceClass = 1u << 21;

bool keyIs(const char* key, const char* name) {
    return std::strncmp(key, name, std::strlen(name)) == 0;
}

}  // namespace

HandsfreeService* HandsfreeService::instance() {
    static std::once_flag once;
    static HandsfreeService* service = nullptr;
    std::call_once(once, [] { service = new HandsfreeService(); });
    return service;
}

HandsfreeService::HandsfreeService()
    : Service("HandsfreeService", kServiceMask), profile_(HandsfreeAGProfile::instance()) {
    registerProfile(profile_);
}

bool HandsfreeService::unitRecordOrEir(Device* device, bool& fromSdp, bool& fromEir) {
    fromSdp = fromEir = false;
    if (device->hasSdpRecords()) {
        fromSdp = true;
        return device->hasSdpAttribute(kHandsfreeUnitUuid, kProtocolDescriptorList);
    }
    uint8_t eir[256] = {};
    uint8_t length = 0;
    if (device->copyEIR(eir, length) && length > 0) {
        fromEir = true;
        OI_UINT32 certainty = 0;
        return OI_DEVMGR_EirContainsUuid(eir, HandsfreeAGProfile::kHandsfreeUnitClass, &certainty) == OI_OK;
    }
    return false;
}

void HandsfreeService::updateServiceSupport(Device* device) {
    if (!device) return;
    bool fromSdp = false, fromEir = false;
    const bool unit = unitRecordOrEir(device, fromSdp, fromEir);
    int32_t level = kServiceSupportUnknown;
    if (fromSdp)
        level = unit ? kServiceSupportSupported : kServiceSupportUnsupported;
    else if (fromEir)
        level = unit ? kServiceSupportSupported : kServiceSupportUnknown;
    else if (device->getServiceSupport(kServiceMask) == kServiceSupportSupported)
        level = kServiceSupportSupported;
    device->setServiceSupport(kServiceMask, level, PropertyTime::now());
}

bool HandsfreeService::isHandsfreeClassOfDevice(uint32_t cod) {
    if ((cod & kAudioServiceClass) == 0) return false;
    const uint32_t major = cod & 0x1F00;
    const uint32_t minor = (cod >> 2) & 0x3F;
    if (major == 0x0400) return minor != 7;
    if ((cod & 0x1FFC) == 0x0118) return true;
    if (major == 0x0700) return minor == 1 || (minor >= 3 && minor <= 5);
    return false;
}

void HandsfreeService::isDeviceClassMatch(Device* device, bool& match) {
    match = false;
    if (!device) return;
    bool fromSdp = false, fromEir = false;
    if (unitRecordOrEir(device, fromSdp, fromEir)) {
        match = true;
        return;
    }
    uint32_t cod = 0;
    match = device->getClassOfDevice(cod) && isHandsfreeClassOfDevice(cod);
}

int HandsfreeService::setDeviceCustomProperty(Device* device, const char* key, const char* value,
                                              bool devicesEntitled) {
    if (!key || !value) {
        platform::log::logError(hfLog(), "Must specify both a key and a value");
        return 1;
    }
    // A device's audio routing is the devices entitlement's to change.
    if (!devicesEntitled) return 3;
    if (keyIs(key, kAllowScoForTBTKey)) {
        if (!device) return 1;
        device->setAllowScoForTBT(value[0] != 0 && value[0] != '0');
    }
    if (keyIs(key, kVoiceCommandStateKey)) {
        if (!device) return 1;
        return HandsfreeAGProfile::instance()->setVoiceCommand(device, value[0] != 0 && value[0] != '0');
    }
    // Any other key is accepted and ignored.
    return 0;
}

int HandsfreeService::getDeviceCustomProperty(Device* device, const char* key, std::string* value) {
    if (!key || !value) {
        platform::log::logError(hfLog(), "Must specify both a key and a value");
        return 1;
    }
    bool on = false;
    if (keyIs(key, kAllowScoForTBTKey)) {
        if (!device) return 1;
        on = device->getAllowScoForTBT();
    } else if (keyIs(key, kEcnrStateKey)) {
        MutexGuard g(profile_->lock());
        HandsfreeDeviceState* state = device ? profile_->getDeviceStateForDevice(device) : nullptr;
        if (!state) return 1;
        on = state->ecnrDisabled;
    } else if (keyIs(key, kEyesFreeModeKey) || keyIs(key, kAudioStateKey)) {
        // A device the table never heard of has neither mode nor audio on.
        EyesFreeTable* table = EyesFreeTable::existing();
        const bool mode = keyIs(key, kEyesFreeModeKey);
        on = table && device && (mode ? table->getEyesFreeMode(device) : table->getAudioState(device)) != 0;
    } else {
        return 1;
    }
    value->assign(1, on ? '1' : '0');
    return 0;
}

void HandsfreeService::disconnectionResult(Device* device, ProfileId id, int status, int reason) {
    Service::disconnectionResult(device, id, status, reason);
    if (status != 0 || !device) return;
    HandsfreeAccessoryPeers peers = handsfreeAccessoryPeers();
    if (peers.isAccessory(device) && device->isCustomCommandCompliant()) {
        device->removeBatteryPowerSource();
        peers.batteryLevelChanged(device);
    }
    device->setCustomCommandCompliant(false);
    device->setCustomEventsEnabled(false);
}

bool HandsfreeService::isPendingRetry(Device* device) {
    int32_t state = 0;
    return queuedRequestState(device, state) &&
           (state == kRequestWaitingForDisconnection || state == kRequestConnecting);
}

// The service manager takes it only where the device offers the service.
void installHandsfreeComponent() {
    if (ServiceManager* services = ServiceManager::instance()) services->addService(HandsfreeService::instance());
}
