// The peer as an earbud accessory ("--role accessory", the run's "Peer Buds"): the scripted
// accessory of testing/accessory/hxlp_accessory.h on the peer's stack. It publishes the control
// service's SDP record, answers the host's transport on its PSM and sends the control messages
// it is told to; what it sees are events "accessory hxp ...", "accessory hxlp rx HEX".

#include <cstdio>
#include <istream>
#include <string>

#include "stack/profiles/sdp_db.h"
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

// The device-ID record of the maker's in-ear earbuds: vendor 76 (source 1), a product of the
// maker's audio range and the feature word (attribute 0xA000) with in-ear detection (bit 1).
struct DeviceIdRecord {
    OI_DATAELEM classes[1] = {OI_ELEMENT_UUID16(0x1200)};
    OI_SDP_ATTRIBUTE attributes[8];
    OI_SDP_SERVICE_RECORD record;
    OI_UINT32 handle = 0;
    DeviceIdRecord() {
        attributes[0] = {0x0001, OI_ELEMENT_SEQ(classes, 1)};
        attributes[1] = {0x0200, OI_ELEMENT_UINT16(0x0103)};
        attributes[2] = {0x0201, OI_ELEMENT_UINT16(76)};
        attributes[3] = {0x0202, OI_ELEMENT_UINT16(0x2002)};
        attributes[4] = {0x0203, OI_ELEMENT_UINT16(0x0100)};
        attributes[5] = {0x0204, OI_ELEMENT_BOOL(TRUE)};
        attributes[6] = {0x0205, OI_ELEMENT_UINT16(1)};
        attributes[7] = {0xA000, OI_ELEMENT_UINT32(1u << 1)};
        record = {attributes, 8, nullptr, 0};
    }
};
DeviceIdRecord deviceIdRecord;

bool deviceIdStart(Host&, std::string* error) {
    const OI_STATUS s = OI_SDPDB_AddServiceRecord(&deviceIdRecord.record, &deviceIdRecord.handle);
    if (s != OI_OK) *error = "cannot publish the device-ID record: " + std::to_string(s);
    return s == OI_OK;
}

const Module kDeviceId = {"device-id", "", deviceIdStart, nullptr, nullptr, nullptr, nullptr};

}  // namespace

const Module& accessoryModule() {
    return kAccessory;
}

const Module& deviceIdModule() {
    return kDeviceId;
}

}  // namespace peerhost
