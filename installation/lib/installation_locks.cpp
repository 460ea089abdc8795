/*
 * Reader/writer locking on two levels, guarded by one mutex. A lock on a single identifier first
 * enters itself in shared reader or writer counters and then waits on its own rwlock; the lock on
 * all identifiers looks only at those counters, so it never visits single records. Unlocking
 * changes the counters under the mutex and wakes the condition variables whose predicate may now
 * hold. Records are made on the first request for an identifier and erased by the last unlock.
 */
#include "installation/lib/installation_locks.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "installation/lib/PVLogging.h"

namespace {

struct LockRecord {
    pthread_rwlock_t lock;
    // Threads that hold this lock or still wait for it, the creating one included, hence the start
    // at 1. The record may be erased only when this reaches 0.
    uint64_t holderCount = 1;
    // -1 while a writer holds the lock, n while n readers do, 0 while nobody has it. Atomic
    // because take_one_lock changes it after it has let go of the mutex.
    std::atomic<int32_t> lockState{0};
    LockRecord() { pthread_rwlock_init(&lock, nullptr); }
    ~LockRecord() { pthread_rwlock_destroy(&lock); }
};

struct InstallationLocks {
    std::mutex mutex;
    std::condition_variable allWriterWakeUp;
    std::condition_variable allReaderWakeUp;
    std::condition_variable identifierWriterWakeUp;
    std::condition_variable identifierReaderWakeUp;
    std::map<std::string, std::unique_ptr<LockRecord>> identifierToLockMap;
    // Counts readers of single identifiers from the moment they pass the gate, so those still
    // blocked on a record's rwlock are included. The writer count works the same way.
    int32_t identifierReaderCount = 0;
    int32_t identifierWriterCount = 0;
    // -1 for a writer of all identifiers, n for n readers, 0 for none. Single-identifier writers
    // need 0 here, single-identifier readers only need it not to be -1.
    int32_t allReaderWriterState = 0;
};

// Never freed: threads may still unlock while the process exits.
InstallationLocks& gInstallationLocks() {
    static InstallationLocks* locks = new InstallationLocks;
    return *locks;
}

[[noreturn]] void misuse(const char* condition) {
    PVLOG_ERROR("Installation lock misuse: %s", condition);
    std::fprintf(stderr, "installation locks: assertion failed: %s\n", condition);
    std::abort();
}
// Not assert: some conditions passed here change the lock state, such as compare_exchange_strong
// and fetch_sub, so they must run in every build.
#define LOCK_MUST(cond)             \
    do {                            \
        if (!(cond)) misuse(#cond); \
    } while (0)

// The distinct identifiers of the argument in the order they are taken (ascending) or
// released (descending).
std::vector<std::string> identifiersOf(const platform::Value& argument, bool descending) {
    if (argument.isString()) return {*argument.asString()};
    if (!argument.isArray()) {
        PVLOG_ERROR("Unknown parameter type!");
        std::fprintf(stderr, "Unknown parameter type!\n");
        std::abort();
    }
    std::vector<platform::Value> items = *argument.asArray();
    // Elements that are not strings compare equal to everything and are then skipped: only
    // strings name identifiers.
    std::stable_sort(items.begin(), items.end(),
                     [descending](const platform::Value& a, const platform::Value& b) {
                         if (!a.isString() || !b.isString()) return false;
                         return descending ? *b.asString() < *a.asString() : *a.asString() < *b.asString();
                     });
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& item : items) {
        if (!item.isString()) continue;
        // Duplicates are dropped: "b", "a", "b" gives "a", "b" when ascending. A second write lock
        // on "b" would otherwise wait for the one this thread already holds.
        if (seen.insert(*item.asString()).second) out.push_back(*item.asString());
    }
    return out;
}

void _lock_identifier(const platform::Value& argument, bool writing) {
    // The count of the first lock taken keeps an all-identifiers writer out, and a write lock
    // keeps all-identifiers readers out too, so the gate stays open for the rest of the list.
    for (const auto& identifier : identifiersOf(argument, false)) take_one_lock(identifier, writing);
}

void unlock_identifier(const platform::Value& argument) {
    for (const auto& identifier : identifiersOf(argument, true)) unlock_one_lock(identifier);
}

void _lock_all_identifiers(bool writing) {
    auto& g = gInstallationLocks();
    PVLOG_DEBUG("Waiting to lock all identifiers for %s", writing ? "writing" : "reading");
    std::unique_lock<std::mutex> held(g.mutex);
    if (writing) {
        g.allWriterWakeUp.wait(held, [&] {
            return g.identifierReaderCount == 0 && g.identifierWriterCount == 0 &&
                   g.allReaderWriterState == 0;
        });
        g.allReaderWriterState = -1;
    } else {
        // Readers of single identifiers can share with a reader of all, so only writers of either
        // level are waited for.
        g.allReaderWakeUp.wait(held,
                               [&] { return g.identifierWriterCount == 0 && g.allReaderWriterState != -1; });
        ++g.allReaderWriterState;
    }
    PVLOG_DEBUG("Locked all identifiers for %s", writing ? "writing" : "reading");
}

void unlock_all_identifiers() {
    auto& g = gInstallationLocks();
    {
        std::lock_guard<std::mutex> held(g.mutex);
        if (g.allReaderWriterState == -1) {
            g.allReaderWriterState = 0;
            // One writer at most can go next, so one is woken; the other three kinds may have many
            // waiters able to proceed together.
            g.allWriterWakeUp.notify_one();
            g.allReaderWakeUp.notify_all();
            g.identifierWriterWakeUp.notify_all();
            g.identifierReaderWakeUp.notify_all();
        } else {
            LOCK_MUST(g.allReaderWriterState > 0);
            // Single-identifier readers were never held back by these readers, so only the writers
            // need waking.
            if (--g.allReaderWriterState == 0) g.identifierWriterWakeUp.notify_all();
            if (g.identifierReaderCount == 0 && g.identifierWriterCount == 0 && g.allReaderWriterState == 0)
                g.allWriterWakeUp.notify_one();
        }
    }
    PVLOG_DEBUG("Unlocked all identifiers");
}

}  // namespace

void take_one_lock(const std::string& identifier, bool writing) {
    auto& g = gInstallationLocks();
    LockRecord* record = nullptr;
    {
        std::unique_lock<std::mutex> held(g.mutex);
        if (writing) {
            g.identifierWriterWakeUp.wait(held, [&] { return g.allReaderWriterState == 0; });
            // Counted before the mutex is released, so no conflicting all-identifiers lock can
            // slip in while this thread waits for the record.
            ++g.identifierWriterCount;
        } else {
            g.identifierReaderWakeUp.wait(held, [&] { return g.allReaderWriterState != -1; });
            ++g.identifierReaderCount;
        }
        auto& slot = g.identifierToLockMap[identifier];
        if (slot)
            ++slot->holderCount;
        else
            slot = std::make_unique<LockRecord>();
        record = slot.get();
    }
    PVLOG_DEBUG("Waiting to lock %s for %s", identifier.c_str(), writing ? "writing" : "reading");
    // The wait for the rwlock is done without the mutex, because unlock_one_lock needs the mutex
    // to give the record up. holderCount keeps the record alive meanwhile, and its heap address
    // stays the same while the map changes.
    if (writing) {
        pthread_rwlock_wrlock(&record->lock);
        int32_t expected = 0;
        LOCK_MUST(record->lockState.compare_exchange_strong(expected, -1));
    } else {
        pthread_rwlock_rdlock(&record->lock);
        LOCK_MUST(record->lockState.fetch_add(1) >= 0);
    }
    PVLOG_DEBUG("Got lock on identifier %s", identifier.c_str());
}

// Must run on the thread that took the lock, since a pthread rwlock may only be released by its
// holder.
void unlock_one_lock(const std::string& identifier) {
    auto& g = gInstallationLocks();
    std::lock_guard<std::mutex> held(g.mutex);
    auto it = g.identifierToLockMap.find(identifier);
    LOCK_MUST(it != g.identifierToLockMap.end());
    LockRecord& record = *it->second;
    LOCK_MUST(record.lockState.load() != 0);
    int32_t expected = -1;
    // Succeeds only in the write state, so the state itself tells which kind of lock is released;
    // otherwise one reader is taken off.
    if (record.lockState.compare_exchange_strong(expected, 0)) {
        LOCK_MUST(g.allReaderWriterState == 0);
        LOCK_MUST(g.identifierWriterCount > 0);
        --g.identifierWriterCount;
        if (g.identifierWriterCount == 0 && g.identifierReaderCount == 0) g.allWriterWakeUp.notify_one();
        if (g.identifierWriterCount == 0 && g.allReaderWriterState != -1) g.allReaderWakeUp.notify_all();
    } else {
        LOCK_MUST(record.lockState.fetch_sub(1) >= 1);
        LOCK_MUST(g.allReaderWriterState >= 0);
        LOCK_MUST(g.identifierReaderCount > 0);
        --g.identifierReaderCount;
        if (g.allReaderWriterState == 0 && g.identifierReaderCount == 0 && g.identifierWriterCount == 0)
            g.allWriterWakeUp.notify_one();
    }
    --record.holderCount;
    // The state is already lowered here, since the next owner checks it as soon as it wakes. The
    // release must also come before the erase below: destroying a held rwlock is undefined.
    pthread_rwlock_unlock(&record.lock);
    PVLOG_DEBUG("Unlocked identifier %s", identifier.c_str());
    if (record.holderCount == 0) {
        PVLOG_DEBUG("Destroying lock for identifier %s", identifier.c_str());
        LOCK_MUST(record.lockState.load() == 0);
        g.identifierToLockMap.erase(it);
    }
}

void lock_identifier_for_reading(const platform::Value& identifiers) {
    _lock_identifier(identifiers, false);
}
void lock_identifier_for_writing(const platform::Value& identifiers) {
    _lock_identifier(identifiers, true);
}
void unlock_identifiers(const platform::Value& identifiers) {
    unlock_identifier(identifiers);
}
void lock_all_identifiers_for_reading() {
    _lock_all_identifiers(false);
}
void lock_all_identifiers_for_writing() {
    _lock_all_identifiers(true);
}
void unlock_all_identifier_locks() {
    unlock_all_identifiers();
}

PVInstallationLocksState installation_locks_state() {
    auto& g = gInstallationLocks();
    std::lock_guard<std::mutex> held(g.mutex);
    return {g.identifierToLockMap.size(), g.identifierReaderCount, g.identifierWriterCount,
            g.allReaderWriterState};
}

// An empty result means that nobody holds or awaits the identifier.
std::optional<PVInstallationLockRecordState> installation_lock_record_state(const std::string& identifier) {
    auto& g = gInstallationLocks();
    std::lock_guard<std::mutex> held(g.mutex);
    auto it = g.identifierToLockMap.find(identifier);
    if (it == g.identifierToLockMap.end()) return std::nullopt;
    return PVInstallationLockRecordState{it->second->holderCount, it->second->lockState.load()};
}
