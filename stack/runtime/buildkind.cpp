// The build kind: internal builds log status names, write stack dumps and abort on every
// fatal error or restart request.

#include <atomic>

#include "platform/devprops/DeviceProperties.h"
#include "stack/runtime/fatal.h"

namespace {

// The kind does not change while the daemon runs, and "%!" asks for it on every status it
// prints, so the device property is read once.
std::atomic<int> g_cached{-1};

OI_BOOL deviceProperty() {
    int cached = g_cached.load(std::memory_order_relaxed);
    if (cached < 0) {
        cached = platform::devprops::boolAnswer(platform::devprops::kInternalBuild).value_or(false) ? 1 : 0;
        g_cached.store(cached, std::memory_order_relaxed);
    }
    return cached ? TRUE : FALSE;
}

std::atomic<OI_BUILD_KIND_QUERY> g_query{deviceProperty};

}  // namespace

void OI_SetBuildKindQuery(OI_BUILD_KIND_QUERY query) {
    g_cached.store(-1);
    g_query.store(query ? query : deviceProperty);
}

OI_BOOL OI_IsInternalBuild(void) { return g_query.load()() ? TRUE : FALSE; }
