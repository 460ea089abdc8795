#pragma once

#include <mutex>
#include <utility>

namespace platform::queue {

// Once-initialisation: the first caller runs `init`, every other caller (from any thread)
// waits until it has finished. If `init` throws, a later caller runs it again.
using OnceFlag = std::once_flag;

template <class F>
void once(OnceFlag& flag, F&& init) {
    std::call_once(flag, std::forward<F>(init));
}

}  // namespace platform::queue
