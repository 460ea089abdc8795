/*
 * Emulates the controller side of HCI for one host. Bytes from the port become packets in
 * onHostBytes(): commands go through the table to their cmd handler and are answered by reply(),
 * while ACL and SCO data crosses a Link to the controller at its other end. Other events pass the
 * host's event masks and the scripted faults in emit() before sendNow() packs them. Credits and
 * buffer counts are tracked so that a host that oversteps them is logged as a violation. Settings,
 * faults and logs are reached under the air's mutex; packet, event and command code takes no lock
 * itself and shares that state.
 */
#include "testing/vcontroller/Controller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "testing/vcontroller/Command.h"
#include "testing/vcontroller/Link.h"
#include "testing/vcontroller/Port.h"

namespace zelko::testing::vcontroller {

namespace {
// Bit code - 1 stands for an event code, so these 45 set bits enable 0x01 to 0x2D. LE Meta, 0x3E,
// needs bit 61, so LE events are held back until the host sets its mask.
constexpr uint64_t kDefaultEventMask = 0x00001FFFFFFFFFFFull;
// Enables LE subevents 1 to 5.
constexpr uint64_t kDefaultLeEventMask = 0x1F;
constexpr uint32_t kGiac = 0x9E8B33;

// Both arguments are passed whatever the format uses; printf ignores surplus ones. A format may
// hold at most two conversions, both for unsigned, and text beyond 159 characters is cut.
std::string format(const char* fmt, unsigned a = 0, unsigned b = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}
}  // namespace

// Built on the first call from Commands.inc, where each VC_CMD line becomes a row that ties an
// opcode to the method cmd plus name. A new line there therefore needs a handler of that name.
// octet and bit give the command's place in the 64-byte Supported Commands mask.
const std::vector<Controller::CommandSpec>& Controller::commandTable() {
    static const std::vector<CommandSpec> table = {
#define VC_CMD(ogf, ocf, name, octet, bit, len, kind, ret, echo) \
    {opcode(ogf, ocf), #name, octet, bit, len, kind, ret, echo, &Controller::cmd##name},
#include "testing/vcontroller/Commands.inc"
#undef VC_CMD
    };
    return table;
}

// Returns nullptr for an opcode without a row. The pointer stays good for the whole run, as the
// table is never changed after it is built.
const Controller::CommandSpec* Controller::findCommand(uint16_t op) {
    for (auto& s : commandTable())
        if (s.opcode == op) return &s;
    return nullptr;
}

Controller::Controller(Air& air, size_t index, const ControllerConfig& config)
    : air_(air), index_(index), cfg_(config) {
    // Index 0 starts at 0x0041 and index 1 at 0x0081, so the starting points lie 64 handles apart.
    nextHandle_ = uint16_t(0x0040 * (index + 1) + 1);  // each controller hands out different handles
    // No link exists yet, so the reason reaches nobody; the call is there to give the members
    // their power-on values.
    resetState(err::kRemotePowerOff);
}

// Defaulted here, where Port is a complete type, which the unique_ptr to it needs in order to
// delete it.
Controller::~Controller() = default;

Address Controller::address() const {
    std::lock_guard lock(air_.mutex());
    return cfg_.address;
}

// Needs both halves: the host's own setting and the controller's support, bit 0 of octet 1 in
// feature page 2.
bool Controller::secureConnections() const {
    return scHost_ && (cfg_.features2[1] & 0x01);
}

// Feature page 1, put together from what the host has written rather than stored. With Simple
// Pairing and Secure Connections on, octet 0 is 0x01 | 0x08 = 0x09.
std::array<uint8_t, 8> Controller::hostFeatures() const {
    std::array<uint8_t, 8> f{};
    f[0] = uint8_t((sspMode_ ? 0x01 : 0) | (leHost_ ? 0x02 : 0) | (leSimultaneous_ ? 0x04 : 0) |
                   (scHost_ ? 0x08 : 0));
    return f;
}

// ---------------------------------------------------------------- settings and faults

void Controller::setAddress(const Address& a) {
    std::lock_guard lock(air_.mutex());
    cfg_.address = a;
}

// Other page numbers change nothing; page 1 in particular comes from hostFeatures().
void Controller::setFeatures(unsigned page, const std::array<uint8_t, 8>& bytes) {
    std::lock_guard lock(air_.mutex());
    if (page == 0) cfg_.features = bytes;
    if (page == 2) cfg_.features2 = bytes;
}

void Controller::setLeFeatures(const std::array<uint8_t, 8>& bytes) {
    std::lock_guard lock(air_.mutex());
    cfg_.leFeatures = bytes;
}

// Turning it on sets two bits of octet 4: 0x40, LE supported, and 0x20, BR/EDR not supported.
// Turning it off clears just 0x20, so an octet of 0x00 goes to 0x60 and then to 0x40, with LE
// still there. offered() reads both bits.
void Controller::setLeOnly(bool on) {
    std::lock_guard lock(air_.mutex());
    if (on)
        cfg_.features[4] = uint8_t(cfg_.features[4] | 0x60);
    else
        cfg_.features[4] = uint8_t(cfg_.features[4] & ~0x20);
}

void Controller::setAutoLength(bool on) {
    std::lock_guard lock(air_.mutex());
    cfg_.autoLength = on;
}

void Controller::setAutoPhy(bool on) {
    std::lock_guard lock(air_.mutex());
    cfg_.autoPhy = on;
}

void Controller::setBufferSizes(uint16_t aclLength, uint16_t aclCount, uint8_t scoLength, uint16_t scoCount,
                                uint16_t leAclLength, uint8_t leAclCount) {
    std::lock_guard lock(air_.mutex());
    cfg_.aclLength = aclLength;
    cfg_.aclCount = aclCount;
    cfg_.scoLength = scoLength;
    cfg_.scoCount = scoCount;
    cfg_.leAclLength = leAclLength;
    cfg_.leAclCount = leAclCount;
}

void Controller::setVersion(uint8_t hciVersion, uint8_t lmpVersion, uint16_t manufacturer,
                            uint16_t subversion) {
    std::lock_guard lock(air_.mutex());
    cfg_.hciVersion = hciVersion;
    cfg_.lmpVersion = lmpVersion;
    cfg_.manufacturer = manufacturer;
    cfg_.lmpSubversion = subversion;
}

void Controller::setCommandCredits(uint8_t credits) {
    std::lock_guard lock(air_.mutex());
    cfg_.commandCredits = credits;
}

void Controller::setCommandLatency(double ms) {
    std::lock_guard lock(air_.mutex());
    cfg_.commandLatencyMs = ms;
}

// Replaces both values under one lock, so a command never sees the new mask with the old flag.
void Controller::setCommandMask(const std::array<uint8_t, 64>& mask, bool runsUnlisted) {
    std::lock_guard lock(air_.mutex());
    cfg_.commandMask = mask;
    cfg_.runsUnlisted = runsUnlisted;
}

// Tells whether a handler exists, whatever the features and the mask say. The table is constant,
// so no lock is needed.
bool Controller::implements(uint16_t op) {
    return findCommand(op) != nullptr;
}

// Sets or clears the command's own bit and leaves the rest of the mask alone. An opcode without a
// table row returns false and changes nothing.
bool Controller::setCommandListed(uint16_t op, bool listed) {
    const CommandSpec* s = findCommand(op);
    if (!s) return false;
    std::lock_guard lock(air_.mutex());
    if (listed)
        cfg_.commandMask[s->octet] |= uint8_t(1u << s->bit);
    else
        cfg_.commandMask[s->octet] &= uint8_t(~(1u << s->bit));
    return true;
}

ControllerConfig Controller::config() const {
    std::lock_guard lock(air_.mutex());
    return cfg_;
}

// Faults are tried in the order they were added, and the first match is the one that acts.
void Controller::addEventFault(const EventFault& f) {
    std::lock_guard lock(air_.mutex());
    eventFaults_.push_back(f);
}

void Controller::failCommand(uint16_t op, uint8_t status, int count) {
    std::lock_guard lock(air_.mutex());
    commandFaults_.push_back({op, status, count});
}

// Also undoes setResponding(false), but leaves the ACL loss setting. Events that a fault has
// already delayed still go out.
void Controller::clearFaults() {
    std::lock_guard lock(air_.mutex());
    eventFaults_.clear();
    commandFaults_.clear();
    responding_ = true;
}

// A seed of 0 becomes 1 because xorshift never leaves 0: each draw would then be 0 and each packet
// lost.
void Controller::setAclLoss(double probability, uint32_t seed) {
    std::lock_guard lock(air_.mutex());
    aclLoss_ = probability;
    aclLossState_ = seed ? seed : 1;
}

// Draws a number between 0 and 1 and loses the packet when it is below the probability. Seed 1
// gives 270369 first, about 0.00006 after the division, so a probability of 0.01 loses the first
// packet. At 0 nothing is drawn and the sequence stands still. The sender asks in onAcl() and the
// receiver in deliverAcl(), each with its own setting.
bool Controller::loseAcl() {
    if (aclLoss_ <= 0) return false;
    // xorshift32: the same losses on every run of a test.
    aclLossState_ ^= aclLossState_ << 13;
    aclLossState_ ^= aclLossState_ >> 17;
    aclLossState_ ^= aclLossState_ << 5;
    return double(aclLossState_) / 4294967296.0 < aclLoss_;
}

// While false, onHostBytes() still logs what the host sends but handles none of it.
void Controller::setResponding(bool responding) {
    std::lock_guard lock(air_.mutex());
    responding_ = responding;
}

bool Controller::responding() const {
    std::lock_guard lock(air_.mutex());
    return responding_;
}

void Controller::hardwareError(uint8_t code) {
    std::lock_guard lock(air_.mutex());
    emit(ev::kHardwareError, Writer().u8(code).take());
}

// Drops links and state as if the controller had restarted by itself. With announce the host gets
// the answer to a Reset it never sent: the full credits, opcode 0x0C03 and status 0. Without it
// the host is told nothing.
void Controller::spontaneousReset(bool announce) {
    std::lock_guard lock(air_.mutex());
    resetState(err::kConnectionTimeout);
    if (!announce) return;
    // Unsolicited: it answers no command, so it takes no credit back.
    Bytes p = Writer().u8(cfg_.commandCredits).u16(opcode(0x03, 0x0003)).u8(0).take();
    if (applyFaults(ev::kCommandComplete, opcode(0x03, 0x0003), p)) sendNow(ev::kCommandComplete, p);
}

// The bytes go out as they are, past the event masks, the faults and the sent_ log. Without a port
// they are dropped.
void Controller::injectToHost(const Bytes& bytes) {
    std::lock_guard lock(air_.mutex());
    if (port_) port_->send(bytes);
}

std::vector<Packet> Controller::received() const {
    std::lock_guard lock(air_.mutex());
    return {received_.begin(), received_.end()};
}

std::vector<Packet> Controller::sent() const {
    std::lock_guard lock(air_.mutex());
    return {sent_.begin(), sent_.end()};
}

void Controller::clearLogs() {
    std::lock_guard lock(air_.mutex());
    received_.clear();
    sent_.clear();
    violations_.clear();
}

std::vector<std::string> Controller::violations() const {
    std::lock_guard lock(air_.mutex());
    return {violations_.begin(), violations_.end()};
}

std::vector<uint16_t> Controller::connectionHandles() const {
    std::lock_guard lock(air_.mutex());
    std::vector<uint16_t> v;
    for (auto& [h, l] : links_) v.push_back(h);
    return v;
}

// A port can outlast its host, since onHostGone() keeps port_, so having a port is not enough and
// the port is asked too.
bool Controller::hostAttached() const {
    std::lock_guard lock(air_.mutex());
    return port_ != nullptr && port_->hostPresent();
}

std::string Controller::transportDescription() const {
    std::lock_guard lock(air_.mutex());
    if (port_) return port_->description();
    if (listener_) return listener_->description() + " (waiting)";
    return "none";
}

// Keeps the newest kLogCapacity texts; the oldest is dropped when one more comes in.
void Controller::violation(std::string text) {
    violations_.push_back(std::move(text));
    if (violations_.size() > kLogCapacity) violations_.pop_front();
    air_.changed();
}

// ---------------------------------------------------------------- host link

void Controller::attachPort(std::unique_ptr<Port> port) {
    std::lock_guard lock(air_.mutex());
    // The old port is set aside and freed by the task scheduled below, not here, in case this call
    // comes from one of its own callbacks.
    if (port_) closedPorts_.push_back(std::move(port_));
    resetState(err::kConnectionTimeout);  // a new host finds a controller fresh from power-on
    // Set after the reset: port_ is empty while resetState() runs, so nothing sent during it can
    // reach the new host.
    port_ = std::move(port);
    air_.schedule(0, [this] { closedPorts_.clear(); });
}

// A call from a port that has since been replaced is ignored.
void Controller::onHostClosed(Port* port) {
    if (port != port_.get()) return;
    // The port is the caller here, so deleting it now would destroy an object whose code is still
    // running. It waits in closedPorts_ for the scheduled task.
    closedPorts_.push_back(std::move(port_));
    air_.schedule(0, [this] { closedPorts_.clear(); });
    // Without its host the controller is powered down: its peers lose their links.
    resetState(err::kConnectionTimeout);
    air_.changed();
}

// Differs from onHostClosed() in that the port stays in place, while the state goes back to
// power-on values all the same.
void Controller::onHostGone(Port* port) {
    if (port != port_.get()) return;
    resetState(err::kConnectionTimeout);
    air_.changed();
}

void Controller::onHostBytes(Port* port, const uint8_t* p, size_t n) {
    std::vector<Packet> packets;
    uint8_t bad = 0;
    // A false result does not end the call: the packets that feed() did return are still handled
    // below, after the hardware error.
    if (!port->parser().feed(p, n, packets, &bad)) {
        violation(format("H4 framing error: packet type 0x%02x from the host", bad));
        // A controller that lost framing reports it as a hardware error.
        emit(ev::kHardwareError, Writer().u8(0x01).take());
    }
    for (auto& pkt : packets) {
        // Logged before the responding_ test, so a stopped controller still shows what reached it.
        // The log keeps a copy, as onCommand() takes the packet itself.
        received_.push_back(pkt);
        if (received_.size() > kLogCapacity) received_.pop_front();
        if (!responding_) continue;
        switch (pkt.type) {
            case kCommand:
                onCommand(std::move(pkt));
                break;
            case kAcl:
                onAcl(pkt);
                break;
            case kSco:
                onSco(pkt);
                break;
        }
    }
    air_.changed();
}

// The log is written whether or not a port is there, so sent() also lists packets that reached no
// host.
void Controller::toHost(Packet p) {
    sent_.push_back(p);
    if (sent_.size() > kLogCapacity) sent_.pop_front();
    if (port_) port_->send(p.h4());
    air_.changed();
}

// ---------------------------------------------------------------- events

bool Controller::eventEnabled(uint8_t code) const {
    // These three carry command credits and buffer credits. A host that could mask them would
    // stall, so the masks do not apply.
    switch (code) {
        case ev::kCommandComplete:
        case ev::kCommandStatus:
        case ev::kNumberOfCompletedPackets:
            return true;
    }
    // Two masks cover two ranges: code 0x05 is bit 4 of the first, and code 0x48 is bit 8 of the
    // second. Codes outside both, such as 0xFF for vendor events, pass.
    if (code >= 0x01 && code <= 0x3E) return (eventMask_ >> (code - 1)) & 1;
    if (code >= 0x40 && code < 0x80) return (eventMask2_ >> (code - 0x40)) & 1;
    return true;
}

// An LE event needs LE Meta in the general mask and its own bit in the LE mask. The test for
// subevent 1 or more keeps the shift from going negative.
bool Controller::leEventEnabled(uint8_t subevent) const {
    return eventEnabled(ev::kLeMeta) && subevent >= 1 && ((leEventMask_ >> (subevent - 1)) & 1);
}

// Returns true when the caller should send the event itself; false means it was dropped or will be
// sent later. A fault with detail 0 matches each event of its code.
bool Controller::applyFaults(uint8_t code, uint16_t detail, const Bytes& params) {
    for (auto it = eventFaults_.begin(); it != eventFaults_.end(); ++it) {
        if (it->code != code || (it->detail && it->detail != detail)) continue;
        // Copied first, because the next line may erase the fault and leave the iterator invalid.
        // With count 2 the first match lowers it to 1 and the second removes it; a count of -1 is
        // never lowered.
        EventFault f = *it;
        if (it->count > 0 && --it->count == 0) eventFaults_.erase(it);
        if (f.kind == EventFault::Kind::Drop) return false;
        // Calls sendNow() and not emit(), so the masks and faults are not applied a second time to
        // the late event.
        air_.schedule(f.delayMs, [this, code, params] { sendNow(code, params); });
        return false;
    }
    return true;
}

void Controller::emit(uint8_t code, Bytes params, uint16_t detail) {
    if (!eventEnabled(code)) return;
    // For LE Meta the detail is the subevent in the first byte, so a fault can pick out one LE
    // event even when the caller gave no detail.
    if (code == ev::kLeMeta && !params.empty()) detail = params[0];
    if (applyFaults(code, detail, params)) sendNow(code, params);
}

// Takes the parameters without the subevent, which it puts in front. emit() then checks the
// general mask and the faults.
void Controller::emitLe(uint8_t subevent, Bytes params) {
    if (!leEventEnabled(subevent)) return;
    params.insert(params.begin(), subevent);
    emit(ev::kLeMeta, std::move(params), subevent);
}

// Packs the event with no further checks. The length is one byte, so params must not exceed 255:
// 256 would be written as 0.
void Controller::sendNow(uint8_t code, const Bytes& params) {
    Packet p;
    p.type = kEvent;
    p.data.push_back(code);
    p.data.push_back(uint8_t(params.size()));
    p.data.insert(p.data.end(), params.begin(), params.end());
    toHost(std::move(p));
}

// ---------------------------------------------------------------- commands

void Controller::onCommand(Packet p) {
    uint16_t op = p.opcode();
    // Host Number Of Completed Packets may be sent without a credit and is not answered.
    if (op == opcode(0x03, 0x0035)) {
        processCommand(p.data);
        return;
    }
    // The breach is logged, yet the command is still counted and run.
    if (inFlight_ >= cfg_.commandCredits)
        violation(format("command 0x%04x sent without a command credit", op));
    // Counts commands not yet answered. reply() takes one off again, so a command that is counted
    // here must end in exactly one reply.
    ++inFlight_;
    if (cfg_.commandLatencyMs > 0) {
        Bytes data = std::move(p.data);
        air_.schedule(cfg_.commandLatencyMs, [this, data] { processCommand(data); });
    } else {
        processCommand(p.data);
    }
}

// Builds Command Status as status, credits, opcode, or Command Complete as credits, opcode,
// status, rest. The credit byte is left 0 at first and filled in when the answer really goes out.
void Controller::reply(uint16_t op, bool status, uint8_t code, Bytes rest) {
    Bytes p;
    if (status) {
        p = Writer().u8(code).u8(0).u16(op).take();
    } else {
        p = Writer().u8(0).u16(op).u8(code).take();
        p.insert(p.end(), rest.begin(), rest.end());
    }
    uint8_t evCode = status ? ev::kCommandStatus : ev::kCommandComplete;
    // Credits are worked out at sending time, so a delayed answer reports the state of that later
    // moment and its command stays in flight until then. With 2 credits and 3 commands in flight,
    // the count falls to 2 and the answer offers 0.
    auto send = [this, evCode, status](Bytes params) {
        inFlight_ = std::max(0, inFlight_ - 1);
        params[status ? 1 : 0] = uint8_t(std::max(0, int(cfg_.commandCredits) - inFlight_));
        sendNow(evCode, params);
    };
    // The same matching as in applyFaults(), repeated because an answer also has to settle
    // inFlight_: at once when it is dropped, and together with the event when it is delayed.
    for (auto it = eventFaults_.begin(); it != eventFaults_.end(); ++it) {
        if (it->code != evCode || (it->detail && it->detail != op)) continue;
        EventFault f = *it;
        if (it->count > 0 && --it->count == 0) eventFaults_.erase(it);
        if (f.kind == EventFault::Kind::Drop) {
            inFlight_ = std::max(0, inFlight_ - 1);  // answered, but the answer was lost
            return;
        }
        air_.schedule(f.delayMs, [send, p] { send(p); });
        return;
    }
    send(std::move(p));
}

// ret holds the return parameters after the status byte, which reply() writes as 0.
void Controller::complete(Cmd& c, Bytes ret) {
    c.answered = true;
    reply(c.opcode, false, 0, std::move(ret));
}

void Controller::statusOk(Cmd& c) {
    c.answered = true;
    reply(c.opcode, true, 0, {});
}

// Picks the form of answer that the command normally gets: Command Status for kind S, Command
// Complete for the others and for an opcode without a spec, which has no return parameters to
// fill.
void Controller::fail(Cmd& c, uint8_t status) {
    c.answered = true;
    if (!c.spec || c.spec->kind == 'S') {
        reply(c.opcode, !c.spec ? false : true, status, {});
        return;
    }
    // Return parameters keep their full length, with the handle or address the command named.
    Bytes rest(size_t(std::max(0, c.spec->returnLength - 1)), 0);
    // echo 1 stands for a two-byte handle and 2 for a six-byte address at the start of the
    // parameters. The length in the table includes the status, so a returnLength of 3 leaves room
    // for just the handle.
    size_t echo = c.spec->echo == 1 ? 2 : c.spec->echo == 2 ? 6 : 0;
    for (size_t i = 0; i < echo && i < c.params.size() && i < rest.size(); ++i) rest[i] = c.params[i];
    // The upper four bits of the handle field are not part of the handle: 41 20 is echoed as 41
    // 00.
    if (c.spec->echo == 1 && rest.size() >= 2) rest[1] &= 0x0F;
    reply(c.opcode, false, status, std::move(rest));
}

// Expects at least the three header bytes: the opcode, low byte first, and the length, which is
// skipped here. Runs straight from onCommand() or later from its latency timer.
void Controller::processCommand(const Bytes& data) {
    uint16_t op = uint16_t(data[0] | data[1] << 8);
    Bytes params(data.begin() + 3, data.end());
    const CommandSpec* spec = findCommand(op);
    // A command that is not offered, or is unlisted while runsUnlisted is off, is treated from
    // here on just like an unknown opcode.
    if (spec && (!offered(*spec) || (!listed(*spec) && !cfg_.runsUnlisted))) spec = nullptr;
    // Recorded before the outcome is decided, so rejected and unknown commands can be read back
    // too.
    sentCommands_[op] = params;
    // The reader points into the local params, so a handler must take what it needs before it
    // returns.
    Cmd c{op, spec, params, Reader(params.data(), params.size())};
    // Scripted answers come first; they also give unknown (vendor) opcodes a status to return.
    for (auto it = commandFaults_.begin(); it != commandFaults_.end(); ++it) {
        if (it->opcode != op) continue;
        uint8_t status = it->status;
        if (it->count > 0 && --it->count == 0) commandFaults_.erase(it);
        fail(c, status);
        return;
    }
    if (!spec && cfg_.familyB && familyBCommand(op, params)) return;
    if (!spec && cfg_.familyA && familyACommand(op, params)) return;
    if (!spec) {
        c.answered = true;
        reply(op, false, err::kUnknownCommand, {});
        return;
    }
    // A negative length marks a command of variable size, whose handler has to check the size
    // itself. For the others the handler may count on the exact number of bytes.
    if (spec->length >= 0 && params.size() != size_t(spec->length)) {
        fail(c, err::kInvalidParameters);
        return;
    }
    (this->*spec->fn)(c);
    // A handler that returns without an answer would leave its command in flight for good and cost
    // the host a credit, so it is failed here.
    if (!c.answered) fail(c, err::kUnspecified);
}

// What the configured controller implements: LE commands only with LE in its features, classic
// ones only without BR/EDR Not Supported, and the 1.2 additions only from HCI version 1.2 on.
// The commands of OGFs 1 to 6 that an LE-only controller has too (Core Vol 4, Part E, 3.1:
// the LE Controller's mandatory and optional commands outside the LE group).
bool Controller::leControllerCommand(uint16_t op) {
    static const uint16_t kShared[] = {
        opcode(0x01, 0x0006), opcode(0x01, 0x001D),  // Disconnect, Read Remote Version Information
        opcode(0x03, 0x0001), opcode(0x03, 0x0003), opcode(0x03, 0x002D), opcode(0x03, 0x0031),
        opcode(0x03, 0x0033), opcode(0x03, 0x0035), opcode(0x03, 0x0063), opcode(0x03, 0x007B),
        opcode(0x03, 0x007C), opcode(0x04, 0x0001), opcode(0x04, 0x0002), opcode(0x04, 0x0003),
        opcode(0x04, 0x0005), opcode(0x04, 0x0009), opcode(0x05, 0x0005),
    };
    // The upper six bits are the group: 0x2001 >> 10 is 0x08, the LE commands, and 0xFC00 >> 10 is
    // 0x3F, the vendor ones.
    if ((op >> 10) == 0x08 || (op >> 10) == 0x3F) return true;
    for (uint16_t shared : kShared)
        if (op == shared) return true;
    return false;
}

bool Controller::offered(const CommandSpec& s) const {
    bool le = cfg_.features[4] & 0x40;
    // Read and Write LE Host Support, 0x0C6C and 0x0C6D, lie in the baseband group but make no
    // sense without LE, so they go with it.
    if (!le &&
        ((s.opcode >> 10) == 0x08 || s.opcode == opcode(0x03, 0x006C) || s.opcode == opcode(0x03, 0x006D)))
        return false;
    // The feature bit says not supported, hence the negation.
    bool brEdr = !(cfg_.features[4] & 0x20);
    if (!brEdr && !leControllerCommand(s.opcode)) return false;
    if (cfg_.hciVersion < 2 && (s.opcode == opcode(0x04, 0x0002) || s.opcode == opcode(0x04, 0x0004)))
        return false;
    return true;
}

bool Controller::listed(const CommandSpec& s) const {
    return cfg_.commandMask[s.octet] & (1u << s.bit);
}

// Reports a command only when it is both offered and listed. A bit set in the mask for a command
// without a table row, or one the features rule out, is therefore not shown to the host.
Bytes Controller::supportedCommands() const {
    Bytes b(64, 0);
    for (auto& s : commandTable())
        if (offered(s) && listed(s)) b[s.octet] |= uint8_t(1u << s.bit);
    return b;
}

// ---------------------------------------------------------------- power and reset

void Controller::resetState(uint8_t peerReason) {
    // Links end without events to this host (it is being reset); peers see the link drop.
    while (!links_.empty()) disconnectLink(links_.begin()->second, 0, peerReason, false);
    // Walks a copy, so the shared pointers keep each pending connection alive while it is taken
    // out of the other side's list.
    for (auto& pc : std::vector<std::shared_ptr<PendingConnection>>(pending_)) {
        air_.cancel(pc->timer);
        // The far side of the attempt, whichever role this controller had. It can be null, and
        // then there is nobody to tell.
        Controller* other = pc->initiator == this ? pc->target : pc->initiator;
        if (other) {
            auto& v = other->pending_;
            v.erase(std::remove(v.begin(), v.end(), pc), v.end());
            // The initiator is always told, as its host waits for an outcome. A target hears of it
            // only when pc->requested is set.
            bool notify = other == pc->initiator || pc->requested;
            if (notify) {
                // Each side is given the address of the other, and the reasons differ: a page
                // timeout for the initiator, a connection timeout for the target.
                Address addr = other == pc->initiator ? pc->targetAddr : pc->initiatorAddr;
                uint8_t status = other == pc->initiator ? err::kPageTimeout : err::kConnectionTimeout;
                if (pc->kind == PendingConnection::Kind::Acl)
                    other->emit(ev::kConnectionComplete,
                                Writer().u8(status).u16(0).addr(addr).u8(pc->linkType).u8(0).take());
                else
                    other->emit(ev::kSynchronousConnectionComplete,
                                Writer().u8(status).u16(0).addr(addr).u8(pc->linkType).zeros(7).take());
            }
        }
    }
    pending_.clear();
    finishInquiry(false);
    periodic_ = false;
    for (auto& [a, t] : nameRequests_) air_.cancel(t);
    nameRequests_.clear();
    stopAdvertising();
    resetVendorAdv();
    scanning_ = false;
    initiating_.reset();
    air_.cancel(directedTimer_);

    // From here on the values are those of a controller just switched on. cfg_, the faults and the
    // logs are not written, so what a test has set up outlasts a reset.
    eventMask_ = kDefaultEventMask;
    eventMask2_ = 0;
    leEventMask_ = kDefaultLeEventMask;
    scanEnable_ = 0;
    // These times are in slots of 0.625 ms: a page timeout of 0x2000 is 5.12 s, and an accept
    // timeout of 0x1FA0 is 5.06 s.
    pageTimeout_ = 0x2000;
    connAcceptTimeout_ = 0x1FA0;
    pageScanInterval_ = 0x0800;
    pageScanWindow_ = 0x0012;
    inquiryScanInterval_ = 0x1000;
    inquiryScanWindow_ = 0x0012;
    authEnable_ = encryptionMode_ = pinType_ = 0;
    cod_ = 0;
    voiceSetting_ = 0x0060;
    broadcastRetransmissions_ = 1;
    holdModeActivity_ = syncFlowControl_ = 0;
    pageScanPeriodMode_ = pageScanMode_ = inquiryScanType_ = inquiryMode_ = pageScanType_ = 0;
    afhAssessment_ = 0;
    afhClassification_.fill(0xFF);
    // There are 79 channels in the 80 bits, so the top bit of the last byte stays clear.
    afhClassification_[9] = 0x7F;
    sspMode_ = scHost_ = leHost_ = leSimultaneous_ = 0;
    erroneousDataReporting_ = sspDebugMode_ = flowControlMode_ = loopbackMode_ = 0;
    eirFec_ = 0;
    eir_.fill(0);
    inquiryTxPower_ = 0;
    name_.fill(0);
    iacs_ = {kGiac};
    defaultLinkPolicy_ = 0;
    eventFilters_.clear();
    storedKeys_.clear();
    oobValid_ = false;
    hostFlow_ = 0;
    // The largest value a 16-bit length can have, so deliverAcl() does not split packets until the
    // host announces its own size.
    hostAclLength_ = 0xFFFF;
    hostScoLength_ = 0xFF;
    hostAclTotal_ = hostScoTotal_ = 0;
    hostAclOutstanding_ = 0;
    hostAclQueue_.clear();
    hostPending_.clear();
    aclOutstanding_ = scoOutstanding_ = leOutstanding_ = 0;
    // A sendCompletedPackets() already scheduled will find this empty and send nothing.
    // completionScheduled_ is left alone because that task clears it.
    toComplete_.clear();
    inFlight_ = 0;
    randomAddress_ = Address{};
    adv_ = AdvParams{};
    advDataLen_ = scanRspLen_ = 0;
    advData_.fill(0);
    scanRsp_.fill(0);
    scan_ = ScanParams{};
    filterDuplicates_ = false;
    reported_.clear();
    whiteList_.clear();
    resolvingList_.clear();
    resolutionEnabled_ = false;
    suggestedTxOctets_ = 27;
    // The time in microseconds to send 27 octets at 1 Mbit/s: with 14 octets around the payload,
    // 41 * 8 = 328.
    suggestedTxTime_ = 328;
    defaultTxPhys_ = defaultRxPhys_ = 0;
    // Both bits set means the host prefers no PHY, for sending or for receiving.
    defaultAllPhys_ = 3;
}

// ---------------------------------------------------------------- data

void Controller::onAcl(const Packet& p) {
    const Bytes& d = p.data;
    // The handle has 12 bits and shares its second byte with two flag pairs: 41 20 is handle 0x041
    // with pb 2 and bc 0.
    uint16_t handle = uint16_t(d[0] | (d[1] & 0x0F) << 8);
    uint8_t pb = (d[1] >> 4) & 3, bc = d[1] >> 6;
    size_t len = size_t(d[2] | d[3] << 8);
    auto l = link(handle);
    if (!l || (l->kind != Link::Kind::Acl && l->kind != Link::Kind::Le)) {
        // The host may have sent this before it learned that the link was gone, so data for a
        // closed handle is dropped without a violation.
        if (!l && closedHandles_.count(handle)) return;
        violation(format("ACL data for unknown handle 0x%03x", handle));
        return;
    }
    bool le = l->kind == Link::Kind::Le;
    // LE links have buffers of their own only when leAclCount is above 0. Otherwise they use the
    // ACL lengths, count and counter, as a host that reads an LE count of 0 expects.
    bool lePool = le && cfg_.leAclCount > 0;
    unsigned maxLen = lePool ? cfg_.leAclLength : cfg_.aclLength;
    unsigned count = lePool ? cfg_.leAclCount : cfg_.aclCount;
    int& outstanding = lePool ? leOutstanding_ : aclOutstanding_;
    // Broadcast flags and pb 3 are refused on both kinds of link, and pb 2 on LE, where a host
    // starts a packet with pb 0.
    if (bc != 0 || pb == 3 || (le && pb == 2)) {
        violation(format("ACL packet flags pb=%u bc=%u not allowed here", pb, bc));
        return;
    }
    if (len > maxLen) {
        violation(format("ACL packet of %u bytes exceeds the buffer length %u", unsigned(len), maxLen));
        return;
    }
    // Tested before the packet is counted, so the one over the limit takes no buffer and earns no
    // completion; it is dropped after the overflow event.
    if (outstanding >= int(count)) {
        violation(format("ACL packet sent with all %u controller buffers in use", count));
        emit(ev::kDataBufferOverflow, Writer().u8(0x01).take());
        return;
    }
    ++outstanding;
    auto& tc = toComplete_[handle];
    tc.count++;
    // Pool 0 is ACL, 1 is SCO and 2 is LE. sendCompletedPackets() and dropLink() use it to give
    // the buffers back to the right counter.
    tc.pool = lePool ? 2 : 0;
    // One task serves the packets that come in before it runs, so they are reported in a single
    // event.
    if (!completionScheduled_) {
        completionScheduled_ = true;
        air_.schedule(0, [this] { sendCompletedPackets(); });
    }
    // A lost packet still counts as sent: its buffer comes back as for any other.
    if (loseAcl()) return;
    LinkEnd& peer = l->peer(this);
    // The receiving host sees 1 for a continuation and 2 for a start, so both 0 and 2 from the
    // sender become 2. The payload begins after the four header bytes.
    peer.c->deliverAcl(peer.handle, pb == 1 ? 1 : 2, d.data() + 4, len);
}

void Controller::onSco(const Packet& p) {
    const Bytes& d = p.data;
    uint16_t handle = uint16_t(d[0] | (d[1] & 0x0F) << 8);
    size_t len = d[2];
    auto l = link(handle);
    if (!l || (l->kind != Link::Kind::Sco && l->kind != Link::Kind::Esco)) {
        if (!l && closedHandles_.count(handle)) return;
        violation(format("SCO data for unknown handle 0x%03x", handle));
        return;
    }
    if (len > cfg_.scoLength) {
        violation(
            format("SCO packet of %u bytes exceeds the buffer length %u", unsigned(len), cfg_.scoLength));
        return;
    }
    // Without synchronous flow control SCO packets are not counted, and the host gets no
    // completions for them.
    if (syncFlowControl_) {
        if (scoOutstanding_ >= int(cfg_.scoCount)) {
            violation("SCO packet sent with all controller buffers in use");
            emit(ev::kDataBufferOverflow, Writer().u8(0x00).take());
            return;
        }
        ++scoOutstanding_;
        auto& tc = toComplete_[handle];
        tc.count++;
        tc.pool = 1;
        if (!completionScheduled_) {
            completionScheduled_ = true;
            air_.schedule(0, [this] { sendCompletedPackets(); });
        }
    }
    LinkEnd& peer = l->peer(this);
    peer.c->deliverSco(peer.handle, d.data() + 3, len);
}

// Reports the finished packets of each handle and frees their buffers. Two packets on handle 0x041
// give 01 41 00 02 00: one handle, then the handle and its count.
void Controller::sendCompletedPackets() {
    // Cleared before the early return, since otherwise a run with nothing to report would keep
    // later packets from scheduling a new one.
    completionScheduled_ = false;
    if (toComplete_.empty()) return;
    Writer w;
    w.u8(uint8_t(toComplete_.size()));
    for (auto& [h, tc] : toComplete_) {
        w.u16(h).u16(uint16_t(tc.count));
        int& pool = tc.pool == 2 ? leOutstanding_ : tc.pool == 1 ? scoOutstanding_ : aclOutstanding_;
        // Freed before the event is sent, so a host that answers it at once finds the buffers
        // available.
        pool = std::max(0, pool - tc.count);
    }
    toComplete_.clear();
    emit(ev::kNumberOfCompletedPackets, w.take());
}

void Controller::deliverAcl(uint16_t handle, uint8_t pb, const uint8_t* data, size_t n) {
    if (loseAcl()) return;
    // Packets longer than the host announced are cut into continuation fragments.
    size_t maxLen = std::max<size_t>(1, hostAclLength_);
    size_t off = 0;
    // Runs at least once, so an empty payload still gives a packet. With 60 bytes and a host
    // length of 27 the pieces are 27, 27 and 6; the first carries pb and the others 1. The lower
    // bound of 1 on maxLen keeps off moving.
    do {
        size_t chunk = std::min(maxLen, n - off);
        Packet p;
        p.type = kAcl;
        p.data = Writer()
                     .u16(uint16_t(handle | (off == 0 ? pb : 1) << 12))
                     .u16(uint16_t(chunk))
                     .raw(data + off, chunk)
                     .take();
        hostAclQueue_.push_back(std::move(p));
        off += chunk;
    } while (off < n);
    flushHostQueue();
}

// Sends queued packets in order until the host's buffers are full. It is called again whenever
// room may have appeared: on completions from the host, on a dropped link and on a change of flow
// control.
void Controller::flushHostQueue() {
    while (!hostAclQueue_.empty()) {
        // Bit 0 of hostFlow_ covers ACL data. A total of 0 means the host has not given its buffer
        // count, so there is no limit to keep.
        bool limited = (hostFlow_ & 1) && hostAclTotal_ > 0;
        if (limited && hostAclOutstanding_ >= hostAclTotal_) return;
        Packet p = std::move(hostAclQueue_.front());
        hostAclQueue_.pop_front();
        uint16_t h = uint16_t((p.data[0] | p.data[1] << 8) & 0x0FFF);
        if (!link(h)) continue;  // the link ended while the packet waited
        // The total guards the limit, and the count per handle lets dropLink() give back what a
        // dead link still held.
        if (hostFlow_ & 1) {
            ++hostAclOutstanding_;
            ++hostPending_[h];
        }
        toHost(std::move(p));
    }
}

// Goes out at once, since SCO data is not queued or held back by the host's flow control.
void Controller::deliverSco(uint16_t handle, const uint8_t* data, size_t n) {
    Packet p;
    p.type = kSco;
    p.data = Writer().u16(handle).u8(uint8_t(n)).raw(data, n).take();
    toHost(std::move(p));
}

// ---------------------------------------------------------------- links

std::shared_ptr<Link> Controller::link(uint16_t handle) const {
    auto it = links_.find(handle);
    return it == links_.end() ? nullptr : it->second;
}

// LE links to the same address do not count. The comparison uses the peer's current setting, so a
// changed address also changes what is found here.
std::shared_ptr<Link> Controller::aclTo(const Address& a) const {
    for (auto& [h, l] : links_)
        if (l->kind == Link::Kind::Acl && l->peer(this).c->cfg_.address == a) return l;
    return nullptr;
}

uint16_t Controller::allocHandle() {
    for (;;) {
        uint16_t h = nextHandle_;
        // Wraps from 0x0EFF, the highest valid connection handle, to 1, and the loop passes over
        // handles still in use.
        nextHandle_ = uint16_t(nextHandle_ >= 0x0EFF ? 1 : nextHandle_ + 1);
        if (!links_.count(h)) {
            // The handle is live again, so data for it must no longer be excused as late data for
            // a closed link.
            closedHandles_.erase(h);
            return h;
        }
    }
}

void Controller::addLink(uint16_t handle, std::shared_ptr<Link> l) {
    links_[handle] = std::move(l);
}

// Clears up this controller's side of a link; disconnectLink() calls it once for each end. The
// handle is remembered, so late packets from the host are not taken for errors.
void Controller::dropLink(uint16_t handle) {
    links_.erase(handle);
    closedHandles_.insert(handle);
    auto it = toComplete_.find(handle);
    if (it != toComplete_.end()) {
        // The host counts a dead link's packets as flushed; the buffers become free.
        int& pool = it->second.pool == 2   ? leOutstanding_
                    : it->second.pool == 1 ? scoOutstanding_
                                           : aclOutstanding_;
        pool = std::max(0, pool - it->second.count);
        toComplete_.erase(it);
    }
    // Packets the host got but never confirmed no longer hold its buffers.
    auto hp = hostPending_.find(handle);
    if (hp != hostPending_.end()) {
        hostAclOutstanding_ = std::max(0, hostAclOutstanding_ - hp->second);
        hostPending_.erase(hp);
    }
    // The room just freed may let packets of other links go. The link is already out of links_, so
    // its own queued packets are discarded on the way.
    flushHostQueue();
}

void Controller::disconnectLink(const std::shared_ptr<Link>& l, uint8_t localReason, uint8_t peerReason,
                                bool notifyLocal) {
    // Makes a repeated call harmless: alive is cleared before anything else is torn down, so a
    // link ends once and each host gets at most one event for it.
    if (!l->alive) return;
    if (l->kind == Link::Kind::Acl) {
        // Synchronous links ride on the ACL link and go first.
        std::vector<std::shared_ptr<Link>> deps;
        // Collected first, because each call below erases from links_ and would upset a loop over
        // it.
        for (auto& [h, s] : links_)
            if ((s->kind == Link::Kind::Sco || s->kind == Link::Kind::Esco) && s->acl.lock() == l)
                deps.push_back(s);
        for (auto& s : deps) disconnectLink(s, localReason, peerReason, notifyLocal);
    }
    l->alive = false;
    l->pairing.reset();
    LinkEnd& me = l->me(this);
    LinkEnd& peer = l->peer(this);
    // Copied before the drops: l may refer to the very entry of links_ that dropLink() erases, as
    // it does in resetState(), and with the last owner gone the Link and its ends are freed.
    uint16_t myHandle = me.handle, peerHandle = peer.handle;
    Controller* pc = peer.c;
    dropLink(myHandle);
    pc->dropLink(peerHandle);
    // The local event is optional, because a host whose controller is being reset expects none.
    // The peer is told in either case, subject to its event mask.
    if (notifyLocal) emit(ev::kDisconnectionComplete, Writer().u8(0).u16(myHandle).u8(localReason).take());
    pc->emit(ev::kDisconnectionComplete, Writer().u8(0).u16(peerHandle).u8(peerReason).take());
}

// ---------------------------------------------------------------- controller and baseband

void Controller::cmdSetEventMask(Cmd& c) {
    eventMask_ = 0;
    // The first byte holds the lowest bits, so byte 0 covers events 0x01 to 0x08 and byte 1 covers
    // 0x09 to 0x10.
    for (int i = 0; i < 8; ++i) eventMask_ |= uint64_t(c.params[i]) << (8 * i);
    complete(c, {});
}

void Controller::cmdSetEventMaskPage2(Cmd& c) {
    eventMask2_ = 0;
    for (int i = 0; i < 8; ++i) eventMask2_ |= uint64_t(c.params[i]) << (8 * i);
    complete(c, {});
}

void Controller::cmdReset(Cmd& c) {
    // Peers see the remote side power off here, unlike the connection timeout they see when the
    // host vanishes.
    resetState(err::kRemotePowerOff);
    inFlight_ = 1;  // the Reset itself, answered below
    complete(c, {});
}

// Filters add up until a type 0 command clears them all. The size depends on the first two bytes,
// so it is worked out here.
void Controller::cmdSetEventFilter(Cmd& c) {
    const Bytes& p = c.params;
    if (p.empty()) return fail(c, err::kInvalidParameters);
    uint8_t type = p[0];
    if (type == 0) {
        if (p.size() != 1) return fail(c, err::kInvalidParameters);
        eventFilters_.clear();
        return complete(c, {});
    }
    if ((type != 1 && type != 2) || p.size() < 2) return fail(c, err::kInvalidParameters);
    uint8_t cond = p[1];
    // Condition 0 has nothing after the two leading bytes. Condition 1 adds a class and a mask of
    // 3 bytes each, condition 2 an address of 6, so both come to 8; type 2 then needs 9. A result
    // of 0 marks an unknown condition.
    size_t want = cond == 0 ? 2 : cond == 1 ? 8 : cond == 2 ? 8 : 0;
    if (!want) return fail(c, err::kInvalidParameters);
    if (type == 2) ++want;  // auto-accept flag
    if (p.size() != want) return fail(c, err::kInvalidParameters);
    if (type == 2 && (p.back() < 1 || p.back() > 3)) return fail(c, err::kInvalidParameters);
    // Type and condition are stored apart; the rest keeps the condition's bytes and, for type 2,
    // the auto-accept flag at the end.
    eventFilters_.push_back({type, cond, Bytes(p.begin() + 2, p.end())});
    complete(c, {});
}

void Controller::cmdFlush(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    auto l = link(h);
    if (!l || l->kind != Link::Kind::Acl) return fail(c, err::kUnknownConnection);
    // onAcl() passes packets on as they arrive, so nothing is waiting that would have to be thrown
    // away.
    complete(c, Writer().u16(h).take());
}

void Controller::cmdReadPinType(Cmd& c) {
    complete(c, Writer().u8(pinType_).take());
}

void Controller::cmdWritePinType(Cmd& c) {
    uint8_t v = c.r.u8();
    if (v > 1) return fail(c, err::kInvalidParameters);
    pinType_ = v;
    complete(c, {});
}

void Controller::cmdCreateNewUnitKey(Cmd& c) {
    complete(c, {});
}

void Controller::cmdReadStoredLinkKey(Cmd& c) {
    Address a = c.r.addr();
    uint8_t all = c.r.u8();
    if (all > 1) return fail(c, err::kInvalidParameters);
    std::vector<std::pair<Address, Key>> keys;
    // With all set to 1 the address is ignored. The matches are gathered first, and their events
    // go out before the Command Complete that gives their number.
    for (auto& [addr, key] : storedKeys_)
        if (all || addr == a) keys.push_back({addr, key});
    if (!keys.empty()) {
        // Return Link Keys carries the addresses only; the key bytes are always zero.
        for (auto& [addr, key] : keys) emit(ev::kReturnLinkKeys, Writer().u8(1).addr(addr).zeros(16).take());
    }
    complete(c, Writer().u16(cfg_.storedKeyCapacity).u16(uint16_t(keys.size())).take());
}

void Controller::cmdWriteStoredLinkKey(Cmd& c) {
    const Bytes& p = c.params;
    // Each key takes 22 bytes, 6 of address and 16 of key, after the count: two keys make 45
    // bytes.
    if (p.empty() || p.size() != 1 + size_t(p[0]) * 22) return fail(c, err::kInvalidParameters);
    uint8_t written = 0;
    for (size_t i = 0; i < p[0]; ++i) {
        Address a = Address::fromWire(&p[1 + i * 22]);
        // Replacing the key of a known address needs no room. At the first new one that does not
        // fit the loop stops, and written tells the host how many were stored.
        if (!storedKeys_.count(a) && storedKeys_.size() >= cfg_.storedKeyCapacity) break;
        Key k;
        std::memcpy(k.data(), &p[1 + i * 22 + 6], 16);
        storedKeys_[a] = k;
        ++written;
    }
    complete(c, Writer().u8(written).take());
}

void Controller::cmdDeleteStoredLinkKey(Cmd& c) {
    Address a = c.r.addr();
    uint8_t all = c.r.u8();
    if (all > 1) return fail(c, err::kInvalidParameters);
    uint16_t n = 0;
    if (all) {
        // Counted before clear(), which would leave 0 to report.
        n = uint16_t(storedKeys_.size());
        storedKeys_.clear();
    } else {
        n = uint16_t(storedKeys_.erase(a));
    }
    complete(c, Writer().u16(n).take());
}

void Controller::cmdWriteLocalName(Cmd& c) {
    // Copies a fixed 248 bytes, so it depends on the length check in processCommand() having made
    // sure of them.
    std::memcpy(name_.data(), c.params.data(), 248);
    complete(c, {});
}

void Controller::cmdReadLocalName(Cmd& c) {
    complete(c, Writer().raw(name_).take());
}

void Controller::cmdReadConnectionAcceptTimeout(Cmd& c) {
    complete(c, Writer().u16(connAcceptTimeout_).take());
}

void Controller::cmdWriteConnectionAcceptTimeout(Cmd& c) {
    uint16_t v = c.r.u16();
    // The upper bound of 0xB540 slots is 46400 * 0.625 ms, or 29 s.
    if (v < 0x0001 || v > 0xB540) return fail(c, err::kInvalidParameters);
    connAcceptTimeout_ = v;
    complete(c, {});
}

void Controller::cmdReadPageTimeout(Cmd& c) {
    complete(c, Writer().u16(pageTimeout_).take());
}

void Controller::cmdWritePageTimeout(Cmd& c) {
    uint16_t v = c.r.u16();
    if (v == 0) return fail(c, err::kInvalidParameters);
    pageTimeout_ = v;
    complete(c, {});
}

void Controller::cmdReadScanEnable(Cmd& c) {
    complete(c, Writer().u8(scanEnable_).take());
}

void Controller::cmdWriteScanEnable(Cmd& c) {
    uint8_t v = c.r.u8();
    if (v > 3) return fail(c, err::kInvalidParameters);
    scanEnable_ = v;
    complete(c, {});
}

// Both values are in slots. The interval must be even and the window must fit inside it: 0x0800
// with 0x0012 passes, while 0x0801 fails as odd and a window of 0x0900 as too long.
static bool validScanActivity(uint16_t interval, uint16_t window) {
    return interval >= 0x0012 && interval <= 0x1000 && !(interval & 1) && window >= 0x0011 &&
           window <= 0x1000 && window <= interval;
}

void Controller::cmdReadPageScanActivity(Cmd& c) {
    complete(c, Writer().u16(pageScanInterval_).u16(pageScanWindow_).take());
}

void Controller::cmdWritePageScanActivity(Cmd& c) {
    // Each declarator is finished before the next begins, so the interval is read before the
    // window. As two arguments of one call the order would not be fixed.
    uint16_t i = c.r.u16(), w = c.r.u16();
    if (!validScanActivity(i, w)) return fail(c, err::kInvalidParameters);
    pageScanInterval_ = i;
    pageScanWindow_ = w;
    complete(c, {});
}

void Controller::cmdReadInquiryScanActivity(Cmd& c) {
    complete(c, Writer().u16(inquiryScanInterval_).u16(inquiryScanWindow_).take());
}

void Controller::cmdWriteInquiryScanActivity(Cmd& c) {
    uint16_t i = c.r.u16(), w = c.r.u16();
    if (!validScanActivity(i, w)) return fail(c, err::kInvalidParameters);
    inquiryScanInterval_ = i;
    inquiryScanWindow_ = w;
    complete(c, {});
}

// Commands that write one byte setting with an upper bound, and their reads.
#define VC_BYTE_SETTING(Name, field, maxValue)                       \
    void Controller::cmdRead##Name(Cmd& c) {                         \
        complete(c, Writer().u8(field).take());                      \
    }                                                                \
    void Controller::cmdWrite##Name(Cmd& c) {                        \
        uint8_t v = c.r.u8();                                        \
        if (v > (maxValue)) return fail(c, err::kInvalidParameters); \
        field = v;                                                   \
        complete(c, {});                                             \
    }
// Each line defines the cmdRead and cmdWrite methods that the command table names. A value above
// the bound is refused and the old one stays; a bound of 0xFF lets each byte through.
VC_BYTE_SETTING(AuthenticationEnable, authEnable_, 1)
VC_BYTE_SETTING(EncryptionMode, encryptionMode_, 2)
VC_BYTE_SETTING(NumBroadcastRetransmissions, broadcastRetransmissions_, 0xFF)
VC_BYTE_SETTING(HoldModeActivity, holdModeActivity_, 7)
VC_BYTE_SETTING(SynchronousFlowControlEnable, syncFlowControl_, 1)
VC_BYTE_SETTING(PageScanPeriodMode, pageScanPeriodMode_, 2)
VC_BYTE_SETTING(PageScanMode, pageScanMode_, 3)
VC_BYTE_SETTING(InquiryScanType, inquiryScanType_, 1)
VC_BYTE_SETTING(InquiryMode, inquiryMode_, 2)
VC_BYTE_SETTING(PageScanType, pageScanType_, 1)
VC_BYTE_SETTING(AfhChannelAssessmentMode, afhAssessment_, 1)
VC_BYTE_SETTING(DefaultErroneousDataReporting, erroneousDataReporting_, 1)
VC_BYTE_SETTING(FlowControlMode, flowControlMode_, 1)
VC_BYTE_SETTING(SecureConnectionsHostSupport, scHost_, 1)
VC_BYTE_SETTING(SimplePairingMode, sspMode_, 1)
#undef VC_BYTE_SETTING

void Controller::cmdReadClassOfDevice(Cmd& c) {
    complete(c, Writer().u24(cod_).take());
}

void Controller::cmdWriteClassOfDevice(Cmd& c) {
    cod_ = c.r.u24();
    complete(c, {});
}

void Controller::cmdReadVoiceSetting(Cmd& c) {
    complete(c, Writer().u16(voiceSetting_).take());
}

void Controller::cmdWriteVoiceSetting(Cmd& c) {
    uint16_t v = c.r.u16();
    // The setting has ten bits, so anything above them is refused.
    if (v > 0x03FF) return fail(c, err::kInvalidParameters);
    voiceSetting_ = v;
    complete(c, {});
}

void Controller::cmdReadAutomaticFlushTimeout(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    auto l = link(h);
    if (!l || l->kind != Link::Kind::Acl) return fail(c, err::kUnknownConnection);
    // Each end of the link keeps its own flush timeout, so the peer's is neither read nor changed.
    complete(c, Writer().u16(h).u16(l->me(this).flushTimeout).take());
}

void Controller::cmdWriteAutomaticFlushTimeout(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF), v = c.r.u16();
    auto l = link(h);
    if (!l || l->kind != Link::Kind::Acl) return fail(c, err::kUnknownConnection);
    if (v > 0x07FF) return fail(c, err::kInvalidParameters);
    l->me(this).flushTimeout = v;
    complete(c, Writer().u16(h).take());
}

void Controller::cmdReadTransmitPowerLevel(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    uint8_t type = c.r.u8();
    if (!link(h)) return fail(c, err::kUnknownConnection);
    if (type > 1) return fail(c, err::kInvalidParameters);
    // Fixed levels stand in for a radio: 4 is the current level and 10 the maximum.
    complete(c, Writer().u16(h).u8(uint8_t(type ? 10 : 4)).take());
}

void Controller::cmdSetControllerToHostFlowControl(Cmd& c) {
    uint8_t v = c.r.u8();
    if (v > 3) return fail(c, err::kInvalidParameters);
    hostFlow_ = v;
    // Counting starts afresh, so packets delivered before the change no longer take up the host's
    // buffers.
    hostAclOutstanding_ = 0;
    hostPending_.clear();
    complete(c, {});
    // Comes after the answer, so the host sees its Command Complete before packets that the new
    // setting releases.
    flushHostQueue();
}

void Controller::cmdHostBufferSize(Cmd& c) {
    uint16_t aclLen = c.r.u16();
    uint8_t scoLen = c.r.u8();
    uint16_t aclTotal = c.r.u16(), scoTotal = c.r.u16();
    // A length or count of 0 would leave the host unable to take any ACL data.
    if (aclLen == 0 || aclTotal == 0) return fail(c, err::kInvalidParameters);
    // Used by deliverAcl() for packets that arrive from now on; those already queued keep the size
    // they were cut to.
    hostAclLength_ = aclLen;
    hostScoLength_ = scoLen;
    hostAclTotal_ = aclTotal;
    hostScoTotal_ = scoTotal;
    complete(c, {});
}

void Controller::cmdHostNumberOfCompletedPackets(Cmd& c) {
    const Bytes& p = c.params;
    // Not answered on success and takes no credit; a malformed one gets a Command Complete.
    if (p.empty() || p.size() != 1 + size_t(p[0]) * 4) {
        // onCommand() did not count this command, but fail() ends in reply(), which takes one off.
        // Adding it here keeps other commands' credits right.
        ++inFlight_;
        return fail(c, err::kInvalidParameters);
    }
    // Each entry has four bytes, a handle and a count, both low byte first: 41 00 02 00 confirms
    // two packets on handle 0x041.
    for (size_t i = 0; i < p[0]; ++i) {
        uint16_t h = uint16_t((p[1 + i * 4] | p[2 + i * 4] << 8) & 0x0FFF);
        int n = p[3 + i * 4] | p[4 + i * 4] << 8;
        auto it = hostPending_.find(h);
        int pending = it == hostPending_.end() ? 0 : it->second;
        // A host may still confirm packets of a link that has just closed, so only handles not
        // known as closed count as a violation.
        if (n > pending && !closedHandles_.count(h)) {
            violation(format("Host Number Of Completed Packets for handle 0x%03x: %u more than delivered", h,
                             unsigned(n - pending)));
            n = pending;
        }
        if (it != hostPending_.end()) {
            it->second -= n;
            if (!it->second) hostPending_.erase(it);
        }
        hostAclOutstanding_ = std::max(0, hostAclOutstanding_ - n);
    }
    // Marked as answered though nothing was sent, so that processCommand() does not fail it as
    // forgotten.
    c.answered = true;
    flushHostQueue();
}

void Controller::cmdReadLinkSupervisionTimeout(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    auto l = link(h);
    if (!l || l->kind != Link::Kind::Acl) return fail(c, err::kUnknownConnection);
    complete(c, Writer().u16(h).u16(l->me(this).supervisionTimeout).take());
}

void Controller::cmdWriteLinkSupervisionTimeout(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF), v = c.r.u16();
    auto l = link(h);
    if (!l || l->kind != Link::Kind::Acl) return fail(c, err::kUnknownConnection);
    // The supervision timeout belongs to the link, so both ends are set, and the other host learns
    // of it by event 0x38. That code lies outside the default mask, so a host sees it only after
    // enabling it.
    l->me(this).supervisionTimeout = v;
    l->peer(this).supervisionTimeout = v;
    complete(c, Writer().u16(h).take());
    LinkEnd& peer = l->peer(this);
    peer.c->emit(0x38, Writer().u16(peer.handle).u16(v).take());  // Link Supervision Timeout Changed
}

void Controller::cmdReadNumberOfSupportedIac(Cmd& c) {
    // Matches the limit of two codes that cmdWriteCurrentIacLap() enforces.
    complete(c, Writer().u8(2).take());
}

void Controller::cmdReadCurrentIacLap(Cmd& c) {
    Writer w;
    w.u8(uint8_t(iacs_.size()));
    for (uint32_t lap : iacs_) w.u24(lap);
    complete(c, w.take());
}

void Controller::cmdWriteCurrentIacLap(Cmd& c) {
    const Bytes& p = c.params;
    if (p.empty() || p[0] < 1 || p[0] > 2 || p.size() != 1 + size_t(p[0]) * 3)
        return fail(c, err::kInvalidParameters);
    std::vector<uint32_t> laps;
    for (size_t i = 0; i < p[0]; ++i) {
        // Three bytes, lowest first: 33 8B 9E is 0x9E8B33.
        uint32_t lap = uint32_t(p[1 + i * 3] | p[2 + i * 3] << 8 | p[3 + i * 3] << 16);
        if (lap < 0x9E8B00 || lap > 0x9E8B3F) return fail(c, err::kInvalidParameters);
        laps.push_back(lap);
    }
    // Replaced after the whole list has been checked, so one bad code leaves the old list in
    // place.
    iacs_ = laps;
    complete(c, {});
}

void Controller::cmdSetAfhHostChannelClassification(Cmd& c) {
    if (c.params[9] & 0x80) return fail(c, err::kInvalidParameters);  // bit 79 is reserved
    std::memcpy(afhClassification_.data(), c.params.data(), 10);
    complete(c, {});
}

// The MWS coexistence commands (Core v5.3, Vol 4, Part E, 7.3.80 to 7.3.83): kept only as
// the last parameters of each, which tests read back through the control server. They answer
// the status and one byte, as the host's command table reads them.
void Controller::cmdSetMwsChannelParameters(Cmd& c) {
    if (c.params[0] > 1) return fail(c, err::kInvalidParameters);
    // The braces hold one zero byte, sent after the status, whereas the empty braces of other
    // handlers add nothing.
    complete(c, {0});
}

void Controller::cmdSetExternalFrameConfiguration(Cmd& c) {
    // Duration, sync offset and jitter, the period count, then 2 + 1 bytes per period.
    if (c.params.size() < 7) return fail(c, err::kInvalidParameters);
    size_t periods = c.params[6];
    // Two periods need 7 + 3 * 2 = 13 bytes.
    if (periods < 1 || periods > 32 || c.params.size() != 7 + 3 * periods) return fail(c, err::kInvalidParameters);
    complete(c, {0});
}

void Controller::cmdSetMwsSignaling(Cmd& c) {
    complete(c, {0});
}

void Controller::cmdSetMwsScanFrequencyTable(Cmd& c) {
    if (c.params.empty()) return fail(c, err::kInvalidParameters);
    size_t count = c.params[0];
    // An empty table is allowed and is one byte long; the largest, with 16 entries, has 65.
    if (count > 16 || c.params.size() != 1 + 4 * count) return fail(c, err::kInvalidParameters);
    complete(c, {0});
}

void Controller::cmdReadExtendedInquiryResponse(Cmd& c) {
    complete(c, Writer().u8(eirFec_).raw(eir_).take());
}

void Controller::cmdWriteExtendedInquiryResponse(Cmd& c) {
    if (c.params[0] > 1) return fail(c, err::kInvalidParameters);
    eirFec_ = c.params[0];
    // One byte for the FEC flag and 240 of data, so the length check before the handler has to
    // guarantee 241.
    std::memcpy(eir_.data(), c.params.data() + 1, 240);
    complete(c, {});
}

void Controller::cmdReadLocalOobData(Cmd& c) {
    std::random_device rd;
    // Each read makes new values and replaces the last ones, so data handed out earlier no longer
    // matches what is kept here.
    for (auto& b : oobC_) b = uint8_t(rd());
    for (auto& b : oobR_) b = uint8_t(rd());
    oobValid_ = true;
    complete(c, Writer().raw(oobC_).raw(oobR_).take());
}

void Controller::cmdReadInquiryResponseTransmitPowerLevel(Cmd& c) {
    complete(c, Writer().u8(uint8_t(inquiryTxPower_)).take());
}

void Controller::cmdWriteInquiryTransmitPowerLevel(Cmd& c) {
    // Read as a signed byte: 0xBA is -70, the lowest level accepted.
    int8_t v = int8_t(c.r.u8());
    if (v < -70 || v > 20) return fail(c, err::kInvalidParameters);
    inquiryTxPower_ = v;
    complete(c, {});
}

void Controller::cmdReadEnhancedTransmitPowerLevel(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    uint8_t type = c.r.u8();
    if (!link(h)) return fail(c, err::kUnknownConnection);
    if (type > 1) return fail(c, err::kInvalidParameters);
    complete(c, Writer().u16(h).u8(4).u8(4).u8(4).take());
}

void Controller::cmdReadLeHostSupport(Cmd& c) {
    complete(c, Writer().u8(leHost_).u8(leSimultaneous_).take());
}

void Controller::cmdWriteLeHostSupport(Cmd& c) {
    uint8_t le = c.r.u8(), simul = c.r.u8();
    if (le > 1 || simul > 1) return fail(c, err::kInvalidParameters);
    leHost_ = le;
    leSimultaneous_ = simul;  // ignored by current controllers, kept for Read LE Host Support
    complete(c, {});
}

void Controller::cmdReadAuthenticatedPayloadTimeout(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    auto l = link(h);
    if (!l) return fail(c, err::kUnknownConnection);
    complete(c, Writer().u16(h).u16(l->me(this).payloadTimeout).take());
}

void Controller::cmdWriteAuthenticatedPayloadTimeout(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF), v = c.r.u16();
    auto l = link(h);
    if (!l) return fail(c, err::kUnknownConnection);
    if (v == 0) return fail(c, err::kInvalidParameters);
    // Kept for this end alone, and on a link of any kind, unlike the supervision timeout above.
    l->me(this).payloadTimeout = v;
    complete(c, Writer().u16(h).take());
}

// ---------------------------------------------------------------- informational

void Controller::cmdReadLocalVersionInformation(Cmd& c) {
    complete(c, Writer()
                    .u8(cfg_.hciVersion)
                    .u16(cfg_.hciRevision)
                    .u8(cfg_.lmpVersion)
                    .u16(cfg_.manufacturer)
                    .u16(cfg_.lmpSubversion)
                    .take());
}

void Controller::cmdReadLocalSupportedCommands(Cmd& c) {
    complete(c, supportedCommands());
}

void Controller::cmdReadLocalSupportedFeatures(Cmd& c) {
    complete(c, Writer().raw(cfg_.features).take());
}

void Controller::cmdReadLocalExtendedFeatures(Cmd& c) {
    uint8_t page = c.r.u8();
    std::array<uint8_t, 8> f{};
    // Pages 0 and 2 come from the configuration, while page 1 is worked out at each read, so it
    // follows the host's latest writes.
    if (page == 0)
        f = cfg_.features;
    else if (page == 1)
        f = hostFeatures();
    else if (page == 2)
        f = cfg_.features2;
    else
        return fail(c, err::kInvalidParameters);
    // The 2 after the page is the highest page number, which tells the host where to stop reading.
    complete(c, Writer().u8(page).u8(2).raw(f).take());
}

void Controller::cmdReadBufferSize(Cmd& c) {
    // The order on the wire is both lengths and then both counts, unlike the argument order of
    // setBufferSizes().
    complete(c, Writer().u16(cfg_.aclLength).u8(cfg_.scoLength).u16(cfg_.aclCount).u16(cfg_.scoCount).take());
}

void Controller::cmdReadCountryCode(Cmd& c) {
    complete(c, Writer().u8(0).take());
}

void Controller::cmdReadBdAddr(Cmd& c) {
    complete(c, Writer().addr(cfg_.address).take());
}

// ---------------------------------------------------------------- status

void Controller::cmdReadFailedContactCounter(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    if (!link(h)) return fail(c, err::kUnknownConnection);
    complete(c, Writer().u16(h).u16(0).take());
}

void Controller::cmdResetFailedContactCounter(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    if (!link(h)) return fail(c, err::kUnknownConnection);
    complete(c, Writer().u16(h).take());
}

void Controller::cmdReadLinkQuality(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    if (!link(h)) return fail(c, err::kUnknownConnection);
    complete(c, Writer().u16(h).u8(0xFF).take());
}

void Controller::cmdReadRssi(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    auto l = link(h);
    if (!l) return fail(c, err::kUnknownConnection);
    // LE links report the absolute value; BR/EDR the distance from the golden range.
    int8_t v = l->kind == Link::Kind::Le ? cfg_.rssi : 0;
    complete(c, Writer().u16(h).u8(uint8_t(v)).take());
}

void Controller::cmdReadAfhChannelMap(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    auto l = link(h);
    if (!l || l->kind != Link::Kind::Acl) return fail(c, err::kUnknownConnection);
    // The map returned is the one the host last classified, or after a reset the one with all 79
    // channels in use.
    complete(c, Writer().u16(h).u8(1).raw(afhClassification_).take());
}

void Controller::cmdReadClock(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    uint8_t which = c.r.u8();
    // 0 asks for the local clock, where the handle does not matter and is returned as 0; 1 asks
    // for the clock of a link, which must exist.
    if (which > 1) return fail(c, err::kInvalidParameters);
    if (which == 1 && !link(h)) return fail(c, err::kUnknownConnection);
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The Bluetooth clock ticks each 312.5 us, taken here as 312, and has 28 bits, hence the mask.
    // One second gives 1000000 / 312 = 3205 ticks.
    uint32_t clk =
        uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(now).count() / 312) & 0x0FFFFFFF;
    complete(c, Writer().u16(which ? h : 0).u32(clk).u16(which ? 0x0003 : 0).take());
}

void Controller::cmdReadEncryptionKeySize(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    auto l = link(h);
    if (!l || l->kind != Link::Kind::Acl) return fail(c, err::kUnknownConnection);
    // An unencrypted link has no key size to tell, so the command is refused even though the
    // handle is good.
    if (!l->encryption) return fail(c, err::kCommandDisallowed);
    complete(c, Writer().u16(h).u8(16).take());
}

// ---------------------------------------------------------------- testing

void Controller::cmdReadLoopbackMode(Cmd& c) {
    complete(c, Writer().u8(loopbackMode_).take());
}

void Controller::cmdWriteLoopbackMode(Cmd& c) {
    uint8_t v = c.r.u8();
    if (v > 2) return fail(c, err::kInvalidParameters);
    // Modes 1 and 2 are valid values but unsupported, so they get a different status from values
    // out of range, and loopbackMode_ never leaves 0.
    if (v != 0) return fail(c, err::kUnsupportedFeature);  // loopback is not emulated
    loopbackMode_ = v;
    complete(c, {});
}

void Controller::cmdEnableDeviceUnderTestMode(Cmd& c) {
    complete(c, {});
}

void Controller::cmdWriteSimplePairingDebugMode(Cmd& c) {
    uint8_t v = c.r.u8();
    if (v > 1) return fail(c, err::kInvalidParameters);
    sspDebugMode_ = v;
    complete(c, {});
}

}  // namespace zelko::testing::vcontroller
