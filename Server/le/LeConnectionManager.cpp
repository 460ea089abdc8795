/*
 * Keeps the daemon's outgoing LE connections going and tracks the links that are up. Wanted
 * devices sit in connecting_ (in the controller's white list), overflow_ (no room, or stack down)
 * or pendingAdds_ (awaiting a cancellation), and connectNext starts one auto connection for
 * connecting_. The white list is edited between attempts, so a change during one goes Connecting,
 * Canceling, Cancelled, then Idle once the failed connection complete arrives. Stack callbacks
 * copy what they need and post to the LE queue, where handlers take lock_. Where both locks are
 * held, lock_ comes first, then the stack lock.
 */
#include "Server/le/LeConnectionManager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "Server/core/DaemonCore.h"
#include "Server/core/Locks.h"
#include "Server/core/Managers.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/links/companion/cl.h"
#include "Server/managers/Restart.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/IdleSleepAssertion.h"
#include "Server/platform/LogCategories.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/le_host.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_whitelist.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// A new request buys six seconds of fast scanning. An RSSI answer holds off further ordinary reads
// for one second, and a disconnection keeps the system awake for three.
constexpr uint64_t kHighPriorityScanMs = 6000;
constexpr uint64_t kRssiHoldMs = 1000;
constexpr uint64_t kDisconnectionHoldMs = 3000;
constexpr const char* kHighPriorityScanAssertion = "com.zelko.bluetooth.LeConnectionManager.HighPriorityScan";
constexpr const char* kDisconnectionAssertion = "com.zelko.bluetooth.LeConnectionManager.DisconnectionTimer";
constexpr int kStopWaitMs = 5000;

// Both are typed as stack statuses but leave through int results: connect returns 8 for a device
// the device manager does not know, and requestRssi returns 7 when the read could not be sent.
constexpr OI_STATUS kUnknownDevice = 8;
constexpr OI_STATUS kReadNotSent = 7;

// The steady clock does not jump when the wall clock is set, so a scan deadline computed from it
// can neither expire early nor hang.
uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Indexed by the numeric value of ControllerState, so the order of the names must follow the enum.
// A value of 4 or more gives "UNKNOWN" instead of reading past the table.
const char* stateName(uint32_t s) {
    static const char* const kNames[] = {"Idle", "Connecting", "Canceling", "Cancelled"};
    return s < 4 ? kNames[s] : "UNKNOWN";
}

std::string idText(const LeDeviceId& d) {
    return leDeviceIdString(d);
}

// The stack's flat form is the address type in byte 0 followed by the address bytes. A null
// pointer gives a default address. bytesOf is the inverse, and the two must keep the same layout.
LeDeviceAddress addressOf(const OI_UINT8* address7) {
    LeDeviceAddress a;
    if (!address7) return a;
    a.type = address7[0];
    std::copy(address7 + 1, address7 + OI_LE_ADDR_SIZE, a.bytes.begin());
    return a;
}

std::array<OI_UINT8, OI_LE_ADDR_SIZE> bytesOf(const LeDeviceAddress& a) {
    std::array<OI_UINT8, OI_LE_ADDR_SIZE> out{};
    out[0] = a.type;
    std::copy(a.bytes.begin(), a.bytes.end(), out.begin() + 1);
    return out;
}

// The device manager's lookups are taken to have found no device when they return an id of zeros,
// so callers test this before using the id as a key.
bool isZero(const LeDeviceId& d) {
    return std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
}

bool contains(const std::vector<LeDeviceId>& v, const LeDeviceId& d) {
    return std::find(v.begin(), v.end(), d) != v.end();
}

// Removes every occurrence and does nothing when the device is absent, so callers need not check
// first.
void erase(std::vector<LeDeviceId>& v, const LeDeviceId& d) {
    v.erase(std::remove(v.begin(), v.end(), d), v.end());
}

// The facts of a link the handlers need, read on the stack thread while the record is sure to
// be alive: a task may run after the record is gone.
LeConnectionManager::LinkFacts factsOf(OI_HCI_CONNECTION* link) {
    // With a null link the facts keep their defaults and the stack is not asked anything.
    LeConnectionManager::LinkFacts f;
    f.link = link;
    if (!link) return f;
    f.address = addressOf(link->le.leAddress);
    f.slave = LE_GAP_IsSlave(link) != FALSE;
    f.interval = LE_GAP_GetInterval(link);
    f.latency = LE_GAP_GetLatency(link);
    f.timeout = LE_GAP_GetSupervisionTimeout(link);
    f.lmHandle = link->lmHandle;
    return f;
}

// The task runs later on the LE queue without lock_, so each handler takes the mutex itself, as do
// the lambdas below that call connectNext or connectionRequested directly.
void post(std::function<void(LeConnectionManager*)> f) {
    lowEnergyQueue().async([f] { f(LeConnectionManager::instance()); });
}

// These entries must not take lock_. The manager calls into the stack while holding lock_, so a
// callback waiting for lock_ under the stack lock could deadlock. They copy values and post
// instead.
const LE_GAP_CALLBACKS kGapTable = {
    [](const OI_UINT8* address7, OI_HCI_CONNECTION* link, OI_STATUS status) {
        // A failed attempt may have no usable link record, so the link is read only on success.
        // The address comes from the callback's own argument when there is one, which lets the
        // handler name the device even after a failure.
        LeConnectionManager::LinkFacts f = factsOf(status == OI_OK ? link : nullptr);
        if (address7) f.address = addressOf(address7);
        f.link = link;
        post([f, status](LeConnectionManager* m) { m->connectionComplete(f, status); });
    },
    [](OI_HCI_CONNECTION* link, OI_STATUS reason) {
        // The pointer serves the handler as a key to match against connected_ and as a value to
        // log. It is not dereferenced there, since the record may be gone by then, and the handle
        // is copied here for the same reason.
        LeConnectionManager::LinkFacts f;
        f.link = link;
        f.lmHandle = link ? link->lmHandle : 0;
        post([f, reason](LeConnectionManager* m) { m->disconnectionComplete(f, reason); });
    },
    [](OI_STATUS status) { post([status](LeConnectionManager* m) { m->connectionCancelComplete(status); }); },
    // Parameter updates reach the apps through the daemon core's own registration; here they
    // keep the controller's prioritisation threshold in step.
    [](OI_HCI_CONNECTION* link, OI_UINT16 interval, OI_UINT16 latency, OI_UINT16 timeout, OI_UINT16) {
        post([=](LeConnectionManager* m) { m->connectionUpdated(link, interval, latency, timeout); });
    },
    [](OI_HCI_CONNECTION* link, OI_STATUS status) {
        LeConnectionManager::LinkFacts f = factsOf(link);
        post([f, status](LeConnectionManager* m) { m->linkReady(f, status); });
    },
};

// Reads the address at once and posts a copy, so the task works with the address as it was at the
// time of the change.
void addressChanged() {
    OI_UINT8 current[OI_LE_ADDR_SIZE];
    LE_GAP_GetLocalAddress(current);
    LeDeviceAddress a = addressOf(current);
    post([a](LeConnectionManager* m) { m->localAddressChanged(a); });
}

void rssiRead(OI_STATUS status, OI_HCI_CONNECTION* link, OI_INT8 value) {
    post([=](LeConnectionManager* m) { m->rssiComplete(link, status, value); });
}

void parameterRequested(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 min, OI_UINT16 max,
                        OI_UINT16 latency, OI_UINT16 timeout) {
    post([=](LeConnectionManager* m) { m->parameterRequest(link, identifier, min, max, latency, timeout); });
}

// The wait gives up lock_, a recursive mutex. std::condition_variable accepts only a lock on
// std::mutex, hence the _any variant.
std::condition_variable_any& disconnectedCondition() {
    static std::condition_variable_any c;
    return c;
}

// Intervals are in milliseconds and are converted to 1.25 ms units when applied. The event length
// is passed as both the minimum and the maximum.
struct Preset {
    const char* name;
    float minMs, maxMs;
    uint16_t latency, eventLength;
};
const Preset kPresets[] = {
    {"larvek", 30, 30, 0, 8},    {"tessary", 15, 15, 0, 6}, {"fennix-upgrade", 60, 60, 5, 12},
    {"fennix", 20, 30, 5, 12},   {"midi", 15, 15, 0, 6},    {"low", 10, 30, 0, 12},
    {"medium", 100, 130, 1, 12}, {"high", 290, 320, 1, 12},
};
// Maps the latency numbers -5 to 2 onto table positions 0 to 7: -5 is "larvek", -1 is "midi", 0 is
// "low" and 2 is "high". Reordering kPresets changes what callers get. A number outside the range
// gives null.
const Preset* presetOf(int latency) {
    return latency >= -5 && latency <= 2 ? &kPresets[latency + 5] : nullptr;
}

}  // namespace

// Allocated once and not deleted, so posted tasks and timers that look it up find it for the whole
// life of the process.
LeConnectionManager* LeConnectionManager::instance() {
    static LeConnectionManager* m = new LeConnectionManager();
    return m;
}

// The stack manager's calls to stackWillStart, stackDidStart and stackWillStop reach this object
// through this registration. Until stackDidStart, connection requests gather in overflow_.
void LeConnectionManager::init() {
    StackManager::instance()->addListener(this);
}

// ---- Queries ------------------------------------------------------------------------------

bool LeConnectionManager::isPending(const LeDeviceId& d) const {
    // A device is wanted while it is in one of these three lists. The caller must hold lock_.
    // pendingRemovals_ does not count, so a device waiting to be removed is still pending through
    // connecting_.
    return contains(connecting_, d) || contains(overflow_, d) || contains(pendingAdds_, d);
}

bool LeConnectionManager::isDisconnecting(const LeDeviceId& d) const {
    return contains(disconnecting_, d);
}

bool LeConnectionManager::isConnected(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return connected_.count(device) != 0;
}

// Asks the stack for its current ready state rather than using the flag kept in Link. linkOf gives
// up the mutex before returning, so the link can end in between; LE_GAP_IsLeLink is asked before
// the record is read.
bool LeConnectionManager::isConnectionReady(const LeDeviceId& device) {
    OI_HCI_CONNECTION* link = linkOf(device);
    if (!link) return false;
    std::lock_guard<std::recursive_mutex> g(lock_);
    StackLockGuard stack;
    return LE_GAP_IsLeLink(link) && link->le.readyState == LE_GAP_READY_IDLE;
}

// The link check comes first in the condition, so a handle whose link has ended is not handed to
// the security call. A device without a connection counts as not encrypted.
bool LeConnectionManager::isLinkEncrypted(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = connected_.find(device);
    if (it == connected_.end()) return false;
    StackLockGuard stack;
    return LE_GAP_IsLeLink(it->second.handle) && LE_Security_IsEncrypted(it->second.handle) != FALSE;
}

bool LeConnectionManager::hasCompanionPeerWithVersion(const LeDeviceId& device) {
    OI_HCI_CONNECTION* link = linkOf(device);
    if (!link) return false;
    StackLockGuard stack;
    return CL_PeerHasVersion(link) != FALSE;
}

std::vector<LeDeviceId> LeConnectionManager::getConnectedDevices() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<LeDeviceId> out;
    for (const auto& [d, l] : connected_) out.push_back(d);
    return out;
}

// The order is the controller's list first, then the overflow, then the devices waiting for a
// cancellation.
std::vector<LeDeviceId> LeConnectionManager::getPendingDevices() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<LeDeviceId> out = connecting_;
    out.insert(out.end(), overflow_.begin(), overflow_.end());
    out.insert(out.end(), pendingAdds_.begin(), pendingAdds_.end());
    return out;
}

// Parameter records outlive both a disconnection and a stack stop, so a device that reconnects is
// still judged by its earlier record. This is what empties them.
void LeConnectionManager::forgetParameterRequestsForTesting() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    parameterRecords_.clear();
}

std::vector<LeDeviceId> LeConnectionManager::overflowDevices() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return overflow_;
}

// Returns 1 where we are the slave, 0 where we are the master, and 255 when the device is not
// connected.
uint8_t LeConnectionManager::getConnectionRole(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = connected_.find(device);
    if (it == connected_.end()) return 255;
    return it->second.slave ? 1 : 0;
}

OI_HCI_CONNECTION* LeConnectionManager::linkOf(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = connected_.find(device);
    return it == connected_.end() ? nullptr : it->second.handle;
}

// Compares pointers without reading through them, so it can be asked about a link that has already
// ended; the answer is then empty.
std::optional<LeDeviceId> LeConnectionManager::deviceForLink(const OI_HCI_CONNECTION* link) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& [d, l] : connected_)
        if (l.handle == link) return d;
    return std::nullopt;
}

std::optional<LeDeviceId> LeConnectionManager::deviceForAddress(const LeDeviceAddress& address) {
    {
        // Live links are searched first, by the address they came up with. The inner scope
        // releases lock_ before the device manager is asked, because that call may wait on its
        // databases.
        std::lock_guard<std::recursive_mutex> g(lock_);
        for (const auto& [d, l] : connected_)
            if (l.address == address) return d;
    }
    LeDeviceId d = leServices().devices->getDeviceForAddress(address, false, false);
    if (isZero(d)) return std::nullopt;
    return d;
}

LeDeviceAddress LeConnectionManager::localAddress() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return localAddress_;
}

LeConnectionManager::ControllerState LeConnectionManager::controllerState() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return state_;
}

void LeConnectionManager::setMaxWhiteListSizeForTesting(uint8_t size) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    maxWhiteListSize_ = size;
}

// ---- Listeners ----------------------------------------------------------------------------

void LeConnectionManager::notifyConnected(const LeDeviceId& device, int result) {
    // The caller must hold lock_, since connected_ is read for the count. The count is taken now
    // and carried by value because the root queue runs the task later, when the map may have
    // changed. A failed connection attempt also comes through here, with the stack's status as the
    // result.
    leConnectionListeners().notify([&](LeConnectionListener* l) { l->deviceConnected(device); });
    AppManager::instance()->connected(device, result);
    const int32_t count = static_cast<int32_t>(connected_.size());
    rootQueue().async([count] { DaemonCore::instance()->setLEConnectionCount(count); });
}

void LeConnectionManager::notifyDisconnected(const LeDeviceId& device, int result) {
    // Called after the device has left connected_, so the count posted to the daemon core no
    // longer includes it.
    leConnectionListeners().notify([&](LeConnectionListener* l) { l->deviceDisconnected(device, result); });
    AppManager::instance()->disconnected(device, result);
    const int32_t count = static_cast<int32_t>(connected_.size());
    rootQueue().async([count] { DaemonCore::instance()->setLEConnectionCount(count); });
}

// ---- Connect and disconnect ---------------------------------------------------------------

int LeConnectionManager::connect(const LeDeviceId& device) {
    // The device manager is asked before the mutex is taken: it may wait on its databases.
    const bool known = leServices().devices->isKnownDevice(device);
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::string id = idText(device);
    if (!known) {
        platform::log::logError(coreLog(), "Ignoring connection request for unknown device \"%{public}s\"",
                                id.c_str());
        return kUnknownDevice;
    }
    // A repeated request for a device already waiting succeeds without doing anything; it neither
    // queues the device twice nor extends the fast scan.
    if (isPending(device)) {
        platform::log::logDebug(coreLog(), "Already trying to connect device \"%s\"", id.c_str());
        return 0;
    }
    // The two refusals differ for the caller: a link being torn down gives kLeResultDisconnecting,
    // a link that stays up gives kLeResultAlreadyConnected.
    if (connected_.count(device)) {
        if (isDisconnecting(device)) {
            platform::log::logDefault(
                coreLog(), "Device \"%s\" as it is already connected and in the process of disconnecting",
                id.c_str());
            return kLeResultDisconnecting;
        }
        platform::log::logDebug(coreLog(), "Cannot connect device \"%s\" as it is already connected",
                                id.c_str());
        return kLeResultAlreadyConnected;
    }
    platform::log::logDefault(coreLog(), "current state when trying to connect %s(%d)", stateName(state_),
                              static_cast<int>(state_));
    bool startNow = false;
    // The controller does not accept white list changes while it is initiating from that list.
    // Idle and Cancelled can therefore add the device directly, while Connecting must cancel first
    // and Canceling must queue. Only Idle starts an attempt here; after a cancellation the restart
    // comes from connectionComplete.
    switch (state_) {
        case Idle:
            platform::log::logDebug(coreLog(), "Adding device to connecting list");
            addToWhiteList(device);
            startNow = true;
            break;
        case Connecting:
            platform::log::logDefault(coreLog(), "Lets wait for the controller, canceling");
            // The cancel must come before addPendingAdd, because cancelPendingConnections empties
            // pendingAdds_ and would drop the device. If the cancel fails, no completion will come
            // to apply the queued change, so the device is added at once.
            if (cancelPendingConnections() == OI_OK)
                addPendingAdd(device);
            else
                addToWhiteList(device);
            break;
        case Canceling:
            platform::log::logDebug(
                coreLog(),
                "will add the device to connecting list once we're done with the pending cancelation");
            addPendingAdd(device);
            break;
        case Cancelled:
            platform::log::logDebug(
                coreLog(),
                "adding the device to connecting list , will wait for cancelation to complete "
                "before trying to connect to it.");
            addToWhiteList(device);
            break;
    }
    // Posted even when no start is due, because the request must still set the fast scan deadline.
    // The attempt that follows the cancellation reads that deadline and so scans fast. The caller
    // gets its 0 before any of this has run.
    post([startNow](LeConnectionManager* m) {
        std::lock_guard<std::recursive_mutex> g(m->lock_);
        m->connectionRequested(startNow);
    });
    return 0;
}

void LeConnectionManager::connectionRequested(bool startNow) {
    // The deadline is set before connectNext, which uses it to choose the scan timing. The caller
    // must hold lock_.
    highPriorityScanDeadline_ = nowMs() + kHighPriorityScanMs;
    if (startNow) connectNext();
    // The generation is captured so that a timer armed before a stack stop does nothing after it.
    const uint64_t generation = generation_;
    lowEnergyQueue().asyncAfter(kHighPriorityScanMs, [generation] {
        LeConnectionManager::instance()->highPriorityScanTimer(generation);
    });
}

bool LeConnectionManager::highPriorityScanActive() const {
    // A deadline of zero means no fast scan has been asked for; without that test it would merely
    // look like one long expired.
    return highPriorityScanDeadline_ != 0 && nowMs() < highPriorityScanDeadline_;
}

void LeConnectionManager::highPriorityScanTimer(uint64_t generation) {
    // Requests at 0 s and 4 s put the deadline at 10 s. The first timer fires at 6 s, finds it
    // ahead and leaves the scan alone; the second, at 10 s, ends the fast scan.
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (generation != generation_) return;
    // Every request extends the deadline: the timer of an earlier one finds it still ahead.
    if (highPriorityScanDeadline_ != 0 && !highPriorityScanActive() && state_ == Connecting) {
        platform::log::logDefault(coreLog(), "Reducing connection timing after %d seconds",
                                  static_cast<int>(kHighPriorityScanMs / 1000));
        // This does not give up on the devices: connecting_ is kept. When the cancelled attempt
        // completes, connectNext starts again, and with the deadline passed it picks the slow
        // timing.
        cancelPendingConnections();
    }
}

// The AddToWhitelist and RemoveFromWhitelist lists exclude each other.
void LeConnectionManager::addPendingAdd(const LeDeviceId& device) {
    addPending(pendingAdds_, pendingRemovals_, device, "AddToWhitelist");
}

void LeConnectionManager::addPendingRemoval(const LeDeviceId& device) {
    addPending(pendingRemovals_, pendingAdds_, device, "RemoveFromWhitelist");
}

// The latest wish wins: the device leaves the opposite list before it joins this one. A device
// already in the list keeps its place.
void LeConnectionManager::addPending(std::vector<LeDeviceId>& into, std::vector<LeDeviceId>& other,
                                     const LeDeviceId& device, const char* name) {
    erase(other, device);
    if (contains(into, device)) return;
    platform::log::logDebug(coreLog(), "Adding \"%{public}s\" to %s list", idText(device).c_str(), name);
    into.push_back(device);
}

// Puts the device into the controller's list and connecting_, or into overflow_ when there is no
// room. It must not be called while an attempt is running. Callers make sure the device is not
// already pending, as there is no check for duplicates here.
void LeConnectionManager::addToWhiteList(const LeDeviceId& device) {
    const std::string id = idText(device);
    auto overflow = [&] {
        platform::log::logDefault(coreLog(), "Added device \"%{public}s\" to connection overflow list",
                                  id.c_str());
        overflow_.push_back(device);
    };
    // A connection asked for before the stack is up (a restored session's, say) waits with the
    // overflowed ones: the stack's start hands them to the controller's list.
    if (!stackStarted_) return overflow();
    // A size of 0 sets no limit of our own, and the stack's OI_STATUS_NO_RESOURCES then decides.
    // Either way the device is kept for later rather than refused.
    if (maxWhiteListSize_ != 0 && connecting_.size() >= maxWhiteListSize_) return overflow();
    LeDeviceAddress address;
    if (!leServices().devices->getAddress(device, address)) {
        platform::log::logError(coreLog(), "No address for device \"%{public}s\"", id.c_str());
        return;
    }
    OI_STATUS s;
    {
        // The stack lock covers just the stack call. The device manager is asked before it and
        // told after it, so it is not entered with the stack lock held.
        const auto bytes = bytesOf(address);
        StackLockGuard stack;
        s = LE_WhiteList_Add(bytes.data());
    }
    if (s == OI_STATUS_NO_RESOURCES) return overflow();
    if (s != OI_OK) {
        platform::log::logError(
            coreLog(), "Failed to add device \"%{public}s\" to whitelist with result %{bluetooth:OI_STATUS}u",
            id.c_str(), s);
        return;
    }
    platform::log::logDefault(coreLog(), "Added device \"%{public}s\" to connection whitelist", id.c_str());
    connecting_.push_back(device);
    leServices().devices->setConnecting(device, true);
}

// Also withdraws an add that was still queued. A device that was not in connecting_ stops there,
// so setConnecting(false) is sent only for devices that were in that list. Entries in overflow_
// are left alone. As with adding, no attempt may be running.
void LeConnectionManager::removeFromWhiteList(const LeDeviceId& device) {
    erase(pendingAdds_, device);
    if (!contains(connecting_, device)) return;
    erase(connecting_, device);
    platform::log::logDefault(coreLog(), "Removing device \"%{public}s\" from connection whitelist",
                              idText(device).c_str());
    LeDeviceAddress address;
    // Without an address the controller's entry cannot be named, but connecting_ and the device
    // manager are brought up to date all the same.
    if (leServices().devices->getAddress(device, address)) {
        const auto bytes = bytesOf(address);
        StackLockGuard stack;
        LE_WhiteList_Remove(bytes.data());
    }
    leServices().devices->setConnecting(device, false);
}

// OI_OK means a cancellation is now under way: the state is Canceling and white list changes must
// be queued until it ends. Any other result leaves the state as it was, and no completion should
// be waited for. The devices in connecting_ stay wanted in both cases.
OI_STATUS LeConnectionManager::cancelPendingConnections() {
    // Cleared even when the cancel then fails or there is nothing to cancel, so callers queue new
    // adds after this call, not before it.
    pendingAdds_.clear();
    if (connecting_.empty()) return OI_STATUS_INVALID_STATE;
    platform::log::logDebug(coreLog(), "Canceling %d pending %s", static_cast<int>(connecting_.size()),
                            connecting_.size() <= 1 ? "connection" : "connections");
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = LE_GAP_CancelConnect();
    }
    if (s == OI_OK) {
        setState(Canceling);
    } else {
        // Nothing to cancel (or the controller is dumping its core): the state stays, and the
        // caller takes the device on directly.
        platform::log::logError(coreLog(),
                                "Failed to cancel connection(s) with result %{bluetooth:OI_STATUS}u", s);
    }
    return s;
}

void LeConnectionManager::connectionCancelComplete(OI_STATUS status) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A late or repeated event must not disturb a newer attempt, so it counts only while a
    // cancellation is being waited for.
    if (state_ != Canceling) {
        platform::log::logFault(coreLog(), "Got a connection cancel complete event in wrong state %s(%d)",
                                stateName(state_), static_cast<int>(state_));
        return;
    }
    if (status == OI_OK) {
        platform::log::logDebug(coreLog(), "Pending connection(s) canceled successfully");
        // The attempt is not over yet: a connection complete with an error still follows.
        // connectionComplete recognises it by this state, applies the queued changes and starts
        // again.
        setState(Cancelled);
        return;
    }
    platform::log::logError(
        coreLog(), "Failed to cancel pending connection(s) with result %{bluetooth:OI_STATUS}u", status);
    setState(Idle);
    connectNext();
}

// The caller must hold lock_. The assertion is judged again only on a change of state. It has no
// timer of its own; when the fast scan runs out, the move to Canceling is what releases it.
void LeConnectionManager::setState(ControllerState state) {
    // The fast scan of a fresh request keeps the system awake; the slow one that follows does not.
    if (state == Idle || !highPriorityScanActive())
        highPriorityScanAssertion_.reset();
    else if (!highPriorityScanAssertion_)
        highPriorityScanAssertion_ = IdleSleepAssertion::create(kHighPriorityScanAssertion);
    platform::log::logDefault(coreLog(), "Setting new connection state %s(%d) --> %s(%d)", stateName(state_),
                              static_cast<int>(state_), stateName(state), static_cast<int>(state));
    state_ = state;
}

// Starts an attempt for what is in connecting_, provided the controller has room and the state is
// Idle. Callers hold lock_, and they set Idle and apply queued list changes before calling. An
// empty list is tested before the state, so it brings the manager back to Idle from wherever it
// was.
void LeConnectionManager::connectNext() {
    if (controllerListFull_) {
        platform::log::logDefault(
            coreLog(), "Controller Connection List is full, waiting for something to disconnect first");
        return;
    }
    if (connecting_.empty()) {
        platform::log::logDefault(coreLog(), "Connection list empty, skipping");
        highPriorityScanDeadline_ = 0;
        setState(Idle);
        return;
    }
    if (state_ != Idle) {
        platform::log::logDefault(coreLog(), "Busy doing something else %s(%d).", stateName(state_),
                                  static_cast<int>(state_));
        return;
    }
    // Continuous scanning for a while after a request, then a 300 ms interval with the short
    // window (the screen and power source are not known to this manager).
    const bool fast = highPriorityScanActive();
    // Scan times are in units of 0.625 ms. Fast is 0x30 for both, 48 units or 30 ms, so the radio
    // listens without a gap. Slow is 0x1E0, 480 units or 300 ms, with a window of 0x14, 20 units
    // or 12.5 ms, about 4 percent of the time.
    const OI_UINT16 interval = fast ? 0x30 : 0x1E0, window = fast ? 0x30 : 0x14;
    platform::log::logDebug(coreLog(), "Next connection parameters are: window - 0x%x, interval - 0x%x",
                            window, interval);
    platform::log::logDefault(coreLog(), "Starting auto connection for %lu devices",
                              static_cast<unsigned long>(connecting_.size()));
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = LE_GAP_StartAutoConnect(interval, window);
    }
    if (s == OI_OK) {
        setState(Connecting);
        return;
    }
    platform::log::logError(coreLog(), "Failed to start %s connection with result %{bluetooth:OI_STATUS}u",
                            "auto", s);
    // This one failure restarts the daemon. For other errors the attempt is abandoned and each
    // waiting device is told, as below.
    if (s == OI_DEVMGR_CONNECTION_LIST_FULL) {
        restartDaemon(s);
        return;
    }
    {
        StackLockGuard stack;
        LE_WhiteList_Clear();
        LE_GAP_CancelConnect();
    }
    // connecting_ is emptied before anyone is told, so the devices no longer count as pending and
    // the loop runs over its own copy, even if a listener asks for a new connection.
    const std::vector<LeDeviceId> failed = std::exchange(connecting_, {});
    for (const LeDeviceId& d : failed) notifyConnected(d, static_cast<int>(s));
    setState(Idle);
}

// Call this once the controller has stopped initiating and before connectNext. Removals go first,
// so the room they free is there for the adds. Each list is taken out whole, because the calls in
// the loops change the members.
void LeConnectionManager::applyPendingWhiteListChanges() {
    for (const LeDeviceId& d : std::exchange(pendingRemovals_, {})) {
        platform::log::logDefault(coreLog(), "trying to remove \"%{public}s\" from connecting list",
                                  idText(d).c_str());
        removeFromWhiteList(d);
    }
    for (const LeDeviceId& d : std::exchange(pendingAdds_, {})) {
        platform::log::logDefault(coreLog(), "trying to add \"%{public}s\" to the connecting list",
                                  idText(d).c_str());
        addToWhiteList(d);
    }
}

// Oldest first. The device is then in no list, so the caller must put it somewhere at once: into
// the white list or, during a cancellation, into pendingAdds_.
std::optional<LeDeviceId> LeConnectionManager::takeFirstOverflowed() {
    if (overflow_.empty()) return std::nullopt;
    LeDeviceId d = overflow_.front();
    overflow_.erase(overflow_.begin());
    platform::log::logDebug(coreLog(),
                            "Moving device \"%{public}s\" off of the overflow list now that there's room",
                            idText(d).c_str());
    return d;
}

void LeConnectionManager::connectionComplete(const LinkFacts& f, OI_STATUS status) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A completion posted before a stop may run after it, when the lists and the state have been
    // reset. It is dropped.
    if (!stackStarted_) return;
    const bool incoming = f.slave;
    // Must be tested before the other errors: in Cancelled a failure is the expected end of our
    // own cancellation, not a failed connection. If the link came up before the cancel took
    // effect, the status is OI_OK and it is handled as a normal connection.
    if (status != OI_OK && state_ == Cancelled) {
        platform::log::logDebug(
            coreLog(),
            "Received connection complete event after successful cancellation. Parsing pending "
            "operations and processing pending connections");
        // The order matters: the list is changed while nothing is running, then Idle is set
        // because connectNext refuses to start in any other state.
        applyPendingWhiteListChanges();
        setState(Idle);
        connectNext();
        return;
    }
    if (status == OI_HCIERR_MAX_NUM_OF_CONNECTIONS) {
        platform::log::logError(coreLog(),
                                "Controller is too busy, we need to wait until something disconnects.");
        // connecting_ is kept, and connectNext refuses to start while this is set. The next
        // disconnection of a known device clears it and tries again.
        controllerListFull_ = true;
        setState(Idle);
        return;
    }
    if (status == OI_HCIERR_ACL_CONNECTION_ALREADY_EXISTS) {
        LeDeviceId d = leServices().devices->getDeviceForAddress(f.address, true, false);
        if (isZero(d)) {
            platform::log::logFault(coreLog(), "We may have an un-tracked connection to an address :(");
            return;
        }
        platform::log::logFault(coreLog(), "Already have a connection to device \"%{public}s\"",
                                idText(d).c_str());
        // The device is connected already, so its place in the white list is given to the longest
        // waiting overflowed device.
        if (isPending(d)) {
            removeFromWhiteList(d);
            if (auto next = takeFirstOverflowed()) addToWhiteList(*next);
        }
        // Restart only if this event ended a running attempt. In Canceling the cancellation still
        // has its own events to come, and they do the restart.
        if (state_ == Connecting) {
            setState(Idle);
            applyPendingWhiteListChanges();
            connectNext();
        }
        return;
    }
    if (status != OI_OK) {
        platform::log::logDefault(
            coreLog(), "Failed to connect to a device with result %{bluetooth:OI_STATUS}u", status);
        setState(Idle);
        applyPendingWhiteListChanges();
        connectNext();
        return;
    }
    const LeDeviceId device = leServices().devices->getDeviceForAddress(f.address, true, false);
    // The link is refused before it enters connected_, so its later disconnection finds no device
    // and is only logged.
    if (isZero(device)) {
        platform::log::logFault(
            coreLog(), "We may have an un-tracked connection to an address :( Sadly, we say goodbye.");
        setState(Idle);
        const auto bytes = bytesOf(f.address);
        StackLockGuard stack;
        LE_GAP_DisconnectAddress(bytes.data());
        return;
    }
    const std::string id = idText(device);
    platform::log::logDefault(
        coreLog(),
        "%s connection %s device \"%{public}s\" with handle:%p was successful with connection "
        "interval %d",
        incoming ? "Incoming" : "Outgoing", incoming ? "from" : "to", id.c_str(), static_cast<void*>(f.link),
        f.interval);
    bool continueAfter = false;
    if (isPending(device)) {
        // A link the peer opened does not end our own attempt, which is still running from the
        // white list. It must be cancelled before the device can be taken out, so the removal is
        // queued.
        if (incoming) {
            platform::log::logDefault(coreLog(), "Canceling outgoing connection to same device");
            if (cancelPendingConnections() == OI_OK) {
                platform::log::logDefault(coreLog(),
                                          "Canceled pending connection succesfully, waiting for event");
                addPendingRemoval(device);
            } else {
                platform::log::logDefault(coreLog(), "No pending event.");
                removeFromWhiteList(device);
            }
        } else {
            // Our attempt ended by connecting, so the list can be edited at once. The next start
            // waits for continueAfter, after the link has been recorded and the apps told.
            removeFromWhiteList(device);
            setState(Idle);
            continueAfter = true;
        }
        if (auto next = takeFirstOverflowed()) {
            // Depends on whether the incoming branch has just begun a cancellation. During one the
            // list must not be touched, and the add comes after the cancel, which would have
            // cleared it.
            if (state_ == Canceling)
                addPendingAdd(*next);
            else
                addToWhiteList(*next);
        }
    } else if (!incoming) {
        // An outgoing link nobody wants any more (its device left the white list while the
        // procedure ended): it is taken down rather than the daemon restarted.
        platform::log::logFault(
            coreLog(), "Outgoing connection to device \"%{public}s\" that was not pending", id.c_str());
        // Marking it here sends the link into the disconnecting branch below, so the apps are not
        // told of a connection they did not ask for.
        if (!isDisconnecting(device)) disconnecting_.push_back(device);
        setState(Idle);
        continueAfter = true;
    }
    // Linked devices are never evicted from memory, and their connected position is what the
    // other-devices table keeps longest.
    leServices().devices->setLastConnectionTime(device, true);
    leServices().devices->setConnected(device, true);
    leServices().devices->setLocalCentral(device, !incoming);
    // The address the link came up with is kept here so that deviceForAddress can match it without
    // the device manager. ready stays false until linkReady reports success.
    Link& link = connected_[device];
    link.handle = f.link;
    link.lmHandle = f.lmHandle;
    link.address = f.address;
    link.slave = incoming;
    link.ready = false;
    applyPrioritizationThreshold("Connection Complete", device, f.lmHandle, f.interval, f.timeout);
    // True for an unwanted outgoing link, and for a device whose disconnect was asked for when its
    // attempt could not be cancelled. The mark stays until disconnectionComplete removes it.
    if (isDisconnecting(device)) {
        platform::log::logDebug(coreLog(), "Disconnecting connected device \"%{public}s\"", id.c_str());
        StackLockGuard stack;
        // This runs later than the stack's callback, so the link may already have ended; its
        // disconnection is then handled by its own event.
        if (LE_GAP_IsLeLink(f.link)) LE_GAP_Disconnect(f.link);
    } else {
        notifyConnected(device, 0);
    }
    if (continueAfter) {
        applyPendingWhiteListChanges();
        connectNext();
    }
}

// Answers from the present state and leaves the work to the LE queue. A repeated request for a
// device already going down returns 0. The same call serves to withdraw a connection that has not
// come up yet.
int LeConnectionManager::disconnect(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::string id = idText(device);
    if (isDisconnecting(device)) {
        platform::log::logDebug(coreLog(), "Already trying to disconnect device \"%s\"", id.c_str());
        return 0;
    }
    if (!isPending(device) && !connected_.count(device)) {
        platform::log::logDebug(
            coreLog(), "Cannot disconnect device \"%s\" as it is not connecting or connected!", id.c_str());
        return kLeResultNotConnected;
    }
    post([device](LeConnectionManager* m) { m->disconnectTask(device); });
    return 0;
}

// Checks the state again, since things may have changed between the request and this task: the
// device may have connected, dropped or been taken off a list.
void LeConnectionManager::disconnectTask(const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::string id = idText(device);
    if (isDisconnecting(device)) {
        platform::log::logDebug(coreLog(), "Device \"%{public}s\" is already disconnecting", id.c_str());
        return;
    }
    auto it = connected_.find(device);
    if (it != connected_.end()) {
        platform::log::logDebug(coreLog(), "Disconnecting connected device \"%{public}s\"", id.c_str());
        // Marked before the stack is asked, so connect refuses the device and a second disconnect
        // does nothing until disconnectionComplete clears the mark.
        disconnecting_.push_back(device);
        StackLockGuard stack;
        if (LE_GAP_IsLeLink(it->second.handle)) LE_GAP_Disconnect(it->second.handle);
        return;
    }
    // An overflowed device has not reached the controller, so forgetting it is enough and no
    // cancellation is needed.
    if (contains(overflow_, device)) {
        erase(overflow_, device);
        platform::log::logDebug(coreLog(), "Removing device \"%{public}s\" from connection overflow list",
                                id.c_str());
        return;
    }
    if (!isPending(device)) {
        platform::log::logError(coreLog(), "Device \"%{public}s\" is not connected nor pending connection",
                                id.c_str());
        return;
    }
    platform::log::logDebug(coreLog(), "\"Disconnecting\" pending device \"%{public}s\"", id.c_str());
    // The mirror of the switch in connect: edit the list directly when nothing is running, queue
    // the removal during a cancellation, and cancel first when an attempt is running.
    switch (state_) {
        case Idle:
        case Cancelled:
            removeFromWhiteList(device);
            break;
        case Canceling:
            addPendingRemoval(device);
            break;
        case Connecting:
            platform::log::logDefault(coreLog(),
                                      "canceling, waiting for controller before removing from whitelist");
            if (cancelPendingConnections() == OI_OK) {
                addPendingRemoval(device);
            } else {
                // Should the connection beat the cancellation, it is dropped as it comes up.
                disconnecting_.push_back(device);
            }
            break;
    }
}

void LeConnectionManager::disconnectionComplete(const LinkFacts& f, OI_STATUS reason) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // What follows a disconnection (reconnections, the apps' reactions) gets a few seconds awake.
    std::shared_ptr<IdleSleepAssertion> awake = IdleSleepAssertion::create(kDisconnectionAssertion);
    // The empty task holds the last reference, so the assertion is released when the queue drops
    // it after three seconds. This also covers the early return for an unknown link.
    lowEnergyQueue().asyncAfter(kDisconnectionHoldMs, [awake] {});
    auto it = std::find_if(connected_.begin(), connected_.end(),
                           [&](const auto& e) { return e.second.handle == f.link; });
    if (it == connected_.end()) {
        platform::log::logError(
            coreLog(),
            "Unable to find connected device for HCI handle %p lmhandle 0x%4x, most likely because "
            "the device probably had a bad address and we ignored it when it connected.",
            static_cast<void*>(f.link), f.lmHandle);
        return;
    }
    // Copied because erasing the entry below ends the life of the key that it refers to.
    const LeDeviceId device = it->first;
    leServices().devices->setLastConnectionTime(device, false);
    connected_.erase(it);
    erase(disconnecting_, device);
    leServices().devices->setConnected(device, false);
    // Sessions still waiting for a reading get no RSSI answer; they learn of the disconnection
    // instead. A hold timer still running finds no entry and ends.
    rssiRequests_.erase(device);
    const std::string id = idText(device);
    // Listeners and the application manager get the daemon's own number, not the stack's reason: 0
    // for a local disconnect, 313 for a remote one, 307 for a timeout and 305 for a link that
    // failed to be established. A reset and any other reason share 1 and differ only in the log.
    int result;
    switch (reason) {
        case OI_OK:
        case OI_HCIERR_CONNECTION_TERMINATED_LOCALLY:
            platform::log::logDefault(
                coreLog(), "Disconnected from device \"%{public}s\" successfully (locally-initiated)",
                id.c_str());
            result = 0;
            break;
        case OI_HCIERR_OTHER_END_USER_DISCONNECT:
            platform::log::logDefault(
                coreLog(), "Disconnected from device \"%{public}s\" successfully (remotely-initiated)",
                id.c_str());
            result = 313;
            break;
        case OI_HCIERR_CONNECTION_TIMEOUT:
            platform::log::logError(coreLog(), "Connection timed out to device \"%{public}s\"", id.c_str());
            result = 307;
            break;
        case OI_HCIERR_CONNECTION_FAILED_TO_BE_ESTABLISHED:
            platform::log::logError(coreLog(), "Connection failed to device \"%{public}s\"", id.c_str());
            result = 305;
            break;
        case OI_STATUS_RESET_IN_PROGRESS:
            platform::log::logError(
                coreLog(), "Disconnected from device \"%{public}s\" due to hardware reset", id.c_str());
            result = 1;
            break;
        default:
            platform::log::logError(
                coreLog(),
                "Disconnected unexpectedly from device \"%{public}s\" with error %{bluetooth:OI_STATUS}u",
                id.c_str(), reason);
            result = 1;
            break;
    }
    notifyDisconnected(device, result);
    // The devices that met a full controller are still in connecting_, so one retry serves them
    // all. The flag must be cleared first, or connectNext would refuse again.
    if (controllerListFull_) {
        platform::log::logDefault(coreLog(),
                                  "Controller is now free to handle another connection, retrying.");
        controllerListFull_ = false;
        post([](LeConnectionManager* m) {
            std::lock_guard<std::recursive_mutex> g(m->lock_);
            m->connectNext();
        });
    }
}

// ---- Link services ------------------------------------------------------------------------

void LeConnectionManager::linkReady(const LinkFacts& f, OI_STATUS status) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = std::find_if(connected_.begin(), connected_.end(),
                           [&](const auto& e) { return e.second.handle == f.link; });
    if (it == connected_.end()) {
        platform::log::logError(coreLog(), "Unable to find connected device for HCI handle %p",
                                static_cast<void*>(f.link));
        return;
    }
    const LeDeviceId device = it->first;
    // LE_LENGTH_ALREADY_BEST_FIT means there was nothing to improve, so it counts as success and
    // the apps receive 0 for it.
    const bool failed = status != OI_OK && status != LE_LENGTH_ALREADY_BEST_FIT;
    if (failed)
        platform::log::logError(coreLog(),
                                "Le link \"%{public}s\" is ready with error %{bluetooth:OI_STATUS}u",
                                idText(device).c_str(), status);
    else
        platform::log::logDefault(coreLog(),
                                  "Le link \"%{public}s\" is ready with status %{bluetooth:OI_STATUS}u",
                                  idText(device).c_str(), status);
    it->second.ready = !failed;
    AppManager::instance()->linkReady(device, failed ? static_cast<int>(status) : 0);
    // Sent after a failure too, with the values read when the stack reported the link, not when
    // this task runs.
    AppManager::instance()->connectionParametersUpdated(device, f.interval, f.latency, f.timeout);
}

int LeConnectionManager::requestRssi(Session* session, const LeDeviceId& device, bool quick) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!connected_.count(device)) return kLeResultNotConnected;
    auto it = rssiRequests_.find(device);
    // An entry in rssiRequests_ has two meanings: with sessions in it they are waiting for an
    // answer, and empty it marks the hold after one. An ordinary request that finds an entry joins
    // it without a new read; quick always sends one. If the read cannot be sent, the session is
    // not entered.
    if (it == rssiRequests_.end() || quick) {
        if (!readRssi(device)) return kReadNotSent;
        rssiRequests_[device].insert(session);
        return 0;
    }
    it->second.insert(session);
    return 0;
}

// The caller must hold lock_ and have checked that the device is connected, as at() throws for an
// unknown key.
bool LeConnectionManager::readRssi(const LeDeviceId& device) {
    OI_HCI_CONNECTION* link = connected_.at(device).handle;
    StackLockGuard stack;
    return LE_GAP_IsLeLink(link) && OI_HCI_ReadRSSI(rssiRead, link) == OI_OK;
}

void LeConnectionManager::rssiComplete(OI_HCI_CONNECTION* link, OI_STATUS status, int8_t rssi) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = std::find_if(connected_.begin(), connected_.end(),
                           [&](const auto& e) { return e.second.handle == link; });
    if (it == connected_.end()) {
        platform::log::logError(coreLog(), "Unable to find device for HCI handle %p",
                                static_cast<void*>(link));
        return;
    }
    const LeDeviceId device = it->first;
    auto r = rssiRequests_.find(device);
    if (r == rssiRequests_.end()) {
        platform::log::logError(coreLog(), "Unable to find a listener for device \"%{public}s\"",
                                idText(device).c_str());
        return;
    }
    // Takes the sessions but leaves the empty entry behind, which is what makes later requests
    // wait out the hold. For an answer at 0 ms and a request at 300 ms, the session joins the
    // entry and is served by a new read at 1000 ms.
    const std::set<Session*> waiting = std::exchange(r->second, {});
    const uint64_t generation = generation_;
    lowEnergyQueue().asyncAfter(kRssiHoldMs, [device, generation] {
        LeConnectionManager::instance()->rssiHoldTimer(device, generation);
    });
    // 127 is the controller's "not available".
    const bool failed = status != OI_OK || rssi == 127;
    // The marker 127 is replaced by 0 so it cannot pass for a reading, and the result becomes 1.
    // With a failed status the value is passed on as it came and the status is the result.
    const int8_t value = status == OI_OK && rssi == 127 ? 0 : rssi;
    const int result = failed ? (status != OI_OK ? static_cast<int>(status) : 1) : 0;
    for (Session* s : waiting) AppManager::instance()->rssiResult(s, device, value, result);
}

void LeConnectionManager::rssiHoldTimer(const LeDeviceId& device, uint64_t generation) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (generation != generation_) return;
    auto it = rssiRequests_.find(device);
    if (it == rssiRequests_.end()) return;
    // Nobody asked during the hold, so the entry goes and the next request reads at once.
    if (it->second.empty()) {
        rssiRequests_.erase(it);
        return;
    }
    // Sessions asked during the hold: one read serves them all. A failed read leaves them
    // waiting until the link goes.
    if (connected_.count(device)) readRssi(device);
}

// The stack takes a plain function, so the session travels as its context pointer rather than as a
// capture. 0 means the request was taken; the times come later through timeSyncResult.
int LeConnectionManager::requestTimeSync(Session* session, const LeDeviceId& device) {
    OI_HCI_CONNECTION* link = linkOf(device);
    if (!link) return kLeResultNotConnected;
    StackLockGuard stack;
    // Delivered on the LE queue to the session that asked, while the link is still up.
    const OI_STATUS s = CL_RequestTimeSync(
        link,
        [](OI_HCI_CONNECTION* connection, OI_UINT32 t1h, OI_UINT32 t1l, OI_UINT32 rxh, OI_UINT32 rxl, OI_UINT32 m1h,
           OI_UINT32 m1l, OI_UINT32 ch, OI_UINT32 cl, OI_INT32 gmt, void* context) {
            // The cast comes before the shift, as shifting a 32-bit value by 32 is undefined. A
            // high word of 1 with a low word of 5 gives 4294967301.
            auto wide = [](OI_UINT32 high, OI_UINT32 low) { return (static_cast<uint64_t>(high) << 32) | low; };
            AppManager::TimeSyncData data;
            data.timeOfDay = wide(t1h, t1l);
            data.localReferenceTime = wide(rxh, rxl);
            data.remoteReferenceTime = wide(m1h, m1l);
            data.timeToSend = wide(ch, cl);
            data.gmtDelta = gmt;
            Session* requester = static_cast<Session*>(context);
            // Finding the device needs lock_, which must not be taken in a stack callback. If the
            // link has left connected_ by the time the task runs, the answer is dropped.
            lowEnergyQueue().async([connection, data, requester] {
                platform::log::logDefault(coreLog(), "Time sync received, correction %llu ns, GMT offset %d",
                                          static_cast<unsigned long long>(data.timeToSend),
                                          static_cast<int>(data.gmtDelta));
                std::optional<LeDeviceId> device = LeConnectionManager::instance()->deviceForLink(connection);
                if (device) AppManager::instance()->timeSyncResult(requester, *device, 0, data);
            });
        },
        session);
    // Other stack errors become 1. A request already pending gives 10 and an invalid handle 409.
    return s == OI_OK ? 0 : s == OI_STATUS_PENDING ? 10 : s == OI_STATUS_INVALID_HANDLE ? 409 : 1;
}

void LeConnectionManager::setConnectionLatency(const LeDeviceId& device, int latency, bool fromPeripheral) {
    (void)applyLatencyPreset(device, latency, fromPeripheral);
}

// Returns 3 for an unknown preset or a device that is not connected, 903 when the stack refuses,
// and 0 when the update was sent. 0 also comes back when the link's role does not match the
// request, in which case nothing is changed.
int LeConnectionManager::applyLatencyPreset(const LeDeviceId& device, int latency, bool peripheralOnly) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const Preset* p = presetOf(latency);
    const std::string id = idText(device);
    platform::log::logDefault(coreLog(), "setConnectionLatency %{public}s to device \"%s\"",
                              p ? p->name : "unknown", id.c_str());
    auto it = connected_.find(device);
    if (it == connected_.end()) {
        platform::log::logError(coreLog(),
                                "Failed to set connection interval for device \"%s\" as it isn't connected",
                                id.c_str());
        return 3;
    }
    if (!p) {
        platform::log::logError(coreLog(), "Unknown connection latency");
        return 3;
    }
    // A peripheral's request applies to links where we are the slave, anyone else's to ours as
    // master.
    if (peripheralOnly != it->second.slave) return 0;
    platform::log::logDefault(coreLog(), "Setting connection latency to \"%{public}s\" for device \"%s\"",
                              p->name, id.c_str());
    // Written before the stack is asked and kept if the update fails. From then on the peer's own
    // parameter requests are judged against it. A pairs value set earlier by a profile is
    // preserved; 6 is the default for a new record.
    ParameterRecord& record = parameterRecords_[device];
    record.minIntervalMs = p->minMs;
    record.preferredIntervalMs = p->maxMs;
    if (record.pairs == 0) record.pairs = 6;
    // Converts to units of 1.25 ms: "fennix", 20 to 30 ms, becomes 16 to 24. The timeout passed
    // below, 200, is in units of 10 ms, the 2000 ms shown in the log.
    const OI_UINT16 minimum = static_cast<OI_UINT16>(p->minMs / 1.25f),
                    maximum = static_cast<OI_UINT16>(p->maxMs / 1.25f);
    OI_STATUS s = OI_STATUS_NOT_CONNECTED;
    {
        StackLockGuard stack;
        if (LE_GAP_IsLeLink(it->second.handle))
            s = LE_GAP_UpdateConnectionParameters(it->second.handle, minimum, maximum, p->latency, 200,
                                                  p->eventLength, p->eventLength);
    }
    if (s != OI_OK) {
        platform::log::logError(
            coreLog(),
            "Failed to update connection parameters with interval=(%d/%d) slaveLatency=%d, "
            "timeout=%d, status=%{bluetooth:OI_STATUS}u",
            minimum, maximum, p->latency, 2000, s);
        return 903;
    }
    return 0;
}

void LeConnectionManager::updateConnectionParameters(const LeDeviceId& device,
                                                     const LeConnectionParameters& p) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Zero in one of these fields means there is no usable request, and nothing is recorded.
    if (p.minInterval == 0 || p.maxInterval == 0 || p.timeout == 0) return;
    auto it = connected_.find(device);
    if (it == connected_.end()) return;
    // Replaces the whole record, including what a latency preset left. A device that is not
    // connected has already returned, so its earlier record is untouched.
    parameterRecords_[device] = ParameterRecord{p.minInterval, p.preferredInterval, p.pairs};
    platform::log::logDefault(
        coreLog(),
        "Got a profile request to update parameters to %dms->%dms, %d pairs, %d latency, and %d "
        "timeout",
        static_cast<int>(p.minInterval), static_cast<int>(p.maxInterval), p.pairs, p.preferredSlaveLatency,
        p.timeout);
    // Stays at this value if the link has ended and the stack is not called, so that case is
    // logged like a refusal. The timeout is rounded up to units of 10 ms: 2000 ms gives 200 and
    // 2001 ms gives 201. The upper interval sent is the preferred one.
    OI_STATUS s = OI_STATUS_NOT_CONNECTED;
    {
        StackLockGuard stack;
        if (LE_GAP_IsLeLink(it->second.handle))
            s = LE_GAP_UpdateConnectionParameters(
                it->second.handle, static_cast<OI_UINT16>(p.minInterval / 1.25f),
                static_cast<OI_UINT16>(p.preferredInterval / 1.25f), p.preferredSlaveLatency,
                static_cast<OI_UINT16>((p.timeout + 9) / 10), p.pairs, p.pairs);
    }
    if (s != OI_OK)
        platform::log::logError(
            coreLog(), "Failed to update connection parameters with status=%{bluetooth:OI_STATUS}u", s);
    // The service asked for the link's timing: the controller serves it first, whatever became
    // of the update.
    if (Chipset* chipset = Chipset::instance()) chipset->writeHighPriorityLeConnection(it->second.lmHandle, 1);
}

// The interval is in units of 1.25 ms and the timeout in units of 10 ms. Interval 24 (30 ms) with
// timeout 200 (2 s) gives 1500 / 30 = 50 events. An interval of 0 would divide by zero and gives
// 255 instead.
uint8_t LeConnectionManager::prioritizationThreshold(uint16_t interval, uint16_t timeout) {
    // The connection events in three quarters of the supervision timeout.
    if (interval == 0) return 255;
    const double events = (timeout * 10 * 0.75) / (interval * 1.25);
    // Capped before the cast, since converting a double too large for uint8_t is undefined.
    // Interval 6 with timeout 600 gives 4500 / 7.5 = 600, reported as 255.
    return events >= 255 ? 255 : static_cast<uint8_t>(events);
}

void LeConnectionManager::applyPrioritizationThreshold(const char* context, const LeDeviceId& device,
                                                       uint16_t lmHandle, uint16_t interval, uint16_t timeout) {
    const uint8_t events = prioritizationThreshold(interval, timeout);
    platform::log::logDefault(coreLog(),
                              "%s: setting LE device \"%s\" connection threshold to %d events with interval %d, "
                              "LSTO %d",
                              context, idText(device).c_str(), events, interval, timeout);
    // Without a chipset object the threshold is just logged.
    if (Chipset* chipset = Chipset::instance()) chipset->setPrioritizationThreshold(lmHandle, events);
}

void LeConnectionManager::connectionUpdated(OI_HCI_CONNECTION* link, uint16_t interval, uint16_t /*latency*/,
                                            uint16_t timeout) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A link is found here only after connectionComplete has recorded it; an update for another
    // link is logged and dropped, and its threshold is left alone.
    auto it = std::find_if(connected_.begin(), connected_.end(),
                           [&](const auto& e) { return e.second.handle == link; });
    if (it == connected_.end()) {
        platform::log::logError(coreLog(), "Unable to find connected device for HCI handle %p",
                                static_cast<void*>(link));
        return;
    }
    platform::log::logDebug(coreLog(), "Updated connect parameters for %{public}s to %d", idText(it->first).c_str(),
                            interval);
    applyPrioritizationThreshold("Connection Update", it->first, it->second.lmHandle, interval, timeout);
}

// Works out the threshold again for the connected links from the timing the stack reports now, not
// from values remembered here. A link that has ended is skipped and the rest still get theirs.
void LeConnectionManager::setVoicePrioritizationThreshold() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& [device, link] : connected_) {
        if (!link.handle) {
            platform::log::logError(coreLog(), "Invalid LE connection handle!!");
            continue;
        }
        uint16_t interval = 0, timeout = 0;
        {
            StackLockGuard stack;
            if (!LE_GAP_IsLeLink(link.handle)) continue;
            interval = LE_GAP_GetInterval(link.handle);
            timeout = LE_GAP_GetSupervisionTimeout(link.handle);
        }
        applyPrioritizationThreshold("setVoicePrioritizationThreshold", device, link.lmHandle, interval, timeout);
    }
}

// ---- Controller reports -------------------------------------------------------------------

void LeConnectionManager::reportDeviceState(OI_HCI_CONNECTION* link, bool awake) {
    // Posted for the same reason as the callbacks above: the handler needs lock_. The link is only
    // a key for deviceForLink, so it may have ended before the task runs.
    post([link, awake](LeConnectionManager* m) { m->deviceStateReported(link, awake); });
}

void LeConnectionManager::reportRssiThreshold(OI_HCI_CONNECTION* link, bool low, int8_t rssi) {
    post([link, low, rssi](LeConnectionManager* m) { m->rssiThresholdReported(link, low, rssi); });
}

void LeConnectionManager::deviceStateReported(OI_HCI_CONNECTION* link, bool awake) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Takes lock_ a second time on the same thread, which works because the mutex is recursive. A
    // link that is no longer known ends the report quietly.
    const std::optional<LeDeviceId> device = deviceForLink(link);
    if (!device) return;
    platform::log::logDebug(coreLog(), "Device %{private}s is now %{public}s", idText(*device).c_str(),
                            awake ? "awake" : "asleep");
    leConnectionListeners().notify([&](LeConnectionListener* l) { l->deviceStateChanged(*device, awake); });
    AppManager::instance()->deviceStateChanged(*device, awake);
}

void LeConnectionManager::rssiThresholdReported(OI_HCI_CONNECTION* link, bool low, int8_t rssi) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::optional<LeDeviceId> device = deviceForLink(link);
    if (!device) {
        platform::log::logError(coreLog(), "No device for handle !");
        return;
    }
    platform::log::logDebug(coreLog(), "Crossed the %{public}s LE RSSI threshold for device %{private}s: %d",
                            low ? "low" : "high", idText(*device).c_str(), rssi);
    leConnectionListeners().notify([&](LeConnectionListener* l) { l->rssiThresholdCrossed(*device, low, rssi); });
}

// Uses nothing but its arguments, so it can be tried without a link. The answer starts as the
// peer's own values and is adjusted on the way; record is null when we have not asked for
// parameters for this device.
LeConnectionManager::ParameterAnswer LeConnectionManager::decideParameterRequest(
    uint16_t min, uint16_t max, uint16_t latency, uint16_t timeout, const ParameterRecord* record) {
    ParameterAnswer a;
    a.min = min;
    a.max = max;
    a.latency = latency;
    a.timeout = timeout;
    // Returns a copy of the answer with accept cleared. The numbers in it are those reached so
    // far, perhaps already scaled.
    auto reject = [&a](const char* why) {
        platform::log::logError(coreLog(), "%s", why);
        a.accept = false;
        return a;
    };
    // These are the standard's ranges in its own units: intervals 6 to 3200 are 7.5 ms to 4 s, and
    // timeouts 10 to 3200 are 100 ms to 32 s. They come first, so the arithmetic below works with
    // sensible values.
    if (min < 6 || min > 3200) return reject("Invalid minimum interval");
    if (max < 6 || max > 3200) return reject("Invalid maximum interval");
    if (max < min) return reject("Maximum interval is smaller than minimum interval");
    if (latency > 500) return reject("Invalid slave latency");
    if (timeout < 10 || timeout > 3200) return reject("Invalid timeout multiplier");
    double minMs = min * 1.25, maxMs = max * 1.25;
    if (!record) {
        // Without a request of our own a peer gets at least 30 ms, and a range of 15 ms.
        if (minMs < 30) {
            platform::log::logDefault(coreLog(),
                                      "Remote side wants a min interval smaller than %d ms. Scaling up", 30);
            minMs = 30;
            a.min = 24;
        }
        if (!(minMs == 30 && maxMs == 30) && maxMs < minMs + 15) {
            platform::log::logDefault(coreLog(), "Intervals should be 15 ms apart - increasing the gap");
            maxMs = minMs + 15;
            a.max = static_cast<uint16_t>(maxMs / 1.25);
        }
    }
    // Judged on the maximum after any widening above. With 100 ms a latency of 19 gives 20 x 100 =
    // 2000 and passes, while 20 gives 2100 and is refused.
    if ((latency + 1) * maxMs > 2000)
        return reject(
            "Remote side wants an interval / latency combination that would provide a poor user experience "
            "(more "
            "than 2 seconds syncups)");
    if (!record && latency >= 31)
        return reject(
            "Remote side wants a slave latency more than 30 so we drain our battery and they don't - "
            "refusing");
    if (timeout * 10 > 6000)
        return reject(
            "Remote sides asks for a timeout of more than 6 seconds, this is not very user friendly - "
            "refusing");
    // The timeout must cover three of the longest gaps between events. With latency 4 and 100 ms
    // that is 5 x 3 x 100 = 1500 ms, so a timeout below 150 is refused.
    if (timeout * 10.0 < (latency + 1) * 3 * maxMs)
        return reject(
            "Remote sides asks for a timeout / latency / maxInterval that would cause link timeouts under "
            "bad "
            "conditions - refusing");
    // With a record of 10 to 30 ms, a request for 20 to 50 ms passes the minimum and its maximum
    // is set to 30 ms (24). A minimum above 30 ms keeps the peer's own maximum. The limits above
    // were checked against the maximum the peer sent.
    if (record) {
        if (minMs < record->minIntervalMs) return reject("The min requested is lower that the desired min");
        if (minMs <= record->preferredIntervalMs)
            a.max = static_cast<uint16_t>(record->preferredIntervalMs / 1.25f);
        a.cel = record->pairs;
    }
    a.accept = true;
    return a;
}

void LeConnectionManager::parameterRequest(OI_HCI_CONNECTION* link, uint8_t identifier, uint16_t min,
                                           uint16_t max, uint16_t latency, uint16_t timeout) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Points into parameterRecords_, so lock_ must stay held until the decision is made. A link
    // that is not in connected_ leaves it null and is judged by the stricter rules for peers
    // without a record.
    const ParameterRecord* record = nullptr;
    for (const auto& [d, l] : connected_)
        if (l.handle == link)
            if (auto it = parameterRecords_.find(d); it != parameterRecords_.end()) record = &it->second;
    const ParameterAnswer a = decideParameterRequest(min, max, latency, timeout, record);
    platform::log::logDefault(
        coreLog(), "%{public}s following parameters: min=%u, max=%u, lat=%u, mul=%u, cel=%u",
        a.accept ? "Accepting" : "Rejecting", a.min, a.max, a.latency, a.timeout, a.cel);
    StackLockGuard stack;
    // The peer is answered after a refusal as well, and the identifier ties the answer to its
    // request.
    if (LE_GAP_IsLeLink(link))
        LE_GAP_RespondParamRequest(link, identifier, a.accept ? 1 : 0, a.min, a.max, a.latency, a.timeout,
                                   a.cel);
}

void LeConnectionManager::localAddressChanged(const LeDeviceAddress& address) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    localAddress_ = address;
    platform::log::logDefault(coreLog(), "Local LE address is now changed");
}

// ---- Stack life cycle ---------------------------------------------------------------------

void LeConnectionManager::stackWillStart() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    StackLockGuard stack;
    // With LE disabled nothing is registered, and stackWillStop then skips the matching teardown.
    if (!LE_GAP_IsEnabled()) return;
    LE_GAP_ResetConnectionState();
    struct Step {
        OI_STATUS (*run)();
        const char* failure;
    };
    // Run in order, stopping at the first failure. A role that is already set is left as it is.
    // Each text is used as a format string and must take exactly one status.
    const Step steps[] = {
        {[] { return LE_GAP_GetRoles() & LE_ROLE_CENTRAL ? OI_OK : LE_GAP_SetRole(LE_ROLE_CENTRAL); },
         "Failed to set central role with result %{bluetooth:OI_STATUS}u"},
        {[] { return LE_GAP_GetRoles() & LE_ROLE_PERIPHERAL ? OI_OK : LE_GAP_SetRole(LE_ROLE_PERIPHERAL); },
         "Failed to set peripheral role with result %{bluetooth:OI_STATUS}u"},
        {[] { return LE_GAP_RegisterCallbacks(&kGapTable); },
         "Failed to set connection callbacks with result %{bluetooth:OI_STATUS}u"},
        {[] { return LE_GAP_RegisterAddressChangeCallback(addressChanged); },
         "Failed to set address change callbacks with result %{bluetooth:OI_STATUS}u"},
    };
    for (const Step& step : steps) {
        OI_STATUS s = step.run();
        if (s != OI_OK) {
            platform::log::logFault(coreLog(), step.failure, s);
            return;
        }
    }
    // Tells stackWillStop that there are callbacks to remove. The parameter request handler comes
    // after it because its failure is only logged and does not undo the rest.
    callbacksRegistered_ = true;
    if (OI_STATUS p = LE_GAP_RegisterParamRequestHandler(parameterRequested))
        platform::log::logFault(
            coreLog(),
            "Failed to set connection parameter request callback with result %{bluetooth:OI_STATUS}u", p);
    OI_UINT8 current[OI_LE_ADDR_SIZE];
    LE_GAP_GetLocalAddress(current);
    localAddress_ = addressOf(current);
}

void LeConnectionManager::stackDidStart() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Must be set before the overflow is handed on, since addToWhiteList would otherwise send each
    // device straight back to overflow_.
    stackStarted_ = true;
    // Prepared here for the next stop, which waits until allDisconnected clears it.
    waitingForDisconnections_ = true;
    controllerListFull_ = false;
    // What was asked for while the stack was down goes to the controller's list now, and the
    // connection is started as a new request's would be.
    std::vector<LeDeviceId> waiting;
    // Moved out first because addToWhiteList may put devices back into overflow_ when the
    // controller's list is full, which would disturb a loop over the member.
    waiting.swap(overflow_);
    for (const LeDeviceId& device : waiting) addToWhiteList(device);
    if (!connecting_.empty())
        post([generation = generation_](LeConnectionManager* m) {
            // If the stack stopped in the meantime, or stopped and started again, the generation
            // differs and this start is left out.
            std::lock_guard<std::recursive_mutex> g(m->lock_);
            if (m->stackStarted_ && m->generation_ == generation) m->connectionRequested(true);
        });
}

void LeConnectionManager::allDisconnected() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    platform::log::logDefault(coreLog(), "All devices have been disconnected");
    // Changed under lock_, the mutex the waiting thread uses, so the wake-up cannot slip between
    // its test and its wait.
    waitingForDisconnections_ = false;
    disconnectedCondition().notify_all();
}

void LeConnectionManager::stackWillStop() {
    // Must be entered without lock_ held: the wait gives up one level of the recursive mutex, and
    // an outer level would keep the queue's handlers out until the timeout.
    std::unique_lock<std::recursive_mutex> g(lock_);
    bool enabled;
    {
        StackLockGuard stack;
        enabled = LE_GAP_IsEnabled() != FALSE;
    }
    if (enabled) {
        OI_STATUS s;
        {
            StackLockGuard stack;
            platform::log::logDebug(coreLog(), "Trying to disconnect all LE connections");
            s = LE_GAP_DisconnectAll(
                [](OI_STATUS) { post([](LeConnectionManager* m) { m->allDisconnected(); }); });
        }
        if (s != OI_OK)
            platform::log::logDebug(coreLog(), "LE_GAP_DisconnectAll returned %{bluetooth:OI_STATUS}u", s);
        platform::log::logDebug(coreLog(), "waiting for all LE devices complete disconnection, timeout %d",
                                kStopWaitMs);
        // The disconnections finish on the LE work queue, which needs the mutex this wait gives up.
        if (s == OI_OK && waitingForDisconnections_ &&
            !disconnectedCondition().wait_for(g, std::chrono::milliseconds(kStopWaitMs),
                                              [this] { return !waitingForDisconnections_; })) {
            platform::log::logError(
                coreLog(), "Timedout while waiting for all LE connections to complete disconnection");
            // Reached when the disconnections have not finished within five seconds; the daemon is
            // restarted with code 141.
            restartDaemon(141);
        }
        platform::log::logDebug(coreLog(), "No more LE connections");
        StackLockGuard stack;
        OI_STATUS c = LE_GAP_ClearRole(LE_ROLE_CENTRAL);
        if (c != OI_OK)
            platform::log::logError(coreLog(),
                                    "Failed to unset central role with result %{bluetooth:OI_STATUS}u", c);
        // Done after the wait, because the disconnections being waited for are reported through
        // these same callbacks.
        if (callbacksRegistered_) {
            LE_GAP_RegisterParamRequestHandler(nullptr);
            LE_GAP_UnregisterCallbacks(&kGapTable);
            LE_GAP_UnregisterAddressChangeCallback(addressChanged);
        }
    }
    // From here on the reset happens whether or not LE was enabled. Links still in connected_ are
    // dropped without telling the apps. parameterRecords_ is left as it is.
    callbacksRegistered_ = false;
    stackStarted_ = false;
    connected_.clear();
    connecting_.clear();
    disconnecting_.clear();
    overflow_.clear();
    pendingAdds_.clear();
    pendingRemovals_.clear();
    // Cleared before setState, so the fast scan counts as over and its assertion is released.
    highPriorityScanDeadline_ = 0;
    setState(Idle);
    rssiRequests_.clear();
    // Makes the scan and RSSI timers still queued from this run return without acting on the next
    // one.
    ++generation_;
}

void LeConnectionManager::statedump() {
    auto g = statedumpLock(lock_, coreLog(), "LE Connection Manager");
    // If the mutex could not be had, the dump is skipped rather than printed from lists that
    // another thread may be changing.
    if (!g.owns_lock()) return;
    auto dump = [](const char* title, const std::vector<LeDeviceId>& devices) {
        platform::log::logDefault(coreLog(), "statedump: %s", title);
        for (const LeDeviceId& d : devices)
            platform::log::logDefault(coreLog(), "statedump:    %s", idText(d).c_str());
    };
    platform::log::logDefault(coreLog(),
                              "statedump: ------------------ LE Connection Manager -------------------");
    platform::log::logDefault(coreLog(), "statedump: Connection state: %s, fControllerConnectionListFull=%s",
                              stateName(state_), controllerListFull_ ? "YES" : "NO");
    platform::log::logDefault(coreLog(), "statedump: High priority scan assertion: %s",
                              highPriorityScanAssertion_ ? "held" : "none");
    std::vector<LeDeviceId> connected;
    for (const auto& [d, l] : connected_) connected.push_back(d);
    dump("Connected devices:", connected);
    dump("Connecting devices:", connecting_);
    dump("Devices pending to go into whitelist:", pendingAdds_);
    dump("Devices pending to go out of whitelist:", pendingRemovals_);
    dump("Overflowed connecting devices:", overflow_);
    dump("Disconnecting devices:", disconnecting_);
}

void installLeConnectionManagerComponent() {
    // The first hook joins the stack manager's listeners and then publishes the instance to the
    // rest of the daemon. The second has nothing to undo, as the instance lives as long as the
    // process.
    setManagerHooks(ManagerSlot::LeConnectionManager,
                    {[] {
                         LeConnectionManager::instance()->init();
                         installLeConnectionManager(LeConnectionManager::instance());
                     },
                     [] {}});
    setStatedumpFunction(StatedumpSlot::LeConnectionManager, [] { LeConnectionManager::instance()->statedump(); });
}
