#pragma once

// The SDP server on L2CAP PSM 1 (Bluetooth Core Vol 3 Part B section 4): answers
// ServiceSearch, ServiceAttribute and ServiceSearchAttribute requests from the local
// database and everything else with an error response. It keeps no response between PDUs: a
// continued request searches the database again and skips what was already sent. The daemon's
// admission table decides which peers may open a channel. Stack thread, under the stack lock.

#include "stack/profiles/sdp_db.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    OI_UINT8 maxConnections;    // 3
    OI_UINT16 maxResponseSize;  // 256, at least 16
    OI_UINT16 inMtu;            // 256
} OI_CONFIG_SDP_SERVER;

extern const OI_CONFIG_SDP_SERVER oi_default_config_SDP_SERVER;

#define OI_SDP_PSM 0x0001

// The daemon's admission table: TRUE lets the peer open an SDP channel.
typedef struct {
    OI_BOOL (*accept)(const BD_ADDR* addr);
} OI_SDP_SERVER_CALLBACKS;

// Registers the default record (before the configuration table is loaded).
void OI_SDPServer_RegisterDefaultConfig(void);
// 0; 140 when already started; 127 without a record; 101 for a response size below 16; 106;
// the database's or L2CAP's error. A non-null record replaces module 53's (deprecated use).
OI_STATUS OI_SDPServer_Init(const OI_CONFIG_SDP_SERVER* config);
// 103 before initialisation; else stores the table (replacing an earlier one). Until one is
// registered every peer is admitted.
OI_STATUS OI_SDPServer_RegisterCallback(const OI_SDP_SERVER_CALLBACKS* callbacks);
// Forgets the server, its channels and the database (stack termination).
void OI_SDPServer_Terminate(void);
OI_BOOL OI_SDPServer_IsInitialized(void);

// The L2CAP side, for the stack's own wiring.
void OI_SDPServer_ConnectInd(OI_UINT16 psm, const BD_ADDR* addr, OI_UINT16 cid);
void OI_SDPServer_ConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status);
void OI_SDPServer_DisconnectInd(OI_UINT16 cid, OI_STATUS reason);
void OI_SDPServer_IncomingRequest(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);

// Returns the SDP server, its database and the Device ID list to their state when the program
// was loaded (OI_Stack_ResetAll): what they held is forgotten, not freed, since the memory zone
// may be gone already.
void OI_SDPServer_ResetAll(void);
