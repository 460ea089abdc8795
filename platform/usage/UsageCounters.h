#pragma once

#include <cstdint>
#include <string>

// The platform's usage-statistics counters: named scalar counters that persist below the root
// in "/var/db/usage/counters.plist" (an XML property list of name -> value), shared by every
// process under a file lock. Failures to keep a count are logged and never reach the caller.
namespace platform::usage {

void addValueToScalarCounter(const std::string& name, int64_t value);
int64_t scalarCounterValue(const std::string& name);
std::string countersPath();

}  // namespace platform::usage
