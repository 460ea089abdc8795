#pragma once

#include <cstdint>
#include <memory>

#include "platform/tavel/Object.h"

namespace platform::tavel::detail {

// What a received message (or a reply made from one) remembers about where it came from.
struct ReplyContext {
    std::weak_ptr<Connection> connection;
    uint64_t serial = 0;        // of the received message, or of the request a reply answers
    bool expectsReply = false;  // received message whose sender waits for an answer
    bool isReply = false;       // made by createReply

    static std::shared_ptr<ReplyContext> of(const Object& o) { return o.reply_; }
    static void attach(Object& o, std::shared_ptr<ReplyContext> ctx) { o.reply_ = std::move(ctx); }
};

}  // namespace platform::tavel::detail
