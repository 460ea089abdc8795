#pragma once

// The AVRCP media-player and browsing answers as bytes, apart from the stack: browsing
// responses (PDU, u16 parameter length, status, fields; all big-endian) and the
// vendor-dependent parameters of the two control-channel answers. What the handlers send and
// what the fuzzer drives.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Server/audio/RemoteItem.h"

namespace remotebrowsing {

inline constexpr uint8_t kStatusSuccess = 0x04, kStatusInvalidScope = 0x0A, kStatusInvalidParameter = 0x01,
                         kStatusInternalError = 0x03;
inline constexpr uint8_t kSetAddressedPlayer = 0x60, kSetBrowsedPlayer = 0x70, kGetFolderItems = 0x71,
                         kChangePath = 0x72, kGetItemAttributes = 0x73, kPlayItem = 0x74, kSearch = 0x80;

const char* scopeName(uint8_t scope);
const char* attributeName(uint32_t id);
// Count 0: every attribute (1 to 7); no list (count 0xFF): none; else the given ones.
std::vector<uint32_t> attributeIds(uint8_t count, const uint32_t* list);
// A UID as it travels: least significant octet first.
uint64_t readUid(const uint8_t* octets);

// The 4-byte answer with only a status.
std::vector<uint8_t> statusResponse(uint8_t pdu, uint8_t status);
// Bounded by `mtu`: an answer that would not fit is an internal error.
std::vector<uint8_t> setBrowsedPlayerResponse(uint8_t status, uint16_t uidCounter, uint32_t numberOfItems,
                                              const std::vector<std::string>& folders, uint16_t mtu);
std::vector<uint8_t> changePathResponse(uint8_t status, uint32_t numberOfItems);
std::vector<uint8_t> searchResponse(uint8_t status, uint16_t uidCounter, uint32_t numberOfItems);
// As many whole items as fit in `mtu` (the first always, cut by its encoder); `taken` says
// how many were written.
std::vector<uint8_t> folderItemsResponse(uint8_t status, uint16_t uidCounter,
                                         const std::vector<std::unique_ptr<BT::RemoteItem>>& items, uint16_t mtu,
                                         uint16_t& taken);
std::vector<uint8_t> itemAttributesResponse(uint8_t status,
                                            const std::vector<std::unique_ptr<BT::RemoteAttribute>>& attributes,
                                            uint16_t mtu, uint8_t& taken);

// The control answer's response code and its 8 vendor-dependent parameter bytes.
uint8_t controlResponseCode(uint8_t status);
std::vector<uint8_t> controlParameters(uint8_t pdu, uint8_t status);

}  // namespace remotebrowsing
