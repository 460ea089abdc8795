// The device manager's entries in the HCI layer's routing table.

#include "stack/classic/devmgr_internal.h"
#include "stack/classic/hci_event_args.h"
#include "stack/hci/hci_expev.h"
#include "stack/hci/hci_recv.h"

namespace {

// Adapts OI_DEVMGR_VendorEventIndication to the function type the vendor event hook takes; a
// result, if there is one, is dropped.
void vendorEvent(const OI_BYTE* event, OI_UINT16 length) {
    OI_DEVMGR_VendorEventIndication(event, length);
}

}  // namespace

// Connects the device manager to the HCI layer, so it has to run before events are expected here.
// The handlers take different parameters, and entry<> wraps each one into the common form that a
// Route holds. A new event needs a row here as well as its handler. QoS Setup Complete has no row:
// its handler is installed through OI_HCIAPI_RegisterQosCallback.
void OI_DEVMGR_InstallEventHandlers(void) {
    using namespace hci_event_args;
    // Static storage keeps the table valid after this function returns.
    static const Route routes[] = {
        {OI_HCIEV_INQUIRY_COMPLETE, entry<OI_HCIEventHandler_InquiryComplete>},
        {OI_HCIEV_INQUIRY_RESULT, entry<OI_HCIEventHandler_InquiryResult>},
        {OI_HCIEV_CONNECTION_COMPLETE, entry<OI_HCIEventHandler_ConnectionComplete>},
        {OI_HCIEV_CONNECTION_REQUESTED, entry<OI_HCIEventHandler_ConnectionRequested>},
        {OI_HCIEV_DISCONNECTION_COMPLETE, entry<OI_HCIEventHandler_DisconnectionComplete>},
        {OI_HCIEV_REMOTE_NAME_REQUEST_COMPLETE, entry<OI_HCIEventHandler_RemoteNameRequestComplete>},
        {OI_HCIEV_REMOTE_FEATURES_COMPLETE, entry<OI_HCIEventHandler_ReadRemoteSupportedFeaturesComplete>},
        {OI_HCIEV_REMOTE_VERSION_COMPLETE, entry<OI_HCIEventHandler_ReadRemoteVersionInformationComplete>},
        {OI_HCIEV_HARDWARE_ERROR, entry<OI_DEVMGR_HardwareErrorIndication>},
        {OI_HCIEV_ROLE_CHANGE, entry<OI_HCIEventHandler_RoleChange>},
        {OI_HCIEV_MODE_CHANGE, entry<OI_HCIEventHandler_ModeChange>},
        {OI_HCIEV_LOOPBACK_COMMAND, entry<OI_DEVMGR_LoopbackEventIndication>},
        {OI_HCIEV_DATA_BUFFER_OVERFLOW, entry<OI_HCIEventHandler_DataBufferOverflow>},
        {OI_HCIEV_MAX_SLOTS_CHANGE, entry<OI_HCIEventHandler_MaxSlotsChange>},
        {OI_HCIEV_CLOCK_OFFSET_COMPLETE, entry<OI_HCIEventHandler_ReadClockOffsetComplete>},
        {OI_HCIEV_PACKET_TYPE_CHANGED, entry<ConnectionPacketTypeChanged>},
        {OI_HCIEV_PAGE_SCAN_MODE_CHANGE, entry<OI_DEVMGR_PageScanModeChangeIndication>},
        {OI_HCIEV_PAGE_SCAN_REP_MODE_CHANGE, entry<OI_DEVMGR_PageScanRepModeChangeIndication>},
        {OI_HCIEV_REMOTE_EXT_FEATURES_COMPLETE, entry<OI_HCIEventHandler_ReadRemoteExtendedFeaturesComplete>},
        {OI_HCIEV_SNIFF_SUBRATING, entry<OI_DEVMGR_SniffSubratingIndication>},
        {OI_HCIEV_LINK_SUPERVISION_TIMEOUT_CHANGED, entry<OI_HCIEventHandler_LinkSupervisionTimeoutChanged>},
        {OI_HCIEV_ENHANCED_FLUSH_COMPLETE, entry<OI_HCIEventHandler_EnhancedFlushComplete>},
        {OI_HCIEV_REMOTE_HOST_FEATURES, entry<OI_DEVMGR_RemoteHostFeaturesIndication>},
        {OI_HCIEV_EVENT_FE, entry<OI_DEVMGR_Event0xFEIndication>},
    };
    install(routes);
    // Vendor events reach the device manager through this separate hook, not through a row of the
    // table.
    OI_HCI_SetVendorEventIndication(vendorEvent);
    // Sets OI_LP_ConnectionAdded as the link-added hook, which is separate from the Connection
    // Complete route above.
    OI_HCI_SetLinkAddedHook(OI_LP_ConnectionAdded);
}
