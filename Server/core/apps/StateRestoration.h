#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

class AppSession;

// The file that keeps the restorable records of the application manager across a restart of
// the daemon: a property list whose top dictionary holds "centralSessions" and
// "peripheralSessions", each mapping "<bundle> - <restore identifier>" to the record's
// archived restore state.
namespace restoration {

inline constexpr const char* kGroupIdentifier = "systemgroup.com.zelko.bluetooth";
inline constexpr const char* kFileBelowContainer = "/Library/Database/com.zelko.bluetooth-restoration-v1.plist";
inline constexpr const char* kCentralSessions = "centralSessions";
inline constexpr const char* kPeripheralSessions = "peripheralSessions";
// The file holds a handful of small archives; anything larger is not ours.
inline constexpr size_t kMaxFileSize = size_t(1) << 20;

// The file below the system group container of the current root (resolved once per root);
// empty when the container cannot be had.
std::string filePath();

std::string entryKey(const std::string& bundleIdentifier, const std::string& restoreIdentifier);

// The top dictionary for the records that are restorable and active; empty when none is.
platform::Value::Dictionary archive(const std::vector<const AppSession*>& records);

// Replaces the file (owner-only, atomically) with `top`, or removes it when `top` is empty.
// False on failure, which callers may ignore: the next change writes it again.
bool write(const std::string& path, const platform::Value::Dictionary& top);
void remove(const std::string& path);

// The top dictionary of the file. Refused unless it is a regular file owned by this process's
// user and writable by no one else, within the size limit, a property list with a
// dictionary at the top whose two known keys, when present, hold dictionaries of data.
std::optional<platform::Value::Dictionary> read(const std::string& path, platform::Error* error = nullptr);
// The same checks of the contents alone.
std::optional<platform::Value::Dictionary> decode(std::string_view bytes, platform::Error* error = nullptr);

}  // namespace restoration
