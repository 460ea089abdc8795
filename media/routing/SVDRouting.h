#pragma once

// Makes the daemon's root build its routing data source, routing server and external-device
// server from this library.
// The sonivod program calls it before the root exists.
void SVDInstallRouting();
