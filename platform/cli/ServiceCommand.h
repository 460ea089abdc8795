#pragma once

#include <string>

#include "platform/cli/CommandLine.h"
#include "platform/tavel/Object.h"

namespace platform::cli {

// Sends a control tool's `command` to `service` and ends as the reply says: kResult 0 prints
// kText on standard output (kExitDone), kResult 2 is a malformed command (kText and the usage,
// kExitUsage), any other a refusal (kText, kExitFailed). No reply is a failure naming the service.
int runServiceCommand(const Program& program, const std::string& service, platform::tavel::Object command);

}  // namespace platform::cli
