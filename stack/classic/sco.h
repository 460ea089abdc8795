#pragma once

// The SCO side of the device manager: sets up, accepts, rejects and tears down synchronous
// voice links (SCO and eSCO) on existing ACL links and carries their data between the HCI
// data path and the one user of each link. Stack thread only, under the stack lock.

#include "stack/classic/devmgr_neighbours.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    OI_UINT32 txBandwidth;
    OI_UINT32 rxBandwidth;
    OI_UINT16 maxLatency;
    OI_UINT16 voiceSetting;  // 0: the device manager's current one
    OI_UINT8 retransmissionEffort;
    OI_UINT16 packetTypes;
} OI_DEVMGR_ESCO_PARAMS;

typedef struct OI_DEVMGR_ESCO_PARAM_NODE {
    const struct OI_DEVMGR_ESCO_PARAM_NODE* next;
    OI_DEVMGR_ESCO_PARAMS params;
} OI_DEVMGR_ESCO_PARAM_NODE;

typedef struct {
    void (*connectComplete)(OI_STATUS status, OI_HCI_CONNECTION* link, const BD_ADDR* addr);
    void (*disconnected)(OI_STATUS status, OI_HCI_CONNECTION* scoLink, OI_STATUS reason);  // required
    void (*connectIndication)(const BD_ADDR* addr, OI_UINT32 classOfDevice);
} OI_DEVMGR_SCO_CALLBACKS;

typedef struct {
    void (*bufferOverflow)(void);
    void (*dataReceived)(OI_HCI_CONNECTION* scoLink, OI_UINT8 packetStatus, const OI_BYTE* data, OI_UINT16 length,
                         void* context);
    void (*readyToSend)(void);
    void (*packetsSent)(OI_HCI_CONNECTION* scoLink, OI_UINT16 count);
    void (*configChanged)(OI_STATUS status, OI_HCI_CONNECTION* scoLink, OI_UINT8 txInterval,
                          OI_UINT8 retransmissionWindow, OI_UINT16 rxPacketLength, OI_UINT16 txPacketLength,
                          OI_UINT8 airMode, void* context);
} OI_DEVMGR_SCO_APP_CALLBACKS;

// Registration (addr NULL: the global tables).
OI_STATUS OI_DEVMGR_RegisterScoCallbacks(const OI_DEVMGR_SCO_CALLBACKS* callbacks, const BD_ADDR* addr);
OI_STATUS OI_DEVMGR_RegisterScoApp(const OI_DEVMGR_SCO_APP_CALLBACKS* appCallbacks, const BD_ADDR* addr,
                                   void* context);
OI_STATUS OI_DEVMGR_DeregisterScoApplicationByAddr(const BD_ADDR* addr);
OI_STATUS OI_DEVMGR_DeregisterScoDataApplication(const BD_ADDR* addr);
OI_STATUS OI_DEVMGR_SetScoParams(const OI_DEVMGR_ESCO_PARAM_NODE* createList, const OI_DEVMGR_ESCO_PARAMS* acceptParams,
                                 const BD_ADDR* addr);
OI_STATUS OI_DEVMGR_UnsetScoParams(const BD_ADDR* addr);

// Connections.
OI_STATUS OI_DEVMGR_ScoCreateConnection(const BD_ADDR* addr);
OI_STATUS OI_DEVMGR_ScoConnectAccept(const BD_ADDR* addr, OI_BOOL accept);
OI_STATUS OI_DEVMGR_ScoDisconnect(OI_HCI_CONNECTION* scoLink);
OI_STATUS OI_DEVMGR_ScoCancelDeferredConnect(void);
// Cancels the pending outgoing SCO set-up (no connect-complete follows for it; a link the
// controller still makes is released at once); 1301 when none is pending.
OI_STATUS OI_DEVMGR_ScoCancelCreateConnection(void);
OI_BOOL OI_DEVMGR_ScoSetupInProgress(const BD_ADDR* addr);

// Data.
OI_STATUS OI_DEVMGR_WriteScoData(OI_HCI_CONNECTION* scoLink, const OI_BYTE* samples, OI_UINT16 length,
                                 OI_BOOL callerCompletes);
OI_STATUS OI_DEVMGR_GetScoBufferInfo(OI_UINT8* maxPacketLength, OI_UINT16* numBuffers);
void OI_DEVMGR_SetScoErroneousDataFilter(OI_HCI_CONNECTION* scoLink, OI_BOOL on);

// Entry points of the other layers.
void OI_DEVMGR_ScoInit(void);
void OI_HCIEventHandler_ScoConnectionRequest(const BD_ADDR* addr, OI_UINT32 classOfDevice, OI_UINT8 linkType);
void OI_HCIEventHandler_ScoConnectionComplete(OI_HCI_CONNECTION* scoLink, const BD_ADDR* addr, OI_UINT8 linkType,
                                              OI_STATUS status);
void OI_HCIEventHandler_SyncConnectionComplete(OI_STATUS status, OI_HCI_CONNECTION* scoLink, const BD_ADDR* addr,
                                               OI_UINT8 linkType, OI_UINT8 txInterval, OI_UINT8 retransmissionWindow,
                                               OI_UINT16 rxPacketLength, OI_UINT16 txPacketLength, OI_UINT8 airMode);
void OI_HCIEventHandler_ScoConfigChanged(OI_STATUS status, OI_HCI_CONNECTION* scoLink, OI_UINT8 txInterval,
                                         OI_UINT8 retransmissionWindow, OI_UINT16 rxPacketLength,
                                         OI_UINT16 txPacketLength);
void OI_HCIEventHandler_ScoDisconnectionComplete(OI_STATUS status, OI_HCI_CONNECTION* link, OI_STATUS reason);
void OI_HCIEventHandler_ScoPacketComplete(OI_HCI_CONNECTION* scoLink, OI_UINT16 count);
void OI_DEVMGR_ScoAclDisconnected(OI_HCI_CONNECTION* aclLink, OI_STATUS reason);
void OI_DEVMGR_ScoDataReceived(OI_HCI_CONNECTION* scoLink, const OI_BYTE* data, OI_UINT16 length,
                               OI_UINT8 packetStatus);
void OI_DEVMGR_ScoReadyToTransmit(void);
void OI_DEVMGR_ScoDataBufferOverflow(void);
void OI_DEVMGR_ScoModeChanged(OI_HCI_CONNECTION* link);

// Fills the SCO slots of the device manager's neighbour table, and installs the SCO handlers
// in the HCI routing table and the HCI link hooks.
void OI_DEVMGR_ScoFillNeighbours(OI_DEVMGR_NEIGHBOURS* table);
void OI_DEVMGR_ScoInstallHandlers(void);
