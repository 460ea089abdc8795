/*
 * Builds H4 packets as byte vectors, writes them to a file descriptor and cuts the incoming byte
 * stream back into packets. Reading goes through wait(): it searches the backlog first, then has
 * readPacket() poll the descriptor and parse() split off one packet at a time. Packets that a wait
 * does not want go to the backlog, so a test may ask for them in another order than they arrived.
 * Failures are reported through gtest, and the helpers then mostly carry on with an empty or error
 * value.
 */
#pragma once

// A minimal HCI host for the tests: it writes raw H4 bytes and reads the controller's packets
// back with its own parsing, so the controller is checked against the Core layouts and not
// against its own encoder.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace vctest {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes le16(unsigned v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}
inline Bytes le24(unsigned v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
}
inline Bytes le32(unsigned v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
inline Bytes fill(size_t n, uint8_t v = 0) {
    return Bytes(n, v);
}
// Little-endian read: the bytes 34 12 give 0x1234. Offsets past the end throw, because at() checks
// them.
inline unsigned get16(const Bytes& b, size_t off) {
    return unsigned(b.at(off) | b.at(off + 1) << 8);
}
inline unsigned get32(const Bytes& b, size_t off) {
    return get16(b, off) | get16(b, off + 2) << 16;
}
// Unlike get16(), this does not check its range: off + n must not exceed b.size().
inline Bytes slice(const Bytes& b, size_t off, size_t n) {
    return Bytes(b.begin() + long(off), b.begin() + long(off + n));
}

// One packet without its H4 type byte, so offsets in data are one less than on the wire. The
// accessors do not look at type; the caller has to pick those that suit it.
struct HciPacket {
    uint8_t type = 0;
    Bytes data;  // after the type byte
    // events
    uint8_t code() const { return data.at(0); }
    // Skips the event code and the parameter length byte.
    Bytes params() const { return Bytes(data.begin() + 2, data.end()); }
    uint8_t subevent() const { return data.at(2); }
    // ACL
    unsigned handle() const { return get16(data, 0) & 0x0FFF; }
    // The handle field carries the flags above its 12 handle bits: bytes 01 20 read as 0x2001,
    // which is handle 1 with pb 2.
    unsigned pb() const { return (data.at(1) >> 4) & 3; }
    // ACL (type 2) has a two-byte length after the handle, the other data type a one-byte length,
    // hence 4 or 3 bytes to skip.
    Bytes payload() const { return Bytes(data.begin() + (type == 2 ? 4 : 3), data.end()); }
};

// Owns the descriptor it is given and closes it on destruction, which is why it cannot be copied.
class TestHost {
  public:
    using ms = std::chrono::milliseconds;

    explicit TestHost(int fd) : fd_(fd) {}
    ~TestHost() {
        if (fd_ >= 0) ::close(fd_);
    }
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    int fd() const { return fd_; }
    void close() {
        ::close(fd_);
        // Keeps the destructor from closing the same number again, which might by then belong to
        // another open file.
        fd_ = -1;
    }

    void write(const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
            // A fatal assertion leaves only this function; the calling helper still goes on to
            // wait for its answer.
            ASSERT_GT(n, 0);
            off += size_t(n);
        }
    }
    // The length field is a single byte, so params may hold at most 255 bytes.
    static Bytes commandBytes(uint16_t opcode, const Bytes& params) {
        return Bytes{1, uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(params.size())} + params;
    }
    static Bytes aclBytes(unsigned handle, unsigned pb, const Bytes& data) {
        return Bytes{2} + le16(handle | pb << 12) + le16(unsigned(data.size())) + data;
    }
    void send(uint16_t opcode, const Bytes& params = {}) { write(commandBytes(opcode, params)); }
    void sendAcl(unsigned handle, unsigned pb, const Bytes& data) { write(aclBytes(handle, pb, data)); }
    void sendSco(unsigned handle, const Bytes& data) {
        write(Bytes{3} + le16(handle) + Bytes{uint8_t(data.size())} + data);
    }

    // Next packet that `match` accepts; others stay queued for later calls.
    std::optional<HciPacket> wait(const std::function<bool(const HciPacket&)>& match, ms timeout = ms(3000)) {
        // Oldest first, so repeated waits with the same matcher return packets in the order they
        // arrived.
        for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
            if (match(*it)) {
                HciPacket p = *it;
                backlog_.erase(it);
                return p;
            }
        }
        // One deadline covers the whole wait; packets that do not match do not extend it.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto p = readPacket(deadline);
            if (!p) return std::nullopt;
            if (match(*p)) return p;
            backlog_.push_back(*p);
        }
    }
    std::optional<HciPacket> event(uint8_t code, ms timeout = ms(3000)) {
        return wait([code](const HciPacket& p) { return p.type == 4 && p.code() == code; }, timeout);
    }
    std::optional<HciPacket> leEvent(uint8_t subevent, ms timeout = ms(3000)) {
        return wait(
            [subevent](const HciPacket& p) {
                return p.type == 4 && p.code() == 0x3E && p.subevent() == subevent;
            },
            timeout);
    }
    std::optional<HciPacket> acl(ms timeout = ms(3000)) {
        return wait([](const HciPacket& p) { return p.type == 2; }, timeout);
    }
    // The Command Complete or Command Status answering `opcode`.
    std::optional<HciPacket> answer(uint16_t opcode, ms timeout = ms(3000)) {
        return wait(
            [opcode](const HciPacket& p) {
                if (p.type != 4) return false;
                // In Command Complete the opcode follows code, length and credit count, at offset
                // 3; Command Status has a status byte before the credits, which moves it to 4. The
                // size checks come first because get16() throws on a short packet.
                if (p.code() == 0x0E) return p.data.size() >= 5 && get16(p.data, 3) == opcode;
                if (p.code() == 0x0F) return p.data.size() >= 6 && get16(p.data, 4) == opcode;
                return false;
            },
            timeout);
    }
    // Sends a command answered by Command Complete; returns its return parameters (status first).
    Bytes command(uint16_t opcode, const Bytes& params = {}) {
        send(opcode, params);
        auto p = answer(opcode);
        EXPECT_TRUE(p) << "no answer to 0x" << std::hex << opcode;
        if (!p) return {};
        EXPECT_EQ(p->code(), 0x0E) << "opcode 0x" << std::hex << opcode;
        EXPECT_EQ(p->data.at(1) + 2u, p->data.size());
        EXPECT_GE(p->data.at(2), 1) << "no command credit returned";
        // Drops code, length, credits and opcode. For data 0E 04 01 03 0C 00 the length check
        // above sees 4 + 2 = 6, and the result is the single status byte 00.
        return slice(p->data, 5, p->data.size() - 5);
    }
    // Sends a command answered by Command Status; returns the status.
    uint8_t statusCommand(uint16_t opcode, const Bytes& params = {}) {
        send(opcode, params);
        auto p = answer(opcode);
        EXPECT_TRUE(p) << "no answer to 0x" << std::hex << opcode;
        // Stands for "no answer"; the expectation above has already failed the test.
        if (!p) return 0xFF;
        EXPECT_EQ(p->code(), 0x0F) << "opcode 0x" << std::hex << opcode;
        EXPECT_EQ(p->data.size(), 6u);
        return p->data.at(2);
    }
    // Expects nothing matching within `quiet`.
    bool none(const std::function<bool(const HciPacket&)>& match, ms quiet = ms(50)) {
        // A match already in the backlog counts too, and a match that is found is consumed.
        return !wait(match, quiet).has_value();
    }

  private:
    std::optional<HciPacket> readPacket(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            // Parsing comes before the clock check, since one read may have brought several
            // packets: those already buffered are returned even after the deadline.
            if (auto p = parse()) return p;
            auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, int(left)) <= 0) return std::nullopt;
            uint8_t buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            in_.insert(in_.end(), buf, buf + n);
        }
    }
    std::optional<HciPacket> parse() {
        if (in_.empty()) return std::nullopt;
        // header is the count of bytes between the type byte and the payload, len the payload size
        // the header announces.
        size_t header = 0, len = 0;
        switch (in_[0]) {
            case 2:
                header = 4;
                break;
            case 3:
                header = 3;
                break;
            case 4:
                header = 2;
                break;
            default:
                ADD_FAILURE() << "bad packet type from the controller: " << int(in_[0]);
                // Without a known type there is no length to find the next packet by, so
                // everything buffered is dropped.
                in_.clear();
                return std::nullopt;
        }
        if (in_.size() < 1 + header) return std::nullopt;
        // The ACL length is 16 bits at offset 3, the others a single byte. For 04 0E 04 01 03 0C
        // 00, header is 2 and len 4, so the packet is complete at 1 + 2 + 4 = 7 bytes.
        len = in_[0] == 2 ? get16(in_, 3) : in_[0] == 3 ? in_[3] : in_[2];
        if (in_.size() < 1 + header + len) return std::nullopt;
        HciPacket p;
        p.type = in_[0];
        p.data.assign(in_.begin() + 1, in_.begin() + long(1 + header + len));
        in_.erase(in_.begin(), in_.begin() + long(1 + header + len));
        return p;
    }

    int fd_;
    Bytes in_;
    std::deque<HciPacket> backlog_;
};

}  // namespace vctest
