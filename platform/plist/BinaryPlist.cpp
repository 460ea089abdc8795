#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <list>

#include "platform/plist/Codecs.h"
#include "platform/plist/PropertyList.h"
#include "platform/plist/Unicode.h"

namespace platform::plist::codec {

namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr size_t kTrailerSize = 32;

class BinaryReader {
  public:
    BinaryReader(std::string_view bytes, Error* error)
        : d_(reinterpret_cast<const uint8_t*>(bytes.data())), n_(bytes.size()), error_(error) {}

    std::optional<Value> read() {
        if (n_ < kMagic.size() + kTrailerSize + 1 || std::memcmp(d_, kMagic.data(), kMagic.size()) != 0)
            return fail("Binary property list is truncated or has no header");
        const uint8_t* t = d_ + n_ - kTrailerSize;
        offsetSize_ = t[6];
        refSize_ = t[7];
        numObjects_ = be(t + 8, 8);
        uint64_t top = be(t + 16, 8);
        tableOffset_ = be(t + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return fail("Binary property list has bad integer sizes in its trailer");
        uint64_t tableEnd = n_ - kTrailerSize;
        if (numObjects_ == 0 || top >= numObjects_ || tableOffset_ < kMagic.size() ||
            tableOffset_ > tableEnd || numObjects_ > (tableEnd - tableOffset_) / offsetSize_)
            return fail("Binary property list has a bad object table");
        if (refSize_ < 8 && numObjects_ > (uint64_t(1) << (8 * refSize_)))
            return fail("Binary property list has more objects than its references can name");
        slots_.assign(numObjects_, Slot{});
        Value out;
        if (!object(top, 0, out)) return std::nullopt;
        return out;
    }

  private:
    static uint64_t be(const uint8_t* p, unsigned size) {
        // References and offsets are read for every object: the usual widths in one load.
        if constexpr (std::endian::native == std::endian::little) {
            if (size == 4) {
                uint32_t v;
                std::memcpy(&v, p, 4);
                return __builtin_bswap32(v);
            }
            if (size == 8) {
                uint64_t v;
                std::memcpy(&v, p, 8);
                return __builtin_bswap64(v);
            }
        }
        if (size == 1) return p[0];
        if (size == 2) return uint64_t(p[0]) << 8 | p[1];
        uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i) v = v << 8 | p[i];
        return v;
    }

    std::nullopt_t fail(std::string message) {
        readFailed(error_, std::move(message));
        return std::nullopt;
    }
    bool failed(std::string message) {
        fail(std::move(message));
        return false;
    }

    // Bytes at [pos, pos+len) must lie inside the object area (before the offset table).
    bool have(uint64_t pos, uint64_t len) const { return pos <= tableOffset_ && len <= tableOffset_ - pos; }

    // The count in a marker's low nibble, or the integer object that follows it.
    bool count(uint8_t marker, uint64_t& pos, uint64_t& out) {
        out = marker & 0x0F;
        if (out != 0x0F) return true;
        if (!have(pos, 1)) return failed("Binary property list object is truncated");
        uint8_t m = d_[pos];
        if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3)
            return failed("Binary property list has a bad object count");
        unsigned size = 1u << (m & 0x0F);
        if (!have(pos + 1, size)) return failed("Binary property list object is truncated");
        out = be(d_ + pos + 1, size);
        pos += 1 + size;
        return true;
    }

    enum : uint8_t { kReading = 1, kRead = 2, kKeyChecked = 4 };

    // Reads object `index` into `out`, which must stay where it is until the whole read is
    // done: later references to the object are copied from there, so that nothing is kept
    // twice for objects referenced once (most of them).
    bool object(uint64_t index, size_t depth, Value& out) {
        if (index >= numObjects_) return failed("Binary property list has an object reference out of range");
        Slot& slot = slots_[index];
        if (slot.state & kRead) {
            out = *slot.where;
            return true;
        }
        if (slot.state & kReading) return failed("Binary property list contains a reference cycle");
        if (depth > kMaxDepth) return failed("Binary property list is nested too deeply");
        uint64_t pos;
        if (!offset(index, pos)) return false;
        slot.state |= kReading;
        if (!parseAt(pos, depth, out, slot.size)) return false;
        slot.state = kRead;
        slot.where = &out;
        return true;
    }

    // Where a value read into a place that is about to change (a set's members before
    // sorting) is kept from now on.
    void keep(uint64_t index, const Value* place) {
        Slot& slot = slots_[index];
        if (slot.where == place) slot.where = &kept_.emplace_back(*place);
    }

    bool offset(uint64_t index, uint64_t& pos) {
        pos = be(d_ + tableOffset_ + index * offsetSize_, offsetSize_);
        if (pos < kMagic.size() || pos >= tableOffset_)
            return failed("Binary property list has an object offset out of range");
        return true;
    }

    // A dictionary key. ASCII strings, the usual keys, are read in place and checked once,
    // however many dictionaries share them; other objects go through object().
    bool key(uint64_t index, size_t depth, std::string_view& out) {
        if (index >= numObjects_) return failed("Binary property list has an object reference out of range");
        Slot& slot = slots_[index];
        uint8_t state = slot.state;
        if (state & kRead) return keyText(*slot.where, out);
        if ((state & kKeyChecked) && slot.text) {
            out = std::string_view(slot.text, slot.textSize);
            return true;
        }
        if (!(state & kReading)) {
            if (!(state & kKeyChecked) && depth > kMaxDepth)
                return failed("Binary property list is nested too deeply");
            uint64_t pos;
            if (!offset(index, pos)) return false;
            uint8_t marker = d_[pos];
            if ((marker >> 4) == 0x5) {
                uint64_t n;
                ++pos;
                if (!count(marker, pos, n)) return false;
                if (!have(pos, n)) return failed("Binary property list data or string is truncated");
                out = std::string_view(reinterpret_cast<const char*>(d_ + pos), n);
                if (state & kKeyChecked) return true;
                if (!unicode::isASCII(out)) return failed("Binary property list string is not valid text");
                slot.state |= kKeyChecked;
                if (n <= UINT32_MAX) {
                    slot.text = out.data();
                    slot.textSize = static_cast<uint32_t>(n);
                }
                return true;
            }
        }
        Value& holder = kept_.emplace_back();
        return object(index, depth, holder) && keyText(holder, out);
    }
    bool keyText(const Value& key, std::string_view& out) {
        const std::string* s = key.asString();
        if (!s) return failed("Binary property list dictionary key is not a string");
        out = *s;
        return true;
    }

    // Dictionaries of one shape (records of the same kind) share their key objects; the
    // entries of the last few shapes seen in key order are kept, keys with null values.
    const Value::Dictionary* sameKeys(const uint8_t* keyRefs, uint64_t n) const {
        if (n < kShapeMin) return nullptr;
        for (const Shape& s : shapes_)
            if (s.n == n && std::memcmp(s.keyRefs, keyRefs, n * refSize_) == 0) return &s.entries;
        return nullptr;
    }
    void remember(const uint8_t* keyRefs, uint64_t n, const Value::Dictionary& dict) {
        if (n < kShapeMin) return;
        Shape& s = shapes_[nextShape_++ % shapes_.size()];
        s.keyRefs = keyRefs;
        s.n = n;
        s.entries = dict;
        for (auto& entry : s.entries) entry.second = Value();
    }

    // Where a container's `n` references start; `pos` moves past them.
    bool refs(uint64_t& pos, uint64_t n, const uint8_t*& out) {
        if (n > tableOffset_ / refSize_ || !have(pos, n * refSize_))
            return failed("Binary property list container runs past the end of its data");
        out = d_ + pos;
        pos += n * refSize_;
        return true;
    }
    uint64_t ref(const uint8_t* refs, uint64_t i) const { return be(refs + i * refSize_, refSize_); }

    // A container's element count with shared members counted at every place they occur:
    // `total` starts at 1 and takes each member's count as it is read.
    void add(uint64_t& total, uint64_t member) const {
        total = std::min(total + slots_[member].size, kMaxExpandedElements + 1);
    }
    bool expanded(uint64_t total, uint32_t& size) {
        size = static_cast<uint32_t>(total);
        if (total > kMaxExpandedElements)
            return failed("Binary property list expands to more than " +
                          std::to_string(kMaxExpandedElements) + " elements");
        return true;
    }

    bool parseAt(uint64_t pos, size_t depth, Value& out, uint32_t& size) {
        uint8_t marker = d_[pos++];
        uint8_t low = marker & 0x0F;
        switch (marker >> 4) {
            case 0x0:
                if (marker == 0x00) return out = Value(), true;
                if (marker == 0x08) return out = Value(false), true;
                if (marker == 0x09) return out = Value(true), true;
                break;
            case 0x1: {
                if (low > 4) break;
                unsigned size = 1u << low;
                if (!have(pos, size)) return failed("Binary property list integer is truncated");
                if (size == 16) {
                    uint64_t hi = be(d_ + pos, 8), lo = be(d_ + pos + 8, 8);
                    if (hi == 0)
                        out = lo <= uint64_t(INT64_MAX) ? Value(static_cast<int64_t>(lo)) : Value(lo);
                    else if (hi == ~uint64_t(0) && (lo >> 63))
                        out = Value(static_cast<int64_t>(lo));
                    else
                        return failed("Binary property list integer does not fit in 64 bits");
                    return true;
                }
                uint64_t v = be(d_ + pos, size);
                // 1-, 2- and 4-byte integers are unsigned; 8-byte ones are signed.
                out = Value(static_cast<int64_t>(v));
                return true;
            }
            case 0x2:
            case 0x3: {
                if ((marker >> 4) == 0x3 && low != 3) break;
                if (low != 2 && low != 3) break;
                unsigned size = 1u << low;
                if (!have(pos, size)) return failed("Binary property list real is truncated");
                double v;
                if (size == 4)
                    v = std::bit_cast<float>(static_cast<uint32_t>(be(d_ + pos, 4)));
                else
                    v = std::bit_cast<double>(be(d_ + pos, 8));
                out = (marker >> 4) == 0x3 ? Value(Date{v}) : Value(v);
                return true;
            }
            case 0x4:
            case 0x5:
            case 0x7: {
                uint64_t n;
                if (!count(marker, pos, n)) return false;
                if (!have(pos, n)) return failed("Binary property list data or string is truncated");
                const char* p = reinterpret_cast<const char*>(d_ + pos);
                if ((marker >> 4) == 0x4) return out = Value::data(p, n), true;
                std::string_view s(p, n);
                if ((marker >> 4) == 0x5 ? !unicode::isASCII(s) : !unicode::isValidUTF8(s))
                    return failed("Binary property list string is not valid text");
                out = Value(s);
                return true;
            }
            case 0x6: {
                uint64_t n;
                if (!count(marker, pos, n)) return false;
                if (n > tableOffset_ / 2 || !have(pos, 2 * n))
                    return failed("Binary property list string is truncated");
                std::string s;
                if (!unicode::utf16BEToUTF8(d_ + pos, n, s))
                    return failed("Binary property list string is not valid UTF-16");
                out = Value(std::move(s));
                return true;
            }
            case 0x8: {
                unsigned size = low + 1u;
                if (size > 8) break;
                if (!have(pos, size)) return failed("Binary property list UID is truncated");
                out = Value::dictionary({{std::string(kUIDKey), Value(be(d_ + pos, size))}});
                return true;
            }
            case 0xA:
            case 0xC: {
                uint64_t n;
                const uint8_t* r = nullptr;
                if (!count(marker, pos, n) || !refs(pos, n, r)) return false;
                // Sized once: the members are read in place and stay there (the buffer moves
                // with the vector into the value).
                Value::Array items(n);
                uint64_t total = 1;
                for (uint64_t i = 0; i < n; ++i) {
                    uint64_t member = ref(r, i);
                    if (!object(member, depth + 1, items[i])) return false;
                    add(total, member);
                }
                if (!expanded(total, size)) return false;
                if ((marker >> 4) == 0xA) return out = Value(std::move(items)), true;
                // A set sorts its members and drops duplicates, so they move.
                for (uint64_t i = 0; i < n; ++i) keep(ref(r, i), &items[i]);
                out = Value::set(std::move(items));
                return true;
            }
            case 0xD: {
                uint64_t n;
                const uint8_t* r = nullptr;
                if (!count(marker, pos, n)) return false;
                if (n > tableOffset_)
                    return failed("Binary property list container runs past the end of its data");
                if (!refs(pos, 2 * n, r)) return false;
                Value::Dictionary dict;
                uint64_t total = 1;
                if (const Value::Dictionary* shape = sameKeys(r, n)) {
                    // The key objects of a dictionary read before, in the same order: its
                    // entries are copied as they stand (sorted, no key compared again) and the
                    // values read into them.
                    dict = *shape;
                    auto it = dict.begin();
                    for (uint64_t i = 0; i < n; ++i, ++it) {
                        uint64_t keyIndex = ref(r, i), valueIndex = ref(r, n + i);
                        if (!object(valueIndex, depth + 1, it->second)) return false;
                        add(total, keyIndex);
                        add(total, valueIndex);
                    }
                    if (!expanded(total, size)) return false;
                    out = Value(std::move(dict));
                    return true;
                }
                bool sorted = true;
                for (uint64_t i = 0; i < n; ++i) {
                    std::string_view k;
                    uint64_t keyIndex = ref(r, i), valueIndex = ref(r, n + i);
                    if (!key(keyIndex, depth + 1, k)) return false;
                    // Keys usually come sorted (writers keep dictionaries in key order), so
                    // the hint puts each at the end after one comparison. The value is read
                    // into its entry, where it stays.
                    size_t before = dict.size();
                    auto it = dict.emplace_hint(dict.end(), std::piecewise_construct,
                                                std::forward_as_tuple(k), std::forward_as_tuple());
                    if (std::next(it) != dict.end()) sorted = false;
                    if (dict.size() == before) {
                        sorted = false;
                        // A later duplicate wins. The earlier entry is kept aside, not
                        // overwritten, as later references may still copy its value.
                        kept_nodes_.push_back(dict.extract(it));
                        it = dict.emplace(std::piecewise_construct, std::forward_as_tuple(k),
                                          std::forward_as_tuple())
                                 .first;
                    }
                    if (!object(valueIndex, depth + 1, it->second)) return false;
                    add(total, keyIndex);
                    add(total, valueIndex);
                }
                if (!expanded(total, size)) return false;
                if (sorted) remember(r, n, dict);
                out = Value(std::move(dict));
                return true;
            }
            default:
                break;
        }
        char buf[64];
        std::snprintf(buf, sizeof buf, "Binary property list has an unknown object marker 0x%02X", marker);
        return failed(buf);
    }

    const uint8_t* d_;
    size_t n_;
    Error* error_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    uint64_t numObjects_ = 0, tableOffset_ = 0;
    static_assert(kMaxExpandedElements < UINT32_MAX, "a slot's element count is capped just above the limit");
    struct Slot {
        const Value* where = nullptr;  // once read: the value's first place in the result
        const char* text = nullptr;    // an ASCII key's text, once checked
        uint32_t textSize = 0;
        uint32_t size = 1;  // elements, counting shared members at every place (capped)
        uint8_t state = 0;
    };
    std::vector<Slot> slots_;
    struct Shape {
        const uint8_t* keyRefs = nullptr;
        uint64_t n = 0;
        Value::Dictionary entries;
    };
    static constexpr uint64_t kShapeMin = 2;  // keys; a shape of fewer saves nothing
    std::array<Shape, 4> shapes_;
    size_t nextShape_ = 0;
    // Rarely used, so in containers that allocate nothing until they are (stable addresses).
    std::list<Value> kept_;                                 // values whose first place did not stay
    std::vector<Value::Dictionary::node_type> kept_nodes_;  // entries replaced by a later duplicate
};

unsigned bytesFor(uint64_t v) {
    if (v <= 0xFF) return 1;
    if (v <= 0xFFFF) return 2;
    if (v <= 0xFFFFFFFF) return 4;
    return 8;
}

uint64_t mix(uint64_t x) {
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ULL;
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ULL;
    return x ^ (x >> 32);
}

uint64_t hashBytes(const void* data, size_t n, uint64_t seed) {
    auto p = static_cast<const unsigned char*>(data);
    uint64_t h = seed ^ (n * 0x9E3779B97F4A7C15ULL);
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
        h ^= h >> 29;
    }
    // The last 1 to 7 bytes in at most two loads (they may overlap: the length is in the seed).
    uint64_t w = 0;
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        w = uint64_t(a) << 32 | b;
    } else if (n > 0) {
        w = uint64_t(p[0]) << 16 | uint64_t(p[n / 2]) << 8 | p[n - 1];
    }
    return mix(h ^ w);
}

// Object indexes by hash, open addressing: no allocation per entry. The caller says what
// "equal" means, by comparing against the object an index names.
class IndexTable {
  public:
    static constexpr uint64_t kNone = ~uint64_t(0);

    IndexTable() : slots_(64) {}

    template <class Equal>
    uint64_t find(uint64_t hash, Equal&& equal) const {
        size_t mask = slots_.size() - 1;
        auto check = static_cast<uint32_t>(hash);
        for (size_t i = check & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.index == kEmpty) return kNone;
            if (s.check == check && equal(s.index)) return s.index;
        }
    }

    void insert(uint64_t hash, uint64_t index) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        place(static_cast<uint32_t>(hash), static_cast<uint32_t>(index));
        ++used_;
    }

  private:
    // Half a hash (the bucket's bits among them) and an index: small slots, as the tables
    // of a large document are the writer's largest scratch. Indexes fit, as the writer
    // refuses more objects than 32-bit references can name.
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        uint32_t check = 0;
        uint32_t index = kEmpty;
    };

    void place(uint32_t check, uint32_t index) {
        size_t mask = slots_.size() - 1;
        size_t i = check & mask;
        while (slots_[i].index != kEmpty) i = (i + 1) & mask;
        slots_[i] = {check, index};
    }

    void grow() {
        std::vector<Slot> old(2 * slots_.size());
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.index != kEmpty) place(s.check, s.index);
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

class BinaryWriter {
  public:
    explicit BinaryWriter(Error* error) : error_(error) {}

    bool write(const Value& root, std::string& out) {
        uint64_t top;
        if (!flatten(root, 0, top)) return false;
        if (objects_.size() >= UINT32_MAX) return failed("Property list has too many objects to write");
        refSize_ = bytesFor(objects_.size());
        out_ = &out;
        // The objects' sizes are known from flattening, so the buffer is sized once and each
        // object's offset goes straight into the table after them.
        uint64_t tableOffset = kMagic.size() + bytes_ + refs_.size() * refSize_;
        unsigned offsetSize = bytesFor(tableOffset);
        out.resize(tableOffset + objects_.size() * offsetSize + kTrailerSize);
        std::memcpy(out.data(), kMagic.data(), kMagic.size());
        pos_ = kMagic.size();
        for (size_t i = 0; i < objects_.size(); ++i) {
            putBE(out.data() + tableOffset + i * offsetSize, pos_, offsetSize);
            if (!emit(objects_[i])) return false;
        }
        if (pos_ != tableOffset) return failed("Property list could not be written");
        char* p = out.data() + tableOffset + objects_.size() * offsetSize;
        std::memset(p, 0, 6);
        p[6] = static_cast<char>(offsetSize);
        p[7] = static_cast<char>(refSize_);
        p = putBE(p + 8, objects_.size(), 8);
        p = putBE(p, 0, 8);
        p = putBE(p, tableOffset, 8);
        out.resize(static_cast<size_t>(p - out.data()));
        return true;
    }

  private:
    // What emit() writes for an object, decided once while flattening.
    enum class Type : uint8_t { ASCII, UTF16, Bool, Integer, Real, Date, Data, UID, Array, Set, Dictionary };
    struct Object {
        const void* at = nullptr;  // the value in the caller's tree, or the text's bytes
        uint64_t word = 0;         // text: its size; UID: its value; container: first child in refs_
        Type type = Type::ASCII;

        const Value& value() const { return *static_cast<const Value*>(at); }
        std::string_view text() const { return {static_cast<const char*>(at), word}; }
    };

    static char* putBE(char* p, uint64_t v, unsigned size) {
        // Every reference and offset goes through here: the usual widths in one store.
        if constexpr (std::endian::native == std::endian::little) {
            if (size == 4) {
                uint32_t w = __builtin_bswap32(static_cast<uint32_t>(v));
                std::memcpy(p, &w, 4);
                return p + 4;
            }
            if (size == 8) {
                uint64_t w = __builtin_bswap64(v);
                std::memcpy(p, &w, 8);
                return p + 8;
            }
        }
        if (size == 1) {
            *p = static_cast<char>(v);
            return p + 1;
        }
        for (unsigned i = size; i-- > 0;) *p++ = static_cast<char>(v >> (8 * i) & 0xFF);
        return p;
    }

    // Room for `n` more bytes at pos_; the caller moves pos_ past what it wrote.
    char* room(size_t n) {
        if (out_->size() - pos_ < n) out_->resize(std::max(2 * out_->size(), pos_ + n));
        return out_->data() + pos_;
    }

    bool failed(std::string message) {
        writeFailed(error_, std::move(message));
        return false;
    }

    bool flattenText(std::string_view text, uint64_t& index) {
        uint64_t hash = hashBytes(text.data(), text.size(), 0x5);
        index = texts_.find(hash, [&](uint64_t i) {
            std::string_view seen = objects_[i].text();
            return (seen.data() == text.data() && seen.size() == text.size()) || seen == text;
        });
        if (index != IndexTable::kNone) return true;
        bool ascii = unicode::isASCII(text);
        if (!ascii && !unicode::isValidUTF8(text)) return failed("Property list string is not valid UTF-8");
        index = objects_.size();
        objects_.push_back(Object{text.data(), text.size(), ascii ? Type::ASCII : Type::UTF16});
        texts_.insert(hash, index);
        if (ascii) {
            bytes_ += markerBytes(text.size()) + text.size();
        } else {
            // UTF-16 units: one per character, two for those beyond the basic plane.
            size_t units = 0;
            for (unsigned char c : text) units += ((c & 0xC0) != 0x80) + (c >= 0xF0);
            bytes_ += markerBytes(units) + 2 * units;
        }
        return true;
    }

    // Scalars that compare equal are stored once. Reals and dates are not, as 0.0 and -0.0
    // compare equal but are different numbers. The hash follows compare(): integers of
    // either signedness that are equal have the same bits.
    bool flattenShared(const Value& v, Type type, uint64_t hash, uint64_t uid, uint64_t& index) {
        index = shared_.find(hash, [&](uint64_t i) { return Value::compare(objects_[i].value(), v) == 0; });
        if (index != IndexTable::kNone) return true;
        index = objects_.size();
        objects_.push_back(Object{&v, uid, type});
        shared_.insert(hash, index);
        if (type == Type::Data)
            bytes_ += markerBytes(v.asData()->size()) + v.asData()->size();
        else if (type == Type::Integer)
            bytes_ += 1 + integerBytes(v);
        else
            bytes_ += 1 + (type == Type::UID ? bytesFor(uid) : 0);
        return true;
    }

    bool flatten(const Value& v, size_t depth, uint64_t& index) {
        if (depth > kMaxDepth) return failed("Property list is nested too deeply to write");
        Type type;
        switch (v.kind()) {
            case Value::Kind::String:
                return flattenText(*v.asString(), index);
            // The text forms of UUIDs and URLs are what gets stored.
            case Value::Kind::UUID:
                return flattenText(keepAlive_.emplace_back(v.asUUID()->string()), index);
            case Value::Kind::URL:
                return flattenText(v.asURL()->string(), index);
            case Value::Kind::Null:
            case Value::Kind::Error:
                return failed(std::string("Property lists cannot hold a value of kind ") +
                              Value::kindName(v.kind()));
            case Value::Kind::Bool:
                return flattenShared(v, Type::Bool, mix(*v.asBool() ? 0x9 : 0x8), 0, index);
            case Value::Kind::Int:
            case Value::Kind::UInt: {
                auto n = v.asInt();
                return flattenShared(v, Type::Integer,
                                     mix((n ? static_cast<uint64_t>(*n) : *v.asUInt()) ^ 0x1), 0, index);
            }
            case Value::Kind::Data: {
                const Value::Data& d = *v.asData();
                return flattenShared(v, Type::Data, hashBytes(d.data(), d.size(), 0x4), 0, index);
            }
            case Value::Kind::Real:
            case Value::Kind::Date:
                index = objects_.size();
                objects_.push_back(Object{&v, 0, v.isDate() ? Type::Date : Type::Real});
                bytes_ += 9;
                return true;
            case Value::Kind::Dictionary:
                if (auto uid = uidValue(v))
                    return flattenShared(v, Type::UID, mix(*uid ^ 0x8000), *uid, index);
                type = Type::Dictionary;
                break;
            case Value::Kind::Array:
                type = Type::Array;
                break;
            case Value::Kind::Set:
                type = Type::Set;
                break;
            default:
                return failed("Property list value cannot be written");
        }
        // A subtree shared in memory (as a parsed file's repeated references are) is written
        // once, so that a small input cannot expand into an exponentially large output.
        const void* identity = v.storageIdentity();
        uint64_t hash = mix(reinterpret_cast<uintptr_t>(identity));
        index = containers_.find(
            hash, [&](uint64_t i) { return objects_[i].value().storageIdentity() == identity; });
        if (index != IndexTable::kNone) return true;
        uint64_t self = objects_.size();
        index = self;
        objects_.push_back(Object{&v, 0, type});
        containers_.insert(hash, self);
        // The children's slots are taken before descending, so that they stay contiguous.
        size_t begin = refs_.size(), n = 0;
        if (type != Type::Dictionary) {
            const Value::Array& a = type == Type::Array ? *v.asArray() : *v.asSet();
            n = a.size();
            refs_.resize(begin + n);
            for (size_t i = 0; i < n; ++i) {
                uint64_t r;
                if (!flatten(a[i], depth + 1, r)) return false;
                refs_[begin + i] = static_cast<uint32_t>(r);
            }
        } else {
            const Value::Dictionary& d = *v.asDictionary();
            n = 2 * d.size();
            refs_.resize(begin + n);
            size_t i = 0;
            for (const auto& [k, val] : d) {
                uint64_t r;
                if (!flattenText(k, r)) return false;
                refs_[begin + i] = static_cast<uint32_t>(r);
                if (!flatten(val, depth + 1, r)) return false;
                refs_[begin + d.size() + i] = static_cast<uint32_t>(r);
                ++i;
            }
        }
        objects_[self].word = begin;
        bytes_ += markerBytes(type == Type::Dictionary ? n / 2 : n);
        return true;
    }

    // The bytes of a marker with its count.
    static size_t markerBytes(uint64_t n) { return n < 15 ? 1 : 2 + bytesFor(n); }

    // The bytes after an integer's marker: the fewest of 1, 2, 4 or 8 for one that is not
    // negative, 8 for a negative one, 16 for an unsigned one above the signed range.
    static unsigned integerBytes(const Value& v) {
        if (v.kind() == Value::Kind::UInt && *v.asUInt() > uint64_t(INT64_MAX)) return 16;
        int64_t n = *v.asInt();
        return n < 0 ? 8 : bytesFor(static_cast<uint64_t>(n));
    }

    // A marker with its count, and room for `extra` bytes after it.
    char* marker(uint8_t type, uint64_t n, size_t extra) {
        char* p = room(10 + extra);
        if (n < 15) {
            *p++ = static_cast<char>(type << 4 | n);
            return p;
        }
        *p++ = static_cast<char>(type << 4 | 0x0F);
        unsigned size = bytesFor(n);
        *p++ = static_cast<char>(0x10 | std::countr_zero(size));
        return putBE(p, n, size);
    }

    void advance(const char* p) { pos_ = static_cast<size_t>(p - out_->data()); }

    bool emit(const Object& o) {
        char* p;
        switch (o.type) {
            case Type::ASCII: {
                std::string_view s = o.text();
                p = marker(0x5, s.size(), s.size());
                std::memcpy(p, s.data(), s.size());
                advance(p + s.size());
                return true;
            }
            case Type::UTF16:
                unicode::utf8ToUTF16(o.text(), utf16_);
                p = marker(0x6, utf16_.size(), 2 * utf16_.size());
                for (uint16_t u : utf16_) p = putBE(p, u, 2);
                advance(p);
                return true;
            case Type::UID: {
                p = room(9);
                unsigned size = bytesFor(o.word);
                *p++ = static_cast<char>(0x80 | (size - 1));
                advance(putBE(p, o.word, size));
                return true;
            }
            case Type::Bool:
                p = room(1);
                *p++ = static_cast<char>(*o.value().asBool() ? 0x09 : 0x08);
                advance(p);
                return true;
            case Type::Integer: {
                const Value& v = o.value();
                p = room(17);
                unsigned size = integerBytes(v);
                *p++ = static_cast<char>(0x10 | std::countr_zero(size));
                if (size == 16) {
                    p = putBE(p, 0, 8);
                    p = putBE(p, *v.asUInt(), 8);
                } else {
                    auto n = v.asInt();
                    p = putBE(p, static_cast<uint64_t>(*n), size);
                }
                advance(p);
                return true;
            }
            case Type::Real:
                p = room(9);
                *p++ = static_cast<char>(0x23);
                advance(putBE(p, std::bit_cast<uint64_t>(*o.value().asDouble()), 8));
                return true;
            case Type::Date:
                p = room(9);
                *p++ = static_cast<char>(0x33);
                advance(putBE(p, std::bit_cast<uint64_t>(o.value().asDate()->secondsSinceReference), 8));
                return true;
            case Type::Data: {
                const auto& d = *o.value().asData();
                p = marker(0x4, d.size(), d.size());
                if (!d.empty()) std::memcpy(p, d.data(), d.size());
                advance(p + d.size());
                return true;
            }
            case Type::Array:
            case Type::Set:
            case Type::Dictionary: {
                uint8_t type = o.type == Type::Array ? 0xA : o.type == Type::Set ? 0xC : 0xD;
                // The references were taken in the value's own order, so its size says how many.
                size_t n = o.value().size();
                size_t refs = o.type == Type::Dictionary ? 2 * n : n;
                p = marker(type, n, refs * refSize_);
                const uint32_t* r = refs_.data() + o.word;
                for (size_t i = 0; i < refs; ++i) p = putBE(p, r[i], refSize_);
                advance(p);
                return true;
            }
        }
        return failed("Property list value cannot be written");
    }

    Error* error_;
    std::vector<Object> objects_;
    std::vector<uint32_t> refs_;  // indexes fit: see write()
    IndexTable shared_, texts_, containers_;
    std::list<std::string> keepAlive_;  // UUID text, referred to by objects_ and texts_ (rare)
    unsigned refSize_ = 1;
    size_t bytes_ = 0;  // the objects' encoded size, without their references
    std::string* out_ = nullptr;
    size_t pos_ = 0;
    std::vector<uint16_t> utf16_;
};

}  // namespace

std::optional<uint64_t> uidValue(const Value& v) {
    const Value::Dictionary* d = v.asDictionary();
    if (!d || d->size() != 1) return std::nullopt;
    auto it = d->find(kUIDKey);
    if (it == d->end()) return std::nullopt;
    return it->second.asUInt();
}

std::optional<Value> parseBinary(std::string_view bytes, Error* error) {
    return BinaryReader(bytes, error).read();
}

bool writeBinary(const Value& value, std::string& out, Error* error) {
    return BinaryWriter(error).write(value, out);
}

}  // namespace platform::plist::codec
