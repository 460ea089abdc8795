#pragma once

#include <cstdint>
#include <vector>

#include "Server/core/BluetoothUUID.h"
#include "Server/core/apps/LeServices.h"
#include "platform/tavel/Object.h"

// The GATT attribute objects as the GATT client hands its results to the LE sessions.
struct GattDescriptor {
    BluetoothUUID uuid;
    uint16_t handle = 0;
    uint64_t attributeId = 0;
    bool hasValue = false;
    std::vector<uint8_t> value;
    uint8_t permissions = 0;  // of a published descriptor
};

struct GattCharacteristic {
    BluetoothUUID uuid;
    uint16_t handle = 0;  // declaration
    uint16_t valueHandle = 0;
    uint8_t properties = 0;
    uint64_t attributeId = 0;
    bool hasValueAttribute = false;
    std::vector<uint8_t> value;
    uint8_t permissions = 0;
    std::vector<GattDescriptor> descriptors;
};

struct GattIncludedService {
    BluetoothUUID uuid;
    uint16_t startHandle = 0;
    uint16_t endHandle = 0;
    uint64_t attributeId = 0;
};

struct GattService {
    BluetoothUUID uuid;
    bool primary = true;
    uint16_t handle = 0;  // declaration
    uint16_t endHandle = 0;
    uint64_t attributeId = 0;
    std::vector<GattIncludedService> included;
    std::vector<GattCharacteristic> characteristics;
};

// What one GATT client procedure found: the list its kind fills, or the value read.
struct GattResult {
    std::vector<GattService> services;
    std::vector<GattIncludedService> included;
    std::vector<GattCharacteristic> characteristics;
    std::vector<GattDescriptor> descriptors;
    std::vector<std::vector<uint8_t>> values;
};

platform::tavel::Object uuidToTavel(const BluetoothUUID& uuid);
platform::tavel::Object serviceToTavel(const GattService& service);
platform::tavel::Object includedServiceToTavel(const GattIncludedService& included);
platform::tavel::Object characteristicToTavel(const GattCharacteristic& characteristic);
platform::tavel::Object descriptorToTavel(const GattDescriptor& descriptor);
// The services of a restore state, each identifier cut to the app's own low 16 bits.
platform::tavel::Object serviceListToTavel(const std::vector<GattService>& services);

// One outstanding GATT client request of an LE session, keyed by the message that asked
// for it; it turns the procedure's result into the answer's arguments.
class TavelGattRequest {
  public:
    enum class Kind {
        DiscoverServices,          // 62 -> 72
        DiscoverIncludedServices,  // 74 -> 76
        DiscoverCharacteristics,   // 75 -> 77
        ReadCharacteristic,        // 78 -> 83
        WriteCharacteristic,       // 79 -> 84
        SetNotify,                 // 81 -> 86
        DiscoverDescriptors,       // 82 -> 87
        ReadDescriptor,            // 88 -> 90
        WriteDescriptor,           // 89 -> 91
    };
    TavelGattRequest(Kind kind, const LeDeviceId& device);
    virtual ~TavelGattRequest() = default;

    Kind kind() const { return kind_; }
    uint32_t replyId() const;
    const LeDeviceId& device() const { return device_; }
    // A characteristic write without response is not answered.
    bool isAnswered() const { return !(kind_ == Kind::WriteCharacteristic && !withResponse); }

    platform::tavel::Object replyArguments(int64_t result, const GattResult& payload) const;

    // The values the client sent (handles whole, as received).
    int64_t startHandle = 0;
    int64_t endHandle = 0;
    int64_t handle = 0;  // characteristic or descriptor
    std::vector<BluetoothUUID> uuidFilter;
    bool restrictedAllowed = false;
    bool withResponse = true;
    bool enable = false;

  private:
    bool passesFilter(const BluetoothUUID& uuid, bool restrictedRule) const;
    Kind kind_;
    LeDeviceId device_;
};
