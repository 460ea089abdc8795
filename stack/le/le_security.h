#pragma once

// The LE security API: the controller's encryption events on LE links and their answers,
// encryption with the keys the security owner (the daemon) supplies, the registration of the
// owner's SMP and pairing tables and of the security listeners, out-of-band settings, the
// resolving list and address resolution, and the link queries ATT, L2CAP and LE GAP ask.
// Stack thread, stack lock. Keys are held least significant octet first.

#include "stack/hci/hci_connection.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define LE_SECURITY_MAX_CALLBACKS 8
#define LE_SECURITY_MAX_OOB_DEVICES 20
// The Core's smallest encryption key.
inline constexpr OI_UINT8 LE_SECURITY_MIN_KEY_SIZE = 7;
// Ticks the owner has to answer a key or keys request (500 s).
inline constexpr OI_UINT32 LE_SECURITY_REQUEST_TICKS = 5000;

// Key types: bit 0 authenticated, bit 1 Secure Connections.
enum : OI_UINT8 {
    LE_KEY_LEGACY_UNAUTHENTICATED = 0,
    LE_KEY_LEGACY_AUTHENTICATED = 1,
    LE_KEY_SC_UNAUTHENTICATED = 2,
    LE_KEY_SC_AUTHENTICATED = 3,
};

typedef struct {
    // The controller asks for a stored long-term key (security address, Rand, EDIV).
    void (*keyRequest)(const OI_UINT8* address, const OI_UINT8* rand, OI_UINT16 ediv, void* context);
    // The stack needs the stored key set of a link.
    void (*keysRequest)(const OI_UINT8* address, void* context);
    // SMP produced or received a key to be stored.
    void (*keyGenerated)(const OI_UINT8* address, OI_UINT8 keyType, const OI_BYTE* data, OI_UINT16 length,
                         void* context);
    void* context;
} LE_SMP_CALLBACKS;

typedef struct {
    void (*securityRequest)(const OI_UINT8* address, OI_UINT8 mitm, void* context);
    void (*pairingRequest)(const OI_UINT8* address, void* context);
    void (*userRequest)(const OI_UINT8* address, OI_UINT32 kind, const OI_BYTE* value, void* context);
    void* context;
} LE_PAIRING_CALLBACKS;

// Presence bits of LE_SECURITY_KEYS.
enum : OI_UINT16 {
    LE_KEYS_PEER_LTK = 0x01,
    LE_KEYS_PEER_EDIV = 0x02,
    LE_KEYS_PEER_RAND = 0x04,
    LE_KEYS_LOCAL_LTK = 0x08,
    LE_KEYS_LOCAL_EDIV = 0x10,
    LE_KEYS_LOCAL_RAND = 0x20,
    LE_KEYS_IRK = 0x40,
    LE_KEYS_IDENTITY = 0x80,
    LE_KEYS_DERIVE = 0x100,
};

typedef struct {
    OI_UINT8 peerLtk[16];
    OI_UINT8 peerLtkSize;
    OI_UINT8 peerLtkType;
    OI_UINT16 peerEdiv;
    OI_UINT8 peerRand[8];
    OI_UINT8 localLtk[16];
    OI_UINT8 localLtkSize;
    OI_UINT8 localLtkType;
    OI_UINT16 localEdiv;
    OI_UINT8 localRand[8];
    OI_UINT8 peerIrk[16];
    OI_UINT8 peerIdentityAddress[OI_LE_ADDR_SIZE];
    OI_UINT8 deriveLKLTK;
    OI_UINT16 presence;
} LE_SECURITY_KEYS;

// Reached through le_host.h (the HCI and L2CAP layers call them there):
// LE_Security_RegisterCallbacks / UnregisterCallbacks, HandleEncryptionChange, HandleKeyRefresh,
// IsEncrypted, HasAuthenticatedKey, IsPaired, GetKeySize, LinkIsPairing, StartPairing.
void LE_Security_FillHost(LE_HOST_SERVICES* services);

void LE_Security_HandleLtkRequest(OI_UINT16 lmHandle, const OI_UINT8* rand, OI_UINT16 ediv);
// LE Start Encryption failed by Command Status or its event did not come.
void LE_Security_StartEncryptionFailed(OI_UINT16 lmHandle, OI_STATUS status);
// The HCI layer releases an LE record.
OI_STATUS LE_Security_LinkReleased(OI_HCI_CONNECTION* connection);

OI_STATUS LE_Security_RegisterSmpCallbacks(const LE_SMP_CALLBACKS* table, OI_UINT8 inputCapabilities,
                                           OI_UINT8 outputCapabilities, OI_UINT8 secureConnections,
                                           OI_UINT8 secureConnectionsOnly);
OI_STATUS LE_Security_UnregisterSmpCallbacks(const LE_SMP_CALLBACKS* table);
OI_STATUS LE_Security_RegisterPairingCallbacks(const LE_PAIRING_CALLBACKS* table);
OI_STATUS LE_Security_UnregisterPairingCallbacks(const LE_PAIRING_CALLBACKS* table);

OI_STATUS LE_Security_LongTermKeyRequestReply(const OI_UINT8* address, const OI_UINT8* rand, OI_UINT16 ediv,
                                              OI_UINT8 keySize, OI_UINT8 keyType);
OI_STATUS LE_Security_KeysReply(const OI_UINT8* address, const LE_SECURITY_KEYS* keys);
// SMP's use of a key set: a Long Term Key Request waiting for the owner (state 3) is answered
// with the local LTK; otherwise encryption starts with the local Secure Connections LTK (zero
// EDIV and Rand) or with the peer's LTK, EDIV and Rand. 4803 when the set has no usable key.
OI_STATUS LE_SMP_EncryptWithKeys(OI_HCI_CONNECTION* connection, const LE_SECURITY_KEYS* keys);
// The owner's answers to the securityRequest and pairingRequest hooks (SMP goes on with them).
OI_STATUS LE_Security_SecurityRequestReply(const OI_UINT8* address, OI_UINT8 accept, const LE_SECURITY_KEYS* keys);
OI_STATUS LE_Security_PairingRequestReply(const OI_UINT8* address, OI_UINT8 accept, OI_UINT8 authReq);
OI_STATUS LE_LongTermKeyReply(const OI_UINT8* address, const OI_UINT8* key, OI_UINT8 length, OI_UINT8 keyType);

OI_STATUS LE_Security_StartEncryption(OI_HCI_CONNECTION* connection, const OI_UINT8* rand, OI_UINT16 ediv,
                                      const OI_UINT8* key, OI_UINT8 length, OI_UINT8 keyType);
OI_STATUS LE_Security_EncryptWithKeys(OI_HCI_CONNECTION* connection, const LE_SECURITY_KEYS* keys);
// Asks the security owner for the link's keys so that encryption can start.
OI_STATUS LE_Security_RequestEncryption(OI_HCI_CONNECTION* connection);

OI_BOOL LE_Security_IsAuthenticated(OI_HCI_CONNECTION* connection);
OI_BOOL LE_Security_HasKeys(OI_HCI_CONNECTION* connection);

// Whether pairings with peers other than the maker's companions offer and take cross-transport
// key derivation (the link key bit of the key distribution, in both roles; off until set); the
// stack offers it only where the controller supports Secure Connections too, and only a Secure
// Connections pairing keeps it. Derivation is agreed when the bit stays in both distributions.
void LE_Security_SetCrossTransportKeyDerivation(OI_BOOL enabled);
// A BR/EDR link key from the set's local Secure Connections LTK (types 2 and 3), by h7 when the
// set's deriveLKLTK is 2, else by h6; the LTK's type goes to *ltkType. 101 for a null argument,
// 102 when the set has no such LTK.
OI_STATUS LE_Security_DeriveLinkKeyForAddress(OI_UINT8 linkKey[16], OI_UINT8* ltkType, const LE_SECURITY_KEYS* keys);
OI_STATUS LE_Security_SetOobPairing(const OI_UINT8* address, OI_UINT8 enable);
OI_BOOL LE_Security_IsOobEnabled(const OI_UINT8* address, const OI_UINT8* second);

OI_STATUS LE_Security_AddToResolvingList(const OI_UINT8* identity, const OI_UINT8* irk, OI_UINT8 okToRePair);
OI_STATUS LE_Security_RemoveFromResolvingList(const OI_UINT8* identity);
void LE_Security_ClearResolvingList(void);
OI_UINT16 LE_Security_ResolvingListCount(void);
const OI_UINT8* LE_Security_LookupIrk(const OI_UINT8* identity);
// Resolves a resolvable private address against the resolving list.
OI_STATUS LE_Security_ResolveAddress(const OI_UINT8 address[7], OI_UINT8 identity[7], OI_BOOL* found);
OI_BOOL LE_Security_ResolveAddressWithIrk(const OI_UINT8* address, const OI_UINT8* irk);

// True while SMP pairing runs with that peer (identity address when resolved).
OI_BOOL LE_Security_IsPairingWith(const OI_UINT8 address[7]);
// The link's security address: the resolved identity, else the connection address.
const OI_UINT8* LE_Security_Address(const OI_HCI_CONNECTION* connection);

void LE_Security_ResetAll(void);
