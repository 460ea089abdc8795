// The SDP client (Bluetooth Core Vol 3 Part B section 4). One request buffer per connection,
// sized once: a continued request is the same buffer with the server's last continuation state
// written behind the parameters. Attribute answers are parsed as they arrive; only the bytes of
// an element not yet complete are carried to the next response.
//
// A server's counts are never trusted to size anything: handles are kept up to the caller's
// maximum, attribute bytes up to the limit sent, and the bytes of the outer attribute sequence
// must add up to exactly its announced length (more, or fewer at the end, is a syntax error).

#include "stack/profiles/sdp_client.h"

#include <string.h>

#include "stack/profiles/sdp_client_internal.h"
#include "stack/profiles/sdp_pdu.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

const OI_CONFIG_SDP_CLIENT oi_default_config_SDP_CLIENT = {256, 256};

namespace {

enum : OI_UINT8 {
    kConnecting = 0,
    kConnected = 1,
    kRequestOutstanding = 2,
    kDisconnecting = 3,
};

constexpr OI_UINT16 kHeaderSize = OI_SDP_PDU_HEADER_SIZE;
constexpr OI_UINT8 kMaxContinuation = 16;
constexpr OI_INTERVAL kResponseTimeout = 70;  // 7 s
// An attribute id element: uint16 (type 1, size index 1).
constexpr OI_BYTE kAttributeIdHeader = 0x09;

struct SdpClient {
    OI_UINT8 state;
    OI_UINT16 cid;
    OI_CALLBACK_HANDLE timer;
    OI_UINT16 requestLimit;
    OI_UINT16 attributeLimit;
    OI_UINT16 contOffset;
    OI_UINT16 requestLength;
    OI_BYTE* request;
    OI_UINT8 expected;
    OI_UINT32* handles;
    OI_UINT16 maxHandles;
    OI_UINT16 count;
    OI_BYTE* carry;
    OI_UINT16 carryLength;
    OI_BOOL outerOpen;  // the outer attribute sequence's header was read
    OI_UINT16 remaining;
    OI_UINT16 tid;
    // L2CAP holds the request buffer until its write confirmation; a continued request wanted
    // before that waits for it.
    OI_BOOL writing;
    OI_BOOL sendWaiting;
    OI_BOOL awaiting;  // a response to the last PDU sent
    OI_SDP_CLIENT_CONNECT_CB connectCb;
    OI_SDP_CLIENT_DISCONNECT_CB disconnectCb;
    OI_SDP_CLIENT_SERVICE_SEARCH_CB searchCb;
    OI_SDP_CLIENT_ATTRIBUTE_CB attributeCb;
};

struct SdpClientState {
    SdpClient* client = nullptr;
    SDPClient_WRITER writer = nullptr;
};
SdpClientState g;

const OI_CONFIG_SDP_CLIENT* config() {
    return static_cast<const OI_CONFIG_SDP_CLIENT*>(OI_ConfigTable_GetConfig(OI_MODULE_SDP_CLI));
}

void cancelTimer(SdpClient* c) {
    if (c->timer) OI_Dispatch_CancelFunc(c->timer);
    c->timer = 0;
}

void dropResult(SdpClient* c) {
    OI_Free(c->handles);
    c->handles = nullptr;
    c->maxHandles = 0;
    c->count = 0;
    OI_Free(c->carry);
    c->carry = nullptr;
    c->carryLength = 0;
    c->outerOpen = FALSE;
    c->remaining = 0;
}

void freeClient() {
    SdpClient* c = g.client;
    if (!c) return;
    cancelTimer(c);
    dropResult(c);
    OI_Free(c->request);
    OI_Free(c);
    g.client = nullptr;
}

// Frees the client and tells its owner the channel is gone.
void cleanupAndTell() {
    OI_SDP_CLIENT_DISCONNECT_CB cb = g.client ? g.client->disconnectCb : nullptr;
    freeClient();
    if (cb) cb();
}

// The current request failed: its callback hears the status once; the channel stays.
void cleanupAndReportError(SdpClient* c, OI_STATUS status) {
    OI_LOG_ERROR(OI_MODULE_SDP_CLI, status, "SDP CleanupAndReportError %!", status);
    cancelTimer(c);
    const OI_UINT8 expected = c->expected;
    OI_SDP_CLIENT_SERVICE_SEARCH_CB searchCb = c->searchCb;
    OI_SDP_CLIENT_ATTRIBUTE_CB attributeCb = c->attributeCb;
    dropResult(c);
    c->sendWaiting = FALSE;
    c->awaiting = FALSE;
    c->expected = 0;
    c->searchCb = nullptr;
    c->attributeCb = nullptr;
    c->state = kConnected;
    if (expected == OI_SDP_PDU_SERVICE_SEARCH_RESPONSE) {
        if (searchCb) searchCb(nullptr, 0, status);
    } else if (attributeCb) {
        attributeCb(nullptr, FALSE, status);
    }
}

// ---- Sending ------------------------------------------------------------------------------

void writeCfm(OI_UINT16 cid, void* buffer, OI_UINT16 length, OI_STATUS status);
void responseTimeout(OI_DISPATCH_ARG* arg);

OI_STATUS write(SdpClient* c) {
    SDPClient_WRITER w = g.writer ? g.writer : OI_L2CAP_Write;
    OI_STATUS s = w(writeCfm, c->cid, nullptr, c->request, c->requestLength);
    if (s == OI_OK) c->writing = TRUE;
    return s;
}

OI_STATUS sendRequest(SdpClient* c) {
    ++c->tid;
    OI_BYTE_STREAM s;
    OI_ByteStream_InitWrite(&s, c->request + 1, 4);
    OI_ByteStream_PutUINT16(&s, c->tid);
    OI_ByteStream_PutUINT16(&s, OI_UINT16(c->requestLength - kHeaderSize));
    if (c->writing) {
        c->sendWaiting = TRUE;
    } else {
        OI_STATUS status = write(c);
        if (status != OI_OK) return status;
    }
    cancelTimer(c);
    OI_Dispatch_RegisterTimedFunc(responseTimeout, nullptr, kResponseTimeout, &c->timer);
    c->awaiting = TRUE;
    c->state = kRequestOutstanding;
    return OI_OK;
}

void writeCfm(OI_UINT16 cid, void*, OI_UINT16, OI_STATUS status) {
    SdpClient* c = g.client;
    if (!c || c->cid != cid) return;
    c->writing = FALSE;
    if (status != OI_OK)
        OI_LOG_ERROR(OI_MODULE_SDP_CLI, status, "SDP client request write failed %!", status);
    if (!c->sendWaiting) return;
    c->sendWaiting = FALSE;
    OI_STATUS s = write(c);
    if (s != OI_OK && c->state == kRequestOutstanding) cleanupAndReportError(c, s);
}

void responseTimeout(OI_DISPATCH_ARG*) {
    SdpClient* c = g.client;
    if (!c) return;
    c->timer = 0;
    if (c->state == kRequestOutstanding) cleanupAndReportError(c, OI_SDP_REQUEST_TIMEOUT);
}

// ---- Building requests --------------------------------------------------------------------

OI_STATUS checkCanRequest() {
    SdpClient* c = g.client;
    if (!c || c->state == kConnecting || c->state == kDisconnecting) return OI_SDP_SERVER_NOT_CONNECTED;
    if (c->state == kRequestOutstanding) return OI_SDP_REQUEST_PENDING;
    return OI_OK;
}

// Ranges in ascending order, none ending below its start; ids are uint16 [id, id] or uint32
// [high, low].
OI_STATUS checkAttributeList(const OI_DATAELEM* list) {
    if (!list || list->type != OI_DATAELEM_SEQ || (list->size && !list->value.list)) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_UINT32 previousEnd = 0;
    for (OI_UINT16 i = 0; i < list->size; ++i) {
        const OI_DATAELEM* e = &list->value.list[i];
        OI_UINT32 start, end;
        if (e->type == OI_DATAELEM_UINT && e->size == 2) {
            start = end = e->value.uint & 0xFFFF;
        } else if (e->type == OI_DATAELEM_UINT && e->size == 4) {
            start = e->value.uint >> 16;
            end = e->value.uint & 0xFFFF;
        } else {
            OI_AssertCapture();
            return OI_STATUS_INVALID_PARAMETERS;
        }
        if (start < previousEnd || end < start) return OI_SDP_ATTRIBUTES_OUT_OF_ORDER;
        previousEnd = end;
    }
    return OI_OK;
}

// Writes the header room, the parameters and an empty continuation state into the request
// buffer; `reserve` is what the request may grow to with a 16-byte state.
struct RequestParts {
    OI_UINT8 pduId;
    const OI_DATAELEM* pattern;
    OI_BOOL withHandle;
    OI_UINT32 handle;
    OI_BOOL withMaxRecords;
    OI_UINT16 maxRecords;
    const OI_DATAELEM* attributes;
};

OI_STATUS buildRequest(SdpClient* c, const RequestParts& p) {
    OI_UINT32 reserve = 0;
    OI_UINT16 patternSize = 0, attributesSize = 0;
    if (p.pattern) {
        patternSize = OI_DataElement_MarshalledSize(p.pattern);
        if (patternSize == 0) return OI_STATUS_OUT_OF_MEMORY;
        reserve += patternSize;
    }
    if (p.attributes) {
        attributesSize = OI_DataElement_MarshalledSize(p.attributes);
        if (attributesSize == 0) return OI_STATUS_OUT_OF_MEMORY;
        reserve += attributesSize;
    }
    reserve += p.withHandle ? 28 : 24;
    if (reserve > c->requestLimit) return OI_SDP_REQUEST_PARAMS_TOO_LONG;
    OI_BYTE_STREAM s;
    OI_ByteStream_InitWrite(&s, c->request, c->requestLimit);
    OI_ByteStream_PutUINT8(&s, p.pduId);
    OI_ByteStream_Skip(&s, 4);  // transaction id and length, written when sent
    if (p.withHandle) OI_ByteStream_PutUINT32(&s, p.handle);
    if (p.pattern && !OI_DataElement_Marshal(&s, p.pattern)) return OI_STATUS_OUT_OF_MEMORY;
    if (p.withMaxRecords) OI_ByteStream_PutUINT16(&s, p.maxRecords);
    if (p.attributes) {
        OI_ByteStream_PutUINT16(&s, c->attributeLimit);
        if (!OI_DataElement_Marshal(&s, p.attributes)) return OI_STATUS_OUT_OF_MEMORY;
    }
    c->contOffset = s.position;
    OI_ByteStream_PutUINT8(&s, 0);
    if (s.error) return OI_SDP_REQUEST_PARAMS_TOO_LONG;
    c->requestLength = s.position;
    c->expected = OI_UINT8(p.pduId + 1);
    return OI_OK;
}

OI_STATUS startRequest(SdpClient* c) {
    OI_STATUS s = sendRequest(c);
    if (s != OI_OK) {
        dropResult(c);
        c->expected = 0;
        c->searchCb = nullptr;
        c->attributeCb = nullptr;
    }
    return s;
}

// ---- Receiving ----------------------------------------------------------------------------

// The continuation state behind a response's results: 0 ends the request, 1..16 bytes are
// written into the request for the next PDU.
OI_STATUS parseContinuation(SdpClient* c, OI_BYTE_STREAM* s, OI_BOOL* more) {
    OI_UINT8 length = OI_ByteStream_GetUINT8(s);
    if (s->error) return OI_SDP_SHORT_PDU;
    if (length > kMaxContinuation) return OI_SDP_INVALID_RESPONSE_SYNTAX;
    if (OI_ByteStream_Left(s) < length) return OI_SDP_SHORT_PDU;
    *more = length != 0;
    if (length == 0) return OI_OK;
    c->request[c->contOffset] = length;
    memcpy(c->request + c->contOffset + 1, s->data + s->position, length);
    OI_ByteStream_Skip(s, length);
    c->requestLength = OI_UINT16(c->contOffset + 1 + length);
    return OI_OK;
}

void serviceSearchResponse(SdpClient* c, OI_BYTE_STREAM* s) {
    const OI_UINT16 total = OI_ByteStream_GetUINT16(s);
    const OI_UINT16 current = OI_ByteStream_GetUINT16(s);
    if (s->error) return cleanupAndReportError(c, OI_SDP_SHORT_PDU);
    if (current > total) return cleanupAndReportError(c, OI_SDP_INVALID_RESPONSE_SYNTAX);
    if (OI_ByteStream_Left(s) / 4 < current) return cleanupAndReportError(c, OI_SDP_SHORT_PDU);
    if (current > c->maxHandles - c->count) return cleanupAndReportError(c, OI_SDP_TOO_MANY_SERVICE_RECORDS);
    for (OI_UINT16 i = 0; i < current; ++i) c->handles[c->count++] = OI_ByteStream_GetUINT32(s);
    OI_BOOL complete = c->count == c->maxHandles || c->count >= total;
    if (!complete) {
        OI_BOOL more = FALSE;
        OI_STATUS status = parseContinuation(c, s, &more);
        if (status != OI_OK) return cleanupAndReportError(c, status);
        if (more) {
            status = sendRequest(c);
            if (status != OI_OK) cleanupAndReportError(c, status);
            return;
        }
    }
    // The callback may start the next request: everything of this one is taken off first.
    OI_UINT32* handles = c->handles;
    const OI_UINT16 count = c->count;
    OI_SDP_CLIENT_SERVICE_SEARCH_CB cb = c->searchCb;
    c->handles = nullptr;
    c->maxHandles = 0;
    c->count = 0;
    c->searchCb = nullptr;
    c->expected = 0;
    c->state = kConnected;
    if (cb) cb(handles, count, OI_OK);
    OI_Free(handles);
}

// An attribute id and value pair at the stream's position: `size` when it is all there (else
// 0), `needed` its whole size once the value's header is there (else 0). 833 for anything but
// a uint16 id.
OI_STATUS pairSize(const OI_BYTE_STREAM* in, OI_UINT16* size, OI_UINT32* needed) {
    *size = 0;
    *needed = 0;
    OI_BYTE_STREAM s = *in;
    const OI_UINT16 left = OI_ByteStream_Left(&s);
    if (left == 0) return OI_OK;
    if (s.data[s.position] != kAttributeIdHeader) {
        OI_LOG_ERROR(OI_MODULE_SDP_CLI, OI_SDP_INVALID_RESPONSE_SYNTAX,
                     "Bad attribute response - expected attribute id");
        return OI_SDP_INVALID_RESPONSE_SYNTAX;
    }
    if (left < 3) return OI_OK;
    OI_ByteStream_Skip(&s, 3);
    OI_UINT8 type;
    OI_UINT16 valueSize;
    OI_STATUS status = OI_DataElement_PeekHeader(&s, &type, &valueSize);
    if (status == OI_SDP_DATA_ELEMENT_TRUNCATED) return OI_OK;
    if (status != OI_OK) return OI_SDP_INVALID_RESPONSE_SYNTAX;
    *needed = OI_UINT32(3) + valueSize;
    if (*needed <= left) *size = OI_UINT16(*needed);
    return OI_OK;
}

// Complete units from the stream's position on: attribute pairs (ServiceAttribute, 2 elements
// each) or whole attribute lists of records (ServiceSearchAttribute, 1 each). `unitBytes` is
// what they take; `pending` what the first incomplete unit still needs beyond the bytes here
// (0 when not known yet), so that a unit larger than the rest of the outer sequence is refused.
OI_STATUS countUnits(const SdpClient* c, OI_BYTE_STREAM s, OI_UINT16* elements, OI_UINT16* unitBytes,
                     OI_UINT32* pending) {
    *elements = 0;
    *unitBytes = 0;
    *pending = 0;
    const OI_UINT16 start = s.position;
    while (OI_ByteStream_Left(&s) > 0) {
        const OI_UINT16 left = OI_ByteStream_Left(&s);
        if (c->expected == OI_SDP_PDU_SERVICE_ATTRIBUTE_RESPONSE) {
            OI_UINT16 size;
            OI_UINT32 needed;
            OI_STATUS status = pairSize(&s, &size, &needed);
            if (status != OI_OK) return status;
            if (size == 0) {
                if (needed) *pending = needed - left;
                break;
            }
            OI_ByteStream_Skip(&s, size);
            *elements = OI_UINT16(*elements + 2);
            continue;
        }
        OI_UINT8 type;
        OI_UINT16 total;
        OI_STATUS status = OI_DataElement_PeekHeader(&s, &type, &total);
        if (status == OI_SDP_DATA_ELEMENT_TRUNCATED) break;
        if (status != OI_OK || type != OI_DATAELEM_SEQ) return OI_SDP_INVALID_RESPONSE_SYNTAX;
        if (left < total) {
            *pending = OI_UINT32(total) - left;
            break;
        }
        // The record's pairs, each within the record's own content.
        OI_BYTE_STREAM record;
        OI_ByteStream_InitRead(&record, s.data + s.position, total);
        OI_UINT16 headerLength, contentLength;
        if (OI_DataElement_GetListHeader(&record, &headerLength, &contentLength) != OI_OK)
            return OI_SDP_INVALID_RESPONSE_SYNTAX;
        while (OI_ByteStream_Left(&record) > 0) {
            OI_UINT16 size;
            OI_UINT32 needed;
            status = pairSize(&record, &size, &needed);
            if (status != OI_OK) return status;
            if (size == 0) return OI_SDP_INVALID_RESPONSE_SYNTAX;
            OI_ByteStream_Skip(&record, size);
        }
        OI_ByteStream_Skip(&s, total);
        *elements = OI_UINT16(*elements + 1);
    }
    *unitBytes = OI_UINT16(s.position - start);
    return OI_OK;
}

void releaseSequence(OI_DATAELEM* seq) {
    OI_DATAELEM* children = const_cast<OI_DATAELEM*>(seq->value.list);
    for (OI_UINT16 i = 0; children && i < seq->size; ++i) OI_DataElement_Free(&children[i]);
    OI_Free(children);
    // Named in full: empty braces initialise only the union's first, 32-bit member, and the
    // rest of a list pointer could survive.
    *seq = OI_DATAELEM{OI_DATAELEM_NULL, 0, {.ptr = nullptr}};
}

OI_STATUS unmarshalUnits(OI_BYTE_STREAM* s, OI_UINT16 count, OI_DATAELEM* seq) {
    *seq = OI_DATAELEM{OI_DATAELEM_SEQ, 0, {.list = nullptr}};
    if (count == 0) return OI_OK;
    OI_DATAELEM* children = static_cast<OI_DATAELEM*>(OI_Calloc(count * sizeof(OI_DATAELEM)));
    if (!children) return OI_STATUS_NO_RESOURCES;
    seq->value.list = children;
    for (OI_UINT16 i = 0; i < count; ++i) {
        if (OI_DataElement_Unmarshal(s, &children[i]) != OI_OK) {
            releaseSequence(seq);
            return OI_SDP_INVALID_RESPONSE_SYNTAX;
        }
        seq->size = OI_UINT16(i + 1);
    }
    return OI_OK;
}

void attributeResponse(SdpClient* c, OI_BYTE_STREAM* s) {
    const OI_UINT16 n = OI_ByteStream_GetUINT16(s);
    if (s->error || OI_ByteStream_Left(s) < n) return cleanupAndReportError(c, OI_SDP_SHORT_PDU);
    if (n > c->attributeLimit) return cleanupAndReportError(c, OI_SDP_TOO_MANY_ATTRIBUTE_BYTES);
    const OI_BYTE* fresh = s->data + s->position;
    OI_ByteStream_Skip(s, n);
    OI_BOOL more = FALSE;
    OI_STATUS status = parseContinuation(c, s, &more);
    if (status != OI_OK) return cleanupAndReportError(c, status);

    // The bytes to parse: what was carried, then these. Both are within the outer sequence,
    // whose whole encoding fits 16 bits (checked when its header is read).
    const OI_UINT32 joinedLength = OI_UINT32(c->carryLength) + n;
    if (joinedLength > 0xFFFF) return cleanupAndReportError(c, OI_SDP_INVALID_RESPONSE_SYNTAX);
    OI_BYTE* joined = nullptr;
    if (joinedLength) {
        joined = static_cast<OI_BYTE*>(OI_Malloc(joinedLength));
        if (!joined) return cleanupAndReportError(c, OI_STATUS_NO_RESOURCES);
        if (c->carryLength) memcpy(joined, c->carry, c->carryLength);
        if (n) memcpy(joined + c->carryLength, fresh, n);
    }
    OI_Free(c->carry);
    c->carry = nullptr;
    c->carryLength = 0;

    OI_BYTE_STREAM in;
    OI_ByteStream_InitRead(&in, joined, OI_UINT16(joinedLength));
    OI_BOOL open = c->outerOpen;
    OI_UINT32 arrived = n;
    if (!open) {
        OI_UINT16 headerLength, contentLength;
        status = OI_DataElement_GetListHeader(&in, &headerLength, &contentLength);
        if (status == OI_OK) {
            if (OI_UINT32(headerLength) + contentLength > 0xFFFF) status = OI_SDP_INVALID_RESPONSE_SYNTAX;
            open = TRUE;
            c->outerOpen = TRUE;
            c->remaining = contentLength;
            arrived = joinedLength - headerLength;
        } else if (status == OI_SDP_DATA_ELEMENT_TRUNCATED) {
            // Kept whole as the carry-over; its bytes count once the header is complete.
            status = OI_OK;
            in.position = 0;
            in.error = 0;
        } else {
            status = OI_SDP_INVALID_RESPONSE_SYNTAX;
        }
    }
    if (status == OI_OK && open) {
        if (c->remaining < arrived) {
            status = OI_SDP_INVALID_RESPONSE_SYNTAX;
        } else {
            c->remaining = OI_UINT16(c->remaining - arrived);
        }
    }
    OI_UINT16 elements = 0, unitBytes = 0;
    if (status == OI_OK && open) {
        OI_UINT32 pending = 0;
        status = countUnits(c, in, &elements, &unitBytes, &pending);
        // A unit that needs more than the outer sequence still holds can never complete.
        if (status == OI_OK && pending > c->remaining) status = OI_SDP_INVALID_RESPONSE_SYNTAX;
    }
    OI_DATAELEM seq{OI_DATAELEM_NULL, 0, {.ptr = nullptr}};
    if (status == OI_OK) {
        OI_BYTE_STREAM units;
        OI_ByteStream_InitRead(&units, joined ? joined + in.position : nullptr, unitBytes);
        status = unmarshalUnits(&units, elements, &seq);
    }
    const OI_UINT16 leftOver = OI_UINT16(joinedLength - in.position - unitBytes);
    if (status == OI_OK && !more && (leftOver || !open || c->remaining)) status = OI_SDP_INVALID_RESPONSE_SYNTAX;
    if (status == OI_OK && more && leftOver) {
        c->carry = static_cast<OI_BYTE*>(OI_Malloc(leftOver));
        if (!c->carry) {
            status = OI_STATUS_OUT_OF_MEMORY;
        } else {
            // An unopened outer header is carried whole, so its bytes count again next time.
            memcpy(c->carry, joined + in.position + unitBytes, leftOver);
            c->carryLength = leftOver;
        }
    }
    OI_Free(joined);
    if (status != OI_OK) {
        releaseSequence(&seq);
        return cleanupAndReportError(c, status);
    }
    if (more && elements == 0) {
        releaseSequence(&seq);
        status = sendRequest(c);
        if (status != OI_OK) cleanupAndReportError(c, status);
        return;
    }
    OI_SDP_CLIENT_ATTRIBUTE_CB cb = c->attributeCb;
    if (!more) {
        dropResult(c);
        c->attributeCb = nullptr;
        c->expected = 0;
        c->state = kConnected;
    }
    // The callback may continue, disconnect or start another request; the sequence is ours.
    if (cb) cb(&seq, more, OI_OK);
    releaseSequence(&seq);
}

// ---- Connection ---------------------------------------------------------------------------

OI_STATUS newClient(SdpClient** out) {
    if (g.client) return OI_SDP_SERVER_TOO_MANY_CONNECTIONS;
    const OI_CONFIG_SDP_CLIENT* cfg = config();
    if (!cfg || cfg->inMtu == 0 || cfg->maxRequestSize == 0) {
        OI_AssertCapture();
        return OI_STATUS_NOT_CONFIGURED;
    }
    SdpClient* c = static_cast<SdpClient*>(OI_Calloc(sizeof(SdpClient)));
    if (!c) {
        OI_LOG_ERROR(OI_MODULE_SDP_CLI, OI_STATUS_OUT_OF_MEMORY, "SDP client init failed %!",
                     OI_STATUS_OUT_OF_MEMORY);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    g.client = c;
    *out = c;
    return OI_OK;
}

// The limits of a configured channel and the request buffer; 106.
OI_STATUS becomeConnected(SdpClient* c, OI_UINT16 inMtu, OI_UINT16 outMtu) {
    const OI_CONFIG_SDP_CLIENT* cfg = config();
    c->requestLimit = OI_MIN(outMtu, cfg->maxRequestSize);
    c->attributeLimit = OI_MIN(inMtu, cfg->inMtu);
    c->request = static_cast<OI_BYTE*>(OI_Malloc(c->requestLimit ? c->requestLimit : 1));
    if (!c->request) return OI_STATUS_OUT_OF_MEMORY;
    c->state = kConnected;
    return OI_OK;
}

}  // namespace

void OI_SDPClient_RegisterDefaultConfig(void) {
    OI_ConfigTable_RegisterDefault(OI_MODULE_SDP_CLI, &oi_default_config_SDP_CLIENT);
}

OI_STATUS OI_SDPClient_Connect(OI_SDP_CLIENT_CONNECT_CB connectCb, OI_SDP_CLIENT_DISCONNECT_CB disconnectCb,
                               const BD_ADDR* addr) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    SdpClient* c = nullptr;
    OI_STATUS s = newClient(&c);
    if (s != OI_OK) return s;
    c->connectCb = connectCb;
    c->disconnectCb = disconnectCb;
    c->state = kConnecting;
    const OI_L2CAP_CONNECT_PARAMS params = OI_SDP_ChannelParams(config()->inMtu);
    OI_UINT16 cid = 0;
    s = OI_L2CAP_Connect(OI_SDPClient_ConnectCfm, OI_SDPClient_DisconnectInd, OI_SDPClient_ReceivedResponse, 1,
                         addr, &params, &cid, &OI_SDP_ChannelPolicy);
    if (s != OI_OK) {
        freeClient();
        return s;
    }
    // The confirmation may have come already, on a channel L2CAP answered at once.
    if (g.client == c && c->state == kConnecting && c->cid == 0) c->cid = cid;
    return OI_OK;
}

OI_STATUS OI_SDPClient_Disconnect(void) {
    SdpClient* c = g.client;
    if (!c || c->state == kDisconnecting) return OI_SDP_SERVER_NOT_CONNECTED;
    OI_STATUS s = OI_L2CAP_Disconnect(c->cid);
    if (s != OI_OK) {
        cleanupAndTell();
        return s;
    }
    cancelTimer(c);
    c->state = kDisconnecting;
    return OI_OK;
}

OI_STATUS OI_SDPClient_ServiceSearch(OI_SDP_CLIENT_SERVICE_SEARCH_CB callback, OI_UINT16 maxRecords,
                                     const OI_DATAELEM* pattern) {
    OI_STATUS s = checkCanRequest();
    if (s != OI_OK) return s;
    if (maxRecords == 0) return OI_SDP_ILLEGAL_ARGUMENT;
    if (!pattern) return OI_STATUS_INVALID_PARAMETERS;
    SdpClient* c = g.client;
    RequestParts p{};
    p.pduId = OI_SDP_PDU_SERVICE_SEARCH_REQUEST;
    p.pattern = pattern;
    p.withMaxRecords = TRUE;
    p.maxRecords = maxRecords;
    s = buildRequest(c, p);
    if (s != OI_OK) return s;
    c->handles = static_cast<OI_UINT32*>(OI_Malloc(maxRecords * sizeof(OI_UINT32)));
    if (!c->handles) return OI_STATUS_OUT_OF_MEMORY;
    c->maxHandles = maxRecords;
    c->count = 0;
    c->searchCb = callback;
    return startRequest(c);
}

namespace {

// ServiceAttribute (by handle) or ServiceSearchAttribute (by pattern).
OI_STATUS attributeRequest(OI_SDP_CLIENT_ATTRIBUTE_CB callback, const OI_DATAELEM* pattern, OI_UINT32 handle,
                           const OI_DATAELEM* attributeIds) {
    OI_STATUS s = checkCanRequest();
    if (s != OI_OK) return s;
    s = checkAttributeList(attributeIds);
    if (s != OI_OK) return s;
    SdpClient* c = g.client;
    RequestParts p{};
    p.pduId = pattern ? OI_SDP_PDU_SERVICE_SEARCH_ATTRIBUTE_REQUEST : OI_SDP_PDU_SERVICE_ATTRIBUTE_REQUEST;
    p.pattern = pattern;
    p.withHandle = !pattern;
    p.handle = handle;
    p.attributes = attributeIds;
    s = buildRequest(c, p);
    if (s != OI_OK) return s;
    c->attributeCb = callback;
    return startRequest(c);
}

}  // namespace

OI_STATUS OI_SDPClient_ServiceAttributeRequest(OI_SDP_CLIENT_ATTRIBUTE_CB callback, OI_UINT32 handle,
                                               const OI_DATAELEM* attributeIds) {
    return attributeRequest(callback, nullptr, handle, attributeIds);
}

OI_STATUS OI_SDPClient_ServiceSearchAttributeRequest(OI_SDP_CLIENT_ATTRIBUTE_CB callback, const OI_DATAELEM* pattern,
                                                     const OI_DATAELEM* attributeIds) {
    if (!pattern) return OI_STATUS_INVALID_PARAMETERS;
    return attributeRequest(callback, pattern, 0, attributeIds);
}

OI_STATUS OI_SDPClient_ContinueRequest(void) {
    SdpClient* c = g.client;
    if (!c || c->state == kConnecting || c->state == kDisconnecting) return OI_SDP_SERVER_NOT_CONNECTED;
    if (c->state != kRequestOutstanding || c->expected == OI_SDP_PDU_SERVICE_SEARCH_RESPONSE) return OI_SDP_NO_MORE_DATA;
    // Only once the last part was handed up.
    if (c->awaiting) return OI_SDP_REQUEST_PENDING;
    return sendRequest(c);
}

void OI_SDPClient_ConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status) {
    SdpClient* c = g.client;
    if (!c || c->state != kConnecting || (c->cid && c->cid != cid)) {
        OI_LOG_ERROR(OI_MODULE_SDP_CLI, status, "SDP client: spurious connect confirmation");
        return;
    }
    c->cid = cid;
    OI_SDP_CLIENT_CONNECT_CB cb = c->connectCb;
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_SDP_CLI, status, "SDP client connect failed %!", status);
        freeClient();
        if (cb) cb(status);
        return;
    }
    if (becomeConnected(c, inMtu, outMtu) != OI_OK) {
        // The channel is open: it goes too, quietly, since the caller hears the failure now.
        OI_L2CAP_Disconnect(cid);
        freeClient();
        if (cb) cb(OI_STATUS_OUT_OF_MEMORY);
        return;
    }
    if (cb) cb(OI_OK);
}

void OI_SDPClient_DisconnectInd(OI_UINT16 cid, OI_STATUS reason) {
    SdpClient* c = g.client;
    if (!c) return;
    if (c->cid != cid) OI_LOG_ERROR(OI_MODULE_SDP_CLI, reason, "SDP client: disconnect of CID %d, ours is %d", cid, c->cid);
    cleanupAndTell();
}

void OI_SDPClient_ReceivedResponse(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    SdpClient* c = g.client;
    if (!c || c->cid != cid) {
        OI_LOG_ERROR(OI_MODULE_SDP_CLI, OI_STATUS_NONE, "SDP client: data on an unknown CID %d", cid);
        return;
    }
    if (c->state != kRequestOutstanding || !c->awaiting) {
        OI_LOG_ERROR(OI_MODULE_SDP_CLI, OI_STATUS_NONE, "SDP client not expecting data at this time");
        return;
    }
    cancelTimer(c);
    c->awaiting = FALSE;
    if (!data || length < kHeaderSize) return cleanupAndReportError(c, OI_SDP_INVALID_PDU_SIZE);
    OI_BYTE_STREAM s;
    OI_ByteStream_InitRead(&s, data, length);
    const OI_UINT8 pduId = OI_ByteStream_GetUINT8(&s);
    const OI_UINT16 tid = OI_ByteStream_GetUINT16(&s);
    const OI_UINT16 paramLength = OI_ByteStream_GetUINT16(&s);
    if (tid != c->tid) return cleanupAndReportError(c, OI_SDP_TRANSACTION_ID_MISMATCH);
    if (pduId != c->expected) {
        if (pduId != OI_SDP_PDU_ERROR_RESPONSE) return cleanupAndReportError(c, OI_SDP_UNEXPECTED_RESPONSE_PDU_ID);
        if (paramLength < 2 || OI_ByteStream_Left(&s) < 2) return cleanupAndReportError(c, OI_SDP_SPEC_ERROR);
        const OI_UINT16 code = OI_ByteStream_GetUINT16(&s);
        return cleanupAndReportError(c, code > 7 ? OI_SDP_ERROR : OI_STATUS(OI_SDP_SPEC_ERROR + code));
    }
    if (paramLength < OI_ByteStream_Left(&s)) return cleanupAndReportError(c, OI_SDP_SHORT_PDU);
    // Only the announced parameters are read.
    OI_BYTE_STREAM params;
    OI_ByteStream_InitRead(&params, data + kHeaderSize, OI_UINT16(length - kHeaderSize));
    if (pduId == OI_SDP_PDU_SERVICE_SEARCH_RESPONSE) {
        serviceSearchResponse(c, &params);
    } else {
        attributeResponse(c, &params);
    }
}

void OI_SDPClient_ResetAll(void) {
    g = SdpClientState();
}

// ---- Without L2CAP ------------------------------------------------------------------------

void SDPClient_SetWriter(SDPClient_WRITER writer) {
    g.writer = writer;
}

OI_STATUS SDPClient_AddTestClient(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu) {
    SdpClient* c = nullptr;
    OI_STATUS s = newClient(&c);
    if (s != OI_OK) return s;
    c->cid = cid;
    s = becomeConnected(c, inMtu, outMtu);
    if (s != OI_OK) freeClient();
    return s;
}

void SDPClient_DropTestClient(void) {
    freeClient();
}

void SDPClient_WriteDone(void) {
    if (g.client) writeCfm(g.client->cid, g.client->request, g.client->requestLength, OI_OK);
}

OI_UINT16 SDPClient_LastTransactionId(void) {
    return g.client ? g.client->tid : 0;
}
