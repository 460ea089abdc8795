#pragma once

// What SMP's core and negotiation (le_smp.cpp), the legacy and Secure Connections stages
// (le_smp_legacy.cpp, le_smp_sc.cpp) and the key distribution phase (le_smp_keys.cpp) share.
// Not for use outside stack/le's SMP files. Stack thread, stack lock.

#include "stack/le/le_smp.h"

namespace le_smp {

inline constexpr OI_UINT8 kAuthBonding = 0x01, kAuthMitm = 0x04, kAuthSc = 0x08, kAuthCt2 = 0x20,
                          kAuthScCt2 = 0x28;
inline constexpr OI_UINT8 kDistEncKey = 0x01, kDistIdKey = 0x02, kDistSignKey = 0x04, kDistLinkKey = 0x08;
// Invalid Parameters also answers a PDU of the wrong length (Vol 3 Part H 3.5.5).
inline constexpr OI_UINT8 kReasonPasskey = 1, kReasonOob = 2, kReasonAuthRequirements = 3, kReasonConfirm = 4,
                          kReasonNotSupported = 5, kReasonKeySize = 6, kReasonUnspecified = 8,
                          kReasonInvalidParameters = 10, kReasonDhKeyCheck = 11, kReasonNumericComparison = 12, kReasonAlreadyPaired = 0xF0;

const LE_SMP_HOOKS& hooks();
OI_UINT8 secureConnectionsSupported();
// The root keys (PDU order).
const OI_UINT8* rootIr();
const OI_UINT8* rootIrk();
const OI_UINT8* rootEr();
const OI_UINT8* rootDhk();

bool isLe(const OI_HCI_CONNECTION* c);
bool allZero(const OI_UINT8* bytes, OI_UINT16 length);
// The link still has this record (a step may have ended the pairing).
inline bool alive(const OI_HCI_CONNECTION* c, const LE_SMP_PAIRING_RECORD* r) {
    return r && c && c->le.smpPairing == r;
}
// Pairing Failed with the reason and the pairing's end, unless the pairing already ended.
void fail(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r, OI_UINT8 reason);
// A stage PDU, with the SMP timer unless told otherwise; a failed write ends the pairing with its
// status.
OI_STATUS sendStage(OI_HCI_CONNECTION* c, const OI_BYTE* pdu, OI_UINT16 length, OI_BOOL startTimer = TRUE);

bool secureConnectionsPairing(const LE_SMP_PAIRING_RECORD* r);
bool isMaster(const OI_HCI_CONNECTION* c);
// userRequest with the record's displayKind and displayValue, from the dispatcher.
void deferUserRequest(OI_HCI_CONNECTION* c);
// A passkey to show: 1..999999 in the first four octets of displayValue, the rest zero.
void newDisplayPasskey(LE_SMP_PAIRING_RECORD* r);
void notifyKey(const LE_SMP_PAIRING_RECORD* r, OI_UINT8 type, const void* data, OI_UINT16 length);

// A stage PDU from the peer that must be `size` octets: its pairing record, or null when the
// size is wrong (logged with sizeText, which takes the size) or no pairing runs; Pairing Failed
// has then been sent.
LE_SMP_PAIRING_RECORD* receivedStage(OI_HCI_CONNECTION* c, OI_UINT16 n, OI_UINT16 size, const char* sizeText);
// A stage PDU this side takes in one state of its role only (Core Vol 3 Part H 2.3.5).
struct StagePdu {
    OI_UINT16 size;
    const char* sizeText;
    OI_UINT8 masterState, slaveState;
    const char* masterStateText;
    const char* slaveStateText;
};
// receivedStage's checks and then the state's: in another state the pairing fails (logged with
// the role's text) and null comes back.
LE_SMP_PAIRING_RECORD* receivedInState(OI_HCI_CONNECTION* c, OI_UINT16 n, const StagePdu& pdu);
inline constexpr const char* kConfirmSizeText = "Invalid Pairing Confirmation size %d";
inline constexpr const char* kRandomSizeText = "Invalid Pairing Random size %d";
inline constexpr const char* kStateText = "Device was not in the proper state. State is %s.";
inline constexpr const char* kInitiatorStateText =
    "Initiator device was not in the proper state. State is %s.";
inline constexpr const char* kResponderStateText =
    "Responder device was not in the proper state. State is %s.";

// Pairing Confirm and Pairing Random out, with the checks of the pairing's kind.
OI_STATUS sendPairingConfirmation(OI_HCI_CONNECTION* c, const OI_UINT8* confirm);
OI_STATUS sendPairingRandom(OI_HCI_CONNECTION* c, const OI_UINT8* random);

// Legacy stage (le_smp_legacy.cpp).
OI_STATUS legacyUserResponse(LE_SMP_PAIRING_RECORD* r, const OI_UINT8* value);
void legacyReceiveConfirm(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n);
void legacyReceiveRandom(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n);

// Secure Connections stage (le_smp_sc.cpp).
OI_STATUS scStart(LE_SMP_PAIRING_RECORD* r, bool isInitiator);
OI_STATUS scUserResponse(LE_SMP_PAIRING_RECORD* r, const OI_UINT8* value);
void scReceiveConfirm(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n);
void scReceiveRandom(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n);
void scReceivePublicKey(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n);
void scReceiveDhKeyCheck(OI_HCI_CONNECTION* c, const OI_BYTE* p, OI_UINT16 n);

// Key distribution (le_smp_keys.cpp).
void keysEncryptionChanged(OI_HCI_CONNECTION* c, OI_STATUS status, OI_UINT8 encrypted);
void keysReceive(OI_HCI_CONNECTION* c, OI_UINT8 opcode, const OI_BYTE* p, OI_UINT16 n);
// Pairing a master after a Security Request whose stored keys did not encrypt.
OI_STATUS pairAfterSecurityRequest(OI_HCI_CONNECTION* c, LE_SMP_PAIRING_RECORD* r);

}  // namespace le_smp
