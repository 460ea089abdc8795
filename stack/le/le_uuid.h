#pragma once

// The host stack's UUID record: a 16-, 32- or 128-bit Bluetooth UUID in its own width,
// converted to and from on-the-wire bytes and compared across widths on the base UUID.

#include "stack/runtime/types.h"

typedef struct {
    OI_UINT8 size;  // 2, 4 or 16
    union {
        OI_UINT32 uuid32;      // sizes 2 and 4 (a 16-bit UUID in the low half)
        OI_UINT8 uuid128[16];  // size 16, most significant byte first
    } value;
} LE_UUID;

// littleEndian 1: least significant byte first (as on the air); any other value: most
// significant first. A size other than 2, 4 or 16 raises the assertion hook and leaves an
// empty record (size 0); no byte beyond `size` is read.
void LE_GAP_UuidFromBytes(LE_UUID* out, const OI_BYTE* bytes, OI_UINT8 size, OI_UINT8 littleEndian);
// The exact inverse; writes `uuid->size` bytes. A record of another size raises the
// assertion hook and writes nothing.
void LE_GAP_UuidToBytes(OI_BYTE* destination, const LE_UUID* uuid, OI_UINT8 littleEndian);
OI_BOOL LE_GAP_UuidEqual(const LE_UUID* a, const LE_UUID* b);
