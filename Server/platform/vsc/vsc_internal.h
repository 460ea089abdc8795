#pragma once

// What the layer shares with its families: the slot table's entry type, the families'
// templates and hooks, the put helpers and the result handlers.

#include "Server/platform/vsc/vsc.h"
#include "stack/hci/hci_expev.h"
#include "stack/runtime/debug.h"

#define VSC_LOG_ERROR(status, ...) OI_LOG_ERROR(OI_MODULE_VSC, (status), __VA_ARGS__)

// A builder stored untyped; each wrapper casts it back to its slot's own type.
typedef void (*BT_VSC_BUILDER)(void);

typedef struct {
    OI_UINT8 slot;
    BT_VSC_BUILDER builder;
} VscTemplateEntry;

typedef struct {
    const VscTemplateEntry* entries;
    OI_UINT16 count;
    OI_HCI_VENDOR_STATUS_HANDLER statusHandler;
    OI_HCI_VENDOR_MATCHER matcher;  // null: none installed
    void (*eventHandler)(OI_BYTE_STREAM* reader);
    // The family's private copies of the two callback tables.
    void (*setCallbacks)(const VscVendorEventCallbacks* callbacks);
    void (*setLayerCallbacks)(BT_VSC_TRANSPORT_SWITCH_CB transportSwitch);
    void (*reset)(void);
} VscFamily;

extern const VscFamily g_vscFamilyA;
extern const VscFamily g_vscFamilyB;

template <typename F>
BT_VSC_BUILDER VscBuilder(F f) {
    return reinterpret_cast<BT_VSC_BUILDER>(f);
}

// The active family's builder of a slot, null when it leaves the slot empty.
BT_VSC_BUILDER VscSlot(OI_UINT8 slot);

// Puts on the command writer: little-endian, each checked against the room left (a failed
// put reaches OI_AssertCapture and writes nothing).
void Vsc_PutU8(OI_BYTE_STREAM* s, OI_UINT8 v);
void Vsc_PutU16(OI_BYTE_STREAM* s, OI_UINT16 v);
void Vsc_PutU32(OI_BYTE_STREAM* s, OI_UINT32 v);
void Vsc_PutBytes(OI_BYTE_STREAM* s, const OI_BYTE* bytes, OI_UINT16 n);
void Vsc_PutFill(OI_BYTE_STREAM* s, OI_BYTE value, OI_UINT16 n);
// A BD_ADDR in reverse byte order.
void Vsc_PutAddress(OI_BYTE_STREAM* s, const BD_ADDR* a);
// Sends what was put, with the opcode whole (0xFC00 | ocf).
OI_STATUS Vsc_Send(OI_UINT16 opcode, OI_BYTE_STREAM* s, BT_VSC_CB cb, OI_HCI_CMD_PARSER handler);

// The result handlers (as the HCI layer's parsers of the vendor command's return parameters).
void Vsc_StatusHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* params);
void Vsc_ByteHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* params);
void Vsc_DataHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* params);
void Vsc_InstanceHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* params);
// Calls the completion callback (a caller that gave none is not called).
void Vsc_Complete(OI_HCI_CMD_CB cb, OI_STATUS status, const BT_VSC_RESULT* result);
// Answers at once: the callback with status 0 (and a byte), nothing sent.
OI_STATUS Vsc_AnswerAtOnce(BT_VSC_CB cb, OI_UINT8 byte);

// ---- building a command of fixed fields (both families) ----

// Opens the command writer; on failure its status is the builder's answer.
#define VSC_BEGIN(s)                           \
    OI_BYTE_STREAM s;                          \
    do {                                       \
        OI_STATUS c_ = BT_VSC_CreateCommand(&s); \
        if (c_ != OI_OK) return c_;            \
    } while (0)

namespace vsc {

inline void fill(OI_BYTE_STREAM* s, OI_UINT16 n) {
    Vsc_PutFill(s, 0xFF, n);
}

// The fields of a command, written in the order given: each by its own type, so that a value
// goes out as wide as the builder's parameter.
struct Fill {  // n 0xFF filler bytes
    OI_UINT16 n;
};
struct Zeros {  // n zero bytes
    OI_UINT16 n;
};
inline void put(OI_BYTE_STREAM* s, OI_UINT8 v) {
    Vsc_PutU8(s, v);
}
inline void put(OI_BYTE_STREAM* s, OI_UINT16 v) {
    Vsc_PutU16(s, v);
}
inline void put(OI_BYTE_STREAM* s, OI_UINT32 v) {
    Vsc_PutU32(s, v);
}
inline void put(OI_BYTE_STREAM* s, Fill f) {
    fill(s, f.n);
}
inline void put(OI_BYTE_STREAM* s, Zeros z) {
    Vsc_PutFill(s, 0, z.n);
}
inline void put(OI_BYTE_STREAM* s, const BD_ADDR* a) {
    Vsc_PutAddress(s, a);
}
struct Block {  // n bytes as they stand
    const OI_BYTE* p;
    OI_UINT16 n;
};
struct Reversed {  // n bytes, last first
    const OI_BYTE* p;
    OI_UINT16 n;
};
inline void put(OI_BYTE_STREAM* s, Block b) {
    Vsc_PutBytes(s, b.p, b.n);
}
inline void put(OI_BYTE_STREAM* s, Reversed b) {
    for (OI_UINT16 i = b.n; i > 0; --i) Vsc_PutU8(s, b.p[i - 1]);
}

// A command of fixed fields; `handler` reads its answer (its status alone by default).
template <typename... Fields>
OI_STATUS sendFieldsWith(OI_UINT16 opcode, OI_HCI_CMD_PARSER handler, BT_VSC_CB cb, Fields... fields) {
    VSC_BEGIN(s);
    (put(&s, fields), ...);
    return Vsc_Send(opcode, &s, cb, handler);
}
template <typename... Fields>
OI_STATUS sendFields(OI_UINT16 opcode, BT_VSC_CB cb, Fields... fields) {
    return sendFieldsWith(opcode, Vsc_StatusHandler, cb, fields...);
}

}  // namespace vsc
