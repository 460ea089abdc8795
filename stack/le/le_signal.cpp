#include "stack/le/le_signal.h"

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/connectman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/le_flow.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/mbuf.h"

namespace {

constexpr OI_UINT16 kHeaderSize = 4;
// The largest PDU this layer sends: a connection request or response (10 data bytes).
constexpr OI_UINT16 kMaxPdu = kHeaderSize + 10;

struct SignalState {
    OI_L2CAP_CHANNEL* channel = nullptr;
    LE_SIGNALMAN_PARAM_REQUEST_HANDLER handler = nullptr;
    // Identifiers of our parameter update requests; 0 is no valid identifier, so it is skipped.
    OI_UINT8 nextIdentifier = 1;
} g;

OI_UINT16 le16(const OI_BYTE* p) {
    return static_cast<OI_UINT16>(p[0] | (p[1] << 8));
}

// A PDU under construction: header first, the data fields appended.
struct Pdu {
    OI_BYTE bytes[kMaxPdu];
    OI_UINT16 length = kHeaderSize;
    Pdu(OI_UINT8 code, OI_UINT8 identifier) {
        bytes[0] = code;
        bytes[1] = identifier;
    }
    Pdu& u16(OI_UINT16 v) {
        bytes[length++] = static_cast<OI_BYTE>(v & 0xFF);
        bytes[length++] = static_cast<OI_BYTE>(v >> 8);
        return *this;
    }
};

bool isLe(const OI_HCI_CONNECTION* c) {
    return c && OI_HCI_IsLeConnection(c);
}

OI_STATUS send(OI_HCI_CONNECTION* c, Pdu& pdu) {
    const OI_UINT16 dataLength = static_cast<OI_UINT16>(pdu.length - kHeaderSize);
    pdu.bytes[2] = static_cast<OI_BYTE>(dataLength & 0xFF);
    pdu.bytes[3] = static_cast<OI_BYTE>(dataLength >> 8);
    OI_MBUF* mbuf = OI_MBUF_Wrap(pdu.bytes, pdu.length, MBUF_COPY);
    if (!mbuf) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NO_RESOURCES, "Unable to allocate buffer for LE Signal transmit.");
        return OI_STATUS_NO_RESOURCES;
    }
    OI_STATUS s = OI_L2CAP_WriteMBUF(nullptr, LE_SIGNAL_CID, c, mbuf, FALSE);
    if (s == OI_STATUS_SEND_COMPLETE) s = OI_OK;
    if (s != OI_OK)
        OI_LOG_ERROR(OI_MODULE_LE, s, "Could not write the to LE signal channel for handle 0x%x", c->lmHandle);
    OI_MBUF_Free(mbuf);
    return s;
}

// The first check of a sender: a record that is no LE link answers the sender's own status.
bool refuseNonLe(const OI_HCI_CONNECTION* c) {
    if (isLe(c)) return false;
    OI_LOG_ERROR_TEXT(OI_MODULE_LE, "This command is only available to LE devices.");
    return true;
}

// Milliseconds in quarter units, so that 1.25 ms intervals stay whole: an interval count is
// 5 quarters, a timeout count 40.
constexpr OI_UINT32 kQuartersPerInterval = 5;
constexpr OI_UINT32 kQuartersPerTimeout = 40;
constexpr OI_UINT32 quarters(OI_UINT32 ms) {
    return ms * 4;
}

OI_UINT32 wholeMs(OI_UINT16 interval) {
    return interval * kQuartersPerInterval / 4;
}

// The combined checks of both directions after the range checks: the sync-up period, the
// smallest interval, the spread, the latency and the supervision margin. `outgoing` picks the
// texts; the received side also refuses timeouts above 6 s (before the margin).
bool policyRefuses(bool outgoing, OI_UINT16 minI, OI_UINT16 maxI, OI_UINT16 latency, OI_UINT16 timeout) {
    const OI_UINT32 maxQ = maxI * kQuartersPerInterval, minQ = minI * kQuartersPerInterval;
    const OI_UINT32 timeoutQ = timeout * kQuartersPerTimeout;
    const OI_UINT32 syncQ = maxQ * (latency + 1u);
    if (syncQ > quarters(2000)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, outgoing ? "Requesting an interval / latency combination that would provide a "
                                                   "poor user experience (more than 2seconds syncups.)"
                                                 : "Remote side wants an interval / latency combination that would "
                                                   "provide a poor user experience (more than 2seconds syncups.)");
        return true;
    }
    if (minQ < quarters(10)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, outgoing ? "Requesting a min interval smaller than 10 ms. Let's refuse and not "
                                                   "drain the battery..."
                                                 : "Remote side wants a min interval smaller than 20 ms. Let's refuse "
                                                   "and not drain the battery...");
        return true;
    }
    if (maxQ - minQ < quarters(10)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "Intervals should be %d ms apart - refusing.", 10);
        return true;
    }
    if (latency >= 5) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, outgoing ? "Requesting a slave latency more than 4 so we drain our battery "
                                                   "and they don't - refusing."
                                                 : "Remote side wants a slave latency more than 4 so we drain our "
                                                   "battery and they don't - refusing.");
        return true;
    }
    if (!outgoing && timeoutQ > quarters(6000)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "Remote sides asks for a timeout of more than 6 seconds, this is not very user "
                                        "friendly - refusing.");
        return true;
    }
    if (timeoutQ < 3 * syncQ) {
        const int timeoutMs = timeout * 10, maxMs = static_cast<int>(wholeMs(maxI));
        if (outgoing)
            OI_LOG_ERROR_TEXT(OI_MODULE_LE,
                              "Requesting for a timeout(%dms) / latency(%d) / maxInterval(%dms) that would cause link "
                              "timeouts under bad conditions. - refusing.",
                              timeoutMs, latency, maxMs);
        else
            OI_LOG_ERROR_TEXT(OI_MODULE_LE,
                              "Remote sides asks for a timeout(%dms) / latency(%d) / maxInterval(%dms) that would "
                              "cause link timeouts under bad conditions. - refusing.",
                              timeoutMs, latency, maxMs);
        return true;
    }
    return false;
}

bool outsideIntervalRange(OI_UINT16 v) {
    return v < 6 || v > 3200;
}

// What a master makes of a slave's request when nobody above decides: true to accept.
bool acceptsRequest(OI_UINT16 minI, OI_UINT16 maxI, OI_UINT16 latency, OI_UINT16 timeout) {
    if (outsideIntervalRange(minI)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "Invalid minimum interval %d.", minI);
        return false;
    }
    if (outsideIntervalRange(maxI)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "Invalid maximum interval %d.", maxI);
        return false;
    }
    if (maxI < minI) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "Maximum interval is smaller than minimum interval : %d > %d.", minI, maxI);
        return false;
    }
    if (latency > 500) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "Invalid slave latency %d.", latency);
        return false;
    }
    if (timeout < 10 || timeout > 3200) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "Invalid timeout multiplier %d.", timeout);
        return false;
    }
    return !policyRefuses(false, minI, maxI, latency, timeout);
}

void receiveParamUpdateRequest(OI_HCI_CONNECTION* c, OI_UINT8 identifier, const OI_BYTE* data, OI_UINT16 length) {
    if (c->le.role == 1) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "This command should only be received if we are master.");
        LE_SIGNALMAN_SendCommandReject(c, identifier, 0);
        return;
    }
    if (length != 8) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "Invalid size in parameter update request : %d", length);
        return;
    }
    const OI_UINT16 minI = le16(data), maxI = le16(data + 2), latency = le16(data + 4), timeout = le16(data + 6);
    if (g.handler) {
        const OI_STATUS s = g.handler(c, identifier, minI, maxI, latency, timeout);
        if (s == OI_OK) return;
        if (s != OI_STATUS_NOT_REGISTERED) {
            LE_SIGNALMAN_SendConnParamUpdateRsp(c, identifier, 1, 0, 0, 0, 0, 0);
            return;
        }
    }
    if (acceptsRequest(minI, maxI, latency, timeout))
        LE_SIGNALMAN_SendConnParamUpdateRsp(c, identifier, 0, minI, maxI, latency, timeout, 0);
    else
        LE_SIGNALMAN_SendConnParamUpdateRsp(c, identifier, 1, 0, 0, 0, 0, 0);
}

// A command's data length against the one size it must have.
bool sizeIs(OI_UINT16 length, OI_UINT16 expected, const char* text) {
    if (length == expected) return true;
    OI_LOG_ERROR_TEXT(OI_MODULE_LE, text, length);
    return false;
}

// ---- The senders behind the LE host table ---------------------------------------------------

OI_STATUS sendChannelConnectionRsp(OI_HCI_CONNECTION* c, OI_UINT8 identifier, OI_UINT16 destCid, OI_UINT16 mtu,
                                   OI_UINT16 mps, OI_UINT16 credits, OI_UINT16 result) {
    if (refuseNonLe(c)) return LE_SIGNALMAN_SEND_CHANN_RSP;
    Pdu pdu(LE_SIGNAL_LE_CONNECT_RSP, identifier);
    pdu.u16(destCid).u16(mtu).u16(mps).u16(credits).u16(result);
    return send(c, pdu);
}

OI_STATUS sendChannelConnectionReq(OI_HCI_CONNECTION* c, OI_UINT8 identifier, OI_UINT16 lePsm, OI_UINT16 sourceCid,
                                   OI_UINT16 mtu, OI_UINT16 mps, OI_UINT16 credits) {
    if (refuseNonLe(c)) return LE_SIGNALMAN_SEND_CHANN_REQ;
    Pdu pdu(LE_SIGNAL_LE_CONNECT_REQ, identifier);
    pdu.u16(lePsm).u16(sourceCid).u16(mtu).u16(mps).u16(credits);
    return send(c, pdu);
}

// The actual MTU only for reason 1, the two CIDs (in the order given) only for reason 2.
OI_STATUS sendCommandRejectInvalidCid(OI_HCI_CONNECTION* c, OI_UINT16 reason, OI_UINT16 mtu, OI_UINT16 firstCid,
                                      OI_UINT16 secondCid, OI_UINT8 identifier) {
    if (refuseNonLe(c)) return LE_SIGNALMAN_CMD_REJECT_ERROR;
    Pdu pdu(LE_SIGNAL_COMMAND_REJECT, identifier);
    pdu.u16(reason);
    if (reason == 1) pdu.u16(mtu);
    if (reason == 2) pdu.u16(firstCid).u16(secondCid);
    return send(c, pdu);
}

// The request names the peer's CID as the destination and ours as the source.
OI_STATUS sendDisconnectReq(OI_HCI_CONNECTION* c, OI_UINT8 identifier, OI_UINT16 ourCid, OI_UINT16 peerCid) {
    if (refuseNonLe(c)) return LE_SIGNALMAN_DISC_REQ_ERROR;
    Pdu pdu(LE_SIGNAL_DISCONNECT_REQ, identifier);
    pdu.u16(peerCid).u16(ourCid);
    return send(c, pdu);
}

// The response repeats the request's fields: its destination (our CID), then its source.
OI_STATUS sendDisconnectRsp(OI_HCI_CONNECTION* c, OI_UINT8 identifier, OI_UINT16 ourCid, OI_UINT16 peerCid) {
    if (refuseNonLe(c)) return LE_SIGNALMAN_DISC_RSP_ERROR;
    Pdu pdu(LE_SIGNAL_DISCONNECT_RSP, identifier);
    pdu.u16(ourCid).u16(peerCid);
    return send(c, pdu);
}

OI_STATUS sendFlowControlCredit(OI_HCI_CONNECTION* c, OI_UINT8 identifier, OI_UINT16 cid, OI_UINT16 credits) {
    if (refuseNonLe(c)) return LE_SIGNALMAN_FLOW_ERROR;
    Pdu pdu(LE_SIGNAL_FLOW_CREDIT, identifier);
    pdu.u16(cid).u16(credits);
    return send(c, pdu);
}

}  // namespace

OI_STATUS LE_SIGNALMAN_Register(LE_SIGNALMAN_PARAM_REQUEST_HANDLER handler) {
    g.handler = handler;
    if (g.channel) return OI_OK;
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_STATUS s = OI_ChanMan_AllocateFixedChannel(LE_SIGNAL_CID, 2, 6, 3, &channel, LE_SIGNALMAN_Receive);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Could not register the LE signal channel : %!", s);
        return s;
    }
    channel->fixed->mtu = 23;
    channel->fixed->flushTimeout = 0xFFFF;
    g.channel = channel;
    return OI_OK;
}

OI_STATUS LE_SIGNALMAN_Deregister(void) {
    OI_STATUS s = OI_OK;
    if (g.channel) {
        s = OI_ChanMan_FreeChannel(g.channel);
        if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LE, s, "Could not de-register the LE signal channel : %!", s);
    }
    g.channel = nullptr;
    g.handler = nullptr;
    return s;
}

void LE_SIGNALMAN_Receive(OI_HCI_CONNECTION* c, const OI_BYTE* data, OI_UINT16 length) {
    if (!isLe(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "LE Signaling channel error : not a LE handle.");
        return;
    }
    if (!data) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "LE Signaling channel error : invalid data on");
        return;
    }
    if (length < kHeaderSize) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "LE Signaling channel error : invalid packet size");
        return;
    }
    const OI_UINT8 code = data[0], identifier = data[1];
    const OI_UINT16 dataLength = le16(data + 2);
    // One command a packet: a second one behind the first shows as a length mismatch.
    if (dataLength + kHeaderSize != length) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "LE Signaling channel error : corrupted packet size");
        return;
    }
    const OI_BYTE* p = data + kHeaderSize;
    switch (code) {
        case LE_SIGNAL_COMMAND_REJECT:
        case LE_SIGNAL_PARAM_UPDATE_RSP:
            break;
        case LE_SIGNAL_DISCONNECT_REQ:
            if (sizeIs(dataLength, 4, "Invalid size in Disconnect request : %d"))
                LE_ConnectMan_RecvDisconnectReq(c, le16(p), le16(p + 2), identifier);
            break;
        case LE_SIGNAL_DISCONNECT_RSP:
            // The response's source is our CID, its destination the peer's.
            if (sizeIs(dataLength, 4, "Invalid size in Disconnect response : %d"))
                LE_ConnectMan_RecvDisconnectRsp(c, le16(p + 2), le16(p));
            break;
        case LE_SIGNAL_PARAM_UPDATE_REQ:
            receiveParamUpdateRequest(c, identifier, p, dataLength);
            break;
        case LE_SIGNAL_LE_CONNECT_REQ:
            if (sizeIs(dataLength, 10, "Invalid size in LE Connection Oriented L2CAP Channel connection request : %d"))
                LE_ConnectMan_RecvConnectReq(c, le16(p), le16(p + 2), le16(p + 4), le16(p + 6), le16(p + 8),
                                             identifier);
            break;
        case LE_SIGNAL_LE_CONNECT_RSP:
            if (sizeIs(dataLength, 10, "Invalid size in LE Connection Oriented L2CAP Channel connection response : %d"))
                RecvLeConnectRsp(c, le16(p), le16(p + 2), le16(p + 4), le16(p + 6), le16(p + 8), identifier);
            break;
        case LE_SIGNAL_FLOW_CREDIT: {
            if (!sizeIs(dataLength, 4, "Invalid size in LEConnection Oriented L2CAP Channel connection Flow Credit : %d"))
                break;
            OI_L2CAP_CHANNEL* channel = nullptr;
            if (OI_ChanMan_GetChannelByLink(c, le16(p), &channel) == OI_OK && channel)
                LE_L2CAP_IncreaseRemoteCredits(channel, le16(p + 2));
            else
                OI_LOG_ERROR_TEXT(OI_MODULE_LE, "Credits for an invalid channel CID");
            break;
        }
        default:
            OI_LOG_ERROR_TEXT(OI_MODULE_LE, "LE Signaling channel error : invalid opcode %d", code);
            LE_SIGNALMAN_SendCommandReject(c, identifier, 0);
            break;
    }
}

OI_STATUS LE_SIGNALMAN_SendCommandReject(OI_HCI_CONNECTION* c, OI_UINT8 identifier, OI_UINT8 reason) {
    if (refuseNonLe(c)) return LE_SIGNALMAN_SEND_REJECTED;
    Pdu pdu(LE_SIGNAL_COMMAND_REJECT, identifier);
    pdu.u16(reason);
    return send(c, pdu);
}

OI_STATUS LE_SIGNALMAN_SendConnParamUpdateReq(OI_HCI_CONNECTION* c, OI_UINT16 minI, OI_UINT16 maxI,
                                              OI_UINT16 latency, OI_UINT16 timeout) {
    const OI_UINT8 identifier = g.nextIdentifier;
    g.nextIdentifier = static_cast<OI_UINT8>(g.nextIdentifier == 0xFF ? 1 : g.nextIdentifier + 1);
    if (!isLe(c) || c->le.role != 1) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "Connection is not slave.");
        return OI_STATUS_INVALID_ROLE;
    }
    const char* refusal = nullptr;
    OI_UINT32 value = 0;
    if (outsideIntervalRange(minI)) {
        refusal = "Invalid min interval 0x%x.";
        value = minI;
    } else if (outsideIntervalRange(maxI)) {
        refusal = "Invalid max interval : 0x%x.";
        value = maxI;
    } else if (latency > 500) {
        refusal = "Invalid slave latency %d.";
        value = latency;
    } else if (timeout < 1 || timeout > 320) {
        refusal = "Invalid supervision timeout : 0x%x.";
        value = timeout;
    }
    if (refusal) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, refusal, value);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (maxI <= minI) {
        OI_LOG_ERROR_TEXT(OI_MODULE_LE, "Invalid interval range : 0x%x - 0x%x.", minI, maxI);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (policyRefuses(true, minI, maxI, latency, timeout)) return OI_STATUS_INVALID_PARAMETERS;
    Pdu pdu(LE_SIGNAL_PARAM_UPDATE_REQ, identifier);
    pdu.u16(minI).u16(maxI).u16(latency).u16(timeout);
    return send(c, pdu);
}

OI_STATUS LE_SIGNALMAN_SendConnParamUpdateRsp(OI_HCI_CONNECTION* c, OI_UINT8 identifier, OI_UINT16 result,
                                              OI_UINT16 minI, OI_UINT16 maxI, OI_UINT16 latency, OI_UINT16 timeout,
                                              OI_UINT16 ceLength) {
    if (refuseNonLe(c)) return LE_SIGNALMAN_SEND_CONN_UPDATE;
    if (result == 0) {
        OI_STATUS s = LE_GAP_SendConnectionUpdate(c, minI, maxI, latency, timeout, ceLength, ceLength);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LE, s, "Failed to update connection parameters.");
            result = 1;
        }
    }
    Pdu pdu(LE_SIGNAL_PARAM_UPDATE_RSP, identifier);
    pdu.u16(result);
    return send(c, pdu);
}

void LE_Signal_FillHost(LE_HOST_SERVICES* services) {
    services->signalChannelConnectionRsp = sendChannelConnectionRsp;
    services->signalChannelConnectionReq = sendChannelConnectionReq;
    services->signalCommandRejectInvalidCid = sendCommandRejectInvalidCid;
    services->signalDisconnectReq = sendDisconnectReq;
    services->signalDisconnectRsp = sendDisconnectRsp;
    services->signalFlowControlCredit = sendFlowControlCredit;
}

void LE_Signal_ResetAll(void) {
    g = SignalState{};
}
