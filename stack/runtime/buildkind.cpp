// The build kind: internal builds log status names, write stack dumps and abort on every
// fatal error or restart request.

#include <atomic>

#include "stack/runtime/fatal.h"

namespace {

OI_BOOL deviceProperty() {
    // The device-property service answers "InternalBuild"; without it the build is a
    // customer build.
    return FALSE;
}

std::atomic<OI_BUILD_KIND_QUERY> g_query{deviceProperty};

}  // namespace

void OI_SetBuildKindQuery(OI_BUILD_KIND_QUERY query) { g_query.store(query ? query : deviceProperty); }

OI_BOOL OI_IsInternalBuild(void) { return g_query.load()() ? TRUE : FALSE; }
