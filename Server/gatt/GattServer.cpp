/*
 * Serves the device's own GATT database to connected centrals: it keeps the apps' services as
 * records, publishes them into the stack's database, and carries peers' reads and writes to the
 * apps and the answers back. The stack's callbacks post to the LE work queue, where a handler
 * takes the mutex, finds the attribute and either answers or parks the responder in
 * pendingTransactions_ for respondToTransaction. Value updates wait in updateQueue_ while the
 * transmit queue is full, a device is stalled or an indication is unconfirmed. Where both locks
 * are needed, the mutex is taken before the stack lock.
 */
#include "Server/gatt/GattServer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Server/core/Session.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/gatt/ByteBuffer.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "stack/le/le_att.h"
#include "stack/le/le_att_server.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"

namespace {

platform::log::Log* gattLog() {
    return logHandle(LogCategory::LEGATT);
}

// 16-bit attribute types. The 0x28xx ones build the database's structure and the 0x29xx ones are
// descriptors. A type added here also belongs in reservedValueUuid, or an app could use it as a
// characteristic's UUID, and in typeName, or dumps show it as a bare UUID.
constexpr uint16_t kPrimaryService = 0x2800;
constexpr uint16_t kSecondaryService = 0x2801;
constexpr uint16_t kIncludeType = 0x2802;
constexpr uint16_t kCharacteristicType = 0x2803;
constexpr uint16_t kExtendedProperties = 0x2900;
constexpr uint16_t kUserDescription = 0x2901;
constexpr uint16_t kClientConfiguration = 0x2902;
constexpr uint16_t kServerConfiguration = 0x2903;
constexpr uint16_t kPresentationFormat = 0x2904;
constexpr uint16_t kAggregateFormat = 0x2905;

// ATT error codes, sent to the peer as they stand through answerRead, answerWrite or an execute's
// responder. Status 0 means success in all three.
constexpr uint8_t kAttReadNotPermitted = 0x02;
constexpr uint8_t kAttWriteNotPermitted = 0x03;
constexpr uint8_t kAttInvalidOffset = 0x07;
constexpr uint8_t kAttPrepareQueueFull = 0x09;
constexpr uint8_t kAttNotFound = 0x0A;
constexpr uint8_t kAttInvalidLength = 0x0D;
constexpr uint8_t kAttUnlikely = 0x0E;

// Bits of a characteristic's properties byte. attributeLine indexes its word list by bit number,
// so the two must agree.
constexpr uint8_t kPropBroadcast = 0x01;
constexpr uint8_t kPropRead = 0x02;
constexpr uint8_t kPropWriteNoResponse = 0x04;
constexpr uint8_t kPropWrite = 0x08;
constexpr uint8_t kPropNotify = 0x10;
constexpr uint8_t kPropIndicate = 0x20;
constexpr uint8_t kPropExtended = 0x80;
// A mask over an attribute's permission bits, not over the property bits above. publish refuses a
// cached value whose permissions share any bit with it.
constexpr uint8_t kWritePermissions = 0x2A;

// Bytes one connection may queue in prepared writes: the longest attribute value.
constexpr size_t kMaxPreparedBytes = 512;

bool is16(const BluetoothUUID& u, uint16_t v) {
    return u == BluetoothUUID::fromUInt16(v);
}

// A UUID that does not serialise to 2, 4 or 16 bytes gives a zeroed LE_UUID and does not reach the
// stack's converter.
LE_UUID toLe(const BluetoothUUID& u) {
    uint8_t bytes[16];
    const size_t n = u.toBytes(bytes);
    LE_UUID out{};
    if (n == 2 || n == 4 || n == 16) LE_GAP_UuidFromBytes(&out, bytes, static_cast<OI_UINT8>(n), 0);
    return out;
}

// The size is tested first because the converter writes into a 16-byte buffer; a type with another
// size comes back as an empty UUID.
BluetoothUUID fromLe(const LE_UUID& u) {
    if (u.size != 2 && u.size != 4 && u.size != 16) return {};
    uint8_t bytes[16];
    LE_GAP_UuidToBytes(bytes, &u, 0);
    return BluetoothUUID::fromBytes(bytes, u.size);
}

// Reads the low byte first, as ATT puts 16-bit values on the air: the bytes 34 12 give 0x1234. The
// caller makes sure that two bytes are there.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

std::string hexText(const std::vector<uint8_t>& bytes) {
    return ByteBuffer::create(bytes.data(), static_cast<uint32_t>(bytes.size())).toString();
}

std::string deviceText(const LeDeviceId& d) {
    return leDeviceIdString(d);
}

// ---- The stack's callbacks: stack thread, stack lock held; they only post work. ----

// An attribute's read and write: `config` marks a characteristic configuration (client or server),
// which the server answers itself; everything else is the owning app's.
template <bool config>
OI_UINT8 attributeRead(LE_GATT_ATTRIBUTE* a, OI_UINT16 offset, OI_BYTE*, OI_UINT16, OI_UINT16*, OI_UINT32 id,
                       LE_ATT_SERVER_SESSION* s, LE_GATT_READ_COMPLETE completion) {
    // The stack takes a plain function pointer with no context of ours, so `config` is fixed by
    // the template and publish picks the instance. The output buffer parameters stay unused:
    // kPending leaves the request open, and the bytes go back later through `completion`.
    lowEnergyQueue().async([=] { GattServer::instance()->handleRead(a, offset, id, s, completion, config); });
    return GattServer::kPending;
}

template <bool config>
OI_UINT8 attributeWrite(LE_GATT_ATTRIBUTE* a, OI_UINT8 prepare, OI_UINT16 offset, const OI_BYTE* value,
                        OI_UINT16 length, OI_UINT32 id, LE_ATT_SERVER_SESSION* s,
                        LE_GATT_WRITE_COMPLETE completion) {
    // The value is copied here because the task runs after the callback has returned, when the
    // stack's buffer can no longer be relied on. A null value becomes an empty vector whatever the
    // length says.
    std::vector<uint8_t> bytes(value, value + (value ? length : 0));
    lowEnergyQueue().async([=, bytes = std::move(bytes)]() mutable {
        GattServer::instance()->handleWrite(a, prepare != 0, offset, std::move(bytes), id, s, completion,
                                            config);
    });
    return GattServer::kPending;
}

// Entries are matched to the struct's members by position, so their order matters. Apart from the
// type test they only post: handlers take the mutex and then the stack lock, so a callback waiting
// for the mutex under the stack lock could deadlock with one of them.
const LE_GATT_SERVER_CALLBACKS kServerCallbacks = {
    // Answered at once from constants: the stack asks while it walks the database.
    [](const LE_UUID* type) -> OI_UINT8 {
        // True for the two service declarations, the attribute types that open a group of handles.
        return LE_GATT_IsUuid16(type, kPrimaryService) || LE_GATT_IsUuid16(type, kSecondaryService);
    },
    [](OI_UINT32 id) { lowEnergyQueue().async([id] { GattServer::instance()->transactionTimedOut(id); }); },
    [](LE_ATT_SERVER_SESSION* s) {
        lowEnergyQueue().async([s] { GattServer::instance()->indicationConfirmed(s); });
    },
    [](LE_ATT_SERVER_SESSION* s) { lowEnergyQueue().async([s] { GattServer::instance()->deviceReady(s); }); },
    [](OI_UINT32 id, LE_ATT_SERVER_SESSION* s, OI_UINT8 flags, LE_GATT_EXECUTE_COMPLETE completion) {
        lowEnergyQueue().async(
            [=] { GattServer::instance()->executePreparedWrites(id, s, flags, completion); });
    },
    [](LE_GATT_ATTRIBUTE* a, LE_ATT_SERVER_SESSION* s) {
        lowEnergyQueue().async([a, s] { GattServer::instance()->attributeAccessed(a, s); });
    },
    [](LE_ATT_SERVER_SESSION* s, OI_UINT16 mtu) {
        lowEnergyQueue().async([s, mtu] { GattServer::instance()->mtuChanged(s, mtu); });
    },
};

// The server's own view of links going down: their ATT sessions and subscriptions end.
const LE_GAP_CALLBACKS kGapCallbacks = {
    nullptr,
    [](OI_HCI_CONNECTION* c, OI_STATUS) {
        // The connection pointer serves as a key only: linkDisconnected compares it with the
        // stored links without dereferencing it, since the link may be gone when the task runs.
        lowEnergyQueue().async([c] { GattServer::instance()->linkDisconnected(c); });
    },
    nullptr,
    nullptr,
    nullptr,
};

// Returns null for a type outside the table, upon which attributeLine prints the UUID itself.
const char* typeName(const LE_UUID& type) {
    static const std::pair<uint16_t, const char*> kNames[] = {
        {kPrimaryService, "Primary Service"},
        {kSecondaryService, "Secondary Service"},
        {kIncludeType, "Included Service"},
        {kCharacteristicType, "Characteristic"},
        {0x0001, "Characteristic Value"},
        {kExtendedProperties, "Extended Properties"},
        {kUserDescription, "User Description"},
        {kClientConfiguration, "Client Configuration"},
        {kServerConfiguration, "Server Configuration"},
        {kPresentationFormat, "Format"},
        {kAggregateFormat, "Aggregate Format"},
    };
    for (const auto& [v, name] : kNames)
        if (LE_GATT_IsUuid16(&type, v)) return name;
    return nullptr;
}

// One line of the local database dump: handle, type name and what the attribute holds.
std::string attributeLine(const GattServer::Node& n) {
    // The kind is tested before the type because a value attribute's type is the characteristic's
    // own UUID, which would be printed in place of the plain words.
    std::string name;
    if (n.kind == GattServer::Node::Value) {
        name = "Characteristic Value";
    } else if (const char* t = typeName(n.entry.type)) {
        name = t;
    } else {
        name = fromLe(n.entry.type).toString();
    }
    // Sized for the longest head: six characters of handle, a space and a 36-character UUID text
    // make 43, plus the terminator. Shorter names are padded to 20 so that the bodies line up.
    char head[44];
    std::snprintf(head, sizeof head, "0x%04X %-20s", n.entry.handle, name.c_str());
    std::string body;
    char buf[64];
    switch (n.kind) {
        case GattServer::Node::Service:
            std::snprintf(buf, sizeof buf, "0x%04X", n.entry.endHandle);
            body = "serviceUUID: " + n.uuid.toString() + ", endHandle: " + buf +
                   ", discoveredCharacteristics: none";
            // An ID of 0 means that the service has none, as with the built-in ones, so it is left
            // out.
            if (n.attributeId) {
                std::snprintf(buf, sizeof buf, ", ID: 0x%08X", n.attributeId);
                body += buf;
            }
            break;
        case GattServer::Node::Include:
            std::snprintf(buf, sizeof buf, "0x%04X - 0x%04X", n.entry.value.include.startHandle,
                          n.entry.value.include.endHandle);
            body = "serviceUUID: " + fromLe(n.entry.value.include.uuid).toString() + ", handleRange: " + buf;
            break;
        case GattServer::Node::Characteristic: {
            static const char* const kWords[] = {" broadcast",     " read",    " responseless-writes",
                                                 " write",         " notify",  " indicate",
                                                 " signed-writes", " extended"};
            std::snprintf(buf, sizeof buf, "0x%04X", n.entry.value.characteristic.valueHandle);
            body = "valueUUID: " + n.uuid.toString() + ", valueHandle: " + buf + ", properties:";
            // The bit number is the index into kWords: properties 0x12 have bits 1 and 4 set and
            // print as " read notify".
            for (int bit = 0; bit < 8; ++bit)
                if (n.properties & (1 << bit)) body += kWords[bit];
            body += ", discoveredDescriptors: none";
            break;
        }
        case GattServer::Node::Value:
            // "NULL" marks a value with no stored bytes, which is not the same as an empty one;
            // such a value is produced when a peer reads it.
            body = n.cached ? hexText(n.bytes) : "NULL";
            break;
        case GattServer::Node::Descriptor:
            if (is16(n.uuid, kUserDescription)) {
                body = "\"" + std::string(n.bytes.begin(), n.bytes.end()) + "\"";
            } else if (is16(n.uuid, kClientConfiguration)) {
                // A client configuration has one value per central, so the attribute itself holds
                // nothing to print. statedump lists the per-device values from subscriptions_.
                body = "none";
            } else {
                body = hexText(n.bytes);
            }
            break;
    }
    return std::string(head) + " [ " + body + " ]";
}

// A characteristic's UUID becomes the type of its value attribute. One of these would make the
// value look like a declaration or a descriptor to a peer walking the database, so publish refuses
// it with 905.
bool reservedValueUuid(const BluetoothUUID& u) {
    for (uint16_t v : {kPrimaryService, kSecondaryService, kIncludeType, kCharacteristicType,
                       kExtendedProperties, kUserDescription, kClientConfiguration, kServerConfiguration,
                       kPresentationFormat, kAggregateFormat})
        if (is16(u, v)) return true;
    return false;
}

}  // namespace

// Allocated once and not deleted, so tasks still queued while the process exits find a live
// object.
GattServer* GattServer::instance() {
    static GattServer* server = new GattServer();
    return server;
}

GattServer::GattServer() {
    // isRestrictedServiceUuid answers from this list. addService does not consult it, so a caller
    // that has to honour it asks first.
    for (uint16_t v : {0x1800, 0x1801, 0x1812, 0x180F, 0x1805, 0x181E})
        restrictedServiceUuids_.push_back(BluetoothUUID::fromUInt16(v));
    // The system's own services.
    static const uint8_t kSystem[][16] = {
        {0x9F, 0xA4, 0x80, 0xE0, 0x49, 0x67, 0x45, 0x42, 0x93, 0x90, 0xD3, 0x43, 0xDC, 0x5D, 0x04, 0xAE},
        {0xD0, 0x61, 0x1E, 0x78, 0xBB, 0xB4, 0x45, 0x91, 0xA5, 0xF8, 0x48, 0x79, 0x10, 0xAE, 0x43, 0x66},
        {0x89, 0xD3, 0x50, 0x2B, 0x0F, 0x36, 0x43, 0x3A, 0x8E, 0xF4, 0xC5, 0x02, 0xAD, 0x55, 0xF8, 0xDC},
        {0x7D, 0xFC, 0x90, 0x00, 0x7D, 0x1C, 0x49, 0x51, 0x86, 0xAA, 0x8D, 0x90, 0x28, 0xF0, 0xC9, 0x58},
    };
    for (const auto& u : kSystem) restrictedServiceUuids_.push_back(BluetoothUUID::fromBytes(u, 16));
    // The built-in records exist from construction on, unpublished, so they are already at the
    // head of services_ when an app adds a service before the stack is up.
    buildBuiltinServices();
}

// Has to run before the stack starts: the start event is what publishes the records, and the stop
// event is what clears the state tied to the old database. The security and connection listeners
// keep sessions, subscriptions and the Service Changed list in step with the peers.
void GattServer::init() {
    StackManager::instance()->addListener(this);
    leSecurityListeners().addListener(this);
    leConnectionListeners().addListener(this);
}

void GattServer::deviceConnected(const LeDeviceId& device) {
    // The connection manager is asked before the server's mutex is taken, and without the stack
    // lock, as it wants.
    OI_HCI_CONNECTION* connection = leServices().connections->linkOf(device);
    const bool paired = leServices().security->isDevicePaired(device);
    MutexGuard g(mutex_);
    if (!connection) {
        platform::log::logError(gattLog(), "Couldn't find connection handle for device \"%s\" - already disconnected?",
                                deviceText(device).c_str());
    } else {
        LE_ATT_SERVER_SESSION* session = nullptr;
        {
            StackLockGuard stack;
            // The server session is looked up for LE links only; for another kind of link
            // `session` stays null and nothing is recorded.
            if (LE_GAP_IsLeLink(connection)) session = LE_ATT_FindServerSession(connection);
        }
        // When the stack has no session for the link yet, no entry is made; deviceForAttSession
        // adds one as soon as a callback names the session.
        if (session) attSessions_[device] = {session, connection};
    }
    // A paired central may have missed changes while it was away, and the range it is owed
    // outlived the last link. forgetDevice drops that of an unpaired one, so there is nothing to
    // deliver. A range of 0, 0 means subscribed with nothing owed. Passing the stored range back
    // to notifyServiceChanged leaves it as it is and queues the indication.
    if (!paired) return;
    for (const PendingServiceChanged& p : pendingServiceChanged_)
        if (p.device == device && (p.start || p.end)) return notifyServiceChanged(&device, p.start, p.end);
}

void GattServer::pairingCompleted(const LeDeviceId& device, int status) {
    MutexGuard g(mutex_);
    if (status != 0) return;
    // handleWrite stores a Service Changed subscription for paired devices only. A central that
    // subscribed before pairing is in the list but not stored, so it is stored here; otherwise its
    // subscription would not be found at the next stack start.
    for (const PendingServiceChanged& p : pendingServiceChanged_)
        if (p.device == device) return leServices().devices->setServiceChangedConfig(device, true);
}

void GattServer::deviceUnpaired(const LeDeviceId& device) {
    MutexGuard g(mutex_);
    // While the device still has a session its state stays in use. linkDisconnected then calls
    // forgetDevice, which by that time finds the device unpaired and drops its Service Changed
    // entry too.
    if (!attSessions_.count(device)) forgetDevice(device);
}

bool GattServer::isRestrictedServiceUuid(const BluetoothUUID& uuid) const {
    return std::find(restrictedServiceUuids_.begin(), restrictedServiceUuids_.end(), uuid) !=
           restrictedServiceUuids_.end();
}

void GattServer::buildBuiltinServices() {
    auto gap = std::make_unique<ServiceRecord>();
    gap->source.uuid = BluetoothUUID::fromUInt16(0x1800);
    gap->declaration = std::make_unique<Node>();
    gap->declaration->uuid = gap->source.uuid;
    // Returns a reference into the vector, which the next push_back may invalidate. The nodes are
    // separate heap objects, so the raw pointers taken from it below stay good when the vector
    // grows.
    auto addCharacteristic = [](ServiceRecord& s, uint16_t uuid,
                                uint8_t properties) -> ServiceRecord::Characteristic& {
        ServiceRecord::Characteristic c;
        c.declaration = std::make_unique<Node>();
        c.declaration->kind = Node::Characteristic;
        c.declaration->uuid = BluetoothUUID::fromUInt16(uuid);
        c.declaration->properties = properties;
        c.value = std::make_unique<Node>();
        c.value->kind = Node::Value;
        c.value->uuid = c.declaration->uuid;
        c.value->parent = c.declaration.get();
        c.value->entry.permissions = LE_GATT_PERM_READ;
        s.characteristics.push_back(std::move(c));
        return s.characteristics.back();
    };
    // This value is not marked cached and has no bytes yet: handleRead fills it on each read,
    // because the name depends on who is asking.
    deviceNameValue_ = addCharacteristic(*gap, 0x2A00, kPropRead).value.get();
    Node* appearance = addCharacteristic(*gap, 0x2A01, kPropRead).value.get();
    const uint16_t code = SystemInfo::instance()->getClassOfDevice() == 12 ? 0x0040 : 0x0280;
    appearance->cached = true;
    // Stored low byte first, as it goes on the air: 0x0280 becomes 80 02.
    appearance->bytes = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)};

    auto gatt = std::make_unique<ServiceRecord>();
    gatt->source.uuid = BluetoothUUID::fromUInt16(0x1801);
    gatt->declaration = std::make_unique<Node>();
    gatt->declaration->uuid = gatt->source.uuid;
    ServiceRecord::Characteristic& changed = addCharacteristic(*gatt, 0x2A05, kPropIndicate);
    // With no permissions the value can be neither read nor written; a central learns it from the
    // indications that notifyServiceChanged queues.
    changed.value->entry.permissions = 0;
    auto config = std::make_unique<Node>();
    config->kind = Node::Descriptor;
    config->uuid = BluetoothUUID::fromUInt16(kClientConfiguration);
    config->parent = changed.declaration.get();
    config->entry.permissions = LE_GATT_PERM_READ | LE_GATT_PERM_WRITE;
    // These raw pointers, like deviceNameValue_, are compared and used for the life of the server.
    // They stay valid because unpublishService refuses the built-in services, so their nodes are
    // not freed by it.
    serviceChangedCharacteristic_ = changed.declaration.get();
    serviceChangedConfig_ = config.get();
    changed.descriptors.push_back(std::move(config));

    MutexGuard g(mutex_);
    gapService_ = gap.get();
    gattService_ = gatt.get();
    // The built-in services must come first in the list, because a change "after the built-in
    // services" is computed as the GATT service's end handle plus one. GAP takes 5 attributes and
    // GATT 4, so with handles numbered from 1 without gaps they end at 9 and the apps' services
    // begin at 10.
    services_.push_back(std::move(gap));
    services_.push_back(std::move(gatt));
}

bool GattServer::isBuiltin(const ServiceRecord* service) const {
    return service == gapService_ || service == gattService_;
}

// ---- Life with the stack ----

void GattServer::stackDidStart() {
    initializeDatabase();
}

void GattServer::stackWillStop() {
    resetDatabase();
}

void GattServer::initializeDatabase() {
    {
        // The stack lock is released before the mutex is taken. The request handlers take them in
        // the other order, so holding the first while waiting for the second could deadlock.
        StackLockGuard stack;
        if (!LE_GAP_IsEnabled()) return;
        // The ATT layer carries both the server and the client side; whichever starts first
        // brings it up.
        if (!LE_ATT_IsInitialized()) {
            OI_STATUS s = LE_ATT_Init();
            if (s != OI_OK) {
                platform::log::logFault(gattLog(),
                                        "Failed to initialize ATT with result %{bluetooth:OI_STATUS}u", s);
                return;
            }
            // Remembered so that resetDatabase ends the ATT layer only when this server started
            // it; otherwise it would be taken down under the client side that brought it up.
            attStartedHere_ = true;
        }
        OI_STATUS s = LE_GATT_DB_Init();
        if (s == OI_OK) s = LE_GATT_DB_RegisterCallbacks(&kServerCallbacks);
        if (s != OI_OK) {
            platform::log::logFault(gattLog(), "Failed to initialize GATT database!");
            return;
        }
        LE_GAP_RegisterCallbacks(&kGapCallbacks);
    }
    MutexGuard g(mutex_);
    // Records return one by one in their old order, which gives the built-in services the lowest
    // handles. publish resolves an inclusion only against services already published, so a service
    // listed ahead of one it includes fails with 904.
    std::vector<std::unique_ptr<ServiceRecord>> aside = std::move(services_);
    services_.clear();
    // Set ahead of the loop because publish returns 111 while it is false. It goes back to false
    // if a built-in service fails, as the database is no use without them. An app's service that
    // fails is logged and stays listed, unpublished.
    databaseInitialized_ = true;
    for (auto& record : aside) {
        ServiceRecord* raw = record.get();
        services_.push_back(std::move(record));
        if (publish(*raw, true) == 0) continue;
        if (isBuiltin(raw)) {
            platform::log::logFault(gattLog(), "Failed to publish %{public}s service!",
                                    raw == gapService_ ? "GAP" : "GATT");
            databaseInitialized_ = false;
            break;
        }
        platform::log::logError(gattLog(), "Failed to publish service %{public}s!",
                                attributeLine(*raw->declaration).c_str());
    }
    // The paired centrals that asked for Service Changed before are told of everything after the
    // built-in services, as the database may have changed while they were away.
    const LeServices le = leServices();
    // An entry in pendingServiceChanged_ is a device's Service Changed subscription, and its range
    // is what that device still has to be told. Here the range runs to 0xFFFF because the handles
    // of all app services may differ from those the central remembers.
    if (gattService_ && gattService_->declaration)
        for (const LeDeviceId& device : le.security->getPairedDevices())
            if (le.devices->getServiceChangedConfig(device))
                pendingServiceChanged_.push_back(
                    {device, static_cast<uint16_t>(gattService_->declaration->entry.endHandle + 1), 0xFFFF});
    dumpLocalDatabase();
}

void GattServer::resetDatabase() {
    {
        StackLockGuard stack;
        // Nothing to undo when LE is off and the stack database was not set up.
        if (!LE_GAP_IsEnabled() && !LE_GATT_DB_IsInitialized()) return;
        LE_GAP_UnregisterCallbacks(&kGapCallbacks);
        LE_GATT_DB_Reset();
        if (attStartedHere_) {
            LE_ATT_Terminate();
            attStartedHere_ = false;
        }
    }
    // The records are kept, marked unpublished, for the next start. Whatever belongs to a link
    // goes, and open transactions are dropped without an answer because the stack database they
    // came from has just been reset. A late answer from an app then stops at the
    // databaseInitialized_ test in respondToTransaction.
    MutexGuard g(mutex_);
    databaseInitialized_ = false;
    for (auto& s : services_) s->published = false;
    pendingServiceChanged_.clear();
    pendingTransactions_.clear();
    subscriptions_.clear();
    updateQueue_.clear();
    txQueueFull_ = false;
    stalledDevices_.clear();
    outstandingIndications_.clear();
    preparedWrites_.clear();
    attSessions_.clear();
}

bool GattServer::databaseInitialized() {
    MutexGuard g(mutex_);
    return databaseInitialized_;
}

size_t GattServer::pendingTransactionCount() {
    MutexGuard g(mutex_);
    return pendingTransactions_.size();
}

size_t GattServer::queuedUpdateCount() {
    MutexGuard g(mutex_);
    return updateQueue_.size();
}

// ---- Publication ----

int GattServer::addService(const GattService& service) {
    // Builds the tree of nodes before taking the mutex, as nobody else can see the record yet. The
    // lists are filled in the order of the app's description, which publishedService relies on
    // when it copies handles back.
    auto record = std::make_unique<ServiceRecord>();
    record->source = service;
    record->declaration = std::make_unique<Node>();
    record->declaration->uuid = service.uuid;
    record->declaration->attributeId = static_cast<uint32_t>(service.attributeId);
    for (const auto& inc : service.included) {
        auto n = std::make_unique<Node>();
        n->kind = Node::Include;
        // Holds the included service's ID, not an ID of its own. publish and unpublishService
        // compare it with the IDs of the other services.
        n->includedId = static_cast<uint32_t>(inc.attributeId);
        n->attributeId = static_cast<uint32_t>(inc.attributeId);
        record->includes.push_back(std::move(n));
    }
    for (const auto& c : service.characteristics) {
        ServiceRecord::Characteristic rc;
        rc.declaration = std::make_unique<Node>();
        rc.declaration->kind = Node::Characteristic;
        rc.declaration->uuid = c.uuid;
        rc.declaration->properties = c.properties;
        rc.declaration->attributeId = static_cast<uint32_t>(c.attributeId);
        rc.value = std::make_unique<Node>();
        rc.value->kind = Node::Value;
        rc.value->uuid = c.uuid;
        // Declaration and value share one ID, the characteristic's. findAttributeById tests the
        // declaration first and so returns that one, which is why respondToTransaction has to step
        // from the declaration to the value.
        rc.value->attributeId = static_cast<uint32_t>(c.attributeId);
        // Handlers reach the properties through `parent`. Service declarations, includes and
        // characteristic declarations have none and are treated as not found if a request names
        // them.
        rc.value->parent = rc.declaration.get();
        rc.value->entry.permissions = c.permissions;
        // An app's value given at publication is served from here; without one the app answers.
        rc.value->cached = !c.value.empty();
        rc.value->bytes = c.value;
        for (const auto& d : c.descriptors) {
            auto n = std::make_unique<Node>();
            n->kind = Node::Descriptor;
            n->uuid = d.uuid;
            n->attributeId = static_cast<uint32_t>(d.attributeId);
            n->parent = rc.declaration.get();
            n->entry.permissions = d.permissions;
            n->bytes = d.value;
            rc.descriptors.push_back(std::move(n));
        }
        record->characteristics.push_back(std::move(rc));
    }
    MutexGuard g(mutex_);
    ServiceRecord* raw = record.get();
    // With the stack down the service is listed and 0 returned without any check. Its description
    // is tested when initializeDatabase publishes it, where a refusal is only logged.
    if (!databaseInitialized_) {
        platform::log::logInfo(gattLog(), "Stack not started during attempt to %{public}s LE service",
                               "publish");
        services_.push_back(std::move(record));
        return 0;
    }
    // The record joins the list only after it was published, so a refused service is freed on
    // return and leaves no trace. `raw` stays valid when ownership moves into the list.
    int result = publish(*raw, false);
    if (result == 0) {
        services_.push_back(std::move(record));
        notifyServiceChanged(nullptr, raw->declaration->entry.handle, raw->declaration->entry.endHandle);
    }
    return result;
}

// Publishes a listed (or about to be listed) service into the stack database; on a failure the
// stack database is left as it was.
int GattServer::publish(ServiceRecord& record, bool republish) {
    // Returns 0 on success, 111 while the database is down, 904 to 911 for a description that
    // breaks a rule, and 1 when the stack refuses. `republish` changes nothing but the word in the
    // log.
    if (!databaseInitialized_) {
        platform::log::logInfo(gattLog(), "Stack not started during attempt to %{public}s LE service",
                               republish ? "republish" : "publish");
        return 111;
    }
    // Attributes that follow the service declaration: one for an include, two for a characteristic
    // (declaration and value) and one for a descriptor. An include and a characteristic with two
    // descriptors make 1 + 2 + 2 = 5.
    uint16_t count = static_cast<uint16_t>(record.includes.size());
    for (const auto& c : record.characteristics)
        count = static_cast<uint16_t>(count + 2 + c.descriptors.size());

    // Everything the stack does not check is checked before the stack sees the service.
    for (const auto& c : record.characteristics) {
        const Node& d = *c.declaration;
        if (reservedValueUuid(d.uuid)) {
            platform::log::logError(
                gattLog(),
                "Application is trying to publish a characteristic value with reserved UUID %{public}s",
                d.uuid.toString().c_str());
            return 905;
        }
        if (c.value->cached) {
            // The test is for equality, not for the read bit: a cached value that can also notify
            // (0x12) is refused with 910 as well.
            if (d.properties != kPropRead) {
                platform::log::logError(
                    gattLog(), "Cached characteristics cannot have any properties other than \"read-only\"!");
                return 910;
            }
            if (c.value->entry.permissions & kWritePermissions) {
                platform::log::logError(gattLog(),
                                        "Cached characteristics cannot have any write permissions!");
                return 911;
            }
        }
        // Two descriptor types may appear once at most and are counted; for the other three it is
        // enough to know that one is there.
        int userDescriptions = 0, formats = 0;
        bool extended = false, serverConfig = false, clientConfig = false;
        for (const auto& n : c.descriptors) {
            userDescriptions += is16(n->uuid, kUserDescription);
            formats += is16(n->uuid, kPresentationFormat);
            extended |= is16(n->uuid, kExtendedProperties);
            serverConfig |= is16(n->uuid, kServerConfiguration);
            clientConfig |= is16(n->uuid, kClientConfiguration);
        }
        if (userDescriptions > 1 || formats > 1) {
            platform::log::logError(gattLog(), userDescriptions > 1
                                                   ? "Duplicate User Description descriptor found!"
                                                   : "Duplicate Presentation Format descriptor found!");
            return 906;
        }
        // Properties need their descriptors: extended needs 0x2900, broadcast 0x2903, and notify
        // or indicate 0x2902. The reverse is not asked, so a descriptor without its property
        // passes. Without a client configuration no central could subscribe, and
        // updateCharacteristicValue would have nowhere to look for subscribers.
        if ((d.properties & kPropExtended) && !extended) {
            platform::log::logError(
                gattLog(), "Characteristic set for extended property without extended property descriptor!");
            return 907;
        }
        if ((d.properties & kPropBroadcast) && !serverConfig) {
            platform::log::logError(
                gattLog(), "Characteristic set for broadcast without server configuration descriptor!");
            return 908;
        }
        if ((d.properties & (kPropNotify | kPropIndicate)) && !clientConfig) {
            platform::log::logError(
                gattLog(), "Characteristic set for %{public}s without client configuration descriptor!",
                (d.properties & kPropNotify) ? "notify" : "indicate");
            return 909;
        }
    }
    // Inclusions are resolved before the stack is touched, so a missing one needs no clean-up. The
    // result keeps the order of record.includes, and the loop below pairs the two by index.
    std::vector<ServiceRecord*> includedRecords;
    for (const auto& inc : record.includes) {
        ServiceRecord* found = nullptr;
        for (auto& s : services_)
            if (s.get() != &record && s->published && s->declaration->attributeId == inc->includedId)
                found = s.get();
        if (!found) {
            platform::log::logError(gattLog(),
                                    "Can't register an included service that references an unknown service!");
            return 904;
        }
        includedRecords.push_back(found);
    }

    StackLockGuard stack;
    Node& decl = *record.declaration;
    // The stack is handed the address of the entry inside the node, and its callbacks give that
    // address back; findAttributeByRecord matches on it. A published node must therefore stay
    // where it is, which holding nodes by unique_ptr ensures. The entry is cleared first because a
    // republished record still carries the handles of its last publication.
    decl.entry = LE_GATT_ATTRIBUTE{};
    LE_UUID serviceUuid = toLe(decl.uuid);
    OI_STATUS s = LE_GATT_DB_AddService(&decl.entry, record.source.primary ? 1 : 0, &serviceUuid, count);
    if (s != OI_OK) {
        platform::log::logError(gattLog(), "Failed to add service with result %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    // From here on a failure has to leave through this: it takes the half-built service out of the
    // stack database again, under the stack lock that is still held.
    auto fail = [&](const char* text, OI_STATUS status) {
        platform::log::logError(gattLog(), text, status);
        LE_GATT_DB_RemoveService(&decl.entry.handle);
        return 1;
    };
    for (size_t i = 0; i < record.includes.size(); ++i) {
        Node& inc = *record.includes[i];
        s = LE_GATT_DB_AddIncludedService(&inc.entry, decl.entry.handle,
                                          &includedRecords[i]->declaration->entry);
        if (s != OI_OK) return fail("Failed to add included service with result %{bluetooth:OI_STATUS}u", s);
    }
    for (auto& c : record.characteristics) {
        Node& cd = *c.declaration;
        LE_UUID valueUuid = toLe(cd.uuid);
        // The permissions live inside the entry that is about to be cleared, so they are carried
        // across; otherwise the value would be published with none.
        const uint8_t permissions = c.value->entry.permissions;
        c.value->entry = LE_GATT_ATTRIBUTE{};
        c.value->entry.permissions = permissions;
        // The count passed is the value plus the descriptors, without the declaration: 3 for a
        // characteristic with two descriptors.
        s = LE_GATT_DB_AddCharacteristic(decl.entry.handle, &cd.entry, cd.properties,
                                         static_cast<OI_UINT16>(c.descriptors.size() + 1), &c.value->entry,
                                         &valueUuid, attributeRead<false>, attributeWrite<false>);
        if (s != OI_OK) return fail("Failed to add characteristic with result %{bluetooth:OI_STATUS}u", s);
        for (auto& n : c.descriptors) {
            // Both configuration descriptors get the callbacks with `config` set, so handleRead
            // and handleWrite answer them from the server's own state and do not ask the app.
            const bool config = is16(n->uuid, kClientConfiguration) || is16(n->uuid, kServerConfiguration);
            const uint8_t descriptorPermissions = n->entry.permissions;
            n->entry = LE_GATT_ATTRIBUTE{};
            // What the stack serves itself comes from the entry's declaration value.
            if (is16(n->uuid, kExtendedProperties) && n->bytes.size() >= 2) {
                n->entry.value.extendedProperties = le16(n->bytes.data());
            } else if (is16(n->uuid, kPresentationFormat) && n->bytes.size() == 7) {
                // Seven bytes: format, exponent, unit as a 16-bit value, name space, and
                // description as a 16-bit value. For 04 00 00 27 01 00 00 the unit is 0x2700. A
                // descriptor of any other length misses this branch and is published as plain
                // bytes.
                const uint8_t* b = n->bytes.data();
                n->entry.value.presentation.format = b[0];
                n->entry.value.presentation.exponent = b[1];
                n->entry.value.presentation.unit = le16(b + 2);
                n->entry.value.presentation.nameSpace = b[4];
                n->entry.value.presentation.description = le16(b + 5);
            } else if (!config) {
                // The entry points into the node's own vector and does not hold a copy, so `bytes`
                // must not be changed or resized while the descriptor is published.
                n->entry.value.bytes.data = n->bytes.empty() ? nullptr : n->bytes.data();
                n->entry.value.bytes.length = static_cast<OI_UINT16>(n->bytes.size());
            }
            LE_UUID type = toLe(n->uuid);
            s = LE_GATT_DB_AddDescriptor(&n->entry, cd.entry.handle, descriptorPermissions, &type,
                                         config ? attributeRead<true> : attributeRead<false>,
                                         config ? attributeWrite<true> : attributeWrite<false>);
            if (s != OI_OK)
                return fail("Failed to add characteristic descriptor with result %{bluetooth:OI_STATUS}u", s);
        }
    }
    record.published = true;
    return 0;
}

int GattServer::unpublishService(uint32_t attributeId) {
    MutexGuard g(mutex_);
    ServiceRecord* record = findService(attributeId);
    // 1010 covers both an unknown ID and a built-in service.
    if (!record || isBuiltin(record)) return 1010;
    // A published service that includes this one would be left with an inclusion pointing at
    // handles that are gone, so its owner has to be unpublished first.
    for (auto& s : services_)
        for (auto& inc : s->includes)
            if (s.get() != record && s->published && inc->includedId == attributeId) {
                platform::log::logError(
                    gattLog(),
                    "Unable to unpublish service (%{public}s) as it is included by another service!",
                    attributeLine(*record->declaration).c_str());
                return 904;
            }
    // Requests of the service still waiting for its app are answered now.
    for (auto it = pendingTransactions_.begin(); it != pendingTransactions_.end();) {
        ServiceRecord* owner = nullptr;
        // Execute-write transactions carry attribute ID 0 because they span several attributes, so
        // they are passed over here and stay open until they are answered or time out.
        if (it->second.attributeId && findAttributeById(it->second.attributeId, &owner) && owner == record) {
            if (databaseInitialized_) {
                StackLockGuard stack;
                if (it->second.read) it->second.read(it->first, kNoResponder, nullptr, 0);
                if (it->second.write) it->second.write(it->first, kNoResponder);
            }
            it = pendingTransactions_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = preparedWrites_.begin(); it != preparedWrites_.end();) {
        // Looking at the front is enough, as handleWrite lets one queue hold writes to a single
        // service. The queue has to go because its items point at the record freed below.
        if (!it->second.empty() && it->second.front().service == record)
            it = preparedWrites_.erase(it);
        else
            ++it;
    }
    if (record->published) {
        // Centrals are told while the service is still in the database and its entry holds the
        // range being withdrawn.
        notifyServiceChanged(nullptr, record->declaration->entry.handle,
                             record->declaration->entry.endHandle);
        if (databaseInitialized_) {
            StackLockGuard stack;
            LE_GATT_DB_RemoveService(&record->declaration->entry.handle);
        }
    }
    for (auto& c : record->characteristics)
        for (auto& d : c.descriptors) {
            // subscriptions_ and updateQueue_ hold raw pointers to this service's nodes, so both
            // are purged before the record is erased below and its nodes are freed. Matching on
            // the descriptor is enough, since an update is queued with the client configuration of
            // its own characteristic.
            subscriptions_.erase(d.get());
            updateQueue_.erase(std::remove_if(updateQueue_.begin(), updateQueue_.end(),
                                              [&](const Update& u) { return u.configuration == d.get(); }),
                               updateQueue_.end());
        }
    services_.erase(std::find_if(services_.begin(), services_.end(),
                                 [&](const std::unique_ptr<ServiceRecord>& s) { return s.get() == record; }));
    return 0;
}

void GattServer::compactDatabase() {
    MutexGuard g(mutex_);
    // Compacting moves handles, so it waits until no device is connected and no peer can be using
    // the old ones. linkDisconnected calls this each time a known link ends.
    if (!databaseInitialized_ || !leServices().connections->getConnectedDevices().empty()) return;
    {
        StackLockGuard stack;
        if (!LE_GATT_DB_IsFragmented()) return;
        platform::log::logInfo(gattLog(), "Compacting database!");
        // Built-in services stay where they are. The others are marked unpublished so that the
        // republishing below accepts an inclusion only once the included service is back in place.
        for (auto& s : services_)
            if (!isBuiltin(s.get()) && s->published) {
                LE_GATT_DB_RemoveService(&s->declaration->entry.handle);
                s->published = false;
            }
        LE_GATT_DB_Compact();
    }
    // With nobody connected this just widens the ranges kept for subscribed devices, up to the
    // last handle; deviceConnected delivers them when a paired one returns.
    notifyServiceChanged(nullptr, static_cast<uint16_t>(gattService_->declaration->entry.endHandle + 1),
                         0xFFFF);
    subscriptions_.clear();
    for (auto& s : services_) {
        if (isBuiltin(s.get())) continue;
        int result = publish(*s, true);
        if (result != 0) {
            platform::log::logFault(gattLog(), "Failed to re-publish service %{public}s with result %d!",
                                    attributeLine(*s->declaration).c_str(), result);
            break;
        }
    }
}

void GattServer::dumpLocalDatabase() {
    // initializeDatabase and statedump call this with the mutex already held, which works because
    // it is recursive.
    MutexGuard g(mutex_);
    platform::log::logDefault(gattLog(), "statedump: Local database:");
    auto line = [](const Node& n) {
        platform::log::logDefault(gattLog(), "statedump:    %{public}s", attributeLine(n).c_str());
    };
    for (auto& s : services_) {
        line(*s->declaration);
        for (auto& inc : s->includes) line(*inc);
        for (auto& c : s->characteristics) {
            line(*c.declaration);
            line(*c.value);
            for (auto& d : c.descriptors) line(*d);
        }
    }
}

// ---- Lookups ----

GattServer::ServiceRecord* GattServer::findService(uint32_t attributeId) {
    // ID 0 matches nothing, because the built-in services and others without an ID carry it.
    for (auto& s : services_)
        if (s->declaration->attributeId == attributeId && attributeId != 0) return s.get();
    return nullptr;
}

// Searches the listed services in order, published or not, and returns the first match. A miss
// leaves `*service` null, so the caller can test either result.
GattServer::Node* GattServer::findAttributeById(uint32_t attributeId, ServiceRecord** service) {
    if (service) *service = nullptr;
    if (attributeId == 0) return nullptr;
    for (auto& s : services_) {
        auto found = [&](Node* n) {
            if (service) *service = s.get();
            return n;
        };
        if (s->declaration->attributeId == attributeId) return found(s->declaration.get());
        for (auto& inc : s->includes)
            if (inc->attributeId == attributeId) return found(inc.get());
        for (auto& c : s->characteristics) {
            if (c.declaration->attributeId == attributeId) return found(c.declaration.get());
            if (c.value->attributeId == attributeId) return found(c.value.get());
            for (auto& d : c.descriptors)
                if (d->attributeId == attributeId) return found(d.get());
        }
    }
    return nullptr;
}

// Compares addresses without following `entry`. A request may wait on the queue while its service
// is unpublished and freed; its pointer then matches nothing and the handler gets null.
// Unpublished records are skipped because their entries are not in the stack database.
GattServer::Node* GattServer::findAttributeByRecord(const LE_GATT_ATTRIBUTE* entry, ServiceRecord** service) {
    if (service) *service = nullptr;
    for (auto& s : services_) {
        if (!s->published) continue;
        auto found = [&](Node* n) {
            if (service) *service = s.get();
            return n;
        };
        if (&s->declaration->entry == entry) return found(s->declaration.get());
        for (auto& inc : s->includes)
            if (&inc->entry == entry) return found(inc.get());
        for (auto& c : s->characteristics) {
            if (&c.declaration->entry == entry) return found(c.declaration.get());
            if (&c.value->entry == entry) return found(c.value.get());
            for (auto& d : c.descriptors)
                if (&d->entry == entry) return found(d.get());
        }
    }
    return nullptr;
}

// Null when the characteristic is not in this service or has no descriptor of that type; with
// several it is the first in the app's order.
GattServer::Node* GattServer::firstDescriptor(ServiceRecord& service, Node* characteristic, uint16_t type) {
    for (auto& c : service.characteristics)
        if (c.declaration.get() == characteristic)
            for (auto& d : c.descriptors)
                if (is16(d->uuid, type)) return d.get();
    return nullptr;
}

std::optional<GattService> GattServer::publishedService(
    uint32_t attributeId, std::vector<std::pair<LeDeviceId, uint32_t>>& subscribers) {
    MutexGuard g(mutex_);
    ServiceRecord* s = findService(attributeId);
    if (!s) return std::nullopt;
    // `source` is the app's description as it came in, so the handles are copied in from the
    // entries. Index i, and k for descriptors, name the same item on both sides because addService
    // built the record in the same order.
    GattService out = s->source;
    out.handle = s->declaration->entry.handle;
    out.endHandle = s->declaration->entry.endHandle;
    for (size_t i = 0; i < s->characteristics.size() && i < out.characteristics.size(); ++i) {
        auto& c = s->characteristics[i];
        out.characteristics[i].handle = c.declaration->entry.handle;
        out.characteristics[i].valueHandle = c.value->entry.handle;
        for (size_t k = 0; k < c.descriptors.size() && k < out.characteristics[i].descriptors.size(); ++k)
            out.characteristics[i].descriptors[k].handle = c.descriptors[k]->entry.handle;
        for (auto& d : c.descriptors) {
            auto it = subscriptions_.find(d.get());
            if (!is16(d->uuid, kClientConfiguration) || it == subscriptions_.end()) continue;
            // Pairs are appended to what the caller passed in, with the characteristic's ID and
            // not the descriptor's. A device subscribed to two characteristics appears twice.
            for (const auto& [device, value] : it->second)
                if (value) subscribers.emplace_back(device, c.declaration->attributeId);
        }
    }
    return out;
}

std::vector<LeDeviceId> GattServer::subscribedDevices() {
    MutexGuard g(mutex_);
    std::vector<LeDeviceId> out;
    for (const auto& [descriptor, list] : subscriptions_)
        for (const auto& [device, value] : list)
            if (value && std::find(out.begin(), out.end(), device) == out.end()) out.push_back(device);
    return out;
}

uint16_t GattServer::getAttMtu(const LeDeviceId& device) {
    MutexGuard g(mutex_);
    auto it = attSessions_.find(device);
    if (it == attSessions_.end()) return LE_ATT_DEFAULT_MTU;
    StackLockGuard stack;
    // The stored pointer can outlast the session, because linkDisconnected runs later as a task.
    // It is tested and used under one hold of the stack lock so that the session cannot end in
    // between. Whatever goes wrong, the caller gets the default MTU.
    if (!LE_ATT_IsServerSession(it->second.session)) return LE_ATT_DEFAULT_MTU;
    const uint16_t mtu = LE_ATT_GetServerSessionMtu(it->second.session);
    return mtu ? mtu : LE_ATT_DEFAULT_MTU;
}

// The caller holds the mutex, since a session met for the first time is added to attSessions_.
// Known sessions are found there; for others the peer's address is read under the stack lock and
// turned into a device after the lock is released. No result means that the session ended or its
// address has no known device.
std::optional<LeDeviceId> GattServer::deviceForAttSession(LE_ATT_SERVER_SESSION* session) {
    if (!session) return std::nullopt;
    for (const auto& [device, link] : attSessions_)
        if (link.session == session) return device;
    LeDeviceAddress address;
    OI_HCI_CONNECTION* connection = nullptr;
    {
        StackLockGuard stack;
        if (!LE_ATT_IsServerSession(session)) return std::nullopt;
        connection = session->connection;
        OI_UINT8 bytes[OI_LE_ADDR_SIZE];
        if (LE_GAP_GetRemoteAddress(connection, bytes, nullptr) != OI_OK) return std::nullopt;
        // The first byte is the address type and the rest is the address itself.
        address.type = bytes[0];
        std::copy(bytes + 1, bytes + OI_LE_ADDR_SIZE, address.bytes.begin());
    }
    const LeDeviceId device = leServices().devices->getDeviceForAddress(address, true, false);
    if (device == LeDeviceId{}) return std::nullopt;
    attSessions_[device] = {session, connection};
    return device;
}

bool GattServer::isConnected(const LeDeviceId& device) {
    // An entry alone is not proof of a link, as it stays until linkDisconnected has run; the stack
    // has the last word.
    auto it = attSessions_.find(device);
    if (it == attSessions_.end()) return false;
    StackLockGuard stack;
    return LE_ATT_IsServerSession(it->second.session) != 0;
}

// ---- Requests ----

void GattServer::answerRead(uint32_t transaction, LE_GATT_READ_COMPLETE responder, uint8_t status,
                            const std::vector<uint8_t>& data) {
    // Responders are called with the stack lock held. Here and in answerWrite a null responder
    // means that the peer expects no answer, as with a write without response, so an error status
    // goes no further than the log.
    if (!responder) return;
    StackLockGuard stack;
    responder(transaction, status, data.empty() ? nullptr : data.data(), static_cast<OI_UINT16>(data.size()));
}

void GattServer::answerWrite(uint32_t transaction, LE_GATT_WRITE_COMPLETE responder, uint8_t status) {
    if (!responder) return;
    StackLockGuard stack;
    responder(transaction, status);
}

std::string GattServer::deviceNameFor(const LeDeviceId& device) {
    // The host name is read when asked for: it is shown to paired centrals only, rarely.
    std::string name;
    // Each source that fails leaves the name empty and the next is tried: host name, device name,
    // then the fixed text. An unpaired central starts at the device name, so the result is not
    // empty in any case.
    if (leServices().security->isDevicePaired(device) && SystemMonitor::instance()->getHostname(name) != 0)
        name.clear();
    if (name.empty() && SystemInfo::instance()->getDeviceName(name) != 0) name.clear();
    if (name.empty()) name = "Gadgeto";
    return name;
}

void GattServer::handleRead(LE_GATT_ATTRIBUTE* entry, uint16_t offset, uint32_t transaction,
                            LE_ATT_SERVER_SESSION* session, LE_GATT_READ_COMPLETE responder, bool config) {
    MutexGuard g(mutex_);
    // Without a database the request is left unanswered: it belongs to one that resetDatabase has
    // already torn down.
    if (!databaseInitialized_) return;
    ServiceRecord* service = nullptr;
    Node* node = findAttributeByRecord(entry, &service);
    if (config) {
        std::optional<LeDeviceId> device = deviceForAttSession(session);
        if (!device) return answerRead(transaction, responder, kAttUnlikely);
        uint16_t value = 0;
        // The built-in Service Changed subscription is kept in pendingServiceChanged_, not in
        // subscriptions_. Having an entry there reads as 2, indications on.
        if (node == serviceChangedConfig_) {
            for (const auto& p : pendingServiceChanged_)
                if (p.device == *device) value = 0x0002;
        } else if (!node) {
            platform::log::logError(gattLog(), "Couldn't find attribute!");
            return answerRead(transaction, responder, kAttNotFound);
        } else {
            if (auto it = subscriptions_.find(node); it != subscriptions_.end())
                for (const auto& [d, v] : it->second)
                    if (d == *device) value = v;
        }
        // Offset 2 is the end of the value and succeeds with no bytes; 3 is an error. For value
        // 0x0002, offset 1 returns the single byte 00.
        if (offset > 2) return answerRead(transaction, responder, kAttInvalidOffset);
        const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        return answerRead(transaction, responder, 0, std::vector<uint8_t>(bytes + offset, bytes + 2));
    }
    if (!node || !node->parent) {
        platform::log::logError(gattLog(), "Couldn't find attribute!");
        return answerRead(transaction, responder, kAttNotFound);
    }
    // The read property governs the value only. Descriptors go by the permissions that publish
    // handed to the stack.
    if (!(node->parent->properties & kPropRead) && node->kind == Node::Value) {
        platform::log::logError(gattLog(), "Denying value read as characteristic is not readable!");
        return answerRead(transaction, responder, kAttReadNotPermitted);
    }
    std::optional<LeDeviceId> device = deviceForAttSession(session);
    if (!device) return answerRead(transaction, responder, kAttUnlikely);
    if (isBuiltin(service)) {
        // The name is built again on each read, continuations of a long read included, and the
        // offset is then applied to the fresh text.
        if (node == deviceNameValue_) {
            const std::string name = deviceNameFor(*device);
            node->bytes.assign(name.begin(), name.end());
        }
        // For a name of 10 bytes, offset 10 succeeds with nothing left to send and 11 is an
        // invalid offset.
        if (offset > node->bytes.size()) return answerRead(transaction, responder, kAttInvalidOffset);
        return answerRead(transaction, responder, 0,
                          std::vector<uint8_t>(node->bytes.begin() + offset, node->bytes.end()));
    }
    // Registered before the task is posted, so that respondToTransaction finds the responder
    // however soon the answer comes.
    pendingTransactions_[transaction] = Transaction{node->attributeId, false, responder, nullptr, nullptr};
    std::optional<std::vector<uint8_t>> stored;
    // A cached value is passed on whole, with the offset beside it and not yet applied. An empty
    // optional says that there are no stored bytes, which differs from stored bytes of length 0.
    if (node->cached) stored = node->bytes;
    const uint32_t id = node->attributeId;
    const LeDeviceId central = *device;
    lowEnergyQueue().async([central, id, offset, stored, transaction] {
        AppManager::instance()->readRequest(central, id, offset, stored, transaction);
    });
}

void GattServer::handleWrite(LE_GATT_ATTRIBUTE* entry, bool prepare, uint16_t offset,
                             std::vector<uint8_t> value, uint32_t transaction, LE_ATT_SERVER_SESSION* session,
                             LE_GATT_WRITE_COMPLETE responder, bool config) {
    MutexGuard g(mutex_);
    if (!databaseInitialized_) return;
    ServiceRecord* service = nullptr;
    Node* node = findAttributeByRecord(entry, &service);
    if (config) {
        // Configuration values take effect at once and cannot be held back for a later execute, so
        // they are accepted as plain writes only.
        if (prepare) {
            platform::log::logError(gattLog(), "Refusing Prepare Write Request to configuration descriptor");
            return answerWrite(transaction, responder, kPrepareRejected);
        }
        // The two bytes must come together at offset 0. A wrong offset is reported ahead of a
        // wrong length.
        if (offset != 0 || value.size() != 2) {
            platform::log::logError(gattLog(), "Denying partial write to configuration descriptor");
            return answerWrite(transaction, responder, offset != 0 ? kAttInvalidOffset : kAttInvalidLength);
        }
        const uint16_t v = le16(value.data());
        if (!node || !node->parent) {
            platform::log::logError(gattLog(), "Couldn't find attribute!");
            return answerWrite(transaction, responder, kAttNotFound);
        }
        const uint8_t properties = node->parent->properties;
        // Zero is accepted whatever the properties; 1 needs the notify property and 2 the indicate
        // property. A value of 3, asking for both, is refused even when the characteristic has
        // both.
        if (v != 0 && !((v == 1 && (properties & kPropNotify)) || (v == 2 && (properties & kPropIndicate)))) {
            platform::log::logError(gattLog(),
                                    "Not allowed to set configuration descriptor to \"%{public}s\"",
                                    v == 1   ? "notify"
                                    : v == 2 ? "indicate"
                                             : "unknown");
            return answerWrite(transaction, responder, kConfigNotAllowed);
        }
        std::optional<LeDeviceId> device = deviceForAttSession(session);
        if (!device) return answerWrite(transaction, responder, kAttUnlikely);
        if (node == serviceChangedConfig_) {
            auto it = std::find_if(pendingServiceChanged_.begin(), pendingServiceChanged_.end(),
                                   [&](const PendingServiceChanged& p) { return p.device == *device; });
            // Only a change touches the list and the stored setting: writing 2 again keeps the
            // entry and the range it may still owe. A new entry starts at 0, 0 because the central
            // has missed nothing yet.
            const bool removed = it != pendingServiceChanged_.end() && v == 0;
            const bool added = it == pendingServiceChanged_.end() && v != 0;
            if (removed) pendingServiceChanged_.erase(it);
            if (added) pendingServiceChanged_.push_back({*device, 0, 0});
            const LeServices le = leServices();
            // For an unpaired device the subscription lives in memory only; pairingCompleted
            // stores it if the device pairs later.
            if ((removed || added) && le.security->isDevicePaired(*device))
                le.devices->setServiceChangedConfig(*device, added);
            return answerWrite(transaction, responder, 0);
        }
        auto& list = subscriptions_[node];
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == *device; });
        // Moving between 1 and 2, or repeating the same value, updates the entry without a report,
        // as the central was already subscribed.
        bool report = true;
        if (it != list.end()) {
            if (v == 0)
                list.erase(it);
            else {
                it->second = v;
                report = false;
            }
        } else if (v != 0) {
            list.emplace_back(*device, v);
        }
        // The lookup above creates a list where there was none. An empty one must not stay,
        // because processUpdateQueue takes the key's presence to mean that somebody is subscribed.
        if (list.empty()) subscriptions_.erase(node);
        if (report) {
            const uint32_t id = node->attributeId;
            const LeDeviceId central = *device;
            // Posted and not called, so the application manager runs after this handler has
            // released the mutex.
            lowEnergyQueue().async([central, id, v] {
                if (v)
                    AppManager::instance()->subscribed(central, id, v == 1);
                else
                    AppManager::instance()->unsubscribed(central, id);
            });
        }
        return answerWrite(transaction, responder, 0);
    }
    if (!node || !node->parent) {
        platform::log::logError(gattLog(), "Couldn't find attribute!");
        return answerWrite(transaction, responder, kAttNotFound);
    }
    const uint8_t properties = node->parent->properties;
    // A responder marks a write with response and its absence one without, and the two need
    // different properties. With properties 0x04 a write request is refused while a write without
    // response passes.
    if (node->kind == Node::Value && !(properties & (responder ? kPropWrite : kPropWriteNoResponse))) {
        platform::log::logError(gattLog(), "Denying value write as characteristic is not writeable!");
        return answerWrite(transaction, responder, kAttWriteNotPermitted);
    }
    if (prepare) {
        // Bit 0 of the first extended-properties byte is the reliable-write flag. Without it the
        // characteristic takes no prepared writes.
        Node* ext = firstDescriptor(*service, node->parent, kExtendedProperties);
        if (!ext || ext->bytes.empty() || !(ext->bytes[0] & 0x01)) {
            platform::log::logError(
                gattLog(),
                "Refusing Prepare Write Request as no \"reliable write\" extended property was "
                "specified for this characteristic");
            return answerWrite(transaction, responder, kAttWriteNotPermitted);
        }
        auto& queue = preparedWrites_[session];
        // The new value counts towards the limit: with 500 bytes queued, 12 more reach 512 and
        // pass, while 20 make 520 and are refused as 8 over. Writes queued earlier stay in place.
        size_t queued = value.size();
        for (const auto& w : queue) queued += w.write.value.size();
        if (queued > kMaxPreparedBytes) {
            platform::log::logError(
                gattLog(),
                "Refusing Prepare Write Request as it would exceed the maximum amount of data "
                "queued (%u) for this connection by %lu byte(s)",
                static_cast<unsigned>(kMaxPreparedBytes),
                static_cast<unsigned long>(queued - kMaxPreparedBytes));
            // The lookup above may just have created this queue. Left behind empty, it would make
            // a later execute look as if writes had been prepared.
            if (queue.empty()) preparedWrites_.erase(session);
            return answerWrite(transaction, responder, kAttPrepareQueueFull);
        }
        // One queue stays with one service, so the execute can go out as a single request, and
        // unpublishService can judge a queue by its first item.
        if (!queue.empty() && queue.front().service != service) {
            platform::log::logError(
                gattLog(),
                "Refusing Prepare Write Request as the service doesn't match the other requests "
                "in the queue");
            return answerWrite(transaction, responder, kPrepareRejected);
        }
        queue.push_back({GattWrite{node->attributeId, offset, std::move(value), false}, service});
        return answerWrite(transaction, responder, 0);
    }
    std::optional<LeDeviceId> device = deviceForAttSession(session);
    if (!device) return answerWrite(transaction, responder, kAttUnlikely);
    // A write without response gets no transaction, as there is nothing to send back; the true in
    // the last field of its GattWrite tells the receiver so.
    if (responder)
        pendingTransactions_[transaction] =
            Transaction{node->attributeId, false, nullptr, responder, nullptr};
    std::vector<GattWrite> writes{
        GattWrite{node->attributeId, offset, std::move(value), responder == nullptr}};
    const LeDeviceId central = *device;
    lowEnergyQueue().async([central, writes = std::move(writes), transaction]() mutable {
        AppManager::instance()->writeRequest(central, std::move(writes), transaction);
    });
}

void GattServer::executePreparedWrites(uint32_t transaction, LE_ATT_SERVER_SESSION* session, uint8_t flags,
                                       LE_GATT_EXECUTE_COMPLETE responder) {
    MutexGuard g(mutex_);
    if (!databaseInitialized_) return;
    auto answer = [&](uint8_t status) {
        if (!responder) return;
        StackLockGuard stack;
        responder(transaction, status, nullptr);
    };
    auto it = preparedWrites_.find(session);
    if (it == preparedWrites_.end()) {
        if (flags == 1)
            platform::log::logError(gattLog(), "Connection doesn't have any prepared writes queued!");
        return answer(kAttUnlikely);
    }
    // The queue is taken out before the outcome is known, so its writes cannot be executed twice,
    // whether they are applied, cancelled or fail.
    std::vector<PreparedWrite> queue = std::move(it->second);
    preparedWrites_.erase(it);
    // Flag 1 executes. Any other value cancels, which is done once the queue is dropped.
    if (flags != 1) return answer(0);
    std::optional<LeDeviceId> device = deviceForAttSession(session);
    if (!device) return answer(kAttUnlikely);
    // The ID is 0 because the writes may touch several attributes. If one fails, the app names it
    // when it answers.
    pendingTransactions_[transaction] = Transaction{0, true, nullptr, nullptr, responder};
    std::vector<GattWrite> writes;
    // The writes go out as one request in the order they were prepared, under a single
    // transaction.
    for (auto& w : queue) writes.push_back(std::move(w.write));
    const LeDeviceId central = *device;
    lowEnergyQueue().async([central, writes = std::move(writes), transaction]() mutable {
        AppManager::instance()->writeRequest(central, std::move(writes), transaction);
    });
}

void GattServer::respondToTransaction(uint32_t transactionId, uint8_t status,
                                      const std::vector<uint8_t>& data, uint32_t attributeId) {
    MutexGuard g(mutex_);
    if (!databaseInitialized_) return;
    auto it = pendingTransactions_.find(transactionId);
    // Missing when the transaction timed out, when its service was unpublished or when it was
    // already answered. In each case the stack must not be called again for it.
    if (it == pendingTransactions_.end()) {
        platform::log::logError(gattLog(),
                                "Transaction %d not in pending transaction map - probably timed out!",
                                static_cast<int>(transactionId));
        return;
    }
    // Copied out and erased before the responder runs, so a transaction is answered once at most.
    Transaction t = it->second;
    pendingTransactions_.erase(it);
    StackLockGuard stack;
    if (t.executeWrite) {
        const LE_GATT_ATTRIBUTE* failing = nullptr;
        // A failed execute also names the attribute at fault. If the app's ID is unknown the
        // status is still sent, with a null attribute.
        if (status != 0) {
            Node* n = findAttributeById(attributeId);
            if (!n)
                platform::log::logError(gattLog(), "Unable to find error attribute with ID 0x%x!",
                                        attributeId);
            // The value attribute is the one the peer wrote.
            else if (n->kind == Node::Characteristic) {
                for (auto& s : services_)
                    for (auto& c : s->characteristics)
                        if (c.declaration.get() == n) failing = &c.value->entry;
            } else {
                failing = &n->entry;
            }
        }
        if (t.execute) t.execute(transactionId, status, failing);
    } else if (t.read) {
        t.read(transactionId, status, data.empty() ? nullptr : data.data(),
               static_cast<OI_UINT16>(data.size()));
    } else if (t.write) {
        t.write(transactionId, status);
    }
}

void GattServer::transactionTimedOut(uint32_t transaction) {
    MutexGuard g(mutex_);
    // Only forgets the transaction, as the stack raised the time-out itself. An answer that comes
    // later from the app is logged and dropped by respondToTransaction.
    if (pendingTransactions_.erase(transaction))
        platform::log::logError(gattLog(), "Transaction %d timed out waiting on response",
                                static_cast<int>(transaction));
    else
        platform::log::logError(gattLog(), "Transaction %d not in pending transaction map!",
                                static_cast<int>(transaction));
}

void GattServer::attributeAccessed(LE_GATT_ATTRIBUTE* entry, LE_ATT_SERVER_SESSION* session) {
    MutexGuard g(mutex_);
    ServiceRecord* service = nullptr;
    Node* node = findAttributeByRecord(entry, &service);
    // The access is reported under the ID of the service, not of the attribute. Accesses to the
    // built-in services are not reported, as no app owns them.
    if (!node || !node->parent || isBuiltin(service)) return;
    std::optional<LeDeviceId> device = deviceForAttSession(session);
    if (!device) return;
    const uint32_t id = service->declaration->attributeId;
    const LeDeviceId central = *device;
    lowEnergyQueue().async([central, id] { AppManager::instance()->attributeAccessed(central, id); });
}

void GattServer::mtuChanged(LE_ATT_SERVER_SESSION* session, uint16_t mtu) {
    MutexGuard g(mutex_);
    // Nothing is stored: getAttMtu asks the stack each time. The lookup may still add the session
    // to attSessions_.
    if (std::optional<LeDeviceId> device = deviceForAttSession(session))
        platform::log::logDefault(gattLog(), "MTU is now %u for device \"%s\"", mtu,
                                  deviceText(*device).c_str());
}

void GattServer::linkDisconnected(OI_HCI_CONNECTION* connection) {
    MutexGuard g(mutex_);
    // Holds a copy of the key, which stays good after the entry it came from is erased.
    std::optional<LeDeviceId> gone;
    for (const auto& [device, link] : attSessions_)
        if (link.connection == connection) gone = device;
    if (!gone) return;
    // Prepared writes are keyed by session, so they go while the entry still tells which session
    // it was.
    preparedWrites_.erase(attSessions_[*gone].session);
    attSessions_.erase(*gone);
    // The unsubscriptions are posted before forgetDevice removes the lists they are read from.
    for (const auto& [descriptor, list] : subscriptions_)
        for (const auto& [device, value] : list)
            if (device == *gone && value) {
                const uint32_t id = descriptor->attributeId;
                const LeDeviceId central = device;
                lowEnergyQueue().async([central, id] { AppManager::instance()->unsubscribed(central, id); });
            }
    forgetDevice(*gone);
    // Comes last, as it does something only when this was the last connected device.
    compactDatabase();
}

// Drops what belongs to the link. A paired device keeps its Service Changed entry: an indication
// it did not confirm leaves the range in place, and deviceConnected sends it again. Subscriptions
// to the apps' characteristics end for paired and unpaired devices alike. Updates still queued for
// the device are left to processUpdateQueue, which drops devices that are not connected.
void GattServer::forgetDevice(const LeDeviceId& device) {
    outstandingIndications_.erase(device);
    stalledDevices_.erase(device);
    if (!leServices().security->isDevicePaired(device))
        pendingServiceChanged_.erase(
            std::remove_if(pendingServiceChanged_.begin(), pendingServiceChanged_.end(),
                           [&](const PendingServiceChanged& p) { return p.device == device; }),
            pendingServiceChanged_.end());
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == device; }),
                   list.end());
        if (list.empty())
            it = subscriptions_.erase(it);
        else
            ++it;
    }
}

// ---- Updates ----

void GattServer::postReadyToUpdate(Session*) {
    // Posted and not called directly because callers may be walking updateQueue_ or another list,
    // and a session told at once could come back with a new update in the middle of that. The
    // notice itself does not name the session.
    lowEnergyQueue().async([] { AppManager::instance()->gattServerReadyToUpdate(); });
}

void GattServer::updateCharacteristicValue(Session* session, const std::vector<LeDeviceId>& centrals,
                                           uint32_t attributeId, const std::vector<uint8_t>& data) {
    MutexGuard g(mutex_);
    if (!databaseInitialized_) return;
    // A session has one update in the queue at a time. A further one is dropped without a ready
    // notice, as the notice for the queued one is still to come.
    for (const auto& u : updateQueue_)
        if (u.session == session) {
            platform::log::logError(
                gattLog(), "Ignoring update for session \"%{public}s\" as there is already one queued",
                session ? session->getName().c_str() : "");
            return;
        }
    ServiceRecord* service = nullptr;
    Node* characteristic = findAttributeById(attributeId, &service);
    bool queued = false;
    if (!characteristic || characteristic->kind != Node::Characteristic) {
        platform::log::logError(gattLog(), "Unable to find characteristic with ID 0x%x!", attributeId);
    } else if (Node* config = firstDescriptor(*service, characteristic, kClientConfiguration); !config) {
        platform::log::logError(
            gattLog(), "Unable to find Client Characteristic Configuration Descriptor for %{public}s!",
            attributeLine(*characteristic).c_str());
    } else {
        Update u{session, characteristic, config, centrals, data};
        // An empty list of centrals means all subscribers, taken as they are now; a central that
        // subscribes while the update waits does not get it. Named centrals are not checked here,
        // as processUpdateQueue drops those without a subscription.
        if (u.devices.empty()) {
            auto it = subscriptions_.find(config);
            if (it != subscriptions_.end())
                for (const auto& [device, value] : it->second)
                    if (value) u.devices.push_back(device);
        }
        if (u.devices.empty()) {
            platform::log::logDefault(gattLog(), "No subscribed devices for %{public}s!",
                                      attributeLine(*config).c_str());
        } else {
            updateQueue_.push_back(std::move(u));
            queued = true;
        }
    }
    // When nothing was queued no later event would tell the session to go on, so it is told now.
    if (queued)
        processUpdateQueue();
    else
        postReadyToUpdate(session);
}

// Walks the queued updates and sends to the devices that can take one now. A device leaves an
// update's list when it has been served or is out of reach, and an update leaves the queue when
// its list is empty. Devices that must wait stay listed, and indicationConfirmed or deviceReady
// calls this again.
void GattServer::processUpdateQueue() {
    if (txQueueFull_) {
        platform::log::logDefault(gattLog(), "Not sending updates as TX queue is full");
        return;
    }
    for (auto it = updateQueue_.begin(); it != updateQueue_.end();) {
        Update& u = *it;
        // Service Changed is exempt because its subscribers are not kept in subscriptions_. For
        // the others a missing key means that the last subscriber left, so the session is released
        // from waiting.
        if (u.configuration != serviceChangedConfig_ && !subscriptions_.count(u.configuration)) {
            platform::log::logError(gattLog(), "Client config went away while waiting to send update!");
            Session* s = u.session;
            it = updateQueue_.erase(it);
            if (s) postReadyToUpdate(s);
            continue;
        }
        bool waitsForAnswer = false;
        for (auto d = u.devices.begin(); d != u.devices.end();) {
            const std::string text = deviceText(*d);
            if (!isConnected(*d)) {
                platform::log::logDefault(
                    gattLog(), "Dropping update of device \"%s\" as it is no longer connected", text.c_str());
                d = u.devices.erase(d);
                continue;
            }
            if (stalledDevices_.count(*d)) {
                platform::log::logDefault(
                    gattLog(), "Skipping update of device \"%s\" as it is being stalled", text.c_str());
                waitsForAnswer = true;
                ++d;
                continue;
            }
            // 0 is no subscription, 1 a notification and 2 an indication. It is looked up at the
            // time of sending, so a central that switched or unsubscribed while the update waited
            // is treated by its latest choice.
            uint16_t kind = 0;
            if (u.configuration == serviceChangedConfig_) {
                for (const auto& p : pendingServiceChanged_)
                    if (p.device == *d) kind = 2;
            } else {
                for (const auto& [device, value] : subscriptions_.at(u.configuration))
                    if (device == *d) kind = value;
            }
            if (kind == 0) {
                platform::log::logDefault(gattLog(),
                                          "Dropping update of device \"%s\" as it is no longer subscribed",
                                          text.c_str());
                d = u.devices.erase(d);
                continue;
            }
            const bool notification = kind == 1;
            // ATT allows one unconfirmed indication per link. Notifications are not confirmed and
            // so are not held up by it.
            if (!notification && outstandingIndications_.count(*d)) {
                platform::log::logDefault(
                    gattLog(),
                    "Skipping update of device \"%s\" as we're still waiting on an indication response",
                    text.c_str());
                waitsForAnswer = true;
                ++d;
                continue;
            }
            platform::log::logDefault(gattLog(), "Sending %{public}s to device \"%s\"",
                                      notification ? "notification" : "indication", text.c_str());
            OI_STATUS s;
            {
                StackLockGuard stack;
                s = LE_GATT_SendCharValUpdate(
                    attSessions_[*d].session, &u.characteristic->entry, notification ? 1 : 0,
                    u.value.empty() ? nullptr : u.value.data(), static_cast<OI_UINT16>(u.value.size()));
            }
            if (s == OI_OK) {
                if (!notification) {
                    // The session is kept so that the confirmation can find whom to tell. It is
                    // null for Service Changed, which is how indicationConfirmed tells the two
                    // apart.
                    outstandingIndications_[*d] = u.session;
                    waitsForAnswer = true;
                }
                d = u.devices.erase(d);
            } else if (s == OI_STATUS_SPEC_VIOLATION) {
                platform::log::logDefault(
                    gattLog(), "Stalling updates to device \"%s\" as it is performing an MTU exchange",
                    text.c_str());
                // The device stays in the update's list. deviceReady for its session lifts the
                // stall and runs the queue again, while other devices are served meanwhile.
                stalledDevices_.insert(*d);
                waitsForAnswer = true;
                ++d;
            } else if (s == OI_STATUS_WRITE_IN_PROGRESS) {
                platform::log::logDefault(gattLog(), "TX queue is full - stalling all updates");
                // The whole queue stops, not just this device. The current device has not been
                // served and stays listed, so sending resumes with it when deviceReady comes
                // without a session.
                txQueueFull_ = true;
                return;
            } else {
                platform::log::logError(
                    gattLog(), "Failed to send update to device \"%s\" with result %{bluetooth:OI_STATUS}u",
                    text.c_str(), s);
                d = u.devices.erase(d);
            }
        }
        if (u.devices.empty()) {
            Session* s = u.session;
            it = updateQueue_.erase(it);
            // Suppose A takes notifications and B indications. Both are sent and leave the list,
            // so the update is done, but waitsForAnswer is set by B and the session becomes ready
            // only with B's confirmation. With A alone it is told at once.
            if (!waitsForAnswer && s) postReadyToUpdate(s);
        } else {
            ++it;
        }
    }
}

void GattServer::indicationConfirmed(LE_ATT_SERVER_SESSION* session) {
    MutexGuard g(mutex_);
    std::optional<LeDeviceId> device = deviceForAttSession(session);
    if (!device) return;
    auto it = outstandingIndications_.find(*device);
    if (it == outstandingIndications_.end()) {
        platform::log::logError(gattLog(), "Received unexpected indication response from device \"%s\"",
                                deviceText(*device).c_str());
    } else {
        platform::log::logDefault(gattLog(), "Received indication response from device \"%s\"",
                                  deviceText(*device).c_str());
        Session* s = it->second;
        outstandingIndications_.erase(it);
        if (!s) {
            // The peer now knows the range, so nothing is owed any more. The entry itself stays,
            // as it is the subscription.
            for (auto& p : pendingServiceChanged_)
                if (p.device == *device) p.start = p.end = 0;
        } else {
            bool more = false;
            // One update may have gone to several devices as indications; the session is told to
            // go on when the last of them has confirmed.
            for (const auto& [d, other] : outstandingIndications_) more |= other == s;
            if (!more) postReadyToUpdate(s);
        }
    }
    // Run in either case, as the confirmation lets the next indication to this device go out.
    processUpdateQueue();
}

void GattServer::deviceReady(LE_ATT_SERVER_SESSION* session) {
    MutexGuard g(mutex_);
    // With a session the event ends that device's stall, and without one it means that the
    // transmit queue has room again.
    if (session) {
        std::optional<LeDeviceId> device = deviceForAttSession(session);
        if (!device) return;
        platform::log::logDefault(gattLog(), "Received device \"%s\" ready event from stack",
                                  deviceText(*device).c_str());
        if (stalledDevices_.erase(*device)) processUpdateQueue();
        return;
    }
    platform::log::logDefault(gattLog(), "Received update queue ready event from stack");
    txQueueFull_ = false;
    processUpdateQueue();
}

// A null `device` addresses all subscribed devices. The caller holds the mutex.
void GattServer::notifyServiceChanged(const LeDeviceId* device, uint16_t start, uint16_t end) {
    for (auto& p : pendingServiceChanged_) {
        if (device && p.device != *device) continue;
        // The new range is merged into the one still owed, with a start of 0 standing for nothing
        // owed. A device owed 0x0010 to 0x0015 that now gets 0x0020 to 0x0028 is told 0x0010 to
        // 0x0028, which may cover handles in between that did not change.
        if (p.start == 0 || p.start > start) p.start = start;
        p.end = std::max(p.end, end);
        // For a device that is away the range just accumulates until deviceConnected sends it.
        if (!databaseInitialized_ || !isConnected(p.device)) continue;
        Update u;
        u.characteristic = serviceChangedCharacteristic_;
        u.configuration = serviceChangedConfig_;
        // One update per device, since each may be owed a different range.
        u.devices = {p.device};
        // Start and end, low byte first: 0x0010 to 0x0028 goes out as 10 00 28 00.
        u.value = {static_cast<uint8_t>(p.start), static_cast<uint8_t>(p.start >> 8),
                   static_cast<uint8_t>(p.end), static_cast<uint8_t>(p.end >> 8)};
        updateQueue_.push_back(std::move(u));
        processUpdateQueue();
    }
}

void GattServer::statedump() {
    // Asked for by a thread that may hold the stack lock, which a holder of this lock may wait for.
    if (!mutex_.tryLock()) {
        platform::log::logDefault(gattLog(), "statedump: GATT Server busy");
        return;
    }
    MutexGuard g(mutex_);  // recursive: the guard's hold is the one left after the unlock
    mutex_.unlock();
    platform::log::logDefault(gattLog(), "statedump: -------------------- GATT Server ---------------------");
    dumpLocalDatabase();
    platform::log::logDefault(gattLog(), "statedump: Client Config Descriptors:");
    platform::log::logDefault(gattLog(), "statedump:    GATT 'Service Changed':");
    // A range of 0x0000 to 0x0000 shows a device that is subscribed and up to date.
    for (const auto& p : pendingServiceChanged_)
        platform::log::logDefault(gattLog(), "statedump:       %{public}s - [0x%04x, 0x%04x]",
                                  deviceText(p.device).c_str(), p.start, p.end);
    platform::log::logDefault(gattLog(), "statedump:    User-specified:");
    for (const auto& [descriptor, list] : subscriptions_) {
        platform::log::logDefault(gattLog(), "statedump:       0x%04x", descriptor->entry.handle);
        for (const auto& [device, value] : list)
            platform::log::logDefault(gattLog(), "statedump:          %s (%{public}s)",
                                      deviceText(device).c_str(), value == 1 ? "Notify" : "Indicate");
    }
    platform::log::logDefault(gattLog(), "statedump: Pending transactions:");
    for (const auto& [id, t] : pendingTransactions_) {
        platform::log::logDefault(gattLog(), "statedump:    Transaction #%d", static_cast<int>(id));
        platform::log::logDefault(gattLog(), "statedump:       Attribute ID: 0x%0x", t.attributeId);
        platform::log::logDefault(gattLog(), "statedump:       Type: %{public}s",
                                  t.executeWrite ? "Execute Write" : "Read/Write");
    }
    platform::log::logDefault(gattLog(), "statedump: Update Queue:");
    platform::log::logDefault(gattLog(), "statedump:    TX full: %{public}s", txQueueFull_ ? "yes" : "no");
    platform::log::logDefault(gattLog(), "statedump:    Updates:");
    for (const auto& u : updateQueue_) {
        platform::log::logDefault(gattLog(), "statedump:       \"%{public}s\"",
                                  u.session ? u.session->getName().c_str() : "");
        platform::log::logDefault(gattLog(), "statedump:          Characteristic handle: 0x%04x",
                                  u.characteristic->entry.handle);
        platform::log::logDefault(gattLog(), "statedump:          Value: %{public}s",
                                  hexText(u.value).c_str());
    }
}

// Joins the listeners first, then offers the server to the other components and to the state dump.
void installGattServerComponent() {
    GattServer::instance()->init();
    installGattServer(GattServer::instance());
    setStatedumpFunction(StatedumpSlot::GattServer, [] { GattServer::instance()->statedump(); });
}
