#pragma once

// The SDP server's start within the stack's start-up: its configuration record (module 53)
// and its PSM. The protocol and the service database grow from here.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    OI_UINT8 maxConnections;    // 3
    OI_UINT16 maxResponseSize;  // 256, at least 16
    OI_UINT16 inMtu;            // 256
} OI_CONFIG_SDP_SERVER;

extern const OI_CONFIG_SDP_SERVER oi_default_config_SDP_SERVER;

#define OI_SDP_PSM 0x0001

// Registers the default record (before the configuration table is loaded).
void OI_SDPServer_RegisterDefaultConfig(void);
// 0; 140 when already started; 127 without a record; 101 for a response size below 16.
OI_STATUS OI_SDPServer_Init(const OI_CONFIG_SDP_SERVER* config);
// Forgets the server (stack termination).
void OI_SDPServer_Terminate(void);
OI_BOOL OI_SDPServer_IsInitialized(void);
// The PSM 1 connect indication.
void OI_SDPServer_ConnectInd(OI_UINT16 psm, const BD_ADDR* addr, OI_UINT16 cid);

// Returns the SDP server to its state when the program was loaded (OI_Stack_ResetAll).
void OI_SDPServer_ResetAll(void);
