// LE Secure Connections pairing: the public keys and the DHKey, Just Works, Numeric
// Comparison, Passkey Entry (20 rounds) and out of band with f4 commitments, MacKey and LTK
// from f5, and the DHKey checks of f6 before the master encrypts with the LTK.

#include <cstring>

#include "stack/le/le_companion.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/le/le_smp_internal.h"
#include "stack/runtime/crypto.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace le_smp {

namespace {

constexpr OI_UINT8 kReasonInvalidParameters = 10;

// The confirm and the random, each in the one state of our role that takes it.
constexpr StagePdu kConfirm = {
    16, kConfirmSizeText, SMP_STATE_PAIRING_SCONFIRM, SMP_STATE_PAIRING_MCONFIRM, kStateText, kStateText};
// Here a state names the PDU awaited, unlike in legacy pairing: the master waits for the slave's
// random in SRAND, the slave for the master's in MRAND.
constexpr StagePdu kRandom = {16,
                              kRandomSizeText,
                              SMP_STATE_PAIRING_SRAND,
                              SMP_STATE_PAIRING_MRAND,
                              kInitiatorStateText,
                              kInitiatorStateText};

bool passkeyMethod(OI_UINT8 m) {
    return m == SMP_PASSKEY_INITIATOR_DISPLAYS || m == SMP_PASSKEY_INITIATOR_INPUTS ||
           m == SMP_PASSKEY_BOTH_INPUT;
}

// f5 and f6 take the master's connection address as A and the slave's as B.
const OI_UINT8* addressA(const LE_SMP_PAIRING_RECORD* r) {
    return isMaster(r->connection) ? r->connection->le.localAddress : r->connection->le.leAddress;
}
const OI_UINT8* addressB(const LE_SMP_PAIRING_RECORD* r) {
    return isMaster(r->connection) ? r->connection->le.leAddress : r->connection->le.localAddress;
}

// On failure both halves are cleared, because other code here tests for an all-zero key to learn
// whether a pair exists. A half-written pair would pass as a usable one.
OI_STATUS generateKeyPair(LE_SMP_PAIRING_RECORD* r) {
    const OI_STATUS s = LE_SMP_Crypto_GenerateP256KeyPair(r->localPublicKey, r->localKeyPair);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to generate public/private key %!", s);
        std::memset(r->localPublicKey, 0, sizeof r->localPublicKey);
        std::memset(r->localKeyPair, 0, sizeof r->localKeyPair);
    }
    return s;
}

// The PDU is the opcode followed by X and then Y, 32 bytes each, least significant byte first. The
// state is left to the caller.
OI_STATUS sendPublicKey(OI_HCI_CONNECTION* c, const LE_SMP_PAIRING_RECORD* r) {
    OI_BYTE pdu[65];
    pdu[0] = 0x0C;
    std::memcpy(pdu + 1, r->localPublicKey, 64);
    const OI_STATUS s = sendStage(c, pdu, sizeof pdu);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "smpSendPairingPublicKey failed %!", s);
    return s;
}

// The DHKey from the peer's key, which must be a point of the curve, not our own key sent back
// (its X coordinate), and not the published debug key unless our debug setting allows debug
// keys (its private key is public). 0, or the reason to fail the pairing with.
OI_UINT8 computeDhKey(LE_SMP_PAIRING_RECORD* r) {
    // The first 32 bytes are X. Comparing X alone also catches our own point with its Y negated,
    // since those two points share one X.
    if (std::memcmp(r->peerPublicKey, r->localPublicKey, 32) == 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "The peer's public key has our own X coordinate: refused.");
        return kReasonInvalidParameters;
    }
    OI_BYTE msbFirst[64];
    // X and Y are reversed separately for the debug key test, which takes the most significant
    // byte first: msbFirst[0] gets peerPublicKey[31], and msbFirst[32] gets peerPublicKey[63].
    for (int i = 0; i < 32; ++i) {
        msbFirst[i] = r->peerPublicKey[31 - i];
        msbFirst[32 + i] = r->peerPublicKey[63 - i];
    }
    if (OI_Crypto_IsDebugPublicKey(msbFirst) && !OI_Crypto_DebugKeyMode()) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP,
                          "The peer uses the debug public key while debug keys are off: refused.");
        return kReasonInvalidParameters;
    }
    const OI_STATUS s = LE_SMP_Crypto_DHKey(r->peerPublicKey, 64, r->localKeyPair, 96, r->dhKey);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "DHKey generation failed %!", s);
        // A key off the curve is the Core's invalid public key.
        return s == OI_OS_INTF_DHKEY_PUB_ERROR ? kReasonDhKeyCheck : kReasonUnspecified;
    }
    return 0;
}

// Z of the current passkey round: bit `passkeyIteration` of the passkey.
OI_UINT8 passkeyZ(const LE_SMP_PAIRING_RECORD* r) {
    const OI_UINT8* v = isMaster(r->connection) ? r->ra : r->rb;
    const OI_UINT32 passkey = static_cast<OI_UINT32>(v[0]) | static_cast<OI_UINT32>(v[1]) << 8 |
                              static_cast<OI_UINT32>(v[2]) << 16 | static_cast<OI_UINT32>(v[3]) << 24;
    return static_cast<OI_UINT8>(0x80 | ((passkey >> r->passkeyIteration) & 1));
}

// The X coordinates of the master's (a) and slave's (b) public keys.
const OI_UINT8* pkax(const LE_SMP_PAIRING_RECORD* r) {
    return isMaster(r->connection) ? r->localPublicKey : r->peerPublicKey;
}
const OI_UINT8* pkbx(const LE_SMP_PAIRING_RECORD* r) {
    return isMaster(r->connection) ? r->peerPublicKey : r->localPublicKey;
}

// Just Works and Numeric Comparison once both public keys are known.
OI_STATUS justWorksOrNumericContinue(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r) {
    const bool master = isMaster(c);
    if (!master) {
        OI_STATUS s = sendPublicKey(c, r);
        if (s != OI_OK) return s;
        // No confirm from the master is awaited here. MCONFIRM is set because
        // sendPairingConfirmation() demands it of a slave, and that call then moves the state to
        // MRAND.
        r->state = SMP_STATE_PAIRING_MCONFIRM;
        OI_RandomBytes(r->nb, 16);
    } else {
        OI_RandomBytes(r->na, 16);
    }
    // These methods have no passkey or out of band value, and f6 then takes zero for r. Leftover
    // bytes would make the DHKey checks differ.
    std::memset(r->ra, 0, 16);
    std::memset(r->rb, 0, 16);
    if (master) {
        r->state = SMP_STATE_PAIRING_SCONFIRM;
        return OI_OK;
    }
    // The sender's own X coordinate comes first, the receiver's second. The master recomputes this
    // in scReceiveRandom() with peerPublicKey first, which gives the same input.
    OI_STATUS s = LE_SMP_Crypto_f4(r->localPublicKey, r->peerPublicKey, r->nb, 0, r->localConfirm);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to generate confirmation value %!", s);
        return OI_LE_SECURITY_ERROR_CRYPTO_FAILED;
    }
    s = sendPairingConfirmation(c, r->localConfirm);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to send confirmation value %!", s);
    return s;
}

// Two events must both have happened before a passkey slave commits: our user's answer and the
// master's confirm for this round. They can come in either order, so passkeyRound() and
// scReceiveConfirm() both call this and the later one sends. An all-zero peerConfirm means that
// none has arrived. Not being ready is no error, hence OI_OK.
OI_STATUS sendSlaveConfirmIfReady(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r) {
    if (!r->userResponded || allZero(r->peerConfirm, 16)) return OI_OK;
    const OI_STATUS s = sendPairingConfirmation(c, r->localConfirm);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "leSMPDoSecuredConnectionPasskeySendCai failed %!", s);
    return s;
}

// One of the twenty passkey rounds: a new nonce and our commitment to this round's bit.
OI_STATUS passkeyRound(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r) {
    const OI_UINT8 z = passkeyZ(r);
    const bool master = isMaster(c);
    OI_UINT8* nonce = master ? r->na : r->nb;
    // A new nonce is drawn in each round. It must stay in na or nb until the peer's random has
    // arrived, because f5 and, after the last round, f6 use it too.
    OI_RandomBytes(nonce, 16);
    const OI_STATUS s = LE_SMP_Crypto_f4(r->localPublicKey, r->peerPublicKey, nonce, z, r->localConfirm);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to generate confirmation value C %!", s);
        return s;
    }
    // The state is set before sending because sendPairingConfirmation() checks it. The master
    // opens each round with its confirm and stays in SCONFIRM for the slave's; the slave may have
    // to wait first.
    if (!master) {
        r->state = SMP_STATE_PAIRING_MCONFIRM;
        return sendSlaveConfirmIfReady(c, r);
    }
    r->state = SMP_STATE_PAIRING_SCONFIRM;
    const OI_STATUS t = sendPairingConfirmation(c, r->localConfirm);
    if (t != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, t, "smpSendPairingConfirmation failed %!", t);
    return t;
}

// Needs the DHKey and both nonces in place. In passkey entry it runs once per round and overwrites
// the earlier result, so the keys that last come from the nonces of the twentieth round.
OI_STATUS calculateLtkAndMacKey(LE_SMP_PAIRING_RECORD* r) {
    OI_UINT8 out[LE_SMP_CRYPTO_F5_OUTPUT_SIZE];
    const OI_STATUS s = LE_SMP_Crypto_f5(r->dhKey, r->na, r->nb, LE_SMP_KEYID_BTLE, addressA(r), addressB(r),
                                         out, LE_SMP_CRYPTO_F5_OUTPUT_SIZE);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to generate LTK %!", s);
        return s;
    }
    // f5 gives the MacKey in the first 16 bytes and the LTK in the next 16.
    std::memcpy(r->macKey, out, 16);
    std::memcpy(r->localLtk, out + 16, 16);
    // The LTK alone is shortened; the MacKey keeps its full length for f6. With a key size of 7,
    // bytes 0 to 6 stay and bytes 7 to 15 become zero.
    for (OI_UINT8 i = r->peerMaxKeySize; i < 16; ++i) r->localLtk[i] = 0;
    // Both keys now live in the record, so the copy on the stack is wiped.
    std::memset(out, 0, sizeof out);
    r->ltkGenerated = 1;
    return OI_OK;
}

// Our DHKey check value (local) or the one expected from the peer.
OI_STATUS checkValue(const LE_SMP_PAIRING_RECORD* r, OI_UINT8 out[16], bool local) {
    if (!r->ltkGenerated) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "LTK And MacKey are not generated, we have a problem.");
        return OI_LE_SECURITY_ERROR_NO_CALLBACK;
    }
    // The bytes go from least to most significant: AuthReq, OOB flag, IO capability. They must
    // equal what the feature exchange carried, or the peer computes another check value. Our IO
    // capability is read anew at this point, so it has to be unchanged since then.
    const OI_UINT8 ioLocal[3] = {r->localAuthReq, r->localOob, LE_SMP_IoCapability()};
    const OI_UINT8 ioPeer[3] = {r->peerAuthReq, r->peerOob, r->peerIoCap};
    // The master's own value and the value a slave expects are both Ea; the other two cases are
    // Eb. For instance, a slave verifying its peer has isMaster false and local false, which are
    // equal, so it computes Ea.
    const bool fromMaster = isMaster(r->connection) == local;  // Ea, else Eb
    const OI_UINT8* io = local ? ioLocal : ioPeer;
    // Each check takes its sender's nonce, IO bytes and address first, but the r that belongs to
    // the receiver: rb in Ea, ra in Eb.
    if (fromMaster)
        return LE_SMP_Crypto_f6(r->macKey, r->na, r->nb, r->rb, io, addressA(r), addressB(r), out);
    return LE_SMP_Crypto_f6(r->macKey, r->nb, r->na, r->ra, io, addressB(r), addressA(r), out);
}

// The check value is written straight into the PDU behind the opcode. The state is not touched, so
// a master must already be in SDHKEY to have the slave's answer accepted.
OI_STATUS sendDhKeyCheck(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r) {
    OI_BYTE pdu[17];
    pdu[0] = 0x0D;
    OI_STATUS s = checkValue(r, pdu + 1, true);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "smpAuthenticationStage2 failed %!", s);
        return s;
    }
    return sendStage(c, pdu, sizeof pdu);
}

// The peer's DHKey check against ours; a match readies the LTK: the slave answers with its
// check, the master encrypts.
OI_STATUS verifyDhKeyCheck(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r) {
    OI_UINT8 expected[16];
    const OI_STATUS s = checkValue(r, expected, false);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "smpAuthenticationStage2 failed %!", s);
    // A failed computation and a mismatch end the pairing in the same way. OI_OK is returned
    // because fail() has already been called with the precise reason; an error would make the
    // callers fail the pairing a second time.
    if (s != OI_OK || std::memcmp(expected, r->peerCheck, 16) != 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "DHKey failed to match.");
        fail(c, r, kReasonDhKeyCheck);
        return OI_OK;
    }
    if (r->ltkGenerated) r->state = SMP_STATE_KEY_READY;
    // The slave shows its own check only after the master's has matched, then waits for
    // encryption. The master sent its check earlier, so a match lets it encrypt at once, with Rand
    // and EDIV zero as is usual for a Secure Connections LTK.
    if (!isMaster(c)) return sendDhKeyCheck(c, r);
    static const OI_UINT8 kZeroRand[8] = {};
    return LE_Security_StartEncryption(
        c, kZeroRand, 0, r->localLtk, 16,
        r->STKGENMethod != SMP_JUST_WORKS ? LE_KEY_SC_AUTHENTICATED : LE_KEY_SC_UNAUTHENTICATED);
}

// The number both users compare: g2 modulo one million.
OI_STATUS showNumber(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r, OI_UINT8 reasonWithoutHook) {
    OI_UINT32 v = 0;
    // The inputs are ordered by role, master first, so that both ends reach the same number.
    const OI_STATUS s = LE_SMP_Crypto_g2(pkax(r), pkbx(r), r->na, r->nb, &v);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to generate vb with status %!", s);
        return s;
    }
    // Without a hook nobody can compare the numbers, so the pairing fails with the reason the
    // caller chose. OI_OK then keeps the caller from failing it again.
    if (!hooks().userRequest) {
        fail(c, r, reasonWithoutHook);
        return OI_OK;
    }
    // This keeps the last six decimal digits: 4294967295 becomes 967295, stored least significant
    // byte first as 7F C2 0E 00. The user's answer comes back through scUserResponse().
    v %= 1000000;
    std::memset(r->displayValue, 0, sizeof r->displayValue);
    for (int i = 0; i < 4; ++i) r->displayValue[i] = static_cast<OI_UINT8>(v >> (8 * i));
    r->displayKind = LE_SMP_DISPLAY_NUMERIC;
    deferUserRequest(c);
    return OI_OK;
}

// The master's random, after which the slave's is awaited; a failure is logged with `failText` (a
// format taking the status).
OI_STATUS sendMasterRandom(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r, const char* failText) {
    const OI_STATUS s = sendPairingRandom(c, r->na);
    if (s != OI_OK)
        OI_LOG_ERROR(OI_MODULE_LESMP, s, failText, s);
    else
        r->state = SMP_STATE_PAIRING_SRAND;
    return s;
}

// Out of band once our user gave the data and the peer's public key is in.
OI_STATUS oobContinue(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r) {
    const bool master = isMaster(c);
    // Called when the peer's key arrives and, on a slave, when our user supplies the data. The
    // earlier of the two calls stops here, with the state naming the public key; the later one
    // does the work. A key already stored stays in the record.
    if (!r->userResponded || allZero(r->peerPublicKey, 64)) {
        r->state = master ? SMP_STATE_PAIRING_SPUBLICK : SMP_STATE_PAIRING_MPUBLICK;
        return OI_OK;
    }
    if (!master) {
        // A pair that is already set must be kept, since an out of band commitment handed to the
        // peer was computed over that very key.
        if (allZero(r->localPublicKey, 64)) {
            const OI_STATUS s = generateKeyPair(r);
            if (s != OI_OK) {
                OI_LOG_ERROR(OI_MODULE_LESMP, s, "LE_ReadLocalPublicKey failed %!", s);
                return s;
            }
        }
        const OI_STATUS s = sendPublicKey(c, r);
        if (s != OI_OK) return s;
    }
    // computeDhKey() gives a specific reason, so the pairing is failed here with it, and OI_OK
    // stops the caller from failing it again with a general one.
    if (const OI_UINT8 reason = computeDhKey(r)) {
        fail(c, r, reason);
        return OI_OK;
    }
    OI_UINT8* peerR = master ? r->rb : r->ra;
    OI_UINT8* ownR = master ? r->ra : r->rb;
    // The peer's data counts as given if both its commitment and its r are present. Otherwise
    // there is nothing to compare, and r becomes zero, the value f6 takes for missing data.
    if (allZero(r->peerConfirm, 16) || allZero(peerR, 16)) {
        std::memset(peerR, 0, 16);
    } else {
        OI_UINT8 expected[16];
        // An out of band commitment is made before the other device's key is known, so the peer's
        // X coordinate stands in both places. LE_Security_GenerateOobData() builds ours in the
        // same way.
        const OI_STATUS s = LE_SMP_Crypto_f4(r->peerPublicKey, r->peerPublicKey, peerR, 0, expected);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to calculate remote C value with status %!", s);
            return s;
        }
        if (std::memcmp(expected, r->peerConfirm, 16) != 0) {
            OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Received and calculated remote C values do not match");
            fail(c, r, kReasonConfirm);
            return OI_OK;
        }
    }
    // A peer that has none of our data cannot have used our r.
    if (!r->peerOob) std::memset(ownR, 0, 16);
    // No confirms cross the link in this method, so the slave goes straight to waiting for the
    // master's random.
    if (!master) {
        OI_RandomBytes(r->nb, 16);
        r->state = SMP_STATE_PAIRING_MRAND;
        return OI_OK;
    }
    OI_RandomBytes(r->na, 16);
    // No confirm was received; SCONFIRM is set because sendPairingRandom() accepts a master in
    // that state alone.
    r->state = SMP_STATE_PAIRING_SCONFIRM;
    return sendMasterRandom(c, r, "Failed to send pairing random to slave %!");
}

}  // namespace

// Sets up key derivation and then takes the first step of the method. Just Works and out of band
// ask the user first. For the others the initiator sends its public key at once, and a responder
// waits for it.
OI_STATUS scStart(LE_SMP_PAIRING_RECORD* r, bool isInitiator) {
    OI_HCI_CONNECTION* c = r->connection;
    // The LTK is derived, not distributed.
    r->keysReceived |= kDistEncKey;
    r->keysSent |= kDistEncKey;
    // The classic link key is derived if both directions of key distribution include it, which the
    // AND of the two masks tests together with the flag.
    r->deriveLinkKey = (r->keysToSend & r->keysToReceive & kDistLinkKey) ? 1 : 0;
    // A companion with a known version always derives the classic key from this pairing.
    if (LE_Companion_PeerHasVersion(c)) r->deriveLinkKey = 1;
    // CT2 counts only if both sides set it, as the two must use the same conversion function to
    // reach the same link key.
    if (r->deriveLinkKey && (r->peerAuthReq & r->localAuthReq & kAuthCt2)) {
        OI_DBGPRINT(OI_MODULE_LESMP, "Both sides set CT2=1, will use H7");
        r->useH7 = 1;
    }
    // The initiator's state is left alone here: for Just Works scUserResponse() still expects RESP
    // when the user answers.
    if (!isInitiator) r->state = SMP_STATE_PAIRING_MPUBLICK;
    std::memset(r->displayValue, 0, sizeof r->displayValue);
    switch (r->STKGENMethod) {
        case SMP_JUST_WORKS:
            r->displayKind = LE_SMP_DISPLAY_CONFIRM;
            deferUserRequest(c);
            return OI_OK;
        case SMP_OOB:
            // The data has to come from the application, so without a hook to ask for it this
            // method cannot go on.
            if (!hooks().userRequest) {
                OI_LOG_ERROR_TEXT(OI_MODULE_LESMP,
                                  "Cannot do OOB if there is no PAIRING_DISPLAY callback registered");
                return OI_LE_SECURITY_ERROR_NO_CALLBACK;
            }
            r->displayKind = LE_SMP_DISPLAY_SC_OOB;
            deferUserRequest(c);
            return OI_OK;
        default:
            break;
    }
    if (!isInitiator) return OI_OK;
    const OI_STATUS s = generateKeyPair(r);
    if (s != OI_OK) return s;
    r->state = SMP_STATE_PAIRING_SPUBLICK;
    return sendPublicKey(c, r);
}

// Resumes the pairing where it waited for the user. The value is read for the passkey methods
// alone, which copy 16 bytes from it.
OI_STATUS scUserResponse(LE_SMP_PAIRING_RECORD* r, const OI_UINT8* value) {
    OI_HCI_CONNECTION* c = r->connection;
    const bool master = isMaster(c);
    OI_STATUS s = OI_OK;
    switch (r->STKGENMethod) {
        case SMP_JUST_WORKS:
            if (master) {
                if (r->state != SMP_STATE_PAIRING_RESP) return OI_LE_SECURITY_INVALID_PAIR_STATE;
                s = generateKeyPair(r);
                if (s == OI_OK) {
                    r->state = SMP_STATE_PAIRING_SPUBLICK;
                    s = sendPublicKey(c, r);
                }
            } else if (r->state == SMP_STATE_PAIRING_MPUBLICK && !allZero(r->peerPublicKey, 64)) {
                s = justWorksOrNumericContinue(c, r);
                if (s != OI_OK)
                    OI_LOG_ERROR(OI_MODULE_LESMP, s, "leSMPDeferredJustWorksNumComparPublicKey failed %!", s);
            }
            break;
        case SMP_PASSKEY_INITIATOR_DISPLAYS:
        case SMP_PASSKEY_INITIATOR_INPUTS:
        case SMP_PASSKEY_BOTH_INPUT:
            if (r->state != (master ? SMP_STATE_PAIRING_SCONFIRM : SMP_STATE_PAIRING_MCONFIRM))
                return OI_LE_SECURITY_INVALID_PAIR_STATE;
            // Both fields get the passkey, because passkeyZ() reads the one of our role and f6
            // takes rb for Ea and ra for Eb.
            std::memcpy(r->ra, value, 16);
            std::memcpy(r->rb, value, 16);
            s = passkeyRound(c, r);
            if (s != OI_OK)
                OI_LOG_ERROR(OI_MODULE_LESMP, s, "smpDoOneLeSecuredConnectionPasskeyAuthItteration failed %!",
                             s);
            break;
        case SMP_NUMERIC_COMPARISON:
            if (!master) {
                // The master's check may have come while our user was still comparing;
                // scReceiveDhKeyCheck() stored it, and it is verified now. If it has not come,
                // that function verifies it on arrival.
                if (r->peerCheckReceived) {
                    s = verifyDhKeyCheck(c, r);
                    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "leSMPDeferredDHKeyCheck Failed %!", s);
                }
            } else {
                // The master sends its check only after its user has confirmed the number, so the
                // slave cannot complete the exchange earlier.
                if (r->state != SMP_STATE_PAIRING_SDHKEY) return OI_LE_SECURITY_INVALID_PAIR_STATE;
                s = sendDhKeyCheck(c, r);
                if (s != OI_OK)
                    OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to send DHKey value with status %!", s);
            }
            break;
        case SMP_OOB:
            // Out of band data comes in through LE_Security_SetRemoteOobData(), which also takes
            // the peer's commitment and our own bundle.
            OI_DBGPRINT(OI_MODULE_LESMP, "Wrong API for OOB");
            return OI_LE_SECURITY_ERROR_FAIL;
        default:
            OI_DBGPRINT(OI_MODULE_LESMP, "wrong API for STKGENMethod=%d", r->STKGENMethod);
            return OI_LE_SECURITY_ERROR_FAIL;
    }
    // Errors that get this far end the pairing. The early returns above report a wrong state or
    // method to the caller and leave the pairing running.
    if (s != OI_OK) fail(c, r, kReasonUnspecified);
    return s;
}

void scReceivePublicKey(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n) {
    LE_SMP_PAIRING_RECORD* r = receivedStage(c, n, 64, "Invalid pairing public key size %d");
    if (!r) return;
    if (!secureConnectionsPairing(r)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP,
                          "Both devices should be using secured connection to get this PDU.");
        fail(c, r, kReasonUnspecified);
        return;
    }
    const bool master = isMaster(c);
    // A stored key that is not all zero means one was already received. A second one is refused
    // even if the state still fits, as it does while an out of band slave waits for its user.
    if (r->state != (master ? SMP_STATE_PAIRING_SPUBLICK : SMP_STATE_PAIRING_MPUBLICK) ||
        !allZero(r->peerPublicKey, 64)) {
        OI_LOG_ERROR_TEXT(
            OI_MODULE_LESMP,
            master ? "Master connection should be in SMP_STATE_PAIRING_SPUBLICK to send this command, "
                     "current state is %s."
                   : "Slave connection should be in SMP_STATE_PAIRING_MPUBLICK to send this command, "
                     "current state is %s.",
            "");
        fail(c, r, kReasonUnspecified);
        return;
    }
    std::memcpy(r->peerPublicKey, p, 64);
    const OI_UINT8 m = r->STKGENMethod;
    // The slave makes its key pair when the master's key arrives. Out of band is left out because
    // its pair may come from the user's bundle, which oobContinue() deals with.
    if (!master && m != SMP_OOB) {
        OI_STATUS s = generateKeyPair(r);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LESMP, s, "LE_ReadLocalPublicKey failed %!", s);
            fail(c, r, kReasonUnspecified);
            return;
        }
        // Passkey entry sends the slave's key at once, as the user is asked only afterwards. Just
        // Works and Numeric Comparison send it in justWorksOrNumericContinue().
        if (passkeyMethod(m) && sendPublicKey(c, r) != OI_OK) {
            fail(c, r, kReasonUnspecified);
            return;
        }
    }
    // Out of band computes its DHKey in oobContinue(), when our key pair is certain to be there.
    if (m != SMP_OOB && !allZero(r->localKeyPair, 96)) {
        if (const OI_UINT8 reason = computeDhKey(r)) {
            fail(c, r, reason);
            return;
        }
    }
    OI_STATUS s = OI_OK;
    switch (m) {
        case SMP_JUST_WORKS:
        case SMP_NUMERIC_COMPARISON:
            // Just Works waits for the user's consent, and scUserResponse() continues from the
            // stored key. Numeric Comparison goes on, because its question needs both nonces
            // first.
            if (!r->userResponded && m != SMP_NUMERIC_COMPARISON) return;
            s = justWorksOrNumericContinue(c, r);
            if (s != OI_OK)
                OI_LOG_ERROR(OI_MODULE_LESMP, s, "leSMPDeferredJustWorksNumComparPublicKey failed %!", s);
            break;
        case SMP_PASSKEY_INITIATOR_DISPLAYS:
        case SMP_PASSKEY_INITIATOR_INPUTS:
        case SMP_PASSKEY_BOTH_INPUT:
            std::memset(r->displayValue, 0, sizeof r->displayValue);
            // One side shows the passkey and the other enters it; with SMP_PASSKEY_BOTH_INPUT
            // neither condition holds, so both sides enter it.
            if ((m == SMP_PASSKEY_INITIATOR_DISPLAYS && master) ||
                (m == SMP_PASSKEY_INITIATOR_INPUTS && !master)) {
                newDisplayPasskey(r);
                r->displayKind = LE_SMP_DISPLAY_PASSKEY;
            } else {
                r->displayKind = LE_SMP_DISPLAY_ENTER_PASSKEY;
            }
            // scUserResponse() checks for exactly this state before it starts round 0. On a slave
            // it also lets the master's first confirm in while our user is still typing.
            r->state = master ? SMP_STATE_PAIRING_SCONFIRM : SMP_STATE_PAIRING_MCONFIRM;
            deferUserRequest(c);
            break;
        case SMP_OOB:
            s = oobContinue(c, r);
            if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "leSMPDeferredOOBPublicKey failed %!", s);
            break;
        default:
            OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Don't know what to do now");
            s = OI_LE_SECURITY_ERROR_FAIL;
            break;
    }
    if (s != OI_OK) fail(c, r, kReasonUnspecified);
}

void scReceiveConfirm(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n) {
    LE_SMP_PAIRING_RECORD* r = receivedInState(c, n, kConfirm);
    if (!r) return;
    const bool master = isMaster(c);
    std::memcpy(r->peerConfirm, p, 16);
    OI_STATUS s = OI_OK;
    switch (r->STKGENMethod) {
        case SMP_JUST_WORKS:
        case SMP_NUMERIC_COMPARISON:
            // In these two methods the slave alone commits, so a confirm that reaches a slave is
            // an error.
            if (!master) {
                OI_LOG_ERROR_TEXT(OI_MODULE_LESMP,
                                  "At this point, slave should not get a confirmation value");
                s = OI_LE_SECURITY_INVALID_PAIR_STATE;
                break;
            }
            // The master shows Na only now that the slave's commitment to Nb is stored, so the
            // slave cannot choose Nb to fit Na.
            s = sendMasterRandom(c, r, "Failed to send pairing random to slave %!");
            break;
        case SMP_PASSKEY_INITIATOR_DISPLAYS:
        case SMP_PASSKEY_INITIATOR_INPUTS:
        case SMP_PASSKEY_BOTH_INPUT:
            // A passkey master has sent its own commitment for the round and now holds the
            // slave's, so it may show its nonce. The slave answers the master's commitment with
            // its own, at once or when its user has responded.
            if (master) {
                s = sendMasterRandom(c, r, "smpSendPairingRandom failed %!");
            } else {
                s = sendSlaveConfirmIfReady(c, r);
            }
            break;
        default:
            OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Should not be here !");
            s = OI_LE_SECURITY_ERROR_FAIL;
            break;
    }
    if (s != OI_OK) fail(c, r, kReasonUnspecified);
}

void scReceiveRandom(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n) {
    LE_SMP_PAIRING_RECORD* r = receivedInState(c, n, kRandom);
    if (!r) return;
    const bool master = isMaster(c);
    // The peer's nonce goes into the field of its role. It must be stored before f5 runs, which
    // needs both.
    std::memcpy(master ? r->nb : r->na, p, 16);
    OI_STATUS s = calculateLtkAndMacKey(r);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "smpCalculateLtkAndMacKey Failed %!", s);
        fail(c, r, kReasonUnspecified);
        return;
    }
    const OI_UINT8 m = r->STKGENMethod;
    OI_UINT8 expected[16];
    if (m == SMP_JUST_WORKS || m == SMP_NUMERIC_COMPARISON) {
        if (master) {
            // The slave committed with its own X first, so on this side the peer's key comes
            // first. Z is 0 outside passkey entry.
            s = LE_SMP_Crypto_f4(r->peerPublicKey, r->localPublicKey, r->nb, 0, expected);
            if (s != OI_OK) {
                fail(c, r, kReasonUnspecified);
                return;
            }
            if (std::memcmp(expected, r->peerConfirm, 16) != 0) {
                OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Mismatch in Confirm calculations");
                fail(c, r, kReasonConfirm);
                return;
            }
            // SDHKEY is set before the check goes out or the number is shown, because
            // scUserResponse() and scReceiveDhKeyCheck() both demand it of the master.
            r->state = SMP_STATE_PAIRING_SDHKEY;
            if (m == SMP_JUST_WORKS) {
                s = sendDhKeyCheck(c, r);
                if (s != OI_OK)
                    OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to send DHKey value with status %!", s);
            } else {
                s = showNumber(c, r, kReasonNotSupported);
            }
        } else {
            s = sendPairingRandom(c, r->nb);
            if (s != OI_OK) {
                OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to send Nb to master with status %!", s);
            } else {
                // This replaces the SRAND left by sendPairingRandom(): the next PDU due is the
                // master's DHKey check. It may arrive before the user has compared the numbers.
                r->state = SMP_STATE_PAIRING_MDHKEY;
                if (m == SMP_NUMERIC_COMPARISON) s = showNumber(c, r, kReasonNumericComparison);
            }
        }
    } else if (m == SMP_OOB) {
        // There is no commitment to compare here, as oobContinue() handled it before the nonces
        // were exchanged.
        if (master) {
            r->state = SMP_STATE_PAIRING_SDHKEY;
            s = sendDhKeyCheck(c, r);
        } else {
            s = sendPairingRandom(c, r->nb);
            if (s != OI_OK)
                OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to send Nb to master with status %!", s);
            else
                r->state = SMP_STATE_PAIRING_MDHKEY;
        }
    } else if (passkeyMethod(m)) {
        // The round counter has not moved since passkeyRound() built our commitment, so this is
        // the same bit. If the peer's bit differs, its commitment does not match and the pairing
        // ends in this round.
        const OI_UINT8 z = passkeyZ(r);
        s = master ? LE_SMP_Crypto_f4(r->peerPublicKey, r->localPublicKey, r->nb, z, expected)
                   : LE_SMP_Crypto_f4(r->peerPublicKey, r->localPublicKey, r->na, z, expected);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to generate confirmation value %!", s);
            fail(c, r, kReasonUnspecified);
            return;
        }
        if (std::memcmp(expected, r->peerConfirm, 16) != 0) {
            OI_LOG_ERROR(OI_MODULE_LESMP, OI_LE_SECURITY_CONFIRM_VALUE_FAILED,
                         "pairing confirmation does not match %!", OI_LE_SECURITY_CONFIRM_VALUE_FAILED);
            fail(c, r, kReasonConfirm);
            return;
        }
        // Zero again stands for no confirm received. Without this, sendSlaveConfirmIfReady() would
        // take the old value for the next round's and answer too soon.
        std::memset(r->peerConfirm, 0, 16);
        // The slave shows its nonce only after the master's commitment has been checked. The
        // master showed its own before this PDU came.
        if (!master) {
            s = sendPairingRandom(c, r->nb);
            if (s != OI_OK) {
                OI_LOG_ERROR(OI_MODULE_LESMP, s, "smpSendPairingRandom failed %!", s);
                fail(c, r, kReasonUnspecified);
                return;
            }
        }
        // The counter runs from 0 to 19. After the twentieth round it becomes 20 and the DHKey
        // checks begin; before that, passkeyRound() draws new nonces and sets the state for the
        // next confirm.
        if (++r->passkeyIteration > 19) {
            if (master) {
                r->state = SMP_STATE_PAIRING_SDHKEY;
                s = sendDhKeyCheck(c, r);
            } else {
                r->state = SMP_STATE_PAIRING_MDHKEY;
            }
        } else {
            s = passkeyRound(c, r);
            if (s != OI_OK)
                OI_LOG_ERROR(OI_MODULE_LESMP, s,
                             "smpDoOneLeSecuredConnectionPasskeyAuthItteration returned %!", s);
        }
    } else {
        s = OI_LE_SECURITY_ERROR_FAIL;
    }
    if (s != OI_OK) fail(c, r, kReasonUnspecified);
}

void scReceiveDhKeyCheck(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n) {
    LE_SMP_PAIRING_RECORD* r = receivedStage(c, n, 16, "Invalid pairing DHKey check size %d");
    if (!r) return;
    const bool master = isMaster(c);
    // peerCheckReceived admits one check per pairing. It is needed besides the state, which stays
    // MDHKEY while a slave's user is still comparing numbers.
    if (!secureConnectionsPairing(r) || r->peerCheckReceived ||
        r->state != (master ? SMP_STATE_PAIRING_SDHKEY : SMP_STATE_PAIRING_MDHKEY)) {
        OI_LOG_ERROR_TEXT(
            OI_MODULE_LESMP,
            master ? "Master connection should be in SMP_STATE_PAIRING_SDHKEY to send this command, "
                     "current state is %s."
                   : "Slave connection should be in SMP_STATE_PAIRING_MDHKEY to send this command, "
                     "current state is %s.",
            "");
        fail(c, r, kReasonUnspecified);
        return;
    }
    std::memcpy(r->peerCheck, p, 16);
    r->peerCheckReceived = 1;
    // The check stays stored until the user accepts the number, and scUserResponse() then verifies
    // it. Verifying now would let the slave answer without that consent.
    if (!master && r->STKGENMethod == SMP_NUMERIC_COMPARISON && !r->userResponded) return;
    const OI_STATUS s = verifyDhKeyCheck(c, r);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "leSMPDeferredDHKeyCheck Failed %! ", s);
        fail(c, r, kReasonUnspecified);
    }
}

}  // namespace le_smp

using namespace le_smp;

// Makes a fresh key pair, a random r and the commitment c over the public key and r. The peer
// needs r and c; the key pair stays with the caller, who must hand the same bundle to
// LE_Security_SetRemoteOobData(), as c fits no other key. After an error the bundle is not
// complete.
OI_STATUS LE_Security_GenerateOobData(LE_SMP_OOB_BUNDLE* bundle) {
    if (!bundle) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Must provide storage for OOB Bundle and private key");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_STATUS s = LE_SMP_Crypto_GenerateP256KeyPair(bundle->publicKey, bundle->keyPair);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to generate public/private key %!", s);
        return s;
    }
    OI_RandomBytes(bundle->r, 16);
    s = LE_SMP_Crypto_f4(bundle->publicKey, bundle->publicKey, bundle->r, 0, bundle->c);
    if (s != OI_OK)
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to generate confirmation value C with status %!", s);
    return s;
}

OI_STATUS LE_Security_SetRemoteOobData(const OI_UINT8* address, const OI_UINT8* remoteR,
                                       const OI_UINT8* remoteC, const LE_SMP_OOB_BUNDLE* bundle) {
    OI_HCI_CONNECTION* c = address ? OI_HCI_LeConnectionFromAddr(address) : nullptr;
    // The caller may know the peer by its identity address while the link uses another one, so the
    // links with a resolved identity are searched as well. A null address finds no connection.
    if (!c && address)
        for (OI_HCI_CONNECTION* x = nullptr; OI_HCI_NextLeConnection(&x);)
            if (x->le.identityResolved && std::memcmp(x->le.identityAddress, address, OI_LE_ADDR_SIZE) == 0)
                c = x;
    if (!c) return OI_STATUS_NOT_CONNECTED;
    LE_SMP_PAIRING_RECORD* r = c->le.smpPairing;
    if (!r) return OI_LE_SECURITY_NOT_IN_PAIRING_MODE;
    if (!secureConnectionsPairing(r) || r->STKGENMethod != SMP_OOB) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP,
                          "This API can only be called on LE Secured Connection OOB Pairing.");
        fail(c, r, kReasonUnspecified);
        return OI_LE_SECURITY_INVALID_PAIR_STATE;
    }
    // The data is given once per pairing.
    if (r->userResponded) return OI_LE_SECURITY_INVALID_PAIR_STATE;
    const bool master = isMaster(c);
    if (bundle) {
        std::memcpy(r->localPublicKey, bundle->publicKey, 64);
        std::memcpy(r->localKeyPair, bundle->keyPair, 96);
        // Our own r goes to the field of our role and the peer's r to the other one, as f6 and
        // oobContinue() expect.
        std::memcpy(master ? r->ra : r->rb, bundle->r, 16);
        std::memcpy(r->localConfirm, bundle->c, 16);
    } else {
        const OI_STATUS s = generateKeyPair(r);
        if (s != OI_OK) {
            fail(c, r, kReasonUnspecified);
            return s;
        }
    }
    // Either value may be null. The field then keeps what it holds, and if that is all zero
    // oobContinue() treats the peer's data as not given.
    if (remoteR) std::memcpy(master ? r->rb : r->ra, remoteR, 16);
    if (remoteC) std::memcpy(r->peerConfirm, remoteC, 16);
    // Must be set before oobContinue() runs, which otherwise goes back to waiting.
    r->userResponded = 1;
    OI_STATUS s = OI_OK;
    // The master opens the key exchange only now. A slave may already hold the master's key, in
    // which case oobContinue() answers at once; if not, it waits in MPUBLICK.
    if (master) {
        r->state = SMP_STATE_PAIRING_SPUBLICK;
        s = sendPublicKey(c, r);
        if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to send public keys %!", s);
    } else {
        r->state = SMP_STATE_PAIRING_MPUBLICK;
        s = oobContinue(c, r);
        if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "leSMPDeferredOOBPublicKey failed %!", s);
    }
    if (s != OI_OK) fail(c, r, kReasonUnspecified);
    return s;
}
