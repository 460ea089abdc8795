// The peer as an earbud accessory ("--role accessory", the run's "Peer Buds"): the scripted
// accessory of testing/accessory/hxlp_accessory.h on the peer's stack. It publishes the control
// service's SDP record, answers the host's transport on its PSM and sends the control messages
// it is told to; what it sees are events "accessory hxp ...", "accessory hxlp rx HEX".

#include <cstdio>
#include <istream>
#include <string>

#include "testing/accessory/hxlp_accessory.h"
#include "testing/peerhost/PeerHost.h"

namespace peerhost {

namespace {

bool accessoryStart(Host&, std::string* error) {
    const OI_STATUS s = acctest::setUpAccessory(acctest::kDefaultPsm, [](const std::string& line) {
        Host::instance().event("accessory " + line);
    });
    if (s != OI_OK) *error = "cannot set up the accessory: " + std::to_string(s);
    return s == OI_OK;
}

void accessoryStatus(Host&, Lines& out) {
    char psm[8];
    snprintf(psm, sizeof psm, "0x%04X", acctest::kDefaultPsm);
    out.push_back(std::string("accessory psm ") + psm + ", channel " + std::to_string(acctest::channel()));
}

bool accessoryServe(Host&, const std::string& verb, std::istream& in, Lines& out, std::string* error) {
    Lines answer;
    if (!acctest::serve(verb, in, answer)) return false;
    for (const std::string& l : answer) {
        if (l.rfind("error ", 0) == 0) *error = l.substr(6);
        else out.push_back(l);
    }
    return true;
}

const Module kAccessory = {
    "accessory",
    "hxlp HEX                  sends one control message (opcode first) on the accessory channel\n"
    "hxp answer accept|reject STATUS|silent   how transport connect requests are answered\n"
    "hxp params P1 P2 EXTRAHEX what an accepted connect response carries\n"
    "hxp record on|off         its SDP record published or withdrawn\n"
    "hxp raw HEX | bye | drop  a raw frame, a disconnect request of sid 4, the channel closed\n",
    accessoryStart,
    accessoryStatus,
    accessoryServe,
    nullptr,
    nullptr,
};

}  // namespace

const Module& accessoryModule() {
    return kAccessory;
}

}  // namespace peerhost
