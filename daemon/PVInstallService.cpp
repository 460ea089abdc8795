#include "daemon/PVInstallService.h"

#include <stdlib.h>

#include <exception>
#include <mutex>

#include "daemon/PVClientPaths.h"
#include "daemon/PVDeveloperDiskImageTracker.h"
#include "daemon/PVDiskUsageGatherer.h"
#include "daemon/PVInstalledEntryCache.h"
#include "daemon/PVInstaller.h"
#include "daemon/PVOrrivaneDatabaseGatherer.h"
#include "daemon/PVSafeHarborManager.h"
#include "daemon/PVSystemAppState.h"
#include "daemon/PVTockitAppSnapshot.h"
#include "daemon/PVUninstalledAppList.h"
#include "daemon/PVUninstaller.h"
#include "installation/lib/PVBundleMetadata.h"
#include "installation/lib/PVCapabilitiesManager.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVContainerProtection.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "platform/containers/ContainerManager.h"
#include "platform/files/FileIdentity.h"
#include "platform/launch/Launch.h"
#include "platform/queue/Queue.h"
#include "platform/queue/Semaphore.h"

using platform::Error;
using platform::Value;
namespace P = ProvisiaInstallerProtocol;

namespace {

// At most nSimultaneousInstallations installations at a time, process-wide.
platform::queue::Semaphore& installSemaphore() {
    static platform::queue::Semaphore* s = new platform::queue::Semaphore(
        size_t(std::max<int32_t>(1, PVGlobalConfiguration::sharedInstance().nSimultaneousInstallations())));
    return *s;
}

std::string& exitAtInstallStep() {
    static std::string* step = new std::string;
    return *step;
}

Value errorValue(const std::optional<Error>& e) {
    return e ? Value(*e) : Value();
}

Error argumentError(const char* text, const char* legacy = nullptr) {
    if (legacy) return PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, PVLegacy(legacy), "%s", text);
    return PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr, "%s", text);
}

// A plain error of the domain, without the builders' function name and line.
Error plainError(int64_t code, const char* legacy) {
    return Error(PVInstallerErrorDomain, code, Value::Dictionary{{"LegacyErrorString", Value(legacy)}});
}

Error exceptionError(const std::exception& ex) {
    Value what(ex.what()), stack("");
    Error e = PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr, "Got exception: %@ : %@", &what, &stack);
    if (PVGlobalConfiguration::sharedInstance().isInternalImageType()) PVCrashOnException(ex);
    return e;
}

bool isOptions(const Value& v) {
    return v.isNull() || v.isDictionary();
}
// A string that can name an app: it never carries path syntax or control characters.
bool isIdentifier(const Value& v) {
    return v.asString() && platform::containers::isValidIdentifier(*v.asString());
}
bool isContentClass(const Value& v) {
    std::optional<int64_t> n = v.asInt();
    return n && uint64_t(*n - 1) < 13;
}
std::vector<std::string> strings(const Value& v) {
    std::vector<std::string> out;
    if (const Value::Array* a = v.asArray())
        for (const Value& s : *a)
            if (s.asString()) out.push_back(*s.asString());
    return out;
}
Value optionsOrEmpty(const Value& v) {
    return v.isNull() ? Value(Value::Dictionary{}) : v;
}
uid_t callerUid(const std::shared_ptr<PVClientConnection>& client) {
    auto c = client->tavelConnection();
    // Without a connection nobody is asking: refuse like an unknown owner would be.
    return c ? c->effectiveUserIdentifier() : uid_t(-1);
}

constexpr const char* kOptionsText = "Options provided was not a dictionary";
constexpr const char* kOptionsParameterText = "Options parameter was not a dictionary";
constexpr const char* kIdentifiersText = "Identifers provided was not an array of strings";
constexpr const char* kIdentifierText = "Identifier parameter was not a string";
constexpr const char* kTypeText = "Container type parameter did not correspond to a defined container content class.";

// A string that cannot name an app is refused for what it is, not as a wrong type.
Error invalidIdentifier(const Value& v) {
    return PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, PVLegacy("MissingApplicationIdentifier"),
                               "Identifier \"%@\" is not a valid app identifier (empty, longer than 255 bytes, or with "
                               "\"/\", \"..\" or a control character)",
                               &v);
}
std::optional<Error> identifiersRefusal(const Value& v) {
    const Value::Array* a = v.asArray();
    if (!a || !PVArrayContainsOnlyClass(*a, Value::Kind::String))
        return argumentError(kIdentifiersText, "MissingApplicationIdentifier");
    for (const Value& s : *a)
        if (!isIdentifier(s)) return invalidIdentifier(s);
    return std::nullopt;
}
std::optional<Error> identifierRefusal(const Value& v) {
    if (!v.asString()) return argumentError(kIdentifierText);
    if (!isIdentifier(v)) return invalidIdentifier(v);
    return std::nullopt;
}

// Capabilities are short names, a few a bundle. The list is open to every client and its names
// are echoed back, so a list past these bounds is refused before any of it is copied.
constexpr size_t kMaxCapabilities = 256;
constexpr size_t kMaxCapabilityNameLength = 256;

std::optional<Error> capabilitiesRefusal(const Value& requirements) {
    size_t count = 0;
    bool tooLong = false;
    if (const Value::Array* names = requirements.asArray()) {
        count = names->size();
        for (const Value& n : *names)
            if (const std::string* s = n.asString()) tooLong |= s->size() > kMaxCapabilityNameLength;
    } else if (const Value::Dictionary* d = requirements.asDictionary()) {
        count = d->size();
        for (const auto& [k, v] : *d) tooLong |= k.size() > kMaxCapabilityNameLength;
    }
    if (count > kMaxCapabilities) return argumentError("capabilities parameter has more than 256 capabilities");
    if (tooLong) return argumentError("capabilities parameter has a capability name longer than 256 bytes");
    return std::nullopt;
}

}  // namespace

void PVInstallService::setExitAtInstallStepForTesting(std::string step) {
    exitAtInstallStep() = std::move(step);
}

bool PVInstallService::listenerShouldAcceptNewConnection(
    platform::tavel::ObjectListener&, const std::shared_ptr<platform::tavel::ObjectConnection>& connection) {
    // No check of the peer here: every operation checks the caller's entitlement itself.
    connection->setExportedInterface(P::interface());
    auto client = std::make_shared<PVClientConnection>();
    connection->setExportedObject(std::make_shared<PVClientConnectionObject>(client));
    connection->setRemoteObjectInterface(P::delegateInterface());
    client->setTavelConnection(connection);
    connection->setInterruptionHandler([] {});
    connection->setInvalidationHandler([] {});
    connection->resume();
    return true;
}

void PVClientConnectionObject::Responder::operator()(Value result, std::optional<Error> error) const {
    if (!reply_) return;
    auto reply = reply_;
    size_t count = op_->replyCount;
    auto send = [reply, count, result = std::move(result), error = std::move(error)] {
        if (count == 2)
            reply({result, errorValue(error)});
        else
            reply({errorValue(error)});
    };
    if (op_->afterMessages)
        client_->deliverAfterMessages(std::move(send));
    else
        send();
}

void PVClientConnectionObject::invoke(const std::string& selector, Arguments arguments,
                                      platform::tavel::ReplyBlock reply) {
    // The interface admits only its own selectors with their argument counts.
    const P::Operation* op = P::findOperation(selector);
    if (!op || op->argumentCount != arguments.size()) {
        if (reply)
            reply({Value(), Value(PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr, "Invalid arguments"))});
        return;
    }
    if (op->selector == std::string_view(P::kInstall)) installSemaphore();
    Responder respond(op, client_, std::move(reply));
    if (*op->spi) {
        if (auto refusal = client_->validateEntitlement(op->spi)) {
            // The test exit has no reply: a refusal does nothing more.
            if (op->replyCount > 0) respond.fail(*refusal);
            return;
        }
    }
    using Handler = void (PVClientConnectionObject::*)(const Arguments&, const Responder&);
    static const std::map<std::string_view, Handler> handlers{
        {P::kInstall, &PVClientConnectionObject::install},
        {P::kUninstall, &PVClientConnectionObject::uninstall},
        {P::kLookupUninstalled, &PVClientConnectionObject::lookupUninstalled},
        {P::kClearUninstalled, &PVClientConnectionObject::clearUninstalled},
        {P::kLookupSystemAppState, &PVClientConnectionObject::lookupSystemAppState},
        {P::kUpdateSystemAppState, &PVClientConnectionObject::updateSystemAppState},
        {P::kFetchInstalledDeveloperApps, &PVClientConnectionObject::fetchInstalledDeveloperApps},
        {P::kFetchInstalledApps, &PVClientConnectionObject::fetchInstalledApps},
        {P::kEnumerateInstalledApps, &PVClientConnectionObject::enumerateInstalledApps},
        {P::kFetchDiskUsage, &PVClientConnectionObject::fetchDiskUsage},
        {P::kProcessRestoredContainer, &PVClientConnectionObject::processRestoredContainer},
        {P::kRegisterSafeHarbor, &PVClientConnectionObject::registerSafeHarbor},
        {P::kRemoveSafeHarbor, &PVClientConnectionObject::removeSafeHarbor},
        {P::kListSafeHarbors, &PVClientConnectionObject::listSafeHarbors},
        {P::kCheckCapabilities, &PVClientConnectionObject::checkCapabilities},
        {P::kUpdateJubrelMetadata, &PVClientConnectionObject::updateJubrelMetadata},
        {P::kUpdateAppDataProtection, &PVClientConnectionObject::updateAppDataProtection},
        {P::kUpdatePlaceholderMetadata, &PVClientConnectionObject::updatePlaceholderMetadata},
        {P::kGetAppMetadata, &PVClientConnectionObject::getAppMetadata},
        {P::kSnapshotZJApp, &PVClientConnectionObject::snapshotZJApp},
    };
    if (op->replyCount == 0) return dieForTesting();
    // Any call but a listing may change installed bundles or their containers.
    std::optional<PVInstalledEntryCache::Invalidation> changing;
    if (op->selector != std::string_view(P::kFetchInstalledApps) &&
        op->selector != std::string_view(P::kEnumerateInstalledApps))
        changing.emplace();
    try {
        (this->*handlers.at(op->selector))(arguments, respond);
    } catch (const std::exception& ex) {
        respond.fail(exceptionError(ex));
    }
}

void PVClientConnectionObject::install(const Arguments& a, const Responder& respond) {
    const Value& url = a[0];
    const Value& options = a[1];
    if (!isOptions(options)) return respond.fail(argumentError(kOptionsText, "APIInternalError"));
    for (auto [option, entitlement] : {std::pair{"VerifyForMigrator", "InstallForDataMigrator"},
                                       std::pair{"AllowInstallLocalProvisioned", "InstallLocalProvisioned"},
                                       std::pair{"SkipBlacklist", "InstallForDataMigrator"}}) {
        const Value* v = options.get(option);
        if (v && !v->isNull())
            if (auto refusal = client_->validateEntitlement(entitlement)) return respond.fail(*refusal);
    }
    const Value* type = options.get("PackageType");
    if (type && type->asString() && *type->asString() == "CarrierBundle")
        return respond.fail(PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr,
                                                "Installation of carrier bundles is now handled directly through "
                                                "Fonix."));
    if (!url.asURL() || !url.asURL()->isFileURL())
        return respond.fail(argumentError("URL provided to install was not a URL or was nil", "MissingPackagePath"));
    // The helper takes the package over with its own rights: only what the caller owns, named
    // by its canonical path.
    const std::string packagePath = url.asURL()->path();
    if (auto why = PVClientPaths::checkExistingItem(packagePath, callerUid(client_))) {
        Value p(packagePath), w(*why);
        return respond.fail(PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, PVLegacy("MissingPackagePath"),
                                                "Package path %@ was refused: %@", &p, &w));
    }
    platform::queue::QoS qos = platform::queue::QoS::Utility;
    if (!PVGlobalConfiguration::sharedInstance().lowerInstallPriority() ||
        PVBooleanValue(options.get("IsUserInitiated"), false)) {
        PVLOG_NOTICE("Running installation as QOS_CLASS_USER_INITIATED");
        qos = platform::queue::QoS::UserInitiated;
    }
    auto& semaphore = installSemaphore();
    // Still on the connection's queue: the connection serves nothing else while it waits.
    semaphore.wait();
    platform::URL package = *url.asURL();
    Value opts = optionsOrEmpty(options);
    auto client = client_;
    auto transaction = platform::launch::Transaction::begin("com.zelko.provisd.install");
    platform::queue::Queue::global(qos)->async([client, package, opts, respond, transaction, &semaphore] {
        const Value* t = opts.get("PackageType");
        std::string packageType = t && t->asString() ? *t->asString() : "Customer";
        const Value* installType = opts.get("WZInstallType");
        Value p(package.path()), pt(packageType), it(installType && installType->isNumber() ? *installType : Value()),
            cn(client->clientName());
        PVLOG_NOTICE("Install of \"%@\" type %@ (install type %@) requested by %@", &p, &pt, &it, &cn);
        Value receipt;
        std::optional<Error> e;
        try {
            auto installer = PVInstaller::installerForURL(package, opts, client);
            if (installer && !exitAtInstallStep().empty())
                installer->setFailurePointForTesting([step = exitAtInstallStep()](const std::string& at) {
                    if (at == step) _exit(9);
                    return false;
                });
            Error ie;
            if (!installer) {
                e = PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, PVLegacy("APIInternalError"),
                                        "Failed to create installer for %@", &p);
            } else if (installer->performInstallationWithError(&ie)) {
                receipt = installer->receipt();
                if (receipt.isNull())
                    e = PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, PVLegacy("APIInternalError"),
                                            "Failed to get receipt after installing %@", &p);
                else
                    PVLOG_DEBUG("Returning dictionary %@", &receipt);
            } else {
                e = ie;
            }
        } catch (const std::exception& ex) {
            e = exceptionError(ex);
        }
        respond(receipt, e);
        semaphore.signal();
    });
}

void PVClientConnectionObject::uninstall(const Arguments& a, const Responder& respond) {
    if (auto why = identifiersRefusal(a[0])) return respond.fail(*why);
    if (!isOptions(a[1])) return respond.fail(argumentError(kOptionsText, "APIInternalError"));
    Value cn(client_->clientName());
    if (a[0].asArray()->size() == 1)
        PVLOG_NOTICE("Uninstall requested by %@ for identifier %@ with options: %@", &cn, &(*a[0].asArray())[0], &a[1]);
    else
        PVLOG_NOTICE("Uninstall requested by %@ for identifiers %@ with options: %@", &cn, &a[0], &a[1]);
    Value receipt;
    std::optional<Error> failure;
    try {
        auto uninstaller = PVUninstaller::uninstallerForIdentifiers(strings(a[0]), optionsOrEmpty(a[1]), client_);
        Error e;
        if (!uninstaller) {
            failure = PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, PVLegacy("APIInternalError"),
                                          "Failed to create uninstaller for %@", &a[0]);
        } else if (!uninstaller->performUninstallationWithError(&e)) {
            failure = e;
        } else {
            receipt = uninstaller->receipt();
            if (receipt.isNull())
                failure = PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, PVLegacy("APIInternalError"),
                                              "Failed to get receipt after uninstalling %@", &a[0]);
        }
    } catch (const std::exception& ex) {
        failure = exceptionError(ex);
    }
    respond(receipt, failure);
}

void PVClientConnectionObject::lookupUninstalled(const Arguments& a, const Responder& respond) {
    if (!isOptions(a[0])) return respond.fail(argumentError(kOptionsText, "APIInternalError"));
    Value cn(client_->clientName());
    PVLOG_NOTICE("Lookup uninstalled requested by %@ with options %@", &cn, &a[0]);
    respond(Value(PVUninstalledAppList::sharedList().uninstalledDictionary()), std::nullopt);
}

void PVClientConnectionObject::clearUninstalled(const Arguments& a, const Responder& respond) {
    if (!isOptions(a[1])) return respond.fail(argumentError(kOptionsText, "APIInternalError"));
    if (auto why = identifiersRefusal(a[0])) return respond.fail(*why);
    Value cn(client_->clientName());
    PVLOG_NOTICE("Clear uninstalled identifiers requested by %@ with options %@ : %@", &cn, &a[1], &a[0]);
    PVUninstalledAppList::sharedList().removeIdentifiers(strings(a[0]));
    respond.done();
}

void PVClientConnectionObject::lookupSystemAppState(const Arguments& a, const Responder& respond) {
    if (!isOptions(a[0])) return respond.fail(argumentError(kOptionsText, "APIInternalError"));
    Value cn(client_->clientName());
    PVLOG_NOTICE("Lookup system app state requested by %@ with options %@", &cn, &a[0]);
    auto state = PVSystemAppState::sharedList().systemAppStateDictionaryRestoringBackedUpState(
        PVBooleanValue(a[0].get("RestoreBackupAppState"), false));
    if (!state) {
        PVLOG_ERROR("Lookup failed");
        return respond.fail(plainError(1, "LookupFailed"));
    }
    respond(Value(std::move(*state)), std::nullopt);
}

void PVClientConnectionObject::updateSystemAppState(const Arguments& a, const Responder& respond) {
    if (!isIdentifier(a[0])) return respond.fail(argumentError("bundleID parameter was not a string"));
    std::optional<int64_t> state = a[1].asInt();
    uint64_t value = state ? uint64_t(uint32_t(int32_t(*state))) : UINT64_MAX;
    if (!state || *state < INT32_MIN || *state > INT32_MAX || value >= 5)
        return respond.fail(PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr,
                                                "Unknown value for appState key : %lu", (unsigned long)value));
    Value cn(client_->clientName());
    PVLOG_NOTICE("Update system app state for %@ to %lu (requested by %@)", &a[0], (unsigned long)value, &cn);
    if (value == 0)
        PVSystemAppState::sharedList().removeIdentifiers({*a[0].asString()});
    else
        PVSystemAppState::sharedList().addIdentifier(*a[0].asString(), uint32_t(value));
    respond.done();
}

void PVClientConnectionObject::fetchInstalledDeveloperApps(const Arguments& a, const Responder& respond) {
    if (!a[0].asString()) return respond.fail(argumentError("mountPath parameter was not a string"));
    // Only an attached disk image's mount point is scanned (its apps get data containers).
    std::optional<std::string> mount;
    if (char* real = realpath(a[0].asString()->c_str(), nullptr)) {
        std::string r(real);
        free(real);
        for (const std::string& m : PVGlobalConfiguration::sharedInstance().diskImageMountPoints())
            if (char* mr = realpath(m.c_str(), nullptr)) {
                if (r == mr) mount = r;
                free(mr);
            }
    }
    if (!mount) {
        Value p(*a[0].asString());
        return respond.fail(PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr,
                                                "Mount path %@ is not a disk image mount point", &p));
    }
    auto result = PVDeveloperDiskImageTracker::sharedTracker().scanDirectory(
        platform::URL::fileURL(*mount + (*mount == "/" ? "" : "/") + "Applications", true));
    if (!result)
        return respond.fail(PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, PVLegacy("APIInternalError"),
                                                "Failed to get result dictionary"));
    respond(std::move(*result), std::nullopt);
}

namespace {

void invalidateCodeSigningCacheIfAsked(const Value& options) {
    if (!PVBooleanValue(options.get("UserRequestedAppDBRebuild"), false)) return;
    PVInstalledEntryCache::shared().invalidateAll();
    Error e;
    if (!platform::containers::ContainerManager::shared().invalidateAllCodeSigningInfo(&e))
        PVLOG_ERROR("Failed to invalidate the code signing cache: %lld", (long long)e.code());
}

}  // namespace

namespace {

// The receipt last written to LastOrrivaneMap.plist and the file it made: a fetch whose receipt
// is the same, while that file is still in place unchanged, does not serialize and rewrite it.
struct LastMapWrite {
    std::mutex lock;
    std::string path;
    platform::files::FileIdentity id;
    Value receipt;
};

LastMapWrite& lastMapWrite() {
    static LastMapWrite* last = new LastMapWrite;
    return *last;
}

void writeLastOrrivaneMap(const Value& receipt) {
    platform::URL map =
        PVGlobalConfiguration::sharedInstance().dataDirectory().appendingPathComponent("LastOrrivaneMap.plist");
    const std::string path = map.path();
    LastMapWrite& last = lastMapWrite();
    std::lock_guard<std::mutex> g(last.lock);
    if (last.path == path && last.id.exists && platform::files::fileIdentity(path) == last.id &&
        last.receipt == receipt)
        return;
    last.path.clear();
    Error we;
    if (!PV_writeToURL(receipt, map, PVPropertyListFormat::XML, PVWriteAtomic, &we)) {
        Value d(PVErrorDescription(we));
        PVLOG_ERROR("Failed to write LastOrrivaneMap.plist: %@", &d);
        return;
    }
    last.id = platform::files::fileIdentity(path);
    last.receipt = receipt;
    last.path = path;
}

}  // namespace

void PVClientConnectionObject::fetchInstalledApps(const Arguments& a, const Responder& respond) {
    if (!isOptions(a[0])) return respond.fail(argumentError(kOptionsText, "APIInternalError"));
    Value cn(client_->clientName());
    PVLOG_NOTICE("Fetch installed apps requested by %@ with options %@", &cn, &a[0]);
    invalidateCodeSigningCacheIfAsked(a[0]);
    Value receipt;
    std::optional<Error> failure;
    try {
        PVOrrivaneDatabaseGatherer gatherer;
        Error e;
        if (!gatherer.performGatherWithError(&e)) {
            failure = e;
        } else if (auto r = gatherer.receipt()) {
            receipt = std::move(*r);
            PVDeveloperDiskImageTracker::sharedTracker().recordLastWZDict(receipt);
            writeLastOrrivaneMap(receipt);
        } else {
            failure = PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, PVLegacy("APIInternalError"),
                                          "Failed to get result dictionary");
        }
    } catch (const std::exception& ex) {
        failure = exceptionError(ex);
    }
    if (failure) return respond.fail(*failure);
    respond(std::move(receipt), std::nullopt);
}

void PVClientConnectionObject::enumerateInstalledApps(const Arguments& a, const Responder& respond) {
    Error ignored;
    PVFileManager::defaultManager().removeItemAtURL(
        PVGlobalConfiguration::sharedInstance().dataDirectory().appendingPathComponent("LastOrrivaneMap.plist"),
        &ignored);
    if (!isOptions(a[0])) return respond.fail(argumentError(kOptionsText, "APIInternalError"));
    Value cn(client_->clientName());
    PVLOG_NOTICE("Enumerate installed apps requested by %@ with options %@", &cn, &a[0]);
    invalidateCodeSigningCacheIfAsked(a[0]);
    std::optional<Error> failure;
    try {
        Value::Dictionary diskImageApps;
        auto connection = client_->tavelConnection();
        auto proxy = connection ? connection->remoteObjectProxyWithErrorHandler([](const Error& e) {
            Value d(PVErrorDescription(e));
            PVLOG_ERROR("Failed to call enumerator callback: %@", &d);
        })
                                : nullptr;
        PVOrrivaneDatabaseGatherer gatherer;
        Error e;
        bool ok = gatherer.performGatherWithEnumerator(
            [&](const Value& entry, const std::optional<Error>& error) {
                if (PVBooleanValue(entry.get("IsOnMountedDiskImage"), false)) {
                    const Value* id = entry.get("QMBundleIdentifier");
                    const Value* path = entry.get("Path");
                    if (id && id->asString() && path) diskImageApps[*id->asString()] = *path;
                }
                if (proxy) proxy->invoke(P::kEnumerateAppDictionary, {entry, errorValue(error)});
            },
            &e);
        if (ok)
            PVDeveloperDiskImageTracker::sharedTracker().recordLastWZDiskImageAppPathMap(Value(std::move(diskImageApps)));
        else
            failure = e;
    } catch (const std::exception& ex) {
        failure = exceptionError(ex);
    }
    if (failure) return respond.fail(*failure);
    PVLOG_NOTICE("Enumerate installed apps complete for %@ with options %@", &cn, &a[0]);
    respond.done();
}

void PVClientConnectionObject::fetchDiskUsage(const Arguments& a, const Responder& respond) {
    if (auto why = identifiersRefusal(a[0])) return respond.fail(*why);
    if (!isOptions(a[1])) return respond.fail(argumentError(kOptionsText, "APIInternalError"));
    Value cn(client_->clientName());
    PVLOG_DEBUG("Fetch disk usage requested by %@ with options %@ for identifiers %@", &cn, &a[1], &a[0]);
    PVDiskUsageGatherer gatherer(a[0], a[1]);
    Error e;
    auto usage = gatherer.gatherUsageInfoWithError(&e);
    if (!usage) return respond.fail(e);
    respond(std::move(*usage), std::nullopt);
}

void PVClientConnectionObject::processRestoredContainer(const Arguments& a, const Responder& respond) {
    if (auto why = identifierRefusal(a[0])) return respond.fail(*why);
    if (!isContentClass(a[1])) return respond.fail(argumentError(kTypeText));
    if (!isOptions(a[2])) return respond.fail(argumentError(kOptionsParameterText));
    Value cn(client_->clientName());
    long type = long(*a[1].asInt());
    PVLOG_NOTICE("Process restored container requested by client %@ for identifier %@ of type %ld with options %@",
                 &cn, &a[0], type, &a[2]);
    Error e;
    if (!PVContainerRestoration::processRestoredContainerWithIdentifier(*a[0].asString(), uint64_t(type), &a[2],
                                                                        client_->clientName(), &e)) {
        Value d(PVErrorDescription(e));
        PVLOG_ERROR("Process Restored Container failed: %@", &d);
        return respond.fail(e);
    }
    respond.done();
}

void PVClientConnectionObject::registerSafeHarbor(const Arguments& a, const Responder& respond) {
    if (!a[0].asString()) return respond.fail(argumentError("Path parameter was not a string"));
    if (auto why = identifierRefusal(a[1])) return respond.fail(*why);
    if (!isContentClass(a[2])) return respond.fail(argumentError(kTypeText));
    if (!isOptions(a[3])) return respond.fail(argumentError(kOptionsParameterText));
    // The helper moves what the path names into the harbor as the mobile user: only a
    // canonical path to the caller's own item, never one inside the store or the daemon's
    // directories.
    const std::string& path = *a[0].asString();
    std::optional<std::string> why = PVClientPaths::checkExistingItem(path, callerUid(client_));
    if (!why && PVClientPaths::isInsideProtectedDirectory(path)) why = "inside a protected directory";
    if (why) {
        Value p(path), w(*why);
        return respond.fail(PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr,
                                                "Safe harbor path %@ was refused: %@", &p, &w));
    }
    Value cn(client_->clientName());
    long type = long(*a[2].asInt());
    PVLOG_NOTICE("Register safe harbor requested by client %@ for path %@, identifier %@ of type %ld, with options %@",
                 &cn, &a[0], &a[1], type, &a[3]);
    Error e;
    if (!PVSafeHarborManager::defaultManager().registerSafeHarborAtURL(platform::URL::fileURL(path), a[3],
                                                                       *a[1].asString(), type, &e)) {
        Value d(PVErrorDescription(e));
        PVLOG_ERROR("Register Safe Harbor failed: %@", &d);
        return respond.fail(e);
    }
    respond.done();
}

void PVClientConnectionObject::removeSafeHarbor(const Arguments& a, const Responder& respond) {
    if (auto why = identifierRefusal(a[0])) return respond.fail(*why);
    if (!isContentClass(a[1])) return respond.fail(argumentError(kTypeText));
    if (!isOptions(a[2])) return respond.fail(argumentError(kOptionsParameterText));
    Value cn(client_->clientName());
    long type = long(*a[1].asInt());
    PVLOG_NOTICE("Remove safe harbor requested by client %@ for identifier %@ of type %ld with options %@", &cn, &a[0],
                 type, &a[2]);
    Error e;
    if (!PVSafeHarborManager::defaultManager().removeSafeHarborWithIdentifier(*a[0].asString(), type, a[2], &e)) {
        Value d(PVErrorDescription(e));
        PVLOG_ERROR("Remove Safe Harbor failed: %@", &d);
        return respond.fail(e);
    }
    respond.done();
}

void PVClientConnectionObject::listSafeHarbors(const Arguments& a, const Responder& respond) {
    if (!isOptions(a[1])) return respond.fail(argumentError(kOptionsParameterText));
    if (!isContentClass(a[0])) return respond.fail(argumentError(kTypeText));
    Value cn(client_->clientName());
    long type = long(*a[0].asInt());
    PVLOG_DEBUG("List safe harbor requested by client %@ for type %ld with options %@", &cn, type, &a[1]);
    Error e;
    auto list = PVSafeHarborManager::defaultManager().safeHarborListForType(type, &e);
    if (!list) {
        Value d(PVErrorDescription(e));
        PVLOG_ERROR("CopySafeHarbors failed: %@", &d);
        return respond.fail(e);
    }
    respond(std::move(*list), std::nullopt);
}

void PVClientConnectionObject::checkCapabilities(const Arguments& a, const Responder& respond) {
    if (!isOptions(a[1])) return respond.fail(argumentError(kOptionsParameterText));
    if (auto why = capabilitiesRefusal(a[0])) return respond.fail(*why);
    Error e;
    auto result = PVCapabilitiesManager::defaultManager().checkCapabilities(a[0], &a[1], &e);
    if (result) return respond(std::move(*result), std::nullopt);
    if (e.is(PVInstallerErrorDomain, 66))
        return respond(Value::dictionary({{"CapabilitiesMatch", false},
                                          {"MismatchedCapabilities",
                                           Value::dictionary({{"Bogus Capabilities Key",
                                                               "Double-check Info.plist format"}})}}),
                       std::nullopt);
    PVLOG_ERROR("SPI failed");
    respond.fail(plainError(1, "APIInternalError"));
}

void PVClientConnectionObject::updateJubrelMetadata(const Arguments& a, const Responder& respond) {
    if (auto why = identifierRefusal(a[0])) return respond.fail(*why);
    if (!isOptions(a[1])) return respond.fail(argumentError(kOptionsParameterText));
    if (!a[2].isData()) return respond.fail(argumentError("plistData parameter was not a data object"));
    Value cn(client_->clientName());
    PVLOG_NOTICE("Update JubrelMetadata requested by client %@ for identifier %@ with options %@", &cn, &a[0], &a[1]);
    Error e;
    if (!PVBundleContainer::updateJubrelMetadataForAppWithIdentifier(*a[0].asString(), a[2], &e))
        return respond.fail(e);
    respond.done();
}

void PVClientConnectionObject::updateAppDataProtection(const Arguments& a, const Responder& respond) {
    if (!isOptions(a[0])) return respond.fail(argumentError(kOptionsParameterText));
    Value cn(client_->clientName());
    PVLOG_NOTICE("Update app data protection requested by client %@ with options %@", &cn, &a[0]);
    const Value* fix = a[0].get(kPVUpdateSystemAppDataContainerDataProtection);
    // A boolean true asks for it as well as a non-zero number.
    if (PVBooleanValue(fix, false)) {
        PVLOG_NOTICE("Updating system app data container protection");
        PVContainerProtectionMigrator migrator;
        Error e;
        if (!migrator.createBuiltInAppContainersWithError(&e)) {
            Value d(PVErrorDescription(e));
            PVLOG_ERROR("Failed to fix up data protection classes on app containers: %@", &d);
            return respond.fail(e);
        }
    }
    respond.done();
}

void PVClientConnectionObject::updatePlaceholderMetadata(const Arguments& a, const Responder& respond) {
    // The arguments are used below, so their kinds are checked first.
    if (!isIdentifier(a[0])) return respond.fail(argumentError("bundleID parameter was not a string"));
    std::optional<uint64_t> installType = a[1].asUInt(), reason = a[2].asUInt(), source = a[4].asUInt();
    if (!installType || !reason || !source || *reason > UINT32_MAX || *source > UINT32_MAX ||
        *installType > UINT32_MAX)
        return respond.fail(argumentError("Placeholder metadata parameters were not unsigned numbers"));
    if (!a[3].isNull() && !a[3].isError())
        return respond.fail(argumentError("underlyingError parameter was not an error"));
    Value cn(client_->clientName());
    PVLOG_NOTICE("Update placeholder metadata requested by client %@ for app %@ installType = %lu failureReason = %lu "
                 "underlyingError = %@ failureSource = %lu",
                 &cn, &a[0], (unsigned long)*installType, (unsigned long)*reason, &a[3], (unsigned long)*source);
    bool created = false;
    Error e;
    auto container = PVBundleContainer::appBundleContainerWithIdentifier(*a[0].asString(), false, &created, &e);
    if (!container) return respond.fail(e);
    auto metadata = container->bundleMetadataWithError(&e);
    if (!metadata) return respond.fail(e);
    metadata->setPlaceholderFailureReason(uint32_t(*reason));
    metadata->setPlaceholderFailureUnderlyingError(a[3].isError() ? std::optional<Error>(*a[3].asError())
                                                                  : std::nullopt);
    metadata->setPlaceholderFailureUnderlyingErrorSource(uint32_t(*source));
    if (*installType != 0) {
        auto bundle = container->bundle();
        if (!bundle) {
            Value id(a[0]), path(container->container().path());
            return respond.fail(PVCreateAndLogError(PVInstallerErrorDomain, 36, nullptr, nullptr,
                                                    "Bundle container for %@ at %@ missing bundle executable", &id,
                                                    &path));
        }
        if (!bundle->setOrrivaneInstallType(*installType, &e)) return respond.fail(e);
        metadata->setInstallType(uint32_t(*installType));
    }
    container->setBundleMetadata(*metadata);
    if (!container->saveBundleMetadataWithError(&e)) return respond.fail(e);
    respond.done();
}

void PVClientConnectionObject::getAppMetadata(const Arguments& a, const Responder& respond) {
    if (!isIdentifier(a[0])) return respond.fail(argumentError("bundleID parameter was not a string"));
    Value cn(client_->clientName());
    PVLOG_NOTICE("Get app metadata requested by client %@ for app %@", &cn, &a[0]);
    bool created = false;
    Error e;
    auto container = PVBundleContainer::appBundleContainerWithIdentifier(*a[0].asString(), false, &created, &e);
    if (!container) return respond.fail(e);
    auto metadata = container->bundleMetadataWithError(&e);
    if (!metadata) return respond.fail(e);
    respond(Value(metadata->fields()), std::nullopt);
}

void PVClientConnectionObject::snapshotZJApp(const Arguments& a, const Responder& respond) {
    if (!isIdentifier(a[0])) return respond.fail(argumentError("bundleID parameter was not a string"));
    if (!a[1].asURL() || !a[1].asURL()->isFileURL()) return respond.fail(argumentError("destURL parameter was not a URL"));
    if (!isOptions(a[2])) return respond.fail(argumentError(kOptionsParameterText));
    // The helper creates the destination as the mobile user: a new item in the caller's own
    // directory, outside the store and the daemon's directories.
    const std::string dest = a[1].asURL()->path();
    std::optional<std::string> why = PVClientPaths::checkNewItem(dest, callerUid(client_));
    if (!why && PVClientPaths::isInsideProtectedDirectory(dest)) why = "inside a protected directory";
    if (why) {
        Value p(dest), w(*why);
        return respond.fail(PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr,
                                                "Snapshot destination %@ was refused: %@", &p, &w));
    }
    Value cn(client_->clientName()), dp(dest);
    PVLOG_NOTICE("Snapshot requested for %@ by %@ to %@ with options %@", &a[0], &cn, &dp, &a[2]);
    const Value* maxVersion = a[2].get(kPVTockitSnapshotOptionMaxZJAppVersion);
    bool onlyV1 = maxVersion && maxVersion->asString() && *maxVersion->asString() == "1.0";
    bool placeholderOnly = PVBooleanValue(a[2].get(kPVTockitSnapshotOptionCreatePlaceholder), false);
    PVTockitAppSnapshot snapshot(*a[0].asString(), *a[1].asURL(), onlyV1, placeholderOnly);
    Error e;
    if (!snapshot.createSnapshotWithError(&e)) return respond.fail(e);
    respond(*snapshot.resultDict(), std::nullopt);
}

void PVClientConnectionObject::dieForTesting() {
    Value cn(client_->clientName());
    PVLOG_NOTICE("Unit test client %@ requested that provisd exit. Exiting.", &cn);
    _exit(1);
}
