/*
 * Opens, accepts, writes to and closes L2CAP channels on behalf of the protocols above. An
 * outgoing channel is allocated, waits for its ACL link, passes the policy check and only then
 * sends its connect request. An incoming one waits for its owner's accept, takes the same policy
 * check and is answered afterwards. The field setupStep records how far this has come, and the
 * callbacks find their channel again by address or policy handle. Writes allow one pending
 * callback per channel, and losing a link closes its channels or gives an unanswered request one
 * more try.
 */
#include "stack/l2cap/l2cap_api.h"

#include <cstring>

#include "stack/classic/devmgr.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_init.h"
#include "stack/l2cap/connectman.h"
#include "stack/l2cap/ertm.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/sdu_write.h"
#include "stack/l2cap/sar.h"
#include "stack/l2cap/signalman.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

// Smallest receive MTU a caller may ask for: 128 passes, 127 is refused with OI_L2CAP_INVALID_MTU.
constexpr OI_UINT16 kMinInMtu = 128;

// Tells whether c->conn may be used. Loops over the channel table also meet free, group and fixed
// entries, so this test has to come before conn is read.
bool isConnectionKind(const OI_L2CAP_CHANNEL* c) {
    return c->kind == L2CAP_CHANNEL_CONNECTION || c->kind == L2CAP_CHANNEL_COMPANION;
}

// The controller keeps one automatic flush time-out per ACL link: every channel to the peer
// that uses a finite one must agree.
OI_STATUS handleChannelParamConflicts(OI_L2CAP_CHANNEL* channel, const OI_L2CAP_CONNECT_PARAMS* params) {
    const OI_UINT16 wanted = params->flushTimeout;
    // A time-out of 0 asks for nothing that could clash. 0xFFFF is exempt only when the controller
    // has the non-flushable packet boundary flag; otherwise it is compared like a finite value.
    const bool exempt = wanted == 0 || (wanted == 0xFFFF && OI_HCI_LocalNonFlushablePbf());
    if (!exempt) {
        const OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
        const OI_UINT16 count = OI_ChanMan_GetTableSize();
        for (OI_UINT16 i = 0; table && i < count; ++i) {
            const OI_L2CAP_CHANNEL& c = table[i];
            // The channel itself is already in the table, so it is left out of the comparison.
            if (&c == channel || !isConnectionKind(&c)) continue;
            if (std::memcmp(&c.conn->peerAddress, &channel->conn->peerAddress, sizeof(BD_ADDR)) != 0) continue;
            // Only another channel to the same peer with a finite time-out can object. If it uses
            // 100 and the caller wants 200, the call fails; if both want 100, it goes on. Failing
            // here leaves this channel's link time-out, MTU and flush time-out unwritten.
            if (OI_L2CAP_HasFiniteFlushTimeout(&c) && c.conn->flushTimeout != wanted) {
                OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                                  "OI_L2CAP_Accept: conflicting flush timeout, cannot accept connection");
                return OI_STATUS_INVALID_PARAMETERS;
            }
        }
    }
    // A link time-out of 0 means the caller has no wish of its own, and is stored as 0xFFFE.
    channel->conn->linkTimeout = params->linkTimeout == 0 ? 0xFFFE : params->linkTimeout;
    channel->conn->inMtu = params->inMtu;
    channel->conn->flushTimeout = params->flushTimeout;
    return OI_OK;
}

// The caller's mode and parameter block, and its FCS flag.
OI_STATUS initMode(OI_L2CAP_CHANNEL* channel, const OI_L2CAP_CONNECT_PARAMS* params) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    // Without a parameter block the engine parameters are all zero, which also clears whatever an
    // earlier call left in the channel.
    conn->ertmParams = params && params->ertmParams ? *params->ertmParams : OI_L2CAP_ERTM_PARAMS{};
    conn->fcs = params ? params->fcs : 0;
    // Without params the channel starts in mode 0, basic, and the mode is not mandatory.
    return BT_L2CAP_Flow_InitChannel(channel, params ? params->mode : 0,
                                     params && params->modeMandatory ? TRUE : FALSE);
}

// The owner's callbacks and policy, its queue latency and mode.
OI_STATUS takeOwner(OI_L2CAP_CHANNEL* channel, OI_L2CAP_CONNECT_CFM connectCfm, OI_L2CAP_DISCONNECT_IND disconnectInd,
                    OI_L2CAP_RECV_DATA_IND recvDataInd, const OI_CONNECT_POLICY* policy,
                    const OI_L2CAP_CONNECT_PARAMS* params) {
    channel->conn->connectCfm = connectCfm;
    channel->conn->disconnectInd = disconnectInd;
    channel->recvDataInd = recvDataInd;
    channel->policy = policy;
    // A latency of 0 keeps the value the channel already has. registerQueue passes txLatency on to
    // the queue, so takeOwner has to run before it.
    if (params && params->latency) channel->txLatency = params->latency;
    return initMode(channel, params);
}

// The channel's transmit queue: the caller's limit and priority (4 and 5 without), its latency.
OI_STATUS registerQueue(OI_L2CAP_CHANNEL* channel, const OI_L2CAP_CONNECT_PARAMS* params) {
    // A zero in either field counts as not given, so a caller cannot ask for a limit or priority
    // of 0 and gets 4 or 5 instead.
    const OI_UINT8 maxPackets = params && params->maxPackets ? params->maxPackets : 4;
    const OI_UINT8 priority = params && params->priority ? params->priority : 5;
    L2CAP_TX_QUEUE* queue = nullptr;
    OI_STATUS s = BT_L2CAP_Queue_Register(channel->cid, maxPackets, priority, nullptr, &queue, channel->txLatency);
    if (OI_SUCCESS(s)) channel->txQueue = queue;
    return s;
}

// Runs from the dispatcher after a write that finished at once. The argument carries the CID and
// not the channel pointer, so a channel that has gone by then is simply not found. The type read
// here must match the OI_UINT16 that OI_L2CAP_WriteMBUF stored.
void completeWriteDeferred(OI_DISPATCH_ARG* arg) { OI_L2CAP_CompleteWrite(Dispatch_GetArg(arg, OI_UINT16)); }

// Refuses an incoming channel after a failing accept: the caller hears the failure from the
// call itself, so the owner's callbacks are taken off first.
void refuseQuietly(OI_L2CAP_CHANNEL* channel, OI_STATUS status) {
    channel->conn->connectCfm = nullptr;
    channel->conn->disconnectInd = nullptr;
    channel->recvDataInd = nullptr;
    // With securityFailed FALSE the peer is told result 4, and the channel is closed. The caller
    // must not use the channel after this.
    OI_ConnectMan_CompleteIncoming(channel, status, FALSE);
}

}  // namespace

// Checks a caller's parameters without changing anything. A null block is valid, because the setup
// code then falls back on its defaults. OI_L2CAP_Connect calls this before it allocates a channel
// and OI_L2CAP_Accept before it touches the waiting one, so a refusal needs no undoing.
OI_STATUS OI_L2CAP_ValidateConnectParams(const OI_L2CAP_CONNECT_PARAMS* params) {
    if (!params) return OI_OK;
    if (params->inMtu < kMinInMtu) return OI_L2CAP_INVALID_MTU;
    if (params->inMtu > OI_L2CAP_CommonMaxMtu()) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_NO_RESOURCES,
                     "Could not validate connect parameters: no resources, max %d, in %d", OI_L2CAP_CommonMaxMtu(),
                     params->inMtu);
        return OI_STATUS_NO_RESOURCES;
    }
    // Accepted flush time-outs are 0 to 1279 and 65535. So 1279 passes, while 1280 and 65534 are
    // refused.
    if (params->flushTimeout >= 1280 && params->flushTimeout <= 65534) return OI_L2CAP_INVALID_FLUSHTO;
    return OI_OK;
}

// Starts an outgoing channel and returns before it is connected. OI_OK means only that the link
// has been asked for; the rest runs through OI_ConnectMan_AclConnectCfm, the policy check and the
// connect request. A failure on the way frees the channel again. The CID is written before the
// last checks, so the caller must go by the returned status and not by the value in *cid.
OI_STATUS OI_L2CAP_Connect(OI_L2CAP_CONNECT_CFM connectCfm, OI_L2CAP_DISCONNECT_IND disconnectInd,
                           OI_L2CAP_RECV_DATA_IND recvDataInd, OI_UINT16 psm, const BD_ADDR* addr,
                           const OI_L2CAP_CONNECT_PARAMS* params, OI_UINT16* cid, const OI_CONNECT_POLICY* policy) {
    OI_DBGPRINT(OI_MODULE_L2CAP, "OI_L2CAP_Connect %: psm 0x%x", addr, psm);
    // A PSM must be odd and have bit 0x0100 clear: 0x0001 and 0x1001 pass, 0x0002 and 0x0101 do
    // not.
    if (!connectCfm || !disconnectInd || !recvDataInd || !policy || !cid || !addr || (psm & 0x0001) == 0 ||
        (psm & 0x0100) != 0) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_STATUS s = OI_L2CAP_ValidateConnectParams(params);
    if (!OI_SUCCESS(s)) return s;
    OI_L2CAP_CHANNEL* channel = nullptr;
    s = OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &channel, FALSE);
    if (!OI_SUCCESS(s)) return s;
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    conn->incoming = 0;
    conn->peerAddress = *addr;
    channel->psm = psm;
    conn->state = L2CAP_STATE_IDLE;
    s = takeOwner(channel, connectCfm, disconnectInd, recvDataInd, policy, params);
    if (OI_SUCCESS(s)) s = registerQueue(channel, params);
    if (!OI_SUCCESS(s)) {
        OI_ChanMan_FreeChannel(channel);
        return s;
    }
    *cid = channel->cid;
    if (params) {
        s = handleChannelParamConflicts(channel, params);
        if (!OI_SUCCESS(s)) {
            OI_ChanMan_FreeChannel(channel);
            return s;
        }
    }
    // Given params have already been checked against this maximum, so the limit matters mainly for
    // the channel's own MTU when params is null.
    conn->inMtu = OI_MIN(conn->inMtu, OI_L2CAP_CommonMaxMtu());
    // Step 1 means waiting for the link. It is set before the link is requested because
    // OI_ConnectMan_AclConnectCfm recognises a waiting channel by this step, the idle state, the
    // missing link and the peer address.
    conn->setupStep = 1;
    s = OI_DEVMGR_CreateConnection(OI_ConnectMan_AclConnectCfm, addr);
    if (!OI_SUCCESS(s)) {
        OI_ChanMan_FreeChannel(channel);
        return s;
    }
    return OI_OK;
}

// Takes the result of a link request made by OI_L2CAP_Connect or by the retry in
// OI_ChanMan_LinkDisconnected. The confirmation carries only an address, so the table is searched,
// and each call serves one waiting channel. When two channels wait for the same peer, the one
// earlier in the table is served first.
void OI_ConnectMan_AclConnectCfm(OI_STATUS status, const BD_ADDR* addr, OI_HCI_CONNECTION* link) {
    // The first channel to this device still waiting for its link.
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
    const OI_UINT16 count = OI_ChanMan_GetTableSize();
    for (OI_UINT16 i = 0; table && i < count && !channel; ++i) {
        OI_L2CAP_CHANNEL* c = &table[i];
        if (isConnectionKind(c) && c->conn->state == L2CAP_STATE_IDLE && c->conn->setupStep == 1 && !c->conn->link &&
            std::memcmp(&c->conn->peerAddress, addr, sizeof(BD_ADDR)) == 0) {
            channel = c;
        }
    }
    if (!channel) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "no waiting channel found for completed ACL link %: with %!", addr,
                     status);
        // Nobody is waiting any more, so a link that did come up is taken down again instead of
        // being left without a user.
        if (status == OI_OK && link) OI_LP_DisconnectReq(link, 0x13);
        return;
    }
    // A null link counts as failure even with an OI_OK status, and is then reported as
    // OI_STATUS_NOT_CONNECTED.
    if (status != OI_OK || !link) {
        OI_ChanMan_CloseChannel(channel, status != OI_OK ? status : OI_STATUS_NOT_CONNECTED);
        return;
    }
    channel->conn->link = link;
    L2CAP_LINK_INFO* info = Sar_LinkInfo(link);
    // The peer is asked for its extended features once per link. The flag records that the
    // question was sent, not that it was answered, so a later channel on the same link goes
    // straight to the policy check.
    if (!info || info->infoRequested) {
        OI_ConnectMan_EnforcePolicy(channel);
        return;
    }
    info->infoRequested = 1;
    OI_STATUS s = AllocCommandTracker(infoResponseCallback, 1, addr, 2);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Could not ask device for extended features, result is %!", s);
        OI_ChanMan_CloseChannel(channel, s);
    }
}

// Starts the policy check of an outgoing channel, setup step 2. The result comes back through
// OI_ConnectMan_PolicyCB; if the check cannot even be started, the channel is closed with that
// status.
void OI_ConnectMan_EnforcePolicy(OI_L2CAP_CHANNEL* channel) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    conn->setupStep = 2;
    OI_POLICY_HANDLE handle = 0;
    OI_STATUS s = OI_POLICYMGR_NewConnection(OI_ConnectMan_PolicyCB, &conn->peerAddress,
                                             static_cast<const OI_CONNECT_POLICY*>(channel->policy), &handle, FALSE);
    if (!OI_SUCCESS(s)) {
        OI_ChanMan_CloseChannel(channel, s);
        return;
    }
    // OI_ConnectMan_PolicyCB finds the channel by this handle alone, so it has to be stored before
    // the result can be matched to the channel.
    channel->policyHandle = handle;
}

// Continues a connection once its policy check is done, for both directions. Handle 0 stands for
// no policy entry and is never looked up. If no channel holds the handle, the result is logged and
// dropped.
void OI_ConnectMan_PolicyCB(OI_POLICY_HANDLE handle, OI_STATUS status, OI_BOOL securityFailed) {
    OI_L2CAP_CHANNEL* channel = handle ? OI_ChanMan_GetChannelByPolicy(handle) : nullptr;
    if (!channel || !isConnectionKind(channel)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Channel not found in PolicyCB!");
        return;
    }
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Policy enforcement failed %! - cid 0x%x, handle %d securityFailed %d",
                     status, channel->cid, handle, securityFailed);
    }
    // An incoming channel goes on with success and failure alike, because the peer is waiting for
    // a response in both cases. An outgoing one has not sent its request yet on this path, so a
    // failure just closes it.
    if (channel->conn->incoming) {
        OI_ConnectMan_CompleteIncoming(channel, status, securityFailed);
    } else if (status != OI_OK) {
        OI_ChanMan_CloseChannel(channel, status);
    } else {
        OI_ConnectMan_SendConnectReq(channel, OI_OK);
    }
}

// Gives the owner's answer to an incoming request that is waiting in L2CAP_STATE_WAIT_ACCEPT.
// Errors found before the owner is taken over leave the channel waiting, so the call can be
// repeated with corrected arguments. Later errors refuse the peer and close the channel, and are
// reported by the return value alone.
OI_STATUS OI_L2CAP_Accept(OI_L2CAP_CONNECT_CFM connectCfm, OI_L2CAP_DISCONNECT_IND disconnectInd,
                          OI_L2CAP_RECV_DATA_IND recvDataInd, OI_UINT16 cid, const OI_L2CAP_CONNECT_PARAMS* params,
                          OI_UINT8 accept, const OI_CONNECT_POLICY* policy) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_STATUS s = OI_ChanMan_GetChannel(cid, &channel);
    if (OI_SUCCESS(s) && channel->kind != L2CAP_CHANNEL_CONNECTION) s = OI_STATUS_CID_NOT_FOUND;
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "OI_ChanMan_GetChannel failed: %!", s);
        return s;
    }
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    if (conn->state != L2CAP_STATE_WAIT_ACCEPT) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_INVALID_STATE, "Invalid State: %d", conn->state);
        return OI_STATUS_INVALID_STATE;
    }
    // Any value other than 1 refuses the request. The call itself then returns OI_OK, since the
    // refusal is what the caller asked for, and the remaining arguments are not checked.
    if (accept != 1) {
        OI_ConnectMan_CompleteIncoming(channel, OI_L2CAP_ACCEPT_RESPOND_REJECT, FALSE);
        return OI_OK;
    }
    if (!connectCfm || !disconnectInd || !recvDataInd || !policy) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    s = OI_L2CAP_ValidateConnectParams(params);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Invalid Connect Params: %!", s);
        return s;
    }
    s = takeOwner(channel, connectCfm, disconnectInd, recvDataInd, policy, params);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Flow init failed with %!, rejecting connection", s);
        refuseQuietly(channel, s);
        return s;
    }
    s = registerQueue(channel, params);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Queue register failed with %!, rejecting connection", s);
        refuseQuietly(channel, s);
        return s;
    }
    if (params) {
        s = handleChannelParamConflicts(channel, params);
        if (!OI_SUCCESS(s)) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, s, "handleChannelParamConflicts failed: %!", s);
            refuseQuietly(channel, s);
            return s;
        }
    }
    conn->inMtu = OI_MIN(conn->inMtu, OI_L2CAP_CommonMaxMtu());
    // Authentication may take a while, so the peer first gets a response with result 1, connection
    // pending. The final response follows from OI_ConnectMan_CompleteIncoming and uses the same
    // peerRequestId, by which the peer matches both to its request.
    if (OI_SECMGR_AuthenticationPending(conn->link, policy->serviceUuid)) {
        s = SignalMan_SendCommand("aaaa", L2CAP_SIG_CONNECT_RSP, nullptr, conn->link, conn->peerRequestId,
                                  channel->cid, conn->remoteCid, 1u, 1u);
        if (!OI_SUCCESS(s)) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Sending Pending response failed %!", s);
            refuseQuietly(channel, s);
            return s;
        }
    }
    OI_POLICY_HANDLE handle = 0;
    s = OI_POLICYMGR_NewConnection(OI_ConnectMan_PolicyCB, &conn->peerAddress, policy, &handle, TRUE);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Policy Mgr for new connection failed %!", s);
        refuseQuietly(channel, s);
        return s;
    }
    channel->policyHandle = handle;
    conn->setupStep = 2;
    return OI_OK;
}

// Sends the final connect response for an incoming channel. On success, configuration starts. On
// failure the peer gets a refusal and the channel is closed, so callers must not touch it after
// passing a bad status.
void OI_ConnectMan_CompleteIncoming(OI_L2CAP_CHANNEL* channel, OI_STATUS status, OI_BOOL securityFailed) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    if (status == OI_OK) {
        conn->setupStep = 3;
        OI_STATUS s = SignalMan_SendCommand("aaaa", L2CAP_SIG_CONNECT_RSP, nullptr, conn->link, conn->peerRequestId,
                                            channel->cid, conn->remoteCid, 0u, 0u);
        if (OI_SUCCESS(s)) {
            OI_ConnectMan_StartConfig(channel);
            // Our own request waits one tick for the peer's to come first.
            s = OI_Dispatch_SetFuncTimeout(conn->configTimer, 1);
            if (!OI_SUCCESS(s)) OI_LOG_ERROR(OI_MODULE_L2CAP, s, "OI_Dispatch_SetFuncTimeout failed %!", s);
            return;
        }
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Failed to complete incoming connection %!", s);
        // The success response could not be sent, so the code falls through to the refusal below,
        // which then reports result 4 and not a security failure.
        status = s;
        securityFailed = FALSE;
    }
    OI_UINT16 result;
    if (securityFailed == 1) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Incoming connection security failed");
        // Result 3 tells the peer that security blocked the connection, and result 4 that
        // resources are lacking. Every failure other than security is sent as 4; the actual status
        // appears only in the log.
        result = 3;
    } else {
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Incoming connection refused: %!", status);
        result = 4;
    }
    // The refusal names 0 as our CID, since the peer gets no channel it could address.
    OI_STATUS s = SignalMan_SendCommand("aaaa", L2CAP_SIG_CONNECT_RSP, nullptr, conn->link, conn->peerRequestId, 0u,
                                        conn->remoteCid, static_cast<unsigned>(result), 0u);
    if (!OI_SUCCESS(s)) OI_LOG_ERROR(OI_MODULE_L2CAP, s, "SignalMan_ConnectRsp failed %!", s);
    // The channel closes even when the refusal could not be sent. Its status is built from the
    // result, so a security failure closes it with OI_L2CAP_CONNECT_BASE + 3.
    OI_ChanMan_CloseChannel(channel, static_cast<OI_STATUS>(OI_L2CAP_CONNECT_BASE + result));
}

// Asks the peer to close an open channel; OI_OK does not mean it is closed yet. The kind is tested
// before conn is read, because fixed channels keep their data elsewhere. Channels still connecting
// or in first configuration are refused with OI_STATUS_INVALID_STATE.
OI_STATUS OI_L2CAP_Disconnect(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(cid, &channel)) || channel->kind == L2CAP_CHANNEL_FREE ||
        channel->kind == L2CAP_CHANNEL_GROUP) {
        return OI_STATUS_CID_NOT_FOUND;
    }
    if (channel->kind == L2CAP_CHANNEL_FIXED) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Can't disconnect fixed of Fennix channels using the signal manager.");
        return OI_STATUS_INVALID_CID;
    }
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    // Repeating the call while a disconnect is under way does no harm and sends no second request.
    if (conn->disconnectPending) return OI_OK;
    if (conn->state != L2CAP_STATE_OPEN && conn->state != L2CAP_STATE_RECONFIG) return OI_STATUS_INVALID_STATE;
    if (channel->kind == L2CAP_CHANNEL_COMPANION) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Fennix got messed up");
        OI_StackDump(5006);
        return TS_HandleChannelForceDisconnect(conn->link);
    }
    BT_L2CAP_Queue_Expedite(cid);
    return OI_ConnectMan_SendDisconnectReq(channel, OI_L2CAP_DISCONNECT_LOCAL_REQUEST);
}

// Hands one buffer to the writer that fits the channel's kind and mode. OI_STATUS_SEND_COMPLETE is
// returned only to a synchronous caller, and no callback is stored then. Any other caller gets
// OI_OK and hears of completion through the callback. The link matters only for fixed channels,
// which have no connection of their own to take it from.
OI_STATUS OI_L2CAP_WriteMBUF(OI_L2CAP_WRITE_CFM callback, OI_UINT16 cid, OI_HCI_CONNECTION* link, OI_MBUF* mbuf,
                             OI_BOOL synchronous) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_STATUS s = OI_ChanMan_GetChannel(cid, &channel);
    if (!OI_SUCCESS(s)) return s;
    if (!mbuf) return OI_STATUS_INVALID_PARAMETERS;
    // This range test relies on the group, fixed and both connection kinds being numbered between
    // these two values.
    if (channel->kind < L2CAP_CHANNEL_GROUP || channel->kind > L2CAP_CHANNEL_COMPANION) return OI_STATUS_INTERNAL_ERROR;
    const OI_UINT16 length = OI_MBUF_NumBytes(mbuf);
    if (isConnectionKind(channel)) {
        const OI_UINT8 state = channel->conn->state;
        if (state != L2CAP_STATE_CONFIG && state != L2CAP_STATE_OPEN && state != L2CAP_STATE_RECONFIG) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "OI_L2CAP_WriteMBUF, channel is not OPEN (%d)", state);
            return OI_STATUS_CID_NOT_FOUND;
        }
    }
    // A stored callback is what marks a write as pending. A write made without one leaves no mark,
    // so it does not hold up the next.
    if (channel->pendingWriteCb) return OI_STATUS_WRITE_IN_PROGRESS;
    if (channel->kind == L2CAP_CHANNEL_FIXED) {
        if (!link) return OI_STATUS_INVALID_PARAMETERS;
        s = OI_ConnectMan_FixedWriteMBUF(link, cid, mbuf);
    } else if (channel->kind == L2CAP_CHANNEL_GROUP) {
        // No group channel is ever made.
        return OI_STATUS_NOT_IMPLEMENTED;
    } else if (channel->conn->mode == 3) {
        s = OI_ConnectMan_ErtmWriteMBUF(channel, mbuf);
    } else if (channel->conn->mode == 5) {
        s = LE_L2CAP_FragmentWriteMBUF(channel, mbuf);
    } else {
        s = OI_ConnectMan_WriteMBUF(channel, mbuf);
    }
    if (s == OI_STATUS_SEND_COMPLETE && synchronous) return OI_STATUS_SEND_COMPLETE;
    if (s == OI_STATUS_SEND_COMPLETE || s == OI_OK) {
        if (callback) {
            channel->pendingWriteCb = reinterpret_cast<void*>(callback);
            channel->pendingWriteBuffer = mbuf;
            channel->pendingWriteLength = length;
        }
        // The data is already gone, but completion is left to the dispatcher so that the callback
        // does not run inside this call. It is scheduled even without a callback, because
        // OI_L2CAP_Write passes none and stores its own after this function returns.
        if (s == OI_STATUS_SEND_COMPLETE) {
            OI_DISPATCH_ARG arg;
            Dispatch_SetArg(arg, cid);
            OI_Dispatch_RegisterFunc(completeWriteDeferred, &arg, nullptr);
        }
        return OI_OK;
    }
    channel->pendingWriteCb = nullptr;
    return s;
}

// Writes a plain byte buffer by wrapping it in an mbuf. An address is needed only for fixed
// channels, to choose the link; for a connected channel it may be null.
OI_STATUS OI_L2CAP_Write(OI_L2CAP_WRITE_CFM callback, OI_UINT16 cid, const BD_ADDR* addr, const OI_BYTE* data,
                         OI_UINT16 length) {
    if (!callback || !data || length == 0) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_HCI_CONNECTION* link = nullptr;
    if (addr) {
        link = OI_HCI_AclConnectionFromAddr(addr);
        if (!link) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid address.");
            return OI_STATUS_NOT_CONNECTED;
        }
    }
    OI_MBUF* mbuf = OI_MBUF_Wrap(data, length, MBUF_KEEP);
    if (!mbuf) return OI_STATUS_OUT_OF_MEMORY;
    // No callback is passed, because OI_L2CAP_WriteMBUF would record the mbuf as the pending
    // buffer, and that wrapper is freed on the next line. The code below records the caller's own
    // pointer instead, so that is what the callback hands back.
    OI_STATUS s = OI_L2CAP_WriteMBUF(nullptr, cid, link, mbuf, FALSE);
    OI_MBUF_Free(mbuf);
    if (OI_SUCCESS(s)) {
        OI_L2CAP_CHANNEL* channel = nullptr;
        if (OI_SUCCESS(OI_ChanMan_GetChannel(cid, &channel))) {
            channel->pendingWriteCb = reinterpret_cast<void*>(callback);
            channel->pendingWriteBuffer = const_cast<OI_BYTE*>(data);
            channel->pendingWriteLength = length;
        }
    }
    return s;
}

// Reports the pending write as done. It does nothing if the channel is gone or the write was
// cancelled or already reported, so a late or repeated call is harmless.
void OI_L2CAP_CompleteWrite(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(cid, &channel)) || !channel->pendingWriteCb) return;
    auto callback = reinterpret_cast<OI_L2CAP_WRITE_CFM>(channel->pendingWriteCb);
    void* buffer = channel->pendingWriteBuffer;
    const OI_UINT16 length = channel->pendingWriteLength;
    // The slot is emptied before the callback runs, so the owner can start its next write from
    // there. Otherwise that write would be answered with OI_STATUS_WRITE_IN_PROGRESS. The callback
    // may also close the channel, which is why nothing reads it afterwards.
    channel->pendingWriteCb = nullptr;
    channel->pendingWriteBuffer = nullptr;
    channel->pendingWriteLength = 0;
    channel->bytesSent += length;
    callback(cid, buffer, length, OI_OK);
}

// Forgets the pending callback without calling it. Data already handed to the transmit side is not
// recalled here; only the report of its completion is dropped.
void OI_L2CAP_CancelWrite(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(cid, &channel))) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid CID %d", cid);
        return;
    }
    channel->pendingWriteCb = nullptr;
    channel->pendingWriteBuffer = nullptr;
    channel->pendingWriteLength = 0;
}

OI_STATUS OI_L2CAP_RegisterFlushCallback(OI_UINT16 cid, OI_L2CAP_FLUSH_OCCURRED_CB callback) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(cid, &channel))) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid CID %d", cid);
        return OI_STATUS_INVALID_CID;
    }
    // A channel has one flush callback. Registering over an existing one is captured as an
    // assertion, and the new callback still takes its place.
    if (channel->flushOccurredCb) OI_AssertCapture();
    channel->flushOccurredCb = callback;
    return OI_OK;
}

OI_STATUS OI_L2CAP_SetDisconnectIndCallback(OI_UINT16 cid, OI_L2CAP_DISCONNECT_IND disconnectInd) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_STATUS s = OI_ChanMan_GetChannel(cid, &channel);
    if (OI_SUCCESS(s) && !isConnectionKind(channel)) s = OI_STATUS_CID_NOT_FOUND;
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "GetChannel with cid %d failed with status %!", cid, s);
        return s;
    }
    channel->conn->disconnectInd = disconnectInd;
    return OI_OK;
}

// Sets the mode of an existing channel, with the flag saying whether that mode is mandatory. Only
// basic (0) and enhanced retransmission (3) can be chosen here; 1, 2, 4 and 5 give
// OI_L2CAP_INVALID_FLOW_CONTROL. Choosing basic also clears the channel's FCS setting.
OI_STATUS OI_L2CAP_ConfigureChannelMode(OI_L2CAP_CHANNEL* channel, OI_UINT8 mode, OI_UINT8 flag) {
    if (!channel || !isConnectionKind(channel) || !channel->conn) return OI_STATUS_INVALID_PARAMETERS;
    if (mode != L2CAP_FLOW_MODE_BASIC && mode != L2CAP_FLOW_MODE_E_RETRANSMIT) return OI_L2CAP_INVALID_FLOW_CONTROL;
    if (mode == L2CAP_FLOW_MODE_BASIC) channel->conn->fcs = 0;
    return BT_L2CAP_Flow_InitChannel(channel, mode, flag ? TRUE : FALSE);
}

// Turns the timers of the retransmission engine on or off for one channel. The channel must
// already be in mode 3, or the call fails with OI_STATUS_INVALID_STATE.
OI_STATUS OI_L2CAP_SetErtmFlag(OI_UINT16 cid, OI_UINT8 value) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_STATUS s = OI_ChanMan_GetChannel(cid, &channel);
    if (!OI_SUCCESS(s)) return s;
    if (!isConnectionKind(channel) || channel->conn->mode != L2CAP_FLOW_MODE_E_RETRANSMIT)
        return OI_STATUS_INVALID_STATE;
    return BT_L2CAP_Ertm_EnableTimers(cid, value ? TRUE : FALSE);
}

OI_STATUS OI_L2CAP_UpdateSupervisionTimeout(OI_HCI_CONNECTION* link) {
    if (!link || !OI_HCI_IsAclConnection(link)) return OI_STATUS_INVALID_PARAMETERS;
    return OI_ConnectMan_UpdateLinkSupervisionTimeout(link);
}

OI_STATUS OI_L2CAP_ResizeRxBuffer(OI_HCI_CONNECTION* link) {
    return link ? OI_Sar_SetMTU(link) : OI_STATUS_INVALID_PARAMETERS;
}

// Cleans up after a lost link. Fixed channels stay and lose only the packets queued for this link.
// Connected channels on it are closed, except one whose connect request was still unanswered,
// which may get a second link.
void OI_ChanMan_LinkDisconnected(OI_HCI_CONNECTION* link, OI_STATUS reason) {
    // Channels closed because of a lost link must not report success, so an OI_OK reason is
    // replaced.
    if (reason == OI_OK) reason = OI_L2CAP_DISCONNECT_LOWER_LAYER;
    OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
    const OI_UINT16 count = OI_ChanMan_GetTableSize();
    for (OI_UINT16 i = 0; table && i < count; ++i) {
        OI_L2CAP_CHANNEL* c = &table[i];
        if (c->kind == L2CAP_CHANNEL_FIXED) BT_L2CAP_Queue_PurgeLink(c->cid, link);
        if (!isConnectionKind(c) || c->conn->link != link) continue;
        BT_L2CAP_Queue_PurgeLink(c->cid, link);
        OI_L2CAP_CONNECTION_INFO* conn = c->conn;
        // The retry needs a request sent but not answered, no earlier retry, and a link that is
        // not LE. The counter in relinkAttempts limits it to one, so a peer that keeps dropping
        // the link cannot cause an endless loop.
        if (conn->state != L2CAP_STATE_WAIT_CONNECT_RSP || conn->relinkAttempts != 0 || OI_HCI_IsLeConnection(link)) {
            OI_ChanMan_CloseChannel(c, reason);
            continue;
        }
        // The request was lost with the link: one new link, then the request again.
        conn->relinkAttempts += 1;
        // From here the channel is put back to where OI_L2CAP_Connect left it. Timers and the old
        // policy entry go first, so nothing from the lost attempt can act on the new one. Idle
        // state, step 1 and a null link are what OI_ConnectMan_AclConnectCfm searches for, so they
        // must be set before the new link is requested.
        OI_SignalMan_StopTimer(c);
        if (conn->configTimer) OI_Dispatch_CancelFunc(conn->configTimer);
        conn->configTimer = 0;
        if (c->policyHandle) OI_POLICYMGR_Disconnect(c->policyHandle);
        c->policyHandle = 0;
        conn->state = L2CAP_STATE_IDLE;
        conn->setupStep = 1;
        conn->requestId = 0;
        conn->link = nullptr;
        if (!OI_SUCCESS(OI_DEVMGR_CreateConnection(OI_ConnectMan_AclConnectCfm, &conn->peerAddress))) {
            OI_ChanMan_CloseChannel(c, reason);
        } else {
            OI_LP_DisconnectReq(link, 0x13);
        }
    }
    // Signalling state and leftover fragments of the link go last, once each channel has been
    // closed or detached from it.
    SignalMan_LinkDisconnected(link);
    BT_L2CAP_Queue_PurgeFragments(link);
}

// Hooks this module into the device manager's table, through which a lost link reaches
// OI_ChanMan_LinkDisconnected.
void OI_L2CAP_FillNeighbours(OI_DEVMGR_NEIGHBOURS* table) { table->l2capLinkDown = OI_ChanMan_LinkDisconnected; }

void OI_L2CAP_DumpChannels(void) {
    // Indexed by mode, 0 to 4. Mode 5 has no entry, so the printing below tests for less than 5
    // and shows an empty name otherwise.
    static const char* const kModes[] = {"L2CAP basic mode", "L2CAP retransmit mode", "L2CAP flow control mode",
                                         "L2CAP enhanced retransmit mode", "L2CAP streaming mode"};
    OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
    const OI_UINT16 count = OI_ChanMan_GetTableSize();
    if (!table) return;
    OI_Printf("L2CAP data dump:\n");
    OI_UINT16 used = 0;
    for (OI_UINT16 i = 0; i < count; ++i) {
        const OI_L2CAP_CHANNEL& c = table[i];
        if (c.kind == L2CAP_CHANNEL_FREE) continue;
        ++used;
        if (c.kind == L2CAP_CHANNEL_GROUP) {
            OI_Printf("CL cid=0x%x psm=0x%x \n", c.cid, c.psm);
        } else if (c.kind == L2CAP_CHANNEL_FIXED) {
            OI_Printf("FX cid=0x%x mtu=%d flushTO=%d %s\n", c.cid, c.fixed->mtu, c.fixed->flushTimeout,
                      c.fixed->mode < 5 ? kModes[c.fixed->mode] : "");
        } else {
            const OI_L2CAP_CONNECTION_INFO* conn = c.conn;
            OI_Printf("%slocalCID=0x%x remoteCID=0x%x psm=0x%x addr=%: inMTU=%d outMTU=%d outFlushTO=%d linkTO=%d \n",
                      c.kind == L2CAP_CHANNEL_CONNECTION ? "CO " : "FNX", c.cid, conn->remoteCid, c.psm,
                      &conn->peerAddress, conn->inMtu, conn->outMtu, conn->flushTimeout, conn->linkTimeout);
            OI_Printf("  state %d mode %d fcs %d\n", conn->state, conn->mode, conn->fcs);
        }
    }
    OI_Printf("%d channels in use\n", used);
}
