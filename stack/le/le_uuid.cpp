#include "stack/le/le_uuid.h"

#include <cstring>

#include "stack/runtime/debug.h"

namespace {

const OI_UINT8 kBaseUuid[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

void expand(const LE_UUID* u, OI_UINT8 out[16]) {
    if (u->size == 16) {
        std::memcpy(out, u->value.uuid128, 16);
        return;
    }
    std::memcpy(out, kBaseUuid, 16);
    OI_UINT32 v = u->value.uuid32;
    if (u->size == 2) {
        out[2] = static_cast<OI_UINT8>(v >> 8);
        out[3] = static_cast<OI_UINT8>(v);
    } else {
        out[0] = static_cast<OI_UINT8>(v >> 24);
        out[1] = static_cast<OI_UINT8>(v >> 16);
        out[2] = static_cast<OI_UINT8>(v >> 8);
        out[3] = static_cast<OI_UINT8>(v);
    }
}

}  // namespace

void LE_GAP_UuidFromBytes(LE_UUID* out, const OI_BYTE* bytes, OI_UINT8 size, OI_UINT8 littleEndian) {
    std::memset(out, 0, sizeof *out);
    if (size == 2 || size == 4) {
        OI_UINT32 v = 0;
        for (OI_UINT8 i = 0; i < size; ++i) {
            OI_UINT8 b = littleEndian == 1 ? bytes[size - 1 - i] : bytes[i];
            v = (v << 8) | b;
        }
        out->size = size;
        out->value.uuid32 = v;
    } else if (size == 16) {
        out->size = 16;
        for (int i = 0; i < 16; ++i) out->value.uuid128[i] = littleEndian == 1 ? bytes[15 - i] : bytes[i];
    } else {
        OI_ASSERT(FALSE);
    }
}

void LE_GAP_UuidToBytes(OI_BYTE* destination, const LE_UUID* uuid, OI_UINT8 littleEndian) {
    OI_UINT8 size = uuid->size;
    if (size == 2 || size == 4) {
        OI_UINT32 v = uuid->value.uuid32;
        for (OI_UINT8 i = 0; i < size; ++i) {
            OI_UINT8 b = static_cast<OI_UINT8>(v >> (8 * i));  // i-th least significant byte
            if (littleEndian == 1)
                destination[i] = b;
            else
                destination[size - 1 - i] = b;
        }
    } else if (size == 16) {
        for (int i = 0; i < 16; ++i)
            destination[i] = littleEndian == 1 ? uuid->value.uuid128[15 - i] : uuid->value.uuid128[i];
    } else {
        OI_ASSERT(FALSE);
    }
}

OI_BOOL LE_GAP_UuidEqual(const LE_UUID* a, const LE_UUID* b) {
    if (a == b) return TRUE;
    if (a->size == b->size) {
        if (a->size == 2) return (a->value.uuid32 & 0xFFFF) == (b->value.uuid32 & 0xFFFF) ? TRUE : FALSE;
        if (a->size == 4) return a->value.uuid32 == b->value.uuid32 ? TRUE : FALSE;
        return std::memcmp(a->value.uuid128, b->value.uuid128, 16) == 0 ? TRUE : FALSE;
    }
    OI_UINT8 x[16], y[16];
    expand(a, x);
    expand(b, y);
    return std::memcmp(x, y, 16) == 0 ? TRUE : FALSE;
}
