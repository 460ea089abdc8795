#pragma once

// The companion role of a test stack: the companion-link protocol with services whose
// callbacks record what happens, the same code on both stacks of the two-stack harness and in
// the run's peer. Events (lines of the harness's recorder):
//   "clopen NAME PIPE PRIORITY"  a service's pipe opened
//   "clclose PIPE"               a pipe closed
//   "cldata PIPE HEX"            a pipe received an SDU (echoed back when the service echoes)
//   "clunreg NAME"               an unregistration completed
//   "cltime T1 RX M1 CORRECTION GMT"  a time sync answered (64-bit values in decimal)
//   "tsready VERSION"           the transport switch's capability exchange completed
//   "tsup TECH" / "tsdown TECH KBPS"  the pipes moved to TECH / back to LE
//   "tserror MODULE CODE VALUE" the transport switch (or CL through it) reported an error
// Verbs (peer verbs of the harness, and commands of the run's peer):
//   clinit SLAVE PAIR           CL_Init with the two flags                 -> "status S"
//   clshutdown                  CL_Shutdown
//   clconnect                   CL_PeerConnected on the LE link to the target -> "status S"
//   clreg NAME TYPE PRIO ENC [z] register a service (z: the name with its terminating zero,
//                               as the daemon's pipe manager registers)    -> "status S"
//   clunreg NAME TYPE PRIO      unregister it                               -> "status S"
//   clecho NAME on|off          echo the service's received data back
//   clsend NAME HEX             send on the service's open pipe             -> "status S"
//   cltimesync                  ask the master for a time sync             -> "status S"
//   clversion                   the target's CL version                    -> "version S V"
//   clstate                     "peers N services N pending N"
//   clraw on|off                (without CL) a bare fixed channel 0x3A that records "clrx HEX"
//   clrawsend HEX               a raw PDU on channel 0x3A to the target    -> "status S"
//   tsinit FLAGS                TS_Init (bit 0 classic allowed)            -> "status S"
//   tsdeinit                    TS_Deinit
//   tsreq PPS IN OUT            a link requirement on the link to the target (rate call)
//   tslatency MS IN OUT         a latency requirement on that link
//   tsclear                     clear every requirement
//   linkkey HEX                 a classic link key shared with the target  -> "status S"
//   seclevel N                  the classic security level the test security manager asks
//                               (above 0 the security manager takes the pairing events)
//   tsstate                     "ts peers N state S tech T update U links L" (first peer)
// Everything runs under the stack lock.

#include <istream>
#include <string>
#include <vector>

#include "Server/links/companion/cl.h"
#include "Server/links/companion/ts.h"
#include "stack/runtime/types.h"

namespace companion {

// Our service callbacks, recording into the harness's recorder.
const CL_SERVICE_CALLBACKS* recordingCallbacks();
OI_STATUS registerService(const std::string& name, OI_UINT32 type, OI_UINT8 priority, bool encrypted);
OI_STATUS unregisterService(const std::string& name, OI_UINT32 type, OI_UINT8 priority);
void setEcho(const std::string& name, bool on);
// The open pipe of a service (0 when none).
OI_UINT16 pipeOf(const std::string& name);
OI_STATUS sendOn(const std::string& name, const std::vector<OI_BYTE>& data);
// The LE link to an address (public), or null.
OI_HCI_CONNECTION* leLinkTo(const BD_ADDR& addr);
// The transport switch's client callbacks, recording as above.
const TS_CLIENT_CALLBACKS* tsCallbacks();
// Forgets the role's own records (between tests; CL itself is shut down by the caller).
void reset();

// Where the role's event lines go: the harness's recorder unless set (null restores it).
void setEventSink(void (*sink)(const std::string& line));
// One verb about the LE link to the companion (null when there is none); TRUE when it was one
// of the role's, its answer lines in out.
bool serve(const std::string& verb, std::istream& in, OI_HCI_CONNECTION* link, std::vector<std::string>& out);
// Adds the verbs to the two-stack harness's peer; call from a static initializer.
bool registerPeerVerbs();

}  // namespace companion
