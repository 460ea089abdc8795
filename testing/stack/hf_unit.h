#pragma once

// A hands-free unit on a host stack of ours: the unit role of the Hands-Free Profile over
// RFCOMM, as a car kit or headset plays it. It opens (or accepts) the RFCOMM link to an audio
// gateway, runs the service-level connection set-up (HFP 1.7, section 4.2: +BRSF, +BAC where
// both sides negotiate codecs, +CIND test and read, +CMER, +CHLD where both do three-way
// calling), and reports what its user would see as event lines:
//   "hf connected" | "hf connectfail STATUS"      the RFCOMM link
//   "hf brsf 0xFEATURES"                          the gateway's supported features
//   "hf cind NAME=VALUE ..."                      the indicators after the read
//   "hf chld MODES"                               the gateway's hold modes
//   "hf slc"                                      the set-up is done
//   "hf ciev NAME VALUE"                          an indicator change
//   "hf error COMMAND"                            the gateway refused a set-up command, or
//                                                 answered it with a result code not written
//                                                 "+NAME: value"
//   "hf line TEXT"                                any other line from the gateway
//   "hf disconnected STATUS"
// Every function runs on the stack thread with the stack lock held.

#include <functional>
#include <string>
#include <vector>

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

namespace hfunit {

// CLI 0x04, EC/NR 0x01, three-way 0x02, remote volume 0x10, enhanced call status 0x20,
// codec negotiation 0x80.
constexpr unsigned kDefaultFeatures = 0xB7;

struct Settings {
    unsigned features = kDefaultFeatures;
    std::string codecs = "1,2";  // the +BAC list
    // Opens or accepts the link but never starts the set-up (a unit the gateway times out).
    bool silent = false;
};

// Where event lines go.
void setEventSink(std::function<void(const std::string&)> sink);
void configure(const Settings& settings);
// An RFCOMM server on `channel` that accepts a gateway's link and then runs the set-up.
OI_STATUS listen(OI_UINT8 channel);
OI_STATUS connect(const BD_ADDR& gateway, OI_UINT8 channel);
OI_STATUS disconnect();
// One AT line (without the CR) to the gateway once the link is up.
OI_STATUS send(const std::string& line);
bool connected();
bool slcDone();
// "hf idle|connecting|connected|slc", then the indicators as the unit holds them.
std::vector<std::string> status();
// Forgets the link and the server (after a stack reset).
void reset();

// A serve function for the two-stack fixture's peer (registered by the programs that use it):
//   hfu listen CH | hfu connect CH [FEATURES [CODECS]] | hfu disconnect | hfu send TEXT
//   hfu silent on|off
//   hfu status                                                         -> "status S" / lines
bool servePeerVerb(const std::string& verb, std::istream& in, const BD_ADDR& target, std::vector<std::string>& out);

}  // namespace hfunit
