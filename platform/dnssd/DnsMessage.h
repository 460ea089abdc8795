#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// DNS messages as multicast DNS uses them (RFC 1035 section 4, RFC 6762 sections 18-19): a
// bounded parser for packets from the network and a writer that compresses names.
namespace platform::dnssd {

enum RecordType : std::uint16_t {
    kTypeA = 1,
    kTypePTR = 12,
    kTypeTXT = 16,
    kTypeAAAA = 28,
    kTypeSRV = 33,
    kTypeNSEC = 47,
    kTypeANY = 255,
};
constexpr std::uint16_t kClassIN = 1;
// The top bit of a question's class asks for a unicast reply (RFC 6762 section 5.4); in a
// record it is the cache-flush bit (section 10.2).
constexpr std::uint16_t kClassTopBit = 0x8000;

// Limits of what the parser accepts: beyond them a packet is refused, never truncated.
constexpr std::size_t kMaxPacket = 9000;     // RFC 6762 section 17
constexpr std::size_t kMaxNameLength = 255;  // RFC 1035 section 2.3.4, presentation bytes
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::size_t kMaxSectionEntries = 256;

// Names are kept in presentation form with a trailing dot ("host.local."); labels that hold
// '.' or '\' are escaped with '\'. Compare with sameName(): DNS names are case-insensitive.
bool sameName(const std::string& a, const std::string& b);
// The labels of a name in presentation form (escapes undone); nullopt when malformed.
std::optional<std::vector<std::string>> splitName(const std::string& name);
// A name from labels, escaping '.' and '\'.
std::string joinLabels(const std::vector<std::string>& labels);

struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIN;  // without the unicast-response bit
    bool unicastResponse = false;
};

struct Record {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIN;  // without the cache-flush bit
    bool cacheFlush = false;
    std::uint32_t ttl = 0;
    // The record data as on the wire, with names inside PTR and SRV data expanded (so two
    // records compare equal however they were compressed).
    std::vector<std::uint8_t> rdata;
    // Decoded forms for the types the responder looks at.
    std::string target;      // PTR target, SRV target
    std::uint16_t port = 0;  // SRV
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool isResponse() const { return (flags & 0x8000) != 0; }
    // Opcode and response code: mDNS ignores messages whose opcode or rcode is not 0
    // (RFC 6762 section 18.3, 18.11).
    bool isStandard() const { return (flags & 0x780F) == 0; }
};

// Parses a packet; nullopt (with `error` set) when it is malformed or breaks a limit: a name
// longer than 255 bytes, a label over 63, a compression pointer that does not point strictly
// back, more than kMaxSectionEntries entries in a section, data running past the end.
std::optional<Message> parseMessage(const std::uint8_t* data, std::size_t size, std::string* error = nullptr);

// Builds packets, compressing repeated name suffixes.
class MessageWriter {
  public:
    MessageWriter(std::uint16_t id, std::uint16_t flags);
    void addQuestion(const Question& q);
    void addAnswer(const Record& r) { addRecord(r, answers_); }
    void addAuthority(const Record& r) { addRecord(r, authorities_); }
    void addAdditional(const Record& r) { addRecord(r, additionals_); }
    // The packet. Sections must be added in order: questions, answers, authorities,
    // additionals.
    std::vector<std::uint8_t> finish();
    std::size_t size() const { return out_.size(); }

  private:
    void addRecord(const Record& r, std::uint16_t& count);
    void writeName(const std::string& name);
    void put16(std::uint16_t v);
    void put32(std::uint32_t v);

    std::vector<std::uint8_t> out_;
    std::vector<std::pair<std::string, std::uint16_t>> offsets_;  // lower-cased suffix, offset
    std::uint16_t questions_ = 0, answers_ = 0, authorities_ = 0, additionals_ = 0;
};

// Record data builders.
std::vector<std::uint8_t> nameData(const std::string& name);  // uncompressed wire form
Record ptrRecord(const std::string& name, const std::string& target, std::uint32_t ttl);
Record srvRecord(const std::string& name, const std::string& target, std::uint16_t port, std::uint32_t ttl);
Record txtRecord(const std::string& name, const std::vector<std::uint8_t>& txt, std::uint32_t ttl);
Record aRecord(const std::string& name, const std::uint8_t address[4], std::uint32_t ttl);

}  // namespace platform::dnssd
