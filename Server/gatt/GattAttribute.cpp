#include "Server/gatt/GattAttribute.h"

#include <algorithm>
#include <cstdio>

namespace gatt {

namespace {

std::string hex16(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return text;
}

std::string hexNoPad(unsigned v) {
    char text[12];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

uint16_t le16(const uint8_t* b) {
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

}  // namespace

std::string GattAttribute::copyValueToString(const GattDescriptor& descriptor) {
    const std::vector<uint8_t>& b = descriptor.bytes();
    return std::string(b.begin(), b.end());
}

// ---- Values and descriptors ---------------------------------------------------------------

GattCharacteristicValue::GattCharacteristicValue(uint16_t handle, const ByteBuffer& value)
    : GattAttribute(kCharacteristicValueType) {
    setHandle(handle);
    setValue(value);
}

void GattCharacteristicValue::setValue(const ByteBuffer& value) {
    value_ = value;
    // What the stack serves when the tree is published.
    record->value.bytes.data = value_.isNull() ? nullptr : value_.bytes();
    record->value.bytes.length = static_cast<OI_UINT16>(std::min<uint32_t>(value_.length(), 0xFFFF));
}

std::unique_ptr<GattAttribute> GattCharacteristicValue::clone() const {
    auto copy = std::make_unique<GattCharacteristicValue>(handle(), value_);
    copy->copyBaseFrom(*this);
    copy->setValue(value_);
    return copy;
}

std::string GattCharacteristicValue::print() const {
    return value_.toString();
}

GattDescriptor::GattDescriptor(uint16_t handle, const BluetoothUUID& type, const uint8_t* bytes,
                               uint16_t length)
    : GattAttribute(type) {
    setHandle(handle);
    assignValue(bytes, length);
}

void GattDescriptor::assignValue(const uint8_t* bytes, uint16_t length) {
    if (bytes && length)
        bytes_.assign(bytes, bytes + length);
    else
        bytes_.clear();
    record->value.bytes.data = bytes_.empty() ? nullptr : bytes_.data();
    record->value.bytes.length = static_cast<OI_UINT16>(bytes_.size());
}

bool GattDescriptor::parseValue(const uint8_t* bytes, uint16_t length) {
    assignValue(bytes, length);
    return true;
}

void GattDescriptor::copyDescriptorFrom(const GattDescriptor& other) {
    copyBaseFrom(other);
    valueValid = other.valueValid;
    bytes_ = other.bytes_;
    // The byte pointer of the copied entry must be this object's own array.
    if (record->value.bytes.data == other.bytes_.data() && !other.bytes_.empty()) {
        record->value.bytes.data = bytes_.data();
    }
}

std::unique_ptr<GattAttribute> GattDescriptor::clone() const {
    auto copy = std::make_unique<GattDescriptor>(handle(), type(), nullptr, 0);
    copy->copyDescriptorFrom(*this);
    return copy;
}

std::string GattDescriptor::print() const {
    return ByteBuffer::create(bytes_.data(), static_cast<uint32_t>(bytes_.size())).toString();
}

GattUserDescriptionDescriptor::GattUserDescriptionDescriptor(uint16_t handle, const uint8_t* bytes,
                                                             uint16_t length)
    : GattDescriptor(kUserDescriptionType) {
    setHandle(handle);
    assignValue(bytes, length);
}

std::unique_ptr<GattAttribute> GattUserDescriptionDescriptor::clone() const {
    auto copy = std::make_unique<GattUserDescriptionDescriptor>(handle(), nullptr, 0);
    copy->copyDescriptorFrom(*this);
    return copy;
}

std::string GattUserDescriptionDescriptor::print() const {
    return "\"" + copyValueToString(*this) + "\"";
}

GattClientConfigurationDescriptor::GattClientConfigurationDescriptor(uint16_t handle, uint16_t type16)
    : GattDescriptor(type16) {
    setHandle(handle);
}

bool GattClientConfigurationDescriptor::parseValue(const uint8_t* bytes, uint16_t length) {
    if (length != 2 || !bytes) return false;
    record->value.extendedProperties = le16(bytes);
    return true;
}

std::unique_ptr<GattAttribute> GattClientConfigurationDescriptor::clone() const {
    auto copy = std::make_unique<GattClientConfigurationDescriptor>(handle());
    copy->copyDescriptorFrom(*this);
    return copy;
}

std::string GattClientConfigurationDescriptor::print() const {
    const uint16_t v = value();
    if (v == 0) return "none";
    if (isType(kClientConfigurationType))
        return std::string((v & 1) ? "notification" : "") + ((v & 2) ? "indication" : "");
    return (v & 1) ? "broadcast" : "";
}

GattExtendedPropertiesDescriptor::GattExtendedPropertiesDescriptor(uint16_t handle)
    : GattDescriptor(kExtendedPropertiesType) {
    setHandle(handle);
}

bool GattExtendedPropertiesDescriptor::parseValue(const uint8_t* bytes, uint16_t length) {
    if (length != 2 || !bytes) return false;
    record->value.extendedProperties = le16(bytes);
    return true;
}

std::unique_ptr<GattAttribute> GattExtendedPropertiesDescriptor::clone() const {
    auto copy = std::make_unique<GattExtendedPropertiesDescriptor>(handle());
    copy->copyDescriptorFrom(*this);
    return copy;
}

std::string GattExtendedPropertiesDescriptor::print() const {
    const uint16_t v = value();
    if (v == 0) return "none";
    return std::string((v & 1) ? "reliable-write" : "") + ((v & 2) ? "writeable-auxiliaries" : "");
}

GattPresentationFormatDescriptor::GattPresentationFormatDescriptor(uint16_t handle)
    : GattDescriptor(kPresentationFormatType) {
    setHandle(handle);
}

bool GattPresentationFormatDescriptor::parseValue(const uint8_t* bytes, uint16_t length) {
    if (length != 7 || !bytes) return false;
    auto& p = record->value.presentation;
    p.format = bytes[0];
    p.exponent = bytes[1];
    p.unit = le16(bytes + 2);
    p.nameSpace = bytes[4];
    p.description = le16(bytes + 5);
    return true;
}

std::unique_ptr<GattAttribute> GattPresentationFormatDescriptor::clone() const {
    auto copy = std::make_unique<GattPresentationFormatDescriptor>(handle());
    copy->copyDescriptorFrom(*this);
    return copy;
}

std::string GattPresentationFormatDescriptor::print() const {
    const auto& p = record->value.presentation;
    return "format: 0x" + hexNoPad(p.format) + ", exponent: 0x" + hexNoPad(p.exponent) + ", unit: 0x" +
           hexNoPad(p.unit) + ", namespace: 0x" + hexNoPad(p.nameSpace) + ", description: 0x" +
           hexNoPad(p.description);
}

std::unique_ptr<GattDescriptor> createDescriptor(uint16_t handle, const BluetoothUUID& type,
                                                 const uint8_t* bytes, uint16_t length) {
    std::unique_ptr<GattDescriptor> d;
    if (type == BluetoothUUID::fromUInt16(kUserDescriptionType))
        d = std::make_unique<GattUserDescriptionDescriptor>(handle, nullptr, 0);
    else if (type == BluetoothUUID::fromUInt16(kClientConfigurationType))
        d = std::make_unique<GattClientConfigurationDescriptor>(handle);
    else if (type == BluetoothUUID::fromUInt16(kServerConfigurationType))
        d = std::make_unique<GattClientConfigurationDescriptor>(handle, kServerConfigurationType);
    else if (type == BluetoothUUID::fromUInt16(kExtendedPropertiesType))
        d = std::make_unique<GattExtendedPropertiesDescriptor>(handle);
    else if (type == BluetoothUUID::fromUInt16(kPresentationFormatType))
        d = std::make_unique<GattPresentationFormatDescriptor>(handle);
    else
        d = std::make_unique<GattDescriptor>(handle, type, nullptr, 0);
    if (bytes) d->setValue(bytes, length);
    return d;
}

// ---- Declarations -------------------------------------------------------------------------

GattIncludedService::GattIncludedService(uint16_t handle, uint16_t startHandle, uint16_t groupEndHandle,
                                         const BluetoothUUID& serviceUuid)
    : GattAttribute(kIncludeType) {
    setHandle(handle);
    record->value.include.startHandle = startHandle;
    record->value.include.endHandle = groupEndHandle;
    record->value.include.uuid = serviceUuid.toLeUuid();
}

std::unique_ptr<GattIncludedService> GattIncludedService::cloneInclude() const {
    auto copy =
        std::make_unique<GattIncludedService>(handle(), startHandle(), groupEndHandle(), serviceUuid());
    copy->copyBaseFrom(*this);
    copy->includedService = includedService;
    copy->includedServiceId = includedServiceId;
    return copy;
}

std::unique_ptr<GattAttribute> GattIncludedService::clone() const {
    return cloneInclude();
}

std::string GattIncludedService::print() const {
    char range[32];
    std::snprintf(range, sizeof range, "0x%04X - 0x%04X", startHandle(), groupEndHandle());
    return "serviceUUID: " + serviceUuid().toString() + ", handleRange: " + range;
}

GattCharacteristic::GattCharacteristic(uint16_t handle, uint8_t properties, uint16_t valueHandle,
                                       const BluetoothUUID& valueUuid)
    : GattAttribute(kCharacteristicType) {
    setHandle(handle);
    record->value.characteristic.properties = properties;
    record->value.characteristic.valueHandle = valueHandle;
    record->value.characteristic.uuid = valueUuid.toLeUuid();
}

std::unique_ptr<GattCharacteristic> GattCharacteristic::cloneCharacteristic() const {
    auto copy = std::make_unique<GattCharacteristic>(handle(), properties(), valueHandle(), valueUuid());
    copy->copyBaseFrom(*this);
    if (value) copy->value.reset(static_cast<GattCharacteristicValue*>(value->clone().release()));
    for (const auto& d : descriptors)
        copy->descriptors.emplace_back(static_cast<GattDescriptor*>(d->clone().release()));
    copy->descriptorsDiscovered = descriptorsDiscovered;
    return copy;
}

std::unique_ptr<GattAttribute> GattCharacteristic::clone() const {
    return cloneCharacteristic();
}

void GattCharacteristic::removeDescriptor(const GattDescriptor* descriptor) {
    auto it = std::find_if(
        descriptors.begin(), descriptors.end(),
        [descriptor](const std::unique_ptr<GattDescriptor>& d) { return d.get() == descriptor; });
    if (it != descriptors.end()) descriptors.erase(it);
}

std::string GattCharacteristic::print() const {
    static const char* const kWords[8] = {" broadcast", " read",     " responseless-writes", " write",
                                          " notify",    " indicate", " signed-writes",       " extended"};
    std::string text =
        "valueUUID: " + valueUuid().toString() + ", valueHandle: " + hex16(valueHandle()) + ", properties:";
    for (int bit = 0; bit < 8; ++bit)
        if (properties() & (1u << bit)) text += kWords[bit];
    text += ", discoveredDescriptors: ";
    text += descriptorsDiscovered ? "all" : "none";
    return text;
}

GattService::GattService(uint16_t handle, uint16_t endHandle, const BluetoothUUID& serviceUuid, bool primary)
    : GattAttribute(primary ? kPrimaryServiceType : kSecondaryServiceType), isPrimary(primary) {
    setHandle(handle);
    record->endHandle = endHandle;
    record->value.service = serviceUuid.toLeUuid();
}

std::unique_ptr<GattService> GattService::cloneService() const {
    auto copy = std::make_unique<GattService>(handle(), endHandle(), serviceUuid(), isPrimary);
    copy->copyBaseFrom(*this);
    copy->isPrimary = isPrimary;
    copy->includedServicesDiscovered = includedServicesDiscovered;
    copy->allCharacteristicsDiscovered = allCharacteristicsDiscovered;
    copy->searchedCharacteristicUuids = searchedCharacteristicUuids;
    for (const auto& c : characteristics) copy->characteristics.push_back(c->cloneCharacteristic());
    for (const auto& inc : includedServices) {
        auto i = inc->cloneInclude();
        // An include of the service itself follows the copy; others point where they did.
        if (i->startHandle() == copy->handle()) i->includedService = copy.get();
        copy->includedServices.push_back(std::move(i));
    }
    return copy;
}

std::unique_ptr<GattAttribute> GattService::clone() const {
    return cloneService();
}

std::string GattService::print() const {
    std::string text = "serviceUUID: " + serviceUuid().toString() + ", endHandle: " + hex16(endHandle()) +
                       ", discoveredCharacteristics: ";
    text += allCharacteristicsDiscovered ? "all" : !searchedCharacteristicUuids.empty() ? "some" : "none";
    if (attributeId != 0) {
        char id[16];
        std::snprintf(id, sizeof id, "%08X", attributeId);
        text += ", ID: 0x";
        text += id;
    }
    return text;
}

std::string gattAttributeTypeName(const GattAttribute& attribute) {
    static const struct {
        uint16_t type;
        const char* name;
    } kNames[] = {
        {0x2800, "Primary Service"},  {0x2801, "Secondary Service"},    {0x2802, "Included Service"},
        {0x2803, "Characteristic"},   {0x0001, "Characteristic Value"}, {0x2900, "Extended Properties"},
        {0x2901, "User Description"}, {0x2902, "Client Configuration"}, {0x2903, "Server Configuration"},
        {0x2904, "Format"},           {0x2905, "Aggregate Format"},
    };
    const BluetoothUUID type = attribute.type();
    std::string name;
    for (const auto& n : kNames)
        if (type == BluetoothUUID::fromUInt16(n.type)) name = n.name;
    if (name.empty()) name = type.toString();
    char head[44];
    std::snprintf(head, sizeof head, "0x%04X %-20s", attribute.handle(), name.c_str());
    return std::string(head) + " [ " + attribute.print() + " ]";
}

}  // namespace gatt
