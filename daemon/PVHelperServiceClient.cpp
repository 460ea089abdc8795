#include "daemon/PVHelperServiceClient.h"

#include "installation/lib/PVLogging.h"
#include "installation/lib/ProvisiaHelperServiceProtocol.h"

using platform::Error;
using platform::Value;
namespace proto = ProvisiaHelperServiceProtocol;

std::unique_ptr<PVHelperServiceClient> PVHelperServiceClient::make() {
    auto connection = platform::tavel::ObjectConnection::createServiceConnection(proto::kServiceName);
    if (!connection) return nullptr;
    std::unique_ptr<PVHelperServiceClient> client(new PVHelperServiceClient());
    connection->setRemoteObjectInterface(proto::interface());
    connection->setInterruptionHandler([] {});
    connection->setInvalidationHandler([] {});
    connection->resume();
    client->tavelConnection_ = std::move(connection);
    return client;
}

void PVHelperServiceClient::_invalidateObject() {
    if (tavelConnection_) tavelConnection_->invalidate();
    tavelConnection_.reset();
}

std::optional<platform::tavel::Arguments> PVHelperServiceClient::call(const char* function, const char* selector,
                                                                       platform::tavel::Arguments arguments,
                                                                       Error* error) {
    if (!tavelConnection_) {
        // A client serves one call only.
        if (error)
            *error = Error(platform::tavel::kObjectErrorDomain, platform::tavel::kObjectErrorInvalid);
        return std::nullopt;
    }
    std::optional<Error> connectionError;
    std::optional<platform::tavel::Arguments> reply;
    auto proxy = tavelConnection_->synchronousRemoteObjectProxyWithErrorHandler([&](const Error& e) {
        PVLog(PVLogLevelError, function, "Failed to setup remote proxy");
        connectionError = e;
    });
    proxy->invoke(selector, std::move(arguments), [&](platform::tavel::Arguments r) { reply = std::move(r); });
    _invalidateObject();
    if (connectionError) {
        if (error) *error = *connectionError;
        return std::nullopt;
    }
    if (!reply) reply.emplace();
    return reply;
}

bool PVHelperServiceClient::statusCall(const char* function, const char* selector,
                                       platform::tavel::Arguments arguments, Error* error) {
    auto reply = call(function, selector, std::move(arguments), error);
    if (!reply) return false;
    if (!reply->empty() && (*reply)[0].isError()) {
        if (error) *error = *(*reply)[0].asError();
        return false;
    }
    return true;
}

std::optional<Value> PVHelperServiceClient::valueCall(const char* function, const char* selector,
                                                      platform::tavel::Arguments arguments, Error* error) {
    auto reply = call(function, selector, std::move(arguments), error);
    if (!reply) return std::nullopt;
    // The value counts only when the reply carries no error.
    if (reply->size() > 1 && (*reply)[1].isError()) {
        if (error) *error = *(*reply)[1].asError();
        return std::nullopt;
    }
    if (reply->empty() || (*reply)[0].isNull()) return std::nullopt;
    return (*reply)[0];
}

bool PVHelperServiceClient::migrateMobileContentWithError(Error* error) {
    return statusCall(__func__, proto::kMigrateMobileContent, {}, error);
}

bool PVHelperServiceClient::migrateSystemAppDataWithError(Error* error) {
    return statusCall(__func__, proto::kMigrateSystemAppData, {}, error);
}

bool PVHelperServiceClient::wipeStagingRootWithError(Error* error) {
    return statusCall(__func__, proto::kWipeStagingRoot, {}, error);
}

std::optional<platform::URL> PVHelperServiceClient::stageItemAtURL(const platform::URL& url, const Value& options,
                                                                   Error* error) {
    auto v = valueCall(__func__, proto::kStageItem, {Value(url), options}, error);
    if (!v) return std::nullopt;
    if (!v->asURL()) return std::nullopt;
    return *v->asURL();
}

bool PVHelperServiceClient::createSafeHarborWithIdentifier(const std::string& identifier, int64_t containerType,
                                                           const std::optional<platform::URL>& migrateDataFrom,
                                                           Error* error) {
    return statusCall(__func__, proto::kCreateSafeHarbor,
                      {Value(identifier), Value(containerType), migrateDataFrom ? Value(*migrateDataFrom) : Value()},
                      error);
}

std::optional<Value> PVHelperServiceClient::createAppSnapshotWithBundleID(const std::string& bundleID,
                                                                          const platform::URL& snapshotToURL,
                                                                          bool onlyV1AppIfPresent,
                                                                          bool placeholderOnly, Error* error) {
    return valueCall(__func__, proto::kCreateAppSnapshot,
                     {Value(bundleID), Value(snapshotToURL), Value(onlyV1AppIfPresent), Value(placeholderOnly)},
                     error);
}
