// The AVRCP target's metadata commands: capabilities, repeat and shuffle, notification
// registration and the answers to it, play status, the playing track's attributes and the
// continuation of long answers. Questions about the playing media go to the device's media
// bridge; its answers come back on the media queue and are sent from there under the stack lock.

#include <cinttypes>
#include <cstdio>

#include "Server/audio/RemoteClient.h"
#include "Server/audio/RemoteClientInternal.h"
#include "Server/core/Signpost.h"
#include "Server/core/TextUtilities.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/platform/LogCategories.h"

namespace {

using namespace remoteclient;

// Zero takes the plural too: "0 values", "1 value", "2 values".
const char* plural(unsigned count) {
    return count == 1 ? "" : "s";
}

// The AVRCP setting IDs for the two settings supported here. Adding another means extending the
// list, values, get and set handlers as well as the settings notification.
constexpr uint8_t kRepeat = 0x02, kShuffle = 0x03;
// The events announced to the controller. Each has a case in registerNotificationInd, and the two
// lists must stay in step: an event announced here without a case there would be refused on
// registration.
constexpr uint8_t kSupportedEvents[7] = {0x01, 0x02, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
// A limit in bytes, not characters, applied separately to each text attribute of the playing
// track.
constexpr size_t kMaxTextBytes = 256;
// The IANA number for UTF-8, which is how AVRCP names a character set in each attribute entry.
constexpr uint16_t kUtf8 = 106;

}  // namespace

// Bridge work from the stack thread runs on the media queue, where the bridge lives.
void remoteclient::withBridge(Device* device, std::function<void(AVRCPMediaBridge&)> work) {
    // Returns at once; `work` runs later, so whatever it captures must outlive the calling
    // handler. The session is looked up on the queue and not beforehand, so one that ended in the
    // meantime isn't used, and the local shared_ptr keeps it alive while `work` runs. Without a
    // session or bridge, `work` is dropped and sends nothing. The bridge reference is good only
    // during `work`, so completions shouldn't capture it.
    mediaQueue().async([device, work = std::move(work)] {
        std::shared_ptr<RemoteMediaSession> session = RemoteClient::instance()->mediaSession(device);
        if (session && session->bridge()) work(*session->bridge());
    });
}

// Maps the AVRCP play status values to log text; a value outside 0 to 4 gives "unknown" and no
// error.
const char* RemoteClient::playStatusName(uint8_t status) {
    switch (status) {
        case 0: return "stopped";
        case 1: return "playing";
        case 2: return "paused";
        case 3: return "forwarding";
        case 4: return "rewinding";
        default: return "unknown";
    }
}

// The numbering starts at 1, so 0, which setPlayerAttributeValuesInd uses for a setting that
// wasn't in the request, has no name here.
const char* RemoteClient::repeatName(uint8_t repeat) {
    switch (repeat) {
        case 1: return "off";
        case 2: return "single track";
        case 3: return "all tracks";
        default: return "unknown";
    }
}

// Group shuffle has a name because the bridge may report it, although the target offers and
// accepts only values 1 and 2.
const char* RemoteClient::shuffleName(uint8_t shuffle) {
    switch (shuffle) {
        case 1: return "off";
        case 2: return "all tracks";
        case 3: return "group";
        default: return "unknown";
    }
}

// ---- capabilities and player settings --------------------------------------------------------

void RemoteClient::getCapabilitiesInd(const BD_ADDR& address, uint8_t label, uint8_t capabilityId) {
    Device* device = lookUp(address);
    platform::log::logDefault(remoteLog(), "Received 'get capabilities' (%{public}s) request from device %{private}s",
                              capabilityId == 2   ? "company ID"
                              : capabilityId == 3 ? "supported events"
                                                  : "unknown",
                              describe(device).c_str());
    OI_STATUS s = OI_OK;
    if (capabilityId == 2) {
        const OI_UINT32 company = 0x001958;
        s = OI_AVRCPTarget_GetCompanyIdsResponse(&address, label, 1, &company);
    } else if (capabilityId == 3) {
        // The entries are single octets, so sizeof gives the number of events, 7. A wider element
        // type would break that.
        OI_AVRCPTarget_GetEventsSupportedResponse(&address, label, sizeof(kSupportedEvents), kSupportedEvents);
    } else {
        s = OI_AVRCPTarget_SendSimpleMetaResponse(&address, label, OI_AVRCP_GET_CAPABILITIES,
                                                  OI_AVRCP_RESPONSE_INVALID_PARAMETER);
    }
    if (s != OI_OK)
        platform::log::logError(remoteLog(), "Failed to respond to capability request - result was %{bluetooth:OI_STATUS}u", s);
}

void RemoteClient::listPlayerAttributesInd(const BD_ADDR& address, uint8_t label) {
    platform::log::logDefault(remoteLog(), "Received 'list player attributes' request from device %{private}s",
                              describe(lookUp(address)).c_str());
    // The 2 passed below is the length of this array and has to change with it.
    const OI_BYTE attributes[2] = {kRepeat, kShuffle};
    OI_STATUS s = OI_AVRCPTarget_ListPlayerAttributesResponse(&address, label, 2, attributes);
    if (s != OI_OK)
        platform::log::logError(remoteLog(), "Failed to respond to list request - result was %{bluetooth:OI_STATUS}u", s);
}

void RemoteClient::listPlayerAttributeValuesInd(const BD_ADDR& address, uint8_t label, uint8_t attribute) {
    platform::log::logDefault(remoteLog(), "Received 'list player attribute value' (%{public}s) request from device %{private}s",
                              attribute == kRepeat    ? "repeat mode"
                              : attribute == kShuffle ? "shuffle mode"
                                                      : "unsupported",
                              describe(lookUp(address)).c_str());
    // Shared by both settings: repeat sends all three values, shuffle only the first two, so group
    // shuffle isn't offered. The ranges checked in setPlayerAttributeValuesInd match these counts.
    static const OI_BYTE kValues[3] = {1, 2, 3};
    OI_STATUS s;
    // IDs up to 4 belong to settings AVRCP defines, so an unsupported one such as 4 is reported as
    // not implemented, while 5 is an invalid parameter.
    if (attribute == kRepeat)
        s = OI_AVRCPTarget_ListPlayerAttributeValuesResponse(&address, label, 3, kValues);
    else if (attribute == kShuffle)
        s = OI_AVRCPTarget_ListPlayerAttributeValuesResponse(&address, label, 2, kValues);
    else
        s = OI_AVRCPTarget_SendSimpleMetaResponse(&address, label, OI_AVRCP_LIST_PLAYER_VALUES,
                                                  attribute <= 4 ? OI_AVRCP_NOT_IMPLEMENTED
                                                                 : OI_AVRCP_RESPONSE_INVALID_PARAMETER);
    if (s != OI_OK)
        platform::log::logError(remoteLog(), "Failed to respond to list value request - result was %{bluetooth:OI_STATUS}u",
                                s);
}

// Asks the bridge for both settings at once and then picks out the requested ones in the order of
// the request. If at least one is supported, the answer holds just those; an error is sent only
// when none is.
void RemoteClient::getPlayerAttributeValuesInd(const BD_ADDR& address, uint8_t label, uint8_t count,
                                               const uint8_t* attributes) {
    Device* device = lookUp(address);
    platform::log::logDefault(remoteLog(),
                              "Received 'get player attribute value' (%u value%{public}s) request from device %{private}s",
                              count, plural(count), describe(device).c_str());
    // Copied because the bridge answers after this handler has returned. A null pointer gives an
    // empty range, and the request then ends in the "not implemented" answer below.
    std::vector<uint8_t> ids(attributes, attributes + (attributes ? count : 0));
    const BD_ADDR a = address;
    withBridge(device, [a, label, ids, device](AVRCPMediaBridge& bridge) {
        bridge.GetSettings([a, label, ids, device](bool ok, uint8_t repeat, uint8_t shuffle) {
            // When the bridge can't tell, both settings are reported as off (1) and the controller
            // still gets a regular answer.
            if (!ok) repeat = shuffle = 1;
            OI_BYTE pairs[4];
            uint8_t n = 0;
            OI_STATUS status = OI_AVRCP_NOT_IMPLEMENTED;
            for (uint8_t id : ids) {
                // `pairs` has room for two ID and value pairs. With a request of 2, 3, 2, the
                // third ID would write to pairs[4], past the end.
                if (n == 2) break;
                if (id > 4) {
                    // The status counts only if no pair is collected, and the last unsupported ID
                    // decides it. A request of 1, 5 ends as an invalid parameter and 5, 1 as not
                    // implemented, whereas 5, 2 sends the repeat mode and ignores the status.
                    status = OI_AVRCP_RESPONSE_INVALID_PARAMETER;
                } else if (id == kRepeat) {
                    pairs[2 * n] = kRepeat;
                    pairs[2 * n + 1] = repeat;
                    ++n;
                    platform::log::logDefault(remoteLog(), "Sending repeat mode status '%{public}s' to device %{private}s",
                                              repeatName(repeat), describe(device).c_str());
                } else if (id == kShuffle) {
                    pairs[2 * n] = kShuffle;
                    pairs[2 * n + 1] = shuffle;
                    ++n;
                    platform::log::logDefault(remoteLog(), "Sending shuffle mode status '%{public}s' to device %{private}s",
                                              shuffleName(shuffle), describe(device).c_str());
                } else {
                    status = OI_AVRCP_NOT_IMPLEMENTED;
                }
            }
            // Taken only now, so the stack isn't held up while the pairs are gathered and logged.
            StackLockGuard stack;
            // `n` counts pairs, not octets: for n = 2 the call covers all four octets.
            OI_STATUS s = n ? OI_AVRCPTarget_GetPlayerAttributeValuesResponse(&a, label, n, pairs)
                            : OI_AVRCPTarget_SendSimpleMetaResponse(&a, label, OI_AVRCP_GET_PLAYER_VALUE, status);
            if (s != OI_OK)
                platform::log::logError(remoteLog(),
                                        "Failed to respond to 'get player attribute value' request: %{bluetooth:OI_STATUS}u", s);
        });
    });
}

// Runs on the stack thread, so it answers directly without taking the lock. One valid setting is
// enough for an OK answer, even if others in the request were refused. Only a request with no
// valid setting gets an error.
void RemoteClient::setPlayerAttributeValuesInd(const BD_ADDR& address, uint8_t label, uint8_t count,
                                               const uint8_t* pairs) {
    Device* device = lookUp(address);
    platform::log::logDefault(remoteLog(),
                              "Received 'set player attribute value' (%d value%{public}s) request from device %{private}s",
                              count, plural(count), describe(device).c_str());
    // Zero is no valid value for either setting, so it marks one the request didn't mention. A
    // request for repeat 3 alone reaches the bridge as SetSettings(3, 0).
    uint8_t repeat = 0, shuffle = 0, accepted = 0;
    OI_STATUS status = OI_AVRCP_NOT_IMPLEMENTED;
    // `count` is the number of pairs, so the caller must supply twice as many octets. A null
    // pointer skips the loop and leads to the "not implemented" answer at the end.
    for (uint8_t i = 0; pairs && i < count; ++i) {
        const uint8_t attribute = pairs[2 * i], value = pairs[2 * i + 1];
        if (attribute > 4) {
            status = OI_AVRCP_RESPONSE_INVALID_PARAMETER;
        } else if (attribute == kRepeat) {
            repeat = value;
            // The same three values that listPlayerAttributeValuesInd announces for repeat.
            if (value < 1 || value > 3) {
                status = OI_AVRCP_RESPONSE_INVALID_PARAMETER;
            } else {
                platform::log::logDefault(remoteLog(), "Setting repeat mode to '%{public}s'", repeatName(value));
                ++accepted;
            }
        } else if (attribute == kShuffle) {
            shuffle = value;
            // Stops at 2, in line with the two values announced for shuffle.
            if (value < 1 || value > 2) {
                status = OI_AVRCP_RESPONSE_INVALID_PARAMETER;
            } else {
                platform::log::logDefault(remoteLog(), "Setting shuffle mode to '%{public}s'", shuffleName(value));
                ++accepted;
            }
        } else {
            status = OI_AVRCP_NOT_IMPLEMENTED;
        }
    }
    if (accepted) {
        // A rejected value is no AVRCP value: the bridge leaves that setting alone.
        withBridge(device, [repeat, shuffle](AVRCPMediaBridge& bridge) { bridge.SetSettings(repeat, shuffle); });
        // Sent without waiting for the bridge, whose work has only been queued: OK means the
        // request was accepted, not that the player has already changed.
        OI_STATUS s = OI_AVRCPTarget_SendSimpleMetaResponse(&address, label, OI_AVRCP_SET_PLAYER_VALUE, OI_OK);
        if (s != OI_OK)
            platform::log::logError(remoteLog(),
                                    "Failed to respond to set attribute value request on device %{private}s - result was "
                                    "%{bluetooth:OI_STATUS}u",
                                    describe(device).c_str(), s);
        return;
    }
    // Reached only when nothing was accepted. The status is that of the last pair refused, or "not
    // implemented" if there were no pairs.
    platform::log::logError(remoteLog(), "Failed to set attribute value(s) - result was %{bluetooth:OI_STATUS}u", status);
    OI_STATUS s = OI_AVRCPTarget_SendSimpleMetaResponse(&address, label, OI_AVRCP_SET_PLAYER_VALUE, status);
    if (s != OI_OK)
        platform::log::logError(remoteLog(),
                                "Failed to respond with error to set attribute value request - result was "
                                "%{bluetooth:OI_STATUS}u",
                                s);
}

// ---- notifications ---------------------------------------------------------------------------

void RemoteClient::registerNotificationInd(const BD_ADDR& address, uint8_t label, uint8_t eventId) {
    Device* device = lookUp(address);
    using Register = void (RemoteMediaSession::*)(Device*, std::unique_ptr<NotificationRegistration>);
    // The switch only picks a log text and a session method; the registration itself is built
    // once, below it. Each text is a format string and must take exactly one argument, the device
    // description.
    const char* text = nullptr;
    Register request = nullptr;
    switch (eventId) {
        case 0x01:
            text = "Registering 'playback status changed' event for device %{private}s";
            request = &RemoteMediaSession::registerPlaybackStatus;
            break;
        case 0x02:
            text = "Registering 'track changed' event for device %{private}s";
            request = &RemoteMediaSession::registerTrackChanged;
            break;
        case 0x08:
            text = "Registering 'player application settings changed' event for device %{private}s";
            request = &RemoteMediaSession::registerSettingsChanged;
            break;
        case 0x09:
            text = "Registering 'now playing content changed' event for device %{private}s";
            request = &RemoteMediaSession::registerNowPlayingContent;
            break;
        case 0x0A:
            text = "Registering 'available players changed' event for device %{private}s";
            request = &RemoteMediaSession::registerAvailablePlayers;
            break;
        case 0x0B:
            text = "Registering 'addressed player changed' event for device %{private}s";
            request = &RemoteMediaSession::registerAddressedPlayer;
            break;
        case 0x0C:
            text = "Registering 'uids changed' event for device %{private}s";
            request = &RemoteMediaSession::registerUidsChanged;
            break;
        default: {
            // Of this range, only 0x03 to 0x07 and 0x0D get here, as the others have their own
            // cases. Event 0x05 is thus answered as not implemented, 0x0E and 0x00 as invalid.
            const bool known = eventId >= 0x03 && eventId <= 0x0D;
            platform::log::logError(remoteLog(),
                                    "Received notification registration request for %{public}s event %d from device "
                                    "%{private}s",
                                    known ? "unimplemented" : "invalid", eventId, describe(device).c_str());
            OI_AVRCPTarget_SendSimpleMetaResponse(&address, label, OI_AVRCP_REGISTER_NOTIFICATION,
                                                  known ? OI_AVRCP_NOT_IMPLEMENTED : OI_AVRCP_RESPONSE_INVALID_PARAMETER);
            return;
        }
    }
    platform::log::logDefault(remoteLog(), text, describe(device).c_str());
    std::shared_ptr<RemoteMediaSession> session = mediaSession(device);
    // Without a session there is nobody to hold the registration, so nothing is recorded or sent.
    if (!session) return;
    // The session takes ownership. The registration keeps the address and the label because a
    // notification is answered twice, first interim and later final, and both answers must carry
    // the label of the original command.
    auto registration = std::make_unique<NotificationRegistration>();
    registration->address = address;
    registration->label = label;
    ((*session).*request)(device, std::move(registration));
}

// Common end of the senders below, and the one place where they take the stack lock. `final` tells
// the stack whether this is the closing answer to the registration or the interim one; after a
// final answer, AVRCP expects the controller to register again.
void RemoteClient::sendNotification(const NotificationRegistration& registration, bool final,
                                    const OI_AVRCP_EVENT& event) {
    StackLockGuard stack;
    OI_AVRCPTarget_SendNotificationResponse(&registration.address, registration.label, final ? TRUE : FALSE, &event);
}

void RemoteClient::sendPlaybackStatusNotification(uint8_t status, bool final, Device* device,
                                                  const NotificationRegistration& registration) {
    platform::log::logDefault(remoteLog(),
                              "Sending %{public}s notification for playback state '%{public}s' to device %{private}s",
                              final ? "final" : "interim", playStatusName(status), describe(device).c_str());
    // Stopped, playing and paused.
    if (status <= 2) Signpost::instance()->traceEvent7to8(static_cast<uint64_t>(SignpostEvent::AvrcpPlaybackNotification));
    // The braces zero the whole event, so each sender sets only the fields that its own event ID
    // uses.
    OI_AVRCP_EVENT event{};
    event.eventId = 0x01;
    event.value = status;
    sendNotification(registration, final, event);
}

void RemoteClient::sendTrackChangedNotification(uint64_t track, bool final, Device* device,
                                                const NotificationRegistration& registration) {
    platform::log::logDefault(remoteLog(), "Sending %{public}s notification for track ID [%llu] to device %{private}s",
                              final ? "final" : "interim", static_cast<unsigned long long>(track),
                              describe(device).c_str());
    OI_AVRCP_EVENT event{};
    event.eventId = 0x02;
    // Writes the track ID with the highest octet first, as AVRCP requires, whatever the host's
    // byte order. For 0x0102030405060708, i = 0 shifts by 56 and stores 0x01, and i = 7 shifts by
    // 0 and stores 0x08.
    for (int i = 0; i < 8; ++i) event.identifier[i] = static_cast<OI_BYTE>(track >> (56 - 8 * i));
    sendNotification(registration, final, event);
}

void RemoteClient::sendSettingsChangedNotification(uint8_t repeat, uint8_t shuffle, bool final, Device* device,
                                                   const NotificationRegistration& registration) {
    platform::log::logDefault(remoteLog(),
                              "Sending %{public}s notification for player settings '%{public}s'/'%{public}s' to device "
                              "%{private}s",
                              final ? "final" : "interim", repeatName(repeat), shuffleName(shuffle),
                              describe(device).c_str());
    // The event holds only a pointer to this array, so it must stay in scope until
    // sendNotification has returned. Both settings go out together, even if only one has changed,
    // and `count` below is the number of pairs, not octets.
    const OI_BYTE pairs[4] = {kRepeat, repeat, kShuffle, shuffle};
    OI_AVRCP_EVENT event{};
    event.eventId = 0x08;
    event.count = 2;
    event.pairs = pairs;
    sendNotification(registration, final, event);
}

void RemoteClient::sendNowPlayingChangedNotification(bool final, Device* device,
                                                     const NotificationRegistration& registration) {
    platform::log::logDefault(remoteLog(), "Sending %{public}s notification for now playing content to device %{private}s",
                              final ? "final" : "interim", describe(device).c_str());
    OI_AVRCP_EVENT event{};
    // The ID is the entire message: it says that the list changed, not how. The controller has to
    // fetch the list again to find out.
    event.eventId = 0x09;
    sendNotification(registration, final, event);
}

void RemoteClient::sendAvailablePlayersChangedNotification(bool final, Device* device,
                                                           const NotificationRegistration& registration) {
    platform::log::logDefault(remoteLog(), "Sending %{public}s notification for available players to device %{private}s",
                              final ? "final" : "interim", describe(device).c_str());
    OI_AVRCP_EVENT event{};
    // Carries no player data either; the controller asks for the player list again.
    event.eventId = 0x0A;
    sendNotification(registration, final, event);
}

void RemoteClient::sendAddressedPlayerChangedNotification(uint16_t playerId, uint16_t uidCounter, bool final,
                                                          Device* device,
                                                          const NotificationRegistration& registration) {
    platform::log::logDefault(remoteLog(), "Sending %{public}s notification for player addressed %u to device %{private}s",
                              final ? "final" : "interim", playerId, describe(device).c_str());
    OI_AVRCP_EVENT event{};
    event.eventId = 0x0B;
    // The player ID travels with its UID counter, so the controller can tell whether the item UIDs
    // it holds still apply.
    event.playerId = playerId;
    event.uidCounter = uidCounter;
    sendNotification(registration, final, event);
}

void RemoteClient::sendUidsChangedNotification(uint16_t uidCounter, bool final, Device* device,
                                               const NotificationRegistration& registration) {
    platform::log::logDefault(remoteLog(), "Sending %{public}s notification for uidCounter %u to device %{private}s",
                              final ? "final" : "interim", uidCounter, describe(device).c_str());
    OI_AVRCP_EVENT event{};
    event.eventId = 0x0C;
    // The new counter is what the controller must quote in later requests that name items by UID.
    event.uidCounter = uidCounter;
    sendNotification(registration, final, event);
}

// ---- play status and element attributes -------------------------------------------------------

void RemoteClient::getPlayStatusInd(const BD_ADDR& address, uint8_t label) {
    Device* device = lookUp(address);
    platform::log::logDefault(remoteLog(), "Received 'get play status' request from device %{private}s",
                              describe(device).c_str());
    const BD_ADDR a = address;
    withBridge(device, [a, label, device](AVRCPMediaBridge& bridge) {
        bridge.GetPlayStatus([a, label, device](bool ok, uint32_t length, uint32_t position, uint8_t status) {
            // A failed query is still answered: zeros mean stopped, at position 0 of a track of
            // length 0.
            if (!ok) length = position = status = 0;
            platform::log::logDefault(remoteLog(), "Sending current play status (%{public}s - %u of %ums) to device %{private}s",
                                      playStatusName(status), position, length, describe(device).c_str());
            // Filled by position: length first, then position, then status. The first two are in
            // milliseconds and of the same type, so swapping them would compile without complaint.
            const OI_AVRCP_PLAY_STATUS play = {length, position, status};
            StackLockGuard stack;
            OI_STATUS s = OI_AVRCPTarget_GetPlayStatusResponse(&a, label, &play);
            if (s != OI_OK)
                platform::log::logError(remoteLog(), "Failed to respond to 'get play status' request: %{bluetooth:OI_STATUS}u",
                                        s);
        });
    });
}

void RemoteClient::getElementAttributesInd(const BD_ADDR& address, uint8_t label, uint8_t count,
                                           const uint32_t* attributes) {
    Device* device = lookUp(address);
    std::vector<uint32_t> ids;
    // In AVRCP a count of zero asks for every attribute; a null pointer is treated the same way.
    if (count > 0 && attributes) {
        platform::log::logDefault(remoteLog(),
                                  "Received 'get element attributes' (%d attribute%s) request from device %{private}s",
                                  count, plural(count), describe(device).c_str());
        // Copied out of the request, because the bridge's answer comes after this handler has
        // returned.
        ids.assign(attributes, attributes + count);
    } else {
        platform::log::logDefault(remoteLog(),
                                  "Received 'get element attributes' (all attributes) request from device %{private}s",
                                  describe(device).c_str());
        ids = {1, 2, 3, 4, 5, 6, 7};
    }
    const BD_ADDR a = address;
    // `this` is needed because the answer may leave a table behind in the client for continuation.
    withBridge(device, [this, a, label, ids](AVRCPMediaBridge& bridge) {
        bridge.GetElementAttributes([this, a, label, ids](bool ok, const AVRCPElementAttributes& element) {
            // If the query fails, a default element stands in, so the controller still gets an
            // entry for each known attribute it asked for.
            answerElementAttributes(a, label, ids, ok ? element : AVRCPElementAttributes{});
        });
    });
}

// Builds the answer in a heap-allocated table, since a long answer goes out in several packets and
// the stack reads the rest from the same memory later. The table is freed on return unless the
// stack reports that data is left over.
void RemoteClient::answerElementAttributes(const BD_ADDR& address, uint8_t label, const std::vector<uint32_t>& ids,
                                           const AVRCPElementAttributes& element) {
    Device* device = lookUp(address);
    auto table = std::make_unique<ElementTable>();
    // Shortens a text to the limit and logs it in its shortened form, so the log matches what is
    // sent. The format must take two strings, the value and then the device.
    auto text = [&](const char* format, const std::string& value) {
        // A cut through a character would send invalid UTF-8.
        std::string cut = truncateUTF8(value, kMaxTextBytes);
        platform::log::logDefault(remoteLog(), format, cut.c_str(), describe(device).c_str());
        return cut;
    };
    // AVRCP sends numbers as decimal text. Zero stands for unknown and becomes an empty string: 12
    // gives "12" with length 2, while 0 gives an entry of length 0.
    auto number = [&](const char* format, uint32_t value) {
        platform::log::logDefault(remoteLog(), format, value, describe(device).c_str());
        return value ? std::to_string(value) : std::string();
    };
    for (uint32_t id : ids) {
        // The table is filled up to seven entries, one per attribute AVRCP numbers here. A
        // repeated ID takes a slot each time, so a long request must be cut off before index 7.
        if (table->count == 7) break;
        std::string value;
        switch (id) {
            case 1: value = text("Sending attribute 'title: %{private}s' to device %{private}s", element.title); break;
            case 2: value = text("Sending attribute 'artist: %{private}s' to device %{private}s", element.artist); break;
            case 3: value = text("Sending attribute 'album: %{private}s' to device %{private}s", element.album); break;
            case 6: value = text("Sending attribute 'genre: %{private}s' to device %{private}s", element.genre); break;
            case 4: value = number("Sending attribute 'track number: %u' to device %{private}s", element.trackNumber); break;
            case 5: value = number("Sending attribute 'total tracks: %u' to device %{private}s", element.totalTracks); break;
            case 7: value = number("Sending attribute 'playing time: %ums' to device %{private}s", element.playingTime); break;
            default:
                platform::log::logError(remoteLog(), "Request for unknown attribute attributeID %d", static_cast<int>(id));
                // Goes on with the next ID in the loop, so an unknown one uses up no slot: a
                // request of 1, 9, 2 yields two entries, title and artist.
                continue;
        }
        const uint8_t i = table->count++;
        // The string must be in its final place before its address is taken below. A pointer into
        // the local `value` would dangle, above all for short strings that are stored inside the
        // object itself.
        table->values[i] = std::move(value);
        table->entries[i].id = id;
        table->entries[i].charset = kUtf8;
        // Fits in 16 bits, as texts are limited to 256 bytes and numbers are a few digits long.
        table->entries[i].length = static_cast<OI_UINT16>(table->values[i].size());
        // Stays valid when the table is handed to pendingContinuations_: moving the unique_ptr
        // passes on ownership but leaves the table and its strings where they are.
        table->entries[i].value = reinterpret_cast<const OI_BYTE*>(table->values[i].c_str());
    }
    // Held to the end of the function, across both the send and the storing of the table.
    // Otherwise a continue command could be handled on the stack thread between the two and find
    // no table to drop.
    StackLockGuard stack;
    // None of the requested IDs was known, for example a request for 9 alone.
    if (table->count == 0) {
        OI_AVRCPTarget_SendSimpleMetaResponse(&address, label, OI_AVRCP_GET_ELEMENT_ATTRIBUTES,
                                              OI_AVRCP_RESPONSE_INVALID_PARAMETER);
        return;
    }
    OI_STATUS s = OI_AVRCPTarget_GetElementAttributesResponse(&address, label, table->count, table->entries);
    // Not a failure: the first packet is out and the rest waits for the controller's continue
    // command. The table has to be kept under its device and PDU until then, because the stack
    // still points into it.
    if (s == OI_AVRCP_RESPONSE_PACKET_OVERFLOW) {
        platform::log::logDefault(remoteLog(),
                                  "Message too big, sent only the first chunk of data. Wait for next request from CT");
        // The layer now sends the rest from this table; an older one it no longer reads.
        pendingContinuations_[device][OI_AVRCP_GET_ELEMENT_ATTRIBUTES] = std::move(table);
        return;
    }
    if (s != OI_OK)
        platform::log::logError(remoteLog(), "Failed to respond to 'get element attributes' request on device %{private}s: %{bluetooth:OI_STATUS}u",
                                describe(device).c_str(), s);
}

// Takes no lock itself, so the caller must hold the stack lock, as the continue and abort handlers
// do on the stack thread. Frees the table the stack was reading from, so it may be called only
// once the stack is done with it. Does nothing if there is no table.
void RemoteClient::dropContinuation(Device* device, uint8_t pdu) {
    auto it = pendingContinuations_.find(device);
    if (it == pendingContinuations_.end()) return;
    it->second.erase(pdu);
    // A device with nothing pending keeps no empty map behind.
    if (it->second.empty()) pendingContinuations_.erase(it);
}

// Takes the stack lock itself, unlike dropContinuation. It searches with find() because operator[]
// would add an empty entry for a device that is merely asked about.
bool RemoteClient::hasPendingContinuation(Device* device, uint8_t pdu) {
    StackLockGuard stack;
    auto it = pendingContinuations_.find(device);
    return it != pendingContinuations_.end() && it->second.count(pdu) != 0;
}

void RemoteClient::continueInd(const BD_ADDR& address, uint8_t label, uint8_t pdu) {
    Device* device = lookUp(address);
    platform::log::logDefault(remoteLog(), "Received 'continue' command for PDU 0x%x from device %{private}s", pdu,
                              describe(device).c_str());
    // Sends the next packet from the entries given with the first one, so the stored table must
    // still be alive here. For an answer of three packets, the first continue returns overflow
    // again and keeps the table; the second returns OK and lets it go.
    OI_STATUS s = OI_AVRCPTarget_SendContinuingResponse(&address, label, pdu, nullptr);
    // More packets are to follow, so the table has to stay.
    if (s == OI_AVRCP_RESPONSE_PACKET_OVERFLOW) return;
    // On an error the table is kept as well; a later continue, an abort or a new long answer for
    // the same PDU can still release or replace it.
    if (s != OI_OK) {
        platform::log::logError(remoteLog(), "Failed to continue response for device %{private}s - result was %{bluetooth:OI_STATUS}u",
                                describe(device).c_str(), s);
        return;
    }
    // The controller's continue carries a label of its own: the table is found by its PDU.
    dropContinuation(device, pdu);
}

void RemoteClient::abortInd(const BD_ADDR& address, uint8_t label, uint8_t pdu) {
    Device* device = lookUp(address);
    platform::log::logDefault(remoteLog(), "Received 'abort' command for PDU 0x%x from device %{private}s", pdu,
                              describe(device).c_str());
    // The controller wants no more of this answer, so its strings needn't be kept any longer.
    dropContinuation(device, pdu);
    // The answer is OK whether or not anything was pending for that PDU.
    OI_AVRCPTarget_SendSimpleMetaResponse(&address, label, OI_AVRCP_ABORT_CONTINUING, OI_OK);
}
