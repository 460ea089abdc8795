#pragma once

// The typed byte-stream reader: fields of fixed types read in order from a buffer, with a
// sticky error flag once a field would run past the end.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define OI_BYTESTREAM_READ 1
#define OI_BYTESTREAM_WRITE 2

typedef struct {
    OI_BYTE* data;
    OI_UINT16 size;
    OI_UINT16 position;
    OI_UINT8 mode;
    OI_UINT8 error;
} OI_BYTE_STREAM;

// Field type codes of OI_ByteStream_GetTypes.
enum {
    OI_BS_UINT8 = 0,
    OI_BS_INT8 = 1,
    OI_BS_UINT16 = 2,
    OI_BS_INT16 = 3,
    OI_BS_UINT24 = 4,
    OI_BS_INT24 = 5,
    OI_BS_UINT32 = 6,
    OI_BS_INT32 = 7,
    OI_BS_BYTES = 10,   // destination buffer, then a pointer to a 16-bit count
    OI_BS_BDADDR = 11,  // BD_ADDR*
    OI_BS_UINT16_B = 12,
    OI_BS_UINT32_B = 13,
    OI_BS_UUID128 = 14,  // OI_UUID128*
    OI_BS_RAW16 = 16,    // 16 bytes
};

// Sets up a reader over data.
void OI_ByteStream_InitRead(OI_BYTE_STREAM* stream, const OI_BYTE* data, OI_UINT16 size);

// Reads count fields in order into the destination arguments that follow (one per field,
// two for OI_BS_BYTES). 1031 when the stream's error flag is set, by this call or before.
// count is int-sized because va_start on a promoted type is undefined.
OI_STATUS OI_ByteStream_GetTypes(OI_BYTE_STREAM* stream, OI_BOOL littleEndian, const OI_UINT8* types,
                                 unsigned count, ...);

// ---- Single fields, big-endian (the SDP encodings) --------------------------------------
// A read or write that would pass the end sets the error flag and moves nothing; a written
// field is written whole or not at all.

void OI_ByteStream_InitWrite(OI_BYTE_STREAM* stream, OI_BYTE* data, OI_UINT16 size);
// Bytes left to read, or room left to write.
inline OI_UINT16 OI_ByteStream_Left(const OI_BYTE_STREAM* stream) {
    return static_cast<OI_UINT16>(stream->size - stream->position);
}
void OI_ByteStream_PutUINT8(OI_BYTE_STREAM* stream, OI_UINT8 value);
void OI_ByteStream_PutUINT16(OI_BYTE_STREAM* stream, OI_UINT16 value);
void OI_ByteStream_PutUINT32(OI_BYTE_STREAM* stream, OI_UINT32 value);
void OI_ByteStream_PutBytes(OI_BYTE_STREAM* stream, const OI_BYTE* bytes, OI_UINT16 count);
// 0 when the field is not there (error flag set).
OI_UINT8 OI_ByteStream_GetUINT8(OI_BYTE_STREAM* stream);
OI_UINT16 OI_ByteStream_GetUINT16(OI_BYTE_STREAM* stream);
OI_UINT32 OI_ByteStream_GetUINT32(OI_BYTE_STREAM* stream);
void OI_ByteStream_GetBytes(OI_BYTE_STREAM* stream, OI_BYTE* dest, OI_UINT16 count);
void OI_ByteStream_Skip(OI_BYTE_STREAM* stream, OI_UINT16 count);
