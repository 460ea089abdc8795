#pragma once

#include <cstdint>
#include <string>

// The installation transaction log: one line per start and end of every install and
// uninstall, appended to /var/log/installation-transactions.log below the root. Kinds 1-8 are
// installs, 9-12 uninstalls; phases 1 "Start", 2 "End", 3 "Start (Asynch)".
void PVLogTransactionStep(unsigned kind, unsigned phase, bool success, const std::string& identifier,
                          const char* format = nullptr, ...) __attribute__((format(printf, 5, 6)));

const char* PVTransactionKindName(unsigned kind);
const char* PVTransactionPhaseName(unsigned phase);

// The platform's log: (kind, party, phase, success, identifier, description), one line each,
// tab-separated after the time.
struct AITransactionLog {
    static void logStep(unsigned kind, unsigned party, unsigned phase, bool success, const std::string& identifier,
                        const std::string& description);
    static std::string path();
};
