/*
 * Runs the GATT client side of LE links: session requests and the gateway's own link sequences
 * become Request objects queued per device, and one procedure per device is on the air at a time.
 * runHead takes the head request, lets its cache lookup answer it if it can, and otherwise sends
 * its procedure under the stack lock. The stack's callback copies the result and posts it to the
 * LE queue under a serial number, where stepCompleted runs the step's done function, which may
 * chain another procedure, and finishHead answers the session and starts the next request. Entries
 * live as long as a link and run nothing until linkReady has opened a GATT session; databases are
 * kept apart from them, so one can outlive its link.
 */
#include "Server/gatt/GattGateway.h"

#include <algorithm>
#include <cstdint>

#include "Server/core/Locks.h"
#include "Server/core/Managers.h"
#include "Server/core/MetricEvent.h"
#include "Server/core/Session.h"
#include "Server/core/Signpost.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeHelperServiceClient.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "stack/hci/hci_connection.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_att.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"

namespace {

platform::log::Log* gattLog() {
    return logHandle(LogCategory::LEGATT);
}

using StepResult = GattGateway::StepResult;

// ATT error codes that a request also gets as its own status when it is refused here without going
// on the air. resultFor maps them like a peer's answer, so a session sees 1001 for an unknown
// handle whether the gateway or the device said so.
constexpr OI_STATUS kInvalidHandle = 0x01;
constexpr OI_STATUS kWriteNotPermitted = 0x03;
constexpr OI_STATUS kRequestNotSupported = 0x06;
constexpr OI_STATUS kAttributeNotFound = 0x0A;
// Returned straight from setNotifyValue when other sessions still want the updates. No request is
// queued in that case, so no completion follows it, and it does not pass through resultFor.
constexpr int kSwallowedUnsubscription = 913;

// The context handed to the stack is a number dressed as a pointer and is not dereferenced
// anywhere. A callback that comes after its request or link is gone therefore touches no freed
// object; its serial just matches no running entry in stepCompleted.
void* contextOf(uint64_t serial) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(serial));
}

// The procedures' callbacks run on the stack thread: they copy and post.
void deliver(void* context, StepResult r) {
    const uint64_t serial = reinterpret_cast<uintptr_t>(context);
    // The StepResult owns copies of whatever the procedure delivered, so the posted task holds no
    // pointer into the stack's arrays.
    lowEnergyQueue().async([serial, r = std::move(r)] { GattGateway::instance()->stepCompleted(serial, r); });
}
void onMtu(OI_STATUS s, OI_UINT16 mtu, void* c) {
    StepResult r;
    r.status = s;
    r.mtu = mtu;
    deliver(c, std::move(r));
}
// One callback per kind of list a procedure answers with: the list lands in its field.
template <auto Field, class T>
void onList(OI_STATUS s, const T* v, OI_UINT16 n, void* c) {
    StepResult r;
    r.status = s;
    // A null list leaves the field empty whatever the count says. Otherwise the n records are
    // copied here, before the callback returns to the stack.
    if (v) (r.*Field).assign(v, v + n);
    deliver(c, std::move(r));
}
// Each of these is an ordinary function pointer with the signature its procedure expects, so it
// can be passed to the stack's C interface. They differ just in the element type and in the
// StepResult field that receives the list.
constexpr auto onServices = onList<&StepResult::services, LE_GATT_SERVICE>;
constexpr auto onIncludes = onList<&StepResult::includes, LE_GATT_INCLUDED_SERVICE>;
constexpr auto onCharacteristics = onList<&StepResult::characteristics, LE_GATT_CHARACTERISTIC>;
constexpr auto onDescriptors = onList<&StepResult::descriptors, LE_GATT_DESCRIPTOR>;
constexpr auto onRead = onList<&StepResult::value, OI_BYTE>;
constexpr auto onValues = onList<&StepResult::values, LE_GATT_VALUE>;
void onWrite(OI_STATUS s, void* c) {
    StepResult r;
    r.status = s;
    deliver(c, std::move(r));
}

LeDeviceAddress addressOf(const OI_HCI_CONNECTION* link) {
    LeDeviceAddress a;
    // Byte 0 of the link's address is the address type and the rest is the address itself, most
    // significant byte first. keepOrDropDatabase relies on that order when it reads the address
    // kind from the top bits of bytes[0].
    a.type = link->le.leAddress[0];
    std::copy(link->le.leAddress + 1, link->le.leAddress + OI_LE_ADDR_SIZE, a.bytes.begin());
    return a;
}

void onNotification(OI_HCI_CONNECTION* link, OI_UINT16 handle, const OI_BYTE* value, OI_UINT16 length,
                    void*) {
    if (!LE_GAP_IsLeLink(link)) {
        platform::log::logError(gattLog(), "Indication for an invalid handle, ignoring");
        return;
    }
    // A null value counts as length 0, so an empty notification still travels on as an empty
    // vector.
    std::vector<uint8_t> bytes(value, value + (value ? length : 0));
    // The task gets the link's address and not the link pointer, as the link may be gone by the
    // time the LE queue runs it. valueReceived turns the address back into a device.
    const LeDeviceAddress address = addressOf(link);
    lowEnergyQueue().async([address, handle, bytes = std::move(bytes)] {
        GattGateway::instance()->valueReceived(address, handle, bytes);
    });
}

// Called by the ATT layer on the stack thread, also from inside a write that went straight out:
// only posted, so that no writer is re-entered and no lock is taken here.
void onAttQueueEmpty() {
    GattGateway::instance()->notifyAttQueueEmpty();
}

// The gateway hears of a link's readiness itself, with the link record the connection manager
// does not hand on; the device is named on the LE queue by the link's address.
const LE_GAP_CALLBACKS kGapTable = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](OI_HCI_CONNECTION* link, OI_STATUS status) {
        if (!link) return;
        const LeDeviceAddress address = addressOf(link);
        // A data length that was already the best fit is reported as a status other than OI_OK,
        // yet the link is just as usable, so it counts as ready.
        const bool failed = status != OI_OK && status != LE_LENGTH_ALREADY_BEST_FIT;
        // The address is copied while the link record is at hand. The pointer goes along as well,
        // but linkReady asks the stack about it again, under the stack lock, before creating a
        // session on it.
        lowEnergyQueue().async(
            [link, address, failed] { GattGateway::instance()->linkReady(link, address, failed); });
    },
};

std::string idText(const LeDeviceId& d) {
    return leDeviceIdString(d);
}

// The Client Characteristic Configuration descriptor. A client writes 1 to it for notifications, 2
// for indications and 0 for neither; subscriptionStep chooses the value.
const BluetoothUUID kClientConfiguration = BluetoothUUID::fromUInt16(0x2902);

using Attributes = GattDatabaseCache::Attributes;
using gatt::GattAttribute;

BluetoothUUID u16(uint16_t v) {
    return BluetoothUUID::fromUInt16(v);
}
constexpr uint16_t kGapService = 0x1800, kGattService = 0x1801, kHidService = 0x1812, kBondService = 0x181E;
constexpr uint16_t kDeviceName = 0x2A00, kReconnectionAddress = 0x2A03, kServiceChanged = 0x2A05,
                   kBondControlPoint = 0x2AA4;
// Used as a start result when the MTU needed for the long name read is not available. It lies
// above 255, so resultFor would log it and answer 1 instead of an ATT based code.
constexpr OI_STATUS kGapNameError = 9501;
// Core Vol 3, Part C, 12.1: a device name is at most 248 octets.
constexpr size_t kMaxDeviceName = 248;
constexpr uint64_t kSequencePacingMs = 1000;

// What the cache holds, in the sessions' record form.
GattDescriptor descriptorRecord(const GattAttribute& a) {
    // Carries the type and handle but no value, even when the cache holds one. A session gets a
    // descriptor's value through readDescriptorValue.
    GattDescriptor d;
    d.uuid = a.type();
    d.handle = a.handle();
    return d;
}
GattCharacteristic characteristicRecord(const gatt::GattCharacteristic& c) {
    GattCharacteristic out;
    // The record names the characteristic by the UUID of its value, while its handle is that of
    // the declaration. That declaration handle is also what findCharacteristic and the
    // subscription map take as their key.
    out.uuid = c.valueUuid();
    out.handle = c.handle();
    out.valueHandle = c.valueHandle();
    out.properties = c.properties();
    // hasValueAttribute tells a cached value that happens to be empty from one that was not read
    // or received yet; both would otherwise show up as an empty byte list.
    if (c.value) {
        out.hasValueAttribute = true;
        const ByteBuffer& b = c.value->value();
        out.value.assign(b.bytes(), b.bytes() + b.length());
    }
    for (const auto& d : c.descriptors) out.descriptors.push_back(descriptorRecord(*d));
    return out;
}
GattService serviceRecord(const gatt::GattService& s) {
    GattService out;
    out.uuid = s.serviceUuid();
    out.primary = s.isPrimary;
    out.handle = s.handle();
    out.endHandle = s.endHandle();
    for (const auto& i : s.includedServices) {
        GattIncludedService inc;
        inc.uuid = i->serviceUuid();
        inc.startHandle = i->startHandle();
        inc.endHandle = i->groupEndHandle();
        out.included.push_back(inc);
    }
    for (const auto& c : s.characteristics) out.characteristics.push_back(characteristicRecord(*c));
    return out;
}
void recordsOf(const Attributes& found, GattResult& payload) {
    // Records are appended and nothing is cleared, so a request made of several discoveries can
    // collect its answer step by step, as servicesByUuidStep does. The type tests come before the
    // casts because the list holds base pointers, and an attribute that fits none of the four
    // kinds is left out.
    for (const auto& a : found) {
        if (a->isService())
            payload.services.push_back(serviceRecord(static_cast<const gatt::GattService&>(*a)));
        else if (a->isType(gatt::kCharacteristicType))
            payload.characteristics.push_back(
                characteristicRecord(static_cast<const gatt::GattCharacteristic&>(*a)));
        else if (a->isType(gatt::kIncludeType)) {
            const auto& i = static_cast<const gatt::GattIncludedService&>(*a);
            GattIncludedService inc;
            inc.uuid = i.serviceUuid();
            inc.startHandle = i.startHandle();
            inc.endHandle = i.groupEndHandle();
            payload.included.push_back(inc);
        } else if (a->isDescriptor())
            payload.descriptors.push_back(descriptorRecord(*a));
    }
}

// What a procedure found, as attribute objects for the cache.
Attributes servicesOf(const StepResult& s) {
    // The status is not looked at in this or the three functions below: they convert what arrived,
    // and the caller decides whether it is complete enough for the cache.
    Attributes out;
    for (const LE_GATT_SERVICE& v : s.services)
        out.push_back(std::make_unique<gatt::GattService>(v.startHandle, v.endHandle,
                                                          BluetoothUUID::fromLeUuid(v.uuid)));
    return out;
}
Attributes characteristicsOf(const StepResult& s) {
    Attributes out;
    for (const LE_GATT_CHARACTERISTIC& v : s.characteristics)
        out.push_back(std::make_unique<gatt::GattCharacteristic>(
            v.declarationHandle, v.properties, v.valueHandle, BluetoothUUID::fromLeUuid(v.uuid)));
    return out;
}
Attributes includesOf(const StepResult& s) {
    Attributes out;
    for (const LE_GATT_INCLUDED_SERVICE& v : s.includes)
        out.push_back(std::make_unique<gatt::GattIncludedService>(v.handle, v.startHandle, v.endHandle,
                                                                  BluetoothUUID::fromLeUuid(v.uuid)));
    return out;
}
Attributes descriptorAttributesOf(const StepResult& s) {
    Attributes out;
    for (const LE_GATT_DESCRIPTOR& v : s.descriptors)
        out.push_back(gatt::createDescriptor(v.handle, BluetoothUUID::fromLeUuid(v.type)));
    return out;
}

// A service found in the cache by UUID (the first one), or a characteristic in it.
const gatt::GattService* findService(GattDatabaseCache& cache, uint16_t uuid) {
    GattAttribute* a = cache.findAttribute(u16(uuid), BluetoothUUID{});
    // The lookup returns the base type, so the kind is tested before the cast, and a match that is
    // not a primary service counts as absent. The result points into the cache: callers copy the
    // handles they need into their closures instead of keeping the pointer across a procedure.
    return a && a->isType(gatt::kPrimaryServiceType) ? static_cast<gatt::GattService*>(a) : nullptr;
}
const gatt::GattCharacteristic* findCharacteristicOf(GattDatabaseCache& cache, uint16_t service,
                                                     uint16_t uuid) {
    GattAttribute* a = cache.findAttribute(u16(service), u16(uuid));
    return a && a->isType(gatt::kCharacteristicType) ? static_cast<gatt::GattCharacteristic*>(a) : nullptr;
}

// A non-resolvable private address: random, the two top bits 00 (Core Vol 6, Part B, 1.3.2.2).
bool localAddressIsNonResolvable(OI_UINT8 address[7]) {
    StackLockGuard stack;
    // The seven bytes are the type followed by the address, most significant byte first, and they
    // are filled in even when the answer is false. With type 1, a first address byte of 0x3F is
    // non-resolvable, 0x40 begins the resolvable range and 0xC0 the static one, so the last two
    // give false.
    LE_GAP_GetLocalAddress(address);
    return address[0] == 1 && address[1] < 0x40;
}

// A peer's name is outside input: cut at a NUL and at the Core's length, and keep only whole
// UTF-8 sequences of printable characters.
std::string sanitisedName(const std::vector<uint8_t>& raw) {
    std::string out;
    const size_t n = std::min(raw.size(), kMaxDeviceName);
    for (size_t i = 0; i < n;) {
        const uint8_t b = raw[i];
        if (b == 0) break;
        // The lead byte gives the length of the sequence: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3
        // and 0xF0 gives 4. A continuation byte in lead position, such as 0x80, gives 0 and is
        // rejected.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // A sequence that runs past the end, or past the 248 byte limit, fails here as a whole, so
        // the cut does not leave half a character at the end of the name.
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (raw[i + k] & 0xC0) == 0x80;
        // Control characters and DEL are single-byte sequences, so this test covers length 1
        // alone.
        if (ok && len == 1 && (b < 0x20 || b == 0x7F)) ok = false;
        if (ok && len == 2 && b < 0xC2) ok = false;  // overlong
        if (!ok) {
            // One byte is skipped, not the whole supposed sequence, so that reading resumes at the
            // next possible character. In C3 41 the lead byte lacks its continuation and is
            // dropped, and the A after it is kept.
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(raw.data() + i), len);
        i += len;
    }
    return out;
}

}  // namespace

GattGateway* GattGateway::instance() {
    // Created on first use and not deleted, so stack callbacks and tasks still in the LE queue can
    // call it at any time until the process ends.
    static GattGateway* g = new GattGateway();
    return g;
}

// Both debug settings are read once, when the instance is first created. A changed setting
// therefore has no effect on a gateway that already exists.
GattGateway::GattGateway() {
    DebugSettings* settings = DebugSettings::instance();
    int32_t value = 0;
    if (settings->getInt("LE", "MaxUnpairedDatabasesCached", value)) {
        if (value < 1) {
            platform::log::logFault(
                gattLog(), "Ignoring invalid override value (%d) for unpaired databases to be cached", value);
        } else {
            platform::log::logDefault(
                gattLog(), "Using override value (%d) for max number of unpaired databases to be cached",
                value);
            // Values above the 16-bit range are clamped: 70000 becomes 65535. Values below 1 were
            // refused above, which leaves the built-in limit in force.
            maxUnpairedDatabases_ = static_cast<uint16_t>(std::min<int32_t>(value, UINT16_MAX));
        }
    }
    value = 0;
    if (settings->getInt("GATT", "MTU", value) && value != 0) {
        platform::log::logFault(gattLog(), "Using Gatt MTU override of %d", value);
        mtuOverride_ = static_cast<uint16_t>(value);
    }
}

void GattGateway::init() {
    // This registration is what brings deviceConnected and deviceDisconnected, and with them the
    // entries that every request needs.
    leConnectionListeners().addListener(this);
}

int64_t GattGateway::resultFor(OI_STATUS status) {
    // Stack codes up to 255 become 1000 plus the code, so Attribute Not Found, 0x0A, is reported
    // as 1010. A larger code such as 9501 has no mapping and becomes 1 after a log line that keeps
    // the original number.
    if (status == 0) return 0;
    if (status <= 255) return 1000 + status;
    platform::log::logError(gattLog(), "Unhandled stack status: %{bluetooth:OI_STATUS}u", status);
    return 1;
}

// ---- Stack and links ----------------------------------------------------------------------

void GattGateway::stackDidStart() {
    StackLockGuard stack;
    if (!LE_GAP_IsEnabled()) return;
    // The ATT layer carries both the client and the server side: whichever starts first brings
    // it up (a second start would drop the other's bearers), and that one takes it down.
    OI_STATUS s = OI_OK;
    if (!LE_ATT_IsInitialized()) {
        s = LE_ATT_Init();
        attStartedHere_ = s == OI_OK;
    }
    // Each step from here on runs only when all the ones before it succeeded, so the status logged
    // at the end belongs to the first one that failed.
    if (s == OI_OK) s = LE_ATT_RegisterNotificationCallback(onNotification, nullptr);
    // The ATT layer keeps this handler until it is terminated: one registered at an earlier
    // start while ATT stayed up is ours already.
    if (s == OI_OK) {
        const OI_STATUS q = LE_ATT_RegisterQueueEmptyCallback(onAttQueueEmpty);
        if (q != OI_OK && q != OI_STATUS_ALREADY_REGISTERED) s = q;
    }
    if (s == OI_OK) s = LE_GAP_RegisterCallbacks(&kGapTable);
    // The override is handed to the ATT layer and not applied to links here: linkReady asks that
    // layer for a fixed MTU and does not look at mtuOverride_.
    if (s == OI_OK && mtuOverride_) LE_ATT_OverrideMtu(mtuOverride_);
    if (s != OI_OK)
        platform::log::logError(gattLog(), "Failed to start ATT with result %{bluetooth:OI_STATUS}u", s);
    attStarted_ = s == OI_OK;
}

void GattGateway::stackWillStop() {
    {
        // This lock is confined to its own block and released before the LE queue is waited for
        // below. Tasks on that queue take the same lock, in runHead for example, so waiting with
        // it held could leave the two threads blocked on each other.
        StackLockGuard stack;
        if (attStarted_) {
            LE_GAP_UnregisterCallbacks(&kGapTable);
            LE_ATT_UnregisterNotificationCallback(onNotification);
        }
        if (attStartedHere_) LE_ATT_Terminate();
        attStarted_ = false;
        attStartedHere_ = false;
    }
    // Runs on the LE queue because the two maps belong to it, and synchronously, so both are empty
    // when this method returns. Tasks that come later find no entry and do nothing. Databases of
    // paired devices go too, so those devices are discovered anew after the next start.
    lowEnergyQueue().sync([this] {
        entries_.clear();
        caches_.clear();
    });
}

// The new entry is not ready yet: requests can be queued on it, but runHead leaves them alone
// until linkReady has set the session. The device's database is not touched, so one kept from an
// earlier link can answer the first requests.
void GattGateway::deviceConnected(const LeDeviceId& device) {
    // A link that was up before (a new link of the same device) starts over.
    entries_[device] = Entry{};
}

// The entry takes the subscriptions and the session number with it. A procedure's result that is
// still on its way finds no entry with its serial in stepCompleted and is dropped there.
void GattGateway::deviceDisconnected(const LeDeviceId& device, int) {
    // Queued and running requests go without an answer: the sessions drop theirs with the link.
    entries_.erase(device);
    keepOrDropDatabase(device);
}

// A paired device keeps its database; an unpaired one only when its address is stable (public
// or random static) and it has no Service Changed characteristic to tell of changes, and then
// only the most recently connected unpaired databases are kept.
void GattGateway::keepOrDropDatabase(const LeDeviceId& device) {
    const LeServices le = leServices();
    const bool paired = le.security->isDevicePaired(device);
    auto cache = caches_.find(device);
    if (cache == caches_.end()) {
        platform::log::logDebug(gattLog(), "Database not found for device \"%s\"", idText(device).c_str());
        return;
    }
    const bool serviceChanged =
        findCharacteristicOf(*cache->second.get(), kGattService, kServiceChanged) != nullptr;
    Attributes services;
    // The lookup returns false for a hit, so the metric is sent only when the cache can answer for
    // the complete list of primary services. A link that dropped before that discovery reports
    // nothing.
    if (!cache->second->getPrimaryServices(std::nullopt, services)) {
        MetricEvent event = MetricEvent::servicesDiscovered(device, 0);
        for (const auto& a : services)
            event.services.push_back(static_cast<const gatt::GattService&>(*a).serviceUuid());
        submitMetricEvent(event);
    }
    if (paired) {
        platform::log::logDebug(gattLog(), "Keeping database for paired device \"%s\"",
                                idText(device).c_str());
        return;
    }
    LeDeviceAddress address;
    const bool known = le.devices->getAddress(device, address);
    // Address type 0 is public. Type 1 is random, and a first byte of at least 0xC0 has both top
    // bits set, which marks it as static: C4 counts as stable, 5A is a resolvable private address
    // and does not. A device whose address is not known counts as unstable.
    const bool stable = known && (address.type == 0 || (address.type == 1 && address.bytes[0] >= 0xC0));
    // The Service Changed characteristic shows that the device's table may change. A server keeps
    // a missed change for bonded clients, so an unpaired device could come back with different
    // handles and give no sign of it, and its database is dropped now.
    if (serviceChanged || !stable) {
        clearDatabaseCache(device);
        return;
    }
    platform::log::logDebug(gattLog(), "Keeping database for public/static device \"%s\"",
                            idText(device).c_str());
    // One database is removed per pass and the map is then counted afresh, because the removal
    // erases from the map the inner loop walks. With a limit of 2 and three unpaired databases,
    // one of them connected, the first pass drops the older of the two unconnected ones and the
    // second pass finds 2 and returns.
    for (;;) {
        size_t count = 0;
        std::optional<LeDeviceId> oldest;
        int64_t oldestTime = 0;
        for (const auto& [d, c] : caches_) {
            if (le.security->isDevicePaired(d)) continue;
            // A connected device counts towards the limit but is not a candidate for removal,
            // since its requests are using the database. Paired devices were skipped above and do
            // neither.
            ++count;
            if (le.connections->isConnected(d)) continue;
            const int64_t t = le.devices->getLastConnectionTime(d);
            if (!oldest || t < oldestTime) {
                oldest = d;
                oldestTime = t;
            }
        }
        // The second condition ends the loop when the remaining unpaired databases all belong to
        // connected devices. The limit may then stay exceeded until one of them disconnects.
        if (count <= maxUnpairedDatabases_ || !oldest) return;
        clearDatabaseCache(*oldest);
    }
}

void GattGateway::clearDatabaseCache(const LeDeviceId& device) {
    auto it = caches_.find(device);
    if (it == caches_.end()) return;
    platform::log::logDefault(gattLog(), "Clearing database cache for device \"%s\"", idText(device).c_str());
    // Running commands hold their own reference.
    caches_.erase(it);
}

GattDatabaseCacheRef GattGateway::databaseCache(const LeDeviceId& device, bool create) {
    auto it = caches_.find(device);
    // The returned copy holds a reference of its own, so a caller can go on using the cache, and
    // pointers into it, even if clearDatabaseCache takes it out of the map meanwhile. Without
    // create, a device that has no database yields an empty reference, which callers must test
    // for.
    if (it != caches_.end()) return it->second;
    if (!create) return {};
    return caches_.emplace(device, GattDatabaseCacheRef::create()).first->second;
}

void GattGateway::linkReady(OI_HCI_CONNECTION* link, const LeDeviceAddress& address, bool failed) {
    const std::optional<LeDeviceId> named = leServices().connections->deviceForAddress(address);
    if (!named) {
        platform::log::logError(gattLog(), "Failed to get the device of a ready link");
        return;
    }
    const LeDeviceId device = *named;
    platform::log::logDefault(gattLog(), "Device \"%{public}s\" link is ready with result %d",
                              idText(device).c_str(), failed ? 1 : 0);
    if (failed) {
        platform::log::logError(gattLog(), "Link is not really ready, dont do anything here");
        return;
    }
    auto it = entries_.find(device);
    // Without an entry no request could run on this link, so the link is given up instead of being
    // left open with nobody to serve it.
    if (it == entries_.end()) {
        platform::log::logError(gattLog(), "Disconnecting device not in scheduler map");
        if (int r = leServices().connections->disconnect(device))
            platform::log::logError(gattLog(), "LE disconnect failed with result %d", r);
        return;
    }
    // Stays 0 when this side is the peripheral, which makes initStep pass over the MTU exchange.
    uint16_t mtu = 0;
    {
        StackLockGuard stack;
        // Asked again under the lock, as the link may have gone while the task waited in the LE
        // queue. Returning leaves the entry as it was, not ready.
        if (!LE_GAP_IsLeLink(link)) return;
        it->second.gattSession = LE_GATT_CreateSession(link);
        // The central asks for a larger MTU; a peripheral leaves the exchange to its central.
        if (!LE_GAP_IsSlave(link)) {
            mtu = LE_ATT_CalculateMtu(link);
            // A fixed MTU of the ATT layer replaces the calculated one.
            if (const OI_UINT16 fixed = LE_ATT_GetMtuOverride()) {
                platform::log::logDefault(gattLog(), "MTU override to %d", fixed);
                mtu = fixed;
            }
        }
    }
    // Session 0 stands for failure. The entry stays not ready, so requests already queued for the
    // device remain where they are; the state dump shows them as frozen.
    if (it->second.gattSession == 0) {
        platform::log::logError(gattLog(), "Failed to create a GATT session for device \"%s\"",
                                idText(device).c_str());
        return;
    }
    // Has to be set before the init request is queued, since runHead passes over an entry that is
    // not ready. Requests that sessions queued since the connection begin to flow from here as
    // well.
    it->second.ready = true;
    platform::log::logDefault(gattLog(), "GattGateway Init on device \"%s\" with mtu %d",
                              idText(device).c_str(), mtu);
    // A name once read from the device's GAP service is refreshed later, not during the init.
    int32_t origin = 0;
    // Origin 2 is what finishName passes to setName, so it marks a name that came from the device
    // itself. For any other or unknown origin the name is read as a part of the init sequence.
    const bool readName = !(leServices().devices->getNameOrigin(device, origin) && origin == 2);
    platform::log::logDefault(gattLog(), "Beginning init sequence for device \"%s\"", idText(device).c_str());
    // The steps work on a raw pointer to their request, here and in the requests below, because
    // the closures are stored inside that request: a shared pointer captured in them would keep it
    // alive forever. The pointer holds while they run, as runHead and stepCompleted keep a shared
    // pointer of their own.
    auto init = std::make_shared<Request>();
    initStep(device, init.get(), 0, mtu, readName);
    // Queued at the front, so services are discovered and cached before the sessions' earlier
    // requests run, and many of those can then be answered without the air.
    queue(device, init, true);
    if (!readName) queueSequence(device, gapNameRequest(device));
}

// ---- Link sequences -----------------------------------------------------------------------

// Steps of the init sequence. No failed step stops it: the next one finds less in the cache.
// A missing GAP or GATT service or characteristic it needs ends it with Attribute Not Found.
void GattGateway::initStep(const LeDeviceId& device, Request* r, uint32_t state, uint16_t mtu,
                           bool readName) {
    const std::string name = idText(device);
    GattDatabaseCache& cache = *databaseCache(device, true).get();
    // next(n) builds a continuation that calls initStep again with state n. That call does not
    // send anything: it fills in the request's lookup, start and done for the coming step, or
    // moves on to a further state, and runHead or stepCompleted then picks up what it finds there.
    // The status argument is ignored, which is how the sequence survives a failed step.
    auto next = [this, device, r, mtu, readName](uint32_t to) {
        return [this, device, r, mtu, readName, to](OI_STATUS) { initStep(device, r, to, mtu, readName); };
    };
    auto fail = [r](const char* format, const std::string& device) {
        platform::log::logError(gattLog(), format, device.c_str());
        // With no start or lookup left in the request, setting the status is enough to end the
        // sequence: runHead or stepCompleted sees nothing more to do and finishes it.
        r->status = kAttributeNotFound;
    };
    switch (state) {
        case 0:
            if (mtu == 0) return initStep(device, r, 1, mtu, readName);
            platform::log::logDefault(gattLog(), "Attempting to set MTU to %u on device \"%s\"", mtu,
                                      name.c_str());
            r->start = [mtu](uint16_t g, void* c) { return LE_GATT_ExchangeMtu(g, onMtu, mtu, c); };
            r->done = [this, device, next](const StepResult& s) {
                // Listeners hear of the MTU only after a successful exchange, and they get the
                // value from the result, not the one asked for. After a failure the sequence goes
                // on with the service discovery.
                if (s.status == OI_OK) notifyMtuChanged(device, s.mtu);
                next(1)(s.status);
            };
            return;
        case 1: {
            platform::log::logDefault(gattLog(), "Attempting to find all services on device \"%s\"",
                                      name.c_str());
            // The full list is reported whether it came from the cache or from the air.
            auto report = [this, device](const Attributes& found) {
                std::vector<BluetoothUUID> uuids;
                for (const auto& a : found)
                    if (a->isType(gatt::kPrimaryServiceType))
                        uuids.push_back(static_cast<const gatt::GattService&>(*a).serviceUuid());
                if (!uuids.empty()) notifyPrimaryServicesDiscovered(device, uuids);
            };
            // On a hit the lookup reports the services, sets up step 2 itself and returns true, so
            // runHead goes on without sending anything. On a miss it must leave the request
            // untouched, because runHead then puts back the start and done set below.
            r->lookup = [report, next](GattDatabaseCache& c) {
                Attributes found;
                if (c.getPrimaryServices(std::nullopt, found)) return false;
                report(found);
                next(2)(OI_OK);
                return true;
            };
            r->start = [](uint16_t g, void* c) {
                return LE_GATT_DiscoverAllPrimaryServices(g, onServices, c);
            };
            r->done = [this, device, report, next](const StepResult& s) {
                const Attributes found = servicesOf(s);
                if (s.status == OI_OK && !found.empty()) {
                    // The cache is fetched again instead of being captured at the start, as the
                    // database may have been cleared while the procedure ran; create then makes a
                    // new one for the list just found.
                    if (auto c = databaseCache(device, true)) c->addPrimaryServices(std::nullopt, found);
                }
                report(found);
                next(2)(s.status);
            };
            return;
        }
        case 2:
            // Comes before the name steps, so a HID device is handed to the helper whether or not
            // its name has to be read or its GAP service is found.
            if (findService(cache, kHidService)) {
                platform::log::logDefault(gattLog(), "The device \"%s\" supports HID", name.c_str());
                LeHelperServiceClient::instance()->connectOnce(device);
            }
            // A missing GAP service ends the sequence here only when the name is wanted. With a
            // known name the sequence moves on, and step 3 needs the service just for a
            // non-resolvable local address.
            if (!readName) return initStep(device, r, 3, mtu, readName);
            if (!findService(cache, kGapService))
                return fail("Failed to locate GAP primary service on device \"%s\"", name);
            return gapNameSteps(device, r, next(3));
        case 3: {
            OI_UINT8 local[7];
            // A resolvable address can be resolved by a peer that holds the key, but a
            // non-resolvable one tells it nothing. So only that kind is written to the peer's
            // reconnection address, in step 4; for other kinds the sequence jumps to step 5.
            if (!localAddressIsNonResolvable(local)) return initStep(device, r, 5, mtu, readName);
            const gatt::GattService* gap = findService(cache, kGapService);
            if (!gap) return fail("Failed to locate GAP primary service on device \"%s\"", name);
            platform::log::logDefault(
                gattLog(), "Finding GAP reconnection characteristic handle on device \"%s\"", name.c_str());
            return characteristicsByUuidStep(device, r, kGapService, kReconnectionAddress, next(4));
        }
        case 4: {
            const gatt::GattCharacteristic* c =
                findCharacteristicOf(cache, kGapService, kReconnectionAddress);
            if (!c)
                return fail("Failed to locate GAP reconnection characteristic handle on device \"%s\"", name);
            OI_UINT8 local[7];
            // Read again and not taken over from step 3, because a discovery may have run in
            // between and the private address may have changed. This call also fills in the bytes
            // that are written below.
            if (!localAddressIsNonResolvable(local)) return initStep(device, r, 5, mtu, readName);
            char text[24];
            std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", local[1], local[2], local[3],
                          local[4], local[5], local[6]);
            platform::log::logDefault(
                gattLog(),
                "Writing local address \"%s\" into GAP reconnection characteristic value on "
                "device \"%s\"",
                text, name.c_str());
            // Least significant byte first, as on the air.
            std::vector<uint8_t> bytes(local + 1, local + 7);
            // The address 12:34:56:78:9A:BC is sent as BC 9A 78 56 34 12.
            std::reverse(bytes.begin(), bytes.end());
            const uint16_t target = c->valueHandle();
            r->start = [target, bytes](uint16_t g, void* ctx) {
                return LE_GATT_WriteCharacteristicValue(g, onWrite, target, bytes.data(), 6, ctx);
            };
            r->done = [next](const StepResult& s) { next(5)(s.status); };
            return;
        }
        case 5:
            if (!findService(cache, kGattService))
                return fail("Failed to locate GATT primary service on device \"%s\"", name);
            platform::log::logDefault(gattLog(),
                                      "Finding GATT service changed characteristic handle on device \"%s\"",
                                      name.c_str());
            return characteristicsByUuidStep(device, r, kGattService, kServiceChanged, next(6));
        case 6: {
            const gatt::GattCharacteristic* c = findCharacteristicOf(cache, kGattService, kServiceChanged);
            // The characteristic is optional for a server whose table does not change, so its
            // absence is logged at the default level. The sequence still ends with Attribute Not
            // Found, a status no session sees because the init request has none.
            if (!c) {
                platform::log::logDefault(
                    gattLog(),
                    "Failed to locate GATT service changed characteristic handle on device "
                    "\"%s\"",
                    name.c_str());
                r->status = kAttributeNotFound;
                return;
            }
            platform::log::logDefault(gattLog(), "Enabling GATT service changed indications on device \"%s\"",
                                      name.c_str());
            // This subscription is the gateway's own and is not entered in the subscriptions map.
            // valueReceived recognises the characteristic's value handle before it looks for
            // subscribed sessions, so the indication needs no session to receive it.
            return subscriptionStep(device, r, c->handle(), true, false, next(7));
        }
        default:
            // Reaching the end clears the status that the last step left behind, so a sequence
            // that got this far completes with 0 even if, say, the subscription write failed.
            r->status = OI_OK;
            return;
    }
}

// A by-UUID characteristic discovery over a cached service's range, answered from the cache
// when it can be; `then` runs after it either way.
void GattGateway::characteristicsByUuidStep(const LeDeviceId& device, Request* r, uint16_t service,
                                            uint16_t uuid, Then then) {
    GattDatabaseCacheRef cache = databaseCache(device, true);
    const gatt::GattService* s = findService(*cache.get(), service);
    if (!s) return then(kAttributeNotFound);
    // The handles are copied out now because the service object belongs to the cache and may be
    // removed before the closures below run.
    const uint16_t start = s->handle(), end = s->endHandle();
    const BluetoothUUID filter = u16(uuid);
    r->lookup = [filter, start, end, then](GattDatabaseCache& c) {
        Attributes found;
        if (c.getCharacteristics(filter, start, end, found)) return false;
        then(OI_OK);
        return true;
    };
    r->start = [filter, start, end](uint16_t g, void* c) {
        const LE_UUID u = filter.toLeUuid();
        return LE_GATT_DiscoverCharacteristicsByUuid(g, onCharacteristics, &u, start, end, c);
    };
    r->done = [this, device, filter, start, end, then](const StepResult& s) {
        const Attributes found = characteristicsOf(s);
        // An empty result is not stored, so a characteristic that was not found is looked for on
        // the device again next time. If the database has been cleared meanwhile, the result is
        // dropped rather than put into a new one.
        if (s.status == OI_OK && !found.empty())
            if (auto c = databaseCache(device)) c->addCharacteristics(filter, found, start, end);
        then(s.status);
    };
}

// Reads the Device Name with a read by type and, when the answer may go on (an ATT Read By Type
// response carries at most MTU - 4 value bytes, Core Vol 3, Part F, 3.4.4.2), the rest with a
// read blob from there. `then` gets the status; a name is set only when every read succeeded.
void GattGateway::gapNameSteps(const LeDeviceId& device, Request* r, Then then) {
    const std::string name = idText(device);
    GattDatabaseCacheRef cache = databaseCache(device, true);
    const gatt::GattService* gap = findService(*cache.get(), kGapService);
    if (!gap) {
        platform::log::logError(gattLog(), "Failed to locate GAP primary service on device \"%s\"",
                                name.c_str());
        return then(kAttributeNotFound);
    }
    platform::log::logDefault(gattLog(), "Reading GAP name characteristic value on device \"%s\"",
                              name.c_str());
    // Shared between two closures: start stores the MTU at the moment of sending, and done needs
    // that same value to tell whether the answer filled the response.
    auto mtu = std::make_shared<OI_UINT16>(0);
    const uint16_t start = gap->handle(), end = gap->endHandle();
    r->start = [mtu, start, end](uint16_t g, void* c) {
        // An MTU that cannot be read is noted as 0, which makes the done step below take the first
        // answer as the whole name.
        if (LE_GATT_GetMtu(g, mtu.get()) != OI_OK) *mtu = 0;
        const LE_UUID u = u16(kDeviceName).toLeUuid();
        return LE_GATT_ReadUsingCharacteristicUuid(g, onValues, &u, start, end, 1, c);
    };
    r->done = [this, device, r, mtu, then, name](const StepResult& s) {
        // A success without any value also ends here: no name is set and the current one stays.
        if (s.status != OI_OK || s.values.empty()) return then(s.status);
        const LE_GATT_VALUE& v = s.values.front();
        // The length is capped at the size of the record's array, so that a longer stated length
        // does not read past it.
        std::vector<uint8_t> read(v.value, v.value + std::min<OI_UINT16>(v.length, LE_GATT_MAX_VALUE_RECORD));
        // At MTU 23 a response carries up to 19 bytes of value. A 12-byte name is therefore
        // complete, while exactly 19 bytes may have been cut and lead to the second read. The test
        // for less than 4 comes first because the subtraction would go negative and turn into a
        // huge size.
        if (*mtu < 4 || read.size() < static_cast<size_t>(*mtu - 4)) {
            finishName(device, read);
            return then(OI_OK);
        }
        const uint16_t handle = v.handle;
        GattDatabaseCacheRef cache = databaseCache(device, true);
        // The service is looked up again since a Service Changed indication may have removed it
        // while the first read ran, and then the handle in the answer can no longer be relied on.
        if (!findService(*cache.get(), kGapService)) {
            platform::log::logError(gattLog(), "Failed to locate GAP primary service on device \"%s\"",
                                    name.c_str());
            return then(kAttributeNotFound);
        }
        platform::log::logDefault(gattLog(), "Reading long GAP name characteristic value on device \"%s\"",
                                  name.c_str());
        r->start = [handle](uint16_t g, void* c) {
            OI_UINT16 now = 0;
            if (LE_GATT_GetMtu(g, &now) != OI_OK || now < 4) return kGapNameError;
            // MTU - 4 is where a full first response ends: at MTU 23 the read continues at offset
            // 19. An error returned from this closure is treated by runHead as a failed send and
            // reaches the done step below as its status.
            return LE_GATT_ReadLongCharacteristicValue(g, onRead, handle, static_cast<OI_UINT16>(now - 4), c);
        };
        r->done = [this, device, read, then](const StepResult& s) {
            if (s.status != OI_OK) return then(s.status);
            std::vector<uint8_t> whole = read;
            whole.insert(whole.end(), s.value.begin(), s.value.end());
            finishName(device, whole);
            then(OI_OK);
        };
    };
}

void GattGateway::finishName(const LeDeviceId& device, const std::vector<uint8_t>& raw) {
    const std::string name = sanitisedName(raw);
    // A name with nothing left after filtering does not replace the one already stored. Listeners
    // are told only when setName returns true.
    if (name.empty()) return;
    platform::log::logDefault(gattLog(), "The device \"%s\" is named \"%s\"", idText(device).c_str(),
                              name.c_str());
    if (leServices().devices->setName(device, name, 2)) notifyDeviceNameChanged(device);
}

// The Bond Management service's control point, opcode 0x03: delete the bond of the requesting
// device on the LE transport. Whatever the peer answers, the sequence completes with 0.
void GattGateway::deleteBondStep(const LeDeviceId& device, Request* r, uint32_t state, uint16_t start,
                                 uint16_t end) {
    GattDatabaseCacheRef cache = databaseCache(device, true);
    // Set at the outset because several paths just return: without the service or its control
    // point in the cache no procedure is set up, and the request then completes as a success. The
    // services themselves are not discovered here, so the outcome depends on what earlier requests
    // have cached.
    r->status = OI_OK;
    if (state == 0) {
        const gatt::GattService* s = findService(*cache.get(), kBondService);
        if (!s) return;
        const uint16_t first = s->handle(), last = s->endHandle();
        // Both the cache hit and the discovery lead to step 2, which looks the control point up in
        // the cache and not in the list found. That is why the done step below stores its result
        // before going on.
        r->lookup = [this, device, r, first, last](GattDatabaseCache& c) {
            Attributes found;
            if (c.getCharacteristics(std::nullopt, first, last, found)) return false;
            deleteBondStep(device, r, 2, first, last);
            return true;
        };
        r->start = [first, last](uint16_t g, void* c) {
            return LE_GATT_DiscoverAllCharacteristics(g, onCharacteristics, first, last, c);
        };
        r->done = [this, device, r, first, last](const StepResult& s) {
            const Attributes found = characteristicsOf(s);
            if (s.status != OI_OK) {
                // stepCompleted has already put the failure into the request, so it has to be
                // overwritten here for the sequence to end with 0.
                r->status = OI_OK;
                return;
            }
            if (auto c = databaseCache(device)) c->addCharacteristics(std::nullopt, found, first, last);
            deleteBondStep(device, r, 2, first, last);
        };
        return;
    }
    (void)start;
    (void)end;
    const gatt::GattCharacteristic* c = findCharacteristicOf(*cache.get(), kBondService, kBondControlPoint);
    if (!c) return;
    const uint16_t target = c->valueHandle();
    r->start = [target](uint16_t g, void* ctx) {
        // Static, so that the byte's address stays valid however long the stack holds on to it.
        static const OI_BYTE kDeleteBond = 0x03;
        return LE_GATT_WriteCharacteristicValue(g, onWrite, target, &kDeleteBond, 1, ctx);
    };
    r->done = [r](const StepResult&) { r->status = OI_OK; };
}

int GattGateway::beginGapNameUpdate(const LeDeviceId& device) {
    platform::log::logDefault(gattLog(), "Beginning GAP name update sequence for device \"%s\"",
                              idText(device).c_str());
    // A return of 0 says that the read is queued, not that it has happened. It runs as a
    // background sequence and may wait several pacing ticks; a new name is announced through
    // deviceNameChanged.
    if (!entries_.count(device)) return kLeResultNotConnected;
    queueSequence(device, gapNameRequest(device));
    return 0;
}

std::shared_ptr<GattGateway::Request> GattGateway::gapNameRequest(const LeDeviceId& device) {
    auto r = std::make_shared<Request>();
    // Set up when it runs: the GAP service may be cached only by then.
    r->lookup = [this, device, r = r.get()](GattDatabaseCache&) {
        gapNameSteps(device, r, [r](OI_STATUS s) { r->status = s; });
        // The lookup serves as a hook that runs when the request reaches the head. Returning true
        // does not mean that the cache had the name, only that the request is now set up: runHead
        // next sends the start that gapNameSteps has put there, or finishes if there is none.
        return true;
    };
    return r;
}

int GattGateway::deleteBond(const LeDeviceId& device, GattDeleteBondListener* listener) {
    platform::log::logDefault(gattLog(), "Beginning delete bond sequence for device \"%s\"",
                              idText(device).c_str());
    auto r = std::make_shared<Request>();
    // The listener is held as a plain pointer and must stay alive until it is called. finishHead
    // calls it whatever the outcome, but not when the device has no entry or its link drops first,
    // because then the request is discarded unfinished.
    if (listener) r->finished = [listener, device] { listener->deleteBondCompleted(device); };
    r->lookup = [this, device, r = r.get()](GattDatabaseCache&) {
        deleteBondStep(device, r, 0, 0, 0);
        return true;
    };
    return queue(device, r, true);
}

// Sequences wait behind the sessions' requests: one moves into the commands per tick of
// kSequencePacingMs in which no request of the device was started.
void GattGateway::queueSequence(const LeDeviceId& device, std::shared_ptr<Request> request) {
    auto it = entries_.find(device);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    e.sequences.push_back(std::move(request));
    // If others are already waiting, a tick is under way that re-arms itself until the list is
    // empty. A second timer would move sequences at twice the pace.
    if (e.sequences.size() != 1) return;
    e.sequencePending = true;
    lowEnergyQueue().asyncAfter(kSequencePacingMs, [this, device] { paceSequences(device); });
}

void GattGateway::paceSequences(const LeDeviceId& device) {
    auto it = entries_.find(device);
    if (it == entries_.end() || it->second.sequences.empty()) return;
    Entry& e = it->second;
    // sequencePending is the record of a quiet tick: a tick sets it and runHead clears it whenever
    // it takes up a request. With two sequences queued at 0 s on an idle link, the first moves at
    // 1 s, its own start clears the flag, the tick at 2 s only sets it again, and the second moves
    // at 3 s if nothing else has started by then.
    if (e.ready && e.sequencePending) {
        e.commands.push_back(std::move(e.sequences.front()));
        e.sequences.pop_front();
        // When a procedure is running no task is needed, as finishHead calls runHead for whatever
        // comes next in the queue.
        if (!e.busy) lowEnergyQueue().async([this, device] { runHead(device); });
    }
    if (e.sequences.empty()) return;
    e.sequencePending = true;
    lowEnergyQueue().asyncAfter(kSequencePacingMs, [this, device] { paceSequences(device); });
}

// ---- Listeners ----------------------------------------------------------------------------

void GattGateway::addListener(GattGatewayListener* listener) {
    std::lock_guard<std::mutex> guard(listenersLock_);
    // Adding a listener twice has no effect, so each one is called once per event. The list does
    // not own its listeners: they must be removed before they are destroyed.
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void GattGateway::removeListener(GattGatewayListener* listener) {
    std::lock_guard<std::mutex> guard(listenersLock_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

// Callers walk the copy without holding the lock, so a listener may add or remove listeners from
// inside its callback. One that is removed during a round can still be called in that same round.
std::vector<GattGatewayListener*> GattGateway::listenersCopy() {
    std::lock_guard<std::mutex> guard(listenersLock_);
    return listeners_;
}

// Posted as a task of its own, like the other notifications below, so listeners do not run in the
// middle of a request step and are free to queue new requests.
void GattGateway::notifyDeviceNameChanged(const LeDeviceId& device) {
    lowEnergyQueue().async([this, device] {
        for (GattGatewayListener* l : listenersCopy()) l->deviceNameChanged(device);
    });
}

void GattGateway::notifyPrimaryServicesDiscovered(const LeDeviceId& device,
                                                  const std::vector<BluetoothUUID>& uuids) {
    lowEnergyQueue().async([this, device, uuids] {
        for (GattGatewayListener* l : listenersCopy()) l->primaryServicesDiscovered(device, uuids);
    });
}

void GattGateway::notifyMtuChanged(const LeDeviceId& device, uint16_t mtu) {
    lowEnergyQueue().async([this, device, mtu] {
        for (GattGatewayListener* l : listenersCopy()) l->mtuChanged(device, mtu);
    });
}

void GattGateway::notifyAttQueueEmpty() {
    lowEnergyQueue().async([this] {
        for (GattGatewayListener* l : listenersCopy()) l->attQueueEmpty();
    });
}

// ---- The queue ----------------------------------------------------------------------------

int GattGateway::queue(const LeDeviceId& device, std::shared_ptr<Request> request, bool front) {
    auto it = entries_.find(device);
    // The caller gets this result at once and nothing further, as the request is not kept. A 0
    // means accepted: the outcome comes later from finishHead, unless the link drops first.
    if (it == entries_.end()) return kLeResultNotConnected;
    Entry& e = it->second;
    if (front) {
        // The running head stays first: its completion is what the queue waits for.
        e.commands.insert(e.busy ? e.commands.begin() + 1 : e.commands.begin(), std::move(request));
    } else {
        e.commands.push_back(std::move(request));
    }
    // Started from a task of its own: a request that fails at once is answered after its caller
    // has recorded it, and no caller is re-entered.
    lowEnergyQueue().async([this, device] { runHead(device); });
    return 0;
}

void GattGateway::runHead(const LeDeviceId& device) {
    auto it = entries_.find(device);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    // Calling this too often does no harm: it returns when the link is not ready, a procedure is
    // running or nothing is queued. That allows queue to post one call for each request without
    // keeping track of them.
    if (!e.ready || e.busy || e.commands.empty()) return;
    // The head is read but not removed: it stays first until finishHead pops it. stepCompleted
    // relies on this to find the request that a result belongs to.
    std::shared_ptr<Request> r = e.commands.front();
    // Any start holds back the background sequences for a whole pacing tick.
    e.sequencePending = false;
    GattDatabaseCacheRef cache = databaseCache(device, true);
    for (;;) {
        // Steps the cache answers run here, one after the other, without the air; a hit sets
        // up what follows itself, a miss leaves the step's procedure to run.
        while (r->lookup) {
            // All three are moved out before the lookup runs, because a lookup that hits may write
            // the next step's functions into the same request. After a hit only what it wrote
            // counts and the old start is discarded; after a miss the saved pair is put back.
            auto lookup = std::move(r->lookup);
            auto start = std::move(r->start);
            auto done = std::move(r->done);
            r->lookup = nullptr;
            r->start = nullptr;
            r->done = nullptr;
            if (lookup(*cache.get())) continue;
            r->start = std::move(start);
            r->done = std::move(done);
            break;
        }
        // Nothing to send means that the cache answered, or that the request was refused when it
        // was made and already carries its error, such as Write Not Permitted. Both are answered
        // through the same path as a real result.
        if (!r->start) return finishHead(device);
        e.busy = true;
        // Every procedure gets a new serial, so a late result of an earlier step, request or link
        // cannot be taken for the current one.
        e.runningSerial = nextSerial_++;
        OI_STATUS s;
        {
            StackLockGuard stack;
            s = r->start(e.gattSession, contextOf(e.runningSerial));
        }
        // Cleared so that a start found after the done step can only be one which that step has
        // chained.
        r->start = nullptr;
        if (s == OI_OK) {
            // A procedure without a response (a write command) is done once sent.
            if (!r->done) {
                e.busy = false;
                return finishHead(device);
            }
            return;
        }
        // The procedure could not be sent: its step sees the failure as its result.
        e.busy = false;
        // A procedure that could not be sent goes through the same done step as one the peer
        // refused, with empty lists. A sequence can thus carry on: if the MTU exchange of the init
        // cannot be sent, the service discovery is set up here and tried in the next round of the
        // loop.
        r->status = s;
        auto done = std::move(r->done);
        r->done = nullptr;
        if (done) {
            StepResult failed;
            failed.status = s;
            done(failed);
        }
        if (!r->lookup && !r->start) return finishHead(device);
    }
}

void GattGateway::stepCompleted(uint64_t serial, const StepResult& result) {
    // The context carries just the serial, so the entry is found by scanning the connected devices
    // for the one that is busy under that number.
    for (auto& [device, e] : entries_) {
        if (!e.busy || e.runningSerial != serial || e.commands.empty()) continue;
        // Copied because the key lives inside the entry, which may be gone after the done step;
        // the entry is looked up again below for the same reason.
        const LeDeviceId d = device;
        std::shared_ptr<Request> r = e.commands.front();
        // Moved out before it is called: a done step may store a new one in the request, which
        // would otherwise destroy the function while it is running.
        auto done = std::move(r->done);
        r->done = nullptr;
        // Set before the done step so that the step has the last word: deleteBondStep and
        // servicesByUuidStep replace a status that is no failure to them.
        r->status = result.status;
        if (done) done(result);
        // The step may have chained another procedure.
        auto again = entries_.find(d);
        if (again == entries_.end()) return;
        // busy stays set while the done step runs, so a request queued at the front from there
        // goes behind this one. A chained step is then run by runHead on the same head.
        again->second.busy = false;
        if (r->start || r->lookup)
            runHead(d);
        else
            finishHead(d);
        return;
    }
    // The device went, or its link came back with a new session, meanwhile.
}

void GattGateway::finishHead(const LeDeviceId& device) {
    auto it = entries_.find(device);
    if (it == entries_.end() || it->second.commands.empty()) return;
    std::shared_ptr<Request> r = it->second.commands.front();
    // Removed before anyone is told, so a session or listener that queues a new request from its
    // callback finds the queue already in order.
    it->second.commands.pop_front();
    it->second.busy = false;
    if (r->status != OI_OK && !r->tavel)
        platform::log::logError(gattLog(), "Command failed to execute with status %{bluetooth:OI_STATUS}u",
                                r->status);
    if (r->status == OI_OK && gattLog()->enabled(platform::log::Level::Debug))
        if (auto c = databaseCache(device)) c->dump("");
    // Requests of the gateway itself have neither, and those of a removed session have had both
    // taken away, so their outcome is reported to nobody.
    if (r->tavel || r->session)
        AppManager::instance()->gattRequestCompleted(r->session, device, resultFor(r->status), r->payload,
                                                     r->tavel);
    if (r->finished) r->finished();
    // Finds the entry afresh, since the callbacks above may have changed it, and starts the next
    // request if there is one.
    runHead(device);
}

// ---- The cache ----------------------------------------------------------------------------

std::optional<GattGateway::Found> GattGateway::findCharacteristic(const LeDeviceId& device,
                                                                  uint16_t declaration) {
    GattDatabaseCacheRef cache = databaseCache(device);
    if (!cache) return std::nullopt;
    GattAttribute* a = cache->getAttribute(declaration);
    // The handle has to be that of the declaration; a value or descriptor handle is treated as
    // unknown. The result holds copied numbers and no pointers, so it remains usable after the
    // cache changes.
    if (!a || !a->isType(gatt::kCharacteristicType)) return std::nullopt;
    const auto& c = static_cast<const gatt::GattCharacteristic&>(*a);
    Found f;
    f.properties = c.properties();
    f.valueHandle = c.valueHandle();
    f.end = cache->characteristicRangeEnd(declaration);
    for (const auto& d : c.descriptors)
        if (d->type() == kClientConfiguration && d->handle()) f.configuration = d->handle();
    return f;
}

bool GattGateway::checkHandleAccess(const LeDeviceId& device, uint16_t handle) {
    if (GattDatabaseCacheRef cache = databaseCache(device)) {
        const BluetoothUUID uuid = cache->serviceUuidForHandle(handle);
        // The result is true for a handle that is restricted. A handle that no cached service
        // covers is answered with true as well, after a log line, so access to something unknown
        // is treated like access to a restricted service.
        if (!uuid.isEmpty()) return isRestrictedService(uuid);
    }
    platform::log::logError(
        gattLog(),
        "Someone is accessing handle 0x%04x on device \"%s\", but we don't have the service for it!", handle,
        idText(device).c_str());
    return true;
}

bool GattGateway::deviceHasAnyService(const LeDeviceId& device, const std::vector<BluetoothUUID>& uuids) {
    GattDatabaseCacheRef cache = databaseCache(device);
    return cache && cache->containsAnyService(uuids);
}

std::vector<GattService> GattGateway::cachedServices(const LeDeviceId& device) {
    std::vector<GattService> out;
    GattDatabaseCacheRef cache = databaseCache(device);
    if (!cache) return out;
    // Takes what the cache holds at this moment, whether or not a discovery has completed, and
    // sends nothing to the device.
    Attributes all;
    cache->cloneAllServices(all);
    for (const auto& a : all) out.push_back(serviceRecord(static_cast<const gatt::GattService&>(*a)));
    return out;
}

// ---- Requests -----------------------------------------------------------------------------

int GattGateway::findAllPrimaryServices(Session* session, const LeDeviceId& device, TavelGattRequest* tavel) {
    platform::log::logDefault(gattLog(), "Finding all primary services on device \"%s\"",
                              idText(device).c_str());
    // Sent when the request is made, before it is known whether the cache will answer it, so it
    // counts requests and not discoveries on the air.
    submitMetricEvent(
        MetricEvent::discoverServices(session ? session->getName() : std::string(), 1, device, 0));
    auto r = std::make_shared<Request>(session, tavel);
    r->lookup = [r = r.get()](GattDatabaseCache& c) {
        Attributes found;
        if (c.getPrimaryServices(std::nullopt, found)) return false;
        recordsOf(found, r->payload);
        r->start = nullptr;
        return true;
    };
    r->start = [](uint16_t g, void* c) { return LE_GATT_DiscoverAllPrimaryServices(g, onServices, c); };
    r->done = [this, device, r = r.get()](const StepResult& s) {
        const Attributes found = servicesOf(s);
        // The session gets whatever arrived, even with a failure status. The cache takes the list
        // only after a successful run, because a partial list stored without a filter would later
        // pass for the complete one.
        recordsOf(found, r->payload);
        if (s.status == OI_OK && !found.empty())
            if (auto c = databaseCache(device)) c->addPrimaryServices(std::nullopt, found);
    };
    return queue(device, r);
}

int GattGateway::findPrimaryServicesByUuid(Session* session, const LeDeviceId& device,
                                           const std::vector<BluetoothUUID>& uuids, TavelGattRequest* tavel) {
    std::string text;
    for (const BluetoothUUID& u : uuids) text += u.toString() + ", ";
    platform::log::logDefault(gattLog(),
                              "Finding all primary services with UUID(s) %{public}s on device \"%s\"",
                              text.c_str(), idText(device).c_str());
    MetricEvent event =
        MetricEvent::discoverServices(session ? session->getName() : std::string(), 1, device, 0);
    event.services = uuids;
    submitMetricEvent(event);
    auto r = std::make_shared<Request>(session, tavel);
    // Sets up the first UUID's step right away; the closures keep their own copy of the list. An
    // empty list sets up nothing, and the request completes with 0 and no services.
    servicesByUuidStep(device, r.get(), uuids, 0);
    return queue(device, r);
}

// One discovery per UUID, each asked of the cache first; a UUID the device does not have is
// no failure.
void GattGateway::servicesByUuidStep(const LeDeviceId& device, Request* r,
                                     const std::vector<BluetoothUUID>& uuids, size_t i) {
    if (i >= uuids.size()) {
        // Clears the Attribute Not Found that the last UUID may have left. With two UUIDs, the
        // first cached and the second unknown to the device, the first is answered by the lookup,
        // the second runs a discovery that ends with 0x0A, and the request completes with 0 and
        // one service.
        r->status = OI_OK;
        return;
    }
    const BluetoothUUID uuid = uuids[i];
    r->lookup = [this, device, r, uuids, i, uuid](GattDatabaseCache& c) {
        Attributes found;
        if (c.getPrimaryServices(uuid, found)) return false;
        recordsOf(found, r->payload);
        r->start = nullptr;
        r->done = nullptr;
        // Stores the next UUID's lookup in the same request, where the inner loop of runHead picks
        // it up at once. A run of cached UUIDs is thus answered in one go.
        servicesByUuidStep(device, r, uuids, i + 1);
        return true;
    };
    r->start = [uuid](uint16_t g, void* c) {
        const LE_UUID u = uuid.toLeUuid();
        return LE_GATT_DiscoverPrimaryServiceByUuid(g, onServices, &u, c);
    };
    r->done = [this, device, r, uuids, i, uuid](const StepResult& s) {
        // Any other failure stops here. No further step is set up, so the request ends with that
        // status, and the services found for earlier UUIDs are still in its payload.
        if (s.status != OI_OK && s.status != kAttributeNotFound) return;
        const Attributes found = servicesOf(s);
        // Only what was found is stored: a failed search asks the device again next time.
        if (!found.empty())
            if (auto c = databaseCache(device)) c->addPrimaryServices(uuid, found);
        recordsOf(found, r->payload);
        servicesByUuidStep(device, r, uuids, i + 1);
    };
}

int GattGateway::findIncludedServices(Session* session, const LeDeviceId& device, uint16_t start,
                                      uint16_t end, TavelGattRequest* tavel) {
    platform::log::logDefault(gattLog(),
                              "Finding included services in range [0x%04x, 0x%04x] on device \"%s\"", start,
                              end, idText(device).c_str());
    auto r = std::make_shared<Request>(session, tavel);
    r->lookup = [r = r.get(), start, end](GattDatabaseCache& c) {
        Attributes found;
        if (c.getIncludedServices(start, end, found)) return false;
        recordsOf(found, r->payload);
        r->start = nullptr;
        return true;
    };
    r->start = [start, end](uint16_t g, void* c) {
        return LE_GATT_FindIncludedServices(g, onIncludes, start, end, c);
    };
    r->done = [this, device, start, end, r = r.get()](const StepResult& s) {
        const Attributes found = includesOf(s);
        recordsOf(found, r->payload);
        // Unlike primary services and characteristics, an empty result is handed to the cache too,
        // along with the range it was found for.
        if (s.status == OI_OK)
            if (auto c = databaseCache(device)) c->addIncludedServices(found, start, end);
    };
    return queue(device, r);
}

int GattGateway::findCharacteristics(Session* session, const LeDeviceId& device, uint16_t start, uint16_t end,
                                     TavelGattRequest* tavel) {
    platform::log::logDefault(gattLog(),
                              "Finding all characteristics in range [0x%04x, 0x%04x] on device \"%s\"", start,
                              end, idText(device).c_str());
    auto r = std::make_shared<Request>(session, tavel);
    r->lookup = [r = r.get(), start, end](GattDatabaseCache& c) {
        Attributes found;
        if (c.getCharacteristics(std::nullopt, start, end, found)) return false;
        recordsOf(found, r->payload);
        r->start = nullptr;
        return true;
    };
    r->start = [start, end](uint16_t g, void* c) {
        return LE_GATT_DiscoverAllCharacteristics(g, onCharacteristics, start, end, c);
    };
    r->done = [this, device, start, end, r = r.get()](const StepResult& s) {
        const Attributes found = characteristicsOf(s);
        recordsOf(found, r->payload);
        // The range goes in with the list, since the result speaks for these handles alone and not
        // for the whole device.
        if (s.status == OI_OK && !found.empty())
            if (auto c = databaseCache(device)) c->addCharacteristics(std::nullopt, found, start, end);
    };
    return queue(device, r);
}

int GattGateway::findDescriptors(Session* session, const LeDeviceId& device, uint16_t characteristic,
                                 TavelGattRequest* tavel) {
    platform::log::logDefault(gattLog(),
                              "Finding all descriptors for characteristic handle 0x%04x on device \"%s\"",
                              characteristic, idText(device).c_str());
    auto r = std::make_shared<Request>(session, tavel);
    const std::optional<Found> c = findCharacteristic(device, characteristic);
    if (!c) {
        platform::log::logError(gattLog(), "Couldn't find handle 0x%04x on device \"%s\"", characteristic,
                                idText(device).c_str());
        // The error is put into the request and not returned, and the request is queued without a
        // start. The session then gets 1001 as an ordinary completion, in order with its other
        // requests.
        r->status = kInvalidHandle;
    } else if (c->valueHandle < c->end) {
        const uint16_t first = static_cast<uint16_t>(c->valueHandle + 1), end = c->end;
        // The cache's key for descriptors is the declaration handle plus 2, while the discovery
        // starts one past the value. For a declaration at 0x0010 with its value at 0x0011 both are
        // 0x0012, and if the next characteristic begins at 0x0015 the discovery ends at 0x0014.
        const uint16_t key = static_cast<uint16_t>(characteristic + 2);
        r->lookup = [r = r.get(), key](GattDatabaseCache& cache) {
            Attributes found;
            if (cache.getDescriptors(key, found)) return false;
            recordsOf(found, r->payload);
            r->start = nullptr;
            return true;
        };
        r->start = [first, end](uint16_t g, void* ctx) {
            return LE_GATT_DiscoverAllDescriptors(g, onDescriptors, first, end, ctx);
        };
        r->done = [this, device, key, r = r.get()](const StepResult& s) {
            const Attributes found = descriptorAttributesOf(s);
            recordsOf(found, r->payload);
            if (s.status == OI_OK)
                if (auto cache = databaseCache(device)) cache->addDescriptors(found, key);
        };
    }
    // A characteristic whose value ends its range has no descriptors.
    return queue(device, r);
}

int GattGateway::readCharacteristicValue(Session* session, const LeDeviceId& device, uint16_t characteristic,
                                         uint16_t valueHandle, TavelGattRequest* tavel) {
    platform::log::logDefault(gattLog(), "Reading value for characteristic handle 0x%04x on device \"%s\"",
                              characteristic, idText(device).c_str());
    auto r = std::make_shared<Request>(session, tavel);
    // There is no lookup, so a read goes to the device even when a value is cached: the value may
    // have changed since. The bytes read then refresh the cached copy, while the characteristic's
    // handle serves only the log.
    r->start = [valueHandle](uint16_t g, void* c) {
        return LE_GATT_ReadCharacteristicValue(g, onRead, valueHandle, c);
    };
    r->done = [this, device, valueHandle, r = r.get()](const StepResult& s) {
        if (s.status != OI_OK) return;
        r->payload.values.push_back(s.value);
        if (auto c = databaseCache(device))
            c->addValue(
                gatt::GattCharacteristicValue(
                    valueHandle, ByteBuffer::create(s.value.data(), static_cast<uint32_t>(s.value.size()))),
                false);
    };
    return queue(device, r);
}

int GattGateway::readDescriptorValue(Session* session, const LeDeviceId& device, uint16_t handle,
                                     TavelGattRequest* tavel) {
    platform::log::logDefault(gattLog(), "Reading value for descriptor handle 0x%04x on device \"%s\"",
                              handle, idText(device).c_str());
    auto r = std::make_shared<Request>(session, tavel);
    r->start = [handle](uint16_t g, void* c) {
        return LE_GATT_ReadCharacteristicDescriptor(g, onRead, handle, c);
    };
    r->done = [this, device, handle, r = r.get()](const StepResult& s) {
        if (s.status != OI_OK) return;
        // The record is filled in from the handle alone, so a descriptor that was not discovered
        // still yields its value, with the UUID left unset. In that case nothing goes into the
        // cache, as an attribute without a type could not be stored.
        GattDescriptor d;
        d.handle = handle;
        d.hasValue = true;
        d.value = s.value;
        // The descriptor's type, when discovered, tells the session how to present the value.
        if (auto c = databaseCache(device))
            if (GattAttribute* known = c->getAttribute(handle); known && known->isDescriptor()) {
                d.uuid = known->type();
                auto updated = gatt::createDescriptor(handle, known->type(), s.value.data(),
                                                      static_cast<uint16_t>(s.value.size()));
                c->addDescriptor(*updated);
            }
        r->payload.descriptors.push_back(d);
    };
    return queue(device, r);
}

int GattGateway::writeCharacteristicValue(Session* session, const LeDeviceId& device, bool withResponse,
                                          uint16_t characteristic, uint16_t,
                                          const std::vector<uint8_t>& value, TavelGattRequest* tavel) {
    platform::log::logDefault(gattLog(),
                              "Writing value %s response to characteristic handle 0x%04x on device \"%s\"",
                              withResponse ? "with" : "without", characteristic, idText(device).c_str());
    auto r = std::make_shared<Request>(session, tavel);
    const std::optional<Found> c = findCharacteristic(device, characteristic);
    if (!c) {
        platform::log::logError(gattLog(), "Couldn't find handle 0x%04x on device \"%s\"", characteristic,
                                idText(device).c_str());
        r->status = kInvalidHandle;
        return queue(device, r);
    }
    // In the declaration's properties 0x08 is Write and 0x04 is Write Without Response, and the
    // bit checked is the one for the kind asked. Properties of 0x0C allow both, and 0x08 alone
    // refuses a write without response with 1003.
    if (!(c->properties & (withResponse ? 0x08 : 0x04))) {
        platform::log::logError(gattLog(),
                                withResponse ? "Characteristic handle 0x%04x is not writeable!"
                                             : "Characteristic handle 0x%04x is not writeable w/o response!",
                                characteristic);
        r->status = kWriteNotPermitted;
        return queue(device, r);
    }
    const uint16_t target = c->valueHandle;
    r->start = [target, value, withResponse, r = r.get()](uint16_t g, void* ctx) {
        // The MTU is asked for when the write is sent, not when it was queued, since the exchange
        // of the init sequence may have run in between. 23 is the smallest ATT MTU on LE and
        // serves as the starting value.
        OI_UINT16 mtu = 23;
        LE_GATT_GetMtu(g, &mtu);
        const auto length = static_cast<OI_UINT16>(value.size());
        // Opcode and handle take 3 bytes of the PDU. At MTU 23 a value of 20 bytes fits, and 21
        // bytes make a long write.
        if (value.size() + 3 > mtu) {
            // Too long for one PDU: a long write, with a response whatever was asked.
            if (!r->done) r->done = [](const StepResult&) {};
            return LE_GATT_WriteLongCharacteristicValue(g, onWrite, target, 0, value.data(), length, ctx);
        }
        // The callback and the done function have to agree. Without a response the stack gets no
        // callback and the request has no done, which tells runHead to finish it once it is sent;
        // a done without a callback would leave the device busy for good.
        return LE_GATT_WriteCharacteristicValue(g, withResponse ? onWrite : nullptr, target, value.data(),
                                                length, ctx);
    };
    if (withResponse) r->done = [](const StepResult&) {};
    return queue(device, r);
}

int GattGateway::writeDescriptorValue(Session* session, const LeDeviceId& device, uint16_t handle,
                                      const std::vector<uint8_t>& value, TavelGattRequest* tavel) {
    platform::log::logDefault(gattLog(), "Writing value to descriptor handle 0x%04x on device \"%s\"", handle,
                              idText(device).c_str());
    auto r = std::make_shared<Request>(session, tavel);
    r->start = [handle, value](uint16_t g, void* c) {
        return LE_GATT_WriteCharacteristicDescriptor(g, onWrite, handle, value.data(),
                                                     static_cast<OI_UINT16>(value.size()), c);
    };
    // Empty on purpose: its presence tells runHead to wait for the peer's answer, and
    // stepCompleted records the status by itself. The written value is not entered in the cache.
    r->done = [](const StepResult&) {};
    return queue(device, r);
}

// ---- Subscriptions ------------------------------------------------------------------------

std::shared_ptr<GattGateway::Request> GattGateway::notificationRequest(const LeDeviceId& device,
                                                                       uint16_t characteristic, bool enable) {
    auto r = std::make_shared<Request>();
    // Set up when it runs: the characteristic may be discovered only by then.
    r->lookup = [this, device, r = r.get(), characteristic, enable](GattDatabaseCache&) {
        subscriptionStep(device, r, characteristic, enable, false);
        return true;
    };
    return r;
}

// Finds the characteristic and its configuration descriptor in the cache and writes it; the
// descriptors are discovered once when not cached yet. `then`, when given, runs after the write
// or the failure instead of ending the request.
void GattGateway::subscriptionStep(const LeDeviceId& device, Request* r, uint16_t characteristic, bool enable,
                                   bool discovered, Then then) {
    // The status is stored first and the continuation called after it, so the init sequence can go
    // on from a failed subscription while a session's request, which has no continuation, simply
    // ends with the error.
    auto fail = [r, then](OI_STATUS status) {
        r->status = status;
        if (then) then(status);
    };
    const std::optional<Found> c = findCharacteristic(device, characteristic);
    if (!c) {
        platform::log::logError(gattLog(), "Couldn't find handle 0x%04x on device \"%s\"", characteristic,
                                idText(device).c_str());
        return fail(kInvalidHandle);
    }
    // 0x10 is Notify and 0x20 is Indicate; a characteristic with neither has nothing to subscribe
    // to.
    if (!(c->properties & 0x30)) {
        platform::log::logError(
            gattLog(),
            "Characteristic at handle 0x%04x does not support notifications or indications on device \"%s\"",
            characteristic, idText(device).c_str());
        return fail(kRequestNotSupported);
    }
    // Notifications are preferred when both are offered: properties of 0x32 give 1, 0x22 gives 2,
    // and disabling gives 0 in either case.
    const uint16_t configuration = !enable ? 0 : (c->properties & 0x10) ? 1 : 2;
    if (c->configuration) {
        const uint16_t handle = c->configuration;
        platform::log::logDefault(
            gattLog(),
            "%s notifications/indications on client configuration descriptor at handle 0x%04x "
            "on device \"%s\"",
            enable ? "Enabling" : "Disabling", handle, idText(device).c_str());
        r->start = [handle, configuration](uint16_t g, void* ctx) {
            // The two bytes go out least significant first, so enabling notifications sends 01 00.
            const OI_BYTE value[2] = {static_cast<OI_BYTE>(configuration),
                                      static_cast<OI_BYTE>(configuration >> 8)};
            return LE_GATT_WriteCharacteristicDescriptor(g, onWrite, handle, value, 2, ctx);
        };
        r->done = [then](const StepResult& s) {
            if (then) then(s.status);
        };
        return;
    }
    // A second pass after the discovery must not start another one, or a characteristic without
    // this descriptor would be searched forever. There is also nothing to search when the value is
    // the last handle of the characteristic's range.
    if (discovered || c->valueHandle >= c->end) {
        platform::log::logDefault(
            gattLog(),
            "Unable to find client configuration descriptor for characteristic at handle "
            "0x%04x on device \"%s\"",
            characteristic, idText(device).c_str());
        return fail(kAttributeNotFound);
    }
    const uint16_t first = static_cast<uint16_t>(c->valueHandle + 1), end = c->end;
    const uint16_t key = static_cast<uint16_t>(characteristic + 2);
    r->start = [first, end](uint16_t g, void* ctx) {
        return LE_GATT_DiscoverAllDescriptors(g, onDescriptors, first, end, ctx);
    };
    r->done = [this, device, r, characteristic, enable, key, then](const StepResult& s) {
        if (s.status == OI_OK)
            if (auto cache = databaseCache(device)) cache->addDescriptors(descriptorAttributesOf(s), key);
        // Comes back even if the discovery failed, now with the flag set. It then either finds the
        // descriptor just cached and sets up the write, or ends with Attribute Not Found.
        subscriptionStep(device, r, characteristic, enable, true, then);
    };
}
int GattGateway::setNotifyValue(Session* session, const LeDeviceId& device, uint16_t characteristic,
                                bool enable, TavelGattRequest* tavel) {
    platform::log::logDefault(
        gattLog(), "%{public}s to updates of characteristic handle 0x%04x on device \"%s\"",
        enable ? "Subscribing" : "Unsubscribing", characteristic, idText(device).c_str());
    auto it = entries_.find(device);
    if (it == entries_.end()) return kLeResultNotConnected;
    auto& subscriptions = it->second.subscriptions;
    if (enable) {
        // The session is recorded before the write is queued, so an update that arrives right
        // after the write already finds it. The set holds a session once however often it
        // subscribes, although each call still writes the descriptor again.
        subscriptions[characteristic].insert(session);
    } else if (auto s = subscriptions.find(characteristic); s != subscriptions.end()) {
        s->second.erase(session);
        // The descriptor is one switch for the whole link, so it is turned off only by the last
        // session to leave. With two sessions subscribed, the first to unsubscribe gets 913 at
        // once and the second causes the write of 0.
        if (!s->second.empty()) {
            platform::log::logDefault(
                gattLog(), "Swallowing unsubscription event as there are other session(s) still subscribed");
            return kSwallowedUnsubscription;
        }
        subscriptions.erase(s);
    }
    std::shared_ptr<Request> r = notificationRequest(device, characteristic, enable);
    r->session = session;
    r->tavel = tavel;
    return queue(device, r);
}

std::vector<uint16_t> GattGateway::subscribedHandles(Session* session, const LeDeviceId& device) {
    std::vector<uint16_t> out;
    auto it = entries_.find(device);
    if (it == entries_.end()) return out;
    for (const auto& [handle, sessions] : it->second.subscriptions)
        if (sessions.count(session)) out.push_back(handle);
    return out;
}

void GattGateway::removeSessionSubscriptions(Session* session) {
    for (auto& [device, e] : entries_) {
        std::vector<uint16_t> last;
        for (auto s = e.subscriptions.begin(); s != e.subscriptions.end();) {
            // erase returns 0 for a session that was not subscribed, so the list collects only the
            // characteristics on which this session was the last one.
            if (s->second.erase(session) && s->second.empty()) {
                last.push_back(s->first);
                s = e.subscriptions.erase(s);
            } else {
                ++s;
            }
        }
        // Requests of the gone session still queued are answered to nobody.
        for (auto& r : e.commands)
            if (r->session == session) {
                // The requests stay in the queue because the first may be running, and its result
                // must still find it there. With both fields cleared, finishHead completes them
                // without touching the session.
                r->session = nullptr;
                r->tavel = nullptr;
            }
        const LeDeviceId d = device;
        // These requests carry no session, so the outcome of the unsubscription is not reported to
        // anyone.
        for (uint16_t handle : last) queue(d, notificationRequest(d, handle, false));
    }
}

// ---- Incoming notifications and indications -----------------------------------------------

void GattGateway::valueReceived(const LeDeviceAddress& address, uint16_t handle,
                                const std::vector<uint8_t>& value) {
    platform::log::logDefault(gattLog(), "dispatching Indication");
    (void)Signpost::instance()->traceTimestamp1();
    std::optional<LeDeviceId> named = leServices().connections->deviceForAddress(address);
    if (!named) {
        platform::log::logError(gattLog(),
                                "LeDeviceManager wasn't tracking a device for connection handle %p! "
                                "(address:%{private,bluetooth:BD_ADDR}.6P)",
                                nullptr, address.bytes.data());
        return;
    }
    const LeDeviceId device = *named;
    GattDatabaseCacheRef cache = databaseCache(device);
    if (!cache) return;
    const ByteBuffer buffer = ByteBuffer::create(value.data(), static_cast<uint32_t>(value.size()));
    if (GattAttribute* known = cache->getAttribute(handle)) {
        // A notification can only carry a characteristic's value. A handle known to be something
        // else is dropped, so the bytes do not overwrite a declaration or descriptor in the cache.
        if (!known->isCharacteristicValue()) {
            platform::log::logError(
                gattLog(),
                "Dropping notification from device \"%s\" of non-characteristic value attribute "
                "\"%{public}s\"",
                idText(device).c_str(), gatt::gattAttributeTypeName(*known).c_str());
            return;
        }
        cache->replaceValue(handle, buffer);
    } else {
        cache->addValue(gatt::GattCharacteristicValue(handle, buffer), true);
    }

    const gatt::GattCharacteristic* changed =
        findCharacteristicOf(*cache.get(), kGattService, kServiceChanged);
    // Four bytes are required because serviceChangedReceived reads exactly that many. The
    // indication is handled by the gateway and ends here, without reaching subscribed sessions.
    if (changed && changed->valueHandle() == handle && value.size() == 4)
        return serviceChangedReceived(device, value);

    auto it = entries_.find(device);
    if (it == entries_.end()) {
        platform::log::logError(gattLog(), "Received an indication for an unkonwn device. Ignoring.");
        return;
    }
    // A characteristic's value follows its declaration.
    const uint16_t characteristic = static_cast<uint16_t>(handle - 1);
    auto s = it->second.subscriptions.find(characteristic);
    if (s == it->second.subscriptions.end()) {
        platform::log::logError(
            gattLog(), "Received an indication on handle 0x%04x but no session is subscribed", handle);
        return;
    }
    // Copied because a session may unsubscribe or go away while it handles the update, which would
    // change the set during the loop.
    const std::set<Session*> sessions = s->second;
    for (Session* session : sessions)
        AppManager::instance()->dispatchGattIndication(session, device, characteristic, value, 0);
}

// Core Vol 3, Part G, 7.1: the value is the affected range, two little-endian handles.
void GattGateway::serviceChangedReceived(const LeDeviceId& device, const std::vector<uint8_t>& value) {
    // The bytes 10 00 2F 00 name the range 0x0010 to 0x002F. The caller has made sure that there
    // are four of them.
    const uint16_t start = static_cast<uint16_t>(value[0] | (value[1] << 8));
    const uint16_t end = static_cast<uint16_t>(value[2] | (value[3] << 8));
    platform::log::logDefault(
        gattLog(), "Received \"service changed\" notification for [0x%04x;0x%04x] for device \"%s\"", start,
        end, idText(device).c_str());
    // An empty or reversed range names no attribute: nothing to invalidate, nothing to tell.
    if (start == 0 || start > end) {
        platform::log::logError(
            gattLog(), "Ignoring \"service changed\" with an invalid range [0x%04x;0x%04x]", start, end);
        return;
    }
    auto it = entries_.find(device);
    if (it == entries_.end()) {
        platform::log::logError(
            gattLog(),
            "Received \"service changed\" notification for [0x%04x;0x%04x] for an unkonwn device. "
            "Ignoring.",
            start, end);
        return;
    }
    // The peer forgot these subscriptions with the attributes: nothing is sent to undo them.
    auto& subscriptions = it->second.subscriptions;
    // The keys are declaration handles and both ends of the range belong to it. erase returns the
    // following element, so the loop goes on from a valid iterator.
    for (auto s = subscriptions.begin(); s != subscriptions.end();)
        s = s->first >= start && s->first <= end ? subscriptions.erase(s) : std::next(s);
    // The cache is invalidated before the listeners are called, so a discovery that one of them
    // starts in response goes to the device and is not answered with the old services. The
    // listeners are called directly here, not from a posted task.
    if (GattDatabaseCacheRef cache = databaseCache(device)) cache->invalidate(start, end);
    for (GattGatewayListener* l : listenersCopy()) l->servicesChanged(device, start, end);
}

// ---- State dump ---------------------------------------------------------------------------

void GattGateway::statedump() {
    using platform::log::logDefault;
    logDefault(gattLog(), "statedump: ------------------- GATT Gateway --------------------");
    logDefault(gattLog(), "statedump: Active commands:");
    for (const auto& [device, e] : entries_)
        if (e.busy) logDefault(gattLog(), "statedump:    %{public}s", idText(device).c_str());
    // The running request stays in the queue until it finishes, so it is counted here as well: a
    // device with one running procedure appears as active and with 1 command. Frozen means that
    // the link is not ready yet and nothing queued for it will start.
    logDefault(gattLog(), "statedump: Pending commands:");
    for (const auto& [device, e] : entries_)
        if (!e.commands.empty())
            logDefault(gattLog(), "statedump:    %{public}s - %lu command%{public}s (%{public}s)",
                       idText(device).c_str(), static_cast<unsigned long>(e.commands.size()),
                       e.commands.size() == 1 ? "" : "s", e.ready ? "flowing" : "frozen");
    logDefault(gattLog(), "statedump: Device databases:");
    for (const auto& [device, cache] : caches_) {
        logDefault(gattLog(), "statedump:    %{public}s", idText(device).c_str());
        cache->dump("      ");
    }
    logDefault(gattLog(), "statedump: Client subscriptions:");
    for (const auto& [device, e] : entries_) {
        logDefault(gattLog(), "statedump:    %{public}s", idText(device).c_str());
        for (const auto& [handle, sessions] : e.subscriptions) {
            logDefault(gattLog(), "statedump:       0x%04x", handle);
            for (Session* s : sessions)
                logDefault(gattLog(), "statedump:          %{public}s", s->getName().c_str());
        }
    }
}

namespace {

// The application manager hears the gateway's device events (it sits below this folder, so
// the gateway's listener interface reaches it through this adapter).
class AppManagerGattListener : public GattGatewayListener {
  public:
    void deviceNameChanged(const LeDeviceId& device) override {
        AppManager::instance()->deviceNameUpdated(device);
    }
    void primaryServicesDiscovered(const LeDeviceId& device,
                                   const std::vector<BluetoothUUID>& uuids) override {
        AppManager::instance()->solicitedServicesFound(device, uuids);
    }
    void servicesChanged(const LeDeviceId& device, uint16_t start, uint16_t end) override {
        AppManager::instance()->servicesChanged(device, start, end);
    }
    void mtuChanged(const LeDeviceId& device, uint16_t mtu) override {
        AppManager::instance()->mtuChanged(device, mtu);
    }
    // This event carries no device, as it concerns the ATT layer's queue and not a single link.
    void attQueueEmpty() override { AppManager::instance()->gattClientReady(); }
};

}  // namespace

GattGatewayListener* appManagerGattListener() {
    // The instance lives until the process ends, as the gateway keeps a plain pointer to it, and
    // repeated calls return the same object, so it cannot be listed twice.
    static AppManagerGattListener appManager;
    return &appManager;
}

void installGattComponent() {
    // This only registers the hooks; the gateway is created and connected when the first of the
    // two is called. The second hook does nothing, and the gateway's state is cleared by
    // stackWillStop instead.
    setManagerHooks(ManagerSlot::GattGapService,
                    {[] {
                         GattGateway::instance()->init();
                         GattGateway::instance()->addListener(appManagerGattListener());
                         // Comes last, so that whoever obtains the gateway through this
                         // registration finds it already listening to links and with its listener
                         // in place.
                         installGattGateway(GattGateway::instance());
                     },
                     [] {}});
    // The gateway's state belongs to the LE queue: the dump goes there and waits for nothing, so
    // it never holds up the daemon's dump nor runs under the stack lock.
    setStatedumpFunction(StatedumpSlot::GattGateway,
                         [] { lowEnergyQueue().async([] { GattGateway::instance()->statedump(); }); });
}
