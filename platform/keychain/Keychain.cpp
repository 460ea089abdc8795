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

constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;

// One process-wide lock: SQLite handles are opened per call, so a store that a test (or
// another root) replaces is always the one on disk.
std::mutex gMutex;

bool failWith(Error* error, int code, const std::string& text) {
    if (error) *error = Error::make(kErrorDomain, code, text);
    return false;
}

// Reads the key, creating it (owner-only) when missing.
std::optional<std::string> loadKey(Error* error) {
    std::string path = keyPath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    auto existing = platform::files::readRegularFile(path, kKeySize + 1, O_NOFOLLOW);
    if (existing) {
        if (existing->size() != kKeySize) {
            failWith(error, kErrorKey, "keychain key file has the wrong size");
            return std::nullopt;
        }
        return existing;
    }
    std::string key(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(kKeySize)) != 1) {
        failWith(error, kErrorKey, "no random bytes for the keychain key");
        return std::nullopt;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Another process made it first: take theirs.
        if (errno == EEXIST) return loadKey(error);
        failWith(error, kErrorKey, std::string("cannot create the keychain key: ") + strerror(errno));
        return std::nullopt;
    }
    bool ok = ::write(fd, key.data(), key.size()) == ssize_t(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        failWith(error, kErrorKey, "cannot write the keychain key");
        return std::nullopt;
    }
    return key;
}

std::optional<std::string> seal(const std::string& key, const Item& item, const std::string& secret,
                                Error* error) {
    std::string out(kNonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(kNonceSize)) != 1) {
        failWith(error, kErrorKey, "no random bytes for a nonce");
        return std::nullopt;
    }
    // The item's identity is authenticated with its secret, so a row copied to another item
    // does not decrypt.
    std::string aad = item.service + '\0' + item.account + '\0' + item.accessGroup;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int len = 0;
    std::string body(secret.size(), '\0');
    std::string tag(kTagSize, '\0');
    bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(out.data())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          int(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(body.data()), &len,
                          reinterpret_cast<const unsigned char*>(secret.data()), int(secret.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag.data()) == 1;
    if (!ok) {
        failWith(error, kErrorKey, "encryption failed");
        return std::nullopt;
    }
    return out + body + tag;
}

std::optional<std::string> open(const std::string& key, const Item& item, const std::string& sealed,
                                Error* error) {
    if (sealed.size() < kNonceSize + kTagSize) {
        failWith(error, kErrorDecode, "stored secret is truncated");
        return std::nullopt;
    }
    std::string aad = item.service + '\0' + item.account + '\0' + item.accessGroup;
    std::string nonce = sealed.substr(0, kNonceSize);
    std::string body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
    std::string tag = sealed.substr(sealed.size() - kTagSize);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int len = 0;
    std::string plain(body.size(), '\0');
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                int(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                reinterpret_cast<const unsigned char*>(body.data()), int(body.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) == 1;
    if (!ok) {
        failWith(error, kErrorDecode, "stored secret does not authenticate");
        return std::nullopt;
    }
    return plain;
}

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

bool openStore(Db& d, Error* error) {
    std::string path = storePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (sqlite3_open_v2(path.c_str(), &d.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK)
        return failWith(error, kErrorStore,
                        std::string("cannot open the keychain store: ") +
                            (d.db ? sqlite3_errmsg(d.db) : "out of memory"));
    ::chmod(path.c_str(), 0600);
    sqlite3_busy_timeout(d.db, 5000);
    char* message = nullptr;
    if (sqlite3_exec(
            d.db,
            "CREATE TABLE IF NOT EXISTS genp (service TEXT NOT NULL, account TEXT NOT NULL, agrp TEXT NOT "
            "NULL, data BLOB NOT NULL, PRIMARY KEY (service, account, agrp));"
            "CREATE INDEX IF NOT EXISTS genp_agrp ON genp (agrp);",
            nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown";
        sqlite3_free(message);
        return failWith(error, kErrorStore, "cannot set up the keychain store: " + text);
    }
    return true;
}

bool prepare(Db& d, Stmt& s, const char* sql, Error* error) {
    if (sqlite3_prepare_v2(d.db, sql, -1, &s.s, nullptr) != SQLITE_OK)
        return failWith(error, kErrorStore, std::string("keychain query failed: ") + sqlite3_errmsg(d.db));
    return true;
}

void bindText(Stmt& s, int index, const std::string& text) {
    sqlite3_bind_text(s.s, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

std::string columnBytes(Stmt& s, int column) {
    const void* p = sqlite3_column_blob(s.s, column);
    int n = sqlite3_column_bytes(s.s, column);
    return p ? std::string(static_cast<const char*>(p), size_t(n)) : std::string();
}

}  // namespace

std::string storePath() {
    return platform::paths::resolve("/var/Keychains/keychain-2.db");
}
std::string keyPath() {
    return platform::paths::resolve("/var/Keychains/keychain.key");
}

namespace {

// Add and update differ only in what a row already there means: a duplicate, or a row to replace.
bool storeItem(const Item& item, const std::string& secret, bool replace, Error* error) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto key = loadKey(error);
    if (!key) return false;
    auto sealed = seal(*key, item, secret, error);
    if (!sealed) return false;
    Db d;
    Stmt s;
    const char* sql = replace
                          ? "INSERT OR REPLACE INTO genp (service, account, agrp, data) VALUES (?, ?, ?, ?)"
                          : "INSERT INTO genp (service, account, agrp, data) VALUES (?, ?, ?, ?)";
    if (!openStore(d, error) || !prepare(d, s, sql, error)) return false;
    bindText(s, 1, item.service);
    bindText(s, 2, item.account);
    bindText(s, 3, item.accessGroup);
    sqlite3_bind_blob(s.s, 4, sealed->data(), int(sealed->size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s.s);
    if (!replace && rc == SQLITE_CONSTRAINT)
        return failWith(error, kErrorDuplicateItem, "the item already exists");
    if (rc != SQLITE_DONE)
        return failWith(error, kErrorStore,
                        std::string(replace ? "cannot store the item: " : "cannot add the item: ") +
                            sqlite3_errmsg(d.db));
    return true;
}

}  // namespace

bool SecItemAdd(const Item& item, const std::string& secret, Error* error) {
    return storeItem(item, secret, false, error);
}

bool SecItemUpdate(const Item& item, const std::string& secret, Error* error) {
    return storeItem(item, secret, true, error);
}

bool SecItemDelete(const Item& item, Error* error) {
    std::lock_guard<std::mutex> lock(gMutex);
    Db d;
    Stmt s;
    if (!openStore(d, error) ||
        !prepare(d, s, "DELETE FROM genp WHERE service = ? AND account = ? AND agrp = ?", error))
        return false;
    bindText(s, 1, item.service);
    bindText(s, 2, item.account);
    bindText(s, 3, item.accessGroup);
    if (sqlite3_step(s.s) != SQLITE_DONE)
        return failWith(error, kErrorStore, std::string("cannot delete the item: ") + sqlite3_errmsg(d.db));
    return true;
}

std::optional<std::string> SecItemCopySecret(const Item& item, Error* error) {
    std::lock_guard<std::mutex> lock(gMutex);
    Db d;
    Stmt s;
    if (!openStore(d, error) ||
        !prepare(d, s, "SELECT data FROM genp WHERE service = ? AND account = ? AND agrp = ?", error))
        return std::nullopt;
    bindText(s, 1, item.service);
    bindText(s, 2, item.account);
    bindText(s, 3, item.accessGroup);
    int rc = sqlite3_step(s.s);
    if (rc == SQLITE_DONE) {
        failWith(error, kErrorItemNotFound, "no such item");
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        failWith(error, kErrorStore, std::string("cannot read the item: ") + sqlite3_errmsg(d.db));
        return std::nullopt;
    }
    std::string sealed = columnBytes(s, 0);
    auto key = loadKey(error);
    if (!key) return std::nullopt;
    return open(*key, item, sealed, error);
}

std::optional<std::vector<Item>> SecItemsInAccessGroup(const std::string& accessGroup, Error* error) {
    std::lock_guard<std::mutex> lock(gMutex);
    Db d;
    Stmt s;
    if (!openStore(d, error) ||
        !prepare(d, s, "SELECT service, account FROM genp WHERE agrp = ? ORDER BY service, account", error))
        return std::nullopt;
    bindText(s, 1, accessGroup);
    std::vector<Item> out;
    int rc;
    while ((rc = sqlite3_step(s.s)) == SQLITE_ROW)
        out.push_back({columnBytes(s, 0), columnBytes(s, 1), accessGroup});
    if (rc != SQLITE_DONE) {
        failWith(error, kErrorStore, std::string("cannot list the items: ") + sqlite3_errmsg(d.db));
        return std::nullopt;
    }
    return out;
}

bool SecItemDeleteAllWithAccessGroups(const std::vector<std::string>& accessGroups, Error* error) {
    std::lock_guard<std::mutex> lock(gMutex);
    Db d;
    if (!openStore(d, error)) return false;
    if (sqlite3_exec(d.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return failWith(error, kErrorStore, std::string("cannot start deleting: ") + sqlite3_errmsg(d.db));
    for (const auto& group : accessGroups) {
        Stmt s;
        if (!prepare(d, s, "DELETE FROM genp WHERE agrp = ?", error)) {
            sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        bindText(s, 1, group);
        if (sqlite3_step(s.s) != SQLITE_DONE) {
            std::string text = sqlite3_errmsg(d.db);
            sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
            return failWith(error, kErrorStore, "cannot delete the items: " + text);
        }
    }
    if (sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return failWith(error, kErrorStore, std::string("cannot finish deleting: ") + sqlite3_errmsg(d.db));
    return true;
}

}  // namespace platform::keychain
