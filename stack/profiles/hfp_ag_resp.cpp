// The audio gateway's responses: one queue per connection in front of its RFCOMM link (one
// write at a time, so responses reach the unit in the order they were sent), final result codes,
// the indicators and the answers built from the gateway's state. Numbers and names that go
// into quoted fields lose their quotes and control characters first: a '"', CR or LF in them
// would end the field or forge a result code of its own.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "stack/profiles/hfp_ag_internal.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

// Turns the gateway's state and the application's requests into AT response texts and feeds them
// to RFCOMM one at a time. Nearly all texts pass through OI_HandsfreeAG_SendResponse, which writes
// at once or queues; each write confirmation comes back to HandsfreeAG_ResponseWritten, which
// releases the text and starts the next. Indicator setters store the value for the whole gateway
// first and then decide whether this unit gets a +CIEV. A failed send ends in
// HandsfreeAG_ResponseError, which may disconnect the unit, so a connection pointer must be looked
// up again after it.
constexpr OI_UINT16 kMaxNumber = 32;
constexpr OI_UINT16 kMaxName = 128;

// Index 0 is OK and index 1 is ERROR; the rest are picked by arithmetic on the status code in
// OI_HandsfreeAG_SendExtendedError, so their order must not change.
const char* const kResults[] = {"\r\nOK\r\n",        "\r\nERROR\r\n",   "\r\nNO CARRIER\r\n", "\r\nBUSY\r\n",
                                "\r\nNO ANSWER\r\n", "\r\nDELAYED\r\n", "\r\nBLACKLISTED\r\n"};

// Differs from kCindTest only in the callheld range, 0-2 instead of 0-1. The order of the names
// fixes the numbers used in +CIEV: service is 1, call 2, callsetup 3, battchg 4, signal 5, roam 6
// and callheld 7.
const char kCindTest3Way[] =
    "\r\n+CIND: "
    "(\"service\",(0-1)),(\"call\",(0-1)),(\"callsetup\",(0-3)),(\"battchg\",(0-5)),(\"signal\",(0-5)),"
    "(\"roam\",(0-1)),(\"callheld\",(0-2))\r\n";
const char kCindTest[] =
    "\r\n+CIND: "
    "(\"service\",(0-1)),(\"call\",(0-1)),(\"callsetup\",(0-3)),(\"battchg\",(0-5)),(\"signal\",(0-5)),"
    "(\"roam\",(0-1)),(\"callheld\",(0-1))\r\n";
static_assert(sizeof(kCindTest3Way) - 1 == 132 && sizeof(kCindTest) - 1 == 132, "the +CIND test texts");

HFAG_STATE* ag() {
    return hfag.ag;
}
// Reads the gateway's feature bits without a null check, so the service must be running when it is
// called.
OI_BOOL agHas(OI_UINT16 bit) {
    return (ag()->features & bit) != 0;
}

OI_UINT16 textLength(const OI_CHAR* text) {
    return static_cast<OI_UINT16>(strlen(text));
}

// For texts that outlive the write, such as literals: they are sent without a copy and never
// freed.
OI_STATUS sendStatic(OI_HANDSFREE_AG_HANDLE h, OI_UINT32 type, const char* text) {
    return OI_HandsfreeAG_SendResponse(h, type, text, textLength(text), FALSE);
}

// The flag travels with each text, so literals and allocated buffers can share one queue.
void freeText(const OI_CHAR* text, OI_UINT8 freeAfter) {
    if (freeAfter) OI_Free(const_cast<OI_CHAR*>(text));
}

// Hands one text to the link and records it as in flight. The record is made only on success;
// after an error the caller still owns the text and must free it or pass it on.
OI_STATUS writeNow(HFAG_CONN* conn, OI_UINT32 type, const OI_CHAR* text, OI_UINT16 length,
                   OI_UINT8 freeAfter) {
    OI_STATUS s = HandsfreeAGLink_Write(conn->handle, text, length);
    if (s != OI_OK) return s;
    conn->inFlightType = type;
    conn->inFlightText = text;
    conn->inFlightLength = length;
    conn->inFlightFree = freeAfter;
    return OI_OK;
}

// Indicator send: a connection not (or no longer) up counts as done.
OI_STATUS indicatorSent(OI_STATUS s) {
    return s == OI_STATUS_INVALID_STATE ? OI_OK : s;
}

// The common entry check: service running, then connection known. The connection pointer is set
// only when the first test passes.
OI_STATUS gate(OI_HANDSFREE_AG_HANDLE h, HFAG_CONN** conn) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    *conn = HandsfreeAG_FindConn(h);
    return *conn ? OI_OK : OI_HANDSFREE_NOT_CONNECTED;
}

// Clean copies of the texts, or NULL for none (also for one too long to be taken).
OI_CHAR* optional(const OI_CHAR* text, OI_UINT16 max) {
    // Too long means dropped, not cut: a number of 33 characters gives null, as does a failed
    // allocation, and the caller then sends its shorter form.
    return text && strlen(text) <= max ? HandsfreeAG_CleanText(text, max) : nullptr;
}

// Closes a command with OK if its answer went out. A failure of either send goes to
// HandsfreeAG_ResponseError. The return value tells the dispatcher that the result has been dealt
// with here, so it must not send one of its own.
OI_STATUS finishAnswer(OI_HANDSFREE_AG_HANDLE h, OI_UINT32 type, OI_STATUS s) {
    if (s == OI_OK) s = OI_HandsfreeAG_SendResult(h, OI_OK);
    if (s != OI_OK) HandsfreeAG_ResponseError(h, type, s);
    return OI_STATUS_SEND_COMPLETE;
}

}  // namespace

// Returns a new buffer that the caller frees, or null without memory. It reads at most maxLength
// characters and drops quotes, control characters and DEL: the text 12"3 becomes 123. Bytes from
// 0x80 up are kept, so UTF-8 names survive.
OI_CHAR* HandsfreeAG_CleanText(const OI_CHAR* text, OI_UINT16 maxLength) {
    const size_t n = strnlen(text, maxLength);
    auto* out = static_cast<OI_CHAR*>(OI_Malloc(n + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, because a plain char may be signed, and UTF-8 bytes would then compare below
        // 0x20 and be lost.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c < 0x20 || c == 0x7F) continue;
        out[o++] = static_cast<OI_CHAR>(c);
    }
    out[o] = 0;
    return out;
}

// Formats into a buffer of exactly the needed size and gives it to the send function, which frees
// it in every case. Arguments are copied into that buffer, so callers may release them right after
// the call.
OI_STATUS HandsfreeAG_SendFormatted(OI_HANDSFREE_AG_HANDLE handle, OI_UINT32 type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first pass only measures. Anything above 0xFFFF is refused, since the length travels as
    // 16 bits and would wrap.
    const int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0 || n > 0xFFFF) return OI_STATUS_INVALID_PARAMETERS;
    auto* text = static_cast<OI_CHAR*>(OI_Malloc(static_cast<size_t>(n) + 1));
    if (!text) return OI_STATUS_OUT_OF_MEMORY;
    // The first pass used up the argument list, so it has to be started again.
    va_start(args, format);
    vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    return OI_HandsfreeAG_SendResponse(handle, type, text, static_cast<OI_UINT16>(n), TRUE);
}

// ---- The queue ----

OI_STATUS OI_HandsfreeAG_SendResponse(OI_HANDSFREE_AG_HANDLE handle, OI_UINT32 type, const OI_CHAR* text,
                                      OI_UINT16 length, OI_BOOL freeAfter) {
    // Takes over the text: with freeAfter set it is freed on every failure here and otherwise
    // after its write, so the caller must not touch it again. The type must not be zero, because
    // zero marks a connection with no write in flight.
    HFAG_CONN* conn = nullptr;
    OI_STATUS s = gate(handle, &conn);
    if (s == OI_OK && (!text || !length)) s = OI_STATUS_INVALID_PARAMETERS;
    if (s != OI_OK) {
        freeText(text, freeAfter);
        return s;
    }
    // While a write is in flight the text waits at the tail, which keeps the order of sending. The
    // queue holds at most maxQueued entries, not counting the one in flight.
    if (conn->inFlightType) {
        if (conn->queued < ag()->maxQueued) {
            auto* e = static_cast<HFAG_RESPONSE*>(OI_Calloc(sizeof(HFAG_RESPONSE)));
            if (!e) {
                s = OI_STATUS_OUT_OF_MEMORY;
            } else {
                *e = HFAG_RESPONSE{
                    {nullptr, nullptr}, type, text, length, static_cast<OI_UINT8>(freeAfter ? 1 : 0)};
                OI_List_AddTail(&e->elem, &conn->queue);
                ++conn->queued;
                return OI_OK;
            }
        } else {
            OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG,
                              "SendResponse failed: pending responses queue is full (%d)!\n", conn->queued);
            s = OI_STATUS_NO_RESOURCES;
        }
    } else {
        s = writeNow(conn, type, text, length, freeAfter ? 1 : 0);
        if (s == OI_OK) return OI_OK;
    }
    OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, s, "SendResponse failed %!, type %d", s, type);
    freeText(text, freeAfter);
    // Other errors concern this one response. OI_STATUS_NO_RESOURCES goes on to drop the unit.
    if (s != OI_STATUS_NO_RESOURCES) return s;
    // A unit that does not take its responses is dropped, with every waiting response failed.
    OI_STATUS d = OI_HandsfreeAG_Disconnect(handle);
    // Pending is fine: a disconnect is already running.
    if (d != OI_OK && d != OI_STATUS_PENDING)
        OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, d, "OI_HandsfreeAG_Disconnect");
    // The disconnect can end the connection at once, so the old pointer may be stale. The same
    // holds after each error report in the loop.
    if ((conn = HandsfreeAG_FindConn(handle)) != nullptr) {
        while (!OI_List_IsEmpty(&conn->queue)) {
            auto* e = reinterpret_cast<HFAG_RESPONSE*>(OI_List_RemoveHead(&conn->queue));
            --conn->queued;
            // Saved before the entry is freed, because the report below needs it.
            const OI_UINT32 failedType = e->type;
            freeText(e->text, e->freeAfter);
            OI_Free(e);
            HandsfreeAG_ResponseError(handle, failedType, OI_STATUS_NOT_CONNECTED);
            if (!(conn = HandsfreeAG_FindConn(handle))) break;
        }
    }
    return OI_STATUS_NO_RESOURCES;
}

// Ends the write in flight and starts the next. The connection may have been flushed or removed
// meanwhile; with no type in flight there is nothing to release.
void HandsfreeAG_ResponseWritten(OI_HANDSFREE_AG_HANDLE handle, OI_STATUS status) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(handle);
    if (!conn || !conn->inFlightType) return;
    const OI_UINT32 type = conn->inFlightType;
    // The text is freed and the record cleared before any error is reported, so a handler that
    // sends a new response finds the connection ready for a write.
    freeText(conn->inFlightText, conn->inFlightFree);
    conn->inFlightType = 0;
    conn->inFlightText = nullptr;
    conn->inFlightLength = 0;
    conn->inFlightFree = 0;
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, status, "Write failed %!\n", status);
        HandsfreeAG_ResponseError(handle, type, status);
    }
    // Everything is tested again on each round, because an error report may remove the connection
    // or send something itself. A successful write sets the type in flight and so ends the loop;
    // only failed entries lead to another round.
    while ((conn = HandsfreeAG_FindConn(handle)) != nullptr && !conn->inFlightType &&
           !OI_List_IsEmpty(&conn->queue)) {
        auto* e = reinterpret_cast<HFAG_RESPONSE*>(OI_List_RemoveHead(&conn->queue));
        --conn->queued;
        OI_STATUS s = writeNow(conn, e->type, e->text, e->length, e->freeAfter);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, s, "SendResponse failed from SendNext %!, type %d\n", s,
                         e->type);
            freeText(e->text, e->freeAfter);
            const OI_UINT32 failedType = e->type;
            OI_Free(e);
            HandsfreeAG_ResponseError(handle, failedType, s);
            continue;
        }
        // Frees the queue entry only; the text now belongs to the write in flight.
        OI_Free(e);
    }
}

// Decides what a lost response means. During service level setup the unit cannot go on without it,
// so the link is dropped with the status kept; during codec negotiation the selection ends with
// the error; otherwise the application gets an event naming the type.
void HandsfreeAG_ResponseError(OI_HANDSFREE_AG_HANDLE handle, OI_UINT32 type, OI_STATUS status) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(handle);
    if (!conn) {
        OI_HandsfreeAG_Disconnect(handle);
        return;
    }
    if (conn->slcPending) {
        OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, status, "Error %! occurred sending response, disconnecting\n",
                     status);
        // Stored before the disconnect, so that the cause is on the connection when its end is
        // handled.
        conn->status = status;
        OI_HandsfreeAG_Disconnect(handle);
        return;
    }
    if (conn->codecNegotiation) {
        OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, status, "Error %! Response\n", status);
        HandsfreeAG_CodecSelectionDone(conn, status);
        return;
    }
    OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, status, "Error %! occurred while sending response, type %d\n",
                 status, type);
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_RESPONSE_FAILED, handle, type,
                          static_cast<OI_HANDSFREE_AG_ARG>(status));
}

// Empties a connection that is going away. Each waiting response is reported as failed, while the
// one in flight is given up without an event. The events go out directly and not through
// HandsfreeAG_ResponseError, which could start another disconnect.
void HandsfreeAG_FlushResponses(HFAG_CONN* conn) {
    const OI_HANDSFREE_AG_HANDLE handle = conn->handle;
    while (!OI_List_IsEmpty(&conn->queue)) {
        auto* e = reinterpret_cast<HFAG_RESPONSE*>(OI_List_RemoveHead(&conn->queue));
        --conn->queued;
        const OI_UINT32 type = e->type;
        freeText(e->text, e->freeAfter);
        OI_Free(e);
        HandsfreeAG_SendEvent(OI_HFAG_EVENT_RESPONSE_FAILED, handle, type, OI_STATUS_NOT_CONNECTED);
    }
    // A literal needs no orphan entry: nobody has to free it, and its late confirmation finds no
    // type in flight.
    if (conn->inFlightType && conn->inFlightFree) {
        // RFCOMM may still be reading it: the text is freed when its write completes.
        auto* o = static_cast<HFAG_ORPHAN*>(OI_Calloc(sizeof(HFAG_ORPHAN)));
        if (o) {
            o->text = conn->inFlightText;
            OI_List_AddTail(&o->elem, &hfag.orphans);
        }
    }
    conn->inFlightType = 0;
    conn->inFlightText = nullptr;
}

// ---- Final results ----

OI_STATUS OI_HandsfreeAG_SendExtendedError(OI_HANDSFREE_AG_HANDLE handle, OI_STATUS code,
                                           OI_UINT16 extendedCode) {
    // Sends the final result of a command. The extended code is used only with the CME and CMS
    // codes, and only when the unit has turned extended errors on; otherwise it gets a plain
    // ERROR.
    if (!ag()) return OI_STATUS_INVALID_STATE;
    HFAG_CONN* conn = HandsfreeAG_FindConn(handle);
    if (code == OI_AT_CME_ERROR || code == OI_AT_CMS_ERROR) {
        if (conn && conn->cmee)
            return HandsfreeAG_SendFormatted(
                handle, OI_HFAG_RESPONSE_RESULT,
                code == OI_AT_CME_ERROR ? "\r\n+CME ERROR: %d\r\n" : "\r\n+CMS ERROR: %d\r\n", extendedCode);
        return sendStatic(handle, OI_HFAG_RESPONSE_RESULT, kResults[1]);
    }
    const char* text = kResults[1];
    if (code == OI_OK) text = kResults[0];
    // The table index is the code minus 2700: a code of 2703 in this range gives index 3, BUSY.
    // Codes outside the range, other than OI_OK, keep the ERROR text chosen above.
    if (code >= OI_AT_ERROR && code <= OI_AT_BLACKLISTED) text = kResults[code - 2700];
    return sendStatic(handle, OI_HFAG_RESPONSE_RESULT, text);
}

OI_STATUS OI_HandsfreeAG_SendResult(OI_HANDSFREE_AG_HANDLE handle, OI_STATUS code) {
    if (code == OI_AT_CME_ERROR || code == OI_AT_CMS_ERROR) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Extended error specified without extended error code %d\n",
                          code);
        // Without an extended code there is no number to send, so the result becomes a plain
        // error.
        code = OI_AT_ERROR;
    }
    return OI_HandsfreeAG_SendExtendedError(handle, code, 0);
}

OI_STATUS OI_HandsfreeAG_SendCustomResponse(OI_HANDSFREE_AG_HANDLE handle, const OI_CHAR* text,
                                            OI_UINT16 length) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    if (!text || !length) return OI_STATUS_INVALID_PARAMETERS;
    // A copy is taken because the text may have to wait in the queue, so the caller keeps its own
    // buffer. The terminator is not counted in the length that is sent.
    auto* copy = static_cast<OI_CHAR*>(OI_Malloc(length + 1u));
    if (!copy) return OI_STATUS_OUT_OF_MEMORY;
    memcpy(copy, text, length);
    copy[length] = 0;
    return OI_HandsfreeAG_SendResponse(handle, OI_HFAG_RESPONSE_OTHER, copy, length, TRUE);
}

// ---- Indicators ----

OI_STATUS OI_HandsfreeAG_SetServiceIndicator(OI_HANDSFREE_AG_HANDLE h, OI_UINT8 value) {
    HFAG_CONN* conn = nullptr;
    if (!ag()) return OI_STATUS_INVALID_STATE;
    // Stored before the connection is looked up: the value belongs to the gateway, and a later
    // AT+CIND? reads it even if no unit is connected now.
    ag()->service = value ? 1 : 0;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (conn->reporting == 2) return OI_STATUS_INVALID_COMMAND;
    // Sent only with reporting at 1 and while the unit has the service indicator switched on
    // through AT+BIA. Otherwise the stored value is enough and the call succeeds.
    if (conn->reporting != 1 || !conn->activeService) return OI_OK;
    return indicatorSent(
        sendStatic(h, OI_HFAG_RESPONSE_CIEV_SERVICE, value ? "\r\n+CIEV: 1,1\r\n" : "\r\n+CIEV: 1,0\r\n"));
}

// Keeps the value twice, for the gateway and for this connection. The connection's copy filters
// repeats: setting 1 twice sends +CIEV: 2,1 once.
OI_STATUS OI_HandsfreeAG_SetCallIndicator(OI_HANDSFREE_AG_HANDLE h, OI_UINT8 value) {
    HFAG_CONN* conn = nullptr;
    if (!ag()) return OI_STATUS_INVALID_STATE;
    value = value ? 1 : 0;
    ag()->call = value;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (conn->reporting == 2) return OI_STATUS_INVALID_COMMAND;
    if (conn->call == value) return OI_OK;
    // Updated even when reporting is off, so the comparison above stays true to the last value
    // given.
    conn->call = value;
    if (conn->reporting != 1) return OI_OK;
    return indicatorSent(
        sendStatic(h, OI_HFAG_RESPONSE_CIEV_CALL, value ? "\r\n+CIEV: 2,1\r\n" : "\r\n+CIEV: 2,0\r\n"));
}

OI_STATUS OI_HandsfreeAG_SetCallSetupIndicator(OI_HANDSFREE_AG_HANDLE h, OI_UINT8 value) {
    HFAG_CONN* conn = nullptr;
    if (!ag()) return OI_STATUS_INVALID_STATE;
    if (value > 4) return OI_STATUS_INVALID_PARAMETERS;
    ag()->callSetup = value;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (conn->reporting == 2) return OI_STATUS_INVALID_COMMAND;
    if (conn->callSetup == value) return OI_OK;
    // As with the call indicator, only a change is sent. Going from 0 to 1 gives +CIEV: 3,1, and
    // another 1 gives nothing.
    conn->callSetup = value;
    if (conn->reporting != 1) return OI_OK;
    return indicatorSent(
        HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CIEV_CALLSETUP, "\r\n+CIEV: 3,%c\r\n", '0' + value));
}

// Needs three-way calling on both sides. The gateway's own feature is checked before the value is
// stored, the unit's only afterwards, so one unit without the feature does not keep the gateway's
// value from changing.
OI_STATUS OI_HandsfreeAG_SetCallHeldIndicator(OI_HANDSFREE_AG_HANDLE h, OI_UINT8 value) {
    HFAG_CONN* conn = nullptr;
    if (!ag()) return OI_STATUS_INVALID_STATE;
    if (!agHas(OI_HFAG_FEATURE_THREE_WAY)) return OI_HANDSFREE_FEATURE_NOT_SUPPORTED;
    if (value > 2) return OI_STATUS_INVALID_PARAMETERS;
    ag()->callHeld = value;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (conn->reporting == 2) return OI_STATUS_INVALID_COMMAND;
    if (!(conn->hfFeatures & OI_HF_FEATURE_THREE_WAY)) return OI_HANDSFREE_FEATURE_NOT_SUPPORTED;
    // Only a repeated 0 is held back. A repeated 1 is sent again, because swapping the active and
    // the held call leaves the value at 1 and the unit still has to hear of it.
    const bool unchangedZero = value == 0 && conn->callHeld == 0;
    conn->callHeld = value;
    if (conn->reporting != 1 || unchangedZero) return OI_OK;
    return indicatorSent(
        HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CIEV_CALLHELD, "\r\n+CIEV: 7,%c\r\n", '0' + value));
}

OI_STATUS OI_HandsfreeAG_SetBatteryIndicator(OI_HANDSFREE_AG_HANDLE h, OI_UINT8 value) {
    HFAG_CONN* conn = nullptr;
    if (!ag()) return OI_STATUS_INVALID_STATE;
    if (value > 5) return OI_STATUS_INVALID_PARAMETERS;
    // Range 0 to 5, as announced in the +CIND test text.
    ag()->battchg = value;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (conn->reporting != 1 || !conn->activeBattchg) return OI_OK;
    return indicatorSent(
        HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CIEV_BATTCHG, "\r\n+CIEV: 4,%d\r\n", value));
}

OI_STATUS OI_HandsfreeAG_SetSignalIndicator(OI_HANDSFREE_AG_HANDLE h, OI_UINT8 value) {
    HFAG_CONN* conn = nullptr;
    if (!ag()) return OI_STATUS_INVALID_STATE;
    if (value > 5) return OI_STATUS_INVALID_PARAMETERS;
    ag()->signal = value;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (conn->reporting == 2) return OI_STATUS_INVALID_COMMAND;
    // Unlike call and callsetup, there is no filter for repeats: each call with the same value
    // sends another +CIEV.
    if (conn->reporting != 1 || !conn->activeSignal) return OI_OK;
    return indicatorSent(
        HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CIEV_SIGNAL, "\r\n+CIEV: 5,%d\r\n", value));
}

OI_STATUS OI_HandsfreeAG_SetRoamIndicator(OI_HANDSFREE_AG_HANDLE h, OI_UINT8 value) {
    HFAG_CONN* conn = nullptr;
    if (!ag()) return OI_STATUS_INVALID_STATE;
    // Any non-zero value becomes 1, matching the announced range 0-1.
    ag()->roam = value ? 1 : 0;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (conn->reporting == 2) return OI_STATUS_INVALID_COMMAND;
    if (conn->reporting != 1 || !conn->activeRoam) return OI_OK;
    return indicatorSent(
        sendStatic(h, OI_HFAG_RESPONSE_CIEV_ROAM, value ? "\r\n+CIEV: 6,1\r\n" : "\r\n+CIEV: 6,0\r\n"));
}

// Sets the three call values for the gateway without sending a +CIEV or touching a connection's
// own copies. A later indicator call still compares with what that connection last had.
OI_STATUS OI_HandsfreeAG_SetCallState(OI_BOOL call, OI_UINT8 callSetup, OI_UINT8 callHeld) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    if (callSetup > 4 || callHeld > 2) return OI_STATUS_INVALID_PARAMETERS;
    ag()->call = call ? 1 : 0;
    ag()->callSetup = callSetup;
    ag()->callHeld = callHeld;
    return OI_OK;
}

// Each output pointer may be null when the caller does not want that value.
OI_STATUS OI_HandsfreeAG_GetCallState(OI_BOOL* call, OI_UINT8* callSetup, OI_UINT8* callHeld) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    if (call) *call = ag()->call ? TRUE : FALSE;
    if (callSetup) *callSetup = ag()->callSetup;
    if (callHeld) *callHeld = ag()->callHeld;
    return OI_OK;
}

OI_STATUS OI_HandsfreeAG_SetIndicatorValues(OI_UINT8 service, OI_UINT8 roam, OI_UINT8 signal,
                                            OI_UINT8 battchg) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    // Both ranges are checked before anything is stored, so a refused call changes none of the
    // four values.
    if (signal > 5 || battchg > 5) return OI_STATUS_INVALID_PARAMETERS;
    ag()->service = service ? 1 : 0;
    ag()->roam = roam ? 1 : 0;
    ag()->signal = signal;
    ag()->battchg = battchg;
    return OI_OK;
}

// ---- Commands answered from the gateway's state ----

OI_STATUS HandsfreeAG_CommandCIND(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    // In vendor mode the command goes to the application's callback, and the answer is left to it.
    // The return value keeps the dispatcher from adding a result.
    if (ag()->vendorMode) {
        if (ag()->vendorCb) ag()->vendorCb(h, c);
        return OI_STATUS_SEND_COMPLETE;
    }
    const bool threeWay = agHas(OI_HFAG_FEATURE_THREE_WAY);
    if (c->form == OI_AT_FORM_TEST) {
        // Range 0-2 is announced only when three-way calling comes with enhanced call status or
        // enhanced call control.
        const bool held2 =
            threeWay && (agHas(OI_HFAG_FEATURE_ENHANCED_STATUS) || agHas(OI_HFAG_FEATURE_ENHANCED_CONTROL));
        return finishAnswer(h, OI_HFAG_RESPONSE_CIND,
                            sendStatic(h, OI_HFAG_RESPONSE_CIND, held2 ? kCindTest3Way : kCindTest));
    }
    if (c->form != OI_AT_FORM_READ) return OI_AT_ERROR;
    const HFAG_STATE* a = ag();
    // Values follow the order of the test text. In service, one active call, battery 3, signal 4,
    // not roaming and nothing held gives +CIND: 1,1,0,3,4,0,0 with three-way calling.
    OI_STATUS s =
        threeWay ? HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CIND, "\r\n+CIND: %c,%c,%d,%d,%d,%c,%d\r\n",
                                             a->service ? '1' : '0', a->call ? '1' : '0', a->callSetup,
                                             a->battchg, a->signal, a->roam ? '1' : '0', a->callHeld)
                 : HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CIND, "\r\n+CIND: %c,%c,%d,%d,%d,%c\r\n",
                                             a->service ? '1' : '0', a->call ? '1' : '0', a->callSetup,
                                             a->battchg, a->signal, a->roam ? '1' : '0');
    return finishAnswer(h, OI_HFAG_RESPONSE_CIND, s);
}

OI_STATUS HandsfreeAG_CommandCSQ(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    if (c->form != OI_AT_FORM_SET) return OI_AT_ERROR;
    // Maps the 0-5 signal indicator to the 0-31 scale of +CSQ: signal 3 gives 13 and signal 5
    // gives 31. The second value, 99, is that command's code for an unknown bit error rate.
    static const int kRssi[6] = {0, 4, 8, 13, 19, 31};
    return finishAnswer(h, OI_HFAG_RESPONSE_OTHER,
                        HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_OTHER, "\r\n+CSQ: %d,%d\r\n",
                                                  kRssi[ag()->signal > 5 ? 5 : ag()->signal], 99));
}

OI_STATUS HandsfreeAG_CommandCPAS(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    if (c->form != OI_AT_FORM_SET) return OI_AT_ERROR;
    // The codes are those of +CPAS: 0 ready, 3 ringing, 4 call in progress. An active call wins
    // over a setup, so a second call ringing during a call still gives 4.
    int activity = 0;
    if (ag()->call) {
        activity = 4;
    } else if (ag()->callSetup == 1) {
        activity = 3;
    } else if (ag()->callSetup == 2 || ag()->callSetup == 3) {
        activity = 4;
    }
    return finishAnswer(h, OI_HFAG_RESPONSE_OTHER,
                        HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_OTHER, "\r\n+CPAS: %d\r\n", activity));
}

OI_STATUS HandsfreeAG_CommandCREG(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    if (c->form != OI_AT_FORM_READ) return OI_AT_ERROR;
    // Registration status as in +CREG: 0 not registered, 1 home network, 5 roaming. Without
    // service the roaming flag is ignored.
    const int stat = !ag()->service ? 0 : (ag()->roam ? 5 : 1);
    return finishAnswer(h, OI_HFAG_RESPONSE_OTHER,
                        HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_OTHER, "\r\n+CREG: 1,%d\r\n", stat));
}

OI_STATUS HandsfreeAG_CommandBIA(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(h);
    // One slot per indicator in the +CIND order. Null marks call, callsetup and callheld, which
    // the profile does not let a unit switch off.
    OI_UINT8* slots[7] = {&conn->activeService, nullptr,           nullptr, &conn->activeBattchg,
                          &conn->activeSignal,  &conn->activeRoam, nullptr};
    int position = 0;
    while (const OI_CHAR* p = HandsfreeAG_Param(c)) {
        // Positions 8 to 20 are read and ignored, which leaves room for units that know more
        // indicators; beyond that the command is refused.
        if (++position > 20) return OI_HANDSFREE_PARAMS_EXCEEDED;
        OI_UINT8 on = 0;
        // A parameter that does not parse as a flag, such as an empty one, leaves its indicator as
        // it was: 0,,,1 turns service off, battery on and changes nothing else.
        if (position <= 7 && slots[position - 1] && HandsfreeAG_ParseFlag(p, &on)) *slots[position - 1] = on;
    }
    return finishAnswer(h, OI_HFAG_RESPONSE_RESULT, OI_OK);
}

OI_STATUS HandsfreeAG_CommandBIND(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(h);
    if (!agHas(OI_HFAG_FEATURE_HF_INDICATORS)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Received unsupported AT+BIND command");
        return OI_AT_ERROR;
    }
    // Logged only: unlike AT+BIEV, the command is still answered when the unit did not announce
    // the feature.
    if (!(conn->hfFeatures & OI_HF_FEATURE_HF_INDICATORS))
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG,
                          "Device doesn't support HF indicators. AT+BIND command is invalid");
    if (c->form == OI_AT_FORM_TEST)
        return finishAnswer(h, OI_HFAG_RESPONSE_BIND,
                            sendStatic(h, OI_HFAG_RESPONSE_BIND, "\r\n+BIND: (1,2)\r\n"));
    if (c->form == OI_AT_FORM_READ) {
        OI_STATUS s = sendStatic(h, OI_HFAG_RESPONSE_BIND, "\r\n+BIND: 1,1\r\n");
        // The second line is sent only if the first was taken, and finishAnswer adds OK only after
        // both. The queue keeps the three in order.
        if (s == OI_OK) s = sendStatic(h, OI_HFAG_RESPONSE_BIND, "\r\n+BIND: 2,1\r\n");
        return finishAnswer(h, OI_HFAG_RESPONSE_BIND, s);
    }
    // The remaining form lists what the unit supports, at most two numbers, each 1 or 2.
    int count = 0;
    while (const OI_CHAR* p = HandsfreeAG_Param(c)) {
        if (++count > 2) return OI_FAIL;
        if (strcmp(p, "1") == 0) {
            conn->hfIndicator1 = 1;
        } else if (strcmp(p, "2") == 0) {
            conn->hfIndicator2 = 1;
        } else {
            return OI_STATUS_PARSE_ERROR;
        }
    }
    return finishAnswer(h, OI_HFAG_RESPONSE_RESULT, OI_OK);
}

OI_STATUS HandsfreeAG_CommandBIEV(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(h);
    if (!agHas(OI_HFAG_FEATURE_HF_INDICATORS)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Received unsupported AT+BIEV command");
        return OI_AT_ERROR;
    }
    if (!(conn->hfFeatures & OI_HF_FEATURE_HF_INDICATORS)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG,
                          "Device doesn't support HF indicators. AT+BIEV command is invalid");
        return OI_AT_ERROR;
    }
    const OI_CHAR* number = HandsfreeAG_Param(c);
    // Both parameters are taken before either is checked, because HandsfreeAG_Param walks forward
    // through the command.
    const OI_CHAR* valueText = HandsfreeAG_Param(c);
    if (!number || (strcmp(number, "1") != 0 && strcmp(number, "2") != 0)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Invalid anum received");
        return OI_AT_ERROR;
    }
    OI_UINT32 value = 0;
    if (!HandsfreeAG_ParseNumber(valueText, 0xFFFF, &value)) return OI_STATUS_PARSE_ERROR;
    // Works because the text was checked above to be exactly one digit, 1 or 2.
    const int n = number[0] - '0';
    // The range is checked only for an indicator the unit has listed in AT+BIND. For number 1 that
    // allows 0 and 1, for number 2 below 0 to 100.
    if (n == 1 && value >= 2 && conn->hfIndicator1) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Invalid value received for enhanced safety HF indicator");
        return OI_AT_ERROR;
    }
    if (n == 2 && value > 100 && conn->hfIndicator2) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Invalid value received for battery level HF indicator");
        return OI_AT_ERROR;
    }
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_HF_INDICATOR, h, static_cast<OI_HANDSFREE_AG_ARG>(n), value);
    return OI_STATUS_SEND_COMPLETE;
}

// ---- Unsolicited results and answers ----

OI_STATUS OI_HandsfreeAG_SendRingWithName(OI_HANDSFREE_AG_HANDLE h, const OI_CHAR* number,
                                          OI_UINT8 numberType, const OI_CHAR* name, OI_BOOL force) {
    HFAG_CONN* conn = nullptr;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    // Number and name are optional here: one that is too long is left out, and the ring is still
    // sent.
    OI_CHAR* num = optional(number, kMaxNumber);
    OI_CHAR* nm = optional(name, kMaxName);
    OI_CHAR* text;
    // Caller identity needs a usable number, the unit's feature bit and its AT+CLIP setting. If
    // one is missing, a plain RING goes out and the name is not used.
    const bool clip = num && (conn->hfFeatures & OI_HF_FEATURE_CLI) && conn->clip;
    const char* format = !clip ? "\r\nRING\r\n"
                         : nm  ? "\r\nRING\r\n\r\n+CLIP: \"%s\",%d,,,\"%s\"\r\n"
                               : "\r\nRING\r\n\r\n+CLIP: \"%s\",%d\r\n";
    // Measured first to size the buffer. The format without a name takes fewer arguments, and the
    // surplus one is ignored by snprintf.
    const int n =
        clip ? snprintf(nullptr, 0, format, num, numberType, nm ? nm : "") : static_cast<int>(strlen(format));
    text = static_cast<OI_CHAR*>(OI_Malloc(static_cast<size_t>(n) + 1));
    if (text) {
        if (clip) {
            snprintf(text, static_cast<size_t>(n) + 1, format, num, numberType, nm ? nm : "");
        } else {
            memcpy(text, format, static_cast<size_t>(n) + 1);
        }
    }
    OI_Free(num);
    OI_Free(nm);
    if (!text) return OI_STATUS_OUT_OF_MEMORY;
    // The connection keeps the latest ring text, so the previous one is released when it is
    // replaced.
    OI_Free(conn->pendingRing);
    conn->pendingRing = text;
    // With in-band ringing, a single connection and no audio up yet, the ring is only stored. Any
    // of the other cases, or force, sends it now.
    const bool send = !agHas(OI_HFAG_FEATURE_INBAND_RING) || ag()->count > 1 ||
                      HandsfreeAGLink_VoiceState(h) == HFAG_VOICE_CONNECTED || force;
    if (!send) return OI_OK;
    // The pending text stays the connection's; the write gets a copy of its own.
    auto* copy = static_cast<OI_CHAR*>(OI_Malloc(static_cast<size_t>(n) + 1));
    if (!copy) return OI_STATUS_OUT_OF_MEMORY;
    memcpy(copy, text, static_cast<size_t>(n) + 1);
    return OI_HandsfreeAG_SendResponse(h, OI_HFAG_RESPONSE_RING, copy, static_cast<OI_UINT16>(n), TRUE);
}

OI_STATUS OI_HandsfreeAG_SendCallWaitingWithName(OI_HANDSFREE_AG_HANDLE h, const OI_CHAR* number,
                                                 OI_UINT8 numberType, const OI_CHAR* name) {
    HFAG_CONN* conn = nullptr;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (!agHas(OI_HFAG_FEATURE_THREE_WAY) || !(conn->hfFeatures & OI_HF_FEATURE_THREE_WAY))
        return OI_HANDSFREE_FEATURE_NOT_SUPPORTED;
    // Stricter than the ring: an overlong text is refused here and not dropped. Lengths are
    // measured before cleaning, so removed characters count too.
    if ((number && strlen(number) > kMaxNumber) || (name && strlen(name) > kMaxName))
        return OI_STATUS_INVALID_PARAMETERS;
    OI_CHAR* num = HandsfreeAG_CleanText(number ? number : "", kMaxNumber);
    OI_CHAR* nm = name ? HandsfreeAG_CleanText(name, kMaxName) : nullptr;
    if (!num || (name && !nm)) s = OI_STATUS_OUT_OF_MEMORY;
    if (s == OI_OK) {
        // Without a number the quoted field is empty and the caller's type is replaced by 129, so
        // the line keeps its fields in place.
        const int type = number ? numberType : 129;
        s = nm ? HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CCWA, "\r\n+CCWA: \"%s\",%d,1,\"%s\"\r\n", num,
                                           type, nm)
               : HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CCWA, "\r\n+CCWA: \"%s\",%d,1\r\n", num, type);
    }
    OI_Free(num);
    OI_Free(nm);
    return s;
}

OI_STATUS OI_HandsfreeAG_SetVoiceRecognition(OI_HANDSFREE_AG_HANDLE h, OI_BOOL on) {
    HFAG_CONN* conn = nullptr;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (!agHas(OI_HFAG_FEATURE_VOICE_RECOGNITION)) return OI_HANDSFREE_FEATURE_NOT_SUPPORTED;
    // The unit's own feature bits are not consulted here, only the gateway's.
    return HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_BVRA, "\r\n+BVRA: %c\r\n", on ? '1' : '0');
}

OI_STATUS OI_HandsfreeAG_SetSpeakerVolume(OI_HANDSFREE_AG_HANDLE h, OI_UINT8 gain) {
    HFAG_CONN* conn = nullptr;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (gain > 15) return OI_STATUS_INVALID_PARAMETERS;
    // Volume goes only to a unit that announced remote volume control; the gain range is 0 to 15.
    if (!(conn->hfFeatures & OI_HF_FEATURE_REMOTE_VOLUME)) return OI_HANDSFREE_FEATURE_NOT_SUPPORTED;
    // The unsolicited result code of the profile (+VGS: ), not the unit's command form.
    return HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_VGS, "\r\n+VGS: %d\r\n", gain);
}

OI_STATUS OI_HandsfreeAG_SendInput(OI_HANDSFREE_AG_HANDLE h, const OI_CHAR* text) {
    HFAG_CONN* conn = nullptr;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (!agHas(OI_HFAG_FEATURE_VOICE_TAG)) return OI_HANDSFREE_FEATURE_NOT_SUPPORTED;
    if (!text || strlen(text) > kMaxNumber) return OI_STATUS_INVALID_PARAMETERS;
    OI_CHAR* clean = HandsfreeAG_CleanText(text, kMaxNumber);
    if (!clean) return OI_STATUS_OUT_OF_MEMORY;
    // The formatted text holds its own copy, so the cleaned one can be freed right after, whether
    // the send worked or not.
    s = HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_BINP, "\r\n+BINP: \"%s\"\r\n", clean);
    OI_Free(clean);
    return s;
}

OI_STATUS OI_HandsfreeAG_SendSubscriberNumber(OI_HANDSFREE_AG_HANDLE h, const OI_CHAR* number,
                                              OI_UINT8 numberType, OI_UINT8 service) {
    HFAG_CONN* conn = nullptr;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    // The number is required here, since +CNUM has nothing to say without it.
    if (!number || strlen(number) > kMaxNumber) return OI_STATUS_INVALID_PARAMETERS;
    OI_CHAR* clean = HandsfreeAG_CleanText(number, kMaxNumber);
    if (!clean) return OI_STATUS_OUT_OF_MEMORY;
    // The first field is left empty on purpose: number 5551234 with type 129 and service 4 gives
    // +CNUM: ,"5551234",129,,4.
    s = HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CNUM, "\r\n+CNUM: ,\"%s\",%d,,%d\r\n", clean,
                                  numberType, service);
    OI_Free(clean);
    return s;
}

// Sends one +CLCC line for one call; the final OK is not part of it. The index is passed through
// unchecked, while status and mode must stay within 0-5 and 0-2.
OI_STATUS OI_HandsfreeAG_SendCurrentCall(OI_HANDSFREE_AG_HANDLE h, OI_UINT8 index, OI_BOOL incoming,
                                         OI_UINT8 status, OI_UINT8 mode, OI_BOOL multiparty,
                                         const OI_CHAR* number, OI_UINT8 numberType, const OI_CHAR* name) {
    HFAG_CONN* conn = nullptr;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (!agHas(OI_HFAG_FEATURE_ENHANCED_STATUS)) return OI_HANDSFREE_FEATURE_NOT_SUPPORTED;
    if (status > 5 || mode > 2) return OI_STATUS_INVALID_PARAMETERS;
    OI_CHAR* num = optional(number, kMaxNumber);
    // A name is sent only together with a number, because it is a later field of the same line.
    OI_CHAR* nm = num ? optional(name, kMaxName) : nullptr;
    const char dir = incoming ? '1' : '0', mpty = multiparty ? '1' : '0';
    // Three forms by what is known. With a number but no name, an incoming active call 1 in mode 0
    // gives +CLCC: 1,1,0,0,0,"5551234",129.
    if (!num) {
        s = HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CLCC, "\r\n+CLCC: %d,%c,%d,%d,%c,,,\r\n", index,
                                      dir, status, mode, mpty);
    } else if (!nm) {
        s = HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CLCC, "\r\n+CLCC: %d,%c,%d,%d,%c,\"%s\",%d\r\n",
                                      index, dir, status, mode, mpty, num, numberType);
    } else {
        s = HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CLCC,
                                      "\r\n+CLCC: %d,%c,%d,%d,%c,\"%s\",%d,\"%s\"\r\n", index, dir, status,
                                      mode, mpty, num, numberType, nm);
    }
    OI_Free(num);
    OI_Free(nm);
    return s;
}

OI_STATUS OI_HandsfreeAG_SendOperatorName(OI_HANDSFREE_AG_HANDLE h, OI_UINT8 mode, const OI_CHAR* name) {
    HFAG_CONN* conn = nullptr;
    OI_STATUS s = gate(h, &conn);
    if (s != OI_OK) return s;
    if (mode > 4) return OI_STATUS_INVALID_PARAMETERS;
    // Without an operator name only the mode is sent; with one, the name follows after format 0,
    // the long alphanumeric form of +COPS.
    if (!name) return HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_COPS, "\r\n+COPS: %d\r\n", mode);
    OI_CHAR* clean = HandsfreeAG_CleanText(name, kMaxName);
    if (!clean) return OI_STATUS_OUT_OF_MEMORY;
    s = HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_COPS, "\r\n+COPS: %d,0,\"%s\"\r\n", mode, clean);
    OI_Free(clean);
    return s;
}
