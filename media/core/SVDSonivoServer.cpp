/*
 * Runs the daemon's root object, which accepts peer connections, keeps the registry of connected
 * clients and hands each message to the sub-server of its group or to its own handler table. A
 * connection is put in the registry before its messages start; when it ends, the sub-servers drop
 * what they hold for it and the registry forgets it or keeps it lingering. The registry, run
 * assertions and process monitors are changed on the serial queue, the current application
 * activity under a lock of its own. Notifications to clients leave through one serial queue, in
 * posting order. Clients can connect only after start().
 */
#include "media/core/SVDSonivoServer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "media/client/SVDefines.h"
#include "media/client/SVSharedService.h"
#include "media/client/SVUserSettings.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDRunAssertion.h"
#include "media/core/SVDTaskAssertion.h"
#include "media/core/SVDTavel.h"
#include "media/core/SVDUtilities.h"
#include "platform/apps/Apps.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"
#include "platform/shell/Shell.h"

using platform::Value;
using platform::tavel::Object;

// The address tells apart assertions that share a name, which matters where removeRunAssertion()
// and the diagnostic report list them side by side.
std::string SVDRunAssertion::description() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
    return std::string("<SVDRunAssertion ") + buf + " '" + name_ + "'>";
}

namespace {

// Guards the pointer below and also covers construction, so a second thread that asks for the
// server meanwhile waits until it is fully built.
std::mutex gServerMutex;
// Allocated on the heap and never deleted, so no static destructor tears the server down at exit
// while other threads may still use it. resetSharedInstance() empties the inner pointer instead.
std::shared_ptr<SVDSonivoServer>* gServer = new std::shared_ptr<SVDSonivoServer>();

}  // namespace

// Builds the server on first use. The instance is stored before construct() runs, because
// construct() needs an owning shared_ptr for shared_from_this(). The mutex is held all the while
// and is not recursive, so nothing that construct() calls on this thread may call server() again.
std::shared_ptr<SVDSonivoServer> SVDSonivoServer::server() {
    std::lock_guard<std::mutex> lock(gServerMutex);
    if (!*gServer) {
        *gServer = std::shared_ptr<SVDSonivoServer>(new SVDSonivoServer());
        (*gServer)->construct();
    }
    return *gServer;
}

// Takes the instance out under the lock but stops it after the lock is released: stop() waits for
// the serial queue, and work on that queue may itself ask for server(). The next server() call
// builds a new instance, while holders of the old pointer keep the stopped one alive.
void SVDSonivoServer::resetSharedInstance() {
    std::shared_ptr<SVDSonivoServer> old;
    {
        std::lock_guard<std::mutex> lock(gServerMutex);
        old.swap(*gServer);
    }
    if (old) old->stop();
}

// Makes just the queue. Everything that hands out a shared or weak pointer to the server waits for
// construct(), since no shared_ptr owns the object yet while its constructor runs.
SVDSonivoServer::SVDSonivoServer()
    : serialQueue_(platform::queue::Queue::createSerial("com.zelko.sonivod.serialQueue")) {}

// Builds the parts in dependency order: the routing data source comes before the volume
// controller, the routing server and the external device server, which take it, and the volume
// controller comes before the external device server. constructionOrder_ gets an entry after each
// finished step, so a moved step must move its entry too. No client message can arrive during
// this, as the listener is made in start().
void SVDSonivoServer::construct() {
    constructionOrder_ = {"serialQueue", "collections"};
    localRoutingDataSource_ = SVDAVRoutingDataSource::create();
    constructionOrder_.push_back("routingDataSource");
    nowPlayingServer_ = SVDNowPlayingServer::create();
    constructionOrder_.push_back("nowPlayingServer");
    volumeController_ = SVDVolumeController::create(localRoutingDataSource_);
    constructionOrder_.push_back("volumeController");
    remoteControlServer_ = SVDRemoteControlServer::create();
    constructionOrder_.push_back("remoteControlServer");
    browsableContentServer_ = SVDBrowsableContentServer::create();
    constructionOrder_.push_back("browsableContentServer");
    virtualAudioInputServer_ = std::make_shared<SVDVirtualAudioInputServer>();
    virtualAudioInputServer_->setDelegate(
        std::static_pointer_cast<SVDVirtualAudioInputServerDelegate>(shared_from_this()));
    constructionOrder_.push_back("virtualAudioInputServer");
    transactionServer_ = std::make_shared<SVDTransactionServer>();
    constructionOrder_.push_back("transactionServer");
    tasks_ = std::make_shared<SVDBackgroundTasks>();
    constructionOrder_.push_back("backgroundTasks");
    routingServer_ = SVDAVRoutingServer::create(localRoutingDataSource_);
    constructionOrder_.push_back("routingServer");
    // On a device without this support the pointer stays null for good. Uses elsewhere therefore
    // test it first, and a message for its group is answered as unhandled in handleTavelMessage().
    if (SVUserSettings::currentSettings().deviceSupportsExternalRemoteControl()) {
        externalDeviceServer_ = SVDExternalDeviceRemoteServer::create(localRoutingDataSource_, volumeController_);
        externalDeviceServer_->setDelegate(this);
        constructionOrder_.push_back("externalDeviceServer");
    }
    deviceInfoObserver_ = SVDDeviceInfoObserver::create();
    deviceInfoObserver_->setDelegate(std::static_pointer_cast<SVDDeviceInfoObserving>(shared_from_this()));
    constructionOrder_.push_back("deviceInfoObserver");

    // Speaker-protocol remote commands arrive as named notifications on this stream.
    installSpeakerProtocolHandler();
    constructionOrder_.push_back("eventStream");

    restoreNowPlayingClientState();
    constructionOrder_.push_back("restore");
    platform::notify::post(kSVSonivoServiceDidResetDistributedNotification);
    constructionOrder_.push_back("resetNotification");
    {
        // The notification center holds the closure for as long as the observer is registered. A
        // strong pointer in it would keep the server alive, and the destructor, which removes the
        // observer, would never run.
        std::weak_ptr<SVDSonivoServer> weak = weak_from_this();
        playerIsPlayingObserver_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
            kSVSonivoPlayerIsPlayingDidChangeNotification, nullptr, platform::queue::Queue::main(),
            [weak](const platform::notify::Notification& n) {
                if (auto self = weak.lock()) self->playerIsPlayingDidChange(n.userInfo);
            });
    }
    constructionOrder_.push_back("playerIsPlayingObserver");
    // So that the client library's service exists inside the daemon too; it connects on first use.
    SVGetSharedService();
    constructionOrder_.push_back("sharedService");
    // Fills the dispatch table last. That is early enough, because messages can reach it only
    // through clients, and those appear after start().
    buildServerHandlers();
}

// Covers a server that is dropped without a stop(). After resetSharedInstance() this is the second
// stop(), which then finds no listener to cancel and an empty monitor list.
SVDSonivoServer::~SVDSonivoServer() {
    platform::notify::NotificationCenter::defaultCenter().removeObserver(playerIsPlayingObserver_);
    stop();
}

// Gives the processes that were clients of the previous daemon run a chance to come back: their
// pids are read from the settings and each gets a temporary task assertion. The clients themselves
// are not recreated; they enter the registry when they connect again.
void SVDSonivoServer::restoreNowPlayingClientState() {
    std::vector<int64_t> pids = SVUserSettings::currentSettings().connectedClientPIDs();
    std::string list;
    for (auto p : pids) list += (list.empty() ? "" : ", ") + std::to_string(p);
    platform::log::logDefault(SVDLogGeneral(), "Restoring client pids %{public}s",
                              ("(" + list + ")").c_str());
    // Nothing has connected yet, so this writes an empty list over the stored one. The pids must
    // be read before it, or they would be lost. From here on the stored list follows addClient()
    // and removeClient().
    saveClientsList();
    for (int64_t pid : pids) {
        // The pointer made here goes out of scope with each turn of the loop. The copy in the
        // timer's closure is what keeps the assertion for the whole period, after which it is
        // ended explicitly.
        auto assertion =
            SVDTaskAssertion::initWithType(kSVDTaskAssertionTypeRestoreState, static_cast<pid_t>(pid));
        // Held 10 s so that an app that was a client keeps running long enough to reconnect.
        platform::queue::Queue::global()->after(std::chrono::seconds(10), [assertion]() mutable {
            assertion->invalidate();
            assertion.reset();
        });
    }
}

// Opens the daemon to clients and may be called again after stop(). The queues are moved to the
// main queue before the listener is made, so the first client already finds them there. An
// existing listener is kept; when the check-in fails, the error is logged, listener_ stays null
// and a later start() tries again, while the external device server starts all the same.
void SVDSonivoServer::start() {
    stopped_ = false;
    // Made by whichever thread first asked for the root, the state queues stay off the main
    // queue until the daemon starts, so that building the root never waits for main.
    serialQueue_->setTarget(platform::queue::Queue::main());
    nowPlayingServer_->drainOnMainQueue();
    remoteControlServer_->drainOnMainQueue();
    if (!listener_) {
        connectionQueue_ = platform::queue::Queue::createSerial("com.zelko.sonivod.connection");
        std::string error;
        listener_ = platform::launch::checkIn(kSVSonivoServiceName, connectionQueue_, &error);
        if (!listener_) {
            platform::log::logError(SVDLogGeneral(), "Tavel Error: %s", error.c_str());
        } else {
            std::weak_ptr<SVDSonivoServer> weak = weak_from_this();
            // Two kinds of event are acted on here: a new peer connection, which becomes a client,
            // and an invalid listener connection, which is logged. Other errors pass without
            // effect. The handler holds the server weakly, because the server owns the listener
            // and a strong pointer would close a cycle.
            listener_->setEventHandler([weak](const Object& event) {
                auto self = weak.lock();
                if (!self) return;
                if (auto connection = event.asConnection()) {
                    self->clientDidOpenConnection(connection);
                } else if (event.asError() == platform::tavel::ErrorKind::ConnectionInvalid) {
                    platform::log::logError(SVDLogGeneral(), "Tavel Error: %s",
                                            platform::tavel::errorDescription(*event.asError()));
                }
            });
            listener_->resume();
        }
    }
    if (externalDeviceServer_) externalDeviceServer_->start();
}

// Ends intake first, by cancelling the listener, then sets stopped_ and drops the process
// monitors. Clients already in the registry stay there; their later ends are still cleaned up by
// sonivoClientInvalidated(), which then returns before it announces anything.
void SVDSonivoServer::stop() {
    if (listener_) {
        platform::log::logDefault(SVDLogGeneral(), "Stopping Sonivo server");
        listener_->cancel();
        listener_.reset();
    }
    connectionQueue_.reset();
    if (externalDeviceServer_) externalDeviceServer_->stop();
    // A stopped server announces no more ends of the apps it was watching, nor of clients
    // whose connections it sees end after the stop.
    stopped_ = true;
    // The list is swapped out on the serial queue and the monitors are invalidated after it. A
    // monitor's handler enters that same queue to take itself off the list, so invalidating inside
    // the block could make the two wait for each other.
    std::vector<std::shared_ptr<platform::procstate::Monitor>> monitors;
    serialQueue_->sync([&] { monitors.swap(applicationStateMonitors_); });
    for (const auto& m : monitors) m->invalidate();
}

// ---- dispatch ------------------------------------------------------------------------------

void SVDSonivoServer::clientDidOpenConnection(
    const std::shared_ptr<platform::tavel::Connection>& connection) {
    platform::log::logDefault(SVDLogGeneral(), "Client with pid %ld opened connection.",
                              (long)connection->pid());
    // The bundle identifier comes from the connection's audit token and not from anything the peer
    // sends, so later checks that compare it with a requested app can rely on it. It may be
    // absent, and the code that reads it allows for that.
    auto client =
        SVDSonivoClient::create(connection, SVDCopyBundleIdentifierForAuditToken(connection->auditToken()));
    client->setDelegate(weak_from_this());
    client->setMessageHandler(weak_from_this());
    // Registered before resume(), so that a handler of the client's very first message already
    // finds it through clientForPID() and the other lookups.
    addClient(client);
    // Only now may messages arrive: one handled before the handler is set would be dropped.
    client->resume();
}

// Routes by the group part of the message ID. Messages of the server group go to this object's own
// table; the others go to the sub-server of their group, which sees the message unchanged. A
// message without an ID has no group and is answered as unhandled straight away.
void SVDSonivoServer::handleTavelMessage(const Object& message,
                                         const std::shared_ptr<SVDSonivoClient>& client) {
    if (!SVDTavelHasMessageID(message)) {
        SVDTavelAnswerUnhandledMessage(message, "Tavel", client.get());
        return;
    }
    uint64_t id = SVDTavelMessageID(message);
    std::shared_ptr<SVDTavelMessageHandling> receiver;
    switch (SVDTavelMessageGroup(id)) {
        case kSVTavelServerGroup:
            handleServerTavelMessage(message, client);
            return;
        case kSVTavelNowPlayingGroup:
            receiver = nowPlayingServer_;
            break;
        case kSVTavelRoutingGroup:
            receiver = routingServer_;
            break;
        case kSVTavelRemoteControlGroup:
            receiver = remoteControlServer_;
            break;
        case kSVTavelBrowsableContentGroup:
            receiver = browsableContentServer_;
            break;
        case kSVTavelExternalDeviceGroup:
            receiver = externalDeviceServer_;
            break;
        case kSVTavelVirtualAudioInputGroup:
            receiver = virtualAudioInputServer_;
            break;
        default:
            break;
    }
    // Reached with null in two cases: the group is unknown, or it is the external device group on
    // a device where that server was not built. Both get the same answer.
    if (!receiver) {
        SVDTavelAnswerUnhandledMessage(message, "Tavel", client.get());
        return;
    }
    receiver->handleTavelMessage(message, client);
}

void SVDSonivoServer::handleServerTavelMessage(const Object& message,
                                               const std::shared_ptr<SVDSonivoClient>& client) {
    uint64_t id = SVDTavelMessageID(message);
    platform::log::logDebug(SVDLogGeneral(), "Received message %llu from client %s : %s",
                            (unsigned long long)id, client->description().c_str(),
                            message.description().c_str());
    // Unknown is the one result answered here. A handler that was found is responsible for its own
    // reply, so answering other results as well could reply twice.
    if (serverHandlers_.dispatch(id, message, client) == SVDTavelHandlerTable::Result::Unknown)
        SVDTavelAnswerUnhandledMessage(message, "Server", client.get());
}

// Binds each server-level message ID to its access rule and its handler. An entitled entry needs
// the named entitlement before the handler is called; an open one lets every client through, and
// handlers such as the one that begins an activity then check the sender themselves. A new message
// that changes state for other apps needs one or the other.
void SVDSonivoServer::buildServerHandlers() {
    using A = SVDTavelAccess;
    // The closures hold a plain pointer to the server. That works because the table is a member
    // and ends with it; a copy of a handler must not be kept beyond the server's life.
    auto bind = [this](void (SVDSonivoServer::*fn)(const Object&, const std::shared_ptr<SVDSonivoClient>&)) {
        return [this, fn](const Object& m, const std::shared_ptr<SVDSonivoClient>& c) { (this->*fn)(m, c); };
    };
    auto& t = serverHandlers_;
    // Picking a route changes the device's audio output for everyone.
    t.add(kSVTavelSelectSourceMessage, A::entitled(kSVDEntitlementRouteSelection),
          bind(&SVDSonivoServer::handleSelectSourceMessage));
    t.add(kSVTavelKeepAliveMessage, A::open(), bind(&SVDSonivoServer::handleKeepAliveMessage));
    t.add(kSVTavelPostNotificationMessage, A::open(), bind(&SVDSonivoServer::handlePostNotificationMessage));
    t.add(kSVTavelBeginApplicationActivityMessage, A::open(),
          bind(&SVDSonivoServer::handleBeginApplicationActivityMessage));
    t.add(kSVTavelGetCurrentApplicationActivityMessage, A::open(),
          bind(&SVDSonivoServer::handleGetCurrentApplicationActivityMessage));
    t.add(kSVTavelEndApplicationActivityMessage, A::open(), bind(&SVDSonivoServer::handleEndApplicationActivityMessage));
    t.add(kSVTavelGetSystemVolumeMessage, A::open(), bind(&SVDSonivoServer::handleGetSystemVolumeMessage));
    t.add(kSVTavelSetSystemVolumeMessage, A::entitled(kSVDEntitlementSystemVolume),
          bind(&SVDSonivoServer::handleSetSystemVolumeMessage));
    // Shares its handler with the set message above. The handler looks at the message ID to tell a
    // step from a volume, so a third ID bound to it would be taken for a set.
    t.add(kSVTavelAdjustSystemVolumeByStepMessage, A::entitled(kSVDEntitlementSystemVolume),
          bind(&SVDSonivoServer::handleSetSystemVolumeMessage));
    t.add(kSVTavelTransactionMessage, A::open(),
          [this](const Object& m, const std::shared_ptr<SVDSonivoClient>& c) {
              transactionServer_->handleTavelMessage(m, c);
          });
    // Open: the task itself refuses names the daemon does not define unless the sender holds
    // the system-notification entitlement.
    t.add(kSVTavelDeferredNotificationMessage, A::open(),
          [this](const Object& m, const std::shared_ptr<SVDSonivoClient>& c) {
              tasks_->handleTavelMessage(m, c);
          });
    t.add(kSVTavelGetCurrentDeviceInfoMessage, A::open(), bind(&SVDSonivoServer::handleGetCurrentDeviceInfoMessage));
    t.add(kSVTavelGetMediaAppIsInstalledMessage, A::open(),
          bind(&SVDSonivoServer::handleGetMediaAppIsInstalledMessage));
    t.add(kSVTavelPingMessage, A::open(), bind(&SVDSonivoServer::handlePing));
    t.add(kSVTavelGetSupportsSystemPairingMessage, A::open(),
          bind(&SVDSonivoServer::handleGetSupportsSystemPairingMessage));
    // The report shows every client's state.
    t.add(kSVTavelCollectDiagnosticMessage, A::entitled(kSVDEntitlementDiagnostics),
          bind(&SVDSonivoServer::handleCollectDiagnosticMessage));
}

// ---- registry ------------------------------------------------------------------------------

void SVDSonivoServer::addClient(const std::shared_ptr<SVDSonivoClient>& client) {
    platform::log::logDefault(SVDLogGeneral(), "Adding client %{public}s", client->description().c_str());
    // Dropping the lingering entry, adding the new one and saving the pids form one block on the
    // serial queue, so no lookup sees the process missing in between and the stored list matches
    // the registry. Example: pid 40 has a lingering entry and connects twice; the first connection
    // replaces that entry and the second is added beside it.
    serialQueue_->sync([&] {
        // A client kept alive past its connection gives way when its process connects again;
        // every connection of a process has a client of its own.
        std::erase_if(activeClients_,
                      [&](const ActiveClient& a) { return a.lingering && a.client->pid() == client->pid(); });
        activeClients_.push_back({client, false});
        saveClientsList();
    });
}

void SVDSonivoServer::removeClient(const std::shared_ptr<SVDSonivoClient>& client) {
    // Looks for the very client object, not its pid, since a process may have several connections
    // and the others must stay. A client that asked to be kept alive is marked lingering instead
    // of erased: it still appears in lookups, in allClients() and in the stored pids until its
    // process connects again. A client that is not in the registry changes nothing.
    serialQueue_->sync([&] {
        auto it = std::find_if(activeClients_.begin(), activeClients_.end(),
                               [&](const ActiveClient& a) { return a.client == client; });
        platform::log::logDefault(SVDLogGeneral(), "Removing client %{public}s",
                                  it == activeClients_.end() ? "(null)" : it->client->description().c_str());
        if (it != activeClients_.end()) {
            if (it->client->keepAlive())
                it->lingering = true;
            else
                activeClients_.erase(it);
        }
        saveClientsList();
    });
}

// Stores each process once, in ascending order, however many connections it has: entries with pids
// 52, 40 and 52 are saved as 40 and 52. It takes no lock of its own, so callers run it on the
// serial queue; restoreNowPlayingClientState() can call it directly because nobody shares the
// server yet.
void SVDSonivoServer::saveClientsList() {
    std::vector<int64_t> pids;
    for (const auto& a : activeClients_)
        if (std::find(pids.begin(), pids.end(), a.client->pid()) == pids.end())
            pids.push_back(a.client->pid());
    std::sort(pids.begin(), pids.end());
    SVUserSettings::currentSettings().setConnectedClientPIDs(pids);
}

std::shared_ptr<SVDSonivoClient> SVDSonivoServer::clientForPID(pid_t pid) const {
    std::shared_ptr<SVDSonivoClient> found;
    // A lingering entry is remembered but the search goes on. Example: pid 40 has a lingering
    // entry first and a live one behind it; found is set to the first, then replaced by the live
    // one, and the loop stops. With the lingering entry alone, that one is returned, and with no
    // entry the result is null.
    serialQueue_->sync([&] {
        // The process's first connection that is still there, else one kept alive.
        for (const auto& a : activeClients_)
            if (a.client->pid() == pid && (!found || !a.lingering)) {
                found = a.client;
                if (!a.lingering) break;
            }
    });
    return found;
}

std::shared_ptr<SVDSonivoClient> SVDSonivoServer::clientForBundleIdentifier(
    const std::string& bundleIdentifier) const {
    std::shared_ptr<SVDSonivoClient> found;
    serialQueue_->sync([&] {
        // The first match in registry order wins, whether it is live or lingering. Clients without
        // a bundle identifier never match, since an empty optional is not equal to any string.
        for (const auto& a : activeClients_)
            if (a.client->bundleIdentifier() == bundleIdentifier) {
                found = a.client;
                break;
            }
    });
    return found;
}

// Returns null for a missing origin and for one that no client registered. The search runs over
// the copy from allClients(), so the clients are asked outside the serial queue, and the daemon's
// own client is asked first.
std::shared_ptr<SVDSonivoClient> SVDSonivoServer::clientWithRegisteredCustomOrigin(
    const std::optional<SVOrigin>& origin) const {
    if (!origin) return nullptr;
    for (const auto& client : allClients())
        if (client->hasRegisteredCustomOrigin(*origin)) return client;
    return nullptr;
}

// A local path is resolved by process, a custom one by whichever client registered the origin. A
// local path without a client looks up pid 0; a path without an origin ends in the second branch
// and gives null.
std::shared_ptr<SVDSonivoClient> SVDSonivoServer::clientForPlayerPath(const SVPlayerPath& path) const {
    if (path.origin && path.origin->isLocal())
        return clientForPID(path.client ? path.client->processIdentifier : 0);
    return clientWithRegisteredCustomOrigin(path.origin);
}

// Returns a copy taken on the serial queue, so callers can loop over it and call into clients
// without holding up the registry. A client may leave the registry during such a loop; the copy
// keeps the object alive.
std::vector<std::shared_ptr<SVDSonivoClient>> SVDSonivoServer::allClients() const {
    std::vector<std::shared_ptr<SVDSonivoClient>> clients;
    serialQueue_->sync([&] {
        for (const auto& a : activeClients_) clients.push_back(a.client);
    });
    // The daemon's own in-process client goes first.
    auto self =
        std::find_if(clients.begin(), clients.end(), [](const auto& c) { return c->pid() == ::getpid(); });
    // Moves the one entry to the front and keeps the order of the rest: A, B, self, C becomes
    // self, A, B, C. A plain swap would put A where self was.
    if (self != clients.end()) std::rotate(clients.begin(), self, self + 1);
    return clients;
}

// Picks the client with the latest timestamp among those that can be the now-playing application.
// The comparison includes equality, so a tie goes to the later one in allClients() order: with
// timestamps 5, 9 and 9 the third client is returned. Null means that no client qualifies.
std::shared_ptr<SVDSonivoClient> SVDSonivoServer::mostRecentCanBeNowPlayingClient() const {
    std::shared_ptr<SVDSonivoClient> best;
    for (const auto& client : allClients())
        if (client->canBeNowPlayingApplication() &&
            (!best || client->canBeNowPlayingTimestamp().secondsSinceReference >=
                          best->canBeNowPlayingTimestamp().secondsSinceReference))
            best = client;
    return best;
}

std::shared_ptr<SVDSonivoClient> SVDSonivoServer::localNowPlayingClient() const {
    auto path = nowPlayingServer_->localActivePlayerPath();
    return path ? clientForPlayerPath(*path) : nullptr;
}

// An empty optional means that there is no now-playing server to ask, which is different from a
// server that reports an empty list.
std::optional<std::vector<SVOrigin>> SVDSonivoServer::availableOrigins() const {
    if (!nowPlayingServer_) return std::nullopt;
    return nowPlayingServer_->availableOrigins();
}

std::shared_ptr<SVDSonivoClient> SVDSonivoServer::systemMediaClient() const {
    for (const auto& client : allClients())
        if (client->bundleIdentifier() == std::string(kSystemMediaApplicationBundleIdentifier)) return client;
    return nullptr;
}

// Null has two meanings here: no frontmost application is known, or the one in front has no client
// in the registry.
std::shared_ptr<SVDSonivoClient> SVDSonivoServer::frontmostClient() const {
    auto bundle = SVDCopyFrontmostApplicationBundleIdentifier();
    return bundle ? clientForBundleIdentifier(*bundle) : nullptr;
}

// Null until the client library inside the daemon has connected back to it, which happens on that
// library's first use and not during construction.
std::shared_ptr<SVDSonivoClient> SVDSonivoServer::daemonClient() const {
    return clientForPID(::getpid());
}

SVPlaybackQueueSubscriptions& SVDSonivoServer::daemonPlaybackQueueRequests() {
    return daemonPlaybackQueueRequests_;
}

// Hands out a copy, so callers can read it without the lock. It may be replaced right after the
// return, so a decision based on it concerns the activity as it was at that moment.
std::optional<SVApplicationActivity> SVDSonivoServer::currentApplicationActivity() const {
    std::lock_guard<std::mutex> g(activityLock_);
    return currentApplicationActivity_;
}

void SVDSonivoServer::setCurrentApplicationActivity(
    std::optional<SVApplicationActivity> activity,
    std::function<void(std::optional<platform::Error>)> completion) {
    // Replaces the current activity as one step under activityLock_: the old one is ended, the new
    // one stored, and its beginning started. Passing an empty activity just ends the current one.
    // Identifier, creator and application decide whether it is the same activity; status is left
    // out of that test, because the stored copy has usually moved on while a newly sent one starts
    // at 0.
    std::optional<platform::Error> outcome;
    {
        std::lock_guard<std::mutex> g(activityLock_);
        // The same activity again (or none again) changes nothing.
        if (activity == currentApplicationActivity_ ||
            (activity && currentApplicationActivity_ && activity->identifier == currentApplicationActivity_->identifier &&
             activity->creatorProcessID == currentApplicationActivity_->creatorProcessID &&
             activity->primaryApplicationDisplayID == currentApplicationActivity_->primaryApplicationDisplayID)) {
            // Unlike the other calls of a completion, this one happens with activityLock_ held,
            // and that mutex is not recursive. A completion must therefore not call
            // currentApplicationActivity() or setCurrentApplicationActivity() on the same thread.
            if (completion) completion(std::nullopt);
            return;
        }
        // Ended is posted before the new one begins: both go through the one notification queue.
        if (currentApplicationActivity_) endApplicationActivity(*currentApplicationActivity_);
        currentApplicationActivity_ = activity;
        // The local now-playing app follows the activity (once its app runs).
        if (nowPlayingServer_)
            if (auto local = nowPlayingServer_->localOriginClient()) local->setActivity(activity);
        // The stored value is passed by reference, so status changes made while it begins show up
        // in currentApplicationActivity(). A false result means that the outcome is not known yet
        // and the completion has been handed on; calling it below as well would tell the caller
        // twice.
        if (currentApplicationActivity_ && !beginApplicationActivity(*currentApplicationActivity_, outcome, completion))
            return;
    }
    if (completion) completion(outcome);
}

namespace {

// The suggestion service's notifications of a now-playing recommendation.
constexpr const char* kNowPlayingRecommendationStartedNotification = "com.zelko.suggestions.nowplaying-recommendation.started";
constexpr const char* kNowPlayingRecommendationEndedNotification = "com.zelko.suggestions.nowplaying-recommendation.ended";

// Runs ahead of the playback queue request, so the screen is lit and the recommendation is
// announced while the app is still being prepared. The matching ended notification is posted when
// the activity ends.
void prepareRemoteControlInterfacesForStartingActivity() {
    platform::shell::undimScreen();
    platform::notify::post(kNowPlayingRecommendationStartedNotification);
}

// Runs when the beginning has finished, with or without an error. It lights the screen again, as
// preparing may have taken a while, and posts nothing, so that the started notification does not
// go out a second time.
void prepareRemoteControlInterfacesForStartedActivity() {
    platform::shell::undimScreen();
}

void teardownRemoteControlInterfacesForEndedActivity() {
    platform::notify::post(kNowPlayingRecommendationEndedNotification);
}

}  // namespace

// Begins an activity in one of two ways. Without a queue to prepare it finishes at once and
// returns true. With one, it asks the app to initialise its playback queue and returns false; the
// answer then finishes the activity and calls the completion. The caller holds activityLock_
// throughout, so nothing here may take it again.
bool SVDSonivoServer::beginApplicationActivity(SVApplicationActivity& activity, std::optional<platform::Error>& outcome,
                                               std::function<void(std::optional<platform::Error>)> completion) {
    platform::log::logDefault(SVDLogGeneral(), "Beginning new app activity %{public}s...", activity.description().c_str());
    setApplicationActivityStatus(activity, kSVApplicationActivityStatusBeginning);
    if (activity.shouldPrepareAppPlaybackQueue && !activity.primaryApplicationDisplayID.empty()) {
        const std::string app = activity.primaryApplicationDisplayID;
        // The supported APIs are a bit mask. When the bit for queue initialisation is not set, no
        // request is sent: the activity ends up with the preparation-failed status, stays the
        // current one, and the error goes back through outcome with a true result.
        if (!(browsableContentServer_->apiCoordinator().supportedAPIsForApplication(app) &
              kSVBrowsableContentAPIPlaybackQueueInitialization)) {
            outcome = SVSonivoCreateError(kSVErrorCodePlaybackQueueInitializationUnsupported);
            finishBeginningApplicationActivity(activity, outcome);
            return true;
        }
        prepareRemoteControlInterfacesForStartingActivity();
        std::weak_ptr<SVDSonivoServer> weak = weak_from_this();
        // A copy for the callback. The reference points into currentApplicationActivity_, which
        // may hold another activity or none by the time the app answers.
        SVApplicationActivity begun = activity;
        // The callback takes activityLock_, which the caller of this method still holds. The
        // answer must therefore come after this call has returned or on another thread, not from
        // inside the call.
        browsableContentServer_->requestPlaybackQueueInitialization(
            app, [weak, begun, completion](std::optional<platform::Error> error) mutable {
                auto self = weak.lock();
                if (!self) return;
                {
                    std::lock_guard<std::mutex> g(self->activityLock_);
                    // The activity may have been replaced meanwhile: its outcome is still told.
                    auto& current = self->currentApplicationActivity_;
                    // Identifier and creator must both match before the stored activity is
                    // touched. Example: activity 1 is waiting when activity 2 replaces it; the
                    // late answer for 1 then updates the copy and posts its notifications, while
                    // the status of 2 stays as it was.
                    if (current && current->identifier == begun.identifier &&
                        current->creatorProcessID == begun.creatorProcessID)
                        self->finishBeginningApplicationActivity(*current, error);
                    else
                        self->finishBeginningApplicationActivity(begun, error);
                }
                if (completion) completion(error);
            });
        return false;
    }
    prepareRemoteControlInterfacesForStartingActivity();
    finishBeginningApplicationActivity(activity, std::nullopt);
    return true;
}

// Settles the status after preparation. On success clients get the status change first and then
// the begun notification; on failure they get the status change alone. Callers hold activityLock_
// when the activity passed in is the stored one.
void SVDSonivoServer::finishBeginningApplicationActivity(SVApplicationActivity& activity,
                                                         const std::optional<platform::Error>& error) {
    if (error) {
        platform::log::logError(SVDLogGeneral(), "Error preparing application activity. %{public}s",
                                error->description().c_str());
        setApplicationActivityStatus(activity, kSVApplicationActivityStatusPreparationFailed);
    } else {
        platform::log::logDefault(SVDLogGeneral(), "New app activity has begun. %{public}s", activity.description().c_str());
        setApplicationActivityStatus(activity, kSVApplicationActivityStatusBegun);
        postAppActivityNotification(kSVApplicationActivityHasBegunNotification, activity);
    }
    prepareRemoteControlInterfacesForStartedActivity();
}

void SVDSonivoServer::endApplicationActivity(SVApplicationActivity& activity) {
    platform::log::logDefault(SVDLogGeneral(), "Ending app activity %{public}s", activity.description().c_str());
    // The status is set before the ended notification is built, so the data in that notification
    // already says that the activity has ended.
    setApplicationActivityStatus(activity, kSVApplicationActivityStatusEnded);
    postAppActivityNotification(kSVApplicationActivityHasEndedNotification, activity);
    teardownRemoteControlInterfacesForEndedActivity();
    // No pause here: the notification queue keeps ended before any later begun, and a wait under
    // the activity lock would hold the main queue.
}

void SVDSonivoServer::setApplicationActivityStatus(SVApplicationActivity& activity, int64_t status) {
    activity.status = status;
    platform::log::logDefault(SVDLogGeneral(), "App activity status did change: %{public}s", activity.description().c_str());
    postAppActivityNotification(kSVApplicationActivityStatusDidChangeNotification, activity);
}

// Serialises the activity at the time of the call. Delivery happens later on the notification
// queue, so each notification shows the status of its own step even if the activity has moved on.
// It is called with activityLock_ held and enters the serial queue, so work on the serial queue
// must not wait for that lock.
void SVDSonivoServer::postAppActivityNotification(const char* name, const SVApplicationActivity& activity) {
    postClientNotificationNamed(name, std::nullopt,
                                Value::dictionary({{kSVApplicationActivityUserInfoDataKey,
                                                    Value(Value::Data(activity.externalRepresentation()))}}));
}

void SVDSonivoServer::playerIsPlayingDidChange(const platform::Value& userInfo) {
    auto path = SVPlayerPathFromUserInfo(userInfo);
    const Value* playing = userInfo.get(kSVSonivoNowPlayingApplicationIsPlayingUserInfoKey);
    // An activity gives way once local playback really starts. A missing path, a path without an
    // origin, another device's origin or a playing value other than 1 leaves it alone, so a pause
    // does not end it.
    if (!path || !path->origin || !path->origin->isLocal() || !playing || playing->asInt() != 1) return;
    auto activity = currentApplicationActivity();
    if (!activity) return;
    platform::log::logDefault(SVDLogGeneral(), "Ending activity %{public}s due to playState change",
                              activity->description().c_str());
    setCurrentApplicationActivity(std::nullopt, nullptr);
}

namespace {

// Success is a reply without the error key; a failure carries the archived error under it. The
// reply is sent in both cases, so a waiting sender is released.
void replyWithClientError(const Object& message, std::optional<platform::Error> error) {
    SVDTavelSendReply(message, [&](Object& reply) {
        if (error) reply.set(kSVTavelClientErrorDataKey, Object::data(SVSonivoErrorCreateArchive(*error)));
    });
}

bool isPlatformMediaPlayer(const std::string& bundle) {
    return bundle == kSVSonivoLocalDeviceSystemMediaApplication || bundle == kSVSonivoLegacyMediaApplicationBundleIdentifier;
}

}  // namespace

// Checks run from cheap to specific, and each refusal sends its own reply and returns. A request
// that passes is answered by the completion of setCurrentApplicationActivity(), which can be much
// later when the app has to prepare its queue; the closure keeps a copy of the message for that.
void SVDSonivoServer::handleBeginApplicationActivityMessage(const Object& message,
                                                            const std::shared_ptr<SVDSonivoClient>& client) {
    if (remoteControlServer_->isProcessingPlayCommand()) {
        platform::log::logDefault(SVDLogGeneral(), "Warning: Ignoring activity because a Play Command is being processed");
        replyWithClientError(message, SVSonivoCreateError(kSVErrorCodeActivityRejected));
        return;
    }
    const auto* data = message.getData(kSVTavelApplicationActivityDataKey);
    // Missing data and data that cannot be decoded both give an empty activity and so share the
    // same error.
    auto activity = data ? SVApplicationActivity::fromExternalRepresentation(*data) : std::nullopt;
    if (!activity) {
        platform::log::logDefault(SVDLogGeneral(), "Warning: attempted to begin a non-existent app activity.");
        replyWithClientError(message, SVSonivoCreateError(kSVErrorCodeNoActivity));
        return;
    }
    // Refused for every sender, including one that holds the now-playing control entitlement,
    // because this test comes before the entitlement check.
    if (isPlatformMediaPlayer(activity->primaryApplicationDisplayID)) {
        replyWithClientError(message, SVSonivoCreateError(kSVErrorCodeActivityRejected));
        return;
    }
    // An activity hands playback to its app: for another app than the sender's own it takes
    // the now-playing control entitlement.
    if (activity->primaryApplicationDisplayID != client->bundleIdentifier().value_or("") &&
        !client->hasEntitlement(kSVDEntitlementNowPlayingControl)) {
        platform::log::logError(SVDLogGeneral(), "Client %{public}s may not begin an activity for %{public}s (needs %{public}s)",
                                client->displayName().c_str(), activity->primaryApplicationDisplayID.c_str(),
                                kSVDEntitlementNowPlayingControl);
        replyWithClientError(message, SVSonivoCreateError(kSVErrorCodeNotEntitled));
        return;
    }
    // The creator is who sent it, whatever the activity says.
    activity->creatorProcessID = client->pid();
    activity->status = 0;
    setCurrentApplicationActivity(*activity, [message](std::optional<platform::Error> error) {
        replyWithClientError(message, error);
    });
}

void SVDSonivoServer::handleGetCurrentApplicationActivityMessage(const Object& message,
                                                                 const std::shared_ptr<SVDSonivoClient>&) {
    auto activity = currentApplicationActivity();
    std::vector<uint8_t> data;
    if (activity) data = activity->externalRepresentation();
    // With no current activity a null pointer is passed rather than an empty buffer, so the
    // absence is not presented as an activity with no bytes.
    SVDTavelSendReplyWithValue(message, kSVTavelApplicationActivityDataKey, kSVDTavelValueData,
                               SVDTavelValue{0, nullptr, activity ? &data : nullptr});
}

void SVDSonivoServer::handleEndApplicationActivityMessage(const Object& message,
                                                          const std::shared_ptr<SVDSonivoClient>& client) {
    auto activity = currentApplicationActivity();
    if (!activity) {
        platform::log::logDefault(SVDLogGeneral(), "Warning: attempted to end non-existent app activity.");
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNoActivity);
        return;
    }
    // The process that created the activity may end it; other processes need the now-playing
    // control entitlement.
    if (activity->creatorProcessID != client->pid() && !client->hasEntitlement(kSVDEntitlementNowPlayingControl)) {
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNotEntitled);
        return;
    }
    platform::log::logDefault(SVDLogGeneral(), "Ending activity %{public}s", activity->description().c_str());
    // Ending is finished when this returns: the status is set and the notifications are queued.
    // The reply below can therefore report success without a completion.
    setCurrentApplicationActivity(std::nullopt, nullptr);
    SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNoError);
}

// Cleans up after a closed connection, then tells in-process observers that the client is gone.
// The announcement waits for the app's process rather than for the connection: it comes at once
// when the app is not running or has no bundle identifier, and otherwise a monitor watches the
// process.
void SVDSonivoServer::sonivoClientInvalidated(const std::shared_ptr<SVDSonivoClient>& client) {
    // The argument is a reference to a pointer held elsewhere, and the steps below remove the
    // client from several places. This copy keeps the object alive until the method ends.
    auto keep = client;
    platform::log::logDefault(SVDLogGeneral(), "Client %{public}s invalidated.",
                              client->description().c_str());
    if (auto activity = currentApplicationActivity();
        activity && activity->creatorProcessID == client->pid()) {
        platform::log::logDefault(SVDLogGeneral(), "Ending app activity for invalidated client %{public}s",
                                  client->description().c_str());
        setCurrentApplicationActivity(std::nullopt, nullptr);
    }
    // The sub-servers let go of the client while it is still in the registry, so a lookup made
    // during their cleanup can find it. Removing it from the registry comes last.
    remoteControlServer_->clearContextsForClient(client);
    virtualAudioInputServer_->clearRegisteredDevicesForClient(client);
    virtualAudioInputServer_->clearRecordingEndpointsForClient(client);
    if (externalDeviceServer_) externalDeviceServer_->clearEndpointForClient(client);
    nowPlayingServer_->clearNowPlayingClientForTavelClient(client);
    removeClient(client);

    // After a stop the cleanup above is still done, but no announcement is made and no new monitor
    // is started, as stop() has already emptied the list that holds them.
    if (stopped_) return;
    // Process monitoring goes by bundle identifier, so without one there is nothing to watch and
    // the announcement cannot be delayed.
    if (!client->bundleIdentifier()) {
        announceInvalidation(client);
        return;
    }
    auto monitor = platform::procstate::Monitor::create(
        *client->bundleIdentifier(), platform::procstate::kAllStates, platform::queue::Queue::main());
    auto info = monitor->currentInfo();
    // The comparison takes in every state up to and including not running, not just that one
    // value. The monitor has no handler yet at this point and is ended here without ever entering
    // the list.
    if (info.state <= platform::procstate::kStateNotRunning) {
        announceInvalidation(client);
        monitor->invalidate();
        return;
    }
    // The app still runs: announce once its process is gone.
    std::weak_ptr<SVDSonivoServer> weakSelf = weak_from_this();
    std::weak_ptr<platform::procstate::Monitor> weakMonitor = monitor;
    monitor->setHandler(
        [weakSelf, weakMonitor, client](const std::shared_ptr<platform::procstate::Monitor>& m,
                                        const platform::procstate::Info& update) {
            auto self = weakSelf.lock();
            if (!self) return;
            if (update.state == platform::procstate::kStateNotRunning) self->announceInvalidation(client);
            m->invalidate();
            self->serialQueue_->sync([&] {
                auto& list = self->applicationStateMonitors_;
                list.erase(std::remove(list.begin(), list.end(), m), list.end());
            });
        });
    // The list holds the strong reference that outlives this method; the local pointer ends with
    // it. It also lets stop() find and invalidate monitors that are still waiting.
    serialQueue_->sync([&] { applicationStateMonitors_.push_back(monitor); });
}

void SVDSonivoServer::announceInvalidation(const std::shared_ptr<SVDSonivoClient>& client) {
    // In-process observers (the routing server) take the client from the user info by its pid.
    platform::notify::NotificationCenter::defaultCenter().post(
        "SVDSonivoServerClientInvalidatedNotification", this,
        Value::dictionary({{"SVDSonivoClientUserInfoKey", static_cast<int64_t>(client->pid())}}));
}

// ---- run assertions ------------------------------------------------------------------------

std::shared_ptr<SVDRunAssertion> SVDSonivoServer::addRunAssertionWithName(const std::string& name) {
    auto assertion = SVDRunAssertion::runAssertionWithName(name);
    // The set owns the assertion until removeRunAssertion() is called with it. Dropping the
    // returned pointer alone does not take it out of the count.
    serialQueue_->sync([&] { runAssertions_.insert(assertion); });
    return assertion;
}

// Null is ignored. Removing an assertion that is not in the set changes nothing and still logs
// what remains, which shows who else is holding one.
void SVDSonivoServer::removeRunAssertion(const std::shared_ptr<SVDRunAssertion>& assertion) {
    if (!assertion) return;
    serialQueue_->sync([&] {
        runAssertions_.erase(assertion);
        std::string list;
        for (const auto& a : runAssertions_) list += (list.empty() ? "" : ", ") + a->description();
        platform::log::logDefault(SVDLogGeneral(), "Remaining run assertions: %{public}s",
                                  ("{" + list + "}").c_str());
    });
}

size_t SVDSonivoServer::runAssertionCount() const {
    size_t n = 0;
    serialQueue_->sync([&] { n = runAssertions_.size(); });
    return n;
}

// ---- fan-out -------------------------------------------------------------------------------

void SVDSonivoServer::postClientNotificationNamed(const std::string& name,
                                                  const std::optional<SVPlayerPath>& playerPath,
                                                  Value userInfo, Predicate predicate) {
    // Works on a by-value parameter, so adding the player path does not alter the caller's
    // dictionary.
    if (playerPath) SVPlayerPathAddToUserInfo(userInfo, *playerPath);
    SVDTrace(0x2ba50064);
    // The queue is made on first use, inside the serial queue, so two threads posting for the
    // first time get the same one. Two queues would break the order between notifications, such as
    // an ended activity before the next one's beginning.
    serialQueue_->sync([&] {
        if (!notificationQueue_)
            notificationQueue_ =
                platform::queue::Queue::createSerial("com.zelko.sonivo.sonivod.notificationQueue");
    });
    auto self = shared_from_this();
    // Callers return before anything is delivered. The strong pointer keeps the server alive until
    // this notification has gone out, and the captured copies make it independent of what the
    // caller does next.
    notificationQueue_->async([self, name, userInfo, predicate] {
        // A value that is not a dictionary is replaced by an empty one, so clients always receive
        // a dictionary. The now-playing server then adds its part once, at delivery time, and
        // every client gets the same result.
        Value info = userInfo.isDictionary() ? userInfo : Value(Value::Dictionary{});
        self->nowPlayingServer_->augmentUserInfo(info);
        platform::log::logDebug(SVDLogGeneral(), "Posting Notification %{public}s", name.c_str());
        platform::log::logDebug(SVDLogGeneral(), "UserInfo %{public}s", info.description().c_str());
        auto shared = std::make_shared<SVNotification>(name, info);
        // The recipients are those in the registry when the block runs, not when the notification
        // was posted. A client that connects in between receives it too.
        for (const auto& client : self->allClients()) {
            std::optional<Value> extra;
            // The predicate may do two things: return false to leave this client out, or fill
            // extra with entries for this client alone. Without a predicate every client gets the
            // shared notification.
            if (predicate && !predicate(client, info, extra)) continue;
            if (extra && extra->isDictionary()) {
                // Extras go into a copy, because the shared notification is used for the other
                // clients. On equal keys the extra wins: info with a=1, b=2 and extra with b=3
                // gives this client a=1, b=3.
                Value custom = info;
                for (const auto& [k, v] : *extra->asDictionary()) custom.setValue(k, v);
                platform::log::logDebug(SVDLogGeneral(),
                                        "Posting Custom Notification %{public}s to %{public}s", name.c_str(),
                                        client->displayName().c_str());
                platform::log::logDebug(SVDLogGeneral(), "Custom UserInfo %{public}s",
                                        custom.description().c_str());
                client->postNotification(std::make_shared<SVNotification>(name, custom));
            } else {
                client->postNotification(shared);
            }
        }
    });
}

void SVDSonivoServer::virtualAudioInputServerDidUpdateRecordingState(SVDVirtualAudioInputServer&, uint32_t state,
                                                                     const SVDVirtualAudioInputServerDevice& device) {
    postClientNotificationNamed(
        kSVVirtualVoiceInputRecordingStateDidChangeNotification, std::nullopt,
        Value::dictionary({{kSVVirtualVoiceInputDeviceIDUserInfoKey, uint64_t{device.identifier()}},
                           {kSVVirtualVoiceInputRecordingStateUserInfoKey, uint64_t{state}}}));
}

void SVDSonivoServer::observerDidObserveNewDeviceInfo(SVDDeviceInfoObserver&, const SVPairedDevice& info) {
    auto data = SVPairedDeviceCreateExternalRepresentation(info);
    postClientNotificationNamed(kSVDeviceInfoDidChangeNotification, std::nullopt,
                                Value::dictionary({{kSVPairedDeviceUserInfoKey, Value(Value::Data(data))}}));
}

// ---- server-level messages -----------------------------------------------------------------

void SVDSonivoServer::handleSelectSourceMessage(const Object& message,
                                                const std::shared_ptr<SVDSonivoClient>&) {
    auto source = message.getString(kSVTavelSourceIDKey);
    if (!source) {
        platform::log::logDefault(SVDLogGeneral(), "NULL source ID string sent to %s", "SVDSonivoServer");
        // A sender that waits learns why nothing happened, instead of waiting for ever.
        if (message.expectsReply()) SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeInvalidArgument);
        return;
    }
    routingServer_->pickCachedRouteWithUID(std::string(*source));
}

void SVDSonivoServer::handleKeepAliveMessage(const Object&, const std::shared_ptr<SVDSonivoClient>& client) {
    // Read by removeClient() when the connection ends, where it turns removal into lingering. The
    // message can be sent repeatedly without further effect.
    client->setKeepAlive(true);
}

namespace {

// The names that clients may ask the daemon to distribute; others are refused by
// handlePostNotificationMessage(). A name added here can be posted by every connected client, as
// the message itself needs no entitlement. The set is built once, on first use, and the language
// makes that initialisation thread-safe.
const std::set<std::string>& legalClientNotifications() {
    static const std::set<std::string> names = {
        kSVSonivoSupportedCommandsDidChangeNotification,
        kSVSonivoNowPlayingApplicationPlaybackStateDidChangeNotification,
        kSVSonivoNowPlayingApplicationDisplayNameDidChangeNotification,
        kSVSonivoApplicationDidReportPlaybackErrorNotification,
        kSVSonivoBrowsableContentEndpointChangedNotification,
        kSVSonivoApplicationFinishedLoadingContentNotification,
        kSVSonivoApplicationInvalidatedBrowsableContentDataSourceNotification,
        kSVSonivoContentItemsUpdatedNotification,
        kSVSonivoBrowsableContentNowPlayingIdentifiersUpdatedNotification,
        kSVSonivoApplicationInitiatedPlaybackOfContentItemNotification,
        kSVSonivoBrowsableContentAPIChangedNotification,
        kSVSonivoSystemAppDidSkipTrackNotification,
        kSVApplicationActivityHasBegunNotification,
        kSVApplicationActivityHasEndedNotification,
    };
    return names;
}

// The sender as it travels in a notification's user info.
Value senderValue(const SVDSonivoClient& client) {
    Value sender = Value::dictionary({{"pid", static_cast<int64_t>(client.pid())}});
    if (client.bundleIdentifier()) sender.setValue("bundleIdentifier", *client.bundleIdentifier());
    return sender;
}

}  // namespace

void SVDSonivoServer::handlePostNotificationMessage(const Object& message,
                                                    const std::shared_ptr<SVDSonivoClient>& client) {
    // A missing name becomes an empty one and then goes through the same check against the list as
    // the others.
    std::string name(message.getString(kSVTavelNotificationNameKey).value_or(""));
    Value userInfo(Value::Dictionary{});
    if (const auto* data = message.getData(kSVTavelNotificationUserInfoDataKey)) {
        // User info that cannot be decoded is dropped and the dictionary stays empty; the
        // notification itself still goes ahead.
        if (auto decoded = SVUserInfoDecode(*data)) userInfo = *decoded;
        // Set after decoding, so it overwrites an entry of the same key that the sender may have
        // put in. Receivers thus see the pid and bundle identifier of the actual connection.
        userInfo.setValue("SVDSonivoClientUserInfoKey", senderValue(*client));
    }
    std::string bundle = client->bundleIdentifier().value_or("(null)");
    platform::log::logDebug(SVDLogGeneral(), "Request to distribute notification %s from client %s",
                            name.c_str(), bundle.c_str());
    if (!legalClientNotifications().count(name)) {
        platform::log::logDefault(
            SVDLogGeneral(),
            "Client %{public}s attempted to post an illegal notification (%{public}s); ignoring.",
            bundle.c_str(), name.c_str());
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeIllegalNotification);
        return;
    }
    postClientNotificationNamed(name, std::nullopt, userInfo);
    // Says that the notification was accepted. Delivery happens later on the notification queue,
    // so clients may not have it yet when this reply arrives.
    SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNoError);
}

void SVDSonivoServer::handleGetMediaAppIsInstalledMessage(const Object& message,
                                                          const std::shared_ptr<SVDSonivoClient>&) {
    // Stays false for a missing, disallowed or unknown bundle identifier. Each of these still gets
    // a normal reply, so the sender cannot tell a refused question from an app that is not
    // installed; the difference is in the log.
    bool installed = false;
    auto bundle = message.getString(kSVTavelBundleIDKey);
    if (!bundle) {
        platform::log::logError(SVDLogGeneral(),
                                "No app bundle ID provided in call to GetMediaAppIsInstalled message");
    } else if (bundle->rfind("com.zelko.", 0) != 0) {
        platform::log::logError(SVDLogGeneral(),
                                "Disallowed bundle ID requested for installation status: %{public}s",
                                std::string(*bundle).c_str());
    } else if (auto record = platform::apps::applicationRecord(std::string(*bundle))) {
        installed = record->installed;
    }
    SVDTavelSendReplyWithValue(message, kSVTavelAppInstalledKey, kSVDTavelValueBool,
                               SVDTavelValue::number(installed));
}

void SVDSonivoServer::handlePing(const Object& message, const std::shared_ptr<SVDSonivoClient>&) {
    SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNoError);
}

void SVDSonivoServer::handleGetSystemVolumeMessage(const Object& message, const std::shared_ptr<SVDSonivoClient>&) {
    float volume = volumeController_->currentVolume();
    platform::log::logDefault(SVDLogGeneral(), "Get system volume: returning %f from volume controller %p",
                              static_cast<double>(volume), static_cast<const void*>(volumeController_.get()));
    SVDTavelSendReplyWithValue(message, kSVTavelVolumeValueKey, kSVDTavelValueDouble,
                               SVDTavelValue::real(volume));
}

// Set (0xf08) and step (0xf09): the value is the volume or the step.
void SVDSonivoServer::handleSetSystemVolumeMessage(const Object& message, const std::shared_ptr<SVDSonivoClient>&) {
    bool step = SVDTavelMessageID(message) == kSVTavelAdjustSystemVolumeByStepMessage;
    auto value = message.getDouble(kSVTavelVolumeValueKey);
    // Checked before the warning state is touched, so a message without a value is refused with no
    // side effect.
    if (!value) {
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeInvalidArgument);
        return;
    }
    uint64_t options = message.getUInt64(kSVTavelVolumeOptionsKey).value_or(0);
    // Read once, before the override below, so the log lines further down show the warning state
    // as the request found it, even when it has just been overridden.
    bool warning = volumeController_->volumeWarningEnabled();
    // Only the lowest bit of the options counts: 3 asks for the override, 2 does not, and absent
    // options count as 0. The override is applied before the volume changes, so that the change is
    // made with the warning already out of the way.
    if ((options & 1) && warning) {
        if (!step) platform::log::logDefault(SVDLogGeneral(), "Set system volume: overriding volume warning");
        volumeController_->setWarningState(kSVDVolumeWarningOverridden);
    }
    float amount = static_cast<float>(*value);
    std::optional<uint64_t> error;
    if (step) {
        platform::log::logDefault(SVDLogGeneral(), "Adjust system volume: stepping volume by %f (warning state = %{public}s)",
                                  *value, warning ? "enabled" : "disabled");
        volumeController_->adjustVolumeWithStepAmount(amount, &error);
    } else {
        platform::log::logDefault(SVDLogGeneral(), "Set system volume: setting volume to %f (warning state = %{public}s)",
                                  *value, warning ? "enabled" : "disabled");
        volumeController_->setVolume(amount, &error);
    }
    // The controller fills error when it fails. If it is left empty the code for no error is sent,
    // so set and step both answer in the same form.
    SVDTavelSendReplyWithErrorCode(message, error.value_or(kSVErrorCodeNoError));
}

void SVDSonivoServer::handleGetCurrentDeviceInfoMessage(const Object& message,
                                                        const std::shared_ptr<SVDSonivoClient>& client) {
    std::optional<std::string> legacy;
    // Looks for the key first and its type second. An identifier that is present but empty or not
    // a string is an error; it is not treated as absent, which would quietly fall back to the
    // legacy identifier.
    if (const Object* given = message.get(kSVTavelPairedExternalDeviceIDKey)) {
        auto text = given->asString();
        if (!text || text->empty()) {
            SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeInvalidArgument);
            return;
        }
        // Remotes know the device by its identifier: only an entitled client may replace it.
        if (!client->hasEntitlement(kSVDEntitlementDeviceIdentity)) {
            platform::log::logError(SVDLogGeneral(),
                                    "Client %{public}s is not entitled to replace the device identifier "
                                    "(needs %{public}s); refusing.",
                                    client->displayName().c_str(), kSVDEntitlementDeviceIdentity);
            SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNotEntitled);
            return;
        }
        legacy = std::string(*text);
    } else {
        legacy = SVPairedDeviceGetLegacyIdentifier();
    }
    SVDEnsureDeviceInfoFile(legacy);
    auto data = SVPairedDeviceCreateExternalRepresentation(SVCreateCurrentDeviceInfo());
    SVDTavelSendReplyWithValue(message, kSVTavelPairedExternalDeviceKey, kSVDTavelValueData,
                               SVDTavelValue{0, nullptr, &data});
}

void SVDSonivoServer::handleGetSupportsSystemPairingMessage(const Object& message,
                                                            const std::shared_ptr<SVDSonivoClient>& client) {
    // Fails closed: a sender whose bundle identifier or entitlements cannot be read is told NO.
    bool supported = false;
    auto entitlements = client->entitlements();
    if (client->bundleIdentifier() && entitlements) {
        // All four must be present: one for the pairing manager in the lookup list and one for
        // each of the three boolean entitlements. Three out of four gives NO.
        int count = 0;
        if (const auto* lookups = entitlements->get("com.zelko.security.exception.mach-lookup.global-name"))
            if (const auto* list = lookups->asArray())
                for (const auto& item : *list)
                    if (item.asString() == std::string_view("com.zelko.PairingManager")) {
                        // Leaving the loop at the first match counts the name once. Without that,
                        // a list that holds it twice plus two of the booleans would also reach 4
                        // and be told YES.
                        ++count;
                        break;
                    }
        for (const char* key : {"com.zelko.PairingManager.RemovePeer", "com.zelko.PairingManager.Read",
                                "com.zelko.PairingManager.Write"})
            if (entitlements->getBool(key) == true) ++count;
        supported = count == 4;
    }
    // The answer travels under the same key as that of the app-installed message, so the receiver
    // has to know which question it asked.
    SVDTavelSendReplyWithValue(message, kSVTavelAppInstalledKey, kSVDTavelValueBool,
                               SVDTavelValue::number(supported));
}

// Turns a contextual command into a chapter or track command and returns other commands unchanged.
// Chapters are chosen only when the current item has more than one and the player lists the
// contextual command as enabled. With 5 chapters and the command enabled, next becomes next
// chapter; with 1 chapter, or with no active player, it becomes next track.
uint32_t SVDSonivoServer::resolveContextualCommandForCurrentNowPlaying(uint32_t command) const {
    if (!SVSonivoCommandIsContextual(command)) return command;
    auto player = nowPlayingServer_ ? nowPlayingServer_->activePlayerClient() : nullptr;
    bool hasChapters = false;
    if (player)
        if (auto queue = player->playbackQueue())
            if (const SVContentItem* item = queue->contentItemForOffset(0); item && item->nowPlayingInfo)
                if (const platform::Value* count = item->nowPlayingInfo->get(kSVSonivoNowPlayingInfoTotalChapterCount))
                    hasChapters = count->asDouble().value_or(0) > 1;
    auto supports = [&](uint32_t contextual) {
        if (!player) return false;
        for (const auto& info : player->supportedRemoteControlCommands())
            if (info.command == contextual && info.enabled) return true;
        return false;
    };
    if (command == kSVCommandContextualNext)
        return hasChapters && supports(command) ? kSVCommandNextChapter : kSVCommandNextTrack;
    return hasChapters && supports(command) ? kSVCommandPreviousChapter : kSVCommandPreviousTrack;
}

void SVDSonivoServer::externalDeviceServerDidReceiveCommand(SVDExternalDeviceRemoteServer&,
                                                            const SVDRemoteControlCommand& command,
                                                            SVDRemoteControlServer::Completion completion) {
    // A copy, so the command keeps what it came with (a remote's has no sender and no time).
    SVDMutableRemoteControlCommand routed(command);
    // Replaces the path from the remote with the one the now-playing server resolves, so the
    // command is sent to a player known here. The completion moves along with it, and the remote
    // control server becomes responsible for calling it.
    routed.setPlayerPath(nowPlayingServer_->resolveExistingPlayerPath(command.playerPath()));
    remoteControlServer_->sendRemoteControlCommand(routed, std::move(completion));
}

void SVDSonivoServer::collectDiagnostic(SVDDiagnostic& diagnostic) {
    // Takes the client and assertion lists in one block on the serial queue, so they belong to the
    // same moment. The lists are cleared first, so a reused diagnostic does not show entries
    // twice.
    serialQueue_->sync([&] {
        diagnostic.activeClients.clear();
        for (const auto& a : activeClients_) diagnostic.activeClients.push_back(a.client->debugDescription());
        diagnostic.runAssertions.clear();
        for (const auto& r : runAssertions_) diagnostic.runAssertions.push_back(r->description());
        if (currentApplicationActivity_) diagnostic.currentAppActivity = currentApplicationActivity_->description();
    });
    auto describe = [](const std::shared_ptr<SVDSonivoClient>& c) {
        return c ? std::optional<std::string>(c->description()) : std::nullopt;
    };
    // These lookups enter the serial queue themselves, so they come after the block above and not
    // inside it. A client that cannot be found leaves its entry empty.
    diagnostic.localNowPlayingClient = describe(localNowPlayingClient());
    diagnostic.systemMediaClient = describe(systemMediaClient());
    diagnostic.frontmostClient = describe(frontmostClient());
    diagnostic.daemonClient = describe(daemonClient());
}

// Passes one diagnostic object through the servers in turn, each adding its own part, and formats
// it at the end. A line is logged before each section, so if collection stalls the last line names
// the section it was in.
std::string SVDSonivoServer::collectDiagnosticReport() {
    SVDDiagnostic diagnostic;
    auto step = [](const char* line) { platform::log::logDefault(SVDLogGeneral(), "%{public}s", line); };
    step("** Beginning Diagnostic Collection **");
    step("** Collecting Diagnostic for Main Server **");
    collectDiagnostic(diagnostic);
    step("** Collecting Diagnostic for Now Playing Server **");
    nowPlayingServer_->collectDiagnostic(diagnostic);
    step("** Collecting Diagnostic for Remote Control Server **");
    remoteControlServer_->collectDiagnostic(diagnostic);
    step("** Collecting Diagnostic for Browsable Content Server **");
    browsableContentServer_->collectDiagnostic(diagnostic);
    if (externalDeviceServer_) {
        step("** Collecting Diagnostic for External Device Server **");
        externalDeviceServer_->collectDiagnostic(diagnostic);
    }
    step("** Collecting Diagnostic for Routing Server **");
    routingServer_->collectDiagnostic(diagnostic);
    step("** Collecting Diagnostic for Virtual Audio Input Server **");
    virtualAudioInputServer_->collectDiagnostic(diagnostic);
    step("** Collecting Diagnostic for Transaction Server **");
    transactionServer_->collectDiagnostic(diagnostic);
    step("** Diagnostic Complete **");
    return diagnostic.createDiagnosticInfo();
}

void SVDSonivoServer::handleCollectDiagnosticMessage(const platform::tavel::Object& message,
                                                     const std::shared_ptr<SVDSonivoClient>&) {
    // The whole report is gathered before the reply is built, so the reply block only has to store
    // a finished string.
    std::string report = collectDiagnosticReport();
    SVDTavelSendReplyWithBlock(message, [&](platform::tavel::Object& reply) {
        reply.set(kSVTavelDiagnosticKey, platform::tavel::Object::string(report));
    });
}
