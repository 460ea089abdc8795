#include "platform/kdriver/DeviceTree.h"

#include <cstring>

#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"

namespace platform::kdriver {

std::string deviceTreePath() {
    return platform::paths::resolve("/etc/zelko/DeviceTree.plist");
}

std::optional<platform::Value> nodeProperty(std::string_view node, std::string_view property) {
    std::optional<platform::Value> tree = platform::plist::readFile(deviceTreePath());
    if (!tree || !tree->isDictionary()) return std::nullopt;
    const auto* nodes = tree->asDictionary();
    auto n = nodes->find(node);
    if (n == nodes->end() || !n->second.isDictionary()) return std::nullopt;
    const auto* props = n->second.asDictionary();
    auto p = props->find(property);
    if (p == props->end()) return std::nullopt;
    return p->second;
}

std::optional<uint32_t> nodePropertyU32(std::string_view node, std::string_view property) {
    std::optional<platform::Value> v = nodeProperty(node, property);
    if (!v) return std::nullopt;
    if (v->isInteger()) return static_cast<uint32_t>(v->asInt().value_or((int64_t)v->asUInt().value_or(0)));
    if (const platform::Value::Data* d = v->asData(); d && d->size() >= 4) {
        uint32_t out;
        std::memcpy(&out, d->data(), 4);
        return out;
    }
    return std::nullopt;
}

}  // namespace platform::kdriver
