// The host stack's start-up and termination sequence.

#include "stack/core/stack_init.h"

#include <atomic>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_neighbours.h"
#include "stack/classic/policymgr.h"
#include "stack/classic/sco.h"
#include "stack/classic/secmgr.h"
#include "stack/core/oem.h"
#include "stack/core/stack_internal.h"
#include "stack/core/stack_reset.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_parmcache.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/le_host.h"
#include "stack/hci/transport/transport.h"
#include "stack/le/le_gap.h"
#include "stack/profiles/avdtp.h"
#include "stack/profiles/avrcp.h"
#include "stack/profiles/hfp_ag.h"
#include "stack/profiles/rfcomm.h"
#include "stack/profiles/sdp_client.h"
#include "stack/profiles/sdp_server.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "stack/runtime/support.h"

namespace {

struct StartupState {
    std::atomic<OI_UINT32> pollIntervalMs{1};
    OI_UINT8 configDone = 0;
    // Set once a step asked to end the process. Only an injected terminator returns; from
    // then on the sequence unwinds without running further steps or asking again.
    std::atomic<bool> ended{false};
    std::atomic<OI_STATUS> endStatus{OI_OK};
    // Set once the terminator has returned; the end may be claimed on another thread (the
    // configuration's completion) a moment before its status and ending are in place.
    std::atomic<bool> endDone{false};
    std::atomic<OI_STARTUP_SLEEP_FUNC> sleep{nullptr};
    OI_DEVMGR_NEIGHBOURS neighbours{};
};

StartupState g;

void pause(OI_UINT32 ms) {
    OI_STARTUP_SLEEP_FUNC f = g.sleep.load();
    if (f)
        f(ms);
    else
        OI_Sleep(ms);
}

// Logs the step's text and ends the process; the status comes back for the unwinding caller.
OI_STATUS endStartup(const char* text, OI_STATUS status, bool restart = false) {
    if (status == OI_OK) status = OI_STATUS_INTERNAL_ERROR;
    if (g.ended.exchange(true)) return g.endStatus.load();
    g.endStatus.store(status);
    if (text) OI_Printf("%s", text);
    if (restart)
        OI_Restart(status);
    else
        OI_FatalError(status);
    g.endDone.store(true);
    return status;
}

// The status of an ended start-up, once whoever ended it is through; without the stack lock.
OI_STATUS endedStatus() {
    while (!g.endDone.load()) pause(1);
    return g.endStatus.load();
}

// Releases the stack lock for one sleep, so that the stack thread and the receive thread
// can move the transport and the HCI chain on.
void pauseUnlocked(OI_UINT32 ms) {
    OI_StackUnlock();
    pause(ms);
    OI_StackLock();
}

void registerDefaultConfigs() {
    OI_DEVMGR_RegisterDefaultConfig();
    OI_POLICYMGR_RegisterDefaultConfig();
    OI_Startup_L2capRegisterDefaults();
    OI_SDPServer_RegisterDefaultConfig();
    OI_SDPClient_RegisterDefaultConfig();
    OI_RFCOMM_RegisterDefaultConfig();
    OI_HandsfreeAG_RegisterDefaultConfig();
    OI_AVDTP_RegisterDefaultConfig();
    // Without its record AVRCP would hold a single connection.
    OI_AVRCP_RegisterDefaultConfig();
}

// The device manager calls the security manager, the SCO side, L2CAP and the policy manager
// through this table; every slot is filled before the first link can come up, so that a link
// that goes down reaches each layer that used it.
void installNeighbours() {
    g.neighbours = OI_DEVMGR_NEIGHBOURS{};
    OI_SECMGR_FillNeighbours(&g.neighbours);
    OI_DEVMGR_ScoFillNeighbours(&g.neighbours);
    OI_Startup_L2capFillNeighbours(&g.neighbours);
    OI_POLICYMGR_FillNeighbours(&g.neighbours);
    OI_DEVMGR_SetNeighbours(&g.neighbours);
}

OI_STATUS securityInit() {
    OI_STATUS s = OI_SECMGR_Init();
    if (s != OI_OK) return s;
    OI_SECMGR_InstallEventHandlers();
    OI_DEVMGR_ScoInstallHandlers();
    return OI_OK;
}

}  // namespace

void OI_StackWrapper_SetSleep(OI_STARTUP_SLEEP_FUNC sleep) {
    g.sleep.store(sleep);
}

// ---- Flags -------------------------------------------------------------------------------

OI_STATUS OI_StackWrapper_WaitFlag(OI_UINT8* flag, OI_UINT32 timeoutSeconds) {
    if (!flag) return OI_STATUS_INVALID_PARAMETERS;
    OI_TIME deadline;
    OI_Time_Now(&deadline);
    deadline.seconds += timeoutSeconds;
    for (;;) {
        if (__atomic_load_n(flag, __ATOMIC_ACQUIRE)) {
            __atomic_store_n(flag, 0, __ATOMIC_RELEASE);
            return OI_OK;
        }
        OI_UINT32 ms = g.pollIntervalMs.load();
        pause(ms ? ms : 1);
        if (timeoutSeconds != 0) {
            OI_TIME now;
            OI_Time_Now(&now);
            if (OI_Time_Compare(&now, &deadline) >= 0) return OI_STACKWRAPPER_TIMEOUT;
        }
    }
}

void OI_StackWrapper_ConfigDone(OI_STATUS status) {
    if (status != OI_OK) endStartup(nullptr, status);
    // Also after a failure: the starting thread must not wait for ever when the terminator
    // returned.
    __atomic_store_n(&g.configDone, 1, __ATOMIC_RELEASE);
}

// ---- Start-up ----------------------------------------------------------------------------

OI_STATUS OI_StackWrapper_Init(OI_UINT32 pollIntervalMs, OI_STACK_CUSTOMIZE_FUNC customize) {
    g.pollIntervalMs.store(pollIntervalMs);
    g.ended.store(false);
    g.endStatus.store(OI_OK);
    g.endDone.store(false);
    __atomic_store_n(&g.configDone, 0, __ATOMIC_RELEASE);
    OI_StackWrapper_SetRunning(TRUE);
    OI_STATUS s = OI_StackWrapperToken_Init();
    if (s != OI_OK) return endStartup("OI_StackWrapperToken_Init failed\n", s);
    // Held until the modules exist, so the stack thread cannot run the dispatcher before.
    OI_StackLock();
    OI_StackWrapper_StartThread();
    if (!g.ended.load()) {
        s = OI_BT_Stack_Init(OI_StackWrapper_Wake, customize);
        if (s != OI_OK) s = endStartup("Stack_Init failed\n", s);
    }
    if (!g.ended.load()) {
        s = OI_BT_Device_Config(OI_StackWrapper_ConfigDone);
        if (s != OI_OK) s = endStartup("OI_BT_Device_Config failed\n", s);
    }
    OI_StackUnlock();
    if (g.ended.load()) return endedStatus();
    OI_StackWrapper_WaitFlag(&g.configDone, 0);
    return g.ended.load() ? endedStatus() : OI_OK;
}

OI_STATUS OI_BT_Stack_Init(OI_DISPATCH_WAKE_FUNC wake, OI_STACK_CUSTOMIZE_FUNC customize) {
    OI_InitFlags_Reset();
    registerDefaultConfigs();
    OI_ConfigTable_Init();
    if (customize) {
        OI_Printf("Invoking customization callback\n");
        customize();
    }
    if (OI_Support_Init() != OI_OK) OI_Printf("Support code initialization failed\n");

    OI_STATUS s =
        OI_MEMMGR_Init(static_cast<const OI_CONFIG_MEMMGR*>(OI_ConfigTable_GetConfig(OI_MODULE_MEMMGR)));
    if (s != OI_OK) return endStartup("Memory Manager initialization failed\n", s);
    OI_Dispatch_Init(nullptr, wake);
    if (!OI_InitFlags_Get(OI_MODULE_DISPATCH))
        return endStartup("Dispatcher initialization failed\n", OI_STATUS_NO_RESOURCES);
    if (!HciTrace_Init(nullptr)) OI_Printf("Sniffer initialization failed\n");

    installNeighbours();
    s = OI_DEVMGR_Init(nullptr);
    if (s != OI_OK) return endStartup("Device Manager initialization failed\n", s);

    s = OI_HCIIfc_Init();
    while (s == OI_STATUS_INITIALIZATION_PENDING) {
        pauseUnlocked(100);
        s = OI_HCIIfc_PollInit();
    }
    if (s != OI_OK) return endStartup("Transport layer initialization failed\n", s);

    // The LE layers and the parameter cache take part in the HCI initialisation chain.
    LE_GAP_Install();
    OI_HCIParmCache_Install();
    s = OI_HCIAPI_Init(nullptr);
    if (s != OI_OK) return endStartup("OI_HCIAPI_Init_Vars failed\n", s);

    s = OI_HCIAPI_StartInit(nullptr);
    while (s == OI_STATUS_INITIALIZATION_PENDING) {
        pauseUnlocked(10);
        s = OI_HCIAPI_GetInitState();
    }
    // A controller that does not come up restarts the daemon instead of ending it.
    if (s != OI_OK) return endStartup("HCI initialization failed\n", s, true);
    OI_BT_Stack_HciInitDone(OI_OK);
    return g.ended.load() ? g.endStatus.load() : OI_OK;
}

void OI_BT_Stack_HciInitDone(OI_STATUS status) {
    if (status != OI_OK) {
        endStartup("HCI initialization failed\n", status);
        return;
    }
    OI_STATUS s = OI_POLICYMGR_Init(nullptr);
    if (s != OI_OK) {
        endStartup("Policy Manager initialization failed\n", s);
        return;
    }
    s = OI_Startup_L2capInit();
    if (s != OI_OK) {
        endStartup("L2CAP initialization failed\n", s);
        return;
    }
    s = securityInit();
    if (s != OI_OK) {
        endStartup("Security Manager initialization failed\n", s);
        return;
    }
    s = LE_GAP_StackInit();
    if (s != OI_OK) {
        endStartup("LE GAP initialization failed\n", s);
        return;
    }
    s = OI_SDPServer_Init(nullptr);
    if (s != OI_OK) {
        endStartup("SDP Server initialization failed\n", s);
        return;
    }
    OI_Printf("Stack initialization complete\n");
}

// ---- Termination -------------------------------------------------------------------------

OI_STATUS OI_BT_Stack_Terminate(void) {
    OI_HCIIfc_Shutdown();
    LE_GAP_StackTerminate();
    OI_Startup_L2capTerminate();
    OI_HCIFlow_Terminate();
    OI_HCIIfc_Terminate();
    // Every module forgets its records before the zone that holds them goes, so that a new
    // start in this process finds nothing of this run.
    OI_HandsfreeAG_ResetAll();  // the gateway's records go with the zone
    OI_RFCOMM_Terminate();
    OI_SDPServer_Terminate();
    OI_SDPClient_ResetAll();  // its records go with the zone
    OI_SECMGR_Terminate();
    OI_POLICYMGR_Terminate();
    OI_DEVMGR_SetNeighbours(nullptr);
    OI_DEVMGR_Terminate();
    OI_BT_Device_Terminate();
    OI_CmdChain_Reset();
    OI_Dispatch_Terminate();
    OI_MEMMGR_Terminate();
    OI_InitFlags_Reset();
    return OI_OK;
}

void OI_StackWrapper_Terminate(void) {
    OI_StackWrapper_StopThread();
    OI_Printf("Terminating stack...\n");
    OI_StackLock();
    OI_STATUS s = OI_BT_Stack_Terminate();
    OI_StackWrapper_CancelWatchdog();
    OI_StackUnlock();
    if (s != OI_OK) OI_Printf("OI_BT_Stack_Terminate() failed: %!\n", s);
    OI_StackWrapper_DestroyLocks();
    OI_Printf("Done.\n");
}

// ---- Host sleep --------------------------------------------------------------------------

OI_STATUS OI_StackWrapper_WillSleep(void) {
    HciTrace_APSleep();
    return OI_HCIIfc_Sleep();
}

OI_STATUS OI_StackWrapper_DidWake(OI_BOOL byBluetooth) {
    HciTrace_APWake(byBluetooth);
    return OI_OK;
}

void OI_BT_Stack_ResetAll(void) {
    g.pollIntervalMs = 1;
    g.configDone = 0;
    g.ended = false;
    g.endStatus = OI_OK;
    g.endDone = false;
    g.sleep = nullptr;
    g.neighbours = OI_DEVMGR_NEIGHBOURS{};
}
