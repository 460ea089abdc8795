#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/objects/Value.h"

namespace platform {

// The platform's error object: a domain, a signed code and a user-info dictionary. Errors
// are immutable values; copies share their user info.
class Error {
  public:
    // Standard user-info keys.
    static constexpr const char* kLocalizedDescriptionKey = "LocalizedDescription";
    static constexpr const char* kUnderlyingErrorKey = "UnderlyingError";
    static constexpr const char* kFilePathKey = "FilePath";

    // The general domain of the platform's own failures (file reading, property lists...).
    static constexpr const char* kGeneralDomain = "PlatformErrorDomain";
    // Errors carrying an errno value as their code.
    static constexpr const char* kPOSIXDomain = "POSIXErrorDomain";

    // Codes of the general domain.
    enum GeneralCode : int64_t {
        kFileNoSuchFile = 4,
        kFileReadUnknown = 256,
        kFileReadNoSuchFile = 260,
        kFileReadCorruptFile = 259,
        kFileWriteUnknown = 512,
        kPropertyListReadCorrupt = 3840,
        kPropertyListWriteInvalid = 3851,
        kCoderReadCorrupt = 4864,
        kCoderValueNotFound = 4865,
        kCoderInvalidValue = 4866,
        kValidationError = 2048,
    };

    Error() : Error(kGeneralDomain, 0) {}
    Error(std::string domain, int64_t code, Value::Dictionary userInfo = {});

    // An error with a message under the localized-description key, and an optional cause.
    static Error make(std::string domain, int64_t code, std::string description,
                      const Error* underlying = nullptr);
    // A POSIX-domain error for errno value `err`, with `description` when it is not empty.
    static Error posix(int err, std::string description = {});

    const std::string& domain() const { return domain_; }
    int64_t code() const { return code_; }
    const Value::Dictionary& userInfo() const;
    bool is(std::string_view domain, int64_t code) const { return domain_ == domain && code_ == code; }

    // The message under the localized-description key, or a generic sentence naming the
    // domain and code ("The operation couldn’t be completed. (D error N.)"; for the POSIX
    // domain the system's text for the error number).
    std::string localizedDescription() const;
    // The error under the underlying-error key, or nullptr.
    const Error* underlyingError() const;
    // "Error Domain=D Code=N "localized description" UserInfo={...}".
    std::string description() const;

    friend bool operator==(const Error& a, const Error& b);

  private:
    std::string domain_;
    int64_t code_;
    Value userInfo_;  // always a dictionary
};

using ErrorPtr = std::shared_ptr<const Error>;

}  // namespace platform
