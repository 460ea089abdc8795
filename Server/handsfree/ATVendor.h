#pragma once

// The maker's accessory commands on the hands-free link (+XZLK, +TORVIK..., +ZLK...): an
// accessory identifies itself with +XZLK and may then report its battery, charging, name and
// voice-assistant state. Every form of these commands is answered as the CMD form.

#include <string>

#include "Server/handsfree/ATCommand.h"

// The command object of a vendor command name (prefix match, in the dispatch order), or an
// empty holder when the name is none of them. `params` is the factory's bounded copy.
ATCommandHolder createVendorCommand(Device* device, const std::string& name, const char* params);
