#pragma once

// The HCI layer's record of one link (ACL, SCO/eSCO, LE or a link carried by the external
// transport). Its pointer is the link's handle in every layer above HCI; those layers keep
// their per-link state in the kind-specific part of the same record.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define OI_HCI_INVALID_HANDLE 0xFFFF

enum : OI_UINT8 {
    OI_HCI_CONN_ACL = 0,
    OI_HCI_CONN_SCO = 1,
    OI_HCI_CONN_ACTIVE_BROADCAST = 2,
    OI_HCI_CONN_PICONET_BROADCAST = 3,
    OI_HCI_CONN_LE = 4,
    OI_HCI_CONN_OTHER = 5,
};

// ACL and LE link states.
enum : OI_UINT8 {
    OI_HCI_CONNECTED = 0,
    OI_HCI_CREATING_CONN = 1,
    OI_HCI_ACCEPTING_CONNECT = 2,
    OI_HCI_POST_CONNECT_BUSY = 3,
    OI_HCI_ENFORCING_POLICY = 4,
    OI_HCI_SETTING_ROLE = 5,
    OI_HCI_DISC_IN_PROGRESS = 6,
    OI_HCI_DISCONNECTED = 7,
};

// LE encryption states.
enum : OI_UINT8 {
    OI_HCI_LE_ENC_OFF = 0,
    OI_HCI_LE_ENC_ON = 1,
    OI_HCI_LE_ENC_PEND = 2,
    OI_HCI_LE_ENC_WAIT_LTK = 3
};

#define OI_HCI_MODE_CHANGE_PENDING 0x80
#define OI_HCI_ROLE_UNKNOWN 0xFF
#define OI_LE_ADDR_SIZE 7  // address type (0 public, 1 random), then the 6 address bytes

typedef struct OI_HCI_CONNECTION OI_HCI_CONNECTION;
typedef void (*OI_HCI_COMPLETION_CB)(OI_HCI_CONNECTION* connection);
typedef OI_UINT32 OI_HCI_TIMER;  // a dispatcher handle (OI_CALLBACK_HANDLE)

// A link's power-saving policy: kind 0 keep active when applied, 1 always active, 2 sniff at
// once, 3 sniff after idleSeconds without traffic.
typedef struct {
    OI_UINT32 policyKind;
    OI_UINT16 sniffInterval;  // slots
    OI_UINT16 idleSeconds;
} OI_HCI_POWER_POLICY;

// Fields of the ACL record (kind 0; also the shape of the two broadcast records). The layers
// above add their own fields here; everything not set at allocation starts zero.
typedef struct {
    BD_ADDR bdAddr;
    OI_UINT8 state;
    OI_HCI_TIMER linkTimer;  // idle-disconnect timer
    void* heapBlock[2];      // hung on the link by layers above; released before the record
    OI_UINT16 linkPolicy;
    OI_UINT16 supervisionTimeout;
    OI_UINT8 role;  // 0 master, 1 slave, 0xFF before role discovery
    OI_UINT8 refs;
    OI_UINT8 mode;            // low 7 bits: 0 active, 1 hold, 2 sniff; bit 7: change pending
    OI_UINT8 encryption;      // 0 off, 1 E0, 2 AES-CCM
    void* attachedWork;       // must be null when the record is released
    OI_HCI_TIMER linkTimer2;  // automatic-sniff timer
    OI_UINT8 gentleMasterWaiting;
    OI_UINT32 pendingWork;  // vendor features active on the link
    OI_UINT8 scoExitSniff;

    // The device manager's own fields.
    OI_UINT32 classOfDevice;
    void* roleOp;         // running role switch
    void* policyRequest;  // running link-policy enforcement
    OI_UINT16 modeInterval;
    OI_UINT16 minSupervisionTimeout;
    OI_UINT8 qosRetries;
    OI_HCI_POWER_POLICY powerPolicy;
    OI_UINT8 activitySeen;
    OI_UINT8 sniffReentry;
    OI_UINT8 qosRequested;
    OI_UINT8 rolePolicyExempt;
    OI_UINT8 roleSwitchHeldByVendor;
    OI_UINT8 roleCheckPending;
    OI_UINT8 acceptSwitchSingleLink;
    OI_UINT8 noSwitchSingleLink;
    OI_UINT8 featuresDone;
    OI_UINT8 switchAfterUnsniff;
    void* switchCallback;
    OI_UINT8 supportsEv3;
    OI_UINT8 supportsHv2Hv3;
    OI_UINT8 ev3Only;
    OI_UINT8 edrAcl;
    OI_HCI_TIMER reencryptTimer;
    OI_UINT8 flushPending;
    OI_UINT8 remoteFeatures[8];
    OI_UINT16 holdTime;  // least idle-disconnect delay in ticks, 0 none
    OI_UINT8 switchWantedRole;
    OI_UINT8 remoteHostSsp;
    // Requesters (one bit each) holding the link at high priority in the controller.
    OI_UINT32 hiPrioRequesters;

    // The SCO side's per-device tables and parameters.
    const void* scoCallbacks;
    const void* scoAppCallbacks;
    void* scoAppContext;
    const void* scoCreateParams;
    const void* scoAcceptParams;
} OI_HCI_ACL_LINK;

typedef struct {
    OI_HCI_CONNECTION* aclLink;
    OI_UINT8 disconnected;
    OI_UINT8 airMode;
    OI_UINT8 linkType;  // 0 SCO, 2 eSCO
    OI_UINT8 erroneousDataFilter;
    OI_UINT32 scoWord;  // the SCO manager's
    OI_UINT8 txInterval;            // last reported to the link's user
    OI_UINT8 retransmissionWindow;  // last reported to the link's user
} OI_HCI_SCO_LINK;

struct LE_SMP_PAIRING_RECORD;  // SMP's per-pairing record

// Fields of the LE record (kind 4). Addresses are 7 bytes: type (0 public, 1 random), then the
// 6 address bytes most significant first.
typedef struct {
    OI_UINT8 leAddress[OI_LE_ADDR_SIZE];  // as the controller reported it
    OI_UINT8 identityResolved;
    OI_UINT8 identityAddress[OI_LE_ADDR_SIZE];
    OI_UINT8 localAddress[OI_LE_ADDR_SIZE];  // our address when the link came up
    OI_UINT8 role;                           // 1 slave (peripheral), else master
    OI_UINT16 connInterval;                  // 1.25 ms units
    OI_UINT16 connLatency;
    OI_UINT16 supervisionTimeout;  // 10 ms units
    OI_UINT16 ceLength;            // 0.625 ms units
    OI_UINT16 txOctets;
    OI_UINT16 txTime;
    OI_UINT16 rxOctets;
    OI_UINT16 rxTime;
    OI_UINT8 linkState;  // OI_HCI_CONNECTED .. OI_HCI_DISCONNECTED
    OI_UINT8 txPending;
    OI_UINT8 unmetered;
    OI_UINT32 readyState;  // LE GAP's setup step (LE_GAP_READY_*)
    OI_UINT8 encryptionState;
    OI_HCI_TIMER leTimer;
    OI_UINT8 holdCount;  // holds of ATT and SMP; the record outlives its link while held
    void* pendingProcedure;

    // LE GAP's own fields.
    OI_UINT16 pendingCeLength;  // asked for by an outstanding connection update
    OI_UINT16 allTimeRx;
    OI_UINT16 classicAllowance;
    OI_UINT8 lmpVersion;
    OI_UINT16 mfgrName;
    OI_UINT16 lmpSubversion;
    OI_UINT8 masterClockAccuracy;
    OI_UINT8 awaitingEncryption;
    OI_UINT8 reportAfterVersion;
    OI_UINT32 probeState;
    OI_UINT32 rxPhy;
    OI_UINT32 txPhy;
    OI_UINT8 phyReady;
    OI_UINT8 updatePending;
    // An update asked for while another was outstanding; savedTimeout 0 = none.
    OI_UINT16 savedIntervalMin, savedIntervalMax, savedLatency, savedTimeout, savedCeMin, savedCeMax;
    OI_UINT8 remoteFeatures[8];
    OI_UINT32 throughputKbps;
    OI_UINT32 bytesPerInterval;
    OI_HCI_TIMER gapTimer;      // a delayed encryption or version request
    OI_HCI_TIMER setupTimer;    // bounds the setup's wait for a PHY update or a length change
    OI_UINT8 reported;  // connectionComplete went out with this record
    OI_UINT8 linkGone;  // Disconnection Complete came; only holds keep the record
    LE_SMP_PAIRING_RECORD* smpPairing;

    // LE security's own fields.
    OI_UINT8 keySize;         // octets of the key in use; 0 after a failed encryption
    OI_UINT8 keyTypeInUse;    // bit 0 authenticated, bit 1 Secure Connections
    OI_UINT8 pendingKeyType;  // of the key just handed to the controller
    OI_UINT8 keysPresent;     // the link was encrypted or has keys
    OI_HCI_TIMER ltkRequestTimer;
    OI_HCI_TIMER keysRequestTimer;
} OI_HCI_LE_LINK;

typedef struct {
    OI_HCI_CONNECTION* leLink;
    OI_UINT32 transportId;
    OI_UINT8 state;  // 0 connected, 6 disconnecting, 7 disconnected
} OI_HCI_OTHER_LINK;

struct OI_HCI_CONNECTION {
    OI_UINT16 lmHandle;
    OI_UINT8 kind;
    OI_UINT32 stackHandle;
    OI_HCI_COMPLETION_CB completionCallback;
    OI_UINT16 outstandingPackets;
    OI_INT16 completionCountdown;
    OI_UINT32 leWord[2];
    OI_HCI_CONNECTION* next;
    // Set while its Disconnection Complete is handed to the layers above: a holder that lets
    // go of the record then finds it released only once every handler is done with it.
    OI_UINT8 disconnectDispatch;
    OI_UINT8 releaseDeferred;
    union {
        OI_HCI_ACL_LINK acl;
        OI_HCI_SCO_LINK sco;
        OI_HCI_LE_LINK le;
        OI_HCI_OTHER_LINK other;
    };
};

// Allocation and release. A null result means a limit of the COMMON configuration or memory.
OI_HCI_CONNECTION* OI_HCI_AllocAclConnection(const BD_ADDR* addr, OI_UINT8 initialState);
OI_HCI_CONNECTION* OI_HCI_AllocScoConnection(const BD_ADDR* aclPeer);
OI_HCI_CONNECTION* OI_HCI_AllocLeConnection(const OI_UINT8 leAddr[OI_LE_ADDR_SIZE]);
OI_HCI_CONNECTION* OI_HCI_AllocOtherConnection(OI_HCI_CONNECTION* leLink);
void OI_HCI_ReleaseConnection(OI_HCI_CONNECTION* connection);
void RemoveAclHandleFromList(OI_HCI_CONNECTION* connection);

// Empties the four lists (without freeing; the memory zone goes with the stack) and rebuilds
// the two broadcast records. Called by the HCI initialisation.
void OI_HCI_ResetConnectionLists(void);
OI_HCI_CONNECTION* OI_HCI_ActiveBroadcastConnection(void);
OI_HCI_CONNECTION* OI_HCI_PiconetBroadcastConnection(void);

OI_BOOL OI_HCI_IsAclConnection(const OI_HCI_CONNECTION* connection);
OI_BOOL OI_HCI_IsScoConnection(const OI_HCI_CONNECTION* connection);
OI_BOOL OI_HCI_IsLeConnection(const OI_HCI_CONNECTION* connection);
OI_BOOL OI_HCI_IsOtherConnection(const OI_HCI_CONNECTION* connection);
// 1 on the ACL list, 3 on the LE list, else 0.
OI_UINT8 OI_HCI_ConnectionKind(const OI_HCI_CONNECTION* connection);

OI_HCI_CONNECTION* OI_HCI_ConnectionFromHandle(OI_UINT16 lmHandle);
OI_HCI_CONNECTION* OI_HCI_AclConnectionFromAddr(const BD_ADDR* addr);
OI_HCI_CONNECTION* OI_HCI_ScoConnectionFromAddr(const BD_ADDR* addr);
OI_HCI_CONNECTION* OI_HCI_PendingScoFromAddr(const BD_ADDR* addr);
OI_HCI_CONNECTION* OI_HCI_LeConnectionFromAddr(const OI_UINT8 leAddr[OI_LE_ADDR_SIZE]);
const OI_UINT8* OI_HCI_LeConnectionAddr(const OI_HCI_CONNECTION* connection);

OI_UINT8 OI_HCI_NumAclConnections(void);
OI_UINT8 OI_HCI_NumScoConnections(void);
OI_UINT8 OI_HCI_NumLeConnections(void);
OI_UINT8 OI_HCI_NumOtherConnections(void);
OI_UINT8 OI_HCI_NumBusyAclConnections(void);
OI_UINT32 OI_HCI_LeTxPendingCount(void);
OI_BOOL OI_HCI_NextAclConnection(OI_HCI_CONNECTION** cursor);
OI_BOOL OI_HCI_NextScoConnection(OI_HCI_CONNECTION** cursor);
OI_BOOL OI_HCI_NextLeConnection(OI_HCI_CONNECTION** cursor);

OI_BOOL OI_HCI_AclReadyToTransmit(const OI_HCI_CONNECTION* connection);
OI_BOOL OI_HCI_LeReadyToTransmit(const OI_HCI_CONNECTION* connection);

const char* OI_HCI_AclStateText(OI_UINT8 state);
void OI_HCI_DumpTopology(void);

// L2CAP's per-link receive state, created with each ACL, LE and OTHER record and freed at
// release. L2CAP registers the pair when it starts; without it nothing is kept.
typedef OI_STATUS (*OI_HCI_RX_BUFFER_ALLOC)(OI_HCI_CONNECTION* connection);
typedef void (*OI_HCI_RX_BUFFER_FREE)(OI_HCI_CONNECTION* connection);
void OI_HCI_SetRxBufferHandlers(OI_HCI_RX_BUFFER_ALLOC alloc, OI_HCI_RX_BUFFER_FREE free);
