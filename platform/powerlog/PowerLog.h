#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/objects/Value.h"

// The power-logging service on Linux. Each registered event is one binary property list,
// {"ClientID": client, "EventName": name, "Timestamp": date, "Payload": dictionary}, appended
// to "/var/db/powerlog/events.bplist" below the root (mode 0600) as {u32 length,
// little-endian; the list's bytes}, under a file lock, by any number of processes. When an
// event would push the file past its bound, the file becomes "events.bplist.1" (the previous
// one is dropped) and a new file is started, so at most twice the bound is kept.
namespace platform::powerlog {

struct Event {
    int32_t client = 0;
    std::string name;
    double timestamp = 0;  // seconds since the Unix epoch
    Value payload;         // a dictionary
};

// Records one event; options are reserved (0). False with the reason when it could not be
// stored: a payload that is not a dictionary or not storable as a property list, an empty
// name, an event larger than the bound, or a failed write.
bool registeredEvent(int32_t client, const std::string& name, const Value& payload, uint32_t options = 0,
                     std::string* error = nullptr);

// The real paths of the current and the rotated file.
std::string eventsPath();
std::string rotatedPath();
// The bound of one file in bytes (512 KiB unless set; tests make it small).
void setFileLimit(size_t bytes);
size_t fileLimit();

// Splits a file's bytes into events. False when the bytes end inside a record or a record is
// not an event; the events before it are still returned.
bool parseEvents(const uint8_t* data, size_t size, std::vector<Event>& out);
// Reads the rotated file, then the current one (oldest first); missing files hold no events.
bool readEvents(std::vector<Event>& out, std::string* error = nullptr);

}  // namespace platform::powerlog
