#pragma once

// Installs the stack and power managers into the daemon: their start-up slots, the power
// manager's state dump, the local device's power hooks and the power routines of the call
// service, and the LE service's local-state description and controller debug operations. The
// daemon calls it once before it starts.
void installManagersComponent();
