/*
 * Turns an Object tree into a flat byte body plus a list of file descriptors, and back, and packs
 * the fixed-size header that announces both. encode() runs a Writer down the tree, emitting a tag
 * and then a payload per value; decode() runs a Reader over the same layout, so the two switches
 * must change together. A descriptor appears in the body as an index into the list. Encoded owns
 * the duplicates made for sending, while decode() takes charge of the received descriptors and
 * leaves the caller's list empty whether it succeeds or fails. Limits on depth, value count, body
 * size and descriptors are checked in both directions.
 */
#include "platform/tavel/Wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace platform::tavel::wire {

namespace {

// These numbers are the wire format, so renumbering one breaks peers that use the old value. A
// boolean is carried by its tag alone, with no payload.
enum Tag : uint8_t {
    kNull = 0,
    kFalse = 1,
    kTrue = 2,
    kInt64 = 3,
    kUInt64 = 4,
    kDouble = 5,
    kString = 6,
    kData = 7,
    kUuid = 8,
    kDate = 9,
    kArray = 10,
    kDictionary = 11,
    kFd = 12,
    kShm = 13,
    kEndpoint = 14,
};

// Shifting instead of copying memory makes the byte order little-endian on any host: 0x01020304 is
// stored as 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Appends to an Encoded it does not own. After a failure the body and descriptor list hold a
// partial message, which encode() discards.
class Writer {
  public:
    Writer(Encoded& out) : out_(out) {}
    std::string error;

    void byte(uint8_t b) { out_.body.push_back(b); }
    // Writes seven bits per byte, lowest first, with the top bit set while more follow. 300
    // becomes AC 02: the low seven bits 0x2C with 0x80 added, then 300 >> 7 = 2. A full 64-bit
    // value takes ten bytes.
    void varint(uint64_t v) {
        while (v >= 0x80) {
            byte(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        byte(static_cast<uint8_t>(v));
    }
    void fixed64(uint64_t v) {
        size_t n = out_.body.size();
        out_.body.resize(n + 8);
        put64(out_.body.data() + n, v);
    }
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        std::vector<uint8_t>& body = out_.body;
        // Growth leaves room past a large run of bytes: the vector's own growth would fit it
        // exactly, and the next byte would move the whole body again.
        if (body.capacity() - body.size() < n)
            body.reserve(std::max(2 * body.capacity(), body.size() + n + std::max<size_t>(n / 4, 64)));
        body.insert(body.end(), b, b + n);
    }
    // Duplicates the descriptor so that the message stays valid if the sender closes its own, and
    // leaves the original untouched. A negative descriptor fails the message.
    bool fd(int fd) {
        if (out_.fds.size() >= kMaxFds) return fail("too many file descriptors");
        int copy = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return fail("file descriptor cannot be duplicated");
        // The index is the list size before the push, so the first descriptor is 0.
        varint(out_.fds.size());
        out_.fds.push_back(copy);
        return true;
    }
    bool fail(const char* why) {
        // The first reason is kept, so an outer level that fails afterwards cannot hide the cause.
        if (error.empty()) error = why;
        return false;
    }

    bool value(const Object& v, int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        // Tested on entry to a value, so a last large string can still push the body past the
        // limit; encode() tests the final size again.
        if (out_.body.size() > kMaxBodySize) return fail("message too large");
        if (++values_ > kMaxValues) return fail("too many values in one message");
        uint64_t bits;
        switch (v.type()) {
            case Type::Null:
                byte(kNull);
                return true;
            case Type::Bool:
                byte(*v.asBool() ? kTrue : kFalse);
                return true;
            case Type::Int64: {
                int64_t i = *v.asInt64();
                byte(kInt64);
                // Zigzag mapping keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2,
                // 3. The shift by 63 gives all ones for a negative number and zero otherwise.
                varint((static_cast<uint64_t>(i) << 1) ^ static_cast<uint64_t>(i >> 63));
                return true;
            }
            case Type::UInt64:
                byte(kUInt64);
                varint(*v.asUInt64());
                return true;
            case Type::Double: {
                double d = *v.asDouble();
                // The bit pattern is copied unchanged, so no rounding occurs on the way.
                std::memcpy(&bits, &d, 8);
                byte(kDouble);
                fixed64(bits);
                return true;
            }
            case Type::Date: {
                double d = *v.asDate();
                std::memcpy(&bits, &d, 8);
                byte(kDate);
                fixed64(bits);
                return true;
            }
            case Type::String: {
                auto s = *v.asString();
                byte(kString);
                varint(s.size());
                bytes(s.data(), s.size());
                return true;
            }
            case Type::Data: {
                const auto& d = *v.asData();
                byte(kData);
                varint(d.size());
                bytes(d.data(), d.size());
                return true;
            }
            case Type::Uuid:
                byte(kUuid);
                // The size is fixed at 16, so no length is written and the Reader expects none.
                bytes(v.asUuid()->bytes.data(), 16);
                return true;
            case Type::Array: {
                byte(kArray);
                varint(v.asArray()->size());
                for (const auto& item : *v.asArray())
                    if (!value(item, depth + 1)) return false;
                return true;
            }
            case Type::Dictionary: {
                byte(kDictionary);
                varint(v.asDictionary()->size());
                for (const auto& [k, item] : *v.asDictionary()) {
                    varint(k.size());
                    bytes(k.data(), k.size());
                    if (!value(item, depth + 1)) return false;
                }
                return true;
            }
            case Type::FileDescriptor:
                byte(kFd);
                return fd(v.fd());
            case Type::SharedMemory:
                byte(kShm);
                // The descriptor index comes before the size, the order in which the Reader takes
                // them.
                if (!fd(v.fd())) return false;
                varint(v.asSharedMemory()->size());
                return true;
            case Type::Endpoint:
                byte(kEndpoint);
                return fd(v.asEndpoint()->fd());
            case Type::Connection:
                return fail("a connection cannot be sent");
            case Type::Error:
                return fail("an error cannot be sent");
        }
        return fail("unknown type");
    }

  private:
    Encoded& out_;
    size_t values_ = 0;
};

// Accepts n bytes only if they are well-formed UTF-8; an empty run passes. Reader applies it to
// strings and dictionary keys before building them.
bool validUtf8(const uint8_t* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the continuation bytes are read, or a sequence cut off at the end would
        // be read past n.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Refuses code points written longer than needed, surrogates, and values above the Unicode
        // range. C0 80 decodes to 0 in two bytes and fails the first test; ED A0 80 decodes to
        // 0xD800 and fails the last.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Walks the body once with a cursor that does not pass end_. After a failure the counters and
// cursor are left where they stood, so a Reader is not to be used again.
class Reader {
  public:
    Reader(const uint8_t* p, size_t n, std::vector<int>& fds)
        : p_(p), end_(p + n), fds_(fds), used_(fds.size()) {}
    std::string error;

    bool fail(const char* why) {
        if (error.empty()) error = why;
        return false;
    }
    bool atEnd() const { return p_ == end_; }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    // Bytes left once the items announced by enclosing containers have their minimum.
    size_t room() const { return remaining() > owed_ ? remaining() - owed_ : 0; }

    bool varint(uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) return fail("truncated varint");
            uint8_t b = *p_++;
            // The tenth byte lands at shift 63, where one bit is left, so anything above 1 would
            // lose bits or continue past 64.
            if (shift == 63 && b > 1) return fail("varint overflow");
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return true;
        }
        return fail("varint too long");
    }
    // Success guarantees that n bytes can be read at the cursor, which the string, data and key
    // cases rely on. With 10 bytes left and 2 owed to later items, a length of 9 is refused
    // although 9 bytes exist.
    bool length(uint64_t& n) {
        if (!varint(n)) return false;
        if (n > room()) return fail("length beyond end of frame");
        return true;
    }
    // The count of a container whose items take at least `itemBytes` each: it must fit in the
    // bytes left once the items the enclosing containers still owe are counted, so that what
    // every open level reserves is bounded by the frame itself, not by what it announces.
    bool count(uint64_t& n, size_t itemBytes) {
        if (!varint(n)) return false;
        // Dividing the room, not multiplying n, keeps a huge announced count from overflowing the
        // comparison.
        if (n > room() / itemBytes) return fail("count beyond end of frame");
        // The subtraction cannot wrap: values_ + owedValues_ stays within kMaxValues, because a
        // count is accepted only if it fits and each item then moves one unit from owed to
        // decoded.
        if (n > kMaxValues - values_ - owedValues_) return fail("too many values in one message");
        return true;
    }
    bool fixed64(uint64_t& v) {
        if (remaining() < 8) return fail("truncated number");
        v = get64(p_);
        p_ += 8;
        return true;
    }
    // Hands the descriptor over and marks its slot -1, which both exposes a second reference and
    // keeps decode() from closing it. From here the caller has to close it or pass it on.
    bool takeFd(int& fd) {
        uint64_t index;
        if (!varint(index)) return false;
        if (index >= fds_.size()) return fail("file descriptor index out of range");
        if (fds_[index] < 0) return fail("file descriptor referenced twice");
        fd = fds_[index];
        fds_[index] = -1;
        --used_;
        return true;
    }
    size_t unusedFds() const { return used_; }

    // Decodes one value at the cursor, recursing for containers. The depth test bounds the
    // recursion, and so the stack, whatever the body nests.
    bool value(Object& out, int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        if (p_ == end_) return fail("truncated value");
        if (++values_ > kMaxValues) return fail("too many values in one message");
        uint8_t tag = *p_++;
        uint64_t n = 0;
        switch (tag) {
            case kNull:
                out = Object();
                return true;
            case kFalse:
                out = Object::boolean(false);
                return true;
            case kTrue:
                out = Object::boolean(true);
                return true;
            case kInt64:
                if (!varint(n)) return false;
                // Undoes the zigzag mapping in unsigned arithmetic: ~(n & 1) + 1 is zero for even
                // n and all ones for odd n. For n = 3 this is 1 ^ all ones, which is -2.
                out = Object::int64(static_cast<int64_t>((n >> 1) ^ (~(n & 1) + 1)));
                return true;
            case kUInt64:
                if (!varint(n)) return false;
                out = Object::uint64(n);
                return true;
            case kDouble:
            case kDate: {
                if (!fixed64(n)) return false;
                double d;
                std::memcpy(&d, &n, 8);
                out = tag == kDouble ? Object::real(d) : Object::date(d);
                return true;
            }
            case kString:
                if (!length(n)) return false;
                if (!validUtf8(p_, n)) return fail("string is not valid UTF-8");
                out = Object::string(std::string_view(reinterpret_cast<const char*>(p_), n));
                p_ += n;
                return true;
            case kData:
                if (!length(n)) return false;
                out = Object::data(p_, n);
                p_ += n;
                return true;
            case kUuid: {
                if (remaining() < 16) return fail("truncated uuid");
                UuidBytes u;
                std::memcpy(u.bytes.data(), p_, 16);
                p_ += 16;
                out = Object::uuid(u);
                return true;
            }
            case kArray: {
                // Every item takes at least one byte (its tag).
                if (!count(n, 1)) return false;
                Array items;
                items.reserve(n);
                // The items' minimum is owed before the loop and released one item at a time, just
                // before that item is decoded. While item 1 of 3 is read, 2 bytes are held back
                // for the others, so a nested container cannot claim them.
                owed_ += n;
                owedValues_ += n;
                for (uint64_t i = 0; i < n; ++i) {
                    --owed_;
                    --owedValues_;
                    items.emplace_back();
                    if (!value(items.back(), depth + 1)) return false;
                }
                out = Object::array(std::move(items));
                return true;
            }
            case kDictionary: {
                // Every entry takes at least two bytes (key length and the value's tag).
                if (!count(n, 2)) return false;
                Dictionary entries;
                owed_ += 2 * n;
                owedValues_ += n;
                for (uint64_t i = 0; i < n; ++i) {
                    // Releases this entry's two bytes before its key length is checked; otherwise
                    // the entry would be charged twice for its own bytes.
                    owed_ -= 2;
                    --owedValues_;
                    uint64_t klen;
                    if (!length(klen)) return false;
                    if (!validUtf8(p_, klen)) return fail("key is not valid UTF-8");
                    std::string key(reinterpret_cast<const char*>(p_), klen);
                    p_ += klen;
                    Object item;
                    if (!value(item, depth + 1)) return false;
                    // A repeated key fails the whole message instead of silently keeping one of
                    // the two values.
                    if (!entries.emplace(std::move(key), std::move(item)).second)
                        return fail("duplicate key");
                }
                out = Object::dictionary(std::move(entries));
                return true;
            }
            case kFd: {
                int fd;
                if (!takeFd(fd)) return false;
                out = Object::fileDescriptor(fd);
                return true;
            }
            case kShm: {
                int fd;
                if (!takeFd(fd)) return false;
                // The descriptor has already left the list, so decode() would not close it; a
                // failure here has to.
                if (!varint(n)) {
                    ::close(fd);
                    return false;
                }
                auto region = SharedMemory::adopt(fd, n);  // closes fd on failure
                if (!region) return fail("shared memory smaller than announced or not sealed");
                out = Object::sharedMemory(std::move(region));
                return true;
            }
            case kEndpoint: {
                int fd;
                if (!takeFd(fd)) return false;
                out = Object::endpoint(std::make_shared<Endpoint>(fd));
                return true;
            }
            default:
                return fail("unknown type tag");
        }
    }

  private:
    const uint8_t* p_;
    const uint8_t* end_;
    std::vector<int>& fds_;
    // Descriptors not yet taken: it starts at the list size and drops with each takeFd().
    size_t used_;
    size_t owed_ = 0;    // bytes the items announced by open containers still need
    size_t values_ = 0;       // values decoded so far
    size_t owedValues_ = 0;  // values announced by open containers, not yet decoded
};

}  // namespace

// Clearing the source list matters for ownership: a descriptor left in it would be closed by the
// source's destructor as well.
Encoded::Encoded(Encoded&& o) noexcept : body(std::move(o.body)), fds(std::move(o.fds)) {
    o.fds.clear();
}
Encoded& Encoded::operator=(Encoded&& o) noexcept {
    // Without this test, assigning an object to itself would close the descriptors it still lists.
    if (this != &o) {
        for (int fd : fds) ::close(fd);
        body = std::move(o.body);
        fds = std::move(o.fds);
        o.fds.clear();
    }
    return *this;
}
Encoded::~Encoded() {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// Fields sit at fixed offsets: magic 0, body size 4, kind 8, a zero byte 9, descriptor count 10,
// serial 12 and inReplyTo 20, ending at byte 28. An fdCount of 300 is stored as 2C 01.
void writeHeader(const Header& h, uint8_t out[kHeaderSize]) {
    put32(out, kMagic);
    put32(out + 4, h.bodySize);
    out[8] = static_cast<uint8_t>(h.kind);
    out[9] = 0;
    out[10] = static_cast<uint8_t>(h.fdCount);
    out[11] = static_cast<uint8_t>(h.fdCount >> 8);
    put64(out + 12, h.serial);
    put64(out + 20, h.inReplyTo);
}

// On failure h may already be partly filled, so its fields count only when this returns true. A
// header that passes announces no more than kMaxBodySize bytes and kMaxFds descriptors.
bool readHeader(const uint8_t in[kHeaderSize], Header& h, std::string& error) {
    if (get32(in) != kMagic) {
        error = "bad frame magic";
        return false;
    }
    h.bodySize = get32(in + 4);
    uint8_t kind = in[8];
    h.fdCount = static_cast<uint16_t>(in[10] | (in[11] << 8));
    h.serial = get64(in + 12);
    h.inReplyTo = get64(in + 20);
    if (in[9] != 0 || kind < 1 || kind > 4) {
        error = "bad frame kind";
        return false;
    }
    // Converted after the range test, so h.kind receives a number from 1 to 4.
    h.kind = static_cast<Kind>(kind);
    if (h.kind == Kind::Goodbye && (h.bodySize != 0 || h.fdCount != 0)) {
        error = "goodbye frame with a body";
        return false;
    }
    if (h.bodySize > kMaxBodySize) {
        error = "frame larger than the limit";
        return false;
    }
    if (h.fdCount > kMaxFds) {
        error = "too many file descriptors";
        return false;
    }
    return true;
}

bool encode(const Object& value, Encoded& out, std::string& error) {
    // Replacing the old content also closes descriptors that an earlier message left in out.
    out = Encoded();
    // Most messages are small: one allocation instead of a doubling from one byte up.
    out.body.reserve(256);
    Writer w(out);
    // The Writer sets no error when just the final size is over the limit, hence the default text
    // below.
    if (!w.value(value, 0) || out.body.size() > kMaxBodySize) {
        error = w.error.empty() ? "message too large" : w.error;
        // Closes the duplicates made before the failure, so the caller gets an empty message.
        out = Encoded();
        return false;
    }
    return true;
}

bool decode(const uint8_t* body, size_t size, std::vector<int>& fds, Object& out, std::string& error) {
    Reader r(body, size, fds);
    Object v;
    bool ok;
    // Turning a failed allocation into an ordinary failure lets the descriptor cleanup below still
    // run.
    try {
        ok = r.value(v, 0);
    } catch (const std::bad_alloc&) {
        ok = r.fail("out of memory decoding the message");
    }
    // The body must hold exactly one value and refer to every descriptor received; leftovers of
    // either kind fail the message.
    if (ok && !r.atEnd()) ok = r.fail("trailing bytes after the value");
    if (ok && r.unusedFds() != 0) ok = r.fail("file descriptor sent but not referenced");
    // Runs on success and failure alike. Slots already taken are -1 and are skipped, so what
    // remains here belongs to no decoded object.
    for (int& fd : fds)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    fds.clear();
    if (!ok) {
        error = r.error;
        return false;
    }
    // Assigned last, so out keeps its previous value when decoding fails.
    out = std::move(v);
    return true;
}

}  // namespace platform::tavel::wire
