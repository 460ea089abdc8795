// Pairing messages a remote sends: the first byte picks the role and state of the session that
// takes them (the accessory in setup or verify, or an initiator), the rest is a list of messages,
// each a 2-byte big-endian length and its bytes. Every message either moves the exchange on or
// ends it with an error; nothing the peer sends may make a session valid without the exchange
// completing, and a session that ended stays ended.

#include <cstddef>
#include <cstdint>
#include <future>

#include "media/client/fuzz/PairingFuzzSupport.h"
#include "platform/pairing/Crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pairing_fuzz::useScratchRoot();
    if (size == 0) return 0;
    const int role = data[0] & 1 ? kSVCryptoPairingRoleInitiator : kSVCryptoPairingRoleAccessory;
    const uint32_t state = data[0] & 2 ? kSVCryptoPairingStateVerify : kSVCryptoPairingStateSetup;
    auto session = std::make_shared<SVCryptoPairingSession>(
        role, std::nullopt, SVPairingStore{role ? "" : pairing_fuzz::kInitiatorStore, false});
    auto link = std::make_shared<pairing_fuzz::Link>();
    link->peer = link;
    *link->code = "0000";
    session->setDelegate(link);
    session->openInState(state);
    size_t at = 1;
    bool ended = false;
    while (at + 2 <= size) {
        size_t len = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        len = std::min(len, size - at);
        std::string message(reinterpret_cast<const char*>(data + at), len);
        at += len;
        (void)platform::pairing::decodeTLV(message);
        std::promise<bool> done;
        auto result = done.get_future();
        session->handlePairingExchangeData(message,
                                           [&done](std::optional<platform::Error> e) { done.set_value(!e); });
        bool took = result.get();
        if (ended && took) std::abort();  // an ended attempt took more
        if (!took) ended = true;
        // Nobody but a peer that ran the whole exchange could have made it valid: a fuzzed peer
        // knows no PIN, no shared secret and no stored identity's key.
        if (session->isValid()) std::abort();
    }
    session->close();
    return 0;
}
