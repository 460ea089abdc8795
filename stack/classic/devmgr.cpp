/*
 * Serves connection, name and bonding requests one at a time from a queue, all driven by
 * dispatcher entries. A public call puts a request in the queue and posts serveQueue, which moves
 * the head to devmgr.currentRequest and starts it. The request stays current until a controller
 * event, a failure or a timeout answers its callback; devmgrFinishRequest then frees it and posts
 * serveQueue again. Work that has to wait for links polls once per tick until the request's
 * deadline. All steps share the one devmgr state, and delayed entries check it first because it
 * may have been reset since they were posted.
 */
#include "stack/classic/devmgr.h"

#include <cstddef>

#include "stack/classic/classic_reset.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_config.h"
#include "stack/hci/hci_trace.h"
#include "stack/runtime/config.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams.h"

// The state shared by the device manager's modules. currentRequest owns its request, which is no
// longer in requestQueue.
DEVMGR_STATE devmgr;

// The values are positional, so their order must follow the fields of OI_CONFIG_DEVMGR.
const OI_CONFIG_DEVMGR oi_default_config_DEVMGR = {
    64,      // inquiryCacheSize
    10,      // idleDisconnectTicks
    40,      // postConnectIdleTicks
    15,      // requestTimeoutSeconds
    4,       // maxEventCallbacks
    0xCC18,  // aclPacketTypes
    0x0004,  // linkPolicy
    2,       // maxPiconets
    0,       // legacyRoleSwitch
    0,       // acceptAsMaster
    0,       // gentleMasterNoSwitch
};

namespace {

// Points at the defaults until OI_DEVMGR_Init takes the entry from the configuration table. Only
// the pointer is kept, so a replacement has to outlive its use here.
const OI_CONFIG_DEVMGR* config = &oi_default_config_DEVMGR;

// Steps back from the embedded link to the request around it: with link at offset 8, an element at
// 0x1008 belongs to the request at 0x1000. The list head itself is no request and must not be
// passed.
DEVMGR_REQUEST* requestOf(OI_LIST_ELEM* e) {
    return reinterpret_cast<DEVMGR_REQUEST*>(reinterpret_cast<char*>(e) - offsetof(DEVMGR_REQUEST, link));
}

DEVMGR_REQUEST* queueHead() {
    return OI_List_IsEmpty(&devmgr.requestQueue) ? NULL : requestOf(devmgr.requestQueue.next);
}

OI_BOOL isConnectKind(const DEVMGR_REQUEST* r) {
    return r->type == DEVMGR_OP_ACL_CONNECT || r->type == DEVMGR_OP_BOND_CONNECT;
}

// Calls the callback through the type it was stored with, so a new request type with another
// signature needs its own case. Name and link are passed as NULL, which makes this the path for
// failures and for bonding; a successful name or connection is delivered elsewhere. A request
// without a callback is skipped.
void callWith(const DEVMGR_REQUEST& r, OI_STATUS status) {
    if (!r.callback) return;
    switch (r.type) {
        case DEVMGR_OP_READ_NAME:
            reinterpret_cast<OI_DEVMGR_NAME_CB>(r.callback)(status, &r.addr, NULL, r.context);
            break;
        case DEVMGR_OP_BOND_ENTER:
            reinterpret_cast<OI_DEVMGR_BOND_CB>(r.callback)(status);
            break;
        default:
            reinterpret_cast<OI_DEVMGR_CONNECT_CB>(r.callback)(status, &r.addr, NULL);
    }
}

// A request taken off the queue gets its answer from a dispatcher entry with this argument.
struct RemovedRequest {
    // Held by value, so the queue entry can be freed as soon as answerLater returns.
    DEVMGR_REQUEST request;
    OI_STATUS status;
};

void removedRequestCb(OI_DISPATCH_ARG* arg) {
    const RemovedRequest& r = Dispatch_GetArg(arg, RemovedRequest);
    callWith(r.request, r.status);
}

// Leaves the callback to the dispatcher, so it does not run in the middle of a queue walk or
// inside the caller's own call. The caller still owns the request and must answer it directly if
// this fails.
OI_STATUS answerLater(const DEVMGR_REQUEST* request, OI_STATUS status) {
    RemovedRequest r{*request, status};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, r);
    return OI_Dispatch_RegisterFunc(removedRequestCb, &arg, NULL);
}

void serveQueue(OI_DISPATCH_ARG*);

// Failure is fatal because nothing else would wake the queue: requests would wait without an
// answer. enqueue can be milder, since it still has a caller to return the error to.
void registerServer(const char* failureText) {
    OI_STATUS s = OI_Dispatch_RegisterFunc(serveQueue, NULL, NULL);
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "%s", failureText);
        OI_FatalError(s);
    }
}

OI_UINT64 nowMs() {
    OI_TIME now;
    OI_Time_Now(&now);
    return devmgrTimeMs(now);
}

// A deadline equal to the current time has passed, so a timeout of 0 seconds is over at the first
// check.
OI_BOOL passed(const OI_TIME& deadline) {
    return nowMs() >= devmgrTimeMs(deadline);
}

// The time runs from queuing, not from when the request is served, so waiting in the queue uses up
// part of it.
void setDeadline(DEVMGR_REQUEST* r, OI_UINT32 seconds) {
    OI_Time_Now(&r->deadline);
    r->deadline.seconds += seconds;
}

void printRequest(const DEVMGR_REQUEST* r) {
    OI_TIME now;
    OI_Time_Now(&now);
    const char* text = r->type == DEVMGR_OP_ACL_CONNECT
                           ? "DEVMGR_OP_ACL_CONNECT,  bdaddr: %:, now %d:%d, expires %d:%d, cb 0x%x\n"
                       : r->type == DEVMGR_OP_READ_NAME
                           ? "DEVMGR_OP_READ_NAME,    bdaddr: %:, now %d:%d, expires %d:%d, cb 0x%x\n"
                           : "DEVMGR_OP_BOND_CONNECT, bdaddr: %:, now %d:%d, expires %d:%d, cb 0x%x\n";
    // Bonding has no device address, so it leaves before the shared format is used.
    if (r->type == DEVMGR_OP_BOND_ENTER) {
        DEVMGR_LOG("DEVMGR_OP_BOND_ENTER\n");
        return;
    }
    // The mask keeps the low 13 bits of the seconds, so the printed times wrap: 10000 is shown as
    // 1808.
    DEVMGR_LOG(text, &r->addr, now.seconds & 0x1FFF, now.mseconds, r->deadline.seconds & 0x1FFF,
               r->deadline.mseconds, (unsigned)(uintptr_t)r->callback);
}

void expiryCb(OI_DISPATCH_ARG*);

// Fails the queued requests whose time is up, then arms the check for the next one.
void expiryCheck() {
    // The head is fetched anew on each pass, because a callback may have changed the queue.
    DEVMGR_REQUEST* head;
    while ((head = queueHead()) && passed(head->deadline)) {
        // Dumped before the removal, so the expiring request still appears in the output.
        OI_DEVMGR_DumpRequestQueue();
        OI_List_Remove(&head->link);
        // The request is unlinked and freed before its callback runs; the copy carries what the
        // callback needs.
        DEVMGR_REQUEST copy = *head;
        OI_Free(head);
        callWith(copy, OI_DEVMGR_BUSY_TIMEOUT);
    }
    head = queueHead();
    if (!head) return;
    OI_UINT64 left = devmgrTimeMs(head->deadline) - nowMs();
    // Rounds up to ticks of 100 ms so the check does not come early: 250 ms left gives (250 + 99)
    // / 100 = 3 ticks. The result is kept from 1 to 0x7FFF; after a capped wait the check simply
    // arms itself again.
    OI_INTERVAL ticks = (OI_INTERVAL)OI_MAX((OI_UINT64)1, OI_MIN((left + 99) / 100, (OI_UINT64)0x7FFF));
    OI_STATUS s;
    // A pending timer is moved rather than joined by a second one, so a single expiry check is
    // outstanding.
    if (devmgr.expiryTimer && OI_Dispatch_IsValidHandle(devmgr.expiryTimer)) {
        s = OI_Dispatch_SetFuncTimeout(devmgr.expiryTimer, ticks);
    } else {
        s = OI_Dispatch_RegisterTimedFunc(expiryCb, NULL, ticks, &devmgr.expiryTimer);
    }
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_Dispatch_RegisterFunc failed");
        OI_FatalError(s);
    }
}

void expiryCb(OI_DISPATCH_ARG*) {
    // The entry has fired and its handle is spent; clearing it makes expiryCheck register a new
    // one.
    devmgr.expiryTimer = 0;
    if (devmgr.initialized) expiryCheck();
}

// Queues a copy of the arguments and posts serveQueue, so no request starts inside the public
// call. On an error the request is gone again and its callback will not run; on OI_OK the outcome
// comes through the callback.
OI_STATUS enqueue(OI_UINT32 type, const BD_ADDR* addr, void* callback, OI_UINT32 context, OI_UINT32 seconds) {
    DEVMGR_REQUEST* r = (DEVMGR_REQUEST*)OI_Calloc(sizeof(DEVMGR_REQUEST));
    if (!r) return OI_STATUS_OUT_OF_MEMORY;
    r->type = type;
    // Without an address the field stays zero from the allocation, as happens for bonding.
    if (addr) r->addr = *addr;
    r->callback = callback;
    r->context = context;
    setDeadline(r, seconds);
    OI_List_AddTail(&r->link, &devmgr.requestQueue);
    OI_STATUS s = OI_Dispatch_RegisterFunc(serveQueue, NULL, NULL);
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_Dispatch_RegisterFunc failed");
        OI_List_Remove(&r->link);
        OI_Free(r);
    }
    return s;
}

// Page parameters of a device from the inquiry cache (mode R2 and nothing else otherwise).
void pageParams(const BD_ADDR* addr, OI_UINT8 defaultMode, OI_UINT8* mode, OI_UINT8* reserved,
                OI_UINT16* offset) {
    OI_DEVMGR_INQUIRY_CACHE_ENTRY e;
    // A cached clock offset is sent with bit 15 set, which marks it as valid in HCI: 0x1234
    // becomes 0x9234. Without an entry the caller's mode is used, 2 for a connection and 0 for a
    // name request, with offset 0.
    if (OI_DEVMGR_GetInquiryCacheEntry(addr, &e)) {
        *mode = e.pageScanRepetitionMode;
        *reserved = e.pageScanMode;
        *offset = (OI_UINT16)(e.clockOffset | 0x8000);
    } else {
        *mode = defaultMode;
        *reserved = 0;
        *offset = 0;
    }
}

OI_STATUS createLink(const BD_ADDR* addr) {
    if (OI_HCI_AclConnectionFromAddr(addr)) return OI_DEVMGR_DUPLICATE_CONNECTION;
    // The link is recorded before the command goes out, so later lookups by address find it in the
    // creating state. If the command cannot be sent, the record is released again; otherwise it
    // would block further attempts as a duplicate.
    OI_HCI_CONNECTION* link = OI_HCI_AllocAclConnection(addr, OI_HCI_CREATING_CONN);
    if (!link) return OI_DEVMGR_CONNECTION_LIST_FULL;
    OI_UINT8 mode, reserved;
    OI_UINT16 offset;
    pageParams(addr, 2, &mode, &reserved, &offset);
    // With the default maxPiconets of 2, one link as slave and one as master already count 2, so
    // no role switch is allowed.
    OI_UINT8 allowSwitch = OI_DEVMGR_CountPiconets() < config->maxPiconets ? 1 : 0;
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_CREATE_CONNECTION, addr, config->aclPacketTypes, mode,
                                          reserved, offset, allowSwitch);
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_HCICMD_CreateACLConnection failed");
        OI_HCI_ReleaseConnection(link);
    }
    return s;
}

void deferredConnectionRequestCallback(OI_DISPATCH_ARG*);

void failCurrentConnect(OI_STATUS status) {
    // The address is logged first, because completing the request frees it.
    DEVMGR_LOG_ERROR(status, "deferredConnectionRequestCallback: (%:)", &devmgr.currentRequest->addr);
    devmgrCompleteConnectRequest(status, NULL);
}

// Tries the current connect again one tick later, or fails it with OI_BUSY_FAIL once its deadline
// has passed. This bounds every wait in deferredConnectionRequestCallback that goes through here;
// with the default of 15 seconds and ticks of 100 ms that is about 150 tries at most.
void retryConnectLater() {
    if (passed(devmgr.currentRequest->deadline)) {
        HciTrace_Marker("Busy-failure: outgoing connection deferred too long");
        DEVMGR_LOG_ERROR(OI_BUSY_FAIL, "Busy-failure: outgoing connection deferred too long");
        failCurrentConnect(OI_BUSY_FAIL);
        return;
    }
    OI_STATUS s =
        OI_Dispatch_RegisterTimedFunc(deferredConnectionRequestCallback, NULL, 1, &devmgr.deferTimer);
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_Dispatch_RegisterFunc failed");
        OI_FatalError(s);
    }
}

// Starts the current connect once the other links allow it. It runs directly from serveQueue and
// again from the timer, and each run judges the links afresh: an existing link to the device
// decides first, then an idle link is dropped, then links in transition are waited for, then the
// master-only step is made, and last the new link is created.
void deferredConnectionRequestCallback(OI_DISPATCH_ARG*) {
    // Whether the timer fired or serveQueue called, no retry is pending now; a stale handle would
    // be cancelled later by devmgrCompleteConnectRequest.
    devmgr.deferTimer = 0;
    DEVMGR_REQUEST* req = devmgr.currentRequest;
    if (!devmgr.initialized || !req || !isConnectKind(req)) return;
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&req->addr);
    if (link) {
        switch (link->acl.state) {
            case OI_HCI_CREATING_CONN:
                DEVMGR_LOG("request inconsistency - connection creation already in progress");
                return;  // that attempt's Connection Complete completes this request
            case OI_HCI_ACCEPTING_CONNECT:
            case OI_HCI_POST_CONNECT_BUSY:
                return;
            case OI_HCI_DISC_IN_PROGRESS:
                // The old link to the same device must be gone before a new one can be created.
                retryConnectLater();
                return;
            case OI_HCI_CONNECTED:
            case OI_HCI_ENFORCING_POLICY:
            case OI_HCI_SETTING_ROLE:
                // The device is already connected, so the request shares that link and gains a
                // reference to it.
                devmgrCompleteConnectRequest(OI_OK, link);
                return;
            default: {
                DEVMGR_LOG_ERROR(OI_DEVMGR_INVALID_ACL_STATE, "deferredConnectionRequestCallback (%d)",
                                 link->acl.state);
                auto down = OI_DEVMGR_Neighbours()->secmgrLinkDown;
                if (down) down(link, OI_DEVMGR_INVALID_ACL_STATE);
                OI_HCI_ReleaseConnection(link);
                failCurrentConnect(OI_STATUS_INTERNAL_ERROR);
                return;
            }
        }
    }
    // An idle link gives way to the new one.
    for (OI_HCI_CONNECTION* c = NULL; OI_HCI_NextAclConnection(&c);) {
        // Idle means connected with no references left; a link somebody still uses is not touched.
        if (c->acl.state != OI_HCI_CONNECTED || c->acl.refs != 0) continue;
        // A link with a hold time is not disconnected here; the request just looks again a tick
        // later.
        if (c->acl.holdTime == 0) {
            OI_STATUS s = devmgrSendDisconnect(c, DEVMGR_REASON_USER_TERMINATED);
            if (s != OI_OK) {
                failCurrentConnect(s);
                return;
            }
            // Marked only after the command was accepted. The next pass then sees a link in
            // transition and waits, instead of sending a second disconnect.
            c->acl.state = OI_HCI_DISC_IN_PROGRESS;
        }
        retryConnectLater();
        return;
    }
    // Any link still being set up or taken down holds the new one back.
    for (OI_HCI_CONNECTION* c = NULL; OI_HCI_NextAclConnection(&c);) {
        if (c->acl.state != OI_HCI_CONNECTED && c->acl.state != OI_HCI_DISCONNECTED) {
            retryConnectLater();
            return;
        }
    }
    // Applies only when other links exist and masterOnlyDone is still clear; a nonzero
    // legacyRoleSwitch skips it. The connect itself waits for a later pass.
    if (OI_HCI_NumAclConnections() > 0 && !devmgr.masterOnlyDone && config->legacyRoleSwitch == 0) {
        OI_DEVMGR_MakeLinksMasterOnly(0);
        retryConnectLater();
        return;
    }
    OI_STATUS s = createLink(&req->addr);
    if (s != OI_OK) failCurrentConnect(s);
}

void serveName() {
    DEVMGR_REQUEST* req = devmgr.currentRequest;
    OI_UINT8 mode, reserved;
    OI_UINT16 offset;
    pageParams(&req->addr, 0, &mode, &reserved, &offset);
    // On success the request stays current and OI_HCIEventHandler_RemoteNameRequestComplete
    // answers it.
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_REMOTE_NAME_REQUEST, &req->addr, mode, reserved, offset);
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_HCICMD_RemoteNameRequest on %: failed", &req->addr);
        callWith(*req, s);
        devmgrFinishRequest(s);
    }
}

// After success bondingMode stays 1, so serveQueue starts no further request until
// OI_DEVMGR_ExitBonding; queued ones can still expire meanwhile. After a failure it drops to 0 and
// the queue moves on. The callback comes before the finish, which frees the request.
void endBonding(OI_STATUS status) {
    devmgr.bondingMode = status == OI_OK ? 1 : 0;
    DEVMGR_REQUEST* req = devmgr.currentRequest;
    if (req) callWith(*req, status);
    devmgrFinishRequest(OI_DEVMGR_REQUEST_FINISH_BONDING);
}

// Clears idle links one by one before bonding begins, looking again each tick. A link in
// transition makes it wait. A connected link with references is neither busy nor idle, so bonding
// may begin while such links remain.
void bondEnterStep(OI_DISPATCH_ARG*) {
    DEVMGR_REQUEST* req = devmgr.currentRequest;
    if (!devmgr.initialized || !req || req->type != DEVMGR_OP_BOND_ENTER) return;
    OI_BOOL busy = FALSE;
    OI_HCI_CONNECTION* idle = NULL;
    for (OI_HCI_CONNECTION* c = NULL; OI_HCI_NextAclConnection(&c);) {
        if (c->acl.state != OI_HCI_CONNECTED && c->acl.state != OI_HCI_DISCONNECTED) busy = TRUE;
        if (!idle && c->acl.state == OI_HCI_CONNECTED && c->acl.refs == 0) idle = c;
    }
    if (!busy) {
        if (!idle) {
            endBonding(OI_OK);
            return;
        }
        OI_STATUS s = devmgrSendDisconnect(idle, DEVMGR_REASON_USER_TERMINATED);
        if (s != OI_OK) {
            endBonding(s);
            return;
        }
        // Seen as busy on the next pass, so the step waits for this disconnect before choosing
        // another link.
        idle->acl.state = OI_HCI_DISC_IN_PROGRESS;
    }
    if (passed(req->deadline)) {
        DEVMGR_LOG_ERROR(OI_BUSY_FAIL, "Enter bonding attempt deferred too long, giving up");
        endBonding(OI_BUSY_FAIL);
        return;
    }
    // No handle is kept for this entry, so it cannot be cancelled; the checks at the top turn a
    // late run into nothing.
    OI_STATUS s = OI_Dispatch_RegisterTimedFunc(bondEnterStep, NULL, 1, NULL);
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_Dispatch_RegisterFunc failed: %!", s);
        OI_FatalError(s);
    }
}

void serveQueue(OI_DISPATCH_ARG*) {
    if (!devmgr.initialized) return;
    DEVMGR_REQUEST* head = queueHead();
    // One request at a time, and none while an incoming connection is being set up or bonding is
    // active. When blocked, the head stays queued and only the expiry check below runs.
    if (!devmgr.incomingInProgress && !devmgr.currentRequest && !devmgr.bondingMode && head) {
        OI_List_Remove(&head->link);
        devmgr.currentRequest = head;
        switch (head->type) {
            case DEVMGR_OP_ACL_CONNECT:
                deferredConnectionRequestCallback(NULL);
                break;
            case DEVMGR_OP_READ_NAME:
                serveName();
                break;
            case DEVMGR_OP_BOND_ENTER:
                // Set before the first step, since endBonding may run inside it and must have the
                // last word on the mode.
                devmgr.bondingMode = 1;
                bondEnterStep(NULL);
                break;
            default:
                DEVMGR_LOG_ERROR(OI_DEVMGR_REQUEST_INVALID_TYPE, "Invalid request type %d", head->type);
                callWith(*head, OI_DEVMGR_REQUEST_INVALID_TYPE);
                devmgrFinishRequest(OI_DEVMGR_REQUEST_INVALID_TYPE);
        }
    }
    // Runs on each wake-up, so a newly queued request gets its timeout even while another is being
    // served.
    expiryCheck();
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------------------

const OI_CONFIG_DEVMGR* devmgrConfig(void) {
    return config;
}

OI_BOOL devmgrSameAddr(const BD_ADDR* a, const BD_ADDR* b) {
    return a && b && memcmp(a->addr, b->addr, OI_BD_ADDR_BYTE_SIZE) == 0;
}

// Widened before multiplying, so large second counts do not overflow 32 bits.
OI_UINT64 devmgrTimeMs(const OI_TIME& t) {
    return (OI_UINT64)t.seconds * 1000 + t.mseconds;
}

// Finds the current request only if it is a plain connect to this address; a bonding connect does
// not match.
DEVMGR_REQUEST* devmgrCurrentConnectFor(const BD_ADDR* addr) {
    DEVMGR_REQUEST* r = devmgr.currentRequest;
    return r && r->type == DEVMGR_OP_ACL_CONNECT && devmgrSameAddr(&r->addr, addr) ? r : NULL;
}

// Ends the current request without calling its callback, which the caller must have done already.
// currentRequest is cleared before the server is posted, so the next pass finds the place free.
void devmgrFinishRequest(OI_STATUS status) {
    DEVMGR_REQUEST* r = devmgr.currentRequest;
    if (!r) return;
    const BD_ADDR addr = r->addr;
    devmgr.currentRequest = NULL;
    OI_Free(r);
    if (status == OI_HCIERR_PAGE_TIMEOUT) {
        // The device is out of reach: every other request for it fails the same way.
        OI_LIST_ELEM* e = devmgr.requestQueue.next;
        while (e != &devmgr.requestQueue) {
            // Read before the element is unlinked and freed.
            OI_LIST_ELEM* next = e->next;
            DEVMGR_REQUEST* q = requestOf(e);
            // A bonding request names no device; its zero address must not be taken for a match.
            if (devmgrSameAddr(&q->addr, &addr) && q->type != DEVMGR_OP_BOND_ENTER) {
                OI_List_Remove(e);
                if (answerLater(q, OI_HCIERR_PAGE_TIMEOUT) != OI_OK) callWith(*q, OI_HCIERR_PAGE_TIMEOUT);
                OI_Free(q);
            }
            e = next;
        }
    }
    registerServer("OI_Dispatch_RegisterFunc failed!");
}

// Delivers the outcome of a connect, both kinds alike. The callback runs while the request is
// still current, so a request made from inside it waits in the queue. With no connect current, the
// call does nothing.
void devmgrCompleteConnectRequest(OI_STATUS status, OI_HCI_CONNECTION* link) {
    DEVMGR_REQUEST* r = devmgr.currentRequest;
    if (!r || !isConnectKind(r)) return;
    // A link to another device must not complete this request, which then stays current.
    if (link && !devmgrSameAddr(&link->acl.bdAddr, &r->addr)) {
        OI_AssertCapture();
        return;
    }
    // The reference is taken before the callback, so the link no longer counts as idle and is not
    // dropped to make room.
    if (status == OI_OK && link) OI_DEVMGR_AddLinkRef(link);
    // A retry left pending could otherwise act on the next connect request.
    if (devmgr.deferTimer) {
        OI_Dispatch_CancelFunc(devmgr.deferTimer);
        devmgr.deferTimer = 0;
    }
    const BD_ADDR addr = r->addr;
    auto cb = reinterpret_cast<OI_DEVMGR_CONNECT_CB>(r->callback);
    if (cb) cb(status, &addr, status == OI_OK ? link : NULL);
    devmgrFinishRequest(status);
}

// ---- Public operations --------------------------------------------------------------------

void OI_DEVMGR_RegisterDefaultConfig(void) {
    OI_ConfigTable_RegisterDefault(OI_MODULE_DEVMGR, &oi_default_config_DEVMGR);
}

OI_STATUS OI_DEVMGR_Init(const OI_CONFIG_DEVMGR* replacement) {
    if (devmgr.initialized) return OI_STATUS_ALREADY_INITIALIZED;
    // The replacement goes into the table and is read back below, so both ways of configuring
    // share one path.
    if (replacement) {
        DEVMGR_LOG("OI_DEVMGR_Init: configuration parameter is deprecated");
        OI_ConfigTable_SetConfig(replacement, OI_MODULE_DEVMGR);
    }
    const OI_CONFIG_DEVMGR* c = (const OI_CONFIG_DEVMGR*)OI_ConfigTable_GetConfig(OI_MODULE_DEVMGR);
    if (!c) return OI_STATUS_NOT_CONFIGURED;
    config = c;
    // Wipes the list head as well, so the list is set up right after; the queue walks end only
    // when they come back to that head.
    devmgr = DEVMGR_STATE{};
    OI_List_Init(&devmgr.requestQueue);
    OI_HCI_SetDevmgrLinkPolicy(config->linkPolicy);
    OI_HCI_SetAclLookup(OI_DEVMGR_GetAclHandleFromAddr);
    devmgrInquiryInit();
    devmgrRegistriesInit();
    devmgrSettingsInit();
    auto scoInit = OI_DEVMGR_Neighbours()->scoInit;
    if (scoInit) scoInit();
    devmgr.masterPreferred = 0;
    OI_Seam_SetDump(OI_DUMP_DEVMGR, OI_DEVMGR_DumpRequestQueue);
    OI_DEVMGR_InstallEventHandlers();
    // Set last, so entry points that check it refuse work until the setup above is done.
    devmgr.initialized = TRUE;
    OI_InitFlags_Set(OI_MODULE_DEVMGR, TRUE);
    return OI_OK;
}

OI_BOOL OI_DEVMGR_IsInitialized(void) {
    return devmgr.initialized;
}

void OI_DEVMGR_Terminate(void) {
    // Clears initialized too, which makes dispatcher entries still pending for the queue, the
    // timers and bonding return without acting.
    devmgr = DEVMGR_STATE{};
    OI_InitFlags_Set(OI_MODULE_DEVMGR, FALSE);
}

// The callback may be NULL; the connection is then made and nobody is told.
OI_STATUS OI_DEVMGR_CreateConnection(OI_DEVMGR_CONNECT_CB callback, const BD_ADDR* addr) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    return enqueue(DEVMGR_OP_ACL_CONNECT, addr, (void*)callback, 0, config->requestTimeoutSeconds);
}

OI_STATUS OI_DEVMGR_RemoteNameRequest(OI_DEVMGR_NAME_CB callback, const BD_ADDR* addr,
                                      OI_UINT8 timeoutSeconds, OI_UINT32 context) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (!callback) return OI_CALLBACK_FUNCTION_REQUIRED;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    return enqueue(DEVMGR_OP_READ_NAME, addr, (void*)callback, context, timeoutSeconds);
}

OI_STATUS OI_DEVMGR_EnterBonding(OI_DEVMGR_BOND_CB callback, OI_UINT8 timeoutSeconds) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    return enqueue(DEVMGR_OP_BOND_ENTER, NULL, (void*)callback, 0, timeoutSeconds);
}

OI_STATUS OI_DEVMGR_CancelRemoteNameRequest(const BD_ADDR* addr) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    DEVMGR_REQUEST* cur = devmgr.currentRequest;
    if (!cur) return OI_DEVMGR_NAME_REQUEST_IS_INVALID;
    if (cur->type == DEVMGR_OP_READ_NAME && devmgrSameAddr(&cur->addr, addr)) {
        // The name request then completes through the controller's event.
        return OI_HCI_SendCommand(OI_HCI_CMD_REMOTE_NAME_REQUEST_CANCEL, nullptr, addr);
    }
    for (OI_LIST_ELEM* e = devmgr.requestQueue.next; e != &devmgr.requestQueue; e = e->next) {
        DEVMGR_REQUEST* q = requestOf(e);
        if (q->type != DEVMGR_OP_READ_NAME || !devmgrSameAddr(&q->addr, addr)) continue;
        // Only the first matching request in the queue is cancelled; the walk ends here because
        // its element is freed.
        OI_List_Remove(e);
        OI_STATUS s = answerLater(q, OI_DEVMGR_REMOTENAMECANCEL_CB);
        if (s != OI_OK) callWith(*q, OI_DEVMGR_REMOTENAMECANCEL_CB);
        OI_Free(q);
        return OI_OK;
    }
    return OI_DEVMGR_NAME_REQUEST_IS_INVALID;
}

OI_STATUS OI_HCIEventHandler_RemoteNameRequestComplete(OI_STATUS status, const BD_ADDR* addr,
                                                       const OI_CHAR* name) {
    if (!devmgr.initialized) return OI_OK;
    if (status != OI_OK) DEVMGR_LOG_ERROR(status, "OI_HCIEventHandler_RemoteNameRequestComplete: (%:)", addr);
    DEVMGR_REQUEST* r = devmgr.currentRequest;
    // An event for another device, or with no name request current, is left without effect.
    if (r && r->type == DEVMGR_OP_READ_NAME && devmgrSameAddr(&r->addr, addr)) {
        const BD_ADDR a = r->addr;
        auto cb = reinterpret_cast<OI_DEVMGR_NAME_CB>(r->callback);
        if (cb) cb(status, &a, status == OI_OK ? name : NULL, r->context);
        // The event's own status goes to the callback alone; the finish gets a fixed status in its
        // place.
        devmgrFinishRequest(OI_DEVMGR_REQUEST_FINISH_NAME_REQ);
    }
    return OI_OK;
}

OI_STATUS OI_DEVMGR_ExitBonding(void) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (!devmgr.bondingMode) return OI_STATUS_INVALID_COMMAND;
    // Requests may have piled up while bonding held the queue, so serveQueue is posted once the
    // mode is clear.
    devmgr.bondingMode = 0;
    registerServer("OI_Dispatch_RegisterFunc failed!");
    return OI_OK;
}

OI_STATUS OI_DevMgr_BondingDisconnect(OI_DEVMGR_BOND_DISCONNECT_CB callback, OI_HCI_CONNECTION* link) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (!callback) return OI_CALLBACK_FUNCTION_REQUIRED;
    if (!devmgr.bondingMode) return OI_STATUS_INVALID_COMMAND;
    if (devmgr.bondingDisconnectCallback) {
        DEVMGR_LOG_ERROR(OI_DEVMGR_BUSY, "OI_DevMgr_BondingDisconnect - busy with previous disconnect");
        return OI_DEVMGR_BUSY;
    }
    OI_STATUS s = OI_DEVMGR_DisconnectLink(link, DEVMGR_REASON_USER_TERMINATED);
    if (s == OI_OK) {
        // Stored only once the disconnect was accepted, so a refused one does not leave later
        // calls answering OI_DEVMGR_BUSY.
        devmgr.bondingDisconnectCallback = callback;
        devmgr.bondingDisconnectLink = link;
    }
    return s;
}

OI_BOOL OI_DEVMGR_CanSystemSleep(void) {
    // A connection, bonding or name request in flight, an incoming connection being set up or
    // an inquiry would be cut short by the sleep.
    if (!devmgr.initialized) return TRUE;
    // Requests still waiting in the queue do not prevent sleep.
    return devmgr.currentRequest == NULL && !devmgr.incomingInProgress && devmgr.inquiryState == 0;
}

void OI_DEVMGR_SetTestModeActive(OI_BOOL active) {
    devmgr.testModeActive = active ? 1 : 0;
}

void OI_DEVMGR_SetShuttingDown(void) {
    devmgr.shuttingDown = 1;
}

void OI_DEVMGR_SetStopping(void) {
    OI_DEVMGR_SetShuttingDown();
}

OI_BOOL OI_DEVMGR_IsShuttingDown(void) {
    return devmgr.shuttingDown != 0;
}

void OI_DEVMGR_EnableBlacklist(void) {
    devmgr.rejectAllIncoming = 1;
}

void OI_DEVMGR_ClearBlacklist(void) {
    devmgr.rejectAllIncoming = 0;
}

void OI_DEVMGR_DumpRequestQueue(void) {
    if (!devmgr.initialized) return;
    DEVMGR_LOG("RequestQueue: %s\n", queueHead() ? "" : "empty");
    // The list is a ring through its head, so reaching the head again ends the walk.
    for (OI_LIST_ELEM* e = devmgr.requestQueue.next; e != &devmgr.requestQueue; e = e->next)
        printRequest(requestOf(e));
    if (!devmgr.currentRequest) {
        DEVMGR_LOG("Current Request: none\n");
    } else {
        DEVMGR_LOG("Current Request: ");
        printRequest(devmgr.currentRequest);
    }
}

// Counts the piconets this device takes part in. Each link as slave (role 1) belongs to another
// master's piconet, while all links as master share one: two slave links and three master links
// make 2 + 1 = 3. Classic links count only when connected; LE links count in any state but
// disconnected.
OI_UINT8 OI_DEVMGR_CountPiconets(void) {
    OI_UINT8 count = 0;
    OI_BOOL master = FALSE;
    for (OI_HCI_CONNECTION* c = NULL; OI_HCI_NextAclConnection(&c);) {
        if (c->acl.state != OI_HCI_CONNECTED) continue;
        if (c->acl.role == 1) {
            ++count;
        } else if (c->acl.role == 0) {
            master = TRUE;
        }
    }
    for (OI_HCI_CONNECTION* c = NULL; OI_HCI_NextLeConnection(&c);) {
        if (c->le.linkState == OI_HCI_DISCONNECTED) continue;
        if (c->le.role == 1) {
            ++count;
        } else {
            master = TRUE;
        }
    }
    return (OI_UINT8)(count + (master ? 1 : 0));
}

void OI_DEVMGR_ResetAll(void) {
    devmgr = DEVMGR_STATE{};
    // The pointer lives outside devmgr, so it has to be put back to the defaults separately.
    config = &oi_default_config_DEVMGR;
}
