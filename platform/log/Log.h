#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/log/Format.h"

// The system log. A handle names a (subsystem, category) pair; records are single lines
//
//   2026-12-21 16:04:09.123456Z [4242:4250] <Error> com.zelko.bluetooth:Server.LE: text
//
// written with one write() each to standard error or to the log file, so lines from many
// threads and processes never interleave. Newlines and other control characters inside a
// message are escaped ("\n", "\x1b") so that every record stays one line.
//
// Settings, read from the environment on first use (reloadSettings() reads them again):
//   ZELKO_LOG_LEVEL    "info" lets info records through, "debug" info and debug records;
//                      default, error and fault records are always written.
//   ZELKO_LOG_PRIVATE  "1" (or "yes", "true") shows private values instead of "<private>".
//   ZELKO_LOG_FILE     a system path (resolved below ZELKO_ROOT) to append records to,
//                      in place of standard error.
namespace platform::log {

enum class Level { Default, Info, Debug, Error, Fault };

const char* levelName(Level level);

class Log {
  public:
    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }
    bool enabled(Level level) const;

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

  private:
    friend Log* create(std::string_view, std::string_view);
    Log(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
    std::string subsystem_;
    std::string category_;
};

// The handle of (subsystem, category): created on first request, the same pointer on every
// later one, valid until the process ends. Thread-safe.
Log* create(std::string_view subsystem, std::string_view category);
// The handle for records that belong to no subsystem; a null handle means this one.
Log* defaultLog();

void write(Log* log, Level level, const char* format, ...);
void vwrite(Log* log, Level level, const char* format, va_list args);

void logDefault(Log* log, const char* format, ...);
void logInfo(Log* log, const char* format, ...);
void logDebug(Log* log, const char* format, ...);
void logError(Log* log, const char* format, ...);
void logFault(Log* log, const char* format, ...);

// Formats with the current privacy setting, as a record's text would be.
std::string vformatMessage(const char* format, va_list args);
std::string formatMessage(const char* format, ...);

struct Settings {
    bool info = false;         // info records are written
    bool debug = false;        // debug (and info) records are written
    bool privateData = false;  // private values are shown
    std::string file;          // system path of the log file; empty for standard error
};

Settings settings();
// Replaces the settings of this process (tests, and programs that take them from elsewhere).
void configure(const Settings& settings);
Settings settingsFromEnvironment();
void reloadSettings();

}  // namespace platform::log
