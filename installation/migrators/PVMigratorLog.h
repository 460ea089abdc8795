#pragma once

#include "platform/movara/Movarator.h"

// The migrators' lines go to the host's log function with the address of the code that wrote
// them.
#define PVMIGRATOR_LOG(level, ...) log(__builtin_return_address(0), (level), __VA_ARGS__)
#define PVMIGRATOR_ERROR(...) PVMIGRATOR_LOG(platform::movara::kLogLevelError, __VA_ARGS__)
#define PVMIGRATOR_NOTICE(...) PVMIGRATOR_LOG(platform::movara::kLogLevelNotice, __VA_ARGS__)

// The last line of a failed run, for the person who reads the host's log.
#define PVMIGRATOR_FAILED_LINE(className)                                                                      \
    className ": Returning migration failed. Please file a diagnostic report against the installation component " \
              "(provisd) with this log."
