/*
 * Keeps LE device records in two SQLite files, one for paired devices and one for the rest, and
 * returns them as LeDevice objects found by identifier or address. The paired file is loaded at
 * initialization, the other one once the keybag has been unlocked since boot; until then, reads
 * and writes of unpaired devices are skipped. Loading can move a file from an older directory, set
 * a damaged one aside, or fill a new one from a legacy property list. Writing removes the device's
 * old row, makes room if a limit is reached, then inserts, with two in-memory counters following
 * the unpaired rows. The proxy runs these calls one at a time on a serial queue, which also takes
 * the load started by an unlock, so the database handles and counters need no lock of their own.
 */
#include "Server/le/LeDeviceCache.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "Server/core/TextUtilities.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "platform/objects/UUID.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"
#include "stack/runtime/crypto.h"

namespace {

platform::log::Log* leLog() {
    return logHandle(LogCategory::LE);
}

// Paired file first. databasePath chooses index 0 or 1, but loadDatabase indexes this array with
// the type value itself, so the order has to agree with the type constants.
constexpr const char* kFileNames[2] = {"com.zelko.Harbolt.ledevices.paired.db",
                                       "com.zelko.Harbolt.ledevices.other.db"};
constexpr const char* kLegacyDirectory = "/var/mobile/Library/Harbolt/";
constexpr const char* kLegacyPlist = "/var/mobile/Library/Preferences/com.zelko.Harbolt.ledevices.plist";
constexpr const char* kLegacyPlistBackup = "/var/mobile/Library/Harbolt/com.zelko.Harbolt.ledevices.plist";
// The column order is a contract: rows are read with SELECT * and picked out by index 0 to 9, and
// the plist migration copies a whole table with the same layout. The two time columns hold
// positions in an order of recency, not clock times, once a row has been migrated or written by
// writeDevice.
constexpr const char* kColumns =
    "(Uuid TEXT, Name TEXT, NameOrigin INT, Address TEXT, ResolvedAddress TEXT, LastSeenTime INT, "
    "LastConnectionTime INT, GATTServiceChangeConfig INT, Tags TEXT, HelvarIdentifier TEXT)";
// The numbers ?1 to ?10 are the bind indexes used in both writeDevice and migratePlistData, so a
// new column means changing all three places and the column list above.
constexpr const char* kInsertColumns =
    " (Uuid, Name, NameOrigin, Address, ResolvedAddress, LastSeenTime, LastConnectionTime, "
    "GATTServiceChangeConfig, Tags, HelvarIdentifier) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// Rows of a file are outside input: tags beyond the manager's bounds are not taken up.
constexpr size_t kMaxStoredTags = LeDeviceManager::kMaxTags;
constexpr size_t kMaxStoredTagLength = LeDeviceManager::kMaxTagLength;
// Files are never followed through a link; the read-write flag is the platform's only
// protection here, as Linux has no per-class data protection.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;

// An address whose bytes are all zero counts as no address; the address type is not looked at.
bool hasBytes(const LeDeviceAddress& a) {
    return std::any_of(a.bytes.begin(), a.bytes.end(), [](uint8_t b) { return b != 0; });
}

// Uses lstat, so a symbolic link counts as existing even if its target is gone. Any failure of the
// call, not just a missing file, is reported as absent.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Copies a file without following links on either side; the copy is readable by its owner only.
bool copyFile(const std::string& from, const std::string& to, std::string& error) {
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        error = std::strerror(errno);
        return false;
    }
    // O_EXCL makes the copy fail if the target already exists, so callers first check that it is
    // absent or unlink it.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        error = std::strerror(errno);
        ::close(in);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal has transferred nothing and is simply tried again.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may take fewer bytes than it was given. If 65536 bytes were read and the first
        // write takes 40000, the next pass writes the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    // errno is read here, before the close calls below can overwrite it.
    if (!ok) error = std::strerror(errno);
    // Closing can report a write error that was held back until now, so it may still turn a good
    // copy into a failed one. An earlier error keeps its own message.
    if (::close(out) != 0 && ok) {
        ok = false;
        error = std::strerror(errno);
    }
    ::close(in);
    // A partial copy is removed; otherwise loadDatabase would find it at the new path and take it
    // for the database.
    if (!ok) ::unlink(to.c_str());
    return ok;
}

// The file exists before SQLite opens it, so that it (and the journal files SQLite gives the
// same mode) is readable by the daemon's user only.
bool precreate(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A file that is already there is fine and keeps its contents and mode. O_EXCL also reports
    // EEXIST for a symbolic link, which SQLite then refuses to open because of
    // SQLITE_OPEN_NOFOLLOW.
    if (fd < 0) return errno == EEXIST;
    ::close(fd);
    return true;
}

std::string localDateText() {
    std::time_t now = std::time(nullptr);
    // localtime_r fills this local structure instead of the static one that localtime shares
    // between threads.
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S_%m-%d-%Y", &tm);
    return text;
}

// The text belongs to the statement: it is valid until the next step, reset or finalise, so
// callers copy what they keep. SQL NULL comes back as a null pointer.
const char* columnText(sqlite3_stmt* s, int column) {
    return reinterpret_cast<const char*>(sqlite3_column_text(s, column));
}

// The set gives sorted output without duplicates, so {"b", "a"} becomes "a,b". The comma is not
// escaped, so a tag that contains one would come back from splitTags as two. An empty set gives an
// empty string, which the writers store as NULL.
std::string joinTags(const std::set<std::string>& tags) {
    std::string out;
    for (const std::string& t : tags) {
        if (!out.empty()) out += ',';
        out += t;
    }
    return out;
}

std::set<std::string> splitTags(const std::string& text) {
    std::set<std::string> tags;
    size_t start = 0;
    // The bound is inclusive so that the piece after a last comma is looked at too, and the loop
    // ends once start has passed the end. For "a,,b" start goes 0, 2, 3, 5: "a" is taken, the
    // empty piece is skipped, "b" is taken, and 5 is beyond the size of 4.
    while (start <= text.size() && tags.size() < kMaxStoredTags) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string tag = sanitizeUTF8(text.substr(start, end - start));
        // Length is checked after the UTF-8 cleanup, as that is the text being kept. A tag that is
        // too long is dropped whole, not shortened.
        if (!tag.empty() && tag.size() <= kMaxStoredTagLength) tags.insert(tag);
        start = end + 1;
    }
    return tags;
}

// The name cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string capName(std::string name, size_t limit) {
    if (name.size() <= limit) return name;
    // name[end] is the first byte to be cut off. While it is a continuation byte, the cut would
    // fall inside a character, so it moves back. With a limit of 4 and the bytes 61 62 63 C3 A9,
    // the byte at 4 is a continuation, the one at 3 is not, and "abc" remains.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
    return name;
}

bool bindText(sqlite3_stmt* s, int index, const std::string* text) {
    // A null pointer is stored as SQL NULL, while an empty string stays an empty text.
    if (!text) return sqlite3_bind_null(s, index) == SQLITE_OK;
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string may change or go
    // away before the statement runs.
    return sqlite3_bind_text(s, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
}

// The first text goes to ?1, the second to ?2 and so on, as SQLite counts parameters from one.
// Binding stops at the first failure.
bool bindTexts(sqlite3_stmt* s, const std::vector<std::string>& texts) {
    for (size_t i = 0; i < texts.size(); ++i)
        if (!bindText(s, static_cast<int>(i + 1), &texts[i])) return false;
    return true;
}

// One prepared statement, finalised when it goes out of scope.
struct Statement {
    sqlite3_stmt* s = nullptr;
    int rc = SQLITE_OK;
    Statement(sqlite3* db, const std::string& text, const std::vector<std::string>& texts = {}) {
        rc = sqlite3_prepare_v2(db, text.c_str(), -1, &s, nullptr);
        // A failed binding is turned into an error code, so ok() is false and the statement is not
        // run with some of its parameters left NULL.
        if (rc == SQLITE_OK && !bindTexts(s, texts)) rc = SQLITE_MISUSE;
    }
    // Finalising a null statement does nothing, so a failed prepare needs no special case.
    ~Statement() { sqlite3_finalize(s); }
    // Two copies would finalise the same handle twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // The handle is tested as well, because preparing an empty text succeeds without producing a
    // statement.
    bool ok() const { return rc == SQLITE_OK && s; }
};

// A table name cannot be a bound parameter, so it is joined into the SQL text. It is one of two
// fixed names; identifiers and addresses are bound instead.
std::string table(int type) {
    return LeDeviceCache::tableNameForType(type);
}

}  // namespace

LeDeviceCache* LeDeviceCache::sharedInstance() {
    // Created on first use and not deleted, so the destructor does not run for this instance and
    // it stays registered with the system monitor while the process lives.
    static LeDeviceCache* cache = new LeDeviceCache();
    return cache;
}

// A directory given here takes the place of the container path, while an empty one leaves the
// lookup to databaseContainerURL. The two limits can then be replaced from the debug settings.
LeDeviceCache::LeDeviceCache(std::string directory) : directory_(std::move(directory)) {
    int32_t value = 0;
    struct Override {
        const char* key;
        int32_t* field;
        const char* invalid;
        const char* accepted;
    } overrides[] = {
        {"MaxConnectedOnDisk", &maxConnectedDevices_,
         "Ignoring invalid override value (%d) for max number of connected devices to be cached on disk",
         "Using override value (%d) for max number of connected devices to be cached on disk"},
        {"MaxSeenOnDisk", &maxSeenDevices_,
         "Ignoring invalid override value (%d) for max number of seen devices to be cached on disk",
         "Using override value (%d) for max number of seen devices to be cached on disk"},
    };
    for (const Override& o : overrides) {
        // Without a setting the field keeps its default.
        if (!DebugSettings::instance()->getInt("LeDeviceCache", o.key, value)) continue;
        // A limit must leave room for at least one row. With 1, evictIfNeeded removes the old row
        // before the second insert; with 0 it would look for a row to evict even when the table is
        // empty.
        if (value < 1) {
            platform::log::logFault(leLog(), o.invalid, value);
        } else {
            *o.field = value;
            platform::log::logDefault(leLog(), o.accepted, value);
        }
    }
}

// Stops the sources of new calls first, then silences the listener, and releases the database
// handles last.
LeDeviceCache::~LeDeviceCache() {
    if (registered_) SystemMonitor::instance()->removeKeybagUnlockListener(this);
    // A load posted before the cache went must not reach a listener that may go after it.
    {
        std::lock_guard<std::mutex> g(listenerSlot_->mutex);
        listenerSlot_->listener = nullptr;
    }
    // Statements go before the connections they belong to. These calls all accept null, so a cache
    // that was never loaded needs no checks.
    sqlite3_finalize(writePairedDeviceStmt_);
    sqlite3_finalize(writeOtherDeviceStmt_);
    sqlite3_close_v2(pairedDatabase_);
    sqlite3_close_v2(otherDatabase_);
}

// Besides being the SQL table names, these are the dictionary keys under which migratePlistData
// finds the devices in the legacy plist. Any type other than kPaired gives the second name.
const char* LeDeviceCache::tableNameForType(int type) {
    return type == kPaired ? "PairedDevices" : "OtherDevices";
}

const char* LeDeviceCache::friendlyNameForType(int type) {
    return type == kPaired ? "paired devices" : "other devices";
}

std::string LeDeviceCache::databaseContainerURL() {
    if (!directory_.empty()) return directory_;
    std::string container;
    // Without the container there is nowhere to keep the files: the manager works from memory.
    if (SystemMonitor::instance()->getContainerPath(container) != 0 || container.empty()) return {};
    return container + "/Library/Database";
}

// With no container the directory is empty and the result would point at the file system root,
// which is why initializeDatabases checks the directory before it loads anything.
std::string LeDeviceCache::databasePath(int type) {
    return databaseContainerURL() + "/" + kFileNames[type == kPaired ? 0 : 1];
}

bool LeDeviceCache::unlockedSinceBoot() {
    bool unlocked = false;
    // A failed query counts as still locked, so the second cache is left unopened instead of being
    // opened too early.
    return SystemMonitor::instance()->isKeybagUnlocked(&unlocked) == 0 && unlocked;
}

// Returns false if there is no directory, or if a cache that should be loadable now fails to load.
// Being before the first unlock is not a failure: the result is then true with just the paired
// cache open.
bool LeDeviceCache::initializeDatabases(LeDeviceCacheEventListener* listener,
                                        std::shared_ptr<platform::queue::Queue> queue) {
    {
        // The listener is set before any loading, because a successful load of the second cache
        // posts a notification that looks for it here.
        std::lock_guard<std::mutex> g(listenerSlot_->mutex);
        listenerSlot_->listener = listener;
    }
    queue_ = std::move(queue);
    const std::string directory = databaseContainerURL();
    if (directory.empty()) {
        platform::log::logFault(leLog(), "Failed to load '%s' cache", friendlyNameForType(kPaired));
        return false;
    }
    if (!exists(directory) && !platform::paths::makeDirectories(directory, 0700)) {
        platform::log::logError(leLog(), "Could not create directory at path \"%s\" with error %s",
                                directory.c_str(), std::strerror(errno));
    }
    // Registered before the lock state is checked below, so an unlock that comes between the two
    // is still reported. The flag keeps a second initialization from registering twice.
    if (!registered_) {
        SystemMonitor::instance()->addKeybagUnlockListener(this);
        registered_ = true;
    }
    if (!loadDatabase(kPaired)) {
        platform::log::logFault(leLog(), "Failed to load '%s' cache", friendlyNameForType(kPaired));
        return false;
    }
    // Used for the log line alone; a failed query leaves it at 0.
    int32_t count = 0;
    readIntFromDatabase(pairedDatabase_, "SELECT COUNT() FROM PairedDevices", count);
    platform::log::logDefault(leLog(), "Paired device cache contains %d device(s)", count);
    // If the keybag is still locked, the second cache is loaded later, by keybagUnlocked or by
    // tryLoadProtectedCache, whichever gets there first.
    if (unlockedSinceBoot()) {
        if (!loadDatabase(kOther)) {
            platform::log::logFault(leLog(), "Failed to load '%s' cache", friendlyNameForType(kOther));
            return false;
        }
        updateProtectedCacheMetrics();
    } else {
        platform::log::logDefault(leLog(), "Ignoring request to load '%s' cache as we're before first unlock",
                                  friendlyNameForType(kOther));
    }
    return true;
}

void LeDeviceCache::keybagUnlocked(bool unlocked) {
    if (!unlocked) return;
    // The monitor calls on its own thread; the databases are only touched on the cache queue.
    auto work = [this] {
        // Tested inside the queued work because tryLoadProtectedCache may have opened the database
        // while this task was waiting. Without the test the metrics would be computed and
        // announced again.
        if (otherDatabase_) return;
        platform::log::logDefault(leLog(), "Received first unlock notification - loading protected cache");
        loadProtectedCache(true);
    };
    // The queue is the one passed to initializeDatabases. If none was given, the load runs
    // directly on the calling thread.
    if (queue_) {
        queue_->async(work);
    } else {
        work();
    }
}

// loadDatabase also succeeds when the database is already open, so both callers check
// otherDatabase_ first to avoid repeating the metrics. With logFailure false, repeated attempts do
// not each log a fault.
void LeDeviceCache::loadProtectedCache(bool logFailure) {
    if (loadDatabase(kOther)) {
        updateProtectedCacheMetrics();
    } else if (logFailure) {
        platform::log::logFault(leLog(), "Failed to load '%s' cache", friendlyNameForType(kOther));
    }
}

void LeDeviceCache::tryLoadProtectedCache() {
    if (!otherDatabase_ && unlockedSinceBoot()) loadProtectedCache(false);
}

// The handle is taken by reference because the member itself must become null: loadDatabase treats
// a non-null handle as already loaded. The -wal and -shm files are deleted because they belong to
// the old contents and must not be found next to a new database with the same name.
void LeDeviceCache::setAside(sqlite3*& database, const std::string& path) {
    sqlite3_close_v2(database);
    database = nullptr;
    const std::string aside = path + "." + localDateText() + ".corrupt";
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        // A file that cannot be moved aside still must not block a fresh database.
        ::unlink(path.c_str());
    }
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
}

// Works in stages: move a file from the legacy directory, decide on a version, create or migrate
// accordingly, then prepare the insert statement. The version is 0 for no data, 1 for a legacy
// plist, or whatever an existing database has stored.
bool LeDeviceCache::loadDatabase(int type) {
    const char* friendly = friendlyNameForType(type);
    const std::string path = databasePath(type);
    // A reference to the member, so the open call, setAside and createDatabase all change the
    // cache's own handle.
    sqlite3*& db = databaseFor(type);
    if (db) return true;

    const std::string legacy = platform::paths::resolve(std::string(kLegacyDirectory) + kFileNames[type]);
    // The legacy file is taken over when nothing exists at the new path yet, and it is deleted
    // only after a complete copy.
    if (!exists(path) && exists(legacy)) {
        platform::log::logDefault(leLog(), "Moving LE database from %s to %s", legacy.c_str(), path.c_str());
        std::string error;
        if (copyFile(legacy, path, error)) {
            ::unlink(legacy.c_str());
        } else {
            platform::log::logFault(leLog(), "Failed to move old database to new path: %s", error.c_str());
        }
    }

    std::optional<platform::Value> plist = platform::plist::readFile(platform::paths::resolve(kLegacyPlist));
    // A plist whose root is not a dictionary is treated as if there were none.
    if (plist && !plist->isDictionary()) plist.reset();
    // A starting assumption: a version stored in an existing database replaces it below, so a
    // plist that is still on disk is not imported again into an up-to-date cache.
    int32_t version = plist ? 1 : 0;

    if (exists(path)) {
        int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
        // A failed open can still leave a handle behind, which setAside closes before it moves the
        // file.
        if (rc != SQLITE_OK) {
            platform::log::logFault(leLog(), "Failed to open '%s' cache at \"%s\", result is %d", friendly,
                                    path.c_str(), rc);
            // A file that will not open is set aside as a damaged one is, so a new one can be made.
            setAside(db, path);
        } else {
            // Another connection's lock is waited for up to 1000 ms instead of failing with
            // SQLITE_BUSY at once.
            sqlite3_busy_timeout(db, 1000);
            int32_t stored = 0;
            // SQLite reads the file's contents on first use, not when opening, so this query is
            // also where a damaged file or one that is no database shows up.
            if (readIntFromDatabase(
                    db, "SELECT value FROM _SqliteDatabaseProperties WHERE key = '_ClientVersion'", stored)) {
                version = stored;
                // A version row alone is not enough: the device table must exist too, since the
                // insert statement and the lookups depend on it.
                int32_t tables = 0;
                if (!readIntFromDatabase(db,
                                         "SELECT COUNT() FROM sqlite_master WHERE type='table' AND name=?1;",
                                         tables, {table(type)}) ||
                    tables == 0) {
                    setAside(db, path);
                    // Leads to a new, empty database. In the branch below the version keeps its
                    // starting value, so there a plist that still exists is imported again.
                    version = 0;
                }
            } else {
                setAside(db, path);
            }
        }
    }

    switch (version) {
        case 0:
            platform::log::logDefault(leLog(), "Current '%s' cache version is: none", friendly);
            if (!createDatabase(type, path, kOpenFlags)) return false;
            break;
        case 1:
            platform::log::logDefault(leLog(), "Current '%s' cache version is: legacy plist", friendly);
            if (!createDatabase(type, path, kOpenFlags)) return false;
            migratePlistData(*plist, db, type);
            break;
        case kClientVersion:
            platform::log::logDefault(leLog(), "Current '%s' cache version is: up-to-date (v%d)", friendly,
                                      version);
            break;
        // A database with any other stored version stays open and is used as it is.
        default:
            break;
    }
    if (!db) return false;
    // Write-ahead logging creates the -wal and -shm files that setAside cleans up. The result is
    // not needed, because SQLite stays in its previous journal mode if the change fails.
    sqlite3_exec(db, "PRAGMA journal_mode = 'wal'", nullptr, nullptr, nullptr);
    platform::log::logDefault(leLog(), "Successfully loaded '%s' cache from disk", friendly);

    // Each database has one insert statement, prepared here and reused by writeDevice until the
    // cache is destroyed.
    sqlite3_stmt*& write = type == kPaired ? writePairedDeviceStmt_ : writeOtherDeviceStmt_;
    const std::string insert = "INSERT INTO " + table(type) + kInsertColumns;
    int rc = sqlite3_prepare_v2(db, insert.c_str(), -1, &write, nullptr);
    // The load still counts as successful: the statement is null then, so rows can be read while
    // writeDevice returns before its insert.
    if (rc != SQLITE_OK) {
        platform::log::logError(leLog(),
                                "Failed to create prepared write statement for '%s' cache with error %d (%s)",
                                friendly, rc, sqlite3_errmsg(db));
    }
    return true;
}

bool LeDeviceCache::createDatabase(int type, const std::string& path, int flags) {
    sqlite3*& db = databaseFor(type);
    // precreate leaves an empty file with the narrow mode, and SQLite treats an empty file as a
    // new database. If that step fails, the open is not tried and SQLITE_CANTOPEN stands in as its
    // result.
    int rc = precreate(path) ? sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_CREATE, nullptr)
                             : SQLITE_CANTOPEN;
    if (rc != SQLITE_OK) {
        platform::log::logError(leLog(), "Failed to create '%s' cache at \"%s\" with error %d (%s)",
                                friendlyNameForType(type), path.c_str(), rc,
                                db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // The handle is closed and cleared so that a later loadDatabase tries again instead of
        // returning early for a database that did not open.
        sqlite3_close_v2(db);
        db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db, 1000);
    platform::log::logDefault(leLog(), "Creating new '%s' cache", friendlyNameForType(type));
    createTablesForDatabase(db, type);
    return true;
}

void LeDeviceCache::createTablesForDatabase(sqlite3* database, int type) {
    const std::string t = table(type);
    // Both parts are needed by loadDatabase, which sets a file aside if it finds no _ClientVersion
    // row or no device table. The drops let the script run on a file that already holds these
    // tables.
    const std::string script =
        "DROP TABLE IF EXISTS _SqliteDatabaseProperties;CREATE TABLE _SqliteDatabaseProperties(key TEXT, "
        "value TEXT, "
        "UNIQUE(key));INSERT INTO _SqliteDatabaseProperties (key, value) VALUES ('_ClientVersion', " +
        std::to_string(kClientVersion) + ");DROP TABLE IF EXISTS " + t + ";CREATE TABLE " + t + kColumns +
        ";";
    int rc = sqlite3_exec(database, script.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        platform::log::logFault(leLog(), "Failed to create tables with error %d (%s)", rc,
                                sqlite3_errmsg(database));
}

// Imports one type's devices from the plist. They go into a table Temp first, because the plist
// order says nothing about recency; copying them sorted into the real table gives row numbers that
// do. A device that fails to insert is logged and the next one is tried.
void LeDeviceCache::migratePlistData(const platform::Value& plist, sqlite3* database, int type) {
    platform::log::logDefault(leLog(), "Migrating '%s' cache from legacy plist", friendlyNameForType(type));
    const std::string create = std::string("CREATE TABLE Temp") + kColumns;
    int rc = sqlite3_exec(database, create.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        platform::log::logFault(leLog(), "Failed to create temporary table with error %d (%s)", rc,
                                sqlite3_errmsg(database));
    {
        Statement insert(database, std::string("INSERT INTO Temp") + kInsertColumns);
        if (!insert.ok()) {
            platform::log::logError(
                leLog(), "Failed to create prepared write statement for temporary cache with error %d (%s)",
                insert.rc, sqlite3_errmsg(database));
        } else if (const platform::Value::Dictionary* devices = plist.getDictionary(tableNameForType(type))) {
            for (const auto& item : *devices) {
                const std::string& identifier = item.first;
                const platform::Value& entry = item.second;
                // Each key is read only in the kind it must have; anything else counts as absent.
                auto text = [&](const char* key) { return entry.getString(key); };
                // Missing values and those of another kind become 0. Doubles are truncated, so
                // 1234.9 gives 1234; the range test comes first because converting a double that
                // does not fit is undefined in C++. NaN fails the test as well and gives 0.
                auto number = [&](const char* key) -> int64_t {
                    const platform::Value* v = entry.get(key);
                    if (!v) return 0;
                    if (auto i = v->asInt()) return *i;
                    if (auto d = v->asDouble())
                        return *d >= -9.0e18 && *d <= 9.0e18 ? static_cast<int64_t>(*d) : 0;
                    return 0;
                };
                std::string tags;
                // Entries that are not strings are skipped, and so are tags with a comma, which
                // could not be told apart from two tags once joined.
                if (const platform::Value::Array* list = entry.getArray("Tags")) {
                    std::set<std::string> set;
                    for (const platform::Value& t : *list)
                        if (const std::string* s = t.asString(); s && s->find(',') == std::string::npos)
                            set.insert(*s);
                    tags = joinTags(set);
                }
                sqlite3_stmt* s = insert.s;
                // The plist key is the device's identifier. Texts that are absent are bound as
                // NULL, because the lookup returns a null pointer for them.
                bindText(s, 1, &identifier);
                bindText(s, 2, text("Name"));
                sqlite3_bind_int64(s, 3, number("NameOrigin"));
                bindText(s, 4, text("Address"));
                bindText(s, 5, text("ResolvedAddress"));
                sqlite3_bind_int64(s, 6, number("LastSeenTime"));
                sqlite3_bind_int64(s, 7, number("LastConnectionTime"));
                sqlite3_bind_int64(s, 8, number("GATTServiceChangeConfig"));
                bindText(s, 9, tags.empty() ? nullptr : &tags);
                bindText(s, 10, text("HelvarIdentifier"));
                rc = sqlite3_step(s);
                if (rc != SQLITE_DONE)
                    platform::log::logError(leLog(), "Failed to migrate device \"%s\" with error %d (%s)",
                                            identifier.c_str(), rc, sqlite3_errmsg(database));
                // A statement that has been stepped must be reset before SQLite accepts new
                // bindings for the next device.
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        }
    }
    const std::string t = table(type);
    // Sorting by connection and then sighting makes ROWID grow with recency, and nonzero times are
    // then replaced by ROWID. Three devices with (seen, connected) of (700, 0), (800, 500) and (0,
    // 900) get rows 1, 2 and 3 and end as (1, 0), (2, 2) and (0, 3). Zero stays zero, as it means
    // that it did not happen.
    const std::string moves[] = {
        "INSERT INTO " + t +
            " SELECT * FROM Temp ORDER BY LastConnectionTime,LastSeenTime ASC; DROP TABLE Temp",
        "UPDATE " + t + " SET LastSeenTime = ROWID WHERE LastSeenTime > 0; UPDATE " + t +
            " SET LastConnectionTime = ROWID WHERE LastConnectionTime > 0"};
    for (const std::string& m : moves) {
        // sqlite3_exec stops at the first statement that fails, so Temp is dropped only after its
        // rows have been copied.
        rc = sqlite3_exec(database, m.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            platform::log::logError(leLog(), "Failed to insert from temporary table with error %d (%s)", rc,
                                    sqlite3_errmsg(database));
    }
    // Both types read the same plist and the paired one is loaded first, possibly long before the
    // first unlock. The plist therefore has to stay until the second type has been migrated.
    if (type != kOther) return;
    const std::string from = platform::paths::resolve(kLegacyPlist);
    const std::string to = platform::paths::resolve(kLegacyPlistBackup);
    platform::log::logDebug(leLog(), "Backing up legacy plist from \"%s\" to \"%s\"", from.c_str(),
                            to.c_str());
    platform::paths::makeDirectories(platform::paths::resolve(kLegacyDirectory), 0700);
    std::string error;
    ::unlink(to.c_str());
    // copyFile refuses an existing target, hence the unlink of an earlier backup just before. The
    // original is deleted only once the copy is complete.
    if (!copyFile(from, to, error)) {
        platform::log::logError(leLog(), "Failed to backup legacy plist with error %s", error.c_str());
        // The original stays, so a later start still has the data.
        return;
    }
    if (::unlink(from.c_str()) != 0)
        platform::log::logError(leLog(), "Failed to clean up legacy plist with error %s",
                                std::strerror(errno));
}

// Sets the two counters from the table when the second cache is loaded; afterwards writeDevice,
// removeDevice and evictIfNeeded keep them up to date without counting again. The highest
// positions go to the listener.
void LeDeviceCache::updateProtectedCacheMetrics() {
    if (!otherDatabase_) return;
    struct Query {
        const char* text;
        int32_t* out;
        const char* error;
    };
    // MAX over an empty table yields NULL, which is read as 0, so a cache without rows reports 0
    // for both.
    int32_t seenBase = 0, connectedBase = 0;
    const Query queries[] = {
        {"SELECT COUNT() FROM OtherDevices WHERE LastSeenTime > 0 AND LastConnectionTime = 0",
         &seenDeviceCount_, "Failed to count the number of last seen devices"},
        {"SELECT COUNT() FROM OtherDevices WHERE LastConnectionTime > 0", &connectedDeviceCount_,
         "Failed to count the number of last connected devices"},
        {"SELECT MAX(LastSeenTime) FROM OtherDevices", &seenBase,
         "Failed to find the maximum last seen time"},
        {"SELECT MAX(LastConnectionTime) FROM OtherDevices", &connectedBase,
         "Failed to find the maximum last connected time"},
    };
    // A query that fails is logged and leaves its target unchanged, and the remaining ones still
    // run.
    for (const Query& q : queries)
        if (!readIntFromDatabase(otherDatabase_, q.text, *q.out))
            platform::log::logError(leLog(), "%s", q.error);
    platform::log::logDefault(leLog(),
                              "Unpaired device cache contains %d connected device(s) and %d seen device(s)",
                              connectedDeviceCount_, seenDeviceCount_);
    // Never on the cache queue: the manager may be waiting for it while holding its lock.
    platform::queue::Queue::global()->async([slot = listenerSlot_, seenBase, connectedBase] {
        // The task holds its own reference to the slot, which may outlive the cache. The mutex
        // stays locked during the callback, so detachListener and the destructor wait for a
        // running callback to return; the callback itself must therefore not detach the listener.
        std::lock_guard<std::mutex> g(slot->mutex);
        if (slot->listener) slot->listener->protectedCacheLoaded(seenBase, connectedBase);
    });
}

// Clears the slot only if this listener is still the current one, so a late detach does not remove
// its successor. Once it returns, no callback to that listener is running or can start.
void LeDeviceCache::detachListener(LeDeviceCacheEventListener* listener) {
    std::lock_guard<std::mutex> g(listenerSlot_->mutex);
    if (listenerSlot_->listener == listener) listenerSlot_->listener = nullptr;
}

// Reads the first column of the first row. On false, `out` is untouched, so callers set a default
// beforehand. A row holding NULL counts as success with 0, while a query without rows is a
// failure.
bool LeDeviceCache::readIntFromDatabase(sqlite3* database, const std::string& statement, int32_t& out,
                                        const std::vector<std::string>& texts) {
    if (!database) return false;
    Statement s(database, statement, texts);
    if (!s.ok() || sqlite3_step(s.s) != SQLITE_ROW) return false;
    out = sqlite3_column_int(s.s, 0);
    return true;
}

// True means that the statement ran to its end, not that it changed anything: a DELETE that
// matches no row is a success too. A statement that returns a row gives false.
bool LeDeviceCache::execute(sqlite3* database, const std::string& statement,
                            const std::vector<std::string>& texts) {
    Statement s(database, statement, texts);
    return s.ok() && sqlite3_step(s.s) == SQLITE_DONE;
}

// Turns the first matching row into a record, or returns null if there is none or its identifier
// or address is unusable. It does not know which table was asked, so the callers set `paired`
// themselves.
std::unique_ptr<LeDevice> LeDeviceCache::readDeviceFromDatabase(sqlite3* database,
                                                                const std::string& statement,
                                                                const std::vector<std::string>& texts) {
    if (!database) return nullptr;
    Statement s(database, statement, texts);
    if (!s.ok()) {
        platform::log::logError(leLog(), "Failed to execute statement \"%s\" with error %d (%s)",
                                statement.c_str(), s.rc, sqlite3_errmsg(database));
        return nullptr;
    }
    // The columns are picked by index up to 9 below, so a table with fewer is not read.
    if (sqlite3_step(s.s) != SQLITE_ROW || sqlite3_column_count(s.s) < 10) return nullptr;
    const char* uuid = columnText(s.s, 0);
    const char* address = columnText(s.s, 3);
    std::optional<platform::UUID> id = uuid ? platform::UUID::parse(uuid) : std::nullopt;
    if (!id || !address) return nullptr;
    auto record = std::make_unique<LeDevice>();
    std::copy(id->bytes().begin(), id->bytes().begin() + 16, record->identifier.begin());
    record->address = leAddressFromString(address);
    // A row whose address does not parse names no peer: it is skipped.
    if (!hasBytes(record->address)) return nullptr;
    // The resolved address is optional: if it is NULL or does not parse, the record is still
    // returned, with hasResolvedAddress left as it was.
    if (const char* resolved = columnText(s.s, 4)) {
        LeDeviceAddress r = leAddressFromString(resolved);
        if (hasBytes(r)) {
            record->resolvedAddress = r;
            record->hasResolvedAddress = true;
        }
    }
    if (const char* name = columnText(s.s, 1)) {
        int origin = sqlite3_column_int(s.s, 2);
        // An origin outside the known range becomes kLeNameUnknown, and the name is kept.
        if (origin < kLeNameUnknown || origin > kLeNameGap) origin = kLeNameUnknown;
        // The order matters: replacing markers and cleaning up UTF-8 can both change the length,
        // so the cut comes last and applies to the final text.
        record->setName(capName(sanitizeUTF8(nameFromSanitizedName(name)), kMaxStoredName), origin);
    }
    // Negative positions are raised to 0, the value for a device that was not seen or not
    // connected.
    record->lastSeenPosition = std::max(0, sqlite3_column_int(s.s, 5));
    record->lastConnectedPosition = std::max(0, sqlite3_column_int(s.s, 6));
    record->serviceChangedConfigured = sqlite3_column_int(s.s, 7) != 0;
    if (const char* tags = columnText(s.s, 8)) record->tags = splitTags(tags);
    if (const char* helvar = columnText(s.s, 9))
        record->helvarIdentifier = capName(sanitizeUTF8(helvar), 256);
    return record;
}

// Turns the markers found in stored names back into quote characters, so "it///901s" becomes
// "it's". writeDevice binds names as they are and adds no markers.
std::string LeDeviceCache::nameFromSanitizedName(std::string text) {
    const std::pair<const char*, const char*> markers[] = {
        {"///900", "\u2019"}, {"///901", "'"}, {"///902", "`"}};
    for (const auto& [marker, character] : markers) {
        // After a replacement the search goes on behind the inserted character. In "it///901s" the
        // marker is at 2, one byte takes its place, and the next search starts at 3.
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
            text.replace(at, std::strlen(marker), character);
            at += std::strlen(character);
        }
    }
    return text;
}

// The paired table is asked first, so it wins if both hold the identifier. Before the second cache
// is loaded, null can also mean that the device is not readable yet.
std::unique_ptr<LeDevice> LeDeviceCache::readDevice(const LeDeviceId& identifier) {
    const std::string id = leDeviceIdString(identifier);
    if (auto r =
            readDeviceFromDatabase(pairedDatabase_, "SELECT * FROM PairedDevices WHERE Uuid = ?1", {id})) {
        r->paired = true;
        return r;
    }
    platform::log::logDebug(leLog(), "Unable to locate device \"%s\" in '%s' cache", id.c_str(),
                            friendlyNameForType(kPaired));
    if (!otherDatabase_) {
        platform::log::logDebug(leLog(), "Ignoring read as '%s' cache has not been loaded yet",
                                friendlyNameForType(kOther));
        return nullptr;
    }
    auto r = readDeviceFromDatabase(otherDatabase_, "SELECT * FROM OtherDevices WHERE Uuid = ?1", {id});
    if (!r)
        platform::log::logDebug(leLog(), "Unable to locate device \"%s\" in '%s' cache", id.c_str(),
                                friendlyNameForType(kOther));
    return r;
}

// Paired devices match on either of their addresses, others on Address alone. The comparison is on
// text, so it relies on rows having been written in the form that leAddressToString gives.
std::unique_ptr<LeDevice> LeDeviceCache::readDeviceByAddress(const LeDeviceAddress& address) {
    const std::string text = leAddressToString(address);
    if (auto r = readDeviceFromDatabase(
            pairedDatabase_, "SELECT * FROM PairedDevices WHERE Address = ?1 OR ResolvedAddress = ?1",
            {text})) {
        r->paired = true;
        return r;
    }
    platform::log::logDebug(leLog(), "Unable to locate device address %{private}s in '%s' cache",
                            text.c_str(), friendlyNameForType(kPaired));
    if (!otherDatabase_) {
        platform::log::logDebug(leLog(), "Ignoring read as '%s' cache has not been loaded yet",
                                friendlyNameForType(kOther));
        return nullptr;
    }
    auto r = readDeviceFromDatabase(otherDatabase_, "SELECT * FROM OtherDevices WHERE Address = ?1", {text});
    if (!r)
        platform::log::logDebug(leLog(), "Unable to locate device address %{private}s in '%s' cache",
                                text.c_str(), friendlyNameForType(kOther));
    return r;
}

// Looks a device up by identifier if one is given, otherwise by address, in the paired cache and
// then in the other one. If neither has it, the result is null when missingAllowed is set; if not,
// a minimal record is built, stored and returned.
std::unique_ptr<LeDevice> LeDeviceCache::loadPairedDevice(const LeDeviceId* identifier,
                                                          const LeDeviceAddress& address,
                                                          bool missingAllowed) {
    const std::string text = leAddressToString(address);
    const std::string idText = identifier ? leDeviceIdString(*identifier) : std::string("(null)");
    // Before the second cache is loaded its handle is null, and readDeviceFromDatabase would
    // return null for it; the caller below tests for this case first so that it can log it.
    auto query = [&](int type) {
        const std::string t = table(type);
        return identifier ? readDeviceFromDatabase(databaseFor(type),
                                                   "SELECT * FROM " + t + " WHERE Uuid = ?1", {idText})
                          : readDeviceFromDatabase(
                                databaseFor(type),
                                "SELECT * FROM " + t + " WHERE Address = ?1 OR ResolvedAddress = ?1", {text});
    };
    std::unique_ptr<LeDevice> record = query(kPaired);
    if (!record) {
        if (otherDatabase_) {
            record = query(kOther);
        } else {
            platform::log::logDebug(leLog(), "Ignoring read as '%s' cache has not been loaded yet",
                                    friendlyNameForType(kOther));
        }
    }
    LeDeviceId id = identifier ? *identifier : LeDeviceId{};
    if (record) {
        // A device found in the other cache is marked as paired in the returned object alone. Its
        // row moves when the record is next passed to writeDevice, which deletes the old row and
        // inserts into the paired table.
        record->paired = true;
        id = record->identifier;
    } else if (missingAllowed) {
        platform::log::logDefault(
            leLog(), "Failed to load paired device \"%s\" (%{private}s) from '%s' cache, but thats ok.",
            idText.c_str(), text.c_str(), friendlyNameForType(kPaired));
    } else {
        platform::log::logFault(leLog(), "Failed to load paired device \"%s\" (%{private}s) from '%s' cache",
                                idText.c_str(), text.c_str(), friendlyNameForType(kPaired));
        if (!identifier) {
            platform::log::logFault(
                leLog(),
                "Attempting to recover paired device address %{private}s without backup UUID - "
                "previous UUID will be invalidated",
                text.c_str());
            // The input is the address type followed by the address bytes, so the same address and
            // type always give the same input. A public and a random address with equal bytes
            // differ in the first byte.
            uint8_t input[7] = {address.type};
            std::copy(address.bytes.begin(), address.bytes.end(), input + 1);
            OI_DeriveUuid(input, sizeof input, id.data());
        }
        platform::log::logFault(leLog(),
                                "Rebuilding missing paired device \"%s\" (%{private}s) from keychain data",
                                leDeviceIdString(id).c_str(), text.c_str());
        record = std::make_unique<LeDevice>();
        record->identifier = id;
        record->address = address;
        // No separate resolved address is known here, so the same one fills both fields and
        // lookups through either column find the device.
        record->resolvedAddress = address;
        record->hasResolvedAddress = true;
        record->paired = true;
        // Stored at once, so the next load finds the row instead of rebuilding it.
        writeDevice(*record);
    }
    // Runs whether the record was found, rebuilt or allowed to be missing. It comes after the
    // write, and the new row is spared because it carries `id`.
    removeDevicesDuplicatesOf(address, id);
    return record;
}

// Counts paired rows that have this address in either column but another identifier. A failed
// query gives 0, and removeDevicesDuplicatesOf then deletes nothing.
int32_t LeDeviceCache::duplicatePairedDevicesForAddress(const LeDeviceAddress& address,
                                                        const LeDeviceId& originalIdentifier) {
    int32_t count = 0;
    if (!readIntFromDatabase(pairedDatabase_,
                             "SELECT COUNT() FROM PairedDevices WHERE Uuid != ?1 AND (Address = ?2 OR "
                             "ResolvedAddress = ?2)",
                             count, {leDeviceIdString(originalIdentifier), leAddressToString(address)}))
        return 0;
    return count;
}

// Leaves at most the given identifier's rows for this address in the paired table. With row A at
// address X, B resolving to X and C at Y, a call for X and A deletes B; the other cache is not
// touched.
void LeDeviceCache::removeDevicesDuplicatesOf(const LeDeviceAddress& address,
                                              const LeDeviceId& originalIdentifier) {
    const std::string id = leDeviceIdString(originalIdentifier);
    const std::string text = leAddressToString(address);
    platform::log::logDefault(leLog(), "Removing duplicates of %s(%{private}s)", id.c_str(), text.c_str());
    const int32_t count = duplicatePairedDevicesForAddress(address, originalIdentifier);
    if (count == 0) return;
    platform::log::logFault(leLog(), "Found %d stale paired device(s) with address %{private}s", count,
                            text.c_str());
    // Shared by the SELECT and the DELETE, so the rows that are logged are the ones that go.
    const std::string where =
        " FROM PairedDevices WHERE Uuid != ?1 AND (Address = ?2 OR ResolvedAddress = ?2)";
    {
        Statement s(pairedDatabase_, "SELECT Uuid" + where, {id, text});
        while (s.ok() && sqlite3_step(s.s) == SQLITE_ROW) {
            const char* stale = columnText(s.s, 0);
            platform::log::logFault(leLog(), "Removing stale device \"%s\" from '%s' cache",
                                    stale ? stale : "", friendlyNameForType(kPaired));
        }
    }
    execute(pairedDatabase_, "DELETE" + where, {id, text});
}

// Replaces the stored row by deleting and inserting, which is also how a device changes between
// the two tables when its `paired` flag has changed.
void LeDeviceCache::writeDevice(const LeDevice& record) {
    const std::string id = leDeviceIdString(record.identifier);
    const int type = record.paired ? kPaired : kOther;
    platform::log::logDebug(leLog(), "Writing device \"%s\" to '%s' cache", id.c_str(),
                            friendlyNameForType(type));
    if (!record.paired && !otherDatabase_) {
        platform::log::logDebug(leLog(), "Ignoring write as '%s' cache has not been loaded yet",
                                friendlyNameForType(kOther));
        return;
    }
    // The tables have no unique constraint on Uuid, so without this step a second write would
    // leave two rows for one device.
    removeDevice(record, true);
    const bool connected = record.lastConnectedPosition != 0;
    // Comes after the removal, so the device's own old row no longer counts. At a limit of 10 with
    // 10 rows, rewriting one drops the count to 9, nothing is evicted, and the insert brings it
    // back to 10.
    if (!record.paired) evictIfNeeded(connected);
    sqlite3_stmt* s = record.paired ? writePairedDeviceStmt_ : writeOtherDeviceStmt_;
    sqlite3* db = databaseFor(type);
    if (!s || !db) return;
    const std::string name = record.name;
    const std::string address = leAddressToString(record.address);
    const std::string resolved = leAddressToString(record.resolvedAddress);
    const std::string tags = joinTags(record.tags);
    bindText(s, 1, &id);
    bindText(s, 2, &name);
    sqlite3_bind_int(s, 3, record.nameOrigin);
    bindText(s, 4, &address);
    // NULL stands for no resolved address, which readDeviceFromDatabase leaves unset when it reads
    // the row back.
    bindText(s, 5, hasBytes(record.resolvedAddress) ? &resolved : nullptr);
    sqlite3_bind_int(s, 6, record.lastSeenPosition);
    sqlite3_bind_int(s, 7, record.lastConnectedPosition);
    sqlite3_bind_int(s, 8, record.serviceChangedConfigured ? 1 : 0);
    bindText(s, 9, tags.empty() ? nullptr : &tags);
    bindText(s, 10, &record.helvarIdentifier);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
        // The counter is chosen by the new state, while removeDevice lowered the one for the old
        // state. A seen device that has now connected thus moves from one count to the other.
        // Paired devices are not counted.
        if (!record.paired) ++(connected ? connectedDeviceCount_ : seenDeviceCount_);
        platform::log::logDebug(leLog(), "Successully wrote device \"%s\" into '%s' cache", id.c_str(),
                                friendlyNameForType(type));
    } else {
        platform::log::logError(leLog(), "Failed to write device \"%s\" into '%s' cache with error %d (%s)",
                                id.c_str(), friendlyNameForType(type), rc, sqlite3_errmsg(db));
    }
    // Ends this run, making the statement ready for the next device and releasing what SQLite
    // holds for it.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

// Deletes from one table: if the paired one has the identifier, the other is not looked at.
// writeDevice passes `internal` as true, which silences the success messages and the error for a
// device found nowhere, normal for a first write.
void LeDeviceCache::removeDevice(const LeDevice& record, bool internal) {
    const std::string id = leDeviceIdString(record.identifier);
    int32_t count = 0;
    if (readIntFromDatabase(pairedDatabase_, "SELECT COUNT() FROM PairedDevices WHERE Uuid = ?1", count,
                            {id}) &&
        count > 0) {
        if (execute(pairedDatabase_, "DELETE FROM PairedDevices WHERE Uuid = ?1", {id}) && !internal)
            platform::log::logDefault(leLog(), "Removed device \"%s\" from '%s' cache", id.c_str(),
                                      friendlyNameForType(kPaired));
        return;
    }
    if (!otherDatabase_) {
        platform::log::logDebug(leLog(), "Ignoring read as '%s' cache has not been loaded yet",
                                friendlyNameForType(kOther));
        return;
    }
    // Read before the row is deleted, because it decides which of the two counters the row
    // belonged to. The read also serves as the test for whether the row exists.
    int32_t lastConnection = 0;
    if (readIntFromDatabase(otherDatabase_, "SELECT LastConnectionTime FROM OtherDevices WHERE Uuid = ?1",
                            lastConnection, {id})) {
        if (execute(otherDatabase_, "DELETE FROM OtherDevices WHERE Uuid = ?1", {id})) {
            int32_t& counter = lastConnection != 0 ? connectedDeviceCount_ : seenDeviceCount_;
            // The counter stops at 0, as a negative one would let more rows in than the limit
            // allows.
            if (counter > 0) --counter;
            if (!internal)
                platform::log::logDefault(leLog(), "Removed device \"%s\" from '%s' cache", id.c_str(),
                                          friendlyNameForType(kOther));
        }
        return;
    }
    if (!internal)
        platform::log::logError(leLog(), "Unable to locate device \"%s\" in disk caches", id.c_str());
}

// Makes room for one row before an insert. Connected and merely seen devices have separate limits,
// so many sightings cannot push out a device that was once connected. With a limit of 10, a count
// of 9 returns here; a count of 10 deletes one row and the insert restores it to 10.
void LeDeviceCache::evictIfNeeded(bool connected) {
    int32_t& count = connected ? connectedDeviceCount_ : seenDeviceCount_;
    if (!otherDatabase_ || count < (connected ? maxConnectedDevices_ : maxSeenDevices_)) return;
    // The smallest position is the oldest. ROWID picks exactly one row even if several share the
    // same position.
    const char* select =
        connected ? "SELECT Uuid FROM OtherDevices WHERE ROWID = (SELECT ROWID FROM OtherDevices WHERE "
                    "LastConnectionTime != 0 ORDER BY LastConnectionTime ASC LIMIT 1)"
                  : "SELECT Uuid FROM OtherDevices WHERE ROWID = (SELECT ROWID FROM OtherDevices WHERE "
                    "LastConnectionTime = 0 ORDER BY LastSeenTime ASC LIMIT 1)";
    // A copy, because the column text is gone once the statement is finalised at the end of the
    // block.
    std::string oldest;
    {
        Statement s(otherDatabase_, select);
        if (!s.ok() || sqlite3_step(s.s) != SQLITE_ROW || !columnText(s.s, 0)) return;
        oldest = columnText(s.s, 0);
    }
    Statement del(otherDatabase_, "DELETE FROM OtherDevices WHERE Uuid = ?1", {oldest});
    // If preparing failed, its error code is used, so the message below shows the actual cause.
    int rc = del.ok() ? sqlite3_step(del.s) : del.rc;
    if (rc == SQLITE_DONE) {
        platform::log::logDebug(leLog(),
                                connected
                                    ? "Successfully evicted oldest connected device \"%s\" from '%s' cache"
                                    : "Successfully evicted oldest seen device \"%s\" from '%s' cache",
                                oldest.c_str(), friendlyNameForType(kOther));
        // `count` refers to the member, and it is lowered only after the row has really been
        // deleted.
        --count;
    } else {
        platform::log::logError(
            leLog(),
            connected
                ? "Failed to delete the oldest connected device \"%s\" from '%s' cache with error %d (%s)"
                : "Failed to delete the oldest seen device \"%s\" from '%s' cache with error %d (%s)",
            oldest.c_str(), friendlyNameForType(kOther), rc, sqlite3_errmsg(otherDatabase_));
    }
}

void LeDeviceCache::printDebug() {
    platform::log::logDefault(leLog(), "statedump: ---------------- LE Device Database ----------------");
    printDatabase(kPaired);
    printDatabase(kOther);
}

// Reads the rows directly instead of going through readDeviceFromDatabase, so rows which that
// would reject still appear in the dump.
void LeDeviceCache::printDatabase(int type) {
    platform::log::logDefault(leLog(),
                              "statedump: %s:", type == kPaired ? "Paired devices" : "Other devices");
    sqlite3* db = databaseFor(type);
    if (!db) {
        platform::log::logDefault(leLog(), "statedump:    Cache has not been loaded");
        return;
    }
    Statement s(db, "SELECT * FROM " + table(type));
    while (s.ok() && sqlite3_step(s.s) == SQLITE_ROW) {
        // Stored text is cleaned up before it reaches the log, and NULL becomes an empty string,
        // which the checks below use to leave a line out.
        auto text = [&](int column) {
            const char* t = columnText(s.s, column);
            return t ? sanitizeUTF8(t) : std::string();
        };
        platform::log::logDefault(leLog(), "statedump:    Identifier: %s", text(0).c_str());
        const std::string name = text(1);
        if (!name.empty()) {
            const int origin = sqlite3_column_int(s.s, 2);
            const std::string shown = "\"" + name + "\" (" +
                                      (origin == kLeNameGap             ? "GAP"
                                       : origin == kLeNameAdvertisement ? "advertisement"
                                                                        : "unknown") +
                                      ")";
            platform::log::logDefault(leLog(), "statedump:       Name: %{private}s", shown.c_str());
        }
        std::string addresses = text(3);
        if (!addresses.empty()) {
            if (sqlite3_column_type(s.s, 4) != SQLITE_NULL) addresses += " (" + text(4) + ")";
            platform::log::logDefault(leLog(), "statedump:       Address(es): %{private}s",
                                      addresses.c_str());
        }
        // A position of 0 means that it did not happen, so no line is printed for it.
        if (int seen = sqlite3_column_int(s.s, 5))
            platform::log::logDefault(leLog(), "statedump:       Last seen: %d", seen);
        if (int connected = sqlite3_column_int(s.s, 6))
            platform::log::logDefault(leLog(), "statedump:       Last connected: %d", connected);
        if (sqlite3_column_int(s.s, 7))
            platform::log::logDefault(leLog(), "statedump:       GATT service change notifications: enabled");
        std::string tags = text(8);
        if (!tags.empty()) {
            // The search resumes two characters on, past the comma and the space just put in; from
            // the same place it would find that comma again without end. "a,b,c" becomes "a, b,
            // c".
            for (size_t at = tags.find(','); at != std::string::npos; at = tags.find(',', at + 2))
                tags.replace(at, 1, ", ");
            platform::log::logDefault(leLog(), "statedump:       Tags: %s", tags.c_str());
        }
        const std::string helvar = text(9);
        if (!helvar.empty())
            platform::log::logDefault(leLog(), "statedump:       Relvo identifier: %s", helvar.c_str());
    }
}

// ---- The proxy ------------------------------------------------------------------------------

LeDeviceCacheProxy::LeDeviceCacheProxy(LeDeviceCache* cache)
    : cache_(cache ? cache : LeDeviceCache::sharedInstance()),
      queue_(platform::queue::Queue::createSerial("com.zelko.Harbolt.LeDeviceCache")) {}

LeDeviceCacheProxy::~LeDeviceCacheProxy() = default;

bool LeDeviceCacheProxy::initializeDatabases(LeDeviceCacheEventListener* listener) {
    bool ok = false;
    // The cache is given the proxy's own queue, so a load triggered by an unlock is serialised
    // with the calls made here. sync returns after the block has run, which is what lets it write
    // to a local variable by reference.
    queue_->sync([&] { ok = cache_->initializeDatabases(listener, queue_); });
    return ok;
}

void LeDeviceCacheProxy::detachListener(LeDeviceCacheEventListener* listener) {
    // Waits its turn behind a load in progress. A notification already posted by that load finds
    // the slot empty if it has not started yet.
    queue_->sync([&] { cache_->detachListener(listener); });
}

void LeDeviceCacheProxy::tryLoadProtectedCache() {
    // Does nothing if the cache is already loaded or the keybag is still locked, so it can be
    // called repeatedly.
    queue_->sync([&] { cache_->tryLoadProtectedCache(); });
}

// A null identifier is passed on and means a lookup by address. The pointer is used only while
// this call waits, so it need not outlive it.
std::unique_ptr<LeDevice> LeDeviceCacheProxy::loadPairedDevice(const LeDeviceId* identifier,
                                                               const LeDeviceAddress& address,
                                                               bool missingAllowed) {
    std::unique_ptr<LeDevice> r;
    queue_->sync([&] { r = cache_->loadPairedDevice(identifier, address, missingAllowed); });
    return r;
}

void LeDeviceCacheProxy::removeDevicesDuplicatesOf(const LeDeviceAddress& address,
                                                   const LeDeviceId& originalIdentifier) {
    queue_->sync([&] { cache_->removeDevicesDuplicatesOf(address, originalIdentifier); });
}

// The caller owns the returned record, which has no tie to the database: changes to it reach the
// disk only through writeDevice.
std::unique_ptr<LeDevice> LeDeviceCacheProxy::readDevice(const LeDeviceId& identifier) {
    std::unique_ptr<LeDevice> r;
    queue_->sync([&] { r = cache_->readDevice(identifier); });
    return r;
}

std::unique_ptr<LeDevice> LeDeviceCacheProxy::readDeviceByAddress(const LeDeviceAddress& address) {
    std::unique_ptr<LeDevice> r;
    queue_->sync([&] { r = cache_->readDeviceByAddress(address); });
    return r;
}

int32_t LeDeviceCacheProxy::duplicatePairedDevicesForAddress(const LeDeviceAddress& address,
                                                             const LeDeviceId& originalIdentifier) {
    int32_t n = 0;
    queue_->sync([&] { n = cache_->duplicatePairedDevicesForAddress(address, originalIdentifier); });
    return n;
}

void LeDeviceCacheProxy::writeDevice(const LeDevice& record) {
    // The record is used by reference on the queue's side, so it must not be changed by another
    // thread until this call returns.
    queue_->sync([&] { cache_->writeDevice(record); });
}

void LeDeviceCacheProxy::removeDevice(const LeDevice& record) {
    // Passes false for `internal`, so a removal asked for from outside is logged, as is a device
    // found in neither cache.
    queue_->sync([&] { cache_->removeDevice(record, false); });
}

void LeDeviceCacheProxy::printDebug() {
    queue_->sync([&] { cache_->printDebug(); });
}
