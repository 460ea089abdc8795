#pragma once

// AVDTP (Bluetooth AVDTP 1.3): the signalling channel to each peer on PSM 25 with its
// transaction labels, one outstanding command per channel and the command timer, the local
// stream endpoints and their service capabilities, the streams and every signalling procedure
// in both roles, and the media channel of each stream. One profile registers a callback table
// and drives everything through the operations below. Stack thread, under the stack lock;
// every callback runs there with the lock held.

#include "stack/hci/hci_connection.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define OI_AVDTP_PSM 0x0019

// The configuration record of module 3.
typedef struct {
    OI_UINT8 maxEndpoints;
    OI_UINT8 maxStreams;
    OI_UINT8 maxSignalling;
    OI_UINT16 commandTimeout;  // ticks of 100 ms; 0 means 20
} OI_AVDTP_CONFIG;
extern const OI_AVDTP_CONFIG oi_default_config_AVDTP;
// Registers the default record of module 3 with the configuration table (before it is
// initialised at stack start).
void OI_AVDTP_RegisterDefaultConfig(void);

typedef OI_UINT16 OI_AVDTP_STREAM_HANDLE;  // stream index + 1; 0 = none

// Service categories.
inline constexpr OI_UINT8 OI_AVDTP_CAT_MEDIA_TRANSPORT = 1;
inline constexpr OI_UINT8 OI_AVDTP_CAT_REPORTING = 2;
inline constexpr OI_UINT8 OI_AVDTP_CAT_RECOVERY = 3;
inline constexpr OI_UINT8 OI_AVDTP_CAT_CONTENT_PROTECTION = 4;
inline constexpr OI_UINT8 OI_AVDTP_CAT_HEADER_COMPRESSION = 5;
inline constexpr OI_UINT8 OI_AVDTP_CAT_MULTIPLEXING = 6;
inline constexpr OI_UINT8 OI_AVDTP_CAT_MEDIA_CODEC = 7;
inline constexpr OI_UINT8 OI_AVDTP_CAT_DELAY_REPORTING = 8;

// Error codes carried in rejects and handed to confirmations.
inline constexpr OI_UINT8 OI_AVDTP_ERR_BAD_HEADER_FORMAT = 0x01;
inline constexpr OI_UINT8 OI_AVDTP_ERR_BAD_LENGTH = 0x11;
inline constexpr OI_UINT8 OI_AVDTP_ERR_BAD_ACP_SEID = 0x12;
inline constexpr OI_UINT8 OI_AVDTP_ERR_SEP_IN_USE = 0x13;
inline constexpr OI_UINT8 OI_AVDTP_ERR_SEP_NOT_IN_USE = 0x14;
inline constexpr OI_UINT8 OI_AVDTP_ERR_BAD_PAYLOAD_FORMAT = 0x18;
inline constexpr OI_UINT8 OI_AVDTP_ERR_NOT_SUPPORTED_COMMAND = 0x19;
inline constexpr OI_UINT8 OI_AVDTP_ERR_BAD_MEDIA_TRANSPORT_FORMAT = 0x23;
inline constexpr OI_UINT8 OI_AVDTP_ERR_BAD_STATE = 0x31;
inline constexpr OI_UINT8 OI_AVDTP_ERR_NO_SIGNALLING = 0x80;
inline constexpr OI_UINT8 OI_AVDTP_ERR_OUT_OF_RESOURCES = 0x81;
inline constexpr OI_UINT8 OI_AVDTP_ERR_TIMEOUT = 0xFF;

// One service capability. Arrays that AVDTP builds own their data; a registered array and its
// data stay the caller's.
typedef struct {
    OI_UINT8 serviceCategory;
    OI_UINT8 param1;
    OI_UINT8 param2;
    OI_UINT8 length;
    const OI_BYTE* data;
} OI_AVDTP_CAPABILITY;

typedef struct {
    OI_UINT8 mediaType;  // upper nibble: 0x00 audio, 0x10 video, 0x20 multimedia
    OI_UINT8 tsep;       // 0 source, 1 sink
    OI_UINT8 seid;
    OI_UINT8 inUse;
} OI_AVDTP_SEP_INFO;

// One media packet; every part is referenced, none copied.
typedef struct {
    OI_BYTE mediaHeader[12];  // the RTP header as the profile built it
    OI_UINT8 payloadHeader;   // 0 = none
    const OI_BYTE* extra;
    OI_UINT32 extraLength;  // 0 = none
    OI_UINT16 payloadLength;
    const OI_BYTE* payload;
} OI_AVDTP_MEDIA_PACKET;

// The profile's table (27 slots, in this order). Slots 14-19, 24, 25 and 26 may be empty.
typedef struct {
    void (*connectInd)(const BD_ADDR* addr);
    void (*connectCfm)(const BD_ADDR* addr, OI_STATUS status);
    void (*disconnectInd)(const BD_ADDR* addr, OI_STATUS reason);
    void (*discoverCfm)(OI_UINT8 label, const BD_ADDR* addr, const OI_AVDTP_SEP_INFO* seps, OI_UINT8 count,
                        OI_UINT8 error);
    void (*getCapsCfm)(OI_UINT8 label, const BD_ADDR* addr, OI_UINT8 seid, const OI_AVDTP_CAPABILITY* caps,
                       OI_UINT8 count, OI_UINT8 result);
    void (*setConfigInd)(OI_UINT8 label, const BD_ADDR* addr, OI_UINT8 localSeid, OI_UINT8 remoteSeid,
                         OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count);
    void (*setConfigCfm)(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 category, OI_UINT8 error);
    void (*getConfigCfm)(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY* caps,
                         OI_UINT8 count, OI_UINT8 result);
    void (*openCfm)(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT16 payloadMtu, OI_UINT8 result);
    void (*openInd)(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle);
    void (*closeInd)(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle);
    void (*closeCfm)(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 result);
    void (*startInd)(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count);
    void (*startCfm)(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count,
                     OI_AVDTP_STREAM_HANDLE failed, OI_UINT8 result);
    void (*suspendInd)(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count);
    void (*suspendCfm)(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count,
                       OI_AVDTP_STREAM_HANDLE failed, OI_UINT8 result);
    void (*reconfigureInd)(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY* caps,
                           OI_UINT8 count);
    void (*reconfigureCfm)(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 category, OI_UINT8 error);
    void (*securityInd)(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_BYTE* data, OI_UINT16 length);
    void (*securityCfm)(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_BYTE* data, OI_UINT16 length,
                        OI_UINT8 error);
    void (*abortInd)(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle);
    void (*abortCfm)(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 result);
    void (*mediaDataInd)(OI_AVDTP_STREAM_HANDLE handle, OI_UINT16 sequence, OI_UINT32 timestamp,
                         const OI_BYTE* payload, OI_UINT16 length, OI_UINT8 payloadType, OI_UINT8 marker,
                         OI_BOOL error);
    void (*mediaTrace)(void);  // never called by AVDTP
    void (*getAllCapsCfm)(OI_UINT8 label, const BD_ADDR* addr, OI_UINT8 seid, const OI_AVDTP_CAPABILITY* caps,
                          OI_UINT8 count, OI_UINT8 result);
    void (*delayReportInd)(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, OI_UINT16 delay);
    void (*mediaFlushInd)(const BD_ADDR* addr, OI_HCI_CONNECTION* link);
} OI_AVDTP_CALLBACKS;

// ---- Module and signalling channels ------------------------------------------------------

OI_STATUS OI_AVDTP_Register(const OI_AVDTP_CALLBACKS* callbacks, OI_UINT8 autoRespond,
                            const OI_L2CAP_CONNECT_PARAMS* signallingParams, const OI_L2CAP_CONNECT_PARAMS* mediaParams);
OI_STATUS OI_AVDTP_Deregister(void);
OI_STATUS OI_AVDTP_Connect(const BD_ADDR* addr);
OI_STATUS OI_AVDTP_ConnectResponse(const BD_ADDR* addr, OI_BOOL accept);
OI_STATUS OI_AVDTP_Disconnect(const BD_ADDR* addr);

// ---- Endpoints -----------------------------------------------------------------------------

// The capability array stays the caller's and must outlive the endpoint.
OI_STATUS OI_AVDTP_RegisterEndpoint(OI_UINT8 mediaType, OI_UINT8 tsep, const OI_AVDTP_CAPABILITY* caps,
                                    OI_UINT8 count, OI_UINT8 maxStreams, OI_UINT8* seid);
// 141 while streams still use the endpoint.
OI_STATUS OI_AVDTP_DeregisterEndpoint(OI_UINT8 seid);

// ---- Procedures as initiator ---------------------------------------------------------------

OI_STATUS OI_AVDTP_Discover(const BD_ADDR* addr, OI_UINT8* label);
OI_STATUS OI_AVDTP_GetCapabilities(const BD_ADDR* addr, OI_UINT8 remoteSeid, OI_UINT8* label);
OI_STATUS OI_AVDTP_GetAllCapabilities(const BD_ADDR* addr, OI_UINT8 remoteSeid, OI_UINT8* label);
OI_STATUS OI_AVDTP_SetConfiguration(const BD_ADDR* addr, OI_UINT8 remoteSeid, OI_UINT8 localSeid,
                                    const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count, OI_UINT8* label,
                                    OI_AVDTP_STREAM_HANDLE* handle);
OI_STATUS OI_AVDTP_Reconfigure(OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count,
                               OI_UINT8* label);
OI_STATUS OI_AVDTP_Open(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8* label);
OI_STATUS OI_AVDTP_Start(const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count, OI_UINT8* label);
OI_STATUS OI_AVDTP_Close(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8* label);
OI_STATUS OI_AVDTP_Suspend(const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count, OI_UINT8* label);
OI_STATUS OI_AVDTP_Abort(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8* label);
OI_STATUS OI_AVDTP_DelayReport(OI_AVDTP_STREAM_HANDLE handle, OI_UINT16 delay, OI_UINT8* label);

// ---- Responses as acceptor -----------------------------------------------------------------

OI_STATUS OI_AVDTP_SetConfigurationResponse(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, OI_UINT8 category,
                                            OI_UINT8 error);
OI_STATUS OI_AVDTP_OpenResponse(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 error);
OI_STATUS OI_AVDTP_StartResponse(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count,
                                 OI_AVDTP_STREAM_HANDLE failed, OI_UINT8 error);
OI_STATUS OI_AVDTP_CloseResponse(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 error);
OI_STATUS OI_AVDTP_SuspendResponse(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count,
                                   OI_AVDTP_STREAM_HANDLE failed, OI_UINT8 error);
OI_STATUS OI_AVDTP_AbortResponse(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle);
OI_STATUS OI_AVDTP_ReconfigureResponse(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, OI_UINT8 category,
                                       OI_UINT8 error);
OI_STATUS OI_AVDTP_SecurityControlResponse(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, const OI_BYTE* data,
                                           OI_UINT16 length, OI_UINT8 error);
OI_STATUS OI_AVDTP_DelayReportResponse(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, OI_BOOL accept,
                                       OI_UINT8 error);

// ---- Media -----------------------------------------------------------------------------------

// 408 unless the stream is streaming; 410 while the stream's previous packet is still with
// L2CAP. A handle outside the stream table is ignored (0).
OI_STATUS OI_AVDTP_SendMediaPacket(OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_MEDIA_PACKET* packet);
void OI_AVDTP_FlushMediaQueue(OI_AVDTP_STREAM_HANDLE handle);
OI_STATUS OI_AVDTP_DropOldestMediaPacket(OI_AVDTP_STREAM_HANDLE handle);
OI_BOOL OI_AVDTP_RemoteSupportsEdr(const BD_ADDR* addr);

// Forgets the module's state without freeing it (OI_Stack_ResetAll, after the zone may be gone).
void OI_AVDTP_ResetAll(void);
