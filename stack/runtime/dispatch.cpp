// The dispatcher: a fixed table of deferred and timed functions, run by the stack thread.

#include "stack/runtime/dispatch.h"

#include <string.h>

#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

// Keeps callbacks in a fixed table and runs those whose deadline, in 100 ms ticks, has come.
// Registration takes the first slot without a function, marks it Pending and asks the wake
// function for a call in time; a run pass then marks each due entry Running, calls it and frees
// the slot. Handles join slot index and serial number and are valid only while the entry is
// Pending, so a callback cannot cancel or retime itself. The state is one unlocked global, so
// callers must serialise their access.
enum EntryState : OI_UINT8 { Free = 0, Running = 1, Pending = 2 };

struct Entry {
    OI_UINT8 state;
    OI_UINT16 deadline;
    OI_UINT16 serial;
    // Also tells which union member is in use: above 8 the slot owns a heap copy, from 1 to 8 the
    // bytes lie inline, and 0 means no argument.
    OI_INT16 argSize;
    DISPATCH_CB_FUNC function;
    union {
        OI_UINT8 inline_[8];
        void* copy;
    } arg;
};

struct Dispatcher {
    Entry* table = nullptr;
    OI_UINT16 size = 0;
    // Highest slot in use, -1 when the table is empty. Slots below it may be free, so scans still
    // test function.
    OI_INT16 highest = -1;
    OI_UINT16 nextDeadline = 0;
    bool running = false;
    // Set when work with timeout 0 is registered; tells OI_Dispatch_RunPending that a pass is
    // worthwhile.
    bool zeroPending = false;
    OI_DISPATCH_WAKE_FUNC wake = nullptr;
};

Dispatcher g;

// Orders 16-bit times across the wrap: 5 against 65530 gives 11, so 5 counts as later. This holds
// only for distances below 0x8000, which is why longer timeouts are refused.
inline OI_INT16 signedDiff(OI_UINT16 a, OI_UINT16 b) { return static_cast<OI_INT16>(static_cast<OI_UINT16>(a - b)); }

void setDeadline(Entry* e, OI_UINT16 timeout) {
    OI_UINT16 now = OI_Dispatch_NowTicks();
    e->deadline = static_cast<OI_UINT16>(now + timeout);
    // An earlier wake-up is already due.
    if (g.highest > 0 && signedDiff(g.nextDeadline, now) < static_cast<OI_INT16>(timeout)) return;
    // Also reached when highest is 0: this entry is then the only one, so the old nextDeadline no
    // longer matters.
    g.nextDeadline = e->deadline;
    if (g.wake) g.wake(static_cast<OI_UINT32>(timeout) * 100u);
}

void freeEntry(OI_UINT16 index) {
    Entry* e = &g.table[index];
    // Must come before function and argSize are cleared, as they tell whether a heap copy exists.
    // The serial is left alone, so the slot's next user gets a different one and old handles fail.
    if (e->function && e->argSize > 8) OI_Free(e->arg.copy);
    e->function = nullptr;
    e->state = Free;
    e->argSize = 0;
    // Restores highest after the top slot goes: with 0, 2 and 5 in use, freeing 5 lowers it to 2.
    if (index == g.highest) {
        while (g.highest >= 0 && !g.table[g.highest].function) --g.highest;
    }
}

void call(OI_UINT16 index) {
    Entry* e = &g.table[index];
    // The function pointer stays set during the call, so work registered by the callback cannot
    // take this slot.
    e->state = Running;
    OI_DISPATCH_ARG arg;
    OI_DISPATCH_ARG* argPtr = nullptr;
    if (e->argSize > 0) {
        arg.size = e->argSize;
        // Points at the slot's own storage, which is released after the call; a callback must copy
        // what it wants to keep.
        arg.data = e->argSize > 8 ? e->arg.copy : e->arg.inline_;
        argPtr = &arg;
    }
    e->function(argPtr);
    // The table is fixed in size, so the entry is still where it was.
    freeEntry(index);
}

Entry* entryFor(OI_CALLBACK_HANDLE handle) {
    if (!OI_Dispatch_IsValidHandle(handle)) return nullptr;
    return &g.table[handle >> 16];
}

}  // namespace

OI_UINT16 OI_Dispatch_NowTicks(void) {
    OI_TIME now;
    OI_Time_Now(&now);
    // Milliseconds round up to the next tick: 12 s 250 ms gives 120 + 3 = 123. The cast wraps the
    // count about every 109 minutes.
    return static_cast<OI_UINT16>(now.seconds * 10u + (now.mseconds + 99u) / 100u);
}

void OI_Dispatch_Init(const void* config, OI_DISPATCH_WAKE_FUNC wake) {
    if (OI_InitFlags_Get(OI_MODULE_DISPATCH)) {
        OI_LOG_ERROR(OI_MODULE_DISPATCH, OI_STATUS_ALREADY_INITIALIZED, "OI_Dispatch_Init: %!",
                     OI_STATUS_ALREADY_INITIALIZED);
        OI_AssertCapture();
        return;
    }
    if (config) {
        OI_LOG_ERROR(OI_MODULE_DISPATCH, OI_STATUS_NONE, "OI_Dispatch_Init: configuration parameter is deprecated");
        OI_ConfigTable_SetConfig(config, OI_MODULE_DISPATCH);
    }
    auto* record = static_cast<const OI_CONFIG_DISPATCH*>(OI_ConfigTable_GetConfig(OI_MODULE_DISPATCH));
    g.running = false;
    g.zeroPending = false;
    g.highest = -1;
    g.nextDeadline = 0;
    g.wake = wake;
    g.size = record ? record->numEntries : 0;
    g.table = g.size ? static_cast<Entry*>(OI_Calloc(sizeof(Entry) * g.size)) : nullptr;
    if (!g.table) {
        g.size = 0;
        OI_LOG_ERROR(OI_MODULE_DISPATCH, OI_STATUS_OUT_OF_MEMORY, "OI_Dispatch_Init: no table");
        return;
    }
    // Set only once the table exists, so a failed start can be tried again.
    OI_InitFlags_Set(OI_MODULE_DISPATCH, TRUE);
}

void OI_Dispatch_Terminate(void) {
    // Once the memory manager has terminated, nothing is handed back to it and the pointers are
    // simply dropped.
    if (g.table && !OI_MEMMGR_IsTerminated()) {
        for (OI_UINT16 i = 0; i < g.size; ++i)
            if (g.table[i].function && g.table[i].argSize > 8) OI_Free(g.table[i].arg.copy);
        OI_Free(g.table);
    }
    g = Dispatcher{};
    OI_InitFlags_Set(OI_MODULE_DISPATCH, FALSE);
}

OI_STATUS OI_Dispatch_RegisterFunc(DISPATCH_CB_FUNC function, const OI_DISPATCH_ARG* argument,
                                   OI_CALLBACK_HANDLE* handle) {
    return OI_Dispatch_RegisterTimedFunc(function, argument, 0, handle);
}

OI_STATUS OI_Dispatch_RegisterTimedFunc(DISPATCH_CB_FUNC function, const OI_DISPATCH_ARG* argument,
                                        OI_INTERVAL timeout, OI_CALLBACK_HANDLE* handle) {
    if (!g.table || !function) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    // The longest timeout is 32767 ticks, about 54 minutes.
    if (timeout & 0x8000) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (timeout == 0) g.zeroPending = true;
    OI_UINT16 index = 0;
    while (index < g.size && g.table[index].function) ++index;
    if (index == g.size) {
        OI_LOG_ERROR(OI_MODULE_DISPATCH, OI_DISPATCH_TABLE_OVERFLOW,
                     "Dispatch table of size %d overflow: timeout %d, cbFunc0x %x", g.size, timeout,
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(function)));
        OI_AssertCapture();
        return OI_DISPATCH_TABLE_OVERFLOW;
    }
    Entry* e = &g.table[index];
    if (g.highest < static_cast<OI_INT16>(index)) g.highest = static_cast<OI_INT16>(index);
    e->function = function;
    e->state = Pending;
    // Stays 0 until the argument is stored, so freeEntry on the failure path below does not free a
    // stale pointer.
    e->argSize = 0;
    // Skips 0 on wrapping, so no handle is ever 0. Slot 3 with serial 1 gives the handle
    // 0x00030001.
    e->serial = static_cast<OI_UINT16>(e->serial == 0xFFFF ? 1 : e->serial + 1);
    setDeadline(e, timeout);

    if (argument && argument->size > 8) {
        void* copy = OI_Malloc(static_cast<size_t>(argument->size));
        if (!copy) {
            freeEntry(index);
            return OI_STATUS_OUT_OF_MEMORY;
        }
        memcpy(copy, argument->data, static_cast<size_t>(argument->size));
        e->arg.copy = copy;
        e->argSize = argument->size;
    } else if (argument && argument->size > 0) {
        memcpy(e->arg.inline_, argument->data, static_cast<size_t>(argument->size));
        e->argSize = argument->size;
    }
    if (handle) *handle = (static_cast<OI_UINT32>(index) << 16) | e->serial;
    return OI_OK;
}

OI_BOOL OI_Dispatch_IsValidHandle(OI_CALLBACK_HANDLE handle) {
    if (!g.table) {
        OI_AssertCapture();
        return FALSE;
    }
    OI_UINT32 index = handle >> 16;
    if (index >= g.size) return FALSE;
    const Entry& e = g.table[index];
    return e.state == Pending && e.serial == (handle & 0xFFFF) ? TRUE : FALSE;
}

OI_STATUS OI_Dispatch_SetFuncTimeout(OI_CALLBACK_HANDLE handle, OI_INTERVAL timeout) {
    Entry* e = entryFor(handle);
    if (!e) return OI_DISPATCH_INVALID_CB_HANDLE;
    if (timeout & 0x8000) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    setDeadline(e, timeout);
    return OI_OK;
}

OI_STATUS OI_Dispatch_CancelFunc(OI_CALLBACK_HANDLE handle) {
    if (!entryFor(handle)) return OI_DISPATCH_INVALID_CB_HANDLE;
    freeEntry(static_cast<OI_UINT16>(handle >> 16));
    return OI_OK;
}

OI_STATUS OI_Dispatch_CallFunc(OI_CALLBACK_HANDLE handle) {
    // Runs the entry at once whatever its deadline; afterwards the handle is invalid.
    if (!entryFor(handle)) return OI_DISPATCH_INVALID_CB_HANDLE;
    call(static_cast<OI_UINT16>(handle >> 16));
    return OI_OK;
}

OI_UINT16 OI_Dispatch_Run(void) {
    if (!g.table || g.running) {
        OI_AssertCapture();
        return 0;
    }
    g.running = true;
    OI_UINT16 now = OI_Dispatch_NowTicks();
    if (g.highest < 0) {
        g.running = false;
        g.zeroPending = false;
        return 0;
    }
    OI_UINT16 ran = 0;
    // The highest index is re-read on every step: work registered by a called function at a
    // higher index runs in this same pass.
    for (OI_INT16 i = 0; i <= g.highest; ++i) {
        Entry* e = &g.table[i];
        if (e->function && e->state == Pending && signedDiff(e->deadline, now) <= 0) {
            call(static_cast<OI_UINT16>(i));
            ++ran;
        }
    }
    if (g.highest >= 0) {
        OI_UINT16 smallest = 0xFFFF;
        OI_UINT16 deadline = g.nextDeadline;
        bool found = false;
        for (OI_INT16 i = 0; i <= g.highest; ++i) {
            const Entry& e = g.table[i];
            if (!e.function) continue;
            // Counted from the start of the pass. Work registered in a lower slot during the pass
            // was missed by the loop above; if its deadline equals now, the difference is 0 and
            // the wake function is asked for an immediate call.
            OI_UINT16 diff = static_cast<OI_UINT16>(e.deadline - now);
            if (!found || diff < smallest) {
                smallest = diff;
                deadline = e.deadline;
                found = true;
            }
        }
        g.nextDeadline = deadline;
        if (found && smallest != 0xFFFF && g.wake) g.wake(static_cast<OI_UINT32>(smallest) * 100u);
    }
    g.running = false;
    // Nothing was due, so the flag is dropped; otherwise OI_Dispatch_RunPending would keep looping
    // over work whose tick has not come.
    if (ran == 0) g.zeroPending = false;
    return ran;
}

void OI_Dispatch_RunPending(void) {
    if (!g.zeroPending || g.running) return;
    do {
        // Cleared before the pass, so that a callback registering more work with timeout 0 sets it
        // again and gets another pass.
        g.zeroPending = false;
        OI_Dispatch_Run();
    } while (g.zeroPending);
}

void OI_Dispatch_Dump(void) {}
