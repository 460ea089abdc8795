/*
 * Reads and writes DNS messages in wire format, with the class-field flags that multicast DNS
 * adds. parseMessage runs a bounds-checked Reader over the header, the questions and then the
 * three record sections, and gives up on the first error. MessageWriter works the other way: it
 * appends entries behind a reserved header, replaces repeated name endings with pointers, and
 * fills in the counts in finish. Names are held as dotted text with escapes, which splitName and
 * joinLabels convert to and from labels. The record helpers at the end build rdata with
 * uncompressed names, so it makes sense outside any packet.
 */
#include "platform/dnssd/DnsMessage.h"

#include <cctype>
#include <cstring>

namespace platform::dnssd {

namespace {

std::string lower(const std::string& s) {
    std::string out = s;
    // tolower is undefined for negative values, which a plain char may hold for bytes above 127,
    // hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A cursor over the packet. pos never passes size, which is why size - pos can be compared without
// underflow; code that sets pos must keep that true.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::string error;

    bool fail(const char* why) {
        // The first reason is kept, so a later failure does not hide the real cause.
        if (error.empty()) error = why;
        return false;
    }
    bool get16(std::uint16_t& v) {
        if (size - pos < 2) return fail("truncated");
        v = static_cast<std::uint16_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        return true;
    }
    bool get32(std::uint32_t& v) {
        if (size - pos < 4) return fail("truncated");
        v = static_cast<std::uint32_t>(data[pos]) << 24 | static_cast<std::uint32_t>(data[pos + 1]) << 16 |
            static_cast<std::uint32_t>(data[pos + 2]) << 8 | data[pos + 3];
        pos += 4;
        return true;
    }

    // Reads a possibly compressed name at `at`; `next` gets the offset after it. Every
    // pointer must point before the one that led to it, so the walk always ends.
    bool name(std::size_t at, std::vector<std::string>& labels, std::size_t& next) {
        labels.clear();
        std::size_t limit = at;  // a pointer must point strictly before this
        std::size_t wire = 1;    // the root label
        bool jumped = false;
        std::size_t p = at;
        for (;;) {
            if (p >= size) return fail("name runs past the end");
            std::uint8_t len = data[p];
            if ((len & 0xC0) == 0xC0) {
                if (p + 1 >= size) return fail("name runs past the end");
                std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8 | data[p + 1]);
                if (target >= limit) return fail("compression pointer does not point back");
                // Only the first pointer sets next: the name's bytes in place end there, however
                // far the walk goes on elsewhere.
                if (!jumped) next = p + 2;
                jumped = true;
                limit = target;
                p = target;
                continue;
            }
            if (len & 0xC0) return fail("unknown label type");
            if (len == 0) {
                if (!jumped) next = p + 1;
                return true;
            }
            if (len > kMaxLabelLength) return fail("label too long");
            if (size - p - 1 < len) return fail("name runs past the end");
            wire += 1u + len;
            if (wire > kMaxNameLength) return fail("name too long");
            labels.emplace_back(reinterpret_cast<const char*>(data + p + 1), len);
            p += 1u + len;
        }
    }

    bool name(std::string& out) {
        std::vector<std::string> labels;
        std::size_t next = pos;
        if (!name(pos, labels, next)) return false;
        pos = next;
        out = joinLabels(labels);
        return true;
    }
};

// Writes the labels uncompressed, with the closing zero byte. The length goes into a single byte,
// so labels must already be within the limit, as those from splitName and Reader are.
void appendWire(std::vector<std::uint8_t>& out, const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
        out.push_back(static_cast<std::uint8_t>(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
}

bool readRecord(Reader& r, Record& rec) {
    std::uint16_t klass = 0, rdlen = 0;
    if (!r.name(rec.name) || !r.get16(rec.type) || !r.get16(klass) || !r.get32(rec.ttl) || !r.get16(rdlen))
        return false;
    // The top bit of the class is not part of the class: in a record it asks for a cache flush, in
    // a question for a unicast response.
    rec.cacheFlush = (klass & kClassTopBit) != 0;
    rec.klass = klass & ~kClassTopBit;
    if (r.size - r.pos < rdlen) return r.fail("record data runs past the end");
    std::size_t start = r.pos, end = r.pos + rdlen;
    std::vector<std::string> labels;
    std::size_t next = 0;
    // Names in these two types may be compressed, and a pointer means nothing outside its packet.
    // They are expanded into target, and rdata is rebuilt without pointers; other types are copied
    // byte for byte.
    if (rec.type == kTypePTR || rec.type == kTypeSRV) {
        std::size_t at = start;
        if (rec.type == kTypeSRV) {
            // Priority, weight and port take six bytes, and even the root name needs one more.
            if (rdlen < 7) return r.fail("short SRV record");
            rec.port = static_cast<std::uint16_t>(r.data[start + 4] << 8 | r.data[start + 5]);
            rec.rdata.assign(r.data + start, r.data + start + 6);
            at = start + 6;
        }
        // The name may point anywhere before it, but must itself end inside the record.
        if (!r.name(at, labels, next)) return false;
        if (next != end) return r.fail("record data length does not match its name");
        rec.target = joinLabels(labels);
        appendWire(rec.rdata, labels);
    } else {
        rec.rdata.assign(r.data + start, r.data + end);
    }
    r.pos = end;
    return true;
}

}  // namespace

// Compares the text form without regard to case, so a name with its final dot and the same name
// without it are different.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

// Each label is followed by a dot, and dots or backslashes inside a label are escaped: the labels
// "a.b" and "local" give a\.b.local. while no labels at all give a single dot.
std::string joinLabels(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& l : labels) {
        for (char c : l) {
            if (c == '.' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('.');
    }
    if (out.empty()) out = ".";
    return out;
}

// The final dot is optional, and both an empty string and "." give no labels, the root. An empty
// label, as in "a..b", is refused. A backslash takes the next character as it is, so numeric
// escapes are not decoded.
std::optional<std::vector<std::string>> splitName(const std::string& name) {
    std::vector<std::string> labels;
    std::string cur;
    std::size_t wire = 1;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '\\') {
            if (++i == name.size()) return std::nullopt;
            cur.push_back(name[i]);
        } else if (c == '.') {
            if (cur.empty()) {
                if (name == ".") break;
                return std::nullopt;
            }
            if (cur.size() > kMaxLabelLength) return std::nullopt;
            wire += 1 + cur.size();
            labels.push_back(std::move(cur));
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // label is collected.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // The last label of a name written without its final dot.
    if (!cur.empty()) {
        if (cur.size() > kMaxLabelLength) return std::nullopt;
        wire += 1 + cur.size();
        labels.push_back(std::move(cur));
    }
    if (wire > kMaxNameLength) return std::nullopt;
    return labels;
}

std::optional<Message> parseMessage(const std::uint8_t* data, std::size_t size, std::string* error) {
    Reader r{data, size, 0, {}};
    Message m;
    std::uint16_t counts[4] = {};
    auto fail = [&]() -> std::optional<Message> {
        if (error) *error = r.error.empty() ? "malformed" : r.error;
        return std::nullopt;
    };
    if (size > kMaxPacket) {
        r.error = "packet too large";
        return fail();
    }
    if (!r.get16(m.id) || !r.get16(m.flags)) return fail();
    for (auto& c : counts) {
        if (!r.get16(c)) return fail();
        // Each entry takes at least five bytes: counts beyond what the packet can hold are lies.
        if (c > kMaxSectionEntries || c > size / 5) {
            r.fail("too many entries");
            return fail();
        }
    }
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        std::uint16_t klass = 0;
        if (!r.name(q.name) || !r.get16(q.type) || !r.get16(klass)) return fail();
        q.unicastResponse = (klass & kClassTopBit) != 0;
        q.klass = klass & ~kClassTopBit;
        m.questions.push_back(std::move(q));
    }
    // In wire order, so section s goes with counts[s + 1]; counts[0] was the questions.
    std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
    for (int s = 0; s < 3; ++s) {
        for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
            Record rec;
            if (!readRecord(r, rec)) return fail();
            sections[s]->push_back(std::move(rec));
        }
    }
    // Bytes after the last counted record are ignored.
    return m;
}

// The 12 header bytes are reserved at once because compression offsets count from the start of the
// message. The four counts stay zero until finish.
MessageWriter::MessageWriter(std::uint16_t id, std::uint16_t flags) {
    out_.resize(12, 0);
    out_[0] = static_cast<std::uint8_t>(id >> 8);
    out_[1] = static_cast<std::uint8_t>(id);
    out_[2] = static_cast<std::uint8_t>(flags >> 8);
    out_[3] = static_cast<std::uint8_t>(flags);
}

void MessageWriter::put16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
}

void MessageWriter::put32(std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v >> 16));
    put16(static_cast<std::uint16_t>(v));
}

// Writes labels until the rest of the name has been written before, then points there. With
// "_http._tcp.local." at 12, its "_tcp.local." starts at 18, so a later "_tcp.local." becomes just
// C0 12. Keys are lower case, so a reader gets the spelling written first. A name that splitName
// refuses is written as the root.
void MessageWriter::writeName(const std::string& name) {
    auto labels = splitName(name).value_or(std::vector<std::string>{});
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::vector<std::string> suffix(labels.begin() + static_cast<std::ptrdiff_t>(i), labels.end());
        std::string key = lower(joinLabels(suffix));
        for (const auto& [k, off] : offsets_) {
            if (k == key) {
                put16(static_cast<std::uint16_t>(0xC000 | off));
                return;
            }
        }
        // A pointer has 14 bits for the offset, so names starting at 0x3FFF or later are written
        // but not remembered.
        if (out_.size() < 0x3FFF) offsets_.emplace_back(key, static_cast<std::uint16_t>(out_.size()));
        out_.push_back(static_cast<std::uint8_t>(labels[i].size()));
        out_.insert(out_.end(), labels[i].begin(), labels[i].end());
    }
    out_.push_back(0);
}

// Bytes are only appended, so the caller must add questions before records, and records in section
// order, or the counts would describe the wrong entries.
void MessageWriter::addQuestion(const Question& q) {
    writeName(q.name);
    put16(q.type);
    put16(static_cast<std::uint16_t>(q.klass | (q.unicastResponse ? kClassTopBit : 0)));
    ++questions_;
}

void MessageWriter::addRecord(const Record& r, std::uint16_t& count) {
    writeName(r.name);
    put16(r.type);
    put16(static_cast<std::uint16_t>(r.klass | (r.cacheFlush ? kClassTopBit : 0)));
    put32(r.ttl);
    // The data length depends on how far the names compress, so two bytes are held here and filled
    // in afterwards. A PTR target that shrinks to one pointer gives a length of 2.
    std::size_t lenAt = out_.size();
    put16(0);
    if (r.type == kTypePTR) {
        writeName(r.target);
    } else if (r.type == kTypeSRV && r.rdata.size() >= 6) {
        // Priority, weight and port come from rdata and not from the port field, so changing port
        // alone does not change what is sent.
        out_.insert(out_.end(), r.rdata.begin(), r.rdata.begin() + 6);
        writeName(r.target);
    } else {
        out_.insert(out_.end(), r.rdata.begin(), r.rdata.end());
    }
    std::size_t len = out_.size() - lenAt - 2;
    out_[lenAt] = static_cast<std::uint8_t>(len >> 8);
    out_[lenAt + 1] = static_cast<std::uint8_t>(len);
    ++count;
}

// The counts go to offsets 4, 6, 8 and 10, high byte first. The buffer is returned as a copy and
// stays in the writer.
std::vector<std::uint8_t> MessageWriter::finish() {
    std::uint16_t counts[4] = {questions_, answers_, authorities_, additionals_};
    for (int i = 0; i < 4; ++i) {
        out_[4 + 2 * i] = static_cast<std::uint8_t>(counts[i] >> 8);
        out_[5 + 2 * i] = static_cast<std::uint8_t>(counts[i]);
    }
    return out_;
}

std::vector<std::uint8_t> nameData(const std::string& name) {
    std::vector<std::uint8_t> out;
    appendWire(out, splitName(name).value_or(std::vector<std::string>{}));
    return out;
}

// Unlike the other helpers this one does not set cacheFlush: in multicast DNS several responders
// may hold PTR records of the same name, and a flush would drop the others' records.
Record ptrRecord(const std::string& name, const std::string& target, std::uint32_t ttl) {
    Record r;
    r.name = name;
    r.type = kTypePTR;
    r.ttl = ttl;
    r.target = target;
    r.rdata = nameData(target);
    return r;
}

Record srvRecord(const std::string& name, const std::string& target, std::uint16_t port, std::uint32_t ttl) {
    Record r;
    r.name = name;
    r.type = kTypeSRV;
    r.cacheFlush = true;
    r.ttl = ttl;
    r.target = target;
    r.port = port;
    // Priority and weight are zero, then the port with its high byte first: 8080 becomes 1F 90.
    // addRecord sends these six bytes as they are.
    r.rdata = {0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    auto n = nameData(target);
    r.rdata.insert(r.rdata.end(), n.begin(), n.end());
    return r;
}

// The bytes are taken as already encoded, each string behind its length byte.
Record txtRecord(const std::string& name, const std::vector<std::uint8_t>& txt, std::uint32_t ttl) {
    Record r;
    r.name = name;
    r.type = kTypeTXT;
    r.cacheFlush = true;
    r.ttl = ttl;
    // An empty TXT record is one empty string (RFC 6763 section 6.1).
    r.rdata = txt.empty() ? std::vector<std::uint8_t>{0} : txt;
    return r;
}

// The array parameter is really a pointer, so the caller must supply four readable bytes, in
// network order.
Record aRecord(const std::string& name, const std::uint8_t address[4], std::uint32_t ttl) {
    Record r;
    r.name = name;
    r.type = kTypeA;
    r.cacheFlush = true;
    r.ttl = ttl;
    r.rdata.assign(address, address + 4);
    return r;
}

}  // namespace platform::dnssd
