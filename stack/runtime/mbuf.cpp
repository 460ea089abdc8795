// MBUF scatter buffers.

#include "stack/runtime/mbuf.h"

#include <string.h>

#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

size_t allocationSize(OI_UINT8 cells) { return sizeof(OI_MBUF) + static_cast<size_t>(cells) * sizeof(OI_MBUF_CELL); }

void initHeader(OI_MBUF* m, OI_UINT8 cells) {
    m->allocCells = cells;
    m->currCell = 0;
    m->usedCells = 0;
    m->numBytes = 0;
    m->readPos = 0;
    m->userPtr = nullptr;
}

// Fills a data cell; 106 when a copy cannot be allocated (the cell is left empty).
OI_STATUS initCell(OI_MBUF_CELL* cell, const OI_BYTE* data, OI_UINT16 length, OI_MBUF_DATA_WAY way) {
    cell->savedCell = 0;
    cell->savedOffset = 0;
    if (way == MBUF_COPY) {
        if (length <= OI_MBUF_INLINE_BYTES) {
            cell->kind = OI_MBUF_CELL_INLINE;
            memcpy(cell->u.bytes, data, length);
        } else {
            OI_BYTE* copy = static_cast<OI_BYTE*>(OI_Malloc(length));
            if (!copy) {
                cell->kind = OI_MBUF_CELL_INLINE;
                cell->length = 0;
                return OI_STATUS_OUT_OF_MEMORY;
            }
            memcpy(copy, data, length);
            cell->kind = OI_MBUF_CELL_ALLOC;
            cell->u.data = copy;
        }
    } else {
        cell->kind = way == MBUF_FREE ? OI_MBUF_CELL_OWNED : OI_MBUF_CELL_REF;
        cell->u.data = data;
    }
    cell->length = length;
    return OI_OK;
}

const OI_BYTE* cellData(const OI_MBUF_CELL* cell) {
    return cell->kind == OI_MBUF_CELL_INLINE ? cell->u.bytes : cell->u.data;
}

// Copies n bytes starting `offset` bytes into the MBUF's cells (ignoring its cursor).
void copyAt(const OI_MBUF* m, OI_UINT32 offset, OI_BYTE* dest, OI_UINT32 n) {
    const OI_MBUF_CELL* cells = OI_MBUF_Cells(m);
    for (OI_UINT8 i = 0; i < m->usedCells && n > 0; ++i) {
        const OI_MBUF_CELL* c = &cells[i];
        if (offset >= c->length) {
            offset -= c->length;
            continue;
        }
        OI_UINT32 k = OI_MIN(n, static_cast<OI_UINT32>(c->length) - offset);
        if (c->kind == OI_MBUF_CELL_MBUF) copyAt(c->u.mbuf, offset, dest, k);
        else memcpy(dest, cellData(c) + offset, k);
        dest += k;
        n -= k;
        offset = 0;
    }
}

OI_UINT32 bytesFromCursor(const OI_MBUF* m) {
    const OI_MBUF_CELL* cells = OI_MBUF_Cells(m);
    OI_UINT32 total = 0;
    for (OI_UINT8 i = m->currCell; i < m->usedCells; ++i) total += cells[i].length;
    return total > m->readPos ? total - m->readPos : 0;
}

// Empties the MBUF; `header` (the MBUF's own allocation, or NULL) is given back with its
// cells' buffers under one hold of the zone's lock.
void clearCells(OI_MBUF* m, bool recursive, void* header) {
    void* blocks[1 + 0xFF];
    OI_UINT32 n = 0;
    OI_MBUF_CELL* cells = OI_MBUF_Cells(m);
    for (OI_UINT8 i = 0; i < m->usedCells; ++i) {
        OI_MBUF_CELL* c = &cells[i];
        if (c->kind == OI_MBUF_CELL_ALLOC || c->kind == OI_MBUF_CELL_OWNED) {
            if (!c->u.data && c->length) OI_AssertCapture();
            blocks[n++] = const_cast<OI_BYTE*>(c->u.data);
            c->u.data = nullptr;
        } else if (c->kind == OI_MBUF_CELL_MBUF && c->u.mbuf) {
            OI_MBUF* nested = c->u.mbuf;
            nested->numBytes = c->length;
            nested->currCell = c->savedCell;
            nested->readPos = c->savedOffset;
            if (recursive) OI_MBUF_FreeRecursive(nested);
        }
    }
    m->usedCells = 0;
    m->currCell = 0;
    m->numBytes = 0;
    m->readPos = 0;
    m->userPtr = nullptr;
    if (header) blocks[n++] = header;
    OI_FreeEach(blocks, n);
}

}  // namespace

OI_STATUS OI_MBUF_Init(OI_MBUF* mbuf, OI_UINT8 numCells) {
    if (numCells == 0) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (numCells > OI_MBUF_MAX_STATIC_CELLS) {
        OI_LOG_ERROR(OI_MODULE_MEMMGR, OI_STATUS_MBUF_OVERFLOW, "OI_MBUF_Init %!", OI_STATUS_MBUF_OVERFLOW);
        return OI_STATUS_MBUF_OVERFLOW;
    }
    initHeader(mbuf, numCells);
    return OI_OK;
}

OI_MBUF* OI_MBUF_Alloc(OI_UINT8 numCells) {
    OI_MBUF* m = static_cast<OI_MBUF*>(OI_Malloc(allocationSize(numCells)));
    if (m) initHeader(m, numCells);
    return m;
}

OI_MBUF* OI_MBUF_Wrap(const OI_BYTE* data, OI_UINT16 length, OI_MBUF_DATA_WAY way) {
    bool empty = !data || length == 0;
    OI_MBUF* m = OI_MBUF_Alloc(empty ? 0 : 1);
    if (!m || empty) return m;
    OI_STATUS st = way > MBUF_KEEP ? OI_STATUS_INVALID_PARAMETERS : initCell(&OI_MBUF_Cells(m)[0], data, length, way);
    if (st != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_MEMMGR, st, "OI_MBUF_Wrap - InitCell failed %!", st);
        OI_Free(m);
        return nullptr;
    }
    m->usedCells = 1;
    m->numBytes = length;
    return m;
}

void OI_MBUF_Unwrap(OI_MBUF* mbuf, const OI_BYTE** data, OI_UINT16* length) {
    const OI_BYTE* d = nullptr;
    OI_UINT16 n = 0;
    if (mbuf->allocCells > 1 || mbuf->usedCells != mbuf->allocCells) OI_AssertCapture();
    if (mbuf->usedCells >= 1) {
        const OI_MBUF_CELL* c = &OI_MBUF_Cells(mbuf)[0];
        if (c->kind != OI_MBUF_CELL_REF) OI_AssertCapture();
        d = cellData(c);
        n = c->length;
    }
    if (data) *data = d;
    if (length) *length = n;
    OI_Free(mbuf);
}

OI_STATUS OI_MBUF_Append(OI_MBUF* mbuf, const OI_BYTE* data, OI_UINT16 length, OI_MBUF_DATA_WAY way) {
    if (way > MBUF_KEEP) return OI_STATUS_INVALID_PARAMETERS;
    if (mbuf->readPos != 0) OI_AssertCapture();
    if (length == 0) return OI_OK;
    if (mbuf->usedCells >= mbuf->allocCells) {
        OI_LOG_ERROR(OI_MODULE_MEMMGR, OI_STATUS_MBUF_OVERFLOW, "MBUF Append overflow: alloc %d", mbuf->allocCells);
        return OI_STATUS_MBUF_OVERFLOW;
    }
    if (static_cast<OI_UINT32>(mbuf->numBytes) + length > 0xFFFF) return OI_STATUS_MBUF_OVERFLOW;
    OI_STATUS st = initCell(&OI_MBUF_Cells(mbuf)[mbuf->usedCells], data, length, way);
    if (st != OI_OK) return st;
    ++mbuf->usedCells;
    mbuf->numBytes = static_cast<OI_UINT16>(mbuf->numBytes + length);
    return OI_OK;
}

OI_STATUS OI_MBUF_AppendMbuf(OI_MBUF* mbuf, OI_MBUF* nested) {
    if (mbuf->usedCells >= mbuf->allocCells) {
        OI_LOG_ERROR(OI_MODULE_MEMMGR, OI_STATUS_MBUF_OVERFLOW, "MBUF Append Mbuf overflow: alloc %d",
                     mbuf->allocCells);
        return OI_STATUS_MBUF_OVERFLOW;
    }
    if (static_cast<OI_UINT32>(mbuf->numBytes) + nested->numBytes > 0xFFFF) return OI_STATUS_MBUF_OVERFLOW;
    if (nested->currCell != 0 || nested->readPos != 0) OI_AssertCapture();
    OI_MBUF_CELL* c = &OI_MBUF_Cells(mbuf)[mbuf->usedCells++];
    c->kind = OI_MBUF_CELL_MBUF;
    c->length = nested->numBytes;
    c->savedCell = nested->currCell;
    c->savedOffset = nested->readPos;
    c->u.mbuf = nested;
    mbuf->numBytes = static_cast<OI_UINT16>(mbuf->numBytes + nested->numBytes);
    return OI_OK;
}

OI_STATUS OI_MBUF_Copy(const OI_MBUF* mbuf, OI_UINT8 extraCells, OI_MBUF** copy) {
    *copy = nullptr;
    OI_UINT32 cells = static_cast<OI_UINT32>(mbuf->allocCells) + extraCells;
    if (cells > 0xFF) return OI_STATUS_MBUF_OVERFLOW;
    const OI_MBUF_CELL* src = OI_MBUF_Cells(mbuf);
    // The header and a buffer for every cell that is not inline, taken together; a partial
    // copy would send a corrupted packet, so any of them failing fails the copy.
    size_t sizes[1 + 0xFF];
    void* blocks[1 + 0xFF];
    OI_UINT32 count = 0;
    sizes[count++] = allocationSize(static_cast<OI_UINT8>(cells));
    for (OI_UINT8 i = 0; i < mbuf->usedCells; ++i)
        if (src[i].kind != OI_MBUF_CELL_INLINE && src[i].length) sizes[count++] = src[i].length;
    if (!OI_MallocEach(blocks, sizes, count)) return OI_STATUS_OUT_OF_MEMORY;
    OI_MBUF* m = static_cast<OI_MBUF*>(blocks[0]);
    initHeader(m, static_cast<OI_UINT8>(cells));
    m->currCell = mbuf->currCell;
    m->numBytes = mbuf->numBytes;
    m->readPos = mbuf->readPos;
    OI_MBUF_CELL* dst = OI_MBUF_Cells(m);
    OI_UINT32 next = 1;
    for (OI_UINT8 i = 0; i < mbuf->usedCells; ++i) {
        dst[i] = src[i];
        if (src[i].kind == OI_MBUF_CELL_INLINE) continue;
        OI_BYTE* bytes = src[i].length ? static_cast<OI_BYTE*>(blocks[next++]) : nullptr;
        if (src[i].kind == OI_MBUF_CELL_MBUF) copyAt(src[i].u.mbuf, 0, bytes, src[i].length);
        else if (bytes) memcpy(bytes, src[i].u.data, src[i].length);
        dst[i].kind = OI_MBUF_CELL_ALLOC;
        dst[i].u.data = bytes;
        dst[i].savedCell = 0;
        dst[i].savedOffset = 0;
    }
    m->usedCells = mbuf->usedCells;
    *copy = m;
    return OI_OK;
}

void OI_MBUF_Clear(OI_MBUF* mbuf) { clearCells(mbuf, false, nullptr); }

void OI_MBUF_Free(OI_MBUF* mbuf) {
    if (!mbuf) return;
    clearCells(mbuf, false, mbuf);
}

void OI_MBUF_FreeRecursive(OI_MBUF* mbuf) {
    if (!mbuf) return;
    clearCells(mbuf, true, mbuf);
}

OI_UINT16 OI_MBUF_TotalBytes(const OI_MBUF* mbuf) {
    OI_UINT32 total = 0;
    const OI_MBUF_CELL* cells = OI_MBUF_Cells(mbuf);
    for (OI_UINT8 i = 0; i < mbuf->usedCells; ++i) total += cells[i].length;
    return static_cast<OI_UINT16>(total);
}

void OI_MBUF_Rewind(OI_MBUF* mbuf) {
    OI_MBUF_CELL* cells = OI_MBUF_Cells(mbuf);
    for (OI_UINT8 i = 0; i < mbuf->usedCells; ++i)
        if (cells[i].kind == OI_MBUF_CELL_MBUF) OI_MBUF_Rewind(cells[i].u.mbuf);
    mbuf->currCell = 0;
    mbuf->readPos = 0;
    mbuf->numBytes = OI_MBUF_TotalBytes(mbuf);
}

OI_UINT16 OI_MBUF_PullBytesAcross(OI_BYTE* dest, OI_MBUF* mbuf, OI_UINT16 numBytes) {
    OI_UINT16 n = OI_MIN(numBytes, mbuf->numBytes);
    OI_UINT16 left = n;
    const OI_MBUF_CELL* cells = OI_MBUF_Cells(mbuf);
    while (left > 0 && mbuf->currCell < mbuf->usedCells) {
        const OI_MBUF_CELL* c = &cells[mbuf->currCell];
        if (mbuf->readPos >= c->length) {
            ++mbuf->currCell;
            mbuf->readPos = 0;
            continue;
        }
        OI_UINT16 k = OI_MIN(left, static_cast<OI_UINT16>(c->length - mbuf->readPos));
        if (c->kind == OI_MBUF_CELL_MBUF) copyAt(c->u.mbuf, mbuf->readPos, dest, k);
        else memcpy(dest, cellData(c) + mbuf->readPos, k);
        dest += k;
        left = static_cast<OI_UINT16>(left - k);
        mbuf->readPos = static_cast<OI_UINT16>(mbuf->readPos + k);
    }
    if (left) OI_AssertCapture();  // the window claimed more than the cells hold
    OI_UINT16 copied = static_cast<OI_UINT16>(n - left);
    mbuf->numBytes = static_cast<OI_UINT16>(mbuf->numBytes - copied);
    return copied;
}

OI_UINT16 OI_MBUF_SetWindow(OI_MBUF* mbuf, OI_UINT16 numBytes) {
    mbuf->currCell = 0;
    mbuf->readPos = 0;
    mbuf->numBytes = OI_MIN(numBytes, OI_MBUF_TotalBytes(mbuf));
    return mbuf->numBytes;
}

OI_UINT16 OI_MBUF_AdvanceAcross(OI_MBUF* mbuf, OI_UINT16 numBytes) {
    OI_UINT32 offset = static_cast<OI_UINT32>(mbuf->readPos) + mbuf->numBytes;
    const OI_MBUF_CELL* cells = OI_MBUF_Cells(mbuf);
    while (mbuf->currCell < mbuf->usedCells && offset >= cells[mbuf->currCell].length) {
        offset -= cells[mbuf->currCell].length;
        ++mbuf->currCell;
    }
    if (mbuf->currCell >= mbuf->usedCells) {
        mbuf->currCell = mbuf->usedCells ? static_cast<OI_UINT8>(mbuf->usedCells - 1) : 0;
        mbuf->readPos = mbuf->usedCells ? cells[mbuf->currCell].length : 0;
        mbuf->numBytes = 0;
        return 0;
    }
    mbuf->readPos = static_cast<OI_UINT16>(offset);
    mbuf->numBytes = static_cast<OI_UINT16>(OI_MIN(static_cast<OI_UINT32>(numBytes), bytesFromCursor(mbuf)));
    return mbuf->numBytes;
}

OI_BYTE* OI_MemCopyReverse(OI_BYTE* dest, const OI_BYTE* source, OI_UINT16 n) {
    for (OI_UINT16 i = 0; i < n; ++i) dest[i] = source[n - 1 - i];
    return dest + n;
}
