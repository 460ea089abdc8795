#pragma once

// The hands-free audio gateway: the audio-gateway role of the Hands-Free Profile over RFCOMM.
// It announces the service, runs one RFCOMM link per hands-free unit, sets up the service-level
// connection (SLC), answers the unit's AT commands from its own state or hands them to the
// application through one event callback, sends the application's responses and indicators
// through one queue per connection, and sets up and releases the SCO audio link with codec
// negotiation. Stack thread only; the application calls in under the stack lock and receives
// its events on the stack thread with the lock held.

#include <stdint.h>

#include "stack/hci/hci_connection.h"
#include "stack/profiles/at_parser.h"
#include "stack/profiles/sdp_db.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Configuration record of module 16.
typedef struct {
    OI_UINT8 preferredChannel;    // 8
    OI_UINT16 reserved;           // 100, not read
    OI_UINT16 lineBufferSize;     // 100; 0 means 100
    OI_UINT8 maxQueuedResponses;  // 32; 0 means 32
} OI_HANDSFREE_AG_CONFIG;
extern const OI_HANDSFREE_AG_CONFIG oi_default_config_HANDSFREE_AG;
void OI_HandsfreeAG_RegisterDefaultConfig(void);

typedef OI_UINT16 OI_HANDSFREE_AG_HANDLE;  // the connection's RFCOMM link handle

// Gateway feature bits.
enum : OI_UINT16 {
    OI_HFAG_FEATURE_THREE_WAY = 1u << 0,
    OI_HFAG_FEATURE_NREC = 1u << 1,
    OI_HFAG_FEATURE_VOICE_RECOGNITION = 1u << 2,
    OI_HFAG_FEATURE_INBAND_RING = 1u << 3,
    OI_HFAG_FEATURE_VOICE_TAG = 1u << 4,
    OI_HFAG_FEATURE_REJECT_CALL = 1u << 5,
    OI_HFAG_FEATURE_ENHANCED_STATUS = 1u << 6,
    OI_HFAG_FEATURE_ENHANCED_CONTROL = 1u << 7,
    OI_HFAG_FEATURE_EXTENDED_ERRORS = 1u << 8,
    OI_HFAG_FEATURE_CODEC_NEGOTIATION = 1u << 9,
    OI_HFAG_FEATURE_HF_INDICATORS = 1u << 10,
};
// Hands-free unit feature bits (its +BRSF).
enum : OI_UINT16 {
    OI_HF_FEATURE_THREE_WAY = 1u << 1,
    OI_HF_FEATURE_CLI = 1u << 2,
    OI_HF_FEATURE_REMOTE_VOLUME = 1u << 4,
    OI_HF_FEATURE_CODEC_NEGOTIATION = 1u << 7,
    OI_HF_FEATURE_HF_INDICATORS = 1u << 8,
    OI_HF_FEATURE_BOTH_MSBC = 1u << 14,
    OI_HF_FEATURE_BOTH_CODEC_128 = 1u << 15,
};
// Codec capability bits.
enum : OI_UINT8 { OI_HFAG_CODEC_CVSD = 0x01, OI_HFAG_CODEC_MSBC = 0x02, OI_HFAG_CODEC_128 = 0x80 };

enum : OI_UINT32 {
    OI_HFAG_EVENT_CONNECT_IND = 0,
    OI_HFAG_EVENT_CONNECT_COMPLETE = 1,
    OI_HFAG_EVENT_DISCONNECTED = 2,
    OI_HFAG_EVENT_AUDIO_REQUEST = 3,
    OI_HFAG_EVENT_CODEC_CONNECTION_REQUEST = 4,
    OI_HFAG_EVENT_AUDIO_CONNECTED = 5,
    OI_HFAG_EVENT_AUDIO_DISCONNECTED = 6,
    OI_HFAG_EVENT_DATA = 7,  // between the two layers only
    OI_HFAG_EVENT_ANSWER = 8,
    OI_HFAG_EVENT_HANG_UP = 9,
    OI_HFAG_EVENT_DIAL = 10,
    OI_HFAG_EVENT_DIAL_MEMORY = 11,
    OI_HFAG_EVENT_REDIAL = 12,
    OI_HFAG_EVENT_VOICE_RECOGNITION = 13,
    OI_HFAG_EVENT_VOICE_TAG = 14,
    OI_HFAG_EVENT_CALL_HOLD = 15,
    OI_HFAG_EVENT_NREC_OFF = 16,
    OI_HFAG_EVENT_MIC_GAIN = 17,
    OI_HFAG_EVENT_SPEAKER_GAIN = 18,
    OI_HFAG_EVENT_DTMF = 19,
    OI_HFAG_EVENT_CALL_WAITING = 20,
    OI_HFAG_EVENT_RESPONSE_FAILED = 21,
    OI_HFAG_EVENT_LIST_CALLS = 22,
    OI_HFAG_EVENT_OPERATOR_QUERY = 23,
    OI_HFAG_EVENT_SUBSCRIBER_NUMBER = 24,
    OI_HFAG_EVENT_RESPONSE_HOLD_QUERY = 25,
    OI_HFAG_EVENT_RESPONSE_HOLD = 26,
    OI_HFAG_EVENT_CODEC_CONFIRMED = 27,
    OI_HFAG_EVENT_CODECS_CHANGED = 28,
    OI_HFAG_EVENT_HF_INDICATOR = 29,
};

// One event; valid only during the callback. The argument words are wide enough for the
// gateway's pointers (addresses, texts), which stay the gateway's.
typedef uintptr_t OI_HANDSFREE_AG_ARG;
typedef struct {
    OI_UINT32 event;
    OI_HANDSFREE_AG_HANDLE handle;
    OI_HANDSFREE_AG_ARG a1;
    OI_HANDSFREE_AG_ARG a2;
    OI_HANDSFREE_AG_ARG a3;
} OI_HANDSFREE_AG_EVENT;

typedef void (*OI_HandsfreeAG_EventCallback)(const OI_HANDSFREE_AG_EVENT* event);
typedef void (*OI_HandsfreeAG_VendorCallback)(OI_HANDSFREE_AG_HANDLE handle, OI_AT_COMMAND* command);

// Response types (the second argument of OI_HandsfreeAG_SendResponse, reported in event 21).
enum : OI_UINT32 {
    OI_HFAG_RESPONSE_RESULT = 2,
    OI_HFAG_RESPONSE_CHLD = 3,
    OI_HFAG_RESPONSE_CIND = 4,
    OI_HFAG_RESPONSE_BRSF = 5,
    OI_HFAG_RESPONSE_VGS = 8,
    OI_HFAG_RESPONSE_CIEV_SERVICE = 9,
    OI_HFAG_RESPONSE_CIEV_CALL = 10,
    OI_HFAG_RESPONSE_CIEV_CALLSETUP = 11,
    OI_HFAG_RESPONSE_CIEV_BATTCHG = 12,
    OI_HFAG_RESPONSE_CIEV_SIGNAL = 13,
    OI_HFAG_RESPONSE_CIEV_ROAM = 14,
    OI_HFAG_RESPONSE_CIEV_CALLHELD = 15,
    OI_HFAG_RESPONSE_RING = 16,
    OI_HFAG_RESPONSE_BINP = 17,
    OI_HFAG_RESPONSE_CCWA = 18,
    OI_HFAG_RESPONSE_BVRA = 19,
    OI_HFAG_RESPONSE_CNUM = 22,
    OI_HFAG_RESPONSE_CLCC = 23,
    OI_HFAG_RESPONSE_COPS = 24,
    OI_HFAG_RESPONSE_OTHER = 25,
    OI_HFAG_RESPONSE_BCS = 26,
    OI_HFAG_RESPONSE_BIND = 27,
};

// ---- Registration and connections ----
OI_STATUS OI_HandsfreeAG_Register(const OI_SDP_ATTRIBUTE* attributes, OI_UINT16 numAttributes,
                                  OI_UINT32* recordHandle, OI_UINT16 features, OI_UINT8 codecs,
                                  OI_HandsfreeAG_EventCallback callback, OI_BOOL autoOk);
OI_STATUS OI_HandsfreeAG_Deregister(void);
OI_STATUS OI_HandsfreeAG_SetSupportedFeatures(OI_UINT16 features);
OI_STATUS OI_HandsfreeAG_SetCallHoldFeatures(OI_UINT8 bits);
OI_STATUS OI_HandsfreeAG_RegisterVendorCallback(OI_HandsfreeAG_VendorCallback callback, OI_BOOL vendorMode);
OI_STATUS OI_HandsfreeAG_Connect(const BD_ADDR* addr, OI_UINT8 channel);
OI_STATUS OI_HandsfreeAG_ConnectResponse(OI_HANDSFREE_AG_HANDLE handle, OI_BOOL accept);
OI_STATUS OI_HandsfreeAG_Disconnect(OI_HANDSFREE_AG_HANDLE handle);
const BD_ADDR* OI_HandsfreeAG_GetRemoteAddress(OI_HANDSFREE_AG_HANDLE handle);

// ---- Responses ----
// The text stays the caller's unless freeAfter is set (then it is an OI_Malloc allocation the
// gateway frees after the write, or at once on a failure).
OI_STATUS OI_HandsfreeAG_SendResponse(OI_HANDSFREE_AG_HANDLE handle, OI_UINT32 type, const OI_CHAR* text,
                                      OI_UINT16 length, OI_BOOL freeAfter);
OI_STATUS OI_HandsfreeAG_SendExtendedError(OI_HANDSFREE_AG_HANDLE handle, OI_STATUS code,
                                           OI_UINT16 extendedCode);
OI_STATUS OI_HandsfreeAG_SendResult(OI_HANDSFREE_AG_HANDLE handle, OI_STATUS code);
OI_STATUS OI_HandsfreeAG_SendCustomResponse(OI_HANDSFREE_AG_HANDLE handle, const OI_CHAR* text,
                                            OI_UINT16 length);

// ---- Indicators and call state ----
OI_STATUS OI_HandsfreeAG_SetServiceIndicator(OI_HANDSFREE_AG_HANDLE handle, OI_UINT8 value);
OI_STATUS OI_HandsfreeAG_SetCallIndicator(OI_HANDSFREE_AG_HANDLE handle, OI_UINT8 value);
OI_STATUS OI_HandsfreeAG_SetCallSetupIndicator(OI_HANDSFREE_AG_HANDLE handle, OI_UINT8 value);
OI_STATUS OI_HandsfreeAG_SetCallHeldIndicator(OI_HANDSFREE_AG_HANDLE handle, OI_UINT8 value);
OI_STATUS OI_HandsfreeAG_SetBatteryIndicator(OI_HANDSFREE_AG_HANDLE handle, OI_UINT8 value);
OI_STATUS OI_HandsfreeAG_SetSignalIndicator(OI_HANDSFREE_AG_HANDLE handle, OI_UINT8 value);
OI_STATUS OI_HandsfreeAG_SetRoamIndicator(OI_HANDSFREE_AG_HANDLE handle, OI_UINT8 value);
OI_STATUS OI_HandsfreeAG_SetCallState(OI_BOOL call, OI_UINT8 callSetup, OI_UINT8 callHeld);
OI_STATUS OI_HandsfreeAG_GetCallState(OI_BOOL* call, OI_UINT8* callSetup, OI_UINT8* callHeld);
OI_STATUS OI_HandsfreeAG_SetIndicatorValues(OI_UINT8 service, OI_UINT8 roam, OI_UINT8 signal,
                                            OI_UINT8 battchg);

// ---- Unsolicited results and answers ----
OI_STATUS OI_HandsfreeAG_SendRingWithName(OI_HANDSFREE_AG_HANDLE handle, const OI_CHAR* number,
                                          OI_UINT8 numberType, const OI_CHAR* name, OI_BOOL force);
OI_STATUS OI_HandsfreeAG_SendCallWaitingWithName(OI_HANDSFREE_AG_HANDLE handle, const OI_CHAR* number,
                                                 OI_UINT8 numberType, const OI_CHAR* name);
OI_STATUS OI_HandsfreeAG_SetVoiceRecognition(OI_HANDSFREE_AG_HANDLE handle, OI_BOOL on);
OI_STATUS OI_HandsfreeAG_SetSpeakerVolume(OI_HANDSFREE_AG_HANDLE handle, OI_UINT8 gain);
OI_STATUS OI_HandsfreeAG_SendInput(OI_HANDSFREE_AG_HANDLE handle, const OI_CHAR* text);
OI_STATUS OI_HandsfreeAG_SendSubscriberNumber(OI_HANDSFREE_AG_HANDLE handle, const OI_CHAR* number,
                                              OI_UINT8 numberType, OI_UINT8 service);
OI_STATUS OI_HandsfreeAG_SendCurrentCall(OI_HANDSFREE_AG_HANDLE handle, OI_UINT8 index, OI_BOOL incoming,
                                         OI_UINT8 status, OI_UINT8 mode, OI_BOOL multiparty,
                                         const OI_CHAR* number, OI_UINT8 numberType, const OI_CHAR* name);
OI_STATUS OI_HandsfreeAG_SendOperatorName(OI_HANDSFREE_AG_HANDLE handle, OI_UINT8 mode, const OI_CHAR* name);

// ---- Audio ----
OI_STATUS OI_HandsfreeAG_ConnectAudio(OI_HANDSFREE_AG_HANDLE handle);
OI_STATUS OI_HandsfreeAG_DisconnectAudio(OI_HANDSFREE_AG_HANDLE handle);
OI_STATUS OI_HandsfreeAG_RespondToAudioRequest(OI_HANDSFREE_AG_HANDLE handle, OI_BOOL accept);
OI_STATUS OI_HandsfreeAG_SendCodecSelection(OI_HANDSFREE_AG_HANDLE handle, OI_UINT8 codec);
// The unit's feature word (0 for an unknown handle; 408 before registration).
OI_UINT32 OI_HandsfreeAG_GetRemoteFeatures(OI_HANDSFREE_AG_HANDLE handle);

// The connection whose audio link this is, or whose peer the SCO record names; 0 for none.
OI_HANDSFREE_AG_HANDLE OI_HandsfreeAG_GetHandleFromScoLink(const OI_HCI_CONNECTION* sco);
OI_HANDSFREE_AG_HANDLE OI_HandsfreeAG_GetHandleFromAddr(const OI_HCI_CONNECTION* sco);

// Returns the gateway to its load-time state (OI_Stack_ResetAll): records are forgotten, not freed.
void OI_HandsfreeAG_ResetAll(void);
