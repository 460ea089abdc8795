/*
 * Runs the switching protocol that lets an LE connection move its L2CAP channels to a faster link
 * and back. A peer record is created when the TS pipe opens, advances once the LE link is
 * encrypted, and reaches IDLE after both sides have exchanged transport lists, the master sending
 * first. PDUs arriving on the pipe are dispatched by opcode, and link events from the stack come
 * in through hook tables installed by TS_Init. Everything shares one state object, whose peer
 * table is packed, so removing a peer can change another peer's index. TS_Deinit undoes the
 * registrations and frees what the peers and transports hold.
 */
#include "Server/links/companion/ts.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Server/links/companion/cl_internal.h"
#include "Server/links/companion/ts_internal.h"
#include "Server/platform/vsc/vsc.h"
#include "platform/paths/paths.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_neighbours.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_flow.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/le/le_companion.h"
#include "stack/le/le_datalength.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_smp.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams.h"
#include "stack/runtime/support.h"

namespace {

// The single state object, which other code reaches through TS_State. Live peers occupy slots 0 to
// lNbTsPeers - 1 without gaps, and the lookups below rely on that.
TSState g{};
// Runs during static initialisation to set the two fields whose resting value is not zero. A
// descriptor of 0 is valid, so without the -1 Fennix_ShmTeardown would take descriptor 0 for its
// own and close it.
bool g_loaded = [] {
    g.flushEnabled = TRUE;
    g.shmFd = -1;
    return true;
}();

inline constexpr OI_UINT16 kFlushCommandIndex = 84;
// The limit is in slots of 0.625 ms, so 2047 slots are just over 1279 ms.
inline constexpr OI_UINT16 kMaxFlushSlots = 0x07FF;

void put32(OI_BYTE* p, OI_UINT32 v) {
    CL_Put32(p, v);
}

}  // namespace

TSState& TS_State(void) {
    (void)g_loaded;
    return g;
}

// ---- Names ----------------------------------------------------------------------------

const char* TS_TechName(OI_UINT32 tech) {
    switch (tech) {
        case TS_TECH_LE:
            return "LE";
        case TS_TECH_BT:
            return "BT";
        case TS_TECH_WL:
            return "WL";
        case TS_TECH_USB:
            return "USB";
        case TS_TECH_PLEXA:
            return "Plexa";
        default:
            return "??";
    }
}

const char* TS_StateName(OI_UINT32 state) {
    // The position in this array is the numeric state, so UNKNOWN is 0, IDLE is 6 and DOWNGRADE is
    // 12. A name added in the middle would shift the rest, and the numeric ranges in
    // TS_CriticalTimeout and TS_CurrentTransportConnection depend on the same numbering.
    static const char* const kNames[] = {"UNKNOWN",
                                         "OPEN",
                                         "ENCRYPTED",
                                         "VERSION",
                                         "CAPS",
                                         "CAPS_INFO",
                                         "IDLE",
                                         "UPGRADE_NEGOTIATION",
                                         "UPGRADING",
                                         "PENDING_ENCRYPTION",
                                         "UPGRADE_COMPLETE_PENDING",
                                         "DOWNGRADE_STALL",
                                         "DOWNGRADE"};
    return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "??";
}

const char* TS_OpcodeName(OI_UINT8 opcode) {
    switch (opcode) {
        case TS_OP_VERSION_IND:
            return "VERSION_IND";
        case TS_OP_CAPS_IND:
            return "CAPS_IND";
        case TS_OP_CAPS_CHANGED_IND:
            return "CAPS_CHANGED_IND";
        case TS_OP_UPGRADE_REQ:
            return "UPGRADE_REQ";
        case TS_OP_UPGRADE:
            return "UPGRADE";
        case TS_OP_UPGRADE_CFM:
            return "UPGRADE_CFM";
        case TS_OP_UPGRADE_COMPLETE:
            return "UPGRADE_COMPLETE";
        case TS_OP_COMPLETE_CFM:
            return "COMPLETE_CFM";
        case TS_OP_DOWNGRADE:
            return "DOWNGRADE";
        case TS_OP_DOWNGRADE_CFM:
            return "DOWNGRADE_CFM";
        case TS_OP_DOWNGRADE_REQ:
            return "DOWNGRADE_REQ";
        case TS_OP_FATAL_ERROR:
            return "FATAL_ERROR";
        case TS_OP_ERROR:
            return "ERROR";
        default:
            return "Unknown";
    }
}

const char* TS_ErrorName(OI_UINT8 error) {
    switch (error) {
        case TS_ERR_SUCCESS:
            return "SUCCESS";
        case TS_ERR_INTERNAL:
            return "ERROR_INTERNAL";
        case TS_ERR_ROLE:
            return "ERROR_ROLE";
        case TS_ERR_PDU:
            return "ERROR_PDU";
        case TS_ERR_TRANSPORT:
            return "ERROR_TRANSPORT";
        case TS_ERR_ENCRYPTION:
            return "ERROR_ENCRYPTION";
        default:
            return "ERROR_Unknown";
    }
}

// ---- Shared helpers -------------------------------------------------------------------

OI_INT TS_PeerByConnection(const OI_HCI_CONNECTION* connection) {
    // A record whose connectionHandle is null would otherwise match a null argument.
    if (!connection) return -1;
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i)
        if (g.peers[i].connectionHandle == connection) return i;
    return -1;
}

OI_INT TS_PeerByPipe(OI_UINT16 pipeID) {
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i)
        if (g.peers[i].pipeID == pipeID) return i;
    return -1;
}

// Accepts either the LE link or one of the peer's alternate links, for callers that do not know
// which kind they were given.
OI_INT TS_PeerByAnyLink(const OI_HCI_CONNECTION* link) {
    if (!link) return -1;
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i) {
        const TS_PEER& p = g.peers[i];
        if (p.connectionHandle == link) return i;
        for (OI_UINT8 s = 0; s < p.nbTransportHandles && s < TS_MAX_TRANSPORT_HANDLES; ++s)
            if (p.transportHandles[s].connection == link) return i;
    }
    return -1;
}

// Stricter than TS_PeerByConnection: a record without a valid pipe counts as untracked, since no
// PDU could be sent to it. The pointer goes into the table and must not be kept across a peer's
// removal.
TS_PEER* TS_TrackedPeer(OI_HCI_CONNECTION* connection) {
    const OI_INT i = TS_PeerByConnection(connection);
    if (i < 0 || g.peers[i].pipeID == TS_INVALID_PIPE) return nullptr;
    return &g.peers[i];
}

// Returns an index into the local table, not the transport's id. With the built-in entries LE has
// index 0 and id 1, BT index 1 and id 2.
OI_INT TS_LocalTransportOfTech(OI_UINT8 tech) {
    for (OI_INT i = 0; i < g.nbTransports; ++i)
        if (g.transports[i].tech == tech) return i;
    return -1;
}

OI_STATUS TS_Send(OI_HCI_CONNECTION* connection, OI_UINT16 pipeID, const OI_BYTE* bytes, OI_UINT16 length) {
    const OI_STATUS s = CL_SendData(nullptr, connection, pipeID, const_cast<OI_BYTE*>(bytes), length, FALSE);
    // The channel layer reports an immediately finished send with its own status. Folding it into
    // OI_OK lets callers such as recvVersionInd treat anything other than OI_OK as a failure.
    return s == OI_STATUS_SEND_COMPLETE ? OI_OK : s;
}

// Tells the peer which opcode was refused and why. The pipe is looked up through the peer record,
// so this must run before that record is dropped. The send result is not examined.
void TS_SendError(OI_HCI_CONNECTION* connection, OI_UINT8 opcode, OI_UINT8 error) {
    const OI_INT i = TS_PeerByConnection(connection);
    const OI_UINT16 pipe = i >= 0 ? g.peers[i].pipeID : TS_INVALID_PIPE;
    // The second byte is the payload length, here 2, and the receiver reads the payload as opcode
    // followed by error code.
    const OI_BYTE pdu[4] = {TS_OP_ERROR, 2, opcode, error};
    TS_Send(connection, pipe, pdu, sizeof pdu);
}

void TS_PowerLog(const char* event, OI_UINT32 value) {
    OI_AMPVANE_VALUE v{};
    v.type = 1;
    v.size = 4;
    v.value.u = value;
    OI_Ampvane_LogEvent("Fennix", event, &v);
}

void TS_ReportError(OI_UINT32 code, OI_UINT32 value) {
    if (g.callbacks.errorReport) g.callbacks.errorReport(OI_MODULE_CL, code, value);
}

// Takes at most one diagnostic capture per cause within CL_CAPTURE_INTERVAL_MS. The captured flag
// lets the first one through even when the clock is still below the interval, where the zero
// lastCaptureMs alone would suppress it.
void TS_RateLimitedCapture(int cause) {
    const OI_UINT64 now = OI_Time_NowMs();
    if (g.captured[cause] && now - g.lastCaptureMs[cause] < CL_CAPTURE_INTERVAL_MS) return;
    g.captured[cause] = TRUE;
    g.lastCaptureMs[cause] = now;
    OI_AssertCapture();
}

// Restarts the process for a fault the peer brought about, or disconnects only the LE link if the
// previous such restart is too recent. TS_ReceivePdu uses it for a remote fatal error and
// TS_HandleSwitchResult for repeated switch failures. When it merely disconnects it returns, so
// callers must leave their state fit to go on.
void TS_PeerCausedRestart(OI_HCI_CONNECTION* connection, OI_STATUS reason, const char* cause) {
    // The last such restart's wall-clock time, in a file below the root so that it outlives the
    // process: a peer that repeats its fault must not keep the daemon restarting.
    const std::string dir = platform::paths::resolve("/var/run/tethrad");
    const std::string file = dir + "/ts-restart";
    OI_TIME now;
    OI_Time_LocalNow(&now);
    const OI_UINT64 nowMs = TS_WallMs(now);
    unsigned long long last = 0;
    bool have = false;
    if (FILE* f = std::fopen(file.c_str(), "r")) {
        // An empty or unreadable file leaves have false, which counts as no earlier restart.
        have = std::fscanf(f, "%llu", &last) == 1;
        std::fclose(f);
    }
    // The order test comes first because the subtraction is unsigned: if the wall clock was set
    // back, nowMs - last would wrap to a huge number. In that case the restart goes ahead and the
    // stamp is replaced.
    if (have && nowMs >= last && nowMs - last < TS_RESTART_INTERVAL_MS) {
        OI_LOG_ERROR(TSM, reason,
                     "%s: restarted less than 10 minutes ago, disconnecting the LE link instead (%!)", cause,
                     reason);
        if (connection && OI_HCI_IsLeConnection(connection)) LE_GAP_Disconnect(connection);
        return;
    }
    // The stamp is written before the restart is requested, so that the next process can find it.
    // If the file cannot be opened, the restart still takes place.
    platform::paths::makeDirectories(dir, 0755);
    if (FILE* f = std::fopen(file.c_str(), "w")) {
        std::fprintf(f, "%llu\n", static_cast<unsigned long long>(nowMs));
        std::fclose(f);
    }
    OI_LOG_ERROR(TSM, reason, "%s: restarting (%!)", cause, reason);
    OI_Restart(reason);
}

// Widening before the multiplication keeps the product in 64 bits, since seconds since an epoch
// times 1000 do not fit in 32. For example, 5 s and 250 ms become 5250.
OI_UINT64 TS_WallMs(const OI_TIME& t) {
    return static_cast<OI_UINT64>(t.seconds) * 1000 + t.mseconds;
}

void TS_WallNow(OI_TIME* now) {
    OI_Time_LocalNow(now);
}

// A clock installed in g.clock takes the place of the system's time source.
void TS_MonoNow(OI_TIME* now) {
    if (g.clock)
        g.clock(now);
    else
        OI_Time_Now(now);
}

// Gets the address under which the same device can be reached on classic. Byte 0 of an LE address
// is its type, with 0 meaning public, and the six address bytes follow it. A random address
// qualifies only through a resolved public identity; otherwise the result is FALSE and out is not
// written.
OI_BOOL TS_PublicAddress(OI_HCI_CONNECTION* le, BD_ADDR* out) {
    if (!le || !OI_HCI_IsLeConnection(le)) return FALSE;
    const OI_UINT8* a = nullptr;
    if (le->le.leAddress[0] == 0)
        a = le->le.leAddress;
    else if (le->le.identityResolved && le->le.identityAddress[0] == 0)
        a = le->le.identityAddress;
    if (!a) return FALSE;
    std::memcpy(out->addr, a + 1, OI_BD_ADDR_BYTE_SIZE);
    return TRUE;
}

// Appends a link to the peer's packed list of alternate transports. FALSE covers both a link that
// is already listed and a full list, so it does not by itself mean that the peer lacks the link.
OI_BOOL TS_AddTransportHandle(TS_PEER* peer, OI_HCI_CONNECTION* link) {
    for (OI_UINT8 s = 0; s < peer->nbTransportHandles; ++s)
        if (peer->transportHandles[s].connection == link) return FALSE;
    if (peer->nbTransportHandles >= TS_MAX_TRANSPORT_HANDLES) return FALSE;
    TS_TRANSPORT_HANDLE& h = peer->transportHandles[peer->nbTransportHandles++];
    h.connection = link;
    // The tag is either PLEXA or BT and never LE. Searching the handles for LE therefore finds
    // nothing, which TS_CurrentTransportConnection uses to mean the LE link itself.
    h.tech = OI_HCI_IsOtherConnection(link) ? TS_TECH_PLEXA : TS_TECH_BT;
    return TRUE;
}

// ---- Start and stop -------------------------------------------------------------------

namespace {

OI_BOOL tsReserved(void) {
    return TRUE;
}

void onPipeOpened(OI_HCI_CONNECTION* connection, OI_UINT16 pipe, const OI_BYTE* name, OI_UINT8 length,
                  OI_UINT32 type, OI_UINT8 priority) {
    TS_PipeAvailable(connection, pipe, name, length, type, priority);
}

// The entries are positional: pipe opened, pipe gone and data received lead to TS_PipeAvailable,
// TS_PipeGone and TS_ReceivePdu.
const CL_SERVICE_CALLBACKS kService = {tsReserved, onPipeOpened, TS_PipeGone, TS_ReceivePdu, nullptr};

void onEncryption(OI_HCI_CONNECTION* link, OI_STATUS status, OI_BOOL encrypted, void*) {
    TS_LeEncryptionChanged(link, status, encrypted);
}
// The pairing status is not consulted here; TS_LePairingComplete goes by whether the link is
// actually encrypted.
void onPairing(const OI_UINT8* address, const OI_UINT8*, OI_STATUS, void*) {
    TS_LePairingComplete(address);
}

void dataQueuedHook(OI_HCI_CONNECTION* connection, OI_UINT32 length, OI_UINT8 queued) {
    TSAlgorithm_DataQueued(connection, length, queued);
}
OI_STATUS flushHook(OI_HCI_CONNECTION* connection, OI_UINT16 ms) {
    return TS_SetFlushTimeout(connection, ms);
}
// Unlike TS_ReportError, which files errors under OI_MODULE_CL, this passes on the module named by
// the caller.
void errorHook(OI_UINT32 module, OI_UINT32 where, OI_STATUS status) {
    if (g.callbacks.errorReport) g.callbacks.errorReport(module, where, status);
}
const CL_TS_HOOKS kClHooks = {dataQueuedHook, TS_AddReceivedBytes,         TS_GetLeRssi,
                              flushHook,      TSAlgorithm_SetForceClassic, errorHook};

void linkDisconnectedHook(OI_HCI_CONNECTION* link, OI_STATUS reason) {
    TSLink_Disconnected(link, reason);
}
void channelCreatedHook(OI_HCI_CONNECTION* link, OI_UINT16) {
    TSLink_ChannelCreated(link);
}
const TS_SERVICES kStackHooks = {TSLink_ConnectionComplete, linkDisconnectedHook,
                                 TSLink_ChannelForceDisconnect, channelCreatedHook};

// Computes the LE figure advertised to peers from the largest transmit size, used for both
// directions. A zero result is logged but still returned, so initialisation continues with it.
OI_UINT32 leEstimate(void) {
    const OI_UINT16 d = LE_GAP_GetMaxTxOctets();
    const OI_UINT32 t = LE_GAP_CalculateThroughput(d, d, 7500, 30, 1, 1);
    if (t == 0) OI_LOG_ERROR_TEXT(TSM, "Calculated tput is zero for data length %d and ce %d us", d, 7500);
    return t;
}

}  // namespace

// Registers the service, then the security callbacks, builds the local transport table and finally
// installs the hooks. flags choose the transports: LE is always present, BT needs
// TS_ALLOW_CLASSIC. On failure initialised is not set, while the two registered flags record how
// far it got, so TS_Deinit can undo exactly that.
OI_STATUS TS_Init(OI_UINT8 flags, const TS_CLIENT_CALLBACKS* callbacks) {
    BT_VSC_SetTransportSwitchCallback(TS_HandleSwitchResult);
    OI_STATUS status = CL_RegisterService(reinterpret_cast<const OI_BYTE*>(TS_SERVICE_NAME),
                                          TS_SERVICE_NAME_LENGTH, 2, TS_SERVICE_PRIORITY, TRUE, &kService);
    if (status != OI_OK) {
        OI_LOG_ERROR(TSM, status, "Failed to register TS service.");
    } else {
        g.serviceRegistered = TRUE;
        g.security = LE_SECURITY_CALLBACKS{onEncryption, onPairing, nullptr};
        status = LE_Security_RegisterCallbacks(&g.security);
        if (status != OI_OK)
            OI_LOG_ERROR(TSM, status, "Failed to register TS security.");
        else
            g.securityRegistered = TRUE;
    }
    // The table and the client callbacks are reset even if a registration failed, since the early
    // return comes only after this.
    std::memset(g.peers, 0, sizeof g.peers);
    g.lNbTsPeers = 0;
    g.callbacks = callbacks ? *callbacks : TS_CLIENT_CALLBACKS{};
    if (status != OI_OK) return status;

    // External transports: the platform offers none here, the table keeps room for them.
    OI_UINT8 extCount = 0;
    const void* extList = nullptr;
    if (flags & TS_ALLOW_PLEXA) {
        if (OI_GetExternalTransports(&extCount, &extList) != OI_OK) extCount = 0;
    }
    // LE always takes slot 0 and BT, when allowed, slot 1, so the count of built-in transports
    // also tells whether slot 1 is filled.
    const OI_UINT8 builtIn = (flags & TS_ALLOW_CLASSIC) ? 2 : 1;
    // A descriptor layout belongs to the stack's external interface, which reports none: no
    // external record is appended.
    (void)extList;
    // With external transports, room is reserved for both built-in slots whatever the flags say.
    // Two external ones give 4 slots, and none gives 1 or 2.
    const OI_UINT8 slots = extCount ? static_cast<OI_UINT8>(2 + extCount) : builtIn;
    g.transports = static_cast<TS_TRANSPORT*>(OI_Calloc(slots * sizeof(TS_TRANSPORT)));
    if (!g.transports) return OI_STATUS_OUT_OF_MEMORY;
    // Only the filled entries are counted, even when more slots were allocated; the spare ones
    // stay zeroed and unseen by the loops over g.transports.
    g.nbTransports = builtIn;
    TS_TRANSPORT& le = g.transports[0];
    le.id = 1;
    le.tech = TS_TECH_LE;
    le.usable = 1;
    le.tput = leEstimate();
    le.latency = 30;
    le.power = 18;
    le.rssiThreshold = -1000;
    if (builtIn == 2) {
        TS_TRANSPORT& bt = g.transports[1];
        bt.id = 2;
        bt.tech = TS_TECH_BT;
        bt.usable = 1;
        bt.tput = 1800;
        bt.latency = 4;
        bt.power = 100;
        bt.reserved = 300;
        bt.rssiThreshold = -84;
    }
    // The hooks are installed once the table is complete, so a callback arriving through them
    // finds the transports it looks up.
    CL_SetTransportSwitch(&kClHooks);
    TS_Register(&kStackHooks);
    LE_Companion_RegisterThroughput(TSAlgorithm_UpdateLeThroughput);
    OI_Seam_SetDump(OI_DUMP_TS, TS_DumpState);
    g.initialised = TRUE;
    return OI_OK;
}

// Takes the hooks and callbacks away first, so that no event comes in through them while the
// tables are being emptied. Peers are discarded without the client's downgraded or connectionStats
// callbacks being called.
void TS_Deinit(void) {
    OI_Seam_SetDump(OI_DUMP_TS, nullptr);
    LE_Companion_RegisterThroughput(nullptr);
    TS_Register(nullptr);
    CL_SetTransportSwitch(nullptr);
    BT_VSC_SetTransportSwitchCallback(nullptr);
    if (g.securityRegistered) LE_Security_UnregisterCallbacks(&g.security);
    g.securityRegistered = FALSE;
    if (g.serviceRegistered)
        CL_UnregisterService(reinterpret_cast<const OI_BYTE*>(TS_SERVICE_NAME), TS_SERVICE_NAME_LENGTH, 2,
                             TS_SERVICE_PRIORITY);
    g.serviceRegistered = FALSE;
    // The peers' timers and capability arrays go with them.
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i) {
        TS_PEER& p = g.peers[i];
        if (p.messageTimer) OI_Dispatch_CancelFunc(p.messageTimer);
        // The idle timer's handle is checked with the dispatcher before it is cancelled, as a
        // nonzero value may belong to a timer that is no longer valid.
        if (p.idleTimer && OI_Dispatch_IsValidHandle(p.idleTimer)) OI_Dispatch_CancelFunc(p.idleTimer);
        OI_Free(p.caps);
    }
    std::memset(g.peers, 0, sizeof g.peers);
    g.lNbTsPeers = 0;
    // Each transport's release function, where one is set, must run before the table holding its
    // pointer is freed.
    for (OI_INT i = 0; i < g.nbTransports; ++i)
        if (g.transports[i].release) g.transports[i].release(g.transports[i].id);
    OI_Free(g.transports);
    g.transports = nullptr;
    g.nbTransports = 0;
    Fennix_ShmTeardown();
    g.initialised = FALSE;
}

OI_BOOL TS_IsInitialised(void) {
    return g.initialised;
}

// ---- Peers ----------------------------------------------------------------------------

namespace {

// Closes the gap by moving the last record into it. With three peers, removing index 0 puts peer 2
// in slot 0, clears slot 2 and leaves a count of 2. The caller must already have cancelled the
// timers and freed caps, since the overwritten record is the last to hold them. References to
// either slot no longer mean the same peer afterwards.
void removeRecord(OI_INT i) {
    const OI_INT last = g.lNbTsPeers - 1;
    if (i != last) g.peers[i] = g.peers[last];
    std::memset(&g.peers[last], 0, sizeof(TS_PEER));
    --g.lNbTsPeers;
}

// Bits per millisecond equal kilobits per second, so 125000 bytes in 1000 ms give 1000. The
// product is formed in 64 bits, and a zero duration yields -1 instead of a division by zero.
OI_INT32 kbpsOver(OI_UINT32 bytes, OI_UINT64 ms) {
    return ms ? static_cast<OI_INT32>(static_cast<OI_UINT64>(bytes) * 8 / ms) : -1;
}

// Fills the next free slot and returns its index, or -1 when the table is full. It does not look
// for an existing record of the same connection; TS_PipeAvailable does that beforehand.
OI_INT addPeer(OI_UINT16 pipeID, OI_HCI_CONNECTION* connection) {
    if (g.lNbTsPeers >= TS_MAX_PEERS) return -1;
    const OI_INT i = g.lNbTsPeers;
    TS_PEER& p = g.peers[i];
    std::memset(&p, 0, sizeof p);
    p.connectionHandle = connection;
    p.pipeID = pipeID;
    p.state = TS_STATE_OPEN;
    // The record is not yet counted here, so lookups by pipe or connection cannot find it and the
    // call has to work from the index.
    TS_UpdateTech(i, TS_TECH_LE);
    // A new peer has no switch in progress, so the target is cleared whatever TS_UpdateTech left
    // in it.
    p.updateTech = 0;
    p.localReq = TS_TECH_LE;
    p.remoteReq = TS_TECH_LE;
    p.leRSSI = -30;
    TS_WallNow(&p.pipeStartTime);
    p.transportStartTime = p.pipeStartTime;
    p.connectionTimeoutTime = p.pipeStartTime;
    // Counting the record makes it visible to lookups, and this happens before the algorithm is
    // given its index.
    g.lNbTsPeers++;
    TSAlgorithm_InitPeer(i);
    p.tsTimeoutRequired = CL_PeerHasVendorController(connection) ? 1 : 0;
    OI_DBGPRINT(TSM, "Storing pipe start %d:%d with tsTimeoutRequired %d", p.pipeStartTime.seconds,
                p.pipeStartTime.mseconds, p.tsTimeoutRequired);
    return i;
}

// The OPEN step once the LE link is encrypted.
void encryptedStep(OI_INT i) {
    TS_PEER& p = g.peers[i];
    // Encryption and pairing events can both lead here. Only the first finds OPEN, so VERSION_IND
    // is not sent twice.
    if (p.state != TS_STATE_OPEN) return;
    TS_SetPeerState(p.pipeID, TS_STATE_ENCRYPTED);
    // The master opens the exchange; a slave stays in ENCRYPTED until VERSION_IND arrives.
    if (CL_IsMaster(p.connectionHandle)) TS_SendVersionInd(p.connectionHandle);
}

// Removes the records of a connection when the capability answer could not be sent. Unlike
// TS_RemovePeer it leaves the alternate links alone and reports through downgraded instead of
// connectionStats.
void dropPeer(OI_HCI_CONNECTION* connection) {
    for (OI_INT i = 0; i < g.lNbTsPeers;) {
        TS_PEER& p = g.peers[i];
        if (p.connectionHandle != connection) {
            ++i;
            continue;
        }
        OI_TIME now;
        TS_WallNow(&now);
        const OI_UINT64 ms = TS_WallMs(now) - TS_WallMs(p.pipeStartTime);
        const OI_INT32 kbps = kbpsOver(p.bytesSentOnTransport, ms);
        OI_DBGPRINT(TSM, "Done with connection, %d total bytes sent in %d seconds (%d kbps)",
                    p.bytesSentOnTransport, static_cast<OI_UINT32>(ms / 1000), kbps);
        if (g.callbacks.downgraded) g.callbacks.downgraded(connection, TS_TECH_LE, kbps);
        // The timer is looked up by pipe ID, so it must be cancelled while the record is still in
        // the table.
        TS_CancelCriticalTimer(p.pipeID);
        if (p.idleTimer && OI_Dispatch_IsValidHandle(p.idleTimer)) OI_Dispatch_CancelFunc(p.idleTimer);
        OI_Free(p.caps);
        p.caps = nullptr;
        p.nbCaps = 0;
        removeRecord(i);
        // removeRecord may have put an unchecked record in this slot, so the scan starts again
        // from the beginning.
        i = 0;
    }
}

// Needs 1 + 13 * nbTransports bytes at out: a count, then for each transport a length byte of 12
// followed by its 12 bytes. The length byte does not count itself, which is how TS_ParseTransports
// reads it.
void writeTransports(OI_BYTE* out) {
    out[0] = g.nbTransports;
    OI_BYTE* e = out + 1;
    for (OI_INT i = 0; i < g.nbTransports; ++i, e += 13) {
        const TS_TRANSPORT& t = g.transports[i];
        e[0] = 12;
        e[1] = t.id;
        e[2] = t.tech;
        e[3] = t.usable;
        e[4] = t.extra;
        put32(e + 5, t.tput);
        CL_Put16(e + 9, t.latency);
        CL_Put16(e + 11, t.power);
    }
}

// [opcode][13n + 5][version][transport list].
OI_BYTE* buildCapabilityPdu(OI_UINT8 opcode, OI_UINT16* length) {
    const OI_UINT16 n = g.nbTransports;
    *length = static_cast<OI_UINT16>(13 * n + 7);
    auto* b = static_cast<OI_BYTE*>(OI_Malloc(*length));
    if (!b) {
        OI_LOG_ERROR_TEXT(TSM, "Failed to allocate %d bytes (%d transports)", *length, n);
        return nullptr;
    }
    b[0] = opcode;
    b[1] = static_cast<OI_BYTE>(13 * n + 5);
    put32(b + 2, TS_VERSION);
    writeTransports(b + 6);
    return b;
}

// Parses into a fresh array and swaps it in only on success, so a malformed list leaves the peer's
// previous capabilities and version in place. On failure the parser's status is handed back, and
// the callers send it to the peer as the error byte.
OI_BOOL storeCapabilities(TS_PEER& p, const OI_BYTE* list, OI_UINT16 length, OI_UINT32 version,
                          OI_STATUS* error) {
    TS_TRANSPORT* caps = nullptr;
    OI_UINT32 count = 0;
    *error = TS_ParseTransports(list, length, &caps, &count);
    if (*error != OI_OK) return FALSE;
    OI_Free(p.caps);
    p.caps = caps;
    p.nbCaps = count;
    p.version = version;
    return TRUE;
}

// The slave's half of the exchange: it stores the master's list, tells the client the link is
// ready and answers with its own list. A master refuses the PDU with a role error.
void recvVersionInd(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    const OI_INT i = TS_PeerByConnection(connection);
    if (i < 0 || g.peers[i].pipeID == TS_INVALID_PIPE) {
        OI_LOG_ERROR_TEXT(TSM, "VERSION_IND not tracking this device.");
        return;
    }
    TS_PEER& p = g.peers[i];
    if (CL_IsMaster(connection)) {
        OI_DBGPRINT(TSM, "VERSION_IND not supposed to get a version from the slave.");
        TS_SendError(connection, TS_OP_VERSION_IND, TS_ERR_ROLE);
        return;
    }
    // A wrong state is only logged at this point. TS_SendCapsInd accepts nothing but ENCRYPTED, so
    // a VERSION_IND repeated in IDLE ends in the error PDU and dropPeer below.
    if (p.state != TS_STATE_ENCRYPTED)
        OI_LOG_ERROR_TEXT(TSM, "VERSION_IND as slave but the current state is %s", TS_StateName(p.state));
    // Four bytes cover just the version; an absent or empty list after it is rejected by the
    // parser.
    if (length < 4) {
        OI_LOG_ERROR_TEXT(TSM, "VERSION_IND bad length for version PDU : %d", length);
        TS_SendError(connection, TS_OP_VERSION_IND, TS_ERR_INTERNAL);
        return;
    }
    const OI_UINT32 version = CL_Get32(payload);
    OI_DBGPRINT(TSM, "Received VERSION_IND for lmhandle 0x%4x version %d", connection->lmHandle, version);
    OI_STATUS e;
    if (!storeCapabilities(p, payload + 4, static_cast<OI_UINT16>(length - 4), version, &e)) {
        OI_LOG_ERROR(TSM, e, "Parsing error with status %!", e);
        TS_SendError(connection, TS_OP_VERSION_IND, static_cast<OI_UINT8>(e));
        return;
    }
    TSAlgorithm_UpdateLeThroughput(connection);
    if (g.callbacks.linkReady) g.callbacks.linkReady(connection, static_cast<OI_UINT8>(version));
    // The error goes out before the peer is dropped, because TS_SendError takes the pipe from the
    // record. After dropPeer the reference p must not be used.
    if (TS_SendCapsInd(connection) != OI_OK) {
        TS_SendError(connection, TS_OP_VERSION_IND, TS_ERR_INTERNAL);
        dropPeer(connection);
    }
    TS_PowerLog("Connection", version);
}

// The master's half: the slave's answer to VERSION_IND completes the exchange and takes the peer
// through CAPS to IDLE. Arriving as a slave, the PDU is refused with a role error.
void recvCapsInd(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    const OI_INT i = TS_PeerByConnection(connection);
    if (i < 0 || g.peers[i].pipeID == TS_INVALID_PIPE) {
        OI_LOG_ERROR_TEXT(TSM, "CAPS_IND not tracking this device.");
        return;
    }
    TS_PEER& p = g.peers[i];
    if (!CL_IsMaster(connection)) {
        OI_DBGPRINT(TSM, "CAPS_IND not supposed to get a caps from the master.");
        TS_SendError(connection, TS_OP_CAPS_IND, TS_ERR_ROLE);
        return;
    }
    if (p.state != TS_STATE_VERSION)
        OI_LOG_ERROR_TEXT(TSM, "CAPS_IND as master but the current state is %s", TS_StateName(p.state));
    // Four bytes of version and the count byte are the least a list can have.
    if (length < 5) {
        OI_LOG_ERROR_TEXT(TSM, "Wrong size for caps.");
        TS_SendError(connection, TS_OP_CAPS_IND, TS_ERR_PDU);
        return;
    }
    TS_SetPeerState(p.pipeID, TS_STATE_CAPS);
    const OI_UINT32 version = CL_Get32(payload);
    OI_DBGPRINT(TSM, "Received CAPS_IND for lmhandle 0x%4x with version %d", connection->lmHandle, version);
    OI_STATUS e;
    if (!storeCapabilities(p, payload + 4, static_cast<OI_UINT16>(length - 4), version, &e)) {
        OI_LOG_ERROR(TSM, e, "CAPS_IND parser error %!", e);
        TS_SendError(connection, TS_OP_CAPS_IND, static_cast<OI_UINT8>(e));
        return;
    }
    // The estimate is refreshed after the new capabilities are stored and before the client hears
    // that the link is ready.
    TSAlgorithm_UpdateLeThroughput(connection);
    TS_SetPeerState(p.pipeID, TS_STATE_IDLE);
    if (g.callbacks.linkReady) g.callbacks.linkReady(connection, static_cast<OI_UINT8>(version));
    TS_PowerLog("Connection", version);
}

// Updates one transport of a peer whose full list is already stored. The payload is id, usable
// flag, four bytes of throughput and two of latency, eight in all. Power and the locally derived
// fields keep their values, and an id that was never announced is ignored. No error PDU is sent in
// any case.
void recvCapsChangedInd(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(TSM, "Not tracking this device.");
        return;
    }
    if (!CL_IsMaster(connection)) {
        OI_DBGPRINT(TSM, "CAPS_CHANGED_IND not supposed to get a caps info response from the master.");
        return;
    }
    // The fields are read only within the payload: a short PDU changes nothing.
    if (length < 8) {
        OI_LOG_ERROR_TEXT(TSM, "CAPS_CHANGED_IND too short: %d", length);
        return;
    }
    for (OI_UINT32 c = 0; c < p->nbCaps; ++c) {
        if (p->caps[c].id != payload[0]) continue;
        p->caps[c].usable = payload[1] ? 1 : 0;
        p->caps[c].tput = CL_Get32(payload + 2);
        p->caps[c].latency = CL_Get16(payload + 6);
        return;
    }
}

}  // namespace

// Turns a received list into an array that the caller owns and must release with OI_Free. It
// returns 3 for an empty, short or unusable list and 1 when memory runs out, with caps null and
// count zero. An entry that overruns the list ends the parsing, but the entries before it are
// kept, so count can be lower than the announced number.
OI_STATUS TS_ParseTransports(const OI_BYTE* bytes, OI_UINT16 length, TS_TRANSPORT** caps, OI_UINT32* count) {
    *caps = nullptr;
    *count = 0;
    if (!bytes || length < 1 || bytes[0] == 0) return 3;
    const OI_UINT32 n = bytes[0];
    if (length < 13 * n) {
        OI_LOG_ERROR_TEXT(TSM, "Invalid size, got %d, expected %d", length, 13 * n);
        return 3;
    }
    auto* out = static_cast<TS_TRANSPORT*>(OI_Calloc(n * sizeof(TS_TRANSPORT)));
    if (!out) return 1;
    OI_UINT32 parsed = 0;
    OI_UINT32 pos = 1;
    while (parsed < n && pos < length) {
        const OI_UINT32 l = bytes[pos];
        // A short entry is read as 12 bytes; the whole of it must lie within the list.
        const OI_UINT32 span = l < 12 ? 12 : l;
        // With two entries of 12 bytes the list is 27 long: the first starts at pos 1 and ends at
        // 14, the second starts at 14 and ends at exactly 27. An entry one byte longer would be
        // refused.
        if (pos + 1 + span > length) {
            OI_LOG_ERROR_TEXT(TSM, "pos(%d) + transportSize(%d) > dataSize(%d)", pos, l, length);
            break;
        }
        const OI_BYTE* e = bytes + pos + 1;
        TS_TRANSPORT& t = out[parsed++];
        // The offsets are one lower than in writeTransports, because e already points past the
        // length byte.
        t.id = e[0];
        t.tech = e[1];
        t.usable = e[2] ? 1 : 0;
        t.extra = e[3] ? 1 : 0;
        t.tput = CL_Get32(e + 4);
        t.latency = CL_Get16(e + 8);
        t.power = CL_Get16(e + 10);
        const OI_INT local = TS_LocalTransportOfTech(t.tech);
        // A technology that both sides have is marked common. The reserve and the RSSI threshold
        // are not carried in the PDU, so they are copied from the local entry as it stands now.
        if (local >= 0) {
            t.common = 1;
            t.reserved = g.transports[local].reserved;
            t.rssiThreshold = g.transports[local].rssiThreshold;
        }
        // Advances by the entry's own length, so trailing bytes beyond the known 12 are skipped: a
        // length of 14 moves pos by 15.
        pos += span + 1;
    }
    if (parsed == 0) {
        OI_Free(out);
        return 3;
    }
    *caps = out;
    *count = parsed;
    return OI_OK;
}

// Creates a peer when the TS pipe itself opens; the name must match in length and content, so
// other services' pipes are ignored.
void TS_PipeAvailable(OI_HCI_CONNECTION* connection, OI_UINT16 pipeID, const OI_BYTE* name,
                      OI_UINT8 nameLength, OI_UINT32, OI_UINT8 priority) {
    if (!name || nameLength != TS_SERVICE_NAME_LENGTH || std::memcmp(name, TS_SERVICE_NAME, nameLength) != 0)
        return;
    OI_DBGPRINT(TSM, "Pipe 0x%4x is available for %p (lm 0x%4x) with priority %d", pipeID, connection,
                connection ? connection->lmHandle : 0, priority);
    // One connection has one TS pipe. A second is reported and left without a record, so PDUs on
    // it are dropped by TS_ReceivePdu.
    if (TS_TrackedPeer(connection)) {
        TS_RateLimitedCapture(TS_CAPTURE_SECOND_PIPE);
        TS_ReportError(2808, OI_STATUS_ALREADY_CONNECTED);
        OI_LOG_ERROR_TEXT(TSM, "Already have a TS pipe fot his handle !!!");
        return;
    }
    const OI_INT i = addPeer(pipeID, connection);
    if (i < 0) {
        OI_LOG_ERROR_TEXT(TSM, "No room for another TS peer");
        return;
    }
    // If the link is encrypted before the pipe opens, that encryption event has already passed
    // without finding a peer, so the same step is taken here directly.
    if (CL_IsEncrypted(connection)) {
        TS_SetPeerState(pipeID, TS_STATE_ENCRYPTED);
        if (CL_IsMaster(connection)) TS_SendVersionInd(connection);
    }
    // A reserved-priority service asks for classic from the start. A refusal is only logged and
    // the peer stays.
    if (CL_HasReservedPriorityService()) {
        if (TSAlgorithm_SetForceClassic(connection, 1) != OI_OK)
            OI_DBGPRINT(TSM, "Force upgrade TS not ready");
    }
}

// Ends a peer whose pipe has closed: it reports statistics, brings down the alternate links, stops
// the timers and frees the capabilities. An unknown pipe is ignored, so a second call does
// nothing.
void TS_RemovePeer(OI_UINT16 pipeID) {
    const OI_INT i = TS_PeerByPipe(pipeID);
    if (i < 0) return;
    TS_PEER& p = g.peers[i];
    OI_TIME now;
    TS_WallNow(&now);
    const OI_UINT64 ms = TS_WallMs(now) - TS_WallMs(p.pipeStartTime);
    OI_DBGPRINT(TSM, "Done with connection, %d total bytes sent in %d seconds (%d kbps)",
                p.bytesSentOnTransport, static_cast<OI_UINT32>(ms / 1000),
                kbpsOver(p.bytesSentOnTransport, ms));
    if (g.callbacks.connectionStats) {
        const OI_UINT32 duration = static_cast<OI_UINT32>(ms / 1000);
        // A peer that was never upgraded would make this divisor zero, so 1 is used. In 600 s with
        // 120 s upgraded over 3 upgrades, the average time between them comes to 160 s.
        const OI_UINT32 upgrades = p.upgradeCount ? p.upgradeCount : 1;
        g.callbacks.connectionStats(static_cast<OI_UINT8>(p.version), 0, p.pipeStartTime.seconds,
                                    p.pipeStartTime.mseconds, now.seconds, now.mseconds, duration,
                                    p.upgradeCount, p.timeSpentUpgraded,
                                    (duration - p.timeSpentUpgraded) / upgrades);
    }
    for (OI_UINT8 s = 0; s < p.nbTransportHandles && s < TS_MAX_TRANSPORT_HANDLES; ++s) {
        OI_HCI_CONNECTION* link = p.transportHandles[s].connection;
        if (!link) continue;
        if (OI_HCI_IsAclConnection(link)) {
            OI_LP_DisconnectReq(link, 0x13);
        } else if (OI_HCI_IsOtherConnection(link)) {
            // A link that is not ACL is closed through the local transport's own function, if that
            // technology is present and supplies one.
            const OI_INT t = TS_LocalTransportOfTech(p.transportHandles[s].tech);
            if (t >= 0 && g.transports[t].disconnect) g.transports[t].disconnect(link->lmHandle);
        }
    }
    BD_ADDR addr;
    // In UPGRADING with no handle yet, the master may still have a classic connection attempt
    // pending. There is no link to disconnect, so the attempt is cancelled by public address,
    // which must be read before the record goes.
    if (p.nbTransportHandles == 0 && p.state == TS_STATE_UPGRADING && CL_IsMaster(p.connectionHandle) &&
        TS_PublicAddress(p.connectionHandle, &addr))
        OI_HCI_CreateConnectionCancel(nullptr, &addr);
    TS_CancelCriticalTimer(pipeID);
    if (p.idleTimer && OI_Dispatch_IsValidHandle(p.idleTimer)) OI_Dispatch_CancelFunc(p.idleTimer);
    OI_Free(p.caps);
    p.caps = nullptr;
    p.nbCaps = 0;
    TS_PowerLog("Disconnection", 0);
    removeRecord(i);
}

void TS_PipeGone(OI_UINT16 pipeID) {
    OI_DBGPRINT(TSM, "pipe 0x%4x is gone, remaining peers %d", pipeID, g.lNbTsPeers);
    TS_RemovePeer(pipeID);
}

// Checks the frame and hands its payload to the handler for the opcode. The two header bytes are
// stripped here, so lengths seen by the handlers count payload only. A handler may remove the
// peer, which is why only the connection pointer is passed on.
void TS_ReceivePdu(OI_UINT16 pipeID, const OI_BYTE* bytes, OI_UINT16 size) {
    const OI_INT i = TS_PeerByPipe(pipeID);
    if (i < 0 || !bytes || size < 2 || !g.peers[i].connectionHandle) return;
    OI_HCI_CONNECTION* c = g.peers[i].connectionHandle;
    // The length byte must account for the whole frame: a payload of 8 needs a size of exactly 10.
    // Trailing bytes are refused as well as missing ones.
    if (size != bytes[1] + 2) {
        OI_LOG_ERROR_TEXT(TSM, "Wrong packet : %@", bytes, size);
        return;
    }
    const OI_BYTE* payload = bytes + 2;
    const OI_UINT16 length = static_cast<OI_UINT16>(size - 2);
    switch (bytes[0]) {
        case TS_OP_VERSION_IND:
            recvVersionInd(c, payload, length);
            break;
        case TS_OP_CAPS_IND:
            recvCapsInd(c, payload, length);
            break;
        case TS_OP_CAPS_CHANGED_IND:
            recvCapsChangedInd(c, payload, length);
            break;
        case TS_OP_UPGRADE_REQ:
            TS_RecvUpgradeReq(c, payload, length);
            break;
        case TS_OP_UPGRADE:
            TS_RecvUpgrade(c, payload, length);
            break;
        case TS_OP_UPGRADE_CFM:
            TS_RecvUpgradeCfm(c, payload, length);
            break;
        case TS_OP_UPGRADE_COMPLETE:
            TS_RecvUpgradeComplete(c, payload, length);
            break;
        case TS_OP_COMPLETE_CFM:
            TS_RecvCompleteCfm(c, payload, length);
            break;
        case TS_OP_DOWNGRADE:
            TS_RecvDowngrade(c, payload, length);
            break;
        case TS_OP_DOWNGRADE_CFM:
            TS_RecvDowngradeCfm(c, payload, length);
            break;
        case TS_OP_DOWNGRADE_REQ:
            TS_RecvDowngradeReq(c, payload, length);
            break;
        case TS_OP_FATAL_ERROR: {
            if (length < 1) {
                OI_LOG_ERROR_TEXT(TSM, "FATAL_ERROR without its error code");
                return;
            }
            OI_LOG_ERROR_TEXT(TSM, "Remote side sent fatal %s", TS_ErrorName(payload[0]));
            // The peer's code is added to a base to give the restart reason, so code 3 becomes
            // 5053.
            TS_PeerCausedRestart(c, static_cast<OI_STATUS>(5050 + payload[0]),
                                 "Remote side sent fatal error");
            break;
        }
        // An error report is only logged; the peer's state is not changed and nothing is sent
        // back.
        case TS_OP_ERROR:
            if (length < 2) {
                OI_LOG_ERROR_TEXT(TSM, "Got TS error too short (%d bytes)", length);
                return;
            }
            OI_LOG_ERROR_TEXT(TSM, "Got TS error with message %s %s", TS_OpcodeName(payload[0]),
                              TS_ErrorName(payload[1]));
            break;
        default:
            OI_LOG_ERROR_TEXT(TSM, "Unknown PDU opcode %d, dataSize %d", bytes[0], length);
            break;
    }
}

// Takes the OPEN peer forward once its link is encrypted. During pairing the step is postponed,
// and TS_LePairingComplete performs it later; without pairing it happens here.
void TS_LeEncryptionChanged(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_BOOL encrypted) {
    if (status != OI_OK || !connection || !encrypted) return;
    const OI_INT i = TS_PeerByConnection(connection);
    if (i < 0 || g.peers[i].pipeID == TS_INVALID_PIPE) return;
    const OI_UINT8* address = OI_HCI_LeConnectionAddr(connection);
    if (address && LE_Security_IsPairingInProgress(address)) {
        OI_DBGPRINT(TSM, "Got encrypted but pairing is still in progress, waiting for pairing completion");
        return;
    }
    OI_DBGPRINT(TSM, "Encryption complete, pipe state is %s", TS_StateName(g.peers[i].state));
    encryptedStep(i);
}

void TS_LePairingComplete(const OI_UINT8* address) {
    if (!address) return;
    OI_HCI_CONNECTION* c = OI_HCI_LeConnectionFromAddr(address);
    const OI_INT i = TS_PeerByConnection(c);
    if (i < 0 || g.peers[i].pipeID == TS_INVALID_PIPE) return;
    OI_DBGPRINT(TSM, "Got paired, pipe state is %s", TS_StateName(g.peers[i].state));
    // Completed pairing alone is not enough. If encryption is not on yet, its own event will take
    // the step.
    if (CL_IsEncrypted(c)) encryptedStep(i);
}

// Starts the exchange from the master. The link must be encrypted and the peer in ENCRYPTED, which
// also prevents a second VERSION_IND while the first awaits its answer.
OI_STATUS TS_SendVersionInd(OI_HCI_CONNECTION* connection) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) return OI_STATUS_INVALID_HANDLE;
    if (!CL_IsEncrypted(connection)) {
        OI_LOG_ERROR_TEXT(TSM, "Link is not encrypted, can't send version");
        return OI_LE_SECURITY_NOT_ENCRYPTED;
    }
    if (p->state != TS_STATE_ENCRYPTED) {
        OI_LOG_ERROR_TEXT(TSM, "VERSION should only be send when in ENCRYPTED state. Current state is %s",
                          TS_StateName(p->state));
        return OI_STATUS_INVALID_STATE;
    }
    OI_UINT16 length = 0;
    OI_BYTE* b = buildCapabilityPdu(TS_OP_VERSION_IND, &length);
    if (!b) return OI_STATUS_OUT_OF_MEMORY;
    // The state changes before the PDU is handed over, so that an answer finds VERSION already
    // set. It changes after the allocation, so that running out of memory leaves the peer in
    // ENCRYPTED.
    TS_SetPeerState(p->pipeID, TS_STATE_VERSION);
    OI_DBGPRINT(TSM, "Sending VERSION_IND to lmhandle 0x%4x for pipe 0x%4x", connection->lmHandle, p->pipeID);
    TS_Send(connection, p->pipeID, b, length);
    OI_Free(b);
    return OI_OK;
}

// The slave's answer to VERSION_IND. Its status matters to recvVersionInd, which drops the peer on
// anything other than OI_OK.
OI_STATUS TS_SendCapsInd(OI_HCI_CONNECTION* connection) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(TSM, "Not tracking this device.");
        return OI_STATUS_INVALID_HANDLE;
    }
    if (!CL_IsEncrypted(connection)) {
        OI_LOG_ERROR_TEXT(TSM, "Link is not encrypted, can't send caps");
        return OI_LE_SECURITY_NOT_ENCRYPTED;
    }
    if (p->state != TS_STATE_ENCRYPTED) {
        OI_LOG_ERROR_TEXT(TSM,
                          "Caps response should only be send when in ENCRYPTED state. Current state is %s",
                          TS_StateName(p->state));
        return OI_STATUS_INVALID_STATE;
    }
    // The slave goes straight to IDLE, because VERSION_IND has already brought the master's list
    // and no further answer is due.
    TS_SetPeerState(p->pipeID, TS_STATE_IDLE);
    OI_UINT16 length = 0;
    OI_BYTE* b = buildCapabilityPdu(TS_OP_CAPS_IND, &length);
    if (!b) return OI_STATUS_OUT_OF_MEMORY;
    OI_DBGPRINT(TSM, "Sending CAPS_IND on lmhandle 0x%4x to version %d", connection->lmHandle, TS_VERSION);
    const OI_STATUS s = TS_Send(connection, p->pipeID, b, length);
    OI_Free(b);
    return s;
}

// Announces a change to one local transport, chosen by its id and not by table index. The other
// side applies it only if it is the master; a slave ignores it.
OI_STATUS TS_SendCapsChangedInd(OI_HCI_CONNECTION* connection, OI_UINT8 transportId) {
    TS_PEER* p = TS_TrackedPeer(connection);
    if (!p) return OI_STATUS_INVALID_HANDLE;
    if (!CL_IsEncrypted(connection)) {
        OI_LOG_ERROR_TEXT(TSM, "Link is not encrypted, can't send cpas changed");
        return OI_LE_SECURITY_NOT_ENCRYPTED;
    }
    for (OI_INT i = 0; i < g.nbTransports; ++i) {
        const TS_TRANSPORT& t = g.transports[i];
        if (t.id != transportId) continue;
        // The first four bytes are set here and the other six by the two calls below, giving the 8
        // payload bytes that recvCapsChangedInd requires.
        OI_BYTE pdu[10] = {TS_OP_CAPS_CHANGED_IND, 8, t.id, t.usable};
        put32(pdu + 4, t.tput);
        CL_Put16(pdu + 8, t.latency);
        return TS_Send(connection, p->pipeID, pdu, sizeof pdu);
    }
    return OI_STATUS_NOT_FOUND;
}

namespace {
void capsChangedEverywhere(OI_UINT8 id) {
    // Results are ignored, so a peer that is not encrypted yet is passed over; it gets the current
    // values later in its VERSION_IND or CAPS_IND.
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i) TS_SendCapsChangedInd(g.peers[i].connectionHandle, id);
}
}  // namespace

void TS_SetTransportUsable(OI_UINT8 tech, OI_UINT8 usable) {
    const OI_INT i = TS_LocalTransportOfTech(tech);
    if (i < 0) return;
    TS_TRANSPORT& t = g.transports[i];
    // The flag is reduced to 0 or 1 before the comparison, so passing 5 for a transport that is
    // already usable sends nothing.
    const OI_UINT8 v = usable ? 1 : 0;
    if (t.usable == v) return;
    t.usable = v;
    capsChangedEverywhere(t.id);
}

void TS_SetTransportPerformance(OI_UINT8 tech, OI_UINT32 tput, OI_UINT16 latency) {
    const OI_INT i = TS_LocalTransportOfTech(tech);
    if (i < 0) return;
    TS_TRANSPORT& t = g.transports[i];
    // Peers are told only about a real change, which keeps repeated reports of the same figures
    // off the air.
    if (t.tput == tput && t.latency == latency) return;
    t.tput = tput;
    t.latency = latency;
    capsChangedEverywhere(t.id);
}

// Stores the state without checking that the transition makes sense; callers test the present
// state themselves. An unknown pipe is ignored.
void TS_SetPeerState(OI_UINT16 pipeID, OI_UINT32 state) {
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i) {
        if (g.peers[i].pipeID != pipeID) continue;
        OI_DBGPRINT(TSM, "Peer %d state updated %s -> %s", i, TS_StateName(g.peers[i].state),
                    TS_StateName(state));
        g.peers[i].state = state;
    }
}

void TS_DumpState(void) {
    if (g.lNbTsPeers == 0) {
        OI_DBGPRINT(TSM, "No Transport Switching.\n");
        return;
    }
    OI_Printf("Transport Switch: lNbTsPeers %d\n", g.lNbTsPeers);
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i) {
        const TS_PEER& p = g.peers[i];
        OI_Printf(
            ">> Peer %d: version %d, connectionHandle=%p, lm=0x%4x, pipeID=0x%4x, nbTransportHandles=%d, "
            "state=%s, "
            "nbCaps=%d, currenTech=%s, updateTech=%s, localReq=%s, remoteReq=%s, leRSSI=%d\n",
            i, p.version, p.connectionHandle, p.connectionHandle ? p.connectionHandle->lmHandle : 0, p.pipeID,
            p.nbTransportHandles, TS_StateName(p.state), p.nbCaps, TS_TechName(p.currenTech),
            TS_TechName(p.updateTech), TS_TechName(p.localReq), TS_TechName(p.remoteReq), p.leRSSI);
        OI_Printf(
            "messageTimer=0x%x, samplingConfirmCount=%d, bytesReceivedOnTransport %d, totalBytesQueued=%d, "
            "bytesSentOnTransport=%d, chipFull=%d, weightedLength=%d\n",
            p.messageTimer, p.samplingConfirmCount, p.bytesReceivedOnTransport, p.totalBytesQueued,
            p.bytesSentOnTransport, p.chipFull, p.weightedLength);
        OI_Printf(
            "weightedInterPacketGap=%d, numOfEwmaSamples=%d, transportSelectReason=0x%x, "
            "calculatedTransportIndex=%d, "
            "actionToBeConfirm=%d, prevTSAction=%d, upgradeCount=%d\n",
            p.weightedInterPacketGap, p.numOfEwmaSamples, p.transportSelectReason, p.calculatedTransportIndex,
            p.actionToBeConfirm, p.prevTSAction, p.upgradeCount);
        OI_Printf(
            "timeSpentUpgraded=%d, overrideIncomingRate=%d, overrideOutgoingRate=%d, overridePacketRate=%d, "
            "forceClassic=%d\n",
            p.timeSpentUpgraded, p.overrideIncomingRate, p.overrideOutgoingRate, p.overridePacketRate,
            p.forceClassic);
        for (OI_UINT32 c = 0; c < p.nbCaps; ++c) {
            const TS_TRANSPORT& t = p.caps[c];
            OI_Printf(
                "Cap %d is {id=%d, tech=%s, usable=%d, tput=%d, latency=%d, power=%d, extra=%d, common=%d}",
                c, t.id, TS_TechName(t.tech), t.usable, t.tput, t.latency, t.power, t.extra, t.common);
        }
    }
}

// ---- Link operations ------------------------------------------------------------------

namespace {

// Finds the TS pipe of the peer that owns either link. That pipe carries the switching PDUs over
// the LE link, so it must be left out when channels are stalled or moved. The result is 0, which
// is not a valid L2CAP channel, when no peer owns the links.
OI_UINT16 exemptCid(const OI_HCI_CONNECTION* a, const OI_HCI_CONNECTION* b) {
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i) {
        const TS_PEER& p = g.peers[i];
        if (p.connectionHandle && (p.connectionHandle == a || p.connectionHandle == b)) return p.pipeID;
        for (OI_UINT8 s = 0; s < p.nbTransportHandles && s < TS_MAX_TRANSPORT_HANDLES; ++s) {
            const OI_HCI_CONNECTION* l = p.transportHandles[s].connection;
            if (l && (l == a || l == b)) return p.pipeID;
        }
    }
    return 0;
}

}  // namespace

// Moves every channel but the TS pipe from one link to the other, in either direction. A missing
// link is not an error: there is nothing to move and the result is OI_OK.
OI_STATUS TS_MoveChannels(OI_HCI_CONNECTION* from, OI_HCI_CONNECTION* to) {
    const OI_UINT16 cid = exemptCid(from, to);
    OI_DBGPRINT(TSM, "Moving channels from %p (0x%2x) to %p (0x%2x) with an exception for cid 0x%4x", from,
                from ? from->lmHandle : 0, to, to ? to->lmHandle : 0, cid);
    if (!from || !to) return OI_OK;
    BT_L2CAP_Queue_MoveLink(from, to, cid);
    // Both links now carry a different set of channels, so the receive buffers of both are sized
    // again.
    OI_L2CAP_ResizeRxBuffer(from);
    OI_L2CAP_ResizeRxBuffer(to);
    // Role 0 is the master in HCI, and the supervision timeout is set from that side. A failure is
    // only logged, because the channels have already moved.
    if (OI_HCI_IsAclConnection(to) && to->acl.role == 0) {
        const OI_STATUS s = OI_L2CAP_UpdateSupervisionTimeout(to);
        if (s != OI_OK) OI_LOG_ERROR(TSM, s, "TS setting LSTO error %!", s);
    }
    return OI_OK;
}

void TS_StallLink(OI_HCI_CONNECTION* link) {
    if (!link) return;
    const OI_UINT16 cid = exemptCid(link, link);
    OI_DBGPRINT(TSM, "Stalling lmhandle 0x%4x with an exception for cid 0x%4x", link->lmHandle, cid);
    // Leaving the TS pipe running lets the PDUs that complete the switch still go out while the
    // other queues are held.
    OI_L2CAP_StallLinkQueues(link, cid, TRUE);
}

void TS_UnstallLink(OI_HCI_CONNECTION* link) {
    if (!link) return;
    OI_DBGPRINT(TSM, "Unstalling lmhandle 0x%4x", link->lmHandle);
    OI_L2CAP_StallLinkQueues(link, 0, FALSE);
}

void TS_LinkDrained(OI_HCI_CONNECTION* link) {
    OI_DBGPRINT(TSM, "Lmhandle 0x%4x drained", link ? link->lmHandle : 0);
    // The notification serves one drain only, so it is cleared before the pending decision is
    // scheduled.
    OI_HCIFlow_SetFlushedCallback(FALSE, nullptr, nullptr);
    TSAlgorithm_ScheduleApply();
}

// Applies a flush timeout to the peer's first BT link, provided that BT is carrying the traffic
// now. On another transport the caller gets a distinct status, as an LE link has no such setting.
OI_STATUS TS_SetFlushTimeout(OI_HCI_CONNECTION* connection, OI_UINT16 ms) {
    if (!g.flushEnabled) return OI_STATUS_INVALID_PARAMETERS;
    const OI_INT i = TS_PeerByConnection(connection);
    if (i < 0) return OI_STATUS_INVALID_PARAMETERS;
    const TS_PEER& p = g.peers[i];
    if (p.currenTech != TS_TECH_BT) return BT_TS_FLUSH_NOT_SUPPORTED_ON_LE;
    for (OI_UINT8 s = 0; s < p.nbTransportHandles && s < TS_MAX_TRANSPORT_HANDLES; ++s) {
        OI_HCI_CONNECTION* link = p.transportHandles[s].connection;
        if (p.transportHandles[s].tech != TS_TECH_BT || !link) continue;
        // Converts to slots of 0.625 ms, so 20 ms give 32. The widening matters because a 16-bit
        // ms times 8 can exceed 16 bits. 1279 ms round down to 2046 slots and pass, while 1280 ms
        // give 2048 and are refused.
        const OI_UINT32 slots = static_cast<OI_UINT32>(ms) * 8 / 5;
        // Write_Automatic_Flush_Timeout takes at most 0x07FF slots (Core Vol 4, Part E, 7.3.30).
        if (slots > kMaxFlushSlots) {
            OI_LOG_ERROR_TEXT(TSM, "TS flush timeout of %d ms is above the controller's limit", ms);
            return OI_STATUS_INVALID_PARAMETERS;
        }
        const OI_STATUS s2 =
            OI_HCI_SendCommand(kFlushCommandIndex, nullptr, link, static_cast<OI_UINT16>(slots));
        OI_DBGPRINT(TSM, "TS setting flush timeout to %d ms with status %!", ms, s2);
        return s2;
    }
    return OI_STATUS_INVALID_PARAMETERS;
}

void TS_SetFlushDisabled(OI_BOOL disabled) {
    g.flushEnabled = disabled ? FALSE : TRUE;
}

// Arms the peer's single message timer, on whose expiry TS_CriticalTimeout disconnects the device.
// A timer still running is cancelled and captured, since two would share one handle field.
OI_STATUS TS_StartCriticalTimer(OI_UINT16 pipeID, OI_UINT32 ms) {
    const OI_INT i = TS_PeerByPipe(pipeID);
    if (i < 0) return OI_STATUS_NOT_FOUND;
    TS_PEER& p = g.peers[i];
    if (p.messageTimer) {
        OI_LOG_ERROR_TEXT(TSM, "An older timer is still active, canceling a previously started timer (%x).",
                          p.messageTimer);
        OI_AssertCapture();
        OI_Dispatch_CancelFunc(p.messageTimer);
        p.messageTimer = 0;
    }
    // The timeout gets the pipe ID and not an index, because removing another peer can change this
    // one's index in the meantime.
    OI_UINT16 pipe = pipeID;
    const OI_DISPATCH_ARG arg = {sizeof pipe, &pipe};
    // The interval is passed in tenths of a second, so 5000 ms become 50 and the remainder below
    // 100 ms is lost.
    return OI_Dispatch_RegisterTimedFunc(TS_CriticalTimeout, &arg, static_cast<OI_INTERVAL>(ms / 100),
                                         &p.messageTimer);
}

// Returns 0 when the peer exists, whether or not a timer was running, and the given pipe ID when
// it does not.
OI_UINT16 TS_CancelCriticalTimer(OI_UINT16 pipeID) {
    const OI_INT i = TS_PeerByPipe(pipeID);
    if (i < 0) return pipeID;
    if (g.peers[i].messageTimer) OI_Dispatch_CancelFunc(g.peers[i].messageTimer);
    g.peers[i].messageTimer = 0;
    return 0;
}

// A switching step took too long: the error is reported and the LE link disconnected. The record
// is not removed here; that is left to TS_PipeGone. If the peer has gone in the meantime, only the
// logging and the report remain.
void TS_CriticalTimeout(OI_DISPATCH_ARG* argument) {
    OI_UINT16 pipe = TS_INVALID_PIPE;
    if (argument && argument->data && argument->size >= 2) std::memcpy(&pipe, argument->data, sizeof pipe);
    const OI_INT i = TS_PeerByPipe(pipe);
    const OI_UINT32 state = i >= 0 ? g.peers[i].state : 0;
    // The handle is spent: a later start or cancel must not treat it as armed.
    if (i >= 0) g.peers[i].messageTimer = 0;
    // States 7 to 12 map to consecutive codes from 5000 to 5005, so UPGRADING, which is 8, gives
    // 5001. Other states get the general timeout status.
    const OI_STATUS error = state >= 7 && state <= 12 ? static_cast<OI_STATUS>(4993 + state) : BT_TS_TIMEOUT;
    OI_LOG_ERROR(
        TSM, error,
        "Critical timeout elapsed during %s - disconnecting device, due to error %! on pipe ID 0x%2x",
        TS_StateName(state), error, pipe);
    TS_ReportError(1001, error);
    if (i >= 0 && OI_HCI_IsLeConnection(g.peers[i].connectionHandle)) {
        OI_LOG_ERROR_TEXT(TSM, "Disconnecting device %x", g.peers[i].connectionHandle->lmHandle);
        LE_GAP_Disconnect(g.peers[i].connectionHandle);
    }
}

// The given link may be LE or an alternate one, but the LE link is what gets disconnected, ending
// the whole peer and not just the faster transport.
OI_STATUS TSLink_ChannelForceDisconnect(OI_HCI_CONNECTION* link) {
    OI_LOG_ERROR_TEXT(TSM, "Force disconnecting this channel %p", link);
    const OI_INT i = TS_PeerByAnyLink(link);
    if (i < 0) {
        OI_LOG_ERROR_TEXT(TSM, "Unknown lmhandle 0x%4x", link ? link->lmHandle : 0);
        return OI_STATUS_NOT_CONNECTED;
    }
    OI_LOG_ERROR_TEXT(TSM, "Disconnecting peer %d", g.peers[i].pipeID);
    return LE_GAP_Disconnect(g.peers[i].connectionHandle);
}

// Matches a finished classic connection to the LE link of the same device and passes the outcome
// to TS_TransportConnected. Classic reports only an address, so the LE link has to be found first;
// without one nothing more happens.
void TSLink_ConnectionComplete(OI_STATUS status, const BD_ADDR* address, OI_HCI_CONNECTION* link) {
    // The zero in byte 0 marks the address as public, and the six classic address bytes go behind
    // it.
    OI_UINT8 le[OI_LE_ADDR_SIZE] = {0};
    if (address) std::memcpy(le + 1, address->addr, OI_BD_ADDR_BYTE_SIZE);
    OI_HCI_CONNECTION* leLink = address ? OI_HCI_LeConnectionFromAddr(le) : nullptr;
    // An LE peer with a random address is found through its public identity.
    if (!leLink && address) {
        OI_HCI_CONNECTION* cursor = nullptr;
        while (OI_HCI_NextLeConnection(&cursor)) {
            if (cursor->le.identityResolved && cursor->le.identityAddress[0] == 0 &&
                std::memcmp(cursor->le.identityAddress + 1, address->addr, OI_BD_ADDR_BYTE_SIZE) == 0) {
                leLink = cursor;
                break;
            }
        }
    }
    if (status != OI_OK)
        OI_LOG_ERROR(TSM, status, "TS connection completed with status %! with lmhandle 0x%4x (0x%x)", status,
                     link ? link->lmHandle : 0, link);
    if (!leLink) {
        OI_LOG_ERROR_TEXT(TSM, "TS connection complete, leHandle is invalid");
        return;
    }
    // A failed attempt may have no link, yet it is still passed on with its status so that the
    // upgrade in progress learns of it.
    if (!link) {
        OI_LOG_ERROR_TEXT(TSM, "TS connection complete, classicHandle is invalid");
        TS_TransportConnected(leLink, nullptr, status, FALSE);
        return;
    }
    const OI_BOOL encrypted = OI_SECMGR_ConnectionIsEncrypted(link);
    if (status == OI_OK && !CL_IsMaster(leLink)) {
        const OI_INT i = TS_PeerByConnection(leLink);
        // Whether the peer already has the link is recorded before TS_TransportConnected, since
        // that call can add it.
        bool held = false;
        if (i >= 0)
            for (OI_UINT8 s = 0; s < g.peers[i].nbTransportHandles; ++s)
                if (g.peers[i].transportHandles[s].connection == link) held = true;
        if (held) {
            // A link that is already held gets no second OI_LP_ConnectionAdded. A new one gets it
            // only if the call succeeded and the link now belongs to this very peer.
            TS_TransportConnected(leLink, link, OI_OK, encrypted);
        } else if (TS_TransportConnected(leLink, link, OI_OK, encrypted) == OI_OK && i >= 0 &&
                   TS_PeerByAnyLink(link) == i) {
            OI_LP_ConnectionAdded(link);
        }
        return;
    }
    TS_TransportConnected(leLink, link, status, encrypted);
}

OI_STATUS TSLink_Disconnected(OI_HCI_CONNECTION* link, OI_STATUS reason) {
    if (!link) return OI_OK;
    // A result of 1 means the link belonged to a peer and its channels have been moved off, so it
    // can now be released. Only the low byte of the status fits the one-byte HCI reason.
    if (TS_HandleTransportDisconnect(link, reason) == 1)
        return OI_LP_DisconnectReq(link, static_cast<OI_UINT8>(reason & 0xFF));
    return OI_OK;
}

// Removes a lost alternate link from its peer and brings the traffic back to LE. It returns 1 if a
// peer owned the link and 0 otherwise.
OI_UINT8 TS_HandleTransportDisconnect(OI_HCI_CONNECTION* link, OI_STATUS reason) {
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i) {
        TS_PEER& p = g.peers[i];
        for (OI_UINT8 s = 0; s < p.nbTransportHandles && s < TS_MAX_TRANSPORT_HANDLES; ++s) {
            if (p.transportHandles[s].connection != link) continue;
            p.nbTransportHandles--;
            p.transportHandles[s] = TS_TRANSPORT_HANDLE{};
            // The channels return to the LE link even if the switch to this one was never
            // completed. The handle is already erased, but exemptCid still finds the pipe through
            // the LE link.
            TS_MoveChannels(link, p.connectionHandle);
            // Keeps the handles packed from slot 0, as the loops stop at nbTransportHandles:
            // losing the first of two would otherwise hide the second.
            if (s == 0 && p.nbTransportHandles > 0) {
                p.transportHandles[0] = p.transportHandles[1];
                p.transportHandles[1] = TS_TRANSPORT_HANDLE{};
            }
            OI_DBGPRINT(TSM,
                        "Common transport disconnection: tech (current %s updating %s), state %s, pipeID %d, "
                        "reason %!",
                        TS_TechName(p.currenTech), TS_TechName(p.updateTech), TS_StateName(p.state), p.pipeID,
                        reason);
            // The step that the timer was guarding ended with the link, so it must not go on to
            // disconnect LE as well.
            TS_CancelCriticalTimer(p.pipeID);
            if (p.currenTech == TS_TECH_BT) {
                TS_UpdateTech(i, TS_TECH_LE);
                // The last argument singles out authentication failures and repeated attempts from
                // other reasons for losing the link.
                TS_DowngradeDone(
                    i, TS_TECH_BT,
                    reason == OI_HCIERR_AUTHENTICATION_FAILURE || reason == OI_HCIERR_REPEATED_ATTEMPTS);
                if (p.state != TS_STATE_IDLE) {
                    TS_SetPeerState(p.pipeID, TS_STATE_IDLE);
                    // A switch interrupted halfway may have left the LE queues stalled, and the
                    // returning channels could not send until they are released.
                    TS_UnstallLink(p.connectionHandle);
                }
            }
            return 1;
        }
    }
    return 0;
}

// A channel opened on the LE link while traffic runs elsewhere would be left behind, so it is
// moved to the link in use. Without an alternate link nothing is done.
void TSLink_ChannelCreated(OI_HCI_CONNECTION* link) {
    const OI_INT i = TS_PeerByConnection(link);
    if (i < 0 || g.peers[i].nbTransportHandles == 0) return;
    TS_PEER& p = g.peers[i];
    OI_HCI_CONNECTION* target = nullptr;
    for (OI_UINT8 s = 0; s < p.nbTransportHandles && s < TS_MAX_TRANSPORT_HANDLES; ++s) {
        const TS_TRANSPORT_HANDLE& h = p.transportHandles[s];
        if (p.state == TS_STATE_PENDING_ENCRYPTION)
            OI_DBGPRINT(TSM,
                        "New channel during encryption pending state: index [%d, %d], transport [%d, %d]", i,
                        s, h.tech, p.currenTech);
        if (h.tech == p.currenTech) {
            // In PENDING_ENCRYPTION a handle with a higher tech value is chosen although it is not
            // current yet, because the traffic is about to go there. This relies on larger tech
            // values meaning faster transports.
            target = h.connection;
        } else if (h.tech > p.currenTech && p.state == TS_STATE_PENDING_ENCRYPTION) {
            OI_DBGPRINT(TSM, "Updating lmhandle 0x%x -> 0x%x during encryption pending state",
                        target ? target->lmHandle : 0, h.connection ? h.connection->lmHandle : 0);
            target = h.connection;
        }
    }
    if (target && target != link) {
        OI_DBGPRINT(TSM, "Faster tech available at the time of channel creation.  Moving channels\n");
        TS_MoveChannels(link, target);
    }
}

// Receives the controller's verdict on a switch and counts failures in a row; one success clears
// the count.
void TS_HandleSwitchResult(OI_UINT16 handle, OI_UINT8 status) {
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i) {
        TS_PEER& p = g.peers[i];
        if (!p.connectionHandle || p.connectionHandle->lmHandle != handle) continue;
        if (status != 0) {
            OI_LOG_ERROR_TEXT(TSM,
                              "Transport switch error %d with lm %x, contiguous %d, leRSSI %d, connTO %d:%d",
                              status, handle, p.contiguousFailures, p.leRSSI, p.connectionTimeoutTime.seconds,
                              p.connectionTimeoutTime.mseconds);
            // The count is raised before the test, so three failures are tolerated and the fourth
            // acts. It is reset first because TS_PeerCausedRestart may only disconnect and return.
            if (++p.contiguousFailures > 3) {
                p.contiguousFailures = 0;
                TS_PeerCausedRestart(p.connectionHandle, BT_TS_SWITCH_HW_ERROR,
                                     "Repeated transport switch failures");
                return;
            }
        } else {
            if (p.contiguousFailures) OI_DBGPRINT(TSM, "Successful TS, clearing contiguous TS failures");
            p.contiguousFailures = 0;
        }
    }
}

void TS_ReadRssiComplete(OI_STATUS status, OI_HCI_CONNECTION* connection, OI_INT8 rssi) {
    if (status != OI_OK) {
        OI_LOG_ERROR(TSM, status, "TS RSSI read callback failed with status %!", status);
        return;
    }
    TS_SetLeRssi(connection, rssi);
}

// An unknown connection is ignored, as an RSSI read may finish after its peer has gone.
void TS_SetLeRssi(OI_HCI_CONNECTION* connection, OI_INT32 rssi) {
    const OI_INT i = TS_PeerByConnection(connection);
    if (i >= 0) g.peers[i].leRSSI = rssi;
}

// Takes a peer index, unlike the setter, and returns 0 when it is out of range. A new peer reads
// -30 until the first measurement.
OI_INT8 TS_GetLeRssi(OI_INT index) {
    if (index < 0 || index >= g.lNbTsPeers) return 0;
    return static_cast<OI_INT8>(g.peers[index].leRSSI);
}

OI_INT TS_AddReceivedBytes(OI_HCI_CONNECTION* connection, OI_UINT32 bytes) {
    const OI_INT i = TS_PeerByConnection(connection);
    if (i < 0) return 0;
    g.peers[i].bytesReceivedOnTransport += bytes;
    return i;
}

namespace {
// Sizes a write to fill whole LE packets within one connection interval, between 1 and 15 of them,
// less 6 bytes. With 251 octets and 1000 bytes per interval, 3 packets fit, giving 753 - 6 = 747.
// With 27 octets and nothing known of the interval the result is 21.
OI_UINT32 leWriteSize(const OI_HCI_CONNECTION* c) {
    // A link whose data length is not known yet writes the default 27 octets.
    const OI_UINT32 d = c->le.txOctets ? c->le.txOctets : 27;
    const OI_UINT32 b = c->le.bytesPerInterval;
    OI_UINT32 per = b / d;
    if (per < 1) per = 1;
    if (per > 15) per = 15;
    return d * per - 6;
}
}  // namespace

// The size depends on the link in use: 1460 on an external transport, 2031 on classic and 1015 on
// a remaining kind of link, with the computed value on LE. An LE link without a peer also gets its
// size, but with a status that says no alternate transport exists. For other connections size is
// not written.
OI_STATUS TS_GetMaxWriteSize(OI_HCI_CONNECTION* connection, OI_UINT32* size) {
    const OI_INT i = TS_PeerByConnection(connection);
    if (i >= 0 && OI_HCI_IsLeConnection(connection)) {
        OI_HCI_CONNECTION* link = TS_CurrentTransportConnection(&g.peers[i]);
        OI_UINT32 s;
        if (link)
            s = OI_HCI_IsOtherConnection(link) ? 1460 : OI_HCI_IsAclConnection(link) ? 2031 : 1015;
        else
            s = leWriteSize(connection);
        if (size) *size = s;
        return OI_OK;
    }
    if (connection && OI_HCI_IsLeConnection(connection)) {
        if (size) *size = leWriteSize(connection);
        return BT_TS_NO_ALTERNATE_TRANSPORT;
    }
    OI_LOG_ERROR_TEXT(TSM, "Failed to find lmhandle 0x%4x", connection ? connection->lmHandle : 0);
    return OI_HCI_NO_SUCH_CONNECTION;
}

// Succeeds only for tracked peers, since the status for an LE link without a peer also counts as
// failure here. The buffer belongs to the caller, who returns it through TS_FreeWriteBuffer. The
// size fits the transport in use now and may not suit a later one.
OI_STATUS TS_AllocWriteBuffer(OI_HCI_CONNECTION* connection, OI_BYTE** buffer, OI_UINT32* size) {
    OI_UINT32 s = 0;
    const OI_STATUS st = TS_GetMaxWriteSize(connection, &s);
    if (st != OI_OK) return st;
    *buffer = static_cast<OI_BYTE*>(OI_Malloc(s));
    if (!*buffer) return OI_STATUS_OUT_OF_MEMORY;
    if (size) *size = s;
    return OI_OK;
}

void TS_FreeWriteBuffer(OI_BYTE* buffer) {
    OI_Free(buffer);
}

// Tells which alternate link carries the data; null means that LE does.
OI_HCI_CONNECTION* TS_CurrentTransportConnection(const TS_PEER* peer) {
    if (!peer) return nullptr;
    OI_UINT8 tech = 0;
    // In states 7 to 10 an upgrade is under way, so the target technology counts. In IDLE and the
    // two downgrade states the current one still does, and before IDLE there is no alternate link
    // to choose.
    if (peer->state >= 7 && peer->state <= 10)
        tech = peer->updateTech;
    else if ((peer->state == 6 || peer->state == 11 || peer->state == 12) && peer->nbTransportHandles)
        tech = peer->currenTech;
    else
        return nullptr;
    for (OI_UINT8 s = 0; s < peer->nbTransportHandles && s < TS_MAX_TRANSPORT_HANDLES; ++s)
        if (peer->transportHandles[s].tech == tech) return peer->transportHandles[s].connection;
    return nullptr;
}

// Describes the first peer only, and each output pointer may be null. Without peers just active is
// written, so callers must check it before reading the rest.
void TS_GetStatistics(OI_BOOL* active, OI_UINT32* pipeStartSeconds, OI_UINT32* nowSeconds,
                      OI_UINT32* upgradeCount, OI_UINT32* timeSpentUpgraded, OI_UINT32* state,
                      OI_HCI_CONNECTION** connection) {
    if (active) *active = g.lNbTsPeers > 0;
    if (g.lNbTsPeers == 0) return;
    const TS_PEER& p = g.peers[0];
    OI_TIME now;
    TS_WallNow(&now);
    if (pipeStartSeconds) *pipeStartSeconds = p.pipeStartTime.seconds;
    if (nowSeconds) *nowSeconds = now.seconds;
    if (upgradeCount) *upgradeCount = p.upgradeCount;
    if (timeSpentUpgraded) *timeSpentUpgraded = p.timeSpentUpgraded;
    if (state) *state = p.state;
    if (connection) *connection = p.connectionHandle;
}

// Releases the buffer, the mapping and the shared object. Each pointer, length and descriptor is
// reset, so a repeated call finds nothing left to unmap or close.
void Fennix_ShmTeardown(void) {
    OI_Free(g.shmBuffer);
    g.shmBuffer = nullptr;
    g.shmCount = 0;
    if (g.shmRegion) {
        munmap(g.shmRegion, g.shmLength);
        g.shmRegion = nullptr;
        g.shmLength = 0;
    }
    // Only an object this process opened is removed.
    if (g.shmFd != -1) {
        // Unlinking removes only the name; a process that has the object mapped keeps its memory
        // until it unmaps it.
        shm_unlink("com.zelko.bluetooth.fennix.shm");
        close(g.shmFd);
        g.shmFd = -1;
    }
}

// ---- Inspection -----------------------------------------------------------------------

OI_UINT8 TS_PeerCount(void) {
    return g.lNbTsPeers;
}

// The pointer leads into the live table: after a peer is removed it may refer to another peer or
// to a cleared record.
TS_PEER* TS_GetPeer(OI_INT index) {
    return index >= 0 && index < g.lNbTsPeers ? &g.peers[index] : nullptr;
}

OI_INT TS_FindPeer(OI_HCI_CONNECTION* connection) {
    return TS_PeerByConnection(connection);
}

OI_UINT8 TS_LocalTransportCount(void) {
    return g.nbTransports;
}

// The entry stays in place until TS_Deinit frees the table, so the pointer must not be kept beyond
// that.
const TS_TRANSPORT* TS_LocalTransport(OI_INT index) {
    return index >= 0 && index < g.nbTransports ? &g.transports[index] : nullptr;
}

// Returns the state to what it was at load time, including the two defaults that are not zero. It
// only overwrites the fields; cancelling timers, freeing memory and undoing registrations is the
// work of TS_Deinit.
void TS_ResetAll(void) {
    g = TSState{};
    g.flushEnabled = TRUE;
    g.shmFd = -1;
}
