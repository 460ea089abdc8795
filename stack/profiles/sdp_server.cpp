// The SDP server (Bluetooth Core Vol 3 Part B section 4). Each request is answered from the
// database as it is now: a continued request runs the search again and skips the bytes that
// earlier responses carried, counted by the 2-byte continuation state this server issued.
//
// A continuation state is taken only on the channel it was issued on, for a request with the
// same PDU id and the same parameters (pattern or handle, attribute list, maximum counts) and
// with exactly the value issued; anything else is answered with InvalidContinuationState, so a
// peer cannot walk the skip to bytes the request it made would not have reached.

#include "stack/profiles/sdp_server.h"

#include <string.h>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/profiles/device_id.h"
#include "stack/profiles/sdp_pdu.h"
#include "stack/profiles/sdp_server_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams.h"

const OI_CONFIG_SDP_SERVER oi_default_config_SDP_SERVER = {3, 256, 256};

namespace {

constexpr OI_UINT16 kHeaderSize = OI_SDP_PDU_HEADER_SIZE;
constexpr OI_UINT16 kMaxPatternUuids = 12;
// The longest pattern of 12 UUIDs: 128-bit ones, under a 3-byte header.
constexpr OI_UINT16 kMaxPatternBytes = 3 + kMaxPatternUuids * 17;
constexpr OI_UINT16 kMinResponseLimit = 16;

struct SdpServerState {
    OI_BOOL initialized = FALSE;
    const OI_SDP_SERVER_CALLBACKS* callbacks = nullptr;
    SdpServerClient* clients = nullptr;
    OI_UINT8 numClients = 0;
};
SdpServerState g;

const OI_CONFIG_SDP_SERVER* config() {
    return static_cast<const OI_CONFIG_SDP_SERVER*>(OI_ConfigTable_GetConfig(OI_MODULE_SDP_SRV));
}

SdpServerClient* clientFor(OI_UINT16 cid) {
    for (OI_UINT8 i = 0; g.clients && i < g.numClients; ++i)
        if (g.clients[i].inUse && g.clients[i].cid == cid) return &g.clients[i];
    return nullptr;
}

void forgetContinuation(SdpServerClient* c) {
    OI_Free(c->contRequest);
    c->contRequest = nullptr;
    c->contRequestLength = 0;
    c->contValue = 0;
    c->contPduId = 0;
}

void freeClient(SdpServerClient* c) {
    forgetContinuation(c);
    OI_Free(c->parked);
    OI_Free(c->inFlight);
    *c = SdpServerClient{};
}

void printElement(OI_STRBUF* buffer, const void* element, OI_UINT8 indent) {
    OI_DataElement_PrintXml(buffer, static_cast<const OI_DATAELEM*>(element), indent);
}

// ---- Sending ------------------------------------------------------------------------------

void writeCfm(OI_UINT16 cid, void* buffer, OI_UINT16 length, OI_STATUS status);

OI_STATUS send(SdpServerClient* c, OI_BYTE* pdu, OI_UINT16 length) {
    OI_STATUS s = OI_L2CAP_Write(writeCfm, c->cid, nullptr, pdu, length);
    if (s == OI_OK) c->inFlight = pdu;
    return s;
}

void writeCfm(OI_UINT16 cid, void* buffer, OI_UINT16, OI_STATUS status) {
    SdpServerClient* c = clientFor(cid);
    // A channel that went away took its PDU with it.
    if (!c || !buffer || c->inFlight != buffer) return;
    OI_Free(c->inFlight);
    c->inFlight = nullptr;
    if (status != OI_OK) {
        OI_L2CAP_Disconnect(cid);
        return;
    }
    if (!c->parked) return;
    OI_BYTE* pdu = c->parked;
    OI_UINT16 length = c->parkedLength;
    c->parked = nullptr;
    c->parkedLength = 0;
    if (send(c, pdu, length) != OI_OK) {
        OI_Free(pdu);
        OI_L2CAP_Disconnect(cid);
    }
}

void sendResponse(SdpServerClient* c, OI_BYTE* pdu, OI_UINT16 length) {
    OI_STATUS s = send(c, pdu, length);
    if (s == OI_STATUS_WRITE_IN_PROGRESS) {
        c->parked = pdu;
        c->parkedLength = length;
    } else if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_SDP_SRV, s, "SDPServer: failed to write the response %!", s);
        OI_Free(pdu);
    }
}

// SDP_ErrorResponse for a status: 801-806 are the Core's error codes 1-6, anything else is 6.
OI_BYTE* composeErrorResponse(OI_UINT16 transactionId, OI_STATUS status) {
    OI_UINT16 code;
    if (status >= 801 && status <= 806) {
        code = static_cast<OI_UINT16>(status - OI_SDP_SPEC_ERROR);
    } else {
        OI_LOG_ERROR(OI_MODULE_SDP_SRV, status, "ComposeErrorResponse, generic error");
        code = 0x0006;
    }
    OI_BYTE* pdu = static_cast<OI_BYTE*>(OI_Malloc(7));
    if (!pdu) return nullptr;
    OI_BYTE_STREAM s;
    OI_ByteStream_InitWrite(&s, pdu, 7);
    OI_ByteStream_PutUINT8(&s, OI_SDP_PDU_ERROR_RESPONSE);
    OI_ByteStream_PutUINT16(&s, transactionId);
    OI_ByteStream_PutUINT16(&s, 2);
    OI_ByteStream_PutUINT16(&s, code);
    return pdu;
}

// ---- Requests -----------------------------------------------------------------------------

// One request: its parameters, and where the continuation state begins once the fields before
// it were read.
struct Request {
    SdpServerClient* client;
    OI_UINT8 pduId;
    OI_UINT16 transactionId;
    const OI_BYTE* params;
    OI_UINT16 paramLength;
    OI_BYTE_STREAM stream;
    OI_UINT16 stateAt;       // parameter bytes before the continuation state
    OI_UINT16 continuation;  // 0: none
};

OI_BYTE* createResponsePDU(OI_UINT16 payload) {
    OI_BYTE* pdu = static_cast<OI_BYTE*>(OI_Malloc(payload + 8u));
    if (!pdu)
        OI_LOG_ERROR(OI_MODULE_SDP_SRV, OI_SDP_INSUFFICIENT_RESOURCES,
                     "CreateResponsePDU, OI_Malloc (%d) failed", payload + 8);
    return pdu;
}

// The continuation state at the end of the request (Vol 3 Part B 4.3): a length byte, then that
// many bytes, and nothing after them. This server only issues 2-byte states, so a request with a
// state of any other length is not of the size it must be; a 2-byte state is taken back only for
// the request it was issued for.
OI_STATUS parseContinuation(Request* r) {
    OI_BYTE_STREAM* s = &r->stream;
    if (OI_ByteStream_Left(s) < 1) return OI_SDP_INVALID_PDU_SIZE;
    const OI_UINT16 stateAt = s->position;
    r->stateAt = stateAt;
    OI_UINT8 length = OI_ByteStream_GetUINT8(s);
    if (OI_ByteStream_Left(s) != length) return OI_SDP_INVALID_PDU_SIZE;
    r->continuation = 0;
    if (length == 0) return OI_OK;
    if (length != 2) return OI_SDP_INVALID_PDU_SIZE;
    OI_UINT16 value = OI_ByteStream_GetUINT16(s);
    const SdpServerClient* c = r->client;
    if (value == 0 || value != c->contValue || r->pduId != c->contPduId || stateAt != c->contRequestLength ||
        memcmp(r->params, c->contRequest, stateAt) != 0)
        return OI_SDP_INVALID_CONTINUATION_STATE;
    r->continuation = value;
    return OI_OK;
}

// Remembers the state a response carries, for the request it answers (0: none, forgotten).
void issueContinuation(Request* r, OI_UINT16 value) {
    SdpServerClient* c = r->client;
    const OI_UINT16 requestLength = r->stateAt;
    if (value == 0) {
        forgetContinuation(c);
        return;
    }
    if (c->contRequest && c->contRequestLength == requestLength &&
        memcmp(c->contRequest, r->params, requestLength) == 0) {
        c->contValue = value;
        return;
    }
    forgetContinuation(c);
    OI_BYTE* copy = static_cast<OI_BYTE*>(OI_Malloc(OI_MAX(requestLength, 1)));
    if (!copy) return;  // the continued request will be refused; nothing else is at stake
    memcpy(copy, r->params, requestLength);
    c->contRequest = copy;
    c->contRequestLength = requestLength;
    c->contPduId = r->pduId;
    c->contValue = value;
}

// A request's data element that does not parse (cut short, malformed, nested too deep) makes the
// request's syntax invalid (Vol 3 Part B 4.4.1); only a lack of memory is the server's own.
OI_STATUS elementStatus(OI_STATUS s) {
    if (s == OI_OK || s == OI_STATUS_OUT_OF_MEMORY) return s;
    return OI_SDP_INVALID_REQUEST_SYNTAX;
}

// ServiceSearchPattern: a sequence of 1 to 12 UUIDs, refused by its size before it is parsed.
OI_STATUS parsePattern(Request* r, OI_DATAELEM* pattern) {
    OI_UINT8 type = 0;
    OI_UINT16 total = 0;
    OI_STATUS s = elementStatus(OI_DataElement_PeekHeader(&r->stream, &type, &total));
    if (s == OI_OK && (type != OI_DATAELEM_SEQ || total > kMaxPatternBytes))
        s = OI_SDP_INVALID_REQUEST_SYNTAX;
    if (s == OI_OK) s = elementStatus(OI_DataElement_Unmarshal(&r->stream, pattern));
    if (s == OI_OK) {
        bool shape =
            pattern->type == OI_DATAELEM_SEQ && pattern->size >= 1 && pattern->size <= kMaxPatternUuids;
        for (OI_UINT16 i = 0; shape && i < pattern->size; ++i)
            shape = pattern->value.list[i].type == OI_DATAELEM_UUID;
        if (!shape) {
            OI_DataElement_Free(pattern);
            s = OI_SDP_INVALID_REQUEST_SYNTAX;
        }
    }
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_SDP_SRV, s, "SDPServer: ServiceSearchRequest bad UUID list");
    return s;
}

// AttributeIDList: a non-empty sequence of uint16 identifiers and uint32 ranges.
OI_STATUS parseAttributeList(Request* r, OI_DATAELEM* ids) {
    OI_UINT8 type = 0;
    OI_STATUS s = OI_DataElement_PeekHeader(&r->stream, &type, nullptr);
    if (s != OI_OK || type != OI_DATAELEM_SEQ) return OI_SDP_INVALID_REQUEST_SYNTAX;
    s = elementStatus(OI_DataElement_Unmarshal(&r->stream, ids));
    if (s != OI_OK) return s;
    bool shape = ids->type == OI_DATAELEM_SEQ && ids->size > 0;
    for (OI_UINT16 i = 0; shape && i < ids->size; ++i) {
        const OI_DATAELEM& e = ids->value.list[i];
        shape = e.type == OI_DATAELEM_UINT && (e.size == 2 || e.size == 4);
    }
    if (!shape) {
        OI_DataElement_Free(ids);
        return OI_SDP_INVALID_REQUEST_SYNTAX;
    }
    return OI_OK;
}

void putContinuation(OI_BYTE_STREAM* s, OI_UINT16 value) {
    if (value) {
        OI_ByteStream_PutUINT8(s, 2);
        OI_ByteStream_PutUINT16(s, value);
    } else {
        OI_ByteStream_PutUINT8(s, 0);
    }
}

OI_STATUS serviceSearch(Request* r, OI_BYTE** pduOut, OI_UINT16* lengthOut) {
    OI_DATAELEM pattern;
    OI_STATUS s = parsePattern(r, &pattern);
    if (s != OI_OK) return s;
    OI_UINT16 maxCount = 0;
    if (OI_ByteStream_Left(&r->stream) >= 2) maxCount = OI_ByteStream_GetUINT16(&r->stream);
    if (maxCount == 0) s = OI_SDP_INVALID_REQUEST_SYNTAX;
    if (s == OI_OK) s = parseContinuation(r);
    const OI_UINT16 limit = r->client->responseLimit;
    if (s == OI_OK && limit < kMinResponseLimit) s = OI_SDP_INSUFFICIENT_RESOURCES;
    OI_BYTE* pdu = nullptr;
    if (s == OI_OK) {
        // 5 header bytes, two counts, the handles and at most 3 continuation bytes.
        OI_UINT16 perPdu = OI_MIN(maxCount, OI_UINT16((limit - 12) / 4));
        pdu = createResponsePDU(OI_UINT16(4 + 4 * perPdu));
        if (!pdu) s = OI_SDP_INSUFFICIENT_RESOURCES;
        OI_UINT16 size = OI_UINT16(12 + 4 * perPdu);
        OI_BYTE_STREAM out;
        OI_ByteStream_InitWrite(&out, pdu, size);
        out.position = 9;
        OI_UINT16 position = 0, total = 0, written = 0, lastWritten = r->continuation, lastMatch = 0;
        OI_UINT32 handle;
        while (pdu && total < maxCount &&
               OI_SDPDB_ServiceSearch(pattern.value.list, pattern.size, &position, &handle) == OI_OK) {
            ++total;
            lastMatch = position;
            if (position > r->continuation && written < perPdu) {
                OI_ByteStream_PutUINT32(&out, handle);
                ++written;
                lastWritten = position;
            }
        }
        if (pdu) {
            OI_UINT16 next = lastMatch > lastWritten ? lastWritten : 0;
            putContinuation(&out, next);
            OI_UINT16 length = out.position;
            out.position = 0;
            OI_ByteStream_PutUINT8(&out, OI_SDP_PDU_SERVICE_SEARCH_RESPONSE);
            OI_ByteStream_PutUINT16(&out, r->transactionId);
            OI_ByteStream_PutUINT16(&out, OI_UINT16(length - kHeaderSize));
            OI_ByteStream_PutUINT16(&out, total);
            OI_ByteStream_PutUINT16(&out, written);
            issueContinuation(r, next);
            *pduOut = pdu;
            *lengthOut = length;
        }
    }
    OI_DataElement_Free(&pattern);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_SDP_SRV, s, "Error response to service search request: %!", s);
    return s;
}

// Encoded size of one record's requested attributes (each id as a uint16 element, then the
// value).
OI_STATUS attributesSize(OI_UINT32 handle, const OI_DATAELEM* ids, OI_UINT32* size) {
    *size = 0;
    OI_UINT32 position = 0;
    const OI_SDP_ATTRIBUTE* a = nullptr;
    for (;;) {
        OI_STATUS s = AttributeSearch(handle, ids->value.list, ids->size, &position, &a);
        if (s == OI_SDP_ATTRIBUTE_NOT_FOUND) return OI_OK;
        if (s != OI_OK) {
            if (s != OI_SDP_INVALID_SERVICE_RECORD_HANDLE)
                OI_LOG_ERROR(OI_MODULE_SDP_SRV, s, "Internal SDP error AttributeSearch returned %!", s);
            return s;
        }
        OI_UINT16 n = OI_DataElement_MarshalledSize(&a->value);
        if (!n) return OI_STATUS_OUT_OF_MEMORY;
        *size += 3u + n;
        if (position > 0xFFFF) return OI_OK;
    }
}

OI_UINT32 listHeader(OI_UINT32 content) {
    return content > 255 ? 3 : 2;
}

void putListHeader(OI_BYTE_STREAM* s, OI_UINT32 content) {
    if (content > 255) {
        OI_ByteStream_PutUINT8(s, 0x36);
        OI_ByteStream_PutUINT16(s, OI_UINT16(content));
    } else {
        OI_ByteStream_PutUINT8(s, 0x35);
        OI_ByteStream_PutUINT8(s, OI_UINT8(content));
    }
}

// Writes one record's attributes from the skip on. *full when the PDU filled first.
OI_STATUS marshalAttributes(OI_BYTE_STREAM* out, OI_UINT32 handle, const OI_DATAELEM* ids, OI_UINT16* skip,
                            bool* full) {
    OI_UINT32 position = 0;
    const OI_SDP_ATTRIBUTE* a = nullptr;
    for (;;) {
        OI_STATUS s = AttributeSearch(handle, ids->value.list, ids->size, &position, &a);
        if (s == OI_SDP_ATTRIBUTE_NOT_FOUND) return OI_OK;
        if (s != OI_OK) return s;
        OI_DATAELEM id = OI_ELEMENT_UINT16(a->id);
        if (!OI_DataElement_MarshalPartial(out, skip, &id) ||
            !OI_DataElement_MarshalPartial(out, skip, &a->value)) {
            *full = true;
            return OI_OK;
        }
        if (position > 0xFFFF) return OI_OK;
    }
}

// The two attribute requests. `pattern` null: ServiceAttribute on `handle`.
OI_STATUS attributeResponse(Request* r, const OI_DATAELEM* pattern, OI_UINT32 handle, const OI_DATAELEM* ids,
                            OI_UINT16 maxBytes, OI_BYTE** pduOut, OI_UINT16* lengthOut) {
    const OI_UINT16 limit = OI_MIN(r->client->responseLimit, config()->maxResponseSize);
    if (limit < kMinResponseLimit) return OI_SDP_INSUFFICIENT_RESOURCES;
    // The attribute bytes of one PDU: the peer's maximum counts them alone, without the byte
    // count before them (Vol 3 Part B 4.6.1, 4.7.1), and the PDU keeps room for its header, the
    // byte count and the continuation state. From the smallest maximum, 7, every PDU gets on:
    // the outer and a record's list header (3 bytes at most each) leave room for a byte.
    const OI_UINT16 room = OI_MIN(maxBytes, OI_UINT16(limit - kHeaderSize - 2 - 3));
    const OI_UINT16 n = OI_UINT16(2 + room);
    OI_BYTE* pdu = createResponsePDU(n);
    if (!pdu) return OI_SDP_INSUFFICIENT_RESOURCES;
    OI_BYTE_STREAM out;
    OI_ByteStream_InitWrite(&out, pdu, OI_UINT16(kHeaderSize + n));
    out.position = kHeaderSize + 2;
    OI_STATUS s = OI_OK;
    OI_UINT16 skip = r->continuation;
    OI_UINT16 outerHeader = 0;
    bool full = false;
    if (r->continuation == 0) {
        OI_UINT32 total = 0;
        if (pattern) {
            OI_UINT16 position = 0;
            OI_UINT32 h;
            while (s == OI_OK &&
                   OI_SDPDB_ServiceSearch(pattern->value.list, pattern->size, &position, &h) == OI_OK) {
                OI_UINT32 size;
                s = attributesSize(h, ids, &size);
                total += size + listHeader(size);
            }
        } else {
            s = attributesSize(handle, ids, &total);
        }
        // Continuation values count 16 bits: larger answers cannot be resumed.
        if (s == OI_OK && total > 0xFFFF - 3) s = OI_SDP_INSUFFICIENT_RESOURCES;
        if (s == OI_OK) {
            outerHeader = OI_UINT16(listHeader(total));
            putListHeader(&out, total);
        }
    }
    const OI_UINT16 start = out.position;
    if (s == OI_OK && pattern) {
        OI_UINT16 position = 0;
        OI_UINT32 h;
        while (s == OI_OK && !full &&
               OI_SDPDB_ServiceSearch(pattern->value.list, pattern->size, &position, &h) == OI_OK) {
            OI_UINT32 size;
            s = attributesSize(h, ids, &size);
            if (s != OI_OK) break;
            OI_UINT32 header = listHeader(size);
            // Each record's sequence header is one piece: written whole or consumed whole.
            if (skip >= header + size) {
                skip = OI_UINT16(skip - header - size);
                continue;
            }
            if (skip >= header) {
                skip = OI_UINT16(skip - header);
            } else if (skip != 0) {
                s = OI_SDP_INVALID_CONTINUATION_STATE;
                break;
            } else if (OI_ByteStream_Left(&out) < header) {
                full = true;
                break;
            } else {
                putListHeader(&out, size);
            }
            s = marshalAttributes(&out, h, ids, &skip, &full);
        }
    } else if (s == OI_OK) {
        s = marshalAttributes(&out, handle, ids, &skip, &full);
    }
    const OI_UINT16 written = OI_UINT16(out.position - start);
    OI_UINT16 next = 0;
    if (s == OI_OK) {
        if (full && written == 0) {
            // No progress: the PDU is too small for the next piece, or the data moved under a
            // continued request.
            s = r->continuation ? OI_SDP_INVALID_CONTINUATION_STATE : OI_SDP_INSUFFICIENT_RESOURCES;
        } else if (full) {
            next = OI_UINT16(r->continuation + written);
        } else if (skip != 0) {
            s = OI_SDP_INVALID_CONTINUATION_STATE;  // the skip points past the data
        }
    }
    if (s != OI_OK) {
        OI_Free(pdu);
        return s;
    }
    OI_UINT16 byteCount = OI_UINT16(written + outerHeader);
    // The PDU was sized with 3 bytes to spare for the state.
    out.size = OI_UINT16(kHeaderSize + n + 3);
    putContinuation(&out, next);
    OI_UINT16 length = out.position;
    out.position = 0;
    OI_ByteStream_PutUINT8(&out, pattern ? OI_SDP_PDU_SERVICE_SEARCH_ATTRIBUTE_RESPONSE : OI_SDP_PDU_SERVICE_ATTRIBUTE_RESPONSE);
    OI_ByteStream_PutUINT16(&out, r->transactionId);
    OI_ByteStream_PutUINT16(&out, OI_UINT16(length - kHeaderSize));
    OI_ByteStream_PutUINT16(&out, byteCount);
    issueContinuation(r, next);
    *pduOut = pdu;
    *lengthOut = length;
    return OI_OK;
}

OI_STATUS serviceAttribute(Request* r, OI_BYTE** pdu, OI_UINT16* length) {
    if (r->paramLength < 6) return OI_SDP_INVALID_PDU_SIZE;
    OI_UINT32 handle = OI_ByteStream_GetUINT32(&r->stream);
    OI_UINT16 maxBytes = OI_ByteStream_GetUINT16(&r->stream);
    OI_STATUS s = maxBytes < 7 ? OI_SDP_INVALID_REQUEST_SYNTAX : OI_OK;
    OI_DATAELEM ids = {OI_DATAELEM_NULL, 0, {.uint = 0}};
    if (s == OI_OK) s = parseAttributeList(r, &ids);
    if (s == OI_OK) s = parseContinuation(r);
    if (s == OI_OK) s = attributeResponse(r, nullptr, handle, &ids, maxBytes, pdu, length);
    OI_DataElement_Free(&ids);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_SDP_SRV, s, "Error response to service attribute request: %!", s);
    return s;
}

OI_STATUS serviceSearchAttribute(Request* r, OI_BYTE** pdu, OI_UINT16* length) {
    OI_DATAELEM pattern, ids = {OI_DATAELEM_NULL, 0, {.uint = 0}};
    OI_STATUS s = parsePattern(r, &pattern);
    if (s != OI_OK) return s;
    OI_UINT16 maxBytes = 0;
    if (OI_ByteStream_Left(&r->stream) >= 2) maxBytes = OI_ByteStream_GetUINT16(&r->stream);
    if (maxBytes < 7) s = OI_SDP_INVALID_REQUEST_SYNTAX;
    if (s == OI_OK) s = parseAttributeList(r, &ids);
    if (s == OI_OK) s = parseContinuation(r);
    if (s == OI_OK) s = attributeResponse(r, &pattern, 0, &ids, maxBytes, pdu, length);
    OI_DataElement_Free(&ids);
    OI_DataElement_Free(&pattern);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_SDP_SRV, s, "Error response to service search request: %!", s);
    return s;
}

}  // namespace

const OI_CONNECT_POLICY OI_SDP_ChannelPolicy = {{0x1000, 0x1000}, 0, 0, 0, {0, 0, 0}, nullptr};

OI_L2CAP_CONNECT_PARAMS OI_SDP_ChannelParams(OI_UINT16 configuredMtu) {
    const OI_CONFIG_COMMON_CONFIG* common =
        static_cast<const OI_CONFIG_COMMON_CONFIG*>(OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG));
    OI_L2CAP_CONNECT_PARAMS params{};
    params.inMtu = OI_MAX(configuredMtu, OI_UINT16(128));
    if (common && params.inMtu > common->maxMtu) params.inMtu = common->maxMtu;
    params.flushTimeout = 0xFFFF;
    params.linkTimeout = 5000;
    params.maxPackets = 4;
    params.priority = 3;
    return params;
}

// ---- Start and stop -----------------------------------------------------------------------

void OI_SDPServer_RegisterDefaultConfig(void) {
    OI_ConfigTable_RegisterDefault(OI_MODULE_SDP_SRV, &oi_default_config_SDP_SERVER);
}

OI_STATUS OI_SDPServer_Init(const OI_CONFIG_SDP_SERVER* record) {
    if (record) {
        OI_LOG_ERROR(OI_MODULE_SDP_SRV, OI_STATUS_NONE,
                     "OI_SDPServer_Init: configuration parameter is deprecated");
        OI_ConfigTable_SetConfig(record, OI_MODULE_SDP_SRV);
    }
    if (g.initialized) return OI_STATUS_ALREADY_INITIALIZED;
    const OI_CONFIG_SDP_SERVER* c = config();
    if (!c) return OI_STATUS_NOT_CONFIGURED;
    if (c->maxConnections == 0) {
        g.initialized = TRUE;
        OI_InitFlags_Set(OI_MODULE_SDP_SRV, TRUE);
        return OI_OK;
    }
    if (c->maxResponseSize < kMinResponseLimit) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    g.clients = static_cast<SdpServerClient*>(OI_Calloc(c->maxConnections * sizeof(SdpServerClient)));
    if (!g.clients) return OI_STATUS_OUT_OF_MEMORY;
    g.numClients = c->maxConnections;
    OI_STATUS s = OI_SDPDB_Init();
    if (s == OI_OK) {
        s = OI_L2CAP_RegisterPsm(OI_SDP_PSM, OI_SDPServer_ConnectInd);
        if (s != OI_OK) OI_SDPDB_Terminate();
    }
    if (s != OI_OK) {
        OI_Free(g.clients);
        g = SdpServerState();
        return s;
    }
    OI_Seam_SetDataElementPrint(printElement);
    g.initialized = TRUE;
    OI_InitFlags_Set(OI_MODULE_SDP_SRV, TRUE);
    return OI_OK;
}

OI_STATUS OI_SDPServer_RegisterCallback(const OI_SDP_SERVER_CALLBACKS* callbacks) {
    if (!g.initialized) return OI_STATUS_NOT_INITIALIZED;
    g.callbacks = callbacks;
    return OI_OK;
}

void OI_SDPServer_Terminate(void) {
    for (OI_UINT8 i = 0; g.clients && i < g.numClients; ++i) freeClient(&g.clients[i]);
    OI_Free(g.clients);
    // The records go with the database; the Device ID record's arrays with them.
    OI_SDPDB_Terminate();
    OI_DI_Terminate();
    g = SdpServerState();
    OI_InitFlags_Set(OI_MODULE_SDP_SRV, FALSE);
}

OI_BOOL OI_SDPServer_IsInitialized(void) {
    return g.initialized;
}

// ---- Channels -----------------------------------------------------------------------------

void OI_SDPServer_ConnectInd(OI_UINT16, const BD_ADDR* addr, OI_UINT16 cid) {
    SdpServerClient* c = nullptr;
    for (OI_UINT8 i = 0; g.initialized && g.clients && i < g.numClients && !c; ++i)
        if (!g.clients[i].inUse) c = &g.clients[i];
    if (!c || (g.callbacks && g.callbacks->accept && !g.callbacks->accept(addr))) {
        OI_L2CAP_Accept(nullptr, nullptr, nullptr, cid, nullptr, FALSE, nullptr);
        return;
    }
    const OI_L2CAP_CONNECT_PARAMS params = OI_SDP_ChannelParams(config()->inMtu);
    *c = SdpServerClient{};
    c->cid = cid;
    c->inUse = TRUE;
    c->inMtu = params.inMtu;
    OI_STATUS s = OI_L2CAP_Accept(OI_SDPServer_ConnectCfm, OI_SDPServer_DisconnectInd,
                                  OI_SDPServer_IncomingRequest, cid, &params, TRUE, &OI_SDP_ChannelPolicy);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_SDP_SRV, s, "SDPServer: L2CAP failed to complete the connection %!", s);
        freeClient(c);
    }
}

void OI_SDPServer_ConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status) {
    SdpServerClient* c = clientFor(cid);
    if (!c) return;
    if (status != OI_OK) {
        freeClient(c);
        return;
    }
    if (inMtu > c->inMtu) {
        OI_L2CAP_Disconnect(cid);
        return;
    }
    c->responseLimit = OI_MIN(outMtu, config()->maxResponseSize);
}

void OI_SDPServer_DisconnectInd(OI_UINT16 cid, OI_STATUS) {
    if (SdpServerClient* c = clientFor(cid)) freeClient(c);
}

void OI_SDPServer_IncomingRequest(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    SdpServerClient* c = clientFor(cid);
    if (!c) {
        OI_LOG_ERROR(OI_MODULE_SDP_SRV, OI_STATUS_NONE, "Client not allocated");
        return;
    }
    if (c->parked) {
        OI_LOG_ERROR(OI_MODULE_SDP_SRV, OI_STATUS_NONE, "Client sent overlapping request");
        return;
    }
    OI_BYTE* pdu = nullptr;
    OI_UINT16 pduLength = 0;
    if (SDPServer_Answer(c, data, length, &pdu, &pduLength)) sendResponse(c, pdu, pduLength);
}

OI_BOOL SDPServer_Answer(SdpServerClient* c, const OI_BYTE* data, OI_UINT16 length, OI_BYTE** pduOut,
                         OI_UINT16* lengthOut) {
    *pduOut = nullptr;
    *lengthOut = 0;
    if (!data || length < kHeaderSize) return FALSE;
    Request r{};
    r.client = c;
    OI_ByteStream_InitRead(&r.stream, data, length);
    r.pduId = OI_ByteStream_GetUINT8(&r.stream);
    r.transactionId = OI_ByteStream_GetUINT16(&r.stream);
    OI_UINT16 paramLength = OI_ByteStream_GetUINT16(&r.stream);
    OI_STATUS s = OI_OK;
    if (paramLength != length - kHeaderSize) {
        s = OI_SDP_INVALID_PDU_SIZE;
    } else {
        r.params = data + kHeaderSize;
        r.paramLength = paramLength;
        // The parameters alone, so that nothing reads past them.
        OI_ByteStream_InitRead(&r.stream, r.params, paramLength);
        switch (r.pduId) {
            case OI_SDP_PDU_SERVICE_SEARCH_ATTRIBUTE_REQUEST:
                s = serviceSearchAttribute(&r, pduOut, lengthOut);
                break;
            case OI_SDP_PDU_SERVICE_ATTRIBUTE_REQUEST:
                s = serviceAttribute(&r, pduOut, lengthOut);
                break;
            case OI_SDP_PDU_SERVICE_SEARCH_REQUEST:
                s = serviceSearch(&r, pduOut, lengthOut);
                break;
            default:
                s = OI_SDP_INVALID_REQUEST_SYNTAX;
                break;
        }
    }
    if (s != OI_OK) {
        *pduOut = composeErrorResponse(r.transactionId, s);
        *lengthOut = *pduOut ? 7 : 0;
    }
    return *pduOut != nullptr;
}

void SDPServer_ForgetClient(SdpServerClient* c) {
    freeClient(c);
}

void OI_SDPServer_ResetAll(void) {
    g = SdpServerState();
    OI_SDPDB_ResetAll();
    OI_DI_ResetAll();
}
