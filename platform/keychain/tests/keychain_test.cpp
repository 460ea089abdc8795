/*
 * Checks the keychain from two sides: through its calls, and by reading or editing the store below
 * a scratch root directly. The sealing tests search the store's bytes for plain text, or change a
 * row's identity columns and expect its secret not to open. The upgrade tests copy in a store and
 * key of the first schema and watch user_version go from 0 to 2 on the first call that can get
 * hold of the store. Others fix what makes an item distinct and that an update of several items is
 * undone as a whole.
 */
#include "platform/keychain/Keychain.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/SqliteLockHolder.h"

namespace {

using namespace platform::keychain;
using platform::Error;

// gtest builds a new fixture, and with it a new root, for each test, so a test starts without the
// items of the one before.
class Keychain : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    // A file that cannot be opened gives an empty string, in which a search finds nothing either.
    // The tests therefore search the store only after a read through the API has shown that the
    // item is in it.
    std::string fileBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The group is part of an item's identity: the same service and account can be stored once in
// group a and once in group b, and only a second add to group a is a duplicate.
TEST_F(Keychain, ItemsLiveByGroupAndSecretsAreSealed) {
    Error e;
    ASSERT_TRUE(SecItemAdd({"svc", "me", "TEAM.group.a"}, "hunter2-secret", &e)) << e.description();
    ASSERT_TRUE(SecItemAdd({"svc", "me", "TEAM.group.b"}, "other", &e));
    EXPECT_FALSE(SecItemAdd({"svc", "me", "TEAM.group.a"}, "again", &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorDuplicateItem));
    EXPECT_EQ(*SecItemCopySecret({"svc", "me", "TEAM.group.a"}, &e), "hunter2-secret");
    EXPECT_EQ(fileBytes(storePath()).find("hunter2-secret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(keyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The second group holds nothing, which must not fail the call or keep group a from being
    // emptied. Group b has the same service and account and must stay.
    ASSERT_TRUE(SecItemDeleteAllWithAccessGroups({"TEAM.group.a", "TEAM.nothing"}, &e)) << e.description();
    EXPECT_TRUE(SecItemsInAccessGroup("TEAM.group.a", &e)->empty());
    EXPECT_EQ(SecItemsInAccessGroup("TEAM.group.b", &e)->size(), 1u);
    EXPECT_FALSE(SecItemCopySecret({"svc", "me", "TEAM.group.a"}, &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorItemNotFound));
}

// SecItemUpdate() is used for both of its cases: the first call adds "den", the second replaces
// its secret.
TEST_F(Keychain, UpdateReplacesOrAddsAndDeleteTakesOneItem) {
    Error e;
    ASSERT_TRUE(SecItemUpdate({"svc", "den", "g"}, "first", &e)) << e.description();
    ASSERT_TRUE(SecItemUpdate({"svc", "den", "g"}, "second", &e)) << e.description();
    ASSERT_TRUE(SecItemAdd({"svc", "hall", "g"}, "kept", &e));
    EXPECT_EQ(*SecItemCopySecret({"svc", "den", "g"}, &e), "second");
    // Two items, "den" and "hall": had the second update added a row instead of replacing one,
    // there would be three.
    EXPECT_EQ(SecItemsInAccessGroup("g", &e)->size(), 2u);
    EXPECT_EQ(fileBytes(storePath()).find("second"), std::string::npos);
    ASSERT_TRUE(SecItemDelete({"svc", "den", "g"}, &e));
    EXPECT_TRUE(SecItemDelete({"svc", "den", "g"}, &e));  // gone already: fine
    EXPECT_FALSE(SecItemCopySecret({"svc", "den", "g"}, &e));
    EXPECT_EQ(*SecItemCopySecret({"svc", "hall", "g"}, &e), "kept");
}

// A secret is bound to the identity it was sealed for. The row is moved to another group with
// plain SQL, so the lookup under g2 finds it, and the failure must be a decode error rather than a
// missing item.
TEST_F(Keychain, ASecretMovedToAnotherItemDoesNotOpen) {
    Error e;
    ASSERT_TRUE(SecItemAdd({"svc", "me", "g1"}, "s", &e));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE genp SET agrp = 'g2'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(SecItemCopySecret({"svc", "me", "g2"}, &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorDecode));
    // The secret is searched for with its quotes, because the bare letter also occurs in ordinary
    // words of an error text.
    EXPECT_EQ(e.description().find("\"s\""), std::string::npos);
}

TEST_F(Keychain, ABadKeyFileIsRefused) {
    // The file has to be there before the first keychain call, which would otherwise create a key
    // of its own. AES-256 takes 32 bytes and this file has five.
    root.writeFile("/var/Keychains/keychain.key", "short", 0600);
    Error e;
    EXPECT_FALSE(SecItemAdd({"svc", "me", "g"}, "s", &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorKey));
}

}  // namespace

namespace {

// A store written by the first schema: sonivod's route password, an app's item that provisd
// tracks, and tethrad's two root items of that time.
void installOldStore(const zelko::testing::ScratchRoot& root) {
    // Works on copies, since the upgrade rewrites the store in place and the test data must stay
    // at the first schema. The key comes along because the old secrets are sealed under it. Call
    // this before any keychain call of the test.
    const std::string data = KEYCHAIN_TEST_DATA "/old-schema/";
    std::filesystem::create_directories(root("/var/Keychains"));
    for (const char* name : {"keychain-2.db", "keychain.key"}) {
        std::filesystem::copy_file(data + name, root("/var/Keychains/") + name);
        ::chmod((root("/var/Keychains/") + name).c_str(), 0600);
    }
}

using zelko::testing::sqliteShell;

TEST_F(Keychain, AStoreOfTheFirstSchemaIsUpgradedKeepingEveryItem) {
    installOldStore(root);
    Error e;
    // This first call is what runs the upgrade; the checks of the version and columns below depend
    // on it having been made.
    auto password = SecItemCopySecret(
        {"com.zelko.virelo.password", "route-password:LivingRoom", "com.zelko.sonivod"}, &e);
    ASSERT_TRUE(password) << e.description();
    EXPECT_EQ(*password, "sesame-77");
    EXPECT_EQ(*SecItemCopySecret({"com.zelko.provisd.test", "installer", "com.zelko.Weatherly"}, &e),
              "provisd-secret");
    EXPECT_EQ(sqliteShell(storePath(), "PRAGMA user_version"), "2\n");
    // Rows of the first schema have no values for the newer columns, so each must show the
    // defaults: flag 0, no label, the device-only class and no view hint. The shell separates
    // columns with "|", so an empty label appears as "||".
    EXPECT_EQ(
        sqliteShell(
            storePath(),
            "SELECT service, account, agrp, sync, labl, pdmn, vwht FROM genp ORDER BY service, account"),
        "com.zelko.provisd.test|installer|com.zelko.Weatherly|0||always-this-device-only|\n"
        "com.zelko.tethrad.globals|EncryptionRoot|com.zelko.tethrad|0||always-this-device-only|\n"
        "com.zelko.tethrad.globals|IdentityRoot|com.zelko.tethrad|0||always-this-device-only|\n"
        "com.zelko.virelo.password|route-password:LivingRoom|com.zelko.sonivod|0||always-this-device-only|"
        "\n");
    std::vector<FoundItem> found;
    ASSERT_EQ(copyMatching({"com.zelko.tethrad.globals", "IdentityRoot", std::nullopt, std::nullopt}, true, 0,
                           found),
              0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].secret->size(), 16u);
    // The upgraded store takes new items of both kinds.
    EXPECT_EQ(addItem({"svc", "acct", "g", true, "L", kAccessibleAlways, kSyncViewMasterKeys}, "s"), 0);
    // Replacing the secret of an upgraded row shows that it can be written as well as read.
    EXPECT_TRUE(SecItemUpdate({"com.zelko.virelo.password", "route-password:LivingRoom", "com.zelko.sonivod"},
                              "new", &e));
}

TEST_F(Keychain, WhileTheUpgradeCannotRunEveryCallAnswersPending) {
    installOldStore(root);
    // The holder keeps the store locked until release(), so the calls in between find it at the
    // old schema and unable to change. Reads must answer pending too, not just writes.
    zelko::testing::SqliteLockHolder holder(storePath());
    ASSERT_TRUE(holder.held());
    std::vector<FoundItem> found;
    EXPECT_EQ(
        copyMatching({"com.zelko.tethrad.globals", std::nullopt, std::nullopt, std::nullopt}, true, 0, found),
        kStatusUpgradePending);
    EXPECT_EQ(addItem({"svc", "acct", "g"}, "s"), kStatusUpgradePending);
    Error e;
    EXPECT_FALSE(SecItemCopySecret(
        {"com.zelko.virelo.password", "route-password:LivingRoom", "com.zelko.sonivod"}, &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorUpgradePending));
    holder.release();
    // The shell reads the version without going through the keychain, so this look does not itself
    // start the upgrade. The read that follows does, and the version is then 2.
    EXPECT_EQ(sqliteShell(storePath(), "PRAGMA user_version"), "0\n");  // nothing half done
    EXPECT_EQ(*SecItemCopySecret(
                  {"com.zelko.virelo.password", "route-password:LivingRoom", "com.zelko.sonivod"}, &e),
              "sesame-77");
    EXPECT_EQ(sqliteShell(storePath(), "PRAGMA user_version"), "2\n");
}

// Both items share service, account and group and differ in the flag alone.
TEST_F(Keychain, TheSynchronisableFlagKeepsTwoItemsApartAndAttributesAreKept) {
    ASSERT_EQ(addItem({"BluetoothLE", "Public 00:1A:7D:DA:71:13", "g", false, "L1"}, "local"), 0);
    ASSERT_EQ(addItem({"BluetoothLE", "Public 00:1A:7D:DA:71:13", "g", true, "L2", kAccessibleAlways,
                       kSyncViewMasterKeys},
                      "synced"),
              0);
    // Label and accessibility are not part of the identity: this add leaves both at their defaults
    // and still collides with the item labelled "L2".
    EXPECT_EQ(addItem({"BluetoothLE", "Public 00:1A:7D:DA:71:13", "g", true}, "again"), kStatusDuplicateItem);
    std::vector<FoundItem> found;
    ASSERT_EQ(copyMatching({"BluetoothLE", std::nullopt, std::nullopt, std::nullopt}, true, 0, found), 0);
    // Results are ordered by the flag last, so the local item (false) is found[0] and the synced
    // one (true) is found[1].
    ASSERT_EQ(found.size(), 2u);
    EXPECT_FALSE(found[0].attributes.synchronizable);
    EXPECT_EQ(*found[0].secret, "local");
    EXPECT_EQ(found[0].attributes.accessibility, kAccessibleAlwaysThisDeviceOnly);
    EXPECT_EQ(found[1].attributes.label, "L2");
    EXPECT_EQ(found[1].attributes.accessibility, kAccessibleAlways);
    EXPECT_EQ(found[1].attributes.syncViewHint, kSyncViewMasterKeys);
    EXPECT_EQ(*found[1].secret, "synced");
    found.clear();
    ASSERT_EQ(copyMatching({"BluetoothLE", std::nullopt, std::nullopt, true}, false, 0, found), 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].secret);
    // The flag is sealed with the secret: a row whose flag is changed behind the store's back
    // does not open.
    ASSERT_EQ(deleteItems({"BluetoothLE", std::nullopt, std::nullopt, false}), 0);
    // With the local item deleted, the one row left is the synced one. Setting its flag to 0 makes
    // it match a query for local items, but its secret was sealed with the flag set.
    sqliteShell(storePath(), "UPDATE genp SET sync = 0");
    found.clear();
    EXPECT_EQ(copyMatching({"BluetoothLE", std::nullopt, std::nullopt, false}, true, 0, found),
              kStatusDecode);
    // Matching goes by the stored columns: the row now says 0, so a query for flag true has
    // nothing to delete.
    EXPECT_EQ(deleteItems({"BluetoothLE", std::nullopt, std::nullopt, true}), kStatusItemNotFound);
    EXPECT_EQ(copyMatching({"Nothing", std::nullopt, std::nullopt, std::nullopt}, false, 0, found),
              kStatusItemNotFound);
}

// Starts with a and b in "old" and another b in "new". Item a could move on its own, so finding it
// still in "old" shows that its change was undone along with b's.
TEST_F(Keychain, UpdatesChangeAllOrNothing) {
    ASSERT_EQ(addItem({"svc", "a", "old"}, "sa"), 0);
    ASSERT_EQ(addItem({"svc", "b", "old"}, "sb"), 0);
    ASSERT_EQ(addItem({"svc", "b", "new"}, "sb-new"), 0);
    // Moving both into "new" meets b's copy there: nothing moves.
    EXPECT_EQ(updateItems({"svc", std::nullopt, "old", std::nullopt}, {std::nullopt, std::nullopt, "new"}),
              kStatusDuplicateItem);
    std::vector<FoundItem> found;
    ASSERT_EQ(copyMatching({"svc", std::nullopt, "old", std::nullopt}, true, 0, found), 0);
    EXPECT_EQ(found.size(), 2u);
    // A moved item is sealed again for its new group and keeps its secret.
    ASSERT_EQ(updateItems({"svc", "a", std::nullopt, false}, {std::nullopt, "label", "new"}), 0);
    found.clear();
    // The query leaves the group open, so a single result proves that the item was moved and not
    // copied.
    ASSERT_EQ(copyMatching({"svc", "a", std::nullopt, std::nullopt}, true, 0, found), 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].attributes.accessGroup, "new");
    EXPECT_EQ(found[0].attributes.label, "label");
    EXPECT_EQ(*found[0].secret, "sa");
    // Naming the group limits the change to one of the two b items; the reads below check that the
    // copy in "old" keeps "sb". They also pass a null error, which is allowed.
    ASSERT_EQ(updateItems({"svc", "b", "new", false}, {"changed", std::nullopt, std::nullopt}), 0);
    EXPECT_EQ(*SecItemCopySecret({"svc", "b", "new"}, nullptr), "changed");
    EXPECT_EQ(*SecItemCopySecret({"svc", "b", "old"}, nullptr), "sb");
    // Unlike SecItemUpdate(), updateItems() never adds an item: without a match it reports that.
    EXPECT_EQ(updateItems({"svc", "zzz", std::nullopt, std::nullopt}, {"x", std::nullopt, std::nullopt}),
              kStatusItemNotFound);
}

}  // namespace
