#pragma once

#include <pthread.h>

#include <cstdint>

// The daemon's locks: each manager's recursive mutex with its scope guard, the scope guard
// over the host stack's lock, and a condition variable.

class RecursiveMutex {
  public:
    RecursiveMutex();
    ~RecursiveMutex();
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    bool tryLock() { return pthread_mutex_trylock(&mutex_) == 0; }
    pthread_mutex_t* native() { return &mutex_; }

  private:
    pthread_mutex_t mutex_;
};

class MutexGuard {
  public:
    explicit MutexGuard(RecursiveMutex& mutex) : mutex_(&mutex), held_(true) { mutex_->lock(); }
    ~MutexGuard() {
        if (held_) {
            held_ = false;
            mutex_->unlock();
        }
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    // Leaves the critical section early (before calling listeners); the destructor then
    // does not unlock again.
    void unlock() {
        held_ = false;
        mutex_->unlock();
    }
    void lock() {
        held_ = true;
        mutex_->lock();
    }
    RecursiveMutex* mutex() const { return mutex_; }
    bool held() const { return held_; }

  private:
    RecursiveMutex* mutex_;
    bool held_;
};

// The only way daemon code takes the host stack's lock.
class StackLockGuard {
  public:
    StackLockGuard();
    ~StackLockGuard();
    StackLockGuard(const StackLockGuard&) = delete;
    StackLockGuard& operator=(const StackLockGuard&) = delete;
    void unlock();
    void lock();
    bool held() const { return held_; }

  private:
    bool held_;
};

class Condition {
  public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;
    void wait(RecursiveMutex& mutex);
    // At most `milliseconds`, on the guard's mutex; false when the time ran out.
    bool waitFor(MutexGuard& guard, uint64_t milliseconds);
    void signal();
    void broadcast();

  private:
    pthread_cond_t cond_;
};
