#include "installation/lib/PVLogging.h"

#include <shared_mutex>

#include "platform/log/Log.h"

namespace {
// Writers hold it shared for the whole write, so that once the handle has been replaced no
// thread still writes to the log it named, and its owner may destroy it.
std::shared_mutex gLogLock;
platform::log::RotatingLog* gLog = nullptr;
}  // namespace

void PVSetLogHandle(platform::log::RotatingLog* log) {
    std::unique_lock<std::shared_mutex> lock(gLogLock);
    gLog = log;
}
platform::log::RotatingLog* PVLogHandle() {
    std::shared_lock<std::shared_mutex> lock(gLogLock);
    return gLog;
}

bool PVLogWouldWrite(int level) {
    std::shared_lock<std::shared_mutex> lock(gLogLock);
    return !gLog || gLog->admits(level);
}

void PVLogV(int level, const char* function, const char* format, va_list args) {
    std::shared_lock<std::shared_mutex> lock(gLogLock);
    platform::log::vwriteTo(gLog, level, function, format, args);
}

void PVLog(int level, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PVLogV(level, function, format, args);
    va_end(args);
}

void PVSysLog(int level, const char* format, ...) {
    static platform::log::Log* const log = platform::log::create("com.zelko.provisia", "MachO");
    va_list args;
    va_start(args, format);
    platform::log::vwrite(
        log, level <= PVLogLevelError ? platform::log::Level::Error : platform::log::Level::Debug, format,
        args);
    va_end(args);
}
