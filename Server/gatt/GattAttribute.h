#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Server/core/BluetoothUUID.h"
#include "Server/gatt/ByteBuffer.h"
#include "stack/le/le_gatt_db.h"

// The attribute objects of both GATT roles: the local server publishes trees of them through
// the stack's database, whose entry each object embeds together with the declaration value the
// stack serves; the client keeps its copies of remote databases in them. A service owns its
// includes and characteristics, a characteristic its value and descriptors. Classes are told
// apart by the entry's attribute type (the daemon has no run-time type information).
//
// In a namespace of their own: the sessions' plain records (TavelGattRequest.h) hold the
// unqualified names.
namespace gatt {

inline constexpr uint16_t kPrimaryServiceType = 0x2800;
inline constexpr uint16_t kSecondaryServiceType = 0x2801;
inline constexpr uint16_t kIncludeType = 0x2802;
inline constexpr uint16_t kCharacteristicType = 0x2803;
// Marks a characteristic value: its real type is the characteristic's value UUID.
inline constexpr uint16_t kCharacteristicValueType = 0x0001;
inline constexpr uint16_t kExtendedPropertiesType = 0x2900;
inline constexpr uint16_t kUserDescriptionType = 0x2901;
inline constexpr uint16_t kClientConfigurationType = 0x2902;
inline constexpr uint16_t kServerConfigurationType = 0x2903;
inline constexpr uint16_t kPresentationFormatType = 0x2904;

class GattDescriptor;

class GattAttribute {
  public:
    virtual ~GattAttribute() = default;
    GattAttribute(const GattAttribute&) = delete;
    GattAttribute& operator=(const GattAttribute&) = delete;

    // A deep copy of the same class, carrying the entry and the identifier.
    virtual std::unique_ptr<GattAttribute> clone() const = 0;
    virtual std::string print() const = 0;
    // The descriptor's bytes as text (empty for none).
    static std::string copyValueToString(const GattDescriptor& descriptor);

    uint16_t handle() const { return entry_.handle; }
    void setHandle(uint16_t handle) { entry_.handle = handle; }
    BluetoothUUID type() const { return BluetoothUUID::fromLeUuid(entry_.type); }
    bool isType(uint16_t type16) const { return type() == BluetoothUUID::fromUInt16(type16); }
    bool isService() const { return isType(kPrimaryServiceType) || isType(kSecondaryServiceType); }
    bool isDeclaration() const { return isService() || isType(kIncludeType) || isType(kCharacteristicType); }
    bool isCharacteristicValue() const { return isType(kCharacteristicValueType); }
    bool isDescriptor() const { return !isDeclaration() && !isCharacteristicValue(); }

    // The entry embedded in this object; never shared.
    LE_GATT_ATTRIBUTE* const record;
    uint32_t attributeId = 0;

  protected:
    explicit GattAttribute(uint16_t type16) : record(&entry_) { setType(BluetoothUUID::fromUInt16(type16)); }
    explicit GattAttribute(const BluetoothUUID& type) : record(&entry_) { setType(type); }
    void setType(const BluetoothUUID& type) { entry_.type = type.toLeUuid(); }
    // Copies what clones carry: the whole entry and the identifier.
    void copyBaseFrom(const GattAttribute& other) {
        entry_ = other.entry_;
        attributeId = other.attributeId;
    }

  private:
    LE_GATT_ATTRIBUTE entry_{};
};

class GattCharacteristicValue : public GattAttribute {
  public:
    GattCharacteristicValue(uint16_t handle, const ByteBuffer& value);
    std::unique_ptr<GattAttribute> clone() const override;
    std::string print() const override;
    const ByteBuffer& value() const { return value_; }
    void setValue(const ByteBuffer& value);

  private:
    ByteBuffer value_;
};

class GattDescriptor : public GattAttribute {
  public:
    GattDescriptor(uint16_t handle, const BluetoothUUID& type, const uint8_t* bytes, uint16_t length);
    std::unique_ptr<GattAttribute> clone() const override;
    std::string print() const override;
    // Stores parseValue's answer in valueValid.
    void setValue(const uint8_t* bytes, uint16_t length) { valueValid = parseValue(bytes, length); }
    virtual bool parseValue(const uint8_t* bytes, uint16_t length);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    uint16_t length() const { return static_cast<uint16_t>(bytes_.size()); }

    uint8_t valueValid = 0;

  protected:
    explicit GattDescriptor(uint16_t type16) : GattAttribute(type16) {}
    void assignValue(const uint8_t* bytes, uint16_t length);
    // Clones share this: the base copy plus the descriptor's own fields.
    void copyDescriptorFrom(const GattDescriptor& other);

  private:
    std::vector<uint8_t> bytes_;
};

class GattUserDescriptionDescriptor : public GattDescriptor {
  public:
    GattUserDescriptionDescriptor(uint16_t handle, const uint8_t* bytes, uint16_t length);
    std::unique_ptr<GattAttribute> clone() const override;
    std::string print() const override;
};

// Client configuration (0x2902) and, with the other type, server configuration (0x2903).
class GattClientConfigurationDescriptor : public GattDescriptor {
  public:
    explicit GattClientConfigurationDescriptor(uint16_t handle, uint16_t type16 = kClientConfigurationType);
    std::unique_ptr<GattAttribute> clone() const override;
    std::string print() const override;
    bool parseValue(const uint8_t* bytes, uint16_t length) override;
    uint16_t value() const { return record->value.extendedProperties; }
};

class GattExtendedPropertiesDescriptor : public GattDescriptor {
  public:
    explicit GattExtendedPropertiesDescriptor(uint16_t handle);
    std::unique_ptr<GattAttribute> clone() const override;
    std::string print() const override;
    bool parseValue(const uint8_t* bytes, uint16_t length) override;
    uint16_t value() const { return record->value.extendedProperties; }
};

class GattPresentationFormatDescriptor : public GattDescriptor {
  public:
    explicit GattPresentationFormatDescriptor(uint16_t handle);
    std::unique_ptr<GattAttribute> clone() const override;
    std::string print() const override;
    bool parseValue(const uint8_t* bytes, uint16_t length) override;
};

// The descriptor class of a type, its value parsed from the bytes (a discovery gives none).
std::unique_ptr<GattDescriptor> createDescriptor(uint16_t handle, const BluetoothUUID& type,
                                                 const uint8_t* bytes = nullptr, uint16_t length = 0);

class GattService;

class GattIncludedService : public GattAttribute {
  public:
    GattIncludedService(uint16_t handle, uint16_t startHandle, uint16_t groupEndHandle,
                        const BluetoothUUID& serviceUuid);
    std::unique_ptr<GattAttribute> clone() const override;
    std::unique_ptr<GattIncludedService> cloneInclude() const;
    std::string print() const override;
    uint16_t startHandle() const { return record->value.include.startHandle; }
    uint16_t groupEndHandle() const { return record->value.include.endHandle; }
    BluetoothUUID serviceUuid() const { return BluetoothUUID::fromLeUuid(record->value.include.uuid); }

    GattService* includedService = nullptr;  // not owned
    uint32_t includedServiceId = 0;
};

class GattCharacteristic : public GattAttribute {
  public:
    GattCharacteristic(uint16_t handle, uint8_t properties, uint16_t valueHandle,
                       const BluetoothUUID& valueUuid);
    std::unique_ptr<GattAttribute> clone() const override;
    std::unique_ptr<GattCharacteristic> cloneCharacteristic() const;
    std::string print() const override;
    uint8_t properties() const { return record->value.characteristic.properties; }
    uint16_t valueHandle() const { return record->value.characteristic.valueHandle; }
    BluetoothUUID valueUuid() const { return BluetoothUUID::fromLeUuid(record->value.characteristic.uuid); }

    void appendDescriptor(std::unique_ptr<GattDescriptor> descriptor) {
        descriptors.push_back(std::move(descriptor));
    }
    // Destroys the descriptor when it is one of this characteristic's; otherwise nothing.
    void removeDescriptor(const GattDescriptor* descriptor);

    std::unique_ptr<GattCharacteristicValue> value;
    std::vector<std::unique_ptr<GattDescriptor>> descriptors;
    bool descriptorsDiscovered = false;
};

class GattService : public GattAttribute {
  public:
    GattService(uint16_t handle, uint16_t endHandle, const BluetoothUUID& serviceUuid, bool primary = true);
    std::unique_ptr<GattAttribute> clone() const override;
    std::unique_ptr<GattService> cloneService() const;
    std::string print() const override;
    uint16_t endHandle() const { return record->endHandle; }
    BluetoothUUID serviceUuid() const { return BluetoothUUID::fromLeUuid(record->value.service); }
    bool contains(uint16_t h) const { return h >= handle() && h <= endHandle(); }

    void appendCharacteristic(std::unique_ptr<GattCharacteristic> characteristic) {
        characteristics.push_back(std::move(characteristic));
    }

    bool isPrimary = true;
    std::vector<std::unique_ptr<GattIncludedService>> includedServices;
    bool includedServicesDiscovered = false;
    std::vector<std::unique_ptr<GattCharacteristic>> characteristics;
    bool allCharacteristicsDiscovered = false;
    std::vector<BluetoothUUID> searchedCharacteristicUuids;
};

// "0x%04X %-20s" of the handle and the type's name (its UUID text when unnamed), cut at 44
// bytes, then " [ ", the class's own text and " ]".
std::string gattAttributeTypeName(const GattAttribute& attribute);

}  // namespace gatt
