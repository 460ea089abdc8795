// RPC messages from a peer: the input is a message body as the messaging layer delivers it,
// decoded into a message dictionary and then unpacked by a routine table with every kind of
// field, first as a request (the server's demultiplexer, which packs a reply from what it
// unpacked) and then as a reply (the client's unpacking), since both sides read bytes laid
// out by the other.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/machrpc/Routine.h"
#include "platform/tavel/Wire.h"

namespace {

using namespace platform::machrpc;

constexpr uint32_t kBase = 0x7000;

// The reply fields repeat the request's, so that every value unpacked is packed again.
RoutineBody echo() {
    return [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = in;
        return 0;
    };
}

const Subsystem& subsystem() {
    static const Subsystem s(
        kBase,
        {
            {"words", {Field::word(), Field::words(3)}, {Field::word(), Field::words(3)}, false, echo()},
            {"string", {Field::string(64)}, {Field::string(64)}, false, echo()},
            {"bytes",
             {Field::word(), Field::outOfLine()},
             {Field::word(), Field::outOfLine()},
             false,
             echo()},
            {"port",
             {Field::port(kMoveSend), Field::string(16)},
             {Field::port(kMoveSend), Field::string(16)},
             false,
             echo()},
            {"mixed",
             {Field::string(), Field::outOfLine(), Field::word(), Field::port(kMoveSendOnce)},
             {Field::string(), Field::outOfLine(), Field::word(), Field::port(kMoveSendOnce)},
             false,
             echo()},
        });
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::tavel::Object object;
    std::vector<int> noFds;
    std::string error;
    if (!platform::tavel::wire::decode(data, size, noFds, object, error)) return 0;
    Message message;
    if (!decodeMessage(object, message)) return 0;
    Message reply;
    subsystem().demux(message, reply, nullptr);
    (void)encodeMessage(reply);
    FieldValues out;
    (void)subsystem().unpackReply(message.id - kReplyIdOffset, message, out);
    return 0;
}
