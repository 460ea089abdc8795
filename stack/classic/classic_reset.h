#pragma once

// Returns the classic layers (device manager, its settings and neighbours, SCO, security and
// policy managers) to their state when the program was loaded. Part of OI_Stack_ResetAll;
// nothing of the stack may run meanwhile.
void OI_Classic_ResetAll(void);

// The parts, one per module.
void OI_DEVMGR_ResetAll(void);
void OI_DEVMGR_NeighboursResetAll(void);
void OI_DEVMGR_SettingsResetAll(void);
void OI_DEVMGR_ScoResetAll(void);
void OI_POLICYMGR_ResetAll(void);
void OI_SECMGR_ResetAll(void);
