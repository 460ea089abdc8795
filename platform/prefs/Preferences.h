#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/Value.h"

// Preference domains. Each domain is one binary property list (a dictionary) below the root:
//
//   current user, any host     /var/mobile/Library/Preferences/<domain>.plist
//   current user, current host /var/mobile/Library/Preferences/ByHost/<domain>.<host>.plist
//   any user, any host         /Library/Preferences/<domain>.plist
//   any user, current host     /Library/Preferences/ByHost/<domain>.<host>.plist
//   in a container             <container>/Library/Preferences/<domain>.plist (user and host
//                              do not apply)
//
// The device has one user, "mobile", whose home is /var/mobile; <host> is the host name.
//
// Every change is written through at once: under an exclusive lock on "<file>.lock" the file
// is read again, the change applied and the result written to a temporary file that replaces
// the old one, so processes that change different keys of one domain never lose each other's
// changes, and readers always see a whole file. Reads are served from a per-process cache
// that is refreshed when the file changes on disk; synchronize() drops it. A file that cannot
// be parsed, is larger than ZELKO_PREFS_MAX_FILE_SIZE bytes (4 MiB by default) or is not a
// regular file is logged and read as empty (a change then replaces it, keeping the bad file
// as "<file>.corrupt"); a file that cannot be read at all is logged, read as empty, and not
// replaced. Neither the lock nor its directory is followed through a link. Nothing here throws.
namespace platform::prefs {

enum class User { Current, Any };
enum class Host { Current, Any };

struct Domain {
    std::string name;  // "com.zelko.Kavrix"; no "/" and not "." or ".."
    User user = User::Current;
    Host host = Host::Any;
    std::string container;  // a container directory as the file system sees it, or empty
    // The most open mode of its file: created with it, and a file found more open is narrowed
    // to it as soon as the domain is read or written (0600 for domains that name devices or
    // hold secrets such as PINs). A file reached through a link is not narrowed.
    unsigned mode = 0644;

    Domain(std::string name, User user = User::Current, Host host = Host::Any)
        : name(std::move(name)), user(user), host(host) {}
    Domain withMode(unsigned fileMode) const {
        Domain d = *this;
        d.mode = fileMode;
        return d;
    }
    static Domain inContainer(std::string name, std::string container) {
        Domain d(std::move(name));
        d.container = std::move(container);
        return d;
    }
};

// The real path of the domain's file; empty for an invalid name.
std::string filePath(const Domain& domain);

// Nothing when the key is absent, the domain is invalid or its file unreadable.
std::optional<Value> copyValue(std::string_view key, const Domain& domain);
// Stores the value (a null value removes the key). False, after a log line, when the value is
// not a property-list value, the name is invalid or the file cannot be written.
bool setValue(std::string_view key, const Value& value, const Domain& domain);
bool removeValue(std::string_view key, const Domain& domain);
// Several changes in one write: every entry of `set`, then the removal of each key in `remove`.
bool setMultiple(const Value::Dictionary& set, const std::vector<std::string>& remove, const Domain& domain);

std::vector<std::string> copyKeyList(const Domain& domain);
Value::Dictionary copyDomain(const Domain& domain);
// The same contents as one dictionary Value that shares this process's cached copy: nothing is
// copied until the Value is changed (copy on write), so a caller that reads a large domain
// often, or keeps it beside its own changes, pays for no copy of it.
Value sharedDomain(const Domain& domain);

// Drops this process's cache of the domain, so that the next read comes from the file.
// False when the domain is invalid.
bool synchronize(const Domain& domain);

// The application forms: the current user, any host.
inline std::optional<Value> copyAppValue(std::string_view key, std::string_view domain) {
    return copyValue(key, Domain(std::string(domain)));
}
inline bool setAppValue(std::string_view key, const Value& value, std::string_view domain) {
    return setValue(key, value, Domain(std::string(domain)));
}
inline bool appSynchronize(std::string_view domain) {
    return synchronize(Domain(std::string(domain)));
}

}  // namespace platform::prefs
