#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_map>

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
        cache_.resize(numObjects_);
        state_.assign(numObjects_, 0);
        sizes_.assign(numObjects_, 1);
        Value out;
        if (!object(top, 0, out)) return std::nullopt;
        return out;
    }

  private:
    static uint64_t be(const uint8_t* p, unsigned size) {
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

    bool object(uint64_t index, size_t depth, Value& out) {
        if (index >= numObjects_) return failed("Binary property list has an object reference out of range");
        if (state_[index] == 2) {
            out = cache_[index];
            return true;
        }
        if (state_[index] == 1) return failed("Binary property list contains a reference cycle");
        if (depth > kMaxDepth) return failed("Binary property list is nested too deeply");
        uint64_t pos = be(d_ + tableOffset_ + index * offsetSize_, offsetSize_);
        if (pos < kMagic.size() || pos >= tableOffset_)
            return failed("Binary property list has an object offset out of range");
        state_[index] = 1;
        if (!parseAt(pos, depth, out, sizes_[index])) return false;
        state_[index] = 2;
        cache_[index] = out;
        return true;
    }

    bool refs(uint64_t& pos, uint64_t n, std::vector<uint64_t>& out) {
        if (n > tableOffset_ / refSize_ || !have(pos, n * refSize_))
            return failed("Binary property list container runs past the end of its data");
        out.resize(n);
        for (uint64_t i = 0; i < n; ++i) out[i] = be(d_ + pos + i * refSize_, refSize_);
        pos += n * refSize_;
        return true;
    }

    // A container's element count with shared members counted at every place they occur.
    bool expanded(const std::vector<uint64_t>& refs, uint64_t& size) {
        size = 1;
        for (uint64_t r : refs) size = std::min(size + sizes_[r], kMaxExpandedElements + 1);
        if (size > kMaxExpandedElements)
            return failed("Binary property list expands to more than " +
                          std::to_string(kMaxExpandedElements) + " elements");
        return true;
    }

    bool parseAt(uint64_t pos, size_t depth, Value& out, uint64_t& size) {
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
                std::vector<uint64_t> r;
                if (!count(marker, pos, n) || !refs(pos, n, r)) return false;
                Value::Array items;
                items.reserve(n);
                for (uint64_t ref : r) {
                    Value v;
                    if (!object(ref, depth + 1, v)) return false;
                    items.push_back(std::move(v));
                }
                if (!expanded(r, size)) return false;
                out = (marker >> 4) == 0xA ? Value(std::move(items)) : Value::set(std::move(items));
                return true;
            }
            case 0xD: {
                uint64_t n;
                std::vector<uint64_t> r;
                if (!count(marker, pos, n)) return false;
                if (n > tableOffset_)
                    return failed("Binary property list container runs past the end of its data");
                if (!refs(pos, 2 * n, r)) return false;
                Value::Dictionary dict;
                for (uint64_t i = 0; i < n; ++i) {
                    Value k, v;
                    if (!object(r[i], depth + 1, k)) return false;
                    if (!k.isString()) return failed("Binary property list dictionary key is not a string");
                    if (!object(r[n + i], depth + 1, v)) return false;
                    dict.insert_or_assign(*k.asString(), std::move(v));
                }
                if (!expanded(r, size)) return false;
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
    std::vector<Value> cache_;
    std::vector<uint8_t> state_;  // 0 unread, 1 being read, 2 read
    std::vector<uint64_t> sizes_;
};

unsigned bytesFor(uint64_t v) {
    if (v <= 0xFF) return 1;
    if (v <= 0xFFFF) return 2;
    if (v <= 0xFFFFFFFF) return 4;
    return 8;
}

class BinaryWriter {
  public:
    explicit BinaryWriter(Error* error) : error_(error) {}

    bool write(const Value& root, std::string& out) {
        uint64_t top;
        if (!flatten(root, 0, top)) return false;
        refSize_ = bytesFor(objects_.size());
        out.assign(kMagic);
        std::vector<uint64_t> offsets;
        offsets.reserve(objects_.size());
        for (const auto& o : objects_) {
            offsets.push_back(out.size());
            if (!emit(o, out)) return false;
        }
        uint64_t tableOffset = out.size();
        unsigned offsetSize = bytesFor(tableOffset);
        for (uint64_t off : offsets) putBE(out, off, offsetSize);
        uint8_t trailer[kTrailerSize] = {};
        trailer[6] = static_cast<uint8_t>(offsetSize);
        trailer[7] = static_cast<uint8_t>(refSize_);
        std::string t;
        putBE(t, objects_.size(), 8);
        putBE(t, 0, 8);
        putBE(t, tableOffset, 8);
        std::memcpy(trailer + 8, t.data(), 24);
        out.append(reinterpret_cast<const char*>(trailer), kTrailerSize);
        return true;
    }

  private:
    struct Object {
        const Value* value = nullptr;         // in the caller's tree; null for text
        std::string_view text;                // strings, dictionary keys, UUID and URL text
        size_t refsBegin = 0, refsCount = 0;  // children in refs_ (dictionary: keys, then values)
    };

    static void putBE(std::string& out, uint64_t v, unsigned size) {
        for (unsigned i = size; i-- > 0;) out += static_cast<char>(v >> (8 * i) & 0xFF);
    }

    bool failed(std::string message) {
        writeFailed(error_, std::move(message));
        return false;
    }

    // Scalars that compare equal are stored once. Reals and dates are left out, as 0.0 and
    // -0.0 compare equal but are different numbers.
    static bool shareable(const Value& v) {
        return v.isInteger() || v.isData() || v.isBool() || uidValue(v).has_value();
    }

    bool flattenText(std::string_view text, uint64_t& index) {
        if (auto it = texts_.find(text); it != texts_.end()) {
            index = it->second;
            return true;
        }
        if (!unicode::isValidUTF8(text)) return failed("Property list string is not valid UTF-8");
        index = objects_.size();
        Object o;
        o.text = text;
        objects_.push_back(o);
        texts_.emplace(text, index);
        return true;
    }

    bool flatten(const Value& v, size_t depth, uint64_t& index) {
        if (depth > kMaxDepth) return failed("Property list is nested too deeply to write");
        if (const std::string* s = v.asString()) return flattenText(*s, index);
        // The text forms of UUIDs and URLs are what gets stored.
        if (v.isUUID()) return flattenText(keepAlive_.emplace_back(v.asUUID()->string()), index);
        if (v.isURL()) return flattenText(v.asURL()->string(), index);
        if (v.isNull() || v.isError())
            return failed(std::string("Property lists cannot hold a value of kind ") +
                          Value::kindName(v.kind()));
        bool share = shareable(v);
        if (share) {
            if (auto it = shared_.find(v); it != shared_.end()) {
                index = it->second;
                return true;
            }
        }
        // A subtree shared in memory (as a parsed file's repeated references are) is written
        // once, so that a small input cannot expand into an exponentially large output.
        const void* identity = share ? nullptr : v.storageIdentity();
        if (identity) {
            if (auto it = containers_.find(identity); it != containers_.end()) {
                index = it->second;
                return true;
            }
        }
        uint64_t self = objects_.size();
        index = self;
        Object o;
        o.value = &v;
        objects_.push_back(o);
        if (share) {
            shared_.emplace(v, self);
            return true;
        }
        if (identity) containers_.emplace(identity, self);
        // The children's slots are taken before descending, so that they stay contiguous.
        size_t begin = refs_.size(), n = 0;
        if (const Value::Array* a = v.isArray() ? v.asArray() : v.asSet()) {
            n = a->size();
            refs_.resize(begin + n);
            for (size_t i = 0; i < n; ++i) {
                uint64_t r;
                if (!flatten((*a)[i], depth + 1, r)) return false;
                refs_[begin + i] = r;
            }
        } else if (const Value::Dictionary* d = v.asDictionary()) {
            n = 2 * d->size();
            refs_.resize(begin + n);
            size_t i = 0;
            for (const auto& [k, val] : *d) {
                uint64_t r;
                if (!flattenText(k, r)) return false;
                refs_[begin + i] = r;
                if (!flatten(val, depth + 1, r)) return false;
                refs_[begin + d->size() + i] = r;
                ++i;
            }
        }
        objects_[self].refsBegin = begin;
        objects_[self].refsCount = n;
        return true;
    }

    static void marker(std::string& out, uint8_t type, uint64_t n) {
        if (n < 15) {
            out += static_cast<char>(type << 4 | n);
            return;
        }
        out += static_cast<char>(type << 4 | 0x0F);
        unsigned size = bytesFor(n);
        out += static_cast<char>(0x10 | std::countr_zero(size));
        putBE(out, n, size);
    }

    bool emit(const Object& o, std::string& out) {
        if (!o.value) {
            std::string_view s = o.text;
            if (unicode::isASCII(s)) {
                marker(out, 0x5, s.size());
                out += s;
            } else {
                unicode::utf8ToUTF16(s, utf16_);
                marker(out, 0x6, utf16_.size());
                for (uint16_t u : utf16_) putBE(out, u, 2);
            }
            return true;
        }
        const Value& v = *o.value;
        if (auto uid = uidValue(v)) {
            unsigned size = bytesFor(*uid);
            out += static_cast<char>(0x80 | (size - 1));
            putBE(out, *uid, size);
            return true;
        }
        switch (v.kind()) {
            case Value::Kind::Bool:
                out += static_cast<char>(*v.asBool() ? 0x09 : 0x08);
                return true;
            case Value::Kind::Int:
            case Value::Kind::UInt: {
                if (v.kind() == Value::Kind::UInt && *v.asUInt() > uint64_t(INT64_MAX)) {
                    out += static_cast<char>(0x14);
                    putBE(out, 0, 8);
                    putBE(out, *v.asUInt(), 8);
                } else if (*v.asInt() < 0) {
                    out += static_cast<char>(0x13);
                    putBE(out, static_cast<uint64_t>(*v.asInt()), 8);
                } else {
                    uint64_t n = static_cast<uint64_t>(*v.asInt());
                    unsigned size = bytesFor(n);
                    out += static_cast<char>(0x10 | std::countr_zero(size));
                    putBE(out, n, size);
                }
                return true;
            }
            case Value::Kind::Real:
                out += static_cast<char>(0x23);
                putBE(out, std::bit_cast<uint64_t>(*v.asDouble()), 8);
                return true;
            case Value::Kind::Date:
                out += static_cast<char>(0x33);
                putBE(out, std::bit_cast<uint64_t>(v.asDate()->secondsSinceReference), 8);
                return true;
            case Value::Kind::Data: {
                const auto& d = *v.asData();
                marker(out, 0x4, d.size());
                out.append(reinterpret_cast<const char*>(d.data()), d.size());
                return true;
            }
            case Value::Kind::Array:
            case Value::Kind::Set:
            case Value::Kind::Dictionary: {
                uint8_t type = v.isArray() ? 0xA : v.isSet() ? 0xC : 0xD;
                marker(out, type, v.isDictionary() ? o.refsCount / 2 : o.refsCount);
                for (size_t i = 0; i < o.refsCount; ++i) putBE(out, refs_[o.refsBegin + i], refSize_);
                return true;
            }
            default:
                return failed("Property list value cannot be written");
        }
    }

    Error* error_;
    std::vector<Object> objects_;
    std::vector<uint64_t> refs_;
    std::unordered_map<Value, uint64_t> shared_;
    std::unordered_map<std::string_view, uint64_t> texts_;
    std::unordered_map<const void*, uint64_t> containers_;
    std::deque<std::string> keepAlive_;  // UUID text, referred to by objects_ and texts_
    unsigned refSize_ = 1;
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
