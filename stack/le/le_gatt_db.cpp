#include "stack/le/le_gatt_db.h"

#include <cstring>

#include "stack/le/le_att.h"
#include "stack/le/le_att_server.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

enum : OI_UINT8 { kFree = 0, kReserved = 1, kUsed = 2, kRemoved = 3 };

// Ticks an indication waits for its confirmation.
constexpr OI_INTERVAL kIndicationTicks = 300;

struct Entry {
    OI_UINT8 state;
    LE_GATT_ATTRIBUTE* attribute;
};

struct DbState {
    OI_BOOL initialized;
    Entry* table;
    OI_UINT16 count;
    OI_UINT8 canSendUpdate;
    LE_GATT_SERVER_CALLBACKS callbacks;
} g;

bool uuidWidthOk(const LE_UUID* u) {
    return u && (u->size == 2 || u->size == 16);
}

OI_UINT16 uuidBytes(OI_BYTE* out, const LE_UUID* u) {
    LE_GAP_UuidToBytes(out, u, 1);
    return u->size;
}

void put16(OI_BYTE* p, OI_UINT16 v) {
    p[0] = static_cast<OI_BYTE>(v);
    p[1] = static_cast<OI_BYTE>(v >> 8);
}

LE_UUID uuid16(OI_UINT16 v) {
    LE_UUID u{};
    u.size = 2;
    u.value.uuid32 = v;
    return u;
}

OI_UINT8 builtinRead(LE_GATT_ATTRIBUTE* a, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 size, OI_UINT16* length,
                     OI_UINT32, LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
    OI_BYTE value[20];
    const OI_BYTE* data = value;
    OI_UINT16 n = 0;
    if (LE_GATT_IsUuid16(&a->type, 0x2800) || LE_GATT_IsUuid16(&a->type, 0x2801)) {
        n = uuidBytes(value, &a->value.service);
    } else if (LE_GATT_IsUuid16(&a->type, 0x2802)) {
        put16(value, a->value.include.startHandle);
        put16(value + 2, a->value.include.endHandle);
        n = 4;
        if (a->value.include.uuid.size == 2) n = static_cast<OI_UINT16>(n + uuidBytes(value + 4, &a->value.include.uuid));
    } else if (LE_GATT_IsUuid16(&a->type, 0x2803)) {
        value[0] = a->value.characteristic.properties;
        put16(value + 1, a->value.characteristic.valueHandle);
        n = static_cast<OI_UINT16>(3 + uuidBytes(value + 3, &a->value.characteristic.uuid));
    } else if (LE_GATT_IsUuid16(&a->type, 0x2900)) {
        put16(value, a->value.extendedProperties);
        n = 2;
    } else if (LE_GATT_IsUuid16(&a->type, 0x2904)) {
        value[0] = a->value.presentation.format;
        value[1] = a->value.presentation.exponent;
        put16(value + 2, a->value.presentation.unit);
        value[4] = a->value.presentation.nameSpace;
        put16(value + 5, a->value.presentation.description);
        n = 7;
    } else {
        data = a->value.bytes.data;
        n = data ? a->value.bytes.length : 0;
    }
    if (offset > n) return 0x07;
    const OI_UINT16 take = static_cast<OI_UINT16>(OI_MIN(static_cast<OI_UINT16>(n - offset), size));
    if (take) std::memcpy(buffer, data + offset, take);
    *length = take;
    return 0;
}

// Handles h .. h + extra, all free, within the limit and the table.
bool runFits(OI_UINT32 h, OI_UINT32 extra, OI_UINT32 limit) {
    for (OI_UINT32 k = h; k <= h + extra; ++k)
        if (k > limit || k >= g.count || g.table[k].state != kFree) return false;
    return true;
}

bool grow(OI_UINT32 by) {
    const OI_UINT32 size = g.count + by;
    if (size > 0xFFFFu) return false;  // handles are 16-bit
    auto* table = static_cast<Entry*>(OI_Calloc(sizeof(Entry) * size));
    if (!table) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to allocate new handle map of size %d", size);
        return false;
    }
    if (g.table) std::memcpy(table, g.table, sizeof(Entry) * g.count);
    OI_Free(g.table);
    g.table = table;
    g.count = static_cast<OI_UINT16>(size);
    return true;
}

// The first handle of extra + 1 free handles inside parent (0: top level), or 0.
OI_UINT16 findRange(OI_UINT16 parent, OI_UINT16 extra) {
    OI_UINT32 limit = 0xFFFF;
    if (parent) {
        LE_GATT_ATTRIBUTE* p = LE_GATT_DB_AttributeAt(parent);
        if (!p) return 0;
        limit = p->endHandle;
    }
    OI_UINT32 h = static_cast<OI_UINT32>(parent) + 1;
    while (h <= limit && h < g.count) {
        const Entry& e = g.table[h];
        if (e.state == kUsed && e.attribute) {
            h = static_cast<OI_UINT32>(e.attribute->endHandle) + 1;
        } else if (e.state != kFree) {
            ++h;
        } else if (runFits(h, extra, limit)) {
            return static_cast<OI_UINT16>(h);
        } else {
            while (h < g.count && h <= limit && g.table[h].state == kFree) ++h;
        }
    }
    if (parent) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "No room for %d attributes in group [0x%04x -> 0x%04x]", extra + 1,
                          parent, limit);
        return 0;
    }
    const OI_UINT16 first = g.count;
    if (!grow(static_cast<OI_UINT32>(extra) + 1)) return 0;
    return first;
}

OI_STATUS registerAttribute(LE_GATT_ATTRIBUTE* a, OI_UINT16 parent, OI_UINT16 extra) {
    if (!g.table) return LE_ATT_REG_ATRB_INVALID_HANDLE_ERROR;
    if (extra > LE_GATT_MAX_EXTRA_HANDLES) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Number of requested handles (%d) exceeds maximum allowed (%d)", extra,
                          LE_GATT_MAX_EXTRA_HANDLES);
        return LE_ATT_REG_ATRB_MAX_HANDLE_ERROR;
    }
    const OI_UINT16 h = findRange(parent, extra);
    if (!h) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Can't add attribute to parent handle 0x%04x, with 0x%04x extra handles",
                          parent, extra);
        return LE_ATT_REG_ATRB_INVALID_HANDLE_ERROR;
    }
    if (!a->read) OI_AssertCapture();
    g.table[h].state = kUsed;
    g.table[h].attribute = a;
    a->handle = h;
    a->endHandle = static_cast<OI_UINT16>(h + extra);
    return OI_OK;
}

void removeGroup(OI_UINT16 h) {
    if (h == 0 || h >= g.count || g.table[h].state != kUsed || !g.table[h].attribute) return;
    const OI_UINT32 end = OI_MIN(static_cast<OI_UINT32>(g.table[h].attribute->endHandle),
                                 static_cast<OI_UINT32>(g.count) - 1);
    for (OI_UINT32 k = h; k <= end; ++k) {
        g.table[k].state = kRemoved;
        g.table[k].attribute = nullptr;
    }
    if (end == static_cast<OI_UINT32>(g.count) - 1) LE_GATT_DB_Compact();
}

void indicationTimeout(OI_DISPATCH_ARG* arg) {
    auto* session = Dispatch_GetArg(arg, LE_ATT_SERVER_SESSION*);
    if (!LE_ATT_IsServerSession(session)) return;
    session->indicationTimer = 0;
    OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Timed out waiting for indication response - disconnecting!");
    OI_UINT8 address[OI_LE_ADDR_SIZE], identity[OI_LE_ADDR_SIZE];
    if (LE_GAP_GetRemoteAddress(session->connection, address, identity) == OI_OK) LE_GAP_DisconnectAddress(address);
}

}  // namespace

OI_BOOL LE_GATT_IsUuid16(const LE_UUID* u, OI_UINT16 value) {
    const LE_UUID v = uuid16(value);
    return LE_GAP_UuidEqual(u, &v);
}

OI_STATUS LE_GATT_DB_Init(void) {
    auto* table = static_cast<Entry*>(OI_Calloc(sizeof(Entry)));
    if (!table) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to allocate zero-index handle!");
        return LE_ATT_INIT_FAIL;
    }
    OI_Free(g.table);
    g.table = table;
    g.table[0].state = kReserved;
    g.count = 1;
    LE_GAP_RegisterCallbacks(LE_ATT_ServerGapCallbacks());
    g.initialized = TRUE;
    g.canSendUpdate = 1;
    return OI_OK;
}

void LE_GATT_DB_Reset(void) {
    LE_GAP_UnregisterCallbacks(LE_ATT_ServerGapCallbacks());
    LE_ATT_ServerClear();
    g = DbState{};
}

OI_STATUS LE_GATT_DB_RegisterCallbacks(const LE_GATT_SERVER_CALLBACKS* t) {
    if (!t || g.callbacks.isGroupingType || g.callbacks.transactionTimedOut || g.callbacks.indicationDone ||
        g.callbacks.updateReady || !t->isGroupingType || !t->transactionTimedOut || !t->indicationDone ||
        !t->updateReady)
        return LE_ATT_DB_SET_CB_ERROR;
    g.callbacks = *t;
    return OI_OK;
}

OI_STATUS LE_GATT_DB_AddService(LE_GATT_ATTRIBUTE* a, OI_UINT8 isPrimary, const LE_UUID* service,
                                OI_UINT16 extraHandles) {
    if (!a) return OI_STATUS_INVALID_PARAMETERS;
    if (!uuidWidthOk(service)) return OI_STATUS_SPEC_VIOLATION;
    a->type = uuid16(isPrimary == 1 ? 0x2800 : 0x2801);
    a->read = builtinRead;
    a->write = nullptr;
    a->permissions = LE_GATT_PERM_READ;
    a->value.service = *service;
    return registerAttribute(a, 0, extraHandles);
}

OI_STATUS LE_GATT_DB_AddIncludedService(LE_GATT_ATTRIBUTE* a, OI_UINT16 serviceHandle,
                                        const LE_GATT_ATTRIBUTE* included) {
    if (!a || !included) return OI_STATUS_INVALID_PARAMETERS;
    if (!uuidWidthOk(&included->value.service)) return OI_STATUS_SPEC_VIOLATION;
    a->type = uuid16(0x2802);
    a->value.include.startHandle = included->handle;
    a->value.include.endHandle = included->endHandle;
    a->value.include.uuid = included->value.service;
    a->read = builtinRead;
    a->write = nullptr;
    a->permissions = LE_GATT_PERM_READ;
    return registerAttribute(a, serviceHandle, 0);
}

OI_STATUS LE_GATT_DB_AddCharacteristic(OI_UINT16 serviceHandle, LE_GATT_ATTRIBUTE* decl, OI_UINT8 properties,
                                       OI_UINT16 extraHandles, LE_GATT_ATTRIBUTE* valueAttribute,
                                       const LE_UUID* characteristic, LE_GATT_READ_FN read, LE_GATT_WRITE_FN write) {
    if (!decl || !valueAttribute) return OI_STATUS_INVALID_PARAMETERS;
    if (!uuidWidthOk(characteristic)) return OI_STATUS_SPEC_VIOLATION;
    if ((properties & LE_GATT_PROP_READ) && !read) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Get callback required since characteristic is readable");
        return LE_GATT_ADD_CHAR_CB_ERROR;
    }
    if ((properties & (LE_GATT_PROP_WRITE_NO_RESPONSE | LE_GATT_PROP_WRITE | LE_GATT_PROP_SIGNED_WRITE)) && !write) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Set callback required since characteristic is writable.");
        return LE_GATT_ADD_CHAR_PROPERTIES_ERROR;
    }
    decl->type = uuid16(0x2803);
    decl->read = builtinRead;
    decl->write = nullptr;
    decl->permissions = LE_GATT_PERM_READ;
    decl->value.characteristic.properties = properties;
    decl->value.characteristic.valueHandle = 0;
    decl->value.characteristic.uuid = *characteristic;
    if (registerAttribute(decl, serviceHandle, extraHandles) != OI_OK) return LE_GATT_DB_REGISTERATION_ERROR;
    valueAttribute->type = *characteristic;
    valueAttribute->read = read;
    valueAttribute->write = write;
    if (registerAttribute(valueAttribute, decl->handle, 0) != OI_OK) {
        removeGroup(decl->handle);
        return LE_GATT_DB_REGISTER_ATTRB_ERROR;
    }
    decl->value.characteristic.valueHandle = valueAttribute->handle;
    return OI_OK;
}

OI_STATUS LE_GATT_DB_AddDescriptor(LE_GATT_ATTRIBUTE* a, OI_UINT16 parentHandle, OI_UINT8 permissions,
                                   const LE_UUID* type, LE_GATT_READ_FN read, LE_GATT_WRITE_FN write) {
    if (!a) return OI_STATUS_INVALID_PARAMETERS;
    if (!uuidWidthOk(type)) return OI_STATUS_SPEC_VIOLATION;
    a->type = *type;
    if (LE_GATT_IsUuid16(type, 0x2900) || LE_GATT_IsUuid16(type, 0x2904)) {
        a->permissions = LE_GATT_PERM_READ;
        a->read = builtinRead;
        a->write = nullptr;
    } else if (LE_GATT_IsUuid16(type, 0x2901)) {
        a->permissions = permissions;
        a->read = builtinRead;
        a->write = write;
    } else if (LE_GATT_IsUuid16(type, 0x2902) || LE_GATT_IsUuid16(type, 0x2903)) {
        a->permissions = static_cast<OI_UINT8>(permissions | LE_GATT_PERM_READ | LE_GATT_PERM_WRITE);
        a->read = read;
        a->write = write;
    } else {
        a->permissions = LE_GATT_PERM_READ;
        a->read = builtinRead;
        a->write = write;
    }
    return registerAttribute(a, parentHandle, 0);
}

void LE_GATT_DB_RemoveService(const OI_UINT16* handle) {
    if (!handle) {
        OI_AssertCapture();
        return;
    }
    removeGroup(*handle);
}

OI_BOOL LE_GATT_DB_IsFragmented(void) {
    if (g.count <= 255) return FALSE;
    bool hole = false;
    for (OI_UINT32 h = 0; h < g.count; ++h) {
        const OI_UINT8 s = g.table[h].state;
        if (s == kFree || s == kRemoved) hole = true;
        else if (s == kUsed && hole) return TRUE;
    }
    return FALSE;
}

void LE_GATT_DB_Compact(void) {
    if (!g.table || g.count == 0) return;
    OI_UINT32 last = 0;
    for (OI_UINT32 h = g.count; h-- > 0;) {
        if (g.table[h].state != kFree && g.table[h].state != kRemoved) {
            last = h;
            break;
        }
    }
    if (last + 1 >= g.count) return;
    auto* table = static_cast<Entry*>(OI_Malloc(sizeof(Entry) * (last + 1)));
    if (!table) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to allocate new handle map of size %d", last + 1);
        return;
    }
    std::memcpy(table, g.table, sizeof(Entry) * (last + 1));
    OI_Free(g.table);
    g.table = table;
    g.count = static_cast<OI_UINT16>(last + 1);
    for (OI_UINT32 h = 0; h <= last; ++h) {
        LE_GATT_ATTRIBUTE* a = g.table[h].state == kUsed ? g.table[h].attribute : nullptr;
        if (a && a->endHandle > last) a->endHandle = static_cast<OI_UINT16>(last);
    }
}

OI_STATUS LE_GATT_SendCharValUpdate(LE_ATT_SERVER_SESSION* session, const LE_GATT_ATTRIBUTE* decl,
                                    OI_UINT8 isNotification, const OI_BYTE* value, OI_UINT16 length) {
    if (!decl || !LE_GATT_IsUuid16(&decl->type, 0x2803)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Attribute handle 0x%x is not a characteristic!", decl ? decl->handle : 0);
        return LE_GATT_SENDCHAR_UPDATE_UUID_ERROR;
    }
    const OI_UINT8 properties = decl->value.characteristic.properties;
    if (isNotification == 1 && !(properties & LE_GATT_PROP_NOTIFY)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Can't send notification to characteristic without notify property!");
        return LE_GATT_SENDCHAR_NOTIFY_ERROR;
    }
    if (isNotification != 1 && !(properties & LE_GATT_PROP_INDICATE)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Can't send indication to characteristic without indicate property!");
        return LE_GATT_SENDCHAR_INDICATE_ERROR;
    }
    if (!LE_ATT_IsServerSession(session)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Couldn't find active session %p!", session);
        return LE_ATT_SEND_CHAR_VAL_UPDATE_ERROR;
    }
    if (!g.canSendUpdate) return OI_STATUS_WRITE_IN_PROGRESS;
    if (session->mtuExchangeInProgress) return OI_STATUS_SPEC_VIOLATION;
    if (!value) length = 0;
    const OI_UINT16 mtu = session->mtu < LE_ATT_DEFAULT_MTU ? LE_ATT_DEFAULT_MTU : session->mtu;
    const OI_UINT16 take = OI_MIN(length, static_cast<OI_UINT16>(mtu - 3));
    auto* pdu = static_cast<OI_BYTE*>(OI_Malloc(mtu));
    if (!pdu) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to allocate memory for update");
        return LE_ATT_SEND_CHAR_VAL_UPDATE_ALLOC_ERROR;
    }
    pdu[0] = isNotification == 1 ? 0x1B : 0x1D;
    put16(pdu + 1, decl->value.characteristic.valueHandle);
    if (take) std::memcpy(pdu + 3, value, take);
    if (isNotification != 1 && session->indicationTimer) {
        OI_AssertCapture();
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Session 0x%x already has an outstanding indication!", session);
        OI_Free(pdu);
        return LE_ATT_SEND_CHAR_VAL_UPDATE_SESS_ERROR;
    }
    OI_UINT8 ready = 0;
    OI_STATUS s = LE_ATT_SendBytes(session->connection, pdu, static_cast<OI_UINT16>(3 + take), 1, &ready);
    OI_Free(pdu);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_ATT_GATT, s, "Failed to send %s for session 0x%x with result %!",
                     isNotification == 1 ? "notification" : "indication", session, s);
        return s;
    }
    g.canSendUpdate = ready;
    if (isNotification != 1) {
        OI_DISPATCH_ARG arg;
        Dispatch_SetArg(arg, session);
        OI_Dispatch_RegisterTimedFunc(indicationTimeout, &arg, kIndicationTicks, &session->indicationTimer);
    }
    return OI_OK;
}

OI_BOOL LE_GATT_DB_IsInitialized(void) {
    return g.initialized;
}

OI_UINT16 LE_GATT_DB_Count(void) {
    return g.count;
}

LE_GATT_ATTRIBUTE* LE_GATT_DB_AttributeAt(OI_UINT32 handle) {
    if (!g.table || handle == 0 || handle >= g.count || g.table[handle].state != kUsed) return nullptr;
    return g.table[handle].attribute;
}

const LE_GATT_SERVER_CALLBACKS* LE_GATT_DB_Callbacks(void) {
    return &g.callbacks;
}

void LE_GATT_DB_IndicationConfirmed(OI_HCI_CONNECTION* connection) {
    LE_ATT_SERVER_SESSION* session = LE_ATT_FindServerSession(connection);
    if (!session) return;
    if (!session->indicationTimer) {
        OI_DBGPRINT(OI_MODULE_ATT_GATT, "Session 0x%x wasn't pending an indication confirmation", session);
        return;
    }
    OI_Dispatch_CancelFunc(session->indicationTimer);
    session->indicationTimer = 0;
    if (g.callbacks.indicationDone) g.callbacks.indicationDone(session);
}

void LE_GATT_DB_TransmitDrained(void) {
    g.canSendUpdate = 1;
    if (g.callbacks.updateReady) g.callbacks.updateReady(nullptr);
}

void LE_GATT_DB_SessionEnding(LE_ATT_SERVER_SESSION* session) {
    if (!session->indicationTimer) return;
    OI_Dispatch_CancelFunc(session->indicationTimer);
    session->indicationTimer = 0;
    if (g.callbacks.indicationDone) g.callbacks.indicationDone(session);
}

void LE_GATT_DB_ResetAll(void) {
    g = DbState{};
}
