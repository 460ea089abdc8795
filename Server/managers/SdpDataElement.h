#pragma once

#include "stack/profiles/sdp_dataelem.h"
#include "stack/runtime/bytestream.h"

// The daemon's own copies of SDP data elements (types 0 to 8), on the process heap, and their
// stored form in a device's settings: type (1 byte), size (2), payload, numbers little-endian.
// Stored forms are read back from disk, so the parser bounds what it builds: every child
// needs bytes of its own, and lists nest at most OI_DATAELEM_MAX_DEPTH deep.

// Deep copy. TRUE for a non-list type 0-8, and for a list when at least one child was copied
// (children whose copy failed are left out); FALSE for other types (type and size copied).
OI_BOOL copySdpDataElement(OI_DATAELEM* destination, const OI_DATAELEM* source);
// Releases what a copy or a parsed element owns, zero-filling it; leaves the element zero.
void freeSdpDataElement(OI_DATAELEM* element);
// Both UUIDs, equal at any width.
OI_BOOL sdpUuidElementsEqual(const OI_DATAELEM* a, const OI_DATAELEM* b);
// FALSE for a type above 8 or when the stream is full; a list stops at its first failing child.
OI_BOOL serializeSdpDataElement(OI_BYTE_STREAM* stream, const OI_DATAELEM* element);
// FALSE (with nothing left allocated) for a bad or truncated stored element.
OI_BOOL parseSdpDataElement(OI_BYTE_STREAM* stream, OI_DATAELEM* element);
