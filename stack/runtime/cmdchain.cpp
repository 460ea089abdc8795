// Command chains.

#include "stack/runtime/cmdchain.h"

#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"

namespace {

// Runs step tables in a fixed pool of slots, each found again by its table's address.
// OI_CmdChain_Start claims a slot and runs the first step, OI_CmdChain_Continue runs the next, and
// finish ends the chain through entry 0. While the starter is still on the call stack, finish only
// records the result and OI_CmdChain_Start delivers it. The slots have no lock, so calls must not
// overlap across threads.
enum SlotState : OI_UINT8 { Free = 0, Starting = 1, EndedWhileStarting = 2, Running = 3 };

struct Slot {
    const OI_CMDCHAIN_FUNC* table;
    OI_UINT16 next;
    OI_UINT8 state;
    OI_STATUS result;  // the final status of a chain that ended while starting
};

Slot g_slots[OI_CMDCHAIN_SLOTS];

// Free slots hold a null table, so the state test keeps a null argument from matching one.
Slot* find(const OI_CMDCHAIN_FUNC* table) {
    for (Slot& s : g_slots)
        if (s.state != Free && s.table == table) return &s;
    return nullptr;
}

void finish(Slot* slot, OI_STATUS status) {
    if (slot->state == Starting) {
        slot->state = EndedWhileStarting;
        slot->result = status;
        return;
    }
    // Saved first because clearing the slot erases it; the slot is cleared before the call so the
    // completion can start the same table again.
    const OI_CMDCHAIN_FUNC* table = slot->table;
    *slot = Slot{};
    table[0](table, status);
}

// For {done, a, b, NULL} next goes 1, 2, 3, and the null at 3 finishes with OI_OK.
void runStep(Slot* slot) {
    OI_CMDCHAIN_FUNC step = slot->table[slot->next];
    if (!step) {
        finish(slot, OI_OK);
        return;
    }
    // Advanced before the call, since the step may continue the chain before it returns; the slot
    // may be free or reused afterwards.
    ++slot->next;
    step(slot->table, OI_OK);
}

}  // namespace

void OI_CmdChain_Reset(void) {
    for (Slot& s : g_slots) s = Slot{};
    OI_InitFlags_Set(OI_MODULE_CMDCHAIN, TRUE);
}

OI_STATUS OI_CmdChain_Start(const OI_CMDCHAIN_FUNC* table) {
    if (!OI_InitFlags_Get(OI_MODULE_CMDCHAIN)) OI_CmdChain_Reset();
    if (!table || !table[0] || !table[1]) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    Slot* freeSlot = nullptr;
    // Scans every slot so a duplicate is found anywhere; going down leaves the lowest free slot
    // chosen.
    for (int i = OI_CMDCHAIN_SLOTS - 1; i >= 0; --i) {
        if (g_slots[i].state != Free && g_slots[i].table == table) {
            OI_AssertCapture();
            return OI_STATUS_INTERNAL_ERROR;
        }
        if (g_slots[i].state == Free) freeSlot = &g_slots[i];
    }
    if (!freeSlot) {
        OI_AssertCapture();
        return OI_STATUS_NO_RESOURCES;
    }
    *freeSlot = Slot{table, 1, Starting, OI_OK};
    runStep(freeSlot);
    if (freeSlot->state == EndedWhileStarting) {
        OI_STATUS result = freeSlot->result;
        if (result != OI_OK)
            OI_LOG_ERROR(OI_MODULE_CMDCHAIN, OI_SUPPORT_CMDCHAIN_INITIATE_ERROR,
                         "Command chain initiation failed in first command");
        // The chain is over before its starter got control back; it still gets its one
        // answer, after the slot is free so the completion may start the chain again.
        *freeSlot = Slot{};
        table[0](table, result);
        return OI_OK;
    }
    freeSlot->state = Running;
    return OI_OK;
}

void OI_CmdChain_Continue(const OI_CMDCHAIN_FUNC* table) {
    Slot* slot = find(table);
    if (!slot || slot->state == EndedWhileStarting) {
        OI_AssertCapture();
        return;
    }
    runStep(slot);
}

void OI_CmdChain_Complete(const OI_CMDCHAIN_FUNC* table, OI_STATUS status) {
    Slot* slot = find(table);
    if (!slot || slot->state == EndedWhileStarting) {
        OI_AssertCapture();
        return;
    }
    finish(slot, status);
}
