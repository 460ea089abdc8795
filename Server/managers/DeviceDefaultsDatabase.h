#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Server/managers/DeviceDefaults.h"
#include "platform/queue/Source.h"

class Device;
struct sqlite3;
struct sqlite3_stmt;

// The read-only default-PIN database of device quirks: a device is looked up by its address's
// OUI and its name, then by its Device ID, and the merged row becomes its defaults record. The
// file stays open for 10 s after the last lookup.
class DeviceDefaultsDatabase {
  public:
    static constexpr const char* kDefaultPath = "/Library/Application Support/Kavrix/pincode_defaults.db";

    static DeviceDefaultsDatabase* instance();
    DeviceDefaultsDatabase();
    virtual ~DeviceDefaultsDatabase();

    // True only when the database could not be opened.
    virtual bool lookup(Device* device);
    void closeDatabase();
    bool isOpen();
    // The file looked up: the internal builds' `path_to_defaults`, else the fixed path below the root.
    static std::string databasePath();
    // Times the file was opened (tests of the idle close).
    int openCount();
    void setIdleCloseMs(int ms);

  private:
    sqlite3_stmt* prepareQuery(const char* clause);
    int runQuery(sqlite3_stmt* statement, DeviceDefaults& record);
    void scheduleClose();
    void closeLocked();

    std::recursive_mutex lock_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* byOui_ = nullptr;
    sqlite3_stmt* byDeviceId_ = nullptr;
    std::shared_ptr<platform::queue::TimerSource> timer_;
    int openCount_ = 0;
    int idleCloseMs_ = 10000;
};
