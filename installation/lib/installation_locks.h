#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Value.h"

// Per-app mutual exclusion of installations, removals, scans and their kin: one reader/writer
// lock per identifier, alive only while somebody holds or awaits it, under one all-identifiers
// reader/writer lock. Several identifiers are taken in ascending order, so two requests never
// wait for each other in a cycle. The argument is one identifier string or an array of them;
// anything else is a programming error that stops the process. Unlocking what was not locked
// stops the process too.
void lock_identifier_for_reading(const platform::Value& identifiers);
void lock_identifier_for_writing(const platform::Value& identifiers);
void unlock_identifiers(const platform::Value& identifiers);

void lock_all_identifiers_for_reading();
void lock_all_identifiers_for_writing();
void unlock_all_identifier_locks();

void take_one_lock(const std::string& identifier, bool writing);
void unlock_one_lock(const std::string& identifier);

// What the locks hold right now (tests and diagnostics).
struct PVInstallationLockRecordState {
    uint64_t holderCount;
    int32_t lockState;
};
struct PVInstallationLocksState {
    size_t recordCount;
    int32_t identifierReaderCount;
    int32_t identifierWriterCount;
    int32_t allReaderWriterState;
};
PVInstallationLocksState installation_locks_state();
std::optional<PVInstallationLockRecordState> installation_lock_record_state(const std::string& identifier);

// Holds the all-identifiers lock for writing for its lifetime, also when an exception passes.
class PVAllIdentifiersWriteLock {
  public:
    PVAllIdentifiersWriteLock() { lock_all_identifiers_for_writing(); }
    ~PVAllIdentifiersWriteLock() { unlock_all_identifier_locks(); }
    PVAllIdentifiersWriteLock(const PVAllIdentifiersWriteLock&) = delete;
    PVAllIdentifiersWriteLock& operator=(const PVAllIdentifiersWriteLock&) = delete;
};
