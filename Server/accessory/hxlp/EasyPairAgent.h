#pragma once

#include <cstdint>
#include <mutex>

#include "stack/runtime/types.h"

class EasyPairSender;

// Pair states the two sides report about each other.
constexpr uint8_t kEasyPairPaired = 2;
constexpr uint8_t kEasyPairNotPaired = 1;

// The easy-pair agent of one connected accessory: asks the companion (side A) and the accessory
// (side B) whether each is paired with the other and, unless both are, hands both one fresh link
// key. Its operations are called with the profile's connections mutex held. A pass whose answers
// do not all come within kEasyPairTimeoutMs is given up (the profile's timer calls timedOut), so
// that the agent can start again.
class EasyPairAgent {
  public:
    EasyPairAgent(const BD_ADDR& companion, const BD_ADDR& accessory, EasyPairSender* sender);
    EasyPairAgent(const EasyPairAgent&) = delete;
    EasyPairAgent& operator=(const EasyPairAgent&) = delete;

    // 1 when both sides were asked, 0 when it is still waiting for answers (or has no sender).
    int start();
    void handlePairState(const BD_ADDR& from, const BD_ADDR& about, uint8_t state);
    void handleLinkKeyStoreResult(const BD_ADDR& from, const BD_ADDR& about, uint8_t result);

    // The pass that start() began last; timedOut ends it when it still waits (true then).
    uint64_t pass() const { return pass_; }
    bool timedOut(uint64_t pass);

    uint8_t pending() const { return pending_; }
    uint8_t companionState() const { return companionState_; }
    uint8_t accessoryState() const { return accessoryState_; }

  private:
    std::recursive_mutex mutex_;
    BD_ADDR companion_;
    uint8_t companionState_ = 0;
    BD_ADDR accessory_;
    uint8_t accessoryState_ = 0;
    EasyPairSender* sender_;
    uint8_t pending_ = 0;
    uint8_t failureFlags_ = 0;
    uint64_t pass_ = 0;
};

constexpr uint64_t kEasyPairTimeoutMs = 30000;

bool sameAddress(const BD_ADDR& a, const BD_ADDR& b);
