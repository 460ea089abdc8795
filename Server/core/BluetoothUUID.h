#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/UUID.h"
#include "platform/objects/Value.h"
#include "stack/le/le_uuid.h"

// A Bluetooth UUID as the managers pass it: the layout of the stack's LE_UUID, so a UUID
// moves between the stack and the managers by plain copy. Lengths are 0 (empty), 2, 4, 16.
struct BluetoothUUID {
    uint8_t length = 0;
    union {
        uint32_t uuid32;    // lengths 2 and 4
        uint8_t bytes[16];  // length 16, most significant first
    } value{};

    void clear() { length = 0; }
    static BluetoothUUID fromUInt16(uint16_t value);
    // 2, 4 or 16 bytes, most significant first; any other length gives an empty UUID.
    static BluetoothUUID fromBytes(const uint8_t* bytes, size_t length);
    static BluetoothUUID fromLeUuid(const LE_UUID& uuid);
    LE_UUID toLeUuid() const;
    // Writes the bytes most significant first; returns the length (0 when empty).
    size_t toBytes(uint8_t* out) const;
    bool isEmpty() const { return length == 0; }
    std::string toString() const;
    bool operator<(const BluetoothUUID& other) const;
    // The same UUID, at any width.
    bool operator==(const BluetoothUUID& other) const;
};
static_assert(sizeof(BluetoothUUID) == sizeof(LE_UUID), "plain copy between the stack and the daemon");

// The object form of a Bluetooth UUID at the message-service boundary and in archives:
// 2 or 16 bytes, most significant first.
class BTUUID {
  public:
    static constexpr const char* kClassName = "BTUUID";
    static constexpr const char* kArchiveKey = "uuidBytes";

    static std::shared_ptr<BTUUID> UUIDWithBytes(const uint8_t* bytes, size_t length);
    static std::shared_ptr<BTUUID> UUIDWithLittleEndianBytes(const uint8_t* bytes, size_t length);
    static std::shared_ptr<BTUUID> UUIDWithData(const std::vector<uint8_t>& data);
    static std::shared_ptr<BTUUID> UUID16(uint16_t value);
    static std::shared_ptr<BTUUID> UUID128(const uint8_t bytes[16]);
    static std::shared_ptr<BTUUID> UUID128WithString(std::string_view text);
    static std::shared_ptr<BTUUID> randomUUID();
    // From an archived object; null when it is not one.
    static std::shared_ptr<BTUUID> initWithCoder(const platform::Value& archived);

    explicit BTUUID(std::vector<uint8_t> data) : data_(std::move(data)) {}
    std::shared_ptr<BTUUID> copy() const { return std::make_shared<BTUUID>(data_); }
    const std::vector<uint8_t>& data() const { return data_; }
    // The 128-bit form (this object itself when it already is one).
    std::shared_ptr<const BTUUID> UUID128() const;
    std::vector<uint8_t> swappedData() const;
    bool isEqual(const BTUUID& other) const;
    bool isEqualToUUID16(uint16_t value) const;
    size_t hash() const;
    std::string description() const;
    platform::Value encodeWithCoder() const;

  private:
    std::vector<uint8_t> data_;
};

// The 16 bytes of a platform UUID; all zero for none.
void uuidFromJXUUID(uint8_t out[16], const std::optional<platform::UUID>& uuid);
