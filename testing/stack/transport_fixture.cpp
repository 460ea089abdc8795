/*
 * Brings the HCI layer up over a real transport against a virtual controller and drives it from
 * the test thread. Receive threads and the test share the stack through the stack lock, so the
 * helpers here take it for short stretches and let it go while they wait. Real time only bounds
 * the waiting; the stack's own timers move when advance or advanceMs is called. A case calls
 * startTransport before runInitChain, and TearDown stops the transport if it is still up.
 */
#include "testing/stack/transport_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/objects/Value.h"
#include "platform/plist/PropertyList.h"
#include "stack/hci/hci_cmd.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/stackwrapper.h"

namespace hcitest {

// The upper six bits of an opcode are the command group and the lower ten the command: 0x2003 is
// group 8, the LE commands, command 3.
const std::vector<OI_UINT16> kInitOpcodes = {0x0C03, 0x1001, 0x1002, 0x1009, 0x1003, 0x1004, 0x2003,
                                             0x0C01, 0x2001, 0x0C56, 0x0C6D, 0x2002, 0x202F, 0x2031,
                                             0x201C, 0x200F, 0x0C33, 0x0C31, 0x1005, 0x0C5B, 0x2007};
const std::vector<OI_UINT16> kResetOpcodes = {0x0C33, 0x0C31, 0x0C01, 0x0C56, 0x0C6D};

void TransportFixture::SetUp() {
    HciFixture::SetUp();
    // The lock is made once per process and shared by the later cases, hence a static flag instead
    // of a member.
    static bool lockMade = false;
    if (!lockMade) {
        ASSERT_EQ(OI_StackWrapperToken_Init(), OI_OK);
        lockMade = true;
    }
    OI_InitFlags_Set(OI_MODULE_HCI, FALSE);
    OI_HCI_ClearEventHandlers();
    ASSERT_EQ(OI_HCIAPI_Init(nullptr), OI_OK);
    controller = &air.addController();
}

void TransportFixture::TearDown() {
    stopTransport();
    HciTransport_Bind(nullptr, nullptr);
    unsetenv("BT_HCI_TRANSPORT");
    HciFixture::TearDown();
}

bool TransportFixture::pumpUntil(const std::function<bool()>& done, int realMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    for (;;) {
        // The lock is taken anew in each round and released before the sleep; held throughout, it
        // would keep the receive threads from delivering what done is waiting for. The condition
        // is tested before the deadline, so it gets at least one look even with realMs at 0.
        OI_StackLock();
        runDispatcher();
        bool ok = done();
        OI_StackUnlock();
        if (ok) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TransportFixture::advanceMs(OI_UINT64 ms) {
    EXPECT_TRUE(OI_StackLock_HeldByCaller()) << "the clock moved without the stack lock";
    HciFixture::advanceMs(ms);
}

void TransportFixture::runDispatcher() {
    EXPECT_TRUE(OI_StackLock_HeldByCaller()) << "the dispatcher ran without the stack lock";
    HciFixture::runDispatcher();
}

void TransportFixture::advance(OI_UINT64 ms) {
    OI_StackLock();
    advanceMs(ms);
    OI_StackUnlock();
}

bool TransportFixture::advanceUntil(OI_UINT64 stepMs, const std::function<bool()>& done, int steps) {
    // With the default of 30 steps there are up to 31 waits of 100 ms, about 3.1 seconds of real
    // time, before it gives up.
    for (int i = 0; i < steps; ++i) {
        if (pumpUntil(done, 100)) return true;
        advance(stepMs);
    }
    return pumpUntil(done, 100);
}

void TransportFixture::startTransport(const std::string& selection) {
    setenv("BT_HCI_TRANSPORT", selection.c_str(), 1);
    OI_StackLock();
    OI_STATUS s = OI_HCIIfc_Init();
    OI_StackUnlock();
    ASSERT_TRUE(s == OI_STATUS_INITIALIZATION_PENDING || s == OI_OK) << s;
    // Set before the poll below, so that TearDown still stops the transport when the last
    // assertion fails.
    transportUp = true;
    // A pending start waits on the injected clock, which stands still by itself; without this step
    // the poll would find the wait unfinished.
    if (s == OI_STATUS_INITIALIZATION_PENDING) advance(500);
    OI_StackLock();
    s = OI_HCIIfc_PollInit();
    OI_StackUnlock();
    ASSERT_EQ(s, OI_OK);
}

OI_UINT8 TransportFixture::runInitChain() {
    OI_StackLock();
    OI_HCIAPI_StartInit(nullptr);
    OI_StackUnlock();
    // The result is not checked: after a timeout the state read below is still
    // OI_HCI_STATE_INITIALISING, and the caller's comparison fails on it.
    pumpUntil([] { return OI_HCI_GetState() != OI_HCI_STATE_INITIALISING; });
    OI_StackLock();
    OI_UINT8 state = OI_HCI_GetState();
    OI_StackUnlock();
    return state;
}

void TransportFixture::stopTransport() {
    if (!transportUp) return;
    // Cleared first, which makes a second call, such as the one from TearDown, return at once.
    transportUp = false;
    OI_StackLock();
    OI_HCIIfc_Shutdown();
    OI_HCIIfc_Terminate();
    OI_StackUnlock();
}

void TransportFixture::writeDeviceTree(const std::string& virtualController, int itemSize) {
    platform::Value::Dictionary pipes;
    for (int i = 0; i < 10; ++i) {
        pipes["pipe" + std::to_string(i)] = platform::Value::dictionary(
            {{"item_size", platform::Value(itemSize)}, {"item_count", platform::Value(8)}});
    }
    platform::Value tree = platform::Value::dictionary(
        {{"ZelkoBTHci",
          platform::Value::dictionary({{"pipes", platform::Value(pipes)},
                                       {"virtual-controller", platform::Value(virtualController)}})}});
    std::optional<std::string> xml = platform::plist::serialize(tree, platform::plist::Format::XML);
    ASSERT_TRUE(xml);
    root.writeFile("/etc/zelko/DeviceTree.plist", *xml);
}

std::vector<OI_UINT16> TransportFixture::receivedOpcodes(size_t from) const {
    std::vector<OI_UINT16> out;
    for (const auto& p : controller->received()) {
        // Type 1 is the HCI packet indicator for commands; other packets are left out, so `from`
        // counts commands only.
        if (p.type == 1) out.push_back(p.opcode());
    }
    // Clamped because an iterator past the end would be undefined; a start beyond the last command
    // gives an empty list.
    if (from > out.size()) from = out.size();
    return std::vector<OI_UINT16>(out.begin() + (long)from, out.end());
}

}  // namespace hcitest
