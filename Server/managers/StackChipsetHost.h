#pragma once

class StackEventListener;

// Connects the chipset and the debug settings to the stack manager: the chipset asks the
// running stack manager whether the stack is ready, the device facts come from the system
// information, and the debug settings hear of stack starts and stops.
void installStackChipsetHost();
StackEventListener* debugSettingsStackListener();
