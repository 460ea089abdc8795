#pragma once

#include <atomic>
#include <cstdint>

namespace platform::log {

// How often one source's repeated record is written: the first `first` times in full, then one
// summary each time the count doubles, so a client that floods a daemon with what it refuses
// costs a few lines of its log however long it goes on. Thread-safe.
class RepeatQuota {
  public:
    enum class Verdict { Write, Summarise, Skip };
    explicit RepeatQuota(uint64_t first = 16) : first_(first) {}

    struct Note {
        Verdict verdict;
        uint64_t count;  // this occurrence's number, from 1
    };
    // Counts one occurrence and says what to write for it.
    Note note() {
        const uint64_t n = ++count_;
        if (n <= first_) return {Verdict::Write, n};
        return {(n & (n - 1)) == 0 ? Verdict::Summarise : Verdict::Skip, n};
    }

  private:
    const uint64_t first_;
    std::atomic<uint64_t> count_{0};
};

}  // namespace platform::log
