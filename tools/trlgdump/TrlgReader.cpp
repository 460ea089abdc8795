#include "tools/trlgdump/TrlgReader.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "platform/files/RegularFile.h"

namespace trlg {

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

}  // namespace

ReadResult parse(const uint8_t* data, size_t size) {
    ReadResult result;
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < 13) {
            result.error = "truncated record header";
            result.errorOffset = pos;
            break;
        }
        uint32_t length = be32(data + pos);
        if (length < 9) {
            result.error = "record length below 9";
            result.errorOffset = pos;
            break;
        }
        size_t payload = length - 9;
        if (size - pos - 13 < payload) {
            result.error = "record runs past the end of the file";
            result.errorOffset = pos;
            break;
        }
        Record r;
        r.seconds = be32(data + pos + 4);
        r.microseconds = be32(data + pos + 8);
        r.type = data[pos + 12];
        r.payload.assign(data + pos + 13, data + pos + 13 + payload);
        result.records.push_back(std::move(r));
        pos += 13 + payload;
    }
    return result;
}

ReadResult readFile(const std::string& path) {
    // Only a regular file: a device such as /dev/zero would be read without end, a FIFO would
    // hold the reader until a writer came.
    platform::files::FileError why;
    std::optional<std::string> bytes =
        platform::files::readRegularFile(path, std::numeric_limits<size_t>::max(), 0, &why);
    if (!bytes) {
        ReadResult r;
        r.error = "cannot read " + path + ": " + why.reason;
        return r;
    }
    return parse(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
}

std::string typeName(uint8_t type) {
    switch (type) {
        case 0:
            return "CMD";
        case 1:
            return "EVT";
        case 2:
            return "ACL>";
        case 3:
            return "ACL<";
        case 8:
            return "SCO>";
        case 9:
            return "SCO<";
        case 10:
            return "LMP<";
        case 11:
            return "T8<";
        case 250:
            return "MARK";
        case 251:
            return "NOTE";
        case 252:
            return "HDR";
        case 255:
            return "OTHER";
        default:
            return "TYPE" + std::to_string(type);
    }
}

std::string formatRecord(const Record& r) {
    // The format's time stamps are UTC seconds since the epoch.
    time_t seconds = (time_t)r.seconds;
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char date[32], stamp[48];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(stamp, sizeof stamp, "%s.%06uZ", date, r.microseconds);
    std::string line = std::string(stamp) + " " + typeName(r.type);
    bool text = r.type == 250 || r.type == 251 || r.type == 252;
    if (text) {
        line += " ";
        for (uint8_t c : r.payload) {
            if (c >= 0x20 && c < 0x7F) {
                line += (char)c;
            } else {
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02X", c);
                line += esc;
            }
        }
    } else {
        for (uint8_t b : r.payload) {
            char hex[4];
            snprintf(hex, sizeof hex, " %02X", b);
            line += hex;
        }
    }
    return line;
}

}  // namespace trlg
