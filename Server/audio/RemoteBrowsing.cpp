/*
 * Builds AVRCP browsing answers as byte vectors. Answers of fixed size write their fields straight
 * after header(), while list answers plan with fitWithin(), encode with appendWithin(), then patch
 * the entry count and parameter length to what was really written. A status other than success
 * reduces an answer to the 4-byte status form. The functions keep no state between calls, so they
 * need no order or locking.
 */
#include "Server/audio/RemoteBrowsing.h"

#include <algorithm>
#include <utility>

namespace remotebrowsing {

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

// A response of `length` bytes with its header written.
std::vector<uint8_t> header(uint8_t pdu, uint8_t status, size_t length) {
    std::vector<uint8_t> b(length, 0);
    b[0] = pdu;
    // The parameter length leaves out the PDU octet and itself, 3 bytes: a 13-byte answer carries
    // 10. Callers must pass a length of at least 4, or the status write would overrun.
    put16(b, 1, static_cast<uint16_t>(length - 3));
    b[3] = status;
    return b;
}

// The walk of a list answer after its `fixed` leading bytes: whole entries in order while
// they fit `mtu`, the first always (its encoder cuts it to the MTU). The answer's length
// (within the MTU and a u16) and how many entries it holds.
template <typename List>
std::pair<size_t, size_t> fitWithin(const List& list, size_t fixed, uint16_t mtu, size_t maxCount) {
    size_t length = fixed, count = 0;
    for (const auto& entry : list) {
        if (count == maxCount) break;
        const size_t next = length + entry->encodedSize();
        // With 8 fixed bytes, an MTU of 100 and entries of 50 and 60, the first brings the length
        // to 58 and the second would make 118, so one entry is taken. A first entry of 200 gives
        // 208, cut to 100 below.
        if (count > 0 && next > mtu) break;
        length = next;
        ++count;
    }
    // The length does not go below the fixed bytes, because callers write those fields even under
    // a tiny MTU.
    length = std::min<size_t>(length, std::max<size_t>(mtu, fixed));
    return {std::min<size_t>(length, 0xFFFF), count};
}

// Appends the first `count` entries within `length`; how many were written.
template <typename List>
size_t appendWithin(const List& list, size_t count, std::vector<uint8_t>& b, size_t& at) {
    size_t written = 0;
    for (size_t i = 0; i < count && at < b.size(); ++i) {
        const uint16_t n = list[i]->encode(b.data() + at, static_cast<uint16_t>(b.size() - at));
        // An entry that could not be written ends the list; going on would leave a gap in the item
        // order.
        if (n == 0) break;
        at += n;
        ++written;
    }
    return written;
}

}  // namespace

const char* scopeName(uint8_t scope) {
    switch (scope) {
        case 0: return "MediaPlayerList";
        case 1: return "Filesystem";
        case 2: return "SearchResultList";
        case 3: return "NowPlayingList";
        default: return "Unknown";
    }
}

const char* attributeName(uint32_t id) {
    static const char* const kNames[] = {"Title",       "Artist", "Album",       "Track Number",
                                         "Track Count", "Genre",  "Playing Time"};
    return id >= 1 && id <= 7 ? kNames[id - 1] : "Unknown";
}

std::vector<uint32_t> attributeIds(uint8_t count, const uint32_t* list) {
    if (count == 0) return {1, 2, 3, 4, 5, 6, 7};
    if (!list) return {};
    return std::vector<uint32_t>(list, list + count);
}

uint64_t readUid(const uint8_t* octets) {
    uint64_t uid = 0;
    // Runs from the last octet down so that the first ends up lowest: 01 02 followed by six zeros
    // reads as 0x0201.
    for (int i = 7; i >= 0; --i) uid = (uid << 8) | octets[i];
    return uid;
}

std::vector<uint8_t> statusResponse(uint8_t pdu, uint8_t status) {
    return header(pdu, status, 4);
}

std::vector<uint8_t> setBrowsedPlayerResponse(uint8_t status, uint16_t uidCounter, uint32_t numberOfItems,
                                              const std::vector<std::string>& folders, uint16_t mtu) {
    if (status != kStatusSuccess) return statusResponse(kSetBrowsedPlayer, status);
    size_t length = 13;
    // A name costs its 2-byte length as well: one folder called Root makes 13 + 6 = 19 bytes.
    for (const std::string& f : folders) length += 2 + f.size();
    // The folder depth is one octet and the whole answer one browsing packet.
    if (folders.size() > 255 || length > mtu) return statusResponse(kSetBrowsedPlayer, kStatusInternalError);
    // From here the length is within a 16-bit MTU, so a name's size fits its u16 field and the
    // fields below stay inside the vector.
    std::vector<uint8_t> b = header(kSetBrowsedPlayer, status, length);
    put16(b, 4, uidCounter);
    put32(b, 6, numberOfItems);
    put16(b, 10, BT::kRemoteCharacterSetUTF8);
    b[12] = static_cast<uint8_t>(folders.size());
    size_t at = 13;
    for (const std::string& f : folders) {
        put16(b, at, static_cast<uint16_t>(f.size()));
        std::copy(f.begin(), f.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 2));
        at += 2 + f.size();
    }
    return b;
}

std::vector<uint8_t> changePathResponse(uint8_t status, uint32_t numberOfItems) {
    if (status != kStatusSuccess) return statusResponse(kChangePath, status);
    std::vector<uint8_t> b = header(kChangePath, status, 8);
    put32(b, 4, numberOfItems);
    return b;
}

std::vector<uint8_t> searchResponse(uint8_t status, uint16_t uidCounter, uint32_t numberOfItems) {
    if (status != kStatusSuccess) return statusResponse(kSearch, status);
    std::vector<uint8_t> b = header(kSearch, status, 10);
    put16(b, 4, uidCounter);
    put32(b, 6, numberOfItems);
    return b;
}

std::vector<uint8_t> folderItemsResponse(uint8_t status, uint16_t uidCounter,
                                         const std::vector<std::unique_ptr<BT::RemoteItem>>& items, uint16_t mtu,
                                         uint16_t& taken) {
    taken = 0;
    if (status != kStatusSuccess) return statusResponse(kGetFolderItems, status);
    // The cap is what the u16 count field can hold; itemAttributesResponse() has one octet for it
    // and caps at 255.
    const auto [length, count] = fitWithin(items, 8, mtu, 0xFFFF);
    std::vector<uint8_t> b = header(kGetFolderItems, status, length);
    put16(b, 4, uidCounter);
    size_t at = 8;
    taken = static_cast<uint16_t>(appendWithin(items, count, b, at));
    put16(b, 6, taken);
    // The encoders may have written less than planned: the unused tail goes, and the length set by
    // header() is replaced to match.
    b.resize(at);
    put16(b, 1, static_cast<uint16_t>(at - 3));
    return b;
}

std::vector<uint8_t> itemAttributesResponse(uint8_t status,
                                            const std::vector<std::unique_ptr<BT::RemoteAttribute>>& attributes,
                                            uint16_t mtu, uint8_t& taken) {
    taken = 0;
    if (status != kStatusSuccess) return statusResponse(kGetItemAttributes, status);
    const auto [length, count] = fitWithin(attributes, 5, mtu, 0xFF);
    std::vector<uint8_t> b = header(kGetItemAttributes, status, length);
    size_t at = 5;
    taken = static_cast<uint8_t>(appendWithin(attributes, count, b, at));
    b[4] = taken;
    b.resize(at);
    put16(b, 1, static_cast<uint16_t>(at - 3));
    return b;
}

uint8_t controlResponseCode(uint8_t status) {
    // AV/C response codes: 0x09 is accepted, 0x0A rejected.
    return status == kStatusSuccess ? 0x09 : 0x0A;
}

std::vector<uint8_t> controlParameters(uint8_t pdu, uint8_t status) {
    // Three octets of company id, the PDU, a zero packet type, then a big-endian parameter length
    // of 1 that covers the closing status octet.
    return {0x00, 0x19, 0x58, pdu, 0x00, 0x00, 0x01, status};
}

}  // namespace remotebrowsing
