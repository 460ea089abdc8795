/*
 * Matches the controller's answers to the commands that wait for them, and fails the commands
 * whose answer does not come in time. An entry starts out waiting for Command Complete or Command
 * Status; a successful Command Status normally puts it back in the queue, now waiting for the
 * command's final event. Entries sit in one array in the order they were added, and one dispatcher
 * timer covers the nearest deadline, so code that adds or removes entries calls rearm afterwards.
 * Handlers get a copy of an entry already taken out, which lets them send new commands.
 * OI_HCIExpEvQ_Init must run before the first add.
 */
#include "stack/hci/hci_expev.h"

#include <cstring>

#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_config.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_reset.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"

namespace {

struct ExpEvQueue {
    // Slots 0 to count - 1 are in use, oldest first. Removal closes the gap and keeps that order.
    OI_HCI_EXPECTED_EVENT* entries = nullptr;
    OI_UINT16 capacity = 0;
    OI_UINT16 count = 0;
    // The one timer armed for the nearest deadline, 0 when none is armed.
    OI_CALLBACK_HANDLE timer = 0;
};

// The expected-event queue and the handlers installed around it.
struct ExpEvState {
    // OI_HCIExpEvQ_Init replaces just this member, so the handlers below survive a new stack run;
    // OI_HCIExpEvQ_ResetAll clears both.
    ExpEvQueue q;
    OI_HCI_COMMAND_TIMEOUT_HANDLER timeoutHandler;
    OI_HCI_VENDOR_STATUS_HANDLER vendorStatusHandler;
    // With no matcher installed, a vendor answer is paired by its opcode alone.
    OI_HCI_VENDOR_MATCHER vendorMatcher;
    OI_HCI_FAIL_COMMAND_EVENT failCommandEvent;
    OI_HCI_VENDOR_EVENT_INDICATION vendorEventIndication;
} g;

// The group field is the top six bits of an opcode and vendor commands use its highest value, so a
// single lower bound is enough.
bool isVendorOpcode(OI_UINT16 opcode) {
    return opcode >= OI_HCI_OPCODE_VENDOR_FIRST;
}

OI_UINT32 nowSeconds() {
    OI_TIME now;
    OI_Time_Now(&now);
    return now.seconds;
}

// Picks the waiting time from the event awaited now, so the same command gets a new limit when it
// moves from Command Status to its final event. event2 plays no part in the choice.
OI_UINT32 timeoutSeconds(const OI_HCI_EXPECTED_EVENT* e) {
    const OI_CONFIG_HCI* config = OI_HCI_Config();
    switch (e->event) {
        case OI_HCI_EVT_INQUIRY_COMPLETE:
            if (OI_HCI_InquiryTimeoutValue() == 0) HCI_ASSERT();
            // The wait follows the length of the inquiry: a value of 8 gives 40 seconds. A value
            // of 0 would expire at once, hence the assert.
            return 5u * OI_HCI_InquiryTimeoutValue();
        case OI_HCI_EVT_COMMAND_COMPLETE:
            if (isVendorOpcode(e->opcode)) return config->vendorCommandTimeout;
            // Write Class Of Device is answered quickly or not at all.
            if (e->opcode == 0x0C24) return config->commandCompleteTimeout / 3u;
            return config->commandCompleteTimeout;
        case OI_HCI_EVT_COMMAND_STATUS:
            return config->commandStatusTimeout;
        default:
            return config->completionEventTimeout;
    }
}

// Needs i < count. With 4 entries and i = 1, the two entries behind it move down one slot and
// count becomes 3. Indexes and pointers to later entries are stale afterwards, and the caller
// still has to call rearm.
void removeAt(OI_UINT16 i) {
    memmove(&g.q.entries[i], &g.q.entries[i + 1], sizeof(OI_HCI_EXPECTED_EVENT) * (g.q.count - i - 1));
    --g.q.count;
}

void timeoutCallback(OI_DISPATCH_ARG* arg) {
    // The argument must hold exactly one entry, as rearm packs it; anything else is dropped before
    // the copy.
    if (!arg || !arg->data || arg->size != (OI_INT16)sizeof(OI_HCI_EXPECTED_EVENT)) return;
    OI_HCI_EXPECTED_EVENT entry;
    memcpy(&entry, arg->data, sizeof entry);
    OI_HCI_FailExpectedEvent(OI_HCI_EXPECTED_EVENT_TIMEOUT, &entry);
    // A lost answer must never stall the command queue.
    if ((entry.event == OI_HCI_EVT_COMMAND_COMPLETE || entry.event == OI_HCI_EVT_COMMAND_STATUS) &&
        OI_HCI_GetCommandCredits() == 0) {
        // The missing answer would have brought the new credit count. With credits at 0 nothing
        // else would start the queue again, so one is assumed. An entry waiting for a final event
        // needs no such help, because its Command Status has already set the credits.
        OI_HCI_SetCommandCredits(1);
        HciCmdQueue_RegisterKick();
    }
}

void rearm();

void timerFired(OI_DISPATCH_ARG*) {
    // The handle belongs to a timer that has already fired; it is cleared first so that rearm does
    // not try to cancel it.
    g.q.timer = 0;
    rearm();
}

// Cancels the running timer, hands expired entries to the dispatcher and arms a timer for the
// nearest deadline left. Because it can remove entries itself, indexes held across a call may no
// longer fit.
void rearm() {
    if (g.q.timer) {
        OI_STATUS s = OI_Dispatch_CancelFunc(g.q.timer);
        if (s != OI_OK) HCI_LOG_ERROR(s, "%! (%d)", s, 336);
        g.q.timer = 0;
    }
    const OI_UINT32 now = nowSeconds();
    OI_UINT32 smallest = 0xFFFFFFFF;
    // Runs from the end because removeAt shifts later entries down; going upwards would skip the
    // entry after each removed one.
    for (int i = (int)g.q.count - 1; i >= 0; --i) {
        OI_HCI_EXPECTED_EVENT& e = g.q.entries[i];
        if (e.deadline <= now) {
            // Failed later from the dispatcher, never inside this scan.
            OI_HCI_EXPECTED_EVENT copy = e;
            OI_DISPATCH_ARG arg;
            Dispatch_SetArg(arg, copy);
            OI_STATUS s = OI_Dispatch_RegisterFunc(timeoutCallback, &arg, NULL);
            if (s != OI_OK) HCI_LOG_ERROR(s, "%! (%d)", s, 393);
            // From here until timeoutCallback runs, the entry is no longer in the queue, so an
            // answer arriving in between does not find it.
            removeAt((OI_UINT16)i);
        } else if (e.deadline - now < smallest) {
            smallest = e.deadline - now;
        }
    }
    if (g.q.count > 0) {
        // Ten ticks make a second, and the extra tick carries the timer past the second boundary:
        // 5 seconds left gives 51 ticks. Above 3276 seconds the value is capped at 0x7FFF; the
        // timer then fires early, finds nothing expired and is armed again.
        OI_UINT32 ticks = OI_MIN(smallest * 10 + 1, 0x7FFFu);
        OI_STATUS s = OI_Dispatch_RegisterTimedFunc(timerFired, NULL, (OI_INTERVAL)ticks, &g.q.timer);
        if (s != OI_OK) HCI_LOG_ERROR(s, "%! (%d)", s, 393);
    }
}

// The test for 0 keeps an unused event2 from matching an event code of 0.
bool answers(const OI_HCI_EXPECTED_EVENT& e, OI_UINT8 code) {
    return e.event == code || (e.event2 != 0 && e.event2 == code);
}

// Takes the oldest entry that fits, so two outstanding commands with the same opcode are answered
// in the order they were added. Without a match the queue and the timer stay as they are.
OI_BOOL findAndRemove(const OI_BYTE* params, OI_UINT16 size, OI_UINT16 opcode, OI_UINT8 code,
                      OI_HCI_EXPECTED_EVENT* out) {
    for (OI_UINT16 i = 0; i < g.q.count; ++i) {
        const OI_HCI_EXPECTED_EVENT& e = g.q.entries[i];
        if (!answers(e, code) || e.opcode != opcode) continue;
        // Vendor commands can share an opcode, so the matcher also compares the answer with the
        // entry's sub-opcode. A refusal moves the search on to the next entry.
        if (isVendorOpcode(opcode) && g.vendorMatcher &&
            !g.vendorMatcher(params, size, opcode, e.vendorSubOpcode)) {
            continue;
        }
        // Copied before the removal, which overwrites this slot with the next entry.
        if (out) *out = e;
        removeAt(i);
        rearm();
        return TRUE;
    }
    return FALSE;
}

// Tells LE GAP that a command failed, with the part of the key that identifies it: the connection
// handle for the three opcodes grouped first, the whole LE address key for 0x200D. The handle is a
// local variable, so the pointer is good only during the call. Other opcodes are still reported,
// with no parameter.
void leCommandStatus(const OI_HCI_EXPECTED_EVENT* entry, OI_STATUS status) {
    OI_UINT16 handle = OI_HCIExpEvQ_KeyHandle(entry);
    switch (entry->opcode) {
        case 0x2016:
        case 0x2013:
        case 0x2019:
            LE_GAP_CommandStatusHandler(entry->opcode, status, &handle);
            break;
        case 0x200D:
            LE_GAP_CommandStatusHandler(entry->opcode, status, entry->key);
            break;
        default:
            HCI_LOG_ERROR(OI_STATUS_NONE, "Unknown expected param type.");
            LE_GAP_CommandStatusHandler(entry->opcode, status, NULL);
    }
}

void vendorIndication(const OI_BYTE* event, OI_UINT16 paramLength) {
    // The two added bytes are the event code and the length byte, which paramLength leaves out: 4
    // parameter bytes are passed on as 6.
    if (g.vendorEventIndication) g.vendorEventIndication(event, (OI_UINT16)(paramLength + 2));
}

void restartLostSync() {
    // A full expected-event queue or an answer nobody awaited: the stack and the controller
    // no longer agree, and the daemon starts afresh.
    OI_Restart((OI_STATUS)635);
}

}  // namespace

OI_UINT16 OI_HCIExpEvQ_KeyHandle(const OI_HCI_EXPECTED_EVENT* entry) {
    // Low byte first: key bytes 0x2A, 0x01 give handle 0x012A.
    return (OI_UINT16)(entry->key[0] | entry->key[1] << 8);
}

OI_STATUS OI_HCIExpEvQ_Init(void) {
    // A new stack run: what the last one had went with its memory zone.
    g.q = ExpEvQueue{};
    g.q.capacity = OI_HCI_Config()->queueCapacity;
    // A capacity of 0 still allocates one slot, so that NULL can only mean a failed allocation.
    // OI_HCIExpEvQ_Add goes by capacity and refuses entries in that case.
    g.q.entries =
        (OI_HCI_EXPECTED_EVENT*)OI_Calloc(sizeof(OI_HCI_EXPECTED_EVENT) * (g.q.capacity ? g.q.capacity : 1));
    return g.q.entries ? OI_OK : OI_STATUS_OUT_OF_MEMORY;
}

// Stores a copy with a deadline worked out here; a deadline set by the caller is ignored. Before
// OI_HCIExpEvQ_Init, or when the queue is full, it returns OI_HCI_CB_LIST_FULL and changes
// nothing.
OI_STATUS OI_HCIExpEvQ_Add(const OI_HCI_EXPECTED_EVENT* entry, OI_UINT16* index) {
    if (!g.q.entries || g.q.count >= g.q.capacity) return OI_HCI_CB_LIST_FULL;
    OI_HCI_EXPECTED_EVENT& e = g.q.entries[g.q.count];
    e = *entry;
    // At second 100 with a 5 second limit the deadline is 105, and the entry counts as expired
    // once the clock reads 105.
    e.deadline = nowSeconds() + timeoutSeconds(entry);
    // This is a position, not a lasting identifier: removing an older entry shifts it.
    if (index) *index = g.q.count;
    ++g.q.count;
    rearm();
    return OI_OK;
}

// Drops the entry silently; neither its callback nor a failure handler runs.
OI_STATUS OI_HCIExpEvQ_RemoveEvent(OI_UINT16 index) {
    if (index >= g.q.count) return OI_HCI_EXPECTED_EVENT_NOT_FOUND;
    removeAt(index);
    rearm();
    return OI_OK;
}

OI_UINT16 OI_HCIExpEvQ_Count(void) {
    return g.q.count;
}

// The pointer leads into the live array, so copy the entry before anything adds to or removes from
// the queue.
const OI_HCI_EXPECTED_EVENT* OI_HCIExpEvQ_At(OI_UINT16 index) {
    return index < g.q.count ? &g.q.entries[index] : NULL;
}

OI_BOOL OI_HCIExpEvQ_FindCommandComplete(const OI_BYTE* params, OI_UINT16 size, OI_UINT16 opcode,
                                         OI_HCI_EXPECTED_EVENT* out) {
    return findAndRemove(params, size, opcode, OI_HCI_EVT_COMMAND_COMPLETE, out);
}

OI_BOOL OI_HCIExpEvQ_FindCommandStatus(const OI_BYTE* params, OI_UINT16 size, OI_UINT16 opcode,
                                       OI_HCI_EXPECTED_EVENT* out) {
    return findAndRemove(params, size, opcode, OI_HCI_EVT_COMMAND_STATUS, out);
}

OI_BOOL OI_HCIExpEvQ_FindEvent(const OI_BYTE* params, OI_UINT16 size, OI_UINT16 opcode, OI_UINT8 eventCode,
                               OI_HCI_EXPECTED_EVENT* out) {
    return findAndRemove(params, size, opcode, eventCode, out);
}

const OI_HCI_EXPECTED_EVENT* OI_HCIExpEvQ_FindFirst(OI_UINT8 eventCode, OI_UINT16* position) {
    if (!position) return NULL;
    *position = 0;
    return OI_HCIExpEvQ_FindNext(eventCode, position);
}

// Resumes at *position and leaves it one past the hit: a match in slot 1 sets it to 2. Without a
// match it ends at count, so further calls return NULL until entries are added. Removing the
// returned entry between calls moves its successor into the slot already passed, and the walk
// would miss it.
const OI_HCI_EXPECTED_EVENT* OI_HCIExpEvQ_FindNext(OI_UINT8 eventCode, OI_UINT16* position) {
    if (!position) return NULL;
    for (OI_UINT16 i = *position; i < g.q.count; ++i) {
        if (answers(g.q.entries[i], eventCode)) {
            *position = (OI_UINT16)(i + 1);
            return &g.q.entries[i];
        }
    }
    *position = g.q.count;
    return NULL;
}

// Final events are paired by event code and key, since the opcode is not among the inputs. The
// oldest fitting entry is consumed without running its callback.
OI_STATUS OI_HCIExpEvQ_MatchEvent(const OI_HCI_EVENT_DESC* desc, OI_UINT16 handleKey, const BD_ADDR* addrKey,
                                  OI_BOOL log) {
    if (!desc || desc->expectation == OI_HCI_EXPECT_UNSOLICITED) return OI_STATUS_NOT_FOUND;
    for (OI_UINT16 i = 0; i < g.q.count; ++i) {
        const OI_HCI_EXPECTED_EVENT& e = g.q.entries[i];
        if (!answers(e, desc->code)) continue;
        // An event without a key takes the first entry waiting for its code. A BD_ADDR event with
        // no address supplied matches nothing.
        bool fits = desc->keyKind == OI_HCI_KEY_NONE ||
                    (desc->keyKind == OI_HCI_KEY_HANDLE && OI_HCIExpEvQ_KeyHandle(&e) == handleKey) ||
                    (desc->keyKind == OI_HCI_KEY_BDADDR && addrKey &&
                     memcmp(e.key, addrKey->addr, OI_BD_ADDR_BYTE_SIZE) == 0);
        if (!fits) continue;
        OI_STATUS s = OI_HCIExpEvQ_RemoveEvent(i);
        if (s != OI_OK) HCI_LOG_ERROR(s, "%! (%d)", s, desc->code);
        return OI_OK;
    }
    // A missing entry is logged only for events that must have been asked for, and only if the
    // caller wants it.
    if (log && desc->expectation == OI_HCI_EXPECT_SOLICITED) {
        HCI_LOG_ERROR(OI_HCI_UNEXPECTED_EVENT, "%! (%d)", OI_HCI_UNEXPECTED_EVENT, desc->code);
    }
    return OI_STATUS_NOT_FOUND;
}

// Reports a failure but does not touch the queue: callers pass an entry they have already taken
// out.
void OI_HCI_FailExpectedEvent(OI_STATUS status, const OI_HCI_EXPECTED_EVENT* entry) {
    if (!entry) return;
    HCI_LOG_ERROR(status, "HCI expected event %d with opcode %s (0x%x) %s, reason is %!", entry->event,
                  OI_HCI_OpcodeText(entry->opcode), entry->opcode,
                  status == OI_HCI_EXPECTED_EVENT_TIMEOUT ? "timedout" : "error", status);
    // During a core dump the report ends here, before the timeout handler and the command's own
    // callback.
    if (OI_FirmwareCoreDump_InProgress()) {
        HCI_LOG_ERROR(OI_STATUS_NONE,
                      "Controller core dump is in progress, don't trigger expected event timeouts");
        return;
    }
    if (status == OI_HCI_EXPECTED_EVENT_TIMEOUT) {
        if (g.timeoutHandler) {
            // The timeout handler runs before the command's own callback. The sub-opcode is passed
            // just for the first vendor opcode; others get 0.
            g.timeoutHandler(status, entry->opcode,
                             entry->opcode == OI_HCI_OPCODE_VENDOR_FIRST ? entry->vendorSubOpcode : 0);
        } else {
            HCI_ASSERT();
        }
    }
    switch (entry->event) {
        case OI_HCI_EVT_COMMAND_COMPLETE: {
            // A failed command has no return parameters, so parsers must cope with NULL and size 0
            // when the status is an error.
            OI_HCI_RETURN_PARAMS none = {NULL, 0};
            if (entry->parser && entry->callback) entry->parser(status, entry->callback, &none);
            break;
        }
        case OI_HCI_EVT_LE_META:
            leCommandStatus(entry, status);
            break;
        default:
            OI_HCI_FailCommandEvent(entry, status);
            break;
    }
}

// Takes out the entries tied to a released connection, by handle for any link type and also by
// address for ACL and LE links, then fails those that no connection event will settle.
void OI_HCIExpEvQ_Flush(OI_HCI_CONNECTION* c) {
    const bool acl = OI_HCI_IsAclConnection(c), le = OI_HCI_IsLeConnection(c),
               sco = OI_HCI_IsScoConnection(c);
    if (!acl && !le && !sco) {
        HCI_LOG_ERROR(OI_STATUS_INVALID_PARAMETERS, "OI_HCIExpEvQ_Flush: %x", c ? c->stackHandle : 0);
        return;
    }
    // Taken out first, failed after: the handlers may send commands of their own.
    OI_HCI_EXPECTED_EVENT found[256];
    OI_UINT16 n = 0;
    for (int i = (int)g.q.count - 1; i >= 0; --i) {
        const OI_HCI_EXPECTED_EVENT& e = g.q.entries[i];
        // An LE key is one leading byte plus the six address bytes; the comparison starts at
        // offset 1 and leaves that first byte out.
        bool mine = (e.keyKind == OI_HCI_KEY_HANDLE && OI_HCIExpEvQ_KeyHandle(&e) == c->lmHandle) ||
                    (acl && e.keyKind == OI_HCI_KEY_BDADDR &&
                     memcmp(e.key, c->acl.bdAddr.addr, OI_BD_ADDR_BYTE_SIZE) == 0) ||
                    (le && e.keyKind == OI_HCI_KEY_LEADDR &&
                     memcmp(e.key + 1, c->le.leAddress + 1, OI_BD_ADDR_BYTE_SIZE) == 0);
        if (!mine) continue;
        HCI_LOG_ERROR(OI_HCI_EXPECTED_EVENT_CONN_RELEASED, "Handle disconnected: %d, expected %2x",
                      c->lmHandle, e.event);
        found[n++] = e;
        removeAt((OI_UINT16)i);
    }
    // Held back until the scan is over, because rearm may remove expired entries itself and would
    // shift the indexes in use above.
    if (n) rearm();
    for (OI_UINT16 i = 0; i < n; ++i) {
        const OI_HCI_EXPECTED_EVENT& e = found[i];
        // Connection events settle these on their own.
        if (e.event == OI_HCI_EVT_CONNECTION_COMPLETE || e.event == OI_HCI_EVT_DISCONNECTION_COMPLETE ||
            e.event == OI_HCI_EVT_SYNC_CONNECTION_COMPLETE) {
            continue;
        }
        if (e.event == OI_HCI_EVT_COMMAND_STATUS) {
            // These commands set up, answer or end a link, for example 0x0405 Create Connection
            // and 0x0406 Disconnect. Still waiting for Command Status, they are dropped without a
            // report, just like the connection events above.
            switch (e.opcode) {
                case 0x0405:
                case 0x0406:
                case 0x0407:
                case 0x0409:
                case 0x040A:
                case 0x0429:
                case 0x042A:
                    continue;
                default:
                    break;
            }
        }
        OI_HCI_FailExpectedEvent(OI_HCI_EXPECTED_EVENT_CONN_RELEASED, &e);
    }
}

void OI_HCIExpEvQ_FlushAll(void) {
    // The entries present now are failed, newest first; what their handlers send meanwhile
    // was really sent and keeps waiting for its answer.
    OI_UINT16 n = g.q.count;
    if (n == 0) return;
    OI_HCI_EXPECTED_EVENT* taken = (OI_HCI_EXPECTED_EVENT*)OI_Malloc(sizeof(OI_HCI_EXPECTED_EVENT) * n);
    if (!taken) {
        while (g.q.count > 0) {
            OI_HCI_EXPECTED_EVENT e = g.q.entries[g.q.count - 1];
            --g.q.count;
            rearm();
            OI_HCI_FailExpectedEvent(OI_STATUS_RESET_IN_PROGRESS, &e);
        }
        return;
    }
    memcpy(taken, g.q.entries, sizeof(OI_HCI_EXPECTED_EVENT) * n);
    // Emptied before any handler runs, so commands sent from the handlers land in a fresh queue.
    // With count at 0, rearm merely cancels the timer.
    g.q.count = 0;
    rearm();
    for (int i = n - 1; i >= 0; --i) OI_HCI_FailExpectedEvent(OI_STATUS_RESET_IN_PROGRESS, &taken[i]);
    OI_Free(taken);
}

// Parameters are the credit count, the opcode low byte first, the status and then the return
// values. For 0E 04 01 03 0C 00, paramLength is 4, the credits are 1, the opcode is 0x0C03, the
// status byte is 0 and retSize is 0.
void OI_HCI_CommandCompleteReceived(const OI_BYTE* event, OI_UINT16 paramLength) {
    const OI_BYTE* p = event + 2;
    if (paramLength < 3) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "bad parm length: expected at least 3, got %d; eventId %d", paramLength,
                      OI_HCI_EVT_COMMAND_COMPLETE);
        return;
    }
    // Taken over before the opcode is looked at, so the credits count even if the rest of the
    // event is rejected.
    OI_HCI_SetCommandCredits(p[0]);
    const OI_UINT16 opcode = (OI_UINT16)(p[1] | p[2] << 8);
    if (opcode == 0) {
        // A credit-only event.
    } else if (paramLength == 3) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "handle_CommandComplete bad parm length: no status byte");
    } else {
        const OI_STATUS status = OI_HCI_ErrorToStatus(p[3]);
        const OI_BYTE* ret = p + 4;
        const OI_UINT16 retSize = (OI_UINT16)(paramLength - 4);
        OI_HCI_EXPECTED_EVENT e;
        if (OI_HCIExpEvQ_FindCommandComplete(p, paramLength, opcode, &e)) {
            if (opcode == 0x0402) {
                // A cancelled inquiry (0x0401) sends no Inquiry Complete, so its entry would sit
                // there until it timed out. It may be in either phase, waiting for the final event
                // or still for Command Status, and both are tried. The NULL parameters are
                // harmless because 0x0401 is not a vendor opcode and the matcher is not called.
                if (OI_HCIExpEvQ_FindEvent(NULL, 0, 0x0401, OI_HCI_EVT_INQUIRY_COMPLETE, NULL)) {
                    OI_DBGPRINT(OI_MODULE_HCI, "Inquiry cancel found inquiry complete, removing from queue");
                } else {
                    OI_DBGPRINT(OI_MODULE_HCI,
                                "Inquiry cancel, did not find inquiry complete, look for cmd status");
                    if (OI_HCIExpEvQ_FindCommandStatus(NULL, 0, 0x0401, NULL)) {
                        OI_DBGPRINT(OI_MODULE_HCI,
                                    "Inquiry cancel found inquiry cmd status, removing from queue");
                    } else {
                        OI_DBGPRINT(OI_MODULE_HCI, "Did not find inquiry cmd status");
                    }
                }
            }
            OI_HCI_RETURN_PARAMS rp = {ret, retSize};
            if (e.parser && e.callback) e.parser(status, e.callback, &rp);
        } else if (OI_HCIExpEvQ_FindCommandStatus(p, paramLength, opcode, &e)) {
            // The command expected Command Status and a later final event. A Command Complete ends
            // it early, so even a success status is turned into an error.
            OI_HCI_FailCommandEvent(&e, status != OI_OK ? status : OI_HCIERR_UNKNOWN_ERROR);
        } else if (OI_HCI_OPCODE_OGF(opcode) == 0x3F) {
            vendorIndication(event, paramLength);
        } else {
            HCI_LOG_ERROR(status, "Command Complete, orphan event, opcode: %x, status %!\n", opcode, status);
            HCI_ASSERT();
            restartLostSync();
        }
    }
    // Credits granted by any Command Complete, the credit-only one included, move the queue on.
    if (OI_HCI_GetCommandCredits() != 0) HciCmdQueue_RegisterKick();
}

// Here the status comes first and the credits second, the reverse of Command Complete. For 0F 04
// 00 01 01 04 the status byte is 0, the credits are 1 and the opcode is 0x0401.
void OI_HCI_CommandStatusReceived(const OI_BYTE* event, OI_UINT16 paramLength) {
    const OI_BYTE* p = event + 2;
    if (paramLength != 4) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "handle_CommandStatus bad parm length: expected 4, got %d",
                      paramLength);
        return;
    }
    const OI_STATUS status = OI_HCI_ErrorToStatus(p[0]);
    OI_HCI_SetCommandCredits(p[1]);
    const OI_UINT16 opcode = (OI_UINT16)(p[2] | p[3] << 8);
    OI_HCI_EXPECTED_EVENT e;
    if (opcode == 0) {
        // A credit-only event.
    } else if (status == OI_OK && !isVendorOpcode(opcode) && OI_HCI_GetState() != OI_HCI_STATE_READY) {
        // Only successes are ignored before the ready state; failures and vendor answers still go
        // through the matching below. The credits have already been taken over.
        HCI_LOG_ERROR(OI_STATUS_NONE, "HCI not initialized, ignoring event: %16@", event,
                      (int)(paramLength + 2));
    } else if (!OI_HCIExpEvQ_FindCommandStatus(p, paramLength, opcode, &e)) {
        if (OI_HCIExpEvQ_FindCommandComplete(p, paramLength, opcode, &e)) {
            // The command waited for Command Complete, so a Command Status normally means it was
            // refused. A success status does not deliver the awaited result and is reported as an
            // unknown error, unless the vendor handler accepts it.
            OI_STATUS result = status != OI_OK ? status : OI_HCIERR_UNKNOWN_ERROR;
            // The vendor layer hears failures too (it logs them); only its acceptance of a
            // success completes the command.
            if (OI_HCI_OPCODE_OGF(opcode) == 0x3F && g.vendorStatusHandler &&
                g.vendorStatusHandler(status, opcode, 255) && status == OI_OK) {
                result = OI_OK;
            }
            OI_HCI_RETURN_PARAMS none = {NULL, 0};
            if (e.parser && e.callback) e.parser(result, e.callback, &none);
        } else if (OI_HCI_OPCODE_OGF(opcode) == 0x3F) {
            vendorIndication(event, paramLength);
        } else {
            HCI_LOG_ERROR(status, "Command Status, orphan event, opcode: %x, status %!", opcode, status);
        }
    } else if (status != OI_OK) {
        // No final event follows a refused command, so the failure is delivered in its place.
        OI_HCI_FailCommandEvent(&e, status);
    } else {
        const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor(e.commandIndex);
        if (!d) {
            HCI_LOG_ERROR(OI_HCI_EVENT_TABLE_ERROR, "%! (%d)", OI_HCI_EVENT_TABLE_ERROR, e.commandIndex);
            HCI_ASSERT();
        } else if (opcode != 0x200D) {
            // LE Create Connection's result is LE GAP's to wait for, without a deadline.
            e.event = d->completionEvent;
            e.event2 = d->completionEvent2;
            // The copy goes back with its opcode, key and callback unchanged but a new awaited
            // event, and the add gives it a fresh deadline to match.
            OI_STATUS s = OI_HCIExpEvQ_Add(&e, NULL);
            if (s != OI_OK) {
                HCI_LOG_ERROR(s, "Unable to add opcode 0x%x to expected event queue with status %!", opcode,
                              s);
                HCI_ASSERT();
                restartLostSync();
            }
        }
    }
    if (OI_HCI_GetCommandCredits() != 0) HciCmdQueue_RegisterKick();
}

OI_STATUS OI_HCI_NoteCommandStatus(const void* arguments, OI_STATUS status) {
    (void)arguments;
    return status;
}

void OI_HCI_SetCommandTimeoutHandler(OI_HCI_COMMAND_TIMEOUT_HANDLER handler) {
    g.timeoutHandler = handler;
}

void OI_HCI_SetVendorStatusHandler(OI_HCI_VENDOR_STATUS_HANDLER handler) {
    g.vendorStatusHandler = handler;
}

void OI_HCIExpEvQ_SetVendorMatcher(OI_HCI_VENDOR_MATCHER matcher) {
    g.vendorMatcher = matcher;
}

void OI_HCI_SetFailCommandEventHandler(OI_HCI_FAIL_COMMAND_EVENT handler) {
    g.failCommandEvent = handler;
}

void OI_HCI_SetVendorEventIndication(OI_HCI_VENDOR_EVENT_INDICATION handler) {
    g.vendorEventIndication = handler;
}

OI_HCI_VENDOR_EVENT_INDICATION OI_HCI_GetVendorEventIndication(void) {
    return g.vendorEventIndication;
}

// Goes by the descriptor's final event, not entry->event, because an entry refused at Command
// Status still carries that code. LE commands go straight to LE GAP; the others need the installed
// handler.
void OI_HCI_FailCommandEvent(const OI_HCI_EXPECTED_EVENT* entry, OI_STATUS status) {
    const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor(entry->commandIndex);
    if (!d) {
        HCI_LOG_ERROR(OI_HCI_EVENT_TABLE_ERROR, "%! (%d)", OI_HCI_EVENT_TABLE_ERROR, entry->commandIndex);
        HCI_ASSERT();
        return;
    }
    if (d->completionEvent == OI_HCI_EVT_LE_META) {
        leCommandStatus(entry, status);
    } else if (g.failCommandEvent) {
        g.failCommandEvent(entry, status);
    } else {
        HCI_LOG_ERROR(status, "HCI expected event %d with opcode %s (0x%x) %s, reason is %!",
                      d->completionEvent, OI_HCI_OpcodeText(entry->opcode), entry->opcode, "undelivered",
                      status);
    }
}

// Forgets the handlers as well as the queue. Until OI_HCIExpEvQ_Init runs again, adds are refused
// with OI_HCI_CB_LIST_FULL, and the other layers have to install their handlers anew.
void OI_HCIExpEvQ_ResetAll(void) {
    g = ExpEvState{};
}
