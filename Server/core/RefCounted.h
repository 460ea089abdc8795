#pragma once

#include <atomic>
#include <cstdint>

// The retain/release base of objects shared between managers. A count at or above
// kImmortal marks a statically allocated object that is never written to nor deleted.
class RefCounted {
  public:
    static constexpr int32_t kImmortal = 0x40000000;

    void retain() {
        if (count_.load(std::memory_order_relaxed) < kImmortal)
            count_.fetch_add(1, std::memory_order_relaxed);
    }
    void release() {
        if (count_.load(std::memory_order_relaxed) >= kImmortal) return;
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    int32_t retainCount() const { return count_.load(std::memory_order_relaxed); }

  protected:
    explicit RefCounted(int32_t initialCount = 1) : count_(initialCount) {}
    virtual ~RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

  private:
    std::atomic<int32_t> count_;
};
