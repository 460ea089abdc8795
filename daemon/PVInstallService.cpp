#include "daemon/PVInstallService.h"

#include <exception>

#include "daemon/PVInstaller.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "platform/launch/Launch.h"
#include "platform/queue/Queue.h"
#include "platform/queue/Semaphore.h"

using platform::Error;
using platform::Value;

namespace {

// At most nSimultaneousInstallations installations at a time, process-wide.
platform::queue::Semaphore& installSemaphore() {
    static platform::queue::Semaphore* s = new platform::queue::Semaphore(
        size_t(std::max<int32_t>(1, PVGlobalConfiguration::sharedInstance().nSimultaneousInstallations())));
    return *s;
}

Value errorValue(const std::optional<Error>& e) {
    return e ? Value(*e) : Value();
}

}  // namespace

platform::tavel::Interface PVInstallService::interface() {
    platform::tavel::Interface i("ProvisiaInstallerProtocol");
    i.method(kInstallSelector, 2);
    return i;
}

bool PVInstallService::listenerShouldAcceptNewConnection(
    platform::tavel::ObjectListener&, const std::shared_ptr<platform::tavel::ObjectConnection>& connection) {
    auto client = std::make_shared<PVClientConnection>(connection);
    connection->setExportedInterface(interface());
    connection->setRemoteObjectInterface(PVInstallerDelegateInterface());
    connection->setExportedObject(std::make_shared<PVClientConnectionObject>(client));
    connection->setInterruptionHandler([] {});
    connection->setInvalidationHandler([] {});
    connection->resume();
    return true;
}

void PVClientConnectionObject::invoke(const std::string& selector, platform::tavel::Arguments arguments,
                                      platform::tavel::ReplyBlock reply) {
    if (selector == PVInstallService::kInstallSelector && arguments.size() == 2)
        return installURL(arguments[0], arguments[1], std::move(reply));
    // The interface admits no other call.
    reply({Value(), Value(PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr, "Invalid arguments"))});
}

void PVClientConnectionObject::installURL(const Value& url, const Value& options, platform::tavel::ReplyBlock reply) {
    auto client = client_;
    auto answer = [client, reply](Value receipt, std::optional<Error> e) {
        client->deliverAfterMessages([reply, receipt, e] { reply({receipt, errorValue(e)}); });
    };
    auto& semaphore = installSemaphore();
    try {
        if (auto refusal = client->validateEntitlement("InstallForOrrivane")) return answer(Value(), refusal);
        if (!options.isNull() && !options.isDictionary())
            return answer(Value(), PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, PVLegacy("APIInternalError"),
                                                       "Options provided was not a dictionary"));
        for (auto [option, entitlement] : {std::pair{"VerifyForMigrator", "InstallForDataMigrator"},
                                           std::pair{"AllowInstallLocalProvisioned", "InstallLocalProvisioned"},
                                           std::pair{"SkipBlacklist", "InstallForDataMigrator"}}) {
            const Value* v = options.get(option);
            if (v && !v->isNull())
                if (auto refusal = client->validateEntitlement(entitlement)) return answer(Value(), refusal);
        }
        const Value* type = options.get("PackageType");
        if (type && type->asString() && *type->asString() == "CarrierBundle")
            return answer(Value(), PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr, nullptr,
                                                       "Installation of carrier bundles is now handled directly "
                                                       "through Fonix."));
        if (!url.asURL())
            return answer(Value(), PVCreateAndLogError(PVInstallerErrorDomain, 25, nullptr,
                                                       PVLegacy("MissingPackagePath"),
                                                       "URL provided to install was not a URL or was nil"));
        platform::queue::QoS qos = platform::queue::QoS::Utility;
        if (!PVGlobalConfiguration::sharedInstance().lowerInstallPriority() ||
            PVBooleanValue(options.get("IsUserInitiated"), false)) {
            PVLOG_NOTICE("Running installation as QOS_CLASS_USER_INITIATED");
            qos = platform::queue::QoS::UserInitiated;
        }
        semaphore.wait();
        platform::URL package = *url.asURL();
        Value opts = options.isNull() ? Value(Value::Dictionary{}) : options;
        auto transaction = platform::launch::Transaction::begin("com.zelko.provisd.install");
        platform::queue::Queue::global(qos)->async([client, package, opts, answer, transaction, &semaphore] {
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
                Error ie;
                if (installer->performInstallationWithError(&ie))
                    receipt = installer->receipt();
                else
                    e = ie;
            } catch (const std::exception& ex) {
                Value what(ex.what()), stack("");
                e = PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr, "Got exception: %@ : %@", &what,
                                        &stack);
            }
            answer(receipt, e);
            semaphore.signal();
        });
    } catch (const std::exception& ex) {
        Value what(ex.what()), stack("");
        answer(Value(), PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr, "Got exception: %@ : %@",
                                            &what, &stack));
    }
}
