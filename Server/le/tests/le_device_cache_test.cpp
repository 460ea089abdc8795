// The LE device cache databases: the files and schema they make, records written and read
// back, damaged files and rows, the legacy property list, the on-disk bounds, paired records
// rebuilt from keychain data, the protected cache, and the manager over real files.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "Server/le/LeDeviceCache.h"
#include "Server/platform/DebugSettings.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"
#include "platform/sysstate/SystemState.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

namespace fs = std::filesystem;
namespace ss = platform::sysstate;

// Only the type and the last byte vary. Type 1 is stored as "Random" and type 0 as "Public", so
// addr(1, 3) and addr(0, 3) are two different addresses although their bytes match.
LeDeviceAddress addr(uint8_t type, uint8_t last) {
    LeDeviceAddress a;
    a.type = type;
    a.bytes = {0xC0, 0x1A, 0x7D, 0xDA, 0x71, last};
    return a;
}

// The last byte is what tells these identifiers apart, and it shows as the last two hex digits of
// the stored text: ident(0x21) ends in "AB21".
LeDeviceId ident(uint8_t n) {
    LeDeviceId id{};
    id.fill(0xAB);
    id[15] = n;
    return id;
}

// Identifier and address are both derived from n, so records made with different n never share
// either. Positions, name and tags stay at their defaults until a test sets them.
LeDevice record(uint8_t n, bool paired = false) {
    LeDevice d;
    d.identifier = ident(n);
    d.address = addr(1, n);
    d.paired = paired;
    return d;
}

// Rows of a query on a database file, each as its columns' texts ("NULL" for a null).
std::vector<std::vector<std::string>> rows(const std::string& path, const std::string& query) {
    // Failure to open or to prepare gives an empty result, just as a query without rows does.
    // Checks for emptiness are therefore weaker than checks on a count or a value.
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> out;
    // Opened read-only, so looking at a missing file does not create it and spoil a later check
    // that it is absent.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, and it has to be closed all the
        // same. Closing a null handle does nothing.
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                // Integer columns are converted to text here, so a position of 7 compares as "7".
                // The pointer lasts only until the statement moves on, hence the copy into a
                // string.
                const unsigned char* t = sqlite3_column_text(s, c);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(row);
        }
    }
    // The statement goes before the connection, because sqlite3_close refuses while a statement is
    // still open. Finalizing the null left by a failed prepare is harmless.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// An ASSERT in here ends only this helper. The calling test is marked failed but carries on with
// its next statement.
void exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
}

// Keeps what the load callback reported. The fields are written and awaited under one mutex, so
// the callback may come on another thread, before or after wait() is entered.
struct Loaded : LeDeviceCacheEventListener {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    // -1 means not reported yet, which keeps a missing callback apart from a reported position of
    // 0.
    int32_t seen = -1, connected = -1;
    void protectedCacheLoaded(int32_t s, int32_t c) override {
        std::lock_guard<std::mutex> g(m);
        ++calls;
        seen = s;
        connected = c;
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> g(m);
        // The predicate looks at calls, so a callback that came first is not missed and a spurious
        // wake-up does not count. The result is false after ten seconds without one. calls is not
        // reset, so later waits return at once.
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return calls > 0; });
    }
};

// Caps the seen-only rows kept on disk, as a device's debug settings would.
struct SmallDisk : DebugSettings {
    bool getInt(const std::string& section, const std::string& key, int32_t& out) override {
        if (section == "LeDeviceCache" && key == "MaxSeenOnDisk") {
            out = 2;
            return true;
        }
        if (section == "LeDeviceCache" && key == "MaxConnectedOnDisk") {
            out = 0;  // below 1: ignored
            return true;
        }
        // Every other setting reads as not set, which leaves the cache its own defaults.
        return false;
    }
};

// Member order matters on destruction: the proxy goes first, then the cache it points to, then the
// listener, and the scratch directory last, once the database files are closed.
class LeDeviceCacheTest : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    std::string dir = root("/cache/Library/Database");
    std::string paired = dir + "/com.zelko.Harbolt.ledevices.paired.db";
    std::string other = dir + "/com.zelko.Harbolt.ledevices.other.db";
    Loaded listener;
    std::unique_ptr<LeDeviceCache> cache;
    std::unique_ptr<LeDeviceCacheProxy> proxy;

    // The first-unlock state lives outside the fixture, so it is put back to unlocked here.
    // Otherwise a test that stops while it is locked would leave the next ones without their
    // second database.
    void TearDown() override { ss::setNotificationState(ss::kKeybagFirstUnlockNotification, 0, false); }

    // Stands for a daemon start on whatever files are in dir. The proxy holds a plain pointer to
    // the cache, so it is dropped before the cache is replaced. Tests that alter the files in
    // between reset both themselves, to have the files closed first.
    bool open() {
        proxy.reset();
        cache = std::make_unique<LeDeviceCache>(dir);
        proxy = std::make_unique<LeDeviceCacheProxy>(cache.get());
        return proxy->initializeDatabases(&listener);
    }
    std::vector<std::string> corruptFiles() {
        std::vector<std::string> out;
        // directory_iterator throws on a missing directory, which here simply means that nothing
        // was set aside.
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().string().ends_with(".corrupt")) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(LeDeviceCacheTest, CreatesBothFilesWithTheSchemaPrivatelyAndInWal) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(listener.wait());
    // Empty tables report 0 as their largest positions, not the listener's initial -1.
    EXPECT_EQ(listener.seen, 0);
    EXPECT_EQ(listener.connected, 0);
    for (const auto& [path, table] : {std::pair{paired, "PairedDevices"}, std::pair{other, "OtherDevices"}}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        // The mask drops the file type bits, leaving the permissions: read and write for the owner
        // and nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        EXPECT_EQ(rows(path, "SELECT value FROM _SqliteDatabaseProperties WHERE key = '_ClientVersion'"),
                  (std::vector<std::vector<std::string>>{{"2"}}));
        // WAL mode is recorded in the database file itself, so this separate connection sees it
        // too.
        EXPECT_EQ(rows(path, "PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
        auto sql = rows(path, std::string("SELECT sql FROM sqlite_master WHERE name = '") + table + "'");
        ASSERT_EQ(sql.size(), 1u);
        // SQLite keeps the column list as it was written, so this pins names, types, order and
        // even spacing. The round-trip test depends on the order, since it reads columns by index
        // from a SELECT *.
        EXPECT_EQ(sql[0][0],
                  std::string("CREATE TABLE ") + table +
                      "(Uuid TEXT, Name TEXT, NameOrigin INT, Address TEXT, ResolvedAddress TEXT, "
                      "LastSeenTime INT, LastConnectionTime INT, GATTServiceChangeConfig INT, Tags TEXT, "
                      "HelvarIdentifier TEXT)");
    }
}

TEST_F(LeDeviceCacheTest, RecordsRoundTripInTheirColumnForm) {
    ASSERT_TRUE(open());
    LeDevice d = record(1);
    d.setName("Peer Watch", kLeNameAdvertisement);
    d.lastSeenPosition = 7;
    d.lastConnectedPosition = 3;
    d.serviceChangedConfigured = true;
    // Given out of order on purpose: the set sorts them, so the column holds "a,b" whatever the
    // order of insertion.
    d.tags = {"b", "a"};
    d.helvarIdentifier = "H-1";
    proxy->writeDevice(d);
    LeDevice bare = record(2);
    bare.lastSeenPosition = 1;
    proxy->writeDevice(bare);

    auto stored = rows(other, "SELECT * FROM OtherDevices ORDER BY Uuid");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0],
              (std::vector<std::string>{"ABABABAB-ABAB-ABAB-ABAB-ABABABABAB01", "Peer Watch", "1",
                                        "Random C0:1A:7D:DA:71:01", "NULL", "7", "3", "1", "a,b", "H-1"}));
    EXPECT_EQ(stored[1][8], "NULL");  // no tags
    EXPECT_EQ(stored[1][1], "");      // no name
    // The two counts do not overlap. Record 1 has been both seen (7) and connected (3) and counts
    // only as connected; record 2 has only a seen position and counts as seen.
    EXPECT_EQ(cache->connectedDeviceCount(), 1);
    EXPECT_EQ(cache->seenDeviceCount(), 1);

    auto back = proxy->readDevice(ident(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "Peer Watch");
    EXPECT_EQ(back->nameOrigin, kLeNameAdvertisement);
    EXPECT_EQ(back->tags, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(back->lastSeenPosition, 7);
    EXPECT_EQ(back->lastConnectedPosition, 3);
    EXPECT_TRUE(back->serviceChangedConfigured);
    EXPECT_FALSE(back->paired);
    EXPECT_FALSE(back->hasResolvedAddress);
    // A NULL tags column reads back as an empty set, not as a set holding one empty tag.
    EXPECT_TRUE(proxy->readDevice(ident(2))->tags.empty());
    auto byAddress = proxy->readDeviceByAddress(addr(1, 1));
    ASSERT_TRUE(byAddress);
    EXPECT_EQ(byAddress->identifier, ident(1));
    EXPECT_FALSE(proxy->readDevice(ident(9)));

    // Unpaired after being paired: the row moves to the other table.
    LeDevice p = record(3, true);
    p.resolvedAddress = addr(0, 3);
    p.hasResolvedAddress = true;
    proxy->writeDevice(p);
    EXPECT_EQ(rows(paired, "SELECT ResolvedAddress FROM PairedDevices"),
              (std::vector<std::vector<std::string>>{{"Public C0:1A:7D:DA:71:03"}}));
    // The record's own address is the random one ending in 03, so this public one can match only
    // through the ResolvedAddress column.
    auto viaResolved = proxy->readDeviceByAddress(addr(0, 3));
    ASSERT_TRUE(viaResolved);
    EXPECT_TRUE(viaResolved->paired);
    EXPECT_TRUE(viaResolved->hasResolvedAddress);
    p.paired = false;
    proxy->writeDevice(p);
    EXPECT_TRUE(rows(paired, "SELECT * FROM PairedDevices").empty());
    // Records 1 and 2 plus the one that has just moved over.
    EXPECT_EQ(rows(other, "SELECT COUNT() FROM OtherDevices")[0][0], "3");
    proxy->removeDevice(p);
    EXPECT_EQ(rows(other, "SELECT COUNT() FROM OtherDevices")[0][0], "2");
}

// Rows are put in behind the cache's back. Damage to a name, an origin or a tag list costs only
// that part, while an unusable address costs the whole row.
TEST_F(LeDeviceCacheTest, StoredRowsAreReadAsOutsideInput) {
    ASSERT_TRUE(open());
    proxy.reset();
    cache.reset();
    // A null address is stored as NULL. nameRead is the name expected after cleaning and matters
    // only where read is true.
    struct Row {
        const char* uuid;
        const char* name;
        const char* address;
        bool read;
        const char* nameRead;
    } cases[] = {
        {"ABABABAB-ABAB-ABAB-ABAB-ABABABABAB11", "It///901s", "Random C0:1A:7D:DA:71:11", true, "It's"},
        {"ABABABAB-ABAB-ABAB-ABAB-ABABABABAB12", "a///900b///902", "Public C0:1A:7D:DA:71:12", true,
         "a\u2019b`"},
        {"ABABABAB-ABAB-ABAB-ABAB-ABABABABAB13", "Ba\xFFnd", "Public C0:1A:7D:DA:71:13", true, "Band"},
        {"not a uuid", "x", "Public C0:1A:7D:DA:71:14", false, ""},
        {"ABABABAB-ABAB-ABAB-ABAB-ABABABABAB15", "x", "garbage", false, ""},
        {"ABABABAB-ABAB-ABAB-ABAB-ABABABABAB16", "x", nullptr, false, ""},
    };
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    for (const Row& r : cases) {
        sqlite3_stmt* s = nullptr;
        // Each row also carries an origin of 9 and an empty tag between two commas, so those
        // repairs are checked on every row that can be read.
        ASSERT_EQ(
            sqlite3_prepare_v2(db,
                               "INSERT INTO OtherDevices (Uuid, Name, NameOrigin, Address, Tags) VALUES "
                               "(?1, ?2, 9, ?3, 'x,,y')",
                               -1, &s, nullptr),
            SQLITE_OK);
        // SQLITE_STATIC makes SQLite use the strings in place. They are literals, so they outlive
        // the statement.
        sqlite3_bind_text(s, 1, r.uuid, -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 2, r.name, -1, SQLITE_STATIC);
        // A parameter left unbound is inserted as NULL.
        if (r.address) sqlite3_bind_text(s, 3, r.address, -1, SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    ASSERT_TRUE(open());
    for (const Row& r : cases) {
        auto id = platform::UUID::parse(r.uuid);
        // The row whose identifier does not parse cannot be asked for by identifier. It is covered
        // only by the row count at the end.
        if (!id) continue;
        LeDeviceId key{};
        std::copy(id->bytes().begin(), id->bytes().begin() + 16, key.begin());
        auto back = proxy->readDevice(key);
        ASSERT_EQ(back != nullptr, r.read) << r.uuid;
        if (!back) continue;
        EXPECT_EQ(back->name, r.nameRead) << r.uuid;
        EXPECT_EQ(back->nameOrigin, kLeNameUnknown) << r.uuid;  // an origin out of range
        EXPECT_EQ(back->tags, (std::set<std::string>{"x", "y"}));
    }
    // An address text that would change a statement built from text finds nothing.
    EXPECT_FALSE(cache->readDeviceByAddress(leAddressFromString("Public 00:00:00:00:00:00")));
    // Reading deletes nothing: the three unusable rows are still in the table beside the three
    // good ones.
    EXPECT_EQ(rows(other, "SELECT COUNT() FROM OtherDevices")[0][0], "6");
}

TEST_F(LeDeviceCacheTest, DamagedFilesAreSetAsideAndReplaced) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
    } cases[] = {
        {"no version row", [](const std::string& p) { exec(p, "DELETE FROM _SqliteDatabaseProperties"); }},
        {"no table", [](const std::string& p) { exec(p, "DROP TABLE PairedDevices"); }},
        {"not a database",
         [](const std::string& p) {
             // Leftover log files could supply good pages over the text written next, and the file
             // would then not look damaged.
             fs::remove(p + "-wal");
             fs::remove(p + "-shm");
             FILE* f = std::fopen(p.c_str(), "w");
             // A SQLite file starts with a fixed signature. This text does not, so the file is
             // rejected when it is first read.
             std::fputs("this is not a database at all, just some text that fills the header page", f);
             std::fclose(f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty directory, so the single .corrupt file expected below can
        // only come from that case.
        fs::remove_all(dir);
        ASSERT_TRUE(open());
        LeDevice p = record(1, true);
        proxy->writeDevice(p);
        // Both are closed before the damage, so that it is done to a file at rest and is met on
        // the next open.
        proxy.reset();
        cache.reset();
        c.damage(paired);
        ASSERT_TRUE(open());
        // Exactly one, because only the paired file was damaged and the other database must be
        // left in place.
        EXPECT_EQ(corruptFiles().size(), 1u);
        EXPECT_EQ(rows(paired, "SELECT value FROM _SqliteDatabaseProperties")[0][0], "2");
        // Nothing is salvaged from the damaged file: the replacement starts empty, and the next
        // write shows that it is usable.
        EXPECT_FALSE(proxy->readDevice(ident(1)));
        proxy->writeDevice(p);
        EXPECT_TRUE(proxy->readDevice(ident(1)));
    }
}

TEST_F(LeDeviceCacheTest, ALinkInPlaceOfTheFileIsNeverFollowed) {
    const std::string target = root.writeFile("/elsewhere/precious", "keep me");
    fs::create_directories(dir);
    fs::create_symlink(target, paired);
    ASSERT_TRUE(open());
    EXPECT_EQ(root.readFile("/elsewhere/precious"), "keep me");
    // is_symlink examines the path itself without following it, so this shows that the link was
    // replaced and not merely left unused.
    EXPECT_FALSE(fs::is_symlink(paired));
    EXPECT_EQ(rows(paired, "SELECT value FROM _SqliteDatabaseProperties")[0][0], "2");
}

TEST_F(LeDeviceCacheTest, LegacyPlistBecomesRowsWithPositionsInOrder) {
    using platform::Value;
    // Builds one legacy entry. The times are plain numbers of which only the order survives the
    // import, and the integer among the tags is to be skipped.
    auto device = [](const char* address, int64_t seen, int64_t connected) {
        Value d = Value::Dictionary{};
        d.setValue("Address", Value(std::string(address)));
        d.setValue("LastSeenTime", Value(seen));
        d.setValue("LastConnectionTime", Value(connected));
        d.setValue("Name", Value(int64_t(5)));  // of the wrong kind: no name
        Value tags = Value::Array{};
        tags.append(Value(std::string("t2")));
        tags.append(Value(std::string("t1")));
        tags.append(Value(int64_t(3)));
        d.setValue("Tags", tags);
        return d;
    };
    Value others = Value::Dictionary{};
    others.setValue("ABABABAB-ABAB-ABAB-ABAB-ABABABABAB01", device("Public C0:1A:7D:DA:71:01", 100, 0));
    others.setValue("ABABABAB-ABAB-ABAB-ABAB-ABABABABAB02", device("Public C0:1A:7D:DA:71:02", 900, 500));
    others.setValue("ABABABAB-ABAB-ABAB-ABAB-ABABABABAB03", device("Public C0:1A:7D:DA:71:03", 200, 300));
    Value pairedDevices = Value::Dictionary{};
    pairedDevices.setValue("ABABABAB-ABAB-ABAB-ABAB-ABABABABAB04", device("Public C0:1A:7D:DA:71:04", 0, 0));
    Value plist = Value::Dictionary{};
    plist.setValue("OtherDevices", others);
    plist.setValue("PairedDevices", pairedDevices);
    const std::string legacy = root("/var/mobile/Library/Preferences/com.zelko.Harbolt.ledevices.plist");
    fs::create_directories(fs::path(legacy).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(legacy, plist, platform::plist::Format::Binary));

    ASSERT_TRUE(open());
    // Times become positions that keep their order: seen 100, 200 and 900 turn into 1, 2 and 3,
    // and connected 300 and 500 into 2 and 3. A connection time of 0 stays 0, so a device never
    // connected is not given a position.
    EXPECT_EQ(
        rows(other,
             "SELECT Uuid, LastConnectionTime, LastSeenTime, Name, Tags FROM OtherDevices ORDER BY Uuid"),
        (std::vector<std::vector<std::string>>{
            {"ABABABAB-ABAB-ABAB-ABAB-ABABABABAB01", "0", "1", "NULL", "t1,t2"},
            {"ABABABAB-ABAB-ABAB-ABAB-ABABABABAB02", "3", "3", "NULL", "t1,t2"},
            {"ABABABAB-ABAB-ABAB-ABAB-ABABABABAB03", "2", "2", "NULL", "t1,t2"}}));
    EXPECT_EQ(rows(paired, "SELECT Uuid FROM PairedDevices").size(), 1u);
    // The list is moved out of the preferences directory, not deleted, so its contents remain at
    // the new place after the import.
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(root("/var/mobile/Library/Harbolt/com.zelko.Harbolt.ledevices.plist")));
    ASSERT_TRUE(listener.wait());
    // These are the largest positions stored, not numbers of devices. The counts below differ: one
    // row never connected and two that were.
    EXPECT_EQ(listener.seen, 3);
    EXPECT_EQ(listener.connected, 3);
    EXPECT_EQ(cache->seenDeviceCount(), 1);
    EXPECT_EQ(cache->connectedDeviceCount(), 2);
}

TEST_F(LeDeviceCacheTest, ALegacyDatabaseIsMovedPrivately) {
    const std::string legacy =
        root.writeFile("/var/mobile/Library/Harbolt/com.zelko.Harbolt.ledevices.paired.db", "", 0644);
    // Only the directory and the path are wanted from the line above. A real cache makes the
    // database at that path next.
    fs::remove(legacy);
    {
        // The inner scope closes this cache before open() moves its file. Its null listener means
        // that nobody is told of the load.
        LeDeviceCache maker(root("/var/mobile/Library/Harbolt"));
        LeDeviceCacheProxy p(&maker);
        ASSERT_TRUE(p.initializeDatabases(nullptr));
        p.writeDevice(record(1, true));
    }
    ASSERT_TRUE(open());
    EXPECT_FALSE(fs::exists(legacy));
    struct stat st {};
    ASSERT_EQ(::stat(paired.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(proxy->readDevice(ident(1)));
}

TEST_F(LeDeviceCacheTest, OtherDevicesStayWithinTheirBounds) {
    // The settings object is a local, so it is installed only around open(). The limits still hold
    // afterwards, which shows that they are taken when the cache is set up.
    SmallDisk settings;
    DebugSettings::install(&settings);
    // The result is kept and checked after the uninstall, because an ASSERT here would return with
    // a pointer to this local still installed.
    const bool opened = open();
    DebugSettings::install(nullptr);
    ASSERT_TRUE(opened);
    EXPECT_EQ(cache->maxSeenDevices(), 2);
    // The setting of 0 was turned down, so the default stays in force.
    EXPECT_EQ(cache->maxConnectedDevices(), 5000);
    for (uint8_t n : {1, 2}) {
        LeDevice d = record(n);
        // Record 1 is written first but has the higher position, 20 against 10. When record 4
        // arrives with 30, record 2 has to go, which tells eviction by position from eviction by
        // order of writing.
        d.lastSeenPosition = n == 1 ? 20 : 10;
        proxy->writeDevice(d);
    }
    LeDevice connected = record(3);
    connected.lastConnectedPosition = 1;
    proxy->writeDevice(connected);  // fewer connected rows than the bound: nothing goes
    EXPECT_EQ(rows(other, "SELECT COUNT() FROM OtherDevices")[0][0], "3");
    LeDevice third = record(4);
    third.lastSeenPosition = 30;
    proxy->writeDevice(third);  // the row seen longest ago goes
    EXPECT_EQ(rows(other, "SELECT Uuid FROM OtherDevices WHERE LastConnectionTime = 0 ORDER BY Uuid"),
              (std::vector<std::vector<std::string>>{{"ABABABAB-ABAB-ABAB-ABAB-ABABABABAB01"},
                                                     {"ABABABAB-ABAB-ABAB-ABAB-ABABABABAB04"}}));
    EXPECT_EQ(cache->seenDeviceCount(), 2);
    // Rewriting a kept record replaces its row and evicts nothing more.
    proxy->writeDevice(third);
    EXPECT_EQ(rows(other, "SELECT COUNT() FROM OtherDevices")[0][0], "3");
    // Paired records are never evicted.
    for (uint8_t n = 10; n < 14; ++n) proxy->writeDevice(record(n, true));
    // Four rows stay although the limit on seen devices is 2.
    EXPECT_EQ(rows(paired, "SELECT COUNT() FROM PairedDevices")[0][0], "4");
}

TEST_F(LeDeviceCacheTest, PairedDevicesFromKeychainData) {
    ASSERT_TRUE(open());
    // Type 0, a public address. The last argument of the calls below says whether the record may
    // be missing: true gives null for an unknown device, false has it rebuilt.
    const LeDeviceAddress a = addr(0, 0x21);
    const LeDeviceId id = ident(0x21);
    // Allowed to be missing: nothing is made.
    EXPECT_FALSE(proxy->loadPairedDevice(&id, a, true));
    EXPECT_TRUE(rows(paired, "SELECT * FROM PairedDevices").empty());
    // Not allowed: rebuilt with the address as its resolved address, and written.
    auto rebuilt = proxy->loadPairedDevice(&id, a, false);
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(rebuilt->paired);
    EXPECT_TRUE(rebuilt->hasResolvedAddress);
    EXPECT_EQ(rebuilt->resolvedAddress.bytes, a.bytes);
    EXPECT_EQ(rows(paired, "SELECT Uuid, Address, ResolvedAddress FROM PairedDevices"),
              (std::vector<std::vector<std::string>>{
                  {leDeviceIdString(id), "Public C0:1A:7D:DA:71:21", "Public C0:1A:7D:DA:71:21"}}));
    // A stale copy under another identifier is deleted when the device loads again; the
    // record found is the one asked for.
    LeDevice stale = record(0x22, true);
    stale.address = a;
    proxy->writeDevice(stale);
    // The identifier passed in is left out of the count, so of the two rows with this address only
    // the stale one is a duplicate.
    EXPECT_EQ(proxy->duplicatePairedDevicesForAddress(a, id), 1);
    auto again = proxy->loadPairedDevice(&id, a, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->identifier, id);
    EXPECT_EQ(proxy->duplicatePairedDevicesForAddress(a, id), 0);
    // The stale row was really deleted by the load, not just passed over.
    EXPECT_EQ(rows(paired, "SELECT COUNT() FROM PairedDevices")[0][0], "1");
    // Without an identifier the row is found by address.
    auto byAddress = proxy->loadPairedDevice(nullptr, a, false);
    ASSERT_TRUE(byAddress);
    EXPECT_EQ(byAddress->identifier, id);
    // A non-paired row found in the other table comes back paired.
    LeDevice seen = record(0x23);
    proxy->writeDevice(seen);
    // Missing is allowed here, so a result proves that the existing row was found and not that a
    // new record was made up.
    auto promoted = proxy->loadPairedDevice(&seen.identifier, seen.address, true);
    ASSERT_TRUE(promoted);
    EXPECT_TRUE(promoted->paired);
}

TEST_F(LeDeviceCacheTest, TheProtectedCacheWaitsForTheFirstUnlock) {
    ss::setNotificationState(ss::kKeybagFirstUnlockNotification, ss::kKeybagLockedSinceBootState, false);
    // Opening succeeds even though one of the two databases has to stay closed: the paired one is
    // needed before the first unlock, the other waits.
    ASSERT_TRUE(open());
    EXPECT_TRUE(cache->isOpen(LeDeviceCache::kPaired));
    EXPECT_FALSE(cache->isOpen(LeDeviceCache::kOther));
    EXPECT_FALSE(fs::exists(other));
    proxy->writeDevice(record(1));        // ignored
    proxy->writeDevice(record(2, true));  // paired records are always written
    // The earlier write was dropped, not queued, and the read finds nothing while the database is
    // closed.
    EXPECT_FALSE(proxy->readDevice(ident(1)));
    EXPECT_TRUE(proxy->readDevice(ident(2)));
    proxy->tryLoadProtectedCache();  // still locked
    EXPECT_FALSE(cache->isOpen(LeDeviceCache::kOther));
    EXPECT_EQ(listener.calls, 0);

    // Changing the state does not load anything by itself in this test; the call on the next line
    // stands in for the monitor's.
    ss::setNotificationState(ss::kKeybagFirstUnlockNotification, 0, false);
    cache->keybagUnlocked(true);  // as the monitor calls it
    ASSERT_TRUE(listener.wait());
    proxy->tryLoadProtectedCache();  // already open: nothing more
    EXPECT_TRUE(cache->isOpen(LeDeviceCache::kOther));
    proxy->writeDevice(record(1));
    EXPECT_TRUE(proxy->readDevice(ident(1)));
    // One report for the whole run: neither the attempt while locked nor the one after loading
    // adds another.
    EXPECT_EQ(listener.calls, 1);
}

// Two managers run one after the other over the same files, each with its own cache, so whatever
// the second one knows must have come from disk.
TEST_F(LeDeviceCacheTest, TheManagerKeepsDevicesAcrossRestarts) {
    const LeDeviceAddress a = addr(0, 0x31);
    LeDeviceId id;
    {
        cache = std::make_unique<LeDeviceCache>(dir);
        LeDeviceManager m(cache.get());
        m.init();
        // With true as the second argument an unknown address is given a new identifier, which
        // must not be the all-zero one.
        id = m.getDeviceForAddress(a, true, false);
        ASSERT_NE(id, LeDeviceId{});
        EXPECT_TRUE(m.setName(id, "Peer Watch", kLeNameAdvertisement));
        m.markSeen(id);
        m.setLastConnectionTime(id, true);
        m.addTag(id, "b");
        // The manager holds a plain pointer to the cache, so it is shut down and destroyed before
        // the cache is replaced. The row is on disk by then.
        m.shutdown();
    }
    auto stored = rows(
        other,
        "SELECT Uuid, Name, NameOrigin, Address, LastSeenTime, LastConnectionTime, Tags FROM OtherDevices");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], leDeviceIdString(id));
    EXPECT_EQ(stored[0][1], "Peer Watch");
    EXPECT_EQ(stored[0][2], "1");
    EXPECT_EQ(stored[0][6], "b");

    cache = std::make_unique<LeDeviceCache>(dir);
    LeDeviceManager again(cache.get());
    again.init();
    // The largest stored positions become the counters' bases.
    for (int i = 0; i < 1000 && !again.isProtectedCacheLoaded(); ++i) usleep(1000);
    // Loading finishes some time after init() returns, hence the polling above, which gives up
    // after about a second.
    ASSERT_TRUE(again.isProtectedCacheLoaded());
    EXPECT_TRUE(again.isKnownDevice(id));  // by identifier, unscanned
    EXPECT_EQ(again.getName(id), "Peer Watch");
    EXPECT_EQ(again.lastSeenPosition(id), 1);
    // The known address leads back to the identifier given before the restart, not to a new one.
    EXPECT_EQ(again.getDeviceForAddress(a, false, true), id);
    const LeDeviceId fresh = again.getDeviceForAddress(addr(0, 0x32), true, false);
    again.markSeen(fresh);
    // The stored position of 1 is the base, so the next device seen gets 2. Had counting started
    // afresh, both devices would share position 1.
    EXPECT_EQ(again.lastSeenPosition(fresh), 2);
    again.shutdown();
}

// Tags are stored joined by commas and empty pieces are dropped on reading, so "a,b" would come
// back as two tags and an empty one would vanish. Both are refused when added.
TEST_F(LeDeviceCacheTest, TagsThatTheStoredFormCannotHoldAreRefused) {
    cache = std::make_unique<LeDeviceCache>(dir);
    LeDeviceManager m(cache.get());
    m.init();
    const LeDeviceId id = m.getDeviceForAddress(addr(0, 0x41), true, false);
    struct Case {
        std::string tag;
        bool taken;
    } cases[] = {
        {"a,b", false},
        {"", false},
        {std::string(LeDeviceManager::kMaxTagLength + 1, 'x'), false},
        {std::string(LeDeviceManager::kMaxTagLength, 'x'), true},
        {"plain", true},
    };
    for (const Case& c : cases) EXPECT_EQ(m.addTagChanged(id, c.tag), c.taken) << c.tag;
    // Two of the cases above were taken, the tag of the greatest length and "plain", so filling
    // starts at 2 and ends with exactly kMaxTags held.
    for (size_t n = m.hasTag(id, "plain") ? 2 : 0; n < LeDeviceManager::kMaxTags; ++n)
        EXPECT_TRUE(m.addTagChanged(id, "t" + std::to_string(n)));
    EXPECT_FALSE(m.addTagChanged(id, "one too many"));
    m.shutdown();
    // Read from the cache and not the manager, to check the stored form: the full set survives
    // being joined and split again.
    auto stored = cache->readDevice(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->tags.size(), LeDeviceManager::kMaxTags);
    // No "a" on its own, so the refused "a,b" left no part behind.
    EXPECT_FALSE(stored->tags.count("a"));
}

}  // namespace
