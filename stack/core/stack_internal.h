#pragma once

// The start-up's calls into L2CAP, in a file of their own: L2CAP's channel type and the
// LE layers' forward declaration of it cannot meet in one file.

void OI_Startup_L2capRegisterDefaults(void);
void OI_Startup_L2capTerminate(void);
