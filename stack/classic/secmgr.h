#pragma once

// The classic security manager: decides, per BR/EDR link, whether a service may be used on
// it, authenticating the link and switching encryption on until it meets the level the
// daemon's security database gives the service, and handles the controller's pairing events.
// The user-facing side (asking the user, storing keys) is the daemon's: it registers an
// external security entity (ESE) table and a security database table. Everything runs on the
// stack thread under the stack lock.

#include "stack/classic/devmgr_neighbours.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Security state.
enum : OI_UINT8 {
    SEC_ST_NOT_REGISTERED = 0,
    SEC_ST_IDLE = 1,
    SEC_ST_LOCAL_BONDING = 2,
    SEC_ST_REMOTE_SSP = 3,
    SEC_ST_REMOTE_PINCODE = 4,
    SEC_ST_ENFORCING = 5,
};

// Enforcement substate. SSE_KEY_SIZE: encryption is on, its key size is being read.
enum : OI_UINT32 {
    SSE_START = 0,
    SSE_AUTHENTICATING = 1,
    SSE_ENCRYPTING = 2,
    SSE_NOT_ENFORCING = 3,
    SSE_KEY_SIZE = 4,
};

enum : OI_UINT32 {
    OI_SEC_LEVEL_0 = 0,
    OI_SEC_LEVEL_1 = 1,
    OI_SEC_LEVEL_2 = 2,
    OI_SEC_LEVEL_3 = 3,
    OI_SEC_LEVEL_4 = 4,
};

// Link security of a link entry.
enum : OI_UINT32 {
    SECMGR_LINK_IDLE = 0,
    SECMGR_LINK_AUTHENTICATED = 1,
    SECMGR_LINK_ENCRYPTED = 2,
};

// HCI link key types.
enum : OI_UINT32 {
    OI_LINK_KEY_COMBINATION = 0,
    OI_LINK_KEY_LOCAL_UNIT = 1,
    OI_LINK_KEY_REMOTE_UNIT = 2,
    OI_LINK_KEY_DEBUG_COMBINATION = 3,
    OI_LINK_KEY_UNAUTH_P192 = 4,
    OI_LINK_KEY_AUTH_P192 = 5,
    OI_LINK_KEY_CHANGED_COMBINATION = 6,
    OI_LINK_KEY_UNAUTH_P256 = 7,
    OI_LINK_KEY_AUTH_P256 = 8,
};

// Least encryption key sizes (bytes) the manager accepts: below level 4, and at level 4.
#define OI_SECMGR_MIN_KEY_SIZE 7
#define OI_SECMGR_LEVEL4_KEY_SIZE 16

typedef struct OI_LINK_KEY_INFO {
    BD_ADDR addr;
    OI_UINT8 linkKey[16];
    OI_UINT32 keyType;
} OI_LINK_KEY_INFO;

// The external security entity. All slots but `disconnected` are required.
typedef struct {
    void (*sspStarted)(const BD_ADDR* addr);
    void (*pairingComplete)(const BD_ADDR* addr, OI_STATUS status);
    void (*ioCapabilityResponse)(const BD_ADDR* addr, OI_UINT8 ioCapability, OI_UINT8 oobDataPresent);
    void (*ioCapabilityRequest)(const BD_ADDR* addr);
    OI_BOOL (*getLinkKey)(const BD_ADDR* addr, OI_LINK_KEY_INFO* keyInfo);
    void (*linkKeyNotification)(const BD_ADDR* addr, const OI_UINT8* linkKey, OI_UINT32 keyType,
                                OI_BOOL bondable);
    void (*pinCodeRequest)(const BD_ADDR* addr);
    void (*userConfirmationRequest)(const BD_ADDR* addr, OI_UINT32 numericValue, OI_BOOL mitmRequired);
    void (*passkeyRequest)(const BD_ADDR* addr);
    void (*keypressNotification)(const BD_ADDR* addr, OI_UINT8 notificationType);
    void (*passkeyNotification)(const BD_ADDR* addr, OI_UINT32 passkey);
    void (*remoteOobDataRequest)(const BD_ADDR* addr);
    void (*disconnected)(const BD_ADDR* addr);
    void (*encryptionKeyRefresh)(OI_STATUS status, const BD_ADDR* addr);
} OI_SECMGR_ESE_CALLBACKS;

typedef struct {
    OI_UINT32 (*getDefaultSecurityLevel)(void);
    OI_UINT32 (*getSecurityLevel)(OI_UINT32 uuidHigh, OI_UINT32 uuidLow, const BD_ADDR* addr);
} OI_SECMGR_SECURITY_DB;

// The stack's 8-byte service UUID, handed around as two 32-bit words.
typedef struct {
    OI_UINT32 high;
    OI_UINT32 low;
} OI_SECMGR_UUID;

typedef void (*OI_SECMGR_ENFORCE_CB)(OI_STATUS status, OI_UINT32 cookie);
// event 0 authentication complete, 1 encryption on, 2 encryption off.
typedef void (*OI_SECMGR_AUDIT_CB)(OI_UINT8 event, OI_STATUS status, const BD_ADDR* addr);
// `encryption` is the link's mode as the controller reported it (0 off, 1 E0, 2 AES-CCM); a
// failed change reports 0.
typedef void (*OI_SECMGR_ENCRYPTION_CHANGE_CB)(OI_STATUS status, OI_HCI_CONNECTION* link,
                                               OI_UINT8 encryption);

// ---- Set-up ------------------------------------------------------------------------------
OI_STATUS OI_SECMGR_Init(void);
// Forgets everything (stack termination); the link table is released.
void OI_SECMGR_Terminate(void);
void OI_SECMGR_SetSecureConnectionsDisabled(OI_BOOL flag);
// Debug combination keys (type 3) count as keys of their kind only while this is on (off by
// default): a debug key is one whose private key is public.
void OI_SECMGR_SetDebugKeysAllowed(OI_BOOL flag);
OI_BOOL OI_SECMGR_DebugKeysAllowed(void);
OI_STATUS OI_SECMGR_RegisterESE(const OI_SECMGR_ESE_CALLBACKS* table);
OI_STATUS OI_SECMGR_RegisterSecurityDB(const OI_SECMGR_SECURITY_DB* table);
OI_STATUS OI_SECMGR_RegisterAuditCb(OI_SECMGR_AUDIT_CB callback);
OI_STATUS OI_SECMGR_RegisterEncryptionChangeCb(OI_SECMGR_ENCRYPTION_CHANGE_CB callback);
// Fills the security manager's slots of the device manager's neighbour table.
void OI_SECMGR_FillNeighbours(OI_DEVMGR_NEIGHBOURS* table);
// Installs the security manager's handlers in the HCI routing table.
void OI_SECMGR_InstallEventHandlers(void);

// ---- Accessors ---------------------------------------------------------------------------
void OI_SECMGR_SetBondable(OI_BOOL flag);
OI_STATUS OI_SECMGR_BlockPairing(const BD_ADDR* addr, OI_BOOL block);
OI_BOOL OI_SECMGR_IsPairingBlocked(OI_HCI_CONNECTION* link);
OI_STATUS OI_SECMGR_SetBondingLinkTimeout(const BD_ADDR* addr, OI_UINT16 seconds);
OI_STATUS OI_SECMGR_RemoteSupportSSP(const BD_ADDR* addr, const OI_BOOL* supported);
OI_BOOL OI_SECMGR_ConnectionIsEncrypted(OI_HCI_CONNECTION* link);
OI_BOOL OI_SECMGR_IsBusyWith(OI_HCI_CONNECTION* link);
OI_BOOL OI_SECMGR_AuthenticationPending(OI_HCI_CONNECTION* link, OI_SECMGR_UUID serviceUuid);
OI_STATUS OI_SECMGR_EnforcePolicy(OI_SECMGR_ENFORCE_CB callback, const BD_ADDR* addr,
                                  OI_SECMGR_UUID serviceUuid, OI_UINT32 cookie, OI_BOOL incoming);
void OI_SECMGR_DumpState(void);
OI_UINT8 OI_SECMGR_State(void);

// Key sufficiency of a stored key for a level.
OI_BOOL keyTypeIsSufficient(OI_BOOL sspBoth, OI_UINT32 level, OI_UINT32 keyType);

// ---- Events ------------------------------------------------------------------------------
void OI_SECMGR_ConnectComplete(OI_HCI_CONNECTION* link, OI_UINT8 encryptionMode);
void OI_SECMGR_LinkDisconnected(OI_HCI_CONNECTION* link, OI_STATUS status);
void OI_SECMGR_HandleEncryptionChange(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 encryptionEnabled);
void OI_SECMGR_HandleEncryptionKeyRefresh(OI_STATUS status, OI_HCI_CONNECTION* link);
void OI_SECMGR_HandleAuthenticationComplete(OI_STATUS status, OI_HCI_CONNECTION* link);
void AuthenticatedPayloadTimeoutEvent(OI_HCI_CONNECTION* link);
void OI_SECMGR_HandleChangeLinkKeyComplete(OI_STATUS status, OI_HCI_CONNECTION* link);
void OI_SECMGR_HandleMasterLinkKeyComplete(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 keyFlag);

// ---- Pairing exchanges -------------------------------------------------------------------
void OI_SECMGR_IoCapabilityReply(OI_UINT8 rejectReason, const BD_ADDR* addr, OI_UINT8 ioCapability,
                                 OI_UINT8 oobDataPresent);
OI_STATUS OI_SECMGR_UserConfirmationReply(OI_UINT8 accept, const BD_ADDR* addr);
OI_STATUS OI_SECMGR_UserPasskeyReply(OI_UINT8 accept, const BD_ADDR* addr, OI_UINT32 passkey);
OI_STATUS OI_SECMGR_RemoteOobDataReply(OI_UINT8 accept, const BD_ADDR* addr, const OI_UINT8* hashC,
                                       const OI_UINT8* randomizerR);
OI_STATUS OI_SECMGR_PinCode(OI_UINT8 accept, const BD_ADDR* addr, const OI_UINT8* pin, OI_UINT8 pinLength);

void OI_SECMGR_HandleIoCapabilityRequest(const BD_ADDR* addr);
void OI_SECMGR_HandleIoCapabilityResponse(const BD_ADDR* addr, OI_UINT8 ioCapability, OI_UINT8 oobDataPresent,
                                          OI_UINT8 authRequirements);
void OI_SECMGR_HandleUserConfirmationRequest(const BD_ADDR* addr, OI_UINT32 numericValue);
void OI_SECMGR_HandleUserPasskeyRequest(const BD_ADDR* addr);
void OI_SECMGR_HandleUserPasskeyNotification(const BD_ADDR* addr, OI_UINT32 passkey);
void OI_SECMGR_HandleKeypressNotification(const BD_ADDR* addr, OI_UINT8 notificationType);
void OI_SECMGR_HandleRemoteOobDataRequest(const BD_ADDR* addr);
void OI_SECMGR_HandlePinCodeRequest(const BD_ADDR* addr);
void OI_SECMGR_HandleLinkKeyRequest(const BD_ADDR* addr);
void OI_SECMGR_HandleLinkKeyNotification(const BD_ADDR* addr, const OI_UINT8* linkKey, OI_UINT32 keyType);
void OI_SECMGR_HandleSimplePairingComplete(OI_STATUS status, const BD_ADDR* addr);
