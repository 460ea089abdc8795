#pragma once

// The audio gateway's records and the calls between its files: the connection layer
// (hfp_ag_link.cpp: RFCOMM link, SCO registration, disconnect steps), the profile layer
// (hfp_ag_cmd.cpp: per-connection AT state, SLC, command table), responses and indicators
// (hfp_ag_resp.cpp) and audio (hfp_ag_audio.cpp).

#include "stack/hci/hci_connection.h"
#include "stack/profiles/hfp_ag.h"
#include "stack/profiles/rfcomm.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/list.h"

#define HFAG_MAX_CONNECTIONS 8
#define HFAG_FREE_HANDLE 0xFFFF
#define HFAG_FRAME_SIZE 1018

enum : OI_UINT8 {
    HFAG_CONN_IDLE = 0,
    HFAG_CONN_OUTGOING = 1,
    HFAG_CONN_INCOMING = 2,
    HFAG_CONN_CONNECTED = 3,
    HFAG_CONN_DISCONNECTING = 4,
    HFAG_CONN_ACL_FORCED = 5,
};

enum : OI_UINT8 {
    HFAG_VOICE_IDLE = 0,
    HFAG_VOICE_REQUESTED = 1,
    HFAG_VOICE_CONNECTING = 2,
    HFAG_VOICE_CONNECTED = 3,
    HFAG_VOICE_DISCONNECTING = 4,
};

typedef void (*HFAG_WRITE_CFM)(OI_HANDSFREE_AG_HANDLE handle, OI_STATUS status);

struct HFAG_LINK {
    OI_RFCOMM_LINK_HANDLE rfcomm;  // HFAG_FREE_HANDLE when free
    OI_STATUS disconnectReason;
    OI_HCI_CONNECTION* sco;
    BD_ADDR peer;
    OI_CALLBACK_HANDLE disconnectTimer;
    OI_UINT8 connState;
    OI_UINT8 voiceState;
    OI_UINT8 scoRegistered;
    OI_UINT8 scoReleaseFailed;  // the last release attempt failed: the ACL goes down instead
    OI_UINT8 writeBusy;
    OI_UINT16 frameSize;
};

struct HFAG_LINK_STATE {
    HFAG_LINK links[HFAG_MAX_CONNECTIONS];
    OI_UINT8 count;
    OI_UINT32 sdpHandle;
    OI_UINT8 channel;
    OI_UINT8 registered;
    OI_UINT16 frameSize;
    OI_UINT16 bufferBytes;
};

struct HFAG_RESPONSE {
    OI_LIST_ELEM elem;
    OI_UINT32 type;
    const OI_CHAR* text;
    OI_UINT16 length;
    OI_UINT8 freeAfter;
};

struct HFAG_CONN {
    OI_HANDSFREE_AG_HANDLE handle;  // HFAG_FREE_HANDLE when free
    OI_STATUS status;
    OI_CALLBACK_HANDLE slcTimer;
    OI_UINT8 slcPending;
    // The response being written, and those waiting.
    OI_UINT32 inFlightType;
    const OI_CHAR* inFlightText;
    OI_UINT16 inFlightLength;
    OI_UINT8 inFlightFree;
    OI_LIST_ELEM queue;
    OI_UINT8 queued;
    BD_ADDR peer;
    OI_UINT16 hfFeatures;
    OI_AT_PARSER parser;
    OI_CHAR* lineBuffer;
    OI_UINT8 clip;
    OI_UINT8 cmee;
    OI_UINT8 reporting;  // 0 off, 1 on, 2 the vendor callback's
    OI_UINT8 hfCodecs;
    OI_CHAR* pendingRing;
    OI_UINT8 call, callSetup, callHeld;
    OI_UINT8 selectedCodec;
    OI_UINT8 codecNegotiation;
    OI_CALLBACK_HANDLE codecTimer;
    OI_UINT8 activeService, activeSignal, activeRoam, activeBattchg;
    OI_UINT8 hfIndicator1, hfIndicator2;
    // While the parser runs over the line buffer the record stays; its end waits for the parser.
    OI_UINT8 parsing;
    OI_UINT8 destroyPending;
};

struct HFAG_STATE {
    HFAG_CONN conns[HFAG_MAX_CONNECTIONS];
    OI_UINT8 count;
    OI_HandsfreeAG_EventCallback eventCb;
    OI_HandsfreeAG_VendorCallback vendorCb;
    OI_UINT8 maxQueued;
    OI_UINT16 lineBufferSize;
    OI_UINT16 features;
    OI_UINT8 callHoldBits;
    OI_UINT8 vendorMode;
    OI_UINT8 autoOk;
    OI_UINT8 service, call, callSetup, callHeld, battchg, signal, roam;
    OI_UINT8 codecs;
};

// Texts whose write outlived their connection: freed when RFCOMM lets go of them.
struct HFAG_ORPHAN {
    OI_LIST_ELEM elem;
    const OI_CHAR* text;
};

struct HFAG_MODULE {
    HFAG_LINK_STATE* link;
    HFAG_STATE* ag;
    OI_LIST_ELEM orphans;
    void* record;  // the SDP record's elements
};
extern HFAG_MODULE hfag;

// ---- Connection layer (hfp_ag_link.cpp) ----
HFAG_LINK* HandsfreeAGLink_Find(OI_HANDSFREE_AG_HANDLE handle);
OI_STATUS HandsfreeAGLink_Register(void);
OI_STATUS HandsfreeAGLink_Deregister(void);
OI_STATUS HandsfreeAGLink_Write(OI_HANDSFREE_AG_HANDLE handle, const OI_CHAR* text, OI_UINT16 length);
void HandsfreeAGLink_DisconnectStep(HFAG_LINK* link);
OI_STATUS HandsfreeAGLink_Disconnect(OI_HANDSFREE_AG_HANDLE handle);
OI_STATUS HandsfreeAGLink_ConnectAudio(OI_HANDSFREE_AG_HANDLE handle);
OI_STATUS HandsfreeAGLink_AcceptAudio(OI_HANDSFREE_AG_HANDLE handle, OI_BOOL accept);
OI_STATUS HandsfreeAGLink_DisconnectAudio(OI_HANDSFREE_AG_HANDLE handle);
OI_UINT8 HandsfreeAGLink_VoiceState(OI_HANDSFREE_AG_HANDLE handle);
void HandsfreeAGLink_Terminate(void);

// ---- Profile layer (hfp_ag_cmd.cpp) ----
HFAG_CONN* HandsfreeAG_FindConn(OI_HANDSFREE_AG_HANDLE handle);
// Events from the connection layer.
void HandsfreeAG_LinkEvent(const OI_HANDSFREE_AG_EVENT* event, const OI_BYTE* data, OI_UINT16 length);
void HandsfreeAG_SendEvent(OI_UINT32 code, OI_HANDSFREE_AG_HANDLE handle, OI_HANDSFREE_AG_ARG a1 = 0,
                           OI_HANDSFREE_AG_ARG a2 = 0, OI_HANDSFREE_AG_ARG a3 = 0);
void HandsfreeAG_DestroyAll(void);
OI_BOOL HandsfreeAG_BothNegotiateCodecs(const HFAG_CONN* conn);
// Digits only, at most max; "1" or "0".
OI_BOOL HandsfreeAG_ParseNumber(const OI_CHAR* text, OI_UINT32 max, OI_UINT32* out);
OI_BOOL HandsfreeAG_ParseFlag(const OI_CHAR* text, OI_UINT8* out);
// A handler's parameter (NULL when there is none).
OI_CHAR* HandsfreeAG_Param(OI_AT_COMMAND* command, OI_UINT16* length = nullptr);

// ---- Responses (hfp_ag_resp.cpp) ----
void HandsfreeAG_ResponseWritten(OI_HANDSFREE_AG_HANDLE handle, OI_STATUS status);
void HandsfreeAG_ResponseError(OI_HANDSFREE_AG_HANDLE handle, OI_UINT32 type, OI_STATUS status);
// Fails every queued response with 122 and forgets the one in flight (the connection is going).
void HandsfreeAG_FlushResponses(HFAG_CONN* conn);
// Sends a response built with printf-style formatting (freed after the write).
OI_STATUS HandsfreeAG_SendFormatted(OI_HANDSFREE_AG_HANDLE handle, OI_UINT32 type, const char* format, ...);
OI_STATUS HandsfreeAG_CommandCIND(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);
OI_STATUS HandsfreeAG_CommandCSQ(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);
OI_STATUS HandsfreeAG_CommandCPAS(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);
OI_STATUS HandsfreeAG_CommandCREG(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);
OI_STATUS HandsfreeAG_CommandBIA(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);
OI_STATUS HandsfreeAG_CommandBIND(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);
OI_STATUS HandsfreeAG_CommandBIEV(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);
// A copy of the text without '"' and control characters, so that it cannot end the quoted
// field it goes into or forge a line of its own.
OI_CHAR* HandsfreeAG_CleanText(const OI_CHAR* text, OI_UINT16 maxLength);

// ---- Audio (hfp_ag_audio.cpp) ----
OI_STATUS HandsfreeAG_CommandBAC(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);
OI_STATUS HandsfreeAG_CommandBCC(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);
OI_STATUS HandsfreeAG_CommandBCS(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);
void HandsfreeAG_CodecSelectionDone(HFAG_CONN* conn, OI_STATUS status);
// The unit asked for SCO (event 3 from the connection layer).
void HandsfreeAG_AudioRequested(OI_HANDSFREE_AG_HANDLE handle);
