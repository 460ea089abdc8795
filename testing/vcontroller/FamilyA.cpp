// The chip vendor's controller family's vendor commands (on when the controller is configured
// for them): the settings (0xFCE2) and LE meta (0xFCE9) commands by their sub-opcode, the rest
// by opcode, each with its parameter length checked (Invalid HCI Command Parameters when it
// differs) and completed with the return parameters a host reads. LE meta completions echo the
// sub-opcode first; the power request draws a Command Status, and its value follows as a
// vendor event.

#include <algorithm>

#include "testing/vcontroller/Command.h"
#include "testing/vcontroller/Controller.h"

namespace zelko::testing::vcontroller {

namespace {

constexpr uint16_t kSettings = 0xFCE2;
constexpr uint16_t kLeMeta = 0xFCE9;
constexpr uint16_t kPower = 0xFC00;
constexpr uint16_t kDebug = 0xFD1C;  // core dump, memory statistics and log streaming
// The power consumption the controller reports, in its own units.
constexpr uint32_t kPowerValue = 3000;
// The vendor power table (81) and its size.
constexpr uint8_t kVendorPowerTable = 81;
constexpr size_t kVendorPowerTableSize = 64;

// Lengths: exact, or (min, max) for commands carrying a block of the host's.
struct Len {
    uint8_t key;
    int min;
    int max;
};
const Len kSettingsLen[] = {
    {0x05, 4, 4},   {0x0B, 5, 5},   {0x0A, 4, 4},   {0x09, 12, 12}, {0x0F, 5, 5},   {0x10, 5, 5},
    {0x19, 8, 8},   {0x14, 6, 6},   {0x00, 8, 8},   {0x01, 12, 12}, {0x07, 12, 12}, {0x0D, 5, 5},
    {0x12, 7, 7},   {0x15, 10, 10}, {0x1B, 8, 8},   {0x13, 7, 7},   {0x0E, 5, 5},   {0x1E, 8, 8},
    {0x04, 8, 8},   {0x1F, 12, 12}, {0x21, 14, 14}, {0x22, 12, 12}, {0x23, 4, 4},   {0x25, 5, 5},
    {0x1C, 5, 5},   {0x26, 6, 6},   {0x08, 16, 16}, {0x20, 8, 8},   {0x27, 5, 5},
};
const Len kLeMetaLen[] = {
    {0x01, 5, 5},   {0x02, 24, 24}, {0x03, 8, 8},   {0x04, 1, 1},   {0x1C, 1, 1},   {0x1D, 44, 44},
    {0x1F, 22, 43}, {0x20, 1, 1},   {0x32, 54, 54}, {0x33, 54, 54}, {0x30, 5, 5},   {0x0B, 5, 255},
    {0x1E, 1, 1},   {0x34, 20, 20},
};
struct OpLen {
    uint16_t opcode;
    int min;
    int max;
};
const OpLen kOpLen[] = {
    {0xFD82, 8, 8},   {0xFD5C, 2, 2},   {0xFC57, 3, 3},   {kPower, 2, 2},   {0xFD7F, 5, 5},  {0xFC7E, 3, 3},
    {0xFD02, 5, 5},   {0xFC1C, 5, 5},   {0xFC61, 0, 255}, {0xFC48, 2, 2},   {0xFD89, 1, 1},  {0xFC6D, 0, 4},
    {0xFC83, 7, 7},   {0xFD0E, 0, 255}, {0xFD0D, 0, 255}, {0xFD0C, 4, 255}, {0xFDDD, 4, 4},  {0xFC27, 12, 12},
    {0xFD81, 1, 1},   {0xFDD1, 49, 49}, {0xFDDE, 0, 255}, {0xFD73, 4, 4},   {0xFD9B, 2, 2},  {0xFD8A, 3, 3},
    {0xFD1B, 1, 1},   {0xFD48, 7, 7},   {0xFD49, 1, 1},   {0xFD4A, 8, 8},   {0xFD4B, 33, 33}, {0xFD4C, 33, 33},
    {0xFD4D, 7, 7},   {0xFD4E, 8, 8},   {0xFD47, 3, 3},   {0xFDB3, 6, 6},   {0xFDC1, 3, 3},  {0xFDB9, 20, 20},
    {0xFDEB, 3, 3},   {0xFDAF, 1, 1},
};

bool within(size_t n, int min, int max) {
    return n >= size_t(min) && n <= size_t(max);
}

template <typename T, size_t N>
const T* find(const T (&table)[N], uint8_t key) {
    for (const T& e : table)
        if (e.key == key) return &e;
    return nullptr;
}

// Whether the controller knows the command; *fits: whether its parameters have their length.
bool known(uint16_t op, const Bytes& p, bool* fits) {
    *fits = false;
    if (op == kSettings || op == kLeMeta) {
        if (p.empty()) return true;
        if (op == kLeMeta) {
            switch (p[0]) {  // sub-opcodes with several forms
                case 0x05:
                    *fits = p.size() == 9 || p.size() == 14;
                    return true;
                case 0x07:
                    *fits = p.size() == 9 || p.size() == 10 || p.size() == 12 || p.size() == 26;
                    return true;
                case 0x35:
                    *fits = p.size() >= 2 && p.size() == (p[1] == 0x02 ? 2u : 9u) && p[1] <= 2;
                    return true;
                default:
                    break;
            }
        }
        const Len* l = op == kSettings ? find(kSettingsLen, p[0]) : find(kLeMetaLen, p[0]);
        if (!l) return true;  // an unknown sub-opcode is refused as such
        *fits = within(p.size(), l->min, l->max);
        return true;
    }
    if (op == kDebug) {
        if (p.empty()) return true;
        *fits = (p[0] == 0xF1 && p.size() == 1) || (p[0] == 0x50 && p.size() == 7) ||
                (p[0] == 0x51 && p.size() == (p.size() >= 2 && p[1] == 0x01 ? 12u : 2u));
        return true;
    }
    if (op == 0xFD21) {  // antenna diversity: the enable byte says how much follows
        *fits = !p.empty() && p.size() == (p[0] ? 15u : 3u);
        return true;
    }
    for (const OpLen& o : kOpLen)
        if (o.opcode == op) {
            *fits = within(p.size(), o.min, o.max);
            return true;
        }
    return false;
}

}  // namespace

bool Controller::familyACommand(uint16_t op, const Bytes& p) {
    bool fits = false;
    if (!known(op, p, &fits)) return false;
    if (!fits) {
        reply(op, op == kPower, err::kInvalidParameters, op == kLeMeta && !p.empty() ? Bytes{p[0]} : Bytes{});
        return true;
    }
    vendorCommands_[op] = p;
    if (op >= 0xFD48 && op <= 0xFD4E) {
        // The advertising instances are the maker's, with their parameters, on opcodes of this
        // family's own: created, removed, parameters, data, scan response, enable, address.
        static const uint16_t kMakers[] = {0xFD3A, 0xFD3B, 0xFD3C, 0xFD3D, 0xFD3E, 0xFD3F, 0xFD41};
        uint8_t status = 0;
        (void)vendorAdvCommand(kMakers[op - 0xFD48], p, &status);
        // A created instance answers with its id, whatever the status.
        reply(op, false, status, op == 0xFD48 ? Bytes{p[0]} : Bytes{});
        return true;
    }
    Bytes ret;
    if (op == kLeMeta) ret.push_back(p[0]);  // the echo
    switch (op) {
        case kPower:
            reply(op, true, 0, {});
            emit(0xFF, Writer().u8(0xF0).u16(0x0300).u32(kPowerValue).take());
            return true;
        case kSettings:
            if (p[0] == 0x05 || p[0] == 0x0A) ret = {1};
            if (p[0] == 0x0D) ret = Writer().u16(10).u16(20).u16(30).u16(40).take();
            if (p[0] == 0x15 || p[0] == 0x13) ret = {p[0], 0x02, 0x01, 0x02};
            break;
        case kLeMeta:
            if (p[0] == 0x1C) ret.push_back(1);  // zone monitor capability
            if (p[0] >= 0x02 && p[0] <= 0x04) {
                reply(op, false, vendorIrk(p), std::move(ret));
                return true;
            }
            break;
        case 0xFC48:  // raw RSSI: the handle, then the RSSI
            ret = Writer().u8(p[0]).u8(p[1]).u8(uint8_t(cfg_.rssi)).take();
            break;
        case 0xFD1B:  // a calibration table
            if (p[0] == kVendorPowerTable) {
                // Quarter-dBm entries 10.00 to 11.75 (40 + i % 8), as many as the host's
                // state dump reads the transmit-power targets from.
                ret.push_back(0x81);
                for (size_t i = 1; i < kVendorPowerTableSize; ++i) ret.push_back(uint8_t(40 + i % 8));
            } else {
                ret = {0x81, 0x04, 0x01, 0x02, 0x03, 0x04};
            }
            break;
        case 0xFD21:  // antenna diversity: the settings taken
            ret = {p[0], 0x00};
            break;
        default:
            break;
    }
    reply(op, false, 0, std::move(ret));
    return true;
}

// The IRK offload: 0x02 adds (the IRK least significant octet first, as HCI carries keys, then
// the address type and the address), 0x03 removes (type, address), 0x04 clears. The chip
// resolves advertisers through these entries on its own, for scanning, the white list and
// connections alike.
uint8_t Controller::vendorIrk(const Bytes& p) {
    auto same = [&](uint8_t type, const Address& a) {
        return [=](const ResolvingEntry& e) { return e.vendor && e.type == type && e.identity == a; };
    };
    if (p[0] == 0x04) {
        std::erase_if(resolvingList_, [](const ResolvingEntry& e) { return e.vendor; });
        return 0;
    }
    const size_t at = p[0] == 0x02 ? 17 : 1;
    const uint8_t type = p[at];
    const Address a = Address::fromWire(p.data() + at + 1);
    if (type > 1) return err::kInvalidParameters;
    std::erase_if(resolvingList_, same(type, a));
    if (p[0] == 0x03) return 0;
    if (resolvingList_.size() >= cfg_.resolvingListSize) return err::kMemoryCapacityExceeded;
    ResolvingEntry e;
    e.type = type;
    e.identity = a;
    e.vendor = true;
    std::copy(p.begin() + 1, p.begin() + 17, e.peerIrk.begin());
    resolvingList_.push_back(e);
    return 0;
}

void Controller::setFamilyA(bool on) {
    std::lock_guard lock(air_.mutex());
    cfg_.familyA = on;
}

void Controller::vendorEventA(const Bytes& params) {
    std::lock_guard lock(air_.mutex());
    emit(0xFF, params);
}

}  // namespace zelko::testing::vcontroller
