// The HCI layer brought up through the initialisation chain against the virtual controller,
// then reset and recovered after the controller reports a hardware error.

#include <gtest/gtest.h>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/tests/transport_fixture.h"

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
    OI_HCI_Reset([](OI_STATUS s) {
        if (s == OI_OK) OI_HCIIfc_DeviceHasBeenReset();
    });
}

class BringUp : public TransportFixture, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        TransportFixture::SetUp();
        hardwareErrors = 0;
        OI_HCI_SetEventHandler(OI_HCIEV_HARDWARE_ERROR, onHardwareError);
        std::string kind = GetParam();
        if (kind == "VIRT") {
            std::string base = root.path() + "/ctrl";
            ASSERT_TRUE(controller->openFifos(base));
            startTransport("VIRT:VIRT:" + base);
        } else if (kind == "ZELKOBT") {
            std::string sock = root.path() + "/hci.sock";
            ASSERT_TRUE(controller->listenUnix(sock));
            writeDeviceTree(sock);
            startTransport("ZELKOBT");
        } else {
            std::string error;
            std::string pty = controller->openPty("", &error);
            ASSERT_FALSE(pty.empty()) << error;
            startTransport(kind + ":POSIX:" + pty);
        }
    }

    // Reports a hardware error and runs the recovery through to its end.
    void recoverFromHardwareError() {
        size_t before = receivedOpcodes().size();
        controller->hardwareError(0x01);
        ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() == OI_HCI_STATE_RESET_PENDING; }));
        EXPECT_EQ(hardwareErrors, 1);
        advance(1000);  // the reset chain starts a second after the report
        ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() != OI_HCI_STATE_RESETTING; }));
        EXPECT_EQ(OI_HCI_GetState(), OI_HCI_STATE_READY);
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
    for (int i = 0; i < 6; ++i) EXPECT_EQ(info->localBdAddr.addr[i], a.wire[5 - i]);
    EXPECT_EQ(info->lmpVersion, 9);
    EXPECT_TRUE(info->leSupported);
    EXPECT_TRUE(info->brEdrSupported);
    EXPECT_EQ(info->leAclPacketLength, 251);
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
    controller->failCommand(0x0C33, 0x0C);  // the first Host Buffer Size of the reset chain
    controller->hardwareError(0x01);
    ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() == OI_HCI_STATE_RESET_PENDING; }));
    advance(1000);
    // The reset chain fails; a full reset (controller reset first) follows a second later.
    ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() == OI_HCI_STATE_RESET_PENDING; }));
    EXPECT_EQ(OI_HCI_ResetRetryCount(), 1u);
    advance(1000);
    ASSERT_TRUE(pumpUntil([] { return OI_HCI_GetState() == OI_HCI_STATE_READY; }));
    EXPECT_EQ(OI_HCI_ResetRetryCount(), 0u);
    std::vector<OI_UINT16> expected = {0x0C03, 0x0C33, 0x0C03};
    expected.insert(expected.end(), kResetOpcodes.begin(), kResetOpcodes.end());
    EXPECT_EQ(receivedOpcodes(before), expected);
}

INSTANTIATE_TEST_SUITE_P(Transports, BringUp, ::testing::Values("VIRT", "H4", "H4BC", "ZELKOBT"));

}  // namespace
