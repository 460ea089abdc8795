// The AVRCP profile's object, registration, connections, the remote capability check, absolute
// volume, pass-through commands with their call-time gating, and its service.

#include "Server/audio/RemoteClient.h"
#include "Server/audio/RemoteClientInternal.h"

#include <cmath>
#include <mutex>

#include "Server/audio/A2DPProfile.h"
#include "Server/core/Signpost.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceDefaults.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/SdpManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "stack/profiles/sdp_dataelem.h"

namespace {

using namespace remoteclient;

constexpr uint16_t kProfileDescriptorList = 0x0009;
constexpr uint16_t kSupportedFeatures = 0x0311;
constexpr uint16_t kRemoteControlUuid = 0x110E;
constexpr uint16_t kTargetClass = 0x110C;
constexpr uint16_t kControllerClass = 0x110F;
constexpr uint16_t kBrowsingFeature = 0x40;
constexpr int kDefaultsAbsoluteVolumeBroken = 13;
constexpr int kDefaultsBrowsingBroken = 14;
// The one failure that sdpQueryComplete() does not retry.
constexpr int kSdpTimeoutResult = 307;
constexpr uint8_t kVolumeChangedEvent = 0x0D;

const char kServiceName[] = "AVRCP Device";
const char kServiceDescription[] = "Remote Control Device";
// sizeof counts the terminating zero, which must not travel in the record, so it is taken off: 12
// bytes for the first text.
const OI_SDP_ATTRIBUTE kSdpAttributes[2] = {
    {0x0100, OI_ELEMENT_TEXT(kServiceName, sizeof(kServiceName) - 1)},
    {0x0101, OI_ELEMENT_TEXT(kServiceDescription, sizeof(kServiceDescription) - 1)},
};
const OI_AVRCP_SDP_ATTRIBUTES kExtraAttributes = {kSdpAttributes, 2};

// The attribute's elements are deep copies, ours to free.
struct Elements {
    // Copying this struct would leave two owners of the same element data and free it twice, so
    // callers fill it in place and keep it local.
    std::vector<OI_DATAELEM> v;
    ~Elements() {
        for (OI_DATAELEM& e : v) freeSdpDataElement(&e);
    }
};

// The A/V Remote Control version in the profile descriptor list of the record for `cls`; 0
// when the record, the attribute or the descriptor is missing.
uint16_t remoteControlVersion(Device* device, uint16_t cls) {
    Elements elements;
    if (!device || !device->getSdpAttribute(OI_ELEMENT_UUID16(cls), kProfileDescriptorList, elements.v)) return 0;
    uint16_t version = 0;
    // The descriptor may sit at some depth, so sequences are walked recursively. In a list holding
    // the pair (UUID 0x110E, UINT 0x0104), the outer level finds no match, the inner one does, and
    // the result is 0x0104. Should several pairs match, the last one visited wins.
    std::function<void(const OI_DATAELEM&)> walk = [&](const OI_DATAELEM& e) {
        if (e.type != OI_DATAELEM_SEQ || !e.value.list) return;
        // Looks for the UUID with an integer right behind it. Writing i + 1 < size keeps an empty
        // sequence from wrapping the unsigned bound, and the size limit of 4 admits just the UUIDs
        // that fit value.uint.
        for (unsigned i = 0; i + 1 < e.size; ++i)
            if (e.value.list[i].type == OI_DATAELEM_UUID && e.value.list[i].size <= 4 &&
                e.value.list[i].value.uint == kRemoteControlUuid && e.value.list[i + 1].type == OI_DATAELEM_UINT)
                version = static_cast<uint16_t>(e.value.list[i + 1].value.uint);
        for (unsigned i = 0; i < e.size; ++i) walk(e.value.list[i]);
    };
    for (const OI_DATAELEM& e : elements.v) walk(e);
    return version;
}

// A missing device or missing defaults count as the flag not being set, so an unknown device is
// not treated as broken.
bool defaultsFlag(Device* device, int flag) {
    DeviceDefaults defaults;
    return device && device->getDeviceDefaults(defaults) && defaults.flag(flag);
}

// ---- stack callback tables ------------------------------------------------------------------

RemoteClient* rc() {
    return RemoteClient::instance();
}

// The lambdas capture nothing, since the stack takes plain function pointers; they reach the
// object through rc(). The address is passed on by reference, so a method that defers work has to
// copy it first.
const OI_AVRCP_CALLBACKS kCommonCallbacks = {
    [](const BD_ADDR* a) { rc()->connectInd(*a); },
    [](const BD_ADDR* a, OI_STATUS reason) { rc()->disconnectInd(*a, reason); },
    [](const BD_ADDR* a, OI_STATUS status) { rc()->connectCfm(*a, status); },
    [](const BD_ADDR* a, OI_STATUS status) { rc()->browsingConnected(*a, status, OI_AVRCP_BrowsingConnectMtu()); },
};

// Entries are matched to the stack's callbacks by position. A null keeps the slot of a command
// that is not handled; removing one would shift the later handlers onto the wrong commands.
const OI_AVRCPTarget_METADATA_CALLBACKS kMetadataCallbacks = {
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT8 id) { rc()->getCapabilitiesInd(*a, l, id); },
    [](const BD_ADDR* a, OI_UINT8 l) { rc()->listPlayerAttributesInd(*a, l); },
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT8 attr) { rc()->listPlayerAttributeValuesInd(*a, l, attr); },
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT8 n, const OI_BYTE* ids) {
        rc()->getPlayerAttributeValuesInd(*a, l, n, ids);
    },
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT8 n, const OI_BYTE* pairs) {
        rc()->setPlayerAttributeValuesInd(*a, l, n, pairs);
    },
    nullptr,  // attribute texts
    nullptr,  // value texts
    nullptr,  // displayable character set
    nullptr,  // battery status of the controller
    [](const BD_ADDR* a, OI_UINT8 l, const OI_BYTE*, OI_UINT8 n, const OI_UINT32* ids) {
        rc()->getElementAttributesInd(*a, l, n, ids);
    },
    [](const BD_ADDR* a, OI_UINT8 l) { rc()->getPlayStatusInd(*a, l); },
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT8 event, OI_UINT32) { rc()->registerNotificationInd(*a, l, event); },
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT8 pdu, OI_UINT16, OI_UINT16) { rc()->continueInd(*a, l, pdu); },
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT8 pdu) { rc()->abortInd(*a, l, pdu); },
    nullptr,  // vendor-unique pass-through
    // The media-player and browsing commands, on whatever browsing channel the layer opens.
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT16 player) { rc()->setAddressedPlayerInd(*a, l, player); },
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT16 player) { rc()->setBrowsedPlayerInd(*a, l, player); },
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT8 scope, OI_UINT32 start, OI_UINT32 end, OI_UINT8 n, const OI_UINT32* ids) {
        rc()->getFolderItemsInd(*a, l, scope, start, end, n, ids);
    },
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT16 counter, OI_UINT8 direction, const OI_BYTE* folder) {
        rc()->changePathInd(*a, l, counter, direction, folder);
    },
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT8 scope, const OI_BYTE* uid, OI_UINT16 counter, OI_UINT8 n,
       const OI_UINT32* ids) { rc()->getItemAttributesInd(*a, l, scope, uid, counter, n, ids); },
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT16 charset, OI_UINT16 length, const OI_BYTE* text) {
        rc()->searchInd(*a, l, charset, length, text);
    },
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT8 scope, const OI_BYTE* uid, OI_UINT16 counter) {
        rc()->playItemInd(*a, l, scope, uid, counter);
    },
    nullptr,  // add to now playing
    nullptr,  // the target takes no volume commands
};

const OI_AVRCPTarget_CALLBACKS kTargetCallbacks = {
    [](const BD_ADDR* a, OI_UINT8 l, OI_UINT8 op) { rc()->passThroughInd(*a, l, op); },
    nullptr,
    &kMetadataCallbacks,
    nullptr,
};

const OI_AVRCPController_CALLBACKS kControllerCallbacks = {
    // Confirmations (pass-through answers, failed commands) need nothing.
    [](const BD_ADDR*, OI_UINT8, const OI_AVRCP_FRAME*, OI_STATUS) {},
    [](const BD_ADDR* a, OI_UINT8, const OI_AVRCP_FRAME* frame, OI_UINT8 pdu, OI_UINT8, OI_STATUS status) {
        rc()->commandResponse(*a, status, pdu, frame);
    },
    nullptr,
};

// Fields not set here are zero through the value initialization. 672 is the L2CAP default MTU.
OI_L2CAP_CONNECT_PARAMS channelParams() {
    OI_L2CAP_CONNECT_PARAMS p{};
    p.inMtu = 672;
    p.flushTimeout = 0xFFFF;  // never flushed
    p.linkTimeout = 5000;
    p.maxPackets = 2;
    p.priority = 5;
    return p;
}

}  // namespace

// call_once installs the client as the sessions' notification sender before a caller can get the
// pointer, hence before connectCfm() makes a session. The object is not deleted, so callbacks and
// queued tasks may use it for the life of the process.
RemoteClient* RemoteClient::instance() {
    static std::once_flag once;
    static RemoteClient* client = nullptr;
    std::call_once(once, [] {
        client = new RemoteClient();
        RemoteMediaSession::setNotificationSender(client);
    });
    return client;
}

RemoteClient::RemoteClient() : Profile(kProfileAvrcpTarget) {}

RemoteClient::~RemoteClient() = default;

// ---- registration -----------------------------------------------------------------------------

int RemoteClient::registerProfile() {
    // The shared callbacks go first, then the target role, then the controller role. A failure
    // takes back the steps already done, so the result is either 0 with the three in place or 1
    // with the earlier ones withdrawn.
    OI_STATUS s = OI_AVRCP_RegisterCallbacks(&kCommonCallbacks);
    if (s != OI_OK) {
        platform::log::logError(remoteLog(), "Failed to register AVRCP callbacks - result was %{bluetooth:OI_STATUS}u",
                                s);
        return 1;
    }
    SystemInfo* info = SystemInfo::instance();
    const bool browsing = info && info->supportsAVRCPBrowsing();
    static const OI_BYTE kCompany[3] = {0x00, 0x19, 0x58};
    // With browsing the feature mask gains 0x00C0, which includes the 0x40 bit that
    // browsingWanted() looks for in a peer's record.
    s = OI_AVRCPTarget_Register(&kTargetCallbacks, browsing ? 0x00D1 : 0x0011, kCompany, &kExtraAttributes);
    if (s != OI_OK) {
        platform::log::logError(remoteLog(), "Failed to register as an AVRCP Target - result was %{bluetooth:OI_STATUS}u",
                                s);
        OI_AVRCP_DeregisterCallbacks();
        return 1;
    }
    s = OI_AVRCPController_Register(&kControllerCallbacks, 0x0002, &kExtraAttributes);
    if (s != OI_OK) {
        platform::log::logError(remoteLog(),
                                "Failed to register as an AVRCP controller - result was %{bluetooth:OI_STATUS}u", s);
        // Taken back in reverse order: the role first, then the callbacks it was registered on top
        // of.
        OI_AVRCPTarget_Deregister();
        OI_AVRCP_DeregisterCallbacks();
        return 1;
    }
    return 0;
}

// Both roles go before the shared callbacks, as registerProfile() put those in first. The first
// step that fails ends the method with 1, and the steps after it are not tried.
int RemoteClient::deregisterProfile() {
    OI_STATUS s = OI_AVRCPTarget_Deregister();
    if (s != OI_OK) {
        platform::log::logError(remoteLog(),
                                "Failed to deregister as an AVRCP Target - result was %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    s = OI_AVRCPController_Deregister();
    if (s != OI_OK) {
        platform::log::logError(remoteLog(),
                                "Failed to deregister as an AVRCP controller - result was %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    s = OI_AVRCP_DeregisterCallbacks();
    if (s != OI_OK) {
        platform::log::logError(remoteLog(), "Failed to deregister AVRCP callbacks - result was %{bluetooth:OI_STATUS}u",
                                s);
        return 1;
    }
    return 0;
}

// ---- connections --------------------------------------------------------------------------------

bool RemoteClient::browsingWanted(Device* device) {
    // Browsing takes four things: support on this host, a peer version above 1.3, the browsing bit
    // in the peer's record and no entry in the defaults that marks it broken. Both connect() and
    // connectInd() ask here, so the two directions follow one policy.
    SystemInfo* info = SystemInfo::instance();
    if (!info || !info->supportsAVRCPBrowsing() || !device) return false;
    // 0x0103 is version 1.3, so 0x0104 passes. The 0 that stands for a missing record or
    // descriptor is refused by the same test.
    if (remoteControlVersion(device, kControllerClass) <= 0x0103) return false;
    Elements features;
    // Emptiness and type are tested before the value is read, because value is a union and its
    // integer has meaning just for a UINT element.
    if (!device->getSdpAttribute(OI_ELEMENT_UUID16(kRemoteControlUuid), kSupportedFeatures, features.v) ||
        features.v.empty() || features.v[0].type != OI_DATAELEM_UINT ||
        (features.v[0].value.uint & kBrowsingFeature) == 0)
        return false;
    const bool broken = defaultsFlag(device, kDefaultsBrowsingBroken);
    platform::log::logDefault(remoteLog(), "Browsing is supported on device %{private}s, isBrowsingBroken %d",
                              describe(device).c_str(), broken ? 1 : 0);
    return !broken;
}

// A result of 0 says that the request went out, not that the link is up: the outcome arrives in
// connectCfm(), which creates the session and reports the device connected.
int RemoteClient::connect(Device* device) {
    if (!device) return 1;
    const OI_L2CAP_CONNECT_PARAMS params = channelParams();
    OI_STATUS s = OI_AVRCP_Connect(&device->address(), &params, browsingWanted(device) ? TRUE : FALSE);
    if (s != OI_OK) {
        platform::log::logError(remoteLog(), "Failed to connect to device %{private}s: %{bluetooth:OI_STATUS}u",
                                describe(device).c_str(), s);
        return 1;
    }
    return 0;
}

// As with connect(), 0 means the request was taken. The per-device state stays until
// disconnectInd() clears it.
int RemoteClient::disconnect(Device* device) {
    if (!device) return 1;
    OI_STATUS s = OI_AVRCP_Disconnect(&device->address());
    if (s != OI_OK) {
        platform::log::logError(remoteLog(), "Failed to disconnect from device %{private}s: %{bluetooth:OI_STATUS}u",
                                describe(device).c_str(), s);
        return 1;
    }
    return 0;
}

// An address without a known device is rejected. An answer goes to the stack in both cases, and
// browsing is offered just for an accepted device.
void RemoteClient::connectInd(const BD_ADDR& address) {
    Device* device = lookUp(address);
    const bool accept = device && acceptIncomingConnection(device);
    platform::log::logDefault(remoteLog(), "%{public}s incoming connection attempt from device %{private}s",
                              accept ? "Accepting" : "Rejecting", describe(device).c_str());
    bool browsing = false;
    if (accept) {
        browsing = browsingWanted(device);
        // Set before the answer goes out, so the device is already marked as connecting when the
        // confirmation comes.
        setDeviceConnecting(device, true);
    }
    OI_STATUS s = OI_AVRCP_ConnectResponse(&address, accept ? TRUE : FALSE, browsing ? TRUE : FALSE);
    if (s != OI_OK) {
        platform::log::logError(remoteLog(),
                                "Failed to %{public}s connection attempt from device %{private}s - result was "
                                "%{bluetooth:OI_STATUS}u",
                                accept ? "accept" : "reject", describe(device).c_str(), s);
        // A non-zero result ends the attempt as failed. A rejected device was not marked as
        // connecting, so there is nothing to end for it.
        if (accept) setDeviceConnected(device, 1);
    }
}

void RemoteClient::connectCfm(const BD_ADDR& address, OI_STATUS status) {
    Device* device = lookUp(address);
    if (!device) return;
    if (status != OI_OK) {
        platform::log::logError(remoteLog(), "Failed to connect to device %{private}s - result was %{bluetooth:OI_STATUS}u",
                                describe(device).c_str(), status);
        setDeviceConnected(device, StackManager::resultFromStatus(status, 20000));
        return;
    }
    platform::log::logDefault(remoteLog(), "RemoteClient connect confirm device %{private}s with result %{bluetooth:OI_STATUS}u",
                              describe(device).c_str(), status);
    {
        MutexGuard g(sessionLock_);
        // Stored before the device is reported connected, so that a command arriving from then on
        // finds a session. A session still held for the device is replaced, and tasks that share
        // it keep it alive until they finish.
        mediaSessions_[device] = std::make_shared<RemoteMediaSession>();
    }
    // The capability check needs a version to decide on. Without records or a known version an SDP
    // query runs first, and sdpQueryComplete() then makes the check.
    if (device->hasSdpRecords() && device->getLastAVRCPVersion() != 0) {
        queryDeviceCapabilities(device);
    } else {
        platform::log::logDefault(remoteLog(), "Delaying capability check for device %{private}s as SDP is missing",
                                  describe(device).c_str());
        startSdp(device);
    }
    // Reported without waiting for the capability check, so absolute volume may become available
    // some time after the connection does.
    setDeviceConnected(device, 0);
}

void RemoteClient::startSdp(Device* device) {
    std::function<void(Device*)> runner;
    {
        MutexGuard g(sdpLock_);
        // Copied out so that it runs without sdpLock_: a runner that finishes at once may call
        // sdpQueryComplete(), which takes that lock.
        runner = sdpRunner_;
    }
    if (runner)
        runner(device);
    else if (SdpManager* sdp = SdpManager::instance())
        sdp->runSdpOnDevice(device, this, true);
}

void RemoteClient::setSdpRunnerForTests(std::function<void(Device*)> runner) {
    MutexGuard g(sdpLock_);
    sdpRunner_ = std::move(runner);
}

// Decides whether to ask the peer for its capabilities, the first step towards absolute volume. A
// version found in the target record is remembered on the device; if the record gives none, the
// remembered version is used, and 0 there fails the check below.
void RemoteClient::queryDeviceCapabilities(Device* device) {
    uint16_t version = remoteControlVersion(device, kTargetClass);
    if (version)
        device->setLastAVRCPVersion(version);
    else
        version = device->getLastAVRCPVersion();
    const bool brokenAbs = defaultsFlag(device, kDefaultsAbsoluteVolumeBroken);
    if (version < kVersion14 || brokenAbs) {
        platform::log::logDefault(
            remoteLog(), "Skipping capability check for device %{private}s with remote control version 0x%x, brokenAbs %d",
            describe(device).c_str(), version, brokenAbs ? 1 : 0);
        return;
    }
    platform::log::logDefault(remoteLog(),
                              "Querying capabilities of remote device %{private}s to see if they support absolute volume",
                              describe(device).c_str());
    // The label is not kept: commandResponse() tells answers apart by their PDU, not by their
    // transaction.
    OI_UINT8 label = 0;
    OI_STATUS s = OI_AVRCPController_GetCapabilities(&device->address(), &label);
    if (s != OI_OK)
        platform::log::logError(remoteLog(), "Failed to send capability request - result was %{bluetooth:OI_STATUS}u", s);
}

// Receives the result of the query made by startSdp(). Success leads on to the capability check
// and a failure is retried within limits; when the tries run out, the connection stays up without
// that check.
void RemoteClient::sdpQueryComplete(Device* device, int result) {
    platform::log::logDefault(remoteLog(), "RemoteClient queryComplete for device %{private}s with result %d",
                              describe(device).c_str(), result);
    if (!device) return;
    MutexGuard g(sdpLock_);
    if (result == 0) {
        sdpAttempts_.erase(device);
        // Released before the stack lock is requested, so this method does not wait for one lock
        // while holding the other.
        g.unlock();
        // This does not arrive through the stack's callback tables as connectCfm() does, so the
        // lock for the AVRCP call has to be taken here.
        StackLockGuard stack;
        queryDeviceCapabilities(device);
        return;
    }
    // One count per device: overlapping checks of two devices do not use up each other's tries.
    uint8_t& attempts = sdpAttempts_[device];
    // The count starts at 0 and grows with each retry, so kMaxSdpRetries further queries can
    // follow the first. A timeout gives up at once, whatever the count.
    if (result != kSdpTimeoutResult && attempts < kMaxSdpRetries) {
        ++attempts;
        platform::log::logDefault(remoteLog(), "RemoteClient retrying with sdpAttempts %d", attempts);
        // The attempts reference points into the map and is not touched once the lock is gone.
        // startSdp() takes sdpLock_ itself and may run a callback that does too.
        g.unlock();
        startSdp(device);
        return;
    }
    platform::log::logError(remoteLog(), "Skipped queryDeviceCapabilities, Absolute Volume may not set up properly.");
    // Dropping the count gives the next round of queries its full number of tries.
    sdpAttempts_.erase(device);
}

// A failure is logged and leaves no MTU entry; the control connection is not affected. On success
// the MTU is kept per device until disconnectInd() removes it.
void RemoteClient::browsingConnected(const BD_ADDR& address, OI_STATUS status, uint16_t mtu) {
    Device* device = lookUp(address);
    if (status != OI_OK) {
        platform::log::logError(remoteLog(), "Failed to establish browsing channel with device %{private}s: %{bluetooth:OI_STATUS}u",
                                describe(device).c_str(), status);
        return;
    }
    platform::log::logDefault(remoteLog(), "Browsing channel (MTU = %u) established with device %{private}s", mtu,
                              describe(device).c_str());
    browsingMtus_[device] = mtu;
}

// Clears what the client holds for the device, so that a new connection does not start with an old
// volume, MTU, continuation or retry count. The locks are taken one after another and not nested,
// which leaves no order between them to break.
void RemoteClient::disconnectInd(const BD_ADDR& address, OI_STATUS reason) {
    Device* device = lookUp(address);
    std::shared_ptr<RemoteMediaSession> session;
    {
        MutexGuard g(sessionLock_);
        auto it = mediaSessions_.find(device);
        if (it != mediaSessions_.end()) {
            // Moved out rather than destroyed, so the session's end does not run under
            // sessionLock_.
            session = std::move(it->second);
            mediaSessions_.erase(it);
        }
    }
    browsingMtus_.erase(device);
    {
        MutexGuard g(volumeLock_);
        absoluteVolumes_.erase(device);
    }
    pendingContinuations_.erase(device);
    {
        MutexGuard g(callLock_);
        // Without this, the end of a call would try to send Play for a device that has left. A
        // Play pending for another device is kept.
        if (pendingPlayDevice_ == device) pendingPlayDevice_ = nullptr;
    }
    {
        MutexGuard g(sdpLock_);
        sdpAttempts_.erase(device);
    }
    // The session's registrations are the media queue's: it goes there, after any task that
    // still holds it.
    if (session) mediaQueue().async([session]() mutable { session.reset(); });
    // Comes last, so whoever is told of the disconnection no longer finds a session or a volume
    // for the device.
    setDeviceDisconnected(device, 0, static_cast<int>(reason));
}

// Returns a shared copy: the caller's session stays valid even if disconnectInd() erases the entry
// meanwhile. Null means that the device has no session.
std::shared_ptr<RemoteMediaSession> RemoteClient::mediaSession(Device* device) {
    MutexGuard g(sessionLock_);
    auto it = mediaSessions_.find(device);
    return it == mediaSessions_.end() ? nullptr : it->second;
}

// ---- absolute volume ------------------------------------------------------------------------------

uint8_t RemoteClient::volumeToAbsolute(float volume) {
    // Out-of-range volumes (and NaN) are clamped, not wrapped into a loud 8-bit value.
    if (!(volume > 0.0f)) return 0;
    // The fraction is cut off, not rounded: 0.5 gives 63.5 and so 63, and 1.0 gives 127. A volume
    // of 2.0 gives 254 and is held at 127.
    const int v = static_cast<int>(volume * 127.0f);
    return static_cast<uint8_t>(v > 127 ? 127 : v);
}

// Handles answers to the commands sent as controller. Absolute volume comes up in steps: the
// capabilities answer leads to a registration for volume changes, the INTERIM answer brings the
// current volume, and each CHANGED answer brings a new one and needs another registration. Answers
// to set-volume commands update the same stored value.
void RemoteClient::commandResponse(const BD_ADDR& address, OI_STATUS status, uint8_t pdu, const OI_AVRCP_FRAME* frame) {
    Device* device = lookUp(address);
    // Our only registration is the volume one: a refusal of it, which carries no event to
    // decode, turns absolute volume off as an answer other than INTERIM or CHANGED does.
    if (pdu == OI_AVRCP_REGISTER_NOTIFICATION && status != OI_OK && frame &&
        (frame->ctype == OI_AVRCP_RSP_REJECTED || frame->ctype == OI_AVRCP_RSP_NOT_IMPLEMENTED)) {
        platform::log::logError(remoteLog(),
                                "Absolute volume registration refused by device %{private}s - result was "
                                "%{bluetooth:OI_STATUS}u",
                                describe(device).c_str(), status);
        volumeOff(device, address);
        return;
    }
    // A status of not implemented is let through, so the cases below can judge the answer by its
    // response code; other errors end here.
    if (status != OI_OK && status != OI_AVRCP_NOT_IMPLEMENTED) {
        platform::log::logError(remoteLog(),
                                "Received invalid response for PDU 0x%02x from device %{private}s - result was "
                                "%{bluetooth:OI_STATUS}u",
                                pdu, describe(device).c_str(), status);
        return;
    }
    if (status == OI_AVRCP_NOT_IMPLEMENTED)
        platform::log::logDefault(remoteLog(), "Received 'not implemented' response for PDU 0x%02x from device %{private}s",
                                  pdu, describe(device).c_str());
    if (!frame) return;
    OI_AVRCP_RESPONSE_PARAMS params{};
    // The decoder puts list values in this area, from which the capabilities case reads the event
    // ids. It has to live until the switch is done.
    auto items = std::make_unique<OI_AVRCP_ITEM_AREA>();
    OI_STATUS s = OI_AVRCPController_DecodeResponse(frame, pdu, &params, items.get());
    if (s != OI_OK) {
        platform::log::logError(remoteLog(),
                                "Failed to unmarshal response for PDU 0x%02x from device %{private}s - result was "
                                "%{bluetooth:OI_STATUS}u",
                                pdu, describe(device).c_str(), s);
        return;
    }
    const uint8_t code = frame->ctype;
    switch (pdu) {
        case OI_AVRCP_GET_CAPABILITIES: {
            // Capability 3 is the list of supported events; an answer about another capability
            // says nothing about volume changes.
            if (code != OI_AVRCP_RSP_STABLE || params.capabilityId != 3) {
                platform::log::logError(remoteLog(),
                                        "Received error response for get capabilities request from device %{private}s - "
                                        "response was 0x%02x",
                                        describe(device).c_str(), code);
                return;
            }
            bool volumeEvent = false;
            // The count comes from the peer's answer, so the size of the area bounds the loop as
            // well.
            for (uint16_t i = 0; i < params.count && i < sizeof(items->area); ++i)
                if (items->area[i] == kVolumeChangedEvent) volumeEvent = true;
            // A peer without the event gets no entry in absoluteVolumes_, so getAbsoluteVolume()
            // keeps answering false for it.
            if (!volumeEvent) return;
            platform::log::logDefault(remoteLog(), "Registering for absolute volume change notifications on device %{private}s",
                                      describe(device).c_str());
            OI_UINT8 label = 0;
            s = OI_AVRCPController_RegisterNotification(&address, &label, kVolumeChangedEvent, 0);
            if (s != OI_OK) {
                platform::log::logError(remoteLog(),
                                        "Failed to register for volume change notifications - result was "
                                        "%{bluetooth:OI_STATUS}u",
                                        s);
                return;
            }
            {
                // Stored once the registration request is out. The initial value stands in until
                // the peer's first notification brings the real one.
                MutexGuard g(volumeLock_);
                absoluteVolumes_[device] = kInitialAbsoluteVolume;
            }
            // The task outlives this call, so it carries its own copy of the address instead of
            // the reference.
            const BD_ADDR a = address;
            mediaQueue().async([a] { A2DPProfile::instance()->setAbsoluteVolumeSupported(a, true); });
            return;
        }
        case OI_AVRCP_REGISTER_NOTIFICATION: {
            if (params.eventId != kVolumeChangedEvent) {
                platform::log::logError(remoteLog(), "Received notification with unknown id 0x%02x from device %{private}s",
                                        params.eventId, describe(device).c_str());
                return;
            }
            // Another code means that no registration is in force, so the peer's changes would go
            // unheard; absolute volume is turned off instead of being left with an ageing value.
            if (code != OI_AVRCP_RSP_INTERIM && code != OI_AVRCP_RSP_CHANGED) {
                volumeOff(device, address);
                return;
            }
            // The top bit is reserved: a volume is 7 bits.
            const int v = params.value & 0x7F;
            // A value of 0xBF loses its top bit and becomes 0x3F, or 63, logged as 63 * 100 / 127
            // = 49%.
            platform::log::logDefault(remoteLog(),
                                      "Received notification for absolute volume 0x%02x (~%d%%) from device %{private}s",
                                      v, v * 100 / 127, describe(device).c_str());
            {
                MutexGuard g(volumeLock_);
                absoluteVolumes_[device] = v;
            }
            remoteVolume(address, v);
            // A registration is good for one change: CHANGED uses it up, and without a new one
            // later changes would be missed. INTERIM leaves it open, so registering there too
            // would double it.
            if (code == OI_AVRCP_RSP_CHANGED) {
                OI_UINT8 label = 0;
                s = OI_AVRCPController_RegisterNotification(&address, &label, kVolumeChangedEvent, 0);
                if (s != OI_OK)
                    platform::log::logError(remoteLog(),
                                            "Failed to re-register for absolute volume change events on device "
                                            "%{private}s - result was %{bluetooth:OI_STATUS}u",
                                            describe(device).c_str(), s);
            }
            return;
        }
        case OI_AVRCP_SET_ABSOLUTE_VOLUME: {
            if (code != OI_AVRCP_RSP_ACCEPTED) {
                platform::log::logError(remoteLog(), "Failed to set volume on the remote device %{private}s",
                                        describe(device).c_str());
                return;
            }
            // The volume in the peer's answer is stored, not the one that was requested, since a
            // peer may settle on a different step.
            const int v = params.value & 0x7F;
            {
                MutexGuard g(volumeLock_);
                absoluteVolumes_[device] = v;
            }
            remoteVolume(address, v);
            return;
        }
        default:
            platform::log::logError(remoteLog(), "Received response for unsupported PDU 0x%02x from device %{private}s",
                                    pdu, describe(device).c_str());
    }
}

// Turns the 7-bit step into a fraction for the audio side: 127 gives 1.0 and 63 about 0.496.
void RemoteClient::remoteVolume(const BD_ADDR& address, int volume) {
    // The A2DP manager takes its lock before the stack lock (and asks for the volume under it):
    // it hears the volume on the media queue, never from under the stack lock or volumeLock_.
    const BD_ADDR a = address;
    mediaQueue().async([a, volume] { A2DPProfile::instance()->setRemoteVolume(a, static_cast<float>(volume / 127.0)); });
}

void RemoteClient::volumeOff(Device* device, const BD_ADDR& address) {
    {
        // The entry goes first, so getAbsoluteVolume() already answers false when the audio side
        // hears that support has ended. Erasing a device without an entry does nothing.
        MutexGuard g(volumeLock_);
        absoluteVolumes_.erase(device);
    }
    const BD_ADDR a = address;
    mediaQueue().async([a] { A2DPProfile::instance()->setAbsoluteVolumeSupported(a, false); });
}

// Sends a volume to the peer. The stored volume is not changed here: that happens in
// commandResponse() once the peer accepts, so until then getAbsoluteVolume() returns the earlier
// value.
void RemoteClient::setAbsoluteVolume(Device* device, float volume) {
    bool hack = false;
    DebugSettings* settings = DebugSettings::instance();
    const bool override = settings && settings->getBool("PTS", "AVRCPControllerHack", hack) && hack;
    if (!device) return;
    const BD_ADDR address = device->address();
    // Applies to a volume of exactly zero with the debug setting on; other volumes take the normal
    // path even then.
    if (volume == 0.0f && override) {
        platform::log::logDefault(remoteLog(), "Setting absolute volume to zero (muted) on device %{private}s",
                                  describe(device).c_str());
        StackLockGuard stack;
        OI_UINT8 label = 0;
        OI_STATUS s = OI_AVRCPController_SendPassThrough(&address, &label, 0x43);
        if (s != OI_OK)
            platform::log::logError(remoteLog(),
                                    "Failed to send mute button press to device %{private}s - result was "
                                    "%{bluetooth:OI_STATUS}u",
                                    describe(device).c_str(), s);
        // 0xC3 is 0x43 with the release bit 0x80 set. It is sent even if the press failed, so that
        // a press which did get through is not left held down.
        s = OI_AVRCPController_SendPassThrough(&address, &label, 0xC3);
        if (s != OI_OK)
            platform::log::logError(remoteLog(),
                                    "Failed to send mute button release to device %{private}s - result was "
                                    "%{bluetooth:OI_STATUS}u",
                                    describe(device).c_str(), s);
        return;
    }
    const uint8_t v = volumeToAbsolute(volume);
    platform::log::logDefault(remoteLog(), "Setting absolute volume to 0x%02x (~%d%%) on device %{private}s", v,
                              v * 100 / 127, describe(device).c_str());
    StackLockGuard stack;
    OI_STATUS s = OI_AVRCPController_SetAbsoluteVolume(&address, v, nullptr);
    if (s != OI_OK)
        platform::log::logError(remoteLog(),
                                "Failed to set absolute volume on device %{private}s - result was %{bluetooth:OI_STATUS}u",
                                describe(device).c_str(), s);
}

// Takes volumeLock_ and no other lock, because the audio side asks while holding its own. On false
// the output is left untouched, and callers must not read it.
bool RemoteClient::getAbsoluteVolume(Device* device, float& volume) {
    MutexGuard g(volumeLock_);
    auto it = absoluteVolumes_.find(device);
    if (it == absoluteVolumes_.end()) return false;
    volume = static_cast<float>(it->second / 127.0);
    return true;
}

// ---- pass-through and call gating ------------------------------------------------------------------

RemoteClient::PassThroughCommand RemoteClient::passThroughCommand(uint8_t operation) {
    // The top bit tells a release from a press and the lower seven name the key: 0x44 is Play
    // pressed, 0xC4 Play released.
    const bool released = (operation & 0x80) != 0;
    PassThroughCommand c;
    // A code of 0 means there is nothing to dispatch. Most keys act on the press, so their release
    // gives 0 but keeps its response; the two held keys have a code for each edge, so 0x48 gives
    // 511 to start rewinding and 0xC8 gives 512 to end it.
    auto set = [&](const char* name, int code, uint8_t response, bool onRelease = false, int releaseCode = 0) {
        c.name = name;
        c.response = response;
        c.code = released ? (onRelease ? releaseCode : 0) : code;
    };
    switch (operation & 0x7F) {
        case 0x41: set("Volume Up", 506, OI_AVRCP_RSP_NOT_IMPLEMENTED); break;
        case 0x42: set("Volume Down", 507, OI_AVRCP_RSP_NOT_IMPLEMENTED); break;
        case 0x43: set("Mute", 508, OI_AVRCP_RSP_NOT_IMPLEMENTED); break;
        case 0x44: set("Play", kCommandPlay, OI_AVRCP_RSP_ACCEPTED); break;
        case 0x45: set("Stop", kCommandStop, OI_AVRCP_RSP_ACCEPTED); break;
        case 0x46: set("Pause", kCommandPause, OI_AVRCP_RSP_ACCEPTED); break;
        case 0x48: set("Rewind", 511, OI_AVRCP_RSP_ACCEPTED, true, 512); break;
        case 0x49: set("Fast Forward", 509, OI_AVRCP_RSP_ACCEPTED, true, 510); break;
        case 0x4B: set("Next Track", 505, OI_AVRCP_RSP_ACCEPTED); break;
        case 0x4C: set("Previous Track", 504, OI_AVRCP_RSP_ACCEPTED); break;
        default: break;
    }
    return c;
}

// Answers the peer at once and leaves the command itself to the media queue, so the answer does
// not wait for the player and does not tell whether the command took effect.
void RemoteClient::passThroughInd(const BD_ADDR& address, uint8_t label, uint8_t operation) {
    Device* device = lookUp(address);
    const PassThroughCommand c = passThroughCommand(operation);
    // Play, Stop and Pause, pressed or released.
    const uint8_t id = operation & 0x7F;
    if (id >= 0x44 && id <= 0x46)
        Signpost::instance()->traceEvent7to8(static_cast<uint64_t>(SignpostEvent::AvrcpCommand));
    if (c.name && c.code) {
        platform::log::logDefault(remoteLog(), "Received AVRCP %{public}s command from device %{private}s", c.name,
                                  describe(device).c_str());
        // The type is read now and just the resulting flag travels with the task. The device may
        // disconnect before the task runs, so dispatchCommand() looks it up again by address.
        const uint32_t type = device ? device->getDeviceType() : 0;
        const bool carKit = type == kDeviceTypeHandsfree || type == kDeviceTypeCarStereo;
        const BD_ADDR a = address;
        const int code = c.code;
        // The names are string literals, so the bare pointer stays good for as long as the task
        // needs it.
        const char* name = c.name;
        mediaQueue().async([this, a, code, name, carKit] { dispatchCommand(a, code, name, carKit); });
    }
    // Sent for releases and unknown keys too, with the operation returned as it came, release bit
    // included.
    OI_STATUS s = OI_AVRCPTarget_SendPassThroughResponse(&address, label, c.response, operation);
    if (s != OI_OK)
        platform::log::logError(remoteLog(), "Failed to respond to command: %{bluetooth:OI_STATUS}u", s);
}

// Runs on the media queue. A device that left in the meantime has no session any more, and its
// command is dropped.
void RemoteClient::dispatchCommand(const BD_ADDR& address, int code, const char* name, bool carKit) {
    Device* device = lookUp(address);
    std::shared_ptr<RemoteMediaSession> session = mediaSession(device);
    if (!session) {
        platform::log::logError(remoteLog(), "Stale AVRCP command, device has disconnected already");
        return;
    }
    {
        MutexGuard g(callLock_);
        // Three conditions must hold: a call is active, the peer is a car kit or hands-free unit,
        // and the code lies in the range from Play to Stop. A headset's Play goes through even
        // during a call, and so does a car kit's command outside that range.
        if (callActive_ && carKit && code >= kCommandPlay && code <= kCommandStop) {
            if (code == kCommandPlay) {
                platform::log::logDefault(remoteLog(),
                                          "AVRCP %s received during call session, queueing resumption after session ends",
                                          name);
                // There is one slot: a second Play during the same call replaces the first, and
                // the latest device gets the resumption.
                pendingPlayDevice_ = device;
            } else {
                platform::log::logDefault(remoteLog(), "AVRCP %s received during call session, ignoring", name);
            }
            return;
        }
    }
    // callLock_ is already released here, so the bridge may take its time or call back without
    // blocking the call state.
    if (AVRCPMediaBridge* bridge = session->bridge()) bridge->SendCommand(device, code);
}

// The change goes through the media queue, where dispatchCommand() also runs, instead of being
// made on the caller's thread. The end of a call also sends the Play that was held back during it.
void RemoteClient::setCallActive(bool active) {
    mediaQueue().async([this, active] {
        MutexGuard g(callLock_);
        callActive_ = active;
        if (callActive_) return;
        Device* device = pendingPlayDevice_;
        // Cleared before sending, so one held Play is sent once and a repeated report that no call
        // is active finds nothing.
        pendingPlayDevice_ = nullptr;
        // The lock covers just the call state; the session lookup and the player call run without
        // it.
        g.unlock();
        if (!device) return;
        // Looked up now instead of being kept with the pending device, so a session that has gone
        // leaves nothing to resume.
        std::shared_ptr<RemoteMediaSession> session = mediaSession(device);
        if (!session) return;
        platform::log::logDefault(remoteLog(), "An AVRCP Play command was pending for %s, sending to Sonivo",
                                  describe(device).c_str());
        if (AVRCPMediaBridge* bridge = session->bridge()) bridge->SendCommand(device, kCommandPlay);
    });
}

// ---- the service ------------------------------------------------------------------------------------

RemoteService* RemoteService::instance() {
    // As with the client, one object is made on first use and not deleted, so the pointer given to
    // the service manager stays valid.
    static std::once_flag once;
    static RemoteService* service = nullptr;
    std::call_once(once, [] { service = new RemoteService(); });
    return service;
}

// Registering the profile also creates the client on first use, so making the service is enough to
// bring up both.
RemoteService::RemoteService() : Service("RemoteService", kServiceMask) {
    registerProfile(RemoteClient::instance());
}

// Derives the support level from the SDP records and stores it with the current time. Without
// records the level is unknown rather than unsupported, so a device not yet queried is not written
// off.
void RemoteService::updateServiceSupport(Device* device) {
    if (!device) return;
    int32_t level = kServiceSupportUnknown;
    // The checks run from general to specific: no remote-control record means unsupported; a
    // record at 0x110A without one at 0x110B also means unsupported; a device with both, or with
    // neither, is supported.
    if (device->hasSdpRecords()) {
        if (!device->hasSdpAttribute(OI_ELEMENT_UUID16(kRemoteControlUuid), kProfileDescriptorList))
            level = kServiceSupportUnsupported;
        // A device that is only an audio source is not a remote-control peer.
        else if (device->hasSdpAttribute(OI_ELEMENT_UUID16(0x110A), kProfileDescriptorList) &&
                 !device->hasSdpAttribute(OI_ELEMENT_UUID16(0x110B), kProfileDescriptorList))
            level = kServiceSupportUnsupported;
        else
            level = kServiceSupportSupported;
    }
    device->setServiceSupport(kServiceMask, level, PropertyTime::now());
}

// Without a service manager nothing is made: the service and its client are first created as the
// argument of addService().
void installRemoteComponent() {
    if (ServiceManager* services = ServiceManager::instance()) services->addService(RemoteService::instance());
}
