#include "Server/audio/RemoteItem.h"

#include <algorithm>
#include <cstring>

namespace BT {

namespace {

uint8_t* put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
}

uint8_t* put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return p + 4;
}

// Least significant octet first: controllers hand the UID back in this order.
uint8_t* putUid(uint8_t* p, uint64_t uid) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(uid >> (8 * i));
    return p + 8;
}

uint16_t clampSize(size_t size) {
    return static_cast<uint16_t>(std::min<size_t>(size, 0xFFFF));
}

}  // namespace

RemoteAttribute::RemoteAttribute(std::string v, uint32_t id) : attributeId(id), value(std::move(v)) {}

uint16_t RemoteAttribute::encodedSize() const {
    return clampSize(kHeaderSize + value.size());
}

uint16_t RemoteAttribute::encode(uint8_t* buffer, uint16_t space) const {
    // The header is never cut; without room for it nothing is written.
    if (space < kHeaderSize) return 0;
    const uint16_t length = static_cast<uint16_t>(std::min<size_t>(value.size(), space - kHeaderSize));
    uint8_t* p = put32(buffer, attributeId);
    p = put16(p, characterSet);
    p = put16(p, length);
    std::memcpy(p, value.data(), length);
    return static_cast<uint16_t>(kHeaderSize + length);
}

RemoteItem::RemoteItem(uint8_t type, uint64_t u, std::string n) : itemType(type), uid(u), name(std::move(n)) {}

uint16_t RemoteItem::nameSize() const {
    return clampSize(name.size());
}

uint16_t RemoteItem::encodeName(uint8_t* buffer, uint16_t space) const {
    if (space < 2) return 0;
    const uint16_t length = std::min<uint16_t>(nameSize(), static_cast<uint16_t>(space - 2));
    put16(buffer, length);
    std::memcpy(buffer + 2, name.data(), length);
    return static_cast<uint16_t>(2 + length);
}

const uint8_t RemoteMediaPlayerItem::kBrowsableFeatures[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xB7, 0x01, 0x1C,
                                                               0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const uint8_t RemoteMediaPlayerItem::kOtherFeatures[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xB7, 0x01, 0x00,
                                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

RemoteMediaPlayerItem::RemoteMediaPlayerItem(uint16_t id, uint8_t status, bool browsable, std::string n)
    : RemoteItem(kMediaPlayer, 0, std::move(n)), playerId(id), playStatus(status) {
    std::memcpy(featureMask, browsable ? kBrowsableFeatures : kOtherFeatures, sizeof featureMask);
}

uint16_t RemoteMediaPlayerItem::encodedSize() const {
    return clampSize(kFixedSize + name.size());
}

uint16_t RemoteMediaPlayerItem::encode(uint8_t* buffer, uint16_t space) const {
    if (space < kFixedSize) return 0;
    uint8_t* p = buffer;
    *p++ = itemType;
    uint8_t* lengthField = p;
    p += 2;
    p = put16(p, playerId);
    *p++ = majorType;
    p = put32(p, subType);
    *p++ = playStatus;
    std::memcpy(p, featureMask, sizeof featureMask);
    p += sizeof featureMask;
    p = put16(p, characterSet);
    const uint16_t written = static_cast<uint16_t>(kFixedSize - 2 + encodeName(p, space - (kFixedSize - 2)));
    put16(lengthField, static_cast<uint16_t>(written - 3));
    return written;
}

RemoteFolderItem::RemoteFolderItem(uint64_t u, uint8_t type, std::string n)
    : RemoteItem(kFolder, u, std::move(n)), folderType(type) {}

uint16_t RemoteFolderItem::encodedSize() const {
    return clampSize(kFixedSize + name.size());
}

uint16_t RemoteFolderItem::encode(uint8_t* buffer, uint16_t space) const {
    if (space < kFixedSize) return 0;
    uint8_t* p = buffer;
    *p++ = itemType;
    uint8_t* lengthField = p;
    p += 2;
    p = putUid(p, uid);
    *p++ = folderType;
    *p++ = isPlayable;
    p = put16(p, characterSet);
    const uint16_t written = static_cast<uint16_t>(kFixedSize - 2 + encodeName(p, space - (kFixedSize - 2)));
    put16(lengthField, static_cast<uint16_t>(written - 3));
    return written;
}

RemoteMediaElementItem::RemoteMediaElementItem(uint64_t u, std::string n)
    : RemoteItem(kMediaElement, u, std::move(n)) {}

uint16_t RemoteMediaElementItem::encodedSize() const {
    size_t size = kFixedSize + name.size();
    for (const auto& a : attributes) size += RemoteAttribute::kHeaderSize + a->value.size();
    return clampSize(size);
}

uint16_t RemoteMediaElementItem::encode(uint8_t* buffer, uint16_t space) const {
    if (space < kFixedSize) return 0;
    // Type, length, UID, media type, character set; the name field; the attribute count.
    constexpr uint16_t kBeforeName = 14;
    uint8_t* p = buffer;
    *p++ = itemType;
    uint8_t* lengthField = p;
    p += 2;
    p = putUid(p, uid);
    *p++ = mediaType;
    p = put16(p, characterSet);
    uint16_t written = static_cast<uint16_t>(kBeforeName + encodeName(p, space - kBeforeName - 1));
    uint8_t* countField = buffer + written++;
    uint8_t count = 0;
    for (const auto& a : attributes) {
        // Whole attributes only; the first that does not fit ends the list.
        const size_t size = RemoteAttribute::kHeaderSize + a->value.size();
        if (count == 0xFF || size > static_cast<size_t>(space - written)) break;
        written = static_cast<uint16_t>(written + a->encode(buffer + written, static_cast<uint16_t>(size)));
        ++count;
    }
    *countField = count;
    put16(lengthField, static_cast<uint16_t>(written - 3));
    return written;
}

}  // namespace BT
