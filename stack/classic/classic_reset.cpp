/*
 * Runs the resets of the policy and security managers before the device manager's parts.
 */
#include "stack/classic/classic_reset.h"

void OI_Classic_ResetAll(void) {
    OI_POLICYMGR_ResetAll();
    OI_SECMGR_ResetAll();
    OI_DEVMGR_ScoResetAll();
    OI_DEVMGR_SettingsResetAll();
    OI_DEVMGR_NeighboursResetAll();
    OI_DEVMGR_ResetAll();
}
