#pragma once

#include <atomic>

// The slot of one manager interface that a manager above the daemon core fills when it
// starts: the installed implementation, or a default-constructed stand-in until then.
template <typename T>
struct ServiceSlot {
    std::atomic<T*> installed{nullptr};
    T* get() {
        static T fallback;
        T* t = installed.load();
        return t ? t : &fallback;
    }
};
