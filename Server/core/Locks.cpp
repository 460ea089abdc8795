/*
 * Implements the daemon's locks over pthreads and the host stack's lock functions. The stack guard
 * records whether it holds the lock, so that an early unlock is not repeated on destruction. Timed
 * waits turn a relative time into a monotonic deadline.
 */
#include "Server/core/Locks.h"

#include <cerrno>
#include <ctime>

#include "stack/runtime/stackwrapper.h"

RecursiveMutex::RecursiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A thread may lock again while holding the mutex, and must unlock as many times.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

RecursiveMutex::~RecursiveMutex() {
    pthread_mutex_destroy(&mutex_);
}

StackLockGuard::StackLockGuard() : held_(true) {
    OI_StackLock();
}

StackLockGuard::~StackLockGuard() {
    if (held_) {
        held_ = false;
        OI_StackUnlock();
    }
}

void StackLockGuard::unlock() {
    held_ = false;
    OI_StackUnlock();
}

void StackLockGuard::lock() {
    held_ = true;
    OI_StackLock();
}

Condition::Condition() {
    // A monotonic clock, so that a change of the wall clock neither shortens nor stretches
    // a relative wait.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
}

Condition::~Condition() {
    pthread_cond_destroy(&cond_);
}

// The caller holds the mutex, ideally once: a recursive mutex locked more deeply may not be
// released during the wait.
void Condition::wait(RecursiveMutex& mutex) {
    pthread_cond_wait(&cond_, mutex.native());
}

bool Condition::waitFor(MutexGuard& guard, uint64_t milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    uint64_t seconds = milliseconds / 1000;
    long nanos = static_cast<long>(milliseconds % 1000) * 1000000L;
    deadline.tv_sec += static_cast<time_t>(seconds);
    deadline.tv_nsec += nanos;
    // Keeps tv_nsec below one second, as pthread_cond_timedwait requires: 700000000 plus 500000000
    // becomes one more second and 200000000.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc = pthread_cond_timedwait(&cond_, guard.mutex()->native(), &deadline);
    // True can also mean a spurious wakeup, so the caller must recheck its condition.
    return rc != ETIMEDOUT;
}

void Condition::signal() {
    pthread_cond_signal(&cond_);
}

void Condition::broadcast() {
    pthread_cond_broadcast(&cond_);
}
