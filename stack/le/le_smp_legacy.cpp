// LE legacy pairing: confirm and random values of c1 over the temporary key, the check of the
// peer's confirm, the short-term key of s1, and the master's encryption with it. Also the
// Pairing Confirm and Pairing Random senders both stages use, with each stage's state checks.

#include <cstring>

#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/le/le_smp_internal.h"
#include "stack/runtime/debug.h"

namespace le_smp {

namespace {

// The confirm and the random, each in the one state of our role that takes it. A slave takes the
// master's confirm once: a second one would find the state moved on.
constexpr StagePdu kConfirm = {
    16, kConfirmSizeText, SMP_STATE_PAIRING_MCONFIRM, SMP_STATE_PAIRING_RESP, kStateText, kStateText};
// Legacy states name the last confirm or random sent or received. The master therefore takes the
// slave's random in MRAND, having sent its own, and the slave takes the master's in SCONFIRM,
// having sent its confirm.
constexpr StagePdu kRandom = {16,
                              kRandomSizeText,
                              SMP_STATE_PAIRING_MRAND,
                              SMP_STATE_PAIRING_SCONFIRM,
                              kResponderStateText,
                              kInitiatorStateText};

// c1's p1 and p2 (PDU order) from the link's connection addresses and the two feature PDUs.
void buildP1P2(const LE_SMP_PAIRING_RECORD* r, OI_UINT8 p1[16], OI_UINT8 p2[16]) {
    const OI_HCI_CONNECTION* c = r->connection;
    const bool master = isMaster(c);
    const OI_UINT8* initiator = master ? c->le.localAddress : c->le.leAddress;
    const OI_UINT8* responder = master ? c->le.leAddress : c->le.localAddress;
    // Byte 0 of a stored address is its type and bytes 1 to 6 are the address. p1 is filled
    // exactly: 2 type bytes, 7 request bytes and 7 response bytes make 16.
    p1[0] = initiator[0];
    p1[1] = responder[0];
    std::memcpy(p1 + 2, r->pairingRequestPdu, 7);
    std::memcpy(p1 + 9, r->pairingResponsePdu, 7);
    // The address bytes are reversed: p2[0] takes responder[6] and p2[5] takes responder[1], then
    // p2[6] to p2[11] take the initiator's in the same way. The last 4 bytes are zero padding.
    // Both ends must put the responder first, whatever their own role, or their confirms differ.
    for (int i = 0; i < 6; ++i) {
        p2[i] = responder[6 - i];
        p2[6 + i] = initiator[6 - i];
    }
    std::memset(p2 + 12, 0, 4);
}

// Serves both for our own confirm and for the one expected from the peer. Addresses and PDUs are
// placed by link role, not by who computes, so the two uses differ just in the random passed in.
OI_STATUS confirmOf(const LE_SMP_PAIRING_RECORD* r, const OI_UINT8* random, OI_UINT8 out[16]) {
    OI_UINT8 p1[16], p2[16];
    buildP1P2(r, p1, p2);
    return LE_SMP_Crypto_c1(r->tk, p1, p2, random, random, 1, out);
}

// The checks both senders share; the record, or null with the status to return.
LE_SMP_PAIRING_RECORD* sendable(OI_HCI_CONNECTION* c, OI_UINT8 masterState, OI_UINT8 slaveState,
                                const char* masterText, const char* slaveText, OI_STATUS* status) {
    if (!isLe(c)) {
        *status = OI_LE_SECURITY_INVALID_HANDLE;
        return nullptr;
    }
    LE_SMP_PAIRING_RECORD* r = c->le.smpPairing;
    if (!r) {
        OI_DBGPRINT(OI_MODULE_LESMP, "This device is not in a pairing state.");
        *status = OI_LE_SECURITY_INVALID_PAIR_STATE;
        return nullptr;
    }
    const bool master = isMaster(c);
    // Each sender names one permitted state per role. A refusal here comes before anything is sent
    // or changed in the record.
    if (r->state != (master ? masterState : slaveState)) {
        OI_DBGPRINT(OI_MODULE_LESMP, master ? masterText : slaveText, "");
        *status = OI_LE_SECURITY_INVALID_PAIR_STATE;
        return nullptr;
    }
    return r;
}

}  // namespace

OI_STATUS sendPairingConfirmation(OI_HCI_CONNECTION* c, const OI_UINT8* confirm) {
    // The permitted states depend on the kind of pairing, so the record is looked at before
    // sendable() has checked it. On a link that is not LE or has no record, peek is null, sc is
    // false, and sendable() then returns the proper error.
    const LE_SMP_PAIRING_RECORD* peek = isLe(c) ? c->le.smpPairing : nullptr;
    const bool sc = peek && secureConnectionsPairing(peek);
    OI_STATUS status = OI_OK;
    LE_SMP_PAIRING_RECORD* r = sc ? sendable(c, SMP_STATE_PAIRING_SCONFIRM, SMP_STATE_PAIRING_MCONFIRM,
                                             "MASTER connection should be in SMP_STATE_PAIRING_SCONFIRM to "
                                             "send this command, current state "
                                             "is %s.",
                                             "Slave connection should be in SMP_STATE_PAIRING_MCONFIRM to "
                                             "send this command, current state "
                                             "is %s.",
                                             &status)
                                  : sendable(c, SMP_STATE_PAIRING_RESP, SMP_STATE_PAIRING_MCONFIRM,
                                             "Master connection should be in SMP_STATE_PAIRING_RESP to send "
                                             "this command, current state is "
                                             "%s.",
                                             "Slave connection should be in SMP_STATE_PAIRING_MCONFIRM to "
                                             "send this command, current state "
                                             "is %s.",
                                             &status);
    if (!r) return status;
    // With out of band data the commitment travels outside the link, so no Confirm PDU belongs to
    // this method and the pairing is ended.
    if (sc && r->STKGENMethod == SMP_OOB) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Should not be here !");
        LE_SMP_EndPairing(c, OI_STATUS_INVALID_STATE, TRUE);
        return OI_STATUS_INVALID_STATE;
    }
    OI_BYTE pdu[17];
    pdu[0] = 0x03;
    std::memcpy(pdu + 1, confirm, 16);
    const OI_STATUS s = sendStage(c, pdu, sizeof pdu);
    // The state moves on after a successful send; on an error it stays as it was, and ending the
    // pairing is left to the caller.
    if (s != OI_OK) return s;
    const bool master = isMaster(c);
    // In legacy pairing both sides record the confirm just sent. In Secure Connections the state
    // names the PDU awaited next: a slave waits for the master's random, while a passkey master
    // stays in SCONFIRM because the slave's confirm is still to come.
    if (!sc) {
        r->state = master ? SMP_STATE_PAIRING_MCONFIRM : SMP_STATE_PAIRING_SCONFIRM;
    } else if (r->STKGENMethod == SMP_JUST_WORKS || r->STKGENMethod == SMP_NUMERIC_COMPARISON || !master) {
        r->state = SMP_STATE_PAIRING_MRAND;
    } else {
        r->state = SMP_STATE_PAIRING_SCONFIRM;
    }
    return OI_OK;
}

OI_STATUS sendPairingRandom(OI_HCI_CONNECTION* c, const OI_UINT8* random) {
    OI_STATUS status = OI_OK;
    LE_SMP_PAIRING_RECORD* r = sendable(
        c, SMP_STATE_PAIRING_SCONFIRM, SMP_STATE_PAIRING_MRAND,
        "Master connection should be in SMP_STATE_PAIRING_SCONFIRM to send this command, current state is "
        "%s.",
        "Slave connection should be in SMP_STATE_PAIRING_MRAND to send this command, current state is %s.",
        &status);
    if (!r) return status;
    OI_BYTE pdu[17];
    pdu[0] = 0x04;
    std::memcpy(pdu + 1, random, 16);
    const OI_STATUS s = sendStage(c, pdu, sizeof pdu);
    if (s != OI_OK) return s;
    // This records the random just sent, which suits legacy pairing. The Secure Connections
    // callers replace it with the state they wait in.
    r->state = isMaster(c) ? SMP_STATE_PAIRING_MRAND : SMP_STATE_PAIRING_SRAND;
    return OI_OK;
}

OI_STATUS legacyUserResponse(LE_SMP_PAIRING_RECORD* r, const OI_UINT8* value) {
    OI_HCI_CONNECTION* c = r->connection;
    // Just Works leaves the temporary key as it is. For the other methods a key that is already
    // set is kept, and the user's 16 bytes are copied in if it is still all zero.
    if (r->STKGENMethod != SMP_JUST_WORKS && allZero(r->tk, 16)) std::memcpy(r->tk, value, 16);
    OI_STATUS s = confirmOf(r, r->localRandom, r->localConfirm);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not generate confirmation value with status %!", s);
        fail(c, r, kReasonUnspecified);
        return s;
    }
    // The slave may answer only after the master's confirm, and the user may be slower or faster
    // than the peer. confirmOrder records which came first: 1 for the peer's confirm, 2 for our
    // user. Whichever comes second sends, here or in legacyReceiveConfirm().
    if (!isMaster(c) && r->confirmOrder != 1) {
        r->confirmOrder = 2;
        return OI_OK;
    }
    s = sendPairingConfirmation(c, r->localConfirm);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Could not send pairing confirmation to handle 0x%x with status %!",
                     c->lmHandle, s);
        fail(c, r, kReasonUnspecified);
    }
    return s;
}

void legacyReceiveConfirm(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n) {
    LE_SMP_PAIRING_RECORD* r = receivedInState(c, n, kConfirm);
    if (!r) return;
    const bool master = isMaster(c);
    std::memcpy(r->peerConfirm, p, 16);
    OI_STATUS s = OI_OK;
    // MCONFIRM must be set first, since sendPairingConfirmation() accepts a slave in that state
    // alone. If our user has not answered yet, the peer's confirm stays stored and
    // legacyUserResponse() sends ours later.
    if (!master) {
        r->state = SMP_STATE_PAIRING_MCONFIRM;
        if (r->confirmOrder == 2)
            s = sendPairingConfirmation(c, r->localConfirm);
        else
            r->confirmOrder = 1;
    } else {
        r->state = SMP_STATE_PAIRING_SCONFIRM;
        s = sendPairingRandom(c, r->localRandom);
    }
    if (s != OI_OK) fail(c, r, kReasonUnspecified);
}

void legacyReceiveRandom(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n) {
    LE_SMP_PAIRING_RECORD* r = receivedInState(c, n, kRandom);
    if (!r) return;
    const bool master = isMaster(c);
    std::memcpy(r->peerRandom, p, 16);
    // For the slave this is also the state that sendPairingRandom() demands further down.
    r->state = master ? SMP_STATE_PAIRING_SRAND : SMP_STATE_PAIRING_MRAND;
    OI_UINT8 expected[16];
    if (confirmOf(r, r->peerRandom, expected) != OI_OK) {
        fail(c, r, kReasonUnspecified);
        return;
    }
    // The peer committed to its random earlier; computing c1 over the random it now shows must
    // give that same value. A different temporary key or random on the peer's side ends the
    // pairing here, before a slave has sent its own random.
    if (std::memcmp(expected, r->peerConfirm, 16) != 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "The confirmation value does not match.");
        fail(c, r, kReasonConfirm);
        return;
    }
    if (!master && sendPairingRandom(c, r->localRandom) != OI_OK) {
        fail(c, r, kReasonUnspecified);
        return;
    }
    r->state = SMP_STATE_STK_GENERATED;
    // s1 takes the slave's random before the master's. Both ends must sort them by role rather
    // than by local and peer, or they derive different keys.
    const OI_UINT8* srand = master ? r->peerRandom : r->localRandom;
    const OI_UINT8* mrand = master ? r->localRandom : r->peerRandom;
    if (LE_SMP_Crypto_s1(r->tk, srand, mrand, r->stk) != OI_OK) {
        fail(c, r, kReasonUnspecified);
        return;
    }
    // The key is shortened at its most significant end.
    for (OI_UINT8 i = r->peerMaxKeySize; i < 16; ++i) r->stk[i] = 0;
    r->state = SMP_STATE_KEY_READY;
    // The slave stops with the key ready, as it is the master that starts encryption. The master
    // passes a zero Rand and a zero EDIV, since a short-term key has no distributed identifiers.
    if (!master) return;
    static const OI_UINT8 kZeroRand[8] = {};
    const OI_STATUS s = LE_Security_StartEncryption(
        c, kZeroRand, 0, r->stk, 16,
        r->STKGENMethod != SMP_JUST_WORKS ? LE_KEY_LEGACY_AUTHENTICATED : LE_KEY_LEGACY_UNAUTHENTICATED);
    if (s != OI_OK) fail(c, r, kReasonUnspecified);
}

}  // namespace le_smp
