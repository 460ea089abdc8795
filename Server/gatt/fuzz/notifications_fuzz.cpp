// What a connected peer can send unasked: notifications and indications of any handle with any
// value, among them Service Changed ranges, reaching the gateway's intake as the stack hands
// them over. The device's cache holds a GATT service with Service Changed (value 0x0003) and two
// services with characteristics, values and descriptors, with sessions subscribed, so values
// land on values, descriptors, declarations and unknown handles, and ranges invalidate parts of
// the tree between them. Input: records of handle (2 bytes, little endian), length (1 byte) and
// that many value bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/gatt/GattGateway.h"

namespace {

const LeDeviceId kDevice = {0xD0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
const LeDeviceAddress kAddress = {0, {0, 1, 2, 3, 4, 5}};

struct OneLink : LeConnectionManagerApi {
    std::optional<LeDeviceId> deviceForAddress(const LeDeviceAddress& a) override {
        if (a == kAddress) return kDevice;
        return std::nullopt;
    }
};

BluetoothUUID u16(uint16_t v) {
    return BluetoothUUID::fromUInt16(v);
}

void fill(GattDatabaseCache& c) {
    GattDatabaseCache::Attributes services;
    services.push_back(std::make_unique<gatt::GattService>(0x01, 0x05, u16(0x1801)));
    services.push_back(std::make_unique<gatt::GattService>(0x10, 0x20, u16(0x180D)));
    services.push_back(std::make_unique<gatt::GattService>(0x30, 0x40, u16(0x180F)));
    c.addPrimaryServices(std::nullopt, services);
    const struct {
        uint16_t start, end, declaration, uuid;
    } characteristics[] = {{0x01, 0x05, 0x02, 0x2A05}, {0x10, 0x20, 0x11, 0x2A37}, {0x10, 0x20, 0x14, 0x2A38},
                           {0x30, 0x40, 0x31, 0x2A19}};
    for (const auto& k : characteristics) {
        GattDatabaseCache::Attributes found;
        found.push_back(std::make_unique<gatt::GattCharacteristic>(k.declaration, 0x32, k.declaration + 1, u16(k.uuid)));
        c.addCharacteristics(std::nullopt, found, k.start, k.end);
        const uint8_t v[] = {1, 0};
        c.addValue(gatt::GattCharacteristicValue(k.declaration + 1, ByteBuffer::create(v, 2)), true);
        c.addDescriptor(*gatt::createDescriptor(k.declaration + 2, u16(0x2902), v, 2));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static OneLink link;
    installLeConnectionManager(&link);
    static Session one("one"), two("two");
    GattGateway* g = GattGateway::instance();
    lowEnergyQueue().sync([&] {
        g->deviceConnected(kDevice);
        fill(*g->databaseCache(kDevice, true).get());
        for (uint16_t h : {0x02, 0x11, 0x14, 0x31}) g->setNotifyValue(&one, kDevice, h, true, nullptr);
        g->setNotifyValue(&two, kDevice, 0x11, true, nullptr);
        size_t at = 0;
        while (at + 3 <= size) {
            const uint16_t handle = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
            const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
            const std::vector<uint8_t> value(data + at + 3, data + at + 3 + length);
            at += 3 + length;
            g->valueReceived(kAddress, handle, value);
        }
        g->deviceDisconnected(kDevice, 0);
        g->clearDatabaseCache(kDevice);
    });
    return 0;
}
