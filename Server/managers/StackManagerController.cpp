// The stack manager's handling of a misbehaving controller, its synchronous command waits,
// coexistence commands and test modes.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "Server/core/DaemonCore.h"
#include "Server/core/MetricEvent.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/ByteBufferWriter.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/Restart.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/managers/StackManagerInternal.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "platform/queue/Queue.h"
#include "stack/classic/devmgr.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_tables.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/fatal.h"

namespace {

// Deals with a controller that reports errors or stops answering, and sends it commands whose
// result a caller waits for. Stack callbacks pass their outcome on through the root queue or
// through one shared command record, on whose condition variable the waiting threads sleep with
// the stack lock released. A wait that times out or a hardware error is reported first and then
// usually leads to requestControllerReset, which ends in a daemon restart. Link policy, test modes
// and coexistence commands take the stack lock just around their calls into the stack. The
// test-mode flags are kept under the state lock, which is released before a test command takes the
// stack lock.
platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// One synchronous plain HCI command at a time: its waiter owns the record from the send to
// the end of its wait, so every waiter gets its own command's status.
struct CommandRecord {
    // Taken before `lock` and before the stack lock, and kept until the waiter returns.
    std::mutex serial;  // held by the one waiter
    // Guards the fields below. Completions take it too, so a sender must not hold it while it
    // calls into the stack.
    std::mutex lock;
    // Plain and vendor waits share this one condition, so completions notify all and each waiter
    // checks its own predicate again.
    std::condition_variable done;
    // Set before a plain command is sent; cleared by its completion, a failed send, a timeout or
    // resetCommandWait.
    bool waiting = false;
    OI_STATUS status = OI_OK;
    // The RSSI from rssiComplete; meaningful only when `status` is OI_OK.
    int8_t value = 0;
    // Vendor commands keep their pending marks in the chipset; each index its own status.
    std::map<uint32_t, OI_STATUS> vendorStatus;
};
// Created on first use and never deleted, so a completion that arrives while the process exits
// still finds a live mutex and condition.
CommandRecord& record() {
    static CommandRecord* r = new CommandRecord();
    return *r;
}

// The completion signature carries no context, which is why the result goes through the shared
// record. Clearing `waiting` under the lock keeps the wakeup from falling between a waiter's check
// and its sleep.
void commandComplete(OI_STATUS status) {
    CommandRecord& r = record();
    std::lock_guard<std::mutex> l(r.lock);
    r.waiting = false;
    r.status = status;
    r.done.notify_all();
}

// Like commandComplete, but it also stores the value, under the same lock, so the waiter reads a
// status and value that belong together.
void rssiComplete(OI_STATUS status, OI_HCI_CONNECTION*, OI_INT8 value) {
    CommandRecord& r = record();
    std::lock_guard<std::mutex> l(r.lock);
    r.waiting = false;
    r.status = status;
    r.value = value;
    r.done.notify_all();
}

// The kinds used here are 0 for a hardware error code, 1 for a core dump error, 2 for a
// vendor-reported firmware error, 3 for a vendor command's timeout, 4 for a synchronous command's
// timeout and 5 for an HCI command timeout. What `value` holds depends on the kind; kinds 1 and 4
// pass 0.
void reportHardwareFailure(int kind, uint32_t value) {
    ::submitFirmwareError(static_cast<uint32_t>(kind), value);
}

struct HardwareErrorRow {
    const char* text;
    OI_STATUS status;
};

// Gives the log text and the status the daemon restarts with: 0xF2 yields 645, while a code
// without its own row, such as 0x05, yields 648. For 0xF5 the handler uses only the text and
// passes 3703 itself.
HardwareErrorRow hardwareErrorRow(uint8_t code) {
    switch (code) {
        case 0x00:
            return {"BT chip received invalid data from Korvel", 642};
        case 0xF0:
            return {"received invalid data from BT chip", 643};
        case 0xF1:
            return {"Timed out while waiting for data from BT Chip", 644};
        case 0xF2:
            return {"Invalid receive state from BT Chip", 645};
        case 0xF3:
            return {"Timed out in invalid receive state from BT Chip", 646};
        case 0xF4:
            return {"Invalid packet length received from BT Chip", 647};
        case 0xF5:
            return {"Core dump", 3703};
        default:
            return {"unknown", 648};
    }
}

// The bounds in MHz, both included, of the 40 LE channels, which lie 2 MHz apart: (2480 - 2402) /
// 2 = 39 is the highest channel index.
constexpr uint32_t kLowestFrequency = 2402;
constexpr uint32_t kHighestFrequency = 2480;

// The completion is ignored, so a coexistence call's result tells whether the command was sent,
// not whether the controller accepted it.
void mwsSent(OI_STATUS, OI_UINT8) {}

// A coexistence command of the parameters `w` holds, sent under the stack lock without waiting
// for its completion: 0 sent, 1 not.
int sendMws(OI_STATUS (*send)(OI_HCI_CB_U8, OI_UINT8, const OI_BYTE*), const ByteBufferWriter& w) {
    StackLockGuard lock;
    // The length must fit one byte. The longest record built here, a frame configuration with 32
    // periods, takes 7 + 64 + 32 = 103 bytes.
    return send(mwsSent, static_cast<OI_UINT8>(w.length()), w.data()) == OI_OK ? 0 : 1;
}

}  // namespace

// Moves the work to the root queue, because the handler reads the state under the state lock,
// which stack callbacks must not take. Without an active manager the timeout is dropped.
void commandTimedOut(OI_STATUS status, OI_UINT16 opcode, OI_UINT8 vendorSubOpcode) {
    if (StackManager* m = g_activeStackManager.load())
        rootQueue().async([m, status, opcode, vendorSubOpcode] { m->handleCommandTimeout(status, opcode, vendorSubOpcode); });
}

// Handed to the root queue for the same reason as a command timeout; the second argument is not
// passed on.
void hardwareError(OI_UINT8 code, OI_UINT32) {
    if (StackManager* m = g_activeStackManager.load()) rootQueue().async([m, code] { m->handleHardwareError(code); });
}

// Ends a plain command's wait early: the waiter returns `status` as if the command had completed
// with it. Vendor waiters wake as well, but sleep on while the chipset still marks their command
// pending.
void resetCommandWait(OI_STATUS status) {
    CommandRecord& r = record();
    std::lock_guard<std::mutex> l(r.lock);
    r.status = status;
    r.waiting = false;
    r.done.notify_all();
}

// ---- Resets ------------------------------------------------------------------------------------

void StackManager::requestControllerReset(OI_STATUS status, const char* reason) {
    // Copied into a string because the work below runs after the caller has returned, when
    // `reason` may no longer exist. A null reason falls back to the status's own text.
    std::string text = reason ? reason : OI_StatusText(status);
    platform::queue::Queue::global()->async([status, text] {
        platform::log::logFault(coreLog(), "Resetting the controller: %{public}s", text.c_str());
        // The driver's dump first; without one the controller's own core dump, when it keeps them.
        Chipset* chipset = Chipset::instance();
        // The order of the conditions matters: a driver dump that succeeds skips the rest and goes
        // straight to the restart, and coreDump() is asked for only when dumps are enabled and a
        // chipset exists. If it cannot be started, the restart follows at once too.
        if (!DebugSettings::instance()->triggerPcieCoreDump(text) && OI_FirmwareCoreDump_IsEnabled() && chipset &&
            chipset->coreDump() == 0) {
            // Gives the requested dump five seconds to begin. If one is being received by then,
            // this timer does not restart the daemon, which would cut the dump short.
            rootQueue().asyncAfter(5000, [status] {
                if (OI_FirmwareCoreDump_InProgress()) return;
                platform::log::logFault(coreLog(), "Core dump expected from controller, but was never received");
                restartDaemon(status);
            });
            return;
        }
        restartDaemon(status);
    });
}

void StackManager::handleHardwareError(uint8_t code) {
    HardwareErrorRow row = hardwareErrorRow(code);
    submitMetricEvent(MetricEvent::fennixGenericError(58, 1640, code));
    {
        MutexGuard g(stateLock_);
        // Covers code 0x00 and everything from 0xF0 up, including 0xF6 to 0xFF, which have no row
        // of their own. Codes from 0x01 to 0xEF leave the UART log alone.
        if (code == 0x00 || code >= 0xF0) OI_DumpUartLog();
        platform::log::logFault(coreLog(), "Hardware error - %{public}s (%u)", row.text, code);
        if (dutMode_ || leTestMode_)
            platform::log::logFault(coreLog(), "Can not restore state while in %{public}s mode",
                                    dutMode_ ? "DUT" : "LE Test");
    }
    // The controller is announcing its own core dump, so no reset is requested on top of it. The
    // daemon restarts here only when core dumps are disabled; otherwise it keeps running while the
    // dump comes in.
    if (code == 0xF5) {
        reportHardwareFailure(1, 0);
        DebugSettings::instance()->dumpDriverLogs("UART core dump");
        if (!OI_FirmwareCoreDump_IsEnabled()) restartDaemon(3703);
        return;
    }
    reportHardwareFailure(0, code);
    // With a null reason, the reset logs the text of the row's status rather than the row's own
    // text.
    requestControllerReset(row.status, nullptr);
}

void StackManager::handleCommandTimeout(OI_STATUS status, uint16_t opcode, uint8_t subOpcode) {
    uint32_t current = state();
    // A timeout counts only while the stack is ready; one that surfaces when the stack is off or
    // busy is logged and causes neither a report nor a reset.
    if (current != STACK_READY) {
        platform::log::logError(coreLog(),
                                "HCI event timeout occured during state %d on opcode 0x%x with subopcode 0x%x due to "
                                "%{bluetooth:OI_STATUS}u, ignoring",
                                static_cast<int>(current), opcode, subOpcode, status);
        return;
    }
    if (OI_IsInternalBuild()) {
        char marker[100];
        std::snprintf(marker, sizeof marker, "HCI stall detected, %s (0x%x)", OI_HCI_OpcodeText(opcode), opcode);
        StackLockGuard lock;
        HciTrace_Marker(marker);
    }
    // Packs both codes into one value, the opcode in the low 16 bits and the sub-opcode above it:
    // opcode 0x0C03 with sub-opcode 0x02 gives 0x00020C03.
    reportHardwareFailure(5, static_cast<uint32_t>(opcode) | (static_cast<uint32_t>(subOpcode) << 16));
    // The restart carries 621 whatever status the timeout came with; that status appears only in
    // the log line for a stack that is not ready.
    requestControllerReset(621, nullptr);
}

// ---- Synchronous commands ----------------------------------------------------------------------

int StackManager::runSynchronousCommand(const char* what, const std::function<OI_STATUS(void (*)(OI_STATUS))>& send,
                                        const char* startFailure, const char* completionFailure) {
    CommandRecord& r = record();
    std::lock_guard<std::mutex> one(r.serial);
    {
        std::lock_guard<std::mutex> l(r.lock);
        // Must precede the send: the completion may run on another thread before the send returns.
        // Setting the flag afterwards would undo its clearing and leave this thread waiting for
        // the full timeout.
        r.waiting = true;
    }
    OI_STATUS s;
    {
        // Held for the send alone, so the stack can go on working and deliver the completion while
        // this thread waits.
        StackLockGuard lock;
        s = send(commandComplete);
    }
    // A command that was not sent gets no completion, so the wait is skipped and the send's own
    // status returned.
    if (s != OI_OK) {
        platform::log::logError(coreLog(), startFailure, s);
        std::lock_guard<std::mutex> l(r.lock);
        r.waiting = false;
        return s;
    }
    std::unique_lock<std::mutex> l(r.lock);
    // The predicate covers a completion that came before the wait began, spurious wakeups and
    // notifications meant for vendor commands. The wait fails only if the flag is still set when
    // the time is up.
    if (!r.done.wait_for(l, std::chrono::milliseconds(commandWaitMs_), [&r] { return !r.waiting; })) {
        // The controller did not answer: this wait fails on its own, it does not take the
        // previous command's status.
        r.waiting = false;
        // Released before logging and reporting, so a completion arriving now is not held up.
        // `serial` stays held until the return.
        l.unlock();
        platform::log::logFault(coreLog(), "%{public}s timed out waiting for the controller", what);
        reportHardwareFailure(4, 0);
        requestControllerReset(9500, nullptr);
        return OI_TIMEOUT;
    }
    // The wait returns with the lock held again, so the status read here cannot change between the
    // check and the return.
    if (r.status != OI_OK) platform::log::logError(coreLog(), completionFailure, r.status);
    return r.status;
}

// Takes the same steps as runSynchronousCommand, but with a completion that also delivers a value.
// A zero handle or null `out` is refused before anything is sent, failures come back as 1, and
// `*out` is written only on success.
int StackManager::readRssi(uint16_t handle, int8_t* out) {
    if (handle == 0 || !out) return 1;
    CommandRecord& r = record();
    std::lock_guard<std::mutex> one(r.serial);
    {
        std::lock_guard<std::mutex> l(r.lock);
        r.waiting = true;
    }
    OI_STATUS s;
    {
        StackLockGuard lock;
        // Lookup and send share one hold of the stack lock, so the connection cannot go away
        // between them. An unknown handle takes the same path as a failed send.
        OI_HCI_CONNECTION* link = OI_HCI_ConnectionFromHandle(handle);
        s = link ? OI_HCI_ReadRSSI(rssiComplete, link) : OI_STATUS_INVALID_HANDLE;
    }
    if (s != OI_OK) {
        platform::log::logError(coreLog(), "Issuing readRSSI failed with status %{bluetooth:OI_STATUS}u", s);
        std::lock_guard<std::mutex> l(r.lock);
        r.waiting = false;
        return 1;
    }
    std::unique_lock<std::mutex> l(r.lock);
    if (!r.done.wait_for(l, std::chrono::milliseconds(commandWaitMs_), [&r] { return !r.waiting; })) {
        r.waiting = false;
        l.unlock();
        reportHardwareFailure(4, 0);
        requestControllerReset(9500, nullptr);
        return 1;
    }
    if (r.status != OI_OK) {
        platform::log::logError(coreLog(), "readRSSI return status %{bluetooth:OI_STATUS}u", r.status);
        return 1;
    }
    *out = r.value;
    return 0;
}

// Does not take `serial`: vendor commands with different indexes can be waited for at the same
// time, each watching its own pending mark.
int StackManager::waitForVscCompletion(uint32_t index) {
    CommandRecord& r = record();
    Chipset* chipset = Chipset::instance();
    const char* name = Chipset::vscName(index);
    std::unique_lock<std::mutex> l(r.lock);
    // Checked under the record's lock, under which vscCommandComplete also clears the mark, so a
    // completion cannot slip in between this check and the sleep. If the command has already
    // finished, or there is no chipset, the stored status is used directly.
    if (!chipset || !chipset->isVscPending(index)) {
        platform::log::logDebug(coreLog(), "%{public}s completed prior to waiting", name);
    } else if (!r.done.wait_for(l, std::chrono::milliseconds(commandWaitMs_),
                                [&] { return !chipset->isVscPending(index); })) {
        l.unlock();
        // A controller busy dumping cannot be expected to answer, so the wait fails without a
        // report or a reset that would disturb the dump.
        if (OI_FirmwareCoreDump_InProgress()) {
            platform::log::logFault(coreLog(),
                                    "%{public}s timedout waiting for controller, however core-dump is in progress, "
                                    "wait for it to complete",
                                    name);
            return OI_TIMEOUT;
        }
        platform::log::logFault(coreLog(), "%{public}s timedout waiting for controller", name);
        if (OI_IsInternalBuild()) {
            char marker[100];
            std::snprintf(marker, sizeof marker, "VSC stall detected, %s (0x%x)", name, index);
            StackLockGuard lock;
            HciTrace_Marker(marker);
        }
        reportHardwareFailure(3, index);
        requestControllerReset(3602, nullptr);
        // The wait failed on its own: it does not answer with an earlier command's status.
        return OI_TIMEOUT;
    }
    // The entry stays after it is read and holds the status of the latest completion for this
    // index. An index with no recorded completion answers OI_OK.
    auto it = r.vendorStatus.find(index);
    return it == r.vendorStatus.end() ? OI_OK : it->second;
}

void StackManager::vscCommandComplete(OI_STATUS status, uint32_t index) {
    CommandRecord& r = record();
    Chipset* chipset = Chipset::instance();
    std::lock_guard<std::mutex> l(r.lock);
    if (status == OI_OK)
        platform::log::logDebug(coreLog(), "%{public}s completed with status %{bluetooth:OI_STATUS}u",
                                Chipset::vscName(index), status);
    else
        platform::log::logError(coreLog(), "%{public}s completed with status %{bluetooth:OI_STATUS}u",
                                Chipset::vscName(index), status);
    // Clearing the mark and storing the status happen under one hold of the lock, so a waiter that
    // finds its mark gone also finds the matching status.
    if (chipset) chipset->endVsc(index);
    r.vendorStatus[index] = status;
    r.done.notify_all();
}

void StackManager::reportFirmwareError(uint32_t value) {
    postRoot(0, [value] { reportHardwareFailure(2, value); });
}

// ---- Link policy -------------------------------------------------------------------------------

namespace {

// Shared by the quirk flag and the name match. A failure is only logged, so the caller goes on
// with the rest of the policy.
void disableRoleSwitch(const BD_ADDR& address) {
    OI_STATUS s;
    {
        StackLockGuard lock;
        s = OI_DEVMGR_SetRoleSwitchDisabled(&address, TRUE);
    }
    if (s != OI_OK)
        platform::log::logError(coreLog(),
                                "Disabling roleswitch for %{private,bluetooth:BD_ADDR}.6P failed with "
                                "%{bluetooth:OI_STATUS}u",
                                address.addr, s);
}

// Device ID vendors of the maker's own devices: (source, vendor).
bool makersOwn(Device* device) {
    uint32_t source = 0, vendor = 0, product = 0, version = 0;
    // A device whose Device ID is not known does not count as the maker's own.
    if (!device->getDeviceId(source, vendor, product, version)) return false;
    // A vendor number has meaning only together with its source: source 1 is the Bluetooth SIG's
    // numbering and source 2 the USB one. Vendor 1452 with source 1 therefore does not match.
    return (vendor == 76 && source == 1) || (vendor == 1452 && source == 2);
}

constexpr int kDefaultsDisableRoleSwitch = 20;
constexpr int kDefaultsExtendedSupervisionTimeout = 21;

}  // namespace

// Applies several independent rules in turn; a failed one is logged and the next still runs. The
// device's properties are read without the stack lock, which each stack call takes for itself. A
// device that has both the quirk flag and the matching name gets its role switch disabled twice.
void StackManager::applyLinkPolicy(const BD_ADDR& address) {
    Device* device = DeviceManager::instance()->getDevice(address, true);
    if (!device) return;
    DeviceDefaults defaults;
    if (device->getDeviceDefaults(defaults)) {
        if (defaults.flag(kDefaultsDisableRoleSwitch)) {
            platform::log::logDefault(coreLog(), "Invoking roleswitch disable for %{private,bluetooth:BD_ADDR}.6P",
                                      address.addr);
            disableRoleSwitch(address);
        }
        if (defaults.flag(kDefaultsExtendedSupervisionTimeout)) {
            platform::log::logDefault(coreLog(), "Setting extended LSTO for %{private,bluetooth:BD_ADDR}.6P to 10000ms",
                                      address.addr);
            OI_STATUS s;
            {
                StackLockGuard lock;
                s = OI_DEVMGR_SetLinkSupervisionTimeout(&address, 10000);
            }
            if (s != OI_OK)
                platform::log::logError(coreLog(),
                                        "Setting extended LSTO for %{private,bluetooth:BD_ADDR}.6P failed with "
                                        "%{bluetooth:OI_STATUS}u",
                                        address.addr, s);
        }
    }
    std::string name = device->getUserDefinedName();
    // The name the user gave takes precedence, so a renamed device is matched by its new name. The
    // comparison is exact, including case.
    if (name.empty()) name = device->getName();
    if (name == "INTEGRATED HANDSFREE") {
        platform::log::logDefault(coreLog(), "Name matched, invoking roleswitch disable for %{private,bluetooth:BD_ADDR}.6P",
                                  address.addr);
        disableRoleSwitch(address);
    }
    uint32_t services = ServiceManager::instance()->getSupportedServices(device);
    platform::log::logDefault(coreLog(), "Device %{private,bluetooth:BD_ADDR}.6P services are %x", address.addr,
                              services);
    // Either of the two service bits is enough.
    if (services & (kServiceWirelessRulo | kServiceWirelessRuloSink)) {
        OI_STATUS s;
        {
            StackLockGuard lock;
            s = OI_DEVMGR_AcceptRoleSwitchSingleConnection(&address, 1);
        }
        if (s != OI_OK)
            platform::log::logError(coreLog(),
                                    "Set accept roleswitch for single connection failed for "
                                    "%{private,bluetooth:BD_ADDR}.6P failed with %{bluetooth:OI_STATUS}u",
                                    address.addr, s);
    }
    uint32_t cod = 0;
    // The class of device is read only for the maker's own devices; if it is unknown, the rule is
    // skipped.
    if (makersOwn(device) && device->getClassOfDevice(cod)) {
        // The major device class sits in bits 8 to 12. Class 0x5A020C gives 0x5A02 & 0x1F = 2, a
        // phone; class 0x38010C gives 1, a computer.
        uint32_t major = (cod >> 8) & 0x1F;
        if (major == 1 || major == 2) {
            OI_STATUS s;
            {
                StackLockGuard lock;
                s = OI_DEVMGR_DisableRoleSwitchSingleConnection(&address, 1);
            }
            if (s != OI_OK)
                platform::log::logError(coreLog(),
                                        "Set disable roleswitch for single connection failed for "
                                        "%{private,bluetooth:BD_ADDR}.6P failed with %{bluetooth:OI_STATUS}u",
                                        address.addr, s);
        }
    }
}

// ---- Microphone and cellular transmit state ----------------------------------------------------

void StackManager::microphoneChanged(bool active) {
    if (Chipset* chipset = Chipset::instance()) chipset->setPowerLdoDuringSleep(active ? 1 : 0);
}

void StackManager::transmitStateChanged(bool started) {
    const uint8_t state = started ? 1 : 0;
    // Recorded before the send and whether or not a chipset exists, so the daemon's state is
    // current even when nothing can be sent.
    DaemonCore::instance()->setLteCoexState(state);
    if (Chipset* chipset = Chipset::instance()) chipset->sendLteVsc(state, true);
}

// ---- Test modes --------------------------------------------------------------------------------

int StackManager::enableDeviceUnderTestMode() {
    platform::log::logDefault(coreLog(), "Putting device into test mode");
    if (!isReady()) return kStackResultNotReady;
    // The reset has to come first, because it returns the controller to its defaults and would
    // wipe out the scan and filter settings made below.
    int s = runSynchronousCommand(
        "HCI Reset", [](void (*done)(OI_STATUS)) { return OI_HCI_Reset(done); },
        "Failed to enable DUT mode with result %{bluetooth:OI_STATUS}u",
        "OI_HCI_EnableDeviceUnderTestMode callback failed with result %{bluetooth:OI_STATUS}u");
    // Each following step runs only while `s` is still OI_OK, so the first failure skips all the
    // others.
    if (s == OI_OK) {
        StackLockGuard lock;
        LE_GAP_HandleControllerReset(TRUE);
    }
    if (s == OI_OK)
        s = runSynchronousCommand(
            "Write Scan Enable",
            [](void (*done)(OI_STATUS)) {
                // The value 3 turns on both inquiry scan and page scan, so a tester can find the
                // device and connect to it.
                return OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, done, static_cast<OI_UINT8>(3));
            },
            "Failed to write scan enable with result %{bluetooth:OI_STATUS}u",
            "OI_HCICMD_WriteScanEnable callback failed with result %{bluetooth:OI_STATUS}u");
    if (s == OI_OK)
        s = runSynchronousCommand(
            "Set Event Filter",
            [](void (*done)(OI_STATUS)) {
                // Connection setup, from all devices, auto-accept with role switch off.
                static const OI_BYTE accept = 2;
                return OI_HCI_SetEventFilter(done, 2, 0, 1, &accept);
            },
            "Failed to set event filter with result %{bluetooth:OI_STATUS}u",
            "OI_HCI_SetEventFilter callback failed with result %{bluetooth:OI_STATUS}u");
    if (s == OI_OK)
        s = runSynchronousCommand(
            "Enable Device Under Test Mode",
            [](void (*done)(OI_STATUS)) { return OI_HCI_EnableDeviceUnderTestMode(done); },
            "Failed to enable DUT mode with result %{bluetooth:OI_STATUS}u",
            "OI_HCI_EnableDeviceUnderTestMode callback failed with result %{bluetooth:OI_STATUS}u");
    // By now the controller may already have been reset behind the running stack, and no step
    // restores it, so a failure is fatal instead of being returned to the caller.
    if (s != OI_OK) {
        OI_FatalError(OI_STATUS_INVALID_STATE);
        return 1;  // only reached when a test's terminator returned
    }
    {
        StackLockGuard lock;
        OI_DEVMGR_SetTestModeActive(TRUE);
        LE_GAP_SetDeviceUnderTest(TRUE);
    }
    // The flag is set last, after every command has succeeded and with the stack lock released
    // again.
    MutexGuard g(stateLock_);
    dutMode_ = true;
    return 0;
}

// Needs no ready stack: it answers from the flag in any state and returns 0.
int StackManager::isInDeviceUnderTestMode(bool& out) {
    MutexGuard g(stateLock_);
    out = dutMode_;
    return 0;
}

namespace {

OI_UINT8 leChannel(uint32_t frequencyMHz) {
    // 2402 gives channel 0, 2440 gives 19 and 2480 gives 39; an odd frequency rounds down, so 2441
    // also gives 19. Below 2402 the unsigned subtraction would wrap, which is why startLeTest
    // checks the range before it runs the start function that calls this.
    return static_cast<OI_UINT8>((frequencyMHz - kLowestFrequency) / 2);
}

}  // namespace

// The checks and bookkeeping both LE test modes share; `start` runs under the stack lock.
int StackManager::startLeTest(const char* startMessage, const char* failureFormat,
                              const std::function<OI_STATUS()>& start, uint32_t frequencyMHz) {
    platform::log::logDefault(coreLog(), startMessage);
    // Checked before readiness, so a bad frequency answers 3 even while the stack is off.
    if (frequencyMHz < kLowestFrequency || frequencyMHz > kHighestFrequency) return 3;
    if (!isReady()) return kStackResultNotReady;
    {
        // Claimed under the state lock, started without it: a holder of the stack lock may be
        // waiting for the state lock.
        MutexGuard g(stateLock_);
        if (leTestMode_) {
            platform::log::logError(coreLog(), "LE Test is already running.");
            return 1;
        }
        // Claiming the mode before the start makes a second caller fail the check above while the
        // first is still talking to the stack.
        leTestMode_ = true;
    }
    OI_STATUS s;
    {
        StackLockGuard lock;
        s = start();
    }
    if (s != OI_OK) {
        {
            MutexGuard g(stateLock_);
            // Gives the claim back; otherwise later starts would be refused as already running.
            leTestMode_ = false;
        }
        platform::log::logError(coreLog(), failureFormat, s);
        return static_cast<int>(s);
    }
    return 0;
}

int StackManager::startLeTransmitterTest(uint32_t frequencyMHz, uint32_t length, uint32_t payload) {
    // Lengths and payload types beyond a byte are the LE layer's to refuse.
    return startLeTest(
        "Putting device into LE TX test mode",
        "Failed to enable LE TX Test mode with result %{bluetooth:OI_STATUS}u",
        [&] {
            // Values are capped at 255 before being narrowed, because a plain cast would wrap: a
            // length of 300 would become 44 and pass as valid.
            return LE_Test_StartTransmitter(leChannel(frequencyMHz),
                                            static_cast<OI_UINT8>(std::min<uint32_t>(length, 0xFF)),
                                            static_cast<OI_UINT8>(std::min<uint32_t>(payload, 0xFF)));
        },
        frequencyMHz);
}

int StackManager::startLeReceiverTest(uint32_t frequencyMHz) {
    // The function object is called before startLeTest returns, so capturing the frequency by
    // reference holds.
    return startLeTest(
        "Putting device into LE RX test mode",
        "Failed to enable LE RX Test mode with result %{bluetooth:OI_STATUS}u",
        [&] { return LE_Test_StartReceiver(leChannel(frequencyMHz)); }, frequencyMHz);
}

// A result of 0 means that the stop was accepted, not that the test is over. The mode stays
// claimed until leTestEnded has run, so a new test started before then is refused.
int StackManager::stopLeTest() {
    platform::log::logDefault(coreLog(), "Stopping LE test mode");
    if (!isReady()) return kStackResultNotReady;
    {
        MutexGuard g(stateLock_);
        if (!leTestMode_) {
            platform::log::logError(coreLog(), "LE Test is not running.");
            return 1;
        }
    }
    OI_STATUS s;
    {
        StackLockGuard lock;
        s = LE_Test_End(&StackManager::leTestDone);
    }
    // The mode flag is left set here, so the stop can be tried again.
    if (s != OI_OK) {
        platform::log::logError(coreLog(), "Failed to stop LE Test mode with result %{bluetooth:OI_STATUS}u", s);
        return static_cast<int>(s);
    }
    return 0;
}

// On the stack thread, which may not take stateLock: the end is recorded on the root queue.
void StackManager::leTestDone(OI_STATUS status, OI_UINT16 packets) {
    if (StackManager* m = g_activeStackManager.load())
        m->postRoot(0, [m, status, packets] { m->leTestEnded(status, packets); });
}

void StackManager::leTestEnded(OI_STATUS status, uint16_t packets) {
    {
        MutexGuard g(stateLock_);
        // Cleared whatever the status, and before the event goes out, so a client that reacts to
        // the event can start the next test.
        leTestMode_ = false;
    }
    platform::log::logDefault(coreLog(), "LE test mode stopped : %{bluetooth:OI_STATUS}u, packets = %d", status,
                              static_cast<int>(packets));
    LocalDevice::instance()->sendLeTestStoppedEvent(status, packets);
}

// ---- Coexistence -------------------------------------------------------------------------------

namespace {

// Both bounds are included, and skipFive leaves out chip 5 from within them. Without a chipset the
// id counts as 4000, just above the 3999 that callers use as their upper bound, so the command is
// treated as not for this controller.
bool chipIn(uint32_t low, uint32_t high, bool skipFive) {
    Chipset* chipset = Chipset::instance();
    uint32_t id = chipset ? chipset->chipId() : 4000;
    return id >= low && id <= high && !(skipFive && id == 5);
}

}  // namespace

// The coexistence commands check readiness and send without the state lock: the send takes the
// stack lock, whose holders may be waiting for the state lock.
int StackManager::setMwsExternalFrameConfig(const MwsFrameConfig& c) {
    if (!isReady()) return kStackResultNotReady;
    // The period count has to be checked before the loops below, which index arrays of 32 entries
    // with it.
    if (!chipIn(1, 3999, true) || c.periodCount > 32) return 1;
    // HCI sends multi-byte parameters least significant byte first.
    ByteBufferWriter w(kByteOrderLittleEndian);
    w.appendUInt16(c.frameDuration);
    w.appendUInt16(c.frameSyncAssertOffset);
    w.appendUInt16(c.frameSyncAssertJitter);
    w.appendUInt8(c.periodCount);
    // All durations come first and then all types, not pairs of the two. Two periods make 7 + 4 +
    // 2 = 13 bytes.
    for (int i = 0; i < c.periodCount; ++i) w.appendUInt16(c.periodDuration[i]);
    for (int i = 0; i < c.periodCount; ++i) w.appendUInt8(c.periodType[i]);
    return sendMws(OI_HCI_SetExternalFrameConfiguration, w);
}

int StackManager::setMwsChannelParameters(const MwsChannelParameters& p) {
    if (!isReady()) return kStackResultNotReady;
    // An unsuited chip counts as success here, unlike in the other coexistence commands, which
    // answer 1.
    if (!chipIn(1, 3999, true)) return 0;
    ByteBufferWriter w(kByteOrderLittleEndian);
    w.appendUInt8(p.channelEnable);
    w.appendUInt16(p.rxCenterFrequency);
    w.appendUInt16(p.txCenterFrequency);
    w.appendUInt16(p.rxChannelBandwidth);
    w.appendUInt16(p.txChannelBandwidth);
    w.appendUInt8(p.channelType);
    return sendMws(OI_HCI_SetMwsChannelParameters, w);
}

int StackManager::setMwsSignaling(const MwsSignaling& m) {
    if (!isReady()) return kStackResultNotReady;
    // Chip 5 is accepted here, unlike for the frame configuration and the channel parameters.
    if (!chipIn(1, 3999, false)) return 1;
    ByteBufferWriter w(kByteOrderLittleEndian);
    for (uint16_t v : m.values) w.appendUInt16(v);
    return sendMws(OI_HCI_SetMwsSignaling, w);
}

int StackManager::setMwsScanFrequencyTable(const MwsScanFrequencyTable& t) {
    if (!isReady()) return kStackResultNotReady;
    // The top two bits are ignored: 0x50 counts as 16 entries and is accepted, 0x51 as 17 and is
    // refused below, before the 16-entry tables are used.
    uint8_t count = t.count & 0x3F;
    if (!chipIn(4, 3999, false) || count > 16) return 1;
    StackLockGuard lock;
    // The length covers the count byte and, for each entry, two bytes of low and two of high
    // frequency: 16 entries make 65 bytes. The tables are passed as arrays, so this command does
    // not go through sendMws.
    return OI_HCI_SetMwsScanFrequencyTable(mwsSent, static_cast<OI_UINT8>(1 + 4 * count), count, t.low, t.high) ==
                   OI_OK
               ? 0
               : 1;
}
