#pragma once

// Reads trlg packet-log files: records back to back, each a big-endian header of length
// (payload + 9), seconds, microseconds and record type, then the payload.

#include <cstdint>
#include <string>
#include <vector>

namespace trlg {

struct Record {
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    uint8_t type = 0;
    std::vector<uint8_t> payload;
};

struct ReadResult {
    std::vector<Record> records;
    // Empty when the whole input was records; otherwise what stopped the reading.
    std::string error;
    size_t errorOffset = 0;
};

ReadResult parse(const uint8_t* data, size_t size);
ReadResult readFile(const std::string& path);

// The type's name: "CMD", "EVT", "ACL>", "ACL<", "SCO>", "SCO<", "LMP<", "T8<", "MARK", "NOTE",
// "HDR", "OTHER", or "TYPE<n>".
std::string typeName(uint8_t type);
// One line per record: "<seconds>.<microseconds, 6 digits> <type> <payload>" where the payload
// of notes, markers and header lines is their text and that of packets the bytes in hex.
std::string formatRecord(const Record& record);

}  // namespace trlg
