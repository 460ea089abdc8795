#include "stack/le/le_security.h"

#include "stack/hci/hci_cmd.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_smp.h"
#include "stack/runtime/debug.h"

namespace {

struct SecurityState {
    const LE_SECURITY_CALLBACKS* entries[LE_SECURITY_MAX_CALLBACKS];
    OI_UINT8 count;
} g;

void notifyEncryption(OI_HCI_CONNECTION* c, OI_STATUS status) {
    // A callback may unregister entries: the count is read again after each call.
    for (OI_UINT8 i = 0; i < g.count; ++i) {
        const LE_SECURITY_CALLBACKS* e = g.entries[i];
        if (e && e->encryptionChanged) e->encryptionChanged(c, status);
    }
}

}  // namespace

static OI_STATUS secRegisterCallbacks(const LE_SECURITY_CALLBACKS* entry) {
    if (!entry) return OI_STATUS_INVALID_PARAMETERS;
    for (OI_UINT8 i = 0; i < g.count; ++i)
        if (g.entries[i] == entry) return OI_OK;
    if (g.count >= LE_SECURITY_MAX_CALLBACKS) return OI_STATUS_NO_RESOURCES;
    g.entries[g.count++] = entry;
    return OI_OK;
}

static OI_STATUS secUnregisterCallbacks(const LE_SECURITY_CALLBACKS* entry) {
    for (OI_UINT8 i = 0; i < g.count; ++i) {
        if (g.entries[i] != entry) continue;
        g.entries[i] = g.entries[--g.count];
        g.entries[g.count] = nullptr;
        return OI_OK;
    }
    return OI_OK;
}

static void secHandleEncryptionChange(OI_STATUS status, OI_HCI_CONNECTION* c, OI_UINT8 enabled) {
    if (!LE_GAP_IsLeLink(c)) return;
    if (status == OI_OK) c->le.encryptionState = enabled ? OI_HCI_LE_ENC_ON : OI_HCI_LE_ENC_OFF;
    else if (c->le.encryptionState == OI_HCI_LE_ENC_PEND) c->le.encryptionState = OI_HCI_LE_ENC_OFF;
    notifyEncryption(c, status);
}

static void secHandleKeyRefresh(OI_STATUS status, OI_HCI_CONNECTION* c) {
    if (!LE_GAP_IsLeLink(c)) return;
    notifyEncryption(c, status);
}

void LE_Security_HandleLtkRequest(OI_UINT16 lmHandle, const OI_UINT8*, OI_UINT16) {
    OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(lmHandle);
    if (!c) return;
    // No key is stored for any peer yet.
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_LONG_TERM_KEY_REQUEST_NEGATIVE_REPLY, nullptr, &c->lmHandle);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "Long Term Key Request Negative Reply failed %!", s);
}

void LE_Security_StartEncryptionFailed(OI_UINT16 lmHandle, OI_STATUS status) {
    OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(lmHandle);
    if (!c) return;
    OI_LOG_ERROR(OI_MODULE_LESMP, status, "LE Start Encryption failed %!", status);
    if (c->le.encryptionState == OI_HCI_LE_ENC_PEND) c->le.encryptionState = OI_HCI_LE_ENC_OFF;
    // The link's wait for its encryption outcome ends with this failure.
    notifyEncryption(c, status == OI_OK ? OI_STATUS_INTERNAL_ERROR : status);
}

OI_STATUS LE_Security_LinkReleased(OI_HCI_CONNECTION* c) {
    if (!c) return OI_STATUS_INVALID_PARAMETERS;
    LE_SMP_LinkReleased(c);
    return OI_OK;
}

OI_STATUS LE_Security_RequestEncryption(OI_HCI_CONNECTION* c) {
    if (!LE_GAP_IsLeLink(c)) return OI_DEVMGR_NO_SUCH_CONNECTION;
    return OI_LE_SECURITY_NOT_ENCRYPTED;
}

OI_BOOL LE_Security_IsPairingWith(const OI_UINT8 address[7]) {
    return LE_SMP_IsPairingWith(address);
}

OI_STATUS LE_Security_ResolveAddress(const OI_UINT8*, OI_UINT8*, OI_BOOL* found) {
    if (found) *found = FALSE;
    return OI_OK;
}

static OI_BOOL secIsEncrypted(OI_HCI_CONNECTION* c) {
    return LE_GAP_IsLeLink(c) && c->le.encryptionState == OI_HCI_LE_ENC_ON;
}

static OI_BOOL secHasAuthenticatedKey(OI_HCI_CONNECTION*, OI_UINT8) {
    return FALSE;
}

static OI_BOOL secIsPaired(OI_HCI_CONNECTION*) {
    return FALSE;
}

static OI_STATUS secGetKeySize(OI_HCI_CONNECTION* c, OI_UINT8* size) {
    if (!LE_GAP_IsLeLink(c)) return OI_DEVMGR_NO_SUCH_CONNECTION;
    if (!secIsEncrypted(c)) return OI_LE_SECURITY_NOT_ENCRYPTED;
    if (!size) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    *size = 16;
    return OI_OK;
}

static OI_BOOL secLinkIsPairing(OI_HCI_CONNECTION* c) {
    return LE_GAP_IsLeLink(c) && c->le.smpPairing != nullptr;
}

static OI_STATUS secStartPairing(OI_HCI_CONNECTION*, OI_UINT8) {
    return OI_STATUS_LE_NOT_SUPPORTED;
}

void LE_Security_ResetAll(void) {
    g = SecurityState{};
}

void LE_Security_FillHost(LE_HOST_SERVICES* services) {
    services->securityRegisterCallbacks = secRegisterCallbacks;
    services->securityUnregisterCallbacks = secUnregisterCallbacks;
    services->securityHandleEncryptionChange = secHandleEncryptionChange;
    services->securityHandleKeyRefresh = secHandleKeyRefresh;
    services->cancelPendingProcedure = LE_Security_LinkReleased;
    services->securityLinkIsPairing = secLinkIsPairing;
    services->securityStartPairing = secStartPairing;
    services->securityIsEncrypted = secIsEncrypted;
    services->securityHasAuthenticatedKey = secHasAuthenticatedKey;
    services->securityIsPaired = secIsPaired;
    services->securityGetKeySize = secGetKeySize;
}
