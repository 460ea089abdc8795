#include "Server/pairing/QuaspPairingManager.h"

#include <algorithm>
#include <cstring>

#include "Server/core/Managers.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/le/LeObserver.h"
#include "Server/managers/Device.h"
#include "Server/pairing/PairingManager.h"
#include "Server/pairing/SecurityManager.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "platform/prefs/Preferences.h"

namespace {

platform::log::Log* qlog() {
    return logHandle(LogCategory::QuaspPairing);
}

constexpr uint32_t kHxlpServiceMask = 0x80000;
constexpr uint8_t kQuaspLinkKeyType = 4;
constexpr const char* kSignInKey = "SignInstatus";
constexpr const char* kSignInDomain = "com.zelko.Kavrix";

bool isZero(const QuaspKey& k) {
    return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
}

QuaspKey keyFrom(const uint8_t* p) {
    QuaspKey k{};
    if (p) std::memcpy(k.data(), p, 16);
    return k;
}

void putLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLE32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t getLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

QuaspProfilePeers g_profilePeers;

// The daemon's peers until the security managers and the HXLP profile are built: what would
// reach them is logged (never a key), the rest is read from the managers that exist.
class DaemonPeers : public QuaspPairingPeers {
  public:
    bool supportsDevice(Device* d) override { return g_profilePeers.supportsDevice && g_profilePeers.supportsDevice(d); }
    void updateQuaspKeys(Device* d) override {
        if (g_profilePeers.updateQuaspKeys) g_profilePeers.updateQuaspKeys(d);
    }
    void setDoubleTapAction(Device* d, uint32_t v) override {
        if (g_profilePeers.setDoubleTapAction) g_profilePeers.setDoubleTapAction(d, v);
    }
    void setDoubleTapActionEx(Device* d, uint32_t second, uint32_t first) override {
        if (g_profilePeers.setDoubleTapActionEx) g_profilePeers.setDoubleTapActionEx(d, second, first);
    }
    void setMicMode(Device* d, uint32_t v) override {
        if (g_profilePeers.setMicMode) g_profilePeers.setMicMode(d, v);
    }
    void setInEarDetection(Device* d, bool v) override {
        if (g_profilePeers.setInEarDetection) g_profilePeers.setInEarDetection(d, v);
    }
    void addPairedDevice(Device* d) override { SecurityManager::instance()->addQuaspPairedDevice(d); }
    void setLinkKey(Device* d, const LinkKey& key) override {
        const int r = SecurityManager::instance()->setLinkKey(d, key);
        platform::log::logDefault(qlog(), "Security manager: link key of type %d for %{private}s: %d", key.getType(),
                                  d->description().c_str(), r);
    }
    void pairingStarted(Device* d) override { PairingManager::instance()->incomingPairingStarted(d); }
    void unpairDevice(Device* d) override { PairingManager::instance()->unpairDevice(d); }
    void forgetLinkKey(Device* d) override { SecurityManager::instance()->deleteLinkKey(d); }
    bool isAirplaneMode() override {
        bool airplane = false, lowPower = false;
        return SystemMonitor::instance()->getPowerModes(&airplane, &lowPower) == 0 && airplane;
    }
    std::vector<Device*> connectedDevices() override {
        std::vector<Device*> out;
        LocalDevice::instance()->getConnectedDevices(out);
        return out;
    }
    uint32_t supportedServices(Device* d) override { return ServiceManager::instance()->getSupportedServices(d); }
    // A record that arrives while the stack runs: its accessory's advertising is decrypted at
    // once, not only after the next start. Handed over on the LE queue, where the observer
    // takes its reports, so the manager's lock is never held around the observer's.
    void setDeviceEncryptionKey(const std::array<uint8_t, 6>& leAddress, const QuaspKey& key) override {
        LeDeviceAddress address;
        address.bytes = leAddress;
        lowEnergyQueue().async([address, key] { LeObserver::instance()->setDeviceEncryptionKey(address, key); });
    }
};

}  // namespace

void setQuaspProfilePeers(const QuaspProfilePeers& peers) { g_profilePeers = peers; }
QuaspProfilePeers quaspProfilePeers() {
    return g_profilePeers;
}

void deriveQuaspAccessoryKeys(const BD_ADDR& address, const QuaspKey& masterKey, const QuaspKey& masterHint,
                              QuaspKey& accessoryKey, QuaspKey& hint) {
    const uint8_t* a = address.addr;
    const uint8_t block[16] = {a[0], a[1], a[2], a[3], a[4], a[5], a[5], a[4],
                               a[3], a[2], a[1], a[0], static_cast<uint8_t>(a[0] ^ a[1]),
                               static_cast<uint8_t>(a[1] ^ a[2]), static_cast<uint8_t>(a[2] ^ a[3]),
                               static_cast<uint8_t>(a[3] ^ a[4])};
    QSP_AesEncryptBlock(masterKey.data(), block, accessoryKey.data());
    QSP_AesEncryptBlock(masterHint.data(), block, hint.data());
}

std::string sanitizedDeviceName(const uint8_t* bytes, size_t size) {
    size_t n = 0;
    while (n < size && bytes[n]) ++n;
    std::string out;
    for (size_t i = 0; i < n;) {
        const uint8_t c = bytes[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
        if (!ok) {
            ++i;  // not UTF-8: left out
            continue;
        }
        if (len == 1 && (c < 0x20 || c == 0x7F)) {
            ++i;
            continue;
        }
        if (out.size() + len > 55) break;  // never half a character
        out.append(reinterpret_cast<const char*>(bytes + i), len);
        i += len;
    }
    return out;
}

DeviceInfoRecord makeDeviceInfoRecord(const QuaspDeviceRecord& r, Device* d, uint32_t services) {
    DeviceInfoRecord out{};
    std::memcpy(out.data(), d->address().addr, 6);
    std::memcpy(out.data() + 6, r.accessoryKey.data(), 16);
    std::memcpy(out.data() + 22, r.hint.data(), 16);
    putLE32(out.data() + 38, r.ratchet);
    std::memcpy(out.data() + 42, r.irk.data(), 16);
    std::memcpy(out.data() + 58, r.encryptionKey.data(), 16);
    const std::string name = d->getName();
    const std::string cut = sanitizedDeviceName(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    std::memcpy(out.data() + 74, cut.data(), cut.size());
    out[130] = 1;
    putLE32(out.data() + 138, services);
    uint32_t source = 0, vendor = 0, product = 0, version = 0;
    if (d->getDeviceId(source, vendor, product, version)) {
        out[142] = static_cast<uint8_t>(vendor);
        out[143] = static_cast<uint8_t>(vendor >> 8);
        out[144] = static_cast<uint8_t>(product);
        out[145] = static_cast<uint8_t>(product >> 8);
    }
    const uint32_t mic = d->getMicMode();
    uint8_t settings = (mic == 1 || mic == 2) ? static_cast<uint8_t>(mic) : 0;
    if (d->getInEarDetection()) settings |= 4;
    out[147] = settings;
    const uint32_t tap = d->getDoubleTapAction();
    out[148] = static_cast<uint8_t>((tap & 0xF) | ((tap >> 8) & 0xF) << 4);
    out[149] = static_cast<uint8_t>(d->getColorInfo());
    return out;
}

const QSP_CALLBACKS QuaspPairingManager::kCallbacks = {
    // On the stack thread: only the device lookup and a copy of the values; the manager runs on
    // the root queue.
    [](const BD_ADDR* address, const OI_BYTE*, const OI_BYTE accessoryKey[QSP_KEY_SIZE], OI_UINT32 ratchet,
       const OI_BYTE linkKey[16]) {
        if (!address) return;
        Device* device = DeviceManager::instance()->getDevice(*address, true);
        if (!device) return;
        const QuaspKey link = keyFrom(linkKey), accessory = keyFrom(accessoryKey);
        rootQueue().async([device, ratchet, link, accessory] {
            QuaspPairingManager::instance()->pairingCompleted(device, ratchet, link.data(), accessory.data());
        });
    },
};

QuaspPairingManager* QuaspPairingManager::instance() {
    static QuaspPairingManager* manager = new QuaspPairingManager(Options{});
    return manager;
}

QuaspPairingManager::QuaspPairingManager(Options options) : options_(std::move(options)) {
    systemInfo_ = options_.systemInfo ? options_.systemInfo : SystemInfo::instance();
    keyStore_ = options_.keyStore ? options_.keyStore : KeyStore::instance();
    if (!options_.peers) ownPeers_ = std::make_unique<DaemonPeers>();
    peers_ = options_.peers ? options_.peers : ownPeers_.get();
}

QuaspPairingManager::~QuaspPairingManager() {
    *alive_ = false;
}

bool QuaspPairingManager::isEnabled() {
    bool debug = false;
    if (DebugSettings::instance()->getBool("LE", "QuaspPairing", debug) && debug) return true;
    return systemInfo_->isServiceSupported(kHxlpServiceMask) &&
           (systemInfo_->platformFlag19() || systemInfo_->platformFlag20());
}

void QuaspPairingManager::start() {
    if (!isEnabled()) return;
    if (options_.registerWithSystem) SystemMonitor::instance()->addPowerModeListener(this);
    loadDevices();
    readSignInStatus();
    if (options_.registerWithSystem) StackManager::instance()->addListener(this);
    CloudPairingClient* client = options_.cloudClient ? options_.cloudClient() : CloudPairingClient::instance();
    {
        MutexGuard g(lock_);
        cloudClient_ = client;
    }
    if (client) client->registerListener(this);
}

void QuaspPairingManager::stop() {
    if (!isEnabled()) return;
    if (options_.registerWithSystem) SystemMonitor::instance()->removePowerModeListener(this);
    CloudPairingClient* client;
    {
        MutexGuard g(lock_);
        records_.clear();
        client = cloudClient_;
        cloudClient_ = nullptr;
    }
    if (client) {
        client->unregisterListener(this);
        client->release();
    }
    if (options_.registerWithSystem) StackManager::instance()->removeListener(this);
}

QuaspDeviceRecord* QuaspPairingManager::findLocked(Device* device) {
    for (auto& r : records_)
        if (r->device == device) return r.get();
    return nullptr;
}

QuaspDeviceRecord* QuaspPairingManager::createRecordLocked(Device* device, uint32_t ratchet) {
    auto r = std::make_unique<QuaspDeviceRecord>();
    r->device = device;
    std::memcpy(r->leAddress.data(), device->address().addr, 6);
    deriveQuaspAccessoryKeys(device->address(), masterKey_, masterHint_, r->accessoryKey, r->hint);
    r->ratchet = ratchet;
    records_.push_back(std::move(r));
    return records_.back().get();
}

bool QuaspPairingManager::accountReadyLocked() {
    return !isZero(masterKey_) && signedIn_;
}

void QuaspPairingManager::loadDevices() {
    {
        MutexGuard g(lock_);
        const bool have = keyStore_->readCloudMasterKeys(masterKey_.data(), masterHint_.data()) == 0;
        if (!have) masterKey_.fill(0), masterHint_.fill(0);
        platform::log::logDefault(qlog(), "Cloud master keys are %s in storage", have ? "available" : "not available");
        std::vector<Device*> devices;
        const int result = keyStore_->getPairedDevices(devices);
        platform::log::logDefault(qlog(), "read device list result %d, pairedDev list size = %lu", result,
                                  static_cast<unsigned long>(devices.size()));
        for (Device* d : devices) {
            if (!d || findLocked(d)) continue;
            QuaspKey accessory{};
            if (keyStore_->readQuaspKeys(d, kQuaspAccessoryKey, accessory.data()) != 0) continue;
            auto r = std::make_unique<QuaspDeviceRecord>();
            r->device = d;
            r->accessoryKey = accessory;
            std::memcpy(r->leAddress.data(), d->address().addr, 6);
            if (keyStore_->readQuaspKeys(d, kQuaspAccessoryEncryptionKey, r->encryptionKey.data()) != 0)
                r->encryptionKey.fill(0);
            if (keyStore_->readQuaspKeys(d, kQuaspAccessoryIRK, r->irk.data()) != 0) r->irk.fill(0);
            uint8_t ratchet[16] = {};
            if (keyStore_->readQuaspKeys(d, kQuaspRatchet, ratchet) != 0) std::memset(ratchet, 0, sizeof ratchet);
            if (keyStore_->readQuaspKeys(d, kQuaspAccessoryHint, r->hint.data()) != 0) r->hint.fill(0);
            r->ratchet = static_cast<uint32_t>(ratchet[0]) << 24 | ratchet[1] << 16 | ratchet[2] << 8 | ratchet[3];
            r->cloudStatus = ratchet[4];
            records_.push_back(std::move(r));
            peers_->addPairedDevice(d);
        }
    }
    statedump();
}

void QuaspPairingManager::readSignInStatus() {
    auto v = platform::prefs::copyAppValue(kSignInKey, kSignInDomain);
    const std::string* s = v ? v->asString() : nullptr;
    if (!s) return;
    MutexGuard g(lock_);
    if (*s == "SignedIn") signedIn_ = true;
    if (*s == "SignedOut") signedIn_ = false;
}

void QuaspPairingManager::writeSignInPreference(bool signedIn) {
    platform::prefs::setAppValue(kSignInKey, platform::Value(signedIn ? "SignedIn" : "SignedOut"), kSignInDomain);
    platform::prefs::appSynchronize(kSignInDomain);
}

void QuaspPairingManager::storeDevices() {
    int firstFailure = 0;
    {
        MutexGuard g(lock_);
        for (const auto& r : records_) {
            uint8_t ratchet[5] = {static_cast<uint8_t>(r->ratchet >> 24), static_cast<uint8_t>(r->ratchet >> 16),
                                  static_cast<uint8_t>(r->ratchet >> 8), static_cast<uint8_t>(r->ratchet),
                                  static_cast<uint8_t>(r->cloudStatus)};
            const std::pair<int, const uint8_t*> writes[] = {{kQuaspAccessoryKey, r->accessoryKey.data()},
                                                             {kQuaspAccessoryEncryptionKey, r->encryptionKey.data()},
                                                             {kQuaspAccessoryIRK, r->irk.data()},
                                                             {kQuaspAccessoryHint, r->hint.data()},
                                                             {kQuaspRatchet, ratchet}};
            // Every write counts: a record with one key missing would not pair after a restart.
            for (const auto& [kind, bytes] : writes) {
                const int rc = keyStore_->writeQuaspKeys(r->device, kind, bytes);
                if (rc != 0 && firstFailure == 0) firstFailure = rc;
            }
        }
    }
    if (firstFailure != 0) {
        platform::log::logError(qlog(), "Failed to write quasp pairing device information to storage with error %d",
                                firstFailure);
        return;
    }
    platform::log::logDefault(qlog(), "Successfully stored QuaspPairing device information in storage");
    statedump();
}

void QuaspPairingManager::updateStackHints() {
    MutexGuard g(lock_);
    if (records_.empty()) {
        platform::log::logDefault(qlog(), "Quasp paired device list is empty");
        QSP_SetHintTable(nullptr, 0);
        hintTable_.reset();
        hintCount_ = 0;
        return;
    }
    // The stack counts its entries in one byte.
    const size_t n = std::min<size_t>(records_.size(), kMaxDeviceInfoRecords);
    if (n < records_.size())
        platform::log::logError(qlog(), "Only %lu of %lu Quasp paired devices reach the stack",
                                static_cast<unsigned long>(n), static_cast<unsigned long>(records_.size()));
    auto table = std::make_unique<QSP_HINT_ENTRY[]>(n);
    for (size_t i = 0; i < n; ++i) {
        const auto& r = *records_[i];
        std::memcpy(table[i].address.addr, r.device->address().addr, 6);
        std::memcpy(table[i].hint, r.hint.data(), 16);
        std::memcpy(table[i].accessoryKey, r.accessoryKey.data(), 16);
        table[i].ratchetCounter = r.ratchet;
        if (DebugSettings::instance()->isInternalBuild())
            platform::log::logDefault(qlog(), "Hint entry for %{private}s, ratchet %u", r.device->description().c_str(),
                                      r.ratchet);
    }
    // The stack lock is held: the old table is no longer read once the new one is set.
    QSP_SetHintTable(table.get(), static_cast<OI_UINT8>(n));
    hintTable_ = std::move(table);
    hintCount_ = n;
}

void QuaspPairingManager::stackDidStart() {
    {
        MutexGuard g(lock_);
        if (stackStarted_) return;
    }
    if (!isEnabled()) return;
    std::vector<QuaspDeviceRecord> copy;
    {
        StackLockGuard stack;
        {
            MutexGuard g(lock_);
            stackStarted_ = true;
            platform::log::logDefault(qlog(), "%s, Device sign in status %s", "stackDidStart",
                                      signedIn_ ? "Signed in" : "Not Signed in");
        }
        const OI_STATUS s = QSP_Init();
        if (s != OI_OK) platform::log::logError(qlog(), "The Quasp pairing channel could not be set up: %d", s);
        QSP_SetCallbacks(&kCallbacks);
        updateStackHints();
    }
    for (const auto& r : records()) {
        peers_->setDeviceEncryptionKey(r.leAddress, r.encryptionKey);
        peers_->setIRKForAddress(r.leAddress, r.irk);
    }
}

void QuaspPairingManager::stackWillStop() {
    if (!isEnabled()) return;
    {
        MutexGuard g(lock_);
        stackStarted_ = false;
    }
    StackLockGuard stack;
    QSP_Deinit();
}

void QuaspPairingManager::stackDidStop() {
    if (!isEnabled()) return;
    StackLockGuard stack;
    QSP_SetHintTable(nullptr, 0);
    MutexGuard g(lock_);
    hintTable_.reset();
    hintCount_ = 0;
}

bool QuaspPairingManager::isQuaspDevice(Device* device) {
    if (!device || !isEnabled()) return false;
    QuaspKey k{};
    return keyStore_->readQuaspKeys(device, kQuaspAccessoryKey, k.data()) == 0;
}

int QuaspPairingManager::createDevice(Device* device, uint8_t accessoryKey[16], uint8_t hint[16]) {
    MutexGuard g(lock_);
    if (!accountReadyLocked()) {
        platform::log::logError(qlog(), "Cloud master accessory key is not available");
        return 1;
    }
    QuaspDeviceRecord* r = findLocked(device);
    if (!r) {
        platform::log::logDefault(qlog(), "creating new Quasp pairing device for %{private}s",
                                  device->description().c_str());
        r = createRecordLocked(device, 1);
        peers_->addPairedDevice(device);
        // The caller holds the stack lock, taken before this one as everywhere.
        updateStackHints();
        storeDevices();
    }
    std::memcpy(accessoryKey, r->accessoryKey.data(), 16);
    std::memcpy(hint, r->hint.data(), 16);
    return 0;
}

int QuaspPairingManager::updateDeviceIRK(Device* device, const uint8_t* irk) {
    if (!isEnabled()) return 2;
    MutexGuard g(lock_);
    if (!accountReadyLocked()) {
        platform::log::logDefault(qlog(), "Device not signed in / master key not available. signed in = %d",
                                  signedIn_ ? 1 : 0);
        return 1;
    }
    QuaspDeviceRecord* r = findLocked(device);
    if (!r) {
        r = createRecordLocked(device, 0);
        peers_->addPairedDevice(device);
    }
    if (irk) r->irk = keyFrom(irk);
    return 0;
}

int QuaspPairingManager::updateDeviceEncryptionKey(Device* device, const uint8_t* key) {
    platform::log::logDefault(qlog(), "updating encryption key for device %{private}s", device->description().c_str());
    if (!isEnabled()) return 2;
    {
        MutexGuard g(lock_);
        if (!accountReadyLocked()) {
            platform::log::logDefault(qlog(), "Device not signed in / master key not available. signed in = %d",
                                      signedIn_ ? 1 : 0);
            return 1;
        }
        QuaspDeviceRecord* r = findLocked(device);
        if (!r) {
            r = createRecordLocked(device, 0);
            if (key) r->encryptionKey = keyFrom(key);
            peers_->addPairedDevice(device);
        } else {
            if (key && keyFrom(key) == r->encryptionKey && r->cloudStatus == 1) {
                platform::log::logDefault(qlog(), "Encryption key for device %{private}s is already up to date",
                                          device->description().c_str());
                return 0;
            }
            if (key) r->encryptionKey = keyFrom(key);
        }
    }
    uploadDevices();
    return 0;
}

void QuaspPairingManager::advanceTo(QuaspDeviceRecord& r, uint32_t ratchet) {
    if (ratchet <= r.ratchet) return;
    // Each step is an AES operation: a counter far ahead is not the accessory's own.
    if (ratchet - r.ratchet > QSP_MAX_RATCHET_STEPS) {
        platform::log::logError(qlog(), "Ratchet jump from %u to %u for %{private}s ignored", r.ratchet, ratchet,
                                r.device->description().c_str());
        return;
    }
    for (uint32_t i = r.ratchet; i < ratchet; ++i) {
        QuaspKey next{};
        QSP_RatchetStep(r.accessoryKey.data(), next.data());
        r.accessoryKey = next;
    }
    r.ratchet = ratchet;
}

int QuaspPairingManager::updateDeviceRachet(Device* device, uint32_t ratchet) {
    if (!isEnabled()) return 2;
    bool upload = false;
    {
        MutexGuard g(lock_);
        if (!accountReadyLocked()) {
            platform::log::logDefault(qlog(), "Device not signed in / master key not available. signed in = %d",
                                      signedIn_ ? 1 : 0);
            return 1;
        }
        platform::log::logDefault(qlog(), "QuaspPairingManager::updateDeviceRachet from device %{private}s, rachet %d",
                                  device->description().c_str(), static_cast<int>(ratchet));
        QuaspDeviceRecord* r = findLocked(device);
        if (!r) {
            r = createRecordLocked(device, ratchet);
            peers_->addPairedDevice(device);
        } else {
            if (ratchet <= r->ratchet) return 0;  // equal: nothing new; lower: never backwards
            const uint32_t before = r->ratchet;
            advanceTo(*r, ratchet);
            if (r->ratchet == before) return 0;
        }
        upload = !isZero(r->encryptionKey) && !isZero(r->irk);
    }
    {
        StackLockGuard stack;
        updateStackHints();
        storeDevices();
    }
    if (upload) uploadDevices();
    return 0;
}

bool QuaspPairingManager::removeDevice(Device* device) {
    if (!isEnabled()) return false;
    keyStore_->deleteQuaspKeys(device);
    bool upload = false;
    {
        MutexGuard g(lock_);
        auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r->device == device; });
        if (it == records_.end()) {
            platform::log::logDefault(qlog(), " Device %{private}s not in Quasp pairing list",
                                      device->description().c_str());
            return true;
        }
        platform::log::logDefault(qlog(), "Cloud status of quasp device %{private}s = %d",
                                  device->description().c_str(), static_cast<int>((*it)->cloudStatus));
        if ((*it)->cloudStatus != 3) {
            records_.erase(it);
            upload = true;
        }
    }
    if (upload) uploadDevices();
    StackLockGuard stack;
    updateStackHints();
    return true;
}

void QuaspPairingManager::pairingCompleted(Device* device, uint32_t ratchet, const uint8_t* linkKey,
                                           const uint8_t* accessoryKey) {
    platform::log::logDefault(qlog(), "Quasp pairing created with device %{private}s", device->description().c_str());
    peers_->setLinkKey(device, LinkKey(linkKey, kQuaspLinkKeyType));
    bool known;
    {
        MutexGuard g(lock_);
        QuaspDeviceRecord* r = findLocked(device);
        known = r != nullptr;
        if (r) {
            if (accessoryKey) r->accessoryKey = keyFrom(accessoryKey);
            if (ratchet) r->ratchet = ratchet;
        }
    }
    if (!known) {
        platform::log::logError(qlog(), "Quasp paired device %{private}s has no Quasp record",
                                device->description().c_str());
        return;
    }
    StackLockGuard stack;
    updateStackHints();
    storeDevices();
}

void QuaspPairingManager::statedump() {
    platform::log::logDefault(qlog(), "statedump: ----------------- Quasp Pairing Manager ------------------");
    platform::log::logDefault(qlog(), "statedump: Quasp Paired devices:");
    if (!DebugSettings::instance()->isInternalBuild()) return;
    MutexGuard g(lock_);
    platform::log::logDefault(qlog(), "statedump:  cloud master key %s, hint %s", isZero(masterKey_) ? "absent" : "present",
                              isZero(masterHint_) ? "absent" : "present");
    for (const auto& r : records_) {
        platform::log::logDefault(qlog(), "statedump:  %s", r->device->description().c_str());
        platform::log::logDefault(qlog(), "statedump:    ratchet %u, cloud status %u, keys:%s%s%s%s", r->ratchet,
                                  r->cloudStatus, isZero(r->accessoryKey) ? "" : " accessory",
                                  isZero(r->hint) ? "" : " hint", isZero(r->irk) ? "" : " irk",
                                  isZero(r->encryptionKey) ? "" : " encryption");
    }
}

std::vector<QuaspDeviceRecord> QuaspPairingManager::records() {
    MutexGuard g(lock_);
    std::vector<QuaspDeviceRecord> out;
    for (const auto& r : records_) out.push_back(*r);
    return out;
}

std::vector<QSP_HINT_ENTRY> QuaspPairingManager::hintTable() {
    MutexGuard g(lock_);
    return hintTable_ ? std::vector<QSP_HINT_ENTRY>(hintTable_.get(), hintTable_.get() + hintCount_)
                      : std::vector<QSP_HINT_ENTRY>{};
}

bool QuaspPairingManager::signedIn() {
    MutexGuard g(lock_);
    return signedIn_;
}

QuaspKey QuaspPairingManager::masterKey() {
    MutexGuard g(lock_);
    return masterKey_;
}

// ---- The cloud half ------------------------------------------------------------------------

void QuaspPairingManager::uploadDevices() {
    const bool airplane = peers_->isAirplaneMode();
    std::vector<DeviceInfoRecord> list;
    CloudPairingClient* client;
    {
        MutexGuard g(lock_);
        if (!signedIn_ || airplane) {
            platform::log::logDefault(qlog(), "Device is not  %{public}s", !signedIn_ ? "signed in" : "online");
            return;
        }
        platform::log::logDefault(qlog(), "Uploading information for %lu devices to cloud",
                                  static_cast<unsigned long>(records_.size()));
        for (const auto& r : records_) {
            list.push_back(makeDeviceInfoRecord(*r, r->device, peers_->supportedServices(r->device)));
            const DeviceInfoRecord& c = list.back();
            const std::string name(reinterpret_cast<const char*>(c.data() + 74));
            platform::log::logDefault(qlog(), "Uploading device name as %s with length %d for quasp paired device %s",
                                      name.c_str(), static_cast<int>(name.size()), r->device->description().c_str());
            platform::log::logDefault(qlog(), "In Ear Detection  state for device  %{private}s is %s",
                                      r->device->description().c_str(), (c[147] & 4) ? "Enabled" : "disabled");
            platform::log::logDefault(qlog(), " Settings mask for device %{private}s is 0x%2x",
                                      r->device->description().c_str(), c[147]);
        }
        client = cloudClient_;
    }
    if (!client) return;
    client->uploadDeviceInfo(list.empty() ? nullptr : list.front().data(), list.size());
}

void QuaspPairingManager::cloudKeysAvailable(const uint8_t* key, const uint8_t* hint) {
    if (!key || !hint) {
        platform::log::logError(qlog(), "Invalid Cloud keys AccKeyPtr %p, HintPtr %p", static_cast<const void*>(key),
                                static_cast<const void*>(hint));
        return;
    }
    platform::log::logDefault(qlog(), "Cloud master keys are updated. Updating local keys");
    CloudPairingClient* client;
    {
        MutexGuard g(lock_);
        masterKey_ = keyFrom(key);
        masterHint_ = keyFrom(hint);
        client = cloudClient_;
    }
    const int rc = keyStore_->writeCloudMasterKeys(key, hint);
    if (rc != 0) {
        platform::log::logError(qlog(), "Failed to write cloud master keys to` storage with error %d", rc);
        return;
    }
    for (Device* d : peers_->connectedDevices())
        if (d->getServiceSupport(kHxlpServiceMask) == kServiceSupportSupported) peers_->updateQuaspKeys(d);
    if (client) client->getDeviceInfoList();
}

void QuaspPairingManager::deviceInfoAvailable(const uint8_t* records, size_t count) {
    std::vector<Device*> removed;
    bool uploadNeeded = false;
    bool started;
    {
        MutexGuard g(lock_);
        syncInProgress_ = true;
        started = stackStarted_;
        platform::log::logDefault(qlog(), "device info update callback from nimbra for %d devices",
                                  static_cast<int>(count));
        for (size_t i = 0; records && i < count; ++i) {
            const uint8_t* c = records + i * kDeviceInfoRecordSize;
            BD_ADDR address;
            std::memcpy(address.addr, c, 6);
            Device* d = DeviceManager::instance()->getDevice(address, true);
            if (!d) continue;
            const uint32_t mask = getLE32(c + 138);
            for (int bit = 0; bit <= 30; ++bit)
                if (mask & (1u << bit)) d->setServiceSupport(1u << bit, kServiceSupportSupported, PropertyTime::now());
            platform::log::logDefault(
                qlog(),
                "Device service capability details: recevied service mask %x, device service mask after update %x, "
                "blob version %d",
                mask, peers_->supportedServices(d), c[130]);
            uint32_t source = 0, vendor = 0, product = 0, version = 0;
            d->getDeviceId(source, vendor, product, version);
            d->setDeviceId(source, getLE16(c + 142), getLE16(c + 144), version);
            if (c[130] != 0) {
                const uint32_t low = c[148] & 0xF, high = c[148] >> 4;
                const uint32_t tap = low | high << 8;
                if (tap != d->getDoubleTapAction()) {
                    if (c[147] & 8) {
                        peers_->setDoubleTapActionEx(d, high, low);
                    } else {
                        peers_->setDoubleTapAction(d, tap);
                    }
                    platform::log::logDefault(qlog(), "double tap setting updated for device %{private}s ,tap setting is %d",
                                              d->description().c_str(), static_cast<int>(tap));
                }
                const uint32_t micBits = c[147] & 3;
                const uint32_t mic = (micBits == 1 || micBits == 2) ? micBits : 0;
                if (mic != d->getMicMode()) peers_->setMicMode(d, mic);
                if (c[149] != 0) {
                    d->setColorInfo(c[149]);
                    platform::log::logDefault(qlog(), "Color info updated for device %s ,color code %d",
                                              d->description().c_str(), c[149]);
                }
                const bool inEar = (c[147] & 4) != 0, local = d->getInEarDetection();
                platform::log::logDefault(qlog(),
                                          "In Ear Detection  state update from cloud for device %{private}s is %s, local state %s",
                                          d->description().c_str(), inEar ? "Enabled" : "Disabled",
                                          local ? "Enabled" : "Disabled");
                if (inEar != local) peers_->setInEarDetection(d, inEar);
            }
            const std::string name = sanitizedDeviceName(c + 74, 56);
            QuaspDeviceRecord* r = findLocked(d);
            if (!r) {
                auto made = std::make_unique<QuaspDeviceRecord>();
                made->device = d;
                std::memcpy(made->leAddress.data(), c, 6);
                made->accessoryKey = keyFrom(c + 6);
                made->hint = keyFrom(c + 22);
                made->ratchet = getLE32(c + 38);
                made->irk = keyFrom(c + 42);
                made->encryptionKey = keyFrom(c + 58);
                if (started) {
                    peers_->setDeviceEncryptionKey(made->leAddress, made->encryptionKey);
                    peers_->setIRKForAddress(made->leAddress, made->irk);
                }
                records_.push_back(std::move(made));
                r = records_.back().get();
                peers_->addPairedDevice(d);
                if (!peers_->isTaggedAsBrevo(d) && started) {
                    platform::log::logDefault(qlog(), "New Quasp pairing device from cloud  %s", d->description().c_str());
                    peers_->pairingStarted(d);
                    peers_->setLinkKey(d, LinkKey(r->accessoryKey.data(), kQuaspLinkKeyType));
                }
            }
            r->name = name;
            d->setUserDefinedName(name);
            r->cloudStatus = 2;
        }
        for (auto& r : records_) {
            if (r->cloudStatus == 1) {
                r->cloudStatus = 3;
                removed.push_back(r->device);
            } else if (r->cloudStatus == 0) {
                platform::log::logDefault(qlog(), " Local device info for %s needs to be sent to cloud",
                                          r->device->description().c_str());
                uploadNeeded = true;
            } else if (r->cloudStatus == 2) {
                r->cloudStatus = 1;
            }
        }
    }
    for (Device* d : removed) forgetDevice(d, started);
    {
        MutexGuard g(lock_);
        records_.erase(std::remove_if(records_.begin(), records_.end(), [](const auto& r) { return r->cloudStatus == 3; }),
                       records_.end());
    }
    if (started) {
        StackLockGuard stack;
        updateStackHints();
    }
    storeDevices();
    {
        MutexGuard g(lock_);
        syncInProgress_ = false;
    }
    platform::log::logDefault(qlog(), "Quasp Device list Update Required ? %{public}s", uploadNeeded ? "Yes" : "No");
    if (uploadNeeded) uploadDevices();
}

void QuaspPairingManager::deviceInfoUploadStatusChanged(bool success) {
    if (!success) return;
    {
        MutexGuard g(lock_);
        for (auto& r : records_) r->cloudStatus = 1;
    }
    storeDevices();
}

void QuaspPairingManager::signInStatusChanged(bool signedIn) {
    platform::log::logDefault(qlog(), "Received Cloud Sign in status as %{public}s", signedIn ? "Signed in" : "Not Signed in");
    CloudPairingClient* client;
    bool haveKey;
    {
        MutexGuard g(lock_);
        if (signedIn_ && signedIn && !isZero(masterKey_)) return;
        signedIn_ = signedIn;
        client = cloudClient_;
        haveKey = !isZero(masterKey_);
    }
    writeSignInPreference(signedIn);
    // A wrist device's IRK follows the account into the synchronised keychain.
    leServices().security->postSignInStatus(signedIn);
    if (!signedIn) {
        removeAllDevices();
        return;
    }
    if (!client) return;
    if (haveKey) {
        client->getDeviceInfoList();
    } else {
        client->getMasterKey();
    }
}

void QuaspPairingManager::forgetDevice(Device* device, bool stackStarted) {
    keyStore_->deleteQuaspKeys(device);
    if (stackStarted)
        peers_->unpairDevice(device);
    else
        peers_->forgetLinkKey(device);
}

void QuaspPairingManager::removeAllDevices() {
    std::vector<Device*> devices;
    bool started;
    {
        MutexGuard g(lock_);
        platform::log::logDefault(qlog(), "Removing %lu quasp paired devices from local device database",
                                  static_cast<unsigned long>(records_.size()));
        masterKey_.fill(0);
        masterHint_.fill(0);
        for (auto& r : records_) {
            r->cloudStatus = 3;
            devices.push_back(r->device);
        }
        records_.clear();
        started = stackStarted_;
    }
    for (Device* d : devices) forgetDevice(d, started);
    keyStore_->deleteCloudMasterKeys();
    if (started) {
        StackLockGuard stack;
        updateStackHints();
    }
}

void QuaspPairingManager::powerModesChanged(bool airplaneMode, bool) {
    powerModeChanged(airplaneMode);
}

void QuaspPairingManager::powerModeChanged(bool airplaneMode) {
    platform::log::logDefault(qlog(), "powerModeChanged: airplaneMode mode %{public}s", airplaneMode ? "On" : "Off");
    bool wentOff;
    {
        MutexGuard g(lock_);
        wentOff = airplaneMode_ && !airplaneMode && signedIn_;
        airplaneMode_ = airplaneMode;
    }
    if (!wentOff) return;
    std::weak_ptr<bool> alive = alive_;
    platform::queue::Queue::global()->after(options_.airplaneFetchDelay, [this, alive] {
        auto a = alive.lock();
        if (!a || !*a) return;
        CloudPairingClient* client;
        bool haveKey;
        {
            MutexGuard g(lock_);
            client = cloudClient_;
            haveKey = !isZero(masterKey_);
        }
        if (!client) return;
        if (haveKey) {
            client->getDeviceInfoList();
        } else {
            client->getMasterKey();
        }
    });
}

void QuaspPairingManager::deviceInfoChanged(Device* device) {
    {
        MutexGuard g(lock_);
        QuaspDeviceRecord* r = findLocked(device);
        platform::log::logDefault(qlog(), "Device info changed for device %s with cloud sync is %s progress",
                                  device->description().c_str(), syncInProgress_ ? "in" : "not in");
        if (!r || syncInProgress_) return;
        const std::string current = device->getName();
        if (!current.empty() && current != r->name) {
            platform::log::logDefault(qlog(), "Device info changed for %s, old name: %s,  new name: %s",
                                      device->description().c_str(), r->name.c_str(), current.c_str());
            r->name = current;
        }
    }
    uploadDevices();
}

void installQuaspPairingManager() {
    // A renamed device's name goes into the account's device records.
    DevicePeers peers = devicePeers();
    peers.deviceInfoChanged = [](Device* d) { QuaspPairingManager::instance()->deviceInfoChanged(d); };
    setDevicePeers(peers);
    // The security manager's slot starts and stops the manager until that manager is built.
    ManagerHooks security = managerHooks(ManagerSlot::SecurityManager);
    setManagerHooks(ManagerSlot::SecurityManager, {[init = security.init] {
                                                       if (init) init();
                                                       QuaspPairingManager::instance()->start();
                                                   },
                                                   [shutdown = security.shutdown] {
                                                       QuaspPairingManager::instance()->stop();
                                                       if (shutdown) shutdown();
                                                   }});
}
