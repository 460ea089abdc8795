#include "stack/le/le_companion.h"

namespace {

struct CompanionState {
    LE_COMPANION_HOOKS hooks{};
};
CompanionState g;

}  // namespace

void LE_Companion_Register(const LE_COMPANION_HOOKS* hooks) {
    g.hooks = hooks ? *hooks : LE_COMPANION_HOOKS{};
}

OI_BOOL LE_Companion_PeerHasVersion(OI_HCI_CONNECTION* connection) {
    return g.hooks.peerHasVersion && connection && g.hooks.peerHasVersion(connection) ? TRUE : FALSE;
}

void LE_Companion_ResetAll(void) {
    g = CompanionState{};
}
