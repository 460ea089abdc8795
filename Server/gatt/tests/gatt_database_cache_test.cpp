/*
 * Feeds made-up discovery results into GattDatabaseCache and checks what later lookups can answer
 * from them. The getters for services, characteristics, includes and descriptors return true when
 * the cache cannot answer and discovery is still needed, and false on a hit, even one with an
 * empty result. Behind them lie a tree of services and an index from handle to object, and the
 * tests watch both stay in step as attributes are added, replaced and invalidated. Services have
 * to be cached before what lies under them, since children without a parent are dropped.
 */
#include <gtest/gtest.h>

#include "Server/gatt/GattDatabaseCache.h"

namespace {

using namespace gatt;
using Attributes = GattDatabaseCache::Attributes;

BluetoothUUID u16(uint16_t v) {
    return BluetoothUUID::fromUInt16(v);
}

std::unique_ptr<GattAttribute> service(uint16_t start, uint16_t end, uint16_t uuid) {
    return std::make_unique<GattService>(start, end, u16(uuid));
}
// The value handle is always the next one, and the default properties 0x12 are read (0x02) and
// notify (0x10).
std::unique_ptr<GattAttribute> characteristic(uint16_t handle, uint16_t uuid, uint8_t properties = 0x12) {
    return std::make_unique<GattCharacteristic>(handle, properties, static_cast<uint16_t>(handle + 1),
                                                u16(uuid));
}
// The elements are move-only, which rules out a braced initializer list, so the pack is taken by
// value and moved in one by one, in argument order.
template <class... T>
Attributes list(T... a) {
    Attributes out;
    (out.push_back(std::move(a)), ...);
    return out;
}
// Keeps the order of the list, so comparisons against it check order as well as content.
std::vector<uint16_t> handles(const Attributes& a) {
    std::vector<uint16_t> out;
    for (const auto& x : a) out.push_back(x->handle());
    return out;
}

// A device with a heart-rate service (0x0010-0x0018: measurement 0x0011/0x0012 with a
// configuration descriptor at 0x0013, location 0x0014/0x0015) and a battery service
// (0x0020-0x0023: level 0x0021/0x0022).
class GattDatabaseCacheTest : public ::testing::Test {
  protected:
    // Only part of that device is cached here: both services, and the characteristics of the
    // first. Values, descriptors and the battery level are left out, so each test starts from
    // known gaps and adds what it needs.
    void SetUp() override {
        cache = GattDatabaseCacheRef::create();
        cache->addPrimaryServices(std::nullopt,
                                  list(service(0x10, 0x18, 0x180D), service(0x20, 0x23, 0x180F)));
        cache->addCharacteristics(
            std::nullopt, list(characteristic(0x11, 0x2A37), characteristic(0x14, 0x2A38)), 0x10, 0x18);
    }
    // Gives null both for an unindexed handle and for one held by another kind of attribute, which
    // keeps the cast valid. It looks the handle up anew each time because cached objects can be
    // replaced between calls.
    GattCharacteristic* characteristicAt(uint16_t h) {
        GattAttribute* a = cache->getAttribute(h);
        return a && a->isType(kCharacteristicType) ? static_cast<GattCharacteristic*>(a) : nullptr;
    }
    GattDatabaseCacheRef cache;
};

TEST_F(GattDatabaseCacheTest, PrimaryServiceLookupsHitOnlyWhatWasDiscovered) {
    auto fresh = GattDatabaseCacheRef::create();
    Attributes out;
    EXPECT_TRUE(fresh->getPrimaryServices(std::nullopt, out));
    EXPECT_TRUE(fresh->getPrimaryServices(u16(0x180D), out));
    // A by-UUID search that found nothing is still remembered: the device has no such service.
    fresh->addPrimaryServices(u16(0x1812), {});
    // A hit with nothing in it: the answer "no such service" comes from the cache.
    EXPECT_FALSE(fresh->getPrimaryServices(u16(0x1812), out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(fresh->getPrimaryServices(std::nullopt, out)) << "a filtered search is no full discovery";

    // After a full discovery every filter hits.
    EXPECT_FALSE(cache->getPrimaryServices(std::nullopt, out));
    EXPECT_EQ(handles(out), (std::vector<uint16_t>{0x10, 0x20}));
    out.clear();
    EXPECT_FALSE(cache->getPrimaryServices(u16(0x180F), out));
    EXPECT_EQ(handles(out), std::vector<uint16_t>{0x20});
    out.clear();
    // This UUID was never searched for by itself, but the full list is known, so its absence is an
    // answer too.
    EXPECT_FALSE(cache->getPrimaryServices(u16(0x1812), out));
    EXPECT_TRUE(out.empty());
    // What comes out is a copy.
    EXPECT_FALSE(cache->getPrimaryServices(u16(0x180F), out));
    EXPECT_NE(out[0].get(), cache->getAttribute(0x20));
}

TEST_F(GattDatabaseCacheTest, CharacteristicLookupsFollowTheServicesFlags) {
    Attributes out;
    EXPECT_FALSE(cache->getCharacteristics(std::nullopt, 0x10, 0x18, out));
    EXPECT_EQ(handles(out), (std::vector<uint16_t>{0x11, 0x14}));
    out.clear();
    EXPECT_FALSE(cache->getCharacteristics(u16(0x2A38), 0x10, 0x18, out));
    EXPECT_EQ(handles(out), std::vector<uint16_t>{0x14});
    // The range has to match a service exactly. 0x0010-0x0017 lies wholly inside the cached
    // service and still misses.
    EXPECT_TRUE(cache->getCharacteristics(std::nullopt, 0x10, 0x17, out)) << "no service spans that range";
    // A by-UUID discovery makes only that UUID a hit.
    cache->addCharacteristics(u16(0x2A19), list(characteristic(0x21, 0x2A19)), 0x20, 0x23);
    out.clear();
    EXPECT_FALSE(cache->getCharacteristics(u16(0x2A19), 0x20, 0x23, out));
    EXPECT_EQ(handles(out), std::vector<uint16_t>{0x21});
    // One characteristic is cached in this service, but the list may be incomplete, so a lookup
    // without a filter has to miss.
    EXPECT_TRUE(cache->getCharacteristics(std::nullopt, 0x20, 0x23, out));
    EXPECT_EQ(gattAttributeTypeName(*cache->getAttribute(0x20)).find("discoveredCharacteristics: some") !=
                  std::string::npos,
              true);

    // A characteristic runs up to the handle before the next declaration: 0x0014 - 1 = 0x0013. A
    // handle with no characteristic gives 0.
    EXPECT_EQ(cache->characteristicRangeEnd(0x11), 0x13);
    EXPECT_EQ(cache->characteristicRangeEnd(0x14), 0x18) << "the last characteristic ends with its service";
    EXPECT_EQ(cache->characteristicRangeEnd(0x30), 0);
    EXPECT_EQ(cache->findAttribute(u16(0x180D), u16(0x2A38)), cache->getAttribute(0x14));
    // An empty characteristic UUID asks for the service itself.
    EXPECT_EQ(cache->findAttribute(u16(0x180D), BluetoothUUID{}), cache->getAttribute(0x10));
    EXPECT_EQ(cache->findAttribute(u16(0x180F), u16(0x2A38)), nullptr);
    // The end handle is inclusive, so 0x0018 still belongs to the service, while 0x0019 falls in
    // the gap before 0x0020.
    EXPECT_EQ(cache->serviceUuidForHandle(0x18), u16(0x180D));
    EXPECT_TRUE(cache->serviceUuidForHandle(0x19).isEmpty());
}

TEST_F(GattDatabaseCacheTest, AChangedServiceReplacesItsTreeAndAnEqualOneKeepsIt) {
    GattAttribute* before = cache->getAttribute(0x10);
    // The battery service is missing from this list and yet stays cached, as the count of two
    // below shows: adding merges and does not remove what is absent.
    cache->addPrimaryServices(std::nullopt, list(service(0x10, 0x18, 0x180D)));
    EXPECT_EQ(cache->getAttribute(0x10), before) << "an identical service leaves the cached objects";
    EXPECT_NE(characteristicAt(0x11), nullptr);

    // One handle more at the end makes it a different service. The old object is dropped with its
    // characteristics, so the pointer in before must not be used from here on.
    cache->addPrimaryServices(std::nullopt, list(service(0x10, 0x19, 0x180D)));
    EXPECT_EQ(cache->serviceCount(), 2u);
    EXPECT_EQ(characteristicAt(0x11), nullptr) << "the characteristics went with the old service";
    Attributes out;
    // The discovery flag went with the old service, so the new one has to be searched again.
    EXPECT_TRUE(cache->getCharacteristics(std::nullopt, 0x10, 0x19, out));
}

// The parent is found by going down from the handle of the descriptor: 0x0013, then 0x0012 with no
// entry, then the characteristic at 0x0011.
TEST_F(GattDatabaseCacheTest, DescriptorsFindTheirCharacteristicAcrossOneUnreadValue) {
    // 0x0012 (the value) was never read: one gap is bridged.
    const uint8_t on[] = {1, 0};
    cache->addDescriptors(list(createDescriptor(0x13, u16(0x2902), on, 2)), 0x13);
    ASSERT_EQ(characteristicAt(0x11)->descriptors.size(), 1u);
    EXPECT_TRUE(characteristicAt(0x11)->descriptorsDiscovered);
    Attributes out;
    EXPECT_FALSE(cache->getDescriptors(0x13, out));
    EXPECT_EQ(handles(out), std::vector<uint16_t>{0x13});
    // 0x0016 is the first handle a descriptor of 0x0014 could have, after its value at 0x0015.
    // Discovery for one characteristic says nothing about its neighbour.
    EXPECT_TRUE(cache->getDescriptors(0x16, out)) << "not discovered for 0x0014";

    // Two unindexed handles below a descriptor are not bridged.
    cache->addDescriptor(*createDescriptor(0x17, u16(0x2901)));
    // Going down from 0x0017, both 0x0016 and 0x0015 are without entries, so the search ends
    // before 0x0014 and the descriptor is dropped without an error.
    EXPECT_EQ(cache->getAttribute(0x17), nullptr);
    EXPECT_TRUE(characteristicAt(0x14)->descriptors.empty());

    // A descriptor at a known handle is replaced, also by one of another type.
    cache->addDescriptor(*createDescriptor(0x13, u16(0x2901)));
    // The size stays at one, so the old descriptor was taken out of the tree as well as out of the
    // index.
    ASSERT_EQ(characteristicAt(0x11)->descriptors.size(), 1u);
    EXPECT_TRUE(cache->getAttribute(0x13)->isType(kUserDescriptionType));
}

TEST_F(GattDatabaseCacheTest, ValuesAreStoredOnlyUnderACachedCharacteristic) {
    const uint8_t v[] = {0x42};
    // The value at 0x0012 is attached to the characteristic declared one handle below it.
    cache->addValue(GattCharacteristicValue(0x12, ByteBuffer::create(v, 1)), true);
    GattAttribute* value = cache->getAttribute(0x12);
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(value->isCharacteristicValue());
    auto copy = cache->cloneValueOrDescriptor(0x12);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->print(), "42");
    EXPECT_EQ(cache->cloneValueOrDescriptor(0x11), nullptr) << "a declaration";
    // A length of zero gives an empty buffer, not a null one, so the value then prints as nothing
    // instead of "NULL".
    EXPECT_TRUE(cache->replaceValue(0x12, ByteBuffer::create(v, 0)));
    EXPECT_EQ(cache->getAttribute(0x12)->print(), "");
    // A declaration has no value to replace, and the call reports that by returning false.
    EXPECT_FALSE(cache->replaceValue(0x11, ByteBuffer()));

    const size_t indexed = cache->indexSize();
    // 0x0022 lies inside a cached service whose characteristic is unknown, and 0x0040 lies outside
    // every service. Neither may leave an entry in the index.
    cache->addValue(GattCharacteristicValue(0x22, ByteBuffer::create(v, 1)), true);
    cache->addValue(GattCharacteristicValue(0x40, ByteBuffer::create(v, 1)), true);
    EXPECT_EQ(cache->indexSize(), indexed) << "no parent characteristic, nothing stored";
}

// A characteristic whose declared value handle is not declaration + 1: its value is indexed at
// declaration + 1, and removing it must take that entry, or the index keeps a freed object.
TEST_F(GattDatabaseCacheTest, RemovalErasesTheIndexEntriesOfWhatWasIndexed) {
    // The declared value handle is 0x0023, but the value is stored at 0x0022. Erasing by the
    // declared handle would leave the entry at 0x0022 behind.
    cache->addCharacteristics(
        std::nullopt, list(std::make_unique<GattCharacteristic>(0x21, 0x02, 0x23, u16(0x2A19))), 0x20, 0x23);
    const uint8_t v[] = {7};
    cache->addValue(GattCharacteristicValue(0x22, ByteBuffer::create(v, 1)), true);
    ASSERT_NE(cache->getAttribute(0x22), nullptr);
    // The range covers just the first handle, yet the whole service 0x0020-0x0023 goes, because
    // any overlap is enough.
    cache->invalidate(0x20, 0x20);
    EXPECT_EQ(cache->getAttribute(0x22), nullptr);
    EXPECT_EQ(cache->getAttribute(0x21), nullptr);
    EXPECT_EQ(cache->serviceCount(), 1u);
    EXPECT_NE(cache->getAttribute(0x10), nullptr) << "only overlapping services go";
    Attributes out;
    EXPECT_TRUE(cache->getPrimaryServices(std::nullopt, out)) << "the primary discovery is forgotten";
    EXPECT_FALSE(cache->getCharacteristics(std::nullopt, 0x10, 0x18, out))
        << "other services keep their flags";
    // An empty index after removing everything proves that no entry outlived its object.
    cache->invalidate(0x0001, 0xFFFF);
    EXPECT_EQ(cache->indexSize(), 0u);
}

TEST_F(GattDatabaseCacheTest, AnIncludeOfAnUndiscoveredServiceAddsASecondaryService) {
    // No service is cached at 0x0030-0x0033, so the include itself supplies the range and UUID of
    // the new secondary service.
    cache->addIncludedServices(list(std::make_unique<GattIncludedService>(0x15, 0x30, 0x33, u16(0x1234))),
                               0x10, 0x18);
    Attributes out;
    EXPECT_FALSE(cache->getIncludedServices(0x10, 0x18, out));
    EXPECT_EQ(handles(out), std::vector<uint16_t>{0x15});
    GattAttribute* secondary = cache->getAttribute(0x30);
    ASSERT_NE(secondary, nullptr);
    EXPECT_TRUE(secondary->isType(kSecondaryServiceType));
    EXPECT_EQ(static_cast<GattService*>(secondary)->endHandle(), 0x33);
    // The search is remembered for each service: a hit for 0x0010-0x0018 does not make the battery
    // service one.
    EXPECT_TRUE(cache->getIncludedServices(0x20, 0x23, out)) << "not searched there";
    // An include without a parent service is dropped.
    cache->addIncludedServices(list(std::make_unique<GattIncludedService>(0x50, 0x20, 0x23, u16(0x180F))),
                               0x50, 0x50);
    EXPECT_EQ(cache->getAttribute(0x50), nullptr);
}

// An attribute arriving at a handle another kind already holds: the entry is given up rather
// than left pointing at either object.
TEST_F(GattDatabaseCacheTest, AHandleClaimedByTwoKindsIsUnindexed) {
    // With the value unread, 0x0012 is free, and the descriptor is indexed there under the
    // characteristic at 0x0011.
    cache->addDescriptor(*createDescriptor(0x12, u16(0x2902)));
    ASSERT_NE(cache->getAttribute(0x12), nullptr);
    cache->addCharacteristics(std::nullopt, list(characteristic(0x12, 0x2A99)), 0x10, 0x18);
    // Null makes callers treat the handle as unknown, whichever of the two kinds they expected.
    EXPECT_EQ(cache->getAttribute(0x12), nullptr);
    // A later invalidation frees both without touching a stale entry.
    cache->invalidate(0x10, 0x18);
    EXPECT_EQ(cache->serviceCount(), 1u);
}

TEST_F(GattDatabaseCacheTest, CloneAllAndContains) {
    Attributes all;
    cache->cloneAllServices(all);
    ASSERT_EQ(all.size(), 2u);
    // The clones bring their children along: the characteristics at 0x0011 and 0x0014.
    EXPECT_EQ(static_cast<GattService&>(*all[0]).characteristics.size(), 2u);
    EXPECT_TRUE(cache->containsAnyService({u16(0x1812), u16(0x180F)}));
    // One match in the list is enough for a hit, and a list without any match gives false.
    EXPECT_FALSE(cache->containsAnyService({u16(0x1812)}));
    // A 16-bit UUID equals its 128-bit form.
    const uint8_t full[16] = {0x00, 0x00, 0x18, 0x0F, 0x00, 0x00, 0x10, 0x00,
                              0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    // The two forms differ in length, so equality has to bring them to a common width; comparing
    // raw bytes would miss the battery service.
    EXPECT_TRUE(cache->containsAnyService({BluetoothUUID::fromBytes(full, 16)}));
}

}  // namespace
