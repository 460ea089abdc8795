#pragma once

// What the cloud pairing fuzz targets share: a store that aborts when a stored value does not
// have its type's length, and fixed key material.

#include <cstdlib>

#include "Server/pairing/CloudPairing.h"
#include "stack/le/le_smp_crypto.h"

namespace cloudfuzz {

class Store : public CloudPairingStore {
  public:
    std::optional<std::string> addCloudPairedDevice(const LeDeviceAddress&, const std::string&,
                                                    const LeSecurityKeyMap& keys, const std::string&) override {
        // Every stored value has its type's length.
        for (const auto& [type, value] : keys.keys())
            if (!leKeyValueFits(type, value.length())) std::abort();
        return "stored";
    }
    bool unpairCloudIdentifier(const std::string&) override { return false; }
    bool isSmpPaired(const LeDeviceAddress&) override { return false; }
};

inline LeRootKeys roots() {
    static LeRootKeys keys = [] {
        LeRootKeys k;
        k.loaded = true;
        for (size_t i = 0; i < 16; ++i) {
            k.identityRoot[i] = static_cast<uint8_t>(i);
            k.encryptionRoot[i] = static_cast<uint8_t>(i + 16);
            k.localIrk[i] = static_cast<uint8_t>(i + 32);
            k.cloudNonce[i] = static_cast<uint8_t>(i + 48);
        }
        if (LE_SMP_Crypto_GenerateP256KeyPair(k.cloudPublicKey.data(), k.cloudPrivateKey.data()) != OI_OK) std::abort();
        return k;
    }();
    return keys;
}

}  // namespace cloudfuzz
