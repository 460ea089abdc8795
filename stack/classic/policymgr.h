#pragma once

// The policy manager: before a connection-oriented channel carries data on a classic link, it
// brings the link in line with the channel's connection policy, in a fixed order: security
// (through the security manager), then the link policy (role and allowed low-power modes),
// then the power-saving policy. One connection at a time; never while a pairing exchange of
// the companion pairing channel runs. Stack thread only, under the stack lock.

#include "stack/classic/devmgr_neighbours.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    OI_SECMGR_UUID serviceUuid;
    OI_UINT32 requireMaster;
    OI_UINT32 reserved1;  // the channel owner's
    OI_UINT8 linkPolicyFlags;  // bit 0: no hold mode; bit 1: no sniff mode
    OI_UINT8 reserved2[3];
    const OI_HCI_POWER_POLICY* powerPolicy;
} OI_CONNECT_POLICY;

// Configuration record (module 49).
typedef struct {
    OI_UINT16 maxConnections;
} OI_CONFIG_POLICYMGR;
extern const OI_CONFIG_POLICYMGR oi_default_config_POLICYMGR;
void OI_POLICYMGR_RegisterDefaultConfig(void);

typedef OI_UINT32 OI_POLICY_HANDLE;
// The result of one enforcement: status 0 when all three steps succeeded.
typedef void (*OI_POLICYMGR_CB)(OI_POLICY_HANDLE handle, OI_STATUS status, OI_BOOL securityFailed);
typedef void (*OI_POLICYMGR_RELEASED_CB)(OI_HCI_CONNECTION* link);

OI_STATUS OI_POLICYMGR_Init(const OI_CONFIG_POLICYMGR* config);
void OI_POLICYMGR_Terminate(void);
void OI_POLICYMGR_RegisterCallback(OI_POLICYMGR_RELEASED_CB callback);
OI_STATUS OI_POLICYMGR_NewConnection(OI_POLICYMGR_CB callback, const BD_ADDR* addr, const OI_CONNECT_POLICY* policy,
                                     OI_POLICY_HANDLE* handle, OI_BOOL incoming);
void OI_POLICYMGR_Disconnect(OI_POLICY_HANDLE handle);
void OI_POLICYMGR_DevmgrDisconnect(const BD_ADDR* addr);
void OI_POLICYMGR_GetDevmgrPolicy(const BD_ADDR* addr, OI_BOOL* requireMaster, OI_UINT16* linkPolicy);
void OI_POLICYMGR_DumpState(void);
// Fills the policy manager's slot of the device manager's neighbour table.
void OI_POLICYMGR_FillNeighbours(OI_DEVMGR_NEIGHBOURS* table);
