// Events of the cloud pairing daemon as the listener delivers them: the bytes are a property
// list (either form) turned into a message and handed to the link, with the delayed steps it
// schedules run as well. Nothing may read past a value, and nothing malformed may be stored as
// a pairing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "Server/pairing/CloudPairingDaemonLink.h"
#include "Server/pairing/fuzz/CloudPairingFuzz.h"
#include "platform/plist/PropertyList.h"
#include "platform/tavel/ValueBridge.h"

namespace {

class Service : public CloudRelvoService {
  public:
    std::optional<std::string> sendMessage(const platform::Value&, const RelvoDevice&, std::string*) override {
        return "id";
    }
    RelvoDeviceRef deviceForFromID(const std::string&) override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<platform::Value> value = platform::plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    Service service;
    cloudfuzz::Store store;
    CloudPairing::Options o;
    o.keySource = [] { return cloudfuzz::roots(); };
    o.service = &service;
    o.store = &store;
    o.publicAddress = LeDeviceAddress{0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}};
    CloudPairing pairing(std::move(o));
    pairing.setCloudIdentifier("A-local");
    auto peer = std::make_shared<RelvoDevice>();
    peer->uniqueId = "M-peer";
    pairing.setAssociatedDevices({std::make_shared<CloudDevice>(peer)});

    std::deque<std::function<void()>> steps;
    std::optional<std::string> uploaded;
    CloudPairingDaemonLink::Options lo;
    lo.send = [](const platform::tavel::Object& m) {
        if (!m.isDictionary() || !m.getString("kMsgId")) std::abort();
    };
    lo.readUploaded = [&] { return uploaded; };
    lo.writeUploaded = [&](const std::optional<std::string>& v) { uploaded = v; };
    lo.schedule = [&](uint64_t, std::function<void()> f) { steps.push_back(std::move(f)); };
    CloudPairingDaemonLink link(pairing, std::move(lo));
    link.handleMsg(platform::tavel::toObject(*value));
    for (int i = 0; i < 16 && !steps.empty(); ++i) {
        auto f = std::move(steps.front());
        steps.pop_front();
        f();
    }
    return 0;
}
