// What an earlier build or a damaged disk leaves in the LE device databases: the input, split at
// newlines, fills the columns of one stored row (identifier, name, name origin, address,
// resolved address, positions, tags, cloud identifier) that the row reader then turns into a
// record; the whole input is also offered as the legacy property list the migration reads.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Server/le/LeDeviceCache.h"
#include "platform/plist/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static LeDeviceCache* cache = new LeDeviceCache("/nonexistent");
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields;
    for (size_t start = 0; fields.size() < 10;) {
        size_t end = input.find('\n', start);
        fields.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    fields.resize(10);
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 0;
    cache->createTablesForDatabase(db, LeDeviceCache::kOther);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO OtherDevices VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)", -1,
                       &s, nullptr);
    for (int i = 0; i < 10; ++i) {
        // The integer columns hold whatever SQLite makes of the text, as a hand-edited file would.
        if (!fields[i].empty())
            sqlite3_bind_text(s, i + 1, fields[i].data(), static_cast<int>(fields[i].size()),
                              SQLITE_TRANSIENT);
    }
    sqlite3_step(s);
    sqlite3_finalize(s);
    if (auto record = cache->readDeviceFromDatabase(db, "SELECT * FROM OtherDevices"))
        (void)record->description();

    if (auto plist = platform::plist::parse(input); plist && plist->isDictionary()) {
        cache->createTablesForDatabase(db, LeDeviceCache::kPaired);
        cache->migratePlistData(*plist, db, LeDeviceCache::kPaired);
        if (auto record = cache->readDeviceFromDatabase(db, "SELECT * FROM PairedDevices"))
            (void)record->description();
    }
    sqlite3_close(db);
    return 0;
}
