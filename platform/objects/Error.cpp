#include "platform/objects/Error.h"

#include <cstring>

namespace platform {

Error::Error(std::string domain, int64_t code, Value::Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::make(std::string domain, int64_t code, std::string description, const Error* underlying) {
    Value::Dictionary info;
    info.emplace(kLocalizedDescriptionKey, Value(std::move(description)));
    if (underlying) info.emplace(kUnderlyingErrorKey, Value(*underlying));
    return Error(std::move(domain), code, std::move(info));
}

Error Error::posix(int err, std::string description) {
    Value::Dictionary info;
    if (!description.empty()) info.emplace(kLocalizedDescriptionKey, Value(std::move(description)));
    return Error(kPOSIXDomain, err, std::move(info));
}

const Value::Dictionary& Error::userInfo() const {
    return *userInfo_.asDictionary();
}

std::string Error::localizedDescription() const {
    if (const std::string* s = userInfo_.getString(kLocalizedDescriptionKey)) return *s;
    if (domain_ == kPOSIXDomain && code_ > 0 && code_ < 4096) {
        char buf[256];
        const char* text = ::strerror_r(static_cast<int>(code_), buf, sizeof buf);
        return std::string("The operation couldn\u2019t be completed. ") + text;
    }
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

const Error* Error::underlyingError() const {
    return userInfo_.getError(kUnderlyingErrorKey);
}

std::string Error::description() const {
    std::string out =
        "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + localizedDescription() + "\"";
    const auto& info = userInfo();
    if (!info.empty()) {
        out += " UserInfo={";
        bool first = true;
        for (const auto& [k, v] : info) {
            if (!first) out += ", ";
            first = false;
            out += k + "=";
            // Nested values on one line keep a log record on one line.
            std::string d = v.description();
            for (auto& c : d)
                if (c == '\n') c = ' ';
            out += d;
        }
        out += "}";
    }
    return out;
}

bool operator==(const Error& a, const Error& b) {
    return a.domain_ == b.domain_ && a.code_ == b.code_ && a.userInfo_ == b.userInfo_;
}

}  // namespace platform
