#pragma once

// SMP on the fixed channel 6 of LE links: registration with the security owner's hooks and IO
// capabilities, the per-link pairing record and its states, sending with the 30 s SMP timeout,
// receiving with the size checks, Pairing Failed both ways, cancellation, the user's answers,
// and the opening of a pairing: Security Request, Pairing Request and Response with their
// field checks and key distributions, the daemon's answers, and the association method.
// The authentication stages are in le_smp_legacy.cpp and le_smp_sc.cpp, the key distribution
// phase and the services built on the root keys in le_smp_keys.cpp.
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
    SMP_STATE_PAIRING_MPUBLICK = 32,
    SMP_STATE_PAIRING_SPUBLICK = 33,
    SMP_STATE_PAIRING_MCONFIRM = 34,
    SMP_STATE_PAIRING_SCONFIRM = 35,
    SMP_STATE_PAIRING_MRAND = 36,
    SMP_STATE_PAIRING_SRAND = 37,
    SMP_STATE_PAIRING_MDHKEY = 38,
    SMP_STATE_PAIRING_SDHKEY = 39,
    SMP_STATE_STK_GENERATED = 40,
    SMP_STATE_KEY_READY = 41,
    SMP_STATE_ENCRYPTED = 42,
    SMP_STATE_KEYDIST_MASTER = 64,
    SMP_STATE_KEYDIST_MASTER_DONE = 65,
    SMP_STATE_KEYDIST_SLAVE = 66,
    SMP_STATE_KEYDIST_SLAVE_DONE = 67,
    SMP_STATE_GENERATED = 128,
};

// What userRequest asks for (its kind).
enum : OI_UINT32 {
    LE_SMP_DISPLAY_CONFIRM = 0,
    LE_SMP_DISPLAY_PASSKEY = 1,
    LE_SMP_DISPLAY_ENTER_PASSKEY = 2,
    LE_SMP_DISPLAY_LEGACY_OOB = 3,
    LE_SMP_DISPLAY_NUMERIC = 4,
    LE_SMP_DISPLAY_SC_OOB = 5,
};

// Key types reported through keyGenerated.
enum : OI_UINT8 {
    LE_SMP_KEY_PEER_LTK = 0,
    LE_SMP_KEY_PEER_KEY_SIZE = 1,
    LE_SMP_KEY_PEER_LTK_TYPE = 2,
    LE_SMP_KEY_PEER_EDIV = 3,
    LE_SMP_KEY_PEER_RAND = 4,
    LE_SMP_KEY_LOCAL_LTK = 5,
    LE_SMP_KEY_LOCAL_KEY_SIZE = 6,
    LE_SMP_KEY_LOCAL_LTK_TYPE = 7,
    LE_SMP_KEY_LOCAL_EDIV = 8,
    LE_SMP_KEY_LOCAL_RAND = 9,
    LE_SMP_KEY_PEER_IRK = 10,
    LE_SMP_KEY_PEER_IDENTITY = 11,
    LE_SMP_KEY_DERIVE_LINK_KEY = 16,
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
    OI_UINT8 tk[16];
    OI_UINT8 displayValue[16];
    OI_UINT32 displayKind;
    OI_UINT8 stk[16];
    OI_UINT8 localAuthReq, localOob;
    OI_UINT8 keysToReceive, keysReceived;
    OI_UINT8 keysToSend, keysSent;
    OI_UINT8 peerIoCap, peerOob, peerAuthReq, peerMaxKeySize, peerInitKeyDist, peerRespKeyDist;
    OI_UINT32 confirmOrder;  // legacy slave: 1 the master's confirm came first, 2 ours was ready first
    OI_UINT8 localConfirm[16], peerConfirm[16];
    OI_UINT8 localRandom[16], peerRandom[16];
    OI_UINT8 localPublicKey[64];
    OI_UINT8 localKeyPair[96];
    OI_UINT8 peerPublicKey[64];
    OI_UINT8 dhKey[32];
    OI_UINT8 macKey[16];
    OI_UINT8 ltkGenerated;
    OI_UINT8 ra[16], rb[16];
    OI_UINT8 na[16], nb[16];
    OI_UINT8 passkeyIteration;
    OI_UINT8 userResponded;
    OI_UINT8 peerCheckReceived;
    OI_UINT8 peerCheck[16];
    OI_UINT8 remoteLtk[16];
    OI_UINT8 localLtk[16];
    OI_UINT16 localDiv;
    OI_UINT16 remoteEdiv, localEdiv;
    OI_UINT8 remoteRand[8];
    OI_UINT8 localRand[8];
    OI_UINT8 remoteIrk[16];
    OI_UINT8 remoteIdentityAddress[7];
    OI_UINT8 pairingRequestPdu[7];
    OI_UINT8 pairingResponsePdu[7];
    OI_UINT8 useH7;
    OI_UINT8 deriveLinkKey;
};

// Out-of-band data of Secure Connections: our r and C, and the key pair they were made for.
typedef struct {
    OI_UINT8 r[16];
    OI_UINT8 c[16];
    OI_UINT8 publicKey[64];
    OI_UINT8 keyPair[96];
} LE_SMP_OOB_BUNDLE;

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
OI_STATUS LE_Security_SetRootKeys(const OI_UINT8* ir, const OI_UINT8* irk, const OI_UINT8* er,
                                  const OI_UINT8* dhk);
const OI_UINT8* LE_SMP_GetLocalIrk(void);

OI_STATUS LE_SMP_StartPairing(OI_HCI_CONNECTION* connection, OI_UINT8 mitm);
OI_STATUS LE_SMP_SendPairingRequest(OI_HCI_CONNECTION* connection, OI_UINT8 ioCap, OI_UINT8 oob,
                                    OI_UINT8 authReq, OI_UINT8 initKeyDist, OI_UINT8 respKeyDist);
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

OI_STATUS LE_SMP_Send(OI_HCI_CONNECTION* connection, const OI_BYTE* pdu, OI_UINT16 length,
                      OI_BOOL startTimer);
OI_STATUS LE_SMP_SendPairingFailed(OI_HCI_CONNECTION* connection, OI_UINT8 reason,
                                   LE_SMP_PAIRING_RECORD* record);
// The channel's receive function (also the fuzzers' way in).
void LE_SMP_Receive(OI_HCI_CONNECTION* connection, const OI_BYTE* data, OI_UINT16 length);

OI_BOOL LE_SMP_IsPairingWith(const OI_UINT8 address[7]);
void LE_SMP_CancelPairingWith(const OI_UINT8* address);
// The STK or LTK of the link's running pairing, with its key type.
OI_BOOL LE_SMP_GetPairingKey(OI_HCI_CONNECTION* connection, OI_UINT8 key[16], OI_UINT8* keyType);
// A legacy LTK from its Rand and EDIV with the root keys (the full 16 octets).
OI_STATUS LE_SMP_RegenerateLtk(const OI_UINT8* rand, OI_UINT16 ediv, OI_UINT8 key[16]);
// The hash of a resolvable private address whose three top octets (prand) are filled in: it
// goes into the three low octets. 103 while the local IRK is zero, 101 for a zero prand.
OI_STATUS LE_SMP_LocalAddressHash(OI_UINT8 address[6]);
// A BR/EDR link key from an LE LTK of 7..16 octets: h6(h6(LTK, "tmp1"), "lebr") or, with
// useH7, h6(h7(SALT "tmp1", LTK), "lebr"). Shorter keys are repeated to fill 16 octets.
OI_STATUS LE_SMP_DeriveLinkKey(const OI_UINT8* ltk, OI_UINT8 length, OI_UINT8 linkKey[16], OI_BOOL useH7);
// Secure Connections out-of-band data: a new key pair, r and C = f4(PKx, PKx, r, 0).
OI_STATUS LE_Security_GenerateOobData(LE_SMP_OOB_BUNDLE* bundle);
// The out-of-band answer to displayKind 5: the peer's r and C (either may be null: the peer
// gave none) and our own bundle (null: a new key pair, no r of ours).
OI_STATUS LE_Security_SetRemoteOobData(const OI_UINT8* address, const OI_UINT8* remoteR,
                                       const OI_UINT8* remoteC, const LE_SMP_OOB_BUNDLE* bundle);
void LE_SMP_SetLinkEncrypted(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_UINT8 state);
void LE_SMP_EncryptionChanged(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_UINT8 state);
// Ends the link's pairing: timer, record, hold; pairingCompleted when notify.
void LE_SMP_EndPairing(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_BOOL notify);
void LE_SMP_LinkReleased(OI_HCI_CONNECTION* connection);

void LE_SMP_ResetAll(void);
