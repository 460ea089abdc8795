// BR/EDR: inquiry, paging, ACL and synchronous links, pairing, encryption and link policy.

#include <algorithm>
#include <cstring>
#include <random>

#include "testing/vcontroller/Command.h"
#include "testing/vcontroller/Controller.h"
#include "testing/vcontroller/Link.h"

namespace zelko::testing::vcontroller {

namespace {
// Gives 0 to n - 1 inclusive, so n must be at least 1: zero would wrap the upper bound. Pairing
// asks for randomBelow(1000000) to get a six-digit number from 0 to 999999.
uint32_t randomBelow(uint32_t n) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
}
Key randomKey() {
    Key k;
    for (auto& b : k) b = uint8_t(randomBelow(256));
    return k;
}
// A host may refuse a connection only with the three HCI "connection rejected" reasons, 0x0D to
// 0x0F.
bool validRejectReason(uint8_t r) {
    return r >= 0x0D && r <= 0x0F;
}
}  // namespace

// ---------------------------------------------------------------- inquiry

bool Controller::respondsToInquiry(uint32_t lap) const {
    // A controller is discoverable only with a host port, with inquiry scan on (bit 0 of the scan
    // setting) and when its features do not mark BR/EDR as unsupported. It must also be listening
    // for the access code the inquirer uses.
    if (!port_ || !(scanEnable_ & 1) || (cfg_.features[4] & 0x20)) return false;
    return std::find(iacs_.begin(), iacs_.end(), lap) != iacs_.end();
}

// Sets up one inquiry round driven by two timers: a repeating tick that looks for peers and an end
// timer. Callers check that no inquiry runs, as both timer ids are overwritten here. The length
// counts units of 1.28 s, so 8 means 10240 ms, or 1024 ms of real time at a scale of 0.1.
void Controller::startInquiry(uint32_t lap, uint8_t length, uint8_t maxResponses, bool periodic) {
    inquiring_ = true;
    periodic_ = periodic;
    inquiryLap_ = lap;
    inquiryLength_ = length;
    inquiryMax_ = maxResponses;
    inquiryFound_.clear();
    inquiryTimer_ = air_.schedule(air_.scaled(2, 1), [this] { inquiryTick(); });
    inquiryEndTimer_ = air_.schedule(air_.scaled(length * 1280.0, 5), [this] { finishInquiry(true); });
}

void Controller::inquiryTick() {
    // The timer has fired, so its id is cleared before finishInquiry() could try to cancel it.
    inquiryTimer_ = 0;
    if (!inquiring_) return;
    for (Controller* peer : air_.controllers()) {
        // Each peer is reported once per round. One that is not discoverable yet is left out of
        // the found set and looked at again on the next tick.
        if (peer == this || inquiryFound_.count(peer->index()) || !peer->respondsToInquiry(inquiryLap_))
            continue;
        // Inquiry result filters: a result passes when it matches one of them.
        bool filtered = false, matched = false;
        for (auto& f : eventFilters_) {
            if (f.type != 1) continue;
            filtered = true;
            if (f.condition == 0) matched = true;
            if (f.condition == 1) {
                // The class of device and its mask are three bytes each, low byte first: 04 04 24
                // gives 0x240404. With the mask 0x001F00 only the bits 0x0400 are compared, so a
                // peer of class 0x200404 matches too.
                uint32_t cod = uint32_t(f.data[0] | f.data[1] << 8 | f.data[2] << 16);
                uint32_t mask = uint32_t(f.data[3] | f.data[4] << 8 | f.data[5] << 16);
                if ((peer->cod_ & mask) == (cod & mask)) matched = true;
            }
            if (f.condition == 2 && Address::fromWire(f.data.data()) == peer->cfg_.address) matched = true;
        }
        // Without any inquiry filter every peer passes. With filters, a peer that matches none is
        // not marked as found, so a later change of filters can still let it through.
        if (filtered && !matched) continue;
        inquiryFound_.insert(peer->index());
        sendInquiryResult(*peer);
        // A maximum of zero means no limit. Reaching the limit ends the round early, and returning
        // here keeps the tick from being scheduled again.
        if (inquiryMax_ && inquiryFound_.size() >= inquiryMax_) {
            finishInquiry(true);
            return;
        }
    }
    // Ticks repeat so that a peer that turns on inquiry scan in the middle of the round is still
    // found.
    inquiryTimer_ = air_.schedule(air_.scaled(100, 2), [this] { inquiryTick(); });
}

// Picks the event format from the inquiry mode and the peer's data. The clock offset is made up
// from the peer's index, so it is the same on each report: index 2 gives 0x1222. The mask keeps it
// within 15 bits.
void Controller::sendInquiryResult(Controller& peer) {
    uint16_t clockOffset = uint16_t(0x1000 + peer.index() * 0x111) & 0x7FFF;
    bool hasEir = std::any_of(peer.eir_.begin(), peer.eir_.end(), [](uint8_t b) { return b != 0; });
    if (inquiryMode_ >= 1) {
        // The result with RSSI, and with the peer's EIR where it has one and the mode asks for it.
        const bool extended = inquiryMode_ == 2 && hasEir;
        // Both newer formats share this layout, with one reserved byte and the RSSI at the end;
        // the extended one only appends the EIR. Mode 2 falls back to the plain RSSI event when
        // the peer's EIR is all zeros.
        Writer w;
        w.u8(1)
            .addr(peer.cfg_.address)
            .u8(0x01)
            .u8(0)
            .u24(peer.cod_)
            .u16(clockOffset)
            .u8(uint8_t(peer.cfg_.rssi));
        if (extended) w.raw(peer.eir_);
        emit(extended ? ev::kExtendedInquiryResult : ev::kInquiryResultWithRssi, w.take());
    } else {
        // The standard format has two reserved bytes after the scan repetition mode and carries no
        // RSSI.
        emit(ev::kInquiryResult, Writer()
                                     .u8(1)
                                     .addr(peer.cfg_.address)
                                     .u8(0x01)
                                     .u8(0)
                                     .u8(0)
                                     .u24(peer.cod_)
                                     .u16(clockOffset)
                                     .take());
    }
}

// Ends the current round, whether by time, by enough responses or by a host command. With
// sendComplete the host gets Inquiry Complete, and a periodic inquiry then arranges its next
// round; the cancelling commands pass false and get neither.
void Controller::finishInquiry(bool sendComplete) {
    // Timers are cancelled before the check for a running inquiry because, between periodic
    // rounds, the end timer holds the pending restart. Leaving periodic mode in that gap must
    // still stop it.
    air_.cancel(inquiryTimer_);
    air_.cancel(inquiryEndTimer_);
    inquiryTimer_ = inquiryEndTimer_ = 0;
    if (!inquiring_) return;
    inquiring_ = false;
    if (sendComplete) emit(ev::kInquiryComplete, Writer().u8(0).take());
    if (sendComplete && periodic_) {
        uint32_t lap = inquiryLap_;
        uint8_t len = inquiryLength_, max = inquiryMax_;
        // The pause is counted from the end of this round and uses the minimum period: 10 means
        // 12800 ms, or 1280 ms at a scale of 0.1. The end timer's id is reused so that
        // finishInquiry() can cancel the restart.
        inquiryEndTimer_ = air_.schedule(air_.scaled(periodicMin_ * 1280.0, 5), [this, lap, len, max] {
            inquiryEndTimer_ = 0;
            if (periodic_) startInquiry(lap, len, max, true);
        });
    }
}

static bool validLap(uint32_t lap) {
    // The 64 access codes from 0x9E8B00 to 0x9E8B3F are the ones reserved for inquiry.
    return lap >= 0x9E8B00 && lap <= 0x9E8B3F;
}

void Controller::cmdInquiry(Cmd& c) {
    uint32_t lap = c.r.u24();
    uint8_t len = c.r.u8(), max = c.r.u8();
    if (!validLap(lap) || len < 1 || len > 0x30) return fail(c, err::kInvalidParameters);
    // A periodic inquiry blocks this command even while it pauses between rounds, since periodic_
    // stays set.
    if (inquiring_ || periodic_) return fail(c, err::kCommandDisallowed);
    // The command status goes out before the inquiry starts, so that no result can come ahead of
    // it.
    statusOk(c);
    startInquiry(lap, len, max, false);
}

void Controller::cmdInquiryCancel(Cmd& c) {
    // A periodic inquiry is not cancelled here; it has its own exit command.
    if (!inquiring_ || periodic_) return fail(c, err::kCommandDisallowed);
    finishInquiry(false);  // a cancelled inquiry ends without Inquiry Complete
    complete(c, {});
}

void Controller::cmdPeriodicInquiryMode(Cmd& c) {
    uint16_t maxPeriod = c.r.u16(), minPeriod = c.r.u16();
    uint32_t lap = c.r.u24();
    uint8_t len = c.r.u8(), max = c.r.u8();
    // The order must be strict, so that a round fits in the shortest period: 12, 10 and 8 pass,
    // while 12, 8 and 8 fail.
    if (!validLap(lap) || len < 1 || len > 0x30 || !(maxPeriod > minPeriod && minPeriod > len))
        return fail(c, err::kInvalidParameters);
    if (inquiring_ || periodic_) return fail(c, err::kCommandDisallowed);
    periodicMin_ = minPeriod;
    complete(c, {});
    startInquiry(lap, len, max, true);
}

void Controller::cmdExitPeriodicInquiryMode(Cmd& c) {
    if (!periodic_) return fail(c, err::kCommandDisallowed);
    // Cleared first, so that nothing in finishInquiry() or a pending restart can begin another
    // round.
    periodic_ = false;
    finishInquiry(false);
    complete(c, {});
}

// ---------------------------------------------------------------- paging and ACL links

Controller* Controller::findBrEdr(const Address& a, bool needPageScan) {
    for (Controller* c : air_.controllers()) {
        if (c == this || c->cfg_.address != a || !c->port_ || (c->cfg_.features[4] & 0x20)) continue;
        if (needPageScan && !(c->scanEnable_ & 2)) continue;
        return c;
    }
    return nullptr;
}

// Finds the connection, ACL or synchronous, that this host has been asked about. Entries not yet
// marked as requested are skipped, so a host cannot answer before its Connection Request was due.
std::shared_ptr<PendingConnection> Controller::pendingFrom(const Address& initiator) const {
    for (auto& pc : pending_)
        if (pc->target == this && pc->initiatorAddr == initiator && pc->requested) return pc;
    return nullptr;
}

// Finds this controller's own outgoing ACL attempt, including one whose target was not found and
// that is only waiting for the page time-out.
std::shared_ptr<PendingConnection> Controller::pendingTo(const Address& target) const {
    for (auto& pc : pending_)
        if (pc->initiator == this && pc->targetAddr == target && pc->kind == PendingConnection::Kind::Acl)
            return pc;
    return nullptr;
}

// The same pending connection sits in the lists of both controllers, so each ending removes it
// from both. Removing one that is not in the list does nothing.
static void forget(std::vector<std::shared_ptr<PendingConnection>>& v,
                   const std::shared_ptr<PendingConnection>& pc) {
    v.erase(std::remove(v.begin(), v.end(), pc), v.end());
}

void Controller::cmdCreateConnection(Cmd& c) {
    Address a = c.r.addr();
    uint16_t packetType = c.r.u16();
    c.r.u8();  // page scan repetition mode
    c.r.u8();
    c.r.u16();  // clock offset
    uint8_t allowRoleSwitch = c.r.u8();
    // At least one basic-rate packet type must be allowed. The other bits of 0xCC18's complement
    // do not help: 0x3306 only excludes EDR packets and is refused, while 0x0008 passes.
    if (allowRoleSwitch > 1 || !(packetType & 0xCC18)) return fail(c, err::kInvalidParameters);
    if (aclTo(a)) return fail(c, err::kAclConnectionExists);
    if (pendingTo(a) || a == cfg_.address) return fail(c, err::kCommandDisallowed);
    statusOk(c);
    startPage(a, allowRoleSwitch);
}

// Starts an outgoing connection. The entry goes into this controller's list even if nobody
// answers, so that a second attempt is refused and a cancel can find it. The target is looked up
// once, here, so a peer that turns on page scan later is not reached by this page.
void Controller::startPage(const Address& target, bool allowRoleSwitch) {
    auto pc = std::make_shared<PendingConnection>();
    pc->initiator = this;
    pc->initiatorAddr = cfg_.address;
    pc->targetAddr = target;
    pc->allowRoleSwitch = allowRoleSwitch;
    pending_.push_back(pc);
    Controller* t = findBrEdr(target, true);
    if (!t) {
        // The page time-out counts slots of 0.625 ms: 8192 slots are 5120 ms, or 512 ms at a scale
        // of 0.1.
        pc->timer = air_.schedule(air_.scaled(pageTimeout_ * 0.625, 2), [this, pc] {
            forget(pending_, pc);
            emit(ev::kConnectionComplete,
                 Writer().u8(err::kPageTimeout).u16(0).addr(pc->targetAddr).u8(1).u8(0).take());
        });
        return;
    }
    pc->target = t;
    t->pending_.push_back(pc);
    // The request reaches the peer after a short delay, on the air's thread. The timer id is kept
    // in the shared entry so that a cancel from the initiator stops it.
    pc->timer = air_.schedule(air_.scaled(5, 1), [t, pc] {
        pc->timer = 0;
        t->incomingConnection(pc);
    });
}

// Runs on the target's side for both ACL and synchronous requests. An ACL request may be accepted
// by a filter without asking the host; otherwise the host gets a Connection Request and has until
// the accept time-out to answer.
void Controller::incomingConnection(const std::shared_ptr<PendingConnection>& pc) {
    Controller* init = pc->initiator;
    if (pc->kind == PendingConnection::Kind::Acl) {
        // Connection set-up filters may accept on the host's behalf.
        for (auto& f : eventFilters_) {
            if (f.type != 2) continue;
            bool match = f.condition == 0;
            if (f.condition == 1) {
                uint32_t cod = uint32_t(f.data[0] | f.data[1] << 8 | f.data[2] << 16);
                uint32_t mask = uint32_t(f.data[3] | f.data[4] << 8 | f.data[5] << 16);
                match = (init->cod_ & mask) == (cod & mask);
            }
            if (f.condition == 2) match = Address::fromWire(f.data.data()) == pc->initiatorAddr;
            // The filter's accept flag is its last data byte. From 2 up the connection is accepted
            // at once, and 3 also asks to become central (role 0). With a lower flag the search
            // goes on and may end in a request to the host.
            uint8_t flag = f.data.back();
            if (match && flag >= 2) {
                pc->requested = true;
                acceptConnection(pc, flag == 3 ? 0 : 1);
                return;
            }
        }
    }
    // Set before the event, because pendingFrom() ignores the entry until then and the host's
    // answer would find nothing.
    pc->requested = true;
    emit(ev::kConnectionRequest, Writer().addr(pc->initiatorAddr).u24(init->cod_).u8(pc->linkType).take());
    // The time-out is in slots too: 8000 slots are 5000 ms. A late host then loses the entry, and
    // both sides hear of the failure.
    pc->timer = air_.schedule(air_.scaled(connAcceptTimeout_ * 0.625, 2), [this, pc] {
        pc->timer = 0;
        rejectConnection(pc, err::kConnectionAcceptTimeout);
    });
}

// Turns a pending request into a link and tells both hosts. The initiator is end 0 and the
// accepting controller end 1, and other code relies on side numbers from this order. Each
// controller gives the link a handle of its own, so the two ends may differ.
void Controller::acceptConnection(const std::shared_ptr<PendingConnection>& pc, uint8_t role) {
    // Without this, the accept time-out would later reject a connection that already exists.
    air_.cancel(pc->timer);
    Controller* init = pc->initiator;
    forget(pending_, pc);
    forget(init->pending_, pc);
    auto l = std::make_shared<Link>();
    l->kind = Link::Kind::Acl;
    l->end[0].c = init;
    l->end[1].c = this;
    l->end[0].handle = init->allocHandle();
    l->end[1].handle = allocHandle();
    l->end[0].policy = init->defaultLinkPolicy_;
    l->end[1].policy = defaultLinkPolicy_;
    l->end[0].role = 0;
    l->end[1].role = 1;
    // Both ends are registered before any event goes out, so that a host can use the handle as
    // soon as it hears of it.
    init->addLink(l->end[0].handle, l);
    addLink(l->end[1].handle, l);
    // The initiator starts as central. The accepting side takes over only if it asked for role 0
    // and the initiator allowed a switch; otherwise the wish is dropped and the link is still
    // made. Role Change comes before Connection Complete.
    if (role == 0 && pc->allowRoleSwitch) {
        l->end[0].role = 1;
        l->end[1].role = 0;
        emit(ev::kRoleChange, Writer().u8(0).addr(pc->initiatorAddr).u8(0).take());
        init->emit(ev::kRoleChange, Writer().u8(0).addr(cfg_.address).u8(1).take());
    }
    emit(ev::kConnectionComplete,
         Writer().u8(0).u16(l->end[1].handle).addr(pc->initiatorAddr).u8(1).u8(0).take());
    init->emit(ev::kConnectionComplete,
               Writer().u8(0).u16(l->end[0].handle).addr(cfg_.address).u8(1).u8(0).take());
}

// Ends a pending request with the same reason on both sides. The handle is zero because no link
// was made.
void Controller::rejectConnection(const std::shared_ptr<PendingConnection>& pc, uint8_t reason) {
    air_.cancel(pc->timer);
    Controller* init = pc->initiator;
    forget(pending_, pc);
    forget(init->pending_, pc);
    if (pc->kind == PendingConnection::Kind::Acl) {
        emit(ev::kConnectionComplete, Writer().u8(reason).u16(0).addr(pc->initiatorAddr).u8(1).u8(0).take());
        init->emit(ev::kConnectionComplete, Writer().u8(reason).u16(0).addr(cfg_.address).u8(1).u8(0).take());
    } else {
        // The seven zero bytes fill the interval, the retransmission window, both packet lengths
        // and the air mode, which have no meaning on failure.
        emit(ev::kSynchronousConnectionComplete,
             Writer().u8(reason).u16(0).addr(pc->initiatorAddr).u8(pc->linkType).zeros(7).take());
        init->emit(ev::kSynchronousConnectionComplete,
                   Writer().u8(reason).u16(0).addr(cfg_.address).u8(pc->linkType).zeros(7).take());
    }
}

void Controller::cmdAcceptConnectionRequest(Cmd& c) {
    Address a = c.r.addr();
    uint8_t role = c.r.u8();
    if (role > 1) return fail(c, err::kInvalidParameters);
    auto pc = pendingFrom(a);
    if (!pc) return fail(c, err::kUnknownConnection);
    statusOk(c);
    // This older command may also answer a synchronous request. It brings no voice setting, so the
    // initiator's is used, and the role byte is checked but has no effect.
    if (pc->kind == PendingConnection::Kind::Sync)
        acceptSync(pc, nullptr);
    else
        acceptConnection(pc, role);
}

void Controller::cmdRejectConnectionRequest(Cmd& c) {
    Address a = c.r.addr();
    uint8_t reason = c.r.u8();
    if (!validRejectReason(reason)) return fail(c, err::kInvalidParameters);
    auto pc = pendingFrom(a);
    if (!pc) return fail(c, err::kUnknownConnection);
    statusOk(c);
    rejectConnection(pc, reason);
}

void Controller::cmdCreateConnectionCancel(Cmd& c) {
    Address a = c.r.addr();
    // Once the link is up the cancel comes too late, and the host has to disconnect instead.
    if (aclTo(a)) return fail(c, err::kAclConnectionExists);
    auto pc = pendingTo(a);
    if (!pc) return fail(c, err::kUnknownConnection);
    complete(c, Writer().addr(a).take());
    // The timer may be the page time-out, the delivery of the request or the peer's accept
    // time-out. Whichever is running must not fire for a cancelled attempt.
    air_.cancel(pc->timer);
    forget(pending_, pc);
    if (pc->target) {
        forget(pc->target->pending_, pc);
        // The peer's host hears of the cancel only if it has seen the request; otherwise the
        // failure would belong to nothing it knows.
        if (pc->requested)
            pc->target->emit(
                ev::kConnectionComplete,
                Writer().u8(err::kConnectionTimeout).u16(0).addr(cfg_.address).u8(1).u8(0).take());
    }
    // The cancel has its own answer above, but the original connection command still needs its
    // closing event.
    emit(ev::kConnectionComplete, Writer().u8(err::kUnknownConnection).u16(0).addr(a).u8(1).u8(0).take());
}

void Controller::cmdDisconnect(Cmd& c) {
    // Only the low 12 bits are the handle, so 0x2001 means handle 0x001.
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    uint8_t reason = c.r.u8();
    static const uint8_t allowed[] = {0x05, 0x13, 0x14, 0x15, 0x1A, 0x29, 0x3B};
    if (std::find(std::begin(allowed), std::end(allowed), reason) == std::end(allowed))
        return fail(c, err::kInvalidParameters);
    auto l = link(h);
    if (!l) return fail(c, err::kUnknownConnection);
    statusOk(c);
    // The link drops a little after the status event. It may have gone by another way in the
    // meantime, hence the check that it is still alive when the timer fires.
    air_.schedule(air_.scaled(2, 1), [this, l, reason] {
        if (l->alive) disconnectLink(l, err::kLocalHostTerminated, reason, true);
    });
}

// ---------------------------------------------------------------- remote information

void Controller::cmdRemoteNameRequest(Cmd& c) {
    Address a = c.r.addr();
    // Only one name request per address may run, because the address is the key that a cancel
    // uses.
    if (nameRequests_.count(a)) return fail(c, err::kCommandDisallowed);
    statusOk(c);
    bool connected = aclTo(a) != nullptr;
    // An existing link makes page scan unnecessary. This first lookup only chooses the delay: a
    // short one for a peer that answers, or the whole page time-out.
    Controller* t = findBrEdr(a, !connected);
    double delay = t ? air_.scaled(5, 1) : air_.scaled(pageTimeout_ * 0.625, 2);
    nameRequests_[a] = air_.schedule(delay, [this, a, connected] {
        // Removed before the events, so that the host may ask for the same name again as soon as
        // it gets the result.
        nameRequests_.erase(a);
        // The peer is looked up again because it may have changed its scan setting or lost its
        // port during the delay. Whether page scan is needed stays as decided when the command
        // came.
        Controller* t = findBrEdr(a, !connected);
        if (!t) {
            emit(ev::kRemoteNameRequestComplete, Writer().u8(err::kPageTimeout).addr(a).zeros(248).take());
            return;
        }
        // Sent only when a page was needed for the request, and before the name itself.
        if (!connected)
            emit(ev::kRemoteHostFeaturesNotification, Writer().addr(a).raw(t->hostFeatures()).take());
        emit(ev::kRemoteNameRequestComplete, Writer().u8(0).addr(a).raw(t->name_).take());
    });
}

void Controller::cmdRemoteNameRequestCancel(Cmd& c) {
    Address a = c.r.addr();
    auto it = nameRequests_.find(a);
    if (it == nameRequests_.end()) return fail(c, err::kUnknownConnection);
    air_.cancel(it->second);
    nameRequests_.erase(it);
    complete(c, Writer().addr(a).take());
    // The host gets two events: the answer to the cancel, and the end of the original request with
    // a zeroed name of the full 248 bytes.
    emit(ev::kRemoteNameRequestComplete, Writer().u8(err::kUnknownConnection).addr(a).zeros(248).take());
}

// Looks up an ACL link for a command that takes its handle; answers the command when missing.
#define VC_ACL_OR_FAIL(l, h)                   \
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF); \
    auto l = link(h);                          \
    if (!l || l->kind != Link::Kind::Acl) return fail(c, err::kUnknownConnection);

void Controller::cmdReadRemoteSupportedFeatures(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    statusOk(c);
    // The features are read straight from the peer object, so the result follows the status at
    // once.
    Controller* peer = l->peer(this).c;
    emit(ev::kReadRemoteFeaturesComplete, Writer().u8(0).u16(h).raw(peer->cfg_.features).take());
}

void Controller::cmdReadRemoteExtendedFeatures(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    uint8_t page = c.r.u8();
    if (page > 2) return fail(c, err::kInvalidParameters);
    statusOk(c);
    Controller* peer = l->peer(this).c;
    // Page 1 is worked out at the time of the call, as it depends on what the peer's host has
    // enabled. Pages 0 and 2 come from the fixed configuration, and 2 is reported as the highest
    // page.
    auto f = page == 0 ? peer->cfg_.features : page == 1 ? peer->hostFeatures() : peer->cfg_.features2;
    emit(ev::kReadRemoteExtendedFeaturesComplete, Writer().u8(0).u16(h).u8(page).u8(2).raw(f).take());
}

void Controller::cmdReadRemoteVersionInformation(Cmd& c) {
    // The version exchange runs on LE links too (Core Vol 6 Part B 5.1.5).
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    auto l = link(h);
    if (!l || (l->kind != Link::Kind::Acl && l->kind != Link::Kind::Le)) return fail(c, err::kUnknownConnection);
    statusOk(c);
    Controller* peer = l->peer(this).c;
    emit(ev::kReadRemoteVersionComplete, Writer()
                                             .u8(0)
                                             .u16(h)
                                             .u8(peer->cfg_.lmpVersion)
                                             .u16(peer->cfg_.manufacturer)
                                             .u16(peer->cfg_.lmpSubversion)
                                             .take());
}

void Controller::cmdReadClockOffset(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    statusOk(c);
    emit(ev::kReadClockOffsetComplete,
         Writer().u8(0).u16(h).u16(uint16_t(0x1000 + l->peer(this).c->index())).take());
}

void Controller::cmdReadLmpHandle(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    auto l = link(h);
    // Only synchronous links have an LMP handle here; it is made from the low seven bits, so
    // 0x0081 gives 0x01.
    if (!l || (l->kind != Link::Kind::Sco && l->kind != Link::Kind::Esco))
        return fail(c, err::kUnknownConnection);
    complete(c, Writer().u16(h).u8(uint8_t(h & 0x7F)).u32(0).take());
}

void Controller::cmdChangeConnectionPacketType(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    uint16_t type = c.r.u16();
    statusOk(c);
    // The setting lives in the shared link and so holds for both ends, but only the host that
    // asked gets the event.
    l->packetType = type;
    emit(ev::kConnectionPacketTypeChanged, Writer().u8(0).u16(h).u16(type).take());
}

// ---------------------------------------------------------------- authentication and pairing

void Controller::cmdAuthenticationRequested(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    if (l->authPending) return fail(c, err::kCommandDisallowed);
    statusOk(c);
    startAuthentication(l);
}

// Opens a pairing on the link and asks this host for a stored key. If both hosts give the same
// key, that ends it. If the initiator has none, new keys are made either through IO capabilities
// and user input or through PIN codes, asking the initiator first and then the responder. The
// stage says whose answer is due, and replies out of turn are refused. The pairing object exists
// only while this runs.
void Controller::startAuthentication(const std::shared_ptr<Link>& l) {
    l->authPending = true;
    l->authInitiator = l->side(this);
    l->pairing = std::make_unique<Pairing>();
    l->pairing->initiator = l->side(this);
    // Stage and timer are set before the event, since the host's reply is checked against the
    // stage.
    l->pairing->stage = Pairing::Stage::InitiatorKey;
    armPairingTimeout(l);
    emit(ev::kLinkKeyRequest, Writer().addr(l->peer(this).c->cfg_.address).take());
}

// The pairing on the link to `a` that waits for this host in `stage`, or null.
#define VC_PAIRING_OR_FAIL(l, a, stageOk)            \
    Address a = c.r.addr();                          \
    auto l = aclTo(a);                               \
    if (!l) return fail(c, err::kUnknownConnection); \
    Pairing* pr = l->pairing.get();                  \
    int me = l->side(this);                          \
    (void)me;                                        \
    if (!pr || !(stageOk)) return fail(c, err::kCommandDisallowed);

void Controller::cmdLinkKeyRequestReply(Cmd& c) {
    VC_PAIRING_OR_FAIL(l, a,
                       (pr->stage == Pairing::Stage::InitiatorKey && me == pr->initiator) ||
                           (pr->stage == Pairing::Stage::ResponderKey && me != pr->initiator))
    Key key = c.r.arr<16>();
    complete(c, Writer().addr(a).take());
    if (pr->stage == Pairing::Stage::InitiatorKey) {
        pr->initiatorKey = key;
        pr->stage = Pairing::Stage::ResponderKey;
        armPairingTimeout(l);
        // The responder is asked only after the initiator has given a key; the first key waits in
        // the pairing for the comparison.
        LinkEnd& resp = l->end[1 - pr->initiator];
        resp.c->emit(ev::kLinkKeyRequest, Writer().addr(l->end[pr->initiator].c->cfg_.address).take());
        return;
    }
    // Equal keys finish the authentication here, without a Link Key Notification, because neither
    // host has anything new to store. Only the host that asked gets Authentication Complete.
    if (pr->initiatorKey && *pr->initiatorKey == key) {
        l->key = key;
        l->authenticated = true;
        LinkEnd& init = l->end[pr->initiator];
        air_.cancel(pr->timer);
        l->pairing.reset();
        l->authPending = false;
        init.c->emit(ev::kAuthenticationComplete, Writer().u8(0).u16(init.handle).take());
    } else {
        // Two different keys are treated like a missing one, and the link keeps whatever key it
        // had.
        pairingDone(l, err::kPinOrKeyMissing);
    }
}

void Controller::cmdLinkKeyRequestNegativeReply(Cmd& c) {
    VC_PAIRING_OR_FAIL(l, a,
                       (pr->stage == Pairing::Stage::InitiatorKey && me == pr->initiator) ||
                           (pr->stage == Pairing::Stage::ResponderKey && me != pr->initiator))
    complete(c, Writer().addr(a).take());
    // A responder without a key ends the attempt; new keys are made only if the initiator is the
    // one that has none.
    if (pr->stage == Pairing::Stage::ResponderKey) return pairingDone(l, err::kPinOrKeyMissing);
    Controller* peer = l->peer(this).c;
    // Simple pairing needs four yeses: both hosts have enabled it and both controllers have its
    // feature bit. With any of them missing, the pairing falls back to PIN codes.
    bool ssp = sspHost() && peer->sspHost() && (cfg_.features[6] & 0x08) && (peer->cfg_.features[6] & 0x08);
    if (ssp) {
        pr->stage = Pairing::Stage::InitiatorIo;
        armPairingTimeout(l);
        emit(ev::kIoCapabilityRequest, Writer().addr(a).take());
    } else {
        pr->stage = Pairing::Stage::InitiatorPin;
        armPairingTimeout(l);
        emit(ev::kPinCodeRequest, Writer().addr(a).take());
    }
}

void Controller::cmdPinCodeRequestReply(Cmd& c) {
    VC_PAIRING_OR_FAIL(l, a,
                       (pr->stage == Pairing::Stage::InitiatorPin && me == pr->initiator) ||
                           (pr->stage == Pairing::Stage::ResponderPin && me != pr->initiator))
    uint8_t len = c.r.u8();
    // A bad length fails before anything is stored, so the stage stays and the host may answer
    // again within the same time-out.
    if (len < 1 || len > 16) return fail(c, err::kInvalidParameters);
    Bytes pin(c.r.here(), c.r.here() + len);
    complete(c, Writer().addr(a).take());
    // PINs are kept by side, not by order of arrival, so the comparison below does not depend on
    // who started.
    pr->pin[me] = pin;
    if (pr->stage == Pairing::Stage::InitiatorPin) {
        pr->stage = Pairing::Stage::ResponderPin;
        armPairingTimeout(l);
        l->peer(this).c->emit(ev::kPinCodeRequest, Writer().addr(cfg_.address).take());
        return;
    }
    // Both length and bytes must agree: 0000 against 00000 is an authentication failure.
    pairingDone(l, pr->pin[0] == pr->pin[1] ? err::kSuccess : err::kAuthenticationFailure);
}

void Controller::cmdPinCodeRequestNegativeReply(Cmd& c) {
    VC_PAIRING_OR_FAIL(l, a,
                       (pr->stage == Pairing::Stage::InitiatorPin && me == pr->initiator) ||
                           (pr->stage == Pairing::Stage::ResponderPin && me != pr->initiator))
    complete(c, Writer().addr(a).take());
    pairingDone(l, err::kPinOrKeyMissing);
}

void Controller::cmdIoCapabilityRequestReply(Cmd& c) {
    VC_PAIRING_OR_FAIL(l, a,
                       (pr->stage == Pairing::Stage::InitiatorIo && me == pr->initiator) ||
                           (pr->stage == Pairing::Stage::ResponderIo && me != pr->initiator))
    uint8_t io = c.r.u8(), oob = c.r.u8(), auth = c.r.u8();
    // IO capabilities go from 0 to 3, the OOB flag is 0 or 1, and authentication requirements go
    // from 0 to 5. A bad value leaves the stage as it was.
    if (io > 3 || oob > 1 || auth > 5) return fail(c, err::kInvalidParameters);
    complete(c, Writer().addr(a).take());
    pr->io[me] = io;
    pr->oob[me] = oob;
    pr->authReq[me] = auth;
    Controller* peer = l->peer(this).c;
    // The peer learns these capabilities first. On the initiator's turn this puts the response
    // ahead of the request below, so the responder's host can take them into account in its own
    // reply.
    peer->emit(ev::kIoCapabilityResponse, Writer().addr(cfg_.address).u8(io).u8(oob).u8(auth).take());
    if (pr->stage == Pairing::Stage::InitiatorIo) {
        pr->stage = Pairing::Stage::ResponderIo;
        armPairingTimeout(l);
        peer->emit(ev::kIoCapabilityRequest, Writer().addr(cfg_.address).take());
        return;
    }
    // The stage moves on before pairingStep() asks the hosts, as their answers are taken only
    // during user input.
    pr->stage = Pairing::Stage::UserInput;
    armPairingTimeout(l);
    pairingStep(l);
}

void Controller::cmdIoCapabilityRequestNegativeReply(Cmd& c) {
    VC_PAIRING_OR_FAIL(l, a,
                       (pr->stage == Pairing::Stage::InitiatorIo && me == pr->initiator) ||
                           (pr->stage == Pairing::Stage::ResponderIo && me != pr->initiator))
    uint8_t reason = c.r.u8();
    complete(c, Writer().addr(a).take());
    // A reason of zero must not be passed on: pairingDone() would read it as success and hand out
    // a key for a refused pairing.
    pairingDone(l, reason ? reason : err::kPairingNotAllowed);
}

// Chooses the association model from both IO capabilities and asks the hosts for their part.
void Controller::pairingStep(const std::shared_ptr<Link>& l) {
    Pairing& pr = *l->pairing;
    int i = pr.initiator, r = 1 - pr.initiator;
    using Want = Pairing::Want;
    // One side with OOB data is enough. With flags 1 and 0, side 0 is asked for the data and side
    // 1 counts as having accepted already, so the pairing waits only for side 0.
    if (pr.oob[0] || pr.oob[1]) {
        pr.oobMode = true;
        for (int s = 0; s < 2; ++s) {
            pr.want[s] = pr.oob[s] ? Want::Oob : Want::Nothing;
            pr.answered[s] = pr.accepted[s] = !pr.oob[s];
        }
    } else {
        // Capability 2 is keyboard only, 0 and 1 have a display, and 3 has neither input nor
        // output.
        auto kb = [&](int s) { return pr.io[s] == 2; };
        auto display = [&](int s) { return pr.io[s] == 0 || pr.io[s] == 1; };
        // A passkey needs a keyboard on one side and a display or another keyboard on the other.
        // Capabilities 1 and 2 use it, as do 2 and 2; 1 and 1, or 2 and 3, go to confirmation
        // instead.
        bool passkey =
            pr.io[i] != 3 && pr.io[r] != 3 && ((kb(i) && (display(r) || kb(r))) || (kb(r) && display(i)));
        if (passkey) {
            pr.passkeyMode = true;
            // With two keyboards neither side is shown the number, so the users must type the same
            // passkey on both.
            pr.bothEnter = kb(i) && kb(r);
            pr.numeric = randomBelow(1000000);
            for (int s = 0; s < 2; ++s) {
                bool enters = kb(s);
                pr.want[s] = enters ? Want::Passkey : Want::Nothing;
                // The side that only displays the number has no reply to give. Marking it as
                // answered keeps the pairing from waiting for it until the time-out.
                pr.answered[s] = pr.accepted[s] = !enters;
            }
        } else {
            // Both hosts are asked to confirm the same number, even if one of them has no way to
            // show it.
            pr.numeric = randomBelow(1000000);
            for (int s = 0; s < 2; ++s) {
                pr.want[s] = Want::Confirm;
                pr.answered[s] = pr.accepted[s] = false;
            }
        }
    }
    for (int s = 0; s < 2; ++s) {
        Controller* c = l->end[s].c;
        Address peerAddr = l->end[1 - s].c->cfg_.address;
        switch (pr.want[s]) {
            case Want::Confirm:
                c->emit(ev::kUserConfirmationRequest, Writer().addr(peerAddr).u32(pr.numeric).take());
                break;
            case Want::Passkey:
                c->emit(ev::kUserPasskeyRequest, Writer().addr(peerAddr).take());
                break;
            case Want::Oob:
                c->emit(ev::kRemoteOobDataRequest, Writer().addr(peerAddr).take());
                break;
            case Want::Nothing:
                // The display side gets the number the other must type. Under OOB, a side with
                // nothing to do gets no event.
                if (pr.passkeyMode && !pr.bothEnter)
                    c->emit(ev::kUserPasskeyNotification, Writer().addr(peerAddr).u32(pr.numeric).take());
                break;
        }
    }
}

// Records one host's answer during the user-input stage and ends the pairing when it can.
static uint8_t userAnswer(Pairing& pr, int side, bool accepted, uint32_t passkey) {
    pr.answered[side] = true;
    pr.accepted[side] = accepted;
    pr.passkey[side] = passkey;
    // A refusal ends the pairing at once, without waiting for the other host.
    if (!accepted) return err::kAuthenticationFailure;
    // 0xFF is not a result but tells userInput() to leave the pairing open for the other side.
    if (!pr.answered[0] || !pr.answered[1]) return 0xFF;  // still waiting
    if (!pr.accepted[0] || !pr.accepted[1]) return err::kAuthenticationFailure;
    if (pr.passkeyMode) {
        // Two typed passkeys are compared with each other, because the generated number was never
        // shown. With one keyboard, the loop below compares the typed value with that number:
        // 123456 typed for 123465 fails.
        if (pr.bothEnter && pr.passkey[0] != pr.passkey[1]) return err::kAuthenticationFailure;
        for (int s = 0; s < 2; ++s)
            if (!pr.bothEnter && pr.want[s] == Pairing::Want::Passkey && pr.passkey[s] != pr.numeric)
                return err::kAuthenticationFailure;
    }
    return err::kSuccess;
}

// Takes a reply only from a side that was asked for this kind of input and has not answered yet. A
// passkey sent in reply to a confirmation request, or a second answer, is refused as disallowed.
#define VC_USER_INPUT(kindWanted) \
    VC_PAIRING_OR_FAIL(           \
        l, a, pr->stage == Pairing::Stage::UserInput && pr->want[me] == (kindWanted) && !pr->answered[me])

// One host's answer during the user-input stage: acknowledged, then the pairing moves on.
void Controller::userInput(Cmd& c, const std::shared_ptr<Link>& l, int side, const Address& a, bool accepted,
                           uint32_t passkey) {
    // The command is acknowledged first because pairingDone() may send the closing events of the
    // pairing right away.
    complete(c, Writer().addr(a).take());
    uint8_t s = userAnswer(*l->pairing, side, accepted, passkey);
    if (s != 0xFF) pairingDone(l, s);
}

void Controller::cmdUserConfirmationRequestReply(Cmd& c) {
    VC_USER_INPUT(Pairing::Want::Confirm)
    userInput(c, l, me, a, true, 0);
}

void Controller::cmdUserConfirmationRequestNegativeReply(Cmd& c) {
    VC_USER_INPUT(Pairing::Want::Confirm)
    userInput(c, l, me, a, false, 0);
}

void Controller::cmdUserPasskeyRequestReply(Cmd& c) {
    VC_USER_INPUT(Pairing::Want::Passkey)
    uint32_t value = c.r.u32();
    // A passkey has at most six digits. A larger value is not recorded, so the host may still send
    // a valid one.
    if (value > 999999) return fail(c, err::kInvalidParameters);
    userInput(c, l, me, a, true, value);
}

void Controller::cmdUserPasskeyRequestNegativeReply(Cmd& c) {
    VC_USER_INPUT(Pairing::Want::Passkey)
    userInput(c, l, me, a, false, 0);
}

void Controller::cmdRemoteOobDataRequestReply(Cmd& c) {
    VC_USER_INPUT(Pairing::Want::Oob)
    Key hashC = c.r.arr<16>(), randR = c.r.arr<16>();
    Controller* peer = l->peer(this).c;
    // The data must equal what the peer controller holds as its own valid OOB pair. A mismatch
    // counts as a refusal and so fails the authentication for both sides.
    userInput(c, l, me, a, peer->oobValid_ && peer->oobC_ == hashC && peer->oobR_ == randR, 0);
}

void Controller::cmdRemoteOobDataRequestNegativeReply(Cmd& c) {
    VC_USER_INPUT(Pairing::Want::Oob)
    userInput(c, l, me, a, false, 0);
}

void Controller::cmdSendKeypressNotification(Cmd& c) {
    Address a = c.r.addr();
    uint8_t type = c.r.u8();
    // The notification is only passed on to the peer's host; it needs a link but no running
    // pairing, and it changes no stage.
    if (type > 4) return fail(c, err::kInvalidParameters);
    auto l = aclTo(a);
    if (!l) return fail(c, err::kUnknownConnection);
    complete(c, Writer().addr(a).take());
    l->peer(this).c->emit(ev::kKeypressNotification, Writer().addr(cfg_.address).u8(type).take());
}

// Each step of a pairing waits for a host; one that does not answer within the LMP response
// time-out (30 s) fails the pairing as a peer that stops answering would.
void Controller::armPairingTimeout(const std::shared_ptr<Link>& l) {
    if (!l->pairing) return;
    // The old timer goes first, so each step gets the full time: 3000 ms at a scale of 0.1, and
    // 500 ms at least.
    air_.cancel(l->pairing->timer);
    // The timer remembers which pairing it was set for. It uses the pointer only after finding it
    // still in the link, so a time-out cannot end a later pairing or touch a freed one.
    Pairing* current = l->pairing.get();
    current->timer = air_.schedule(air_.scaled(30000, 500), [this, l, current] {
        if (l->alive && l->pairing.get() == current) {
            current->timer = 0;
            pairingDone(l, 0x22);  // LMP Response Timeout
        }
    });
}

// The common end of a pairing, apart from the case of matching stored keys. The last stage decides
// what is sent: simple pairing reports its result to both hosts, and only a new pairing that
// succeeded makes a key. Authentication Complete goes last, to the initiator alone.
void Controller::pairingDone(const std::shared_ptr<Link>& l, uint8_t status) {
    if (!l->pairing) return;
    air_.cancel(l->pairing->timer);
    // The pairing is taken out of the link before any event, so that the link already counts as
    // having none while its results are still at hand.
    Pairing pr = std::move(*l->pairing);
    l->pairing.reset();
    bool ssp = pr.stage == Pairing::Stage::InitiatorIo || pr.stage == Pairing::Stage::ResponderIo ||
               pr.stage == Pairing::Stage::UserInput;
    bool legacy = pr.stage == Pairing::Stage::InitiatorPin || pr.stage == Pairing::Stage::ResponderPin;
    if (ssp)
        for (int s = 0; s < 2; ++s)
            l->end[s].c->emit(ev::kSimplePairingComplete,
                              Writer().u8(status).addr(l->end[1 - s].c->cfg_.address).take());
    if (status == err::kSuccess && (ssp || legacy)) {
        Key key = randomKey();
        uint8_t type = 0x00;  // combination key
        if (ssp) {
            // The key counts as authenticated after a passkey, after OOB data, or when both sides
            // can display and confirm (capability 1). Any other confirmation, such as 1 with 3,
            // gives an unauthenticated key.
            bool mitm = pr.passkeyMode || pr.oobMode || (pr.io[0] == 1 && pr.io[1] == 1);
            bool sc = l->end[0].c->secureConnections() && l->end[1].c->secureConnections();
            // Secure Connections on both ends gives a P-256 key, 0x08 authenticated or 0x07 not;
            // otherwise it is 0x05 or 0x04. Capabilities 1 and 1 with one end lacking it give
            // 0x05.
            type = sc ? (mitm ? 0x08 : 0x07) : (mitm ? 0x05 : 0x04);
        }
        l->key = key;
        l->keyType = type;
        l->authenticated = true;
        // Both hosts get the same key, each under the address of the other.
        for (int s = 0; s < 2; ++s)
            l->end[s].c->emit(ev::kLinkKeyNotification,
                              Writer().addr(l->end[1 - s].c->cfg_.address).raw(key).u8(type).take());
    }
    l->authPending = false;
    LinkEnd& init = l->end[pr.initiator];
    init.c->emit(ev::kAuthenticationComplete, Writer().u8(status).u16(init.handle).take());
}

// ---------------------------------------------------------------- encryption and keys

void Controller::cmdSetConnectionEncryption(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    uint8_t enable = c.r.u8();
    if (enable > 1) return fail(c, err::kInvalidParameters);
    // Encryption needs a link key, and waits until a running authentication is over because that
    // may replace the key.
    if (!l->key || l->authPending) return fail(c, err::kCommandDisallowed);
    statusOk(c);
    // P-256 keys, types 0x07 and 0x08, select AES-CCM (2); other types select E0 (1).
    // cmdSetConnectionEncryption reports the new state to both ends, each with its own handle.
    l->encryption = enable ? ((l->keyType == 0x07 || l->keyType == 0x08) ? 0x02 : 0x01) : 0;
    for (auto& e : l->end)
        e.c->emit(ev::kEncryptionChange, Writer().u8(0).u16(e.handle).u8(l->encryption).take());
}

void Controller::cmdRefreshEncryptionKey(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    auto l = link(h);
    if (!l || l->kind != Link::Kind::Acl) return fail(c, err::kUnknownConnection);
    // Only an encrypted link has a key to refresh. The encryption state stays as it is, and both
    // hosts are just told that the refresh is done.
    if (!l->encryption) return fail(c, err::kCommandDisallowed);
    statusOk(c);
    for (auto& e : l->end) e.c->emit(ev::kEncryptionKeyRefreshComplete, Writer().u8(0).u16(e.handle).take());
}

void Controller::cmdChangeConnectionLinkKey(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    if (!l->key || l->authPending) return fail(c, err::kCommandDisallowed);
    statusOk(c);
    Key key = randomKey();
    l->key = key;
    // A combination key (0x00) is announced as a changed one (0x06), while other types keep their
    // number. The stored type is left alone, so the choice of cipher does not change.
    uint8_t type = l->keyType == 0x00 ? 0x06 : l->keyType;
    for (int s = 0; s < 2; ++s)
        l->end[s].c->emit(ev::kLinkKeyNotification,
                          Writer().addr(l->end[1 - s].c->cfg_.address).raw(key).u8(type).take());
    emit(ev::kChangeConnectionLinkKeyComplete, Writer().u8(0).u16(h).take());
}

// ---------------------------------------------------------------- link policy and modes

void Controller::cmdRoleDiscovery(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    complete(c, Writer().u16(h).u8(l->me(this).role).take());
}

void Controller::cmdSwitchRole(Cmd& c) {
    Address a = c.r.addr();
    uint8_t role = c.r.u8();
    if (role > 1) return fail(c, err::kInvalidParameters);
    auto l = aclTo(a);
    if (!l) return fail(c, err::kUnknownConnection);
    // Asking for the role already held is an error of the command, not a switch that succeeds
    // without effect.
    if (l->me(this).role == role) return fail(c, err::kCommandDisallowed);
    statusOk(c);
    LinkEnd& peer = l->peer(this);
    // The peer decides: its policy must allow role switches (bit 0) and the link must be in active
    // mode. A refusal comes after a good status, as a Role Change event with an error and the
    // unchanged role.
    if (!(peer.policy & 0x0001) || l->mode != 0) {
        emit(ev::kRoleChange, Writer().u8(err::kRoleChangeNotAllowed).addr(a).u8(l->me(this).role).take());
        return;
    }
    l->me(this).role = role;
    // The two ends must hold opposite roles, so both are changed together and each host is told
    // its own.
    peer.role = uint8_t(1 - role);
    emit(ev::kRoleChange, Writer().u8(0).addr(a).u8(role).take());
    peer.c->emit(ev::kRoleChange, Writer().u8(0).addr(cfg_.address).u8(peer.role).take());
}

void Controller::cmdReadLinkPolicySettings(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    complete(c, Writer().u16(h).u16(l->me(this).policy).take());
}

void Controller::cmdWriteLinkPolicySettings(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    uint16_t v = c.r.u16();
    if (v > 0x000F) return fail(c, err::kInvalidParameters);
    // Policy belongs to one end of the link. The peer keeps its own, which is the one
    // cmdSwitchRole looks at.
    l->me(this).policy = v;
    complete(c, Writer().u16(h).take());
}

void Controller::cmdReadDefaultLinkPolicySettings(Cmd& c) {
    complete(c, Writer().u16(defaultLinkPolicy_).take());
}

void Controller::cmdWriteDefaultLinkPolicySettings(Cmd& c) {
    uint16_t v = c.r.u16();
    if (v > 0x000F) return fail(c, err::kInvalidParameters);
    // The default is copied into a link when it is made, so links that exist keep their policy.
    defaultLinkPolicy_ = v;
    complete(c, {});
}

void Controller::cmdHoldMode(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    uint16_t maxI = c.r.u16(), minI = c.r.u16();
    if (!minI || maxI < minI) return fail(c, err::kInvalidParameters);
    // Hold must be allowed by this end's policy (bit 1), and the link must be active: hold and
    // sniff cannot follow each other directly.
    if (!(l->me(this).policy & 0x0002) || l->mode != 0) return fail(c, err::kCommandDisallowed);
    statusOk(c);
    l->mode = 1;
    l->interval = maxI;
    for (auto& e : l->end) e.c->emit(ev::kModeChange, Writer().u8(0).u16(e.handle).u8(1).u16(maxI).take());
    // Hold ends by itself. The interval is the requested maximum in slots: 1600 slots are 1000 ms,
    // or 100 ms at a scale of 0.1. The timer keeps the link object in memory, and the check inside
    // covers a link that has dropped meanwhile.
    air_.schedule(air_.scaled(maxI * 0.625, 2), [l] {
        if (!l->alive || l->mode != 1) return;
        l->mode = 0;
        l->interval = 0;
        for (auto& e : l->end) e.c->emit(ev::kModeChange, Writer().u8(0).u16(e.handle).u8(0).u16(0).take());
    });
}

void Controller::cmdSniffMode(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    uint16_t maxI = c.r.u16(), minI = c.r.u16(), attempt = c.r.u16(), timeout = c.r.u16();
    // Sniff intervals must be even and at least 2, and at least one attempt is needed. So 800 and
    // 400 pass, while 801 and 400 fail.
    if (minI < 2 || maxI < minI || (maxI & 1) || (minI & 1) || !attempt || attempt > 0x7FFF ||
        timeout > 0x7FFF)
        return fail(c, err::kInvalidParameters);
    if (!(l->me(this).policy & 0x0004) || l->mode != 0) return fail(c, err::kCommandDisallowed);
    statusOk(c);
    l->mode = 2;
    // The largest interval the host allows is the one granted, without asking the peer.
    l->interval = maxI;
    for (auto& e : l->end) e.c->emit(ev::kModeChange, Writer().u8(0).u16(e.handle).u8(2).u16(maxI).take());
}

void Controller::cmdExitSniffMode(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    if (l->mode != 2) return fail(c, err::kCommandDisallowed);
    statusOk(c);
    // The mode is shared by both ends, so either host may end a sniff that the other began.
    l->mode = 0;
    l->interval = 0;
    for (auto& e : l->end) e.c->emit(ev::kModeChange, Writer().u8(0).u16(e.handle).u8(0).u16(0).take());
}

void Controller::cmdSniffSubrating(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    uint16_t maxLatency = c.r.u16(), minRemote = c.r.u16(), minLocal = c.r.u16();
    if (maxLatency > 0xFFFE || minRemote > 0xFFFE || minLocal > 0xFFFE)
        return fail(c, err::kInvalidParameters);
    complete(c, Writer().u16(h).take());
    // The parameters are accepted in any mode, but the event goes out only while the link is in
    // sniff mode.
    if (l->mode == 2)
        for (auto& e : l->end)
            e.c->emit(ev::kSniffSubrating, Writer()
                                               .u8(0)
                                               .u16(e.handle)
                                               .u16(maxLatency)
                                               .u16(maxLatency)
                                               .u16(minRemote)
                                               .u16(minLocal)
                                               .take());
}

void Controller::cmdQosSetup(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    uint8_t flags = c.r.u8(), service = c.r.u8();
    uint32_t token = c.r.u32(), peak = c.r.u32(), latency = c.r.u32(), delay = c.r.u32();
    if (service > 2) return fail(c, err::kInvalidParameters);
    statusOk(c);
    // The request is granted as it stands, by returning the same values; nothing is kept in the
    // link.
    emit(ev::kQosSetupComplete,
         Writer().u8(0).u16(h).u8(flags).u8(service).u32(token).u32(peak).u32(latency).u32(delay).take());
}

void Controller::cmdFlowSpec(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    uint8_t flags = c.r.u8(), direction = c.r.u8(), service = c.r.u8();
    uint32_t token = c.r.u32(), bucket = c.r.u32(), peak = c.r.u32(), latency = c.r.u32();
    if (direction > 1 || service > 2) return fail(c, err::kInvalidParameters);
    statusOk(c);
    // As with cmdQosSetup, the host gets its own figures back, with the token bucket size between
    // rate and peak.
    emit(ev::kFlowSpecComplete, Writer()
                                             .u8(0)
                                             .u16(h)
                                             .u8(flags)
                                             .u8(direction)
                                             .u8(service)
                                             .u32(token)
                                             .u32(bucket)
                                             .u32(peak)
                                             .u32(latency)
                                             .take());
}

// ---------------------------------------------------------------- synchronous links

void Controller::cmdSetupSynchronousConnection(Cmd& c) {
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    auto l = link(h);
    if (!l || l->kind == Link::Kind::Le) return fail(c, err::kUnknownConnection);
    // The handle is cut off, so offsets count from the transmit bandwidth: the voice setting is at
    // 10 and the packet types are at 13. startSync() and acceptSync() use the same offsets.
    Bytes params(c.params.begin() + 2, c.params.end());
    uint16_t packetType = uint16_t(params[13] | params[14] << 8);
    // At least one of the SCO or eSCO packet types, the low six bits, must be allowed. The higher
    // bits only exclude EDR packets.
    if (!(packetType & 0x003F)) return fail(c, err::kInvalidParameters);
    if (l->kind != Link::Kind::Acl) {
        // An existing synchronous link: renegotiate it.
        statusOk(c);
        // Both ends are told the values the link already has; the new parameters do not alter it.
        for (auto& e : l->end)
            e.c->emit(ev::kSynchronousConnectionChanged, Writer()
                                                             .u8(0)
                                                             .u16(e.handle)
                                                             .u8(l->txInterval)
                                                             .u8(l->retransmissionWindow)
                                                             .u16(l->packetLength)
                                                             .u16(l->packetLength)
                                                             .take());
        return;
    }
    statusOk(c);
    startSync(l, std::move(params));
}

// Uses the same pending entry and request path as an ACL connection, but needs no page because the
// peer is known from the ACL link. That link is kept in the entry, since acceptSync() takes the
// roles from it.
void Controller::startSync(const std::shared_ptr<Link>& acl, Bytes params) {
    auto pc = std::make_shared<PendingConnection>();
    pc->kind = PendingConnection::Kind::Sync;
    Controller* t = acl->peer(this).c;
    pc->initiator = this;
    pc->target = t;
    pc->initiatorAddr = cfg_.address;
    pc->targetAddr = t->cfg_.address;
    pc->acl = acl;
    uint16_t packetType = uint16_t(params[13] | params[14] << 8);
    // Any eSCO packet type (0x0038) makes this an eSCO request, link type 2. So 0x003F asks for
    // eSCO, while 0x0007 asks for SCO, type 0.
    pc->linkType = (packetType & 0x0038) ? 2 : 0;
    pc->syncParams = std::move(params);
    pending_.push_back(pc);
    t->pending_.push_back(pc);
    pc->timer = air_.schedule(air_.scaled(5, 1), [t, pc] {
        pc->timer = 0;
        t->incomingConnection(pc);
    });
}

// Runs on the accepting side and builds the link the way acceptConnection() does, with the
// initiator as end 0. The parameters are null when the host used the plain accept command.
void Controller::acceptSync(const std::shared_ptr<PendingConnection>& pc, const Bytes* params) {
    air_.cancel(pc->timer);
    Controller* init = pc->initiator;
    forget(pending_, pc);
    forget(init->pending_, pc);
    // The ACL link may have dropped while the request was waiting, and a synchronous link needs
    // one under it.
    if (!pc->acl || !pc->acl->alive) return;
    auto l = std::make_shared<Link>();
    l->kind = pc->linkType == 2 ? Link::Kind::Esco : Link::Kind::Sco;
    l->acl = pc->acl;
    l->end[0].c = init;
    l->end[1].c = this;
    l->end[0].handle = init->allocHandle();
    l->end[1].handle = allocHandle();
    // A synchronous link has no roles of its own and takes those of the ACL link, which may have
    // been switched since that was set up.
    l->end[0].role = pc->acl->end[pc->acl->side(init)].role;
    l->end[1].role = uint8_t(1 - l->end[0].role);
    uint16_t voice = uint16_t(pc->syncParams[10] | pc->syncParams[11] << 8);
    // The accepting host's voice setting replaces the initiator's. Here the offsets include the
    // six address bytes at the front of the command, which puts the setting at 16.
    if (params) voice = uint16_t((*params)[16] | (*params)[17] << 8);
    // The low two bits of the voice setting give the air coding, numbered differently in the
    // event: a setting of 0x0060 has coding 0, CVSD, which is reported as air mode 2.
    static const uint8_t modes[] = {0x02, 0x00, 0x01, 0x03};
    l->airMode = modes[voice & 3];
    if (l->kind == Link::Kind::Sco) {
        // Interval and retransmission window exist only for eSCO, so SCO reports zeros, while eSCO
        // keeps the values a new link starts with.
        l->txInterval = 0;
        l->retransmissionWindow = 0;
    }
    init->addLink(l->end[0].handle, l);
    addLink(l->end[1].handle, l);
    for (int s = 0; s < 2; ++s) {
        LinkEnd& e = l->end[s];
        e.c->emit(ev::kSynchronousConnectionComplete, Writer()
                                                          .u8(0)
                                                          .u16(e.handle)
                                                          .addr(l->end[1 - s].c->cfg_.address)
                                                          .u8(pc->linkType)
                                                          .u8(l->txInterval)
                                                          .u8(l->retransmissionWindow)
                                                          .u16(l->packetLength)
                                                          .u16(l->packetLength)
                                                          .u8(l->airMode)
                                                          .take());
    }
}

void Controller::cmdAcceptSynchronousConnectionRequest(Cmd& c) {
    Address a = c.r.addr();
    auto pc = pendingFrom(a);
    // An ACL request from the same address is not answered by this command, nor by its rejecting
    // counterpart below.
    if (!pc || pc->kind != PendingConnection::Kind::Sync) return fail(c, err::kUnknownConnection);
    statusOk(c);
    // The whole parameter block is passed on, address included, as acceptSync() expects.
    acceptSync(pc, &c.params);
}

void Controller::cmdRejectSynchronousConnectionRequest(Cmd& c) {
    Address a = c.r.addr();
    uint8_t reason = c.r.u8();
    if (!validRejectReason(reason)) return fail(c, err::kInvalidParameters);
    auto pc = pendingFrom(a);
    if (!pc || pc->kind != PendingConnection::Kind::Sync) return fail(c, err::kUnknownConnection);
    statusOk(c);
    rejectConnection(pc, reason);
}

void Controller::cmdEnhancedFlush(Cmd& c) {
    VC_ACL_OR_FAIL(l, h)
    uint8_t type = c.r.u8();
    // Type 0, automatically flushable packets, is the only one defined. The event that follows
    // carries the handle alone, without a status.
    if (type != 0) return fail(c, err::kInvalidParameters);
    statusOk(c);
    emit(ev::kEnhancedFlushComplete, Writer().u16(h).take());
}

}  // namespace zelko::testing::vcontroller
