#pragma once

// SMP on the fixed channel 6 of LE links: registration with the security owner's hooks and IO
// capabilities, the per-link pairing record and its states, sending with the 30 s SMP timeout,
// receiving with the size checks, Pairing Failed both ways, cancellation, the user's answers,
// and the opening of a pairing: Security Request, Pairing Request and Response with their
// field checks and key distributions, the daemon's answers, and the association method.
// The authentication stages and the key distribution phase are not here yet: a pairing stops
// after the method is chosen (legacy pairing asks the user first), and their PDUs are refused.
// Stack thread, stack lock.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

inline constexpr OI_UINT16 LE_SMP_CID = 6;
inline constexpr OI_UINT32 LE_SMP_TIMEOUT_TICKS = 300;

enum : OI_UINT8 {
    SMP_STATE_IDLE = 0,
    SMP_STATE_SECURITY_REQ = 16,
    SMP_STATE_PAIRING_REQ = 17,
    SMP_STATE_PAIRING_RESP = 18,
};

// Association methods, from the initiator's side.
enum : OI_UINT8 {
    SMP_JUST_WORKS = 1,
    SMP_PASSKEY_INITIATOR_DISPLAYS = 2,
    SMP_PASSKEY_INITIATOR_INPUTS = 3,
    SMP_PASSKEY_BOTH_INPUT = 4,
    SMP_OOB = 5,
    SMP_NUMERIC_COMPARISON = 6,
};

struct LE_SMP_PAIRING_RECORD {
    OI_HCI_CONNECTION* connection;
    OI_UINT8 state;
    OI_UINT8 linkEncrypted;
    OI_HCI_TIMER timer;
    OI_UINT8 STKGENMethod;
    OI_UINT8 displayValue[16];
    OI_UINT32 displayKind;
    OI_UINT8 localAuthReq, localOob;
    OI_UINT8 keysToReceive, keysReceived;
    OI_UINT8 keysToSend, keysSent;
    OI_UINT8 peerIoCap, peerOob, peerAuthReq, peerMaxKeySize, peerInitKeyDist, peerRespKeyDist;
    OI_UINT8 localRandom[16];
    OI_UINT8 pairingRequestPdu[7];
    OI_UINT8 pairingResponsePdu[7];
    OI_UINT8 userResponded;
};

// The LE security API's relays, called by SMP.
typedef struct {
    void (*keyGenerated)(const OI_UINT8* address, OI_UINT8 keyType, const OI_BYTE* data, OI_UINT16 length);
    void (*securityRequest)(const OI_UINT8* address, OI_UINT8 mitm);
    void (*pairingRequest)(const OI_UINT8* address);
    void (*userRequest)(const OI_UINT8* address, OI_UINT32 kind, const OI_BYTE* value);
    void (*pairingCompleted)(const OI_UINT8* address, const OI_UINT8* identity, OI_STATUS status);
} LE_SMP_HOOKS;

// input 1 none, 2 yes/no, 3 keyboard; output 16 none, 32 display.
OI_STATUS LE_SMP_Register(const LE_SMP_HOOKS* hooks, OI_UINT8 inputCapability, OI_UINT8 outputCapability,
                          OI_UINT8 secureConnections, OI_UINT8 secureConnectionsOnly);
OI_STATUS LE_SMP_Deregister(void);
OI_UINT8 LE_SMP_IoCapability(void);
void LE_SMP_SetLocalKeyDistribution(OI_UINT8 bits);
void LE_SMP_SetSecureConnectionsAllowed(OI_UINT8 allowed);
// The four root keys (PDU order), all zero until set; pairing does not start without IR and ER.
OI_STATUS LE_Security_SetRootKeys(const OI_UINT8* ir, const OI_UINT8* irk, const OI_UINT8* er, const OI_UINT8* dhk);
const OI_UINT8* LE_SMP_GetLocalIrk(void);

OI_STATUS LE_SMP_StartPairing(OI_HCI_CONNECTION* connection, OI_UINT8 mitm);
OI_STATUS LE_SMP_SendPairingRequest(OI_HCI_CONNECTION* connection, OI_UINT8 ioCap, OI_UINT8 oob, OI_UINT8 authReq,
                                    OI_UINT8 initKeyDist, OI_UINT8 respKeyDist);
OI_STATUS LE_SMP_SecurityRequestReply(OI_HCI_CONNECTION* connection, OI_UINT8 accept, const void* keys);
OI_STATUS LE_SMP_PairingRequestReply(OI_HCI_CONNECTION* connection, OI_UINT8 accept, OI_UINT8 authReq);
OI_STATUS LE_Security_CancelPairing(const OI_UINT8* address);
OI_STATUS LE_Security_PasskeyReply(const OI_UINT8* address, OI_UINT32 passkey);
OI_STATUS LE_Security_GetPeerAuthReq(const OI_UINT8* address, OI_UINT8* authReq);
OI_BOOL LE_Security_IsPairingInProgress(const OI_UINT8* address);

// The association method for these IO capabilities (initiator, responder) and flags.
OI_UINT8 LE_SMP_ChooseMethod(OI_UINT8 initiatorIo, OI_UINT8 responderIo, OI_BOOL secureConnections,
                             OI_BOOL mitm, OI_BOOL oob);
// The status a Pairing Failed reason stands for.
OI_STATUS LE_SMP_ReasonToStatus(OI_UINT8 reason);

OI_STATUS LE_SMP_Send(OI_HCI_CONNECTION* connection, const OI_BYTE* pdu, OI_UINT16 length, OI_BOOL startTimer);
OI_STATUS LE_SMP_SendPairingFailed(OI_HCI_CONNECTION* connection, OI_UINT8 reason, LE_SMP_PAIRING_RECORD* record);
// The channel's receive function (also the fuzzers' way in).
void LE_SMP_Receive(OI_HCI_CONNECTION* connection, const OI_BYTE* data, OI_UINT16 length);

OI_BOOL LE_SMP_IsPairingWith(const OI_UINT8 address[7]);
void LE_SMP_CancelPairingWith(const OI_UINT8* address);
// The STK or LTK of the link's running pairing, with its key type.
OI_BOOL LE_SMP_GetPairingKey(OI_HCI_CONNECTION* connection, OI_UINT8 key[16], OI_UINT8* keyType);
// A legacy LTK from its Rand and EDIV with the root keys.
OI_STATUS LE_SMP_RegenerateLtk(const OI_UINT8* rand, OI_UINT16 ediv, OI_UINT8 key[16]);
void LE_SMP_SetLinkEncrypted(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_UINT8 state);
void LE_SMP_EncryptionChanged(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_UINT8 state);
// Ends the link's pairing: timer, record, hold; pairingCompleted when notify.
void LE_SMP_EndPairing(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_BOOL notify);
void LE_SMP_LinkReleased(OI_HCI_CONNECTION* connection);

void LE_SMP_ResetAll(void);
