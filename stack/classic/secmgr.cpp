// The classic security manager: module state, registration, accessors, policy enforcement
// with its one-deep queue, link bookkeeping and the state dump.

#include "stack/classic/classic_reset.h"
#include "stack/classic/secmgr_internal.h"

#include "stack/classic/devmgr.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

SECMGR_STATE secmgr{};

namespace {

// The dispatcher entry of the running enforcement's next step; cancelled when it finishes, so
// that a step left over from one enforcement never runs for the next.
OI_CALLBACK_HANDLE stepEntry = 0;

// The handle is checked with the dispatcher before it is cancelled, and zeroed in either case so
// that a later call cannot cancel an entry that is no longer ours.
void cancelStep(void) {
    if (stepEntry && OI_Dispatch_IsValidHandle(stepEntry)) OI_Dispatch_CancelFunc(stepEntry);
    stepEntry = 0;
}

// Indexed directly by the state value, so the order must follow the SEC_ST_ values. The code also
// compares states with >= and <=, from SEC_ST_LOCAL_BONDING to SEC_ST_ENFORCING, to mean "busy"; a
// new state has to fit both uses.
const char* const kStateNames[] = {"SEC_ST_NOT_REGISTERED", "SEC_ST_IDLE",           "SEC_ST_LOCAL_BONDING",
                                   "SEC_ST_REMOTE_SSP",     "SEC_ST_REMOTE_PINCODE", "SEC_ST_ENFORCING"};
// Indexed by the SSE_ value modulo 5, the number of names here. A sixth substate needs a sixth
// name and a new modulus wherever the table is read.
const char* const kSubstateNames[] = {"SSE_START", "SSE_AUTHENTICATING", "SSE_ENCRYPTING", "SSE_NOT_ENFORCING",
                                      "SSE_KEY_SIZE"};
const char* const kLevelNames[] = {"OI_SEC_LEVEL_0", "OI_SEC_LEVEL_1", "OI_SEC_LEVEL_2", "OI_SEC_LEVEL_3",
                                   "OI_SEC_LEVEL_4"};
const char* const kLinkSecurityNames[] = {"IDLE", "AUTHENTICATED", "ENCRYPTED"};

// HCI reasons.
constexpr OI_UINT8 kReasonAuthFailure = 0x05;
constexpr OI_UINT8 kReasonPairingNotAllowed = 0x0E;
constexpr OI_UINT8 kReasonMicFailure = 0x3D;

// An all-zero address is how this module marks an empty pending slot and a context that has not
// been used yet, so no extra "in use" flag exists.
OI_BOOL zeroAddr(const BD_ADDR* a) {
    static const BD_ADDR zero{};
    return memcmp(a->addr, zero.addr, OI_BD_ADDR_BYTE_SIZE) == 0;
}

// Simple pairing needs both ends. LMP version 4 is Bluetooth 2.1, the first with it, hence the
// local test for more than 3; the remote half is a flag kept on the link.
OI_BOOL sspBothFor(const OI_HCI_CONNECTION* link) {
    return OI_DEVMGR_GetLocalLmpVersion() > 3 && link->acl.remoteHostSsp;
}

// Needs a registered database: callers get here only after secmgrReady(), which fails until
// secmgr.db is set.
OI_UINT32 securityLevel(OI_SECMGR_UUID uuid, const BD_ADDR* addr) {
    return secmgr.db->getSecurityLevel(uuid.high, uuid.low, addr);
}

// Finds or adds the entry for a link, so calling it twice is harmless and keeps the security state
// already recorded. On NULL, *status holds the reason. The pointer is into an array that
// removeEntry closes up, so do not keep it past a disconnection.
SECMGR_LINK_ENTRY* createEntry(OI_HCI_CONNECTION* link, OI_STATUS* status) {
    if (SECMGR_LINK_ENTRY* e = secmgrFindEntry(link)) {
        *status = OI_OK;
        return e;
    }
    if (secmgr.numLinks >= secmgr.maxLinks) {
        SECMGR_LOG_ERROR(OI_STATUS_NO_RESOURCES, "No room to add another connection %d", secmgr.numLinks);
        *status = OI_STATUS_NO_RESOURCES;
        return NULL;
    }
    // A new entry starts IDLE, which makes the next enforcement authenticate even if a good key is
    // stored, and with pairing not blocked.
    SECMGR_LINK_ENTRY* e = &secmgr.links[secmgr.numLinks++];
    *e = SECMGR_LINK_ENTRY{link, SECMGR_LINK_IDLE, 0};
    *status = OI_OK;
    return e;
}

void removeEntry(const OI_HCI_CONNECTION* link) {
    for (OI_UINT8 i = 0; i < secmgr.numLinks; ++i) {
        if (secmgr.links[i].link != link) continue;
        // Entries after the removed one move down by one, keeping the table dense: with 3 entries
        // and i = 1, one entry is moved. For the last entry the length is 0 and nothing moves.
        memmove(&secmgr.links[i], &secmgr.links[i + 1], (secmgr.numLinks - i - 1) * sizeof(SECMGR_LINK_ENTRY));
        --secmgr.numLinks;
        return;
    }
}

// A nonzero mode makes the entry ENCRYPTED; mode 0 drops ENCRYPTED to AUTHENTICATED.
void setSecurityFromMode(SECMGR_LINK_ENTRY* e, OI_UINT8 mode) {
    // An IDLE entry given mode 0 stays IDLE. One that falls from ENCRYPTED to AUTHENTICATED needs
    // only encryption at the next enforcement, as long as its key is still sufficient for the
    // level asked.
    if (mode) {
        e->linkSecurity = SECMGR_LINK_ENCRYPTED;
        OI_DEVMGR_GentleMasterDispatch(e->link, 3);
    } else if (e->linkSecurity == SECMGR_LINK_ENCRYPTED) {
        e->linkSecurity = SECMGR_LINK_AUTHENTICATED;
    }
}

// Compares pointers against the live ACL list and never reads through link, so it may be handed a
// pointer whose connection has already gone.
OI_BOOL linkExists(const OI_HCI_CONNECTION* link) {
    OI_HCI_CONNECTION* cursor = NULL;
    while (OI_HCI_NextAclConnection(&cursor))
        if (cursor == link) return TRUE;
    return FALSE;
}

void activity(OI_HCI_CONNECTION* link) {
    // Links with references are left alone; only an unreferenced one has its activity reported to
    // the device manager.
    if (link->acl.refs) return;
    OI_STATUS s = OI_DevMgr_aclActivity(link);
    if (s != OI_OK) SECMGR_LOG_ERROR(s, "OI_DevMgr_aclActivity failed with %!", s);
}

// The single way out of a running enforcement: stops the pending step, returns the manager to
// idle, gives the link back to the device manager and answers the requester. Callers must return
// straight after it, because the callback may already have started another enforcement in
// secmgr.ctx.
void enforcementFinish(OI_STATUS status) {
    if (secmgr.state != SEC_ST_ENFORCING) {
        SECMGR_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "enforcementFinish - %s state, %!", secmgrStateName(secmgr.state),
                         OI_STATUS_INTERNAL_ERROR);
        OI_AssertCapture();
    }
    cancelStep();
    // Callback and cookie are copied out because the context can be reused before this function
    // ends. Clearing the stored callback keeps a finished request from holding on to it.
    OI_SECMGR_ENFORCE_CB callback = secmgr.ctx.callback;
    OI_UINT32 cookie = secmgr.ctx.cookie;
    secmgr.ctx.callback = NULL;
    secmgr.ctx.enforceSubstate = SSE_NOT_ENFORCING;
    OI_HCI_CONNECTION* link = secmgr.ctx.link;
    // Back to idle first: a queued request is dispatched, not run inside this call.
    secmgrSetState(SEC_ST_IDLE);
    // After a disconnection ctx.link is NULL, so the role check and the activity report are
    // skipped and only the callback runs.
    if (link && linkExists(link)) {
        // A role check was put off while the enforcement ran; the flag is cleared before the call
        // so that the check is not held back by it again.
        if (link->acl.gentleMasterWaiting) {
            link->acl.gentleMasterWaiting = 0;
            OI_DEVMGR_CheckLinkRole(link);
        }
        activity(link);
    }
    // Last on purpose: the state is idle by now, so the callback may call OI_SECMGR_EnforcePolicy
    // itself and have it accepted.
    if (callback) callback(status, cookie);
}

// Level 4 has its own minimum; lower levels share the general one.
OI_UINT8 requiredKeySize(void) {
    return secmgr.ctx.secLevel >= OI_SEC_LEVEL_4 ? OI_SECMGR_LEVEL4_KEY_SIZE : OI_SECMGR_MIN_KEY_SIZE;
}

// Encryption is on: a link only counts as secured once its key size is known to be enough.
void keySizeCb(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 keySize) {
    // An answer may arrive after the enforcement has ended or while another link is being served.
    // It counts only in the SSE_KEY_SIZE substate and for the context's link; an answer without a
    // link is taken as ours.
    if (secmgr.state != SEC_ST_ENFORCING || secmgr.ctx.enforceSubstate != SSE_KEY_SIZE ||
        (link && link != secmgr.ctx.link))
        return;
    if (status != OI_OK) {
        SECMGR_LOG_ERROR(status, "Read Encryption Key Size %!", status);
        enforcementFinish(status);
        return;
    }
    if (keySize < requiredKeySize()) {
        SECMGR_LOG_ERROR(OI_SECMGR_ENCRYPTION_FAILED, "encryption key size %d below %d, %!", keySize,
                         requiredKeySize(), OI_SECMGR_ENCRYPTION_FAILED);
        enforcementFinish(OI_SECMGR_ENCRYPTION_FAILED);
        return;
    }
    enforcementFinish(OI_OK);
}

void checkKeySize(void) {
    // As in the two functions below, the substate moves on only once the command has been
    // accepted. If sending fails no event will follow, so the enforcement is finished here with
    // the send error.
    OI_STATUS s =
        OI_HCI_SendCommand(OI_HCI_CMD_READ_ENCRYPTION_KEY_SIZE, keySizeCb, &secmgr.ctx.link->lmHandle);
    if (s != OI_OK) {
        SECMGR_LOG_ERROR(s, "Read Encryption Key Size %!", s);
        enforcementFinish(s);
        return;
    }
    secmgr.ctx.enforceSubstate = SSE_KEY_SIZE;
}

void startAuthentication(void) {
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_AUTHENTICATION_REQUESTED, &secmgr.ctx.link->lmHandle);
    if (s != OI_OK) {
        SECMGR_LOG_ERROR(s, "OI_HCICMD_AuthenticationRequested %!", s);
        enforcementFinish(s);
        return;
    }
    secmgr.ctx.enforceSubstate = SSE_AUTHENTICATING;
}

void startEncryption(void) {
    OI_STATUS s =
        OI_HCI_SendEventCommand(OI_HCI_CMD_SET_CONNECTION_ENCRYPTION, &secmgr.ctx.link->lmHandle, 1);
    if (s != OI_OK) {
        SECMGR_LOG_ERROR(s, "OI_HCICMD_SetConnectionEncryption %!", s);
        enforcementFinish(s);
        return;
    }
    secmgr.ctx.enforceSubstate = SSE_ENCRYPTING;
}

void enforcementDeferredRequest(OI_DISPATCH_ARG*);

// Takes the first decision of an enforcement: finish at once, wait for the remote features,
// authenticate, encrypt, or only check the key size. It runs from the dispatcher, so the link may
// have dropped since the request was accepted and everything is checked again.
void enforcementStep(void) {
    OI_HCI_CONNECTION* link = secmgr.ctx.link;
    if (secmgr.state != SEC_ST_ENFORCING && !link) {
        SECMGR_LOG("Disconnection happened during enforcement, ignoring (enforcementFinish was already called).");
        return;
    }
    if (!link || !linkExists(link)) {
        SECMGR_LOG("HCI handle not valid can not enforce request");
        return;
    }
    activity(link);
    if (secmgr.state != SEC_ST_ENFORCING) {
        SECMGR_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "enforcementDeferredRequest - %s, %!", secmgrStateName(secmgr.state),
                         OI_STATUS_INTERNAL_ERROR);
        return;
    }
    // Only a request that has sent no command yet may pass. The wait for features below leaves the
    // substate at SSE_START, which is what lets its repeated step through.
    if (secmgr.ctx.enforceSubstate != SSE_START) {
        SECMGR_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "enforcementDeferredRequest - enforceSubstate %s, %!",
                         kSubstateNames[secmgr.ctx.enforceSubstate % 5], OI_STATUS_INTERNAL_ERROR);
        enforcementFinish(OI_STATUS_INTERNAL_ERROR);
        return;
    }
    SECMGR_LINK_ENTRY* entry = secmgrFindEntry(link);
    if (!entry) {
        SECMGR_LOG_ERROR(OI_SECMGR_DISCONNECTED_FAIL, "enforcementDeferredRequest - no connection %!",
                         OI_SECMGR_DISCONNECTED_FAIL);
        enforcementFinish(OI_SECMGR_DISCONNECTED_FAIL);
        return;
    }
    // For an incoming connection the remote features may still be unread. The step schedules
    // itself again and keeps the handle in stepEntry, so that a disconnection in the meantime
    // cancels the retry.
    if (secmgr.ctx.incoming && !link->acl.featuresDone) {
        OI_DISPATCH_ARG none{0, NULL};
        OI_STATUS s = OI_Dispatch_RegisterTimedFunc(enforcementDeferredRequest, &none, 3, &stepEntry);
        if (s != OI_OK) {
            SECMGR_LOG_ERROR(s, "enforcementDeferredRequest - Could not register function %!", s);
            // Without a retry nothing would ever move this request on, so the link is dropped and
            // the requester answered now.
            ForceDisconnect(&secmgr.ctx.addr, kReasonAuthFailure);
            enforcementFinish(OI_SECMGR_SSP_NOT_ENCRYPTED);
        }
        return;
    }
    OI_LINK_KEY_INFO key{};
    OI_BOOL haveKey = secmgrLookupKey(&secmgr.ctx.addr, &key);
    OI_UINT32 level = secmgr.ctx.secLevel;
    // These cases need neither a key nor encryption: level 0 asks for nothing, and level 1 asks
    // for nothing when either side lacks simple pairing. With simple pairing on both sides level 1
    // goes on to the checks below.
    if (level == OI_SEC_LEVEL_0 || (level == OI_SEC_LEVEL_1 && !secmgr.ctx.sspBoth)) {
        enforcementFinish(OI_OK);
        return;
    }
    if (level > OI_SEC_LEVEL_4) {
        SECMGR_LOG_ERROR(OI_SECMGR_INVALID_SEC_LEVEL, "%d specified for 0x%08x%08x, %!", level,
                         secmgr.ctx.serviceUuid.high, secmgr.ctx.serviceUuid.low, OI_SECMGR_INVALID_SEC_LEVEL);
        enforcementFinish(OI_SECMGR_INVALID_SEC_LEVEL);
        return;
    }
    // Authentication is needed without a key, on a link not yet secured, or when the key is too
    // weak for the level. For example, with an unauthenticated P-192 key, simple pairing on both
    // sides and an AUTHENTICATED entry, level 2 goes straight to encryption, while level 3
    // authenticates again.
    if (!haveKey || entry->linkSecurity == SECMGR_LINK_IDLE ||
        !keyTypeIsSufficient(secmgr.ctx.sspBoth, level, key.keyType)) {
        startAuthentication();
    } else if (entry->linkSecurity == SECMGR_LINK_ENCRYPTED) {
        // The link is already encrypted with a sufficient key, so no encryption command is sent;
        // its key size is still tested, since this request may ask for a higher level than an
        // earlier one did.
        checkKeySize();
    } else {
        startEncryption();
    }
}

void enforcementDeferredRequest(OI_DISPATCH_ARG*) {
    // The entry that called us is spent. It is cleared before the step runs because the step may
    // store the handle of a new retry there.
    stepEntry = 0;
    enforcementStep();
}

// A queued request taken out of the slot when the manager became idle.
void pendingDispatched(OI_DISPATCH_ARG* arg) {
    SECMGR_ENFORCE_REQUEST req = Dispatch_GetArg(arg, SECMGR_ENFORCE_REQUEST);
    // The manager can be busy again by the time this runs. The request then goes back into the
    // slot if that is free, which also returns OI_OK; otherwise it is refused as busy and answered
    // below.
    OI_STATUS s = OI_SECMGR_EnforcePolicy(req.callback, &req.addr, req.serviceUuid, req.cookie, req.incoming);
    if (s == OI_OK) return;
    // The requester is still owed its one answer.
    if (s != OI_DEVMGR_NO_CONNECTION) {
        SECMGR_LOG_ERROR(s, "PolicyEnforceReq failed addr %:, status %!", &req.addr, s);
        OI_SECMGR_DumpState();
        OI_AssertCapture();
        OI_STATUS d = ForceDisconnect(&req.addr, kReasonPairingNotAllowed);
        if (d != OI_OK) SECMGR_LOG_ERROR(d, "PolicyEnforceReq Disconnect failed %!", d);
    }
    if (req.callback) req.callback(s, req.cookie);
}

void writeSecureConnectionsCb(OI_STATUS status) {
    if (status != OI_OK) {
        SECMGR_LOG_ERROR(status, "Write Secure Connection failed %!", status);
    } else {
        SECMGR_LOG("Write Secure Connection success");
    }
}

// Every callback used without a NULL test has to be present. The table's disconnected callback is
// left out of this list: it is optional and tested where it is called.
OI_BOOL eseComplete(const OI_SECMGR_ESE_CALLBACKS* t) {
    return t->sspStarted && t->pairingComplete && t->ioCapabilityResponse && t->ioCapabilityRequest &&
           t->getLinkKey && t->linkKeyNotification && t->pinCodeRequest && t->userConfirmationRequest &&
           t->passkeyRequest && t->keypressNotification && t->passkeyNotification && t->remoteOobDataRequest &&
           t->encryptionKeyRefresh;
}

void enterIdleIfRegistered(void) {
    // The two tables may be registered in either order; the second one opens the manager.
    // Registering again later only replaces the pointer and leaves a running request as it is.
    if (secmgr.state == SEC_ST_NOT_REGISTERED && secmgr.ese && secmgr.db) secmgrSetState(SEC_ST_IDLE);
}

OI_BOOL secmgrIsPairingWith(const BD_ADDR* addr) {
    // True for any busy state, so a running policy enforcement counts as well as a pairing. The
    // address stays in the context after work ends, which is why the state is tested first.
    return secmgr.state >= SEC_ST_LOCAL_BONDING && addr && secmgrSameAddr(addr, &secmgr.ctx.addr);
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------------------

OI_BOOL secmgrReady(void) {
    // Once this returns TRUE, secmgr.ese and secmgr.db are both set, which is why later code calls
    // through them without testing the tables.
    if (secmgr.initialized && secmgr.state != SEC_ST_NOT_REGISTERED) return TRUE;
    SECMGR_LOG("!SECMGR_IS_INITIALIZED");
    return FALSE;
}

OI_BOOL secmgrSameAddr(const BD_ADDR* a, const BD_ADDR* b) {
    return memcmp(a->addr, b->addr, OI_BD_ADDR_BYTE_SIZE) == 0;
}

const char* secmgrStateName(OI_UINT8 state) {
    return state < OI_ARRAYSIZE(kStateNames) ? kStateNames[state] : "unknown";
}

// Going idle also releases the queued request, so code that ends a busy state must come through
// here. Writing secmgr.state directly would leave that request waiting in the slot.
void secmgrSetState(OI_UINT8 state) {
    secmgr.state = state;
    if (state != SEC_ST_IDLE || zeroAddr(&secmgr.pending.addr)) return;
    SECMGR_ENFORCE_REQUEST copy = secmgr.pending;
    // The slot is emptied before the request is dispatched, so a new request can be queued while
    // this one is on its way.
    secmgr.pending = SECMGR_ENFORCE_REQUEST{};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, copy);
    OI_STATUS s = OI_Dispatch_RegisterFunc(pendingDispatched, &arg, NULL);
    if (s != OI_OK) {
        SECMGR_LOG_ERROR(s, "Dispatch registration failed %!", s);
        OI_AssertCapture();
        // Answered here, so that the request does not go unanswered.
        if (copy.callback) copy.callback(s, copy.cookie);
    }
}

SECMGR_LINK_ENTRY* secmgrFindEntry(const OI_HCI_CONNECTION* link) {
    for (OI_UINT8 i = 0; link && i < secmgr.numLinks; ++i)
        if (secmgr.links[i].link == link) return &secmgr.links[i];
    return NULL;
}

OI_BOOL secmgrLookupKey(const BD_ADDR* addr, OI_LINK_KEY_INFO* key) {
    *key = OI_LINK_KEY_INFO{};
    key->addr = *addr;
    // A derived key takes precedence over the one held by the registered callbacks. Its address
    // and type are set here after the call, so it is judged as an authenticated P-192 key whatever
    // the call wrote there.
    if (QSP_GetDerivedLinkKey(addr, key)) {
        key->addr = *addr;
        key->keyType = OI_LINK_KEY_AUTH_P192;
        return TRUE;
    }
    if (!secmgr.ese || !secmgr.ese->getLinkKey) {
        OI_AssertCapture();
        return FALSE;
    }
    return secmgr.ese->getLinkKey(addr, key) ? TRUE : FALSE;
}

OI_BOOL secmgrIsBlocked(const BD_ADDR* addr) {
    // A device with no connection or no entry is reported as not blocked, since the flag lives in
    // the link's entry.
    SECMGR_LINK_ENTRY* e = secmgrFindEntry(OI_HCI_AclConnectionFromAddr(addr));
    return e && e->autoReject;
}

// Tells whether a stored key type meets a security level. The tests run from the special levels to
// the single key types, and their order matters: each later test relies on the levels and types
// already settled above it.
OI_BOOL keyTypeIsSufficient(OI_BOOL sspBoth, OI_UINT32 level, OI_UINT32 keyType) {
    if (level == OI_SEC_LEVEL_0) return TRUE;
    if (level > OI_SEC_LEVEL_4) {
        SECMGR_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "Invalid security level %d, %!", level, OI_STATUS_INTERNAL_ERROR);
        return FALSE;
    }
    // Only an authenticated P-256 key will do at level 4, so this comes before the rules that
    // accept weaker types. Below this line the level is 1, 2 or 3.
    if (level == OI_SEC_LEVEL_4) return keyType == OI_LINK_KEY_AUTH_P256;
    if (level == OI_SEC_LEVEL_1 && !sspBoth) return TRUE;
    if (keyType == OI_LINK_KEY_CHANGED_COMBINATION) {
        SECMGR_LOG_ERROR(OI_SECMGR_INVALID_KEY_TYPE, "keyTypeIsSufficient %!", OI_SECMGR_INVALID_KEY_TYPE);
        return FALSE;
    }
    if (keyType > OI_LINK_KEY_AUTH_P256) {
        if (level == OI_SEC_LEVEL_1) SECMGR_LOG("Unhandled keytype");
        return FALSE;
    }
    // Level 1 without simple pairing has returned already. A legacy combination key therefore
    // passes at levels 2 and 3 when one side lacks simple pairing, and fails at every remaining
    // level when both have it, because they could have made a better key.
    if (keyType == OI_LINK_KEY_COMBINATION) return level >= OI_SEC_LEVEL_2 && !sspBoth;
    // Debug keys depend on the setting alone: when allowed they pass for levels 1 to 3, but never
    // for level 4, which was decided above.
    if (keyType == OI_LINK_KEY_DEBUG_COMBINATION) return secmgr.debugKeysAllowed ? TRUE : FALSE;
    // Level 3 asks for protection against a man in the middle, which no unauthenticated key gives,
    // P-256 or not (Core Vol 3, Part C, 5.2.2.8).
    if (keyType == OI_LINK_KEY_UNAUTH_P192 || keyType == OI_LINK_KEY_UNAUTH_P256) return level <= OI_SEC_LEVEL_2;
    return keyType == OI_LINK_KEY_AUTH_P192 || keyType == OI_LINK_KEY_AUTH_P256;
}

// ---- Set-up ------------------------------------------------------------------------------

OI_STATUS OI_SECMGR_Init(void) {
    if (secmgr.initialized) return OI_STATUS_ALREADY_INITIALIZED;
    const OI_CONFIG_COMMON_CONFIG* common =
        static_cast<const OI_CONFIG_COMMON_CONFIG*>(OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG));
    // Without a common configuration the table is sized for 7 links, the most active slaves a
    // classic piconet can have.
    OI_UINT8 maxLinks = common ? common->maxAclConnections : 7;
    // Allocated before the state is touched, so running out of memory leaves everything as it was.
    // The array has one entry more than maxLinks, but createEntry stops at maxLinks.
    SECMGR_LINK_ENTRY* links = static_cast<SECMGR_LINK_ENTRY*>(OI_Calloc(sizeof(SECMGR_LINK_ENTRY) * (maxLinks + 1u)));
    if (!links) return OI_STATUS_OUT_OF_MEMORY;
    OI_UINT8 scDisabled = secmgr.secureConnectionsDisabled;
    OI_UINT8 debugKeys = secmgr.debugKeysAllowed;
    // L2CAP starts first and registers its encryption-change callback before this runs.
    OI_SECMGR_ENCRYPTION_CHANGE_CB encryptionChange = secmgr.encryptionChange;
    // Clears everything not saved above, including both callback tables and the audit callback.
    // Those must be registered after this call; registered earlier, they are lost.
    secmgr = SECMGR_STATE{};
    secmgr.secureConnectionsDisabled = scDisabled;
    secmgr.debugKeysAllowed = debugKeys;
    secmgr.encryptionChange = encryptionChange;
    secmgr.links = links;
    secmgr.maxLinks = maxLinks;
    secmgr.ctx.enforceSubstate = SSE_NOT_ENFORCING;
    secmgr.state = SEC_ST_NOT_REGISTERED;
    if (OI_DEVMGR_LocalSupportsSecureConnections() && !secmgr.secureConnectionsDisabled) {
        OI_STATUS s =
            OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SECURE_CONNECTIONS_HOST_SUPPORT, writeSecureConnectionsCb, 1);
        // A failed send is only logged, through the same function that handles the answer;
        // initialisation still succeeds.
        if (s != OI_OK) writeSecureConnectionsCb(s);
    }
    secmgr.initialized = TRUE;
    return OI_OK;
}

// The two settings survive for the next OI_SECMGR_Init. The encryption-change callback does not,
// so its owner has to register it again.
void OI_SECMGR_Terminate(void) {
    stepEntry = 0;
    OI_Free(secmgr.links);
    OI_UINT8 scDisabled = secmgr.secureConnectionsDisabled;
    OI_UINT8 debugKeys = secmgr.debugKeysAllowed;
    secmgr = SECMGR_STATE{};
    secmgr.secureConnectionsDisabled = scDisabled;
    secmgr.debugKeysAllowed = debugKeys;
}

void OI_SECMGR_SetSecureConnectionsDisabled(OI_BOOL flag) {
    // Read only by OI_SECMGR_Init, when it decides whether to enable host support; changing it
    // later has no effect until the next initialisation.
    secmgr.secureConnectionsDisabled = flag ? 1 : 0;
}

void OI_SECMGR_SetDebugKeysAllowed(OI_BOOL flag) {
    secmgr.debugKeysAllowed = flag ? 1 : 0;
}

OI_BOOL OI_SECMGR_DebugKeysAllowed(void) {
    return secmgr.debugKeysAllowed ? TRUE : FALSE;
}

OI_STATUS OI_SECMGR_RegisterESE(const OI_SECMGR_ESE_CALLBACKS* table) {
    if (!table || !eseComplete(table)) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // Only the pointer is kept, so the table must stay valid for as long as the manager may call
    // it.
    secmgr.ese = table;
    enterIdleIfRegistered();
    return OI_OK;
}

OI_STATUS OI_SECMGR_RegisterSecurityDB(const OI_SECMGR_SECURITY_DB* table) {
    if (!table || !table->getDefaultSecurityLevel || !table->getSecurityLevel) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    secmgr.db = table;
    enterIdleIfRegistered();
    return OI_OK;
}

OI_STATUS OI_SECMGR_RegisterAuditCb(OI_SECMGR_AUDIT_CB callback) {
    // NULL is accepted and turns auditing off; the places that report an event test for it.
    secmgr.audit = callback;
    return OI_OK;
}

OI_STATUS OI_SECMGR_RegisterEncryptionChangeCb(OI_SECMGR_ENCRYPTION_CHANGE_CB callback) {
    if (!callback) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    secmgr.encryptionChange = callback;
    return OI_OK;
}

void OI_SECMGR_FillNeighbours(OI_DEVMGR_NEIGHBOURS* table) {
    table->secmgrLinkUp = OI_SECMGR_ConnectComplete;
    table->secmgrLinkDown = OI_SECMGR_LinkDisconnected;
    table->secmgrIsPairingWith = secmgrIsPairingWith;
}

OI_UINT8 OI_SECMGR_State(void) {
    return secmgr.state;
}

// ---- Accessors ---------------------------------------------------------------------------

void OI_SECMGR_SetBondable(OI_BOOL flag) {
    secmgr.bondable = flag ? 1 : 0;
}

OI_STATUS OI_SECMGR_BlockPairing(const BD_ADDR* addr, OI_BOOL block) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    SECMGR_LINK_ENTRY* e = secmgrFindEntry(OI_HCI_AclConnectionFromAddr(addr));
    if (!e) {
        SECMGR_LOG("Device is no longer connected");
        return OI_STATUS_NOT_CONNECTED;
    }
    // The block lasts as long as the link's entry. After a disconnection the device starts
    // unblocked and has to be blocked again.
    e->autoReject = block ? 1 : 0;
    return OI_OK;
}

OI_BOOL OI_SECMGR_IsPairingBlocked(OI_HCI_CONNECTION* link) {
    SECMGR_LINK_ENTRY* e = secmgrFindEntry(link);
    if (!e) {
        SECMGR_LOG("Device is no longer connected");
        return FALSE;
    }
    return e->autoReject ? TRUE : FALSE;
}

OI_STATUS OI_SECMGR_SetBondingLinkTimeout(const BD_ADDR* addr, OI_UINT16 seconds) {
    OI_HCI_CONNECTION* link = addr ? OI_HCI_AclConnectionFromAddr(addr) : NULL;
    if (!link) {
        SECMGR_LOG("Invalid connection");
        return OI_STATUS_NOT_CONNECTED;
    }
    link->acl.holdTime = (OI_UINT16)(seconds * OI_TICKS_PER_SECOND);
    return OI_DevMgr_aclActivity(link);
}

// This sets the remote's simple pairing flag from *supported; nothing is written back through the
// pointer. An enforcement already accepted keeps the value it read at its start.
OI_STATUS OI_SECMGR_RemoteSupportSSP(const BD_ADDR* addr, const OI_BOOL* supported) {
    if (!addr || !supported) {
        SECMGR_LOG_ERROR(OI_STATUS_INVALID_PARAMETERS, "OI_SECMGR_RemoteSupportSSP: invalid parameters");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_HCI_CONNECTION* link = NULL;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s != OI_OK) {
        SECMGR_LOG_ERROR(s, "OI_SECMGR_RemoteSupportSSP: invalid address");
        return s;
    }
    link->acl.remoteHostSsp = *supported ? 1 : 0;
    return OI_OK;
}

OI_BOOL OI_SECMGR_ConnectionIsEncrypted(OI_HCI_CONNECTION* link) {
    SECMGR_LINK_ENTRY* e = secmgrFindEntry(link);
    if (!e) {
        SECMGR_LOG_ERROR(OI_STATUS_NOT_CONNECTED, "OI_SECMGR_ConnectionIsEncrypted %!", OI_STATUS_NOT_CONNECTED);
        return FALSE;
    }
    return e->linkSecurity == SECMGR_LINK_ENCRYPTED;
}

OI_BOOL OI_SECMGR_IsBusyWith(OI_HCI_CONNECTION* link) {
    return link && secmgrIsPairingWith(&link->acl.bdAddr);
}

OI_BOOL OI_SECMGR_AuthenticationPending(OI_HCI_CONNECTION* link, OI_SECMGR_UUID serviceUuid) {
    if (!secmgrReady() || !link || zeroAddr(&secmgr.ctx.addr)) return FALSE;
    // The link's own device is the one whose key and level matter.
    const BD_ADDR* addr = &link->acl.bdAddr;
    if (securityLevel(serviceUuid, addr) == OI_SEC_LEVEL_0) return FALSE;
    SECMGR_LINK_ENTRY* e = secmgrFindEntry(link);
    // An untracked link has no record of being secured, so it counts as still pending.
    if (!e) return TRUE;
    OI_LINK_KEY_INFO key;
    if (secmgrLookupKey(addr, &key) && e->linkSecurity == SECMGR_LINK_ENCRYPTED &&
        key.keyType == OI_LINK_KEY_AUTH_P192)
        return FALSE;
    return TRUE;
}

// OI_OK means the request was started or queued and the answer comes through the callback; any
// other result means the callback will not be called for it. The callback never runs inside this
// call.
OI_STATUS OI_SECMGR_EnforcePolicy(OI_SECMGR_ENFORCE_CB callback, const BD_ADDR* addr, OI_SECMGR_UUID serviceUuid,
                                  OI_UINT32 cookie, OI_BOOL incoming) {
    if (!secmgrReady()) return OI_STATUS_NOT_INITIALIZED;
    if (!callback || !addr) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (secmgr.state >= SEC_ST_LOCAL_BONDING && secmgr.state <= SEC_ST_ENFORCING) {
        // One request can wait. If A is being enforced, B is stored and gets OI_OK, and C is
        // refused with OI_SECMGR_BUSY until B has left the slot.
        if (zeroAddr(&secmgr.pending.addr)) {
            secmgr.pending = SECMGR_ENFORCE_REQUEST{callback, *addr, serviceUuid, cookie, incoming};
            return OI_OK;
        }
        SECMGR_LOG_ERROR(OI_SECMGR_BUSY, "Security Mgr Busy with: Cur Addr %:, Pending Addr %:, Input Addr %:",
                         &secmgr.ctx.addr, &secmgr.pending.addr, addr);
        return OI_SECMGR_BUSY;
    }
    if (secmgr.state != SEC_ST_IDLE) {
        SECMGR_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "secmgrState %s (%d), %!", secmgrStateName(secmgr.state),
                         secmgr.state, OI_STATUS_INTERNAL_ERROR);
        OI_AssertCapture();
        return OI_STATUS_INTERNAL_ERROR;
    }
    OI_HCI_CONNECTION* link = NULL;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    // The entry is made here if need be, so a request may come in before OI_SECMGR_ConnectComplete
    // has been called for the link.
    if (s == OI_OK) createEntry(link, &s);
    if (s == OI_OK) {
        SECMGR_CONTEXT& c = secmgr.ctx;
        c.addr = *addr;
        c.link = link;
        c.mitmRequired = 0;
        c.sspBoth = sspBothFor(link);
        c.serviceUuid = serviceUuid;
        c.cookie = cookie;
        c.incoming = incoming ? 1 : 0;
        // Level and simple pairing support are read once and kept in the context, so the whole
        // enforcement is judged by the same values.
        c.secLevel = securityLevel(serviceUuid, addr);
        c.callback = callback;
        OI_DISPATCH_ARG none{0, NULL};
        s = OI_Dispatch_RegisterFunc(enforcementDeferredRequest, &none, &stepEntry);
        // The state becomes busy only when the step is really scheduled. On failure the manager
        // stays idle and the context values just written have no effect, as the next request
        // overwrites them.
        if (s == OI_OK) {
            c.enforceSubstate = SSE_START;
            secmgr.state = SEC_ST_ENFORCING;
            return OI_OK;
        }
    }
    SECMGR_LOG_ERROR(s, "Enforce Policy error %!", s);
    return s;
}

// ---- Link bookkeeping --------------------------------------------------------------------

void OI_SECMGR_ConnectComplete(OI_HCI_CONNECTION* link, OI_UINT8 encryptionMode) {
    if (!secmgrReady() || !link) return;
    // An enforcement may have created the entry already. It is kept as it is, so that a state
    // recorded since is not overwritten by the mode given here.
    if (secmgrFindEntry(link)) {
        SECMGR_LOG("OI_SECMGR_ConnectComplete, connection already exists");
        return;
    }
    OI_STATUS s;
    SECMGR_LINK_ENTRY* e = createEntry(link, &s);
    if (!e) {
        SECMGR_LOG_ERROR(s, "_createSecurityRecord %!", s);
        return;
    }
    if (encryptionMode > 2) {
        SECMGR_LOG_ERROR(OI_SECMGR_UNKNOWN_ENCRYPT_VALUE, "%! (%d)", OI_SECMGR_UNKNOWN_ENCRYPT_VALUE, encryptionMode);
        encryptionMode = 0;
    }
    setSecurityFromMode(e, encryptionMode);
}

void OI_SECMGR_LinkDisconnected(OI_HCI_CONNECTION* link, OI_STATUS status) {
    if (!secmgrReady() || !link) return;
    // Copied first, as the address is still needed after callbacks have run and the entry has been
    // removed.
    BD_ADDR addr = link->acl.bdAddr;
    if (secmgr.state >= SEC_ST_LOCAL_BONDING && secmgrSameAddr(&addr, &secmgr.ctx.addr) &&
        secmgr.ctx.sspInProgress) {
        secmgr.ctx.sspInProgress = 0;
        secmgr.ese->pairingComplete(&addr, status);
    }
    if (link == secmgr.ctx.link) {
        if (secmgr.state == SEC_ST_ENFORCING) {
            // Cleared first so that enforcementFinish does not check the role of, or report
            // activity on, a link that is going down.
            secmgr.ctx.link = NULL;
            enforcementFinish(status);
        } else if (secmgr.state == SEC_ST_REMOTE_SSP || secmgr.state == SEC_ST_REMOTE_PINCODE) {
            // Pairings begun by the remote end with the link. Setting idle this way also
            // dispatches a waiting request. Local bonding is not ended here.
            secmgrSetState(SEC_ST_IDLE);
        }
    }
    removeEntry(link);
    // Reached with the slot still full when the manager did not go idle above, for example when
    // another device is being served. A request already dispatched has left the slot and is
    // answered by pendingDispatched, so it is not answered twice.
    if (!zeroAddr(&secmgr.pending.addr) && secmgrSameAddr(&secmgr.pending.addr, &addr)) {
        // The queued request's link is gone: it is answered here rather than dropped.
        SECMGR_ENFORCE_REQUEST dropped = secmgr.pending;
        secmgr.pending = SECMGR_ENFORCE_REQUEST{};
        if (dropped.callback) dropped.callback(status, dropped.cookie);
    }
    if (secmgr.ctx.link == link) secmgr.ctx.link = NULL;
    if (secmgr.ese->disconnected) secmgr.ese->disconnected(&addr);
}

// ---- Security events ---------------------------------------------------------------------

void OI_SECMGR_HandleEncryptionChange(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 encryptionEnabled) {
    if (!secmgrReady()) return;
    if (status == OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER) return;
    if (!link || !OI_HCI_IsAclConnection(link)) {
        SECMGR_LOG("Invalid Handle: 0x%x", link ? link->lmHandle : 0xFFFF);
        return;
    }
    // A failed change counts as mode 0 whatever the event says, so an enforcement waiting for
    // encryption ends in failure below.
    OI_UINT8 mode = status == OI_OK ? encryptionEnabled : 0;
    SECMGR_LOG("HCIEvent EncryptionChange: %s", OI_EncryptionModeText(mode));
    SECMGR_LOG("        addr     = %:", &link->acl.bdAddr);
    SECMGR_LOG("        status   = %!", status);
    if (mode > 2) {
        SECMGR_LOG_ERROR(OI_SECMGR_UNKNOWN_ENCRYPT_VALUE, "%! (%d)", OI_SECMGR_UNKNOWN_ENCRYPT_VALUE, mode);
        mode = 0;
    }
    // The audit callback's first argument is 1 for encryption on, 2 for off and 0 for an
    // authentication result.
    if (secmgr.audit) secmgr.audit(mode ? 1 : 2, status, &link->acl.bdAddr);
    OI_STATUS result;
    SECMGR_LINK_ENTRY* e = createEntry(link, &result);
    if (!e) {
        SECMGR_LOG_ERROR(result, "could not create security record %!", result);
        mode = 0;
    } else {
        setSecurityFromMode(e, mode);
    }
    OI_BOOL on = mode ? TRUE : FALSE;
    // The link's record takes the new mode first: the device manager may end a role switch
    // here and the security enforcement may finish, and their callers read the link.
    if (secmgr.encryptionChange) secmgr.encryptionChange(result, link, mode);
    OI_DEVMGR_EncryptionChanged(result, link, on);
    // Only the change this enforcement asked for moves it on. In other substates the event just
    // updates the link's entry. Success still leads to the key size check, not straight to the
    // requester.
    if (secmgr.state == SEC_ST_ENFORCING && link == secmgr.ctx.link &&
        secmgr.ctx.enforceSubstate == SSE_ENCRYPTING) {
        if (on) {
            checkKeySize();
        } else {
            enforcementFinish(OI_SECMGR_ENCRYPTION_FAILED);
        }
    }
}

void OI_SECMGR_HandleEncryptionKeyRefresh(OI_STATUS status, OI_HCI_CONNECTION* link) {
    if (!secmgrReady()) return;
    // The callback is called even when the link is missing or not an ACL link; it then gets NULL
    // for the address and must cope with that.
    secmgr.ese->encryptionKeyRefresh(status, link && OI_HCI_IsAclConnection(link) ? &link->acl.bdAddr : NULL);
}

void OI_SECMGR_HandleAuthenticationComplete(OI_STATUS status, OI_HCI_CONNECTION* link) {
    if (!secmgrReady()) return;
    // "PIN or Key Missing" to a stored key (Core v5.3, Vol 2, Part C, 4.2.1.1): the peer no
    // longer holds the pairing, and only pairing again mends it; the failed connect's result
    // alone does not say so.
    if (status == OI_HCIERR_KEY_MISSING && link && OI_HCI_IsAclConnection(link))
        SECMGR_LOG_ERROR(status, "Device %: refused our stored link key: it no longer holds the pairing; unpair it and pair again",
                         &link->acl.bdAddr);
    // Audited only for links this module tracks: others are not ours to report on.
    if (link && OI_HCI_IsAclConnection(link) && secmgrFindEntry(link) && secmgr.audit)
        secmgr.audit(0, status, &link->acl.bdAddr);
    // Authentication on other links, or outside an enforcement, is audited above but drives
    // nothing here.
    if (secmgr.state != SEC_ST_ENFORCING || !link || link != secmgr.ctx.link) return;
    if (secmgr.ctx.enforceSubstate != SSE_AUTHENTICATING) {
        SECMGR_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "curContext.u.enforceContext.substate %d, %!",
                         secmgr.ctx.enforceSubstate, OI_STATUS_INTERNAL_ERROR);
        OI_AssertCapture();
        enforcementFinish(OI_STATUS_INTERNAL_ERROR);
        return;
    }
    if (status != OI_OK) {
        enforcementFinish(status);
        return;
    }
    OI_LINK_KEY_INFO key;
    // The key is looked up again because authenticating may have paired anew and replaced it. With
    // level 3 required, a new unauthenticated key ends in OI_SECMGR_INSUFFICIENT_LINK_KEY, while
    // an authenticated one goes on to encryption.
    if (secmgrLookupKey(&secmgr.ctx.addr, &key) &&
        keyTypeIsSufficient(secmgr.ctx.sspBoth, secmgr.ctx.secLevel, key.keyType)) {
        startEncryption();
        return;
    }
    SECMGR_LOG_ERROR(OI_SECMGR_INSUFFICIENT_LINK_KEY, "enforceAuthenticationDone %!", OI_SECMGR_INSUFFICIENT_LINK_KEY);
    enforcementFinish(OI_SECMGR_INSUFFICIENT_LINK_KEY);
}

void AuthenticatedPayloadTimeoutEvent(OI_HCI_CONNECTION* link) {
    if (!secmgrReady() || !link || !OI_HCI_IsAclConnection(link)) return;
    SECMGR_LOG("AuthenticatedPayloadTimeoutEvent device %: , disconnecting", &link->acl.bdAddr);
    // The encrypted link has gone too long without an authenticated packet, so it is dropped with
    // the MIC failure reason. The entry is cleaned up later by the disconnection, not here.
    OI_STATUS s = ForceDisconnect(&link->acl.bdAddr, kReasonMicFailure);
    if (s != OI_OK) SECMGR_LOG_ERROR(s, "Failed to force-disconnect due to MIC with status %!", s);
}

void OI_SECMGR_HandleChangeLinkKeyComplete(OI_STATUS, OI_HCI_CONNECTION*) {
    // The event changes no state; the call only logs when the manager is not ready.
    secmgrReady();
}

void OI_SECMGR_HandleMasterLinkKeyComplete(OI_STATUS, OI_HCI_CONNECTION*, OI_UINT8) {
    secmgrReady();
}

// ---- Dump --------------------------------------------------------------------------------

void OI_SECMGR_DumpState(void) {
    const SECMGR_CONTEXT& c = secmgr.ctx;
    OI_Printf("\nsecmgrState: %s\n", secmgrStateName(secmgr.state));
    if (secmgr.state >= SEC_ST_LOCAL_BONDING && secmgr.state <= SEC_ST_ENFORCING) {
        OI_Printf("current context:\n");
        OI_Printf("   addr:          %:\n", &c.addr);
        // The link can be NULL during a busy state once its connection has gone, for example in a
        // local bonding; the handle is then printed as 0.
        OI_Printf("   hciHandle:     0x%x\n", c.link ? c.link->lmHandle : 0);
        OI_Printf("   mitm reqd:     %B\n", c.mitmRequired);
        OI_Printf("   sspInProgress: %B\n", c.sspInProgress);
        if (secmgr.state == SEC_ST_ENFORCING) {
            OI_Printf("   substate:      %s\n", kSubstateNames[c.enforceSubstate % 5]);
            OI_Printf("   cookie:        0x%x\n", c.cookie);
            OI_Printf("   incomingCnct:  %B\n", c.incoming);
            OI_Printf("   secLevel:      %s\n", c.secLevel <= 4 ? kLevelNames[c.secLevel] : "unknown");
            // Callback addresses are cut to 32 bits for printing, so on a 64-bit target only the
            // lower half shows.
            OI_Printf("   callback:      0x%x\n", (OI_UINT32)(uintptr_t)c.callback);
        }
        if (secmgr.state == SEC_ST_REMOTE_SSP) OI_Printf("   authReqs:      %d\n", c.remoteAuthReq);
    }
    OI_Printf("bondable: %B\n", secmgr.bondable);
    OI_Printf("Connections known to secmgr: %d\n", secmgr.numLinks);
    for (OI_UINT8 i = 0; i < secmgr.numLinks; ++i) {
        const SECMGR_LINK_ENTRY& e = secmgr.links[i];
        OI_Printf("   %: ", &e.link->acl.bdAddr);
        OI_Printf(", state %s", e.linkSecurity <= 2 ? kLinkSecurityNames[e.linkSecurity] : "unknown");
        if (e.autoReject) OI_Printf(", auto-rejecting");
        OI_Printf("\n");
    }
    OI_Printf("Pending Enforcement Req: %:, cb %x, cookie %x, incoming %d\n", &secmgr.pending.addr,
              (OI_UINT32)(uintptr_t)secmgr.pending.callback, secmgr.pending.cookie, secmgr.pending.incoming);
    OI_Printf("\n");
}

void OI_SECMGR_ResetAll(void) {
    // Unlike OI_SECMGR_Terminate this keeps nothing: the secure connections and debug key settings
    // return to zero too.
    secmgr = SECMGR_STATE{};
    stepEntry = 0;
}
