#include "Server/core/messaging/TavelGattRequest.h"

#include <algorithm>
#include <string>

using platform::tavel::Object;

namespace {

Object id32(uint64_t id) {
    return Object::int64(static_cast<int64_t>(id & 0xFFFFFFFF));
}

uint16_t le16(const std::vector<uint8_t>& v) {
    return v.size() >= 2 ? static_cast<uint16_t>(v[0] | (v[1] << 8)) : (v.empty() ? 0 : v[0]);
}

// The descriptor's value in the form its type has for the client.
Object descriptorValue(const GattDescriptor& d) {
    if (d.uuid == BluetoothUUID::fromUInt16(0x2900) || d.uuid == BluetoothUUID::fromUInt16(0x2902) ||
        d.uuid == BluetoothUUID::fromUInt16(0x2903))
        return Object::int64(le16(d.value));
    if (d.uuid == BluetoothUUID::fromUInt16(0x2901))
        return Object::string(std::string(d.value.begin(), d.value.end()));
    if (d.uuid == BluetoothUUID::fromUInt16(0x2904)) {
        // Format, exponent, unit, name space, description: 7 bytes as the attribute holds them.
        std::vector<uint8_t> seven(d.value.begin(), d.value.begin() + std::min<size_t>(7, d.value.size()));
        seven.resize(7, 0);
        return Object::data(std::move(seven));
    }
    return Object::data(d.value);
}

void cutId(Object& dictionary) {
    if (auto id = dictionary.getInt64("kRKMsgArgAttributeID"))
        dictionary.set("kRKMsgArgAttributeID", Object::int64(*id & 0xFFFF));
}

}  // namespace

Object uuidToTavel(const BluetoothUUID& uuid) {
    uint8_t bytes[16];
    size_t n = uuid.toBytes(bytes);
    return Object::data(bytes, n);
}

Object serviceToTavel(const GattService& s) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgAttributeID", id32(s.attributeId));
    d.set("kRKMsgArgUUID", uuidToTavel(s.uuid));
    d.set("kRKMsgArgType", Object::boolean(s.primary));
    d.set("kRKMsgArgServiceStartHandle", Object::int64(s.handle));
    d.set("kRKMsgArgServiceEndHandle", Object::int64(s.endHandle));
    return d;
}

Object includedServiceToTavel(const GattIncludedService& s) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgAttributeID", id32(s.attributeId));
    d.set("kRKMsgArgUUID", uuidToTavel(s.uuid));
    d.set("kRKMsgArgServiceStartHandle", Object::int64(s.startHandle));
    d.set("kRKMsgArgServiceEndHandle", Object::int64(s.endHandle));
    return d;
}

Object characteristicToTavel(const GattCharacteristic& c) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgAttributeID", id32(c.attributeId));
    d.set("kRKMsgArgUUID", uuidToTavel(c.uuid));
    d.set("kRKMsgArgCharacteristicHandle", Object::int64(c.handle));
    d.set("kRKMsgArgCharacteristicValueHandle", Object::int64(c.valueHandle));
    d.set("kRKMsgArgCharacteristicProperties", Object::int64(c.properties));
    if (c.hasValueAttribute) {
        d.set("kRKMsgArgData", Object::data(c.value));
        d.set("kRKMsgArgAttributePermissions", Object::int64(c.permissions));
    }
    return d;
}

Object descriptorToTavel(const GattDescriptor& desc) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgAttributeID", id32(desc.attributeId));
    d.set("kRKMsgArgUUID", uuidToTavel(desc.uuid));
    d.set("kRKMsgArgDescriptorHandle", Object::int64(desc.handle));
    if (desc.hasValue) d.set("kRKMsgArgData", descriptorValue(desc));
    return d;
}

Object serviceListToTavel(const std::vector<GattService>& services) {
    Object list = Object::array();
    for (const auto& s : services) {
        Object d = serviceToTavel(s);
        cutId(d);
        Object included = Object::array();
        for (const auto& i : s.included) {
            Object e = includedServiceToTavel(i);
            cutId(e);
            included.append(std::move(e));
        }
        d.set("kRKMsgArgIncludedServices", std::move(included));
        Object characteristics = Object::array();
        for (const auto& c : s.characteristics) {
            Object e = characteristicToTavel(c);
            cutId(e);
            Object descriptors = Object::array();
            for (const auto& desc : c.descriptors) {
                Object de = descriptorToTavel(desc);
                cutId(de);
                descriptors.append(std::move(de));
            }
            e.set("kRKMsgArgDescriptors", std::move(descriptors));
            characteristics.append(std::move(e));
        }
        d.set("kRKMsgArgCharacteristics", std::move(characteristics));
        list.append(std::move(d));
    }
    return list;
}

TavelGattRequest::TavelGattRequest(Kind kind, const LeDeviceId& device) : kind_(kind), device_(device) {}

uint32_t TavelGattRequest::replyId() const {
    switch (kind_) {
        case Kind::DiscoverServices:
            return 72;
        case Kind::DiscoverIncludedServices:
            return 76;
        case Kind::DiscoverCharacteristics:
            return 77;
        case Kind::ReadCharacteristic:
            return 83;
        case Kind::WriteCharacteristic:
            return 84;
        case Kind::SetNotify:
            return 86;
        case Kind::DiscoverDescriptors:
            return 87;
        case Kind::ReadDescriptor:
            return 90;
        case Kind::WriteDescriptor:
            return 91;
    }
    return 0;
}

bool TavelGattRequest::passesFilter(const BluetoothUUID& uuid, bool restrictedRule) const {
    if (!uuidFilter.empty() && std::find(uuidFilter.begin(), uuidFilter.end(), uuid) == uuidFilter.end())
        return false;
    if (restrictedRule && !restrictedAllowed && leServices().gattGateway->isRestrictedService(uuid))
        return false;
    return true;
}

Object TavelGattRequest::replyArguments(int64_t result, const GattResult& payload) const {
    Object d = Object::dictionary();
    switch (kind_) {
        case Kind::DiscoverServices:
            if (!payload.services.empty()) {
                Object list = Object::array();
                for (const auto& s : payload.services)
                    if (passesFilter(s.uuid, true)) list.append(serviceToTavel(s));
                d.set("kRKMsgArgServices", std::move(list));
            }
            break;
        case Kind::DiscoverIncludedServices:
            if (!payload.included.empty()) {
                Object list = Object::array();
                for (const auto& s : payload.included)
                    if (passesFilter(s.uuid, true)) list.append(includedServiceToTavel(s));
                d.set("kRKMsgArgServices", std::move(list));
            }
            d.set("kRKMsgArgServiceStartHandle", Object::int64(startHandle));
            break;
        case Kind::DiscoverCharacteristics:
            if (!payload.characteristics.empty()) {
                Object list = Object::array();
                for (const auto& c : payload.characteristics)
                    if (passesFilter(c.uuid, false)) list.append(characteristicToTavel(c));
                d.set("kRKMsgArgCharacteristics", std::move(list));
            }
            d.set("kRKMsgArgServiceStartHandle", Object::int64(startHandle));
            break;
        case Kind::ReadCharacteristic:
            if (!payload.values.empty()) d.set("kRKMsgArgData", Object::data(payload.values.front()));
            d.set("kRKMsgArgCharacteristicHandle", Object::int64(handle));
            break;
        case Kind::WriteCharacteristic:
            d.set("kRKMsgArgCharacteristicHandle", Object::int64(handle));
            break;
        case Kind::SetNotify:
            d.set("kRKMsgArgState", Object::boolean(enable));
            d.set("kRKMsgArgCharacteristicHandle", Object::int64(handle));
            break;
        case Kind::DiscoverDescriptors:
            if (!payload.descriptors.empty()) {
                Object list = Object::array();
                for (const auto& desc : payload.descriptors) list.append(descriptorToTavel(desc));
                d.set("kRKMsgArgDescriptors", std::move(list));
            }
            d.set("kRKMsgArgCharacteristicHandle", Object::int64(handle));
            break;
        case Kind::ReadDescriptor:
            if (!payload.descriptors.empty() && payload.descriptors.front().hasValue)
                d.set("kRKMsgArgData", descriptorValue(payload.descriptors.front()));
            d.set("kRKMsgArgDescriptorHandle", Object::int64(handle));
            break;
        case Kind::WriteDescriptor:
            d.set("kRKMsgArgDescriptorHandle", Object::int64(handle));
            break;
    }
    platform::tavel::UuidBytes id;
    std::copy(device_.begin(), device_.end(), id.bytes.begin());
    d.set("kRKMsgArgDeviceUUID", Object::uuid(id));
    d.set("kRKMsgArgResult", Object::int64(result));
    return d;
}
