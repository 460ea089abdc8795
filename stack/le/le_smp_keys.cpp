// SMP's key distribution once pairing encrypted the link: the slave's keys first, then the
// master's; the local legacy LTK, EDIV and Rand made from the root keys (and made again from
// EDIV and Rand when a bonded peer encrypts); the checks on the keys received and what is
// reported to the security owner; the local address hash and the BR/EDR link key derivation.

#include <cstring>

#include "stack/le/le_adv.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/le/le_smp_internal.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace le_smp {

namespace {

// Gates the reporting of keys and the update of the link's identity, not the exchange: without
// bonding the keys still travel and still count as received.
bool bonding(const LE_SMP_PAIRING_RECORD* r) {
    return (r->peerAuthReq & kAuthBonding) && hooks().keyGenerated;
}

bool authenticated(const LE_SMP_PAIRING_RECORD* r) {
    return r->STKGENMethod != SMP_JUST_WORKS;
}

// The key bits that count for "all expected keys are in": never LinkKey, and not EncKey on
// Secure Connections, whose LTK is derived.
OI_UINT8 completionMask(const LE_SMP_PAIRING_RECORD* r) {
    // The missing EncKey matters on Secure Connections: no LTK PDU arrives there, so waiting for
    // that bit would keep the pairing open.
    return secureConnectionsPairing(r) ? kDistIdKey | kDistSignKey : kDistEncKey | kDistIdKey | kDistSignKey;
}

// Example for a legacy pairing: keysToReceive 0x0B under mask 0x07 expects 0x03. With keysReceived
// 0x01 the answer is false, with 0x03 it is true. Expecting nothing counts as complete at once.
bool allReceived(const LE_SMP_PAIRING_RECORD* r) {
    const OI_UINT8 mask = completionMask(r);
    const OI_UINT8 expected = r->keysToReceive & mask;
    return expected == 0 || expected == (r->keysReceived & mask);
}

// Our legacy LTK with its diversifier, EDIV and Rand; nothing on Secure Connections.
OI_STATUS generateLocalKeys(LE_SMP_PAIRING_RECORD* r) {
    // The LTK depends on ER and DIV alone, and EDIV hides DIV behind a mask made from Rand. The
    // peer hands EDIV and Rand back later, so LE_SMP_RegenerateLtk can recover DIV and remake the
    // key without a stored copy.
    if (!secureConnectionsPairing(r)) {
        OI_UINT8 div[2];
        OI_RandomBytes(div, 2);
        r->localDiv = static_cast<OI_UINT16>(div[0] | div[1] << 8);
        OI_RandomBytes(r->localRand, 8);
        OI_UINT16 y = 0;
        OI_STATUS s = LE_SMP_Crypto_dm(rootDhk(), r->localRand, &y);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not generate DIV %!", s);
            return s;
        }
        // With y = 0x1234 and DIV = 0x00FF, EDIV is 0x12CB; XORing 0x12CB with the same y gives
        // 0x00FF back.
        r->localEdiv = static_cast<OI_UINT16>(y ^ r->localDiv);
        s = LE_SMP_Crypto_d1(rootEr(), r->localDiv, 0, r->localLtk);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not generate LTK %!", s);
            return s;
        }
        // The key is in PDU order, so its most significant octets are at the end. A negotiated
        // size of 7 clears octets 7 to 15, and a size of 16 clears none.
        for (OI_UINT8 i = r->peerMaxKeySize; i < 16; ++i) r->localLtk[i] = 0;
    }
    // On Secure Connections this state change is the whole effect; localLtk is left as it already
    // stands in the record.
    r->state = SMP_STATE_GENERATED;
    return OI_OK;
}

// Our keys out. A failed write ends the pairing (its status returned): nothing more is sent.
OI_STATUS distributeKeys(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r) {
    // An unexpected state is only logged, and distribution goes on.
    if (r->state != SMP_STATE_GENERATED) OI_DBGPRINT(OI_MODULE_LESMP, "SMP State is not GENERATED.");
    const bool master = isMaster(c);
    r->state = master ? SMP_STATE_KEYDIST_MASTER : SMP_STATE_KEYDIST_SLAVE;
    const OI_UINT8 keySize = r->peerMaxKeySize;
    // No encryption PDU is sent on Secure Connections. A bonded pairing reports the LTK itself,
    // since it cannot be remade from root keys the way a legacy one can.
    if (secureConnectionsPairing(r)) {
        if (bonding(r)) {
            const OI_UINT8 type = authenticated(r) ? LE_KEY_SC_AUTHENTICATED : LE_KEY_SC_UNAUTHENTICATED;
            notifyKey(r, LE_SMP_KEY_LOCAL_LTK, r->localLtk, 16);
            notifyKey(r, LE_SMP_KEY_LOCAL_LTK_TYPE, &type, 1);
            notifyKey(r, LE_SMP_KEY_LOCAL_KEY_SIZE, &keySize, 1);
            if (r->deriveLinkKey) {
                // The report carries 1 when useH7 is 0 and 2 when it is 1.
                const OI_UINT8 how = static_cast<OI_UINT8>(r->useH7 + 1);
                notifyKey(r, LE_SMP_KEY_DERIVE_LINK_KEY, &how, 1);
            }
        }
        r->keysSent |= kDistEncKey;
    } else if ((r->keysToSend & kDistEncKey) && !(r->keysSent & kDistEncKey)) {
        if (!r->linkEncrypted) {
            OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "This link is not encrypted, cannot send LTK.");
        } else {
            OI_BYTE info[17] = {0x06};
            std::memcpy(info + 1, r->localLtk, 16);
            OI_STATUS s = sendStage(c, info, sizeof info);
            // The copy of the LTK is cleared before the status is tested, so the early return does
            // not leave it on the stack either.
            std::memset(info, 0, sizeof info);
            if (s != OI_OK) return s;
            // Opcode, two octets of EDIV and eight of Rand make 11. EDIV goes least significant
            // octet first: 0x12CB is sent as CB 12.
            OI_BYTE id[11] = {0x07, static_cast<OI_BYTE>(r->localEdiv),
                              static_cast<OI_BYTE>(r->localEdiv >> 8)};
            std::memcpy(id + 3, r->localRand, 8);
            s = sendStage(c, id, sizeof id);
            if (s != OI_OK) return s;
            if (bonding(r)) {
                const OI_UINT8 type =
                    authenticated(r) ? LE_KEY_LEGACY_AUTHENTICATED : LE_KEY_LEGACY_UNAUTHENTICATED;
                const OI_UINT8 ediv[2] = {static_cast<OI_UINT8>(r->localEdiv),
                                          static_cast<OI_UINT8>(r->localEdiv >> 8)};
                // The legacy LTK is not reported: EDIV and Rand are enough to regenerate it, and
                // the size and type describe it.
                notifyKey(r, LE_SMP_KEY_LOCAL_KEY_SIZE, &keySize, 1);
                notifyKey(r, LE_SMP_KEY_LOCAL_LTK_TYPE, &type, 1);
                notifyKey(r, LE_SMP_KEY_LOCAL_EDIV, ediv, 2);
                notifyKey(r, LE_SMP_KEY_LOCAL_RAND, r->localRand, 8);
            }
        }
        r->keysSent |= kDistEncKey;
    }
    if ((r->keysToSend & kDistIdKey) && !(r->keysSent & kDistIdKey)) {
        if (!r->linkEncrypted) {
            OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "This link is not encrypted, cannot send IRK.");
        } else {
            // The IRK goes out before the address. A receiver that works like keysReceive refuses
            // an address with no IRK ahead of it.
            OI_BYTE info[17] = {0x08};
            std::memcpy(info + 1, rootIrk(), 16);
            OI_STATUS s = sendStage(c, info, sizeof info);
            std::memset(info, 0, sizeof info);
            if (s != OI_OK) return s;
            OI_UINT8 own[7];
            LE_GAP_GetPublicAddress(own);
            OI_BYTE address[8] = {0x09, own[0]};
            // own holds the type and then the address most significant octet first, while the PDU
            // wants the reverse: own[6] lands in address[2] and own[1] in address[7].
            for (int i = 0; i < 6; ++i) address[2 + i] = own[6 - i];
            s = sendStage(c, address, sizeof address);
            if (s != OI_OK) return s;
        }
        r->keysSent |= kDistIdKey;
    }
    // On a slave, this state lets keysReceive accept the first key from the master.
    r->state = master ? SMP_STATE_KEYDIST_MASTER_DONE : SMP_STATE_KEYDIST_SLAVE_DONE;
    return OI_OK;
}

// Our keys made and sent, then the pairing's successful end.
void finishWithOwnKeys(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r) {
    // Keys that could not be made are not sent as the record's zeros.
    if (generateLocalKeys(r) != OI_OK) {
        fail(c, r, kReasonUnspecified);
        return;
    }
    // A failed write has already ended the pairing inside sendStage, so neither the record nor
    // LE_SMP_EndPairing may be used after it.
    if (distributeKeys(c, r) != OI_OK) return;
    // A master gets here only with all the peer's keys in, so it is done once its own are out. A
    // slave sends first: it ends now if it expects nothing, otherwise the record stays and
    // completionCheck ends it after the last key.
    if (isMaster(c) || allReceived(r)) LE_SMP_EndPairing(c, OI_OK, TRUE);
}

// Runs after a received PDU that may have completed a key. The slave sent its keys earlier and can
// end the pairing; the master has waited for the slave's and now sends its own.
void completionCheck(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r) {
    if (!allReceived(r)) return;
    if (!isMaster(c)) {
        r->state = SMP_STATE_KEYDIST_MASTER_DONE;
        LE_SMP_EndPairing(c, OI_OK, TRUE);
        return;
    }
    r->state = SMP_STATE_KEYDIST_SLAVE_DONE;
    finishWithOwnKeys(c, r);
}

// The identity address of Identity Address Information (type, then six octets least
// significant first): public, or static random; never all zero. 0 or the reason to fail with.
OI_UINT8 takeIdentityAddress(LE_SMP_PAIRING_RECORD* r, const OI_BYTE* p) {
    OI_UINT8 a[7];
    a[0] = p[0];
    // The PDU's last octet is the most significant and becomes a[1]: p[6] goes to a[1] and p[1] to
    // a[6].
    for (int i = 0; i < 6; ++i) a[1 + i] = p[6 - i];
    // A static random address has both top bits set: a first octet of 0xD3 gives 0xC0 under the
    // mask and passes, 0x5A gives 0x40 and is refused. Type 0 passes with any value here.
    if (!(a[0] == 0 || (a[0] == 1 && (a[1] & 0xC0) == 0xC0))) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "We got a remote address (%:) that is neither public nor static!",
                          a + 1);
        return kReasonUnspecified;
    }
    // Only a public address can still be zero at this point, since a random one without its top
    // bits has failed above.
    if (allZero(a + 1, 6)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Identity address cannot be all 0.");
        return kReasonUnspecified;
    }
    // The record changes only after both checks, so a refused address leaves it as it was.
    std::memcpy(r->remoteIdentityAddress, a, 7);
    return 0;
}

}  // namespace

// Moves a pairing on when the link's encryption changes. LE_SMP_SetLinkEncrypted has to run first
// for the same event: distributeKeys tests linkEncrypted, and with the flag still clear it would
// skip the keys it should send.
void keysEncryptionChanged(OI_HCI_CONNECTION* c, OI_STATUS status, OI_UINT8 encrypted) {
    if (!isLe(c)) {
        OI_AssertCapture();
        return;
    }
    LE_SMP_PAIRING_RECORD* r = c->le.smpPairing;
    if (!r) return;
    const bool master = isMaster(c);
    if (status != OI_OK) {
        // Stored keys offered for a Security Request did not encrypt: the master pairs.
        if (master && r->state == SMP_STATE_SECURITY_REQ) {
            // Two results stop here: pairing has started, or the attempt already removed the
            // record. If it failed and the record is still there, the pairing is ended below with
            // the not-encrypted status.
            if (pairAfterSecurityRequest(c, r) == OI_OK || !alive(c, r)) return;
        }
        OI_DBGPRINT(OI_MODULE_LESMP, "Could not encrypt the link.");
        if (alive(c, r)) LE_SMP_EndPairing(c, OI_LE_SECURITY_NOT_ENCRYPTED, TRUE);
        return;
    }
    if (r->state == SMP_STATE_SECURITY_REQ) {
        // Stored keys answered the Security Request: the master ends its record silently, a
        // slave hears its request was met.
        LE_SMP_EndPairing(c, OI_OK, master ? FALSE : TRUE);
        return;
    }
    if (!encrypted) return;
    // Only the key this pairing made moves it into key distribution; any other encryption
    // (a refresh in the middle of the stages) leaves the stages where they are.
    if (r->state != SMP_STATE_KEY_READY) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Encryption during pairing state %d: not this pairing's key", r->state);
        return;
    }
    // The link takes the key size this pairing negotiated, the same size that cuts the local LTK.
    c->le.keySize = r->peerMaxKeySize;
    r->state = SMP_STATE_ENCRYPTED;
    // The slave distributes first, so it starts at once. The master waits for the slave's keys
    // unless it expects none, in which case no PDU would arrive to start it.
    if (!master || allReceived(r)) finishWithOwnKeys(c, r);
}

// Takes one key PDU without its opcode octet. Encryption and identity keys come in two halves:
// 0x06 then 0x07, and 0x08 then 0x09. The first half only stores its value and returns; the second
// sets the keysReceived bit, reports the key and leads to completionCheck.
void keysReceive(OI_HCI_CONNECTION* c, OI_UINT8 opcode, const OI_BYTE* p, OI_UINT16 n) {
    struct Rule {
        OI_UINT16 size;
        const char* sizeText;
        const char* notEncrypted;
    };
    static const Rule kRules[5] = {
        {16, "Invalid Encrypt Information size %d", "The link is not encrypted, dumping LTK"},
        {10, "Invalid Master Identification size %d", "The link is not encrypted, dumping EDIV/Rand"},
        {16, "Invalid Identity Information size %d", "The link is not encrypted, dumping IRK"},
        {7, "Invalid Identity Address Information size %d",
         "The link is not encrypted, dumping Remote address"},
        {16, "Invalid Signing Information size %d", "The link is not encrypted."},
    };
    // opcode must be 0x06 to 0x0A, since it indexes the table directly: 0x07 picks entry 1, whose
    // 10 octets are EDIV (2) and Rand (8).
    const Rule& rule = kRules[opcode - 0x06];
    LE_SMP_PAIRING_RECORD* r = c->le.smpPairing;
    // The exact length is settled before anything reads p, so the cases below use fixed offsets
    // without further checks.
    if (n != rule.size) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, rule.sizeText, n);
        LE_SMP_SendPairingFailed(c, kReasonInvalidParameters, r);
        return;
    }
    if (!r) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Could not find associated pairing data.");
        LE_SMP_SendPairingFailed(c, kReasonUnspecified, nullptr);
        return;
    }
    // Keys travel only once this pairing's key encrypted the link.
    if (!r->linkEncrypted || r->state < SMP_STATE_ENCRYPTED) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, rule.notEncrypted);
        fail(c, r, kReasonUnspecified);
        return;
    }
    const bool master = isMaster(c);
    // The state in which the peer is the sender: a master receives during the slave's distribution
    // and the other way round.
    const OI_UINT8 distributing = master ? SMP_STATE_KEYDIST_SLAVE : SMP_STATE_KEYDIST_MASTER;
    // The LinkKey bit is left out here, so having it set does not make an encryption key look
    // late. first has no such exception.
    const bool firstEnc = (r->keysReceived & ~kDistLinkKey) == 0;
    const bool first = r->keysReceived == 0;
    // The first key of the peer's distribution: a slave's own keys must be out already.
    if ((opcode == 0x06 && firstEnc) || ((opcode == 0x08 || opcode == 0x0A) && first)) {
        if (master) {
            r->state = SMP_STATE_KEYDIST_SLAVE;
        } else if (r->state != SMP_STATE_KEYDIST_SLAVE_DONE && r->state != SMP_STATE_KEYDIST_MASTER) {
            OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Master is sending keys before we are (state is %s).", "");
            fail(c, r, kReasonUnspecified);
            return;
        } else {
            r->state = SMP_STATE_KEYDIST_MASTER;
        }
    }
    switch (opcode) {
        case 0x06:  // Encryption Information
            if (!firstEnc) OI_DBGPRINT(OI_MODULE_LESMP, "We got LTK after some other keys.");
            // An LTK that was not agreed, or that repeats a completed one, is dropped without
            // failing the pairing, and the stored key is not overwritten.
            if (!(r->keysToReceive & kDistEncKey) || (r->keysReceived & kDistEncKey)) {
                OI_DBGPRINT(OI_MODULE_LESMP, "We were not expecting LTK...");
                return;
            }
            // Zero is refused because case 0x07 reads an all-zero remoteLtk as a sign that no LTK
            // has come.
            if (allZero(p, 16)) {
                OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "The peer's LTK is all zero.");
                fail(c, r, kReasonUnspecified);
                return;
            }
            std::memcpy(r->remoteLtk, p, 16);
            return;
        case 0x07:  // Master Identification
            if (firstEnc && r->state != distributing) {
                OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "We got a EDIV/RAND without a LTK.");
                fail(c, r, kReasonUnspecified);
                return;
            }
            if (!firstEnc) OI_DBGPRINT(OI_MODULE_LESMP, "We got EDIV/RAND after some other keys.");
            // Unlike the LTK case this breaks rather than returns, so the completion check still
            // runs.
            if (!(r->keysToReceive & kDistEncKey) || (r->keysReceived & kDistEncKey)) {
                OI_DBGPRINT(OI_MODULE_LESMP, "We were not expecting LTK...");
                break;
            }
            // The LTK this identifies must have come first.
            if (allZero(r->remoteLtk, 16)) {
                OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "We got a EDIV/RAND without a LTK.");
                fail(c, r, kReasonUnspecified);
                return;
            }
            // The encryption key counts from here on, with LTK, EDIV and Rand all in the record.
            // Setting the bit at 0x06 could end the pairing before EDIV and Rand arrive.
            r->keysReceived |= kDistEncKey;
            r->remoteEdiv = static_cast<OI_UINT16>(p[0] | p[1] << 8);
            std::memcpy(r->remoteRand, p + 2, 8);
            if (bonding(r)) {
                const OI_UINT8 size = r->peerMaxKeySize;
                const OI_UINT8 type = authenticated(r) ? 1 : 0;
                notifyKey(r, LE_SMP_KEY_PEER_LTK, r->remoteLtk, 16);
                notifyKey(r, LE_SMP_KEY_PEER_KEY_SIZE, &size, 1);
                notifyKey(r, LE_SMP_KEY_PEER_LTK_TYPE, &type, 1);
                // p still holds EDIV in wire order, least significant octet first, the same layout
                // as the local EDIV report.
                notifyKey(r, LE_SMP_KEY_PEER_EDIV, p, 2);
                notifyKey(r, LE_SMP_KEY_PEER_RAND, r->remoteRand, 8);
            }
            break;
        case 0x08:  // Identity Information
            if (!(r->keysToReceive & kDistIdKey) || (r->keysReceived & kDistIdKey)) {
                OI_DBGPRINT(OI_MODULE_LESMP, "We were not expecting IRK...");
                return;
            }
            // As with the LTK, zero is kept to mean that no IRK has arrived, which case 0x09
            // relies on.
            if (allZero(p, 16)) {
                OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "The peer's IRK is all zero.");
                fail(c, r, kReasonUnspecified);
                return;
            }
            std::memcpy(r->remoteIrk, p, 16);
            return;
        case 0x09: {  // Identity Address Information
            if (first && r->state != distributing) {
                OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "We got an address without IRK.");
                fail(c, r, kReasonUnspecified);
                return;
            }
            if (!(r->keysToReceive & kDistIdKey) || (r->keysReceived & kDistIdKey)) {
                OI_DBGPRINT(OI_MODULE_LESMP, "We were not expecting address info...");
                break;
            }
            if (allZero(r->remoteIrk, 16)) {
                OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "We got an address without IRK.");
                fail(c, r, kReasonUnspecified);
                return;
            }
            // The condition holds for a non-zero reason; 0 means the address is now in the record
            // and the case goes on.
            if (const OI_UINT8 reason = takeIdentityAddress(r, p)) {
                fail(c, r, reason);
                return;
            }
            // The identity counts as received before the bonding test, so a pairing without
            // bonding can complete too. It just leaves the link's identity alone and reports
            // nothing.
            r->keysReceived |= kDistIdKey;
            if (!bonding(r)) break;
            // A bonded identity keeps its IRK: another one is refused until it is unpaired.
            const OI_UINT8* known = LE_Security_LookupIrk(r->remoteIdentityAddress);
            // An unknown identity, or one known with the same IRK, goes on; pairing again with an
            // unchanged IRK is therefore allowed.
            if (known && std::memcmp(known, r->remoteIrk, 16) != 0) {
                OI_LOG_ERROR_TEXT(OI_MODULE_LESMP,
                                  "Device %: is already paired with a different IRK: unpair it first.",
                                  r->remoteIdentityAddress + 1);
                fail(c, r, kReasonAlreadyPaired);
                return;
            }
            // The link takes the identity only after the IRK comparison, so a refused peer does
            // not replace it.
            std::memcpy(c->le.identityAddress, r->remoteIdentityAddress, 7);
            c->le.identityResolved = 1;
            notifyKey(r, LE_SMP_KEY_PEER_IRK, r->remoteIrk, 16);
            notifyKey(r, LE_SMP_KEY_PEER_IDENTITY, r->remoteIdentityAddress, 7);
            break;
        }
        default:  // Signing Information
            // The signing key is only counted: its 16 octets are neither stored nor reported. An
            // unexpected one is logged and ignored.
            if (!(r->keysToReceive & kDistSignKey) || (r->keysReceived & kDistSignKey))
                OI_DBGPRINT(OI_MODULE_LESMP, "We were not expecting CSRK...");
            else
                r->keysReceived |= kDistSignKey;
            break;
    }
    completionCheck(c, r);
}

}  // namespace le_smp

using namespace le_smp;

// A failed change leaves the flag as it was. A successful one sets it for OI_HCI_LE_ENC_ON and
// clears it for any other state.
void LE_SMP_SetLinkEncrypted(OI_HCI_CONNECTION* c, OI_STATUS status, OI_UINT8 state) {
    if (isLe(c) && c->le.smpPairing && status == OI_OK)
        c->le.smpPairing->linkEncrypted = state == OI_HCI_LE_ENC_ON;
}

void LE_SMP_EncryptionChanged(OI_HCI_CONNECTION* c, OI_STATUS status, OI_UINT8 state) {
    keysEncryptionChanged(c, status, state == OI_HCI_LE_ENC_ON ? 1 : 0);
}

// Repeats generateLocalKeys in reverse: Rand gives the mask y, y XOR ediv gives DIV, and DIV gives
// the LTK. A wrong ediv or rand is not detected; it simply yields another key. All 16 octets are
// returned, as there is no key size here to cut them by.
OI_STATUS LE_SMP_RegenerateLtk(const OI_UINT8* rand, OI_UINT16 ediv, OI_UINT8* key) {
    if (!rand || !key) return OI_STATUS_INVALID_PARAMETERS;
    // All-zero root keys count as not set. Going on with them would produce a key that matches
    // nothing handed out under the real ones.
    if (allZero(rootEr(), 16) || allZero(rootDhk(), 16)) {
        OI_AssertCapture();
        OI_LOG_ERROR(OI_MODULE_LESMP, OI_LE_SECURITU_ERROR_NO_ROOT_KEYS,
                     "No root keys to regenerate the LTK");
        return OI_LE_SECURITU_ERROR_NO_ROOT_KEYS;
    }
    OI_UINT16 y = 0;
    OI_STATUS s = LE_SMP_Crypto_dm(rootDhk(), rand, &y);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not generate DIV %!", s);
        return s;
    }
    s = LE_SMP_Crypto_d1(rootEr(), static_cast<OI_UINT16>(y ^ ediv), 0, key);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not generate LTK %!", s);
    return s;
}

// Works in place on six octets, most significant first: the caller fills the first three with the
// random part, and the hash over them is written to the last three.
OI_STATUS LE_SMP_LocalAddressHash(OI_UINT8* address) {
    if (!address) return OI_STATUS_INVALID_PARAMETERS;
    if (allZero(rootIrk(), 16)) return OI_STATUS_NOT_INITIALIZED;
    if (allZero(address, 3)) return OI_STATUS_INVALID_PARAMETERS;
    return LE_SMP_Crypto_ah(rootIrk(), address, address + 3);
}

// Makes the link key in two steps: an intermediate key from the LTK, by h7 or h6, and then h6 over
// that with the "lebr" identifier. The choice of useH7 affects the first step alone.
OI_STATUS LE_SMP_DeriveLinkKey(const OI_UINT8* ltk, OI_UINT8 length, OI_UINT8* linkKey, OI_BOOL useH7) {
    if (!ltk || !linkKey || length == 0 || length > 16) return OI_STATUS_INVALID_PARAMETERS;
    OI_UINT8 buffer[16];
    // A short LTK is repeated to fill 16 octets: with length 7, octets 7 and 14 are ltk[0] again
    // and octet 15 is ltk[1]. With length 16 this is a plain copy.
    for (int i = 0; i < 16; ++i) buffer[i] = ltk[i % length];
    OI_UINT8 ilk[16];
    OI_STATUS s;
    if (useH7) {
        // The Core's h7 SALT: the key identifier "tmp1" in the four least significant octets.
        const OI_UINT8 salt[16] = {
            static_cast<OI_UINT8>(LE_SMP_KEYID_TMP1), static_cast<OI_UINT8>(LE_SMP_KEYID_TMP1 >> 8),
            static_cast<OI_UINT8>(LE_SMP_KEYID_TMP1 >> 16), static_cast<OI_UINT8>(LE_SMP_KEYID_TMP1 >> 24)};
        s = LE_SMP_Crypto_h7(salt, buffer, ilk);
        if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "LE_SMP_Crypto_h7 failed creating ILK %!", s);
    } else {
        // Here the LTK is the CMAC key and "tmp1" the message; with h7 the salt is the key and the
        // LTK the message.
        s = LE_SMP_Crypto_h6(buffer, LE_SMP_KEYID_TMP1, ilk);
        if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "LE_SMP_Crypto_h6 failed creating ILK %!", s);
    }
    // The LTK copy is cleared as soon as the first step is over, whether it worked or not.
    std::memset(buffer, 0, sizeof buffer);
    // If the first step failed, linkKey is not touched. If this h6 fails, linkKey has still been
    // written, so the caller must go by the status.
    if (s == OI_OK) {
        s = LE_SMP_Crypto_h6(ilk, LE_SMP_KEYID_LEBR, linkKey);
        if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "LE_SMP_Crypto_h6 failed creating LTK %!", s);
    }
    std::memset(ilk, 0, sizeof ilk);
    return s;
}
