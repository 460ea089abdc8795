#pragma once

// LE GAP over the HCI layer and the test transport: the controller is played by the test,
// which reads the commands LE GAP sent and feeds back events as the receive path would.

#include <string>
#include <vector>

#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "testing/stack/hci_fixture.h"

namespace letest {

using hcitest::Bytes;

// What LE GAP's callback tables heard, one line each:
//   "complete TT:AABBCCDDEEFF rec|none STATUS", "ready HANDLE STATUS", "disc HANDLE REASON",
//   "cancelled STATUS", "params HANDLE INTERVAL LATENCY TIMEOUT CE".
extern std::vector<std::string> heard;
extern const LE_GAP_CALLBACKS kRecorder;
std::string addressText(const OI_UINT8* address7);

class LeFixture : public hcitest::HciFixture {
  public:
    void SetUp() override;
    void TearDown() override;

    void ackCommands();
    // The controller's answers, each leaving room for many commands in flight.
    void commandComplete(OI_UINT16 opcode, OI_UINT8 status, const Bytes& ret = {});
    void commandStatus(OI_UINT16 opcode, OI_UINT8 status);
    void event(const Bytes& b);
    void meta(const Bytes& params);  // an LE Meta event: subevent code and its parameters
    // LE Connection Complete of a peer (address most significant byte first).
    void connectionComplete(OI_UINT8 status, OI_UINT16 handle, OI_UINT8 role, const OI_UINT8 peer7[7],
                            OI_UINT16 interval = 24, OI_UINT16 latency = 0, OI_UINT16 timeout = 72);
    void versionComplete(OI_UINT16 handle, OI_UINT8 lmpVersion, OI_UINT8 status = 0);
    void featuresComplete(OI_UINT16 handle, const Bytes& features, OI_UINT8 status = 0);
    void phyComplete(OI_UINT16 handle, OI_UINT8 status, OI_UINT8 tx = 2, OI_UINT8 rx = 2);
    void disconnectionComplete(OI_UINT16 handle, OI_UINT8 reason);
    // LE Data Length Change: the link's new transmit and receive lengths.
    void lengthChange(OI_UINT16 handle, OI_UINT16 tx, OI_UINT16 txTime, OI_UINT16 rx, OI_UINT16 rxTime);
    void updateComplete(OI_UINT16 handle, OI_UINT8 status, OI_UINT16 interval, OI_UINT16 latency, OI_UINT16 timeout);

    // The parameters of the last command with that opcode (empty when none went out).
    Bytes lastCommand(OI_UINT16 opcode) const;
    size_t countCommands(OI_UINT16 opcode) const;
    OI_HCI_CONNECTION* link(OI_UINT16 handle) const;
    // A link up to its version step: slave links start it at once, masters after their
    // (refused) encryption.
    OI_HCI_CONNECTION* slaveLink(OI_UINT16 handle, const OI_UINT8 peer7[7]);
    size_t count(const std::string& prefix) const;

    static constexpr OI_UINT8 kPeer[7] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    static constexpr OI_UINT8 kPeer2[7] = {1, 0xC1, 0x22, 0x33, 0x44, 0x55, 0x77};
};

}  // namespace letest
