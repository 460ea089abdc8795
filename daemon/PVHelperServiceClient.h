#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"
#include "platform/tavel/ObjectConnection.h"

// provisd's only way to ProvisiaHelperService. One client serves one call: it opens its
// connection when made, waits for the single reply and invalidates the connection after.
// Errors are the helper's, unchanged, or the messaging layer's when the connection failed.
class PVHelperServiceClient {
  public:
    // Nothing when no connection could be made.
    static std::unique_ptr<PVHelperServiceClient> make();

    bool migrateMobileContentWithError(platform::Error* error);
    bool migrateSystemAppDataWithError(platform::Error* error);
    bool wipeStagingRootWithError(platform::Error* error);
    std::optional<platform::URL> stageItemAtURL(const platform::URL& url, const platform::Value& options,
                                                platform::Error* error);
    bool createSafeHarborWithIdentifier(const std::string& identifier, int64_t containerType,
                                        const std::optional<platform::URL>& migrateDataFrom,
                                        platform::Error* error);
    std::optional<platform::Value> createAppSnapshotWithBundleID(const std::string& bundleID,
                                                                 const platform::URL& snapshotToURL,
                                                                 bool onlyV1AppIfPresent, bool placeholderOnly,
                                                                 platform::Error* error);

    void _invalidateObject();
    const std::shared_ptr<platform::tavel::ObjectConnection>& tavelConnection() const { return tavelConnection_; }
    void setTavelConnection(std::shared_ptr<platform::tavel::ObjectConnection> c) { tavelConnection_ = std::move(c); }

  private:
    PVHelperServiceClient() = default;
    // Sends one message and waits; the reply's arguments, or nothing after a connection error
    // (which then is in `error`).
    std::optional<platform::tavel::Arguments> call(const char* function, const char* selector,
                                                   platform::tavel::Arguments arguments, platform::Error* error);
    bool statusCall(const char* function, const char* selector, platform::tavel::Arguments arguments,
                    platform::Error* error);
    std::optional<platform::Value> valueCall(const char* function, const char* selector,
                                             platform::tavel::Arguments arguments, platform::Error* error);

    std::shared_ptr<platform::tavel::ObjectConnection> tavelConnection_;
};
