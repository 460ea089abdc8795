#include <gtest/gtest.h>

#include <cstring>

#include "Server/managers/DeviceAddress.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/tests/DeviceFixture.h"

namespace {

const OI_UUID128 kBase1101 = {0x00001101,
                              {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
const OI_UUID128 kVendorUuid = {0x8E771303,
                                {0x4E, 0x2A, 0x11, 0xE5, 0xA2, 0xC0, 0x00, 0x02, 0xA5, 0xD5, 0xC5, 0x1B}};

using Attributes = std::map<uint16_t, OI_DATAELEM>;

// A PnP Information record with the attributes given.
void setDeviceIdRecord(Device* d, const Attributes& extra) {
    Attributes a = {{0x0000, OI_ELEMENT_UINT32(0x10001)}};
    for (const auto& kv : extra) a[kv.first] = kv.second;
    d->setSdpAttributes(OI_ELEMENT_UUID16(0x1200), a);
}

class DeviceTest : public DeviceFixture {};

TEST_F(DeviceTest, TypeWorkaroundAndFeatures) {
    Device* d = device();
    struct Case {
        uint32_t product;
        uint32_t type;
        bool feature12;
    } cases[] = {
        {0x2002, 20, true}, {0x2005, 20, true}, {0x2009, 20, true}, {0x2001, 0, false}, {0x200A, 0, false}};
    for (const Case& c : cases) {
        d->setDeviceId(1, 76, c.product, 1);
        EXPECT_EQ(d->getDeviceType(), c.type) << std::hex << c.product;
        EXPECT_EQ(d->supportsZelkoFeature(12), c.feature12);
    }
    d->setDeviceId(1, 76, 0x2005, 1);
    EXPECT_EQ(d->setZelkoFeature(14, true), 1);  // no features known yet
    EXPECT_FALSE(d->supportsZelkoFeature(0));
    d->setZelkoFeatures(0x20 | 0x1);
    EXPECT_TRUE(d->supportsZelkoFeature(0));
    EXPECT_TRUE(d->supportsZelkoFeature(5));
    EXPECT_TRUE(d->supportsZelkoFeature(6));  // bit 5 answers feature 6 too
    d->setZelkoFeatures(0x40);
    EXPECT_FALSE(d->supportsZelkoFeature(6));  // bit 6 itself is never read
    EXPECT_TRUE(d->supportsZelkoFeature(12));  // the Device ID rule even with features known
    EXPECT_FALSE(d->supportsZelkoFeature(15));
    EXPECT_EQ(d->setZelkoFeature(3, true), 2);
    EXPECT_EQ(d->setZelkoFeature(14, true), 0);
    EXPECT_TRUE(d->supportsZelkoFeature(14));
    d->setDeviceType(16, PropertyTime::now());
    EXPECT_EQ(d->getDeviceType(), 16u);
}

TEST_F(DeviceTest, EnhancedDoubleTapUpgradeCopiesTheActionToBothBuds) {
    Device* d = device();
    d->setDeviceId(1, 76, 0x2002, 1);
    d->setZelkoFeatures(0);
    d->setDoubleTapAction(0x03);
    d->setZelkoFeatures(0x4000);
    EXPECT_EQ(d->getDoubleTapAction(), 0x0303u);
    // Only the first time the bit appears.
    d->setZelkoFeatures(0x4000);
    EXPECT_EQ(d->getDoubleTapAction(), 0x0303u);
}

TEST_F(DeviceTest, ServiceSupportRules) {
    Device* d = device();
    EXPECT_TRUE(d->isServiceSupportUnset());
    EXPECT_EQ(d->getServiceSupport(0x10), kServiceSupportUnknown);
    PropertyTime t1{5, 1}, t2{6, 2};
    d->setServiceSupport(0x40000, kServiceSupportLikely, t1);
    EXPECT_FALSE(d->isServiceSupportUnset());
    d->setServiceSupport(0x40000, kServiceSupportUnknown, t2);
    EXPECT_EQ(d->getServiceSupport(0x40000), kServiceSupportLikely);
    EXPECT_EQ(d->getKnownPropertyMask() & 4, 4u);
    d->setServiceSupport(0x10, kServiceSupportLikely, t1);
    d->setServiceSupport(0x10, kServiceSupportUnknown, t2);
    EXPECT_EQ(d->getServiceSupport(0x10), kServiceSupportUnknown);
    d->reset();
    EXPECT_TRUE(d->isServiceSupportUnset());
    EXPECT_EQ(d->getServiceSupport(0x40000), kServiceSupportUnknown);
}

TEST_F(DeviceTest, SmallRules) {
    Device* d = device();
    EXPECT_EQ(d->getSyncGroupIds(), std::vector<int32_t>{-1});
    EXPECT_EQ(d->getSyncGroupId(5), -1);
    EXPECT_TRUE(d->getSyncRecents());
    EXPECT_TRUE(d->getSyncFavorites());
    EXPECT_EQ(d->getPhonebookOption(), 4);
    EXPECT_EQ(d->getDoubleTapAction(), 0xFFFFu);
    EXPECT_TRUE(d->getInEarDetection());

    d->setColorInfo(0);
    uint32_t stored = 0;
    EXPECT_EQ(settings->getColorInfo(d, stored), 1);  // nothing written
    d->setColorInfo(7);
    EXPECT_EQ(settings->getColorInfo(d, stored), 0);
    EXPECT_EQ(stored, 7u);

    int level = 0;
    EXPECT_EQ(d->getBatteryLevel(level), 602);
    d->setBatteryCharging(true);  // no source yet: nothing
    EXPECT_EQ(d->getBatteryLevel(level), 602);
    d->setBatteryLevel(40);
    EXPECT_EQ(d->getBatteryLevel(level), 0);
    EXPECT_EQ(level, 40);
    d->removeBatteryPowerSource();
    EXPECT_EQ(d->getBatteryLevel(level), 602);

    bool authenticated = false;
    uint8_t category = 0;
    EXPECT_FALSE(d->getHIDAuthentication(authenticated, category));
    d->setHIDAuthentication(true, 3);
    EXPECT_TRUE(d->getHIDAuthentication(authenticated, category));
    EXPECT_EQ(category, 3);
}

TEST_F(DeviceTest, CarKitNames) {
    struct Case {
        const char* name;
        bool bmw, workaround;
        uint32_t limit;  // 0: none
    } cases[] = {{"BMW 12345", true, false, 33},
                 {"Audi MMI", false, true, 0},
                 {"bluetouch car", false, true, 25},
                 {"Volvo", false, false, 0},
                 {"", false, false, 0}};
    Device* d = device();
    for (const Case& c : cases) {
        d->setName(c.name, PropertyTime::now());
        EXPECT_EQ(d->isBMW(), c.bmw) << c.name;
        EXPECT_EQ(d->hasCarKitNameWorkaround(), c.workaround) << c.name;
        uint32_t limit = 0;
        EXPECT_EQ(d->getCarKitNameLimit(limit), c.limit != 0) << c.name;
        if (c.limit) {
            EXPECT_EQ(limit, c.limit);
        }
    }
}

struct ChangeCounter : DeviceEventListener {
    int changes = 0;
    void deviceChanged(Device*) override { ++changes; }
};

TEST_F(DeviceTest, NamesAndTheirNotifications) {
    Device* d = device();
    ChangeCounter counter;
    manager->addDeviceListener(&counter);
    d->setName("Head\xFFphones", PropertyTime{1, 0});
    EXPECT_EQ(d->getName(), "Headphones");  // invalid UTF-8 dropped
    EXPECT_EQ(counter.changes, 1);
    d->setName("Headphones", PropertyTime{2, 0});  // same text: only the stamp
    EXPECT_EQ(counter.changes, 1);
    d->setUserDefinedName("Mine");
    EXPECT_EQ(counter.changes, 2);
    EXPECT_EQ(d->getName(), "Mine");
    d->setUserDefinedName("Mine");
    EXPECT_EQ(counter.changes, 2);
    EXPECT_EQ(d->description(), "00:1A:7D:DA:71:13 \"Mine\"");
    manager->removeDeviceListener(&counter);
}

TEST_F(DeviceTest, ResetKeepsTheDefaultNameTextButNotItsStamp) {
    Device* d = device();
    paired().push_back(d);
    d->setDefaultName("Headset", PropertyTime::now());
    d->setClassOfDevice(0x240404, PropertyTime::now());
    d->reset();
    EXPECT_EQ(d->getDefaultName(), "Headset");
    EXPECT_EQ(d->getKnownPropertyMask() & 2, 0u);
    uint32_t cod = 0;
    EXPECT_FALSE(d->getClassOfDevice(cod));
    // Saved again: the default name text is written because it is not empty.
    settings->removeDevice(d);
    d->saveSettings();
    std::string stored;
    EXPECT_EQ(settings->getDefaultName(d, stored), 0);
    EXPECT_EQ(stored, "Headset");
    EXPECT_EQ(settings->getName(d, stored), 1);
}

// ---- SDP cache -----------------------------------------------------------------------

TEST_F(DeviceTest, SdpRecordsAreReplacedAcrossUuidWidths) {
    Device* d = device();
    d->setSdpAttributes(OI_ELEMENT_UUID128(&kBase1101), {{0x0100, OI_ELEMENT_TEXT("old", 3)}});
    d->setSdpAttributes(OI_ELEMENT_UUID16(0x1101), {{0x0100, OI_ELEMENT_TEXT("new", 3)}});
    SdpRecordSet records = d->copySdpRecords();
    ASSERT_EQ(records.records.size(), 1u);
    std::vector<OI_DATAELEM> v;
    ASSERT_TRUE(d->getSdpAttribute(OI_ELEMENT_UUID32(0x1101), 0x0100, v));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(std::string(v[0].value.text, v[0].size), "new");
    for (auto& e : v) freeSdpDataElement(&e);

    // An attribute that is an empty sequence is not kept; a nil value is found but adds nothing.
    const OI_DATAELEM one[] = {OI_ELEMENT_UINT8(1)};
    d->setSdpAttributes(OI_ELEMENT_UUID16(0x110B), {{0x0009, OI_ELEMENT_SEQ(nullptr, 0)},
                                                    {0x000A, OI_DATAELEM{OI_DATAELEM_NULL, 0, {.uint = 0}}},
                                                    {0x000B, OI_ELEMENT_SEQ(one, 1)}});
    v.clear();
    EXPECT_FALSE(d->getSdpAttribute(OI_ELEMENT_UUID16(0x110B), 0x0009, v));
    EXPECT_TRUE(d->getSdpAttribute(OI_ELEMENT_UUID16(0x110B), 0x000A, v));
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(d->getSdpAttribute(OI_ELEMENT_UUID16(0x110B), 0x000B, v));
    ASSERT_EQ(v.size(), 1u);  // the sequence's children
    freeSdpDataElement(&v[0]);
    EXPECT_TRUE(d->hasSdpAttribute(OI_ELEMENT_UUID16(0x110B), 0x000B));
    EXPECT_FALSE(d->hasSdpAttribute(OI_ELEMENT_UINT16(0x110B), 0x000B));
    EXPECT_FALSE(d->hasSdpRecord(OI_ELEMENT_UUID16(0x1200)));
    EXPECT_TRUE(d->hasSdpRecords());
    d->clearSdpRecords();
    EXPECT_FALSE(d->hasSdpRecords());
}

TEST_F(DeviceTest, DeviceIdFromSdp) {
    Device* d = device();
    EXPECT_FALSE(d->updateDeviceIdFromSdp());
    // 0x0205 without 0x0201: both read as 0.
    setDeviceIdRecord(d, {{0x0205, OI_ELEMENT_UINT16(1)},
                          {0x0202, OI_ELEMENT_UINT16(0x2005)},
                          {0x0203, OI_ELEMENT_UINT16(0x0110)}});
    uint32_t source = 9, vendor = 9, product = 0, version = 0;
    ASSERT_TRUE(d->getDeviceId(source, vendor, product, version));
    EXPECT_EQ(source, 0u);
    EXPECT_EQ(vendor, 0u);
    EXPECT_EQ(product, 0x2005u);
    EXPECT_EQ(version, 0x0110u);
    uint32_t word = 0;
    EXPECT_FALSE(d->getZelkoFeatures(word));

    setDeviceIdRecord(d, {{0x0205, OI_ELEMENT_UINT16(1)},
                          {0x0201, OI_ELEMENT_UINT16(76)},
                          {0x0202, OI_ELEMENT_UINT16(0x2002)},
                          {0x0203, OI_ELEMENT_UINT16(1)},
                          {0xA000, OI_ELEMENT_UINT32(0x21)}});
    ASSERT_TRUE(d->getDeviceId(source, vendor, product, version));
    EXPECT_EQ(vendor, 76u);
    EXPECT_TRUE(d->isZelkoDevice());
    ASSERT_TRUE(d->getZelkoFeatures(word));
    EXPECT_EQ(word, 0x21u);
}

TEST_F(DeviceTest, RfcommChannelAndServices) {
    Device* d = device();
    const OI_DATAELEM l2cap[] = {OI_ELEMENT_UUID16(0x0100)};
    const OI_DATAELEM rfcomm[] = {OI_ELEMENT_UUID16(0x0003), OI_ELEMENT_UINT8(4)};
    const OI_DATAELEM protocols[] = {OI_ELEMENT_SEQ(l2cap, 1), OI_ELEMENT_SEQ(rfcomm, 2)};
    d->setSdpAttributes(OI_ELEMENT_UUID128(&kVendorUuid), {{0x0004, OI_ELEMENT_SEQ(protocols, 2)}});
    d->setSdpAttributes(OI_ELEMENT_UUID16(0x1101), {{0x0004, OI_ELEMENT_SEQ(protocols, 2)}});
    d->setSdpAttributes(OI_ELEMENT_UUID16(0x110B), {{0x0004, OI_ELEMENT_SEQ(l2cap, 1)}});

    d->updateRfcommChannel(OI_ELEMENT_UUID16(0x1101), 9);
    std::vector<OI_DATAELEM> v;
    ASSERT_TRUE(d->getSdpAttribute(OI_ELEMENT_UUID16(0x1101), 0x0004, v));
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].value.list[1].value.uint, 9u);
    for (auto& e : v) freeSdpDataElement(&e);

    std::deque<OI_DATAELEM> services;
    EXPECT_EQ(d->getRfcommServices(services), 2u);
    ASSERT_EQ(services.size(), 2u);
    // The copies are the caller's: they outlive the cache.
    d->clearSdpRecords();
    EXPECT_EQ(std::memcmp(services[0].value.uuid128, &kVendorUuid, sizeof kVendorUuid), 0);
    EXPECT_EQ(services[1].value.uint, 0x1101u);
    for (auto& e : services) freeSdpDataElement(&e);
}

TEST_F(DeviceTest, KeyValueRecord) {
    Device* d = device();
    const uint8_t key[] = {'m', 'o', 'd', 'e', 'l'};
    EXPECT_FALSE(d->hasSdpKey(key, 5));
    d->setSdpAttributes(OI_ELEMENT_UUID16(0x1115), {{0x0200, OI_ELEMENT_UINT8(3)},
                                                    {0x0201, OI_ELEMENT_TEXT("model", 5)},
                                                    {0x0202, OI_ELEMENT_TEXT("W1", 2)},
                                                    {0x0203, OI_ELEMENT_TEXT("color", 5)},
                                                    {0x0204, OI_ELEMENT_TEXT("red", 3)},
                                                    {0x0205, OI_ELEMENT_TEXT("model", 5)},
                                                    {0x0206, OI_ELEMENT_TEXT("W2b", 3)}});
    EXPECT_TRUE(d->hasSdpKey(key, 5));
    EXPECT_FALSE(d->hasSdpKey(key, 4));
    uint8_t buffer[64] = {};
    size_t cursor = 0;
    EXPECT_TRUE(d->lookupSdpKeyValue(key, 5, buffer, &cursor, sizeof buffer));
    ASSERT_EQ(cursor, 4u + 5u);
    uint16_t len = 0;
    std::memcpy(&len, buffer, 2);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 2), 2), "W1");
    std::memcpy(&len, buffer + 4, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 6), 3), "W2b");
    // Too small a buffer: only the size needed is learned, nothing past the capacity written.
    uint8_t small[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    cursor = 0;
    EXPECT_TRUE(d->lookupSdpKeyValue(key, 5, small, &cursor, 5));
    EXPECT_EQ(cursor, 9u);
    EXPECT_EQ(small[4], 0xEE);
    // A missing pair ends the search: here 3 pairs are announced but the third value is gone.
    d->setSdpAttributes(OI_ELEMENT_UUID16(0x1115), {{0x0200, OI_ELEMENT_UINT8(3)},
                                                    {0x0201, OI_ELEMENT_TEXT("color", 5)},
                                                    {0x0202, OI_ELEMENT_TEXT("red", 3)}});
    EXPECT_FALSE(d->hasSdpKey(key, 5));
}

// ---- EIR -----------------------------------------------------------------------------

std::vector<uint8_t> eirWith(std::vector<uint8_t> manufacturer, std::vector<uint8_t> before = {}) {
    std::vector<uint8_t> eir = before;
    eir.push_back(uint8_t(manufacturer.size() + 1));
    eir.push_back(0xFF);
    eir.insert(eir.end(), manufacturer.begin(), manufacturer.end());
    return eir;
}

std::vector<uint8_t> vendorRecord(uint8_t company0, uint8_t company1, uint8_t version, uint8_t counter,
                                  std::vector<uint8_t> filter, uint8_t length = 36) {
    std::vector<uint8_t> m = {company0, company1, 0x02, length, version, counter};
    m.insert(m.end(), filter.begin(), filter.end());
    return m;
}

TEST_F(DeviceTest, EirChangesFollowTheManufacturerData) {
    Device* d = device();
    const std::vector<uint8_t> name = {5, 0x09, 'W', 'a', 't', 'c'};
    auto first = eirWith({0x00, 0x4C, 1, 2}, name);
    EXPECT_TRUE(d->setEIR(first.data(), first.size()));
    EXPECT_FALSE(d->setEIR(first.data(), first.size()));
    // Other bytes, same manufacturer data: not a change, but stored.
    auto renamed = eirWith({0x00, 0x4C, 1, 2}, {5, 0x09, 'W', 'r', 'i', 's'});
    EXPECT_FALSE(d->setEIR(renamed.data(), renamed.size()));
    uint8_t copy[240];
    uint8_t length = 0;
    ASSERT_TRUE(d->copyEIR(copy, length));
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + length), renamed);
    auto other = eirWith({0x00, 0x4C, 1, 3}, name);
    EXPECT_TRUE(d->setEIR(other.data(), other.size()));
    // Longer than an EIR field: refused, the stored bytes stay.
    std::vector<uint8_t> huge(241, 0);
    EXPECT_FALSE(d->setEIR(huge.data(), huge.size()));
    ASSERT_TRUE(d->copyEIR(copy, length));
    EXPECT_EQ(length, other.size());
    d->clearEIR();
    EXPECT_FALSE(d->copyEIR(copy, length));
}

TEST_F(DeviceTest, VendorRecordInTheEir) {
    Device* d = device();
    std::vector<uint8_t> filter(32, 0);
    const uint8_t item[] = {'a', 'b', 'c'};  // CRC 0x5F: byte 11, bit 7
    filter[11] = 0x80;
    struct Case {
        const char* what;
        std::vector<uint8_t> eir;
        bool counter;
        bool contains;
    } cases[] = {
        {"this system's company order", eirWith(vendorRecord(0x00, 0x4C, 2, 7, filter)), true, true},
        {"the standard's order", eirWith(vendorRecord(0x4C, 0x00, 2, 7, filter)), true, true},
        {"another company", eirWith(vendorRecord(0x4C, 0x01, 2, 7, filter)), false, false},
        {"another company, one byte right", eirWith(vendorRecord(0x00, 0x4D, 2, 7, filter)), false, false},
        {"version 1", eirWith(vendorRecord(0x00, 0x4C, 1, 7, filter)), false, false},
        // A record that ends before byte 11 of its filter: that bit counts as clear.
        {"short record", eirWith(vendorRecord(0x00, 0x4C, 2, 7, filter, 14)), true, false},
        {"no manufacturer data", {3, 0x09, 'a', 'b'}, false, false},
        {"first record of type 1", eirWith({0x00, 0x4C, 0x01, 'x', 0, 0x02, 36, 2, 7}), false, false},
        {"manufacturer element running past the end", {40, 0xFF, 0x00, 0x4C, 0x02, 36, 2, 7}, false, false},
    };
    for (const Case& c : cases) {
        d->clearEIR();
        d->setEIR(c.eir.data(), c.eir.size());
        uint8_t counter = 0;
        EXPECT_EQ(d->getVendorEirCounter(counter), c.counter) << c.what;
        if (c.counter) {
            EXPECT_EQ(counter, 7) << c.what;
        }
        EXPECT_EQ(d->vendorEirContains(item, 3), c.contains) << c.what;
    }
    d->clearEIR();
    uint8_t counter = 0;
    EXPECT_FALSE(d->getVendorEirCounter(counter));
    EXPECT_FALSE(d->vendorEirContains(item, 3));
}

}  // namespace
