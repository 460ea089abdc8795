// The target's media-player and browsing commands: each goes to the device's media bridge and
// its answer is built and sent from the media queue.

#include "Server/audio/AVRCPMediaBridge.h"
#include "Server/audio/RemoteBrowsing.h"
#include "Server/audio/RemoteClient.h"
#include "Server/audio/RemoteClientInternal.h"
#include "Server/core/Locks.h"
#include "Server/core/WorkQueue.h"

using namespace remoteclient;
namespace rb = remotebrowsing;

namespace {

// The immediate answers go out on the stack thread, which already holds the stack lock; the
// completions on the media queue take it around the send.
enum class Thread { Stack, Media };

// The default suits the bridge completions; a handler answering directly from the stack thread has
// to pass Thread::Stack. Both the address and the bytes are handed over as pointers, so the
// caller's objects must live until this returns. The status goes back to the caller, which does
// the logging.
OI_STATUS sendBrowsing(const BD_ADDR& address, uint8_t label, const std::vector<uint8_t>& bytes,
                       Thread thread = Thread::Media) {
    // One lambda serves both paths, so the locked and the unlocked send can't drift apart.
    // Capturing by reference is fine because it runs before the function returns.
    auto send = [&] {
        return OI_AVRCPTarget_SendBrowsingResponse(&address, label, bytes.data(),
                                                   static_cast<OI_UINT16>(bytes.size()));
    };
    if (thread == Thread::Stack) return send();
    // The guard lives until the return expression has been evaluated, so the whole send happens
    // under the lock.
    StackLockGuard stack;
    return send();
}

// Answers a command that came over the control channel, where the reply is a full AV/C frame and
// not bare browsing bytes. The response code and the parameters are both derived from the same
// status, so they agree with each other.
OI_STATUS sendControl(const BD_ADDR& address, uint8_t label, uint8_t pdu, uint8_t status,
                      Thread thread = Thread::Media) {
    // This has to stay a named local: the frame below keeps only a raw pointer into it, and a
    // temporary would be gone before the send.
    const std::vector<uint8_t> params = rb::controlParameters(pdu, status);
    const OI_AVRCP_FRAME frame = {rb::controlResponseCode(status), OI_AVRCP_SUBUNIT_PANEL, 0, 0, params.data(),
                                  static_cast<OI_UINT16>(params.size())};
    if (thread == Thread::Stack) return OI_AVRCPTarget_SendResponse(&address, label, &frame);
    StackLockGuard stack;
    return OI_AVRCPTarget_SendResponse(&address, label, &frame);
}

// The command name is logged as public text, so callers should pass a fixed literal and nothing
// that came from the remote device.
void logSendFailure(OI_STATUS s, const char* what) {
    if (s != OI_OK)
        platform::log::logError(remoteLog(), "Failed to send browsing response to %{public}s: %{bluetooth:OI_STATUS}u",
                                what, s);
}

}  // namespace

// Returns false and leaves `mtu` untouched when the device has no entry. The completions that size
// their answer by the MTU then log and return without building one. The lock is released on
// return, so the value is a snapshot and the later send takes the lock again for itself.
bool RemoteClient::browsingMtu(Device* device, uint16_t& mtu) {
    // Written on the stack thread: read under the stack lock.
    StackLockGuard stack;
    auto it = browsingMtus_.find(device);
    if (it == browsingMtus_.end()) return false;
    mtu = it->second;
    return true;
}

// Inserts an entry or overwrites the one already there, under the same lock that the lookup takes.
void RemoteClient::setBrowsingMtuForTests(Device* device, uint16_t mtu) {
    StackLockGuard stack;
    browsingMtus_[device] = mtu;
}

void RemoteClient::setAddressedPlayerInd(const BD_ADDR& address, uint8_t label, uint16_t player) {
    // The result is null when there is no device manager. The log line copes with that through
    // describe(), and the pointer is then only passed along as a key for the session lookup.
    Device* device = lookUp(address);
    platform::log::logDefault(remoteLog(), "Received 'SetAddressedPlayer' request (id - %u) from device %{private}s",
                              player, describe(device).c_str());
    // The lambdas run after this handler has returned, so they capture a copy of the address and
    // not the caller's reference.
    const BD_ADDR a = address;
    // The player ID isn't checked here. The bridge decides, and its status goes unchanged into the
    // control response. The inner lambda captures everything it needs by value, because the outer
    // one may be gone when the bridge answers.
    withBridge(device, [a, label, player, device](AVRCPMediaBridge& bridge) {
        bridge.SetAddressedPlayer(player, [a, label, device](uint8_t status) {
            platform::log::logDefault(remoteLog(), "Sending 'SetAddressedPlayer' response (result - %02x) to device %{private}s",
                                      status, describe(device).c_str());
            OI_STATUS s = sendControl(a, label, rb::kSetAddressedPlayer, status);
            if (s != OI_OK)
                platform::log::logError(remoteLog(), "Failed to send response to SetAddressedPlayer: %{bluetooth:OI_STATUS}u", s);
        });
    });
}

// Unlike SetAddressedPlayer, this is answered on the browsing channel, and the answer carries a
// list of folder names of varying length. That is why the completion needs the MTU and therefore
// captures `this`.
void RemoteClient::setBrowsedPlayerInd(const BD_ADDR& address, uint8_t label, uint16_t player) {
    Device* device = lookUp(address);
    platform::log::logDefault(remoteLog(), "Received 'SetBrowsedPlayer' request (id - %u) from device %{private}s",
                              player, describe(device).c_str());
    const BD_ADDR a = address;
    withBridge(device, [this, a, label, player, device](AVRCPMediaBridge& bridge) {
        bridge.SetBrowsedPlayer(player, [this, a, label, device](uint8_t status, uint16_t uidCounter, uint32_t items,
                                                                 const std::vector<std::string>& folders) {
            // The MTU is looked up when the bridge answers and not when the request arrives, so
            // the response is sized by the value in force at the time of sending.
            uint16_t mtu = 0;
            if (!browsingMtu(device, mtu)) {
                platform::log::logError(remoteLog(), "Cannot find the MTU for device %{private}s", describe(device).c_str());
                return;
            }
            const std::vector<uint8_t> bytes = rb::setBrowsedPlayerResponse(status, uidCounter, items, folders, mtu);
            // Octet 3 of a browsing response is the status, after the one-octet PDU ID and the
            // two-octet length. Logging it from the built bytes shows what is really sent, even if
            // the builder chose another status than the bridge's. The builder must therefore
            // return at least four octets.
            platform::log::logDefault(remoteLog(),
                                      "Sending 'SetBrowsedPlayer' response (result - %02x, nbItems - %u, length - %u) to device %{private}s",
                                      bytes[3], items, static_cast<unsigned>(bytes.size()), describe(device).c_str());
            logSendFailure(sendBrowsing(a, label, bytes), "SetBrowsedPlayer");
        });
    });
}

void RemoteClient::changePathInd(const BD_ADDR& address, uint8_t label, uint16_t uidCounter, uint8_t direction,
                                 const uint8_t* folder) {
    Device* device = lookUp(address);
    // Zero means up in AVRCP and 1 means down; the comparison treats every nonzero value as down.
    const bool up = direction == 0;
    platform::log::logDefault(remoteLog(), "Received 'ChangePath(%{public}s)' request (uidCounter - %u) from device %{private}s",
                              up ? "up" : "down", uidCounter, describe(device).c_str());
    // The UID is decoded before the hop to the media queue, so the lambda carries a plain number
    // and not a pointer into the request.
    const uint64_t uid = rb::readUid(folder);
    const BD_ADDR a = address;
    withBridge(device, [a, label, uidCounter, up, uid, device](AVRCPMediaBridge& bridge) {
        bridge.ChangePath(uidCounter, up, uid, [a, label, device](uint8_t status, uint32_t items) {
            platform::log::logDefault(remoteLog(), "Sending 'ChangePath' response (result - %02x, nbItems - %u) to device %{private}s",
                                      status, items, describe(device).c_str());
            // The answer holds just a status and a count, so it needs no MTU, and the lambdas
            // don't capture `this`.
            logSendFailure(sendBrowsing(a, label, rb::changePathResponse(status, items)), "ChangePath");
        });
    });
}

// Scope 0, the list of media players, is accepted here, while the attribute and play commands
// refuse it. The start and end of the range go to the bridge as received.
void RemoteClient::getFolderItemsInd(const BD_ADDR& address, uint8_t label, uint8_t scope, uint32_t start,
                                     uint32_t end, uint8_t count, const uint32_t* attributes) {
    Device* device = lookUp(address);
    platform::log::logDefault(remoteLog(),
                              "Received 'GetFolderItems(%{public}s)' request (startItem - %u, endItem - %u) from device %{private}s",
                              rb::scopeName(scope), start, end, describe(device).c_str());
    // Scopes 0 to 3 pass. Scope 4, for example, is answered at once with an invalid-scope status
    // and never reaches the bridge.
    if (scope > 3) {
        logSendFailure(sendBrowsing(address, label, rb::statusResponse(rb::kGetFolderItems, rb::kStatusInvalidScope), Thread::Stack),
                       "GetFolderItems");
        return;
    }
    // The IDs are gathered into a vector that the lambda owns, as the request's array can't be
    // relied on after this handler returns.
    const std::vector<uint32_t> ids = rb::attributeIds(count, attributes);
    const BD_ADDR a = address;
    withBridge(device, [this, a, label, scope, start, end, ids, device](AVRCPMediaBridge& bridge) {
        bridge.GetFolderItems(scope, start, end, ids,
                              [this, a, label, device](uint8_t status, uint16_t uidCounter,
                                                       const std::vector<std::unique_ptr<BT::RemoteItem>>& items) {
                                  uint16_t mtu = 0;
                                  if (!browsingMtu(device, mtu)) {
                                      platform::log::logError(remoteLog(), "Cannot find the MTU for device %{private}s",
                                                              describe(device).c_str());
                                      return;
                                  }
                                  // Set by the builder to the number of items it put into the
                                  // response, which can be lower than items.size() when the MTU is
                                  // small. It must not exceed that size, since the loop below
                                  // indexes `items` with it.
                                  uint16_t taken = 0;
                                  const std::vector<uint8_t> bytes =
                                      rb::folderItemsResponse(status, uidCounter, items, mtu, taken);
                                  platform::log::logDefault(
                                      remoteLog(),
                                      "Sending 'GetFolderItems' response (result - %02x, nbItems - %u, length - %u) to device %{private}s",
                                      status, taken, static_cast<unsigned>(bytes.size()), describe(device).c_str());
                                  for (uint16_t i = 0; i < taken; ++i)
                                      platform::log::logDebug(remoteLog(), "Sending item \"%{private}s\"",
                                                              items[i]->name.c_str());
                                  logSendFailure(sendBrowsing(a, label, bytes), "GetFolderItems");
                              });
    });
}

void RemoteClient::getItemAttributesInd(const BD_ADDR& address, uint8_t label, uint8_t scope, const uint8_t* uidOctets,
                                        uint16_t uidCounter, uint8_t count, const uint32_t* attributes) {
    Device* device = lookUp(address);
    platform::log::logDefault(remoteLog(),
                              "Received 'GetItemAttributes(%{public}s)' request (uidCounter - %u) from device %{private}s",
                              rb::scopeName(scope), uidCounter, describe(device).c_str());
    // Scope 0 is refused as well, because the player list holds players and not media items with a
    // UID to look up. So 1, 2 and 3 pass, and 0 and 4 get the invalid-scope answer.
    if (scope == 0 || scope > 3) {
        logSendFailure(sendBrowsing(address, label, rb::statusResponse(rb::kGetItemAttributes, rb::kStatusInvalidScope),
                                    Thread::Stack),
                       "GetItemAttributes");
        return;
    }
    const std::vector<uint32_t> ids = rb::attributeIds(count, attributes);
    const uint64_t uid = rb::readUid(uidOctets);
    const BD_ADDR a = address;
    withBridge(device, [this, a, label, scope, uid, uidCounter, ids, device](AVRCPMediaBridge& bridge) {
        bridge.GetItemAttributes(
            scope, uid, uidCounter, ids,
            [this, a, label, device](uint8_t status, const std::vector<std::unique_ptr<BT::RemoteAttribute>>& attrs) {
                uint16_t mtu = 0;
                if (!browsingMtu(device, mtu)) {
                    platform::log::logError(remoteLog(), "Cannot find the MTU for device %{private}s", describe(device).c_str());
                    return;
                }
                // One octet is enough here, because the response's attribute count is itself one
                // octet. As with folder items, the builder reports how many entries it used, and
                // only those are logged.
                uint8_t taken = 0;
                const std::vector<uint8_t> bytes = rb::itemAttributesResponse(status, attrs, mtu, taken);
                platform::log::logDefault(
                    remoteLog(),
                    "Sending 'GetItemAttributes' response (result - %02x, nbAttributes - %u, length - %u) to device %{private}s",
                    status, taken, static_cast<unsigned>(bytes.size()), describe(device).c_str());
                for (uint8_t i = 0; i < taken; ++i)
                    platform::log::logDebug(remoteLog(), "Sending '%{public}s' attribute: \"%{private}s\"",
                                            rb::attributeName(attrs[i]->attributeId), attrs[i]->value.c_str());
                logSendFailure(sendBrowsing(a, label, bytes), "GetItemAttributes");
            });
    });
}

void RemoteClient::searchInd(const BD_ADDR& address, uint8_t label, uint16_t charset, uint16_t length,
                             const uint8_t* text) {
    Device* device = lookUp(address);
    // The text comes with a length and no promise of a terminating zero, so the length is given
    // explicitly. A null pointer yields an empty search string.
    const std::string copy = text ? std::string(reinterpret_cast<const char*>(text), length) : std::string();
    platform::log::logDefault(remoteLog(), "Received 'Search(\"%{private}s\")' request from device %{private}s",
                              copy.c_str(), describe(device).c_str());
    // The bridge gets the text without its character set, so anything but UTF-8 has to be turned
    // away before that information is lost.
    if (charset != BT::kRemoteCharacterSetUTF8) {
        logSendFailure(sendBrowsing(address, label, rb::statusResponse(rb::kSearch, rb::kStatusInvalidParameter), Thread::Stack),
                       "Search");
        return;
    }
    const BD_ADDR a = address;
    withBridge(device, [a, label, copy, device](AVRCPMediaBridge& bridge) {
        bridge.Search(copy, [a, label, device](uint8_t status, uint16_t uidCounter, uint32_t items) {
            platform::log::logDefault(remoteLog(), "Sending 'Search' response (result - %02x, nbItems - %u) to device %{private}s",
                                      status, items, describe(device).c_str());
            // Only the number of hits is returned. The controller fetches the hits themselves with
            // GetFolderItems on the search scope.
            logSendFailure(sendBrowsing(a, label, rb::searchResponse(status, uidCounter, items)), "Search");
        });
    });
}

// Although it names a browsed item, PlayItem is a control-channel command, so both the refusal and
// the final answer go through sendControl.
void RemoteClient::playItemInd(const BD_ADDR& address, uint8_t label, uint8_t scope, const uint8_t* uidOctets,
                               uint16_t uidCounter) {
    Device* device = lookUp(address);
    platform::log::logDefault(remoteLog(), "Received 'PlayItem(%{public}s)' request (uidCounter - %u) from device %{private}s",
                              rb::scopeName(scope), uidCounter, describe(device).c_str());
    // Playing needs a media item, so the player list (scope 0) is refused along with values above
    // 3.
    if (scope < 1 || scope > 3) {
        sendControl(address, label, rb::kPlayItem, rb::kStatusInvalidScope, Thread::Stack);
        return;
    }
    const uint64_t uid = rb::readUid(uidOctets);
    const BD_ADDR a = address;
    withBridge(device, [a, label, scope, uid, uidCounter, device](AVRCPMediaBridge& bridge) {
        bridge.PlayItem(scope, uid, uidCounter, [a, label, device](uint8_t status) {
            platform::log::logDefault(remoteLog(), "Sending 'play item' response (result - %02x) to device %{private}s",
                                      status, describe(device).c_str());
            OI_STATUS s = sendControl(a, label, rb::kPlayItem, status);
            if (s != OI_OK)
                platform::log::logError(remoteLog(), "Failed to send response to PlayItem: %{bluetooth:OI_STATUS}u", s);
        });
    });
}
