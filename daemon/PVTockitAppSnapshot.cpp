#include "daemon/PVTockitAppSnapshot.h"

#include "daemon/PVErrorOut.h"
#include "daemon/PVHelperServiceClient.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/installation_locks.h"

using platform::Error;
using platform::Value;

PVTockitAppSnapshot::~PVTockitAppSnapshot() {
    if (identifierLocked_) unlock_identifiers(Value(bundleID_));
}

bool PVTockitAppSnapshot::createSnapshotWithError(Error* error) {
    lock_identifier_for_reading(Value(bundleID_));
    identifierLocked_ = true;
    Error e;
    std::optional<Value> result;
    if (auto helper = PVHelperServiceClient::make())
        result = helper->createAppSnapshotWithBundleID(bundleID_, destURL_, onlyV1_, placeholderOnly_, &e);
    else
        e = Error::make(PVInstallerErrorDomain, 4, "Failed to connect to the helper service");
    unlock_identifiers(Value(bundleID_));
    identifierLocked_ = false;
    if (!result || !result->isDictionary()) {
        Value v(PVErrorDescription(e));
        PVLOG_ERROR("Error from helper service creating app snapshot: %@", &v);
        return PVFail(error, e);
    }
    resultDict_ = std::move(result);
    return true;
}
