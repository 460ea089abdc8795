#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"
#include "platform/tavel/ObjectConnection.h"

// The object that one accepted connection exports: the six operations of
// ProvisiaHelperServiceProtocol. Each operation replies exactly once, also after a caught
// exception. Work for another user runs on a thread of its own whose credentials are switched
// (the process keeps its identity).
class ProvisiaHelperService : public platform::tavel::ExportedObject {
  public:
    using Completion = std::function<void(std::optional<platform::Error> error)>;
    using URLCompletion =
        std::function<void(std::optional<platform::URL> url, std::optional<platform::Error> error)>;
    using DictionaryCompletion =
        std::function<void(std::optional<platform::Value> result, std::optional<platform::Error> error)>;

    void invoke(const std::string& selector, platform::tavel::Arguments arguments,
                platform::tavel::ReplyBlock reply) override;

    std::shared_ptr<platform::tavel::ObjectConnection> tavelConnection() const {
        return tavelConnection_.lock();
    }
    void setTavelConnection(const std::shared_ptr<platform::tavel::ObjectConnection>& c) {
        tavelConnection_ = c;
    }

    void migrateMobileContentWithCompletion(const Completion& completion);
    void migrateSystemAppDataWithCompletion(const Completion& completion);
    void wipeStagingRootWithCompletion(const Completion& completion);
    void stageItemAtURL(const std::optional<platform::URL>& url, const platform::Value& options,
                        const URLCompletion& completion);
    void createSafeHarborWithIdentifier(const std::string& identifier, int32_t containerType,
                                        const std::optional<platform::URL>& andMigrateDataFrom,
                                        const Completion& completion);
    void createAppSnapshotWithBundleID(const std::string& bundleID, const platform::URL& snapshotToURL,
                                       bool onlyV1AppIfPresent, bool placeholderOnly,
                                       const DictionaryCompletion& completion);

    // Runs `block` on a new thread as the user (with the user's group and groups) and returns
    // when it has ended; an error (code 108) only when the mechanism failed, and then the block
    // has not run. An exception the block throws comes out of this call.
    static std::optional<platform::Error> _asUser(uid_t uid, const std::function<void()>& block);
    // The mobile user's identifier, looked up once per process; nothing when there is none.
    static std::optional<uid_t> mobileUserIdentifier();

    bool _moveAndUpdateOwnershipFromURL(const platform::URL& from, const platform::URL& to,
                                        platform::Error* error);
    // Gives every entry of the tree (links themselves, not their targets) the user as owner and
    // group; returns the number of failures.
    uint64_t _changeOwnerTo(uid_t uid, const platform::URL& url);
    void _writeMigrationFileToDiskAtURL(const platform::URL& url);

  private:
    std::optional<platform::Error> runAsMobileUser(const std::function<void()>& block);

    std::weak_ptr<platform::tavel::ObjectConnection> tavelConnection_;
};

// The listener's delegate: admits only peers entitled to the service.
class ProvisiaHelperServiceDelegate {
  public:
    bool listenerShouldAcceptNewConnection(
        platform::tavel::ObjectListener& listener,
        const std::shared_ptr<platform::tavel::ObjectConnection>& connection);
};

// Start-up of the program: log migration and disk log, then the listener of the service,
// served for the life of the process. Returns only when the listener cannot be had.
int ProvisiaHelperServiceMain();
