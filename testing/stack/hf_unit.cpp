/*
 * Plays the hands-free side of a Bluetooth hands-free connection over RFCOMM and reports what
 * happens as "hf ..." lines to a sink. Once a link is up, onConnected() sends the first AT
 * command; received bytes are cut into lines by onData(), and each OK lets next() send the command
 * of the following phase until the set-up is done. Outgoing lines wait in a queue that pump()
 * empties one write at a time. All state is in one global unit, so there is one link at a time.
 */
#include "testing/stack/hf_unit.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <istream>
#include <sstream>
#include <utility>

#include "stack/profiles/rfcomm.h"

namespace hfunit {
namespace {

// From Brsf to Chld, the phase names the command whose OK is awaited. Done means that the set-up
// is complete.
enum class Phase { Idle, Connecting, Brsf, Bac, CindTest, CindRead, Cmer, Chld, Done };

struct Unit {
    std::function<void(const std::string&)> sink;
    Settings settings;
    OI_UINT8 serverChannel = 0;
    OI_RFCOMM_LINK_HANDLE link = 0;
    bool up = false;
    Phase phase = Phase::Idle;
    unsigned agFeatures = 0;
    std::vector<std::string> names;  // +CIND=? order
    std::vector<int> values;
    std::string rx;
    std::deque<std::string> tx;
    bool writing = false;
    // Holds the bytes of the write under way, since OI_RFCOMM_Write is given a pointer into this
    // string.
    std::string inFlight;
};
Unit unit;

void event(const std::string& line) {
    if (unit.sink) unit.sink(line);
}

void pump();

// The confirmation ends the write whatever its status, and starts the next one.
void onWriteCfm(OI_RFCOMM_LINK_HANDLE, const OI_BYTE*, OI_UINT16, OI_STATUS) {
    unit.writing = false;
    unit.inFlight.clear();
    pump();
}

// Does nothing while a write is open, the queue is empty or the link is down, so it can be called
// at any time. A line whose write is refused is reported and not tried again.
void pump() {
    if (unit.writing || unit.tx.empty() || !unit.up) return;
    unit.inFlight = std::move(unit.tx.front());
    unit.tx.pop_front();
    // Set before the write, so that a confirmation arriving inside the call is not overwritten
    // afterwards.
    unit.writing = true;
    OI_STATUS s = OI_RFCOMM_Write(onWriteCfm, unit.link, reinterpret_cast<const OI_BYTE*>(unit.inFlight.data()),
                                  static_cast<OI_UINT16>(unit.inFlight.size()));
    if (s != OI_OK) {
        unit.writing = false;
        event("hf writefail " + std::to_string(s));
    }
}

void queue(const std::string& line) {
    unit.tx.push_back(line + "\r");
    pump();
}

// True when our settings have the one bit and the gateway's +BRSF answer had the other.
bool both(unsigned hfBit, unsigned agBit) {
    return (unit.settings.features & hfBit) && (unit.agFeatures & agBit);
}

// An indicator without a value yet shows a question mark, as in "service=1 call=?".
std::string cindText() {
    std::string t;
    for (size_t i = 0; i < unit.names.size(); ++i)
        t += (i ? " " : "") + unit.names[i] + "=" + (i < unit.values.size() ? std::to_string(unit.values[i]) : "?");
    return t;
}

// The +CIND=? answer: ("name",(range)),...; only the names are kept.
void parseCindTest(const std::string& body) {
    unit.names.clear();
    size_t p = 0;
    // Takes what stands between each pair of quotes: ("service",(0,1)),("call",(0,1)) gives
    // service and call. A quote that is never closed ends the search.
    while ((p = body.find('"', p)) != std::string::npos) {
        size_t q = body.find('"', p + 1);
        if (q == std::string::npos) break;
        unit.names.push_back(body.substr(p + 1, q - p - 1));
        p = q + 1;
    }
}

// An item that is no number counts as 0, so "1,,3" gives 1, 0, 3. An empty body gives an empty
// list.
std::vector<int> numbers(const std::string& body) {
    std::vector<int> out;
    std::stringstream s(body);
    std::string item;
    while (std::getline(s, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

// Called for an OK during the set-up. The phase moves on before the command is queued, so an
// answer is matched to the right command.
void next() {
    switch (unit.phase) {
        case Phase::Brsf:
            // With features 0x82 and a gateway value of 0x201 both tests hold and AT+BAC goes out.
            // If either bit is missing, the step is left out and control falls through to
            // AT+CIND=?.
            if (both(0x80, 0x200)) {
                unit.phase = Phase::Bac;
                queue("AT+BAC=" + unit.settings.codecs);
                return;
            }
            [[fallthrough]];
        case Phase::Bac:
            unit.phase = Phase::CindTest;
            queue("AT+CIND=?");
            return;
        case Phase::CindTest:
            unit.phase = Phase::CindRead;
            queue("AT+CIND?");
            return;
        case Phase::CindRead:
            event("hf cind " + cindText());
            unit.phase = Phase::Cmer;
            queue("AT+CMER=3,0,0,1");
            return;
        case Phase::Cmer:
            // Optional in the same way: without both bits the set-up ends here, through the case
            // below.
            if (both(0x02, 0x001)) {
                unit.phase = Phase::Chld;
                queue("AT+CHLD=?");
                return;
            }
            [[fallthrough]];
        case Phase::Chld:
            unit.phase = Phase::Done;
            event("hf slc");
            return;
        default:
            return;
    }
}

const char* phaseCommand() {
    switch (unit.phase) {
        case Phase::Brsf: return "BRSF";
        case Phase::Bac: return "BAC";
        case Phase::CindTest: return "CIND=?";
        case Phase::CindRead: return "CIND?";
        case Phase::Cmer: return "CMER";
        case Phase::Chld: return "CHLD";
        default: return "";
    }
}

void onLine(const std::string& line) {
    // Empty lines come from the CR LF pairs around each answer.
    if (line.empty()) return;
    const bool setup = unit.phase != Phase::Done && unit.phase != Phase::Idle && unit.phase != Phase::Connecting;
    if (line == "OK") {
        if (setup) next();
        else event("hf line OK");
        return;
    }
    // The phase is left as it is and no command follows, so the set-up stands still after an
    // error.
    if (line == "ERROR" || line.rfind("+CME ERROR", 0) == 0) {
        if (setup) event(std::string("hf error ") + phaseCommand());
        else event("hf line " + line);
        return;
    }
    // Result codes are "+NAME: value" (V.250): a strict unit takes no other form,
    // and in the set-up it gives up on the gateway.
    std::string body;
    // Matches the name with colon and space, and leaves the rest of the line in body: "+CIEV: 2,1"
    // gives "2,1".
    const auto result = [&](const char* name) {
        const std::string prefix = std::string(name) + ": ";
        if (line.rfind(prefix, 0) != 0) return false;
        body = line.substr(prefix.size());
        return true;
    };
    const size_t colon = line.find(':');
    // "+CIND:1,0" ends the set-up here, and so does a colon at the very end of the line. The link
    // stays up, and a later OK is reported as a plain line.
    if (setup && line[0] == '+' && colon != std::string::npos && line.compare(colon, 2, ": ") != 0) {
        event(std::string("hf error ") + phaseCommand());
        unit.phase = Phase::Idle;
        return;
    }
    // The value is decimal and comes ahead of the OK, so it is in place when next() tests its
    // bits.
    if (result("+BRSF")) {
        unit.agFeatures = static_cast<unsigned>(std::strtoul(body.c_str(), nullptr, 10));
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", unit.agFeatures);
        event(std::string("hf brsf ") + hex);
        return;
    }
    if (result("+CIND")) {
        // The answers to AT+CIND=? and AT+CIND? start alike, so the phase tells names from values.
        if (unit.phase == Phase::CindTest)
            parseCindTest(body);
        else
            unit.values = numbers(body);
        return;
    }
    if (result("+CHLD")) {
        event("hf chld " + body);
        return;
    }
    if (result("+CIEV")) {
        std::vector<int> v = numbers(body);
        // Indicators are numbered from 1 in the order of the names: with service and call known,
        // "+CIEV: 2,1" sets call to 1. A number out of range, or a body without exactly two items,
        // is reported as a plain line below.
        if (v.size() == 2 && v[0] >= 1 && static_cast<size_t>(v[0]) <= unit.names.size()) {
            const size_t i = static_cast<size_t>(v[0] - 1);
            // The gateway may have sent fewer values than names; the gap is filled with zeros.
            if (unit.values.size() <= i) unit.values.resize(i + 1);
            unit.values[i] = v[1];
            event("hf ciev " + unit.names[i] + " " + std::to_string(v[1]));
            return;
        }
    }
    event("hf line " + line);
}

void onData(OI_RFCOMM_LINK_HANDLE, const OI_BYTE* data, OI_UINT16 length) {
    // A line may be spread over several packets, so an unfinished rest stays in rx for the next
    // call. CR and LF each end a line: CR LF OK CR LF gives "OK" and three empty lines.
    unit.rx.append(reinterpret_cast<const char*>(data), length);
    size_t end;
    while ((end = unit.rx.find_first_of("\r\n")) != std::string::npos) {
        std::string line = unit.rx.substr(0, end);
        unit.rx.erase(0, end + 1);
        onLine(line);
    }
}

void onDisconnect(OI_RFCOMM_LINK_HANDLE h, OI_STATUS reason) {
    // A link that went down after a new one was asked for is not the unit's any more.
    if (h != unit.link) return;
    unit.up = false;
    unit.link = 0;
    // Back to Idle, so that a new connection can be made or accepted. Names and values are kept,
    // and status() goes on listing them until the next link is up.
    unit.phase = Phase::Idle;
    unit.tx.clear();
    unit.writing = false;
    unit.rx.clear();
    event("hf disconnected " + std::to_string(reason));
}

const OI_RFCOMM_SERVER_CALLBACKS kCallbacks = {onDisconnect, onData, nullptr, nullptr, nullptr};

// Serves links we asked for and links we accepted. What the last gateway told us is cleared before
// the set-up begins.
void onConnected(OI_RFCOMM_LINK_HANDLE h, OI_UINT16, OI_STATUS status) {
    if (status != OI_OK) {
        unit.phase = Phase::Idle;
        unit.link = 0;
        event("hf connectfail " + std::to_string(status));
        return;
    }
    unit.link = h;
    unit.up = true;
    unit.agFeatures = 0;
    unit.names.clear();
    unit.values.clear();
    event("hf connected");
    // A silent unit keeps the link but sends nothing by itself. Its phase stays Connecting, while
    // status() says "connected" because it tests up first.
    if (unit.settings.silent) return;
    unit.phase = Phase::Brsf;
    queue("AT+BRSF=" + std::to_string(unit.settings.features));
}

void onConnectInd(const BD_ADDR*, OI_UINT8, OI_UINT16, OI_RFCOMM_LINK_HANDLE h) {
    const bool busy = unit.phase != Phase::Idle;
    // Set before OI_RFCOMM_Accept, so that it cannot overwrite the phase onConnected() sets if
    // that runs inside the call. A request that comes while the unit is busy is answered with a
    // refusal.
    if (!busy) unit.phase = Phase::Connecting;
    OI_RFCOMM_Accept(onConnected, h, busy ? FALSE : TRUE);
}

}  // namespace

void setEventSink(std::function<void(const std::string&)> sink) {
    unit.sink = std::move(sink);
}

void configure(const Settings& settings) {
    unit.settings = settings;
}

OI_STATUS listen(OI_UINT8 channel) {
    // Passed by address, so the channel stored is the one the call leaves there.
    OI_UINT8 ch = channel;
    OI_STATUS s = OI_RFCOMM_RegisterServer(onConnectInd, &kCallbacks, 127, 0, &ch, &OI_RFCOMM_ConnectPolicy);
    if (s == OI_OK) unit.serverChannel = ch;
    return s;
}

OI_STATUS connect(const BD_ADDR& gateway, OI_UINT8 channel) {
    if (unit.phase != Phase::Idle) return OI_STATUS_INVALID_STATE;
    OI_RFCOMM_LINK_HANDLE h = 0;
    OI_STATUS s = OI_RFCOMM_Connect(onConnected, &kCallbacks, &gateway, channel, 127, 0, &h, &OI_RFCOMM_ConnectPolicy);
    if (s == OI_OK) {
        unit.phase = Phase::Connecting;
        // Kept before the link is up, so that disconnect() can end an attempt under way and
        // onDisconnect() can tell this link from an older one.
        unit.link = h;
    }
    return s;
}

OI_STATUS disconnect() {
    if (!unit.link) return OI_STATUS_INVALID_STATE;
    return OI_RFCOMM_Disconnect(unit.link);
}

// The line comes without its CR, which queue() adds. OI_OK means that it was queued; a refused
// write shows up later as an event.
OI_STATUS send(const std::string& line) {
    if (!unit.up) return OI_STATUS_INVALID_STATE;
    queue(line);
    return OI_OK;
}

bool connected() {
    return unit.up;
}

bool slcDone() {
    return unit.phase == Phase::Done;
}

std::vector<std::string> status() {
    const char* state = unit.phase == Phase::Done ? "slc"
                        : unit.up                 ? "connected"
                        : unit.phase == Phase::Connecting ? "connecting"
                                                          : "idle";
    std::vector<std::string> out{std::string("hf ") + state};
    if (!unit.names.empty()) out.push_back("hf indicators " + cindText());
    return out;
}

// The sink outlives the reset, so events still reach the recorder that was set before.
void reset() {
    auto sink = std::move(unit.sink);
    unit = Unit{};
    unit.sink = std::move(sink);
}

// Returns false for another verb, so the caller can try it elsewhere. Otherwise the answer is the
// status lines or one "status S" line, where an unknown subcommand keeps the invalid-parameters
// status.
bool servePeerVerb(const std::string& verb, std::istream& in, const BD_ADDR& target, std::vector<std::string>& out) {
    if (verb != "hfu") return false;
    std::string what;
    in >> what;
    OI_STATUS s = OI_STATUS_INVALID_PARAMETERS;
    if (what == "listen") {
        unsigned ch = 0;
        in >> ch;
        s = listen(static_cast<OI_UINT8>(ch));
    } else if (what == "connect") {
        unsigned ch = 0;
        in >> ch;
        // Starts from fresh settings, so a "silent" given earlier does not carry over to this
        // connection.
        Settings settings;
        std::string features;
        // Base 0 takes both 0x82 and 130. When features or codecs are left out, their defaults
        // stay.
        if (in >> features) settings.features = static_cast<unsigned>(std::strtoul(features.c_str(), nullptr, 0));
        in >> settings.codecs;
        configure(settings);
        s = connect(target, static_cast<OI_UINT8>(ch));
    } else if (what == "silent") {
        std::string on;
        in >> on;
        unit.settings.silent = on == "on";
        s = OI_OK;
    } else if (what == "disconnect") {
        s = disconnect();
    } else if (what == "send") {
        // The rest of the line: an AT line may hold spaces.
        std::string text;
        std::getline(in >> std::ws, text);
        s = send(text);
    } else if (what == "status") {
        out = status();
        return true;
    }
    out.push_back("status " + std::to_string(s));
    return true;
}

}  // namespace hfunit
