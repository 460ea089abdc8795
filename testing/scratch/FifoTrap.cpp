#include "testing/scratch/FifoTrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zelko::testing {

FifoTrap::FifoTrap(std::string path, int patienceMs) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path_);
    watcher_ = std::thread([this, patienceMs] { watch(patienceMs); });
}

FifoTrap::~FifoTrap() {
    sprung();
}

bool FifoTrap::sprung() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return sprung_;
}

void FifoTrap::watch(int patienceMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cv_.wait_for(lock, std::chrono::milliseconds(patienceMs), [this] { return done_; })) return;
    // A non-blocking writer's open succeeds only while a reader has the FIFO open: that reader
    // is stuck in open() or read(), and the writer's close gives it end of file.
    while (!done_) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            sprung_ = true;
            ::close(fd);
        }
        cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
    }
}

}  // namespace zelko::testing
