#include "stack/le/le_smp.h"

#include <cstring>

#include "stack/le/le_gap.h"
#include "stack/le/le_security.h"
#include "stack/runtime/debug.h"

namespace {

struct SmpState {
    LE_SMP_HOOKS hooks;
    OI_UINT8 ioCapability = 3;
    OI_UINT8 secureConnections;
    OI_UINT8 secureConnectionsOnly;
    OI_BOOL registered;
} g;

// The IO capability of a device with these input and output capabilities.
OI_UINT8 ioCapabilityOf(OI_UINT8 input, OI_UINT8 output) {
    // input: 0 none, 1 yes/no, 2 keyboard; output: 0 none, 1 numeric display.
    if (input == 2) return output ? 4 : 2;
    if (output) return input == 1 ? 1 : 0;
    return 3;
}

}  // namespace

OI_STATUS LE_SMP_Register(const LE_SMP_HOOKS* hooks, OI_UINT8 input, OI_UINT8 output, OI_UINT8 secureConnections,
                          OI_UINT8 secureConnectionsOnly) {
    if (!hooks) return OI_STATUS_INVALID_PARAMETERS;
    g.hooks = *hooks;
    g.ioCapability = ioCapabilityOf(input, output);
    g.secureConnections = secureConnections;
    g.secureConnectionsOnly = secureConnectionsOnly;
    g.registered = TRUE;
    return OI_OK;
}

OI_STATUS LE_SMP_Deregister(void) {
    g = SmpState{};
    return OI_OK;
}

OI_UINT8 LE_SMP_IoCapability(void) {
    return g.ioCapability;
}

OI_BOOL LE_SMP_IsPairingWith(const OI_UINT8*) {
    return FALSE;
}

OI_STATUS LE_SMP_StartPairing(OI_HCI_CONNECTION*, OI_UINT8) {
    return OI_STATUS_LE_NOT_SUPPORTED;
}

void LE_SMP_CancelPairingWith(const OI_UINT8*) {}

OI_BOOL LE_SMP_GetPairingKey(OI_HCI_CONNECTION*, OI_UINT8*, OI_UINT8*) {
    return FALSE;
}

OI_STATUS LE_SMP_RegenerateLtk(const OI_UINT8*, OI_UINT16, OI_UINT8*) {
    OI_LOG_ERROR(OI_MODULE_LESMP, OI_LE_SECURITU_ERROR_NO_ROOT_KEYS, "No root keys to regenerate the LTK");
    return OI_LE_SECURITU_ERROR_NO_ROOT_KEYS;
}

void LE_SMP_SetLinkEncrypted(OI_HCI_CONNECTION*, OI_STATUS, OI_UINT8) {}

void LE_SMP_EncryptionChanged(OI_HCI_CONNECTION*, OI_STATUS, OI_UINT8) {}

void LE_SMP_EndPairing(OI_HCI_CONNECTION* c, OI_STATUS status, OI_BOOL notify) {
    if (!c || !c->le.smpPairing) return;
    c->le.smpPairing = nullptr;
    if (notify && g.hooks.pairingCompleted)
        g.hooks.pairingCompleted(c->le.leAddress, c->le.identityResolved ? c->le.identityAddress : nullptr, status);
    c->le.keysPresent = status == OI_OK ? 1 : 0;
    LE_GAP_UnholdConnection(c);
}

void LE_SMP_LinkReleased(OI_HCI_CONNECTION* c) {
    if (c) c->le.smpPairing = nullptr;
}

void LE_SMP_ResetAll(void) {
    g = SmpState{};
}
