#pragma once

#include <chrono>
#include <string>

// The networking stack's VPN service: stops every session that runs with a VPN plug-in. Linux
// has no such service, so there is nothing to stop and the request is answered at once. The
// wait is bounded; a time-out is logged and the caller goes on.
bool PVStopVPNPluginSessions(const std::string& pluginIdentifier,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));
