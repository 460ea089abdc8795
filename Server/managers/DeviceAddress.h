#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Server/core/BluetoothUUID.h"
#include "stack/runtime/types.h"

// "00:1A:7D:DA:71:13": the six bytes in order, upper case, colon separated.
std::string bdAddrToString(const BD_ADDR& address);
// The same 17 characters written to `out` (no terminating zero).
void bdAddrToText(const BD_ADDR& address, char out[17]);
// Leading blanks and tabs, then six hexadecimal pairs, each optionally followed by one ':';
// whatever follows is ignored. False at the first character that is not a digit where one
// is expected (the bytes read so far stay in `address`).
bool bdAddrFromString(BD_ADDR& address, const char* text);

// The place of a service UUID in a 128-bit UUID bitmap.
void hashServiceUuid(const BluetoothUUID& uuid, uint8_t& byteIndex, uint8_t& bitIndex);

// A 256-bit Bloom filter with one bit per item: the CRC-8 (polynomial 0x07) of its bytes.
// Add answers whether the bit was clear before.
bool bloomFilterAdd(uint8_t* filter, size_t filterBits, const uint8_t* item, size_t itemLength);
bool bloomFilterContains(const uint8_t* filter, size_t filterBits, const uint8_t* item, size_t itemLength);
uint8_t bloomFilterBit(const uint8_t* item, size_t itemLength);
