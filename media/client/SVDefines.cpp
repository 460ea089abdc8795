#include "media/client/SVDefines.h"

bool SVTavelMessageTakesNoReply(uint64_t messageID) {
    switch (messageID) {
        case kSVTavelKeepAliveMessage:
        case kSVTavelDeferredNotificationMessage:  // answered only when refused
        case 0xf008:                                // playback-queue requests of a player
        case 0xf014:                                // a lyrics event, relayed one-way
        case 0xf025:                                // artwork of content items
            return true;
        default:
            return false;
    }
}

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

bool SVSonivoCommandIsNavigational(uint32_t command) {
    return command >= kSVCommandNavigationFirst && command <= kSVCommandNavigationLast;
}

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

std::string SVSonivoCopySetPickedRouteOptionsDescription(uint32_t options) {
    if (options == 0) return "None";
    std::string out = (options & kSVSetPickedRouteOptionDoNotPrompt) ? "DoNotPrompt" : "";
    if (uint32_t rest = options & ~kSVSetPickedRouteOptionDoNotPrompt)
        out += (out.empty() ? "" : "|") + std::to_string(rest);
    return out;
}
