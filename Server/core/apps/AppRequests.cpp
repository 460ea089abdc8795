// The peripheral and pairing requests the LE sessions forward to the application manager,
// and the peripheral record's publishing, advertising and answering of remote requests.
#include <algorithm>

#include "Server/core/Session.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/LeSessionEvents.h"
#include "Server/core/messaging/TavelGattRequest.h"
#include "Server/platform/LogCategories.h"

using platform::tavel::Object;

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}
platform::log::Log* privacyLog() {
    return logHandle(LogCategory::Privacy);
}

// The copy takes its length from the device ID, so the UUID's byte array must be at least that
// long.
Object uuidObject(const LeDeviceId& id) {
    platform::tavel::UuidBytes u;
    std::copy(id.begin(), id.end(), u.bytes.begin());
    return Object::uuid(u);
}

// toBytes() fills the 16-byte buffer and returns how much of it was used, so a short UUID gives a
// short entry and not one padded to 16 bytes.
std::vector<std::vector<uint8_t>> btuuidBytes(const std::vector<BluetoothUUID>& uuids) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& u : uuids) {
        uint8_t bytes[16];
        size_t n = u.toBytes(bytes);
        out.emplace_back(bytes, bytes + n);
    }
    return out;
}

// Drops the upper half of an attribute ID and keeps the number the app itself uses: 0x00030012
// becomes 0x0012. addService() hands the result to fullAttributeId(), so whatever upper half the
// app sent is discarded.
uint16_t low16(uint64_t id) {
    return static_cast<uint16_t>(id & 0xFFFF);
}

// The device and its ATT MTU, which every message about a remote central's request carries.
Object requestArgs(const LeDeviceId& device) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgDeviceUUID", uuidObject(device));
    d.set("kRKMsgArgATTMTU", Object::int64(leServices().gattServer->getAttMtu(device)));
    return d;
}

}  // namespace

// ---- the peripheral record ----

int PeripheralSession::addService(GattService& service) {
    // The service is rewritten in place, so the caller's object carries the full IDs afterwards,
    // also when the server then refuses it. The duplicate check uses the low half, because
    // publishedServices is keyed by the app's own numbers, and it comes before any ID is changed.
    uint16_t serviceId = low16(service.attributeId);
    if (publishedServices.count(serviceId)) {
        platform::log::logError(coreLog(), "Already published service ID 0x%x for session \"%{public}s\"",
                                static_cast<unsigned>(serviceId), sessionName().c_str());
        return 1;
    }
    // Every ID the app gave lands in its own range, so it can never name another app's.
    service.attributeId = fullAttributeId(serviceId);
    // Included services are mapped as well, so an app can only include services numbered in its
    // own range.
    for (auto& included : service.included)
        included.attributeId = fullAttributeId(low16(included.attributeId));
    // Characteristics and descriptors need the same mapping as the service: respondToRequest() and
    // updateValue() later build full IDs from the app's 16-bit numbers, and those must match the
    // ones registered here.
    for (auto& c : service.characteristics) {
        c.attributeId = fullAttributeId(low16(c.attributeId));
        for (auto& d : c.descriptors) d.attributeId = fullAttributeId(low16(d.attributeId));
    }
    platform::log::logDebug(coreLog(), "Adding service ID 0x%x for session \"%{public}s\"",
                            static_cast<unsigned>(serviceId), sessionName().c_str());
    GattServerApi* server = leServices().gattServer;
    int result = server->addService(service);
    // A refusal leaves publishedServices untouched, so the app can offer the same ID again.
    if (result != 0) return result;
    platform::log::logDebug(coreLog(), "Successfully added service ID 0x%x for session \"%{public}s\"",
                            static_cast<unsigned>(serviceId), sessionName().c_str());
    server->dumpLocalDatabase();
    // The empty entry marks the ID as published. The duplicate check and the removals look only at
    // the key.
    publishedServices[serviceId] = {};
    return 0;
}

// Returns 0 for an ID that is not published, so removing a service twice succeeds the second time,
// with just an error in the log. A non-zero result comes from the server.
int PeripheralSession::removeService(uint16_t serviceId) {
    if (!publishedServices.count(serviceId)) {
        platform::log::logError(coreLog(), "Couldn't find service ID 0x%x for session \"%{public}s\"",
                                static_cast<unsigned>(serviceId), sessionName().c_str());
        return 0;
    }
    platform::log::logDebug(coreLog(), "Removing service ID 0x%x for session \"%{public}s\"",
                            static_cast<unsigned>(serviceId), sessionName().c_str());
    GattServerApi* server = leServices().gattServer;
    int result = server->unpublishService(fullAttributeId(serviceId));
    // When the server refuses, the ID stays in publishedServices, so a later removeService() or
    // removeAllServices() tries it again.
    if (result != 0) return result;
    platform::log::logDebug(coreLog(), "Successfully removed service ID 0x%x for session \"%{public}s\"",
                            static_cast<unsigned>(serviceId), sessionName().c_str());
    server->compactDatabase();
    server->dumpLocalDatabase();
    publishedServices.erase(serviceId);
    return 0;
}

void PeripheralSession::removeAllServices() {
    // With nothing published the server is not touched, so the database is not compacted or dumped
    // for no change.
    if (publishedServices.empty()) return;
    platform::log::logDebug(coreLog(), "Removing all services for session \"%{public}s\"",
                            sessionName().c_str());
    GattServerApi* server = leServices().gattServer;
    // Higher IDs first: a service is refused removal while another one includes it, and an
    // app includes services it published before.
    for (auto it = publishedServices.rbegin(); it != publishedServices.rend(); ++it)
        (void)server->unpublishService(fullAttributeId(it->first));
    // The whole map is emptied whatever the server answered in the loop, unlike removeService(),
    // which keeps an ID the server refused.
    publishedServices.clear();
    platform::log::logDebug(coreLog(), "Successfully removed all services for session \"%{public}s\"",
                            sessionName().c_str());
    server->compactDatabase();
    server->dumpLocalDatabase();
}

// A record has one advertisement at a time: a second start returns 122 and leaves the running one
// as it is. The request is dereferenced without a test, so it must not be null.
int PeripheralSession::startAdvertising(std::shared_ptr<const AdvertisingData> request) {
    if (advertising) {
        platform::log::logError(
            coreLog(), "Failed to start advertising as session \"%{public}s\" is already advertising!",
            sessionName().c_str());
        return 122;
    }
    solicitedServices = btuuidBytes(request->solicitedServiceUuids);
    int result = leServices().broadcaster->startAdvertising(session_, request);
    if (result != 0) return result;
    // The advertised list and the flag change only once the broadcaster has accepted the request.
    // encodeRestoreState() archives both, and a refused start must not show up there.
    auto advertised = btuuidBytes(request->serviceUuids);
    // The list is unset until the first accepted start, and stopAdvertising() empties it but
    // leaves it set. Both cases reach the append below with no old entries.
    if (!advertisedServices) advertisedServices.emplace();
    advertisedServices->insert(advertisedServices->end(), advertised.begin(), advertised.end());
    advertising = true;
    platform::log::logInfo(privacyLog(), "LE start advertising for application '%s'",
                           bundleIdentifier.c_str());
    return 0;
}

void PeripheralSession::stopAdvertising() {
    // A repeated stop ends here, so the broadcaster is asked to stop only for a session that is
    // advertising.
    if (!advertising) return;
    solicitedServices.clear();
    if (advertisedServices) advertisedServices->clear();
    leServices().broadcaster->stopAdvertising(session_);
    advertising = false;
    platform::log::logInfo(privacyLog(), "LE stop advertising for application '%s'",
                           bundleIdentifier.c_str());
}

// A linear search will do, because both senders cap the list at kMaxPendingTransactions.
bool PeripheralSession::hasPendingTransaction(uint32_t transactionId) const {
    return std::find(pendingTransactions_.begin(), pendingTransactions_.end(), transactionId) !=
           pendingTransactions_.end();
}

// Does nothing when the number is not held, which lets the senders and transactionRaised() call it
// without looking first.
void PeripheralSession::forgetTransaction(uint32_t transactionId) {
    pendingTransactions_.erase(
        std::remove(pendingTransactions_.begin(), pendingTransactions_.end(), transactionId),
        pendingTransactions_.end());
}

void PeripheralSession::sendReadRequest(const LeDeviceId& device, uint16_t attributeId, uint16_t offset,
                                        uint32_t transactionId) {
    // The order matters. The number is first taken from the other peripheral records, then from
    // this one, and only then added at the back. With 5 and 6 pending, a new request numbered 5
    // leaves 6, 5: a reused number is held once and counts as the newest.
    AppManager::instance()->transactionRaised(this, transactionId);
    forgetTransaction(transactionId);
    pendingTransactions_.push_back(transactionId);
    // Above the limit the oldest number is dropped, and respondToRequest() then refuses a late
    // answer to it.
    if (pendingTransactions_.size() > kMaxPendingTransactions) pendingTransactions_.pop_front();
    Object d = requestArgs(device);
    d.set("kRKMsgArgAttributeID", Object::int64(attributeId));
    d.set("kRKMsgArgOffset", Object::int64(offset));
    d.set("kRKMsgArgTransactionID", Object::int64(transactionId));
    sendOrQueue(30, std::move(d));
}

// The whole batch shares one transaction number and goes out as a single message, with its writes
// in the order given.
void PeripheralSession::sendWriteRequest(const LeDeviceId& device, const std::vector<GattWrite>& writes,
                                         uint32_t transactionId) {
    AppManager::instance()->transactionRaised(this, transactionId);
    // Done even when no answer is expected. Otherwise an old entry under a reused number would let
    // the app answer a transaction that takes no response.
    forgetTransaction(transactionId);
    // Writes without response are never answered.
    bool answered =
        std::any_of(writes.begin(), writes.end(), [](const auto& w) { return !w.ignoreResponse; });
    // One write that wants a response is enough: of three writes where two ignore the response,
    // the number is still recorded.
    if (answered) {
        pendingTransactions_.push_back(transactionId);
        if (pendingTransactions_.size() > kMaxPendingTransactions) pendingTransactions_.pop_front();
    }
    Object list = Object::array();
    for (const auto& w : writes) {
        Object e = Object::dictionary();
        e.set("kRKMsgArgAttributeID", Object::int64(w.attributeId));
        e.set("kRKMsgArgOffset", Object::int64(w.offset));
        e.set("kRKMsgArgData", Object::data(w.value));
        e.set("kRKMsgArgIgnoreResponse", Object::boolean(w.ignoreResponse));
        list.append(std::move(e));
    }
    Object d = requestArgs(device);
    d.set("kRKMsgArgTransactionID", Object::int64(transactionId));
    d.set("kRKMsgArgATTWrites", std::move(list));
    sendOrQueue(31, std::move(d));
}

// No transaction is recorded, because a subscription is only reported and there is nothing for the
// app to answer.
void PeripheralSession::sendSubscribe(uint16_t attributeId, const LeDeviceId& device, bool isNotify) {
    Object d = requestArgs(device);
    d.set("kRKMsgArgAttributeID", Object::int64(attributeId));
    d.set("kRKMsgArgType", Object::string(isNotify ? "Notify" : "Indicate"));
    sendOrQueue(32, std::move(d));
}

void PeripheralSession::sendUnsubscribe(uint16_t attributeId, const LeDeviceId& device) {
    Object d = requestArgs(device);
    d.set("kRKMsgArgAttributeID", Object::int64(attributeId));
    sendOrQueue(33, std::move(d));
}

// Returns false, with an error in the log and nothing sent to the GATT server, when the number is
// not pending for this record. The range is tested before the cast to 32 bits, since 0x100000005
// cut down would pass as transaction 5.
bool PeripheralSession::respondToRequest(int64_t transactionId, uint8_t result,
                                         const std::vector<uint8_t>& data, uint16_t attributeId) {
    // Transaction numbers are not secret: only one raised for this app may be answered by it.
    if (transactionId < 0 || transactionId > 0xFFFFFFFF ||
        !hasPendingTransaction(static_cast<uint32_t>(transactionId))) {
        platform::log::logError(coreLog(),
                                "Session \"%{public}s\" answered transaction %lld that is not its own",
                                sessionName().c_str(), static_cast<long long>(transactionId));
        return false;
    }
    // Forgotten before the answer goes out, so one raised transaction takes one answer; a second
    // attempt fails the check above.
    forgetTransaction(static_cast<uint32_t>(transactionId));
    leServices().gattServer->respondToTransaction(static_cast<uint32_t>(transactionId), result, data,
                                                  fullAttributeId(attributeId));
    return true;
}

void PeripheralSession::updateValue(const std::vector<LeDeviceId>& centrals, uint16_t attributeId,
                                    const std::vector<uint8_t>& data) {
    // The ID is extended with this record's own range, so an app cannot update another app's value
    // by sending its number.
    leServices().gattServer->updateCharacteristicValue(session_, centrals, fullAttributeId(attributeId),
                                                       data);
}

// ---- the application manager's forwarding ----

namespace {
// Kind 1 limits the lookup to peripheral records, which is what makes the cast valid. A null
// result stays null through it.
PeripheralSession* peripheralRecord(AppManager* m, Session* session) {
    return static_cast<PeripheralSession*>(m->sessionObject(session, 1));
}
}  // namespace

// Returns 1 when the session has no peripheral record, the same code as for a duplicate ID. The
// restoration file is rewritten whatever the result.
int AppManager::addService(Session* session, GattService& service) {
    PeripheralSession* p = peripheralRecord(this, session);
    int result = p ? p->addService(service) : 1;
    writeRestorationFile();
    return result;
}

int AppManager::removeService(Session* session, uint16_t serviceId) {
    PeripheralSession* p = peripheralRecord(this, session);
    int result = p ? p->removeService(serviceId) : 1;
    writeRestorationFile();
    return result;
}

void AppManager::removeAllServices(Session* session) {
    if (PeripheralSession* p = peripheralRecord(this, session)) p->removeAllServices();
    writeRestorationFile();
}

int AppManager::startAdvertising(Session* session, std::shared_ptr<const AdvertisingData> request) {
    PeripheralSession* p = peripheralRecord(this, session);
    int result = p ? p->startAdvertising(std::move(request)) : 1;
    writeRestorationFile();
    return result;
}

void AppManager::stopAdvertising(Session* session) {
    if (PeripheralSession* p = peripheralRecord(this, session)) p->stopAdvertising();
    writeRestorationFile();
}

// The record's true or false is dropped here, so the session is not told of a refused answer. No
// restoration file is written, because pending transactions are not part of the archive.
void AppManager::respondToRequest(Session* session, int64_t transactionId, uint8_t result,
                                  const std::vector<uint8_t>& data, uint16_t attributeId) {
    if (PeripheralSession* p = peripheralRecord(this, session))
        p->respondToRequest(transactionId, result, data, attributeId);
}

void AppManager::updateValue(Session* session, const std::vector<LeDeviceId>& centrals, uint16_t attributeId,
                             const std::vector<uint8_t>& data) {
    if (PeripheralSession* p = peripheralRecord(this, session)) p->updateValue(centrals, attributeId, data);
}

// The owner is skipped because the sender drops its own old copy itself. isPeripheral() has to be
// tested before the cast, since sessions_ holds central records as well.
void AppManager::transactionRaised(const PeripheralSession* owner, uint32_t transactionId) {
    for (auto& [s, r] : sessions_)
        if (r.get() != owner && r->isPeripheral())
            static_cast<PeripheralSession&>(*r).forgetTransaction(transactionId);
}

// Kind 2 is looked up because a central or a peripheral may be the pairing agent. Mode 0 is no
// agent, 1 an agent without programmatic pairing and 2 one with it. Registering again replaces the
// mode.
void AppManager::registerPairingAgent(Session* session, bool programmatic) {
    AppSession* r = sessionObject(session, 2);
    if (!r) return;
    platform::log::logDefault(
        coreLog(),
        "Registering pairing agent for session \"%{public}s\" with programmatic pairing "
        "%{public}s",
        r->sessionName().c_str(), programmatic ? "enabled" : "disabled");
    r->pairingAgentMode = programmatic ? 2 : 1;
}

void AppManager::unregisterPairingAgent(Session* session) {
    AppSession* r = sessionObject(session, 2);
    // A session that is not an agent stops here, so OOB data is removed only when an agent steps
    // down.
    if (!r || r->pairingAgentMode == 0) return;
    platform::log::logDefault(coreLog(), "Unregistering pairing agent for session \"%{public}s\"",
                              r->sessionName().c_str());
    r->pairingAgentMode = 0;
    leServices().security->removeSessionOOBData(session);
}

// The gate for the pairing calls below: only mode 2 passes. With mode 0, mode 1 or no record it
// logs the error and returns null, and the caller then does not reach the security manager.
AppSession* AppManager::programmaticAgent(Session* session) {
    AppSession* r = sessionObject(session, 2);
    if (r && r->pairingAgentMode == 2) return r;
    platform::log::logError(
        coreLog(), "Ignoring response as session \"%{public}s\" does not support programmatic pairing",
        r ? r->sessionName().c_str() : "NULL");
    return nullptr;
}

int AppManager::enableOOBPairing(Session* session, const LeDeviceId& device, bool enable) {
    return programmaticAgent(session) ? leServices().security->enableOOBPairing(device, session, enable) : 0;
}

// An empty result comes back without asking the security manager when the session is not a
// programmatic agent; otherwise its answer is passed on unchanged.
std::optional<LeOOBData> AppManager::generateOOBData(Session* session, const LeDeviceId& device) {
    if (!programmaticAgent(session)) return std::nullopt;
    return leServices().security->generateOOBData(session, device);
}

// An ignored response also returns 0, so 0 alone does not show that the security manager received
// it.
int AppManager::respondToPairingRequest(Session* session, const LeDeviceId& device, bool accept,
                                        uint32_t passkey) {
    return programmaticAgent(session) ? leServices().security->respondToPairingRequest(device, accept, passkey)
                                      : 0;
}

int AppManager::acceptOOBPairing(Session* session, const LeDeviceId& device, bool accept, const LeOOBData& data) {
    return programmaticAgent(session) ? leServices().security->acceptOOBPairing(session, device, accept, data)
                                      : 0;
}
