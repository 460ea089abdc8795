#include "Server/managers/Device.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "Server/core/Locks.h"
#include "Server/core/TextUtilities.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/ServiceMask.h"
#include "Server/platform/LogCategories.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/support.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t kVendorZelko = 76;
constexpr uint32_t kVendorZelkoUsb = 1452;
constexpr uint32_t kTypeHeadphones = 20;
constexpr uint32_t kUnsetDoubleTap = 0xFFFF;
constexpr uint32_t kFeatureEnhancedDoubleTap = 14;

// The peers table is set a few times at start-up and read on every inquiry result: readers
// load the published snapshot without a lock. A snapshot is never freed (a reader may still
// copy it); equal tables share one, so setting the same peers again keeps nothing new.
std::mutex g_peersLock;  // setters only
std::deque<DevicePeers> g_peerSnapshots;
const DevicePeers g_noPeers;
std::atomic<const DevicePeers*> g_peers{&g_noPeers};

// Names are nearly always plain ASCII, which is valid UTF-8 as it stands; only other text goes
// through the cleaning (which opens a converter each time: a tenth of loading a thousand devices).
std::string cleanUTF8(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return sanitizeUTF8(text);
    return text;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

void setDevicePeers(const DevicePeers& peers) {
    std::lock_guard<std::mutex> lock(g_peersLock);
    const DevicePeers* snapshot = peers == g_noPeers ? &g_noPeers : nullptr;
    for (const DevicePeers& kept : g_peerSnapshots)
        if (!snapshot && kept == peers) snapshot = &kept;
    if (!snapshot) snapshot = &g_peerSnapshots.emplace_back(peers);  // a deque's elements stay put
    g_peers.store(snapshot, std::memory_order_release);
}

DevicePeers devicePeers() {
    return *g_peers.load(std::memory_order_acquire);
}

PropertyTime PropertyTime::now() {
    OI_TIME t;
    OI_Time_Now(&t);
    PropertyTime p;
    p.seconds = static_cast<int64_t>(t.seconds);
    p.milliseconds = static_cast<int64_t>(t.mseconds);
    // A clock read of exactly zero would read as "never learned".
    if (!p.isSet()) p.milliseconds = 1;
    return p;
}

// ---- SdpRecordSet --------------------------------------------------------------------

SdpRecordSet& SdpRecordSet::operator=(SdpRecordSet&& other) noexcept {
    if (this != &other) {
        clear();
        records = std::move(other.records);
        other.records.clear();
    }
    return *this;
}

SdpRecordSet SdpRecordSet::copy() const {
    SdpRecordSet out;
    for (const Record& r : records) {
        Record c;
        copySdpDataElement(&c.uuid, &r.uuid);
        for (const auto& [id, value] : r.attributes) {
            OI_DATAELEM v{};
            if (copySdpDataElement(&v, &value) || value.type == OI_DATAELEM_SEQ ||
                value.type == OI_DATAELEM_ALT)
                c.attributes.emplace(id, v);
            else
                freeSdpDataElement(&v);
        }
        out.records.push_back(std::move(c));
    }
    return out;
}

void SdpRecordSet::clear() {
    for (Record& r : records) {
        freeSdpDataElement(&r.uuid);
        for (auto& [id, value] : r.attributes) freeSdpDataElement(&value);
    }
    records.clear();
}

const SdpRecordSet::Record* SdpRecordSet::find(const OI_DATAELEM& uuid) const {
    for (const Record& r : records)
        if (sdpUuidElementsEqual(&r.uuid, &uuid)) return &r;
    return nullptr;
}

SdpRecordSet::Record* SdpRecordSet::find(const OI_DATAELEM& uuid) {
    for (Record& r : records)
        if (sdpUuidElementsEqual(&r.uuid, &uuid)) return &r;
    return nullptr;
}

// ---- Construction and persistence ----------------------------------------------------

Device::Device(const BD_ADDR& address, DeviceSighting* sighting)
    : ownSighting_(sighting ? nullptr : std::make_unique<DeviceSighting>()),
      sighting_(sighting ? sighting : ownSighting_.get()),
      address_(address) {
    // Every known device is read at start-up: its routine lines are debug ones, so that a
    // thousand devices do not wait on the log file.
    if (coreLog()->enabled(platform::log::Level::Debug))
        platform::log::logDebug(coreLog(), "Read Device %{private}s Settings ", description().c_str());
    loadSettings();
}

Device::~Device() = default;

std::string Device::addressString() const {
    return bdAddrToString(address_);
}

std::string Device::description() {
    return addressString() + " \"" + getName() + "\"";
}

void Device::loadSettings() {
    DeviceSettings* settings = DeviceSettings::instance();
    PropertyTime t = PropertyTime::now();
    std::string text;
    {
        Guard g(lock_);
        if (settings->getName(this, text) == 0) {
            name_ = cleanUTF8(text);
            nameTime_ = t;
        }
        if (settings->getUserNameKey(this, text) == 0) userDefinedName_ = cleanUTF8(text);
        if (settings->getDefaultName(this, text) == 0) {
            defaultName_ = cleanUTF8(text);
            defaultNameTime_ = t;
        }
        uint32_t cod = 0;
        if (settings->getDeviceClass(this, cod) == 0) {
            classOfDevice_ = cod;
            classTime_ = t;
            publishClassLocked();
            deviceType_ = DeviceManager::deviceTypeForClassOfDevice(cod, this);
            deviceTypeTime_ = t;
        }
        ServiceSupportMap support;
        if (settings->getServiceSupport(this, support) == 0) {
            serviceSupport_ = std::move(support);
            serviceSupportTime_ = t;
        }
    }
    SdpRecordSet records;
    uint32_t version = 0;
    if (settings->loadSdpRecords(this, records, &version) == 0) {
        replaceSdpRecords(std::move(records), version);
        if (DevicePeers p = devicePeers(); p.hidInfoChanged) p.hidInfoChanged(this);
        DeviceManager::instance()->notifyDeviceChanged(this);
    }
    {
        Guard g(lock_);
        uint32_t phonebook = 0;
        if (settings->getPhonebookSyncSettings(this, phonebook) == 0) {
            supportsPhonebookSync_ = phonebook & 1;
            phonebookSyncEnabled_ = phonebook & 2;
            syncRecents_ = phonebook & 4;
            syncFavorites_ = phonebook & 8;
        } else {
            resetPhonebookLocked();
        }
        bool flag = false;
        allowScoForTBT_ = settings->getAllowScoForTBT(this, flag) == 0 && flag;
        uint16_t avrcp = 0;
        lastAVRCPVersion_ = settings->getLastAVRCPVersion(this, avrcp) == 0 ? avrcp : 0;
        settings->getPhonebookSyncGroups(this, syncGroupIds_);
        uint32_t v = 0;
        if (settings->getEnableMAP(this, v) == 0) enableMAP_ = v;
        if (settings->getWRuloAssoc(this, v) == 0) wruloAssoc_ = v != 0;
    }
    settings->readHIDInfo(this);
    {
        Guard g(lock_);
        uint32_t v = 0;
        if (settings->getLastSeenTime(this, v) == 0) lastSeenTime_ = v;
        if (settings->getMicMode(this, v) == 0) micMode_ = v;
        if (settings->getDoubleTapAction(this, v) == 0) doubleTapAction_ = v;
        if (coreLog()->enabled(platform::log::Level::Debug))
            platform::log::logDebug(coreLog(), "Double tap settings read from storage for Device %{private}s as %d",
                                    addressString().c_str(), int(doubleTapAction_));
        bool flag = false;
        if (settings->getInEarDetection(this, flag) == 0) inEarDetection_ = flag;
        if (settings->getColorInfo(this, v) == 0) colorInfo_ = v;
        hasDeviceId_ = hasFeatures_ = hasFeaturesVersion_ = false;
    }
    settings->readDeviceId(this);
}

void Device::saveSettings() {
    std::string defaultName, name, userName;
    PropertyTime defaultNameTime, nameTime, classTime, supportTime;
    uint32_t cod = 0, phonebook = 0;
    ServiceSupportMap support;
    int32_t firstGroup = -1;
    bool hasHid = false, sco = false, phonebookSupported = false;
    SdpRecordSet records;
    {
        Guard g(lock_);
        defaultName = defaultName_;
        defaultNameTime = defaultNameTime_;
        name = name_;
        nameTime = nameTime_;
        userName = userDefinedName_;
        cod = classOfDevice_;
        classTime = classTime_;
        support = serviceSupport_;
        supportTime = serviceSupportTime_;
        firstGroup = syncGroupIds_.empty() ? -1 : syncGroupIds_[0];
        records = sdpRecords_.copy();
        phonebook = uint32_t(supportsPhonebookSync_) | uint32_t(phonebookSyncEnabled_) << 1 |
                    uint32_t(syncRecents_) << 2 | uint32_t(syncFavorites_) << 3;
        phonebookSupported = supportsPhonebookSync_;
        hasHid = hasHIDInfoLocked();
        sco = allowScoForTBT_;
    }
    if (!isPaired()) return;
    DeviceSettings* settings = DeviceSettings::instance();
    // Every key of the save reaches storage in one write.
    DeviceSettings::Batch batch(settings);
    if (defaultNameTime.isSet() || !defaultName.empty()) settings->setDefaultName(this, defaultName);
    if (nameTime.isSet() || !name.empty()) settings->setName(this, name);
    if (!userName.empty()) settings->setUserNameKey(this, userName);
    if (classTime.isSet()) settings->setDeviceClass(this, cod);
    if (supportTime.isSet() && settings->setServiceSupport(this, support) != 0) return;
    if (hasHid) settings->writeHIDInfo(this);
    settings->writeDeviceId(this);
    DevicePeers p = devicePeers();
    if (p.sdpQueryInProgress && p.sdpQueryInProgress(this)) {
        platform::log::logDefault(coreLog(), "Skipping SDP write due to SDP in progress");
    } else if (settings->writeSdpRecords(this, records) != 0) {
        platform::log::logError(coreLog(), "could not write SDP record for device %{private}s",
                                description().c_str());
    }
    if (phonebookSupported) {
        settings->setPhonebookSyncSettings(this, phonebook);
        settings->setPhonebookSyncGroup(this, firstGroup);
    }
    if (sco) settings->setAllowScoForTBT(this, true);
}

void Device::removeFromDisk() {
    if (isPaired()) return;
    platform::log::logDefault(coreLog(), "Removing device %{private}s from disk", description().c_str());
    DeviceSettings::instance()->removeDevice(this);
}

void Device::reset() {
    {
        Guard g(lock_);
        platform::log::logDefault(coreLog(), "Resetting device  %{private}s ", description().c_str());
        defaultNameTime_ = {};
        nameTime_ = {};
        name_.clear();
        userDefinedName_.clear();
        classTime_ = {};
        publishClassLocked();
        serviceSupport_.clear();
        serviceSupportTime_ = {};
        sdpRecords_.clear();
        resetPhonebookLocked();
        syncGroupIds_.assign(1, -1);
        enableMAP_ = 0;
        allowScoForTBT_ = false;
        batterySource_.reset();
        hidDescriptor_ = ByteBuffer();
        hidVendorId_ = hidVendorIdSource_ = hidProductId_ = hidVersion_ = 0;
        micMode_ = 0;
        inEarDetection_ = true;
        doubleTapAction_ = kUnsetDoubleTap;
        colorInfo_ = 0;
        authenticationAllowed_ = true;
        hidAuthKnown_ = hidAuthenticated_ = false;
        hidAccessoryCategory_ = 0;
        sighting_->supportUnset.store(true, std::memory_order_release);
    }
    clearEIR();
}

void Device::resetPhonebookLocked() {
    supportsPhonebookSync_ = false;
    phonebookSyncEnabled_ = false;
    syncRecents_ = true;
    syncFavorites_ = true;
}

// ---- Names ---------------------------------------------------------------------------

std::string Device::getName() {
    Guard g(lock_);
    return userDefinedName_.empty() ? name_ : userDefinedName_;
}

std::string Device::getRemoteName() {
    Guard g(lock_);
    return name_;
}

void Device::setName(const std::string& raw, const PropertyTime& stamp) {
    std::string name = cleanUTF8(raw);
    {
        Guard g(lock_);
        if (nameTime_.isSet() && name == name_) {
            nameTime_ = stamp;
            return;
        }
        name_ = name;
        nameTime_ = stamp;
    }
    if (isPaired()) DeviceSettings::instance()->setName(this, name);
    DeviceManager::instance()->notifyDeviceChanged(this);
    Guard g(lock_);
    if (batterySource_) batterySource_->deviceInfoChanged();
}

std::string Device::getUserDefinedName() {
    Guard g(lock_);
    return userDefinedName_;
}

void Device::setUserDefinedName(const std::string& raw) {
    std::string name = cleanUTF8(raw);
    {
        Guard g(lock_);
        if (name == userDefinedName_) return;
        userDefinedName_ = name;
    }
    platform::log::logDefault(coreLog(), "User defined name for %{private}s updated to %{private}s",
                              description().c_str(), name.c_str());
    if (isPaired()) DeviceSettings::instance()->setUserNameKey(this, name);
    DevicePeers p = devicePeers();
    if (p.deviceInfoChanged) p.deviceInfoChanged(this);
    DeviceManager::instance()->notifyDeviceChanged(this);
    if (p.accessoryNameChanged) p.accessoryNameChanged(this);
}

std::string Device::getDefaultName() {
    Guard g(lock_);
    return defaultName_;
}

void Device::setDefaultName(const std::string& raw, const PropertyTime& stamp) {
    std::string name = cleanUTF8(raw);
    {
        Guard g(lock_);
        if (defaultNameTime_.isSet() && name == defaultName_) {
            defaultNameTime_ = stamp;
            return;
        }
        defaultName_ = name;
        defaultNameTime_ = stamp;
    }
    if (isPaired()) DeviceSettings::instance()->setDefaultName(this, name);
}

void Device::setQuaspPairedName(const std::string& name) {
    platform::log::logDefault(coreLog(), "Update quasp paired device name to %{private}s", name.c_str());
    if (DevicePeers p = devicePeers(); p.deviceInfoChanged) p.deviceInfoChanged(this);
}

uint32_t DeviceSighting::beginWrite() {
    uint32_t s = sequence.load(std::memory_order_relaxed);
    for (;;) {
        if (s & 1) {
            // Another writer is in for a few stores.
            std::this_thread::yield();
            s = sequence.load(std::memory_order_relaxed);
        } else if (sequence.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
            break;
        }
    }
    // The odd count is seen before any of the stores that follow.
    std::atomic_thread_fence(std::memory_order_release);
    return s + 2;
}

void DeviceSighting::store(std::atomic<int64_t>& seconds, std::atomic<int64_t>& milliseconds,
                           const PropertyTime& t) {
    seconds.store(t.seconds, std::memory_order_relaxed);
    milliseconds.store(t.milliseconds, std::memory_order_relaxed);
}

PropertyTime DeviceSighting::read(const std::atomic<int64_t>& seconds,
                                  const std::atomic<int64_t>& milliseconds) const {
    for (;;) {
        uint32_t before = sequence.load(std::memory_order_acquire);
        if (before & 1) {
            std::this_thread::yield();
            continue;
        }
        PropertyTime t;
        t.seconds = seconds.load(std::memory_order_relaxed);
        t.milliseconds = milliseconds.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) == before) return t;
    }
}

void Device::publishClassLocked() {
    uint64_t known = classTime_.isSet() ? uint64_t(1) << 32 | classOfDevice_ : 0;
    sighting_->knownClass.store(known, std::memory_order_release);
}

PropertyTime Device::getLastSeen() {
    return sighting_->read(sighting_->lastSeenSeconds, sighting_->lastSeenMilliseconds);
}

void Device::setLastSeen(const PropertyTime& stamp) {
    uint32_t next = sighting_->beginWrite();
    DeviceSighting::store(sighting_->lastSeenSeconds, sighting_->lastSeenMilliseconds, stamp);
    sighting_->endWrite(next);
}

int8_t Device::getRSSI() {
    return sighting_->rssi.load(std::memory_order_relaxed);
}

void Device::setRSSI(int8_t rssi, const PropertyTime& stamp) {
    uint32_t next = sighting_->beginWrite();
    sighting_->rssi.store(rssi, std::memory_order_relaxed);
    DeviceSighting::store(sighting_->rssiSeconds, sighting_->rssiMilliseconds, stamp);
    sighting_->endWrite(next);
}

bool DeviceSighting::note(int8_t signal, const PropertyTime& stamp, uint32_t& priorClass, bool& unset) {
    unset = supportUnset.load(std::memory_order_acquire);
    uint32_t next = beginWrite();
    store(lastSeenSeconds, lastSeenMilliseconds, stamp);
    rssi.store(signal, std::memory_order_relaxed);
    store(rssiSeconds, rssiMilliseconds, stamp);
    endWrite(next);
    uint64_t known = knownClass.load(std::memory_order_acquire);
    if (!(known >> 32)) return false;
    priorClass = uint32_t(known);
    return true;
}

void DeviceSighting::clear() {
    uint32_t next = beginWrite();
    rssi.store(0, std::memory_order_relaxed);
    store(lastSeenSeconds, lastSeenMilliseconds, {});
    store(rssiSeconds, rssiMilliseconds, {});
    endWrite(next);
    knownClass.store(0, std::memory_order_release);
    supportUnset.store(true, std::memory_order_release);
}

DeviceSighting* DeviceSightingSlab::take() {
    if (!free_.empty()) {
        DeviceSighting* block = free_.back();
        free_.pop_back();
        return block;
    }
    if (usedInLast_ == kChunk) {
        chunks_.push_back(std::make_unique<DeviceSighting[]>(kChunk));
        usedInLast_ = 0;
    }
    return &chunks_.back()[usedInLast_++];
}

void DeviceSightingSlab::give(DeviceSighting* block) {
    // Cleared now rather than when taken: the next device starts from a block never seen.
    block->clear();
    free_.push_back(block);
}

// ---- Class and type ------------------------------------------------------------------

bool Device::getClassOfDevice(uint32_t& cod) {
    Guard g(lock_);
    if (!classTime_.isSet()) return false;
    cod = classOfDevice_;
    return true;
}

void Device::setClassOfDevice(uint32_t cod, const PropertyTime& stamp) {
    {
        Guard g(lock_);
        if (classTime_.isSet() && cod == classOfDevice_) {
            classTime_ = stamp;
            publishClassLocked();
            return;
        }
        classOfDevice_ = cod;
        classTime_ = stamp;
        publishClassLocked();
    }
    if (isPaired()) {
        platform::log::logDefault(coreLog(), "Set class of device to %u", cod);
        DeviceSettings::instance()->setDeviceClass(this, cod);
    }
    DeviceManager::instance()->notifyDeviceChanged(this);
}

void Device::setDeviceType(uint32_t type, const PropertyTime& stamp) {
    Guard g(lock_);
    deviceType_ = type;
    deviceTypeTime_ = stamp;
    if (batterySource_) batterySource_->deviceInfoChanged();
}

bool Device::deviceIdRuleLocked() const {
    return didVendorId_ == kVendorZelko && didProductId_ >= 0x2002 && didProductId_ <= 0x2009;
}

uint32_t Device::getDeviceType() {
    Guard g(lock_);
    if (deviceType_ == 0 && deviceIdRuleLocked()) {
        platform::log::logDefault(coreLog(),
                                  "Applying workaround for Zelko Audio Device: unknown->headphones");
        return kTypeHeadphones;
    }
    return deviceType_;
}

uint32_t Device::getKnownPropertyMask() {
    Guard g(lock_);
    return (deviceTypeTime_.isSet() ? 1u : 0u) | (defaultNameTime_.isSet() ? 2u : 0u) |
           (serviceSupportTime_.isSet() ? 4u : 0u) | (nameTime_.isSet() ? 8u : 0u);
}

// ---- Service support -----------------------------------------------------------------

int32_t Device::getServiceSupport(uint32_t mask) {
    Guard g(lock_);
    auto it = serviceSupport_.find(mask);
    return it == serviceSupport_.end() ? kServiceSupportUnknown : it->second;
}

void Device::setServiceSupport(uint32_t mask, int32_t level, const PropertyTime& stamp) {
    bool changed = false;
    ServiceSupportMap copy;
    {
        Guard g(lock_);
        auto it = serviceSupport_.find(mask);
        bool keep = it != serviceSupport_.end() &&
                    (it->second == level || (level == kServiceSupportUnknown && mask == 0x40000));
        if (!keep) {
            serviceSupport_[mask] = level;
            changed = true;
        }
        serviceSupportTime_ = stamp;
        copy = serviceSupport_;
    }
    if (changed && isPaired()) DeviceSettings::instance()->setServiceSupport(this, copy);
    sighting_->supportUnset.store(false, std::memory_order_release);
}

ServiceSupportMap Device::getServiceSupportMap() {
    Guard g(lock_);
    return serviceSupport_;
}

bool Device::isServiceSupportUnset() {
    return sighting_->supportUnset.load(std::memory_order_acquire);
}

// ---- Settings-backed properties ------------------------------------------------------

uint32_t Device::getDoubleTapAction() {
    Guard g(lock_);
    return doubleTapAction_;
}

void Device::setDoubleTapAction(uint32_t v) {
    Guard g(lock_);
    doubleTapAction_ = v;
    DeviceSettings::instance()->setDoubleTapAction(this, v);
    platform::log::logDefault(coreLog(), "Double tap settings is set to %d for Device %{private}s", int(v),
                              addressString().c_str());
}

uint32_t Device::getMicMode() {
    Guard g(lock_);
    return micMode_;
}

void Device::setMicMode(uint32_t v) {
    Guard g(lock_);
    micMode_ = v;
    DeviceSettings::instance()->setMicMode(this, v);
}

bool Device::getInEarDetection() {
    Guard g(lock_);
    return inEarDetection_;
}

void Device::setInEarDetection(bool v) {
    Guard g(lock_);
    inEarDetection_ = v;
    DeviceSettings::instance()->setInEarDetection(this, v);
}

uint16_t Device::getLastAVRCPVersion() {
    Guard g(lock_);
    return lastAVRCPVersion_;
}

void Device::setLastAVRCPVersion(uint16_t v) {
    Guard g(lock_);
    lastAVRCPVersion_ = v;
    DeviceSettings::instance()->setLastAVRCPVersion(this, v);
}

// The accessors below take the state lock too, so a reader never sees a field half written.
bool Device::getAllowScoForTBT() {
    Guard g(lock_);
    return allowScoForTBT_;
}

void Device::setAllowScoForTBT(bool v) {
    {
        Guard g(lock_);
        allowScoForTBT_ = v;
    }
    platform::log::logDefault(coreLog(), "Setting device %{private}s to allow sco for turn by turn: %s",
                              addressString().c_str(), v ? "Yes" : "No");
    DeviceSettings::instance()->setAllowScoForTBT(this, v);
}

uint32_t Device::getColorInfo() {
    Guard g(lock_);
    return colorInfo_;
}

void Device::setColorInfo(uint32_t v) {
    {
        Guard g(lock_);
        if (v == 0 || v == colorInfo_) return;
        colorInfo_ = v;
    }
    DeviceSettings::instance()->setColorInfo(this, v);
}

uint32_t Device::getLastSeenTime() {
    Guard g(lock_);
    return lastSeenTime_;
}

void Device::setLastSeenTime(uint32_t t) {
    Guard g(lock_);
    lastSeenTime_ = t;
    DeviceSettings::instance()->setLastSeenTime(this, t);
}

int Device::getAccessoryState(int32_t& v) {
    Guard g(lock_);
    v = accessoryState_;
    return 0;
}

void Device::setAccessoryState(int32_t v) {
    Guard g(lock_);
    accessoryState_ = v;
}

bool Device::getConnectionOwnership() {
    Guard g(lock_);
    return connectionOwnership_;
}

void Device::setConnectionOwnership(bool v) {
    Guard g(lock_);
    connectionOwnership_ = v;
}

bool Device::getAuthenticationAllowed() {
    Guard g(lock_);
    return authenticationAllowed_;
}

void Device::setAuthenticationAllowed(bool v) {
    Guard g(lock_);
    authenticationAllowed_ = v;
}

void Device::setHIDAuthentication(bool authenticated, uint8_t category) {
    Guard g(lock_);
    hidAuthKnown_ = true;
    hidAuthenticated_ = authenticated;
    hidAccessoryCategory_ = category;
}

bool Device::getHIDAuthentication(bool& authenticated, uint8_t& category) {
    Guard g(lock_);
    if (!hidAuthKnown_) return false;
    authenticated = hidAuthenticated_;
    category = hidAccessoryCategory_;
    return true;
}

void Device::setAuxiliaryValue(uint32_t v) {
    {
        Guard g(lock_);
        if (v == auxiliaryValue_) return;
        auxiliaryValue_ = v;
    }
    DeviceManager::instance()->notifyDeviceChanged(this);
}

uint32_t Device::getAuxiliaryValue() {
    Guard g(lock_);
    return auxiliaryValue_;
}

uint32_t Device::getEnableMAP() {
    Guard g(lock_);
    return enableMAP_;
}

void Device::setEnableMAP(uint32_t v) {
    Guard g(lock_);
    enableMAP_ = v;
}

bool Device::getWRuloAssociation() {
    Guard g(lock_);
    return wruloAssoc_;
}

void Device::setWRuloAssociation(bool v) {
    Guard g(lock_);
    wruloAssoc_ = v;
}

bool Device::getFullSdpRequired() {
    Guard g(lock_);
    return fullSdpRequired_;
}

void Device::setFullSdpRequired(bool v) {
    Guard g(lock_);
    fullSdpRequired_ = v;
}

// ---- Phonebook -----------------------------------------------------------------------

bool Device::supportsPhonebookSync() {
    Guard g(lock_);
    return supportsPhonebookSync_;
}

void Device::setSupportsPhonebookSync() {
    Guard g(lock_);
    platform::log::logDebug(coreLog(), "Setting device %{private}s to support phonebook transfer",
                            addressString().c_str());
    supportsPhonebookSync_ = true;
}

bool Device::isPhonebookSyncEnabled() {
    Guard g(lock_);
    platform::log::logDebug(coreLog(), "Phonebook sync %s", phonebookSyncEnabled_ ? "enabled" : "disabled");
    return phonebookSyncEnabled_;
}

void Device::setPhonebookSyncEnabled(bool v) {
    Guard g(lock_);
    platform::log::logDebug(coreLog(), "Set phonebook sync %s", v ? "enabled" : "disabled");
    phonebookSyncEnabled_ = v;
}

bool Device::getSyncRecents() {
    Guard g(lock_);
    return syncRecents_;
}

void Device::setSyncRecents(bool v) {
    Guard g(lock_);
    syncRecents_ = v;
}

bool Device::getSyncFavorites() {
    Guard g(lock_);
    return syncFavorites_;
}

void Device::setSyncFavorites(bool v) {
    Guard g(lock_);
    syncFavorites_ = v;
}

void Device::setSyncGroupIds(const std::vector<int32_t>& ids) {
    Guard g(lock_);
    syncGroupIds_ = ids;
}

std::vector<int32_t> Device::getSyncGroupIds() {
    Guard g(lock_);
    return syncGroupIds_;
}

int32_t Device::getSyncGroupId(size_t i) {
    Guard g(lock_);
    return i < syncGroupIds_.size() ? syncGroupIds_[i] : -1;
}

int32_t Device::getPhonebookOption() {
    Guard g(lock_);
    return phonebookOption_;
}

// ---- HID, Device ID and vendor features ----------------------------------------------

void Device::setHIDInfo(const ByteBuffer& descriptor, uint16_t vendorId, uint16_t vendorIdSource,
                        uint16_t productId, uint16_t version) {
    Guard g(lock_);
    hidDescriptor_ = descriptor;
    hidVendorId_ = vendorId;
    hidVendorIdSource_ = vendorIdSource;
    hidProductId_ = productId;
    hidVersion_ = version;
}

bool Device::getHIDInfo(ByteBuffer& descriptor, uint16_t& vendorId, uint16_t& vendorIdSource,
                        uint16_t& productId, uint16_t& version) {
    Guard g(lock_);
    if (!hasHIDInfoLocked()) return false;
    descriptor = hidDescriptor_;
    vendorId = hidVendorId_;
    vendorIdSource = hidVendorIdSource_;
    productId = hidProductId_;
    version = hidVersion_;
    return true;
}

void Device::clearHIDInfo() {
    Guard g(lock_);
    hidDescriptor_ = ByteBuffer();
    hidVendorId_ = hidVendorIdSource_ = hidProductId_ = hidVersion_ = 0;
}

bool Device::isZelkoHIDDevice() {
    Guard g(lock_);
    return hasHIDInfoLocked() && ((hidVendorIdSource_ == 1 && hidVendorId_ == kVendorZelko) ||
                                  (hidVendorIdSource_ == 2 && hidVendorId_ == kVendorZelkoUsb));
}

bool Device::isSpecialZelkoHIDProduct() {
    Guard g(lock_);
    return hasHIDInfoLocked() && hidVendorIdSource_ == 1 && hidVendorId_ == kVendorZelko &&
           (hidProductId_ == 615 || hidProductId_ == 620);
}

void Device::setDeviceId(uint32_t vendorIdSource, uint32_t vendorId, uint32_t productId, uint32_t version) {
    Guard g(lock_);
    didVendorIdSource_ = vendorIdSource;
    didVendorId_ = vendorId;
    didProductId_ = productId;
    didVersion_ = version;
    hasDeviceId_ = true;
    if (batterySource_) batterySource_->deviceInfoChanged();
}

bool Device::getDeviceId(uint32_t& vendorIdSource, uint32_t& vendorId, uint32_t& productId,
                         uint32_t& version) {
    Guard g(lock_);
    if (!hasDeviceId_) return false;
    vendorIdSource = didVendorIdSource_;
    vendorId = didVendorId_;
    productId = didProductId_;
    version = didVersion_;
    return true;
}

bool Device::isZelkoDevice() {
    Guard g(lock_);
    return (didVendorIdSource_ == 1 && didVendorId_ == kVendorZelko) ||
           (didVendorIdSource_ == 2 && didVendorId_ == kVendorZelkoUsb);
}

void Device::upgradeDoubleTap(uint32_t newFeatures, uint32_t productId) {
    if (productId != 0x2002 || !hasFeatures_ || !(newFeatures & 0x4000) || (features_ & 0x4000)) return;
    platform::log::logDefault(coreLog(), "Upgrading Device %{private}s to enhanced double tap",
                              addressString().c_str());
    uint32_t v = doubleTapAction_;
    setDoubleTapAction(v | (v << 8));
}

void Device::setZelkoFeatures(uint32_t word) {
    Guard g(lock_);
    platform::log::logDebug(coreLog(), "supportedFeatures %x", word);
    upgradeDoubleTap(word, didProductId_);
    hasFeatures_ = true;
    features_ = word;
}

bool Device::getZelkoFeatures(uint32_t& word) {
    Guard g(lock_);
    if (!hasFeatures_) return false;
    word = features_;
    return true;
}

int Device::setZelkoFeature(uint32_t feature, bool on) {
    Guard g(lock_);
    if (!hasFeatures_) return 1;
    if (feature != kFeatureEnhancedDoubleTap) return 2;
    uint32_t word = on ? features_ | (1u << feature) : features_ & ~(1u << feature);
    setZelkoFeatures(word);
    return 0;
}

void Device::setZelkoFeaturesVersion(uint32_t v) {
    Guard g(lock_);
    platform::log::logDebug(coreLog(), "supportedFeaturesVersion %x", v);
    featuresVersion_ = v;
    hasFeaturesVersion_ = true;
}

bool Device::getZelkoFeaturesVersion(uint32_t& v) {
    Guard g(lock_);
    if (!hasFeaturesVersion_) return false;
    v = featuresVersion_;
    return true;
}

bool Device::supportsZelkoFeature(uint32_t feature) {
    Guard g(lock_);
    if (feature == 12) return deviceIdRuleLocked();
    if (!hasFeatures_ || feature > 14) return false;
    // Features 5 and 6 share bit 5.
    uint32_t bit = feature == 6 ? 5 : feature;
    return (features_ >> bit) & 1;
}

// ---- Battery -------------------------------------------------------------------------

void Device::setBatteryLevel(int level) {
    Guard g(lock_);
    if (!batterySource_) {
        DevicePeers p = devicePeers();
        batterySource_ = p.makeBatterySource ? p.makeBatterySource(this) : std::make_unique<BatteryPowerSource>();
    }
    batterySource_->setCurrentCapacity(level);
    batterySource_->republish();
}

void Device::setBatteryCharging(bool charging) {
    Guard g(lock_);
    if (!batterySource_) return;
    batterySource_->setCharging(charging);
    batterySource_->republish();
}

int Device::getBatteryLevel(int& level) {
    Guard g(lock_);
    if (!batterySource_ || !batterySource_->getCurrentCapacity(level)) return 602;
    return 0;
}

void Device::removeBatteryPowerSource() {
    Guard g(lock_);
    batterySource_.reset();
}

bool Device::isPaired() {
    DevicePeers p = devicePeers();
    return p.isPaired && p.isPaired(this);
}

bool Device::isConnected() {
    DevicePeers p = devicePeers();
    return p.isConnected && p.isConnected(this);
}

// ---- Defaults records ----------------------------------------------------------------

void Device::clearDeviceDefaults() {
    Guard g(lock_);
    defaults_.clear();
}

void Device::addDeviceDefaults(const DeviceDefaults& record) {
    Guard g(lock_);
    defaults_.push_back(record);
}

bool Device::getDeviceDefaults(DeviceDefaults& record) {
    Guard g(lock_);
    if (defaults_.empty()) return false;
    record = defaults_.front();
    return true;
}

// ---- Car kits ------------------------------------------------------------------------

bool Device::isBMW() {
    Guard g(lock_);
    return startsWith(name_, "BMW");
}

bool Device::hasCarKitNameWorkaround() {
    Guard g(lock_);
    return startsWith(name_, "Audi") || startsWith(name_, "bluetouch");
}

bool Device::getCarKitNameLimit(uint32_t& limit) {
    Guard g(lock_);
    if (startsWith(name_, "bluetouch")) {
        limit = 25;
        return true;
    }
    if (startsWith(name_, "BMW")) {
        limit = 33;
        return true;
    }
    return false;
}

void Device::localizeProductName() {
    // This system has no provider of localized name prefixes, so nothing is renamed.
}

// ---- State dump ----------------------------------------------------------------------

void Device::statedump() {
    Guard g(lock_);
    platform::log::logDefault(coreLog(), "statedump: \"%{private}s\"", name_.c_str());
    platform::log::logDefault(coreLog(), "statedump:    Address: %{private}s", addressString().c_str());
    platform::log::logDefault(coreLog(), "statedump:    Type: %s", deviceTypeName(deviceType_));
    platform::log::logDefault(coreLog(), "statedump:    Default name: \"%{private}s\"", defaultName_.c_str());
    platform::log::logDefault(coreLog(), "statedump:    RSSI: %d", int(getRSSI()));
    if (accessoryState_ != 0)
        platform::log::logDefault(coreLog(), "statedump:    Accessory state: %{public}s",
                                  accessoryState_ == 1   ? "Plugged in"
                                  : accessoryState_ == 2 ? "Unplugged"
                                                         : "Unknown");
    platform::log::logDefault(coreLog(), "statedump:    Supported services:");
    for (const auto& [mask, level] : serviceSupport_) {
        if (level < kServiceSupportUnlikely) continue;
        platform::log::logDefault(coreLog(), "statedump:       %{public}s %{public}s", serviceMaskName(mask),
                                  level == kServiceSupportUnlikely ? "- Unlikely"
                                  : level == kServiceSupportLikely ? "- Likely"
                                                                   : "");
    }
    auto yes = [](bool b) { return b ? "Yes" : "No"; };
    platform::log::logDefault(coreLog(), "statedump:    Supports phonebook sync: %{public}s",
                              yes(supportsPhonebookSync_));
    if (supportsPhonebookSync_) {
        platform::log::logDefault(coreLog(), "statedump:       Sync enabled: %{public}s",
                                  yes(phonebookSyncEnabled_));
        platform::log::logDefault(coreLog(), "statedump:       Sync recents: %{public}s", yes(syncRecents_));
        platform::log::logDefault(coreLog(), "statedump:       Sync favorites: %{public}s",
                                  yes(syncFavorites_));
        std::string ids;
        for (int32_t id : syncGroupIds_) ids += std::to_string(id) + " ";
        platform::log::logDefault(coreLog(), "statedump:       Sync group ID(s): %s", ids.c_str());
    }
    platform::log::logDefault(coreLog(), "statedump: \tAllow sco for turn by turn enabled: %{public}s",
                              yes(allowScoForTBT_));
    dumpSdpRecords();
}
