#include "stack/le/le_gap.h"

#include "stack/hci/hci_init.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"

namespace {

LE_GAP_STATE gap;

OI_STATUS stackInit(void) {
    if (!OI_HCI_GetLocalInfo()->leSupported) return OI_OK;
    if (gap.initialized) return OI_STATUS_ALREADY_INITIALIZED;
    gap = LE_GAP_STATE{};
    OI_RandomBytes(gap.staticAddress, sizeof gap.staticAddress);
    gap.staticAddress[0] |= 0xC0;
    gap.initialized = TRUE;
    OI_InitFlags_Set(OI_MODULE_LE, TRUE);
    return OI_OK;
}

OI_STATUS stackTerminate(void) {
    if (!OI_HCI_GetLocalInfo()->leSupported) return OI_OK;
    if (!gap.initialized) return OI_STATUS_NOT_INITIALIZED;
    gap = LE_GAP_STATE{};
    OI_InitFlags_Set(OI_MODULE_LE, FALSE);
    return OI_OK;
}

}  // namespace

void LE_GAP_Install(void) {
    LE_HOST_SERVICES services{};
    services.stackInit = stackInit;
    services.stackTerminate = stackTerminate;
    LE_Host_Register(&services);
}

const LE_GAP_STATE* LE_GAP_State(void) {
    return &gap;
}

void LE_GAP_ResetAll(void) {
    gap = LE_GAP_STATE{};
}
