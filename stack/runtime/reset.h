#pragma once

// Returns every part of the runtime (configuration table, initialisation flags, dispatcher,
// memory zone, command chains, seams, clock, log observer, fatal-error hooks, status texts,
// build kind, debug keys) to its state when the program was loaded. Part of OI_Stack_ResetAll;
// nothing of the stack may run meanwhile.
void OI_Runtime_ResetState(void);
