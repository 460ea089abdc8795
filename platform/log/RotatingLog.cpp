#include "platform/log/RotatingLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/log/Log.h"
#include "platform/log/LogLine.h"
#include "platform/paths/paths.h"

namespace platform::log {

namespace {

const char* syslogLevelName(int level) {
    static const char* const names[] = {"Emergency", "Alert",  "Critical", "Error",
                                        "Warning",   "Notice", "Info",     "Debug"};
    if (level < 0) return names[0];
    return names[level > 7 ? 7 : level];
}

Level systemLevel(int level) {
    if (level <= 2) return Level::Fault;
    if (level == 3) return Level::Error;
    if (level <= 5) return Level::Default;
    if (level == 6) return Level::Info;
    return Level::Debug;
}

void toSystemLog(const std::string& subsystem, int level, const char* function, const char* format,
                 va_list args) {
    std::string text = vformatMessage(format, args);
    Log* log = create(subsystem, "default");
    if (function)
        write(log, systemLevel(level), "%s: %s", function, text.c_str());
    else
        write(log, systemLevel(level), "%s", text.c_str());
}

int openGeneration(const std::string& path, bool truncate, size_t& size) {
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    size = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    return fd;
}

}  // namespace

RotatingLog::RotatingLog(std::string identifier, int level)
    : identifier_(std::move(identifier)), level_(level) {}

RotatingLog::~RotatingLog() {
    if (fd_ >= 0) ::close(fd_);
}

int RotatingLog::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

void RotatingLog::setLevel(int level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

std::string RotatingLog::generation(int index) const {
    return base_ + "." + std::to_string(index);
}

bool RotatingLog::enableDiskLogging(const std::string& basePath, int fileCount, size_t maxFileSize) {
    if (basePath.empty() || fileCount < 1 || maxFileSize == 0) {
        errno = EINVAL;
        return false;
    }
    size_t slash = basePath.rfind('/');
    if (slash != std::string::npos && slash > 0) platform::paths::makeDirectories(basePath.substr(0, slash));
    size_t size = 0;
    int fd = openGeneration(basePath + ".0", false, size);
    if (fd < 0) return false;
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    size_ = size;
    base_ = basePath;
    count_ = fileCount;
    maxSize_ = maxFileSize;
    return true;
}

bool RotatingLog::rotateLocked() {
    ::close(fd_);
    fd_ = -1;
    shiftGenerations([this](int i) { return generation(i); }, count_ - 1);
    fd_ = openGeneration(generation(0), true, size_);
    return fd_ >= 0;
}

void RotatingLog::vwrite(int level, const char* function, const char* format, va_list args) {
    {
        std::lock_guard lock(mutex_);
        if (level > level_) return;
        if (fd_ < 0 && base_.empty()) {
            // Not on disk yet: the system log takes the line.
            va_list copy;
            va_copy(copy, args);
            toSystemLog(identifier_, level, function, format, copy);
            va_end(copy);
            return;
        }
    }
    std::string line = recordPrefix();
    line += " <";
    line += syslogLevelName(level);
    line += "> ";
    line += identifier_;
    line += ": ";
    if (function) {
        line += function;
        line += ": ";
    }
    appendEscaped(line, vformatMessage(format, args));

    std::lock_guard lock(mutex_);
    // No file grows past its size: an over-long line is cut to fit an empty file.
    if (line.size() + 1 > maxSize_) line.resize(maxSize_ > 1 ? maxSize_ - 1 : 0);
    line += '\n';
    if (fd_ >= 0 && size_ > 0 && size_ + line.size() > maxSize_) rotateLocked();
    if (fd_ < 0) {
        // A failed rotation: try the current generation again rather than lose the log.
        fd_ = openGeneration(generation(0), false, size_);
        if (fd_ < 0) return;
    }
    if (writeAll(fd_, line)) size_ += line.size();
}

void RotatingLog::write(int level, const char* function, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vwrite(level, function, format, ap);
    va_end(ap);
}

void vwriteTo(RotatingLog* log, int level, const char* function, const char* format, va_list args) {
    if (log) {
        log->vwrite(level, function, format, args);
        return;
    }
    toSystemLog("", level, function, format, args);
}

void writeTo(RotatingLog* log, int level, const char* function, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vwriteTo(log, level, function, format, ap);
    va_end(ap);
}

}  // namespace platform::log
