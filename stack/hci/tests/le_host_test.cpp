/*
 * Checks the LE host entry points in both of their conditions. With a null registration each call
 * must give its fixed default answer, and with a service table registered the calls must reach the
 * functions in it, while empty slots still answer with the default. Both tests set the
 * registration themselves before they call anything.
 */
#include "stack/hci/le_host.h"

#include <gtest/gtest.h>

#include "testing/stack/stack_reset_test.h"

namespace {

using LeHostServices = stacktest::StackResetTest;

TEST_F(LeHostServices, WithoutLeLayersTheStackBehavesAsHavingNone) {
    LE_Host_Register(nullptr);
    // The calls run here, in row order, while the array is being filled; the loop below only
    // compares the stored results.
    struct {
        const char* name;
        OI_STATUS got;
        OI_STATUS want;
    } rows[] = {
        {"LE_GAP_StackInit", LE_GAP_StackInit(), OI_OK},
        {"LE_GAP_StackTerminate", LE_GAP_StackTerminate(), OI_OK},
        {"LE_Security_RegisterCallbacks", LE_Security_RegisterCallbacks(nullptr), OI_STATUS_LE_NOT_SUPPORTED},
        {"LE_Security_UnregisterCallbacks", LE_Security_UnregisterCallbacks(nullptr), OI_OK},
        {"LE_GAP_CancelPendingProcedure", LE_GAP_CancelPendingProcedure(nullptr), OI_STATUS_NOT_CONNECTED},
        {"LE_Security_GetKeySize", LE_Security_GetKeySize(nullptr, nullptr), OI_LE_SECURITY_NOT_ENCRYPTED},
        {"SignalMan_LeChannelConnectionRsp", SignalMan_LeChannelConnectionRsp(nullptr, 1, 0x40, 23, 23, 1, 0),
         LE_SIGNALMAN_SEND_CHANN_RSP},
        {"LE_SIGNALMAN_SendLeChannelConnectionReq",
         LE_SIGNALMAN_SendLeChannelConnectionReq(nullptr, 1, 0x80, 0x40, 23, 23, 1),
         LE_SIGNALMAN_SEND_CHANN_REQ},
        {"LE_SIGNALMAN_SendDisconnectReq", LE_SIGNALMAN_SendDisconnectReq(nullptr, 1, 0x40, 0x41),
         LE_SIGNALMAN_DISC_REQ_ERROR},
        {"LE_SIGNALMAN_SendFlowControlCredit", LE_SIGNALMAN_SendFlowControlCredit(nullptr, 1, 0x40, 5),
         LE_SIGNALMAN_FLOW_ERROR},
    };
    for (auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
    EXPECT_FALSE(QSP_IsPairingInProgress());
    EXPECT_FALSE(QSP_GetDerivedLinkKey(nullptr, nullptr));
    EXPECT_FALSE(LE_Security_IsEncrypted(nullptr));
    LE_GAP_CommandStatusHandler(0x200D, OI_HCIERR_PAGE_TIMEOUT, nullptr);  // nothing to tell
}

TEST_F(LeHostServices, RegisteredLayersAreCalled) {
    // A lambda without captures can reach only statics. They outlive the test, so both are set
    // again before use.
    static int inits;
    static OI_UINT16 opcode;
    inits = 0;
    opcode = 0;
    LE_HOST_SERVICES le{};
    le.stackInit = [] {
        ++inits;
        return (OI_STATUS)OI_STATUS_ALREADY_INITIALIZED;
    };
    le.commandStatusHandler = [](OI_UINT16 op, OI_STATUS, const void*) { opcode = op; };
    le.qspIsPairingInProgress = [] { return (OI_BOOL)TRUE; };
    // The table is a local, so the registration is undone before the test returns. EXPECT checks
    // don't leave the function on failure, so that line is reached even when one fails.
    LE_Host_Register(&le);
    EXPECT_EQ(LE_GAP_StackInit(), OI_STATUS_ALREADY_INITIALIZED);
    EXPECT_EQ(inits, 1);
    LE_GAP_CommandStatusHandler(0x2016, 701, nullptr);
    EXPECT_EQ(opcode, 0x2016);
    EXPECT_TRUE(QSP_IsPairingInProgress());
    EXPECT_EQ(LE_GAP_StackTerminate(), OI_OK);  // slots left empty keep their default
    LE_Host_Register(nullptr);
    EXPECT_FALSE(QSP_IsPairingInProgress());
}

}  // namespace
