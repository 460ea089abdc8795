/*
 * Checks the text that ends up in the power log, both for direct calls on the reporter and for an
 * event logged through the stack's own interface. Each check writes under a scratch root and reads
 * the log back from there.
 */
#include "Server/le/AmpvaneReporter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "stack/runtime/osport.h"
#include "testing/powerlog/ReadEvents.h"
#include "testing/scratch/ScratchRoot.h"

namespace {


// The bytes appear in the log in this order, as upper-case hex grouped 4-2-2-2-6.
const LeDeviceId kDevice = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                            0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};

TEST(AmpvaneReporter, EachOperationSendsOneEventWithItsKeysAndTypes) {
    AmpvaneReporter* r = AmpvaneReporter::instance();
    // Expected keys stand in alphabetical order, not argument order: hfpSession(12, 1, 99, 40, 60)
    // takes its percentages window by window, yet both EPA values (1, 40) print before the IPA
    // ones (99, 60). The duration 4000000000 lies above the signed 32-bit maximum of 2147483647,
    // so a signed conversion would show.
    struct Case {
        std::function<void()> call;
        const char* line;
    } cases[] = {
        {[&] { r->leConnectionRequest("com.example.app", true, kDevice); },
         "35 LEConnectionRequest Connect=True RKUUID='01234567-89AB-CDEF-1032-547698BADCFE' "
         "SessionID='com.example.app'"},
        {[&] { r->leConnectionRequest("com.example.app", false, kDevice); },
         "35 LEConnectionRequest Connect=False RKUUID='01234567-89AB-CDEF-1032-547698BADCFE' "
         "SessionID='com.example.app'"},
        {[&] { r->leConnectionStateEvent(true, kDevice, "Peer Watch"); },
         "35 LEConnectionStateEvent Connect=True Name='Peer Watch' RKUUID='01234567-89AB-CDEF-1032-547698BADCFE'"},
        // Only a starting scan says how it scans.
        {[&] { r->leScanRequest("s", true, false, true); },
         "35 LEScanRequest AllowDuplicates=False Scan=True SessionID='s' SupportsBackgrounding=True"},
        {[&] { r->leScanRequest("s", false, true, true); }, "35 LEScanRequest Scan=False SessionID='s'"},
        // Interval and window are not sent; duplicates are said the other way round.
        {[&] { r->leScanStateEvent(true, 64, 48, false, true, false); },
         "35 LEScanStateEvent AllowDuplicates=False Passive=False Scan=True WhitelistOnly=False"},
        {[&] { r->leScanStateEvent(false, 0, 0, true, false, true); }, "35 LEScanStateEvent Scan=False"},
        {[&] { r->a2dpSession(4000000000u, 30, 70); },
         "35 PowerA2DPSession Duration=4000000000 PercentageEPAPower=30 PercentageIPAPower=70"},
        {[&] { r->hfpSession(12, 1, 99, 40, 60); },
         "35 PowerHFPSession Duration=12 PercentageEPAPowerFirstWindow=1 PercentageEPAPowerSecondWindow=40 "
         "PercentageIPAPowerFirstWindow=99 PercentageIPAPowerSecondWindow=60"},
    };
    for (const Case& c : cases) {
        // A fresh root for each case keeps earlier events out, so the comparison covers the whole
        // log and a second event would fail it.
        zelko::testing::ScratchRoot root;
        c.call();
        EXPECT_EQ(readPowerLogWithPlistlib(root.path()), std::string(c.line) + "\n");
    }
}

TEST(AmpvaneReporter, TheStacksEventsReachThePowerLog) {
    zelko::testing::ScratchRoot root;
    installAmpvaneReporter();
    OI_AMPVANE_VALUE v{};
    v.type = OI_AMPVANE_UINT;
    v.size = 2;
    // 512 is 0x0200 and needs both bytes of the declared size; its low byte alone would read as 0.
    v.value.u = 512;
    OI_Ampvane_LogEvent("BluetoothWakeTrace", "Count", &v);
    // Both hooks are cleared before the check, so later tests in this process do not log through
    // them.
    OI_Port_SetPowerLogFunction(nullptr);
    installLePowerLog(nullptr);
    EXPECT_EQ(readPowerLogWithPlistlib(root.path()), "35 BluetoothWakeTrace Count=512\n");
}

}  // namespace
