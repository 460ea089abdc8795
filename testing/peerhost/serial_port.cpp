// The peer's serial port role, as a braille display plays it: it accepts a link on RFCOMM
// channel 1 (the channel its serial-port record names) and opens one to the other device's
// Serial Port service, found by SDP; what it receives is reported as events "spp data HEX".

#include <istream>
#include <sstream>
#include <string>

#include "stack/profiles/rfcomm.h"
#include "stack/profiles/sdp_client.h"
#include "testing/peerhost/PeerHost.h"
#include "testing/stack/spp_peer.h"

namespace peerhost {
namespace {

constexpr OI_UINT8 kOwnChannel = 1;

Host& host() {
    return Host::instance();
}

// The SDP search for the other side's serial port: its RFCOMM channel, then the link.
const OI_DATAELEM kSerialPortUuid = OI_ELEMENT_UUID16(0x1101);
const OI_DATAELEM kSearchPattern = OI_ELEMENT_SEQ(&kSerialPortUuid, 1);
const OI_DATAELEM kProtocolListRange = OI_ELEMENT_UINT32(0x00040004);
const OI_DATAELEM kAttributeIds = OI_ELEMENT_SEQ(&kProtocolListRange, 1);

struct Search {
    bool running = false;
    BD_ADDR target{};
    int channel = -1;
};
Search search;

// The channel of an RFCOMM descriptor anywhere in the records' protocol lists.
void findChannel(const OI_DATAELEM& e) {
    if (search.channel != -1 || e.type != OI_DATAELEM_SEQ || !e.value.list) return;
    const OI_DATAELEM* l = e.value.list;
    if (e.size == 2 && l[0].type == OI_DATAELEM_UUID && l[0].value.uint == 0x0003 &&
        l[1].type == OI_DATAELEM_UINT) {
        search.channel = static_cast<int>(l[1].value.uint);
        return;
    }
    for (OI_UINT16 i = 0; i < e.size; ++i) findChannel(l[i]);
}

void searchDone(OI_STATUS status);

void sdpDisconnected() {
    if (!search.running) return;
    search.running = false;
    if (search.channel < 1) {
        host().event("spp nochannel");
        return;
    }
    host().event("spp channel " + std::to_string(search.channel));
    OI_STATUS s = spppeer::connect(search.target, static_cast<OI_UINT8>(search.channel));
    if (s != OI_OK) host().event("spp connectfail " + std::to_string(s));
}

void sdpAttributes(const OI_DATAELEM* records, OI_BOOL, OI_STATUS status) {
    if (status == OI_OK && records) findChannel(*records);
    OI_SDPClient_Disconnect();
}

void sdpConnected(OI_STATUS status) {
    if (status != OI_OK) {
        searchDone(status);
        return;
    }
    OI_STATUS s = OI_SDPClient_ServiceSearchAttributeRequest(sdpAttributes, &kSearchPattern, &kAttributeIds);
    if (s != OI_OK) OI_SDPClient_Disconnect();
}

void searchDone(OI_STATUS status) {
    search.running = false;
    host().event("spp sdpfail " + std::to_string(status));
}

bool serialStart(Host&, std::string* error) {
    spppeer::setEventSink([](const std::string& line) { host().event(line); });
    OI_RFCOMM_RegisterDefaultConfig();
    OI_SDPClient_RegisterDefaultConfig();
    OI_STATUS s = spppeer::listen(kOwnChannel);
    if (s != OI_OK) *error = "cannot listen on RFCOMM channel 1: " + std::to_string(s);
    return s == OI_OK;
}

bool serialServe(Host&, const std::string& verb, std::istream& args, Lines& out, std::string* error) {
    if (verb != "spp") return false;
    const std::streampos start = args.tellg();
    std::string op;
    args >> op;
    if (op == "open") {
        BD_ADDR target{};
        if (!lastClassicLink(&target)) {
            *error = "no device known: no classic link came up yet";
            return true;
        }
        unsigned channel = 0;
        if (args >> channel) {
            OI_STATUS s = spppeer::connect(target, static_cast<OI_UINT8>(channel));
            if (s != OI_OK) *error = "spp open failed: " + std::to_string(s);
            return true;
        }
        if (search.running) {
            *error = "a search is running";
            return true;
        }
        search = Search{true, target, -1};
        OI_STATUS s = OI_SDPClient_Connect(sdpConnected, sdpDisconnected, &target);
        if (s != OI_OK) {
            search.running = false;
            *error = "spp open failed: SDP " + std::to_string(s);
        }
        return true;
    }
    // The rest are the shared serial device's own verbs.
    args.clear();
    args.seekg(start);
    BD_ADDR target{};
    lastClassicLink(&target);
    Lines answer;
    spppeer::servePeerVerb(verb, args, target, answer);
    for (const std::string& line : answer) {
        if (line.rfind("status ", 0) == 0) {
            if (line != "status 0") *error = "spp " + op + " failed: " + line.substr(7);
            continue;
        }
        out.push_back(line);
    }
    return true;
}

void serialStatus(Host&, Lines& out) {
    std::istringstream status("status");
    Lines lines;
    spppeer::servePeerVerb("spp", status, BD_ADDR{}, lines);
    for (const std::string& line : lines) out.push_back(line);
}

const Module kSerialPort = {
    "spp",
    "spp open [CHANNEL] | disconnect | send HEX | text TEXT | count on|off | status   the serial port "
    "device\n"
    "    (open finds the other device's Serial Port service by SDP unless a channel is given)\n",
    serialStart,
    serialStatus,
    serialServe,
    nullptr,
    nullptr,
};

}  // namespace

const Module& serialPortModule() {
    return kSerialPort;
}

}  // namespace peerhost
