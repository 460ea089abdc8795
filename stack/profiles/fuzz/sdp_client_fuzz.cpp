// The SDP client's receive path: responses from a remote SDP server are outside input that
// reaches the header checks, the continuation state copied into the request, the handle array
// of a search, and the carry-over of attribute bytes across responses with the outer
// sequence's accounting and the element parser. Results that say more to come are continued at
// once, so a run of responses walks one request through all of its parts.
//
// Input: byte 0: bits 0-1 the request (0 ServiceSearch, 1 ServiceAttribute, 2
// ServiceSearchAttribute, 3 the same with a list of single ids), bits 2-7 the search's maximum
// minus 1. Byte 1: the attribute limit minus 16. Then responses as [length][bytes]; the
// transaction id of each is replaced by the one last sent when bit 7 of its length byte is set
// (bits 0-6 are the length, 127 taking the next byte as the length instead).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "stack/l2cap/l2cap_init.h"
#include "stack/profiles/fuzz/zone_allocations.h"
#include "stack/profiles/sdp_client_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

volatile OI_UINT32 sink;

void walk(const OI_DATAELEM* e) {
    sink = sink + e->type + e->size;
    if (e->type == OI_DATAELEM_TEXT || e->type == OI_DATAELEM_URL) {
        for (OI_UINT16 i = 0; i < e->size; ++i) sink = sink + OI_BYTE(e->value.text[i]);
    } else if (e->type == OI_DATAELEM_SEQ || e->type == OI_DATAELEM_ALT) {
        for (OI_UINT16 i = 0; i < e->size; ++i) walk(&e->value.list[i]);
    }
}

OI_STATUS writer(OI_L2CAP_WRITE_CFM, OI_UINT16, const BD_ADDR*, const OI_BYTE* data, OI_UINT16 length) {
    for (OI_UINT16 i = 0; i < length; ++i) sink = sink + data[i];
    return OI_OK;
}

OI_UINT16 maxHandles;

void onSearch(const OI_UINT32* handles, OI_UINT16 count, OI_STATUS) {
    if (count > maxHandles) abort();
    for (OI_UINT16 i = 0; i < count; ++i) sink = sink + handles[i];
}

void onAttributes(const OI_DATAELEM* attributes, OI_BOOL more, OI_STATUS status) {
    if (status != OI_OK) return;
    walk(attributes);
    if (more) OI_SDPClient_ContinueRequest();
}

const OI_DATAELEM kUuids[2] = {OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UUID16(0x1101)};
const OI_DATAELEM kPattern = OI_ELEMENT_SEQ(kUuids, 2);
const OI_DATAELEM kRange[1] = {OI_ELEMENT_UINT32(0x0000FFFF)};
const OI_DATAELEM kAll = OI_ELEMENT_SEQ(kRange, 1);
const OI_DATAELEM kIds[3] = {OI_ELEMENT_UINT16(0x0001), OI_ELEMENT_UINT16(0x0004), OI_ELEMENT_UINT16(0x0100)};
const OI_DATAELEM kSome = OI_ELEMENT_SEQ(kIds, 3);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        OI_MEMMGR_Init(nullptr);
        OI_L2CAP_RegisterDefaultConfig();
        OI_SDPClient_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        OI_Dispatch_Init(nullptr, nullptr);
        SDPClient_SetWriter(writer);
        return true;
    }();
    (void)ready;
    if (size < 2) return 0;
    const size_t before = profilefuzz::zoneAllocations();
    const OI_UINT16 limit = OI_UINT16(16 + data[1]);
    static OI_CONFIG_SDP_CLIENT config;
    config = {limit, 256};
    OI_ConfigTable_SetConfig(&config, OI_MODULE_SDP_CLI);
    if (SDPClient_AddTestClient(0x40, 1024, 256) != OI_OK) abort();
    maxHandles = OI_UINT16((data[0] >> 2) + 1);
    OI_STATUS s;
    switch (data[0] & 3) {
        case 0:
            s = OI_SDPClient_ServiceSearch(onSearch, maxHandles, &kPattern);
            break;
        case 1:
            s = OI_SDPClient_ServiceAttributeRequest(onAttributes, 0x10000, &kAll);
            break;
        case 2:
            s = OI_SDPClient_ServiceSearchAttributeRequest(onAttributes, &kPattern, &kAll);
            break;
        default:
            s = OI_SDPClient_ServiceSearchAttributeRequest(onAttributes, &kPattern, &kSome);
            break;
    }
    if (s != OI_OK) abort();
    size_t pos = 2;
    while (pos < size) {
        const bool fixTid = data[pos] & 0x80;
        size_t length = data[pos] & 0x7F;
        ++pos;
        if (length == 127 && pos < size) length = data[pos++];
        if (length > size - pos) length = size - pos;
        OI_BYTE* copy = static_cast<OI_BYTE*>(malloc(length ? length : 1));
        for (size_t i = 0; i < length; ++i) copy[i] = data[pos + i];
        if (fixTid && length >= 3) {
            const OI_UINT16 tid = SDPClient_LastTransactionId();
            copy[1] = OI_BYTE(tid >> 8);
            copy[2] = OI_BYTE(tid);
        }
        SDPClient_WriteDone();
        OI_SDPClient_ReceivedResponse(0x40, copy, OI_UINT16(length));
        free(copy);
        pos += length;
    }
    SDPClient_DropTestClient();
    OI_ConfigTable_SetConfig(&oi_default_config_SDP_CLIENT, OI_MODULE_SDP_CLI);
    if (profilefuzz::zoneAllocations() != before) abort();
    return 0;
}
