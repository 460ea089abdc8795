#include "installation/lib/PVCapabilitiesManager.h"

#include <mutex>
#include <vector>

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"

using platform::Value;

namespace {
std::mutex gQueryMutex;
}

PVCapabilitiesManager::PVCapabilitiesManager() = default;

PVCapabilitiesManager& PVCapabilitiesManager::defaultManager() {
    static PVCapabilitiesManager* const manager = new PVCapabilitiesManager();
    return *manager;
}

void PVCapabilitiesManager::setPropertyQuery(PropertyQuery query) {
    std::lock_guard<std::mutex> lock(gQueryMutex);
    query_ = std::move(query);
}

std::optional<Value> PVCapabilitiesManager::checkCapabilities(const Value& requirements, const Value* options,
                                                              platform::Error* error) {
    std::vector<std::pair<Value, Value>> required;
    if (const Value::Array* names = requirements.asArray()) {
        for (const Value& n : *names) required.emplace_back(n, Value(true));
    } else if (const Value::Dictionary* d = requirements.asDictionary()) {
        for (const auto& [k, v] : *d) required.emplace_back(Value(k), v);
    } else {
        platform::Error e = PVCreateAndLogError(
            PVInstallerErrorDomain, 66, nullptr, nullptr,
            "YKRequiredDeviceCapabilties in Info.plist does not have an array or dictionary value.");
        if (error) *error = std::move(e);
        return std::nullopt;
    }
    const std::string* identifier = options ? options->getString("QMBundleIdentifier") : nullptr;
    const bool blacklisted =
        identifier && PVGlobalConfiguration::sharedInstance().installationBlacklist().count(*identifier);
    if (blacklisted)
        PVLOG_NOTICE("App %s is blacklisted; returning failure for capabilities match.", identifier->c_str());
    PropertyQuery query;
    {
        std::lock_guard<std::mutex> lock(gQueryMutex);
        query = query_ ? query_ : PVDefaultDevicePropertyQuery();
    }
    Value::Dictionary mismatched;
    for (const auto& [name, value] : required) {
        const std::string* n = name.asString();
        if (!n) {
            platform::Error e = PVCreateAndLogError(
                PVInstallerErrorDomain, 66, nullptr, nullptr,
                "YKRequiredDeviceCapabilties in Info.plist has a key that is not a string");
            if (error) *error = std::move(e);
            return std::nullopt;
        }
        if (blacklisted) {
            mismatched[*n] = !(value == Value(true));
            continue;
        }
        std::optional<Value> answer = query ? query(*n) : std::nullopt;
        Value device = answer && !answer->isNull() ? *answer : Value(false);
        if (!(device == value)) mismatched[*n] = device;
    }
    if (blacklisted)
        return Value(Value::Dictionary{{"CapabilitiesMatch", false},
                                       {"MismatchedCapabilities", Value(mismatched)},
                                       {"AppBlacklisted", true}});
    if (!mismatched.empty())
        return Value(
            Value::Dictionary{{"CapabilitiesMatch", false}, {"MismatchedCapabilities", Value(mismatched)}});
    return Value(Value::Dictionary{{"CapabilitiesMatch", true}});
}
