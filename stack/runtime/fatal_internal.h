#pragma once

#include "stack/runtime/fatal.h"

// Ends the process through the installed terminator.
void OI_Fatal_Terminate(OI_TERMINATE_KIND kind, int exitStatus);
