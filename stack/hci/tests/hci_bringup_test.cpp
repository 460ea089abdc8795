// The HCI layer brought up through the initialisation chain against the virtual controller,
// then reset and recovered after the controller reports a hardware error.

#include <gtest/gtest.h>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_flow.h"
#include "stack/runtime/config.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/transport_fixture.h"

namespace {

using hcitest::kInitOpcodes;
using hcitest::kResetOpcodes;
using hcitest::TransportFixture;

// What the device manager does with a hardware error: reset the controller, then tell the HCI
// layer it was reset.
int hardwareErrors;
void onHardwareError(OI_UINT8, const OI_HCI_EVENT_PARAM* p, OI_UINT16 n) {
    ++hardwareErrors;
    EXPECT_EQ(n, 1);
    (void)p;
    // The HCI layer is told from the completion callback, so a Reset that fails leaves it
    // uninformed. This Reset is also the first opcode the recovery tests expect after the error
    // report.
    OI_HCI_Reset([](OI_STATUS s) {
        if (s == OI_OK) OI_HCIIfc_DeviceHasBeenReset();
    });
}

// Runs the same bring-up and recovery over several transports; the parameter is the transport's
// name and selects how the virtual controller is connected.
class BringUp : public TransportFixture, public ::testing::WithParamInterface<const char*> {
  protected:
    // The base fixture comes first because it provides the controller and the directory used here.
    // In each branch the controller's end is opened before the transport that connects to it is
    // started.
    void SetUp() override {
        TransportFixture::SetUp();
        hardwareErrors = 0;
        OI_HCI_SetEventHandler(OI_HCIEV_HARDWARE_ERROR, onHardwareError);
        // Held as a string so that the comparisons below look at the text and not at the pointer.
        std::string kind = GetParam();
        if (kind == "VIRT") {
            std::string base = root.path() + "/ctrl";
            ASSERT_TRUE(controller->openFifos(base));
            startTransport("VIRT:VIRT:" + base);
        } else if (kind == "ZELKOBT") {
            std::string sock = root.path() + "/hci.sock";
            ASSERT_TRUE(controller->listenUnix(sock));
            // This transport's start string carries no path; the socket is named in the device
            // tree, which therefore has to exist before the start.
            writeDeviceTree(sock);
            startTransport("ZELKOBT");
        } else {
            std::string error;
            std::string pty = controller->openPty("", &error);
            ASSERT_FALSE(pty.empty()) << error;
            // Gives, for example, "H4:POSIX:" followed by the name of the pseudo-terminal.
            startTransport(kind + ":POSIX:" + pty);
        }
    }

    // Reports a hardware error and runs the recovery through to its end.
    void recoverFromHardwareError() {
        // Remembers how many opcodes initialisation had already sent, so that the comparison at
        // the end covers the recovery alone.
        size_t before = receivedOpcodes().size();
        controller->hardwareError(0x01);
        // The clock may move only once the reset is pending; advanced earlier, it would not count
        // towards the delay before the chain.
        ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() == OI_HCI_STATE_RESET_PENDING; }));
        EXPECT_EQ(hardwareErrors, 1);
        advance(1000);  // the reset chain starts a second after the report
        // Waits for the chain to end in whatever state, so that a failed recovery shows up as a
        // wrong state in the next check.
        ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() != OI_HCI_STATE_RESETTING; }));
        EXPECT_EQ(OI_HCI_GetState(), OI_HCI_STATE_READY);
        // The leading 0x0C03 is the Reset sent by the hardware error handler; the reset chain
        // itself follows without one.
        std::vector<OI_UINT16> expected = {0x0C03};
        expected.insert(expected.end(), kResetOpcodes.begin(), kResetOpcodes.end());
        EXPECT_EQ(receivedOpcodes(before), expected);
    }
};

TEST_P(BringUp, InitialisesThenRecoversFromHardwareError) {
    ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
    EXPECT_EQ(receivedOpcodes(), kInitOpcodes);
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});

    const OI_HCI_LOCAL_INFO* info = OI_HCI_GetLocalInfo();
    auto a = controller->address();
    // The stack stores the address in the opposite order to the wire, so addr[0] matches wire[5].
    for (int i = 0; i < 6; ++i) EXPECT_EQ(info->localBdAddr.addr[i], a.wire[5 - i]);
    EXPECT_EQ(info->lmpVersion, 9);
    EXPECT_TRUE(info->leSupported);
    EXPECT_TRUE(info->brEdrSupported);
    EXPECT_EQ(info->leAclPacketLength, 251);
    // LE has its own buffers here, so its eight slots are counted apart from the eight ACL slots.
    const OI_HCI_FLOW* f = OI_HCIFlow_State();
    EXPECT_EQ(f->totalNumAclSlots, 8);
    EXPECT_EQ(f->MaxAclDataPacketSize, 1021);
    EXPECT_EQ(f->totalNumLeSlots, 8);
    EXPECT_FALSE(f->sharedACLandLEbuffers);

    recoverFromHardwareError();
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

TEST_P(BringUp, FailedResetIsRetriedWithATransportReset) {
    ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
    size_t before = receivedOpcodes().size();
    controller->failCommand(0x0C01, 0x0C);  // the first Set Event Mask of the reset chain (required)
    controller->hardwareError(0x01);
    ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() == OI_HCI_STATE_RESET_PENDING; }));
    advance(1000);
    // The reset chain fails; a full reset (controller reset first) follows a second later.
    ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() == OI_HCI_STATE_RESET_PENDING; }));
    // The count rises when the chain fails and returns to zero once a later attempt reaches READY.
    EXPECT_EQ(OI_HCI_ResetRetryCount(), 1u);
    advance(1000);
    ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() == OI_HCI_STATE_READY; }));
    EXPECT_EQ(OI_HCI_ResetRetryCount(), 0u);
    // The handler's Reset comes first, then the chain up to the failing 0x0C01. The retry puts a
    // Reset of its own, the second 0x0C03, before the complete chain.
    std::vector<OI_UINT16> expected = {0x0C03, 0x0C33, 0x0C31, 0x0C01, 0x0C03};
    expected.insert(expected.end(), kResetOpcodes.begin(), kResetOpcodes.end());
    EXPECT_EQ(receivedOpcodes(before), expected);
}

TEST_P(BringUp, FourthFailedResetEndsTheDaemon) {
    static int terminations;
    // The static keeps its value from one transport's run to the next, so it is cleared at the
    // start of each.
    terminations = 0;
    // With this in place a termination is only counted, and the test process lives on to check it.
    OI_Fatal_SetTerminator([](OI_TERMINATE_KIND, int) { ++terminations; });
    ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
    controller->failCommand(0x0C01, 0x0C, -1);  // every Set Event Mask from now on
    controller->hardwareError(0x01);
    ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() == OI_HCI_STATE_RESET_PENDING; }));
    // The attempt after the hardware error and the first two retries fail inside this loop, taking
    // the count from 1 to 3, each time with another reset pending. The third retry, started after
    // the loop, is the fourth failure and ends in the terminator.
    for (OI_UINT32 retry = 1; retry <= 3; ++retry) {
        advance(1000);
        // The state is RESET_PENDING both before and after an attempt, so the count is what shows
        // that this attempt has failed.
        ASSERT_TRUE(pumpUntil([retry] { return OI_HCI_ResetRetryCount() == retry; })) << retry;
        ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() == OI_HCI_STATE_RESET_PENDING; }));
        EXPECT_EQ(terminations, 0);
    }
    advance(1000);
    ASSERT_TRUE(pumpUntil([] { return terminations > 0; }));
    EXPECT_TRUE(logged("Reset retries exhausted"));
}

INSTANTIATE_TEST_SUITE_P(Transports, BringUp, ::testing::Values("VIRT", "H4", "H4BC", "ZELKOBT"));

}  // namespace

namespace {

// The initialisation chain against controllers of other kinds, over the virtual link.
class InitChain : public TransportFixture {
  protected:
    void startVirt() {
        static int n = 0;  // each case its own controller and pipes
        std::string base = root.path() + "/ctrl" + std::to_string(n++);
        ASSERT_TRUE(controller->openFifos(base));
        startTransport("VIRT:VIRT:" + base);
    }
    // Returns the parameters of the first command received with this opcode, skipping two opcode
    // bytes and the length byte. The result is empty if no such command arrived, as well as for a
    // command without parameters.
    std::vector<OI_BYTE> paramsOf(OI_UINT16 opcode) {
        for (const auto& p : controller->received()) {
            if (p.type == 1 && p.opcode() == opcode)
                return std::vector<OI_BYTE>(p.data.begin() + 3, p.data.end());
        }
        return {};
    }
};

TEST_F(InitChain, FollowsTheControllersVersionAndFeatures) {
    struct Case {
        const char* name;
        OI_UINT8 lmpVersion;
        bool le;
        std::vector<OI_UINT16> opcodes;
        OI_BYTE eventMaskLast;  // 0: no Set Event Mask
    };
    // The LMP 3 sequence is the LMP 5 one without 0x0C01 and 0x0C56. The last mask byte differs by
    // 0x20 between 0x1F and 0x3F, which is bit 61 of the event mask, the LE meta event.
    const Case cases[] = {
        {"LMP 5 without LE",
         5,
         false,
         {0x0C03, 0x1001, 0x1002, 0x1009, 0x1003, 0x1004, 0x0C01, 0x0C56, 0x0C33, 0x0C31, 0x1005, 0x0C5B},
         0x1F},
        {"LMP 3",
         3,
         false,
         {0x0C03, 0x1001, 0x1002, 0x1009, 0x1003, 0x1004, 0x0C33, 0x0C31, 0x1005, 0x0C5B},
         0},
        {"LMP 9 dual mode", 9, true, hcitest::kInitOpcodes, 0x3F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh stack and controller, so the fixture is cycled by hand. Version
        // and features are then set before the transport starts, because the chain reads them and
        // picks its commands by them.
        TearDown();
        SetUp();
        auto cfg = controller->config();
        controller->setVersion(cfg.hciVersion, c.lmpVersion, cfg.manufacturer, cfg.lmpSubversion);
        auto features = cfg.features;
        // Bit 6 of feature byte 4 is the controller's LE support.
        if (!c.le) features[4] &= (uint8_t)~0x40;
        controller->setFeatures(0, features);
        startVirt();
        ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
        EXPECT_EQ(receivedOpcodes(), c.opcodes);
        if (c.eventMaskLast) {
            std::vector<OI_BYTE> mask = paramsOf(0x0C01);
            ASSERT_EQ(mask.size(), 8u);
            EXPECT_EQ(mask[7], c.eventMaskLast);
        }
        EXPECT_EQ(OI_HCI_GetLocalInfo()->leSupported, c.le ? TRUE : FALSE);
    }
}

TEST_F(InitChain, UnsupportedHostFlowControlDoesNotFailIt) {
    controller->failCommand(0x0C31, 0x11);
    startVirt();
    EXPECT_EQ(runInitChain(), OI_HCI_STATE_READY);
    // A controller error is reported as 700 plus its code: 0x11 is 17, giving 717.
    EXPECT_TRUE(logged("Set Controller To Host Flow Control failed (QN5 STATUS 717), continuing"));
}

// Unlike host flow control, this step is required: its error stops the chain and the API reports
// the failed initialisation.
TEST_F(InitChain, AFailedStepFailsIt) {
    controller->failCommand(0x1005, 0x0C);  // Read Buffer Size
    startVirt();
    EXPECT_EQ(runInitChain(), OI_HCI_STATE_INIT_FAILED);
    EXPECT_TRUE(logged("Read Buffer Size failed"));
    OI_StackLock();
    EXPECT_EQ(OI_HCIAPI_GetInitState(), OI_STATUS_INITIALIZATION_FAILED);
    OI_StackUnlock();
}

TEST_F(InitChain, SkipResetSendsNoReset) {
    static OI_CONFIG_HCI cfg;  // the table keeps the pointer
    cfg = *OI_HCI_Config();
    cfg.skipReset = TRUE;
    // The flag is cleared so that the layer can be initialised again, this time with the changed
    // configuration.
    OI_InitFlags_Set(OI_MODULE_HCI, FALSE);
    ASSERT_EQ(OI_HCIAPI_Init(&cfg), OI_OK);
    startVirt();
    ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
    // The first opcode of the normal sequence is the Reset; the rest has to be unchanged.
    std::vector<OI_UINT16> expected(hcitest::kInitOpcodes.begin() + 1, hcitest::kInitOpcodes.end());
    EXPECT_EQ(receivedOpcodes(), expected);
}

TEST_F(InitChain, AResetThatTimesOutIsIgnoredAndTheChainGoesOn) {
    controller->setResponding(false);
    startVirt();
    OI_StackLock();
    OI_HCIAPI_StartInit(nullptr);
    OI_StackUnlock();
    // The controller must have taken in the Reset while still silent. Switched on sooner, it would
    // answer and no time-out would occur.
    ASSERT_TRUE(pumpUntil([&] { return !receivedOpcodes().empty(); }));
    controller->setResponding(true);
    // On past the Reset's expected-event time-out.
    ASSERT_TRUE(advanceUntil(
        1000, [] { return OI_HCI_GetState() != OI_HCI_STATE_INITIALISING; }, 30));
    EXPECT_EQ(OI_HCI_GetState(), OI_HCI_STATE_READY);
    EXPECT_TRUE(logged("Reset failed ("));
    // The Reset appears once: after the time-out the chain moves to the next command and does not
    // send it again.
    EXPECT_EQ(receivedOpcodes(), hcitest::kInitOpcodes);
}

TEST_F(InitChain, ResetReportedDuringInitialisationFailsIt) {
    controller->setResponding(false);
    startVirt();
    OI_StackLock();
    OI_HCIAPI_StartInit(nullptr);
    // Reported under the same hold of the stack lock as the start, with a controller that does not
    // answer, so the chain is certain to be unfinished.
    OI_HCIIfc_DeviceHasBeenReset();
    EXPECT_EQ(OI_HCI_GetState(), OI_HCI_STATE_INIT_FAILED);
    OI_HCIIfc_DeviceHasBeenReset();  // not initialised: nothing to restore
    EXPECT_EQ(OI_HCI_GetState(), OI_HCI_STATE_INIT_FAILED);
    OI_StackUnlock();
    EXPECT_TRUE(logged("Device reset during initialization - terminating failed initialization"));
    EXPECT_TRUE(logged("Device is not initialized, cannot restore device context"));
}

}  // namespace
