#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Browsable media items and element attributes as the media system hands them out, each able
// to write its own AVRCP browsing encoding into a buffer of limited space. Multi-byte fields
// are big-endian except the item UID, which goes least significant octet first so that a
// controller's commands carry it back exactly as it was sent.
namespace BT {

inline constexpr uint16_t kRemoteCharacterSetUTF8 = 106;

// One element attribute (1 title, 2 artist, 3 album, 4 track number, 5 total tracks,
// 6 genre, 7 playing time).
class RemoteAttribute {
  public:
    // Header: attribute id (4), character set (2), value length (2).
    static constexpr uint16_t kHeaderSize = 8;

    RemoteAttribute(std::string value, uint32_t attributeId);

    uint16_t encodedSize() const;
    // Writes the attribute, its value cut to what `space` leaves; returns the bytes written.
    // Below the header's size nothing is written and 0 returned.
    uint16_t encode(uint8_t* buffer, uint16_t space) const;

    uint16_t characterSet = kRemoteCharacterSetUTF8;
    uint32_t attributeId = 0;
    std::string value;
};

class RemoteItem {
  public:
    enum ItemType : uint8_t { kMediaPlayer = 1, kFolder = 2, kMediaElement = 3 };

    virtual ~RemoteItem() = default;
    virtual uint16_t encodedSize() const = 0;
    // Writes the item with its name cut to fit `space`; returns the bytes written. Below the
    // item's size with an empty name nothing is written and 0 returned.
    virtual uint16_t encode(uint8_t* buffer, uint16_t space) const = 0;

    uint16_t characterSet = kRemoteCharacterSetUTF8;
    uint8_t itemType = 0;
    uint64_t uid = 0;
    std::string name;

  protected:
    RemoteItem(uint8_t type, uint64_t uid, std::string name);
    // Name length (2) and as much of the name as `space` leaves after it.
    uint16_t encodeName(uint8_t* buffer, uint16_t space) const;
    uint16_t nameSize() const;
};

class RemoteMediaPlayerItem : public RemoteItem {
  public:
    // Everything but the name's bytes.
    static constexpr uint16_t kFixedSize = 31;
    static const uint8_t kBrowsableFeatures[16];
    static const uint8_t kOtherFeatures[16];

    RemoteMediaPlayerItem(uint16_t playerId, uint8_t playStatus, bool browsable, std::string name);
    uint16_t encodedSize() const override;
    uint16_t encode(uint8_t* buffer, uint16_t space) const override;

    uint16_t playerId = 0;
    uint8_t majorType = 1;  // audio
    uint32_t subType = 0;
    uint8_t playStatus = 0;
    uint8_t featureMask[16] = {};
};

class RemoteFolderItem : public RemoteItem {
  public:
    static constexpr uint16_t kFixedSize = 17;

    RemoteFolderItem(uint64_t uid, uint8_t folderType, std::string name);
    uint16_t encodedSize() const override;
    uint16_t encode(uint8_t* buffer, uint16_t space) const override;

    uint8_t folderType = 0;
    uint8_t isPlayable = 0;
};

class RemoteMediaElementItem : public RemoteItem {
  public:
    static constexpr uint16_t kFixedSize = 17;

    RemoteMediaElementItem(uint64_t uid, std::string name);
    uint16_t encodedSize() const override;
    uint16_t encode(uint8_t* buffer, uint16_t space) const override;

    uint8_t mediaType = 0;  // audio
    std::vector<std::unique_ptr<RemoteAttribute>> attributes;
};

}  // namespace BT
