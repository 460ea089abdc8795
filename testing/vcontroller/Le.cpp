// LE: advertising, scanning, connections, white list, encryption, data length and PHY.

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "testing/vcontroller/Command.h"
#include "testing/vcontroller/Controller.h"
#include "testing/vcontroller/Link.h"

namespace zelko::testing::vcontroller {

namespace {
// The two limits belong together: on LE 1M a packet with 251 octets of payload has 14 more of
// preamble, access address, header, MIC and CRC, and 265 octets at 8 µs each take 2120 µs.
constexpr uint16_t kMaxOctets = 251, kMaxTime = 2120;

// Builds a PHY mask from the second feature octet: bit 0 is LE 1M, which is always there, bit 1 LE
// 2M and bit 2 LE Coded. A feature octet of 0x09 gives 7, one of 0x01 gives 3.
uint8_t supportedPhys(const ControllerConfig& cfg) {
    return uint8_t(1 | ((cfg.leFeatures[1] & 0x01) ? 2 : 0) | ((cfg.leFeatures[1] & 0x08) ? 4 : 0));
}

// Encrypts exactly one block, most significant octet first. The update call already delivers the
// full 16 octets, which n confirms, so no final call is made. On false, `out` must not be used.
bool aes128(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int n = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &n, in, 16) == 1 &&
              n == 16;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// How a parameter command ends: refused while what it sets up runs, then checked, then kept
// (0, or the status to fail the command with).
template <typename Params>
uint8_t keepParams(bool busy, bool valid, Params& kept, const Params& given) {
    // The order decides which status the host sees: bad parameters sent while the activity runs
    // give Command Disallowed, not Invalid Parameters. In both failures `kept` stays as it was.
    if (busy) return err::kCommandDisallowed;
    if (!valid) return err::kInvalidParameters;
    kept = given;
    return 0;
}

// Advertising or scan response data: a length of at most 31, then the 31-byte field. False
// when the length is larger.
bool keepAdvData(const Bytes& params, std::array<uint8_t, 31>& data, uint8_t& length) {
    // The full 31-octet field is copied whatever the length says, so params must hold 32 octets. A
    // refused length leaves the earlier data in place.
    if (params[0] > 31) return false;
    length = params[0];
    std::memcpy(data.data(), params.data() + 1, 31);
    return true;
}
}  // namespace

// Own address types 2 and 3 are treated like 0 and 1: no private address is generated, so 2 yields
// the public address and 3 the random one. typeOut may be null and receives only 0 or 1.
Address Controller::leOwnAddress(uint8_t ownType, uint8_t* typeOut) const {
    bool random = ownType == 1 || ownType == 3;
    if (typeOut) *typeOut = random ? 1 : 0;
    return random ? randomAddress_ : cfg_.address;
}

bool Controller::whiteListed(uint8_t type, const Address& a) const {
    // An entry of type 0xFF with a zero address admits every device. The add and remove commands
    // store it in just this form, which is why an exact lookup finds it.
    return whiteList_.count({type, a}) || whiteList_.count({0xFF, Address{}});
}

std::optional<std::pair<uint8_t, Address>> Controller::resolvePeer(uint8_t type, const Address& a) const {
    // A resolvable private address is random with its two top bits 01.
    if (type != 1 || (a.wire[5] & 0xC0) != 0x40) return std::nullopt;
    // ah(): AES-128 under the IRK of prand padded to 128 bits, of which the low 24 bits are the
    // hash; HCI carries both least significant octet first.
    uint8_t in[16]{}, out[16];
    // prand is the upper half of the address, wire[5] to wire[3], and goes into the last three
    // octets of the block; the zeros before it are the padding.
    in[13] = a.wire[5];
    in[14] = a.wire[4];
    in[15] = a.wire[3];
    for (const auto& e : resolvingList_) {
        // Entries marked `vendor` resolve even while the host has address resolution switched off;
        // the others need it on.
        if (!resolutionEnabled_ && !e.vendor) continue;
        uint8_t key[16];
        for (int i = 0; i < 16; ++i) key[i] = e.peerIrk[15 - i];
        if (!aes128(key, in, out)) continue;
        // The low 24 bits of the result are compared with the lower half of the address. The first
        // matching entry in list order wins, and its identity is returned with the plain type 0 or
        // 1; callers that report a resolved identity add the 2 themselves.
        if (out[15] == a.wire[0] && out[14] == a.wire[1] && out[13] == a.wire[2]) return std::make_pair(e.type, e.identity);
    }
    return std::nullopt;
}

// Tells whether a running activity consults the white list, in which case the commands that change
// it are refused. For scanning only bit 0 of the filter counts, so policies 1 and 3 use the list
// and 0 and 2 do not.
bool Controller::whiteListInUse() const {
    return (advertising_ && adv_.filter != 0) || (scanning_ && (scan_.filter & 1)) ||
           (initiating_ && initiating_->filter == 1);
}

bool Controller::leConnectionParamsValid(uint16_t minI, uint16_t maxI, uint16_t lat, uint16_t to) const {
    // Intervals count 1.25 ms (7.5 ms to 4 s), the time-out 10 ms (100 ms to 32 s), and latency is
    // at most 499 events. The last check compares both sides in quarter milliseconds: with maxI 40
    // (50 ms) and latency 4 the right side is 2000, so a time-out of 50 (500 ms) is refused and 51
    // passes.
    if (minI < 0x0006 || maxI > 0x0C80 || minI > maxI || lat > 0x01F3 || to < 0x000A || to > 0x0C80)
        return false;
    // The supervision time-out must outlast the effective interval twice over.
    return uint32_t(to) * 10 * 4 > uint32_t(1 + lat) * maxI * 5 * 2;
}

// ---------------------------------------------------------------- basic settings

void Controller::cmdLeSetEventMask(Cmd& c) {
    leEventMask_ = 0;
    // Octet i fills bits 8i to 8i+7, so 0x02 in octet 1 sets bit 9. The cast must come before the
    // shift, which reaches 56 and would not fit an int.
    for (int i = 0; i < 8; ++i) leEventMask_ |= uint64_t(c.params[i]) << (8 * i);
    complete(c, {});
}

void Controller::cmdLeReadBufferSize(Cmd& c) {
    complete(c, Writer().u16(cfg_.leAclLength).u8(cfg_.leAclCount).take());
}

void Controller::cmdLeReadLocalSupportedFeatures(Cmd& c) {
    complete(c, Writer().raw(cfg_.leFeatures).take());
}

void Controller::cmdLeReadSupportedStates(Cmd& c) {
    complete(c, Writer().raw(cfg_.leStates).take());
}

void Controller::cmdLeSetRandomAddress(Cmd& c) {
    // Ticks and connection attempts look the address up afresh through leOwnAddress, so a change
    // here would alter the identity of an activity that is already running.
    if (advertising_ || scanning_ || initiating_) return fail(c, err::kCommandDisallowed);
    randomAddress_ = c.r.addr();
    complete(c, {});
}

void Controller::cmdLeReadAdvertisingChannelTxPower(Cmd& c) {
    complete(c, Writer().u8(uint8_t(cfg_.advTxPower)).take());
}

void Controller::cmdLeSetHostChannelClassification(Cmd& c) {
    // Five octets carry 40 bits but LE has 37 data channels, so the top three bits of the last
    // octet must be clear. The map is checked and not stored; LE Read Channel Map reports all 37
    // channels regardless.
    if (c.params[4] & 0xE0) return fail(c, err::kInvalidParameters);
    complete(c, {});
}

void Controller::cmdLeReadChannelMap(Cmd& c) {
    // A connection handle has 12 bits; the upper four are masked off before the lookup and in the
    // reply.
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF);
    auto l = link(h);
    if (!l || l->kind != Link::Kind::Le) return fail(c, err::kUnknownConnection);
    complete(c, Writer().u16(h).u8(0xFF).u8(0xFF).u8(0xFF).u8(0xFF).u8(0x1F).take());
}

void Controller::cmdLeEncrypt(Cmd& c) {
    // HCI carries key, plaintext and result least significant octet first; AES works on them
    // most significant first.
    uint8_t key[16], in[16], out[16];
    // The key is in params[0..15] and the plaintext in params[16..31], so the most significant
    // octets are params[15] and params[31].
    for (int i = 0; i < 16; ++i) {
        key[i] = c.params[15 - i];
        in[i] = c.params[31 - i];
    }
    if (!aes128(key, in, out)) return fail(c, err::kUnspecified);
    Writer w;
    // The result goes back in reverse, so that the host again gets the least significant octet
    // first.
    for (int i = 15; i >= 0; --i) w.u8(out[i]);
    complete(c, w.take());
}

void Controller::cmdLeRand(Cmd& c) {
    std::random_device rd;
    Writer w;
    // Each call to rd supplies one octet, of which only the low 8 bits are kept.
    for (int i = 0; i < 8; ++i) w.u8(uint8_t(rd()));
    complete(c, w.take());
}

void Controller::cmdLeReceiverTest(Cmd& c) {
    // The test commands check their ranges (channels 0 to 39) and start nothing, so they leave no
    // state behind for LE Test End.
    if (c.params[0] > 39) return fail(c, err::kInvalidParameters);
    complete(c, {});
}

void Controller::cmdLeTransmitterTest(Cmd& c) {
    if (c.params[0] > 39 || c.params[1] > 37 || c.params[2] > 7) return fail(c, err::kInvalidParameters);
    complete(c, {});
}

void Controller::cmdLeTestEnd(Cmd& c) {
    // The reply carries a packet count, which is zero because no test packets are received.
    complete(c, Writer().u16(0).take());
}

// ---------------------------------------------------------------- advertising

void Controller::cmdLeSetAdvertisingParameters(Cmd& c) {
    // Everything is read into a local copy first, so a refused command leaves adv_ untouched. The
    // reads must follow the order of the parameters on the wire.
    AdvParams p;
    p.minInterval = c.r.u16();
    p.maxInterval = c.r.u16();
    p.type = c.r.u8();
    p.ownType = c.r.u8();
    p.peerType = c.r.u8();
    p.peer = c.r.addr();
    p.channels = c.r.u8();
    p.filter = c.r.u8();
    // High duty cycle directed advertising has a fixed pace, so its interval fields are not
    // checked. For the other types they count 0.625 ms, from 20 ms to 10.24 s.
    bool directedHigh = p.type == 1;
    bool invalid = p.type > 4 || p.ownType > 3 || p.peerType > 1 || (p.channels & 7) == 0 ||
                   (p.channels & ~7) || p.filter > 3 ||
                   (!directedHigh &&
                    (p.minInterval < 0x0020 || p.maxInterval > 0x4000 || p.minInterval > p.maxInterval));
    // A status of 0 means the parameters were kept; any other value goes to the host as the reason
    // for the failure.
    if (uint8_t status = keepParams(advertising_, !invalid, adv_, p)) return fail(c, status);
    complete(c, {});
}

void Controller::cmdLeSetAdvertisingData(Cmd& c) {
    // Allowed while advertising runs: each tick reads advData_ directly, so new data goes out with
    // the next one. The scan response works the same way.
    if (!keepAdvData(c.params, advData_, advDataLen_)) return fail(c, err::kInvalidParameters);
    complete(c, {});
}

void Controller::cmdLeSetScanResponseData(Cmd& c) {
    if (!keepAdvData(c.params, scanRsp_, scanRspLen_)) return fail(c, err::kInvalidParameters);
    complete(c, {});
}

void Controller::cmdLeSetAdvertiseEnable(Cmd& c) {
    uint8_t enable = c.r.u8();
    if (enable > 1) return fail(c, err::kInvalidParameters);
    // Disabling succeeds even when nothing is advertising.
    if (!enable) {
        stopAdvertising();
        return complete(c, {});
    }
    if ((adv_.ownType == 1 || adv_.ownType == 3) && randomAddress_.isZero())
        return fail(c, err::kInvalidParameters);
    // The completion is sent before any tick is scheduled, so the host sees it ahead of reports or
    // connections that follow from advertising.
    complete(c, {});
    // Enabling again while advertising runs succeeds but leaves the pending tick and the directed
    // time-out as they are.
    if (advertising_) return;
    advertising_ = true;
    scheduleAdvertising(air_.scaled(1, 1));
    if (adv_.type == 1) {
        // High duty cycle directed advertising gives up after 1.28 s.
        directedTimer_ = air_.schedule(air_.scaled(1280, 5), [this] {
            // This timer has just fired, so its id is cleared before stopAdvertising cancels
            // whatever directedTimer_ still names.
            directedTimer_ = 0;
            if (!advertising_ || adv_.type != 1) return;
            stopAdvertising();
            // The host waits for a connection, so the time-out is told as a failed one, in
            // whichever of the two event forms the host has enabled.
            emitLe(leEventEnabled(ev::kLeEnhancedConnectionComplete) ? ev::kLeEnhancedConnectionComplete
                                                                     : ev::kLeConnectionComplete,
                   leEventEnabled(ev::kLeEnhancedConnectionComplete)
                       ? Writer().u8(err::kDirectedAdvertisingTimeout).zeros(29).take()
                       : Writer().u8(err::kDirectedAdvertisingTimeout).zeros(17).take());
        });
    }
}

// Cancelling first keeps at most one tick pending, however often this is called.
void Controller::scheduleAdvertising(double delayMs) {
    air_.cancel(advTimer_);
    advTimer_ = air_.schedule(delayMs, [this] { advertiseTick(); });
}

// Stops silently; a caller that owes the host an event sends it itself. Both timers are cancelled,
// since a directed time-out left behind could end a later advertising run early.
void Controller::stopAdvertising() {
    advertising_ = false;
    air_.cancel(advTimer_);
    air_.cancel(directedTimer_);
    advTimer_ = directedTimer_ = 0;
}

void Controller::advertiseTick() {
    advTimer_ = 0;
    if (!advertising_) return;
    for (Controller* c : air_.controllers()) {
        // Controllers without a port are passed over, as is the advertiser itself.
        if (c == this || !c->port_) continue;
        // A connection attempt comes before scanning. If it succeeds, tryLeConnect has already
        // stopped this advertiser, so the loop must end there without scheduling another tick.
        if (c->initiating_) c->tryLeConnect(*this, legacyAdvSet());
        if (!advertising_) return;  // a connection ended it
        if (c->scanning_) c->receiveAdvertisement(*this, legacyAdvSet());
    }
    // The lower interval bound sets the pace: 0x0800 is 2048 × 0.625 = 1280 ms. High duty cycle
    // directed advertising uses 3.75 ms instead.
    double interval = adv_.type == 1 ? 3.75 : adv_.minInterval * 0.625;
    scheduleAdvertising(air_.scaled(interval, 5));
}

Controller::AdvSet Controller::legacyAdvSet() const {
    // The set points into this controller's own buffers, so it is meant to be used at once and not
    // kept. Instance -1 marks the host's ordinary advertising, as opposed to a vendor set with an
    // instance number.
    AdvSet s{&adv_, 0, {}, advData_.data(), advDataLen_, scanRsp_.data(), scanRspLen_, -1};
    s.addr = leOwnAddress(adv_.ownType, &s.addrType);
    return s;
}

void Controller::receiveAdvertisement(Controller& adv, const AdvSet& set) {
    uint8_t advType = set.addrType;
    Address advAddr = set.addr;
    uint8_t myType = 0;
    Address myAddr = leOwnAddress(scan_.ownType, &myType);
    uint8_t t = set.p->type;
    bool directed = t == 1 || t == 4;
    // A directed advertisement counts only for the device it names, so the scanner drops it unless
    // both address and type match its own.
    if (directed && !(set.p->peer == myAddr && set.p->peerType == myType)) return;
    // A resolved advertiser is filtered by its identity and reported as a resolved identity
    // (address types 2 and 3).
    if (auto id = resolvePeer(advType, advAddr)) {
        // An identity of type 0 becomes 2 and one of type 1 becomes 3.
        advType = uint8_t(id->first | 2);
        advAddr = id->second;
    }
    // The white list holds plain types, so the resolved mark is masked off again: type 3 is looked
    // up as 1.
    if ((scan_.filter & 1) && !whiteListed(advType & 1, advAddr)) return;
    // Maps the advertising type to the report type. The two kinds of directed advertising, 1 and
    // 4, share report type 0x01.
    static const uint8_t eventTypes[] = {0x00, 0x01, 0x02, 0x03, 0x01};
    uint8_t evType = eventTypes[t];
    auto report = [&](uint8_t type, const uint8_t* data, uint8_t len) {
        if (filterDuplicates_) {
            // The report type is part of the key, so an advertisement and its scan response are
            // each reported once. Changed data from the same device does not count as new.
            auto key = std::make_tuple(advType, advAddr, type);
            // This leaves only the lambda: after a suppressed advertisement the scan response
            // below is still considered.
            if (reported_.count(key)) return;
            reported_.insert(key);
        }
        emitLe(ev::kLeAdvertisingReport, Writer()
                                             .u8(1)
                                             .u8(type)
                                             .u8(advType)
                                             .addr(advAddr)
                                             .u8(len)
                                             .raw(data, len)
                                             .u8(uint8_t(cfg_.rssi))
                                             .take());
    };
    // Directed advertisements carry no data, so their length is given as 0 whatever the host has
    // stored.
    report(evType, set.data, directed ? 0 : set.dataLen);
    bool scannable = t == 0 || t == 2;
    if (scan_.type == 1 && scannable) {
        // Advertiser policies 1 and 3 answer scan requests only from white-listed devices; the
        // advertisement itself has been reported by then.
        if ((set.p->filter == 1 || set.p->filter == 3) && !adv.whiteListed(myType, myAddr)) return;
        report(0x04, set.scan, set.scanLen);
    }
}

// ---------------------------------------------------------------- scanning

void Controller::cmdLeSetScanParameters(Cmd& c) {
    ScanParams p;
    p.type = c.r.u8();
    p.interval = c.r.u16();
    p.window = c.r.u16();
    p.ownType = c.r.u8();
    p.filter = c.r.u8();
    // Interval and window count 0.625 ms, so both start at 2.5 ms, and the window may fill the
    // interval but not exceed it.
    bool invalid = p.type > 1 || p.interval < 4 || p.interval > 0x4000 || p.window < 4 ||
                   p.window > p.interval || p.ownType > 3 || p.filter > 3;
    if (uint8_t status = keepParams(scanning_, !invalid, scan_, p)) return fail(c, status);
    complete(c, {});
}

void Controller::cmdLeSetScanEnable(Cmd& c) {
    // Declarators are evaluated from left to right, so reads combined in one declaration still
    // follow the wire order.
    uint8_t enable = c.r.u8(), dup = c.r.u8();
    if (enable > 1 || dup > 1) return fail(c, err::kInvalidParameters);
    if (enable && !scanning_ && (scan_.ownType == 1 || scan_.ownType == 3) && randomAddress_.isZero())
        return fail(c, err::kInvalidParameters);
    // Only a fresh start forgets the devices already reported. Enabling again while scanning can
    // change duplicate filtering but keeps that history.
    if (enable && !scanning_) reported_.clear();
    scanning_ = enable;
    filterDuplicates_ = dup;
    complete(c, {});
}

// ---------------------------------------------------------------- white list

void Controller::cmdLeReadWhiteListSize(Cmd& c) {
    complete(c, Writer().u8(cfg_.whiteListSize).take());
}

void Controller::cmdLeClearWhiteList(Cmd& c) {
    if (whiteListInUse()) return fail(c, err::kCommandDisallowed);
    whiteList_.clear();
    complete(c, {});
}

void Controller::cmdLeAddDeviceToWhiteList(Cmd& c) {
    uint8_t type = c.r.u8();
    Address a = c.r.addr();
    if (type > 1 && type != 0xFF) return fail(c, err::kInvalidParameters);
    if (whiteListInUse()) return fail(c, err::kCommandDisallowed);
    // The address is meaningless for type 0xFF and is zeroed, so such entries collapse into one
    // and match the lookup in whiteListed.
    if (type == 0xFF) a = Address{};
    // Adding a device that is already listed succeeds even when the list is full, since the set
    // does not grow.
    if (!whiteList_.count({type, a}) && whiteList_.size() >= cfg_.whiteListSize)
        return fail(c, err::kMemoryCapacityExceeded);
    whiteList_.insert({type, a});
    complete(c, {});
}

void Controller::cmdLeRemoveDeviceFromWhiteList(Cmd& c) {
    uint8_t type = c.r.u8();
    Address a = c.r.addr();
    if (type > 1 && type != 0xFF) return fail(c, err::kInvalidParameters);
    if (whiteListInUse()) return fail(c, err::kCommandDisallowed);
    if (type == 0xFF) a = Address{};
    // Removing a device that is not listed also completes with success.
    whiteList_.erase({type, a});
    complete(c, {});
}

// ---------------------------------------------------------------- resolving list

// The resolving list may not change while resolution is on and advertising, scanning or
// initiating use it, nor resolution be switched while they run.
void Controller::cmdLeAddDeviceToResolvingList(Cmd& c) {
    ResolvingEntry e;
    e.type = c.r.u8();
    e.identity = c.r.addr();
    // The keys are stored as received, least significant octet first; resolvePeer reverses the
    // peer key before using it.
    for (auto& b : e.peerIrk) b = c.r.u8();
    for (auto& b : e.localIrk) b = c.r.u8();
    if (e.type > 1) return fail(c, err::kInvalidParameters);
    if (resolutionEnabled_ && (advertising_ || scanning_ || initiating_)) return fail(c, err::kCommandDisallowed);
    // Unlike the white list, this list refuses a device it already holds. The test comes before
    // the capacity check, so a duplicate gives Invalid Parameters even when the list is full.
    for (const auto& x : resolvingList_)
        if (x.type == e.type && x.identity == e.identity) return fail(c, err::kInvalidParameters);
    if (resolvingList_.size() >= cfg_.resolvingListSize) return fail(c, err::kMemoryCapacityExceeded);
    resolvingList_.push_back(e);
    complete(c, {});
}

void Controller::cmdLeRemoveDeviceFromResolvingList(Cmd& c) {
    uint8_t type = c.r.u8();
    Address a = c.r.addr();
    if (type > 1) return fail(c, err::kInvalidParameters);
    if (resolutionEnabled_ && (advertising_ || scanning_ || initiating_)) return fail(c, err::kCommandDisallowed);
    auto it = std::find_if(resolvingList_.begin(), resolvingList_.end(),
                           [&](const ResolvingEntry& x) { return x.type == type && x.identity == a; });
    // A missing entry is an error here, where the white list accepts it.
    if (it == resolvingList_.end()) return fail(c, err::kUnknownConnection);
    resolvingList_.erase(it);
    complete(c, {});
}

void Controller::cmdLeClearResolvingList(Cmd& c) {
    if (resolutionEnabled_ && (advertising_ || scanning_ || initiating_)) return fail(c, err::kCommandDisallowed);
    resolvingList_.clear();
    complete(c, {});
}

void Controller::cmdLeReadResolvingListSize(Cmd& c) {
    complete(c, Writer().u8(cfg_.resolvingListSize).take());
}

void Controller::cmdLeSetAddressResolutionEnable(Cmd& c) {
    uint8_t enable = c.r.u8();
    if (enable > 1) return fail(c, err::kInvalidParameters);
    // Refused while any of these run, whatever the current setting, even if the command would not
    // change it.
    if (advertising_ || scanning_ || initiating_) return fail(c, err::kCommandDisallowed);
    resolutionEnabled_ = enable;
    complete(c, {});
}

// ---------------------------------------------------------------- connections

void Controller::cmdLeCreateConnection(Cmd& c) {
    // The scan timing is only checked; it plays no part in when a connection is made, which
    // depends on the advertiser's ticks.
    uint16_t scanInterval = c.r.u16(), scanWindow = c.r.u16();
    Initiating in;
    in.filter = c.r.u8();
    in.peerType = c.r.u8();
    in.peer = c.r.addr();
    in.ownType = c.r.u8();
    in.minInterval = c.r.u16();
    in.maxInterval = c.r.u16();
    in.latency = c.r.u16();
    in.timeout = c.r.u16();
    uint16_t minCe = c.r.u16(), maxCe = c.r.u16();
    if (initiating_) return fail(c, err::kCommandDisallowed);
    if (scanInterval < 4 || scanInterval > 0x4000 || scanWindow < 4 || scanWindow > scanInterval ||
        in.filter > 1 || in.peerType > 3 || in.ownType > 3 || minCe > maxCe ||
        !leConnectionParamsValid(in.minInterval, in.maxInterval, in.latency, in.timeout))
        return fail(c, err::kInvalidParameters);
    if ((in.ownType == 1 || in.ownType == 3) && randomAddress_.isZero())
        return fail(c, err::kInvalidParameters);
    // Identity types 2 and 3 become 0 and 1, the form in which resolvePeer returns an identity and
    // tryLeConnect compares it.
    in.peerType &= 1;
    // Only a peer named directly can be checked now; with the white list it is unknown until an
    // advertiser turns up. peerAddr is indexed by the viewing side, so a link's own side gives the
    // address of the other end.
    if (in.filter == 0) {
        for (auto& [h, l] : links_)
            if (l->kind == Link::Kind::Le && l->peerAddr[l->side(this)] == in.peer &&
                l->peerAddrType[l->side(this)] == in.peerType)
                return fail(c, err::kAclConnectionExists);
    }
    // This only acknowledges the command. The outcome follows as a connection complete event,
    // either when a suitable advertiser ticks or when the host cancels.
    statusOk(c);
    initiating_ = in;
}

void Controller::tryLeConnect(Controller& adv, const AdvSet& set) {
    if (!initiating_) return;
    // The advertising must still be active: the ordinary kind by its flag, a vendor set by its
    // presence in vendorAdv_.
    if (set.instance < 0 ? !adv.advertising_ : !adv.vendorAdv_.count(uint8_t(set.instance))) return;
    uint8_t t = set.p->type;
    // Only types 0, 1 and 4 are connectable.
    if (t != 0 && t != 1 && t != 4) return;
    uint8_t advType = set.addrType;
    Address advAddr = set.addr;
    uint8_t myType = 0;
    Address myAddr = leOwnAddress(initiating_->ownType, &myType);
    if ((t == 1 || t == 4) && !(set.p->peer == myAddr && set.p->peerType == myType)) return;
    // An advertiser on a private address our resolving list resolves is connected to by its
    // identity, as a real controller does: named directly or through the white list.
    std::optional<std::pair<uint8_t, Address>> identity = resolvePeer(advType, advAddr);
    if (identity) {
        advType = identity->first;
        advAddr = identity->second;
    }
    if (initiating_->filter == 0 ? !(initiating_->peer == advAddr && initiating_->peerType == advType)
                                 : !whiteListed(advType, advAddr))
        return;
    // Advertiser policies 2 and 3 accept connection requests only from white-listed devices, just
    // as 1 and 3 limit scan requests.
    if ((set.p->filter == 2 || set.p->filter == 3) && !adv.whiteListed(myType, myAddr)) return;

    // The request is copied before it is cleared, because the link below still needs its
    // parameters. Clearing it means one request makes one connection.
    Initiating in = *initiating_;
    initiating_.reset();
    // Core Vol 6 Part B 4.4.2: the set that was connected to ends.
    if (set.instance < 0) {
        adv.stopAdvertising();
    } else {
        adv.stopVendorAdv(uint8_t(set.instance));
    }
    auto l = std::make_shared<Link>();
    // End 0 is the initiator and central (role 0), end 1 the advertiser and peripheral (role 1).
    // The address arrays follow the same index and hold what that end knows about the other.
    l->kind = Link::Kind::Le;
    l->end[0].c = this;
    l->end[1].c = &adv;
    l->end[0].role = 0;
    l->end[1].role = 1;
    l->end[0].handle = allocHandle();
    l->end[1].handle = adv.allocHandle();
    // A new link starts at the lower interval the host offered, whereas LE Connection Update
    // settles on the upper one.
    l->connInterval = in.minInterval;
    l->latency = in.latency;
    l->timeout = in.timeout;
    l->peerAddrType[0] = identity ? uint8_t(advType | 2) : advType;
    l->peerAddr[0] = advAddr;
    // The host gets the identity as the peer address and the private address actually used on air
    // beside it.
    if (identity) l->peerRpa[0] = set.addr;
    // The advertiser resolves the initiator's private address through its own list.
    if (auto mine = adv.resolvePeer(myType, myAddr)) {
        l->peerAddrType[1] = uint8_t(mine->first | 2);
        l->peerAddr[1] = mine->second;
        l->peerRpa[1] = myAddr;
    } else {
        l->peerAddrType[1] = myType;
        l->peerAddr[1] = myAddr;
    }
    // Both controllers file the same Link, each under its own handle, before either host hears of
    // it, so a command sent in answer to the event can find it.
    addLink(l->end[0].handle, l);
    adv.addLink(l->end[1].handle, l);
    adv.leConnectionComplete(l, 1);
    leConnectionComplete(l, 0);
    // Controllers agree on longer data packets right after connecting when their hosts asked
    // for them through the suggested default data length.
    for (int s = 0; s < 2; ++s) {
        Controller* c = l->end[s].c;
        if (!c->cfg_.autoLength) continue;
        // A host may suggest up to 17040 µs, but the link never takes more than 251 octets and
        // 2120 µs.
        uint16_t octets = std::min(c->suggestedTxOctets_, kMaxOctets);
        uint16_t time = std::min(c->suggestedTxTime_, kMaxTime);
        if (octets == l->end[s].txOctets && time == l->end[s].txTime) continue;
        l->end[s].txOctets = octets;
        l->end[s].txTime = time;
        // Both hosts are told, each with its own transmit values first and the other end's as its
        // receive values. If both ends change, each host gets two events.
        for (int k = 0; k < 2; ++k) {
            LinkEnd& e = l->end[k];
            LinkEnd& o = l->end[1 - k];
            e.c->emitLe(
                ev::kLeDataLengthChange,
                Writer().u16(e.handle).u16(e.txOctets).u16(e.txTime).u16(o.txOctets).u16(o.txTime).take());
        }
    }
    // Controllers move a new link to the PHY both hosts prefer by themselves; with LE 2M asked
    // for on both sides the link changes from LE 1M soon after it came up, unless neither
    // controller starts the update.
    if (prefers2M() && adv.prefers2M() && (cfg_.autoPhy || adv.cfg_.autoPhy)) {
        // Capturing the shared pointer keeps the Link object until the timer fires, and `alive`
        // shows whether it was disconnected meanwhile.
        air_.schedule(air_.scaled(5, 1), [l] {
            if (!l->alive) return;
            // Both ends are switched before the first event goes out, so neither host hears of a
            // half-changed link.
            for (auto& e : l->end) e.txPhy = 2;
            for (auto& e : l->end) e.c->emitLe(ev::kLePhyUpdateComplete, Writer().u8(0).u16(e.handle).u8(2).u8(2).take());
        });
    }
}

// Bits 0 and 1 of defaultAllPhys_ mean no preference for transmit and receive. That does not count
// as asking for LE 2M: all 0 with tx 2 and rx 2 qualifies if the feature is present, all 3 does
// not.
bool Controller::prefers2M() const {
    // The host asked for LE 2M in both directions (LE Set Default PHY) and we can do it.
    return (supportedPhys(cfg_) & 2) && !(defaultAllPhys_ & 1) && (defaultTxPhys_ & 2) && !(defaultAllPhys_ & 2) &&
           (defaultRxPhys_ & 2);
}

void Controller::leConnectionComplete(const std::shared_ptr<Link>& l, int side) {
    LinkEnd& e = l->end[side];
    // The host's event mask picks the form. Only the enhanced event can carry private addresses;
    // its six zero octets stand where the local one would be.
    if (leEventEnabled(ev::kLeEnhancedConnectionComplete)) {
        emitLe(ev::kLeEnhancedConnectionComplete, Writer()
                                                      .u8(0)
                                                      .u16(e.handle)
                                                      .u8(e.role)
                                                      .u8(l->peerAddrType[side])
                                                      .addr(l->peerAddr[side])
                                                      .zeros(6)
                                                      .addr(l->peerRpa[side])
                                                      .u16(l->connInterval)
                                                      .u16(l->latency)
                                                      .u16(l->timeout)
                                                      .u8(0)
                                                      .take());
    } else {
        // The older event knows only public and random addresses, so a resolved type of 3 is
        // reported as 1.
        emitLe(ev::kLeConnectionComplete, Writer()
                                              .u8(0)
                                              .u16(e.handle)
                                              .u8(e.role)
                                              .u8(l->peerAddrType[side] & 1)
                                              .addr(l->peerAddr[side])
                                              .u16(l->connInterval)
                                              .u16(l->latency)
                                              .u16(l->timeout)
                                              .u8(0)
                                              .take());
    }
}

void Controller::leFailConnect(uint8_t status) {
    // A failed connection has nothing to report beyond its status, but the event keeps its full
    // size: 30 parameter octets for the enhanced form and 18 for the older one.
    if (leEventEnabled(ev::kLeEnhancedConnectionComplete))
        emitLe(ev::kLeEnhancedConnectionComplete, Writer().u8(status).zeros(29).take());
    else
        emitLe(ev::kLeConnectionComplete, Writer().u8(status).zeros(17).take());
}

void Controller::cmdLeCreateConnectionCancel(Cmd& c) {
    if (!initiating_) return fail(c, err::kCommandDisallowed);
    // The request is cleared before the host hears anything, then the command completes, and only
    // then comes the connection complete event that ends the attempt.
    initiating_.reset();
    complete(c, {});
    leFailConnect(err::kUnknownConnection);
}

// Declares the masked handle and its link in the calling method and returns from that method when
// there is no such LE link. It consumes the first two parameter octets, so it must come before
// other reads, and it needs the command to be named `c`. Being several statements, it cannot be
// the body of an unbraced `if`.
#define VC_LE_OR_FAIL(l, h)                    \
    uint16_t h = uint16_t(c.r.u16() & 0x0FFF); \
    auto l = link(h);                          \
    if (!l || l->kind != Link::Kind::Le) return fail(c, err::kUnknownConnection);

void Controller::cmdLeConnectionUpdate(Cmd& c) {
    VC_LE_OR_FAIL(l, h)
    uint16_t minI = c.r.u16(), maxI = c.r.u16(), lat = c.r.u16(), to = c.r.u16();
    uint16_t minCe = c.r.u16(), maxCe = c.r.u16();
    if (!leConnectionParamsValid(minI, maxI, lat, to) || minCe > maxCe)
        return fail(c, err::kInvalidParameters);
    statusOk(c);
    // The new values apply at once while the event follows later and reads them from the link, so
    // two updates in quick succession both report the second one's values.
    l->connInterval = maxI;
    l->latency = lat;
    l->timeout = to;
    air_.schedule(air_.scaled(5, 1), [l] {
        if (!l->alive) return;
        for (auto& e : l->end)
            e.c->emitLe(
                ev::kLeConnectionUpdateComplete,
                Writer().u8(0).u16(e.handle).u16(l->connInterval).u16(l->latency).u16(l->timeout).take());
    });
}

void Controller::cmdLeReadRemoteFeatures(Cmd& c) {
    VC_LE_OR_FAIL(l, h)
    statusOk(c);
    // The peer's features are read straight from its configuration, so the result follows the
    // status immediately, and only the asking host gets an event.
    emitLe(ev::kLeReadRemoteFeaturesComplete,
           Writer().u8(0).u16(h).raw(l->peer(this).c->cfg_.leFeatures).take());
}

// ---------------------------------------------------------------- encryption

void Controller::cmdLeStartEncryption(Cmd& c) {
    VC_LE_OR_FAIL(l, h)
    auto rand = c.r.arr<8>();
    uint16_t ediv = c.r.u16();
    Key ltk = c.r.arr<16>();
    // Only the central may start encryption, and only one key request may be open on a link.
    if (l->me(this).role != 0 || l->ltkPending) return fail(c, err::kCommandDisallowed);
    statusOk(c);
    l->ltkPending = true;
    // The central's key is kept here until the peripheral's host answers, when the two are
    // compared.
    l->startLtk = ltk;
    LinkEnd& peer = l->peer(this);
    // The random number and diversifier are passed on unchanged, in the same octet order, for the
    // peripheral's host to find its key by.
    peer.c->emitLe(ev::kLeLongTermKeyRequest, Writer().u16(peer.handle).raw(rand).u16(ediv).take());
}

void Controller::cmdLeLongTermKeyRequestReply(Cmd& c) {
    VC_LE_OR_FAIL(l, h)
    Key ltk = c.r.arr<16>();
    // Only the peripheral may answer, and only while a request is open.
    if (!l->ltkPending || l->me(this).role != 1) return fail(c, err::kCommandDisallowed);
    complete(c, Writer().u16(h).take());
    l->ltkPending = false;
    if (ltk != l->startLtk) {
        // Different keys on the two sides: the first encrypted packet fails its MIC check.
        disconnectLink(l, err::kMicFailure, err::kMicFailure, true);
        return;
    }
    // On a link that is already encrypted a new key is a refresh and has its own event; the first
    // time, both hosts get Encryption Change instead. The old state must be read before it is
    // overwritten.
    bool refresh = l->encryption != 0;
    l->encryption = 1;
    for (auto& e : l->end) {
        if (refresh)
            e.c->emit(ev::kEncryptionKeyRefreshComplete, Writer().u8(0).u16(e.handle).take());
        else
            e.c->emit(ev::kEncryptionChange, Writer().u8(0).u16(e.handle).u8(1).take());
    }
}

void Controller::cmdLeLongTermKeyRequestNegativeReply(Cmd& c) {
    VC_LE_OR_FAIL(l, h)
    if (!l->ltkPending || l->me(this).role != 1) return fail(c, err::kCommandDisallowed);
    complete(c, Writer().u16(h).take());
    l->ltkPending = false;
    // Refusing a new key on an encrypted link ends the connection. On an unencrypted link the
    // connection stays up, and only the central's host is told that encryption failed.
    if (l->encryption) {
        disconnectLink(l, err::kPinOrKeyMissing, err::kPinOrKeyMissing, true);
        return;
    }
    LinkEnd& central = l->peer(this);
    central.c->emit(ev::kEncryptionChange,
                    Writer().u8(err::kPinOrKeyMissing).u16(central.handle).u8(0).take());
}

// ---------------------------------------------------------------- data length and PHY

void Controller::cmdLeSetDataLength(Cmd& c) {
    VC_LE_OR_FAIL(l, h)
    uint16_t octets = c.r.u16(), time = c.r.u16();
    // The ranges are 27 to 251 octets and 328 to 17040 µs; 328 is the LE 1M time of a 27-octet
    // payload, (27 + 14) × 8.
    if (octets < 0x001B || octets > 0x00FB || time < 0x0148 || time > 0x4290)
        return fail(c, err::kInvalidParameters);
    complete(c, Writer().u16(h).take());
    LinkEnd& me = l->me(this);
    // Values beyond this controller's limits are accepted and lowered: 251 octets with 17040 µs
    // becomes 251 with 2120.
    uint16_t newOctets = std::min(octets, kMaxOctets), newTime = std::min(time, kMaxTime);
    // No event is sent when the result is what the link already uses.
    if (newOctets == me.txOctets && newTime == me.txTime) return;
    me.txOctets = newOctets;
    me.txTime = newTime;
    for (int k = 0; k < 2; ++k) {
        LinkEnd& e = l->end[k];
        LinkEnd& o = l->end[1 - k];
        e.c->emitLe(
            ev::kLeDataLengthChange,
            Writer().u16(e.handle).u16(e.txOctets).u16(e.txTime).u16(o.txOctets).u16(o.txTime).take());
    }
}

void Controller::cmdLeReadSuggestedDefaultDataLength(Cmd& c) {
    complete(c, Writer().u16(suggestedTxOctets_).u16(suggestedTxTime_).take());
}

void Controller::cmdLeWriteSuggestedDefaultDataLength(Cmd& c) {
    uint16_t octets = c.r.u16(), time = c.r.u16();
    if (octets < 0x001B || octets > 0x00FB || time < 0x0148 || time > 0x4290)
        return fail(c, err::kInvalidParameters);
    // Stored as given and lowered only when a link is set up, so reading it back returns what the
    // host wrote. Existing links are not affected.
    suggestedTxOctets_ = octets;
    suggestedTxTime_ = time;
    complete(c, {});
}

void Controller::cmdLeReadMaximumDataLength(Cmd& c) {
    complete(c, Writer().u16(kMaxOctets).u16(kMaxTime).u16(kMaxOctets).u16(kMaxTime).take());
}

void Controller::cmdLeReadPhy(Cmd& c) {
    // Each end stores only the PHY it transmits on; what it receives on is the other end's txPhy.
    VC_LE_OR_FAIL(l, h)
    complete(c, Writer().u16(h).u8(l->me(this).txPhy).u8(l->peer(this).txPhy).take());
}

void Controller::cmdLeSetDefaultPhy(Cmd& c) {
    uint8_t all = c.r.u8(), tx = c.r.u8(), rx = c.r.u8();
    // Bits 0 and 1 of `all` waive the transmit and receive preference. Without the waiver the mask
    // must name at least one PHY, and bits outside the three known ones are refused.
    if ((all & ~3) || (tx & ~7) || (rx & ~7) || (!(all & 1) && !tx) || (!(all & 2) && !rx))
        return fail(c, err::kInvalidParameters);
    uint8_t sup = supportedPhys(cfg_);
    // One unsupported PHY in a mask is enough to fail, while LE Set PHY fails only if none is
    // supported: with LE 1M and 2M available, a tx of 6 fails here and passes there.
    if ((!(all & 1) && (tx & ~sup)) || (!(all & 2) && (rx & ~sup))) return fail(c, err::kUnsupportedFeature);
    defaultAllPhys_ = all;
    defaultTxPhys_ = tx;
    defaultRxPhys_ = rx;
    complete(c, {});
}

void Controller::cmdLeSetPhy(Cmd& c) {
    VC_LE_OR_FAIL(l, h)
    uint8_t all = c.r.u8(), tx = c.r.u8(), rx = c.r.u8();
    uint16_t options = c.r.u16();
    if ((all & ~3) || (tx & ~7) || (rx & ~7) || (!(all & 1) && !tx) || (!(all & 2) && !rx) || options > 2)
        return fail(c, err::kInvalidParameters);
    uint8_t sup = supportedPhys(cfg_);
    if ((!(all & 1) && !(tx & sup)) || (!(all & 2) && !(rx & sup))) return fail(c, err::kUnsupportedFeature);
    statusOk(c);
    LinkEnd& me = l->me(this);
    LinkEnd& peer = l->peer(this);
    Controller* pc = peer.c;
    uint8_t common = sup & supportedPhys(pc->cfg_);
    // No preference is widened to all three PHYs, so it limits nothing when masks are combined.
    auto prefer = [](uint8_t allBit, uint8_t set) -> uint8_t { return allBit ? 7 : set; };
    // Takes the best PHY both controllers support, LE 2M before 1M before Coded. Masks and PHY
    // numbers differ for Coded: mask bit 4 becomes number 3. An empty mask gives 0, which leaves
    // the current PHY in place.
    auto pick = [&](uint8_t mask) -> uint8_t {
        mask &= common;
        if (mask & 2) return 2;
        if (mask & 1) return 1;
        if (mask & 4) return 3;
        return 0;
    };
    // Our transmit wish is matched with the peer host's default for receiving, and the other way
    // round below. A tx of 3 against a receive default of 1 leaves mask 1, so LE 1M.
    uint8_t myTx = pick(prefer(all & 1, tx) & prefer(pc->defaultAllPhys_ & 2, pc->defaultRxPhys_));
    uint8_t myRx = pick(prefer(all & 2, rx) & prefer(pc->defaultAllPhys_ & 1, pc->defaultTxPhys_));
    bool changed = false;
    if (myTx && myTx != me.txPhy) me.txPhy = myTx, changed = true;
    if (myRx && myRx != peer.txPhy) peer.txPhy = myRx, changed = true;
    // The requesting host gets its event even if nothing changed, since the status promised one;
    // the peer's host hears only of a change. The PHYs reported are those in force when the timer
    // fires.
    air_.schedule(air_.scaled(5, 1), [this, l, changed] {
        if (!l->alive) return;
        LinkEnd& me = l->me(this);
        LinkEnd& peer = l->peer(this);
        emitLe(ev::kLePhyUpdateComplete, Writer().u8(0).u16(me.handle).u8(me.txPhy).u8(peer.txPhy).take());
        if (changed)
            peer.c->emitLe(ev::kLePhyUpdateComplete,
                           Writer().u8(0).u16(peer.handle).u8(peer.txPhy).u8(me.txPhy).take());
    });
}

}  // namespace zelko::testing::vcontroller
