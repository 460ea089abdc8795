#include "stack/le/le_gatt_client.h"

#include <cstring>

#include "stack/le/le_att_client.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

enum Procedure : OI_UINT8 {
    kIdle,
    kMtu,
    kAllServices,
    kServicesByUuid,
    kIncludes,
    kCharacteristics,
    kCharacteristicsByUuid,
    kDescriptors,
    kRead,
    kReadByUuid,
    kWrite,
    kLongWrite,
};

struct ClientState {
    LE_GATT_SESSION* sessions;
    OI_UINT16 lastHandle;
} g;

constexpr OI_UINT8 kAttributeNotFound = 0x0A;

OI_UINT16 get16(const OI_BYTE* p) {
    return static_cast<OI_UINT16>(p[0] | p[1] << 8);
}

template <typename F>
LE_GATT_PROCEDURE_CB erase(F cb) {
    return LE_ATT_CallbackCast<LE_GATT_PROCEDURE_CB>(cb);
}

LE_GATT_SESSION* find(OI_UINT16 handle) {
    for (LE_GATT_SESSION* s = g.sessions; s; s = s->next)
        if (s->sessionHandle == handle) return s;
    return nullptr;
}

LE_GATT_SESSION* ofBearer(const LE_ATT_BEARER* bearer) {
    for (LE_GATT_SESSION* s = g.sessions; s; s = s->next)
        if (s->bearer == bearer) return s;
    return nullptr;
}

LE_GATT_SESSION* lookup(OI_UINT16 handle) {
    LE_GATT_SESSION* s = find(handle);
    if (!s) OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Could not find session with handle %x", handle);
    return s;
}

void clearProcedure(LE_GATT_SESSION* s) {
    OI_Free(s->results);
    s->results = nullptr;
    s->resultCount = 0;
    OI_Free(s->valueCopy);
    s->valueCopy = nullptr;
    s->valueLength = 0;
    s->written = 0;
    s->procedureCallback = nullptr;
    s->procedureContext = nullptr;
    s->procedure = kIdle;
    s->cancelStatus = OI_OK;
    s->filterUuid = LE_UUID{};
}

void removeSession(LE_ATT_BEARER* bearer) {
    LE_GATT_SESSION* s = ofBearer(bearer);
    if (!s) return;
    if (s->prev) s->prev->next = s->next;
    else g.sessions = s->next;
    if (s->next) s->next->prev = s->prev;
    // A procedure still running ends without its callback: the link is gone.
    clearProcedure(s);
    OI_Free(s);
}

// The common opening of a procedure: the session, a callback where one is needed, idle.
OI_STATUS opening(OI_UINT16 handle, bool haveCallback, LE_GATT_SESSION** out) {
    LE_GATT_SESSION* s = lookup(handle);
    if (!s || !haveCallback) return OI_STATUS_INVALID_PARAMETERS;
    if (s->procedureCallback) return OI_BUSY_FAIL;
    *out = s;
    return OI_OK;
}

void begin(LE_GATT_SESSION* s, Procedure p, LE_GATT_PROCEDURE_CB cb, void* context) {
    s->procedure = p;
    s->procedureCallback = cb;
    s->procedureContext = context;
}

// Appends count records of `size` bytes to the session's results; false when memory is short.
bool append(LE_GATT_SESSION* s, const void* records, OI_UINT16 count, size_t size) {
    if (count == 0) return true;
    const size_t total = static_cast<size_t>(s->resultCount) + count;
    if (total > 0xFFFF) return false;
    auto* grown = static_cast<OI_BYTE*>(OI_Malloc(total * size));
    if (!grown) return false;
    if (s->resultCount) std::memcpy(grown, s->results, s->resultCount * size);
    std::memcpy(grown + s->resultCount * size, records, count * size);
    OI_Free(s->results);
    s->results = grown;
    s->resultCount = static_cast<OI_UINT16>(total);
    return true;
}

// Ends the running procedure: the session is idle before its callback runs.
void finish(LE_GATT_SESSION* s, OI_STATUS status, bool withResults = true) {
    const Procedure p = static_cast<Procedure>(s->procedure);
    LE_GATT_PROCEDURE_CB cb = s->procedureCallback;
    void* context = s->procedureContext;
    void* results = withResults ? s->results : nullptr;
    const OI_UINT16 count = withResults ? s->resultCount : 0;
    // The results outlive the reset until the callback returned.
    s->results = nullptr;
    s->resultCount = 0;
    clearProcedure(s);
    if (cb) {
        switch (p) {
            case kAllServices:
            case kServicesByUuid:
                LE_ATT_CallbackCast<LE_GATT_SERVICES_CB>(cb)(status, static_cast<LE_GATT_SERVICE*>(results), count, context);
                break;
            case kIncludes:
                LE_ATT_CallbackCast<LE_GATT_INCLUDES_CB>(cb)(status, static_cast<LE_GATT_INCLUDED_SERVICE*>(results), count, context);
                break;
            case kCharacteristics:
            case kCharacteristicsByUuid:
                LE_ATT_CallbackCast<LE_GATT_CHARACTERISTICS_CB>(cb)(status, static_cast<LE_GATT_CHARACTERISTIC*>(results), count,
                                                   context);
                break;
            case kDescriptors:
                LE_ATT_CallbackCast<LE_GATT_DESCRIPTORS_CB>(cb)(status, static_cast<LE_GATT_DESCRIPTOR*>(results), count, context);
                break;
            case kReadByUuid:
                LE_ATT_CallbackCast<LE_GATT_VALUES_CB>(cb)(status, static_cast<LE_GATT_VALUE*>(results), count, context);
                break;
            case kRead:
                LE_ATT_CallbackCast<LE_GATT_READ_CB>(cb)(status, static_cast<OI_BYTE*>(results), count, context);
                break;
            case kWrite:
            case kLongWrite:
                LE_ATT_CallbackCast<LE_GATT_WRITE_CB>(cb)(status, context);
                break;
            default:
                break;
        }
    }
    OI_Free(results);
}

// A discovery response's end: the next request from `highest` + 1 while `more`, else the end.
// A response that does not move past the request's start ends the procedure too, so that a
// server repeating itself cannot keep it going.
template <typename Send>
void continueFrom(LE_GATT_SESSION* s, OI_UINT16 highest, bool more, Send send) {
    if (!more || highest < s->startHandle) {
        finish(s, OI_OK);
        return;
    }
    s->startHandle = static_cast<OI_UINT16>(highest + 1);
    const OI_STATUS status = send(s);
    if (status != OI_OK) finish(s, status);
}

// An error response of a discovery: Attribute Not Found is its normal end.
bool discoveryError(LE_GATT_SESSION* s, OI_UINT8 status, const char* what) {
    if (status == 0) return false;
    if (status != kAttributeNotFound) OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, what, status);
    finish(s, status == kAttributeNotFound ? OI_OK : status);
    return true;
}

void uuidFrom(LE_UUID* out, const OI_BYTE* value, OI_UINT16 length) {
    *out = LE_UUID{};
    if (length == 2 || length == 16) LE_GAP_UuidFromBytes(out, value, static_cast<OI_UINT8>(length), 1);
}

// ---- Primary services -----------------------------------------------------------------------

LE_UUID type16(OI_UINT16 v) {
    LE_UUID u{};
    u.size = 2;
    u.value.uuid32 = v;
    return u;
}

void onServices(LE_ATT_BEARER*, OI_UINT8, const LE_ATT_READ_BY_GROUP_RECORD*, OI_UINT16, OI_UINT8, void*);

OI_STATUS sendServices(LE_GATT_SESSION* s) {
    const LE_ATT_READ_BY_TYPE_PARAMS params{0x10, s->startHandle, 0xFFFF, type16(0x2800)};
    return LE_ATT_ReadByGroupTypeRequest(s->bearer, onServices, &params, s);
}

void onServices(LE_ATT_BEARER* b, OI_UINT8 status, const LE_ATT_READ_BY_GROUP_RECORD* r, OI_UINT16 count,
                OI_UINT8 pair, void*) {
    LE_GATT_SESSION* s = ofBearer(b);
    if (!s || s->procedure != kAllServices) return;
    if (discoveryError(s, status, "Received error response for services discovery: %d")) return;
    OI_UINT16 highest = 0;
    for (OI_UINT16 i = 0; i < count; ++i) {
        LE_GATT_SERVICE service{r[i].handle, r[i].endHandle, {}};
        uuidFrom(&service.uuid, r[i].value, static_cast<OI_UINT16>(pair - 4));
        if (!append(s, &service, 1, sizeof service)) {
            finish(s, OI_STATUS_OUT_OF_MEMORY);
            return;
        }
        highest = OI_MAX(highest, r[i].endHandle);
    }
    continueFrom(s, highest, count > 0 && highest < 0xFFFF, sendServices);
}

void onServicesByUuid(LE_ATT_BEARER*, OI_UINT8, const OI_BYTE*, OI_UINT16, void*);

OI_STATUS sendServicesByUuid(LE_GATT_SESSION* s) {
    OI_BYTE value[16];
    LE_GAP_UuidToBytes(value, &s->filterUuid, 1);
    return LE_ATT_FindByTypeValueRequest(s->bearer, onServicesByUuid, 0x2800, s->startHandle, 0xFFFF, value,
                                         s->filterUuid.size, s);
}

void onServicesByUuid(LE_ATT_BEARER* b, OI_UINT8 status, const OI_BYTE* pairs, OI_UINT16 count, void*) {
    LE_GATT_SESSION* s = ofBearer(b);
    if (!s || s->procedure != kServicesByUuid) return;
    if (discoveryError(s, status, "Received error response for services matching UUID discovery: %d")) return;
    OI_UINT16 highest = 0;
    for (OI_UINT16 i = 0; i < count; ++i) {
        const OI_UINT16 end = get16(pairs + i * 4 + 2);
        LE_GATT_SERVICE service{get16(pairs + i * 4), end, s->filterUuid};
        if (!append(s, &service, 1, sizeof service)) {
            finish(s, OI_STATUS_OUT_OF_MEMORY);
            return;
        }
        highest = OI_MAX(highest, end == 0 ? static_cast<OI_UINT16>(0xFFFF) : end);
    }
    continueFrom(s, highest, count > 0 && highest < 0xFFFF, sendServicesByUuid);
}

// ---- Included services, characteristics, read by UUID (Read By Type) ----------------------

void onByType(LE_ATT_BEARER*, OI_UINT8, const LE_ATT_READ_BY_TYPE_RECORD*, OI_UINT16, OI_UINT8, void*);

OI_STATUS sendByType(LE_GATT_SESSION* s) {
    LE_UUID type = type16(0x2803);
    if (s->procedure == kIncludes) type = type16(0x2802);
    else if (s->procedure == kReadByUuid) type = s->filterUuid;
    const LE_ATT_READ_BY_TYPE_PARAMS params{0x08, s->startHandle, s->endHandle, type};
    return LE_ATT_ReadByTypeRequest(s->bearer, onByType, &params, s);
}

void includes(LE_GATT_SESSION* s, const LE_ATT_READ_BY_TYPE_RECORD* r, OI_UINT16 count, OI_UINT8 pair) {
    OI_UINT16 highest = 0;
    for (OI_UINT16 i = 0; i < count; ++i) {
        LE_GATT_INCLUDED_SERVICE include{r[i].handle, 0, 0, {}};
        if (pair >= 6) {
            include.startHandle = get16(r[i].value);
            include.endHandle = get16(r[i].value + 2);
        }
        if (pair == 8 || pair == 22) uuidFrom(&include.uuid, r[i].value + 4, static_cast<OI_UINT16>(pair - 6));
        if (!append(s, &include, 1, sizeof include)) {
            finish(s, OI_STATUS_OUT_OF_MEMORY);
            return;
        }
        highest = OI_MAX(highest, r[i].handle);
    }
    continueFrom(s, highest, highest < s->endHandle, sendByType);
}

void characteristics(LE_GATT_SESSION* s, const LE_ATT_READ_BY_TYPE_RECORD* r, OI_UINT16 count, OI_UINT8 pair) {
    OI_UINT16 highest = 0;
    for (OI_UINT16 i = 0; i < count; ++i) {
        LE_GATT_CHARACTERISTIC c{r[i].handle, 0, 0, {}};
        if (pair >= 5) {
            c.properties = r[i].value[0];
            c.valueHandle = get16(r[i].value + 1);
        }
        if (pair == 7 || pair == 21) uuidFrom(&c.uuid, r[i].value + 3, static_cast<OI_UINT16>(pair - 5));
        highest = OI_MAX(highest, c.valueHandle);
        if (s->procedure == kCharacteristicsByUuid && !LE_GAP_UuidEqual(&c.uuid, &s->filterUuid)) continue;
        if (!append(s, &c, 1, sizeof c)) {
            finish(s, OI_STATUS_OUT_OF_MEMORY);
            return;
        }
    }
    continueFrom(s, highest, s->endHandle > 0 && highest < s->endHandle - 1, sendByType);
}

void valuesByUuid(LE_GATT_SESSION* s, const LE_ATT_READ_BY_TYPE_RECORD* r, OI_UINT16 count, OI_UINT8 pair) {
    OI_UINT16 last = 0;
    for (OI_UINT16 i = 0; i < count; ++i) {
        auto* v = static_cast<LE_GATT_VALUE*>(OI_Calloc(sizeof(LE_GATT_VALUE)));
        if (!v) {
            finish(s, OI_STATUS_OUT_OF_MEMORY);
            return;
        }
        v->handle = r[i].handle;
        v->length = static_cast<OI_UINT16>(pair - 2);
        std::memcpy(v->value, r[i].value, v->length);
        const bool ok = append(s, v, 1, sizeof *v);
        OI_Free(v);
        if (!ok) {
            finish(s, OI_STATUS_OUT_OF_MEMORY);
            return;
        }
        last = r[i].handle;
    }
    if (s->resultCount >= s->maxCount || last == 0xFFFF || last >= s->endHandle || last < s->startHandle) {
        finish(s, OI_OK);
        return;
    }
    s->startHandle = static_cast<OI_UINT16>(last + 1);
    const OI_STATUS status = sendByType(s);
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_ATT_GATT, status, "Failed to send read characteristics value request for bearer 0x%x",
                     s->bearer);
        finish(s, OI_OK);
    }
}

void onByType(LE_ATT_BEARER* b, OI_UINT8 status, const LE_ATT_READ_BY_TYPE_RECORD* r, OI_UINT16 count,
              OI_UINT8 pair, void*) {
    LE_GATT_SESSION* s = ofBearer(b);
    if (!s) return;
    switch (s->procedure) {
        case kIncludes:
            if (discoveryError(s, status, "Received error response for included services discovery: %d")) return;
            includes(s, r, count, pair);
            return;
        case kCharacteristics:
        case kCharacteristicsByUuid:
            if (discoveryError(s, status, "Received error response for characteristics discovery: %d")) return;
            characteristics(s, r, count, pair);
            return;
        case kReadByUuid:
            if (status == kAttributeNotFound) {
                finish(s, status);
            } else if (status != 0) {
                OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Received error response for read value %d", status);
                finish(s, status, false);
            } else {
                valuesByUuid(s, r, count, pair);
            }
            return;
        default:
            return;
    }
}

// ---- Descriptors ------------------------------------------------------------------------------

void onDescriptors(LE_ATT_BEARER*, OI_UINT8, const LE_ATT_FIND_INFO_RECORD*, OI_UINT16, void*);

OI_STATUS sendDescriptors(LE_GATT_SESSION* s) {
    return LE_ATT_FindInformationRequest(s->bearer, onDescriptors, s->startHandle, s->endHandle, s);
}

void onDescriptors(LE_ATT_BEARER* b, OI_UINT8 status, const LE_ATT_FIND_INFO_RECORD* r, OI_UINT16 count, void*) {
    LE_GATT_SESSION* s = ofBearer(b);
    if (!s || s->procedure != kDescriptors) return;
    if (discoveryError(s, status, "Received error response for descriptors discovery: %u")) return;
    OI_UINT16 highest = 0;
    for (OI_UINT16 i = 0; i < count; ++i) {
        LE_GATT_DESCRIPTOR d{r[i].handle, r[i].type, nullptr, 0};
        if (!append(s, &d, 1, sizeof d)) {
            finish(s, OI_STATUS_OUT_OF_MEMORY);
            return;
        }
        highest = OI_MAX(highest, r[i].handle);
    }
    continueFrom(s, highest, count > 0 && highest < s->endHandle, sendDescriptors);
}

// ---- Reads ------------------------------------------------------------------------------------

void onRead(LE_ATT_BEARER* b, OI_UINT8 status, const OI_BYTE* value, OI_UINT16 length, void*) {
    LE_GATT_SESSION* s = ofBearer(b);
    if (!s || s->procedure != kRead) return;
    if (status != 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Received error response for characteristic read: %u", status);
        finish(s, status);
        return;
    }
    if (!append(s, value, length, 1)) {
        finish(s, OI_STATUS_OUT_OF_MEMORY);
        return;
    }
    const OI_UINT32 next = static_cast<OI_UINT32>(s->offset) + s->resultCount;
    const OI_UINT16 mtu = LE_ATT_GetMtu(b);
    if (s->resultCount == 0 || next >= LE_GATT_MAX_READ || length + 1u < mtu) {
        finish(s, OI_OK);
        return;
    }
    if (LE_ATT_ReadBlobRequest(b, onRead, s->startHandle, static_cast<OI_UINT16>(next), s) != OI_OK)
        finish(s, OI_OK);
}

OI_STATUS startRead(OI_UINT16 handle, LE_GATT_READ_CB cb, OI_UINT16 attribute, OI_UINT16 offset, bool blob,
                    void* context) {
    LE_GATT_SESSION* s = nullptr;
    OI_STATUS status = opening(handle, cb != nullptr, &s);
    if (status != OI_OK) return status;
    status = blob ? LE_ATT_ReadBlobRequest(s->bearer, onRead, attribute, offset, s)
                  : LE_ATT_ReadRequest(s->bearer, onRead, attribute, s);
    if (status != OI_OK) return status;
    begin(s, kRead, erase(cb), context);
    s->startHandle = attribute;
    s->offset = blob ? offset : 0;
    return OI_OK;
}

// ---- Writes -----------------------------------------------------------------------------------

void onWrite(LE_ATT_BEARER* b, OI_UINT8 status, void*) {
    LE_GATT_SESSION* s = ofBearer(b);
    if (!s || s->procedure != kWrite) return;
    if (status != 0) OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Received error response for write value %d", status);
    finish(s, status);
}

void onPrepare(LE_ATT_BEARER*, OI_UINT8, OI_UINT16, OI_UINT16, const OI_BYTE*, OI_UINT16, void*);

OI_STATUS sendPrepare(LE_GATT_SESSION* s) {
    const OI_UINT16 mtu = LE_ATT_GetMtu(s->bearer);
    const OI_UINT16 room = mtu > 5 ? static_cast<OI_UINT16>(mtu - 5) : 0;
    const OI_UINT16 n = OI_MIN(static_cast<OI_UINT16>(s->valueLength - s->written), room);
    return LE_ATT_PrepareWriteRequest(s->bearer, onPrepare, s->startHandle,
                                      static_cast<OI_UINT16>(s->offset + s->written), s->valueCopy + s->written, n,
                                      s);
}

void onExecute(LE_ATT_BEARER* b, OI_UINT8 status, void*) {
    LE_GATT_SESSION* s = ofBearer(b);
    if (!s || s->procedure != kLongWrite) return;
    finish(s, s->cancelStatus != OI_OK ? s->cancelStatus : status);
}

// The server's prepared writes are dropped; the procedure ends with `status` on the answer.
void cancel(LE_GATT_SESSION* s, OI_STATUS status, OI_STATUS orAtOnce) {
    s->cancelStatus = status;
    const OI_STATUS sent = LE_ATT_ExecuteWriteRequest(s->bearer, onExecute, 0, s);
    if (sent != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_ATT_GATT, sent, "Failed to execute write request %!", sent);
        finish(s, orAtOnce);
    }
}

void onPrepare(LE_ATT_BEARER* b, OI_UINT8 status, OI_UINT16 handle, OI_UINT16, const OI_BYTE* value,
               OI_UINT16 length, void*) {
    LE_GATT_SESSION* s = ofBearer(b);
    if (!s || s->procedure != kLongWrite) return;
    if (status != 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Received error response %d for write long value - canceling execution",
                          status);
        cancel(s, LE_GATT_EXE_LONGCHARVALUE_RSP_ERROR, status);
        return;
    }
    if (handle != s->startHandle) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid handle, got 0x%x, expecting 0x%x", handle, s->startHandle);
        // What the server prepared for the other attribute must not be executed later.
        cancel(s, LE_GATT_WRITE_LONGCHARVALUE_RSP_ERROR, LE_GATT_WRITE_LONGCHARVALUE_RSP_ERROR);
        return;
    }
    const OI_UINT16 left = static_cast<OI_UINT16>(s->valueLength - s->written);
    // An empty echo while bytes remain would repeat the same part for ever.
    const bool matches = length <= left && (length > 0 || left == 0) &&
                         (length == 0 || std::memcmp(value, s->valueCopy + s->written, length) == 0);
    if (!matches) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Data doesn't match.");
        cancel(s, LE_GATT_EXE_LONGCHARVALUE_RSP_ERROR, LE_GATT_EXE_LONGCHARVALUE_RSP_ERROR);
        return;
    }
    s->written = static_cast<OI_UINT16>(s->written + length);
    if (s->written == s->valueLength) {
        const OI_STATUS sent = LE_ATT_ExecuteWriteRequest(b, onExecute, 1, s);
        if (sent != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_ATT_GATT, sent, "Failed to execute write request %!", sent);
            finish(s, sent);
        }
        return;
    }
    const OI_STATUS sent = sendPrepare(s);
    if (sent != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_ATT_GATT, sent, "Failed to prepare write request %!", sent);
        finish(s, sent);
    }
}

OI_STATUS write(OI_UINT16 handle, LE_GATT_WRITE_CB cb, bool needCallback, OI_UINT16 attribute, const OI_BYTE* value,
                OI_UINT16 length, void* context) {
    LE_GATT_SESSION* s = nullptr;
    OI_STATUS status = opening(handle, cb != nullptr || !needCallback, &s);
    if (status != OI_OK) return status;
    const LE_ATT_WRITE_PARAMS params{static_cast<OI_UINT8>(cb ? 0x12 : 0x52), attribute, length, value};
    status = LE_ATT_WriteRequest(s->bearer, cb ? onWrite : nullptr, &params, s);
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_ATT_GATT, status, "Failed to write request for bearer 0x%x %!", s->bearer, status);
        return status;
    }
    if (cb) begin(s, kWrite, erase(cb), context);
    return OI_OK;
}

// ---- MTU --------------------------------------------------------------------------------------

void onMtu(LE_ATT_BEARER* b, OI_UINT8 status, OI_UINT16 mtu, void*) {
    LE_GATT_SESSION* s = ofBearer(b);
    if (!s || s->procedure != kMtu) return;
    LE_GATT_PROCEDURE_CB cb = s->procedureCallback;
    void* context = s->procedureContext;
    clearProcedure(s);
    if (status == 0) LE_ATT_SetMtu(b, mtu);
    if (cb) LE_ATT_CallbackCast<LE_GATT_MTU_CB>(cb)(status, mtu, context);
}

// A discovery over start..end with its first request.
OI_STATUS discover(OI_UINT16 handle, LE_GATT_PROCEDURE_CB cb, Procedure p, OI_UINT16 start, OI_UINT16 end,
                   const LE_UUID* filter, void* context) {
    LE_GATT_SESSION* s = nullptr;
    OI_STATUS status = opening(handle, cb != nullptr, &s);
    if (status != OI_OK) return status;
    s->procedure = p;
    s->startHandle = start;
    s->endHandle = end;
    s->filterUuid = filter ? *filter : LE_UUID{};
    switch (p) {
        case kAllServices: status = sendServices(s); break;
        case kServicesByUuid: status = sendServicesByUuid(s); break;
        case kDescriptors: status = sendDescriptors(s); break;
        default: status = sendByType(s); break;
    }
    if (status != OI_OK) {
        s->procedure = kIdle;
        s->filterUuid = LE_UUID{};
        return status;
    }
    begin(s, p, cb, context);
    return OI_OK;
}

}  // namespace

OI_UINT16 LE_GATT_CreateSession(OI_HCI_CONNECTION* connection) {
    if (!OI_HCI_IsLeConnection(connection)) return 0;
    LE_ATT_BEARER* existing = LE_ATT_FindBearer(connection);
    if (existing) {
        LE_GATT_SESSION* s = ofBearer(existing);
        if (s) return s->sessionHandle;
        OI_AssertCapture();
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "ATT already has a bearer for this !");
        return 0;
    }
    auto* s = static_cast<LE_GATT_SESSION*>(OI_Calloc(sizeof(LE_GATT_SESSION)));
    if (!s) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to allocate a session.");
        return 0;
    }
    s->bearer = LE_ATT_CreateBearer(connection, removeSession);
    if (!s->bearer) {
        OI_Free(s);
        return 0;
    }
    // The next free handle: 0 is never one, and a long-lived session keeps its own.
    do {
        g.lastHandle = static_cast<OI_UINT16>(g.lastHandle == 0xFFFF ? 1 : g.lastHandle + 1);
    } while (find(g.lastHandle));
    s->sessionHandle = g.lastHandle;
    s->next = g.sessions;
    if (g.sessions) g.sessions->prev = s;
    g.sessions = s;
    return s->sessionHandle;
}

LE_GATT_SESSION* LE_GATT_FindSession(OI_UINT16 sessionHandle) {
    return find(sessionHandle);
}

OI_UINT16 LE_GATT_SessionOfConnection(const OI_HCI_CONNECTION* connection) {
    LE_GATT_SESSION* s = ofBearer(LE_ATT_FindBearer(connection));
    return s ? s->sessionHandle : 0;
}

OI_STATUS LE_GATT_GetMtu(OI_UINT16 handle, OI_UINT16* mtu) {
    LE_GATT_SESSION* s = lookup(handle);
    if (!s || !mtu) return OI_STATUS_INVALID_PARAMETERS;
    *mtu = LE_ATT_GetMtu(s->bearer);
    return *mtu == 0 ? LE_GATT_SESSION_MTU_ERROR : OI_OK;
}

OI_STATUS LE_GATT_SetMtu(OI_UINT16 handle, OI_UINT16 mtu) {
    LE_GATT_SESSION* s = lookup(handle);
    if (!s) return OI_STATUS_INVALID_PARAMETERS;
    LE_ATT_SetMtu(s->bearer, mtu);
    return OI_OK;
}

OI_STATUS LE_GATT_ExchangeMtu(OI_UINT16 handle, LE_GATT_MTU_CB cb, OI_UINT16 mtu, void* context) {
    LE_GATT_SESSION* s = nullptr;
    OI_STATUS status = opening(handle, cb != nullptr, &s);
    if (status != OI_OK) return status;
    status = LE_ATT_ExchangeMtuRequest(s->bearer, onMtu, mtu, s);
    if (status == OI_OK) begin(s, kMtu, erase(cb), context);
    return status;
}

OI_STATUS LE_GATT_DiscoverAllPrimaryServices(OI_UINT16 handle, LE_GATT_SERVICES_CB cb, void* context) {
    return discover(handle, erase(cb), kAllServices, 1, 0xFFFF, nullptr, context);
}

OI_STATUS LE_GATT_DiscoverPrimaryServiceByUuid(OI_UINT16 handle, LE_GATT_SERVICES_CB cb, const LE_UUID* uuid,
                                               void* context) {
    if (!uuid || (uuid->size != 2 && uuid->size != 4 && uuid->size != 16)) return OI_STATUS_INVALID_PARAMETERS;
    return discover(handle, erase(cb), kServicesByUuid, 1, 0xFFFF, uuid, context);
}

OI_STATUS LE_GATT_FindIncludedServices(OI_UINT16 handle, LE_GATT_INCLUDES_CB cb, OI_UINT16 start, OI_UINT16 end,
                                       void* context) {
    return discover(handle, erase(cb), kIncludes, start, end, nullptr, context);
}

OI_STATUS LE_GATT_DiscoverAllCharacteristics(OI_UINT16 handle, LE_GATT_CHARACTERISTICS_CB cb, OI_UINT16 start,
                                             OI_UINT16 end, void* context) {
    return discover(handle, erase(cb), kCharacteristics, start, end, nullptr, context);
}

OI_STATUS LE_GATT_DiscoverCharacteristicsByUuid(OI_UINT16 handle, LE_GATT_CHARACTERISTICS_CB cb, const LE_UUID* uuid,
                                                OI_UINT16 start, OI_UINT16 end, void* context) {
    if (!uuid) return OI_STATUS_INVALID_PARAMETERS;
    return discover(handle, erase(cb), kCharacteristicsByUuid, start, end, uuid, context);
}

OI_STATUS LE_GATT_DiscoverAllDescriptors(OI_UINT16 handle, LE_GATT_DESCRIPTORS_CB cb, OI_UINT16 start, OI_UINT16 end,
                                         void* context) {
    return discover(handle, erase(cb), kDescriptors, start, end, nullptr, context);
}

OI_STATUS LE_GATT_ReadCharacteristicValue(OI_UINT16 handle, LE_GATT_READ_CB cb, OI_UINT16 attribute, void* context) {
    return startRead(handle, cb, attribute, 0, false, context);
}

OI_STATUS LE_GATT_ReadLongCharacteristicValue(OI_UINT16 handle, LE_GATT_READ_CB cb, OI_UINT16 attribute,
                                              OI_UINT16 offset, void* context) {
    return startRead(handle, cb, attribute, offset, true, context);
}

OI_STATUS LE_GATT_ReadCharacteristicDescriptor(OI_UINT16 handle, LE_GATT_READ_CB cb, OI_UINT16 attribute,
                                               void* context) {
    return startRead(handle, cb, attribute, 0, false, context);
}

OI_STATUS LE_GATT_ReadUsingCharacteristicUuid(OI_UINT16 handle, LE_GATT_VALUES_CB cb, const LE_UUID* uuid,
                                              OI_UINT16 start, OI_UINT16 end, OI_UINT16 maxCount, void* context) {
    if (start == 0 || start > end || !uuid) return OI_STATUS_INVALID_PARAMETERS;
    LE_GATT_SESSION* s = find(handle);
    const OI_STATUS status = discover(handle, erase(cb), kReadByUuid, start, end, uuid, context);
    if (status == OI_OK) s->maxCount = maxCount;
    return status;
}

OI_STATUS LE_GATT_WriteCharacteristicValue(OI_UINT16 handle, LE_GATT_WRITE_CB cb, OI_UINT16 attribute,
                                           const OI_BYTE* value, OI_UINT16 length, void* context) {
    return write(handle, cb, false, attribute, value, length, context);
}

OI_STATUS LE_GATT_WriteCharacteristicDescriptor(OI_UINT16 handle, LE_GATT_WRITE_CB cb, OI_UINT16 attribute,
                                                const OI_BYTE* value, OI_UINT16 length, void* context) {
    return write(handle, cb, true, attribute, value, length, context);
}

OI_STATUS LE_GATT_WriteLongCharacteristicValue(OI_UINT16 handle, LE_GATT_WRITE_CB cb, OI_UINT16 attribute,
                                               OI_UINT16 offset, const OI_BYTE* value, OI_UINT16 length,
                                               void* context) {
    LE_GATT_SESSION* s = nullptr;
    OI_STATUS status = opening(handle, cb != nullptr, &s);
    if (status != OI_OK) return status;
    if (length && !value) return OI_STATUS_INVALID_PARAMETERS;
    auto* copy = static_cast<OI_BYTE*>(OI_Malloc(length ? length : 1));
    if (!copy) return OI_STATUS_OUT_OF_MEMORY;
    if (length) std::memcpy(copy, value, length);
    s->procedure = kLongWrite;
    s->valueCopy = copy;
    s->valueLength = length;
    s->written = 0;
    s->offset = offset;
    s->startHandle = attribute;
    s->cancelStatus = OI_OK;
    status = sendPrepare(s);
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_ATT_GATT, status, "Failed to write request for bearer 0x%x %!", s->bearer, status);
        clearProcedure(s);
        return status;
    }
    begin(s, kLongWrite, erase(cb), context);
    return OI_OK;
}

void LE_GATT_ClientResetAll(void) {
    // The memory zone goes with the stack: nothing is freed here.
    g = ClientState{};
}
