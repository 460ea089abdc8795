// RFCOMM data links: server channels, the public operations, link set-up through the policy
// manager, credit-based flow control (RFCOMM specification section 6.5) and the write path,
// which cuts a caller's buffer into frames of the link's frame size without copying it.

#include <string.h>

#include "stack/profiles/rfcomm_internal.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

// 9600 baud, 8 data bits, 1 stop bit, no parity, no flow control, XON 0x11, XOFF 0x13: the
// TS 07.10 defaults, every parameter named in the mask.
const OI_RFCOMM_PORT_PARAMS RFCOMM_DefaultPortParams = {0x3F7F, 3, 3, 0, 0, 0, 0, 0x11, 0x13};

namespace {

// Channel 0 marks a free record, so it is refused before the scan; otherwise a lookup for 0 would
// return an unused slot as if it were a server.
OI_RFCOMM_SERVER* serverFor(OI_UINT8 channel) {
    if (!rfcomm.servers || !channel) return nullptr;
    for (OI_UINT8 i = 0; i < rfcomm.config->maxServerChannels; ++i) {
        if (rfcomm.servers[i].channel == channel) return &rfcomm.servers[i];
    }
    return nullptr;
}

// Walks every session's links for the one holding this policy handle. Zero means that a link has
// no policy request, so it is refused, or it would match the first link without one. A null result
// tells policyResult that the link has gone and that the answer can be dropped.
OI_RFCOMM_LINK* linkByPolicy(OI_POLICY_HANDLE handle) {
    if (!RFCOMM_IsStarted() || !handle) return nullptr;
    for (OI_UINT8 i = 0; i < rfcomm.config->maxSessions; ++i) {
        OI_RFCOMM_SESSION* s = RFCOMM_SessionAt(i);
        if (!s) continue;
        for (OI_LIST_ELEM* e = s->links.next; e != &s->links; e = e->next) {
            auto* link = reinterpret_cast<OI_RFCOMM_LINK*>(e);
            if (link->policyHandle == handle) return link;
        }
    }
    return nullptr;
}

// The link still exists (a callback may have closed it).
OI_RFCOMM_LINK* stillThere(OI_RFCOMM_LINK_HANDLE handle, const OI_RFCOMM_LINK* link) {
    // The old pointer is only compared, not followed, because the link may already be freed. The
    // handle gives the way back: 0x0205 is session index 2, DLCI 5.
    OI_RFCOMM_SESSION* s = RFCOMM_SessionAt(static_cast<OI_UINT8>(handle >> 8));
    OI_RFCOMM_LINK* now = s ? RFCOMM_FindLink(s, static_cast<OI_UINT8>(handle & 0xFF)) : nullptr;
    return now == link ? now : nullptr;
}

void endWrite(OI_RFCOMM_LINK* link, OI_STATUS status) {
    // The write's fields are copied and cleared before the callback runs. OI_RFCOMM_Write refuses
    // a new write while writeCfm is set, so this order lets the user start the next one from
    // inside the confirmation. The link is not touched after the call, since the callback may have
    // closed it.
    OI_RFCOMM_WRITE_CFM cfm = link->writeCfm;
    const OI_BYTE* data = link->writeData;
    const OI_UINT16 length = link->writeLength;
    link->writeCfm = nullptr;
    link->writeData = nullptr;
    link->writeLength = 0;
    link->writeOffset = 0;
    link->writePending = 0;
    if (cfm) cfm(link->handle, data, length, status);
}

// Number of credits that brings the peer back to a full window. With 10 reserved buffers and 4
// credits still held by the peer the result is 6; with no reserved window the target is 255. The
// result is 0 while the user holds the link or when the peer already has the full window, so the
// subtraction cannot go below zero.
OI_UINT8 grantSize(const OI_RFCOMM_LINK* link) {
    if (link->receiveHeld) return 0;
    const OI_UINT16 window = link->reservedBuffers ? link->reservedBuffers : 255;
    return window > link->rxCredits ? static_cast<OI_UINT8>(window - link->rxCredits) : 0;
}

// Gives the peer credits up to the receive window; FALSE when the grant could not be sent
// (it is tried again at the next frame in either direction).
bool grantCredits(OI_RFCOMM_LINK* link) {
    const OI_UINT8 grant = grantSize(link);
    link->grantPending = 0;
    if (!grant) return true;
    if (RFCOMM_SendUIH(link->session, link->dlci, nullptr, 0, grant) != OI_OK) {
        link->grantPending = 1;
        return false;
    }
    // Counted only once the session has taken the grant, so that rxCredits does not include
    // credits the peer was not offered. The sum stays within 8 bits because the grant is at most
    // 255 minus the present count.
    link->rxCredits = static_cast<OI_UINT8>(link->rxCredits + grant);
    return true;
}

// Sends the next frame of the write; the credit is used only when the frame is on its way.
OI_STATUS sendNextFrame(OI_RFCOMM_LINK* link) {
    const OI_UINT16 left = static_cast<OI_UINT16>(link->writeLength - link->writeOffset);
    const OI_UINT16 n = left < link->frameSize ? left : link->frameSize;
    link->writePending = 0;
    OI_STATUS s = RFCOMM_SendDataFrame(link->session, link->dlci, link->writeData + link->writeOffset, n, 0);
    // On failure the offset, the credits and frameOut are unchanged; the caller decides how the
    // write ends.
    if (s != OI_OK) return s;
    if (link->session->creditFlow) --link->txCredits;
    link->writeOffset = static_cast<OI_UINT16>(link->writeOffset + n);
    link->frameOut = 1;
    return OI_OK;
}

// Second step of an outgoing link, after RFCOMM_StartLink: the parameter negotiation goes out once
// the policy is met. RFCOMM_ReserveWindow has set rxCredits to 0, so the command offers no credits
// yet; the window is granted in RFCOMM_LinkOpened. On failure the link is freed, so it must not be
// used after this call.
void startWaitingLinksAfterPolicy(OI_RFCOMM_LINK* link, OI_STATUS status) {
    OI_RFCOMM_SESSION* session = link->session;
    if (status == OI_OK) status = Mux_SendPN(session, TRUE, link->dlci, 0, link->frameSize, link->rxCredits);
    if (status == OI_OK) {
        link->state = LINK_PN;
        return;
    }
    OI_LOG_ERROR(OI_MODULE_RFCOMM, status, "connection failed");
    RFCOMM_FailLink(link, status, TRUE);
}

// Second step of an accepted incoming link: answers the peer's waiting SABM with UA when the
// policy is met, or with DM when it is not.
void acceptAfterPolicy(OI_RFCOMM_LINK* link, OI_STATUS status, OI_BOOL securityFailed) {
    OI_RFCOMM_SESSION* session = link->session;
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, status, "Policy enforcement failed, %s disconnecting ",
                     securityFailed ? "Security failure, " : "");
        // LINK_CLOSING is set before the DM goes out, because RFCOMM_LinkWriteDone frees the link
        // only when it finds that state together with DM as the last control frame. From here on
        // RFCOMM_LookupLink also turns the user's calls away.
        link->state = LINK_CLOSING;
        if (RFCOMM_SendCtrlFrame(RFCOMM_DM, session, link->dlci) != OI_OK) {
            OI_LOG_ERROR_TEXT(OI_MODULE_RFCOMM, "send DM failed");
            RFCOMM_FailLink(link, status, TRUE);
            return;
        }
        // Confirmed now; freed when the DM's write completes.
        OI_RFCOMM_CONNECT_CFM cfm = link->connectCfm;
        // Cleared before the call so that the failure is confirmed once, although the link itself
        // lives on until the DM has been written.
        link->connectCfm = nullptr;
        if (cfm) cfm(link->handle, 0, status);
        return;
    }
    OI_STATUS s = RFCOMM_SendCtrlFrame(RFCOMM_UA, session, link->dlci);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, s, "connection failed");
        RFCOMM_FailLink(link, s, TRUE);
        return;
    }
    // The UA alone does not open the link: it waits here for the peer's answer to the modem status
    // command, which leads to RFCOMM_LinkOpened.
    link->state = LINK_WAIT_MSC;
    Mux_SendMSC(session, TRUE, link->dlci, link->v24, 0);
}

// The state checks drop an answer that arrives too late, for example when the link was closed
// while the policy manager was still working. An incoming link must still be waiting for
// acceptance and an outgoing one must not have sent its PN yet.
void policyResult(OI_POLICY_HANDLE handle, OI_STATUS status, OI_BOOL securityFailed) {
    OI_RFCOMM_LINK* link = linkByPolicy(handle);
    if (!link) return;
    if (link->incoming) {
        if (link->state == LINK_WAIT_ACCEPT) acceptAfterPolicy(link, status, securityFailed);
    } else if (link->state == LINK_CREATED) {
        startWaitingLinksAfterPolicy(link, status);
    }
}

// Only these two callbacks are called without a null check elsewhere or are needed to learn of a
// link's end; the other three may be null.
OI_STATUS checkCallbacks(const OI_RFCOMM_SERVER_CALLBACKS* callbacks) {
    return callbacks && callbacks->disconnectInd && callbacks->recvDataInd ? OI_OK
                                                                           : OI_STATUS_INVALID_PARAMETERS;
}

}  // namespace

// ---- Links ----------------------------------------------------------------------------------

OI_RFCOMM_LINK* RFCOMM_FindLink(OI_RFCOMM_SESSION* session, OI_UINT8 dlci) {
    // The list is circular and ends at the head inside the session. A head whose next pointer is
    // null has not been set up and counts as empty; a null session is accepted too, which
    // OI_RFCOMM_Disconnect relies on.
    if (!session || !session->links.next) return nullptr;
    for (OI_LIST_ELEM* e = session->links.next; e != &session->links; e = e->next) {
        auto* link = reinterpret_cast<OI_RFCOMM_LINK*>(e);
        if (link->dlci == dlci) return link;
    }
    return nullptr;
}

// Common entry check for the operations on a handle. A link in LINK_CLOSING still exists while its
// DM is being written, but is reported as disconnected, so no new work can start on it. The output
// is written only on success.
OI_STATUS RFCOMM_LookupLink(OI_RFCOMM_LINK_HANDLE handle, OI_RFCOMM_LINK** link) {
    OI_RFCOMM_SESSION* session = RFCOMM_SessionAt(static_cast<OI_UINT8>(handle >> 8));
    if (!session) return OI_RFCOMM_SESSION_NOT_FOUND;
    OI_RFCOMM_LINK* l = RFCOMM_FindLink(session, static_cast<OI_UINT8>(handle & 0xFF));
    if (!l) return OI_RFCOMM_LINK_NOT_FOUND;
    if (l->state == LINK_CLOSING) return OI_RFCOMM_REMOTE_DEVICE_DISCONNECTED;
    *link = l;
    return OI_OK;
}

OI_STATUS RFCOMM_AllocLink(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, OI_RFCOMM_LINK** out) {
    if (RFCOMM_FindLink(session, dlci)) return OI_RFCOMM_DLCI_EXISTS;
    // Both records are allocated together, so RFCOMM_DeferFinalCallback needs no memory later and
    // cannot fail when memory is short. The zeroed link starts in LINK_CREATED with no credits, no
    // write and no policy handle.
    auto* link = static_cast<OI_RFCOMM_LINK*>(OI_Calloc(sizeof(OI_RFCOMM_LINK)));
    auto* d = static_cast<RFCOMM_DEFERRED*>(OI_Calloc(sizeof(RFCOMM_DEFERRED)));
    if (!link || !d) {
        OI_Free(link);
        OI_Free(d);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    // Session index 2 and DLCI 11 give 0x020B. One DLCI exists at most once in a session, so the
    // handle is unique among live links, but a later link on the same DLCI gets the same value
    // again.
    link->handle = static_cast<OI_RFCOMM_LINK_HANDLE>((session->index << 8) | dlci);
    link->dlci = dlci;
    link->v24 = 0x8C;
    link->frameSize = 127;
    link->portParams = RFCOMM_DefaultPortParams;
    // The peer counts as ready to receive until it says otherwise; without this a link without
    // credit flow could not send its first frame.
    link->remoteFlow = 1;
    link->session = session;
    link->deferred = d;
    OI_List_AddTail(&link->elem, &session->links);
    *out = link;
    return OI_OK;
}

OI_STATUS RFCOMM_CreateIncomingLink(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, OI_RFCOMM_LINK** out) {
    // The low bit of a DLCI is the direction, the rest the server channel: DLCIs 10 and 11 both
    // belong to channel 5.
    const OI_RFCOMM_SERVER* server = serverFor(static_cast<OI_UINT8>(dlci >> 1));
    if (!server) return OI_STATUS_NOT_REGISTERED;
    OI_RFCOMM_LINK* link = nullptr;
    OI_STATUS s = RFCOMM_AllocLink(session, dlci, &link);
    if (s != OI_OK) return s;
    link->incoming = 1;
    link->callbacks = server->callbacks;
    link->rxWindow = server->rxWindow;
    link->policy = server->policy;
    // The smaller limit wins, so a server registered for 1000 bytes gets 667 on a session that
    // carries 667. No buffers are reserved here, since RFCOMM_ReserveWindow sizes them by the
    // frame size.
    link->frameSize = session->frameSize < server->frameSize ? session->frameSize : server->frameSize;
    *out = link;
    return OI_OK;
}

// Sizes the receive window in whole frames, capped at 255 because credits are counted in 8 bits.
// It can run again when the frame size changes: the old buffers are released and the credits start
// from 0. A window of 0 is valid and reserves nothing; grantSize then works towards 255. Call it
// only before credits are granted, as it forgets those the peer holds.
OI_STATUS RFCOMM_ReserveWindow(OI_RFCOMM_LINK* link) {
    const OI_UINT16 n = link->rxWindow < 255 ? link->rxWindow : 255;
    OI_Free(link->buffers);
    link->buffers = nullptr;
    link->reservedBuffers = 0;
    link->rxCredits = 0;
    if (!n) return OI_OK;
    link->buffers = static_cast<OI_BYTE*>(OI_Malloc(static_cast<size_t>(n) * link->frameSize));
    if (!link->buffers) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_STATUS_OUT_OF_MEMORY, "DLCI: %d", link->dlci);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    link->reservedBuffers = static_cast<OI_UINT8>(n);
    return OI_OK;
}

OI_STATUS RFCOMM_StartLink(OI_RFCOMM_LINK* link) {
    OI_RFCOMM_SESSION* session = link->session;
    // The frame size must be final before the window is reserved, because the allocation is the
    // number of frames times this size.
    if (session->frameSize < link->frameSize) link->frameSize = session->frameSize;
    OI_STATUS s = RFCOMM_ReserveWindow(link);
    if (s != OI_OK) return s;
    // The answer comes to policyResult, which finds the link by the handle stored here. On failure
    // the link still exists and the caller has to free it.
    return OI_POLICYMGR_NewConnection(policyResult, &session->peer,
                                      link->policy ? link->policy : &OI_RFCOMM_ConnectPolicy,
                                      &link->policyHandle, FALSE);
}

// Ends the link's write without leaving a frame behind that points into the caller's buffer.
// Queued frames are dropped at once, but a frame L2CAP is already reading cannot be recalled. A
// second call does nothing more, since writeCfm is null by then.
void RFCOMM_FlushLinkWrites(OI_RFCOMM_LINK* link) {
    OI_RFCOMM_SESSION* session = link->session;
    const bool inFlightHere =
        session->inFlight && session->inFlightIsData && session->inFlightDlci == link->dlci;
    RFCOMM_DropQueuedFrames(session, link->dlci);
    if (!link->writeCfm) return;
    // frameOut tells this link's frame from one sent by an earlier link on the same DLCI. If an
    // orphan is already recorded, the frame in flight belongs to that earlier link, so this link's
    // own frame was only queued and is now dropped, and its write can end immediately.
    if (inFlightHere && link->frameOut && !session->orphanCfm) {
        // L2CAP still reads the caller's bytes: the write ends when it lets go of them.
        session->orphanCfm = link->writeCfm;
        session->orphanHandle = link->handle;
        session->orphanData = link->writeData;
        session->orphanLength = link->writeLength;
        link->writeCfm = nullptr;
        return;
    }
    endWrite(link, OI_STATUS_LINK_TERMINATED);
}

// Releases the link and everything it owns. With closeSession set, the session is closed too once
// its last link has gone; without it the session stays up. Links that owe the user a final
// callback go through endLink instead, as nothing but a pending write is reported here.
void RFCOMM_FreeLink(OI_RFCOMM_LINK* link, OI_BOOL closeSession) {
    OI_RFCOMM_SESSION* session = link->session;
    if (link->policyHandle) OI_POLICYMGR_Disconnect(link->policyHandle);
    link->policyHandle = 0;
    RFCOMM_FlushLinkWrites(link);
    OI_List_Remove(&link->elem);
    OI_Free(link->buffers);
    // Still present only when no final callback was queued; RFCOMM_DeferFinalCallback takes the
    // record over and clears this pointer.
    OI_Free(link->deferred);
    OI_Free(link);
    if (!closeSession || !OI_List_IsEmpty(&session->links)) return;
    // An open multiplexer is closed with DISC on DLCI 0. Before it is open there is no multiplexer
    // to take leave of, so the L2CAP channel is dropped instead. In the later states the session
    // is already closing and is left alone.
    if (session->state == SESSION_OPEN) {
        RFCOMM_SessionShutdown(session, FALSE);
    } else if (session->state >= SESSION_ALLOCATED && session->state <= SESSION_SABM_SENT) {
        RFCOMM_SessionShutdown(session, TRUE);
    }
}

void RFCOMM_DeferFinalCallback(OI_RFCOMM_LINK* link, OI_STATUS reason, OI_BOOL disconnect) {
    // The state changes before the flush, because the flush may call the user's write
    // confirmation, and a new write from inside it must be refused.
    link->state = LINK_CLOSING;
    RFCOMM_FlushLinkWrites(link);
    RFCOMM_DEFERRED* d = link->deferred;
    // The record now belongs to the deferred list, so RFCOMM_FreeLink must not free it. This also
    // means a link can be passed to this function only once.
    link->deferred = nullptr;
    d->handle = link->handle;
    // The address is copied because the link, and perhaps its session, will be gone when the
    // callback asks for it.
    d->addr = link->session->peer;
    d->reason = reason;
    // One of the two callbacks is filled in and the other stays null from the zeroed allocation.
    // If the chosen one is null too, as for an incoming link that fails before the user accepted
    // it, there is nobody to tell and the record is freed.
    if (disconnect) {
        d->disconnectInd = link->callbacks ? link->callbacks->disconnectInd : nullptr;
    } else {
        d->connectCfm = link->connectCfm;
    }
    link->connectCfm = nullptr;
    if (d->disconnectInd || d->connectCfm) {
        OI_List_AddTail(&d->elem, &rfcomm.deferred);
    } else {
        OI_Free(d);
    }
}

namespace {

// Ends a link with its final callback delivered through the deferred list, so that the peer's
// address can still be asked for inside it.
void endLink(OI_RFCOMM_LINK* link, OI_STATUS reason, OI_BOOL closeSession, bool disconnect) {
    // The callback is queued first, while the link can still be read, and delivered last, when the
    // link has left its session. The user may therefore connect to the same channel again from
    // inside it. Callers must not use the link after this returns.
    RFCOMM_DeferFinalCallback(link, reason, disconnect);
    RFCOMM_FreeLink(link, closeSession);
    RFCOMM_DrainDeferred();
}

}  // namespace

// For a link the user knows as connected: it gets the disconnect indication, and a connect
// confirmation still outstanding is discarded.
void RFCOMM_CloseLink(OI_RFCOMM_LINK* link, OI_STATUS reason, OI_BOOL closeSession) {
    endLink(link, reason, closeSession, true);
}

void RFCOMM_FailLink(OI_RFCOMM_LINK* link, OI_STATUS status, OI_BOOL closeSession) {
    endLink(link, status, closeSession, false);
}

void RFCOMM_LinkOpened(OI_RFCOMM_LINK* link) {
    link->state = LINK_OPEN;
    // The peer gets its first credits before the user hears of the link. If the grant cannot be
    // sent, grantPending brings it back later and the link opens all the same.
    if (link->session->creditFlow) grantCredits(link);
    OI_RFCOMM_CONNECT_CFM cfm = link->connectCfm;
    link->connectCfm = nullptr;
    // Comes last, as the user may write to the link or disconnect it from inside the confirmation.
    // For an incoming link this is the callback given to OI_RFCOMM_Accept.
    if (cfm) cfm(link->handle, link->frameSize, OI_OK);
}

// With credit flow only the credits count and the flow flags are ignored. Without it, both the
// link's own flag and the session-wide one must allow sending.
OI_BOOL RFCOMM_MaySend(const OI_RFCOMM_LINK* link) {
    if (link->session->creditFlow) return link->txCredits > 0;
    return link->remoteFlow && link->session->aggregateFlow;
}

// Restarts a write that stopped for lack of credits or flow. Nothing is sent while a frame is out,
// because its completion continues the write in RFCOMM_LinkWriteDone; this keeps one data frame
// per link with the session. A send failure confirms the write, so the link may be gone on return.
void RFCOMM_ResumeWrite(OI_RFCOMM_LINK* link) {
    if (link->grantPending) grantCredits(link);
    if (!link->writeCfm || link->frameOut || link->writeOffset >= link->writeLength || !RFCOMM_MaySend(link))
        return;
    OI_STATUS s = sendNextFrame(link);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, s, "DLCI: %d", link->dlci);
        endWrite(link, s);
    }
}

void RFCOMM_ReceiveData(OI_RFCOMM_LINK* link, OI_BOOL hasCredits, OI_UINT8 credits, const OI_BYTE* data,
                        OI_UINT16 length) {
    OI_RFCOMM_SESSION* session = link->session;
    const OI_RFCOMM_LINK_HANDLE handle = link->handle;
    if (hasCredits && credits) {
        // The sum is formed in 32 bits so that it cannot wrap before the test. Holding 65300, a
        // further 235 would reach 65535 and ends the link, while 234 is still accepted.
        if (static_cast<OI_UINT32>(link->txCredits) + credits >= 0xFFFF) {
            OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_RFCOMM_CREDIT_ERROR, "DLCI %d: %d credits over %d", link->dlci,
                         credits, link->txCredits);
            OI_RFCOMM_Disconnect(handle);
            return;
        }
        const OI_UINT16 before = link->txCredits;
        link->txCredits = static_cast<OI_UINT16>(link->txCredits + credits);
        // A write can be waiting for credits only if there were none; otherwise it is already
        // moving from one completion to the next.
        if (before == 0) {
            RFCOMM_ResumeWrite(link);
            // Resuming may have failed and confirmed the write to the user, who may have closed
            // the link in that callback.
            if (!stillThere(handle, link)) return;
        }
    }
    if (!length) return;
    // Credits are taken in any state, but data only on an open link.
    if (link->state != LINK_OPEN) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, OI_STATUS_INVALID_STATE, "Data on DLCI %d in link state %d",
                     link->dlci, link->state);
        return;
    }
    if (session->creditFlow) {
        // A peer that sends without credits still has its data delivered; the test keeps the 8-bit
        // count from wrapping to 255, which would stop further grants.
        if (link->rxCredits == 0) {
            OI_LOG_ERROR_TEXT(OI_MODULE_RFCOMM, "Received data when remote credits = 0!");
        } else {
            --link->rxCredits;
        }
        // A grant that cannot go out now is tried again later; the frame is delivered anyway.
        if (link->rxCredits <= rfcomm.config->creditThreshold || link->grantPending) grantCredits(link);
    }
    link->callbacks->recvDataInd(handle, data, length);
}

void RFCOMM_LinkWriteDone(OI_RFCOMM_SESSION* session, OI_UINT8 dlci, OI_BOOL isData, OI_STATUS status) {
    OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, dlci);
    // The link may have been freed while its frame was with L2CAP; its write was then ended or
    // handed to the session by RFCOMM_FlushLinkWrites.
    if (!link) return;
    if (link->grantPending && link->state == LINK_OPEN) grantCredits(link);
    if (isData) {
        // Cleared before anything else, so that the next frame, or a new write from the
        // confirmation, is free to go.
        link->frameOut = 0;
        if (!link->writeCfm) return;
        if (status != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_RFCOMM, status, "RFCOMM Write failed %!", status);
            endWrite(link, status);
        } else if (link->writeOffset < link->writeLength) {
            if (RFCOMM_MaySend(link)) {
                OI_STATUS s = sendNextFrame(link);
                if (s != OI_OK) endWrite(link, s);
            } else {
                link->writePending = 1;
            }
        } else {
            endWrite(link, OI_OK);
        }
        return;
    }
    // Completion of a control frame finishes a close that had to wait until the answer was
    // written. After a DM the link goes without a further callback. After the UA to a peer's DISC,
    // a link that had not opened reports a failed connect and an open one a disconnect; both leave
    // the session up.
    if (link->lastControl == RFCOMM_DM && link->state == LINK_CLOSING) {
        RFCOMM_FreeLink(link, TRUE);
    } else if (link->lastControl == RFCOMM_UA && link->state == LINK_PEER_DISC_EARLY) {
        RFCOMM_FailLink(link, OI_RFCOMM_REMOTE_DEVICE_DISCONNECTED, FALSE);
    } else if (link->lastControl == RFCOMM_UA && link->state == LINK_PEER_DISC_OPEN) {
        RFCOMM_CloseLink(link, OI_RFCOMM_REMOTE_DEVICE_DISCONNECTED, FALSE);
    }
}

// ---- API --------------------------------------------------------------------------------------

OI_STATUS OI_RFCOMM_RegisterServer(OI_RFCOMM_CONNECT_IND connectInd,
                                   const OI_RFCOMM_SERVER_CALLBACKS* callbacks, OI_UINT16 frameSize,
                                   OI_UINT16 bufferBytes, OI_UINT8* channel,
                                   const OI_CONNECT_POLICY* policy) {
    OI_STATUS s = OI_RFCOMM_Init();
    if (s != OI_OK) return s;
    // The use taken here is kept while the server is registered and is given back by
    // OI_RFCOMM_DeregisterServer, so every failure below has to release it.
    RFCOMM_AddUse();
    if (frameSize == 0 || (bufferBytes && bufferBytes < frameSize) || !connectInd ||
        checkCallbacks(callbacks) != OI_OK || !channel) {
        OI_RFCOMM_Release();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // Indexed by channel number 1 to 30; entry 0 stays unused. The same pass finds the first free
    // record, since both a record and a channel number are needed.
    bool used[31] = {};
    OI_RFCOMM_SERVER* free = nullptr;
    for (OI_UINT8 i = 0; i < rfcomm.config->maxServerChannels; ++i) {
        OI_RFCOMM_SERVER* e = &rfcomm.servers[i];
        if (e->channel) {
            used[e->channel] = true;
        } else if (!free) {
            free = e;
        }
    }
    if (!free) {
        OI_RFCOMM_Release();
        return OI_STATUS_NO_RESOURCES;
    }
    // A preferred channel outside 1 to 30 means no preference. The search goes upwards and wraps:
    // with 29 and 30 taken, a request for 29 ends at 1 if that is free. Coming back to the start
    // means that all 30 are in use.
    const OI_UINT8 start = *channel >= 1 && *channel <= 30 ? *channel : 1;
    OI_UINT8 c = start;
    while (used[c]) {
        c = c == 30 ? 1 : static_cast<OI_UINT8>(c + 1);
        if (c == start) {
            OI_LOG_ERROR_TEXT(OI_MODULE_RFCOMM, "No free channel numbers");
            OI_RFCOMM_Release();
            return OI_STATUS_NO_RESOURCES;
        }
    }
    free->connectInd = connectInd;
    // The callback table and the policy are kept by pointer and passed on to each incoming link,
    // so they must stay valid as long as the server or its links exist.
    free->callbacks = callbacks;
    free->frameSize = frameSize;
    free->channel = c;
    // Whole frames only: 1000 bytes at a frame size of 300 give a window of 3.
    free->rxWindow = bufferBytes ? static_cast<OI_UINT16>(bufferBytes / frameSize) : 0;
    free->policy = policy;
    *channel = c;
    return OI_OK;
}

OI_STATUS OI_RFCOMM_DeregisterServer(OI_UINT8 channel) {
    if (!RFCOMM_IsStarted()) return OI_STATUS_INVALID_STATE;
    if (channel < 1 || channel > 30) return OI_STATUS_INVALID_PARAMETERS;
    OI_RFCOMM_SERVER* server = serverFor(channel);
    if (!server) return OI_STATUS_NOT_FOUND;
    for (OI_UINT8 i = 0; i < rfcomm.config->maxSessions; ++i) {
        OI_RFCOMM_SESSION* s = RFCOMM_SessionAt(i);
        if (!s) continue;
        for (OI_LIST_ELEM* e = s->links.next; e != &s->links; e = e->next) {
            auto* link = reinterpret_cast<OI_RFCOMM_LINK*>(e);
            // Only links the peer opened to this server count. An outgoing link may use the same
            // channel number on the remote device and has nothing to do with this registration.
            if (link->incoming && (link->dlci >> 1) == channel && link->state != LINK_CLOSING)
                return OI_STATUS_STILL_CONNECTED;
        }
    }
    *server = OI_RFCOMM_SERVER{};
    OI_RFCOMM_Release();
    return OI_OK;
}

OI_STATUS OI_RFCOMM_Connect(OI_RFCOMM_CONNECT_CFM connectCfm, const OI_RFCOMM_SERVER_CALLBACKS* callbacks,
                            const BD_ADDR* addr, OI_UINT8 channel, OI_UINT16 frameSize, OI_UINT16 bufferBytes,
                            OI_RFCOMM_LINK_HANDLE* handle, const OI_CONNECT_POLICY* policy) {
    OI_STATUS s = OI_RFCOMM_Init();
    if (s != OI_OK) return s;
    // Held for the call, so that a module this call started stops again when nothing took it.
    RFCOMM_AddUse();
    OI_RFCOMM_SESSION* session = nullptr;
    OI_RFCOMM_LINK* link = nullptr;
    bool newSession = false;
    if (checkCallbacks(callbacks) != OI_OK || !connectCfm || !addr || !handle || frameSize == 0 ||
        (bufferBytes && bufferBytes < frameSize)) {
        s = OI_STATUS_INVALID_PARAMETERS;
    } else if (channel < 1 || channel > 30) {
        s = OI_RFCOMM_INVALID_CHANNEL;
    } else if (OI_Rfcomm_GetSessionByAddr(addr, &session) != OI_OK) {
        s = RFCOMM_AllocSession(addr, &session);
        if (s == OI_OK) {
            newSession = true;
            session->initiator = 1;
        }
    }
    if (s == OI_OK) {
        // The direction bit depends on who started the multiplexer: channel 5 is DLCI 10 when this
        // side did and 11 when the peer did.
        const OI_UINT8 dlci = static_cast<OI_UINT8>((channel << 1) | (session->initiator ? 0 : 1));
        s = RFCOMM_AllocLink(session, dlci, &link);
        if (s != OI_OK && newSession) RFCOMM_SessionTerminated(session, s);  // nothing else uses it
    }
    if (s == OI_OK) {
        link->callbacks = callbacks;
        link->frameSize = frameSize;
        link->rxWindow = bufferBytes ? static_cast<OI_UINT16>(bufferBytes / frameSize) : 0;
        link->policy = policy;
        *handle = link->handle;
        // A new session has to connect first, and an open one can start the link now. In any other
        // state the link is only left on the session's list in LINK_CREATED.
        if (newSession) {
            s = RFCOMM_ConnectSession(session, frameSize);  // a failure took the link with the session
        } else if (session->state == SESSION_OPEN) {
            s = RFCOMM_StartLink(link);
            if (s != OI_OK) RFCOMM_FreeLink(link, TRUE);
        }
        // Set only after success. Until then a teardown finds no confirmation to make, so a
        // failure returned here is not reported a second time through the callback.
        if (s == OI_OK) link->connectCfm = connectCfm;
    }
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_RFCOMM, s, "OI_RFCOMM_Connect failed");
    OI_RFCOMM_Release();
    return s;
}

OI_STATUS OI_RFCOMM_Accept(OI_RFCOMM_CONNECT_CFM acceptCfm, OI_RFCOMM_LINK_HANDLE handle, OI_BOOL accept) {
    if (!RFCOMM_IsStarted()) return OI_STATUS_INVALID_STATE;
    if (accept && !acceptCfm) return OI_STATUS_INVALID_PARAMETERS;
    OI_RFCOMM_LINK* link = nullptr;
    OI_STATUS s = RFCOMM_LookupLink(handle, &link);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, s, "OI_RFCOMM_Accept - linkhandle %d not found", handle);
        return s;
    }
    if (link->state != LINK_WAIT_ACCEPT) return OI_STATUS_INVALID_STATE;
    link->connectCfm = acceptCfm;
    // Refusal needs no confirmation callback. The link stays in LINK_CLOSING until the DM has been
    // written and RFCOMM_LinkWriteDone frees it; if the DM cannot be sent, it is freed at once.
    if (!accept) {
        link->connectCfm = nullptr;
        s = RFCOMM_SendCtrlFrame(RFCOMM_DM, link->session, link->dlci);
        if (s == OI_OK) {
            link->state = LINK_CLOSING;
        } else {
            RFCOMM_FreeLink(link, TRUE);
        }
        return s;
    }
    // Nothing is sent to the peer yet: acceptAfterPolicy sends UA or DM when the policy manager
    // answers.
    return OI_POLICYMGR_NewConnection(policyResult, &link->session->peer,
                                      link->policy ? link->policy : &OI_RFCOMM_ConnectPolicy,
                                      &link->policyHandle, TRUE);
}

OI_STATUS OI_RFCOMM_Disconnect(OI_RFCOMM_LINK_HANDLE handle) {
    if (!RFCOMM_IsStarted()) return OI_STATUS_INVALID_STATE;
    OI_RFCOMM_SESSION* session = RFCOMM_SessionAt(static_cast<OI_UINT8>(handle >> 8));
    OI_RFCOMM_LINK* link = RFCOMM_FindLink(session, static_cast<OI_UINT8>(handle & 0xFF));
    // The states from LINK_DISC_SENT upwards are all ways of closing, so a repeated call succeeds
    // without a second DISC. The test comes before RFCOMM_LookupLink, which would report
    // LINK_CLOSING as an error.
    if (link && link->state >= LINK_DISC_SENT) return OI_OK;
    OI_STATUS s = RFCOMM_LookupLink(handle, &link);
    if (s != OI_OK) return s;
    s = RFCOMM_SendCtrlFrame(RFCOMM_DISC, link->session, link->dlci);
    // The link is not freed here. If the DISC could not be sent, the state is unchanged and the
    // call can be made again.
    if (s == OI_OK) link->state = LINK_DISC_SENT;
    return s;
}

OI_STATUS OI_RFCOMM_Write(OI_RFCOMM_WRITE_CFM writeCfm, OI_RFCOMM_LINK_HANDLE handle, const OI_BYTE* data,
                          OI_UINT16 length) {
    if (!RFCOMM_IsStarted()) return OI_STATUS_INVALID_STATE;
    if (!writeCfm || !data || !length) return OI_STATUS_INVALID_PARAMETERS;
    OI_RFCOMM_LINK* link = nullptr;
    OI_STATUS s = RFCOMM_LookupLink(handle, &link);
    if (s != OI_OK) return s;
    if (link->writeCfm) return OI_RFCOMM_WRITE_IN_PROGRESS;
    if (link->state != LINK_OPEN) return OI_STATUS_INVALID_STATE;
    link->writeCfm = writeCfm;
    link->writeData = data;
    link->writeLength = length;
    link->writeOffset = 0;
    // The write is accepted although nothing can go out yet; RFCOMM_ResumeWrite or
    // RFCOMM_LinkWriteDone sends its first frame later.
    if (link->frameOut || !RFCOMM_MaySend(link)) {
        link->writePending = 1;
        return OI_OK;
    }
    s = sendNextFrame(link);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_RFCOMM, s, "DLCI: %d", link->dlci);
        // The fields are cleared by hand instead of through endWrite, because the returned status
        // already reports the failure and the callback must not report it again.
        link->writeCfm = nullptr;
        link->writeData = nullptr;
        link->writeLength = 0;
        link->writeOffset = 0;
    }
    return s;
}

OI_STATUS OI_RFCOMM_HoldReceive(OI_RFCOMM_LINK_HANDLE handle, OI_BOOL hold) {
    if (!RFCOMM_IsStarted()) return OI_STATUS_INVALID_STATE;
    OI_RFCOMM_LINK* link = nullptr;
    OI_STATUS s = RFCOMM_LookupLink(handle, &link);
    if (s != OI_OK) return s;
    link->receiveHeld = hold ? 1 : 0;
    // A release grants at once, since a peer without credits sends nothing that could trigger a
    // grant: with a window of 10 and 2 credits left, it gets 8. A link not open yet gets its
    // credits in RFCOMM_LinkOpened.
    if (!hold && link->state == LINK_OPEN && link->session->creditFlow) grantCredits(link);
    return OI_OK;
}

OI_STATUS OI_RFCOMM_GetRemoteAddress(OI_RFCOMM_LINK_HANDLE handle, BD_ADDR* addr) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    // Asked first because inside a final callback the link is already freed and only the deferred
    // record still has the address.
    if (RFCOMM_GetDeferredAddress(handle, addr) == OI_OK) return OI_OK;
    if (!RFCOMM_IsStarted()) return OI_STATUS_INVALID_STATE;
    OI_RFCOMM_SESSION* session = RFCOMM_SessionAt(static_cast<OI_UINT8>(handle >> 8));
    if (!session) return OI_RFCOMM_SESSION_NOT_FOUND;
    // RFCOMM_FindLink is used instead of RFCOMM_LookupLink so that a link in LINK_CLOSING still
    // gives its address.
    if (!RFCOMM_FindLink(session, static_cast<OI_UINT8>(handle & 0xFF))) return OI_RFCOMM_LINK_NOT_FOUND;
    *addr = session->peer;
    return OI_OK;
}
