#include "tools/tavelctl/MessageText.h"

#include <fcntl.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"
#include "platform/tavel/ValueBridge.h"

namespace tavelctl {

using platform::tavel::Object;
using platform::tavel::Type;
using platform::tavel::UuidBytes;

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::vector<uint8_t>& d) {
    std::string out;
    for (size_t i = 0; i < d.size(); i += 3) {
        uint32_t v = d[i] << 16;
        if (i + 1 < d.size()) v |= d[i + 1] << 8;
        if (i + 2 < d.size()) v |= d[i + 2];
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(i + 1 < d.size() ? kB64[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < d.size() ? kB64[v & 63] : '=');
    }
    return out;
}

std::optional<std::vector<uint8_t>> unbase64(std::string_view s) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        const char* p = std::strchr(kB64, c);
        if (!p || !c) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

std::optional<UuidBytes> parseUuid(std::string_view s) {
    UuidBytes u;
    size_t k = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '-') continue;
        if (k >= 32 || !std::isxdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
        int v = std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : (std::tolower(s[i]) - 'a' + 10);
        u.bytes[k / 2] = static_cast<uint8_t>(u.bytes[k / 2] | (k % 2 ? v : v << 4));
        ++k;
    }
    if (k != 32) return std::nullopt;
    return u;
}

class Parser {
  public:
    Parser(std::string_view t) : t_(t) {}
    std::string error;

    std::optional<Object> document() {
        auto v = value(0);
        ws();
        if (v && i_ != t_.size()) return fail("trailing characters");
        return v;
    }

  private:
    std::string_view t_;
    size_t i_ = 0;

    std::nullopt_t fail(const std::string& why) {
        if (error.empty()) error = why + " at offset " + std::to_string(i_);
        return std::nullopt;
    }
    void ws() {
        while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) ++i_;
    }
    bool lit(std::string_view w) {
        if (t_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    std::optional<std::string> str() {
        if (i_ >= t_.size() || t_[i_] != '"') return fail("expected a string");
        ++i_;
        std::string out;
        while (i_ < t_.size() && t_[i_] != '"') {
            char c = t_[i_++];
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= t_.size()) break;
            char e = t_[i_++];
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'u': {
                    if (i_ + 4 > t_.size()) return fail("short \\u escape");
                    uint32_t cp = static_cast<uint32_t>(
                        std::strtoul(std::string(t_.substr(i_, 4)).c_str(), nullptr, 16));
                    i_ += 4;
                    if (cp >= 0xD800 && cp < 0xDC00 && t_.substr(i_, 2) == "\\u") {
                        uint32_t lo = static_cast<uint32_t>(
                            std::strtoul(std::string(t_.substr(i_ + 2, 4)).c_str(), nullptr, 16));
                        i_ += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    if (cp < 0x80) {
                        out.push_back(static_cast<char>(cp));
                    } else if (cp < 0x800) {
                        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                        out.push_back(static_cast<char>(0x80 | (cp & 63)));
                    } else if (cp < 0x10000) {
                        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
                        out.push_back(static_cast<char>(0x80 | (cp & 63)));
                    } else {
                        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 63)));
                        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
                        out.push_back(static_cast<char>(0x80 | (cp & 63)));
                    }
                    break;
                }
                default:
                    out.push_back(e);
                    break;
            }
        }
        if (i_ >= t_.size()) return fail("unterminated string");
        ++i_;
        return out;
    }

    std::optional<Object> number() {
        size_t start = i_;
        bool real = false;
        if (t_[i_] == '-') ++i_;
        while (i_ < t_.size() && t_[i_] &&
               (std::isdigit(static_cast<unsigned char>(t_[i_])) || std::strchr(".eE+-", t_[i_]))) {
            if (std::strchr(".eE", t_[i_])) real = true;
            ++i_;
        }
        std::string s(t_.substr(start, i_ - start));
        errno = 0;
        char* end = nullptr;
        if (real) {
            double d = std::strtod(s.c_str(), &end);
            if (*end || errno) return fail("bad number");
            return Object::real(d);
        }
        long long v = std::strtoll(s.c_str(), &end, 10);
        if (*end || errno) return fail("integer out of range (use {\"$uint64\": n} above 2^63-1)");
        return Object::int64(v);
    }

    std::optional<Object> tagged(const std::string& tag, const Object& inner) {
        if (tag == "$uuid") {
            auto s = inner.asString();
            auto u = s ? parseUuid(*s) : std::nullopt;
            if (!u) return fail("bad $uuid");
            return Object::uuid(*u);
        }
        if (tag == "$data") {
            auto s = inner.asString();
            auto d = s ? unbase64(*s) : std::nullopt;
            if (!d) return fail("bad $data");
            return Object::data(std::move(*d));
        }
        if (tag == "$date") {
            auto d = inner.asDouble();
            if (!d && inner.asInt64()) d = static_cast<double>(*inner.asInt64());
            if (!d) return fail("bad $date");
            return Object::date(*d);
        }
        if (tag == "$uint64") {
            if (auto i = inner.asInt64(); i && *i >= 0) return Object::uint64(static_cast<uint64_t>(*i));
            return fail("bad $uint64");
        }
        if (tag == "$fd") {
            auto s = inner.asString();
            int fd = s ? ::open(std::string(*s).c_str(), O_RDONLY | O_CLOEXEC) : -1;
            if (fd < 0) return fail("cannot open the file of $fd");
            return Object::fileDescriptor(fd);
        }
        return std::nullopt;
    }

    std::optional<Object> value(int depth) {
        if (depth > 64) return fail("nesting too deep");
        ws();
        if (i_ >= t_.size()) return fail("unexpected end");
        char c = t_[i_];
        if (c == '{') {
            ++i_;
            Object d = Object::dictionary();
            ws();
            if (i_ < t_.size() && t_[i_] == '}') {
                ++i_;
                return d;
            }
            for (;;) {
                ws();
                auto k = str();
                if (!k) return std::nullopt;
                ws();
                if (i_ >= t_.size() || t_[i_] != ':') return fail("expected ':'");
                ++i_;
                // "$uint64" takes a number too big for the signed parse: read it here.
                if (*k == "$uint64") {
                    ws();
                    size_t start = i_;
                    while (i_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[i_]))) ++i_;
                    errno = 0;
                    unsigned long long u =
                        std::strtoull(std::string(t_.substr(start, i_ - start)).c_str(), nullptr, 10);
                    if (start == i_ || errno) return fail("bad $uint64");
                    ws();
                    if (i_ >= t_.size() || t_[i_] != '}' || d.count()) return fail("$uint64 must be alone");
                    ++i_;
                    return Object::uint64(u);
                }
                auto v = value(depth + 1);
                if (!v) return std::nullopt;
                if (d.contains(*k)) return fail("duplicate key \"" + *k + "\"");
                d.set(*k, *v);
                ws();
                if (i_ < t_.size() && t_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < t_.size() && t_[i_] == '}') {
                    ++i_;
                    break;
                }
                return fail("expected ',' or '}'");
            }
            // What toJson shows beside decoded data reads back as the data alone.
            if (d.count() == 2 && d.contains("$data") && (d.contains("$plist") || d.contains("$archive")))
                return tagged("$data", *d.get("$data"));
            if (d.count() == 1) {
                const auto& [k, v] = *d.asDictionary()->begin();
                if (!k.empty() && k[0] == '$') {
                    auto t = tagged(k, v);
                    if (t) return t;
                    if (!error.empty()) return std::nullopt;
                }
            }
            return d;
        }
        if (c == '[') {
            ++i_;
            Object a = Object::array();
            ws();
            if (i_ < t_.size() && t_[i_] == ']') {
                ++i_;
                return a;
            }
            for (;;) {
                auto v = value(depth + 1);
                if (!v) return std::nullopt;
                a.append(*v);
                ws();
                if (i_ < t_.size() && t_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < t_.size() && t_[i_] == ']') {
                    ++i_;
                    return a;
                }
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            auto s = str();
            if (!s) return std::nullopt;
            return Object::string(*s);
        }
        if (lit("true")) return Object::boolean(true);
        if (lit("false")) return Object::boolean(false);
        if (lit("null")) return Object();
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return number();
        return fail("unexpected character");
    }
};

void quote(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void write(std::string& out, const Object& v, int indent, int level, const JsonOptions& options);

// The JSON of the property list (or keyed archive) that `bytes` holds, with its key, or nothing.
std::optional<std::pair<const char*, Object>> decodedData(const std::vector<uint8_t>& bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.rfind("bplist", 0) != 0 && text.rfind("<?xml", 0) != 0 && text.rfind("<plist", 0) != 0)
        return std::nullopt;
    auto plist = platform::plist::parse(text);
    if (!plist) return std::nullopt;
    if (plist->isDictionary() && plist->getString("$archiver")) {
        if (auto top = platform::plist::unarchiveTopLevel(*plist))
            return std::pair{"$archive", platform::tavel::toObject(platform::Value(std::move(*top)))};
    }
    return std::pair{"$plist", platform::tavel::toObject(*plist)};
}

void write(std::string& out, const Object& v, int indent, int level, const JsonOptions& options) {
    // Built by appends: g++ 12 at -O3 warns falsely about "\n" + std::string(...).
    std::string pad, close;
    if (indent) {
        pad.push_back('\n');
        pad.append(static_cast<size_t>(indent * (level + 1)), ' ');
        close.push_back('\n');
        close.append(static_cast<size_t>(indent * level), ' ');
    }
    const char* sep = indent ? ": " : ":";
    char buf[64];
    switch (v.type()) {
        case Type::Null:
            out += "null";
            return;
        case Type::Bool:
            out += *v.asBool() ? "true" : "false";
            return;
        case Type::Int64:
            std::snprintf(buf, sizeof buf, "%" PRId64, *v.asInt64());
            out += buf;
            return;
        case Type::UInt64:
            std::snprintf(buf, sizeof buf, "{\"$uint64\"%s%" PRIu64 "}", sep, *v.asUInt64());
            out += buf;
            return;
        case Type::Double:
            if (!std::isfinite(*v.asDouble())) {
                out += "null";
                return;
            }
            std::snprintf(buf, sizeof buf, "%.17g", *v.asDouble());
            out += buf;
            if (!std::strpbrk(buf, ".eE")) out += ".0";
            return;
        case Type::String:
            quote(out, *v.asString());
            return;
        case Type::Data: {
            auto decoded = options.decodeData ? decodedData(*v.asData()) : std::nullopt;
            out += "{";
            if (decoded) out += pad;
            out += "\"$data\"";
            out += sep;
            quote(out, base64(*v.asData()));
            if (decoded) {
                out += ",";
                out += pad;
                quote(out, decoded->first);
                out += sep;
                write(out, decoded->second, indent, level + 1, options);
                out += close;
            }
            out += "}";
            return;
        }
        case Type::Uuid:
            out += "{\"$uuid\"";
            out += sep;
            quote(out, v.description());
            out += "}";
            return;
        case Type::Date:
            std::snprintf(buf, sizeof buf, "{\"$date\"%s%.17g}", sep, *v.asDate());
            out += buf;
            return;
        case Type::Array: {
            if (v.asArray()->empty()) {
                out += "[]";
                return;
            }
            out += "[";
            bool first = true;
            for (const auto& item : *v.asArray()) {
                if (!first) out += ",";
                first = false;
                out += pad;
                write(out, item, indent, level + 1, options);
            }
            out += close + "]";
            return;
        }
        case Type::Dictionary: {
            if (v.asDictionary()->empty()) {
                out += "{}";
                return;
            }
            out += "{";
            bool first = true;
            for (const auto& [k, item] : *v.asDictionary()) {
                if (!first) out += ",";
                first = false;
                out += pad;
                quote(out, k);
                out += sep;
                write(out, item, indent, level + 1, options);
            }
            out += close + "}";
            return;
        }
        case Type::FileDescriptor:
        case Type::SharedMemory:
            std::snprintf(buf, sizeof buf, "{\"$fd\"%s%d}", sep, v.fd());
            out += buf;
            return;
        case Type::Endpoint:
            out += "{\"$endpoint\"" + std::string(sep) + "true}";
            return;
        case Type::Connection:
            out += "{\"$connection\"" + std::string(sep) + "true}";
            return;
        case Type::Error:
            out += "{\"$error\"";
            out += sep;
            quote(out, platform::tavel::errorDescription(*v.asError()));
            out += "}";
            return;
    }
}

}  // namespace

std::optional<Object> parseJson(std::string_view text, std::string& error) {
    Parser p(text);
    auto v = p.document();
    if (!v) error = p.error;
    return v;
}

std::string toJson(const Object& value, int indent, JsonOptions options) {
    std::string out;
    write(out, value, indent, 0, options);
    return out;
}

}  // namespace tavelctl
