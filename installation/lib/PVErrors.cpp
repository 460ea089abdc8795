#include "installation/lib/PVErrors.h"

#include "installation/lib/PVLogging.h"
#include "platform/log/Format.h"

const char* const PVInstallerErrorDomain = "PVInstallerErrorDomain";
const char* const PVPosixErrorDomain = platform::Error::kPOSIXDomain;
const char* const PVFunctionNameErrorKey = "FunctionName";
const char* const PVSourceFileLineErrorKey = "SourceFileLine";
const char* const PVPathArgumentErrorKey = "PathArgument";
const char* const PVLibZUVErrorNumberKey = "LibZUVErrorNumber";
const char* const PVLegacyErrorStringKey = "LegacyErrorString";

platform::Error _CreateErrorV(const char* function, int line, std::string_view domain, long code,
                              const platform::Error* underlying, const platform::Value::Dictionary* userInfo,
                              const char* format, va_list args) {
    platform::Value::Dictionary info = userInfo ? *userInfo : platform::Value::Dictionary{};
    if (format) info[platform::Error::kLocalizedDescriptionKey] = platform::log::vformat(true, format, args);
    if (underlying) info[platform::Error::kUnderlyingErrorKey] = platform::Value(*underlying);
    // The builder's own keys win over same-named entries of the caller.
    info[PVFunctionNameErrorKey] = function ? function : "";
    info[PVSourceFileLineErrorKey] = line;
    return platform::Error(std::string(domain), code, std::move(info));
}

platform::Error _CreateError(const char* function, int line, std::string_view domain, long code,
                             const platform::Error* underlying, const platform::Value::Dictionary* userInfo,
                             const char* format, ...) {
    va_list args;
    va_start(args, format);
    platform::Error e = _CreateErrorV(function, line, domain, code, underlying, userInfo, format, args);
    va_end(args);
    return e;
}

platform::Error _CreateAndLogErrorV(const char* function, int line, std::string_view domain, long code,
                                    const platform::Error* underlying,
                                    const platform::Value::Dictionary* userInfo, const char* format,
                                    va_list args) {
    platform::Error e = _CreateErrorV(function, line, domain, code, underlying, userInfo, format, args);
    const std::string* description =
        e.userInfo().count(platform::Error::kLocalizedDescriptionKey)
            ? e.userInfo().at(platform::Error::kLocalizedDescriptionKey).asString()
            : nullptr;
    const char* text = description ? description->c_str() : "(null)";
    if (underlying) {
        PVLog(PVLogLevelError, function, "%d: %s (%s:%ld %s)", line, text, underlying->domain().c_str(),
              long(underlying->code()), underlying->localizedDescription().c_str());
    } else {
        PVLog(PVLogLevelError, function, "%d: %s", line, text);
    }
    return e;
}

platform::Error _CreateAndLogError(const char* function, int line, std::string_view domain, long code,
                                   const platform::Error* underlying,
                                   const platform::Value::Dictionary* userInfo, const char* format, ...) {
    va_list args;
    va_start(args, format);
    platform::Error e = _CreateAndLogErrorV(function, line, domain, code, underlying, userInfo, format, args);
    va_end(args);
    return e;
}

platform::Value::Dictionary PVUserInfoWithPath(const std::string& path) {
    return {{PVPathArgumentErrorKey, path}};
}

platform::Value::Dictionary PVUserInfoWithLegacyString(const std::string& legacy) {
    return {{PVLegacyErrorStringKey, legacy}};
}

platform::Error PVPosixError(int err) {
    return platform::Error(PVPosixErrorDomain, err);
}

std::string PVErrorDescription(const platform::Error& error) {
    return error.description();
}
