#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "installation/client/PVInstallOptions.h"
#include "platform/objects/Error.h"
#include "platform/objects/URL.h"

// Install coordination: one coordinator per app identifier brings together what an install
// needs (the app's bytes as a promise, a placeholder to show meanwhile, install options) and
// carries it out through provisd, reporting the outcome to its observer on a thread of its
// own. Class operations uninstall an app, demote it to its placeholder and cancel the
// coordinator of an app. Every receipt's app records are registered with the application
// registry, as the registry's own installer would.
//
// What it does with provisd:
// - updating and initiating coordinators install the app from the path of their app asset
//   promise (a transfer-to-path promise) once that promise is complete; an initiating one first
//   installs its placeholder, so that a failed app install leaves the placeholder;
// - a restoring-demoted coordinator installs its placeholder once its user data promise (an
//   out-of-band promise: the data is still on the device) is complete;
// - a demotion installs the app's placeholder over it with "DowngradeToPlaceholder";
// - an uninstall is provisd's uninstall.
// Placeholders are those of the deletable built-in apps (the OS's placeholder directory); they
// are copied before provisd takes them over. There are no on-demand resources and no store
// downloads.

inline constexpr const char* kYNErrorDomain = "YNErrorDomain";
enum YNErrorCode : int {
    kYNErrorInvalidArgument = 1,
    kYNErrorInstallFailed = 2,
    kYNErrorOtherCoordinatorExists = 3,
    kYNErrorInvalidState = 4,
    kYNErrorNoPlaceholder = 5,
    kYNErrorCoordinatorNotFound = 6,
    kYNErrorNotSupported = 7,
};

class YNAppInstallCoordinator;

// What promises share: a name, the client that made it, completion or cancellation (each
// once).
class YNPromise {
  public:
    virtual ~YNPromise() = default;
    const std::string& name() const { return name_; }
    int client() const { return client_; }
    bool markComplete(platform::Error* error);
    bool cancelForReason(const platform::Error& reason, int client, platform::Error* error);
    bool isComplete() const;
    bool isCancelled() const;

  protected:
    YNPromise(std::string name, int client) : name_(std::move(name)), client_(client) {}

  private:
    friend class YNAppInstallCoordinator;
    // The coordinator that waits for this promise (set when the promise is given to it).
    void setWaiter(std::weak_ptr<YNAppInstallCoordinator> waiter);

    std::string name_;
    int client_;
    mutable std::mutex mutex_;
    bool complete_ = false, cancelled_ = false;
    std::weak_ptr<YNAppInstallCoordinator> waiter_;
};

// The app's bytes at a path of this device; provisd takes the item over when it installs it.
class YNPromisedTransferToPath : public YNPromise {
  public:
    // The path must be absolute and name an existing item.
    static std::shared_ptr<YNPromisedTransferToPath> create(const std::string& name, int client,
                                                            const platform::URL& path, uint64_t diskSpaceNeeded,
                                                            platform::Error* error);
    const platform::URL& path() const { return path_; }

  private:
    YNPromisedTransferToPath(std::string name, int client, platform::URL path)
        : YNPromise(std::move(name), client), path_(std::move(path)) {}
    platform::URL path_;
};

// Data that reaches its place by other means (here: it is still on the device).
class YNPromisedOutOfBandTransfer : public YNPromise {
  public:
    static std::shared_ptr<YNPromisedOutOfBandTransfer> create(const std::string& name, int client,
                                                               uint64_t diskSpaceNeeded, platform::Error* error);

  private:
    using YNPromise::YNPromise;
};

// The placeholder of a deletable built-in app, with the install type it is installed with.
class YNPlaceholder {
  public:
    // kYNErrorNoPlaceholder when this OS ships no placeholder for the identifier.
    static std::shared_ptr<YNPlaceholder> placeholderForRemovableSystemApp(const std::string& bundleID, int client,
                                                                           uint64_t installType,
                                                                           platform::Error* error);
    const std::string& bundleID() const { return bundleID_; }
    uint64_t installType() const { return installType_; }
    const platform::URL& bundleURL() const { return bundleURL_; }
    bool setConfigurationCompleteWithError(platform::Error* error);
    bool cancelForReason(const platform::Error& reason, int client, platform::Error* error);
    bool isConfigurationComplete() const;
    bool isCancelled() const;

  private:
    YNPlaceholder(std::string bundleID, uint64_t installType, platform::URL bundleURL)
        : bundleID_(std::move(bundleID)), installType_(installType), bundleURL_(std::move(bundleURL)) {}
    std::string bundleID_;
    uint64_t installType_;
    platform::URL bundleURL_;
    mutable std::mutex mutex_;
    bool complete_ = false, cancelled_ = false;
};

class YNCoordinatorObserver {
  public:
    virtual ~YNCoordinatorObserver() = default;
    virtual void coordinatorDidCompleteSuccessfully(const std::shared_ptr<YNAppInstallCoordinator>& coordinator) = 0;
    virtual void coordinatorCanceledWithReason(const std::shared_ptr<YNAppInstallCoordinator>& coordinator,
                                               const platform::Error& reason, int client) = 0;
};

class YNAppInstallCoordinator : public std::enable_shared_from_this<YNAppInstallCoordinator> {
  public:
    enum class Kind { Updating, Initiating, RestoringDemoted };

    // The coordinator of the app, made when there is none and `create` allows it. A coordinator
    // of another kind for the app is kYNErrorOtherCoordinatorExists; none (without `create`)
    // kYNErrorCoordinatorNotFound.
    static std::shared_ptr<YNAppInstallCoordinator> coordinatorForAppWithBundleID(Kind kind, const std::string& bundleID,
                                                                                  int client, bool create,
                                                                                  bool* created,
                                                                                  platform::Error* error);
    // Cancels the app's coordinator: kYNErrorCoordinatorNotFound when it has none.
    static bool cancelCoordinatorForAppWithBundleID(const std::string& bundleID, const platform::Error& reason,
                                                    int client, platform::Error* error);
    // Through provisd, synchronously.
    static bool uninstallAppWithBundleID(const std::string& bundleID, int client, platform::Error* error);
    // Reason 2 installs the placeholder with install type 8, any other with 7.
    static bool demoteAppToPlaceholderWithBundleID(const std::string& bundleID, uint64_t reason, int client,
                                                   platform::Error* error);
    // Tests: waits until every coordinator's work and every observer callback queued so far has
    // run.
    static void waitUntilIdle();

    Kind kind() const { return kind_; }
    const std::string& bundleID() const { return bundleID_; }
    int client() const { return client_; }

    void setObserver(std::weak_ptr<YNCoordinatorObserver> observer);
    void setIsUserInitiated(bool userInitiated);
    // This system has no on-demand resources: only an empty list is taken.
    bool setInitialODRAssetPromises(const std::vector<std::shared_ptr<YNPromise>>& promises, platform::Error* error);
    bool setPlaceholderPromise(std::shared_ptr<YNPlaceholder> placeholder, platform::Error* error);
    // Updating and initiating coordinators only.
    bool setAppAssetPromise(std::shared_ptr<YNPromisedTransferToPath> promise, platform::Error* error);
    // Restoring-demoted coordinators only.
    bool setUserDataPromise(std::shared_ptr<YNPromisedOutOfBandTransfer> promise, platform::Error* error);
    bool setInstallOptions(const PVInstallOptions& options, platform::Error* error);
    // Before its work started, the coordinator ends cancelled at once; once provisd works on
    // it, that work ends first (and may have installed the app), then the cancellation is
    // reported. Either way the observer hears of the cancellation, with this reason.
    bool cancelForReason(const platform::Error& reason, int client, platform::Error* error);

    YNAppInstallCoordinator(Kind kind, std::string bundleID, int client)
        : kind_(kind), bundleID_(std::move(bundleID)), client_(client) {}

  private:
    friend class YNPromise;
    void promiseCompleted();
    void promiseCancelled(const platform::Error& reason, int client);
    // Under mutex_: the coordinator no longer takes changes.
    bool checkOpen(platform::Error* error) const;
    void startWork();
    void finish(std::optional<platform::Error> failure, int client);

    const Kind kind_;
    const std::string bundleID_;
    const int client_;
    mutable std::mutex mutex_;
    std::weak_ptr<YNCoordinatorObserver> observer_;
    bool userInitiated_ = false;
    std::shared_ptr<YNPlaceholder> placeholder_;
    std::shared_ptr<YNPromisedTransferToPath> appAsset_;
    std::shared_ptr<YNPromisedOutOfBandTransfer> userData_;
    std::optional<PVInstallOptions> options_;
    bool started_ = false, finished_ = false;
    std::optional<std::pair<platform::Error, int>> cancellation_;
};
