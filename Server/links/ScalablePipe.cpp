/*
 * Manages scalable pipes over LE links: clients check in as sessions, register named endpoints,
 * and receive a socket or kernel channel when a peer opens a pipe to one of them. Callbacks from
 * the companion link and the transport switch arrive on the stack thread and mostly hop to the LE
 * work queue, where sessions, endpoints and their device lists are updated and clients are told.
 * Endpoints can be registered before the stack starts; start() then hands them to the companion
 * link, and stop() tears pipes down while live sessions keep their endpoints. Separate mutexes
 * guard the pending-pipe bookkeeping and the country code, which more than one thread touches.
 */
#include "Server/links/ScalablePipe.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Server/core/Locks.h"
#include "Server/core/Managers.h"
#include "Server/core/MetricEvent.h"
#include "Server/core/Session.h"
#include "Server/core/SessionManager.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/links/PipePlatform.h"
#include "Server/links/companion/cl.h"
#include "Server/links/companion/ts.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/CountryCodeTable.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "platform/log/Log.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"

using platform::log::logDebug;
using platform::log::logDefault;
using platform::log::logError;
using platform::log::logFault;

namespace {

platform::log::Log* pipeLog() {
    return logHandle(LogCategory::ScalablePipe);
}

constexpr const char kFennix[] = "Fennix";
constexpr const char kUpgradeAssertionName[] = "com.zelko.bluetooth.fennix.upgrade";
// linkReady() puts this tag on a device once the transport switch reports its link ready, and
// first checks that the tag is absent.
constexpr const char kHasTsTag[] = "HasTS";
// The module an unbindable pipe is reported under (the companion link's log module).
constexpr uint32_t kClModule = 79;
// Sent as the error code next to kClModule, with the pipe ID as the value, when handlePipeEvent()
// cannot bind a pipe.
constexpr uint32_t kUnbindablePipe = 1;

// Maps the client scale 0 to 3 onto the companion link's values, so 0, 1 and 2 become 1, 2 and 6.
// A value outside the scale is sent as the lowest, 1. Keep it in step with priorityFromCl(), which
// turns these numbers back.
OI_UINT8 clPriority(int64_t priority) {
    switch (priority) {
        case 0:
            return 1;
        case 1:
            return 2;
        case 2:
            return 6;
        case 3:
            return CL_RESERVED_PRIORITY;
        default:
            return 1;
    }
}

// Inverse of clPriority() for pipes the link reports: 6 comes back as 2, for example. Unlike that
// function, an unknown value here ends up at the top of the scale, 3, because the reserved
// priority is recognised through the default branch.
int64_t priorityFromCl(OI_UINT8 priority) {
    switch (priority) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 6:
            return 2;
        default:
            return 3;
    }
}

const char* priorityName(int64_t priority) {
    switch (priority) {
        case 0:
            return "low";
        case 1:
            return "medium";
        case 2:
            return "high";
        case 3:
            return "isochronous";
        default:
            return "unknown";
    }
}

// Used for logs only; whatever is neither 0 nor 1 prints as peer-to-peer.
const char* typeName(int64_t type) {
    return type == 0 ? "client" : type == 1 ? "server" : "peer-to-peer";
}

const char* transportName(uint8_t tech) {
    switch (tech) {
        case 0:
            return "Invalid Transport";
        case 1:
            return "Bluetooth LE";
        case 2:
            return "Bluetooth Classic";
        case 3:
            return "WL";
        case 16:
            return "USB";
        case 17:
            return "Plexa";
        case 18:
            return "NAN";
        default:
            return "Unknown";
    }
}

// The value starts as the fallback and the result of getBool is not checked, so the fallback
// stands whenever the lookup leaves the variable untouched.
bool fennixSetting(const char* key, bool fallback) {
    bool value = fallback;
    DebugSettings::instance()->getBool(kFennix, key, value);
    return value;
}

// Needs both the running LE stack and hardware support, so the answer can change with the stack,
// while checkInSession() looks at the hardware half alone and accepts sessions before the stack is
// up.
bool scalablePipesAvailable() {
    return LE_GAP_IsEnabled() && SystemInfo::instance()->supportsScalablePipes();
}

// ---- The companion link's service callbacks (stack thread, stack lock held) ----

OI_BOOL clReserved() {
    return TRUE;
}

void clPipeOpened(OI_HCI_CONNECTION* connection, OI_UINT16 pipeId, const OI_BYTE* name, OI_UINT8 nameLength,
                  OI_UINT32 type, OI_UINT8 priority) {
    // Marked pending here on the stack thread, before the task is queued, so that data arriving
    // ahead of handlePipeEvent() is held back by dataReceived() instead of going to a pipe that
    // does not exist yet.
    ScalablePipe::instance()->pipeOpenedOnStack(pipeId);
    // The name is copied because the task outlives this call. Registration sends the final zero as
    // part of the length, so "abc" travels as 4 bytes; trimming trailing zeros gives back "abc",
    // which can be compared with the endpoint's stored name.
    std::string copied(reinterpret_cast<const char*>(name), nameLength);
    while (!copied.empty() && copied.back() == '\0') copied.pop_back();
    lowEnergyQueue().async([connection, pipeId, copied, type, p = priorityFromCl(priority)] {
        ScalablePipe::instance()->handlePipeEvent(connection, pipeId, copied, type, p);
    });
}

void clPipeClosed(OI_UINT16 pipeId) {
    lowEnergyQueue().async([pipeId] { ScalablePipe::instance()->pipeGone(pipeId); });
}

// Runs straight through on the stack thread without a queue hop; the buffer belongs to the caller,
// so dataReceived() copies it whenever delivery has to wait.
void clDataReceived(OI_UINT16 pipeId, const OI_BYTE* data, OI_UINT16 length) {
    ScalablePipe::instance()->dataReceived(pipeId, data, length);
}

// The type argument is ignored because endpoint names are unique across sessions, which makes the
// name enough to find the endpoint. Trailing zeros are trimmed for the same reason as in
// clPipeOpened().
void clUnregistered(const OI_BYTE* name, OI_UINT8 nameLength, OI_UINT32) {
    std::string copied(reinterpret_cast<const char*>(name), nameLength);
    while (!copied.empty() && copied.back() == '\0') copied.pop_back();
    lowEnergyQueue().async([copied] { ScalablePipe::instance()->endpointUnregistered(copied); });
}

// Passed with each service registration, both from registerEndpoint() and from start(), so
// endpoints registered either way report through the same functions.
const CL_SERVICE_CALLBACKS kServiceCallbacks = {clReserved, clPipeOpened, clPipeClosed, clDataReceived,
                                                clUnregistered};

// ---- The transport switch's client callbacks (stack thread) ----

uint64_t ms(uint32_t seconds, uint32_t milliseconds) {
    // Widens before multiplying: 5,000,000 seconds give 5,000,000,000 ms, which would overflow 32
    // bits. As a small case, ms(3, 250) is 3250.
    return static_cast<uint64_t>(seconds) * 1000 + milliseconds;
}

// Entries are positional and must follow the order of the callback structure. The two statistics
// callbacks pack their arguments into arrays of eight, whose slot order is what the MetricEvent
// builders receive; the first one has seven values and pads the last slot with 0.
const TS_CLIENT_CALLBACKS kTsCallbacks = {
    [](OI_HCI_CONNECTION* c, OI_UINT8 tech) { ScalablePipe::instance()->transportUpgraded(c, tech); },
    [](OI_HCI_CONNECTION* c, OI_UINT8 tech, OI_INT32 kbps) {
        ScalablePipe::instance()->transportDowngraded(c, tech, kbps);
    },
    [](OI_HCI_CONNECTION* c, OI_UINT8 version) { ScalablePipe::instance()->linkReady(c, version); },
    [](OI_UINT8 version, OI_UINT32, OI_UINT32 startS, OI_UINT32 startMs, OI_UINT32 nowS, OI_UINT32 nowMs,
       OI_UINT32 duration, OI_UINT32 upgrades, OI_UINT32 upgraded, OI_UINT32 average) {
        const uint64_t v[8] = {
            version, ms(startS, startMs), ms(nowS, nowMs), duration, upgrades, upgraded, average, 0};
        ScalablePipe::instance()->connectionStats(v);
    },
    [](OI_UINT32 kind, OI_UINT8 from, OI_UINT32 startS, OI_UINT32 startMs, OI_UINT32 nowS, OI_UINT32 nowMs,
       OI_UINT32 duration, OI_INT32 kbps, OI_UINT32 kBytes, OI_UINT32 upS, OI_UINT32 upMs) {
        const uint64_t v[8] = {kind,
                               from,
                               ms(startS, startMs),
                               ms(nowS, nowMs),
                               duration,
                               static_cast<uint64_t>(static_cast<int64_t>(kbps)),
                               kBytes,
                               ms(upS, upMs)};
        ScalablePipe::instance()->transitionStats(v);
    },
    [](OI_UINT32 module, OI_UINT32 code, OI_UINT32 value) {
        ScalablePipe::instance()->errorReport(module, code, value);
    },
};

}  // namespace

// Created on first use, which C++ makes thread-safe for a local static, and held by a plain
// pointer, so no destructor runs at process exit while callbacks might still call in.
ScalablePipe* ScalablePipe::instance() {
    static ScalablePipe* manager = new ScalablePipe();
    return manager;
}

// Only hooks the manager up. The companion link comes up later, when the stack manager calls
// stackDidStart().
void ScalablePipe::init() {
    leConnectionListeners().addListener(this);
    StackManager::instance()->addListener(this);
    installScalablePipeManager(this);
}

// The port is borrowed, not owned, and has to outlive its use; passing null returns platform() to
// the daemon's own implementation.
void ScalablePipe::setPlatformPortForTesting(ScalablePipePlatformPort* port) {
    port_ = port;
}

// The result points into sessions_ and is valid until that entry is erased. A session that has
// been removed yields null, which is how late tasks notice that their session is gone.
ScalablePipeSession* ScalablePipe::find(Session* session) {
    auto it = sessions_.find(session);
    return it == sessions_.end() ? nullptr : it->second.get();
}

std::string ScalablePipe::sessionName(Session* session) const {
    return session ? session->getName() : std::string();
}

// ---- Sessions ----------------------------------------------------------------------------

Session* ScalablePipe::checkInSession(ScalablePipeSessionListener* client, const std::string& applicationName,
                                      const std::string& sessionName, int pid) {
    if (!SystemInfo::instance()->supportsScalablePipes()) {
        logError(
            pipeLog(),
            "Ignoring registration from application \"%s\" as local device does not support scalable pipes",
            applicationName.c_str());
        return nullptr;
    }
    for (const auto& [handle, s] : sessions_) {
        if (s->client == client) {
            logError(pipeLog(),
                     "Duplicate check-in message from session \"%{public}s\" in application \"%{public}s\"",
                     handle->getName().c_str(), applicationName.c_str());
            return nullptr;
        }
    }
    uint32_t attached = 0;
    // A result of 0 means attached. The number it fills in is then turned into the Session pointer
    // that serves as key in sessions_; removeSession() later gives the attachment back through
    // detach().
    if (SessionManager::instance()->attach(sessionName, &attached, client->sessionOwner()) != 0) {
        logError(pipeLog(), "Failed to create session for application \"%{public}s\"",
                 applicationName.c_str());
        return nullptr;
    }
    Session* handle = SessionManager::instance()->sessionForHandle(attached);
    if (!handle) {
        logError(pipeLog(), "Failed to create session for application \"%{public}s\"",
                 applicationName.c_str());
        return nullptr;
    }
    logDefault(pipeLog(), "Registering scalable pipe session \"%{public}s\"", sessionName.c_str());
    auto s = std::make_unique<ScalablePipeSession>();
    s->client = client;
    s->applicationName = applicationName;
    s->processId = pid;
    sessions_[handle] = std::move(s);
    return handle;
}

// The entry goes first and the detach comes last, so sessions_ holds no key for a session the
// session manager may already have let go. Any reference to the ScalablePipeSession is dead after
// this call.
void ScalablePipe::removeSession(Session* session) {
    sessions_.erase(session);
    SessionManager::instance()->detach(session->getHandle());
}

// Two outcomes are possible: the session disappears at once, or it lingers without a client until
// the companion link has confirmed its last endpoint. A client that never checked in is ignored.
void ScalablePipe::unregisterSession(ScalablePipeSessionListener* client) {
    Session* handle = nullptr;
    // The extra test on client matters because lingering sessions have a null client; without it a
    // null argument would pick one of those.
    for (const auto& [h, s] : sessions_)
        if (s->client == client && client) handle = h;
    if (!handle) return;
    ScalablePipeSession& s = *sessions_[handle];
    logDefault(pipeLog(), "Unregistering scalable pipe session \"%{public}s\"", handle->getName().c_str());
    // Waiting registrations go first, so that a name becoming free later is not registered on
    // behalf of a session that is leaving.
    pendingRegistrations_.erase(std::remove_if(pendingRegistrations_.begin(), pendingRegistrations_.end(),
                                               [&](const auto& p) { return p.session == handle; }),
                                pendingRegistrations_.end());
    // Read now, because removeSession() below may destroy the object s refers to.
    const bool hadRequirements = s.hasLinkRequirements;
    if (s.endpoints.empty()) {
        removeSession(handle);
    } else {
        // From here endpointUnregistered() finishes the job: it removes the session when its last
        // endpoint is confirmed. Clearing the client stops further notifications and lets the same
        // client check in again, since the duplicate test compares client pointers.
        s.zombied = true;
        s.client = nullptr;
        for (auto it = s.endpoints.begin(); it != s.endpoints.end();) {
            // The companion link has already been asked about this one and its confirmation is on
            // the way, so it is not asked twice.
            if ((*it)->unregistering) {
                ++it;
                continue;
            }
            // Pending endpoints must stay listed until confirmed, and the others are dropped at
            // once. With endpoints A pending and B done, A remains and the session lingers; if
            // both are done, the list empties and the session is removed just below.
            if (beginEndpointUnregistration(handle, **it) == kPipeResultPending)
                ++it;
            else
                it = s.endpoints.erase(it);
        }
        if (s.endpoints.empty()) removeSession(handle);
    }
    if (hadRequirements) clearLinkRequirementsIfNoneLeft();
}

// ---- Endpoints ---------------------------------------------------------------------------

int ScalablePipe::beginEndpointUnregistration(Session* session, ScalablePipeEndpoint& endpoint) {
    logDefault(pipeLog(), "Unregistering endpoint \"%{public}s\" on session \"%{public}s\"",
               endpoint.name.c_str(), sessionName(session).c_str());
    // While the link is down no service is registered with it, so there is nothing to wait for.
    if (!started_) return kResultDone;
    // While set, registerEndpoint() delays a new registration of this name and handlePipeEvent()
    // refuses pipes to it.
    endpoint.unregistering = true;
    OI_STATUS status;
    {
        StackLockGuard lock;
        // The length counts the final zero, as it did at registration: "abc" is sent as 4. It fits
        // in 8 bits because registerEndpoint() turns longer names away.
        status = CL_UnregisterService(reinterpret_cast<const OI_BYTE*>(endpoint.name.c_str()),
                                      static_cast<OI_UINT8>(endpoint.name.size() + 1),
                                      static_cast<OI_UINT32>(endpoint.type), clPriority(endpoint.priority));
    }
    return status == OI_OK ? kPipeResultPending : kResultDone;
}

// Returns done, pending or an error. Pending means the name is still being released by an earlier
// owner; the final result then reaches the client through endpointAdded(). An endpoint is stored
// only after the companion link has accepted it, or while the link is down, in which case start()
// registers it.
int ScalablePipe::registerEndpoint(Session* session, const std::string& name, int64_t type, int64_t priority,
                                   int64_t options, bool requiresEncryption) {
    ScalablePipeSession* s = find(session);
    if (!s) return kPipeResultNotFound;
    if (name.empty()) return kResultEmptyName;
    // The companion link takes names of at most 31 bytes (its length counts the final zero).
    if (name.size() >= CL_MAX_NAME) {
        logError(
            pipeLog(),
            "Failed to register endpoint \"%{public}s\" for session \"%{public}s\": the name is too long",
            name.c_str(), sessionName(session).c_str());
        return kPipeResultNotFound;
    }
    // Names have to be unique over all sessions, not just this one, because the link's open and
    // unregister callbacks identify an endpoint by name.
    for (const auto& [handle, other] : sessions_) {
        for (const auto& e : other->endpoints) {
            if (e->name != name) continue;
            if (!e->unregistering) {
                logError(pipeLog(),
                         "Failed to register endpoint \"%{public}s\" as it is already registered by session "
                         "\"%{public}s\"",
                         name.c_str(), handle->getName().c_str());
                return kPipeResultAlreadyRegistered;
            }
            // A single waiter per name is kept, so endpointUnregistered() has one registration to
            // retry and a second applicant gets its refusal right away.
            for (const auto& p : pendingRegistrations_) {
                if (p.name == name) {
                    logError(
                        pipeLog(),
                        "Failed to register endpoint \"%{public}s\" as it is already pending registration by "
                        "session \"%s\"",
                        name.c_str(), sessionName(p.session).c_str());
                    return kPipeResultAlreadyRegistered;
                }
            }
            logDebug(
                pipeLog(),
                "Delaying registration of endpoint \"%{public}s\" as it is currently being unregistered by "
                "session \"%{public}s\"",
                name.c_str(), handle->getName().c_str());
            // The arguments are stored whole so that the retry repeats this call unchanged.
            // unregisterEndpoint(), unregisterSession() and stop() can each take the entry away
            // before that happens.
            pendingRegistrations_.push_back({session, name, type, priority, options, requiresEncryption});
            return kPipeResultPending;
        }
    }
    logDefault(
        pipeLog(),
        "Registering %{public}s priority %{public}s endpoint \"%{public}s\" for session \"%{public}s\"",
        priorityName(priority), typeName(type), name.c_str(), sessionName(session).c_str());
    // With the link down this step is skipped and the endpoint is just remembered.
    if (started_) {
        OI_STATUS status;
        {
            // The inner block releases the stack lock as soon as the call returns, before logging
            // and list changes.
            StackLockGuard lock;
            status = CL_RegisterService(reinterpret_cast<const OI_BYTE*>(name.c_str()),
                                        static_cast<OI_UINT8>(name.size() + 1), static_cast<OI_UINT32>(type),
                                        clPriority(priority), requiresEncryption ? TRUE : FALSE,
                                        &kServiceCallbacks);
        }
        if (status != OI_OK) {
            logError(pipeLog(),
                     "Failed to register endpoint \"%{public}s\" for session \"%{public}s\" with result "
                     "%{bluetooth:OI_STATUS}u",
                     name.c_str(), sessionName(session).c_str(), static_cast<unsigned>(status));
            return kPipeResultNotFound;
        }
    }
    auto e = std::make_unique<ScalablePipeEndpoint>();
    e->name = name;
    e->type = type;
    e->priority = priority;
    e->options = options;
    s->endpoints.push_back(std::move(e));
    return kResultDone;
}

int ScalablePipe::unregisterEndpoint(Session* session, const std::string& name) {
    ScalablePipeSession* s = find(session);
    if (!s) return kPipeResultNotFound;
    // Waiting registrations are looked at first since they are not in any endpoint list. The
    // session is compared too: while session A is still releasing "x" and session B waits for it,
    // a call from A must not cancel B's wait.
    for (auto it = pendingRegistrations_.begin(); it != pendingRegistrations_.end(); ++it) {
        if (it->session == session && it->name == name) {
            logDefault(pipeLog(), "Unregistering pending endpoint \"%{public}s\" on session \"%{public}s\"",
                       name.c_str(), sessionName(session).c_str());
            pendingRegistrations_.erase(it);
            return kResultDone;
        }
    }
    auto it = std::find_if(s->endpoints.begin(), s->endpoints.end(),
                           [&](const auto& e) { return e->name == name; });
    if (it == s->endpoints.end()) {
        logError(
            pipeLog(),
            "Unable to unregister endpoint \"%{public}s\" on session \"%{public}s\" as it wasn't registered",
            name.c_str(), sessionName(session).c_str());
        return kPipeResultNotFound;
    }
    // A repeated request reports pending again and sends nothing more to the link.
    if ((*it)->unregistering) {
        logDefault(pipeLog(),
                   "Endpoint \"%{public}s\" on session \"%{public}s\" is already being unregistered",
                   name.c_str(), sessionName(session).c_str());
        return kPipeResultPending;
    }
    // On pending the endpoint stays listed, and endpointUnregistered() erases it and notifies the
    // client; otherwise it is erased here and the return value is the only notice.
    if (beginEndpointUnregistration(session, **it) == kPipeResultPending) return kPipeResultPending;
    s->endpoints.erase(it);
    return kResultDone;
}

// Second half of an asynchronous unregistration. The old endpoint is erased first and the waiting
// registration retried afterwards; in the opposite order the retry would meet the old entry, still
// marked as unregistering, and be put off again.
void ScalablePipe::endpointUnregistered(const std::string& name) {
    for (auto& [handle, s] : sessions_) {
        auto it = std::find_if(s->endpoints.begin(), s->endpoints.end(),
                               [&](const auto& e) { return e->name == name; });
        if (it == s->endpoints.end()) continue;
        logDefault(pipeLog(), "Successfully unregistered endpoint \"%{public}s\"", name.c_str());
        s->endpoints.erase(it);
        // The client is null once its session has been unregistered, so a lingering session
        // finishes silently.
        if (s->client) s->client->endpointRemoved(name);
        // May erase the very map entry the loop stands on, so the break that follows is needed for
        // more than speed: advancing the loop afterwards would use an invalid iterator.
        if (s->zombied && s->endpoints.empty()) removeSession(handle);
        break;
    }
    auto p = std::find_if(pendingRegistrations_.begin(), pendingRegistrations_.end(),
                          [&](const auto& r) { return r.name == name; });
    if (p == pendingRegistrations_.end()) return;
    // Copied before the erase, which invalidates p. Taking it off the list first also leaves the
    // list free for registerEndpoint() to add to.
    PendingEndpointRegistration r = *p;
    pendingRegistrations_.erase(p);
    if (ScalablePipeSession* s = find(r.session)) {
        // The outcome is passed on whatever it is, because the client was told pending earlier and
        // is waiting for an answer.
        const int result =
            registerEndpoint(r.session, r.name, r.type, r.priority, r.options, r.requiresEncryption);
        if (s->client) s->client->endpointAdded(r.name, result);
    }
}

// ---- Link requirements -------------------------------------------------------------------

bool ScalablePipe::sessionHasPipeTo(const ScalablePipeSession& session, const LeDeviceId& device) const {
    // Scans the pipes of one session only; a device reached through another session's endpoint
    // does not count.
    for (const auto& e : session.endpoints)
        for (const auto& d : e->devices)
            if (d.device == device) return true;
    return false;
}

// A session states requirements only for a device its own pipes go to: the switching algorithm
// keeps one requirement per link, so any other session would override the pipe owner's.
bool ScalablePipe::requirementsAllowed(Session* session, const LeDeviceId& device, const char* form) {
    // A true result also guarantees that the session is in sessions_, and the two setters rely on
    // this when they dereference find() without a check.
    if (!started_) return false;
    ScalablePipeSession* s = find(session);
    if (!s) return false;
    if (!sessionHasPipeTo(*s, device)) {
        logError(pipeLog(),
                 "Ignoring %{public}s link requirements of session \"%{public}s\" for device %{public}s: it "
                 "has no "
                 "pipe to that device",
                 form, sessionName(session).c_str(), leDeviceIdString(device).c_str());
        return false;
    }
    return true;
}

// Asks the switching algorithm for a packet rate on the link to a device. The request is dropped
// with a log entry if the session has no pipe to that device.
void ScalablePipe::setLinkRequirements(Session* session, const LeDeviceId& device, uint32_t packetsPerSecond,
                                       uint32_t inputBytesPerSecond, uint32_t outputBytesPerSecond) {
    if (!requirementsAllowed(session, device, "rate")) return;
    logDefault(pipeLog(),
               "Session \"%{public}s\" is requesting %{public}s link requirements of %d pps, %d Bps input, "
               "%d Bps output",
               sessionName(session).c_str(), leDeviceIdString(device).c_str(),
               static_cast<int>(packetsPerSecond), static_cast<int>(inputBytesPerSecond),
               static_cast<int>(outputBytesPerSecond));
    // The packet rate alone decides: 50 packets per second sets the flag, 0 clears it even if the
    // byte rates are not zero. clearLinkRequirementsIfNoneLeft() reads it.
    find(session)->hasLinkRequirements = packetsPerSecond != 0;
    OI_HCI_CONNECTION* link = leServices().connections->linkOf(device);
    // The link was looked up without this lock, so LE_GAP_IsLeLink checks it again under the lock
    // that then also covers the algorithm call; the link may have gone in between.
    StackLockGuard lock;
    if (link && LE_GAP_IsLeLink(link))
        TSAlgorithm_SetRateRequirement(link, packetsPerSecond, inputBytesPerSecond, outputBytesPerSecond);
    else
        logError(pipeLog(), "Set link-requirements attempting to configure an invalid handle");
}

// Latency counterpart of setLinkRequirements(), with the same checks. Both write the same flag, so
// the latest call of either kind decides whether the session counts as having requirements.
void ScalablePipe::setLinkRequirementsLatency(Session* session, const LeDeviceId& device, uint32_t latencyMs,
                                              uint32_t inputBytesPerSecond, uint32_t outputBytesPerSecond) {
    if (!requirementsAllowed(session, device, "latency")) return;
    logDefault(pipeLog(),
               "Session \"%{public}s\" is requesting %{public}s link requirements of latency %d ms, %d Bps "
               "input, %d "
               "Bps output",
               sessionName(session).c_str(), leDeviceIdString(device).c_str(), static_cast<int>(latencyMs),
               static_cast<int>(inputBytesPerSecond), static_cast<int>(outputBytesPerSecond));
    find(session)->hasLinkRequirements = latencyMs != 0;
    OI_HCI_CONNECTION* link = leServices().connections->linkOf(device);
    StackLockGuard lock;
    if (link && LE_GAP_IsLeLink(link))
        TSAlgorithm_SetLatencyRequirement(link, latencyMs, inputBytesPerSecond, outputBytesPerSecond);
    else
        logError(pipeLog(), "Set link-requirements attempting to configure an invalid handle");
}

// The clear call names neither a link nor a session and so acts across the board; one session that
// still has its flag set is therefore enough to hold it back.
void ScalablePipe::clearLinkRequirementsIfNoneLeft() {
    if (!started_) return;
    for (const auto& [h, s] : sessions_)
        if (s->hasLinkRequirements) return;
    StackLockGuard lock;
    TSAlgorithm_ClearRequirements();
}

// Lists each device once however many pipes lead to it, so two pipes to one device and one to
// another give a size of 2. Callers use the size and emptiness as a count of devices, not of
// pipes.
std::vector<LeDeviceId> ScalablePipe::connectedDeviceUuids() {
    std::vector<LeDeviceId> out;
    for (const auto& [h, s] : sessions_)
        for (const auto& e : s->endpoints)
            for (const auto& d : e->devices)
                if (std::find(out.begin(), out.end(), d.device) == out.end()) out.push_back(d.device);
    return out;
}

// ---- Power, sleep, connections -----------------------------------------------------------

void ScalablePipe::powerEvent(int32_t kind, int32_t state) {
    if (kind != kPowerEventStateChanged) return;
    // Hops to the LE work queue because powerStateChanged() walks sessions_.
    lowEnergyQueue().async([this, state] { powerStateChanged(state); });
}

void ScalablePipe::powerStateChanged(int32_t state) {
    for (const auto& [h, s] : sessions_)
        if (s->client) s->client->powerStateChanged(state);
}

// Starts capability negotiation on a fresh link, but only where this side is not the slave.
// Nothing happens while the companion link is down.
void ScalablePipe::deviceConnected(const LeDeviceId& device) {
    if (!started_) return;
    OI_HCI_CONNECTION* link = leServices().connections->linkOf(device);
    if (!link) {
        logError(pipeLog(),
                 "Connection manager wasn't tracking a connection handle for device \"%{public}s\". Did we "
                 "already "
                 "disconnect ?",
                 leDeviceIdString(device).c_str());
        return;
    }
    // Held from the role check through CL_PeerConnected, so that the link cannot change under the
    // stack lock between the two.
    StackLockGuard lock;
    if (!LE_GAP_IsLeLink(link) || LE_GAP_IsSlave(link)) return;
    logDefault(pipeLog(), "Initiating pipe capability exchange with device \"%{public}s\"",
               leDeviceIdString(device).c_str());
    OI_STATUS status = CL_PeerConnected(link);
    if (status != OI_OK)
        logError(pipeLog(), "Failed to start scalable pipe negotiation with result %{bluetooth:OI_STATUS}u",
                 static_cast<unsigned>(status));
}

void ScalablePipe::deviceStateChanged(const LeDeviceId& device, bool awake) {
    lowEnergyQueue().async([this, device, awake] {
        // Clients are told per pipe, with the endpoint's name, so a client with two endpoints
        // connected to the device hears twice. Sessions without a client are skipped.
        for (const auto& [h, s] : sessions_)
            for (const auto& e : s->endpoints)
                for (const auto& d : e->devices)
                    if (d.device == device && s->client) s->client->hostStateUpdated(e->name, device, awake);
    });
}

// Feeds the new value to the transport switch. Which threshold was crossed matters only for the
// log.
void ScalablePipe::rssiThresholdCrossed(const LeDeviceId& device, bool low, int8_t rssi) {
    OI_HCI_CONNECTION* link = leServices().connections->linkOf(device);
    if (!link) return;
    logDebug(pipeLog(), "RSSI threshold crossed with RSSI=%d, crossed %{public}s threshold", rssi,
             low ? "low" : "high");
    StackLockGuard lock;
    if (LE_GAP_IsLeLink(link)) TS_SetLeRssi(link, rssi);
}

void ScalablePipe::systemWillSleep() {
    // Waits for the queue, so the chipset has been given its instructions before the caller
    // carries on towards sleep.
    lowEnergyQueue().sync([this] {
        Chipset* chipset = Chipset::instance();
        if (!chipset) return;
        if (!connectedDeviceUuids().empty() || DebugSettings::instance()->isFwStreamLoggingEnabled())
            chipset->remoteApWriteLocalState(0, true);
        if (asymmetricLatencyEnabled_) {
            logDebug(pipeLog(), "System will sleep, disabling asymmetric slave latency");
            chipset->leEnableAsymmetricLatency(false);
            // Cleared so that enableAsymmetricLatencyIfSlave() can switch the feature on again
            // after wake; with the flag still set it would return early.
            asymmetricLatencyEnabled_ = false;
        }
    });
}

void ScalablePipe::systemHasPoweredOn() {
    // Counterpart of systemWillSleep(), writing 1 where that wrote 0 under the same condition.
    // Nothing has to wait for it, hence async.
    lowEnergyQueue().async([this] {
        Chipset* chipset = Chipset::instance();
        if (chipset &&
            (!connectedDeviceUuids().empty() || DebugSettings::instance()->isFwStreamLoggingEnabled()))
            chipset->remoteApWriteLocalState(1, true);
        enableAsymmetricLatencyIfSlave();
    });
}

bool ScalablePipe::hasSlaveConnection() {
    // A role of 1 is what counts as slave here; one such device is enough.
    for (const LeDeviceId& d : connectedDeviceUuids())
        if (leServices().connections->getConnectionRole(d) == 1) return true;
    return false;
}

// Called after each bound pipe and after wake, so it must be cheap to repeat: once the flag is set
// it returns without another chipset command.
void ScalablePipe::enableAsymmetricLatencyIfSlave() {
    if (asymmetricLatencyEnabled_ || connectedDeviceUuids().empty() || !hasSlaveConnection()) return;
    logDebug(pipeLog(), "Slave connection exists, enabling asymmetric slave latency");
    if (Chipset* chipset = Chipset::instance()) chipset->leEnableAsymmetricLatency(true);
    asymmetricLatencyEnabled_ = true;
}

// ---- Country code and LE power -----------------------------------------------------------

bool ScalablePipe::updateCountryCode() {
    std::string code;
    TelephonyManager::instance()->getCountryCode(&code);
    // Taken after the telephony query, so the lock is not held during that call. It is needed
    // because the telephony side writes the code while updatePowerSettings() reads it on the LE
    // queue.
    std::lock_guard<std::mutex> lock(countryLock_);
    if (code == countryCode_) return false;
    countryCode_ = code;
    logDebug(pipeLog(), "Updated country code: %{public}s", code.c_str());
    return true;
}

void ScalablePipe::registrationStatusChanged() {
    // Queues work only when the code really changed, so repeated registration events with the same
    // country cost no chipset traffic.
    if (updateCountryCode()) lowEnergyQueue().async([this] { updatePowerSettingsForAllDevices(); });
}

void ScalablePipe::updatePowerSettingsForAllDevices() {
    for (const LeDeviceId& d : connectedDeviceUuids()) {
        OI_HCI_CONNECTION* link = leServices().connections->linkOf(d);
        if (!link) {
            logError(pipeLog(), "Could not get handle from uuid %{public}s", leDeviceIdString(d).c_str());
            // A device whose link has just gone is passed over and the remaining ones are still
            // updated.
            continue;
        }
        updatePowerSettings(link);
    }
}

// Called for a single link when a pipe is bound and for each connected device after a country
// change. Without a chipset it does nothing.
void ScalablePipe::updatePowerSettings(OI_HCI_CONNECTION* connection) {
    Chipset* chipset = Chipset::instance();
    if (!chipset) return;
    std::string code;
    {
        // Copies the code out under the lock, which is released before any lookup or chipset
        // command.
        std::lock_guard<std::mutex> lock(countryLock_);
        code = countryCode_;
    }
    const uint8_t handle = static_cast<uint8_t>(connection ? connection->lmHandle : 0);
    if (SystemInfo::instance()->usesCountryCodeTable()) {
        int32_t cc = 0;
        bool leFlag = true;
        CountryCodes::instance()->lookup(code, cc, leFlag);
        if (leFlag == lePowerFlag_) return;
        lePowerFlag_ = leFlag;
        logDefault(pipeLog(), "Updating power settings for Obrinth");
        chipset->setLeCountryPowerSelect(handle, leFlag ? 1 : 0);
    } else {
        // Without a table the choice is made by exact comparison: "us" selects 1 and any other
        // spelling or country selects 0.
        chipset->setLeCountryPowerSelect(handle, code == "us" ? 1 : 0);
    }
}

// ---- Stack start and stop ----------------------------------------------------------------

void ScalablePipe::stackDidStart() {
    // Both settings are read before entering the queue. Peripheral support is on by default only
    // on wrist hosts and can be overridden either way.
    const bool peripheral = fennixSetting("EnablePeripheralSupport", SystemInfo::instance()->isWristHost());
    const bool automaticPairing = fennixSetting("EnableAutomaticPairing", false);
    // Capturing by reference works because sync waits for the lambda to finish. It also means that
    // start() is done before the listeners below are added.
    lowEnergyQueue().sync([&] { start(peripheral, automaticPairing); });
    logDefault(pipeLog(), "Initialized ScalablePipe. Peripheral Support: %d", peripheral ? 1 : 0);
    SystemMonitor::instance()->addPowerManagementListener(this);
    telephonyQueue().sync([this] {
        TelephonyManager::instance()->addListener(this);
        // Fetches the code once at start, since the listener reports only later changes. The
        // result is ignored because updatePowerSettings() runs for each pipe as it is bound.
        updateCountryCode();
    });
}

void ScalablePipe::stackWillStop() {
    // Listeners come off before the link is stopped, the reverse of stackDidStart(), so no new
    // telephony or power events are delivered to a manager that is shutting down.
    telephonyQueue().sync([this] { TelephonyManager::instance()->removeListener(this); });
    SystemMonitor::instance()->removePowerManagementListener(this);
    lowEnergyQueue().sync([this] {
        if (scalablePipesAvailable()) stop();
    });
}

// Brings up the companion link, then transport switching, then the remembered endpoints, all under
// one hold of the stack lock. started_ becomes true only after the first two have succeeded or
// switching was left out, and the rest of the class uses it as the sign that the link can be
// called.
void ScalablePipe::start(bool peripheralSupport, bool automaticPairing) {
    StackLockGuard lock;
    if (!scalablePipesAvailable()) return;
    if (CL_Init(peripheralSupport ? TRUE : FALSE, automaticPairing ? TRUE : FALSE) != OI_OK) {
        logFault(pipeLog(), "Failed to initialize companion link!");
        return;
    }
    const bool disableClassic = fennixSetting("DisableClassic", false);
    const bool enablePlexa = fennixSetting("EnablePlexa", false);
    const bool assertUpgrade = fennixSetting("AssertUpgrade", false);
    const bool disableFlush = fennixSetting("DisableFlush", false);
    if (enablePlexa) logFault(pipeLog(), "User forced enable Plexa transport !");
    if (disableClassic) logFault(pipeLog(), "User forced disable Classic transport !");
    // Bit 0 allows Classic and bit 1 allows Plexa. The defaults give 1; disabling Classic and
    // enabling Plexa gives 2; disabling Classic alone gives 0, which leaves no transport to switch
    // to, so TS_Init is skipped below.
    const OI_UINT8 flags = static_cast<OI_UINT8>((disableClassic ? 0 : 1) | (enablePlexa ? 2 : 0));
    if (assertUpgrade) {
        logFault(pipeLog(), "User forced upgrade forever !");
        TSAlgorithm_SetOverrides(200, 0, 0);
    } else {
        // Written in the ordinary case too, so the overrides never depend on what an earlier start
        // had set.
        TSAlgorithm_SetOverrides(0, 0, 0);
    }
    if (flags == 0) {
        logDefault(pipeLog(), "Transport switching disabled by defaults write");
    } else if (TS_Init(flags, &kTsCallbacks) != OI_OK) {
        logFault(pipeLog(), "Failed to initialize transport switching!");
        // The companion link came up alone; it goes again so that a later start finds it down.
        CL_Shutdown();
        return;
    }
    if (disableFlush) {
        logFault(pipeLog(), "Disabling L2CAP flush on Isoch endpoint !");
        TS_SetFlushDisabled(TRUE);
    }
    started_ = true;
    // Covers endpoints registered while the link was down as well as those kept across a power
    // cycle. One that the link refuses is erased from its session, which is why the loop advances
    // by hand.
    for (auto& [handle, s] : sessions_) {
        for (auto it = s->endpoints.begin(); it != s->endpoints.end();) {
            const auto& e = **it;
            OI_STATUS status = CL_RegisterService(
                reinterpret_cast<const OI_BYTE*>(e.name.c_str()), static_cast<OI_UINT8>(e.name.size() + 1),
                static_cast<OI_UINT32>(e.type), clPriority(e.priority), TRUE, &kServiceCallbacks);
            if (status == OI_OK) {
                ++it;
                continue;
            }
            logFault(pipeLog(),
                     "Failed to re-register endpoint \"%{public}s\" after power cycle, for session "
                     "\"%{public}s\" with "
                     "result %{bluetooth:OI_STATUS}u",
                     e.name.c_str(), handle->getName().c_str(), static_cast<unsigned>(status));
            it = s->endpoints.erase(it);
        }
    }
}

// The order matters: close the link under the stack lock, collect and destroy the pipes without
// it, drop lingering sessions, then refuse waiting registrations. Sessions with a client survive
// together with their endpoints, ready for the next start().
void ScalablePipe::stop() {
    std::vector<uint16_t> pipes;
    {
        StackLockGuard lock;
        // The transport switch may not have come up (disabled, or its start failed).
        if (TS_IsInitialised()) TS_Deinit();
        CL_Shutdown();
        started_ = false;
    }
    // Without the stack lock: destroying a pipe runs on the pipe queue, whose isochronous
    // clean-up takes that lock itself.
    for (auto& [handle, s] : sessions_)
        for (auto& e : s->endpoints) {
            // The IDs are gathered and the device lists emptied first, so by the time a pipe is
            // destroyed no endpoint refers to it any more.
            for (const auto& d : e->devices) pipes.push_back(d.pipeId);
            e->devices.clear();
        }
    for (uint16_t pipe : pipes) platform().destroyPipe(pipe);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // A lingering session waits for confirmations from the companion link that has just been
        // shut down, so it is removed here instead.
        if (!it->second->zombied) {
            ++it;
            continue;
        }
        // Saved before the erase, which invalidates the iterator; the detach then follows the
        // erase as in removeSession().
        Session* handle = it->first;
        it = sessions_.erase(it);
        SessionManager::instance()->detach(handle->getHandle());
    }
    std::vector<PendingEndpointRegistration> pending;
    // Working on a swapped-out list lets a client register again from inside endpointAdded()
    // without disturbing this loop.
    pending.swap(pendingRegistrations_);
    for (const auto& p : pending)
        if (ScalablePipeSession* s = find(p.session); s && s->client)
            s->client->endpointAdded(p.name, kPipeResultNotFound);
    upgradeAssertion_.reset();
    std::lock_guard<std::mutex> lock(pendingLock_);
    // Forgotten together with the byte counts, so a pipe ID used again after the next start does
    // not begin with old state.
    pendingPipes_.clear();
    earlyBytes_.clear();
}

// ---- Pipe events -------------------------------------------------------------------------

void ScalablePipe::pipeOpenedOnStack(uint16_t pipeId) {
    // Called on the stack thread while the LE queue may be removing other entries, hence the mutex
    // rather than reliance on a queue.
    std::lock_guard<std::mutex> lock(pendingLock_);
    pendingPipes_.push_back(pipeId);
}

bool ScalablePipe::pipePending(uint16_t pipeId) {
    std::lock_guard<std::mutex> lock(pendingLock_);
    return std::find(pendingPipes_.begin(), pendingPipes_.end(), pipeId) != pendingPipes_.end();
}

// Ends the holding phase of a pipe. Every way out of handlePipeEvent() passes through here, and so
// does pipeGone(); if one did not, dataReceived() would go on queueing that pipe's data until its
// limit was reached. An unknown ID does no harm.
void ScalablePipe::removePendingPipe(uint16_t pipeId) {
    std::lock_guard<std::mutex> lock(pendingLock_);
    auto it = std::find(pendingPipes_.begin(), pendingPipes_.end(), pipeId);
    if (it != pendingPipes_.end()) pendingPipes_.erase(it);
    earlyBytes_.erase(pipeId);
}

std::vector<uint16_t> ScalablePipe::pendingPipes() {
    std::lock_guard<std::mutex> lock(pendingLock_);
    // Returns a copy made under the lock, so the caller sees a snapshot that may already be out of
    // date.
    return pendingPipes_;
}

// Has two routes: data for a pipe still being set up is copied and queued behind handlePipeEvent()
// on the LE queue, and data for other pipes goes directly to the platform on the calling thread.
void ScalablePipe::dataReceived(uint16_t pipeId, const uint8_t* data, size_t length) {
    {
        std::lock_guard<std::mutex> lock(pendingLock_);
        if (std::find(pendingPipes_.begin(), pendingPipes_.end(), pipeId) != pendingPipes_.end()) {
            // Starts at 0 on the first packet of a pipe, since operator[] creates the entry. It is
            // a running total that is not reduced as queued copies are delivered;
            // removePendingPipe() discards it.
            size_t& held = earlyBytes_[pipeId];
            // The packet is taken whole or not at all: with 100 bytes held and 50 arriving, 150 is
            // compared with the limit. A dropped packet leaves the total unchanged, so a smaller
            // one may still fit afterwards.
            if (held + length > kEarlyDataLimit) {
                logError(pipeLog(),
                         "Dropping %zu bytes on pipe 0x%04x: %zu bytes already wait for its registration",
                         length, pipeId, held);
                return;
            }
            held += length;
            logDefault(
                pipeLog(),
                "Queueing initial data on pipe 0x%04x as the scalable pipe hasn't finished registration",
                pipeId);
            // The stack's buffer is not ours beyond this call, while the task runs later. The
            // final false tells the platform that the LE queue does not hold the stack lock.
            std::vector<uint8_t> copy(data, data + length);
            lowEnergyQueue().async([this, pipeId, copy = std::move(copy)] {
                platform().deliverFromStack(pipeId, copy.data(), copy.size(), false);
            });
            return;
        }
    }
    // The true says that the stack lock is held on this thread, so the platform must not be led to
    // take it as if it were free.
    platform().deliverFromStack(pipeId, data, length, true);
}

// Binds a newly opened pipe to its endpoint. It resolves the link to a device, finds the endpoint
// by name, creates the local channel, records the pipe, tells the client, and finally adjusts the
// chipset. Each failure leaves without recording the pipe and takes it off the pending list.
void ScalablePipe::handlePipeEvent(OI_HCI_CONNECTION* connection, uint16_t pipeId, const std::string& name,
                                   int64_t type, int64_t priority) {
    auto unbindable = [&](const char* why) {
        // The pipe stays with the companion link, which closes it with its link; what arrives on
        // it meanwhile is dropped by the pipe platform, which has no pipe of that ID.
        logError(pipeLog(), "Dropping pipe 0x%04x of endpoint \"%{public}s\": %{public}s", pipeId,
                 name.c_str(), why);
        submitMetricEvent(MetricEvent::fennixGenericError(kClModule, kUnbindablePipe, pipeId));
        removePendingPipe(pipeId);
    };
    std::optional<LeDeviceId> device = leServices().connections->deviceForLink(connection);
    // An all-default ID is treated the same as no device, because it could not identify the peer
    // to a client.
    if (!device || *device == LeDeviceId{}) {
        logError(
            pipeLog(),
            "Connection manager wasn't tracking a device for connection handle %p, pipeID 0x%x, type %d, "
            "priority %d",
            static_cast<void*>(connection), pipeId, static_cast<int>(type), static_cast<int>(priority));
        OI_STATUS status;
        {
            // The event was queued, so the link may have gone meanwhile. It is checked under the
            // lock first, and a stale one yields an invalid-handle status instead of being passed
            // to the disconnect call.
            StackLockGuard lock;
            status = LE_GAP_IsLeLink(connection) ? LE_GAP_Disconnect(connection) : OI_STATUS_INVALID_HANDLE;
        }
        // The pipe cannot reach an application whatever the disconnect does; the daemon goes on.
        if (status != OI_OK)
            logError(pipeLog(), "LE disconnect failed, dropping pipe 0x%04x on an unknown link", pipeId);
        unbindable("its link is unknown");
        return;
    }
    bool master = false;
    {
        StackLockGuard lock;
        // Read under the stack lock, while the latency request that depends on it is made after
        // the lock is released.
        master = LE_GAP_IsLeLink(connection) && !LE_GAP_IsSlave(connection);
    }
    if (master) leServices().connections->setConnectionLatency(*device, -2, false);

    ScalablePipeSession* owner = nullptr;
    ScalablePipeEndpoint* endpoint = nullptr;
    // There is at most one match, as registerEndpoint() keeps names unique over all sessions. The
    // owner is kept as well because its process ID and client are needed below.
    for (auto& [h, s] : sessions_)
        for (auto& e : s->endpoints)
            if (e->name == name) {
                owner = s.get();
                endpoint = e.get();
            }
    if (endpoint && endpoint->unregistering) {
        logError(pipeLog(), "Ignoring pipe event as endpoint \"%{public}s\" is pending deletion",
                 name.c_str());
        unbindable("its endpoint is pending deletion");
        return;
    }
    // Without an endpoint there is nobody to tell and no channel to create; this way out sends no
    // error metric, unlike the unbindable cases.
    if (!endpoint) {
        removePendingPipe(pipeId);
        return;
    }
    const std::string deviceText = leDeviceIdString(*device);
    // The options given at registration choose the kind of channel: 1 gives a kernel channel
    // identified by an ID, anything else a socket pair with a descriptor.
    if (endpoint->options == 1) {
        LeDeviceId channel{};
        if (platform().createNexusPipe(connection, pipeId, owner->processId, &channel,
                                       static_cast<int>(priority)) != 0) {
            logError(pipeLog(), "Failed to register pipe for endpoint \"%s\" on device \"%s\"", name.c_str(),
                     deviceText.c_str());
            unbindable("no kernel channel");
            return;
        }
        // Recorded before the client is told, so a client that reacts by setting link requirements
        // already passes the check for a pipe to this device.
        endpoint->devices.push_back({pipeId, *device});
        logDefault(pipeLog(),
                   "Successfully created corvath pipe 0x%04x to endpoint \"%{public}s\" on device \"%s\"  "
                   "with priority "
                   "%d",
                   pipeId, name.c_str(), deviceText.c_str(), static_cast<int>(priority));
        if (owner->client) owner->client->pipeConnected(name, *device, type, priority, channel);
    } else {
        int descriptor = -1;
        if (platform().createSocketPipe(connection, pipeId, owner->processId, &descriptor,
                                        static_cast<int>(priority)) != 0) {
            logError(pipeLog(), "Failed to register pipe for endpoint \"%{public}s\" on device \"%s\"",
                     name.c_str(), deviceText.c_str());
            unbindable("no socket pair");
            return;
        }
        // As in the other branch, the pipe is listed before the client hears of it.
        endpoint->devices.push_back({pipeId, *device});
        logDefault(
            pipeLog(),
            "Successfully created pipe 0x%04x to endpoint \"%{public}s\" on device \"%s\" with priority %d",
            pipeId, name.c_str(), deviceText.c_str(), static_cast<int>(priority));
        // The client sends a copy of the descriptor; the application's end is ours to close.
        if (owner->client) owner->client->pipeConnected(name, *device, type, priority, descriptor);
        ::close(descriptor);
    }
    updatePowerSettings(connection);
    Chipset* chipset = Chipset::instance();
    if (chipset && connection) chipset->select300KhzDeviation(connection->lmHandle, 1, true);
    if (chipset) chipset->remoteApWriteLocalState(1, true);
    // Sent while exactly one device is connected over all sessions. The first pipe to a first
    // device gives a size of 1 and qualifies, while a pipe to a second device gives 2 and does
    // not. pipeGone() sends the counterpart when the last device has gone.
    if (chipset && connectedDeviceUuids().size() == 1) chipset->readLeNumCompletedPackets(1, true);
    // Done only after the channel exists, so that until now arriving data was queued rather than
    // handed to the platform directly.
    removePendingPipe(pipeId);
    enableAsymmetricLatencyIfSlave();
}

// Runs on the LE queue after the link reports a closed pipe. A pipe that was never bound matches
// no endpoint, so nobody is notified, but its pending entry is still removed.
void ScalablePipe::pipeGone(uint16_t pipeId) {
    bool any = false;
    for (auto& [h, s] : sessions_)
        for (auto& e : s->endpoints)
            for (auto it = e->devices.begin(); it != e->devices.end();) {
                if (it->pipeId != pipeId) {
                    ++it;
                    continue;
                }
                logDefault(pipeLog(), "Destroying pipe 0x%04x from endpoint \"%{public}s\" on device \"%s\"",
                           pipeId, e->name.c_str(), leDeviceIdString(it->device).c_str());
                platform().destroyPipe(pipeId);
                // Copied because the erase destroys the entry, while the client is still to be
                // told which device it was. Telling it after the erase means the lists already
                // show the pipe as gone.
                const LeDeviceId device = it->device;
                it = e->devices.erase(it);
                if (s->client) s->client->pipeDisconnected(e->name, device);
                any = true;
            }
    removePendingPipe(pipeId);
    // The any flag keeps the close of an unbound pipe from sending this command when no device was
    // connected in the first place.
    if (any && connectedDeviceUuids().empty())
        if (Chipset* chipset = Chipset::instance()) chipset->readLeNumCompletedPackets(2, true);
}

// ---- The transport switch's reports ------------------------------------------------------

void ScalablePipe::acquireUpgradeAssertion() {
    // One assertion however many upgrades are reported; the next release drops it.
    if (!upgradeAssertion_) upgradeAssertion_ = IdleSleepAssertion::create(kUpgradeAssertionName);
    // The algorithm is informed on each report, even if the sleep assertion was already held.
    StackLockGuard lock;
    TSAlgorithm_SetUpgradeAssertion(1);
}

// Drops the assertion whether one or several upgrades had been reported, and does no harm when
// none is held. Both downgrades and disconnect statistics lead here.
void ScalablePipe::releaseUpgradeAssertion() {
    upgradeAssertion_.reset();
    StackLockGuard lock;
    TSAlgorithm_SetUpgradeAssertion(0);
}

void ScalablePipe::transportUpgraded(OI_HCI_CONNECTION* connection, uint8_t tech) {
    if (tech == TS_TECH_LE) logFault(pipeLog(), "We should never be *upgrading* to LE!");
    logDefault(pipeLog(), "Scalable pipe transport has been upgraded to %{public}s", transportName(tech));
    // The assertion and the chipset command are left to the LE queue, where upgradeAssertion_ is
    // handled and where the stack lock can be taken afresh.
    lowEnergyQueue().async([this, connection] {
        acquireUpgradeAssertion();
        if (!platform().hasIsochronousPipe(connection)) return;
        Chipset* chipset = Chipset::instance();
        BD_ADDR address{};
        {
            StackLockGuard lock;
            // The task runs after the callback has returned, so the link is checked again under
            // the lock before its address is read; a link that has gone ends the task with the
            // assertion already taken.
            if (!LE_GAP_IsLeLink(connection)) return;
            OI_UINT8 remote[OI_LE_ADDR_SIZE] = {}, identity[OI_LE_ADDR_SIZE] = {};
            LE_GAP_GetRemoteAddress(connection, remote, identity);
            // Skips byte 0 of the LE address and copies the bytes after it, as many as a BD_ADDR
            // holds.
            std::memcpy(address.addr, remote + 1, sizeof address.addr);
        }
        // Without a chipset the logged result is 2.
        int result = chipset ? chipset->writeHighPriorityConnection(address, 0, 4, true, false, true) : 2;
        logDefault(pipeLog(), "Tag iso link as high priority after upgrade with result %d", result);
    });
}

void ScalablePipe::transportDowngraded(OI_HCI_CONNECTION*, uint8_t tech, int32_t kbps) {
    logDefault(
        pipeLog(),
        "Scalable pipe transport has been downgraded to %{public}s - average transmit throughput was %ukbps",
        transportName(tech), static_cast<unsigned>(kbps));
    // The assertion is not tied to a link, so a downgrade of any connection releases it.
    lowEnergyQueue().async([this] { releaseUpgradeAssertion(); });
}

void ScalablePipe::linkReady(OI_HCI_CONNECTION* connection, uint8_t version) {
    // Read here, under the stack lock the callback holds; the task runs later.
    const uint16_t handle = connection ? connection->lmHandle : 0;
    lowEnergyQueue().async([connection, version, handle] {
        // The link may have lost its device by the time this runs, in which case there is nothing
        // to record.
        std::optional<LeDeviceId> device = leServices().connections->deviceForLink(connection);
        if (!device) return;
        LeServices le = leServices();
        const int64_t last = le.devices->getLastConnectionTime(*device);
        const int64_t now = leClockSeconds();
        // The time since the last connection, in milliseconds: with last at 1000 s and now at 1060
        // s it reports 60000. If there was no earlier connection, or the clock has gone backwards,
        // it reports 0 rather than letting the unsigned value wrap.
        submitMetricEvent(MetricEvent::fennixConnection(
            version, last > 0 && now >= last ? static_cast<uint64_t>(now - last) * 1000 : 0));
        if (Chipset* chipset = Chipset::instance()) {
            if (fennixSetting("EnableRSSIHistory", false)) chipset->leReadConnRssiHistory(handle, 1, true);
            if (fennixSetting("EnableRSSIMonitoring", false)) chipset->leMonitorRssiForProximity(handle, true);
        }
        if (!le.devices->hasTag(*device, kHasTsTag)) le.devices->addTag(*device, kHasTsTag);
        // A companion on this link may use a classic key derived from its LTK.
        le.security->deriveLinkKeyForDevice(*device);
    });
}

void ScalablePipe::connectionStats(const uint64_t (&values)[8]) {
    // Built before queueing, because the array belongs to the callback's stack frame and is gone
    // when the task runs.
    MetricEvent event = MetricEvent::fennixDisconnection(values);
    lowEnergyQueue().async([this, event] {
        submitMetricEvent(event);
        // Queued as a separate task rather than called directly, so the release takes its turn
        // behind work that was already waiting on the queue.
        lowEnergyQueue().async([this] { releaseUpgradeAssertion(); });
    });
}

void ScalablePipe::transitionStats(const uint64_t (&values)[8]) {
    // As in connectionStats(), the event is built from the caller's array before the task is
    // queued.
    MetricEvent event = MetricEvent::fennixUpgrade(values);
    lowEnergyQueue().async([event] { submitMetricEvent(event); });
}

void ScalablePipe::errorReport(uint32_t module, uint32_t code, uint32_t value) {
    lowEnergyQueue().async(
        [module, code, value] { submitMetricEvent(MetricEvent::fennixGenericError(module, code, value)); });
}

// Takes a snapshot of the transport switch and reports it as a metric, with a signal reading if
// there is an active link. Despite its name it sends the metric even when no RSSI could be read.
void ScalablePipe::readLeRssi() {
    lowEnergyQueue().async([this] {
        if (!started_) return;
        OI_BOOL active = FALSE;
        OI_UINT32 start = 0, now = 0, upgrades = 0, upgraded = 0, state = 0;
        OI_HCI_CONNECTION* link = nullptr;
        uint16_t handle = 0;
        {
            StackLockGuard lock;
            TS_GetStatistics(&active, &start, &now, &upgrades, &upgraded, &state, &link);
            // The handle is copied while the lock is held, so the RSSI read below does not need to
            // dereference the link.
            if (link && LE_GAP_IsLeLink(link)) handle = link->lmHandle;
        }
        int8_t rssi = 0;
        if (active && link && StackManager::instance()->readRssi(handle, &rssi) == 0) {
            logDefault(pipeLog(), "LE Rssi %d", rssi);
        } else {
            // Set back to 0 because a failed read may have written something into it.
            rssi = 0;
            logDefault(pipeLog(), "LE Rssi read with link connected = %d", active ? 1 : 0);
        }
        // Times leave here in milliseconds, so a start of 12 s is sent as 12000; the casts widen
        // before the multiplication, as in ms().
        submitMetricEvent(MetricEvent::fennixState(active != FALSE, static_cast<uint64_t>(start) * 1000,
                                                   static_cast<uint64_t>(now) * 1000, upgrades,
                                                   static_cast<uint64_t>(upgraded) * 1000, rssi));
    });
}

// ---- State dump --------------------------------------------------------------------------

void ScalablePipe::statedump() {
    // Walks sessions_ without a lock, so it has to run on the LE work queue, as the hook in
    // installScalablePipeComponent() arranges.
    logDefault(pipeLog(), "statedump: ------------------ LE Scalable Pipes -------------------");
    logDefault(pipeLog(), "statedump: Registered Sessions:");
    for (const auto& [h, s] : sessions_) {
        logDefault(pipeLog(), "statedump: \"%s\"", h->getName().c_str());
        logDefault(pipeLog(), "statedump:    Zombied: %{public}s", s->zombied ? "Yes" : "No");
        logDefault(pipeLog(), "statedump:    Endpoints:");
        for (const auto& e : s->endpoints) {
            logDefault(pipeLog(), "statedump:       \"%{public}s\"", e->name.c_str());
            logDefault(pipeLog(), "statedump:          Type: %s", typeName(e->type));
            logDefault(pipeLog(), "statedump:          Priority: %s", priorityName(e->priority));
            // For an endpoint this shows the unregistering flag: the link has been asked to drop
            // it and has not confirmed yet.
            logDefault(pipeLog(), "statedump:          Zombied: %s", e->unregistering ? "Yes" : "No");
            logDefault(pipeLog(), "statedump:          Connected devices:");
            for (const auto& d : e->devices)
                logDefault(pipeLog(), "statedump:             %s (0x%04x)",
                           leDeviceIdString(d.device).c_str(), d.pipeId);
        }
    }
}

// Drops state without calling the companion link, the platform or any client, so it is no
// replacement for stop(). The port set for testing stays in place.
void ScalablePipe::resetForTesting() {
    for (auto& [h, s] : sessions_) SessionManager::instance()->detach(h->getHandle());
    sessions_.clear();
    pendingRegistrations_.clear();
    started_ = false;
    asymmetricLatencyEnabled_ = false;
    upgradeAssertion_.reset();
    std::lock_guard<std::mutex> lock(pendingLock_);
    pendingPipes_.clear();
    earlyBytes_.clear();
}

// ---- The pipe platform -------------------------------------------------------------------

namespace {

// Forwards each call to the PipePlatform singleton and holds no state of its own. It exists so
// that tests can put another port in its place.
class DaemonPipePlatform : public ScalablePipePlatformPort {
  public:
    int createSocketPipe(OI_HCI_CONNECTION* connection, uint16_t pipeId, pid_t pid, int* descriptor,
                         int priority) override {
        return PipePlatform::instance()->createSocketPipe(connection, pipeId, pid, descriptor, priority);
    }
    int createNexusPipe(OI_HCI_CONNECTION* connection, uint16_t pipeId, pid_t pid, LeDeviceId* channel,
                        int priority) override {
        return PipePlatform::instance()->createNexusPipe(connection, pipeId, pid, channel, priority);
    }
    void destroyPipe(uint16_t pipeId) override { PipePlatform::instance()->destroyPipe(pipeId); }
    void deliverFromStack(uint16_t pipeId, const uint8_t* data, size_t length, bool stackLockHeld) override {
        PipePlatform::instance()->deliverFromStack(pipeId, data, length, stackLockHeld);
    }
    bool hasIsochronousPipe(OI_HCI_CONNECTION* connection) override {
        return PipePlatform::instance()->hasIsochronousPipe(connection);
    }
};

}  // namespace

// Looked up on each call, so a port set for testing takes effect at once and clearing it brings
// the daemon's own back.
ScalablePipePlatformPort& ScalablePipe::platform() {
    static DaemonPipePlatform daemon;
    return port_ ? *port_ : daemon;
}

void installScalablePipeComponent() {
    // The hook only registers init(); the singleton is created when the manager framework runs it,
    // or on an earlier call to instance().
    setManagerHooks(ManagerSlot::ScalablePipeManager, {[] { ScalablePipe::instance()->init(); }, {}});
    setStatedumpFunction(StatedumpSlot::ScalablePipes, [] {
        // The dump may come from a thread that holds the stack lock; the manager's state is the
        // LE work queue's, so the dump runs there when that queue is free soon.
        lowEnergyQueue().async([] { ScalablePipe::instance()->statedump(); });
    });
}
