/*
 * Keeps background app sessions across daemon runs in a property list of central and peripheral
 * records. On the way out, writeRestorationFile hands the live records to archive, and write
 * stores the result or deletes the file when nothing qualifies. On the way in, the first keybag
 * unlock schedules restoreAppSessions, which reads and checks the file, then rebuilds a session
 * and a record for each usable entry. The file functions report failure by return value, with
 * details in an optional error, and an empty path means there is no file to work with.
 */
#include "Server/core/apps/StateRestoration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "Server/core/apps/AppSession.h"
#include "platform/containers/ContainerManager.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

namespace restoration {

namespace {

using platform::Value;

// Guards the three cached values below, which filePath reads and replaces together.
std::mutex g_lock;
std::string g_root;
std::string g_path;
bool g_resolved = false;

// Callers that don't want the reason may pass a null error.
void fail(platform::Error* error, int code, const std::string& message) {
    if (error)
        *error = platform::Error(platform::Error::kPOSIXDomain, code,
                                 {{platform::Error::kLocalizedDescriptionKey, Value(message)}});
}

// Both known keys, when present, must map names to data.
bool wellFormed(const Value::Dictionary& top) {
    for (const char* key : {kCentralSessions, kPeripheralSessions}) {
        auto it = top.find(key);
        if (it == top.end()) continue;
        const Value::Dictionary* entries = it->second.asDictionary();
        if (!entries) return false;
        for (const auto& [name, data] : *entries)
            if (!data.asData()) return false;
    }
    // restoreAppSessions dereferences asDictionary() and asData() without a null check and relies
    // on this result. Unknown keys are ignored, and a missing known key is fine.
    return true;
}

}  // namespace

std::string filePath() {
    std::lock_guard<std::mutex> lock(g_lock);
    std::string rootNow = platform::paths::resolve("/");
    // The container is looked up once and again only if the resolved root changes. A failed lookup
    // is cached as well: the path stays empty until the root differs.
    if (!g_resolved || rootNow != g_root) {
        g_root = rootNow;
        g_resolved = true;
        g_path.clear();
        platform::Error error;
        auto container =
            platform::containers::ContainerManager::shared().systemGroupContainer(kGroupIdentifier, &error);
        if (container) g_path = container->path() + kFileBelowContainer;
    }
    return g_path;
}

// "com.example.app" and "main" give "com.example.app - main". The key is never split again: on
// restore both names come from the decoded data, and the key only appears in logs.
std::string entryKey(const std::string& bundleIdentifier, const std::string& restoreIdentifier) {
    return bundleIdentifier + " - " + restoreIdentifier;
}

Value::Dictionary archive(const std::vector<const AppSession*>& records) {
    Value::Dictionary centrals, peripherals;
    for (const AppSession* r : records) {
        // A record is kept only if it is a background one, has a restore identifier and has
        // activity to bring back. Two records of the same kind with equal bundle and restore
        // identifiers share a key, so the later one replaces the earlier.
        if (!r->background() || !r->restoreIdentifier || !r->hasActivity()) continue;
        auto state = r->encodeRestoreState();
        if (!state) continue;
        (r->isPeripheral() ? peripherals : centrals)[entryKey(r->bundleIdentifier, *r->restoreIdentifier)] =
            Value::data(*state);
    }
    // Empty groups are left out, so with no records at all the dictionary is empty, which write
    // takes as the signal to delete the file.
    Value::Dictionary top;
    if (!centrals.empty()) top[kCentralSessions] = Value(std::move(centrals));
    if (!peripherals.empty()) top[kPeripheralSessions] = Value(std::move(peripherals));
    return top;
}

bool write(const std::string& path, const Value::Dictionary& top) {
    if (path.empty()) return false;
    // Deleting the file keeps a later start from restoring sessions that have since gone. The
    // result is true whether or not a file was there.
    if (top.empty()) {
        remove(path);
        return true;
    }
    // Restore identifiers and device identifiers are the user's: owner-only.
    return platform::plist::writeFile(path, Value(top), platform::plist::Format::Binary, nullptr, 0600);
}

void remove(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

std::optional<Value::Dictionary> read(const std::string& path, platform::Error* error) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from waiting on a FIFO, which the regular-file check then rejects.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fail(error, errno, "cannot open the restoration file");
        return std::nullopt;
    }
    // fstat looks at the opened descriptor rather than the path, so the checks apply to the very
    // file that is read below.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(error, EINVAL, "the restoration file is not a regular file");
        return std::nullopt;
    }
    // Another user could have planted what we would turn into records.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        fail(error, EPERM, "the restoration file is not owned by this user or is writable by others");
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        fail(error, EFBIG, "the restoration file is too large");
        return std::nullopt;
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may overwrite errno.
            int e = errno;
            ::close(fd);
            fail(error, e, "cannot read the restoration file");
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        // The file can grow after fstat, so the limit is checked again after each chunk. The
        // string therefore exceeds kMaxFileSize by at most one buffer, 16384 bytes.
        if (bytes.size() > kMaxFileSize) {
            ::close(fd);
            fail(error, EFBIG, "the restoration file is too large");
            return std::nullopt;
        }
    }
    ::close(fd);
    return decode(bytes, error);
}

// A parse failure passes on the parser's own error, while a list that parses but has the wrong
// shape gives EINVAL.
std::optional<Value::Dictionary> decode(std::string_view bytes, platform::Error* error) {
    platform::Error parseError;
    auto value = platform::plist::parse(bytes, &parseError);
    if (!value) {
        if (error) *error = parseError;
        return std::nullopt;
    }
    const Value::Dictionary* top = value->asDictionary();
    if (!top || !wellFormed(*top)) {
        fail(error, EINVAL, "the restoration file does not hold restoration records");
        return std::nullopt;
    }
    return *top;
}

}  // namespace restoration

// The application manager's side of the file. Runs on the LE queue, like the registry.

#include <ctime>
#include <filesystem>

#include "Server/core/Session.h"
#include "Server/core/SessionManager.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/platform/LogCategories.h"
#include "platform/apps/Apps.h"

namespace {

platform::log::Log* restoreLog() {
    return logHandle(LogCategory::Core);
}

}  // namespace

std::string AppManager::restorationFileURL() const {
    return restoration::filePath();
}

void AppManager::writeRestorationFile() {
    // Nothing restorable since the start: the file keeps what an earlier run left for us.
    if (!hasRestorableSessions_) return;
    std::vector<const AppSession*> records;
    // These are borrowed pointers: sessions_ owns the records and must not change until archive
    // has returned.
    for (const auto& [s, r] : sessions_) records.push_back(r.get());
    std::string path = restorationFileURL();
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    restoration::write(path, restoration::archive(records));
}

// A call with false leaves keybagUnlockSeen_ unset, so a later unlock still triggers the read.
void AppManager::keybagUnlocked(bool unlocked) {
    if (!unlocked) {
        platform::log::logError(
            restoreLog(), "Received a system keybag unlocked notification, but the system is still locked");
        return;
    }
    // The file is read once per process, whichever of the start-up check and the notification
    // comes first.
    if (keybagUnlockSeen_) return;
    // Set before the path and existence checks, so finding no file also uses up the single
    // attempt.
    keybagUnlockSeen_ = true;
    platform::log::logDebug(restoreLog(), "System Keybag was unlocked");
    std::string path = restorationFileURL();
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (!std::filesystem::exists(path, ec)) {
        platform::log::logDefault(restoreLog(), "No restoration data to read");
        return;
    }
    // The task compares this copy with the current value when the delay ends and does nothing if
    // generation_ has changed in the meantime.
    uint64_t generation = generation_;
    lowEnergyQueue().asyncAfter(restorationReadDelayMs_, [this, generation] {
        if (generation == generation_) restoreAppSessions();
    });
}

void AppManager::restoreAppSessions() {
    const char* fn = "restoreAppSessions";
    platform::Error error;
    auto top = restoration::read(restorationFileURL(), &error);
    if (!top) {
        platform::log::logError(restoreLog(), "%s - Failed: Reading %s", fn, error.description().c_str());
        return;
    }
    platform::log::logDefault(restoreLog(), "%s - restorationData:%s", fn,
                              platform::Value(*top).description().c_str());
    // Counts across both passes to keep session names distinct: a first central gets
    // "com.example.app-central-restore-0", and a peripheral after it
    // "com.example.app-peripheral-restore-1".
    int n = 0;
    for (bool peripheral : {false, true}) {
        auto entries = top->find(peripheral ? restoration::kPeripheralSessions : restoration::kCentralSessions);
        if (entries == top->end()) continue;
        for (const auto& [key, value] : *entries->second.asDictionary()) {
            std::string bytes(value.asData()->begin(), value.asData()->end());
            // Decoded once to learn who it is for, again into the record that keeps it.
            std::unique_ptr<AppSession> probe;
            if (peripheral)
                probe = std::make_unique<PeripheralSession>(nullptr, 0);
            else
                probe = std::make_unique<CentralSession>(nullptr, true);
            // The probe has no session, so an entry that fails here or in the next two checks is
            // skipped before anything is attached. One bad entry doesn't stop the others.
            if (!probe->decodeRestoreState(bytes) || !probe->restoreIdentifier ||
                probe->bundleIdentifier.empty()) {
                platform::log::logError(restoreLog(), "%s - Failed: Restoring Data %s", fn, key.c_str());
                continue;
            }
            const std::string bundle = probe->bundleIdentifier;
            const std::string restore = *probe->restoreIdentifier;
            // A session already using this bundle and restore identifier wins over the saved
            // entry.
            if (hasSessionWithRestoreIdentifier(bundle, restore)) {
                platform::log::logError(restoreLog(), "%s - Failed: Already Exists %s", fn, key.c_str());
                continue;
            }
            int reason = 0;
            if (!platform::apps::canOpenApplication(bundle, reason)) {
                platform::log::logError(restoreLog(), "%s - Failed: Missing Bundle %s %s %d", fn,
                                        bundle.c_str(), restore.c_str(), reason);
                continue;
            }
            // Peripherals need a nonzero number, and 0 back from the call makes the entry fail
            // below. Centrals don't use one, so their 0 is not tested.
            uint16_t number = peripheral ? takePeripheralSessionNumber() : 0;
            std::string name = bundle + (peripheral ? "-peripheral-restore-" : "-central-restore-") +
                               std::to_string(n);
            ++n;
            uint32_t handle = 0;
            if (peripheral && number == 0) {
                platform::log::logError(restoreLog(), "%s - Failed: Attaching %s", fn, bundle.c_str());
                continue;
            }
            if (SessionManager::instance()->attach(name, &handle) != 0) {
                platform::log::logError(restoreLog(), "%s - Failed: Attaching %s", fn, bundle.c_str());
                continue;
            }
            Session* session = SessionManager::instance()->sessionForHandle(handle);
            std::unique_ptr<AppSession> record;
            if (peripheral)
                record = std::make_unique<PeripheralSession>(session, number);
            else
                record = std::make_unique<CentralSession>(session, true);
            record->decodeRestoreState(bytes);
            // archive skips records that are not background, so without this the session would be
            // missing from the next file written.
            record->setBackground(true);
            // The same value as kAppStateNotRunning: the record exists before its app has been
            // relaunched.
            record->applicationState = 2;
            timespec ts{};
            ::clock_gettime(CLOCK_REALTIME, &ts);
            record->createdSeconds = ts.tv_sec;
            // Nanoseconds within the second become milliseconds: 123456789 gives 123.
            record->createdMilliseconds = ts.tv_nsec / 1000000;
            // The pid is 0 because no process stands behind the session yet.
            leServices().appInteraction->registerApplication(session, bundle, 0);
            if (peripheral)
                leServices().appInteraction->setPeripheralBackgroundingSupported(session);
            else
                leServices().appInteraction->setCentralBackgroundingSupported(session);
            // Taken before the move, which leaves record empty. The object itself stays where it
            // is, owned by sessions_, so restoreState runs on a record that is already registered.
            AppSession* kept = record.get();
            sessions_[session] = std::move(record);
            // So that a recreated record that is reaped or removed leaves the file too.
            hasRestorableSessions_ = true;
            if (peripheral)
                resurrectApplication(bundle);
            else
                static_cast<CentralSession*>(kept)->restoreState();
        }
    }
}
