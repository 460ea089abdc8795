#include "stack/le/le_smp.h"

#include "stack/le/le_smp_internal.h"

#include <cstring>

#include "stack/classic/devmgr.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/sar.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_security.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"

using namespace le_smp;

namespace {

struct SmpState {
    LE_SMP_HOOKS hooks;
    OI_L2CAP_CHANNEL* channel;
    OI_UINT8 ioCapability = 3;
    OI_UINT8 secureConnections;
    OI_UINT8 secureConnectionsOnly;
    OI_UINT8 secureConnectionsAllowed = 0;  // cross-transport derivation: off until the owner allows it
    OI_UINT8 secureConnectionsSupported;
    OI_UINT8 localKeyDist = 0xFF;
    OI_UINT8 remoteKeyDist = 0xFF;
    OI_UINT8 ir[16], irk[16], er[16], dhk[16];
} g;

OI_UINT8 dist(OI_UINT8 bits) {
    return bits == 0xFF ? 3 : bits;
}

bool rootKeysSet() {
    return !allZero(g.ir, 16) && !allZero(g.er, 16);
}

LE_SMP_PAIRING_RECORD* recordOf(const OI_HCI_CONNECTION* c) {
    return c->le.smpPairing;
}

LE_SMP_PAIRING_RECORD* allocRecord(OI_HCI_CONNECTION* c) {
    if (c->le.smpPairing) return nullptr;
    auto* r = static_cast<LE_SMP_PAIRING_RECORD*>(OI_Calloc(sizeof(LE_SMP_PAIRING_RECORD)));
    if (!r) return nullptr;
    r->connection = c;
    c->le.smpPairing = r;
    LE_GAP_HoldConnection(c);
    // The link's receive buffer starts smaller than a Pairing Public Key: grow it to the
    // largest fixed-channel MTU, SMP's 65 among them.
    const OI_STATUS s = OI_Sar_SetMTU(c);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not grow the receive buffer %!", s);
    return r;
}

const OI_UINT8* identityOf(const OI_HCI_CONNECTION* c) {
    return c->le.identityResolved ? c->le.identityAddress : nullptr;
}

OI_BOOL oobFor(const OI_HCI_CONNECTION* c) {
    return LE_Security_IsOobEnabled(c->le.leAddress, identityOf(c));
}

OI_UINT8 bondingFlags() {
    return LE_GAP_IsBondable() ? 1 : 0;
}

void timeout(OI_DISPATCH_ARG* arg) {
    OI_HCI_CONNECTION* c = Dispatch_GetArg(arg, OI_HCI_CONNECTION*);
    OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "LE SMP timeout for handle 0x%x.", isLe(c) ? c->lmHandle : 0);
    if (!isLe(c)) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Handle is not valid anymore, probably disconnected. Ignoring.");
        return;
    }
    LE_SMP_PAIRING_RECORD* r = recordOf(c);
    if (!r) {
        OI_DBGPRINT(OI_MODULE_LESMP, "No pairing entry for handle 0x%x", c->lmHandle);
        return;
    }
    r->timer = 0;
    LE_SMP_EndPairing(c, r->userResponded ? OI_LE_SECURITY_TIMEOUT : OI_LE_SECURITY_TIMEOUT_USER_RSP, TRUE);
}

// ---- Deferred hooks --------------------------------------------------------------------------

enum class Deferred : OI_UINT8 { Security, Pairing, User };

struct DeferredArg {
    OI_HCI_CONNECTION* connection;
    Deferred what;
};

void runDeferred(OI_DISPATCH_ARG* arg) {
    const DeferredArg d = Dispatch_GetArg(arg, DeferredArg);
    OI_HCI_CONNECTION* c = d.connection;
    if (!isLe(c)) {
        OI_DBGPRINT(OI_MODULE_LESMP, d.what == Deferred::Security ? "Handle is not valid anymore."
                                                                  : "This handle is not a LE connection.");
        return;
    }
    LE_SMP_PAIRING_RECORD* r = recordOf(c);
    if (!r) {
        OI_DBGPRINT(OI_MODULE_LESMP,
                    d.what == Deferred::Security
                        ? "There is no pairing data for connection"
                        : "There is no security request for this connection. Ignoring reply.");
        return;
    }
    const OI_UINT8* security = LE_Security_Address(c);
    switch (d.what) {
        case Deferred::Security:
            if (g.hooks.securityRequest)
                g.hooks.securityRequest(security, (r->peerAuthReq & kAuthMitm) ? 1 : 0);
            break;
        case Deferred::Pairing:
            if (g.hooks.pairingRequest) g.hooks.pairingRequest(c->le.leAddress);
            break;
        case Deferred::User:
            if (g.hooks.userRequest) g.hooks.userRequest(security, r->displayKind, r->displayValue);
            break;
    }
}

void defer(OI_HCI_CONNECTION* c, Deferred what) {
    DeferredArg d{c, what};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, d);
    OI_STATUS s = OI_Dispatch_RegisterFunc(runDeferred, &arg, nullptr);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not dispatch pairing request with status %!.", s);
}

// ---- Negotiation -----------------------------------------------------------------------------

// The fields of a Pairing Request or Response; 0 or the reason to refuse them with.
OI_UINT8 storeFields(LE_SMP_PAIRING_RECORD* r, const OI_BYTE* p) {
    r->peerIoCap = p[0];
    r->peerOob = p[1];
    r->peerAuthReq = p[2];
    r->peerMaxKeySize = p[3] > 15 ? 16 : p[3];
    r->peerInitKeyDist = p[4];
    r->peerRespKeyDist = p[5];
    if (p[0] > 4) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Invalid remote IOCaps %d.", p[0]);
        return kReasonAuthRequirements;
    }
    if (p[1] > 1) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Invalid OOB flags %d.", p[1]);
        return kReasonUnspecified;
    }
    if (p[2] & 0xC2) OI_DBGPRINT(OI_MODULE_LESMP, "Invalid authentication requirements 0x%x.", p[2]);
    if (r->peerMaxKeySize < 7) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Invalid maximum encryption size %d", p[3]);
        return kReasonKeySize;
    }
    if (p[4] > 15 || p[5] > 15) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP,
                          "Invalid key distribution parameters initiator:0x%x, responder:0x%x", p[4], p[5]);
        return kReasonUnspecified;
    }
    return 0;
}

OI_UINT8 methodOf(const LE_SMP_PAIRING_RECORD* r, bool weInitiate) {
    const bool sc = secureConnectionsPairing(r);
    const bool oob = sc ? (r->localOob || r->peerOob) : (r->localOob && r->peerOob);
    const bool mitm = ((r->localAuthReq | r->peerAuthReq) & kAuthMitm) != 0;
    const OI_UINT8 initiator = weInitiate ? g.ioCapability : r->peerIoCap;
    const OI_UINT8 responder = weInitiate ? r->peerIoCap : g.ioCapability;
    return LE_SMP_ChooseMethod(initiator, responder, sc, mitm, oob);
}

OI_STATUS startAuthentication(LE_SMP_PAIRING_RECORD* r, bool isInitiator) {
    r->STKGENMethod = methodOf(r, isInitiator);
    if (secureConnectionsPairing(r)) return scStart(r, isInitiator);
    r->keysToReceive = static_cast<OI_UINT8>(r->keysToReceive & ~kDistLinkKey);
    r->keysToSend = static_cast<OI_UINT8>(r->keysToSend & ~kDistLinkKey);
    OI_RandomBytes(r->localRandom, 16);
    if (!g.hooks.userRequest) return OI_LE_SECURITY_ERROR_NO_CALLBACK;
    std::memset(r->displayValue, 0, sizeof r->displayValue);
    const OI_UINT8 m = r->STKGENMethod;
    if (m == SMP_JUST_WORKS) {
        r->displayKind = 0;
    } else if ((m == SMP_PASSKEY_INITIATOR_DISPLAYS && isInitiator) ||
               (m == SMP_PASSKEY_INITIATOR_INPUTS && !isInitiator)) {
        newDisplayPasskey(r);
        r->displayKind = 1;
    } else if (m == SMP_OOB) {
        r->displayKind = 3;
    } else {
        r->displayKind = 2;
    }
    defer(r->connection, Deferred::User);
    return OI_OK;
}

// The link's record `r`, or a new one when it has none; null (logged) when none can be had.
LE_SMP_PAIRING_RECORD* claimRecord(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r) {
    if (r || (r = allocRecord(c))) return r;
    OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Could not allocate a pairing record for handle 0x%x", c->lmHandle);
    return nullptr;
}

// A Pairing Request from a master; `turnedDown` tells a refusal before sending from a send failure.
OI_STATUS sendPairingRequest(OI_HCI_CONNECTION* c, OI_UINT8 ioCap, OI_UINT8 oob, OI_UINT8 authReq,
                             OI_UINT8 init, OI_UINT8 resp, bool* turnedDown) {
    *turnedDown = true;
    if (!isLe(c)) return OI_LE_SECURITY_INVALID_HANDLE;
    if (c->le.role == 1) {
        OI_DBGPRINT(OI_MODULE_LESMP, "You cannot send this command when slave.");
        return OI_LE_SECURITY_ERROR_NOT_MASTER;
    }
    LE_SMP_PAIRING_RECORD* r = recordOf(c);
    if (r && r->state > SMP_STATE_SECURITY_REQ) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Cannot ask for pairing, device is already in state %s.", "");
        return OI_LE_SECURITY_IN_PROGRESS;
    }
    if (!(r = claimRecord(c, r))) return OI_STATUS_NO_RESOURCES;
    *turnedDown = false;
    r->localAuthReq = authReq;
    r->localOob = oob;
    const OI_BYTE pdu[7] = {0x01, ioCap, oob, authReq, 16, init, resp};
    if (const OI_STATUS s = sendStage(c, pdu, sizeof pdu); s != OI_OK) return s;
    r->state = SMP_STATE_PAIRING_REQ;
    std::memcpy(r->pairingRequestPdu, pdu, sizeof pdu);
    return OI_OK;
}

OI_STATUS sendSecurityRequest(OI_HCI_CONNECTION* c, OI_UINT8 authReq, OI_UINT8 oob) {
    if (!isLe(c)) {
        OI_DBGPRINT(OI_MODULE_LESMP, "This command is only available to LE devices.");
        return OI_LE_SECURITY_INVALID_HANDLE;
    }
    if (c->le.role != 1) {
        OI_DBGPRINT(OI_MODULE_LESMP, "You cannot send this command when master.");
        return OI_LE_SECURITY_ERROR_NOT_SLAVE;
    }
    LE_SMP_PAIRING_RECORD* r = recordOf(c);
    if (r && r->state != SMP_STATE_IDLE) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Cannot send a security request, device is in state %s.", "");
        return OI_LE_SECURITY_IN_PROGRESS;
    }
    if (!(r = claimRecord(c, r))) return OI_STATUS_NO_RESOURCES;
    r->localAuthReq = authReq;
    r->localOob = oob;
    const OI_BYTE pdu[2] = {0x0B, authReq};
    if (const OI_STATUS s = sendStage(c, pdu, sizeof pdu, FALSE); s != OI_OK) return s;
    r->state = SMP_STATE_SECURITY_REQ;
    return OI_OK;
}

// A master answering a Security Request (or whose stored keys failed) pairs.
OI_STATUS pairMaster(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r) {
    OI_UINT8 authReq = static_cast<OI_UINT8>(bondingFlags() | (r->peerAuthReq & kAuthMitm));
    OI_UINT8 local = dist(g.localKeyDist), remote = dist(g.remoteKeyDist);
    const bool peerSc = (r->peerAuthReq & kAuthSc) != 0;
    if (peerSc && g.secureConnections) {
        authReq |= kAuthScCt2;
    } else {
        local = static_cast<OI_UINT8>(local & ~kDistLinkKey);
        remote = static_cast<OI_UINT8>(remote & ~kDistLinkKey);
        if (g.secureConnectionsOnly) return LE_SMP_SendPairingFailed(c, kReasonAuthRequirements, r);
    }
    if (peerSc && g.secureConnectionsSupported) {
        local |= kDistLinkKey;
        remote |= kDistLinkKey;
    }
    bool turnedDown = false;
    OI_STATUS s = sendPairingRequest(c, g.ioCapability, oobFor(c), authReq, local, remote, &turnedDown);
    if (s != OI_OK && turnedDown && s != OI_LE_SECURITY_IN_PROGRESS)
        LE_SMP_SendPairingFailed(c, kReasonUnspecified, r);
    return s;
}

// ---- Receiving -------------------------------------------------------------------------------

void receiveSecurityRequest(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n) {
    if (!rootKeysSet()) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Root keys are not set, can't pair.");
        LE_SMP_SendPairingFailed(c, kReasonUnspecified, nullptr);
        return;
    }
    if (recordOf(c)) {
        OI_DBGPRINT(OI_MODULE_LESMP,
                    "There is already a pairing request for this connection. Ignoring request.");
        return;
    }
    if (n != 1) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Invalid Security Request size %d", n);
        LE_SMP_SendPairingFailed(c, kReasonInvalidParameters, nullptr);
        return;
    }
    if (c->le.encryptionState == OI_HCI_LE_ENC_PEND) {
        OI_DBGPRINT(OI_MODULE_LESMP,
                    "There is already an encryption in progress on this link, ignoring this request");
        return;
    }
    LE_SMP_PAIRING_RECORD* r = allocRecord(c);
    if (!r) return;
    r->peerAuthReq = p[0];
    r->state = SMP_STATE_SECURITY_REQ;
    defer(c, Deferred::Security);
}

void receivePairingRequest(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n) {
    LE_SMP_PAIRING_RECORD* r = recordOf(c);
    if (n != 6) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Invalid Pairing Request size %d.", n);
        LE_SMP_SendPairingFailed(c, kReasonInvalidParameters, r);
        return;
    }
    if (c->le.role != 1) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "This command should only be received if we are slave.");
        LE_SMP_SendPairingFailed(c, kReasonUnspecified, r);
        return;
    }
    if (!r) {
        if (!(r = allocRecord(c))) {
            OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Could not allocate new device...");
            LE_SMP_SendPairingFailed(c, kReasonUnspecified, nullptr);
            return;
        }
    } else if (r->state != SMP_STATE_SECURITY_REQ && !r->linkEncrypted) {
        OI_LOG_ERROR_TEXT(
            OI_MODULE_LESMP,
            "Received pairing request from master, but we had already a previous non-encrypted entry in "
            "state %s.",
            "");
        LE_SMP_SendPairingFailed(c, kReasonUnspecified, r);
        return;
    }
    const OI_UINT8 reason = storeFields(r, p);
    if (reason) {
        LE_SMP_SendPairingFailed(c, reason, r);
        return;
    }
    if (g.secureConnectionsOnly && !(r->peerAuthReq & kAuthSc)) {
        LE_SMP_SendPairingFailed(c, kReasonAuthRequirements, r);
        return;
    }
    // The link-key bit asks to derive the classic key from a Secure Connections LTK (nothing is
    // sent for it): taken when cross-transport derivation is allowed here and the master asks
    // for Secure Connections; a legacy pairing drops it again.
    const OI_UINT8 derive = g.secureConnectionsSupported && (r->peerAuthReq & kAuthSc) ? kDistLinkKey : 0;
    r->keysToReceive = static_cast<OI_UINT8>(r->peerInitKeyDist & (dist(g.remoteKeyDist) | derive));
    r->keysToSend = static_cast<OI_UINT8>(r->peerRespKeyDist & (dist(g.localKeyDist) | derive));
    r->keysReceived = r->keysSent = 0;
    r->state = SMP_STATE_PAIRING_REQ;
    r->pairingRequestPdu[0] = 0x01;
    std::memcpy(r->pairingRequestPdu + 1, p, 6);
    // Without a hook nothing answers: the peer's own timeout ends the attempt.
    if (g.hooks.pairingRequest) defer(c, Deferred::Pairing);
}

void receivePairingResponse(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n) {
    LE_SMP_PAIRING_RECORD* r = recordOf(c);
    if (n != 6) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Invalid Pairing Response size %d.", n);
        LE_SMP_SendPairingFailed(c, kReasonInvalidParameters, r);
        return;
    }
    if (c->le.role == 1) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "This command should only be received if we are master.");
        LE_SMP_SendPairingFailed(c, kReasonUnspecified, r);
        return;
    }
    if (!r || r->state != SMP_STATE_PAIRING_REQ) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP,
                          r ? "Pairing response was received without a pairing request for handle %d."
                            : "Pairing response with no pairing request for handle %d.",
                          c->lmHandle);
        LE_SMP_SendPairingFailed(c, kReasonUnspecified, r);
        return;
    }
    const OI_UINT8 reason = storeFields(r, p);
    if (reason) {
        LE_SMP_SendPairingFailed(c, reason, r);
        return;
    }
    // Only what we asked for, and never SignKey: a peer gets no key we did not offer. LinkKey
    // stays when we offered it and the pairing is Secure Connections: there it is no key but
    // the agreement to derive the classic one (legacy pairing drops it in startAuthentication).
    r->keysReceived = r->keysSent = 0;
    r->state = SMP_STATE_PAIRING_RESP;
    const OI_UINT8 mask = secureConnectionsPairing(r) ? (3 | kDistLinkKey) : 3;
    r->keysToSend = static_cast<OI_UINT8>(r->peerInitKeyDist & r->pairingRequestPdu[5] & mask);
    r->keysToReceive = static_cast<OI_UINT8>(r->peerRespKeyDist & r->pairingRequestPdu[6] & mask);
    if (g.secureConnectionsOnly && !secureConnectionsPairing(r)) {
        LE_SMP_SendPairingFailed(c, kReasonAuthRequirements, r);
        return;
    }
    r->pairingResponsePdu[0] = 0x02;
    std::memcpy(r->pairingResponsePdu + 1, p, 6);
    // A failed write in the stage has ended the pairing already: nothing more is sent then.
    if (startAuthentication(r, true) != OI_OK) fail(c, r, kReasonUnspecified);
}

void receivePairingFailed(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n) {
    if (!recordOf(c)) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Could not find associated pairing data.");
        return;
    }
    OI_UINT8 reason = kReasonUnspecified;
    if (n != 1)
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Invalid Pairing Failed size %d", n);
    else
        reason = p[0];
    OI_DBGPRINT(OI_MODULE_LESMP, "Peer sent Pairing Failed with reason=%d", reason);
    LE_SMP_EndPairing(c, LE_SMP_ReasonToStatus(reason), TRUE);
}

// The stages' PDUs, each to its stage.
void receiveStagePdu(OI_HCI_CONNECTION* c, OI_UINT8 opcode, const OI_BYTE* p, OI_UINT16 n) {
    LE_SMP_PAIRING_RECORD* r = recordOf(c);
    switch (opcode) {
        case 0x03:
            if (r && secureConnectionsPairing(r))
                scReceiveConfirm(c, p, n);
            else
                legacyReceiveConfirm(c, p, n);
            break;
        case 0x04:
            if (r && secureConnectionsPairing(r))
                scReceiveRandom(c, p, n);
            else
                legacyReceiveRandom(c, p, n);
            break;
        case 0x0C:
            scReceivePublicKey(c, p, n);
            break;
        case 0x0D:
            scReceiveDhKeyCheck(c, p, n);
            break;
        default:
            keysReceive(c, opcode, p, n);
            break;
    }
}

void gapDisconnection(OI_HCI_CONNECTION* c, OI_STATUS reason) {
    if (c && c->le.smpPairing) LE_SMP_EndPairing(c, reason, TRUE);
}

const LE_GAP_CALLBACKS kGapCallbacks = {nullptr, gapDisconnection, nullptr, nullptr, nullptr};

OI_UINT8 ioCapabilityOf(OI_UINT8 input, OI_UINT8 output) {
    if (output == 16) {
        if (input == 1 || input == 2) return 3;
        if (input == 3) return 2;
    } else if (output == 32) {
        if (input == 1) return 0;
        if (input == 2) return 1;
        if (input == 3) return 4;
    }
    OI_AssertCapture();
    return 3;
}

OI_HCI_CONNECTION* linkOf(const OI_UINT8* address) {
    if (!address) return nullptr;
    OI_HCI_CONNECTION* c = OI_HCI_LeConnectionFromAddr(address);
    if (c) return c;
    for (OI_HCI_CONNECTION* x = nullptr; OI_HCI_NextLeConnection(&x);)
        if (x->le.identityResolved && std::memcmp(x->le.identityAddress, address, OI_LE_ADDR_SIZE) == 0)
            return x;
    return nullptr;
}

}  // namespace

OI_STATUS LE_SMP_Register(const LE_SMP_HOOKS* hooks, OI_UINT8 input, OI_UINT8 output,
                          OI_UINT8 secureConnections, OI_UINT8 secureConnectionsOnly) {
    if (!hooks) return OI_STATUS_INVALID_PARAMETERS;
    if (g.channel) OI_AssertCapture();
    g.ioCapability = ioCapabilityOf(input, output);
    g.hooks = *hooks;
    if (!g.channel) {
        OI_L2CAP_CHANNEL* channel = nullptr;
        OI_STATUS s = OI_ChanMan_AllocateFixedChannel(LE_SMP_CID, 2, 8, 8, &channel, LE_SMP_Receive);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not register the LE SecurityManager : %!", s);
            return s;
        }
        g.channel = channel;
        channel->fixed->mtu = 65;
        channel->fixed->flushTimeout = 0xFFFF;
        LE_GAP_RegisterCallbacks(&kGapCallbacks);
    }
    g.secureConnectionsOnly = secureConnectionsOnly;
    g.secureConnections = secureConnections;
    g.secureConnectionsSupported =
        secureConnections == 1 && OI_DEVMGR_LocalSupportsSecureConnections() && g.secureConnectionsAllowed
            ? 1
            : 0;
    return OI_OK;
}

OI_STATUS LE_SMP_Deregister(void) {
    if (g.channel) {
        OI_STATUS s = OI_ChanMan_FreeChannel(g.channel);
        if (s != OI_OK) {
            // Still registered: pairings on the channel keep ending with their links.
            OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not de-register the LE SecurityManager : %!", s);
            return s;
        }
    }
    LE_GAP_UnregisterCallbacks(&kGapCallbacks);
    const OI_UINT8 allowed = g.secureConnectionsAllowed, local = g.localKeyDist;
    std::memset(g.ir, 0, 16);
    std::memset(g.irk, 0, 16);
    std::memset(g.er, 0, 16);
    std::memset(g.dhk, 0, 16);
    g = SmpState{};
    g.secureConnectionsAllowed = allowed;
    g.localKeyDist = local;
    return OI_OK;
}

OI_UINT8 LE_SMP_IoCapability(void) {
    return g.ioCapability;
}

void LE_SMP_SetLocalKeyDistribution(OI_UINT8 bits) {
    g.localKeyDist = bits;
}

void LE_SMP_SetSecureConnectionsAllowed(OI_UINT8 allowed) {
    g.secureConnectionsAllowed = allowed;
    // A registered owner's offer of the link key follows at once.
    g.secureConnectionsSupported =
        g.secureConnections == 1 && OI_DEVMGR_LocalSupportsSecureConnections() && allowed ? 1 : 0;
}

OI_STATUS LE_Security_SetRootKeys(const OI_UINT8* ir, const OI_UINT8* irk, const OI_UINT8* er,
                                  const OI_UINT8* dhk) {
    if (!ir || !irk || !er || !dhk) return OI_STATUS_INVALID_PARAMETERS;
    std::memcpy(g.ir, ir, 16);
    std::memcpy(g.irk, irk, 16);
    std::memcpy(g.er, er, 16);
    std::memcpy(g.dhk, dhk, 16);
    return OI_OK;
}

const OI_UINT8* LE_SMP_GetLocalIrk(void) {
    return g.irk;
}

OI_STATUS LE_SMP_StartPairing(OI_HCI_CONNECTION* c, OI_UINT8 mitm) {
    OI_UINT8 local = dist(g.localKeyDist), remote = dist(g.remoteKeyDist);
    OI_DBGPRINT(OI_MODULE_LESMP, "StartPairing was called");
    if (!rootKeysSet()) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Root keys are not set, can't pair.");
        OI_AssertCapture();
        return OI_LE_SECURITU_ERROR_NO_ROOT_KEYS;
    }
    if (!isLe(c)) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Connection handle is not a LE handle...");
        return OI_LE_SECURITY_INVALID_HANDLE;
    }
    OI_UINT8 authReq = static_cast<OI_UINT8>(bondingFlags() | (mitm ? kAuthMitm : 0));
    const OI_UINT16 m = c->le.mfgrName;
    const bool oldPeer =
        c->le.lmpVersion < 8 && (m == 0x0002 || m == 0x005A || m == 0x000D) && c->le.role != 1;
    if (!g.secureConnections || oldPeer) {
        local = static_cast<OI_UINT8>(local & ~kDistLinkKey);
        remote = static_cast<OI_UINT8>(remote & ~kDistLinkKey);
    } else {
        authReq |= kAuthScCt2;
    }
    const OI_UINT8 oob = oobFor(c);
    if (c->le.role == 1) return sendSecurityRequest(c, authReq, oob);
    if (g.secureConnectionsSupported && (authReq & kAuthSc)) {
        local |= kDistLinkKey;
        remote |= kDistLinkKey;
    }
    bool turnedDown = false;
    return sendPairingRequest(c, g.ioCapability, oob, authReq, local, remote, &turnedDown);
}

OI_STATUS LE_SMP_SendPairingRequest(OI_HCI_CONNECTION* c, OI_UINT8 ioCap, OI_UINT8 oob, OI_UINT8 authReq,
                                    OI_UINT8 initKeyDist, OI_UINT8 respKeyDist) {
    bool turnedDown = false;
    return sendPairingRequest(c, ioCap, oob, authReq, initKeyDist, respKeyDist, &turnedDown);
}

OI_STATUS LE_SMP_SecurityRequestReply(OI_HCI_CONNECTION* c, OI_UINT8 accept, const void* keys) {
    if (!isLe(c)) {
        OI_DBGPRINT(OI_MODULE_LESMP, "This handle is not a LE connection.");
        return OI_LE_SECURITY_INVALID_HANDLE;
    }
    LE_SMP_PAIRING_RECORD* r = recordOf(c);
    if (!r) {
        OI_DBGPRINT(OI_MODULE_LESMP, "There is no security request for this connection. Ignoring reply.");
        return OI_LE_SECURITY_INVALID_HANDLE;
    }
    if (accept != 1) return LE_SMP_SendPairingFailed(c, kReasonUnspecified, r);
    const auto* k = static_cast<const LE_SECURITY_KEYS*>(keys);
    // Stored keys of either kind: a Secure Connections LTK of ours or the peer's legacy LTK.
    if (k && k->presence && LE_SMP_EncryptWithKeys(c, k) == OI_OK) return OI_OK;
    return pairMaster(c, r);
}

OI_STATUS LE_SMP_PairingRequestReply(OI_HCI_CONNECTION* c, OI_UINT8 accept, OI_UINT8 authReq) {
    if (!isLe(c)) {
        OI_DBGPRINT(OI_MODULE_LESMP, "This handle is not a LE connection.");
        return OI_LE_SECURITY_INVALID_HANDLE;
    }
    LE_SMP_PAIRING_RECORD* r = recordOf(c);
    if (!r) {
        OI_DBGPRINT(OI_MODULE_LESMP, "There is no security request for this connection. Ignoring reply.");
        return OI_LE_SECURITY_INVALID_HANDLE;
    }
    r->localAuthReq = authReq;
    if (!accept) return LE_SMP_SendPairingFailed(c, kReasonUnspecified, r);
    r->localOob = oobFor(c);
    if ((r->peerAuthReq & kAuthMitm) && g.ioCapability != 3) r->localAuthReq |= kAuthMitm;
    OI_UINT8 local = dist(g.localKeyDist);
    if (g.secureConnections == 1 && (r->peerAuthReq & kAuthSc)) {
        r->localAuthReq |= kAuthScCt2;
        if (g.secureConnectionsSupported) local |= kDistLinkKey;
    } else {
        local = static_cast<OI_UINT8>(local & ~kDistLinkKey);
        r->keysToReceive = static_cast<OI_UINT8>(r->keysToReceive & ~kDistLinkKey);
    }
    r->keysToSend = static_cast<OI_UINT8>(r->keysToSend & local);
    if (c->le.role != 1 || r->state != SMP_STATE_PAIRING_REQ) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Invalid pairing state for handle 0x%x : %s", c->lmHandle, "");
        return LE_SMP_SendPairingFailed(c, kReasonUnspecified, r);
    }
    const OI_BYTE pdu[7] = {0x02, g.ioCapability,   r->localOob,  r->localAuthReq,
                            16,   r->keysToReceive, r->keysToSend};
    if (const OI_STATUS s = sendStage(c, pdu, sizeof pdu); s != OI_OK) return s;
    r->state = SMP_STATE_PAIRING_RESP;
    std::memcpy(r->pairingResponsePdu, pdu, sizeof pdu);
    if (startAuthentication(r, false) != OI_OK) fail(c, r, kReasonUnspecified);
    return OI_OK;
}

OI_STATUS LE_Security_CancelPairing(const OI_UINT8* address) {
    OI_HCI_CONNECTION* c = linkOf(address);
    if (!c) return OI_STATUS_NOT_CONNECTED;
    LE_SMP_PAIRING_RECORD* r = recordOf(c);
    if (!r) {
        OI_DBGPRINT(OI_MODULE_LESMP, "This device is not in a pairing state.");
        return OI_LE_SECURITY_NOT_IN_PAIRING_MODE;
    }
    return LE_SMP_SendPairingFailed(c, kReasonUnspecified, r);
}

OI_STATUS LE_Security_PasskeyReply(const OI_UINT8* address, OI_UINT32 passkey) {
    if (passkey > 999999) return OI_STATUS_INVALID_PARAMETERS;
    OI_HCI_CONNECTION* c = linkOf(address);
    if (!c) return OI_STATUS_NOT_CONNECTED;
    LE_SMP_PAIRING_RECORD* r = recordOf(c);
    if (!r) return OI_LE_SECURITY_NOT_IN_PAIRING_MODE;
    if (!isLe(c)) return OI_LE_SECURITY_NOT_IN_PAIRING_MODE;
    OI_UINT8 value[16] = {};
    for (int i = 0; i < 4; ++i) value[i] = static_cast<OI_UINT8>(passkey >> (8 * i));
    // The user answers once per pairing: a second answer would send values out of turn.
    if (r->userResponded) return OI_LE_SECURITY_INVALID_PAIR_STATE;
    r->userResponded = 1;
    return secureConnectionsPairing(r) ? scUserResponse(r, value) : legacyUserResponse(r, value);
}

OI_STATUS LE_Security_GetPeerAuthReq(const OI_UINT8* address, OI_UINT8* authReq) {
    OI_HCI_CONNECTION* c = linkOf(address);
    if (!c) return OI_STATUS_NOT_CONNECTED;
    if (!recordOf(c)) return OI_LE_SECURITY_NOT_IN_PAIRING_MODE;
    if (!authReq) return OI_STATUS_INVALID_PARAMETERS;
    *authReq = recordOf(c)->peerAuthReq;
    return OI_OK;
}

OI_BOOL LE_Security_IsPairingInProgress(const OI_UINT8* address) {
    OI_HCI_CONNECTION* c = linkOf(address);
    return c && recordOf(c) && recordOf(c)->state != SMP_STATE_IDLE ? TRUE : FALSE;
}

OI_UINT8 LE_SMP_ChooseMethod(OI_UINT8 initiator, OI_UINT8 responder, OI_BOOL sc, OI_BOOL mitm, OI_BOOL oob) {
    if (oob) return SMP_OOB;
    if (!mitm) return SMP_JUST_WORKS;
    if (initiator > 4 || responder > 4) {
        OI_AssertCapture();
        return SMP_JUST_WORKS;
    }
    static const OI_UINT8 kTable[5][5] = {
        {1, 1, 2, 1, 2}, {1, 1, 2, 1, 2}, {3, 3, 4, 1, 3}, {1, 1, 1, 1, 1}, {3, 3, 2, 1, 2},
    };
    const bool numeric = (initiator == 1 || initiator == 4) && (responder == 1 || responder == 4);
    if (sc && numeric) return SMP_NUMERIC_COMPARISON;
    return kTable[initiator][responder];
}

OI_STATUS LE_SMP_ReasonToStatus(OI_UINT8 reason) {
    static const OI_STATUS kByReason[13] = {
        OI_LE_SECURITY_ERROR_FAIL,           OI_LE_SECURITY_PASSKEY_ENTRY_FAILED,
        OI_LE_SECURITY_OOB_NOT_AVAILABLE,    OI_LE_SECURITY_AUTH_REQUIREMENT,
        OI_LE_SECURITY_CONFIRM_VALUE_FAILED, OI_LE_SECURITY_PAIRING_NOT_SUPPORTED,
        OI_LE_SECURITY_ENCYPRTION_KEY_SIZE,  OI_LE_SECURITY_COMMAND_NOT_SUPPORTED,
        OI_LE_SECURITY_UNSPECIFIED_REASON,   OI_LE_SECURITY_REPEATED_ATTEMPS,
        OI_LE_SECURITY_INVALID_PARAMETERS,   OI_LE_SECURITY_DHKEY_CHECK_FAILED,
        OI_LE_SECURITY_NUM_COMPARISON_FAILED};
    if (reason >= 1 && reason <= 12) return kByReason[reason];
    if (reason == 0xF0) return OI_LE_SECURITY_ALREADY_PAIRED;
    return OI_LE_SECURITY_ERROR_FAIL;
}

OI_STATUS LE_SMP_Send(OI_HCI_CONNECTION* c, const OI_BYTE* pdu, OI_UINT16 length, OI_BOOL startTimer) {
    if (!isLe(c)) {
        OI_DBGPRINT(OI_MODULE_LESMP, "This command is only available to LE devices.");
        return OI_LE_SECURITY_INVALID_HANDLE;
    }
    OI_MBUF_STORAGE storage;
    OI_STATUS s = OI_MBUF_Init(&storage.mbuf, 1);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to init mbuf result %!", s);
        return s;
    }
    s = OI_MBUF_Append(&storage.mbuf, pdu, length, MBUF_COPY);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to append mbuf result %!", s);
        return s;
    }
    s = OI_L2CAP_WriteMBUF(nullptr, LE_SMP_CID, c, &storage.mbuf, FALSE);
    if (s == OI_STATUS_SEND_COMPLETE) s = OI_OK;
    if (s != OI_OK) {
        OI_AssertCapture();
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not write to the SMP channel for handle 0x%x with status %!",
                     c->lmHandle, s);
    } else if (LE_SMP_PAIRING_RECORD* r = recordOf(c)) {
        if (r->timer) OI_Dispatch_CancelFunc(r->timer);
        r->timer = 0;
        if (startTimer) {
            OI_DISPATCH_ARG arg;
            Dispatch_SetArg(arg, c);
            OI_STATUS t = OI_Dispatch_RegisterTimedFunc(timeout, &arg, LE_SMP_TIMEOUT_TICKS, &r->timer);
            if (t != OI_OK) {
                r->timer = 0;
                OI_LOG_ERROR(OI_MODULE_LESMP, t, "Could not register timeout for SMP Tx wth status %!.", t);
            }
        }
    }
    OI_MBUF_Clear(&storage.mbuf);
    return s;
}

OI_STATUS LE_SMP_SendPairingFailed(OI_HCI_CONNECTION* c, OI_UINT8 reason, LE_SMP_PAIRING_RECORD* r) {
    const OI_BYTE pdu[2] = {0x05, reason == 0xF0 ? kReasonUnspecified : reason};
    OI_STATUS s = LE_SMP_Send(c, pdu, sizeof pdu, FALSE);
    if (r && isLe(c) && c->le.smpPairing == r) LE_SMP_EndPairing(c, LE_SMP_ReasonToStatus(reason), TRUE);
    return s;
}

void LE_SMP_Receive(OI_HCI_CONNECTION* c, const OI_BYTE* data, OI_UINT16 length) {
    if (!isLe(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "LE Security Manager error : not a LE handle.");
        return;
    }
    if (!data || length == 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "LE Security Manager error : invalid size %d", length);
        return;
    }
    const OI_UINT8 opcode = data[0];
    const OI_BYTE* p = data + 1;
    const OI_UINT16 n = static_cast<OI_UINT16>(length - 1);
    switch (opcode) {
        case 0x01:
            receivePairingRequest(c, p, n);
            break;
        case 0x02:
            receivePairingResponse(c, p, n);
            break;
        case 0x05:
            receivePairingFailed(c, p, n);
            break;
        case 0x0B:
            receiveSecurityRequest(c, p, n);
            break;
        case 0x03:
        case 0x04:
        case 0x06:
        case 0x07:
        case 0x08:
        case 0x09:
        case 0x0A:
        case 0x0C:
        case 0x0D:
            receiveStagePdu(c, opcode, p, n);
            break;
        default:
            OI_DBGPRINT(OI_MODULE_LESMP, "Unknow SMP header 0x%x", opcode);
            break;
    }
}

OI_BOOL LE_SMP_IsPairingWith(const OI_UINT8* address) {
    return LE_Security_IsPairingInProgress(address);
}

void LE_SMP_CancelPairingWith(const OI_UINT8* address) {
    LE_Security_CancelPairing(address);
}

OI_BOOL LE_SMP_GetPairingKey(OI_HCI_CONNECTION* c, OI_UINT8* key, OI_UINT8* keyType) {
    if (!isLe(c)) {
        OI_AssertCapture();
        return FALSE;
    }
    const LE_SMP_PAIRING_RECORD* r = recordOf(c);
    if (!r) {
        OI_DBGPRINT(OI_MODULE_LESMP, "There is no pairing data for this connection.");
        return FALSE;
    }
    if (r->state != SMP_STATE_KEY_READY) {
        OI_DBGPRINT(OI_MODULE_LESMP, "STK not generated for handle 0x%x", c->lmHandle);
        return FALSE;
    }
    const bool authenticated = r->STKGENMethod != SMP_JUST_WORKS;
    if (secureConnectionsPairing(r)) {
        std::memcpy(key, r->localLtk, 16);
        *keyType = authenticated ? LE_KEY_SC_AUTHENTICATED : LE_KEY_SC_UNAUTHENTICATED;
    } else {
        std::memcpy(key, r->stk, 16);
        *keyType = authenticated ? LE_KEY_LEGACY_AUTHENTICATED : LE_KEY_LEGACY_UNAUTHENTICATED;
    }
    return TRUE;
}

namespace {

void endPairing(OI_HCI_CONNECTION* c, OI_STATUS status, OI_BOOL notify, bool unhold) {
    if (!c || !c->le.smpPairing) return;
    LE_SMP_PAIRING_RECORD* r = c->le.smpPairing;
    if (r->timer) OI_Dispatch_CancelFunc(r->timer);
    std::memset(r, 0, sizeof *r);
    OI_Free(r);
    c->le.smpPairing = nullptr;
    if (notify && g.hooks.pairingCompleted) g.hooks.pairingCompleted(c->le.leAddress, identityOf(c), status);
    c->le.keysPresent = status == OI_OK ? 1 : 0;
    if (unhold) LE_GAP_UnholdConnection(c);
}

}  // namespace

void LE_SMP_EndPairing(OI_HCI_CONNECTION* c, OI_STATUS status, OI_BOOL notify) {
    endPairing(c, status, notify, true);
}

void LE_SMP_LinkReleased(OI_HCI_CONNECTION* c) {
    // The record goes now: its hold is not given back to a record being released.
    endPairing(c, OI_STATUS_NOT_CONNECTED, TRUE, false);
}

void LE_SMP_ResetAll(void) {
    g = SmpState{};
}

// ---- Shared with the stages ------------------------------------------------------------------

namespace le_smp {

const LE_SMP_HOOKS& hooks() {
    return g.hooks;
}
OI_UINT8 secureConnectionsSupported() {
    return g.secureConnectionsSupported;
}
const OI_UINT8* rootIr() {
    return g.ir;
}
const OI_UINT8* rootIrk() {
    return g.irk;
}
const OI_UINT8* rootEr() {
    return g.er;
}
const OI_UINT8* rootDhk() {
    return g.dhk;
}

bool isLe(const OI_HCI_CONNECTION* c) {
    return c && OI_HCI_IsLeConnection(c);
}

bool allZero(const OI_UINT8* bytes, OI_UINT16 length) {
    for (OI_UINT16 i = 0; i < length; ++i)
        if (bytes[i]) return false;
    return true;
}

void fail(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r, OI_UINT8 reason) {
    if (alive(c, r)) LE_SMP_SendPairingFailed(c, reason, r);
}

LE_SMP_PAIRING_RECORD* receivedStage(OI_HCI_CONNECTION* c, OI_UINT16 n, OI_UINT16 size,
                                     const char* sizeText) {
    LE_SMP_PAIRING_RECORD* r = c->le.smpPairing;
    if (n != size) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, sizeText, n);
        LE_SMP_SendPairingFailed(c, kReasonInvalidParameters, r);
        return nullptr;
    }
    if (!r) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Could not find associated pairing data.");
        LE_SMP_SendPairingFailed(c, kReasonUnspecified, nullptr);
        return nullptr;
    }
    return r;
}

LE_SMP_PAIRING_RECORD* receivedInState(OI_HCI_CONNECTION* c, OI_UINT16 n, const StagePdu& pdu) {
    LE_SMP_PAIRING_RECORD* r = receivedStage(c, n, pdu.size, pdu.sizeText);
    if (!r) return nullptr;
    const bool master = isMaster(c);
    if (r->state != (master ? pdu.masterState : pdu.slaveState)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, master ? pdu.masterStateText : pdu.slaveStateText, "");
        fail(c, r, kReasonUnspecified);
        return nullptr;
    }
    return r;
}

OI_STATUS sendStage(OI_HCI_CONNECTION* c, const OI_BYTE* pdu, OI_UINT16 length, OI_BOOL startTimer) {
    const OI_STATUS s = LE_SMP_Send(c, pdu, length, startTimer);
    if (s != OI_OK) LE_SMP_EndPairing(c, s, TRUE);
    return s;
}

bool secureConnectionsPairing(const LE_SMP_PAIRING_RECORD* r) {
    return (r->localAuthReq & r->peerAuthReq & kAuthSc) != 0;
}

bool isMaster(const OI_HCI_CONNECTION* c) {
    return c->le.role != 1;
}

void deferUserRequest(OI_HCI_CONNECTION* c) {
    defer(c, Deferred::User);
}

void newDisplayPasskey(LE_SMP_PAIRING_RECORD* r) {
    OI_UINT32 v = 0;
    OI_RandomBytes(reinterpret_cast<OI_UINT8*>(&v), sizeof v);
    v = v % 999999 + 1;
    std::memset(r->displayValue, 0, sizeof r->displayValue);
    for (int i = 0; i < 4; ++i) r->displayValue[i] = static_cast<OI_UINT8>(v >> (8 * i));
}

void notifyKey(const LE_SMP_PAIRING_RECORD* r, OI_UINT8 type, const void* data, OI_UINT16 length) {
    if (g.hooks.keyGenerated)
        g.hooks.keyGenerated(r->connection->le.leAddress, type, static_cast<const OI_BYTE*>(data), length);
}

OI_STATUS pairAfterSecurityRequest(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r) {
    return pairMaster(c, r);
}

}  // namespace le_smp
