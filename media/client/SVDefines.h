/*
 * Fixes the numbers and strings that the daemon and its clients exchange, and declares the few
 * functions of SVDefines.cpp that classify or describe them. A message is chosen by a 64-bit id,
 * made of a receiving group and a handler in the low byte; its contents are found by string keys,
 * and failures are reported as SVErrorCode numbers. Both sides must agree on a value, so changing
 * one means changing the programs that send it and those that read it. There is no state here and
 * no order of calls.
 */
#pragma once

#include <cstdint>
#include <string>

// Names shared by sonivod and its clients: the message service, message ids, message keys,
// notification names, user-info keys and the media-remote error numbers.

inline constexpr const char* kSVSonivoServiceName = "com.zelko.sonivod.tavel";

// ---- message keys --------------------------------------------------------------------
inline constexpr const char* kSVTavelMessageIDKey = "SVTAVEL_MESSAGE_ID_KEY";
inline constexpr const char* kSVTavelErrorCodeKey = "SVTAVEL_ERROR_CODE_KEY";
// The diagnostic report's text in the reply to 0xf12.
inline constexpr const char* kSVTavelDiagnosticKey = "SVTAVEL_DIAGNOSTIC_KEY";
// Holds an archived error object in the domain kSVSonivoErrorDomain, not a bare number, so a
// reader has to unarchive it before it can look at the code.
inline constexpr const char* kSVTavelClientErrorDataKey = "SVTAVEL_CLIENT_ERROR_DATA_KEY";
inline constexpr const char* kSVTavelNotificationNameKey = "SVTAVEL_NOTIFICATION_NAME_KEY";
inline constexpr const char* kSVTavelNotificationUserInfoDataKey = "SVTAVEL_NOTIFICATION_USERINFO_DATA_KEY";
// The string lacks the _KEY ending that the constant's name suggests. Others do too, among them
// the transaction keys and kSVTavelTimestampKey, so take a key's text from its constant and do not
// rebuild it from the name.
inline constexpr const char* kSVTavelNotificationDelayKey = "SVTAVEL_NOTIFICATION_DELAY";
inline constexpr const char* kSVTavelCommandKey = "SVTAVEL_COMMAND_KEY";
inline constexpr const char* kSVTavelCommandOptionsKey = "SVTAVEL_COMMAND_OPTIONS_KEY";
inline constexpr const char* kSVTavelCommandStatusesDataKey = "SVTAVEL_COMMAND_STATUSES_DATA_KEY";
inline constexpr const char* kSVTavelSourceIDKey = "SVTAVEL_SOURCE_ID_KEY";
inline constexpr const char* kSVTavelBundleIDKey = "SVTAVEL_BUNDLE_ID_KEY";
inline constexpr const char* kSVTavelAppInstalledKey = "SVTAVEL_APP_INSTALLED_KEY";
inline constexpr const char* kSVTavelApplicationActivityDataKey = "SVTAVEL_APPLICATION_ACTIVITY_DATA_KEY";
inline constexpr const char* kSVTavelVolumeValueKey = "SVTAVEL_VOLUME_VALUE_KEY";
inline constexpr const char* kSVTavelVolumeOptionsKey = "SVTAVEL_VOLUME_OPTIONS_KEY";
// This string begins with the whole of the next key's string, and
// kSVTavelPairedExternalDevicesDataKey further down begins with it as well. Lookups have to
// compare the complete string; a prefix match would mix up the three.
inline constexpr const char* kSVTavelPairedExternalDeviceIDKey = "SVTAVEL_PAIRED_EXTERNAL_DEVICE_ID";
inline constexpr const char* kSVTavelPairedExternalDeviceKey = "SVTAVEL_PAIRED_EXTERNAL_DEVICE";
inline constexpr const char* kSVTavelPlayerPathDataKey = "SVTAVEL_PLAYER_PATH_DATA_KEY";
inline constexpr const char* kSVTavelTransactionNameKey = "SVTAVEL_TRANSACTION_NAME";
inline constexpr const char* kSVTavelTransactionDataKey = "SVTAVEL_TRANSACTION_DATA";
// Begins with the whole string of kSVTavelTransactionDataKey, so here too only a full comparison
// tells the two entries apart.
inline constexpr const char* kSVTavelTransactionDataRequestedSizeKey =
    "SVTAVEL_TRANSACTION_DATA_REQUESTED_SIZE";
inline constexpr const char* kSVTavelTransactionEndedKey = "SVTAVEL_TRANSACTION_ENDED";
// Now-playing message keys.
inline constexpr const char* kSVTavelNowPlayingAppOverrideEnabledKey =
    "SVTAVEL_NOWPLAYING_APP_OVERRIDE_ENABLED_KEY";
inline constexpr const char* kSVTavelNowPlayingAppEnabledKey = "SVTAVEL_NOWPLAYING_APP_ENABLED_KEY";
inline constexpr const char* kSVTavelNowPlayingDisplayIDKey = "SVTAVEL_NOWPLAYING_DISPLAYID_KEY";
inline constexpr const char* kSVTavelNowPlayingDisplayNameKey = "SVTAVEL_NOWPLAYING_DISPLAYNAME_KEY";
inline constexpr const char* kSVTavelTimestampKey = "SVTAVEL_TIMESTAMP";
inline constexpr const char* kSVTavelPlaybackStateKey = "SVTAVEL_PLAYBACK_STATE_KEY";
inline constexpr const char* kSVTavelNowPlayingClientVisibilityKey =
    "SVTAVEL_NOWPLAYING_CLIENT_VISIBILITY_KEY";
inline constexpr const char* kSVTavelColorDataKey = "SVTAVEL_COLOR_DATA_KEY";
inline constexpr const char* kSVTavelHardwareRemoteBehaviorKey = "SVTAVEL_HARDWARE_REMOTE_BEHAVIOR_KEY";
inline constexpr const char* kSVTavelTriggerInvalidationKey = "SVTAVEL_TRIGGER_INVALIDATION";
inline constexpr const char* kSVTavelAppIsPlayingKey = "SVTAVEL_APP_IS_PLAYING_KEY";
inline constexpr const char* kSVTavelNowPlayingClientArrayDataKey =
    "SVTAVEL_NOWPLAYING_CLIENT_ARRAY_DATA_KEY";
inline constexpr const char* kSVTavelNowPlayingPlayerArrayDataKey =
    "SVTAVEL_NOWPLAYING_PLAYER_ARRAY_DATA_KEY";
inline constexpr const char* kSVTavelOriginDataKey = "SVTAVEL_ORIGIN_DATA_KEY";
inline constexpr const char* kSVTavelOriginsDataKey = "SVTAVEL_ORIGINS_DATA_KEY";
inline constexpr const char* kSVTavelNowPlayingClientDataKey = "SVTAVEL_NOWPLAYING_CLIENT_DATA_KEY";
inline constexpr const char* kSVTavelNowPlayingPlayerDataKey = "SVTAVEL_NOWPLAYING_PLAYER_DATA_KEY";
inline constexpr const char* kSVTavelPlaybackQueueDataKey = "SVTAVEL_PLAYBACK_QUEUE_DATA_KEY";
// A lyrics event (the protocol's LyricsEvent encoding).
inline constexpr const char* kSVTavelLyricsEventDataKey = "SVTAVEL_LYRICS_EVENT_DATA_KEY";
// Content items as a playback queue of them.
inline constexpr const char* kSVTavelContentItemsDataKey = "SVTAVEL_CONTENT_ITEMS_DATA_KEY";
inline constexpr const char* kSVTavelPlaybackQueueCapabilitiesKey = "SVTAVEL_PLAYBACK_QUEUE_CAPABILITIES_KEY";

// Routing message keys.
inline constexpr const char* kSVTavelRouteDiscoveryModeKey = "SVTAVEL_ROUTE_DISCOVERY_MODE_KEY";
inline constexpr const char* kSVTavelRouteCategoryKey = "SVTAVEL_ROUTE_CATEGORY_KEY";
inline constexpr const char* kSVTavelRoutesDataKey = "SVTAVEL_ROUTES_DATA_KEY";
inline constexpr const char* kSVTavelRouteDescriptionDataKey = "SVTAVEL_ROUTE_DESCRIPTION_DATA_KEY";
inline constexpr const char* kSVTavelRouteUIDKey = "SVTAVEL_ROUTE_UID_KEY";
inline constexpr const char* kSVTavelRoutePasswordKey = "SVTAVEL_ROUTE_PASSWORD_KEY";
inline constexpr const char* kSVTavelRouteOptionsKey = "SVTAVEL_ROUTE_OPTIONS_KEY";
inline constexpr const char* kSVTavelRouteVolumeControlCapabilitiesKey =
    "SVTAVEL_ROUTE_VOLUME_CONTROL_CAPABILITIES_KEY";
inline constexpr const char* kSVTavelRouteExternalScreenTypeKey = "SVTAVEL_ROUTE_EXTERNAL_SCREEN_TYPE_KEY";
inline constexpr const char* kSVTavelRouteNameKey = "SVTAVEL_ROUTE_NAME_KEY";
inline constexpr const char* kSVTavelPairingIdentityStringKey = "SVTAVEL_PAIRING_IDENTITY_STRING_KEY";
inline constexpr const char* kSVTavelOutputDeviceUIDArrayDataKey = "SVTAVEL_OUTPUT_DEVICE_UID_ARRAY_DATA_KEY";
// One letter longer than the string of kSVTavelRouteUIDKey, just as kSVTavelOriginsDataKey differs
// from kSVTavelOriginDataKey. The singular and the plural are separate entries, and a value stored
// under one is not found under the other.
inline constexpr const char* kSVTavelRouteUIDsKey = "SVTAVEL_ROUTE_UIDS_KEY";
inline constexpr const char* kSVTavelCustomTavelEndpointKey = "SVTAVEL_CUSTOM_TAVEL_ENDPOINT_KEY";
inline constexpr const char* kSVTavelRouteOperationKey = "SVTAVEL_ROUTE_OPERATION";
// The string shortens Security to SEC, so searching a message dump for the wording of the constant
// does not find this entry.
inline constexpr const char* kSVTavelVireloSecuritySettingsDataKey = "SVTAVEL_VIRELO_SEC_SETTINGS_DATA_KEY";

// Virtual voice-input message keys.
inline constexpr const char* kSVTavelVoiceInputDescriptorDataKey = "SVTAVEL_VOICE_INPUT_DESCRIPTOR_DATA_KEY";
// Also goes with the audio of a voice-data message, so that the receiver can tell which device the
// sound under kSVTavelVoiceDataKey belongs to.
inline constexpr const char* kSVTavelVoiceInputDeviceIDKey = "SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY";
inline constexpr const char* kSVTavelVoiceRecordingStateKey = "SVTAVEL_VOICE_RECORDING_STATE";
inline constexpr const char* kSVTavelVoiceRecordingEndpointAvailableKey =
    "SVTAVEL_VOICE_RECORDING_ENDPOINT_AVAILABLE_KEY";
inline constexpr const char* kSVTavelVoiceInputDevicesDataKey = "SVTAVEL_VOICE_INPUT_DEVICES_DATA_KEY";
// The audio of a voice-data message (with the device's identifier); the daemon relays it unread.
inline constexpr const char* kSVTavelVoiceDataKey = "SVTAVEL_VOICE_DATA_KEY";
// The audio's host time (unsigned 64 bits) and gain (double), relayed with it.
inline constexpr const char* kSVTavelVoiceDataTimeKey = "SVTAVEL_VOICE_DATA_TIME_KEY";
inline constexpr const char* kSVTavelVoiceDataGainKey = "SVTAVEL_VOICE_DATA_GAIN_KEY";

// Browsable-content message keys.
inline constexpr const char* kSVTavelIndexPathDataKey = "SVTAVEL_INDEXPATH_DATA_KEY";
// A mask is tested with & and not with ==. The interface constant below is the single bit 0x20
// (bit 5), so a mask of 0x21 contains it without being equal to it.
inline constexpr const char* kSVTavelContentAPIMaskKey = "SVTAVEL_CONTENT_API_MASK_KEY";
inline constexpr const char* kSVTavelBundleIDArrayDataKey = "SVTAVEL_BUNDLE_ID_ARRAY_DATA_KEY";
// The browsable-content interface that lets playback-queue initialization reach an app.
inline constexpr uint32_t kSVBrowsableContentAPIPlaybackQueueInitialization = 0x20;

// ---- message ids ---------------------------------------------------------------------
// The id with its low byte cleared names the receiving group, the low byte the handler.
enum SVTavelMessageGroup : uint64_t {
    // A group value must have a zero low byte, which leaves room for handlers 0x01 to 0xff. For
    // example, 0xf0c (kSVTavelTransactionMessage) is group 0xf00 with handler 0x0c.
    kSVTavelServerGroup = 0xf00,
    // SVTavelMessageTakesNoReply judges this group by range and not by table: outside 0xf001 to
    // 0xf026, and at 0xf023, no reply is expected. A handler added past 0xf026 needs that range
    // widened.
    kSVTavelNowPlayingGroup = 0xf000,
    kSVTavelRoutingGroup = 0xf0000,
    // Has no entry in the table of SVDefines.cpp, so SVTavelMessageTakesNoReply gives false for
    // each id of this group, including ids without a handler.
    kSVTavelRemoteControlGroup = 0xf00000,
    kSVTavelBrowsableContentGroup = 0xf000000,
    // Bit 31 is set, so ids of this group must not pass through a signed 32-bit variable:
    // 0xf0000001 would become negative there and widen to 0xfffffffff0000001, which names a
    // different id.
    kSVTavelExternalDeviceGroup = 0xf0000000,
    // Needs 44 bits. Cut to 32 bits, 0xf0000000001 becomes 1 and loses its group, so ids have to
    // stay uint64_t all the way from sender to handler.
    kSVTavelVirtualAudioInputGroup = 0xf0000000000,
};

enum SVTavelServerMessage : uint64_t {
    kSVTavelSelectSourceMessage = 0xf01,
    // One of the ids that SVTavelMessageTakesNoReply lists by hand, since the server group is not
    // in its table. Send it without waiting; kSVTavelPingMessage is not on that list.
    kSVTavelKeepAliveMessage = 0xf02,
    kSVTavelPostNotificationMessage = 0xf03,
    kSVTavelBeginApplicationActivityMessage = 0xf04,
    kSVTavelGetCurrentApplicationActivityMessage = 0xf05,
    kSVTavelEndApplicationActivityMessage = 0xf06,
    kSVTavelGetSystemVolumeMessage = 0xf07,
    kSVTavelSetSystemVolumeMessage = 0xf08,
    kSVTavelAdjustSystemVolumeByStepMessage = 0xf09,
    // The numbers go from 0xf09 to 0xf0c. Ids are written out one by one so that adding or
    // removing a name never shifts the others, which programs on both sides rely on.
    kSVTavelTransactionMessage = 0xf0c,
    // A reply comes only when the daemon refuses the message, so silence is the normal outcome. A
    // sender that blocks for an answer would hang exactly when all went well.
    kSVTavelDeferredNotificationMessage = 0xf0d,
    kSVTavelGetCurrentDeviceInfoMessage = 0xf0e,
    kSVTavelGetMediaAppIsInstalledMessage = 0xf0f,
    // Unlike the keep-alive message, this id gives false in SVTavelMessageTakesNoReply, so a
    // sender is not warned off waiting for its answer.
    kSVTavelPingMessage = 0xf10,
    kSVTavelGetSupportsSystemPairingMessage = 0xf11,
    // The text of the report comes back in the reply, under kSVTavelDiagnosticKey, so the sender
    // has to keep its reply handler until then.
    kSVTavelCollectDiagnosticMessage = 0xf12,
};

// Of the now-playing group, those the library sends on its own behalf.
enum SVTavelNowPlayingMessage : uint64_t {
    // Not the same as 0xf008, which carries the playback-queue requests of a player and gets no
    // reply. This id lies in the handled range and is not an exception, so
    // SVTavelMessageTakesNoReply gives false for it.
    kSVTavelRequestPlaybackQueueMessage = 0xf004,
    // Relayed one way. The number lies inside the handled now-playing range, so only its own case
    // in SVTavelMessageTakesNoReply, written there as 0xf014, marks it as unanswered. Changing it
    // here means changing it there.
    kSVTavelSendLyricsEventMessage = 0xf014,
};

enum SVTavelRoutingMessage : uint64_t {
    // The routing ids run without a gap from 0xf0001 to 0xf0011 and are repeated as plain numbers
    // in the table of SVDefines.cpp. A new one, 0xf0012 for example, must be added in both places,
    // or it counts as dropped.
    kSVTavelSetRouteDiscoveryModeMessage = 0xf0001,
    kSVTavelGetPickableRoutesMessage = 0xf0002,
    kSVTavelSetPickedRouteMessage = 0xf0003,
    kSVTavelGetPickedRouteHasVolumeControlMessage = 0xf0004,
    kSVTavelSetPickedRouteHasVolumeControlMessage = 0xf0005,
    kSVTavelGetExternalScreenTypeMessage = 0xf0006,
    kSVTavelGetSavedAVRoutePasswordMessage = 0xf0007,
    kSVTavelSetSavedAVRoutePasswordMessage = 0xf0008,
    kSVTavelUnpickVireloRoutesMessage = 0xf0009,
    kSVTavelSetApplicationPickedRoutesMessage = 0xf000a,
    kSVTavelGetLocalReceiverPairingIdentityMessage = 0xf000b,
    kSVTavelGetVireloSecuritySettingsMessage = 0xf000c,
    kSVTavelGetHostedRoutingTavelEndpointMessage = 0xf000d,
    kSVTavelSetRecentAVOutputDeviceUIDMessage = 0xf000e,
    kSVTavelGetRecentAVOutputDeviceUIDsMessage = 0xf000f,
    // Follows 0xf000f directly, as the numbers are hexadecimal: this is the sixteenth routing id,
    // not the tenth, and there is no gap before it.
    kSVTavelGetActiveSystemEndpointUIDsMessage = 0xf0010,
    kSVTavelUpdateActiveSystemEndpointUIDMessage = 0xf0011,
};

enum SVTavelVirtualAudioInputMessage : uint64_t {
    // The table in SVDefines.cpp uses these constants themselves, so a changed number carries
    // over, but a new message still has to be added to the list. The group compares the whole id,
    // so stray bits above bit 47 make a message count as unhandled.
    kSVTavelGetVoiceInputDevicesMessage = 0xf0000000001,
    kSVTavelVoiceInputDeviceConnectedMessage = 0xf0000000002,
    kSVTavelVoiceInputDeviceDisconnectedMessage = 0xf0000000003,
    kSVTavelVoiceRecordingStateChangedMessage = 0xf0000000004,
    // The audio travels under kSVTavelVoiceDataKey, with its host time under
    // kSVTavelVoiceDataTimeKey and its gain under kSVTavelVoiceDataGainKey.
    kSVTavelVoiceDataReceivedMessage = 0xf0000000005,
    kSVTavelVoiceRecordingEndpointAvailabilityMessage = 0xf0000000006,
};

enum SVTavelBrowsableContentMessage : uint64_t {
    kSVTavelBeginLoadingBrowsableContentMessage = 0xf000001,
    // The numbers 0xf000002 to 0xf000005 just before this one have handlers in the table of
    // SVDefines.cpp although they have no constant here. They are taken, so a new message must not
    // reuse them.
    kSVTavelRequestPlaybackInitializationMessage = 0xf000006,
    kSVTavelRequestPlaybackQueueInitializationMessage = 0xf000007,
    kSVTavelGetSupportedBrowsableContentAPIsMessage = 0xf000008,
    kSVTavelSetSupportedBrowsableContentAPIsMessage = 0xf000009,
    // Not the last id in use: the table in SVDefines.cpp also lists 0xf00000b. The first number of
    // the group that it does not list is 0xf00000c.
    kSVTavelGetAppsSupportingBrowsableContentAPIsMessage = 0xf00000a,
};

// Daemon-to-client messages.
enum SVTavelClientMessage : uint64_t {
    // Ten hexadecimal digits, against nine for kSVTavelPlaybackQueueRequestMessage and those after
    // it. Dropping one zero turns this message into that one, so count the digits when comparing a
    // logged id.
    kSVTavelRemoteControlCommandMessage = 0xf000000001,
    kSVTavelNotificationMessage = 0xf000000002,
    // Clearing the low byte gives 0xf00000000, which is not in SVTavelMessageGroup: that enum
    // names the groups on the daemon's side, while these ids go to a client.
    kSVTavelPlaybackQueueRequestMessage = 0xf00000001,
    kSVTavelTransactionDataMessage = 0xf00000002,
    kSVTavelVideoThumbnailsMessage = 0xf00000003,
    kSVTavelAudioAmplitudeSamplesMessage = 0xf00000004,
    kSVTavelLyricsEventMessage = 0xf00000005,
    // Equal to kSVTavelRequestPlaybackInitializationMessage. The number alone does not tell the
    // two apart; the direction of the message does. One switch cannot hold both names, since a
    // case value may appear only once.
    kSVTavelInitiatePlaybackMessage = 0xf000006,
};

// ---- commands ------------------------------------------------------------------------
// Command numbers with a role of their own; the others pass through as numbers.
enum : uint32_t {
    // Zero is a real command. A zeroed or missing command number therefore reads as Play, and code
    // that needs "no command" has to keep that apart from the number.
    kSVCommandPlay = 0,
    kSVCommandPause = 1,
    kSVCommandTogglePlayPause = 2,
    kSVCommandStop = 3,
    kSVCommandNextTrack = 4,
    kSVCommandPreviousTrack = 5,
    // Numbers between 5 and 100 are valid to pass on but have no name here: command 6 is described
    // as "Command(6)".
    kSVCommandNextChapter = 100,
    kSVCommandPreviousChapter = 101,
    // With the next one, the only commands for which SVSonivoCommandIsContextual is true. The
    // plain next and previous commands for tracks and chapters already say what they move by, so
    // they are left out.
    kSVCommandContextualNext = 109,
    kSVCommandContextualPrevious = 110,
    kSVCommandPrewarm = 116,
    // The navigation commands of a touch remote (menu, select, up, down, left, right).
    kSVCommandNavigationFirst = 140,
    // Part of the range, not one past it: 140 to 145 makes six numbers, one for each of the six
    // commands named above. The range test in SVDefines.cpp relies on their staying next to each
    // other.
    kSVCommandNavigationLast = 145,
};
// Next/previous whose meaning (item or chapter) depends on what is playing.
bool SVSonivoCommandIsContextual(uint32_t command);
bool SVSonivoCommandIsNavigational(uint32_t command);
std::string SVSonivoCopyCommandDescription(uint32_t command);
// Option keys of a command's options dictionary.
inline constexpr const char* kSVSonivoOptionSourceID = "kSVSonivoOptionSourceID";
// The string repeats the constant's name, but the string is what the two sides compare. If the
// constant is ever renamed, the text in quotes has to stay as it is.
inline constexpr const char* kSVSonivoOptionContextID = "kSVSonivoOptionContextID";
inline constexpr const char* kSVSonivoOptionRemoteControlInterfaceIdentifier =
    "kSVSonivoOptionRemoteControlInterfaceIdentifier";
inline constexpr const char* kSVSonivoRemoteControlInterfaceAVRCP = "com.zelko.AVRCP";
// App options of a command: launch the destination app when it is not available.
inline constexpr uint32_t kSVSendCommandAppOptionLaunchApplication = 1;
// Now-playing information keys.
inline constexpr const char* kSVSonivoNowPlayingInfoTotalChapterCount = "kSVSonivoNowPlayingInfoTotalChapterCount";
// The system media app, as a destination a command may name, and the app on this device.
inline constexpr const char* kSVSonivoSystemMediaApplicationDisplayID = "com.zelko.sonivo.SystemMediaApplication";
inline constexpr const char* kSVSonivoLocalDeviceSystemMediaApplication = "com.zelko.Music";
// The bundle identifier the built-in media app had before.
inline constexpr const char* kSVSonivoLegacyMediaApplicationBundleIdentifier = "com.zelko.MediaPlayer";

// ---- media-remote errors -------------------------------------------------------------
enum SVErrorCode : uint64_t {
    // Zero means success, so a code can be tested for being nonzero before it is looked up or
    // turned into an error.
    kSVErrorCodeNoError = 0,
    kSVErrorCodeClientConnectionBroken = 1,
    kSVErrorCodeSendFailed = 2,
    kSVErrorCodeActivityRejected = 3,
    kSVErrorCodeNoClientConnection = 4,
    kSVErrorCodeInvalidArgument = 5,
    kSVErrorCodeUnsupportedOperation = 6,
    kSVErrorCodeNotEntitled = 7,
    kSVErrorCodeTimedOut = 8,
    // The numbering has gaps, such as 9 and 11. The numbers travel in messages, so a new error
    // takes a number of its own and the existing ones keep theirs.
    kSVErrorCodeNoActivity = 10,
    kSVErrorCodePlaybackQueueInitializationUnsupported = 12,
    kSVErrorCodeIllegalNotification = 13,
    kSVErrorCodeLimitReached = 14,  // a bound on what a client may make
    // Three separate codes deal with volume: this one, 19 for the maximum and 20 for the minimum.
    // Code that treats reaching an end as harmless has to check for each of them.
    kSVErrorCodeVolumeAtLimit = 17,
    kSVErrorCodeVolumeAtMaximum = 19,
    kSVErrorCodeVolumeAtMinimum = 20,
    kSVErrorCodeUnknownDevice = 22,  // no such virtual voice-input device of the sender
    kSVErrorCodeSearchCancelled = 25,
    kSVErrorCodeSearchTimedOut = 26,
    kSVErrorCodeNoOutputContext = 32,   // the request names no usable output context
    kSVErrorCodeNoVolumeControl = 37,   // the output device has no volume control and is not this device
    // External devices.
    kSVErrorCodeNotAuthorized = 101,  // the message needs a verified, sealed session
    // The external-device errors start at 101, apart from the general ones, and have gaps of their
    // own: nothing is named for 102 to 107 or for 113.
    kSVErrorCodeProtocolVersionUnsupported = 108,
    kSVErrorCodeApplicationVersionUnsupported = 109,
    kSVErrorCodeUnpaired = 110,
    kSVErrorCodePairingCancelled = 111,
    // Kept apart from kSVErrorCodePairingCancelled, 111, so a caller that handles the end of a
    // pairing has two codes to look for.
    kSVErrorCodePairingClosed = 112,
    // Do not mix these numbers with those of kSVCryptoPairingErrorDomain. There, not allowed is 7
    // and cancelled is 8; here 7 means not entitled and 8 timed out, while the pairing codes are
    // 114 and 111. Going from one domain to the other takes a mapping, not a cast.
    kSVErrorCodePairingNotAllowed = 114,
    kSVErrorCodeSystemSleep = 115,
};
// A readable name of an error number ("unknown" for one this library does not define).
const char* SVErrorCodeDescription(uint64_t code);

// Whether the daemon takes a message of this id without ever replying to it (keep-alive,
// deferred notifications, playback-queue requests, lyrics events and artwork, and the ids of
// the now-playing, routing, browsable-content, external-device and virtual-audio-input groups
// that no handler takes): a sender that waits for a reply waits in vain.
bool SVTavelMessageTakesNoReply(uint64_t messageID);

// Route discovery modes, compared as unsigned 32-bit values: the higher asks for more.
enum : uint32_t {
    kSVRouteDiscoveryModeDisabled = 0,
    // The order of the numbers carries meaning, so a mode must not be inserted out of rank. A
    // value without a name still takes part: 3 compares as asking for more than Detailed, though
    // it is described as "Unknown (3)".
    kSVRouteDiscoveryModePresence = 1,
    kSVRouteDiscoveryModeDetailed = 2,
};
// "Disabled", "Presence", "Detailed", or "Unknown (n)".
std::string SVSonivoCopyRouteDiscoveryModeDescription(uint32_t mode);
// The library names no hardware remote behaviours but the default one: "Default" for 0, else
// "Behavior n".
std::string SVSonivoCopyHardwareRemoteBehaviorDescription(uint32_t behavior);

// ---- notifications (clients may post these fourteen through the daemon) ----------------
inline constexpr const char* kSVSonivoSupportedCommandsDidChangeNotification =
    "kSVSonivoSupportedCommandsDidChangeNotification";
inline constexpr const char* kSVSonivoNowPlayingApplicationPlaybackStateDidChangeNotification =
    "kSVSonivoNowPlayingApplicationPlaybackStateDidChangeNotification";
inline constexpr const char* kSVSonivoNowPlayingApplicationDisplayNameDidChangeNotification =
    "kSVSonivoNowPlayingApplicationDisplayNameDidChangeNotification";
inline constexpr const char* kSVSonivoApplicationDidReportPlaybackErrorNotification =
    "kSVSonivoApplicationDidReportPlaybackErrorNotification";
inline constexpr const char* kSVSonivoBrowsableContentEndpointChangedNotification =
    "kSVSonivoBrowsableContentEndpointChangedNotification";
// User info of the finished-loading notification.
inline constexpr const char* kSVSonivoIndexPathDataUserInfoKey = "kSVSonivoIndexPathDataUserInfoKey";
inline constexpr const char* kSVSonivoBrowsableContentErrorLocalizedDescriptionKey =
    "kSVSonivoBrowsableContentErrorLocalizedDescriptionKey";
// Domain, code and description of a loading error travel as three separate user-info entries, not
// as the archived error object that kSVTavelClientErrorDataKey carries in a message.
inline constexpr const char* kSVSonivoBrowsableContentErrorDomainKey = "kSVSonivoBrowsableContentErrorDomainKey";
inline constexpr const char* kSVSonivoBrowsableContentErrorCodeKey = "kSVSonivoBrowsableContentErrorCodeKey";
inline constexpr const char* kSVSonivoBrowsableContentBundleIdentifierUserInfoKey =
    "kSVSonivoBrowsableContentBundleIdentifierUserInfoKey";
inline constexpr const char* kSVSonivoApplicationFinishedLoadingContentNotification =
    "kSVSonivoApplicationFinishedLoadingContentNotification";
inline constexpr const char* kSVSonivoApplicationInvalidatedBrowsableContentDataSourceNotification =
    "kSVSonivoApplicationInvalidatedBrowsableContentDataSourceNotification";
// In the daemon: what the first item of a player's queue says changed (user info: the path).
inline constexpr const char* kSVSonivoNowPlayingInfoDidChangeNotification =
    "kSVSonivoNowPlayingInfoDidChangeNotification";
inline constexpr const char* kSVSonivoContentItemsUpdatedNotification =
    "kSVSonivoContentItemsUpdatedNotification";
inline constexpr const char* kSVSonivoBrowsableContentNowPlayingIdentifiersUpdatedNotification =
    "kSVSonivoBrowsableContentNowPlayingIdentifiersUpdatedNotification";
inline constexpr const char* kSVSonivoApplicationInitiatedPlaybackOfContentItemNotification =
    "kSVSonivoApplicationInitiatedPlaybackOfContentItemNotification";
inline constexpr const char* kSVSonivoBrowsableContentAPIChangedNotification =
    "kSVSonivoBrowsableContentAPIChangedNotification";
inline constexpr const char* kSVSonivoSystemAppDidSkipTrackNotification =
    "kSVSonivoSystemAppDidSkipTrackNotification";
inline constexpr const char* kSVApplicationActivityHasBegunNotification =
    "kSVApplicationActivityHasBegunNotification";
inline constexpr const char* kSVApplicationActivityHasEndedNotification =
    "kSVApplicationActivityHasEndedNotification";
inline constexpr const char* kSVApplicationActivityStatusDidChangeNotification =
    "kSVApplicationActivityStatusDidChangeNotification";
// Stands among the notification names but is a key into a notification's user info, so observing
// it as a notification would bring nothing.
inline constexpr const char* kSVApplicationActivityUserInfoDataKey = "kSVApplicationActivityUserInfoDataKey";
// The error domain of the library's error objects (keyed archives under
// "SVTAVEL_CLIENT_ERROR_DATA_KEY"); codes are the error numbers below.
inline constexpr const char* kSVSonivoErrorDomain = "SVSonivoErrorDomain";

// Posted by the daemon only.
inline constexpr const char* kSVVirtualVoiceInputRecordingStateDidChangeNotification =
    "kSVVirtualVoiceInputRecordingStateDidChangeNotification";
inline constexpr const char* kSVDeviceInfoDidChangeNotification = "kSVDeviceInfoDidChangeNotification";
// A named system notification (across processes): the game-controller service lost the
// controllers it was given, so their input mode no longer holds.
inline constexpr const char* kSVGameControllerDaemonProxyInterrupted =
    "kSVGameControllerDaemonProxyInterrupted";
inline constexpr const char* kSVTelevisionServicePairedDevicesDidChangeNotification =
    "kSVTelevisionServicePairedDevicesDidChangeNotification";

// The DNS-SD service types external devices browse for, and the keys of the published TXT
// record.
// Local messages of the external-device server (group 0xf0000000).
inline constexpr uint64_t kSVTavelExternalDeviceGetInputModeMessage = 0xf0000001;
// Typed uint64_t because 0xf0000002 does not fit a signed 32-bit integer. The receiver looks at
// the group and the low byte only, so bits 48 to 63 do not change which handler is chosen.
inline constexpr uint64_t kSVTavelExternalDeviceSetInputModeMessage = 0xf0000002;
inline constexpr uint64_t kSVTavelExternalDeviceDeletePairingIdentityMessage = 0xf0000003;
inline constexpr uint64_t kSVTavelExternalDeviceGetPairedDevicesMessage = 0xf0000004;
inline constexpr uint64_t kSVTavelExternalDeviceDeletePairedDeviceMessage = 0xf0000005;
inline constexpr uint64_t kSVTavelExternalDeviceSetLoggingMessage = 0xf0000006;
// The numbers go from 6 to 9 here, yet 0xf0000007 and 0xf0000008 are in the handler table of
// SVDefines.cpp, so neither is free for a new message.
inline constexpr uint64_t kSVTavelExternalDeviceTelevisionEndpointMessage = 0xf0000009;
// The last handled id of the group. SVTavelMessageTakesNoReply gives false for it and true for
// 0xf000000b, until that is added to the table.
inline constexpr uint64_t kSVTavelExternalDeviceCustomDataMessage = 0xf000000a;
inline constexpr const char* kSVTavelGameControllerInputModeKey = "SVTAVEL_GAMECONTROLLER_INPUT_MODE_KEY";
inline constexpr const char* kSVTavelPairedExternalDevicesDataKey = "SVTAVEL_PAIRED_EXTERNAL_DEVICES_DATA";
inline constexpr const char* kSVTavelExternalDeviceLoggingKey = "SVTAVEL_EXTERNAL_DEVICE_LOGGING_KEY";
inline constexpr const char* kSVTavelTelevisionEndpointAvailableKey = "SVTAVEL_TELEVISION_ENDPOINT_AVAILABLE_KEY";
inline constexpr const char* kSVTavelCustomDataNameKey = "SVTAVEL_CUSTOM_DATA_NAME_KEY";
inline constexpr const char* kSVTavelCustomDataKey = "SVTAVEL_CUSTOM_DATA_KEY";
// The generic-message key by which a remote renames this device.
inline constexpr const char* kSVGenericMessageSetNameKey = "SVGenericMessageSetName";

// DNS-SD form: an underscore and the service name, then the transport, with a final dot that ends
// the name. A service name may have at most 15 characters without its underscore; "sonivo-remote"
// has 13 and "sonivo-tv" 9.
inline constexpr const char* kSVExternalDeviceLumoskTypeGeneric = "_sonivo-remote._tcp.";
inline constexpr const char* kSVExternalDeviceLumoskTypeTelevision = "_sonivo-tv._tcp.";
// An entry of a TXT record is one key=value string of at most 255 bytes, key included.
// "UniqueIdentifier=" takes 17 of them, which leaves 238 for the value; a longer key leaves less.
inline constexpr const char* kSVExternalDeviceUniqueIdentifierTXTRecordKey = "UniqueIdentifier";
inline constexpr const char* kSVExternalDeviceNameTXTRecordKey = "Name";
inline constexpr const char* kSVExternalDeviceModelNameTXTRecordKey = "ModelName";
inline constexpr const char* kSVExternalDeviceSystemBuildVersionTXTRecordKey = "SystemBuildVersion";
inline constexpr const char* kSVExternalDeviceAllowPairingTXTRecordKey = "AllowPairing";
inline constexpr const char* kSVExternalDeviceBluetoothAddressTXTRecordKey = "BluetoothAddress";
// The string leaves out the Virelo of the constant's name, so a browser has to look for the text
// in quotes.
inline constexpr const char* kSVExternalDeviceLocalVireloReceiverPairingIdentityKey = "LocalReceiverPairingIdentity";
// Differs by a single leading underscore from the string of
// kSVSonivoPlayerIsPlayingDidChangeInternalNotification further down. They are two notifications,
// and an observer of one does not hear the other.
inline constexpr const char* kSVSonivoPlayerIsPlayingDidChangeNotification =
    "kSVSonivoPlayerIsPlayingDidChangeNotification";

// System-wide named notifications that the daemon posts.
inline constexpr const char* kSVSonivoServiceDidResetDistributedNotification =
    "com.zelko.sonivo.service-did-reset";
// The system-wide counterpart of kSVSonivoNowPlayingInfoDidChangeNotification. The strings differ,
// so observing one name does not bring the other.
inline constexpr const char* kSVSonivoNowPlayingInfoDidChangeDistributedNotification =
    "com.zelko.sonivo.now-playing-info-did-change";
inline constexpr const char* kSVSonivoNowPlayingApplicationDidChangeDistributedNotification =
    "com.zelko.sonivo.now-playing-application-did-change";
// Not the same name as kSVNowPlayingAppIsPlayingDidChangeDistributedNotificationName near the end,
// which is written in mixed case and without hyphens. A listener has to register for the exact one
// it wants.
inline constexpr const char* kSVSonivoNowPlayingIsPlayingDidChangeDistributedNotification =
    "com.zelko.sonivo.now-playing-is-playing-did-change";

// Routing notifications (daemon only) and their keys.
inline constexpr const char* kSVSonivoPickableRoutesDidChangeNotification =
    "kSVSonivoPickableRoutesDidChangeNotification";
inline constexpr const char* kSVSonivoPickedRouteVolumeControlAvailabilityDidChangeNotification =
    "kSVSonivoPickedRouteVolumeControlAvailabilityDidChangeNotification";
inline constexpr const char* kSVSonivoPickedRouteVolumeControlAvailabilityUserInfoKey =
    "kSVSonivoPickedRouteVolumeControlAvailabilityUserInfoKey";
// Availability and capabilities are separate entries with strings of similar length and wording;
// this one says what kind of control there is, the one before whether there is control at all.
inline constexpr const char* kSVSonivoPickedRouteVolumeControlCapabilitiesUserInfoKey =
    "kSVSonivoPickedRouteVolumeControlCapabilitiesUserInfoKey";
inline constexpr const char* kSVSonivoExternalScreenTypeDidChangeNotification =
    "kSVSonivoExternalScreenTypeDidChangeNotification";
inline constexpr const char* kSVSonivoExternalScreenTypeUserInfoKey = "kSVSonivoExternalScreenTypeUserInfoKey";
inline constexpr const char* kSVSonivoRouteStatusDidChangeNotification = "kSVSonivoRouteStatusDidChangeNotification";
inline constexpr const char* kSVSonivoRouteStatusUserInfoKey = "kSVSonivoRouteStatusUserInfoKey";
inline constexpr const char* kSVSonivoRouteDescriptionUserInfoKey = "kSVSonivoRouteDescriptionUserInfoKey";
inline constexpr const char* kSVSonivoWillPresentRouteAuthenticationPromptNotification =
    "kSVSonivoWillPresentRouteAuthenticationPromptNotification";
inline constexpr const char* kSVSonivoActiveSystemEndpointDidChangeNotification =
    "kSVSonivoActiveSystemEndpointDidChangeNotification";
// Marks, in a route description, the route of this very device.
inline constexpr const char* kSVSonivoRouteIsLocalDeviceRouteKey = "kSVSonivoRouteIsLocalDeviceRouteKey";
// Set-picked-route options: bit 0, do not prompt the user for this route's failures.
inline constexpr uint32_t kSVSetPickedRouteOptionDoNotPrompt = 1;
// Options are bits, so a new one needs an unused power of two. Until it is given a name in the
// function it shows up as a number: 3 reads "DoNotPrompt|2".
std::string SVSonivoCopySetPickedRouteOptionsDescription(uint32_t options);

// ---- user-info keys ------------------------------------------------------------------
inline constexpr const char* kSVVirtualVoiceInputDeviceIDUserInfoKey =
    "kSVVirtualVoiceInputDeviceIDUserInfoKey";
inline constexpr const char* kSVVirtualVoiceInputRecordingStateUserInfoKey =
    "kSVVirtualVoiceInputRecordingStateUserInfoKey";
inline constexpr const char* kSVPairedDeviceUserInfoKey = "kSVPairedDeviceUserInfoKey";
inline constexpr const char* kSVPlayerPathUserInfoKey = "kSVPlayerPathUserInfoKey";

// Now-playing notifications and their keys.
inline constexpr const char* kSVSonivoActiveOriginDidChangeNotification =
    "_kSVSonivoActiveOriginDidChangeNotification";
// The string starts with an underscore that the constant's name does not show. Others below do the
// same and some do not, so always observe through the constant; a name typed by hand is easily a
// different one.
inline constexpr const char* kSVSonivoOriginDidRegisterNotification =
    "_kSVSonivoOriginDidRegisterNotification";
inline constexpr const char* kSVSonivoOriginDidUnregisterNotification =
    "_kSVSonivoOriginDidUnregisterNotification";
inline constexpr const char* kSVSonivoNowPlayingApplicationDidRegister =
    "_kSVSonivoNowPlayingApplicationDidRegister";
inline constexpr const char* kSVSonivoNowPlayingApplicationDidUnregister =
    "_kSVSonivoNowPlayingApplicationDidUnregister";
// A different notification from kSVSonivoNowPlayingApplicationDidRegister, whose string has the
// leading underscore and lacks the CanBeNowPlaying ending. The two names for unregistering differ
// in the same way.
inline constexpr const char* kSVSonivoNowPlayingApplicationDidRegisterCanBeNowPlaying =
    "kSVSonivoNowPlayingApplicationDidRegisterCanBeNowPlaying";
inline constexpr const char* kSVSonivoNowPlayingApplicationDidUnregisterCanBeNowPlaying =
    "kSVSonivoNowPlayingApplicationDidUnregisterCanBeNowPlaying";
// A system-wide (notify) name, posted when an app that can be now playing registers on a
// device with the external touch strip.
inline constexpr const char* kSVSonivoNowPlayingExternalStrivelInvocationNotification =
    "kSVSonivoNowPlayingExternalStrivelInvocationNotification";
// The underscore is the whole difference from kSVSonivoPlayerIsPlayingDidChangeNotification.
// Removing it would merge the two, and observers of either would then get both.
inline constexpr const char* kSVSonivoPlayerIsPlayingDidChangeInternalNotification =
    "_kSVSonivoPlayerIsPlayingDidChangeNotification";
inline constexpr const char* kSVSonivoPlayerPlaybackStateDidChangeNotification =
    "_kSVSonivoPlayerPlaybackStateDidChangeNotification";
inline constexpr const char* kSVSonivoOriginNowPlayingApplicationDidChangeNotification =
    "_kSVSonivoOriginNowPlayingApplicationDidChangeNotification";
// Besides the underscore, this string lacks the NowPlaying of
// kSVSonivoNowPlayingApplicationDisplayNameDidChangeNotification, so the two display-name
// notifications are observed separately.
inline constexpr const char* kSVSonivoApplicationDisplayNameDidChangeNotification =
    "_kSVSonivoApplicationDisplayNameDidChangeNotification";
inline constexpr const char* kSVSonivoOriginAnyApplicationIsPlayingDidChangeNotification =
    "_kSVSonivoOriginAnyApplicationIsPlayingDidChangeNotification";
inline constexpr const char* kSVSonivoNowPlayingApplicationClientStateDidChange =
    "kSVSonivoNowPlayingApplicationClientStateDidChange";
inline constexpr const char* kSVSonivoPlayerSupportedCommandsDidChangeNotification =
    "_kSVSonivoPlayerSupportedCommandsDidChangeNotification";
inline constexpr const char* kSVNowPlayingPlaybackQueueChangedNotification =
    "_kSVNowPlayingPlaybackQueueChangedNotification";
inline constexpr const char* kSVPlayerPlaybackQueueContentItemArtworkChangedNotification =
    "_kSVPlayerPlaybackQueueContentItemArtworkChangedNotification";
inline constexpr const char* kSVPlaybackQueueCapabilitiesChangedNotification =
    "kSVPlaybackQueueCapabilitiesChangedNotification";
inline constexpr const char* kSVSonivoActivePlayerDidChange = "_kSVSonivoActivePlayerDidChange";
inline constexpr const char* kSVSonivoNowPlayingPlayerDidRegister = "_kSVSonivoNowPlayingPlayerDidRegister";
inline constexpr const char* kSVSonivoNowPlayingPlayerDidUnregister =
    "_kSVSonivoNowPlayingPlayerDidUnregister";
// Uses the same com.zelko.sonivo prefix as the system-wide names above, but the rest is in mixed
// case. Notification names are matched exactly, so the spelling must not be brought into line with
// the hyphenated ones.
inline constexpr const char* kSVNowPlayingAppIsPlayingDidChangeDistributedNotificationName =
    "com.zelko.sonivo.nowPlayingAppIsPlayingDidChange";
inline constexpr const char* kSVSonivoOriginUserInfoKey = "kSVSonivoOriginUserInfoKey";
inline constexpr const char* kSVSonivoNowPlayingApplicationIsPlayingUserInfoKey =
    "kSVSonivoNowPlayingApplicationIsPlayingUserInfoKey";
inline constexpr const char* kSVSonivoIsImplicitNotification = "kSVSonivoIsImplicitNotification";
inline constexpr const char* kSVSonivoPlaybackStateUserInfoKey = "kSVSonivoPlaybackStateUserInfoKey";
inline constexpr const char* kSVSonivoNowPlayingApplicationPIDUserInfoKey =
    "kSVSonivoNowPlayingApplicationPIDUserInfoKey";
inline constexpr const char* kSVSonivoNowPlayingApplicationDisplayNameUserInfoKey =
    "kSVSonivoNowPlayingApplicationDisplayNameUserInfoKey";
inline constexpr const char* kSVSonivoAnyApplicationIsPlayingUserInfoKey =
    "kSVSonivoAnyApplicationIsPlayingUserInfoKey";
inline constexpr const char* kSVActiveNowPlayingPlayerPathUserInfoKey =
    "kSVActiveNowPlayingPlayerPathUserInfoKey";
inline constexpr const char* kSVOriginActiveNowPlayingPlayerPathUserInfoKey =
    "kSVOriginActiveNowPlayingPlayerPathUserInfoKey";
inline constexpr const char* kSVContentItemsUserInfoKey = "kSVContentItemsUserInfoKey";
inline constexpr const char* kSVPlaybackQueueCapabilitiesUserInfoKey =
    "kSVPlaybackQueueCapabilitiesUserInfoKey";
inline constexpr const char* kSVPlaybackQueueRequestIDUserInfoKey = "kSVPlaybackQueueRequestIDUserInfoKey";

// ---- transaction names ---------------------------------------------------------------
enum SVTransactionName : uint64_t {
    // None and Unknown are both defined values, 0 and 1, and neither stands for a number outside
    // this enum; such a number is described as "Invalid".
    kSVTransactionNameNone = 0,
    kSVTransactionNameUnknown = 1,
    kSVTransactionNameArtwork = 2,
    kSVTransactionNameLyrics = 3,
    kSVTransactionNameLanguageOptions = 4,
    kSVTransactionNameInfo = 5,
    kSVTransactionNameMetadata = 6,
    kSVTransactionNameContentItems = 7,
    // Holds the number 8 so that the name after it stays at 9. Removing the line would change
    // nothing in the explicit numbers, but 8 would then read as "Invalid".
    kSVTransactionNameReserved = 8,
    kSVTransactionNamePlaybackQueueRequests = 9,
};
// Takes a plain uint64_t, so a number straight from a message can be passed without first checking
// that it belongs to the enum.
const char* SVTransactionNameDescription(uint64_t name);
