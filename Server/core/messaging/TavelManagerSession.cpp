/*
 * Gates and dispatches the messages of one session. An incoming message is matched to a subclass
 * handler in handleMessage(), then checked against the binding and the last state told to the
 * client, and only then handled. Replies and state events both leave through sendMessage(). Until
 * a subclass binds a Session, nothing but ids 1 and 2 gets through.
 */
#include "Server/core/messaging/TavelManagerSession.h"

#include "Server/core/messaging/TavelArgs.h"
#include "Server/platform/LogCategories.h"

using platform::tavel::Object;

namespace {
platform::log::Log* tavelLog() {
    return logHandle(LogCategory::Tavel);
}
}  // namespace

const char* tavelManagerStateName(int32_t state) {
    switch (state) {
        case 1:
            return "Resetting";
        case 2:
            return "Unsupported";
        case 3:
            return "Unauthorized";
        case 4:
            return "Off";
        case 5:
            return "On";
        case 10:
            return "Restricted";
        default:
            return "Unknown";
    }
}

// The name is looked up by the low 16 bits, while isFrequentMessage() sees the whole id. With no
// connection left, the message is logged but dropped.
void TavelManagerSession::sendMessage(int64_t id, const Object& arguments) {
    Object message = tavelClientMessage(id, arguments);
    const char* format = "Sending Tavel message \"%{public}s\" to session \"%{public}s\"";
    const char* name = messageName(static_cast<uint16_t>(id & 0xFFFF));
    if (isFrequentMessage(id))
        platform::log::logDebug(tavelLog(), format, name, sessionName().c_str());
    else
        platform::log::logDefault(tavelLog(), format, name, sessionName().c_str());
    if (auto c = connection()) c->send(message);
}

void TavelManagerSession::sendReply(int64_t id, const Object& request, int64_t result) {
    const Object* args = request.get(kRKMsgArgs);
    if (!args || !args->isDictionary()) return;
    Object reply = *args;
    reply.set(kRKMsgArgResult, Object::int64(result));
    sendMessage(id, reply);
}

void TavelManagerSession::setState(int32_t state) {
    int32_t current = state_.load();
    // Unsupported is sticky: once stored, no later call changes it or sends an event. Repeating
    // the current state is silent too, so callers may report it freely.
    if (current == kTavelManagerStateUnsupported || current == state) return;
    platform::log::logDefault(
        tavelLog(), "Sending 'state updated' event with state \"%{public}s\" to session \"%{public}s\"",
        tavelManagerStateName(state), sessionName().c_str());
    state_.store(state);
    Object args = Object::dictionary();
    args.set("kRKMsgArgState", Object::int64(state));
    sendMessage(4, args);
}

void TavelManagerSession::handleMessage(const Object& message) {
    const Object* idObject = message.get(kRKMsgId);
    std::optional<int64_t> id = idObject ? idObject->asInt64() : std::nullopt;
    if (!id) {
        answerUnhandledTavelMessage(message, this);
        return;
    }
    // Handlers are chosen by the low 16 bits, but the checks below use the full id. Id 65537
    // (0x10001) finds the handler of id 1, yet does not count as a check-in.
    uint16_t low = static_cast<uint16_t>(*id & 0xFFFF);
    Handler handler = handlerForMessage(low);
    if (!handler) {
        // Logged as received; a sender that waits is answered at once.
        answerUnhandledTavelMessage(message, this);
        return;
    }
    platform::log::logDefault(tavelLog(), "Received Tavel message \"%{public}s\" from session \"%{public}s\"",
                              messageName(low), sessionName().c_str());
    bool accepted = false;
    // Being bound comes first: after check-out the stored state may still be On, but the missing
    // Session blocks ordinary messages.
    if (boundSession()) {
        switch (state()) {
            case kTavelManagerStateOff:
                accepted = allowedWhenOff(*id) || allowedInAnyState(*id);
                break;
            case kTavelManagerStateOn:
            case kTavelManagerStateRestricted:
                accepted = true;
                break;
            default:
                accepted = allowedInAnyState(*id);
                break;
        }
    }
    // Check-in and check-out pass in every state, compared on the whole id as sent.
    if (*id == 1 || *id == 2) accepted = true;
    // A refused message is logged and gets no reply here, unlike one without a handler.
    if (!accepted) {
        if (boundSession())
            platform::log::logError(tavelLog(), "Ignoring Tavel message as state is \"%{public}s\"",
                                    tavelManagerStateName(state()));
        else
            platform::log::logError(tavelLog(), "Ignoring Tavel message as session is NULL");
        return;
    }
    handler(message);
}
