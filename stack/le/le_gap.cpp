/*
 * Runs the life of an LE link, from creating it to releasing its record. Requests to connect,
 * cancel or restart share the single pending creation in g, and the HCI layer reports back through
 * the table that LE_GAP_Install registers. A new master link normally seeks encryption first,
 * while a slave link is reported at once. Setup then goes through remote version, remote features,
 * PHY and data length, with readyState naming the step that is waited for, and ends in
 * LE_GAP_LinkReady. Records are shared with other holders through holdCount, so a link that is
 * gone can outlast its disconnection event until the last hold is dropped.
 */
#include "stack/le/le_gap.h"

#include <string.h>

#include "stack/classic/devmgr.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_tables.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_att.h"
#include "stack/le/le_companion.h"
#include "stack/le/le_att_server.h"
#include "stack/le/le_datalength.h"
#include "stack/le/le_gatt_db.h"
#include "stack/le/le_events.h"
#include "stack/le/le_multiadv.h"
#include "stack/le/le_quasp.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_signal.h"
#include "stack/le/le_test.h"
#include "stack/le/le_whitelist.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"

namespace {

// One instance serves the whole stack, so at most one creation and one disconnect-all callback are
// tracked at a time.
struct LeGapState {
    OI_BOOL enabled;
    // Holds the progress flags together with the parameters of the last creation the controller
    // accepted, which a restart reuses.
    LE_GAP_PENDING_CREATION pending;
    // Zero means no delay. Otherwise a master link waits this long before its encryption request
    // and again before its version request.
    OI_UINT32 forceConnectionDelayMs;
    // Called once, when no link is left, and cleared just before that call.
    LE_GAP_DISCONNECT_ALL_CB disconnectAllDone;
} g;

// In HCI's 0.625 ms units: 204 is a scan every 127.5 ms and 108 listens for 67.5 ms of it.
// LE_GAP_StartAutoConnect uses them when its caller passes 0.
constexpr OI_UINT16 kDefaultScanInterval = 204, kDefaultScanWindow = 108;

void gapEncryptionChanged(OI_HCI_CONNECTION* link, OI_STATUS status, OI_BOOL, void*) {
    LE_GAP_EncryptionStatus(link, status);
}

// Only encryption changes are of interest here; the other two callbacks stay null. Enable and
// Terminate must pass this same object, so it lives as long as the program.
const LE_SECURITY_CALLBACKS kGapSecurity = {gapEncryptionChanged, nullptr, nullptr};

OI_STATUS gapSignalRelay(OI_HCI_CONNECTION* c, OI_UINT8 identifier, OI_UINT16 intervalMin, OI_UINT16 intervalMax,
                         OI_UINT16 latency, OI_UINT16 timeout) {
    return LE_GAP_ParamRequestRelay(c, identifier, intervalMin, intervalMax, latency, timeout);
}

// The controller's status byte as an OI_STATUS; a value above 100 that is no HCI error is one
// already (the layers below fail a creation with their own statuses).
OI_STATUS mapHciStatus(OI_STATUS s) {
    if (s == OI_OK) return OI_OK;
    // Anything wider than one byte cannot be an HCI error code, so it passes through before the
    // cast below could cut it short.
    if (s > 0xFF) return s;
    OI_STATUS mapped = OI_HCI_ErrorToStatus((OI_UINT8)s);
    if (mapped == 769 && s > 100) return s;
    return mapped;
}

// A peer using a private address is reported under its identity address once that is resolved, so
// upper layers see the same address across its address changes.
const OI_UINT8* reportAddress(const OI_HCI_CONNECTION* c) {
    return c->le.identityResolved ? c->le.identityAddress : c->le.leAddress;
}

void reportComplete(const OI_UINT8* address, OI_HCI_CONNECTION* c, OI_STATUS status) {
    // A pairing link hears several encryption outcomes; it is reported complete once.
    if (c) {
        // The mark is set before the notification goes out, so a callback that leads back here
        // does not report the link a second time. Reports without a link record are not filtered.
        if (c->le.reported) return;
        c->le.reported = 1;
    }
    LE_GAP_NotifyConnectionComplete(address, c, status);
}

// Tells a timer callback whether its link is still the one it was registered for. The record may
// have been released or taken by a new connection meanwhile, so the handle is compared too. A link
// that was asked to disconnect no longer counts, although its completion has yet to come.
bool stillUp(OI_HCI_CONNECTION* c, OI_UINT16 handle) {
    return LE_GAP_IsLeLink(c) && c->lmHandle == handle && !c->le.linkGone && c->le.linkState != OI_HCI_DISCONNECTED;
}

// What a timer carries to its callback: the record and the handle it had at registration, which
// stillUp compares.
struct DelayedRequest {
    OI_HCI_CONNECTION* link;
    OI_UINT16 handle;
};

// Shared by the delayed encryption and the delayed version request. Both use gapTimer, so only one
// of them may be outstanding on a link; the version step starts after the encryption step is over.
OI_STATUS registerDelayed(OI_HCI_CONNECTION* c, DISPATCH_CB_FUNC fn) {
    DelayedRequest r{c, c->lmHandle};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, r);
    // Rounds up to whole ticks of 100 ms, so a short delay does not become none: 1 ms gives 1
    // tick, 250 ms gives (250 + 99) / 100 = 3 ticks.
    const OI_INTERVAL ticks = (OI_INTERVAL)((g.forceConnectionDelayMs + 99) / 100);
    OI_CALLBACK_HANDLE h = 0;
    OI_STATUS s = OI_Dispatch_RegisterTimedFunc(fn, &arg, ticks, &h);
    if (s == OI_OK) c->le.gapTimer = h;
    return s;
}

void delayedEncryption(OI_DISPATCH_ARG* arg) {
    DelayedRequest r = Dispatch_GetArg(arg, DelayedRequest);
    if (!stillUp(r.link, r.handle)) return;
    // The timer has fired, so its handle is dropped first; otherwise the disconnection or the
    // encryption outcome would try to cancel a timer that no longer exists.
    r.link->le.gapTimer = 0;
    OI_STATUS s = LE_Security_RequestEncryption(r.link);
    // Refused: the link goes on without encryption, as an encryption failure would.
    if (s != OI_OK) LE_GAP_EncryptionStatus(r.link, s);
}

// Neither controller has to update the PHY (Core Vol 6, Part B, 5.1.10) or send a second Data
// Length Change (5.1.9), so the setup's wait for either ends after this long: the link keeps
// its PHYs, or the lengths of the last change.
constexpr OI_INTERVAL kSetupWaitTicks = OI_SECONDS(2);

// Does nothing when no timer runs, so the places that end a wait can call it without checking
// first.
void cancelSetupWait(OI_HCI_CONNECTION* c) {
    if (!c->le.setupTimer) return;
    OI_Dispatch_CancelFunc(c->le.setupTimer);
    c->le.setupTimer = 0;
}

// Settles whatever the link was waiting for and moves on. In other states it does nothing, so a
// late timer cannot push a link through setup again.
void endSetupWait(OI_HCI_CONNECTION* c) {
    if (c->le.readyState == LE_GAP_READY_WAIT_FOR_PHY) {
        OI_DBGPRINT(OI_MODULE_LE, "No PHY update for lmhandle %x, the link stays on its PHYs", c->lmHandle);
        // Marks the PHY question as closed; without it LE_GAP_NextSetupStep would choose the same
        // wait again.
        c->le.phyReady = 1;
    } else if (c->le.readyState == LE_GAP_READY_WAIT_FOR_LENGTH) {
        OI_DBGPRINT(OI_MODULE_LE, "No further Data Length Change for lmhandle %x, lengths settled",
                    c->lmHandle);
        LE_GAP_SettleLength(c);
    } else {
        return;
    }
    LE_GAP_NextSetupStep(c, OI_OK);
}

void setupWaitOver(OI_DISPATCH_ARG* arg) {
    DelayedRequest r = Dispatch_GetArg(arg, DelayedRequest);
    if (!stillUp(r.link, r.handle)) return;
    r.link->le.setupTimer = 0;
    endSetupWait(r.link);
}

OI_STATUS sendReadRemoteVersion(OI_HCI_CONNECTION* c) {
    return OI_HCI_SendEventCommand(OI_HCI_CMD_READ_REMOTE_VERSION_INFORMATION, &c->lmHandle);
}

void delayedVersion(OI_DISPATCH_ARG* arg) {
    DelayedRequest r = Dispatch_GetArg(arg, DelayedRequest);
    if (!stillUp(r.link, r.handle)) return;
    // Cleared for the same reason as in delayedEncryption. A refusal below can no longer be
    // returned to whoever asked for the version, so it is handled here by ending the setup with
    // the error.
    r.link->le.gapTimer = 0;
    OI_STATUS s = sendReadRemoteVersion(r.link);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "LE_GAP_ReadRemoteVersionInformation failed %!", s);
        LE_GAP_LinkReady(r.link, s);
    }
}

// Starts the version step of a new link; a refused request ends its setup with the error.
void startVersionStep(OI_HCI_CONNECTION* c) {
    if (c->le.readyState != LE_GAP_READY_CONN_COMPLETE) OI_AssertCapture();
    OI_STATUS s = LE_GAP_ReadRemoteVersionInformation(c);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "LE_GAP_ReadRemoteVersionInformation failed %!", s);
        LE_GAP_LinkReady(c, s);
        return;
    }
    // Set only once the request is out or its timer is running: readRemoteVersionComplete accepts
    // an answer in this state alone.
    c->le.readyState = LE_GAP_READY_WAIT_FOR_VERSION;
}

// Decides when a link is announced. A slave link and a failed attempt are reported at once. A
// master link is held back with awaitingEncryption set, and LE_GAP_EncryptionStatus later reports
// it and starts its version step.
void reportNewLink(const OI_UINT8* address, OI_HCI_CONNECTION* c, OI_STATUS status) {
    if (status == OI_OK && c) {
        if (c->le.role == 1) {
            // Clears the two discoverable bits of the advertising flags, since a connected slave
            // is no longer discoverable. The other bits are kept: 0x06 becomes 0x04.
            LE_GAP_SetADFlags((OI_UINT8)(LE_GAP_GetADFlags() & ~0x03));
            LE_StopAdvertisingOnConnect();
        } else {
            // If the timer cannot be registered, the request goes out at once below instead of
            // being lost.
            if (g.forceConnectionDelayMs && registerDelayed(c, delayedEncryption) == OI_OK) {
                c->le.awaitingEncryption = 1;
                return;
            }
            if (LE_Security_RequestEncryption(c) == OI_OK) {
                c->le.awaitingEncryption = 1;
                return;
            }
        }
    }
    // Without a record there is no resolved identity, so the address of the event is reported as
    // it came.
    reportComplete(c ? reportAddress(c) : address, c, status);
    // A master link whose encryption was refused goes on with its setup like a slave link,
    // or it would never be ready.
    if (status == OI_OK && c && LE_GAP_IsLeLink(c) && !c->le.linkGone) startVersionStep(c);
}

OI_STATUS createConnection(bool directed, const OI_UINT8* address, OI_UINT16 scanInterval, OI_UINT16 scanWindow,
                           OI_UINT16 intervalMs, OI_UINT16 latency, OI_UINT16 ceLength);

// Sends the remembered creation again. The caller must have cleared lConnectionInProgress and
// lCancelConnectionInProgress, or createConnection refuses it.
void issueCreation(void) {
    // A copy is needed because createConnection writes the accepted parameters, address included,
    // back into this same structure; passing its own address field would make memcpy copy a buffer
    // onto itself.
    const LE_GAP_CONNECTION_IN_PROGRESS saved = g.pending.ConnectionInProgressStruct;
    OI_STATUS s = createConnection(saved.directed != 0, saved.address, saved.scanInterval, saved.scanWin,
                                   saved.connectionInt, saved.ConnectionLatency, saved.CELen);
    // A restart that cannot go out ends the creation as a cancel would have.
    if (s != OI_OK) LE_GAP_NotifyCreateConnectionCancelled(s);
}

// The controller's answer to the cancel command. It frees the cancel slot, then either restarts
// the creation, leaves the restart to the connection complete event, or tells the upper layer that
// the creation was cancelled.
void cancelComplete(OI_STATUS s) {
    g.pending.lCancelConnectionInProgress = 0;
    bool unexpected = false;
    bool restartLater = false;
    if (s == OI_HCIERR_COMMAND_DISALLOWED) {
        g.pending.lConnectionInProgress = 0;
    } else if (s == OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER) {
        // The creation is over, so its flag must go before issueCreation, which would otherwise be
        // refused as a second attempt.
        g.pending.lConnectionInProgress = 0;
        if (g.pending.lRestartConnectionInProgress) {
            g.pending.lRestartConnectionInProgress = 0;
            issueCreation();
            OI_HCI_DumpTopology();
            return;
        }
        g.pending.ConnectionInProgressStruct.directed = 0;
    } else if (s == OI_OK) {
        // Controllers answer the cancel with success and end the creation with an LE
        // Connection Complete of status 0x02 (Core Vol 4 Part E 7.8.13): a restart is issued
        // when that event comes.
        restartLater = g.pending.lRestartConnectionInProgress != 0;
    } else {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Unexpected error code %! for connection cancel.", s);
        unexpected = true;
    }
    const bool restartAsked = g.pending.lRestartConnectionInProgress != 0;
    // The restart flag survives only when the connection complete event is still to come and has
    // to find it.
    if (!restartLater) g.pending.lRestartConnectionInProgress = 0;
    // A restart is internal, so the upper layer hears nothing of the cancel behind it. A plain
    // cancel is confirmed with OI_OK, or with the controller's error if that was not expected.
    if (!restartAsked) LE_GAP_NotifyCreateConnectionCancelled(unexpected ? s : OI_OK);
    OI_HCI_DumpTopology();
}

// Checks the request, converts it to HCI units and sends it. A directed creation names one peer;
// an undirected one leaves address unused, so it may be null, and connects to devices on the white
// list. Nothing in the pending state changes unless the command is accepted.
OI_STATUS createConnection(bool directed, const OI_UINT8* address, OI_UINT16 scanInterval, OI_UINT16 scanWindow,
                           OI_UINT16 intervalMs, OI_UINT16 latency, OI_UINT16 ceLength) {
    if (g.pending.lConnectionInProgress) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_DEVMGR_CONNECTION_LIST_FULL,
                     "Cannot connect to device, pending attempt already in progress.");
        return OI_DEVMGR_CONNECTION_LIST_FULL;
    }
    if (g.pending.lCancelConnectionInProgress) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_DEVMGR_BUSY,
                     "Cannot connect to device, pending cancel connection already in progress.");
        return OI_DEVMGR_BUSY;
    }
    if (directed && OI_HCI_LeConnectionFromAddr(address)) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_ALREADY_CONNECTED, "Already connected to this address.");
        return OI_STATUS_ALREADY_CONNECTED;
    }
    // Scan values are in 0.625 ms units, so the accepted range is 2.5 ms to 10.24 s. Zero is
    // refused here; only LE_GAP_StartAutoConnect replaces it with a default.
    if (scanInterval < 0x0004 || scanInterval > 0x4000) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid scan interval %d", scanInterval);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (scanWindow < 0x0004 || scanWindow > 0x4000) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid scan window %d", scanWindow);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (latency > 500) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid connection latency %d", latency);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // Connection intervals count in 1.25 ms units and the division truncates: 20 ms gives 16, 8 ms
    // gives 6, while 7 ms gives 5 and is refused.
    const OI_INT32 n = (OI_INT32)((double)intervalMs / 1.25);
    if (n < 6 || n > 3200) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS, "Invalid connection interval %dms", intervalMs);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_INT32 minI, maxI;
    // An undirected creation offers a range around the wanted interval, shifted upwards near the
    // lower limit so that it does not go below 6. A wish of 16 gives 8 to 24; a wish of 14 gives
    // 14 to 30.
    if (!directed) {
        if (n + 8 >= 3200) {
            minI = n - 16;
            maxI = n;
        } else if (n - 8 <= 6) {
            minI = n;
            maxI = n + 16;
        } else {
            minI = n - 8;
            maxI = n + 8;
        }
    } else {
        // For a named peer the wanted interval is the upper bound, and the lower one sits up to 8
        // units below it but not under 8: 24 gives 16 to 24, and 10 gives 8 to 10.
        maxI = n;
        // 7.5 and 8.75 ms keep their own interval as the minimum.
        minI = n - 8 < 0 ? n : (n - 8 < 8 ? 8 : n - 8);
    }
    // Three times the longest silence the latency permits, in 1.25 ms units. The limit of 600 caps
    // the upper interval at 200 units (250 ms) with latency 0 and at 100 units (125 ms) with
    // latency 1, well below what the interval check above lets through.
    const OI_INT32 latencySpan = 3 * (latency + 1) * maxI;
    if (latencySpan > 600) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_INVALID_PARAMETERS,
                     "Connection latency (%d) and connection interval (%d ms) are in a range taht will cause issues",
                     latency, intervalMs);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // The supervision timeout counts in 10 ms units, so the span's number taken over unchanged
    // stands for eight times that time. A directed 20 ms with latency 0 has maxI 16: the first
    // value is 20, the span is 48, and the timeout becomes 48, or 480 ms.
    OI_INT32 timeout = (maxI * 5) / 4;
    if (latencySpan > timeout) timeout = latencySpan;
    if (timeout > 600) timeout = 600;

    if (directed) {
        OI_DBGPRINT(OI_MODULE_LE, "Connecting with interval:%dms-%dms, latency=%d, timeout=%dms", (minI * 5) / 4,
                    (maxI * 5) / 4, latency, timeout * 10);
    }
    OI_UINT8 own[OI_LE_ADDR_SIZE];
    LE_GAP_GetLocalAddress(own);
    BD_ADDR peer{};
    // An LE address here is a type byte followed by the six address bytes; HCI takes the two
    // separately.
    if (directed) memcpy(peer.addr, address + 1, OI_BD_ADDR_BYTE_SIZE);
    // Filter policy 1 makes the controller use its white list and ignore the peer address, so type
    // 0 and a zero address are enough for an undirected creation.
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_LE_CREATE_CONNECTION, scanInterval, scanWindow,
                                          directed ? 0 : 1, directed ? address[0] : 0, &peer, own[0], minI, maxI,
                                          latency, timeout, 2, ceLength);
    if (s == OI_OK) {
        // Recorded only after the command was accepted, so a restart repeats parameters the
        // controller has already taken.
        g.pending.lConnectionInProgress = 1;
        LE_GAP_CONNECTION_IN_PROGRESS& p = g.pending.ConnectionInProgressStruct;
        p.directed = directed ? 1 : 0;
        if (directed) memcpy(p.address, address, OI_LE_ADDR_SIZE);
        else memset(p.address, 0, OI_LE_ADDR_SIZE);
        p.scanInterval = scanInterval;
        p.scanWin = scanWindow;
        // Kept in milliseconds as the caller gave it, because a restart passes it through the
        // conversion above again.
        p.connectionInt = intervalMs;
        p.ConnectionLatency = latency;
        p.supervisionTO = (OI_UINT16)timeout;
        p.CELen = ceLength;
    } else if (directed) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Could not connect to device %!", s);
    } else {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Could not start auto-connect : %!", s);
    }
    OI_HCI_DumpTopology();
    return s;
}

// ---- LE GAP's entries in the HCI layer's table -------------------------------------------

void connectionCompleteEvent(OI_STATUS hciStatus, OI_UINT32 handle32, OI_UINT32 role32, const OI_UINT8* peer,
                             OI_UINT32 interval, OI_UINT32 latency, OI_UINT32 timeout, OI_UINT32 mca) {
    static const OI_UINT8 kNoAddress[OI_LE_ADDR_SIZE] = {};
    const OI_UINT8* address = peer ? peer : kNoAddress;
    const OI_UINT16 handle = (OI_UINT16)handle32;
    const OI_UINT8 role = (OI_UINT8)role32;
    const OI_STATUS s = mapHciStatus(hciStatus);
    if (g.pending.lRestartConnectionInProgress && s != OI_OK) {
        if (s == OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER && !g.pending.lCancelConnectionInProgress) {
            // The cancel asked for by a restart took effect: the creation goes out again.
            g.pending.lConnectionInProgress = 0;
            g.pending.lRestartConnectionInProgress = 0;
            issueCreation();
            OI_HCI_DumpTopology();
            return;
        }
        cancelComplete(2);
        return;
    }
    // Read before the flag is cleared below. Without a pending creation the value is 0, and the
    // link then gets the default of 12.
    const OI_UINT16 ceOnEntry = g.pending.lConnectionInProgress ? g.pending.ConnectionInProgressStruct.CELen : 0;
    // A success with role 0 is the creation we asked for. A success as slave comes from our
    // advertising, so a creation still pending stays pending.
    if (s != OI_OK || role == 0) {
        g.pending.lConnectionInProgress = 0;
        g.pending.lRestartConnectionInProgress = 0;
        g.pending.ConnectionInProgressStruct.directed = 0;
    }
    if (s == OI_OK) {
        bool resolve = true;
        if (LE_GAP_LinkFromHandle(handle)) {
            OI_AssertCapture();
            resolve = false;
        }
        OI_UINT8 identity[OI_LE_ADDR_SIZE] = {};
        OI_BOOL resolved = FALSE;
        // Looks up the identity of a random address unless its top two bits are both zero, which
        // marks an address that cannot be resolved. A failed lookup counts as unresolved, and the
        // link goes on under the address it connected with.
        if (resolve && address[0] == 1 && (address[1] & 0xC0) != 0) {
            if (LE_Security_ResolveAddress(address, identity, &resolved) != OI_OK) resolved = FALSE;
        }
        OI_HCI_CONNECTION* c = OI_HCI_AllocLeConnection(address);
        if (!c) {
            OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NO_RESOURCES, "No LE connection record for handle %x", handle);
            OI_HCI_DumpTopology();
            return;
        }
        if (resolved) {
            memcpy(c->le.identityAddress, identity, OI_LE_ADDR_SIZE);
            c->le.identityResolved = 1;
        }
        c->lmHandle = handle;
        // Stays busy while the new link is being reported; the change to connected comes after
        // reportNewLink.
        c->le.linkState = OI_HCI_POST_CONNECT_BUSY;
        c->le.connInterval = (OI_UINT16)interval;
        c->le.connLatency = (OI_UINT16)latency;
        c->le.supervisionTimeout = (OI_UINT16)timeout;
        c->le.masterClockAccuracy = (OI_UINT8)mca;
        c->le.role = role;
        // The values an LE link starts with: 27 octets and 328 microseconds per packet, on the 1M
        // PHY. Later length and PHY events replace them.
        c->le.txOctets = c->le.rxOctets = 27;
        c->le.txTime = c->le.rxTime = 328;
        c->le.txPhy = c->le.rxPhy = 1;
        c->le.readyState = LE_GAP_READY_CONN_COMPLETE;
        c->le.ceLength = ceOnEntry ? ceOnEntry : 12;
        LE_GAP_UpdateLinkThroughput(c);
        LE_GAP_GetLocalAddress(c->le.localAddress);
        reportNewLink(address, c, OI_OK);
        // The callbacks run by the report may have asked for a disconnect or lost the link, so the
        // state moves on only if it is still the one set above.
        if (LE_GAP_IsLeLink(c) && c->le.linkState == OI_HCI_POST_CONNECT_BUSY) c->le.linkState = OI_HCI_CONNECTED;
    } else if (s == OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER || s == OI_HCIERR_COMMAND_DISALLOWED) {
        reportNewLink(address, nullptr, s);
    } else if (s == OI_HCIERR_MAX_NUM_OF_CONNECTIONS) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "LE Connection Complete with result %!. Lets tell the upper layer about this.",
                     s);
        reportNewLink(address, nullptr, s);
    } else if (s == OI_HCIERR_ACL_CONNECTION_ALREADY_EXISTS) {
        OI_HCI_CONNECTION* existing = LE_GAP_LinkFromHandle(handle);
        if (!existing) {
            OI_LOG_ERROR(OI_MODULE_LE, s, "%s connection with %: failed with result %!", "Outgoing", address + 1, s);
        }
        // Goes round reportComplete on purpose of the mark: the existing link may already be
        // reported, and its mark must not swallow the failure of this attempt.
        LE_GAP_NotifyConnectionComplete(address, existing, s);
    } else {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Unexpected status %! in LE Connection Complete", s);
        reportNewLink(address, nullptr, s);
    }
    OI_HCI_DumpTopology();
}

// Links not yet gone; a link asked to disconnect still counts until its completion comes.
OI_UINT32 remainingLinks(void) {
    OI_UINT32 n = 0;
    OI_HCI_CONNECTION* c = nullptr;
    while (OI_HCI_NextLeConnection(&c)) n += !c->le.linkGone;
    return n;
}

// Takes a lost link out of service: stop its timers, let the channel manager close its channels,
// tell the upper layer, then finish a disconnect-all. A null record is logged and ignored.
OI_STATUS disconnectionCompleteEvent(OI_UINT32, OI_HCI_CONNECTION* c, OI_STATUS reason) {
    if (!c) {
        OI_LOG_ERROR(OI_MODULE_LE, reason, "OI_HCIEventHandler_DisconnectionComplete no connection handle: reason %! ignoring",
                     reason);
        return OI_OK;
    }
    // The channel manager may drop the last hold below, which would free the record before the
    // tables hear of the loss (the companion link then never closes its pipes): hold it till the
    // end. Without holders the caller frees it after this returns.
    const OI_UINT8 heldBefore = c->le.holdCount;
    ++c->le.holdCount;
    // From here on LE_GAP_LinkFromHandle passes over the record, and dropping the last hold
    // releases it.
    c->le.linkGone = 1;
    if (c->le.gapTimer) {
        OI_Dispatch_CancelFunc(c->le.gapTimer);
        c->le.gapTimer = 0;
    }
    cancelSetupWait(c);
    OI_ChanMan_LinkDisconnected(c, reason);
    // A link lost before it was announced, for example while encryption was pending, is reported
    // as a connection that failed with this reason. The upper layer would not know what to do with
    // a disconnection of a link it has not heard of.
    if (!c->le.reported) {
        OI_UINT8 address[OI_LE_ADDR_SIZE];
        memcpy(address, c->le.leAddress, sizeof address);
        c->le.reported = 1;
        LE_GAP_NotifyConnectionComplete(address, nullptr, reason);
    } else {
        LE_GAP_NotifyDisconnectionComplete(c, reason);
    }
    if (g.disconnectAllDone && remainingLinks() == 0) {
        LE_GAP_DISCONNECT_ALL_CB done = g.disconnectAllDone;
        // Cleared before the call, so the callback may itself start another disconnect-all without
        // its callback being wiped.
        g.disconnectAllDone = nullptr;
        done(OI_OK);
    }
    OI_HCI_DumpTopology();
    // The holders that let go meanwhile left the record to us.
    if (--c->le.holdCount == 0 && heldBefore > 0) OI_HCI_ReleaseConnection(c);
    return OI_OK;
}

void readRemoteVersionComplete(OI_STATUS status, OI_HCI_CONNECTION* c, OI_UINT8 version, OI_UINT16 mfgr,
                               OI_UINT16 subversion) {
    if (!LE_GAP_IsLeLink(c)) return;
    // No ready report is sent on an error; the link is expected to go down, and the disconnection
    // event reports it.
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, status, "LE_ReadRemoteVersionInformationComplete with error %!", status);
        OI_LOG_ERROR(OI_MODULE_LE, status, "ReadRemoteVersionInformationCB %!, waiting for disconnection event",
                     status);
        return;
    }
    c->le.lmpVersion = version;
    c->le.mfgrName = mfgr;
    c->le.lmpSubversion = subversion;
    OI_DBGPRINT(OI_MODULE_LE,
                "ReadRemoteVersionInformationCB LMPVersion=%d mfgName=%d LMPSubVersion=%d status %!, ready: %s, role %d",
                version, mfgr, subversion, status, LE_GAP_ReadyStateText(c->le.readyState), c->le.role);
    if (c->le.readyState != LE_GAP_READY_WAIT_FOR_VERSION) {
        OI_AssertCapture();
        return;
    }
    // Serves as "nothing more to ask" until the features request is accepted. If it is skipped or
    // refused, this state makes the last line finish the setup.
    c->le.readyState = LE_GAP_READY_SEND_MSG;
    OI_STATUS ready = OI_OK;
    // A slave may ask for the master's features only if the local controller has this feature bit;
    // without it the step is left out.
    const bool slaveWithoutExchange = c->le.role == 1 && !(OI_HCI_GetLocalInfo()->leLocalFeatures[0] & 0x08);
    if (version >= 7 && !slaveWithoutExchange) {
        OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_LE_READ_REMOTE_USED_FEATURES, &c->lmHandle);
        if (s == OI_OK) {
            c->le.readyState = LE_GAP_READY_WAIT_FOR_FEATURES;
        } else {
            OI_LOG_ERROR(OI_MODULE_LE, s, "ReadRemoteUsedFeatures failed %!", s);
            ready = s;
        }
    }
    // A link whose encryption failed is announced here, before LE_GAP_LinkReady, so that the upper
    // layer hears of the connection before it hears that it is ready.
    if (c->le.reportAfterVersion) {
        c->le.reportAfterVersion = 0;
        reportComplete(reportAddress(c), c, OI_OK);
    }
    if (c->le.readyState == LE_GAP_READY_SEND_MSG) LE_GAP_LinkReady(c, ready);
}

OI_STATUS stackTerminate(void) {
    return LE_GAP_Terminate();
}

void whiteListSize(OI_UINT8 size) {
    LE_WhiteList_SetSize(size);
}

// Device Under Test mode: LE GAP is disabled and forgets what it ran; leaving the mode only
// enables it again.
void deviceUnderTest(OI_BOOL on) {
    if (!on) {
        g.enabled = TRUE;
        return;
    }
    g.enabled = FALSE;
    LE_Adv_DeviceUnderTest();
    LE_WhiteList_Clear();
    LE_Scan_Reset();
    LE_GAP_ResetConnectionState();
}

OI_STATUS writeSuggested(OI_UINT16 a, OI_UINT16 b, OI_UINT16 c, OI_UINT16 d) {
    return LE_DataLength_WriteSuggestedDefault(a, b, c, d);
}

}  // namespace

const char* LE_GAP_ReadyStateText(OI_UINT32 readyState) {
    // Indexed by the LE_GAP_READY_ values, so the names must keep their order, with idle as the
    // last. A larger value gives "unknown".
    static const char* const kNames[] = {"conn-complete", "wait-for-version", "wait-for-features", "wait-for-length",
                                         "wait-for-phy",  "send-msg",         "idle"};
    return readyState <= LE_GAP_READY_IDLE ? kNames[readyState] : "unknown";
}

void LE_GAP_Install(void) {
    // Starts with every entry null; the modules below add theirs, and the table is registered only
    // once it is filled.
    LE_HOST_SERVICES services{};
    services.stackInit = LE_GAP_Enable;
    services.stackTerminate = stackTerminate;
    services.writeSuggestedDefaultDataLength = writeSuggested;
    services.setSupportedStates = LE_GAP_StoreSupportedStates;
    services.setAdvertisingTxPower = LE_GAP_StoreAdvertisingTxPower;
    services.setWhiteListSize = whiteListSize;
    services.connectionCompleteEvent = connectionCompleteEvent;
    services.disconnectionCompleteEvent = disconnectionCompleteEvent;
    services.readRemoteVersionComplete = readRemoteVersionComplete;
    services.classicSynchronousConfigChanged = LE_GAP_ClassicSynchronousConfigChanged;
    services.setDeviceUnderTest = deviceUnderTest;
    LE_Events_FillHost(&services);
    LE_Security_FillHost(&services);
    LE_Test_FillHost(&services);
    LE_Signal_FillHost(&services);
    QSP_FillHost(&services);
    LE_Host_Register(&services);
}

OI_STATUS LE_GAP_Enable(void) {
    const OI_HCI_LOCAL_INFO* info = OI_HCI_GetLocalInfo();
    // A controller without LE is no error: the stack starts normally, and LE_GAP_IsEnabled stays
    // false.
    if (!info->leSupported) return OI_OK;
    if (g.enabled) return OI_STATUS_ALREADY_INITIALIZED;
    LE_GAP_AddressesInit(info->localBdAddr.addr);
    // Bits 0x18 announce a device that does LE and BR/EDR at the same time, and 0x04 one without
    // BR/EDR. They are added to the flags already set.
    LE_GAP_SetADFlags((OI_UINT8)(LE_GAP_GetADFlags() | (info->brEdrSupported ? 0x18 : 0x04)));
    LE_SIGNALMAN_Register(gapSignalRelay);
    LE_Security_RegisterCallbacks(&kGapSecurity);
    g.enabled = TRUE;
    g.disconnectAllDone = nullptr;
    OI_InitFlags_Set(OI_MODULE_LE, TRUE);
    return OI_OK;
}

// Also cleans up when LE GAP is not enabled, and then returns OI_STATUS_NOT_INITIALIZED if the
// controller supports LE, or OI_OK if it does not.
OI_STATUS LE_GAP_Terminate(void) {
    if (!OI_HCI_GetLocalInfo()->leSupported || !g.enabled) {
        // The white list came with the HCI initialisation, which may have stopped before LE
        // GAP was enabled; its table goes with the memory zone.
        LE_WhiteList_Free();
        // Device Under Test mode disables LE GAP but keeps the signalling channel it
        // registered: the channel's entry goes with L2CAP's table, so it must not outlive it.
        LE_SIGNALMAN_Deregister();
        return OI_HCI_GetLocalInfo()->leSupported ? OI_STATUS_NOT_INITIALIZED : OI_OK;
    }
    LE_Security_UnregisterCallbacks(&kGapSecurity);
    LE_Adv_Terminate();
    LE_WhiteList_Free();
    LE_Test_Reset();
    LE_SIGNALMAN_Deregister();
    LE_Scan_Reset();
    LE_Roles_ResetAll();
    LE_GAP_SetADFlags(0);
    g.pending.ConnectionInProgressStruct = LE_GAP_CONNECTION_IN_PROGRESS{};
    g.pending.lConnectionInProgress = 0;
    g.pending.lRestartConnectionInProgress = 0;
    g.disconnectAllDone = nullptr;
    g.enabled = FALSE;
    OI_InitFlags_Set(OI_MODULE_LE, FALSE);
    return OI_OK;
}

OI_BOOL LE_GAP_IsEnabled(void) {
    return g.enabled && OI_HCI_GetLocalInfo()->leSupported;
}

void LE_GAP_ResetAll(void) {
    // Forgets the pending creation, the forced delay and the disconnect-all callback; the callback
    // is not called.
    g = LeGapState{};
    LE_GAP_EventsResetAll();
    LE_Roles_ResetAll();
    LE_Adv_ResetAll();
    LE_MultiAdv_ResetAll();
    LE_WhiteList_ResetAll();
    LE_Test_Reset();
    LE_DataLength_ResetAll();
    LE_Security_ResetAll();
    LE_SMP_ResetAll();
    LE_Signal_ResetAll();
    LE_ATT_ResetAll();
    LE_ATT_ServerResetAll();
    LE_GATT_DB_ResetAll();
    QSP_ResetAll();
    LE_Companion_ResetAll();
}

// ---- Creation ----------------------------------------------------------------------------

OI_STATUS LE_GAP_StartAutoConnect(OI_UINT16 scanInterval, OI_UINT16 scanWindow) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if (!(LE_GAP_GetSupportedStates()[0] & 0x40)) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_DEVMGR_NO_SUPPORT, "Device does not support incoming connections.");
        return OI_DEVMGR_NO_SUPPORT;
    }
    if (!(LE_GAP_GetRoles() & LE_ROLE_CENTRAL)) {
        OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_AUTO_CONNECT_ROLE_ERROR,
                     "We can only be in auto connection mode in Central role.");
        return LE_GAP_AUTO_CONNECT_ROLE_ERROR;
    }
    if (LE_WhiteList_GetCapacity() == 0) {
        OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_AUTO_CONNECT_WHITELIST_ERROR,
                     "There is no devices in the whitelist. Can't trigger auto-connection.");
        return LE_GAP_AUTO_CONNECT_WHITELIST_ERROR;
    }
    // Asks for 20 ms, latency 0 and a connection event length of 12. In createConnection that
    // becomes an interval of 8 to 24 units (10 to 30 ms) and a timeout of 72 (720 ms).
    return createConnection(false, nullptr, scanInterval ? scanInterval : kDefaultScanInterval,
                            scanWindow ? scanWindow : kDefaultScanWindow, 20, 0, 12);
}

OI_STATUS LE_GAP_CreateConnection(const OI_UINT8 address[OI_LE_ADDR_SIZE], OI_UINT16 scanInterval,
                                  OI_UINT16 scanWindow, OI_UINT16 intervalMs, OI_UINT16 latency, OI_UINT16 ceLength) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if (!address) return OI_STATUS_INVALID_PARAMETERS;
    return createConnection(true, address, scanInterval, scanWindow, intervalMs, latency, ceLength);
}

// With restart set, the creation is to go out again once the cancel has taken effect. The result
// here only says whether the cancel was sent; the outcome comes through cancelComplete and the
// connection complete event.
OI_STATUS LE_GAP_CancelCreateConnection(OI_UINT8 restart) {
    if (!g.pending.lConnectionInProgress) return OI_DEVMGR_NO_CONNECTION;
    // A cancel is already under way, perhaps for a restart. A plain cancel then only withdraws the
    // restart, so cancelComplete reports the creation as cancelled.
    if (!restart && g.pending.lCancelConnectionInProgress) {
        g.pending.lRestartConnectionInProgress = 0;
        return OI_OK;
    }
    g.pending.lRestartConnectionInProgress = restart;
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_CREATE_CONNECTION_CANCEL, cancelComplete);
    if (s == OI_OK) {
        g.pending.lCancelConnectionInProgress = 1;
    } else {
        // Nothing was sent, so nothing will be restarted.
        g.pending.lRestartConnectionInProgress = 0;
        OI_LOG_ERROR(OI_MODULE_LE, s, "Failed to cancel a connection : %!", s);
    }
    return s;
}

OI_STATUS LE_GAP_CancelConnect(void) {
    return LE_GAP_CancelCreateConnection(0);
}

OI_BOOL LE_GAP_IsCancelInProgress(void) {
    return g.pending.lCancelConnectionInProgress;
}

OI_STATUS LE_GAP_RestartConnection(OI_UINT8 onlyForFilter) {
    // Nothing to restart, or a restart is already on its way, counts as success, so callers need
    // not check first.
    if (onlyForFilter || !g.pending.lConnectionInProgress || g.pending.lRestartConnectionInProgress) return OI_OK;
    return LE_GAP_CancelCreateConnection(1);
}

// Only forgets the creation on the host side; no cancel is sent to the controller.
void LE_GAP_ResetConnectionState(void) {
    g.pending = LE_GAP_PENDING_CREATION{};
}

const LE_GAP_PENDING_CREATION* LE_GAP_PendingCreation(void) {
    return &g.pending;
}

// ---- Removal -----------------------------------------------------------------------------

OI_STATUS LE_GAP_Disconnect(OI_HCI_CONNECTION* c) {
    // 0x13 is HCI's code for a connection ended by the remote user, which is what the peer will
    // see.
    return LE_GAP_DisconnectWithReason(c, 0x13);
}

OI_STATUS LE_GAP_DisconnectWithReason(OI_HCI_CONNECTION* c, OI_UINT8 reason) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if (!LE_GAP_IsLeLink(c)) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_DEVMGR_NO_SUCH_CONNECTION, "This handle is not a LE connection.");
        return OI_DEVMGR_NO_SUCH_CONNECTION;
    }
    // The disconnect was already asked for, so a second call succeeds without sending another
    // command.
    if (c->le.linkState == OI_HCI_DISCONNECTED) return OI_OK;
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_DISCONNECT, &c->lmHandle, reason);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s, "Could not disconnect LE device %!", s);
        return s;
    }
    // Says that the disconnect was requested, not that it is done. The record stays until the
    // completion event, but stillUp already rejects it, so delayed requests are dropped.
    c->le.linkState = OI_HCI_DISCONNECTED;
    OI_HCI_DumpTopology();
    return OI_OK;
}

OI_STATUS LE_GAP_DisconnectAddress(const OI_UINT8 address[OI_LE_ADDR_SIZE]) {
    if (!address) return OI_STATUS_INVALID_PARAMETERS;
    OI_HCI_CONNECTION* c = OI_HCI_LeConnectionFromAddr(address);
    // While disabled, the caller is told that rather than that the address is unknown.
    if (!c) return LE_GAP_IsEnabled() ? OI_DEVMGR_NO_SUCH_CONNECTION : OI_STATUS_NOT_INITIALIZED;
    return LE_GAP_Disconnect(c);
}

// Asks every live link to disconnect; a refusal is logged and the others are still asked. The
// callback comes later, from the completion event that leaves no link behind.
OI_STATUS LE_GAP_DisconnectAll(LE_GAP_DISCONNECT_ALL_CB doneCallback) {
    OI_UINT32 asked = 0;
    OI_HCI_CONNECTION* c = nullptr;
    while (OI_HCI_NextLeConnection(&c)) {
        if (c->le.linkState == OI_HCI_DISCONNECTED || c->le.linkGone) continue;
        OI_STATUS s = LE_GAP_Disconnect(c);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LE, s, "Failed to disconnect handle %x (address %:)", c->lmHandle, c->le.leAddress + 1);
        } else {
            ++asked;
        }
    }
    // Links already on their way down are not asked again, so with only such links left this
    // returns OI_STATUS_NOT_CONNECTED and the callback is not stored.
    if (!asked) return OI_STATUS_NOT_CONNECTED;
    g.disconnectAllDone = doneCallback;
    return OI_OK;
}

// Keeps the record valid past the loss of the link, until a matching LE_GAP_UnholdConnection. Each
// hold needs its own release.
void LE_GAP_HoldConnection(OI_HCI_CONNECTION* c) {
    if (!LE_GAP_IsLeLink(c)) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "This command is only available to LE devices.");
        return;
    }
    ++c->le.holdCount;
}

void LE_GAP_UnholdConnection(OI_HCI_CONNECTION* c) {
    if (!LE_GAP_IsLeLink(c)) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "This command is only available to LE devices.");
        return;
    }
    // An unhold without a hold would wrap the unsigned count round to its maximum, and the record
    // would not be released.
    if (c->le.holdCount == 0) {
        OI_AssertCapture();
        return;
    }
    // The last hold of a link that is already gone takes its record with it.
    if (--c->le.holdCount == 0 && c->le.linkGone) OI_HCI_ReleaseConnection(c);
}

// ---- Setters and getters -----------------------------------------------------------------

void LE_GAP_SetForceConnectionDelay(OI_UINT32 ms) {
    OI_DBGPRINT(OI_MODULE_LE,
                "LE_GAP_SetForceConnectionDelay Overriding Encryption and remote version information delay to %d", ms);
    g.forceConnectionDelayMs = ms;
}

OI_STATUS LE_GAP_GetConnectionInterval(OI_HCI_CONNECTION* c, OI_UINT16* out) {
    if (!out) return OI_STATUS_INVALID_PARAMETERS;
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if (!LE_GAP_IsLeLink(c)) return LE_GAP_GETCONNINT_INVALIDHANDLE;
    *out = c->le.connInterval;
    return OI_OK;
}

// With outIdentity the caller gets both addresses: the one the link uses and the identity, or
// zeros if it is unresolved. Without it there is one address, the identity if known.
OI_STATUS LE_GAP_GetRemoteAddress(OI_HCI_CONNECTION* c, OI_UINT8 outAddress[OI_LE_ADDR_SIZE],
                                  OI_UINT8 outIdentity[OI_LE_ADDR_SIZE]) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if (!LE_GAP_IsLeLink(c) || !outAddress) return LE_GAP_GETADDR_INVALIDHANDLE;
    if (outIdentity) {
        if (c->le.identityResolved) memcpy(outIdentity, c->le.identityAddress, OI_LE_ADDR_SIZE);
        else memset(outIdentity, 0, OI_LE_ADDR_SIZE);
        memcpy(outAddress, c->le.leAddress, OI_LE_ADDR_SIZE);
    } else {
        memcpy(outAddress, reportAddress(c), OI_LE_ADDR_SIZE);
    }
    return OI_OK;
}

OI_BOOL LE_GAP_IsSlave(OI_HCI_CONNECTION* c) {
    return LE_GAP_IsEnabled() && LE_GAP_IsLeLink(c) && c->le.role == 1;
}

// Returns 0 when LE GAP is disabled or the record is not an LE link, as do the two getters below;
// use LE_GAP_GetConnectionInterval to learn the reason.
OI_UINT16 LE_GAP_GetInterval(OI_HCI_CONNECTION* c) {
    return LE_GAP_IsEnabled() && LE_GAP_IsLeLink(c) ? c->le.connInterval : 0;
}

OI_UINT16 LE_GAP_GetLatency(OI_HCI_CONNECTION* c) {
    return LE_GAP_IsEnabled() && LE_GAP_IsLeLink(c) ? c->le.connLatency : 0;
}

OI_UINT16 LE_GAP_GetSupervisionTimeout(OI_HCI_CONNECTION* c) {
    return LE_GAP_IsEnabled() && LE_GAP_IsLeLink(c) ? c->le.supervisionTimeout : 0;
}

// ---- The setup sequence ------------------------------------------------------------------

OI_STATUS LE_GAP_ReadRemoteVersionInformation(OI_HCI_CONNECTION* c) {
    if (!LE_GAP_IsLeLink(c)) return OI_DEVMGR_NO_SUCH_CONNECTION;
    // The forced delay applies to master links only. OI_OK may thus mean that a timer is running
    // and the request is still to be sent; if the timer cannot be registered, it is sent now.
    if (g.forceConnectionDelayMs && c->le.role != 1 && registerDelayed(c, delayedVersion) == OI_OK) return OI_OK;
    return sendReadRemoteVersion(c);
}

// Continues a master link after its encryption attempt. Success and ordinary failure both lead to
// the version step, but success is reported at once and failure only after the version answer. The
// check on awaitingEncryption drops outcomes for links that are not at this point.
void LE_GAP_EncryptionStatus(OI_HCI_CONNECTION* c, OI_STATUS status) {
    if (!LE_GAP_IsLeLink(c) || !c->le.awaitingEncryption || c->le.linkGone) return;
    // These errors mean the link itself is going down, so it is neither reported nor set up
    // further; the disconnection event does the reporting.
    if (status == OI_HCIERR_CONNECTION_TERMINATED_DUE_TO_MIC_FAILURE ||
        status == OI_HCIERR_CONNECTION_FAILED_TO_BE_ESTABLISHED || status == OI_HCI_EXPECTED_EVENT_CONN_RELEASED) {
        OI_LOG_ERROR(OI_MODULE_LE, status,
                     "Encryption failed due to %!, aborting connection notifications, waiting for disconnection event",
                     status);
        return;
    }
    // While pairing is still running, the link is announced but awaitingEncryption stays set, so
    // the outcome that follows the pairing comes here again and starts the version step.
    if (status == OI_OK && LE_Security_IsPairingWith(reportAddress(c))) {
        reportComplete(reportAddress(c), c, OI_OK);
        if (c->le.readyState == LE_GAP_READY_SEND_MSG) LE_GAP_LinkReady(c, OI_OK);
        return;
    }
    c->le.awaitingEncryption = 0;
    if (c->le.gapTimer) {
        // The outcome came before the delayed request went out.
        OI_Dispatch_CancelFunc(c->le.gapTimer);
        c->le.gapTimer = 0;
    }
    OI_STATUS s = LE_GAP_ReadRemoteVersionInformation(c);
    if (s == OI_OK) {
        // A link already reported during its pairing needs no second report.
        if (status != OI_OK && !c->le.reported) c->le.reportAfterVersion = 1;
        c->le.readyState = LE_GAP_READY_WAIT_FOR_VERSION;
    } else {
        OI_LOG_ERROR(OI_MODULE_LE, s, "LE_GAP_ReadRemoteVersionInformation failed %!", s);
        // No version answer will come, so this state sends the link straight to ready below.
        c->le.readyState = LE_GAP_READY_SEND_MSG;
    }
    // Without a version step to wait for, a failed encryption is reported now too.
    if (status == OI_OK || c->le.readyState == LE_GAP_READY_SEND_MSG) reportComplete(reportAddress(c), c, OI_OK);
    if (c->le.readyState == LE_GAP_READY_SEND_MSG) LE_GAP_LinkReady(c, OI_OK);
}

void LE_GAP_RemoteUsedFeaturesComplete(OI_STATUS status, OI_UINT16 lmHandle, const OI_UINT8 features[8]) {
    OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(lmHandle);
    if (!c) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Invaid LM handle %x", lmHandle);
        return;
    }
    if (status == OI_OK && features) {
        memcpy(c->le.remoteFeatures, features, sizeof c->le.remoteFeatures);
    } else if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, status, "Remote used features error: %!", status);
    }
    if (c->le.readyState != LE_GAP_READY_WAIT_FOR_FEATURES) {
        // A link that is not waiting for its features must not be made ready twice.
        OI_AssertCapture();
        return;
    }
    // A peer that does not support the exchange is no failure: the link becomes ready without 2M
    // or longer packets.
    if (status == OI_HCIERR_UNSUPPORTED_REMOTE_FEATURE) {
        LE_GAP_LinkReady(c, OI_OK);
        return;
    }
    if (status != OI_OK) {
        LE_GAP_LinkReady(c, status);
        return;
    }
    const OI_UINT8* r = c->le.remoteFeatures;
    const OI_BOOL twoM = LE_GAP_Link2MUsable(c), length = LE_GAP_LinkLengthUsable(c);
    OI_DBGPRINT(OI_MODULE_LE,
                "Remote Features: %@ , handle %x, ready: %s, EDL [remote %d, local %d], 2M [remote %d, local %d], "
                "ChanSel2 [remote %d, local %d]",
                r, 8, lmHandle, LE_GAP_ReadyStateText(c->le.readyState), (r[0] >> 5) & 1,
                OI_DEVMGR_LocalSupportsLeDataLengthExtension(), r[1] & 1, OI_DEVMGR_LocalSupportsLe2MPhy(),
                (r[1] >> 6) & 1, OI_DEVMGR_LocalSupportsLeChannelSelection2());
    if (!twoM && !length) {
        LE_GAP_LinkReady(c, OI_OK);
        return;
    }
    LE_GAP_NextSetupStep(c, OI_OK);
}

void PhyUpdateComplete(OI_UINT8 rawStatus, OI_UINT16 lmHandle, OI_UINT8 txPhy, OI_UINT8 rxPhy) {
    OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(lmHandle);
    if (!c) return;
    // Noted even if the setup has not reached the PHY step yet; LE_GAP_NextSetupStep then does not
    // wait for an update that has already come.
    c->le.phyReady = 1;
    if (rawStatus == 0x23) {
        // Another update is expected after a collision, so the question is open again. The setup
        // timer keeps running and still bounds the wait.
        c->le.phyReady = 0;
        OI_DBGPRINT(OI_MODULE_LE, "Transaction collision occured, wait for the subsequent phy update");
        return;
    }
    const OI_STATUS status = OI_HCI_ErrorToStatus(rawStatus);
    if (rawStatus != 0) {
        OI_LOG_ERROR(OI_MODULE_LE, status, "Phy update returned status %! and lmhandle 0x%4x", status, lmHandle);
    } else {
        if (txPhy > 2 || rxPhy > 2) OI_AssertCapture();
        c->le.txPhy = txPhy;
        c->le.rxPhy = rxPhy;
        OI_DBGPRINT(OI_MODULE_LE, "PhyUpdateComplete: status %!, lmhandle 0x%4x, txPhy 0x%4x, rxPhy 0x%4x, readystate %s",
                    status, lmHandle, txPhy, rxPhy, LE_GAP_ReadyStateText(c->le.readyState));
    }
    // A failed update leaves the link on its PHYs; its setup goes on rather than waiting for
    // an update that will not come.
    if (c->le.readyState != LE_GAP_READY_WAIT_FOR_PHY) return;
    cancelSetupWait(c);
    LE_GAP_NextSetupStep(c, OI_OK);
}

// Picks the next thing that is not settled: first the PHY, then the data length, then ready. It is
// called again after each of them. A peer with longer packets but no 2M skips straight to the
// length, and one with neither is ready at once.
void LE_GAP_NextSetupStep(OI_HCI_CONNECTION* c, OI_STATUS status) {
    if (LE_GAP_Link2MUsable(c) && !c->le.phyReady) {
        // The controller may run the PHY update by itself (the host's default PHYs allow 2M).
        LE_GAP_WaitInSetup(c, LE_GAP_READY_WAIT_FOR_PHY);
    } else if (LE_GAP_LinkLengthUsable(c)) {
        if (LE_GAP_LengthSettled(c)) LE_GAP_LinkReady(c, status);
        else
            LE_GAP_WaitInSetup(c, LE_GAP_READY_WAIT_FOR_LENGTH);
    } else {
        LE_GAP_LinkReady(c, status);
    }
}

void LE_GAP_WaitInSetup(OI_HCI_CONNECTION* c, OI_UINT32 readyState) {
    // A link has one setup timer, so the one from the PHY step must go before the length step
    // starts its own.
    cancelSetupWait(c);
    // Must be set before the fallback at the end, because endSetupWait reads it to know which wait
    // to settle.
    c->le.readyState = readyState;
    DelayedRequest r{c, c->lmHandle};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, r);
    OI_CALLBACK_HANDLE h = 0;
    OI_STATUS s = OI_Dispatch_RegisterTimedFunc(setupWaitOver, &arg, kSetupWaitTicks, &h);
    if (s == OI_OK) {
        c->le.setupTimer = h;
        return;
    }
    // Without a bound the setup does not wait at all.
    OI_LOG_ERROR(OI_MODULE_LE, s, "LE setup wait timer not registered: %!", s);
    endSetupWait(c);
}

// The single end of the setup, for success and error alike. The state is idle before the
// notification, so later version or features answers are not taken for setup steps.
void LE_GAP_LinkReady(OI_HCI_CONNECTION* c, OI_STATUS status) {
    cancelSetupWait(c);
    c->le.readyState = LE_GAP_READY_IDLE;
    LE_GAP_NotifyConnectionReady(c, status);
}

OI_BOOL LE_GAP_Link2MUsable(const OI_HCI_CONNECTION* c) {
    // Bit 8 of the peer's feature mask is the 2M PHY; both sides must support it.
    return (c->le.remoteFeatures[1] & 0x01) && OI_DEVMGR_LocalSupportsLe2MPhy();
}

OI_BOOL LE_GAP_LinkLengthUsable(const OI_HCI_CONNECTION* c) {
    // Bit 5 of the peer's feature mask is the data length extension, again needed on both sides.
    return (c->le.remoteFeatures[0] & 0x20) && OI_DEVMGR_LocalSupportsLeDataLengthExtension();
}

OI_HCI_CONNECTION* LE_GAP_LinkFromHandle(OI_UINT16 lmHandle) {
    OI_HCI_CONNECTION* c = nullptr;
    while (OI_HCI_NextLeConnection(&c)) {
        // A record that is still held after its link has gone keeps its old handle, which the
        // controller may already have given to a new link; skipping it finds the live one.
        if (c->lmHandle == lmHandle && !c->le.linkGone) return c;
    }
    return nullptr;
}

OI_BOOL LE_GAP_IsLeLink(const OI_HCI_CONNECTION* c) {
    return c && OI_HCI_IsLeConnection(c);
}
