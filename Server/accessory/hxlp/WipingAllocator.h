#pragma once

// An allocator whose blocks are wiped before they go back to the heap. A container of key
// bytes built on it leaves no copy of them in freed memory, whoever destroys it (a task that
// is dropped before it runs included) and however often it grows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string.h>
#include <vector>

template <class T, class Upstream = std::allocator<T>>
class WipingAllocator {
  public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = WipingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
    };

    WipingAllocator() noexcept = default;
    template <class U, class V>
    WipingAllocator(const WipingAllocator<U, V>&) noexcept {}

    T* allocate(std::size_t n) { return upstream_.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        explicit_bzero(p, n * sizeof(T));
        upstream_.deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }

  private:
    [[no_unique_address]] Upstream upstream_;
};

using WipedBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
