#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zelko::testing {

// A FIFO where code expects a file. Code that opens or reads it blocking would wait for a
// writer for ever; so that such a fault fails its test rather than hanging it, the trap
// connects a writer itself (and closes it at once, so the reader sees an empty file) once
// `patienceMs` passed without the test being done, and records that it had to.
class FifoTrap {
  public:
    explicit FifoTrap(std::string path, int patienceMs = 3000);
    ~FifoTrap();
    FifoTrap(const FifoTrap&) = delete;
    FifoTrap& operator=(const FifoTrap&) = delete;

    // Ends the watch; true if a reader was stuck on the FIFO and had to be freed.
    bool sprung();

  private:
    void watch(int patienceMs);

    std::string path_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool sprung_ = false;
    std::thread watcher_;
};

}  // namespace zelko::testing
