/*
 * Builds, releases and converts heap-owned trees of SDP elements. Copy and parse allocate one
 * block for each child array or pointed-to payload, and freeSdpDataElement walks the same shape to
 * give them back. All of them rely on pointedBytes, which decides from type and size whether a
 * payload sits behind a pointer. Serializer and parser mirror each other, so a change to one
 * layout must be made in both; a list's size counts children, not bytes.
 */
#include "Server/managers/SdpDataElement.h"

#include <cstdlib>
#include <cstring>

#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* sdpLog() {
    return logHandle(LogCategory::SDP);
}

constexpr OI_UINT8 kMaxStoredType = OI_DATAELEM_URL;

bool isList(OI_UINT8 type) {
    return type == OI_DATAELEM_SEQ || type == OI_DATAELEM_ALT;
}

// Integers of 8 and 16 bytes and 128-bit UUIDs are held by pointer.
size_t pointedBytes(const OI_DATAELEM& e) {
    switch (e.type) {
        case OI_DATAELEM_UINT:
        case OI_DATAELEM_SINT:
            // A 4-byte integer gives 0 and lives inline in value.uint; an 8-byte one gives 8 and
            // lives behind value.ptr.
            return e.size == 8 || e.size == 16 ? e.size : 0;
        case OI_DATAELEM_UUID:
            return e.size == 16 ? sizeof(OI_UUID128) : 0;
        case OI_DATAELEM_TEXT:
        case OI_DATAELEM_URL:
            return e.size;
        default:
            return 0;
    }
}

void zeroAndFree(const void* p, size_t n) {
    if (!p) return;
    std::memset(const_cast<void*>(p), 0, n);
    std::free(const_cast<void*>(p));
}

// 0x0201 goes out as 01 02, whatever the byte order of the host.
void putLE16(OI_BYTE_STREAM* s, OI_UINT16 v) {
    OI_BYTE b[2] = {OI_BYTE(v), OI_BYTE(v >> 8)};
    OI_ByteStream_PutBytes(s, b, 2);
}

void putLE32(OI_BYTE_STREAM* s, OI_UINT32 v) {
    OI_BYTE b[4] = {OI_BYTE(v), OI_BYTE(v >> 8), OI_BYTE(v >> 16), OI_BYTE(v >> 24)};
    OI_ByteStream_PutBytes(s, b, 4);
}

// On a short stream v is left untouched.
bool getLE16(OI_BYTE_STREAM* s, OI_UINT16& v) {
    OI_BYTE b[2];
    OI_ByteStream_GetBytes(s, b, 2);
    if (s->error) return false;
    v = OI_UINT16(b[0] | b[1] << 8);
    return true;
}

bool getLE32(OI_BYTE_STREAM* s, OI_UINT32& v) {
    OI_BYTE b[4];
    OI_ByteStream_GetBytes(s, b, 4);
    if (s->error) return false;
    v = OI_UINT32(b[0]) | OI_UINT32(b[1]) << 8 | OI_UINT32(b[2]) << 16 | OI_UINT32(b[3]) << 24;
    return true;
}

// The smallest stored element: type and size.
constexpr OI_UINT16 kMinStoredElement = 3;

// The recursive step of the parser. The result is built in a local and stored only on success, so
// a failed call leaves *out zeroed with nothing for the caller to free.
bool parseElement(OI_BYTE_STREAM* s, OI_DATAELEM* out, int depth) {
    std::memset(out, 0, sizeof *out);
    OI_UINT16 at = s->position;
    OI_UINT8 type = OI_ByteStream_GetUINT8(s);
    OI_UINT16 size = 0;
    if (s->error || !getLE16(s, size)) return false;
    if (type > kMaxStoredType) {
        platform::log::logError(sdpLog(),
                                "SDP data element extraction error with type 0x%x, bytestream pos %d",
                                unsigned(type), int(at));
        return false;
    }
    OI_DATAELEM e{};
    e.type = type;
    e.size = size;
    switch (type) {
        case OI_DATAELEM_NULL:
            break;
        case OI_DATAELEM_BOOL: {
            OI_UINT8 b = OI_ByteStream_GetUINT8(s);
            if (s->error) return false;
            e.value.uint = b ? 1 : 0;
            break;
        }
        case OI_DATAELEM_UINT:
        case OI_DATAELEM_SINT:
        case OI_DATAELEM_UUID:
        case OI_DATAELEM_TEXT:
        case OI_DATAELEM_URL: {
            size_t n = pointedBytes(e);
            // An empty text or URL has no payload after its size, and its pointer stays null.
            if (n == 0 && (type == OI_DATAELEM_TEXT || type == OI_DATAELEM_URL)) break;
            if (n == 0) {
                // Inline numbers take four stored bytes whatever their size: an integer of size 1
                // and value 5 has the size bytes 01 00 and then 05 00 00 00.
                OI_UINT32 v = 0;
                if (!getLE32(s, v)) return false;
                e.value.uint = v;
                break;
            }
            // Checked before the allocation, so a size read from disk cannot ask for more memory
            // than the stream has bytes.
            if (OI_ByteStream_Left(s) < n) return false;
            void* p = std::calloc(1, n);
            if (!p) return false;
            OI_ByteStream_GetBytes(s, static_cast<OI_BYTE*>(p), OI_UINT16(n));
            e.value.ptr = p;
            break;
        }
        case OI_DATAELEM_SEQ:
        case OI_DATAELEM_ALT: {
            // Every child needs bytes of its own, so the count is bounded by what is left.
            if (size == 0 || depth >= OI_DATAELEM_MAX_DEPTH ||
                size_t(size) * kMinStoredElement > OI_ByteStream_Left(s))
                return false;
            // With 30 bytes left, a count of 10 has passed the check above (10 x 3 = 30) and 11
            // has not.
            auto* children = static_cast<OI_DATAELEM*>(std::calloc(size, sizeof(OI_DATAELEM)));
            if (!children) return false;
            OI_UINT16 kept = 0;
            for (OI_UINT16 i = 0; i < size; ++i) {
                // A failed child leaves its slot zeroed, so the next one reuses it and the kept
                // children stay contiguous.
                if (parseElement(s, &children[kept], depth + 1)) {
                    ++kept;
                } else if (type == OI_DATAELEM_SEQ || s->error) {
                    // A sequence needs every child; an alternative cannot go on past a
                    // truncated one either.
                    if (type == OI_DATAELEM_SEQ || kept == 0) {
                        // Wraps the array in an element so that one call releases the kept
                        // children and the array; with kept at 0 it still releases the array.
                        OI_DATAELEM partial{type, kept, {.list = children}};
                        freeSdpDataElement(&partial);
                        return false;
                    }
                    break;
                }
            }
            if (kept == 0) {
                std::free(children);
                return false;
            }
            // The number of children read, not the number announced, because the free and the
            // serializer walk this many.
            e.size = kept;
            e.value.list = children;
            break;
        }
        default:
            return false;
    }
    *out = e;
    return true;
}

}  // namespace

// The destination is overwritten without being freed, so it must own nothing on entry. After FALSE
// its value is zero and it owns nothing either.
OI_BOOL copySdpDataElement(OI_DATAELEM* dst, const OI_DATAELEM* src) {
    std::memset(dst, 0, sizeof *dst);
    dst->type = src->type;
    dst->size = src->size;
    if (src->type > kMaxStoredType) return FALSE;
    if (isList(src->type)) {
        if (src->size == 0 || !src->value.list) return FALSE;
        auto* children = static_cast<OI_DATAELEM*>(std::calloc(src->size, sizeof(OI_DATAELEM)));
        if (!children) {
            dst->size = 0;
            return FALSE;
        }
        OI_UINT16 kept = 0;
        // If the second of three children fails, its slot is cleared and reused: the copy has size
        // 2 and holds the first and the third.
        for (OI_UINT16 i = 0; i < src->size; ++i)
            if (copySdpDataElement(&children[kept], &src->value.list[i]))
                ++kept;
            else
                freeSdpDataElement(&children[kept]);
        dst->size = kept;
        if (kept == 0) {
            std::free(children);
            return FALSE;
        }
        dst->value.list = children;
        return TRUE;
    }
    size_t n = pointedBytes(*src);
    if (n == 0) {
        dst->value = src->value;
        // An empty text may still carry a pointer of the source's; the copy must not share it.
        if (src->type == OI_DATAELEM_TEXT || src->type == OI_DATAELEM_URL) dst->value.ptr = nullptr;
        return TRUE;
    }
    if (!src->value.ptr) return FALSE;
    void* p = std::malloc(n);
    if (!p) return FALSE;
    std::memcpy(p, src->value.ptr, n);
    dst->value.ptr = p;
    return TRUE;
}

// Meant for elements whose memory came from the copy or the parser, since it ends in free;
// constant patterns must not come here. Children go before the array that holds them, and the
// final zeroing makes a second call on the same element do nothing.
void freeSdpDataElement(OI_DATAELEM* e) {
    if (!e) return;
    if (isList(e->type)) {
        if (e->value.list) {
            auto* children = const_cast<OI_DATAELEM*>(e->value.list);
            for (OI_UINT16 i = 0; i < e->size; ++i) freeSdpDataElement(&children[i]);
            zeroAndFree(children, size_t(e->size) * sizeof(OI_DATAELEM));
        }
    } else if (e->type <= kMaxStoredType) {
        if (size_t n = pointedBytes(*e)) zeroAndFree(e->value.ptr, n);
    }
    std::memset(e, 0, sizeof *e);
}

OI_BOOL sdpUuidElementsEqual(const OI_DATAELEM* a, const OI_DATAELEM* b) {
    if (!a || !b || a->type != OI_DATAELEM_UUID || b->type != OI_DATAELEM_UUID) return FALSE;
    return OI_DataElement_UuidEqual(a, b);
}

// On FALSE, the type, the size and any children written before the failure are already in the
// stream.
OI_BOOL serializeSdpDataElement(OI_BYTE_STREAM* s, const OI_DATAELEM* e) {
    OI_UINT16 at = s->position;
    OI_ByteStream_PutUINT8(s, e->type);
    putLE16(s, e->size);
    if (e->type > kMaxStoredType) {
        platform::log::logError(sdpLog(),
                                "Serialization: invalid SDP element type of 0x%x, bytestream pos %d",
                                unsigned(e->type), int(at));
        return FALSE;
    }
    switch (e->type) {
        case OI_DATAELEM_NULL:
            break;
        case OI_DATAELEM_BOOL:
            OI_ByteStream_PutUINT8(s, e->value.uint ? 1 : 0);
            break;
        case OI_DATAELEM_SEQ:
        case OI_DATAELEM_ALT:
            // The stored size promises every child, so a list with a child that cannot be
            // stored cannot be stored either.
            if (!e->value.list) return FALSE;
            for (OI_UINT16 i = 0; i < e->size; ++i)
                if (!serializeSdpDataElement(s, &e->value.list[i])) return FALSE;
            break;
        default: {
            size_t n = pointedBytes(*e);
            if (n == 0 && (e->type == OI_DATAELEM_TEXT || e->type == OI_DATAELEM_URL)) break;
            if (n == 0)
                putLE32(s, e->value.uint);
            else if (e->value.ptr)
                OI_ByteStream_PutBytes(s, static_cast<const OI_BYTE*>(e->value.ptr), OI_UINT16(n));
            else
                return FALSE;
            break;
        }
    }
    // The put calls return nothing that is checked on the way; a full stream shows up here, in the
    // error flag.
    return s->error ? FALSE : TRUE;
}

OI_BOOL parseSdpDataElement(OI_BYTE_STREAM* s, OI_DATAELEM* element) {
    return parseElement(s, element, 0) ? TRUE : FALSE;
}
