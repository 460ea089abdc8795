/*
 * Runs encryption on LE links, between the controller, the pairing code in SMP and one registered
 * owner that stores the keys. When the peer starts encryption, the controller's key request is
 * answered from a running pairing or passed to the owner, whose answer returns through
 * LE_Security_LongTermKeyRequestReply. When this side starts it, LE_Security_RequestEncryption
 * asks the owner for keys and LE_Security_KeysReply sends the start command. Either way,
 * encryptionState on the connection goes to pending, and the controller's event settles it before
 * SMP and the listeners are told. The listeners, the out-of-band table and the list of identity
 * keys for resolving private addresses live in g.
 */
#include "stack/le/le_security.h"

#include <cstring>

#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_init.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

// One known peer. The address is 7 bytes, type first, as everywhere here.
struct ResolvingEntry {
    OI_UINT8 identity[OI_LE_ADDR_SIZE];
    OI_UINT8 irk[16];
    // LE_Security_LookupIrk skips entries where this is not 0; address resolution uses them
    // regardless.
    OI_UINT8 okToRePair;
};

// A slot of a fixed table. inUse alone marks it as taken, and a freed slot keeps its old address.
struct OobEntry {
    OI_UINT8 address[OI_LE_ADDR_SIZE];
    OI_UINT8 inUse;
    OI_UINT8 enabled;
};

// smp and pairing hold one owner each, whose set callbacks mark them as taken, while listeners
// holds several entries packed at the front.
struct SecurityState {
    LE_SMP_CALLBACKS smp;
    LE_PAIRING_CALLBACKS pairing;
    LE_SECURITY_CALLBACKS listeners[LE_SECURITY_MAX_CALLBACKS];
    OI_UINT16 count;
    OI_UINT8 oobAll;
    OobEntry oob[LE_SECURITY_MAX_OOB_DEVICES];
    // Heap array of exactly resolvingCount entries, null when the list is empty. Changes build a
    // new array, so pointers into it end with the next change.
    ResolvingEntry* resolving;
    OI_UINT16 resolvingCount;
} g;

// What a queued failure notice carries to failedNotice.
struct FailedNotice {
    OI_HCI_CONNECTION* connection;
    OI_STATUS status;
};

bool leSupported() {
    return OI_HCI_GetLocalInfo()->leSupported;
}

// Accepts null, so the handlers below can pass on a connection that was not found.
bool isLe(const OI_HCI_CONNECTION* c) {
    return c && OI_HCI_IsLeConnection(c);
}

// Tells the listeners in the order they registered; entries without this callback are skipped.
void notifyEncryption(OI_HCI_CONNECTION* c, OI_STATUS status, OI_BOOL encrypted) {
    // A listener may unregister entries: the count is read again after each call.
    for (OI_UINT16 i = 0; i < g.count; ++i) {
        const LE_SECURITY_CALLBACKS& e = g.listeners[i];
        if (e.encryptionChanged) e.encryptionChanged(c, status, encrypted, g.smp.context);
    }
}

// Tells the controller that there is no key for its request. It leaves encryptionState alone, so a
// caller that had set a waiting state must reset it.
void negativeReply(OI_HCI_CONNECTION* c) {
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_LONG_TERM_KEY_REQUEST_NEGATIVE_REPLY, nullptr, &c->lmHandle);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "Long Term Key Request Negative Reply failed %!", s);
}

// Just a failure matters here. After a success the link stays pending until the encryption change
// event arrives.
void ltkReplyComplete(OI_STATUS status, OI_HCI_CONNECTION* c) {
    if (status == OI_OK || !isLe(c)) return;
    c->le.encryptionState = OI_HCI_LE_ENC_OFF;
    c->le.pendingKeyType = 0;
}

// 0 means no timer. The handle is cleared so that a second cancel, say on release after an answer,
// does nothing.
void cancelTimer(OI_HCI_TIMER* t) {
    if (*t) OI_Dispatch_CancelFunc(*t);
    *t = 0;
}

// The owner did not answer the key request in time, so the controller gets a refusal in its place.
void ltkRequestTimeout(OI_DISPATCH_ARG* arg) {
    OI_HCI_CONNECTION* c = Dispatch_GetArg(arg, OI_HCI_CONNECTION*);
    if (!isLe(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "This handle is not a LE connection.");
        return;
    }
    // The timer has fired; its handle must not be cancelled later.
    c->le.ltkRequestTimer = 0;
    OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Timeout waiting for the response - we rejected the request for Key length");
    negativeReply(c);
}

// Runs from the dispatcher, so the link is checked again: it may have changed since the notice was
// queued.
void failedNotice(OI_DISPATCH_ARG* arg) {
    const FailedNotice n = Dispatch_GetArg(arg, FailedNotice);
    if (!isLe(n.connection)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "This handle is not a LE connection.");
        return;
    }
    n.connection->le.keysRequestTimer = 0;
    // Reports the state the link really has: a failed attempt on a link that is still encrypted
    // says TRUE along with the error.
    notifyEncryption(n.connection, n.status, n.connection->le.encryptionState == OI_HCI_LE_ENC_ON);
}

// Queues the notice, so that listeners do not run inside the call that failed.
OI_STATUS postFailed(OI_HCI_CONNECTION* c, OI_STATUS status) {
    FailedNotice n{c, status};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, n);
    return OI_Dispatch_RegisterFunc(failedNotice, &arg, nullptr);
}

// The owner did not supply keys in time; the listeners hear OI_LE_SECURITY_TIMEOUT through the
// queue.
void keysRequestTimeout(OI_DISPATCH_ARG* arg) {
    OI_HCI_CONNECTION* c = Dispatch_GetArg(arg, OI_HCI_CONNECTION*);
    if (!isLe(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "This handle is not a LE connection.");
        return;
    }
    c->le.keysRequestTimer = 0;
    if (postFailed(c, OI_LE_SECURITY_TIMEOUT) != OI_OK)
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Failed to send the encryption failed callback");
}

// Asks the owner for the keys of a link. It is queued by LE_Security_RequestEncryption and by
// LE_Security_LongTermKeyRequestReply, and answered by LE_Security_KeysReply.
void keysRequest(OI_DISPATCH_ARG* arg) {
    OI_HCI_CONNECTION* c = Dispatch_GetArg(arg, OI_HCI_CONNECTION*);
    if (!isLe(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "This handle is not a LE connection.");
        return;
    }
    // The owner may have unregistered after the request was queued.
    if (!g.smp.keysRequest) return;
    OI_DISPATCH_ARG timerArg;
    Dispatch_SetArg(timerArg, c);
    cancelTimer(&c->le.keysRequestTimer);
    // Started before the owner is called: the owner may answer from inside the callback, and
    // LE_Security_KeysReply then finds a timer to cancel.
    OI_STATUS s = OI_Dispatch_RegisterTimedFunc(keysRequestTimeout, &timerArg, LE_SECURITY_REQUEST_TICKS,
                                                &c->le.keysRequestTimer);
    if (s != OI_OK) {
        c->le.keysRequestTimer = 0;
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to start the keys request timer %!", s);
        return;
    }
    g.smp.keysRequest(LE_Security_Address(c), g.smp.context);
}

OI_STATUS postKeysRequest(OI_HCI_CONNECTION* c) {
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, c);
    return OI_Dispatch_RegisterFunc(keysRequest, &arg, nullptr);
}

// The key in the first `length` octets (keys are least significant octet first), zeros after.
void placeKey(OI_UINT8 out[16], const OI_UINT8* key, OI_UINT8 length) {
    // A 7-byte key fills out[0] to out[6] and leaves out[7] to out[15] zero, so a shortened key
    // loses its most significant octets. The callers check that length is at most 16.
    std::memset(out, 0, 16);
    std::memcpy(out, key, length);
}

// Logs why a call is refused (a fixed text) and returns the status it is refused with.
OI_STATUS refuse(OI_STATUS status, const char* why) {
    // The text goes through "%s", so a percent sign in it is not taken as a format.
    OI_LOG_ERROR(OI_MODULE_LESMP, status, "%s", why);
    return status;
}

// Finds a link by the address in use on it, or else by its resolved identity. The fallback is
// needed because LE_Security_Address hands the owner the identity, and the owner answers with it.
OI_HCI_CONNECTION* linkOf(const OI_UINT8* address) {
    OI_HCI_CONNECTION* c = OI_HCI_LeConnectionFromAddr(address);
    if (c) return c;
    // The owner names a link by its security address: the identity of a resolved link.
    for (OI_HCI_CONNECTION* x = nullptr; OI_HCI_NextLeConnection(&x);)
        if (x->le.identityResolved && std::memcmp(x->le.identityAddress, address, OI_LE_ADDR_SIZE) == 0) return x;
    return nullptr;
}

// ---- Relays installed in SMP ----------------------------------------------------------------

void relayKeyGenerated(const OI_UINT8* address, OI_UINT8 type, const OI_BYTE* data, OI_UINT16 length) {
    // SMP holds these fixed relays, and each looks up the registered callback when it is called,
    // so SMP need not know who is registered. With nobody registered, the event is dropped.
    if (g.smp.keyGenerated) g.smp.keyGenerated(address, type, data, length, g.smp.context);
}

void relaySecurityRequest(const OI_UINT8* address, OI_UINT8 mitm) {
    if (g.pairing.securityRequest) g.pairing.securityRequest(address, mitm, g.pairing.context);
}

void relayPairingRequest(const OI_UINT8* address) {
    if (g.pairing.pairingRequest) g.pairing.pairingRequest(address, g.pairing.context);
}

// A question to the user needs an answer. With no handler to give one, the pairing is cancelled
// instead of being left to wait.
void relayUserRequest(const OI_UINT8* address, OI_UINT32 kind, const OI_BYTE* value) {
    if (g.pairing.userRequest) g.pairing.userRequest(address, kind, value, g.pairing.context);
    else LE_SMP_CancelPairingWith(address);
}

// Unlike the other relays, this one goes to the listeners, each with its own context.
void relayPairingCompleted(const OI_UINT8* address, const OI_UINT8* identity, OI_STATUS status) {
    for (OI_UINT16 i = 0; i < g.count; ++i) {
        const LE_SECURITY_CALLBACKS& e = g.listeners[i];
        if (e.pairingCompleted) e.pairingCompleted(address, identity, status, e.context);
    }
}

// Filled by position: the order must match the members of LE_SMP_HOOKS.
const LE_SMP_HOOKS kHooks = {relayKeyGenerated, relaySecurityRequest, relayPairingRequest, relayUserRequest,
                             relayPairingCompleted};

// ---- The host table's entries ---------------------------------------------------------------

OI_STATUS secRegisterCallbacks(const LE_SECURITY_CALLBACKS* entry) {
    // The entry is copied, so the caller's struct need not live on. Duplicates are not looked for:
    // an entry registered twice is called twice and takes two calls to remove.
    if (!entry) return OI_STATUS_INVALID_PARAMETERS;
    if (!leSupported()) return OI_STATUS_LE_NOT_SUPPORTED;
    if (g.count >= LE_SECURITY_MAX_CALLBACKS) {
        OI_LOG_ERROR(OI_MODULE_LESMP, OI_STATUS_NO_RESOURCES, "Too many callbacks registered.");
        return OI_STATUS_NO_RESOURCES;
    }
    g.listeners[g.count++] = *entry;
    return OI_OK;
}

// Removes the first entry with the same two functions; the context is not compared. An empty list
// is no error, but a table not found among others is.
OI_STATUS secUnregisterCallbacks(const LE_SECURITY_CALLBACKS* entry) {
    if (!leSupported() || !entry) return OI_OK;
    if (g.count == 0) {
        OI_DBGPRINT(OI_MODULE_LESMP, "No callbacks registered.");
        return OI_OK;
    }
    for (OI_UINT16 i = 0; i < g.count; ++i) {
        if (g.listeners[i].encryptionChanged != entry->encryptionChanged ||
            g.listeners[i].pairingCompleted != entry->pairingCompleted)
            continue;
        // Closes the gap and keeps the order: removing index 0 of three moves 1 to 0 and 2 to 1,
        // then clears slot 2.
        for (OI_UINT16 k = i; k + 1 < g.count; ++k) g.listeners[k] = g.listeners[k + 1];
        g.listeners[--g.count] = LE_SECURITY_CALLBACKS{};
        return OI_OK;
    }
    OI_LOG_ERROR(OI_MODULE_LESMP, OI_STATUS_INVALID_PARAMETERS, "You need to unregister the correct callbacks");
    return OI_STATUS_INVALID_PARAMETERS;
}

// The controller's encryption change event, which ends a pending attempt. The connection is
// updated first, so listeners and SMP that query the link see the new state.
void secHandleEncryptionChange(OI_STATUS status, OI_HCI_CONNECTION* c, OI_UINT8 enabled) {
    if (!isLe(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "This handle is not a LE connection.");
        return;
    }
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, status, "Failed to encrypt connection %!.", status);
        c->le.keySize = 0;
    }
    c->le.encryptionState = enabled ? OI_HCI_LE_ENC_ON : OI_HCI_LE_ENC_OFF;
    // The type noted when the key was sent now describes the link; LE_Security_IsAuthenticated
    // reads it.
    c->le.keyTypeInUse = c->le.pendingKeyType;
    // Only a link that was encrypted has shown that its keys are good.
    if (status == OI_OK && enabled) c->le.keysPresent = 1;
    // SMP is called twice: here to note the state before the listeners run, and below to carry on
    // once they have been told.
    LE_SMP_SetLinkEncrypted(c, status, c->le.encryptionState);
    notifyEncryption(c, status, enabled ? TRUE : FALSE);
    LE_SMP_EncryptionChanged(c, status, c->le.encryptionState);
}

// An already encrypted link that is encrypted again reports a key refresh instead of an encryption
// change. On success the steps and their order match secHandleEncryptionChange, with the new key's
// type taken into use.
void secHandleKeyRefresh(OI_STATUS status, OI_HCI_CONNECTION* c) {
    if (!isLe(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "This handle is not a LE connection.");
        return;
    }
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, status, "Failed to refresh connection %!.", status);
        c->le.encryptionState = OI_HCI_LE_ENC_OFF;
        return;
    }
    c->le.encryptionState = OI_HCI_LE_ENC_ON;
    c->le.keyTypeInUse = c->le.pendingKeyType;
    LE_SMP_SetLinkEncrypted(c, OI_OK, c->le.encryptionState);
    notifyEncryption(c, OI_OK, TRUE);
    LE_SMP_EncryptionChanged(c, OI_OK, c->le.encryptionState);
}

// Pending and waiting for a key both count as not encrypted.
OI_BOOL secIsEncrypted(OI_HCI_CONNECTION* c) {
    if (!isLe(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Invalid LE connection handle 0x%x", c ? c->lmHandle : 0);
        return FALSE;
    }
    return c->le.encryptionState == OI_HCI_LE_ENC_ON;
}

// The second argument has no effect on the answer.
OI_BOOL secHasAuthenticatedKey(OI_HCI_CONNECTION* c, OI_UINT8) {
    return LE_Security_IsAuthenticated(c);
}

OI_BOOL secIsPaired(OI_HCI_CONNECTION* c) {
    return LE_Security_HasKeys(c);
}

// The size has meaning just while the link is encrypted, so any other state gets
// OI_LE_SECURITY_NOT_ENCRYPTED.
OI_STATUS secGetKeySize(OI_HCI_CONNECTION* c, OI_UINT8* size) {
    if (!isLe(c)) return OI_DEVMGR_NO_SUCH_CONNECTION;
    if (c->le.encryptionState != OI_HCI_LE_ENC_ON) return OI_LE_SECURITY_NOT_ENCRYPTED;
    if (!size) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    *size = c->le.keySize;
    return OI_OK;
}

// A pairing object may exist while idle, so its state is checked as well as the pointer.
OI_BOOL secLinkIsPairing(OI_HCI_CONNECTION* c) {
    if (!isLe(c)) {
        OI_DBGPRINT(OI_MODULE_LESMP, "This command is only available to LE devices.");
        return FALSE;
    }
    return c->le.smpPairing && c->le.smpPairing->state != SMP_STATE_IDLE ? TRUE : FALSE;
}

OI_STATUS secStartPairing(OI_HCI_CONNECTION* c, OI_UINT8 bonding) {
    return LE_SMP_StartPairing(c, bonding);
}

// Compares the type byte too: the same six bytes as a public and as a random address are two
// different addresses.
bool sameAddress(const OI_UINT8* a, const OI_UINT8* b) {
    return std::memcmp(a, b, OI_LE_ADDR_SIZE) == 0;
}

// address[1] is the most significant byte: 0x5A & 0xC0 is 0x40 and passes, 0xC3 & 0xC0 is 0xC0 and
// does not.
bool resolvable(const OI_UINT8* address) {
    // Random (type 1) with the top two bits 01: static random addresses (11) hold no hash.
    return address[0] == 1 && (address[1] & 0xC0) == 0x40;
}

}  // namespace

// The name under which the owner and linkOf know a link. The pointer leads into the connection,
// which must not be null and must outlive its use.
const OI_UINT8* LE_Security_Address(const OI_HCI_CONNECTION* c) {
    return c->le.identityResolved ? c->le.identityAddress : c->le.leAddress;
}

// The peer has started encryption and the controller wants the key. A running pairing answers at
// once if it has one; otherwise the owner is asked and its reply comes later.
void LE_Security_HandleLtkRequest(OI_UINT16 lmHandle, const OI_UINT8* rand, OI_UINT16 ediv) {
    OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(lmHandle);
    if (!c) return;
    if (!isLe(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "This handle is not a LE connection, ignoring");
        return;
    }
    static const OI_UINT8 kZero[8] = {};
    // Keys made by a pairing in progress are requested with a zero EDIV and Rand. Other values
    // name a stored legacy key, which is the owner's business.
    if (ediv == 0 && rand && std::memcmp(rand, kZero, 8) == 0 && LE_SMP_IsPairingWith(c->le.leAddress)) {
        OI_UINT8 key[16];
        OI_UINT8 type = 0;
        if (LE_SMP_GetPairingKey(c, key, &type)) {
            OI_STATUS s =
                OI_HCI_SendCommand(OI_HCI_CMD_LE_LTK_REQUEST_REPLY, ltkReplyComplete, &c->lmHandle, key);
            // The key is wiped from the stack as soon as the command has been handed over.
            std::memset(key, 0, sizeof key);
            if (s == OI_OK) {
                c->le.pendingKeyType = type;
                c->le.encryptionState = OI_HCI_LE_ENC_PEND;
            }
            return;
        }
        // The pairing has no key yet (our Security Request waits, for one): a master that
        // encrypts now uses a stored Secure Connections key, which only the owner has.
        OI_DBGPRINT(OI_MODULE_LESMP, "No pairing key yet for handle 0x%x: the stored keys answer", c->lmHandle);
    }
    // With no owner there is nobody to find a stored key, so the controller is refused right away.
    if (!g.smp.keyRequest) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Something went wrong - we rejected the request for Key length");
        negativeReply(c);
        return;
    }
    // A missing Rand reaches the owner as eight zeros, not as a null pointer.
    OI_UINT8 r[8] = {};
    if (rand) std::memcpy(r, rand, 8);
    g.smp.keyRequest(LE_Security_Address(c), r, ediv, g.smp.context);
    // The owner has 500 s; its answer cancels the timer.
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, c);
    // A newer request replaces the deadline of an earlier one.
    cancelTimer(&c->le.ltkRequestTimer);
    OI_STATUS s =
        OI_Dispatch_RegisterTimedFunc(ltkRequestTimeout, &arg, LE_SECURITY_REQUEST_TICKS, &c->le.ltkRequestTimer);
    if (s != OI_OK) {
        c->le.ltkRequestTimer = 0;
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to start the key request timer %!", s);
    }
}

// The controller refused the start command, so no encryption change event will settle the pending
// state.
void LE_Security_StartEncryptionFailed(OI_UINT16 lmHandle, OI_STATUS status) {
    OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(lmHandle);
    if (!c) return;
    OI_LOG_ERROR(OI_MODULE_LESMP, status, "LE Start Encryption failed %!", status);
    // The link is no longer starting encryption: a later attempt must not find it busy.
    if (c->le.encryptionState == OI_HCI_LE_ENC_PEND) c->le.encryptionState = OI_HCI_LE_ENC_OFF;
    c->le.pendingKeyType = 0;
    // Listeners must hear a failure, so an OI_OK status is replaced by OI_STATUS_INTERNAL_ERROR.
    notifyEncryption(c, status == OI_OK ? OI_STATUS_INTERNAL_ERROR : status,
                     c->le.encryptionState == OI_HCI_LE_ENC_ON);
}

// Called when a link goes away, also as the host table's cancelPendingProcedure. Both timers carry
// the connection pointer, so they must be cancelled before the connection is gone.
OI_STATUS LE_Security_LinkReleased(OI_HCI_CONNECTION* c) {
    if (!c || c->kind != OI_HCI_CONN_LE) return OI_STATUS_NOT_CONNECTED;
    cancelTimer(&c->le.ltkRequestTimer);
    cancelTimer(&c->le.keysRequestTimer);
    LE_SMP_LinkReleased(c);
    return OI_OK;
}

// Makes the caller the one owner of the keys and connects SMP to the relays through kHooks.
OI_STATUS LE_Security_RegisterSmpCallbacks(const LE_SMP_CALLBACKS* table, OI_UINT8 inputCapabilities,
                                           OI_UINT8 outputCapabilities, OI_UINT8 secureConnections,
                                           OI_UINT8 secureConnectionsOnly) {
    OI_InitFlags_Set(OI_MODULE_LESMP, TRUE);
    if (!leSupported()) {
        OI_LOG_ERROR(OI_MODULE_LESMP, OI_STATUS_LE_NOT_SUPPORTED, "LE not supported, can't register SMP.");
        return OI_STATUS_LE_NOT_SUPPORTED;
    }
    if (!table) return OI_STATUS_INVALID_PARAMETERS;
    // Any of the three callbacks marks the place as taken; the owner must unregister before
    // another can come.
    if (g.smp.keyRequest || g.smp.keysRequest || g.smp.keyGenerated) {
        OI_LOG_ERROR(OI_MODULE_LESMP, OI_STATUS_ALREADY_REGISTERED,
                     "Someone is already listening for LE security events.");
        return OI_STATUS_ALREADY_REGISTERED;
    }
    g.smp = *table;
    return LE_SMP_Register(&kHooks, inputCapabilities, outputCapabilities, secureConnections, secureConnectionsOnly);
}

// The table must carry the same three functions as the registered one, so that one user cannot
// remove another's registration by mistake.
OI_STATUS LE_Security_UnregisterSmpCallbacks(const LE_SMP_CALLBACKS* table) {
    if (!leSupported()) return OI_OK;
    if (!table || table->keyRequest != g.smp.keyRequest || table->keysRequest != g.smp.keysRequest ||
        table->keyGenerated != g.smp.keyGenerated) {
        OI_LOG_ERROR(OI_MODULE_LESMP, OI_STATUS_INVALID_PARAMETERS, "You need to unregister the correct callbacks");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // If SMP does not let go, both callback tables stay and its status is returned, so the owner
    // can try again.
    const OI_STATUS s = LE_SMP_Deregister();
    if (s == OI_OK) {
        // The stack's own listeners (LE GAP, L2CAP, ATT) stay: they outlive the owner.
        g.smp = LE_SMP_CALLBACKS{};
        g.pairing = LE_PAIRING_CALLBACKS{};
    }
    LE_Security_ClearResolvingList();
    OI_InitFlags_Set(OI_MODULE_LESMP, FALSE);
    return s;
}

// Works by allowing or forbidding Secure Connections in SMP: LE_Security_DeriveLinkKeyForAddress
// derives a link key from no other kind of LTK.
void LE_Security_SetCrossTransportKeyDerivation(OI_BOOL enabled) {
    LE_SMP_SetSecureConnectionsAllowed(enabled ? 1 : 0);
}

// Computes a BR/EDR link key from a stored LTK. It needs the local LTK to be present and of a
// Secure Connections type; a legacy key gives OI_STATUS_NOT_IMPLEMENTED.
OI_STATUS LE_Security_DeriveLinkKeyForAddress(OI_UINT8* linkKey, OI_UINT8* ltkType, const LE_SECURITY_KEYS* keys) {
    if (!ltkType) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "*ltkType cannot be NULL");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (!keys) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "*keys cannot be NULL");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (!linkKey) return OI_STATUS_INVALID_PARAMETERS;
    if (!(keys->presence & LE_KEYS_LOCAL_LTK) ||
        (keys->localLtkType != LE_KEY_SC_UNAUTHENTICATED && keys->localLtkType != LE_KEY_SC_AUTHENTICATED))
        return OI_STATUS_NOT_IMPLEMENTED;
    *ltkType = keys->localLtkType;
    // The key type has been written by now, so it is set even when the derivation fails.
    return LE_SMP_DeriveLinkKey(keys->localLtk, keys->localLtkSize, linkKey, keys->deriveLKLTK == 2 ? TRUE : FALSE);
}

// Registers the one handler of pairing questions, apart from the key owner. Without it,
// relayUserRequest cancels pairings that need the user.
OI_STATUS LE_Security_RegisterPairingCallbacks(const LE_PAIRING_CALLBACKS* table) {
    if (!leSupported()) return OI_STATUS_LE_NOT_SUPPORTED;
    if (!table) return OI_STATUS_INVALID_PARAMETERS;
    if (g.pairing.securityRequest || g.pairing.pairingRequest || g.pairing.userRequest) {
        OI_LOG_ERROR(OI_MODULE_LESMP, OI_STATUS_ALREADY_REGISTERED, "Someone is already listening for LE pairing events.");
        return OI_STATUS_ALREADY_REGISTERED;
    }
    g.pairing = *table;
    return OI_OK;
}

// The table must match the registered one. Once a successful LE_Security_UnregisterSmpCallbacks
// has cleared the pairing callbacks as well, a table with any callback set no longer matches and
// is refused.
OI_STATUS LE_Security_UnregisterPairingCallbacks(const LE_PAIRING_CALLBACKS* table) {
    if (!leSupported()) return OI_OK;
    if (!table || table->securityRequest != g.pairing.securityRequest ||
        table->pairingRequest != g.pairing.pairingRequest || table->userRequest != g.pairing.userRequest) {
        OI_LOG_ERROR(OI_MODULE_LESMP, OI_STATUS_INVALID_PARAMETERS, "You need to unregister the correct callbacks");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    g.pairing = LE_PAIRING_CALLBACKS{};
    return OI_OK;
}

// The owner's answer to keyRequest. Size 0 means no key and refuses the request, a legacy type has
// its LTK computed again from Rand and EDIV, and a Secure Connections type makes the owner supply
// the stored key in a second round.
OI_STATUS LE_Security_LongTermKeyRequestReply(const OI_UINT8* address, const OI_UINT8* rand, OI_UINT16 ediv,
                                              OI_UINT8 keySize, OI_UINT8 keyType) {
    if (!address) return refuse(OI_STATUS_INVALID_PARAMETERS, "Invalid address");
    if (!rand) return refuse(OI_STATUS_INVALID_PARAMETERS, "randomNumber cannot be NULL");
    OI_HCI_CONNECTION* c = linkOf(address);
    if (!c) return OI_STATUS_NOT_CONNECTED;
    // The owner has answered, so the timeout must not send a second reply to the controller.
    cancelTimer(&c->le.ltkRequestTimer);
    if (keySize == 0) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Keysize=0 - no key present");
        negativeReply(c);
        return OI_OK;
    }
    if (keyType <= LE_KEY_LEGACY_AUTHENTICATED) {
        OI_UINT8 key[16];
        OI_STATUS s = LE_SMP_RegenerateLtk(rand, ediv, key);
        if (s != OI_OK) return s;
        s = LE_LongTermKeyReply(LE_Security_Address(c), key, keySize, keyType);
        std::memset(key, 0, sizeof key);
        // A key that cannot be sent, for instance because its size is out of range, still needs an
        // answer to the controller.
        if (s != OI_OK) negativeReply(c);
        return OI_OK;
    }
    if (!g.smp.keysRequest) {
        negativeReply(c);
        return OI_OK;
    }
    OI_STATUS s = postKeysRequest(c);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "OI_Dispatch_RegisterTimedFunc failed to set key len request timeout %!", s);
        negativeReply(c);
        return s;
    }
    // Makes LE_SMP_EncryptWithKeys use the coming keys to answer the controller instead of
    // starting encryption. It is set once the request is queued.
    c->le.encryptionState = OI_HCI_LE_ENC_WAIT_LTK;
    return OI_OK;
}

// Picks the key and the direction. A link waiting for an LTK gets its answer, any other link
// starts encryption itself. Neither argument is checked for null here; LE_Security_KeysReply does
// that before it calls.
OI_STATUS LE_SMP_EncryptWithKeys(OI_HCI_CONNECTION* c, const LE_SECURITY_KEYS* keys) {
    const bool localLtk = (keys->presence & LE_KEYS_LOCAL_LTK) != 0;
    if (c->le.encryptionState == OI_HCI_LE_ENC_WAIT_LTK) {
        if (!localLtk) {
            // The controller still waits for an answer.
            negativeReply(c);
            c->le.encryptionState = OI_HCI_LE_ENC_OFF;
            return OI_LE_SECURITY_NO_KEY;
        }
        const OI_STATUS s = LE_LongTermKeyReply(LE_Security_Address(c), keys->localLtk, keys->localLtkSize,
                                                keys->localLtkType);
        // The controller must not be left waiting: it is refused and the link returns to the off
        // state.
        if (s != OI_OK) {
            negativeReply(c);
            c->le.encryptionState = OI_HCI_LE_ENC_OFF;
        }
        return s;
    }
    // In Secure Connections both sides hold the same LTK, so the local one also serves to start
    // encryption, with zero Rand and EDIV.
    if (localLtk && keys->localLtkType >= LE_KEY_SC_UNAUTHENTICATED) {
        static const OI_UINT8 kZeroRand[8] = {};
        return LE_Security_StartEncryption(c, kZeroRand, 0, keys->localLtk, keys->localLtkSize, keys->localLtkType);
    }
    // A legacy key was handed out by the peer, which finds it again by EDIV and Rand, so all three
    // parts are needed.
    const OI_UINT16 peer = LE_KEYS_PEER_LTK | LE_KEYS_PEER_EDIV | LE_KEYS_PEER_RAND;
    if ((keys->presence & peer) == peer) return LE_Security_EncryptWithKeys(c, keys);
    return OI_LE_SECURITY_NO_KEY;
}

// The owner's answer to keysRequest. It notes whether the link has keys, stops the timer and puts
// the keys to use; a failure reaches the listeners as well as the caller.
OI_STATUS LE_Security_KeysReply(const OI_UINT8* address, const LE_SECURITY_KEYS* keys) {
    if (!address) return refuse(OI_STATUS_INVALID_PARAMETERS, "Invalid address");
    if (!keys) return refuse(OI_STATUS_INVALID_PARAMETERS, "*keys cannot be NULL");
    OI_HCI_CONNECTION* c = linkOf(address);
    if (!c) {
        // address + 1 steps over the type byte to the six bytes that are printed.
        OI_LOG_ERROR(OI_MODULE_LESMP, OI_STATUS_NOT_CONNECTED, "Connection to %: is no longer valid. Ignoring.",
                     address + 1);
        return OI_STATUS_NOT_CONNECTED;
    }
    const OI_UINT16 p = keys->presence;
    if (((p & LE_KEYS_LOCAL_LTK) && keys->localLtkType >= LE_KEY_SC_UNAUTHENTICATED) ||
        ((p & LE_KEYS_PEER_LTK) && keys->localLtkType <= LE_KEY_LEGACY_AUTHENTICATED) ||
        (p & (LE_KEYS_PEER_EDIV | LE_KEYS_PEER_RAND)))
        c->le.keysPresent = 1;
    cancelTimer(&c->le.keysRequestTimer);
    const OI_STATUS s = LE_SMP_EncryptWithKeys(c, keys);
    if (s == OI_OK) return OI_OK;
    // Listeners hear OI_LE_SECURITY_NO_KEY whatever went wrong, while the caller gets the exact
    // status.
    if (postFailed(c, OI_LE_SECURITY_NO_KEY) != OI_OK) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Failed to send the encryption failed callback");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    return s;
}

// Passes the owner's decision on a peer's security request to SMP. The keys are required even when
// accept is 0.
OI_STATUS LE_Security_SecurityRequestReply(const OI_UINT8* address, OI_UINT8 accept, const LE_SECURITY_KEYS* keys) {
    if (!address) return refuse(OI_STATUS_INVALID_PARAMETERS, "Invalid address");
    if (!keys) return refuse(OI_STATUS_INVALID_PARAMETERS, "*keys cannot be NULL");
    OI_HCI_CONNECTION* c = linkOf(address);
    if (!c) return OI_STATUS_NOT_CONNECTED;
    return LE_SMP_SecurityRequestReply(c, accept, keys);
}

// The counterpart for a pairing request: accept and authReq go to SMP unchanged for the link found
// by address.
OI_STATUS LE_Security_PairingRequestReply(const OI_UINT8* address, OI_UINT8 accept, OI_UINT8 authReq) {
    if (!address) return refuse(OI_STATUS_INVALID_PARAMETERS, "Invalid address");
    OI_HCI_CONNECTION* c = linkOf(address);
    if (!c) return OI_STATUS_NOT_CONNECTED;
    return LE_SMP_PairingRequestReply(c, accept, authReq);
}

// Answers the controller's LTK request with the given key. The owner's replies end here, both for
// a recomputed legacy key and for stored keys.
OI_STATUS LE_LongTermKeyReply(const OI_UINT8* address, const OI_UINT8* key, OI_UINT8 length, OI_UINT8 keyType) {
    if (!address) return refuse(OI_STATUS_INVALID_PARAMETERS, "Invalid address");
    if (!key) return refuse(OI_STATUS_INVALID_PARAMETERS, "Invalid *key specified");
    OI_HCI_CONNECTION* c = linkOf(address);
    if (!c) return refuse(OI_DEVMGR_NO_SUCH_CONNECTION, "This handle is not a LE connection.");
    // Refuses keys that are too short as well as too long. The upper limit also keeps placeKey
    // within its 16 bytes.
    if (length < LE_SECURITY_MIN_KEY_SIZE || length > 16) {
        OI_LOG_ERROR(OI_MODULE_LESMP, OI_STATUS_INVALID_PARAMETERS, "LTK length is too big : %d.", length);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_UINT8 field[16];
    placeKey(field, key, length);
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_LTK_REQUEST_REPLY, ltkReplyComplete, &c->lmHandle, field);
    std::memset(field, 0, sizeof field);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not send long term key response %!.", s);
        c->le.keySize = 0;
        return s;
    }
    // The link becomes pending after the command has gone out. The key type stays in
    // pendingKeyType until the controller confirms encryption.
    c->le.keySize = length;
    c->le.pendingKeyType = keyType;
    c->le.encryptionState = OI_HCI_LE_ENC_PEND;
    return OI_OK;
}

// Starts encryption from this side with a given key. OI_OK means that the command went out; the
// result comes as an event, or through LE_Security_StartEncryptionFailed if the controller refuses
// it.
OI_STATUS LE_Security_StartEncryption(OI_HCI_CONNECTION* c, const OI_UINT8* rand, OI_UINT16 ediv,
                                      const OI_UINT8* key, OI_UINT8 length, OI_UINT8 keyType) {
    if (!rand) return refuse(OI_STATUS_INVALID_PARAMETERS, "*randomNumber cannot be NULL");
    if (!key) return refuse(OI_STATUS_INVALID_PARAMETERS, "*key cannot be NULL");
    if (!isLe(c)) return refuse(OI_DEVMGR_NO_SUCH_CONNECTION, "This handle is not a LE connection.");
    // One attempt at a time: a second one would overwrite the size and type noted for the first.
    if (c->le.encryptionState == OI_HCI_LE_ENC_PEND) return OI_BUSY_FAIL;
    // No key at all, or one shorter than the Core allows, is never handed to the controller.
    if (length < LE_SECURITY_MIN_KEY_SIZE || length > 16) {
        OI_LOG_ERROR(OI_MODULE_LESMP, OI_STATUS_INVALID_PARAMETERS, "LTK length is too big : %d.", length);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_UINT8 field[16];
    placeKey(field, key, length);
    OI_UINT8 r[8];
    std::memcpy(r, rand, 8);
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_LE_START_ENCRYPTION, &c->lmHandle, r, ediv, field);
    std::memset(field, 0, sizeof field);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not start the encryption on the LE link %!.", s);
        return s;
    }
    // Noted after a successful send, so a command that did not go out leaves the link's state as
    // it was.
    c->le.keySize = length;
    c->le.encryptionState = OI_HCI_LE_ENC_PEND;
    c->le.pendingKeyType = keyType;
    return OI_OK;
}

// Starts encryption with a legacy key the peer handed out, which needs its LTK, EDIV and Rand
// together. A busy link is reported before the keys are examined.
OI_STATUS LE_Security_EncryptWithKeys(OI_HCI_CONNECTION* c, const LE_SECURITY_KEYS* keys) {
    if (!keys) return refuse(OI_STATUS_INVALID_PARAMETERS, "*keys cannot be NULL");
    if (!isLe(c)) return refuse(OI_DEVMGR_NO_SUCH_CONNECTION, "This handle is not a LE connection.");
    if (c->le.encryptionState == OI_HCI_LE_ENC_PEND) return OI_BUSY_FAIL;
    const OI_UINT16 need = LE_KEYS_PEER_LTK | LE_KEYS_PEER_EDIV | LE_KEYS_PEER_RAND;
    if ((keys->presence & need) != need) return refuse(OI_STATUS_INVALID_PARAMETERS, "Missing keys");
    return LE_Security_StartEncryption(c, keys->peerRand, keys->peerEdiv, keys->peerLtk, keys->peerLtkSize,
                                       keys->peerLtkType);
}

// Asks for encryption without having the keys at hand. OI_OK means that the request to the owner
// is queued; the outcome arrives at the listeners' encryptionChanged.
OI_STATUS LE_Security_RequestEncryption(OI_HCI_CONNECTION* c) {
    if (!isLe(c)) return refuse(OI_DEVMGR_NO_SUCH_CONNECTION, "This handle is not a LE connection.");
    if (c->le.encryptionState == OI_HCI_LE_ENC_PEND) return OI_BUSY_FAIL;
    if (!g.smp.keysRequest) {
        OI_DBGPRINT(OI_MODULE_LESMP, "No callbacks defined");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (postKeysRequest(c) != OI_OK)
        return refuse(OI_STATUS_INVALID_PARAMETERS, "Failed to send key request callback");
    return OI_OK;
}

// True while the link is encrypted with a key whose type has its lowest bit set, the mark of an
// authenticated key. Without a registered keysRequest the answer is FALSE.
OI_BOOL LE_Security_IsAuthenticated(OI_HCI_CONNECTION* c) {
    if (!isLe(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Invalid LE connection handle 0x%x", c ? c->lmHandle : 0);
        return FALSE;
    }
    if (c->le.encryptionState != OI_HCI_LE_ENC_ON) return FALSE;
    if (!g.smp.keysRequest) {
        OI_DBGPRINT(OI_MODULE_LESMP, "No callbacks defined");
        return FALSE;
    }
    return (c->le.keyTypeInUse & 1) ? TRUE : FALSE;
}

// Keys count as present once the owner has supplied suitable ones in LE_Security_KeysReply or the
// link has been encrypted successfully.
OI_BOOL LE_Security_HasKeys(OI_HCI_CONNECTION* c) {
    if (!isLe(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Invalid LE connection handle 0x%x", c ? c->lmHandle : 0);
        return FALSE;
    }
    return c->le.keysPresent ? TRUE : FALSE;
}

// A null address sets the flag for all devices, any other address changes the table. Enabling a
// listed address again changes nothing, and disabling one that is not listed returns OI_OK.
OI_STATUS LE_Security_SetOobPairing(const OI_UINT8* address, OI_UINT8 enable) {
    if (!address) {
        g.oobAll = enable;
        return OI_OK;
    }
    if (enable) {
        for (const OobEntry& e : g.oob)
            if (e.inUse && sameAddress(e.address, address)) return OI_OK;
        for (OobEntry& e : g.oob) {
            if (e.inUse) continue;
            std::memcpy(e.address, address, OI_LE_ADDR_SIZE);
            e.inUse = 1;
            e.enabled = 1;
            return OI_OK;
        }
        // The table has a fixed size; entries must be disabled to make room.
        return OI_STATUS_NO_RESOURCES;
    }
    for (OobEntry& e : g.oob) {
        if (e.inUse && sameAddress(e.address, address)) {
            e.inUse = 0;
            break;
        }
    }
    return OI_OK;
}

// The flag for all devices outweighs the table. A peer may be known by two addresses, and an entry
// for either one counts.
OI_BOOL LE_Security_IsOobEnabled(const OI_UINT8* address, const OI_UINT8* second) {
    if (!address) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Invalid address, checking global OOB flag");
        return g.oobAll ? TRUE : FALSE;
    }
    if (g.oobAll) return TRUE;
    for (const OobEntry& e : g.oob)
        if (e.inUse && (sameAddress(e.address, address) || (second && sameAddress(e.address, second))))
            return e.enabled ? TRUE : FALSE;
    return FALSE;
}

// Adds a peer or replaces its entry, which moves to the end: with A, B, C listed, adding B keeps
// 2, allocates 3 and gives A, C, B with the new key.
OI_STATUS LE_Security_AddToResolvingList(const OI_UINT8* identity, const OI_UINT8* irk, OI_UINT8 okToRePair) {
    if (!identity || !irk) return OI_STATUS_INVALID_PARAMETERS;
    OI_UINT16 keep = 0;
    for (OI_UINT16 i = 0; i < g.resolvingCount; ++i) {
        if (sameAddress(g.resolving[i].identity, identity)) {
            OI_DBGPRINT(OI_MODULE_LESMP, "Found a dup instance of  %: at index %d, trying to remove it.",
                        identity + 1, i);
        } else {
            ++keep;
        }
    }
    // The new array is complete before the old one is freed, so a failed allocation loses nothing.
    auto* fresh = static_cast<ResolvingEntry*>(OI_Malloc(sizeof(ResolvingEntry) * (keep + 1)));
    // Without memory the old list stays as it was.
    if (!fresh) return OI_STATUS_OUT_OF_MEMORY;
    OI_UINT16 n = 0;
    for (OI_UINT16 i = 0; i < g.resolvingCount; ++i)
        if (!sameAddress(g.resolving[i].identity, identity)) fresh[n++] = g.resolving[i];
    std::memcpy(fresh[n].identity, identity, OI_LE_ADDR_SIZE);
    std::memcpy(fresh[n].irk, irk, 16);
    fresh[n].okToRePair = okToRePair;
    OI_Free(g.resolving);
    g.resolving = fresh;
    g.resolvingCount = static_cast<OI_UINT16>(n + 1);
    return OI_OK;
}

// Builds a shorter array without the peer; if memory runs out, the list stays unchanged. Removing
// the last entry leaves a null array.
OI_STATUS LE_Security_RemoveFromResolvingList(const OI_UINT8* identity) {
    if (!identity) return OI_STATUS_INVALID_PARAMETERS;
    OI_UINT16 keep = 0;
    for (OI_UINT16 i = 0; i < g.resolvingCount; ++i) keep += !sameAddress(g.resolving[i].identity, identity);
    // Nothing matched, which also covers an empty list: 0 kept of 0.
    if (keep == g.resolvingCount) return OI_STATUS_NOT_FOUND;
    ResolvingEntry* fresh = nullptr;
    if (keep) {
        fresh = static_cast<ResolvingEntry*>(OI_Malloc(sizeof(ResolvingEntry) * keep));
        if (!fresh) return OI_STATUS_OUT_OF_MEMORY;
        OI_UINT16 n = 0;
        for (OI_UINT16 i = 0; i < g.resolvingCount; ++i)
            if (!sameAddress(g.resolving[i].identity, identity)) fresh[n++] = g.resolving[i];
    }
    // The old array holds identity keys, so it is overwritten before the memory goes back.
    std::memset(g.resolving, 0, sizeof(ResolvingEntry) * g.resolvingCount);
    OI_Free(g.resolving);
    g.resolving = fresh;
    g.resolvingCount = keep;
    return OI_OK;
}

// Wipes the keys before freeing them. The null check keeps memset away from an empty list, and a
// second call changes nothing.
void LE_Security_ClearResolvingList(void) {
    if (g.resolving) std::memset(g.resolving, 0, sizeof(ResolvingEntry) * g.resolvingCount);
    OI_Free(g.resolving);
    g.resolving = nullptr;
    g.resolvingCount = 0;
}

OI_UINT16 LE_Security_ResolvingListCount(void) {
    return g.resolvingCount;
}

// The returned pointer leads into the list and ends with the next add, remove or clear.
const OI_UINT8* LE_Security_LookupIrk(const OI_UINT8* identity) {
    if (!identity) return nullptr;
    for (OI_UINT16 i = 0; i < g.resolvingCount; ++i)
        if (sameAddress(g.resolving[i].identity, identity) && g.resolving[i].okToRePair == 0)
            return g.resolving[i].irk;
    return nullptr;
}

// Tries each stored key until one matches. No match is still OI_OK with *found FALSE and identity
// untouched, so callers must check both.
OI_STATUS LE_Security_ResolveAddress(const OI_UINT8* address, OI_UINT8* identity, OI_BOOL* found) {
    if (!address || !identity || !found)
        return refuse(OI_STATUS_INVALID_PARAMETERS, "Invalid parameter pointer specified");
    *found = FALSE;
    if (!resolvable(address)) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Cannot resolve a non-resolvable address.");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    for (OI_UINT16 i = 0; i < g.resolvingCount; ++i) {
        if (LE_Security_ResolveAddressWithIrk(address, g.resolving[i].irk)) {
            std::memcpy(identity, g.resolving[i].identity, OI_LE_ADDR_SIZE);
            *found = TRUE;
            break;
        }
    }
    return OI_OK;
}

// Of the six address bytes, the first three are a random part and the last three its hash under
// the peer's key. The hash is computed again from address + 1 and compared with address + 4.
OI_BOOL LE_Security_ResolveAddressWithIrk(const OI_UINT8* address, const OI_UINT8* irk) {
    if (!address || !irk) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Invalid parameters.");
        return FALSE;
    }
    if (address[0] != 1) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Can't resolve a public address.");
        return FALSE;
    }
    if ((address[1] & 0xC0) != 0x40) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Can only resolve a random resolvable address. MSB is %x", address[1]);
        return FALSE;
    }
    OI_BYTE hash[3];
    if (LE_SMP_Crypto_ah(irk, address + 1, hash) != OI_OK) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Unable to resolve address.");
        return FALSE;
    }
    // The hash has 24 bits, so a foreign address matches by chance about once in 16.7 million
    // tries.
    return std::memcmp(hash, address + 4, 3) == 0 ? TRUE : FALSE;
}

OI_BOOL LE_Security_IsPairingWith(const OI_UINT8 address[7]) {
    return LE_SMP_IsPairingWith(address);
}

// The registrations go too: the owner and the listeners must register again afterwards.
void LE_Security_ResetAll(void) {
    // The memory zone goes with the stack: nothing is freed here.
    g = SecurityState{};
}

// Puts the functions above into the host's service table, through which callers outside this layer
// reach them. The other members of the table are left alone.
void LE_Security_FillHost(LE_HOST_SERVICES* services) {
    services->securityRegisterCallbacks = secRegisterCallbacks;
    services->securityUnregisterCallbacks = secUnregisterCallbacks;
    services->securityHandleEncryptionChange = secHandleEncryptionChange;
    services->securityHandleKeyRefresh = secHandleKeyRefresh;
    services->cancelPendingProcedure = LE_Security_LinkReleased;
    services->securityLinkIsPairing = secLinkIsPairing;
    services->securityStartPairing = secStartPairing;
    services->securityIsEncrypted = secIsEncrypted;
    services->securityHasAuthenticatedKey = secHasAuthenticatedKey;
    services->securityIsPaired = secIsPaired;
    services->securityGetKeySize = secGetKeySize;
}
