// The maker's controller family's vendor commands (on when the controller is configured for
// them): each opcode has its parameter length checked (Invalid HCI Command Parameters when it
// differs) and is completed with the return parameters a host reads; the last parameters of
// every opcode are kept for tests to query.

#include <cstring>

#include "testing/vcontroller/Controller.h"
#include "testing/vcontroller/Command.h"

namespace zelko::testing::vcontroller {

namespace {

// Parameter lengths; -1: depends on the first byte (checked below).
struct VendorSpec {
    uint16_t opcode;
    int length;
};
const VendorSpec kVendor[] = {
    {0xFDAD, 1},  {0xFEFD, 3},  {0xFD46, 1},  {0xFFA6, 3},  {0xFD7D, 5},  {0xFD68, 3},  {0xFD31, 1},
    {0xFDD8, 9},  {0xFD57, 1},  {0xFD43, 10}, {0xFD45, 8},  {0xFD44, 0},  {0xFDBD, 16}, {0xFEFF, -1},
    {0xFEFA, 0},  {0xFDE6, -1}, {0xFDE1, 8},  {0xFDE0, 52}, {0xFDBB, 51}, {0xFDD9, 8},  {0xFDD6, 55},
    {0xFDD7, 57}, {0xFDB2, 8},  {0xFDBE, 4},  {0xFEFE, 19}, {0xFDA0, 2},  {0xFE29, 3},  {0xFF9D, 1},
    {0xFE11, 7},  {0xFE10, 6},  {0xFDFC, 2},  {0xFF0E, 12}, {0xFD94, 2},  {0xFD25, 0},  {0xFEFC, 5},
    {0xFD3A, 7},  {0xFD3B, 1},  {0xFD3C, 8},  {0xFD3D, 33}, {0xFD3E, 33}, {0xFD3F, 7},  {0xFD41, 8},
    {0xFDC0, 6},  {0xFF68, 2},  {0xFF67, 6},  {0xFF6C, 0},  {0xFFE6, 0},  {0xFFE8, 0},  {0xFDA4, 0},
    {0xFDA5, 0},  {0xFD28, 6},  {0xFD6C, 2},  {0xFFF0, 3},  {0xFF94, 9},  {0xFF95, 9},  {0xFD7A, 33},
    {0xFF96, 40}, {0xFF97, 12}, {0xFFF2, 4},
};

bool lengthFits(uint16_t op, int length, const Bytes& p) {
    if (length >= 0) return p.size() == size_t(length);
    if (p.empty()) return false;
    if (op == 0xFEFF) return p[0] == 0x00 ? p.size() == 23 : p[0] == 0x01 && p.size() == 7;
    // 0xFDE6: the clear form, or a 2- or 16-byte UUID.
    if (p[0] == 0x02) return p.size() == 14;
    if (p.size() < 2) return false;
    return p.size() == (p[1] == 1 ? 14u : 28u);
}

}  // namespace

bool Controller::familyBCommand(uint16_t op, const Bytes& p) {
    const VendorSpec* spec = nullptr;
    for (const VendorSpec& s : kVendor)
        if (s.opcode == op) spec = &s;
    if (!spec) return false;
    if (!lengthFits(op, spec->length, p)) {
        reply(op, false, err::kInvalidParameters, {});
        return true;
    }
    vendorCommands_[op] = p;
    Bytes ret;
    uint8_t advStatus = 0;
    if (vendorAdvCommand(op, p, &advStatus)) {
        // A created instance answers with its handle, whatever the status.
        reply(op, false, advStatus, op == 0xFD3A ? Bytes{p[0]} : Bytes{});
        return true;
    }
    switch (op) {
        case 0xFDE1:  // zone monitor capability
            ret = {1};
            break;
        case 0xFDFC:  // raw RSSI: the handle, then the RSSI in the upper 12 bits
            ret = Writer().u8(p[0]).u8(p[1]).u16(uint16_t(uint16_t(int16_t(cfg_.rssi)) << 4)).take();
            break;
        case 0xFD25:  // a calibration table
            ret = {0x81, 0x04, 0x01, 0x02, 0x03, 0x04};
            break;
        case 0xFFE6: {  // detailed profile statistics: 14 counters, the sleep time among them
            Writer w;
            for (uint32_t i = 0; i < 14; ++i) w.u32(i == 3 ? 1000 : i + 1);
            ret = w.take();
            break;
        }
        case 0xFDA4:  // transport-switch statistics
            ret = Writer().u32(4).u32(3).u32(1).u32(0).take();
            break;
        default:
            break;
    }
    reply(op, false, 0, std::move(ret));
    return true;
}

// ---- advertising instances: each advertises on the air on its own random address, beside
// the Core's advertising set; the host names an instance by the id it created it with.

bool Controller::vendorAdvCommand(uint16_t op, const Bytes& p, uint8_t* status) {
    if (op < 0xFD3A || op > 0xFD41 || op == 0xFD40) return false;
    const uint8_t h = p[0];
    auto it = vendorAdv_.find(h);
    *status = 0;
    if (op == 0xFD3A) {
        if (it != vendorAdv_.end()) {
            *status = err::kCommandDisallowed;
            return true;
        }
        VendorAdv& v = vendorAdv_[h];
        v.addr = Address::fromWire(p.data() + 1);
        return true;
    }
    if (it == vendorAdv_.end()) {
        *status = err::kUnknownAdvertisingIdentifier;
        return true;
    }
    VendorAdv& v = it->second;
    switch (op) {
        case 0xFD3B:  // remove
            stopVendorAdv(h);
            vendorAdv_.erase(it);
            break;
        case 0xFD3C: {  // parameters: intervals, type, channel map, filter policy
            Reader r(p.data() + 1, p.size() - 1);
            AdvParams q;
            q.minInterval = r.u16();
            q.maxInterval = r.u16();
            q.type = r.u8();
            q.ownType = 1;
            q.channels = r.u8();
            q.filter = r.u8();
            // Directed types need a peer address this command does not carry.
            if (v.enabled) {
                *status = err::kCommandDisallowed;
            } else if ((q.type != 0 && q.type != 2 && q.type != 3) || (q.channels & 7) == 0 || (q.channels & ~7) ||
                       q.filter > 3 || q.minInterval < 0x0020 || q.maxInterval > 0x4000 ||
                       q.minInterval > q.maxInterval) {
                *status = err::kInvalidParameters;
            } else {
                v.p = q;
            }
            break;
        }
        case 0xFD3D:  // data
        case 0xFD3E:  // scan response
            if (p[1] > 31) {
                *status = err::kInvalidParameters;
            } else if (op == 0xFD3D) {
                v.dataLen = p[1];
                std::memcpy(v.data.data(), p.data() + 2, 31);
            } else {
                v.scanLen = p[1];
                std::memcpy(v.scan.data(), p.data() + 2, 31);
            }
            break;
        case 0xFD3F:  // enable
            if (p[1] > 1) {
                *status = err::kInvalidParameters;
            } else if (p[1] == 0) {
                stopVendorAdv(h);
            } else if (!v.enabled) {
                v.enabled = true;
                v.timer = air_.schedule(air_.scaled(1, 1), [this, h] { vendorAdvTick(h); });
            }
            break;
        case 0xFD41:  // random address: type, then the address
            if (v.enabled) {
                *status = err::kCommandDisallowed;
            } else {
                v.addr = Address::fromWire(p.data() + 2);
            }
            break;
        default:
            break;
    }
    return true;
}

void Controller::vendorAdvTick(uint8_t h) {
    auto it = vendorAdv_.find(h);
    if (it == vendorAdv_.end() || !it->second.enabled) return;
    it->second.timer = 0;
    for (Controller* c : air_.controllers()) {
        if (c == this || !c->port_) continue;
        it = vendorAdv_.find(h);
        if (it == vendorAdv_.end() || !it->second.enabled) return;  // a connection ended it
        const VendorAdv& v = it->second;
        const AdvSet set{&v.p, 1, v.addr, v.data.data(), v.dataLen, v.scan.data(), v.scanLen, h};
        if (c->initiating_) c->tryLeConnect(*this, set);
        it = vendorAdv_.find(h);
        if (it == vendorAdv_.end() || !it->second.enabled) return;
        if (c->scanning_) c->receiveAdvertisement(*this, set);
    }
    it = vendorAdv_.find(h);
    if (it == vendorAdv_.end() || !it->second.enabled) return;
    it->second.timer = air_.schedule(air_.scaled(it->second.p.minInterval * 0.625, 5), [this, h] { vendorAdvTick(h); });
}

void Controller::stopVendorAdv(uint8_t h) {
    auto it = vendorAdv_.find(h);
    if (it == vendorAdv_.end()) return;
    it->second.enabled = false;
    air_.cancel(it->second.timer);
    it->second.timer = 0;
}

void Controller::resetVendorAdv() {
    for (auto& [h, v] : vendorAdv_) air_.cancel(v.timer);
    vendorAdv_.clear();
}

void Controller::setFamilyB(bool on) {
    std::lock_guard lock(air_.mutex());
    cfg_.familyB = on;
}

std::optional<Bytes> Controller::vendorCommand(uint16_t opcode) const {
    std::lock_guard lock(air_.mutex());
    auto it = vendorCommands_.find(opcode);
    if (it == vendorCommands_.end()) return std::nullopt;
    return it->second;
}

std::optional<Bytes> Controller::sentCommand(uint16_t opcode) const {
    std::lock_guard lock(air_.mutex());
    auto it = sentCommands_.find(opcode);
    if (it == sentCommands_.end()) return std::nullopt;
    return it->second;
}

void Controller::vendorEvent(uint16_t id, const Bytes& payload) {
    std::lock_guard lock(air_.mutex());
    emit(0xFF, Writer().u16(id).raw(payload).take());
}

}  // namespace zelko::testing::vcontroller
