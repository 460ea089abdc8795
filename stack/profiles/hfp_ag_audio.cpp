// The audio gateway's audio side: SCO set-up and release through the device manager, and the
// codec negotiation of HFP 1.6 (+BAC, +BCC, +BCS, section 4.11.3).

#include <string.h>

#include "stack/profiles/hfp_ag_internal.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_INTERVAL kCodecTimeout = 29;

HFAG_STATE* ag() {
    return hfag.ag;
}

// The argument carries the handle, not the record, so a timeout that outlives its connection finds
// nothing and ends. codecTimer is cleared first because this timer has fired and stopCodecTimer
// must not cancel it.
void codecTimeout(OI_DISPATCH_ARG* arg) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(Dispatch_GetArg(arg, OI_HANDSFREE_AG_HANDLE));
    if (!conn) return;
    conn->codecTimer = 0;
    HandsfreeAG_CodecSelectionDone(conn, OI_HANDSFREE_CODEC_SELECTION_TIMEOUT);
}

void stopCodecTimer(HFAG_CONN* conn) {
    if (conn->codecTimer) OI_Dispatch_CancelFunc(conn->codecTimer);
    conn->codecTimer = 0;
}

}  // namespace

// The list replaces whatever an earlier +BAC gave. With parameters 1 and 2 against a gateway that
// has just CVSD, hfCodecs holds both bits, common holds CVSD, and neither BOTH bit is set.
OI_STATUS HandsfreeAG_CommandBAC(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(h);
    if (!HandsfreeAG_BothNegotiateCodecs(conn)) return OI_AT_ERROR;
    OI_UINT8 codecs = 0;
    while (const OI_CHAR* p = HandsfreeAG_Param(c)) {
        if (strcmp(p, "1") == 0) codecs |= OI_HFAG_CODEC_CVSD;
        if (strcmp(p, "2") == 0) codecs |= OI_HFAG_CODEC_MSBC;
        if (strcmp(p, "128") == 0) codecs |= OI_HFAG_CODEC_128;
    }
    conn->hfCodecs = codecs;
    const OI_UINT8 common = codecs & ag()->codecs;
    // Both bits are cleared first, so a shorter second list withdraws a codec.
    conn->hfFeatures =
        static_cast<OI_UINT16>(conn->hfFeatures & ~(OI_HF_FEATURE_BOTH_MSBC | OI_HF_FEATURE_BOTH_CODEC_128));
    if (common & OI_HFAG_CODEC_128) conn->hfFeatures |= OI_HF_FEATURE_BOTH_CODEC_128;
    if (common & OI_HFAG_CODEC_MSBC) conn->hfFeatures |= OI_HF_FEATURE_BOTH_MSBC;
    OI_STATUS s = OI_HandsfreeAG_SendResult(h, OI_OK);
    if (s != OI_OK) return s;
    // The record is looked up again because it may be gone after the send. While the SLC is
    // pending the application has had no connect event, so the change is not announced.
    if ((conn = HandsfreeAG_FindConn(h)) != nullptr && !conn->slcPending)
        HandsfreeAG_SendEvent(OI_HFAG_EVENT_CODECS_CHANGED, h, common);
    return OI_STATUS_SEND_COMPLETE;
}

OI_STATUS HandsfreeAG_CommandBCC(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND*) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(h);
    if (!HandsfreeAG_BothNegotiateCodecs(conn)) return OI_AT_ERROR;
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_CODEC_CONNECTION_REQUEST, h, conn->selectedCodec);
    return OI_STATUS_SEND_COMPLETE;  // the application answers it
}

// The unit must echo selectedCodec. A missing, malformed or different number ends the negotiation
// as failed and is answered with an error.
OI_STATUS HandsfreeAG_CommandBCS(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(h);
    if (!HandsfreeAG_BothNegotiateCodecs(conn)) return OI_AT_ERROR;
    OI_UINT32 codec = 0;
    if (HandsfreeAG_ParseNumber(HandsfreeAG_Param(c), 0xFF, &codec) && codec == conn->selectedCodec) {
        OI_STATUS s = OI_HandsfreeAG_SendResult(h, OI_OK);
        if ((conn = HandsfreeAG_FindConn(h)) == nullptr) return OI_STATUS_SEND_COMPLETE;
        stopCodecTimer(conn);
        // The flag lets one selection yield one outcome: a matching +BCS that arrives after the
        // timeout still gets its OK, but raises no event.
        if (conn->codecNegotiation) {
            conn->codecNegotiation = 0;
            HandsfreeAG_SendEvent(OI_HFAG_EVENT_CODEC_CONFIRMED, h, codec);
        }
        return s == OI_OK ? OI_STATUS_SEND_COMPLETE : s;
    }
    HandsfreeAG_CodecSelectionDone(conn, OI_HANDSFREE_CODEC_SELECTION_FAILED);
    return OI_AT_ERROR;
}

// Failure reaches the application as an AUDIO_CONNECTED event with the status as its argument.
// Timer and flag are cleared before the event, so the callback may start a new selection, and conn
// is not touched afterwards.
void HandsfreeAG_CodecSelectionDone(HFAG_CONN* conn, OI_STATUS status) {
    stopCodecTimer(conn);
    if (!conn->codecNegotiation) return;
    conn->codecNegotiation = 0;
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_AUDIO_CONNECTED, conn->handle,
                          static_cast<OI_HANDSFREE_AG_ARG>(status));
}

// Every path but the last refuses the SCO request at once; the last leaves it open until
// OI_HandsfreeAG_RespondToAudioRequest.
void HandsfreeAG_AudioRequested(OI_HANDSFREE_AG_HANDLE handle) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(handle);
    if (!conn) {
        HandsfreeAGLink_AcceptAudio(handle, FALSE);
        return;
    }
    if (HandsfreeAG_BothNegotiateCodecs(conn)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "1.6 devices should not send SCO connection but +BCC.");
        HandsfreeAGLink_AcceptAudio(handle, FALSE);
        return;
    }
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_AUDIO_REQUEST, handle, 1);
}

OI_STATUS OI_HandsfreeAG_ConnectAudio(OI_HANDSFREE_AG_HANDLE handle) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    return HandsfreeAGLink_ConnectAudio(handle);
}

OI_STATUS OI_HandsfreeAG_DisconnectAudio(OI_HANDSFREE_AG_HANDLE handle) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    return HandsfreeAGLink_DisconnectAudio(handle);
}

OI_STATUS OI_HandsfreeAG_RespondToAudioRequest(OI_HANDSFREE_AG_HANDLE handle, OI_BOOL accept) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    HFAG_CONN* conn = HandsfreeAG_FindConn(handle);
    if (!conn) return OI_HANDSFREE_NOT_CONNECTED;
    // Here a real SCO request is waiting. In the other case CommandBCC left the command
    // unanswered, so a refusal is sent as its ERROR result.
    if (!HandsfreeAG_BothNegotiateCodecs(conn)) return HandsfreeAGLink_AcceptAudio(handle, accept);
    // With codec negotiation the request was the unit's +BCC.
    return accept ? HandsfreeAGLink_ConnectAudio(handle) : OI_HandsfreeAG_SendResult(handle, OI_AT_ERROR);
}

// The codec value serves both as a bit tested against hfCodecs and as the number in +BCS; 0
// matches no bit and is refused.
OI_STATUS OI_HandsfreeAG_SendCodecSelection(OI_HANDSFREE_AG_HANDLE handle, OI_UINT8 codec) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    HFAG_CONN* conn = HandsfreeAG_FindConn(handle);
    if (!conn) return OI_HANDSFREE_NOT_CONNECTED;
    if (!HandsfreeAG_BothNegotiateCodecs(conn)) return OI_AT_ERROR;
    if (!(codec & conn->hfCodecs)) return OI_HANDSFREE_CODEC_NOT_SUPPORTED;
    conn->selectedCodec = codec;
    OI_STATUS s = HandsfreeAG_SendFormatted(handle, OI_HFAG_RESPONSE_BCS, "\r\n+BCS: %d\r\n", codec);
    if (s != OI_OK) return s;
    if ((conn = HandsfreeAG_FindConn(handle)) == nullptr) return OI_OK;
    conn->codecNegotiation = 1;
    // A repeated selection restarts the time limit; otherwise the old timer would cut the new
    // negotiation short.
    stopCodecTimer(conn);
    OI_DISPATCH_ARG arg;
    OI_HANDSFREE_AG_HANDLE h = handle;
    Dispatch_SetArg(arg, h);
    // Without a timer the negotiation stays open with no time limit, and the call still succeeds.
    if (OI_Dispatch_RegisterTimedFunc(codecTimeout, &arg, kCodecTimeout, &conn->codecTimer) != OI_OK)
        conn->codecTimer = 0;
    return OI_OK;
}

OI_UINT32 OI_HandsfreeAG_GetRemoteFeatures(OI_HANDSFREE_AG_HANDLE handle) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    HFAG_CONN* conn = HandsfreeAG_FindConn(handle);
    // The value holds the unit's +BRSF bits plus the common-codec bits set by +BAC. 0 means an
    // unknown handle or a unit that has reported no features.
    return conn ? conn->hfFeatures : 0;
}
