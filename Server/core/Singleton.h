#pragma once

#include <mutex>

// The process-wide accessor of a manager or service object: created once, on first use,
// and never destroyed. Every copy of the creation step guards the same once-flag.
template <typename T>
T* singletonInstance() {
    static std::once_flag once;
    static T* instance = nullptr;
    std::call_once(once, [] { instance = new T(); });
    return instance;
}
