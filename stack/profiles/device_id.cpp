// The Device Identification record (PnP Information, service class 0x1200): nine fixed
// attributes and up to three texts, built per record in two arrays that live as long as the
// record is registered.

#include "stack/profiles/device_id.h"

#include <string.h>

#include "stack/runtime/osport.h"

namespace {

// Builds a service record from the caller's information, adds it to the SDP database and keeps
// what it allocated in a list headed by g. Registration fills the arrays first, then adds the
// record, then links an entry under the handle the database gave. Deregistration goes through the
// database before the entry is freed, while termination and reset touch only the list.
constexpr OI_UINT16 kPnpInformation = 0x1200;
// Version 1.2 of the Device ID profile, the value of attribute 0x0200.
constexpr OI_UINT16 kDeviceIdProfileVersion = 0x0102;
constexpr OI_UINT16 kFixedAttributes = 9;
constexpr OI_UINT16 kMaxTexts = 3;

// Owns both arrays of one registered record. The caller's texts are only pointed to, so freeEntry
// leaves them alone.
struct DiEntry {
    DiEntry* next;
    OI_UINT32 handle;
    OI_DATAELEM* elements;
    OI_SDP_ATTRIBUTE* attributes;
};

struct DiState {
    DiEntry* head = nullptr;
};
DiState g;

void freeEntry(DiEntry* e) {
    OI_Free(e->elements);
    OI_Free(e->attributes);
    OI_Free(e);
}

OI_STATUS outOfMemory() {
    OI_LOG_ERROR(OI_MODULE_DI, OI_STATUS_OUT_OF_MEMORY, "Device Identification Record: out of memory");
    return OI_STATUS_OUT_OF_MEMORY;
}

}  // namespace

OI_STATUS OI_DI_Register(const OI_DEVICE_ID_INFO* info, OI_UINT32* handle) {
    if (!info || info->vendorId == 0xFFFF || (info->vendorIdSource != 1 && info->vendorIdSource != 2))
        return OI_STATUS_INVALID_PARAMETERS;
    struct Text {
        OI_UINT16 id;
        OI_UINT8 type;
        const OI_CHAR* text;
    } texts[kMaxTexts] = {
        {0x000B, OI_DATAELEM_URL, info->clientExecutableUrl},
        {0x0101, OI_DATAELEM_TEXT, info->serviceDescription},
        {0x000A, OI_DATAELEM_URL, info->documentationUrl},
    };
    // An element carries at most 65534 content bytes.
    for (const Text& t : texts)
        if (t.text && strlen(t.text) > 0xFFFE) return OI_STATUS_INVALID_PARAMETERS;

    OI_DATAELEM* elements = static_cast<OI_DATAELEM*>(OI_Calloc(sizeof(OI_DATAELEM)));
    // Room for all 12 attributes (9 fixed, 3 texts) is taken whichever texts are present.
    OI_SDP_ATTRIBUTE* attributes =
        static_cast<OI_SDP_ATTRIBUTE*>(OI_Calloc((kFixedAttributes + kMaxTexts) * sizeof(OI_SDP_ATTRIBUTE)));
    if (!elements || !attributes) {
        OI_Free(elements);
        OI_Free(attributes);
        return outOfMemory();
    }
    elements[0] = OI_ELEMENT_UUID16(kPnpInformation);
    const OI_SDP_ATTRIBUTE fixed[kFixedAttributes] = {
        {0x0001, OI_ELEMENT_SEQ(elements, 1)},
        {0x0200, OI_ELEMENT_UINT16(kDeviceIdProfileVersion)},
        {0x0201, OI_ELEMENT_UINT16(info->vendorId)},
        {0x0202, OI_ELEMENT_UINT16(info->productId)},
        {0x0203, OI_ELEMENT_UINT16(info->version)},
        {0x0204, OI_ELEMENT_BOOL(info->primaryRecord ? TRUE : FALSE)},
        {0x0205, OI_ELEMENT_UINT16(info->vendorIdSource)},
        {0xA000, OI_ELEMENT_UINT32(info->value0xA000)},
        {0xAFFF, OI_ELEMENT_UINT16(info->value0xAFFF)},
    };
    // The table is on the stack and ends with this call, so the record needs the heap copy.
    memcpy(attributes, fixed, sizeof fixed);
    OI_UINT16 extra = 0;
    for (const Text& t : texts) {
        if (!t.text) continue;
        // Absent texts leave no gap: with only a description and a documentation URL, 0x0101 lands
        // at index 9, 0x000A at 10, and extra ends at 2. The length excludes the terminator and
        // fits 16 bits because of the check above.
        attributes[kFixedAttributes + extra++] = {t.id,
                                                  {t.type, OI_UINT16(strlen(t.text)), {.text = t.text}}};
    }
    const OI_SDP_SERVICE_RECORD record = {attributes, kFixedAttributes,
                                          extra ? attributes + kFixedAttributes : nullptr, extra};
    OI_UINT32 h = 0;
    OI_STATUS s = OI_SDPDB_AddServiceRecord(&record, &h);
    if (s != OI_OK) {
        OI_Free(elements);
        OI_Free(attributes);
        return s;
    }
    DiEntry* entry = static_cast<DiEntry*>(OI_Malloc(sizeof(DiEntry)));
    if (!entry) {
        // The record is already in the database, so it must come out before the arrays it refers
        // to are freed.
        OI_SDPDB_RemoveServiceRecord(h);
        OI_Free(elements);
        OI_Free(attributes);
        return outOfMemory();
    }
    *entry = {nullptr, h, elements, attributes};
    // Following the links themselves lets an empty list and a filled one be appended to alike.
    DiEntry** tail = &g.head;
    while (*tail) tail = &(*tail)->next;
    *tail = entry;
    if (handle) *handle = h;
    return OI_OK;
}

OI_STATUS OI_DI_Deregister(OI_UINT32 handle) {
    // On failure the entry and its arrays stay, as the record may still be using them.
    OI_STATUS s = OI_SDPDB_RemoveServiceRecord(handle);
    if (s != OI_OK) return s;
    for (DiEntry** p = &g.head; *p; p = &(*p)->next) {
        if ((*p)->handle != handle) continue;
        DiEntry* e = *p;
        *p = e->next;
        freeEntry(e);
        break;
    }
    return OI_OK;
}

void OI_DI_Terminate(void) {
    while (g.head) {
        // Read before the entry holding it is freed.
        DiEntry* next = g.head->next;
        freeEntry(g.head);
        g.head = next;
    }
    g = DiState();
}

void OI_DI_ResetAll(void) {
    g = DiState();
}
