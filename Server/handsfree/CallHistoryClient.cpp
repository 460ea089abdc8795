#include "Server/handsfree/CallHistoryClient.h"

#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"

using platform::tavel::Object;

namespace {

// Bounded: a history service that never answers must not hold the telephony queue.
constexpr std::chrono::milliseconds kReplyTimeout{5000};

// Nothing unsolicited is expected from the service; interruptions are not reported.
class HistoryDelegate : public TavelServiceConnectionDelegate {
  public:
    void messageReceived(const std::string& name, const Object&) override {
        platform::log::logDebug(logHandle(LogCategory::Telephony), "Ignoring call-history message %{public}s",
                                name.c_str());
    }
    void connectionInterrupted() override {}
    void connectionInvalidated() override {}
};

std::string textOf(const Object& reply, const char* key) {
    return std::string(reply.getString(key).value_or(""));
}

}  // namespace

const char* CallHistoryClient::typeText(uint32_t type) {
    switch (type) {
        case kCallHistoryTelephonyIncoming:
            return "TelephonyIncoming";
        case kCallHistoryTelephonyOutgoing:
            return "TelephonyOutgoing";
        case kCallHistoryTelephonyMissed:
            return "TelephonyMissed";
        case kCallHistoryTelephonyMissedUnread:
            return "TelephonyMissedUnread";
        case kCallHistoryTelephony:
            return "Telephony";
        case kCallHistoryOutgoing:
            return "Outgoing";
        default:
            return nullptr;
    }
}

RecentCall RecentCall::fromReply(const Object& reply) {
    RecentCall call;
    call.legacyIdentifier = static_cast<uint32_t>(reply.getUInt64("kLegacyIdentifier").value_or(0));
    call.callerId = textOf(reply, "kCallerId");
    call.status = textOf(reply, "kStatus");
    call.date = reply.getInt64("kDate").value_or(0);
    call.label = textOf(reply, "kLabel");
    call.providerIdentifier = textOf(reply, "kProviderIdentifier");
    return call;
}

CallHistoryClient::CallHistoryClient(uint32_t type, uint64_t offset, uint64_t count)
    : delegate_(std::make_shared<HistoryDelegate>()) {
    const char* text = typeText(type);
    if (!text) {
        platform::log::logFault(logHandle(LogCategory::Telephony), "Invalid call history type %u", type);
        abortWithStatedump(false);
    }
    connection_ = std::make_unique<TavelServiceConnection>(delegate_.get(), kCallHistoryServiceName,
                                                           platform::queue::Queue::global());
    connection_->resume();
    Object args = Object::dictionary();
    args.set("kArgType", Object::string(text));
    args.set("kArgOffset", Object::uint64(offset));
    args.set("kArgCount", Object::uint64(count));
    connection_->sendMessage("Open", std::move(args));
}

CallHistoryClient::~CallHistoryClient() {
    TavelServiceConnection* connection = connection_.release();
    connection->cancel([connection, keep = delegate_] { delete connection; });
}

std::optional<Object> CallHistoryClient::ask(const char* name, Object arguments) {
    std::optional<Object> answer;
    connection_->sendMessageSync(
        name, std::move(arguments), [&](const Object& reply) { answer = reply; }, kReplyTimeout);
    auto peer = connection_->peer();
    // A caller id from anyone else would be dialled.
    if (answer && !(peer && peer->isEntitled(kCallHistoryServiceEntitlement))) {
        platform::log::logError(logHandle(LogCategory::Telephony), "Call-history service lacks %{public}s",
                                kCallHistoryServiceEntitlement);
        return std::nullopt;
    }
    if (answer && !answer->isDictionary()) return std::nullopt;
    return answer;
}

uint32_t CallHistoryClient::getSize() {
    auto reply = ask("GetSize", Object::null());
    return reply ? static_cast<uint32_t>(reply->getUInt64("kValue").value_or(0)) : 0;
}

std::unique_ptr<RecentCall> CallHistoryClient::getRecentCall(uint64_t index) {
    Object args = Object::dictionary();
    args.set("kArgIndex", Object::uint64(index));
    auto reply = ask("GetRecentCall", std::move(args));
    if (!reply) return nullptr;
    return std::make_unique<RecentCall>(RecentCall::fromReply(*reply));
}
