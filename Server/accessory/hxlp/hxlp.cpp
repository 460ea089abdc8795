// Accessory connection slots: opening (with an SDP search for the PSM when none is given),
// closing, sending, and the HXP receivers that feed the message parser.

#include "Server/accessory/hxlp/hxlp.h"

#include <cstring>

#include "Server/accessory/hxlp/hxlp_internal.h"
#include "Server/accessory/hxlp/hxp.h"
#include "stack/profiles/sdp_client.h"
#include "stack/profiles/sdp_dataelem.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT8 M = OI_MODULE_HXLP;

enum : OI_UINT8 {
    SLOT_IDLE = 0,
    SLOT_SDP = 1,
    SLOT_OPENING = 2,
    SLOT_CONNECTED = 3,
};

struct HXLPSlot {
    OI_UINT8 state;
    BD_ADDR addr;
    OI_UINT32 handle;
    OI_UINT16 psm;
    OI_UINT16 mtu;
    const HXLP_CALLBACKS* callbacks;  // null: free
    // Messages handed to HXP whose write has not ended. HXP copies what it sends, so these go
    // with the slot: a frame dropped with its channel never reports back.
    OI_BYTE* sent[32];
};

struct HXLPState {
    HXLPSlot* slots;  // HXLP_MAX_SLOTS, from the first connect until the last slot goes
};

HXLPState g;

void hxpConnectCfm(const BD_ADDR* addr, OI_STATUS status, OI_UINT32 handle, OI_UINT16 mtu, OI_UINT16, OI_UINT16,
                   const OI_BYTE*);
void hxpDisconnectInd(OI_UINT32 handle, OI_STATUS reason);
void hxpSendCfm(OI_UINT32 handle, const OI_BYTE* buffer, OI_UINT16 length, OI_STATUS status);
void hxpDataInd(OI_UINT32 handle, const OI_BYTE* data, OI_UINT16 length);

const HXP_CALLBACKS kHxpCallbacks = {hxpConnectCfm, hxpDisconnectInd, hxpSendCfm, hxpDataInd};

const OI_UUID128 kServiceUuid = {0x74EC2172, {0x0B, 0xAD, 0x4D, 0x01, 0x8F, 0x77, 0x99, 0x7B, 0x2B, 0xE0, 0x72, 0x2A}};
const OI_DATAELEM kServiceUuidElement = OI_ELEMENT_UUID128(&kServiceUuid);
const OI_DATAELEM kSearchPattern = OI_ELEMENT_SEQ(&kServiceUuidElement, 1);
// Attribute-ID range 0x0004 to 0x0004: the protocol descriptor list.
const OI_DATAELEM kProtocolListRange = OI_ELEMENT_UINT32(0x00040004);
const OI_DATAELEM kAttributeIds = OI_ELEMENT_SEQ(&kProtocolListRange, 1);

bool sameAddr(const BD_ADDR& a, const BD_ADDR* b) { return std::memcmp(a.addr, b->addr, sizeof a.addr) == 0; }

HXLPSlot* slotByAddr(const BD_ADDR* addr) {
    if (!g.slots || !addr) return nullptr;
    for (OI_UINT8 i = 0; i < HXLP_MAX_SLOTS; ++i) {
        if (g.slots[i].callbacks && sameAddr(g.slots[i].addr, addr)) return &g.slots[i];
    }
    return nullptr;
}
HXLPSlot* slotByHandle(OI_UINT32 handle) {
    if (!g.slots || handle == 0) return nullptr;
    for (OI_UINT8 i = 0; i < HXLP_MAX_SLOTS; ++i) {
        if (g.slots[i].callbacks && g.slots[i].handle == handle) return &g.slots[i];
    }
    return nullptr;
}
HXLPSlot* slotInProgress() {
    if (!g.slots) return nullptr;
    for (OI_UINT8 i = 0; i < HXLP_MAX_SLOTS; ++i) {
        if (g.slots[i].callbacks && (g.slots[i].state == SLOT_SDP || g.slots[i].state == SLOT_OPENING)) {
            return &g.slots[i];
        }
    }
    return nullptr;
}

// The table goes with its last slot, so the next connect starts from an empty one.
void releaseSlot(HXLPSlot* slot) {
    for (OI_BYTE* b : slot->sent) OI_Free(b);
    *slot = HXLPSlot{};
    for (OI_UINT8 i = 0; i < HXLP_MAX_SLOTS; ++i) {
        if (g.slots[i].callbacks) return;
    }
    OI_Free(g.slots);
    g.slots = nullptr;
}

void result(OI_STATUS status, OI_UINT32 handle) {
    HXLPSlot* slot = slotByHandle(handle);
    if (!slot) slot = slotInProgress();
    if (!slot) {
        OI_LOG_ERROR_TEXT(M, "Not a valid Connection complete event!\n");
        return;
    }
    if (status != OI_OK) {
        if (slot->handle) {
            // The owner hears of it through its disconnection entry.
            HXP_Disconnect(slot->handle);
            return;
        }
        const BD_ADDR addr = slot->addr;
        const HXLP_CALLBACKS* cb = slot->callbacks;
        const OI_UINT16 mtu = slot->mtu;
        releaseSlot(slot);
        cb->connectionResult(&addr, mtu, status);
        return;
    }
    if (slot->handle) {
        slot->state = SLOT_CONNECTED;
        slot->callbacks->connectionResult(&slot->addr, slot->mtu, OI_OK);
    }
}

HXP_CONNECT_PARAMS hxpParams() {
    HXP_CONNECT_PARAMS p{};
    p.callbacks = &kHxpCallbacks;
    p.sid = HXLP_SID;
    p.firstParam = 1;
    p.secondParam = 1;
    return p;
}

void openHxp(HXLPSlot* slot) {
    const HXP_CONNECT_PARAMS params = hxpParams();
    const OI_STATUS s = HXP_Connect(&slot->addr, slot->psm, &params);
    if (OI_SUCCESS(s)) {
        slot->state = SLOT_OPENING;
        return;
    }
    OI_LOG_ERROR(M, s, "OI_L2CAP_Connect");
    result(s, 0);
}

// ---- SDP search for the PSM -----------------------------------------------------------

// The PSM of the first protocol descriptor (L2CAP) of a protocol descriptor list, or 0.
OI_UINT16 psmOf(const OI_DATAELEM* list) {
    if (list->type != OI_DATAELEM_SEQ || list->size == 0) return 0;
    const OI_DATAELEM& first = list->value.list[0];
    if (first.type != OI_DATAELEM_SEQ || first.size < 2) return 0;
    const OI_DATAELEM& param = first.value.list[1];
    if (param.type != OI_DATAELEM_UINT || param.size != 2) return 0;
    return static_cast<OI_UINT16>(param.value.uint);
}

void sdpAttributes(const OI_DATAELEM* records, OI_BOOL, OI_STATUS status) {
    HXLPSlot* slot = slotInProgress();
    if (!slot) {
        OI_LOG_ERROR_TEXT(M, "No connection Entry for this SDP search resp");
        return;
    }
    if (status == OI_OK) {
        if (!records || records->type != OI_DATAELEM_SEQ || records->size == 0) {
            OI_LOG_ERROR_TEXT(M, "SDP search response has no responses, failing connection");
            slot->psm = 0;
        } else {
            const OI_DATAELEM& attrs = records->value.list[0];
            if (attrs.type != OI_DATAELEM_SEQ || attrs.size % 2 != 0) {
                OI_LOG_ERROR_TEXT(M, "SDP response is not a sequence or has wrong number of elements\n");
                slot->psm = 0;
            } else {
                for (OI_UINT16 i = 0; i + 1 < attrs.size; i += 2) {
                    const OI_DATAELEM& id = attrs.value.list[i];
                    if (id.type == OI_DATAELEM_UINT && id.value.uint == 0x0004) {
                        slot->psm = psmOf(&attrs.value.list[i + 1]);
                        continue;
                    }
                    OI_LOG_ERROR_TEXT(M, "Unknown attribute");
                    OI_LOG_ERROR_TEXT(M, "Didn't find what we were looking for, zap PSM's to prevent HXLP "
                                         "connections when SDP disconnect completes");
                    slot->psm = 0;
                    break;
                }
            }
        }
    }
    const OI_STATUS s = OI_SDPClient_Disconnect();
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(M, s, "SDP Disconnect failed, clearing PSM");
        slot->psm = 0;
        result(s, 0);
    }
}

void sdpConnected(OI_STATUS status) {
    if (!slotInProgress()) {
        OI_LOG_ERROR_TEXT(M, "No connection Entry for this SDP search resp");
        return;
    }
    if (status != OI_OK) {
        result(status, 0);
        return;
    }
    const OI_STATUS s = OI_SDPClient_ServiceSearchAttributeRequest(sdpAttributes, &kSearchPattern, &kAttributeIds);
    if (!OI_SUCCESS(s)) {
        OI_LOG_ERROR(M, s, "OI_SDPClient_ServiceSearchAttributeRequest failed");
        OI_SDPClient_Disconnect();
    }
}

void sdpDisconnected(void) {
    HXLPSlot* slot = slotInProgress();
    if (!slot) {
        OI_LOG_ERROR_TEXT(M, "No connection Entry for this SDP search resp");
        return;
    }
    if (slot->state == SLOT_SDP && slot->psm != 0) {
        openHxp(slot);
        return;
    }
    result(OI_SDP_SERVER_CONNECT_FAILED, 0);
}

// ---- HXP receivers --------------------------------------------------------------------

void hxpConnectCfm(const BD_ADDR* addr, OI_STATUS status, OI_UINT32 handle, OI_UINT16 mtu, OI_UINT16, OI_UINT16,
                   const OI_BYTE*) {
    HXLPSlot* slot = slotByAddr(addr);
    if (!slot) {
        OI_LOG_ERROR_TEXT(M, "No connection associated with address");
        return;
    }
    if (status != OI_OK) {
        handle = 0;
        mtu = 0;
    }
    slot->handle = handle;
    slot->mtu = mtu;
    result(status, handle);
}

void hxpDisconnectInd(OI_UINT32 handle, OI_STATUS reason) {
    HXLPSlot* slot = slotByHandle(handle);
    if (!slot) slot = slotInProgress();
    if (!slot) {
        OI_LOG_ERROR_TEXT(M, "No connection associated with handle (%d)!\n", handle);
        return;
    }
    if (slot->state == SLOT_SDP || slot->state == SLOT_OPENING) {
        result(BT_HXP_DISCONNECT, handle);
        return;
    }
    const BD_ADDR addr = slot->addr;
    const HXLP_CALLBACKS* cb = slot->callbacks;
    releaseSlot(slot);
    cb->disconnection(&addr, reason);
}

void track(HXLPSlot* slot, OI_BYTE* buffer) {
    for (OI_BYTE*& b : slot->sent) {
        if (!b) {
            b = buffer;
            return;
        }
    }
    // Full: the oldest write's frame was dropped on the way; a late report of it is ignored.
    OI_Free(slot->sent[0]);
    std::memmove(slot->sent, slot->sent + 1, sizeof slot->sent - sizeof slot->sent[0]);
    slot->sent[OI_ARRAYSIZE(slot->sent) - 1] = buffer;
}

// TRUE when the slot tracked the buffer (it is no longer tracked then).
bool untrack(HXLPSlot* slot, const OI_BYTE* buffer) {
    for (OI_BYTE*& b : slot->sent) {
        if (b && b == buffer) {
            b = nullptr;
            return true;
        }
    }
    return false;
}

void hxpSendCfm(OI_UINT32 handle, const OI_BYTE* buffer, OI_UINT16, OI_STATUS) {
    HXLPSlot* slot = slotByHandle(handle);
    if (!slot) {
        // Its buffer went with the slot.
        OI_LOG_ERROR_TEXT(M, "No connection associated with handle (%d)", handle);
        return;
    }
    if (!untrack(slot, buffer)) return;
    auto* owned = const_cast<OI_BYTE*>(buffer);
    if (slot->callbacks->sendComplete) slot->callbacks->sendComplete(&slot->addr, owned);
    OI_Free(owned);
}

void hxpDataInd(OI_UINT32 handle, const OI_BYTE* data, OI_UINT16 length) {
    HXLPSlot* slot = slotByHandle(handle);
    if (!slot) {
        OI_LOG_ERROR_TEXT(M, "No connection associated with handle (%d)", handle);
        return;
    }
    // An entry may end the connection: it gets a copy of the address, not the slot's own.
    const BD_ADDR addr = slot->addr;
    HXLP_ParseMessage(&addr, data, length, slot->callbacks);
}

// Sends a built message; the buffer is freed when it could not be handed on.
OI_STATUS sendBuilt(const BD_ADDR* addr, OI_STATUS built, HXLP_MESSAGE& m) {
    if (!OI_SUCCESS(built)) return built;
    const OI_STATUS s = HXLP_Send(addr, m.bytes, m.length);
    if (!OI_SUCCESS(s)) OI_Free(m.bytes);
    return s;
}

}  // namespace

OI_STATUS HXLP_Connect(const BD_ADDR* addr, OI_UINT16 psm, const HXLP_CALLBACKS* callbacks) {
    if (!callbacks || !callbacks->connectionResult || !callbacks->disconnection || !addr) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (!g.slots) {
        g.slots = static_cast<HXLPSlot*>(OI_Calloc(sizeof(HXLPSlot) * HXLP_MAX_SLOTS));
        if (!g.slots) {
            OI_LOG_ERROR(M, OI_STATUS_OUT_OF_MEMORY, "init failed..!");
            return OI_STATUS_OUT_OF_MEMORY;
        }
    }
    if (slotByAddr(addr)) {
        OI_LOG_ERROR(M, OI_STATUS_ALREADY_CONNECTED, "Aready connected/connection in progress");
        return OI_STATUS_ALREADY_CONNECTED;
    }
    if (slotInProgress()) {
        OI_LOG_ERROR(M, OI_BUSY_FAIL, "Another HXLP connection in progress");
        return OI_BUSY_FAIL;
    }
    HXLPSlot* slot = nullptr;
    for (OI_UINT8 i = 0; i < HXLP_MAX_SLOTS && !slot; ++i) {
        if (!g.slots[i].callbacks) slot = &g.slots[i];
    }
    if (!slot) {
        OI_LOG_ERROR(M, OI_STATUS_NO_RESOURCES, "No free HXLP connection slot ");
        return OI_STATUS_NO_RESOURCES;
    }
    *slot = HXLPSlot{};
    slot->addr = *addr;
    slot->callbacks = callbacks;
    if (psm != 0) {
        slot->psm = psm;
        const HXP_CONNECT_PARAMS params = hxpParams();
        const OI_STATUS s = HXP_Connect(addr, psm, &params);
        if (OI_SUCCESS(s)) {
            slot->state = SLOT_OPENING;
            return OI_OK;
        }
        OI_LOG_ERROR(M, s, "OI_L2CAP_Connect");
        // Still in progress for the report to find it; the report releases it.
        slot->state = SLOT_OPENING;
        result(s, 0);
        return s;
    }
    const OI_STATUS s = OI_SDPClient_Connect(sdpConnected, sdpDisconnected, addr);
    if (!OI_SUCCESS(s)) {
        releaseSlot(slot);
        return s;
    }
    slot->state = SLOT_SDP;
    return OI_OK;
}

OI_STATUS HXLP_Disconnect(const BD_ADDR* addr) {
    HXLPSlot* slot = slotByAddr(addr);
    if (!slot || slot->state != SLOT_CONNECTED) {
        OI_LOG_ERROR(M, OI_STATUS_INVALID_STATE, "No active connection");
        return OI_STATUS_INVALID_STATE;
    }
    if (slot->handle) HXP_Disconnect(slot->handle);
    return OI_OK;
}

OI_STATUS HXLP_Send(const BD_ADDR* addr, OI_BYTE* buffer, OI_UINT16 length) {
    HXLPSlot* slot = slotByAddr(addr);
    if (!slot || !slot->handle) return OI_STATUS_NOT_CONNECTED;
    if (slot->state != SLOT_CONNECTED) return OI_STATUS_INVALID_STATE;
    const OI_STATUS s = HXP_Send(slot->handle, buffer, length);
    if (OI_SUCCESS(s)) track(slot, buffer);
    return s;
}

OI_STATUS HXLP_SendControlCommand(const BD_ADDR* addr, OI_UINT8 type, OI_UINT32 value) {
    HXLP_MESSAGE m;
    return sendBuilt(addr, HXLP_BuildControlCommand(&m, type, value), m);
}
OI_STATUS HXLP_SendOpcode13(const BD_ADDR* addr) {
    HXLP_MESSAGE m;
    return sendBuilt(addr, HXLP_BuildOpcode13(&m), m);
}
OI_STATUS HXLP_SendNotificationMasks(const BD_ADDR* addr, OI_UINT16 firstMask, OI_UINT16 secondMask) {
    HXLP_MESSAGE m;
    return sendBuilt(addr, HXLP_BuildNotificationMasks(&m, firstMask, secondMask), m);
}
OI_STATUS HXLP_SendStoreLinkKey(const BD_ADDR* addr, const BD_ADDR* target, OI_UINT8 length, const OI_BYTE* bytes) {
    HXLP_MESSAGE m;
    return sendBuilt(addr, HXLP_BuildStoreLinkKey(&m, target, length, bytes), m);
}
OI_STATUS HXLP_SendAddressList(const BD_ADDR* addr, OI_UINT8 count, const BD_ADDR* addresses) {
    HXLP_MESSAGE m;
    return sendBuilt(addr, HXLP_BuildAddressList(&m, count, addresses), m);
}
OI_STATUS HXLP_SendPairStateRequest(const BD_ADDR* addr, const BD_ADDR* target) {
    HXLP_MESSAGE m;
    return sendBuilt(addr, HXLP_BuildPairStateRequest(&m, target), m);
}
OI_STATUS HXLP_SendAddressStatus(const BD_ADDR* addr, const BD_ADDR* target, OI_UINT8 value) {
    HXLP_MESSAGE m;
    return sendBuilt(addr, HXLP_BuildAddressStatus(&m, target, value), m);
}
OI_STATUS HXLP_SendCustomMessage(const BD_ADDR* addr, OI_UINT16 type, OI_UINT16 length, const OI_BYTE* bytes) {
    HXLP_MESSAGE m;
    return sendBuilt(addr, HXLP_BuildCustomMessage(&m, type, length, bytes), m);
}
OI_STATUS HXLP_SendDeviceName(const BD_ADDR* addr, OI_UINT8 value, OI_UINT16 length, const OI_BYTE* bytes) {
    HXLP_MESSAGE m;
    return sendBuilt(addr, HXLP_BuildDeviceName(&m, value, length, bytes), m);
}
OI_STATUS HXLP_SendOpcode48(const BD_ADDR* addr, OI_UINT16 value) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    HXLP_MESSAGE m;
    return sendBuilt(addr, HXLP_BuildOpcode48(&m, value), m);
}
OI_STATUS HXLP_SendKeys(const BD_ADDR* addr, OI_UINT8 count, const HXLP_KEY_ENTRY* entries) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    HXLP_MESSAGE m;
    return sendBuilt(addr, HXLP_BuildKeys(&m, count, entries), m);
}

OI_UINT8 HXLP_SlotState(const BD_ADDR* addr) {
    const HXLPSlot* slot = slotByAddr(addr);
    return slot ? slot->state : 0;
}
OI_BOOL HXLP_HasSlotTable(void) { return g.slots ? TRUE : FALSE; }

void HXLP_ResetAll(void) {
    // The memory zone may be gone with the stack: forget the table, do not free it.
    g = HXLPState{};
    HXLP_MessagesReset();
}
