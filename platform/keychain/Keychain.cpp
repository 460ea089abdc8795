/*
 * Stores secrets as rows of one SQLite table, each sealed with AES-256-GCM under a single key that
 * lives in its own file. A call locks gMutex, opens a fresh connection through openStore, which
 * first upgrades an older schema, and then works through the row helpers. Functions return a
 * status where zero means success, and leave the reason for a failure in tFailure. The SecItem
 * functions sit on top and turn that pair into a bool or optional plus an Error. gMutex is not
 * recursive, so code that holds it must use the row helpers and not the public functions that lock
 * it again.
 */
#include "platform/keychain/Keychain.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/files/RegularFile.h"
#include "platform/paths/paths.h"

namespace platform::keychain {

namespace {

// These are the AES-256 key length and the GCM nonce and tag lengths in bytes. They also fix the
// layout of the stored blob, so a change makes existing rows unreadable.
constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
// The schema of items with a synchronisable flag, label, accessibility and sync view hint.
// Stores without a version (0) hold the first schema: service, account, group, data.
constexpr int kSchemaVersion = 2;
// How long an upgrade waits for another holder of the store before it answers "pending".
constexpr int kUpgradeWaitMs = 1000;
// Lock wait for ordinary reads and writes, set by openStore once the schema is known to be
// current.
constexpr int kBusyWaitMs = 5000;

// One process-wide lock: SQLite handles are opened per call, so a store that a test (or
// another root) replaces is always the one on disk.
std::mutex gMutex;

// Why the last call of this thread failed, for the error objects of the older interface. It
// never holds a secret.
thread_local std::string tFailure;

// Returns the status it was given, so a caller can record the reason and leave in one statement.
// Success does not clear the text, so tFailure means something only right after a failed call on
// the same thread.
int fail(int status, std::string text) {
    tFailure = std::move(text);
    return status;
}

// Reads the key, creating it (owner-only) when missing.
int loadKey(std::string& key) {
    std::string path = keyPath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    auto existing = platform::files::readRegularFile(path, kKeySize + 1, O_NOFOLLOW);
    if (existing) {
        // A key of another size is refused and not replaced, because secrets sealed under the old
        // key could not be opened with a new one.
        if (existing->size() != kKeySize)
            return fail(kStatusKeyUnavailable, "keychain key file has the wrong size");
        key = *existing;
        return kStatusSuccess;
    }
    std::string made(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(made.data()), int(kKeySize)) != 1)
        return fail(kStatusKeyUnavailable, "no random bytes for the keychain key");
    // O_EXCL lets one creator win and keeps an existing key from being overwritten; mode 0600
    // applies from the moment the file exists.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Another process made it first: take theirs.
        if (errno == EEXIST) return loadKey(key);
        return fail(kStatusKeyUnavailable, std::string("cannot create the keychain key: ") + strerror(errno));
    }
    // A short write counts as failure. The fsync comes before the key is handed out, so nothing is
    // sealed under a key whose bytes have not been flushed.
    bool ok = ::write(fd, made.data(), made.size()) == ssize_t(made.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // A partial file left behind would fail the size check above on later calls.
    if (!ok) {
        ::unlink(path.c_str());
        return fail(kStatusKeyUnavailable, "cannot write the keychain key");
    }
    key = made;
    return kStatusSuccess;
}

// The item's identity is authenticated with its secret, so a row copied to another item does
// not decrypt. Items of the first schema had no flag: theirs is kept for the ones that are not
// synchronisable, so the upgrade need not open any secret.
std::string associatedData(const Attributes& a) {
    // The zero bytes keep the fields apart: service "ab" with account "c" differs from "a" with
    // "bc". Label, accessibility and view hint are not included, so they can change without
    // sealing the secret again.
    std::string aad = a.service + '\0' + a.account + '\0' + a.accessGroup;
    // The explicit length 5 is needed because the literal starts with a zero byte; without it the
    // string would be built empty and both copies of an item would share the same data.
    if (a.synchronizable) aad += std::string("\0sync", 5);
    return aad;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Produces nonce, ciphertext and tag in one string. GCM ciphertext is as long as its input, so a
// 5-byte secret becomes 12 + 5 + 16 = 33 bytes.
int seal(const std::string& key, const Attributes& item, const std::string& secret, std::string& out) {
    std::string nonce(kNonceSize, '\0');
    // A fresh nonce for each seal is essential: GCM loses its protection if a nonce is used twice
    // under the same key, and this key serves the whole store.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), int(kNonceSize)) != 1)
        return fail(kStatusKeyUnavailable, "no random bytes for a nonce");
    std::string aad = associatedData(item);
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    std::string body(secret.size(), '\0');
    std::string tag(kTagSize, '\0');
    // The order is fixed by GCM: key and nonce, then the associated data (null output buffer),
    // then the secret, and the tag only after the final step. The reported lengths are ignored
    // because body already has the right size.
    bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          int(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(body.data()), &len,
                          reinterpret_cast<const unsigned char*>(secret.data()), int(secret.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag.data()) == 1;
    if (!ok) return fail(kStatusKeyUnavailable, "encryption failed");
    out = nonce + body + tag;
    return kStatusSuccess;
}

// Reverses seal and needs the same identity attributes that were sealed. A wrong key, a row moved
// to another identity and altered bytes all end in the same kStatusDecode.
int unseal(const std::string& key, const Attributes& item, const std::string& sealed, std::string& plain) {
    // Without this check the length arithmetic below would wrap around. The minimum is 12 + 16 =
    // 28 bytes, which stands for an empty secret; 33 bytes split into nonce 0-11, body 12-16 and
    // tag 17-32.
    if (sealed.size() < kNonceSize + kTagSize) return fail(kStatusDecode, "stored secret is truncated");
    std::string aad = associatedData(item);
    std::string nonce = sealed.substr(0, kNonceSize);
    std::string body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
    std::string tag = sealed.substr(sealed.size() - kTagSize);
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    std::string out(body.size(), '\0');
    // The expected tag has to be set before the final step, since that is where it is compared.
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                int(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                reinterpret_cast<const unsigned char*>(body.data()), int(body.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) == 1;
    if (!ok) return fail(kStatusDecode, "stored secret does not authenticate");
    // Assigned only after the tag has matched, so unauthenticated bytes do not reach the caller.
    plain = std::move(out);
    return kStatusSuccess;
}

// Owns one connection. Declare it before any Stmt that uses it: locals are destroyed in reverse
// order, and sqlite3_close refuses to close while statements are still unfinalised.
struct Db {
    sqlite3* db = nullptr;
    ~Db() {
        if (db) sqlite3_close(db);
    }
};

struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() {
        if (s) sqlite3_finalize(s);
    }
};

// A store another process holds, or that this process cannot write, is one whose upgrade
// has to wait.
bool isContention(sqlite3* db) {
    // The mask reduces an extended result code to its primary one, for example 517
    // (SQLITE_BUSY_SNAPSHOT) to 5 (SQLITE_BUSY).
    int code = sqlite3_errcode(db) & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_READONLY;
}

// Call it before anything else uses the connection, because the next SQLite call may replace the
// message.
int sqlFailure(Db& d, const std::string& what) {
    return fail(kStatusIO, what + ": " + sqlite3_errmsg(d.db));
}

int exec(Db& d, const char* sql, const char* what) {
    return sqlite3_exec(d.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? kStatusSuccess
                                                                           : sqlFailure(d, what);
}

int prepare(Db& d, Stmt& s, const char* sql) {
    return sqlite3_prepare_v2(d.db, sql, -1, &s.s, nullptr) == SQLITE_OK
               ? kStatusSuccess
               : sqlFailure(d, "keychain query failed");
}

// Reads the number SQLite keeps in the database header, which is 0 for a new file. This is the
// first real read of the store, so a lock held elsewhere shows up here and is reported as a
// pending upgrade.
int schemaVersion(Db& d, int& version) {
    Stmt s;
    if (sqlite3_prepare_v2(d.db, "PRAGMA user_version", -1, &s.s, nullptr) != SQLITE_OK ||
        sqlite3_step(s.s) != SQLITE_ROW)
        return isContention(d.db) ? fail(kStatusUpgradePending, "the keychain store is being upgraded")
                                  : sqlFailure(d, "cannot read the keychain store");
    version = sqlite3_column_int(s.s, 0);
    return kStatusSuccess;
}

// The flag is part of the primary key, so an item can exist once as synchronisable and once not.
// The defaults fill the columns that upgrade does not copy. The table keeps its implicit rowid,
// which updateItems relies on.
constexpr const char* kCreateItems =
    "CREATE TABLE genp (service TEXT NOT NULL, account TEXT NOT NULL, agrp TEXT NOT NULL,"
    " sync INTEGER NOT NULL DEFAULT 0, labl TEXT NOT NULL DEFAULT '',"
    " pdmn TEXT NOT NULL DEFAULT 'always-this-device-only', vwht TEXT NOT NULL DEFAULT '',"
    " data BLOB NOT NULL, PRIMARY KEY (service, account, agrp, sync));";
constexpr const char* kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS genp_agrp ON genp (agrp);"
    "CREATE INDEX IF NOT EXISTS genp_service ON genp (service);";

// Brings a store of the first schema (or a new file) to the current one in one transaction:
// every item keeps its service, account, group and sealed secret, and is not synchronisable.
int upgrade(Db& d) {
    // IMMEDIATE takes the write lock before the version is read again. Two processes may both have
    // seen version 0 in openStore; the second waits here and then finds version 2.
    if (sqlite3_exec(d.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return isContention(d.db) ? fail(kStatusUpgradePending, "the keychain store is being upgraded")
                                  : sqlFailure(d, "cannot upgrade the keychain store");
    // Calls SQLite directly and not through exec, so tFailure keeps the original cause even if the
    // rollback fails too.
    auto rollback = [&](int status) {
        sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return status;
    };
    int version = 0;
    if (int r = schemaVersion(d, version)) return rollback(r);
    if (version == kSchemaVersion) return rollback(kStatusSuccess);  // another process was first
    bool hadItems = false;
    {
        // The inner scope finalises this query before the script runs, since an open read would
        // block dropping a table.
        Stmt s;
        if (int r = prepare(d, s, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'genp'"))
            return rollback(r);
        hadItems = sqlite3_step(s.s) == SQLITE_ROW;
    }
    std::string script;
    if (hadItems)
        script = std::string("ALTER TABLE genp RENAME TO genp_v1; DROP INDEX IF EXISTS genp_agrp;") +
                 kCreateItems +
                 "INSERT INTO genp (service, account, agrp, data) SELECT service, account, agrp, data FROM "
                 "genp_v1;"
                 "DROP TABLE genp_v1;";
    else
        script = kCreateItems;
    // Indexes come last because their names are unique in the database: one still attached to
    // genp_v1 would make IF NOT EXISTS skip the new one.
    script += kCreateIndexes;
    // The version is written in the same transaction as the tables, so a rollback restores both
    // and the next openStore tries the upgrade again.
    script += "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    if (sqlite3_exec(d.db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The status and message are taken before the rollback, which would overwrite the
        // connection's error state.
        int r = isContention(d.db) ? fail(kStatusUpgradePending, "the keychain store is being upgraded")
                                   : sqlFailure(d, "cannot upgrade the keychain store");
        return rollback(r);
    }
    return kStatusSuccess;
}

// Gives the caller a connection at the current schema or a failure. On failure the handle may
// still be set, and the caller's Db closes it.
int openStore(Db& d) {
    std::string path = storePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (sqlite3_open_v2(path.c_str(), &d.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK)
        return fail(kStatusIO, std::string("cannot open the keychain store: ") +
                                   (d.db ? sqlite3_errmsg(d.db) : "out of memory"));
    ::chmod(path.c_str(), 0600);
    // The shorter wait covers only the version check and upgrade, so a caller learns soon that the
    // upgrade is pending.
    sqlite3_busy_timeout(d.db, kUpgradeWaitMs);
    int version = 0;
    if (int r = schemaVersion(d, version)) return r;
    // A higher version is refused before any query runs, as its columns are not known here.
    if (version > kSchemaVersion) return fail(kStatusIO, "the keychain store was written by a newer system");
    if (version < kSchemaVersion)
        if (int r = upgrade(d)) return r;
    sqlite3_busy_timeout(d.db, kBusyWaitMs);
    return kStatusSuccess;
}

void bindText(Stmt& s, int index, const std::string& text) {
    // The length is passed, so embedded zero bytes survive, and SQLITE_TRANSIENT makes SQLite copy
    // the text. An empty string is bound as empty text and not NULL, which the NOT NULL columns
    // need.
    sqlite3_bind_text(s.s, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

void bindOptional(Stmt& s, int index, const std::optional<std::string>& text) {
    if (text)
        bindText(s, index, *text);
    else
        sqlite3_bind_null(s.s, index);
}

std::string columnBytes(Stmt& s, int column) {
    // SQLite returns a null pointer for a zero-length blob, hence the check below. The pointer is
    // fetched before the size because fetching it may convert the value.
    const void* p = sqlite3_column_blob(s.s, column);
    int n = sqlite3_column_bytes(s.s, column);
    return p ? std::string(static_cast<const char*>(p), size_t(n)) : std::string();
}

// Every query names its filters ?1 to ?4 in this order.
constexpr const char* kWhere =
    " WHERE (?1 IS NULL OR service = ?1) AND (?2 IS NULL OR account = ?2) AND (?3 IS NULL OR agrp = ?3)"
    " AND (?4 IS NULL OR sync = ?4)";
// selectRows reads these by position, so a change of order must be made there too.
constexpr const char* kColumns = "service, account, agrp, sync, labl, pdmn, vwht, data, rowid";

// An unset filter is bound as NULL, which makes its clause in kWhere true. A query with no filters
// therefore matches the whole table, for deletes and updates as well.
void bindQuery(Stmt& s, const Query& q) {
    bindOptional(s, 1, q.service);
    bindOptional(s, 2, q.account);
    bindOptional(s, 3, q.accessGroup);
    if (q.synchronizable)
        sqlite3_bind_int(s.s, 4, *q.synchronizable ? 1 : 0);
    else
        sqlite3_bind_null(s.s, 4);
}

// A row as stored: the secret stays sealed until a caller unseals it, and rowid finds the row
// again even when its attributes change.
struct Row {
    Attributes attributes;
    std::string sealed;
    sqlite3_int64 rowid = 0;
};

// Collects the rows before returning, so the read is over when a caller starts writing. The sort
// order matters to SecItemsInAccessGroup, which expects the two copies of an item side by side.
int selectRows(Db& d, const Query& q, size_t limit, std::vector<Row>& rows) {
    Stmt s;
    std::string sql = std::string("SELECT ") + kColumns + " FROM genp" + kWhere +
                      " ORDER BY service, account, agrp, sync LIMIT ?5";
    if (int r = prepare(d, s, sql.c_str())) return r;
    bindQuery(s, q);
    // SQLite reads a negative LIMIT as no limit, so a limit of 0 returns all matches.
    sqlite3_bind_int64(s.s, 5, limit ? sqlite3_int64(limit) : -1);
    int rc;
    while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) {
        Row row;
        row.attributes = {
            columnBytes(s, 0), columnBytes(s, 1), columnBytes(s, 2), sqlite3_column_int(s.s, 3) != 0,
            columnBytes(s, 4), columnBytes(s, 5), columnBytes(s, 6)};
        row.sealed = columnBytes(s, 7);
        row.rowid = sqlite3_column_int64(s.s, 8);
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return sqlFailure(d, "cannot read the items");
    return kStatusSuccess;
}

// Finding nothing is a success here with changed at 0; the caller decides whether that is an
// error. It runs equally inside a caller's transaction or on its own.
int deleteRows(Db& d, const Query& q, int& changed) {
    Stmt s;
    std::string sql = std::string("DELETE FROM genp") + kWhere;
    if (int r = prepare(d, s, sql.c_str())) return r;
    bindQuery(s, q);
    if (sqlite3_step(s.s) != SQLITE_DONE) return sqlFailure(d, "cannot delete the items");
    changed = sqlite3_changes(d.db);
    return kStatusSuccess;
}

int errorCodeOf(int status) {
    switch (status) {
        case kStatusDuplicateItem:
            return kErrorDuplicateItem;
        case kStatusItemNotFound:
            return kErrorItemNotFound;
        case kStatusDecode:
            return kErrorDecode;
        case kStatusKeyUnavailable:
            return kErrorKey;
        case kStatusUpgradePending:
            return kErrorUpgradePending;
        default:
            return kErrorStore;
    }
}

// Takes the text from tFailure, so it must run on the thread that failed and before another
// failure replaces it. A null error is allowed, and success leaves error untouched.
bool toError(int status, Error* error) {
    if (status == kStatusSuccess) return true;
    if (error) *error = Error::make(kErrorDomain, errorCodeOf(status), tFailure);
    return false;
}

// The flag is fixed to false, so callers of this helper do not reach the synchronisable copy of an
// item.
Query exactly(const Item& item) {
    return {item.service, item.account, item.accessGroup, false};
}

}  // namespace

std::string storePath() {
    return platform::paths::resolve("/var/Keychains/keychain-2.db");
}
std::string keyPath() {
    return platform::paths::resolve("/var/Keychains/keychain.key");
}

int copyMatching(const Query& query, bool returnSecret, size_t limit, std::vector<FoundItem>& out) {
    std::lock_guard<std::mutex> lock(gMutex);
    Db d;
    if (int r = openStore(d)) return r;
    std::vector<Row> rows;
    if (int r = selectRows(d, query, limit, rows)) return r;
    if (rows.empty()) return fail(kStatusItemNotFound, "no such item");
    std::string key;
    // The key is loaded only when secrets are wanted and rows exist, so plain listings work
    // without it and a search that finds nothing does not create one.
    if (returnSecret)
        if (int r = loadKey(key)) return r;
    std::vector<FoundItem> found;
    for (Row& row : rows) {
        FoundItem item{std::move(row.attributes), std::nullopt};
        if (returnSecret) {
            std::string plain;
            if (int r = unseal(key, item.attributes, row.sealed, plain)) return r;
            item.secret = std::move(plain);
        }
        found.push_back(std::move(item));
    }
    // Results are appended only once all rows have been unsealed; if one fails, out is unchanged.
    for (auto& item : found) out.push_back(std::move(item));
    return kStatusSuccess;
}

int addItem(const Attributes& attributes, const std::string& secret) {
    std::lock_guard<std::mutex> lock(gMutex);
    std::string key, sealed;
    if (int r = loadKey(key)) return r;
    if (int r = seal(key, attributes, secret, sealed)) return r;
    Db d;
    Stmt s;
    if (int r = openStore(d)) return r;
    if (int r = prepare(d, s,
                        "INSERT INTO genp (service, account, agrp, sync, labl, pdmn, vwht, data)"
                        " VALUES (?, ?, ?, ?, ?, ?, ?, ?)"))
        return r;
    bindText(s, 1, attributes.service);
    bindText(s, 2, attributes.account);
    bindText(s, 3, attributes.accessGroup);
    sqlite3_bind_int(s.s, 4, attributes.synchronizable ? 1 : 0);
    bindText(s, 5, attributes.label);
    bindText(s, 6, attributes.accessibility);
    bindText(s, 7, attributes.syncViewHint);
    sqlite3_bind_blob(s.s, 8, sealed.data(), int(sealed.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s.s);
    // Matches extended codes too: 1555 (primary key violation) masks to 19, SQLITE_CONSTRAINT. The
    // primary key thus detects duplicates without a separate lookup.
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return fail(kStatusDuplicateItem, "the item already exists");
    if (rc != SQLITE_DONE) return sqlFailure(d, "cannot add the item");
    return kStatusSuccess;
}

// Applies the changes to all matching rows or to none. The write lock is taken before the rows are
// read, so no other process can alter them between the read and the update.
int updateItems(const Query& query, const Changes& changes) {
    std::lock_guard<std::mutex> lock(gMutex);
    Db d;
    if (int r = openStore(d)) return r;
    if (int r = exec(d, "BEGIN IMMEDIATE", "cannot start the update")) return r;
    auto rollback = [&](int status) {
        sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return status;
    };
    std::vector<Row> rows;
    if (int r = selectRows(d, query, 0, rows)) return rollback(r);
    if (rows.empty()) return rollback(fail(kStatusItemNotFound, "no such item"));
    std::string key;
    // A change of label alone leaves the sealed bytes as they are and does not need the key.
    const bool reseal = changes.secret || changes.accessGroup;
    if (reseal)
        if (int r = loadKey(key)) return rollback(r);
    for (Row& row : rows) {
        Attributes changed = row.attributes;
        if (changes.label) changed.label = *changes.label;
        if (changes.accessGroup) changed.accessGroup = *changes.accessGroup;
        std::string sealed = row.sealed;
        if (reseal) {
            // The group is part of what the seal authenticates: a moved item is sealed again.
            std::string plain;
            // With a new secret the old one is not opened, so an item that no longer decrypts can
            // still be overwritten.
            if (changes.secret)
                plain = *changes.secret;
            else if (int r = unseal(key, row.attributes, row.sealed, plain))
                return rollback(r);
            // Opened with the old attributes, sealed with the new: moving from group A to B
            // authenticates A first and then binds the secret to B.
            if (int r = seal(key, changed, plain, sealed)) return rollback(r);
        }
        Stmt s;
        if (int r = prepare(d, s, "UPDATE genp SET agrp = ?, labl = ?, data = ? WHERE rowid = ?"))
            return rollback(r);
        bindText(s, 1, changed.accessGroup);
        bindText(s, 2, changed.label);
        sqlite3_bind_blob(s.s, 3, sealed.data(), int(sealed.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s.s, 4, row.rowid);
        // A move can collide: if the same service and account exist in groups A and B, changing A
        // to B breaks the primary key and the whole update is rolled back.
        int rc = sqlite3_step(s.s);
        if ((rc & 0xff) == SQLITE_CONSTRAINT)
            return rollback(fail(kStatusDuplicateItem, "an item with these attributes already exists"));
        if (rc != SQLITE_DONE) return rollback(sqlFailure(d, "cannot update the item"));
    }
    // A COMMIT that fails, for example on a lock, can leave the transaction open, so it is rolled
    // back explicitly.
    if (int r = exec(d, "COMMIT", "cannot finish the update")) return rollback(r);
    return kStatusSuccess;
}

int deleteItems(const Query& query) {
    std::lock_guard<std::mutex> lock(gMutex);
    Db d;
    if (int r = openStore(d)) return r;
    int changed = 0;
    if (int r = deleteRows(d, query, changed)) return r;
    return changed ? kStatusSuccess : fail(kStatusItemNotFound, "no such item");
}

bool SecItemAdd(const Item& item, const std::string& secret, Error* error) {
    return toError(addItem({item.service, item.account, item.accessGroup}, secret), error);
}

bool SecItemUpdate(const Item& item, const std::string& secret, Error* error) {
    // An item another thread adds between the two steps is then updated.
    int status = kStatusSuccess;
    // Update, or add when missing. If the update finds nothing and the add then reports a
    // duplicate, the second pass updates the item that appeared in between. The lock is released
    // between the calls, which is what makes that gap possible.
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = updateItems(exactly(item), {secret, std::nullopt, std::nullopt});
        if (status != kStatusItemNotFound) break;
        status = addItem({item.service, item.account, item.accessGroup}, secret);
        if (status != kStatusDuplicateItem) break;
    }
    return toError(status, error);
}

bool SecItemDelete(const Item& item, Error* error) {
    int status = deleteItems(exactly(item));
    // Deleting an item that is not there counts as success, so the call can be repeated.
    return toError(status == kStatusItemNotFound ? kStatusSuccess : status, error);
}

std::optional<std::string> SecItemCopySecret(const Item& item, Error* error) {
    std::vector<FoundItem> found;
    if (!toError(copyMatching(exactly(item), true, 1, found), error)) return std::nullopt;
    // Success guarantees at least one row, so front() is valid, and its secret is set because it
    // was asked for.
    return found.front().secret;
}

// An empty list means the group has no items; nullopt means the store could not be read.
std::optional<std::vector<Item>> SecItemsInAccessGroup(const std::string& accessGroup, Error* error) {
    std::vector<FoundItem> found;
    int status = copyMatching({std::nullopt, std::nullopt, accessGroup, std::nullopt}, false, 0, found);
    if (status == kStatusItemNotFound) return std::vector<Item>{};
    if (!toError(status, error)) return std::nullopt;
    std::vector<Item> out;
    for (const auto& f : found) {
        Item item{f.attributes.service, f.attributes.account, f.attributes.accessGroup};
        // The synchronisable copy of an item is listed once with it.
        if (out.empty() || out.back().service != item.service || out.back().account != item.account)
            out.push_back(std::move(item));
    }
    return out;
}

// Deletes both copies of the items in the given groups, in one transaction: a failure on a later
// group restores the earlier ones. A group without items is not an error.
bool SecItemDeleteAllWithAccessGroups(const std::vector<std::string>& accessGroups, Error* error) {
    std::lock_guard<std::mutex> lock(gMutex);
    Db d;
    if (int r = openStore(d)) return toError(r, error);
    if (int r = exec(d, "BEGIN IMMEDIATE", "cannot start deleting")) return toError(r, error);
    for (const auto& group : accessGroups) {
        int changed = 0;
        if (int r = deleteRows(d, {std::nullopt, std::nullopt, group, std::nullopt}, changed)) {
            sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
            return toError(r, error);
        }
    }
    if (int r = exec(d, "COMMIT", "cannot finish deleting")) {
        sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return toError(r, error);
    }
    return true;
}

}  // namespace platform::keychain
