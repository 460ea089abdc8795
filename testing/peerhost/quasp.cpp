// The peer as a Quasp accessory: the scripted accessory of testing/stack/quasp_accessory.h on
// the peer's stack, answering the device that opens a classic link to it on fixed channel 0x30.
// What it sees are events: "quasp rx HEX" for each frame, "quasp key HEX hint HEX" for the link
// key it derived (also stored as that device's link key, so the link authenticates with it).

#include <cctype>
#include <istream>
#include <string>

#include "stack/hci/hci_api.h"
#include "testing/peerhost/PeerHost.h"
#include "testing/stack/quasp_accessory.h"
#include "testing/stack/two_stack_fixture.h"

namespace peerhost {

namespace {

struct QuaspState {
    bool on = false;
    std::string mode;
    uint32_t counter = 0;
} quasp;

void toEvent(const std::string& line) {
    Host::instance().event("quasp " + line);
}

void quaspStatus(Host&, Lines& out) {
    if (quasp.on)
        out.push_back("quasp accessory " + quasp.mode + " counter " + std::to_string(quasp.counter));
    else
        out.push_back("quasp off");
}

bool quaspServe(Host&, const std::string& verb, std::istream& in, Lines&, std::string* error) {
    if (verb != "quasp") return false;
    std::string what;
    in >> what;
    if (what == "accessory") {
        std::string key, mode;
        uint32_t counter = 0;
        if (!(in >> key >> counter >> mode)) {
            *error = "quasp accessory needs KEYHEX COUNTER MODE";
            return true;
        }
        const OI_STATUS s = qsptest::setUpAccessory(key, counter, mode, toEvent, false);
        if (s == OI_STATUS_INVALID_PARAMETERS) {
            *error = "quasp accessory needs a key of 32 hex digits and a mode of ok, status0, reject, silent, "
                     "badtlv, wrongkey or early";
        } else if (s != OI_OK) {
            *error = "quasp accessory failed " + std::to_string(s);
        } else {
            quasp = {true, mode, counter};
        }
    } else if (what == "send") {
        std::string frame;
        in >> frame;
        BD_ADDR device{};
        bool hexDigits = !frame.empty() && frame.size() % 2 == 0;
        for (char c : frame) hexDigits = hexDigits && std::isxdigit(static_cast<unsigned char>(c));
        if (!hexDigits) {
            *error = "quasp send needs a frame in hex";
        } else if (!quasp.on) {
            *error = "no quasp accessory";
        } else if (!lastClassicLink(&device) || !OI_HCI_AclConnectionFromAddr(&device)) {
            *error = "no classic link";
        } else if (const OI_STATUS s = qsptest::sendFrame(OI_HCI_AclConnectionFromAddr(&device), l2captest::unhex(frame));
                   s != OI_OK) {
            *error = "quasp send failed " + std::to_string(s);
        }
    } else {
        *error = "quasp takes accessory KEYHEX COUNTER MODE or send HEX";
    }
    return true;
}

const Module kQuasp = {
    "quasp",
    "quasp accessory KEY N MODE a Quasp accessory with that key (32 hex digits) at ratchet counter N,\n"
    "                          answering ok|status0|reject|silent|badtlv|wrongkey|early\n"
    "                          (events: quasp rx HEX, quasp key LINKKEY hint HINT)\n"
    "quasp send HEX            a raw frame on fixed channel 0x30 of the classic link\n",
    nullptr,
    quaspStatus,
    quaspServe,
    nullptr,
    nullptr,
};

}  // namespace

const Module& quaspModule() {
    return kQuasp;
}

}  // namespace peerhost
