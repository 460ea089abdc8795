#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/PeerIdentity.h"

// Numbered RPC messages over the messaging layer. A message has the classic layout: a
// header (bits, size, ports, voucher, id), for complex messages a descriptor count and the
// descriptors (ports and out-of-line memory), then the in-line body that begins with the NDR
// record. The body bytes are carried as the sender laid them out, so that the receiving
// side checks sizes and forms itself; descriptors travel as channels and data beside them.
namespace platform::machrpc {

constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kDescriptorSize = 12;
constexpr uint32_t kComplexBit = 0x80000000u;
constexpr uint32_t kReplyIdOffset = 100;

// Port dispositions as sent, and as a receiver sees them.
enum Disposition : uint32_t {
    kMoveReceive = 16,
    kMoveSend = 17,
    kMoveSendOnce = 18,
    kCopySend = 19,
    kMakeSend = 20,
    kMakeSendOnce = 21,
};

// Transport-level return codes of the unpacking code.
enum : int32_t {
    kMigTypeError = -300,
    kMigReplyMismatch = -301,
    kMigRemoteError = -302,
    kMigBadId = -303,
    kMigBadArguments = -304,
    kMigServerDied = -308,
    kMigTrailerError = -309,
};

class Port;

struct Descriptor {
    enum class Type : uint32_t { Port = 0, OutOfLine = 1 };
    Type type = Type::Port;
    uint32_t disposition = kMoveSend;  // ports only
    std::shared_ptr<Port> port;        // ports only
    std::vector<uint8_t> data;         // out-of-line memory only

    static Descriptor ofPort(std::shared_ptr<Port> port, uint32_t disposition);
    static Descriptor ofData(std::vector<uint8_t> bytes);
};

struct Message {
    uint32_t bits = 0;  // low 5 bits: disposition of the reply port; kComplexBit for complex
    uint32_t id = 0;
    std::vector<Descriptor> descriptors;
    std::vector<uint8_t> body;  // NDR record and the in-line part
    // Filled on receipt from the kernel's view of the sender; never from the message.
    std::optional<platform::tavel::AuditToken> auditTrailer;

    bool isComplex() const { return (bits & kComplexBit) != 0; }
    // The size of the message as laid out: header, descriptors, body.
    uint32_t size() const;
};

// A channel to which one-way messages are sent. A receive right owns the queue of incoming
// messages; send rights made from it may travel in messages to other processes. A send right
// whose receiver has gone becomes a dead name, which its holder can watch for.
class Port : public std::enable_shared_from_this<Port> {
  public:
    using MessageHandler = std::function<void(Message message)>;

    // A new receive right; messages go to `handler` on `queue` once set.
    static std::shared_ptr<Port> createReceiveRight(std::shared_ptr<platform::queue::Queue> queue = nullptr);
    ~Port();

    bool isReceiveRight() const { return listener_ != nullptr; }
    // A number naming this right in this process, unique for the life of the process.
    uint32_t name() const { return name_; }
    void setMessageHandler(MessageHandler handler);

    // A send right to this receive right (or another reference to the same send right).
    std::shared_ptr<Port> makeSendRight();
    // Sends a one-way message; false when the receiver is gone (a dead name).
    bool send(const Message& message);
    // Runs `handler` once on `queue` when the receiver of this send right goes away.
    void watchDeadName(std::shared_ptr<platform::queue::Queue> queue, std::function<void()> handler);
    bool isDeadName() const;

    // Internal: a send right received in a message.
    static std::shared_ptr<Port> fromEndpoint(std::shared_ptr<platform::tavel::Endpoint> endpoint);
    std::shared_ptr<platform::tavel::Endpoint> endpoint() const { return endpoint_; }

  private:
    Port();
    std::shared_ptr<platform::tavel::Connection> sendConnectionLocked();
    void markDeadLocked();

    uint32_t name_;
    // Receive right:
    std::shared_ptr<platform::tavel::Connection> listener_;
    std::shared_ptr<platform::queue::Queue> queue_;
    std::shared_ptr<MessageHandler> handler_;
    std::vector<std::shared_ptr<platform::tavel::Connection>> senders_;
    // Send right:
    std::shared_ptr<platform::tavel::Endpoint> endpoint_;
    std::shared_ptr<platform::tavel::Connection> connection_;
    std::shared_ptr<platform::queue::Queue> deadQueue_;
    std::function<void()> deadHandler_;
    bool dead_ = false;
    mutable std::mutex m_;
};

// Between messages and the dictionaries that carry them.
platform::tavel::Object encodeMessage(const Message& message);
// Strict: false for a dictionary that is no well-formed message.
bool decodeMessage(const platform::tavel::Object& object, Message& message);

}  // namespace platform::machrpc
