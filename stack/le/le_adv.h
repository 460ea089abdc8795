#pragma once

// The local LE address and the advertising state LE GAP's connection layer needs: the address
// table (public, static random, non-resolvable and resolvable private), the address in use,
// the Flags value, the advertising Tx power and stopping advertising. Advertising itself, the
// address rotation and LE GAP's initialisation for the daemon are not here yet.

#include "stack/hci/le_host.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

enum : OI_UINT8 {
    LE_ADDR_PUBLIC = 0,
    LE_ADDR_STATIC_RANDOM = 1,
    LE_ADDR_NON_RESOLVABLE = 2,
    LE_ADDR_RESOLVABLE = 3,
};

// Fills the address table at LE GAP's enable: public from the controller, a fresh static
// random address, the public one in use.
void LE_GAP_AddressesInit(const OI_UINT8 publicAddress[6]);
OI_STATUS LE_GAP_GenerateAddress(OI_UINT8 type);
void LE_GAP_GetLocalAddress(OI_UINT8 out[7]);
void LE_GAP_GetPublicAddress(OI_UINT8 out[7]);
// The address table entry of a type (0 to 3), or null.
const OI_UINT8* LE_GAP_AddressEntry(OI_UINT8 type);

OI_UINT8 LE_GAP_GetADFlags(void);
void LE_GAP_SetADFlags(OI_UINT8 flags);
// Behind LE_GAP_SetAdvertisingTxPower (le_host.h): the level read at initialisation.
void LE_GAP_StoreAdvertisingTxPower(OI_UINT8 level);
OI_INT8 LE_GAP_GetAdvertisingTxPower(void);

// 103 when LE GAP is not enabled; clears the discoverable bits and stops every instance.
OI_STATUS LE_GAP_StopAdvertising(void);

void LE_Adv_ResetAll(void);
