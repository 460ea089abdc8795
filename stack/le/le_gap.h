#pragma once

// LE GAP's start and end within the stack's start-up: its state, among it the random static
// address. The rest of LE GAP (connections, advertising, roles) grows from here.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    OI_BOOL initialized;
    // Random static address, most significant byte first; its two top bits are set.
    OI_UINT8 staticAddress[6];
} LE_GAP_STATE;

// Installs LE GAP's entries in the HCI layer's LE table (before the HCI initialisation).
void LE_GAP_Install(void);
const LE_GAP_STATE* LE_GAP_State(void);

// Returns the LE GAP state to its state when the program was loaded (OI_Stack_ResetAll).
void LE_GAP_ResetAll(void);
