#include "daemon/PVDiskUsageGatherer.h"

#include <exception>

#include "daemon/PVErrorOut.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/installation_locks.h"

using platform::Error;
using platform::Value;

PVDiskUsageGatherer::PVDiskUsageGatherer(Value identifiers, const Value& options)
    : identifiers_(std::move(identifiers)),
      calcStatic_(PVBooleanValue(options.get("StaticDiskUsage"), false)),
      calcDynamic_(PVBooleanValue(options.get("DynamicDiskUsage"), false)),
      calcShared_(PVBooleanValue(options.get("SharedDiskUsage"), false)) {}

std::optional<Value> PVDiskUsageGatherer::gatherUsageInfoWithError(Error* error) {
    if (!calcStatic_ && !calcDynamic_ && !calcShared_) {
        PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr,
                                          "No usage type to fetch specified."));
        return std::nullopt;
    }
    Value::Dictionary reply;
    if (const Value::Array* ids = identifiers_.asArray())
        for (const Value& v : *ids)
            if (const std::string* id = v.asString())
                if (auto usage = _gatherForIdentifier(*id)) reply[*id] = std::move(*usage);
    return Value(std::move(reply));
}

std::optional<Value> PVDiskUsageGatherer::_gatherForIdentifier(const std::string& identifier) {
    Value id(identifier);
    lock_identifier_for_reading(id);
    try {
        unsigned options = (calcStatic_ ? unsigned(PVContainerOptionBundleContainers) : 0u) |
                           (calcDynamic_ ? unsigned(PVContainerOptionDataContainers) : 0u) |
                           (calcShared_ ? unsigned(PVContainerOptionGroupContainers) : 0u);
        Error e;
        auto containers = PVContainer::allContainersForIdentifier(identifier, options, &e);
        if (!containers) {
            Value d(PVErrorDescription(e));
            PVLOG_ERROR("Failed to get all containers for identifier %@ : %@", &id, &d);
            unlock_identifiers(id);
            return std::nullopt;
        }
        // An identifier that names no app at all is left out instead of being reported with
        // zero usage.
        bool known = !containers->empty() ||
                     PVGlobalConfiguration::sharedInstance().builtInApplicationBundleIDs().count(identifier) > 0;
        if (!known) {
            bool created = false;
            Error lookup;
            known = PVBundleContainer::appBundleContainerWithIdentifier(identifier, false, &created, &lookup) != nullptr;
        }
        if (!known) {
            unlock_identifiers(id);
            return std::nullopt;
        }
        uint64_t staticSum = 0, dynamicSum = 0, sharedSum = 0;
        for (const auto& c : *containers) {
            if (calcStatic_ && dynamic_cast<PVBundleContainer*>(c.get()))
                staticSum += c->diskUsage();
            else if (calcShared_ && dynamic_cast<PVGroupContainer*>(c.get()))
                sharedSum += c->diskUsage();
            else if (calcDynamic_ && dynamic_cast<PVDataContainer*>(c.get()))
                dynamicSum += c->diskUsage();
        }
        unlock_identifiers(id);
        Value::Dictionary usage;
        if (calcStatic_) usage["StaticDiskUsage"] = Value(staticSum);
        if (calcDynamic_) usage["DynamicDiskUsage"] = Value(dynamicSum);
        if (calcShared_) usage["SharedDiskUsage"] = Value(sharedSum);
        return Value(std::move(usage));
    } catch (const std::exception& ex) {
        Value what(ex.what()), stack("");
        PVLOG_DEBUG("Got an exception: %@ : %@", &what, &stack);
        unlock_identifiers(id);
        throw;
    }
}
