/*
 * Keeps the device's own LE addresses and starts and stops advertising on top of the advertising
 * manager and HCI. All state sits in one static struct: a table of addresses indexed by type, the
 * type in use, and a cursor over the instances being started. Private addresses rotate in a loop:
 * a refresh generates and writes one, the write's completion arms a timer, and the timer refreshes
 * again. Two instances start one after the other, the first one's completion starting the second
 * from the saved parameters. LE_GAP_AddressesInit has to fill the table before LE_GAP_Init selects
 * an entry from it.
 */
#include "stack/le/le_adv.h"

#include <string.h>

#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_init.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

struct AdvState {
    // Indexed by the LE_ADDR_ type. Byte 0 of an entry is 0 for public and 1 for random; bytes 1
    // to 6 are the address with its most significant byte first, which is why the type bits are
    // forced in byte 1.
    OI_UINT8 addresses[4][7];
    OI_UINT8 LeCurrentAddressType;
    OI_UINT8 gPeripheralPrivacyFlagEnabled;
    OI_UINT8 gAutoAddressRefresh;
    // A flag, not a count: one release ends the hold however often it was set.
    OI_UINT8 hold;
    // For both timers 0 means "not running"; a callback clears its own handle on entry so that a
    // spent handle is never cancelled.
    OI_CALLBACK_HANDLE rotationTimer;
    OI_UINT8 ADFlags;
    OI_INT8 advTxPower;
    LE_ADV_INSTANCE_PARAMS instances[LE_ADV_MAX_INSTANCES];
    OI_UINT8 instanceCount;
    // Cursor of the start sequence: the next instance to start. After an accepted start it is one
    // past the instance whose completion is awaited.
    OI_UINT8 currentAdvHandle;
    // The caller's completion while two instances start; null for a single instance, whose
    // completion goes straight to the manager.
    LE_ADV_COMPLETE_CB gMultiAdvCompleteCb;
    OI_CALLBACK_HANDLE limitedTimer;
    LE_MULTIADV_INIT_CB initCallback;
    LE_GAP_RANDOM_FUNC random;
} g;

constexpr OI_UINT8 kFlagsDiscoverable = 0x03;

void randomBytes(OI_UINT8* out, OI_UINT16 n) {
    if (g.random) {
        g.random(out, n);
    } else {
        OI_RandomBytes(out, n);
    }
}

// Tells whether the bytes all equal value, looking only at the bits of firstMask in the first one.
// With mask 0x3F, C0 00 00 counts as all 0x00 and 7F FF FF as all 0xFF.
bool allBits(const OI_UINT8* a, OI_UINT16 n, OI_UINT8 firstMask, OI_UINT8 value) {
    if ((a[0] & firstMask) != (value & firstMask)) return false;
    for (OI_UINT16 i = 1; i < n; ++i)
        if (a[i] != value) return false;
    return true;
}

// Core Vol 6 Part B 1.3.2: the random part of a random address (the bits below the two top
// bits) is neither all zeros nor all ones. Checked after the top bits are forced, as forcing
// them can make a drawn value one of those.
bool randomPartValid(const OI_UINT8* a, OI_UINT16 n) {
    // n is 6 for a static or non-resolvable address and 3 for the prand of a resolvable one, whose
    // hash is not part of the check.
    return !allBits(a, n, 0x3F, 0x00) && !allBits(a, n, 0x3F, 0xFF);
}

void cancelTimer(OI_CALLBACK_HANDLE& h) {
    if (h) OI_Dispatch_CancelFunc(h);
    h = 0;
}

// The dispatcher wants an argument but the callbacks here ignore theirs, so a dummy byte is
// passed. Callers set their handle back to 0 when this fails.
OI_STATUS registerTimer(DISPATCH_CB_FUNC fn, OI_INTERVAL ticks, OI_CALLBACK_HANDLE* h) {
    OI_DISPATCH_ARG arg;
    OI_UINT8 none = 0;
    Dispatch_SetArg(arg, none);
    return OI_Dispatch_RegisterTimedFunc(fn, &arg, ticks, h);
}

// The handle is cleared first because the timer has already fired, and the refresh begins by
// cancelling whatever handle it finds.
void rotationDue(OI_DISPATCH_ARG*) {
    g.rotationTimer = 0;
    LE_GAP_RefreshPrivateAddress();
}

// Completion of the HCI write, and the place where the rotation timer is armed: the interval
// counts from the end of a write, not from the generation of the address.
void randomAddressWritten(OI_STATUS status) {
    if (status != OI_OK) OI_LOG_ERROR(OI_MODULE_LE, status, "LE Set Random Address failed %!", status);
    // Rotation goes on after a failed write too: the next one may succeed.
    cancelTimer(g.rotationTimer);
    // The type is checked again here because it may have changed while the command was under way;
    // a static or public address gets no timer.
    if ((g.LeCurrentAddressType == LE_ADDR_NON_RESOLVABLE || g.LeCurrentAddressType == LE_ADDR_RESOLVABLE) &&
        g.gAutoAddressRefresh) {
        if (registerTimer(rotationDue, LE_GAP_ADDRESS_ROTATION_TICKS, &g.rotationTimer) != OI_OK)
            g.rotationTimer = 0;
    }
    LE_GAP_NotifyAddressChange();
}

// Advertising instances take the whole 7-byte entry, while the HCI command takes only the six
// address bytes, hence entry + 1. OI_OK means the command was accepted; the outcome arrives in
// randomAddressWritten.
OI_STATUS setRandomAddress(const OI_UINT8* entry) {
    if (LE_NumOfAdvInstances()) LE_SetAdvInstanceRandomAddress(entry, nullptr);
    BD_ADDR a;
    memcpy(a.addr, entry + 1, OI_BD_ADDR_BYTE_SIZE);
    return OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_RANDOM_ADDRESS, randomAddressWritten, &a);
}

// Puts the selected type into use. A public address needs no write, so running operations are
// restarted here directly; for a random one, randomAddressWritten announces the change once the
// write has completed.
void applyAddress() {
    if (g.LeCurrentAddressType == LE_ADDR_PUBLIC) {
        g.gPeripheralPrivacyFlagEnabled = 0;
        // What runs picks up the public own address type when it is issued again.
        if (LE_GAP_PendingCreation()->lConnectionInProgress) LE_GAP_RestartConnection(0);
        if (!LE_IsAdvertisingIdle()) LE_RestartAdvertising(0);
        LE_Scan_Restart(0);
        return;
    }
    OI_STATUS s = setRandomAddress(g.addresses[g.LeCurrentAddressType]);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LE, s, "Could not write the random address %!", s);
    g.gPeripheralPrivacyFlagEnabled = 1;
}

// The pointer is cleared before the call so that the callback can run LE_GAP_Init again and leave
// a new one. Without multiple advertising there are no instances to report, hence nullptr and 0.
void initCallbackDue(OI_DISPATCH_ARG*) {
    LE_MULTIADV_INIT_CB cb = g.initCallback;
    g.initCallback = nullptr;
    if (cb) cb(OI_OK, nullptr, 0);
}

void limitedDue(OI_DISPATCH_ARG*) {
    g.limitedTimer = 0;
    LE_StopAdvertising();
}

void twoInstanceContinuation(OI_STATUS status, void* context);

// Starts the one instance under the cursor. It is entered by a caller for a new start and again by
// twoInstanceContinuation for the second instance, which passes g.instances itself and no
// completion.
OI_STATUS startAdvertising(const LE_ADV_INSTANCE_PARAMS* instances, OI_UINT8 count, const OI_UINT8* peerAddress,
                           LE_ADV_COMPLETE_CB completion, void* context) {
    if (!instances) OI_AssertCapture();
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if (count == 0) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "You must specify at least numOfInstances>=1");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (count > LE_ADV_MAX_INSTANCES) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "numOfInstances can not be greater than %d",
                     LE_ADV_MAX_INSTANCES);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // Zero means the manager runs no instances and regular advertising is used, which carries one
    // set. Otherwise count may not exceed the manager's number: with 3 managed, a count of 4 is
    // refused.
    const OI_UINT8 managed = LE_NumOfAdvInstances();
    if (count == 2 && managed == 0) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS,
                     "numOfInstances can not be greater than 1, using regular advertising");
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (managed && managed < count) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "numOfInstances can not be greater than %d",
                     managed);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (!instances) return OI_STATUS_INVALID_PARAMETERS;

    // The parameters are copied because the second instance starts after the caller has returned.
    // On the second pass source and destination are the same array, which memcpy must not be
    // given.
    if (instances != g.instances) memcpy(g.instances, instances, count * sizeof *instances);
    g.instanceCount = count;
    // A completion marks a new start and rewinds the cursor; the continuation passes null and so
    // keeps its place. The loop then skips entries whose interval is 0x4000 or more: with
    // intervals {0x4000, 0x100} and count 2, instance 1 is started and instance 0 is left out.
    if (completion) g.currentAdvHandle = 0;
    while (g.currentAdvHandle < count && g.instances[g.currentAdvHandle].interval >= 0x4000) ++g.currentAdvHandle;
    // Also the normal end when the second entry is one to skip: the cursor reaches 2, and
    // twoInstanceContinuation takes this status as success.
    if (g.currentAdvHandle >= count) return OI_STATUS_INVALID_PARAMETERS;
    const LE_ADV_INSTANCE_PARAMS& p = g.instances[g.currentAdvHandle];
    const bool first = g.currentAdvHandle == 0;
    OI_UINT8 type = p.advertisingType;

    if (first) {
        // The controller's LE states (Core Vol 4 Part E 7.8.27), octet 0: bit 0 non-connectable,
        // bit 1 scannable, bit 2 connectable, bit 3 high duty cycle directed advertising.
        static const OI_UINT8 kStateBit[] = {0x04, 0x08, 0x02, 0x01};
        // The type indexes kStateBit, so types 0 to 3 need bits 2, 3, 1 and 0. A states octet of
        // 0x03 thus allows types 2 and 3 and refuses 0 and 1. Types above 3 are not checked here.
        if (type <= 3 && !(LE_GAP_GetSupportedStates()[0] & kStateBit[type])) {
            if (type == 2) OI_LOG_ERROR(OI_MODULE_LE, OI_DEVMGR_NO_SUPPORT, "Device does not support discoverable advertising.");
            if (type == 3)
                OI_LOG_ERROR(OI_MODULE_LE, OI_DEVMGR_NO_SUPPORT, "Device does not support non-connectable advertising.");
            return OI_DEVMGR_NO_SUPPORT;
        }
        const OI_UINT8 roles = LE_GAP_GetRoles();
        if (!(roles & (LE_ROLE_BROADCASTER | LE_ROLE_PERIPHERAL))) {
            OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_ROLE, "We can only advertise in Peripheral or Broadcaster mode.");
            return OI_STATUS_INVALID_ROLE;
        }
        // The mode becomes the two discoverable bits of the Flags: 1 limited, 2 general, 0
        // neither. A broadcaster's types 2 and up need 0, since LE_GAP_SetDiscoverableMode refuses
        // any other mode without the peripheral role.
        OI_UINT8 mode = p.limited ? 1 : 2;
        if (type >= 2 && (roles & LE_ROLE_BROADCASTER)) mode = 0;
        if (type <= 1 && (roles & LE_ROLE_BROADCASTER) && !(roles & LE_ROLE_PERIPHERAL)) {
            OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_START_ADVERTISING_ERROR, "We can't be connectable in Broadcaster mode.");
            return LE_GAP_START_ADVERTISING_ERROR;
        }
        OI_STATUS s = LE_GAP_SetDiscoverableMode(mode);
        if (s != OI_OK) return s;
    } else {
        // Only the first instance may be connectable.
        type = 3;
    }

    // Core Supplement Part A 1.3 and 1.5: Flags first, then the Tx Power Level.
    OI_UINT8 adv[LE_ADV_DATA_SIZE];
    OI_UINT16 n = 0;
    // Flags take 3 bytes and the Tx power another 3: with Tx power and 20 bytes of data, needed is
    // 26. The second test bounds the read from p.advData, the first the write to adv.
    const OI_UINT16 needed = 3 + (p.includeTxPower == 1 ? 3 : 0) + p.advDataLength;
    if (needed > LE_ADV_DATA_SIZE || p.advDataLength > sizeof p.advData) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Not enough room in ADV packet. (currently length=%d)",
                     needed);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    adv[n++] = 2;
    adv[n++] = 0x01;
    adv[n++] = first ? g.ADFlags : (OI_UINT8)(g.ADFlags | kFlagsDiscoverable);
    if (p.includeTxPower == 1) {
        adv[n++] = 2;
        adv[n++] = 0x0A;
        adv[n++] = (OI_UINT8)g.advTxPower;
    }
    memcpy(adv + n, p.advData, p.advDataLength);
    n = (OI_UINT16)(n + p.advDataLength);
    if (p.scanRspDataLength > LE_ADV_DATA_SIZE) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Not enough room in SCN_RSP packet.");
        return OI_STATUS_INVALID_PARAMETERS;
    }

    // Set only on the caller's pass; the continuation comes with null and must not wipe the
    // pointer it will report through. A single-instance start clears one left from an earlier
    // pair.
    if (completion) g.gMultiAdvCompleteCb = count == 2 ? completion : nullptr;
    OI_UINT16 minInterval = p.interval, maxInterval = p.interval;
    // An interval of 0 asks for the defaults. In HCI's units of 0.625 ms these are 250 to 500 ms
    // for limited and 1.28 to 2.56 s for general advertising.
    if (p.interval == 0) {
        minInterval = p.limited ? 400 : 2048;
        maxInterval = p.limited ? 800 : 4096;
    }
    // With two instances the manager reports to twoInstanceContinuation, on both passes; the
    // caller's context travels along through each start.
    OI_STATUS s = LE_StartAdvertising(count == 2 ? twoInstanceContinuation : completion, context, minInterval,
                                      maxInterval, type, peerAddress, 7, 0, (OI_UINT8)n, adv, p.scanRspDataLength,
                                      p.scanRspData, g.currentAdvHandle);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s,
                     "LE_StartAdvertising failed with status %! currentAdvHandle=%d gMultiAdvCompleteCb=%p "
                     "numOfInstances=%d",
                     s, g.currentAdvHandle, (void*)g.gMultiAdvCompleteCb, count);
        return s;
    }
    if (p.limited) {
        // A new limited start replaces the earlier deadline, so the time counts from the latest
        // start.
        cancelTimer(g.limitedTimer);
        if (registerTimer(limitedDue, LE_GAP_LIMITED_ADV_TICKS, &g.limitedTimer) != OI_OK) {
            g.limitedTimer = 0;
            OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Could not register callback");
        }
    }
    // Moved on only after the manager accepted the start, so that a refused one leaves the cursor
    // on the instance that failed.
    ++g.currentAdvHandle;
    return OI_OK;
}

void finishTwoInstances(OI_STATUS status, void* context) {
    LE_ADV_COMPLETE_CB cb = g.gMultiAdvCompleteCb;
    if (cb) cb(status, context);
}

// Runs once for each instance of a pair. After the first, the cursor is 1 and the second is
// started; after the second it is 2, equal to instanceCount, and the caller's completion is
// called.
void twoInstanceContinuation(OI_STATUS status, void* context) {
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, status, "failed to start advertising instance %d with status %d . Abort ! Abort ! Abort !",
                     g.currentAdvHandle > 0 ? g.currentAdvHandle - 1 : 0, status);
        // A cursor above 1 means the second instance failed while the first is on the air, so
        // advertising is stopped. At 1 the first one failed and nothing was started before it.
        if (g.currentAdvHandle > 1) {
            g.currentAdvHandle = LE_NumOfAdvInstances();
            LE_GAP_StopAdvertising();
        }
        finishTwoInstances(status, context);
        return;
    }
    // Idle here means advertising was stopped between the two starts; the second is then not
    // started, and the sequence ends with OI_OK.
    if (g.currentAdvHandle >= g.instanceCount || LE_IsAdvertisingIdle()) {
        g.currentAdvHandle = 0;
        finishTwoInstances(OI_OK, context);
        return;
    }
    // The null completion keeps both the cursor and the stored callback. No peer address is
    // needed, as a later instance is forced to type 3.
    OI_STATUS s = startAdvertising(g.instances, 2, nullptr, nullptr, context);
    if (s == OI_STATUS_INVALID_PARAMETERS) {
        g.currentAdvHandle = 0;
        finishTwoInstances(OI_OK, context);
    } else if (s != OI_OK) {
        // The first instance advertises alone: stop it, as a failed second start does.
        g.currentAdvHandle = LE_NumOfAdvInstances();
        LE_GAP_StopAdvertising();
        finishTwoInstances(s, context);
    }
}

// What LE GAP's end and Device Under Test mode leave: no timers, no run state, the public
// address in use, a manager without instances.
void clearRunState() {
    // The address table, the AD flags, the auto-refresh setting, the hold and the random source
    // are left as they are; LE_Adv_ResetAll is what clears those.
    cancelTimer(g.rotationTimer);
    cancelTimer(g.limitedTimer);
    g.currentAdvHandle = 0;
    g.gMultiAdvCompleteCb = nullptr;
    g.instanceCount = 0;
    g.LeCurrentAddressType = LE_ADDR_PUBLIC;
    g.gPeripheralPrivacyFlagEnabled = 0;
    LE_MultiAdv_Reset();
}

}  // namespace

// ---- addresses ----------------------------------------------------------------------------

void LE_GAP_AddressesInit(const OI_UINT8 publicAddress[6]) {
    // The public entry comes first because the non-resolvable generator compares its draws with
    // it. The resolvable entry is not made here: it depends on the local IRK, and LE_GAP_Init
    // generates it when that type is chosen.
    g.addresses[LE_ADDR_PUBLIC][0] = 0;
    memcpy(&g.addresses[LE_ADDR_PUBLIC][1], publicAddress, 6);
    LE_GAP_GenerateAddress(LE_ADDR_NON_RESOLVABLE);
    LE_GAP_GenerateAddress(LE_ADDR_STATIC_RANDOM);
    g.LeCurrentAddressType = LE_ADDR_PUBLIC;
    cancelTimer(g.rotationTimer);
}

// Draws until the address has top bits 00, a valid random part and differs from the public
// address. It writes only to out, so it also serves callers that want an address outside the
// table.
void LE_GAP_MakeNonResolvableAddress(OI_UINT8 out[7]) {
    OI_UINT8* a = out + 1;
    do {
        randomBytes(a, 6);
        a[0] &= 0x3F;
    } while (!randomPartValid(a, 6) || memcmp(a, &g.addresses[LE_ADDR_PUBLIC][1], 6) == 0);
    out[0] = 1;
}

// Writes a new address into the table only; nothing reaches the controller until setRandomAddress
// is called.
OI_STATUS LE_GAP_GenerateAddress(OI_UINT8 type) {
    OI_STATUS s = OI_OK;
    // An unknown type gets a null entry and falls to the default case, which does not touch it.
    OI_UINT8* entry = type <= LE_ADDR_RESOLVABLE ? g.addresses[type] : nullptr;
    switch (type) {
        case LE_ADDR_PUBLIC:
            entry[0] = 0;
            memcpy(entry + 1, OI_HCI_GetLocalInfo()->localBdAddr.addr, 6);
            break;
        case LE_ADDR_STATIC_RANDOM:
            // Core Vol 6 Part B 1.3.2.1: top bits 11.
            do {
                randomBytes(entry + 1, 6);
                entry[1] |= 0xC0;
            } while (!randomPartValid(entry + 1, 6));
            entry[0] = 1;
            break;
        case LE_ADDR_NON_RESOLVABLE:
            LE_GAP_MakeNonResolvableAddress(entry);
            break;
        case LE_ADDR_RESOLVABLE: {
            // Core Vol 6 Part B 1.3.2.2: prand with top bits 01, then hash = ah(IRK, prand).
            const OI_UINT8* irk = LE_SMP_GetLocalIrk();
            static const OI_UINT8 kNoIrk[16] = {};
            // Built aside and copied only on success, so a failed generation leaves the previous
            // resolvable address intact. Bytes 1 to 3 are prand, 4 to 6 the hash; a first prand
            // byte drawn as 0xE5 becomes 0x65.
            OI_UINT8 made[7] = {1};
            do {
                randomBytes(made + 1, 3);
                made[1] = (OI_UINT8)((made[1] & 0x3F) | 0x40);
            } while (!randomPartValid(made + 1, 3));
            // A hash under an IRK never set would be resolvable by anyone.
            s = irk && memcmp(irk, kNoIrk, sizeof kNoIrk) != 0 ? LE_SMP_Crypto_ah(irk, made + 1, made + 4)
                                                               : LE_SMP_CRYPTO_IRK_ERROR;
            if (s == OI_OK) memcpy(entry, made, sizeof made);
            break;
        }
        default:
            OI_AssertCapture();
            s = LE_GAP_UNKNOWN_RANDOM_ADDR_ERROR;
    }
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LE, s, "Could not generate a new address of type %d.", type);
    return s;
}

// Gives the table's entry, which can be ahead of the controller: a refresh overwrites it before
// the HCI write completes.
void LE_GAP_GetLocalAddress(OI_UINT8 out[7]) {
    memcpy(out, g.addresses[g.LeCurrentAddressType], 7);
}

void LE_GAP_GetPublicAddress(OI_UINT8 out[7]) {
    memcpy(out, g.addresses[LE_ADDR_PUBLIC], 7);
}

// The pointer leads into the live table, so its bytes change in place when the address is
// generated anew; copy them to keep a value.
const OI_UINT8* LE_GAP_AddressEntry(OI_UINT8 type) {
    return type <= LE_ADDR_RESOLVABLE ? g.addresses[type] : NULL;
}

OI_UINT8 LE_GAP_GetCurrentAddressType(void) {
    return g.LeCurrentAddressType;
}

OI_BOOL LE_GAP_PeripheralPrivacyEnabled(void) {
    return g.gPeripheralPrivacyFlagEnabled ? TRUE : FALSE;
}

void LE_GAP_RefreshPrivateAddress(void) {
    cancelTimer(g.rotationTimer);
    // While held, the timer stays cancelled and no address is generated. Releasing the hold calls
    // this method again, and the completed write arms the timer.
    if (g.hold) return;
    // Only the private addresses rotate; the public and the static address stay what they are.
    if (g.LeCurrentAddressType != LE_ADDR_NON_RESOLVABLE && g.LeCurrentAddressType != LE_ADDR_RESOLVABLE) return;
    if (LE_GAP_GenerateAddress(g.LeCurrentAddressType) != OI_OK) return;
    OI_STATUS s = setRandomAddress(g.addresses[g.LeCurrentAddressType]);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LE, s, "Could not write the random address %!", s);
}

void LE_GAP_HoldPrivateAddress(OI_UINT8 hold) {
    g.hold = hold;
    // Releasing draws a new private address at once instead of waiting for the next interval.
    if (!hold) LE_GAP_RefreshPrivateAddress();
}

void LE_GAP_SetRandomSource(LE_GAP_RANDOM_FUNC source) {
    // Null goes back to OI_RandomBytes. The generators redraw until a value is valid, so a source
    // that keeps returning the same invalid bytes would make them loop forever.
    g.random = source;
}

// ---- initialisation ------------------------------------------------------------------------

OI_STATUS LE_GAP_Init(OI_UINT8 addressType, OI_UINT8 autoRefresh, OI_UINT8 multiAdvertising,
                      LE_MULTIADV_INIT_CB initCallback) {
    // The type later indexes the address table without another check, so an unknown one has to be
    // turned away here.
    if (addressType > LE_ADDR_RESOLVABLE) {
        OI_AssertCapture();
        return LE_GAP_INIT_ADVERTISING_WRONG_ADDR_ERROR;
    }
    // These settings are stored before the enabled check, so they hold even when
    // OI_STATUS_NOT_INITIALIZED is returned.
    g.gAutoAddressRefresh = autoRefresh;
    g.LeCurrentAddressType = addressType;
    g.currentAdvHandle = 0;
    g.gMultiAdvCompleteCb = nullptr;
    memset(g.instances, 0, sizeof g.instances);
    g.instanceCount = 0;
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    // The public, static and non-resolvable entries exist since LE_GAP_AddressesInit; the
    // resolvable one is generated now, with the IRK as it currently is.
    if (addressType == LE_ADDR_RESOLVABLE) {
        OI_STATUS s = LE_GAP_GenerateAddress(LE_ADDR_RESOLVABLE);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LE, s, "LE_GAP_GenerateAddress failed with status %!", s);
            return LE_GAP_GEN_ADDR_ERROR;
        }
    }
    if (multiAdvertising == 1) {
        OI_STATUS s = LE_InitMultipleAdvertising(initCallback, g.addresses[g.LeCurrentAddressType]);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LE, s, "LE_InitMultipleAdvertising failed with status %!", s);
            return s;
        }
        // Applied after the manager is set up, because setRandomAddress passes the address on to
        // instances only if the manager has some.
        applyAddress();
        return OI_OK;
    }
    applyAddress();
    if (initCallback) {
        g.initCallback = initCallback;
        // A timer of 0 ticks lets the callback run from the dispatcher instead of inside this
        // call. Its handle is not kept; clearing g.initCallback is what turns a pending run into a
        // no-op.
        OI_CALLBACK_HANDLE h = 0;
        if (registerTimer(initCallbackDue, 0, &h) != OI_OK) {
            g.initCallback = nullptr;
            OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_INIT_ADVERTISING_WRONG_ADDR_ERROR,
                         "Could not register LE GAP Init Callback timer.");
            return LE_GAP_INIT_ADVERTISING_WRONG_ADDR_ERROR;
        }
    }
    return OI_OK;
}

// ---- advertising ---------------------------------------------------------------------------

OI_UINT8 LE_GAP_GetADFlags(void) {
    return g.ADFlags;
}

void LE_GAP_SetADFlags(OI_UINT8 flags) {
    g.ADFlags = flags;
}

void LE_GAP_StoreAdvertisingTxPower(OI_UINT8 level) {
    // The octet is a signed level: 0xFC is stored as -4 and goes back out as 0xFC in the
    // advertising data.
    g.advTxPower = (OI_INT8)level;
}

OI_INT8 LE_GAP_GetAdvertisingTxPower(void) {
    return g.advTxPower;
}

OI_STATUS LE_GAP_SetDiscoverableMode(OI_UINT8 mode) {
    if (mode > 2) return OI_STATUS_INVALID_PARAMETERS;
    if (mode && !(LE_GAP_GetRoles() & LE_ROLE_PERIPHERAL)) {
        OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_SET_DISCOVERABLE_STATE_ERROR,
                     "Role should be broadcaster to enable discoverable states.");
        return LE_GAP_SET_DISCOVERABLE_STATE_ERROR;
    }
    // The mode's value is itself the flag pattern, so the other flags survive: 0x06 with mode 1
    // becomes 0x05. Mode 3 would set both bits and is refused above.
    g.ADFlags = (OI_UINT8)((g.ADFlags & ~kFlagsDiscoverable) | mode);
    return OI_OK;
}

OI_STATUS LE_GAP_StartAdvertising(const LE_ADV_INSTANCE_PARAMS* instances, OI_UINT8 count,
                                  const OI_UINT8* peerAddress, LE_ADV_COMPLETE_CB completion, void* context) {
    return startAdvertising(instances, count, peerAddress, completion, context);
}

OI_STATUS LE_GAP_StopAdvertising(void) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    cancelTimer(g.limitedTimer);
    g.ADFlags &= (OI_UINT8)~kFlagsDiscoverable;
    // Puts the cursor at or past instanceCount for a pair, since a pair needs at least two managed
    // instances. A completion still under way then finishes the sequence instead of starting the
    // second instance.
    g.currentAdvHandle = LE_NumOfAdvInstances();
    return LE_StopAdvertising();
}

OI_UINT8 LE_GAP_GetNumAdvertisingInstances(void) {
    return LE_NumOfAdvInstances();
}

void LE_GAP_ResetAdvertising(void) {
    LE_GAP_StopAdvertising();
    // Has to follow the stop, which leaves the cursor at the number of instances. A rotation timer
    // still pending finds the public type when it fires and changes nothing.
    g.currentAdvHandle = 0;
    g.gMultiAdvCompleteCb = nullptr;
    g.LeCurrentAddressType = LE_ADDR_PUBLIC;
    LE_ResetAdvertisingInstances();
}

void LE_GAP_DumpState(void) {
    const OI_UINT8* st = LE_GAP_GetSupportedStates();
    OI_Printf("LE_GAP:\n");
    OI_Printf("supportedStates:%02x%02x%02x%02x%02x%02x%02x%02x ADFlags:%x LeRoles:%x LeCurrentAddressType:%x\n", st[0],
              st[1], st[2], st[3], st[4], st[5], st[6], st[7], g.ADFlags, LE_GAP_GetRoles(), g.LeCurrentAddressType);
    OI_Printf("gPeripheralPrivacyFlagEnabled:%x gLeBondable:%x gAutoAddressRefresh:%x\n\n",
              g.gPeripheralPrivacyFlagEnabled, LE_GAP_IsBondable() ? 1 : 0, g.gAutoAddressRefresh);
    const OI_UINT8* a = LE_GetAdvInstanceAddress();
    OI_Printf("Non-Resolvable Multiple-Advertising address type:%d addr:%02X:%02X:%02X:%02X:%02X:%02X\n", a[0], a[1],
              a[2], a[3], a[4], a[5], a[6]);
}

void LE_Adv_Terminate(void) {
    // Comes before clearRunState, which resets the manager that the stop goes through.
    LE_GAP_StopAdvertising();
    clearRunState();
}

void LE_Adv_DeviceUnderTest(void) {
    // LE GAP is no longer enabled: the manager is stopped directly.
    LE_StopAdvertising();
    g.ADFlags &= (OI_UINT8)~kFlagsDiscoverable;
    clearRunState();
}

void LE_Adv_ResetAll(void) {
    // Timer handles are dropped here, not cancelled, so a timer still running would fire on the
    // emptied state; LE_Adv_Terminate cancels both beforehand.
    g = AdvState{};
}
