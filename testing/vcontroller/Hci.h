#pragma once

// HCI packet layouts and constants as a controller sees them (Bluetooth Core,
// Vol 4 Part A for H4 and Part E for HCI). Written independently of the host stack so that the
// virtual controller checks the stack rather than mirroring it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko::testing::vcontroller {

using Bytes = std::vector<uint8_t>;

// H4 packet indicators.
enum PacketType : uint8_t { kCommand = 1, kAcl = 2, kSco = 3, kEvent = 4 };

// One HCI packet without its H4 type byte.
struct Packet {
    uint8_t type = 0;
    Bytes data;

    Bytes h4() const;  // with the type byte in front
    std::string hex() const;
    // Convenience for commands and events.
    uint16_t opcode() const { return data.size() >= 2 ? uint16_t(data[0] | data[1] << 8) : 0; }
    uint8_t eventCode() const { return data.empty() ? 0 : data[0]; }
};

// A Bluetooth device address. `wire` holds it least significant byte first, as HCI carries it;
// the text form is the usual most-significant-first "00:11:22:33:44:55".
struct Address {
    std::array<uint8_t, 6> wire{};

    static std::optional<Address> parse(std::string_view text);
    static Address fromWire(const uint8_t* p);
    std::string toString() const;
    bool isZero() const;
    bool operator==(const Address&) const = default;
    auto operator<=>(const Address&) const = default;
};

using Key = std::array<uint8_t, 16>;

std::string toHex(const uint8_t* p, size_t n);
std::optional<Bytes> fromHex(std::string_view text);

// Little-endian builder for event and data payloads.
class Writer {
  public:
    Writer& u8(unsigned v) {
        b_.push_back(uint8_t(v));
        return *this;
    }
    Writer& u16(unsigned v) {
        u8(v);
        return u8(v >> 8);
    }
    Writer& u24(uint32_t v) {
        u16(v);
        return u8(v >> 16);
    }
    Writer& u32(uint32_t v) {
        u16(v);
        return u16(v >> 16);
    }
    Writer& addr(const Address& a) { return raw(a.wire.data(), 6); }
    Writer& raw(const uint8_t* p, size_t n) {
        b_.insert(b_.end(), p, p + n);
        return *this;
    }
    Writer& raw(const Bytes& v) { return raw(v.data(), v.size()); }
    template <size_t N>
    Writer& raw(const std::array<uint8_t, N>& v) {
        return raw(v.data(), N);
    }
    Writer& zeros(size_t n) {
        b_.insert(b_.end(), n, 0);
        return *this;
    }
    Bytes take() { return std::move(b_); }
    const Bytes& bytes() const { return b_; }

  private:
    Bytes b_;
};

// Little-endian reader over command parameters; callers check the length first.
class Reader {
  public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    size_t remaining() const { return n_ - off_; }
    uint8_t u8() { return off_ < n_ ? p_[off_++] : 0; }
    uint16_t u16() {
        uint16_t v = u8();
        return uint16_t(v | u8() << 8);
    }
    uint32_t u24() {
        uint32_t v = u16();
        return v | uint32_t(u8()) << 16;
    }
    uint32_t u32() {
        uint32_t v = u16();
        return v | uint32_t(u16()) << 16;
    }
    Address addr() {
        Address a;
        raw(a.wire.data(), 6);
        return a;
    }
    void raw(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = u8();
    }
    template <size_t N>
    std::array<uint8_t, N> arr() {
        std::array<uint8_t, N> a{};
        raw(a.data(), N);
        return a;
    }
    const uint8_t* here() const { return p_ + off_; }

  private:
    const uint8_t* p_;
    size_t n_;
    size_t off_ = 0;
};

// Splits an H4 byte stream into packets. Each side accepts the packet types that may travel
// towards it: a controller takes commands, ACL and SCO; a host takes events, ACL and SCO.
class H4Parser {
  public:
    enum class Side { Controller, Host };
    explicit H4Parser(Side side) : side_(side) {}
    // Appends bytes; complete packets go to `out`. Returns false on an indicator that may not
    // travel in this direction (the parser then drops what it holds and starts over).
    bool feed(const uint8_t* p, size_t n, std::vector<Packet>& out, uint8_t* badType = nullptr);
    size_t pending() const { return buf_.size(); }

  private:
    Side side_;
    Bytes buf_;
};

namespace err {
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kUnknownCommand = 0x01;
constexpr uint8_t kUnknownConnection = 0x02;
constexpr uint8_t kHardwareFailure = 0x03;
constexpr uint8_t kPageTimeout = 0x04;
constexpr uint8_t kAuthenticationFailure = 0x05;
constexpr uint8_t kPinOrKeyMissing = 0x06;
constexpr uint8_t kMemoryCapacityExceeded = 0x07;
constexpr uint8_t kConnectionTimeout = 0x08;
constexpr uint8_t kConnectionLimitExceeded = 0x09;
constexpr uint8_t kAclConnectionExists = 0x0B;
constexpr uint8_t kCommandDisallowed = 0x0C;
constexpr uint8_t kRejectedLimitedResources = 0x0D;
constexpr uint8_t kRejectedSecurity = 0x0E;
constexpr uint8_t kRejectedBadAddress = 0x0F;
constexpr uint8_t kConnectionAcceptTimeout = 0x10;
constexpr uint8_t kUnsupportedFeature = 0x11;
constexpr uint8_t kInvalidParameters = 0x12;
constexpr uint8_t kRemoteUserTerminated = 0x13;
constexpr uint8_t kRemoteLowResources = 0x14;
constexpr uint8_t kRemotePowerOff = 0x15;
constexpr uint8_t kLocalHostTerminated = 0x16;
constexpr uint8_t kPairingNotAllowed = 0x18;
constexpr uint8_t kUnsupportedRemoteFeature = 0x1A;
constexpr uint8_t kUnspecified = 0x1F;
constexpr uint8_t kRoleChangeNotAllowed = 0x21;
constexpr uint8_t kPairingWithUnitKey = 0x29;
constexpr uint8_t kUnacceptableConnectionParameters = 0x3B;
constexpr uint8_t kDirectedAdvertisingTimeout = 0x3C;
constexpr uint8_t kMicFailure = 0x3D;
constexpr uint8_t kConnectionFailedToEstablish = 0x3E;
constexpr uint8_t kUnknownAdvertisingIdentifier = 0x42;
}  // namespace err

namespace ev {
constexpr uint8_t kInquiryComplete = 0x01;
constexpr uint8_t kInquiryResult = 0x02;
constexpr uint8_t kConnectionComplete = 0x03;
constexpr uint8_t kConnectionRequest = 0x04;
constexpr uint8_t kDisconnectionComplete = 0x05;
constexpr uint8_t kAuthenticationComplete = 0x06;
constexpr uint8_t kRemoteNameRequestComplete = 0x07;
constexpr uint8_t kEncryptionChange = 0x08;
constexpr uint8_t kChangeConnectionLinkKeyComplete = 0x09;
constexpr uint8_t kReadRemoteFeaturesComplete = 0x0B;
constexpr uint8_t kReadRemoteVersionComplete = 0x0C;
constexpr uint8_t kQosSetupComplete = 0x0D;
constexpr uint8_t kCommandComplete = 0x0E;
constexpr uint8_t kCommandStatus = 0x0F;
constexpr uint8_t kHardwareError = 0x10;
constexpr uint8_t kRoleChange = 0x12;
constexpr uint8_t kNumberOfCompletedPackets = 0x13;
constexpr uint8_t kModeChange = 0x14;
constexpr uint8_t kReturnLinkKeys = 0x15;
constexpr uint8_t kPinCodeRequest = 0x16;
constexpr uint8_t kLinkKeyRequest = 0x17;
constexpr uint8_t kLinkKeyNotification = 0x18;
constexpr uint8_t kDataBufferOverflow = 0x1A;
constexpr uint8_t kReadClockOffsetComplete = 0x1C;
constexpr uint8_t kConnectionPacketTypeChanged = 0x1D;
constexpr uint8_t kFlowSpecComplete = 0x21;
constexpr uint8_t kInquiryResultWithRssi = 0x22;
constexpr uint8_t kReadRemoteExtendedFeaturesComplete = 0x23;
constexpr uint8_t kSynchronousConnectionComplete = 0x2C;
constexpr uint8_t kSynchronousConnectionChanged = 0x2D;
constexpr uint8_t kSniffSubrating = 0x2E;
constexpr uint8_t kExtendedInquiryResult = 0x2F;
constexpr uint8_t kEncryptionKeyRefreshComplete = 0x30;
constexpr uint8_t kIoCapabilityRequest = 0x31;
constexpr uint8_t kIoCapabilityResponse = 0x32;
constexpr uint8_t kUserConfirmationRequest = 0x33;
constexpr uint8_t kUserPasskeyRequest = 0x34;
constexpr uint8_t kRemoteOobDataRequest = 0x35;
constexpr uint8_t kSimplePairingComplete = 0x36;
constexpr uint8_t kEnhancedFlushComplete = 0x39;
constexpr uint8_t kUserPasskeyNotification = 0x3B;
constexpr uint8_t kKeypressNotification = 0x3C;
constexpr uint8_t kRemoteHostFeaturesNotification = 0x3D;
constexpr uint8_t kLeMeta = 0x3E;

// LE Meta subevents.
constexpr uint8_t kLeConnectionComplete = 0x01;
constexpr uint8_t kLeAdvertisingReport = 0x02;
constexpr uint8_t kLeConnectionUpdateComplete = 0x03;
constexpr uint8_t kLeReadRemoteFeaturesComplete = 0x04;
constexpr uint8_t kLeLongTermKeyRequest = 0x05;
constexpr uint8_t kLeDataLengthChange = 0x07;
constexpr uint8_t kLeEnhancedConnectionComplete = 0x0A;
constexpr uint8_t kLePhyUpdateComplete = 0x0C;
}  // namespace ev

constexpr uint16_t opcode(unsigned ogf, unsigned ocf) {
    return uint16_t(ogf << 10 | ocf);
}

}  // namespace zelko::testing::vcontroller
