// AVDTP media transport: the second L2CAP channel of each stream, media packets sent from the
// profile's buffers through the stream's own scatter buffer (nothing copied, nothing
// allocated here), received media frames read as RTP, the transmit queue's control, flushes
// and the packet logger's media CID.

#include "stack/hci/hci_trace.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/profiles/avdtp_internal.h"
#include "stack/runtime/debug.h"

namespace {

#define ERR(...) OI_LOG_ERROR_TEXT(OI_MODULE_AVDTP, __VA_ARGS__)
#define ERRS(status, ...) OI_LOG_ERROR(OI_MODULE_AVDTP, (status), __VA_ARGS__)

constexpr OI_UINT16 kMediaHeader = 12;

AvdtpState* st() { return avdtp.st; }

const OI_L2CAP_CONNECT_PARAMS* mediaParams() { return st()->mediaParams.inMtu ? &st()->mediaParams : nullptr; }

void mediaFlushInd(OI_UINT16 cid) {
    if (!avdtp.registered || !st()->cb->mediaFlushInd) return;
    OI_HCI_CONNECTION* link = nullptr;
    OI_STATUS status = OI_L2CAP_GetChannelLinkRecord(cid, &link);
    if (status != OI_OK || !link) {
        ERRS(status, "Flush callback lookup failed with status %! and cid %d", status, cid);
        return;
    }
    st()->cb->mediaFlushInd(&link->acl.bdAddr, link);
}

void mediaConnectCfm(OI_UINT16 cid, OI_UINT16, OI_UINT16 outMtu, OI_STATUS status) {
    if (!avdtp.registered) return;
    AvdtpStream* s = Avdtp_StreamByMediaCid(cid);
    if (!s) {
        ERR("Remote Endpoint not found");
        return;
    }
    OI_UINT8 result = 0;
    if (status != OI_OK) {
        s->mediaCid = 0;
        HciTrace_SetMediaCid(0);
        result = OI_AVDTP_ERR_OUT_OF_RESOURCES;
    } else {
        if (s->state != AVDTP_OPENING) OI_AssertCapture();
        Avdtp_SetState(s, AVDTP_OPENED);
        OI_L2CAP_CHANNEL* channel = nullptr;
        if (OI_ChanMan_GetChannel(cid, &channel) == OI_OK) {
            if (OI_L2CAP_CONNECTION_INFO* conn = OI_L2CAP_GetChannelLink(channel))
                HciTrace_SetMediaCid(conn->remoteCid);
        }
    }
    const OI_UINT16 payloadMtu = outMtu > kMediaHeader && result == 0 ? outMtu - kMediaHeader : 0;
    st()->cb->openCfm(s->label, Avdtp_Handle(s), payloadMtu, result);
}

void mediaDataInd(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    if (!avdtp.registered) return;
    AvdtpStream* s = Avdtp_StreamByMediaCid(cid);
    if (!s) return;
    OI_UINT16 sequence = 0;
    OI_UINT32 timestamp = 0;
    const OI_BYTE* payload = nullptr;
    OI_UINT16 payloadLength = 0;
    OI_UINT8 payloadType = 0, marker = 0;
    OI_BOOL error = TRUE;
    if (s->state == AVDTP_STREAMING) {
        // The payload follows the fixed header and one 4-byte entry per CSRC; a frame too
        // short for them is an error frame, never read past.
        const OI_UINT16 start = data && length ? static_cast<OI_UINT16>(kMediaHeader + 4 * (data[0] & 0x0F)) : 0;
        if (!data || length < kMediaHeader || length < start) {
            ERR("Error in received data frame");
        } else {
            marker = data[1] >> 7;
            payloadType = data[1] & 0x7F;
            sequence = static_cast<OI_UINT16>((data[2] << 8) | data[3]);
            timestamp = (static_cast<OI_UINT32>(data[4]) << 24) | (static_cast<OI_UINT32>(data[5]) << 16) |
                        (static_cast<OI_UINT32>(data[6]) << 8) | data[7];
            payload = data + start;
            payloadLength = static_cast<OI_UINT16>(length - start);
            error = FALSE;
        }
    }
    if (s->remoteSeid)
        st()->cb->mediaDataInd(Avdtp_Handle(s), sequence, timestamp, payload, payloadLength, payloadType, marker,
                               error);
}

bool validStream(OI_AVDTP_STREAM_HANDLE handle, AvdtpStream** s) {
    *s = Avdtp_Stream(handle);
    return *s && (*s)->remoteSeid && (*s)->mediaCid;
}

}  // namespace

bool Avdtp_CloseMedia(AvdtpStream* s) {
    const OI_UINT16 media = s->mediaCid;
    if (!media) return false;
    OI_STATUS status = OI_L2CAP_Disconnect(media);
    // The indication may come inside the call (a link already gone) and finish the stream.
    if (status == OI_OK || s->mediaCid != media) return true;
    ERRS(status, "Error disconnecting media transport - %!", status);
    return false;
}

void Avdtp_MediaWriteCfm(OI_UINT16 cid, void*, OI_UINT16, OI_STATUS) {
    if (AvdtpStream* s = Avdtp_StreamByMediaCid(cid)) s->mediaInFlight = FALSE;
}

OI_STATUS Avdtp_MediaConnect(AvdtpStream* s, AvdtpSignalling* sig) {
    OI_UINT16 cid = 0;
    OI_STATUS status = OI_L2CAP_Connect(mediaConnectCfm, Avdtp_MediaDisconnectInd, mediaDataInd, OI_AVDTP_PSM,
                                        &sig->addr, mediaParams(), &cid, &avdtpPolicy);
    if (status != OI_OK) return status;
    s->mediaCid = cid;
    OI_L2CAP_RegisterFlushCallback(cid, mediaFlushInd);
    Avdtp_SetState(s, AVDTP_OPENING);
    return OI_OK;
}

void Avdtp_MediaConnectInd(AvdtpSignalling* sig, OI_UINT16 cid, const BD_ADDR* addr) {
    const OI_UINT8 index = Avdtp_SignallingIndex(sig);
    AvdtpStream* s = nullptr;
    for (OI_UINT8 i = 0; i < st()->numStreams && !s; ++i) {
        AvdtpStream* c = &st()->streams[i];
        if (c->remoteSeid && c->signalling == index && c->state == AVDTP_OPENING) s = c;
    }
    auto refuse = [&](OI_STATUS why) {
        ERRS(why, "Rejecting connect request %!", why);
        OI_STATUS status = OI_L2CAP_Accept(nullptr, nullptr, nullptr, cid, nullptr, FALSE, &avdtpPolicy);
        if (status != OI_OK) ERRS(status, "OI_L2CAP_Accept (reject) failed %!", status);
        ERR("Unknown Connect Indication Received. cid=%d psm=%d addr=%:", cid, OI_AVDTP_PSM, addr);
    };
    if (!s) {
        refuse(OI_AVDTP_CONNECTION_SEQ_ERROR);
        return;
    }
    if (s->mediaCid) {
        // The stream has its channel: a second one is refused, not left unanswered.
        ERR("Invalid ConnectInd Received: (mediaCID != 0)");
        refuse(OI_AVDTP_CONNECTION_SEQ_ERROR);
        return;
    }
    s->mediaCid = cid;
    HciTrace_SetMediaCid(cid);
    OI_STATUS status =
        OI_L2CAP_Accept(mediaConnectCfm, Avdtp_MediaDisconnectInd, mediaDataInd, cid, mediaParams(), TRUE, &avdtpPolicy);
    if (status == OI_OK) {
        OI_L2CAP_RegisterFlushCallback(cid, mediaFlushInd);
        return;
    }
    ERRS(status, "OI_L2CAP_Accept failed! cid=%d error = %!", cid, status);
    s->mediaCid = 0;
    HciTrace_SetMediaCid(0);
    refuse(status);
}

void Avdtp_MediaDisconnectInd(OI_UINT16 cid, OI_STATUS reason) {
    if (!avdtp.registered) return;
    AvdtpStream* s = Avdtp_StreamByMediaCid(cid);
    if (!s) return;
    const OI_AVDTP_STREAM_HANDLE handle = Avdtp_Handle(s);
    const OI_UINT8 label = s->label;
    const OI_UINT8 state = s->state;
    // Priority first, while the channel is still known to the state setter.
    if (state == AVDTP_STREAMING) Avdtp_SetState(s, AVDTP_OPENED);
    s->mediaCid = 0;
    s->mediaInFlight = FALSE;
    HciTrace_SetMediaCid(0);
    if (state == AVDTP_DISCONNECTING) {
        AvdtpSignalling* sig = s->signalling == AVDTP_NONE ? nullptr : Avdtp_SignallingAt(s->signalling);
        if (!sig) OI_AssertCapture();
        st()->cb->abortCfm(label, handle, 0);
        if (sig) Avdtp_SignallingDisconnectInd(sig->cid, reason);
        return;
    }
    Avdtp_ReleaseStream(s);
    if (state == AVDTP_ABORTING) {
        st()->cb->abortCfm(label, handle, 0);
    } else if (state == AVDTP_CLOSING) {
        st()->cb->closeCfm(label, handle, 0);
    } else {
        ERR("Unexpected Transport channel disconnect: %d", handle);
        st()->cb->abortCfm(label, handle, 0);
    }
}

OI_STATUS OI_AVDTP_SendMediaPacket(OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_MEDIA_PACKET* packet) {
    if (!avdtp.registered) return OI_STATUS_INVALID_STATE;
    AvdtpStream* s = Avdtp_Stream(handle);
    if (!s) return OI_OK;
    if (s->state != AVDTP_STREAMING || !s->mediaCid) return OI_STATUS_INVALID_STATE;
    if (!packet || (packet->payloadLength && !packet->payload) || (packet->extraLength && !packet->extra))
        return OI_STATUS_INVALID_PARAMETERS;
    // The buffer is L2CAP's until its write completes; it is left alone until then.
    if (s->mediaInFlight) return OI_STATUS_WRITE_IN_PROGRESS;
    if (handle != st()->lastSent) {
        st()->lastSent = handle;
        OI_HCI_CONNECTION* link = nullptr;
        if (OI_L2CAP_GetChannelLinkRecord(s->mediaCid, &link) == OI_OK && link && link->outstandingPackets > 2)
            return OI_STATUS_INVALID_STATE;
    }
    OI_MBUF* m = &s->media.mbuf;
    OI_STATUS status = OI_MBUF_Init(m, packet->extraLength ? 4 : 3);
    if (status == OI_OK) status = OI_MBUF_Append(m, packet->mediaHeader, kMediaHeader, MBUF_KEEP);
    if (status == OI_OK && packet->payloadHeader) status = OI_MBUF_Append(m, &packet->payloadHeader, 1, MBUF_KEEP);
    if (status == OI_OK && packet->extraLength)
        status = OI_MBUF_Append(m, packet->extra, static_cast<OI_UINT16>(packet->extraLength), MBUF_KEEP);
    if (status == OI_OK && packet->payloadLength)
        status = OI_MBUF_Append(m, packet->payload, packet->payloadLength, MBUF_KEEP);
    if (status != OI_OK) return status;
    status = OI_L2CAP_WriteMBUF(Avdtp_MediaWriteCfm, s->mediaCid, nullptr, m, TRUE);
    if (status == OI_STATUS_SEND_COMPLETE) return OI_OK;  // taken and done with at once
    if (status == OI_OK) s->mediaInFlight = TRUE;
    return status;
}

void OI_AVDTP_FlushMediaQueue(OI_AVDTP_STREAM_HANDLE handle) {
    AvdtpStream* s = nullptr;
    if (validStream(handle, &s)) OI_L2CAP_FlushQueue(s->mediaCid);
}

OI_STATUS OI_AVDTP_DropOldestMediaPacket(OI_AVDTP_STREAM_HANDLE handle) {
    AvdtpStream* s = nullptr;
    if (!validStream(handle, &s)) {
        ERR("Invalid AVDTP Handle");
        return OI_AVDTP_INVALID_STREAM_HANDLE;
    }
    OI_STATUS status = FreeHeadOfList(s->mediaCid);
    if (status != OI_OK) ERR("FreeHeadOfList Failed Status %d", status);
    return status;
}

OI_BOOL OI_AVDTP_RemoteSupportsEdr(const BD_ADDR* addr) {
    AvdtpSignalling* sig = Avdtp_SignallingByAddr(addr);
    if (!sig) return FALSE;
    OI_HCI_CONNECTION* link = nullptr;
    if (OI_L2CAP_GetChannelLinkRecord(sig->cid, &link) != OI_OK || !link) return FALSE;
    return link->acl.edrAcl ? TRUE : FALSE;
}
