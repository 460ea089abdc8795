#pragma once

// Wires the metrics manager and the coexistence-manager client into the daemon: the metric
// inputs of the lower components and the coexistence slot's start (the telephony manager's
// slot brings the metrics service up and down).
void installPlatformClientsComponent();
