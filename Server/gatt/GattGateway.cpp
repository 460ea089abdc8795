#include "Server/gatt/GattGateway.h"

#include <algorithm>
#include <cstdint>

#include "Server/core/Locks.h"
#include "Server/core/Managers.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "stack/hci/hci_connection.h"
#include "stack/le/le_att.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"

namespace {

platform::log::Log* gattLog() {
    return logHandle(LogCategory::LEGATT);
}

using StepResult = GattGateway::StepResult;

constexpr OI_STATUS kInvalidHandle = 0x01;
constexpr OI_STATUS kWriteNotPermitted = 0x03;
constexpr OI_STATUS kRequestNotSupported = 0x06;
constexpr OI_STATUS kAttributeNotFound = 0x0A;
constexpr int kSwallowedUnsubscription = 913;
constexpr size_t kMaxUnpairedDatabases = 30;

void* contextOf(uint64_t serial) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(serial));
}

// The procedures' callbacks run on the stack thread: they copy and post.
void deliver(void* context, StepResult r) {
    const uint64_t serial = reinterpret_cast<uintptr_t>(context);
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
    if (v) (r.*Field).assign(v, v + n);
    deliver(c, std::move(r));
}
constexpr auto onServices = onList<&StepResult::services, LE_GATT_SERVICE>;
constexpr auto onIncludes = onList<&StepResult::includes, LE_GATT_INCLUDED_SERVICE>;
constexpr auto onCharacteristics = onList<&StepResult::characteristics, LE_GATT_CHARACTERISTIC>;
constexpr auto onDescriptors = onList<&StepResult::descriptors, LE_GATT_DESCRIPTOR>;
constexpr auto onRead = onList<&StepResult::value, OI_BYTE>;
void onWrite(OI_STATUS s, void* c) {
    StepResult r;
    r.status = s;
    deliver(c, std::move(r));
}

LeDeviceAddress addressOf(const OI_HCI_CONNECTION* link) {
    LeDeviceAddress a;
    a.type = link->le.leAddress[0];
    std::copy(link->le.leAddress + 1, link->le.leAddress + OI_LE_ADDR_SIZE, a.bytes.begin());
    return a;
}

void onNotification(OI_HCI_CONNECTION* link, OI_UINT16 handle, const OI_BYTE* value, OI_UINT16 length,
                    void*) {
    if (!LE_GAP_IsLeLink(link)) return;
    std::vector<uint8_t> bytes(value, value + (value ? length : 0));
    const LeDeviceAddress address = addressOf(link);
    lowEnergyQueue().async([address, handle, bytes = std::move(bytes)] {
        GattGateway::instance()->valueReceived(address, handle, bytes);
    });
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
        const bool failed = status != OI_OK && status != LE_LENGTH_ALREADY_BEST_FIT;
        lowEnergyQueue().async(
            [link, address, failed] { GattGateway::instance()->linkReady(link, address, failed); });
    },
};

GattService serviceOf(const LE_GATT_SERVICE& s) {
    GattService out;
    out.uuid = BluetoothUUID::fromLeUuid(s.uuid);
    out.primary = true;
    out.handle = s.startHandle;
    out.endHandle = s.endHandle;
    return out;
}

GattCharacteristic characteristicOf(const LE_GATT_CHARACTERISTIC& c) {
    GattCharacteristic out;
    out.uuid = BluetoothUUID::fromLeUuid(c.uuid);
    out.handle = c.declarationHandle;
    out.valueHandle = c.valueHandle;
    out.properties = c.properties;
    return out;
}

std::vector<GattDescriptor> descriptorsOf(const StepResult& s) {
    std::vector<GattDescriptor> out;
    for (const LE_GATT_DESCRIPTOR& v : s.descriptors) {
        GattDescriptor d;
        d.uuid = BluetoothUUID::fromLeUuid(v.type);
        d.handle = v.handle;
        out.push_back(d);
    }
    return out;
}

std::string idText(const LeDeviceId& d) {
    return leDeviceIdString(d);
}

const BluetoothUUID kClientConfiguration = BluetoothUUID::fromUInt16(0x2902);

}  // namespace

GattGateway* GattGateway::instance() {
    static GattGateway* g = new GattGateway();
    return g;
}

void GattGateway::init() {
    leConnectionListeners().addListener(this);
}

int64_t GattGateway::resultFor(OI_STATUS status) {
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
    if (s == OI_OK) s = LE_ATT_RegisterNotificationCallback(onNotification, nullptr);
    if (s == OI_OK) s = LE_GAP_RegisterCallbacks(&kGapTable);
    if (s != OI_OK)
        platform::log::logError(gattLog(), "Failed to start ATT with result %{bluetooth:OI_STATUS}u", s);
    attStarted_ = s == OI_OK;
}

void GattGateway::stackWillStop() {
    {
        StackLockGuard stack;
        if (attStarted_) {
            LE_GAP_UnregisterCallbacks(&kGapTable);
            LE_ATT_UnregisterNotificationCallback(onNotification);
        }
        if (attStartedHere_) LE_ATT_Terminate();
        attStarted_ = false;
        attStartedHere_ = false;
    }
    lowEnergyQueue().sync([this] {
        entries_.clear();
        caches_.clear();
    });
}

void GattGateway::deviceConnected(const LeDeviceId& device) {
    // A link that was up before (a new link of the same device) starts over.
    entries_[device] = Entry{};
}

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
    auto cache = caches_.find(device);
    if (cache == caches_.end()) {
        platform::log::logDebug(gattLog(), "Database not found for device \"%s\"", idText(device).c_str());
        return;
    }
    if (le.security->isDevicePaired(device)) {
        platform::log::logDebug(gattLog(), "Keeping database for paired device \"%s\"",
                                idText(device).c_str());
        return;
    }
    bool serviceChanged = false;
    for (const GattService& s : cache->second)
        if (s.uuid == BluetoothUUID::fromUInt16(0x1801))
            for (const GattCharacteristic& c : s.characteristics)
                serviceChanged = serviceChanged || c.uuid == BluetoothUUID::fromUInt16(0x2A05);
    LeDeviceAddress address;
    const bool known = le.devices->getAddress(device, address);
    const bool stable = known && (address.type == 0 || (address.type == 1 && address.bytes[0] >= 0xC0));
    if (serviceChanged || !stable) {
        platform::log::logDefault(gattLog(), "Clearing database cache for device \"%s\"",
                                  idText(device).c_str());
        caches_.erase(cache);
        return;
    }
    platform::log::logDebug(gattLog(), "Keeping database for public/static device \"%s\"",
                            idText(device).c_str());
    for (;;) {
        size_t count = 0;
        std::optional<LeDeviceId> oldest;
        int64_t oldestTime = 0;
        for (const auto& [d, services] : caches_) {
            if (le.security->isDevicePaired(d)) continue;
            ++count;
            if (le.connections->isConnected(d)) continue;
            const int64_t t = le.devices->getLastConnectionTime(d);
            if (!oldest || t < oldestTime) {
                oldest = d;
                oldestTime = t;
            }
        }
        if (count <= kMaxUnpairedDatabases || !oldest) return;
        platform::log::logDefault(gattLog(), "Clearing database cache for device \"%s\"",
                                  idText(*oldest).c_str());
        caches_.erase(*oldest);
    }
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
    if (it == entries_.end()) {
        platform::log::logError(gattLog(), "Disconnecting device not in scheduler map");
        if (int r = leServices().connections->disconnect(device))
            platform::log::logError(gattLog(), "LE disconnect failed with result %d", r);
        return;
    }
    uint16_t mtu = 0;
    {
        StackLockGuard stack;
        if (!LE_GAP_IsLeLink(link)) return;
        it->second.gattSession = LE_GATT_CreateSession(link);
        // The central asks for a larger MTU; a peripheral leaves the exchange to its central.
        if (!LE_GAP_IsSlave(link)) mtu = LE_ATT_CalculateMtu(link);
    }
    if (it->second.gattSession == 0) {
        platform::log::logError(gattLog(), "Failed to create a GATT session for device \"%s\"",
                                idText(device).c_str());
        return;
    }
    it->second.ready = true;
    platform::log::logDefault(gattLog(), "GattGateway Init on device \"%s\" with mtu %d",
                              idText(device).c_str(), mtu);
    // The init sequence: the MTU exchange, then every primary service into the cache.
    auto init = std::make_shared<Request>();
    initStep(device, init.get(), mtu);
    queue(device, init, true);
}

void GattGateway::initStep(const LeDeviceId& device, Request* r, uint16_t mtu) {
    if (mtu != 0) {
        r->start = [mtu](uint16_t g, void* c) { return LE_GATT_ExchangeMtu(g, onMtu, mtu, c); };
        r->done = [this, device, r](const StepResult& s) {
            if (s.status == OI_OK) AppManager::instance()->mtuChanged(device, s.mtu);
            initStep(device, r, 0);
        };
        return;
    }
    r->start = [](uint16_t g, void* c) { return LE_GATT_DiscoverAllPrimaryServices(g, onServices, c); };
    r->done = [this, device](const StepResult& s) {
        std::vector<GattService> found;
        for (const LE_GATT_SERVICE& v : s.services) found.push_back(serviceOf(v));
        if (s.status == OI_OK) storeServices(device, found);
    };
}

// ---- The queue ----------------------------------------------------------------------------

int GattGateway::queue(const LeDeviceId& device, std::shared_ptr<Request> request, bool front) {
    auto it = entries_.find(device);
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
    if (!e.ready || e.busy || e.commands.empty()) return;
    std::shared_ptr<Request> r = e.commands.front();
    if (!r->start) return finishHead(device);
    e.busy = true;
    e.runningSerial = nextSerial_++;
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = r->start(e.gattSession, contextOf(e.runningSerial));
    }
    r->start = nullptr;
    if (s != OI_OK) {
        r->status = s;
        return finishHead(device);
    }
    // A procedure without a response (a write command) is done once sent.
    if (!r->done) finishHead(device);
}

void GattGateway::stepCompleted(uint64_t serial, const StepResult& result) {
    for (auto& [device, e] : entries_) {
        if (!e.busy || e.runningSerial != serial || e.commands.empty()) continue;
        const LeDeviceId d = device;
        std::shared_ptr<Request> r = e.commands.front();
        auto done = std::move(r->done);
        r->done = nullptr;
        r->status = result.status;
        if (done) done(result);
        // The step may have chained another procedure.
        auto again = entries_.find(d);
        if (again == entries_.end()) return;
        again->second.busy = false;
        if (r->start)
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
    it->second.commands.pop_front();
    it->second.busy = false;
    if (r->status != OI_OK && !r->tavel)
        platform::log::logError(gattLog(), "Command failed to execute with status %{bluetooth:OI_STATUS}u",
                                r->status);
    if (r->tavel || r->session)
        AppManager::instance()->gattRequestCompleted(r->session, device, resultFor(r->status), r->payload,
                                                     r->tavel);
    runHead(device);
}

// ---- The cache ----------------------------------------------------------------------------

void GattGateway::storeServices(const LeDeviceId& device, const std::vector<GattService>& services) {
    std::vector<GattService>& cache = cacheOf(device);
    for (const GattService& s : services) {
        auto it = std::find_if(cache.begin(), cache.end(),
                               [&](const GattService& c) { return c.handle == s.handle; });
        if (it != cache.end()) {
            if (it->uuid == s.uuid && it->endHandle == s.endHandle) continue;
            *it = s;
        } else {
            cache.push_back(s);
        }
    }
    std::sort(cache.begin(), cache.end(),
              [](const GattService& a, const GattService& b) { return a.handle < b.handle; });
}

void GattGateway::storeCharacteristics(const LeDeviceId& device,
                                       const std::vector<GattCharacteristic>& found) {
    for (GattService& s : cacheOf(device)) {
        for (const GattCharacteristic& c : found) {
            if (c.handle < s.handle || c.handle > s.endHandle) continue;
            auto it = std::find_if(s.characteristics.begin(), s.characteristics.end(),
                                   [&](const GattCharacteristic& k) { return k.handle == c.handle; });
            if (it == s.characteristics.end()) {
                s.characteristics.push_back(c);
            } else if (!(it->uuid == c.uuid) || it->valueHandle != c.valueHandle) {
                *it = c;
            } else {
                it->properties = c.properties;
            }
        }
        std::sort(
            s.characteristics.begin(), s.characteristics.end(),
            [](const GattCharacteristic& a, const GattCharacteristic& b) { return a.handle < b.handle; });
    }
}

void GattGateway::storeDescriptors(const LeDeviceId& device, uint16_t characteristic,
                                   const std::vector<GattDescriptor>& found) {
    if (GattCharacteristic* c = findCharacteristic(device, characteristic)) c->descriptors = found;
}

GattCharacteristic* GattGateway::findCharacteristic(const LeDeviceId& device, uint16_t declaration,
                                                    uint16_t* endHandle) {
    auto cache = caches_.find(device);
    if (cache == caches_.end()) return nullptr;
    for (GattService& s : cache->second) {
        if (declaration < s.handle || declaration > s.endHandle) continue;
        for (size_t i = 0; i < s.characteristics.size(); ++i) {
            if (s.characteristics[i].handle != declaration) continue;
            if (endHandle)
                *endHandle = i + 1 < s.characteristics.size()
                                 ? static_cast<uint16_t>(s.characteristics[i + 1].handle - 1)
                                 : s.endHandle;
            return &s.characteristics[i];
        }
    }
    return nullptr;
}

bool GattGateway::checkHandleAccess(const LeDeviceId& device, uint16_t handle) {
    auto cache = caches_.find(device);
    if (cache != caches_.end())
        for (const GattService& s : cache->second)
            if (handle >= s.handle && handle <= s.endHandle) return isRestrictedService(s.uuid);
    platform::log::logError(
        gattLog(),
        "Someone is accessing handle 0x%04x on device \"%s\", but we don't have the service for it!", handle,
        idText(device).c_str());
    return true;
}

bool GattGateway::deviceHasAnyService(const LeDeviceId& device, const std::vector<BluetoothUUID>& uuids) {
    auto cache = caches_.find(device);
    if (cache == caches_.end()) return false;
    for (const GattService& s : cache->second)
        if (std::find(uuids.begin(), uuids.end(), s.uuid) != uuids.end()) return true;
    return false;
}

std::vector<GattService> GattGateway::cachedServices(const LeDeviceId& device) {
    auto cache = caches_.find(device);
    return cache == caches_.end() ? std::vector<GattService>{} : cache->second;
}

// ---- Requests -----------------------------------------------------------------------------

int GattGateway::findAllPrimaryServices(Session* session, const LeDeviceId& device, TavelGattRequest* tavel) {
    platform::log::logDefault(gattLog(), "Finding all primary services on device \"%s\"",
                              idText(device).c_str());
    auto r = std::make_shared<Request>(session, tavel);
    r->start = [](uint16_t g, void* c) { return LE_GATT_DiscoverAllPrimaryServices(g, onServices, c); };
    r->done = [this, device, r = r.get()](const StepResult& s) {
        for (const LE_GATT_SERVICE& v : s.services) r->payload.services.push_back(serviceOf(v));
        if (s.status == OI_OK) storeServices(device, r->payload.services);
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
    auto r = std::make_shared<Request>(session, tavel);
    servicesByUuidStep(device, r.get(), uuids, 0);
    return queue(device, r);
}

// One discovery per UUID; a UUID the device does not have is no failure.
void GattGateway::servicesByUuidStep(const LeDeviceId& device, Request* r,
                                     const std::vector<BluetoothUUID>& uuids, size_t i) {
    if (i >= uuids.size()) {
        r->status = OI_OK;
        return;
    }
    const LE_UUID u = uuids[i].toLeUuid();
    r->start = [u](uint16_t g, void* c) {
        return LE_GATT_DiscoverPrimaryServiceByUuid(g, onServices, &u, c);
    };
    r->done = [this, device, r, uuids, i](const StepResult& s) {
        std::vector<GattService> found;
        for (const LE_GATT_SERVICE& v : s.services) found.push_back(serviceOf(v));
        if (s.status != OI_OK && s.status != kAttributeNotFound) return;
        storeServices(device, found);
        r->payload.services.insert(r->payload.services.end(), found.begin(), found.end());
        servicesByUuidStep(device, r, uuids, i + 1);
    };
}

int GattGateway::findIncludedServices(Session* session, const LeDeviceId& device, uint16_t start,
                                      uint16_t end, TavelGattRequest* tavel) {
    platform::log::logDefault(gattLog(),
                              "Finding included services in range [0x%04x, 0x%04x] on device \"%s\"", start,
                              end, idText(device).c_str());
    auto r = std::make_shared<Request>(session, tavel);
    r->start = [start, end](uint16_t g, void* c) {
        return LE_GATT_FindIncludedServices(g, onIncludes, start, end, c);
    };
    r->done = [r = r.get()](const StepResult& s) {
        for (const LE_GATT_INCLUDED_SERVICE& v : s.includes) {
            GattIncludedService inc;
            inc.uuid = BluetoothUUID::fromLeUuid(v.uuid);
            inc.startHandle = v.startHandle;
            inc.endHandle = v.endHandle;
            r->payload.included.push_back(inc);
        }
    };
    return queue(device, r);
}

int GattGateway::findCharacteristics(Session* session, const LeDeviceId& device, uint16_t start, uint16_t end,
                                     TavelGattRequest* tavel) {
    platform::log::logDefault(gattLog(),
                              "Finding all characteristics in range [0x%04x, 0x%04x] on device \"%s\"", start,
                              end, idText(device).c_str());
    auto r = std::make_shared<Request>(session, tavel);
    r->start = [start, end](uint16_t g, void* c) {
        return LE_GATT_DiscoverAllCharacteristics(g, onCharacteristics, start, end, c);
    };
    r->done = [this, device, r = r.get()](const StepResult& s) {
        for (const LE_GATT_CHARACTERISTIC& v : s.characteristics)
            r->payload.characteristics.push_back(characteristicOf(v));
        if (s.status == OI_OK) storeCharacteristics(device, r->payload.characteristics);
    };
    return queue(device, r);
}

int GattGateway::findDescriptors(Session* session, const LeDeviceId& device, uint16_t characteristic,
                                 TavelGattRequest* tavel) {
    platform::log::logDefault(gattLog(),
                              "Finding all descriptors for characteristic handle 0x%04x on device \"%s\"",
                              characteristic, idText(device).c_str());
    auto r = std::make_shared<Request>(session, tavel);
    uint16_t end = 0;
    GattCharacteristic* c = findCharacteristic(device, characteristic, &end);
    if (!c) {
        platform::log::logError(gattLog(), "Couldn't find handle 0x%04x on device \"%s\"", characteristic,
                                idText(device).c_str());
        r->status = kInvalidHandle;
    } else if (c->valueHandle < end) {
        const uint16_t first = static_cast<uint16_t>(c->valueHandle + 1);
        r->start = [first, end](uint16_t g, void* ctx) {
            return LE_GATT_DiscoverAllDescriptors(g, onDescriptors, first, end, ctx);
        };
        Request* self = r.get();
        r->done = [this, device, characteristic, self](const StepResult& s) {
            self->payload.descriptors = descriptorsOf(s);
            if (s.status == OI_OK) storeDescriptors(device, characteristic, self->payload.descriptors);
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
    r->start = [valueHandle](uint16_t g, void* c) {
        return LE_GATT_ReadCharacteristicValue(g, onRead, valueHandle, c);
    };
    r->done = [r = r.get()](const StepResult& s) {
        if (s.status == OI_OK) r->payload.values.push_back(s.value);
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
        GattDescriptor d;
        d.handle = handle;
        d.hasValue = true;
        d.value = s.value;
        // The descriptor's type, when discovered, tells the session how to present the value.
        for (GattService& svc : cacheOf(device))
            for (GattCharacteristic& c : svc.characteristics)
                for (GattDescriptor& known : c.descriptors)
                    if (known.handle == handle) d.uuid = known.uuid;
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
    GattCharacteristic* c = findCharacteristic(device, characteristic);
    if (!c) {
        platform::log::logError(gattLog(), "Couldn't find handle 0x%04x on device \"%s\"", characteristic,
                                idText(device).c_str());
        r->status = kInvalidHandle;
        return queue(device, r);
    }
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
        OI_UINT16 mtu = 23;
        LE_GATT_GetMtu(g, &mtu);
        const auto length = static_cast<OI_UINT16>(value.size());
        if (value.size() + 3 > mtu) {
            // Too long for one PDU: a long write, with a response whatever was asked.
            if (!r->done) r->done = [](const StepResult&) {};
            return LE_GATT_WriteLongCharacteristicValue(g, onWrite, target, 0, value.data(), length, ctx);
        }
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
    r->done = [](const StepResult&) {};
    return queue(device, r);
}

// ---- Subscriptions ------------------------------------------------------------------------

std::shared_ptr<GattGateway::Request> GattGateway::notificationRequest(const LeDeviceId& device,
                                                                       uint16_t characteristic, bool enable) {
    auto r = std::make_shared<Request>();
    subscriptionStep(device, r.get(), characteristic, enable, false);
    return r;
}

// Finds the characteristic and its configuration descriptor in the cache and writes it; the
// descriptors are discovered once when not cached yet.
void GattGateway::subscriptionStep(const LeDeviceId& device, Request* r, uint16_t characteristic, bool enable,
                                   bool discovered) {
    uint16_t end = 0;
    GattCharacteristic* c = findCharacteristic(device, characteristic, &end);
    if (!c) {
        platform::log::logError(gattLog(), "Couldn't find handle 0x%04x on device \"%s\"", characteristic,
                                idText(device).c_str());
        r->status = kInvalidHandle;
        return;
    }
    if (!(c->properties & 0x30)) {
        platform::log::logError(
            gattLog(),
            "Characteristic at handle 0x%04x does not support notifications or indications on device \"%s\"",
            characteristic, idText(device).c_str());
        r->status = kRequestNotSupported;
        return;
    }
    const uint16_t configuration = !enable ? 0 : (c->properties & 0x10) ? 1 : 2;
    auto ccc = std::find_if(c->descriptors.begin(), c->descriptors.end(), [](const GattDescriptor& d) {
        return d.uuid == kClientConfiguration && d.handle;
    });
    if (ccc != c->descriptors.end()) {
        const uint16_t handle = ccc->handle;
        platform::log::logDefault(
            gattLog(),
            "%s notifications/indications on client configuration descriptor at handle 0x%04x on "
            "device \"%s\"",
            enable ? "Enabling" : "Disabling", handle, idText(device).c_str());
        r->start = [handle, configuration](uint16_t g, void* ctx) {
            const OI_BYTE value[2] = {static_cast<OI_BYTE>(configuration),
                                      static_cast<OI_BYTE>(configuration >> 8)};
            return LE_GATT_WriteCharacteristicDescriptor(g, onWrite, handle, value, 2, ctx);
        };
        r->done = [](const StepResult&) {};
        return;
    }
    if (discovered || c->valueHandle >= end) {
        platform::log::logDefault(
            gattLog(),
            "Unable to find client configuration descriptor for characteristic at handle 0x%04x "
            "on device \"%s\"",
            characteristic, idText(device).c_str());
        r->status = kAttributeNotFound;
        return;
    }
    const uint16_t first = static_cast<uint16_t>(c->valueHandle + 1);
    r->start = [first, end](uint16_t g, void* ctx) {
        return LE_GATT_DiscoverAllDescriptors(g, onDescriptors, first, end, ctx);
    };
    r->done = [this, device, r, characteristic, enable](const StepResult& s) {
        if (s.status == OI_OK) storeDescriptors(device, characteristic, descriptorsOf(s));
        subscriptionStep(device, r, characteristic, enable, true);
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
        subscriptions[characteristic].insert(session);
    } else if (auto s = subscriptions.find(characteristic); s != subscriptions.end()) {
        s->second.erase(session);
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
                r->session = nullptr;
                r->tavel = nullptr;
            }
        const LeDeviceId d = device;
        for (uint16_t handle : last) queue(d, notificationRequest(d, handle, false));
    }
}

void GattGateway::valueReceived(const LeDeviceAddress& address, uint16_t handle,
                                const std::vector<uint8_t>& value) {
    std::optional<LeDeviceId> device = leServices().connections->deviceForAddress(address);
    if (!device) {
        platform::log::logError(gattLog(), "Received an indication for an unkonwn device. Ignoring.");
        return;
    }
    platform::log::logDefault(gattLog(), "dispatching Indication");
    // Keep the cached value of the characteristic.
    for (GattService& s : cacheOf(*device))
        for (GattCharacteristic& c : s.characteristics)
            if (c.valueHandle == handle) c.value = value;
    auto it = entries_.find(*device);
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
    const std::set<Session*> sessions = s->second;
    for (Session* session : sessions)
        AppManager::instance()->dispatchGattIndication(session, *device, characteristic, value, 0);
}

void GattGateway::statedump() {
    platform::log::logDefault(gattLog(), "statedump: -------------------- GATT Gateway ---------------------");
    platform::log::logDefault(gattLog(), "statedump: ATT started: %s", attStarted_ ? "YES" : "NO");
    for (const auto& [device, e] : entries_) {
        size_t subscriptions = 0;
        for (const auto& [handle, sessions] : e.subscriptions) subscriptions += sessions.size();
        platform::log::logDefault(gattLog(),
                                  "statedump:    %s: session %u, %s, %s, %zu queued, %zu subscriptions",
                                  idText(device).c_str(), e.gattSession, e.ready ? "ready" : "not ready",
                                  e.busy ? "busy" : "idle", e.commands.size(), subscriptions);
    }
    for (const auto& [device, services] : caches_)
        platform::log::logDefault(gattLog(), "statedump:    %s: %zu cached services", idText(device).c_str(),
                                  services.size());
}

void installGattComponent() {
    setManagerHooks(ManagerSlot::GattGapService, {[] {
                                                      GattGateway::instance()->init();
                                                      installGattGateway(GattGateway::instance());
                                                  },
                                                  [] {}});
    // The gateway's state belongs to the LE queue: the dump goes there and waits for nothing.
    setStatedumpFunction(StatedumpSlot::GattGateway,
                         [] { lowEnergyQueue().async([] { GattGateway::instance()->statedump(); }); });
}
