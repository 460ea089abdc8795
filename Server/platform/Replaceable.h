#pragma once

#include <atomic>

// A process-wide object that another component (or a test) may replace: the installed one,
// else the default that MakeDefault creates once, on first use, and never destroys.
// Installing null brings the default back; the installed object is not owned.
template <typename T, T* (*MakeDefault)()>
class Replaceable {
  public:
    static T* get() {
        if (T* t = installed().load()) return t;
        static T* fallback = MakeDefault();
        return fallback;
    }
    static void install(T* object) { installed().store(object); }

  private:
    static std::atomic<T*>& installed() {
        static std::atomic<T*> object{nullptr};
        return object;
    }
};
