/*
 * Carries LE L2CAP connection-oriented channels between client sessions and the stack, giving each
 * open channel a socket pipe for its data. Requests enter through publishPsm and connect; stack
 * callbacks post connection events to the low-energy queue, where channelConnected and
 * channelDisconnected finish the work and tell the client. Sessions, endpoints and channels are
 * guarded by lock_, while the buffers in channelsAwaitingPipe_ are guarded by the stack lock.
 * Where both are held, lock_ is taken first, so the callbacks, which run under the stack lock,
 * must not take lock_. Listening endpoints outlive a stack stop and are registered again at the
 * next start.
 */
#include "Server/le/LeL2capChannelManager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Server/core/Locks.h"
#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/messaging/LeL2capChannelEvents.h"
#include "Server/links/PipePlatform.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"
#include "stack/hci/hci_connection.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/le_flow.h"
#include "stack/le/le_datalength.h"
#include "stack/le/le_roles.h"
#include "stack/runtime/debug.h"

namespace {

platform::log::Log* chLog() {
    return logHandle(LogCategory::L2CAPChannel);
}

// A null session gives an empty string, so log lines can be built without checking it first.
std::string nameOf(Session* session) {
    return session ? session->getName() : std::string();
}

std::string deviceText(const LeDeviceId& d) {
    return leDeviceIdString(d);
}

// For failures: three stack statuses have codes of their own and the rest become 1. OI_OK would
// also become 1, so callers test for success before coming here.
int mapResult(OI_STATUS s) {
    if (s == OI_L2CAP_INVALID_PSM) return LeL2capChannelManager::kInvalidPsm;
    if (s == OI_STATUS_PSM_ALREADY_REGISTERED) return LeL2capChannelManager::kPsmInUse;
    if (s == OI_STATUS_NO_RESOURCES) return LeL2capChannelManager::kNoResources;
    return 1;
}

// The stack's latency is unsigned, so the negative "not set" value that withDefaults stores must
// become 0 here; cast directly, -1 would turn into 4294967295 ms.
LE_L2CAP_CONNECT_PARAMS stackParams(const LeL2capChannelManager::Params& p) {
    LE_L2CAP_CONNECT_PARAMS out{};
    out.mtu = p.inMtu;
    out.mps = p.inMps;
    out.requireAuthentication = p.requiresAuth;
    out.creditBatch = p.creditSignalDelta;
    out.initialCredits = p.initialCredits;
    out.latency = p.maxLatencyMs < 0 ? 0 : static_cast<OI_UINT32>(p.maxLatencyMs);
    return out;
}

// The stack's raw address is the type byte followed by the address bytes. They are copied in the
// same order, and linkForDevice and incomingConnection build the raw form back the same way for
// their lookups.
LeDeviceAddress addressOf(const OI_UINT8* a) {
    LeDeviceAddress out;
    out.type = a[0];
    std::copy(a + 1, a + OI_LE_ADDR_SIZE, out.bytes.begin());
    return out;
}

// Leaves out the address type. Six pairs of digits and five colons make 17 characters, which fit
// the buffer with the terminator.
std::string addressText(const LeDeviceAddress& a) {
    char text[32];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a.bytes[0], a.bytes[1], a.bytes[2],
                  a.bytes[3], a.bytes[4], a.bytes[5]);
    return text;
}

// The link of a channel (stack lock held), or null.
OI_HCI_CONNECTION* channelLink(uint16_t cid) {
    // An unknown cid, a missing channel and a channel without link information all end as null,
    // which linkMtuUnit accepts and answers with 0.
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (OI_ChanMan_GetChannel(cid, &channel) != OI_OK || !channel) return nullptr;
    OI_L2CAP_CONNECTION_INFO* info = OI_L2CAP_GetChannelLink(channel);
    return info ? info->link : nullptr;
}

// The stack's LE link to a device, found through the device manager's names of the links'
// addresses. Takes the stack lock itself and must be called without it: the device manager
// may wait on its databases.
OI_HCI_CONNECTION* linkForDevice(const LeDeviceId& device) {
    // Works in three steps: copy the addresses of the live links under the stack lock, compare
    // them with the device after releasing it, then look the matching address up again under the
    // lock. Links are not kept as pointers across the middle step because one may disappear
    // meanwhile; the last lookup then finds nothing for that address.
    std::vector<LeDeviceAddress> addresses;
    {
        StackLockGuard stack;
        OI_HCI_CONNECTION* c = nullptr;
        while (OI_HCI_NextLeConnection(&c))
            if (!c->le.linkGone) addresses.push_back(addressOf(c->le.leAddress));
    }
    for (const LeDeviceAddress& a : addresses) {
        if (leServices().devices->getDeviceForAddress(a, false, false) != device) continue;
        OI_UINT8 raw[OI_LE_ADDR_SIZE];
        raw[0] = a.type;
        std::copy(a.bytes.begin(), a.bytes.end(), raw + 1);
        StackLockGuard stack;
        // The caller takes the stack lock again before using it: still there then or not.
        return OI_HCI_LeConnectionFromAddr(raw);
    }
    return nullptr;
}

}  // namespace

// ---- The pipes ---------------------------------------------------------------------------

LeL2capChannelPipes* LeL2capChannelPipes::instance() {
    // Allocated on first use and never deleted, so code still running at process exit cannot meet
    // a destroyed object. LeL2capChannelManager::instance works the same way.
    static LeL2capChannelPipes* p = new LeL2capChannelPipes();
    return p;
}

// Takes the stack lock itself to find the link, then creates the pipe without it. Returns the
// client's end of the socket, or -1 when the platform reports an error.
int LeL2capChannelPipes::createChannelSocketPipe(uint16_t cid, uint16_t outMtu, int pid) {
    OI_HCI_CONNECTION* link = nullptr;
    {
        StackLockGuard stack;
        link = channelLink(cid);
    }
    int descriptor = -1;
    // An SDU needs room for at least the smallest MTU L2CAP allows.
    if (PipePlatform::instance()->createChannelSocketPipe(link, cid, pid, outMtu ? outMtu : 23,
                                                          &descriptor) != 0)
        return -1;
    return descriptor;
}

void LeL2capChannelPipes::receiveFromStack(uint16_t cid, const uint8_t* data, size_t length) {
    PipePlatform::instance()->receiveFromStack(cid, data, length);
}

void LeL2capChannelPipes::destroyPipe(uint16_t cid) {
    PipePlatform::instance()->destroyPipe(cid);
}

bool LeL2capChannelPipes::hasPipe(uint16_t cid) {
    return PipePlatform::instance()->hasPipe(cid);
}

void LeL2capChannelPipes::shutdownForTesting() {
    PipePlatform::instance()->destroyAllForTesting();
}

// ---- The manager -------------------------------------------------------------------------

struct LeL2capCallbacks {
    // Entry point for a peer opening a channel to a published PSM. The address is copied out of
    // the stack's buffer before queueing, because leAddr need not stay valid once this returns.
    // The lookup of endpoint and device happens in incomingConnection, on the queue, since it
    // needs lock_ and may wait on the device databases.
    static void connectIndication(OI_UINT16 psm, const OI_UINT8* leAddr, OI_UINT16 cid) {
        const LeDeviceAddress address = addressOf(leAddr);
        lowEnergyQueue().async([psm, address, cid] {
            LeL2capChannelManager::instance()->incomingConnection(psm, address, cid);
        });
    }
    static void connectConfirmation(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status) {
        platform::log::logDefault(chLog(), "cid:0x%04x", cid);
        // Indexing creates an empty buffer for the cid, and its mere presence makes dataIndication
        // hold data back. It has to exist before this callback returns: data may arrive while
        // channelConnected is still waiting on the queue and there is no pipe yet. Each path
        // through channelConnected removes the entry again, failures included.
        LeL2capChannelManager::instance()->channelsAwaitingPipe_[cid];
        if (status == OI_OK) {
            const uint16_t unit = LeL2capChannelManager::linkMtuUnit(channelLink(cid));
            // Rounds the outgoing MTU down to a whole number of link units, so a full SDU fills
            // its units. With a unit of 247 an MTU of 1000 becomes 4 * 247 = 988. An MTU no larger
            // than the unit is left alone, as is one for which linkMtuUnit gave 0, which would
            // otherwise divide by zero.
            if (unit && outMtu > unit) outMtu = static_cast<OI_UINT16>(unit * (outMtu / unit));
        }
        lowEnergyQueue().async([cid, inMtu, outMtu, status] {
            LeL2capChannelManager::instance()->channelConnected(cid, inMtu, outMtu, status);
        });
    }
    // Only queued here, behind a confirmation of the same channel that was posted earlier, so that
    // the manager handles the two in the order the stack reported them.
    static void disconnectIndication(OI_UINT16 cid, OI_STATUS reason) {
        lowEnergyQueue().async(
            [cid, reason] { LeL2capChannelManager::instance()->channelDisconnected(cid, reason); });
    }
    // Runs for each incoming piece of data, and chooses by whether the cid has a buffer: with one,
    // even an empty one, the bytes are copied and kept; without one they go straight to the pipe.
    // The test and the hand-over in channelConnected share the stack lock, so data cannot overtake
    // what was buffered.
    static void dataIndication(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
        auto& awaiting = LeL2capChannelManager::instance()->channelsAwaitingPipe_;
        auto it = awaiting.find(cid);
        if (it != awaiting.end()) {
            // Kept under the stack lock and handed over with the pipe's registration, in order.
            platform::log::logDefault(
                chLog(),
                "Queueing initial data on channel 0x%04x as the L2CAP Channel hasn't finished registration",
                cid);
            it->second.emplace_back(data, data + length);
            return;
        }
        LeL2capChannelPipes::instance()->receiveFromStack(cid, data, length);
    }
};

namespace {

// Whether L2CAP still holds the channel with this manager's callbacks (stack lock held).
bool ownChannel(uint16_t cid) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    // The cid alone proves nothing, as the channel may be gone or its number may belong to another
    // user of L2CAP. Comparing the confirmation callback ties the channel to this manager.
    return OI_ChanMan_GetChannel(cid, &channel) == OI_OK && channel && channel->conn &&
           channel->kind == L2CAP_CHANNEL_CONNECTION &&
           channel->conn->connectCfm == LeL2capCallbacks::connectConfirmation;
}

}  // namespace

LeL2capChannelManager* LeL2capChannelManager::instance() {
    static LeL2capChannelManager* m = new LeL2capChannelManager();
    return m;
}

void LeL2capChannelManager::init() {
    // From here on stackDidStart and stackWillStop reach this object. They keep stackStarted_ up
    // to date, and without it publishPsm and connect refuse their requests.
    StackManager::instance()->addListener(this);
}

// Zero in an option means "not given". The MTU and MPS chosen here hold until the endpoint's first
// connection attempt, when connect or incomingConnection replaces both with a value worked out
// from the link.
LeL2capChannelManager::Params LeL2capChannelManager::withDefaults(const LeL2capChannelOptions& o,
                                                                  bool requiresAuth) {
    Params p;
    p.inMtu = o.inMtu ? o.inMtu : 1024;
    p.inMps = o.inMps ? o.inMps : 1024;
    // The full 65535 credits apply only when neither credit option is given. With initialCredits 0
    // and creditsAckDelta 10 the initial value stays 0 on purpose: channelConnected then grants
    // the first 10 credits itself, once the pipe can take data. With both 0 the result is 65535
    // initial credits and a delta of 30000.
    p.initialCredits = o.initialCredits == 0 && o.creditsAckDelta == 0 ? 0xFFFF : o.initialCredits;
    p.creditSignalDelta = o.creditsAckDelta ? o.creditsAckDelta : 30000;
    p.requiresAuth = requiresAuth ? 1 : 0;
    p.maxLatencyMs = -1;
    return p;
}

// Gives the payload that one connection interval of this link can carry, the unit in which MTUs
// are sized. Reads live link fields, so the caller holds the stack lock. 0 means there is no LE
// link, and callers must check for it before dividing.
uint16_t LeL2capChannelManager::linkMtuUnit(const void* l) {
    auto* link = static_cast<const OI_HCI_CONNECTION*>(l);
    if (!link || !OI_HCI_IsLeConnection(link)) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Invalid LE Handle");
        return 0;
    }
    // The event length is counted in steps of 625 microseconds: a ceLength of 6 gives 3750. When
    // the link has none recorded, 7500 microseconds are assumed.
    const OI_UINT32 ce = link->le.ceLength ? link->le.ceLength * 625u : 7500u;
    const bool slave = link->le.role == 1;
    // The value for a slave, and also for a master whose interval works out at 4 bytes or fewer.
    // Keeping 1024 there avoids a unit of zero and an unsigned wrap in the subtraction below.
    uint16_t unit = 1024;
    if (!slave) {
        const OI_UINT32 bytes = LE_GAP_CalculateBytesPerInterval(link->le.rxOctets, link->le.txOctets, ce,
                                                                 link->le.rxPhy, link->le.txPhy);
        if (bytes > 4) {
            // Clamped before the narrowing cast; a larger byte count would otherwise wrap to a
            // small, wrong unit.
            unit = static_cast<uint16_t>(std::min<OI_UINT32>(bytes - 4, 0xFFFF));
        } else {
            OI_DBGPRINT(OI_MODULE_L2CAP, "Calculated MTU is zero for rx %d, tx %d, and CE %d us, probe %d",
                        link->le.rxOctets, link->le.txOctets, ce, link->le.probeState);
        }
    }
    OI_DBGPRINT(OI_MODULE_L2CAP, "L2CAP %s MTU %d: for rx %d bytes, tx %d bytes, ce %d us, probestate %d",
                slave ? "slave" : "master", unit, link->le.rxOctets, link->le.txOctets, ce,
                link->le.probeState);
    return unit;
}

// The smallest multiple of the unit above 1024, before the cap. A unit of 247 gives 247 * (4 + 1)
// = 1235, 1024 gives 2048, and 2000 gives 2000 because 1024 / 2000 is 0. Zero is passed through,
// since it would be a divisor. The arithmetic is 32 bits wide, so the product cannot overflow
// before it is capped.
uint16_t LeL2capChannelManager::incomingMtu(uint16_t unit) {
    if (unit == 0) return 0;
    const uint32_t mtu = static_cast<uint32_t>(unit) * (1024u / unit + 1u);
    // A unit above what L2CAP takes would make every channel fail its parameter check.
    return static_cast<uint16_t>(std::min<uint32_t>(mtu, OI_L2CAP_CommonMaxMtu()));
}

// Finds or creates the record of a session; the caller holds lock_. A non-null `events` replaces
// the stored client on each call, so later callbacks go to the most recent one, whereas the pid is
// taken only at creation. That is why unpublishPsm and disconnect can pass 0 for it.
LeL2capChannelManager::SessionRecord* LeL2capChannelManager::sessionRecord(Session* session,
                                                                           LeL2capChannelEvents* events,
                                                                           int pid, bool create) {
    auto it = sessions_.find(session);
    if (it != sessions_.end()) {
        if (events) it->second->client = events;
        return it->second.get();
    }
    if (!create) return nullptr;
    platform::log::logDefault(chLog(), "Creating a new session for \"%s\"", nameOf(session).c_str());
    auto record = std::make_unique<SessionRecord>();
    record->client = events;
    record->pid = pid;
    record->session = session;
    SessionRecord* r = record.get();
    sessions_[session] = std::move(record);
    return r;
}

// May destroy the record, so pointers to it must not be used after this call. It is called after
// an endpoint was removed or could not be created; a session that still has endpoints is left
// alone.
void LeL2capChannelManager::removeSessionIfEmpty(Session* session) {
    auto it = sessions_.find(session);
    if (it != sessions_.end() && it->second->endpoints.empty()) sessions_.erase(it);
}

// Registers a listening PSM for a session and answers through channelPublished before returning,
// with lock_ held. That lock is recursive, so a client may call back into the manager from its
// answer on the same thread. PSM 0 asks for a free one, and the answer then carries the number
// that was chosen.
void LeL2capChannelManager::publishPsm(Session* session, LeL2capChannelEvents* events, int pid, uint16_t psm,
                                       bool requiresEncryption, const LeL2capChannelOptions& options) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::string name = nameOf(session);
    auto answer = [&](uint16_t p, int result) {
        if (events) events->channelPublished(p, result);
    };
    if (!stackStarted_) {
        platform::log::logDefault(
            chLog(),
            "Registering L2CAP Channel with PSM 0x%04x for session \"%{public}s\" failed , "
            "fStarted=%d",
            psm, name.c_str(), 0);
        answer(psm, kStackNotStarted);
        return;
    }
    if (psm == 0) {
        OI_UINT16 chosen = 0;
        OI_STATUS s;
        {
            StackLockGuard stack;
            s = LE_GetNextAvailableLePSM(&chosen);
        }
        if (s != OI_OK) {
            platform::log::logError(chLog(), "LE_GetNextAvailableLePSM failed with error %d", s);
            answer(psm, mapResult(s));
            return;
        }
        psm = chosen;
        platform::log::logDefault(chLog(), "Automatically selected psm:%d for session session \"%s\"", psm,
                                  name.c_str());
    }
    const Params params = withDefaults(options, requiresEncryption);
    platform::log::logDefault(
        chLog(),
        "trying to publish psm:%d inMTU:%d inMPS:%d initialCredits:%d creditAckDelta:%d for "
        "session session \"%s\"",
        psm, params.inMtu, params.inMps, params.initialCredits, params.creditSignalDelta, name.c_str());
    SessionRecord* record = sessionRecord(session, events, pid, true);
    Endpoint* existing = nullptr;
    // Looks only at this session's listeners; an outgoing endpoint with the same PSM does not
    // count. A PSM held by anyone else is left for the stack's registration to refuse, which
    // mapResult turns into kPsmInUse.
    for (auto& e : record->endpoints)
        if (!e->outgoing && e->psm == psm) existing = e.get();
    if (!existing) {
        platform::log::logDefault(chLog(),
                                  "Registering L2CAP Channel with PSM 0x%04x for session \"%{public}s\"", psm,
                                  name.c_str());
        OI_STATUS s;
        {
            StackLockGuard stack;
            s = OI_L2CAP_RegisterLePsm(psm, LeL2capCallbacks::connectIndication);
        }
        if (s != OI_OK) {
            platform::log::logError(
                chLog(),
                "Failed to register L2CAP Channel with PSM 0x%04x for session \"%{public}s\" "
                "with result %{bluetooth:OI_STATUS}u",
                psm, name.c_str(), s);
            // The record may have been created a few lines above just for this request; without
            // this a failed publish would leave an empty session behind.
            removeSessionIfEmpty(session);
            answer(psm, mapResult(s));
            return;
        }
        auto endpoint = std::make_unique<Endpoint>();
        endpoint->psm = psm;
        endpoint->params = params;
        platform::log::logDefault(
            chLog(),
            "New Endpoint created inMTU=%d inMPS=%d requiresAuth=%d creditSignalDelta=%d "
            "initialCredits=%d maxLatencyinMS=%d",
            params.inMtu, params.inMps, params.requiresAuth, params.creditSignalDelta, params.initialCredits,
            params.maxLatencyMs);
        record->endpoints.push_back(std::move(endpoint));
        answer(psm, 0);
        return;
    }
    int result;
    // The session already has this listener. If it is still waiting for its channels to close, the
    // answer is kDelayed and the request is kept; otherwise the answer is kAlreadyPublished and
    // the existing endpoint keeps its parameters.
    if (existing->unregistering) {
        for (const auto& p : pendingRegistrations_)
            if (p.psm == psm)
                platform::log::logError(
                    chLog(),
                    "Failed to register L2CAP Channel PSM 0x%04x as it is already pending "
                    "registration by session \"%s\"",
                    psm, nameOf(p.session).c_str());
        platform::log::logDebug(
            chLog(),
            "Delaying registration of L2CAP PSM 0x%04x as it is currently being unregistered by "
            "session \"%{public}s\"",
            psm, name.c_str());
        pendingRegistrations_.push_back({session, psm, events, requiresEncryption, pid, options});
        result = kDelayed;
    } else {
        platform::log::logError(
            chLog(),
            "Failed to register L2CAP Channel with PSM 0x%04x as it is already registered by "
            "session \"%{public}s\"",
            psm, name.c_str());
        result = kAlreadyPublished;
    }
    platform::log::logDefault(
        chLog(),
        "Registering L2CAP Channel with PSM 0x%04x for session \"%{public}s\" failed with "
        "error %d",
        psm, name.c_str(), result);
    answer(psm, result);
}

// Called up to twice for one endpoint. The first call asks the stack to close the channels and
// returns kDelayed while there are any; when channelDisconnected has removed the last one it calls
// again, and this time the PSM is deregistered and 0 returned. With the stack stopped there is
// nothing to undo, so 0 comes back at once. Removing the endpoint from its list is left to the
// caller.
int LeL2capChannelManager::unregisterEndpoint(Endpoint& endpoint) {
    if (!stackStarted_) return 0;
    // Set before the channels are looked at: this is the mark by which channelDisconnected and
    // stackWillStop recognise an unpublish that they have to complete.
    endpoint.unregistering = true;
    {
        StackLockGuard stack;
        for (const Channel& c : endpoint.channels) {
            // A failure is only logged, so that one channel cannot keep the others from being
            // closed. The entries stay in the list until their disconnections are reported.
            OI_STATUS s = OI_L2CAP_DisconnectLeChannel(c.cid);
            if (s != OI_OK)
                platform::log::logError(chLog(), "Failed to disconnect channel %x status=%d", c.cid, s);
        }
    }
    if (!endpoint.channels.empty()) {
        platform::log::logDefault(chLog(),
                                  "We are still waiting for some channels to disconnect, we'll complete the "
                                  "unpublishing when disconnection complete.");
        return kDelayed;
    }
    StackLockGuard stack;
    OI_L2CAP_DeregisterLePsm(endpoint.psm);
    return 0;
}

void LeL2capChannelManager::eraseEndpoint(SessionRecord& session, Endpoint* endpoint) {
    auto& list = session.endpoints;
    // Destroys the endpoint, as the list owns it. Anything still needed from it, such as the PSM,
    // has to be copied beforehand.
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.get() == endpoint; }),
               list.end());
}

// Answers through channelUnpublished, at once or later. Nothing is reported here when channels
// still have to close: channelDisconnected does so after the last one, or stackWillStop if the
// stack goes first. A repeated request during that wait gets no answer of its own. An unknown PSM
// counts as unpublished and gets 0, but a session without a record gets no answer.
void LeL2capChannelManager::unpublishPsm(Session* session, LeL2capChannelEvents* events, uint16_t psm) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::string name = nameOf(session);
    platform::log::logDefault(chLog(), "trying to unpublish psm:%d for session session \"%s\"", psm,
                              name.c_str());
    SessionRecord* record = sessionRecord(session, events, 0, false);
    if (!record) return;
    auto answer = [&](int result) {
        if (events) events->channelUnpublished(psm, result);
    };
    // A request that is still queued is withdrawn first and alone. The endpoint it was waiting for
    // is already being unregistered and goes on doing so.
    for (auto it = pendingRegistrations_.begin(); it != pendingRegistrations_.end(); ++it) {
        if (it->session != session || it->psm != psm) continue;
        platform::log::logDefault(chLog(),
                                  "Unregistering pending L2CAP Channel 0x%04x for session \"%{public}s\"",
                                  psm, name.c_str());
        pendingRegistrations_.erase(it);
        answer(0);
        return;
    }
    for (auto& e : record->endpoints) {
        if (e->outgoing || e->psm != psm) continue;
        if (e->unregistering) {
            platform::log::logDefault(
                chLog(), "L2CAP Channel 0x%04x for session \"%{public}s\" is already being unregistered", psm,
                name.c_str());
            return;
        }
        if (unregisterEndpoint(*e) == kDelayed) return;
        // This erases from the list being iterated, so `e` and the loop are invalid afterwards and
        // the method must return without another turn.
        eraseEndpoint(*record, e.get());
        removeSessionIfEmpty(session);
        answer(0);
        return;
    }
    answer(0);
}

// Starts an outgoing channel. Only refusals are answered here, with a socket of -1; a successful
// start stays silent, and the outcome arrives later through connectConfirmation and
// channelConnected.
void LeL2capChannelManager::connect(Session* session, LeL2capChannelEvents* events, int pid, uint16_t psm,
                                    const LeL2capChannelOptions& options, const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::string name = nameOf(session);
    const std::string dev = deviceText(device);
    const Params params = withDefaults(options, false);
    platform::log::logDefault(
        chLog(),
        "Session \"%{public}s\" trying to connect to device %{public}s on PSM:0x%04x inMTU:%d "
        "inMPS:%d initialCredits:%d creditAckDelta:%d",
        name.c_str(), dev.c_str(), psm, params.inMtu, params.inMps, params.initialCredits,
        params.creditSignalDelta);
    auto answer = [&](int result, uint16_t cid) {
        if (events) events->channelConnected(device, result, psm, cid, -1);
    };
    OI_HCI_CONNECTION* link = nullptr;
    // Both views must agree: the connection manager has to call the device connected and the stack
    // must have a link for it. This comes before sessionRecord so that a refused request does not
    // create a session.
    if (stackStarted_ && leServices().connections->isConnected(device)) link = linkForDevice(device);
    if (!link) {
        platform::log::logDefault(chLog(), "could not connect to device %{public}s on PSM:0x%04x",
                                  dev.c_str(), psm);
        answer(kNotConnected, 0);
        return;
    }
    SessionRecord* record = sessionRecord(session, events, pid, true);
    Endpoint* endpoint = nullptr;
    // One outgoing endpoint serves all of the session's channels on a PSM, one per device. A
    // channel that is still opening is in the list too, so a second request made meanwhile also
    // gets kAlreadyConnected. A reused endpoint keeps the credit settings of the request that
    // created it.
    for (auto& e : record->endpoints) {
        if (!e->outgoing || e->psm != psm) continue;
        for (const Channel& c : e->channels)
            if (c.device == device) {
                platform::log::logError(chLog(), "Already connected to device %{public}s", dev.c_str());
                answer(kAlreadyConnected, 0);
                return;
            }
        endpoint = e.get();
    }
    if (!endpoint) {
        auto e = std::make_unique<Endpoint>();
        e->psm = psm;
        e->outgoing = true;
        e->params = params;
        endpoint = e.get();
        record->endpoints.push_back(std::move(e));
    }
    OI_UINT16 cid = 0;
    OI_STATUS s;
    {
        StackLockGuard stack;
        // The link may have gone since it was looked up.
        OI_HCI_CONNECTION* c = nullptr;
        // The pointer is only compared with the links the stack lists now, and is not followed
        // until it has been found among them. Check and connect share one stack lock, so the link
        // cannot go in between.
        bool present = false;
        while (OI_HCI_NextLeConnection(&c)) present = present || c == link;
        if (!present) {
            s = OI_STATUS_NOT_CONNECTED;
        } else {
            const uint16_t mtu = incomingMtu(linkMtuUnit(link));
            // The endpoint's MTU and MPS are set from this link and replace the requested ones. On
            // a master link with a unit of 247 both become 1235.
            endpoint->params.inMtu = endpoint->params.inMps = mtu;
            platform::log::logDefault(chLog(), "Connecting PSM:0x%04x device %{public}s inMTU=%d inMPS=%d",
                                      psm, dev.c_str(), mtu, mtu);
            const LE_L2CAP_CONNECT_PARAMS p = stackParams(endpoint->params);
            s = LE_L2CAP_Connect(LeL2capCallbacks::connectConfirmation,
                                 LeL2capCallbacks::disconnectIndication, LeL2capCallbacks::dataIndication,
                                 psm, link, &p, &cid);
        }
    }
    if (s != OI_OK) {
        answer(s == OI_STATUS_NOT_CONNECTED ? kNotConnected : mapResult(s), 0);
        return;
    }
    // Adding the entry after the connect is soon enough: the confirmation is only queued by its
    // callback, and channelConnected has to wait for lock_, which is held until this method
    // returns.
    Channel channel;
    channel.cid = cid;
    channel.device = device;
    endpoint->channels.push_back(channel);
}

// Only open channels (state 1) are closed; one that is still opening is passed over. When the
// stack refuses, or no open channel matches, the client is told kNotConnected with cid 0, so it
// does not wait for a report that will not come. A session without a record gets no answer.
void LeL2capChannelManager::disconnect(Session* session, LeL2capChannelEvents* events, uint16_t psm,
                                       const LeDeviceId& device) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    platform::log::logDefault(chLog(),
                              "Session \"%{public}s\" trying to disconnect device %{public}s on PSM:0x%04x",
                              nameOf(session).c_str(), deviceText(device).c_str(), psm);
    SessionRecord* record = sessionRecord(session, events, 0, false);
    if (!record) return;
    for (auto& e : record->endpoints)
        for (const Channel& c : e->channels) {
            if (c.device != device || c.state != 1) continue;
            OI_STATUS s;
            {
                StackLockGuard stack;
                s = OI_L2CAP_DisconnectLeChannel(c.cid);
            }
            if (s == OI_OK) return;  // the disconnection reports itself
            if (events) events->channelDisconnected(device, kNotConnected, psm, 0);
            return;
        }
    if (events) events->channelDisconnected(device, kNotConnected, psm, 0);
}

// Lets go of a client that has left. Its endpoints either end here or, while the stack still has
// channels of theirs to close, move to orphanEndpoints_, where no client is attached and
// channelDisconnected clears them up.
void LeL2capChannelManager::removeSession(Session* session) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    // Taken out of the map first, so that from now on findChannel finds the remaining channels
    // only among the orphans and reports no session for them. The record itself is destroyed on
    // return, and the departed client is not called again.
    std::unique_ptr<SessionRecord> record = std::move(it->second);
    sessions_.erase(it);
    record->detached = true;
    pendingRegistrations_.erase(std::remove_if(pendingRegistrations_.begin(), pendingRegistrations_.end(),
                                               [&](const auto& p) { return p.session == session; }),
                                pendingRegistrations_.end());
    for (auto& e : record->endpoints) {
        bool keep;
        if (e->outgoing) {
            // Channels that are still opening are not closed here. They stay with the orphaned
            // endpoint, and channelConnected closes them when their confirmation arrives and finds
            // no client.
            if (stackStarted_) {
                StackLockGuard stack;
                for (const Channel& c : e->channels)
                    if (c.state == 1) OI_L2CAP_DisconnectLeChannel(c.cid);
            }
            keep = stackStarted_ && !e->channels.empty();
        } else {
            // A listener that has no channels, or whose stack is stopped, is finished at once and
            // dropped. Otherwise it has to survive, because its PSM is deregistered only after its
            // last channel has closed.
            keep = unregisterEndpoint(*e) == kDelayed;
        }
        if (keep) orphanEndpoints_.push_back(std::move(e));
    }
    // The channels of endpoints dropped here go with their pipes.
    for (auto& e : record->endpoints)
        if (e)
            for (const Channel& c : e->channels) LeL2capChannelPipes::instance()->destroyPipe(c.cid);
}

// Each device is listed once, however many channels it has. Only open channels count, and those of
// orphaned endpoints do not.
std::vector<LeDeviceId> LeL2capChannelManager::devicesWithChannels() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<LeDeviceId> out;
    for (auto& [s, record] : sessions_)
        for (auto& e : record->endpoints)
            for (const Channel& c : e->channels)
                if (c.state == 1 && std::find(out.begin(), out.end(), c.device) == out.end())
                    out.push_back(c.device);
    return out;
}

// Works on the copy that devicesWithChannels returns, so this method does not hold lock_ while it
// asks the connection manager. Role 1 is the slave role, as in linkMtuUnit.
std::vector<LeDeviceId> LeL2capChannelManager::slaveChannelDevices() {
    std::vector<LeDeviceId> out;
    for (const LeDeviceId& d : devicesWithChannels())
        if (leServices().connections->getConnectionRole(d) == 1) out.push_back(d);
    return out;
}

// The caller holds lock_, and the results are valid only until the lists change. Sessions are
// searched before orphans; a true result with a null session means the owner has left. On false
// the outputs are not written.
bool LeL2capChannelManager::findChannel(uint16_t cid, SessionRecord** session, Endpoint** endpoint,
                                        size_t* index) {
    for (auto& [s, record] : sessions_)
        for (auto& e : record->endpoints)
            for (size_t i = 0; i < e->channels.size(); ++i)
                if (e->channels[i].cid == cid) {
                    *session = record.get();
                    *endpoint = e.get();
                    *index = i;
                    return true;
                }
    for (auto& e : orphanEndpoints_)
        for (size_t i = 0; i < e->channels.size(); ++i)
            if (e->channels[i].cid == cid) {
                *session = nullptr;
                *endpoint = e.get();
                *index = i;
                return true;
            }
    return false;
}

// The caller holds the stack lock. Bytes still buffered for the cid are discarded, and later data
// goes directly to the pipe.
void LeL2capChannelManager::stopAwaitingPipe(uint16_t cid) {
    channelsAwaitingPipe_.erase(cid);
}

// Runs on the queue after connectIndication. Finds the listener, identifies the device behind the
// address and accepts the channel. The client hears nothing yet; it is told by channelConnected.
void LeL2capChannelManager::incomingConnection(uint16_t psm, const LeDeviceAddress& address, uint16_t cid) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const std::string text = addressText(address);
    platform::log::logDefault(chLog(), "Connection Indication PSM:0x%04x Address: %{private}s) cid:%d", psm,
                              text.c_str(), cid);
    Endpoint* endpoint = nullptr;
    for (auto& [s, record] : sessions_) {
        for (auto& e : record->endpoints)
            if (!e->outgoing && e->psm == psm) {
                endpoint = e.get();
                break;
            }
        if (endpoint) break;
    }
    if (!endpoint) {
        platform::log::logFault(chLog(), "Could not find a session, endpoint or pipe for cid:%d PSM:%d", cid,
                                psm);
        return;
    }
    OI_UINT8 raw[OI_LE_ADDR_SIZE];
    raw[0] = address.type;
    std::copy(address.bytes.begin(), address.bytes.end(), raw + 1);
    bool linked;
    {
        StackLockGuard stack;
        // The link may have ended while the indication was queued. Checking first avoids having
        // the device manager create a record for a peer that is already gone. The stack lock is
        // released before that request, because the device manager may wait on its databases.
        linked = OI_HCI_LeConnectionFromAddr(raw) != nullptr;
    }
    const LeDeviceId device =
        linked ? leServices().devices->getDeviceForAddress(address, true, false) : LeDeviceId{};
    if (device == LeDeviceId{}) {
        platform::log::logError(chLog(),
                                "Connection manager wasn't tracking a device for connection handle %p!",
                                static_cast<void*>(nullptr));
        return;
    }
    OI_STATUS s;
    {
        StackLockGuard stack;
        // Looked up again, since the lock was released in the meantime. If the link has gone,
        // linkMtuUnit returns 0 for the null pointer and the MTU is 0 as well.
        OI_HCI_CONNECTION* link = OI_HCI_LeConnectionFromAddr(raw);
        const uint16_t mtu = incomingMtu(linkMtuUnit(link));
        endpoint->params.inMtu = endpoint->params.inMps = mtu;
        platform::log::logDefault(
            chLog(), "Accepting connection for PSM:0x%04x Address: %{private}s) cid:%d inMTU=%d inMPS=%d",
            psm, text.c_str(), cid, mtu, mtu);
        const LE_L2CAP_CONNECT_PARAMS p = stackParams(endpoint->params);
        // The entry goes in first: the confirmation may come from within the accept.
        Channel channel;
        channel.cid = cid;
        channel.device = device;
        endpoint->channels.push_back(channel);
        s = LE_L2CAP_Accept(LeL2capCallbacks::connectConfirmation, LeL2capCallbacks::disconnectIndication,
                            LeL2capCallbacks::dataIndication, cid, &p, 1);
        // A channel refused for want of security is answered and closed within the accept, which
        // still succeeds: no callback will ever name it, so it must not wait here.
        if (s == OI_OK && !ownChannel(cid)) s = OI_STATUS_INVALID_STATE;
    }
    if (s != OI_OK) {
        platform::log::logError(chLog(), "LE_L2CAP_Accept failed with status %d", s);
        auto& list = endpoint->channels;
        // Takes back the entry added before the accept. Left in place, it would keep
        // devicesWithChannels, unpublishPsm and findChannel dealing with a channel that no
        // callback will ever remove.
        list.erase(std::remove_if(list.begin(), list.end(), [&](const Channel& c) { return c.cid == cid; }),
                   list.end());
    }
}

// Completes an opening in either direction. On success it creates the pipe, hands over the data
// that arrived early, grants credits if none were given at the start, and only then passes the
// socket to the client. On failure the client gets the status with a socket of -1.
void LeL2capChannelManager::channelConnected(uint16_t cid, uint16_t inMtu, uint16_t outMtu, int status) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    platform::log::logDefault(chLog(), "connectedCB cid:0x%04x inMTU:%d outMTU:%d result:%d", cid, inMtu,
                              outMtu, status);
    SessionRecord* record = nullptr;
    Endpoint* endpoint = nullptr;
    size_t index = 0;
    // For the paths that end without a pipe. It takes the stack lock itself and drops the buffer
    // that connectConfirmation created, which would otherwise go on collecting data.
    auto done = [cid] {
        StackLockGuard stack;
        LeL2capChannelManager::instance()->stopAwaitingPipe(cid);
    };
    if (!findChannel(cid, &record, &endpoint, &index)) {
        platform::log::logFault(chLog(), "Could not find a session, endpoijnt or pipe for cid:%d", cid);
        done();
        return;
    }
    // Null for an orphaned endpoint, whose session has left. The paths below must check it or come
    // after the return for a missing client.
    LeL2capChannelEvents* client = record && !record->detached ? record->client : nullptr;
    Channel& channel = endpoint->channels[index];
    const LeDeviceId device = channel.device;
    const uint16_t psm = endpoint->psm;
    auto erase = [&] { endpoint->channels.erase(endpoint->channels.begin() + static_cast<long>(index)); };
    if (status != OI_OK) {
        platform::log::logError(chLog(), "L2CAP Channel connect failure %d", status);
        done();
        if (client) client->channelConnected(device, status, psm, cid, -1);
        erase();
        return;
    }
    channel.inMtu = inMtu;
    channel.outMtu = outMtu;
    // From here the channel counts as open, so disconnect, removeSession and devicesWithChannels
    // take notice of it.
    channel.state = 1;
    if (!client) {
        // Its session went while the channel was opening: nobody takes it. The disconnection
        // removes the entry (and the orphan endpoint with its last channel).
        StackLockGuard stack;
        OI_L2CAP_DisconnectLeChannel(cid);
        stopAwaitingPipe(cid);
        return;
    }
    if (!leServices().connections->isConnected(device)) {
        platform::log::logError(chLog(), "Connection manager wasn't tracking \"%s\" !",
                                deviceText(device).c_str());
        done();
        client->channelConnected(device, kNotConnected, psm, cid, -1);
        return;
    }
    platform::log::logDefault(chLog(), "Registering pipe cid:0x%04x inMTU:%d outMTU:%d", cid, inMtu, outMtu);
    LeL2capChannelPipes* pipes = LeL2capChannelPipes::instance();
    // Made without the stack lock, because createChannelSocketPipe takes it to find the link. Data
    // arriving meanwhile is still buffered, as the cid's entry is removed only further down.
    const int socket = pipes->createChannelSocketPipe(cid, outMtu, record ? record->pid : 0);
    if (socket < 0) {
        platform::log::logError(chLog(), "Failed to register a socket for channel 0x%04x on device \"%s\"",
                                cid, deviceText(device).c_str());
        {
            StackLockGuard stack;
            OI_L2CAP_DisconnectLeChannel(cid);
            stopAwaitingPipe(cid);
        }
        client->channelConnected(device, kPipeFailed, psm, cid, -1);
        erase();
        return;
    }
    {
        StackLockGuard stack;
        // What came before the pipe goes first, under the same lock the data path takes.
        auto it = channelsAwaitingPipe_.find(cid);
        // Replaying the buffer and removing it must happen under one hold of the stack lock.
        // Released in between, it would let new data be added to the buffer and then be thrown
        // away, or reach the pipe ahead of older bytes.
        if (it != channelsAwaitingPipe_.end())
            for (const auto& bytes : it->second) pipes->receiveFromStack(cid, bytes.data(), bytes.size());
        stopAwaitingPipe(cid);
        // The peer was given no credits at the start and cannot send until it gets some. They are
        // granted now that the pipe is ready: a creditsAckDelta of 10 with no initialCredits gives
        // it 10. When initial credits were set, they already went out with the connection
        // parameters.
        if (endpoint->params.initialCredits == 0) {
            OI_STATUS s = LE_L2CAP_SendChannelCredits(cid, endpoint->params.creditSignalDelta);
            if (s != OI_OK)
                platform::log::logError(chLog(),
                                        "LE_L2CAP_SendChannelCredits cid=%d credits=%d failed with status %d",
                                        cid, endpoint->params.creditSignalDelta, s);
        }
    }
    client->channelConnected(device, 0, psm, cid, socket);
}

// Removes a channel however it ended, and completes what was waiting for it: an unpublish by a
// client, or the end of an orphaned endpoint. A cid that is no longer listed, for example after
// stackWillStop, only has its buffer dropped.
void LeL2capChannelManager::channelDisconnected(uint16_t cid, int reason) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    platform::log::logDefault(chLog(), "disconnectedCB cid:%d reason:%d", cid, reason);
    {
        StackLockGuard stack;
        stopAwaitingPipe(cid);
    }
    SessionRecord* record = nullptr;
    Endpoint* endpoint = nullptr;
    size_t index = 0;
    if (!findChannel(cid, &record, &endpoint, &index)) return;
    // A copy, because the entry is erased below while its device is still needed for the client's
    // report.
    const Channel channel = endpoint->channels[index];
    platform::log::logDebug(chLog(), "device=%s cid=%x", deviceText(channel.device).c_str(), cid);
    LeL2capChannelPipes::instance()->destroyPipe(cid);
    endpoint->channels.erase(endpoint->channels.begin() + static_cast<long>(index));
    if (record) {
        if (!record->detached && record->client)
            record->client->channelDisconnected(channel.device, reason, endpoint->psm, cid);
        // The last channel of a listener being unpublished has gone. With the list empty,
        // unregisterEndpoint now reaches the deregistration, and the client gets the
        // channelUnpublished that unpublishPsm held back.
        if (endpoint->unregistering && endpoint->channels.empty()) {
            const int result = unregisterEndpoint(*endpoint);
            // PSM, client and session are copied first: eraseEndpoint destroys the endpoint, and
            // removeSessionIfEmpty may destroy the record.
            const uint16_t psm = endpoint->psm;
            LeL2capChannelEvents* client = record->detached ? nullptr : record->client;
            Session* session = record->session;
            eraseEndpoint(*record, endpoint);
            removeSessionIfEmpty(session);
            if (result != kDelayed && client) client->channelUnpublished(psm, result);
        }
        return;
    }
    // An orphaned endpoint lives as long as its last channel. A listener still has its PSM
    // registered and gives it up here; an outgoing endpoint has registered none and is simply
    // removed.
    if (endpoint->channels.empty()) {
        if (!endpoint->outgoing && endpoint->unregistering) unregisterEndpoint(*endpoint);
        orphanEndpoints_.erase(std::remove_if(orphanEndpoints_.begin(), orphanEndpoints_.end(),
                                              [&](const auto& e) { return e.get() == endpoint; }),
                               orphanEndpoints_.end());
    }
}

void LeL2capChannelManager::stackDidStart() {
    platform::log::logDefault(chLog(), "Stack did start");
    // Waits until the queue has done the work, so the listeners are registered again when this
    // returns. lock_ is taken before the stack lock, as elsewhere in the manager.
    lowEnergyQueue().sync([this] {
        std::lock_guard<std::recursive_mutex> g(lock_);
        StackLockGuard stack;
        // With LE disabled, stackStarted_ is left unset, and publishPsm keeps answering
        // kStackNotStarted.
        if (!LE_GAP_IsEnabled()) return;
        stackStarted_ = true;
        for (auto& [session, record] : sessions_) {
            auto& list = record->endpoints;
            // The iterator advances only past entries that are kept, because erase already returns
            // the next one. A listener whose PSM can no longer be registered is removed, so each
            // one that remains is known to the stack.
            for (auto it = list.begin(); it != list.end();) {
                if ((*it)->outgoing) {
                    ++it;
                    continue;
                }
                OI_STATUS s = OI_L2CAP_RegisterLePsm((*it)->psm, LeL2capCallbacks::connectIndication);
                if (s == OI_OK) {
                    ++it;
                    continue;
                }
                platform::log::logFault(
                    chLog(),
                    "Failed to re-register endpoint with psm 0x%04x after power cycle, for "
                    "session \"%{public}s\" with result %{bluetooth:OI_STATUS}u",
                    (*it)->psm, nameOf(session).c_str(), s);
                it = list.erase(it);
            }
        }
        platform::log::logDefault(chLog(), "Initialized L2CAPChannel.");
    });
}

// Leaves only what can be restored: listeners not being unpublished stay, without channels, for
// stackDidStart to register again. Outgoing endpoints, orphans, queued registrations and buffers
// go. Running synchronously makes sure this is finished before the caller continues with the stop.
void LeL2capChannelManager::stackWillStop() {
    platform::log::logDefault(chLog(), "Stack will stop");
    lowEnergyQueue().sync([this] {
        std::lock_guard<std::recursive_mutex> g(lock_);
        StackLockGuard stack;
        if (!LE_GAP_IsEnabled()) return;
        stackStarted_ = false;
        LeL2capChannelPipes* pipes = LeL2capChannelPipes::instance();
        for (auto& [session, record] : sessions_) {
            auto& list = record->endpoints;
            for (auto& e : list) {
                // Pipes are destroyed directly, without waiting for disconnections. Should one
                // still be queued, channelDisconnected finds no entry and ignores it.
                for (const Channel& c : e->channels) pipes->destroyPipe(c.cid);
                e->channels.clear();
                if (e->outgoing)
                    platform::log::logDefault(
                        chLog(), "Clearing out outgoing connections to PSM 0x%04x for session %{public}s",
                        e->psm, nameOf(session).c_str());
            }
            // An unpublish that waited for channels is done now that they are gone: without
            // this its client would never hear of it, and the PSM would come back at the next start.
            for (auto& e : list)
                if (!e->outgoing && e->unregistering && record->client)
                    record->client->channelUnpublished(e->psm, 0);
            // Must come after the loop above, which needs the endpoints' PSMs to answer the
            // waiting clients.
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [](const auto& e) { return e->outgoing || e->unregistering; }),
                       list.end());
        }
        for (auto& e : orphanEndpoints_)
            for (const Channel& c : e->channels) pipes->destroyPipe(c.cid);
        orphanEndpoints_.clear();
        pendingRegistrations_.clear();
        // Guarded by the stack lock held here, the same one under which dataIndication adds to the
        // buffers.
        channelsAwaitingPipe_.clear();
    });
}

// Forgets the manager's state without telling clients or closing channels in the stack. Pipes are
// left to LeL2capChannelPipes::shutdownForTesting.
void LeL2capChannelManager::resetForTesting() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    sessions_.clear();
    pendingRegistrations_.clear();
    orphanEndpoints_.clear();
    stackStarted_ = false;
    StackLockGuard stack;
    channelsAwaitingPipe_.clear();
}

void LeL2capChannelManager::statedump() {
    auto g = statedumpLock(lock_, chLog(), "LE L2CAP Channels");
    // The dump is given up when the lock was not obtained, since the lists cannot be read without
    // it.
    if (!g.owns_lock()) return;
#define DUMP(...) platform::log::logDefault(chLog(), __VA_ARGS__)
    // Shared by the endpoints of sessions and the orphans, which are printed last as "Zombied
    // listeners". In a listing, "Zombied: Yes" marks an endpoint that is waiting for its channels
    // to close.
    auto dumpEndpoint = [&](const Endpoint& e) {
        DUMP("statedump:          %s PSM:0x%04x Zombied:%s", e.outgoing ? "Client for" : "Listener for",
             e.psm, e.unregistering ? "Yes" : "No");
        DUMP("statedump:          Params:");
        DUMP("statedump:              creditSignalDelta:%d", e.params.creditSignalDelta);
        DUMP("statedump:              initialCredits:%d", e.params.initialCredits);
        DUMP("statedump:              inMPS:%d", e.params.inMps);
        DUMP("statedump:              inMTU:%d", e.params.inMtu);
        DUMP("statedump:              requiresAuth:%d", e.params.requiresAuth);
        DUMP("statedump:          Connected devices:");
        for (const Channel& c : e.channels)
            DUMP("statedump:             %s (0x%04x) intMTU:%d outMTU:%d state:%d",
                 deviceText(c.device).c_str(), c.cid, c.inMtu, c.outMtu, c.state);
    };
    DUMP("statedump: ------------------ LE L2CAP Channels -------------------");
    DUMP("statedump: Registered Sessions:");
    for (auto& [session, record] : sessions_) {
        DUMP("statedump: \"%s\" pid:%d", nameOf(session).c_str(), record->pid);
        DUMP("statedump:    Zombied: %{public}s", record->detached ? "Yes" : "No");
        DUMP("statedump:    Endpoints:");
        for (auto& e : record->endpoints) dumpEndpoint(*e);
        DUMP("statedump: Registered Sessions:");
        for (const auto& p : pendingRegistrations_)
            if (p.session == session)
                DUMP("statedump: \"%s\" psm:0z%0x requiresEncryption:%s pid:%d", nameOf(session).c_str(),
                     p.psm, p.requiresEncryption ? "YES" : "NO", p.pid);
    }
    DUMP("statedump: Zombied listeners");
    for (auto& e : orphanEndpoints_) dumpEndpoint(*e);
#undef DUMP
    PipePlatform::instance()->statedump();
}
