#pragma once

// Connections between two controllers of one air (internal to the virtual controller).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Hci.h"

namespace zelko::testing::vcontroller {

class Controller;

struct LinkEnd {
    Controller* c = nullptr;
    uint16_t handle = 0;
    uint8_t role = 0;  // 0 master / central, 1 slave / peripheral
    uint16_t policy = 0;
    uint16_t supervisionTimeout = 0x7D00;
    uint16_t flushTimeout = 0;
    uint16_t payloadTimeout = 0x0BB8;
    uint16_t txOctets = 27, txTime = 328;  // LE data length this end sends with
    uint8_t txPhy = 1;                     // LE PHY this end sends on
    uint8_t allPhys = 3, txPhys = 0, rxPhys = 0;
};

// Secure Simple Pairing or legacy pairing in progress on an ACL link; index 0/1 follows the
// link's ends.
struct Pairing {
    int initiator = 0;
    enum class Stage {
        InitiatorKey,  // Link Key Request sent to the initiator's host
        ResponderKey,  // initiator had a key; responder's host asked for its own
        InitiatorIo,   // IO Capability Request sent to the initiator's host
        ResponderIo,
        UserInput,  // confirmations, passkeys or OOB data awaited from the hosts
        InitiatorPin,
        ResponderPin,
    } stage = Stage::InitiatorKey;
    std::optional<Key> initiatorKey;
    uint8_t io[2]{}, oob[2]{}, authReq[2]{};
    enum class Want { Nothing, Confirm, Passkey, Oob } want[2]{};
    bool answered[2]{};
    bool accepted[2]{};
    uint32_t passkey[2]{};
    uint32_t numeric = 0;
    bool passkeyMode = false, oobMode = false, bothEnter = false;
    Bytes pin[2];
    Air::TimerId timer = 0;  // a host that never answers ends the pairing
};

struct Link {
    enum class Kind { Acl, Sco, Esco, Le } kind = Kind::Acl;
    LinkEnd end[2];
    bool alive = true;

    int side(const Controller* c) const { return end[0].c == c ? 0 : 1; }
    LinkEnd& me(const Controller* c) { return end[side(c)]; }
    LinkEnd& peer(const Controller* c) { return end[1 - side(c)]; }

    // BR/EDR ACL
    std::optional<Key> key;
    uint8_t keyType = 0;
    bool authenticated = false;
    uint8_t encryption = 0;  // 0 off, 1 E0 / AES-CCM on LE, 2 AES-CCM on BR/EDR
    uint8_t mode = 0;        // 0 active, 1 hold, 2 sniff
    uint16_t interval = 0;
    uint16_t packetType = 0xCC18;
    std::unique_ptr<Pairing> pairing;
    bool authPending = false;  // Authentication Requested in progress (by `authInitiator`)
    int authInitiator = 0;

    // synchronous links
    std::weak_ptr<Link> acl;
    uint8_t airMode = 0x02;
    uint8_t txInterval = 6, retransmissionWindow = 2;
    uint16_t packetLength = 30;

    // LE
    uint16_t connInterval = 0, latency = 0, timeout = 0;
    uint8_t peerAddrType[2]{};  // the address type each end's host sees for the other
    Address peerAddr[2];
    Address peerRpa[2];  // the private address each end resolved the other's identity from
    bool ltkPending = false;
    Key startLtk{};
};

struct PendingConnection {
    enum class Kind { Acl, Sync } kind = Kind::Acl;
    Controller* initiator = nullptr;
    Controller* target = nullptr;
    Address initiatorAddr, targetAddr;
    bool allowRoleSwitch = false;
    uint8_t linkType = 1;  // as in Connection Request: 0 SCO, 1 ACL, 2 eSCO
    std::shared_ptr<Link> acl;
    Bytes syncParams;  // Setup Synchronous Connection parameters after the handle
    Air::TimerId timer = 0;
    bool requested = false;
};

}  // namespace zelko::testing::vcontroller
