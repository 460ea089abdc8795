#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Server/managers/DeviceDefaultsDatabase.h"
#include "Server/managers/tests/DefaultsDatabaseFixture.h"
#include "Server/managers/tests/DeviceFixture.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/plist/Codecs.h"

namespace {

class DeviceDefaultsTest : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        unsetenv("path_to_defaults");
    }
    void TearDown() override {
        db.closeDatabase();
        unsetenv("path_to_defaults");
        DeviceFixture::TearDown();
    }
    // Makes the database with the sqlite3 program.
    std::string makeDatabase(const std::string& systemPath = DeviceDefaultsDatabase::kDefaultPath) {
        std::string file = defaults_test::makeDefaultsDatabase(root, systemPath);
        EXPECT_FALSE(file.empty()) << "sqlite3 could not make the database";
        return file;
    }
    Device* named(const char* name, uint8_t last = 0x13) {
        Device* d = device(last);
        d->setName(name, PropertyTime::now());
        d->clearDeviceDefaults();
        return d;
    }
    DeviceDefaultsDatabase db;
};

TEST_F(DeviceDefaultsTest, ByOuiAndName) {
    makeDatabase();
    Device* d = named("Kit One");
    EXPECT_FALSE(db.lookup(d));
    DeviceDefaults r;
    ASSERT_TRUE(d->getDeviceDefaults(r));
    EXPECT_TRUE(r.pincodePresent);
    EXPECT_EQ(r.pincode.text(), "pin-kit1");
    EXPECT_TRUE(r.defaultNamePresent);
    EXPECT_EQ(r.defaultName, "Kit One");
    EXPECT_TRUE(r.bit1Present && r.bit1);
    EXPECT_TRUE(r.bit2Present && r.bit2);
    EXPECT_TRUE(r.bit0Present);
    EXPECT_FALSE(r.bit0);
    EXPECT_FALSE(r.bit11);  // the row sets booleanProperties, so bit 11 follows it
    EXPECT_EQ(r.eqSettingID, 3);
    EXPECT_EQ(r.nrLevel, 2);
    EXPECT_EQ(r.customBitpool, 0);  // NULL
    EXPECT_EQ(r.extraDelayBeep, 100);
    // The pairing code never reaches the log (a code no timestamp or number can contain).
    EXPECT_FALSE(log.contains("pin-kit1"));
    // Another OUI: nothing.
    Device* far = manager->getDevice(BD_ADDR{{0x00, 0x1B, 0x7D, 0xDA, 0x71, 0x13}}, true);
    far->setName("Kit One", PropertyTime::now());
    far->clearDeviceDefaults();
    EXPECT_FALSE(db.lookup(far));
    EXPECT_FALSE(far->getDeviceDefaults(r));
}

TEST_F(DeviceDefaultsTest, ByDeviceIdAndTheMerge) {
    makeDatabase();
    Device* d = named("");
    d->setDeviceId(1, 76, 8194, 0x0123);
    EXPECT_FALSE(db.lookup(d));
    DeviceDefaults r;
    ASSERT_TRUE(d->getDeviceDefaults(r));
    EXPECT_EQ(r.pincode.text(), "1234");
    EXPECT_EQ(r.customBitpool, 36);  // any value but NULL
    EXPECT_TRUE(r.bit11);
    EXPECT_FALSE(r.defaultNamePresent);

    // Both rules match: one record, the Device ID row winning where it has a value.
    Device* both = named("Kit One", 0x14);
    both->setDeviceId(1, 76, 8194, 7);
    EXPECT_FALSE(db.lookup(both));
    ASSERT_TRUE(both->getDeviceDefaults(r));
    EXPECT_EQ(r.pincode.text(), "1234");
    EXPECT_EQ(r.eqSettingID, 9);
    EXPECT_EQ(r.nrLevel, 2);  // NULL in the Device ID row: the OUI row's stays
    EXPECT_EQ(r.defaultName, "Kit One");
    EXPECT_EQ(r.extraDelayBeep, 100);
    EXPECT_TRUE(r.bit11);
    EXPECT_FALSE(r.bit1);
    EXPECT_EQ(r.customBitpool, 36);
}

TEST_F(DeviceDefaultsTest, CarStereoBitOnly) {
    makeDatabase();
    Device* d = named("Stereo");
    db.lookup(d);
    DeviceDefaults r;
    ASSERT_TRUE(d->getDeviceDefaults(r));
    EXPECT_TRUE(r.isCarStereo());
    for (int n = 0; n < 22; ++n) EXPECT_FALSE(r.flag(n)) << n;
    EXPECT_EQ(DeviceManager::deviceTypeForClassOfDevice(0x0104, d), 22u);
}

TEST_F(DeviceDefaultsTest, DuplicateRowsUseTheFirst) {
    makeDatabase();
    Device* d = named("Twice");
    EXPECT_FALSE(db.lookup(d));
    DeviceDefaults r;
    ASSERT_TRUE(d->getDeviceDefaults(r));
    EXPECT_TRUE(r.pincode.text() == "1111" || r.pincode.text() == "2222");
    EXPECT_TRUE(log.contains("Device database returned more than one row"));
    EXPECT_FALSE(r.bit0 && r.bit1);  // one row only, not both
}

TEST_F(DeviceDefaultsTest, NothingToLookUpKeepsTheOldDefaults) {
    makeDatabase();
    Device* d = named("");
    DeviceDefaults old;
    old.eqSettingID = 42;
    d->addDeviceDefaults(old);
    EXPECT_FALSE(db.lookup(d));
    DeviceDefaults r;
    ASSERT_TRUE(d->getDeviceDefaults(r));
    EXPECT_EQ(r.eqSettingID, 42);
    d->setName("Nobody Knows Me", PropertyTime::now());
    EXPECT_FALSE(db.lookup(d));
    ASSERT_TRUE(d->getDeviceDefaults(r));
    EXPECT_EQ(r.eqSettingID, 42);
}

TEST_F(DeviceDefaultsTest, NoFileAnswersTrue) {
    Device* d = named("Kit One");
    EXPECT_TRUE(db.lookup(d));
    EXPECT_FALSE(db.isOpen());
    EXPECT_TRUE(log.contains("Failed to open device database with error"));
    // The file arrives later: the next lookup opens it.
    makeDatabase();
    EXPECT_FALSE(db.lookup(d));
    EXPECT_TRUE(db.isOpen());
}

TEST_F(DeviceDefaultsTest, ALockedDatabaseIsNotWaitedForForever) {
    std::string file = makeDatabase();
    // Another process holds an exclusive lock for a while.
    std::string command = "(echo 'BEGIN EXCLUSIVE;'; sleep 3) | sqlite3 '" + file + "' &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Device* d = named("Kit One");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(db.lookup(d));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    DeviceDefaults r;
    EXPECT_FALSE(d->getDeviceDefaults(r));
    // Once the lock is gone the same lookup finds the row.
    for (int i = 0; i < 60 && !d->getDeviceDefaults(r); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        db.lookup(d);
    }
    ASSERT_TRUE(d->getDeviceDefaults(r));
    EXPECT_EQ(r.pincode.text(), "pin-kit1");
}

TEST_F(DeviceDefaultsTest, IdleClose) {
    makeDatabase();
    db.setIdleCloseMs(300);
    Device* d = named("Kit One");
    db.lookup(d);
    db.lookup(d);
    EXPECT_EQ(db.openCount(), 1);
    EXPECT_TRUE(db.isOpen());
    for (int i = 0; i < 100 && db.isOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(db.isOpen());
    db.lookup(d);
    EXPECT_EQ(db.openCount(), 2);
}

TEST_F(DeviceDefaultsTest, OtherPathOnlyOnInternalBuilds) {
    std::string other = makeDatabase("/tmp/other.db");
    setenv("path_to_defaults", other.c_str(), 1);
    EXPECT_EQ(DeviceDefaultsDatabase::databasePath(), root(DeviceDefaultsDatabase::kDefaultPath));
    std::string bytes;
    ASSERT_TRUE(platform::plist::codec::writeBinary(
        platform::Value::dictionary({{platform::devprops::kInternalBuild, platform::Value(true)}}), bytes,
        nullptr));
    root.writeFile("/etc/zelko/DeviceProperties.plist", bytes);
    EXPECT_EQ(DeviceDefaultsDatabase::databasePath(), other);
    Device* d = named("Kit One");
    EXPECT_FALSE(db.lookup(d));
}

}  // namespace
