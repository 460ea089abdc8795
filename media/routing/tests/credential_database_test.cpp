// The credential database against the sqlite3 program's view of its file.
#include "media/routing/SVDExternalDeviceCredentialDatabase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "testing/scratch/ScratchRoot.h"

namespace {

// What the sqlite3 program prints for `sql` on the file.
std::string sqlite(const std::string& file, const std::string& sql) {
    std::string command = "sqlite3 '" + file + "' \"" + sql + "\" 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

std::shared_ptr<SVDMutableExternalDeviceAuthTokenRecord> record(std::optional<std::string> token,
                                                                std::optional<std::string> device,
                                                                double created, double expires) {
    auto r = std::make_shared<SVDMutableExternalDeviceAuthTokenRecord>();
    r->setToken(std::move(token));
    r->setDeviceID(std::move(device));
    r->setDateCreated(platform::Date::fromUnixTime(created));
    r->setExpirationDate(platform::Date::fromUnixTime(expires));
    return r;
}

class CredentialDatabaseTest : public ::testing::Test {
  protected:
    std::string file() const { return root_("/var/mobile/Library/Sonivo/Credentials/tokens.db"); }
    double now() const { return double(std::time(nullptr)); }
    zelko::testing::ScratchRoot root_;
};

TEST_F(CredentialDatabaseTest, ANewFileHasTheSchemaVersionOneAndAWriteAheadLogForItsOwnerOnly) {
    {
        SVDExternalDeviceCredentialDatabase db(file());
        EXPECT_EQ(db.path(), file());
        EXPECT_TRUE(db.tokenRecords().empty());
        ASSERT_TRUE(db.saveTokenRecord(record("tok", "dev", 1700000000.9, now() + 3600)));
    }
    // The log is kept after the last connection closed, and is the owner's only too.
    EXPECT_EQ(modeOf(file() + "-wal"), 0600u);
    EXPECT_EQ(modeOf(root_("/var/mobile/Library/Sonivo/Credentials")), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    // The statement as stored, and as the sqlite3 program shows it.
    std::string schema = SVDExternalDeviceCredentialDatabase::kSchema;
    EXPECT_EQ(sqlite(file(), "SELECT sql FROM sqlite_master WHERE name = 'auth_tokens';") + ";",
              schema.substr(0, schema.size() - 1) + "\n;");
    EXPECT_EQ(sqlite(file(), ".schema auth_tokens"),
              "CREATE TABLE IF NOT EXISTS" + schema.substr(std::string("CREATE TABLE").size()) + "\n");
    EXPECT_EQ(sqlite(file(), "PRAGMA user_version;"), "1\n");
    EXPECT_EQ(sqlite(file(), "PRAGMA journal_mode;"), "wal\n");
    // Whole seconds since 1970, truncated.
    EXPECT_EQ(sqlite(file(),
                     "SELECT device_id, auth_token, date_created, typeof(expiration_date) FROM auth_tokens;"),
              "dev|tok|1700000000|integer\n");

    // Reopening leaves schema, version and rows as they were.
    SVDExternalDeviceCredentialDatabase again(file());
    auto records = again.tokenRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->token(), "tok");
    EXPECT_EQ(records[0]->dateCreated()->unixTime(), 1700000000.0);
    EXPECT_EQ(sqlite(file(), "PRAGMA user_version;"), "1\n");
}

TEST_F(CredentialDatabaseTest, AFileOfAnotherVersionIsKeptAsItIs) {
    for (const char* version : {"2", "-1"}) {
        std::remove(file().c_str());
        { SVDExternalDeviceCredentialDatabase made(file()); }  // makes the directory
        std::remove(file().c_str());
        std::remove((file() + "-wal").c_str());
        std::remove((file() + "-shm").c_str());
        ASSERT_EQ(
            sqlite(file(), std::string("CREATE TABLE future (x TEXT); INSERT INTO future VALUES ('kept'); "
                                       "PRAGMA user_version = ") +
                               version + ";"),
            "");
        {
            SVDExternalDeviceCredentialDatabase db(file());
            EXPECT_TRUE(db.tokenRecords().empty()) << version;
            EXPECT_FALSE(db.saveTokenRecord(record("t", "d", now(), now() + 60))) << version;
        }
        EXPECT_EQ(sqlite(file(), "PRAGMA user_version;"), std::string(version) + "\n");
        EXPECT_EQ(sqlite(file(), "SELECT x FROM future;"), "kept\n") << version;
    }
}

TEST_F(CredentialDatabaseTest, TokensAreStoredWholeAndATokenIsRequired) {
    SVDExternalDeviceCredentialDatabase db(file());
    const std::string token = "tök€n-\xF0\x9F\x94\x91", device = "Gerät 1";
    ASSERT_TRUE(db.saveTokenRecord(record(token, device, now(), now() + 60)));
    ASSERT_TRUE(db.saveTokenRecord(record("no device", std::nullopt, now(), now() + 60)));
    EXPECT_FALSE(db.saveTokenRecord(record(std::nullopt, "d", now(), now() + 60)));  // NOT NULL
    EXPECT_FALSE(db.saveTokenRecord(nullptr));
    EXPECT_EQ(sqlite(file(), "SELECT count(*), sum(device_id IS NULL) FROM auth_tokens;"), "2|1\n");
    EXPECT_EQ(sqlite(file(), "SELECT hex(auth_token) FROM auth_tokens WHERE id = 1;"),
              "74C3B66BE282AC6E2DF09F9491\n");
    SVDExternalDeviceCredentialDatabase reopened(file());
    auto records = reopened.tokenRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->token(), token);
    EXPECT_EQ(records[0]->deviceID(), device);
    EXPECT_EQ(records[1]->deviceID(), std::nullopt);
}

TEST_F(CredentialDatabaseTest, ExpiredTokensGoAtOpeningAndTheCacheReloadsAfterAClear) {
    {
        SVDExternalDeviceCredentialDatabase db(file());
        ASSERT_TRUE(db.saveTokenRecord(record("past", "a", now() - 100, now() - 1)));
        ASSERT_TRUE(db.saveTokenRecord(record("later", "b", now(), now() + 3600)));
        // A loaded cache takes new records at once.
        EXPECT_EQ(db.tokenRecords().size(), 2u);
        ASSERT_TRUE(db.saveTokenRecord(record("third", "c", now(), now() + 3600)));
        EXPECT_EQ(db.tokenRecords().size(), 3u);
    }
    SVDExternalDeviceCredentialDatabase db(file());
    auto records = db.tokenRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->token(), "later");
    EXPECT_EQ(records[1]->token(), "third");
    // Rows written by someone else show up once a clear drops the cache.
    ASSERT_EQ(sqlite(file(),
                     "INSERT INTO auth_tokens (auth_token, expiration_date) VALUES ('outside', 9999999999);"),
              "");
    EXPECT_EQ(db.tokenRecords().size(), 2u);
    ASSERT_TRUE(db.clearExpiredTokenRecords());
    EXPECT_EQ(db.tokenRecords().size(), 3u);
}

TEST_F(CredentialDatabaseTest, CopiesAreIndependentOfTheOriginal) {
    auto original = record("t", "d", 1, 2);
    auto copy = original->mutableCopy();
    copy->setToken("changed");
    EXPECT_EQ(original->token(), "t");
    EXPECT_EQ(copy->deviceID(), "d");
    EXPECT_EQ(original->copy()->token(), "t");
}

}  // namespace
