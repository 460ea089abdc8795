#pragma once

// The SCO side of a stack in the two-stack harness, and the peer's "sco" commands:
//   sco register accept|reject    SCO on, callbacks for our address; requests answered so
//   sco connect | sco disconnect  open or close an audio link to our stack   -> "status S"
//   sco data on                   the link's SCO data is counted: "scorx TOTAL" after the first
//                                 packet, then after each further 16000 bytes
//   sco write N                   writes N bytes (0, 1, 2, ... modulo 256) on the audio link -> "status S"
// Events: "scocfm STATUS", "scoind", "scodisc STATUS", "scoparams TXLEN RXLEN AIRMODE", "scorx TOTAL".

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "stack/runtime/types.h"

namespace scopeer {

// Where the events go (the harness's recorder until set). Stack lock held.
void setEventSink(std::function<void(const std::string&)> sink);
// One "sco" command for the peer of `target`; false when the verb is not "sco".
bool serve(const std::string& verb, std::istream& in, const BD_ADDR& target, std::vector<std::string>& out);

// Installs the device manager's SCO part on a stack that is already up (the harness leaves it
// out). Stack lock held.
void addSco();

}  // namespace scopeer
