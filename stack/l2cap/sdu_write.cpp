#include "stack/l2cap/sdu_write.h"

#include <cstring>

#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

bool isConnectionKind(const OI_L2CAP_CHANNEL* c) {
    return c && c->conn && (c->kind == L2CAP_CHANNEL_CONNECTION || c->kind == L2CAP_CHANNEL_COMPANION);
}

// The completion marker goes with the first packet of the SDU and leaves the channel once the
// SDU is queued.
void takeMarker(OI_L2CAP_CHANNEL* channel, OI_STATUS result) {
    if (result == OI_OK || result == OI_STATUS_SEND_COMPLETE) channel->nextCompletionMarker = nullptr;
}

// One PDU: the basic header followed by the caller's MBUF, nested without copying.
OI_STATUS writeOne(OI_L2CAP_CHANNEL* channel, OI_HCI_CONNECTION* link, OI_UINT16 cid, OI_UINT16 remoteCid,
                   OI_UINT16 headerLength, OI_UINT8 reliable, OI_MBUF* mbuf) {
    OI_BYTE header[L2CAP_HEADER_SIZE];
    L2CAP_WriteBasicHeader(header, headerLength, remoteCid);
    OI_MBUF_STORAGE storage;
    OI_MBUF_Init(&storage.mbuf, 2);
    OI_MBUF_Append(&storage.mbuf, header, L2CAP_HEADER_SIZE, MBUF_COPY);
    // A header without its data must never be queued.
    OI_STATUS s = OI_MBUF_AppendMbuf(&storage.mbuf, mbuf);
    if (s != OI_OK) return s;
    L2CAP_PACKET_REQUEST r{};
    r.reliable = reliable;
    r.completion = channel->nextCompletionMarker;
    r.channel = channel;
    r.mbuf = &storage.mbuf;
    s = BT_L2CAP_Queue_WritePacket(&r, link, 0, cid);
    takeMarker(channel, s);
    if (s != OI_OK) OI_MBUF_Clear(&storage.mbuf);
    return s;
}

// The caller's SDU as one contiguous buffer (null with *status set when it cannot be had).
OI_BYTE* pullSdu(OI_MBUF* mbuf, OI_UINT16 length, OI_STATUS* status) {
    OI_BYTE* sdu = static_cast<OI_BYTE*>(OI_Malloc(length));
    if (!sdu) {
        *status = OI_STATUS_OUT_OF_MEMORY;
        return nullptr;
    }
    OI_UINT16 got = OI_MBUF_PullBytes(sdu, mbuf, length);
    if (got != length) {
        // A part of an SDU would reach the peer as if it were all of it.
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Failed to get the full payload size (%d), only got %d bytes", length, got);
        OI_Free(sdu);
        *status = OI_STATUS_DATA_ERROR;
        return nullptr;
    }
    return sdu;
}

// Queues the segments [pieces] of one SDU through a table of requests, each over its own slice
// of `bytes` (laid out back to back).
struct Segment {
    OI_UINT32 offset;
    OI_UINT16 length;
    OI_UINT8 sar;
};

OI_STATUS queueSegments(OI_L2CAP_CHANNEL* channel, const OI_BYTE* bytes, const Segment* segments, OI_UINT16 count,
                        OI_UINT16 sduLength) {
    auto* storage = static_cast<OI_MBUF_STORAGE*>(OI_Calloc(sizeof(OI_MBUF_STORAGE) * count));
    auto* requests = static_cast<L2CAP_PACKET_REQUEST*>(OI_Calloc(sizeof(L2CAP_PACKET_REQUEST) * count));
    OI_STATUS s = OI_STATUS_OUT_OF_MEMORY;
    if (storage && requests) {
        const OI_UINT8 reliable = channel->conn->flushTimeout == 0xFFFF ? 1 : 0;
        for (OI_UINT16 i = 0; i < count; ++i) {
            OI_MBUF_Init(&storage[i].mbuf, 1);
            OI_MBUF_Append(&storage[i].mbuf, bytes + segments[i].offset, segments[i].length, MBUF_KEEP);
            requests[i].reliable = reliable;
            requests[i].sar = segments[i].sar;
            requests[i].sduLength = sduLength;
            requests[i].channel = channel;
            requests[i].mbuf = &storage[i].mbuf;
        }
        requests[0].completion = channel->nextCompletionMarker;
        s = BT_L2CAP_Queue_WriteSdu(requests, count, channel->conn->link, 0, channel->cid);
        takeMarker(channel, s);
    }
    OI_Free(storage);
    OI_Free(requests);
    return s;
}

}  // namespace

OI_STATUS OI_ConnectMan_WriteMBUF(OI_L2CAP_CHANNEL* channel, OI_MBUF* mbuf) {
    if (!isConnectionKind(channel) || !mbuf) return OI_STATUS_INVALID_PARAMETERS;
    OI_L2CAP_CONNECTION_INFO* conn = channel->conn;
    const OI_UINT16 length = OI_MBUF_NumBytes(mbuf);
    if (length > conn->outMtu) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "MTU size (%d) exceeded! - data length = %d", conn->outMtu, length);
        return OI_L2CAP_MTU_EXCEEDED;
    }
    const OI_UINT32 pduLength = static_cast<OI_UINT32>(length) + (conn->fcs ? L2CAP_FCS_SIZE : 0);
    if (pduLength > 0xFFFF - L2CAP_HEADER_SIZE) return OI_L2CAP_MTU_EXCEEDED;
    OI_STATUS s = writeOne(channel, conn->link, channel->cid, conn->remoteCid, static_cast<OI_UINT16>(pduLength),
                           conn->flushTimeout == 0xFFFF ? 1 : 0, mbuf);
    if (s != OI_OK && s != OI_STATUS_SEND_COMPLETE)
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "OI_ConnectMan_WriteMBUF %! to %p", s, conn->link);
    return s;
}

OI_STATUS OI_ConnectMan_FixedWriteMBUF(OI_HCI_CONNECTION* link, OI_UINT16 cid, OI_MBUF* mbuf) {
    if (!mbuf) return OI_STATUS_INVALID_PARAMETERS;
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_ChanMan_GetChannel(cid, &channel);
    if (!channel || channel->kind != L2CAP_CHANNEL_FIXED || !channel->fixed) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "CID %d is not a fixed channel", cid);
        return OI_L2CAP_FIXCHAN_WRONG_TYPE;
    }
    const OI_UINT16 length = OI_MBUF_NumBytes(mbuf);
    if (length > channel->fixed->mtu) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "MTU size (%d) exceeded! - data length = %d", channel->fixed->mtu, length);
        return OI_L2CAP_MTU_EXCEEDED;
    }
    if (length > 0xFFFF - L2CAP_HEADER_SIZE) return OI_L2CAP_MTU_EXCEEDED;
    OI_STATUS s = writeOne(channel, link, cid, cid, length, channel->fixed->flushTimeout == 0xFFFF ? 1 : 0, mbuf);
    if (s != OI_OK && s != OI_STATUS_SEND_COMPLETE) OI_LOG_ERROR(OI_MODULE_L2CAP, s, "OI_ConnectMan_WriteMBUF %!", s);
    return s;
}

OI_STATUS L2CAP_Ertm_WriteSdu(OI_L2CAP_CHANNEL* channel, OI_MBUF* mbuf, OI_UINT16 mps, OI_UINT8 txWindow) {
    if (!isConnectionKind(channel) || !mbuf) return OI_STATUS_INVALID_PARAMETERS;
    const OI_UINT16 length = OI_MBUF_NumBytes(mbuf);
    // The peer closes a channel whose SDUs exceed its MTU, however the SDU is segmented.
    if (length > channel->conn->outMtu) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "MTU size (%d) exceeded! - data length = %d", channel->conn->outMtu,
                          length);
        return OI_L2CAP_MTU_EXCEEDED;
    }
    if (static_cast<OI_UINT32>(length) > static_cast<OI_UINT32>(mps) * txWindow) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Error, packet too large (exceeds MaxPDUSize * window)");
        return OI_L2CAP_MTU_EXCEEDED;
    }
    if (length == 0) return OI_L2CAP_CONMAN_DEFAULT;
    // The MPS counts the basic header, the control field and the FCS; a start segment also
    // carries the SDU length, so it must leave room for at least one byte of data.
    const OI_UINT16 overhead = channel->conn->fcs ? 8 : 6;
    if (mps <= overhead + L2CAP_SDU_LENGTH_SIZE) return OI_STATUS_INVALID_PARAMETERS;
    const OI_UINT16 size = static_cast<OI_UINT16>(mps - overhead);
    const OI_UINT16 count =
        length <= size ? 1 : static_cast<OI_UINT16>(1 + (length - (size - L2CAP_SDU_LENGTH_SIZE) + size - 1) / size);
    auto* segments = static_cast<Segment*>(OI_Calloc(sizeof(Segment) * count));
    if (!segments) return OI_STATUS_OUT_OF_MEMORY;
    if (count == 1) {
        segments[0] = {0, length, L2CAP_SAR_UNSEGMENTED};
    } else {
        OI_UINT16 at = 0;
        for (OI_UINT16 i = 0; i < count; ++i) {
            OI_UINT16 room = i == 0 ? static_cast<OI_UINT16>(size - L2CAP_SDU_LENGTH_SIZE) : size;
            OI_UINT16 n = OI_MIN(room, static_cast<OI_UINT16>(length - at));
            OI_UINT8 sar = i == 0 ? L2CAP_SAR_START : (i + 1 == count ? L2CAP_SAR_END : L2CAP_SAR_CONTINUATION);
            segments[i] = {at, n, sar};
            at = static_cast<OI_UINT16>(at + n);
        }
    }
    OI_STATUS s;
    OI_BYTE* sdu = pullSdu(mbuf, length, &s);
    if (sdu) s = queueSegments(channel, sdu, segments, count, length);
    OI_Free(sdu);
    OI_Free(segments);
    if (s != OI_OK && s != OI_STATUS_SEND_COMPLETE) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "Failed to send packet. Bailing. result %!", s);
        OI_MBUF_Rewind(mbuf);
    }
    return s;
}

OI_STATUS LE_L2CAP_WriteSdu(OI_L2CAP_CHANNEL* channel, OI_MBUF* mbuf, OI_UINT16 peerMps) {
    if (!isConnectionKind(channel) || !mbuf) return OI_STATUS_INVALID_PARAMETERS;
    const OI_UINT16 length = OI_MBUF_NumBytes(mbuf);
    if (length > channel->conn->outMtu) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "Error, packet too large");
        return OI_L2CAP_MTU_EXCEEDED;
    }
    if (length == 0) return OI_L2CAP_CONMAN_DEFAULT;
    // The first K-frame also carries the SDU length: it needs room for a byte of data too.
    if (peerMps <= L2CAP_HEADER_SIZE + L2CAP_SDU_LENGTH_SIZE) return OI_STATUS_INVALID_PARAMETERS;
    const OI_UINT16 first = static_cast<OI_UINT16>(peerMps - L2CAP_HEADER_SIZE - L2CAP_SDU_LENGTH_SIZE);
    const OI_UINT16 next = static_cast<OI_UINT16>(peerMps - L2CAP_HEADER_SIZE);
    const OI_UINT16 count = length <= first ? 1 : static_cast<OI_UINT16>(1 + (length - first + next - 1) / next);
    // Every K-frame is a whole PDU: header, (SDU length,) data.
    const OI_UINT32 total = static_cast<OI_UINT32>(length) + L2CAP_SDU_LENGTH_SIZE + count * L2CAP_HEADER_SIZE;
    auto* frames = static_cast<OI_BYTE*>(OI_Malloc(total));
    auto* segments = static_cast<Segment*>(OI_Calloc(sizeof(Segment) * count));
    OI_STATUS s = OI_STATUS_OUT_OF_MEMORY;
    OI_BYTE* sdu = frames && segments ? pullSdu(mbuf, length, &s) : nullptr;
    if (sdu) {
        OI_UINT16 at = 0;
        OI_UINT32 out = 0;
        for (OI_UINT16 i = 0; i < count; ++i) {
            OI_UINT16 n = OI_MIN(i == 0 ? first : next, static_cast<OI_UINT16>(length - at));
            OI_UINT16 payload = static_cast<OI_UINT16>(n + (i == 0 ? L2CAP_SDU_LENGTH_SIZE : 0));
            OI_BYTE* f = frames + out;
            L2CAP_WriteBasicHeader(f, payload, channel->conn->remoteCid);
            OI_UINT16 pos = L2CAP_HEADER_SIZE;
            if (i == 0) {
                L2CAP_SetLE16(f + pos, length);
                pos = static_cast<OI_UINT16>(pos + L2CAP_SDU_LENGTH_SIZE);
            }
            std::memcpy(f + pos, sdu + at, n);
            segments[i] = {out, static_cast<OI_UINT16>(pos + n), 0};
            out += static_cast<OI_UINT32>(pos + n);
            at = static_cast<OI_UINT16>(at + n);
        }
        s = queueSegments(channel, frames, segments, count, length);
    }
    OI_Free(sdu);
    OI_Free(frames);
    OI_Free(segments);
    if (s != OI_OK && s != OI_STATUS_SEND_COMPLETE) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, s, "LE_L2CAP_FragmentWriteMBUF %!", s);
        OI_MBUF_Rewind(mbuf);
    }
    return s;
}

OI_STATUS OI_ConnectMan_ErtmWriteMBUF(OI_L2CAP_CHANNEL* channel, OI_MBUF* mbuf) {
    const L2CAP_QUEUE_CLIENT* client = BT_L2CAP_Queue_Client();
    if (!channel || !client->ertmSendMps || !client->ertmSendWindow) return OI_STATUS_NOT_CONFIGURED;
    return L2CAP_Ertm_WriteSdu(channel, mbuf, client->ertmSendMps(channel), client->ertmSendWindow(channel));
}

OI_STATUS LE_L2CAP_FragmentWriteMBUF(OI_L2CAP_CHANNEL* channel, OI_MBUF* mbuf) {
    const L2CAP_QUEUE_CLIENT* client = BT_L2CAP_Queue_Client();
    if (!channel || !client->lePeerMps) return OI_STATUS_NOT_CONFIGURED;
    return LE_L2CAP_WriteSdu(channel, mbuf, client->lePeerMps(channel));
}
