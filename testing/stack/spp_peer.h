#pragma once

// A serial port device on a host stack of ours (as a braille display plays it): one RFCOMM
// link that it opens to a channel (or accepts on its own), bytes written in order with one
// write in flight, and what arrives reported as event lines:
//   "spp connected" | "spp connectfail STATUS" | "spp disconnected STATUS"
//   "spp data HEX"                 bytes received (unless counting)
//   "spp sent LENGTH STATUS"       a write completed
// Every function runs on the stack thread with the stack lock held.

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

namespace spppeer {

void setEventSink(std::function<void(const std::string&)> sink);
OI_STATUS listen(OI_UINT8 channel);
OI_STATUS connect(const BD_ADDR& target, OI_UINT8 channel);
OI_STATUS disconnect();
OI_STATUS send(const std::vector<OI_BYTE>& bytes);
// Forgets the link and the server (after a stack reset).
void reset();

// A serve function for a peer's command line:
//   spp listen CH | spp connect CH | spp disconnect | spp send HEX | spp text TEXT
//   spp count on|off      count received bytes instead of reporting them
//   spp status            -> "spp idle|connecting|connected", "spp received N"
// Other answers: "status S".
bool servePeerVerb(const std::string& verb, std::istream& in, const BD_ADDR& target,
                   std::vector<std::string>& out);

}  // namespace spppeer
