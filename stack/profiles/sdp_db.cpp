// The local SDP database: records in a list (newest first), the universal attributes of
// Bluetooth Core Vol 3 Part B 5.1 refreshed from the record looked at, and the two lookups of
// the SDP server.

#include "stack/profiles/sdp_db.h"

#include <string.h>

#include <string>

#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/settings.h"
#include "stack/runtime/support.h"

namespace {

typedef struct OI_SDPDB_RECORD {
    OI_SDPDB_RECORD* next;
    const OI_SDP_ATTRIBUTE* attributes;
    OI_UINT16 numAttributes;
    const OI_SDP_ATTRIBUTE* extraAttributes;
    OI_UINT16 numExtraAttributes;
    OI_UINT32 handle;
    OI_UINT32 recordState;      // always 0
    OI_UINT8 availability;      // always 0xFF
    const OI_DATAELEM* browse;  // the BrowseGroupList to report
} OI_SDPDB_RECORD;

// Universal attribute slots, in table order.
enum { kHandleSlot, kStateSlot, kAvailabilitySlot, kLanguageSlot, kBrowseSlot, kUniversalSlots };

constexpr OI_UINT16 kComponentCount = 37;
const char* const kComponentNames[kComponentCount] = {
    "AT",  "A2DP",   "AVCTP",     "AVDTP",  "AVRCP",   "BIP",      "BNEP",   "BPP", "CTP",   "DUN",
    "FAX", "FTP",    "HANDSFREE", "HCRP",   "HEADSET", "HID",      "OBEX",   "OPP", "PAN",   "PBAP",
    "SAP", "SPP",    "SYNC",      "SYNCML", "TCS",     "DATAELEM", "DEVMGR", "HCI", "L2CAP", "RFCOMM",
    "SDP", "SECMGR", "SUPPORT",   "XML",    "BCSP",    "H4",       "H5",
};
constexpr OI_UINT16 kComponentVersion = 0x1C43;

const OI_DATAELEM kLanguages[12] = {
    OI_ELEMENT_UINT16(0x656E), OI_ELEMENT_UINT16(0x006A), OI_ELEMENT_UINT16(0x0100),
    OI_ELEMENT_UINT16(0x6672), OI_ELEMENT_UINT16(0x006A), OI_ELEMENT_UINT16(0x0110),
    OI_ELEMENT_UINT16(0x6465), OI_ELEMENT_UINT16(0x006A), OI_ELEMENT_UINT16(0x0120),
    OI_ELEMENT_UINT16(0x6A61), OI_ELEMENT_UINT16(0x006A), OI_ELEMENT_UINT16(0x0130),
};
const OI_DATAELEM kPublicBrowseRoot[1] = {OI_ELEMENT_UUID32(0x1002)};
const OI_DATAELEM kPublicBrowseGroup = OI_ELEMENT_SEQ(kPublicBrowseRoot, 1);
const OI_DATAELEM kNoBrowseGroup = OI_ELEMENT_SEQ(nullptr, 0);

// The SDP server's own record (handle 0).
const OI_DATAELEM kVersionNumbers[1] = {OI_ELEMENT_UINT16(0x0100)};
const OI_DATAELEM kL2capProtocol[1] = {OI_ELEMENT_UUID32(0x0100)};
const OI_DATAELEM kSdpProtocol[1] = {OI_ELEMENT_UUID32(0x0001)};
const OI_DATAELEM kServerProtocols[2] = {OI_ELEMENT_SEQ(kL2capProtocol, 1), OI_ELEMENT_SEQ(kSdpProtocol, 1)};
const OI_DATAELEM kServerClass[1] = {OI_ELEMENT_UUID32(0x1000)};

// The stack's own record (0x4F490000).
const OI_UUID128 kStackUuid = {0x3F96C5C0,
                               {0x52, 0x90, 0x41, 0x47, 0x8F, 0xC2, 0x1A, 0x4A, 0x87, 0xC3, 0x7D, 0x02}};
const OI_DATAELEM kStackClass[1] = {OI_ELEMENT_UUID128(&kStackUuid)};
const OI_SDP_ATTRIBUTE kStackAttributes[1] = {{0x0001, OI_ELEMENT_SEQ(kStackClass, 1)}};

struct SdpDbState {
    bool initialized = false;
    OI_SDPDB_RECORD* head = nullptr;
    OI_DATAELEM databaseState = OI_ELEMENT_UINT32(0);
    OI_SDP_ATTRIBUTE universal[kUniversalSlots] = {};
    OI_UINT16 numUniversal = 0;
    // Record 0's texts: the version, and the copyright and web address from the settings.
    OI_CHAR* copyright = nullptr;
    OI_CHAR* url = nullptr;
    OI_DATAELEM serverTexts[2] = {};
    OI_SDP_ATTRIBUTE serverAttributes[6] = {};
    // The component-version attribute handed out last (valid until the next search).
    OI_DATAELEM versionItems[2] = {};
    OI_SDP_ATTRIBUTE versionAttribute = {};
};
SdpDbState g;

OI_CHAR* copyText(const std::string& text) {
    size_t n = OI_MIN(text.size(), size_t(0xFF00));
    OI_CHAR* p = static_cast<OI_CHAR*>(OI_Malloc(n + 1));
    if (p) {
        memcpy(p, text.data(), n);
        p[n] = 0;
    }
    return p;
}

void freeTexts() {
    OI_Free(g.copyright);
    OI_Free(g.url);
    g.copyright = g.url = nullptr;
}

OI_SDPDB_RECORD* findRecord(OI_UINT32 handle) {
    for (OI_SDPDB_RECORD* r = g.head; r; r = r->next)
        if (r->handle == handle) return r;
    return nullptr;
}

void refreshUniversal(const OI_SDPDB_RECORD* r) {
    g.universal[kHandleSlot] = {0x0000, OI_ELEMENT_UINT32(r->handle)};
    g.universal[kStateSlot] = {0x0002, OI_ELEMENT_UINT32(r->recordState)};
    g.universal[kAvailabilitySlot] = {0x0008, OI_ELEMENT_UINT8(r->availability)};
    g.universal[kLanguageSlot] = {0x0006, OI_ELEMENT_SEQ(kLanguages, 12)};
    g.universal[kBrowseSlot] = {0x0005, *r->browse};
    // The browse group takes part only when the record is in one.
    g.numUniversal = r->browse->size > 0 ? kUniversalSlots : kBrowseSlot;
}

const OI_DATAELEM* resolved(const OI_DATAELEM* e) {
    return e->type == OI_DATAELEM_REF && e->value.ref ? e->value.ref : e;
}

// Whether the UUID is the value or lies anywhere inside it. Local records only, whose depth
// is the profile's own; the bound keeps a faulty record from running the stack out.
bool containsUuid(const OI_DATAELEM* value, const OI_DATAELEM* uuid, int depth = 0) {
    value = resolved(value);
    if (value->type == OI_DATAELEM_UUID) return OI_DataElement_UuidEqual(value, uuid);
    if ((value->type != OI_DATAELEM_SEQ && value->type != OI_DATAELEM_ALT) || !value->value.list)
        return false;
    if (depth >= OI_DATAELEM_MAX_DEPTH) return false;
    for (OI_UINT16 i = 0; i < value->size; ++i)
        if (containsUuid(&value->value.list[i], uuid, depth + 1)) return true;
    return false;
}

bool recordHasUuid(const OI_SDPDB_RECORD* r, const OI_DATAELEM* uuid) {
    for (OI_UINT16 i = 0; i < r->numAttributes; ++i)
        if (containsUuid(&r->attributes[i].value, uuid)) return true;
    for (OI_UINT16 i = 0; i < g.numUniversal; ++i)
        if (containsUuid(&g.universal[i].value, uuid)) return true;
    return false;
}

const OI_SDP_ATTRIBUTE* classIdList(const OI_SDP_SERVICE_RECORD* record) {
    for (OI_UINT16 i = 0; i < record->numAttributes; ++i)
        if (record->attributes[i].id == 0x0001) return &record->attributes[i];
    return nullptr;
}

OI_SDPDB_RECORD* newEntry(const OI_SDP_ATTRIBUTE* attributes, OI_UINT16 count, const OI_SDP_ATTRIBUTE* extra,
                          OI_UINT16 extraCount, OI_UINT32 handle, const OI_DATAELEM* browse) {
    OI_SDPDB_RECORD* r = static_cast<OI_SDPDB_RECORD*>(OI_Calloc(sizeof(OI_SDPDB_RECORD)));
    if (!r) return nullptr;
    r->attributes = attributes;
    r->numAttributes = count;
    r->extraAttributes = extra;
    r->numExtraAttributes = extraCount;
    r->handle = handle;
    r->recordState = 0;
    r->availability = 0xFF;
    r->browse = browse;
    r->next = g.head;
    g.head = r;
    return r;
}

// Looks for the attribute of the smallest id in [low, high] of one list; equal ids found later
// win, so a record's own attribute goes before a universal one.
void smallestIn(const OI_SDP_ATTRIBUTE* list, OI_UINT16 n, OI_UINT32 low, OI_UINT32 high,
                const OI_SDP_ATTRIBUTE** best) {
    for (OI_UINT16 i = 0; i < n; ++i) {
        OI_UINT32 id = list[i].id;
        if (id >= low && id <= high && (!*best || id <= (*best)->id)) *best = &list[i];
    }
}

}  // namespace

OI_STATUS OI_SDPDB_Init(void) {
    if (g.initialized) return OI_STATUS_ALREADY_INITIALIZED;
    std::string copyright = OI_Setting_Text(OI_SDPDB_SETTING_COPYRIGHT).value_or(OI_StackCopyright());
    std::string url = OI_Setting_Text(OI_SDPDB_SETTING_URL).value_or(OI_SDPDB_DEFAULT_URL);
    g.copyright = copyText(copyright);
    g.url = copyText(url);
    if (!g.copyright || !g.url) {
        freeTexts();
        return OI_STATUS_OUT_OF_MEMORY;
    }
    const OI_CHAR* version = OI_StackVersion();
    g.serverTexts[0] = OI_ELEMENT_TEXT(version, OI_UINT16(strlen(version)));
    g.serverTexts[1] = OI_ELEMENT_TEXT(g.copyright, OI_UINT16(strlen(g.copyright)));
    g.databaseState = OI_ELEMENT_UINT32(0);
    const OI_SDP_ATTRIBUTE server[6] = {
        {0x0200, OI_ELEMENT_SEQ(kVersionNumbers, 1)},
        {0x0300, OI_ELEMENT_SEQ(g.serverTexts, 2)},
        {0x0004, OI_ELEMENT_SEQ(kServerProtocols, 2)},
        {0x0001, OI_ELEMENT_SEQ(kServerClass, 1)},
        {0x0201, OI_ELEMENT_REF(&g.databaseState)},
        {0x0308, OI_ELEMENT_URL(g.url, OI_UINT16(strlen(g.url)))},
    };
    memcpy(g.serverAttributes, server, sizeof server);
    if (!newEntry(g.serverAttributes, 6, nullptr, 0, OI_SDP_SERVER_RECORD_HANDLE, &kNoBrowseGroup) ||
        !newEntry(kStackAttributes, 1, nullptr, 0, OI_SDP_STACK_RECORD_HANDLE, &kNoBrowseGroup)) {
        OI_SDPDB_Terminate();
        return OI_STATUS_OUT_OF_MEMORY;
    }
    g.initialized = true;
    OI_InitFlags_Set(OI_MODULE_SDP_DB, TRUE);
    return OI_OK;
}

void OI_SDPDB_Terminate(void) {
    while (g.head) {
        OI_SDPDB_RECORD* next = g.head->next;
        OI_Free(g.head);
        g.head = next;
    }
    freeTexts();
    g = SdpDbState();
    OI_InitFlags_Set(OI_MODULE_SDP_DB, FALSE);
}

OI_BOOL OI_SDPDB_IsInitialized(void) {
    return g.initialized;
}

void OI_SDPDB_ResetAll(void) {
    g = SdpDbState();
}

OI_STATUS OI_SDPDB_AddServiceRecord(const OI_SDP_SERVICE_RECORD* record, OI_UINT32* handle) {
    if (!g.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (!record || (record->numAttributes && !record->attributes) ||
        (record->numExtraAttributes && !record->extraAttributes))
        return OI_STATUS_INVALID_PARAMETERS;
    const OI_SDP_ATTRIBUTE* classes = classIdList(record);
    if (!classes || classes->value.type != OI_DATAELEM_SEQ || classes->value.size == 0 ||
        !classes->value.value.list) {
        OI_LOG_ERROR(OI_MODULE_SDP_DB, OI_SDP_ATTRIBUTE_NOT_FOUND,
                     "ServiceClassIDList is mandatory in an SDP service record");
        return OI_SDP_ATTRIBUTE_NOT_FOUND;
    }
    const OI_DATAELEM* first = &classes->value.value.list[0];
    OI_UINT32 low = first->type == OI_DATAELEM_UUID && first->size == 16
                        ? (first->value.uuid128 ? first->value.uuid128->ms32bits & 0xFFFF : 0)
                        : first->value.uint & 0xFFFF;
    OI_UINT32 h = 0x4F490000u | low;
    for (OI_SDPDB_RECORD* r = g.head; r;) {
        if (r->handle == h) {
            h += 0x10000;
            r = g.head;
        } else {
            r = r->next;
        }
    }
    if (!newEntry(record->attributes, record->numAttributes, record->extraAttributes,
                  record->numExtraAttributes, h, &kPublicBrowseGroup))
        return OI_STATUS_NO_RESOURCES;
    ++g.databaseState.value.uint;
    if (handle) *handle = h;
    return OI_OK;
}

OI_STATUS OI_SDPDB_RemoveServiceRecord(OI_UINT32 handle) {
    if (handle == OI_SDP_SERVER_RECORD_HANDLE) return OI_STATUS_INVALID_PARAMETERS;
    for (OI_SDPDB_RECORD** p = &g.head; *p; p = &(*p)->next) {
        OI_SDPDB_RECORD* r = *p;
        // The stack's own records are not anybody's to remove.
        if (r->handle != handle || r->browse == &kNoBrowseGroup) continue;
        *p = r->next;
        OI_Free(r);
        ++g.databaseState.value.uint;
        return OI_OK;
    }
    return OI_SDP_INVALID_SERVICE_RECORD_HANDLE;
}

OI_STATUS OI_SDPDB_ServiceSearch(const OI_DATAELEM* uuids, OI_UINT16 count, OI_UINT16* position,
                                 OI_UINT32* handle) {
    if (!uuids || count == 0 || !position) return OI_SDP_NO_MATCHING_SERVICE_RECORD;
    OI_UINT16 index = 0;
    for (OI_SDPDB_RECORD* r = g.head; r; r = r->next, ++index) {
        if (index < *position) continue;
        refreshUniversal(r);
        bool all = true;
        for (OI_UINT16 i = 0; all && i < count; ++i) all = recordHasUuid(r, &uuids[i]);
        if (!all) continue;
        *position = static_cast<OI_UINT16>(index + 1);
        if (handle) *handle = r->handle;
        return OI_OK;
    }
    return OI_SDP_NO_MATCHING_SERVICE_RECORD;
}

OI_STATUS AttributeSearch(OI_UINT32 handle, const OI_DATAELEM* ids, OI_UINT16 count, OI_UINT32* position,
                          const OI_SDP_ATTRIBUTE** attribute) {
    OI_SDPDB_RECORD* r = findRecord(handle);
    if (!r) return OI_SDP_INVALID_SERVICE_RECORD_HANDLE;
    refreshUniversal(r);
    for (OI_UINT16 i = 0; i < count; ++i) {
        const OI_DATAELEM* e = &ids[i];
        if (e->type != OI_DATAELEM_UINT || (e->size != 2 && e->size != 4)) return OI_SDP_ILLEGAL_ARGUMENT;
        OI_UINT32 start = e->size == 2 ? e->value.uint : e->value.uint >> 16;
        OI_UINT32 end = e->size == 2 ? e->value.uint : e->value.uint & 0xFFFF;
        if (end < *position) continue;
        OI_UINT32 low = OI_MAX(start, *position);
        const OI_SDP_ATTRIBUTE* best = nullptr;
        smallestIn(g.universal, g.numUniversal, low, end, &best);
        smallestIn(r->attributes, r->numAttributes, low, end, &best);
        smallestIn(r->extraAttributes, r->numExtraAttributes, low, end, &best);
        if (best) {
            *attribute = best;
            *position = best->id + 1u;
            return OI_OK;
        }
    }
    // The stack record answers one range from 0x0400 with the version of each component.
    if (handle == OI_SDP_STACK_RECORD_HANDLE && count == 1 && ids[0].size == 4 &&
        (ids[0].value.uint >> 16) == 0x0400) {
        OI_UINT32 end = ids[0].value.uint & 0xFFFF;
        OI_UINT32 v = OI_MAX(*position, 0x0400u);
        if (v <= end && v - 0x0400 < kComponentCount) {
            const char* name = kComponentNames[v - 0x0400];
            g.versionItems[0] = OI_ELEMENT_TEXT(name, OI_UINT16(strlen(name)));
            g.versionItems[1] = OI_ELEMENT_UINT16(kComponentVersion);
            g.versionAttribute = {OI_UINT16(v), OI_ELEMENT_SEQ(g.versionItems, 2)};
            *attribute = &g.versionAttribute;
            *position = v + 1;
            return OI_OK;
        }
    }
    *attribute = nullptr;
    *position = 0;
    return OI_SDP_ATTRIBUTE_NOT_FOUND;
}
