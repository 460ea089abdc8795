// The policy manager: security, link policy and power-saving policy for each new channel, one
// connection at a time, each step a dispatcher callback.

#include "stack/classic/policymgr.h"
#include "stack/classic/classic_reset.h"

#include <cstring>

#include "stack/classic/devmgr_internal.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

// Tracks connections in a fixed table and drives one entry at a time through its checks.
// OI_POLICYMGR_NewConnection fills a slot and queues startStep; securityStep, linkPolicyStep,
// powerStep and powerChoice then follow through completions, and the caller's callback gets the
// result. The shared record pm holds the table plus the handle, callback and phase of the running
// enforcement, so a second one retries on a timer until the phase is idle. Entries outlive a
// successful enforcement and are combined per device address, which is why OI_POLICYMGR_Disconnect
// queues a new link-policy pass for a remaining entry. OI_POLICYMGR_Init must come first.
#define POLICY_LOG_ERROR(status, ...) OI_LOG_ERROR(OI_MODULE_POLICYMGR, (status), __VA_ARGS__)
#define POLICY_LOG(...) OI_DBGPRINT(OI_MODULE_POLICYMGR, __VA_ARGS__)

const OI_CONFIG_POLICYMGR oi_default_config_POLICYMGR = {20};

namespace {

// Lowest value for the upper half of a handle. It keeps handles nonzero even in slot 0, so a zero
// handle can mark a free slot.
constexpr OI_UINT16 kFirstCounter = 420;

// Numbering starts at 1, so a zeroed State is in none of these phases, not even idle.
enum : OI_UINT8 {
    ENFORCE_IDLE = 1,
    ENFORCE_SECURITY = 2,
    ENFORCE_LINK_POLICY = 3,
    ENFORCE_POWER = 4,
};

// One slot of the table; it is free when handle is 0. The policy is a plain struct copy, so the
// powerPolicy record it points to must stay valid as long as the entry does.
struct Entry {
    BD_ADDR addr;
    OI_CONNECT_POLICY policy;
    OI_POLICY_HANDLE handle;
    OI_UINT8 incoming;
};

struct State {
    OI_BOOL initialized;
    // Nonzero while an enforcement owns the state machine; completions carry the same value back
    // as their cookie and are dropped when it differs.
    OI_POLICY_HANDLE currentHandle;
    // NULL during a re-enforcement, which has nobody to answer.
    OI_POLICYMGR_CB currentCallback;
    OI_UINT8 enforceState;
    OI_UINT16 maxConnections;
    Entry* entries;
    OI_UINT16 counter;
    OI_POLICYMGR_RELEASED_CB released;
};
State pm{};

struct StartArg {
    OI_POLICYMGR_CB callback;
    OI_POLICY_HANDLE handle;
};

OI_BOOL sameAddr(const BD_ADDR* a, const BD_ADDR* b) {
    return memcmp(a->addr, b->addr, OI_BD_ADDR_BYTE_SIZE) == 0;
}

OI_UINT16 indexOf(OI_POLICY_HANDLE h) {
    return (OI_UINT16)(h & 0xFFFF);
}

// The index is checked against the table size before the slot is read, and the full handle must
// match, so a handle kept from an earlier use of the slot is rejected. Example: 0x01A50002 is
// counter 421, slot 2; once that slot is reused under counter 430 the old handle no longer
// matches. With a zeroed State the size is 0 and the NULL table is never touched.
OI_BOOL validHandle(OI_POLICY_HANDLE h) {
    return h >= ((OI_POLICY_HANDLE)kFirstCounter << 16) && indexOf(h) < pm.maxConnections &&
           pm.entries[indexOf(h)].handle == h;
}

Entry* entryOf(OI_POLICY_HANDLE h) {
    return validHandle(h) ? &pm.entries[indexOf(h)] : NULL;
}

OI_STATUS releaseEntry(OI_POLICY_HANDLE h) {
    Entry* e = entryOf(h);
    if (!e) {
        POLICY_LOG("Invalid handle 0x%x", h);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // Copied out because the entry is wiped before the link lookup. The released callback
    // therefore sees a table without this entry, and it runs only if the address still has an ACL
    // link.
    BD_ADDR addr = e->addr;
    *e = Entry{};
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&addr);
    if (pm.released && link) pm.released(link);
    return OI_OK;
}

// Ends the enforcement and answers the caller. On failure the entry is released before the
// callback runs, so the handle passed there just identifies the request and is no longer valid. On
// OK the entry stays.
void finish(OI_STATUS status, OI_BOOL securityFailed) {
    pm.enforceState = ENFORCE_IDLE;
    OI_POLICY_HANDLE handle = pm.currentHandle;
    OI_POLICYMGR_CB callback = pm.currentCallback;
    // Cleared first: a late completion of this enforcement finds nothing to answer.
    pm.currentHandle = 0;
    pm.currentCallback = NULL;
    if (status != OI_OK && releaseEntry(handle) != OI_OK) POLICY_LOG("Orphaned policy, handle 0x%x", handle);
    if (callback) callback(handle, status, securityFailed);
}

void startStep(OI_DISPATCH_ARG* arg);
void reEnforceStep(OI_DISPATCH_ARG* arg);

// Waits while a companion pairing exchange or another enforcement runs; TRUE when it waits.
OI_BOOL waitIfBusy(DISPATCH_CB_FUNC step, const StartArg& a, OI_BOOL* failed) {
    *failed = FALSE;
    OI_INTERVAL delay = 0;
    if (QSP_IsPairingInProgress()) {
        delay = 5;
    } else if (pm.enforceState != ENFORCE_IDLE) {
        delay = 1;
    } else {
        return FALSE;
    }
    // The request is queued again with the same argument, so the step starts over from its
    // beginning and repeats the busy check.
    StartArg copy = a;
    OI_DISPATCH_ARG darg;
    Dispatch_SetArg(darg, copy);
    OI_STATUS s = OI_Dispatch_RegisterTimedFunc(step, &darg, delay, NULL);
    if (s != OI_OK) {
        POLICY_LOG_ERROR(s, "OI_Dispatch_RegisterTimedFunc failed %!", s);
        *failed = TRUE;
        // No retry will come, so the waiting caller is told here. A re-enforcement has no callback
        // to tell.
        if (step == startStep && a.callback) a.callback(a.handle, s, FALSE);
    }
    return TRUE;
}

void securityDone(OI_STATUS status, OI_UINT32 cookie);

void securityStep(void) {
    // Looked up again in each step, since the entry may have been released while the previous step
    // was pending.
    Entry* e = entryOf(pm.currentHandle);
    if (!e) {
        POLICY_LOG("startSecurityPolicyEnforcement, handle %d no longer valid", pm.currentHandle);
        finish(OI_STATUS_NOT_CONNECTED, FALSE);
        return;
    }
    OI_STATUS s = OI_SECMGR_EnforcePolicy(securityDone, &e->addr, e->policy.serviceUuid, pm.currentHandle,
                                          e->incoming);
    if (s != OI_OK) {
        POLICY_LOG_ERROR(s, "OI_SECMGR_EnforcePolicy failed addr %:, status %!", &e->addr, s);
        finish(s, TRUE);
        return;
    }
    // Set once the request is accepted; securityDone expects this phase, so its completion has to
    // arrive after the call above has returned.
    pm.enforceState = ENFORCE_SECURITY;
}

void linkPolicyDone(OI_STATUS status, const BD_ADDR* addr, OI_UINT32 context);
void powerChoice(OI_DISPATCH_ARG*);

void linkPolicyStep(void) {
    Entry* e = entryOf(pm.currentHandle);
    if (!e) {
        POLICY_LOG("startDevmgrPolicyEnforcement, handle %d no longer valid", pm.currentHandle);
        finish(OI_STATUS_NOT_CONNECTED, FALSE);
        return;
    }
    OI_BOOL master;
    OI_UINT16 bits;
    // Combines the wishes of all entries for this address, not just the current one, because the
    // link is shared by them.
    OI_POLICYMGR_GetDevmgrPolicy(&e->addr, &master, &bits);
    OI_STATUS s = OI_DEVMGR_EnforceLinkPolicy(linkPolicyDone, &e->addr, master, bits, pm.currentHandle);
    if (s != OI_OK) {
        POLICY_LOG_ERROR(s, "OI_DEVMGR_EnforceLinkPolicy failed %!", s);
        finish(s, FALSE);
        return;
    }
    pm.enforceState = ENFORCE_LINK_POLICY;
}

void powerStep(void) {
    if (!entryOf(pm.currentHandle)) {
        POLICY_LOG("startPowerPolicyEnforcement, handle %d no longer valid", pm.currentHandle);
        finish(OI_STATUS_NOT_CONNECTED, FALSE);
        return;
    }
    OI_DISPATCH_ARG none{0, NULL};
    OI_STATUS s = OI_Dispatch_RegisterFunc(powerChoice, &none, NULL);
    if (s != OI_OK) {
        finish(s, FALSE);
        return;
    }
    pm.enforceState = ENFORCE_POWER;
}

void powerChoice(OI_DISPATCH_ARG*) {
    // The link may have gone down between queuing and running; OI_POLICYMGR_DevmgrDisconnect then
    // set the phase back to idle and answered the caller.
    if (pm.enforceState != ENFORCE_POWER) return;
    Entry* current = entryOf(pm.currentHandle);
    if (!current) {
        finish(OI_STATUS_NOT_CONNECTED, FALSE);
        return;
    }
    BD_ADDR addr = current->addr;
    const OI_HCI_POWER_POLICY* kept = NULL;
    for (OI_UINT16 i = 0; i < pm.maxConnections; ++i) {
        const Entry& e = pm.entries[i];
        if (!e.handle || !sameAddr(&e.addr, &addr) || !e.policy.powerPolicy) continue;
        const OI_HCI_POWER_POLICY* p = e.policy.powerPolicy;
        // Being ahead on one of the three values is enough to replace the kept policy. With equal
        // kinds and idle times, sniff intervals of 800 then 400 leave the 400 one.
        if (!kept || p->policyKind > kept->policyKind || p->sniffInterval < kept->sniffInterval ||
            p->idleSeconds > kept->idleSeconds)
            kept = p;
    }
    // kept is still NULL here when no entry for the address names a power policy.
    OI_DEVMGR_SetPowerSavingPolicy(&addr, kept);
    pm.enforceState = ENFORCE_IDLE;
    OI_POLICY_HANDLE handle = pm.currentHandle;
    OI_POLICYMGR_CB callback = pm.currentCallback;
    pm.currentHandle = 0;
    pm.currentCallback = NULL;
    if (callback) callback(handle, OI_OK, FALSE);
}

void securityDone(OI_STATUS status, OI_UINT32 cookie) {
    if (pm.enforceState != ENFORCE_SECURITY) OI_AssertCapture();
    if (cookie != pm.currentHandle || !pm.currentHandle) {
        POLICY_LOG("cookie does not match current enforcement (%d vs 0x%x)", cookie, pm.currentHandle);
        return;
    }
    if (status != OI_OK) {
        finish(status, TRUE);
        return;
    }
    linkPolicyStep();
}

// Shared by the first enforcement and the re-enforcement, as both use the link-policy phase. The
// handle comparison tells a late completion from the current one.
OI_BOOL linkPolicyCompletionMatches(OI_UINT32 context) {
    if (pm.enforceState != ENFORCE_LINK_POLICY) {
        POLICY_LOG("Policy Enforce State == %d", pm.enforceState);
        return FALSE;
    }
    if (context != pm.currentHandle || !pm.currentHandle) {
        POLICY_LOG("cookie does not match current enforcement (0x%x vs 0x%x)", context, pm.currentHandle);
        return FALSE;
    }
    return TRUE;
}

void linkPolicyDone(OI_STATUS status, const BD_ADDR*, OI_UINT32 context) {
    if (!linkPolicyCompletionMatches(context)) return;
    if (status != OI_OK) {
        finish(status, FALSE);
        return;
    }
    powerStep();
}

void startStep(OI_DISPATCH_ARG* arg) {
    StartArg a = Dispatch_GetArg(arg, StartArg);
    OI_BOOL failed;
    if (waitIfBusy(startStep, a, &failed)) return;
    pm.currentHandle = a.handle;
    pm.currentCallback = a.callback;
    securityStep();
}

// A failure is only logged: the remaining channel keeps its entry, and no callback is owed.
void reEnforceDone(OI_STATUS status, const BD_ADDR*, OI_UINT32 context) {
    if (!linkPolicyCompletionMatches(context)) return;
    if (status != OI_OK) POLICY_LOG_ERROR(status, "reEnforceDevmgrPolicyCb %!", status);
    pm.enforceState = ENFORCE_IDLE;
    pm.currentHandle = 0;
}

// Applies the link policy alone; security and power saving are not run again. The phase is still
// idle on the early exits, so clearing the handle is enough there.
void reEnforceStep(OI_DISPATCH_ARG* arg) {
    StartArg a = Dispatch_GetArg(arg, StartArg);
    OI_BOOL failed;
    if (waitIfBusy(reEnforceStep, a, &failed)) return;
    pm.currentHandle = a.handle;
    pm.currentCallback = NULL;
    Entry* e = entryOf(a.handle);
    if (!e) {
        pm.currentHandle = 0;
        return;
    }
    OI_BOOL master;
    OI_UINT16 bits;
    OI_POLICYMGR_GetDevmgrPolicy(&e->addr, &master, &bits);
    OI_STATUS s = OI_DEVMGR_EnforceLinkPolicy(reEnforceDone, &e->addr, master, bits, a.handle);
    if (s != OI_OK) {
        POLICY_LOG_ERROR(s, "OI_DEVMGR_EnforceLinkPolicy failed %!", s);
        pm.currentHandle = 0;
        return;
    }
    pm.enforceState = ENFORCE_LINK_POLICY;
}

OI_UINT16 defaultLinkPolicy(void) {
    const OI_CONFIG_DEVMGR* c = devmgrConfig();
    return c ? c->linkPolicy : 0x0004;
}

}  // namespace

// OI_POLICYMGR_Init fails with OI_STATUS_NOT_CONFIGURED if the configuration table yields no
// record, so a default or a host record has to be in place before it.
void OI_POLICYMGR_RegisterDefaultConfig(void) {
    OI_ConfigTable_RegisterDefault(OI_MODULE_POLICYMGR, &oi_default_config_POLICYMGR);
}

OI_STATUS OI_POLICYMGR_Init(const OI_CONFIG_POLICYMGR* config) {
    if (config) {
        POLICY_LOG("OI_POLICYMGR_Init: configuration parameter is deprecated");
        // Stored before the initialized check, so a repeated call still hands over the record
        // although the running table keeps its size.
        OI_ConfigTable_SetConfig(config, OI_MODULE_POLICYMGR);
    }
    if (pm.initialized) return OI_STATUS_ALREADY_INITIALIZED;
    const OI_CONFIG_POLICYMGR* cfg = static_cast<const OI_CONFIG_POLICYMGR*>(OI_ConfigTable_GetConfig(OI_MODULE_POLICYMGR));
    if (!cfg) {
        OI_AssertCapture();
        return OI_STATUS_NOT_CONFIGURED;
    }
    // A limit of 0 still allocates one slot, so NULL means out of memory; maxConnections stays 0
    // and new connections get OI_STATUS_NO_RESOURCES.
    Entry* entries = static_cast<Entry*>(OI_Calloc(sizeof(Entry) * (cfg->maxConnections ? cfg->maxConnections : 1u)));
    if (!entries) return OI_STATUS_OUT_OF_MEMORY;
    pm = State{};
    pm.entries = entries;
    pm.maxConnections = cfg->maxConnections;
    pm.counter = kFirstCounter;
    // Needed explicitly: the zeroed phase is not ENFORCE_IDLE, and waitIfBusy would treat it as a
    // running enforcement.
    pm.enforceState = ENFORCE_IDLE;
    pm.initialized = TRUE;
    return OI_OK;
}

void OI_POLICYMGR_Terminate(void) {
    OI_Free(pm.entries);
    pm = State{};
}

// Must follow OI_POLICYMGR_Init, which resets the whole state and would drop an earlier
// registration.
void OI_POLICYMGR_RegisterCallback(OI_POLICYMGR_RELEASED_CB callback) {
    if (!pm.initialized) {
        OI_AssertCapture();
        return;
    }
    pm.released = callback;
}

OI_STATUS OI_POLICYMGR_NewConnection(OI_POLICYMGR_CB callback, const BD_ADDR* addr, const OI_CONNECT_POLICY* policy,
                                     OI_POLICY_HANDLE* handle, OI_BOOL incoming) {
    if (!policy || !addr || !handle) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (!pm.initialized) return OI_STATUS_NOT_INITIALIZED;
    OI_HCI_CONNECTION* link = NULL;
    // Only proves that an ACL link to the address exists; the link itself is not used further.
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s != OI_OK) return s;
    // Advances before use, so the first handle after initialization carries 421. After 65535 the
    // sum wraps to 0 and is raised to 420.
    pm.counter = (OI_UINT16)(pm.counter + 1) < kFirstCounter ? kFirstCounter : (OI_UINT16)(pm.counter + 1);
    OI_UINT16 index = 0;
    while (index < pm.maxConnections && pm.entries[index].handle) ++index;
    if (index == pm.maxConnections) {
        POLICY_LOG_ERROR(OI_STATUS_NO_RESOURCES, "OI_POLICYMGR_NewConnection: connection list full!");
        return OI_STATUS_NO_RESOURCES;
    }
    Entry& e = pm.entries[index];
    e.addr = *addr;
    e.incoming = incoming ? 1 : 0;
    e.policy = *policy;
    e.handle = ((OI_POLICY_HANDLE)pm.counter << 16) | index;
    *handle = e.handle;
    // The handle is already written for the caller, and OI_OK means just that the enforcement was
    // queued; its outcome comes through the callback.
    StartArg a{callback, e.handle};
    OI_DISPATCH_ARG darg;
    Dispatch_SetArg(darg, a);
    s = OI_Dispatch_RegisterFunc(startStep, &darg, NULL);
    if (s != OI_OK) e = Entry{};  // no enforcement will run for it: nothing is kept
    return s;
}

// Releasing an entry in mid-enforcement does not stop it: the next step finds the handle invalid
// and finishes with OI_STATUS_NOT_CONNECTED.
void OI_POLICYMGR_Disconnect(OI_POLICY_HANDLE handle) {
    if (!pm.initialized) {
        POLICY_LOG_ERROR(OI_STATUS_NOT_INITIALIZED, "OI_POLICYMGR_Disconnect");
        return;
    }
    if (!handle) return;
    Entry* e = entryOf(handle);
    if (!e) {
        POLICY_LOG("OI_POLICYMGR_Disconnect invalid handle 0x%x", handle);
        return;
    }
    BD_ADDR addr = e->addr;
    releaseEntry(handle);
    for (OI_UINT16 i = 0; i < pm.maxConnections; ++i) {
        if (!pm.entries[i].handle || !sameAddr(&pm.entries[i].addr, &addr)) continue;
        StartArg a{NULL, pm.entries[i].handle};
        OI_DISPATCH_ARG darg;
        Dispatch_SetArg(darg, a);
        OI_STATUS s = OI_Dispatch_RegisterFunc(reEnforceStep, &darg, NULL);
        if (s != OI_OK) POLICY_LOG_ERROR(s, "OI_Dispatch_RegisterFunc failed %!", s);
        // One pass is enough, since the policy is computed from all entries left for the address.
        break;
    }
}

// Frees all entries of a device whose link is gone. A request still queued finds its handle
// invalid when startStep runs, and its caller is answered then.
void OI_POLICYMGR_DevmgrDisconnect(const BD_ADDR* addr) {
    if (!pm.initialized) {
        POLICY_LOG_ERROR(OI_STATUS_NOT_INITIALIZED, "OI_POLICYMGR_DevmgrDisconnect");
        return;
    }
    if (!addr) return;
    for (OI_UINT16 i = 0; i < pm.maxConnections; ++i) {
        Entry& e = pm.entries[i];
        if (!e.handle || !sameAddr(&e.addr, addr)) continue;
        if (pm.enforceState != ENFORCE_IDLE && pm.currentHandle == e.handle) {
            if (pm.currentCallback) {
                finish(OI_DEVMGR_POLICY_ACL_DISCONNECTED, TRUE);
            } else {
                // A re-enforcement: nobody to tell.
                pm.enforceState = ENFORCE_IDLE;
                pm.currentHandle = 0;
            }
        }
        e = Entry{};
    }
}

// Starts from the configured default and lets entries only clear bits, so one restricting channel
// decides for the whole link. Example: default 0x0007 with flags 0x01 in one entry and 0x02 in
// another gives 0x0001. requireMaster is TRUE if any entry asks for it. The outputs get their
// defaults even before initialization.
void OI_POLICYMGR_GetDevmgrPolicy(const BD_ADDR* addr, OI_BOOL* requireMaster, OI_UINT16* linkPolicy) {
    if (!addr || !requireMaster || !linkPolicy) {
        OI_AssertCapture();
        return;
    }
    *linkPolicy = defaultLinkPolicy();
    *requireMaster = FALSE;
    if (!pm.initialized) {
        POLICY_LOG_ERROR(OI_STATUS_NOT_INITIALIZED, "OI_POLICYMGR_GetDevmgrPolicy");
        return;
    }
    for (OI_UINT16 i = 0; i < pm.maxConnections; ++i) {
        const Entry& e = pm.entries[i];
        if (!validHandle(e.handle) || !sameAddr(&e.addr, addr)) continue;
        if (e.policy.linkPolicyFlags & 0x01) *linkPolicy &= (OI_UINT16)~0x0002;
        if (e.policy.linkPolicyFlags & 0x02) *linkPolicy &= (OI_UINT16)~0x0004;
        if (e.policy.requireMaster) *requireMaster = TRUE;
    }
}

void OI_POLICYMGR_DumpState(void) {}

void OI_POLICYMGR_FillNeighbours(OI_DEVMGR_NEIGHBOURS* table) {
    table->policyLinkDown = OI_POLICYMGR_DevmgrDisconnect;
}

// Leaves initialized FALSE, so OI_POLICYMGR_Init has to build a new table before connections are
// accepted again.
void OI_POLICYMGR_ResetAll(void) {
    pm = State{};
}
