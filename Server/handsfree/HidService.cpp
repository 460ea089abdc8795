#include "Server/handsfree/HidService.h"

#include <cstring>
#include <mutex>

#include "Server/core/Locks.h"
#include "Server/handsfree/HidHostProfile.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceRoutines.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/ServiceManager.h"
#include "Server/platform/LogCategories.h"
#include "platform/log/Log.h"
#include "stack/classic/devmgr_eir.h"

namespace {

platform::log::Log* hidLog() {
    return logHandle(LogCategory::HID);
}

constexpr uint16_t kHidServiceClass = 0x1124;
constexpr uint16_t kDeviceIdClass = 0x1200;
constexpr uint16_t kAttrProtocolDescriptorList = 0x0004;
constexpr uint16_t kAttrHidDescriptorList = 0x0206;
constexpr uint32_t kReportDescriptorType = 0x22;
constexpr uint32_t kMajorClassMask = 0x1F00;
constexpr uint32_t kMajorPeripheral = 0x0500;
constexpr uint32_t kKeyboardBit = 0x40;

void freeAll(std::vector<OI_DATAELEM>& elements) {
    for (auto& e : elements) freeSdpDataElement(&e);
    elements.clear();
}

bool eirListsHid(Device* device, bool& hasEir) {
    uint8_t eir[256] = {};
    uint8_t length = 0;
    hasEir = device->copyEIR(eir, length) && length > 0;
    if (!hasEir) return false;
    OI_UINT32 certainty = 0;
    return OI_DEVMGR_EirContainsUuid(eir, kHidServiceClass, &certainty) == OI_OK;
}

}  // namespace

HidService* HidService::instance() {
    static std::once_flag once;
    static HidService* service = nullptr;
    std::call_once(once, [] { service = new HidService(); });
    return service;
}

HidService::HidService() : Service("HidService", kServiceMask), profile_(HidHostProfile::instance()) {
    registerProfile(profile_);
}

bool HidService::reportDescriptorFromList(const std::vector<OI_DATAELEM>& list,
                                          std::vector<uint8_t>& descriptor) {
    for (const OI_DATAELEM& e : list) {
        if (e.type != OI_DATAELEM_SEQ || e.size != 2 || !e.value.list ||
            e.value.list[0].type != OI_DATAELEM_UINT || e.value.list[1].type != OI_DATAELEM_TEXT) {
            platform::log::logError(hidLog(), "Invalid format");
            continue;
        }
        if (e.value.list[0].size > 4 || e.value.list[0].value.uint != kReportDescriptorType) {
            platform::log::logDefault(hidLog(), "This is not a report descriptor");
            continue;
        }
        const OI_DATAELEM& text = e.value.list[1];
        if (text.size > 0 && !text.value.bytes) continue;
        descriptor.assign(text.value.bytes, text.value.bytes + text.size);
        return true;
    }
    return false;
}

int HidService::parseReportDescriptor(Device* device) {
    if (!device) return 1;
    std::vector<OI_DATAELEM> list;
    device->getSdpAttribute(OI_ELEMENT_UUID16(kHidServiceClass), kAttrHidDescriptorList, list);
    std::vector<uint8_t> descriptor;
    const bool found = reportDescriptorFromList(list, descriptor);
    freeAll(list);
    if (!found) return 1;
    auto number = [device](uint16_t attribute) -> uint16_t {
        std::vector<OI_DATAELEM> v;
        uint16_t n = 0;
        if (device->getSdpAttribute(OI_ELEMENT_UUID16(kDeviceIdClass), attribute, v) && v.size() == 1 &&
            v[0].type == OI_DATAELEM_UINT && v[0].size == 2)
            n = static_cast<uint16_t>(v[0].value.uint);
        freeAll(v);
        return n;
    };
    const uint16_t vendorId = number(0x0201), vendorIdSource = number(0x0205), productId = number(0x0202),
                   version = number(0x0203);
    platform::log::logDefault(
        hidLog(), "Caching HID info: vendorID=0x%x vendorIDSource=0x%x productID=0x%x version=0x%x", vendorId,
        vendorIdSource, productId, version);
    device->setHIDInfo(ByteBuffer::create(descriptor.data(), descriptor.size()), vendorId, vendorIdSource,
                       productId, version);
    return 0;
}

void HidService::updateServiceSupport(Device* device) {
    if (!device) return;
    int32_t level = kServiceSupportUnknown;
    bool hasEir = false;
    uint32_t cod = 0;
    if (device->hasSdpRecords()) {
        level = kServiceSupportUnsupported;
        if (device->hasSdpAttribute(OI_ELEMENT_UUID16(kHidServiceClass), kAttrProtocolDescriptorList)) {
            parseReportDescriptor(device);
            level = kServiceSupportSupported;
        }
    } else if (bool listed = eirListsHid(device, hasEir); hasEir) {
        level = listed ? kServiceSupportSupported : kServiceSupportUnknown;
    } else if (device->getClassOfDevice(cod)) {
        if ((cod & kMajorClassMask) == kMajorPeripheral) {
            level = kServiceSupportSupported;
        } else {
            platform::log::logDefault(hidLog(), "Service is not capable because major is not peripheral");
            level = kServiceSupportUnsupported;
        }
    }
    device->setServiceSupport(kServiceMask, level, PropertyTime::now());
}

void HidService::isDeviceClassMatch(Device* device, bool& match) {
    match = false;
    if (!device) return;
    uint32_t cod = 0;
    if (device->getClassOfDevice(cod)) {
        match = (cod & (kMajorClassMask | kKeyboardBit)) == (kMajorPeripheral | kKeyboardBit);
        return;
    }
    if (device->hasSdpRecords()) {
        match = device->hasSdpAttribute(OI_ELEMENT_UUID16(kHidServiceClass), kAttrProtocolDescriptorList);
        return;
    }
    bool hasEir = false;
    match = eirListsHid(device, hasEir) ||
            std::strcmp(deviceTypeName(device->getDeviceType()), "BT_DEVICE_TYPE_KEYBOARD") == 0;
}

int HidService::setDeviceCustomProperty(Device* device, const char* key, const char* /*value*/) {
    if (!isStarted()) return kResultNotStarted;
    if (!key || std::strcmp(key, kVirtualCableUnplugKey) != 0) return 2;
    StackLockGuard stack;
    return profile_->virtualCableUnplug(device);
}

bool HidService::canSystemSleep() {
    profile_->suspendAll();
    return true;
}

int HidService::accessoryAuthenticationResult(Device* device, bool authenticated, uint8_t category) {
    if (!device) return 1;
    device->setHIDAuthentication(authenticated, category);
    profile_->refreshInputDevice(device);
    return 0;
}

void installHidComponent() {
    if (ServiceManager* services = ServiceManager::instance()) services->addService(HidService::instance());
    setDeviceRoutineHidRequest([](Device* device, uint32_t authenticated, uint32_t category) {
        return HidService::instance()->accessoryAuthenticationResult(device, authenticated != 0,
                                                                     static_cast<uint8_t>(category));
    });
    // SDP records loaded from a device's settings carry its HID report information again.
    DevicePeers peers = devicePeers();
    peers.hidInfoChanged = [](Device* device) { HidService::instance()->parseReportDescriptor(device); };
    setDevicePeers(peers);
}
