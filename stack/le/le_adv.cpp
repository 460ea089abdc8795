#include "stack/le/le_adv.h"

#include <string.h>

#include "stack/le/le_gap.h"
#include "stack/le/le_multiadv.h"
#include "stack/le/le_roles.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

struct AdvState {
    OI_UINT8 addresses[4][7];
    OI_UINT8 LeCurrentAddressType;
    OI_UINT8 ADFlags;
    OI_INT8 advTxPower;
} g;

}  // namespace

void LE_GAP_AddressesInit(const OI_UINT8 publicAddress[6]) {
    g.addresses[LE_ADDR_PUBLIC][0] = 0;
    memcpy(&g.addresses[LE_ADDR_PUBLIC][1], publicAddress, 6);
    LE_GAP_GenerateAddress(LE_ADDR_NON_RESOLVABLE);
    g.addresses[LE_ADDR_STATIC_RANDOM][0] = 1;
    OI_RandomBytes(&g.addresses[LE_ADDR_STATIC_RANDOM][1], 6);
    g.addresses[LE_ADDR_STATIC_RANDOM][1] |= 0xC0;
    g.LeCurrentAddressType = LE_ADDR_PUBLIC;
}

OI_STATUS LE_GAP_GenerateAddress(OI_UINT8 type) {
    if (type > LE_ADDR_RESOLVABLE) {
        OI_AssertCapture();
        return LE_GAP_UNKNOWN_RANDOM_ADDR_ERROR;
    }
    if (type == LE_ADDR_NON_RESOLVABLE) {
        // Core Vol 6 Part B 1.3.2.2: the two most significant bits are 00, and the address is
        // neither all zeros nor all ones in its random part.
        OI_UINT8* a = &g.addresses[type][1];
        do {
            OI_RandomBytes(a, 6);
            a[0] &= 0x3F;
        } while ((a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0 ||
                 (a[0] == 0x3F && (a[1] & a[2] & a[3] & a[4] & a[5]) == 0xFF));
        g.addresses[type][0] = 1;
    }
    // The resolvable private address needs the local IRK (SMP key distribution).
    return OI_OK;
}

void LE_GAP_GetLocalAddress(OI_UINT8 out[7]) {
    memcpy(out, g.addresses[g.LeCurrentAddressType], 7);
}

void LE_GAP_GetPublicAddress(OI_UINT8 out[7]) {
    memcpy(out, g.addresses[LE_ADDR_PUBLIC], 7);
}

const OI_UINT8* LE_GAP_AddressEntry(OI_UINT8 type) {
    return type <= LE_ADDR_RESOLVABLE ? g.addresses[type] : NULL;
}

OI_UINT8 LE_GAP_GetADFlags(void) {
    return g.ADFlags;
}

void LE_GAP_SetADFlags(OI_UINT8 flags) {
    g.ADFlags = flags;
}

void LE_GAP_StoreAdvertisingTxPower(OI_UINT8 level) {
    g.advTxPower = (OI_INT8)level;
}

OI_INT8 LE_GAP_GetAdvertisingTxPower(void) {
    return g.advTxPower;
}

OI_STATUS LE_GAP_StopAdvertising(void) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    g.ADFlags &= (OI_UINT8)~0x03;
    return LE_StopAdvertising();
}

void LE_Adv_ResetAll(void) {
    g = AdvState{};
}
