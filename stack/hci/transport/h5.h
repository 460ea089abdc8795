#pragma once

// The three-wire UART transport's data integrity check: the CRC-CCITT (x^16 + x^12 + x^5 + 1)
// least significant bit first from 0xFFFF over header and payload, sent bit-reversed, most
// significant byte first.

#include "stack/runtime/types.h"

void CRC16_Update(const OI_BYTE* bytes, OI_UINT32 length, OI_UINT16* crc);
void BitReverse16(OI_UINT16 crc, OI_BYTE out[2]);
