/*
 * Shares one endpoint's external device among several client processes. setUp() opens an anonymous
 * listener, shouldAcceptNewConnection() turns an accepted connection into a client record, and
 * invokeFromConnection() carries out that client's requests on the device. Device events come back
 * on externalDeviceCallbackQueue_ and are sent to the clients whose registered flags ask for them.
 * The client list belongs to serialQueue_; the device's callbacks and notification wishes are set
 * from the union of all clients' flags, and are worked out again whenever a client changes its
 * flags or leaves.
 */
#include "media/routing/SVDAVHostedEndpoint.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "media/client/SVDefines.h"
#include "media/client/SVValues.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDTavelDispatch.h"
#include "media/routing/SVAVDistantRouting.h"
#include "platform/apps/Apps.h"

using platform::Value;
using platform::tavel::Arguments;
using platform::tavel::ObjectConnection;
using platform::tavel::ReplyBlock;
namespace D = SVAVDistantExternalDevice;

namespace {
// Adds four spaces after each newline so that a nested block lines up in debugDescription(). The
// first line is left as it is, since it follows a label.
std::string indented(const std::string& text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out += "    ";
    }
    return out;
}
// Missing or non-numeric flags read as 0, which clears the client's registration.
uint32_t flagsArg(const Arguments& a) { return a.empty() ? 0 : static_cast<uint32_t>(a[0].asUInt().value_or(0)); }
// Keeps "absent" apart from "empty", because the volume requests choose between one output device
// and the whole device by whether a uid was sent.
std::optional<std::string> stringArg(const Arguments& a, size_t i) {
    const std::string* s = i < a.size() ? a[i].asString() : nullptr;
    return s ? std::optional<std::string>(*s) : std::nullopt;
}
}  // namespace

// ---- client record ----------------------------------------------------------------------

SVDAVHostedEndpointExternalDeviceClient::SVDAVHostedEndpointExternalDeviceClient(
    std::shared_ptr<ObjectConnection> connection)
    : connection_(std::move(connection)), processName_(platform::apps::processName(connection_->processIdentifier())) {}

// Dropping the last reference closes the connection. Copies of the list handed out for sending
// keep a record, and so its connection, alive until they are done.
SVDAVHostedEndpointExternalDeviceClient::~SVDAVHostedEndpointExternalDeviceClient() { connection_->invalidate(); }

// Only sends. The state remembered in the record is separate, so callers pair this with
// setConnectionState().
void SVDAVHostedEndpointExternalDeviceClient::sendConnectionState(uint32_t state, const Value& error) {
    connection_->remoteObjectProxy()->invoke(D::kConnectionStateDidChange, {Value(uint64_t{state}), error});
}
void SVDAVHostedEndpointExternalDeviceClient::sendName(const std::string& name) {
    connection_->remoteObjectProxy()->invoke(D::kNameDidChange, {Value(name)});
}
void SVDAVHostedEndpointExternalDeviceClient::sendCustomData(const Value& data, const std::string& name) {
    connection_->remoteObjectProxy()->invoke(D::kDidReceiveCustomData, {data, Value(name)});
}
void SVDAVHostedEndpointExternalDeviceClient::sendVolume(float volume, const std::string& endpointID,
                                                         const std::string& outputDeviceID) {
    connection_->remoteObjectProxy()->invoke(D::kVolumeDidChange,
                                             {Value(static_cast<double>(volume)), Value(endpointID), Value(outputDeviceID)});
}

std::string SVDAVHostedEndpointExternalDeviceClient::description() const {
    return processName_ + " (pid=" + std::to_string(connection_->processIdentifier()) + ")";
}

// Adds the object's address to description(), which tells apart two connections from the same
// process.
std::string SVDAVHostedEndpointExternalDeviceClient::debugDescription() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return "<SVDAVHostedEndpointExternalDeviceClient " + std::string(address) + " " + processName_ +
           " (pid=" + std::to_string(connection_->processIdentifier()) + ")>";
}

// ---- hosted endpoint --------------------------------------------------------------------

std::shared_ptr<SVDAVHostedEndpoint> SVDAVHostedEndpoint::create(std::shared_ptr<SVAVConcreteEndpoint> concreteEndpoint) {
    // setUp() needs weak_from_this(), so it can run only once the shared_ptr owns the object.
    auto endpoint = std::shared_ptr<SVDAVHostedEndpoint>(new SVDAVHostedEndpoint(std::move(concreteEndpoint)));
    endpoint->setUp();
    return endpoint;
}

// Shuts down in order: first no new connections, then no device events, then the clients.
SVDAVHostedEndpoint::~SVDAVHostedEndpoint() {
    // Null when setUp() found no device and returned early.
    if (tavelListener_) tavelListener_->invalidate();
    if (auto d = device()) {
        // The device outlives nothing of ours: its callbacks would only find us gone.
        d->setConnectionStateCallback(nullptr, nullptr);
        d->setNameCallback(nullptr, nullptr);
        d->setCustomDataCallback(nullptr, nullptr);
        d->setVolumeCallback(nullptr, nullptr);
        d->setWantsNowPlayingNotifications(false);
        d->setWantsVolumeNotifications(false);
    }
    // Clients go with us: their records invalidate their connections.
    std::vector<Client> clients;
    // The list is emptied on the queue, but the records die when this function ends, so their
    // connections are invalidated off the queue. The handlers that this may trigger find the weak
    // endpoint pointer empty and do nothing.
    serialQueue_->sync([&] { clients.swap(externalDeviceClients_); });
}

// Without an external device there is nothing to share: no listener is made and
// externalDeviceListenerEndpoint() stays null.
void SVDAVHostedEndpoint::setUp() {
    auto d = device();
    if (!d) return;
    std::weak_ptr<SVDAVHostedEndpoint> weak = weak_from_this();
    tavelListener_ = platform::tavel::ObjectListener::createAnonymousListener();
    // The listener is owned by the endpoint, hence the weak capture. Once the endpoint is gone the
    // delegate answers false and the connection is refused.
    tavelListener_->setDelegate([weak](platform::tavel::ObjectListener&, const std::shared_ptr<ObjectConnection>& c) {
        auto self = weak.lock();
        return self && self->shouldAcceptNewConnection(c);
    });
    tavelListener_->resume();
    listenerEndpoint_ = tavelListener_->endpoint();
    d->setConnectionRecoveryBehavior(1);
    std::weak_ptr<SVAVExternalDevice> weakDevice = d;
    // This callback is set once and stays until the destructor. The name, custom data and volume
    // callbacks instead come and go with the clients' flags.
    d->setConnectionStateCallback(
        [weak, weakDevice](uint32_t state, Value error) {
            auto self = weak.lock();
            if (self && weakDevice.lock()) self->externalDeviceConnectionStateDidChange(state, error);
        },
        externalDeviceCallbackQueue_);
}

std::shared_ptr<platform::tavel::Endpoint> SVDAVHostedEndpoint::externalDeviceListenerEndpoint() const {
    return listenerEndpoint_;
}

// Returns a copy taken on the queue, so the caller can walk it while clients come and go.
std::vector<SVDAVHostedEndpoint::Client> SVDAVHostedEndpoint::externalDeviceClients() const {
    std::vector<Client> out;
    serialQueue_->sync([&] { out = externalDeviceClients_; });
    return out;
}

// Runs for a new connection from the listener: checks the entitlement, then takes a place in the
// list, then tells the delegate. Returning false refuses the connection.
bool SVDAVHostedEndpoint::shouldAcceptNewConnection(const std::shared_ptr<ObjectConnection>& connection) {
    // Only processes entitled to hosted routing reach an endpoint's device, whoever passed them
    // the listener's endpoint.
    if (connection->valueForEntitlement(kSVDEntitlementHostedRouting).asBool() != true) {
        platform::log::logError(SVDLogGeneral(),
                                "[HostedEndpoint] Hosted endpoint %{public}s refused Tavel connection of pid %d: not entitled",
                                description().c_str(), connection->processIdentifier());
        return false;
    }
    Client client;
    std::weak_ptr<SVDAVHostedEndpoint> weak = weak_from_this();
    // The limit check and the insertion share one block, so two connections arriving together
    // can't both take the last place. The early return leaves only the block and keeps client
    // null, which is tested afterwards.
    serialQueue_->sync([&] {
        // Every client is a connection and a share of the device's events: bounded.
        if (externalDeviceClients_.size() >= kMaximumExternalDeviceClients) return;
        client = std::make_shared<SVDAVHostedEndpointExternalDeviceClient>(connection);
        platform::log::logDefault(SVDLogGeneral(),
                                  "[HostedEndpoint] Hosted endpoint %{public}s is accepting new Tavel connection %{public}s",
                                  description().c_str(), client->debugDescription().c_str());
        externalDeviceClients_.push_back(client);
        // Mirrors the list's size for description(), and has to be updated wherever the list
        // changes.
        clientCount_ = externalDeviceClients_.size();
        // The exported object refers to the endpoint weakly. The endpoint owns the record, the
        // record the connection and the connection this object, so a strong pointer would close a
        // cycle.
        connection->setExportedObject(std::make_shared<SVWeakExportedProxy<SVDAVHostedEndpoint>>(weak, connection));
        connection->setExportedInterface(D::serviceInterface());
        connection->setRemoteObjectInterface(D::clientInterface());
        std::weak_ptr<SVDAVHostedEndpointExternalDeviceClient> weakClient = client;
        // Weak on both sides for the same reason: the record owns the connection that stores this
        // handler. It serves interruption and invalidation alike, so it may run twice for one
        // client.
        auto gone = [weak, weakClient] {
            auto self = weak.lock();
            auto c = weakClient.lock();
            if (self && c) self->externalDeviceClientDidInvalidate(c);
        };
        connection->setInterruptionHandler(gone);
        connection->setInvalidationHandler(gone);
        // Last, when the record is listed and the handlers are set, so that a first message finds
        // its client and an early disconnect is noticed.
        connection->resume();
    });
    // A null client means the list was full. Logging happens here, outside the queue block.
    if (!client) {
        platform::log::logError(SVDLogGeneral(),
                                "[HostedEndpoint] Hosted endpoint %{public}s refused Tavel connection of pid %d: %zu clients are connected",
                                description().c_str(), connection->processIdentifier(), kMaximumExternalDeviceClients);
        return false;
    }
    // Called off serialQueue_, so the delegate may ask for externalDeviceClients(), which waits on
    // that queue.
    if (auto d = delegate_.lock()) d->hostedEndpointExternalDeviceClientDidConnect(*this, client);
    return true;
}

// Matches by connection identity, not by process, since one process may hold several connections.
// Gives null once the record has left the list.
SVDAVHostedEndpoint::Client SVDAVHostedEndpoint::clientForConnection(
    const std::shared_ptr<ObjectConnection>& connection) const {
    Client found;
    serialQueue_->sync([&] {
        for (const auto& c : externalDeviceClients_)
            if (c->connection() == connection) found = c;
    });
    return found;
}

// Picks clients that have at least one of the given bits, and returns copies so that sending to
// them does not occupy serialQueue_.
std::vector<SVDAVHostedEndpoint::Client> SVDAVHostedEndpoint::clientsWithCallback(uint32_t flag) const {
    std::vector<Client> out;
    serialQueue_->sync([&] {
        for (const auto& c : externalDeviceClients_)
            if (c->registeredCallbacks() & flag) out.push_back(c);
    });
    return out;
}

// Handles one client request, chosen by selector. It runs on the caller's thread, and replies that
// depend on the device come later on externalDeviceCallbackQueue_. The reply block may be null, so
// each branch tests it before use.
void SVDAVHostedEndpoint::invokeFromConnection(const std::shared_ptr<ObjectConnection>& connection,
                                               const std::string& selector, Arguments a, ReplyBlock reply) {
    // May be null when the client left while its message was on the way. The branches that touch
    // the record check for that.
    Client client = connection ? clientForConnection(connection) : nullptr;
    // Kept in named strings because the log calls below take their c_str() pointers.
    const std::string who = client ? client->description() : std::string("(gone)");
    const std::string me = description();
    auto d = device();
    auto log = [](const char* format, auto... values) {
        platform::log::logDefault(SVDLogGeneral(), format, values...);
    };
    if (selector == D::kSetRegisteredCallbacks) {
        uint32_t flags = flagsArg(a);
        // The new flags replace the old ones; they are not added. A client that wants one more
        // callback has to send the full set again.
        if (client) client->setRegisteredCallbacks(flags);
        log("[HostedEndpoint] Client %{public}s is setting the following registered callbacks on %{public}s: %{public}s",
            who.c_str(), me.c_str(), D::callbacksDescription(flags).c_str());
        // Must follow the change to the record, since the reload reads the flags back from the
        // list.
        reloadHostedExternalDeviceCallbacks();
    } else if (selector == D::kSetNotifications) {
        uint32_t flags = flagsArg(a);
        if (client) client->setNotifications(flags);
        log("[HostedEndpoint] Client %{public}s is setting the following notifications on %{public}s: %{public}s",
            who.c_str(), me.c_str(), D::notificationsDescription(flags).c_str());
        // Separate from the callbacks reload: notifications decide what the device is asked to
        // report, callbacks which reports are passed on to clients.
        reloadHostedExternalDeviceNotifications();
    } else if (selector == D::kGetExternalDeviceMetadata) {
        // Without a device the reply still goes out, with the metadata's default values and a null
        // error.
        SVAVDistantExternalDeviceMetadata m;
        if (d) {
            m.name = d->name();
            m.hostName = d->hostName();
            m.hostPort = d->port();
            m.deviceInfo = d->deviceInfo();
            m.supportedMessages = d->supportedMessages();
            m.paired = d->isPaired();
            m.usingSystemPairing = d->usesSystemPairing();
        }
        if (reply) reply({m.toValue(), Value()});
    } else if (selector == D::kGetCustomOriginData) {
        // "No device" and "device without an origin" give the client the same invalid-argument
        // error.
        auto origin = d ? d->customOrigin() : std::nullopt;
        if (!reply) return;
        if (origin)
            reply({*origin, Value()});
        else
            reply({Value(), Value(SVSonivoCreateError(kSVErrorCodeInvalidArgument))});
    } else if (selector == D::kGetConnectionState) {
        // Reports 0 when there is no device, the same value a fresh device starts with.
        if (reply) reply({Value(uint64_t{d ? d->connectionState() : 0u}), Value()});
    } else if (selector == D::kConnectWithOptions) {
        uint64_t options = a[0].asUInt().value_or(0);
        log("[HostedEndpoint] Client %{public}s is requesting to connect to external device using hosted endpoint %{public}s with options %{public}s",
            who.c_str(), me.c_str(), std::to_string(options).c_str());
        if (client) {
            // Told before the connect below, which can block this thread for up to five seconds.
            // It goes to the requesting client directly, whatever callbacks it has registered.
            client->setConnectionState(D::kConnectionStateConnecting);
            client->sendConnectionState(D::kConnectionStateConnecting, Value());
        }
        if (!d) return;
        d->connectWithOptions(options);
        // connectWithOptions() returns no result, so the state is read back. Only a connected
        // state is confirmed here; other outcomes reach clients through the device's state
        // callback, if they registered for it.
        if (d->connectionState() == D::kConnectionStateConnected && client) {
            client->setConnectionState(D::kConnectionStateConnected);
            client->sendConnectionState(D::kConnectionStateConnected, Value());
        }
    } else if (selector == D::kDisconnect) {
        log("[HostedEndpoint] Client %{public}s is requesting to disconnect from external device using hosted endpoint %{public}s with error %{public}s",
            who.c_str(), me.c_str(), a[0].description().c_str());
        // One-way: the outcome shows up later as a connection state change.
        if (d) d->disconnect(a[0]);
    } else if (selector == D::kUnpair) {
        log("[HostedEndpoint] Client %{public}s is requesting to unpair external device using hosted endpoint %{public}s",
            who.c_str(), me.c_str());
        if (d) d->unpair();
    } else if (selector == D::kOutputDeviceVolume) {
        if (!d) {
            if (reply) reply({Value(0.0), Value(SVSonivoCreateError(kSVErrorCodeInvalidArgument))});
            return;
        }
        // Holds the reply until the device answers, so the request finishes after this function
        // has returned.
        auto done = [reply](float volume, Value error) {
            if (reply) reply({Value(static_cast<double>(volume)), error});
        };
        // A request without a uid asks for the volume of the device as a whole.
        if (auto uid = stringArg(a, 0))
            d->getOutputDeviceVolume(*uid, externalDeviceCallbackQueue_, done);
        else
            d->getVolume(externalDeviceCallbackQueue_, done);
    } else if (selector == D::kSetOutputDeviceVolume) {
        auto asked = a[0].asDouble();
        auto uid = stringArg(a, 1);
        // A volume that is not a number (NaN, infinities, another kind) is refused; others are
        // held to 0..1 before they reach the device.
        if (!asked || !std::isfinite(*asked)) {
            platform::log::logError(SVDLogGeneral(),
                                    "[HostedEndpoint] Client %{public}s asked for an invalid output device volume on %{public}s",
                                    who.c_str(), me.c_str());
            if (reply) reply({Value(SVSonivoCreateError(kSVErrorCodeInvalidArgument))});
            return;
        }
        // For example, 1.7 becomes 1.0 and -0.2 becomes 0.0. The finite check has to come first:
        // comparisons with NaN are all false, so clamping can't be relied on to replace it.
        double volume = std::clamp(*asked, 0.0, 1.0);
        log("[HostedEndpoint] Client %{public}s is requesting to set output device volume to %f using output device %{public}s on hosted endpoint %{public}s",
            who.c_str(), volume, uid.value_or("(null)").c_str(), me.c_str());
        auto done = [reply](Value error) {
            if (reply) reply({error});
        };
        // Without a device the client still gets an answer, through the same lambda that would
        // carry the device's error.
        if (!d) return done(Value(SVSonivoCreateError(kSVErrorCodeInvalidArgument)));
        // As with reading, a missing uid selects the whole device's volume.
        if (uid)
            d->setOutputDeviceVolume(static_cast<float>(volume), *uid, externalDeviceCallbackQueue_, done);
        else
            d->setVolume(static_cast<float>(volume), externalDeviceCallbackQueue_, done);
    } else if (selector == D::kModifyOutputContext) {
        int64_t type = a[0].asInt().value_or(0);
        log("[HostedEndpoint] Client %{public}s is requesting to modify output context of type %lld adding %{public}s removing %{public}s setting %{public}s using hosted endpoint %{public}s",
            who.c_str(), static_cast<long long>(type), a[1].description().c_str(), a[2].description().c_str(),
            a[3].description().c_str(), me.c_str());
        auto done = [reply](Value error) {
            if (reply) reply({error});
        };
        if (!d) return done(Value(SVSonivoCreateError(kSVErrorCodeInvalidArgument)));
        // The three context values are handed on uninterpreted; only the type is read here, and a
        // missing one counts as 0.
        d->modifyOutputContext(type, a[1], a[2], a[3], externalDeviceCallbackQueue_, done);
    } else if (selector == D::kSendCustomData) {
        auto name = stringArg(a, 1).value_or("");
        // Null when the argument is not a data value; the size is then logged as 0.
        const auto* bytes = a[0].asData();
        log("[HostedEndpoint] Client %{public}s is requesting to send %llu bytes of custom data with name %{public}s using hosted endpoint %{public}s",
            who.c_str(), static_cast<unsigned long long>(bytes ? bytes->size() : 0), name.c_str(), me.c_str());
        // Checked before the device sees the data. The request has no reply, so the client is not
        // told that its data was dropped; the log is the only trace. Data of exactly the maximum
        // size still passes.
        if (bytes && bytes->size() > kMaximumCustomDataSize) {
            platform::log::logError(SVDLogGeneral(), "[HostedEndpoint] Dropping custom data of %llu bytes (at most %zu)",
                                    static_cast<unsigned long long>(bytes->size()), kMaximumCustomDataSize);
            return;
        }
        if (d) d->sendCustomData(a[0], name);
    } else if (selector == D::kPingWithTimeout) {
        double timeout = a[0].asDouble().value_or(0.0);
        log("[HostedEndpoint] Client %{public}s is requesting to ping external device with timeout %f using hosted endpoint %{public}s",
            who.c_str(), timeout, me.c_str());
        if (!d) {
            if (reply) reply({Value(SVSonivoCreateError(kSVErrorCodeInvalidArgument))});
            return;
        }
        // The result and a transport error use the same reply slot, so the client tells them apart
        // by the kind of value.
        d->ping(timeout, externalDeviceCallbackQueue_, [reply](Value result) {
            if (reply) reply({result});
        });
    }
}

// For callers outside serialQueue_. Code already running on the queue should use the onQueue
// variant, as a synchronous wait on one's own serial queue would not return.
void SVDAVHostedEndpoint::reloadHostedExternalDeviceCallbacks() {
    // Union and setting happen together on the queue: two clients' reloads from their own
    // connections would otherwise let the older union clear what the newer one set.
    serialQueue_->sync([this] { onQueueReloadHostedExternalDeviceCallbacks(); });
}

// Must run on serialQueue_, because it reads the client list without further protection. The
// device setters it calls take the device's own lock, which the device does not hold while running
// callbacks.
void SVDAVHostedEndpoint::onQueueReloadHostedExternalDeviceCallbacks() {
    uint32_t flags = 0;
    // If one client registered for names and another for volume, both callbacks are set and custom
    // data is cleared. When the first one leaves, the next reload clears the name callback as
    // well.
    for (const auto& c : externalDeviceClients_) flags |= c->registeredCallbacks();
    auto d = device();
    if (!d) return;
    // The device keeps these lambdas, so both pointers are weak: one lets the endpoint go, the
    // other avoids the device holding itself.
    std::weak_ptr<SVDAVHostedEndpoint> weak = weak_from_this();
    std::weak_ptr<SVAVExternalDevice> weakDevice = d;
    if (flags & D::kCallbackName)
        d->setNameCallback(
            [weak, weakDevice](std::string name) {
                auto self = weak.lock();
                if (self && weakDevice.lock()) self->externalDeviceNameDidChange(name);
            },
            externalDeviceCallbackQueue_);
    else
        d->setNameCallback(nullptr, nullptr);
    if (flags & D::kCallbackCustomData)
        d->setCustomDataCallback(
            [weak, weakDevice](std::string name, Value data) {
                auto self = weak.lock();
                // The device hands over name then data, while the endpoint's method takes data
                // first.
                if (self && weakDevice.lock()) self->externalDeviceDidReceiveCustomData(data, name);
            },
            externalDeviceCallbackQueue_);
    else
        d->setCustomDataCallback(nullptr, nullptr);
    if (flags & D::kCallbackVolume)
        d->setVolumeCallback(
            [weak, weakDevice](std::string endpointID, std::string outputDeviceID, float volume) {
                auto self = weak.lock();
                // The argument order changes here too: the device gives the volume last, the
                // endpoint's method takes it first.
                if (self && weakDevice.lock()) self->externalDeviceVolumeDidChange(volume, endpointID, outputDeviceID);
            },
            externalDeviceCallbackQueue_);
    else
        d->setVolumeCallback(nullptr, nullptr);
}

// Same union as for the callbacks, and also computed and applied in one queue block. The device's
// setters send a message only when the value changes, so repeated reloads cost nothing on the
// wire.
void SVDAVHostedEndpoint::reloadHostedExternalDeviceNotifications() {
    serialQueue_->sync([this] {
        uint32_t flags = 0;
        for (const auto& c : externalDeviceClients_) flags |= c->notifications();
        auto d = device();
        if (!d) return;
        d->setWantsNowPlayingNotifications(flags & D::kNotificationNowPlaying);
        d->setWantsVolumeNotifications(flags & D::kNotificationVolume);
    });
}

// Takes the client off the list, withdraws its flags and tells the delegate. The handler that
// calls this holds a strong reference, so the record stays valid until the end even after it was
// erased.
void SVDAVHostedEndpoint::externalDeviceClientDidInvalidate(const Client& client) {
    platform::log::logDefault(SVDLogGeneral(), "[HostedEndpoint] Hosted endpoint %{public}s client did disconnect: %{public}s",
                              description().c_str(), client->description().c_str());
    bool removed = false;
    // The search and the erase share one block, so of two calls for the same client just one sets
    // removed.
    serialQueue_->sync([&] {
        auto it = std::find(externalDeviceClients_.begin(), externalDeviceClients_.end(), client);
        if (it != externalDeviceClients_.end()) {
            externalDeviceClients_.erase(it);
            clientCount_ = externalDeviceClients_.size();
            removed = true;
        }
    });
    // Interruption and invalidation both come here; the record leaves once.
    if (!removed) return;
    // After the erase, so that the union no longer contains this client's flags, and outside the
    // block above because the reload waits on serialQueue_ itself.
    reloadHostedExternalDeviceCallbacks();
    reloadHostedExternalDeviceNotifications();
    // Comes last, when the list and the device's settings already reflect the departure.
    if (auto d = delegate_.lock()) d->hostedEndpointExternalDeviceClientDidDisconnect(*this, client);
}

// Runs on externalDeviceCallbackQueue_, as do the three event methods that follow.
void SVDAVHostedEndpoint::externalDeviceConnectionStateDidChange(uint32_t state, const Value& error) {
    platform::log::logDefault(SVDLogGeneral(),
                              "[HostedEndpoint] Hosted endpoint %{public}s connection state did change to %{public}s with error %{public}s",
                              description().c_str(), D::connectionStateDescription(state).c_str(),
                              error.isNull() ? "(null)" : error.description().c_str());
    for (const auto& c : clientsWithCallback(D::kCallbackConnectionState)) {
        // The record is updated before the message goes out, so the remembered state is not behind
        // what the client has been told.
        c->setConnectionState(state);
        c->sendConnectionState(state, error);
    }
}

void SVDAVHostedEndpoint::externalDeviceNameDidChange(const std::string& name) {
    platform::log::logDefault(SVDLogGeneral(), "[HostedEndpoint] Hosted endpoint %{public}s device name did change to %{public}s",
                              description().c_str(), name.c_str());
    // The device's callback is shared, so the flag is checked again per client: one that
    // registered for volume alone gets no names.
    for (const auto& c : clientsWithCallback(D::kCallbackName)) c->sendName(name);
}

// Applies the same size limit to data coming from the device as invokeFromConnection() does to
// data going to it.
void SVDAVHostedEndpoint::externalDeviceDidReceiveCustomData(const Value& data, const std::string& name) {
    const auto* bytes = data.asData();
    platform::log::logDefault(SVDLogGeneral(),
                              "[HostedEndpoint] Hosted endpoint %{public}s did receive %llu bytes of custom data with name %{public}s",
                              description().c_str(), static_cast<unsigned long long>(bytes ? bytes->size() : 0),
                              name.c_str());
    // Dropped before the client list is read, so an oversized message is not copied out once per
    // client.
    if (bytes && bytes->size() > kMaximumCustomDataSize) {
        platform::log::logError(SVDLogGeneral(), "[HostedEndpoint] Dropping custom data of %llu bytes (at most %zu)",
                                static_cast<unsigned long long>(bytes->size()), kMaximumCustomDataSize);
        return;
    }
    for (const auto& c : clientsWithCallback(D::kCallbackCustomData)) c->sendCustomData(data, name);
}

void SVDAVHostedEndpoint::externalDeviceVolumeDidChange(float volume, const std::string& endpointID,
                                                        const std::string& outputDeviceID) {
    // The device's own process reports it: what is not a volume reaches no client.
    if (!std::isfinite(volume)) {
        platform::log::logError(SVDLogGeneral(), "[HostedEndpoint] Hosted endpoint %{public}s: dropping an invalid volume change",
                                description().c_str());
        return;
    }
    // A report of 1.4 reaches clients as 1.0. Infinite and NaN values were already turned away
    // above.
    volume = std::clamp(volume, 0.0f, 1.0f);
    platform::log::logDefault(SVDLogGeneral(),
                              "[HostedEndpoint] Hosted endpoint %{public}s did receive volume change to %f for endpoint with ID %{public}s for output device with ID %{public}s",
                              description().c_str(), static_cast<double>(volume), endpointID.c_str(),
                              outputDeviceID.c_str());
    for (const auto& c : clientsWithCallback(D::kCallbackVolume)) c->sendVolume(volume, endpointID, outputDeviceID);
}

std::string SVDAVHostedEndpoint::description() const {
    // Read from the counter instead of the list because shouldAcceptNewConnection() logs this text
    // from inside a serialQueue_ block, where waiting on the queue again would hang.
    size_t count = clientCount_.load();
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    // Gives "1 connected client" but "0 connected clients" and "2 connected clients".
    return "<SVDAVHostedEndpoint " + std::string(address) + " (" + std::to_string(count) + " connected client" +
           (count == 1 ? "" : "s") + ") endpoint=" + concreteEndpoint_->shortDescription() + ">";
}

// Unlike description(), this waits on serialQueue_ through externalDeviceClients(), so it must not
// be called from a block on that queue.
std::string SVDAVHostedEndpoint::debugDescription() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string clients = "(";
    // Each client gets a line of its own with a trailing comma; with no clients the text is just
    // the two parentheses on separate lines.
    for (const auto& c : externalDeviceClients()) clients += "\n" + c->debugDescription() + ",";
    clients += "\n)";
    auto d = device();
    // The client block spans several lines, so it goes through indented() to line up under its
    // label. A missing device prints as "(null)" with the description of state 0.
    return "SVDAVHostedEndpoint " + std::string(address) + " {\n    underlying endpoint = " +
           concreteEndpoint_->shortDescription() + "\n    external device = " + (d ? d->description() : "(null)") +
           "\n    connection state = " + D::connectionStateDescription(d ? d->connectionState() : 0) +
           "\n    external device clients = " + indented(clients) + "\n";
}
