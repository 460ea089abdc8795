#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/queue/Queue.h"

// Named system notifications across processes, without a daemon: every name is a small file
// below "/var/run/notify" holding a post counter and a 64-bit state. Posting bumps the counter
// under a file lock that the kernel drops if the poster dies; registered processes watch the
// directory and compare counters, so no post is lost while registered (bursts may coalesce).
namespace platform::notify {

using Token = int;

enum Status : uint32_t {
    kStatusOK = 0,
    kStatusInvalidName = 1,
    kStatusInvalidToken = 2,
    kStatusFailed = 1000000,
};

// Posts `name` to every registered process.
uint32_t post(std::string_view name);
// A token for check() and the state calls, without a handler.
uint32_t registerCheck(std::string_view name, Token& token);
// Runs `handler(token)` on `queue` after each post of `name` (coalesced).
uint32_t registerDispatch(std::string_view name, Token& token, std::shared_ptr<platform::queue::Queue> queue,
                          std::function<void(Token)> handler);
// Whether the name was posted since registration or the previous check of this token.
uint32_t check(Token token, bool& posted);
// The name's state, shared by all processes; setting it does not post.
uint32_t setState(Token token, uint64_t state);
uint32_t getState(Token token, uint64_t& state);
uint32_t cancel(Token token);
bool isValidToken(Token token);

// The directory of the names (below the root).
std::string directory();

}  // namespace platform::notify
