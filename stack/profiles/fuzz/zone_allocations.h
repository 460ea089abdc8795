#pragma once

// The profile fuzz targets' leak check: an input leaves the memory manager's zones holding as
// many allocations as it found them with.

#include <cstddef>

#include "stack/runtime/osport.h"

namespace profilefuzz {

inline size_t zoneAllocations() {
    OI_MEMMGR_STATS s{};
    OI_MEMMGR_GetStats(&s);
    return s.allocations;
}

}  // namespace profilefuzz
