// AVCTP's receive path with AVRCP above it: packets from a peer are outside input that reaches
// AVCTP's packet-type checks, the invalid-PID reply and the reassembly of fragmented messages
// (whose buffer must never be written past, however the peer's packet count and fragment sizes
// lie), then AVRCP's frame parsing: the target's command dispatch, metadata and browsing
// parameter parsing with the 512-octet working area, and the answers built for them, including
// the continuation of a long answer. Every delivered frame is also taken apart by the
// controller's response decoder, as a response to each PDU.
//
// Input: byte 0: MTU - 48. Then items of [channel and length][bytes]: bit 7 of the first byte
// picks the browsing channel, bits 6..0 the length (a length of 127 takes the next byte as
// the length instead, for packets longer than that).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stack/l2cap/l2cap_init.h"
#include "stack/profiles/avctp.h"
#include "stack/profiles/avrcp.h"
#include "stack/profiles/fuzz/zone_allocations.h"
#include "stack/profiles/sdp_db.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

volatile OI_UINT32 sink;

void touch(const void* data, size_t length) {
    const OI_BYTE* p = static_cast<const OI_BYTE*>(data);
    for (size_t i = 0; i < length; ++i) sink = sink + p[i];
}

const OI_UINT8 kPdus[] = {0x10, 0x11, 0x12, 0x13, 0x15, 0x16, 0x20, 0x30, 0x31, 0x50};

// Every frame handed up is decoded as each kind of response; what the decoder writes must stay
// inside the item area and point only into it.
void decodeAll(const OI_AVRCP_FRAME* frame) {
    for (OI_UINT8 pdu : kPdus) {
        OI_AVRCP_RESPONSE_PARAMS params;
        OI_AVRCP_ITEM_AREA* items = static_cast<OI_AVRCP_ITEM_AREA*>(malloc(sizeof(OI_AVRCP_ITEM_AREA)));
        if (OI_AVRCPController_DecodeResponse(frame, pdu, &params, items) == OI_OK) {
            if (pdu == 0x15 || pdu == 0x16 || pdu == 0x20) {
                for (OI_UINT16 i = 0; i < params.count; ++i) {
                    const OI_BYTE* text;
                    OI_UINT16 length;
                    if (pdu == 0x20) {
                        OI_AVRCP_ATTRIBUTE_ITEM item;
                        memcpy(&item, items->area + i * sizeof item, sizeof item);
                        text = item.value;
                        length = item.length;
                    } else {
                        OI_AVRCP_TEXT_ITEM item;
                        memcpy(&item, items->area + i * sizeof item, sizeof item);
                        text = item.text;
                        length = item.length;
                    }
                    if (text < items->area || text + length > items->area + sizeof items->area) abort();
                }
            }
        }
        free(items);
    }
}

// The target's handlers answer at once, so that the answer builders run on what was parsed.
OI_AVRCP_ELEMENT_ATTRIBUTE attributes[8];
OI_BYTE value[600];

OI_AVRCPTarget_METADATA_CALLBACKS makeMetadata() {
    OI_AVRCPTarget_METADATA_CALLBACKS m{};
    m.getCapabilities = [](const BD_ADDR* a, OI_UINT8 label, OI_UINT8 id) {
        static const OI_BYTE events[3] = {1, 2, 0x0D};
        static const OI_UINT32 companies[2] = {0x001958, 0xFFFFFF};
        if (id == 2) {
            OI_AVRCPTarget_GetCompanyIdsResponse(a, label, 2, companies);
        } else {
            OI_AVRCPTarget_GetEventsSupportedResponse(a, label, 3, events);
        }
    };
    m.getPlayerValue = [](const BD_ADDR* a, OI_UINT8 label, OI_UINT8 count, const OI_BYTE* list) {
        touch(list, count);
        OI_AVRCPTarget_ListPlayerAttributesResponse(a, label, count, list);
    };
    m.getElementAttributes = [](const BD_ADDR* a, OI_UINT8 label, const OI_BYTE* id, OI_UINT8 count,
                                const OI_UINT32* ids) {
        touch(id, 8);
        touch(ids, 4u * count);
        const OI_UINT8 n = count > 8 ? 8 : count;
        for (OI_UINT8 i = 0; i < n; ++i)
            attributes[i] = {ids[i], 106, OI_UINT16(ids[i] % sizeof value), value};
        if (n) OI_AVRCPTarget_GetElementAttributesResponse(a, label, n, attributes);
    };
    m.requestContinuing = [](const BD_ADDR* a, OI_UINT8 label, OI_UINT8 pdu, OI_UINT16, OI_UINT16) {
        OI_AVRCPTarget_SendContinuingResponse(a, label, pdu, nullptr);
    };
    m.registerNotification = [](const BD_ADDR* a, OI_UINT8 label, OI_UINT8 event, OI_UINT32) {
        OI_AVRCP_EVENT e{};
        e.eventId = event;
        OI_AVRCPTarget_SendNotificationResponse(a, label, FALSE, &e);
    };
    m.informCharset = [](const BD_ADDR*, OI_UINT8, OI_UINT8 count, const OI_UINT16* sets) {
        touch(sets, 2u * count);
    };
    m.getFolderItems = [](const BD_ADDR*, OI_UINT8, OI_UINT8, OI_UINT32, OI_UINT32, OI_UINT8 count,
                          const OI_UINT32* ids) {
        if (ids) touch(ids, 4u * count);
    };
    m.getItemAttributes = [](const BD_ADDR*, OI_UINT8, OI_UINT8, const OI_BYTE* uid, OI_UINT16,
                             OI_UINT8 count, const OI_UINT32* ids) {
        touch(uid, 8);
        if (ids) touch(ids, 4u * count);
    };
    m.search = [](const BD_ADDR*, OI_UINT8, OI_UINT16, OI_UINT16 length, const OI_BYTE* text) {
        touch(text, length);
    };
    m.changePath = [](const BD_ADDR*, OI_UINT8, OI_UINT16, OI_UINT8, const OI_BYTE* uid) { touch(uid, 8); };
    m.setPlayerValue = [](const BD_ADDR*, OI_UINT8, OI_UINT8 count, const OI_BYTE* pairs) {
        touch(pairs, 2u * count);
    };
    return m;
}
const OI_AVRCPTarget_METADATA_CALLBACKS kMetadata = makeMetadata();

const OI_AVRCPTarget_CALLBACKS kTarget = {
    [](const BD_ADDR* a, OI_UINT8 label, OI_UINT8 op) {
        OI_AVRCPTarget_SendPassThroughResponse(a, label, OI_AVRCP_RSP_ACCEPTED, op);
    },
    [](const BD_ADDR*, OI_UINT8, const OI_AVRCP_FRAME* f) { decodeAll(f); },
    &kMetadata,
    [](const BD_ADDR*, OI_UINT8, const OI_AVRCP_FRAME* f) { decodeAll(f); },
};

const OI_AVRCP_CALLBACKS kCommon = {
    [](const BD_ADDR*) {},
    [](const BD_ADDR*, OI_STATUS) {},
    [](const BD_ADDR*, OI_STATUS) {},
    nullptr,
};

const OI_AVRCPController_CALLBACKS kController = {
    [](const BD_ADDR*, OI_UINT8, const OI_AVRCP_FRAME*, OI_STATUS) {},
    nullptr,
    [](const BD_ADDR*, OI_UINT8, OI_UINT8, OI_UINT16 length, const OI_BYTE* p) { touch(p, length); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        OI_MEMMGR_Init(nullptr);
        OI_L2CAP_RegisterDefaultConfig();
        OI_AVRCP_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        OI_Dispatch_Init(nullptr, nullptr);
        if (OI_SDPDB_Init() != OI_OK) abort();
        OI_AVRCP_SDP_ATTRIBUTES none{nullptr, 0};
        if (OI_AVRCP_RegisterCallbacks(&kCommon) != OI_OK) abort();
        if (OI_AVRCPController_Register(&kController, 1, &none) != OI_OK) abort();
        if (OI_AVRCPTarget_Register(&kTarget, 2, nullptr, &none) != OI_OK) abort();
        for (size_t i = 0; i < sizeof value; ++i) value[i] = OI_BYTE(i);
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    const size_t before = profilefuzz::zoneAllocations();
    const BD_ADDR addr{{1, 2, 3, 4, 5, 6}};
    const OI_UINT16 mtu = OI_UINT16(48 + data[0]);
    if (AVCTP_AddTestConnection(&addr, 0x40, 0x41, mtu, mtu) != OI_OK) abort();
    if (AVRCP_AddTestConnection(&addr) != OI_OK) abort();
    size_t pos = 1;
    while (pos < size) {
        const OI_UINT16 cid = (data[pos] & 0x80) ? 0x41 : 0x40;
        size_t length = data[pos] & 0x7F;
        ++pos;
        if (length == 127 && pos < size) length = data[pos++];
        if (length > size - pos) length = size - pos;
        OI_BYTE* copy = static_cast<OI_BYTE*>(malloc(length ? length : 1));
        for (size_t i = 0; i < length; ++i) copy[i] = data[pos + i];
        AVCTP_RecvDataInd(cid, copy, OI_UINT16(length));
        free(copy);
        pos += length;
    }
    // Both channels go as if the peer had closed them: AVRCP frees the entry and any saved
    // continuation, AVCTP the record and any partial message.
    AVCTP_DropTestConnection(&addr);
    if (profilefuzz::zoneAllocations() != before) abort();
    return 0;
}
