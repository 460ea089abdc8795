#include "platform/objects/URL.h"

#include <unistd.h>

#include <cctype>

namespace platform {

namespace {

constexpr std::string_view kFilePrefix = "file://";

// Unreserved characters and the sub-delimiters a path may hold unescaped (ASCII only, whatever
// the locale), as a table: paths are encoded and decoded on every step of a directory walk.
struct PathChars {
    bool table[256] = {};
    constexpr PathChars() {
        for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
        for (int c = '0'; c <= '9'; ++c) table[c] = true;
        for (unsigned char c : std::string_view("-._~/!$&'()*+,;=:@")) table[c] = true;
    }
};
constexpr PathChars kPathChars;

bool isPathChar(unsigned char c) {
    return kPathChars.table[c];
}

std::string encodePath(std::string_view prefix, std::string_view path) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(prefix.size() + path.size());
    out += prefix;
    size_t plain = 0;
    while (plain < path.size() && isPathChar(static_cast<unsigned char>(path[plain]))) ++plain;
    out += path.substr(0, plain);
    if (plain == path.size()) return out;
    for (unsigned char c : path.substr(plain)) {
        if (isPathChar(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decodePercent(std::string_view s) {
    // Most paths hold nothing escaped.
    if (s.find('%') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The encoded path part of a file URL ("/a/b%20c/"), without host, query or fragment.
std::string_view filePathPart(std::string_view text) {
    std::string_view rest = text.substr(kFilePrefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    rest = rest.substr(slash);
    // One pass: find_first_of looks up the set once per character.
    size_t end = 0;
    while (end < rest.size() && rest[end] != '?' && rest[end] != '#') ++end;
    return rest.substr(0, end);
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    return URL(std::string(text));
}

URL URL::fileURL(std::string_view path, bool isDirectory) {
    std::string abs;
    if (path.empty() || path[0] != '/') {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) abs = buf;
        if (abs.empty() || abs.back() != '/') abs += '/';
    }
    abs += path;
    if (isDirectory && abs.back() != '/') abs += '/';
    return URL(encodePath(kFilePrefix, abs));
}

std::string URL::scheme() const {
    size_t colon = text_.find(':');
    if (colon == std::string::npos) return {};
    std::string s = text_.substr(0, colon);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool URL::isFileURL() const {
    // The scheme, compared without making it: asked on every path step.
    if (text_.size() < kFilePrefix.size() || text_[4] != ':') return false;
    for (size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(text_[i])) != "file"[i]) return false;
    return true;
}

std::string URL::path() const {
    if (!isFileURL()) return {};
    std::string p = decodePercent(filePathPart(text_));
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool URL::hasDirectoryPath() const {
    std::string_view p = isFileURL() ? filePathPart(text_) : std::string_view(text_);
    return !p.empty() && p.back() == '/';
}

URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
    if (!isFileURL()) return *this;
    std::string p = path();
    if (p.empty() || p.back() != '/') p += '/';
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    p += component;
    return fileURL(p, isDirectory);
}

URL URL::deletingLastPathComponent() const {
    if (!isFileURL()) return *this;
    std::string p = path();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || p == "/") return fileURL("/", true);
    return fileURL(slash == 0 ? "/" : p.substr(0, slash), true);
}

std::string URL::lastPathComponent() const {
    std::string p = path();
    if (p == "/") return p;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string URL::pathExtension() const {
    std::string last = lastPathComponent();
    size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return last.substr(dot + 1);
}

}  // namespace platform
