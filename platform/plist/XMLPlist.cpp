#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/plist/Codecs.h"
#include "platform/plist/PropertyList.h"
#include "platform/plist/Unicode.h"

namespace platform::plist::codec {

namespace {

// XML cannot share a repeated subtree, so a value read from a small binary file could expand
// without bound. Writing measures the output first, with shared subtrees counted at every
// place they occur, and refuses output larger than the files readFile() accepts.
constexpr size_t kMaxXMLOutput = kMaxFileSize;
// Nor may it be much larger than what the value holds (each shared part counted once, as the
// binary form stores it): a few hundred bytes from a client must not cost a caller who writes
// them as XML a hundred megabytes. Output up to the floor is written whatever its sharing.
constexpr uint64_t kMaxXMLExpansion = 64;
constexpr uint64_t kXMLExpansionFloor = uint64_t(8) << 20;

// Date::iso8601() clamps years to four digits, so its text is always this long.
constexpr size_t kDateTextSize = 20;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool decodeBase64(std::string_view text, Value::Data& out) {
    int table[256];
    std::fill(std::begin(table), std::end(table), -1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64[i])] = i;
    out.clear();
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : text) {
        if (isSpace(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0 || padding) return false;  // bad character, or data after padding
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits & 0xFF));
        }
    }
    // Leftover bits must be the zero padding of a final partial group.
    return bits < 6 && padding <= 2;
}

size_t base64Size(size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// Writes base64Size(d.size()) characters at out.
void encodeBase64(const Value::Data& d, char* out) {
    size_t i = 0;
    for (; i + 2 < d.size(); i += 3, out += 4) {
        uint32_t v = static_cast<uint32_t>(d[i] << 16 | d[i + 1] << 8 | d[i + 2]);
        out[0] = kBase64[v >> 18];
        out[1] = kBase64[v >> 12 & 63];
        out[2] = kBase64[v >> 6 & 63];
        out[3] = kBase64[v & 63];
    }
    if (i + 1 == d.size()) {
        uint32_t v = static_cast<uint32_t>(d[i] << 16);
        out[0] = kBase64[v >> 18];
        out[1] = kBase64[v >> 12 & 63];
        out[2] = out[3] = '=';
    } else if (i + 2 == d.size()) {
        uint32_t v = static_cast<uint32_t>(d[i] << 16 | d[i + 1] << 8);
        out[0] = kBase64[v >> 18];
        out[1] = kBase64[v >> 12 & 63];
        out[2] = kBase64[v >> 6 & 63];
        out[3] = '=';
    }
}

// What each byte of a string needs in XML text: nothing, a check of the UTF-8 sequence it is
// part of (done once per string), an escape, or refusal (a control character XML cannot carry).
enum TextClass : uint8_t { kPlain, kMultibyte, kEscaped, kForbidden };
constexpr std::array<uint8_t, 256> kTextClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = kForbidden;
    t['\t'] = t['\n'] = kPlain;
    // A raw carriage return would be read back as a line feed.
    t['\r'] = t['&'] = t['<'] = t['>'] = kEscaped;
    for (int c = 0x80; c < 0x100; ++c) t[c] = kMultibyte;
    return t;
}();

// Length of the leading run of s that goes out as it is, looked at eight bytes at a time: a
// word is passed over whole unless a byte in it is a control character, beyond ASCII, '&',
// '<' or '>' (the tests may flag a word needlessly, never miss one).
size_t plainRun(std::string_view s) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto hasZero = [](uint64_t w) { return (w - kOnes) & ~w & kHigh; };
    size_t i = 0;
    for (; s.size() - i >= 8; i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        uint64_t special = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | hasZero(w ^ (kOnes * '&')) |
                           hasZero((w | kOnes * 0x02) ^ (kOnes * '>'));
        if (special) break;
    }
    while (i < s.size() && kTextClass[static_cast<unsigned char>(s[i])] == kPlain) ++i;
    return i;
}

std::string_view escapeOf(char c) {
    using namespace std::literals;
    switch (c) {
        case '&':
            return "&amp;"sv;
        case '<':
            return "&lt;"sv;
        case '>':
            return "&gt;"sv;
        default:
            return "&#13;"sv;
    }
}

// The output of a write, sized from its measured length before anything is written, so that
// the many short runs of text in a document go out as copies through a cursor rather than as calls
// that each check and grow the string.
class Sink {
  public:
    Sink(std::string& out, size_t size) : out_(out) {
        out_.clear();
        out_.resize(size + kSlack);
        cur_ = out_.data();
        end_ = cur_ + out_.size();
    }

    size_t size() const { return static_cast<size_t>(cur_ - out_.data()); }
    // Room for n more bytes at the returned cursor; advance() then claims what was written.
    // Inlined, so that the copy of each fixed tag compiles to a few stores.
    [[gnu::always_inline]] char* room(size_t n) {
        if (static_cast<size_t>(end_ - cur_) < n) grow(n);
        return cur_;
    }
    void advance(size_t n) { cur_ += n; }
    [[gnu::always_inline]] void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        cur_ += s.size();
    }
    // Most lines are indented a few tabs: one fixed-size store covers them.
    void indent(size_t depth) {
        static constexpr char kTabs[16] = {'\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t',
                                           '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t'};
        if (depth > sizeof kTabs) {
            std::memset(room(depth), '\t', depth);
        } else {
            std::memcpy(room(sizeof kTabs), kTabs, sizeof kTabs);
        }
        cur_ += depth;
    }
    void finish() { out_.resize(size()); }

  private:
    // Only when the measurement fell short (it is exact for what is written in full); the
    // output stays correct either way.
    void grow(size_t n) {
        size_t used = size();
        out_.resize(std::max(used + n, out_.size() * 2));
        cur_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    // Room past the end for indent()'s fixed-size store.
    static constexpr size_t kSlack = 16;

    std::string& out_;
    char* cur_;
    char* end_;
};

// Sizes already measured, by storage and depth, in one open-addressed array: a document has
// an entry for nearly every container, and a node-based map costs an allocation for each.
class SizeMemo {
  public:
    const uint64_t* find(const void* storage, size_t depth) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = slot(storage, depth);; i = (i + 1) & mask()) {
            const Slot& s = slots_[i];
            if (!s.storage) return nullptr;
            if (s.storage == storage && s.depth == depth) return &s.size;
        }
    }
    // For a key find() does not know.
    void insert(const void* storage, size_t depth, uint64_t size) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        place(Slot{storage, depth, size});
        ++used_;
    }

  private:
    struct Slot {
        const void* storage = nullptr;
        size_t depth = 0;
        uint64_t size = 0;
    };

    size_t mask() const { return slots_.size() - 1; }
    size_t slot(const void* storage, size_t depth) const {
        uint64_t h =
            (reinterpret_cast<uintptr_t>(storage) ^ depth * 0x9E3779B97F4A7C15ull) * 0xFF51AFD7ED558CCDull;
        return static_cast<size_t>(h ^ h >> 32) & mask();
    }
    void place(const Slot& s) {
        size_t i = slot(s.storage, s.depth);
        while (slots_[i].storage) i = (i + 1) & mask();
        slots_[i] = s;
    }
    void grow() {
        std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.storage) place(s);
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

class XMLReader {
  public:
    explicit XMLReader(Error* error) : error_(error) {}

    std::optional<Value> read(std::string_view bytes) {
        if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) bytes.remove_prefix(3);
        if (!unicode::isValidUTF8(bytes)) return fail("XML property list is not valid UTF-8");
        pugi::xml_document doc;
        // Whitespace-only text is kept so that a string of spaces survives; it is skipped
        // between elements below. No DTD is processed, so no entity expands beyond the input.
        unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata |
                           pugi::parse_declaration | pugi::parse_doctype;
        pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf8);
        if (!r)
            return fail(std::string("XML property list is malformed: ") + r.description() + " at offset " +
                        std::to_string(r.offset));
        pugi::xml_node root = doc.document_element();
        if (!root) return fail("XML property list has no root element");
        pugi::xml_node value = root;
        if (std::strcmp(root.name(), "plist") == 0) {
            value = pugi::xml_node();
            for (pugi::xml_node c : root.children()) {
                if (!structural(c)) return fail("XML property list has stray text in <plist>");
                if (c.type() != pugi::node_element) continue;
                if (value) return fail("XML property list holds more than one root value");
                value = c;
            }
            if (!value) return fail("XML property list is empty");
        }
        Value out;
        if (!element(value, 0, out)) return std::nullopt;
        return out;
    }

  private:
    std::nullopt_t fail(std::string message) {
        readFailed(error_, std::move(message));
        return std::nullopt;
    }
    bool failed(std::string message) {
        fail(std::move(message));
        return false;
    }

    // Nodes allowed between elements: elements themselves, whitespace, comments, instructions.
    static bool structural(pugi::xml_node n) {
        if (n.type() == pugi::node_pcdata) return trim(n.value()).empty();
        return n.type() != pugi::node_cdata;
    }

    bool text(pugi::xml_node e, std::string& out) {
        out.clear();
        for (pugi::xml_node c : e.children()) {
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
                out += c.value();
            else if (c.type() == pugi::node_element)
                return failed(std::string("XML property list has an element inside <") + e.name() + ">");
        }
        return true;
    }

    bool integer(std::string_view t, Value& out) {
        bool negative = false;
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
            negative = t[0] == '-';
            t.remove_prefix(1);
        }
        int base = 10;
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
            base = 16;
            t.remove_prefix(2);
        }
        uint64_t magnitude;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
        if (t.empty() || ec != std::errc() || p != t.data() + t.size())
            return failed("XML property list has a bad <integer>");
        if (!negative) {
            out =
                magnitude <= uint64_t(INT64_MAX) ? Value(static_cast<int64_t>(magnitude)) : Value(magnitude);
        } else if (magnitude <= uint64_t(INT64_MAX) + 1) {
            out = Value(static_cast<int64_t>(0 - magnitude));
        } else {
            return failed("XML property list <integer> is out of range");
        }
        return true;
    }

    bool real(std::string_view t, Value& out) {
        if (!t.empty() && t[0] == '+') t.remove_prefix(1);
        double d;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        // Out-of-range magnitudes read as infinity or zero, as strtod would give them.
        if (ec == std::errc::result_out_of_range) {
            d = (!t.empty() && t[0] == '-') ? -HUGE_VAL : HUGE_VAL;
            size_t e = t.find_first_of("eE");
            if (e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-') d = 0;
        } else if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
            return failed("XML property list has a bad <real>");
        }
        out = Value(d);
        return true;
    }

    bool element(pugi::xml_node e, size_t depth, Value& out) {
        if (depth > kMaxDepth) return failed("XML property list is nested too deeply");
        const char* name = e.name();
        std::string s;
        if (std::strcmp(name, "dict") == 0) {
            Value::Dictionary dict;
            pugi::xml_node key;
            for (pugi::xml_node c : e.children()) {
                if (!structural(c)) return failed("XML property list has stray text in <dict>");
                if (c.type() != pugi::node_element) continue;
                if (!key) {
                    if (std::strcmp(c.name(), "key") != 0)
                        return failed("XML property list <dict> has a value without a <key>");
                    key = c;
                    continue;
                }
                Value v;
                if (!text(key, s) || !element(c, depth + 1, v)) return false;
                dict.insert_or_assign(s, std::move(v));
                key = pugi::xml_node();
            }
            if (key) return failed("XML property list <dict> has a <key> without a value");
            out = Value(std::move(dict));
            return true;
        }
        if (std::strcmp(name, "array") == 0) {
            Value::Array items;
            for (pugi::xml_node c : e.children()) {
                if (!structural(c)) return failed("XML property list has stray text in <array>");
                if (c.type() != pugi::node_element) continue;
                Value v;
                if (!element(c, depth + 1, v)) return false;
                items.push_back(std::move(v));
            }
            out = Value(std::move(items));
            return true;
        }
        if (std::strcmp(name, "true") == 0 || std::strcmp(name, "false") == 0) {
            if (!text(e, s) || !trim(s).empty()) return failed("XML property list boolean has contents");
            out = Value(name[0] == 't');
            return true;
        }
        if (!text(e, s)) return false;
        if (std::strcmp(name, "string") == 0) return out = Value(std::move(s)), true;
        if (std::strcmp(name, "integer") == 0) return integer(trim(s), out);
        if (std::strcmp(name, "real") == 0) return real(trim(s), out);
        if (std::strcmp(name, "date") == 0) {
            auto d = Date::parseISO8601(trim(s));
            if (!d) return failed("XML property list has a bad <date>");
            out = Value(*d);
            return true;
        }
        if (std::strcmp(name, "data") == 0) {
            Value::Data d;
            if (!decodeBase64(s, d)) return failed("XML property list has bad base64 in <data>");
            out = Value(std::move(d));
            return true;
        }
        return failed(std::string("XML property list has an unknown element <") + name + ">");
    }

    Error* error_;
};

class XMLWriter {
  public:
    explicit XMLWriter(Error* error) : error_(error) {}

    bool write(const Value& v, std::string& out) {
        static constexpr std::string_view kHead =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
        static constexpr std::string_view kTail = "</plist>\n";
        // Known before anything is produced, so that a value whose shared subtrees XML must
        // repeat costs nothing to refuse.
        uint64_t size = capped(capped(kHead.size(), kTail.size()), xmlBytes(v, 0));
        if (size > kMaxXMLOutput)
            return failed("Property list is too large to write as XML: more than " +
                          std::to_string(kMaxXMLOutput) + " bytes");
        if (size > kXMLExpansionFloor) {
            const uint64_t held = distinctBytes(v, 0);
            if (size / kMaxXMLExpansion > held)
                return failed("Property list is too large to write as XML: its shared parts spell out " +
                              std::to_string(size) + " bytes, more than " + std::to_string(kMaxXMLExpansion) +
                              " times the " + std::to_string(held) + " it holds");
        }
        Sink sink(out, static_cast<size_t>(size));
        sink.put(kHead);
        if (!value(v, 0, sink)) return false;
        sink.put(kTail);
        sink.finish();
        return true;
    }

  private:
    bool failed(std::string message) {
        writeFailed(error_, std::move(message));
        return false;
    }

    static uint64_t capped(uint64_t a, uint64_t b) { return std::min<uint64_t>(a + b, kMaxXMLOutput + 1); }

    static uint64_t escapedSize(std::string_view s) {
        uint64_t n = s.size();
        for (size_t i = plainRun(s); i < s.size(); i += 1 + plainRun(s.substr(i + 1)))
            if (kTextClass[static_cast<unsigned char>(s[i])] == kEscaped) n += escapeOf(s[i]).size() - 1;
        return n;
    }

    // Bytes of a value other than a container as value() writes it, without its indentation.
    uint64_t leafBytes(const Value& v) {
        char buf[64];
        switch (v.kind()) {
            case Value::Kind::Bool:
                return *v.asBool() ? 8 : 9;
            case Value::Kind::Int:
            case Value::Kind::UInt: {
                auto [p, ec] = v.kind() == Value::Kind::Int ? std::to_chars(buf, buf + sizeof buf, *v.asInt())
                                                            : std::to_chars(buf, buf + sizeof buf, *v.asUInt());
                return 20 + static_cast<uint64_t>(p - buf);
            }
            case Value::Kind::Real: {
                double d = *v.asDouble();
                if (std::isnan(d)) return 14 + 3;
                if (std::isinf(d)) return 14 + 9;
                auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
                return 14 + static_cast<uint64_t>(p - buf);
            }
            case Value::Kind::Date:
                return 14 + kDateTextSize;
            case Value::Kind::Data:
                return 14 + base64Size(v.asData()->size());
            case Value::Kind::UUID:
                return 18 + 36;
            case Value::Kind::String:
            case Value::Kind::URL: {
                // A long shared string is measured once; a short one costs less to measure
                // again than to look up.
                std::string_view text = v.isString() ? *v.asString() : v.asURL()->string();
                const void* storage = text.size() >= kMemoMinLength ? v.storageIdentity() : nullptr;
                if (storage)
                    if (const uint64_t* known = leafSizes_.find(storage, 0)) return *known;
                uint64_t n = 18 + escapedSize(text);
                if (storage) leafSizes_.insert(storage, 0, n);
                return n;
            }
            default:
                return 0;  // not writable: value() fails on it
        }
    }

    // Bytes the value becomes in XML at this depth, counting each shared subtree every time it
    // occurs; each distinct container is measured once per depth it occurs at. Saturates above
    // the output limit.
    uint64_t xmlBytes(const Value& v, size_t depth) {
        const Value::Array* items = v.isArray() ? v.asArray() : v.asSet();
        const Value::Dictionary* dict = v.asDictionary();
        if (!items && !dict) return capped(depth, leafBytes(v));
        if (depth > kMaxDepth) return 0;  // value() fails on it
        if (const uint64_t* known = sizes_.find(v.storageIdentity(), depth)) return *known;
        uint64_t n;
        if (items) {
            n = items->empty() ? depth + 9 : 2 * depth + 17;  // "<array/>" or "<array>" ... "</array>"
            for (const auto& item : *items) n = capped(n, xmlBytes(item, depth + 1));
        } else {
            n = dict->empty() ? depth + 8 : 2 * depth + 15;  // "<dict/>" or "<dict>" ... "</dict>"
            for (const auto& [k, item] : *dict)
                n = capped(capped(n, depth + 1 + 12 + escapedSize(k)), xmlBytes(item, depth + 1));
        }
        sizes_.insert(v.storageIdentity(), depth, n);
        return n;
    }

    // Bytes the value holds with each shared string or container counted once (a further
    // reference to one costs a byte). Saturates above the output limit.
    uint64_t distinctBytes(const Value& v, size_t depth) {
        const void* storage = v.storageIdentity();
        if (storage && !seen_.insert(storage).second) return 1;
        const Value::Array* items = v.isArray() ? v.asArray() : v.asSet();
        const Value::Dictionary* dict = v.asDictionary();
        if (!items && !dict) return leafBytes(v);
        if (depth > kMaxDepth) return 0;  // value() fails on it
        uint64_t n = 17;
        if (items)
            for (const auto& item : *items) n = capped(n, distinctBytes(item, depth + 1));
        else
            for (const auto& [k, item] : *dict) n = capped(capped(n, 13 + escapedSize(k)), distinctBytes(item, depth + 1));
        return n;
    }

    bool escaped(std::string_view s, Sink& out) {
        // Runs that need no escape go out whole; the UTF-8 check is left to strings that have
        // a byte beyond ASCII.
        bool multibyte = false;
        size_t run = 0;
        for (size_t i = plainRun(s); i < s.size(); i += 1 + plainRun(s.substr(i + 1))) {
            const uint8_t k = kTextClass[static_cast<unsigned char>(s[i])];
            if (k == kMultibyte) {
                multibyte = true;
                continue;
            }
            if (k == kForbidden) return badText(s);
            out.put(s.substr(run, i - run));
            out.put(escapeOf(s[i]));
            run = i + 1;
        }
        out.put(s.substr(run));
        return !multibyte || unicode::isValidUTF8(s) || badText(s);
    }

    // Ill-formed UTF-8 is named before a control character, wherever each is in the string.
    bool badText(std::string_view s) {
        if (!unicode::isValidUTF8(s)) return failed("Property list string is not valid UTF-8");
        return failed("Property list string holds a control character XML cannot carry");
    }

    // Opening tag, text of a known length written by fill(at), closing tag.
    template <class Fill>
    static void element(Sink& out, std::string_view open, size_t length, std::string_view close, Fill fill) {
        char* p = out.room(open.size() + length + close.size());
        std::memcpy(p, open.data(), open.size());
        fill(p + open.size());
        std::memcpy(p + open.size() + length, close.data(), close.size());
        out.advance(open.size() + length + close.size());
    }

    bool value(const Value& v, size_t depth, Sink& out) {
        using namespace std::literals;
        if (depth > kMaxDepth) return failed("Property list is nested too deeply to write");
        if (out.size() > kMaxXMLOutput) return failed("Property list is too large to write as XML");
        out.indent(depth);
        switch (v.kind()) {
            case Value::Kind::Bool:
                out.put(*v.asBool() ? "<true/>\n"sv : "<false/>\n"sv);
                return true;
            case Value::Kind::Int:
            case Value::Kind::UInt: {
                char buf[24];
                auto [p, ec] = v.kind() == Value::Kind::Int
                                   ? std::to_chars(buf, buf + sizeof buf, *v.asInt())
                                   : std::to_chars(buf, buf + sizeof buf, *v.asUInt());
                std::string_view digits(buf, static_cast<size_t>(p - buf));
                element(out, "<integer>"sv, digits.size(), "</integer>\n"sv,
                        [&](char* at) { std::memcpy(at, digits.data(), digits.size()); });
                return true;
            }
            case Value::Kind::Real: {
                double d = *v.asDouble();
                char buf[64];
                std::string_view text;
                if (std::isnan(d)) {
                    text = "nan"sv;
                } else if (std::isinf(d)) {
                    text = d > 0 ? "+infinity"sv : "-infinity"sv;
                } else {
                    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
                    text = std::string_view(buf, static_cast<size_t>(p - buf));
                }
                element(out, "<real>"sv, text.size(), "</real>\n"sv,
                        [&](char* at) { std::memcpy(at, text.data(), text.size()); });
                return true;
            }
            case Value::Kind::Date: {
                std::string text = v.asDate()->iso8601();
                element(out, "<date>"sv, text.size(), "</date>\n"sv,
                        [&](char* at) { std::memcpy(at, text.data(), text.size()); });
                return true;
            }
            case Value::Kind::Data: {
                const Value::Data& data = *v.asData();
                element(out, "<data>"sv, base64Size(data.size()), "</data>\n"sv,
                        [&](char* at) { encodeBase64(data, at); });
                return true;
            }
            case Value::Kind::String:
            case Value::Kind::UUID:
            case Value::Kind::URL: {
                // A string is written from where it is kept, without a copy.
                std::string other;
                if (!v.isString()) other = v.isUUID() ? v.asUUID()->string() : v.asURL()->string();
                out.put("<string>"sv);
                if (!escaped(v.isString() ? std::string_view(*v.asString()) : std::string_view(other), out))
                    return false;
                out.put("</string>\n"sv);
                return true;
            }
            case Value::Kind::Array:
            case Value::Kind::Set: {
                const Value::Array& a = v.isArray() ? *v.asArray() : *v.asSet();
                if (a.empty()) return out.put("<array/>\n"sv), true;
                out.put("<array>\n"sv);
                for (const auto& item : a)
                    if (!value(item, depth + 1, out)) return false;
                out.indent(depth);
                out.put("</array>\n"sv);
                return true;
            }
            case Value::Kind::Dictionary: {
                const Value::Dictionary& d = *v.asDictionary();
                if (d.empty()) return out.put("<dict/>\n"sv), true;
                out.put("<dict>\n"sv);
                for (const auto& [k, item] : d) {
                    out.indent(depth + 1);
                    out.put("<key>"sv);
                    if (!escaped(k, out)) return false;
                    out.put("</key>\n"sv);
                    if (!value(item, depth + 1, out)) return false;
                }
                out.indent(depth);
                out.put("</dict>\n"sv);
                return true;
            }
            case Value::Kind::Null:
            case Value::Kind::Error:
                break;
        }
        return failed(std::string("Property lists cannot hold a value of kind ") + Value::kindName(v.kind()));
    }

    // Strings shorter than this are measured each time they occur.
    static constexpr size_t kMemoMinLength = 64;

    Error* error_;
    SizeMemo sizes_;
    SizeMemo leafSizes_;
    std::unordered_set<const void*> seen_;
};

}  // namespace

std::optional<Value> parseXML(std::string_view bytes, Error* error) {
    return XMLReader(error).read(bytes);
}

bool writeXML(const Value& value, std::string& out, Error* error) {
    return XMLWriter(error).write(value, out);
}

}  // namespace platform::plist::codec
