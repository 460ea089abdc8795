#include "stack/le/le_att_client.h"

#include <cstring>

#include "stack/hci/le_host.h"
#include "stack/le/le_att_server.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_security.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT8 kErrorRsp = 0x01;
constexpr OI_UINT8 kMtuReq = 0x02;
constexpr OI_UINT8 kFindInfoReq = 0x04;
constexpr OI_UINT8 kFindByTypeReq = 0x06;
constexpr OI_UINT8 kReadByTypeReq = 0x08;
constexpr OI_UINT8 kReadReq = 0x0A;
constexpr OI_UINT8 kReadBlobReq = 0x0C;
constexpr OI_UINT8 kReadMultipleReq = 0x0E;
constexpr OI_UINT8 kReadByGroupReq = 0x10;
constexpr OI_UINT8 kWriteReq = 0x12;
constexpr OI_UINT8 kPrepareWriteReq = 0x16;
constexpr OI_UINT8 kExecuteWriteReq = 0x18;
constexpr OI_UINT8 kWriteCmd = 0x52;
constexpr OI_UINT8 kSignedWriteCmd = 0xD2;

constexpr OI_UINT8 kInsufficientAuthentication = 0x05;
constexpr OI_UINT8 kInsufficientAuthorization = 0x08;
constexpr OI_UINT8 kInsufficientKeySize = 0x0C;
constexpr OI_UINT8 kInsufficientEncryption = 0x0F;

constexpr OI_UINT8 kStepPair = 1;
constexpr OI_UINT8 kStepEncrypt = 2;

OI_UINT16 get16(const OI_BYTE* p) {
    return static_cast<OI_UINT16>(p[0] | p[1] << 8);
}

void put16(OI_BYTE* p, OI_UINT16 v) {
    p[0] = static_cast<OI_BYTE>(v);
    p[1] = static_cast<OI_BYTE>(v >> 8);
}

template <typename F>
LE_ATT_RESPONSE_CB erase(F cb) {
    return LE_ATT_CallbackCast<LE_ATT_RESPONSE_CB>(cb);
}

void forgetRequest(LE_ATT_BEARER* b) {
    if (b->responseTimer) OI_Dispatch_CancelFunc(b->responseTimer);
    b->responseTimer = 0;
    OI_Free(b->request);
    b->request = nullptr;
    b->requestLength = 0;
    b->responseCallback = nullptr;
    b->callbackContext = nullptr;
    b->expectsResponse = 0;
    b->securityRetryPending = 0;
    b->securityStep = 0;
}

// A failure in the shape of the request's callback: no data.
void reportFailure(LE_ATT_BEARER* b, OI_UINT8 opcode, LE_ATT_RESPONSE_CB cb, OI_UINT8 status, void* context) {
    switch (opcode) {
        case kMtuReq:
            LE_ATT_CallbackCast<LE_ATT_MTU_RSP_CB>(cb)(b, status, 0, context);
            return;
        case kFindInfoReq:
            LE_ATT_CallbackCast<LE_ATT_FIND_INFO_RSP_CB>(cb)(b, status, nullptr, 0, context);
            return;
        case kFindByTypeReq:
            LE_ATT_CallbackCast<LE_ATT_FIND_BY_TYPE_RSP_CB>(cb)(b, status, nullptr, 0, context);
            return;
        case kReadByTypeReq:
            LE_ATT_CallbackCast<LE_ATT_READ_BY_TYPE_RSP_CB>(cb)(b, status, nullptr, 0, 0, context);
            return;
        case kReadByGroupReq:
            LE_ATT_CallbackCast<LE_ATT_READ_BY_GROUP_RSP_CB>(cb)(b, status, nullptr, 0, 0, context);
            return;
        case kReadReq:
        case kReadBlobReq:
        case kReadMultipleReq:
            LE_ATT_CallbackCast<LE_ATT_READ_RSP_CB>(cb)(b, status, nullptr, 0, context);
            return;
        case kWriteReq:
        case kSignedWriteCmd:
        case kExecuteWriteReq:
            LE_ATT_CallbackCast<LE_ATT_WRITE_RSP_CB>(cb)(b, status, context);
            return;
        case kPrepareWriteReq:
            LE_ATT_CallbackCast<LE_ATT_PREPARE_WRITE_RSP_CB>(cb)(b, status, 0, 0, nullptr, 0, context);
            return;
        default:
            OI_AssertCapture();
            return;
    }
}

void responseTimeout(OI_DISPATCH_ARG* arg) {
    auto* b = Dispatch_GetArg(arg, LE_ATT_BEARER*);
    if (!LE_ATT_IsBearer(b)) return;
    b->responseTimer = 0;
    OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Timeout waiting for ATT response, forcing a disconnect.");
    LE_GAP_DisconnectAddress(b->peerAddress);
}

// The checks every request shares, then the PDU stored in the bearer and sent. `check` is the
// request's own parameter check (OI_OK when they are right).
OI_STATUS issue(LE_ATT_BEARER* b, LE_ATT_RESPONSE_CB cb, void* context, const OI_BYTE* pdu, OI_UINT16 length,
                OI_STATUS check, bool mustBeListed = true, bool sizeCheck = true) {
    if (!b) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // Nothing of a bearer that is gone may be read.
    if (!LE_ATT_IsBearer(b)) {
        if (mustBeListed) return OI_STATUS_MTU_EXCEEDED;
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (check != OI_OK) return check;
    if (b->responseCallback || b->request) return OI_BUSY_FAIL;
    if (sizeCheck && length > b->mtu) return OI_STATUS_MTU_EXCEEDED;
    auto* copy = static_cast<OI_BYTE*>(OI_Malloc(length));
    if (!copy) return OI_STATUS_OUT_OF_MEMORY;
    std::memcpy(copy, pdu, length);
    b->request = copy;
    b->requestLength = length;
    b->responseCallback = cb;
    b->callbackContext = context;
    b->expectsResponse = cb ? 1 : 0;
    b->securityRetryPending = 0;
    b->securityStep = 0;
    const OI_STATUS s = LE_ATT_SendRequest(b);
    if (s != OI_OK || !cb) forgetRequest(b);
    return s;
}

OI_STATUS rangeCheck(OI_UINT16 start, OI_UINT16 end) {
    return start == 0 || start > end ? OI_STATUS_INVALID_PARAMETERS : OI_OK;
}

// The security step for a refusal: 0 or 4804 when pairing or encryption started, otherwise the
// reason the refusal goes to the callback.
OI_STATUS securityStep(LE_ATT_BEARER* b, OI_UINT8 error) {
    OI_HCI_CONNECTION* c = b->connection;
    const bool encrypted = LE_Security_IsEncrypted(c);
    const bool authenticated = encrypted && LE_Security_IsAuthenticated(c);
    const bool keys = LE_Security_HasKeys(c);
    enum { Refuse, Pair, Encrypt, KeySize } action = Refuse;
    const char* why = nullptr;
    switch (error) {
        case kInsufficientAuthentication:
            if (!encrypted) {
                action = keys ? Encrypt : Pair;
            } else if (!authenticated) {
                action = Pair;
                why = "GATT is Asking to pair due to LE_ATT_ERROR_INSUFFICIENT_AUTHENTICATION";
            }
            break;
        case kInsufficientAuthorization:
            if (!authenticated) {
                action = Pair;
                why = "GATT is Asking to pair due to LE_ATT_ERROR_INSUFFICIENT_AUTHORIZATION";
            }
            break;
        case kInsufficientKeySize:
            if (encrypted) action = KeySize;
            break;
        case kInsufficientEncryption:
            if (!encrypted) {
                action = keys ? Encrypt : Pair;
                if (!keys) why = "GATT is Asking to pair due to LE_ATT_ERROR_INSUFFICIENT_ENCRYPTION";
            }
            break;
        default:
            break;
    }
    if (action == KeySize) {
        OI_UINT8 size = 0;
        const OI_STATUS s = LE_Security_GetKeySize(c, &size);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_ATT_GATT, s, "Failed to retrieve LTK size : %!.", s);
            return s;
        }
        if (size >= 16) {
            OI_DBGPRINT(OI_MODULE_ATT_GATT, "Already using max key size. Erroring out.");
            return OI_SECMGR_INVALID_REMOTE_AUTH;
        }
        why = "GATT is Asking to pair due to short encryption link";
        action = Pair;
    }
    if (why) OI_DBGPRINT(OI_MODULE_ATT_GATT, "%s", why);
    switch (action) {
        case Pair:
            b->securityStep = kStepPair;
            return LE_Security_StartPairing(c, 1);
        case Encrypt:
            b->securityStep = kStepEncrypt;
            return LE_Security_RequestEncryption(c);
        default:
            return OI_SECMGR_INVALID_REMOTE_AUTH;
    }
}

// The link's server session ends this device's MTU exchange (the MTU unchanged on failure).
void endServerExchange(LE_ATT_BEARER* b, const OI_UINT16* mtu) {
    LE_ATT_SERVER_SESSION* session = LE_ATT_FindServerSession(b->connection);
    if (!session) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Couldn't find server session for connection 0x%08x - can't change MTU!",
                          b->connection ? b->connection->lmHandle : 0);
        return;
    }
    LE_ATT_ServerMtuExchangeEnded(session, mtu ? *mtu : session->mtu);
}

void errorResponse(LE_ATT_BEARER* b, const OI_BYTE* p, OI_UINT16 n) {
    if (n != 4) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid error payload size %d.", n);
        return;
    }
    const OI_UINT8 opcode = p[0];
    const OI_UINT8 error = p[3];
    if (!b->responseCallback || !b->request || b->request[0] != opcode || b->securityRetryPending) {
        OI_DBGPRINT(OI_MODULE_ATT_GATT, "No request 0x%x matching this error response. Ignoring.", opcode);
        return;
    }
    const bool securityError = error == kInsufficientAuthentication || error == kInsufficientAuthorization ||
                               error == kInsufficientKeySize || error == kInsufficientEncryption;
    if (securityError && !b->securityAttempted) {
        const OI_STATUS s = securityStep(b, error);
        if (s == OI_OK || s == OI_LE_SECURITY_IN_PROGRESS) {
            if (b->responseTimer) OI_Dispatch_CancelFunc(b->responseTimer);
            b->responseTimer = 0;
            b->securityRetryPending = 1;
            return;
        }
        b->securityStep = 0;
    }
    LE_ATT_RESPONSE_CB cb = b->responseCallback;
    void* context = b->callbackContext;
    forgetRequest(b);
    if (opcode == kMtuReq) endServerExchange(b, nullptr);
    reportFailure(b, opcode, cb, error, context);
}

// A parked request's security step ended: sent again, or failed as a refusal for encryption
// (which now reaches the callback).
void resume(LE_ATT_BEARER* b, bool succeeded) {
    b->securityRetryPending = 0;
    b->securityStep = 0;
    if (!b->request || !b->responseCallback) return;
    if (succeeded && LE_ATT_SendRequest(b) == OI_OK) return;
    const OI_UINT8 opcode = b->request[0];
    const OI_BYTE refusal[4] = {opcode, 0, 0, kInsufficientEncryption};
    const OI_UINT8 attempted = b->securityAttempted;
    b->securityAttempted = 1;
    errorResponse(b, refusal, sizeof refusal);
    if (LE_ATT_IsBearer(b)) b->securityAttempted = attempted;
}

bool matches(const LE_ATT_BEARER* b, OI_UINT8 request) {
    if (!b->responseCallback || !b->request || b->securityRetryPending) return false;
    const OI_UINT8 stored = b->request[0];
    return stored == request || (request == kWriteReq && stored == kSignedWriteCmd);
}

const char* unmatchedText(OI_UINT8 response) {
    switch (response) {
        case 0x03: return "No MTU request matching this response. Ignoring.";
        case 0x05: return "No Find information request matching this response. Ignoring.";
        case 0x07: return "No Find by type value request matching this response. Ignoring.";
        case 0x09: return "No read by type request matching this response. Ignoring.";
        case 0x0B: return "No read request matching this response. Ignoring.";
        case 0x0D: return "No read blob request matching this response. Ignoring.";
        case 0x0F: return "No read multiple request matching this response. Ignoring.";
        case 0x11: return "No read by group type request matching this response. Ignoring.";
        case 0x13: return "No write request matching this response. Ignoring.";
        case 0x17: return "No prepare write request matching this response. Ignoring.";
        default: return "No execute write request matching this response. Ignoring.";
    }
}

void findInformation(LE_ATT_BEARER* b, LE_ATT_FIND_INFO_RSP_CB cb, const OI_BYTE* p, OI_UINT16 n, void* context) {
    if (n <= 4) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid find information payload size %d.", n);
        cb(b, LE_ATT_SHORT_FIND_INFO_RSP, nullptr, 0, context);
        return;
    }
    const OI_UINT8 uuidSize = p[0] == 1 ? 2 : p[0] == 2 ? 16 : 0;
    if (uuidSize == 0 || (n - 1) % (2 + uuidSize) != 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid find information payload size %d (uuidSize == %u).", n,
                          uuidSize);
        cb(b, LE_ATT_BAD_FIND_INFO_RSP, nullptr, 0, context);
        return;
    }
    OI_UINT16 count = static_cast<OI_UINT16>((n - 1) / (2 + uuidSize));
    auto* records = static_cast<LE_ATT_FIND_INFO_RECORD*>(OI_Calloc(sizeof(LE_ATT_FIND_INFO_RECORD) * count));
    if (!records) count = 0;
    for (OI_UINT16 i = 0; i < count; ++i) {
        const OI_BYTE* e = p + 1 + i * (2 + uuidSize);
        records[i].handle = get16(e);
        LE_GAP_UuidFromBytes(&records[i].type, e + 2, uuidSize, 1);
    }
    cb(b, 0, records, count, context);
    OI_Free(records);
}

void readByType(LE_ATT_BEARER* b, LE_ATT_READ_BY_TYPE_RSP_CB cb, const OI_BYTE* p, OI_UINT16 n, void* context) {
    if (n <= 2) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid read by type payload size %d.", n);
        cb(b, LE_ATT_SHORT_READ_BY_TYPE_RSP, nullptr, 0, 0, context);
        return;
    }
    const OI_UINT8 pair = p[0];
    if (pair < 2 || (n - 1) % pair != 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid read by type payload size %d.", n);
        cb(b, LE_ATT_BAD_READ_BY_TYPE_RSP, nullptr, 0, 0, context);
        return;
    }
    OI_UINT16 count = static_cast<OI_UINT16>((n - 1) / pair);
    auto* records = static_cast<LE_ATT_READ_BY_TYPE_RECORD*>(OI_Calloc(sizeof(LE_ATT_READ_BY_TYPE_RECORD) * count));
    if (!records) count = 0;
    for (OI_UINT16 i = 0; i < count; ++i) {
        const OI_BYTE* e = p + 1 + i * pair;
        records[i].handle = get16(e);
        records[i].value = e + 2;
    }
    cb(b, 0, records, count, pair, context);
    OI_Free(records);
}

void readByGroup(LE_ATT_BEARER* b, LE_ATT_READ_BY_GROUP_RSP_CB cb, const OI_BYTE* p, OI_UINT16 n, void* context) {
    if (n <= 4) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid read by group type payload size %d.", n);
        cb(b, LE_ATT_SHORT_READ_BY_GROUP_RSP, nullptr, 0, 0, context);
        return;
    }
    const OI_UINT8 pair = p[0];
    if (pair < 4 || (n - 1) % pair != 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid read by group type payload size %d.", n);
        cb(b, LE_ATT_BAD_READ_BY_GROUP_RSP, nullptr, 0, 0, context);
        return;
    }
    OI_UINT16 count = static_cast<OI_UINT16>((n - 1) / pair);
    auto* records =
        static_cast<LE_ATT_READ_BY_GROUP_RECORD*>(OI_Calloc(sizeof(LE_ATT_READ_BY_GROUP_RECORD) * count));
    if (!records) count = 0;
    for (OI_UINT16 i = 0; i < count; ++i) {
        const OI_BYTE* e = p + 1 + i * pair;
        records[i].handle = get16(e);
        records[i].endHandle = get16(e + 2);
        records[i].value = e + 4;
    }
    cb(b, 0, records, count, pair, context);
    OI_Free(records);
}

}  // namespace

OI_STATUS LE_ATT_SendRequest(LE_ATT_BEARER* b) {
    if (!b) return LE_ATT_SENDPDU_INVALID_BEARER;
    if (!b->connection) return OI_OK;
    if (!OI_HCI_IsLeConnection(b->connection)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Not valid LE connection handle");
        return LE_ATT_SENDPDU_INVALID_CONN;
    }
    OI_STATUS s = LE_ATT_SendBytes(b->connection, b->request, b->requestLength, b->expectsResponse, nullptr);
    if (s == OI_STATUS_SEND_COMPLETE) s = OI_OK;
    if (s != OI_OK || !b->expectsResponse) return s;
    if (b->responseTimer) OI_Dispatch_CancelFunc(b->responseTimer);
    b->responseTimer = 0;
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, b);
    OI_Dispatch_RegisterTimedFunc(responseTimeout, &arg, LE_ATT_RESPONSE_TICKS, &b->responseTimer);
    return OI_OK;
}

OI_STATUS LE_ATT_ExchangeMtuRequest(LE_ATT_BEARER* b, LE_ATT_MTU_RSP_CB cb, OI_UINT16 mtu, void* context) {
    OI_BYTE pdu[3] = {kMtuReq};
    put16(pdu + 1, mtu);
    OI_STATUS check = OI_OK;
    if (!cb || mtu < LE_ATT_DEFAULT_MTU) check = OI_STATUS_INVALID_PARAMETERS;
    else if (LE_ATT_IsBearer(b) && b->mtu != LE_ATT_DEFAULT_MTU) check = OI_STATUS_SPEC_VIOLATION;
    const OI_STATUS s = issue(b, erase(cb), context, pdu, sizeof pdu, check);
    if (s != OI_OK) return s;
    LE_ATT_SERVER_SESSION* session = LE_ATT_FindServerSession(b->connection);
    if (!session) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Couldn't find server session for connection 0x%08x - can't change MTU!",
                          b->connection ? b->connection->lmHandle : 0);
        return OI_OK;
    }
    if (session->mtuExchangeInProgress) OI_AssertCapture();
    LE_ATT_ServerMtuExchangeStarted(session);
    return OI_OK;
}

OI_STATUS LE_ATT_FindInformationRequest(LE_ATT_BEARER* b, LE_ATT_FIND_INFO_RSP_CB cb, OI_UINT16 start,
                                        OI_UINT16 end, void* context) {
    OI_BYTE pdu[5] = {kFindInfoReq};
    put16(pdu + 1, start);
    put16(pdu + 3, end);
    return issue(b, erase(cb), context, pdu, sizeof pdu, cb ? rangeCheck(start, end) : OI_STATUS_INVALID_PARAMETERS);
}

OI_STATUS LE_ATT_FindByTypeValueRequest(LE_ATT_BEARER* b, LE_ATT_FIND_BY_TYPE_RSP_CB cb, OI_UINT16 type,
                                        OI_UINT16 start, OI_UINT16 end, const OI_BYTE* value, OI_UINT16 valueLength,
                                        void* context) {
    OI_BYTE pdu[LE_ATT_MAX_MTU + 7] = {kFindByTypeReq};
    put16(pdu + 1, start);
    put16(pdu + 3, end);
    put16(pdu + 5, type);
    OI_STATUS check = cb ? rangeCheck(start, end) : OI_STATUS_INVALID_PARAMETERS;
    if (valueLength && !value) check = OI_STATUS_INVALID_PARAMETERS;
    if (valueLength > LE_ATT_MAX_MTU) check = OI_STATUS_MTU_EXCEEDED;
    if (check == OI_OK && valueLength) std::memcpy(pdu + 7, value, valueLength);
    return issue(b, erase(cb), context, pdu, static_cast<OI_UINT16>(7 + valueLength), check);
}

static OI_STATUS readByTypeOf(LE_ATT_BEARER* b, LE_ATT_RESPONSE_CB cb, OI_UINT8 opcode,
                              const LE_ATT_READ_BY_TYPE_PARAMS* params, void* context) {
    OI_BYTE pdu[21] = {opcode};
    OI_STATUS check = OI_STATUS_INVALID_PARAMETERS;
    OI_UINT16 length = 0;
    if (cb && params && (params->type.size == 2 || params->type.size == 16)) {
        check = rangeCheck(params->start, params->end);
        put16(pdu + 1, params->start);
        put16(pdu + 3, params->end);
        LE_GAP_UuidToBytes(pdu + 5, &params->type, 1);
        length = static_cast<OI_UINT16>(5 + params->type.size);
    }
    return issue(b, cb, context, pdu, length, check);
}

OI_STATUS LE_ATT_ReadByTypeRequest(LE_ATT_BEARER* b, LE_ATT_READ_BY_TYPE_RSP_CB cb,
                                   const LE_ATT_READ_BY_TYPE_PARAMS* params, void* context) {
    return readByTypeOf(b, erase(cb), kReadByTypeReq, params, context);
}

OI_STATUS LE_ATT_ReadByGroupTypeRequest(LE_ATT_BEARER* b, LE_ATT_READ_BY_GROUP_RSP_CB cb,
                                        const LE_ATT_READ_BY_TYPE_PARAMS* params, void* context) {
    return readByTypeOf(b, erase(cb), kReadByGroupReq, params, context);
}

OI_STATUS LE_ATT_ReadRequest(LE_ATT_BEARER* b, LE_ATT_READ_RSP_CB cb, OI_UINT16 handle, void* context) {
    OI_BYTE pdu[3] = {kReadReq};
    put16(pdu + 1, handle);
    return issue(b, erase(cb), context, pdu, sizeof pdu, cb && handle ? OI_OK : OI_STATUS_INVALID_PARAMETERS);
}

OI_STATUS LE_ATT_ReadBlobRequest(LE_ATT_BEARER* b, LE_ATT_READ_RSP_CB cb, OI_UINT16 handle, OI_UINT16 offset,
                                 void* context) {
    OI_BYTE pdu[5] = {kReadBlobReq};
    put16(pdu + 1, handle);
    put16(pdu + 3, offset);
    return issue(b, erase(cb), context, pdu, sizeof pdu, cb && handle ? OI_OK : OI_STATUS_INVALID_PARAMETERS);
}

// The value is written into a PDU of its own size, so that a long value is refused by the MTU
// check and never cut.
static OI_STATUS withValue(LE_ATT_BEARER* b, LE_ATT_RESPONSE_CB cb, void* context, const OI_BYTE* head,
                           OI_UINT16 headLength, const OI_BYTE* value, OI_UINT16 length, OI_STATUS check) {
    if (length && !value) check = OI_STATUS_INVALID_PARAMETERS;
    const OI_UINT32 total = static_cast<OI_UINT32>(headLength) + length;
    if (check == OI_OK && LE_ATT_IsBearer(b) && total > b->mtu) check = OI_STATUS_MTU_EXCEEDED;
    if (check != OI_OK) return issue(b, cb, context, head, headLength, check);
    auto* pdu = static_cast<OI_BYTE*>(OI_Malloc(total));
    if (!pdu) return issue(b, cb, context, head, headLength, OI_STATUS_OUT_OF_MEMORY);
    std::memcpy(pdu, head, headLength);
    if (length) std::memcpy(pdu + headLength, value, length);
    const OI_STATUS s = issue(b, cb, context, pdu, static_cast<OI_UINT16>(total), OI_OK);
    OI_Free(pdu);
    return s;
}

OI_STATUS LE_ATT_WriteRequest(LE_ATT_BEARER* b, LE_ATT_WRITE_RSP_CB cb, const LE_ATT_WRITE_PARAMS* params,
                              void* context) {
    OI_BYTE head[3] = {static_cast<OI_BYTE>(cb ? kWriteReq : kWriteCmd)};
    if (!params) return issue(b, erase(cb), context, head, 1, OI_STATUS_INVALID_PARAMETERS);
    put16(head + 1, params->handle);
    const OI_STATUS check = params->handle ? OI_OK : OI_STATUS_INVALID_PARAMETERS;
    const OI_STATUS s = withValue(b, erase(cb), context, head, sizeof head, params->value, params->length, check);
    // A command that went straight out leaves nothing queued behind it.
    if (s == OI_OK && !cb && LE_ATT_UnconfirmedCount() == 0) LE_ATT_CallQueueEmpty();
    return s;
}

OI_STATUS LE_ATT_PrepareWriteRequest(LE_ATT_BEARER* b, LE_ATT_PREPARE_WRITE_RSP_CB cb, OI_UINT16 handle,
                                     OI_UINT16 offset, const OI_BYTE* value, OI_UINT16 length, void* context) {
    OI_BYTE head[5] = {kPrepareWriteReq};
    put16(head + 1, handle);
    put16(head + 3, offset);
    const OI_STATUS check = cb && handle ? OI_OK : OI_STATUS_INVALID_PARAMETERS;
    return withValue(b, erase(cb), context, head, sizeof head, value, length, check);
}

OI_STATUS LE_ATT_ExecuteWriteRequest(LE_ATT_BEARER* b, LE_ATT_WRITE_RSP_CB cb, OI_UINT8 flags, void* context) {
    const OI_BYTE pdu[2] = {kExecuteWriteReq, flags};
    return issue(b, erase(cb), context, pdu, sizeof pdu, cb ? OI_OK : OI_STATUS_INVALID_PARAMETERS, false, false);
}

void LE_ATT_ClientResponse(LE_ATT_BEARER* b, const OI_BYTE* pdu, OI_UINT16 length) {
    if (!b || !pdu || length == 0) return;
    const OI_UINT8 response = pdu[0];
    const OI_BYTE* p = pdu + 1;
    const OI_UINT16 n = static_cast<OI_UINT16>(length - 1);
    if (response == kErrorRsp) {
        errorResponse(b, p, n);
        return;
    }
    if (!matches(b, static_cast<OI_UINT8>(response - 1))) {
        OI_DBGPRINT(OI_MODULE_ATT_GATT, "%s", unmatchedText(response));
        return;
    }
    const OI_UINT8 opcode = b->request[0];
    const OI_UINT16 requestedMtu = opcode == kMtuReq && b->requestLength >= 3 ? get16(b->request + 1) : 0;
    LE_ATT_RESPONSE_CB cb = b->responseCallback;
    void* context = b->callbackContext;
    forgetRequest(b);
    switch (response) {
        case 0x03: {
            if (n != 2) {
                OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid MTU payload size %d.", n);
                endServerExchange(b, nullptr);
                LE_ATT_CallbackCast<LE_ATT_MTU_RSP_CB>(cb)(b, LE_ATT_BAD_MTU_RSP, 0, context);
                return;
            }
            OI_UINT16 mtu = OI_MAX(get16(p), LE_ATT_DEFAULT_MTU);
            mtu = OI_MIN(mtu, requestedMtu);
            if (b->mtu != LE_ATT_DEFAULT_MTU && b->mtu != mtu)
                OI_DBGPRINT(OI_MODULE_ATT_GATT,
                            "The negotiated MTU is different from a previously negotiated one: %u != %u", b->mtu, mtu);
            b->mtu = mtu;
            endServerExchange(b, &mtu);
            LE_ATT_CallbackCast<LE_ATT_MTU_RSP_CB>(cb)(b, 0, mtu, context);
            return;
        }
        case 0x05:
            findInformation(b, LE_ATT_CallbackCast<LE_ATT_FIND_INFO_RSP_CB>(cb), p, n, context);
            return;
        case 0x07:
            if (n < 4 || n % 4 != 0) {
                OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid find by type value payload size %d.", n);
                LE_ATT_CallbackCast<LE_ATT_FIND_BY_TYPE_RSP_CB>(cb)(b, LE_ATT_BAD_FIND_BY_TYPE_RSP, nullptr, 0, context);
                return;
            }
            LE_ATT_CallbackCast<LE_ATT_FIND_BY_TYPE_RSP_CB>(cb)(b, 0, p, static_cast<OI_UINT16>(n / 4), context);
            return;
        case 0x09:
            readByType(b, LE_ATT_CallbackCast<LE_ATT_READ_BY_TYPE_RSP_CB>(cb), p, n, context);
            return;
        case 0x11:
            readByGroup(b, LE_ATT_CallbackCast<LE_ATT_READ_BY_GROUP_RSP_CB>(cb), p, n, context);
            return;
        case 0x0B:
        case 0x0D:
        case 0x0F:
            LE_ATT_CallbackCast<LE_ATT_READ_RSP_CB>(cb)(b, 0, p, n, context);
            return;
        case 0x13:
        case 0x19:
            if (n != 0)
                OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT,
                                  response == 0x13 ? "Invalid Write response length %d."
                                                   : "Invalid execute write response length %d.",
                                  n);
            LE_ATT_CallbackCast<LE_ATT_WRITE_RSP_CB>(cb)(b, 0, context);
            return;
        case 0x17:
            if (n <= 3) {
                OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid prepare write response length %d.", n);
                LE_ATT_CallbackCast<LE_ATT_PREPARE_WRITE_RSP_CB>(cb)(b, LE_ATT_SHORT_PREPARE_WRITE_RSP, 0, 0, nullptr, 0, context);
                return;
            }
            LE_ATT_CallbackCast<LE_ATT_PREPARE_WRITE_RSP_CB>(cb)(b, 0, get16(p), get16(p + 2), n == 4 ? nullptr : p + 4,
                                                static_cast<OI_UINT16>(n - 4), context);
            return;
        default:
            return;
    }
}

void LE_ATT_ClientPairingCompleted(const OI_UINT8* address, const OI_UINT8* identity, OI_STATUS status) {
    if (!address) return;
    // Every bearer of the peer: a resolved link may be named by its identity address.
    for (OI_HCI_CONNECTION* c = nullptr; OI_HCI_NextLeConnection(&c);) {
        LE_ATT_BEARER* b = LE_ATT_FindBearer(c);
        if (!b) continue;
        const bool same = std::memcmp(b->peerAddress + 1, address + 1, OI_LE_ADDR_SIZE - 1) == 0 ||
                          (identity && std::memcmp(b->peerAddress + 1, identity + 1, OI_LE_ADDR_SIZE - 1) == 0);
        if (!same) continue;
        b->securityAttempted = 1;
        if (b->securityRetryPending) resume(b, status == OI_OK);
    }
}

void LE_ATT_ClientEncryptionChanged(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_BOOL encrypted) {
    LE_ATT_BEARER* b = connection ? LE_ATT_FindBearer(connection) : nullptr;
    // Only a request parked for the link's encryption waits for this; one parked for a pairing
    // waits for the pairing's end (its key encrypts the link before the pairing is over).
    if (!b || !b->securityRetryPending || b->securityStep != kStepEncrypt) return;
    resume(b, status == OI_OK && encrypted);
}
