// Cloud pairing messages as the identity relay delivers them: the bytes are a property list
// (either form) handed to a responder and to an initiator waiting for its peer's keys. Nothing
// may read past a value, and nothing malformed may be stored as a pairing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Server/pairing/CloudPairing.h"
#include "platform/plist/PropertyList.h"
#include "stack/le/le_smp_crypto.h"

namespace {

class Service : public CloudRelvoService {
  public:
    std::optional<std::string> sendMessage(const platform::Value&, const RelvoDevice&, std::string*) override {
        return "id";
    }
    RelvoDeviceRef deviceForFromID(const std::string& fromId) override { return fromId == peer->uniqueId ? peer : nullptr; }
    RelvoDeviceRef peer = std::make_shared<RelvoDevice>();
};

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

LeRootKeys roots() {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<platform::Value> message = platform::plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message) return 0;
    for (const char* local : {"A-local", "Z-local"}) {
        Service service;
        Store store;
        service.peer->uniqueId = "M-peer";
        CloudPairing::Options o;
        o.keySource = [] { return roots(); };
        o.service = &service;
        o.store = &store;
        o.publicAddress = LeDeviceAddress{0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}};
        o.quaspPairingEnabled = [] { return true; };
        CloudPairing pairing(std::move(o));
        pairing.setCloudIdentifier(local);
        auto peer = std::make_shared<CloudDevice>(service.peer);
        // The initiator waits for its peer's keys; the responder is fresh.
        if (local[0] == 'Z') peer->state = kCloudDevicePairingRequest;
        pairing.setAssociatedDevices({peer});
        pairing.incomingMessage(*message, "M-peer");
    }
    return 0;
}
