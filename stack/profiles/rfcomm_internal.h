#pragma once

// RFCOMM's records, shared by the session half (rfcomm_session.cpp: frames, multiplexer start
// and close, timers, teardown, the session's transmit queue), the multiplexer commands
// (rfcomm_mux.cpp) and the link half (rfcomm_link.cpp: the API, servers, credits, writes).

#include "stack/profiles/rfcomm.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/list.h"
#include "stack/runtime/mbuf.h"

// Frame types, P/F masked.
enum : OI_UINT8 {
    RFCOMM_SABM = 0x2F,
    RFCOMM_UA = 0x63,
    RFCOMM_DM = 0x0F,
    RFCOMM_DISC = 0x43,
    RFCOMM_UIH = 0xEF,
    RFCOMM_PF = 0x10,
};

// Multiplexer command types, EA and C/R masked.
enum : OI_UINT8 {
    MUX_PN = 0x80,
    MUX_MSC = 0xE0,
    MUX_RPN = 0x90,
    MUX_RLS = 0x50,
    MUX_TEST = 0x20,
    MUX_FCON = 0xA0,
    MUX_FCOFF = 0x60,
    MUX_NSC = 0x10,
};

enum : OI_UINT8 {
    SESSION_FREE = 0,
    SESSION_ALLOCATED = 1,
    SESSION_L2CAP_CONNECTING = 2,
    SESSION_L2CAP_ACCEPTING = 3,
    SESSION_WAIT_SABM = 4,
    SESSION_SABM_SENT = 5,
    SESSION_OPEN = 7,
    SESSION_PEER_DISC = 8,
    SESSION_DISC_SENT = 9,
    SESSION_L2CAP_DISCONNECTING = 10,
};

enum : OI_UINT8 {
    LINK_CREATED = 0,
    LINK_PN = 1,
    LINK_SABM_SENT = 2,
    LINK_WAIT_ACCEPT = 3,
    LINK_WAIT_MSC = 4,
    LINK_OPEN = 5,
    LINK_DISC_SENT = 6,
    LINK_PEER_DISC_OPEN = 7,
    LINK_PEER_DISC_EARLY = 8,
    LINK_CLOSING = 9,
};

// A link's final callback, reserved when the link is made so that a session teardown can
// always deliver it.
struct RFCOMM_DEFERRED {
    OI_LIST_ELEM elem;
    OI_RFCOMM_LINK_HANDLE handle;
    BD_ADDR addr;
    OI_RFCOMM_CONNECT_CFM connectCfm;
    OI_RFCOMM_DISCONNECT_IND disconnectInd;
    OI_STATUS reason;
};

struct OI_RFCOMM_SESSION;

struct OI_RFCOMM_LINK {
    OI_LIST_ELEM elem;  // first: the session's link list
    OI_RFCOMM_LINK_HANDLE handle;
    OI_UINT8 dlci;
    OI_UINT8 lastControl;
    OI_UINT8 v24;
    OI_UINT8 state;
    OI_UINT8 rxCredits;
    OI_UINT16 frameSize;
    OI_UINT16 txCredits;
    OI_UINT8 incoming;
    OI_RFCOMM_PORT_PARAMS portParams;
    OI_UINT8 remoteFlow;
    const OI_RFCOMM_SERVER_CALLBACKS* callbacks;
    const OI_CONNECT_POLICY* policy;
    OI_POLICY_HANDLE policyHandle;
    OI_RFCOMM_CONNECT_CFM connectCfm;
    // The one write in progress.
    OI_RFCOMM_WRITE_CFM writeCfm;
    const OI_BYTE* writeData;
    OI_UINT16 writeLength;
    OI_UINT16 writeOffset;  // bytes handed to frames so far
    OI_UINT8 writePending;  // waiting for credits or flow
    OI_UINT8 frameOut;      // a data frame of the write is with the session
    OI_UINT8 grantPending;  // a credit grant could not be sent; tried again at the next chance
    OI_UINT8 receiveHeld;   // the user holds the peer back: no credits are granted
    OI_UINT16 rxWindow;
    OI_UINT8 reservedBuffers;
    OI_BYTE* buffers;
    OI_RFCOMM_SESSION* session;
    RFCOMM_DEFERRED* deferred;
};

struct RFCOMM_TX_ENTRY {
    OI_LIST_ELEM elem;
    OI_MBUF* mbuf;
    OI_UINT8 isData;
    OI_UINT8 dlci;
};

struct OI_RFCOMM_SESSION {
    OI_UINT8 state;
    OI_UINT8 index;
    OI_UINT16 cid;
    OI_UINT16 frameSize;
    BD_ADDR peer;
    OI_UINT8 initiator;
    OI_LIST_ELEM links;
    OI_CALLBACK_HANDLE t1;
    OI_CALLBACK_HANDLE t2;
    OI_CALLBACK_HANDLE shutdown;
    OI_UINT8 creditFlow;
    OI_UINT8 aggregateFlow;
    OI_LIST_ELEM txQueue;
    OI_MBUF* inFlight;
    OI_UINT8 inFlightIsData;
    OI_UINT8 inFlightDlci;
    // A freed link's write whose frame L2CAP still holds: confirmed (143) once L2CAP lets go
    // of the caller's bytes.
    OI_RFCOMM_WRITE_CFM orphanCfm;
    OI_RFCOMM_LINK_HANDLE orphanHandle;
    const OI_BYTE* orphanData;
    OI_UINT16 orphanLength;
};

struct OI_RFCOMM_SERVER {
    OI_RFCOMM_CONNECT_IND connectInd;
    const OI_RFCOMM_SERVER_CALLBACKS* callbacks;
    OI_UINT16 frameSize;
    OI_UINT8 channel;  // 0: free
    OI_UINT16 rxWindow;
    const OI_CONNECT_POLICY* policy;
};

struct RFCOMM_STATE {
    const OI_RFCOMM_CONFIG* config;
    OI_RFCOMM_SESSION* sessions;
    OI_RFCOMM_SERVER* servers;
    OI_UINT32 uses;
    OI_LIST_ELEM deferred;
    OI_UINT8 draining;
};
extern RFCOMM_STATE rfcomm;

// A link's port settings until the peer's RPN changes them.
extern const OI_RFCOMM_PORT_PARAMS RFCOMM_DefaultPortParams;

// ---- Module (rfcomm_session.cpp) ---------------------------------------------------------
OI_BOOL RFCOMM_IsStarted(void);
OI_STATUS OI_RFCOMM_Init(void);
void OI_RFCOMM_Release(void);
void RFCOMM_AddUse(void);
// Delivers the final callbacks queued by link ends and session teardown.
void RFCOMM_DrainDeferred(void);

// ---- Sessions ----------------------------------------------------------------------------
OI_STATUS RFCOMM_AllocSession(const BD_ADDR* addr, OI_RFCOMM_SESSION** session);
OI_STATUS RFCOMM_ConnectSession(OI_RFCOMM_SESSION* session, OI_UINT16 frameSize);
OI_STATUS OI_Rfcomm_GetSessionByAddr(const BD_ADDR* addr, OI_RFCOMM_SESSION** session);
OI_STATUS OI_Rfcomm_GetSessionByCID(OI_UINT16 cid, OI_RFCOMM_SESSION** session);
OI_STATUS RFCOMM_SendCtrlFrame(OI_UINT8 control, OI_RFCOMM_SESSION* session, OI_UINT8 dlci);
// An empty information field with credits > 0 is a credit grant.
OI_STATUS RFCOMM_SendUIH(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, const OI_BYTE* data, OI_UINT16 length,
                         OI_UINT8 credits);
OI_STATUS RFCOMM_SendFrame(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, OI_MBUF* mbuf, OI_BOOL isData);
// By DISC on DLCI 0 (byL2cap false) or by L2CAP disconnect.
OI_STATUS RFCOMM_SessionShutdown(OI_RFCOMM_SESSION* session, OI_BOOL byL2cap);
OI_STATUS RFCOMM_ScheduleShutdown(OI_RFCOMM_SESSION* session, OI_INTERVAL delay);
void RFCOMM_SessionTerminated(OI_RFCOMM_SESSION* session, OI_STATUS reason);
void RFCOMM_StartT1(OI_RFCOMM_SESSION* session);
void RFCOMM_StartT2(OI_RFCOMM_SESSION* session);
void RFCOMM_StopT1(OI_RFCOMM_SESSION* session);
void RFCOMM_StopT2(OI_RFCOMM_SESSION* session);
void RFCOMM_T2Expired(OI_RFCOMM_SESSION* session);
// The command and response C/R values of this side.
OI_UINT8 RFCOMM_CommandCR(const OI_RFCOMM_SESSION* session);
OI_UINT8 RFCOMM_ResponseCR(const OI_RFCOMM_SESSION* session);
OI_BOOL RFCOMM_ValidDlci(OI_UINT8 dlci);
OI_RFCOMM_SESSION* RFCOMM_SessionAt(OI_UINT8 index);
// A data frame that refers to the caller's bytes.
OI_STATUS RFCOMM_SendDataFrame(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, const OI_BYTE* data,
                               OI_UINT16 length, OI_UINT8 credits);
// Drops the frames of a DLCI waiting in the session's queue; TRUE when a data frame was among them.
OI_BOOL RFCOMM_DropQueuedFrames(OI_RFCOMM_SESSION* session, OI_UINT8 dlci);
// The address of a link whose final callback session teardown is delivering.
OI_STATUS RFCOMM_GetDeferredAddress(OI_RFCOMM_LINK_HANDLE handle, BD_ADDR* addr);
// A frame received on a session's L2CAP channel (the receive path's fuzzer enters here).
void RFCOMM_TestReceive(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);

// ---- Multiplexer commands (rfcomm_mux.cpp) -----------------------------------------------
void Mux_ReceiveCommand(OI_RFCOMM_SESSION* session, const OI_BYTE* info, OI_UINT16 length);
OI_STATUS Mux_SendPN(OI_RFCOMM_SESSION* session, OI_BOOL command, OI_UINT8 dlci, OI_UINT8 priority,
                     OI_UINT16 frameSize, OI_UINT8 credits);
OI_STATUS Mux_SendMSC(OI_RFCOMM_SESSION* session, OI_BOOL command, OI_UINT8 dlci, OI_UINT8 signals,
                      OI_UINT8 breakLength);
OI_STATUS Mux_SendRPN(OI_RFCOMM_SESSION* session, OI_BOOL command, OI_UINT8 dlci,
                      const OI_RFCOMM_PORT_PARAMS* params);
OI_STATUS Mux_SendTest(OI_RFCOMM_SESSION* session, OI_BOOL command, const OI_BYTE* pattern, OI_UINT16 length);
OI_STATUS Mux_SendFCon(OI_RFCOMM_SESSION* session, OI_BOOL command);
OI_STATUS Mux_SendFCoff(OI_RFCOMM_SESSION* session, OI_BOOL command);

// ---- Links (rfcomm_link.cpp) -------------------------------------------------------------
OI_RFCOMM_LINK* RFCOMM_FindLink(OI_RFCOMM_SESSION* session, OI_UINT8 dlci);
OI_STATUS RFCOMM_LookupLink(OI_RFCOMM_LINK_HANDLE handle, OI_RFCOMM_LINK** link);
OI_STATUS RFCOMM_AllocLink(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, OI_RFCOMM_LINK** link);
// A link for a DLCI the peer named first, from the server registered on its channel (121 when
// there is none).
OI_STATUS RFCOMM_CreateIncomingLink(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, OI_RFCOMM_LINK** link);
OI_STATUS RFCOMM_StartLink(OI_RFCOMM_LINK* link);
void RFCOMM_FreeLink(OI_RFCOMM_LINK* link, OI_BOOL closeSession);
void RFCOMM_CloseLink(OI_RFCOMM_LINK* link, OI_STATUS reason, OI_BOOL closeSession);
// Queues the link's final callback (its disconnect indication, or its connect confirmation with
// the reason) on the deferred list and marks it closing; the caller frees it and drains the list.
void RFCOMM_DeferFinalCallback(OI_RFCOMM_LINK* link, OI_STATUS reason, OI_BOOL disconnect);
// Connect confirmation with a failure, then freed.
void RFCOMM_FailLink(OI_RFCOMM_LINK* link, OI_STATUS status, OI_BOOL closeSession);
OI_STATUS RFCOMM_ReserveWindow(OI_RFCOMM_LINK* link);
// The peer's MSC response: the link opens.
void RFCOMM_LinkOpened(OI_RFCOMM_LINK* link);
// UIH data on a link (credits, then data).
void RFCOMM_ReceiveData(OI_RFCOMM_LINK* link, OI_BOOL hasCredits, OI_UINT8 credits, const OI_BYTE* data,
                        OI_UINT16 length);
// Completion of a frame this side sent on a link's DLCI.
void RFCOMM_LinkWriteDone(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, OI_BOOL isData, OI_STATUS status);
void RFCOMM_ResumeWrite(OI_RFCOMM_LINK* link);
void RFCOMM_FlushLinkWrites(OI_RFCOMM_LINK* link);
OI_BOOL RFCOMM_MaySend(const OI_RFCOMM_LINK* link);
