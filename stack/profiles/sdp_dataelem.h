#pragma once

// SDP data elements: the in-memory tree every SDP value is held in (service records, request
// parameters, response attribute lists), its encoding of the Bluetooth Core (Vol 3 Part B
// section 3), a marshaller that resumes an encoding at any byte it stopped at, a parser of
// received encodings, the release of parsed trees, UUID comparisons and two debug prints.
// Stack thread, under the stack lock; memory from the stack's zone.

#include "stack/runtime/bytestream.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

enum {
    OI_DATAELEM_NULL = 0,
    OI_DATAELEM_UINT = 1,
    OI_DATAELEM_SINT = 2,
    OI_DATAELEM_UUID = 3,
    OI_DATAELEM_TEXT = 4,
    OI_DATAELEM_BOOL = 5,
    OI_DATAELEM_SEQ = 6,
    OI_DATAELEM_ALT = 7,
    OI_DATAELEM_URL = 8,
    // The stack's own types: marshalled, never accepted from received data.
    OI_DATAELEM_BDADDR = 17,
    OI_DATAELEM_RAWBYTES = 18,
    OI_DATAELEM_STATUS = 19,
    OI_DATAELEM_TEXT16 = 20,
    // Stands for the element it points to (one level).
    OI_DATAELEM_REF = 32,
    // The extra last slot of a parsed list's array: size is the list's encoded content
    // length, the pointer names the list element owning the array.
    OI_DATAELEM_LIST_END = 33,
};

struct OI_DATAELEM;

// One value. `size` means: uint/sint/status the byte count (1, 2, 4; 8 and 16 by pointer to
// 2 or 4 words, most significant first); uuid 2, 4 (the number) or 16 (pointer); text, url,
// bdaddr, rawbytes the byte count; text16 the unit count; seq and alt the child count.
typedef struct OI_DATAELEM {
    OI_UINT8 type;
    OI_UINT16 size;
    union {
        OI_UINT32 uint;  // also sint (zero-extended), uuid numbers, bool, status
        const OI_UINT32* words;
        const OI_UUID128* uuid128;
        const OI_CHAR* text;
        const OI_BYTE* bytes;
        const OI_CHAR16* text16;
        const OI_DATAELEM* list;  // seq, alt: the children, contiguous
        const OI_DATAELEM* ref;
        const void* ptr;
    } value;
} OI_DATAELEM;

// Builders for records written as tables.
constexpr OI_DATAELEM OI_ELEMENT_UINT8(OI_UINT8 v) {
    return {OI_DATAELEM_UINT, 1, {.uint = v}};
}
constexpr OI_DATAELEM OI_ELEMENT_UINT16(OI_UINT16 v) {
    return {OI_DATAELEM_UINT, 2, {.uint = v}};
}
constexpr OI_DATAELEM OI_ELEMENT_UINT32(OI_UINT32 v) {
    return {OI_DATAELEM_UINT, 4, {.uint = v}};
}
constexpr OI_DATAELEM OI_ELEMENT_UUID16(OI_UINT16 v) {
    return {OI_DATAELEM_UUID, 2, {.uint = v}};
}
constexpr OI_DATAELEM OI_ELEMENT_UUID32(OI_UINT32 v) {
    return {OI_DATAELEM_UUID, 4, {.uint = v}};
}
constexpr OI_DATAELEM OI_ELEMENT_UUID128(const OI_UUID128* v) {
    return {OI_DATAELEM_UUID, 16, {.uuid128 = v}};
}
constexpr OI_DATAELEM OI_ELEMENT_BOOL(OI_BOOL v) {
    return {OI_DATAELEM_BOOL, 1, {.uint = v}};
}
constexpr OI_DATAELEM OI_ELEMENT_TEXT(const OI_CHAR* text, OI_UINT16 length) {
    return {OI_DATAELEM_TEXT, length, {.text = text}};
}
constexpr OI_DATAELEM OI_ELEMENT_URL(const OI_CHAR* text, OI_UINT16 length) {
    return {OI_DATAELEM_URL, length, {.text = text}};
}
constexpr OI_DATAELEM OI_ELEMENT_SEQ(const OI_DATAELEM* children, OI_UINT16 count) {
    return {OI_DATAELEM_SEQ, count, {.list = children}};
}
constexpr OI_DATAELEM OI_ELEMENT_REF(const OI_DATAELEM* target) {
    return {OI_DATAELEM_REF, 0, {.ref = target}};
}

// Bounds on received trees: lists open at once, and elements in one tree. A peer's encoding
// beyond them is refused as corrupt (808) before anything is allocated for it.
#define OI_DATAELEM_MAX_DEPTH 16
#define OI_DATAELEM_MAX_ELEMENTS 2048

// Total encoded size (headers and length fields included); 0 when memory ran out or the
// encoding would pass 65535 bytes.
OI_UINT16 OI_DataElement_MarshalledSize(const OI_DATAELEM* element);

// Writes the element's encoding from byte `skip` on as far as the stream's room allows.
// -1 when the stream filled first (or on failure), else the skip left over (skip minus the
// encoded size when the whole element lay before it, else 0). A skip lies where an earlier
// call stopped.
int MarshalElement(OI_BYTE_STREAM* stream, int skip, const OI_DATAELEM* element);
// The whole encoding: TRUE only when it all fit.
OI_BOOL OI_DataElement_Marshal(OI_BYTE_STREAM* stream, const OI_DATAELEM* element);
// Resumable: the skip in *offset, the skip left over stored back (0 when the stream filled);
// TRUE unless the stream filled.
OI_BOOL OI_DataElement_MarshalPartial(OI_BYTE_STREAM* stream, OI_UINT16* offset, const OI_DATAELEM* element);

// Parses one element tree at the stream position (advancing it) into *element, which the
// caller then owns and releases with OI_DataElement_Free. 0; 808 corrupt (also beyond the
// bounds above); 106. On failure *element is nil and nothing is left allocated.
OI_STATUS OI_DataElement_Unmarshal(OI_BYTE_STREAM* stream, OI_DATAELEM* element);
OI_STATUS OI_DataElement_UnmarshalElement(OI_BYTE_STREAM* stream, OI_DATAELEM* root, OI_BOOL allowInternal);
// The list step of the parser: the list's length field, its direct children counted, their
// array allocated (one extra LIST_END slot).
OI_STATUS UnmarshalListElement(OI_BYTE_STREAM* stream, OI_UINT8 sizeIndex, OI_DATAELEM* list);

// Releases everything a parsed tree owns (not the root itself) and leaves the root nil.
void OI_DataElement_Free(OI_DATAELEM* element);

// Type and total encoded size of the next element, the position unchanged. 843 when the header
// or length field is not all there; 808 when the total passes 65535.
OI_STATUS OI_DataElement_PeekHeader(OI_BYTE_STREAM* stream, OI_UINT8* type, OI_UINT16* totalSize);
// Consumes a sequence or alternative header with a length field (size index 5-7) and returns
// the header and content lengths. 808 for anything else, 843 when truncated.
OI_STATUS OI_DataElement_GetListHeader(OI_BYTE_STREAM* stream, OI_UINT16* headerLength,
                                       OI_UINT16* contentLength);
// 1, 2, 4, 8, 16 for size indexes 0-4; for 5-7 reads the length field. 0 and the stream's
// error flag set when the field is missing, or (index 7) when it does not fit 16 bits.
OI_UINT16 OI_DataElement_SizeFromIndex(OI_BYTE_STREAM* stream, OI_UINT8 sizeIndex);

// UUID comparisons: 16-, 32- and 128-bit forms of the same UUID are equal.
OI_BOOL OI_DataElement_UuidEqual(const OI_DATAELEM* a, const OI_DATAELEM* b);
// The short number of a UUID (a 128-bit one only on the Bluetooth base UUID), else 0.
OI_UINT32 OI_DataElement_GetUuid32(const OI_DATAELEM* element);
const OI_CHAR* OI_DataElement_UuidName(const OI_DATAELEM* element);

// Debug forms: XML (children indented by 4) and one line per element.
void OI_DataElement_PrintXml(OI_STRBUF* buffer, const OI_DATAELEM* element, OI_UINT8 indent);
void OI_DataElement_Print(OI_STRBUF* buffer, const OI_DATAELEM* element, OI_UINT8 indent);
// Logs "\n", the title and the compact form at indent 5 to the UNKNOWN module's log.
void OI_DataElement_Dump(const OI_DATAELEM* element, const OI_CHAR* title);
