// RFCOMM multiplexer commands on DLCI 0 (TS 07.10 5.4.6.3 as the RFCOMM specification keeps
// them: PN, MSC, RPN, RLS, Test, FCon, FCoff, NSC). A command with a malformed length is dropped;
// the ACL link stays up for its other users.

#include <string.h>

#include "stack/profiles/rfcomm_internal.h"
#include "stack/runtime/debug.h"

namespace {

OI_STATUS sendMux(OI_RFCOMM_SESSION* session, OI_UINT8 kind, OI_BOOL command, const OI_BYTE* values,
                  OI_UINT8 n) {
    OI_BYTE info[2 + 127];
    if (n > 127) return OI_STATUS_INVALID_PARAMETERS;
    info[0] = static_cast<OI_BYTE>(kind | (command ? 0x02 : 0x00) | 0x01);
    info[1] = static_cast<OI_BYTE>((n << 1) | 0x01);
    if (n) memcpy(info + 2, values, n);
    OI_STATUS s = RFCOMM_SendUIH(session, 0, info, static_cast<OI_UINT16>(n + 2), 0);
    if (s == OI_OK && command) RFCOMM_StartT2(session);
    return s;
}

OI_BYTE dlciOctet(OI_UINT8 dlci) {
    return static_cast<OI_BYTE>((dlci << 2) | 0x03);
}

OI_RFCOMM_LINK* linkOrCreate(OI_RFCOMM_SESSION* session, OI_UINT8 dlci) {
    OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci);
    if (link) return link;
    if (RFCOMM_CreateIncomingLink(session, dlci, &link) == OI_OK) return link;
    RFCOMM_SendCtrlFrame(RFCOMM_DM, session, dlci);
    return nullptr;
}

void invalid(const char* what) {
    OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_INVALID_PACKET, "%s", what);
}

void Mux_ReceivePN(OI_RFCOMM_SESSION* session, OI_BOOL command, const OI_BYTE* v, OI_UINT8 n) {
    if (n != 8) return invalid("Mux_ReceivePN: length");
    const OI_UINT8 dlci = v[0] & 0x3F;
    if (!RFCOMM_ValidDlci(dlci) || dlci == 0) return invalid("Mux_ReceivePN: DLCI");
    const OI_UINT8 icl = v[1];
    const OI_UINT8 priority = v[2] & 0x3F;
    const OI_UINT16 n1 = static_cast<OI_UINT16>(v[4] | (v[5] << 8));
    const OI_UINT8 k = v[7] & 0x07;
    if (command) {
        OI_RFCOMM_LINK* link = linkOrCreate(session, dlci);
        if (!link) return;
        if (link->state != LINK_CREATED) {
            Mux_SendPN(session, FALSE, dlci, priority, n1, 0);
            return;
        }
        if (n1 && n1 < link->frameSize) link->frameSize = n1;
        session->creditFlow = icl >= 0xF0 ? 1 : 0;
        if (!session->creditFlow) {
            link->rxCredits = 0;
        } else {
            link->txCredits = k;
            if (RFCOMM_ReserveWindow(link) != OI_OK) {
                link->state = LINK_CLOSING;
                RFCOMM_SendCtrlFrame(RFCOMM_DM, session, dlci);
                return;
            }
        }
        link->state = LINK_PN;
        Mux_SendPN(session, FALSE, dlci, priority, link->frameSize, 0);
        return;
    }
    OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci);
    if (!link || link->state != LINK_PN || link->incoming) return;
    RFCOMM_StopT2(session);
    session->creditFlow = (icl >> 4) == 0x0E ? 1 : 0;
    if (!session->creditFlow) link->rxCredits = 0;
    if (n1 > link->frameSize) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_INVALID_PACKET, "PN response raises N1 to %d over %d", n1,
                     link->frameSize);
        if (RFCOMM_SendCtrlFrame(RFCOMM_DISC, session, dlci) == OI_OK) {
            link->state = LINK_CLOSING;
            RFCOMM_FailLink(link, OI_RFCOMM_REMOTE_REJECT, TRUE);
        }
        return;
    }
    if (n1) link->frameSize = n1;
    if (session->creditFlow) link->txCredits = k;
    if (RFCOMM_SendCtrlFrame(RFCOMM_SABM, session, dlci) == OI_OK) link->state = LINK_SABM_SENT;
}

void Mux_ReceiveMSC(OI_RFCOMM_SESSION* session, OI_BOOL command, const OI_BYTE* v, OI_UINT8 n) {
    if (n != 2 && n != 3) return invalid("Mux_ReceiveMSC: length");
    const OI_UINT8 dlci = v[0] >> 2;
    const OI_UINT8 signals = v[1];
    const OI_UINT8 breakLength = n == 3 && (v[2] & 0x02) ? static_cast<OI_UINT8>(v[2] >> 4) : 0;
    OI_RFCOMM_LINK* link = RFCOMM_ValidDlci(dlci) && dlci ? RFCOMM_FindLink(session, dlci) : nullptr;
    if (!link) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_LINK_NOT_FOUND, "Mux_ReceiveMSC: DLCI %d", dlci);
        if (command && RFCOMM_ValidDlci(dlci) && dlci) RFCOMM_SendCtrlFrame(RFCOMM_DM, session, dlci);
        return;
    }
    if (command) {
        sendMux(session, MUX_MSC, FALSE, v, n);
        if (!session->creditFlow) {
            const OI_UINT8 before = link->remoteFlow;
            link->remoteFlow = (signals & 0x02) ? 0 : 1;
            if (!before && link->remoteFlow) RFCOMM_ResumeWrite(link);
            link = RFCOMM_FindLink(session, dlci);
            if (!link) return;
        }
        if (link->callbacks && link->callbacks->modemStatusInd)
            link->callbacks->modemStatusInd(link->handle, static_cast<OI_UINT8>(signals & 0xCE), breakLength);
        return;
    }
    RFCOMM_StopT2(session);
    if (link->state == LINK_WAIT_MSC) RFCOMM_LinkOpened(link);
}

// Stores the parameters the mask names when their values are valid; the mask returned names
// the ones taken.
OI_UINT16 applyPortParams(OI_RFCOMM_PORT_PARAMS* to, const OI_RFCOMM_PORT_PARAMS& from, OI_UINT16 mask) {
    OI_UINT16 accepted = 0;
    auto take = [&](OI_UINT16 bits, bool valid, auto store) {
        if ((mask & bits) && valid) {
            store();
            accepted = static_cast<OI_UINT16>(accepted | (mask & bits));
        }
    };
    take(0x0001, from.baudRate <= 8, [&] { to->baudRate = from.baudRate; });
    take(0x0002, from.dataBits <= 3, [&] { to->dataBits = from.dataBits; });
    take(0x0004, true, [&] { to->stopBits = from.stopBits; });
    take(0x0008, true, [&] { to->parity = from.parity; });
    take(0x0010, true, [&] { to->parityType = from.parityType; });
    take(0x0020, true, [&] { to->xon = from.xon; });
    take(0x0040, true, [&] { to->xoff = from.xoff; });
    for (int bit = 0; bit < 6; ++bit) {
        const OI_UINT16 m = static_cast<OI_UINT16>(0x0100 << bit);
        const OI_UINT8 fb = static_cast<OI_UINT8>(1 << bit);
        take(m, true, [&] {
            to->flowControl = static_cast<OI_UINT8>((to->flowControl & ~fb) | (from.flowControl & fb));
        });
    }
    return accepted;
}

void Mux_ReceiveRPN(OI_RFCOMM_SESSION* session, OI_BOOL command, const OI_BYTE* v, OI_UINT8 n) {
    if (n < 1) return invalid("Mux_ReceiveRPN: length");
    const OI_UINT8 dlci = v[0] >> 2;
    if (!RFCOMM_ValidDlci(dlci) || dlci == 0) return invalid("Mux_ReceiveRPN: DLCI");
    if (n == 1) {
        // TS 07.10 5.4.6.3.9: a command of the DLCI octet alone asks for the port settings; the
        // response reports all of them, the defaults for a DLCI that has no link yet.
        if (!command) {
            OI_LOG_ERROR_TEXT(OI_MODULE_RFCOMM, "Mux_ReceiveRPN, unsolicited response, ignoring");
            return;
        }
        const OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci);
        OI_RFCOMM_PORT_PARAMS reply = link ? link->portParams : RFCOMM_DefaultPortParams;
        reply.mask = RFCOMM_DefaultPortParams.mask;
        OI_STATUS s = Mux_SendRPN(session, FALSE, dlci, &reply);
        if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_RFCOMM, s, "Mux_ReceiveRPN: response not sent %!", s);
        return;
    }
    if (n != 8) return invalid("Mux_ReceiveRPN: length");
    OI_RFCOMM_PORT_PARAMS p{};
    p.baudRate = v[1];
    p.dataBits = v[2] & 0x03;
    p.stopBits = v[2] & 0x04;
    p.parity = v[2] & 0x08;
    p.parityType = v[2] & 0x30;
    p.flowControl = v[3] & 0x3F;
    p.xon = v[4];
    p.xoff = v[5];
    p.mask = static_cast<OI_UINT16>(v[6] | (v[7] << 8));
    if (!command) {
        OI_LOG_ERROR_TEXT(OI_MODULE_RFCOMM, "Mux_ReceiveRPN, unsolicited response, ignoring");
        return;
    }
    OI_RFCOMM_LINK* link = linkOrCreate(session, dlci);
    if (!link) return;
    if (link->callbacks && link->callbacks->portParamsInd) {
        link->callbacks->portParamsInd(link->handle, &p);
        link = RFCOMM_FindLink(session, dlci);
        if (!link) return;
    }
    const OI_UINT16 accepted = applyPortParams(&link->portParams, p, p.mask);
    OI_RFCOMM_PORT_PARAMS reply = link->portParams;
    reply.mask = accepted;
    OI_STATUS s = Mux_SendRPN(session, FALSE, dlci, &reply);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_RFCOMM, s, "Mux_ReceiveRPN: response not sent %!", s);
}

void Mux_ReceiveRLS(OI_RFCOMM_SESSION* session, OI_BOOL command, const OI_BYTE* v, OI_UINT8 n) {
    const OI_UINT8 dlci = n ? v[0] >> 2 : 1;
    if (n != 2 || !RFCOMM_ValidDlci(dlci) || dlci == 0) return invalid("Mux_ReceiveRLS");
    if (!command) {
        RFCOMM_StopT2(session);
        return;
    }
    OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci);
    if (!link) {
        RFCOMM_SendCtrlFrame(RFCOMM_DM, session, dlci);
        return;
    }
    const OI_BYTE values[2] = {dlciOctet(dlci), v[1]};
    sendMux(session, MUX_RLS, FALSE, values, 2);
    if (link->callbacks && link->callbacks->lineStatusInd)
        link->callbacks->lineStatusInd(link->handle, static_cast<OI_UINT8>(v[1] & 0x0F));
}

void resumeAll(OI_RFCOMM_SESSION* session) {
    const OI_UINT8 index = session->index;
    // A resumed write may close links; walk by DLCI so that a freed link is not touched.
    for (OI_UINT8 dlci = 2; dlci < 62; ++dlci) {
        session = RFCOMM_SessionAt(index);
        if (!session) return;
        if (OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci)) RFCOMM_ResumeWrite(link);
    }
}

}  // namespace

void Mux_ReceiveCommand(OI_RFCOMM_SESSION* session, const OI_BYTE* info, OI_UINT16 length) {
    // One-octet value lengths only; anything else is not a command this side can parse.
    if (length < 2 || !(info[1] & 0x01) || length != (info[1] >> 1) + 2) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_INVALID_PACKET,
                     "Invalid RFCOMM packet received, command (%d), dropped", length ? info[0] : 0);
        return;
    }
    const OI_UINT8 type = info[0];
    const OI_BOOL command = (type & 0x02) != 0;
    const OI_UINT8 kind = type & 0xFC;
    const OI_BYTE* v = info + 2;
    const OI_UINT8 n = static_cast<OI_UINT8>(info[1] >> 1);
    switch (kind) {
        case MUX_PN:
            Mux_ReceivePN(session, command, v, n);
            break;
        case MUX_MSC:
            Mux_ReceiveMSC(session, command, v, n);
            break;
        case MUX_RPN:
            Mux_ReceiveRPN(session, command, v, n);
            break;
        case MUX_RLS:
            Mux_ReceiveRLS(session, command, v, n);
            break;
        case MUX_TEST:
            if (command) {
                Mux_SendTest(session, FALSE, v, n);
            } else {
                RFCOMM_StopT2(session);
                OI_LOG_ERROR_TEXT(OI_MODULE_RFCOMM,
                                  "Mux_ReceiveTEST, receive response but no outstanding command, ignoring");
            }
            break;
        case MUX_FCON:
        case MUX_FCOFF:
            if (!command) {
                RFCOMM_StopT2(session);
                break;
            }
            if (kind == MUX_FCON) {
                Mux_SendFCon(session, FALSE);
            } else {
                Mux_SendFCoff(session, FALSE);
            }
            if (!session->creditFlow) {
                session->aggregateFlow = kind == MUX_FCON ? 1 : 0;
                if (kind == MUX_FCON) resumeAll(session);
            }
            break;
        case MUX_NSC:
            if (n == 1) {
                RFCOMM_T2Expired(session);
            } else {
                invalid("Mux_ReceiveNSC");
            }
            break;
        default: {
            // Answering a response with NSC could echo back and forth with a peer that does the same.
            if (!command) break;
            // TS 07.10 5.4.6.3.8: the type octet as received, C/R included, with EA set.
            const OI_BYTE values[1] = {static_cast<OI_BYTE>(type | 0x01)};
            sendMux(session, MUX_NSC, FALSE, values, 1);
            break;
        }
    }
}

OI_STATUS Mux_SendPN(OI_RFCOMM_SESSION* session, OI_BOOL command, OI_UINT8 dlci, OI_UINT8 priority,
                     OI_UINT16 frameSize, OI_UINT8 credits) {
    OI_BYTE v[8];
    v[0] = dlci & 0x3F;
    v[1] = session->creditFlow ? (command ? 0xF0 : 0xE0) : 0x00;
    v[2] = priority & 0x3F;
    v[3] = 0;
    v[4] = static_cast<OI_BYTE>(frameSize & 0xFF);
    v[5] = static_cast<OI_BYTE>(frameSize >> 8);
    v[6] = 0;
    v[7] = session->creditFlow ? static_cast<OI_BYTE>(credits & 0x07) : 0;
    return sendMux(session, MUX_PN, command, v, 8);
}

OI_STATUS Mux_SendMSC(OI_RFCOMM_SESSION* session, OI_BOOL command, OI_UINT8 dlci, OI_UINT8 signals,
                      OI_UINT8 breakLength) {
    OI_BYTE v[3] = {dlciOctet(dlci), signals, 0};
    if (breakLength) {
        v[1] = static_cast<OI_BYTE>(signals & 0xFE);
        v[2] = static_cast<OI_BYTE>((breakLength << 4) | 0x03);
        return sendMux(session, MUX_MSC, command, v, 3);
    }
    v[1] = static_cast<OI_BYTE>(signals | 0x01);
    return sendMux(session, MUX_MSC, command, v, 2);
}

OI_STATUS Mux_SendRPN(OI_RFCOMM_SESSION* session, OI_BOOL command, OI_UINT8 dlci,
                      const OI_RFCOMM_PORT_PARAMS* p) {
    if (p->baudRate > 8) return OI_RFCOMM_INVALID_BAUDRATE;
    if (p->dataBits > 3) return OI_RFCOMM_INVALID_DATABIT;
    if (p->stopBits != 0 && p->stopBits != 0x04) return OI_RFCOMM_INVALID_STOPBIT;
    if (p->parity != 0 && p->parity != 0x08) return OI_RFCOMM_INVALID_PARITY;
    if (p->parityType & ~0x30) return OI_RFCOMM_INVALID_PARITYTYPE;
    if (p->flowControl > 0x3F) return OI_RFCOMM_INVALID_FLOWCONTROL;
    const OI_BYTE v[8] = {dlciOctet(dlci),
                          p->baudRate,
                          static_cast<OI_BYTE>(p->dataBits | p->stopBits | p->parity | p->parityType),
                          p->flowControl,
                          p->xon,
                          p->xoff,
                          static_cast<OI_BYTE>(p->mask & 0xFF),
                          static_cast<OI_BYTE>(p->mask >> 8)};
    return sendMux(session, MUX_RPN, command, v, 8);
}

OI_STATUS Mux_SendTest(OI_RFCOMM_SESSION* session, OI_BOOL command, const OI_BYTE* pattern,
                       OI_UINT16 length) {
    if (length > 127) return OI_STATUS_INVALID_PARAMETERS;
    return sendMux(session, MUX_TEST, command, pattern, static_cast<OI_UINT8>(length));
}

OI_STATUS Mux_SendFCon(OI_RFCOMM_SESSION* session, OI_BOOL command) {
    return sendMux(session, MUX_FCON, command, nullptr, 0);
}

OI_STATUS Mux_SendFCoff(OI_RFCOMM_SESSION* session, OI_BOOL command) {
    return sendMux(session, MUX_FCOFF, command, nullptr, 0);
}
