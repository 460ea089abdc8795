#pragma once

#include <string>
#include <string_view>
#include <vector>

// Sockets handed over by the service manager (systemd socket activation): LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES, read once and removed from the environment so that child
// processes do not take them for their own.
namespace platform::tavel::activation {

// The passed listening socket named `serviceName` (or the only unnamed one), handed out
// once; -1 when the service manager passed none for it.
int takeListeningSocket(std::string_view serviceName);
// Names of the passed sockets not yet taken.
std::vector<std::string> availableNames();

}  // namespace platform::tavel::activation
