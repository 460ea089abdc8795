#pragma once

// The HCI layer brought up through its own initialisation over a real transport: the stack
// lock is real, receive threads deliver under it, and the test thread runs the dispatcher
// under it too. The clock is the injected one of HciFixture: time moves only when a test says.

#include <functional>
#include <string>
#include <vector>

#include "stack/hci/hci_init.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/transport/transport.h"
#include "testing/stack/hci_fixture.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace hcitest {

class TransportFixture : public HciFixture {
  public:
    void SetUp() override;
    void TearDown() override;

    // Runs the dispatcher under the stack lock until `done` holds (checked under the lock) or
    // `realMs` of real time passed.
    bool pumpUntil(const std::function<bool()>& done, int realMs = 5000);
    // Moves the injected clock on by stepMs until `done` holds, giving the receive thread time
    // after each step (bytes may still be on their way when time moves).
    bool advanceUntil(OI_UINT64 stepMs, const std::function<bool()>& done, int steps = 30);
    // Moves the injected clock on (under the lock) in steps of one tick.
    void advance(OI_UINT64 ms);
    // As the plain fixture's, for callers that hold the stack lock: the receive thread runs the
    // stack too, so a case that moves the clock or runs the dispatcher without it fails.
    void advanceMs(OI_UINT64 ms);
    void runDispatcher();
    // Binds BT_HCI_TRANSPORT and starts the transport until its start-up wait is over.
    void startTransport(const std::string& selection);
    // The initialisation chain to its end; the final state.
    OI_UINT8 runInitChain();
    void stopTransport();
    // The kernel HCI service's node: ten pipes, the controller behind a Unix socket.
    void writeDeviceTree(const std::string& virtualController, int itemSize = 1028);

    // The opcodes of the commands the controller received, from `from` on.
    std::vector<OI_UINT16> receivedOpcodes(size_t from = 0) const;

    zelko::testing::vcontroller::Air air;
    zelko::testing::vcontroller::Controller* controller = nullptr;
    bool transportUp = false;
};

// The opcodes of a whole initialisation against the default controller (dual mode, LE 2M PHY).
extern const std::vector<OI_UINT16> kInitOpcodes;
extern const std::vector<OI_UINT16> kResetOpcodes;

}  // namespace hcitest
