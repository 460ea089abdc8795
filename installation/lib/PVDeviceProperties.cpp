#include "installation/lib/PVDeviceProperties.h"

#include <mutex>

#include "platform/devprops/DeviceProperties.h"

namespace {
std::mutex gMutex;
PVDevicePropertyQuery& current() {
    // Until a program wires its source, the device knows no property: every required
    // capability reads as absent.
    static PVDevicePropertyQuery query = [](const std::string&) -> std::optional<platform::Value> {
        return std::nullopt;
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
