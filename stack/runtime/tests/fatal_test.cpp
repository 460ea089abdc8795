/*
 * Drives the stack's fatal-error paths: restart, stack dump, firmware core dump, UART log copy,
 * crash capture and the build-kind lookup that shapes their output. The terminator is swapped for
 * a recorder, so calls that would end the process return, and the cases inspect the recorded kind
 * and status. The hooks are plain function pointers without a context argument, hence the
 * file-level globals that the fixture empties before a case starts. Core-dump cases also need a
 * ManualClock and a started dispatcher, because the time-out that ends a dump fires from
 * OI_Dispatch_Run.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/runtime_fixture.h"

using runtime_test::LogCapture;
using runtime_test::ManualClock;
using runtime_test::RuntimeTest;

namespace {
std::vector<std::pair<OI_TERMINATE_KIND, int>> g_terminations;
void recordTermination(OI_TERMINATE_KIND kind, int status) { g_terminations.push_back({kind, status}); }
int g_traceCloses = 0;
void traceClose() { ++g_traceCloses; }
std::vector<std::string> g_markers;
void traceMarker(const char* text) { g_markers.push_back(text); }
std::vector<std::string> g_dumps;
// Each N instantiates a separate function, so a layer gets its own pointer and the recorded digit
// tells which one ran.
template <int N>
void dumpSlot() {
    g_dumps.push_back(std::to_string(N));
}

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes
// comparable with what was written.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Returns 0 when stat fails, so a result of 0 also serves as the check that a file does not exist.
unsigned modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
}  // namespace

class FatalTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        g_terminations.clear();
        g_traceCloses = 0;
        g_markers.clear();
        g_dumps.clear();
        OI_Fatal_SetTerminator(recordTermination);
        OI_Seam_SetPacketLogger(traceMarker, traceClose);
        OI_Fatal_ResetCoreDump();
        // Whatever ran before in this process, each case starts with the stack down.
        OI_StackWrapper_SetRunning(FALSE);
    }
    // The hooks and flags are process-wide and would leak into later cases. The dispatcher is
    // terminated here even for cases that did not start it.
    void TearDown() override {
        OI_Dispatch_Terminate();
        OI_StackWrapper_SetRunning(FALSE);
        OI_Fatal_SetTerminator(nullptr);
        OI_Fatal_ResetCoreDump();
        OI_SetFirmwareLogCaptureEnabled(FALSE);
        OI_Fatal_SetCrashCapture(nullptr);
        RuntimeTest::TearDown();
    }
    // A file written through it under an absolute path, such as /dev/uart.log, is what the code
    // under test finds at that path.
    zelko::testing::ScratchRoot root;
};

TEST_F(FatalTest, CustomerRestartExitsCleanlyAfterClosingThePacketLog) {
    setInternalBuild(false);
    LogCapture log;
    OI_Restart(OI_HCI_EXPECTED_EVENT_TIMEOUT);
    // ASSERT, because the following line indexes element 0 and must not run on an empty vector.
    ASSERT_EQ(g_terminations.size(), 1u);
    EXPECT_EQ(g_terminations[0], std::make_pair(OI_TERMINATE_EXIT, 0));
    EXPECT_EQ(g_traceCloses, 1);
    // Customer builds give the status as a number: 621 is OI_HCI_EXPECTED_EVENT_TIMEOUT, which the
    // internal build spells out in the next case.
    EXPECT_TRUE(log.contains("\nRestarting with reason - QN5 STATUS 621\n"));
    for (auto& r : log.records()) EXPECT_EQ(r.text.find("Stack Dump"), std::string::npos);
}

TEST_F(FatalTest, InternalRestartAbortsAfterADumpThatNamesTheReason) {
    setInternalBuild(true);
    LogCapture log;
    OI_Restart(OI_HCI_EXPECTED_EVENT_TIMEOUT);
    ASSERT_EQ(g_terminations.size(), 1u);
    EXPECT_EQ(g_terminations[0].first, OI_TERMINATE_ABORT);
    EXPECT_TRUE(log.contains("------------------------- Stack Dump reason: OI_HCI_EXPECTED_EVENT_TIMEOUT (621) "
                             "------------------------------\n"));
    // SetUp left the stack marked as down, and the dump reports that.
    EXPECT_TRUE(log.contains("Stack is not running"));
    EXPECT_TRUE(log.contains("Fatal error - OI_HCI_EXPECTED_EVENT_TIMEOUT\n"));
    EXPECT_EQ(g_traceCloses, 1);
}

TEST_F(FatalTest, StackDumpRunsEveryLayerInOrderAndMarksTheTrace) {
    // Registered in the order 9, 0, 4, 6 but expected as 0, 4, 6, 9: the slot decides the order of
    // the dump, not the time of registration.
    OI_Seam_SetDump(OI_DUMP_POLICYMGR, dumpSlot<9>);
    OI_Seam_SetDump(OI_DUMP_LE_GAP, dumpSlot<0>);
    OI_Seam_SetDump(OI_DUMP_L2CAP_QUEUES, dumpSlot<4>);
    OI_Seam_SetDump(OI_DUMP_DEVMGR, dumpSlot<6>);
    OI_StackWrapper_SetRunning(TRUE);

    setInternalBuild(false);
    OI_StackDump(OI_STATUS_INITIALIZATION_FAILED);  // customer builds write nothing
    EXPECT_TRUE(g_dumps.empty());

    setInternalBuild(true);
    struct Case {
        OI_STATUS reason;
        // Whether the reason also leaves a marker in the packet trace. The layers are dumped for
        // all five reasons, marked or not.
        bool marked;
    } cases[] = {{OI_STATUS_INITIALIZATION_FAILED, true}, {OI_HCI_EXPECTED_EVENT_TIMEOUT, false},
                 {BT_VSC_STALL_ERROR, false}, {BD_DEBUG_DUMP, false}, {BT_CONTROLLER_CORE_DUMP, true}};
    for (const Case& c : cases) {
        g_dumps.clear();
        g_markers.clear();
        OI_StackDump(c.reason);
        EXPECT_EQ(g_dumps, (std::vector<std::string>{"0", "4", "6", "9"}));
        EXPECT_EQ(g_markers.size(), c.marked ? 1u : 0u) << c.reason;
    }
    g_markers.clear();
    OI_StackDump(OI_STATUS_INITIALIZATION_FAILED);
    ASSERT_EQ(g_markers.size(), 1u);
    // The marker gives the status as eight hex digits: 0x6C is 108.
    EXPECT_EQ(g_markers[0], "Fatal error detected, reason OI_STATUS_INITIALIZATION_FAILED (0x0000006C)");
}

TEST_F(FatalTest, CoreDumpSegmentsAreDroppedWhileDisabled) {
    ManualClock clock;
    OI_Dispatch_Init(nullptr, nullptr);
    const OI_BYTE seg[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    OI_FirmwareCoreDump_Write(seg, sizeof seg);
    EXPECT_FALSE(OI_FirmwareCoreDump_InProgress());
    // Twice the 10 s gap that ends an enabled dump, so a time-out started by the dropped segment
    // would be due by now.
    clock.advanceMs(20000);
    EXPECT_EQ(OI_Dispatch_Run(), 0);
    EXPECT_TRUE(g_terminations.empty());
}

TEST_F(FatalTest, CoreDumpStaysOpenWhileSegmentsKeepComingAndEndsAfterAGap) {
    ManualClock clock;
    OI_Dispatch_Init(nullptr, nullptr);
    OI_FirmwareCoreDump_SetEnabled(TRUE);
    EXPECT_TRUE(OI_FirmwareCoreDump_IsEnabled());
    setInternalBuild(false);
    LogCapture log;
    std::string written;
    for (int i = 0; i < 4; ++i) {
        std::string seg = "segment-" + std::to_string(i);
        OI_FirmwareCoreDump_Write(reinterpret_cast<const OI_BYTE*>(seg.data()), static_cast<OI_UINT16>(seg.size()));
        written += seg;
        EXPECT_TRUE(OI_FirmwareCoreDump_InProgress());
        // Segments arrive at 0, 5, 10 and 15 s. By the last pass 20 s have gone by in total but
        // only 5 s since the latest segment, so the dump survives only if each segment restarts
        // the time-out.
        clock.advanceMs(5000);
        OI_Dispatch_Run();
        EXPECT_TRUE(g_terminations.empty()) << i;
    }
    clock.advanceMs(5000);  // 10 s since the last segment
    OI_Dispatch_Run();
    ASSERT_EQ(g_terminations.size(), 1u);
    EXPECT_EQ(g_terminations[0], std::make_pair(OI_TERMINATE_EXIT, 0));
    EXPECT_TRUE(log.contains("FIRMWARE CRASH.  Core Dump in progress\n"));
    EXPECT_TRUE(log.contains("FIRMWARE CRASH.  Core Dump complete. Aborting.\n"));
    EXPECT_TRUE(log.contains("\nRestarting with reason - QN5 STATUS 3703\n"));

    std::string dir = OI_LogDirectory();
    int count = 0;
    std::string path;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // The first 19 is the length of the prefix; exactly 23 more characters must follow,
            // whatever they are. Other files in the log directory are passed over.
            if (n.rfind("tethrad-FWCOREDUMP_", 0) == 0 && n.size() == 19 + 19 + 4) {
                ++count;
                path = dir + "/" + n;
            }
        }
        closedir(d);
    }
    ASSERT_EQ(count, 1);
    // Segments are joined with nothing between them, so the file is 4 * 9 = 36 bytes long.
    EXPECT_EQ(readFile(path), written);
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(FatalTest, CoreDumpEndMarkerEndsItAtOnceWithoutBeingWritten) {
    ManualClock clock;
    OI_Dispatch_Init(nullptr, nullptr);
    OI_FirmwareCoreDump_SetEnabled(TRUE);
    setInternalBuild(true);
    const OI_BYTE first[4] = {'a', 'b', 'c', 'd'};
    OI_FirmwareCoreDump_Write(first, sizeof first);
    const OI_BYTE end[7] = {0, 0, 0x1B, 0x03, 0, 0, 0xFF};
    OI_FirmwareCoreDump_Write(end, sizeof end);
    // Neither the clock nor the dispatcher has run since the marker was written, so the
    // termination came from inside OI_FirmwareCoreDump_Write itself.
    ASSERT_EQ(g_terminations.size(), 1u);
    EXPECT_EQ(g_terminations[0].first, OI_TERMINATE_ABORT);  // internal builds abort
    clock.advanceMs(20000);
    EXPECT_EQ(OI_Dispatch_Run(), 0);  // the time-out was cancelled
}

TEST_F(FatalTest, UartLogIsCopiedPrivately) {
    OI_DumpUartLog();  // no device: nothing
    EXPECT_EQ(modeOf(OI_LogDirectory() + "/uart.log"), 0u);
    std::string content(3000, 'u');
    // A different ending shows whether the last bytes of the 3004-byte log arrive too.
    content += "tail";
    root.writeFile("/dev/uart.log", content);
    OI_DumpUartLog();
    std::string path = OI_LogDirectory() + "/uart.log";
    std::string got = readFile(path);
    ASSERT_EQ(got.rfind("START DUMP : ", 0), 0u);
    // The rest of the header line is not checked, so the comparison starts after the first
    // newline.
    EXPECT_EQ(got.substr(got.find('\n') + 1), content);
    EXPECT_EQ(modeOf(path), 0600u);
}

namespace {
std::vector<std::string> g_capture;
// Assigns instead of appending, so g_capture holds the latest call only.
void capture(const char* driver, const char* kind, const char* reason) {
    g_capture = {driver, kind, reason};
}
}  // namespace

TEST_F(FatalTest, FatalErrorCapturesFirmwareLogsWhenEnabled) {
    // The fixture does not reset this global, so the case does it itself.
    g_capture.clear();
    LogCapture log;
    OI_Fatal_SetCrashCapture(capture);
    OI_FatalError(OI_STATUS_INTERNAL_ERROR);
    // A registered hook is not enough; the enable flag must be set as well.
    EXPECT_TRUE(g_capture.empty());
    EXPECT_TRUE(log.contains("Fatal error - QN5 STATUS 105\n"));
    OI_SetFirmwareLogCaptureEnabled(TRUE);
    OI_FatalError(OI_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(g_capture, (std::vector<std::string>{"com.zelko.driver.ZelkoTesslarBTDriver", "Firmware", "tethrad-crash"}));
    EXPECT_TRUE(log.contains("------------------------- Triggering BT FW logs capture ------------------------------\n"));
    // Both calls reached the terminator, so a capture comes in addition to the termination and
    // does not replace it.
    EXPECT_EQ(g_terminations.size(), 2u);
}

TEST_F(FatalTest, BuildKindComesFromTheDeviceProperty) {
    // Passing nullptr makes the property file the source and forgets an answer read earlier. That
    // is why the second such call below picks up the new file while the check before it still sees
    // the old answer.
    OI_SetBuildKindQuery(nullptr);
    EXPECT_FALSE(OI_IsInternalBuild());  // no property file: a customer build
    root.writeFile("/etc/zelko/DeviceProperties.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<plist version=\"1.0\"><dict><key>InternalBuild</key><true/></dict></plist>\n");
    EXPECT_FALSE(OI_IsInternalBuild());  // read once per run
    OI_SetBuildKindQuery(nullptr);
    EXPECT_TRUE(OI_IsInternalBuild());
    // The name appears because the build now counts as internal; a customer build would print the
    // number.
    EXPECT_STREQ(OI_StatusText(101), "OI_STATUS_INVALID_PARAMETERS");
}
