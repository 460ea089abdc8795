#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// The installation error: one family of builders for every failure of the installation
// programs. Formats are printf formats; "%@" takes a `const platform::Value*`.

extern const char* const PVInstallerErrorDomain;    // "PVInstallerErrorDomain"
extern const char* const PVPosixErrorDomain;        // the platform's POSIX domain
extern const char* const PVFunctionNameErrorKey;    // "FunctionName"
extern const char* const PVSourceFileLineErrorKey;  // "SourceFileLine"
extern const char* const PVPathArgumentErrorKey;    // "PathArgument"
extern const char* const PVLibZUVErrorNumberKey;    // "LibZUVErrorNumber"
extern const char* const PVLegacyErrorStringKey;    // "LegacyErrorString"

// Builds an error whose user info is a copy of `userInfo` (or empty) plus the formatted
// description (when a format is given), the underlying error (when given), the function name
// and the source line. Never fails, never logs.
platform::Error _CreateErrorV(const char* function, int line, std::string_view domain, long code,
                              const platform::Error* underlying, const platform::Value::Dictionary* userInfo,
                              const char* format, va_list args);
platform::Error _CreateError(const char* function, int line, std::string_view domain, long code,
                             const platform::Error* underlying, const platform::Value::Dictionary* userInfo,
                             const char* format, ...);
// The same, and writes the error to the program's log at error level.
platform::Error _CreateAndLogErrorV(const char* function, int line, std::string_view domain, long code,
                                    const platform::Error* underlying,
                                    const platform::Value::Dictionary* userInfo, const char* format,
                                    va_list args);
platform::Error _CreateAndLogError(const char* function, int line, std::string_view domain, long code,
                                   const platform::Error* underlying,
                                   const platform::Value::Dictionary* userInfo, const char* format, ...);

// Shorthands for the raising sites: the caller's function and line are filled in.
#define PVCreateError(domain, code, underlying, userInfo, ...) \
    _CreateError(__func__, __LINE__, domain, code, underlying, userInfo, __VA_ARGS__)
#define PVCreateAndLogError(domain, code, underlying, userInfo, ...) \
    _CreateAndLogError(__func__, __LINE__, domain, code, underlying, userInfo, __VA_ARGS__)

// User-info dictionaries that raising sites pass.
platform::Value::Dictionary PVUserInfoWithPath(const std::string& path);
platform::Value::Dictionary PVUserInfoWithLegacyString(const std::string& legacy);

// A POSIX-domain error for an errno value, without a description.
platform::Error PVPosixError(int err);
// The error's description, for log lines.
std::string PVErrorDescription(const platform::Error& error);
