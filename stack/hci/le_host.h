#pragma once

// What the HCI and classic link layers use of the LE host layers. The LE layers install
// their functions with LE_Host_Register when they start; each call below goes through that
// table and, with nothing installed, behaves as a stack without LE host layers.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

struct OI_LINK_KEY_INFO;  // the classic security manager's link-key record
struct OI_L2CAP_CHANNEL;

// One entry of the LE security manager's callback list.
// encryptionChanged gets the security owner's context; pairingCompleted the entry's own.
typedef struct {
    void (*encryptionChanged)(OI_HCI_CONNECTION* link, OI_STATUS status, OI_BOOL encrypted, void* context);
    void (*pairingCompleted)(const OI_UINT8* addr, const OI_UINT8* identity, OI_STATUS status, void* context);
    void* context;
} LE_SECURITY_CALLBACKS;

// The end of an LE test: its status and the number of packets the receiver test counted.
typedef void (*LE_TEST_END_CB)(OI_STATUS status, OI_UINT16 packets);

typedef struct {
    OI_STATUS (*stackInit)(void);
    OI_STATUS (*stackTerminate)(void);
    OI_STATUS (*writeSuggestedDefaultDataLength)
    (OI_UINT16 maxTxOctets, OI_UINT16 maxTxTime, OI_UINT16 maxRxOctets, OI_UINT16 maxRxTime);
    void (*setSupportedStates)(const OI_UINT8 states[8]);
    void (*setAdvertisingTxPower)(OI_UINT8 power);
    void (*setWhiteListSize)(OI_UINT8 size);
    // cursor: the event's bytes after the LE Meta header; eventDesc: the descriptor of event 62.
    void (*metaEventHandler)(const OI_UINT8* params, const void* eventDesc, OI_UINT16 paramLength);
    // key: the handle for 0x2016, 0x2013 and 0x2019; a pointer to the 7-byte address for 0x200D.
    void (*commandStatusHandler)(OI_UINT16 opcode, OI_STATUS status, const void* key);
    void (*connectionCompleteEvent)(OI_STATUS status, OI_UINT32 a, OI_UINT32 b, const OI_UINT8* peerAddr,
                                    OI_UINT32 c, OI_UINT32 d, OI_UINT32 e, OI_UINT32 f);
    OI_STATUS (*disconnectionCompleteEvent)(OI_UINT32 ignored, OI_HCI_CONNECTION* link, OI_STATUS reason);
    void (*readRemoteVersionComplete)(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 version,
                                      OI_UINT16 manufacturer, OI_UINT16 subversion);
    OI_STATUS (*securityRegisterCallbacks)(const LE_SECURITY_CALLBACKS* entry);
    OI_STATUS (*securityUnregisterCallbacks)(const LE_SECURITY_CALLBACKS* entry);
    void (*securityHandleEncryptionChange)(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 enabled);
    void (*securityHandleKeyRefresh)(OI_STATUS status, OI_HCI_CONNECTION* link);
    OI_STATUS (*cancelPendingProcedure)(OI_HCI_CONNECTION* link);
    OI_BOOL (*qspGetDerivedLinkKey)(const BD_ADDR* addr, OI_LINK_KEY_INFO* keyInfo);
    OI_BOOL (*qspIsPairingInProgress)(void);
    void (*classicSynchronousConfigChanged)(void);
    OI_BOOL (*securityLinkIsPairing)(OI_HCI_CONNECTION* link);
    OI_STATUS (*securityStartPairing)(OI_HCI_CONNECTION* link, OI_UINT8 bonding);
    OI_BOOL (*securityIsEncrypted)(OI_HCI_CONNECTION* link);
    OI_BOOL (*securityHasAuthenticatedKey)(OI_HCI_CONNECTION* link, OI_UINT8 level);
    OI_BOOL (*securityIsPaired)(OI_HCI_CONNECTION* link);
    OI_STATUS (*securityGetKeySize)(OI_HCI_CONNECTION* link, OI_UINT8* size);
    OI_STATUS (*signalChannelConnectionRsp)
    (OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 destCid, OI_UINT16 mtu, OI_UINT16 mps,
     OI_UINT16 credits, OI_UINT16 result);
    OI_STATUS (*signalChannelConnectionReq)
    (OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 lePsm, OI_UINT16 sourceCid, OI_UINT16 mtu,
     OI_UINT16 mps, OI_UINT16 credits);
    OI_STATUS (*signalCommandRejectInvalidCid)
    (OI_HCI_CONNECTION* link, OI_UINT16 reason, OI_UINT16 zero, OI_UINT16 destCid, OI_UINT16 sourceCid,
     OI_UINT8 identifier);
    OI_STATUS (*signalDisconnectReq)
    (OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 ourCid, OI_UINT16 peerCid);
    OI_STATUS (*signalDisconnectRsp)
    (OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 ourCid, OI_UINT16 peerCid);
    OI_STATUS (*signalFlowControlCredit)
    (OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 cid, OI_UINT16 credits);
    // LE test modes; channels 0 to 39.
    OI_STATUS (*testStartTransmitter)(OI_UINT8 channel, OI_UINT8 length, OI_UINT8 payload);
    OI_STATUS (*testStartReceiver)(OI_UINT8 channel);
    OI_STATUS (*testEnd)(LE_TEST_END_CB callback);
    // The controller was reset under the LE layers (flag 1 after an HCI Reset).
    void (*handleControllerReset)(OI_BOOL flag);
    // Device Under Test mode: on disables LE GAP and clears its state.
    void (*setDeviceUnderTest)(OI_BOOL on);
} LE_HOST_SERVICES;

// Installs the LE layers' table (copied); NULL empties it.
void LE_Host_Register(const LE_HOST_SERVICES* services);

OI_STATUS LE_GAP_StackInit(void);
OI_STATUS LE_GAP_StackTerminate(void);
OI_STATUS LE_GAP_WriteSuggestedDefaultDataLength(OI_UINT16 maxTxOctets, OI_UINT16 maxTxTime,
                                                 OI_UINT16 maxRxOctets, OI_UINT16 maxRxTime);
void LE_GAP_SetSupportedStates(const OI_UINT8 states[8]);
void LE_GAP_SetAdvertisingTxPower(OI_UINT8 power);
void LE_GAP_SetWhiteListSize(OI_UINT8 size);
void LE_GAP_MetaEventHandler(const OI_UINT8* params, const void* eventDesc, OI_UINT16 paramLength);
void LE_GAP_CommandStatusHandler(OI_UINT16 opcode, OI_STATUS status, const void* key);
void LE_GAP_ConnectionCompleteEvent(OI_STATUS status, OI_UINT32 a, OI_UINT32 b, const OI_UINT8* peerAddr,
                                    OI_UINT32 c, OI_UINT32 d, OI_UINT32 e, OI_UINT32 f);
OI_STATUS LE_GAP_DisconnectionCompleteEvent(OI_UINT32 ignored, OI_HCI_CONNECTION* link, OI_STATUS reason);
void LE_ReadRemoteVersionInformationComplete(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 version,
                                             OI_UINT16 manufacturer, OI_UINT16 subversion);
OI_STATUS LE_Security_RegisterCallbacks(const LE_SECURITY_CALLBACKS* entry);
OI_STATUS LE_Security_UnregisterCallbacks(const LE_SECURITY_CALLBACKS* entry);
void LE_Security_HandleEncryptionChange(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 enabled);
void LE_Security_HandleKeyRefresh(OI_STATUS status, OI_HCI_CONNECTION* link);
OI_STATUS LE_GAP_CancelPendingProcedure(OI_HCI_CONNECTION* link);
OI_BOOL QSP_GetDerivedLinkKey(const BD_ADDR* addr, OI_LINK_KEY_INFO* keyInfo);
OI_BOOL QSP_IsPairingInProgress(void);
void ClassicSynchronousConfigChanged(void);
OI_BOOL LE_Security_LinkIsPairing(OI_HCI_CONNECTION* link);
OI_STATUS LE_Security_StartPairing(OI_HCI_CONNECTION* link, OI_UINT8 bonding);
OI_BOOL LE_Security_IsEncrypted(OI_HCI_CONNECTION* link);
OI_BOOL LE_Security_HasAuthenticatedKey(OI_HCI_CONNECTION* link, OI_UINT8 level);
OI_BOOL LE_Security_IsPaired(OI_HCI_CONNECTION* link);
OI_STATUS LE_Security_GetKeySize(OI_HCI_CONNECTION* link, OI_UINT8* size);
OI_STATUS SignalMan_LeChannelConnectionRsp(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 destCid,
                                           OI_UINT16 mtu, OI_UINT16 mps, OI_UINT16 credits, OI_UINT16 result);
OI_STATUS LE_SIGNALMAN_SendLeChannelConnectionReq(OI_HCI_CONNECTION* link, OI_UINT8 identifier,
                                                  OI_UINT16 lePsm, OI_UINT16 sourceCid, OI_UINT16 mtu,
                                                  OI_UINT16 mps, OI_UINT16 credits);
OI_STATUS LE_SIGNALMAN_SendCommandRejectInvalidCid(OI_HCI_CONNECTION* link, OI_UINT16 reason, OI_UINT16 zero,
                                                   OI_UINT16 destCid, OI_UINT16 sourceCid,
                                                   OI_UINT8 identifier);
OI_STATUS LE_SIGNALMAN_SendDisconnectReq(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 ourCid,
                                         OI_UINT16 peerCid);
OI_STATUS LE_SIGNALMAN_SendDisconnectRsp(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 ourCid,
                                         OI_UINT16 peerCid);
OI_STATUS LE_SIGNALMAN_SendFlowControlCredit(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 cid,
                                             OI_UINT16 credits);
// Without LE host layers no test starts or ends (OI_STATUS_LE_NOT_SUPPORTED) and the reset and
// Device Under Test notifications change nothing.
OI_STATUS LE_Test_StartTransmitter(OI_UINT8 channel, OI_UINT8 length, OI_UINT8 payload);
OI_STATUS LE_Test_StartReceiver(OI_UINT8 channel);
OI_STATUS LE_Test_End(LE_TEST_END_CB callback);
void LE_GAP_HandleControllerReset(OI_BOOL flag);
void LE_GAP_SetDeviceUnderTest(OI_BOOL on);
