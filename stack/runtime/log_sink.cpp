// Writes the stack's log records to the system log, and to an observer when one is set.

#include "stack/runtime/log_sink.h"

#include <stdio.h>

#include <atomic>

namespace {
struct Observer {
    OI_LOG_OBSERVER fn;
    void* context;
};
std::atomic<const Observer*> g_observer{nullptr};
Observer g_observerSlots[2];
std::atomic<int> g_observerSlot{0};
}  // namespace

void OI_Log_SetObserver(OI_LOG_OBSERVER observer, void* context) {
    if (!observer) {
        g_observer.store(nullptr);
        return;
    }
    // Two slots so that a record being written never sees a half-updated observer.
    int slot = g_observerSlot.fetch_xor(1) ^ 1;
    g_observerSlots[slot] = {observer, context};
    g_observer.store(&g_observerSlots[slot]);
}

void OI_LogSink_Open(OI_LogHandle* handle) { handle->systemHandle = nullptr; }

void OI_LogSink_Write(const OI_LOG_RECORD* record) {
    const Observer* obs = g_observer.load();
    if (obs) obs->fn(obs->context, record);
    if (record->level == OI_LOG_LEVEL_ERROR) {
        if (record->hasStatus)
            fprintf(stderr, "%s [%s] %s (status=%u)\n", OI_LOG_SUBSYSTEM, record->handle->category, record->text,
                    record->status);
        else
            fprintf(stderr, "%s [%s] %s\n", OI_LOG_SUBSYSTEM, record->handle->category, record->text);
    }
}
