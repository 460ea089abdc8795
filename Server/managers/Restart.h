#pragma once

#include <functional>

#include "stack/runtime/status.h"

// How the managers give up on a state they cannot recover from: the daemon restarts with the
// status as its reason. Tests install a handler that records the reason and returns.
void restartDaemon(OI_STATUS reason);
void setRestartHandler(std::function<void(OI_STATUS)> handler);
