#pragma once

// What the LE layers ask of the companion-link protocol, which lives above the stack: it fills
// this table when it starts and empties it when it stops. Empty, no link has a companion.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/types.h"

typedef struct {
    // The link runs the companion-link protocol with a peer whose version is known.
    OI_BOOL (*peerHasVersion)(OI_HCI_CONNECTION* connection);
} LE_COMPANION_HOOKS;

// Copies the table; null empties it.
void LE_Companion_Register(const LE_COMPANION_HOOKS* hooks);
// FALSE while nothing is registered.
OI_BOOL LE_Companion_PeerHasVersion(OI_HCI_CONNECTION* connection);
// The transport switch's view of a link's LE throughput, told after LE GAP recomputed it.
void LE_Companion_RegisterThroughput(void (*updated)(OI_HCI_CONNECTION* connection));
void LE_Companion_ThroughputUpdated(OI_HCI_CONNECTION* connection);
void LE_Companion_ResetAll(void);
