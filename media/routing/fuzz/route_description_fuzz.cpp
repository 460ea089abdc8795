// Route descriptions come from clients (0xf0003, 0xf000a) and from the audio system's state:
// the bytes are read as a property list, wrapped in a route, and every property of the route,
// its extended info and its UID's split are taken; a route list is walked the same way.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/routing/SVDAVRoutes.h"
#include "media/routing/SVDAVRoutingDataSources.h"
#include "platform/plist/PropertyList.h"

namespace {

void walk(const platform::Value& description) {
    SVDMediaServerAVRoute route(description);
    (void)route.name();
    (void)route.type();
    (void)route.modelName();
    (void)route.isPicked();
    (void)route.isSpeakerRoute();
    (void)route.hash();
    (void)route.description();
    (void)route.extendedInfo().requiresPIN();
    (void)route.extendedInfo().deviceIdentifier();
    (void)route.isEqual(route);
    if (auto uid = route.uniqueIdentifier()) {
        (void)SVDAVSplitRouteUID(*uid);
        (void)route.matchesUniqueIdentifier(*uid);
        (void)route.matchesUniqueIdentifier(uid->substr(0, uid->size() / 2));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto value = platform::plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    if (const auto* list = value->asArray())
        for (const auto& item : *list) walk(item);
    else
        walk(*value);
    return 0;
}
