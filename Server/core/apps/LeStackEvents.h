#pragma once

// The host stack's LE callbacks the application manager hears without another manager in
// between: LE GAP's link parameter updates and the local address's changes (encryption changes
// and pairing outcomes come through the LE security manager, whose listener it is). Each
// callback copies what it was given into a task for the LE queue and returns at once; on the LE
// queue the LE connection manager names the link's device and the application manager routes
// the event to the apps. Both calls need the stack lock; the tables are given back before the
// stack stops (its reset forgets them).
void registerLeStackEvents();
void unregisterLeStackEvents();
