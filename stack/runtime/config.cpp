// The configuration table and the initialisation flags.

#include "stack/runtime/config.h"

#include <atomic>

// Keeps, per module number, a default record, a live record and an initialised flag. Defaults come
// from this table or from OI_ConfigTable_RegisterDefault, and OI_ConfigTable_Init copies them over
// the live entries; OI_ConfigTable_SetConfig then replaces single entries until the module's flag
// is set. Only pointers are stored, so each record must outlive its use. The flags are atomic, but
// the two pointer tables have no lock.
const OI_CONFIG_COMMON_CONFIG oi_default_config_COMMON_CONFIG = {7, 3, 16, 10, 61, 2048, TRUE};
const OI_CONFIG_DISPATCH oi_default_config_DISPATCH = {96};
const OI_CONFIG_MEMMGR oi_default_config_MEMMGR = {0, nullptr};

namespace {

// The default and the current configuration of each module, and the initialisation flags.
struct ConfigState {
    const void* defaults[OI_NUM_STACK_MODULES] = {};
    const void* table[OI_NUM_STACK_MODULES] = {};
    std::atomic<bool> flags[OI_NUM_STACK_MODULES];
} g;

struct DefaultsInit {
    DefaultsInit() {
        g.defaults[OI_MODULE_COMMON_CONFIG] = &oi_default_config_COMMON_CONFIG;
        g.defaults[OI_MODULE_DISPATCH] = &oi_default_config_DISPATCH;
        g.defaults[OI_MODULE_MEMMGR] = &oi_default_config_MEMMGR;
        // Fills the live table during static initialisation, so these records can be read before
        // OI_ConfigTable_Init runs.
        for (int i = 0; i < OI_NUM_STACK_MODULES; ++i) g.table[i] = g.defaults[i];
    }
} g_defaultsInit;

}  // namespace

void OI_ConfigTable_Init(void) {
    // Drops every record set through OI_ConfigTable_SetConfig, so overrides must be installed
    // after this call.
    for (int i = 0; i < OI_NUM_STACK_MODULES; ++i) g.table[i] = g.defaults[i];
}

const void* OI_ConfigTable_GetConfig(OI_UINT8 module) {
    if (module >= OI_NUM_STACK_MODULES || !g.table[module]) {
        OI_AssertCapture();
        return nullptr;
    }
    return g.table[module];
}

void OI_ConfigTable_SetConfig(const void* record, OI_UINT8 module) {
    if (module >= OI_NUM_STACK_MODULES) {
        OI_AssertCapture();
        return;
    }
    if (OI_InitFlags_Get(module)) {
        OI_AssertCapture();
        OI_LOG_ERROR(OI_MODULE_SUPPORT, OI_STATUS_NONE, "OI_ConfigTable_SetConfig fail: module %d is already initialized",
                     module);
        return;
    }
    // The common record is frozen once any module is up, not just its own; this refusal logs
    // without an assertion.
    if (module == OI_MODULE_COMMON_CONFIG && OI_InitFlags_AnySet()) {
        OI_LOG_ERROR(OI_MODULE_SUPPORT, OI_STATUS_NONE, "OI_ConfigTable_SetConfig fail: cannot set Common Configuration");
        return;
    }
    g.table[module] = record;
}

void OI_ConfigTable_RegisterDefault(OI_UINT8 module, const void* record) {
    if (module >= OI_NUM_STACK_MODULES) {
        OI_AssertCapture();
        return;
    }
    g.defaults[module] = record;
    // An initialised module keeps its live record; the new default reaches it at the next
    // OI_ConfigTable_Init.
    if (!OI_InitFlags_Get(module)) g.table[module] = record;
}

void OI_InitFlags_Set(OI_UINT8 module, OI_BOOL value) {
    // Numbers out of range are ignored here and read as FALSE in OI_InitFlags_Get; only
    // OI_InitFlags_IsInitialized asserts on them.
    if (module < OI_NUM_STACK_MODULES) g.flags[module].store(value != 0);
}

OI_BOOL OI_InitFlags_Get(OI_UINT8 module) {
    return module < OI_NUM_STACK_MODULES && g.flags[module].load() ? TRUE : FALSE;
}

OI_BOOL OI_InitFlags_AnySet(void) {
    for (auto& f : g.flags)
        if (f.load()) return TRUE;
    return FALSE;
}

void OI_InitFlags_ClearAll(void) {
    // Clears flag by flag, so a concurrent reader can see some still set.
    for (auto& f : g.flags) f.store(false);
}

void OI_InitFlags_Reset(void) { OI_InitFlags_ClearAll(); }

OI_BOOL OI_InitFlags_IsInitialized(OI_UINT8 module) {
    if (module >= OI_NUM_STACK_MODULES) {
        OI_AssertCapture();
        return FALSE;
    }
    return OI_InitFlags_Get(module);
}

OI_BOOL OI_InitFlags_NoneInitialized(void) { return OI_InitFlags_AnySet() ? FALSE : TRUE; }
