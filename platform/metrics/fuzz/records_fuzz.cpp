// A records file as a reader finds it: any bytes, since any process with the root may have
// written or cut it. Whatever the parser returns must account for the bytes it consumed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/metrics/Metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<platform::metrics::StoredRecord> records;
    bool whole = platform::metrics::parseRecords(data, size, records);
    size_t used = 0;
    for (const auto& r : records) used += 8 + r.bytes.size();
    if (used > size || (whole && used != size)) std::abort();
    return 0;
}
