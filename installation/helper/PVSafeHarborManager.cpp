#include "installation/helper/PVSafeHarborManager.h"

#include "installation/lib/PVErrors.h"

PVSafeHarborManager& PVSafeHarborManager::defaultManager() {
    static PVSafeHarborManager* const manager = new PVSafeHarborManager();
    return *manager;
}

bool PVSafeHarborManager::fromPVH_createSafeHarborWithIdentifier(const std::string& identifier, int32_t,
                                                                 const std::optional<platform::URL>&,
                                                                 platform::Error* error) {
    platform::Error e =
        PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                            "Creating the safe harbor for %s is not available yet", identifier.c_str());
    if (error) *error = std::move(e);
    return false;
}
