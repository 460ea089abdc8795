// Packet-log files are read back from devices and bug reports: the input is a whole file,
// read into records and printed as trlgdump prints them.

#include <cstddef>
#include <cstdint>

#include "tools/trlgdump/TrlgReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const trlg::ReadResult result = trlg::parse(data, size);
    for (const auto& record : result.records) (void)trlg::formatRecord(record);
    return 0;
}
