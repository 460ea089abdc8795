#include "Server/managers/DeviceDefaultsDatabase.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "Server/managers/Device.h"
#include "Server/platform/LogCategories.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/paths/paths.h"

namespace {

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr const char* kSelectList =
    "devices.id, devices.booleanProperties, devices.default_name, devices.pincode, devices.eqSettingID, "
    "devices.nrLevel, devices.customBitpool, devices.extraDelayBeep";
constexpr const char* kByOuiClause =
    " FROM devices, manufacturers, matching_rules_oui, oui_assignments WHERE ((oui_assignments.oui = ?1) AND "
    "(matching_rules_oui.manufacturer_id = oui_assignments.manufacturer_id)) AND (matching_rules_oui.name = "
    "?2) AND "
    "(matching_rules_oui.manufacturer_id = manufacturers.id) AND (matching_rules_oui.device_id = devices.id)";
constexpr const char* kByDeviceIdClause =
    " FROM devices, matching_rules_did WHERE ((matching_rules_did.vid IS NULL) OR (matching_rules_did.vid = "
    "?1)) AND "
    "((matching_rules_did.pid IS NULL) OR (matching_rules_did.pid = ?2)) AND ((matching_rules_did.version IS "
    "NULL) "
    "OR (matching_rules_did.version = ?3)) AND (matching_rules_did.device_id = devices.id)";
constexpr int kCustomBitpool = 36;
// A database another process holds locked is tried this many times, 10 ms apart.
constexpr int kBusyRetries = 50;

int32_t decimal(const char* text) {
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

void applyColumn(const char* name, const char* text, DeviceDefaults& r) {
    if (std::strcmp(name, "booleanProperties") == 0) {
        unsigned long long bits = std::strtoull(text, nullptr, 10);
        for (int n = 0; n <= 22; ++n) r.setFlag(n, (bits >> n) & 1);
    } else if (std::strcmp(name, "default_name") == 0) {
        r.defaultName = text;
        r.defaultNamePresent = true;
    } else if (std::strcmp(name, "pincode") == 0) {
        r.pincode = PinCode::fromText(text);
        r.pincodePresent = true;
    } else if (std::strcmp(name, "eqSettingID") == 0) {
        r.eqSettingID = decimal(text);
    } else if (std::strcmp(name, "nrLevel") == 0) {
        r.nrLevel = decimal(text);
    } else if (std::strcmp(name, "customBitpool") == 0) {
        r.customBitpool = kCustomBitpool;
    } else if (std::strcmp(name, "extraDelayBeep") == 0) {
        r.extraDelayBeep = decimal(text);
    }
}

}  // namespace

DeviceDefaultsDatabase* DeviceDefaultsDatabase::instance() {
    static DeviceDefaultsDatabase* db = new DeviceDefaultsDatabase();
    return db;
}

DeviceDefaultsDatabase::DeviceDefaultsDatabase() = default;

DeviceDefaultsDatabase::~DeviceDefaultsDatabase() {
    closeDatabase();
}

std::string DeviceDefaultsDatabase::databasePath() {
    // Another database may stand in only on internal builds: the PIN codes come from it.
    const char* redirect = std::getenv("path_to_defaults");
    if (redirect && *redirect &&
        platform::devprops::boolAnswer(platform::devprops::kInternalBuild).value_or(false))
        return redirect;
    return platform::paths::resolve(kDefaultPath);
}

bool DeviceDefaultsDatabase::isOpen() {
    Guard g(lock_);
    return db_ != nullptr;
}

int DeviceDefaultsDatabase::openCount() {
    Guard g(lock_);
    return openCount_;
}

void DeviceDefaultsDatabase::setIdleCloseMs(int ms) {
    Guard g(lock_);
    idleCloseMs_ = ms;
}

sqlite3_stmt* DeviceDefaultsDatabase::prepareQuery(const char* clause) {
    std::string sql = std::string("SELECT ") + kSelectList + clause;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        platform::log::logError(securityLog(), "Failed to compile SQL statement with error \"%{public}s\"",
                                sqlite3_errmsg(db_));
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

int DeviceDefaultsDatabase::runQuery(sqlite3_stmt* statement, DeviceDefaults& record) {
    int rowId = 0;
    int busy = 0;
    for (;;) {
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            int id = sqlite3_column_int(statement, 0);
            if (rowId != 0) {
                platform::log::logFault(
                    securityLog(), "Device database returned more than one row (%d and %d) - db is corrupt",
                    rowId, id);
                continue;
            }
            rowId = id;
            int columns = sqlite3_column_count(statement);
            for (int c = 1; c < columns; ++c) {
                const char* name = sqlite3_column_name(statement, c);
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                if (name && text) applyColumn(name, text, record);
            }
        } else if (rc == SQLITE_DONE) {
            return rowId;
        } else if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++busy <= kBusyRetries) {
            sqlite3_sleep(10);
        } else {
            platform::log::logError(
                securityLog(),
                "Failed to retrieve device info as there was an error executing lookup: \"%{public}s\"",
                sqlite3_errmsg(db_));
            return rowId;
        }
    }
}

bool DeviceDefaultsDatabase::lookup(Device* device) {
    Guard g(lock_);
    DeviceDefaults record;
    if (!db_) {
        std::string path = databasePath();
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            platform::log::logError(securityLog(), "Failed to open device database with error \"%{public}s\"",
                                    db_ ? sqlite3_errmsg(db_) : "out of memory");
            closeLocked();
            return true;
        }
        ++openCount_;
        platform::log::logDebug(securityLog(), "Opened device database at location %s", path.c_str());
    }
    bool found = false;
    std::string name = device->getName();
    if (!name.empty()) {
        if (!byOui_) byOui_ = prepareQuery(kByOuiClause);
        if (byOui_) {
            std::string oui = device->addressString().substr(0, 8);
            platform::log::logDefault(securityLog(), "Looking up by OUI %s and Name %{private}s", oui.c_str(),
                                      name.c_str());
            if (sqlite3_bind_text(byOui_, 1, oui.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
                sqlite3_bind_text(byOui_, 2, name.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
                platform::log::logError(securityLog(), "Failed to bind values with error \"%{public}s\"",
                                        sqlite3_errmsg(db_));
            } else if (int row = runQuery(byOui_, record)) {
                platform::log::logDefault(securityLog(), "Found a OUI profile for %{private}s at row %d",
                                          device->description().c_str(), row);
                found = true;
            }
            sqlite3_reset(byOui_);
            sqlite3_clear_bindings(byOui_);
        }
    }
    uint32_t source = 0, vendor = 0, product = 0, version = 0;
    if (device->getDeviceId(source, vendor, product, version)) {
        platform::log::logDefault(securityLog(), "Looking up by vidSrc 0x%x vid 0x%x pid 0x%x version 0x%x",
                                  source, vendor, product, version);
        if (!byDeviceId_) byDeviceId_ = prepareQuery(kByDeviceIdClause);
        if (byDeviceId_) {
            if (sqlite3_bind_int64(byDeviceId_, 1, vendor) != SQLITE_OK ||
                sqlite3_bind_int64(byDeviceId_, 2, product) != SQLITE_OK ||
                sqlite3_bind_int64(byDeviceId_, 3, version) != SQLITE_OK) {
                platform::log::logError(securityLog(), "Failed to bind values with error \"%{public}s\"",
                                        sqlite3_errmsg(db_));
            } else if (int row = runQuery(byDeviceId_, record)) {
                platform::log::logDefault(securityLog(), "Found a DID profile for %{private}s at row %d",
                                          device->description().c_str(), row);
                found = true;
            }
            sqlite3_reset(byDeviceId_);
            sqlite3_clear_bindings(byDeviceId_);
        }
    }
    scheduleClose();
    if (found) {
        device->clearDeviceDefaults();
        device->addDeviceDefaults(record);
    }
    return false;
}

void DeviceDefaultsDatabase::scheduleClose() {
    if (!timer_) {
        timer_ = platform::queue::TimerSource::create(platform::queue::Queue::global());
        timer_->setEventHandler([this] { closeDatabase(); });
        timer_->resume();
    }
    timer_->setTimer(std::chrono::milliseconds(idleCloseMs_), platform::queue::kForever,
                     std::chrono::seconds(1));
}

void DeviceDefaultsDatabase::closeDatabase() {
    Guard g(lock_);
    closeLocked();
}

void DeviceDefaultsDatabase::closeLocked() {
    sqlite3_finalize(byOui_);
    sqlite3_finalize(byDeviceId_);
    byOui_ = byDeviceId_ = nullptr;
    if (db_) {
        sqlite3_close(db_);
        db_ = nullptr;
        platform::log::logDebug(securityLog(), "Closed device database");
    }
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
}
