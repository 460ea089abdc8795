/*
 * Turns field lists into message bodies and back, and dispatches requests by routine id.
 * packRequest and demux write through pack, while demux and unpackReply read through unpack, so
 * both directions share one layout: the NDR record, one count per out-of-line descriptor, then the
 * inline fields in list order. A simple reply also has a result code right after the record, and a
 * complex reply has none. demux inserts that word and unpackReply removes it, so the layout
 * functions know nothing of it.
 */
#include "platform/machrpc/Routine.h"

#include <cstring>

namespace platform::machrpc {

const uint8_t kNdrRecord[8] = {0, 0, 0, 0, 1, 0, 0, 0};

namespace {

// Shifting instead of copying memory puts the lowest byte first on any host: 0x5001 becomes 01 50
// 00 00.
void putWord(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Moves off on only after a full read; with fewer than four bytes left, off and v stay as they
// were.
bool getWord(const std::vector<uint8_t>& b, size_t& off, uint32_t& v) {
    if (off + 4 > b.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[off + i]) << (8 * i);
    off += 4;
    return true;
}

bool isDescriptorField(const Field& f) {
    return f.kind == FieldKind::OutOfLine || f.kind == FieldKind::Port;
}

// A right that the sender makes or copies reaches the receiver as one moved to it. unpack
// therefore compares against this mapping and not the field's own disposition: a field listed as
// kMakeSend must arrive as kMoveSend.
uint32_t receivedDisposition(uint32_t sent) {
    switch (sent) {
        case kMakeSendOnce:
        case kMoveSendOnce:
            return kMoveSendOnce;
        default:
            return kMoveSend;
    }
}

}  // namespace

// Takes two passes, because descriptors and their counts must precede the inline data whatever the
// field order. On false, out may be half filled and must not be sent. The id and the header bits
// other than the complex bit stay as the caller set them, which packRequest relies on.
bool Subsystem::pack(const std::vector<Field>& fields, const FieldValues& values, Message& out) {
    if (fields.size() != values.size()) return false;
    out.descriptors.clear();
    out.body.assign(kNdrRecord, kNdrRecord + 8);
    bool complex = false;
    // Descriptors first, with the byte counts of out-of-line data right after the NDR record.
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        if (f.kind == FieldKind::OutOfLine) {
            const auto* bytes = std::get_if<std::vector<uint8_t>>(&values[i]);
            if (!bytes) return false;
            out.descriptors.push_back(Descriptor::ofData(*bytes));
            complex = true;
        } else if (f.kind == FieldKind::Port) {
            const auto* port = std::get_if<std::shared_ptr<Port>>(&values[i]);
            if (!port) return false;
            out.descriptors.push_back(Descriptor::ofPort(*port, f.disposition));
            complex = true;
        }
    }
    for (const auto& d : out.descriptors)
        if (d.type == Descriptor::Type::OutOfLine) putWord(out.body, static_cast<uint32_t>(d.data.size()));
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        switch (f.kind) {
            case FieldKind::Word: {
                const auto* w = std::get_if<uint32_t>(&values[i]);
                if (!w) return false;
                putWord(out.body, *w);
                break;
            }
            case FieldKind::Words: {
                const auto* ws = std::get_if<std::vector<uint32_t>>(&values[i]);
                // The array length is not sent, so it must match exactly, or the receiver would
                // read the next fields from the wrong place.
                if (!ws || ws->size() != f.count) return false;
                for (uint32_t w : *ws) putWord(out.body, w);
                break;
            }
            case FieldKind::String: {
                const auto* s = std::get_if<std::string>(&values[i]);
                // The limit includes the NUL, so a field of 512 takes at most 511 characters. An
                // embedded NUL is refused because unpack ends the string at the first one.
                if (!s || s->size() + 1 > f.count || s->find('\0') != std::string::npos) return false;
                // "abcd" becomes the words 0 and 5, then five bytes and three of padding, 16 bytes
                // in all.
                putWord(out.body, 0);
                putWord(out.body, static_cast<uint32_t>(s->size() + 1));
                out.body.insert(out.body.end(), s->begin(), s->end());
                out.body.push_back(0);
                while (out.body.size() % 4) out.body.push_back(0);
                break;
            }
            // Descriptor fields leave nothing at their own place in the inline data; the first
            // pass dealt with them.
            default:
                break;
        }
    }
    out.bits = (out.bits & ~kComplexBit) | (complex ? kComplexBit : 0);
    return true;
}

// Checks the message's overall form, then the descriptors, then the inline fields. When the result
// is not 0, values may hold the fields read so far and should be ignored.
int32_t Subsystem::unpack(const std::vector<Field>& fields, const Message& in, FieldValues& values) {
    values.clear();
    size_t expectDescriptors = 0;
    for (const auto& f : fields) expectDescriptors += isDescriptorField(f);
    // Both directions matter: a stray descriptor on a plain routine is refused just like a missing
    // one. The exact count below is what lets the loop index in.descriptors without a further
    // check.
    if (in.isComplex() != (expectDescriptors > 0)) return kMigBadArguments;
    if (in.descriptors.size() != expectDescriptors) return kMigBadArguments;
    const auto& b = in.body;
    if (b.size() < 8 || b.size() % 4 != 0) return kMigBadArguments;
    size_t off = 8;
    // Descriptor forms and the repeated counts of out-of-line data.
    size_t di = 0;
    // Maps a field's index to its descriptor's index. For String, OutOfLine, Word, Port the
    // entries are 0, 0, 0, 1, and those of the inline fields are not read.
    std::vector<size_t> descriptorOf(fields.size(), 0);
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        if (!isDescriptorField(f)) continue;
        const Descriptor& d = in.descriptors[di];
        descriptorOf[i] = di++;
        if (f.kind == FieldKind::OutOfLine && d.type != Descriptor::Type::OutOfLine) return kMigTypeError;
        if (f.kind == FieldKind::Port &&
            (d.type != Descriptor::Type::Port || d.disposition != receivedDisposition(f.disposition)))
            return kMigTypeError;
    }
    for (const auto& d : in.descriptors) {
        if (d.type != Descriptor::Type::OutOfLine) continue;
        uint32_t count;
        if (!getWord(b, off, count)) return kMigBadArguments;
        // The inline count must agree with the bytes that really came with the descriptor.
        if (count != d.data.size()) return kMigBadArguments;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        switch (f.kind) {
            case FieldKind::Word: {
                uint32_t w;
                if (!getWord(b, off, w)) return kMigBadArguments;
                values.emplace_back(w);
                break;
            }
            case FieldKind::Words: {
                // The length comes from the field list, not from the message, so the sender cannot
                // choose the allocation.
                std::vector<uint32_t> ws(f.count);
                for (auto& w : ws)
                    if (!getWord(b, off, w)) return kMigBadArguments;
                values.emplace_back(std::move(ws));
                break;
            }
            case FieldKind::String: {
                uint32_t offset, count;
                if (!getWord(b, off, offset) || !getWord(b, off, count)) return kMigBadArguments;
                // The count is bounded before the rounding and the range check use it. Zero is
                // refused because even an empty string has its NUL.
                if (offset != 0 || count == 0 || count > f.count) return kMigBadArguments;
                // Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
                size_t padded = (count + 3u) & ~size_t(3);
                if (off + padded > b.size()) return kMigBadArguments;
                const char* s = reinterpret_cast<const char*>(b.data() + off);
                // Searches only the counted bytes, so a zero in the padding does not count as the
                // terminator. The string ends at the first NUL found.
                const void* nul = std::memchr(s, 0, count);
                if (!nul) return kMigBadArguments;
                values.emplace_back(std::string(s, static_cast<const char*>(nul) - s));
                off += padded;
                break;
            }
            case FieldKind::OutOfLine:
                values.emplace_back(in.descriptors[descriptorOf[i]].data);
                break;
            case FieldKind::Port:
                values.emplace_back(in.descriptors[descriptorOf[i]].port);
                break;
        }
    }
    // Leftover bytes are an error: two words followed by an extra one make a body of 20 bytes, but
    // off stops at 16.
    if (off != b.size()) return kMigBadArguments;
    return 0;
}

Subsystem::Subsystem(uint32_t base, std::vector<Routine> routines, uint32_t maxMessageSize)
    : base_(base), maxSize_(maxMessageSize), routines_(std::move(routines)) {}

const Routine* Subsystem::routine(uint32_t id) const {
    // The first test keeps the unsigned subtraction from wrapping. With base 0x5000 and six
    // routines, 0x5005 is the last valid id and 0x5006 gives null. The pointer lives as long as
    // the subsystem.
    if (id < base_ || id - base_ >= routines_.size()) return nullptr;
    return &routines_[id - base_];
}

// Leaves a complete reply on every path, so a true result means only that the id is served, not
// that the call succeeded. request and reply must be different objects, since reply is reset
// first.
bool Subsystem::demux(const Message& request, Message& reply, void* context) const {
    reply = Message();
    reply.bits = request.bits & 0x1F;
    reply.id = request.id + kReplyIdOffset;
    // Drops whatever the reply held and leaves a 12-byte body: the NDR record and the code.
    auto fail = [&](int32_t code) {
        reply.descriptors.clear();
        reply.bits &= ~kComplexBit;
        reply.body.assign(kNdrRecord, kNdrRecord + 8);
        putWord(reply.body, static_cast<uint32_t>(code));
    };
    const Routine* r = routine(request.id);
    if (!r || !r->body) {
        fail(kMigBadId);
        return false;
    }
    FieldValues in;
    int32_t code = request.size() > maxSize_ ? kMigBadArguments : unpack(r->request, request, in);
    // Tested after unpacking, so a malformed request without a trailer reports the layout error
    // instead.
    if (code == 0 && r->needsAuditToken && !request.auditTrailer) code = kMigTrailerError;
    if (code != 0) {
        fail(code);
        return true;
    }
    FieldValues out;
    // The context refers to the request itself, so a body must not keep it beyond the call.
    CallContext call{request, request.auditTrailer.value_or(nullptr), context};
    code = r->body(in, out, call);
    if (code != 0) {
        fail(code);
        return true;
    }
    bool complex = false;
    for (const auto& f : r->reply) complex |= isDescriptorField(f);
    Message packed;
    // The body has already run here, so its effects stand even though the caller receives an
    // error.
    if (out.size() != r->reply.size() || !pack(r->reply, out, packed)) {
        fail(kMigTypeError);
        return true;
    }
    reply.descriptors = std::move(packed.descriptors);
    if (complex) {
        reply.bits |= kComplexBit;
        reply.body = std::move(packed.body);
    } else {
        // A simple reply carries the result code after the NDR record.
        reply.body.assign(kNdrRecord, kNdrRecord + 8);
        putWord(reply.body, 0);
        // packed.body starts with an NDR record of its own, which is skipped here.
        reply.body.insert(reply.body.end(), packed.body.begin() + 8, packed.body.end());
    }
    return true;
}

bool Subsystem::packRequest(uint32_t id, const FieldValues& in, Message& out) const {
    const Routine* r = routine(id);
    out = Message();
    if (!r) return false;
    out.id = id;
    out.bits = kMakeSendOnce;  // the reply port's disposition
    return pack(r->request, in, out);
}

// out is cleared first, so results of an earlier call never survive a failure.
int32_t Subsystem::unpackReply(uint32_t id, const Message& reply, FieldValues& out) const {
    out.clear();
    const Routine* r = routine(id);
    if (!r) return kMigBadId;
    if (reply.id != id + kReplyIdOffset) return kMigReplyMismatch;
    // A simple reply with just a code: a failure of the transport or of the body.
    if (!reply.isComplex() && reply.body.size() == 12) {
        size_t off = 8;
        uint32_t code = 0;
        getWord(reply.body, off, code);
        // Tested before the field list is consulted, because a failed routine sends this short
        // form even when its normal reply is complex. A code of 0 goes on, as it is the whole
        // reply of a routine with no results.
        if (code != 0) return static_cast<int32_t>(code);
    }
    bool complex = false;
    for (const auto& f : r->reply) complex |= isDescriptorField(f);
    if (complex) return unpack(r->reply, reply, out);
    if (reply.isComplex() || reply.body.size() < 12) return kMigTypeError;
    Message inner = reply;
    size_t off = 8;
    uint32_t code = 0;
    getWord(reply.body, off, code);
    if (code != 0) return static_cast<int32_t>(code);
    // Cuts out the code so that the fields follow the NDR record directly, where unpack expects
    // them.
    inner.body.erase(inner.body.begin() + 8, inner.body.begin() + 12);
    return unpack(r->reply, inner, out);
}

}  // namespace platform::machrpc
