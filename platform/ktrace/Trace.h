#pragma once

#include <cstdint>
#include <functional>

// Kernel trace points: a code and up to four arguments, written to the kernel's trace marker
// (tracefs, below the system root) as "zelko 0x2b834104 25 0" so that they line up with the
// scheduler's own events in a kernel trace. Where tracefs cannot be written, points go to the
// observer alone.
namespace platform::ktrace {

// Real-time safe: no allocation and one write() per point.
void emit(uint32_t code, uint64_t arg1 = 0, uint64_t arg2 = 0);

// The tracefs marker file below the root.
constexpr const char* kMarkerPath = "/sys/kernel/tracing/trace_marker";

// Opens the marker below the current root for a writer of its own; -1 when it cannot be
// written.
int openMarker();
// A point with four arguments to such a marker (nothing is written for -1); the observer sees
// the first two.
void emitTo(int fd, uint32_t code, uint64_t arg1, uint64_t arg2, uint64_t arg3, uint64_t arg4);

// Sees every point (tests); an empty function removes it.
using Observer = std::function<void(uint32_t code, uint64_t arg1, uint64_t arg2)>;
void setObserver(Observer observer);

}  // namespace platform::ktrace
