#pragma once

// What the pairing fuzz targets (and bench/sonivod_pairing) share: a scratch root for the keychain and the
// peer files, and sessions wired to each other in this process.

#include <stdlib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "media/client/SVCryptoPairingSession.h"

namespace pairing_fuzz {

inline void useScratchRoot() {
    static bool done = [] {
        char dir[] = "/tmp/pairing-fuzz-XXXXXX";
        if (!mkdtemp(dir)) abort();
        setenv("ZELKO_ROOT", dir, 1);
        std::atexit([] { std::filesystem::remove_all(std::getenv("ZELKO_ROOT")); });
        return true;
    }();
    (void)done;
}

// One side's delegate: what its session prepares goes to the other session; the accessory's PIN
// is what the initiator types.
struct Link : SVCryptoPairingSessionDelegate, std::enable_shared_from_this<Link> {
    std::mutex m;
    std::condition_variable cv;
    std::weak_ptr<SVCryptoPairingSession> other;
    std::shared_ptr<std::string> code = std::make_shared<std::string>();
    std::weak_ptr<Link> peer;  // the other side's link (for its PIN); weak, as the two point at each other
    int completions = 0;
    bool ok = false;
    void pairingSessionDidPrepareExchangeData(SVCryptoPairingSession&, const std::string& data) override {
        if (auto o = other.lock()) o->handlePairingExchangeData(data, nullptr);
    }
    void pairingSessionShowSetupCode(SVCryptoPairingSession&, const std::string& c) override {
        std::lock_guard<std::mutex> lock(m);
        *code = c;
        cv.notify_all();
    }
    void pairingSessionNeedsSetupCode(SVCryptoPairingSession& s) override {
        std::string typed;
        auto other = peer.lock();
        if (!other) return;
        {
            std::unique_lock<std::mutex> lock(other->m);
            other->cv.wait(lock, [&] { return !other->code->empty(); });
            typed = *other->code;
        }
        s.setSetupCode(typed);
    }
    void pairingSessionDidCompleteExchange(SVCryptoPairingSession&,
                                           const std::optional<platform::Error>& e) override {
        std::lock_guard<std::mutex> lock(m);
        ++completions;
        ok = !e;
        cv.notify_all();
    }
    bool waitDone(int n) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return completions >= n; });
        return ok;
    }
};

constexpr const char* kInitiatorStore = "fuzz-initiator";

struct Pair {
    std::shared_ptr<SVCryptoPairingSession> initiator, accessory;
    std::shared_ptr<Link> initiatorLink, accessoryLink;
};

// A pair of sessions that ran an exchange in `state`; setup first stores each as the other's
// peer, so verify works after it.
inline Pair run(uint32_t state) {
    Pair p;
    auto me = platform::pairing::copyLocalIdentity(true, nullptr, kInitiatorStore);
    auto accessoryId = platform::pairing::copyLocalIdentity(true, nullptr);
    if (!me || !accessoryId) abort();
    SVPairedDevice remote, accessory;
    remote.identifier = me->identifier;
    accessory.localReceiverPairingIdentity = accessoryId->identifier;
    p.initiator = std::make_shared<SVCryptoPairingSession>(kSVCryptoPairingRoleInitiator, accessory,
                                                           SVPairingStore{kInitiatorStore, false});
    p.accessory = std::make_shared<SVCryptoPairingSession>(kSVCryptoPairingRoleAccessory, remote);
    p.initiatorLink = std::make_shared<Link>();
    p.accessoryLink = std::make_shared<Link>();
    p.initiatorLink->other = p.accessory;
    p.accessoryLink->other = p.initiator;
    p.initiatorLink->peer = p.accessoryLink;
    p.accessoryLink->peer = p.initiatorLink;
    p.initiator->setDelegate(p.initiatorLink);
    p.accessory->setDelegate(p.accessoryLink);
    p.accessory->openInState(state);
    p.initiator->openInState(state);
    p.initiatorLink->waitDone(1);
    p.accessoryLink->waitDone(1);
    return p;
}

}  // namespace pairing_fuzz
