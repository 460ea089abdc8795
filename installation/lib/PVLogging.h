#pragma once

#include <cstdarg>

#include "platform/log/RotatingLog.h"

// Installation logging: every line goes to the program's rotating disk log with a level, the
// writing function's name and a format; with no log set, lines go to the system log.
enum PVLogLevel { PVLogLevelError = 3, PVLogLevelWarning = 4, PVLogLevelNotice = 5, PVLogLevelDebug = 7 };

// The program's disk log (owned by the program; null until it opens one).
void PVSetLogHandle(platform::log::RotatingLog* log);
platform::log::RotatingLog* PVLogHandle();

void PVLog(int level, const char* function, const char* format, ...);
void PVLogV(int level, const char* function, const char* format, va_list args);
// False when the program's log drops lines of this level: debug lines then cost no formatting
// of their arguments (bundle descriptions on every signing-information look-up). With no log
// set, lines go to the system log, which takes them all.
bool PVLogWouldWrite(int level);

// Lines of the Mach-O reader, which go to the system log.
void PVSysLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define PVLOG_ERROR(...) PVLog(PVLogLevelError, __func__, __VA_ARGS__)
#define PVLOG_WARNING(...) PVLog(PVLogLevelWarning, __func__, __VA_ARGS__)
#define PVLOG_NOTICE(...) PVLog(PVLogLevelNotice, __func__, __VA_ARGS__)
#define PVLOG_DEBUG(...) \
    (PVLogWouldWrite(PVLogLevelDebug) ? PVLog(PVLogLevelDebug, __func__, __VA_ARGS__) : void())
