#pragma once

// The transport switch's process-wide record and the helpers its three parts share (protocol
// and link operations in ts.cpp, procedures in ts_upgrade.cpp, decisions in ts_algorithm.cpp).

#include "Server/links/companion/ts.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/debug.h"

typedef struct {
    OI_BOOL initialised;
    OI_BOOL serviceRegistered;
    OI_BOOL securityRegistered;
    TS_CLIENT_CALLBACKS callbacks;
    TS_PEER peers[TS_MAX_PEERS];
    OI_UINT8 lNbTsPeers;
    TS_TRANSPORT* transports;
    OI_UINT8 nbTransports;
    OI_BOOL flushEnabled;
    LE_SECURITY_CALLBACKS security;
    // The fast-link shared memory (never created here; released at teardown).
    OI_BYTE* shmBuffer;
    OI_UINT32 shmCount;
    void* shmRegion;
    OI_UINT32 shmLength;
    int shmFd;
    // The algorithm's process-wide settings.
    OI_UINT32 overridePacketRate, overrideInRate, overrideOutRate;
    OI_UINT8 upgradeAssertion;
    void (*clock)(OI_TIME* now);
    // Peer-caused assertion captures, one per cause per minute.
    OI_UINT64 lastCaptureMs[2];
    OI_BOOL captured[2];
} TSState;

enum { TS_CAPTURE_SECOND_PIPE = 0, TS_CAPTURE_SLOW_UPGRADE = 1 };

TSState& TS_State(void);

inline constexpr OI_UINT8 TSM = OI_MODULE_TS;
inline constexpr OI_UINT8 TSAM = OI_MODULE_TSALGORITHM;

// Peer lookups: by LE link, by pipe, by the LE link or one of its alternate links; -1 none.
OI_INT TS_PeerByConnection(const OI_HCI_CONNECTION* connection);
OI_INT TS_PeerByPipe(OI_UINT16 pipeID);
OI_INT TS_PeerByAnyLink(const OI_HCI_CONNECTION* link);
// A peer tracked for the connection with a live pipe, or null.
TS_PEER* TS_TrackedPeer(OI_HCI_CONNECTION* connection);
OI_INT TS_LocalTransportOfTech(OI_UINT8 tech);

// One PDU on the peer's TS pipe; 412 counts as 0.
OI_STATUS TS_Send(OI_HCI_CONNECTION* connection, OI_UINT16 pipeID, const OI_BYTE* bytes, OI_UINT16 length);
void TS_SendError(OI_HCI_CONNECTION* connection, OI_UINT8 opcode, OI_UINT8 error);
void TS_PowerLog(const char* event, OI_UINT32 value);
void TS_ReportError(OI_UINT32 code, OI_UINT32 value);
void TS_RateLimitedCapture(int cause);
// A restart the peer caused: at most one in ten minutes (kept below the root, so it survives
// the restart), else the LE link is dropped.
void TS_PeerCausedRestart(OI_HCI_CONNECTION* connection, OI_STATUS reason, const char* cause);

OI_UINT64 TS_WallMs(const OI_TIME& t);
void TS_WallNow(OI_TIME* now);
void TS_MonoNow(OI_TIME* now);
inline OI_BOOL TS_TimeSet(const OI_TIME& t) {
    return t.seconds != 0 || t.mseconds != 0;
}
// The peer's public classic address: the LE address when public, else its public identity.
OI_BOOL TS_PublicAddress(OI_HCI_CONNECTION* le, BD_ADDR* out);
// Appends a link to the peer's slots (FALSE when already held or both slots are taken).
OI_BOOL TS_AddTransportHandle(TS_PEER* peer, OI_HCI_CONNECTION* link);
void TS_RemovePeer(OI_UINT16 pipeID);
void TS_DowngradeDone(OI_INT peer, OI_UINT8 oldTech, OI_BOOL upgradeError);
void TS_LogTransition(OI_INT peer, OI_UINT32 kind, OI_UINT8 fromTech, OI_UINT8 retries);
OI_UINT32 TS_DowngradeKind(const TS_PEER* peer);

// The alternate link's set-up: 0 started, else the wire error to answer with.
OI_STATUS TSUpgrade_StartConnection(OI_HCI_CONNECTION* connection);
OI_STATUS TSUpgrade_ConnectExternal(OI_UINT8 tech, OI_HCI_CONNECTION* connection, const OI_BYTE* bytes,
                                    OI_UINT16 length, OI_UINT8 role);

// PDU handlers of the procedures (ts_upgrade.cpp).
void TS_RecvUpgradeReq(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length);
void TS_RecvUpgrade(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length);
void TS_RecvUpgradeCfm(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length);
void TS_RecvUpgradeComplete(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length);
void TS_RecvCompleteCfm(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length);
void TS_RecvDowngrade(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length);
void TS_RecvDowngradeCfm(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length);
void TS_RecvDowngradeReq(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length);
