#include "Server/pairing/CloudPairingClient.h"

#include "Server/pairing/CloudPairingManager.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "Server/core/MetricEvent.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "platform/notify/Notify.h"

using platform::tavel::Object;

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// Quasp pairing metric kinds.
constexpr uint32_t kMetricStatusFetch = 0;
constexpr uint32_t kMetricListUploaded = 1;
constexpr uint32_t kMetricMasterKeys = 2;
constexpr uint32_t kMetricListReceived = 3;

constexpr const char* kInvalidKeyBlob = "Received invalid key blob from nimbra, Generating master keys to the nimbra";
constexpr const char* kMalformedKeyBlob = "Received invalid key blob from nimbra, asking for the master keys again";
constexpr const char* kInvalidListBlob = "Received invalid device info blob  from nimbra";

std::mutex g_instanceMutex;
CloudPairingClient* g_instance = nullptr;
CloudPairingClient::Options* g_instanceOptions = nullptr;

Object emptyArgs() {
    return Object::dictionary();
}

}  // namespace

DeviceInfoBlobCheck checkDeviceInfoBlob(const uint8_t* blob, size_t length) {
    DeviceInfoBlobCheck c;
    if (!blob || length < 2) {
        c.error = "short";
        return c;
    }
    c.count = static_cast<size_t>(blob[0]) << 8 | blob[1];
    if (c.count > kMaxDeviceInfoRecords) {
        c.error = "too many records";
    } else if (c.count * kDeviceInfoRecordSize > length - 2) {
        c.error = "short";
    } else {
        c.valid = true;
    }
    return c;
}

std::vector<uint8_t> makeDeviceInfoBlob(const std::vector<DeviceInfoRecord>& records) {
    std::vector<uint8_t> blob{static_cast<uint8_t>(records.size() >> 8), static_cast<uint8_t>(records.size())};
    for (const auto& r : records) blob.insert(blob.end(), r.begin(), r.end());
    return blob;
}

CloudPairingClient* CloudPairingClient::instance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_instance) g_instance = new CloudPairingClient(g_instanceOptions ? *g_instanceOptions : Options{});
    return g_instance;
}

void CloudPairingClient::setInstanceOptions(Options options) {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    delete g_instanceOptions;
    g_instanceOptions = new Options(std::move(options));
}

CloudPairingClient* CloudPairingClient::create(Options options) {
    return new CloudPairingClient(std::move(options));
}

CloudPairingClient::CloudPairingClient(Options options)
    : options_(std::move(options)),
      queue_(platform::queue::Queue::createSerial("com.zelko.tethrad.cloudpairing")),
      alive_(std::make_shared<bool>(true)) {
    fConnection = std::make_unique<TavelServiceConnection>(this, options_.serviceName, queue_);
    // The cloud pairing manager's end-to-end zone status picks the message variants.
    after(std::chrono::milliseconds(1000), [this] { setDuzazStatus(CloudPairingManager::instance()->getDuzazStatus()); });
    fConnection->resume();
}

CloudPairingClient::~CloudPairingClient() {
    *alive_ = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        fDeviceInfoList.clear();
        if (fetchToken_ >= 0) platform::notify::cancel(fetchToken_);
    }
    fConnection.reset();
}

void CloudPairingClient::after(std::chrono::milliseconds delay, std::function<void()> work) {
    std::weak_ptr<bool> alive = alive_;
    queue_->after(delay, [alive, work = std::move(work)] {
        auto a = alive.lock();
        if (a && *a) work();
    });
}

CloudPairingClientListener* CloudPairingClient::listener() const {
    std::lock_guard<std::mutex> lock(m_);
    return fListener;
}

void CloudPairingClient::sendMessage(const char* name, Object arguments) {
    fConnection->sendMessage(name, std::move(arguments));
}

void CloudPairingClient::sendFetch() {
    bool duzaz;
    {
        std::lock_guard<std::mutex> lock(m_);
        duzaz = fDuzazStatus;
    }
    sendMessage(duzaz ? "getDuzazAccessoryKey" : "getAccessoryKey", emptyArgs());
}

bool CloudPairingClient::registerListener(CloudPairingClientListener* l) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (fetchToken_ < 0) {
            std::weak_ptr<bool> alive = alive_;
            // A posting only starts a fetch of the list; whatever the list says still comes
            // from the daemon itself.
            platform::notify::registerDispatch(kCloudPairingFetchNotification, fetchToken_, queue_,
                                               [this, alive](platform::notify::Token) {
                                                   auto a = alive.lock();
                                                   if (!a || !*a) return;
                                                   platform::log::logDefault(coreLog(),
                                                                             "Received notification for cloudpairing push\n");
                                                   sendFetch();
                                               });
        }
        if (!l || fListener) {
            platform::log::logDefault(coreLog(), "failed to registe fListener");
            return false;
        }
        fListener = l;
    }
    platform::log::logDefault(coreLog(), "Fetching Account status from Cloud pairing");
    submitQuaspPairingEvent(kMetricStatusFetch);
    after(options_.statusFetchDelay, [this] { sendMessage("getSignInStatus", emptyArgs()); });
    platform::log::logDefault(coreLog(), "Registered listener = %p", static_cast<void*>(l));
    return true;
}

bool CloudPairingClient::unregisterListener(CloudPairingClientListener* l) {
    std::lock_guard<std::mutex> lock(m_);
    if (fetchToken_ >= 0) {
        platform::notify::cancel(fetchToken_);
        fetchToken_ = -1;
    }
    if (l != fListener) return false;
    fListener = nullptr;
    return true;
}

bool CloudPairingClient::getMasterKey() {
    platform::log::logDefault(coreLog(), "Sending get master key message to nimbra");
    sendMessage("getMasterKey", emptyArgs());
    return true;
}

bool CloudPairingClient::start() {
    platform::log::logDefault(coreLog(), "launchCloudPairing");
    sendMessage("Start", Object());
    return true;
}

bool CloudPairingClient::getDeviceInfoList() {
    platform::log::logDefault(coreLog(), "getDeviceInfoList");
    sendFetch();
    return true;
}

bool CloudPairingClient::uploadDeviceInfo(const uint8_t* records, size_t count) {
    platform::log::logDefault(coreLog(), "Upload Quasp pairing device info to cloud for %d devices",
                              static_cast<int>(count));
    {
        std::lock_guard<std::mutex> lock(m_);
        fDeviceInfoList.clear();
        for (size_t i = 0; records && i < count; ++i) {
            DeviceInfoRecord r;
            std::memcpy(r.data(), records + i * kDeviceInfoRecordSize, kDeviceInfoRecordSize);
            // One record per address, at the place of its last occurrence.
            fDeviceInfoList.erase(std::remove_if(fDeviceInfoList.begin(), fDeviceInfoList.end(),
                                                 [&](const DeviceInfoRecord& o) {
                                                     return std::memcmp(o.data(), r.data(), 6) == 0;
                                                 }),
                                  fDeviceInfoList.end());
            fDeviceInfoList.push_back(r);
        }
    }
    sendDeviceInfoList();
    return true;
}

void CloudPairingClient::sendDeviceInfoList() {
    std::vector<uint8_t> blob;
    size_t count;
    bool duzaz;
    {
        std::lock_guard<std::mutex> lock(m_);
        // The stack and every reader take at most 255 records; the rest stays local.
        if (fDeviceInfoList.size() > kMaxDeviceInfoRecords) {
            platform::log::logError(coreLog(), "Device info list of %lu devices cut to %lu for the cloud",
                                    static_cast<unsigned long>(fDeviceInfoList.size()),
                                    static_cast<unsigned long>(kMaxDeviceInfoRecords));
            fDeviceInfoList.resize(kMaxDeviceInfoRecords);
        }
        blob = makeDeviceInfoBlob(fDeviceInfoList);
        count = fDeviceInfoList.size();
        duzaz = fDuzazStatus;
    }
    dumpDeviceInfo();
    platform::log::logDefault(coreLog(), "Size deviceinfo Blob is %d for %lu of devices",
                              static_cast<int>(blob.size() - 2), static_cast<unsigned long>(count));
    submitQuaspPairingCount(kMetricListUploaded, count);
    Object args = Object::dictionary();
    args.set("kDeviceInfoBlob", Object::data(std::move(blob)));
    const char* name = duzaz ? (count ? "writeDuzazAccessoryKey" : "deleteAllDuzazAccessories")
                             : (count ? "writeAccessoryKey" : "deleteAllAccessories");
    sendMessage(name, std::move(args));
    // The account's other devices are asked to fetch what changed.
    if (!duzaz) CloudPairingManager::instance()->sendNimbraPush();
}

void CloudPairingClient::getSignInStatus(bool accountSignedIn) {
    platform::log::logDefault(coreLog(), "Account sign-in Status from Relvo, ignore this and send to nimbra is %{public}s",
                              accountSignedIn ? "Signed-in" : "Signed-out");
    sendMessage("getSignInStatus", emptyArgs());
}

void CloudPairingClient::reachabilityChanged(bool reachable) {
    platform::log::logDefault(coreLog(), "reachability Status is %{public}s", reachable ? "reachable" : "not reachable");
    if (auto* l = listener()) l->onlineStatusChanged(reachable);
}

void CloudPairingClient::signInStatusChanged(bool status) {
    platform::log::logDefault(coreLog(), "Sign in status changed came from nimbra, status = %d", status ? 1 : 0);
    if (auto* l = listener()) l->signInStatusChanged(status);
}

void CloudPairingClient::deviceInfoUploadStatus(bool success) {
    platform::log::logDefault(coreLog(), "Device info uploaded status from nimbra with status = %{public}s",
                              success ? "success" : "fail");
    if (auto* l = listener()) l->deviceInfoUploadStatusChanged(success);
}

bool CloudPairingClient::takeMasterKeyBlob(const uint8_t* blob, size_t length) {
    if (!blob || length != kMasterKeyBlobSize) return false;
    if (blob[0] != 2) {
        platform::log::logError(coreLog(), "Received wrong number of keys in master key blob received %d, Expected : 2",
                                blob[0]);
        return false;
    }
    std::array<uint8_t, 16> key, hint;
    std::memcpy(key.data(), blob + 1, 16);
    std::memcpy(hint.data(), blob + 17, 16);
    {
        std::lock_guard<std::mutex> lock(m_);
        fMasterKey = key;
        fMasterHint = hint;
    }
    if (auto* l = listener()) l->cloudKeysAvailable(key.data(), hint.data());
    return true;
}

void CloudPairingClient::masterKeysReceived(const uint8_t* blob, size_t length) {
    platform::log::logDefault(coreLog(), "Received length %zu", length);
    // A blob that is not one is asked for again: only the daemon's word that the account has
    // no keys brings new ones, since new keys re-key every earbud of the account.
    if (!takeMasterKeyBlob(blob, length)) {
        if (!blob || length != kMasterKeyBlobSize) platform::log::logError(coreLog(), kMalformedKeyBlob);
        askForMasterKeyAgain();
    }
}

void CloudPairingClient::askForMasterKeyAgain() {
    after(options_.newKeysDelay, [this] { getMasterKey(); });
}

void CloudPairingClient::masterKeysNotAvailable() {
    platform::log::logError(coreLog(), kInvalidKeyBlob);
    scheduleNewMasterKeys();
}

void CloudPairingClient::scheduleNewMasterKeys() {
    after(options_.newKeysDelay, [this] { writeNewMasterKeys(); });
}

void CloudPairingClient::writeNewMasterKeys() {
    std::array<uint8_t, 16> key, hint;
    if (RAND_bytes(key.data(), 16) != 1 || RAND_bytes(hint.data(), 16) != 1) {
        platform::log::logError(coreLog(), "No random bytes for new master keys");
        return;
    }
    std::vector<uint8_t> blob(kMasterKeyBlobSize);
    blob[0] = 2;
    std::memcpy(blob.data() + 1, key.data(), 16);
    std::memcpy(blob.data() + 17, hint.data(), 16);
    {
        std::lock_guard<std::mutex> lock(m_);
        fMasterKey = key;
        fMasterHint = hint;
    }
    Object args = Object::dictionary();
    args.set("kMasterKeyBlob", Object::data(std::move(blob)));
    sendMessage("writeMasterKey", std::move(args));
    if (options_.newKeysWritten) options_.newKeysWritten();
}

void CloudPairingClient::takeDeviceInfoBlob(const uint8_t* blob, size_t length) {
    if (!blob || length < 2) {
        platform::log::logError(coreLog(), kInvalidListBlob);
        return;
    }
    const DeviceInfoBlobCheck check = checkDeviceInfoBlob(blob, length);
    platform::log::logDefault(coreLog(), "Received Device info for %d devices", static_cast<int>(check.count));
    submitQuaspPairingCount(kMetricListReceived, check.count);
    // A list whose count does not match its length is not the account's list: taking a part of
    // it would unpair the earbuds left out.
    if (!check.valid) {
        platform::log::logError(coreLog(),
                                "Received wrong len for deviceinfo blob.  Received length %lu, Expected lengths: %lu",
                                static_cast<unsigned long>(length - 2),
                                static_cast<unsigned long>(check.count * kDeviceInfoRecordSize));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        fDeviceInfoList.clear();
    }
    if (auto* l = listener()) {
        if (check.count) {
            std::vector<uint8_t> records(blob + 2, blob + 2 + check.count * kDeviceInfoRecordSize);
            l->deviceInfoAvailable(records.data(), check.count);
        } else {
            l->deviceInfoAvailable(nullptr, 0);
        }
    }
}

void CloudPairingClient::deviceInfoReceived(const uint8_t* blob, size_t length) {
    takeDeviceInfoBlob(blob, length);
}

void CloudPairingClient::deviceInfoUpdated(const uint8_t* blob, size_t length) {
    if (!blob || length < 2) {
        platform::log::logError(coreLog(), kInvalidListBlob);
        return;
    }
    const size_t cloudCount = static_cast<size_t>(blob[0]) << 8 | blob[1];
    size_t local;
    {
        std::lock_guard<std::mutex> lock(m_);
        local = fDeviceInfoList.size();
    }
    platform::log::logDefault(coreLog(), "localDevice %d devices cloud numDevices %d", static_cast<int>(local),
                              static_cast<int>(cloudCount));
    if (local != cloudCount) {
        platform::log::logDefault(coreLog(),
                                  "Received Device info for %d devices does not match what we have so write back to cloud",
                                  static_cast<int>(cloudCount));
        sendDeviceInfoList();
    } else {
        platform::log::logDefault(coreLog(), "Received Device info for %d devices matches what we have locally",
                                  static_cast<int>(cloudCount));
    }
}

void CloudPairingClient::release() {
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        if (g_instance == this) g_instance = nullptr;
    }
    fConnection->cancel([this, destroyed = options_.destroyed] {
        delete this;
        if (destroyed) destroyed();
    });
}

void CloudPairingClient::dumpDeviceInfo() {
    std::vector<DeviceInfoRecord> list = deviceInfoList();
    platform::log::logDefault(coreLog(), "==============Start Dump QuaspPairing structure in cloud=============");
    platform::log::logDefault(coreLog(), "Number of devices in list %lu", static_cast<unsigned long>(list.size()));
    if (DebugSettings::instance()->isInternalBuild()) {
        for (const auto& r : list) {
            platform::log::logDefault(coreLog(), "Device Address: %02x-%02x-%02x-%02x-%02x-%02x", r[0], r[1], r[2], r[3],
                                      r[4], r[5]);
            char name[56];
            std::memcpy(name, r.data() + 74, 55);
            name[55] = 0;
            platform::log::logDefault(coreLog(), "Device Name : %s", name);
            platform::log::logDefault(coreLog(), "Device Rachet %x",
                                      static_cast<unsigned>(r[38] | r[39] << 8 | r[40] << 16 | r[41] << 24));
            platform::log::logDefault(coreLog(), "Device supported services %x",
                                      static_cast<unsigned>(r[138] | r[139] << 8 | r[140] << 16 | r[141] << 24));
        }
    }
    platform::log::logDefault(coreLog(), "==============End Dump QuaspPairing structure in cloud=============");
}

void CloudPairingClient::setDuzazStatus(bool status) {
    std::lock_guard<std::mutex> lock(m_);
    fDuzazStatus = status;
}

void CloudPairingClient::readContainer() {
    bool duzaz;
    {
        std::lock_guard<std::mutex> lock(m_);
        duzaz = fDuzazStatus;
    }
    sendMessage(duzaz ? "readNewContainer" : "readOldContainer", emptyArgs());
}

std::vector<DeviceInfoRecord> CloudPairingClient::deviceInfoList() const {
    std::lock_guard<std::mutex> lock(m_);
    return fDeviceInfoList;
}

bool CloudPairingClient::peerIsEntitled() const {
    auto peer = fConnection->peer();
    return peer && peer->isEntitled(kCloudPairingEntitlement);
}

void CloudPairingClient::messageReceived(const std::string& name, const Object& arguments) {
    platform::log::logDefault(coreLog(), "Received %{public}s message from Nimbra", name.c_str());
    // Keys and lists from anyone else would re-key or unpair the account's earbuds.
    if (!peerIsEntitled()) {
        platform::log::logError(coreLog(), "Cloud pairing service lacks %{public}s: %{public}s ignored",
                                kCloudPairingEntitlement, name.c_str());
        return;
    }
    if (name == "MasterKeysAvailable") {
        const std::vector<uint8_t>* blob = arguments.getData("kMasterKeyBlob");
        submitQuaspPairingEvent(kMetricMasterKeys);
        platform::log::logDefault(coreLog(), "Received length %zu", blob ? blob->size() : size_t{0});
        if (!blob || blob->size() != kMasterKeyBlobSize) platform::log::logError(coreLog(), kMalformedKeyBlob);
        if (!takeMasterKeyBlob(blob ? blob->data() : nullptr, blob ? blob->size() : 0)) askForMasterKeyAgain();
        return;
    }
    if (name == "MasterKeysNotAvailable") {
        masterKeysNotAvailable();
        return;
    }
    if (name == "DeviceInfoAvailable") {
        const std::vector<uint8_t>* blob = arguments.getData("kDeviceInfoBlob");
        takeDeviceInfoBlob(blob ? blob->data() : nullptr, blob ? blob->size() : 0);
        return;
    }
    const char* key = name == "OnlineStatusChanged"      ? "kOnlineStatus"
                      : name == "SignInStatusChanged"    ? "kSignInStatus"
                      : name == "DeviceInfoUploadStatus" ? "kUploadStatus"
                                                         : nullptr;
    if (!key) return;
    // A status that is not there says nothing: reading it as false would sign the account out.
    const std::optional<bool> value = arguments.getBool(key);
    if (!value) {
        platform::log::logError(coreLog(), "%{public}s without %{public}s ignored", name.c_str(), key);
        return;
    }
    if (name == "OnlineStatusChanged") {
        if (auto* l = listener()) l->onlineStatusChanged(*value);
    } else if (name == "SignInStatusChanged") {
        signInStatusChanged(*value);
    } else {
        deviceInfoUploadStatus(*value);
    }
}
