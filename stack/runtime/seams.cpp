// Registered entry points of the layers above the runtime. Slots are set once while a layer
// initialises and read on every call, so they are atomics.

#include <atomic>

#include "stack/runtime/seams_internal.h"

namespace {
// The entry points the layers above have registered.
struct SeamState {
    // Each slot is its own atomic holding either null or a registered function, and null is the
    // empty state that each caller further down tests for.
    std::atomic<OI_SEAM_TX_PENDING> txPending{nullptr};
    std::atomic<OI_SEAM_WAKE_TX_LOOP> wakeTx{nullptr};
    // These need no initialiser: g has static storage, so the array starts zeroed and each slot
    // reads as empty.
    std::atomic<OI_SEAM_DUMP> dumps[OI_DUMP_SLOT_COUNT];
    std::atomic<OI_SEAM_TRACE_MARKER> marker{nullptr};
    std::atomic<OI_SEAM_TRACE_TERMINATE> traceTerminate{nullptr};
    std::atomic<OI_BOOL (*)(void)> ensureDriver{nullptr};
    std::atomic<OI_STATUS (*)(OI_UINT32)> triggerCapture{nullptr};
    std::atomic<OI_SEAM_UUID_TO_BYTES> uuidToBytes{nullptr};
    std::atomic<OI_SEAM_DATAELEM_PRINT> dataElemPrint{nullptr};
} g;
}  // namespace

void OI_Seam_SetTxLoop(OI_SEAM_TX_PENDING pending, OI_SEAM_WAKE_TX_LOOP wake) {
    g.txPending.store(pending);
    g.wakeTx.store(wake);
}

void OI_Seam_SetDump(OI_DUMP_SLOT slot, OI_SEAM_DUMP dump) {
    // A slot outside the enum's range is ignored, and a null dump empties the slot.
    if (slot >= 0 && slot < OI_DUMP_SLOT_COUNT) g.dumps[slot].store(dump);
}

void OI_Seam_SetPacketLogger(OI_SEAM_TRACE_MARKER marker, OI_SEAM_TRACE_TERMINATE terminate) {
    g.marker.store(marker);
    g.traceTerminate.store(terminate);
}

void OI_Seam_SetDriver(const OI_SEAM_DRIVER* driver) {
    // The two pointers are copied out, so the caller's struct need not outlive this call. A null
    // driver empties both slots.
    g.ensureDriver.store(driver ? driver->ensureDriver : nullptr);
    g.triggerCapture.store(driver ? driver->triggerCapture : nullptr);
}

void OI_Seam_SetUuidToBytes(OI_SEAM_UUID_TO_BYTES fn) {
    g.uuidToBytes.store(fn);
}

void OI_Seam_SetDataElementPrint(OI_SEAM_DATAELEM_PRINT fn) {
    g.dataElemPrint.store(fn);
}

void OI_Seam_ResetAll(void) {
    OI_Seam_SetTxLoop(nullptr, nullptr);
    for (auto& d : g.dumps) d.store(nullptr);
    OI_Seam_SetPacketLogger(nullptr, nullptr);
    OI_Seam_SetDriver(nullptr);
    OI_Seam_SetUuidToBytes(nullptr);
    OI_Seam_SetDataElementPrint(nullptr);
}

OI_BOOL OI_SeamInternal_TxPending(void) {
    // The pointer is loaded once into a local, so the test and the call use the same value even if
    // a reset empties the slot in between.
    OI_SEAM_TX_PENDING fn = g.txPending.load(std::memory_order_acquire);
    // An empty slot reports no pending work, so OI_StackUnlock then skips the wake.
    return fn ? fn() : FALSE;
}

void OI_SeamInternal_WakeTxLoop(void) {
    OI_SEAM_WAKE_TX_LOOP fn = g.wakeTx.load(std::memory_order_acquire);
    if (fn) fn();
}

void OI_SeamInternal_RunDump(OI_DUMP_SLOT slot) {
    // There is no range check here: the slot must be below OI_DUMP_SLOT_COUNT, as the loop in
    // OI_StackDump ensures.
    OI_SEAM_DUMP fn = g.dumps[slot].load();
    if (fn) fn();
}

void OI_SeamInternal_TraceMarker(const char* text) {
    OI_SEAM_TRACE_MARKER fn = g.marker.load();
    if (fn) fn(text);
}

void OI_SeamInternal_TraceTerminate(void) {
    OI_SEAM_TRACE_TERMINATE fn = g.traceTerminate.load();
    if (fn) fn();
}

OI_BOOL OI_SeamInternal_EnsureDriver(void) {
    auto fn = g.ensureDriver.load();
    return fn ? fn() : FALSE;
}

OI_STATUS OI_SeamInternal_TriggerCapture(OI_UINT32 argument) {
    auto fn = g.triggerCapture.load();
    return fn ? fn(argument) : OI_STATUS_NOT_IMPLEMENTED;
}

OI_UINT8 OI_SeamInternal_UuidToBytes(OI_UINT8 dest[16], const void* uuid) {
    OI_SEAM_UUID_TO_BYTES fn = g.uuidToBytes.load();
    // With no converter registered dest is left unwritten, and 0 is the same answer as for an
    // invalid UUID.
    return fn ? fn(dest, uuid) : 0;
}

void OI_SeamInternal_DataElementPrint(OI_STRBUF* buffer, const void* element) {
    OI_SEAM_DATAELEM_PRINT fn = g.dataElemPrint.load();
    // The tree's root is printed at indent 0.
    if (fn) fn(buffer, element, 0);
}
