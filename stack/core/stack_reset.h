#pragma once

// Returns every module of the stack, from the runtime up to the start-up sequence, to its
// state when the program was loaded: each module's state record, the installed hooks and
// handlers, the configuration table and the memory zone. For tests, which call it before and
// after each case; nothing of the stack may run meanwhile (no stack thread, no transport).
void OI_Stack_ResetAll(void);

// The parts of this folder.
void OI_OEM_ResetAll(void);
void OI_OEM_SecurityResetAll(void);  // the link keys kept in memory, wiped
void OI_BT_Stack_ResetAll(void);
