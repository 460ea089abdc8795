/*
 * Serves one client of the LE pipe service, turning its messages into calls on the pipe manager
 * and the manager's events into messages. Check-in has to come first: it names the session, binds
 * it to a manager-side Session and tells the client the state that decides which later messages
 * pass. Calls into the manager run synchronously on the low energy queue, so their results are
 * ready when the handler goes on. Check-out or a closed connection undoes the binding.
 */
#include "Server/core/messaging/TavelPipeSession.h"

#include "Server/core/WorkQueue.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/platform/LogCategories.h"

using platform::tavel::Object;

namespace {

platform::log::Log* tavelLog() {
    return logHandle(LogCategory::Tavel);
}

// Indexed by message id, so the order is part of the protocol: 1 is check-in, 5 adds an endpoint,
// 13 reports a host state. An entry inserted in the middle would shift the logged names of all
// that follow.
const char* const kPipeMessageNames[] = {
    "RKLePipeMsgIdInvalidMin",
    "RKLePipeMsgIdCheckIn",
    "RKLePipeMsgIdCheckOut",
    "RKLePipeMsgIdFinalized",
    "RKLePipeMsgIdStateUpdated",
    "RKLePipeMsgIdAddEndpoint",
    "RKLePipeMsgIdRemoveEndpoint",
    "RKLePipeMsgIdSetLinkRequirements",
    "RKLePipeMsgIdSetLinkRequirementsWithLatency",
    "RKLePipeMsgIdEndpointAdded",
    "RKLePipeMsgIdEndpointRemoved",
    "RKLePipeMsgIdPipeConnected",
    "RKLePipeMsgIdPipeDisconnected",
    "RKLePipeMsgIdHostStateUpdated",
    "RKLePipeMsgIdInvalidMax",
};

// Endpoint names are first come, first served across applications, and link requirements move
// the companion link for everyone: both need this entitlement, boolean true for any endpoint
// name, or a name (or list of names) the application may register.
constexpr const char kPipesEntitlement[] = "com.zelko.server.bluetooth.pipes";

Object uuidObject(const LeDeviceId& id) {
    platform::tavel::UuidBytes u;
    u.bytes = id;
    return Object::uuid(u);
}

}  // namespace

TavelPipeSession::~TavelPipeSession() = default;

// The server looks the factory up as each connection arrives, so connections accepted before this
// call keep the session they were given.
void TavelPipeSession::install() {
    TavelServer::instance()->setSessionFactory(
        kTavelLePipeService,
        [](uint64_t n, std::shared_ptr<platform::tavel::Connection> c,
           std::shared_ptr<platform::queue::Queue> q) -> TavelSession* {
            return new TavelPipeSession(n, std::move(c), std::move(q));
        });
}

const char* TavelPipeSession::messageName(uint16_t id) const {
    return id < sizeof kPipeMessageNames / sizeof kPipeMessageNames[0] ? kPipeMessageNames[id] : "Unknown";
}

// Ids that the daemon itself sends, such as 3, 4 and 9 to 13, have no handler; a client sending
// one gets the unhandled-message answer. The lambdas capture a raw this, so a returned handler
// must not outlive the session.
TavelManagerSession::Handler TavelPipeSession::handlerForMessage(uint16_t id) {
    switch (id) {
        case 1:
            return [this](const Object& m) { handleCheckIn(m); };
        case 2:
            return [this](const Object& m) { handleCheckOut(m); };
        case 5:
            return [this](const Object& m) { handleRegisterEndpoint(m); };
        case 6:
            return [this](const Object& m) { handleUnregisterEndpoint(m); };
        case 7:
            return [this](const Object& m) { handleSetLinkRequirements(m, false); };
        case 8:
            return [this](const Object& m) { handleSetLinkRequirements(m, true); };
        default:
            return nullptr;
    }
}

// For an unsigned peer with pid 412 that sent the name "demo", the key is "unidentified:412:demo".
std::string TavelPipeSession::clientKey(const std::string& sentName) const {
    if (!peer().signingIdentifier.empty()) return peer().signingIdentifier;
    return "unidentified:" + std::to_string(pid()) + ":" + sentName;
}

// Ends in one of two ways for a client that gets past the early returns: bound and told the power
// state, or unbound and told Unsupported. Unreadable arguments, a version mismatch and a refusal
// by the manager all lead to the second, which is final for this session because setState()
// ignores later changes.
void TavelPipeSession::handleCheckIn(const Object& message) {
    std::string name;
    int64_t type = 0, version = 0;
    const Object* options = nullptr;
    int result = readMessageArgs(tavelMessageArgs(message), true,
                                 {tavelArg("kRKMsgArgName", readName, name), tavelArg("kRKMsgArgType", readInt64, type),
                                  tavelArg("kRKMsgArgVersion", readInt64, version),
                                  tavelArg("kRKMsgArgOptions", readObject, options)});
    if (result == 0) {
        // A wrong type returns before any state is sent, so the session stays in state None and
        // may still check in.
        if (type != 2) {
            platform::log::logError(tavelLog(), "Ignoring mismatched check-in from client \"%{public}s\"", name.c_str());
            return;
        }
        // The session carries the identity the registry gives the peer; the name it sent
        // names only a peer that has none.
        const std::string& identity = peer().signingIdentifier.empty() ? name : peer().signingIdentifier;
        // A peer identified as "demo" with pid 412 and session number 7 becomes
        // "demo-scalablePipe-412-7". The session number keeps two connections of one process
        // apart.
        setSessionName(identity + "-scalablePipe-" + std::to_string(pid()) + "-" + std::to_string(sessionNumber()));
        platform::log::logDefault(tavelLog(), "Received Tavel check-in from session \"%{public}s\"",
                                  sessionName().c_str());
        if (version == kTavelLeClientVersion) {
            // A second check-in keeps the existing binding and sends no state event.
            if (boundSession()) {
                platform::log::logFault(tavelLog(), "Duplicate Tavel check-in from session \"%{public}s\"",
                                        sessionName().c_str());
                return;
            }
            Session* bound = nullptr;
            const std::string key = clientKey(name), session = sessionName();
            const int processId = pid();
            // The sync call is what makes capturing locals by reference sound: bound is filled in
            // before the next line reads it. It stays null if the manager hands back no session.
            lowEnergyQueue().sync(
                [&] { bound = scalablePipeManager()->checkInSession(this, key, session, processId); });
            bindSession(bound);
        } else {
            platform::log::logFault(tavelLog(), "Ostrakit version %d differs from tethrad version %d",
                                    static_cast<int>(version), static_cast<int>(kTavelLeClientVersion));
        }
    }
    // Also reached when a bound client repeats check-in with unreadable arguments. It keeps its
    // binding, and setState() suppresses the event if the state is unchanged.
    if (boundSession()) {
        int32_t power = 0;
        lowEnergyQueue().sync([&] { power = leServices().power->powerState(); });
        powerStateChanged(power);
    } else {
        setState(kTavelManagerStateUnsupported);
    }
}

void TavelPipeSession::handleCheckOut(const Object&) {
    // The manager drops the session before message 3 goes out, so a client that reads it knows the
    // unregistering is done. Sending still works here because sendMessage() needs a connection,
    // not a bound Session.
    connectionClosed(true);
    sendMessage(3, Object());
}

void TavelPipeSession::connectionClosed(bool) {
    // Makes a second call harmless, as when the connection closes after a check-out.
    if (!boundSession()) return;
    lowEnergyQueue().sync([this] { scalablePipeManager()->unregisterSession(this); });
    // Cleared after the sync call returns, so the manager has finished unregistering before this
    // session counts as unbound.
    bindSession(nullptr);
}

// Failures and immediate results are answered with message 9, which echoes the request's arguments
// plus the result. A request without an arguments dictionary gets no answer, since sendReply() has
// nothing to echo.
void TavelPipeSession::handleRegisterEndpoint(const Object& message) {
    std::string name;
    int64_t type = 0, priority = 0, options = 0, requiresEncryption = 0;
    int result = readMessageArgs(tavelMessageArgs(message), true,
                                 {tavelArg("kRKMsgArgName", readName, name), tavelArg("kRKMsgArgType", readInt64, type),
                                  tavelArg("kRKLePipeMsgArgPriority", readInt64, priority),
                                  tavelArg("kRKMsgArgOptions", readInt64, options),
                                  tavelArg("kRKMsgArgRequiresEncryption", readInt64, requiresEncryption)});
    // Only internal clients may have their pipes unencrypted.
    if (accessLevel() < kTavelAccessLevelInternal) requiresEncryption = 1;
    if (result != 0) {
        sendReply(9, message, result);
        return;
    }
    // Either form of the entitlement is enough: the blanket one, or one that names this endpoint.
    // The client sees a not-found result, while the log gives the entitlement as the cause.
    if (!peer().isEntitled(kPipesEntitlement) &&
        !peer().hasEntitlement(kPipesEntitlement, Object::string(name))) {
        platform::log::logError(tavelLog(), "Session \"%{public}s\" is not entitled to register endpoint \"%{public}s\"",
                                sessionName().c_str(), name.c_str());
        sendReply(9, message, kPipeResultNotFound);
        return;
    }
    Session* session = boundSession();
    lowEnergyQueue().sync([&] {
        result = scalablePipeManager()->registerEndpoint(session, name, type, priority, options, requiresEncryption != 0);
    });
    // No reply yet, as the outcome is still open. endpointAdded() sends the same message 9 with a
    // name and result when the manager reports one.
    if (result == kPipeResultPending) {
        platform::log::logDefault(tavelLog(),
                                  "Delaying registration of endpoint \"%{public}s\" as it is currently being unregistered",
                                  name.c_str());
        return;
    }
    sendReply(9, message, result);
}

void TavelPipeSession::handleUnregisterEndpoint(const Object& message) {
    std::string name;
    int result = readMessageArgs(tavelMessageArgs(message), true, {tavelArg("kRKMsgArgName", readName, name)});
    if (result != 0) {
        sendReply(10, message, result);
        return;
    }
    Session* session = boundSession();
    lowEnergyQueue().sync([&] { result = scalablePipeManager()->unregisterEndpoint(session, name); });
    // As with registration, a pending result is not answered here; endpointRemoved() sends message
    // 10 without a result key.
    if (result == kPipeResultPending) return;
    sendReply(10, message, result);
}

// Both variants share this path and differ in the key read into rate: milliseconds of latency or
// packets per second. The client gets no reply on any path, so a rejected request shows up in the
// log at most.
void TavelPipeSession::handleSetLinkRequirements(const Object& message, bool withLatency) {
    TavelUuid device{};
    int64_t rate = 0, input = 0, output = 0;
    const char* rateKey = withLatency ? "kRKMsgArgLatencyInMs" : "kRKMsgArgPacketsPerSecond";
    int result = readMessageArgs(tavelMessageArgs(message), true,
                                 {tavelArg("kRKMsgArgDeviceUUID", readUuid, device), tavelArg(rateKey, readInt64, rate),
                                  tavelArg("kRKMsgArgInputBytesPerSecond", readInt64, input),
                                  tavelArg("kRKMsgArgOutputBytesPerSecond", readInt64, output)});
    // Tested before the read result, so a negative value that was read is logged even if the
    // arguments as a whole failed. The zero initial values pass this test.
    if (rate < 0 || input < 0 || output < 0) {
        platform::log::logError(tavelLog(),
                                withLatency ? "Invalid input to SetLinkRequirementsForPeer latency %lld input %lld output %lld"
                                            : "Invalid input to SetLinkRequirementsForPeer pps %lld input %lld output %lld",
                                static_cast<long long>(rate), static_cast<long long>(input),
                                static_cast<long long>(output));
        return;
    }
    if (result != 0) return;
    const Object pipes = peer().entitlement(kPipesEntitlement);
    // A missing entitlement or a boolean false is refused. A name or list of names is not a
    // boolean, so value_or(true) lets it pass: holding the right to any endpoint name is enough
    // here.
    if (pipes.isNull() || !pipes.asBool().value_or(true)) {
        platform::log::logError(tavelLog(), "Session \"%{public}s\" is not entitled to set link requirements",
                                sessionName().c_str());
        return;
    }
    Session* session = boundSession();
    // Relies on the negative check above: -1 would otherwise turn into 4294967295.
    auto low = [](int64_t v) { return static_cast<uint32_t>(v & 0xFFFFFFFF); };
    lowEnergyQueue().sync([&] {
        if (withLatency)
            scalablePipeManager()->setLinkRequirementsLatency(session, device, low(rate), low(input), low(output));
        else
            scalablePipeManager()->setLinkRequirements(session, device, low(rate), low(input), low(output));
    });
}

// ---- The pipe manager's events ------------------------------------------------------------

Object TavelPipeSession::pipeArgs(const std::string& endpoint, const LeDeviceId& device) {
    // The fields shared by the connected and disconnected events. The MTU is read from the GATT
    // server when the event is built, so it is the value at that moment.
    Object d = Object::dictionary();
    d.set("kRKMsgArgDeviceUUID", uuidObject(device));
    d.set("kRKMsgArgATTMTU", Object::int64(leServices().gattServer->getAttMtu(device)));
    d.set("kRKMsgArgName", Object::string(endpoint));
    return d;
}

void TavelPipeSession::sendPipeConnected(const std::string& endpoint, const LeDeviceId& device, int64_t type,
                                         int64_t priority, Object socket) {
    Object d = pipeArgs(endpoint, device);
    d.set("kRKMsgArgType", Object::int64(type));
    d.set("kRKLePipeMsgArgPriority", Object::int64(priority));
    // Holds either a file descriptor or a UUID, depending on which pipeConnected() overload was
    // called; a client has to look at the value's type to tell them apart.
    d.set("kRKLePipeMsgArgSocket", std::move(socket));
    sendMessage(11, d);
}

void TavelPipeSession::pipeConnected(const std::string& endpoint, const LeDeviceId& device, int64_t type,
                                     int64_t priority, int socketDescriptor) {
    sendPipeConnected(endpoint, device, type, priority, Object::fileDescriptorCopy(socketDescriptor));
}

void TavelPipeSession::pipeConnected(const std::string& endpoint, const LeDeviceId& device, int64_t type,
                                     int64_t priority, const LeDeviceId& pipeIdentifier) {
    sendPipeConnected(endpoint, device, type, priority, uuidObject(pipeIdentifier));
}

void TavelPipeSession::pipeDisconnected(const std::string& endpoint, const LeDeviceId& device) {
    sendMessage(12, pipeArgs(endpoint, device));
}

void TavelPipeSession::endpointAdded(const std::string& endpoint, int64_t result) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgName", Object::string(endpoint));
    d.set(kRKMsgArgResult, Object::int64(result));
    sendMessage(9, d);
}

void TavelPipeSession::endpointRemoved(const std::string& endpoint) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgName", Object::string(endpoint));
    sendMessage(10, d);
}

// Power state 1 becomes On, while 2, 3 and 4 leave the client with the state it last heard.
// Everything else, 0 included, becomes Off. A power state of 3 during check-in therefore sends no
// event and leaves state None, in which endpoint messages still pass.
void TavelPipeSession::powerStateChanged(int32_t state) {
    switch (state) {
        case 1:
            setState(kTavelManagerStateOn);
            break;
        case 2:
        case 3:
        case 4:
            break;
        default:
            setState(kTavelManagerStateOff);
            break;
    }
}

void TavelPipeSession::hostStateUpdated(const std::string& endpoint, const LeDeviceId& device, bool isActive) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgName", Object::string(endpoint));
    d.set("kRKMsgArgDeviceUUID", uuidObject(device));
    // Active is sent as 2 and inactive as 1; 0 is not used.
    d.set("kRKMsgArgState", Object::int64(isActive ? 2 : 1));
    sendMessage(13, d);
}
