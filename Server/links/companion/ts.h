#pragma once

// The transport switch: this device and its companion move the traffic of their companion-link
// pipes from the LE link that carries them to a faster link (a classic ACL link, or an external
// transport the platform offers) and back. Both sides run the same protocol on the pipe of the
// companion-link service "com.zelko.BT.TS"; one peer record exists per open TS pipe. The side
// that is master of the LE link decides switches; the slave asks for them and confirms.
//
// Host-stack code like the companion-link protocol: stack thread, stack lock held, process-wide
// tables, OI_STATUS results. The decision algorithm (TSAlgorithm_*) chooses when to switch.

#include "Server/links/companion/cl.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

inline constexpr OI_UINT8 TS_MAX_PEERS = 16;
inline constexpr OI_UINT8 TS_MAX_TRANSPORT_HANDLES = 2;
inline constexpr OI_UINT32 TS_VERSION = 2;
inline constexpr OI_UINT16 TS_INVALID_PIPE = 0xFFFF;
inline constexpr const char TS_SERVICE_NAME[] = "com.zelko.BT.TS";
inline constexpr OI_UINT8 TS_SERVICE_NAME_LENGTH = 15;
inline constexpr OI_UINT8 TS_SERVICE_PRIORITY = 10;
// Peer-caused restarts: at most one in this many ms, else the LE link is dropped instead.
inline constexpr OI_UINT64 TS_RESTART_INTERVAL_MS = 600000;

// Technologies; a larger code is a faster transport.
enum : OI_UINT8 {
    TS_TECH_LE = 1,
    TS_TECH_BT = 2,
    TS_TECH_WL = 3,
    TS_TECH_USB = 16,
    TS_TECH_PLEXA = 17,
};

enum : OI_UINT8 {
    TS_OP_VERSION_IND = 1,
    TS_OP_CAPS_IND = 2,
    TS_OP_CAPS_CHANGED_IND = 5,
    TS_OP_UPGRADE_REQ = 16,
    TS_OP_UPGRADE = 17,
    TS_OP_UPGRADE_CFM = 18,
    TS_OP_UPGRADE_COMPLETE = 19,
    TS_OP_COMPLETE_CFM = 20,
    TS_OP_DOWNGRADE = 32,
    TS_OP_DOWNGRADE_CFM = 33,
    TS_OP_DOWNGRADE_REQ = 34,
    TS_OP_FATAL_ERROR = 254,
    TS_OP_ERROR = 255,
};

// Wire error codes.
enum : OI_UINT8 {
    TS_ERR_SUCCESS = 0,
    TS_ERR_INTERNAL = 1,
    TS_ERR_ROLE = 2,
    TS_ERR_PDU = 3,
    TS_ERR_TRANSPORT = 4,
    TS_ERR_STATE = 5,
    TS_ERR_ENCRYPTION = 6,
    TS_ERR_CONTROLLER = 7,
};

enum : OI_UINT32 {
    TS_STATE_UNKNOWN = 0,
    TS_STATE_OPEN = 1,
    TS_STATE_ENCRYPTED = 2,
    TS_STATE_VERSION = 3,
    TS_STATE_CAPS = 4,
    TS_STATE_CAPS_INFO = 5,
    TS_STATE_IDLE = 6,
    TS_STATE_UPGRADE_NEGOTIATION = 7,
    TS_STATE_UPGRADING = 8,
    TS_STATE_PENDING_ENCRYPTION = 9,
    TS_STATE_UPGRADE_COMPLETE_PENDING = 10,
    TS_STATE_DOWNGRADE_STALL = 11,
    TS_STATE_DOWNGRADE = 12,
};

// An external transport's callbacks (none exist on this platform).
typedef void (*TS_EXT_INIT)(OI_UINT8 tech);
typedef void (*TS_EXT_RELEASE)(OI_UINT8 id);
typedef OI_BOOL (*TS_EXT_CONNECT)(OI_HCI_CONNECTION* le, OI_UINT8 role, const OI_BYTE* bytes,
                                  OI_UINT16 length,
                                  void (*connected)(OI_HCI_CONNECTION*, OI_UINT16, OI_STATUS),
                                  void (*disconnected)(OI_UINT16));
typedef void (*TS_EXT_DISCONNECT)(OI_UINT16 handle);
typedef OI_BYTE* (*TS_EXT_EXTRA)(OI_UINT16* length, OI_UINT8 tech, OI_UINT8 index);

typedef struct {
    OI_UINT8 id;
    OI_UINT8 tech;
    OI_UINT8 usable;
    OI_UINT32 tput;     // kbit/s
    OI_UINT16 latency;  // ms
    OI_UINT16 power;
    OI_UINT8 extra;
    OI_UINT8 common;
    OI_UINT32 reserved;
    OI_INT32 rssiThreshold;
    TS_EXT_INIT init;
    TS_EXT_RELEASE release;
    TS_EXT_CONNECT connect;
    TS_EXT_DISCONNECT disconnect;
    TS_EXT_EXTRA extraData;
} TS_TRANSPORT;

typedef struct {
    OI_HCI_CONNECTION* connection;
    OI_UINT8 tech;
} TS_TRANSPORT_HANDLE;

typedef struct {
    OI_HCI_CONNECTION* connectionHandle;
    OI_UINT16 pipeID;
    OI_UINT8 nbTransportHandles;
    TS_TRANSPORT_HANDLE transportHandles[TS_MAX_TRANSPORT_HANDLES];
    OI_UINT32 state;
    OI_CALLBACK_HANDLE messageTimer;
    OI_UINT32 version;
    TS_TRANSPORT* caps;
    OI_UINT32 nbCaps;
    OI_UINT8 currenTech;
    OI_UINT8 updateTech;
    OI_UINT8 samplingConfirmCount;
    OI_UINT8 upgradeRetries;
    OI_UINT32 localReq;
    OI_UINT32 remoteReq;
    OI_UINT32 bytesReceivedOnTransport;
    OI_UINT32 totalBytesQueued;
    OI_UINT32 bytesSentOnTransport;
    OI_UINT32 chipFull;
    OI_UINT32 weightedLength;
    OI_UINT32 weightedInterPacketGap;
    OI_UINT32 numOfEwmaSamples;
    OI_UINT32 transportSelectReason;
    OI_UINT32 calculatedTransportIndex;
    OI_UINT32 actionToBeConfirm;
    OI_UINT32 prevTSAction;
    OI_TIME lastSwitchTime;
    OI_TIME lastSampleTime;
    OI_TIME lastAssessTime;
    OI_TIME upgradeStartTime;
    OI_TIME connectionTimeoutTime;
    OI_INT32 leRSSI;
    OI_TIME pipeStartTime;
    OI_UINT32 upgradeCount;
    OI_UINT32 timeSpentUpgraded;
    OI_TIME transportStartTime;
    OI_UINT32 overrideIncomingRate;
    OI_UINT32 overrideOutgoingRate;
    OI_UINT32 overridePacketRate;
    OI_UINT32 latencyRequirement;
    OI_CALLBACK_HANDLE idleTimer;
    OI_UINT8 forceClassic;
    OI_UINT8 tsTimeoutRequired;
    OI_UINT16 contiguousFailures;
} TS_PEER;

// Given by the scalable pipes at TS_Init; any entry may be null.
typedef struct {
    void (*upgraded)(OI_HCI_CONNECTION* connection, OI_UINT8 tech);
    void (*downgraded)(OI_HCI_CONNECTION* connection, OI_UINT8 tech, OI_INT32 kbps);
    void (*linkReady)(OI_HCI_CONNECTION* connection, OI_UINT8 version);
    void (*connectionStats)(OI_UINT8 version, OI_UINT32 zero, OI_UINT32 startSeconds, OI_UINT32 startMs,
                            OI_UINT32 nowSeconds, OI_UINT32 nowMs, OI_UINT32 durationSeconds,
                            OI_UINT32 upgradeCount, OI_UINT32 timeSpentUpgraded, OI_UINT32 averageUpgraded);
    void (*transitionStats)(OI_UINT32 kind, OI_UINT8 fromTech, OI_UINT32 startSeconds, OI_UINT32 startMs,
                            OI_UINT32 nowSeconds, OI_UINT32 nowMs, OI_UINT32 durationSeconds, OI_INT32 txKBps,
                            OI_UINT32 kBytesSent, OI_UINT32 upgradeSeconds, OI_UINT32 upgradeMs);
    void (*errorReport)(OI_UINT32 module, OI_UINT32 code, OI_UINT32 value);
} TS_CLIENT_CALLBACKS;

enum : OI_UINT8 {
    TS_ALLOW_CLASSIC = 1u << 0,
    TS_ALLOW_PLEXA = 1u << 1,
};

// ---- The protocol ---------------------------------------------------------------------

OI_STATUS TS_Init(OI_UINT8 flags, const TS_CLIENT_CALLBACKS* callbacks);
void TS_Deinit(void);
OI_BOOL TS_IsInitialised(void);

const char* TS_TechName(OI_UINT32 tech);
const char* TS_StateName(OI_UINT32 state);
const char* TS_OpcodeName(OI_UINT8 opcode);
const char* TS_ErrorName(OI_UINT8 error);

// The CL service callbacks.
void TS_PipeAvailable(OI_HCI_CONNECTION* connection, OI_UINT16 pipeID, const OI_BYTE* name,
                      OI_UINT8 nameLength, OI_UINT32 serviceType, OI_UINT8 priority);
void TS_PipeGone(OI_UINT16 pipeID);
void TS_ReceivePdu(OI_UINT16 pipeID, const OI_BYTE* bytes, OI_UINT16 size);

// LE security callbacks.
void TS_LeEncryptionChanged(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_BOOL encrypted);
void TS_LePairingComplete(const OI_UINT8* address);

OI_STATUS TS_SendVersionInd(OI_HCI_CONNECTION* connection);
OI_STATUS TS_SendCapsInd(OI_HCI_CONNECTION* connection);
OI_STATUS TS_SendCapsChangedInd(OI_HCI_CONNECTION* connection, OI_UINT8 transportId);
// 3 empty or too short a list, 1 no memory; caps gets the entries that parsed.
OI_STATUS TS_ParseTransports(const OI_BYTE* bytes, OI_UINT16 length, TS_TRANSPORT** caps, OI_UINT32* count);
void TS_SetTransportUsable(OI_UINT8 tech, OI_UINT8 usable);
void TS_SetTransportPerformance(OI_UINT8 tech, OI_UINT32 tput, OI_UINT16 latency);
void TS_SetPeerState(OI_UINT16 pipeID, OI_UINT32 state);
void TS_DumpState(void);

// ---- Link operations ------------------------------------------------------------------

OI_STATUS TS_MoveChannels(OI_HCI_CONNECTION* from, OI_HCI_CONNECTION* to);
void TS_StallLink(OI_HCI_CONNECTION* link);
void TS_UnstallLink(OI_HCI_CONNECTION* link);
// 101 with flushing disabled, with no peer or no classic link or above 0x07FF slots; 5008 on LE.
OI_STATUS TS_SetFlushTimeout(OI_HCI_CONNECTION* connection, OI_UINT16 ms);
void TS_SetFlushDisabled(OI_BOOL disabled);
OI_STATUS TS_StartCriticalTimer(OI_UINT16 pipeID, OI_UINT32 ms);
OI_UINT16 TS_CancelCriticalTimer(OI_UINT16 pipeID);
void TS_CriticalTimeout(OI_DISPATCH_ARG* argument);
void TS_LinkDrained(OI_HCI_CONNECTION* link);
// The stack hooks (installed with TS_Register; the stack's dispatchers own the TS_ names).
OI_STATUS TSLink_ChannelForceDisconnect(OI_HCI_CONNECTION* link);
void TSLink_ConnectionComplete(OI_STATUS status, const BD_ADDR* address, OI_HCI_CONNECTION* link);
OI_STATUS TSLink_Disconnected(OI_HCI_CONNECTION* link, OI_STATUS reason);
void TSLink_ChannelCreated(OI_HCI_CONNECTION* link);
void TS_HandleSwitchResult(OI_UINT16 handle, OI_UINT8 status);
// 1 when the link was one of TS's alternate links.
OI_UINT8 TS_HandleTransportDisconnect(OI_HCI_CONNECTION* link, OI_STATUS reason);
void TS_ReadRssiComplete(OI_STATUS status, OI_HCI_CONNECTION* connection, OI_INT8 rssi);
void TS_SetLeRssi(OI_HCI_CONNECTION* connection, OI_INT32 rssi);
OI_INT8 TS_GetLeRssi(OI_INT index);
OI_INT TS_AddReceivedBytes(OI_HCI_CONNECTION* connection, OI_UINT32 bytes);
OI_STATUS TS_GetMaxWriteSize(OI_HCI_CONNECTION* connection, OI_UINT32* size);
OI_STATUS TS_AllocWriteBuffer(OI_HCI_CONNECTION* connection, OI_BYTE** buffer, OI_UINT32* size);
void TS_FreeWriteBuffer(OI_BYTE* buffer);
OI_HCI_CONNECTION* TS_CurrentTransportConnection(const TS_PEER* peer);
void TS_GetStatistics(OI_BOOL* active, OI_UINT32* pipeStartSeconds, OI_UINT32* nowSeconds,
                      OI_UINT32* upgradeCount, OI_UINT32* timeSpentUpgraded, OI_UINT32* state,
                      OI_HCI_CONNECTION** connection);
void Fennix_ShmTeardown(void);

// ---- Upgrade and downgrade ------------------------------------------------------------

OI_STATUS TS_RequestUpgrade(OI_HCI_CONNECTION* connection, OI_UINT8 tech);
OI_STATUS TS_RequestDowngrade(OI_HCI_CONNECTION* connection);
OI_STATUS TS_RequestDowngradeThenUpgrade(OI_HCI_CONNECTION* connection, OI_UINT8 tech);
OI_STATUS TS_SendUpgrade(OI_HCI_CONNECTION* connection, OI_UINT8 tech);
OI_STATUS TS_SendUpgradeReq(OI_HCI_CONNECTION* connection, OI_UINT8 tech);
OI_STATUS TS_SendUpgradeCfm(OI_HCI_CONNECTION* connection, OI_UINT8 error, OI_UINT8 tech);
OI_STATUS TS_SendUpgradeComplete(OI_HCI_CONNECTION* connection, OI_UINT8 error);
OI_STATUS TS_SendCompleteCfm(OI_HCI_CONNECTION* connection, OI_UINT8 error);
OI_STATUS TS_SendDowngrade(OI_HCI_CONNECTION* connection);
OI_STATUS TS_SendDowngradeReq(OI_HCI_CONNECTION* connection);
OI_STATUS TS_SendDowngradeCfm(OI_HCI_CONNECTION* connection, OI_UINT8 error, OI_HCI_CONNECTION* link);
OI_STATUS TS_TransportConnected(OI_HCI_CONNECTION* le, OI_HCI_CONNECTION* link, OI_STATUS status,
                                OI_BOOL encrypted);
void TS_ClassicSecurityComplete(OI_STATUS status, OI_UINT32 pipeID);
void TS_ExternalTransportConnected(OI_HCI_CONNECTION* connection, OI_UINT16 handle, OI_STATUS status);
void TS_ExternalTransportDisconnected(OI_UINT16 handle);
void TS_UpdateTech(OI_INT peer, OI_UINT8 tech);

// ---- The decision algorithm -----------------------------------------------------------

enum : OI_UINT32 {
    TS_INPUT_QUEUED = 0,
    TS_INPUT_OVERRIDE = 1,
    TS_INPUT_IDLE = 2,
    TS_INPUT_REMOTE = 3,
    TS_INPUT_FORCE_CLASSIC = 4,
};

void TSAlgorithm_Input(OI_UINT32 type, OI_UINT32 value, OI_INT peer);
void TSAlgorithm_DataQueued(OI_HCI_CONNECTION* connection, OI_UINT32 bytes, OI_UINT8 pending);
void TSAlgorithm_SetRateRequirement(OI_HCI_CONNECTION* connection, OI_UINT32 packetsPerSecond,
                                    OI_UINT32 inRate, OI_UINT32 outRate);
void TSAlgorithm_SetLatencyRequirement(OI_HCI_CONNECTION* connection, OI_UINT32 latencyMs, OI_UINT32 inRate,
                                       OI_UINT32 outRate);
void TSAlgorithm_ClearRequirements(void);
void TSAlgorithm_SetOverrides(OI_UINT32 packetRate, OI_UINT32 inRate, OI_UINT32 outRate);
void TSAlgorithm_InitPeer(OI_INT peer);
OI_STATUS TSAlgorithm_SetForceClassic(OI_HCI_CONNECTION* connection, OI_UINT8 flag);
void TSAlgorithm_SetUpgradeAssertion(OI_UINT8 flag);
void TSAlgorithm_UpdateLeThroughput(OI_HCI_CONNECTION* connection);
void TSAlgorithm_CancelIdleTimers(void);
void TSAlgorithm_ScheduleApply(void);
OI_BOOL TSAlgorithm_RssiAboveThreshold(OI_INT peer, OI_UINT32 capability);
OI_BOOL TSAlgorithm_TransportUsable(OI_INT peer, OI_UINT32 capability);
OI_UINT32 TSAlgorithm_SelectTransport(OI_INT peer, OI_UINT32 neededKbps, OI_UINT32 latencyLimit,
                                      OI_UINT32 gapLimit, OI_UINT32 current, OI_UINT32* reason);
void TSAlgorithm_IdleExpired(OI_DISPATCH_ARG* argument);
void TSAlgorithm_Apply(OI_DISPATCH_ARG* argument);

// The algorithm's monotonic clock, the stack's by default (null restores it).
void TSAlgorithm_SetClock(void (*now)(OI_TIME* time));

// ---- Inspection -----------------------------------------------------------------------

OI_UINT8 TS_PeerCount(void);
TS_PEER* TS_GetPeer(OI_INT index);
OI_INT TS_FindPeer(OI_HCI_CONNECTION* connection);
OI_UINT8 TS_LocalTransportCount(void);
const TS_TRANSPORT* TS_LocalTransport(OI_INT index);
// Back to the load-time state without freeing.
void TS_ResetAll(void);
