// What accessories report: the handlers behind the stack's callback table, the test-data client
// registry and the profile's state dump.

#include <algorithm>
#include <cstring>
#include <string>

#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/accessory/hxlp/HXLPProfileInternal.h"
#include "Server/core/CallbackMgr.h"
#include "Server/core/SessionManager.h"
#include "Server/core/TextUtilities.h"
#include "Server/core/messaging/LeHelperServiceClient.h"
#include "Server/le/LeObserver.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/pairing/KeyStore.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/QuaspPairingManager.h"

using namespace hxlp_internal;

namespace {

constexpr int kConnectResultOffset = 20000;
constexpr uint16_t kKeyTypeIrk = 1;
constexpr uint16_t kKeyTypeEncryption = 4;
constexpr uint16_t kKeyTypeRatchet = 256;

Device* deviceFor(const BD_ADDR& address) { return DeviceManager::instance()->getDevice(address, true); }

// The stored states are 0-3: the on-ear and on-neck codes of some accessories fold into them.
uint8_t normalisedInEarState(uint8_t state) {
    switch (state) {
        case 0:
        case 1:
        case 2: return state;
        case 10: return kInEar;
        case 11:
        case 12: return kOutOfEar;
        default: return kInEarUnknown;
    }
}

struct ComponentInfo {
    const char* label;
    uint32_t part;
    const char* mark;  // appended to the device name for the part name; null for none
};

ComponentInfo componentInfo(uint8_t component) {
    switch (component) {
        case kBatterySingle: return {"Single", 3, nullptr};
        case kBatteryRight: return {"Right", 1, " \xF0\x9F\x85\xA1"};
        case kBatteryLeft: return {"Left", 0, " \xF0\x9F\x85\x9B"};
        case kBatteryCase: return {"Case", 2, nullptr};
        default: return {"Other", 4, nullptr};
    }
}

const char* streamStateLabel(uint8_t state) {
    switch (state) {
        case 0: return "stopped streaming";
        case 1: return "streaming SCO";
        case 2: return "streaming A2DP";
        default: return "in unknown state";
    }
}

bool allZero(const WipedBytes& key) {
    return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

LeDeviceAddress publicLeAddress(Device* device) {
    LeDeviceAddress a;
    a.type = 0;
    std::copy(device->address().addr, device->address().addr + 6, a.bytes.begin());
    return a;
}

}  // namespace

// ---- connection events ----------------------------------------------------------------------

void HXLPProfile::handleConnected(const BD_ADDR& address, uint16_t mtu, uint32_t result) {
    Device* device = deviceFor(address);
    if (!device) return;
    if (result != 0) {
        platform::log::logError(hxlpLog(), "HXLP connection to %{private}s failed with result %u",
                                bdAddrToString(address).c_str(), result);
        StackLockGuard stack;
        setDeviceConnected(device, StackManager::resultFromStatus(static_cast<OI_STATUS>(result), kConnectResultOffset));
        return;
    }
    const bool inEar = device->getInEarDetection();
    {
        MutexGuard g(connectionsMutex);
        HXLPConnection* record = findConnection(device);
        if (!record) record = addConnection(device);
        platform::log::logDefault(hxlpLog(), "HXLP connected to %{private}s with MTU %u",
                                  bdAddrToString(address).c_str(), static_cast<unsigned>(mtu));
        {
            StackLockGuard stack;
            setDeviceConnected(device, 0);
            sendNotificationMasks(address, kAllNotifications, inEar ? kAllNotifications : kNotificationsWithoutInEar);
            if (device->supportsZelkoFeature(kFeatureSendsConnectDelay)) sendControl(address, 11, 500);
            sendControl(address, 1, device->getMicMode());
            sendControl(address, 10, inEar ? 2 : 1);
            sendControl(address, 6, device->getConnectionOwnership() ? 1 : 0);
            sendOpcode13(address);
        }
        if (QuaspPairingManager::instance()->isEnabled()) {
            platform::log::logDefault(hxlpLog(), "Sending quasp keys and renaming device %{private}s",
                                      device->description().c_str());
            updateQuaspKeys(device);
            DeviceManager::instance()->personalizeDefaultName(device);
        }
        if (companionConnected) startEasyPairAgent(*record);
    }
    if (!inEar) notifyInEarStatus(device);
}

void HXLPProfile::handleDisconnected(const BD_ADDR& address, uint32_t reason) {
    Device* device = deviceFor(address);
    if (!device) return;
    device->setConnectionOwnership(false);
    MutexGuard g(connectionsMutex);
    HXLPConnection* record = findConnection(device);
    platform::log::logDefault(hxlpLog(), "HXLP disconnected from %{private}s, reason %u",
                              bdAddrToString(address).c_str(), reason);
    if (!record) {
        platform::log::logError(hxlpLog(), "No HXLP connection exists for the disconnect event of %{private}s",
                                bdAddrToString(address).c_str());
        return;
    }
    {
        StackLockGuard stack;
        setDeviceDisconnected(device, 0, static_cast<int>(reason));
    }
    removeConnection(record);
}

void HXLPProfile::handleCapabilities(const BD_ADDR& address, uint8_t count) {
    platform::log::logDefault(hxlpLog(), "Capabilities of %{private}s: %u items", bdAddrToString(address).c_str(),
                              static_cast<unsigned>(count));
}

// ---- reports --------------------------------------------------------------------------------

void HXLPProfile::handleBatteryInfo(const BD_ADDR& address, uint8_t count, const uint8_t* reports) {
    Device* device = deviceFor(address);
    if (!device || (count && !reports)) return;
    MutexGuard g(connectionsMutex);
    HXLPConnection* record = findConnection(device);
    if (!record) return;
    platform::log::logDefault(hxlpLog(), "Battery info from %{private}s: %u reports", bdAddrToString(address).c_str(),
                              static_cast<unsigned>(count));
    for (uint8_t i = 0; i < count; ++i) {
        const uint8_t* r = reports + 5 * i;
        const uint8_t component = r[0], level = r[2], status = r[3];
        const ComponentInfo info = componentInfo(component);
        platform::log::logDefault(hxlpLog(), "Battery %s: level %u, status %u", info.label, unsigned(level),
                                  unsigned(status));
        auto it = record->batterySources.find(component);
        if (status == 3 || status == 4) {
            if (it != record->batterySources.end()) record->batterySources.erase(it);
            continue;
        }
        const std::string name = device->getName();
        const std::string partName = info.mark ? name + info.mark : std::string();
        const std::string published = component == kBatteryCase ? localizedString("ONDREL_CASE", "Ondrel Case") : name;
        AccessoryBattery* battery = nullptr;
        if (it == record->batterySources.end()) {
            if (!batteryFactory_) {
                platform::log::logError(hxlpLog(), "No power source to publish the %s battery", info.label);
                continue;
            }
            std::unique_ptr<AccessoryBattery> created = batteryFactory_(device);
            if (!created) continue;
            battery = created.get();
            record->batterySources[component] = std::move(created);
            battery->setCurrentCapacity(level);
            battery->setCharging(status == 1);
            battery->setGroupIdentifier(bdAddrToString(address));
            if (!partName.empty()) battery->setPartName(partName);
            battery->setPartIdentifier(info.part);
            // The accessory's own batteries replace the device's single one.
            device->removeBatteryPowerSource();
        } else {
            battery = it->second.get();
            battery->setCurrentCapacity(level);
            battery->setCharging(status == 1);
            if (!partName.empty()) battery->setPartName(partName);
        }
        battery->publish(published);
        submitHxlpMetric(3, nullptr, 0, status);
    }
}

void HXLPProfile::handleInEarState(const BD_ADDR& address, uint8_t primary, uint8_t secondary) {
    Device* device = deviceFor(address);
    if (!device) return;
    bool changed = false;
    {
        MutexGuard g(connectionsMutex);
        HXLPConnection* record = findConnection(device);
        if (!record) return;
        if (!device->getInEarDetection()) {
            platform::log::logDefault(hxlpLog(), "In-ear detection is off for %{private}s: update ignored",
                                      device->description().c_str());
            return;
        }
        const uint8_t p = normalisedInEarState(primary), s = normalisedInEarState(secondary);
        if (p != record->primaryInEar) {
            record->primaryInEar = p;
            submitHxlpMetric(2, device, record->primaryBudSide, p);
            changed = true;
        }
        if (s != record->secondaryInEar) {
            record->secondaryInEar = s;
            submitHxlpMetric(2, device, record->primaryBudSide == kBudLeft ? kBudRight : kBudLeft, s);
            changed = true;
        }
    }
    if (changed) notifyInEarStatus(device);
}

void HXLPProfile::handleRoleState(const BD_ADDR& address, const uint8_t state[4]) {
    Device* device = deviceFor(address);
    if (!device) return;
    MutexGuard g(connectionsMutex);
    HXLPConnection* record = findConnection(device);
    if (!record) return;
    const uint8_t side = state[0] == kBudLeft || state[0] == kBudRight ? state[0] : kBudUnknown;
    bool changed = false;
    if (side != record->primaryBudSide) {
        record->primaryBudSide = side;
        changed = true;
    }
    if (!state[2] && device->getInEarDetection() && record->secondaryInEar != kInEarUnknown) {
        record->secondaryInEar = kInEarUnknown;
        changed = true;
    }
    if (!changed) return;
    notifyInEarStatus(device);
    if (!companionConnected) return;
    const std::string text = bdAddrToString(address);
    LeHelperServiceClient::instance()->notifyPrimaryBudSide(text, side);
    if (side != record->companionBudSide && record->companionBudSide != kBudUnknown &&
        record->secondaryInEar == kInEarUnknown) {
        // Only one bud is here and the companion holds the other as primary: this one steps back.
        {
            StackLockGuard stack;
            sendControl(address, 8, 2);
        }
        ServiceManager::instance()->delayedConnectServices(address);
        return;
    }
    if (state[3]) {
        platform::log::logDefault(hxlpLog(), "Sending message to Phone/Watch to connect to %s", text.c_str());
        LeHelperServiceClient::instance()->connectClassicDevice(text, true);
    }
}

int HXLPProfile::handlePrimaryBudSideFromCompanion(Device* device, uint8_t side) {
    if (!device) return 0;
    MutexGuard g(connectionsMutex);
    HXLPConnection* record = findConnection(device);
    if (!record) return 0;
    record->companionBudSide = side;
    if (side == kBudUnknown || side == record->primaryBudSide || record->secondaryInEar != kInEarUnknown) return 0;
    platform::log::logDefault(hxlpLog(),
                              "Info update from Fennix, Primary bud side  for device %{private}s seen locally is "
                              "different from that of companion, we see  %d, and companion sees %d. Requesting "
                              "connected bud to go secondary",
                              device->description().c_str(), record->primaryBudSide, side);
    OI_STATUS status;
    {
        StackLockGuard stack;
        status = sendControl(device->address(), 8, 2);
    }
    ServiceManager::instance()->delayedConnectServices(device->address());
    return static_cast<int>(status);
}

void HXLPProfile::handleStreamState(const BD_ADDR& address, uint8_t state) {
    platform::log::logDefault(hxlpLog(), "Accessory %{private}s is %s", bdAddrToString(address).c_str(),
                              streamStateLabel(state));
    Device* device = deviceFor(address);
    bool found = false;
    {
        MutexGuard g(connectionsMutex);
        if (HXLPConnection* record = device ? findConnection(device) : nullptr) {
            record->remoteStreamState = state;
            found = true;
        }
    }
    if (!found) {
        platform::log::logError(hxlpLog(), "No connection exists to set remote stream state for %s",
                                bdAddrToString(address).c_str());
        platform::log::logError(hxlpLog(), "No connection exists to notify remote stream state for %s",
                                bdAddrToString(address).c_str());
        return;
    }
    notifyRemoteStreamState(device, state);
}

void HXLPProfile::storeKey(Device* device, const BD_ADDR& address, uint16_t type, const WipedBytes& key) {
    const LeDeviceAddress le = publicLeAddress(device);
    if (type == kKeyTypeIrk) {
        if (allZero(key)) {
            platform::log::logError(quaspLog(), " Received invalid IRK from %s", bdAddrToString(address).c_str());
            return;
        }
        QuaspPairingManager::instance()->updateDeviceIRK(device, key.data());
        uint8_t stored[16] = {};
        const bool known = LeSecurityManager::instance()->getIRKForAddress(&le, stored);
        if (known && std::memcmp(stored, key.data(), 16) == 0) return;
        LeSecurityManager::instance()->setIRKForAddress(le, key.data());
        const int r = KeyStore::instance()->writeQuaspKeys(device, 2, key.data());
        if (r != 0)
            platform::log::logError(quaspLog(), "Failed to store IRK to storage for device %{private}s with error %d",
                                    device->description().c_str(), r);
        else
            platform::log::logDefault(quaspLog(), "Successfully stored IRK to storage for device %{private}s ",
                                      device->description().c_str());
    } else if (type == kKeyTypeEncryption) {
        if (allZero(key)) {
            platform::log::logError(quaspLog(), " Received invalid Enc key from %s", bdAddrToString(address).c_str());
            return;
        }
        QuaspPairingManager::instance()->updateDeviceEncryptionKey(device, key.data());
        LeObserver::PayloadKey stored{}, fresh{};
        std::copy(key.begin(), key.begin() + 16, fresh.begin());
        if (LeObserver::instance()->getDeviceEncryptionKey(le, stored) && stored == fresh) return;
        LeObserver::instance()->setDeviceEncryptionKey(le, fresh);
        const int r = KeyStore::instance()->writeQuaspKeys(device, 3, key.data());
        if (r != 0)
            platform::log::logError(quaspLog(),
                                    "Failed to store encryption key to storage for device %{private}s with error %d",
                                    device->description().c_str(), r);
        else
            platform::log::logDefault(quaspLog(), "Successfully stored encryption key to storage for device %{private}s ",
                                      device->description().c_str());
    } else if (type == kKeyTypeRatchet) {
        const uint32_t ratchet = key[0] | key[1] << 8 | key[2] << 16 | static_cast<uint32_t>(key[3]) << 24;
        QuaspPairingManager::instance()->updateDeviceRachet(device, ratchet);
    }
}

void HXLPProfile::handleKeyUpdate(const BD_ADDR& address, const std::vector<KeyEntry>& entries) {
    Device* device = deviceFor(address);
    if (!device || entries.empty()) return;
    MutexGuard g(connectionsMutex);
    if (!findConnection(device)) return;
    for (const KeyEntry& e : entries) {
        // IRKs and encryption keys are 16 bytes and the ratchet 4: an entry of another length is
        // not a key of that kind and is left alone.
        const bool key = e.type == kKeyTypeIrk || e.type == kKeyTypeEncryption;
        if ((key && e.key.size() != 16) || (e.type == kKeyTypeRatchet && e.key.size() < 4)) {
            platform::log::logError(quaspLog(), "Key of type %u from %s has length %zu: skipped",
                                    static_cast<unsigned>(e.type), bdAddrToString(address).c_str(), e.key.size());
            continue;
        }
        storeKey(device, address, e.type, e.key);
    }
}

void HXLPProfile::handleCustomMessage(const BD_ADDR& address, uint16_t type, uint16_t length, const uint8_t* bytes) {
    platform::log::logDefault(hxlpLog(), "Custom message of type %u, length %u from %{private}s",
                              static_cast<unsigned>(type), static_cast<unsigned>(length),
                              bdAddrToString(address).c_str());
    Device* device = deviceFor(address);
    if (device) debugUtils_.dispatch(device, type, bytes, length);
}

void HXLPProfile::handleTapInterval(const BD_ADDR& address, uint32_t value) {
    platform::log::logDefault(hxlpLog(), "Tap interval of %{private}s: %u", bdAddrToString(address).c_str(), value);
}

void HXLPProfile::handleControlCommand(const BD_ADDR& address, uint8_t type, uint32_t value) {
    platform::log::logDefault(hxlpLog(), "Control command from %{private}s: type %u, value %u",
                              bdAddrToString(address).c_str(), static_cast<unsigned>(type), value);
    platform::log::logDefault(hxlpLog(), "Unsupported control type = %d", static_cast<int>(type));
}

// ---- test-data clients ----------------------------------------------------------------------

int HXLPDebugUtils::addCallback(uint32_t accessoryManager, uint16_t typeMask, BTCallback callback, BTContext context) {
    MutexGuard g(lock_);
    for (const HXLPTestDataEntry& e : entries_)
        if (e.accessoryManager == accessoryManager && e.callback == callback) return 0;
    entries_.push_back({accessoryManager, callback, typeMask, context});
    return 0;
}

int HXLPDebugUtils::removeCallback(uint32_t accessoryManager, BTCallback callback) {
    MutexGuard g(lock_);
    std::erase_if(entries_, [&](const HXLPTestDataEntry& e) {
        return e.accessoryManager == accessoryManager && e.callback == callback;
    });
    return 0;
}

std::vector<HXLPTestDataEntry> HXLPDebugUtils::entries() {
    MutexGuard g(lock_);
    return entries_;
}

void HXLPDebugUtils::dispatch(Device* device, uint16_t type, const uint8_t* bytes, uint16_t length) {
    SessionManager* sessions = SessionManager::instance();
    std::vector<Task*> tasks;
    {
        MutexGuard g(lock_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            const uint32_t session = sessions->sessionHandleForExternalHandle(it->accessoryManager);
            if (!session) {
                platform::log::logError(hxlpLog(),
                                        "HXLPDebugUtils, Invalid BTAccessoryManager handle - removing associated callbacks");
                it = entries_.erase(it);
                continue;
            }
            if ((type & it->typeMask) == type) {
                const uint32_t deviceHandle = DeviceManager::instance()->getDeviceHandle(session, device);
                std::vector<uint8_t> copy(bytes, bytes + (bytes ? length : 0));
                const HXLPTestDataEntry e = *it;
                tasks.push_back(new CallbackTask(session, e.accessoryManager, [session, e, deviceHandle, type,
                                                                              copy = std::move(copy)] {
                    if (!DeviceManager::instance()->deviceFromHandle(deviceHandle)) {
                        platform::log::logError(hxlpLog(), "Invalid handle(s)");
                        return;
                    }
                    InvokeBTAccessoryTestDataCallback(session, e.callback, e.accessoryManager, deviceHandle, type,
                                                      copy.data(), copy.size(), e.context);
                }));
            }
            ++it;
        }
    }
    // Posted with the registry released: a delivery may add or remove entries.
    for (Task* t : tasks) CallbackMgr::instance()->post(t);
}

// ---- state dump -----------------------------------------------------------------------------

void HXLPProfile::statedump() {
    platform::log::Log* log = hxlpLog();
    platform::log::logDefault(log, "statedump: ----------------- HXLP  connections------------------");
    // Taken at once or not at all: a holder of the mutex may be waiting for the stack lock,
    // which the dump's caller can hold.
    if (!connectionsMutex.tryLock()) {
        platform::log::logDefault(log, "statedump: HXLPProfile is busy");
        return;
    }
    for (auto& r : connections_) {
        Device* d = r->device;
        platform::log::logDefault(log, "statedump: %{private}s", d->description().c_str());
        platform::log::logDefault(log, "statedump:  Device Mic Mode is %s", micModeLabel(d->getMicMode()));
        platform::log::logDefault(log, "statedump:  Device In Ear detection is %s",
                                  d->getInEarDetection() ? "Enabled" : "Disabled");
        const uint32_t action = d->getDoubleTapAction();
        if (d->supportsZelkoFeature(kFeatureSeparateDoubleTap))
            platform::log::logDefault(log,
                                      "statedump:  Device double tap mode  for left bud is %s and for right bud is  %s ",
                                      doubleTapLabel((action >> 8) & 0xFF), doubleTapLabel(action & 0xFF));
        else
            platform::log::logDefault(log, "statedump:  Device DoubleTap mode is %s", doubleTapLabel(action & 0xFF));
    }
    connectionsMutex.unlock();
}
