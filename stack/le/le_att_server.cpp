/*
 * Answers the ATT requests that clients send to the local GATT database. LE_ATT_ServerIntake
 * drops, holds or dispatches each PDU, and a handler checks its form and works through the
 * attributes with a Transaction that carries the request copy and the growing response. When an
 * attribute reports pending, the transaction is kept in g under an id, and readComplete,
 * writeComplete or a timer later finds it by that id and finishes the answer. An Execute Write is
 * tracked apart from the others: while it runs, other links' requests wait in the stall queue and
 * are replayed when it ends. Sessions are created and removed by the connection callbacks, and a
 * link needs one before its requests are dispatched.
 */
#include "stack/le/le_att_server.h"

#include <cstring>

#include "stack/hci/le_host.h"
#include "stack/l2cap/sar.h"
#include "stack/le/le_att.h"
#include "stack/le/le_gatt_db.h"
#include "stack/le/le_gatt_client.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

// Selects which completion may touch a transaction: readComplete takes Read and FindByTypeValue,
// writeComplete takes Write, and an id of another kind is ignored. Read covers the plain, blob,
// multiple, by-type and by-group-type requests, which requestCopy[0] tells apart.
enum class Kind : OI_UINT8 { Read, FindByTypeValue, Write, Execute };

// One request being worked on. It owns its timer and both buffers, but only points at the session,
// so it must be gone before the session is freed. It belongs to the running handler until store()
// or executeWrite() puts it into g.
struct Transaction {
    // What attribute functions and timers hold instead of a pointer, so a late call for a finished
    // transaction finds nothing.
    OI_UINT32 id;
    Kind kind;
    // 0 while no timer runs; freeTransaction cancels any other value.
    OI_CALLBACK_HANDLE timer;
    LE_ATT_SERVER_SESSION* session;
    // The handle being worked on. A pending request resumes from it, and most error responses name
    // it.
    OI_UINT16 currentHandle;
    // Null for writes and Execute Write, whose answers are built when they are sent.
    OI_BYTE* response;
    OI_UINT16 responseLength;
    OI_UINT16 responseSize;  // the session's MTU when the request came
    OI_BYTE* requestCopy;
    OI_UINT16 requestLength;
    OI_UINT16 listIndex;  // Read Multiple: the handle of the list being read
    OI_UINT16 entries;    // by-type requests: entries added
    Transaction* next;
};

// A request held back because its link has no session yet or an Execute Write is running. The
// entry owns its copy of the PDU.
struct StallEntry {
    OI_HCI_CONNECTION* connection;
    OI_BYTE* pdu;
    OI_UINT16 length;
    StallEntry* next;
};

struct ServerState {
    LE_ATT_SERVER_SESSION* sessions;
    // Only requests waiting for a late completion are listed here; those answered at once never
    // enter the list.
    Transaction* transactions;
    OI_UINT16 transactionCount;
    // At most one for all links. It is not in the transactions list and not in transactionCount.
    Transaction* executeWriteInProgress;
    StallEntry* stallQueue;
    OI_UINT16 stallCount;
    // The id the next transaction gets. It advances only when a transaction is kept, so requests
    // answered at once can share a value.
    OI_UINT32 nextId;
} g;

// ATT fields are little-endian: the bytes 34 12 give 0x1234.
OI_UINT16 get16(const OI_BYTE* p) {
    return static_cast<OI_UINT16>(p[0] | p[1] << 8);
}

void put16(OI_BYTE* p, OI_UINT16 v) {
    p[0] = static_cast<OI_BYTE>(v);
    p[1] = static_cast<OI_BYTE>(v >> 8);
}

// Needs a registered callback table, as the pointer is used without a test. The table's members
// may be null, and callers test them first.
const LE_GATT_SERVER_CALLBACKS& cb() {
    return *LE_GATT_DB_Callbacks();
}

// Builds the five-byte Error Response. Refusing a Read Request (0x0A) for handle 0x0012 with code
// 0x05 gives 01 0A 12 00 05. A failed send is only logged, since there is nothing further to fall
// back on.
void sendError(OI_HCI_CONNECTION* connection, OI_UINT8 opcode, OI_UINT16 handle, OI_UINT8 code) {
    OI_BYTE pdu[5] = {0x01, opcode, 0, 0, code};
    put16(pdu + 2, handle);
    OI_STATUS s = LE_ATT_SendBytes(connection, pdu, sizeof pdu, 1, nullptr);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_ATT_GATT, s, "Failed to send error response %!", s);
}

OI_STATUS send(OI_HCI_CONNECTION* connection, const OI_BYTE* pdu, OI_UINT16 length) {
    return LE_ATT_SendBytes(connection, pdu, length, 1, nullptr);
}

// Primary service, secondary service and include declarations, which accessed() does not report.
bool isDeclaration(const LE_GATT_ATTRIBUTE* a) {
    return LE_GATT_IsUuid16(&a->type, 0x2800) || LE_GATT_IsUuid16(&a->type, 0x2801) ||
           LE_GATT_IsUuid16(&a->type, 0x2802);
}

void accessed(LE_GATT_ATTRIBUTE* a, LE_ATT_SERVER_SESSION* session) {
    // Both callers do this before the permission check, so the callback also hears of accesses
    // that are then refused.
    if (cb().attributeAccessed && !isDeclaration(a)) cb().attributeAccessed(a, session);
}

// Returns 0 when the access may go ahead, otherwise the ATT error code to send. Any one of the
// direction's three bits makes the attribute readable or writable in principle; the security bits
// then set conditions on the link.
OI_UINT8 permission(OI_HCI_CONNECTION* c, OI_UINT8 perms, bool reading) {
    if (reading && !(perms & (LE_GATT_PERM_READ | LE_GATT_PERM_READ_AUTHENTICATED | LE_GATT_PERM_READ_ENCRYPTED)))
        return 0x02;
    if (!reading &&
        !(perms & (LE_GATT_PERM_WRITE | LE_GATT_PERM_WRITE_AUTHENTICATED | LE_GATT_PERM_WRITE_ENCRYPTED)))
        return 0x03;
    const OI_UINT8 security = reading ? (LE_GATT_PERM_READ_AUTHENTICATED | LE_GATT_PERM_READ_ENCRYPTED)
                                      : (LE_GATT_PERM_WRITE_AUTHENTICATED | LE_GATT_PERM_WRITE_ENCRYPTED);
    // Without a security bit for this direction the state of the link does not matter.
    if (!(perms & security)) return 0;
    const bool encrypted = LE_Security_IsEncrypted(c);
    // The two refusals lead the client to different steps: 0x05 on a link neither paired nor
    // encrypted asks for pairing, while a paired link that is not encrypted falls through to 0x0F,
    // which asks for encryption.
    if (!LE_Security_IsPaired(c) && !encrypted) return 0x05;
    if (encrypted) {
        if ((perms & (LE_GATT_PERM_READ_AUTHENTICATED | LE_GATT_PERM_WRITE_AUTHENTICATED)) &&
            !LE_Security_HasAuthenticatedKey(c, 1))
            return 0x05;
        return 0;
    }
    return 0x0F;
}

// ---- Transactions ---------------------------------------------------------------------------

Transaction* newTransaction(LE_ATT_SERVER_SESSION* session, Kind kind, const OI_BYTE* pdu, OI_UINT16 length,
                            bool withResponse) {
    // Returns a transaction that is not yet in g, or null with nothing left allocated. The caller
    // must finish it, free it or store it.
    auto* t = static_cast<Transaction*>(OI_Calloc(sizeof(Transaction)));
    if (!t) return nullptr;
    // The id is only borrowed here; store() and executeWrite() consume it by advancing nextId.
    t->id = g.nextId;
    t->kind = kind;
    t->session = session;
    // Fixed for the life of the transaction, so the response buffer and the fill checks agree even
    // if the session's MTU changes while an attribute is pending.
    t->responseSize = session->mtu < LE_ATT_DEFAULT_MTU ? LE_ATT_DEFAULT_MTU : session->mtu;
    // A copy is needed because a pending transaction outlives the received PDU; replay(), for one,
    // frees its PDU as soon as the intake returns.
    t->requestCopy = static_cast<OI_BYTE*>(OI_Malloc(length));
    t->response = withResponse ? static_cast<OI_BYTE*>(OI_Malloc(t->responseSize)) : nullptr;
    if (!t->requestCopy || (withResponse && !t->response)) {
        OI_Free(t->requestCopy);
        OI_Free(t->response);
        OI_Free(t);
        return nullptr;
    }
    std::memcpy(t->requestCopy, pdu, length);
    t->requestLength = length;
    return t;
}

// Does not unlink: use it directly only for a transaction that is not in g.transactions, and
// finishTransaction otherwise.
void freeTransaction(Transaction* t) {
    if (t->timer) OI_Dispatch_CancelFunc(t->timer);
    OI_Free(t->response);
    OI_Free(t->requestCopy);
    OI_Free(t);
}

// Compares addresses only, without looking into t.
bool stored(const Transaction* t) {
    for (Transaction* x = g.transactions; x; x = x->next)
        if (x == t) return true;
    return false;
}

// Leaves list and count alone when t is not listed, which lets finishTransaction serve both cases.
void unstore(Transaction* t) {
    for (Transaction** at = &g.transactions; *at; at = &(*at)->next) {
        if (*at == t) {
            *at = t->next;
            --g.transactionCount;
            return;
        }
    }
}

// Done with a transaction, stored or not.
void finishTransaction(Transaction* t) {
    unstore(t);
    freeTransaction(t);
}

Transaction* findTransaction(OI_UINT32 id) {
    for (Transaction* t = g.transactions; t; t = t->next)
        if (t->id == id) return t;
    return nullptr;
}

// The link's own Execute Write counts as its pending request: a client sends no request before
// the answer to its last one (Vol 3 Part F 3.3.2), so one sent meanwhile is dropped like any other.
bool pendingOn(const OI_HCI_CONNECTION* c) {
    // A link has at most one entry here, because LE_ATT_ServerIntake drops further requests while
    // this returns true and commands are never stored.
    for (Transaction* t = g.transactions; t; t = t->next)
        if (t->session->connection == c) return true;
    return g.executeWriteInProgress && g.executeWriteInProgress->session->connection == c;
}

void timedOut(OI_DISPATCH_ARG* arg);

// The request waits for the daemon; false (and nothing answered) when its timer cannot run.
bool store(Transaction* t) {
    // A transaction already listed keeps its id, its place and its running timer.
    if (stored(t)) return true;
    OI_DISPATCH_ARG arg;
    // The timer carries the id, not the pointer, so timedOut() looks the transaction up afresh.
    OI_UINT32 id = t->id;
    Dispatch_SetArg(arg, id);
    // The timer comes first: if it cannot be registered, the list, the count and nextId are still
    // untouched and the caller can simply free the transaction.
    OI_STATUS s = OI_Dispatch_RegisterTimedFunc(timedOut, &arg, LE_ATT_TRANSACTION_TICKS, &t->timer);
    if (s != OI_OK) {
        t->timer = 0;
        OI_LOG_ERROR(OI_MODULE_ATT_GATT, s, "Failed to create dispatch timer for async response with result %!", s);
        return false;
    }
    // Consumes the id taken in newTransaction, so that the next transaction gets a different one.
    ++g.nextId;
    Transaction** tail = &g.transactions;
    while (*tail) tail = &(*tail)->next;
    *tail = t;
    ++g.transactionCount;
    return true;
}

// ---- Reads ----------------------------------------------------------------------------------

OI_UINT8 opcodeOf(const Transaction* t) {
    return t->requestCopy[0];
}

// Read By Type and Read By Group Type: the requests that carry a UUID filter and are answered with
// a list of equally long entries.
bool byType(OI_UINT8 opcode) {
    return opcode == 0x08 || opcode == 0x10;
}

// Adds one value to the response. Returns 0 to go on, LE_ATT_STATUS_RESPONSE_FULL when nothing
// more fits, or 0x0D when a list entry has a different length from the first. finishRead still
// sends the entries collected before either of the last two.
OI_UINT8 appendValue(Transaction* t, OI_UINT16 handle, const LE_GATT_ATTRIBUTE* a, const OI_BYTE* data,
                     OI_UINT16 length) {
    const OI_UINT8 op = opcodeOf(t);
    const OI_UINT16 mtu = t->responseSize;
    if (!byType(op)) {
        // Plain, blob and multiple reads append bare value bytes, cut at the MTU. With an MTU of
        // 23 and the opcode already in place, a 30-byte value contributes its first 22 bytes.
        const OI_UINT16 room = static_cast<OI_UINT16>(mtu - t->responseLength);
        const OI_UINT16 take = OI_MIN(length, room);
        if (take) std::memcpy(t->response + t->responseLength, data, take);
        t->responseLength = static_cast<OI_UINT16>(t->responseLength + take);
    } else {
        const bool group = op == 0x10;
        const OI_UINT16 head = group ? 4 : 2;
        // Makes the first entry fit and keeps its length within one byte. An MTU of 23 allows 19
        // value bytes by type or 17 by group, a 21-byte entry either way after the 2-byte header.
        // Above an MTU of 256 the limit is 253 + 2 or 251 + 4, which is 255.
        const OI_UINT16 cap = mtu <= 256 ? static_cast<OI_UINT16>(mtu - head - 2) : (group ? 251 : 253);
        const OI_UINT16 v = OI_MIN(length, cap);
        const OI_UINT16 entry = static_cast<OI_UINT16>(head + v);
        if (entry > mtu - t->responseLength) return LE_ATT_STATUS_RESPONSE_FULL;
        // The header has a single length for the whole list, so the first entry sets it and an
        // entry of another length ends the list.
        if (t->entries == 0) t->response[1] = static_cast<OI_BYTE>(entry);
        else if (t->response[1] != entry) return 0x0D;
        OI_BYTE* p = t->response + t->responseLength;
        put16(p, handle);
        // For a group the entry also names the last handle of the group.
        if (group) put16(p + 2, a->endHandle);
        if (v) std::memcpy(p + head, data, v);
        t->responseLength = static_cast<OI_UINT16>(t->responseLength + entry);
        ++t->entries;
    }
    // Reports full at exactly the MTU, which spares the read of an attribute that could not be
    // added. finishRead treats it as success.
    return t->responseLength == mtu ? LE_ATT_STATUS_RESPONSE_FULL : 0;
}

void readComplete(OI_UINT32 id, OI_UINT8 status, const OI_BYTE* data, OI_UINT16 length);

// One attribute through its read function into a 512-byte buffer.
OI_UINT8 readAttribute(Transaction* t, LE_GATT_ATTRIBUTE* a, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16* length) {
    // An attribute registered without a read function has nothing to give.
    if (!a->read) return 0x02;
    *length = 0;
    // The id lets the attribute answer later through readComplete. The buffer is freed when the
    // walk returns, so a pending attribute passes its bytes to readComplete instead of writing
    // them here.
    const OI_UINT8 r = a->read(a, offset, buffer, LE_ATT_MAX_VALUE, length, t->id, t->session, readComplete);
    // Keeps later copies inside the buffer whatever length the read function reports.
    if (r == 0 && *length > LE_ATT_MAX_VALUE) *length = LE_ATT_MAX_VALUE;
    return r;
}

// The attribute read loop over [start, end] with the request's type filter (by-type requests).
OI_UINT8 readLoop(Transaction* t, OI_UINT32 start, OI_UINT32 end, OI_UINT16 offset) {
    const OI_UINT8 op = opcodeOf(t);
    LE_UUID filter{};
    const bool filtered = byType(op);
    // The UUID starts at byte 5, so a 7-byte request leaves 2 bytes for it and a 21-byte request
    // leaves 16.
    if (filtered) LE_GAP_UuidFromBytes(&filter, t->requestCopy + 5, static_cast<OI_UINT8>(t->requestLength - 5), 1);
    // Requests for one handle must name an existing attribute, whereas a by-type range may contain
    // gaps and skips them.
    if (!filtered && !LE_GATT_DB_AttributeAt(start)) {
        t->currentHandle = static_cast<OI_UINT16>(start);
        return 0x01;
    }
    auto* buffer = static_cast<OI_BYTE*>(OI_Malloc(LE_ATT_MAX_VALUE));
    if (!buffer) return 0x11;
    OI_UINT8 result = 0;
    // The counter is 32 bits wide because end may be 0xFFFF; a 16-bit counter would wrap to 0
    // after it.
    for (OI_UINT32 h = start; h <= end && h < LE_GATT_DB_Count(); ++h) {
        // Set before anything can fail or go pending, so errors name this handle and readComplete
        // continues after it.
        t->currentHandle = static_cast<OI_UINT16>(h);
        LE_GATT_ATTRIBUTE* a = LE_GATT_DB_AttributeAt(h);
        if (!a) continue;
        if (filtered && !LE_GAP_UuidEqual(&a->type, &filter)) continue;
        accessed(a, t->session);
        result = permission(t->session->connection, a->permissions, true);
        // A refusal ends the walk. In a by-type request it reaches the client only if no entry has
        // been collected, otherwise finishRead sends the shorter list.
        if (result) break;
        OI_UINT16 length = 0;
        result = readAttribute(t, a, offset, buffer, &length);
        if (result) break;
        result = appendValue(t, static_cast<OI_UINT16>(h), a, buffer, length);
        if (result) break;
    }
    OI_Free(buffer);
    return result;
}

// Answers a read that will not go on.
void finishRead(Transaction* t, OI_UINT8 status) {
    // Chooses between response and error, then releases the transaction, so t must not be used
    // after this call.
    const OI_UINT8 op = opcodeOf(t);
    OI_HCI_CONNECTION* c = t->session->connection;
    if (byType(op) && status == 0 && t->entries == 0) {
        // Nothing of the type in the range: the error names the Starting Handle
        // (Vol 3 Part F 3.4.4.1 and 3.4.4.9).
        sendError(c, op, get16(t->requestCopy + 1), 0x0A);
    } else if (status == 0 || status == LE_ATT_STATUS_RESPONSE_FULL || (byType(op) && t->entries > 0)) {
        // Code 0x11 (insufficient resources) stands in for a response that could not be sent, so
        // that the client is not left waiting for the first one.
        if (send(c, t->response, t->responseLength) != OI_OK) sendError(c, op, t->currentHandle, 0x11);
    } else {
        sendError(c, op, t->currentHandle, status);
    }
    finishTransaction(t);
}

// What a read loop returned: pending waits, anything else is answered.
void settleRead(Transaction* t, OI_UINT8 status) {
    if (status == LE_ATT_STATUS_PENDING) {
        if (!store(t)) freeTransaction(t);
        return;
    }
    finishRead(t, status);
}

// The ending handle of a range request, which follows the opcode and the starting handle.
OI_UINT16 requestEnd(const Transaction* t) {
    return get16(t->requestCopy + 3);
}

// Read Multiple from the list entry `index` on.
OI_UINT8 readMultipleFrom(Transaction* t, OI_UINT16 index) {
    // One opcode byte, then two bytes for each handle: a 7-byte request lists three.
    const OI_UINT16 count = static_cast<OI_UINT16>((t->requestLength - 1) / 2);
    for (OI_UINT16 i = index; i < count; ++i) {
        // Remembered so that readComplete can go on with the next list entry after a pending one.
        t->listIndex = i;
        // A range of one handle. The values are joined without separators, and a full response
        // stops the list.
        const OI_UINT8 r = readLoop(t, get16(t->requestCopy + 1 + 2 * i), get16(t->requestCopy + 1 + 2 * i), 0);
        if (r) return r;
    }
    return 0;
}

// ---- Find By Type Value ---------------------------------------------------------------------

void findByTypeValueComplete(Transaction* t, OI_UINT8 status, const OI_BYTE* data, OI_UINT16 length);

// The wanted value follows the opcode, two handles and the 2-byte type, hence the 7. A shorter
// attribute value does not match, even when it is a prefix.
bool matches(const Transaction* t, const OI_BYTE* data, OI_UINT16 length) {
    const OI_UINT16 valueLength = static_cast<OI_UINT16>(t->requestLength - 7);
    return length == valueLength && (valueLength == 0 || std::memcmp(data, t->requestCopy + 7, valueLength) == 0);
}

// Writes four bytes without a check; callers make sure that they fit.
void appendPair(Transaction* t, const LE_GATT_ATTRIBUTE* a) {
    put16(t->response + t->responseLength, a->handle);
    put16(t->response + t->responseLength + 2, a->endHandle);
    t->responseLength = static_cast<OI_UINT16>(t->responseLength + 4);
}

// Walks from h; 0xF0 when a read is pending.
OI_UINT8 findByTypeValueFrom(Transaction* t, OI_UINT32 h) {
    const OI_UINT16 type = get16(t->requestCopy + 5);
    // A 7-byte request carries no value and matches by type alone, so no attribute is read and no
    // buffer is needed.
    const bool withValue = t->requestLength > 7;
    auto* buffer = withValue ? static_cast<OI_BYTE*>(OI_Malloc(LE_ATT_MAX_VALUE)) : nullptr;
    if (withValue && !buffer) return 0x11;
    OI_UINT8 result = 0;
    for (; h <= requestEnd(t) && h < LE_GATT_DB_Count(); ++h) {
        LE_GATT_ATTRIBUTE* a = LE_GATT_DB_AttributeAt(h);
        if (!a || !LE_GATT_IsUuid16(&a->type, type)) continue;
        // Each pair takes four bytes. With an MTU of 23, five pairs after the opcode make 21
        // bytes, and the remaining two end the walk.
        if (t->responseSize - t->responseLength < 4) break;
        // Where findByTypeValueComplete picks up again if this read goes pending.
        t->currentHandle = static_cast<OI_UINT16>(h);
        if (!withValue) {
            appendPair(t, a);
            continue;
        }
        // A value the link may not read is not compared either.
        if (permission(t->session->connection, a->permissions, true) != 0) continue;
        OI_UINT16 length = 0;
        const OI_UINT8 r = readAttribute(t, a, 0, buffer, &length);
        if (r == LE_ATT_STATUS_PENDING) {
            result = r;
            break;
        }
        if (r != 0) break;
        if (matches(t, buffer, length)) appendPair(t, a);
    }
    OI_Free(buffer);
    return result;
}

void finishFindByTypeValue(Transaction* t) {
    OI_HCI_CONNECTION* c = t->session->connection;
    const OI_UINT16 start = get16(t->requestCopy + 1);
    // A length of 1 means only the opcode is there: no attribute matched, which the client learns
    // as 0x0A with its starting handle.
    if (t->responseLength <= 1) sendError(c, 0x06, start, 0x0A);
    else if (send(c, t->response, t->responseLength) != OI_OK) sendError(c, 0x06, start, 0x11);
    finishTransaction(t);
}

// Takes the late value of the attribute at currentHandle, adds its pair if it matches, and resumes
// the walk at the next handle. A failed read ends the whole request with an error.
void findByTypeValueComplete(Transaction* t, OI_UINT8 status, const OI_BYTE* data, OI_UINT16 length) {
    const OI_UINT16 start = get16(t->requestCopy + 1);
    if (status != 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to read value at attribute handle 0x%04x with result %d",
                          t->currentHandle, status);
        sendError(t->session->connection, 0x06, start, status);
        finishTransaction(t);
        return;
    }
    // The attribute may have been removed while its value was pending; it then adds no pair.
    LE_GATT_ATTRIBUTE* a = LE_GATT_DB_AttributeAt(t->currentHandle);
    if (a && t->responseSize - t->responseLength >= 4 && matches(t, data, length)) appendPair(t, a);
    const OI_UINT8 r = findByTypeValueFrom(t, static_cast<OI_UINT32>(t->currentHandle) + 1);
    if (r == LE_ATT_STATUS_PENDING) return;  // still stored, waiting again
    finishFindByTypeValue(t);
}

// The completion given to attribute read functions. It takes up the request where the pending read
// left it and either waits again or answers. Unknown ids are ignored, which covers a request that
// has timed out or whose link has gone.
void readComplete(OI_UINT32 id, OI_UINT8 status, const OI_BYTE* data, OI_UINT16 length) {
    Transaction* t = findTransaction(id);
    if (!t || (t->kind != Kind::Read && t->kind != Kind::FindByTypeValue)) return;
    // A missing buffer counts as an empty value, so nothing is copied from or compared with a null
    // pointer.
    if (!data) length = 0;
    if (length > LE_ATT_MAX_VALUE) length = LE_ATT_MAX_VALUE;
    if (t->kind == Kind::FindByTypeValue) {
        findByTypeValueComplete(t, status, data, length);
        return;
    }
    LE_GATT_ATTRIBUTE* a = LE_GATT_DB_AttributeAt(t->currentHandle);
    // Needed before appendValue, which reads the end handle of a group from the attribute.
    if (!a) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Attribute handle 0x%04x is no longer available for transaction ID %d",
                          t->currentHandle, id);
        status = 0x0E;
    }
    if (status == 0) status = appendValue(t, t->currentHandle, a, data, length);
    const OI_UINT8 op = opcodeOf(t);
    // Only the list requests continue. Any status other than 0, including a full response, skips
    // both branches and goes to finishRead.
    if (status == 0 && byType(op)) {
        status = readLoop(t, static_cast<OI_UINT32>(t->currentHandle) + 1, requestEnd(t), 0);
    } else if (status == 0 && op == 0x0E) {
        status = readMultipleFrom(t, static_cast<OI_UINT16>(t->listIndex + 1));
    }
    // Still stored, with the timer that was started at the first wait.
    if (status == LE_ATT_STATUS_PENDING) return;
    finishRead(t, status);
}

// ---- Writes ---------------------------------------------------------------------------------

void writeComplete(OI_UINT32 id, OI_UINT8 status);

void sendWriteResponse(Transaction* t) {
    OI_HCI_CONNECTION* c = t->session->connection;
    const OI_UINT8 op = opcodeOf(t);
    OI_STATUS s;
    if (op == 0x16) {
        // A Prepare Write Response repeats the handle, offset and value of the request, so the
        // copy is sent back with only the opcode changed and then restored.
        t->requestCopy[0] = 0x17;
        s = send(c, t->requestCopy, t->requestLength);
        t->requestCopy[0] = 0x16;
    } else {
        const OI_BYTE rsp = 0x13;
        s = send(c, &rsp, 1);
    }
    if (s != OI_OK) sendError(c, op, t->currentHandle, 0x11);
}

// The completion given to attribute write functions for requests. Write commands pass null
// instead, since their transaction is freed at once.
void writeComplete(OI_UINT32 id, OI_UINT8 status) {
    Transaction* t = findTransaction(id);
    if (!t || t->kind != Kind::Write) return;
    if (status != 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to write value to attribute handle 0x%04x with result %d",
                          t->currentHandle, status);
        sendError(t->session->connection, opcodeOf(t), t->currentHandle, status);
    } else {
        sendWriteResponse(t);
    }
    finishTransaction(t);
}

// Write Request, Prepare Write Request and Write Command once their lengths have been checked.
void writeWorker(Transaction* t) {
    const OI_UINT8 op = opcodeOf(t);
    const bool command = op == 0x52;
    const bool prepare = op == 0x16;
    OI_HCI_CONNECTION* c = t->session->connection;
    const OI_UINT16 handle = get16(t->requestCopy + 1);
    // Only a Prepare Write has an offset after the handle, which moves the value from byte 3 to
    // byte 5.
    const OI_UINT16 offset = prepare ? get16(t->requestCopy + 3) : 0;
    const OI_UINT16 head = prepare ? 5 : 3;
    t->currentHandle = handle;
    OI_UINT8 r = 0;
    LE_GATT_ATTRIBUTE* a = nullptr;
    // Queued parts can only be committed through the executeWrite callback, so without one the
    // first part is already refused as not supported.
    if (prepare && !cb().executeWrite) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "No callback provided to handle Prepare Writes!");
        r = 0x06;
    } else if (!(a = LE_GATT_DB_AttributeAt(handle))) {
        r = 0x01;
    } else {
        accessed(a, t->session);
        r = permission(c, a->permissions, false);
        if (!r && !a->write) r = 0x03;
        // The flag 1 tells the attribute that this is a prepared part, not a write to apply now.
        if (!r)
            r = a->write(a, prepare ? 1 : 0, offset, t->requestCopy + head, static_cast<OI_UINT16>(t->requestLength - head),
                         t->id, t->session, command ? nullptr : writeComplete);
    }
    if (command) {
        // A Write Command is never answered, and nothing waits for it.
        freeTransaction(t);
        return;
    }
    if (r == LE_ATT_STATUS_PENDING) {
        if (!store(t)) freeTransaction(t);
        return;
    }
    if (r) sendError(c, op, handle, r);
    else sendWriteResponse(t);
    // Freed directly because it was never stored on this path.
    freeTransaction(t);
}

// ---- Execute Write --------------------------------------------------------------------------

void replay(const OI_HCI_CONNECTION* connection, bool all);

// Ends the Execute Write on every path after it has started, except disconnection and
// LE_ATT_ServerClear. The pointer is cleared before the replay, which does nothing while it is
// set.
void endExecute(Transaction* t) {
    if (g.executeWriteInProgress == t) g.executeWriteInProgress = nullptr;
    freeTransaction(t);
    replay(nullptr, true);
}

// The completion handed to the executeWrite callback, also used by the timeout. The id check
// discards an answer for an Execute Write that is already over.
void executeComplete(OI_UINT32 id, OI_UINT8 status, const LE_GATT_ATTRIBUTE* failing) {
    Transaction* t = g.executeWriteInProgress;
    if (!t || t->id != id) return;
    OI_HCI_CONNECTION* c = t->session->connection;
    if (status != 0) {
        OI_UINT16 handle = 0;
        // The handle is reported only if the database still has this very attribute there;
        // otherwise the error carries 0.
        if (failing && LE_GATT_DB_AttributeAt(failing->handle) == failing) handle = failing->handle;
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Execute write failed at attribute handle 0x%04x with result %d", handle,
                          status);
        sendError(c, 0x18, handle, status);
    } else {
        const OI_BYTE rsp = 0x19;
        if (send(c, &rsp, 1) != OI_OK) sendError(c, 0x18, 0, 0x11);
    }
    endExecute(t);
}

// Needs no id from its argument, because only one Execute Write can be running and freeing it
// cancels its timer.
void executeTimedOut(OI_DISPATCH_ARG*) {
    Transaction* t = g.executeWriteInProgress;
    if (!t) return;
    // The timer has already fired, so freeTransaction must not cancel it.
    t->timer = 0;
    if (cb().transactionTimedOut) cb().transactionTimedOut(t->id);
    else OI_AssertCapture();
    executeComplete(t->id, LE_ATT_STATUS_TIMED_OUT, nullptr);
}

void executeWrite(LE_ATT_SERVER_SESSION* session, const OI_BYTE* pdu, OI_UINT16 length) {
    OI_HCI_CONNECTION* c = session->connection;
    if (length != 2) {
        sendError(c, 0x18, 0, 0x04);
        return;
    }
    if (!cb().executeWrite) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "No callback provided to handle Execute Writes");
        sendError(c, 0x18, 0, 0x06);
        return;
    }
    if (g.executeWriteInProgress) {
        // Every link's requests stall while one runs: none can reach here.
        OI_AssertCapture();
        return;
    }
    Transaction* t = newTransaction(session, Kind::Execute, pdu, length, false);
    if (!t) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to backup Execute Write Request");
        sendError(c, 0x18, 0, 0x11);
        return;
    }
    OI_DISPATCH_ARG arg;
    OI_UINT32 id = t->id;
    Dispatch_SetArg(arg, id);
    // Started before the application is told, so a failure here can still be refused without any
    // write having been carried out.
    OI_STATUS s = OI_Dispatch_RegisterTimedFunc(executeTimedOut, &arg, LE_ATT_TRANSACTION_TICKS, &t->timer);
    if (s != OI_OK) {
        t->timer = 0;
        OI_LOG_ERROR(OI_MODULE_ATT_GATT, s, "Failed to create dispatch timer for execute write with result %!", s);
        freeTransaction(t);
        sendError(c, 0x18, 0, 0x11);
        return;
    }
    ++g.nextId;
    // Must be set before the callback runs: the application may call executeComplete from within
    // it, and that call looks here. The transaction may therefore be gone when the callback
    // returns.
    g.executeWriteInProgress = t;
    // Any nonzero flags byte means write the queued parts, and 0 means cancel them.
    cb().executeWrite(t->id, session, pdu[1] != 0 ? 1 : 0, executeComplete);
}

void timedOut(OI_DISPATCH_ARG* arg) {
    // Ends a stored read, find or write whose attribute did not answer in time. The later
    // completion then finds no such id and is ignored.
    const OI_UINT32 id = Dispatch_GetArg(arg, OI_UINT32);
    Transaction* t = findTransaction(id);
    if (!t) return;
    // Already fired, so there is nothing left to cancel when the transaction is freed.
    t->timer = 0;
    if (cb().transactionTimedOut) cb().transactionTimedOut(id);
    else OI_AssertCapture();
    if (t->kind == Kind::Read) {
        // As any failed read ends: a by-type list sends the entries it already has.
        finishRead(t, LE_ATT_STATUS_TIMED_OUT);
        return;
    }
    const OI_UINT8 op = opcodeOf(t);
    // A Find By Type Value error names the start of the range, as its other errors do, not the
    // handle reached.
    const OI_UINT16 handle = t->kind == Kind::FindByTypeValue ? get16(t->requestCopy + 1) : t->currentHandle;
    sendError(t->session->connection, op, handle, LE_ATT_STATUS_TIMED_OUT);
    finishTransaction(t);
}

// ---- Handlers -------------------------------------------------------------------------------

bool rangeOk(OI_HCI_CONNECTION* c, OI_UINT8 op, OI_UINT16 start, OI_UINT16 end, const char* name) {
    // Handle 0 is never valid in ATT. On false the error has already been sent, so the caller just
    // returns.
    if (start != 0 && start <= end) return true;
    OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid handle(s) (0x%04x, 0x%04x) for %s", start, end, name);
    sendError(c, op, start, 0x01);
    return false;
}

// Settles the MTU as the smaller of both sides' values. A client offering 185 against a desired
// 247 gives 185.
void exchangeMtu(LE_ATT_SERVER_SESSION* s, const OI_BYTE* pdu, OI_UINT16 length) {
    OI_HCI_CONNECTION* c = s->connection;
    if (length != 3) {
        sendError(c, 0x02, 0, 0x04);
        return;
    }
    const OI_UINT16 client = get16(pdu + 1);
    if (client < LE_ATT_DEFAULT_MTU) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid requested MTU %d", client);
        sendError(c, 0x02, 0, 0x11);
        return;
    }
    // An override replaces the value calculated for the link, but both are held between the
    // default and the maximum.
    OI_UINT16 desired = LE_ATT_GetMtuOverride() ? LE_ATT_GetMtuOverride() : LE_ATT_CalculateMtu(c);
    desired = static_cast<OI_UINT16>(OI_MAX(OI_MIN(desired, LE_ATT_MAX_MTU), LE_ATT_DEFAULT_MTU));
    const OI_UINT16 mtu = OI_MIN(client, desired);
    if (s->mtu != LE_ATT_DEFAULT_MTU && s->mtu != mtu)
        OI_DBGPRINT(OI_MODULE_ATT_GATT, "The negotiated MTU is different from a previously negotiated one: %u != %u",
                    s->mtu, mtu);
    OI_DBGPRINT(OI_MODULE_ATT_GATT, "MTU response: desiredMTU %d, remoteMTU %d", desired, client);
    OI_BYTE rsp[3] = {0x03, 0, 0};
    put16(rsp + 1, mtu);
    if (send(c, rsp, sizeof rsp) != OI_OK) {
        sendError(c, 0x02, 0, 0x11);
        return;
    }
    // Changed only once the response has gone out; after a failed send both sides stay with the
    // old value.
    s->mtu = mtu;
    // The MTU belongs to the link, so the client role on the same link is given it too.
    const OI_UINT16 client_session = LE_GATT_CreateSession(c);
    if (client_session) LE_GATT_SetMtu(client_session, mtu);
    if (cb().mtuChanged) cb().mtuChanged(s, mtu);
}

// Lists handles with their types straight from the database. It reads no values and so never
// waits, which is why it needs no Transaction.
void findInformation(LE_ATT_SERVER_SESSION* s, const OI_BYTE* pdu, OI_UINT16 length) {
    OI_HCI_CONNECTION* c = s->connection;
    if (length < 5) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Could not unpack Find Information Request");
        sendError(c, 0x04, 0, 0x04);
        return;
    }
    const OI_UINT16 start = get16(pdu + 1), end = get16(pdu + 3);
    if (!rangeOk(c, 0x04, start, end, "Find Information Request")) return;
    const OI_UINT16 mtu = s->mtu < LE_ATT_DEFAULT_MTU ? LE_ATT_DEFAULT_MTU : s->mtu;
    auto* rsp = static_cast<OI_BYTE*>(OI_Malloc(mtu));
    if (!rsp) {
        sendError(c, 0x04, start, 0x11);
        return;
    }
    rsp[0] = 0x05;
    // Leaves room for the opcode and the format byte.
    OI_UINT16 used = 2;
    OI_UINT8 width = 0;
    for (OI_UINT32 h = start; h <= end && h < LE_GATT_DB_Count(); ++h) {
        const LE_GATT_ATTRIBUTE* a = LE_GATT_DB_AttributeAt(h);
        if (!a) continue;
        // The first attribute found sets the format for the response: 1 for 16-bit types, 2 for
        // 128-bit types. The two cannot be mixed, so the list stops at a type of the other width
        // and the client asks again from there.
        if (width == 0) {
            width = a->type.size == 2 ? 2 : 16;
            rsp[1] = width == 2 ? 1 : 2;
        }
        if ((a->type.size == 2 ? 2 : 16) != width || a->type.size == 4) break;
        // With an MTU of 23, five 16-bit entries of 4 bytes reach 22 and a sixth does not fit; of
        // the 18-byte entries only one does.
        if (used + 2 + width > mtu) break;
        put16(rsp + used, static_cast<OI_UINT16>(h));
        LE_GAP_UuidToBytes(rsp + used + 2, &a->type, 1);
        used = static_cast<OI_UINT16>(used + 2 + width);
    }
    if (width == 0) sendError(c, 0x04, start, 0x0A);
    else if (send(c, rsp, used) != OI_OK) sendError(c, 0x04, start, 0x11);
    OI_Free(rsp);
}

// Checks the request and starts the walk. The response begins with the opcode alone, which
// finishFindByTypeValue later takes as nothing found.
void findByTypeValue(LE_ATT_SERVER_SESSION* s, const OI_BYTE* pdu, OI_UINT16 length) {
    OI_HCI_CONNECTION* c = s->connection;
    if (length < 7) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Could not unpack Find By Type Value Request");
        sendError(c, 0x06, 0, 0x04);
        return;
    }
    const OI_UINT16 start = get16(pdu + 1), end = get16(pdu + 3);
    if (!rangeOk(c, 0x06, start, end, "Find By Type Value Request")) return;
    Transaction* t = newTransaction(s, Kind::FindByTypeValue, pdu, length, true);
    if (!t) {
        sendError(c, 0x06, start, 0x11);
        return;
    }
    t->response[0] = 0x07;
    t->responseLength = 1;
    const OI_UINT8 r = findByTypeValueFrom(t, start);
    if (r == LE_ATT_STATUS_PENDING) {
        if (!store(t)) freeTransaction(t);
        return;
    }
    // The walk could not get its value buffer, so nothing was searched, and 0x0A would wrongly
    // tell the client that there is no match.
    if (r == 0x11) {
        sendError(c, 0x06, start, 0x11);
        freeTransaction(t);
        return;
    }
    finishFindByTypeValue(t);
}

// Serves both by-type requests; the opcode decides on the group check and on the layout of the
// entries.
void readByType(LE_ATT_SERVER_SESSION* s, const OI_BYTE* pdu, OI_UINT16 length) {
    OI_HCI_CONNECTION* c = s->connection;
    const OI_UINT8 op = pdu[0];
    const char* name = op == 0x08 ? "Type" : "Group Type";
    // Opcode and two handles are 5 bytes, followed by a UUID of 2 or 16 bytes.
    if (length != 7 && length != 21) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Could not unpack Read By %s Request", name);
        sendError(c, op, 0, 0x04);
        return;
    }
    const OI_UINT16 start = get16(pdu + 1), end = get16(pdu + 3);
    if (start == 0 || start > end) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid handle(s) (0x%04x, 0x%04x) for Read By %s Request", start, end,
                          name);
        sendError(c, op, start, 0x01);
        return;
    }
    if (op == 0x10) {
        LE_UUID type{};
        LE_GAP_UuidFromBytes(&type, pdu + 5, static_cast<OI_UINT8>(length - 5), 1);
        OI_UINT8 grouping = 0;
        // The application decides which types form groups. Without its callback only the primary
        // and secondary service types are accepted.
        if (cb().isGroupingType) {
            grouping = cb().isGroupingType(&type);
        } else {
            OI_AssertCapture();
            grouping = LE_GATT_IsUuid16(&type, 0x2800) || LE_GATT_IsUuid16(&type, 0x2801);
        }
        if (grouping != 1) {
            OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid grouping type 0x%x for Read By Group Type Request",
                              type.size == 2 ? type.value.uuid32 : 0);
            sendError(c, op, start, 0x10);
            return;
        }
    }
    Transaction* t = newTransaction(s, Kind::Read, pdu, length, true);
    if (!t) {
        sendError(c, op, start, 0x11);
        return;
    }
    // The response opcode is the request's plus one: 0x08 gives 0x09 and 0x10 gives 0x11.
    t->response[0] = static_cast<OI_BYTE>(op + 1);
    // The entry length, filled in by appendValue with the first entry.
    t->response[1] = 0;
    t->responseLength = 2;
    t->currentHandle = start;
    settleRead(t, readLoop(t, start, end, 0));
}

// Plain and blob reads of one handle. The offset goes to the attribute's read function, which
// returns the value from there on; the bytes are not shifted again here.
void read(LE_ATT_SERVER_SESSION* s, const OI_BYTE* pdu, OI_UINT16 length) {
    OI_HCI_CONNECTION* c = s->connection;
    const OI_UINT8 op = pdu[0];
    const bool blob = op == 0x0C;
    if (length != (blob ? 5 : 3)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Could not unpack %s Request", blob ? "Read Blob" : "Read");
        sendError(c, op, 0, 0x04);
        return;
    }
    const OI_UINT16 handle = get16(pdu + 1);
    const OI_UINT16 offset = blob ? get16(pdu + 3) : 0;
    // An offset equal to the maximum passes here and is left to the attribute to judge.
    if (offset > LE_ATT_MAX_VALUE) {
        sendError(c, op, handle, 0x07);
        return;
    }
    Transaction* t = newTransaction(s, Kind::Read, pdu, length, true);
    if (!t) {
        sendError(c, op, handle, 0x11);
        return;
    }
    t->response[0] = static_cast<OI_BYTE>(op + 1);
    t->responseLength = 1;
    t->currentHandle = handle;
    settleRead(t, readLoop(t, handle, handle, offset));
}

void readMultiple(LE_ATT_SERVER_SESSION* s, const OI_BYTE* pdu, OI_UINT16 length) {
    OI_HCI_CONNECTION* c = s->connection;
    // An odd length of at least 5 means the opcode and two or more complete handles.
    if (length < 5 || !(length & 1)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Could not unpack Read Multiple Request");
        sendError(c, 0x0E, 0, 0x04);
        return;
    }
    // All handles are checked before any is read, so one bad handle refuses the request before a
    // read function runs. For a 5-byte request i takes the values 1 and 3.
    for (OI_UINT16 i = 1; i + 1 < length; i = static_cast<OI_UINT16>(i + 2)) {
        const OI_UINT16 h = get16(pdu + i);
        const LE_GATT_ATTRIBUTE* a = LE_GATT_DB_AttributeAt(h);
        if (!a) {
            OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Handle 0x%04x is invalid!", h);
            sendError(c, 0x0E, h, 0x01);
            return;
        }
        const OI_UINT8 p = permission(c, a->permissions, true);
        if (p) {
            OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Handle 0x%04x does not have read permissions!", h);
            sendError(c, 0x0E, h, p);
            return;
        }
    }
    Transaction* t = newTransaction(s, Kind::Read, pdu, length, true);
    if (!t) {
        sendError(c, 0x0E, get16(pdu + 1), 0x11);
        return;
    }
    t->response[0] = 0x0F;
    t->responseLength = 1;
    settleRead(t, readMultipleFrom(t, 0));
}

// Checks the form of the three kinds of write and leaves the attribute work to writeWorker. For a
// command every failure is silent, since a command gets no response.
void write(LE_ATT_SERVER_SESSION* s, const OI_BYTE* pdu, OI_UINT16 length) {
    OI_HCI_CONNECTION* c = s->connection;
    const OI_UINT8 op = pdu[0];
    const bool command = op == 0x52, prepare = op == 0x16;
    const char* name = prepare ? "Prepare Write Request" : (command ? "Write Command" : "Write Request");
    // The shortest accepted forms, 5 bytes for a Prepare Write and 3 for the others, carry an
    // empty value. This also keeps the length subtractions further on from wrapping.
    if (length <= (prepare ? 4 : 2)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Could not unpack %s", name);
        if (!command) sendError(c, op, 0, 0x04);
        return;
    }
    const OI_UINT16 handle = get16(pdu + 1);
    if (handle == 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid handle (0x%04x) for %s", handle, name);
        if (!command) sendError(c, op, 0, 0x01);
        return;
    }
    if (prepare) {
        const OI_UINT16 mtu = s->mtu < LE_ATT_DEFAULT_MTU ? LE_ATT_DEFAULT_MTU : s->mtu;
        const OI_UINT16 valueLength = static_cast<OI_UINT16>(length - 5);
        const OI_UINT32 offset = get16(pdu + 3);
        if (valueLength > mtu - 5) {
            OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT,
                              "Prepare Write sent with ValueLength=%d which is larger than allowed (ATT_MTU-5=%d)",
                              valueLength, mtu - 5);
            sendError(c, op, handle, 0x0D);
            return;
        }
        // No attribute value is longer than 512 bytes: a part beyond it is refused at once.
        if (offset > LE_ATT_MAX_PREPARED_END) {
            sendError(c, op, handle, 0x07);
            return;
        }
        // The part starts within the limit but would run past it, so the length is refused rather
        // than the offset.
        if (offset + valueLength > LE_ATT_MAX_PREPARED_END) {
            sendError(c, op, handle, 0x0D);
            return;
        }
    }
    Transaction* t = newTransaction(s, Kind::Write, pdu, length, false);
    if (!t) {
        if (!command) sendError(c, op, handle, 0x11);
        return;
    }
    writeWorker(t);
}

// Needs a session and a nonempty PDU, which LE_ATT_ServerIntake has made sure of.
void dispatch(LE_ATT_SERVER_SESSION* s, const OI_BYTE* pdu, OI_UINT16 length) {
    switch (pdu[0]) {
        case 0x02: exchangeMtu(s, pdu, length); break;
        case 0x04: findInformation(s, pdu, length); break;
        case 0x06: findByTypeValue(s, pdu, length); break;
        case 0x08:
        case 0x10: readByType(s, pdu, length); break;
        case 0x0A:
        case 0x0C: read(s, pdu, length); break;
        case 0x0E: readMultiple(s, pdu, length); break;
        case 0x12:
        case 0x16:
        case 0x52: write(s, pdu, length); break;
        case 0x18: executeWrite(s, pdu, length); break;
        default:
            // Commands (Signed Write Command among them) go unanswered; a request the server
            // does not support names no handle (Vol 3 Part F 3.4.1.1).
            if (!(pdu[0] & 0x40)) sendError(s->connection, pdu[0], 0, 0x06);
            break;
    }
}

// ---- Stalled requests -----------------------------------------------------------------------

void stall(OI_HCI_CONNECTION* c, const OI_BYTE* pdu, OI_UINT16 length) {
    // One held request per link is enough, since a client waits for its answer before sending
    // another. A second one is dropped.
    for (StallEntry* e = g.stallQueue; e; e = e->next) {
        if (e->connection == c) {
            OI_DBGPRINT(OI_MODULE_ATT_GATT, "Ignoring request as connection 0x%x already has one in the stall queue",
                        c->lmHandle);
            return;
        }
    }
    auto* copy = static_cast<OI_BYTE*>(OI_Malloc(length));
    if (!copy) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to backup stalled request");
        return;
    }
    auto* e = static_cast<StallEntry*>(OI_Calloc(sizeof(StallEntry)));
    if (!e) {
        OI_Free(copy);
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to add new request to stall queue");
        return;
    }
    std::memcpy(copy, pdu, length);
    e->connection = c;
    e->pdu = copy;
    e->length = length;
    // Added at the end, so links are served in the order in which their requests came.
    StallEntry** tail = &g.stallQueue;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
    ++g.stallCount;
}

// Takes the entries of the connection (or all) out of the queue, in order.
StallEntry* takeStalled(const OI_HCI_CONNECTION* c, bool all) {
    // Ownership of the entries passes to the caller, which replays or frees them.
    StallEntry* taken = nullptr;
    StallEntry** takenTail = &taken;
    for (StallEntry** at = &g.stallQueue; *at;) {
        StallEntry* e = *at;
        if (!all && e->connection != c) {
            // Advances only past entries that stay. After an unlink, the same pointer already
            // refers to the following entry.
            at = &e->next;
            continue;
        }
        *at = e->next;
        e->next = nullptr;
        *takenTail = e;
        takenTail = &e->next;
        --g.stallCount;
    }
    return taken;
}

void freeEntries(StallEntry* e) {
    while (e) {
        // Read before the entry is freed.
        StallEntry* next = e->next;
        OI_Free(e->pdu);
        OI_Free(e);
        e = next;
    }
}

// Sends held requests through the intake again, for one link or for all. They may be answered, go
// pending, or start another Execute Write.
void replay(const OI_HCI_CONNECTION* c, bool all) {
    if (g.executeWriteInProgress) return;
    // Taken out first, so a request that the intake stalls again joins the real queue and is not
    // met twice in this loop.
    StallEntry* list = takeStalled(c, all);
    while (list) {
        if (g.executeWriteInProgress) {
            // The rest waits for this Execute Write, ahead of what stalled since.
            StallEntry* last = list;
            OI_UINT16 n = 1;
            while (last->next) {
                last = last->next;
                ++n;
            }
            // If A, B and C were held and A was an Execute Write, B and C go back ahead of a D
            // that stalled meanwhile, and the count rises by two.
            last->next = g.stallQueue;
            g.stallQueue = list;
            g.stallCount = static_cast<OI_UINT16>(g.stallCount + n);
            return;
        }
        StallEntry* e = list;
        list = e->next;
        // The intake copies what it needs to keep, so the entry can be freed right after.
        LE_ATT_ServerIntake(e->connection, e->pdu, e->length);
        OI_Free(e->pdu);
        OI_Free(e);
    }
}

// ---- Sessions -------------------------------------------------------------------------------

void sessionConnectionComplete(const OI_UINT8*, OI_HCI_CONNECTION* c, OI_STATUS status) {
    if (status != OI_OK) {
        // Only the reported link's requests end; a report without a record has none.
        if (c) freeEntries(takeStalled(c, false));
        return;
    }
    // A repeated report for a link that already has a session creates no second one, but still
    // lets its held requests run.
    if (!c || LE_ATT_FindServerSession(c)) {
        if (c) replay(c, false);
        return;
    }
    auto* s = static_cast<LE_ATT_SERVER_SESSION*>(OI_Calloc(sizeof(LE_ATT_SERVER_SESSION)));
    if (!s) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to allocate new DB session!");
        return;
    }
    s->connection = c;
    s->mtu = LE_ATT_DEFAULT_MTU;
    OI_Sar_SetMTU(c);
    LE_ATT_SERVER_SESSION** tail = &g.sessions;
    LE_ATT_SERVER_SESSION* prev = nullptr;
    while (*tail) {
        prev = *tail;
        tail = &(*tail)->next;
    }
    // The back link lets the disconnection unlink the session without a walk.
    s->prev = prev;
    *tail = s;
    // Requests can arrive before this callback. They are replayed only now, because without a
    // listed session the intake would stall them again.
    replay(c, false);
}

// Ends everything that refers to the link, and frees the session last because transactions and
// callbacks still point at it.
void sessionDisconnectionComplete(OI_HCI_CONNECTION* c, OI_STATUS) {
    for (Transaction* t = g.transactions; t; t = t->next) {
        if (t->session->connection == c) {
            finishTransaction(t);
            // The loop must stop here, as t has just been freed. One is enough, since a link has
            // at most one stored transaction.
            break;
        }
    }
    LE_ATT_SERVER_SESSION* s = LE_ATT_FindServerSession(c);
    const bool executing = g.executeWriteInProgress && g.executeWriteInProgress->session->connection == c;
    if (!s) {
        OI_AssertCapture();
    } else {
        // Called while the session is still listed, so LE_ATT_IsServerSession accepts it during
        // the call.
        LE_GATT_DB_SessionEnding(s);
        // Flags of 0 cancel the parts this client had prepared, and the null completion shows that
        // no answer is expected.
        if (cb().executeWrite) cb().executeWrite(0, s, 0, nullptr);
        freeEntries(takeStalled(c, false));
        if (s->prev) s->prev->next = s->next;
        else g.sessions = s->next;
        if (s->next) s->next->prev = s->prev;
    }
    // The link's Execute Write ends with it; every other link's held requests go on.
    if (executing) {
        Transaction* t = g.executeWriteInProgress;
        g.executeWriteInProgress = nullptr;
        freeTransaction(t);
    }
    OI_Free(s);
    // Comes after the session is unlinked and its own held requests are dropped, so only other
    // links' requests are replayed.
    if (executing) replay(nullptr, true);
}

const LE_GAP_CALLBACKS kSessionCallbacks = {sessionConnectionComplete, sessionDisconnectionComplete, nullptr, nullptr,
                                            nullptr};

}  // namespace

// Entry point for received requests and commands, also used by replay(). It drops, stalls or
// dispatches the PDU, and keeps no pointer to it after returning.
void LE_ATT_ServerIntake(OI_HCI_CONNECTION* c, const OI_BYTE* pdu, OI_UINT16 length) {
    if (!OI_HCI_IsLeConnection(c) || !pdu || length == 0) return;
    if (!LE_GATT_DB_IsInitialized()) {
        OI_DBGPRINT(OI_MODULE_ATT_GATT, "Ignoring request as ATT database is not initialized!");
        return;
    }
    const OI_UINT8 op = pdu[0];
    // Write Command and Signed Write Command. They expect no response, so they may pass while a
    // request of the link is pending.
    const bool command = op == 0x52 || op == 0xD2;
    if (!command && pendingOn(c)) {
        OI_DBGPRINT(OI_MODULE_ATT_GATT, "Ignoring request [%@] as connection 0x%x is already pending transaction %d",
                    pdu, OI_MIN(length, 8), c->lmHandle, g.nextId);
        return;
    }
    LE_ATT_SERVER_SESSION* s = LE_ATT_FindServerSession(c);
    // A request is held until the link has a session and no Execute Write runs; a command is
    // dropped, as ATT does not promise its delivery.
    if (!s || g.executeWriteInProgress) {
        if (!command) stall(c, pdu, length);
        return;
    }
    dispatch(s, pdu, length);
}

LE_ATT_SERVER_SESSION* LE_ATT_FindServerSession(const OI_HCI_CONNECTION* c) {
    for (LE_ATT_SERVER_SESSION* s = g.sessions; s; s = s->next)
        if (s->connection == c) return s;
    return nullptr;
}

// Looks for the address in the list without reading through it, so a pointer to a session that has
// ended can be tested.
OI_BOOL LE_ATT_IsServerSession(const LE_ATT_SERVER_SESSION* session) {
    if (!session) return FALSE;
    for (LE_ATT_SERVER_SESSION* s = g.sessions; s; s = s->next)
        if (s == session) return TRUE;
    return FALSE;
}

// Returns 0 for a session that is no longer listed.
OI_UINT16 LE_ATT_GetServerSessionMtu(const LE_ATT_SERVER_SESSION* session) {
    if (!LE_ATT_IsServerSession(session)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Couldn't find active session %p!", session);
        return 0;
    }
    return session->mtu;
}

void LE_ATT_ServerMtuExchangeStarted(LE_ATT_SERVER_SESSION* session) {
    if (LE_ATT_IsServerSession(session)) session->mtuExchangeInProgress = 1;
}

void LE_ATT_ServerMtuExchangeEnded(LE_ATT_SERVER_SESSION* session, OI_UINT16 mtu) {
    if (!LE_ATT_IsServerSession(session)) return;
    session->mtuExchangeInProgress = 0;
    // Flag and MTU are both updated before updateReady is called, so the callback already sees the
    // new state.
    session->mtu = mtu;
    if (cb().updateReady) cb().updateReady(session);
}

const LE_GAP_CALLBACKS* LE_ATT_ServerGapCallbacks(void) {
    return &kSessionCallbacks;
}

void LE_ATT_ServerClear(void) {
    // Timers stopped and records freed, so that nothing of the old database can fire later.
    while (g.transactions) finishTransaction(g.transactions);
    // Kept outside the transactions list, so the loop above does not reach it. It is freed without
    // a replay, as the held requests are discarded next.
    if (g.executeWriteInProgress) freeTransaction(g.executeWriteInProgress);
    freeEntries(g.stallQueue);
    while (g.sessions) {
        LE_ATT_SERVER_SESSION* s = g.sessions;
        g.sessions = s->next;
        if (s->indicationTimer) OI_Dispatch_CancelFunc(s->indicationTimer);
        OI_Free(s);
    }
    // Clears the pointers left over from the freed records and starts the ids again from 0.
    g = ServerState{};
}

// Counts requests still waiting for an answer from the application; the Execute Write is added
// because it is kept apart from the list.
OI_UINT16 LE_ATT_ServerTransactionCount(void) {
    return static_cast<OI_UINT16>(g.transactionCount + (g.executeWriteInProgress ? 1 : 0));
}

OI_UINT16 LE_ATT_ServerStalledCount(void) {
    return g.stallCount;
}

// Only zeroes the state. LE_ATT_ServerClear is the one that stops timers and frees the records.
void LE_ATT_ServerResetAll(void) {
    g = ServerState{};
}
