// The LE attribute service's peripheral requests: publishing the services an app describes,
// advertising, and answering remote centrals' reads and writes.
#include "Server/core/messaging/TavelLePeripheral.h"

#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/LogCategories.h"

using platform::tavel::Object;
using platform::tavel::Type;

namespace {

platform::log::Log* peripheralLog() {
    return logHandle(LogCategory::Tavel);
}

// Descriptor UUIDs from the Bluetooth assigned numbers. Apps may supply the user description and
// the presentation format; descriptorFromTavel refuses the other three, and
// characteristicFromTavel builds 0x2900 and 0x2902 from the characteristic's properties.
constexpr uint16_t kExtendedProperties = 0x2900;
constexpr uint16_t kUserDescription = 0x2901;
constexpr uint16_t kClientConfiguration = 0x2902;
constexpr uint16_t kServerConfiguration = 0x2903;
constexpr uint16_t kPresentationFormat = 0x2904;

// Logs the actual type on a mismatch, so the array readers below can simply return 3 to their
// caller.
bool isArray(const Object& o) {
    if (o.type() == Type::Array) return true;
    platform::log::logError(peripheralLog(), "Tavel object is not an array (type is %{public}s)",
                            o.typeName());
    return false;
}

// Has the reader signature tavelArg expects. On a bad member the IDs read so far stay in out,
// which does no harm in serviceFromTavel because it returns before using them.
int readAttributeIdArray(const Object& o, std::vector<uint64_t>& out) {
    if (!isArray(o)) return 3;
    for (const Object& member : *o.asArray()) {
        int64_t id = 0;
        if (readInt64(member, id) != 0) return 3;
        out.push_back(static_cast<uint64_t>(id));
    }
    return 0;
}

// Appends the descriptor to the characteristic as the very last step, so a refused one leaves the
// list untouched. The rules for the value depend on the UUID.
int descriptorFromTavel(const Object& o, GattCharacteristic& characteristic) {
    if (!o.isDictionary()) return 3;
    BluetoothUUID uuid;
    if (readMessageArgs(&o, true, {tavelArg("kRKMsgArgUUID", readBluetoothUuid, uuid)}) != 0) return 3;
    const Object* data = o.get("kRKMsgArgData");
    GattDescriptor d;
    d.uuid = uuid;
    // An app's descriptor has no ID of its own here. Those made by the daemon in
    // characteristicFromTavel carry the characteristic's ID instead.
    d.attributeId = 0;
    d.permissions = 1;
    d.hasValue = true;
    auto is = [&](uint16_t v) { return uuid == BluetoothUUID::fromUInt16(v); };
    if (is(kClientConfiguration) || is(kServerConfiguration) || is(kExtendedProperties)) {
        platform::log::logError(peripheralLog(), "Descriptor %{public}s is made by the daemon",
                                uuid.toString().c_str());
        return 3;
    }
    if (is(kUserDescription)) {
        std::string text;
        // The extra 1 counts the terminating zero appended below: a text of 511 bytes fills the
        // 512 exactly, one of 512 is refused.
        if (!data || readString(*data, text) != 0 || text.size() + 1 > kMaxAttributeValueLength) return 3;
        d.value.assign(text.begin(), text.end());
        d.value.push_back(0);
    } else if (is(kPresentationFormat)) {
        TavelBytes bytes;
        // The type is tested first because readDataOrNull also lets a null through, which would
        // leave bytes empty and make the size() call invalid. A presentation format is 7 bytes
        // long by the Bluetooth specification.
        if (!data || data->type() != Type::Data || readDataOrNull(*data, bytes) != 0 || bytes->size() != 7)
            return 3;
        d.value = *bytes;
    } else {
        TavelBytes bytes;
        // The key must be there, but its value may be null; null is stored as an empty value, with
        // hasValue still true.
        if (!data || readDataOrNull(*data, bytes) != 0) return 3;
        if (bytes && bytes->size() > kMaxAttributeValueLength) return 3;
        d.value = bytes.value_or(std::vector<uint8_t>{});
    }
    characteristic.descriptors.push_back(std::move(d));
    return 0;
}

// Stops at the first bad member. Descriptors added before it remain in the characteristic, which
// the caller then discards as a whole.
int readDescriptorArray(const Object& o, GattCharacteristic& characteristic) {
    if (!isArray(o)) return 3;
    for (const Object& member : *o.asArray())
        if (descriptorFromTavel(member, characteristic) != 0) return 3;
    return 0;
}

// Builds one characteristic, adds the descriptors its properties call for, and appends it to out
// once everything has passed. The app's own descriptors come first in the list, the generated ones
// after them.
int characteristicFromTavel(const Object& o, std::vector<GattCharacteristic>& out) {
    if (!o.isDictionary()) return 3;
    GattCharacteristic c;
    int64_t id = 0, properties = 0, permissions = 0;
    TavelBytes value;
    if (readMessageArgs(&o, true,
                        {tavelArg("kRKMsgArgAttributeID", readInt64, id),
                         tavelArg("kRKMsgArgUUID", readBluetoothUuid, c.uuid),
                         tavelArg("kRKMsgArgCharacteristicProperties", readInt64, properties),
                         tavelArg("kRKMsgArgAttributePermissions", readInt64, permissions),
                         tavelArg("kRKMsgArgData", readDataOrNull, value)}) != 0)
        return 3;
    if (value && value->size() > kMaxAttributeValueLength) return 3;
    const Object* descriptors = o.get("kRKMsgArgDescriptors");
    // Read apart from the other keys because its reader fills the characteristic itself. The key
    // is required: a characteristic without descriptors must send an empty array.
    if (!descriptors || readDescriptorArray(*descriptors, c) != 0) return 3;
    c.attributeId = static_cast<uint64_t>(id);
    c.hasValueAttribute = true;
    c.value = value.value_or(std::vector<uint8_t>{});
    c.permissions = static_cast<uint8_t>(permissions & 0xFF);
    // Keeps the low seven bits. Bit 0x80 announces an extended properties descriptor, so it is set
    // below together with that descriptor and not taken from the app.
    c.properties = static_cast<uint8_t>(properties & 0x7F);
    // 0x04 and 0x08 are the write-without-response and write properties. Either one brings in an
    // extended properties descriptor whose value, 0x0001 in little-endian order, enables reliable
    // writes.
    if (properties & 0x0C) {
        GattDescriptor ext;
        ext.uuid = BluetoothUUID::fromUInt16(kExtendedProperties);
        ext.attributeId = c.attributeId;
        ext.permissions = 1;
        ext.hasValue = true;
        ext.value = {0x01, 0x00};
        c.descriptors.push_back(std::move(ext));
        c.properties |= 0x80;
    }
    // True for plain notify (0x10) and indicate (0x20) and for the four higher bits 0x100 to
    // 0x800, which do not fit into the 8-bit properties and were cut off above. Any of them needs
    // a client configuration descriptor for centrals to subscribe through.
    if (properties & 0xF30) {
        GattDescriptor cccd;
        cccd.uuid = BluetoothUUID::fromUInt16(kClientConfiguration);
        cccd.attributeId = c.attributeId;
        // The pair 0xC00 wins over 0x300 when both are set; plain notify or indicate gives 0.
        cccd.permissions = (properties & 0xC00) ? 0x20 : (properties & 0x300) ? 0x08 : 0;
        c.descriptors.push_back(std::move(cccd));
        // Folds the higher bits back into the standard ones. For example, 0x102 first becomes
        // 0x02, gets a client configuration descriptor with permissions 0x08, and ends as 0x12,
        // that is, read and notify.
        if (properties & 0x500) c.properties |= 0x10;
        if (properties & 0xA00) c.properties |= 0x20;
    }
    out.push_back(std::move(c));
    return 0;
}

int readCharacteristicArray(const Object& o, std::vector<GattCharacteristic>& out) {
    if (!isArray(o)) return 3;
    // Collected separately and moved over at the end, so a bad member leaves the caller's vector
    // as it was.
    std::vector<GattCharacteristic> built;
    for (const Object& member : *o.asArray())
        if (characteristicFromTavel(member, built) != 0) return 3;
    out = std::move(built);
    return 0;
}

// 16 bits of an app's attribute ID; the rest is the daemon's.
uint16_t appAttributeId(int64_t id) {
    // For example, 0x12345 becomes 0x2345. Removing, answering and updating all cut the ID this
    // way before it reaches AppManager.
    return static_cast<uint16_t>(id & 0xFFFF);
}

// A chipset that does not derive from ChipsetBase, or none at all, makes the cast null and counts
// as not supporting it.
bool multipleAdvertisingSupported() {
    auto* chipset = dynamic_cast<ChipsetBase*>(Chipset::instance());
    return chipset && chipset->multipleAdvertisingSupported();
}

}  // namespace

int serviceFromTavel(const Object* arguments, GattService& service) {
    int64_t id = 0, type = 0;
    std::vector<uint64_t> included;
    int result = readMessageArgs(
        arguments, true,
        {tavelArg("kRKMsgArgAttributeID", readInt64, id),
         tavelArg("kRKMsgArgUUID", readBluetoothUuid, service.uuid),
         tavelArg("kRKMsgArgType", readInt64, type),
         tavelArg("kRKMsgArgAttributeIDs", readAttributeIdArray, included),
         tavelArg("kRKMsgArgCharacteristics", readCharacteristicArray, service.characteristics)});
    // Set ahead of the result check, so that handleAddService can name the service in its answer
    // even when the description is refused. If the ID itself was not read, this is 0.
    service.attributeId = static_cast<uint64_t>(id);
    if (result != 0) return result;
    service.primary = type != 0;
    // Included services are recorded by the app's IDs alone; nothing here checks that such a
    // service exists.
    for (uint64_t i : included) {
        GattIncludedService inc;
        inc.attributeId = i;
        service.included.push_back(inc);
    }
    return 0;
}

// Answers with message 27 in all cases, carrying 0 or the error from either parsing or starting.
// Missing arguments count as error 3 and never reach the LE queue.
void TavelLeSession::handleStartAdvertising(const Object& message) {
    auto record = std::make_shared<AdvertisingData>();
    const Object* args = tavelMessageArgs(message);
    // The parser judges the request by these rights, which come from the connection's access level
    // and entitlements and not from the message.
    LeOptionRights rights{accessLevel(), permissions_.zelkoMfgDataScanner,
                          permissions_.zelkoMfgDataAdvertising, permissions_.programmaticPairing};
    int result = args ? parseAdvertisingRequest(rights, *args, *record) : 3;
    if (result == 0) {
        Session* s = boundSession();
        runOnLeQueue([&] { result = AppManager::instance()->startAdvertising(s, record); });
    }
    Object d = Object::dictionary();
    d.set(kRKMsgArgResult, Object::int64(result));
    sendMessage(27, d);
}

void TavelLeSession::handleStopAdvertising(const Object&) {
    Session* s = boundSession();
    runOnLeQueue([&] { AppManager::instance()->stopAdvertising(s); });
    // Sent after the queue call has returned, so the client hears of the stop once AppManager has
    // handled it.
    sendMessage(28, Object());
}

// Three outcomes share one answer, message 29: a conversion error, kTavelResultBuiltinService for
// a built-in UUID published without the permission, or the result of addService.
void TavelLeSession::handleAddService(const Object& message) {
    GattService service;
    int64_t result = serviceFromTavel(tavelMessageArgs(message), service);
    // Copied before service is handed to addService, so the answer names the ID the app chose,
    // whatever happens to the object there.
    uint64_t clientId = service.attributeId;
    if (result != 0) {
        platform::log::logError(peripheralLog(), "Failed to convert service to be added");
    } else if (leServices().gattServer->isBuiltinService(service.uuid) &&
               !permissions_.allowRestrictedServices) {
        platform::log::logError(
            peripheralLog(), "Session \"%{public}s\" is not entitled to publish built-in service %{public}s",
            sessionName().c_str(), service.uuid.toString().c_str());
        result = kTavelResultBuiltinService;
    } else {
        Session* s = boundSession();
        runOnLeQueue([&] { result = AppManager::instance()->addService(s, service); });
        if (result != 0)
            platform::log::logError(peripheralLog(), "Failed to add service with error %d",
                                    static_cast<int>(result));
    }
    Object d = Object::dictionary();
    d.set("kRKMsgArgAttributeID", Object::int64(static_cast<int64_t>(clientId)));
    d.set(kRKMsgArgResult, Object::int64(result));
    sendMessage(29, d);
}

void TavelLeSession::handleRemoveService(const Object& message) {
    int64_t id = 0;
    if (readMessageArgs(tavelMessageArgs(message), true, {tavelArg("kRKMsgArgAttributeID", readInt64, id)}) !=
        0)
        return;
    Session* s = boundSession();
    // No answer is sent, neither here nor for a message without an ID.
    runOnLeQueue([&] { AppManager::instance()->removeService(s, appAttributeId(id)); });
}

void TavelLeSession::handleRemoveAllServices(const Object&) {
    Session* s = boundSession();
    runOnLeQueue([&] { AppManager::instance()->removeAllServices(s); });
}

// Passes an app's answer to a remote central's read or write on to AppManager, matched by
// transaction ID. All four keys are required, but the data may be null, as when there is no value
// to return.
void TavelLeSession::handleRespondToRequest(const Object& message) {
    int64_t transaction = 0, id = 0, result = 0;
    TavelBytes data;
    if (readMessageArgs(
            tavelMessageArgs(message), true,
            {tavelArg("kRKMsgArgTransactionID", readInt64, transaction),
             tavelArg("kRKMsgArgAttributeID", readInt64, id), tavelArg("kRKMsgArgData", readDataOrNull, data),
             tavelArg("kRKMsgArgResult", readInt64, result)}) != 0)
        return;
    // An oversized answer is dropped with a log line and not shortened, so a central is not given
    // part of a value as if it were all of it.
    if (data && data->size() > kMaxAttributeValueLength) {
        platform::log::logError(
            peripheralLog(), "Ignoring a %zu-byte answer: attribute values hold at most 512", data->size());
        return;
    }
    Session* s = boundSession();
    std::vector<uint8_t> bytes = data.value_or(std::vector<uint8_t>{});
    runOnLeQueue([&] {
        // The result is cut to one byte, the size of an ATT error code; 0 stands for success.
        AppManager::instance()->respondToRequest(s, transaction, static_cast<uint8_t>(result & 0xFF), bytes,
                                                 appAttributeId(id));
    });
}

// Sends a new characteristic value to the listed centrals. The list must be present, but may be
// empty; it is passed on as it is, and AppManager decides what that means.
void TavelLeSession::handleUpdateValue(const Object& message) {
    std::vector<TavelUuid> centrals;
    int64_t id = 0;
    TavelBytes data;
    if (readMessageArgs(tavelMessageArgs(message), true,
                        {tavelArg("kRKMsgArgUUIDs", readUuidArray, centrals),
                         tavelArg("kRKMsgArgAttributeID", readInt64, id),
                         tavelArg("kRKMsgArgData", readDataOrNull, data)}) != 0)
        return;
    if (data && data->size() > kMaxAttributeValueLength) {
        platform::log::logError(
            peripheralLog(), "Ignoring a %zu-byte update: attribute values hold at most 512", data->size());
        return;
    }
    Session* s = boundSession();
    // Null data becomes an empty value, so updateValue gets a vector in either case.
    std::vector<uint8_t> bytes = data.value_or(std::vector<uint8_t>{});
    runOnLeQueue([&] { AppManager::instance()->updateValue(s, centrals, appAttributeId(id), bytes); });
}

// Answers on the message itself instead of sending a separate one, and needs neither a bound
// session nor the LE queue.
void TavelLeSession::handleSupportsMultipleAdvertising(const Object& message) {
    Object reply = platform::tavel::createReply(message);
    auto c = connection();
    if (reply.isNull() || !c) return;
    Object d = Object::dictionary();
    d.set("kRKMsgArgData", Object::boolean(multipleAdvertisingSupported()));
    reply.set(kRKMsgArgs, std::move(d));
    c->send(reply);
}
