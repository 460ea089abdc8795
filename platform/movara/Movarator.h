#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The data-migration host: it loads one migration plug-in (a shared object) after an OS
// update or a restore, makes the plug-in's principal object through the exported C entry
// point below, tells it how the device came to be where it is (the host flags), runs its
// migration once and ends with the result.
namespace platform::movara {

// What happened to the device before this run.
struct HostFlags {
    bool didUpgrade = false;
    bool didRestoreFromBackup = false;
    bool didRestoreFromCloudBackup = false;
    bool didMigrateBackupFromDifferentDevice = false;
};

// Log levels of the host's log function.
enum LogLevel { kLogLevelError = 3, kLogLevelNotice = 5, kLogLevelDebug = 7 };

// The host's log function: the plug-in's code address that wrote the line, its level and the
// formatted line.
using LogFunction = std::function<void(const void* caller, int level, const std::string& line)>;

// The base class of every plug-in's principal object.
class Movarator {
  public:
    virtual ~Movarator();
    virtual std::string dataClassName() const = 0;
    virtual bool performMigration() = 0;

    bool didUpgrade() const { return flags_.didUpgrade; }
    bool didRestoreFromBackup() const { return flags_.didRestoreFromBackup; }
    bool didRestoreFromCloudBackup() const { return flags_.didRestoreFromCloudBackup; }
    bool didMigrateBackupFromDifferentDevice() const { return flags_.didMigrateBackupFromDifferentDevice; }

    // Set by the host before performMigration(). Lines written before the log function was
    // set (by the plug-in's constructor) reach it when it is set.
    void setHostFlags(const HostFlags& flags) { flags_ = flags; }
    void setLogFunction(LogFunction log);

    // The host's log function with a printf-style format (the system log's conversions,
    // `%@` included); private values are shown, the host's log being the plug-in's own.
    void log(const void* caller, int level, const char* format, ...);
    void vlog(const void* caller, int level, const char* format, va_list args);

  private:
    struct Line {
        const void* caller;
        int level;
        std::string text;
    };
    HostFlags flags_;
    std::mutex mutex_;  // lines may come from any thread
    LogFunction log_;
    std::vector<Line> early_;
};

// The entry point every plug-in exports (C linkage): a new principal object, owned by the
// caller, or null when the plug-in cannot run.
using CreatePrincipalObjectFunction = Movarator* (*)();
inline constexpr const char* kCreatePrincipalObjectSymbol = "MovaraCreatePrincipalObject";

// How a host run ended.
enum class RunResult { Succeeded, Failed, NotLoaded };

// Loads the plug-in at `path`, makes its object, sets the flags and the log function, runs
// the migration and releases the object and the plug-in. A plug-in that cannot be loaded or
// has no entry point (or whose entry point gives nothing) is NotLoaded, with the reason in
// `why`.
RunResult runPlugin(const std::string& path, const HostFlags& flags, const LogFunction& log,
                    std::string* why = nullptr);

}  // namespace platform::movara
