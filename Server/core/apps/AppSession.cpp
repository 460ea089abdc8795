/*
 * Holds what the daemon keeps for an app that uses LE, and lets that state outlast the app's
 * connection. Events go out through attached_ while it is set; otherwise most wait in a bounded
 * queue, and the first one queued asks the manager to relaunch the app. A central record turns
 * scan and connection requests into calls on the LE services and reports results through the
 * manager. Records with background support and a restore identifier can be archived;
 * decodeRestoreState() fills a record from that archive, and for a central restoreState() then
 * starts its scan and connections again.
 */
#include "Server/core/apps/AppSession.h"

#include <algorithm>
#include <chrono>

#include "Server/core/MetricEvent.h"
#include "Server/core/Session.h"
#include "Server/core/Signpost.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/LeSessionEvents.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/platform/LogCategories.h"
#include "platform/launch/Launch.h"
#include "platform/plist/KeyedArchive.h"

using platform::Value;
using platform::tavel::Object;

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}
platform::log::Log* privacyLog() {
    return logHandle(LogCategory::Privacy);
}

Object uuidObject(const LeDeviceId& id) {
    platform::tavel::UuidBytes u;
    std::copy(id.begin(), id.end(), u.bytes.begin());
    return Object::uuid(u);
}

// Adding 5 maps the range -5 to 2 onto the table: -5 gives the first name, 0 gives names[5],
// "low", and 2 gives names[7], "high". Any other value would index outside the array, hence the
// test.
const char* latencyName(int latency) {
    static const char* names[] = {"larvek", "tessary", "fennix-upgrade", "fennix",
                                  "midi",   "low",     "medium",         "high"};
    return latency >= -5 && latency <= 2 ? names[latency + 5] : "unknown";
}

// The UUIDs are stored as encoded BTUUID objects, the form btuuidsFrom() reads back.
Value btuuidSet(const std::vector<std::vector<uint8_t>>& uuids) {
    Value::Array items;
    for (const auto& u : uuids) items.push_back(BTUUID(u).encodeWithCoder());
    return Value::set(std::move(items));
}

// Takes a set or an array and skips elements that do not decode as a BTUUID, so one bad entry
// costs only itself. A missing key arrives as null and gives an empty list.
std::vector<std::vector<uint8_t>> btuuidsFrom(const Value* set) {
    std::vector<std::vector<uint8_t>> out;
    const Value::Array* items = set ? (set->asSet() ? set->asSet() : set->asArray()) : nullptr;
    if (!items) return out;
    for (const auto& v : *items)
        if (auto u = BTUUID::initWithCoder(v)) out.push_back(u->data());
    return out;
}

// The top level of a record's archive, when it names both identifiers.
std::optional<Value> decodeArchive(const std::string& data) {
    if (data.empty()) return std::nullopt;
    auto top = platform::plist::unarchiveTopLevelData(data, nullptr, {{BTUUID::kClassName}});
    if (!top) return std::nullopt;
    Value all(*top);
    const Value* b = all.get("bundleIdentifier");
    const Value* r = all.get("restoreIdentifier");
    // Both identifiers must be present and be strings, because the decodeRestoreState() methods
    // dereference asString() on them without a test of their own.
    if (!b || !b->asString() || !r || !r->asString()) return std::nullopt;
    return all;
}

// Writes the two keys decodeArchive() insists on. An archive that does not start from this
// dictionary would be refused when it is read back.
Value::Dictionary identifiersArchive(const AppSession& record) {
    Value::Dictionary top;
    top["bundleIdentifier"] = Value(record.bundleIdentifier);
    top["restoreIdentifier"] = Value(record.restoreIdentifier.value_or(""));
    return top;
}

}  // namespace

std::string DeviceAlertOptions::description() const {
    return "(connect:" + std::to_string(connectionAlerts) +
           " disconnect:" + std::to_string(disconnectionAlerts) +
           " notify:" + std::to_string(notificationAlerts) + ")";
}

// Without a session the bundle identifier stands in, so log lines about a record whose app is away
// still name the app.
std::string AppSession::sessionName() const {
    return session_ ? session_->getName() : bundleIdentifier;
}

void AppSession::clearState() {
    latencyRequests.clear();
}

void AppSession::queueMessage(int64_t id, Object arguments) {
    // A bounded queue: an app that stays away must not grow the daemon without limit.
    if (queued_.size() >= kMaxQueuedMessages) {
        platform::log::logError(coreLog(),
                                "Queue of application %s is full: dropping its oldest message %lld",
                                bundleIdentifier.c_str(), static_cast<long long>(queued_.front().msgId));
        queued_.pop_front();
    }
    queued_.push_back({id, std::move(arguments)});
    // Only the step from an empty queue to one message asks for a relaunch; messages that follow
    // rely on that request.
    if (queued_.size() == 1) AppManager::instance()->resurrectApplication(bundleIdentifier);
}

void AppSession::sendQueuedMessages() {
    // Without a session the messages wait for the app's next one instead of being lost.
    if (!attached_) return;
    platform::log::logDefault(coreLog(), "Sending %d queued messages to application %s",
                              static_cast<int>(queued_.size()), bundleIdentifier.c_str());
    std::deque<BTQueuedMessage> messages;
    // Swapped out first, so a message queued while the loop runs lands in the emptied queue and
    // cannot disturb the iteration.
    messages.swap(queued_);
    // Only the low 16 bits of the ID are sent: 0x10030 would go out as 0x30, which is 48.
    for (auto& m : messages) attached_->sendEvent(m.msgId & 0xFFFF, m.arguments);
}

// The choice rests on attached_ alone, and older queued messages are not flushed here. Once an app
// is attached, sendQueuedMessages() has to run before newer events are sent, or they overtake the
// queued ones.
void AppSession::sendOrQueue(int64_t id, Object arguments) {
    if (attached_)
        attached_->sendEvent(id, std::move(arguments));
    else
        queueMessage(id, std::move(arguments));
}

void AppSession::setConnectionLatency(const LeDeviceId& device, int latency, bool fromPeripheral) {
    // Stored before the manager is asked for the lowest request, so that this one can take part.
    // The level sent to the connection manager, and named in the log, is the manager's answer and
    // may differ from the one requested.
    latencyRequests[device] = latency;
    int apply = AppManager::instance()->lowestRequestedLatency(device);
    platform::log::logDebug(
        coreLog(),
        "Requesting \"%{public}s\" connection latency to device \"%{public}s\" for session "
        "\"%{public}s\"",
        latencyName(apply), leDeviceIdString(device).c_str(), sessionName().c_str());
    leServices().connections->setConnectionLatency(device, apply, fromPeripheral);
}

// Waiting activities would otherwise outlive the record. The app is reported inactive only while a
// device is still counted, because deviceDisconnected() already does so when the count reaches
// zero.
CentralSession::~CentralSession() {
    for (const auto& [device, identifier] : delayedConnections)
        platform::launch::unregisterActivity(identifier);
    if (connectedDeviceCount >= 1) AppManager::instance()->notifyApplicationActivity(bundleIdentifier, false);
}

// Leaves peripherals and cancelledPeripherals alone, since restoreState() uses them to decide what
// to connect again.
void CentralSession::clearState() {
    platform::log::logDebug(coreLog(), "Clear all state for session \"%{public}s\"", sessionName().c_str());
    connectedOrPending.clear();
    waitingForDisconnection.clear();
    AppSession::clearState();
}

int CentralSession::startScan(const LeScanOptions& options) {
    int result = leServices().observer->startScan(session_, options);
    // The record changes only after the observer has accepted the scan, so a refused start keeps
    // the earlier service list and flag.
    if (result != 0) return result;
    advertisementsDelivered = 0;
    servicesToScan.clear();
    for (const auto& u : options.services) {
        uint8_t bytes[16];
        size_t n = u.toBytes(bytes);
        // Only UUIDs of 2 or 16 bytes are kept for the archive. The observer received the full
        // options, so one of another size is left out of a restore but not out of this scan.
        if (n == 2 || n == 16) servicesToScan.emplace_back(bytes, bytes + n);
    }
    scanning = true;
    if (session_) Signpost::instance()->traceSessionEvent(static_cast<uint64_t>(SignpostEvent::ScanStart), *session_);
    platform::log::logInfo(privacyLog(), "LE start scanning for application '%s'", bundleIdentifier.c_str());
    return 0;
}

void CentralSession::stopScan() {
    scanning = false;
    servicesToScan.clear();
    leServices().observer->stopScan(session_);
    if (session_) Signpost::instance()->traceSessionEvent(static_cast<uint64_t>(SignpostEvent::ScanStop), *session_);
    platform::log::logInfo(privacyLog(), "LE stop scanning for application '%s'", bundleIdentifier.c_str());
}

// The device is part of the name so that several delayed connections of one app can wait side by
// side.
std::string CentralSession::activityIdentifier(const LeDeviceId& device) const {
    return bundleIdentifier + " - " + leDeviceIdString(device);
}

// The checks run in a fixed order: already connected or pending, connection limit, delay, then the
// real attempt. A result known at once is reported through connectionResult(); otherwise the
// device waits in one of the record's maps.
void CentralSession::connect(const LeDeviceId& device, bool connectionAlerts, bool disconnectionAlerts,
                             bool notificationAlerts, int64_t delaySeconds) {
    AppManager* manager = AppManager::instance();
    LeConnectionManagerApi* le = leServices().connections;
    peripherals.insert(device);
    // A new request lifts an earlier cancellation, so the device is archived and connected on a
    // restore again.
    cancelledPeripherals.erase(device);
    if (connectedOrPending.count(device)) {
        platform::log::logDebug(
            coreLog(), "Attempting to add device \"%{public}s\" more than once for session \"%{public}s\"",
            leDeviceIdString(device).c_str(), sessionName().c_str());
        // A repeated request for a live link is answered with success at once. For one still
        // pending nothing is sent, and the first attempt goes on with its original alerts.
        if (le->isConnected(device)) manager->connectionResult(*this, device, 0);
        return;
    }
    // With two devices in connectedOrPending, a third gets 309. Delayed connections and devices
    // waiting for a disconnection are not counted, and a client that is not an application has no
    // limit here.
    if (applicationState != kAppStateNotAnApplication && connectedOrPending.size() >= 2) {
        platform::log::logDefault(coreLog(), "Exceeded MAX connection limit");
        manager->connectionResult(*this, device, 309);
        return;
    }
    // Reached when the activity's time has come and also when the app asks again during the wait.
    // Either way the waiting entry goes and the connection is tried now, even if the new request
    // has a delay of its own.
    if (auto it = delayedConnections.find(device); it != delayedConnections.end()) {
        platform::launch::unregisterActivity(it->second);
        delayedConnections.erase(it);
    } else if (delaySeconds > 0) {
        // Only a record with background support gets its delay. For any other the delay is ignored
        // and the connection is tried at once.
        if (background_) {
            std::string identifier = activityIdentifier(device);
            platform::launch::ActivityCriteria criteria;
            criteria.delay = std::chrono::seconds(delaySeconds);
            // The handler keeps the session pointer as a lookup key and not the record, which may
            // be destroyed before the activity fires. It posts to the LE queue because records are
            // used only there.
            Session* session = session_;
            platform::launch::registerActivity(identifier, criteria, [=] {
                lowEnergyQueue().async([=] {
                    // The record may have gone, or the app cancelled, while the activity waited.
                    CentralSession* record = AppManager::instance()->central(session);
                    if (!record || !record->delayedConnections.count(device)) return;
                    platform::log::logDefault(
                        coreLog(), "Timeout (%lld seconds) passed.  Connecting to device %s",
                        static_cast<long long>(delaySeconds), leDeviceIdString(device).c_str());
                    record->connect(device, connectionAlerts, disconnectionAlerts, notificationAlerts, 0);
                });
            });
            delayedConnections[device] = identifier;
            return;
        }
        platform::log::logError(
            coreLog(), "Ignoring delayed connection for application that does not support backgrounding");
    }
    submitMetricEvent(MetricEvent::connectionRequest(sessionName(), applicationState, device));
    DeviceAlertOptions alerts{connectionAlerts, disconnectionAlerts, notificationAlerts};
    platform::log::logDefault(
        coreLog(), "Connecting device \"%{public}s\" for session \"%{public}s\" with alerts %{public}s",
        leDeviceIdString(device).c_str(), sessionName().c_str(), alerts.description().c_str());
    platform::log::logInfo(privacyLog(), "Connecting device \"%s\" for session \"%s\" with alerts %s",
                           leDeviceIdString(device).c_str(), sessionName().c_str(),
                           alerts.description().c_str());
    int result = le->connect(device);
    switch (result) {
        case 0:
            connectedOrPending[device] = alerts;
            break;
        // The link already exists. If it is ready, success is reported right away; if not, the
        // device is only noted in connectedOrPending.
        case kLeResultAlreadyConnected:
            connectedOrPending[device] = alerts;
            if (le->isConnectionReady(device)) {
                // Taken before the result is reported, so that a background app is already covered
                // when the event reaches it.
                if (background_) leServices().appInteraction->takeAssertionForProcess(session_, 10);
                manager->connectionResult(*this, device, 0);
            }
            break;
        case kLeResultDisconnecting:
            platform::log::logError(
                coreLog(),
                "Device \"%{public}s\" for session \"%{public}s\" in disconnecting, lets wait for it "
                "to disconnect and try again",
                leDeviceIdString(device).c_str(), sessionName().c_str());
            // emplace() keeps the alerts of the first request if the app asks again while the
            // device is still disconnecting.
            waitingForDisconnection.emplace(device, alerts);
            break;
        // A failed attempt leaves the device out of both maps, so a later request is treated as a
        // new one.
        default:
            manager->connectionResult(*this, device, result);
            break;
    }
}

// Looks among the delayed connections first, then among devices waiting for a disconnection, then
// among those connected or pending. The first two need only a result and the removal of their
// entry, as this record has no link to give up.
void CentralSession::cancelConnection(const LeDeviceId& device, bool force) {
    AppManager* manager = AppManager::instance();
    if (auto it = delayedConnections.find(device); it != delayedConnections.end()) {
        platform::log::logDefault(coreLog(), "Removing delayed connection to device %s",
                                  leDeviceIdString(device).c_str());
        manager->disconnectionResult(*this, device, 0);
        platform::launch::unregisterActivity(it->second);
        delayedConnections.erase(it);
    } else if (waitingForDisconnection.count(device)) {
        platform::log::logDefault(
            coreLog(),
            "Device \"%s\" for session \"%{public}s\" is already disconnecting, removing it from "
            "the pending devices list",
            leDeviceIdString(device).c_str(), sessionName().c_str());
        manager->disconnectionResult(*this, device, 0);
        waitingForDisconnection.erase(device);
    } else {
        if (connectedOrPending.count(device)) {
            submitMetricEvent(MetricEvent::disconnectionRequest(sessionName(), applicationState, device));
            platform::log::logDefault(coreLog(), "Disconnecting device \"%s\" for session \"%{public}s\"",
                                      leDeviceIdString(device).c_str(), sessionName().c_str());
            // Removed first, so that this record no longer lists the device when
            // disconnectUnusedDevices() runs. Only a forced cancel asks for the disconnection
            // directly.
            connectedOrPending.erase(device);
            manager->disconnectionResult(*this, device, 0);
            if (force) {
                platform::log::logFault(coreLog(), "Forcing disconnection of device \"%{public}s\"",
                                        leDeviceIdString(device).c_str());
                leServices().connections->disconnect(device);
            } else {
                manager->disconnectUnusedDevices();
            }
        }
        // After this the test below finds nothing, so only devices cancelled while delayed or
        // waiting for a disconnection enter cancelledPeripherals.
        peripherals.erase(device);
    }
    // A cancelled device stays known to the app (it may still ask after it) but a restore must
    // not connect it again behind the app's back.
    if (peripherals.count(device)) cancelledPeripherals.insert(device);
}

void CentralSession::sendAdvertisement(const LeDeviceId& device, const AdvertisingData& advertisement,
                                       const std::vector<BluetoothUUID>& hashedServiceUuids) {
    // The content is fixed when the advertisement arrives. With no app attached it is built for
    // access level 0 and without the scanner permission, and it is queued in that form.
    Object d = leDeviceArgs(device, attached_ && attached_->receivesSystemEvents());
    d.set(
        "kRKMsgArgAdvertisementData",
        advertisementToTavel(advertisement, hashedServiceUuids, attached_ ? attached_->eventAccessLevel() : 0,
                             attached_ && attached_->hasMfgDataScannerPermission()));
    d.set("kRKMsgArgRssi", Object::int64(advertisement.rssi));
    sendOrQueue(48, std::move(d));
}

void CentralSession::deviceConnected(const LeDeviceId& device, int64_t result) {
    if (result == 0) connectedDeviceCount++;
    // The connected event is never queued: a relaunched app learns the link from its restore.
    if (attached_) attached_->connectionCompleted(device, result);
    // Also reached after a failed connection while another device is still counted, so the active
    // report can repeat.
    if (connectedDeviceCount > 0) AppManager::instance()->notifyApplicationActivity(bundleIdentifier, true);
}

void CentralSession::deviceDisconnected(const LeDeviceId& device, int64_t result) {
    // The test keeps the count from going below zero when a disconnection arrives without a
    // counted connection.
    if (connectedDeviceCount > 0) connectedDeviceCount--;
    Object d = Object::dictionary();
    d.set("kRKMsgArgDeviceUUID", uuidObject(device));
    d.set("kRKMsgArgResult", Object::int64(result));
    if (attached_) {
        attached_->sendEvent(50, std::move(d));
        attached_->flushGattRequests(device);
    } else {
        queueMessage(50, std::move(d));
    }
    // Going from two devices to one reports nothing; going from one to none reports the app
    // inactive.
    if (connectedDeviceCount == 0) AppManager::instance()->notifyApplicationActivity(bundleIdentifier, false);
}

void CentralSession::sendServicesChanged(const LeDeviceId& device, uint16_t start, uint16_t end) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgDeviceUUID", uuidObject(device));
    d.set("kRKMsgArgServiceStartHandle", Object::int64(start));
    d.set("kRKMsgArgServiceEndHandle", Object::int64(end));
    sendOrQueue(70, std::move(d));
}

void CentralSession::sendValueUpdated(const LeDeviceId& device, uint16_t handle,
                                      const std::vector<uint8_t>& value, uint64_t timestamp) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgDeviceUUID", uuidObject(device));
    d.set("kRKMsgArgCharacteristicHandle", Object::int64(handle));
    d.set("kRKMsgArgData", Object::data(value));
    // A zero timestamp stands for none, so the key is left out instead of being sent as 0.
    if (timestamp != 0) d.set("kRKMsgArgTimestamp", Object::uint64(timestamp));
    sendOrQueue(83, std::move(d));
}

std::optional<std::string> CentralSession::encodeRestoreState() const {
    // Without background support, a restore identifier or current activity there is nothing to
    // restore, and the empty result says so.
    if (!background_ || !restoreIdentifier || !hasActivity()) return std::nullopt;
    Value::Array devices;
    for (const auto& d : peripherals)
        if (!cancelledPeripherals.count(d)) devices.push_back(Value(platform::UUID(d)));
    Value::Dictionary top = identifiersArchive(*this);
    top["servicesToScan"] = btuuidSet(servicesToScan);
    top["isScanning"] = Value(scanning);
    top["peripherals"] = Value::set(std::move(devices));
    return platform::plist::archivedTopLevelData(top);
}

bool CentralSession::decodeRestoreState(const std::string& data) {
    auto decoded = decodeArchive(data);
    if (!decoded) {
        platform::log::logError(coreLog(), "Failed to unarchive bundleIdentifier or restoration identifier");
        return false;
    }
    // The record's fields are assigned only after the last check, so a false return leaves it as
    // it was.
    const Value& all = *decoded;
    auto services = btuuidsFrom(all.get("servicesToScan"));
    bool isScanning = all.getBool("isScanning").value_or(false);
    // startScan() and stopScan() change the service list and the flag together, so services
    // without a running scan contradict each other and the archive is refused.
    if (!services.empty() && !isScanning) {
        platform::log::logError(coreLog(), "Inconsistent scanning state of restored session");
        return false;
    }
    bundleIdentifier = *all.get("bundleIdentifier")->asString();
    restoreIdentifier = *all.get("restoreIdentifier")->asString();
    servicesToScan = std::move(services);
    scanning = isScanning;
    peripherals.clear();
    if (const Value* set = all.get("peripherals")) {
        const Value::Array* items = set->asSet() ? set->asSet() : set->asArray();
        if (items)
            for (const auto& v : *items)
                if (auto u = v.asUUID()) peripherals.insert(u->bytes());
    }
    return true;
}

void CentralSession::restoreState() {
    if (!servicesToScan.empty()) {
        // Only the services are archived, so the other scan options fall back to their defaults.
        LeScanOptions options;
        for (const auto& u : servicesToScan)
            options.services.push_back(BluetoothUUID::fromBytes(u.data(), u.size()));
        startScan(options);
    }
    // A copy is walked because connect() works on the live set during the loop.
    std::set<LeDeviceId> devices = peripherals;
    // All three alerts are switched on, since the archive does not hold the ones the app chose.
    for (const auto& d : devices)
        if (!cancelledPeripherals.count(d)) connect(d, true, true, true, 0);
}

void PeripheralSession::clearState() {
    platform::log::logDebug(coreLog(), "Clear all state for session \"%{public}s\"", sessionName().c_str());
    // The keys stay, because they record what is published and removeService() needs them; only
    // the data held for each service is cleared.
    for (auto& [id, access] : publishedServices) access.clear();
    AppSession::clearState();
}

std::optional<std::string> PeripheralSession::encodeRestoreState() const {
    if (!background_ || !restoreIdentifier || !hasActivity()) return std::nullopt;
    Value::Dictionary top = identifiersArchive(*this);
    // A list that was never set is archived as an empty set, so the key is present either way.
    top["advertisedServices"] = btuuidSet(advertisedServices.value_or(std::vector<std::vector<uint8_t>>{}));
    top["isAdvertising"] = Value(advertising);
    return platform::plist::archivedTopLevelData(top);
}

bool PeripheralSession::decodeRestoreState(const std::string& data) {
    // Only the two identifiers are taken from the archive, and a false return leaves the record
    // unchanged.
    auto all = decodeArchive(data);
    if (!all) return false;
    bundleIdentifier = *all->get("bundleIdentifier")->asString();
    restoreIdentifier = *all->get("restoreIdentifier")->asString();
    // Advertising is not restored.
    advertisedServices.reset();
    advertising = false;
    return true;
}
