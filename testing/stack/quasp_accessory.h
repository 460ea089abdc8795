#pragma once

// A scripted Quasp accessory on a test stack: it holds an accessory key at a ratchet counter,
// answers the device's address frame on fixed channel 0x30 with its sealed keys, checks the
// device's blob, derives the link key and stores it (in secmgrtest::ese) as the link key of the
// device's address, then answers as its mode says:
//   ok       keys, then opcode 0x03        status0  keys, then status 0
//   reject   keys, then status 7           silent   never answers
//   badtlv   a TLV of type 0x0040 first    wrongkey seals with another key
//   early    accepts at once, without its keys
// What it sees goes to the sink as lines: "rx HEX" for each frame it receives, "key HEX hint
// HEX" for the link key it derived and the hint the device sent, "bad WHY" for a device blob it
// refused. Runs on the stack thread (the stack lock held for every call).

#include <cstdint>
#include <string>
#include <vector>

#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"

namespace qsptest {

// Takes the accessory's key (32 hex digits), counter and mode, sets up its channel (once) and
// the classic security manager's handlers; the sink gets the lines above. Called again, it
// changes key, counter, mode and sink only. A bad key or mode is
// OI_STATUS_INVALID_PARAMETERS.
// The device's frames are larger than a new link's receive buffer, so each link that comes up
// must go through linkUp: with ownLinkCallbacks the accessory registers the device manager's
// extra callbacks for that itself; a host that holds them calls linkUp from its own.
OI_STATUS setUpAccessory(const std::string& keyHex, uint32_t counter, const std::string& mode,
                         void (*sink)(const std::string& line), bool ownLinkCallbacks);
// Grows a link's receive buffer to the channel's MTU once the accessory is set up.
void linkUp(OI_HCI_CONNECTION* link);
// Sends a raw frame on CID 0x30 over `link`.
OI_STATUS sendFrame(OI_HCI_CONNECTION* link, const std::vector<OI_BYTE>& frame);

}  // namespace qsptest
