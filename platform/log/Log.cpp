/*
 * Writes each log record as one escaped line to standard error or to a rotating file. The public
 * write functions all end in emit, which checks the level, formats and cuts the text, builds the
 * whole line, and then takes the sink lock to rotate and write. All of them share one State, whose
 * settings are loaded from the environment on first use through ready(); code that must not
 * trigger that load goes through state().
 */
#include "platform/log/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <strings.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/log/LogFileRotation.h"
#include "platform/log/LogLine.h"
#include "platform/paths/paths.h"

namespace platform::log {

namespace {

// The three flags are atomic so that a level check needs no lock. The file's fields belong to
// `sinkMutex` and the handle map to `handlesMutex`. Handles are not erased, so a Log pointer stays
// valid for the life of the process.
struct State {
    std::once_flag once;
    std::atomic<bool> info{false};
    std::atomic<bool> debug{false};
    std::atomic<bool> privateData{false};

    std::mutex sinkMutex;  // guards the file's fields, and keeps records whole on partial writes
    std::string file;
    int fd = STDERR_FILENO;
    std::string path;  // the file's real path
    size_t size = 0;   // its size as this process knows it
    LogFileRotation rotation;

    std::mutex handlesMutex;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Log>, std::less<>> handles;
};

// Never destroyed: static destructors of other objects may still log during exit.
State& state() {
    static State* s = new State;
    return *s;
}

// Append mode puts each write at the file's current end, even when several processes share the
// file. `size` starts at what the file already holds, and at 0 when the open or the fstat fails.
int openAppending(const std::string& path, size_t& size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    size = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    return fd;
}

bool truthy(const char* v) {
    return v && (std::strcmp(v, "1") == 0 || strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0);
}

void apply(State& s, const Settings& settings) {
    // Debug includes Info, so asking for debug alone turns both on.
    s.info = settings.info || settings.debug;
    s.debug = settings.debug;
    s.privateData = settings.privateData;
    std::lock_guard lock(s.sinkMutex);
    if (s.fd != STDERR_FILENO) ::close(s.fd);
    // Standard error becomes the sink first, so both early returns below leave a working one.
    s.fd = STDERR_FILENO;
    s.path.clear();
    s.size = 0;
    // Holds the name as requested, even if the open fails; settings() reports this one and not the
    // resolved path.
    s.file = settings.file;
    if (settings.file.empty()) return;
    std::string real = platform::paths::resolve(settings.file);
    size_t slash = real.rfind('/');
    if (slash != std::string::npos && slash > 0) platform::paths::makeDirectories(real.substr(0, slash));
    int fd = openAppending(real, s.size);
    if (fd < 0) {
        std::string note = "log: cannot open " + real + ": " + std::strerror(errno) + "; logging to stderr\n";
        // Written directly: going through emit would lock `sinkMutex` a second time on this thread
        // and deadlock.
        writeAll(STDERR_FILENO, note);
        return;
    }
    s.fd = fd;
    s.path = real;
}

// Before a record that would take the file past its size. Another process writing the same
// file may have rotated it already: then this one only follows to the new file.
void rotateLocked(State& s, size_t adding) {
    // The caller must hold `sinkMutex`. Standard error, a size limit of 0 and fewer than one
    // generation each turn rotation off.
    const size_t most = s.rotation.size;
    if (s.fd == STDERR_FILENO || most == 0 || s.rotation.generations < 1) return;
    // Judged by this process's own count, so most records cost no system call. With a limit of
    // 1000 and 950 bytes written, 50 more still fit and 51 go on to the checks below.
    if (s.size + adding <= most) return;
    struct stat held {
    }, named{};
    // The path now names another file, or none, when another process has rotated it.
    bool moved = ::fstat(s.fd, &held) != 0 || ::stat(s.path.c_str(), &named) != 0 ||
                 held.st_ino != named.st_ino || held.st_dev != named.st_dev;
    // A daemon whose standard error goes to its own log file (as a service manager's redirect
    // does) keeps printing there, not into the generation the file became.
    struct stat err {};
    const bool errorsHere = !moved && ::fstat(STDERR_FILENO, &err) == 0 && err.st_ino == held.st_ino &&
                            err.st_dev == held.st_dev;
    if (!moved) {
        // Other processes may have appended too, so the real size replaces the count before
        // deciding. An empty file is not rotated, so a record longer than the limit is still
        // written.
        s.size = static_cast<size_t>(held.st_size);
        if (s.size == 0 || s.size + adding <= most) return;
        const std::string& path = s.path;
        shiftGenerations([&path](int i) { return i == 0 ? path : path + "." + std::to_string(i); },
                         s.rotation.generations);
    }
    size_t size = 0;
    // Creates the new file after a shift, or joins the one another process has made, whose size
    // may not be 0.
    int fd = openAppending(s.path, size);
    if (fd < 0) return;  // the old file stays the sink rather than losing the log
    if (errorsHere) ::dup2(fd, STDERR_FILENO);
    ::close(s.fd);
    s.fd = fd;
    s.size = size;
}

State& ready() {
    State& s = state();
    // Threads that arrive meanwhile wait until the settings are in place. What runs inside must
    // not call ready() again, since a nested call_once on the same flag would deadlock.
    std::call_once(s.once, [&] { apply(s, settingsFromEnvironment()); });
    return s;
}

// The most text one record keeps; the rest is cut and counted ("... (N bytes cut)").
constexpr size_t kMaxRecordText = 16384;

void emit(Log* log, Level level, const char* format, va_list args) {
    State& s = ready();
    if (!log) log = defaultLog();
    // Tested before formatting, so a disabled record costs no formatting work.
    if (!log->enabled(level)) return;
    std::string text = vformat(s.privateData, format, args);
    // One record never takes more than a bounded part of the log, whatever a value holds: a
    // client's text cannot push the history out with a single line.
    if (text.size() > kMaxRecordText) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts
        // at 16383, `keep` steps back from 16384 to 16383 and the character is dropped whole; a
        // text of 20000 bytes then reports 3617 cut.
        size_t keep = kMaxRecordText;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;  // whole characters
        const size_t cut = text.size() - keep;
        text.resize(keep);
        text += "... (" + std::to_string(cut) + " bytes cut)";
    }
    std::string line = recordPrefix();
    line += " <";
    line += levelName(level);
    line += "> ";
    line += log->subsystem();
    line += ':';
    line += log->category();
    line += ": ";
    appendEscaped(line, text);
    line += '\n';
    std::lock_guard lock(s.sinkMutex);
    rotateLocked(s, line.size());
    // A failed write is not counted. rotateLocked reads the real size before it shifts files, so
    // the count may be off without harm.
    if (writeAll(s.fd, line)) s.size += line.size();
}

}  // namespace

const char* levelName(Level level) {
    switch (level) {
        case Level::Default:
            return "Default";
        case Level::Info:
            return "Info";
        case Level::Debug:
            return "Debug";
        case Level::Error:
            return "Error";
        case Level::Fault:
            return "Fault";
    }
    return "Default";
}

bool Log::enabled(Level level) const {
    State& s = ready();
    switch (level) {
        case Level::Info:
            // Relaxed order is enough, because no other data is read on the strength of this flag.
            return s.info.load(std::memory_order_relaxed);
        case Level::Debug:
            return s.debug.load(std::memory_order_relaxed);
        default:
            return true;
    }
}

Log* create(std::string_view subsystem, std::string_view category) {
    State& s = state();
    // Held over both look-up and insertion, so two threads asking for the same pair get the same
    // handle.
    std::lock_guard lock(s.handlesMutex);
    auto key = std::make_pair(std::string(subsystem), std::string(category));
    auto it = s.handles.find(key);
    if (it != s.handles.end()) return it->second.get();
    auto* log = new Log(key.first, key.second);
    s.handles.emplace(std::move(key), std::unique_ptr<Log>(log));
    return log;
}

Log* defaultLog() {
    static Log* log = create("", "default");
    return log;
}

void vwrite(Log* log, Level level, const char* format, va_list args) {
    emit(log, level, format, args);
}

void write(Log* log, Level level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    emit(log, level, format, ap);
    va_end(ap);
}

// Variable arguments can be passed on only as a va_list, so each level's function needs this same
// wrapper around emit.
#define ZELKO_LOG_AT(name, level)                  \
    void name(Log* log, const char* format, ...) { \
        va_list ap;                                \
        va_start(ap, format);                      \
        emit(log, level, format, ap);              \
        va_end(ap);                                \
    }
ZELKO_LOG_AT(logDefault, Level::Default)
ZELKO_LOG_AT(logInfo, Level::Info)
ZELKO_LOG_AT(logDebug, Level::Debug)
ZELKO_LOG_AT(logError, Level::Error)
ZELKO_LOG_AT(logFault, Level::Fault)
#undef ZELKO_LOG_AT

std::string vformatMessage(const char* format, va_list args) {
    return vformat(ready().privateData, format, args);
}

std::string formatMessage(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string s = vformatMessage(format, ap);
    va_end(ap);
    return s;
}

Settings settings() {
    State& s = ready();
    Settings out;
    out.debug = s.debug;
    // Info that merely follows from debug is not reported, so passing the result back to
    // configure() restores the same flags.
    out.info = s.info && !s.debug;
    out.privateData = s.privateData;
    std::lock_guard lock(s.sinkMutex);
    out.file = s.file;
    return out;
}

LogFileRotation logFileRotation() {
    State& s = state();
    std::lock_guard lock(s.sinkMutex);
    return s.rotation;
}

void setLogFileRotation(const LogFileRotation& rotation) {
    State& s = state();
    std::lock_guard lock(s.sinkMutex);
    s.rotation = rotation;
}

void configure(const Settings& settings) {
    // ready() must run first: otherwise the first record written later would load the environment
    // and overwrite these settings.
    apply(ready(), settings);
}

Settings settingsFromEnvironment() {
    Settings out;
    if (const char* level = std::getenv("ZELKO_LOG_LEVEL")) {
        // Case is ignored; any other value leaves both flags off.
        out.debug = strcasecmp(level, "debug") == 0;
        out.info = strcasecmp(level, "info") == 0;
    }
    out.privateData = truthy(std::getenv("ZELKO_LOG_PRIVATE"));
    if (const char* file = std::getenv("ZELKO_LOG_FILE")) out.file = file;
    return out;
}

void reloadSettings() {
    // Replaces whatever configure() had set, and closes and reopens the log file.
    configure(settingsFromEnvironment());
}

}  // namespace platform::log
