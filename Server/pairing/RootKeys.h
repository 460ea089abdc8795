#pragma once

#include <array>
#include <cstdint>

#include "Server/pairing/KeychainStore.h"

// The daemon's root keys, kept in the keychain store's global items: the identity root (IR) and
// encryption root (ER) from which the local IRK and DHK are derived, and which key the
// derivation of LE device identifiers.

// Global item types (the keychain store's).
enum : int {
    kBTKCRootKeyEncryption = kBTKCGlobalEncryptionRoot,
    kBTKCRootKeyIdentity = kBTKCGlobalIdentityRoot,
    kBTKCRootKeyCloudMaster = kBTKCGlobalCloudMasterKey,
    kBTKCRootKeyCloudPrivate = kBTKCGlobalCloudPrivateKey,
    kBTKCRootKeyCloudPublic = kBTKCGlobalCloudPublicKey,
    kBTKCRootKeyCloudNonce = kBTKCGlobalCloudNonce,
};

// Keychain statuses.
enum : int {
    kBTKCStatusOk = kBTKCSuccess,
    kBTKCStatusUpgradePending = kBTKCUpgradePending,
    kBTKCStatusBadType = kBTKCInvalidType,
    kBTKCStatusNotFound = kBTKCNoGlobalValue,
};

// Reads a global item into buffer (capacity bytes); length gets the stored length. A value
// that is missing or not data answers kBTKCStatusNotFound, one longer than the buffer
// kBTKCBufferTooSmall (nothing copied). A root that only an earlier run's layout holds
// ("com.zelko.tethrad.globals", raw bytes) is moved into the keychain store's layout first and
// read from there; the old item goes only once the new one is stored.
int BTKCGetRootKey(int type, uint8_t* buffer, uint32_t capacity, uint32_t* length);
// Stores a global item, replacing what was there.
int BTKCSetRootKey(int type, const uint8_t* bytes, uint32_t length);

struct LeRootKeys {
    bool loaded = false;
    std::array<uint8_t, 16> identityRoot{};
    std::array<uint8_t, 16> encryptionRoot{};
    std::array<uint8_t, 16> localIrk{};
    std::array<uint8_t, 16> dhk{};
    // The cloud pairing key pair (public X and Y; private in the crypto port's export form)
    // and its nonce.
    std::array<uint8_t, 64> cloudPublicKey{};
    std::array<uint8_t, 96> cloudPrivateKey{};
    std::array<uint8_t, 16> cloudNonce{};
};

// Reads the roots and the cloud keys (making and storing new ones where missing or malformed),
// derives the local IRK and DHK and sets the identifier derivation key. 0, or 130 when the keys
// cannot be had. The LE security manager's readRootKeys runs it.
int readRootKeys();
// A copy of the keys of the last successful readRootKeys (loaded false before one).
LeRootKeys currentRootKeys();
