#pragma once

// ATT between two stacks over the virtual air: our stack runs the ATT bearer and server with
// a GATT database built here; the peer is a raw ATT peer that sends the PDUs a test names and
// records every ATT PDU it receives. Peer verbs (besides those of TwoStackFixture):
//   att HEX [HEX ...]   send each PDU on CID 4 of the LE link, back to back -> "status S ..."
// Peer events: "att HEX" for each received ATT PDU.

#include <functional>
#include <string>
#include <vector>

#include "stack/le/le_att.h"
#include "stack/le/le_att_server.h"
#include "stack/le/le_gatt_db.h"
#include "testing/stack/two_stack_fixture.h"

namespace atttest {

using l2captest::Bytes;

// What the daemon side of our stack heard, one line each: "timeout ID", "indicated",
// "ready none|session", "execute ID FLAGS", "mtu M", "notify HANDLE HEX", "empty".
extern std::vector<std::string> heard;

// A characteristic value kept by the test: read and written at once, or left pending.
struct Value {
    Bytes bytes;
    bool pendingReads = false;
    bool pendingWrites = false;
    OI_UINT8 readError = 0;
};

class AttAir : public l2captest::TwoStackFixture {
  public:
    AttAir() { withLe = true; }
    void SetUp() override;
    void TearDown() override;

    OI_STATUS locked(const std::function<OI_STATUS()>& f);
    // A link with the peer: we are the central (ourRole 0) or the peripheral (1); both ready.
    OI_HCI_CONNECTION* connect(OI_UINT8 ourRole);
    // Sends one PDU from the peer and waits for its answer (the next ATT PDU the peer receives).
    std::string ask(const std::string& pdu, int realMs = 5000);
    // The next ATT PDU the peer receives, or "" after the wait.
    std::string nextAtPeer(int realMs = 5000);

    // The database: a primary 16-bit service 0x180F (handles 1..), a characteristic 0x2A19
    // (read, write, notify, indicate) with a CCC descriptor, a characteristic with a 128-bit
    // UUID, then a secondary service.
    LE_GATT_ATTRIBUTE service{}, decl1{}, value1{}, ccc{}, decl2{}, value2{}, service2{};
    Value store1, store2;
    OI_HCI_CONNECTION* link = nullptr;
    // Our server session on the link (stack lock held).
    LE_ATT_SERVER_SESSION* session();
};

// Pending transactions of the test's read and write functions: id and completion.
struct Pending {
    OI_UINT32 id;
    LE_GATT_READ_COMPLETE read;
    LE_GATT_WRITE_COMPLETE write;
    LE_GATT_EXECUTE_COMPLETE execute;
};
extern std::vector<Pending> pending;
// The daemon's execute: the prepared writes applied in order onto the value.
void applyPrepared(Value& v);

}  // namespace atttest
