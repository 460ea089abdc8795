// The version exchange that opens every companion link, the time sync a slave asks of its
// master, and the power assertion the master holds from the request until its answer left.

#include <cstring>

#include "Server/links/companion/cl.h"
#include "Server/links/companion/cl_internal.h"
#include "Server/platform/vsc/vsc.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT8 M = OI_MODULE_CL;

CLState& g() {
    return CL_State();
}

// Each clock wrapper falls back on its own: a table from CL_SetTimeSources may fill in some hooks
// and leave the others null, and the null ones read the system's clock.
void wallClockNs(OI_UINT32* high, OI_UINT32* low) {
    const CLState& s = g();
    if (s.clocks.wallClockNs) return s.clocks.wallClockNs(high, low);
    OI_Time_LocalNowNs(high, low);
}
void absoluteTime(OI_UINT32* high, OI_UINT32* low) {
    const CLState& s = g();
    if (s.clocks.absoluteTime) return s.clocks.absoluteTime(high, low);
    OI_Time_AbsoluteTime(high, low);
}
void timebase(OI_UINT32* numerator, OI_UINT32* denominator) {
    const CLState& s = g();
    if (s.clocks.timebase) return s.clocks.timebase(numerator, denominator);
    OI_Time_TimebaseInfo(numerator, denominator);
}
void timezoneOffset(OI_INT32* seconds) {
    const CLState& s = g();
    if (s.clocks.timezoneOffset) return s.clocks.timezoneOffset(seconds);
    OI_Time_GetTimezoneOffset(seconds);
}

// The wire puts the low word first, the reverse of the high, low order in CL_Put64's arguments:
// bytes 0 to 3 are the low half and 4 to 7 the high half.
OI_UINT64 get64(const OI_BYTE* p) {
    return (static_cast<OI_UINT64>(CL_Get32(p + 4)) << 32) | CL_Get32(p);
}

void fennixSuspendDone(OI_STATUS status, const BT_VSC_RESULT*) {
    if (status != OI_OK) OI_LOG_ERROR(M, status, "_LE_FennixSuspendEnable %!", status);
}

// The flag records what was last asked for, not what the controller confirmed; a failure, at once
// or in the completion, is only logged.
void setFennixWorkaround(CLPeer* p, OI_UINT8 enable) {
    p->fennixWorkaround = enable;
    OI_STATUS s = BT_VSC_LeFennixSuspendEnable(enable, fennixSuspendDone);
    if (s != OI_OK) OI_LOG_ERROR(M, s, "_LE_FennixSuspendEnable %!", s);
}

// 0 means no timer, so calling this again does nothing.
void cancelTimeSyncTimer(CLPeer* p) {
    if (p->timeSyncTimer) OI_Dispatch_CancelFunc(p->timeSyncTimer);
    p->timeSyncTimer = 0;
}

// A non-null timeSyncCb is what marks a request as open, so this closes it. The stamps t1, m1 and
// rx are left alone.
void clearTimeSync(CLPeer* p) {
    cancelTimeSyncTimer(p);
    p->timeSyncCb = nullptr;
    p->timeSyncContext = nullptr;
}

// A correction lost on the way would leave every later request refused with 116.
void timeSyncExpired(OI_DISPATCH_ARG* arg) {
    // The argument carries the connection and not the peer record, so a record that is gone shows
    // up as a null lookup instead of a stale pointer.
    OI_HCI_CONNECTION* connection = Dispatch_GetArg(arg, OI_HCI_CONNECTION*);
    CLPeer* p = CL_PeerOf(connection);
    if (!p) return;
    // The timer has just fired; zeroing its handle first keeps clearTimeSync from cancelling a
    // spent one.
    p->timeSyncTimer = 0;
    if (!p->timeSyncCb) return;
    OI_LOG_ERROR_TEXT(M, "Time sync correction never came, giving up the request");
    clearTimeSync(p);
}

// The master's transmit hook: the time info has left the controller.
void sendTimeCorrection(OI_HCI_CONNECTION* connection) {
    if (!CL_PeerOf(connection)) return;
    OI_UINT32 high = 0, low = 0, numerator = 0, denominator = 0;
    // The clock is read here, not when the info was built: the distance from m1 to this stamp is
    // the time the info spent waiting to leave, which the slave has to account for.
    absoluteTime(&high, &low);
    timebase(&numerator, &denominator);
    OI_DBGPRINT(M, "Sending time sync correction {%u,%u} with conversion {%u,%u}", high, low, numerator,
                denominator);
    // The second byte counts the payload only: 8 for the stamp and 4 each for numerator and
    // denominator make 16, and the two header bytes bring the PDU to 18.
    OI_BYTE pdu[18] = {CL_OP_TIME_CORRECTION, 16};
    CL_Put64(pdu + 2, high, low);
    CL_Put32(pdu + 10, numerator);
    CL_Put32(pdu + 14, denominator);
    CL_SendPdu(connection, pdu, sizeof pdu, FALSE);
    // Gives back the reference CL_HandleTimeSyncRequest took, whatever became of the correction's
    // send.
    CL_DeassertPower(connection);
}

OI_STATUS sendTimeInfo(OI_HCI_CONNECTION* connection) {
    OI_UINT32 tHigh = 0, tLow = 0, mHigh = 0, mLow = 0;
    OI_INT32 offset = 0;
    wallClockNs(&tHigh, &tLow);
    absoluteTime(&mHigh, &mLow);
    timezoneOffset(&offset);
    // Division truncates toward zero and the seconds are lost: an offset of -5399 s goes out as
    // -89 minutes, which the receiver turns into -5340 s.
    const OI_INT16 minutes = static_cast<OI_INT16>(offset / 60);
    OI_BYTE pdu[20] = {CL_OP_TIME_INFO, 18};
    CL_Put64(pdu + 2, tHigh, tLow);
    CL_Put64(pdu + 10, mHigh, mLow);
    // The cast keeps the bit pattern, so -89 travels as 0xFFA7 and the receiver's cast to OI_INT16
    // restores the sign.
    CL_Put16(pdu + 18, static_cast<OI_UINT16>(minutes));
    OI_DBGPRINT(M, "Sending time info t1={%u,%u}, m1={%u,%u} GMT:%d", tHigh, tLow, mHigh, mLow, minutes);
    CLState& s = g();
    // nextHook is shared by the whole module, so it is set for this one send only. Left in place,
    // it would make the next PDU, on whatever link, trigger a correction too.
    s.nextHook = sendTimeCorrection;
    const OI_STATUS status = CL_SendPdu(connection, pdu, sizeof pdu, FALSE);
    s.nextHook = nullptr;
    return status;
}

}  // namespace

void CL_SetTimeSources(const CL_TIME_SOURCES* sources) {
    // The table is copied, so the caller's struct need not outlive the call, but the functions it
    // points to must. Null brings all the system clocks back.
    g().clocks = sources ? *sources : CL_TIME_SOURCES{};
}

// Must run while the record is still valid, because the timer handle and the workaround flag live
// in it. An open request is dropped without its callback being called.
void CL_TimePeerGone(CLPeer* p) {
    if (p->fennixWorkaround && g().localVersionFlag == 1) {
        OI_DBGPRINT(M, "Disabling LE fennix TS workaround for peerID %d", CL_FindPeer(p->connection));
        setFennixWorkaround(p, 0);
    }
    clearTimeSync(p);
}

OI_STATUS CL_SendVersionInfo(OI_HCI_CONNECTION* connection) {
    const OI_UINT32 features = g().localFeatures;
    OI_DBGPRINT(M, "Sending VersionInfo version=%04x features=%04x", CL_WIRE_VERSION, features);
    // The version is the third byte and the features fill bytes 3 to 6, low byte first: five bytes
    // of payload.
    OI_BYTE pdu[7] = {CL_OP_VERSION_INFO, 5, CL_WIRE_VERSION};
    CL_Put32(pdu + 3, features);
    return CL_SendPdu(connection, pdu, sizeof pdu, FALSE);
}

// Both roles record the peer's version here. A slave then answers with its own; for a master this
// PDU is the answer, and the first one releases the services list.
void CL_HandleVersionInfo(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    CLState& s = g();
    const bool master = CL_IsMaster(connection);
    if (CL_FindPeer(connection) < 0) {
        if (!master && !s.slaveEnabled) {
            OI_LOG_ERROR_TEXT(M, "Received Version info as SLAVE. SLAVE CL is disabled. Ignoring.");
            return;
        }
        // Checked before CL_AddPeer, so a malformed first PDU leaves no peer record behind.
        if (length <= 4) {
            OI_LOG_ERROR_TEXT(M, "Data size error %d", length);
            return CL_SendSignallingError(connection, CL_ERROR_BAD_PEER);
        }
        if (CL_AddPeer(connection) < 0) return CL_SendSignallingError(connection, CL_ERROR_BAD_PEER);
    }
    CLPeer* p = CL_PeerOf(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(M, "Received peer ID before we are tracking connection handle %p", connection);
        return;
    }
    // Covers peers that already had a record and so skipped the check above. One version byte and
    // four of features are needed; bytes after them are ignored.
    if (length <= 4) {
        OI_LOG_ERROR_TEXT(M, "Data size error %d", length);
        return CL_SendSignallingError(connection, CL_ERROR_BAD_PEER);
    }
    p->version = payload[0];
    p->supportedFeatures = CL_Get32(payload + 1);
    OI_DBGPRINT(M,
                "Received Version Info for peer %d: local [version %d features 0x%x], remote [version %d "
                "features 0x%x]",
                CL_FindPeer(connection), CL_WIRE_VERSION, s.localFeatures, p->version, p->supportedFeatures);
    // The last condition keeps a repeated version info from sending the command again.
    if (p->version == 1 && s.localVersionFlag == 1 && !p->fennixWorkaround) setFennixWorkaround(p, 1);
    if (!master) {
        CL_SendVersionInfo(connection);
    } else {
        // Services go out once: a later version info finds active set and sends nothing. That is
        // why active is set only at the end.
        if (!p->active && p->masterPendingVersion) {
            p->masterPendingVersion = 0;
            CL_SendServices(connection);
        }
        p->masterPendingVersion = 0;
    }
    p->active = 1;
}

// The callback must not be null, since a null one reads as no open request and the answer would be
// dropped. After OI_OK it is called only if a valid correction arrives; a timeout, an unusable
// correction or a departing peer ends the request silently.
OI_STATUS CL_RequestTimeSync(OI_HCI_CONNECTION* connection, CL_TIME_SYNC_CB callback, void* context) {
    CLPeer* p = CL_PeerOf(connection);
    if (!p) {
        OI_LOG_ERROR(M, OI_STATUS_NOT_CONNECTED, "Not connected to this connection handle");
        return OI_STATUS_NOT_CONNECTED;
    }
    if (CL_IsMaster(connection)) {
        OI_LOG_ERROR(M, OI_STATUS_INVALID_HANDLE, "Time sync should only be initiated by the slave.");
        return OI_STATUS_INVALID_HANDLE;
    }
    if (p->timeSyncCb) {
        OI_LOG_ERROR(M, OI_STATUS_PENDING, "Time update already pending.");
        return OI_STATUS_PENDING;
    }
    // Stored before the send so that the request is already open when its answer is handled; a
    // failed send takes it back.
    p->timeSyncCb = callback;
    p->timeSyncContext = context;
    OI_DBGPRINT(M, "Requesting time sync");
    const OI_BYTE pdu[2] = {CL_OP_TIME_SYNC_REQUEST, 0};
    const OI_STATUS s = CL_SendPdu(connection, const_cast<OI_BYTE*>(pdu), sizeof pdu, FALSE);
    if (s != OI_OK) {
        clearTimeSync(p);
        return s;
    }
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, connection);
    // A request whose timer could not be registered still stands; it then ends only with a
    // correction or the peer's departure.
    if (OI_Dispatch_RegisterTimedFunc(timeSyncExpired, &arg, CL_TIME_SYNC_TIMEOUT_TICKS, &p->timeSyncTimer) !=
        OI_OK)
        p->timeSyncTimer = 0;
    return OI_OK;
}

void CL_HandleTimeSyncRequest(OI_HCI_CONNECTION* connection) {
    CLPeer* p = CL_PeerOf(connection);
    if (!p || !CL_IsMaster(connection)) {
        OI_LOG_ERROR_TEXT(M, "Time sync request from a slave peer we do not know or as slave, ignoring");
        return;
    }
    // The sync in flight answers this one too: a second reference would outlive it.
    if (p->powerAssertHeld) {
        OI_LOG_ERROR_TEXT(M, "Time sync request while one is being answered, ignoring");
        CL_RateLimitedCapture();
        return;
    }
    // Taken before the send because the transmit hook releases it, and a release without a hold
    // ends in an assertion capture. If the send fails, the release happens here instead.
    CL_AssertPower(connection);
    if (sendTimeInfo(connection) != OI_OK) CL_DeassertPower(connection);
}

void CL_HandleTimeInfo(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    OI_UINT32 rxHigh = 0, rxLow = 0;
    // Read before any check or logging, so that the stamp lies as close as possible to the
    // arrival.
    absoluteTime(&rxHigh, &rxLow);
    CLPeer* p = CL_PeerOf(connection);
    if (!p) {
        OI_LOG_ERROR_TEXT(M, "Invalid peer for time data");
        return;
    }
    if (length < 16) {
        OI_LOG_ERROR_TEXT(M, "Wrong size for time data");
        return;
    }
    p->rx[0] = rxHigh;
    p->rx[1] = rxLow;
    // In the stored pairs index 0 is the high word, while the wire has the low word first, hence
    // the crossed offsets.
    p->t1[0] = CL_Get32(payload + 4);
    p->t1[1] = CL_Get32(payload);
    p->m1[0] = CL_Get32(payload + 12);
    p->m1[1] = CL_Get32(payload + 8);
    // The zone is read only at a length of exactly 18; any other accepted length gives 0. The
    // wire's minutes become seconds: -60 is stored as -3600.
    p->gmtOffset = length == 18 ? static_cast<OI_INT16>(CL_Get16(payload + 16)) * 60 : 0;
    OI_DBGPRINT(M, "Received time info t1={%u,%u}, m1={%u,%u} at {%u,%u} GMT:%d", p->t1[0], p->t1[1],
                p->m1[0], p->m1[1], rxHigh, rxLow, p->gmtOffset);
}

// Closes the exchange: the master's two stamps, m1 from the time info and the transmit time here,
// give the delay passed to the callback along with the saved times.
void CL_HandleTimeCorrection(OI_HCI_CONNECTION* connection, const OI_BYTE* payload, OI_UINT16 length) {
    CLPeer* p = CL_PeerOf(connection);
    if (!p) return;
    // A short PDU leaves the request open, so a well-formed correction can still complete it
    // before the timer runs out.
    if (length <= 15) {
        OI_LOG_ERROR_TEXT(M, "Wrong size for time data");
        return;
    }
    // An answer nobody asked for (or that came after the request was given up) changes nothing.
    if (!p->timeSyncCb) return;
    const OI_UINT64 transmit = get64(payload);
    const OI_UINT32 numerator = CL_Get32(payload + 8), denominator = CL_Get32(payload + 12);
    const OI_UINT64 m1 = (static_cast<OI_UINT64>(p->m1[0]) << 32) | p->m1[1];
    OI_UINT64 correction = 0;
    const OI_UINT32 txHigh = static_cast<OI_UINT32>(transmit >> 32), txLow = static_cast<OI_UINT32>(transmit);
    // Both stamps come from the master's clock, so the master's own timebase converts their
    // difference: 10 ticks at 125/3 give 416. A zero denominator is turned away before it can be
    // used.
    OI_STATUS s = denominator ? OI_AbsoluteTime_Diff(numerator, denominator, transmit, m1, &correction)
                              : OI_OS_INTF_ABS_TIME_FAIL;
    if (s != OI_OK) {
        OI_LOG_ERROR_TEXT(M, "Invalid time, newer is smaller ({%u,%u} vs {%u,%u})", txHigh, txLow, p->m1[0],
                          p->m1[1]);
        clearTimeSync(p);
        return;
    }
    OI_DBGPRINT(M, "Time was {%u,%u} at remote {%u,%u} received at {%u,%u}", p->t1[0], p->t1[1], p->m1[0],
                p->m1[1], p->rx[0], p->rx[1]);
    OI_DBGPRINT(M, "Remote TX of {%u,%u}", txHigh, txLow);
    const OI_UINT32 cHigh = static_cast<OI_UINT32>(correction >> 32),
                    cLow = static_cast<OI_UINT32>(correction);
    OI_DBGPRINT(M, "Remote correction by {%u,%u}", cHigh, cLow);
    // Everything the callback needs is copied out and the request closed before the call. The
    // callback may therefore start a new sync without getting OI_STATUS_PENDING, and the record is
    // not touched after it returns.
    const CL_TIME_SYNC_CB cb = p->timeSyncCb;
    void* context = p->timeSyncContext;
    const CLPeer snapshot = *p;
    clearTimeSync(p);
    std::memset(p->m1, 0, sizeof p->m1);
    std::memset(p->rx, 0, sizeof p->rx);
    std::memset(p->t1, 0, sizeof p->t1);
    p->gmtOffset = 0;
    cb(connection, snapshot.t1[0], snapshot.t1[1], snapshot.rx[0], snapshot.rx[1], snapshot.m1[0],
       snapshot.m1[1], cHigh, cLow, snapshot.gmtOffset, context);
}

// A null address or an unknown peer gives OI_STATUS_INVALID_HANDLE, and a version still 0 gives
// OI_STATUS_NOT_INITIALIZED. The version pointer may be null when only the status matters.
OI_STATUS CL_GetPeerVersion(const OI_UINT8 leAddress[OI_LE_ADDR_SIZE], OI_UINT8* version) {
    OI_HCI_CONNECTION* connection = leAddress ? OI_HCI_LeConnectionFromAddr(leAddress) : nullptr;
    const CLPeer* p = connection ? CL_PeerOf(connection) : nullptr;
    if (!p) return OI_STATUS_INVALID_HANDLE;
    if (p->version == 0) return OI_STATUS_NOT_INITIALIZED;
    if (version) *version = p->version;
    return OI_OK;
}

OI_BOOL CL_PeerHasVersion(OI_HCI_CONNECTION* connection) {
    const CLPeer* p = CL_PeerOf(connection);
    // A known version is not enough: the peer must also have at least one channel record.
    if (!p || p->channelCount == 0 || p->version == 0) return FALSE;
    OI_DBGPRINT(M, "peerID=%d version=%d", CL_FindPeer(connection), p->version);
    return TRUE;
}

// A peer holds at most one reference, tracked by powerAssertHeld. A second assert, or one without
// a peer, takes a capture and leaves the hold as it was.
void CL_AssertPower(OI_HCI_CONNECTION* connection) {
    CLPeer* p = CL_PeerOf(connection);
    if (!p || p->powerAssertHeld) {
        OI_AssertCapture();
        return;
    }
    p->powerAssertHeld = 1;
    OI_DBGPRINT(M, "AssertPower for lm 0x%4x", connection->lmHandle);
    OI_PowerAssert();
}

// The flag must be set, so each release matches one CL_AssertPower; an unmatched call takes a
// capture and never reaches OI_PowerDeassert.
void CL_DeassertPower(OI_HCI_CONNECTION* connection) {
    CLPeer* p = CL_PeerOf(connection);
    if (!p || !p->powerAssertHeld) {
        OI_AssertCapture();
        return;
    }
    p->powerAssertHeld = 0;
    OI_DBGPRINT(M, "DeassertPower for lm 0x%4x", connection->lmHandle);
    OI_PowerDeassert();
}
