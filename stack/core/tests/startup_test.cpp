// The stack's start-up and termination sequence: its flag waiter, the whole start against the
// virtual controller, and the paths that end the process.

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>

#include "stack/classic/secmgr.h"
#include "stack/core/oem.h"
#include "stack/core/tests/stack_fixture.h"
#include "stack/hci/hci_api.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"

namespace startuptest {
namespace {

namespace vc = zelko::testing::vcontroller;

// ---- The flag waiter, on an injected clock that moves only when it sleeps -------------------

struct WaitClock {
    // Starts at 1000 s and is not set back between cases, so a waiter has to measure from its own
    // beginning and not from zero.
    static inline std::atomic<OI_UINT64> ns{1000ull * 1000 * 1000 * 1000};
    static inline OI_UINT64 stepMs = 0;
    static inline int sleeps = 0;
    static inline int setAfter = -1;  // sleeps after which the flag is set; -1 never
    static inline OI_UINT8* flag = nullptr;
    static inline OI_UINT32 lastSleepMs = 0;

    static OI_UINT64 absolute(void*) { return ns.load(); }
    // A ratio of 1 to 1 makes one clock tick one nanosecond.
    static void timebase(void*, OI_UINT32* n, OI_UINT32* d) { *n = *d = 1; }
    static int wait(void*, pthread_cond_t*, pthread_mutex_t*, OI_UINT32) { return 0; }
    static void sleep(OI_UINT32 ms) {
        lastSleepMs = ms;
        // The clock moves by the case's step and not by the time asked for: a 1 ms poll can cost a
        // whole second, so long limits are tested without real waiting.
        ns += stepMs * 1000000ull;
        // The flag goes up at the end of a sleep, so the waiter finds it at its very next look.
        if (++sleeps == setAfter) *flag = 1;
    }
};

TEST(StackWrapperWaitFlag, PollsUntilSetOrTimedOut) {
    struct Case {
        const char* name;
        OI_UINT32 timeoutSeconds;
        bool preset;
        int setAfter;
        OI_UINT64 stepMs;
        OI_STATUS expected;
        int sleeps;
    };
    // With a 2 s limit and steps of 100 ms, the 20th sleep reaches 2000 ms and the wait times out,
    // while a flag set in the 19th, at 1900 ms, is still found in time. No sleep at all for a
    // preset flag shows that the waiter looks before it sleeps. A limit of 0 lasts through 500
    // steps of a second each.
    const Case cases[] = {
        {"already set returns at once", 0, true, -1, 1000, OI_OK, 0},
        {"no limit outlasts any time", 0, false, 500, 1000, OI_OK, 500},
        {"set just before the deadline", 2, false, 19, 100, OI_OK, 19},
        {"deadline of whole seconds", 2, false, -1, 100, OI_STACKWRAPPER_TIMEOUT, 20},
        {"deadline with long sleeps", 3, false, -1, 1000, OI_STACKWRAPPER_TIMEOUT, 3},
    };
    const OI_PORT_CLOCK clock = {WaitClock::absolute, WaitClock::timebase, WaitClock::wait, nullptr};
    OI_Port_SetClock(&clock);
    OI_StackWrapper_SetSleep(WaitClock::sleep);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OI_UINT8 flag = c.preset ? 1 : 0;
        WaitClock::flag = &flag;
        WaitClock::stepMs = c.stepMs;
        WaitClock::sleeps = 0;
        WaitClock::setAfter = c.setAfter;
        EXPECT_EQ(OI_StackWrapper_WaitFlag(&flag, c.timeoutSeconds), c.expected);
        EXPECT_EQ(WaitClock::sleeps, c.sleeps);
        EXPECT_EQ(flag, 0) << "a set flag is consumed by the waiter";
    }
    EXPECT_EQ(WaitClock::lastSleepMs, 1u) << "a poll interval of 0 sleeps 1 ms";
    EXPECT_EQ(OI_StackWrapper_WaitFlag(nullptr, 1), OI_STATUS_INVALID_PARAMETERS);
    // Both hooks are shared by the whole process, and this test has no fixture to remove them;
    // later tests need the real clock and sleep back.
    OI_StackWrapper_SetSleep(nullptr);
    OI_Port_SetClock(nullptr);
}

TEST(InitFlags, StartUpNames) {
    // The flags are global and no fixture resets them here, so the test clears them before and
    // after itself.
    OI_InitFlags_Reset();
    EXPECT_TRUE(OI_InitFlags_NoneInitialized());
    OI_InitFlags_Set(OI_MODULE_SDP_SRV, TRUE);
    EXPECT_FALSE(OI_InitFlags_NoneInitialized());
    EXPECT_TRUE(OI_InitFlags_IsInitialized(OI_MODULE_SDP_SRV));
    EXPECT_FALSE(OI_InitFlags_IsInitialized(OI_MODULE_LE));
    EXPECT_FALSE(OI_InitFlags_IsInitialized(69));  // after the assertion hook
    OI_InitFlags_Reset();
    EXPECT_TRUE(OI_InitFlags_NoneInitialized());
}

// ---- The whole start-up ---------------------------------------------------------------------

using StackStartup = StackFixture;

// The customisation callback takes no context, so a global has to record the call. It keeps its
// value between tests and is cleared before use.
bool g_customized = false;
void customizeNothing() {
    g_customized = true;
}

TEST_F(StackStartup, StartsTerminatesAndStartsAgain) {
    g_customized = false;
    ASSERT_EQ(start(customizeNothing), OI_OK);
    EXPECT_TRUE(g_customized);
    EXPECT_TRUE(logged("Invoking customization callback"));
    EXPECT_EQ(countLogged("Stack initialization complete"), 1u);
    // The stack thread is running now, so the flags are read under the lock. After stop() the same
    // kind of query needs none: the thread has ended and the locks are destroyed.
    OI_StackLock();
    for (OI_UINT8 module : {OI_MODULE_DISPATCH, OI_MODULE_DEVMGR, OI_MODULE_HCI, OI_MODULE_L2CAP,
                            OI_MODULE_LE, OI_MODULE_SDP_SRV}) {
        EXPECT_TRUE(OI_InitFlags_IsInitialized(module)) << int(module);
    }
    OI_StackUnlock();
    EXPECT_FALSE(OI_MEMMGR_IsTerminated());

    stop();
    EXPECT_TRUE(logged("Terminating stack..."));
    EXPECT_TRUE(logged("Done."));
    EXPECT_TRUE(OI_MEMMGR_IsTerminated()) << "the memory zone goes with the stack";
    EXPECT_TRUE(OI_InitFlags_NoneInitialized());
    EXPECT_FALSE(OI_Stack_IsRunning());

    // A new start in the same process begins from a clean state.
    ASSERT_EQ(start(), OI_OK);
    // The fixture keeps its log over both starts. The completion line therefore counts 2, while
    // the customisation line stays at 1 because the second start passes no callback.
    EXPECT_EQ(countLogged("Stack initialization complete"), 2u);
    EXPECT_EQ(countLogged("Invoking customization callback"), 1u);
    EXPECT_EQ(commands(0x0C13).size(), 2u) << "the controller's reset forgot the name";
    stop();
    EXPECT_TRUE(endings().empty());
}

// Records each pause of the start-up and whether the stack lock was free during it.
struct Pauses {
    static inline std::mutex mutex;
    static inline std::vector<std::pair<OI_UINT32, bool>> seen;
    static void sleep(OI_UINT32 ms) {
        bool free = false;
        // Pauses of 1 ms are the flag waiter's, whose interval start() sets to 1; their lock state
        // is not examined and stays recorded as false.
        if (ms != 1) {
            // The receive thread may hold the lock for a moment; the starting thread must not.
            for (int i = 0; i < 200 && !free; ++i) {
                if (OI_StackTryLock()) {
                    OI_StackUnlock();
                    free = true;
                } else {
                    OI_Sleep(1);
                }
            }
        }
        {
            std::lock_guard<std::mutex> l(mutex);
            seen.emplace_back(ms, free);
        }
        // The pause really takes place after it was recorded, as the transport and the controller
        // need the time to make progress.
        OI_Sleep(ms);
    }
};

TEST_F(StackStartup, PollsTransportAndHciChainWithTheLockReleased) {
    // The record is static and would otherwise still hold the pauses of an earlier run.
    Pauses::seen.clear();
    OI_StackWrapper_SetSleep(Pauses::sleep);
    ASSERT_EQ(start(), OI_OK);
    std::lock_guard<std::mutex> l(Pauses::mutex);
    // The length of a pause tells who polled: 100 ms is the wait for the transport, 10 ms the wait
    // for the HCI chain.
    size_t transportPolls = 0, chainPolls = 0;
    for (auto [ms, free] : Pauses::seen) {
        if (ms == 100) ++transportPolls;
        if (ms == 10) ++chainPolls;
        if (ms != 1) {
            EXPECT_TRUE(free) << "pause of " << ms << " ms with the stack lock held";
        }
    }
    EXPECT_GE(transportPolls, 1u) << "the transport's start reports 109 until its link is up";
    EXPECT_GE(chainPolls, 1u);
}

TEST_F(StackStartup, FailedHciChainRestartsInsteadOfAborting) {
    // The controller is created here and not by start(), because the command has to be set to fail
    // before the chain runs.
    useController().failCommand(0x1001, 0x1F, -1);  // Read Local Version Information
    EXPECT_NE(start(), OI_OK);
    EXPECT_TRUE(logged("HCI initialization failed"));
    EXPECT_FALSE(logged("Stack initialization complete"));
    std::vector<Ending> e = endings();
    ASSERT_EQ(e.size(), 1u) << "one restart, no fatal error after it";
    // A failed chain asks for a plain exit with status 0, unlike the transport and configuration
    // failures below, which abort. The recording terminator returns, so start() comes back with an
    // error for the test to see.
    EXPECT_EQ(e[0].kind, OI_TERMINATE_EXIT);
    EXPECT_EQ(e[0].exitStatus, 0);
}

TEST_F(StackStartup, TransportThatCannotOpenEndsTheProcess) {
    setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + root.path() + "/nothing-here").c_str(), 1);
    // With a controller already assigned, start() does not call useController(), which would open
    // pipes and overwrite the path set above.
    controller = &air.addController();  // never opened: the transport finds no pipes
    EXPECT_NE(start(), OI_OK);
    EXPECT_TRUE(logged("Transport layer initialization failed"));
    std::vector<Ending> e = endings();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, OI_TERMINATE_ABORT);
}

TEST_F(StackStartup, FailedDefaultConfigurationEndsTheProcess) {
    // This command belongs to the device configuration, so the failure comes after the modules are
    // up, while the start-up is waiting for the completion flag.
    useController().failCommand(0x0C14, 0x1F, -1);  // Read Local Name
    EXPECT_NE(start(), OI_OK) << "returns (instead of waiting for ever) when the terminator does";
    std::vector<Ending> e = endings();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, OI_TERMINATE_ABORT);
    EXPECT_TRUE(logged("readNameCb"));
}

// The table hands back the very pointer it was given, which the test compares, so a record has to
// outlive the stack that uses it; constants at file level do.
const OI_CONFIG_COMMON_CONFIG kCommon = {3, 1, 4, 2, 32, 1024, FALSE};
const OI_CONFIG_COMMON_CONFIG kLater = {1, 1, 1, 1, 8, 512, FALSE};
void replaceCommon() {
    OI_ConfigTable_SetConfig(&kCommon, OI_MODULE_COMMON_CONFIG);
}

TEST_F(StackStartup, CustomizationReplacesCommonConfigurationOnlyBeforeModulesStart) {
    ASSERT_EQ(start(replaceCommon), OI_OK);
    OI_StackLock();
    EXPECT_EQ(OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG), &kCommon);
    // Once the modules have started, the new record is refused with a log line and the first one
    // stays in force.
    OI_ConfigTable_SetConfig(&kLater, OI_MODULE_COMMON_CONFIG);
    EXPECT_EQ(OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG), &kCommon);
    OI_StackUnlock();
    EXPECT_TRUE(logged("cannot set Common Configuration"));
    stop();
    // The next start loads the defaults again.
    ASSERT_EQ(start(), OI_OK);
    OI_StackLock();
    EXPECT_EQ(OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG), &oi_default_config_COMMON_CONFIG);
    OI_StackUnlock();
}

struct HandlerCall {
    static inline int calls = 0;
    static inline void* context = nullptr;
};
OI_STATUS productHandler(OI_BT_DEVICE_CONFIG_DONE done, void* context) {
    ++HandlerCall::calls;
    HandlerCall::context = context;
    // Reports completion from inside the handler, before it returns. The start-up has to accept a
    // completion that arrives this early.
    done(OI_OK);
    return OI_OK;
}

TEST_F(StackStartup, InstalledConfigHandlerReplacesTheDefault) {
    int context = 0;
    HandlerCall::calls = 0;
    OI_BT_Device_SetConfigHandler(productHandler, &context);
    ASSERT_EQ(start(), OI_OK);
    EXPECT_EQ(HandlerCall::calls, 1);
    EXPECT_EQ(HandlerCall::context, &context);
    // None of the commands that the default configuration sends (name, extended inquiry response,
    // inquiry mode) may appear when a handler is installed.
    EXPECT_TRUE(commands(0x0C13).empty());
    EXPECT_TRUE(commands(0x0C52).empty());
    EXPECT_TRUE(commands(0x0C45).empty());
    OI_StackLock();
    EXPECT_EQ(OI_SECMGR_State(), SEC_ST_NOT_REGISTERED) << "no default security handlers";
    OI_StackUnlock();
}

// ---- The default configuration ------------------------------------------------------------

TEST_F(StackStartup, DefaultConfigurationByControllerVersion) {
    struct Case {
        OI_UINT8 lmpVersion;
        OI_UINT8 inquiryMode;
        bool eir;
    };
    // The newer controller gets inquiry mode 2 and an extended inquiry response; the older one
    // gets mode 1 and no response data at all.
    for (const Case& c : {Case{9, 2, true}, Case{3, 1, false}}) {
        SCOPED_TRACE(int(c.lmpVersion));
        vc::ControllerConfig config;
        config.lmpVersion = c.lmpVersion;
        // Each round has its own air, which owns the controller and goes away at the end of the
        // round. The stack therefore has to be stopped inside the loop, and the received commands
        // read before that point.
        vc::Air air2;
        controller = &air2.addController(config);
        // The version in the name gives each round its own pipes.
        std::string base = root.path() + "/ctrl" + std::to_string(c.lmpVersion);
        ASSERT_TRUE(controller->openFifos(base));
        setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + base).c_str(), 1);
        ASSERT_EQ(start(), OI_OK);

        auto modes = commands(0x0C45);
        ASSERT_EQ(modes.size(), 1u);
        EXPECT_EQ(modes[0], Bytes{c.inquiryMode});

        // The controller had no name: "ZELKO" and the last address byte in upper-case hex.
        char expected[10];
        // Index 5 is the address's least significant byte. "ZELKO ", two hex digits and the final
        // zero take 9 of the 10 bytes.
        snprintf(expected, sizeof expected, "ZELKO %02X", localAddress().addr[5]);
        EXPECT_STREQ(OI_OEM_LocalName(), expected);
        auto names = commands(0x0C13);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(names[0].data())), expected);
        EXPECT_TRUE(logged("Device has no name"));

        auto eir = commands(0x0C52);
        if (c.eir) {
            ASSERT_EQ(eir.size(), 1u);
            // One leading byte for error correction and 240 bytes of data. The length 6 counts the
            // type byte and the five letters of the name; the rest stays zero.
            Bytes want(241, 0);
            const OI_BYTE head[] = {1, 6, 0x08, 'Z', 'E', 'L', 'K', 'O'};
            memcpy(want.data(), head, sizeof head);
            EXPECT_EQ(eir[0], want);
        } else {
            EXPECT_TRUE(eir.empty());
        }
        OI_StackLock();
        EXPECT_EQ(OI_SECMGR_State(), SEC_ST_IDLE) << "default security handlers registered";
        OI_StackUnlock();
        stop();
        // The controller is destroyed together with air2, so the fixture must not keep a pointer
        // to it.
        controller = nullptr;
    }
}

struct Done {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<OI_STATUS> status{OI_OK};
    static void done(OI_STATUS s) {
        // Stored before the counter rises, so a test that waits for the count reads the status of
        // that call.
        status = s;
        ++calls;
    }
};
void nameWritten(OI_STATUS) {
    ++Done::calls;
}

TEST_F(StackStartup, NamedControllerKeepsItsNameCut) {
    ASSERT_EQ(start(), OI_OK);
    Done::calls = 0;
    {
        // The lock is held for the call only. The polling after it has to run without the lock, or
        // the stack thread could not deliver the callback.
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HCI_ChangeLocalName(nameWritten, "Kitchen radio"), OI_OK);
    }
    while (Done::calls.load() == 0) OI_Sleep(1);
    // The default configuration once more, now over a controller that has a name.
    Done::calls = 0;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_BT_Device_Config(Done::done), OI_OK);
    }
    while (Done::calls.load() == 0) OI_Sleep(1);
    EXPECT_EQ(Done::status.load(), OI_OK);
    EXPECT_TRUE(logged("Local device name is: Kitchen radio"));
    // The stack keeps nine characters, so "Kitchen radio" is cut after the "r", although the log
    // line above shows the full name.
    EXPECT_STREQ(OI_OEM_LocalName(), "Kitchen r");
    EXPECT_EQ(commands(0x0C13).size(), 2u) << "the start's default name and the test's, nothing more";
    OI_StackLock();
    EXPECT_EQ(OI_BT_Device_Config(nullptr), OI_STATUS_INVALID_PARAMETERS);
    OI_StackUnlock();
}

TEST_F(StackStartup, HciErrorOfStaticSettingsStillConfigures) {
    // An error reply to a static setting is only logged: the name is still written and nothing
    // ends the process, whereas a failed name read aborts the start.
    useController().failCommand(0x0C45, 0x12);  // Write Inquiry Mode: invalid parameters
    ASSERT_EQ(start(), OI_OK);
    EXPECT_TRUE(logged("writeStaticSettingsCb: ignoring HCI error"));
    EXPECT_EQ(commands(0x0C13).size(), 1u);
    EXPECT_TRUE(endings().empty());
}

}  // namespace
}  // namespace startuptest
