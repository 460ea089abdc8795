// Registered entry points of the layers above the runtime. Slots are set once while a layer
// initialises and read on every call, so they are atomics.

#include <atomic>

#include "stack/runtime/seams_internal.h"

namespace {
std::atomic<OI_SEAM_TX_PENDING> g_txPending{nullptr};
std::atomic<OI_SEAM_WAKE_TX_LOOP> g_wakeTx{nullptr};
std::atomic<OI_SEAM_DUMP> g_dumps[OI_DUMP_SLOT_COUNT];
std::atomic<OI_SEAM_TRACE_MARKER> g_marker{nullptr};
std::atomic<OI_SEAM_TRACE_TERMINATE> g_traceTerminate{nullptr};
std::atomic<OI_BOOL (*)(void)> g_ensureDriver{nullptr};
std::atomic<OI_STATUS (*)(OI_UINT32)> g_triggerCapture{nullptr};
std::atomic<OI_SEAM_UUID_TO_BYTES> g_uuidToBytes{nullptr};
std::atomic<OI_SEAM_DATAELEM_PRINT> g_dataElemPrint{nullptr};
}  // namespace

void OI_Seam_SetTxLoop(OI_SEAM_TX_PENDING pending, OI_SEAM_WAKE_TX_LOOP wake) {
    g_txPending.store(pending);
    g_wakeTx.store(wake);
}

void OI_Seam_SetDump(OI_DUMP_SLOT slot, OI_SEAM_DUMP dump) {
    if (slot >= 0 && slot < OI_DUMP_SLOT_COUNT) g_dumps[slot].store(dump);
}

void OI_Seam_SetPacketLogger(OI_SEAM_TRACE_MARKER marker, OI_SEAM_TRACE_TERMINATE terminate) {
    g_marker.store(marker);
    g_traceTerminate.store(terminate);
}

void OI_Seam_SetDriver(const OI_SEAM_DRIVER* driver) {
    g_ensureDriver.store(driver ? driver->ensureDriver : nullptr);
    g_triggerCapture.store(driver ? driver->triggerCapture : nullptr);
}

void OI_Seam_SetUuidToBytes(OI_SEAM_UUID_TO_BYTES fn) { g_uuidToBytes.store(fn); }

void OI_Seam_SetDataElementPrint(OI_SEAM_DATAELEM_PRINT fn) { g_dataElemPrint.store(fn); }

void OI_Seam_ResetAll(void) {
    OI_Seam_SetTxLoop(nullptr, nullptr);
    for (auto& d : g_dumps) d.store(nullptr);
    OI_Seam_SetPacketLogger(nullptr, nullptr);
    OI_Seam_SetDriver(nullptr);
    OI_Seam_SetUuidToBytes(nullptr);
    OI_Seam_SetDataElementPrint(nullptr);
}

OI_BOOL OI_SeamInternal_TxPending(void) {
    OI_SEAM_TX_PENDING fn = g_txPending.load(std::memory_order_acquire);
    return fn ? fn() : FALSE;
}

void OI_SeamInternal_WakeTxLoop(void) {
    OI_SEAM_WAKE_TX_LOOP fn = g_wakeTx.load(std::memory_order_acquire);
    if (fn) fn();
}

void OI_SeamInternal_RunDump(OI_DUMP_SLOT slot) {
    OI_SEAM_DUMP fn = g_dumps[slot].load();
    if (fn) fn();
}

void OI_SeamInternal_TraceMarker(const char* text) {
    OI_SEAM_TRACE_MARKER fn = g_marker.load();
    if (fn) fn(text);
}

void OI_SeamInternal_TraceTerminate(void) {
    OI_SEAM_TRACE_TERMINATE fn = g_traceTerminate.load();
    if (fn) fn();
}

OI_BOOL OI_SeamInternal_EnsureDriver(void) {
    auto fn = g_ensureDriver.load();
    return fn ? fn() : FALSE;
}

OI_STATUS OI_SeamInternal_TriggerCapture(OI_UINT32 argument) {
    auto fn = g_triggerCapture.load();
    return fn ? fn(argument) : OI_STATUS_NOT_IMPLEMENTED;
}

OI_UINT8 OI_SeamInternal_UuidToBytes(OI_UINT8 dest[16], const void* uuid) {
    OI_SEAM_UUID_TO_BYTES fn = g_uuidToBytes.load();
    return fn ? fn(dest, uuid) : 0;
}

void OI_SeamInternal_DataElementPrint(OI_STRBUF* buffer, const void* element) {
    OI_SEAM_DATAELEM_PRINT fn = g_dataElemPrint.load();
    if (fn) fn(buffer, element, 0);
}
