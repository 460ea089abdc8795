#pragma once

#include <cstdint>
#include <string>

// The service mask: one bit per profile service on a remote classic device.
constexpr uint32_t kServiceHandsfree = 0x1;
constexpr uint32_t kServicePhonebook = 0x2;
constexpr uint32_t kServiceRemote = 0x8;
constexpr uint32_t kServiceA2DP = 0x10;
constexpr uint32_t kServiceHID = 0x20;
constexpr uint32_t kServiceWirelessRulo = 0x80;
constexpr uint32_t kServiceBraille = 0x2000;
constexpr uint32_t kServiceWirelessRuloSink = 0x20000;
// A device-level capability with no service of its own: only its support level gates the
// forced connection of missing audio services after an incoming connection.
constexpr uint32_t kServiceCapabilityNoForcing = 0x40000;
constexpr uint32_t kServiceHXLP = 0x80000;
constexpr uint32_t kServiceAll = 0xFFFFFFFFu;

// The display name of one bit; "Unknown" for anything else (0x40000 and 0x80000 included).
const char* serviceMaskName(uint32_t mask);
// Each set bit from 0 to 30 as its name in double quotes and a blank; "None" for none.
std::string serviceMaskToString(uint32_t mask);
