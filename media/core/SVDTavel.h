#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/objects/Error.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"

inline constexpr const char* kSVDSonivoDaemonErrorDomain = "SVDSonivoDaemonErrorDomain";

// The receiving group of a message id: bits 8 to 47 with the low byte cleared (bits 48 to 63
// are not examined).
constexpr uint64_t SVDTavelMessageGroup(uint64_t messageID) {
    return messageID & 0x0000ffffffffff00ULL;
}

class SVDSonivoClient;

// The message id; a non-negative signed id (as generic tools write numbers) reads the same.
uint64_t SVDTavelMessageID(const platform::tavel::Object& message);
// Whether the message has an id SVDTavelMessageID reads (0 otherwise stands for none).
bool SVDTavelHasMessageID(const platform::tavel::Object& message);
// A message no handler takes, logged with its id as received: a sender that waits for a
// reply is told at once, "unsupported operation" for an unknown id and "invalid argument"
// for a missing or mistyped one; one-way messages get nothing.
// `from`, when given, is the sending client: its quota decides whether the log gets a line.
void SVDTavelAnswerUnhandledMessage(const platform::tavel::Object& message, const char* receiver,
                                    SVDSonivoClient* from = nullptr);

// Value types of SVDTavelSendReplyWithValue.
enum SVDTavelValueType : int {
    kSVDTavelValueInt64 = 0,
    kSVDTavelValueUInt64 = 1,
    kSVDTavelValueBool = 2,
    kSVDTavelValueString = 3,
    kSVDTavelValueData = 4,
    kSVDTavelValueDouble = 5,
    kSVDTavelValueDoubleAlt = 6,
};

// A value for SVDTavelSendReplyWithValue: the 64 bits of a number, or a string or data
// (null pointers for absent ones).
struct SVDTavelValue {
    uint64_t bits = 0;
    const std::string* string = nullptr;
    const std::vector<uint8_t>* data = nullptr;
    static SVDTavelValue number(uint64_t v) { return SVDTavelValue{v, nullptr, nullptr}; }
    static SVDTavelValue real(double d);
};

using SVDTavelReplyFiller = std::function<void(platform::tavel::Object& reply)>;

// Replies to `message` on the connection it came from. False (and a "SVDSonivoDaemonErrorDomain"
// code 1 error when asked) without a connection or when no reply can be made.
bool SVDTavelSendReply(const platform::tavel::Object& message, const SVDTavelReplyFiller& filler,
                       platform::ErrorPtr* error = nullptr);
bool SVDTavelSendReplyWithValue(const platform::tavel::Object& message, const char* key, int type,
                                const SVDTavelValue& value, platform::ErrorPtr* error = nullptr);
bool SVDTavelSendReplyWithErrorCode(const platform::tavel::Object& message, uint64_t code);
bool SVDTavelSendReplyWithBlock(const platform::tavel::Object& message, const SVDTavelReplyFiller& filler);

// Sends a message expecting an answer; `handler` runs with the answer (or error event) on `queue`.
void SVDTavelSendMessageWithReply(const std::shared_ptr<platform::tavel::Connection>& connection,
                                  const platform::tavel::Object& message,
                                  std::shared_ptr<platform::queue::Queue> queue,
                                  platform::tavel::Connection::ReplyHandler handler);

void SVDTavelCopyMessageEntries(platform::tavel::Object& destination, const platform::tavel::Object& source);

// Whether an answer is the connection-invalid or connection-interrupted error.
bool SVDTavelIsConnectionError(const platform::tavel::Object& answer);
