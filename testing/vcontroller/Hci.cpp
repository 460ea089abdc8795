/*
 * Converts between raw H4 bytes, packets, device addresses and hex text. H4Parser::feed collects
 * stream bytes in buf_ and cuts off a packet once its header and payload have arrived, so one
 * packet may be spread over several calls. Packet::h4 goes the other way, and Packet::hex prints
 * that form. fromHex and Address::parse share hexDigit and report bad text as nullopt. Addresses
 * are kept least significant byte first; only the text form is reversed.
 */
#include "testing/vcontroller/Hci.h"

#include <cstdio>

namespace zelko::testing::vcontroller {

Bytes Packet::h4() const {
    Bytes b;
    b.reserve(data.size() + 1);
    b.push_back(type);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::string Packet::hex() const {
    Bytes b = h4();
    return toHex(b.data(), b.size());
}

std::string toHex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> fromHex(std::string_view text) {
    Bytes out;
    // hi is -1 between bytes and otherwise holds the first digit of a pair. Separators are skipped
    // wherever they stand, so "1:2" gives 0x12. A digit left over at the end fails the whole text,
    // while empty text gives an empty result.
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == ':') continue;
        int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        if (hi < 0) {
            hi = d;
        } else {
            out.push_back(uint8_t(hi << 4 | d));
            hi = -1;
        }
    }
    if (hi >= 0) return std::nullopt;
    return out;
}

std::optional<Address> Address::parse(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    Address a;
    for (int i = 0; i < 6; ++i) {
        int h = hexDigit(text[i * 3]), l = hexDigit(text[i * 3 + 1]);
        if (h < 0 || l < 0 || (i < 5 && text[i * 3 + 2] != ':')) return std::nullopt;
        // The first text pair is the most significant byte, so "00:11:22:33:44:55" puts 0x55 in
        // wire[0].
        a.wire[5 - i] = uint8_t(h << 4 | l);
    }
    return a;
}

Address Address::fromWire(const uint8_t* p) {
    Address a;
    for (int i = 0; i < 6; ++i) a.wire[i] = p[i];
    return a;
}

std::string Address::toString() const {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", wire[5], wire[4], wire[3], wire[2],
                  wire[1], wire[0]);
    return buf;
}

bool Address::isZero() const {
    for (uint8_t b : wire)
        if (b) return false;
    return true;
}

bool H4Parser::feed(const uint8_t* p, size_t n, std::vector<Packet>& out, uint8_t* badType) {
    buf_.insert(buf_.end(), p, p + n);
    size_t off = 0;
    bool ok = true;
    while (off < buf_.size()) {
        uint8_t type = buf_[off];
        size_t header = 0;
        bool allowed = false;
        switch (type) {
            case kCommand:
                header = 3;
                allowed = side_ == Side::Controller;
                break;
            case kAcl:
                header = 4;
                allowed = true;
                break;
            case kSco:
                header = 3;
                allowed = true;
                break;
            case kEvent:
                header = 2;
                allowed = side_ == Side::Host;
                break;
            default:
                break;
        }
        // Without a known header the rest cannot be split, so it is discarded; packets already
        // moved to `out` stay there.
        if (!allowed) {
            if (badType) *badType = type;
            ok = false;
            off = buf_.size();
            break;
        }
        size_t avail = buf_.size() - off - 1;
        // An incomplete packet stays in buf_ with its type byte and is parsed again from there on
        // the next call.
        if (avail < header) break;
        const uint8_t* h = buf_.data() + off + 1;
        size_t len = 0;
        switch (type) {
            case kCommand:
                len = h[2];
                break;
            case kAcl:
                // ACL alone has a two-byte length: 0x1B 0x01 means 283.
                len = size_t(h[2] | h[3] << 8);
                break;
            case kSco:
                len = h[2];
                break;
            case kEvent:
                len = h[1];
                break;
        }
        if (avail < header + len) break;
        Packet pkt;
        pkt.type = type;
        pkt.data.assign(h, h + header + len);
        out.push_back(std::move(pkt));
        off += 1 + header + len;
    }
    buf_.erase(buf_.begin(), buf_.begin() + long(off));
    return ok;
}

}  // namespace zelko::testing::vcontroller
