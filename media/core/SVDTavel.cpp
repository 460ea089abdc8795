#include "media/core/SVDTavel.h"

#include <cstring>

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoClient.h"

using platform::tavel::Object;

SVDTavelValue SVDTavelValue::real(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return SVDTavelValue{bits, nullptr, nullptr};
}

uint64_t SVDTavelMessageID(const Object& message) {
    if (auto id = message.getUInt64(kSVTavelMessageIDKey)) return *id;
    if (auto id = message.getInt64(kSVTavelMessageIDKey); id && *id >= 0) return static_cast<uint64_t>(*id);
    return 0;
}

bool SVDTavelHasMessageID(const Object& message) {
    return message.getUInt64(kSVTavelMessageIDKey) ||
           message.getInt64(kSVTavelMessageIDKey).value_or(-1) >= 0;
}

void SVDTavelAnswerUnhandledMessage(const Object& message, const char* receiver, SVDSonivoClient* from) {
    const Object* id = message.get(kSVTavelMessageIDKey);
    std::string text = !id              ? std::string("(none)")
                       : id->asUInt64() ? std::to_string(*id->asUInt64())
                       : id->asInt64()  ? std::to_string(*id->asInt64())
                                        : id->description();
    bool wellFormed = SVDTavelHasMessageID(message);
    if (from && !from->logsUnwantedMessage()) {
        // counted, not logged
    } else if (wellFormed)
        platform::log::logDefault(SVDLogGeneral(), "%{public}s message with id %{public}s not handled.",
                                  receiver, text.c_str());
    else
        platform::log::logError(SVDLogGeneral(), "Tavel message without a valid %{public}s: %{public}s",
                                kSVTavelMessageIDKey, text.c_str());
    if (message.expectsReply())
        SVDTavelSendReplyWithErrorCode(
            message, wellFormed ? kSVErrorCodeUnsupportedOperation : kSVErrorCodeInvalidArgument);
}

namespace {

void storeError(platform::ErrorPtr* error, const char* description) {
    if (error)
        *error = std::make_shared<platform::Error>(
            platform::Error::make(kSVDSonivoDaemonErrorDomain, 1, description));
}

}  // namespace

bool SVDTavelSendReply(const Object& message, const SVDTavelReplyFiller& filler, platform::ErrorPtr* error) {
    auto connection = message.remoteConnection();
    if (!connection) {
        storeError(error, "A reply connection could not be obtained.");
        return false;
    }
    Object reply = platform::tavel::createReply(message);
    if (reply.isNull()) {
        storeError(error, "A reply object could not be created.");
        return false;
    }
    if (filler) filler(reply);
    connection->send(reply);
    return true;
}

bool SVDTavelSendReplyWithValue(const Object& message, const char* key, int type, const SVDTavelValue& value,
                                platform::ErrorPtr* error) {
    return SVDTavelSendReply(
        message,
        [&](Object& reply) {
            switch (type) {
                case kSVDTavelValueInt64:
                    reply.set(key, Object::int64(static_cast<int64_t>(value.bits)));
                    break;
                case kSVDTavelValueUInt64:
                    reply.set(key, Object::uint64(value.bits));
                    break;
                case kSVDTavelValueBool:
                    reply.set(key, Object::boolean(value.bits & 1));
                    break;
                case kSVDTavelValueString:
                    if (value.string) reply.set(key, Object::string(*value.string));
                    break;
                case kSVDTavelValueData:
                    if (value.data) reply.set(key, Object::data(*value.data));
                    break;
                case kSVDTavelValueDouble:
                case kSVDTavelValueDoubleAlt: {
                    double d;
                    std::memcpy(&d, &value.bits, sizeof d);
                    reply.set(key, Object::real(d));
                    break;
                }
                default:
                    break;
            }
        },
        error);
}

bool SVDTavelSendReplyWithErrorCode(const Object& message, uint64_t code) {
    return SVDTavelSendReply(
        message, [code](Object& reply) { reply.set(kSVTavelErrorCodeKey, Object::uint64(code)); });
}

bool SVDTavelSendReplyWithBlock(const Object& message, const SVDTavelReplyFiller& filler) {
    return SVDTavelSendReply(message, filler);
}

void SVDTavelSendMessageWithReply(const std::shared_ptr<platform::tavel::Connection>& connection,
                                  const Object& message, std::shared_ptr<platform::queue::Queue> queue,
                                  platform::tavel::Connection::ReplyHandler handler) {
    if (!connection) {
        if (handler)
            queue->async(
                [handler] { handler(Object::error(platform::tavel::ErrorKind::ConnectionInvalid)); });
        return;
    }
    // The platform's queues do not carry a class of their own to compare with the caller's, so
    // the answer is served on `queue` itself.
    connection->sendWithReply(message, queue, std::move(handler));
}

void SVDTavelCopyMessageEntries(Object& destination, const Object& source) {
    if (const auto* entries = source.asDictionary())
        for (const auto& [key, value] : *entries) destination.set(key, value);
}

bool SVDTavelIsConnectionError(const Object& answer) {
    auto kind = answer.asError();
    return kind == platform::tavel::ErrorKind::ConnectionInvalid ||
           kind == platform::tavel::ErrorKind::ConnectionInterrupted;
}
