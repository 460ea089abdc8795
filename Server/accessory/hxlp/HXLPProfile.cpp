#include "Server/accessory/hxlp/HXLPProfile.h"

#include "Server/audio/A2DPProfile.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Server/accessory/hxlp/EasyPairAgent.h"
#include "Server/accessory/hxlp/HXLPProfileInternal.h"
#include "Server/core/DaemonCore.h"
#include "Server/core/Singleton.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/messaging/LeHelperServiceClient.h"
#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/pairing/PairingManager.h"
#include "Server/pairing/QuaspPairingManager.h"
#include "Server/platform/clients/Metrics.h"

namespace hxlp_internal {

void migrateDoubleTapSettings(const std::vector<Device*>& paired) {
    // An OS update to 11 gave feature-14 devices one action per bud: both start with the former
    // single action. The marker keeps it to one run per update, and a value that already holds
    // two actions (or was never set) is not a single action to copy.
    if (!migrationNeeded()) return;
    for (Device* d : paired) {
        if (!d || !d->supportsZelkoFeature(kFeatureSeparateDoubleTap)) continue;
        const uint32_t v = d->getDoubleTapAction();
        if (v > 0xFF) continue;
        platform::log::logDefault(hxlpLog(), "Migrating double tap settings for device %{private}s",
                                  d->description().c_str());
        d->setDoubleTapAction(v | (v << 8));
    }
    markMigrationDone();
}

platform::log::Log* hxlpLog() { return logHandle(LogCategory::HXLP); }
platform::log::Log* quaspLog() { return logHandle(LogCategory::QuaspPairing); }

const OI_UUID128 kHxlpServiceUuid = {0x74EC2172,
                                     {0x0B, 0xAD, 0x4D, 0x01, 0x8F, 0x77, 0x99, 0x7B, 0x2B, 0xE0, 0x72, 0x2A}};

OI_DATAELEM hxlpServiceElement() { return OI_ELEMENT_UUID128(&kHxlpServiceUuid); }

const char* micModeLabel(uint32_t mode) {
    switch (mode) {
        case 1: return "fixed_right";
        case 2: return "fixed_left";
        default: return "auto";
    }
}

const char* doubleTapLabel(uint32_t action) {
    switch (action) {
        case 1: return "kalu";
        case 2: return "media";
        case 3: return "next track";
        case 4: return "prev track";
        default: return "off";
    }
}

void submitHxlpMetric(int32_t kind, Device* device, uint32_t v1, uint32_t v2) {
    HXLPMetricRecord record;
    record.kind = kind;
    record.device = device;
    record.values[0] = v1;
    record.values[1] = v2;
    if (Metrics* m = Metrics::instance()) m->submitHxlpMetric(record);
}

}  // namespace hxlp_internal

using namespace hxlp_internal;

namespace {

constexpr int kResultNotSent = 312;
constexpr uint16_t kProtocolDescriptorList = 0x0004;

// The PSM of the accessory's HXLP record: the parameter of its first (L2CAP) descriptor; 0
// when the cache does not hold it.
uint16_t cachedPsm(Device* device) {
    const OI_DATAELEM uuid = hxlpServiceElement();
    if (!device->hasSdpRecords() || !device->hasSdpAttribute(uuid, kProtocolDescriptorList)) return 0;
    std::vector<OI_DATAELEM> elements;
    device->getSdpAttribute(uuid, kProtocolDescriptorList, elements);
    uint16_t psm = 0;
    for (const OI_DATAELEM& e : elements) {
        if (e.type == OI_DATAELEM_SEQ && e.size == 2 && e.value.list && e.value.list[1].type == OI_DATAELEM_UINT) {
            psm = static_cast<uint16_t>(e.value.list[1].value.uint);
            break;
        }
    }
    for (OI_DATAELEM& e : elements) freeSdpDataElement(&e);
    return psm;
}

}  // namespace

HXLPConnection::HXLPConnection(Device* d) : device(d) {
    if (!d->getInEarDetection()) primaryInEar = secondaryInEar = kInEar;
    cachedName = d->getName();
}

HXLPConnection::~HXLPConnection() = default;

HXLPProfile* HXLPProfile::instance() { return singletonInstance<HXLPProfile>(); }

HXLPProfile::HXLPProfile() : Profile(kProfileHxlpClient) {}

HXLPProfile::~HXLPProfile() = default;

// ---- Profile --------------------------------------------------------------------------------

int HXLPProfile::initialize() {
    std::vector<Device*> paired;
    PairingManager::instance()->getPairedDevices(paired);
    migrateDoubleTapSettings(paired);
    return 0;
}

int HXLPProfile::registerProfile() {
    platform::log::logDefault(hxlpLog(), "Register HXLP Profile");
    return 0;
}

int HXLPProfile::deregisterProfile() {
    platform::log::logDefault(hxlpLog(), "Deregister HXLP profile");
    return 0;
}

int HXLPProfile::connect(Device* device) {
    if (!device) return 1;
    const uint16_t psm = cachedPsm(device);
    const OI_STATUS status = stackConnect(device->address(), psm);
    if (status == OI_OK) return 0;
    platform::log::logError(hxlpLog(), "HXLP connect to %{private}s failed: %d", device->description().c_str(),
                            static_cast<int>(status));
    return 1;
}

int HXLPProfile::disconnect(Device* device) {
    if (!device) return 1;
    return static_cast<int>(stackDisconnect(device->address()));
}

void HXLPProfile::deviceChanged(Device* device) {
    if (!device) return;
    MutexGuard g(connectionsMutex);
    HXLPConnection* record = findConnection(device);
    if (!record) return;
    const std::string name = device->getName();
    if (name != record->cachedName) {
        if (renameAccessory(device, name.size(), reinterpret_cast<const uint8_t*>(name.data())) != 0)
            platform::log::logError(hxlpLog(), "Unable to rename device %{private}s", device->description().c_str());
    }
    record->cachedName = name;
}

// ---- records --------------------------------------------------------------------------------

HXLPConnection* HXLPProfile::findConnection(Device* device) {
    for (auto& r : connections_)
        if (r->device == device) return r.get();
    return nullptr;
}

HXLPConnection* HXLPProfile::findConnection(const BD_ADDR& address) {
    for (auto& r : connections_)
        if (std::memcmp(r->device->address().addr, address.addr, 6) == 0) return r.get();
    return nullptr;
}

HXLPConnection* HXLPProfile::addConnection(Device* device) {
    if (connections_.empty()) DeviceManager::instance()->addDeviceListener(this);
    connections_.push_back(std::make_unique<HXLPConnection>(device));
    return connections_.back().get();
}

void HXLPProfile::removeConnection(HXLPConnection* record) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() != record) continue;
        std::unique_ptr<HXLPConnection> owned = std::move(*it);
        connections_.erase(it);
        owned->batterySources.clear();
        platform::log::logDefault(hxlpLog(), "Un-Publishing F/W version for %{private}s",
                                  owned->device->description().c_str());
        break;
    }
    if (connections_.empty()) DeviceManager::instance()->removeDeviceListener(this);
}

size_t HXLPProfile::connectionCount() {
    MutexGuard g(connectionsMutex);
    return connections_.size();
}

void HXLPProfile::setBatteryFactory(AccessoryBatteryFactory factory) {
    MutexGuard g(connectionsMutex);
    batteryFactory_ = std::move(factory);
}

AccessoryBatteryFactory HXLPProfile::batteryFactory() {
    MutexGuard g(connectionsMutex);
    return batteryFactory_;
}

// ---- queries --------------------------------------------------------------------------------

uint8_t HXLPProfile::getRemoteStreamState(Device* device) {
    MutexGuard g(connectionsMutex);
    HXLPConnection* r = findConnection(device);
    return r ? r->remoteStreamState : 3;
}

bool HXLPProfile::supportsInEarDetection(Device* device) {
    return device && (device->supportsZelkoFeature(kFeatureInEarDetection) ||
                      device->supportsZelkoFeature(kFeatureInEarDetectionAlt));
}

bool HXLPProfile::isInEarDetectionEnabled(Device* device) { return device && device->getInEarDetection(); }

uint8_t HXLPProfile::getPrimaryInEarStatus(Device* device) {
    MutexGuard g(connectionsMutex);
    HXLPConnection* r = findConnection(device);
    return r ? r->primaryInEar : kInEarUnknown;
}

uint8_t HXLPProfile::getSecondaryInEarStatus(Device* device) {
    MutexGuard g(connectionsMutex);
    HXLPConnection* r = findConnection(device);
    return r ? r->secondaryInEar : kInEarUnknown;
}

uint8_t HXLPProfile::getPrimaryBudSide(Device* device) {
    MutexGuard g(connectionsMutex);
    HXLPConnection* r = findConnection(device);
    return r ? r->primaryBudSide : kBudUnknown;
}

bool HXLPProfile::supportsDevice(Device* device) {
    return device && device->getServiceSupport(HXLPService::kServiceMask) == kServiceSupportSupported &&
           companionConnected;
}

int HXLPProfile::getFirmwareVersion(const BD_ADDR& address, char* b1, size_t s1, char* b2, size_t s2, char* b3,
                                    size_t s3, char* b4, size_t s4, char* b5, size_t s5, char* b6, size_t s6,
                                    char* b7, size_t s7) {
    MutexGuard g(connectionsMutex);
    HXLPConnection* r = findConnection(address);
    if (!r) return 7;
    const HXLPConnection::Version& v = r->versions[1];
    char version[16];
    std::snprintf(version, sizeof(version), "%d.%d.%d", v.major, v.minor, v.patch);
    // Each text is cut to its buffer and always ends in a NUL.
    auto fill = [](char* buffer, size_t size, size_t least, const char* text) {
        if (!buffer || size < least) return false;
        std::snprintf(buffer, size, "%s", text);
        return true;
    };
    if (!fill(b6, s6, 10, version)) return 5;
    if (!fill(b1, s1, 18, bdAddrToString(address).c_str())) return 5;
    if (!fill(b2, s2, 13, "Ondrels Case")) return 5;
    if (!fill(b4, s4, 6, kCaseModelNumber)) return 5;
    if (!fill(b3, s3, 10, "Zelko Inc")) return 5;
    fill(b7, s7, 2, " ");
    fill(b5, s5, 2, " ");
    return 0;
}

// ---- settings and control operations --------------------------------------------------------

int HXLPProfile::setMicMode(Device* device, uint8_t mode) {
    if (!device) return kResultNotSent;
    device->setMicMode(mode);
    notifyInEarStatus(device);
    return kResultNotSent;
}

int HXLPProfile::setDoubleTapAction(Device* device, uint32_t action) {
    if (!device) return 1;
    device->setDoubleTapAction(action);
    return 1;
}

int HXLPProfile::setDoubleTapActionEx(Device* device, uint8_t left, uint8_t right) {
    if (!device) return 1;
    device->setDoubleTapAction(static_cast<uint32_t>(right) | (static_cast<uint32_t>(left) << 8));
    return 1;
}

int HXLPProfile::setInEarDetection(Device* device, bool enabled) {
    if (!device) return kResultNotSent;
    device->setInEarDetection(enabled);
    notifyInEarDetection(device);
    int result = kResultNotSent;
    bool statesChanged = false;
    {
        MutexGuard g(connectionsMutex);
        if (HXLPConnection* r = findConnection(device)) {
            {
                StackLockGuard stack;
                sendNotificationMasks(device->address(), kAllNotifications,
                                      enabled ? kAllNotifications : kNotificationsWithoutInEar);
                result = static_cast<int>(sendControl(device->address(), 10, enabled ? 2 : 1));
            }
            if (!enabled) {
                r->primaryInEar = kInEar;
                if (r->secondaryInEar != kInEarUnknown) r->secondaryInEar = kInEar;
                statesChanged = true;
            }
        }
    }
    notifySettingsChanged(device);
    if (statesChanged) notifyInEarStatus(device);
    return result;
}

int HXLPProfile::sendControlCommand(Device* device, uint8_t type, uint32_t value) {
    if (!device) return OI_STATUS_INVALID_PARAMETERS;
    OI_STATUS status;
    {
        StackLockGuard stack;
        status = sendControl(device->address(), type, value);
    }
    if (status != OI_OK)
        platform::log::logError(hxlpLog(), "control command was not sent successfully. Result Error Code %d",
                                static_cast<int>(status));
    return static_cast<int>(status);
}

int HXLPProfile::sendCustomMessage(Device* device, uint16_t type, uint16_t length, const uint8_t* bytes) {
    if (!device || (length && !bytes)) return OI_STATUS_INVALID_PARAMETERS;
    OI_STATUS status;
    {
        StackLockGuard stack;
        status = sendCustom(device->address(), type, length, bytes);
    }
    if (status != OI_OK)
        platform::log::logError(hxlpLog(), "Buddy command was not sent successfully. Result Error Code %d",
                                static_cast<int>(status));
    return static_cast<int>(status);
}

// Renaming is not sent to accessories on this device.
int HXLPProfile::renameAccessory(Device*, size_t, const uint8_t*) { return 0; }

int HXLPProfile::setConnectionOwnership(const std::string& text, bool owns) {
    BD_ADDR address{};
    if (!bdAddrFromString(address, text.c_str())) {
        platform::log::logError(hxlpLog(), "Received invalid device address");
        return 1;
    }
    Device* device = DeviceManager::instance()->getDevice(address, true);
    if (!device) return 1;
    device->setConnectionOwnership(owns);
    MutexGuard g(connectionsMutex);
    if (!findConnection(device)) return 1;
    platform::log::logDefault(hxlpLog(), "This source %s the connection of %{private}s",
                              owns ? "owns" : "does not own", device->description().c_str());
    StackLockGuard stack;
    return static_cast<int>(sendControl(address, 6, owns ? 1 : 0));
}

int HXLPProfile::updateQuaspKeys(Device* device) {
    if (!device) return OI_STATUS_INVALID_PARAMETERS;
    StackLockGuard stack;
    uint8_t accessoryKey[16] = {}, hint[16] = {};
    if (QuaspPairingManager::instance()->createDevice(device, accessoryKey, hint) == 0) {
        // The accessory keys cross the air in this message: only over a link whose encryption
        // is on (classic encryption starts only after the link key authenticated it).
        if (linkIsEncrypted(device->address()))
            sendKeys(device->address(), accessoryKey, hint);
        else
            platform::log::logError(quaspLog(), "Not sending accessory keys to %{private}s: the link is not encrypted",
                                    device->description().c_str());
    }
    std::memset(accessoryKey, 0, sizeof(accessoryKey));
    std::memset(hint, 0, sizeof(hint));
    return static_cast<int>(sendOpcode48(device->address(), 5));
}

int HXLPProfile::requestCompanionConnect(Device* device) {
    if (!companionConnected || !device) return 7;
    LeHelperServiceClient::instance()->connectClassicDevice(bdAddrToString(device->address()), false);
    return 0;
}

// ---- notifications --------------------------------------------------------------------------

void HXLPProfile::notifyInEarStatus(Device* device) {
    telephonyQueue().async([device] {
        if (device) HandsfreeAGProfile::instance()->setInEarStatus(device);
    });
    mediaQueue().async([device] {
        if (device) A2DPProfile::instance()->setInEarStatus(device);
    });
}

void HXLPProfile::notifyInEarDetection(Device* device) {
    HandsfreeAGProfile::instance()->setInEarDetection(device);
    A2DPProfile::instance()->setInEarDetection(device);
}

void HXLPProfile::notifyRemoteStreamState(Device* device, uint8_t state) {
    HandsfreeAGProfile::instance()->setRemoteStreamState(device, state);
    A2DPProfile::instance()->setRemoteStreamState(device, state);
}

void HXLPProfile::notifySettingsChanged(Device* device) { QuaspPairingManager::instance()->deviceInfoChanged(device); }
