#pragma once

// What the device manager asks of the layers around it that are not part of it: the classic
// security manager, L2CAP, the policy manager, the SCO side, and the
// transport switch of the companion links. Each layer installs its slots when it starts; an
// empty slot does nothing (and answers "no" to questions), so the device manager works alone.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    // Security manager.
    void (*secmgrLinkUp)(OI_HCI_CONNECTION* link, OI_UINT8 encryptionMode);
    void (*secmgrLinkDown)(OI_HCI_CONNECTION* link, OI_STATUS status);
    OI_BOOL (*secmgrIsPairingWith)(const BD_ADDR* addr);
    // L2CAP channel manager and the policy manager.
    void (*l2capLinkDown)(OI_HCI_CONNECTION* link, OI_STATUS reason);
    void (*policyLinkDown)(const BD_ADDR* addr);
    // SCO side.
    void (*scoInit)(void);
    void (*scoConnectionRequest)(const BD_ADDR* addr, OI_UINT32 classOfDevice, OI_UINT8 linkType);
    void (*scoConnectionComplete)(OI_STATUS status, OI_HCI_CONNECTION* link, const BD_ADDR* addr,
                                  OI_UINT8 linkType, OI_UINT8 encryptionMode);
    void (*scoDisconnectionComplete)(OI_STATUS status, OI_HCI_CONNECTION* link, OI_STATUS reason);
    void (*scoAclDisconnected)(const BD_ADDR* addr, OI_STATUS status);
    void (*scoModeChanged)(OI_HCI_CONNECTION* link);
    void (*scoDataBufferOverflow)(void);
    // A SCO link to the device exists or is being set up.
    OI_BOOL (*scoActiveOrPending)(const BD_ADDR* addr);
} OI_DEVMGR_NEIGHBOURS;

// Installs the table (kept by pointer; NULL empties every slot).
void OI_DEVMGR_SetNeighbours(const OI_DEVMGR_NEIGHBOURS* table);
const OI_DEVMGR_NEIGHBOURS* OI_DEVMGR_Neighbours(void);

// The transport switch of the companion links. Installed with TS_Register when it starts.
typedef struct {
    void (*connectionComplete)(OI_STATUS status, const BD_ADDR* addr, OI_HCI_CONNECTION* link);
    void (*linkDisconnected)(OI_HCI_CONNECTION* link, OI_STATUS reason);
    OI_STATUS (*handleChannelForceDisconnect)(OI_HCI_CONNECTION* link);
    void (*channelCreatedDuringEncryption)(OI_HCI_CONNECTION* link, OI_UINT16 cid);
} TS_SERVICES;

void TS_Register(const TS_SERVICES* services);
void TS_ConnectionComplete(OI_STATUS status, const BD_ADDR* addr, OI_HCI_CONNECTION* link);
void TS_LinkDisconnected(OI_HCI_CONNECTION* link, OI_STATUS reason);
// 0 when no transport switch is installed.
OI_STATUS TS_HandleChannelForceDisconnect(OI_HCI_CONNECTION* link);
void TS_ChannelCreatedDuringEncryption(OI_HCI_CONNECTION* link, OI_UINT16 cid);
