// The device manager's entries in the HCI layer's routing table: each unpacks the event's
// parameters (in the order of its row's format letters) for its handler.

#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_expev.h"
#include "stack/hci/hci_recv.h"

namespace {

using P = const OI_HCI_EVENT_PARAM*;

OI_STATUS st(P p, int i) {
    return (OI_STATUS)p[i];
}
OI_HCI_CONNECTION* conn(P p, int i) {
    return reinterpret_cast<OI_HCI_CONNECTION*>(p[i]);
}
const BD_ADDR* addrAt(P p, int i) {
    return reinterpret_cast<const BD_ADDR*>(p[i]);
}
const OI_BYTE* bytes(P p, int i) {
    return reinterpret_cast<const OI_BYTE*>(p[i]);
}

// Each entry checks that the row gave it as many parameters as it reads.
#define NEED(n) \
    if (count < (n)) return

void inquiryComplete(OI_UINT8, P p, OI_UINT16 count) {
    NEED(1);
    OI_HCIEventHandler_InquiryComplete(st(p, 0));
}
void inquiryResult(OI_UINT8, P p, OI_UINT16 count) {
    NEED(1);
    OI_HCIEventHandler_InquiryResult(reinterpret_cast<const OI_HCI_INQUIRY_RESPONSE*>(p[0]));
}
void connectionComplete(OI_UINT8, P p, OI_UINT16 count) {
    NEED(5);
    OI_HCIEventHandler_ConnectionComplete(st(p, 0), conn(p, 1), addrAt(p, 2), (OI_UINT8)p[3], (OI_UINT8)p[4]);
}
void connectionRequested(OI_UINT8, P p, OI_UINT16 count) {
    NEED(3);
    OI_HCIEventHandler_ConnectionRequested(addrAt(p, 0), (OI_UINT32)p[1], (OI_UINT8)p[2]);
}
void disconnectionComplete(OI_UINT8, P p, OI_UINT16 count) {
    NEED(3);
    OI_HCIEventHandler_DisconnectionComplete(st(p, 0), conn(p, 1), st(p, 2));
}
void remoteName(OI_UINT8, P p, OI_UINT16 count) {
    NEED(3);
    OI_HCIEventHandler_RemoteNameRequestComplete(st(p, 0), addrAt(p, 1),
                                                 reinterpret_cast<const OI_CHAR*>(p[2]));
}
void remoteFeatures(OI_UINT8, P p, OI_UINT16 count) {
    NEED(3);
    OI_HCIEventHandler_ReadRemoteSupportedFeaturesComplete(st(p, 0), conn(p, 1), bytes(p, 2));
}
void remoteVersion(OI_UINT8, P p, OI_UINT16 count) {
    NEED(5);
    OI_HCIEventHandler_ReadRemoteVersionInformationComplete(st(p, 0), conn(p, 1), (OI_UINT8)p[2],
                                                            (OI_UINT16)p[3], (OI_UINT16)p[4]);
}
void hardwareError(OI_UINT8, P p, OI_UINT16 count) {
    NEED(1);
    OI_DEVMGR_HardwareErrorIndication((OI_UINT8)p[0]);
}
void roleChange(OI_UINT8, P p, OI_UINT16 count) {
    NEED(3);
    OI_HCIEventHandler_RoleChange(st(p, 0), addrAt(p, 1), (OI_UINT8)p[2]);
}
void modeChange(OI_UINT8, P p, OI_UINT16 count) {
    NEED(4);
    OI_HCIEventHandler_ModeChange(st(p, 0), conn(p, 1), (OI_UINT8)p[2], (OI_UINT16)p[3]);
}
void loopback(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_DEVMGR_LoopbackEventIndication(bytes(p, 0), (OI_UINT16)p[1]);
}
void dataBufferOverflow(OI_UINT8, P p, OI_UINT16 count) {
    NEED(1);
    OI_HCIEventHandler_DataBufferOverflow((OI_UINT8)p[0]);
}
void maxSlots(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_HCIEventHandler_MaxSlotsChange(conn(p, 0), (OI_UINT8)p[1]);
}
void clockOffset(OI_UINT8, P p, OI_UINT16 count) {
    NEED(3);
    OI_HCIEventHandler_ReadClockOffsetComplete(st(p, 0), conn(p, 1), (OI_UINT16)p[2]);
}
void packetType(OI_UINT8, P p, OI_UINT16 count) {
    NEED(3);
    ConnectionPacketTypeChanged(st(p, 0), conn(p, 1), (OI_UINT16)p[2]);
}
void pageScanMode(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_DEVMGR_PageScanModeChangeIndication(addrAt(p, 0), (OI_UINT8)p[1]);
}
void pageScanRepMode(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_DEVMGR_PageScanRepModeChangeIndication(addrAt(p, 0), (OI_UINT8)p[1]);
}
void extFeatures(OI_UINT8, P p, OI_UINT16 count) {
    NEED(5);
    OI_HCIEventHandler_ReadRemoteExtendedFeaturesComplete(st(p, 0), conn(p, 1), (OI_UINT8)p[2],
                                                          (OI_UINT8)p[3], bytes(p, 4));
}
void sniffSubrating(OI_UINT8, P p, OI_UINT16 count) {
    NEED(6);
    OI_DEVMGR_SniffSubratingIndication(st(p, 0), conn(p, 1), (OI_UINT16)p[2], (OI_UINT16)p[3],
                                       (OI_UINT16)p[4], (OI_UINT16)p[5]);
}
void lstoChanged(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_HCIEventHandler_LinkSupervisionTimeoutChanged(conn(p, 0), (OI_UINT16)p[1]);
}
void enhancedFlush(OI_UINT8, P p, OI_UINT16 count) {
    NEED(1);
    OI_HCIEventHandler_EnhancedFlushComplete(conn(p, 0));
}
void remoteHostFeatures(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_DEVMGR_RemoteHostFeaturesIndication(addrAt(p, 0), bytes(p, 1));
}
void event0xFE(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_DEVMGR_Event0xFEIndication(bytes(p, 0), (OI_UINT16)p[1]);
}
void vendorEvent(const OI_BYTE* event, OI_UINT16 length) {
    OI_DEVMGR_VendorEventIndication(event, length);
}

#undef NEED

}  // namespace

void OI_DEVMGR_InstallEventHandlers(void) {
    static const struct {
        OI_HCI_EVENT_SLOT slot;
        OI_HCI_EVENT_HANDLER handler;
    } routes[] = {
        {OI_HCIEV_INQUIRY_COMPLETE, inquiryComplete},
        {OI_HCIEV_INQUIRY_RESULT, inquiryResult},
        {OI_HCIEV_CONNECTION_COMPLETE, connectionComplete},
        {OI_HCIEV_CONNECTION_REQUESTED, connectionRequested},
        {OI_HCIEV_DISCONNECTION_COMPLETE, disconnectionComplete},
        {OI_HCIEV_REMOTE_NAME_REQUEST_COMPLETE, remoteName},
        {OI_HCIEV_REMOTE_FEATURES_COMPLETE, remoteFeatures},
        {OI_HCIEV_REMOTE_VERSION_COMPLETE, remoteVersion},
        {OI_HCIEV_HARDWARE_ERROR, hardwareError},
        {OI_HCIEV_ROLE_CHANGE, roleChange},
        {OI_HCIEV_MODE_CHANGE, modeChange},
        {OI_HCIEV_LOOPBACK_COMMAND, loopback},
        {OI_HCIEV_DATA_BUFFER_OVERFLOW, dataBufferOverflow},
        {OI_HCIEV_MAX_SLOTS_CHANGE, maxSlots},
        {OI_HCIEV_CLOCK_OFFSET_COMPLETE, clockOffset},
        {OI_HCIEV_PACKET_TYPE_CHANGED, packetType},
        {OI_HCIEV_PAGE_SCAN_MODE_CHANGE, pageScanMode},
        {OI_HCIEV_PAGE_SCAN_REP_MODE_CHANGE, pageScanRepMode},
        {OI_HCIEV_REMOTE_EXT_FEATURES_COMPLETE, extFeatures},
        {OI_HCIEV_SNIFF_SUBRATING, sniffSubrating},
        {OI_HCIEV_LINK_SUPERVISION_TIMEOUT_CHANGED, lstoChanged},
        {OI_HCIEV_ENHANCED_FLUSH_COMPLETE, enhancedFlush},
        {OI_HCIEV_REMOTE_HOST_FEATURES, remoteHostFeatures},
        {OI_HCIEV_EVENT_FE, event0xFE},
    };
    for (const auto& r : routes) OI_HCI_SetEventHandler(r.slot, r.handler);
    OI_HCI_SetVendorEventIndication(vendorEvent);
    OI_HCI_SetLinkAddedHook(OI_LP_ConnectionAdded);
}
