#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/RootKeys.h"
#include "platform/objects/Value.h"

// Cloud pairing: two of the user's devices signed into one account agree on LE keys by
// exchanging key dictionaries through the account's message relay, and then hold each other
// as paired LE devices without running SMP between them.
//
// This file holds the keys: which a device hands out (a legacy LTK/EDIV/Rand set made with d1
// and dm from its encryption root, its IRK, its long-lived cloud P-256 public key and nonce),
// how a received dictionary is checked, and how the two sides turn what they exchanged into
// the key map the LE security manager stores. Key values are never logged.
namespace cloudpairing {

// Key group names ("RequestedKeyType").
inline constexpr std::string_view kEncryptionKeys = "EncryptionKeys";
inline constexpr std::string_view kIdentityKeys = "IdentityKeys";
inline constexpr std::string_view kPublicKeys = "PublicKeys";

// Keys of a key dictionary.
inline constexpr std::string_view kLtk = "LTK";
inline constexpr std::string_view kLtkLength = "LTKLength";
inline constexpr std::string_view kLtkType = "LTKType";
inline constexpr std::string_view kEdiv = "EDIV";
inline constexpr std::string_view kRand = "RAND";
inline constexpr std::string_view kCloudPublicKey = "CloudPublicKey";
inline constexpr std::string_view kCloudNonce = "CloudNonce";
inline constexpr std::string_view kIrk = "IRK";

// Message keys the key agreement reads.
inline constexpr std::string_view kRequestedKeyType = "RequestedKeyType";
inline constexpr std::string_view kRequestedKeys = "RequestedKeys";
inline constexpr std::string_view kPublicAddress = "PublicAddress";
inline constexpr std::string_view kDeviceName = "DeviceName";

// The LTK types stored: 1 for a Basic (legacy-style) set, 3 for the agreed ECDH key.
inline constexpr uint8_t kLtkTypeBasic = 1;
inline constexpr uint8_t kLtkTypeAgreed = 3;

// "C0:11:22:33:44:55" exactly (hexadecimal in either case): the public address it names. Any
// other text, the all-zero address among them, is refused.
std::optional<LeDeviceAddress> parsePublicAddress(std::string_view text);
// The address as "Public C0:11:22:33:44:55"'s last part, upper case.
std::string publicAddressText(const LeDeviceAddress& address);

// Whether the 64 bytes (X, Y in SMP order) may stand for a peer's cloud key: a point on P-256
// that is neither the published debug key nor `own`. Checked through a Diffie-Hellman step with
// our own key pair, which is what the agreement runs on it later.
bool isUsablePeerPublicKey(const uint8_t* key, const std::array<uint8_t, 64>& own,
                           const std::array<uint8_t, 96>& ownPair);

}  // namespace cloudpairing

// The key material and key operations of cloud pairing (the protocol and manager build on it).
class CloudPairingKeys {
  public:
    // Where the key material comes from: the LE security manager's roots and cloud keys by
    // default (none when they are not loaded); tests give their own.
    using KeySource = std::function<std::optional<LeRootKeys>()>;
    explicit CloudPairingKeys(KeySource source = {});
    ~CloudPairingKeys();
    CloudPairingKeys(const CloudPairingKeys&) = delete;
    CloudPairingKeys& operator=(const CloudPairingKeys&) = delete;

    static constexpr unsigned kKeyLength = 16;
    unsigned keyLength() const { return kKeyLength; }
    // What this device asks a peer for.
    static std::vector<std::string> requestedKeyTypes();

    // Fills the key material once; true when it is there. DHK = d1(IR, 3, 0).
    bool generateKeys();
    bool keysGenerated() const { return keysGenerated_; }
    // A fresh key dictionary of the given groups (unknown ones add nothing): every call with
    // "EncryptionKeys" draws a new DIV and Rand. None when d1 or dm fails, or when the key
    // material is needed and cannot be had.
    std::optional<platform::Value> generateKeyDictForTypes(const std::vector<std::string>& groups,
                                                            unsigned keyLength);

    // The first failed check of a version-1 message's "RequestedKeys" against the groups this
    // device asked for, as the reason a PairingFailure carries; none when the keys are valid.
    std::optional<std::string> keyValidationFailure(const platform::Value& message,
                                                    const std::vector<std::string>& requestedTypes) const;

    // What the key agreement yields: the key map, the peer's identity address and its name.
    struct Agreement {
        LeSecurityKeyMap keys;
        LeDeviceAddress peerAddress;
        std::string name;
    };
    // The key agreement of a completed exchange: `message` is the peer's (a version-1 response
    // or key distribution, a version-2 key message or a cloud-database entry), `localKeys` the
    // dictionary this device handed that peer (or null), `localAddress` this device's public
    // address. Every value is checked for its exact size and the peer's public key and address
    // for use; *failure gets why nothing can be stored (logged, never with key values).
    std::optional<Agreement> agree(const platform::Value& message, const platform::Value* localKeys,
                                   const LeDeviceAddress& localAddress, std::string* failure);

    // Copies for the manager's own checks (never logged).
    const std::array<uint8_t, 64>& cloudPublicKey() const { return cloudPublicKey_; }
    const std::array<uint8_t, 16>& identityResolvingKey() const { return identityResolvingKey_; }
    const std::array<uint8_t, 16>& cloudNonce() const { return cloudNonce_; }

  private:
    KeySource source_;
    std::array<uint8_t, 16> encryptionRootKey_{};
    std::array<uint8_t, 16> identityResolvingKey_{};
    std::array<uint8_t, 16> diversifierHidingKey_{};
    std::array<uint8_t, 64> cloudPublicKey_{};
    std::array<uint8_t, 96> cloudPrivateKey_{};
    std::array<uint8_t, 16> cloudNonce_{};
    bool keysGenerated_ = false;
};
