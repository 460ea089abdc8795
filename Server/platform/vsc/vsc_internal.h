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
