#pragma once

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Date.h"

class SVDMutableExternalDeviceAuthTokenRecord;

// One authentication token issued to an external device.
class SVDExternalDeviceAuthTokenRecord {
  public:
    SVDExternalDeviceAuthTokenRecord() = default;
    virtual ~SVDExternalDeviceAuthTokenRecord() = default;

    const std::optional<std::string>& deviceID() const { return deviceID_; }
    const std::optional<std::string>& token() const { return token_; }
    const std::optional<platform::Date>& dateCreated() const { return dateCreated_; }
    const std::optional<platform::Date>& expirationDate() const { return expirationDate_; }

    // A copy of the receiver's own class; a mutable copy is always of the mutable class.
    virtual std::shared_ptr<SVDExternalDeviceAuthTokenRecord> copy() const;
    std::shared_ptr<SVDMutableExternalDeviceAuthTokenRecord> mutableCopy() const;

  protected:
    std::optional<std::string> deviceID_;
    std::optional<std::string> token_;
    std::optional<platform::Date> dateCreated_;
    std::optional<platform::Date> expirationDate_;
};

class SVDMutableExternalDeviceAuthTokenRecord : public SVDExternalDeviceAuthTokenRecord {
  public:
    void setDeviceID(std::optional<std::string> v) { deviceID_ = std::move(v); }
    void setToken(std::optional<std::string> v) { token_ = std::move(v); }
    void setDateCreated(std::optional<platform::Date> v) { dateCreated_ = v; }
    void setExpirationDate(std::optional<platform::Date> v) { expirationDate_ = v; }
    std::shared_ptr<SVDExternalDeviceAuthTokenRecord> copy() const override;
};

// Tokens issued to external devices, in an SQLite file (write-ahead log, user_version 1), each
// with its creation and expiry time in whole seconds since 1970; expired tokens are dropped when
// the database is opened. The directory is made for the owner only, the file readable only by
// its owner: the tokens are credentials.
class SVDExternalDeviceCredentialDatabase {
  public:
    static constexpr const char* kSchema =
        "CREATE TABLE 'auth_tokens' ('id' INTEGER PRIMARY KEY AUTOINCREMENT,'auth_token' TEXT NOT "
        "NULL,'date_created' "
        "INTEGER,'expiration_date' INTEGER,'device_id' TEXT);";

    // Opens (creating) the file, checks its version and clears expired tokens. Without a path
    // the database is a private temporary one.
    explicit SVDExternalDeviceCredentialDatabase(std::optional<std::string> path = std::nullopt);
    ~SVDExternalDeviceCredentialDatabase();
    SVDExternalDeviceCredentialDatabase(const SVDExternalDeviceCredentialDatabase&) = delete;
    SVDExternalDeviceCredentialDatabase& operator=(const SVDExternalDeviceCredentialDatabase&) = delete;

    // Loads the table on first use; a copy of the cache.
    std::vector<std::shared_ptr<SVDExternalDeviceAuthTokenRecord>> tokenRecords();
    bool saveTokenRecord(const std::shared_ptr<SVDExternalDeviceAuthTokenRecord>& record);
    bool clearExpiredTokenRecords();
    const std::optional<std::string>& path() const { return path_; }

  private:
    void openDatabase();
    void validateDatabase();
    void initializeDatabaseSchema();
    void loadTokenRecords();

    sqlite3* dbHandle_ = nullptr;
    std::optional<std::vector<std::shared_ptr<SVDExternalDeviceAuthTokenRecord>>> tokenRecords_;
    std::optional<std::string> path_;
};
