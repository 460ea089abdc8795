#include "stack/le/le_companion.h"

namespace {

struct CompanionState {
    LE_COMPANION_HOOKS hooks{};
    void (*throughputUpdated)(OI_HCI_CONNECTION* connection) = nullptr;
};
CompanionState g;

}  // namespace

void LE_Companion_Register(const LE_COMPANION_HOOKS* hooks) {
    g.hooks = hooks ? *hooks : LE_COMPANION_HOOKS{};
}

OI_BOOL LE_Companion_PeerHasVersion(OI_HCI_CONNECTION* connection) {
    return g.hooks.peerHasVersion && connection && g.hooks.peerHasVersion(connection) ? TRUE : FALSE;
}

void LE_Companion_RegisterThroughput(void (*updated)(OI_HCI_CONNECTION* connection)) {
    g.throughputUpdated = updated;
}

void LE_Companion_ThroughputUpdated(OI_HCI_CONNECTION* connection) {
    if (g.throughputUpdated && connection) g.throughputUpdated(connection);
}

void LE_Companion_ResetAll(void) {
    g = CompanionState{};
}
