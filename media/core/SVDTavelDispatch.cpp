#include "media/core/SVDTavelDispatch.h"

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDTavel.h"

void SVDTavelHandlerTable::add(uint64_t messageID, SVDTavelAccess access, Handler handler) {
    entries_[messageID] = Entry{access, std::move(handler)};
}

void SVDTavelHandlerTable::addUnsupported(uint64_t messageID, SVDTavelAccess access) {
    entries_[messageID] = Entry{access, nullptr};
}

void SVDTavelHandlerTable::addUnsupportedRange(uint64_t first, uint64_t last, SVDTavelAccess access) {
    for (uint64_t id = first; id <= last; ++id)
        if (!entries_.count(id)) addUnsupported(id, access);
}

SVDTavelHandlerTable::Result SVDTavelHandlerTable::dispatch(
    uint64_t messageID, const platform::tavel::Object& message,
    const std::shared_ptr<SVDSonivoClient>& client) const {
    auto it = entries_.find(messageID);
    if (it == entries_.end()) return Result::Unknown;
    const Entry& entry = it->second;
    if (entry.access.entitlement && !client->hasEntitlement(entry.access.entitlement)) {
        if (client->logsUnwantedMessage())
            platform::log::logError(
            SVDLogGeneral(),
            "Client %{public}s is not entitled to message %llu (needs %{public}s); refusing.",
            client->displayName().c_str(), (unsigned long long)messageID, entry.access.entitlement);
        if (message.expectsReply()) SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNotEntitled);
        return Result::Refused;
    }
    if (!entry.handler) {
        platform::log::logDefault(SVDLogGeneral(), "Message %llu is not supported yet.",
                                  (unsigned long long)messageID);
        if (message.expectsReply()) SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeUnsupportedOperation);
        return Result::Unsupported;
    }
    entry.handler(message, client);
    return Result::Handled;
}
