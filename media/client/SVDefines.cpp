/*
 * Decides whether a message id can expect a reply, and turns error, transaction, command, route
 * mode and option numbers into readable text. The reply question is settled in steps: a short list
 * of exact ids, then the range of the now-playing group, then a table of groups with the ids they
 * handle. The describing functions map values to text, with a fallback for numbers that have no
 * name. They share no changing state, so they need no order of calls and no lock.
 */
#include "media/client/SVDefines.h"

#include <algorithm>
#include <initializer_list>

namespace {

// The groups whose receiver drops, without a reply, an id it has no handler for, and the ids
// their handlers take (the daemon's tests hold these to the daemon's own tables). The routing
// and external-device receivers read only the low byte under the group (bits 48 to 63 are not
// examined); the others compare the whole id. Without its server (a device that does not allow
// external remotes) the external-device group is answered "unsupported operation" at once.
struct DroppingGroup {
    // Compared with an id whose low byte and bits 48 to 63 are cleared, so a value with one of
    // those bits set would never match.
    uint64_t group;
    // True ignores bits 48 to 63 of the id: 0x00010000000f0002 still finds routing handler
    // 0xf0002. With false, 0x000100000f000001 matches the browsable-content group but none of its
    // handlers.
    bool lowByteOnly;
    // An initializer_list only points at its elements. Their arrays last as long as the
    // namespace-scope table they initialise; an entry filled from a temporary list at run time
    // would dangle.
    std::initializer_list<uint64_t> handled;
};
// An id that gains a handler must be added here too, or SVTavelMessageTakesNoReply tells senders
// to expect no answer. The enums alone do not give the lists: 0xf0000007 and 0xf0000008, for
// instance, are handled but have no constant in SVDefines.h.
const DroppingGroup kDroppingGroups[] = {
    {kSVTavelRoutingGroup,
     true,
     {0xf0001, 0xf0002, 0xf0003, 0xf0004, 0xf0005, 0xf0006, 0xf0007, 0xf0008, 0xf0009, 0xf000a, 0xf000b,
      0xf000c, 0xf000d, 0xf000e, 0xf000f, 0xf0010, 0xf0011}},
    {kSVTavelBrowsableContentGroup,
     false,
     {0xf000001, 0xf000002, 0xf000003, 0xf000004, 0xf000005, 0xf000006, 0xf000007, 0xf000008, 0xf000009,
      0xf00000a, 0xf00000b}},
    {kSVTavelExternalDeviceGroup,
     true,
     {0xf0000001, 0xf0000002, 0xf0000003, 0xf0000004, 0xf0000005, 0xf0000006, 0xf0000007, 0xf0000008,
      0xf0000009, 0xf000000a}},
    {kSVTavelVirtualAudioInputGroup,
     false,
     {kSVTavelGetVoiceInputDevicesMessage, kSVTavelVoiceInputDeviceConnectedMessage,
      kSVTavelVoiceInputDeviceDisconnectedMessage, kSVTavelVoiceRecordingStateChangedMessage,
      kSVTavelVoiceDataReceivedMessage, kSVTavelVoiceRecordingEndpointAvailabilityMessage}},
};

}  // namespace

// Works from exact ids to groups. The switch has to come first, because 0xf008, 0xf014 and 0xf025
// lie inside the now-playing range that the later test takes as answered. A false result means
// only that the id is not known to go unanswered.
bool SVTavelMessageTakesNoReply(uint64_t messageID) {
    switch (messageID) {
        case kSVTavelKeepAliveMessage:
        case kSVTavelDeferredNotificationMessage:  // answered only when refused
        case 0xf008:                                // playback-queue requests of a player
        case 0xf014:                                // a lyrics event, relayed one-way
        case 0xf025:                                // artwork of content items
            return true;
        default:
            break;
    }
    // Clears the low byte and bits 48 to 63, and the next line puts the low byte back. 0xf0012
    // gives group 0xf0000 and handler 0xf0012, which is past the last routing handler, 0xf0011,
    // and so takes no reply.
    const uint64_t group = messageID & 0x0000ffffffffff00ULL;
    const uint64_t handler = group | (messageID & 0xff);
    // The now-playing group logs the ids no handler uses.
    if (group == kSVTavelNowPlayingGroup) return handler == 0xf023 || handler < 0xf001 || handler > 0xf026;
    for (const DroppingGroup& g : kDroppingGroups) {
        if (group != g.group) continue;
        const uint64_t id = g.lowByteOnly ? handler : messageID;
        // Absent from the list means dropped: 0xf00000c gives true, 0xf00000b false. The first
        // matching entry decides, as no group appears twice in the table.
        return std::find(g.handled.begin(), g.handled.end(), id) == g.handled.end();
    }
    // Reached by the server and remote-control groups, which have no table entry, and by unlisted
    // groups: 0xf10 (ping) ends here.
    return false;
}

// Returns string literals, never null, so the caller frees nothing and may keep the pointer.
const char* SVErrorCodeDescription(uint64_t code) {
    switch (code) {
        case kSVErrorCodeNoError:
            return "no error";
        case kSVErrorCodeClientConnectionBroken:
            return "client connection broken";
        case kSVErrorCodeSendFailed:
            return "send failed";
        case kSVErrorCodeActivityRejected:
            return "activity rejected";
        case kSVErrorCodeNoClientConnection:
            return "no client connection";
        case kSVErrorCodeInvalidArgument:
            return "invalid argument";
        case kSVErrorCodeUnsupportedOperation:
            return "unsupported operation";
        case kSVErrorCodeNotEntitled:
            return "not entitled";
        case kSVErrorCodeTimedOut:
            return "timed out";
        case kSVErrorCodeNoActivity:
            return "no activity";
        case kSVErrorCodePlaybackQueueInitializationUnsupported:
            return "playback queue initialization unsupported";
        case kSVErrorCodeIllegalNotification:
            return "illegal notification";
        case kSVErrorCodeSearchCancelled:
            return "search cancelled";
        case kSVErrorCodeSearchTimedOut:
            return "search timed out";
        case kSVErrorCodeNotAuthorized:
            return "not authorized: no verified session";
        case kSVErrorCodeProtocolVersionUnsupported:
            return "protocol version unsupported";
        case kSVErrorCodeApplicationVersionUnsupported:
            return "application version unsupported";
        case kSVErrorCodeUnpaired:
            return "unpaired";
        case kSVErrorCodePairingCancelled:
            return "pairing cancelled";
        case kSVErrorCodePairingClosed:
            return "pairing closed";
        case kSVErrorCodePairingNotAllowed:
            return "pairing not allowed";
        case kSVErrorCodeSystemSleep:
            return "system sleep";
        case kSVErrorCodeVolumeAtLimit:
            return "volume at limit";
        case kSVErrorCodeVolumeAtMaximum:
            return "volume at maximum";
        case kSVErrorCodeVolumeAtMinimum:
            return "volume at minimum";
        default:
            return "unknown";
    }
}

// Number 1 has the defined name "Unknown", while a number past 9, such as 10, gives "Invalid", so
// a log keeps the two apart.
const char* SVTransactionNameDescription(uint64_t name) {
    switch (name) {
        case kSVTransactionNameNone:
            return "None";
        case kSVTransactionNameUnknown:
            return "Unknown";
        case kSVTransactionNameArtwork:
            return "Artwork";
        case kSVTransactionNameLyrics:
            return "Lyrics";
        case kSVTransactionNameLanguageOptions:
            return "LanguageOptions";
        case kSVTransactionNameInfo:
            return "Info";
        case kSVTransactionNameMetadata:
            return "Metadata";
        case kSVTransactionNameContentItems:
            return "ContentItems";
        case kSVTransactionNameReserved:
            return "Reserved";
        case kSVTransactionNamePlaybackQueueRequests:
            return "PlaybackQueueRequests";
        default:
            return "Invalid";
    }
}

std::string SVSonivoCopyRouteDiscoveryModeDescription(uint32_t mode) {
    switch (mode) {
        case kSVRouteDiscoveryModeDisabled:
            return "Disabled";
        case kSVRouteDiscoveryModePresence:
            return "Presence";
        case kSVRouteDiscoveryModeDetailed:
            return "Detailed";
        default:
            return "Unknown (" + std::to_string(mode) + ")";
    }
}

std::string SVSonivoCopyHardwareRemoteBehaviorDescription(uint32_t behavior) {
    return behavior == 0 ? "Default" : "Behavior " + std::to_string(behavior);
}

bool SVSonivoCommandIsContextual(uint32_t command) {
    return command == kSVCommandContextualNext || command == kSVCommandContextualPrevious;
}

// Both ends count: 140 and 145 are navigational, 139 and 146 are not.
bool SVSonivoCommandIsNavigational(uint32_t command) {
    return command >= kSVCommandNavigationFirst && command <= kSVCommandNavigationLast;
}

// The navigation commands have constants but no name here, so 140 reads "Command(140)".
std::string SVSonivoCopyCommandDescription(uint32_t command) {
    switch (command) {
        case kSVCommandPlay:
            return "Play";
        case kSVCommandPause:
            return "Pause";
        case kSVCommandTogglePlayPause:
            return "TogglePlayPause";
        case kSVCommandStop:
            return "Stop";
        case kSVCommandNextTrack:
            return "NextTrack";
        case kSVCommandPreviousTrack:
            return "PreviousTrack";
        case kSVCommandNextChapter:
            return "NextChapter";
        case kSVCommandPreviousChapter:
            return "PreviousChapter";
        case kSVCommandContextualNext:
            return "ContextualNext";
        case kSVCommandContextualPrevious:
            return "ContextualPrevious";
        case kSVCommandPrewarm:
            return "Prewarm";
        default:
            return "Command(" + std::to_string(command) + ")";
    }
}

// Bits without a name are kept together as one decimal number: 5 gives "DoNotPrompt|4" and 6 gives
// "6". The early return for 0 keeps the result from being empty.
std::string SVSonivoCopySetPickedRouteOptionsDescription(uint32_t options) {
    if (options == 0) return "None";
    std::string out = (options & kSVSetPickedRouteOptionDoNotPrompt) ? "DoNotPrompt" : "";
    if (uint32_t rest = options & ~kSVSetPickedRouteOptionDoNotPrompt)
        out += (out.empty() ? "" : "|") + std::to_string(rest);
    return out;
}
