#include "stack/l2cap/flow.h"

#include <cstring>

#include "stack/hci/hci_data.h"
#include "stack/l2cap/ertm.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/l2cap_reset.h"
#include "stack/l2cap/le_flow.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/mbuf.h"

namespace {

constexpr OI_UINT16 kInitialMaxMps = 65527;
// Header, control, SDU length, FCS and the extended control field an I-frame may carry.
constexpr OI_UINT16 kAclOverhead = 12;
constexpr OI_UINT16 kDefaultMpsMargin = 4;
constexpr OI_UINT16 kMinTimeout = 100;
constexpr OI_UINT16 kMaxTimeout = 60000;

// ---- The transmit queue's side, as the engines see it -------------------------------------

OI_STATUS queueSFrame(OI_L2CAP_CHANNEL* channel, const OI_BYTE* pdu, OI_UINT16 length) {
    OI_MBUF_STORAGE storage;
    OI_MBUF* mbuf = &storage.mbuf;
    OI_MBUF_Init(mbuf, OI_MBUF_MAX_STATIC_CELLS);
    // The queue copies what it is given.
    OI_STATUS status = OI_MBUF_Append(mbuf, pdu, length, MBUF_KEEP);
    if (!OI_SUCCESS(status)) return status;
    L2CAP_PACKET_REQUEST request{};
    request.reliable = OI_L2CAP_HasFiniteFlushTimeout(channel) ? 0 : 1;
    request.link = channel->conn->link;
    request.cid = channel->cid;
    request.channel = channel;
    request.mbuf = mbuf;
    return BT_L2CAP_Queue_AddSFrame(&request);
}
OI_STATUS queueRetransmit(void* packet) {
    return BT_L2CAP_Queue_Retransmit(static_cast<L2CAP_PACKET*>(packet));
}
void queueFreePacket(void* packet) {
    BT_L2CAP_Queue_FreePacket(static_cast<L2CAP_PACKET*>(packet));
}
OI_UINT16 queuePacketCid(const void* packet) {
    return static_cast<const L2CAP_PACKET*>(packet)->cid;
}
OI_UINT8 queuePacketTxSeq(const void* packet) {
    return static_cast<OI_UINT8>(static_cast<const L2CAP_PACKET*>(packet)->txSequence & 0x3F);
}
OI_UINT8* queuePacketRetryCount(void* packet) {
    return &static_cast<L2CAP_PACKET*>(packet)->retryCount;
}
OI_STATUS queueSetMode(OI_UINT16 cid) {
    // A channel without a queue yet gets one in the mode it has by then.
    return BT_L2CAP_Queue_Find(cid) ? BT_L2CAP_Queue_SetMode(cid) : OI_OK;
}

const L2CAP_FLOW_SERVICES kQueueServices = {
    queueSFrame,      queueRetransmit,       queueFreePacket,           queuePacketCid,
    queuePacketTxSeq, queuePacketRetryCount, BT_L2CAP_Queue_HasIFrames, BT_L2CAP_Queue_SetReady,
    nullptr,  // the connection API's disconnect
    nullptr,  // the connection API's LE disconnect
    queueSetMode,
    nullptr,  // signalling's record of the peer's extended features
};

// ---- What the queue asks of the engines ---------------------------------------------------

OI_UINT16 clientNextTxSeq(OI_L2CAP_CHANNEL* channel) {
    OI_UINT8 txSeq = 0;
    BT_L2CAP_Ertm_NextTxSeq(channel->cid, &txSeq);
    return txSeq;
}
OI_BOOL clientMaySend(OI_L2CAP_CHANNEL* channel) {
    return BT_L2CAP_Ertm_MaySendIFrame(channel->cid);
}
OI_UINT16 clientIFrameControl(OI_L2CAP_CHANNEL* channel, const L2CAP_PACKET* packet) {
    OI_UINT16 control = 0;
    BT_L2CAP_Flow_BuildIFrameControl(channel, &control, packet->packetPosition,
                                     static_cast<OI_UINT8>(packet->txSequence & 0x3F));
    return control;
}
OI_STATUS clientIFrameSent(L2CAP_PACKET* packet) {
    return BT_L2CAP_Ertm_IFrameSent(packet);
}
OI_BOOL clientAcknowledged(OI_L2CAP_CHANNEL* channel, const L2CAP_PACKET* packet) {
    return BT_L2CAP_Ertm_IsAcknowledged(channel->cid, static_cast<OI_UINT8>(packet->txSequence & 0x3F));
}
OI_UINT32 clientUnacked(OI_L2CAP_CHANNEL* channel) {
    return BT_L2CAP_Ertm_UnackedCount(channel->cid);
}
OI_UINT8 clientSendWindow(OI_L2CAP_CHANNEL* channel) {
    return BT_L2CAP_Flow_TxWindow(channel->cid);
}
// The framing counts an MPS with the frame's own fields; the agreed MPS is the payload alone.
OI_UINT16 clientSendMps(OI_L2CAP_CHANNEL* channel) {
    const OI_UINT32 fields =
        L2CAP_HEADER_SIZE + L2CAP_CONTROL_SIZE + (channel->conn->fcs ? L2CAP_FCS_SIZE : 0);
    return static_cast<OI_UINT16>(OI_MIN(channel->conn->txParams.mps + fields, 0xFFFFu));
}
OI_UINT16 clientLePeerMps(OI_L2CAP_CHANNEL* channel) {
    return static_cast<OI_UINT16>(
        OI_MIN(channel->conn->rxParams.mps + static_cast<OI_UINT32>(L2CAP_HEADER_SIZE), 0xFFFFu));
}
void clientMoveLink(OI_L2CAP_CHANNEL* channel, OI_HCI_CONNECTION* newLink) {
    L2CAP_ERTM_STATE* s = BT_L2CAP_Ertm_State(channel);
    if (!s) return;
    for (OI_SLIST_NODE* n = s->retransmissionList->head; n; n = n->next) {
        static_cast<L2CAP_PACKET*>(n->item)->handle = newLink;
    }
}
OI_BOOL clientLeHasCredit(OI_L2CAP_CHANNEL* channel) {
    return LE_L2CAP_GetRemoteCredits(channel) > 0 ? TRUE : FALSE;
}
void clientLeConsumeCredit(OI_L2CAP_CHANNEL* channel) {
    LE_L2CAP_ConsumeRemoteCredits(channel, 1);
}
OI_UINT8 clientLeSegmentsPerSdu(OI_L2CAP_CHANNEL* channel) {
    const OI_UINT8 segments = LE_L2CAP_SegmentsPerSdu(channel);
    return segments ? segments : 1;
}

// The flow services (the transmit queue's by default) and the largest MPS in use.
struct FlowState {
    L2CAP_FLOW_SERVICES services = kQueueServices;
    OI_UINT16 maxMps = kInitialMaxMps;
} g;

void lowerMaxMps() {
    OI_UINT16 aclLength = 0;
    if (!OI_SUCCESS(OI_HCIAPI_GetMaxAclDataPacketSize(&aclLength)) ||
        aclLength <= kAclOverhead + kDefaultMpsMargin) {
        return;
    }
    const OI_UINT16 limit = static_cast<OI_UINT16>(aclLength - kAclOverhead);
    if (limit < g.maxMps) g.maxMps = limit;
}

OI_L2CAP_ERTM_PARAMS ertmDefaults() {
    return {L2CAP_ERTM_DEFAULT_TX_WINDOW,
            L2CAP_ERTM_DEFAULT_MAX_TRANSMIT,
            L2CAP_ERTM_DEFAULT_RETRANSMISSION_TIMEOUT,
            L2CAP_ERTM_DEFAULT_MONITOR_TIMEOUT,
            BT_L2CAP_Flow_DefaultMps(),
            0};
}

void freeModeState(OI_L2CAP_CHANNEL* channel) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    if (!conn->modeState) return;
    if (conn->mode == L2CAP_FLOW_MODE_E_RETRANSMIT || conn->incomingMode == L2CAP_FLOW_MODE_E_RETRANSMIT ||
        conn->mode == L2CAP_FLOW_MODE_STREAMING) {
        BT_L2CAP_Ertm_FreeState(channel);
    } else if (conn->mode == L2CAP_FLOW_MODE_LECREDIT) {
        LE_L2CAP_FreeFlowState(channel);
    }
}

void setQueueMode(const OI_L2CAP_CHANNEL* channel) {
    if (g.services.setQueueMode) g.services.setQueueMode(channel->cid);
}

// The window we receive with: the owner's when it gave one, else the default. An owner picks
// one of at most half the sequence space when it needs late retransmissions told apart from
// new frames (a window of 63 cannot do that under loss).
OI_UINT8 receiveWindowOf(const OI_L2CAP_CONNECTION_INFO* conn) {
    const OI_UINT8 w = conn->ertmParams.txWindow;
    return w >= 1 && w <= 63 ? w : L2CAP_ERTM_DEFAULT_TX_WINDOW;
}

// The option for mode X; basic carries the mode alone.
void fillOption(const OI_L2CAP_CONNECTION_INFO* conn, OI_UINT8 mode, OI_BOOL isRequest,
                OI_L2CAP_CONFIG_OPTIONS* out) {
    out->present |= L2CAP_OPTION_RETRANSMISSION;
    out->mode = mode;
    out->txWindow = 0;
    out->maxTransmit = 0;
    out->retransmissionTimeout = 0;
    out->monitorTimeout = 0;
    out->mps = 0;
    if (mode == L2CAP_FLOW_MODE_E_RETRANSMIT) {
        out->txWindow = receiveWindowOf(conn);
        out->maxTransmit = L2CAP_ERTM_DEFAULT_MAX_TRANSMIT;
        // In a request the time-outs are the responder's to choose.
        out->retransmissionTimeout = isRequest ? 0 : L2CAP_ERTM_DEFAULT_RETRANSMISSION_TIMEOUT;
        out->monitorTimeout = isRequest ? 0 : L2CAP_ERTM_DEFAULT_MONITOR_TIMEOUT;
        out->mps = BT_L2CAP_Flow_DefaultMps();
    } else if (mode == L2CAP_FLOW_MODE_STREAMING) {
        out->mps = BT_L2CAP_Flow_DefaultMps();
    }
}

OI_BOOL timeoutInRange(OI_UINT16 ms) {
    return ms >= kMinTimeout && ms <= kMaxTimeout;
}

OI_BOOL checkParams(const OI_L2CAP_CONFIG_OPTIONS* option, OI_BOOL isRequest) {
    if (option->mode == L2CAP_FLOW_MODE_BASIC) return TRUE;
    if (option->mode != L2CAP_FLOW_MODE_E_RETRANSMIT) return FALSE;
    if (option->txWindow < 1 || option->txWindow > 63) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid parameter %s:%d=%d", "checkParams", 529,
                          option->txWindow);
        return FALSE;
    }
    if (!isRequest && !timeoutInRange(option->retransmissionTimeout)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid parameter %s:%d=%d", "checkParams", 532,
                          option->retransmissionTimeout);
        return FALSE;
    }
    if (!isRequest && !timeoutInRange(option->monitorTimeout)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid parameter %s:%d=%d", "checkParams", 534,
                          option->monitorTimeout);
        return FALSE;
    }
    // Segmenting SDUs by an MPS of 0 could never make progress.
    if (L2CAP_BoundErtmPeerMps(option->mps) == 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Invalid parameter %s:%d=%d", "checkParams", 0, option->mps);
        return FALSE;
    }
    return TRUE;
}

// What we would accept in place of a peer's enhanced retransmission request that checkParams
// refused: its own values, each brought into our range (a window of 1 to 63, a usable MPS),
// with the time-outs a response names. It goes back with "failure - unacceptable parameters"
// (Core Vol 3, Part A, 5.4 and 7.1), so that the peer may ask again with them.
void acceptableInstead(const OI_L2CAP_CONFIG_OPTIONS* received, OI_L2CAP_CONFIG_OPTIONS* out) {
    out->present |= L2CAP_OPTION_RETRANSMISSION;
    out->mode = L2CAP_FLOW_MODE_E_RETRANSMIT;
    const OI_UINT8 window = received->txWindow;
    out->txWindow = window < 1 ? OI_UINT8(1) : window > 63 ? OI_UINT8(63) : window;
    out->maxTransmit = received->maxTransmit;
    out->retransmissionTimeout = L2CAP_ERTM_DEFAULT_RETRANSMISSION_TIMEOUT;
    out->monitorTimeout = L2CAP_ERTM_DEFAULT_MONITOR_TIMEOUT;
    const OI_UINT16 mps = L2CAP_BoundErtmPeerMps(received->mps);
    out->mps = mps ? mps : BT_L2CAP_Flow_DefaultMps();
}

OI_STATUS putInForce(OI_L2CAP_CHANNEL* channel, const OI_L2CAP_CONFIG_OPTIONS* received, OI_BOOL isRequest,
                     OI_L2CAP_CONFIG_OPTIONS* out) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    out->present |= L2CAP_OPTION_RETRANSMISSION;
    out->mode = received->mode;
    out->txWindow = received->txWindow;
    out->maxTransmit = received->maxTransmit;
    out->retransmissionTimeout = received->retransmissionTimeout;
    out->monitorTimeout = received->monitorTimeout;
    out->mps = received->mps;
    if (received->mode == L2CAP_FLOW_MODE_BASIC) {
        freeModeState(channel);
        conn->mode = L2CAP_FLOW_MODE_BASIC;
        conn->incomingMode = L2CAP_FLOW_MODE_BASIC;
        std::memset(&conn->txParams, 0, sizeof(conn->txParams));
        std::memset(&conn->rxParams, 0, sizeof(conn->rxParams));
        setQueueMode(channel);
        return OI_OK;
    }
    // Only enhanced retransmission passes the check.
    if (conn->mode != L2CAP_FLOW_MODE_E_RETRANSMIT) freeModeState(channel);
    conn->mode = L2CAP_FLOW_MODE_E_RETRANSMIT;
    conn->incomingMode = L2CAP_FLOW_MODE_E_RETRANSMIT;
    OI_L2CAP_ERTM_PARAMS& tx = conn->txParams;
    if (!isRequest) {
        // A response to our request: its time-outs are the ones we send with; its TxWindow and
        // MPS are what the peer will send to us, never more than we offered. The peer's own
        // request set what we may send (window, MaxTransmit, MPS); that stays.
        tx.retransmissionTimeout = received->retransmissionTimeout;
        tx.monitorTimeout = received->monitorTimeout;
        OI_L2CAP_ERTM_PARAMS& rx = conn->rxParams;
        if (rx.txWindow == 0 || received->txWindow < rx.txWindow) rx.txWindow = received->txWindow;
        if (received->mps && (rx.mps == 0 || received->mps < rx.mps)) rx.mps = received->mps;
        setQueueMode(channel);
        return conn->modeState ? OI_OK : BT_L2CAP_Ertm_InitState(channel);
    }
    tx.txWindow = received->txWindow;
    tx.maxTransmit = received->maxTransmit;
    // A request leaves the time-outs to the responder (0); ours stay when already set.
    if (received->retransmissionTimeout) tx.retransmissionTimeout = received->retransmissionTimeout;
    if (received->monitorTimeout) tx.monitorTimeout = received->monitorTimeout;
    if (!tx.retransmissionTimeout) tx.retransmissionTimeout = L2CAP_ERTM_DEFAULT_RETRANSMISSION_TIMEOUT;
    if (!tx.monitorTimeout) tx.monitorTimeout = L2CAP_ERTM_DEFAULT_MONITOR_TIMEOUT;
    // The peer's MPS is taken only as far as an I-frame still fits its length field.
    tx.mps = L2CAP_BoundErtmPeerMps(received->mps);
    tx.extra = 0;
    conn->rxParams = ertmDefaults();
    conn->rxParams.txWindow = receiveWindowOf(conn);
    out->retransmissionTimeout = tx.retransmissionTimeout;
    out->monitorTimeout = tx.monitorTimeout;
    out->mps = tx.mps;
    OI_STATUS status = BT_L2CAP_Ertm_InitState(channel);
    setQueueMode(channel);
    return status;
}

}  // namespace

void BT_L2CAP_Flow_SetServices(const L2CAP_FLOW_SERVICES* services) {
    g.services = services ? *services : kQueueServices;
}

void BT_L2CAP_Flow_FillQueueClient(L2CAP_QUEUE_CLIENT* client) {
    client->ertmNextTxSeq = clientNextTxSeq;
    client->ertmMaySendIFrame = clientMaySend;
    client->ertmIFrameControl = clientIFrameControl;
    client->ertmIFrameSent = clientIFrameSent;
    client->ertmUnacked = clientUnacked;
    client->ertmAcknowledged = clientAcknowledged;
    client->ertmSendWindow = clientSendWindow;
    client->ertmSendMps = clientSendMps;
    client->ertmMoveLink = clientMoveLink;
    client->leHasCredit = clientLeHasCredit;
    client->leConsumeCredit = clientLeConsumeCredit;
    client->leSegmentsPerSdu = clientLeSegmentsPerSdu;
    client->lePeerMps = clientLePeerMps;
}

const L2CAP_FLOW_SERVICES* BT_L2CAP_Flow_Services(void) {
    return &g.services;
}

const char* BT_L2CAP_Flow_ModeName(OI_UINT8 mode) {
    switch (mode) {
        case 0:
            return "L2CAP_FLOW_MODE_BASIC";
        case 1:
            return "L2CAP_FLOW_MODE_RETRANSMIT";
        case 2:
            return "L2CAP_FLOW_MODE_FLOW_CONTROL";
        case 3:
            return "L2CAP_FLOW_MODE_E_RETRANSMIT_MODE";
        case 4:
            return "L2CAP_FLOW_MODE_STREAMING_MODE";
        case 5:
            return "L2CAP_FLOW_MODE_LECREDIT_MODE";
        default:
            return "L2CAP_FLOW_MODE_UNKNOWN";
    }
}

OI_UINT16 BT_L2CAP_Flow_MaxMps(void) {
    return g.maxMps;
}
OI_UINT16 BT_L2CAP_Flow_DefaultMps(void) {
    return static_cast<OI_UINT16>(g.maxMps - kDefaultMpsMargin);
}
void BT_L2CAP_Flow_Reset(void) {
    g.maxMps = kInitialMaxMps;
}

OI_STATUS BT_L2CAP_Flow_InitChannel(OI_L2CAP_CHANNEL* channel, OI_UINT8 mode, OI_BOOL mandatory) {
    if (!channel || !channel->conn) {
        OI_AssertCapture();
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_FLOW_INIT_INVALID_CHAN, "Invalid channel");
        return OI_L2CAP_FLOW_INIT_INVALID_CHAN;
    }
    if (mode != L2CAP_FLOW_MODE_BASIC && mode != L2CAP_FLOW_MODE_E_RETRANSMIT &&
        mode != L2CAP_FLOW_MODE_STREAMING && mode != L2CAP_FLOW_MODE_LECREDIT) {
        return OI_L2CAP_INVALID_FLOW_CONTROL;
    }
    lowerMaxMps();
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    if (conn->mode != mode) freeModeState(channel);
    conn->mode = mode;
    conn->modeMandatory = mandatory ? 1 : 0;
    conn->incomingMode = mode;
    conn->negotiationAttempts = 0;
    const OI_L2CAP_ERTM_PARAMS& caller = conn->ertmParams;
    switch (mode) {
        case L2CAP_FLOW_MODE_BASIC:
            std::memset(&conn->rxParams, 0, sizeof(conn->rxParams));
            std::memset(&conn->txParams, 0, sizeof(conn->txParams));
            return OI_OK;
        case L2CAP_FLOW_MODE_E_RETRANSMIT:
            conn->rxParams = caller.mps ? caller : ertmDefaults();
            conn->rxParams.txWindow = receiveWindowOf(conn);
            conn->txParams = conn->rxParams;
            return BT_L2CAP_Ertm_InitState(channel);
        case L2CAP_FLOW_MODE_STREAMING:
            if (caller.mps) {
                conn->rxParams = caller;
            } else {
                conn->rxParams = OI_L2CAP_ERTM_PARAMS{};
                conn->rxParams.mps = BT_L2CAP_Flow_DefaultMps();
            }
            conn->txParams = conn->rxParams;
            return OI_OK;
        default: {
            const OI_UINT16 rxMps = conn->rxParams.mps;
            const OI_UINT16 txMps = conn->txParams.mps;
            conn->rxParams = OI_L2CAP_ERTM_PARAMS{};
            conn->txParams = OI_L2CAP_ERTM_PARAMS{};
            conn->rxParams.mps = rxMps;
            conn->txParams.mps = txMps;
            return OI_OK;
        }
    }
}

void BT_L2CAP_Flow_FreeChannel(OI_L2CAP_CHANNEL* channel) {
    if (!channel || !channel->conn) return;
    freeModeState(channel);
}

OI_BOOL BT_L2CAP_Flow_LocalSupports(OI_UINT8 mode) {
    if (mode == L2CAP_FLOW_MODE_BASIC) return TRUE;
    if (mode == L2CAP_FLOW_MODE_E_RETRANSMIT) return OI_L2CAP_Config()->ertmSupported ? TRUE : FALSE;
    if (mode > L2CAP_FLOW_MODE_STREAMING) OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Unknown mode 0x%x.", mode);
    return FALSE;
}

OI_BOOL BT_L2CAP_Flow_PeerSupports(const OI_L2CAP_CHANNEL* channel, OI_UINT8 mode) {
    const OI_HCI_CONNECTION* link = channel->conn ? channel->conn->link : nullptr;
    if (!link || !OI_HCI_IsAclConnection(link)) {
        OI_DBGPRINT(OI_MODULE_L2CAP, "Forcing channel mode for non-ACL handle.");
        return mode == L2CAP_FLOW_MODE_BASIC ? TRUE : FALSE;
    }
    const OI_UINT32 features = g.services.peerExtendedFeatures ? g.services.peerExtendedFeatures(link) : 0;
    switch (mode) {
        case L2CAP_FLOW_MODE_BASIC:
            return TRUE;
        case L2CAP_FLOW_MODE_E_RETRANSMIT:
            return (features & L2CAP_EXT_FEATURE_ERTM) ? TRUE : FALSE;
        case L2CAP_FLOW_MODE_STREAMING:
            return (features & L2CAP_EXT_FEATURE_STREAMING) ? TRUE : FALSE;
        default:
            return FALSE;
    }
}

OI_UINT8 BT_L2CAP_Flow_FillConfigOption(OI_L2CAP_CHANNEL* channel, OI_BOOL isRequest,
                                        OI_L2CAP_CONFIG_OPTIONS* out) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    if (BT_L2CAP_Flow_PeerSupports(channel, conn->mode)) {
        fillOption(conn, conn->mode, isRequest, out);
        if (conn->mode == L2CAP_FLOW_MODE_BASIC) return conn->modeMandatory ? L2CAP_FLOW_OPTION_SEND : 0;
        return L2CAP_FLOW_OPTION_SEND;
    }
    if (conn->modeMandatory) return L2CAP_FLOW_OPTION_FAILED;
    fillOption(conn, L2CAP_FLOW_MODE_BASIC, isRequest, out);
    return L2CAP_FLOW_OPTION_SEND;
}

OI_UINT8 BT_L2CAP_Flow_ProcessConfigOption(OI_L2CAP_CHANNEL* channel, const OI_L2CAP_CONFIG_OPTIONS* received,
                                           OI_BOOL isRequest, OI_L2CAP_CONFIG_OPTIONS* out) {
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    const OI_UINT8 r = received->mode;
    const OI_UINT8 o = conn->mode;
    OI_UINT8 x = r;
    if (r != o) {
        if (isRequest) {
            if (conn->modeMandatory) {
                if (conn->negotiationAttempts != 0) {
                    OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Failed to negotiate mode.");
                    return L2CAP_FLOW_OPTION_FAILED;
                }
                if (!BT_L2CAP_Flow_PeerSupports(channel, o)) {
                    OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                                      "Remote device doesn't support our mandatory mode, can't negotiate.");
                    return L2CAP_FLOW_OPTION_FAILED;
                }
                x = o;
                ++conn->negotiationAttempts;
            } else if (conn->negotiationAttempts == 0) {
                if (BT_L2CAP_Flow_PeerSupports(channel, o)) {
                    x = r <= o ? r : o;
                    ++conn->negotiationAttempts;
                } else {
                    x = L2CAP_FLOW_MODE_BASIC;
                }
            } else if (BT_L2CAP_Flow_LocalSupports(r)) {
                x = r;
            } else {
                OI_LOG_ERROR_TEXT(
                    OI_MODULE_L2CAP,
                    "Remote device requested an unsupported mode a second time, failling negotiation.");
                return L2CAP_FLOW_OPTION_FAILED;
            }
        } else if (conn->modeMandatory) {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                              "Remote responded with %s, since our mode (%s) is mandatory, failing.",
                              BT_L2CAP_Flow_ModeName(r), BT_L2CAP_Flow_ModeName(o));
            return L2CAP_FLOW_OPTION_FAILED;
        } else if (BT_L2CAP_Flow_LocalSupports(r)) {
            x = r <= o ? r : o;
            ++conn->negotiationAttempts;
        } else {
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                              "Remote device responded with a mode we don't support, falling back to basic.");
            x = L2CAP_FLOW_MODE_BASIC;
        }
    }
    if (x == r) {
        if (!checkParams(received, isRequest)) {
            if (isRequest && r == L2CAP_FLOW_MODE_E_RETRANSMIT) {
                OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Remote side parameters are unacceptable, answering with ours.");
                acceptableInstead(received, out);
                return L2CAP_FLOW_OPTION_SEND;
            }
            OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Remote side parameters are invalid, bailing.");
            return L2CAP_FLOW_OPTION_FAILED;
        }
        return OI_SUCCESS(putInForce(channel, received, isRequest, out)) ? L2CAP_FLOW_OPTION_ACCEPTED
                                                                         : L2CAP_FLOW_OPTION_FAILED;
    }
    if (x == o)
        OI_DBGPRINT(OI_MODULE_L2CAP, "Mode negotiation resulted in using our mode -> using our params.");
    fillOption(conn, x, isRequest, out);
    return L2CAP_FLOW_OPTION_SEND;
}

OI_UINT16 BT_L2CAP_Flow_BuildIFrameControl(OI_L2CAP_CHANNEL* channel, OI_UINT16* control, OI_UINT8 sar,
                                           OI_UINT8 txSeq) {
    if (!channel || !channel->conn) return 0;
    OI_UINT8 reqSeq = 0;
    OI_BOOL final = FALSE;
    if (channel->conn->mode == L2CAP_FLOW_MODE_E_RETRANSMIT) {
        BT_L2CAP_Ertm_TakeIFrameFields(channel, &reqSeq, &final);
    } else if (channel->conn->mode != L2CAP_FLOW_MODE_STREAMING) {
        return 0;
    }
    *control = L2CAP_EncodeIFrameControl(txSeq, reqSeq, sar, final);
    return L2CAP_CONTROL_SIZE;
}

OI_UINT16 BT_L2CAP_Flow_BuildSFrameControl(OI_L2CAP_CHANNEL* channel, OI_UINT8 function, OI_BOOL poll,
                                           OI_BOOL final, OI_UINT8 reqSeq, OI_UINT16* control) {
    if (!channel || !channel->conn) return 0;
    const OI_UINT8 mode = channel->conn->mode;
    if (mode != L2CAP_FLOW_MODE_E_RETRANSMIT && mode != L2CAP_FLOW_MODE_STREAMING) return 0;
    *control = L2CAP_EncodeSFrameControl(function, reqSeq, poll, final);
    return L2CAP_CONTROL_SIZE;
}

OI_STATUS BT_L2CAP_Flow_RecvChannel(OI_L2CAP_CHANNEL* channel, const OI_BYTE* data, OI_UINT16 length) {
    switch (channel->conn->mode) {
        case L2CAP_FLOW_MODE_E_RETRANSMIT:
            return BT_L2CAP_Ertm_RecvFrame(channel, data, length);
        case L2CAP_FLOW_MODE_STREAMING:
            return BT_L2CAP_Streaming_RecvFrame(channel, data, length);
        case L2CAP_FLOW_MODE_LECREDIT:
            return LE_L2CAP_Flow_RecvKFrame(channel, data, length);
        default:
            OI_AssertCapture();
            return OI_L2CAP_FLOW_UNEXPECTED_STATE;
    }
}

OI_STATUS BT_L2CAP_Flow_RecvData(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(cid, &channel)) || !channel->conn) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_FLOW_RECV_INVALID_CHAN, "Unable to get channel from CID=0x%x",
                     cid);
        return OI_L2CAP_FLOW_RECV_INVALID_CHAN;
    }
    return BT_L2CAP_Flow_RecvChannel(channel, data, length);
}

OI_BOOL BT_L2CAP_Flow_FcsAllowed(void) {
    return OI_L2CAP_Config()->fcsSupported ? TRUE : FALSE;
}

OI_UINT8 BT_L2CAP_Flow_TxWindow(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(cid, &channel)) || !channel->conn) return 0;
    return channel->conn->mode == L2CAP_FLOW_MODE_BASIC ? 0 : channel->conn->txParams.txWindow;
}

void BT_L2CAP_Flow_ResetAll(void) {
    g = FlowState{};
}
