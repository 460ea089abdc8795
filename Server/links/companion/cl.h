#pragma once

// The companion-link service protocol: a small signalling protocol that this device and its
// companion run on LE fixed channel 0x3A. Through it the two agree on the named services both
// offer and open one L2CAP channel (the service's pipe) per common service; the same channel
// carries the version exchange, time synchronisation and the power assertion around it.
//
// Host-stack code: every function runs on the stack thread with the stack lock held, state
// lives in one process-wide record (CL_Init to CL_Shutdown), results are OI_STATUS values.
// The side that is master of the LE link is the protocol's master; service IDs on the wire
// are always the master's.

#include "stack/hci/hci_connection.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

inline constexpr OI_UINT16 CL_CID = 0x3A;
inline constexpr OI_UINT8 CL_MAX_PEERS = 16;
inline constexpr OI_UINT8 CL_MAX_SERVICES = 24;
inline constexpr OI_UINT8 CL_MAX_NAME = 32;
inline constexpr OI_UINT8 CL_RESERVED_PRIORITY = 13;
inline constexpr OI_UINT8 CL_WIRE_VERSION = 5;
// A remote controller of the maker (its company identifier, as the daemon's system
// information has it) or of company 15 qualifies a master's link as a companion link.
inline constexpr OI_UINT16 CL_MAKER_COMPANY_IDENTIFIER = 76;
inline constexpr OI_UINT16 CL_PARTNER_COMPANY_IDENTIFIER = 15;
// The pipes' L2CAP channels.
inline constexpr OI_UINT16 CL_PIPE_MTU = 2042;
// The fixed channel's largest PDU: opcode, length byte and 255 payload bytes.
inline constexpr OI_UINT16 CL_FIXED_MTU = 257;
// A time sync whose correction never comes is given up after this long (ticks of 100 ms).
inline constexpr OI_UINT16 CL_TIME_SYNC_TIMEOUT_TICKS = 50;
// Repeated peer-caused assertion captures of one cause: at most one per this many ms.
inline constexpr OI_UINT32 CL_CAPTURE_INTERVAL_MS = 60000;

enum : OI_UINT8 {
    CL_OP_SERVICES = 1,
    CL_OP_COMMON_SERVICES = 2,
    CL_OP_CREATE_CHANNEL = 3,
    CL_OP_ACCEPT_CHANNEL = 4,
    CL_OP_SERVICE_ADDED = 5,
    CL_OP_SERVICE_REMOVED = 6,
    CL_OP_SERVICE_REMOVE_CFM = 7,
    CL_OP_SIGNALLING_ERROR = 8,
    CL_OP_VERSION_INFO = 9,
    CL_OP_TIME_SYNC_REQUEST = 112,
    CL_OP_TIME_INFO = 113,
    CL_OP_TIME_CORRECTION = 114,
};

// Signalling error codes.
enum : OI_UINT8 {
    CL_ERROR_BAD_PEER = 1,  // unknown peer, wrong role or bad state
    CL_ERROR_UNKNOWN_OPCODE = 2,
    CL_ERROR_TOO_SHORT = 4,
    CL_ERROR_NO_MEMORY = 7,
};

// Accept-channel statuses and remove-confirmation errors.
enum : OI_UINT8 {
    CL_ACCEPT_OK = 0,
    CL_ACCEPT_BAD_PEER = 1,
    CL_ACCEPT_NEEDS_ENCRYPTION = 3,
    CL_ACCEPT_NO_SERVICE = 5,
    CL_ACCEPT_NO_CHANNEL = 6,
};

enum : OI_UINT32 {
    CL_SERVICE_STATE_IDLE = 0,
    CL_SERVICE_STATE_READY = 1,
    CL_SERVICE_STATE_REMOVE_START = 2,
};
const char* CL_ServiceStateName(OI_UINT32 state);

// Local feature bits of the version info.
enum : OI_UINT32 {
    CL_FEATURE_BASE = 1u << 0,  // always set; a peer without it never starts pairing itself
    CL_FEATURE_LE_SECURE_CONNECTIONS = 1u << 1,
    CL_FEATURE_VENDOR_CONTROLLER = 1u << 3,  // chip id below 2000
};

// A service's callbacks, copied at registration. Service types 0 and 1 are the two ends of a
// service (the master's 0 pairs with the slave's 1), 2 is symmetric.
typedef struct {
    OI_BOOL (*reserved)(void);  // never called
    void (*pipeOpened)(OI_HCI_CONNECTION* connection, OI_UINT16 pipeId, const OI_BYTE* name,
                       OI_UINT8 nameLength, OI_UINT32 serviceType, OI_UINT8 priority);
    void (*pipeClosed)(OI_UINT16 pipeId);
    OI_L2CAP_RECV_DATA_IND dataReceived;  // the receive callback of every pipe of the service
    // The unregistration is complete; the name is CL's copy, freed after the call. May be null.
    void (*unregistered)(const OI_BYTE* name, OI_UINT8 nameLength, OI_UINT32 serviceType);
} CL_SERVICE_CALLBACKS;

// What CL asks of the transport switch, which installs it when it starts. Each entry may be
// null: traffic is then not reported, no link has a transport-switch index (-1), flush
// time-outs and the force-classic flag cannot be set (a non-zero status) and errors go
// unreported.
typedef struct {
    void (*dataQueued)(OI_HCI_CONNECTION* connection, OI_UINT32 length, OI_UINT8 queued);
    OI_INT (*addReceivedBytes)(OI_HCI_CONNECTION* connection, OI_UINT32 bytes);
    OI_INT8 (*leRssi)(OI_INT index);
    OI_STATUS (*setFlushTimeout)(OI_HCI_CONNECTION* connection, OI_UINT16 ms);
    OI_STATUS (*setForceClassic)(OI_HCI_CONNECTION* connection, OI_UINT8 force);
    // (79, where, status): 584 a pipe's channel could not be made, 719 a queued PDU could not
    // be sent, 2235 the peer reported a signalling error.
    void (*errorReport)(OI_UINT32 module, OI_UINT32 where, OI_STATUS status);
} CL_TS_HOOKS;
void CL_SetTransportSwitch(const CL_TS_HOOKS* hooks);

// The clocks of the time sync; the stack's own by default (null restores them).
typedef struct {
    void (*wallClockNs)(OI_UINT32* high, OI_UINT32* low);
    void (*absoluteTime)(OI_UINT32* high, OI_UINT32* low);
    void (*timebase)(OI_UINT32* numerator, OI_UINT32* denominator);
    void (*timezoneOffset)(OI_INT32* seconds);
} CL_TIME_SOURCES;
void CL_SetTimeSources(const CL_TIME_SOURCES* sources);

// The requester's time-sync result: the master's wall clock t1 (ns) and absolute clock m1 when
// it stamped the time info, the local absolute clock rx when that arrived, the delay from the
// stamp to the transmission in ns, and the master's time-zone offset in seconds.
typedef void (*CL_TIME_SYNC_CB)(OI_HCI_CONNECTION* connection, OI_UINT32 t1High, OI_UINT32 t1Low,
                                OI_UINT32 rxHigh, OI_UINT32 rxLow, OI_UINT32 m1High, OI_UINT32 m1Low,
                                OI_UINT32 correctionHigh, OI_UINT32 correctionLow, OI_INT32 gmtOffsetSeconds,
                                void* context);

// ---- Records --------------------------------------------------------------------------

typedef struct {
    char name[CL_MAX_NAME];  // the first 32 bytes, not terminated
    OI_UINT32 nameLength;
    OI_UINT32 serviceType;  // the master's type
    OI_UINT32 serviceId;    // the master's ID
    OI_UINT32 localState;
    OI_UINT32 remoteState;
    OI_UINT16 pipeId;  // local CID once the pipe opened
    OI_UINT8 priority;
    OI_UINT8 pendingEncryption;
    OI_UINT8 useErtm;
    OI_UINT8 useFcs;
    OI_L2CAP_CHANNEL* l2capChannel;
    OI_UINT16 l2capCid;  // of l2capChannel, to tell whether L2CAP still holds it for us
    OI_UINT32 bytesSent;
    OI_UINT32 bytesReceived;
} CLChannel;

typedef struct {
    OI_HCI_CONNECTION* connection;
    CLChannel* channels;
    OI_UINT32 channelCount;
    OI_UINT32 m1[2];  // high, low
    OI_UINT32 rx[2];
    OI_UINT32 t1[2];
    OI_INT32 gmtOffset;  // seconds
    OI_UINT8 version;
    OI_UINT32 supportedFeatures;
    CL_TIME_SYNC_CB timeSyncCb;
    void* timeSyncContext;
    OI_UINT32 timeSyncTimer;  // gives up a correction that never comes
    OI_UINT8 powerAssertHeld;
    OI_UINT8 active;
    OI_UINT8 masterPendingVersion;
    OI_UINT8 reservedPriorityPipe;
    OI_UINT8 pairingAsked;      // our pairing was started once on this link
    OI_UINT8 encryptedResumed;  // the services waiting for encryption were resumed
    OI_UINT8 fennixWorkaround;  // the suspend workaround is on for this peer
    OI_TIME lastStatisticsTime;
} CLPeer;

typedef struct {
    OI_BYTE* name;  // heap copy, not terminated
    OI_UINT8 nameLength;
    OI_UINT32 serviceType;
    OI_UINT8 requiresEncryption;
    OI_UINT16 serviceId;
    OI_UINT8 priority;
    OI_UINT8 unpublishing;
    OI_UINT8 useErtm;
    OI_UINT8 useFcs;
    CL_SERVICE_CALLBACKS callbacks;
} CLLocalService;

// ---- The protocol ---------------------------------------------------------------------

OI_STATUS CL_Init(OI_BOOL slaveEnabled, OI_BOOL pairOnDemand);
// Frees every peer, channel, queued PDU and service record, and the fixed channel.
void CL_Shutdown(void);
OI_BOOL CL_IsInitialised(void);

// 101 bad arguments, 119 registered, 145 still being unregistered, 104 table full, 106.
OI_STATUS CL_RegisterService(const OI_BYTE* name, OI_UINT8 nameLength, OI_UINT32 serviceType,
                             OI_UINT8 priority, OI_BOOL requiresEncryption,
                             const CL_SERVICE_CALLBACKS* callbacks);
// 121 when unknown or already being unregistered.
OI_STATUS CL_UnregisterService(const OI_BYTE* name, OI_UINT8 nameLength, OI_UINT32 serviceType,
                               OI_UINT8 priority);
// One payload on a pipe; with ownsData the bytes (from OI_Malloc) are CL's whatever happens.
// The write-complete callback's buffer argument is not the caller's and must not be used.
OI_STATUS CL_SendData(OI_L2CAP_WRITE_CFM writeComplete, OI_HCI_CONNECTION* connection, OI_UINT16 pipeId,
                      OI_BYTE* data, OI_UINT16 length, OI_BOOL ownsData);
void CL_LogPipeStats(OI_UINT16 pipeId, OI_UINT16 length, OI_BOOL received);

// The LE link to the companion is up: a master whose peer's controller qualifies adds the
// peer and opens with its version info. 414 neither LE nor ACL, 408 peer exists, 104 table full.
OI_STATUS CL_PeerConnected(OI_HCI_CONNECTION* connection);
OI_STATUS CL_SendPdu(OI_HCI_CONNECTION* connection, OI_BYTE* bytes, OI_UINT16 length, OI_BOOL ownsBytes);

OI_INT CL_FindPeer(OI_HCI_CONNECTION* connection);
OI_INT CL_AddPeer(OI_HCI_CONNECTION* connection);
void CL_RemovePeer(OI_HCI_CONNECTION* connection);
OI_BOOL CL_IsMaster(OI_HCI_CONNECTION* connection);
OI_BOOL CL_IsEncrypted(OI_HCI_CONNECTION* connection);
OI_BOOL CL_IsValidConnection(OI_HCI_CONNECTION* connection);
OI_STATUS CL_FindPipe(OI_UINT16 pipeId, OI_INT* peerIndex, OI_INT* channelIndex);
OI_BOOL CL_HasReservedPriorityService(void);
OI_BOOL CL_PeerHasVendorController(OI_HCI_CONNECTION* connection);
void CL_UpdateReservedFlush(OI_HCI_CONNECTION* connection, OI_BOOL upgraded);
void CL_DumpState(void);

// Callbacks CL registers with the layers below (public for tests and the fuzzer).
void CL_ReceivePdu(OI_HCI_CONNECTION* connection, const OI_BYTE* bytes, OI_UINT16 size);
void CL_PeerDisconnected(OI_HCI_CONNECTION* connection, OI_STATUS reason);
void CL_QueueStalled(OI_UINT16 cid);

// ---- Versions, time sync and the power assertion --------------------------------------

// Slave only: 122 no peer, 414 master, 116 a request is open; else the send's status.
OI_STATUS CL_RequestTimeSync(OI_HCI_CONNECTION* connection, CL_TIME_SYNC_CB callback, void* context);
// 414 no peer for the address, 103 before its version info.
OI_STATUS CL_GetPeerVersion(const OI_UINT8 leAddress[OI_LE_ADDR_SIZE], OI_UINT8* version);
OI_BOOL CL_PeerHasVersion(OI_HCI_CONNECTION* connection);
OI_STATUS CL_SendVersionInfo(OI_HCI_CONNECTION* connection);
void CL_AssertPower(OI_HCI_CONNECTION* connection);
void CL_DeassertPower(OI_HCI_CONNECTION* connection);

// ---- Inspection (tests, the state dump) -----------------------------------------------

OI_UINT16 CL_PeerCount(void);
const CLPeer* CL_GetPeer(OI_INT index);
OI_UINT16 CL_LocalServiceCount(void);
const CLLocalService* CL_GetLocalService(OI_INT index);
OI_UINT32 CL_PendingPduCount(void);
OI_UINT32 CL_LocalFeatures(void);

// Back to the load-time state without freeing (the stack's memory zone may be gone).
void CL_ResetAll(void);
