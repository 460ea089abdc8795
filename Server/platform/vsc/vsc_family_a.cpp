// Family A (chip ids below 2000): its completion matcher and Command Status handler. Its
// command builders and event decoder are not part of this system yet, so its template is
// empty and every wrapper answers 3601 under it.

#include "Server/platform/vsc/vsc_internal.h"

namespace {

constexpr OI_UINT16 kLeMetaOpcode = 0xFCE9;

struct FamilyAState {
    VscVendorEventCallbacks callbacks;
    BT_VSC_TRANSPORT_SWITCH_CB transportSwitch;
};
FamilyAState a;

// LE meta completions echo their sub-opcode first; only the waiting entry with that
// sub-opcode takes the completion. The echo is consumed, so the result handlers start after it.
OI_BOOL matcher(const OI_BYTE* params, OI_UINT16 size, OI_UINT16 opcode, OI_UINT8 subOpcode) {
    if (opcode != kLeMetaOpcode) return TRUE;
    // params: status byte, then the return parameters.
    if (!params || size < 2) return FALSE;
    return params[1] == subOpcode;
}

// The power-consumption request (OCF 0) is answered with a Command Status; its value comes
// later as a vendor event, so the status alone completes it.
OI_BOOL statusHandler(OI_STATUS status, OI_UINT16 opcode, OI_UINT8 marker) {
    if (status != OI_OK)
        VSC_LOG_ERROR(status, "status %!, opcode 0x%x, subOpcode %x, myopcode %x", status, opcode, marker,
                      opcode & 0x3FF);
    return status == OI_OK && (opcode & 0x3FF) == 0;
}

void eventHandler(OI_BYTE_STREAM*) {}

void setCallbacks(const VscVendorEventCallbacks* callbacks) {
    a.callbacks = *callbacks;
}

void setLayerCallbacks(BT_VSC_TRANSPORT_SWITCH_CB cb) {
    a.transportSwitch = cb;
}

void reset() {
    a = FamilyAState{};
}

}  // namespace

const VscFamily g_vscFamilyA = {nullptr, 0, statusHandler, matcher, eventHandler, setCallbacks, setLayerCallbacks, reset};
