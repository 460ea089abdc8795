#pragma once

// The daemon's composition: every component installed and every link between components made,
// in the order main makes them. main calls it before the daemon's process starts; the
// composition test calls it to see the same daemon.
void installTethradComponents();
