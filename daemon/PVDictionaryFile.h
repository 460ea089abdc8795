#pragma once

#include <optional>
#include <string>

#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

// A daemon table kept as an XML property list whose root dictionary is exactly the table:
// loaded once, written atomically while it has entries, deleted when it empties.
class PVDictionaryFile {
  public:
    // The file as a dictionary; nothing when it is missing, unreadable or not a dictionary.
    static std::optional<platform::Value::Dictionary> read(const platform::URL& file);
    // Writes a non-empty table, or deletes the file for an empty one; failures are logged with
    // `writeFailure` (a plain text) and leave the table in memory authoritative.
    static void store(const platform::URL& file, const std::optional<platform::Value::Dictionary>& table,
                      const char* writeFailure);
    // Deletes the file; a failure is logged.
    static void remove(const platform::URL& file);
};
