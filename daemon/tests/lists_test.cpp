/*
 * Tests two lists that the daemon keeps in memory and in XML property lists: install states of
 * system apps, and dates of uninstalled apps. Both are singletons, so the fixtures reset them
 * before and after each test and point them at a scratch root. The tests compare the table handed
 * out with the file on disk, and use the file's modification time to tell whether a call wrote it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "daemon/PVSystemAppState.h"
#include "daemon/PVUninstalledAppList.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/tests/TestLog.h"
#include "platform/plist/PropertyList.h"

namespace {

using platform::Value;

// Whether Python's plistlib reads the file as a dictionary.
bool plistlibReads(const std::string& path) {
    // The answer travels in the exit status. A missing file, a parse error or a missing python3
    // all end in a non-zero status and so read as false.
    std::string command =
        "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "sys.exit(0 if isinstance(d, dict) else 1)' '" +
        path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}
namespace fs = std::filesystem;

class SystemAppState : public ::testing::Test {
  protected:
    // Declared first because members are initialised in order: the log is built from it, and the
    // paths below are worked out once it exists.
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    PVSystemAppState& state = PVSystemAppState::sharedList();
    std::string file = PVGlobalConfiguration::sharedInstance().systemAppInstallStateFilePath().path();
    std::string backup = PVGlobalConfiguration::sharedInstance().backupSystemAppInstallStateFilePath().path();

    void SetUp() override { state._resetForTesting(); }
    void TearDown() override { state._resetForTesting(); }
    // A missing or unreadable file becomes an empty Value, so a comparison fails cleanly instead
    // of using a result that isn't there.
    Value onDisk() { return platform::plist::readFile(file).value_or(Value()); }
    fs::file_time_type written() { return fs::last_write_time(file); }
};

TEST_F(SystemAppState, FirstAddCreatesTheFileAndEqualCodesWriteNothing) {
    ASSERT_FALSE(fs::exists(file));
    state.addIdentifier("com.example.a", 1);
    platform::plist::Format format{};
    auto read = platform::plist::readFile(file, nullptr, &format);
    ASSERT_TRUE(read);
    EXPECT_EQ(format, platform::plist::Format::XML);
    EXPECT_EQ(*read, Value::dictionary({{"com.example.a", 1u}}));
    EXPECT_TRUE(plistlibReads(file));
    // Setting the time back an hour makes any rewrite visible, even where the file system keeps
    // coarse timestamps.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Read back from the file, since the stored time may be rounded.
    auto before = written();
    state.addIdentifier("com.example.a", 1);
    // Code 0 for an app without an entry equals having no entry, so there is nothing to store.
    state.addIdentifier("com.example.absent", 0);
    state.removeIdentifiers({"com.example.none"});
    EXPECT_EQ(written(), before);
    state.addIdentifier("com.example.a", 2);
    EXPECT_EQ(onDisk(), Value::dictionary({{"com.example.a", 2u}}));
}

TEST_F(SystemAppState, RemovingTheLastEntryDeletesTheFile) {
    state.addIdentifier("com.example.a", 1);
    state.addIdentifier("com.example.b", 3);
    state.removeIdentifiers({"com.example.a", "com.example.b"});
    EXPECT_FALSE(fs::exists(file));
    // With no file on disk the answer is an empty table, not a failure.
    auto table = state.systemAppStateDictionaryRestoringBackedUpState(false);
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->empty());
}

TEST_F(SystemAppState, RestoreReplacesTheTableOrClearsIt) {
    // Five entries against two others in the backup: a merge would give seven, so equality with
    // the backup proves a replacement.
    for (int i = 0; i < 5; ++i) state.addIdentifier("com.example." + std::to_string(i), 1);
    Value two = Value::dictionary({{"com.example.x", 2u}, {"com.example.y", 4u}});
    ASSERT_TRUE(platform::plist::writeFile(backup, two, platform::plist::Format::XML));
    auto table = state.systemAppStateDictionaryRestoringBackedUpState(true);
    ASSERT_TRUE(table);
    EXPECT_EQ(Value(*table), two);
    EXPECT_EQ(onDisk(), two);
    fs::remove(backup);
    // No backup: the table is cleared, and the empty table is the answer.
    auto cleared = state.systemAppStateDictionaryRestoringBackedUpState(true);
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SystemAppState, HandedOutTablesAreCopies) {
    state.addIdentifier("com.example.a", 1);
    auto table = state.systemAppStateDictionaryRestoringBackedUpState(false);
    // The table taken above must stay at one entry while a new one shows two.
    state.addIdentifier("com.example.b", 1);
    EXPECT_EQ(table->size(), 1u);
    EXPECT_EQ(state.systemAppStateDictionaryRestoringBackedUpState(false)->size(), 2u);
}

class UninstalledList : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    PVUninstalledAppList& list = PVUninstalledAppList::sharedList();
    std::string file = PVUninstalledAppList::_mapPath().path();

    void SetUp() override { list._resetForTesting(); }
    void TearDown() override { list._resetForTesting(); }
    // Sets the marker's age in whole days: 366 puts both times 366 * 86400 = 31622400 seconds
    // back. The times are set after the write, which would otherwise leave the file looking new.
    void marker(int daysAgo) {
        std::string m = root.writeFile("/var/mobile/Library/ApplicationSync", "");
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = time(nullptr) - daysAgo * 86400;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(utimensat(AT_FDCWD, m.c_str(), times, 0), 0);
    }
};

TEST_F(UninstalledList, NothingIsRecordedWithoutSynchronisation) {
    list.addIdentifier("com.example.a");
    EXPECT_TRUE(list.uninstalledDictionary().empty());
    EXPECT_FALSE(fs::exists(file));
    // A marker of 366 days counts the same as none, while the next test records with one of 364
    // days, so the limit lies between the two.
    marker(366);
    list.addIdentifier("com.example.a");
    EXPECT_TRUE(list.uninstalledDictionary().empty());
}

TEST_F(UninstalledList, RecentMarkerRecordsAndReplacesTheDate) {
    marker(364);
    list.addIdentifier("com.example.a");
    auto first = list.uninstalledDictionary().at("com.example.a").asDate();
    ASSERT_TRUE(first);
    platform::plist::Format format{};
    auto read = platform::plist::readFile(file, nullptr, &format);
    ASSERT_TRUE(read && read->isDictionary());
    EXPECT_EQ(format, platform::plist::Format::XML);
    EXPECT_TRUE(read->get("com.example.a")->isDate());
    EXPECT_TRUE(plistlibReads(file));
    // Gives the clock time to move on, so that the second date can differ from the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    list.addIdentifier("com.example.a");
    auto second = list.uninstalledDictionary().at("com.example.a").asDate();
    EXPECT_NE(*first, *second);
    // The later date takes the place of the earlier one under the same key.
    EXPECT_EQ(list.uninstalledDictionary().size(), 1u);
}

TEST_F(UninstalledList, ClearingRewritesOrDeletes) {
    marker(1);
    list.addIdentifier("com.example.a");
    list.addIdentifier("com.example.b");
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto before = fs::last_write_time(file);
    // Unlike the system app table, this list is written again even when no entry matched.
    list.removeIdentifiers({"com.example.none"});
    EXPECT_NE(fs::last_write_time(file), before);
    list.removeIdentifiers({"com.example.a", "com.example.b"});
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(list.uninstalledDictionary().empty());
}

TEST_F(UninstalledList, StartUpDeletesAStaleList) {
    marker(1);
    list.addIdentifier("com.example.a");
    // With a marker one day old the list is still current, so start-up keeps the file.
    list.preflightUninstalledMap();
    EXPECT_TRUE(fs::exists(file));
    marker(366);
    list.preflightUninstalledMap();
    EXPECT_FALSE(fs::exists(file));
    // The list in memory is left alone, and copies stay copies.
    auto copy = list.uninstalledDictionary();
    EXPECT_EQ(copy.size(), 1u);
}

}  // namespace
