#include "installation/client/PVInstallOptions.h"

#include <string>

platform::Value PVInstallOptions::options() const {
    platform::Value::Dictionary d{{"PackageType", systemAppInstall ? "System" : "Customer"},
                                  {"IsUserInitiated", userInitiated}};
    if (wzInstallType != 0) d["WZInstallType"] = wzInstallType;
    return platform::Value(std::move(d));
}

platform::Value PVInstallOptions::description() const {
    return platform::Value("<PVInstallOptions target=" + std::to_string(installTargetType) +
                           " wzInstallType=" + std::to_string(wzInstallType) +
                           " systemAppInstall=" + (systemAppInstall ? "YES" : "NO") +
                           " userInitiated=" + (userInitiated ? "YES" : "NO") + ">");
}
