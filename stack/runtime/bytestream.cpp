// The byte-stream reader.

#include "stack/runtime/bytestream.h"

#include <stdarg.h>
#include <string.h>

#include "stack/runtime/debug.h"

namespace {

// Reads and writes fields in a caller-supplied buffer through the cursor kept in OI_BYTE_STREAM.
// OI_ByteStream_GetTypes decodes a list of typed fields in the byte order its caller picks and
// does its own bounds check. The single-field functions are big-endian and go through take, which
// checks the room and moves the position before a byte is touched. Both paths share the position
// and the error flag, so an init call must come first, and here only the two init functions clear
// the flag.
OI_UINT32 readUnsigned(const OI_BYTE* p, int n, bool littleEndian) {
    OI_UINT32 v = 0;
    for (int i = 0; i < n; ++i) {
        // Bytes are picked most significant first in either order, so one shift loop serves both.
        // For bytes 34 12 and n = 2, little-endian takes p[1] then p[0] and gives 0x1234;
        // big-endian gives 0x3412.
        OI_UINT32 b = p[littleEndian ? n - 1 - i : i];
        v = (v << 8) | b;
    }
    return v;
}

// Bytes of a field type; 0 for an unknown code (the count of OI_BS_BYTES is given apart).
int fieldLength(OI_UINT8 type) {
    switch (type) {
        case OI_BS_UINT8:
        case OI_BS_INT8: return 1;
        case OI_BS_UINT16:
        case OI_BS_INT16:
        case OI_BS_UINT16_B: return 2;
        case OI_BS_UINT24:
        case OI_BS_INT24: return 3;
        case OI_BS_UINT32:
        case OI_BS_INT32:
        case OI_BS_UINT32_B: return 4;
        case OI_BS_BDADDR: return OI_BD_ADDR_BYTE_SIZE;
        case OI_BS_UUID128:
        case OI_BS_RAW16: return 16;
        default: return 0;
    }
}

}  // namespace

void OI_ByteStream_InitRead(OI_BYTE_STREAM* stream, const OI_BYTE* data, OI_UINT16 size) {
    // The stream keeps this pointer and copies nothing, so the bytes must outlive it. The const is
    // dropped because readers and writers share one struct; a stream over constant bytes must not
    // reach the Put functions.
    stream->data = const_cast<OI_BYTE*>(data);
    stream->size = size;
    stream->position = 0;
    stream->mode = OI_BYTESTREAM_READ;
    stream->error = FALSE;
}

// Walks the type codes and the variable arguments in step. Destinations must match the stored
// width: 16 bits for two-byte codes, 32 bits for three- and four-byte codes. Little-endian UINT8,
// UINT16 over 01 34 12 stores 1 and 0x1234 and leaves the position at 3.
OI_STATUS OI_ByteStream_GetTypes(OI_BYTE_STREAM* stream, OI_BOOL littleEndian, const OI_UINT8* types,
                                 unsigned count, ...) {
    va_list args;
    va_start(args, count);
    for (unsigned i = 0; i < count; ++i) {
        OI_UINT8 type = types[i];
        void* dest;
        OI_UINT16 length;
        if (type == OI_BS_BYTES) {
            dest = va_arg(args, void*);
            OI_UINT16* countPtr = va_arg(args, OI_UINT16*);
            // The count is only read, not updated with what was copied; a null pointer counts as
            // zero bytes.
            length = countPtr ? *countPtr : 0;
        } else {
            int n = fieldLength(type);
            if (n == 0) {
                OI_AssertCapture();
                continue;
            }
            // Fetched before the bounds check, so a field that does not fit still uses up its
            // argument and later destinations stay lined up.
            dest = va_arg(args, void*);
            length = static_cast<OI_UINT16>(n);
        }
        // The position never moves past a field that did not fit, so it cannot run past the
        // data either.
        if (static_cast<OI_UINT32>(stream->position) + length > stream->size || !stream->data) {
            // The loop goes on, so a later, shorter field can still be read from the unmoved
            // position, though the call reports an error. With 3 bytes and UINT16, UINT16, UINT8,
            // the second field misses at position 2 and the third reads the last byte.
            stream->error = TRUE;
            continue;
        }
        const OI_BYTE* p = stream->data + stream->position;
        bool le = littleEndian != 0;
        switch (type) {
            case OI_BS_UINT8:
            case OI_BS_INT8: *static_cast<OI_UINT8*>(dest) = p[0]; break;
            case OI_BS_UINT16:
            case OI_BS_INT16:
            case OI_BS_UINT16_B: *static_cast<OI_UINT16*>(dest) = static_cast<OI_UINT16>(readUnsigned(p, 2, le)); break;
            case OI_BS_UINT24:
            case OI_BS_INT24: *static_cast<OI_UINT32*>(dest) = readUnsigned(p, 3, le); break;
            case OI_BS_UINT32:
            case OI_BS_INT32:
            case OI_BS_UINT32_B: *static_cast<OI_UINT32*>(dest) = readUnsigned(p, 4, le); break;
            case OI_BS_BYTES:
                // With a null destination the bytes are skipped: the position still advances by
                // length below.
                if (dest && length) memcpy(dest, p, length);
                break;
            case OI_BS_BDADDR: {
                BD_ADDR* addr = static_cast<BD_ADDR*>(dest);
                // Little-endian input is reversed, so the last byte read lands in addr[0];
                // big-endian input is copied straight.
                for (int k = 0; k < OI_BD_ADDR_BYTE_SIZE; ++k)
                    addr->addr[k] = le ? p[OI_BD_ADDR_BYTE_SIZE - 1 - k] : p[k];
                break;
            }
            case OI_BS_UUID128: {
                OI_UUID128* uuid = static_cast<OI_UUID128*>(dest);
                // Big-endian whatever littleEndian says; only the first four bytes become a host
                // integer, the rest keep their order.
                uuid->ms32bits = readUnsigned(p, 4, false);
                memcpy(uuid->base, p + 4, sizeof uuid->base);
                break;
            }
            case OI_BS_RAW16: memcpy(dest, p, 16); break;
        }
        stream->position = static_cast<OI_UINT16>(stream->position + length);
    }
    va_end(args);
    return stream->error ? OI_BYTESTREAM_PARSE_ERROR : OI_OK;
}

void OI_ByteStream_InitWrite(OI_BYTE_STREAM* stream, OI_BYTE* data, OI_UINT16 size) {
    stream->data = data;
    stream->size = size;
    stream->position = 0;
    stream->mode = OI_BYTESTREAM_WRITE;
    stream->error = FALSE;
}

namespace {

// The next `count` bytes of the stream, or nullptr (error flag set) when they are not there.
OI_BYTE* take(OI_BYTE_STREAM* stream, OI_UINT16 count) {
    // A count of 0 succeeds even at the very end, so nullptr always means failure.
    if (!stream->data || OI_ByteStream_Left(stream) < count) {
        stream->error = TRUE;
        return nullptr;
    }
    OI_BYTE* p = stream->data + stream->position;
    stream->position = static_cast<OI_UINT16>(stream->position + count);
    return p;
}

// Fills from the last byte back: 0x1234 with n = 2 puts 0x34 in p[1], then 0x12 in p[0].
void putBig(OI_BYTE_STREAM* stream, OI_UINT32 value, int n) {
    OI_BYTE* p = take(stream, static_cast<OI_UINT16>(n));
    if (!p) return;
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<OI_BYTE>(value);
        value >>= 8;
    }
}

// A stored zero and a missing field both give 0; only the error flag tells them apart.
OI_UINT32 getBig(OI_BYTE_STREAM* stream, int n) {
    const OI_BYTE* p = take(stream, static_cast<OI_UINT16>(n));
    return p ? readUnsigned(p, n, false) : 0;
}

}  // namespace

void OI_ByteStream_PutUINT8(OI_BYTE_STREAM* stream, OI_UINT8 value) { putBig(stream, value, 1); }
void OI_ByteStream_PutUINT16(OI_BYTE_STREAM* stream, OI_UINT16 value) { putBig(stream, value, 2); }
void OI_ByteStream_PutUINT32(OI_BYTE_STREAM* stream, OI_UINT32 value) { putBig(stream, value, 4); }

void OI_ByteStream_PutBytes(OI_BYTE_STREAM* stream, const OI_BYTE* bytes, OI_UINT16 count) {
    OI_BYTE* p = take(stream, count);
    // The count test lets bytes be null for an empty write, since memcpy must not get a null
    // pointer even for length 0.
    if (p && count) memcpy(p, bytes, count);
}

OI_UINT8 OI_ByteStream_GetUINT8(OI_BYTE_STREAM* stream) { return static_cast<OI_UINT8>(getBig(stream, 1)); }
OI_UINT16 OI_ByteStream_GetUINT16(OI_BYTE_STREAM* stream) { return static_cast<OI_UINT16>(getBig(stream, 2)); }
OI_UINT32 OI_ByteStream_GetUINT32(OI_BYTE_STREAM* stream) { return getBig(stream, 4); }

void OI_ByteStream_GetBytes(OI_BYTE_STREAM* stream, OI_BYTE* dest, OI_UINT16 count) {
    const OI_BYTE* p = take(stream, count);
    // On failure dest is left untouched.
    if (p && count) memcpy(dest, p, count);
}

// All or nothing: skipping 5 with 3 left sets the error flag and stays put.
void OI_ByteStream_Skip(OI_BYTE_STREAM* stream, OI_UINT16 count) { take(stream, count); }
