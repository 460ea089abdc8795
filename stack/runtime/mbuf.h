#pragma once

// MBUF scatter buffers: outgoing data as a short array of cells that refer to the pieces of
// a packet (headers, payloads, other MBUFs), read with a cursor in windows to cut it into
// fragments without copying payloads.

#include <stddef.h>
#include <string.h>

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Cell kinds.
enum {
    OI_MBUF_CELL_ALLOC = 0,   // data copied into an allocation of the MBUF
    OI_MBUF_CELL_OWNED = 1,   // caller's buffer (from OI_Malloc) whose ownership passed to the MBUF
    OI_MBUF_CELL_REF = 2,     // caller's buffer, referenced only
    OI_MBUF_CELL_INLINE = 3,  // up to 8 bytes in the cell
    OI_MBUF_CELL_MBUF = 4,    // nested MBUF
};

// Ways of adding data.
typedef enum { MBUF_COPY = 0, MBUF_FREE = 1, MBUF_KEEP = 2 } OI_MBUF_DATA_WAY;

#define OI_MBUF_INLINE_BYTES 8
#define OI_MBUF_MAX_STATIC_CELLS 4

struct OI_MBUF;

typedef struct {
    OI_UINT8 kind;
    OI_UINT16 length;
    // Saved cursor of a nested MBUF (its total length is kept in length).
    OI_UINT8 savedCell;
    OI_UINT16 savedOffset;
    union {
        const OI_BYTE* data;
        struct OI_MBUF* mbuf;
        OI_BYTE bytes[OI_MBUF_INLINE_BYTES];
    } u;
} OI_MBUF_CELL;

// The header; its cells follow it in memory.
typedef struct OI_MBUF {
    OI_UINT8 allocCells;
    OI_UINT8 currCell;
    OI_UINT8 usedCells;
    OI_UINT16 numBytes;  // readable from the cursor within the current window
    OI_UINT16 readPos;   // offset inside the current cell
    void* userPtr;
} OI_MBUF;

// Caller storage for an MBUF of up to four cells (OI_MBUF_Init).
typedef struct {
    OI_MBUF mbuf;
    OI_MBUF_CELL cells[OI_MBUF_MAX_STATIC_CELLS];
} OI_MBUF_STORAGE;

static_assert(offsetof(OI_MBUF_STORAGE, cells) == sizeof(OI_MBUF), "cells follow the header");

inline OI_MBUF_CELL* OI_MBUF_Cells(OI_MBUF* mbuf) { return reinterpret_cast<OI_MBUF_CELL*>(mbuf + 1); }
inline const OI_MBUF_CELL* OI_MBUF_Cells(const OI_MBUF* mbuf) {
    return reinterpret_cast<const OI_MBUF_CELL*>(mbuf + 1);
}

// numCells 1..4 in caller storage; 124 above 4.
OI_STATUS OI_MBUF_Init(OI_MBUF* mbuf, OI_UINT8 numCells);
OI_MBUF* OI_MBUF_Alloc(OI_UINT8 numCells);
OI_MBUF* OI_MBUF_Wrap(const OI_BYTE* data, OI_UINT16 length, OI_MBUF_DATA_WAY way);
void OI_MBUF_Unwrap(OI_MBUF* mbuf, const OI_BYTE** data, OI_UINT16* length);
OI_STATUS OI_MBUF_Append(OI_MBUF* mbuf, const OI_BYTE* data, OI_UINT16 length, OI_MBUF_DATA_WAY way);
OI_STATUS OI_MBUF_AppendMbuf(OI_MBUF* mbuf, OI_MBUF* nested);
// A deep copy with extraCells more cells; 106 (and *copy NULL) when any part of it cannot be
// allocated. Nested MBUFs become plain copied data, so OI_MBUF_Free releases all of it.
OI_STATUS OI_MBUF_Copy(const OI_MBUF* mbuf, OI_UINT8 extraCells, OI_MBUF** copy);
void OI_MBUF_Clear(OI_MBUF* mbuf);
void OI_MBUF_Free(OI_MBUF* mbuf);
void OI_MBUF_FreeRecursive(OI_MBUF* mbuf);
void OI_MBUF_Rewind(OI_MBUF* mbuf);
OI_UINT16 OI_MBUF_SetWindow(OI_MBUF* mbuf, OI_UINT16 numBytes);
// The general cases of OI_MBUF_PullBytes and OI_MBUF_Advance (windows across cells).
OI_UINT16 OI_MBUF_PullBytesAcross(OI_BYTE* dest, OI_MBUF* mbuf, OI_UINT16 numBytes);
OI_UINT16 OI_MBUF_AdvanceAcross(OI_MBUF* mbuf, OI_UINT16 numBytes);

// Packets are cut into many small windows, most of them inside one cell: that case is taken
// here without a call.
inline OI_UINT16 OI_MBUF_PullBytes(OI_BYTE* dest, OI_MBUF* mbuf, OI_UINT16 numBytes) {
    OI_UINT16 n = numBytes < mbuf->numBytes ? numBytes : mbuf->numBytes;
    if (n > 0 && mbuf->currCell < mbuf->usedCells) {
        const OI_MBUF_CELL* c = &OI_MBUF_Cells(mbuf)[mbuf->currCell];
        if (c->kind != OI_MBUF_CELL_MBUF && mbuf->readPos < c->length && n <= c->length - mbuf->readPos) {
            const OI_BYTE* data = c->kind == OI_MBUF_CELL_INLINE ? c->u.bytes : c->u.data;
            memcpy(dest, data + mbuf->readPos, n);
            mbuf->readPos = static_cast<OI_UINT16>(mbuf->readPos + n);
            mbuf->numBytes = static_cast<OI_UINT16>(mbuf->numBytes - n);
            return n;
        }
    }
    return OI_MBUF_PullBytesAcross(dest, mbuf, numBytes);
}

inline OI_UINT16 OI_MBUF_Advance(OI_MBUF* mbuf, OI_UINT16 numBytes) {
    OI_UINT32 offset = static_cast<OI_UINT32>(mbuf->readPos) + mbuf->numBytes;
    if (numBytes > 0 && mbuf->currCell < mbuf->usedCells &&
        offset + numBytes <= OI_MBUF_Cells(mbuf)[mbuf->currCell].length) {
        mbuf->readPos = static_cast<OI_UINT16>(offset);
        mbuf->numBytes = numBytes;
        return numBytes;
    }
    return OI_MBUF_AdvanceAcross(mbuf, numBytes);
}
inline OI_UINT16 OI_MBUF_NumBytes(const OI_MBUF* mbuf) { return mbuf->numBytes; }
// Sum of all cell lengths, whatever the cursor and window.
OI_UINT16 OI_MBUF_TotalBytes(const OI_MBUF* mbuf);

// Copies n bytes in reverse order; returns dest + n.
OI_BYTE* OI_MemCopyReverse(OI_BYTE* dest, const OI_BYTE* source, OI_UINT16 n);
