#include "Server/managers/DeviceManager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "Server/core/WorkQueue.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/Replaceable.h"
#include "stack/classic/devmgr_eir.h"

namespace {

// The handles are made once and never freed: every inquiry result asks for this one.
platform::log::Log* coreLog() {
    static platform::log::Log* const log = logHandle(LogCategory::Core);
    return log;
}

using Guard = std::lock_guard<std::recursive_mutex>;

std::atomic<DeviceManager::DefaultsLookup> g_defaultsLookup{nullptr};

const char* const kTypeNames[] = {
    "BT_DEVICE_TYPE_GENERIC",
    "BT_DEVICE_TYPE_GENERIC_COMPUTER",
    "BT_DEVICE_TYPE_GENERIC_PHONE",
    "BT_DEVICE_TYPE_GENERIC_AUDIO_VIDEO",
    "BT_DEVICE_TYPE_GENERIC_PERIPHERAL",
    "BT_DEVICE_TYPE_GENERIC_IMAGING",
    "BT_DEVICE_TYPE_GENERIC_TOY",
    "BT_DEVICE_TYPE_DESKTOP_COMPUTER",
    "BT_DEVICE_TYPE_LAPTOP_COMPUTER",
    "BT_DEVICE_TYPE_WEARABLE_COMPUTER",
    "BT_DEVICE_TYPE_SERVER",
    "BT_DEVICE_TYPE_PDA",
    "BT_DEVICE_TYPE_MOBILE_PHONE",
    "BT_DEVICE_TYPE_CORDLESS_PHONE",
    "BT_DEVICE_TYPE_MODEM",
    "BT_DEVICE_TYPE_ACCESS_POINT",
    "BT_DEVICE_TYPE_HEADSET",
    "BT_DEVICE_TYPE_HANDSFREE",
    "BT_DEVICE_TYPE_MICROPHONE",
    "BT_DEVICE_TYPE_SPEAKER",
    "BT_DEVICE_TYPE_HEADPHONES",
    "BT_DEVICE_TYPE_PORTABLE_AUDIO",
    "BT_DEVICE_TYPE_CAR_STEREO",
    "BT_DEVICE_TYPE_HIFI_STEREO",
    "BT_DEVICE_TYPE_KEYBOARD",
    "BT_DEVICE_TYPE_MOUSE",
    "BT_DEVICE_TYPE_GAMEPAD",
    "BT_DEVICE_TYPE_REMOTE_CONTROL",
    "BT_DEVICE_TYPE_SENSOR",
    "BT_DEVICE_TYPE_TABLET",
    "BT_DEVICE_TYPE_CARD_READER",
    "BT_DEVICE_TYPE_PRINTER",
    "BT_DEVICE_TYPE_SCANNER",
    "BT_DEVICE_TYPE_CAMERA",
    "BT_DEVICE_TYPE_VIDEO_CAMERA",
    "BT_DEVICE_TYPE_DISPLAY",
    "BT_DEVICE_TYPE_VIDEO_DISPLAY",
    "BT_DEVICE_TYPE_VIDEO_CONFERENCING",
    "BT_DEVICE_TYPE_SET_TOP_BOX",
    "BT_DEVICE_TYPE_VCR",
    "BT_DEVICE_TYPE_GAMING_CONSOLE",
    "BT_DEVICE_TYPE_TOY_CONTROLLER",
    "BT_DEVICE_TYPE_WATCH",
    "BT_DEVICE_TYPE_PAGER",
    "BT_DEVICE_TYPE_JACKET",
    "BT_DEVICE_TYPE_HELMET",
    "BT_DEVICE_TYPE_GLASSES",
};
static_assert(sizeof kTypeNames / sizeof kTypeNames[0] == 47);

constexpr uint32_t kCarStereo = 22;

uint32_t wallClockSeconds() {
    return static_cast<uint32_t>(std::time(nullptr));
}

}  // namespace

const char* deviceTypeName(uint32_t type) {
    return type < 47 ? kTypeNames[type] : "Unknown";
}

bool deviceListContains(const std::vector<Device*>& list, const Device* device) {
    return std::find(list.begin(), list.end(), device) != list.end();
}

bool deviceListRemove(std::vector<Device*>& list, const Device* device) {
    auto it = std::find(list.begin(), list.end(), device);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

size_t DeviceManager::AddressHash::operator()(const BD_ADDR& a) const {
    uint64_t v = 0;
    for (uint8_t b : a.addr) v = v << 8 | b;
    return std::hash<uint64_t>()(v);
}

bool DeviceManager::AddressEqual::operator()(const BD_ADDR& a, const BD_ADDR& b) const {
    return std::memcmp(a.addr, b.addr, 6) == 0;
}

DeviceManager* makeDefaultDeviceManager() {
    return new DeviceManager();
}

DeviceManager* DeviceManager::instance() {
    return Replaceable<DeviceManager, makeDefaultDeviceManager>::get();
}

void DeviceManager::install(DeviceManager* manager) {
    Replaceable<DeviceManager, makeDefaultDeviceManager>::install(manager);
}

void DeviceManager::setDefaultsLookup(DefaultsLookup lookup) {
    g_defaultsLookup.store(lookup);
}

DeviceManager::DeviceManager() = default;

DeviceManager::~DeviceManager() {
    if (keybagListening_) SystemMonitor::instance()->removeKeybagUnlockListener(this);
}

void DeviceManager::runDefaultsLookup(Device* device) {
    if (DefaultsLookup lookup = g_defaultsLookup.load()) lookup(device);
}

void DeviceManager::init() {
    SessionManager::instance()->addListener(this);
    // Connections set the last-seen time and reset unpaired devices once they are gone; the
    // security manager's pairings reach devicePaired and deviceUnpaired through the pairing
    // component, and the power manager's listener list is joined by this component.
    ConnectionManager::instance()->addListener(this);
    SystemMonitor::instance()->addKeybagUnlockListener(this);
    keybagListening_ = true;
}

int DeviceManager::shutdown() {
    SessionManager::instance()->removeListener(this);
    ConnectionManager::instance()->removeListener(this);
    if (keybagListening_) SystemMonitor::instance()->removeKeybagUnlockListener(this);
    keybagListening_ = false;
    Guard g(handleLock_);
    for (const auto& [handle, entry] : handles_) {
        SessionManager::instance()->releaseExternalHandle(handle);
        unhold(entry.device);
    }
    handles_.clear();
    sessionHandles_.clear();
    return 0;
}

void DeviceManager::firstUnlock(uint64_t delayMs) {
    Guard g(deviceLock_);
    DeviceSettings::instance()->synchronize();
    rootQueue().asyncAfter(delayMs, [this] {
        DeviceSettings::Batch batch(DeviceSettings::instance());
        std::vector<Device*> all;
        std::vector<Device*> provisional;
        {
            Guard g(deviceLock_);
            all = devices_;
            // Held through the reload, so that no trim destroys them meanwhile.
            for (Device* d : provisional_) {
                hold(d);
                provisional.push_back(d);
            }
        }
        for (Device* d : all) d->loadSettings();
        for (Device* d : provisional) {
            d->loadSettings();
            unhold(d);
        }
    });
}

Device* DeviceManager::getDevice(const BD_ADDR& address, bool create) {
    Guard g(deviceLock_);
    return findOrMakeLocked(address, create, false);
}

Device* DeviceManager::findOrMakeLocked(const BD_ADDR& address, bool create, bool provisional,
                                        DeviceSighting** sighting) {
    if (sighting) *sighting = nullptr;
    auto it = byAddress_.find(address);
    if (it != byAddress_.end()) {
        // Anything but a client's lookup may keep the device: it is no longer provisional.
        Device* d = it->second.device.get();  // null while it is being made
        if (d && !provisional) adoptLocked(d);
        if (d && sighting) *sighting = it->second.sighting;
        return d;
    }
    if (!create) return nullptr;
    // The slot is taken before the device is made: its constructor loads its settings and
    // tells listeners, which may ask for this address again (they get null, not a twin).
    IndexEntry& slot = byAddress_[address];
    slot.sighting = sightings_.take();
    if (sighting) *sighting = slot.sighting;
    slot.device = std::make_unique<Device>(address, slot.sighting);
    Device* d = slot.device.get();
    if (provisional) {
        provisional_.push_back(d);
        provisionalPlace_[d] = std::prev(provisional_.end());
    } else {
        devices_.push_back(d);
    }
    return d;
}

void DeviceManager::adoptLocked(Device* device) {
    if (provisionalPlace_.empty()) return;  // the common case: no client's look-up pending
    auto place = provisionalPlace_.find(device);
    if (place == provisionalPlace_.end()) return;
    provisional_.erase(place->second);
    provisionalPlace_.erase(place);
    devices_.push_back(device);
}

std::vector<Device*> DeviceManager::devices() {
    Guard g(deviceLock_);
    return devices_;
}

size_t DeviceManager::deviceCount() {
    Guard g(deviceLock_);
    return devices_.size() + provisional_.size();
}

void DeviceManager::hold(Device* device) {
    std::lock_guard<std::mutex> g(holdLock_);
    ++holders_[device];
}

void DeviceManager::unhold(Device* device) {
    std::lock_guard<std::mutex> g(holdLock_);
    auto it = holders_.find(device);
    if (it != holders_.end() && --it->second == 0) holders_.erase(it);
}

size_t DeviceManager::holders(Device* device) {
    std::lock_guard<std::mutex> g(holdLock_);
    auto it = holders_.find(device);
    return it == holders_.end() ? 0 : it->second;
}

Device* DeviceManager::deviceFromHandle(uint32_t handle) {
    if (handle == 0) return nullptr;
    Guard g(handleLock_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second.device;
}

uint32_t DeviceManager::getDeviceHandle(uint32_t h, Device* device) {
    if (h == 0 || !device) return 0;
    SessionManager* sessions = SessionManager::instance();
    Guard g(handleLock_);
    auto given = handles_.find(h);
    if (given != handles_.end() && given->second.device == device) return h;
    uint32_t s = sessions->sessionHandleForExternalHandle(h);
    if (s == 0) return 0;
    auto held = sessionHandles_.find({s, device});
    if (held != sessionHandles_.end()) return held->second;
    uint32_t handle = sessions->allocateExternalHandle(s);
    if (handle == 0) return 0;
    handles_[handle] = {device, s};
    sessionHandles_[{s, device}] = handle;
    hold(device);
    return handle;
}

int DeviceManager::handleForAddress(uint32_t h, const BD_ADDR& address, uint32_t& handle) {
    handle = 0;
    SessionManager* sessions = SessionManager::instance();
    if (h == 0) return 7;
    Device* known = nullptr;
    {
        // Held while the handle is found, so that no trim takes it meanwhile.
        Guard g(deviceLock_);
        known = findOrMakeLocked(address, false, true);
        if (known) hold(known);
    }
    if (known) {
        handle = getDeviceHandle(h, known);
        unhold(known);
        return handle ? 0 : 7;
    }
    uint32_t s = sessions->sessionHandleForExternalHandle(h);
    if (s == 0) return 7;
    uint32_t fresh = sessions->allocateExternalHandle(s);
    if (fresh == 0) return 7;
    Device* made = nullptr;
    {
        Guard g(deviceLock_);
        made = findOrMakeLocked(address, true, true);
        if (made) hold(made);  // the new handle's hold
    }
    if (!made) {
        sessions->releaseExternalHandle(fresh);
        return 8;
    }
    {
        Guard g(handleLock_);
        auto held = sessionHandles_.find({s, made});
        if (held != sessionHandles_.end()) {
            // Another call of this session bound the device first: its handle serves.
            sessions->releaseExternalHandle(fresh);
            unhold(made);
            handle = held->second;
        } else {
            handles_[fresh] = {made, s};
            sessionHandles_[{s, made}] = fresh;
            handle = fresh;
        }
    }
    trimProvisional();
    return 0;
}

void DeviceManager::trimProvisional() {
    std::vector<Device*> candidates;
    {
        Guard g(deviceLock_);
        size_t unheld = 0;
        for (Device* d : provisional_) unheld += holders(d) == 0;
        if (unheld <= kMaxUnheldDevices) return;
        size_t excess = unheld - kMaxUnheldDevices;
        for (Device* d : provisional_) {
            if (candidates.size() == excess) break;
            if (holders(d) != 0) continue;
            // Held while it is looked at unlocked, so that no other trim destroys it meanwhile.
            hold(d);
            candidates.push_back(d);
        }
    }
    // Asked without this manager's locks: the connection manager calls into this one.
    std::vector<Device*> inUse;
    for (Device* d : candidates)
        if (d->isPaired() || d->isConnected() || ConnectionManager::instance()->hasRecord(d)) inUse.push_back(d);
    Guard g(deviceLock_);
    for (Device* d : candidates) {
        unhold(d);
        auto place = provisionalPlace_.find(d);
        if (place == provisionalPlace_.end() || holders(d) != 0) continue;  // taken meanwhile
        if (std::find(inUse.begin(), inUse.end(), d) != inUse.end()) {
            adoptLocked(d);
            continue;
        }
        provisional_.erase(place->second);
        provisionalPlace_.erase(place);
        auto entry = byAddress_.find(d->address());
        DeviceSighting* block = entry->second.sighting;
        byAddress_.erase(entry);  // destroys it
        sightings_.give(block);
    }
}

void DeviceManager::sessionDetached(uint32_t session) {
    SessionManager* sessions = SessionManager::instance();
    {
        Guard g(handleLock_);
        for (auto it = handles_.begin(); it != handles_.end();) {
            uint32_t owner = sessions->sessionHandleForExternalHandle(it->first);
            if (owner == session || owner == 0) {
                sessions->releaseExternalHandle(it->first);
                sessionHandles_.erase({it->second.session, it->second.device});
                unhold(it->second.device);
                it = handles_.erase(it);
            } else {
                ++it;
            }
        }
    }
    trimProvisional();
}

Device* DeviceManager::deviceFound(const InquiryResult& result, const PropertyTime& stamp, bool& eirChanged,
                                   bool& nameComplete) {
    eirChanged = false;
    nameComplete = false;
    Device* device = nullptr;
    bool supportUnset = false;
    bool news = false;
    const DevicePeers peers = devicePeers();
    {
        Guard g(deviceLock_);
        // The index entry holds the sighting block: a known device's own memory is not touched.
        DeviceSighting* block = nullptr;
        size_t known = byAddress_.size();
        device = findOrMakeLocked(result.address, true, false, &block);
        news = byAddress_.size() != known;
        // The device is being made (its constructor's listeners report it): nothing to note yet.
        if (!device) return nullptr;
        uint32_t priorClass = 0;
        news = !block->note(result.rssi, stamp, priorClass, supportUnset) ||
               priorClass != result.classOfDevice || news;
        setClassOfDevice(device, result.classOfDevice, priorClass);
        if (peers.isPaired && peers.isPaired(device)) device->setLastSeenTime(wallClockSeconds());
    }
    if (result.eir && result.eir[0] != 0) {
        // The complete local name, else the shortened one, read within the EIR's 240 bytes.
        std::string name;
        const uint8_t* text = nullptr;
        size_t length = 0;
        if (findEirElement(result.eir, OI_EIR_BLOCK_SIZE, OI_EIR_COMPLETE_NAME, text, length) && length) {
            nameComplete = true;
        } else if (!findEirElement(result.eir, OI_EIR_BLOCK_SIZE, OI_EIR_SHORT_NAME, text, length)) {
            length = 0;
        }
        if (length) name.assign(reinterpret_cast<const char*>(text), length);
        if (!name.empty()) {
            if (nameComplete) {
                if (name != device->getName()) {
                    device->setName(name, stamp);
                    platform::log::logDefault(coreLog(),
                                              "Sending 'name changed' event for device %{private}s",
                                              device->description().c_str());
                    if (peers.serviceEvent) peers.serviceEvent(device, 0xFFFFFFFF, 0, 701, 0);
                }
            } else {
                device->setDefaultName(name, stamp);
            }
        }
        eirChanged = device->setEIR(result.eir, OI_EIR_BLOCK_SIZE);
    }
    // An inquiry reports the same devices over and over: the line is written when a device is
    // new or what it reports changed; the repeats only in debug logging, so that a crowded
    // inquiry does not wait on the log file for every result.
    if (news || eirChanged)
        platform::log::logDefault(coreLog(), "Discovered device %{private}s", device->description().c_str());
    else if (coreLog()->enabled(platform::log::Level::Debug))
        platform::log::logDebug(coreLog(), "Discovered device %{private}s", device->description().c_str());
    if (peers.updateServiceSupport) peers.updateServiceSupport(device);
    if (supportUnset) runDefaultsLookup(device);
    return device;
}

void DeviceManager::setClassOfDevice(Device* device, uint32_t cod) {
    uint32_t prior = 0;
    device->getClassOfDevice(prior);
    setClassOfDevice(device, cod, prior);
}

void DeviceManager::setClassOfDevice(Device* device, uint32_t cod, uint32_t prior) {
    // An inquiry repeats the class it reported: when it is valid (its table type is, and the
    // car stereo override could only raise a type) there is nothing to set, so the type is not
    // worked out through the defaults record and name for each result.
    if (cod == prior && cod != 0 && deviceTypeForClassOfDevice(cod, nullptr) != 0) return;
    uint32_t priorType = deviceTypeForClassOfDevice(prior, device);
    uint32_t newType = deviceTypeForClassOfDevice(cod, device);
    PropertyTime stamp = PropertyTime::now();
    if (newType == 0 || cod == 0) {
        platform::log::logError(
            coreLog(), "Not setting new class of %u, type %s for device %{private}s because it is invalid",
            cod, deviceTypeName(newType), device->description().c_str());
        return;
    }
    if (cod == prior) return;
    platform::log::logDefault(
        coreLog(), "Attempting to set new class of device: %u, type: %s. Prior cached value is %u, %s", cod,
        deviceTypeName(newType), prior, deviceTypeName(priorType));
    device->setDeviceType(newType, stamp);
    device->setClassOfDevice(cod, stamp);
    device->setDefaultName(majorClassName(newType), stamp);
}

uint32_t DeviceManager::deviceTypeForClassOfDevice(uint32_t cod, Device* device) {
    if (device && applyCarStereoOverride(device) == kCarStereo) return kCarStereo;
    uint32_t major = (cod >> 8) & 0x1F;
    uint32_t minor = (cod >> 2) & 0x3F;
    switch (major) {
        case 1: {
            static const uint32_t t[] = {7, 10, 8, 11, 11, 9};
            return minor >= 1 && minor <= 6 ? t[minor - 1] : 1;
        }
        case 2: {
            static const uint32_t t[] = {12, 13, 12, 14, 14};
            return minor >= 1 && minor <= 5 ? t[minor - 1] : 2;
        }
        case 3:
            return 15;
        case 4: {
            static const uint32_t t[] = {16, 17, 3,  18, 19, 20, 21, 22, 38,
                                         23, 39, 34, 34, 36, 36, 37, 3,  40};
            return minor >= 1 && minor <= 18 ? t[minor - 1] : 3;
        }
        case 5: {
            if (cod & 0x40) return 24;
            uint32_t sub = (cod >> 2) & 0x0F;
            static const uint32_t t[] = {26, 26, 27, 28, 29, 30};
            if (sub >= 1 && sub <= 6) return t[sub - 1];
            return (cod & 0x80) ? 25 : 4;
        }
        case 6:
            if (cod & 0x80) return 31;
            if (cod & 0x40) return 32;
            if (cod & 0x20) return 33;
            if (cod & 0x10) return 35;
            return 5;
        case 7:
            return minor >= 1 && minor <= 5 ? 41 + minor : 0;
        case 8:
            return minor == 4 ? 41 : minor == 5 ? 40 : 6;
        default:
            return 0;
    }
}

uint32_t DeviceManager::applyCarStereoOverride(Device* device) {
    DeviceDefaults defaults;
    if (device->getDeviceDefaults(defaults) && defaults.isCarStereo()) {
        uint32_t source = 0, vendor = 0, product = 0, version = 0;
        device->getDeviceId(source, vendor, product, version);
        platform::log::logDefault(
            coreLog(),
            "Car Stereo Type override due to VID/PID. [VidSrc 0x%x, VID 0x%x, PID 0x%x, version 0x%x]",
            source, vendor, product, version);
        return kCarStereo;
    }
    std::string name = device->getName();
    if (!name.empty() && (name.rfind("FLEXSMART X", 0) == 0 || name == "Car Kit" ||
                          name.rfind("BTC45", 0) == 0 || name == "Land Rover")) {
        platform::log::logDefault(coreLog(), "Car Stereo Type override due to name match (%{private}s)",
                                  name.c_str());
        return kCarStereo;
    }
    return 0;
}

const char* DeviceManager::majorClassName(uint32_t type) {
    switch (type) {
        case 1:
        case 7:
            return "Computer";
        case 2:
            return "Phone";
        case 3:
            return "Audio";
        case 4:
            return "Peripheral";
        case 5:
            return "Imaging";
        case 6:
            return "Toy";
        case 8:
            return "Laptop";
        case 11:
            return "PDA";
        case 12:
            return "Mobile Phone";
        case 13:
            return "Cordless Phone";
        case 16:
            return "Headset";
        case 17:
            return "Handsfree";
        case 20:
            return "Headphones";
        case 24:
            return "Keyboard";
        case 25:
            return "Mouse";
        default:
            return "Misc";
    }
}

void DeviceManager::notifyDeviceChanged(Device* device) {
    runDefaultsLookup(device);
    if (DevicePeers p = devicePeers(); p.updateServiceSupport) p.updateServiceSupport(device);
    listeners_.notify([device](DeviceEventListener* l) { l->deviceChanged(device); });
}

void DeviceManager::personalizeDefaultName(Device* device) {
    if (device) device->localizeProductName();
}

void DeviceManager::statedump() {
    platform::log::logDefault(coreLog(), "statedump: ------------------ Device Manager -------------------");
    platform::log::logDefault(coreLog(), "statedump: Device records: %zu", deviceCount());
    platform::log::logDefault(coreLog(), "statedump: Devices:");
    for (Device* d : devices()) d->statedump();
}

void DeviceManager::devicePaired(Device* device) {
    device->saveSettings();
}

void DeviceManager::deviceUnpaired(Device* device) {
    device->removeFromDisk();
    if (device->isConnected()) return;
    platform::log::logDefault(coreLog(),
                              "Device %{private}s is fully disconnected and now unpaired, resetting it",
                              device->description().c_str());
    device->reset();
}

void DeviceManager::deviceConnected(Device* device, int result) {
    if (result == 0) device->setLastSeenTime(wallClockSeconds());
}

void DeviceManager::deviceDisconnected(Device* device, int result) {
    bool connected = device->isConnected();
    bool paired = device->isPaired();
    if ((connected || paired) && result == 0) device->setLastSeenTime(wallClockSeconds());
    if (!connected && !paired) {
        platform::log::logDefault(coreLog(),
                                  "Device %{private}s is unpaired and now fully disconnected, resetting it",
                                  device->description().c_str());
        device->reset();
    }
}

void DeviceManager::powerEvent(int32_t kind, int32_t state) {
    powerStateChanged(kind, state);
}

void DeviceManager::powerStateChanged(int32_t event, int32_t state) {
    if (event != kPowerEventStateChanged) return;
    for (Device* d : devices())
        if (!d->isZelkoDevice()) d->setFullSdpRequired(state == kPowerOn);
}
