#include "tools/tavelctl/OneWay.h"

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

}  // namespace tavelctl
