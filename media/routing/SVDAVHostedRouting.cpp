/*
 * Keeps hosted endpoints for what a shared discovery session finds and serves them, with the
 * output devices, to entitled client processes. The service turns an accepted connection into a
 * discovery session, which owns an observer registered weakly with the controller. A client's mode
 * travels from session to observer and by notification to the controller, which sets the highest
 * mode among its live observers. Discovery changes travel the other way: the controller updates
 * its tables on its serial queue, then observer delegates send the lists to clients from a
 * separate callout queue. Work on the service's queue may wait for the controller's queue, so
 * controller work must not wait for the service's.
 */
#include "media/routing/SVDAVHostedRouting.h"

#include <algorithm>
#include <unordered_set>

#include "media/client/SVDefines.h"
#include "media/client/SVValues.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDTavelDispatch.h"
#include "platform/apps/Apps.h"
#include "platform/notify/NotificationCenter.h"

using platform::Value;
using platform::tavel::Arguments;
using platform::tavel::ObjectConnection;
using platform::tavel::ReplyBlock;
namespace R = SVAVDistantRoutingDiscovery;

namespace {
// Discovery features the shared session asks the library for.
constexpr uint32_t kHostedEndpointFeatures = 8;

// The explicit comparison lets a connection pass only when the entitlement's value reads as true;
// whatever else asBool gives counts as not entitled.
bool entitledToHostedRouting(const ObjectConnection& connection) {
    return connection.valueForEntitlement(kSVDEntitlementHostedRouting).asBool() == true;
}
}  // namespace

// ---- purge ------------------------------------------------------------------------------

SVDAVDeviceGroupTable SVDAVBuildDeviceGroupTable(const std::vector<const SVAVConcreteEndpoint*>& endpoints) {
    // Maps a group identifier to the output devices of its endpoints. Endpoints that share an
    // identifier are merged: two endpoints of group G with devices A and B give G -> {A, B}.
    SVDAVDeviceGroupTable table;
    table.reserve(endpoints.size());
    for (const auto* e : endpoints) {
        // Null entries and endpoints without a group identifier are left out, so they can neither
        // mark a group as modified nor be marked through one.
        if (!e || !e->uniqueIdentifier()) continue;
        auto& devices = table[*e->uniqueIdentifier()];
        devices.insert(e->outputDeviceUIDs().begin(), e->outputDeviceUIDs().end());
    }
    return table;
}

// Returns the groups whose devices no longer agree between the two tables. Say hosted is {G1: {A,
// B}, G2: {C}} and discovered is {G1: {A}, G3: {C}}. G1 is in both with different devices, so it
// is modified. G3 is new but holds C, which hosted G2 also holds, so both G3 and G2 are modified.
// The result is {G1, G2, G3}.
std::set<std::string> SVDAVModifiedDeviceGroups(const SVDAVDeviceGroupTable& discovered,
                                                const SVDAVDeviceGroupTable& hosted) {
    // Which hosted groups hold each device, so that overlaps are found without comparing every
    // pair of groups.
    std::unordered_map<std::string, std::vector<const std::string*>> hostedGroupsOfDevice;
    // The stored pointers refer to the keys of hosted, which stays unchanged for the whole
    // function, so they remain valid while the index is used.
    for (const auto& [group, devices] : hosted)
        for (const auto& uid : devices) hostedGroupsOfDevice[uid].push_back(&group);
    std::set<std::string> modified;
    for (const auto& [group, devices] : discovered) {
        auto same = hosted.find(group);
        if (same != hosted.end() && same->second != devices) {
            modified.insert(group);
            continue;
        }
        // Reached when the group is unknown to hosted or has the same devices there. A device can
        // still belong to a hosted group of another name, which means it has moved or the groups
        // were regrouped.
        for (const auto& uid : devices) {
            auto it = hostedGroupsOfDevice.find(uid);
            if (it == hostedGroupsOfDevice.end()) continue;
            for (const std::string* other : it->second)
                if (*other != group) {
                    // Both sides are marked: the hosted group holds an outdated device list, and
                    // the discovered one now claims a device from it.
                    modified.insert(group);
                    modified.insert(*other);
                }
        }
    }
    return modified;
}

// Works on its arguments alone and gives one entry per candidate in the same order; the purge
// relies on this by using the same index into its own list. Candidates must have a non-null
// endpoint, while null entries among the discovered ones are tolerated.
std::vector<SVDAVHostedPurgeReasons> SVDAVHostedPurgeReasonsFor(const std::vector<const SVAVConcreteEndpoint*>& discovered,
                                                               const std::vector<SVDAVHostedPurgeCandidate>& hosted) {
    std::vector<const SVAVConcreteEndpoint*> hostedEndpoints;
    hostedEndpoints.reserve(hosted.size());
    for (const auto& c : hosted) hostedEndpoints.push_back(c.endpoint);
    auto modified = SVDAVModifiedDeviceGroups(SVDAVBuildDeviceGroupTable(discovered),
                                              SVDAVBuildDeviceGroupTable(hostedEndpoints));
    // Discoverability goes by instance identifier, topology by group identifier. An endpoint can
    // therefore still be discoverable while its group counts as modified.
    std::unordered_set<std::string> discoveredInstances;
    discoveredInstances.reserve(discovered.size());
    for (const auto* e : discovered)
        if (e) discoveredInstances.insert(e->instanceIdentifier());
    std::vector<SVDAVHostedPurgeReasons> reasons;
    reasons.reserve(hosted.size());
    for (const auto& c : hosted) {
        SVDAVHostedPurgeReasons r;
        const auto& group = c.endpoint->uniqueIdentifier();
        // An endpoint without a group identifier has no topology to compare, so this reason stays
        // false for it.
        r.endpointGroupTopologyWasModified = group && modified.count(*group);
        r.endpointIsDiscoverable = discoveredInstances.count(c.endpoint->instanceIdentifier()) > 0;
        r.endpointHasConnectedClients = c.hasClients;
        r.endpointIsDisconnected = c.disconnected;
        reasons.push_back(r);
    }
    return reasons;
}

// ---- observer ---------------------------------------------------------------------------

SVDAVHostedRoutingObserver::~SVDAVHostedRoutingObserver() {
    discoveryMode_ = 0;
    // The controller recomputes the shared mode without this observer.
    platform::queue::Queue::global(platform::queue::QoS::Background)->async([] {
        platform::notify::NotificationCenter::defaultCenter().post(
            kSVDAVHostedRoutingObserverDiscoveryModeDidChangeNotification);
    });
}

void SVDAVHostedRoutingObserver::setDiscoveryMode(uint32_t mode) {
    // The exchange stores the new mode and reads the old one in a single step, so repeating the
    // current mode posts nothing and causes no recomputation.
    if (discoveryMode_.exchange(mode) == mode) return;
    platform::notify::NotificationCenter::defaultCenter().post(kSVDAVHostedRoutingObserverDiscoveryModeDidChangeNotification,
                                                               this);
}

void SVDAVHostedRoutingObserver::setDelegate(std::weak_ptr<SVDHostedRoutingObserverDelegate> delegate) {
    std::lock_guard<std::mutex> lock(m_);
    delegate_ = std::move(delegate);
}

// The lock guards the weak pointer against a concurrent setDelegate. The caller gets a strong
// reference, so the delegate stays alive for the callout even if it is cleared meanwhile.
std::shared_ptr<SVDHostedRoutingObserverDelegate> SVDAVHostedRoutingObserver::delegate() const {
    std::lock_guard<std::mutex> lock(m_);
    return delegate_.lock();
}

// ---- controller -------------------------------------------------------------------------

std::shared_ptr<SVDAVHostedRoutingController> SVDAVHostedRoutingController::create() {
    // Setup is a second step because start() uses weak_from_this(), which yields nothing until a
    // shared_ptr owns the object.
    auto controller = std::shared_ptr<SVDAVHostedRoutingController>(new SVDAVHostedRoutingController());
    controller->start();
    return controller;
}

void SVDAVHostedRoutingController::start() {
    discoverySession_ = SVAVRoutingDiscoverySession::create(kHostedEndpointFeatures, true);
    // The callbacks hold the controller weakly; a strong capture would let the registrations keep
    // it alive, and the destructor that removes them would not run.
    std::weak_ptr<SVDAVHostedRoutingController> weak = weak_from_this();
    discoverySessionEndpointsToken_ = discoverySession_->addEndpointsChangedCallback([weak] {
        auto self = weak.lock();
        if (!self) return;
        // The list is read when the block runs on the serial queue, not when the change is
        // reported. Several quick changes thus each load the list current at that time, and an
        // older one cannot overwrite a newer one.
        self->serialQueue_->async([weak] {
            if (auto self = weak.lock()) self->onQueueReloadHostedEndpoints(self->discoverySession_->availableEndpoints());
        });
    });
    discoverySessionOutputDevicesToken_ = discoverySession_->addOutputDevicesChangedCallback([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->serialQueue_->async([weak] {
            if (auto self = weak.lock())
                self->onQueueReloadCachedOutputDevices(self->discoverySession_->availableOutputDevices());
        });
    });
    auto& center = platform::notify::NotificationCenter::defaultCenter();
    // A mode change or the end of an observer leads here. Handling it on the main queue matters
    // because updateSharedDiscoveryMode waits for the serial queue and would block forever if it
    // ran there.
    observerDiscoveryModeChangedToken_ =
        center.addObserver(kSVDAVHostedRoutingObserverDiscoveryModeDidChangeNotification, nullptr,
                           platform::queue::Queue::main(), [weak](const platform::notify::Notification&) {
                               if (auto self = weak.lock()) self->updateSharedDiscoveryMode();
                           });
    // The notification is taken from any device without looking at which one changed; the purge
    // reads the connection state of every hosted endpoint's device anyway.
    externalDeviceConnectionStateChangedToken_ =
        center.addObserver(kSVExternalDeviceConnectionStateDidChangeNotification, nullptr, platform::queue::Queue::main(),
                           [weak](const platform::notify::Notification&) {
                               if (auto self = weak.lock()) self->schedulePurge();
                           });
    // The first load comes after the callbacks are registered, so a change between the two is not
    // missed. If both deliver the same endpoints, the reload skips the identifiers it already has.
    serialQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->onQueueReloadHostedEndpoints(self->discoverySession_->availableEndpoints());
        self->onQueueReloadCachedOutputDevices(self->discoverySession_->availableOutputDevices());
    });
}

SVDAVHostedRoutingController::~SVDAVHostedRoutingController() {
    auto& center = platform::notify::NotificationCenter::defaultCenter();
    center.removeObserver(observerDiscoveryModeChangedToken_);
    center.removeObserver(externalDeviceConnectionStateChangedToken_);
    if (discoverySession_) {
        discoverySession_->removeCallback(discoverySessionEndpointsToken_);
        discoverySession_->removeCallback(discoverySessionOutputDevicesToken_);
    }
}

std::shared_ptr<SVDAVHostedRoutingObserver> SVDAVHostedRoutingController::createObserver() {
    std::shared_ptr<SVDAVHostedRoutingObserver> observer(new SVDAVHostedRoutingObserver());
    // The wait ensures that the observer is in the table before the caller can set a mode on it;
    // otherwise a recomputation could overlook it. This must not be called on the controller's
    // serial queue.
    serialQueue_->sync([&] { weakObservers_.push_back(observer); });
    return observer;
}

// Asks the discovery session directly, so the answer can run ahead of availableHostedEndpoints(),
// which reads a map that is updated by a queued reload.
bool SVDAVHostedRoutingController::hasAvailableEndpoints() { return discoverySession_->hasAvailableEndpoints(); }

uint32_t SVDAVHostedRoutingController::discoveryMode() const { return discoverySession_->discoveryMode(); }

std::vector<std::shared_ptr<SVDAVHostedEndpoint>> SVDAVHostedRoutingController::availableHostedEndpoints() {
    std::vector<std::shared_ptr<SVDAVHostedEndpoint>> out;
    // The copies are strong references, so an endpoint purged right after this stays valid for the
    // caller.
    serialQueue_->sync([&] {
        for (const auto& [id, e] : hostedEndpointsMap_) out.push_back(e);
    });
    return out;
}

std::vector<Value> SVDAVHostedRoutingController::availableOutputDevices() {
    std::vector<Value> out;
    serialQueue_->sync([&] { out = cachedOutputDevices_; });
    return out;
}

// Must run on the serial queue, since it also prunes the observer table. Expired entries are
// dropped here, as an observer does not remove itself when it is destroyed.
std::vector<std::shared_ptr<SVDAVHostedRoutingObserver>> SVDAVHostedRoutingController::observersSnapshot() {
    std::vector<std::shared_ptr<SVDAVHostedRoutingObserver>> out;
    auto& table = weakObservers_;
    table.erase(std::remove_if(table.begin(), table.end(), [](const auto& w) { return w.expired(); }), table.end());
    // An observer can expire between the pruning and this loop, so each lock is checked again.
    for (const auto& w : table)
        if (auto o = w.lock()) out.push_back(std::move(o));
    return out;
}

void SVDAVHostedRoutingController::updateSharedDiscoveryMode() {
    std::vector<std::shared_ptr<SVDAVHostedRoutingObserver>> observers;
    serialQueue_->sync([&] { observers = observersSnapshot(); });
    uint32_t mode = 0;
    // The largest number wins: observers with modes 0, 2 and 1 give 2, and when the one with 2
    // goes away the result is 1. With no observers the mode falls back to 0.
    for (const auto& o : observers) mode = std::max(mode, o->discoveryMode());
    // The snapshot's observers may be the last holders; they go here, not on the queue.
    observers.clear();
    if (mode == discoverySession_->discoveryMode()) return;
    platform::log::logDefault(SVDLogGeneral(),
                              "[HostedRoutingController] Updating shared discovery session discovery mode to %{public}s",
                              SVSonivoCopyRouteDiscoveryModeDescription(mode).c_str());
    discoverySession_->setDiscoveryMode(mode);
}

void SVDAVHostedRoutingController::onQueueReloadHostedEndpoints(
    const std::vector<std::shared_ptr<SVAVConcreteEndpoint>>& endpoints) {
    for (const auto& concrete : endpoints) {
        const std::string& id = concrete->instanceIdentifier();
        // A known identifier keeps its hosted endpoint, and with it the listener and the connected
        // clients; replacing it would cut them off.
        if (hostedEndpointsMap_.count(id)) continue;
        platform::log::logDefault(SVDLogGeneral(),
                                  "[HostedRoutingController] Creating new hosted endpoint for concrete endpoint: %{public}s",
                                  concrete->shortDescription().c_str());
        auto hosted = SVDAVHostedEndpoint::create(concrete);
        hosted->setDelegate(weak_from_this());
        hostedEndpointsMap_[id] = std::move(hosted);
    }
    // Purging comes before the list is collected, so observers are not told of endpoints that are
    // about to be removed.
    onQueuePurgeOrphanedHostedEndpoints();
    std::vector<std::shared_ptr<SVDAVHostedEndpoint>> values;
    for (const auto& [id, e] : hostedEndpointsMap_) values.push_back(e);
    auto observers = observersSnapshot();
    // Delegates run on their own queue, so one that calls back into the controller, for instance
    // through availableHostedEndpoints(), does not wait for the queue it is running on. The block
    // holds the observers strongly until they have been called.
    observerCalloutQueue_->async([observers, values] {
        for (const auto& o : observers)
            if (auto d = o->delegate()) d->hostedRoutingObserverEndpointsDidChange(*o, values);
    });
}

void SVDAVHostedRoutingController::onQueueReloadCachedOutputDevices(
    const std::vector<platform::audio::OutputDevice>& devices) {
    std::vector<Value> list;
    for (const auto& d : devices) list.push_back(d.toValue());
    cachedOutputDevices_ = list;
    auto observers = observersSnapshot();
    observerCalloutQueue_->async([observers, list] {
        for (const auto& o : observers)
            if (auto d = o->delegate()) d->hostedRoutingObserverOutputDevicesDidChange(*o, list);
    });
}

// Can be called from any queue. It does not wait, so a caller reporting a lost client or a changed
// device state is not held up by the purge.
void SVDAVHostedRoutingController::schedulePurge() {
    std::weak_ptr<SVDAVHostedRoutingController> weak = weak_from_this();
    serialQueue_->async([weak] {
        if (auto self = weak.lock()) self->onQueuePurgeOrphanedHostedEndpoints();
    });
}

void SVDAVHostedRoutingController::onQueuePurgeOrphanedHostedEndpoints() {
    // The list is fetched afresh because schedulePurge() has none to pass. It must stay in scope
    // while the raw pointers taken from it are in use.
    auto discoveredList = discoverySession_->availableEndpoints();
    std::vector<const SVAVConcreteEndpoint*> discovered;
    discovered.reserve(discoveredList.size());
    for (const auto& e : discoveredList) discovered.push_back(e.get());
    std::vector<std::shared_ptr<SVDAVHostedEndpoint>> hostedList;
    std::vector<SVDAVHostedPurgeCandidate> candidates;
    for (const auto& [id, hosted] : hostedEndpointsMap_) {
        const auto& device = hosted->concreteEndpoint()->externalDevice();
        // An endpoint without an external device is not counted as disconnected, since it has no
        // connection that could be lost.
        candidates.push_back({hosted->concreteEndpoint().get(), !hosted->externalDeviceClients().empty(),
                              device && device->connectionState() == SVAVDistantExternalDevice::kConnectionStateDisconnected});
        hostedList.push_back(hosted);
    }
    // Reasons are computed for all candidates before the first removal, so the map is not changed
    // while it is being iterated and each decision sees the same state.
    auto reasons = SVDAVHostedPurgeReasonsFor(discovered, candidates);
    std::vector<std::shared_ptr<SVDAVHostedEndpoint>> removed;
    for (size_t i = 0; i < reasons.size(); ++i) {
        const auto& r = reasons[i];
        if (!r.shouldPurge()) continue;
        platform::log::logDefault(SVDLogGeneral(),
                                  "[HostedRoutingController] Removing hosted endpoint %{public}s -- purge reasons: (\n"
                                  "    endpoint group topology was modified = %{BOOL}u\n"
                                  "    endpoint is no longer discoverable = %{BOOL}u\n"
                                  "    endpoint has no connected external device clients = %{BOOL}u\n"
                                  "    endpoint is disconnected = %{BOOL}u\n)",
                                  hostedList[i]->description().c_str(), unsigned{r.endpointGroupTopologyWasModified},
                                  unsigned{!r.endpointIsDiscoverable}, unsigned{!r.endpointHasConnectedClients},
                                  unsigned{r.endpointIsDisconnected});
        // The key is the same instance identifier used on insertion. If the endpoint is still
        // discovered, the next reload finds no entry and creates a new hosted endpoint for it.
        hostedEndpointsMap_.erase(hostedList[i]->concreteEndpoint()->instanceIdentifier());
        removed.push_back(hostedList[i]);
    }
}

void SVDAVHostedRoutingController::hostedEndpointExternalDeviceClientDidDisconnect(
    SVDAVHostedEndpoint&, const std::shared_ptr<SVDAVHostedEndpointExternalDeviceClient>&) {
    // Connected clients are one input to the purge decision, so the loss of one calls for a new
    // check.
    schedulePurge();
}

// ---- discovery session ------------------------------------------------------------------

std::shared_ptr<SVDAVHostedDiscoverySession> SVDAVHostedDiscoverySession::create(
    std::shared_ptr<ObjectConnection> connection, std::shared_ptr<SVDAVHostedRoutingController> controller) {
    auto session = std::shared_ptr<SVDAVHostedDiscoverySession>(
        new SVDAVHostedDiscoverySession(std::move(connection), std::move(controller)));
    session->setUp();
    return session;
}

void SVDAVHostedDiscoverySession::setUp() {
    std::weak_ptr<SVDAVHostedDiscoverySession> weak = weak_from_this();
    // The observer exists before the first call can arrive.
    hostedRoutingObserver_ = hostedRoutingController_->createObserver();
    hostedRoutingObserver_->setDelegate(weak);
    // The proxy receives the session as a weak pointer, so exporting it does not create a cycle in
    // which connection and session keep each other alive.
    connection_->setExportedObject(std::make_shared<SVWeakExportedProxy<SVDAVHostedDiscoverySession>>(weak, connection_));
    connection_->setExportedInterface(R::serviceInterface());
    connection_->setRemoteObjectInterface(R::clientInterface());
    // An interruption ends the session just like an invalidation. Both can arrive for one
    // connection, which invalidate() tolerates by acting once. The local strong reference keeps
    // the session alive until that call returns.
    auto gone = [weak] {
        if (auto self = weak.lock()) self->invalidate();
    };
    connection_->setInterruptionHandler(gone);
    connection_->setInvalidationHandler(gone);
    // Resuming comes last, when the exported object, the interfaces and the handlers are in place
    // for the first message.
    connection_->resume();
}

SVDAVHostedDiscoverySession::~SVDAVHostedDiscoverySession() {
    if (hostedRoutingObserver_) hostedRoutingObserver_->setDelegate({});
    // Handlers triggered by this find an expired weak pointer and do nothing, so the delegate is
    // not called for a session that is already being destroyed.
    connection_->invalidate();
}

void SVDAVHostedDiscoverySession::invalidate() {
    std::call_once(invalidated_, [this] {
        if (hostedRoutingObserver_) hostedRoutingObserver_->setDelegate({});
        // The service reacts by waiting for its own serial queue to remove the session, so
        // invalidate() must not be called on that queue.
        if (auto d = delegate_.lock()) d->hostedDiscoverySessionDidInvalidate(shared_from_this());
    });
}

void SVDAVHostedDiscoverySession::setDiscoveryMode(uint32_t mode) {
    if (discoveryMode_.exchange(mode) == mode) return;
    // The observer posts the change, and the controller then recomputes the shared mode. What this
    // client asked for is thus a lower bound for the shared mode, not necessarily its value.
    hostedRoutingObserver_->setDiscoveryMode(mode);
}

// Pairs each endpoint's descriptor with its listener endpoint, through which the receiving process
// can open its own connection to the hosted external device.
std::vector<SVAVDistantEndpoint> SVDAVHostedDiscoverySession::distantEndpointsFromHostedEndpoints(
    const std::vector<std::shared_ptr<SVDAVHostedEndpoint>>& endpoints) {
    std::vector<SVAVDistantEndpoint> out;
    out.reserve(endpoints.size());
    for (const auto& e : endpoints)
        out.push_back({e->concreteEndpoint()->descriptor(), e->externalDeviceListenerEndpoint()});
    return out;
}

// Answers carry the results first and an error last, with an empty Value for success; setting the
// mode returns just the error. A caller that wants no answer leaves the reply block empty, which
// the helper checks.
void SVDAVHostedDiscoverySession::invokeFromConnection(const std::shared_ptr<ObjectConnection>&,
                                                       const std::string& selector, Arguments a, ReplyBlock reply) {
    auto answer = [&](Arguments values) {
        if (reply) reply(std::move(values));
    };
    if (selector == R::kGetHasAvailableEndpoints) {
        answer({Value(hostedRoutingController_->hasAvailableEndpoints()), Value()});
    } else if (selector == R::kGetDiscoveryMode) {
        // This is the mode this client set, not the shared one: it reads 1 here even if another
        // session has raised the shared mode to 2.
        answer({Value(uint64_t{discoveryMode()}), Value()});
    } else if (selector == R::kSetDiscoveryMode) {
        auto mode = a[0].asUInt();
        // Modes are 32-bit numbers; another value is no mode at all.
        if (!mode || *mode > UINT32_MAX) {
            answer({Value(SVSonivoCreateError(kSVErrorCodeInvalidArgument))});
            return;
        }
        // The range check makes this cast lossless. Without it 4294967297 would be cut down to 1
        // and accepted as a different mode.
        setDiscoveryMode(static_cast<uint32_t>(*mode));
        answer({Value()});
    } else if (selector == R::kGetAvailableEndpoints) {
        answer({SVAVDistantEndpoint::argumentForEndpoints(
                    distantEndpointsFromHostedEndpoints(hostedRoutingController_->availableHostedEndpoints())),
                Value()});
    } else if (selector == R::kGetAvailableOutputDevices) {
        answer({Value(hostedRoutingController_->availableOutputDevices()), Value()});
    }
}

// Runs on the callout queue and uses the list handed to it, so the client sees the state that
// belongs to this change without another wait for the controller.
void SVDAVHostedDiscoverySession::hostedRoutingObserverEndpointsDidChange(
    SVDAVHostedRoutingObserver&, const std::vector<std::shared_ptr<SVDAVHostedEndpoint>>& endpoints) {
    connection_->remoteObjectProxy()->invoke(
        R::kAvailableEndpointsDidChange,
        {SVAVDistantEndpoint::argumentForEndpoints(distantEndpointsFromHostedEndpoints(endpoints))});
}

void SVDAVHostedDiscoverySession::hostedRoutingObserverOutputDevicesDidChange(SVDAVHostedRoutingObserver&,
                                                                              const std::vector<Value>& outputDevices) {
    connection_->remoteObjectProxy()->invoke(R::kAvailableOutputDevicesDidChange, {Value(outputDevices)});
}

// collectDiagnostic() calls this on the service's serial queue, so nothing in here may wait for
// that queue.
std::string SVDAVHostedDiscoverySession::debugDescription() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    pid_t pid = connection_->processIdentifier();
    return "SVDAVHostedDiscoverySession " + std::string(address) + " {\n    discovery mode = " +
           SVSonivoCopyRouteDiscoveryModeDescription(discoveryMode()) + "\n    tavel connection = " + address +
           "\n    pid = " + std::to_string(pid) + "\n    process name = " + platform::apps::processName(pid) + "\n}";
}

// ---- service ----------------------------------------------------------------------------

std::shared_ptr<SVDAVHostedRoutingService> SVDAVHostedRoutingService::create() {
    auto service = std::shared_ptr<SVDAVHostedRoutingService>(new SVDAVHostedRoutingService());
    service->setUp();
    return service;
}

void SVDAVHostedRoutingService::setUp() {
    // The controller must exist before the listener resumes, because the first accepted connection
    // already creates a session with it.
    hostedRoutingController_ = SVDAVHostedRoutingController::create();
    anonymousListener_ = platform::tavel::ObjectListener::createAnonymousListener();
    std::weak_ptr<SVDAVHostedRoutingService> weak = weak_from_this();
    anonymousListener_->setDelegate([weak](platform::tavel::ObjectListener&, const std::shared_ptr<ObjectConnection>& c) {
        auto self = weak.lock();
        // Once the service is gone, the weak pointer is empty and the connection is refused.
        return self && self->shouldAcceptNewConnection(c);
    });
    anonymousListener_->resume();
    endpoint_ = anonymousListener_->endpoint();
}

SVDAVHostedRoutingService::~SVDAVHostedRoutingService() {
    if (anonymousListener_) anonymousListener_->invalidate();
}

bool SVDAVHostedRoutingService::shouldAcceptNewConnection(const std::shared_ptr<ObjectConnection>& connection) {
    // The endpoint goes only to entitled clients, but a client may pass it on.
    if (!entitledToHostedRouting(*connection)) {
        platform::log::logError(SVDLogGeneral(),
                                "[HostedRoutingService] Refusing Tavel connection of pid %d: not entitled to hosted routing",
                                connection->processIdentifier());
        return false;
    }
    std::weak_ptr<SVDAVHostedRoutingService> weak = weak_from_this();
    bool accepted = false;
    // Checking the count and adding the session happen in one block on the queue, so two
    // connections arriving together cannot both take the last free place. Creating the session
    // waits in turn for the controller's queue to register the observer.
    serialQueue_->sync([&] {
        // Each session holds an observer and a connection: their number is bounded.
        if (hostedDiscoverySessions_.size() >= kMaximumHostedDiscoverySessions) return;
        accepted = true;
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<const void*>(connection.get()));
        platform::log::logDefault(SVDLogGeneral(),
                                  "[HostedRoutingService] Initializing hosted discovery session using Tavel connection %{public}s (pid %d)",
                                  address, connection->processIdentifier());
        auto session = SVDAVHostedDiscoverySession::create(connection, hostedRoutingController_);
        session->setDelegate(weak);
        hostedDiscoverySessions_.push_back(std::move(session));
    });
    if (!accepted)
        platform::log::logError(SVDLogGeneral(),
                                "[HostedRoutingService] Refusing Tavel connection of pid %d: %zu hosted discovery sessions are open",
                                connection->processIdentifier(), kMaximumHostedDiscoverySessions);
    return accepted;
}

void SVDAVHostedRoutingService::hostedDiscoverySessionDidInvalidate(
    const std::shared_ptr<SVDAVHostedDiscoverySession>& session) {
    platform::log::logDefault(SVDLogGeneral(), "[HostedRoutingService] Hosted discovery session invalidated: %{public}s",
                              session->debugDescription().c_str());
    // The list's reference is moved out and dropped after the block, so it cannot be the one that
    // runs the session's destructor, and with it the connection's invalidation, on the serial
    // queue.
    std::shared_ptr<SVDAVHostedDiscoverySession> leaving;
    serialQueue_->sync([&] {
        auto it = std::find(hostedDiscoverySessions_.begin(), hostedDiscoverySessions_.end(), session);
        // A session no longer in the list is left alone, so a late report does no harm.
        if (it == hostedDiscoverySessions_.end()) return;
        leaving = std::move(*it);
        hostedDiscoverySessions_.erase(it);
    });
}

std::vector<std::shared_ptr<SVDAVHostedDiscoverySession>> SVDAVHostedRoutingService::hostedDiscoverySessions() const {
    std::vector<std::shared_ptr<SVDAVHostedDiscoverySession>> out;
    serialQueue_->sync([&] { out = hostedDiscoverySessions_; });
    return out;
}

void SVDAVHostedRoutingService::collectDiagnostic(SVDDiagnostic& diagnostic) {
    // The session list stays fixed while it is described. Fetching the hosted endpoints waits for
    // the controller's queue from within this one, the same order as when a connection is
    // accepted; the reverse order elsewhere could deadlock.
    serialQueue_->sync([&] {
        diagnostic.hostedRouteDiscoveryMode = hostedRoutingController_->discoveryMode();
        // The lists are cleared first, so a diagnostic object that is filled again does not pile
        // up old entries.
        diagnostic.hostedDiscoverySessions.clear();
        for (const auto& session : hostedDiscoverySessions_)
            diagnostic.hostedDiscoverySessions.push_back(session->debugDescription());
        diagnostic.hostedEndpoints.clear();
        for (const auto& endpoint : hostedRoutingController_->availableHostedEndpoints())
            diagnostic.hostedEndpoints.push_back(endpoint->debugDescription());
    });
}
