#include "testing/stack/sco_peer.h"

#include <istream>
#include <string>
#include <vector>

#include "stack/classic/devmgr_neighbours.h"
#include "stack/classic/sco.h"
#include "testing/stack/two_stack_fixture.h"

namespace scopeer {

void addSco() {
    static OI_DEVMGR_NEIGHBOURS table;
    table = *OI_DEVMGR_Neighbours();
    OI_DEVMGR_ScoFillNeighbours(&table);
    OI_DEVMGR_SetNeighbours(&table);
    OI_DEVMGR_ScoInit();
    OI_DEVMGR_ScoInstallHandlers();
}

namespace {

std::function<void(const std::string&)> eventSink;
void event(const std::string& line) {
    if (eventSink)
        eventSink(line);
    else
        l2captest::recorder.events.push_back(line);
}

std::string scoAnswer = "accept";
OI_HCI_CONNECTION* peerSco = nullptr;
unsigned long received = 0;

void peerScoCfm(OI_STATUS status, OI_HCI_CONNECTION* link, const BD_ADDR*) {
    if (status == OI_OK) peerSco = link;
    event("scocfm " + std::to_string(status));
}
void peerScoDisc(OI_STATUS status, OI_HCI_CONNECTION*, OI_STATUS) {
    peerSco = nullptr;
    event("scodisc " + std::to_string(status));
}
void peerScoInd(const BD_ADDR* addr, OI_UINT32) {
    event("scoind");
    OI_DEVMGR_ScoConnectAccept(addr, scoAnswer == "accept");
}
const OI_DEVMGR_SCO_CALLBACKS kPeerSco = {peerScoCfm, peerScoDisc, peerScoInd};

// The first packet and then about one event a second of 8 kHz voice: a steady stream must not
// grow the event list without end.
constexpr unsigned long kReportEvery = 16000;
unsigned long reported = 0;
void dataReceived(OI_HCI_CONNECTION*, OI_UINT8, const OI_BYTE*, OI_UINT16 length, void*) {
    const bool first = received == 0;
    received += length;
    if (!first && received - reported < kReportEvery) return;
    reported = received;
    event("scorx " + std::to_string(received));
}
void params(OI_STATUS, OI_HCI_CONNECTION* link, OI_UINT8, OI_UINT8, OI_UINT16 rx, OI_UINT16 tx, OI_UINT8 airMode,
            void*) {
    if (link) peerSco = link;
    event("scoparams " + std::to_string(tx) + " " + std::to_string(rx) + " " +
                                         std::to_string(airMode));
}
const OI_DEVMGR_SCO_APP_CALLBACKS kPeerData = {nullptr, dataReceived, nullptr, nullptr, params};

}  // namespace

void setEventSink(std::function<void(const std::string&)> sink) { eventSink = std::move(sink); }

bool serve(const std::string& verb, std::istream& in, const BD_ADDR& target, std::vector<std::string>& out) {
    if (verb != "sco") return false;
    std::string what;
    in >> what;
    OI_STATUS s = OI_STATUS_INVALID_PARAMETERS;
    if (what == "register") {
        in >> scoAnswer;
        addSco();
        s = OI_DEVMGR_RegisterScoCallbacks(&kPeerSco, &target);
    } else if (what == "connect") {
        s = OI_DEVMGR_ScoCreateConnection(&target);
    } else if (what == "disconnect") {
        s = peerSco ? OI_DEVMGR_ScoDisconnect(peerSco) : OI_DEVMGR_NO_CONNECTION;
    } else if (what == "data") {
        received = 0;
        reported = 0;
        s = OI_DEVMGR_RegisterScoApp(&kPeerData, &target, nullptr);
    } else if (what == "write") {
        unsigned n = 0;
        in >> n;
        std::vector<OI_BYTE> bytes(n);
        for (unsigned i = 0; i < n; ++i) bytes[i] = static_cast<OI_BYTE>(i);
        s = peerSco ? OI_DEVMGR_WriteScoData(peerSco, bytes.data(), static_cast<OI_UINT16>(n), FALSE)
                    : OI_DEVMGR_NO_CONNECTION;
    }
    out.push_back("status " + std::to_string(s));
    return true;
}

namespace {

void reset() {
    scoAnswer = "accept";
    peerSco = nullptr;
    received = 0;
    reported = 0;
}

const l2captest::PeerVerbs kVerbs = {reset, serve};
const bool kRegistered = l2captest::addPeerVerbs(&kVerbs);

}  // namespace

}  // namespace scopeer
