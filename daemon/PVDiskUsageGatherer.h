#pragma once

#include <optional>
#include <string>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// How much disk space apps use: per identifier, the sums over its bundle containers
// ("StaticDiskUsage"), data containers ("DynamicDiskUsage") and group containers
// ("SharedDiskUsage"), only the kinds asked for. Identifiers that have no container of an
// asked-for kind are left out of the answer.
class PVDiskUsageGatherer {
  public:
    PVDiskUsageGatherer(platform::Value identifiers, const platform::Value& options);

    std::optional<platform::Value> gatherUsageInfoWithError(platform::Error* error);

    bool calcStatic() const { return calcStatic_; }
    bool calcDynamic() const { return calcDynamic_; }
    bool calcShared() const { return calcShared_; }

  private:
    std::optional<platform::Value> _gatherForIdentifier(const std::string& identifier);

    platform::Value identifiers_;
    bool calcStatic_, calcDynamic_, calcShared_;
};
