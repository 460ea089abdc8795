#pragma once

// What the crypto port's tests reach besides its public functions.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// The AES-CMAC subkeys K1 and K2 of a key (RFC 4493, 2.3); 1045 when they cannot be made.
OI_STATUS OI_Crypto_CMACSubkeys(const OI_BYTE* key, OI_UINT32 keyLength, OI_BYTE* k1, OI_BYTE* k2);
