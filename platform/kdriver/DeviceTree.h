#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/objects/Value.h"

// The device tree as the kernel publishes it, read from the property list
// "/etc/zelko/DeviceTree.plist" below the root: a dictionary from node name to a dictionary of
// that node's properties. A property is an integer, a data blob (read in host order) or a
// dictionary. A missing file, node or property reads as absent.
namespace platform::kdriver {

std::string deviceTreePath();

std::optional<platform::Value> nodeProperty(std::string_view node, std::string_view property);
// The first four bytes of a property: an integer's low 32 bits, or a data blob of at least
// four bytes in host order.
std::optional<uint32_t> nodePropertyU32(std::string_view node, std::string_view property);

}  // namespace platform::kdriver
