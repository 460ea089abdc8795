/*
 * Keeps one record per device with two service masks, pending and connected, and tells listeners
 * when devices connect or disconnect. An attempt sets pending bits, a result clears them and on
 * success sets connected ones, and a disconnection clears those and drops the record once both
 * masks are empty. Records and the pairing flag are guarded by mutex_, and after changing them the
 * code calls evaluateInProgress to work out whether anything is still in progress. Listeners are
 * notified from blocks on the root queue, not under that lock.
 */
#include "Server/managers/ConnectionManager.h"

#include <algorithm>
#include <mutex>

#include "Server/core/DaemonCore.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "Server/managers/Profile.h"
#include "Server/managers/ServiceMask.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/Replaceable.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

ConnectionManager* makeDefaultConnectionManager() {
    return new ConnectionManager();
}

// The two handlers belong to the process, not to a manager, so they stay set when another manager
// is installed. They have their own lock, apart from mutex_.
std::mutex g_handlersMutex;
ConnectionManager::PairingFailedHandler g_pairingFailed;
ConnectionManager::NameRequestHandler g_nameRequest;

const char* directionText(bool incoming) {
    return incoming ? "Incoming" : "Outgoing";
}

// A connected service is enough, whatever the state. A device with one service up and another
// being attempted therefore counts as connected and as connecting at once.
bool isConnected(const ConnectionRecord& r) {
    return r.state == kConnectionConnected || r.connectedServices != 0;
}

bool isConnecting(const ConnectionRecord& r) {
    return r.state == kConnectionConnecting || r.state == kConnectionSdp;
}

}  // namespace

const char* connectionStateText(int32_t state) {
    switch (state) {
        case kConnectionNotConnected:
            return "Not connected";
        case kConnectionConnecting:
            return "Connecting";
        case kConnectionConnected:
            return "Connected";
        case kConnectionSdp:
            return "SDP";
        default:
            return "Unknown";
    }
}

ConnectionManager* ConnectionManager::instance() {
    return Replaceable<ConnectionManager, makeDefaultConnectionManager>::get();
}

void ConnectionManager::install(ConnectionManager* manager) {
    Replaceable<ConnectionManager, makeDefaultConnectionManager>::install(manager);
}

ConnectionManager::ConnectionManager(StackManager* stack) : stack_(stack) {}

ConnectionManager::~ConnectionManager() = default;

// Without a stack given at construction the shared one is looked up on each use, not remembered.
StackManager* ConnectionManager::stack() {
    return stack_ ? stack_ : StackManager::instance();
}

void ConnectionManager::setPairingFailedHandler(PairingFailedHandler handler) {
    std::lock_guard<std::mutex> lock(g_handlersMutex);
    g_pairingFailed = std::move(handler);
}

// The visitor runs with the handler lock held, so it must not call either handler setter: the
// mutex is not recursive.
void ConnectionManager::forEachHandlerSlot(const SlotVisitor& visit) {
    std::lock_guard<std::mutex> lock(g_handlersMutex);
    visit("pairingFailed", g_pairingFailed != nullptr);
    visit("nameRequest", g_nameRequest != nullptr);
}

void ConnectionManager::setNameRequestHandler(NameRequestHandler handler) {
    std::lock_guard<std::mutex> lock(g_handlersMutex);
    g_nameRequest = std::move(handler);
}

// The handler is copied under the lock and called outside it, so it may replace the handlers
// itself. The callers here release mutex_ first as well.
void ConnectionManager::reportPairingFailure(Device* device, int result) {
    PairingFailedHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_handlersMutex);
        handler = g_pairingFailed;
    }
    if (handler) handler(device, result);
}

void ConnectionManager::init() {
    stack()->addListener(this);
}

// Forgets devices without a disconnected notification for them; listeners hear at most that
// nothing is in progress any more.
void ConnectionManager::clearRecords() {
    MutexGuard g(mutex_);
    records_.clear();
    pairingInProgress_ = false;
    evaluateInProgress();
}

void ConnectionManager::stackDidStart() {
    clearRecords();
    // The multi-HID LE coexistence configuration is for devices that have that capability;
    // this device family has not.
}

void ConnectionManager::stackDidStop() {
    clearRecords();
}

// Call with mutex_ held. The result stays valid while other records are added, because the vector
// holds pointers to the records, but not once this record is erased.
ConnectionRecord* ConnectionManager::findRecord(Device* device) {
    for (auto& r : records_)
        if (r->device == device) return r.get();
    return nullptr;
}

void ConnectionManager::eraseRecord(Device* device) {
    std::erase_if(records_, [device](const std::unique_ptr<ConnectionRecord>& r) { return r->device == device; });
}

bool ConnectionManager::hasRecord(Device* device) {
    MutexGuard g(mutex_);
    return findRecord(device) != nullptr;
}

bool ConnectionManager::isDeviceConnected(Device* device) {
    MutexGuard g(mutex_);
    ConnectionRecord* r = findRecord(device);
    return r && isConnected(*r);
}

bool ConnectionManager::isAnyDeviceConnected() {
    MutexGuard g(mutex_);
    return std::any_of(records_.begin(), records_.end(), [](const auto& r) { return isConnected(*r); });
}

bool ConnectionManager::isConnectionInProgress() {
    MutexGuard g(mutex_);
    return std::any_of(records_.begin(), records_.end(), [](const auto& r) { return isConnecting(*r); });
}

// Appends to out without clearing it.
void ConnectionManager::getConnectedDevices(std::vector<Device*>& out) {
    MutexGuard g(mutex_);
    for (auto& r : records_)
        if (isConnected(*r)) out.push_back(r->device);
}

void ConnectionManager::getConnectingDevices(std::vector<Device*>& out) {
    MutexGuard g(mutex_);
    for (auto& r : records_)
        if (isConnecting(*r)) out.push_back(r->device);
}

// False for an unknown device as well as for an incoming connection.
bool ConnectionManager::isOutgoingConnection(Device* device) {
    MutexGuard g(mutex_);
    ConnectionRecord* r = findRecord(device);
    return r && !r->incoming;
}

// Call with mutex_ held, after the records or the pairing flag have changed.
void ConnectionManager::evaluateInProgress() {
    bool inProgress = pairingInProgress_ ||
                      std::any_of(records_.begin(), records_.end(), [](const auto& r) { return isConnecting(*r); });
    // Only a change is announced: a second device starting to connect while the first still is
    // sends nothing.
    if (inProgress == connectionInProgress_) return;
    connectionInProgress_ = inProgress;
    // The block carries its own copy of the value, so it reports the change it was queued for even
    // if the flag has changed again by the time it runs.
    rootQueue().async([this, inProgress] {
        platform::log::logDefault(coreLog(), "Sending 'connection %s' notification",
                                  inProgress ? "in progress" : "not in progress");
        listeners_.notify([inProgress](ConnectionEventListener* l) { l->connectionInProgressChanged(inProgress); });
    });
}

// Tracks the device during service discovery, before any profile attempt. Such a record has no
// pending services yet but already counts as connecting; an existing record is left as it is.
void ConnectionManager::connectionStarted(Device* device) {
    MutexGuard g(mutex_);
    if (!findRecord(device)) {
        auto r = std::make_unique<ConnectionRecord>();
        r->state = kConnectionSdp;
        r->device = device;
        records_.push_back(std::move(r));
    }
    evaluateInProgress();
}

void ConnectionManager::sdpFinished(Device* device, int result) {
    bool pairing;
    {
        MutexGuard g(mutex_);
        ConnectionRecord* r = findRecord(device);
        // A record with an attempt or a connected service has moved beyond discovery and must
        // stay; one that has neither would otherwise count as connecting for good.
        if (r && r->pendingAttempts == 0 && r->connectedServices == 0) eraseRecord(device);
        pairing = pairingInProgress_;
    }
    // Done between two locked sections, with the pairing flag read in the first, so that the
    // handler runs without mutex_.
    if (result != 0 && pairing) reportPairingFailure(device, result);
    MutexGuard g(mutex_);
    evaluateInProgress();
}

void ConnectionManager::connectionAttempt(Device* device, uint32_t mask, int32_t profileId, bool incoming) {
    platform::log::logDefault(coreLog(),
                              "Received %{public}s connection attempt for \"%{public}s\" profile on device %{private}s",
                              incoming ? "incoming" : "outgoing", profileIdName(profileId),
                              device->description().c_str());
    MutexGuard g(mutex_);
    if (ConnectionRecord* r = findRecord(device)) {
        platform::log::logDefault(
            coreLog(), "Already tracking an %{public}s connection for device %{private}s with %d pending attempt(s)",
            directionText(r->incoming), device->description().c_str(), r->pendingAttempts);
        // One shared bit is enough to ignore the whole attempt. The return comes before the count
        // is raised, so a repeated attempt does not need a second result to settle.
        if (r->pendingServices & mask) {
            platform::log::logDefault(coreLog(), "Ignoring duplicate connection attempt for service 0x%x", mask);
            return;
        }
        r->pendingServices |= mask;
        // The latest attempt decides the direction of the whole record, even if other services
        // connected the other way.
        r->incoming = incoming;
        // Applies to a connected device too; its connected bits keep it listed as connected
        // meanwhile.
        r->state = kConnectionConnecting;
        // The count stops at 255.
        if (r->pendingAttempts < 0xFF) ++r->pendingAttempts;
    } else {
        auto n = std::make_unique<ConnectionRecord>();
        n->state = kConnectionConnecting;
        n->device = device;
        n->incoming = incoming;
        n->pendingAttempts = 1;
        n->pendingServices = mask;
        records_.push_back(std::move(n));
    }
    evaluateInProgress();
}

// Returns true when the device has no pending service left, and false while some remain or when
// the result matches none. Example: services 0x1 and 0x4 are pending with two attempts. Success
// for 0x1 leaves 0x4 pending and returns false; failure of 0x4 then settles the record as
// connected through 0x1 and returns true.
bool ConnectionManager::connectionResult(Device* device, uint32_t mask, int32_t profileId, int result) {
    platform::log::logDefault(coreLog(),
                              "Received connection result for \"%{public}s\" profile on device %{private}s - result "
                              "was %d",
                              profileIdName(profileId), device->description().c_str(), result);
    bool pairingFailed = false;
    bool done;
    {
        MutexGuard g(mutex_);
        ConnectionRecord* r = findRecord(device);
        // A result nobody is waiting for changes nothing and notifies no one.
        if (r && !(r->pendingServices & mask)) return false;
        if (r) {
            r->pendingServices &= ~mask;
            if (r->pendingAttempts > 0) --r->pendingAttempts;
            // Either count can run out first. One attempt with mask 0x3 counts once, so a result
            // for 0x1 alone brings the attempts to 0 and settles the state while 0x2 is still
            // pending, and the method still returns false.
            bool settled = r->pendingServices == 0 || r->pendingAttempts == 0;
            if (result == 0) {
                r->connectedServices |= mask;
                if (settled) r->state = kConnectionConnected;
            } else if (settled) {
                if (r->connectedServices != 0) {
                    r->state = kConnectionConnected;
                } else {
                    eraseRecord(device);
                    // The record has just been freed; a null r also makes done true below.
                    r = nullptr;
                    // Only noted here and reported after the lock is released.
                    pairingFailed = pairingInProgress_;
                }
            }
        } else if (result == 0) {
            // A success without an earlier attempt is taken as a connection made from the other
            // side. A failure without a record stores nothing, but is still notified and returns
            // true.
            auto n = std::make_unique<ConnectionRecord>();
            n->state = kConnectionConnected;
            n->device = device;
            n->incoming = true;
            n->connectedServices = mask;
            records_.push_back(std::move(n));
            r = records_.back().get();
        }
        // Queued for each accepted result, failures included, and without waiting for the other
        // services. The device is captured as a bare pointer, so it has to outlive the block.
        rootQueue().async([this, device, result] { notifyDeviceConnected(device, result); });
        evaluateInProgress();
        done = !r || r->pendingServices == 0;
    }
    if (pairingFailed) reportPairingFailure(device, result);
    return done;
}

bool ConnectionManager::disconnectionResult(Device* device, uint32_t mask, int32_t profileId, int status,
                                            int reason) {
    platform::log::logDefault(coreLog(),
                              "Received disconnection result for \"%{public}s\" profile on device %{private}s - result "
                              "was %d - reason was %d",
                              profileIdName(profileId), device->description().c_str(), status, reason);
    MutexGuard g(mutex_);
    ConnectionRecord* r = findRecord(device);
    // A failed disconnection leaves the record alone; true then only means that the device was not
    // tracked anyway.
    if (status != 0) return r == nullptr;
    if (r) {
        r->connectedServices &= ~mask;
        // With 0x5 connected, losing 0x1 leaves 0x4, so the device stays and listeners hear
        // nothing. A pending service keeps the record in the same way.
        if (r->connectedServices != 0 || r->pendingServices != 0) {
            platform::log::logInfo(coreLog(),
                                   "There is at least one connected (0x%08x) or pending (0x%08x) service left",
                                   r->connectedServices, r->pendingServices);
            return false;
        }
        eraseRecord(device);
        evaluateInProgress();
    }
    // Reached for an untracked device too, so listeners are told even when there was no record to
    // erase.
    rootQueue().async([this, device, reason] { notifyDeviceDisconnected(device, 0, reason); });
    return true;
}

// Counts devices, not services, and takes the count now; the queued block only passes the number
// on.
void ConnectionManager::publishConnectionCount() {
    std::vector<Device*> connected;
    getConnectedDevices(connected);
    int32_t count = static_cast<int32_t>(connected.size());
    rootQueue().async([count] { DaemonCore::instance()->setClassicConnectionCount(count); });
}

void ConnectionManager::notifyDeviceConnected(Device* device, int result) {
    platform::log::logDefault(coreLog(), "Sending 'device connected' notification for device %{private}s with result %d",
                              device->description().c_str(), result);
    listeners_.notify([device, result](ConnectionEventListener* l) { l->deviceConnected(device, result); });
    publishConnectionCount();
    // Happens after failed results as well as successful ones.
    stack()->setBlacklistMode(false);
    // Only a successful connection to a device still without a name asks for one; the handler is
    // again copied so that it runs unlocked.
    if (result == 0 && device->getName().empty()) {
        NameRequestHandler handler;
        {
            std::lock_guard<std::mutex> lock(g_handlersMutex);
            handler = g_nameRequest;
        }
        if (handler) handler(device);
    }
}

void ConnectionManager::notifyDeviceDisconnected(Device* device, int result, int reason) {
    platform::log::logDefault(coreLog(),
                              "Sending 'device disconnected' notification for device %{private}s with result %d",
                              device->description().c_str(), result);
    listeners_.notify(
        [device, result, reason](ConnectionEventListener* l) { l->deviceDisconnected(device, result, reason); });
    publishConnectionCount();
}

// Pairing alone counts as in progress, even with no records. While it lasts, a failure that leaves
// a device without any connected service also goes to the pairing handler.
void ConnectionManager::pairingStarted() {
    MutexGuard g(mutex_);
    pairingInProgress_ = true;
    evaluateInProgress();
}

void ConnectionManager::pairingEnded() {
    MutexGuard g(mutex_);
    pairingInProgress_ = false;
    evaluateInProgress();
}

void ConnectionManager::statedump() {
    auto* log = coreLog();
    // Held for the whole dump, so the flags and records shown belong to the same moment.
    MutexGuard g(mutex_);
    platform::log::logDefault(log, "statedump: ----------------- Connection Manager ----------------");
    platform::log::logDefault(log, "statedump: Pairing in progress: %{public}s", pairingInProgress_ ? "Yes" : "No");
    platform::log::logDefault(log, "statedump: Connection in progress: %{public}s",
                              connectionInProgress_ ? "Yes" : "No");
    platform::log::logDefault(log, "statedump: Connections:");
    for (auto& r : records_) {
        platform::log::logDefault(log, "statedump: %s", r->device->description().c_str());
        platform::log::logDefault(log, "statedump:    State: %{public}s", connectionStateText(r->state));
        platform::log::logDefault(log, "statedump:    Direction: %{public}s", directionText(r->incoming));
        platform::log::logDefault(log, "statedump:    Connected services: %{public}s",
                                  serviceMaskToString(r->connectedServices).c_str());
        platform::log::logDefault(log, "statedump:    Pending services: %{public}s",
                                  serviceMaskToString(r->pendingServices).c_str());
    }
}
