/*
 * Drives the pairing channel's C interface from the stack's start and stop events, each call under
 * the stack lock.
 */
#include "Server/managers/QuaspChannelHost.h"

#include "Server/core/Locks.h"
#include "Server/platform/LogCategories.h"
#include "stack/le/le_quasp.h"

namespace {

platform::log::Log* quaspLog() {
    return logHandle(LogCategory::QuaspPairing);
}

// No key, hint or link key is logged.
const QSP_CALLBACKS kCallbacks = {
    [](const BD_ADDR*, const OI_BYTE*, const OI_BYTE*, OI_UINT32 ratchetCounter, const OI_BYTE*) {
        platform::log::logDefault(quaspLog(), "Quasp pairing finished, ratchet counter %u", ratchetCounter);
    },
};

}  // namespace

QuaspChannelHost* QuaspChannelHost::instance() {
    // Never deleted, so a listener pointer to it stays valid until the process ends.
    static QuaspChannelHost* host = new QuaspChannelHost();
    return host;
}

void QuaspChannelHost::stackDidStart() {
    StackLockGuard lock;
    const OI_STATUS s = QSP_Init();
    if (s != OI_OK) {
        platform::log::logError(quaspLog(), "The Quasp pairing channel could not be set up: %d", static_cast<int>(s));
        // Without a working channel there is nothing to attach the callbacks or the table to, so
        // both calls below are skipped.
        return;
    }
    QSP_SetCallbacks(&kCallbacks);
    QSP_SetHintTable(nullptr, 0);
}

void QuaspChannelHost::stackWillStop() {
    StackLockGuard lock;
    QSP_Deinit();
}
