/*
 * Pins down the GATT attribute objects on their own, without a cache or a connection. The text
 * tests compare whole dump lines, so padding and separators count as part of the format. The value
 * tests show that a descriptor of fixed length refuses a wrong length and keeps its old content.
 * The tree tests build a service with includes, characteristics and descriptors, clone it, and
 * destroy the source to prove that the copy stands alone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Server/gatt/GattAttribute.h"

namespace {

using namespace gatt;

BluetoothUUID u16(uint16_t v) {
    return BluetoothUUID::fromUInt16(v);
}

// The descriptor is created without a value and filled through setValue, so the bytes pass the
// length check of its type and valueValid reports the outcome.
std::unique_ptr<GattDescriptor> descriptor(uint16_t type, std::vector<uint8_t> bytes) {
    auto d = createDescriptor(0x0010, u16(type));
    d->setValue(bytes.data(), static_cast<uint16_t>(bytes.size()));
    return d;
}

// The one-line texts of the logs and state dumps.
TEST(GattAttributeText, EachClassPrintsItsOwnForm) {
    GattService named(0x0001, 0x0009, u16(0x180D));
    // 74565 is 0x12345, printed as ID 0x00012345. The second service sets no ID, and its line
    // leaves that part out.
    named.attributeId = 74565;
    GattService partly(0x0001, 0x0009, u16(0x180D), false);
    // One searched UUID without the flag for a full discovery is what turns "none" into "some".
    partly.searchedCharacteristicUuids.push_back(u16(0x2A37));
    // Properties 0x1A are 0x02 read, 0x08 write and 0x10 notify, printed from the lowest bit up.
    GattCharacteristic c(0x0002, 0x1A, 0x0003, u16(0x2A37));
    c.descriptorsDiscovered = true;
    const uint8_t bytes[] = {0x01, 0xAB};
    GattCharacteristicValue value(0x0003, ByteBuffer::create(bytes, 2));
    GattCharacteristicValue empty(0x0003, ByteBuffer());
    GattIncludedService inc(0x0004, 0x0020, 0x002F, u16(0x180F));
    GattDescriptor unknown(0x0011, u16(0x2A99), bytes, 2);

    const struct {
        const GattAttribute& attribute;
        const char* text;
    } cases[] = {
        {named,
         "0x0001 Primary Service      [ serviceUUID: 0x180D, endHandle: 0x0009, discoveredCharacteristics: "
         "none, "
         "ID: 0x00012345 ]"},
        {partly,
         "0x0001 Secondary Service    [ serviceUUID: 0x180D, endHandle: 0x0009, discoveredCharacteristics: "
         "some ]"},
        {c,
         "0x0002 Characteristic       [ valueUUID: 0x2A37, valueHandle: 0x0003, properties: read write "
         "notify, "
         "discoveredDescriptors: all ]"},
        {value, "0x0003 Characteristic Value [ 01 AB ]"},
        {empty, "0x0003 Characteristic Value [ NULL ]"},
        {inc, "0x0004 Included Service     [ serviceUUID: 0x180F, handleRange: 0x0020 - 0x002F ]"},
        // An unnamed type shows its UUID, padded like a name.
        {unknown, "0x0011 0x2A99               [ 01 AB ]"},
    };
    for (const auto& k : cases) EXPECT_EQ(gattAttributeTypeName(k.attribute), k.text);
}

// Multi-byte fields are little endian: the unit bytes 0x27 0x00 print as 0x27 and the description
// bytes 0x00 0x01 as 0x100. Names of set bits are joined with no separator, a set bit without a
// name prints nothing, and the signed exponent is shown as its raw byte, 0xFE.
TEST(GattAttributeText, DescriptorValuesPrintTheirMeaning) {
    const struct {
        uint16_t type;
        std::vector<uint8_t> bytes;
        const char* printed;
    } cases[] = {
        {0x2902, {0, 0}, "none"},
        {0x2902, {1, 0}, "notification"},
        {0x2902, {3, 0}, "notificationindication"},
        {0x2903, {1, 0}, "broadcast"},
        {0x2903, {2, 0}, ""},
        {0x2900, {0, 0}, "none"},
        {0x2900, {3, 0}, "reliable-writewriteable-auxiliaries"},
        {0x2901, {'H', 'R'}, "\"HR\""},
        {0x2901, {}, "\"\""},
        {0x2904,
         {0x0E, 0xFE, 0x27, 0x00, 0x01, 0x00, 0x01},
         "format: 0xE, exponent: 0xFE, unit: 0x27, namespace: 0x1, description: 0x100"},
    };
    for (const auto& k : cases) {
        auto d = descriptor(k.type, k.bytes);
        EXPECT_EQ(d->print(), k.printed) << std::hex << k.type;
        EXPECT_TRUE(d->valueValid);
    }
    // A value without printable bits leaves the brackets with just their two spaces, and the line
    // is still well formed.
    EXPECT_EQ(gattAttributeTypeName(*descriptor(0x2903, {2, 0})), "0x0010 Server Configuration [  ]");
}

// After a refused write print still shows the earlier value, so only valueValid reveals the
// refusal.
TEST(GattAttributeValues, FixedLengthDescriptorsRejectOtherLengthsAndKeepTheirValue) {
    auto format = descriptor(0x2904, {1, 2, 3, 0, 4, 5, 0});
    const std::string before = format->print();
    // A presentation format is exactly seven bytes: one fewer, one more and none at all are
    // refused alike.
    for (size_t n : {6u, 8u, 0u}) {
        std::vector<uint8_t> b(n, 0x77);
        format->setValue(b.data(), static_cast<uint16_t>(n));
        EXPECT_FALSE(format->valueValid) << n;
        EXPECT_EQ(format->print(), before);
    }
    auto ccc = descriptor(0x2902, {1, 0});
    // Cut to two bytes this would read as 2, indication. The write is refused whole instead of
    // being shortened.
    const uint8_t three[] = {2, 0, 0};
    ccc->setValue(three, 3);
    EXPECT_FALSE(ccc->valueValid);
    EXPECT_EQ(ccc->print(), "notification");
    // The stack serves a 16-bit number from the entry itself.
    EXPECT_EQ(ccc->record->value.extendedProperties, 1);
}

TEST(GattAttributeTree, ACloneSharesNoObjectButTheValueBuffers) {
    auto s = std::make_unique<GattService>(0x0010, 0x0020, u16(0x180D));
    s->attributeId = 7;
    s->allCharacteristicsDiscovered = true;
    auto self = std::make_unique<GattIncludedService>(0x0011, 0x0010, 0x0020, u16(0x180D));
    GattService other(0x0030, 0x0040, u16(0x180F));
    auto elsewhere = std::make_unique<GattIncludedService>(0x0012, 0x0030, 0x0040, u16(0x180F));
    // includedService does not own its target. One include points back at the service that holds
    // it, the other at a service outside the tree, and cloning has to treat the two differently.
    self->includedService = s.get();
    elsewhere->includedService = &other;
    s->includedServices.push_back(std::move(self));
    s->includedServices.push_back(std::move(elsewhere));
    auto c = std::make_unique<GattCharacteristic>(0x0013, 0x12, 0x0014, u16(0x2A37));
    const uint8_t v[] = {9, 8};
    const ByteBuffer buffer = ByteBuffer::create(v, 2);
    c->value = std::make_unique<GattCharacteristicValue>(0x0014, buffer);
    const uint8_t name[] = {'a', 'b'};
    c->appendDescriptor(createDescriptor(0x0015, u16(0x2901), name, 2));
    c->appendDescriptor(createDescriptor(0x0016, u16(0x2A99), v, 2));
    s->appendCharacteristic(std::move(c));
    // Taken once the source tree holds its reference, so any later difference is due to the clone.
    // The descriptors were built from the raw array and do not count here.
    const int32_t count = buffer.retainCount();

    auto copy = s->cloneService();
    ASSERT_NE(copy.get(), s.get());
    EXPECT_EQ(copy->attributeId, 7u);
    EXPECT_TRUE(copy->allCharacteristicsDiscovered);
    EXPECT_EQ(gattAttributeTypeName(*copy), gattAttributeTypeName(*s));
    // If the clone kept the old pointer, it would dangle once the source is destroyed below.
    EXPECT_EQ(copy->includedServices[0]->includedService, copy.get())
        << "an include of itself follows the copy";
    EXPECT_EQ(copy->includedServices[1]->includedService, &other);
    const GattCharacteristic& cc = *copy->characteristics.at(0);
    ASSERT_NE(&cc, s->characteristics[0].get());
    ASSERT_TRUE(cc.value);
    EXPECT_NE(cc.value.get(), s->characteristics[0]->value.get());
    EXPECT_EQ(cc.value->value(), buffer);
    // Exactly one more reference: the cloned value shares the block of bytes instead of
    // duplicating it.
    EXPECT_EQ(buffer.retainCount(), count + 1);
    ASSERT_EQ(cc.descriptors.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const GattDescriptor& d = *cc.descriptors[i];
        EXPECT_NE(&d, s->characteristics[0]->descriptors[i].get());
        EXPECT_EQ(d.print(), s->characteristics[0]->descriptors[i]->print());
        // The entry the stack would serve reads the copy's own bytes.
        EXPECT_EQ(d.record->value.bytes.data, d.bytes().data());
    }
    s.reset();
    // The reference of the source is gone and that of the copy remains, which gives the same count
    // as before cloning.
    EXPECT_EQ(buffer.retainCount(), count);
    EXPECT_EQ(cc.descriptors[0]->print(), "\"ab\"") << "the copy outlives its source";
}

TEST(GattAttributeTree, RemovingADescriptorTouchesOnlyItsOwnCharacteristic) {
    GattCharacteristic a(0x0002, 0x10, 0x0003, u16(0x2A37)), b(0x0005, 0x10, 0x0006, u16(0x2A38));
    a.appendDescriptor(createDescriptor(0x0004, u16(0x2902)));
    b.appendDescriptor(createDescriptor(0x0007, u16(0x2902)));
    b.appendDescriptor(createDescriptor(0x0008, u16(0x2901)));
    // The descriptor belongs to b, so asking a to remove it must change neither list, although a
    // holds one of the same type.
    a.removeDescriptor(b.descriptors[0].get());
    EXPECT_EQ(a.descriptors.size(), 1u);
    EXPECT_EQ(b.descriptors.size(), 2u);
    b.removeDescriptor(b.descriptors[0].get());
    ASSERT_EQ(b.descriptors.size(), 1u);
    // The survivor moves to the front, so indexes into descriptors do not stay valid across a
    // removal.
    EXPECT_EQ(b.descriptors[0]->handle(), 0x0008);
}

}  // namespace
