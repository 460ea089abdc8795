// Writes the stack's log records to the system log, and to an observer when one is set.

#include "stack/runtime/log_sink.h"

#include <atomic>
#include <string>

#include "platform/log/Format.h"
#include "platform/log/Log.h"

namespace {

struct Observer {
    OI_LOG_OBSERVER fn;
    void* context;
};
// The log observer, in one of two slots so that a reader never sees one half-written.
struct LogSinkState {
    std::atomic<const Observer*> observer{nullptr};
    Observer observerSlots[2];
    std::atomic<int> observerSlot{0};
} g;

// The system log shows a stack status by its name where it has one.
struct StatusAnnotation {
    StatusAnnotation() {
        platform::log::registerFormatter("bluetooth:OI_STATUS", [](const platform::log::FormatArgument& a) {
            OI_UINT64 v = a.kind == platform::log::FormatArgument::Kind::Signed
                              ? static_cast<OI_UINT64>(a.signedValue)
                              : a.unsignedValue;
            const char* name = v <= 0xFFFF ? OI_StatusName(static_cast<OI_STATUS>(v)) : nullptr;
            return name ? std::string(name) : std::to_string(v);
        });
    }
};

}  // namespace

void OI_Log_SetObserver(OI_LOG_OBSERVER observer, void* context) {
    if (!observer) {
        g.observer.store(nullptr);
        return;
    }
    // Two slots so that a record being written never sees a half-updated observer.
    int slot = g.observerSlot.fetch_xor(1) ^ 1;
    g.observerSlots[slot] = {observer, context};
    g.observer.store(&g.observerSlots[slot]);
}

void OI_LogSink_Open(OI_LogHandle* handle) {
    static StatusAnnotation annotation;
    handle->systemHandle = platform::log::create(OI_LOG_SUBSYSTEM, handle->category);
}

void OI_LogSink_Write(const OI_LOG_RECORD* record) {
    const Observer* obs = g.observer.load();
    if (obs) obs->fn(obs->context, record);
    auto* log = static_cast<platform::log::Log*>(record->handle->systemHandle);
    platform::log::Level level =
        record->level == OI_LOG_LEVEL_ERROR ? platform::log::Level::Error : platform::log::Level::Default;
    if (!log->enabled(level)) return;
    if (record->hasStatus)
        platform::log::write(log, level, record->format, record->text, static_cast<unsigned>(record->status));
    else
        platform::log::write(log, level, record->format, record->text);
}
