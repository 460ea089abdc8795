// The peer's hands-free unit role: a car kit's side of the Hands-Free Profile (testing/stack's
// unit) on RFCOMM channel 8, with its SDP record, so that a gateway finds and opens it; its user
// sees the gateway's features and indicators as events "hf ...".

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <string>

#include "stack/profiles/rfcomm.h"
#include "stack/profiles/sdp_db.h"
#include "testing/peerhost/PeerHost.h"
#include "testing/stack/hf_unit.h"
#include "testing/stack/sco_peer.h"

namespace peerhost {
namespace {

constexpr OI_UINT8 kChannel = 8;

Host& host() {
    return Host::instance();
}

// A hands-free unit record: classes 0x111E and Generic Audio, L2CAP and RFCOMM channel 8, the
// profile descriptor (0x111E, version 1.7) and the unit's supported features.
struct UnitRecord {
    const char* name = "Peer Watch hands-free";
    OI_DATAELEM classes[2] = {OI_ELEMENT_UUID16(0x111E), OI_ELEMENT_UUID16(0x1203)};
    OI_DATAELEM l2cap[1] = {OI_ELEMENT_UUID16(0x0100)};
    OI_DATAELEM rfcomm[2] = {OI_ELEMENT_UUID16(0x0003), OI_ELEMENT_UINT8(kChannel)};
    OI_DATAELEM protocols[2] = {OI_ELEMENT_SEQ(l2cap, 1), OI_ELEMENT_SEQ(rfcomm, 2)};
    OI_DATAELEM browse[1] = {OI_ELEMENT_UUID16(0x1002)};
    OI_DATAELEM profile[2] = {OI_ELEMENT_UUID16(0x111E), OI_ELEMENT_UINT16(0x0107)};
    OI_DATAELEM profiles[1] = {OI_ELEMENT_SEQ(profile, 2)};
    OI_SDP_ATTRIBUTE attributes[6];
    OI_SDP_SERVICE_RECORD record;
    OI_UINT32 handle = 0;
    UnitRecord() {
        attributes[0] = {0x0001, OI_ELEMENT_SEQ(classes, 2)};
        attributes[1] = {0x0004, OI_ELEMENT_SEQ(protocols, 2)};
        attributes[2] = {0x0005, OI_ELEMENT_SEQ(browse, 1)};
        attributes[3] = {0x0009, OI_ELEMENT_SEQ(profiles, 1)};
        attributes[4] = {0x0100, OI_ELEMENT_TEXT(name, OI_UINT16(std::strlen(name)))};
        // SDP's features: EC/NR, three-way, CLI, remote volume (the low bits of +BRSF), wide band.
        attributes[5] = {0x0311, OI_ELEMENT_UINT16(0x003F)};
        record = {attributes, 6, nullptr, 0};
    }
};
UnitRecord unitRecord;

bool unitStart(Host&, std::string* error) {
    hfunit::setEventSink([](const std::string& line) { host().event(line); });
    scopeer::setEventSink([](const std::string& line) { host().event(line); });
    OI_RFCOMM_RegisterDefaultConfig();
    OI_STATUS s = hfunit::listen(kChannel);
    if (s == OI_OK) s = OI_SDPDB_AddServiceRecord(&unitRecord.record, &unitRecord.handle);
    if (s != OI_OK) *error = "cannot start the hands-free unit: " + std::to_string(s);
    return s == OI_OK;
}

void unitStatus(Host&, Lines& out) {
    for (const std::string& line : hfunit::status()) out.push_back(line);
}

bool unitServe(Host&, const std::string& verb, std::istream& args, Lines& out, std::string* error) {
    if (verb == "sco") {
        // The unit's audio side, toward the last classic link's device.
        BD_ADDR gateway{};
        if (!lastClassicLink(&gateway)) {
            *error = "no gateway known: no classic link came up yet";
            return true;
        }
        scopeer::serve(verb, args, gateway, out);
        return true;
    }
    if (verb != "hf") return false;
    std::string op;
    args >> op;
    OI_STATUS s = OI_OK;
    if (op == "connect") {
        // The gateway: the last classic link's device, on its channel (8 unless given).
        unsigned channel = kChannel;
        args >> channel;
        BD_ADDR gateway{};
        if (!lastClassicLink(&gateway)) {
            *error = "no gateway known: no classic link came up yet";
            return true;
        }
        s = hfunit::connect(gateway, OI_UINT8(channel));
    } else if (op == "features") {
        // The +BRSF features of the unit's next set-up (0x1B7 adds HF indicators).
        std::string word;
        if (!(args >> word)) {
            *error = "hf features needs a feature word";
            return true;
        }
        char* end = nullptr;
        const unsigned long value = std::strtoul(word.c_str(), &end, 0);
        if (!end || *end || value > 0xFFFF) {
            *error = "hf features: not a 16-bit feature word: " + word;
            return true;
        }
        hfunit::Settings settings;
        settings.features = static_cast<unsigned>(value);
        hfunit::configure(settings);
    } else if (op == "disconnect") {
        s = hfunit::disconnect();
    } else if (op == "send") {
        // The rest of the line: an AT line may hold spaces.
        std::string line;
        std::getline(args >> std::ws, line);
        s = hfunit::send(line);
    } else {
        *error = "unknown hf command \"" + op + "\"";
        return true;
    }
    if (s != OI_OK) *error = "hf " + op + " failed: " + std::to_string(s);
    (void)out;
    return true;
}

const Module kUnit = {
    "hf",
    "hf connect [CHANNEL] | disconnect | send AT...   the hands-free unit (RFCOMM channel 8) to the gateway\n"
    "hf features WORD   the unit's +BRSF features from its next set-up on (default 0xB7)\n"
    "sco register accept|reject | connect | disconnect | data on | write N   its audio link\n",
    unitStart,
    unitStatus,
    unitServe,
    nullptr,
    nullptr,
};

}  // namespace

const Module& handsfreeUnitModule() {
    return kUnit;
}

}  // namespace peerhost
