#pragma once

// The device manager: the host side of classic ACL links. It serialises the stack's own
// baseband requests (outgoing connections, remote names) through one request queue, answers
// incoming connection requests, drives new links through the post-connect sequence, keeps
// links alive by references, and owns inquiry, link modes, role policy and the controller's
// local settings. Everything runs on the stack thread under the stack lock.

#include "stack/hci/hci_connection.h"
#include "stack/hci/hci_recv.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// ---- Configuration (module 44) ---------------------------------------------------------

typedef struct {
    OI_UINT16 inquiryCacheSize;
    OI_UINT16 idleDisconnectTicks;   // last user left -> disconnect
    OI_UINT16 postConnectIdleTicks;  // new link nobody took -> disconnect
    OI_UINT8 requestTimeoutSeconds;  // life of a queued connect request
    OI_UINT8 maxEventCallbacks;
    OI_UINT16 aclPacketTypes;
    OI_UINT16 linkPolicy;  // for links with a computer; bits 1-2 (+ bit 0) seed the others
    OI_UINT8 maxPiconets;
    OI_UINT8 legacyRoleSwitch;
    OI_UINT8 acceptAsMaster;
    OI_UINT8 gentleMasterNoSwitch;
} OI_CONFIG_DEVMGR;

extern const OI_CONFIG_DEVMGR oi_default_config_DEVMGR;
// Registers the default record with the configuration table (before the stack starts).
void OI_DEVMGR_RegisterDefaultConfig(void);

// ---- Callbacks -------------------------------------------------------------------------

typedef void (*OI_DEVMGR_CONNECT_CB)(OI_STATUS status, const BD_ADDR* addr, OI_HCI_CONNECTION* link);
typedef void (*OI_DEVMGR_NAME_CB)(OI_STATUS status, const BD_ADDR* addr, const OI_CHAR* name,
                                  OI_UINT32 context);
typedef void (*OI_DEVMGR_BOND_CB)(OI_STATUS status);
typedef void (*OI_DEVMGR_BOND_DISCONNECT_CB)(OI_STATUS status, OI_HCI_CONNECTION* link);

// ---- Core --------------------------------------------------------------------------------

OI_STATUS OI_DEVMGR_Init(const OI_CONFIG_DEVMGR* config);
OI_BOOL OI_DEVMGR_IsInitialized(void);
// Forgets the device manager's state (stack termination; the memory zone goes next).
void OI_DEVMGR_Terminate(void);
OI_STATUS OI_DEVMGR_CreateConnection(OI_DEVMGR_CONNECT_CB callback, const BD_ADDR* addr);
OI_STATUS OI_DEVMGR_RemoteNameRequest(OI_DEVMGR_NAME_CB callback, const BD_ADDR* addr,
                                      OI_UINT8 timeoutSeconds, OI_UINT32 context);
OI_STATUS OI_DEVMGR_CancelRemoteNameRequest(const BD_ADDR* addr);
// Queues a bond-enter request (nothing in the stack does; kept for a caller that needs it).
OI_STATUS OI_DEVMGR_EnterBonding(OI_DEVMGR_BOND_CB callback, OI_UINT8 timeoutSeconds);
OI_STATUS OI_DEVMGR_ExitBonding(void);
OI_STATUS OI_DevMgr_BondingDisconnect(OI_DEVMGR_BOND_DISCONNECT_CB callback, OI_HCI_CONNECTION* link);
void OI_DEVMGR_SetTestModeActive(OI_BOOL active);
// Whether the system may sleep: no link request, incoming connection or inquiry is under way.
OI_BOOL OI_DEVMGR_CanSystemSleep(void);
void OI_DEVMGR_SetShuttingDown(void);
// The daemon's name for the same flag: set once just before the stack stops.
void OI_DEVMGR_SetStopping(void);
OI_BOOL OI_DEVMGR_IsShuttingDown(void);
void OI_DEVMGR_EnableBlacklist(void);
void OI_DEVMGR_ClearBlacklist(void);
void OI_DEVMGR_DumpRequestQueue(void);
OI_STATUS OI_HCIEventHandler_RemoteNameRequestComplete(OI_STATUS status, const BD_ADDR* addr,
                                                       const OI_CHAR* name);
// The piconet count: slave ACL links and slave LE links count one each, all master links one.
OI_UINT8 OI_DEVMGR_CountPiconets(void);
// The same count under the name the LE layers use.
inline OI_UINT8 OI_DEVMGR_CountLinksByRole(void) {
    return OI_DEVMGR_CountPiconets();
}

// ---- Link references and disconnection -------------------------------------------------

OI_STATUS OI_LP_ConnectionAdded(OI_HCI_CONNECTION* link);
OI_STATUS OI_LP_DisconnectReq(OI_HCI_CONNECTION* link, OI_UINT8 reason);
OI_STATUS OI_DevMgr_aclActivity(OI_HCI_CONNECTION* link);
OI_STATUS postDisconnectTimeout(OI_HCI_CONNECTION* link, OI_UINT16 delayTicks, OI_UINT8 reason);
void OI_DEVMGR_AddLinkRef(OI_HCI_CONNECTION* link);
void OI_DEVMGR_ReleaseLinkRef(OI_HCI_CONNECTION* link);
OI_STATUS ForceDisconnect(const BD_ADDR* addr, OI_UINT8 reason);
OI_STATUS OI_DEVMGR_Disconnect(const BD_ADDR* addr);
OI_STATUS OI_DEVMGR_DisconnectLink(OI_HCI_CONNECTION* link, OI_UINT8 reason);
// TRUE in CONNECTED, POST_CONNECT_BUSY, ENFORCING_POLICY and SETTING_ROLE.
OI_BOOL OI_DEVMGR_LinkIsUp(const OI_HCI_CONNECTION* link);

// ---- Inquiry and the inquiry cache -----------------------------------------------------

typedef struct {
    BD_ADDR addr;
    OI_UINT32 classOfDevice;
    OI_UINT8 pageScanRepetitionMode;
    OI_UINT8 pageScanMode;
    OI_UINT16 clockOffset;
} OI_DEVMGR_INQUIRY_CACHE_ENTRY;

typedef void (*OI_DEVMGR_INQUIRY_RESULT_CB)(const OI_HCI_INQUIRY_RESPONSE* response, OI_UINT32 context);
typedef void (*OI_DEVMGR_INQUIRY_COMPLETE_CB)(OI_STATUS status, OI_UINT32 context);

OI_STATUS OI_DEVMGR_StartInquiry(OI_UINT32 lap, OI_UINT8 length, OI_UINT8 numResponses,
                                 OI_DEVMGR_INQUIRY_RESULT_CB resultCallback,
                                 OI_DEVMGR_INQUIRY_COMPLETE_CB completeCallback, OI_UINT32 context);
OI_STATUS OI_DEVMGR_CancelInquiry(OI_DEVMGR_INQUIRY_COMPLETE_CB callback, OI_UINT32 context);
void OI_HCIEventHandler_InquiryResult(const OI_HCI_INQUIRY_RESPONSE* response);
void OI_HCIEventHandler_InquiryComplete(OI_STATUS status);
// The newest cached entry of the address.
OI_BOOL OI_DEVMGR_GetInquiryCacheEntry(const BD_ADDR* addr, OI_DEVMGR_INQUIRY_CACHE_ENTRY* entry);

// ---- Remote features, version and clock offset -----------------------------------------

typedef void (*OI_DEVMGR_FEATURES_CB)(OI_STATUS status, const BD_ADDR* addr, const OI_BYTE* features);
typedef void (*OI_DEVMGR_EXT_FEATURES_CB)(OI_STATUS status, const BD_ADDR* addr, OI_UINT8 page,
                                          OI_UINT8 maxPage, const OI_BYTE* features);
typedef void (*OI_DEVMGR_VERSION_CB)(OI_STATUS status, const BD_ADDR* addr, OI_UINT8 version,
                                     OI_UINT16 manufacturer, OI_UINT16 subversion);
typedef void (*OI_DEVMGR_CLOCK_OFFSET_CB)(OI_STATUS status, const BD_ADDR* addr, OI_UINT16 clockOffset);

OI_STATUS OI_DEVMGR_ReadRemoteFeatures(OI_DEVMGR_FEATURES_CB callback, const BD_ADDR* addr);
OI_STATUS OI_DEVMGR_ReadRemoteExtendedFeatures(OI_DEVMGR_EXT_FEATURES_CB callback, const BD_ADDR* addr,
                                               OI_UINT8 page);
OI_STATUS OI_HCIEventHandler_ReadRemoteSupportedFeaturesComplete(OI_STATUS status, OI_HCI_CONNECTION* link,
                                                                 const OI_BYTE* features);
OI_STATUS OI_HCIEventHandler_ReadRemoteExtendedFeaturesComplete(OI_STATUS status, OI_HCI_CONNECTION* link,
                                                                OI_UINT8 page, OI_UINT8 maxPage,
                                                                const OI_BYTE* features);
OI_STATUS OI_HCIEventHandler_ReadRemoteVersionInformationComplete(OI_STATUS status, OI_HCI_CONNECTION* link,
                                                                  OI_UINT8 version, OI_UINT16 manufacturer,
                                                                  OI_UINT16 subversion);
OI_STATUS OI_HCIEventHandler_ReadClockOffsetComplete(OI_STATUS status, OI_HCI_CONNECTION* link,
                                                     OI_UINT16 clockOffset);

// ---- Accessors and callback registries -------------------------------------------------

typedef struct {
    void (*connectRequest)(const BD_ADDR* addr, OI_UINT32 classOfDevice);
    void (*connectComplete)(OI_STATUS status, OI_HCI_CONNECTION* link, const BD_ADDR* addr, OI_UINT8 linkType,
                            OI_UINT8 encryptionMode);
    void (*disconnectComplete)(OI_STATUS status, OI_HCI_CONNECTION* link, OI_STATUS reason);
} OI_DEVMGR_EXTRA_CALLBACKS;

typedef struct {
    OI_UINT8 edrAcl;
    OI_UINT8 role;
    OI_UINT8 mode;
    OI_UINT16 supervisionTimeout;
    OI_UINT16 modeInterval;
} OI_DEVMGR_LINK_INFO;

// The event callback lists.
typedef enum {
    OI_DEVMGR_LIST_VENDOR = 0,
    OI_DEVMGR_LIST_HARDWARE_ERROR,
    OI_DEVMGR_LIST_MODE_CHANGE,
    OI_DEVMGR_LIST_EVENT_FE,
    OI_DEVMGR_LIST_LOOPBACK,
    OI_DEVMGR_LIST_MAX_SLOTS,
    OI_DEVMGR_LIST_PACKET_TYPE,
    OI_DEVMGR_LIST_PAGE_SCAN_MODE,
    OI_DEVMGR_LIST_PAGE_SCAN_REP_MODE,
    OI_DEVMGR_LIST_SNIFF_SUBRATING,
    OI_DEVMGR_LIST_REMOTE_HOST_FEATURES,
    OI_DEVMGR_LIST_COUNT
} OI_DEVMGR_EVENT_LIST;

typedef void (*OI_DEVMGR_ROLE_CHANGE_CB)(const BD_ADDR* addr, OI_UINT8 role);
typedef void (*OI_DEVMGR_MODE_CHANGE_HOOK)(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 mode,
                                           OI_UINT16 interval);
typedef void (*OI_DEVMGR_MODE_CHANGE_CB)(OI_STATUS status, const BD_ADDR* addr, OI_UINT8 mode,
                                         OI_UINT16 interval, OI_UINT32 context);
typedef void (*OI_DEVMGR_HARDWARE_ERROR_CB)(OI_UINT8 code, OI_UINT32 context);
typedef void (*OI_DEVMGR_VENDOR_EVENT_CB)(const OI_BYTE* event, OI_UINT16 length, OI_UINT32 context);
// The argument list differs per list; each caller gives the list's own type.
typedef void (*OI_DEVMGR_EVENT_CB)(void);

OI_STATUS OI_DEVMGR_RegisterRoleChangeCallback(OI_DEVMGR_ROLE_CHANGE_CB callback);
OI_STATUS OI_DEVMGR_EXTRA_Register_Connect_CB(const OI_DEVMGR_EXTRA_CALLBACKS* table);
// Takes the table back, so that its owner can register it again after it stopped; 120 when
// another table (or none) is registered.
OI_STATUS OI_DEVMGR_EXTRA_Unregister_Connect_CB(const OI_DEVMGR_EXTRA_CALLBACKS* table);
void OI_DEVMGR_SetModeChangeHook(OI_DEVMGR_MODE_CHANGE_HOOK hook);
OI_STATUS OI_DEVMGR_AddEventCallback(OI_DEVMGR_EVENT_CB callback, OI_DEVMGR_EVENT_LIST list,
                                     OI_UINT32 context);
OI_STATUS OI_DEVMGR_RegisterVendorEventCallback(OI_DEVMGR_VENDOR_EVENT_CB callback, OI_UINT32 context);
OI_STATUS OI_DEVMGR_RegisterHardwareErrorCallback(OI_DEVMGR_HARDWARE_ERROR_CB callback, OI_UINT32 context);
OI_STATUS OI_DEVMGR_RegisterModeChangeCallback(OI_DEVMGR_MODE_CHANGE_CB callback, OI_UINT32 context);

OI_STATUS OI_DEVMGR_GetAclHandleFromAddr(const BD_ADDR* addr, OI_HCI_CONNECTION** link);
// The peer address of an ACL link, or of a SCO link's ACL: 101 for a null out pointer, 1301
// when the record is neither.
OI_STATUS OI_DEVMGR_GetAclConnectionIds(const OI_HCI_CONNECTION* link, BD_ADDR* addr);
OI_STATUS OI_DEVMGR_GetLinkInfo(const BD_ADDR* addr, OI_DEVMGR_LINK_INFO* info);
// The ACL link's voice packet-type setting: 1 when its SCO links are held to EV3 packets.
// 101 for a null argument, 1301 without an ACL link to the address.
OI_STATUS OI_DEVMGR_GetLinkPolicy(const BD_ADDR* addr, OI_UINT8* packetType);
OI_STATUS OI_DEVMGR_GetLinkState(const BD_ADDR* addr, OI_UINT8* state);
OI_BOOL OI_DEVMGR_IsMaster(const BD_ADDR* addr);
OI_UINT32 OI_DEVMGR_GetRemoteClassOfDevice(const BD_ADDR* addr);
OI_STATUS OI_DEVMGR_SetRemoteDeviceClass(const BD_ADDR* addr, OI_UINT32 classOfDevice);
OI_STATUS OI_DEVMGR_GetLinkAddress(const OI_HCI_CONNECTION* link, OI_UINT8 addr[OI_BD_ADDR_BYTE_SIZE]);
OI_STATUS OI_DEVMGR_AcceptRoleSwitchSingleConnection(const BD_ADDR* addr, OI_UINT8 enabled);
OI_STATUS OI_DEVMGR_DisableRoleSwitchSingleConnection(const BD_ADDR* addr, OI_UINT8 flag);
OI_BOOL OI_DEVMGR_IsSlaveWithEv3Only(const OI_HCI_CONNECTION* link);

// Local controller facts as the HCI initialisation read them.
OI_BOOL OI_DEVMGR_LocalSupportsSecureConnections(void);
OI_BOOL OI_DEVMGR_LocalSupportsLeDataLengthExtension(void);
OI_BOOL OI_DEVMGR_LocalSupportsLe2MPhy(void);
OI_BOOL OI_DEVMGR_LocalSupportsLeChannelSelection2(void);
OI_BOOL OI_DEVMGR_LocalSupportsPauseEncryption(void);
OI_STATUS OI_DEVMGR_GetCachedLocalBdAddr(BD_ADDR* addr);
OI_UINT8 OI_DEVMGR_GetLocalLmpVersion(void);

OI_STATUS OI_DEVMGR_HardwareErrorIndication(OI_UINT8 code);
OI_STATUS OI_DEVMGR_VendorEventIndication(const OI_BYTE* event, OI_UINT16 length);
OI_STATUS OI_HCIEventHandler_MaxSlotsChange(OI_HCI_CONNECTION* link, OI_UINT8 slots);
OI_STATUS ConnectionPacketTypeChanged(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT16 packetTypes);
OI_STATUS OI_DEVMGR_Event0xFEIndication(const OI_BYTE* event, OI_UINT16 length);
OI_STATUS OI_DEVMGR_LoopbackEventIndication(const OI_BYTE* event, OI_UINT16 length);
OI_STATUS OI_DEVMGR_PageScanModeChangeIndication(const BD_ADDR* addr, OI_UINT8 mode);
OI_STATUS OI_DEVMGR_PageScanRepModeChangeIndication(const BD_ADDR* addr, OI_UINT8 mode);
OI_STATUS OI_DEVMGR_SniffSubratingIndication(OI_STATUS status, OI_HCI_CONNECTION* link,
                                             OI_UINT16 maxTxLatency, OI_UINT16 maxRxLatency,
                                             OI_UINT16 minRemoteTimeout, OI_UINT16 minLocalTimeout);
OI_STATUS OI_DEVMGR_RemoteHostFeaturesIndication(const BD_ADDR* addr, const OI_BYTE* features);
OI_STATUS OI_HCIEventHandler_LinkSupervisionTimeoutChanged(OI_HCI_CONNECTION* link, OI_UINT16 timeout);
OI_STATUS OI_HCIEventHandler_EnhancedFlushComplete(OI_HCI_CONNECTION* link);

// ---- ACL connection events -------------------------------------------------------------

OI_STATUS OI_HCIEventHandler_ConnectionRequested(const BD_ADDR* addr, OI_UINT32 classOfDevice,
                                                 OI_UINT8 linkType);
OI_STATUS OI_HCIEventHandler_ConnectionComplete(OI_STATUS status, OI_HCI_CONNECTION* link,
                                                const BD_ADDR* addr, OI_UINT8 linkType,
                                                OI_UINT8 encryptionMode);
OI_STATUS OI_HCIEventHandler_DisconnectionComplete(OI_STATUS status, OI_HCI_CONNECTION* link,
                                                   OI_STATUS reason);
OI_STATUS OI_HCIEventHandler_DataBufferOverflow(OI_UINT8 linkType);

// ---- Link modes, sniff and supervision time-out ----------------------------------------

OI_STATUS OI_DEVMGR_EnterSniff(const BD_ADDR* addr, OI_UINT16 maxInterval, OI_UINT16 minInterval,
                               OI_UINT16 attempt, OI_UINT16 timeout);
OI_STATUS OI_DEVMGR_SetAutoSniff(const BD_ADDR* addr, OI_UINT16 idleSeconds, OI_UINT16 maxInterval,
                                 OI_UINT16 minInterval, OI_UINT16 attempt, OI_UINT16 timeout);
OI_STATUS OI_DEVMGR_CancelAutoSniff(const BD_ADDR* addr);
OI_STATUS OI_DEVMGR_ExitSniffMode(const BD_ADDR* addr);
// policy NULL: kind 0 (keep active when applied).
OI_STATUS OI_DEVMGR_SetPowerSavingPolicy(const BD_ADDR* addr, const OI_HCI_POWER_POLICY* policy);
// Links waiting for idleness go to sniff now; TRUE when none needed it.
OI_BOOL OI_DEVMGR_SniffIdleLinksNow(void);
OI_STATUS OI_DEVMGR_SetLinkSupervisionTimeout(const BD_ADDR* addr, OI_UINT16 milliseconds);
OI_STATUS OI_DEVMGR_WriteLinkSupervisionTimeout(OI_HCI_CONNECTION* link, OI_UINT16 slots);
OI_STATUS OI_HCIEventHandler_ModeChange(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 mode,
                                        OI_UINT16 interval);

// ---- Role policy and link-policy enforcement -------------------------------------------

typedef void (*OI_DEVMGR_ROLE_SWITCH_CB)(OI_STATUS status, const BD_ADDR* addr, OI_UINT8 role);
typedef void (*OI_DEVMGR_ENFORCE_CB)(OI_STATUS status, const BD_ADDR* addr, OI_UINT32 context);

OI_STATUS OI_DEVMGR_EnforceLinkPolicy(OI_DEVMGR_ENFORCE_CB callback, const BD_ADDR* addr,
                                      OI_BOOL requireMaster, OI_UINT16 policyBits, OI_UINT32 context);
void OI_DEVMGR_SetMasterPreferred(OI_BOOL flag);
OI_STATUS OI_DEVMGR_SetRolePolicyExempt(const BD_ADDR* addr, OI_BOOL flag);
// The daemon's role-switch disable of a device: the role policy leaves the link alone.
OI_STATUS OI_DEVMGR_SetRoleSwitchDisabled(const BD_ADDR* addr, OI_BOOL flag);
void OI_DEVMGR_GentleMasterDispatch(OI_HCI_CONNECTION* link, OI_UINT8 reason);
void OI_DEVMGR_EncryptionChanged(OI_STATUS status, OI_HCI_CONNECTION* link, OI_BOOL on);
OI_STATUS OI_HCIEventHandler_RoleChange(OI_STATUS status, const BD_ADDR* addr, OI_UINT8 newRole);
OI_STATUS startRoleSwitch(OI_DEVMGR_ROLE_SWITCH_CB callback, OI_HCI_CONNECTION* link, OI_UINT8 wantedRole);
// The master-only step (reason 0 before paging, 1 after a disconnection, 2 vendor, 3 encryption).
void OI_DEVMGR_MakeLinksMasterOnly(OI_UINT8 reason);
OI_STATUS OI_DEVMGR_CheckLinkRole(OI_HCI_CONNECTION* link);

// ---- HCI event routing -------------------------------------------------------------------

// Installs the device manager's handlers in the HCI layer's routing table (done by Init).
void OI_DEVMGR_InstallEventHandlers(void);
