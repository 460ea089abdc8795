#pragma once

// A scripted earbud accessory on a host stack of ours: it publishes the control service's SDP
// record (its class UUID, L2CAP and the PSM), accepts the host's channel on that PSM, answers
// the accessory transport's connect and disconnect requests, and sends the control messages
// it is told to. What it sees goes to the sink as lines:
//   "hxp channel CID"                 the host's L2CAP channel is open
//   "hxp connect SID P1 P2 EXTRAHEX"  a connect request (answered as the mode says)
//   "hxp disconnect SID"              a disconnect request (answered)
//   "hxp disconnected SID"            the host's answer to ours
//   "hxlp rx HEX"                     a control message (data on sid 4), opcode first
//   "hxp rx HEX"                      any other frame, whole
//   "hxp closed CID REASON"           the channel is gone
// Every function runs on the stack thread with the stack lock held.

#include <iosfwd>
#include <string>
#include <vector>

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

namespace acctest {

// The PSM the accessory publishes unless told another.
inline constexpr OI_UINT16 kDefaultPsm = 0x1001;

// Publishes the record and listens on `psm` (once; called again it changes the sink only). The
// SDP server must be running.
OI_STATUS setUpAccessory(OI_UINT16 psm, void (*sink)(const std::string& line));
// Removes the record and the PSM, and forgets every channel (stack reset follows).
void tearDownAccessory();

// The accessory's verbs; TRUE when the verb was one (answer lines in out, "error ..." on a
// refusal):
//   hxp answer accept | reject STATUS | silent   how connect requests are answered
//   hxp params P1 P2 EXTRAHEX          what an accepted connect response carries
//   hxlp HEX                           sends one control message (opcode first)
//   hxp raw HEX                        writes bytes as one SDU on the channel
//   hxp bye                            asks the host to end sid 4 (disconnect request)
//   hxp drop                           closes the L2CAP channel
bool serve(const std::string& verb, std::istream& in, std::vector<std::string>& out);

// The open channel's CID, 0 when there is none.
OI_UINT16 channel();

}  // namespace acctest
