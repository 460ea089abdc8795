#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/machrpc/Message.h"

// One table of routines gives both sides: the client packs a request and unpacks the
// reply from a routine's field lists, the server's demultiplexer unpacks (checking every
// size and form), calls the body and packs the reply from the same lists.
namespace platform::machrpc {

enum class FieldKind {
    Word,       // one 32-bit value in line
    Words,      // a fixed array of `count` 32-bit values in place
    String,     // offset, count (with the NUL, at most `count` of the field) and bytes, padded to 4
    OutOfLine,  // out-of-line bytes; the byte count is repeated in line after the NDR record
    Port,       // a port right; `disposition` is the right as sent, the receiver sees it moved
};

struct Field {
    FieldKind kind = FieldKind::Word;
    uint32_t count = 0;
    uint32_t disposition = kMoveSend;

    static Field word() { return {FieldKind::Word, 1, 0}; }
    static Field words(uint32_t n) { return {FieldKind::Words, n, 0}; }
    static Field string(uint32_t max = 512) { return {FieldKind::String, max, 0}; }
    static Field outOfLine() { return {FieldKind::OutOfLine, 0, 0}; }
    static Field port(uint32_t disposition = kMoveSend) { return {FieldKind::Port, 0, disposition}; }
};

// One argument or result: a word, words, a string, bytes or a port.
using FieldValue =
    std::variant<uint32_t, std::vector<uint32_t>, std::string, std::vector<uint8_t>, std::shared_ptr<Port>>;
using FieldValues = std::vector<FieldValue>;

struct CallContext {
    const Message& request;
    // The caller's identity from the audit trailer (null when the message carried none).
    platform::tavel::AuditToken auditToken;
    void* context;
};

// The routine body: fills `out` (one value per reply field) and returns the result code; a
// non-zero result sends only the code.
using RoutineBody = std::function<int32_t(const FieldValues& in, FieldValues& out, const CallContext& call)>;

struct Routine {
    std::string name;
    std::vector<Field> request;
    std::vector<Field> reply;
    bool needsAuditToken = false;
    RoutineBody body;  // server side; a routine without a body is unknown to the server
};

// The 8-byte NDR record every body starts with (little-endian integers).
extern const uint8_t kNdrRecord[8];

class Subsystem {
  public:
    // Routine n has the id base + n.
    Subsystem(uint32_t base, std::vector<Routine> routines, uint32_t maxMessageSize = 8192);

    uint32_t base() const { return base_; }
    uint32_t end() const { return base_ + static_cast<uint32_t>(routines_.size()); }
    uint32_t maxMessageSize() const { return maxSize_; }
    const Routine* routine(uint32_t id) const;
    // Server: the reply to `request` (header bits from the request's low five bits, id + 100).
    // False, with -303 in the reply, when no routine has that id.
    bool demux(const Message& request, Message& reply, void* context) const;
    // Client: a request for routine `id`; false when the values do not fit its fields.
    bool packRequest(uint32_t id, const FieldValues& in, Message& out) const;
    // Client: the result code of a reply (a transport code, the body's code, or 0 with the
    // out values filled).
    int32_t unpackReply(uint32_t id, const Message& reply, FieldValues& out) const;

    // The layout rules, for callback messages and tests.
    static bool pack(const std::vector<Field>& fields, const FieldValues& values, Message& out);
    // 0, kMigBadArguments or kMigTypeError.
    static int32_t unpack(const std::vector<Field>& fields, const Message& in, FieldValues& values);

  private:
    uint32_t base_;
    uint32_t maxSize_;
    std::vector<Routine> routines_;
};

}  // namespace platform::machrpc
