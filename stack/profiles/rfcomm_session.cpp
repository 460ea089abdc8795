// RFCOMM sessions: one TS 07.10 multiplexer per remote device on its own L2CAP channel (PSM 3).
// The frame format, FCS and start-up/close of DLCI 0 follow TS 07.10 section 5 as the Bluetooth
// RFCOMM specification restricts it (basic option, UIH framing, sections 5.1 and 5.2).
//
// Everything a peer sends is bounded before it is used: the frame's length octets must match
// the L2CAP payload exactly, an information field may not exceed the frame size negotiated
// for its DLCI, and a credit octet is read only when credit-based flow is on.

#include <string.h>

#include <array>

#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/profiles/rfcomm_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"

const OI_RFCOMM_CONFIG oi_default_config_RFCOMM = {8, 16, 5, 200, 600, 200, 60};
const OI_CONNECT_POLICY OI_RFCOMM_ConnectPolicy = {{0, 0x0003}, 0, 0, 0, {0, 0, 0}, nullptr};

RFCOMM_STATE rfcomm;

namespace {

// TS 07.10 5.2.1.6: CRC-8 with the reversed polynomial 0xE0, table-driven.
constexpr std::array<OI_UINT8, 256> makeCrcTable() {
    std::array<OI_UINT8, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xE0 : crc >> 1;
        t[i] = static_cast<OI_UINT8>(crc);
    }
    return t;
}
constexpr std::array<OI_UINT8, 256> kCrcTable = makeCrcTable();
constexpr OI_UINT8 kGoodFrameRemainder = 0xCF;

constexpr OI_UINT16 kRfcommPsm = OI_RFCOMM_PSM;

void RFCOMM_L2capConnectInd(OI_UINT16 psm, const BD_ADDR* addr, OI_UINT16 cid);
void RFCOMM_L2capConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status);
void RFCOMM_L2capDisconnectInd(OI_UINT16 cid, OI_STATUS reason);
void RFCOMM_RecvDataInd(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);
void RFCOMM_L2capWriteCfm(OI_UINT16 cid, void* buffer, OI_UINT16 length, OI_STATUS status);

bool sameAddr(const BD_ADDR* a, const BD_ADDR* b) {
    return memcmp(a->addr, b->addr, sizeof(a->addr)) == 0;
}

OI_UINT8 maxSessions() {
    return rfcomm.config ? rfcomm.config->maxSessions : 0;
}

OI_RFCOMM_SESSION* sessionAt(OI_UINT8 index) {
    if (!rfcomm.sessions || index >= maxSessions()) return nullptr;
    OI_RFCOMM_SESSION* s = &rfcomm.sessions[index];
    return s->state == SESSION_FREE ? nullptr : s;
}

void cancelTimer(OI_CALLBACK_HANDLE* handle) {
    if (*handle) OI_Dispatch_CancelFunc(*handle);
    *handle = 0;
}

// In-MTU for a frame size: the largest frame (address, control, two length octets, credits,
// FCS) plus one more octet of header when the length needs two octets.
OI_UINT16 inMtuFor(OI_UINT16 frameSize) {
    OI_UINT32 mtu = static_cast<OI_UINT32>(frameSize) + 5 + (frameSize > 127 ? 1 : 0);
    if (mtu < 128) mtu = 128;
    const auto* common =
        static_cast<const OI_CONFIG_COMMON_CONFIG*>(OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG));
    const OI_UINT32 cap = common && common->maxMtu ? common->maxMtu : 2048;
    if (mtu > cap) mtu = cap;
    return static_cast<OI_UINT16>(mtu);
}

OI_L2CAP_CONNECT_PARAMS channelParams(OI_UINT16 inMtu) {
    OI_L2CAP_CONNECT_PARAMS p{};
    p.inMtu = inMtu;
    p.flushTimeout = 0xFFFF;
    p.linkTimeout = 5000;
    p.maxPackets = 8;
    p.priority = 3;
    return p;
}

void freeTxQueue(OI_RFCOMM_SESSION* session) {
    while (!OI_List_IsEmpty(&session->txQueue)) {
        auto* e = reinterpret_cast<RFCOMM_TX_ENTRY*>(OI_List_RemoveHead(&session->txQueue));
        OI_MBUF_Free(e->mbuf);
        OI_Free(e);
    }
}

void confirmOrphan(OI_RFCOMM_SESSION* session) {
    OI_RFCOMM_WRITE_CFM cfm = session->orphanCfm;
    if (!cfm) return;
    session->orphanCfm = nullptr;
    cfm(session->orphanHandle, session->orphanData, session->orphanLength, OI_STATUS_LINK_TERMINATED);
}

void freeSession(OI_RFCOMM_SESSION* session) {
    const OI_UINT8 index = session->index;
    freeTxQueue(session);
    if (session->inFlight) OI_MBUF_Free(session->inFlight);
    const OI_RFCOMM_SESSION gone = *session;
    *session = OI_RFCOMM_SESSION{};
    session->index = index;
    OI_RFCOMM_Release();
    OI_RFCOMM_SESSION copy = gone;
    confirmOrphan(&copy);
}

}  // namespace

void RFCOMM_DrainDeferred() {
    if (rfcomm.draining) return;  // the outer drain delivers what a callback's teardown added
    rfcomm.draining = 1;
    while (!OI_List_IsEmpty(&rfcomm.deferred)) {
        auto* d = reinterpret_cast<RFCOMM_DEFERRED*>(rfcomm.deferred.next);
        // Kept on the list during its call, so that the address can still be asked for.
        if (d->disconnectInd) {
            d->disconnectInd(d->handle, d->reason);
        } else if (d->connectCfm) {
            d->connectCfm(d->handle, 0, d->reason);
        }
        OI_List_Remove(&d->elem);
        OI_Free(d);
    }
    rfcomm.draining = 0;
}

namespace {

// Outgoing links asked for while the multiplexer was coming up.
void startWaitingLinks(OI_RFCOMM_SESSION* session) {
    const OI_UINT8 index = session->index;
    OI_LIST_ELEM* e = session->links.next;
    while (e != &session->links) {
        auto* link = reinterpret_cast<OI_RFCOMM_LINK*>(e);
        e = e->next;
        if (link->state != LINK_CREATED || link->incoming || link->policyHandle) continue;
        OI_STATUS s = RFCOMM_StartLink(link);
        if (s != OI_OK) RFCOMM_FailLink(link, s, TRUE);
        if (!sessionAt(index)) return;
    }
}

void timerExpired(OI_DISPATCH_ARG* arg, int which) {
    OI_RFCOMM_SESSION* s = sessionAt(Dispatch_GetArg(arg, OI_UINT8));
    if (!s) return;
    if (which == 1) s->t1 = 0;
    if (which == 2) s->t2 = 0;
    if (which == 3) s->shutdown = 0;
    OI_STATUS st = RFCOMM_SessionShutdown(s, TRUE);
    if (which == 3 && st != OI_OK && st != OI_STATUS_PENDING)
        OI_LOG_ERROR(OI_MODULE_RFCOMM, st, "RFCOMM session shutdown failed - %!", st);
}
void t1Expired(OI_DISPATCH_ARG* arg) {
    timerExpired(arg, 1);
}
void t2Expired(OI_DISPATCH_ARG* arg) {
    timerExpired(arg, 2);
}
void shutdownExpired(OI_DISPATCH_ARG* arg) {
    timerExpired(arg, 3);
}

void startTimer(OI_RFCOMM_SESSION* session, OI_CALLBACK_HANDLE* handle, DISPATCH_CB_FUNC fn,
                OI_INTERVAL ticks) {
    cancelTimer(handle);
    OI_DISPATCH_ARG arg;
    OI_UINT8 index = session->index;
    Dispatch_SetArg(arg, index);
    if (OI_Dispatch_RegisterTimedFunc(fn, &arg, ticks, handle) != OI_OK) *handle = 0;
}

// ---- Frames -------------------------------------------------------------------------------

OI_UINT8 addressOctet(const OI_RFCOMM_SESSION* session, OI_UINT8 dlci, bool command) {
    const OI_UINT8 cr = command ? RFCOMM_CommandCR(session) : RFCOMM_ResponseCR(session);
    return static_cast<OI_UINT8>((dlci << 2) | (cr << 1) | 1);
}

// A UIH frame around the information field; the field is copied (MBUF_COPY) or referenced.
OI_STATUS buildUih(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, const OI_BYTE* data, OI_UINT16 length,
                   OI_UINT8 credits, OI_MBUF_DATA_WAY way, OI_MBUF** out) {
    OI_BYTE header[5];
    OI_UINT16 n = 0;
    header[n++] = addressOctet(session, dlci, true);
    header[n++] = static_cast<OI_UINT8>(RFCOMM_UIH | (credits ? RFCOMM_PF : 0));
    const OI_UINT8 fcs = OI_RFCOMM_Fcs(header, 2);
    if (length > 127) {
        header[n++] = static_cast<OI_UINT8>((length & 0x7F) << 1);
        header[n++] = static_cast<OI_UINT8>(length >> 7);
    } else {
        header[n++] = static_cast<OI_UINT8>((length << 1) | 1);
    }
    if (credits) header[n++] = credits;
    OI_MBUF* m = OI_MBUF_Alloc(3);
    if (!m) return OI_STATUS_OUT_OF_MEMORY;
    OI_STATUS s = OI_MBUF_Append(m, header, n, MBUF_COPY);
    if (s == OI_OK && length) s = OI_MBUF_Append(m, data, length, way);
    if (s == OI_OK) s = OI_MBUF_Append(m, &fcs, 1, MBUF_COPY);
    if (s != OI_OK) {
        OI_MBUF_Free(m);
        return s == OI_STATUS_MBUF_OVERFLOW ? OI_STATUS_OUT_OF_MEMORY : s;
    }
    *out = m;
    return OI_OK;
}

OI_STATUS writeToL2cap(OI_RFCOMM_SESSION* session, OI_MBUF* mbuf, OI_UINT8 isData, OI_UINT8 dlci) {
    OI_STATUS s = OI_L2CAP_WriteMBUF(RFCOMM_L2capWriteCfm, session->cid, nullptr, mbuf, FALSE);
    if (s == OI_OK) {
        session->inFlight = mbuf;
        session->inFlightIsData = isData;
        session->inFlightDlci = dlci;
    }
    return s;
}

// ---- Receiving ----------------------------------------------------------------------------

void Receive_SABM(OI_RFCOMM_SESSION* session, OI_UINT8 dlci) {
    if (session->state == SESSION_OPEN && dlci >= 2) {
        OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci);
        // Only a link the peer's own PN began may be taken by its SABM: our outgoing link on
        // that DLCI is ours to establish (TS 07.10 5.4.1), and one past set-up (our DISC
        // outstanding, or open) is in use. The peer hears DM; our link stays as it was.
        if (link && (!link->incoming || (link->state != LINK_CREATED && link->state != LINK_PN))) {
            RFCOMM_SendCtrlFrame(RFCOMM_DM, session, dlci);
            return;
        }
        if (!link && RFCOMM_CreateIncomingLink(session, dlci, &link) != OI_OK) {
            RFCOMM_SendCtrlFrame(RFCOMM_DM, session, dlci);
            return;
        }
        const OI_RFCOMM_SERVER* server = nullptr;
        for (OI_UINT8 i = 0; rfcomm.servers && i < rfcomm.config->maxServerChannels; ++i) {
            if (rfcomm.servers[i].channel && rfcomm.servers[i].channel == (dlci >> 1))
                server = &rfcomm.servers[i];
        }
        if (!server) {
            RFCOMM_SendCtrlFrame(RFCOMM_DM, session, dlci);
            RFCOMM_FreeLink(link, FALSE);
            return;
        }
        link->state = LINK_WAIT_ACCEPT;
        server->connectInd(&session->peer, static_cast<OI_UINT8>(dlci >> 1), link->frameSize, link->handle);
        return;
    }
    if (session->state == SESSION_WAIT_SABM && dlci == 0) {
        if (RFCOMM_SendCtrlFrame(RFCOMM_UA, session, 0) == OI_OK) {
            session->state = SESSION_OPEN;
            startWaitingLinks(session);
        }
        return;
    }
    RFCOMM_SendCtrlFrame(RFCOMM_DM, session, dlci);
}

void Receive_UA(OI_RFCOMM_SESSION* session, OI_UINT8 dlci) {
    RFCOMM_StopT1(session);
    if (session->state == SESSION_DISC_SENT) {
        if (dlci == 0) {
            session->state = SESSION_L2CAP_DISCONNECTING;
            if (OI_L2CAP_Disconnect(session->cid) != OI_OK)
                RFCOMM_SessionTerminated(session, OI_RFCOMM_SESSION_SHUTDOWN);
        } else if (OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci)) {
            RFCOMM_CloseLink(link, OI_RFCOMM_LOCAL_DEVICE_DISCONNECTED, FALSE);
        }
        return;
    }
    if (session->state == SESSION_OPEN) {
        if (dlci < 2) {
            OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_STATUS_INVALID_PARAMETERS, "Receive_UA: DLCI %d", dlci);
            return;
        }
        OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci);
        if (!link) {
            OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_LINK_NOT_FOUND, "Receive_UA: DLCI %d", dlci);
        } else if (link->state == LINK_DISC_SENT) {
            RFCOMM_CloseLink(link, OI_RFCOMM_LOCAL_DEVICE_DISCONNECTED, TRUE);
        } else if (link->state == LINK_SABM_SENT) {
            link->state = LINK_WAIT_MSC;
            Mux_SendMSC(session, TRUE, dlci, link->v24, 0);
        } else {
            OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_STATUS_INVALID_STATE, "Receive_UA: link state %d", link->state);
        }
        return;
    }
    if (session->state == SESSION_SABM_SENT && dlci == 0) {
        session->state = SESSION_OPEN;
        startWaitingLinks(session);
    }
}

void Receive_DM(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, bool final) {
    OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci);
    if (!link) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_LINK_NOT_FOUND, "Receive_DM: DLCI %d", dlci);
        return;
    }
    if (!final && (link->state == LINK_SABM_SENT || link->state == LINK_DISC_SENT)) return;
    if (session->state == SESSION_OPEN && dlci >= 2) {
        if (link->state == LINK_SABM_SENT || link->state == LINK_DISC_SENT) {
            RFCOMM_StopT1(session);
        } else {
            RFCOMM_StopT2(session);
        }
        if (link->state >= LINK_WAIT_MSC) {
            RFCOMM_CloseLink(link, OI_RFCOMM_REMOTE_DEVICE_DISCONNECTED, TRUE);
        } else if (link->state <= LINK_SABM_SENT) {
            if (!link->connectCfm)
                OI_LOG_ERROR_TEXT(OI_MODULE_RFCOMM, "Received unsolicited remote reject, ignore");
            RFCOMM_FailLink(link, OI_RFCOMM_REMOTE_REJECT, TRUE);
        } else {
            OI_LOG_ERROR_TEXT(OI_MODULE_RFCOMM, "DM received after SABM received (?)");
            RFCOMM_FreeLink(link, TRUE);
        }
        return;
    }
    if (session->state == SESSION_SABM_SENT) {
        RFCOMM_StopT1(session);
        RFCOMM_SessionShutdown(session, FALSE);
        return;
    }
    OI_LOG_ERROR_TEXT(OI_MODULE_RFCOMM, "Unexpected DM received");
}

void Receive_DISC(OI_RFCOMM_SESSION* session, OI_UINT8 dlci) {
    if (session->state == SESSION_OPEN && dlci >= 2) {
        OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci);
        if (!link) {
            // TS 07.10 5.3.3: a DLCI in disconnected mode answers DISC with DM, which ends the
            // peer's T1 at once.
            OI_LOG_ERROR_TEXT(OI_MODULE_RFCOMM, "DLCI %d not found", dlci);
            RFCOMM_SendCtrlFrame(RFCOMM_DM, session, dlci);
            return;
        }
        OI_STATUS s = RFCOMM_SendCtrlFrame(RFCOMM_UA, session, dlci);
        if (link->state == LINK_DISC_SENT) return;
        if (link->state == LINK_OPEN) {
            link->state = LINK_PEER_DISC_OPEN;
            if (s != OI_OK) RFCOMM_CloseLink(link, OI_RFCOMM_REMOTE_DEVICE_DISCONNECTED, FALSE);
            return;
        }
        link->state = LINK_PEER_DISC_EARLY;
        if (s != OI_OK) RFCOMM_FailLink(link, OI_RFCOMM_REMOTE_DEVICE_DISCONNECTED, FALSE);
        return;
    }
    if (session->state == SESSION_OPEN && dlci == 0) {
        session->state = SESSION_PEER_DISC;
        const OI_UINT16 delay = rfcomm.config->muxCloseDelay ? rfcomm.config->muxCloseDelay : 30;
        RFCOMM_ScheduleShutdown(session, delay);
        RFCOMM_SendCtrlFrame(RFCOMM_UA, session, 0);
        return;
    }
    RFCOMM_SendCtrlFrame(RFCOMM_UA, session, dlci);
}

void Receive_UIH(OI_RFCOMM_SESSION* session, const OI_BYTE* data, OI_UINT16 length) {
    const OI_UINT8 dlci = data[0] >> 2;
    const bool pf = (data[1] & RFCOMM_PF) != 0;
    OI_UINT16 header = 3;
    OI_UINT16 infoLength = data[2] >> 1;
    if (!(data[2] & 1)) {
        if (length < 5) {
            OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_INVALID_PACKET, "Receive_UIH: short frame");
            return;
        }
        infoLength = static_cast<OI_UINT16>(infoLength | (data[3] << 7));
        header = 4;
    }
    if (pf && !session->creditFlow) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_INVALID_PACKET, "Receive_UIH: credits without credit flow");
        return;
    }
    OI_UINT8 credits = 0;
    if (pf) {
        if (length < header + 2u) {
            OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_INVALID_PACKET, "Receive_UIH: short frame");
            return;
        }
        credits = data[header++];
    }
    if (static_cast<OI_UINT32>(header) + infoLength + 1 != length) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_INVALID_PACKET, "Receive_UIH: length %d in a frame of %d",
                     infoLength, length);
        return;
    }
    if (session->state != SESSION_OPEN) return;
    const OI_BYTE* info = data + header;
    if (dlci == 0) {
        if (infoLength > session->frameSize) {
            OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_INVALID_PACKET, "Receive_UIH: command of %d",
                         infoLength);
            return;
        }
        Mux_ReceiveCommand(session, info, infoLength);
        return;
    }
    OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci);
    if (!link) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_LINK_NOT_FOUND, "Receive_UIH: DLCI %d", dlci);
        return;
    }
    if (infoLength > link->frameSize) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_INVALID_PACKET, "Receive_UIH: %d octets over frame size %d",
                     infoLength, link->frameSize);
        return;
    }
    RFCOMM_ReceiveData(link, pf, credits, info, infoLength);
}

void RFCOMM_ReceiveFrame(OI_RFCOMM_SESSION* session, const OI_BYTE* data, OI_UINT16 length) {
    if (!data || length < 4) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_INVALID_PACKET, "Frame of %d octets", length);
        return;
    }
    const OI_UINT8 address = data[0];
    const OI_UINT8 type = static_cast<OI_UINT8>(data[1] & ~RFCOMM_PF);
    const bool pf = (data[1] & RFCOMM_PF) != 0;
    const OI_UINT8 dlci = address >> 2;
    const OI_UINT8 cr = (address >> 1) & 1;
    if (type != RFCOMM_SABM && type != RFCOMM_UA && type != RFCOMM_DM && type != RFCOMM_DISC &&
        type != RFCOMM_UIH)
        return;
    const OI_UINT8 fcs = data[length - 1];
    if (type == RFCOMM_UIH) {
        if (!OI_RFCOMM_CheckFcs(data, 2, fcs)) {
            OI_LOG_ERROR_TEXT(OI_MODULE_RFCOMM, "UIH FCS Error: %@", data, length < 16 ? length : 16);
            return;
        }
    } else if (!OI_RFCOMM_CheckFcs(data, 3, fcs)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_RFCOMM, "FCS Error: %@", data, length < 16 ? length : 16);
        return;
    }
    // The C/R bit a peer must use: commands (and UIH) from the initiator carry 1, responses
    // from the responder 1 too (TS 07.10 5.2.1.2).
    const OI_UINT8 peerCommand = session->initiator ? 0 : 1;
    const bool isCommand = type == RFCOMM_SABM || type == RFCOMM_DISC || type == RFCOMM_UIH;
    const OI_UINT8 expectedCr = isCommand ? peerCommand : static_cast<OI_UINT8>(!peerCommand);
    bool valid = (address & 1) && cr == expectedCr;
    if (type == RFCOMM_SABM || type == RFCOMM_DISC || type == RFCOMM_UA) valid = valid && pf;
    // Control frames carry no information field.
    if (type != RFCOMM_UIH) valid = valid && data[2] == 0x01 && length == 4;
    if (!valid) {
        if (type == RFCOMM_DISC || type == RFCOMM_UIH)
            OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_INVALID_PACKET, "Invalid frame, control 0x%02x",
                         data[1]);
        return;
    }
    if (!RFCOMM_ValidDlci(dlci)) {
        if (type == RFCOMM_SABM) {
            OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_LINK_NOT_FOUND, "SABM for DLCI %d", dlci);
            RFCOMM_SendCtrlFrame(RFCOMM_DM, session, dlci);
        } else if (type == RFCOMM_DISC || type == RFCOMM_UIH) {
            OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_INVALID_PACKET, "Invalid DLCI %d (%!)", dlci,
                         OI_RFCOMM_INVALID_DLCI);
        }
        return;
    }
    switch (type) {
        case RFCOMM_SABM:
            Receive_SABM(session, dlci);
            break;
        case RFCOMM_UA:
            Receive_UA(session, dlci);
            break;
        case RFCOMM_DM:
            Receive_DM(session, dlci, pf);
            break;
        case RFCOMM_DISC:
            Receive_DISC(session, dlci);
            break;
        default:
            Receive_UIH(session, data, length);
            break;
    }
}

// ---- L2CAP entry points -------------------------------------------------------------------

void RFCOMM_L2capConnectInd(OI_UINT16, const BD_ADDR* addr, OI_UINT16 cid) {
    if (!RFCOMM_IsStarted()) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_STATUS_NOT_INITIALIZED, "RFCOMM_L2capConnectInd %!",
                     OI_STATUS_NOT_INITIALIZED);
        return;
    }
    OI_RFCOMM_SESSION* session = nullptr;
    if (RFCOMM_AllocSession(addr, &session) != OI_OK) {
        OI_L2CAP_Accept(RFCOMM_L2capConnectCfm, RFCOMM_L2capDisconnectInd, RFCOMM_RecvDataInd, cid, nullptr,
                        FALSE, &OI_RFCOMM_ConnectPolicy);
        return;
    }
    OI_UINT16 frameSize = 0;
    for (OI_UINT8 i = 0; i < rfcomm.config->maxServerChannels; ++i) {
        if (rfcomm.servers[i].channel && rfcomm.servers[i].frameSize > frameSize)
            frameSize = rfcomm.servers[i].frameSize;
    }
    if (!frameSize) frameSize = 127;
    session->state = SESSION_L2CAP_ACCEPTING;
    session->cid = cid;
    OI_L2CAP_CONNECT_PARAMS params = channelParams(inMtuFor(frameSize));
    OI_STATUS s = OI_L2CAP_Accept(RFCOMM_L2capConnectCfm, RFCOMM_L2capDisconnectInd, RFCOMM_RecvDataInd, cid,
                                  &params, TRUE, &OI_RFCOMM_ConnectPolicy);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, s, "OI_L2CAP_Accept failed %!", s);
        freeSession(session);
    }
}

void RFCOMM_L2capConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status) {
    OI_RFCOMM_SESSION* session = nullptr;
    if (OI_Rfcomm_GetSessionByCID(cid, &session) != OI_OK) return;
    if (status != OI_OK) {
        RFCOMM_SessionTerminated(session, status);
        return;
    }
    OI_DBGPRINT(OI_MODULE_RFCOMM, "RFCOMM session channel %d: in MTU %d, out MTU %d", cid, inMtu, outMtu);
    const OI_UINT16 mtu = inMtu < outMtu ? inMtu : outMtu;
    session->frameSize = static_cast<OI_UINT16>(mtu < 133 ? mtu - 5 : mtu - 6);
    if (session->state == SESSION_L2CAP_CONNECTING) {
        if (RFCOMM_SendCtrlFrame(RFCOMM_SABM, session, 0) == OI_OK) session->state = SESSION_SABM_SENT;
    } else {
        session->state = SESSION_WAIT_SABM;
    }
}

void RFCOMM_L2capDisconnectInd(OI_UINT16 cid, OI_STATUS reason) {
    OI_RFCOMM_SESSION* session = nullptr;
    if (OI_Rfcomm_GetSessionByCID(cid, &session) != OI_OK) return;
    RFCOMM_SessionTerminated(
        session, session->state == SESSION_L2CAP_DISCONNECTING ? OI_RFCOMM_SESSION_SHUTDOWN : reason);
}

void RFCOMM_RecvDataInd(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    OI_RFCOMM_SESSION* session = nullptr;
    if (OI_Rfcomm_GetSessionByCID(cid, &session) != OI_OK) return;
    RFCOMM_ReceiveFrame(session, data, length);
}

void RFCOMM_L2capWriteCfm(OI_UINT16 cid, void* buffer, OI_UINT16, OI_STATUS status) {
    OI_RFCOMM_SESSION* session = nullptr;
    if (OI_Rfcomm_GetSessionByCID(cid, &session) != OI_OK || buffer != session->inFlight) return;
    const OI_UINT8 isData = session->inFlightIsData;
    const OI_UINT8 dlci = session->inFlightDlci;
    OI_MBUF_Free(session->inFlight);
    session->inFlight = nullptr;
    const OI_UINT8 index = session->index;
    if (isData && session->orphanCfm && (session->orphanHandle & 0xFF) == dlci) {
        confirmOrphan(session);
    } else {
        RFCOMM_LinkWriteDone(session, dlci, isData, status);
    }
    // The link's completion may have ended the session.
    session = sessionAt(index);
    while (session && !session->inFlight && !OI_List_IsEmpty(&session->txQueue)) {
        auto* e = reinterpret_cast<RFCOMM_TX_ENTRY*>(OI_List_RemoveHead(&session->txQueue));
        OI_STATUS s = writeToL2cap(session, e->mbuf, e->isData, e->dlci);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_RFCOMM, s, "Write failed");
            OI_MBUF_Free(e->mbuf);
            const OI_UINT8 failedDlci = e->dlci, failedIsData = e->isData;
            OI_Free(e);
            RFCOMM_LinkWriteDone(session, failedDlci, failedIsData, s);
            session = sessionAt(index);
            continue;
        }
        OI_Free(e);
    }
}

}  // namespace

// ---- CRC ------------------------------------------------------------------------------------

OI_UINT8 OI_RFCOMM_CrcRemainder(const OI_BYTE* data, OI_UINT16 length) {
    OI_UINT8 crc = 0xFF;
    for (OI_UINT16 i = 0; i < length; ++i) crc = kCrcTable[crc ^ data[i]];
    return crc;
}

OI_UINT8 OI_RFCOMM_Fcs(const OI_BYTE* data, OI_UINT16 length) {
    return static_cast<OI_UINT8>(0xFF - OI_RFCOMM_CrcRemainder(data, length));
}

OI_BOOL OI_RFCOMM_CheckFcs(const OI_BYTE* data, OI_UINT16 length, OI_UINT8 fcs) {
    return kCrcTable[OI_RFCOMM_CrcRemainder(data, length) ^ fcs] == kGoodFrameRemainder;
}

// ---- Module ---------------------------------------------------------------------------------

void OI_RFCOMM_RegisterDefaultConfig(void) {
    OI_ConfigTable_RegisterDefault(OI_MODULE_RFCOMM, &oi_default_config_RFCOMM);
}

OI_BOOL RFCOMM_IsStarted(void) {
    return OI_InitFlags_Get(OI_MODULE_RFCOMM) && rfcomm.sessions;
}

OI_STATUS OI_RFCOMM_Init(void) {
    if (RFCOMM_IsStarted()) return OI_OK;
    if (!rfcomm.deferred.next) OI_List_Init(&rfcomm.deferred);
    const auto* cfg = static_cast<const OI_RFCOMM_CONFIG*>(OI_ConfigTable_GetConfig(OI_MODULE_RFCOMM));
    if (!cfg) return OI_STATUS_NOT_CONFIGURED;
    auto* sessions = static_cast<OI_RFCOMM_SESSION*>(
        OI_Calloc(sizeof(OI_RFCOMM_SESSION) * (cfg->maxSessions ? cfg->maxSessions : 1)));
    auto* servers = static_cast<OI_RFCOMM_SERVER*>(
        OI_Calloc(sizeof(OI_RFCOMM_SERVER) * (cfg->maxServerChannels ? cfg->maxServerChannels : 1)));
    if (!sessions || !servers) {
        OI_Free(sessions);
        OI_Free(servers);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    OI_STATUS s = OI_L2CAP_RegisterPsm(kRfcommPsm, RFCOMM_L2capConnectInd);
    if (s != OI_OK) {
        OI_Free(sessions);
        OI_Free(servers);
        return s;
    }
    for (OI_UINT8 i = 0; i < cfg->maxSessions; ++i) sessions[i].index = i;
    rfcomm.config = cfg;
    rfcomm.sessions = sessions;
    rfcomm.servers = servers;
    rfcomm.uses = 0;
    OI_InitFlags_Set(OI_MODULE_RFCOMM, TRUE);
    return OI_OK;
}

void RFCOMM_AddUse(void) {
    ++rfcomm.uses;
}

void OI_RFCOMM_Release(void) {
    if (!RFCOMM_IsStarted() || rfcomm.uses == 0) return;
    if (--rfcomm.uses) return;
    OI_STATUS s = OI_L2CAP_Deregister(kRfcommPsm);
    if (s != OI_OK) OI_FatalError(s);
    OI_Free(rfcomm.sessions);
    OI_Free(rfcomm.servers);
    rfcomm.sessions = nullptr;
    rfcomm.servers = nullptr;
    rfcomm.config = nullptr;
    OI_InitFlags_Set(OI_MODULE_RFCOMM, FALSE);
}

void OI_RFCOMM_ResetAll(void) {
    rfcomm = RFCOMM_STATE{};
}

void OI_RFCOMM_Terminate(void) {
    if (!RFCOMM_IsStarted()) return;
    for (OI_UINT8 i = 0; i < maxSessions(); ++i) {
        OI_RFCOMM_SESSION* s = &rfcomm.sessions[i];
        if (s->state == SESSION_FREE) continue;
        cancelTimer(&s->t1);
        cancelTimer(&s->t2);
        cancelTimer(&s->shutdown);
        while (!OI_List_IsEmpty(&s->links)) {
            auto* link = reinterpret_cast<OI_RFCOMM_LINK*>(s->links.next);
            link->state = LINK_CLOSING;
            link->connectCfm = nullptr;
            link->writeCfm = nullptr;
            RFCOMM_FreeLink(link, FALSE);
        }
        freeTxQueue(s);
        if (s->inFlight) OI_MBUF_Free(s->inFlight);
        *s = OI_RFCOMM_SESSION{};
        s->index = i;
    }
    OI_L2CAP_Deregister(kRfcommPsm);
    OI_Free(rfcomm.sessions);
    OI_Free(rfcomm.servers);
    rfcomm = RFCOMM_STATE{};
    OI_InitFlags_Set(OI_MODULE_RFCOMM, FALSE);
}

// ---- Sessions -------------------------------------------------------------------------------

OI_UINT8 RFCOMM_CommandCR(const OI_RFCOMM_SESSION* session) {
    return session->initiator ? 1 : 0;
}
OI_UINT8 RFCOMM_ResponseCR(const OI_RFCOMM_SESSION* session) {
    return session->initiator ? 0 : 1;
}
OI_BOOL RFCOMM_ValidDlci(OI_UINT8 dlci) {
    return dlci != 1 && dlci < 62;
}

OI_STATUS OI_Rfcomm_GetSessionByAddr(const BD_ADDR* addr, OI_RFCOMM_SESSION** session) {
    if (!RFCOMM_IsStarted()) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_STATUS_NOT_INITIALIZED, "OI_Rfcomm_GetSessionByAddr");
        return OI_STATUS_NOT_INITIALIZED;
    }
    for (OI_UINT8 i = 0; i < maxSessions(); ++i) {
        OI_RFCOMM_SESSION* s = &rfcomm.sessions[i];
        if (s->state != SESSION_FREE && sameAddr(&s->peer, addr)) {
            *session = s;
            return OI_OK;
        }
    }
    return OI_RFCOMM_SESSION_NOT_FOUND;
}

OI_STATUS OI_Rfcomm_GetSessionByCID(OI_UINT16 cid, OI_RFCOMM_SESSION** session) {
    if (!RFCOMM_IsStarted()) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_STATUS_NOT_INITIALIZED, "OI_Rfcomm_GetSessionByCID");
        return OI_STATUS_NOT_INITIALIZED;
    }
    for (OI_UINT8 i = 0; i < maxSessions(); ++i) {
        OI_RFCOMM_SESSION* s = &rfcomm.sessions[i];
        if (s->state != SESSION_FREE && s->state != SESSION_ALLOCATED && s->cid == cid) {
            *session = s;
            return OI_OK;
        }
    }
    return OI_RFCOMM_SESSION_NOT_FOUND;
}

OI_STATUS RFCOMM_AllocSession(const BD_ADDR* addr, OI_RFCOMM_SESSION** session) {
    if (!RFCOMM_IsStarted()) return OI_STATUS_INVALID_STATE;
    OI_RFCOMM_SESSION* existing = nullptr;
    if (OI_Rfcomm_GetSessionByAddr(addr, &existing) == OI_OK) return OI_RFCOMM_SESSION_EXISTS;
    for (OI_UINT8 i = 0; i < maxSessions(); ++i) {
        OI_RFCOMM_SESSION* s = &rfcomm.sessions[i];
        if (s->state != SESSION_FREE) continue;
        *s = OI_RFCOMM_SESSION{};
        s->index = i;
        s->state = SESSION_ALLOCATED;
        s->peer = *addr;
        s->creditFlow = 1;
        s->aggregateFlow = 1;
        s->frameSize = 127;
        OI_List_Init(&s->links);
        OI_List_Init(&s->txQueue);
        RFCOMM_AddUse();
        *session = s;
        return OI_OK;
    }
    return OI_STATUS_NO_RESOURCES;
}

OI_STATUS RFCOMM_ConnectSession(OI_RFCOMM_SESSION* session, OI_UINT16 frameSize) {
    session->initiator = 1;
    OI_L2CAP_CONNECT_PARAMS params = channelParams(inMtuFor(frameSize));
    OI_UINT16 cid = 0;
    OI_STATUS s = OI_L2CAP_Connect(RFCOMM_L2capConnectCfm, RFCOMM_L2capDisconnectInd, RFCOMM_RecvDataInd,
                                   kRfcommPsm, &session->peer, &params, &cid, &OI_RFCOMM_ConnectPolicy);
    if (s != OI_OK) {
        RFCOMM_SessionTerminated(session, OI_RFCOMM_SESSION_SHUTDOWN);
        return s;
    }
    session->cid = cid;
    session->state = SESSION_L2CAP_CONNECTING;
    return OI_OK;
}

void RFCOMM_StartT1(OI_RFCOMM_SESSION* session) {
    startTimer(session, &session->t1, t1Expired, rfcomm.config->t1);
}
void RFCOMM_StartT2(OI_RFCOMM_SESSION* session) {
    startTimer(session, &session->t2, t2Expired, rfcomm.config->t2);
}
void RFCOMM_StopT1(OI_RFCOMM_SESSION* session) {
    cancelTimer(&session->t1);
}
void RFCOMM_StopT2(OI_RFCOMM_SESSION* session) {
    cancelTimer(&session->t2);
}

void RFCOMM_T2Expired(OI_RFCOMM_SESSION* session) {
    if (!session->t2) return;  // no command outstanding
    cancelTimer(&session->t2);
    RFCOMM_SessionShutdown(session, TRUE);
}

OI_STATUS RFCOMM_SendFrame(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, OI_MBUF* mbuf, OI_BOOL isData) {
    // One L2CAP write at a time; the rest waits in order.
    if (!session->inFlight && OI_List_IsEmpty(&session->txQueue)) {
        OI_STATUS s = writeToL2cap(session, mbuf, isData ? 1 : 0, dlci);
        if (s == OI_OK) return OI_OK;
        if (s != OI_STATUS_WRITE_IN_PROGRESS) {
            OI_LOG_ERROR(OI_MODULE_RFCOMM, s, "RFCOMM_SendFrame %!", s);
            RFCOMM_ScheduleShutdown(session, 0);
        }
    }
    auto* e = static_cast<RFCOMM_TX_ENTRY*>(OI_Calloc(sizeof(RFCOMM_TX_ENTRY)));
    if (!e) {
        OI_MBUF_Free(mbuf);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    e->mbuf = mbuf;
    e->isData = isData ? 1 : 0;
    e->dlci = dlci;
    OI_List_AddTail(&e->elem, &session->txQueue);
    return OI_OK;
}

OI_STATUS RFCOMM_SendCtrlFrame(OI_UINT8 control, OI_RFCOMM_SESSION* session, OI_UINT8 dlci) {
    const bool command = control == RFCOMM_SABM || control == RFCOMM_DISC;
    OI_BYTE frame[4] = {addressOctet(session, dlci, command), static_cast<OI_BYTE>(control | RFCOMM_PF), 0x01,
                        0};
    frame[3] = OI_RFCOMM_Fcs(frame, 3);
    OI_MBUF* m = OI_MBUF_Alloc(1);
    if (!m) return OI_STATUS_OUT_OF_MEMORY;
    if (OI_MBUF_Append(m, frame, 4, MBUF_COPY) != OI_OK) {
        OI_MBUF_Free(m);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    if (OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci)) link->lastControl = control;
    OI_STATUS s = RFCOMM_SendFrame(session, dlci, m, FALSE);
    if (s == OI_OK && command) RFCOMM_StartT1(session);
    return s;
}

OI_STATUS RFCOMM_SendUIH(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, const OI_BYTE* data, OI_UINT16 length,
                         OI_UINT8 credits) {
    OI_MBUF* m = nullptr;
    OI_STATUS s = buildUih(session, dlci, data, length, credits, MBUF_COPY, &m);
    if (s != OI_OK) return s;
    return RFCOMM_SendFrame(session, dlci, m, FALSE);
}

// A data frame referring to the caller's bytes (no copy).
OI_STATUS RFCOMM_SendDataFrame(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, const OI_BYTE* data,
                               OI_UINT16 length, OI_UINT8 credits) {
    OI_MBUF* m = nullptr;
    OI_STATUS s = buildUih(session, dlci, data, length, credits, MBUF_KEEP, &m);
    if (s != OI_OK) return s;
    return RFCOMM_SendFrame(session, dlci, m, TRUE);
}

OI_STATUS RFCOMM_SessionShutdown(OI_RFCOMM_SESSION* session, OI_BOOL byL2cap) {
    OI_STATUS s;
    if (!byL2cap) {
        if (session->state == SESSION_DISC_SENT) return OI_STATUS_PENDING;
        session->state = SESSION_DISC_SENT;
        s = RFCOMM_SendCtrlFrame(RFCOMM_DISC, session, 0);
    } else {
        if (session->state == SESSION_L2CAP_DISCONNECTING) return OI_STATUS_PENDING;
        const OI_UINT8 before = session->state;
        session->state = SESSION_L2CAP_DISCONNECTING;
        s = before == SESSION_ALLOCATED ? OI_STATUS_NOT_CONNECTED : OI_L2CAP_Disconnect(session->cid);
    }
    if (s != OI_OK) RFCOMM_SessionTerminated(session, OI_RFCOMM_SESSION_SHUTDOWN);
    return s;
}

OI_STATUS RFCOMM_ScheduleShutdown(OI_RFCOMM_SESSION* session, OI_INTERVAL delay) {
    cancelTimer(&session->shutdown);
    OI_DISPATCH_ARG arg;
    OI_UINT8 index = session->index;
    Dispatch_SetArg(arg, index);
    OI_STATUS s = OI_Dispatch_RegisterTimedFunc(shutdownExpired, &arg, delay, &session->shutdown);
    if (s != OI_OK) {
        session->shutdown = 0;
        OI_LOG_ERROR(OI_MODULE_RFCOMM, s, "Error registering session shutdown dispatch - %!", s);
    }
    return s;
}

void RFCOMM_SessionTerminated(OI_RFCOMM_SESSION* session, OI_STATUS reason) {
    cancelTimer(&session->t1);
    cancelTimer(&session->t2);
    cancelTimer(&session->shutdown);
    while (!OI_List_IsEmpty(&session->links)) {
        auto* link = reinterpret_cast<OI_RFCOMM_LINK*>(session->links.next);
        if (link->state != LINK_CLOSING) {
            // An open link hears of the loss as a disconnection, any other as a failed connect.
            const bool wasOpen = link->state >= LINK_OPEN && link->state <= LINK_PEER_DISC_EARLY;
            RFCOMM_DeferFinalCallback(link, reason, wasOpen);
        }
        RFCOMM_FreeLink(link, FALSE);
    }
    freeSession(session);
    RFCOMM_DrainDeferred();
}

// ---- Link writes on the session -------------------------------------------------------------

OI_BOOL RFCOMM_DropQueuedFrames(OI_RFCOMM_SESSION* session, OI_UINT8 dlci) {
    OI_BOOL data = FALSE;
    OI_LIST_ELEM* e = session->txQueue.next;
    while (e != &session->txQueue) {
        auto* entry = reinterpret_cast<RFCOMM_TX_ENTRY*>(e);
        e = e->next;
        if (entry->dlci != dlci) continue;
        data = data || entry->isData;
        OI_List_Remove(&entry->elem);
        OI_MBUF_Free(entry->mbuf);
        OI_Free(entry);
    }
    return data;
}

OI_STATUS RFCOMM_GetDeferredAddress(OI_RFCOMM_LINK_HANDLE handle, BD_ADDR* addr) {
    if (!rfcomm.deferred.next) return OI_STATUS_NOT_FOUND;
    for (OI_LIST_ELEM* e = rfcomm.deferred.next; e != &rfcomm.deferred; e = e->next) {
        auto* d = reinterpret_cast<RFCOMM_DEFERRED*>(e);
        if (d->handle == handle) {
            *addr = d->addr;
            return OI_OK;
        }
    }
    return OI_STATUS_NOT_FOUND;
}

OI_RFCOMM_SESSION* RFCOMM_SessionAt(OI_UINT8 index) {
    return sessionAt(index);
}

// The fuzzer's and tests' way in: a frame received on a session's channel.
void RFCOMM_TestReceive(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    RFCOMM_RecvDataInd(cid, data, length);
}
