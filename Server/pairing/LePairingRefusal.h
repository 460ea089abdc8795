#pragma once

// The owner of the stack's LE security until the LE security manager is built: it opens SMP's
// fixed channel, keeps no keys (every key request is answered that there is none) and refuses
// each pairing a peer asks for, or a peer's Security Request, at once with SMP's "Pairing Not
// Supported", so no peer waits out its SMP time-out.

class StackEventListener;

// Registers at each stack start with LE, unregisters before each stop.
StackEventListener* lePairingRefusalListener();

// Adds lePairingRefusalListener to the stack manager.
void installLePairingRefusal();
