#include "tools/tavelctl/Services.h"

#include "media/client/SVDefines.h"

namespace tavelctl {

namespace {

// The services whose client library lists the ids they take without a reply.
struct ServiceTable {
    const char* service;
    const char* idKey;
    bool (*takesNoReply)(uint64_t);
};
const ServiceTable kTables[] = {
    {"com.zelko.sonivod.tavel", kSVTavelMessageIDKey, SVTavelMessageTakesNoReply},
};

// The services whose replies say how a request ended under one key, 0 for success: sonivod's,
// and tethrad's message services (their result codes, such as 102 for a message no handler
// takes).
struct ErrorKey {
    const char* service;
    const char* key;
};
const ErrorKey kErrorKeys[] = {
    {"com.zelko.sonivod.tavel", kSVTavelErrorCodeKey},
    {"com.zelko.server.bluetooth.general.tavel", "kRKMsgArgResult"},
    {"com.zelko.server.bluetooth.le.att.tavel", "kRKMsgArgResult"},
    {"com.zelko.server.bluetooth.le.pipe.tavel", "kRKMsgArgResult"},
};

// A number of either signedness, as text.
std::optional<std::string> numberText(const platform::tavel::Object* value) {
    if (!value) return std::nullopt;
    if (auto v = value->asUInt64()) return std::to_string(*v);
    if (auto v = value->asInt64()) return std::to_string(*v);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> oneWayMessage(const std::string& service, const platform::tavel::Object& message) {
    for (const ServiceTable& t : kTables) {
        if (service != t.service) continue;
        const platform::tavel::Object* id = message.get(t.idKey);
        std::optional<uint64_t> value;
        if (id && id->asUInt64()) value = *id->asUInt64();
        if (id && id->asInt64() && *id->asInt64() >= 0) value = static_cast<uint64_t>(*id->asInt64());
        if (value && t.takesNoReply(*value)) return std::to_string(*value);
    }
    return std::nullopt;
}

std::optional<std::string> errorCode(const std::string& service, const platform::tavel::Object& reply) {
    for (const ErrorKey& e : kErrorKeys) {
        if (service != e.service) continue;
        auto code = numberText(reply.get(e.key));
        if (code && *code != "0") return std::string(e.key) + " " + *code;
    }
    return std::nullopt;
}

}  // namespace tavelctl
