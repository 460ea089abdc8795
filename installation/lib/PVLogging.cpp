#include "installation/lib/PVLogging.h"

#include <atomic>

#include "platform/log/Log.h"

namespace {
std::atomic<platform::log::RotatingLog*> gLog{nullptr};
}

void PVSetLogHandle(platform::log::RotatingLog* log) {
    gLog.store(log);
}
platform::log::RotatingLog* PVLogHandle() {
    return gLog.load();
}

void PVLogV(int level, const char* function, const char* format, va_list args) {
    platform::log::vwriteTo(gLog.load(), level, function, format, args);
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
