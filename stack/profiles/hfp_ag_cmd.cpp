// The audio gateway's profile layer: registration, one connection record per unit with its AT
// parser, the service-level connection (HFP 1.6 section 4.2) and the command table. AT input is
// the unit's: every number a handler takes is checked to be digits within its range, and a dial
// string reaches the application only when it is made of dial characters.

#include <string.h>

#include "stack/classic/devmgr_settings.h"
#include "stack/profiles/hfp_ag_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

// Limits the time from link-up to a complete SLC; slcTimeout then disconnects.
constexpr OI_INTERVAL kSlcTimeout = 600;
constexpr OI_UINT32 kServiceClassBits = (1u << 21) | (1u << 22);  // audio, telephony

// The gateway's SDP record; the channel element is filled in at registration.
struct HFAG_RECORD {
    // The sequences built by fillRecord point at sibling arrays in this same block, so it must not
    // be copied or moved, and it has to stay allocated until the service record is removed.
    OI_DATAELEM classIds[2];
    OI_DATAELEM l2cap[1];
    OI_DATAELEM rfcomm[2];
    OI_DATAELEM protocols[2];
    OI_DATAELEM profile[2];
    OI_DATAELEM profiles[1];
    OI_SDP_ATTRIBUTE attributes[5];
    OI_SDP_SERVICE_RECORD record;
};

// The return value decides who sends the final result. OI_STATUS_SEND_COMPLETE means it has been
// sent or is left to a callback, OI_OK means the dispatcher adds OK if autoOk is set and otherwise
// the application answers, and any other status is sent as the command's error.
typedef OI_STATUS (*HANDLER)(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);

HFAG_STATE* ag() {
    return hfag.ag;
}
// Needs a registered gateway: ag() is not tested here.
OI_BOOL agHas(OI_UINT16 bit) {
    return (ag()->features & bit) != 0;
}

// The parser is embedded in its connection record, so its address identifies the connection.
HFAG_CONN* connOfParser(const OI_AT_PARSER* parser) {
    if (!ag()) return nullptr;
    for (HFAG_CONN& c : ag()->conns)
        if (c.handle != HFAG_FREE_HANDLE && &c.parser == parser) return &c;
    return nullptr;
}

// Success becomes OI_STATUS_SEND_COMPLETE so that the dispatcher does not add a second OK. A
// failed send keeps its status.
OI_STATUS answerOk(OI_HANDSFREE_AG_HANDLE handle) {
    OI_STATUS s = OI_HandsfreeAG_SendResult(handle, OI_OK);
    return s == OI_OK ? OI_STATUS_SEND_COMPLETE : s;
}

// Runs from the dispatcher, when the connection may be gone or already complete; the slcPending
// test makes the connect event a single one. The state is settled before the event, so the
// callback sees a finished connection. The event points at the peer address inside the record,
// which lasts no longer than the record does.
void slcComplete(OI_DISPATCH_ARG* arg) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(Dispatch_GetArg(arg, OI_HANDSFREE_AG_HANDLE));
    if (!conn || !conn->slcPending) return;
    if (conn->slcTimer) OI_Dispatch_CancelFunc(conn->slcTimer);
    conn->slcTimer = 0;
    conn->slcPending = 0;
    conn->status = OI_OK;
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_CONNECT_COMPLETE, conn->handle,
                          reinterpret_cast<OI_HANDSFREE_AG_ARG>(&conn->peer), OI_OK);
}

// The SLC completes once the response that ends it is queued.
void scheduleSlcComplete(HFAG_CONN* conn) {
    if (!conn->slcPending) return;
    OI_DISPATCH_ARG arg;
    // The handle is passed rather than the record, which may be released before slcComplete runs.
    OI_HANDSFREE_AG_HANDLE handle = conn->handle;
    Dispatch_SetArg(arg, handle);
    if (OI_Dispatch_RegisterFunc(slcComplete, &arg, nullptr) != OI_OK)
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Failed to register with dispatcher!\n");
}

// Decides which command ends the SLC: +CHLD=? when both sides have three-way calling, otherwise
// +CMER.
bool bothThreeWay(const HFAG_CONN* conn) {
    return agHas(OI_HFAG_FEATURE_THREE_WAY) && (conn->hfFeatures & OI_HF_FEATURE_THREE_WAY);
}

// ---- Handlers ----

OI_STATUS cmdAnswer(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND*) {
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_ANSWER, h);
    return OI_OK;
}

// Stores the unit's features and answers with the gateway's. A value of 65536 or more is a parse
// error, and 65535 is stored as 0x3FFF.
OI_STATUS cmdBRSF(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(h);
    OI_UINT32 features = 0;
    if (!HandsfreeAG_ParseNumber(HandsfreeAG_Param(c), 0xFFFF, &features)) return OI_STATUS_PARSE_ERROR;
    // Bits 14 and 15 are this side's record of common codecs, never the unit's to set.
    conn->hfFeatures = static_cast<OI_UINT16>(features & 0x3FFF);
    OI_UINT16 agFeatures = ag()->features;
    // A unit without codec negotiation is not told that the gateway has it.
    if (!(conn->hfFeatures & OI_HF_FEATURE_CODEC_NEGOTIATION))
        agFeatures &= ~OI_HFAG_FEATURE_CODEC_NEGOTIATION;
    OI_STATUS s = HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_BRSF, "\r\n+BRSF: %d\r\n", agFeatures);
    if (s != OI_OK) return s;
    // During the SLC the application does not know the connection yet, so OK is sent here. Later
    // the usual autoOk rule applies.
    return conn->slcPending ? answerOk(h) : OI_OK;
}

// Accepts a number or a memory location, each ended by a semicolon. "123;" has length 4, loses its
// last character and is dialled as "123"; ">12;" asks for memory location 12. A lone semicolon is
// refused by the length test.
OI_STATUS cmdDial(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    OI_UINT16 length = 0;
    OI_CHAR* p = HandsfreeAG_Param(c, &length);
    if (!p || length < 2 || p[length - 1] != ';') return OI_STATUS_PARSE_ERROR;
    p[--length] = 0;
    if (p[0] == '>') {
        OI_UINT32 location = 0;
        if (!HandsfreeAG_ParseNumber(p + 1, 0xFFFF, &location)) return OI_STATUS_PARSE_ERROR;
        HandsfreeAG_SendEvent(OI_HFAG_EVENT_DIAL_MEMORY, h, location);
        return OI_OK;
    }
    static const char kDial[] = "0123456789*#+ABCDPTW,!@";
    for (OI_UINT16 i = 0; i < length; ++i)
        if (!strchr(kDial, p[i])) return OI_STATUS_PARSE_ERROR;
    // The event carries the parameter text itself, not a copy, so an application that needs it
    // later must copy it during the callback.
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_DIAL, h, reinterpret_cast<OI_HANDSFREE_AG_ARG>(p));
    return OI_OK;
}

OI_STATUS cmdCCWA(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    if (!agHas(OI_HFAG_FEATURE_THREE_WAY)) return OI_AT_ERROR;
    OI_UINT8 on = 0;
    if (!HandsfreeAG_ParseFlag(HandsfreeAG_Param(c), &on)) return OI_STATUS_PARSE_ERROR;
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_CALL_WAITING, h, on);
    return OI_OK;
}

OI_STATUS cmdCHLD(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(h);
    // In vendor mode the callback owns the answer, but the test form still ends the SLC. The
    // record is looked up again because the callback may have dropped the connection.
    if (ag()->vendorMode) {
        if (ag()->vendorCb) ag()->vendorCb(h, c);
        if (c->form == OI_AT_FORM_TEST && (conn = HandsfreeAG_FindConn(h)) != nullptr)
            scheduleSlcComplete(conn);
        return OI_STATUS_SEND_COMPLETE;
    }
    if (!agHas(OI_HFAG_FEATURE_THREE_WAY)) return OI_AT_ERROR;
    if (c->form == OI_AT_FORM_SET) {
        OI_UINT32 n = 0;
        if (!HandsfreeAG_ParseNumber(HandsfreeAG_Param(c), 0xFFFF, &n)) return OI_STATUS_PARSE_ERROR;
        // Values from 5 up are the forms that name a single call, such as 12 or 21, and need
        // enhanced call control; 0 to 4 pass without it.
        if (n >= 5 && !agHas(OI_HFAG_FEATURE_ENHANCED_CONTROL)) return OI_AT_ERROR;
        HandsfreeAG_SendEvent(OI_HFAG_EVENT_CALL_HOLD, h, n);
        return OI_OK;
    }
    if (c->form != OI_AT_FORM_TEST) return OI_AT_ERROR;
    const OI_UINT8 bits = ag()->callHoldBits;
    // The pieces carry their own commas around the fixed 1 and 2. Bits 0x06 without enhanced
    // control give (1,2); bits 0x1F with it give (0,1,1x,2,2x,3,4).
    OI_STATUS s = HandsfreeAG_SendFormatted(h, OI_HFAG_RESPONSE_CHLD, "\r\n+CHLD: (%s%s%s%s)\r\n",
                                            (bits & 0x01) ? "0," : "",
                                            agHas(OI_HFAG_FEATURE_ENHANCED_CONTROL) ? "1,1x,2,2x" : "1,2",
                                            (bits & 0x08) ? ",3" : "", (bits & 0x10) ? ",4" : "");
    if (s != OI_OK) return s;
    s = answerOk(h);
    // Has no effect once the SLC is complete, so the unit may ask again at any time.
    if ((conn = HandsfreeAG_FindConn(h)) != nullptr) scheduleSlcComplete(conn);
    return s;
}

OI_STATUS cmdHangUp(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND*) {
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_HANG_UP, h);
    return OI_OK;
}

OI_STATUS cmdCLIP(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    OI_UINT8 on = 0;
    if (!HandsfreeAG_ParseFlag(HandsfreeAG_Param(c), &on)) return OI_STATUS_PARSE_ERROR;
    // The result needs no null test: the dispatcher has just found this record and nothing in
    // between calls out.
    HandsfreeAG_FindConn(h)->clip = on;
    return answerOk(h);
}

// Expects the form 3,0,0,1: the mode must be 3 and the fourth parameter switches indicator
// reporting on or off. It ends the SLC unless both sides have three-way calling, in which case
// +CHLD=? is still to come.
OI_STATUS cmdCMER(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(h);
    if (ag()->vendorMode) {
        // Set before the callback, so that responses sent from it already see the vendor's
        // reporting mode.
        conn->reporting = 2;
        if (ag()->vendorCb) ag()->vendorCb(h, c);
        if ((conn = HandsfreeAG_FindConn(h)) != nullptr && !bothThreeWay(conn)) scheduleSlcComplete(conn);
        return OI_STATUS_SEND_COMPLETE;
    }
    OI_CHAR* mode = HandsfreeAG_Param(c);
    if (!mode || strcmp(mode, "3") != 0) return OI_STATUS_PARSE_ERROR;
    // These two calls step over the second and third parameters, whose values are not checked.
    HandsfreeAG_Param(c);
    HandsfreeAG_Param(c);
    OI_CHAR* ind = HandsfreeAG_Param(c);
    if (!ind) return OI_STATUS_PARSE_ERROR;
    OI_UINT8 on = 0;
    if (!HandsfreeAG_ParseFlag(ind, &on)) return OI_STATUS_INVALID_PARAMETERS;
    conn->reporting = on;
    OI_STATUS s = answerOk(h);
    if (!bothThreeWay(conn)) scheduleSlcComplete(conn);
    return s;
}

OI_STATUS cmdBINP(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    if (!HandsfreeAG_Param(c)) return OI_STATUS_PARSE_ERROR;
    if (!agHas(OI_HFAG_FEATURE_VOICE_TAG)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Input request not supported, rejecting %d", h);
        return OI_AT_ERROR;
    }
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_VOICE_TAG, h);
    return OI_OK;
}

OI_STATUS cmdRedial(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND*) {
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_REDIAL, h);
    return OI_OK;
}

OI_STATUS cmdBVRA(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    if (!agHas(OI_HFAG_FEATURE_VOICE_RECOGNITION)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Voice recognition not supported, rejecting");
        return OI_AT_ERROR;
    }
    OI_UINT8 on = 0;
    if (!HandsfreeAG_ParseFlag(HandsfreeAG_Param(c), &on)) return OI_STATUS_PARSE_ERROR;
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_VOICE_RECOGNITION, h, on);
    return OI_OK;
}

OI_STATUS cmdNREC(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    if (!agHas(OI_HFAG_FEATURE_NREC)) return OI_AT_ERROR;
    const OI_CHAR* p = HandsfreeAG_Param(c);
    // HFP lets the unit switch echo cancelling and noise reduction off but not on again, so 0 is
    // the one value taken.
    if (!p || strcmp(p, "0") != 0) return OI_STATUS_INVALID_PARAMETERS;
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_NREC_OFF, h);
    return OI_OK;
}

OI_STATUS cmdVTS(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    if (c->form == OI_AT_FORM_TEST) return answerOk(h);
    const OI_CHAR* p = HandsfreeAG_Param(c);
    // The empty test has to come first: strchr also finds the terminating zero of its string, so
    // an empty parameter would pass as a valid tone.
    if (!p || !*p || !strchr("0123456789#*ABCD", p[0])) return OI_STATUS_INVALID_PARAMETERS;
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_DTMF, h, static_cast<OI_UINT8>(p[0]));
    return OI_OK;
}

// Shared by both volume commands, which differ in the event they raise. HFP gains run from 0 to
// 15, so 16 is a parse error.
OI_STATUS gain(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c, OI_UINT32 event) {
    OI_UINT32 value = 0;
    if (!HandsfreeAG_ParseNumber(HandsfreeAG_Param(c), 15, &value)) return OI_STATUS_PARSE_ERROR;
    HandsfreeAG_SendEvent(event, h, value);
    return OI_OK;
}
OI_STATUS cmdVGM(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    return gain(h, c, OI_HFAG_EVENT_MIC_GAIN);
}
OI_STATUS cmdVGS(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    return gain(h, c, OI_HFAG_EVENT_SPEAKER_GAIN);
}

OI_STATUS cmdBTRH(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    if (c->form == OI_AT_FORM_READ) {
        HandsfreeAG_SendEvent(OI_HFAG_EVENT_RESPONSE_HOLD_QUERY, h);
        return OI_OK;
    }
    if (c->form != OI_AT_FORM_SET) return OI_AT_ERROR;
    OI_UINT32 n = 0;
    // Just the range is checked; what the number means is left to the application.
    if (!HandsfreeAG_ParseNumber(HandsfreeAG_Param(c), 0xFF, &n)) return OI_STATUS_PARSE_ERROR;
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_RESPONSE_HOLD, h, n);
    return OI_OK;
}

OI_STATUS cmdCNUM(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    if (c->form != OI_AT_FORM_SET) return OI_AT_ERROR;
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_SUBSCRIBER_NUMBER, h);
    return OI_OK;
}

OI_STATUS cmdCLCC(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND*) {
    if (!agHas(OI_HFAG_FEATURE_ENHANCED_STATUS)) return OI_AT_ERROR;
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_LIST_CALLS, h);
    return OI_OK;
}

OI_STATUS cmdCOPS(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    if (c->form == OI_AT_FORM_READ) {
        HandsfreeAG_SendEvent(OI_HFAG_EVENT_OPERATOR_QUERY, h);
        return OI_OK;
    }
    if (c->form != OI_AT_FORM_SET) return OI_AT_ERROR;
    const OI_CHAR* mode = HandsfreeAG_Param(c);
    const OI_CHAR* format = HandsfreeAG_Param(c);
    // The set form takes nothing but 3,0, the long alphanumeric name format. There is no choice to
    // store, so OK is the whole effect.
    if (!mode || !format || strcmp(mode, "3") != 0 || strcmp(format, "0") != 0) return OI_STATUS_PARSE_ERROR;
    return answerOk(h);
}

OI_STATUS cmdCMEE(OI_HANDSFREE_AG_HANDLE h, OI_AT_COMMAND* c) {
    if (!agHas(OI_HFAG_FEATURE_EXTENDED_ERRORS)) return OI_AT_ERROR;
    OI_UINT8 on = 0;
    if (!HandsfreeAG_ParseFlag(HandsfreeAG_Param(c), &on)) return OI_STATUS_INVALID_PARAMETERS;
    HandsfreeAG_FindConn(h)->cmee = on;
    return answerOk(h);
}

// text must equal the parser's command name exactly; slc is nonzero for commands allowed before
// the SLC is complete.
struct COMMAND {
    const char* text;
    HANDLER handler;
    OI_UINT8 slc;
};

// The size must match the number of rows. A size larger than the list would leave rows with a null
// text, which the dispatcher passes to strcmp.
const COMMAND kCommands[30] = {
    {"A", cmdAnswer, 0},
    {"+BRSF", cmdBRSF, 1},
    {"+BAC", HandsfreeAG_CommandBAC, 1},
    {"D", cmdDial, 0},
    {"+CCWA", cmdCCWA, 0},
    {"+CHLD", cmdCHLD, 1},
    {"+CHUP", cmdHangUp, 0},
    {"+CIND", HandsfreeAG_CommandCIND, 1},
    {"+CLIP", cmdCLIP, 0},
    {"+CMER", cmdCMER, 1},
    {"+BINP", cmdBINP, 0},
    {"+BLDN", cmdRedial, 0},
    {"+BVRA", cmdBVRA, 0},
    {"+NREC", cmdNREC, 0},
    {"+VTS", cmdVTS, 0},
    {"+VGM", cmdVGM, 0},
    {"+VGS", cmdVGS, 0},
    {"+BTRH", cmdBTRH, 0},
    {"+CNUM", cmdCNUM, 0},
    {"+CLCC", cmdCLCC, 0},
    {"+COPS", cmdCOPS, 0},
    {"+CMEE", cmdCMEE, 0},
    {"+CSQ", HandsfreeAG_CommandCSQ, 0},
    {"+CPAS", HandsfreeAG_CommandCPAS, 0},
    {"+CREG", HandsfreeAG_CommandCREG, 0},
    {"+BCC", HandsfreeAG_CommandBCC, 0},
    {"+BCS", HandsfreeAG_CommandBCS, 0},
    {"+BIA", HandsfreeAG_CommandBIA, 0},
    {"+BIND", HandsfreeAG_CommandBIND, 0},
    {"+BIEV", HandsfreeAG_CommandBIEV, 0},
};

// A result that cannot be sent is reported as a failed response instead, since the handler has
// already returned.
void sendFinal(OI_HANDSFREE_AG_HANDLE h, OI_STATUS status) {
    OI_STATUS s = OI_HandsfreeAG_SendResult(h, status);
    if (s != OI_OK) HandsfreeAG_ResponseError(h, OI_HFAG_RESPONSE_RESULT, s);
}

// Called by the parser for each complete command. It finds the connection and the table row,
// applies the SLC rule, runs the handler and turns its status into a final result.
void HandsfreeAG_DispatchCommand(OI_AT_COMMAND* command) {
    HFAG_CONN* conn = connOfParser(command->parser);
    if (!conn) return;
    const OI_HANDSFREE_AG_HANDLE h = conn->handle;
    const COMMAND* row = nullptr;
    for (const COMMAND& r : kCommands)
        if (strcmp(r.text, command->name) == 0) row = &r;
    if (!row) {
        // Unknown commands go to the vendor callback once the SLC is complete, or earlier in
        // vendor mode. Otherwise the unit gets ERROR, so it is not left waiting.
        if ((!conn->slcPending || ag()->vendorMode) && ag()->vendorCb) {
            ag()->vendorCb(h, command);
        } else {
            sendFinal(h, OI_AT_ERROR);
        }
        return;
    }
    if (conn->slcPending && !row->slc) {
        sendFinal(h, OI_AT_ERROR);
        return;
    }
    // The handler can run application code that ends the connection, so from here on the copied
    // handle is used and not conn.
    OI_STATUS s = row->handler(h, command);
    if (s == OI_STATUS_SEND_COMPLETE) return;
    if (s == OI_OK) {
        // ag() is tested again because a callback may have changed the registration.
        if (ag() && ag()->autoOk) sendFinal(h, OI_OK);
        return;
    }
    sendFinal(h, s);
}

// Marks the cause and starts the disconnect. The record stays until the DISCONNECTED event, which
// reads this status and reports a failed connection.
void slcTimeout(OI_DISPATCH_ARG* arg) {
    HFAG_CONN* conn = HandsfreeAG_FindConn(Dispatch_GetArg(arg, OI_HANDSFREE_AG_HANDLE));
    if (!conn) return;
    conn->slcTimer = 0;
    conn->status = OI_HANDSFREE_AG_TIMEOUT;
    OI_HandsfreeAG_Disconnect(conn->handle);
}

// Runs when the RFCOMM link is up. It takes the first free record, gives it a line buffer and
// parser, and starts the SLC time limit; the application hears of the connection later, from
// slcComplete.
void createConn(OI_HANDSFREE_AG_HANDLE handle, const BD_ADDR* peer) {
    if (HandsfreeAG_FindConn(handle)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Cooked device already exists %: !!", peer);
        return;
    }
    HFAG_CONN* conn = nullptr;
    for (HFAG_CONN& c : ag()->conns)
        if (c.handle == HFAG_FREE_HANDLE && !conn) conn = &c;
    // Allocates one byte more than the size given to the parser: 101 bytes for the default of 100.
    OI_CHAR* line = conn ? static_cast<OI_CHAR*>(OI_Malloc(ag()->lineBufferSize + 1u)) : nullptr;
    if (!line) {
        // Without its record the link could never complete its SLC: it goes now.
        OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, OI_STATUS_OUT_OF_MEMORY,
                     "Could not create cooked device %:", peer);
        OI_HandsfreeAG_Disconnect(handle);
        return;
    }
    *conn = HFAG_CONN{};
    conn->handle = handle;
    conn->peer = *peer;
    conn->status = OI_HANDSFREE_NOT_CONNECTED;
    conn->slcPending = 1;
    conn->lineBuffer = line;
    OI_AT_Init(&conn->parser, HandsfreeAG_DispatchCommand, line, ag()->lineBufferSize);
    OI_List_Init(&conn->queue);
    // A new connection starts from the gateway's present call state, with the optional indicators
    // active until they are switched off.
    conn->call = ag()->call;
    conn->callSetup = ag()->callSetup;
    conn->callHeld = ag()->callHeld;
    conn->activeService = conn->activeSignal = conn->activeRoam = conn->activeBattchg = 1;
    ++ag()->count;
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, handle);
    OI_STATUS s = OI_Dispatch_RegisterTimedFunc(slcTimeout, &arg, kSlcTimeout, &conn->slcTimer);
    // Not fatal: the connection goes on, but without a limit on its SLC.
    if (s != OI_OK) {
        conn->slcTimer = 0;
        OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, s, "Register SLC timeout handler failed %!\n", s);
    }
}

void destroyConn(HFAG_CONN* conn) {
    // The parser and its line buffer belong to this record, so it cannot go while the parser is on
    // the stack. The DATA case of HandsfreeAG_LinkEvent calls again once the parser has returned.
    if (conn->parsing) {
        conn->destroyPending = 1;
        return;
    }
    HandsfreeAG_FlushResponses(conn);
    OI_Free(conn->pendingRing);
    // Timers are cancelled before the record is wiped, because the wipe loses their handles.
    if (conn->slcTimer) OI_Dispatch_CancelFunc(conn->slcTimer);
    if (conn->codecTimer) OI_Dispatch_CancelFunc(conn->codecTimer);
    OI_Free(conn->lineBuffer);
    *conn = HFAG_CONN{};
    // The wipe leaves handle 0, which is not the free mark; without this line the slot would look
    // like connection 0.
    conn->handle = HFAG_FREE_HANDLE;
    if (ag()->count) --ag()->count;
}

void fillRecord(HFAG_RECORD* r, OI_UINT8 channel, OI_UINT16 features, const OI_SDP_ATTRIBUTE* extra,
                OI_UINT16 numExtra) {
    r->classIds[0] = OI_ELEMENT_UUID16(0x111F);
    r->classIds[1] = OI_ELEMENT_UUID16(0x1203);
    r->l2cap[0] = OI_ELEMENT_UUID16(0x0100);
    r->rfcomm[0] = OI_ELEMENT_UUID16(0x0003);
    r->rfcomm[1] = OI_ELEMENT_UINT8(channel);
    r->protocols[0] = OI_ELEMENT_SEQ(r->l2cap, 1);
    r->protocols[1] = OI_ELEMENT_SEQ(r->rfcomm, 2);
    r->profile[0] = OI_ELEMENT_UUID16(0x111E);
    r->profile[1] = OI_ELEMENT_UINT16(0x0106);
    r->profiles[0] = OI_ELEMENT_SEQ(r->profile, 2);
    // SupportedFeatures: bits 0-4 as they are, codec negotiation (bit 9) as bit 5.
    const OI_UINT16 sdpFeatures = static_cast<OI_UINT16>((features & 0x1F) | ((features >> 9) & 1) << 5);
    r->attributes[0] = {0x0001, OI_ELEMENT_SEQ(r->classIds, 2)};
    r->attributes[1] = {0x0004, OI_ELEMENT_SEQ(r->protocols, 2)};
    r->attributes[2] = {0x0009, OI_ELEMENT_SEQ(r->profiles, 1)};
    r->attributes[3] = {0x0301, OI_ELEMENT_UINT8(static_cast<OI_UINT8>((features >> 5) & 1))};
    r->attributes[4] = {0x0311, OI_ELEMENT_UINT16(sdpFeatures)};
    // The caller's extra attributes are referenced by pointer, not copied.
    r->record = {r->attributes, 5, extra, numExtra};
}

}  // namespace

// ---- Shared ----

OI_BOOL HandsfreeAG_ParseNumber(const OI_CHAR* text, OI_UINT32 max, OI_UINT32* out) {
    if (!text || !*text) return FALSE;
    OI_UINT32 v = 0;
    for (const OI_CHAR* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return FALSE;
        v = v * 10 + static_cast<OI_UINT32>(*p - '0');
        // Testing after each digit keeps v from wrapping on long input. With max 65535, "65536"
        // reaches 6553, then 65536, and fails. This holds for any max up to 429496728.
        if (v > max) return FALSE;
    }
    *out = v;
    return TRUE;
}

OI_BOOL HandsfreeAG_ParseFlag(const OI_CHAR* text, OI_UINT8* out) {
    // The whole text must match, so "01" and "2" are refused.
    if (!text || (strcmp(text, "1") != 0 && strcmp(text, "0") != 0)) return FALSE;
    *out = text[0] == '1';
    return TRUE;
}

// The free mark is refused up front, since it would match an unused record. Callers look the
// handle up again after sending or raising an event rather than keep the pointer.
HFAG_CONN* HandsfreeAG_FindConn(OI_HANDSFREE_AG_HANDLE handle) {
    if (!ag() || handle == HFAG_FREE_HANDLE) return nullptr;
    for (HFAG_CONN& c : ag()->conns)
        if (c.handle == handle) return &c;
    return nullptr;
}

// The callback runs inside this call and may send, disconnect or change the connection before it
// returns. The event lives on the stack, so the application must not keep its address. Without a
// registered gateway the event is dropped.
void HandsfreeAG_SendEvent(OI_UINT32 code, OI_HANDSFREE_AG_HANDLE handle, OI_HANDSFREE_AG_ARG a1,
                           OI_HANDSFREE_AG_ARG a2, OI_HANDSFREE_AG_ARG a3) {
    if (!ag() || !ag()->eventCb) return;
    const OI_HANDSFREE_AG_EVENT e = {code, handle, a1, a2, a3};
    ag()->eventCb(&e);
}

OI_BOOL HandsfreeAG_BothNegotiateCodecs(const HFAG_CONN* conn) {
    // False until the unit's +BRSF has arrived, because a new record has no feature bits.
    return agHas(OI_HFAG_FEATURE_CODEC_NEGOTIATION) && (conn->hfFeatures & OI_HF_FEATURE_CODEC_NEGOTIATION);
}

OI_CHAR* HandsfreeAG_Param(OI_AT_COMMAND* command, OI_UINT16* length) {
    // Each call moves command->params forward, so handlers must read parameters in order,
    // including those they ignore.
    return OI_AT_NextParameter(command, &command->params, length);
}

// Entry point for the connection layer. Connects, data and disconnects are handled against the
// connection record; what is left goes to the application unchanged.
void HandsfreeAG_LinkEvent(const OI_HANDSFREE_AG_EVENT* e, const OI_BYTE* data, OI_UINT16 length) {
    if (!ag()) return;
    switch (e->event) {
        case OI_HFAG_EVENT_CONNECT_COMPLETE:
            // A successful link is not announced yet: the application's connect event waits for
            // the SLC. A failed one is passed on below.
            if (e->a2 == OI_OK) {
                createConn(e->handle, reinterpret_cast<const BD_ADDR*>(e->a1));
                return;
            }
            break;
        case OI_HFAG_EVENT_DATA: {
            HFAG_CONN* conn = HandsfreeAG_FindConn(e->handle);
            if (!conn || conn->destroyPending) return;
            // While this is set, destroyConn just marks the record. The flag is cleared before the
            // mark is acted on, or the second call would put it off again.
            conn->parsing = 1;
            OI_STATUS s = OI_AT_ParseCommand(&conn->parser, data, length);
            conn->parsing = 0;
            if (conn->destroyPending) {
                destroyConn(conn);
                return;
            }
            if (s != OI_OK) sendFinal(e->handle, OI_AT_ERROR);
            return;
        }
        case OI_HFAG_EVENT_DISCONNECTED: {
            HFAG_CONN* conn = HandsfreeAG_FindConn(e->handle);
            if (!conn) break;
            if (conn->status == OI_HANDSFREE_AG_TIMEOUT || conn->slcPending) {
                // A link that never completed its SLC ends as a failed connection.
                const OI_STATUS status =
                    conn->status == OI_HANDSFREE_NOT_CONNECTED ? OI_HANDSFREE_AG_TIMEOUT : conn->status;
                // The event gets a local copy of the address, which stays valid even if the
                // callback causes the record to be released.
                BD_ADDR peer = conn->peer;
                HandsfreeAG_SendEvent(OI_HFAG_EVENT_CONNECT_COMPLETE, e->handle,
                                      reinterpret_cast<OI_HANDSFREE_AG_ARG>(&peer),
                                      static_cast<OI_HANDSFREE_AG_ARG>(status));
            } else {
                HandsfreeAG_SendEvent(e->event, e->handle, e->a1, e->a2, e->a3);
            }
            // The application is told first, while the handle still resolves, and the record goes
            // afterwards. The new lookup covers a callback that already removed it.
            if ((conn = HandsfreeAG_FindConn(e->handle)) != nullptr) destroyConn(conn);
            return;
        }
        default:
            break;
    }
    HandsfreeAG_SendEvent(e->event, e->handle, e->a1, e->a2, e->a3);
}

void HandsfreeAG_DestroyAll(void) {
    if (!ag()) return;
    for (HFAG_CONN& c : ag()->conns)
        if (c.handle != HFAG_FREE_HANDLE) destroyConn(&c);
}

// ---- API ----

OI_STATUS OI_HandsfreeAG_Register(const OI_SDP_ATTRIBUTE* attributes, OI_UINT16 numAttributes,
                                  OI_UINT32* recordHandle, OI_UINT16 features, OI_UINT8 codecs,
                                  OI_HandsfreeAG_EventCallback callback, OI_BOOL autoOk) {
    if (!callback) return OI_STATUS_INVALID_PARAMETERS;
    if (hfag.ag || hfag.link) return OI_STATUS_ALREADY_INITIALIZED;
    // The connection layer comes first because the SDP record needs its RFCOMM channel. Any later
    // failure undoes it and frees both blocks.
    OI_STATUS s = HandsfreeAGLink_Register();
    if (s != OI_OK) return s;
    auto* record = static_cast<HFAG_RECORD*>(OI_Calloc(sizeof(HFAG_RECORD)));
    auto* state = static_cast<HFAG_STATE*>(OI_Calloc(sizeof(HFAG_STATE)));
    OI_UINT32 handle = 0;
    if (!record || !state) s = OI_STATUS_OUT_OF_MEMORY;
    if (s == OI_OK) {
        fillRecord(record, hfag.link->channel, features, attributes, attributes ? numAttributes : 0);
        s = OI_SDPDB_AddServiceRecord(&record->record, &handle);
    }
    if (s != OI_OK) {
        OI_Free(record);
        OI_Free(state);
        HandsfreeAGLink_Deregister();
        return s;
    }
    hfag.link->sdpHandle = handle;
    hfag.record = record;
    OI_DEVMGR_AddServiceClass(kServiceClassBits);
    if (recordHandle) *recordHandle = handle;
    const auto* cfg =
        static_cast<const OI_HANDSFREE_AG_CONFIG*>(OI_ConfigTable_GetConfig(OI_MODULE_HANDSFREE_AG));
    // A missing table or a zero entry selects the default: 32 queued responses and a line of 100.
    state->maxQueued = cfg && cfg->maxQueuedResponses ? cfg->maxQueuedResponses : 32;
    state->lineBufferSize = cfg && cfg->lineBufferSize ? cfg->lineBufferSize : 100;
    state->features = features;
    state->codecs = codecs;
    state->eventCb = callback;
    state->autoOk = autoOk ? 1 : 0;
    state->callHoldBits = 0x06;
    // Zeroed memory would read as eight connections with handle 0.
    for (HFAG_CONN& c : state->conns) c.handle = HFAG_FREE_HANDLE;
    // Published last, so that ag() does not return a half-filled state.
    hfag.ag = state;
    return OI_OK;
}

OI_STATUS OI_HandsfreeAG_Deregister(void) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    ag()->vendorCb = nullptr;
    if (hfag.link && hfag.link->count) return OI_STATUS_STILL_CONNECTED;
    // Read before the connection layer is deregistered, since hfag.link may not survive that call.
    const OI_UINT32 sdpHandle = hfag.link ? hfag.link->sdpHandle : 0;
    OI_STATUS s = HandsfreeAGLink_Deregister();
    if (s != OI_OK) return s;
    OI_DEVMGR_RemoveServiceClass(kServiceClassBits);
    // The service record leaves the database before its elements are freed below, and the
    // connection records are released while their state still exists.
    if (sdpHandle) OI_SDPDB_RemoveServiceRecord(sdpHandle);
    HandsfreeAG_DestroyAll();
    OI_Free(hfag.record);
    hfag.record = nullptr;
    OI_Free(hfag.ag);
    hfag.ag = nullptr;
    return OI_OK;
}

// Takes effect on the next feature test, for existing connections too. The SDP record and any
// +BRSF answer already sent keep the old value.
OI_STATUS OI_HandsfreeAG_SetSupportedFeatures(OI_UINT16 features) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    ag()->features = features;
    return OI_OK;
}

OI_STATUS OI_HandsfreeAG_SetCallHoldFeatures(OI_UINT8 bits) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    // Hold values 1 and 2 are forced on because the +CHLD list contains them in any case. Bits
    // 0x09 become 0x0F, which lists 0,1,2,3.
    ag()->callHoldBits = static_cast<OI_UINT8>(bits | 0x06);
    return OI_OK;
}

// One callback at a time; a second registration is refused while the first is set. vendorMode also
// hands it +CHLD and +CMER, and unknown commands before the SLC is complete.
OI_STATUS OI_HandsfreeAG_RegisterVendorCallback(OI_HandsfreeAG_VendorCallback callback, OI_BOOL vendorMode) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    if (ag()->vendorCb) return OI_STATUS_ALREADY_REGISTERED;
    ag()->vendorCb = callback;
    ag()->vendorMode = vendorMode ? 1 : 0;
    return OI_OK;
}

// Needs no connection record, which lets createConn use it for a link that could not get one.
OI_STATUS OI_HandsfreeAG_Disconnect(OI_HANDSFREE_AG_HANDLE handle) {
    if (!ag()) return OI_STATUS_INVALID_STATE;
    return HandsfreeAGLink_Disconnect(handle);
}

void OI_HandsfreeAG_ResetAll(void) {
    // Clears the module's pointers and nothing more: no memory is freed, no timer cancelled and no
    // record withdrawn.
    hfag = HFAG_MODULE{};
}
