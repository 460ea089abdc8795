#include "testing/accessory/hxlp_accessory.h"

#include <cstring>
#include <deque>
#include <istream>

#include "Server/accessory/hxlp/hxlp.h"
#include "Server/accessory/hxlp/hxp.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/profiles/sdp_db.h"
#include "testing/stack/two_stack_fixture.h"

namespace acctest {

namespace {

using Bytes = std::vector<OI_BYTE>;

// The record: the service class and the protocol descriptor list with the PSM.
struct Record {
    OI_UUID128 uuid = {0x74EC2172, {0x0B, 0xAD, 0x4D, 0x01, 0x8F, 0x77, 0x99, 0x7B, 0x2B, 0xE0, 0x72, 0x2A}};
    OI_DATAELEM classes[1];
    OI_DATAELEM l2cap[2];
    OI_DATAELEM protocols[1];
    OI_SDP_ATTRIBUTE attributes[2];
    OI_SDP_SERVICE_RECORD record{};
    OI_UINT32 handle = 0;
    void build(OI_UINT16 psm) {
        classes[0] = OI_ELEMENT_UUID128(&uuid);
        l2cap[0] = OI_ELEMENT_UUID16(0x0100);
        l2cap[1] = OI_ELEMENT_UINT16(psm);
        protocols[0] = OI_ELEMENT_SEQ(l2cap, 2);
        attributes[0] = {0x0001, OI_ELEMENT_SEQ(classes, 1)};
        attributes[1] = {0x0004, OI_ELEMENT_SEQ(protocols, 1)};
        record = {attributes, 2, nullptr, 0};
    }
};

struct State {
    bool up = false;
    OI_UINT16 psm = 0;
    void (*sink)(const std::string&) = nullptr;
    Record record;
    OI_UINT16 cid = 0;
    std::string answer = "accept";
    OI_UINT16 rejectStatus = 0;
    OI_UINT16 firstParam = 1;
    OI_UINT16 secondParam = 1;
    Bytes extra = Bytes(8, 0);
    // One SDU with L2CAP at a time; the rest wait in order.
    std::deque<Bytes> waiting;
    Bytes inFlight;
    bool writing = false;
};
State& st() {
    static State s;
    return s;
}

const OI_CONNECT_POLICY kPolicy = {{0x74EC2172, 0x0BAD4D01}, 0, 0, 0, {0, 0, 0}, nullptr};

void event(const std::string& line) {
    if (st().sink) st().sink(line);
}

void writeNext();
void written(OI_UINT16, void*, OI_UINT16, OI_STATUS status) {
    st().writing = false;
    st().inFlight.clear();
    if (status != OI_OK) event("hxp write failed " + std::to_string(status));
    writeNext();
}
void writeNext() {
    State& s = st();
    while (!s.writing && !s.waiting.empty() && s.cid) {
        s.inFlight = std::move(s.waiting.front());
        s.waiting.pop_front();
        const OI_STATUS r = OI_L2CAP_Write(written, s.cid, nullptr, s.inFlight.data(), OI_UINT16(s.inFlight.size()));
        if (r == OI_OK) {
            s.writing = true;
            return;
        }
        event("hxp write failed " + std::to_string(r));
    }
}
OI_STATUS send(const Bytes& sdu) {
    if (!st().cid) return OI_STATUS_NOT_CONNECTED;
    if (sdu.empty()) return OI_STATUS_INVALID_PARAMETERS;
    st().waiting.push_back(sdu);
    writeNext();
    return OI_OK;
}
OI_STATUS sendFrame(const HXP_FRAME& f) {
    OI_BYTE out[1024];
    const OI_UINT16 n = HXP_BuildFrame(&f, out, sizeof out);
    if (n == 0) return OI_STATUS_INVALID_PARAMETERS;
    return send(Bytes(out, out + n));
}

void connectCfm(OI_UINT16 cid, OI_UINT16, OI_UINT16, OI_STATUS status) {
    if (status != OI_OK) {
        event("hxp channel failed " + std::to_string(status));
        return;
    }
    st().cid = cid;
    event("hxp channel " + std::to_string(cid));
}
void disconnectInd(OI_UINT16 cid, OI_STATUS reason) {
    if (cid != st().cid) return;
    State& s = st();
    s.cid = 0;
    s.waiting.clear();
    s.writing = false;
    event("hxp closed " + std::to_string(cid) + " " + std::to_string(reason));
}

void receive(OI_UINT16, const OI_BYTE* data, OI_UINT16 length) {
    HXP_FRAME f;
    if (HXP_ParseFrame(data, length, &f) != OI_OK) {
        event("hxp rx " + l2captest::hex(data, length));
        return;
    }
    State& s = st();
    switch (f.type) {
        case HXP_FRAME_CONNECT_REQ: {
            event("hxp connect " + std::to_string(f.sid) + " " + std::to_string(f.firstParam) + " " +
                  std::to_string(f.secondParam) + " " + l2captest::hex(f.extra, HXP_EXTRA_BYTES));
            if (s.answer == "silent") return;
            HXP_FRAME r{};
            r.type = HXP_FRAME_CONNECT_RSP;
            r.sid = f.sid;
            r.fields = 3;
            r.status = s.answer == "reject" ? s.rejectStatus : 0;
            r.firstParam = s.firstParam;
            r.secondParam = s.secondParam;
            r.extraLength = OI_UINT8(s.extra.size() > HXP_EXTRA_BYTES ? HXP_EXTRA_BYTES : s.extra.size());
            std::memcpy(r.extra, s.extra.data(), r.extraLength);
            sendFrame(r);
            return;
        }
        case HXP_FRAME_DISCONNECT_REQ: {
            event("hxp disconnect " + std::to_string(f.sid));
            HXP_FRAME r{};
            r.type = HXP_FRAME_DISCONNECT_RSP;
            r.sid = f.sid;
            sendFrame(r);
            return;
        }
        case HXP_FRAME_DISCONNECT_RSP:
            event("hxp disconnected " + std::to_string(f.sid));
            return;
        case HXP_FRAME_DATA:
            if (f.sid == HXLP_SID) {
                event("hxlp rx " + l2captest::hex(f.payload, f.payloadLength));
                return;
            }
            break;
        default:
            break;
    }
    event("hxp rx " + l2captest::hex(data, length));
}

void connectInd(OI_UINT16, const BD_ADDR*, OI_UINT16 cid) {
    OI_L2CAP_Accept(connectCfm, disconnectInd, receive, cid, nullptr, 1, &kPolicy);
}

std::string refuse(const std::string& why) { return "error " + why; }

}  // namespace

OI_STATUS setUpAccessory(OI_UINT16 psm, void (*sink)(const std::string& line)) {
    State& s = st();
    s.sink = sink;
    if (s.up) return OI_OK;
    s.psm = psm;
    s.record.build(psm);
    OI_STATUS r = OI_SDPDB_AddServiceRecord(&s.record.record, &s.record.handle);
    if (r == OI_OK) r = OI_L2CAP_RegisterPsm(psm, connectInd);
    s.up = r == OI_OK;
    return r;
}

void tearDownAccessory() {
    State& s = st();
    if (s.up) {
        OI_SDPDB_RemoveServiceRecord(s.record.handle);
        OI_L2CAP_Deregister(s.psm);
    }
    s = State{};
}

OI_UINT16 channel() { return st().cid; }

bool serve(const std::string& verb, std::istream& in, std::vector<std::string>& out) {
    State& s = st();
    if (verb == "hxlp") {
        std::string h;
        in >> h;
        const Bytes message = l2captest::unhex(h);
        HXP_FRAME f{};
        f.type = HXP_FRAME_DATA;
        f.sid = HXLP_SID;
        f.payload = message.data();
        f.payloadLength = OI_UINT16(message.size());
        const OI_STATUS r = message.size() < 2 ? OI_STATUS_INVALID_PARAMETERS : sendFrame(f);
        out.push_back(r == OI_OK ? "status 0" : refuse("hxlp send failed " + std::to_string(r)));
        return true;
    }
    if (verb != "hxp") return false;
    std::string what;
    in >> what;
    if (what == "answer") {
        std::string mode;
        in >> mode;
        if (mode == "reject") {
            unsigned status = 0;
            if (!(in >> status) || status == 0 || status > 0xFFFF) {
                out.push_back(refuse("reject needs a status 1..65535"));
                return true;
            }
            s.rejectStatus = OI_UINT16(status);
        } else if (mode != "accept" && mode != "silent") {
            out.push_back(refuse("answer takes accept, reject STATUS or silent"));
            return true;
        }
        s.answer = mode;
    } else if (what == "params") {
        unsigned p1 = 0, p2 = 0;
        std::string extra;
        if (!(in >> p1 >> p2) || p1 > 0xFFFF || p2 > 0xFFFF) {
            out.push_back(refuse("params takes P1 P2 [EXTRAHEX]"));
            return true;
        }
        in >> extra;
        s.firstParam = OI_UINT16(p1);
        s.secondParam = OI_UINT16(p2);
        s.extra = l2captest::unhex(extra);
    } else if (what == "raw") {
        std::string h;
        in >> h;
        const OI_STATUS r = send(l2captest::unhex(h));
        out.push_back("status " + std::to_string(r));
    } else if (what == "bye") {
        HXP_FRAME f{};
        f.type = HXP_FRAME_DISCONNECT_REQ;
        f.sid = HXLP_SID;
        out.push_back("status " + std::to_string(sendFrame(f)));
    } else if (what == "drop") {
        out.push_back("status " + std::to_string(s.cid ? OI_L2CAP_Disconnect(s.cid) : OI_STATUS_NOT_CONNECTED));
    } else {
        out.push_back(refuse("hxp takes answer, params, raw, bye or drop"));
    }
    return true;
}

}  // namespace acctest
