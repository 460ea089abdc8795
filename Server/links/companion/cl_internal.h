#pragma once

// The protocol's process-wide record and the helpers its two halves share (service exchange in
// cl.cpp, versions and time sync in cl_time.cpp).

#include "Server/links/companion/cl.h"
#include "stack/le/le_events.h"
#include "stack/runtime/list.h"

// One PDU waiting for the fixed channel; the hook goes with the packet when it leaves.
typedef struct {
    OI_HCI_CONNECTION* connection;
    OI_BYTE* bytes;
    OI_UINT16 length;
    OI_HCI_COMPLETION_CB hook;
} CLPendingPdu;

typedef struct {
    OI_BOOL initialised;
    OI_BOOL slaveEnabled;
    OI_BOOL pairOnDemand;
    OI_L2CAP_CHANNEL* fixedChannel;
    OI_BOOL queueBusy;
    OI_HCI_CONNECTION* inFlight;  // the link of the PDU queueBusy waits for
    OI_SLIST* pending;
    OI_UINT8 localVersionFlag;
    OI_UINT32 localFeatures;
    OI_UINT16 nbPeers;
    CLPeer* peers[CL_MAX_PEERS];
    OI_UINT16 nbServices;
    CLLocalService services[CL_MAX_SERVICES];
    CL_TS_HOOKS ts;
    CL_TIME_SOURCES clocks;
    OI_BOOL clocksSet;
    // The transmit hook of the next PDU this module writes.
    OI_HCI_COMPLETION_CB nextHook;
    OI_UINT64 lastRepeatCaptureMs;
    OI_BOOL repeatCaptured;
} CLState;

CLState& CL_State(void);

CLPeer* CL_PeerOf(OI_HCI_CONNECTION* connection);
// Sends [8][1][code].
void CL_SendSignallingError(OI_HCI_CONNECTION* connection, OI_UINT8 code);
void CL_SendServices(OI_HCI_CONNECTION* connection);
void CL_ReportError(OI_UINT32 where, OI_STATUS status);
// A peer-caused assertion capture, at most one a minute.
void CL_RateLimitedCapture(void);

// Version and time-sync opcodes (cl_time.cpp).
void CL_HandleVersionInfo(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length);
void CL_HandleTimeSyncRequest(OI_HCI_CONNECTION* connection);
void CL_HandleTimeInfo(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length);
void CL_HandleTimeCorrection(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length);
// A departing peer: its workaround off, its open request's timer stopped.
void CL_TimePeerGone(CLPeer* peer);

inline void CL_Put16(OI_BYTE* p, OI_UINT16 v) {
    p[0] = static_cast<OI_BYTE>(v);
    p[1] = static_cast<OI_BYTE>(v >> 8);
}
inline void CL_Put32(OI_BYTE* p, OI_UINT32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<OI_BYTE>(v >> (8 * i));
}
inline void CL_Put64(OI_BYTE* p, OI_UINT32 high, OI_UINT32 low) {
    CL_Put32(p, low);
    CL_Put32(p + 4, high);
}
inline OI_UINT16 CL_Get16(const OI_BYTE* p) {
    return static_cast<OI_UINT16>(p[0] | (p[1] << 8));
}
inline OI_UINT32 CL_Get32(const OI_BYTE* p) {
    return static_cast<OI_UINT32>(p[0]) | (static_cast<OI_UINT32>(p[1]) << 8) |
           (static_cast<OI_UINT32>(p[2]) << 16) | (static_cast<OI_UINT32>(p[3]) << 24);
}
