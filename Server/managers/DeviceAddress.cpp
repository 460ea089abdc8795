#include "Server/managers/DeviceAddress.h"

#include <array>
#include <cstdio>
#include <cstring>

void bdAddrToText(const BD_ADDR& a, char out[17]) {
    // "%02X:" six times, without printf: every settings key and log line of a device is one.
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 6; ++i) {
        out[i * 3] = kHex[a.addr[i] >> 4];
        out[i * 3 + 1] = kHex[a.addr[i] & 0xF];
        if (i < 5) out[i * 3 + 2] = ':';
    }
}

std::string bdAddrToString(const BD_ADDR& a) {
    std::string text(17, ':');
    bdAddrToText(a, text.data());
    return text;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// CRC-8 without reflection or final XOR, initial value 0.
uint8_t crc8(const uint8_t* data, size_t n, uint8_t polynomial) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = uint8_t((crc & 0x80) ? (crc << 1) ^ polynomial : crc << 1);
    }
    return crc;
}

}  // namespace

bool bdAddrFromString(BD_ADDR& address, const char* text) {
    if (!text) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    for (int i = 0; i < 6; ++i) {
        int hi = hexDigit(*p);
        if (hi < 0) return false;
        int lo = hexDigit(p[1]);
        if (lo < 0) return false;
        address.addr[i] = uint8_t(hi << 4 | lo);
        p += 2;
        if (*p == ':') ++p;
    }
    return true;
}

void hashServiceUuid(const BluetoothUUID& uuid, uint8_t& byteIndex, uint8_t& bitIndex) {
    uint8_t full[16] = {};
    switch (uuid.length) {
        case 2: {
            static const uint8_t base[16] = {0,    0,    0,    0,    0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
            std::memcpy(full, base, 16);
            full[2] = uint8_t(uuid.value.uuid32 >> 8);
            full[3] = uint8_t(uuid.value.uuid32);
            break;
        }
        case 4:
            // Not placed on the base UUID: the four bytes, then zeros.
            full[0] = uint8_t(uuid.value.uuid32 >> 24);
            full[1] = uint8_t(uuid.value.uuid32 >> 16);
            full[2] = uint8_t(uuid.value.uuid32 >> 8);
            full[3] = uint8_t(uuid.value.uuid32);
            break;
        case 16:
            std::memcpy(full, uuid.value.bytes, 16);
            break;
        default:
            break;
    }
    uint8_t crc = crc8(full, 16, 0x09);
    byteIndex = (crc >> 3) & 0x0F;
    bitIndex = crc & 0x07;
}

uint8_t bloomFilterBit(const uint8_t* item, size_t itemLength) {
    return item ? crc8(item, itemLength, 0x07) : 0;
}

bool bloomFilterAdd(uint8_t* filter, size_t, const uint8_t* item, size_t itemLength) {
    uint8_t c = bloomFilterBit(item, itemLength);
    uint8_t mask = uint8_t(1u << (c % 8));
    if (filter[c / 8] & mask) return false;
    filter[c / 8] |= mask;
    return true;
}

bool bloomFilterContains(const uint8_t* filter, size_t, const uint8_t* item, size_t itemLength) {
    uint8_t c = bloomFilterBit(item, itemLength);
    return (filter[c / 8] & (1u << (c % 8))) != 0;
}
