#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The standard pieces pairing is built from, over libcrypto. Byte strings are std::string.
namespace platform::pairing {

std::string sha256(std::string_view bytes);
// HKDF with SHA-256 (RFC 5869); empty on failure.
std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length);
std::string randomBytes(size_t count);

// Ed25519 (RFC 8032) from a 32-byte seed.
std::optional<std::string> ed25519PublicKey(std::string_view seed);
std::optional<std::string> ed25519Sign(std::string_view seed, std::string_view message);
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// X25519 (RFC 7748). The shared secret is refused (none) when it is all zero: the peer's key was
// of small order.
std::optional<std::string> x25519PublicKey(std::string_view privateKey);
std::optional<std::string> x25519Shared(std::string_view privateKey, std::string_view peerPublicKey);

// AES-256-GCM with a 12-byte nonce and the 16-byte tag after the ciphertext.
inline constexpr size_t kGCMTagSize = 16;
std::optional<std::string> aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                                         std::string_view plain);
std::optional<std::string> aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
                                         std::string_view sealed);
// The nonce of frame `counter`: four zero bytes and the counter, little-endian.
std::string counterNonce(uint64_t counter);

// A 4-digit PIN, uniformly drawn (random 16-bit values at or above 60000 are drawn again).
std::string generateSetupCode();

// SRP-6a (RFC 5054) over a group and hash.
struct SRPGroup {
    std::string N;  // big-endian
    std::string g;
    const char* hash;  // "SHA256" or "SHA1"
};
const SRPGroup& srpGroup3072();      // RFC 5054 3072-bit group, SHA-256: what pairing uses
const SRPGroup& srpGroup1024SHA1();  // RFC 5054 1024-bit group with SHA-1, for its test vectors

struct SRPValues {
    std::string k, x, v, A, B, u, S;  // big-endian, unpadded
};
class SRP {
  public:
    // The server knows the verifier; the client knows the password. `secret` is a or b (random
    // 32 bytes when empty).
    static std::unique_ptr<SRP> server(const SRPGroup& group, std::string_view user, std::string_view salt,
                                       std::string_view verifier, std::string secret = {});
    static std::unique_ptr<SRP> client(const SRPGroup& group, std::string_view user,
                                       std::string_view password, std::string_view salt,
                                       std::string secret = {});
    static std::string verifier(const SRPGroup& group, std::string_view user, std::string_view password,
                                std::string_view salt);
    ~SRP();

    // This side's public value (A or B), padded to the group's size.
    std::string publicValue() const;
    // Takes the other side's public value; false when it is 0 mod N (or u is 0).
    bool setPeerPublicValue(std::string_view peer);
    // After setPeerPublicValue: K = H(S), the client's proof M1 = H(H(N) xor H(g) | H(I) | s | A | B
    // | K), the server's M2 = H(A | M1 | K).
    std::string sessionKey() const;
    std::string clientProof() const;
    std::string serverProof() const;
    const SRPValues& values() const;

  private:
    struct Impl;
    explicit SRP(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The pairing messages: items of a type byte, a 2-byte big-endian length and the value; each
// type at most once.
using TLV = std::map<uint8_t, std::string>;
inline constexpr size_t kMaxPairingMessageSize = 8192;
std::string encodeTLV(const TLV& items);
std::optional<TLV> decodeTLV(std::string_view bytes);

}  // namespace platform::pairing
