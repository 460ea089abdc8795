#pragma once

// The SDP client (Bluetooth Core Vol 3 Part B section 4): one L2CAP channel at a time to a
// remote SDP server on PSM 1, the three requests with their continuation states followed, a
// 7-second response timer per PDU, and attribute results handed up in pieces of complete
// elements as they arrive, so that nobody holds a whole attribute list. Stack thread, under
// the stack lock; the callbacks run there too and must not block.

#include "stack/profiles/sdp_dataelem.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    OI_UINT16 inMtu;           // incoming MTU and attribute-byte limit; 256
    OI_UINT16 maxRequestSize;  // 256
} OI_CONFIG_SDP_CLIENT;

extern const OI_CONFIG_SDP_CLIENT oi_default_config_SDP_CLIENT;
void OI_SDPClient_RegisterDefaultConfig(void);

typedef void (*OI_SDP_CLIENT_CONNECT_CB)(OI_STATUS status);
typedef void (*OI_SDP_CLIENT_DISCONNECT_CB)(void);
// Every handle found (null with a failure); the array is the client's, valid during the call.
typedef void (*OI_SDP_CLIENT_SERVICE_SEARCH_CB)(const OI_UINT32* handles, OI_UINT16 count, OI_STATUS status);
// A sequence of complete elements: ServiceAttribute gives id, value, id, value...;
// ServiceSearchAttribute one attribute-list sequence per record. `more`: ask for the rest with
// OI_SDPClient_ContinueRequest. Null with a failure; the client's, valid during the call.
typedef void (*OI_SDP_CLIENT_ATTRIBUTE_CB)(const OI_DATAELEM* attributes, OI_BOOL more, OI_STATUS status);

// Opens the channel; the connect callback tells the outcome. 821 while a client exists; 106;
// L2CAP's refusal (nothing kept then).
OI_STATUS OI_SDPClient_Connect(OI_SDP_CLIENT_CONNECT_CB connectCb, OI_SDP_CLIENT_DISCONNECT_CB disconnectCb,
                               const BD_ADDR* addr);
// 810 without a client or while disconnecting; L2CAP's refusal (the client is cleaned up at
// once, its disconnect callback called). Otherwise the disconnect callback follows.
OI_STATUS OI_SDPClient_Disconnect(void);

// 0: the request went out and its callback follows. 810 without a connected client, 817
// while a request is outstanding; 825 for a maximum of 0; 812 for an attribute list out of
// order; 101 for an id that is no uint; 816 when the request passes the channel's limit; 106.
OI_STATUS OI_SDPClient_ServiceSearch(OI_SDP_CLIENT_SERVICE_SEARCH_CB callback, OI_UINT16 maxRecords,
                                     const OI_DATAELEM* pattern);
OI_STATUS OI_SDPClient_ServiceAttributeRequest(OI_SDP_CLIENT_ATTRIBUTE_CB callback, OI_UINT32 handle,
                                               const OI_DATAELEM* attributeIds);
OI_STATUS OI_SDPClient_ServiceSearchAttributeRequest(OI_SDP_CLIENT_ATTRIBUTE_CB callback, const OI_DATAELEM* pattern,
                                                     const OI_DATAELEM* attributeIds);
// The next part of an attribute result that said `more`. 815 when nothing more is to come (or
// a ServiceSearch is outstanding); 810 without a connected client.
OI_STATUS OI_SDPClient_ContinueRequest(void);

// The L2CAP side, for tests that play a channel's events.
void OI_SDPClient_ConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status);
void OI_SDPClient_DisconnectInd(OI_UINT16 cid, OI_STATUS reason);
void OI_SDPClient_ReceivedResponse(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);

// Forgets the client, not freeing it (stack reset: the memory zone may be gone).
void OI_SDPClient_ResetAll(void);
