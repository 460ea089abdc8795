#include <cstring>

#include "Server/platform/vsc/vsc_internal.h"
#include "stack/classic/devmgr.h"
#include "stack/hci/hci_api.h"

namespace {

constexpr OI_UINT16 kBufferSize = 255;
constexpr OI_UINT32 kIdle = 0;
constexpr OI_UINT32 kSending = 1;

struct VscState {
    OI_UINT32 chipId;
    OI_BYTE buffer[kBufferSize];
    OI_UINT32 state;
    BT_VSC_BUILDER slots[BT_VSC_SLOT_COUNT];
    const VscFamily* family;
    BT_VSC_TRANSPORT_SWITCH_CB transportSwitch;
};
VscState g;

const VscFamily* familyFor(OI_UINT32 chipId) {
    if (chipId < 2000) return &g_vscFamilyA;
    if (chipId < 4000) return &g_vscFamilyB;
    return nullptr;
}

}  // namespace

BT_VSC_BUILDER VscSlot(OI_UINT8 slot) {
    return slot < BT_VSC_SLOT_COUNT ? g.slots[slot] : nullptr;
}

void BT_VSC_SelectFamily(OI_UINT32 chipId, const VscVendorEventCallbacks* callbacks) {
    g.chipId = chipId;
    const VscFamily* f = familyFor(chipId);
    if (!f) {
        VSC_LOG_ERROR(OI_STATUS_NONE, "Invalid chipset %d", chipId);
        return;
    }
    std::memset(g.slots, 0, sizeof(g.slots));
    for (OI_UINT16 i = 0; i < f->count; ++i) g.slots[f->entries[i].slot] = f->entries[i].builder;
    OI_HCI_SetVendorStatusHandler(f->statusHandler);
    OI_HCIExpEvQ_SetVendorMatcher(f->matcher);
    g.family = f;
    if (callbacks) f->setCallbacks(callbacks);
}

OI_STATUS BT_VSC_Init(OI_UINT32 chipId, const VscVendorEventCallbacks* callbacks) {
    BT_VSC_SelectFamily(chipId, callbacks);
    g.state = kIdle;
    OI_STATUS s = OI_DEVMGR_RegisterVendorEventCallback(BT_VSC_FilterEvent, 0);
    // The device manager keeps the filter from an earlier start in this process.
    if (s == OI_DEVMGR_DUPLICATE_EVENT_CALLBACK) s = OI_OK;
    if (s != OI_OK) VSC_LOG_ERROR(s, "Failed to register vsevent %!", s);
    return s;
}

OI_UINT32 BT_VSC_GetChipsetId(void) {
    return g.chipId;
}

void BT_VSC_SetTransportSwitchCallback(BT_VSC_TRANSPORT_SWITCH_CB callback) {
    g.transportSwitch = callback;
    const VscFamily* f = familyFor(g.chipId);
    if (!f) {
        VSC_LOG_ERROR(OI_STATUS_NONE, "Invalid chipset %d", g.chipId);
        return;
    }
    f->setLayerCallbacks(callback);
}

OI_UINT32 BT_VSC_LayerState(void) {
    return g.state;
}

void BT_VSC_Reset(void) {
    if (g_vscFamilyA.reset) g_vscFamilyA.reset();
    if (g_vscFamilyB.reset) g_vscFamilyB.reset();
    g = VscState{};
}

OI_STATUS BT_VSC_CreateCommand(OI_BYTE_STREAM* stream) {
    if (g.state != kIdle) {
        VSC_LOG_ERROR(BT_VSC_SEND_INPROGRESS_ERROR, "VSC state %d, can not create command", g.state);
        return BT_VSC_SEND_INPROGRESS_ERROR;
    }
    OI_ByteStream_InitWrite(stream, g.buffer, kBufferSize);
    return OI_OK;
}

OI_STATUS BT_VSC_SendCommand(OI_UINT16 ocf, const OI_BYTE* params, OI_UINT8 length, BT_VSC_CB callback,
                             OI_HCI_CMD_PARSER handler) {
    if (g.state != kIdle) OI_AssertCapture();
    if (!params && length != 0) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    g.state = kSending;
    OI_STATUS s = OI_HCI_VendorCmd(reinterpret_cast<OI_HCI_CMD_CB>(callback), (OI_UINT16)(0xFC00 | ocf), length,
                                   params, handler);
    // The HCI layer copied the parameters (or refused them): the buffer is free either way,
    // so a refused send must not keep every later command out.
    g.state = kIdle;
    if (s != OI_OK) VSC_LOG_ERROR(s, "OI_HCI_VendorCmd failed %!", s);
    return s;
}

void BT_VSC_FilterEvent(const OI_BYTE* event, OI_UINT16 length, OI_UINT32) {
    if (length == 0 || !event) return;
    OI_BYTE_STREAM reader;
    OI_ByteStream_InitRead(&reader, event, length);
    OI_UINT8 code = OI_ByteStream_GetUINT8(&reader);
    OI_UINT8 paramLength = OI_ByteStream_GetUINT8(&reader);
    if (reader.error || paramLength != length - 2) OI_AssertCapture();
    switch (code) {
        case 0x0E:
            if (length < 2 || length - 2 <= 3) OI_AssertCapture();
            return;
        case 0x0F:
            if (length < 2 || length - 2 != 4) OI_AssertCapture();
            return;
        case 0xFF:
            if (length <= 2) {
                OI_AssertCapture();
                return;
            }
            // Decoded within the bytes received, whatever the length byte said.
            if (g.family && g.family->eventHandler) g.family->eventHandler(&reader);
            return;
        default:
            return;
    }
}

// ---- helpers of the families -------------------------------------------------------------

namespace {

bool room(OI_BYTE_STREAM* s, OI_UINT16 n) {
    if (s->mode != OI_BYTESTREAM_WRITE || s->position + n > s->size) {
        OI_AssertCapture();
        return false;
    }
    return true;
}

}  // namespace

void Vsc_PutU8(OI_BYTE_STREAM* s, OI_UINT8 v) {
    if (room(s, 1)) s->data[s->position++] = v;
}

void Vsc_PutU16(OI_BYTE_STREAM* s, OI_UINT16 v) {
    if (!room(s, 2)) return;
    s->data[s->position++] = (OI_BYTE)(v & 0xFF);
    s->data[s->position++] = (OI_BYTE)(v >> 8);
}

void Vsc_PutU32(OI_BYTE_STREAM* s, OI_UINT32 v) {
    if (!room(s, 4)) return;
    for (int i = 0; i < 4; ++i) s->data[s->position++] = (OI_BYTE)(v >> (8 * i));
}

void Vsc_PutBytes(OI_BYTE_STREAM* s, const OI_BYTE* bytes, OI_UINT16 n) {
    if (n == 0 || !room(s, n)) return;
    if (bytes)
        std::memcpy(s->data + s->position, bytes, n);
    else
        std::memset(s->data + s->position, 0, n);
    s->position = (OI_UINT16)(s->position + n);
}

void Vsc_PutFill(OI_BYTE_STREAM* s, OI_BYTE value, OI_UINT16 n) {
    if (n == 0 || !room(s, n)) return;
    std::memset(s->data + s->position, value, n);
    s->position = (OI_UINT16)(s->position + n);
}

void Vsc_PutAddress(OI_BYTE_STREAM* s, const BD_ADDR* a) {
    if (!room(s, OI_BD_ADDR_BYTE_SIZE)) return;
    for (int i = OI_BD_ADDR_BYTE_SIZE - 1; i >= 0; --i) s->data[s->position++] = a ? a->addr[i] : 0;
}

OI_STATUS Vsc_Send(OI_UINT16 opcode, OI_BYTE_STREAM* s, BT_VSC_CB cb, OI_HCI_CMD_PARSER handler) {
    return BT_VSC_SendCommand(opcode, s->data, (OI_UINT8)s->position, cb, handler);
}

void Vsc_Complete(OI_HCI_CMD_CB cb, OI_STATUS status, const BT_VSC_RESULT* result) {
    OI_HCI_CallbackAs<BT_VSC_CB>(cb)(status, result);
}

void Vsc_StatusHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS*) {
    if (status != OI_OK) VSC_LOG_ERROR(status, "status %d, hlCb 0x%x", status, (unsigned)(uintptr_t)cb);
    BT_VSC_RESULT r{};
    Vsc_Complete(cb, status, &r);
}

void Vsc_ByteHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* params) {
    BT_VSC_RESULT r{};
    if (status == OI_OK && params && params->size >= 1) r.byte = params->data[0];
    if (status != OI_OK) VSC_LOG_ERROR(status, "status %d, Byte 0x%x, hlCb 0x%x", status, r.byte, (unsigned)(uintptr_t)cb);
    Vsc_Complete(cb, status, &r);
}

void Vsc_DataHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* params) {
    BT_VSC_RESULT r{};
    OI_UINT16 n = params ? params->size : 0;
    if (n < 2) {
        // Still answered: a caller that waits would otherwise stall and reset the controller.
        VSC_LOG_ERROR(status, "Invalid data size %d", n);
        Vsc_Complete(cb, status != OI_OK ? status : OI_STATUS_INVALID_PARAMETERS, &r);
        return;
    }
    r.data = params->data;
    r.length = n;
    VSC_LOG_ERROR(status, "hlCb 0x%x, data %@", (unsigned)(uintptr_t)cb, params->data, n);
    Vsc_Complete(cb, status, &r);
}

void Vsc_InstanceHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* params) {
    BT_VSC_RESULT r{};
    if (params && params->size >= 1) r.byte = params->data[0];
    if (status != OI_OK) VSC_LOG_ERROR(status, "status %!", status);
    Vsc_Complete(cb, status, &r);
}

OI_STATUS Vsc_AnswerAtOnce(BT_VSC_CB cb, OI_UINT8 byte) {
    BT_VSC_RESULT r{};
    r.byte = byte;
    if (cb) cb(OI_OK, &r);
    return OI_OK;
}
