#include "installation/lib/PVDeviceProperties.h"

#include <mutex>

#include "platform/devprops/DeviceProperties.h"

namespace {
std::mutex gMutex;
PVDevicePropertyQuery& current() {
    // The platform's device-property file, unless a program wires another source.
    static PVDevicePropertyQuery query = [](const std::string& name) -> std::optional<platform::Value> {
        return platform::devprops::copyAnswer(name);
    };
    return query;
}
}  // namespace

PVDevicePropertyQuery PVDefaultDevicePropertyQuery() {
    std::lock_guard<std::mutex> lock(gMutex);
    return current();
}

void PVSetDefaultDevicePropertyQuery(PVDevicePropertyQuery query) {
    std::lock_guard<std::mutex> lock(gMutex);
    current() = std::move(query);
}
