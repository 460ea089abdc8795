#include "daemon/PVSafeHarborManager.h"

#include <future>

#include "daemon/PVErrorOut.h"
#include "daemon/PVHelperServiceClient.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/installation_locks.h"
#include "platform/containers/ContainerManager.h"

using platform::Error;
using platform::Value;
namespace hv = platform::containers;

namespace {

Error unsupported(int64_t type) {
    return PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr,
                               "Safe harbors are not supported for container type %ld", long(type));
}

// Holds an identifier's write lock for a scope.
class IdentifierWriteLock {
  public:
    explicit IdentifierWriteLock(const std::string& identifier) : id_(identifier) { lock_identifier_for_writing(id_); }
    ~IdentifierWriteLock() { unlock_identifiers(id_); }

  private:
    Value id_;
};

}  // namespace

PVSafeHarborManager& PVSafeHarborManager::defaultManager() {
    static PVSafeHarborManager* m = new PVSafeHarborManager;
    return *m;
}

bool PVSafeHarborManager::isSafeHarborType(int64_t type) {
    return type == hv::kAppData || type == hv::kExtensionData || type == hv::kVPNPluginData ||
           type == hv::kSharedGroup;
}

bool PVSafeHarborManager::registerSafeHarborAtURL(const std::optional<platform::URL>& url, const Value&,
                                                  const std::string& identifier, int64_t type, Error* error) {
    if (!isSafeHarborType(type)) return PVFail(error, unsupported(type));
    Error e;
    bool ok;
    {
        IdentifierWriteLock lock(identifier);
        auto helper = PVHelperServiceClient::make();
        ok = helper && helper->createSafeHarborWithIdentifier(identifier, type, url, &e);
        if (!helper) e = Error::make(PVInstallerErrorDomain, 4, "Failed to connect to the helper service");
    }
    if (!ok) {
        Value v(PVErrorDescription(e));
        PVLOG_ERROR("Failure from helper service when trying to create and migrate safe harbor content: %@", &v);
        return PVFail(error, e);
    }
    return true;
}

bool PVSafeHarborManager::removeSafeHarborWithIdentifier(const std::string& identifier, int64_t type, const Value&,
                                                         Error* error) {
    if (!isSafeHarborType(type)) return PVFail(error, unsupported(type));
    IdentifierWriteLock lock(identifier);
    bool created = false;
    Error lookupError;
    auto container = PVContainer::containerWithIdentifier<PVContainer>(identifier, uint64_t(type), false, &created,
                                                                       &lookupError);
    Value id(identifier);
    if (!container)
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 26, &lookupError, nullptr,
                                                 "Safe harbor with identifier %@ of type %ld not found", &id,
                                                 long(type)));
    Error infoError;
    if (!container->container().infoValueForKey(PVSafeHarborInfoKey, &infoError)) {
        if (infoError.is(hv::kErrorDomain, hv::kErrorNoInfoValue))
            return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 26, &infoError, nullptr,
                                                     "Safe harbor with identifier %@ of type %ld was already installed.",
                                                     &id, long(type)));
        Value c(container->container().path()), d(PVErrorDescription(infoError));
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, &infoError, nullptr,
                                                 "Unable to get safe harbor container attribute from container %@ : %@",
                                                 &c, &d));
    }
    std::promise<std::optional<Error>> done;
    container->container().destroy([&done](std::optional<Error> e) { done.set_value(std::move(e)); });
    std::optional<Error> destroyError = done.get_future().get();
    if (destroyError) {
        // Reported to the caller: the harbor is still there.
        Value c(container->container().path()), d(PVErrorDescription(*destroyError));
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, &*destroyError, nullptr,
                                                 "Failed to destroy safe harbor container %@ : %@", &c, &d));
    }
    return true;
}

std::optional<Value> PVSafeHarborManager::safeHarborListForType(int64_t type, Error* error) {
    if (!isSafeHarborType(type)) {
        PVFail(error, unsupported(type));
        return std::nullopt;
    }
    lock_all_identifiers_for_reading();
    struct Unlock {
        ~Unlock() { unlock_all_identifier_locks(); }
    } unlock;
    Error listError;
    auto containers = PVContainer::containersWithClass<PVContainer>(uint64_t(type), &listError);
    if (!containers) {
        Value d(PVErrorDescription(listError));
        PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, &listError, nullptr,
                                          "Failed to get list of containers of type %ld : %@", long(type), &d));
        return std::nullopt;
    }
    Value::Dictionary result;
    for (const auto& container : *containers) {
        const hv::Container& c = container->container();
        Value path(c.path());
        Error e;
        std::optional<Value> info = c.infoValueForKey(PVSafeHarborInfoKey, &e);
        if (!info) {
            if (!e.is(hv::kErrorDomain, hv::kErrorNoInfoValue)) {
                Value d(PVErrorDescription(e));
                PVLOG_ERROR("Failed to get harbor info from container %@ : %@", &path, &d);
            }
            continue;
        }
        const Value::Dictionary* d = info->asDictionary();
        if (!d) {
            PVLOG_ERROR("Harbor info for container %@ was not a dictionary!", &path);
            continue;
        }
        if (c.identifier().empty()) {
            PVLOG_ERROR("Failed to get identifier from container %@", &path);
            continue;
        }
        Value::Dictionary entry = *d;
        entry["HarborPathKey"] = path;
        result[c.identifier()] = Value(std::move(entry));
    }
    return Value(std::move(result));
}
