#include "daemon/PVUninstaller.h"

#include <chrono>
#include <exception>
#include <future>

#include "daemon/PVApplicationTerminationAssertion.h"
#include "daemon/PVClientConnection.h"
#include "daemon/PVErrorOut.h"
#include "daemon/PVInstalledEntryCache.h"
#include "daemon/PVKeychainAccessGroupTracker.h"
#include "daemon/PVSystemAppState.h"
#include "daemon/PVTransactionLog.h"
#include "daemon/PVUninstalledAppList.h"
#include "daemon/PVVPNService.h"
#include "installation/lib/PVBundle.h"
#include "installation/lib/PVCodeSigningVerifier.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/installation_locks.h"
#include "platform/containers/ContainerManager.h"
#include "platform/launch/Launch.h"
#include "platform/notify/Notify.h"

using platform::Error;
using platform::Value;

namespace {

constexpr const char* kDeletionCompleteNotification = "com.zelko.mobile.application_deletion_complete";
// How long a removal waits for the container manager before it gives up on that container.
constexpr auto kContainerWait = std::chrono::seconds(60);

bool option(const Value& options, const char* key) {
    const Value* v = options.get(key);
    return v && v->asBool().value_or(false);
}

Value identifierRecord(const std::string& identifier) {
    return Value::dictionary({{"QMBundleIdentifier", identifier}});
}

}  // namespace

PVUninstaller::PVUninstaller(std::vector<std::string> identifiers, Value options,
                             std::shared_ptr<PVClientConnection> client)
    : identifiers_(std::move(identifiers)), options_(std::move(options)), client_(std::move(client)) {}

std::unique_ptr<PVUninstaller> PVUninstaller::uninstallerForIdentifiers(std::vector<std::string> identifiers,
                                                                         Value options,
                                                                         std::shared_ptr<PVClientConnection> client) {
    return std::make_unique<PVUninstaller>(std::move(identifiers), std::move(options), std::move(client));
}

void PVUninstaller::_fireCallbackWithStatus(const std::string& status, uint32_t percent) {
    percentComplete_ = std::max(percentComplete_, percent);
    if (client_)
        client_->sendProgressWithDictionary(Value::dictionary(
            {{kPVCallbackStatusKey, Value(status)}, {kPVCallbackPercentCompleteKey, Value(uint64_t(percentComplete_))}}));
}

bool PVUninstaller::performUninstallationWithError(Error* error) {
    PVInstalledEntryCache::Invalidation changing;
    const bool userDataOnly = option(options_, "UserDataOnly");
    const bool anyPlaceholder = option(options_, "Placeholder") || option(options_, "ParallelPlaceholderOnlyIfExists") ||
                                option(options_, "UninstallParallelPlaceholder") ||
                                option(options_, "UninstallPlaceholdersOnly");
    if (userDataOnly && anyPlaceholder)
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr,
                                                 "Illegal option combination passed to ProvisiaUninstall. Can't "
                                                 "uninstall user stuff only and uninstall placeholders."));
    Value::Array ids;
    for (const auto& id : identifiers_) ids.emplace_back(id);
    const Value lockIDs(ids);
    lock_identifier_for_writing(lockIDs);
    try {
        _fireCallbackWithStatus("RemovingApplication", 50);
        const std::set<std::string> builtIn = PVGlobalConfiguration::sharedInstance().builtInApplicationBundleIDs();
        std::vector<Value> removed;
        std::optional<Error> firstFailure;
        size_t failures = 0;
        for (const std::string& id : identifiers_) {
            if (auto failure = _uninstallIdentifier(id, builtIn, removed)) {
                ++failures;
                if (!firstFailure) firstFailure = std::move(failure);
            }
        }
        _fireCallbackWithStatus("GeneratingApplicationMap", 90);
        unlock_identifiers(lockIDs);
        // A request none of whose identifiers could be handled is a failure, not an empty success.
        if (!identifiers_.empty() && failures == identifiers_.size()) return PVFail(error, *firstFailure);
        receipt_ = Value::dictionary({{kPVUninstallResultRemovedAppInfoArrayKey, Value(Value::Array(removed))}});
        return true;
    } catch (const std::exception& ex) {
        Value what(ex.what()), stack("");
        PVLOG_DEBUG("Got an exception: %@ : %@", &what, &stack);
        unlock_identifiers(lockIDs);
        throw;
    }
}

std::optional<Error> PVUninstaller::_uninstallIdentifier(const std::string& identifier,
                                                         const std::set<std::string>& builtIn,
                                                         std::vector<Value>& removed) {
    const bool userDataOnly = option(options_, "UserDataOnly");
    const bool placeholderOpt = option(options_, "Placeholder");
    const bool ifExists = option(options_, "ParallelPlaceholderOnlyIfExists");
    const bool parallelOnly = option(options_, "UninstallParallelPlaceholder");
    const bool placeholdersOnly = option(options_, "UninstallPlaceholdersOnly");
    const bool placeholderMode = placeholderOpt || ifExists || parallelOnly || placeholdersOnly;
    const bool parallelMode = placeholderMode && !placeholderOpt;
    const bool isBuiltIn = builtIn.count(identifier) > 0;
    Value id(identifier);

    unsigned kind = 0;
    bool isPlaceholder = false, parallelHandled = false, parallelRemoved = false;
    if (!placeholderMode) {
        kind = userDataOnly ? 12 : 11;
        PVLogTransactionStep(kind, 1, true, identifier);
    } else {
        bool created = false;
        Error e;
        auto container = PVBundleContainer::appBundleContainerWithIdentifier(identifier, false, &created, &e);
        if (container) {
            isPlaceholder = container->bundle() && container->bundle()->isPlaceholder();
            if (parallelMode) {
                kind = 9;
                PVLogTransactionStep(kind, 1, true, identifier);
                Value path(container->container().path());
                if (isPlaceholder && isBuiltIn) {
                    PVLOG_NOTICE("Uninstalling parallel placeholder for %@ at %@", &id, &path);
                    std::promise<std::optional<Error>> done;
                    auto answer = done.get_future();
                    container->container().destroy([&done](std::optional<Error> err) { done.set_value(std::move(err)); });
                    std::optional<Error> failure;
                    if (answer.wait_for(kContainerWait) != std::future_status::ready)
                        failure = Error::make(PVInstallerErrorDomain, 4, "Timed out waiting for the container manager");
                    else
                        failure = answer.get();
                    if (failure) {
                        Value d(PVErrorDescription(*failure));
                        PVLOG_ERROR("Failed to destroy placeholder bundle container for %@ : %@", &id, &d);
                    } else {
                        parallelRemoved = true;
                    }
                    parallelHandled = true;
                } else if (auto url = container->containerURL()) {
                    platform::URL placeholder = url->appendingPathComponent("com.zelko.provisia.placeholder");
                    auto& fm = PVFileManager::defaultManager();
                    if (fm.itemExistsAtURL(placeholder)) {
                        parallelHandled = true;
                        PVLOG_NOTICE("Uninstalling parallel placeholder for %@", &id);
                        Error re;
                        if (fm.removeItemAtURL(placeholder, &re)) {
                            parallelRemoved = true;
                        } else {
                            Value p(placeholder.path()), d(PVErrorDescription(re));
                            PVLOG_ERROR("Couldn't remove parallel placeholder at %@ : %@", &p, &d);
                        }
                    }
                } else {
                    PVLOG_ERROR("Failed to construct parallel placeholder URL");
                }
                if (parallelRemoved) removed.push_back(identifierRecord(identifier));
            } else {
                kind = 10;
                PVLogTransactionStep(kind, 1, true, identifier);
            }
        } else if (!PVIsContainerNotFoundError(e)) {
            Value d(PVErrorDescription(e));
            PVLOG_ERROR("Failed to look up container for %@:error %@", &id, &d);
        }
    }

    auto end = [&](bool success, std::optional<Error> failure) -> std::optional<Error> {
        PVLogTransactionStep(kind, 2, success, identifier);
        if (success) return std::nullopt;
        return failure ? failure
                       : PVCreateError(PVInstallerErrorDomain, 4, nullptr, nullptr, "Could not uninstall %@", &id);
    };
    if (parallelOnly) return end(true, std::nullopt);
    if (ifExists && parallelHandled) return end(true, std::nullopt);
    if (placeholderOpt && !isPlaceholder) return end(true, std::nullopt);
    if (placeholdersOnly && (parallelHandled || !isPlaceholder))
        return end(parallelRemoved,
                   PVCreateError(PVInstallerErrorDomain, 4, nullptr, nullptr, "No placeholder of %@ was removed", &id));
    if (!userDataOnly && isBuiltIn) {
        PVLOG_ERROR("%@ is a built in app and cannot be uninstalled.", &id);
        return end(false, PVCreateError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                        "%@ is a built in app and cannot be uninstalled.", &id));
    }
    auto assertion = PVApplicationTerminationAssertion::initWithBundleIdentifier(identifier, 255);
    if (!assertion)
        return end(false, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                              "Could not stop %@ before removing it", &id));
    bool success = false;
    Error e;
    if (userDataOnly) {
        // A purge that fails is this identifier's failure.
        success = _uninstallUserStuffForIdentifier(identifier, &e);
    } else if (auto list = _uninstallBundleWithIdentifier(identifier, &e)) {
        success = true;
        removed.insert(removed.end(), list->begin(), list->end());
        PVAddValueToUsageCounter("UninstallCount." + identifier, 1);
    }
    assertion->invalidate();
    return end(success, e);
}

bool PVUninstaller::_uninstallUserStuffForIdentifier(const std::string& identifier, Error* error) {
    Error e;
    auto containers = PVContainer::allContainersForIdentifier(identifier, PVContainerOptionDataContainers, &e);
    Value id(identifier);
    if (!containers)
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 26, &e, nullptr,
                                                 "Could not get containers with identifier %@", &id));
    PVLOG_NOTICE("Uninstalling user stuff for identifier %@", &id);
    for (const auto& c : *containers)
        if (!c->purgeContentWithError(&e)) return PVFail(error, e);
    return true;
}

std::optional<std::vector<Value>> PVUninstaller::_uninstallBundleWithIdentifier(const std::string& identifier,
                                                                                Error* error) {
    Error e;
    auto containers = PVContainer::allContainersForIdentifier(
        identifier,
        PVContainerOptionBundleContainers | PVContainerOptionDataContainers | PVContainerOptionFailIfNoBundleContainer,
        &e);
    if (!containers) {
        PVFail(error, e);
        return std::nullopt;
    }
    Value id(identifier);
    PVLOG_NOTICE("Uninstalling identifier %@", &id);
    std::vector<Value> result;
    for (const auto& c : *containers) {
        auto bc = std::dynamic_pointer_cast<PVBundleContainer>(c);
        if (!bc) continue;
        auto bundle = bc->bundle();
        std::optional<std::string> bid = bundle ? bundle->identifier() : std::nullopt;
        if (!bid) {
            Value p(bc->container().path());
            PVLOG_ERROR("Failed to get bundle identifier for bundle in bundle container %@", &p);
            continue;
        }
        if (bundle->bundleType() == PVBundleTypeVPNPlugin) {
            PVLOG_NOTICE("Asking networking stack to unload VPN plugin with identifier %s", bid->c_str());
            // Bounded: a networking stack that never answers does not hold the removal.
            PVStopVPNPluginSessions(*bid);
            PVLOG_NOTICE("Plugin %s was unloaded", bid->c_str());
        }
        Error ke;
        if (!PVKeychainAccessGroupTracker::sharedTracker()->removeReferencesForBundle(bundle, &ke)) {
            Value b(*bid), d(PVErrorDescription(ke));
            PVLOG_ERROR("Failed to remove keychain access group references for %@ (%@); invalidating group reference "
                        "cache.",
                        &b, &d);
            PVKeychainAccessGroupTracker::sharedTracker()->invalidateCache();
        }
        result.push_back(identifierRecord(*bid));
        PVUninstalledAppList::sharedList().addIdentifier(*bid);
        if (bundle->bundleType() == PVBundleTypeSystemApp) PVSystemAppState::sharedList().addIdentifier(*bid, 2);
    }
    PVUninstallNotifier notifier(*containers);
    notifier.performRemovalWithCompletionBlock([](const std::optional<Error>& err) {
        if (err) {
            Value d(PVErrorDescription(*err));
            PVLOG_ERROR("Failed to destroy containers with error %@", &d);
        }
        Value n(kDeletionCompleteNotification);
        PVLOG_DEBUG("Posting the notification %@", &n);
        platform::notify::post(kDeletionCompleteNotification);
    });
    return result;
}

void PVUninstallNotifier::performRemovalWithCompletionBlock(
    std::function<void(const std::optional<Error>&)> completion) {
    std::vector<platform::containers::Container> batch;
    for (const auto& c : removals_) {
        Value id(c->container().identifier()), path(c->container().path());
        PVLOG_NOTICE("Destroying container with identifier %@ at %@", &id, &path);
        batch.push_back(c->container());
    }
    auto transaction = platform::launch::Transaction::begin("com.zelko.provisd.uninstall");
    platform::containers::ContainerManager::shared().destroyContainers(
        batch, [completion = std::move(completion), transaction](std::optional<Error> err) mutable {
            if (err) {
                Value d(PVErrorDescription(*err));
                PVLOG_ERROR("Failed to destroy containers: %@", &d);
            }
            completion(err);
            transaction.reset();
        });
}
