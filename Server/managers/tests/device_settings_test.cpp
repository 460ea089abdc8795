/*
 * Checks how device settings are stored on disk, and what comes back after a restart, from another
 * program or from another process. Tests write through a Device or through settings, then look at
 * the same dictionary, keyed by the device's address text, from the other side: with prefs calls,
 * a Python script or a fresh load. Most getters used here answer 0 for a value found and 1 for one
 * that is absent or refused. The later tests turn to the cached service records, to concurrent
 * setters and to batches, where reads and writes are held together until the batch object goes out
 * of scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "Server/managers/SdpDataElement.h"
#include "Server/managers/tests/DeviceFixture.h"

namespace {

using platform::Value;
namespace prefs = platform::prefs;

// Settings, manager and monitor come from the fixture. The helpers here add a view of the stored
// file from outside the process.
class DeviceSettingsTest : public DeviceFixture {
  protected:
    // Asked for anew at each call, because the domain can change between the container and the
    // plain place after a restart.
    std::string domainFile() { return prefs::filePath(settings->domain()); }
    // Runs a Python program with the domain file's path as its argument; its output.
    std::string python(const std::string& program) {
        // Script and output both live under the fixture's root, and a later call overwrites them.
        // The paths are put in single quotes for the shell, so they must not hold a single quote
        // themselves.
        std::string script = root.writeFile("/tmp/check.py", program);
        std::string out = root("/tmp/out.txt");
        // Standard error goes into the same file, so a Python traceback ends up in the failure
        // message below.
        std::string command = "python3 '" + script + "' '" + domainFile() + "' >'" + out + "' 2>&1";
        int status = std::system(command.c_str());
        std::ifstream in(out);
        // The output is read before the status is checked, because the check prints it when the
        // script fails.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(status, 0) << text;
        return text;
    }
};

// Walks through three states: nothing stored, a device in the plain place alone, then a device in
// both places. The answers are container, plain, container.
TEST_F(DeviceSettingsTest, TheContainerIsUsedUnlessOnlyThePlainPlaceHoldsDevices) {
    EXPECT_TRUE(settings->usesContainer());
    EXPECT_NE(domainFile().find("containers"), std::string::npos) << domainFile();
    // Devices stored before the container existed.
    prefs::setValue("00:11:22:33:44:55", Value::dictionary({{"Name", Value("Old")}}),
                    prefs::Domain(DeviceSettings::kDomain));
    // The stored device is put in place behind the running settings, and the choice of domain is
    // looked at again after a restart.
    restart();
    EXPECT_FALSE(settings->usesContainer());
    std::string name;
    Device* d = manager->getDevice(BD_ADDR{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, true);
    EXPECT_EQ(d->getName(), "Old");
    // Once the container holds a device it is used again.
    prefs::setValue("00:11:22:33:44:66", Value::dictionary({}),
                    prefs::Domain::inContainer(DeviceSettings::kDomain, [&] {
                        // The container's path is asked from the monitor, because settings is
                        // using the plain domain at this point and its domain() would name the
                        // wrong file.
                        std::string path;
                        monitor->getContainerPath(path);
                        return path;
                    }()));
    restart();
    EXPECT_TRUE(settings->usesContainer());
}

// Covers values whose stored form differs from what was passed in: fixed-width numbers, booleans,
// service levels kept as text, and the sync group list.
TEST_F(DeviceSettingsTest, KindsAndLengths) {
    Device* d = device();
    d->setDoubleTapAction(0x0102);
    uint32_t v = 0;
    EXPECT_EQ(settings->getDoubleTapAction(d, v), 0);
    EXPECT_EQ(v, 0x0102u);
    // Stored as 2 bytes instead of 4: absent.
    prefs::setValue(d->addressString(), Value::dictionary({{"DoubleTapAction", Value::data("\x01\x02", 2)}}),
                    settings->domain());
    // The short value was written straight to prefs, past the settings object, so settings is
    // synchronized before it is asked again.
    settings->synchronize();
    EXPECT_EQ(settings->getDoubleTapAction(d, v), 1);
    // A boolean set with 2 is stored false; 1 is true.
    settings->setBlacklisted(d, 2);
    // Starts as the opposite of the expected answer, so a getter that reports success without
    // filling it in would be caught.
    bool b = true;
    EXPECT_EQ(settings->getBlacklisted(d, b), 0);
    EXPECT_FALSE(b);
    settings->setBlacklisted(d, 1);
    EXPECT_EQ(settings->getBlacklisted(d, b), 0);
    EXPECT_TRUE(b);
    // Service support texts; a level out of range writes an empty text, read back as 0.
    settings->setServiceSupport(d, {{0x1, 4}, {0x10, 2}, {0x20, 9}, {0x400, 3}});
    ServiceSupportMap m;
    ASSERT_EQ(settings->getServiceSupport(d, m), 0);
    // Four services went in and three come back: 0x10 and 0x1 keep their levels, 0x20 had the
    // invalid level 9 and reads as 0, and 0x400 is not reported at all.
    EXPECT_EQ(m, (ServiceSupportMap{{0x1, 4}, {0x10, 2}, {0x20, 0}}));
    std::string text;
    // Result 0 with an empty text means the key is present. An invalid level is therefore stored
    // as an empty entry, which differs from having no entry.
    ASSERT_EQ(settings->getText(d, "ServiceHID", text), 0);
    EXPECT_EQ(text, "");
    std::vector<int32_t> groups;
    // With nothing stored the getter answers 1 but still fills the list with the single group -1,
    // so callers get a usable list even on this result.
    EXPECT_EQ(settings->getPhonebookSyncGroups(d, groups), 1);
    EXPECT_EQ(groups, std::vector<int32_t>{-1});
    settings->setPhonebookSyncGroups(d, {7, 8});
    EXPECT_EQ(settings->getPhonebookSyncGroups(d, groups), 0);
    // Of the two groups handed in, the first is what comes back: {7, 8} reads as {7}.
    EXPECT_EQ(groups, std::vector<int32_t>{7});
}

// What another program sees of the file, and what it writes that the daemon then reads.
TEST_F(DeviceSettingsTest, FilesAreTheStandardPropertyListForm) {
    // One device is filled with a value of each stored kind: text, fixed-width bytes, boolean,
    // integer and the record cache. The second half goes the other way, from a file written by
    // Python to a loaded Device.
    Device* d = device();
    paired().push_back(d);
    d->setName("Ada's Headset", PropertyTime::now());
    manager->setClassOfDevice(d, 0x240404);
    d->setDoubleTapAction(3);
    d->setInEarDetection(false);
    d->setLastAVRCPVersion(0x0106);
    d->setDeviceId(1, 76, 0x2002, 0x0100);
    d->setLastSeenTime(1700000000);
    d->setServiceSupport(0x10, kServiceSupportSupported, PropertyTime::now());
    d->setSdpAttributes(OI_ELEMENT_UUID16(0x110B), {{0x0100, OI_ELEMENT_TEXT("Audio", 5)}});
    drain();
    d->saveSettings();
    // Addresses, names and services of the user's devices: no other user reads them.
    struct stat st {};
    ASSERT_EQ(::stat(domainFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Prints a line for each key with its type, then the length for bytes and text or the value
    // itself for the rest. The address is the one the fixture's default device has.
    std::string out = python(R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    root = plistlib.load(f)
dev = root['00:1A:7D:DA:71:13']
for key in sorted(dev):
    v = dev[key]
    kind = type(v).__name__
    extra = len(v) if isinstance(v, (bytes, str)) else v
    print(key, kind, extra)
)");
    // The widths are part of the stored form: class and tap action take 4 bytes, the AVRCP version
    // 2. "Ada's Headset" gives 13 characters, "Supported" gives 9, and product 0x2002 is printed
    // as 8194.
    for (const char* line :
         {"Name str 13", "DeviceClass bytes 4", "DoubleTapAction bytes 4", "InEarDetection bool False",
          "LastAVRCPVersion bytes 2", "DeviceIdVendor int 76", "DeviceIdProduct int 8194",
          "LastSeenTime int 1700000000", "ServiceA2DP str 9", "SdpCacheVersion int 1", "DefaultName str 7"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("SdpCache bytes"), std::string::npos) << out;

    // Python writes a device of its own; a restarted daemon loads it.
    python(R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    root = plistlib.load(f)
root['AA:BB:CC:DD:EE:01'] = {
    'Name': 'From Python', 'DeviceClass': (0x200404).to_bytes(4, 'little'),
    'MicMode': (2).to_bytes(4, 'little'), 'AllowScoForTBT': True, 'PhonebookSyncSettings': 3,
    'PhonebookSyncGroup': 12, 'ServiceHandsfree': 'Likely', 'ColorInfo': b'\x01\x02\x03',
    'HIDDescriptorSize': (3).to_bytes(4, 'little'), 'HIDDescriptor': b'\x05\x01\x09',
    'HIDVendorID': (0x05AC).to_bytes(2, 'little'),
    'DeviceIdVendorSource': 1, 'DeviceIdVendor': 76, 'DeviceIdProduct': 0x200A, 'DeviceIdVersion': 1,
    'ZelkoDevFeatures': 0x21, 'ZelkoDevFeaturesVersion': 0x10002}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(root, f, fmt=plistlib.FMT_BINARY)
)");
    restart();
    // Asking with false does not create a device. The null answer shows that a restart alone does
    // not bring stored devices into the manager; loadDevices below does that.
    Device* p = manager->getDevice(BD_ADDR{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01}}, false);
    EXPECT_EQ(p, nullptr);
    std::vector<Device*> loaded;
    settings->loadDevices(loaded);
    // Two devices: the default one saved in the first half and the one Python added.
    ASSERT_EQ(loaded.size(), 2u);
    p = manager->getDevice(BD_ADDR{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01}}, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getName(), "From Python");
    uint32_t cod = 0;
    ASSERT_TRUE(p->getClassOfDevice(cod));
    EXPECT_EQ(cod, 0x200404u);
    EXPECT_EQ(p->getDeviceType(), 16u);
    EXPECT_EQ(p->getMicMode(), 2u);
    EXPECT_TRUE(p->getAllowScoForTBT());
    EXPECT_TRUE(p->supportsPhonebookSync());
    EXPECT_TRUE(p->isPhonebookSyncEnabled());
    // The stored 3 sets the two lowest bits, supported and enabled. The bits for recents and
    // favourites are clear, so recents is off.
    EXPECT_FALSE(p->getSyncRecents());
    EXPECT_EQ(p->getSyncGroupId(0), 12);
    EXPECT_EQ(p->getServiceSupport(0x1), kServiceSupportLikely);
    EXPECT_EQ(p->getColorInfo(), 0u);  // 3 bytes: not a colour
    ByteBuffer hid;
    // The outputs start at 9 so that a value left untouched shows. Python wrote no source for the
    // HID vendor, and src is expected to be overwritten with 0.
    uint16_t vid = 0, src = 9, pid = 9, ver = 9;
    ASSERT_TRUE(p->getHIDInfo(hid, vid, src, pid, ver));
    EXPECT_EQ(hid.toString(), "05 01 09");
    EXPECT_EQ(vid, 0x05AC);
    EXPECT_EQ(src, 0);
    uint32_t features = 0, version = 0;
    ASSERT_TRUE(p->getZelkoFeatures(features));
    EXPECT_EQ(features, 0x21u);
    ASSERT_TRUE(p->getZelkoFeaturesVersion(version));
    // The stored 0x10002 comes back as 2, so the upper half of the number does not reach the
    // caller.
    EXPECT_EQ(version, 2u);
    EXPECT_TRUE(p->isZelkoDevice());

    Device* back = manager->getDevice(addr(0x13), false);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getName(), "Ada's Headset");
    EXPECT_EQ(back->getDoubleTapAction(), 3u);
    EXPECT_FALSE(back->getInEarDetection());
    EXPECT_TRUE(back->hasSdpRecord(OI_ELEMENT_UUID16(0x110B)));
    EXPECT_EQ(back->getSdpCacheVersion(), 1u);
}

// Builds two records with the same two attributes, one keyed by a 16-bit UUID and one by a 128-bit
// UUID. Attribute 0x0004 is a list within a list, so a round trip has to follow nested elements as
// well as plain text.
SdpRecordSet sampleRecords() {
    static const OI_UUID128 vendor = {0x8E771303,
                                      {0x4E, 0x2A, 0x11, 0xE5, 0xA2, 0xC0, 0, 2, 0xA5, 0xD5, 0xC5, 0x1B}};
    const OI_DATAELEM rfcomm[] = {OI_ELEMENT_UUID16(0x0003), OI_ELEMENT_UINT8(4)};
    const OI_DATAELEM list[] = {OI_ELEMENT_SEQ(rfcomm, 2)};
    OI_DATAELEM values[] = {OI_ELEMENT_SEQ(list, 1), OI_ELEMENT_TEXT("Serial", 6)};
    SdpRecordSet set;
    for (int r = 0; r < 2; ++r) {
        SdpRecordSet::Record rec;
        OI_DATAELEM uuid = r == 0 ? OI_ELEMENT_UUID16(0x1101) : OI_ELEMENT_UUID128(&vendor);
        // The source elements point at arrays on this function's stack. The records need copies of
        // their own, or the nested lists would dangle once the set is returned.
        copySdpDataElement(&rec.uuid, &uuid);
        OI_DATAELEM a{}, b{};
        copySdpDataElement(&a, &values[0]);
        copySdpDataElement(&b, &values[1]);
        // A plain struct assignment passes on whatever a and b point to, so from here those
        // pointers belong to the record and a and b must not be released separately.
        rec.attributes[0x0004] = a;
        rec.attributes[0x0100] = b;
        set.records.push_back(std::move(rec));
    }
    return set;
}

TEST_F(DeviceSettingsTest, SdpCacheRoundTrip) {
    Device* d = device();
    SdpRecordSet records = sampleRecords();
    ASSERT_EQ(settings->writeSdpRecords(d, records), 0);
    SdpRecordSet back;
    uint32_t version = 0;
    ASSERT_EQ(settings->loadSdpRecords(d, back, &version), 0);
    EXPECT_EQ(version, 1u);
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_TRUE(sdpUuidElementsEqual(&back.records[0].uuid, &records.records[0].uuid));
    // A 128-bit UUID is held through a pointer, so the 16 bytes behind it are compared; the two
    // pointers themselves differ.
    EXPECT_EQ(std::memcmp(back.records[1].uuid.value.uuid128, records.records[1].uuid.value.uuid128, 16), 0);
    const OI_DATAELEM& text = back.records[1].attributes.at(0x0100);
    EXPECT_EQ(std::string(text.value.text, text.size), "Serial");
    // Follows the nesting of the sample: the outer list's first entry is the inner list, whose
    // second entry is the 8-bit number 4.
    EXPECT_EQ(back.records[0].attributes.at(0x0004).value.list[0].value.list[1].value.uint, 4u);
    // Loading into a collection that is not empty is refused.
    EXPECT_EQ(settings->loadSdpRecords(d, back), 1);
    // No records: the three keys go.
    EXPECT_EQ(settings->writeSdpRecords(d, SdpRecordSet()), 0);
    uint32_t n = 0;
    EXPECT_EQ(settings->getNumber(d, "SdpCacheVersion", n), 1);
    EXPECT_EQ(settings->getNumber(d, "SdpCacheSize", n), 1);
}

// A write that does not fit must not leave the previous cache behind, because that would describe
// records the device no longer has.
TEST_F(DeviceSettingsTest, ACacheTooLargeFailsAndWipesTheOldOne) {
    Device* d = device();
    ASSERT_EQ(settings->writeSdpRecords(d, sampleRecords()), 0);
    SdpRecordSet big;
    // Five records with 1000 characters each make at least 5000 bytes, above the 4000 the cache
    // may take.
    std::string text(1000, 'x');
    for (int i = 0; i < 5; ++i) {
        SdpRecordSet::Record rec;
        OI_DATAELEM uuid = OI_ELEMENT_UUID16(uint16_t(0x1100 + i));
        OI_DATAELEM value = OI_ELEMENT_TEXT(text.c_str(), uint16_t(text.size()));
        copySdpDataElement(&rec.uuid, &uuid);
        copySdpDataElement(&rec.attributes[0x0100], &value);
        big.records.push_back(std::move(rec));
    }
    EXPECT_EQ(settings->writeSdpRecords(d, big), 1);
    uint32_t n = 0;
    EXPECT_EQ(settings->getNumber(d, "SdpCacheVersion", n), 1);
    SdpRecordSet none;
    EXPECT_EQ(settings->loadSdpRecords(d, none), 1);
}

// In a batch the load's invalid mark is kept back until the load stops short: a cache without
// its bytes still ends the batch marked invalid (and is wiped by the next load), and a cache
// that loads ends it as it was stored.
TEST_F(DeviceSettingsTest, ALoadInABatchMarksOnlyTheCacheItCouldNotRead) {
    Device* good = device();
    Device* bytesMissing = device(0x14);
    ASSERT_EQ(settings->writeSdpRecords(good, sampleRecords()), 0);
    // Version 2 and a size but no bytes: the load gets past the version and then stops short.
    // Starting from 2 makes the 0 read later clearly the load's own mark.
    ASSERT_TRUE(prefs::setValue(
        bytesMissing->addressString(),
        Value::dictionary({{"SdpCacheVersion", Value(int64_t(2))}, {"SdpCacheSize", Value(int64_t(4))}}),
        settings->domain()));
    // The whole stored dictionary is kept for comparison, so a changed version or any other key on
    // the good device would show.
    auto goodBefore = prefs::copyValue(good->addressString(), settings->domain());
    {
        DeviceSettings::Batch batch(settings.get());
        SdpRecordSet loaded, none;
        EXPECT_EQ(settings->loadSdpRecords(good, loaded), 0);
        EXPECT_EQ(loaded.records.size(), sampleRecords().records.size());
        EXPECT_EQ(settings->loadSdpRecords(bytesMissing, none), 1);
        uint32_t n = 9;
        EXPECT_EQ(settings->getNumber(bytesMissing, "SdpCacheVersion", n), 0);
        EXPECT_EQ(n, 0u) << "the batch reads the mark it keeps";
    }
    // The batch has ended with the brace above, so its changes are in the domain and can be
    // checked with prefs directly.
    settings->synchronize();
    EXPECT_EQ(prefs::copyValue(good->addressString(), settings->domain()), goodBefore);
    auto marked = prefs::copyValue(bytesMissing->addressString(), settings->domain());
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->getInt("SdpCacheVersion"), std::optional<int64_t>(0));
    // This load finds version 0, refuses the cache and removes its keys, which is why the size is
    // absent afterwards.
    SdpRecordSet again;
    EXPECT_EQ(settings->loadSdpRecords(bytesMissing, again), 1);
    uint32_t n = 0;
    EXPECT_EQ(settings->getNumber(bytesMissing, "SdpCacheSize", n), 1) << "wiped by the next load";
}

// Returns the serialized form of the sample records as the settings write it, to serve as valid
// input that tests then damage. It leaves that cache stored for the device.
std::vector<uint8_t> cacheBytes(DeviceSettings& s, Device* d) {
    EXPECT_EQ(s.writeSdpRecords(d, sampleRecords()), 0);
    auto dict = prefs::copyValue(d->addressString(), s.domain());
    const auto* data = dict->getData("SdpCache");
    return std::vector<uint8_t>(data->begin(), data->end());
}

// Each stored cache that cannot be trusted is wiped for its device only; the device next to
// it keeps its cache.
TEST_F(DeviceSettingsTest, CorruptCachesAreWipedForThatDeviceOnly) {
    Device* other = device(0x99);
    ASSERT_EQ(settings->writeSdpRecords(other, sampleRecords()), 0);
    Device* d = device();
    std::vector<uint8_t> good = cacheBytes(*settings, d);
    // Gives back a damaged copy and leaves the good bytes as they are, so each case differs from a
    // valid cache by its own change alone.
    auto with = [&](std::function<void(std::vector<uint8_t>&)> change) {
        std::vector<uint8_t> b = good;
        change(b);
        return b;
    };
    struct Case {
        const char* what;
        Value::Dictionary keys;
    } cases[] = {
        {"no version",
         {{"SdpCacheSize", Value(int64_t(good.size()))},
          {"SdpCache", Value::data(good.data(), good.size())}}},
        {"version 0 (a load was interrupted)",
         {{"SdpCacheVersion", Value(int64_t(0))},
          {"SdpCacheSize", Value(int64_t(good.size()))},
          {"SdpCache", Value::data(good.data(), good.size())}}},
        {"no size",
         {{"SdpCacheVersion", Value(int64_t(1))}, {"SdpCache", Value::data(good.data(), good.size())}}},
        {"size of other length",
         {{"SdpCacheVersion", Value(int64_t(1))},
          {"SdpCacheSize", Value(int64_t(good.size() + 1))},
          {"SdpCache", Value::data(good.data(), good.size())}}},
        {"size above 4000",
         {{"SdpCacheVersion", Value(int64_t(1))},
          {"SdpCacheSize", Value(int64_t(5000))},
          {"SdpCache", Value::data(std::string(5000, '\0'))}}},
        {"cache as text",
         {{"SdpCacheVersion", Value(int64_t(1))},
          {"SdpCacheSize", Value(int64_t(4))},
          {"SdpCache", Value("abcd")}}},
    };
    // Version and size are made to agree with the bytes, so these cases pass the checks on the
    // keys and reach the reading of the bytes themselves.
    auto bytesCase = [&](const char* what, std::vector<uint8_t> b) {
        return Case{what,
                    {{"SdpCacheVersion", Value(int64_t(1))},
                     {"SdpCacheSize", Value(int64_t(b.size()))},
                     {"SdpCache", Value::data(b.data(), b.size())}}};
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back(
        bytesCase("cut in the middle", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)));
    // The edits rely on the byte layout, low byte first: record count at 0, UUID type at 2, its
    // size at 3, attribute count at 9, first attribute's id at 11, its type at 13 and its list
    // count at 14. A change to the stored format moves these positions.
    all.push_back(bytesCase("more records than stored", with([](auto& b) { b[0] = 9; })));
    all.push_back(bytesCase("zero records", with([](auto& b) { b[0] = 0; })));
    all.push_back(bytesCase("record UUID of type 9", with([](auto& b) { b[2] = 9; })));
    all.push_back(bytesCase("record key not a UUID", with([](auto& b) { b[2] = OI_DATAELEM_UINT; })));
    all.push_back(bytesCase("attribute count beyond the bytes", with([](auto& b) {
                                b[9] = 0xFF;
                                b[10] = 0xFF;
                            })));
    all.push_back(bytesCase("list count beyond the bytes", with([](auto& b) {
                                b[14] = 0xFF;
                                b[15] = 0x7F;
                            })));
    // A well-formed start: one record with UUID 0x1101 and one attribute, 0x0004. Forty one-entry
    // lists of 3 bytes each and a closing empty element follow, 136 bytes in all, so the size
    // gives no reason to refuse it and the depth has to.
    std::vector<uint8_t> deep = {1, 0, OI_DATAELEM_UUID, 2, 0, 0x01, 0x11, 0, 0, 1, 0, 0x04, 0x00};
    for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {OI_DATAELEM_SEQ, 1, 0});
    deep.insert(deep.end(), {0, 0, 0});
    all.push_back(bytesCase("nested 40 deep", deep));
    all.push_back(bytesCase("garbage", std::vector<uint8_t>(100, 0xA5)));

    for (const Case& c : all) {
        // Replaces the device's whole dictionary, so nothing from the previous case is left over.
        prefs::setValue(d->addressString(), Value(c.keys), settings->domain());
        SdpRecordSet out;
        EXPECT_EQ(settings->loadSdpRecords(d, out), 1) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
        // Wiped now, or (a cache without its bytes) marked invalid and wiped by the next load.
        SdpRecordSet again;
        // The second load makes both ways of refusing end alike: whether the first load wiped the
        // cache or just marked it, the keys are gone after this one.
        EXPECT_EQ(settings->loadSdpRecords(d, again), 1) << c.what;
        uint32_t n = 0;
        EXPECT_EQ(settings->getNumber(d, "SdpCacheVersion", n), 1) << c.what;
        EXPECT_EQ(settings->getNumber(d, "SdpCacheSize", n), 1) << c.what;
    }
    // The neighbour's cache lies in the same domain and has been there through every case above.
    SdpRecordSet kept;
    EXPECT_EQ(settings->loadSdpRecords(other, kept), 0);
    EXPECT_EQ(kept.records.size(), 2u);
}

// All keys belong to one device and so to one dictionary. A setter that read, changed and wrote it
// back without excluding the others would lose their keys.
TEST_F(DeviceSettingsTest, ConcurrentSettersKeepEveryKey) {
    Device* d = device();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run. Thread t uses Key(t*100) to Key(t*100+19), so no two threads share a key.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                settings->setNumber(d, ("Key" + std::to_string(t * 100 + i)).c_str(), i);
        });
    }
    for (auto& t : threads) t.join();
    settings->synchronize();
    auto dict = prefs::copyValue(d->addressString(), settings->domain());
    ASSERT_TRUE(dict);
    // 4 threads with 20 keys each. The exact count also relies on nothing else being stored for
    // this device.
    EXPECT_EQ(dict->size(), 80u);
}

// A batch reads what storage held when it began and its own writes; once it ends, what another
// writer stored is read again.
TEST_F(DeviceSettingsTest, ABatchForgetsWhatItReadWhenItEnds) {
    Device* d = device();
    Device* other = device(0x14);
    ASSERT_EQ(settings->setName(d, "Before"), 0);
    // Plays the other writer: it goes past settings and replaces the device's whole dictionary
    // with just a name.
    auto storeElsewhere = [&](const char* name) {
        ASSERT_TRUE(prefs::setValue(d->addressString(), Value::dictionary({{"Name", Value(name)}}),
                                    settings->domain()));
    };
    std::string name;
    {
        DeviceSettings::Batch batch(settings.get());
        ASSERT_EQ(settings->getName(d, name), 0);
        EXPECT_EQ(name, "Before");
        // A miss is asked for first on purpose: the batch must not go on answering "absent" after
        // its own write below.
        EXPECT_NE(settings->getName(other, name), 0);
        ASSERT_EQ(settings->setName(other, "Other"), 0);
        ASSERT_EQ(settings->getName(other, name), 0);
        EXPECT_EQ(name, "Other") << "a batch reads its own writes";
    }
    storeElsewhere("Elsewhere");
    ASSERT_EQ(settings->getName(d, name), 0);
    EXPECT_EQ(name, "Elsewhere");
    {
        DeviceSettings::Batch batch(settings.get());
        ASSERT_EQ(settings->getName(d, name), 0);
        EXPECT_EQ(name, "Elsewhere") << "a new batch reads storage anew";
        // Writes a different key than the name, so the check after the batch can tell whether
        // storing it kept the rest of the dictionary.
        ASSERT_EQ(settings->setPincodeHasSucceeded(d, 1), 0);
    }
    settings->synchronize();
    auto stored = prefs::copyValue(d->addressString(), settings->domain());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored->getString("Name"), "Elsewhere") << "the batch's write kept the other writer's name";
    ASSERT_TRUE(prefs::copyValue(other->addressString(), settings->domain()));
}

// A batch's end stores only the devices it changed: one it wrote back as it was is not
// rewritten, so a change another writer made to it meanwhile stays.
TEST_F(DeviceSettingsTest, ABatchStoresOnlyTheDevicesItChanged) {
    // Three devices for three outcomes: one really changed, one written but ending as it began,
    // and one that merely loses keys.
    Device* changed = device();
    Device* same = device(0x14);
    Device* lessKey = device(0x15);
    ASSERT_EQ(settings->setName(changed, "Changed before"), 0);
    ASSERT_EQ(settings->setName(same, "Same"), 0);
    ASSERT_EQ(settings->setMicMode(same, 2), 0);
    ASSERT_EQ(settings->setName(lessKey, "Less"), 0);
    ASSERT_EQ(settings->writeSdpRecords(lessKey, sampleRecords()), 0);
    {
        DeviceSettings::Batch batch(settings.get());
        ASSERT_EQ(settings->setName(changed, "Changed after"), 0);
        ASSERT_EQ(settings->setName(same, "Same"), 0);
        ASSERT_EQ(settings->setMicMode(same, 3), 0);
        ASSERT_EQ(settings->setMicMode(same, 2), 0);  // back to what storage held
        ASSERT_EQ(settings->writeSdpRecords(lessKey, SdpRecordSet()), 0);  // removes the cache's keys
        // Happens while the batch is open and after its writes to this device. If the batch stored
        // the device anyway, the name would be "Same" again.
        ASSERT_TRUE(prefs::setValue(same->addressString(), Value::dictionary({{"Name", Value("Elsewhere")}}),
                                    settings->domain()));
    }
    settings->synchronize();
    // Reads storage directly and gives "(none)" for a missing device or name, so a lost entry
    // fails the comparison instead of dereferencing nothing.
    auto name = [&](Device* d) {
        auto stored = prefs::copyValue(d->addressString(), settings->domain());
        return stored && stored->getString("Name") ? *stored->getString("Name") : std::string("(none)");
    };
    EXPECT_EQ(name(changed), "Changed after");
    EXPECT_EQ(name(same), "Elsewhere");
    auto less = prefs::copyValue(lessKey->addressString(), settings->domain());
    ASSERT_TRUE(less);
    EXPECT_FALSE(less->get("SdpCache")) << "a removed key is a change";
}

// Settings written by one process are read by the next: the writer is this program again.
TEST(DeviceSettingsProcess, Writer) {
    // In an ordinary run of the whole program this test skips itself. The variable is set by
    // DeviceSettingsProcesses when it starts the program a second time.
    if (!std::getenv("DEVICE_SETTINGS_WRITER")) GTEST_SKIP() << "runs inside DeviceSettingsProcesses";
    // There is no fixture here, so the objects are built by hand. They are locals and are
    // uninstalled in reverse order at the end, before they are destroyed, so no global pointer
    // outlives them.
    PlatformSystemMonitor monitor;
    SystemMonitor::install(&monitor);
    DeviceSettings s;
    DeviceSettings::install(&s);
    DeviceManager m;
    DeviceManager::install(&m);
    Device* d = m.getDevice(BD_ADDR{{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30}}, true);
    d->setMicMode(5);
    d->setDoubleTapAction(0x0202);
    s.setName(d, "Written Elsewhere");
    // An empty sync returns once the work queued before it has run; repeating it also covers work
    // which that work queued. Without this the process could end before everything is written.
    for (int i = 0; i < 3; ++i) rootQueue().sync([] {});
    DeviceManager::install(nullptr);
    DeviceSettings::install(nullptr);
    SystemMonitor::install(nullptr);
}

TEST_F(DeviceSettingsTest, DeviceSettingsProcesses) {
    // readlink does not end the text with a zero byte. The cleared buffer and the size less one
    // make sure that there is one.
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // The filter keeps the child to the Writer test, so it does not run this test again and start
    // further children.
    std::string command = std::string("DEVICE_SETTINGS_WRITER=1 '") + exe +
                          "' --gtest_filter=DeviceSettingsProcess.Writer >/dev/null 2>&1";
    // A run that skips also exits with 0, so this status shows that nothing failed; the values
    // read below show that the writer really wrote.
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The settings opened by this process before the child ran are replaced, so the reads below
    // come from what the child left in storage.
    restart();
    Device* d = manager->getDevice(BD_ADDR{{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30}}, true);
    EXPECT_EQ(d->getName(), "Written Elsewhere");
    EXPECT_EQ(d->getMicMode(), 5u);
    EXPECT_EQ(d->getDoubleTapAction(), 0x0202u);
}

}  // namespace
