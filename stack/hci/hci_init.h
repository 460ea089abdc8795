#pragma once

// The life of the HCI layer: its set-up at stack start, the initialisation chain that learns
// what the controller can do, and the recovery after the controller was reset under the stack.

#include "stack/hci/hci_config.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    BD_ADDR localBdAddr;
    OI_UINT8 lmpVersion;
    OI_UINT8 localFeatures[3][8];
    OI_UINT8 leLocalFeatures[8];
    OI_BOOL brEdrSupported;
    OI_BOOL leSupported;
    OI_UINT16 leAclPacketLength;
    OI_UINT8 leAclPackets;
    OI_BOOL leSharesAclBuffers;
} OI_HCI_LOCAL_INFO;

const OI_HCI_LOCAL_INFO* OI_HCI_GetLocalInfo(void);
// The local controller supports the Non-flushable Packet Boundary Flag (LMP byte 6, bit 6).
OI_BOOL OI_HCI_LocalNonFlushablePbf(void);

typedef void (*OI_HCI_INIT_CB)(OI_STATUS status);

OI_STATUS OI_HCIAPI_Init(const OI_CONFIG_HCI* config);
OI_STATUS OI_HCIAPI_StartInit(OI_HCI_INIT_CB callback);
OI_STATUS OI_HCIAPI_GetInitState(void);
OI_UINT32 OI_HCI_ResetRetryCount(void);

// The parameter cache's share of the HCI initialisation and reset. Without a cache installed
// Init and the abort do nothing and the restore completes at once with 0.
typedef struct {
    OI_STATUS (*init)(void);
    OI_STATUS (*restore)(void (*completion)(OI_STATUS status));
    void (*abortRestore)(OI_STATUS status);
} OI_HCI_PARM_CACHE_OPS;
void OI_HCI_SetParmCacheOps(const OI_HCI_PARM_CACHE_OPS* ops);
