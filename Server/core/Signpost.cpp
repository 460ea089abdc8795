/*
 * Writes numbered trace points to a kernel trace marker, if the setting read at construction
 * allows it. Each public method checks the enabled flag and its own event numbers, then passes the
 * event to one private emitter. Session names and device identifiers are traced only as hashes.
 */
#include "Server/core/Signpost.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "Server/core/Session.h"
#include "Server/core/TextUtilities.h"
#include "Server/platform/DebugSettings.h"
#include "platform/ktrace/Trace.h"
#include "platform/objects/UUID.h"

namespace {

uint64_t absoluteTime() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

Signpost* Signpost::instance() {
    static Signpost* const signpost = new Signpost();
    return signpost;
}

Signpost::Signpost() {
    bool value = false;
    if (DebugSettings::instance()->getBool("Signposts", "Enabled", value)) enabled_ = value;
    // Opened only when enabled; otherwise the marker stays -1 and the destructor has nothing to
    // close.
    if (enabled_) marker_ = platform::ktrace::openMarker();
}

Signpost::~Signpost() {
    if (marker_ >= 0) ::close(marker_);
}

// Does not check the enabled flag, so every caller must. Event 3 goes out as code 0x2B83000C, the
// number shifted left by two.
void Signpost::emit(uint64_t event, uint64_t a1, uint64_t a2) {
    platform::ktrace::emitTo(marker_, code(event), a1, a2, 0, 0);
}

uint64_t Signpost::traceTimestamp1() {
    if (!enabled_) return 0;
    // One clock reading is both traced and returned, so the caller's value matches the mark
    // exactly.
    const uint64_t now = absoluteTime();
    emit(1, now);
    return now;
}

uint64_t Signpost::traceTimestamp2() {
    if (!enabled_) return 0;
    const uint64_t now = absoluteTime();
    emit(2, now);
    return now;
}

void Signpost::traceEvent3to6(uint64_t event) {
    if (enabled_ && event >= 3 && event <= 6) emit(event);
}

void Signpost::traceEvent7to8(uint64_t event) {
    if (enabled_ && (event == 7 || event == 8)) emit(event);
}

void Signpost::traceEvent9to12(uint64_t event) {
    if (enabled_ && event >= 9 && event <= 12) emit(event);
}

void Signpost::traceSessionEvent(uint64_t event, const Session& session) {
    if (!enabled_ || !(event == 15 || event == 16 || event == 21 || event == 22)) return;
    emit(event, hashString(session.getName()));
}

void Signpost::traceDeviceEvent(uint64_t event, const Session* session, const std::array<uint8_t, 16>& device) {
    if (!enabled_ || event < 17 || event > 20) return;
    // Without a session the first argument is 0, and the device hash keeps its place as the
    // second.
    const uint64_t sessionHash = session ? hashString(session->getName()) : 0;
    emit(event, sessionHash, hashString(platform::UUID(device).string()));
}

void Signpost::tracePipeEvent(uint64_t event) {
    if (enabled_ && (event == 21 || event == 22)) emit(event);
}
