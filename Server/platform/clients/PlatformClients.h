#pragma once

// Wires the metrics manager and the coexistence-manager client into the daemon: the metric
// inputs of the lower components, the telephony slot's start and stop (which bring the
// metrics service up and down), and the coexistence slot's start.
void installPlatformClientsComponent();
