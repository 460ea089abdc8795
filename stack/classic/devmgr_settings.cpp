// The controller's local settings that the host decides.

#include "stack/classic/devmgr_internal.h"

void devmgrSettingsInit(void) {}
