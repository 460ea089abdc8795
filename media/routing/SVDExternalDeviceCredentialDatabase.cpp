#include "media/routing/SVDExternalDeviceCredentialDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "media/core/SVDLog.h"
#include "platform/paths/paths.h"

namespace {

constexpr const char* kUserVersionQuery = "PRAGMA user_version;";
constexpr const char* kInsert =
    "INSERT INTO auth_tokens (device_id, auth_token, date_created, expiration_date) VALUES (?, ?, ?, ?);";
constexpr const char* kDeleteExpired = "DELETE FROM auth_tokens WHERE expiration_date < ?;";
constexpr const char* kSelect =
    "SELECT auth_token, date_created, expiration_date, device_id FROM auth_tokens;";

// Whole seconds since 1970, truncated toward zero; out-of-range times are held at the ends.
int64_t epochSeconds(const platform::Date& date) {
    double t = std::trunc(date.unixTime());
    if (std::isnan(t)) return 0;
    if (t >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return int64_t(t);
}

bool stepDone(int rc) {
    return rc == SQLITE_DONE || rc == SQLITE_OK;
}

bool bindText(sqlite3_stmt* s, int index, const std::optional<std::string>& text) {
    return (text ? sqlite3_bind_text(s, index, text->data(), int(text->size()), SQLITE_TRANSIENT)
                 : sqlite3_bind_null(s, index)) == SQLITE_OK;
}
bool bindDate(sqlite3_stmt* s, int index, const std::optional<platform::Date>& date) {
    return (date ? sqlite3_bind_int64(s, index, epochSeconds(*date)) : sqlite3_bind_null(s, index)) ==
           SQLITE_OK;
}

}  // namespace

std::shared_ptr<SVDExternalDeviceAuthTokenRecord> SVDExternalDeviceAuthTokenRecord::copy() const {
    return std::make_shared<SVDExternalDeviceAuthTokenRecord>(*this);
}

std::shared_ptr<SVDMutableExternalDeviceAuthTokenRecord> SVDExternalDeviceAuthTokenRecord::mutableCopy()
    const {
    auto m = std::make_shared<SVDMutableExternalDeviceAuthTokenRecord>();
    m->setDeviceID(deviceID_);
    m->setToken(token_);
    m->setDateCreated(dateCreated_);
    m->setExpirationDate(expirationDate_);
    return m;
}

std::shared_ptr<SVDExternalDeviceAuthTokenRecord> SVDMutableExternalDeviceAuthTokenRecord::copy() const {
    return std::make_shared<SVDMutableExternalDeviceAuthTokenRecord>(*this);
}

SVDExternalDeviceCredentialDatabase::SVDExternalDeviceCredentialDatabase(std::optional<std::string> path)
    : path_(std::move(path)) {
    openDatabase();
    validateDatabase();
    clearExpiredTokenRecords();
}

SVDExternalDeviceCredentialDatabase::~SVDExternalDeviceCredentialDatabase() {
    // Closes even with statements still open.
    if (dbHandle_) sqlite3_close_v2(dbHandle_);
}

void SVDExternalDeviceCredentialDatabase::openDatabase() {
    if (path_) {
        const std::string& file = *path_;
        auto slash = file.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            const std::string dir = file.substr(0, slash);
            struct stat st {};
            // Tokens are credentials: a directory made for them is the owner's only.
            if (::stat(dir.c_str(), &st) != 0) platform::paths::makeDirectories(dir, 0700);
        }
        // The file exists before SQLite opens it, owner-only; SQLite gives its -wal and -shm
        // files the same mode.
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) ::close(fd);
    }
    if (sqlite3_open_v2(path_ ? path_->c_str() : "", &dbHandle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        platform::log::logError(SVDLogGeneral(), "Error opening database: %{public}s",
                                dbHandle_ ? sqlite3_errmsg(dbHandle_) : "out of memory");
    }
    int persist = 1;
    if (sqlite3_file_control(dbHandle_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist) != SQLITE_OK)
        platform::log::logError(SVDLogGeneral(), "WARNING: could not enable WAL option on database file");
    if (sqlite3_exec(dbHandle_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
        platform::log::logError(SVDLogGeneral(),
                                "WARNING: could not enable WAL option on database connection");
}

void SVDExternalDeviceCredentialDatabase::validateDatabase() {
    int64_t version = 0;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(dbHandle_, kUserVersionQuery, -1, &s, nullptr) != SQLITE_OK) {
        platform::log::logError(SVDLogGeneral(), "Error preparing database statement: %{public}s",
                                kUserVersionQuery);
    } else {
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            version = sqlite3_column_int64(s, 0);
        else if (rc != SQLITE_DONE)
            platform::log::logError(SVDLogGeneral(), "Error stepping database statement: %{public}s",
                                    kUserVersionQuery);
    }
    if (sqlite3_finalize(s) != SQLITE_OK)
        platform::log::logError(SVDLogGeneral(), "Error finalizing database statement %p",
                                static_cast<void*>(s));
    const uint64_t v = static_cast<uint64_t>(version);
    if (v == 1) return;
    if (v == 0) {
        initializeDatabaseSchema();
        return;
    }
    // A file of a newer (or unknown) version holds tokens this code does not understand; it is
    // left as it is rather than wiped, and writes to it may fail.
    platform::log::logError(
        SVDLogGeneral(),
        "Credential database %{public}s has version %lld, which this version does not know; "
        "leaving it unchanged",
        path_ ? path_->c_str() : "(temporary)", static_cast<long long>(version));
}

void SVDExternalDeviceCredentialDatabase::initializeDatabaseSchema() {
    sqlite3_exec(dbHandle_, kSchema, nullptr, nullptr, nullptr);
    std::string setVersion = "PRAGMA user_version = " + std::to_string(1);
    sqlite3_exec(dbHandle_, setVersion.c_str(), nullptr, nullptr, nullptr);
}

void SVDExternalDeviceCredentialDatabase::loadTokenRecords() {
    std::vector<std::shared_ptr<SVDExternalDeviceAuthTokenRecord>> records;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(dbHandle_, kSelect, -1, &s, nullptr) != SQLITE_OK) {
        platform::log::logError(SVDLogGeneral(), "Error reading from auth token database");
        sqlite3_finalize(s);
        tokenRecords_ = std::move(records);
        return;
    }
    int rc;
    auto text = [s](int column) -> std::optional<std::string> {
        const unsigned char* t = sqlite3_column_text(s, column);
        if (!t) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s, column)));
    };
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        auto r = std::make_shared<SVDMutableExternalDeviceAuthTokenRecord>();
        r->setToken(text(0));
        r->setDateCreated(platform::Date::fromUnixTime(double(sqlite3_column_int64(s, 1))));
        r->setExpirationDate(platform::Date::fromUnixTime(double(sqlite3_column_int64(s, 2))));
        if (sqlite3_column_type(s, 3) != SQLITE_NULL) r->setDeviceID(text(3));
        records.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) platform::log::logError(SVDLogGeneral(), "Error stepping database statement");
    if (sqlite3_finalize(s) != SQLITE_OK && rc == SQLITE_DONE)
        platform::log::logError(SVDLogGeneral(), "Failed to finalize database statement");
    tokenRecords_ = std::move(records);
}

std::vector<std::shared_ptr<SVDExternalDeviceAuthTokenRecord>>
SVDExternalDeviceCredentialDatabase::tokenRecords() {
    if (!tokenRecords_) loadTokenRecords();
    return *tokenRecords_;
}

bool SVDExternalDeviceCredentialDatabase::saveTokenRecord(
    const std::shared_ptr<SVDExternalDeviceAuthTokenRecord>& record) {
    if (!record) return false;
    sqlite3_stmt* s = nullptr;
    bool ok = false;
    if (sqlite3_prepare_v2(dbHandle_, kInsert, -1, &s, nullptr) != SQLITE_OK) {
        platform::log::logError(SVDLogGeneral(), "Error preparing statement to insert auth token");
    } else if (!bindText(s, 1, record->deviceID()) || !bindText(s, 2, record->token()) ||
               !bindDate(s, 3, record->dateCreated()) || !bindDate(s, 4, record->expirationDate())) {
        platform::log::logError(SVDLogGeneral(), "Error binding statement to database query");
    } else if (!stepDone(sqlite3_step(s))) {
        platform::log::logError(SVDLogGeneral(), "Error executing statement to insert auth token");
    } else {
        ok = true;
    }
    if (sqlite3_finalize(s) != SQLITE_OK && ok) {
        platform::log::logError(SVDLogGeneral(), "Failed to finalize database statement");
        ok = false;
    }
    if (ok && tokenRecords_) tokenRecords_->push_back(record);
    return ok;
}

bool SVDExternalDeviceCredentialDatabase::clearExpiredTokenRecords() {
    sqlite3_stmt* s = nullptr;
    bool ok = false;
    if (sqlite3_prepare_v2(dbHandle_, kDeleteExpired, -1, &s, nullptr) != SQLITE_OK) {
        platform::log::logError(SVDLogGeneral(), "Error preparing statement to delete expired auth tokens");
    } else if (sqlite3_bind_int64(s, 1, epochSeconds(platform::Date::now())) != SQLITE_OK) {
        platform::log::logError(SVDLogGeneral(), "Failed to bind date param");
    } else if (!stepDone(sqlite3_step(s))) {
        platform::log::logError(SVDLogGeneral(), "Error executing statement to delete expired tokens");
    } else {
        ok = true;
    }
    if (sqlite3_finalize(s) != SQLITE_OK && ok) {
        platform::log::logError(SVDLogGeneral(), "Failed to finalize database statement");
        ok = false;
    }
    if (ok) tokenRecords_.reset();
    return ok;
}
