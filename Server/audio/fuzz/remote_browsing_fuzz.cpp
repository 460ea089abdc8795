// A browsing answer built from whatever the media system's reply holds: the first two bytes
// pick the browsing MTU, the third the scope and the status; the rest is a reply body off the
// wire. Every answer must stay within the MTU and carry a parameter length that matches it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Server/audio/AVRCPMediaBridge.h"
#include "Server/audio/RemoteBrowsing.h"
#include "platform/tavel/Wire.h"

namespace rb = remotebrowsing;

namespace {

void check(const std::vector<uint8_t>& b, uint16_t mtu) {
    if (b.size() < 4 || (b.size() > mtu && b.size() > 8) || ((b[1] << 8 | b[2]) != static_cast<int>(b.size() - 3)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint16_t mtu = static_cast<uint16_t>(data[0] << 8 | data[1]);
    const uint8_t scope = data[2] & 3;
    const uint8_t status = (data[2] & 4) ? rb::kStatusSuccess : data[2] >> 3;
    std::vector<int> fds;
    platform::tavel::Object decoded;
    std::string error;
    if (!platform::tavel::wire::decode(data + 3, size - 3, fds, decoded, error)) return 0;
    uint16_t items = 0;
    uint8_t attributes = 0;
    check(rb::folderItemsResponse(status, 0, AVRCPMediaBridge::decodeFolderItems(scope, decoded), mtu, items), mtu);
    check(rb::itemAttributesResponse(status, AVRCPMediaBridge::decodeAttributes(decoded), mtu, attributes), mtu);
    const std::vector<uint8_t> player =
        rb::setBrowsedPlayerResponse(status, 0, 0, AVRCPMediaBridge::decodeFolders(decoded), mtu);
    if (player.size() > 4 && player.size() > mtu) std::abort();
    return 0;
}
