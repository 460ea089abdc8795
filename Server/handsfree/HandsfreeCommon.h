#pragma once

// What the hands-free gateway's files share: its log, a device as its log lines name it, and the
// results its AT command handlers return (255 is OK; any other value goes back to the unit as
// +CME ERROR with that code).

#include <string>

#include "Server/managers/Device.h"
#include "Server/platform/LogCategories.h"

namespace handsfree {

inline platform::log::Log* hfLog() {
    return logHandle(LogCategory::Handsfree);
}

inline std::string describe(Device* d) {
    return d ? d->description() : std::string("NULL");
}

constexpr int kHandlerOk = 255;
constexpr int kFailure = 0;
constexpr int kNotAllowed = 3;
constexpr int kUnsupported = 4;
constexpr int kInvalidIndex = 21;
constexpr int kMemoryFailure = 23;
constexpr int kInvalidDialString = 27;

}  // namespace handsfree
