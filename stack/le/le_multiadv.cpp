/*
 * Runs advertising as chains of controller commands, where each completion sends the next command.
 * A start stores the caller's settings in an Instance, then sends parameters, data, scan response
 * and enable; a stop disables the advertising instances one after the other. Both chains end in
 * endChain, which either carries on a pending restart or calls the stored completion. They share
 * the global g, whose count selects the vendor commands (non-zero) or the Core ones (zero). The
 * start completions check the instance's state first, so setting it to idle abandons a start in
 * progress.
 */
#include "stack/le/le_multiadv.h"

#include <string.h>

#include <initializer_list>

#include "stack/hci/hci_cmd.h"
#include "stack/le/le_adv.h"
#include "stack/runtime/debug.h"

namespace {

// Holds copies of the settings, not the caller's pointers, so that a restart can send them again
// long after LE_StartAdvertising returned.
struct Instance {
    LE_ADV_COMPLETE_CB completion;
    void* context;
    OI_UINT16 minInterval;
    OI_UINT16 maxInterval;
    OI_UINT8 type;
    // Byte 0 is the address type, bytes 1 to 6 the address; startChain splits them for the Core
    // command.
    OI_UINT8 directAddress[7];
    OI_UINT8 channelMap;
    OI_UINT8 filterPolicy;
    OI_UINT8 advLength;
    OI_UINT8 adv[LE_ADV_DATA_SIZE];
    OI_UINT8 scanLength;
    OI_UINT8 scan[LE_ADV_DATA_SIZE];
    OI_UINT8 state;
};

struct MultiAdvState {
    Instance inst[LE_ADV_MAX_INSTANCES];
    // Both the number of created instances and the mode switch. It is zeroed whenever ops is
    // removed, so a non-zero count implies that ops is set.
    OI_UINT8 count;
    OI_UINT8 handles[LE_ADV_MAX_INSTANCES];
    // The instance the running chain works on. Status completions carry no instance, so they find
    // theirs here.
    OI_UINT8 current;
    OI_UINT8 restart;
    // The instances a restart brings back, one bit each; the first goes with the restart flag.
    OI_UINT8 restartMask;
    // Non-null blocks another initialisation and lets createDone act. It stays set after success
    // and is cleared by a failure, a deinitialisation, the removal of the vendor commands or a
    // full reset.
    LE_MULTIADV_INIT_CB initCompletion;
    OI_UINT8 secondAddress[7];
    const LE_MULTIADV_VENDOR_OPS* ops;
} g;

bool multi() {
    return g.count != 0;
}

// The fallback to 0 keeps the index inside inst whatever current holds.
Instance& cur() {
    return g.inst[g.current < LE_ADV_MAX_INSTANCES ? g.current : 0];
}

// Declared ahead because the chains are circular: a start step ends in endChain, which may call
// startChain for the next instance of a restart.
void endChain(OI_STATUS status, bool stopped, OI_UINT8 instance);
OI_STATUS startChain(OI_UINT8 instance);

// ---- the start chain ----

void startStepFailed(OI_STATUS s) {
    OI_LOG_ERROR(OI_MODULE_LE, s, "Could not start advertising : %!", s);
    cur().state = LE_ADV_STATE_IDLE;
    // The error status keeps endChain from going on with a restart, so the remaining instances are
    // not started and the caller is told.
    endChain(s, false, g.current);
}

// A completion that finds its instance no longer starting (a connection or a reset came in
// between) has nothing left to do.
bool starting() {
    return cur().state == LE_ADV_STATE_STARTING;
}

// Last step of a start. Success goes to endChain too, since that is where a restart moves on to
// its next instance.
void enableDone(OI_STATUS s) {
    if (!starting()) return;
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LE, s, "Could not start advertising : %!", s);
    cur().state = s == OI_OK ? LE_ADV_STATE_ADVERTISING : LE_ADV_STATE_IDLE;
    endChain(s, false, g.current);
}

OI_STATUS sendEnable() {
    if (multi()) return g.ops->setEnable(g.handles[g.current], 1, 0, 0, enableDone);
    return OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISE_ENABLE, enableDone, 1);
}

void scanResponseDone(OI_STATUS s) {
    if (!starting()) return;
    // One status variable serves both cases: a failed scan response and an enable that could not
    // be sent take the same failure path.
    if (s == OI_OK) s = sendEnable();
    if (s != OI_OK) startStepFailed(s);
}

void advDataDone(OI_STATUS s) {
    if (!starting()) return;
    if (s != OI_OK) return startStepFailed(s);
    Instance& i = cur();
    s = multi() ? g.ops->setScanResponse(g.handles[g.current], i.scanLength, i.scan, scanResponseDone)
                : OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_SCAN_RESPONSE_DATA, scanResponseDone, i.scanLength, i.scan);
    // Without a scan response the empty one may be skipped.
    if (s != OI_OK && i.scanLength == 0) s = sendEnable();
    if (s != OI_OK) startStepFailed(s);
}

void paramsDone(OI_STATUS s) {
    if (!starting()) return;
    if (s != OI_OK) return startStepFailed(s);
    Instance& i = cur();
    s = multi() ? g.ops->setData(g.handles[g.current], i.advLength, i.adv, advDataDone)
                : OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISING_DATA, advDataDone, i.advLength, i.adv);
    if (s != OI_OK) startStepFailed(s);
}

// Sends the first command of an instance's start with its stored settings.
OI_STATUS startChain(OI_UINT8 instance) {
    // Must be set before the command goes out, because paramsDone and the steps after it look up
    // their instance through current.
    g.current = instance;
    Instance& i = g.inst[instance];
    OI_STATUS s;
    if (multi()) {
        // The instance's own random address was given when it was created.
        s = g.ops->setParams(g.handles[instance], i.minInterval, i.maxInterval, i.type, i.channelMap, i.filterPolicy,
                             paramsDone);
    } else {
        OI_UINT8 own[7];
        LE_GAP_GetLocalAddress(own);
        BD_ADDR direct;
        // Skips the type byte, which is passed separately as directAddress[0]. Without a peer
        // address the stored bytes are zero.
        memcpy(direct.addr, &i.directAddress[1], OI_BD_ADDR_BYTE_SIZE);
        s = OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISING_PARAMETERS, paramsDone, i.minInterval, i.maxInterval,
                               i.type, own[0], i.directAddress[0], &direct, i.channelMap, i.filterPolicy);
    }
    // Set only once the command is out, which relies on completions arriving later: one that ran
    // inside the send would not find STARTING and would drop the chain. On failure the state is
    // left as it was, for the caller to settle.
    if (s == OI_OK) i.state = LE_ADV_STATE_STARTING;
    return s;
}

// The next instance a restart brings back, or LE_ADV_MAX_INSTANCES.
OI_UINT8 takeRestart() {
    // Takes the lowest bit first and clears it, so each instance is brought back once. A mask of 3
    // yields 0, then 1, then 2 (LE_ADV_MAX_INSTANCES) for empty.
    for (OI_UINT8 n = 0; n < LE_ADV_MAX_INSTANCES; ++n) {
        if (g.restartMask & (1u << n)) {
            g.restartMask = (OI_UINT8)(g.restartMask & ~(1u << n));
            return n;
        }
    }
    return LE_ADV_MAX_INSTANCES;
}

void endChain(OI_STATUS status, bool stopped, OI_UINT8 instance) {
    // A failed start or a finished stop wipes the instance's payload; intervals, type and the
    // other settings stay. A successful start skips this, as its data is needed for a later
    // restart.
    if (instance < LE_ADV_MAX_INSTANCES && (status != OI_OK || stopped)) {
        Instance& i = g.inst[instance];
        memset(i.adv, 0, sizeof i.adv);
        memset(i.scan, 0, sizeof i.scan);
        i.advLength = i.scanLength = 0;
        i.state = LE_ADV_STATE_IDLE;
    }
    // Reached after each successful start of a restart. With both instances in the mask, the stop
    // chain starts instance 0, this point starts instance 1 when 0 is up, and the next pass finds
    // the mask empty and finishes.
    if (g.restart && status == OI_OK) {
        // A restart brings back every instance that was advertising, one after the other;
        // stopping them all and re-enabling only the first would lose the second silently.
        for (OI_UINT8 next = takeRestart(); next < LE_ADV_MAX_INSTANCES; next = takeRestart()) {
            OI_STATUS s = startChain(next);
            if (s == OI_OK) return;
            OI_LOG_ERROR(OI_MODULE_LE, s, "Failed to restart advertising : %!", s);
            // Carries the failure to the completion below; instances still in the mask are dropped
            // with it.
            status = s;
            break;
        }
    }
    const bool wasRestart = g.restart != 0;
    // Cleared before the completion is called, so a callback that starts or restarts advertising
    // does not meet the old restart.
    g.restart = 0;
    g.restartMask = 0;
    // An internal restart ends silently; one that failed tells the caller, whose advertising
    // has stopped.
    if (wasRestart && status == OI_OK) return;
    LE_ADV_COMPLETE_CB cb = g.inst[1].completion ? g.inst[1].completion : g.inst[0].completion;
    // Both completions can be null, for example when a link comes up before any start was made.
    if (cb) cb(status, g.inst[0].context);
}

// ---- the stop chain ----

void multiStopStep(OI_STATUS status) {
    // Serves as the completion of each disable command, and LE_StopAdvertisingOnConnect also calls
    // it directly to finish a stop. The instance at current is done; the loop looks only at those
    // after it, so with two instances and current 0 it tries 1, and with current 1 it falls
    // through.
    if (g.current < LE_ADV_MAX_INSTANCES) g.inst[g.current].state = LE_ADV_STATE_IDLE;
    for (OI_UINT8 n = (OI_UINT8)(g.current + 1); n < g.count; ++n) {
        if (g.inst[n].state != LE_ADV_STATE_ADVERTISING) continue;
        g.current = n;
        OI_STATUS s = g.ops->setEnable(g.handles[n], 0, 0, 0, multiStopStep);
        if (s == OI_OK) {
            g.inst[n].state = LE_ADV_STATE_STOPPING;
            // One disable is outstanding at a time; its completion enters this function again with
            // current moved to n.
            return;
        }
        OI_LOG_ERROR(OI_MODULE_LE, s, "Could not stop the LE advertising : %!", s);
    }
    // Every instance should be idle by now. One whose disable could not be sent above is still
    // ADVERTISING and is captured here.
    for (const Instance& i : g.inst)
        if (i.state != LE_ADV_STATE_IDLE) OI_AssertCapture();
    if (g.restart) {
        const OI_UINT8 first = takeRestart();
        // An empty mask gives LE_ADV_MAX_INSTANCES, which must not reach startChain as an index,
        // so it becomes an error instead.
        OI_STATUS s = first < LE_ADV_MAX_INSTANCES ? startChain(first) : OI_STATUS_INVALID_STATE;
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LE, s, "Failed to restart advertising : %!", s);
            g.inst[0].state = LE_ADV_STATE_IDLE;
            endChain(s, false, 0);
        }
        // No completion here: the restart's start chain is now running and reaches endChain
        // itself.
        return;
    }
    g.inst[0].state = LE_ADV_STATE_IDLE;
    endChain(status, true, 0);
}

void singleStopDone(OI_STATUS status) {
    g.inst[0].state = LE_ADV_STATE_IDLE;
    if (g.restart) {
        // Drops bit 0, as instance 0 is started directly below. Left set, it would make endChain
        // start the same instance a second time once this start succeeded.
        takeRestart();
        OI_STATUS s = startChain(0);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LE, s, "Failed to restart advertising : %!", s);
            endChain(s, false, 0);
        }
        return;
    }
    endChain(status, true, 0);
}

// ---- initialisation ----

void createDone(OI_STATUS status, OI_UINT8 handle) {
    // A create command that completes after a deinitialisation or after the vendor commands were
    // removed finds no completion and must not add a handle.
    if (!g.initCompletion) return;
    LE_MULTIADV_INIT_CB done = g.initCompletion;
    if (status != OI_OK) {
        // The instances created so far stay.
        g.initCompletion = nullptr;
        done(status, g.handles, g.count);
        return;
    }
    // The completion stays set after success, so the check above does not stop a surplus call;
    // this one keeps it from writing past handles.
    if (g.count >= LE_ADV_MAX_INSTANCES) return;
    // The old count is the slot, the new count the next instance id. The first completion fills
    // handles[0], makes count 1 and creates instance 1; the second fills handles[1], makes count 2
    // and reports success.
    g.handles[g.count++] = handle;
    if (g.count == LE_ADV_MAX_INSTANCES) {
        done(OI_OK, g.handles, g.count);
        return;
    }
    LE_GAP_MakeNonResolvableAddress(g.secondAddress);
    OI_STATUS s = g.ops->createInstance(g.count, g.secondAddress, createDone);
    if (s != OI_OK) {
        // Cleared before the call, so the callback does not find an initialisation still running.
        // The count passed on tells how many handles are valid, here 1.
        g.initCompletion = nullptr;
        done(s, g.handles, g.count);
    }
}

}  // namespace

void LE_SetMultiAdvVendorOps(const LE_MULTIADV_VENDOR_OPS* ops) {
    // Only the pointer is kept, so the table must stay valid for as long as it is installed.
    g.ops = ops;
    // Instances without their commands cannot be driven: back to single-instance mode.
    if (!ops) {
        g.count = 0;
        g.initCompletion = nullptr;
    }
}

OI_STATUS LE_InitMultipleAdvertising(LE_MULTIADV_INIT_CB completion, const OI_UINT8 address[7]) {
    if (g.initCompletion) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_STATE, "Already initializing");
        return OI_STATUS_INVALID_STATE;
    }
    if (g.count) return OI_STATUS_ALREADY_INITIALIZED;
    // Stored settings, states and any pending restart belong to single-instance mode and are
    // dropped before the mode changes; this happens even when the vendor commands turn out to be
    // absent.
    LE_ResetAdvertisingInstances();
    if (!g.ops || !g.ops->createInstance) return BT_VSC_NOT_IMPLEMENTED_ERROR;
    g.initCompletion = completion;
    OI_STATUS s = g.ops->createInstance(0, address, createDone);
    // Without this a failed first command would make every later attempt report that
    // initialisation is already running.
    if (s != OI_OK) g.initCompletion = nullptr;
    return s;
}

OI_STATUS LE_DeinitMultipleAdvertising(void) {
    if (g.count == 0) return OI_STATUS_NOT_INITIALIZED;
    for (OI_UINT8 n = 0; n < g.count; ++n)
        if (g.ops->removeInstance) g.ops->removeInstance(g.handles[n]);
    g.count = 0;
    // The completion outlives a successful initialisation, so it has to go here for a later
    // LE_InitMultipleAdvertising to be accepted.
    g.initCompletion = nullptr;
    return OI_OK;
}

// Checks everything before storing anything, so a rejected call leaves the instance's earlier
// settings intact. An error returned from here is the whole report; the completion is called only
// for a chain whose first command went out.
OI_STATUS LE_StartAdvertising(LE_ADV_COMPLETE_CB completion, void* context, OI_UINT16 minInterval,
                              OI_UINT16 maxInterval, OI_UINT8 type, const OI_UINT8* directAddress,
                              OI_UINT8 channelMap, OI_UINT8 filterPolicy, OI_UINT8 advLength, const OI_UINT8* advData,
                              OI_UINT8 scanLength, const OI_UINT8* scanData, OI_UINT8 instance) {
    if (!completion) return OI_STATUS_INVALID_PARAMETERS;
    if (instance != 0 && g.count == 0) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS,
                     "We're doing legacy advertising, why did we try to set handle to %d", instance);
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // While initialisation is half done count is 1, so instance 1 is refused until its handle
    // exists.
    if (instance >= LE_ADV_MAX_INSTANCES || (multi() && instance >= g.count)) return OI_STATUS_INVALID_PARAMETERS;
    g.current = instance;
    Instance& i = g.inst[instance];
    if (i.state != LE_ADV_STATE_IDLE) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_BUSY_FAIL, "LE Advertising already in progress (handle:%d state:%d).", instance,
                     i.state);
        return OI_BUSY_FAIL;
    }
    // Core Vol 4 Part E 7.8.5: intervals 0x0020 to 0x4000.
    for (OI_UINT16 v : {minInterval, maxInterval}) {
        // The unit is 0.625 ms: 0x0020 is 32 units, or 20 ms, and 0x4000 is 16384 units, or 10.24
        // s.
        if (v < 0x0020 || v > 0x4000) {
            OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid advertising interval parameters : %d", v);
            return OI_STATUS_INVALID_PARAMETERS;
        }
    }
    if (type > 3) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid advertising type parameters : %d", type);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // Type 1 is directed advertising, the one type that cannot do without a peer address.
    if (type == 1 && !directAddress) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Address can't be NULL");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (type == 1 && directAddress[0] > 1) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid address type parameters : %d",
                     directAddress[0]);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // One bit for each of the three advertising channels, so 1 to 7 means that at least one is in
    // use.
    if (channelMap < 1 || channelMap > 7) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid advertising map parameters : %d",
                     channelMap);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (filterPolicy > 3) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid advertising filter parameters : %d",
                     filterPolicy);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (advLength && !advData) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid advertising data length parameters : %d",
                     advLength);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (scanLength && !scanData) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid scan data length parameters : %d",
                     scanLength);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // The buffers hold what one advertising PDU carries; the commands send no more.
    if (advLength > LE_ADV_DATA_SIZE || scanLength > LE_ADV_DATA_SIZE) return OI_STATUS_INVALID_PARAMETERS;

    // A start of instance 0 begins a new set: a completion left on instance 1 by an earlier
    // two-instance start would otherwise take this start's end.
    if (instance == 0) {
        g.inst[1].completion = nullptr;
        g.inst[1].context = nullptr;
    }
    i.completion = completion;
    i.context = context;
    i.minInterval = minInterval;
    i.maxInterval = maxInterval;
    i.type = type;
    if (directAddress) {
        memcpy(i.directAddress, directAddress, sizeof i.directAddress);
    } else {
        // Clears the address of an earlier directed start, so that it is not sent with this one.
        memset(i.directAddress, 0, sizeof i.directAddress);
    }
    i.channelMap = channelMap;
    i.filterPolicy = filterPolicy;
    // The Core data commands carry a fixed 31-byte field, so bytes beyond the new length must be
    // zero rather than left over from a longer payload.
    memset(i.adv, 0, sizeof i.adv);
    memset(i.scan, 0, sizeof i.scan);
    if (advLength) memcpy(i.adv, advData, advLength);
    if (scanLength) memcpy(i.scan, scanData, scanLength);
    i.advLength = advLength;
    i.scanLength = scanLength;
    OI_STATUS s = startChain(instance);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Could not start a LE advertising %!", s);
        i.state = LE_ADV_STATE_IDLE;
    }
    return s;
}

// With no instance in ADVERTISING this returns OI_OK at once and the completion is not called.
OI_STATUS LE_StopAdvertising(void) {
    if (multi()) {
        for (OI_UINT8 n = 0; n < g.count; ++n) {
            if (g.inst[n].state != LE_ADV_STATE_ADVERTISING) continue;
            // Only the first advertising instance is disabled here; multiStopStep continues from
            // current with the ones after it.
            g.current = n;
            OI_STATUS s = g.ops->setEnable(g.handles[n], 0, 0, 0, multiStopStep);
            if (s != OI_OK) {
                OI_LOG_ERROR(OI_MODULE_LE, s, "Could not stop the LE advertising : %!", s);
                return OI_OK;
            }
            g.inst[n].state = LE_ADV_STATE_STOPPING;
            return OI_OK;
        }
        return OI_OK;
    }
    if (g.inst[0].state != LE_ADV_STATE_ADVERTISING) return OI_OK;
    g.current = 0;
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISE_ENABLE, singleStopDone, 0);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Could not stop the LE advertising : %!", s);
        return s;
    }
    g.inst[0].state = LE_ADV_STATE_STOPPING;
    return OI_OK;
}

void LE_StopAdvertisingOnConnect(void) {
    // Cancelled first: the stop steps called below would otherwise take a pending restart as
    // theirs and begin advertising again.
    g.restart = 0;
    g.restartMask = 0;
    // Going idle also makes late completions of a start chain return without sending their next
    // command.
    for (Instance& i : g.inst) i.state = LE_ADV_STATE_IDLE;
    if (multi()) {
        // Core Vol 6 Part B 4.4.2: the controller ended the set that was connected to.
        for (OI_UINT8 n = 1; n < g.count; ++n) {
            OI_STATUS s = g.ops->setEnable(g.handles[n], 0, 0, 0, nullptr);
            if (s != OI_OK)
                OI_LOG_ERROR(OI_MODULE_LE, s,
                             "Could not stop the LE advertising for handle %d with status %!, but moving forward !",
                             g.handles[n], s);
        }
        g.current = 0;
        // All states are idle, so the step finds nothing to disable and goes straight to endChain,
        // which reports OI_OK to the caller.
        multiStopStep(OI_OK);
        return;
    }
    singleStopDone(OI_OK);
}

OI_STATUS LE_RestartAdvertising(OI_UINT8 onlyIfWhiteListFiltered) {
    // Instance 0 decides for the whole set. A second request during a pending restart changes
    // nothing, as that restart will send the stored settings anyway.
    if (g.inst[0].state != LE_ADV_STATE_ADVERTISING || g.restart) return OI_OK;
    if (onlyIfWhiteListFiltered && g.inst[0].filterPolicy != 3) return OI_OK;
    OI_UINT8 mask = 0;
    for (OI_UINT8 n = 0; n < LE_ADV_MAX_INSTANCES; ++n)
        if (g.inst[n].state == LE_ADV_STATE_ADVERTISING) mask = (OI_UINT8)(mask | (1u << n));
    // The mask must be collected before this call, which moves an instance to STOPPING. With both
    // advertising it is 1 | 2 = 3.
    OI_STATUS s = LE_StopAdvertising();
    if (s == OI_OK) {
        // Set after the stop command is out and before its completion arrives, which then starts
        // the instances again instead of reporting a stop.
        g.restart = 1;
        g.restartMask = mask;
    }
    return s;
}

OI_STATUS LE_SetAdvInstanceRandomAddress(const OI_UINT8 address[7], LE_MULTIADV_STATUS_CB completion) {
    // Returns OI_OK without calling the completion, so a caller must not take OI_OK as a promise
    // that it will come.
    if (g.count == 0 || !g.ops || !g.ops->setRandomAddress) return OI_OK;
    return g.ops->setRandomAddress(g.handles[0], address, completion);
}

OI_UINT8 LE_NumOfAdvInstances(void) {
    return g.count;
}

OI_BOOL LE_IsConnectableAdvertising(void) {
    // Types 0 and 1 are the connectable ones, undirected and directed; 2 and 3 accept no
    // connection.
    return g.inst[0].state == LE_ADV_STATE_ADVERTISING && g.inst[0].type <= 1;
}

OI_BOOL LE_IsAdvertisingIdle(void) {
    // STOPPING already counts as idle, STARTING does not.
    return g.inst[0].state == LE_ADV_STATE_IDLE || g.inst[0].state == LE_ADV_STATE_STOPPING;
}

const OI_UINT8* LE_GetAdvInstanceAddress(void) {
    // Points into the shared state: all zero until createDone makes the address for instance 1,
    // and overwritten by a later initialisation.
    return g.secondAddress;
}

OI_UINT8 LE_GetAdvInstanceState(OI_UINT8 instance) {
    return instance < LE_ADV_MAX_INSTANCES ? g.inst[instance].state : (OI_UINT8)LE_ADV_STATE_IDLE;
}

void LE_ResetAdvertisingInstances(void) {
    // Drops stored completions without calling them. The mode, the handles and the vendor commands
    // are left alone.
    for (Instance& i : g.inst) i = Instance{};
    g.restart = 0;
    g.restartMask = 0;
}

void LE_MultiAdv_Reset(void) {
    // Saved first because the assignment below clears the whole state, ops included.
    const LE_MULTIADV_VENDOR_OPS* ops = g.ops;
    g = MultiAdvState{};
    g.ops = ops;
}

void LE_MultiAdv_ResetAll(void) {
    // Clears the vendor commands as well, so multi-instance mode needs LE_SetMultiAdvVendorOps
    // again.
    g = MultiAdvState{};
}
