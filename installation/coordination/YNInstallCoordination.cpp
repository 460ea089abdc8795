#include "installation/coordination/YNInstallCoordination.h"

#include <sys/stat.h>

#include <map>

#include "installation/client/PVInstallationClient.h"
#include "installation/client/ProvisiaInstallerProtocol.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "platform/appregistry/AppRegistry.h"
#include "platform/containers/ContainerManager.h"
#include "platform/paths/paths.h"
#include "platform/queue/Queue.h"

using platform::Error;
using platform::URL;
using platform::Value;
using platform::queue::Queue;

namespace {

// Installs run one after another; observers hear of them on a thread of their own. Neither
// queue is ever destroyed: work handed to them may outlive whoever handed it.
const std::shared_ptr<Queue>& workQueue() {
    static auto* queue = new std::shared_ptr<Queue>(Queue::createSerial("com.zelko.coordination.work"));
    return *queue;
}
const std::shared_ptr<Queue>& observerQueue() {
    static auto* queue = new std::shared_ptr<Queue>(Queue::createSerial("com.zelko.coordination.observers"));
    return *queue;
}

std::mutex& coordinatorsMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
// The coordinators still at work, by app identifier.
std::map<std::string, std::shared_ptr<YNAppInstallCoordinator>>& coordinators() {
    static auto* map = new std::map<std::string, std::shared_ptr<YNAppInstallCoordinator>>;
    return *map;
}

Error ynError(int code, const std::string& description, const Error* underlying = nullptr) {
    Value::Dictionary info{{Error::kLocalizedDescriptionKey, description}};
    if (underlying) info[Error::kUnderlyingErrorKey] = Value(*underlying);
    return Error(kYNErrorDomain, code, std::move(info));
}

bool fail(Error* error, Error e) {
    if (error) *error = std::move(e);
    return false;
}

bool checkIdentifier(const std::string& bundleID, Error* error) {
    if (platform::containers::isValidIdentifier(bundleID)) return true;
    return fail(error, ynError(kYNErrorInvalidArgument, "Invalid bundle identifier \"" + bundleID + "\""));
}

void registerReceipt(const Value& receipt) {
    const Value* records = receipt.get(kPVInstallResultInstalledAppInfoArrayKey);
    if (!records || !records->asArray()) return;
    for (const Value& record : *records->asArray()) {
        Error e;
        if (!platform::appregistry::registerApplicationDictionary(record, &e)) {
            Value d(PVErrorDescription(e));
            PVLOG_ERROR("Failed to register an installed app record: %@", &d);
        }
    }
}

void unregisterIdentifier(const std::string& bundleID) {
    auto record = platform::appregistry::applicationRecord(bundleID);
    if (!record || record->bundlePath().empty()) return;
    Error e;
    if (!platform::appregistry::unregisterApplication(URL::fileURL(record->bundlePath(), true), &e)) {
        Value i(bundleID), d(PVErrorDescription(e));
        PVLOG_ERROR("Failed to unregister %@ : %@", &i, &d);
    }
}

std::unique_ptr<PVInstallationClient> connectToProvisd(Error* error) {
    std::string why;
    auto client = PVInstallationClient::connect(&why);
    if (!client) fail(error, ynError(kYNErrorInstallFailed, "Cannot reach provisd: " + why));
    return client;
}

bool installThroughProvisd(const URL& package, const Value& options, Error* error) {
    auto client = connectToProvisd(error);
    if (!client) return false;
    auto reply = client->installURL(package, options);
    if (reply.error)
        return fail(error, ynError(kYNErrorInstallFailed, "provisd failed to install " + package.path(), &*reply.error));
    registerReceipt(reply.result);
    return true;
}

// provisd takes over what it installs, and the placeholder must stay where the OS keeps it:
// a copy of it is installed.
bool installPlaceholder(const YNPlaceholder& placeholder, bool downgrade, Error* error) {
    auto& fm = PVFileManager::defaultManager();
    const std::string base = platform::paths::resolve("/private/var/db/installcoordination");
    if (!platform::paths::makeDirectories(base, 0700))
        return fail(error, ynError(kYNErrorInstallFailed, "Cannot create " + base, nullptr));
    Error e;
    auto directory = fm.createTemporaryDirectoryInDirectoryURL(URL::fileURL(base, true), &e);
    if (!directory) return fail(error, ynError(kYNErrorInstallFailed, "Cannot create a directory in " + base, &e));
    URL copy = directory->appendingPathComponent(placeholder.bundleURL().lastPathComponent(), true);
    bool ok = false;
    if (!fm.copyItemAtURL(placeholder.bundleURL(), copy, &e)) {
        fail(error, ynError(kYNErrorInstallFailed, "Cannot copy the placeholder of " + placeholder.bundleID(), &e));
    } else {
        Value::Dictionary options{{"PackageType", "Placeholder"}, {"WZInstallType", placeholder.installType()}};
        if (downgrade) options["DowngradeToPlaceholder"] = true;
        ok = installThroughProvisd(copy, Value(std::move(options)), error);
    }
    Error ignored;
    fm.removeItemAtURL(*directory, &ignored);
    return ok;
}

}  // namespace

// Promises.

void YNPromise::setWaiter(std::weak_ptr<YNAppInstallCoordinator> waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiter_ = std::move(waiter);
}

bool YNPromise::markComplete(Error* error) {
    std::shared_ptr<YNAppInstallCoordinator> waiter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (complete_ || cancelled_)
            return fail(error, ynError(kYNErrorInvalidState, "Promise \"" + name_ + "\" is already " +
                                                                 (complete_ ? "complete" : "cancelled")));
        complete_ = true;
        waiter = waiter_.lock();
    }
    if (waiter) waiter->promiseCompleted();
    return true;
}

bool YNPromise::cancelForReason(const Error&, int, Error* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (complete_ || cancelled_)
        return fail(error, ynError(kYNErrorInvalidState, "Promise \"" + name_ + "\" is already " +
                                                             (complete_ ? "complete" : "cancelled")));
    cancelled_ = true;
    return true;
}

bool YNPromise::isComplete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return complete_;
}

bool YNPromise::isCancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

std::shared_ptr<YNPromisedTransferToPath> YNPromisedTransferToPath::create(const std::string& name, int client,
                                                                           const URL& path, uint64_t,
                                                                           Error* error) {
    struct stat st {};
    if (!path.isFileURL() || path.path().empty() || path.path()[0] != '/' || ::lstat(path.path().c_str(), &st) != 0) {
        fail(error, ynError(kYNErrorInvalidArgument, "Nothing to transfer at \"" + path.path() + "\""));
        return nullptr;
    }
    return std::shared_ptr<YNPromisedTransferToPath>(new YNPromisedTransferToPath(name, client, path));
}

std::shared_ptr<YNPromisedOutOfBandTransfer> YNPromisedOutOfBandTransfer::create(const std::string& name, int client,
                                                                                 uint64_t, Error*) {
    return std::shared_ptr<YNPromisedOutOfBandTransfer>(new YNPromisedOutOfBandTransfer(name, client));
}

// Placeholders.

std::shared_ptr<YNPlaceholder> YNPlaceholder::placeholderForRemovableSystemApp(const std::string& bundleID, int,
                                                                               uint64_t installType, Error* error) {
    if (!checkIdentifier(bundleID, error)) return nullptr;
    Value map = PVGlobalConfiguration::sharedInstance().systemAppPlaceholderBundleIDToInfoMap();
    const Value* info = map.get(bundleID);
    const URL* url = info ? info->getURL(PVGlobalConfiguration::kBundleURLKey) : nullptr;
    if (!url) {
        fail(error, ynError(kYNErrorNoPlaceholder, "This OS has no placeholder for " + bundleID));
        return nullptr;
    }
    return std::shared_ptr<YNPlaceholder>(new YNPlaceholder(bundleID, installType, *url));
}

bool YNPlaceholder::setConfigurationCompleteWithError(Error* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return fail(error, ynError(kYNErrorInvalidState, "The placeholder of " + bundleID_ + " was cancelled"));
    complete_ = true;
    return true;
}

bool YNPlaceholder::cancelForReason(const Error&, int, Error* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_)
        return fail(error, ynError(kYNErrorInvalidState, "The placeholder of " + bundleID_ + " is already cancelled"));
    cancelled_ = true;
    return true;
}

bool YNPlaceholder::isConfigurationComplete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return complete_;
}

bool YNPlaceholder::isCancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

// Coordinators.

std::shared_ptr<YNAppInstallCoordinator> YNAppInstallCoordinator::coordinatorForAppWithBundleID(
    Kind kind, const std::string& bundleID, int client, bool create, bool* created, Error* error) {
    if (created) *created = false;
    if (!checkIdentifier(bundleID, error)) return nullptr;
    std::lock_guard<std::mutex> lock(coordinatorsMutex());
    auto& map = coordinators();
    if (auto it = map.find(bundleID); it != map.end()) {
        if (it->second->kind() == kind) return it->second;
        fail(error, ynError(kYNErrorOtherCoordinatorExists, "Another kind of coordinator exists for " + bundleID));
        return nullptr;
    }
    if (!create) {
        fail(error, ynError(kYNErrorCoordinatorNotFound, "No coordinator exists for " + bundleID));
        return nullptr;
    }
    auto coordinator = std::make_shared<YNAppInstallCoordinator>(kind, bundleID, client);
    map[bundleID] = coordinator;
    if (created) *created = true;
    return coordinator;
}

bool YNAppInstallCoordinator::cancelCoordinatorForAppWithBundleID(const std::string& bundleID, const Error& reason,
                                                                  int client, Error* error) {
    if (!checkIdentifier(bundleID, error)) return false;
    std::shared_ptr<YNAppInstallCoordinator> coordinator;
    {
        std::lock_guard<std::mutex> lock(coordinatorsMutex());
        auto it = coordinators().find(bundleID);
        if (it != coordinators().end()) coordinator = it->second;
    }
    if (!coordinator)
        return fail(error, ynError(kYNErrorCoordinatorNotFound, "No coordinator exists for " + bundleID));
    return coordinator->cancelForReason(reason, client, error);
}

bool YNAppInstallCoordinator::uninstallAppWithBundleID(const std::string& bundleID, int, Error* error) {
    if (!checkIdentifier(bundleID, error)) return false;
    auto client = connectToProvisd(error);
    if (!client) return false;
    auto reply = client->uninstallIdentifiers({bundleID});
    if (reply.error)
        return fail(error, ynError(kYNErrorInstallFailed, "provisd failed to uninstall " + bundleID, &*reply.error));
    unregisterIdentifier(bundleID);
    return true;
}

bool YNAppInstallCoordinator::demoteAppToPlaceholderWithBundleID(const std::string& bundleID, uint64_t reason,
                                                                 int client, Error* error) {
    auto placeholder = YNPlaceholder::placeholderForRemovableSystemApp(bundleID, client, reason == 2 ? 8 : 7, error);
    return placeholder && installPlaceholder(*placeholder, true, error);
}

void YNAppInstallCoordinator::waitUntilIdle() {
    workQueue()->sync([] {});
    observerQueue()->sync([] {});
}

bool YNAppInstallCoordinator::checkOpen(Error* error) const {
    if (!started_ && !finished_) return true;
    return fail(error, ynError(kYNErrorInvalidState, "The coordinator of " + bundleID_ + " is already " +
                                                         (finished_ ? "finished" : "at work")));
}

void YNAppInstallCoordinator::setObserver(std::weak_ptr<YNCoordinatorObserver> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void YNAppInstallCoordinator::setIsUserInitiated(bool userInitiated) {
    std::lock_guard<std::mutex> lock(mutex_);
    userInitiated_ = userInitiated;
}

bool YNAppInstallCoordinator::setInitialODRAssetPromises(const std::vector<std::shared_ptr<YNPromise>>& promises,
                                                         Error* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!checkOpen(error)) return false;
    if (!promises.empty())
        return fail(error, ynError(kYNErrorNotSupported, "On-demand resources are not supported"));
    return true;
}

bool YNAppInstallCoordinator::setPlaceholderPromise(std::shared_ptr<YNPlaceholder> placeholder, Error* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!checkOpen(error)) return false;
    if (!placeholder || placeholder->bundleID() != bundleID_)
        return fail(error, ynError(kYNErrorInvalidArgument, "Not a placeholder of " + bundleID_));
    placeholder_ = std::move(placeholder);
    return true;
}

bool YNAppInstallCoordinator::setAppAssetPromise(std::shared_ptr<YNPromisedTransferToPath> promise, Error* error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!checkOpen(error)) return false;
        if (kind_ == Kind::RestoringDemoted || !promise)
            return fail(error, ynError(kYNErrorInvalidArgument, "No app asset can be set on this coordinator"));
        appAsset_ = promise;
    }
    promise->setWaiter(weak_from_this());
    if (promise->isComplete()) promiseCompleted();
    return true;
}

bool YNAppInstallCoordinator::setUserDataPromise(std::shared_ptr<YNPromisedOutOfBandTransfer> promise, Error* error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!checkOpen(error)) return false;
        if (kind_ != Kind::RestoringDemoted || !promise)
            return fail(error, ynError(kYNErrorInvalidArgument, "No user data can be set on this coordinator"));
        userData_ = promise;
    }
    promise->setWaiter(weak_from_this());
    if (promise->isComplete()) promiseCompleted();
    return true;
}

bool YNAppInstallCoordinator::setInstallOptions(const PVInstallOptions& options, Error* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!checkOpen(error)) return false;
    options_ = options;
    return true;
}

bool YNAppInstallCoordinator::cancelForReason(const Error& reason, int client, Error* error) {
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_ || cancellation_)
            return fail(error, ynError(kYNErrorInvalidState, "The coordinator of " + bundleID_ + " is already " +
                                                                 (finished_ ? "finished" : "cancelled")));
        cancellation_.emplace(reason, client);
        now = !started_;
        if (now) started_ = true;  // nothing may start it any more
    }
    if (now) finish(std::nullopt, client);
    return true;
}

void YNAppInstallCoordinator::promiseCompleted() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_ || finished_) return;
        const std::shared_ptr<YNPromise> awaited =
            kind_ == Kind::RestoringDemoted ? std::shared_ptr<YNPromise>(userData_) : std::shared_ptr<YNPromise>(appAsset_);
        if (!awaited || !awaited->isComplete()) return;
        started_ = true;
    }
    startWork();
}

void YNAppInstallCoordinator::startWork() {
    auto self = shared_from_this();
    workQueue()->async([self] {
        std::shared_ptr<YNPlaceholder> placeholder;
        std::shared_ptr<YNPromisedTransferToPath> appAsset;
        PVInstallOptions options;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            placeholder = self->placeholder_;
            appAsset = self->appAsset_;
            if (self->options_) options = *self->options_;
            options.userInitiated = options.userInitiated || self->userInitiated_;
        }
        Error e;
        bool ok = true;
        if (self->kind_ == Kind::RestoringDemoted) {
            if (!placeholder)
                ok = fail(&e, ynError(kYNErrorNoPlaceholder, "No placeholder was promised for " + self->bundleID_));
            else
                ok = installPlaceholder(*placeholder, false, &e);
        } else {
            // A first install shows the placeholder until the app is in place (and keeps it when
            // the app cannot be installed).
            if (self->kind_ == Kind::Initiating && placeholder) ok = installPlaceholder(*placeholder, false, &e);
            if (ok) ok = installThroughProvisd(appAsset->path(), options.options(), &e);
        }
        self->finish(ok ? std::nullopt : std::optional<Error>(e), self->client_);
    });
}

void YNAppInstallCoordinator::finish(std::optional<Error> failure, int client) {
    std::weak_ptr<YNCoordinatorObserver> observer;
    std::optional<std::pair<Error, int>> cancellation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return;
        finished_ = true;
        observer = observer_;
        cancellation = cancellation_;
    }
    auto self = shared_from_this();
    {
        std::lock_guard<std::mutex> lock(coordinatorsMutex());
        auto it = coordinators().find(bundleID_);
        if (it != coordinators().end() && it->second == self) coordinators().erase(it);
    }
    observerQueue()->async([self, observer, failure, cancellation, client] {
        auto o = observer.lock();
        if (!o) return;
        if (cancellation)
            o->coordinatorCanceledWithReason(self, cancellation->first, cancellation->second);
        else if (failure)
            o->coordinatorCanceledWithReason(self, *failure, client);
        else
            o->coordinatorDidCompleteSuccessfully(self);
    });
}
