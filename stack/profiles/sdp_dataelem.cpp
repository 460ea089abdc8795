// SDP data elements (Bluetooth Core Vol 3 Part B section 3): sizing, the resumable marshaller,
// the parser and the release, all without recursion so that deep trees cost no thread stack.

#include "stack/profiles/sdp_dataelem.h"

#include <string.h>

#include "stack/runtime/osport.h"
#include "stack/runtime/support.h"

namespace {

const OI_UINT8 kBaseUuid[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
const OI_UINT8 kFixedSizes[5] = {1, 2, 4, 8, 16};

constexpr OI_DATAELEM kNil = {OI_DATAELEM_NULL, 0, {.uint = 0}};

bool isList(const OI_DATAELEM* e) {
    return e->type == OI_DATAELEM_SEQ || e->type == OI_DATAELEM_ALT;
}

bool isVariable(OI_UINT8 type) {
    return type == OI_DATAELEM_TEXT || type == OI_DATAELEM_URL || type == OI_DATAELEM_BDADDR ||
           type == OI_DATAELEM_RAWBYTES || type == OI_DATAELEM_TEXT16;
}

bool isFixed(OI_UINT8 type) {
    return type == OI_DATAELEM_UINT || type == OI_DATAELEM_SINT || type == OI_DATAELEM_UUID ||
           type == OI_DATAELEM_BOOL || type == OI_DATAELEM_STATUS;
}

// A reference stands for its target (one level).
const OI_DATAELEM* resolve(const OI_DATAELEM* e) {
    if (e->type != OI_DATAELEM_REF) return e;
    if (!e->value.ref) {
        OI_AssertCapture();
        return &kNil;
    }
    return e->value.ref;
}

// Bytes of a fixed-size value as it goes on the air: a 4-byte UUID with a 16-bit number is
// sent as a 16-bit UUID (Vol 3 Part B 2.5.1 allows any size for a UUID on the base). 0 when
// the size is not one the type can carry.
OI_UINT16 fixedValueSize(const OI_DATAELEM* e) {
    switch (e->type) {
        case OI_DATAELEM_BOOL:
            return 1;
        case OI_DATAELEM_UUID:
            if (e->size == 4 && e->value.uint < 0x10000) return 2;
            return (e->size == 2 || e->size == 4 || e->size == 16) ? e->size : 0;
        case OI_DATAELEM_STATUS:
            return (e->size == 1 || e->size == 2 || e->size == 4) ? e->size : 0;
        default:
            return (e->size == 1 || e->size == 2 || e->size == 4 || e->size == 8 || e->size == 16) ? e->size
                                                                                                   : 0;
    }
}

OI_UINT8 sizeIndexOf(OI_UINT16 valueSize) {
    switch (valueSize) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 4:
            return 2;
        case 8:
            return 3;
        default:
            return 4;
    }
}

OI_UINT32 contentBytes(const OI_DATAELEM* e) {
    return e->type == OI_DATAELEM_TEXT16 ? 2u * e->size : e->size;
}

// Header length (type byte and length field) for variable content of n bytes.
OI_UINT32 headerFor(OI_UINT32 n) {
    return n > 255 ? 3 : 2;
}

// Encoded size of anything that is not a list with children.
OI_UINT32 leafSize(const OI_DATAELEM* e) {
    if (e->type == OI_DATAELEM_NULL) return 1;
    if (isFixed(e->type)) {
        OI_UINT16 vs = fixedValueSize(e);
        if (!vs) OI_AssertCapture();
        return 1u + vs;
    }
    if (isVariable(e->type)) {
        OI_UINT32 n = contentBytes(e);
        return headerFor(n) + n;
    }
    if (isList(e)) return 2;  // empty
    OI_AssertCapture();
    return 1;
}

struct SizeFrame {
    const OI_DATAELEM* next;
    OI_UINT16 left;
    OI_UINT32 content;
    SizeFrame* parent;
};

struct MarshalFrame {
    const OI_DATAELEM* next;
    OI_UINT16 left;
    MarshalFrame* parent;
};

template <typename Frame>
void freeFrames(Frame* top) {
    while (top) {
        Frame* p = top->parent;
        OI_Free(top);
        top = p;
    }
}

void putHeader(OI_BYTE_STREAM* s, OI_UINT8 type, OI_UINT32 n) {
    if (n > 255) {
        OI_ByteStream_PutUINT8(s, static_cast<OI_UINT8>(type << 3 | 6));
        OI_ByteStream_PutUINT16(s, static_cast<OI_UINT16>(n));
    } else {
        OI_ByteStream_PutUINT8(s, static_cast<OI_UINT8>(type << 3 | 5));
        OI_ByteStream_PutUINT8(s, static_cast<OI_UINT8>(n));
    }
}

// Writes one element from *skip on, or consumes it from the skip. FALSE when the stream filled
// (or the skip does not lie on a piece boundary); *descend when the walk must go on with the
// list's children.
bool marshalOne(OI_BYTE_STREAM* s, OI_UINT32* skip, const OI_DATAELEM* e, bool* descend) {
    *descend = false;
    const OI_UINT16 room = OI_ByteStream_Left(s);
    if (e->type == OI_DATAELEM_NULL) {
        if (*skip > 0) {
            --*skip;
            return true;
        }
        if (room < 1) return false;
        OI_ByteStream_PutUINT8(s, 0);
        return true;
    }
    if (isFixed(e->type)) {
        OI_UINT16 vs = fixedValueSize(e);
        if (!vs) {
            OI_AssertCapture();
            return true;
        }
        OI_UINT8 header = static_cast<OI_UINT8>(e->type << 3 | sizeIndexOf(vs));
        OI_UINT32 total = 1u + vs;
        if (*skip >= total) {
            *skip -= total;
            return true;
        }
        if (vs <= 4) {
            // Small values are never split.
            if (*skip != 0 || room < total) return false;
            OI_ByteStream_PutUINT8(s, header);
            OI_UINT32 v = e->value.uint;
            for (int i = vs - 1; i >= 0; --i) OI_ByteStream_PutUINT8(s, static_cast<OI_UINT8>(v >> (8 * i)));
            return true;
        }
        if (*skip > 0) {
            --*skip;
        } else {
            if (room < 1) return false;
            OI_ByteStream_PutUINT8(s, header);
        }
        auto word = [&](OI_UINT32 w) {
            if (*skip > 3) {
                *skip -= 4;
                return true;
            }
            if (*skip != 0 || OI_ByteStream_Left(s) < 4) return false;
            OI_ByteStream_PutUINT32(s, w);
            return true;
        };
        if (e->type == OI_DATAELEM_UUID) {
            if (!e->value.uuid128) {
                OI_AssertCapture();
                return false;
            }
            if (!word(e->value.uuid128->ms32bits)) return false;
            OI_UINT32 off = *skip;
            *skip = 0;
            OI_UINT16 want = static_cast<OI_UINT16>(12 - off);
            OI_UINT16 n = OI_MIN(OI_ByteStream_Left(s), want);
            OI_ByteStream_PutBytes(s, e->value.uuid128->base + off, n);
            return n == want;
        }
        if (!e->value.words) {
            OI_AssertCapture();
            return false;
        }
        for (int i = 0; i < vs / 4; ++i)
            if (!word(e->value.words[i])) return false;
        return true;
    }
    if (isVariable(e->type) || isList(e)) {
        OI_UINT32 n;
        if (isList(e)) {
            OI_UINT32 size = OI_DataElement_MarshalledSize(e);
            if (!size) return false;
            n = size <= 257 ? size - 2 : size - 3;
        } else {
            n = contentBytes(e);
            if (n > 65534) {
                OI_AssertCapture();
                return true;
            }
        }
        OI_UINT32 h = headerFor(n);
        if (*skip >= h + n) {
            *skip -= h + n;
            return true;
        }
        if (*skip >= h) {
            *skip -= h;
        } else {
            if (*skip != 0 || room < h) return false;
            putHeader(s, e->type, n);
        }
        if (isList(e)) {
            *descend = n > 0;  // an empty list is whole with its header
            return true;
        }
        if (e->type == OI_DATAELEM_TEXT16) {
            for (OI_UINT16 i = 0; i < e->size; ++i) {
                if (*skip >= 2) {
                    *skip -= 2;
                    continue;
                }
                if (*skip != 0 || OI_ByteStream_Left(s) < 2) return false;
                OI_ByteStream_PutUINT16(s, e->value.text16[i]);
            }
            return true;
        }
        OI_UINT32 off = *skip;
        *skip = 0;
        OI_UINT16 want = static_cast<OI_UINT16>(n - off);
        OI_UINT16 k = OI_MIN(OI_ByteStream_Left(s), want);
        OI_ByteStream_PutBytes(s, e->value.bytes + off, k);
        return k == want;
    }
    OI_AssertCapture();  // reserved type: nothing is written
    return true;
}

OI_DATAELEM* mutableList(const OI_DATAELEM* e) {
    return const_cast<OI_DATAELEM*>(e->value.list);
}

bool ownsLeafValue(const OI_DATAELEM* e) {
    if (!e->value.ptr) return false;
    switch (e->type) {
        case OI_DATAELEM_UINT:
        case OI_DATAELEM_SINT:
            return e->size > 4;
        case OI_DATAELEM_UUID:
            return e->size == 16;
        case OI_DATAELEM_TEXT:
        case OI_DATAELEM_URL:
        case OI_DATAELEM_BDADDR:
        case OI_DATAELEM_RAWBYTES:
        case OI_DATAELEM_TEXT16:
            return true;
        default:
            return false;
    }
}

OI_STATUS corrupt() {
    return OI_SDP_CORRUPT_DATA_ELEMENT;
}

// Length of the encoding after a header byte with a length-field size index (5-7): the field
// and its content. FALSE when the field is missing or passes 16 bits.
bool readLengthField(const OI_BYTE* p, OI_UINT32 avail, OI_UINT8 index, OI_UINT32* field, OI_UINT32* length) {
    OI_UINT32 lf = index == 5 ? 1 : index == 6 ? 2 : 4;
    if (avail < lf) return false;
    OI_UINT32 v = 0;
    for (OI_UINT32 i = 0; i < lf; ++i) v = v << 8 | p[i];
    if (v > 0xFFFF) return false;
    *field = lf;
    *length = v;
    return true;
}

// UnmarshalListElement with the number of elements the tree may still take.
OI_STATUS unmarshalList(OI_BYTE_STREAM* stream, OI_UINT8 sizeIndex, OI_DATAELEM* list, OI_UINT32* budget) {
    OI_UINT16 length = OI_DataElement_SizeFromIndex(stream, sizeIndex);
    if (stream->error) return corrupt();
    if (length == 0) {
        list->size = 0;
        list->value.list = nullptr;
        return OI_OK;
    }
    const OI_BYTE* start = stream->data + stream->position;
    OI_UINT32 left = OI_ByteStream_Left(stream);
    OI_UINT32 pos = 0, count = 0;
    bool ok = length <= left;
    while (ok && pos < length) {
        OI_BYTE b = start[pos++];
        OI_UINT8 index = b & 7;
        if (b != 0) {
            if (index <= 4) {
                pos += kFixedSizes[index];
            } else {
                OI_UINT32 lf, n;
                ok = readLengthField(start + pos, length - pos, index, &lf, &n);
                pos += ok ? lf + n : 0;
            }
        }
        if (++count > *budget) ok = false;
    }
    if (!ok || pos != length) {
        OI_LOG_ERROR(OI_MODULE_DATAELEM, OI_SDP_CORRUPT_DATA_ELEMENT,
                     "UnmarshalListElement corrupt data element");
        return corrupt();
    }
    OI_DATAELEM* children = static_cast<OI_DATAELEM*>(OI_Calloc((count + 1) * sizeof(OI_DATAELEM)));
    if (!children) return OI_STATUS_OUT_OF_MEMORY;
    *budget -= count;
    children[count].type = OI_DATAELEM_LIST_END;
    children[count].size = length;
    children[count].value.list = list;
    list->size = static_cast<OI_UINT16>(count);
    list->value.list = children;
    return OI_OK;
}

// Parses the element at the stream position into *e (a zeroed slot). *opened when it was a
// list with children.
OI_STATUS unmarshalOne(OI_BYTE_STREAM* stream, OI_DATAELEM* e, OI_BOOL allowInternal, OI_UINT32* budget,
                       bool* opened) {
    *opened = false;
    if (OI_ByteStream_Left(stream) < 1) return corrupt();
    OI_UINT8 b = OI_ByteStream_GetUINT8(stream);
    OI_UINT8 type = b >> 3, index = b & 7;
    if (b == 0) {
        *e = kNil;
        return OI_OK;
    }
    if ((type >= 9 && type <= 16) || type > 20) {
        OI_LOG_ERROR(OI_MODULE_DATAELEM, OI_SDP_CORRUPT_DATA_ELEMENT,
                     "Reserved Elem Desc Rxed, discarded: %2x\n", b);
        return corrupt();
    }
    if (type >= 17 && !allowInternal) {
        OI_LOG_ERROR(OI_MODULE_DATAELEM, OI_SDP_CORRUPT_DATA_ELEMENT,
                     "Reserved internal element descriptor received, discarded: %2x\n", b);
        return corrupt();
    }
    bool sizeOk;
    switch (type) {
        case OI_DATAELEM_NULL:
            sizeOk = false;
            break;  // only 0x00
        case OI_DATAELEM_BOOL:
            sizeOk = index == 0;
            break;
        case OI_DATAELEM_UINT:
        case OI_DATAELEM_SINT:
            sizeOk = index <= 4;
            break;
        case OI_DATAELEM_STATUS:
            sizeOk = index <= 2;
            break;  // held inline
        case OI_DATAELEM_UUID:
            sizeOk = index == 1 || index == 2 || index == 4;
            break;
        default:
            sizeOk = index >= 5;
            break;
    }
    if (!sizeOk) return corrupt();
    e->type = type;
    if (index <= 4) {
        OI_UINT16 vs = kFixedSizes[index];
        if (OI_ByteStream_Left(stream) < vs) {
            OI_LOG_ERROR(OI_MODULE_DATAELEM, OI_SDP_CORRUPT_DATA_ELEMENT, "Unmarshal error");
            return corrupt();
        }
        e->size = vs;
        if (vs <= 4) {
            OI_UINT32 v = 0;
            for (OI_UINT16 i = 0; i < vs; ++i) v = v << 8 | OI_ByteStream_GetUINT8(stream);
            e->value.uint = v;
            return OI_OK;
        }
        OI_UINT32* words = static_cast<OI_UINT32*>(OI_Malloc(vs));
        if (!words) return OI_STATUS_OUT_OF_MEMORY;
        if (type == OI_DATAELEM_UUID) {
            OI_UUID128* u = reinterpret_cast<OI_UUID128*>(words);
            u->ms32bits = OI_ByteStream_GetUINT32(stream);
            OI_ByteStream_GetBytes(stream, u->base, sizeof u->base);
        } else {
            for (OI_UINT16 i = 0; i < vs / 4; ++i) words[i] = OI_ByteStream_GetUINT32(stream);
        }
        e->value.words = words;
        return OI_OK;
    }
    if (type == OI_DATAELEM_SEQ || type == OI_DATAELEM_ALT) {
        OI_STATUS s = unmarshalList(stream, index, e, budget);
        *opened = s == OI_OK && e->size > 0;
        return s;
    }
    OI_UINT16 n = OI_DataElement_SizeFromIndex(stream, index);
    // Checked against what is there before anything is allocated for it.
    if (stream->error || n > OI_ByteStream_Left(stream)) return corrupt();
    if ((type == OI_DATAELEM_BDADDR && n != OI_BD_ADDR_BYTE_SIZE) || (type == OI_DATAELEM_TEXT16 && n % 2)) {
        OI_LOG_ERROR(OI_MODULE_DATAELEM, OI_SDP_CORRUPT_DATA_ELEMENT, "Unmarshal error");
        return corrupt();
    }
    if (type == OI_DATAELEM_TEXT16) {
        OI_UINT16 units = n / 2;
        OI_CHAR16* t = static_cast<OI_CHAR16*>(OI_Malloc((units + 2u) * sizeof(OI_CHAR16)));
        if (!t) return OI_STATUS_OUT_OF_MEMORY;
        for (OI_UINT16 i = 0; i < units; ++i) t[i] = OI_ByteStream_GetUINT16(stream);
        t[units] = 0;
        e->size = units;
        e->value.text16 = t;
        return OI_OK;
    }
    // Text and URLs get two zero bytes after them, so that they can be read as C texts.
    OI_UINT32 extra = (type == OI_DATAELEM_TEXT || type == OI_DATAELEM_URL) ? 2 : 0;
    OI_BYTE* bytes = static_cast<OI_BYTE*>(OI_Malloc(OI_MAX(n + extra, 1u)));
    if (!bytes) return OI_STATUS_OUT_OF_MEMORY;
    OI_ByteStream_GetBytes(stream, bytes, n);
    if (extra) bytes[n] = bytes[n + 1] = 0;
    e->size = n;
    e->value.bytes = bytes;
    return OI_OK;
}

}  // namespace

// ---- Sizing -------------------------------------------------------------------------------

OI_UINT16 OI_DataElement_MarshalledSize(const OI_DATAELEM* element) {
    if (!element) {
        OI_AssertCapture();
        return 0;
    }
    SizeFrame* top = nullptr;
    const OI_DATAELEM* e = element;
    OI_UINT32 total = 0;
    for (;;) {
        e = resolve(e);
        if (isList(e) && e->size && e->value.list) {
            SizeFrame* f = static_cast<SizeFrame*>(OI_Malloc(sizeof(SizeFrame)));
            if (!f) {
                freeFrames(top);
                OI_LOG_ERROR(OI_MODULE_DATAELEM, OI_STATUS_OUT_OF_MEMORY, "OI_DataElement_MarshalledSize: %!",
                             OI_STATUS_OUT_OF_MEMORY);
                return 0;
            }
            *f = {e->value.list + 1, static_cast<OI_UINT16>(e->size - 1), 0, top};
            top = f;
            e = e->value.list;
            continue;
        }
        OI_UINT32 s = leafSize(e);
        for (;;) {
            if (!top) break;
            top->content += s;
            if (top->left) break;
            s = top->content + headerFor(top->content);
            SizeFrame* p = top->parent;
            OI_Free(top);
            top = p;
        }
        if (!top) {
            total = s;
            break;
        }
        e = top->next++;
        --top->left;
    }
    if (total > 0xFFFF) {
        OI_AssertCapture();
        return 0;
    }
    return static_cast<OI_UINT16>(total);
}

// ---- Marshalling --------------------------------------------------------------------------

int MarshalElement(OI_BYTE_STREAM* stream, int skipIn, const OI_DATAELEM* element) {
    if (!element || !stream || skipIn < 0) {
        OI_AssertCapture();
        return -1;
    }
    OI_UINT32 skip = static_cast<OI_UINT32>(skipIn);
    MarshalFrame* top = nullptr;
    const OI_DATAELEM* e = element;
    int result;
    for (;;) {
        if (OI_ByteStream_Left(stream) == 0) {
            result = -1;
            break;
        }
        e = resolve(e);
        bool descend;
        if (!marshalOne(stream, &skip, e, &descend)) {
            result = -1;
            break;
        }
        if (descend) {
            MarshalFrame* f = static_cast<MarshalFrame*>(OI_Malloc(sizeof(MarshalFrame)));
            if (!f) {
                OI_LOG_ERROR(OI_MODULE_DATAELEM, OI_STATUS_OUT_OF_MEMORY, "MarshalElement: %!",
                             OI_STATUS_OUT_OF_MEMORY);
                result = -1;
                break;
            }
            *f = {e->value.list + 1, static_cast<OI_UINT16>(e->size - 1), top};
            top = f;
            e = e->value.list;
            continue;
        }
        while (top && top->left == 0) {
            MarshalFrame* p = top->parent;
            OI_Free(top);
            top = p;
        }
        if (!top) {
            result = static_cast<int>(skip);
            break;
        }
        e = top->next++;
        --top->left;
    }
    freeFrames(top);
    return result;
}

OI_BOOL OI_DataElement_Marshal(OI_BYTE_STREAM* stream, const OI_DATAELEM* element) {
    return MarshalElement(stream, 0, element) == 0;
}

OI_BOOL OI_DataElement_MarshalPartial(OI_BYTE_STREAM* stream, OI_UINT16* offset, const OI_DATAELEM* element) {
    int r = MarshalElement(stream, *offset, element);
    *offset = r < 0 ? 0 : static_cast<OI_UINT16>(r);
    return r != -1;
}

// ---- Parsing ------------------------------------------------------------------------------

OI_UINT16 OI_DataElement_SizeFromIndex(OI_BYTE_STREAM* stream, OI_UINT8 sizeIndex) {
    if (sizeIndex <= 4) return kFixedSizes[sizeIndex];
    if (sizeIndex == 5) return OI_ByteStream_GetUINT8(stream);
    if (sizeIndex == 6) return OI_ByteStream_GetUINT16(stream);
    OI_UINT32 v = OI_ByteStream_GetUINT32(stream);
    // Every length here is 16 bits wide; a longer one is refused rather than cut, which would
    // make the rest of the encoding parse as something else.
    if (v > 0xFFFF) {
        stream->error = TRUE;
        return 0;
    }
    return static_cast<OI_UINT16>(v);
}

OI_STATUS UnmarshalListElement(OI_BYTE_STREAM* stream, OI_UINT8 sizeIndex, OI_DATAELEM* list) {
    OI_UINT32 budget = OI_DATAELEM_MAX_ELEMENTS;
    return unmarshalList(stream, sizeIndex, list, &budget);
}

OI_STATUS OI_DataElement_UnmarshalElement(OI_BYTE_STREAM* stream, OI_DATAELEM* root, OI_BOOL allowInternal) {
    if (!root || !stream) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    *root = kNil;
    OI_DATAELEM* cur = root;
    OI_UINT32 budget = OI_DATAELEM_MAX_ELEMENTS - 1;
    OI_UINT32 depth = 0;
    for (;;) {
        while (cur->type == OI_DATAELEM_LIST_END) {
            OI_DATAELEM* parent = const_cast<OI_DATAELEM*>(cur->value.list);
            --depth;
            if (parent == root) return OI_OK;
            cur = parent + 1;
        }
        bool opened;
        OI_STATUS s = unmarshalOne(stream, cur, allowInternal, &budget, &opened);
        if (s == OI_OK && opened && ++depth > OI_DATAELEM_MAX_DEPTH) s = corrupt();
        if (s != OI_OK) {
            OI_DataElement_Free(root);
            return s;
        }
        if (opened) {
            cur = mutableList(cur);
            continue;
        }
        if (cur == root) return OI_OK;
        ++cur;
    }
}

OI_STATUS OI_DataElement_Unmarshal(OI_BYTE_STREAM* stream, OI_DATAELEM* element) {
    OI_STATUS s = OI_DataElement_UnmarshalElement(stream, element, FALSE);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_DATAELEM, s, "OI_DataElement_Unmarshal error status %!", s);
    return s;
}

// ---- Release ------------------------------------------------------------------------------

void OI_DataElement_Free(OI_DATAELEM* root) {
    if (!root) {
        OI_AssertCapture();
        return;
    }
    // Each pass walks down from the root to the first array that holds no list any more,
    // releasing leaf values on the way, and releases that array: no memory is needed to find
    // the way back up.
    for (;;) {
        OI_DATAELEM* array = root;
        OI_UINT32 n = 1;
        OI_DATAELEM* owner = nullptr;
        for (;;) {
            OI_DATAELEM* down = nullptr;
            for (OI_UINT32 i = 0; i < n; ++i) {
                OI_DATAELEM* e = &array[i];
                if (e->type == OI_DATAELEM_REF) {
                    OI_AssertCapture();  // references are never part of a released tree
                    *e = kNil;
                } else if (ownsLeafValue(e)) {
                    OI_Free(const_cast<void*>(e->value.ptr));
                    e->value.ptr = nullptr;
                } else if (isList(e) && e->value.list) {
                    if (e->size == 0) {
                        OI_Free(mutableList(e));
                        *e = kNil;
                    } else if (!down) {
                        down = e;
                    }
                }
            }
            if (!down) break;
            owner = down;
            array = mutableList(owner);
            n = owner->size;
        }
        if (!owner) break;
        OI_Free(array);
        *owner = kNil;
    }
    *root = kNil;
}

// ---- Headers ------------------------------------------------------------------------------

OI_STATUS OI_DataElement_PeekHeader(OI_BYTE_STREAM* stream, OI_UINT8* type, OI_UINT16* totalSize) {
    OI_UINT32 avail = OI_ByteStream_Left(stream);
    if (avail < 1 || !stream->data) return OI_SDP_DATA_ELEMENT_TRUNCATED;
    const OI_BYTE* p = stream->data + stream->position;
    OI_UINT8 index = p[0] & 7;
    OI_UINT32 total;
    if (p[0] == 0) {
        total = 1;
    } else if (index <= 4) {
        total = 1u + kFixedSizes[index];
    } else {
        OI_UINT32 lf = index == 5 ? 1 : index == 6 ? 2 : 4;
        if (avail < 1 + lf) return OI_SDP_DATA_ELEMENT_TRUNCATED;
        OI_UINT32 v = 0;
        for (OI_UINT32 i = 0; i < lf; ++i) v = v << 8 | p[1 + i];
        OI_UINT64 t = 1u + lf + OI_UINT64(v);
        total = t > 0xFFFF ? 0x10000 : static_cast<OI_UINT32>(t);
    }
    if (total > 0xFFFF) return OI_SDP_CORRUPT_DATA_ELEMENT;
    if (type) *type = p[0] >> 3;
    if (totalSize) *totalSize = static_cast<OI_UINT16>(total);
    return OI_OK;
}

OI_STATUS OI_DataElement_GetListHeader(OI_BYTE_STREAM* stream, OI_UINT16* headerLength,
                                       OI_UINT16* contentLength) {
    OI_UINT32 avail = OI_ByteStream_Left(stream);
    if (avail < 1 || !stream->data) return OI_SDP_DATA_ELEMENT_TRUNCATED;
    const OI_BYTE* p = stream->data + stream->position;
    OI_UINT8 index = p[0] & 7;
    if ((p[0] >> 4) != 0x3 || index < 5) return OI_SDP_CORRUPT_DATA_ELEMENT;
    OI_UINT32 lf, n;
    if (!readLengthField(p + 1, avail - 1, index, &lf, &n))
        return avail - 1 < (index == 5   ? 1u
                            : index == 6 ? 2u
                                         : 4u)
                   ? OI_SDP_DATA_ELEMENT_TRUNCATED
                   : OI_SDP_CORRUPT_DATA_ELEMENT;
    OI_ByteStream_Skip(stream, static_cast<OI_UINT16>(1 + lf));
    if (headerLength) *headerLength = static_cast<OI_UINT16>(1 + lf);
    if (contentLength) *contentLength = static_cast<OI_UINT16>(n);
    return OI_OK;
}

// ---- UUIDs --------------------------------------------------------------------------------

OI_BOOL OI_DataElement_UuidEqual(const OI_DATAELEM* a, const OI_DATAELEM* b) {
    if (!a || !b || a->type != OI_DATAELEM_UUID || b->type != OI_DATAELEM_UUID) return FALSE;
    bool longA = a->size == 16, longB = b->size == 16;
    if (longA && (!a->value.uuid128)) return FALSE;
    if (longB && (!b->value.uuid128)) return FALSE;
    if (!longA && !longB) return a->value.uint == b->value.uint;
    if (longA && longB)
        return a->value.uuid128->ms32bits == b->value.uuid128->ms32bits &&
               memcmp(a->value.uuid128->base, b->value.uuid128->base, 12) == 0;
    const OI_UUID128* l = longA ? a->value.uuid128 : b->value.uuid128;
    OI_UINT32 shortNumber = longA ? b->value.uint : a->value.uint;
    return memcmp(l->base, kBaseUuid, 12) == 0 && l->ms32bits == shortNumber;
}

OI_UINT32 OI_DataElement_GetUuid32(const OI_DATAELEM* e) {
    if (!e || e->type != OI_DATAELEM_UUID) return 0;
    if (e->size == 2 || e->size == 4) return e->value.uint;
    if (e->size == 16 && e->value.uuid128 && memcmp(e->value.uuid128->base, kBaseUuid, 12) == 0)
        return e->value.uuid128->ms32bits;
    return 0;
}

const OI_CHAR* OI_DataElement_UuidName(const OI_DATAELEM* e) {
    if (!e || e->type != OI_DATAELEM_UUID) {
        OI_AssertCapture();
        return "";
    }
    if (e->size == 16) return OI_UUID128Name(e->value.uuid128);
    return OI_UUIDName(e->value.uint);
}

// ---- Debug prints -------------------------------------------------------------------------

namespace {

const char* tagOf(const OI_DATAELEM* e) {
    switch (e->type) {
        case OI_DATAELEM_NULL:
            return "null";
        case OI_DATAELEM_UINT:
            return "uint";
        case OI_DATAELEM_SINT:
            return "sint";
        case OI_DATAELEM_UUID:
            return "uuid";
        case OI_DATAELEM_TEXT:
            return "text";
        case OI_DATAELEM_BOOL:
            return e->value.uint ? "true" : "false";
        case OI_DATAELEM_SEQ:
            return "seq";
        case OI_DATAELEM_ALT:
            return "alt";
        case OI_DATAELEM_URL:
            return "url";
        case OI_DATAELEM_BDADDR:
            return "bdaddr";
        case OI_DATAELEM_RAWBYTES:
            return "rawbytes";
        case OI_DATAELEM_STATUS:
            return "status";
        case OI_DATAELEM_TEXT16:
            return "text16";
        default:
            return "corrupt";
    }
}

void appendTag(OI_STRBUF* b, const OI_DATAELEM* e) {
    OI_StrBuf_AppendStr(b, tagOf(e));
    if (e->type == OI_DATAELEM_UINT || e->type == OI_DATAELEM_SINT || e->type == OI_DATAELEM_UUID)
        OI_StrBuf_AppendUInt(b, 8u * e->size);
}

// The name shown beside short UUIDs and statuses, or nullptr.
const char* idOf(const OI_DATAELEM* e) {
    if (e->type == OI_DATAELEM_UUID && e->size <= 4) return OI_UUIDName(e->value.uint);
    if (e->type == OI_DATAELEM_STATUS) return OI_StatusText(static_cast<OI_STATUS>(e->value.uint));
    return nullptr;
}

OI_INT32 signExtend(OI_UINT32 v, OI_UINT16 size) {
    if (size == 1) return static_cast<OI_INT8>(v);
    if (size == 2) return static_cast<OI_INT16>(v);
    return static_cast<OI_INT32>(v);
}

void appendValue(OI_STRBUF* b, const OI_DATAELEM* e, OI_UINT8 indent, bool xml);

void appendChildren(OI_STRBUF* b, const OI_DATAELEM* e, OI_UINT8 indent, bool xml) {
    for (OI_UINT16 i = 0; e->value.list && i < e->size; ++i) {
        if (xml)
            OI_DataElement_PrintXml(b, &e->value.list[i], static_cast<OI_UINT8>(indent + 4));
        else
            OI_DataElement_Print(b, &e->value.list[i], static_cast<OI_UINT8>(indent + 4));
    }
}

void appendValue(OI_STRBUF* b, const OI_DATAELEM* e, OI_UINT8 indent, bool xml) {
    switch (e->type) {
        case OI_DATAELEM_UINT:
        case OI_DATAELEM_SINT:
            if (e->size > 4) {
                OI_StrBuf_AppendStr(b, "0x");
                for (OI_UINT16 i = 0; e->value.words && i < e->size / 4; ++i)
                    OI_StrBuf_AppendHex(b, e->value.words[i], 8);
            } else if (e->type == OI_DATAELEM_SINT) {
                OI_StrBuf_AppendInt(b, signExtend(e->value.uint, e->size));
            } else {
                OI_StrBuf_AppendStr(b, "0x");
                OI_StrBuf_AppendHex(b, e->value.uint, static_cast<OI_UINT8>(2 * e->size));
            }
            break;
        case OI_DATAELEM_STATUS:
            OI_StrBuf_AppendUInt(b, e->value.uint);
            break;
        case OI_DATAELEM_UUID:
            OI_StrBuf_AppendStr(b, "0x");
            if (e->size == 16 && e->value.uuid128) {
                OI_StrBuf_AppendHex(b, e->value.uuid128->ms32bits, 8);
                for (int i = 0; i < 12; ++i) {
                    if (i == 0 || i == 2 || i == 4 || i == 6) OI_StrBuf_AppendStr(b, ",");
                    OI_StrBuf_AppendHex(b, e->value.uuid128->base[i], 2);
                }
            } else {
                OI_StrBuf_AppendHex(b, e->value.uint, static_cast<OI_UINT8>(2 * e->size));
            }
            break;
        case OI_DATAELEM_TEXT:
        case OI_DATAELEM_URL:
            if (e->value.bytes) OI_StrBuf_AppendBytesEscaped(b, e->value.bytes, e->size);
            break;
        case OI_DATAELEM_BDADDR:
            for (int i = 0; e->value.bytes && i < OI_BD_ADDR_BYTE_SIZE; ++i) {
                if (i) OI_StrBuf_AppendStr(b, ":");
                OI_StrBuf_AppendHex(b, e->value.bytes[i], 2);
            }
            break;
        case OI_DATAELEM_RAWBYTES:
            for (OI_UINT16 i = 0; e->value.bytes && i < e->size; ++i) {
                if (i % 32 == 0) OI_StrBuf_AppendStr(b, "\n");
                OI_StrBuf_AppendHex(b, e->value.bytes[i], 2);
            }
            break;
        case OI_DATAELEM_TEXT16:
            for (OI_UINT16 i = 0; e->value.text16 && i < e->size; ++i) {
                if (i % 16 == 0) OI_StrBuf_AppendStr(b, "\n");
                OI_StrBuf_AppendHex(b, e->value.text16[i], 4);
            }
            break;
        case OI_DATAELEM_SEQ:
        case OI_DATAELEM_ALT:
            OI_StrBuf_AppendStr(b, "\n");
            appendChildren(b, e, indent, xml);
            if (xml) OI_StrBuf_AppendBlanks(b, indent);
            break;
        default:
            OI_StrBuf_AppendStr(b, "!!!Corrupt Data Element!!!");
            break;
    }
}

}  // namespace

void OI_DataElement_PrintXml(OI_STRBUF* b, const OI_DATAELEM* element, OI_UINT8 indent) {
    if (!b || !element) return;
    const OI_DATAELEM* e = resolve(element);
    OI_StrBuf_AppendBlanks(b, indent);
    OI_StrBuf_AppendStr(b, "<");
    appendTag(b, e);
    if (e->type == OI_DATAELEM_NULL || e->type == OI_DATAELEM_BOOL) {
        OI_StrBuf_AppendStr(b, "/>\n");
        return;
    }
    if (const char* id = idOf(e)) {
        OI_StrBuf_AppendStr(b, " id=\"");
        OI_StrBuf_AppendStr(b, id);
        OI_StrBuf_AppendStr(b, "\"\t");
    }
    OI_StrBuf_AppendStr(b, ">");
    appendValue(b, e, indent, true);
    OI_StrBuf_AppendStr(b, "</");
    appendTag(b, e);
    OI_StrBuf_AppendStr(b, ">\n");
}

void OI_DataElement_Print(OI_STRBUF* b, const OI_DATAELEM* element, OI_UINT8 indent) {
    if (!b || !element) return;
    const OI_DATAELEM* e = resolve(element);
    OI_StrBuf_AppendStr(b, "|");
    OI_StrBuf_AppendBlanks(b, indent);
    appendTag(b, e);
    if (e->type == OI_DATAELEM_NULL || e->type == OI_DATAELEM_BOOL) {
        OI_StrBuf_AppendStr(b, "\n");
        return;
    }
    OI_StrBuf_AppendStr(b, "   ");
    const char* id = idOf(e);
    if (id) {
        OI_StrBuf_AppendStr(b, "id=\"");
        OI_StrBuf_AppendStr(b, id);
        OI_StrBuf_AppendStr(b, "\"\t(");
    }
    if (e->type == OI_DATAELEM_SEQ || e->type == OI_DATAELEM_ALT) {
        OI_StrBuf_AppendStr(b, "\n");
        appendChildren(b, e, indent, false);
        return;
    }
    appendValue(b, e, indent, false);
    if (id) OI_StrBuf_AppendStr(b, ")");
    OI_StrBuf_AppendStr(b, "\n");
}

void OI_DataElement_Dump(const OI_DATAELEM* element, const OI_CHAR* title) {
    OI_STRBUF b;
    if (OI_StrBuf_Init(&b, 100) != OI_OK) return;
    OI_StrBuf_AppendStr(&b, "\n");
    OI_StrBuf_AppendStr(&b, title ? title : "");
    OI_DataElement_Print(&b, element, 5);
    OI_LOG_ERROR_TEXT(OI_MODULE_UNKNOWN, "%s", OI_StrBuf_CStr(&b));
    OI_StrBuf_Free(&b);
}
