// LE credit-based channels: opening and answering them, the LE signalling they receive, and
// closing them. The LE signalling PDUs go out through the LE host layers' senders.

#include <cstring>

#include "stack/hci/le_host.h"
#include "stack/l2cap/connectman.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/le_flow.h"
#include "stack/l2cap/sar.h"
#include "stack/runtime/debug.h"

namespace {

constexpr OI_UINT8 kLeMaxPackets = 15;
// Priority given to each LE credit-based queue when it is registered, for opened and accepted
// channels alike.
constexpr OI_UINT8 kLePriority = 5;
// Result code 4 of an LE connection response. It is sent when a channel or its queue cannot be set
// up, and when the owner declines without a security reason.
constexpr OI_UINT16 kLeResultNoResources = 4;

// The largest SDU the peer can take: its MTU, and no more than 14 of its K-frames.
OI_UINT16 leOutMtu(OI_UINT16 mtu, OI_UINT16 mps) {
    // Computed in 32 bits, since 65533 * 14 = 917462 would not fit in 16; the minimum with a
    // 16-bit MTU always fits the cast back. An MPS of 23 gives 322 bytes, which with the 2-byte
    // SDU length in front needs at most 15 K-frames, the limit of the queue (kLeMaxPackets).
    const OI_UINT32 byFrames = static_cast<OI_UINT32>(mps) * 14;
    return static_cast<OI_UINT16>(OI_MIN(static_cast<OI_UINT32>(mtu), byFrames));
}

OI_L2CAP_CHANNEL* channelByIdentifier(OI_HCI_CONNECTION* link, OI_UINT8 identifier) {
    // 0 means that no request is outstanding: a channel's requestId goes back to 0 once it opens,
    // so a response carrying 0 must not match such a channel.
    if (identifier == 0) return nullptr;
    OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
    const OI_UINT16 count = OI_ChanMan_GetTableSize();
    for (OI_UINT16 i = 0; table && i < count; ++i) {
        OI_L2CAP_CHANNEL* c = &table[i];
        // The link is compared too, because two links may have requests with the same identifier
        // under way.
        if (c->kind == L2CAP_CHANNEL_CONNECTION && c->conn->link == link && c->conn->requestId == identifier) return c;
    }
    return nullptr;
}

// Answers a request for which there is no channel, either because none was made or because it was
// just freed. MTU, MPS and credits go out as 0.
void refuse(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 sourceCid, OI_UINT16 result) {
    SignalMan_LeChannelConnectionRsp(link, identifier, sourceCid, 0, 0, 0, result);
}

// Gives the channel its transmit queue. A latency of 0 stands for no wish and becomes
// L2CAP_NO_LATENCY; txQueue is written only when the registration succeeded.
OI_STATUS registerLeQueue(OI_L2CAP_CHANNEL* channel, OI_UINT32 latency) {
    L2CAP_TX_QUEUE* queue = nullptr;
    OI_STATUS s = BT_L2CAP_Queue_Register(channel->cid, kLeMaxPackets, kLePriority, nullptr, &queue,
                                          latency ? latency : L2CAP_NO_LATENCY);
    if (OI_SUCCESS(s)) channel->txQueue = queue;
    return s;
}

}  // namespace

// Checks the parameters we are about to announce, for both opening and accepting. The order fixes
// the status returned: an MTU above the common maximum is a lack of resources, an MTU below the
// MPS (100 against 120, say) an invalid parameter, and the range check comes last, so that 22 for
// both still fails there.
OI_STATUS LE_L2CAP_ValidateConnectParams(const LE_L2CAP_CONNECT_PARAMS* params) {
    if (!params) return OI_STATUS_INVALID_PARAMETERS;
    if (params->mtu > OI_L2CAP_CommonMaxMtu()) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_NO_RESOURCES, "Could not validate connect parameters: no resources");
        return OI_STATUS_NO_RESOURCES;
    }
    if (params->mtu < params->mps) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_INVALID_PARAMETERS,
                     "MTU must be equal or greater than MPS (MPS=%d, MTU=%d)\n", params->mps, params->mtu);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // What we announce must be what the Core allows a peer to accept.
    return LE_L2CAP_CheckMtuMps(params->mtu, params->mps);
}

// Opens a channel from our side: allocates it, sets up the local half, sends the request and
// starts the response timer. OI_OK means only that the request went out; the outcome arrives later
// through connectCfm, from RecvLeConnectRsp. The queue and the remote half are set up there, once
// the peer's values are known.
OI_STATUS LE_L2CAP_Connect(OI_L2CAP_CONNECT_CFM connectCfm, OI_L2CAP_DISCONNECT_IND disconnectInd,
                           OI_L2CAP_RECV_DATA_IND recvDataInd, OI_UINT16 lePsm, OI_HCI_CONNECTION* link,
                           const LE_L2CAP_CONNECT_PARAMS* params, OI_UINT16* cid) {
    if (!connectCfm || !disconnectInd || !recvDataInd || !cid || lePsm < 1 || lePsm > 255) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (!OI_HCI_IsLeConnection(link)) return OI_STATUS_INVALID_HANDLE;
    // Also rejects null params, which the lines below read without a check.
    OI_STATUS s = LE_L2CAP_ValidateConnectParams(params);
    if (!OI_SUCCESS(s)) return s;
    OI_L2CAP_CHANNEL* channel = nullptr;
    s = OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &channel, TRUE);
    if (!OI_SUCCESS(s)) return s;
    *cid = channel->cid;
    // *cid is already written at this point, so after a later failure it names a channel that has
    // been freed. The caller may use it only when the call returns OI_OK.
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    conn->incoming = 0;
    conn->link = link;
    std::memcpy(conn->peerAddress.addr, link->le.leAddress + 1, sizeof(BD_ADDR));
    channel->psm = lePsm;
    conn->connectCfm = connectCfm;
    conn->disconnectInd = disconnectInd;
    channel->recvDataInd = recvDataInd;
    conn->fcs = 0;
    conn->inMtu = OI_MIN(params->mtu, OI_L2CAP_CommonMaxMtu());
    s = BT_L2CAP_Flow_InitChannel(channel, L2CAP_FLOW_MODE_LECREDIT, FALSE);
    // txParams.mps holds the MPS we announce, and rxParams.mps the one the peer announced.
    // SendConnectRsp and resumePending read it back from here when they build their PDUs.
    conn->txParams.mps = params->mps;
    if (OI_SUCCESS(s)) s = LE_L2CAP_InitLocalParams(channel, params->initialCredits, params->creditBatch);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "LE_L2CAP_InitLocalParams returned %!. Failed to initiate parameters. Aborting.\n",
                     s);
        OI_ChanMan_FreeChannel(channel);
        return s;
    }
    // State and identifier are stored before the request is sent, because RecvLeConnectRsp finds
    // the channel by the identifier and accepts the answer only in this state.
    conn->state = L2CAP_STATE_WAIT_CONNECT_RSP;
    conn->setupStep = 1;
    conn->requestId = OI_SignalMan_NextIdentifier();
    s = LE_SIGNALMAN_SendLeChannelConnectionReq(link, conn->requestId, lePsm, channel->cid, conn->inMtu,
                                                params->mps, params->initialCredits);
    if (!OI_SUCCESS(s)) {
        // Nobody but the caller knows the channel: it hears the failure from the call.
        OI_ChanMan_FreeChannel(channel);
        return s;
    }
    // A peer that never answers ends the channel as on BR/EDR (559).
    OI_SignalMan_StartTimer(channel, OI_L2CAP_Config()->rtxTicks);
    return OI_OK;
}

// Handles a peer's request to open a channel. The request is checked, a channel is allocated with
// the peer's half filled in, and the handler for the LE_PSM is told; the answer to the peer is
// then sent by LE_L2CAP_Accept. Each failure before that point answers with a refusal and leaves
// no channel behind.
void LE_ConnectMan_RecvConnectReq(OI_HCI_CONNECTION* link, OI_UINT16 lePsm, OI_UINT16 sourceCid, OI_UINT16 mtu,
                                  OI_UINT16 mps, OI_UINT16 credits, OI_UINT8 identifier) {
    // LE_PSM, the peer's CID (range and not in use on the link), MTU and MPS, before any channel.
    OI_UINT16 result = 0;
    // The check fills in the result code that goes to the peer, while its return status serves the
    // log.
    OI_STATUS s = LE_ConnectMan_CheckConnectReq(link, lePsm, sourceCid, mtu, mps, &result);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "%! - rejecting connect attempt (result %d)", s, result);
        refuse(link, identifier, sourceCid, result);
        return;
    }
    OI_L2CAP_CHANNEL* channel = nullptr;
    s = OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &channel, TRUE);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_LE_NO_RESOURCES, "%! - rejecting connect attempt due to ailure to allocate channel",
                     OI_L2CAP_LE_NO_RESOURCES);
        refuse(link, identifier, sourceCid, kLeResultNoResources);
        return;
    }
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    channel->psm = lePsm;
    // The first byte of leAddress is skipped here, so peerAddress holds the bare address;
    // lePeerAddress below keeps the leading byte as well.
    std::memcpy(conn->peerAddress.addr, link->le.leAddress + 1, sizeof(BD_ADDR));
    std::memcpy(conn->lePeerAddress, link->le.leAddress, OI_LE_ADDR_SIZE);
    conn->incoming = 1;
    conn->link = link;
    conn->remoteCid = sourceCid;
    // Kept because the response is sent later, from LE_ConnectMan_SendConnectRsp, and must carry
    // the identifier of the request.
    conn->peerRequestId = identifier;
    conn->outMtu = leOutMtu(mtu, mps);
    s = BT_L2CAP_Flow_InitChannel(channel, L2CAP_FLOW_MODE_LECREDIT, FALSE);
    conn->rxParams.mps = mps;
    if (OI_SUCCESS(s)) s = LE_L2CAP_InitRemoteParams(channel, credits);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_LE_NO_RESOURCES,
                     "%! - rejecting connect attempt due to failure to init remote parameters, returned %!(%d), ejecting connection",
                     OI_L2CAP_LE_NO_RESOURCES, s, s);
        OI_ChanMan_FreeChannel(channel);
        refuse(link, identifier, sourceCid, kLeResultNoResources);
        return;
    }
    // Set before the handler is told, so that an LE_L2CAP_Accept made from inside the indication
    // passes its state check.
    conn->state = L2CAP_STATE_WAIT_ACCEPT;
    const OI_UINT16 cid = channel->cid;
    if (!OI_SUCCESS(LE_L2CAP_ConnectInd(conn->lePeerAddress, cid, lePsm))) {
        // No handler took the channel, so it is freed and the peer gets its refusal from here.
        OI_ChanMan_FreeChannel(channel);
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_LE_LE_PSM_NOT_SUPPORTED,
                     "%! - rejecting connect attempt due to failure to find a handler for this channel",
                     OI_L2CAP_LE_LE_PSM_NOT_SUPPORTED);
        refuse(link, identifier, sourceCid, L2CAP_CONNECT_RESULT_PSM_NOT_SUPPORTED);
    }
}

// The owner's answer to an incoming request. The security demands are weighed first, and any
// nonzero result refuses the peer and closes the channel. The return value is then the status of
// sending that refusal, so OI_OK does not by itself mean that the channel is open.
OI_STATUS LE_L2CAP_Accept(OI_L2CAP_CONNECT_CFM connectCfm, OI_L2CAP_DISCONNECT_IND disconnectInd,
                          OI_L2CAP_RECV_DATA_IND recvDataInd, OI_UINT16 cid, const LE_L2CAP_CONNECT_PARAMS* params,
                          OI_UINT8 accept) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_STATUS s = OI_ChanMan_GetChannel(cid, &channel);
    // Fixed and companion channels cannot be accepted; they are reported as if the CID did not
    // exist.
    if (OI_SUCCESS(s) && channel->kind != L2CAP_CHANNEL_CONNECTION) s = OI_STATUS_CID_NOT_FOUND;
    if (!OI_SUCCESS(s)) return s;
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    if (conn->state != L2CAP_STATE_WAIT_ACCEPT) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_INVALID_STATE, "Invalid State: %d", conn->state);
        return OI_STATUS_INVALID_STATE;
    }
    OI_HCI_CONNECTION* link = conn->link;
    const OI_BOOL encrypted = LE_Security_IsEncrypted(link);
    // An authenticated key counts only while the link is encrypted with it.
    const OI_BOOL authenticated = encrypted && LE_Security_HasAuthenticatedKey(link, 0);
    // The owner's own wish, which the security checks below may replace. With
    // requireAuthentication and an unencrypted link the peer gets 8 even if accept is 0; on a link
    // that meets the demand, accept 0 gives 4.
    OI_UINT16 result = accept == 1 ? 0 : kLeResultNoResources;
    if (params && params->requireAuthentication) {
        OI_UINT8 keySize = 16;
        const bool shortKey = encrypted && LE_Security_IsPaired(link) &&
                              OI_SUCCESS(LE_Security_GetKeySize(link, &keySize)) && keySize < 16;
        // The first unmet demand decides: no encryption gives 8, a key shorter than 16 bytes gives
        // 7, a key that is not authenticated gives 5. These are the three results on which
        // RecvLeConnectRsp, in the opposite role, pairs and asks again.
        if (!encrypted) result = 8;
        else if (shortKey) result = 7;
        else if (!authenticated) result = 5;
    } else if (params && params->requireAuthorization) {
        // Result 6 is not among those that make RecvLeConnectRsp pair; there it closes the
        // channel.
        if (!authenticated) result = 6;
        else result = accept != 0 ? 0 : kLeResultNoResources;
    }
    // Refusals leave before the callbacks and parameters are checked, so an owner that declines
    // may pass null for them.
    if (result != 0) return LE_ConnectMan_SendConnectRsp(channel, result);
    if (!connectCfm || !disconnectInd || !recvDataInd) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // A failure here, like the null callbacks above, returns with the state still WAIT_ACCEPT and
    // nothing sent to the peer, so the owner can call again with other values.
    s = LE_L2CAP_ValidateConnectParams(params);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Invalid Connect Params: %!", s);
        return s;
    }
    conn->connectCfm = connectCfm;
    conn->disconnectInd = disconnectInd;
    channel->recvDataInd = recvDataInd;
    conn->fcs = 0;
    conn->inMtu = OI_MIN(params->mtu, OI_L2CAP_CommonMaxMtu());
    s = BT_L2CAP_Flow_InitChannel(channel, L2CAP_FLOW_MODE_LECREDIT, FALSE);
    // Registered after the flow set-up, because BT_L2CAP_Queue_Register picks the LE handling of
    // the queue from the channel's mode at that moment.
    if (OI_SUCCESS(s)) s = registerLeQueue(channel, params->latency);
    if (OI_SUCCESS(s)) {
        conn->txParams.mps = params->mps;
        s = LE_L2CAP_InitLocalParams(channel, params->initialCredits, params->creditBatch);
    }
    if (!OI_SUCCESS(s)) {
        // The peer is told, the caller hears it from the call.
        conn->connectCfm = nullptr;
        conn->disconnectInd = nullptr;
        LE_ConnectMan_SendConnectRsp(channel, kLeResultNoResources);
        return s;
    }
    return LE_ConnectMan_SendConnectRsp(channel, 0);
}

// Sends the response for both outcomes and finishes the channel to match. A nonzero result closes
// it, a response that could not be sent closes it with the send status, and otherwise it becomes
// open and the owner's connectCfm is called. After a nonzero result or an error the caller must
// not touch the channel again.
OI_STATUS LE_ConnectMan_SendConnectRsp(OI_L2CAP_CHANNEL* channel, OI_UINT16 result) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    // The credit field of the PDU is 16 bits wide, so a larger local count is announced as 65535.
    const OI_UINT16 credits = static_cast<OI_UINT16>(OI_MIN(LE_L2CAP_GetLocalCredits(channel), 0xFFFFu));
    OI_STATUS s = SignalMan_LeChannelConnectionRsp(conn->link, conn->peerRequestId, channel->cid, conn->inMtu,
                                                   conn->txParams.mps, result == 0 ? credits : 0, result);
    if (!OI_SUCCESS(s)) OI_LOG_ERROR(OI_MODULE_L2CAP, s, "SignalMan_LeChannelConnectionRsp failed %!", s);
    if (result != 0) {
        // Refused before the owner gave callbacks: nobody is called.
        conn->state = L2CAP_STATE_OPEN;
        // The refusal becomes a status in the LE range: result 5 closes the channel with
        // OI_L2CAP_LE_BASE + 5.
        OI_ChanMan_CloseChannel(channel, static_cast<OI_STATUS>(OI_L2CAP_LE_BASE + result));
        return s;
    }
    if (!OI_SUCCESS(s)) {
        // The peer never heard the answer: the owner hears the failure, once, and the channel goes.
        conn->state = L2CAP_STATE_CONFIG;
        OI_ChanMan_CloseChannel(channel, s);
        return s;
    }
    conn->state = L2CAP_STATE_OPEN;
    // A failed resize does not undo the connection; the owner gets it as the status of connectCfm.
    const OI_STATUS resize = OI_Sar_SetMTU(conn->link);
    if (!OI_SUCCESS(resize)) OI_LOG_ERROR(OI_MODULE_L2CAP, resize, "OI_Sar_SetMTU(%d, %d) failed %!", 0, conn->inMtu, resize);
    if (conn->connectCfm) conn->connectCfm(channel->cid, conn->inMtu, conn->outMtu, resize);
    return s;
}

// Takes the peer's answer to our request. Results 5, 7 and 8 park the channel until pairing ends,
// other nonzero results close it, and 0 completes the remote half and the queue before the owner
// is told.
void RecvLeConnectRsp(OI_HCI_CONNECTION* link, OI_UINT16 destinationCid, OI_UINT16 mtu, OI_UINT16 mps,
                      OI_UINT16 credits, OI_UINT16 result, OI_UINT8 identifier) {
    OI_L2CAP_CHANNEL* channel = channelByIdentifier(link, identifier);
    if (!channel) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "RecvLeConnectRsp, unknown identifier 0x%x, ignoring", identifier);
        return;
    }
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    // Needed because requestId is used again for closing: a connect response carrying the
    // identifier of our disconnect request finds the channel, but must not reopen it.
    if (conn->state != L2CAP_STATE_WAIT_CONNECT_RSP) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "RecvLeConnectRsp, unexpected connect RSP, ignoring");
        return;
    }
    // The request has been answered, so the timer must not end the channel while pairing runs.
    // resumePending starts it again with the repeated request.
    OI_SignalMan_StopTimer(channel);
    if (result == 5 || result == 7 || result == 8) {
        // Not secure enough for the peer: pair, then ask again (the channel stays in state 1).
        L2CAP_LINK_INFO* info = Sar_LinkInfo(link);
        // The link can remember a fixed number of waiting channels; one more than that cannot be
        // resumed later and is closed now.
        if (!info || info->pendingPairingCount >= sizeof(info->pendingPairing) / sizeof(info->pendingPairing[0])) {
            OI_ChanMan_CloseChannel(channel, OI_L2CAP_LE_PENDING_PAIRING_FAILED);
            return;
        }
        // Recorded before pairing starts, so that a result reported during the call already finds
        // this channel in the list.
        info->pendingPairing[info->pendingPairingCount++] = channel->cid;
        OI_DBGPRINT(OI_MODULE_L2CAP, "Start Pairing");
        const OI_STATUS s = LE_Security_StartPairing(link, 1);
        // Pairing that cannot start ends the wait at once: every channel still waiting on the link
        // is closed with this status. If another pairing is under way on the link, they stay in
        // the list until that one ends.
        if (!OI_SUCCESS(s)) LE_L2CAP_SecurityChanged(link, s);
        return;
    }
    if (result != 0) {
        // Limited to 0xFF so that the sum stays within 255 of the base, whatever 16-bit value the
        // peer sent.
        OI_ChanMan_CloseChannel(channel, static_cast<OI_STATUS>(OI_L2CAP_LE_BASE + OI_MIN(result, 0xFFu)));
        return;
    }
    // The peer's CID must be one it may use and not one it already uses with us; its MTU and
    // MPS must be in the Core's range (a zero MPS would never let an SDU out).
    const OI_UINT16 cidResult = OI_ConnectMan_CheckPeerSourceCid(link, destinationCid, TRUE);
    if (cidResult != L2CAP_CONNECT_RESULT_SUCCESS) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "destination CID out of range");
        // Out of range: the owner hears the Core's result for it (9); a CID already in use with us
        // keeps its own status.
        OI_ChanMan_CloseChannel(channel, cidResult == LE_CONNECT_RESULT_INVALID_SOURCE_CID
                                             ? static_cast<OI_STATUS>(LE_CONNECT_RESULT_INVALID_SOURCE_CID)
                                             : OI_L2CAP_LE_SOURCE_CID_ALREADY_REGISTERED);
        return;
    }
    OI_STATUS s = LE_L2CAP_CheckMtuMps(mtu, mps);
    // Stored only after the CID check passed, so remoteCid never takes a value the peer may not
    // use.
    conn->remoteCid = destinationCid;
    if (!OI_SUCCESS(s)) {
        // The peer thinks the channel open: it is closed on its side too.
        LE_SIGNALMAN_SendDisconnectReq(link, OI_SignalMan_NextIdentifier(), channel->cid, destinationCid);
        OI_ChanMan_CloseChannel(channel, s);
        return;
    }
    conn->outMtu = leOutMtu(mtu, mps);
    conn->rxParams.mps = mps;
    s = LE_L2CAP_InitRemoteParams(channel, credits);
    if (!OI_SUCCESS(s)) OI_LOG_ERROR(OI_MODULE_L2CAP, s, "LE_L2CAP_InitRemoteParams returned %d\n", s);
    if (OI_SUCCESS(s)) {
        // A txLatency of 0xFFFFFFFF is handed on as 0, which registerLeQueue turns into
        // L2CAP_NO_LATENCY.
        s = registerLeQueue(channel, channel->txLatency == 0xFFFFFFFF ? 0 : channel->txLatency);
        if (!OI_SUCCESS(s)) OI_LOG_ERROR(OI_MODULE_L2CAP, s, "BT_L2CAP_Queue_Register returned %d\n", s);
    }
    if (!OI_SUCCESS(s)) {
        LE_SIGNALMAN_SendDisconnectReq(link, OI_SignalMan_NextIdentifier(), channel->cid, destinationCid);
        OI_ChanMan_CloseChannel(channel, kLeResultNoResources);
        return;
    }
    // Open first: the link's receive buffer is sized from its open channels, and this one's
    // K-frames would not fit one sized without it.
    conn->state = L2CAP_STATE_OPEN;
    const OI_STATUS resize = OI_Sar_SetMTU(link);
    conn->setupStep = 0;
    // From here a repeated response with the old identifier no longer finds the channel.
    conn->requestId = 0;
    // Called last, when state, credits and queue are in place, because the owner may write or
    // disconnect from inside it. Nothing touches the channel afterwards.
    if (conn->connectCfm) conn->connectCfm(channel->cid, conn->inMtu, conn->outMtu, resize);
}

// Closes an LE channel at the owner's request. Only an open channel can be closed this way: one
// still waiting for its connect response gives OI_STATUS_INVALID_STATE.
OI_STATUS OI_L2CAP_DisconnectLeChannel(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(cid, &channel)) || channel->kind == L2CAP_CHANNEL_FREE) {
        return OI_STATUS_CID_NOT_FOUND;
    }
    if (channel->kind == L2CAP_CHANNEL_FIXED || channel->kind == L2CAP_CHANNEL_COMPANION) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Can't disconnect fixed of Fennix channels using the signal manager.");
        return OI_STATUS_INVALID_CID;
    }
    if (!channel->conn) return OI_STATUS_CID_NOT_FOUND;
    // A repeated call while a disconnection is pending counts as success and sends nothing more.
    if (channel->conn->disconnectPending) return OI_OK;
    if (channel->conn->state != L2CAP_STATE_OPEN) return OI_STATUS_INVALID_STATE;
    return LE_ConnectMan_SendDisconnectReq(channel);
}

// Starts the closing handshake. The channel stays allocated until the peer's response arrives or
// the timer runs out. If the request cannot be sent there is nothing to wait for, so the channel
// is closed here as a local disconnection, and the caller gets the send error as well.
OI_STATUS LE_ConnectMan_SendDisconnectReq(OI_L2CAP_CHANNEL* channel) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    conn->state = L2CAP_STATE_WAIT_DISCONNECT_RSP;
    conn->requestId = OI_SignalMan_NextIdentifier();
    OI_STATUS s = LE_SIGNALMAN_SendDisconnectReq(conn->link, conn->requestId, channel->cid, conn->remoteCid);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Failed to send disconnect, closing channel");
        OI_ChanMan_CloseChannel(channel, OI_L2CAP_DISCONNECT_LOCAL_REQUEST);
        return s;
    }
    OI_SignalMan_StartTimer(channel, OI_L2CAP_Config()->rtxTicks);
    return OI_OK;
}

void LE_ConnectMan_RecvDisconnectReq(OI_HCI_CONNECTION* link, OI_UINT16 destinationCid, OI_UINT16 sourceCid,
                                     OI_UINT8 identifier) {
    // The helper looks the channel up and is given the LE sender for an invalid-CID rejection.
    // Null means that nothing is left to do here.
    OI_L2CAP_CHANNEL* channel = ConnectMan_DisconnectReqChannel(link, destinationCid, sourceCid, identifier,
                                                                LE_SIGNALMAN_SendCommandRejectInvalidCid);
    if (!channel) return;
    channel->conn->peerRequestId = identifier;
    // Answered before the close, since the response takes its CIDs from the channel record.
    LE_SIGNALMAN_SendDisconnectRsp(link, identifier, channel->cid, channel->conn->remoteCid);
    OI_ChanMan_CloseChannel(channel, OI_L2CAP_DISCONNECT_REMOTE_REQUEST);
}

// The second half of LE_ConnectMan_SendDisconnectReq: the peer has confirmed, so the channel is
// closed with the local-request status.
void LE_ConnectMan_RecvDisconnectRsp(OI_HCI_CONNECTION* link, OI_UINT16 ourCid, OI_UINT16 peerCid) {
    OI_L2CAP_CHANNEL* channel =
        ConnectMan_DisconnectRspChannel(link, ourCid, peerCid, "LE_ConnectMan_RecvDisconnectRsp unexpected CID");
    if (!channel) return;
    OI_ChanMan_CloseChannel(channel, OI_L2CAP_DISCONNECT_LOCAL_REQUEST);
}

namespace {

// Empties the link's list of channels that wait for pairing. With a good status each one sends its
// connection request again; with a bad one it is closed with that status. A null or non-LE link is
// ignored.
void resumePending(OI_HCI_CONNECTION* link, OI_STATUS status) {
    L2CAP_LINK_INFO* info = link && OI_HCI_IsLeConnection(link) ? Sar_LinkInfo(link) : nullptr;
    if (!info || info->pendingPairingCount == 0) return;
    OI_UINT16 cids[sizeof(info->pendingPairing) / sizeof(info->pendingPairing[0])];
    const OI_UINT8 count = info->pendingPairingCount;
    // The loop works on a copy and the count is cleared first, because closing a channel or a new
    // refusal may change the link's list while it runs.
    std::memcpy(cids, info->pendingPairing, sizeof(cids));
    info->pendingPairingCount = 0;
    for (OI_UINT8 i = 0; i < count; ++i) {
        OI_L2CAP_CHANNEL* channel = nullptr;
        // The channel may have been closed while pairing ran, and its CID given to another. Only
        // one still waiting for its connect response on this link is resumed.
        if (!OI_SUCCESS(OI_ChanMan_GetChannel(cids[i], &channel)) || channel->kind != L2CAP_CHANNEL_CONNECTION ||
            channel->conn->link != link || channel->conn->state != L2CAP_STATE_WAIT_CONNECT_RSP) {
            continue;
        }
        OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
        OI_STATUS s = status;
        if (OI_SUCCESS(s)) {
            const OI_UINT16 credits = static_cast<OI_UINT16>(OI_MIN(LE_L2CAP_GetLocalCredits(channel), 0xFFFFu));
            // The same requestId goes out again, so the answer is still matched by
            // channelByIdentifier. The credits are read afresh from the channel, since the
            // caller's parameters are long gone.
            s = LE_SIGNALMAN_SendLeChannelConnectionReq(link, conn->requestId, channel->psm, channel->cid,
                                                        conn->inMtu, conn->txParams.mps, credits);
        }
        if (!OI_SUCCESS(s)) {
            OI_ChanMan_CloseChannel(channel, s);
            continue;
        }
        OI_SignalMan_StartTimer(channel, OI_L2CAP_Config()->rtxTicks);
    }
}

}  // namespace

void LE_L2CAP_SecurityChanged(OI_HCI_CONNECTION* link, OI_STATUS status) {
    // A security change in the middle of a pairing decides nothing yet; the waiting channels stay
    // listed until a later call.
    if (LE_Security_LinkIsPairing(link)) return;
    resumePending(link, status);
}

void LE_L2CAP_PairingCompleted(const OI_UINT8* leAddr, OI_STATUS status) {
    if (!leAddr) return;
    // The link is looked up by address; if that finds none, resumePending does nothing.
    resumePending(OI_HCI_LeConnectionFromAddr(leAddr), status);
}
