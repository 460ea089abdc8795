#include "installation/client/PVInstallationClient.h"

#include <condition_variable>
#include <mutex>

using platform::Error;
using platform::Value;
namespace P = ProvisiaInstallerProtocol;

struct PVInstallationClient::State {
    std::mutex m;
    ProgressHandler progress;
    EnumerateHandler enumerate;
    uint64_t deliveryComplete = 0;
};

namespace {

Value errorValue(const std::optional<Error>& e) {
    return e ? Value(*e) : Value();
}

Value stringArray(const std::vector<std::string>& strings) {
    Value::Array a;
    for (const std::string& s : strings) a.emplace_back(s);
    return Value(std::move(a));
}

Error clientError(int64_t code, const std::string& text) {
    return Error::make(platform::tavel::kObjectErrorDomain, code, text);
}

}  // namespace

std::unique_ptr<PVInstallationClient> PVInstallationClient::connect(std::string* error) {
    auto connection = platform::tavel::ObjectConnection::createServiceConnection(P::kServiceName);
    if (!connection) {
        if (error) *error = std::string("cannot reach ") + P::kServiceName;
        return nullptr;
    }
    std::unique_ptr<PVInstallationClient> client(new PVInstallationClient);
    client->connection_ = connection;
    client->state_ = std::make_shared<State>();
    std::weak_ptr<State> weak = client->state_;
    auto delegate = std::make_shared<platform::tavel::MethodTable>();
    delegate->on(P::kReportProgress, [weak](platform::tavel::Arguments a, platform::tavel::ReplyBlock) {
        auto s = weak.lock();
        if (!s) return;
        ProgressHandler h;
        {
            std::lock_guard<std::mutex> lock(s->m);
            h = s->progress;
        }
        if (h) h(a.empty() ? Value() : a[0]);
    });
    delegate->on(P::kEnumerateAppDictionary, [weak](platform::tavel::Arguments a, platform::tavel::ReplyBlock) {
        auto s = weak.lock();
        if (!s) return;
        EnumerateHandler h;
        {
            std::lock_guard<std::mutex> lock(s->m);
            h = s->enumerate;
        }
        std::optional<Error> e;
        if (a.size() > 1 && a[1].asError()) e = *a[1].asError();
        if (h) h(a.empty() ? Value() : a[0], e);
    });
    delegate->on(P::kDelegateMessageDeliveryComplete, [weak](platform::tavel::Arguments, platform::tavel::ReplyBlock) {
        if (auto s = weak.lock()) {
            std::lock_guard<std::mutex> lock(s->m);
            ++s->deliveryComplete;
        }
    });
    connection->setExportedInterface(P::delegateInterface());
    connection->setExportedObject(delegate);
    connection->setRemoteObjectInterface(P::interface());
    connection->setInterruptionHandler([] {});
    connection->setInvalidationHandler([] {});
    connection->resume();
    return client;
}

PVInstallationClient::~PVInstallationClient() {
    if (connection_) connection_->invalidate();
}

void PVInstallationClient::setProgressHandler(ProgressHandler handler) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->progress = std::move(handler);
}

void PVInstallationClient::setEnumerateHandler(EnumerateHandler handler) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->enumerate = std::move(handler);
}

uint64_t PVInstallationClient::deliveryCompleteCount() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->deliveryComplete;
}

PVInstallationClient::Reply PVInstallationClient::call(std::string_view selector, platform::tavel::Arguments arguments) {
    const P::Operation* op = P::findOperation(selector);
    if (!op || op->argumentCount != arguments.size())
        return {Value(), clientError(platform::tavel::kObjectErrorReplyInvalid,
                                     "no such operation: " + std::string(selector))};
    if (op->replyCount == 0) {
        connection_->remoteObjectProxy()->invoke(op->selector, std::move(arguments));
        return {};
    }
    // The reply runs on the connection's queue, after the delegate messages sent before it.
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        Reply reply;
    };
    auto wait = std::make_shared<Wait>();
    auto finish = [wait](Reply r) {
        std::lock_guard<std::mutex> lock(wait->m);
        if (wait->done) return;
        wait->reply = std::move(r);
        wait->done = true;
        wait->cv.notify_all();
    };
    size_t replyCount = op->replyCount;
    auto proxy = connection_->remoteObjectProxyWithErrorHandler([finish](const Error& e) { finish({Value(), e}); });
    proxy->invoke(op->selector, std::move(arguments), [finish, replyCount](platform::tavel::Arguments r) {
        Reply reply;
        if (replyCount == 2 && !r.empty()) reply.result = r[0];
        const Value* e = r.size() >= replyCount ? &r[replyCount - 1] : nullptr;
        if (e && e->asError()) reply.error = *e->asError();
        finish(std::move(reply));
    });
    std::unique_lock<std::mutex> lock(wait->m);
    // A lost connection ends the wait through the proxy's error handler.
    wait->cv.wait(lock, [&] { return wait->done; });
    return wait->reply;
}

PVInstallationClient::Reply PVInstallationClient::installURL(const platform::URL& package, const Value& options) {
    return call(P::kInstall, {Value(package), options});
}
PVInstallationClient::Reply PVInstallationClient::uninstallIdentifiers(const std::vector<std::string>& ids,
                                                                       const Value& options) {
    return call(P::kUninstall, {stringArray(ids), options});
}
PVInstallationClient::Reply PVInstallationClient::lookupUninstalled(const Value& options) {
    return call(P::kLookupUninstalled, {options});
}
PVInstallationClient::Reply PVInstallationClient::clearUninstalledIdentifiers(const std::vector<std::string>& ids,
                                                                              const Value& options) {
    return call(P::kClearUninstalled, {stringArray(ids), options});
}
PVInstallationClient::Reply PVInstallationClient::lookupSystemAppState(const Value& options) {
    return call(P::kLookupSystemAppState, {options});
}
PVInstallationClient::Reply PVInstallationClient::updateSystemAppState(const std::string& identifier, int32_t state) {
    return call(P::kUpdateSystemAppState, {Value(identifier), Value(int64_t(state))});
}
PVInstallationClient::Reply PVInstallationClient::fetchInstalledDeveloperApps(const std::string& mountPath) {
    return call(P::kFetchInstalledDeveloperApps, {Value(mountPath)});
}
PVInstallationClient::Reply PVInstallationClient::fetchInstalledApps(const Value& options) {
    return call(P::kFetchInstalledApps, {options});
}
PVInstallationClient::Reply PVInstallationClient::enumerateInstalledApps(const Value& options) {
    return call(P::kEnumerateInstalledApps, {options});
}
PVInstallationClient::Reply PVInstallationClient::fetchDiskUsage(const std::vector<std::string>& ids,
                                                                 const Value& options) {
    return call(P::kFetchDiskUsage, {stringArray(ids), options});
}
PVInstallationClient::Reply PVInstallationClient::processRestoredContainer(const std::string& identifier,
                                                                           int32_t contentClass, const Value& options) {
    return call(P::kProcessRestoredContainer, {Value(identifier), Value(int64_t(contentClass)), options});
}
PVInstallationClient::Reply PVInstallationClient::registerSafeHarbor(const std::string& path,
                                                                     const std::string& identifier,
                                                                     int32_t contentClass, const Value& options) {
    return call(P::kRegisterSafeHarbor, {Value(path), Value(identifier), Value(int64_t(contentClass)), options});
}
PVInstallationClient::Reply PVInstallationClient::removeSafeHarbor(const std::string& identifier, int32_t contentClass,
                                                                   const Value& options) {
    return call(P::kRemoveSafeHarbor, {Value(identifier), Value(int64_t(contentClass)), options});
}
PVInstallationClient::Reply PVInstallationClient::listSafeHarbors(int32_t contentClass, const Value& options) {
    return call(P::kListSafeHarbors, {Value(int64_t(contentClass)), options});
}
PVInstallationClient::Reply PVInstallationClient::checkCapabilities(const Value& capabilities, const Value& options) {
    return call(P::kCheckCapabilities, {capabilities, options});
}
PVInstallationClient::Reply PVInstallationClient::updateJubrelMetadata(const std::string& identifier,
                                                                       const std::string& plistData,
                                                                       const Value& options) {
    return call(P::kUpdateJubrelMetadata, {Value(identifier), options, Value::data(plistData)});
}
PVInstallationClient::Reply PVInstallationClient::updateAppDataProtection(const Value& options) {
    return call(P::kUpdateAppDataProtection, {options});
}
PVInstallationClient::Reply PVInstallationClient::updatePlaceholderMetadata(
    const std::string& identifier, uint64_t installType, uint64_t failureReason,
    const std::optional<Error>& underlyingError, uint64_t failureSource) {
    return call(P::kUpdatePlaceholderMetadata, {Value(identifier), Value(installType), Value(failureReason),
                                                errorValue(underlyingError), Value(failureSource)});
}
PVInstallationClient::Reply PVInstallationClient::getAppMetadata(const std::string& identifier) {
    return call(P::kGetAppMetadata, {Value(identifier)});
}
PVInstallationClient::Reply PVInstallationClient::snapshotZJApp(const std::string& companionIdentifier,
                                                                const platform::URL& destination,
                                                                const Value& options) {
    return call(P::kSnapshotZJApp, {Value(companionIdentifier), Value(destination), options});
}
void PVInstallationClient::dieForTesting() {
    call(P::kDieForTesting, {});
}

namespace {

template <typename F>
std::optional<PVInstallationClient::Reply> once(platform::Error* error, F f) {
    std::string why;
    auto client = PVInstallationClient::connect(&why);
    if (!client) {
        if (error) *error = clientError(platform::tavel::kObjectErrorInvalid, why);
        return std::nullopt;
    }
    PVInstallationClient::Reply r = f(*client);
    if (r.error && error) *error = *r.error;
    return r;
}

}  // namespace

std::optional<Value> ProvisiaLookupSystemAppState(const Value& options, platform::Error* error) {
    auto r = once(error, [&](PVInstallationClient& c) { return c.lookupSystemAppState(options); });
    if (!r || r->error) return std::nullopt;
    return r->result;
}

bool ProvisiaUpdateSystemAppState(const std::string& identifier, int32_t state, platform::Error* error) {
    auto r = once(error, [&](PVInstallationClient& c) { return c.updateSystemAppState(identifier, state); });
    return r && !r->error;
}

bool ProvisiaUpdateContainerDataProtectionForMigratorOnly(const Value& options, platform::Error* error) {
    auto r = once(error, [&](PVInstallationClient& c) { return c.updateAppDataProtection(options); });
    return r && !r->error;
}
