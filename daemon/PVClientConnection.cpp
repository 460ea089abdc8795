#include "daemon/PVClientConnection.h"

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "platform/apps/Apps.h"
#include "platform/launch/Launch.h"

using platform::Error;
using platform::Value;

std::string PVClientConnection::clientName() const {
    auto c = tavelConnection();
    if (!c) return "Unknown client";
    pid_t pid = c->processIdentifier();
    std::string exe = platform::apps::executablePath(pid);
    std::string name = exe.empty() ? "Unknown Process Name" : exe.substr(exe.rfind('/') + 1);
    return name + " (pid " + std::to_string(pid) + ")";
}

std::optional<Error> _ValidateEntitlement(const std::shared_ptr<platform::tavel::ObjectConnection>& c,
                                          const std::string& clientName, const std::string& spiName) {
    if (!c)
        return PVCreateAndLogError(PVInstallerErrorDomain, 2, nullptr, PVLegacy("NotEntitled"),
                                   "TavelConnection object was nil so failing entitlement check");
    Value v = c->valueForEntitlement(kPVAllowedSPIEntitlement);
    if (const std::string* s = v.asString(); s && *s == spiName) return std::nullopt;
    if (const Value::Array* a = v.asArray())
        for (const Value& item : *a)
            if (const std::string* s = item.asString(); s && *s == spiName) return std::nullopt;
    Value client(clientName), entitlement(kPVAllowedSPIEntitlement), spi(spiName);
    return PVCreateAndLogError(PVInstallerErrorDomain, 2, nullptr, PVLegacy("NotEntitled"),
                               "Process %@ is required to have an entitlement named \"%@\" with an array containing "
                               "\"%@\" to call the Provisia SPI.",
                               &client, &entitlement, &spi);
}

std::optional<Error> PVClientConnection::validateEntitlement(const std::string& spiName) const {
    return _ValidateEntitlement(tavelConnection(), clientName(), spiName);
}

void PVClientConnection::sendProgressWithStatus(const std::string& status, uint32_t percent) {
    // Installations of one connection may report from several threads: an atomic maximum.
    uint32_t current = percentComplete_.load();
    while (percent > current && !percentComplete_.compare_exchange_weak(current, percent)) {
    }
    sendProgressWithStatus(status);
}

void PVClientConnection::sendProgressWithStatus(const std::string& status) {
    sendProgressWithDictionary(Value::dictionary(
        {{kPVCallbackStatusKey, Value(status)}, {kPVCallbackPercentCompleteKey, Value(uint64_t(percentComplete_.load()))}}));
}

void PVClientConnection::sendProgressWithDictionary(const Value& dictionary) {
    auto c = tavelConnection();
    if (!c) {
        PVLOG_ERROR("Failed to send progress; the connection has gone invalid.");
        return;
    }
    auto proxy = c->remoteObjectProxyWithErrorHandler([](const Error& e) {
        Value v(PVErrorDescription(e));
        PVLOG_ERROR("Failed to send progress: %@", &v);
    });
    proxy->invoke(ProvisiaInstallerProtocol::kReportProgress, {dictionary});
}

void PVClientConnection::sendDelegateMessagesComplete() {
    auto c = tavelConnection();
    if (!c) return;
    std::weak_ptr<platform::tavel::ObjectConnection> weak = c;
    auto proxy = c->remoteObjectProxyWithErrorHandler([weak](const Error& e) {
        Value v(PVErrorDescription(e));
        PVLOG_ERROR("Failed to send delegateMessageDeliveryComplete : %@", &v);
        if (auto strong = weak.lock()) strong->invalidate();
    });
    proxy->invoke(ProvisiaInstallerProtocol::kDelegateMessageDeliveryComplete, {Value()});
}

void PVClientConnection::_callBlockAfterDelegateMessagesSend(std::function<void()> block) {
    auto c = tavelConnection();
    if (!c) {
        block();
        return;
    }
    auto transaction = platform::launch::Transaction::begin("com.zelko.provisd.reply");
    c->addBarrierBlock([block = std::move(block), transaction]() mutable {
        block();
        transaction.reset();
    });
}

void PVClientConnection::deliverAfterMessages(std::function<void()> reply) {
    sendDelegateMessagesComplete();
    _callBlockAfterDelegateMessagesSend(std::move(reply));
}
