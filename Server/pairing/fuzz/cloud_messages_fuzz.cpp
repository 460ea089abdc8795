// Cloud pairing messages as the identity relay delivers them: the bytes are a property list
// (either form) handed to a responder and to an initiator waiting for its peer's keys. Nothing
// may read past a value, and nothing malformed may be stored as a pairing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Server/pairing/CloudPairing.h"
#include "Server/pairing/fuzz/CloudPairingFuzz.h"
#include "platform/plist/PropertyList.h"

namespace {

class Service : public CloudRelvoService {
  public:
    std::optional<std::string> sendMessage(const platform::Value&, const RelvoDevice&, std::string*) override {
        return "id";
    }
    RelvoDeviceRef deviceForFromID(const std::string& fromId) override { return fromId == peer->uniqueId ? peer : nullptr; }
    RelvoDeviceRef peer = std::make_shared<RelvoDevice>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<platform::Value> message = platform::plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message) return 0;
    for (const char* local : {"A-local", "Z-local"}) {
        Service service;
        cloudfuzz::Store store;
        service.peer->uniqueId = "M-peer";
        CloudPairing::Options o;
        o.keySource = [] { return cloudfuzz::roots(); };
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
