#include "Server/accessory/hxlp/EasyPairAgent.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/accessory/hxlp/HXLPProfileInternal.h"
#include "Server/managers/DeviceAddress.h"

using hxlp_internal::quaspLog;

bool sameAddress(const BD_ADDR& a, const BD_ADDR& b) {
    return std::memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

EasyPairAgent::EasyPairAgent(const BD_ADDR& companion, const BD_ADDR& accessory, EasyPairSender* sender)
    : companion_(companion), accessory_(accessory), sender_(sender) {}

int EasyPairAgent::start() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    platform::log::logDefault(quaspLog(), "Easy pair agent for %{private}s already running: %s",
                              bdAddrToString(accessory_).c_str(), pending_ != 0 ? "Yes" : "No");
    if (pending_ != 0 || !sender_) return 0;
    // Counted before asking: an answer may come back before the second request is out.
    pending_ += 2;
    failureFlags_ = 0;
    sender_->sendPairStateRequest(companion_, accessory_);
    sender_->sendPairStateRequest(accessory_, companion_);
    ++pass_;
    return 1;
}

bool EasyPairAgent::timedOut(uint64_t pass) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (pass != pass_ || pending_ == 0) return false;
    platform::log::logError(quaspLog(), "Easy pairing of %{private}s got no answer in time", bdAddrToString(accessory_).c_str());
    pending_ = 0;
    return true;
}

void EasyPairAgent::handlePairState(const BD_ADDR& from, const BD_ADDR& about, uint8_t state) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    platform::log::logDefault(quaspLog(), "Pair state from %{private}s about %{private}s: %s",
                              bdAddrToString(from).c_str(), bdAddrToString(about).c_str(),
                              state == kEasyPairPaired ? "Paired" : "Not paired");
    // Only an answer the agent waits for counts: a repeated one would start a second pass.
    if (pending_ == 0) return;
    if (sameAddress(from, companion_)) {
        companionState_ = state;
        --pending_;
    } else if (sameAddress(from, accessory_)) {
        accessoryState_ = state;
        --pending_;
    }
    if (pending_ != 0 || !sender_) return;
    if ((companionState_ & accessoryState_) == kEasyPairPaired) {
        platform::log::logDefault(quaspLog(), "Devices %{private}s and %{private}s are already paired",
                                  bdAddrToString(companion_).c_str(), bdAddrToString(accessory_).c_str());
        sender_->easyPairFinished(from, about, 1);
        return;
    }
    platform::log::logDefault(quaspLog(), "Generating a link key for %{private}s and %{private}s",
                              bdAddrToString(companion_).c_str(), bdAddrToString(accessory_).c_str());
    uint8_t key[16];
    if (RAND_bytes(key, sizeof key) != 1) {
        platform::log::logError(quaspLog(), "No random bytes for the link key: easy pairing stops");
        sender_->easyPairFinished(from, about, 2);
        return;
    }
    pending_ += 2;
    sender_->sendStoreLinkKeyRequest(companion_, accessory_, key, sizeof key);
    sender_->sendStoreLinkKeyRequest(accessory_, companion_, key, sizeof key);
    // The key lives on the two sides only.
    OPENSSL_cleanse(key, sizeof key);
}

void EasyPairAgent::handleLinkKeyStoreResult(const BD_ADDR& from, const BD_ADDR& about, uint8_t result) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    platform::log::logDefault(quaspLog(), "Link key store result from %{private}s: %s", bdAddrToString(from).c_str(),
                              result == 0 ? "Success" : "Fail");
    if (pending_ == 0) return;
    --pending_;
    failureFlags_ |= result;
    if (pending_ == 0 && sender_) sender_->easyPairFinished(from, about, failureFlags_ != 0 ? 2 : 0);
}
