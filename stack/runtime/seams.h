#pragma once

// Calls from the runtime into layers built on top of it. Each layer registers its functions
// when it initialises; a slot left empty does nothing, so the runtime works on its own.

#include "stack/runtime/debug.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// L2CAP transmit scheduler: asked by OI_StackUnlock while the lock is still held; the wake
// is issued after the lock is released.
typedef OI_BOOL (*OI_SEAM_TX_PENDING)(void);
typedef void (*OI_SEAM_WAKE_TX_LOOP)(void);
void OI_Seam_SetTxLoop(OI_SEAM_TX_PENDING pending, OI_SEAM_WAKE_TX_LOOP wake);

// The layer dumps of the internal-build stack dump, run in this order.
typedef enum {
    OI_DUMP_LE_GAP = 0,
    OI_DUMP_CL,
    OI_DUMP_TS,
    OI_DUMP_SECMGR,
    OI_DUMP_L2CAP_QUEUES,
    OI_DUMP_L2CAP_CHANNELS,
    OI_DUMP_DEVMGR,
    OI_DUMP_HCI_CMD_QUEUE,
    OI_DUMP_HCI_FLOW,
    OI_DUMP_POLICYMGR,
    OI_DUMP_SLOT_COUNT
} OI_DUMP_SLOT;
typedef void (*OI_SEAM_DUMP)(void);
void OI_Seam_SetDump(OI_DUMP_SLOT slot, OI_SEAM_DUMP dump);

// The packet logger: a marker record, and the synchronous close of the fatal path.
typedef void (*OI_SEAM_TRACE_MARKER)(const char* text);
typedef void (*OI_SEAM_TRACE_TERMINATE)(void);
void OI_Seam_SetPacketLogger(OI_SEAM_TRACE_MARKER marker, OI_SEAM_TRACE_TERMINATE terminate);

// Transport selection and the bound controller driver, for the assertion hook's capture.
typedef struct {
    // Binds a controller driver when none is bound; TRUE when one is bound afterwards.
    OI_BOOL (*ensureDriver)(void);
    // The driver's triggerCapture (called with 0); 102 when the driver has none.
    OI_STATUS (*triggerCapture)(OI_UINT32 argument);
} OI_SEAM_DRIVER;
void OI_Seam_SetDriver(const OI_SEAM_DRIVER* driver);

// Print-engine conversions owned by other layers: "%*" turns the LE layer's UUID record into
// 2, 4 or 16 bytes (big-endian; returns how many, 0 when invalid), "%^" prints an SDP data
// element tree.
typedef OI_UINT8 (*OI_SEAM_UUID_TO_BYTES)(OI_UINT8 dest[16], const void* uuidRecord);
typedef void (*OI_SEAM_DATAELEM_PRINT)(OI_STRBUF* buffer, const void* element, OI_UINT8 indent);
void OI_Seam_SetUuidToBytes(OI_SEAM_UUID_TO_BYTES fn);
void OI_Seam_SetDataElementPrint(OI_SEAM_DATAELEM_PRINT fn);

// Empties every slot (used between tests and by stack termination's tear-down).
void OI_Seam_ResetAll(void);
