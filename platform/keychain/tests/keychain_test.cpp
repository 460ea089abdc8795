#include "platform/keychain/Keychain.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace platform::keychain;
using platform::Error;

class Keychain : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    std::string fileBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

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

    ASSERT_TRUE(SecItemDeleteAllWithAccessGroups({"TEAM.group.a", "TEAM.nothing"}, &e)) << e.description();
    EXPECT_TRUE(SecItemsInAccessGroup("TEAM.group.a", &e)->empty());
    EXPECT_EQ(SecItemsInAccessGroup("TEAM.group.b", &e)->size(), 1u);
    EXPECT_FALSE(SecItemCopySecret({"svc", "me", "TEAM.group.a"}, &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorItemNotFound));
}

TEST_F(Keychain, UpdateReplacesOrAddsAndDeleteTakesOneItem) {
    Error e;
    ASSERT_TRUE(SecItemUpdate({"svc", "den", "g"}, "first", &e)) << e.description();
    ASSERT_TRUE(SecItemUpdate({"svc", "den", "g"}, "second", &e)) << e.description();
    ASSERT_TRUE(SecItemAdd({"svc", "hall", "g"}, "kept", &e));
    EXPECT_EQ(*SecItemCopySecret({"svc", "den", "g"}, &e), "second");
    EXPECT_EQ(SecItemsInAccessGroup("g", &e)->size(), 2u);
    EXPECT_EQ(fileBytes(storePath()).find("second"), std::string::npos);
    ASSERT_TRUE(SecItemDelete({"svc", "den", "g"}, &e));
    EXPECT_TRUE(SecItemDelete({"svc", "den", "g"}, &e));  // gone already: fine
    EXPECT_FALSE(SecItemCopySecret({"svc", "den", "g"}, &e));
    EXPECT_EQ(*SecItemCopySecret({"svc", "hall", "g"}, &e), "kept");
}

TEST_F(Keychain, ASecretMovedToAnotherItemDoesNotOpen) {
    Error e;
    ASSERT_TRUE(SecItemAdd({"svc", "me", "g1"}, "s", &e));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE genp SET agrp = 'g2'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(SecItemCopySecret({"svc", "me", "g2"}, &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorDecode));
    EXPECT_EQ(e.description().find("\"s\""), std::string::npos);
}

TEST_F(Keychain, ABadKeyFileIsRefused) {
    root.writeFile("/var/Keychains/keychain.key", "short", 0600);
    Error e;
    EXPECT_FALSE(SecItemAdd({"svc", "me", "g"}, "s", &e));
    EXPECT_TRUE(e.is(kErrorDomain, kErrorKey));
}

}  // namespace
