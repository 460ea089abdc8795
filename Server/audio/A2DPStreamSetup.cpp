// Setting a stream up once the signalling channel is there: the sink's endpoints are discovered
// and queried, a configuration is chosen here or accepted from the sink, and the media channel
// opens. Also the sink's CLOSE, ABORT, RECONFIGURE and SECURITY_CONTROL.

#include "Server/audio/A2DPProfile.h"
#include "Server/audio/A2DPProfileInternal.h"
#include "Server/platform/LogCategories.h"

namespace {

using namespace a2dpprofile;

// AVDTP error codes of the answers (AVDTP 1.3, section 8.20.6.2).
constexpr OI_UINT8 kErrSepInUse = 0x13;
// Sent by ReconfigureInd for each request on a known handle.
constexpr OI_UINT8 kErrNotSupportedCommand = 0x19;
// Sent by SetConfigInd with the media codec category, whichever of its failure results
// acceptConfiguration gives.
constexpr OI_UINT8 kErrUnsupportedConfiguration = 0x29;
// GET_ALL_CAPABILITIES exists from AVDTP 1.3 on.
constexpr uint16_t kAvdtpVersionAllCapabilities = 0x0103;

}  // namespace

// First step when this side sets the stream up. It stores the sink's endpoints and sends one
// capability query; GetCapabilitiesCfm carries on from the answer, so the walk over the endpoints
// is a chain of callbacks and not a loop.
void A2DPProfile::DiscoverCfm(const BD_ADDR& address, const std::vector<OI_AVDTP_SEP_INFO>& endpoints,
                              OI_UINT8 status) {
    // The stream records have no lock of their own, so the handlers that touch them hold lock_
    // throughout. GetCapabilitiesCfm calls selectConfiguration, which takes lock_ again on the
    // same thread, so the mutex has to allow recursive locking.
    MutexGuard g(lock_);
    Device* device = lookUp(address);
    if (status != 0) {
        platform::log::logError(a2dpLog(),
                                "Received endpoint discovery failure with result %d on device %{private}s",
                                status, describe(device).c_str());
        disconnectDevice(address);
        return;
    }
    platform::log::logDefault(
        a2dpLog(), "Endpoint discovery succeeded - found %d stream endpoint(s) for device %{private}s",
        static_cast<int>(endpoints.size()), describe(device).c_str());
    // Nothing discovered leaves no endpoint to try, which the next step turns into a teardown:
    // a stream left Connecting would hold the sink's signalling channel for nothing.
    for (size_t i = 0; i < endpoints.size(); ++i)
        platform::log::logDefault(a2dpLog(),
                                  "Endpoint[%d]: mediaType = %d, endpointType = %d, seid = %d, inUse = %d",
                                  static_cast<int>(i), endpoints[i].mediaType, endpoints[i].tsep,
                                  endpoints[i].seid, endpoints[i].inUse);
    // Without a record there is nowhere to keep the endpoints and no stream to tear down.
    if (!streamConfigs_.find(address)) return;
    // Keeps fewer endpoints than were logged if some are in use or are not audio sinks: of three
    // endpoints, one in use and one an audio source, a single one is left to query.
    streamConfigs_.saveDiscoveredEndpoints(address, endpoints.data(),
                                           static_cast<uint32_t>(endpoints.size()));
    // The call marks the endpoint tried as it answers it, so calling it twice for one query would
    // skip an endpoint.
    const uint32_t seid = streamConfigs_.nextUntriedEndpoint(address);
    // 255 cannot collide with a real SEID, which is six bits wide in AVDTP.
    if (seid == a2dp::kNoEndpoint) {
        platform::log::logError(
            a2dpLog(), "Couldn't find any valid stream endpoint IDs for device %{private}s - disconnecting",
            describe(device).c_str());
        disconnectDevice(address);
        return;
    }
    platform::log::logDefault(a2dpLog(), "Querying stream capabilities of endpoint %u on device %{private}s",
                              seid, describe(device).c_str());
    // The major version is in the high byte and the minor in the low one, so a plain comparison
    // orders them: 0x0102 gets the older query, 0x0103 the full one. A record whose version was
    // not set holds 0 and also gets the older query. A sink can report delay reporting only in
    // answer to the full query.
    const bool all = streamConfigs_.getAvdtpVersion(address) >= kAvdtpVersionAllCapabilities;
    OI_STATUS s;
    {
        // The stack lock is taken inside lock_ and, here, just for the call. The handlers in this
        // part all nest the two in this order; code that took lock_ while already holding the
        // stack lock could deadlock against them.
        StackLockGuard stack;
        s = all ? OI_AVDTP_GetAllCapabilities(&address, static_cast<OI_UINT8>(seid), nullptr)
                : OI_AVDTP_GetCapabilities(&address, static_cast<OI_UINT8>(seid), nullptr);
    }
    if (s != OI_OK)
        platform::log::logError(a2dpLog(),
                                all ? "Failed to get all capabilities with result %{bluetooth:OI_STATUS}u"
                                    : "Failed to get capabilities with result %{bluetooth:OI_STATUS}u",
                                s);
}

// Stores one endpoint's answer and queries the next, until none is left and the choice can be made
// over all of them. With kept SEIDs 1, 2 and 5, DiscoverCfm asks for 1, this method asks for 2 and
// then 5, and the answer for 5 leads to selectConfiguration. The flag all tells which query was
// answered and keeps the next one of the same kind.
void A2DPProfile::GetCapabilitiesCfm(const BD_ADDR& address, OI_UINT8 seid,
                                     const std::vector<OI_AVDTP_CAPABILITY>& caps, OI_UINT8 status,
                                     bool all) {
    MutexGuard g(lock_);
    Device* device = lookUp(address);
    // One failed query ends the connection, even when earlier endpoints have already given their
    // capabilities.
    if (status != 0) {
        platform::log::logError(
            a2dpLog(),
            all ? "Received get all capability failure with error %d for stream endpoint ID %u on "
                  "device %s - disconnecting"
                : "Received get capability failure with error %d for stream endpoint ID %u on "
                  "device %{private}s - disconnecting",
            status, seid, describe(device).c_str());
        disconnectDevice(address);
        return;
    }
    if (!streamConfigs_.find(address)) return;
    const uint32_t state = streamConfigs_.getState(address);
    if (all) {
        platform::log::logDefault(a2dpLog(),
                                  "Successfully retrieved capabilities for stream endpoint %u on device %s",
                                  seid, describe(device).c_str());
    } else {
        platform::log::logDefault(
            a2dpLog(),
            "Successfully retrieved capabilities for stream endpoint %u on device %{private}s, "
            "stream state 0x%d",
            seid, describe(device).c_str(), state);
        // A late answer after the sink configured the stream itself changes nothing.
        if (state != kA2DPStreamConnecting) return;
    }
    // Must come before the next step: after the last endpoint, selectConfiguration picks from what
    // has been stored so far.
    streamConfigs_.parseCapabilities(address, static_cast<uint32_t>(caps.size()), caps.data(), seid);
    const uint32_t next = streamConfigs_.nextUntriedEndpoint(address);
    // The result is not used here, since selectConfiguration does its own logging and, when
    // nothing matches, its own disconnecting.
    if (next == a2dp::kNoEndpoint) {
        selectConfiguration(address);
        return;
    }
    platform::log::logDefault(a2dpLog(),
                              all ? "Querying stream capabilities of endpoint %u on device %s"
                                  : "Querying stream capabilities of endpoint %u on device %{private}s",
                              next, describe(device).c_str());
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = all ? OI_AVDTP_GetAllCapabilities(&address, static_cast<OI_UINT8>(next), nullptr)
                : OI_AVDTP_GetCapabilities(&address, static_cast<OI_UINT8>(next), nullptr);
    }
    if (s != OI_OK)
        platform::log::logError(a2dpLog(),
                                all ? "Failed to get all capabilities with result %{bluetooth:OI_STATUS}u"
                                    : "Failed to get capabilities with result %{bluetooth:OI_STATUS}u",
                                s);
}

// Picks a configuration and proposes it to the sink. Returns 1 when there is no record or the
// stream is already past Connecting, otherwise 0. A 0 does not mean that a configuration was sent:
// it is also the result after a disconnect for lack of a match and after a request that the stack
// refused.
int A2DPProfile::selectConfiguration(const BD_ADDR& address) {
    MutexGuard g(lock_);
    Device* device = lookUp(address);
    if (!streamConfigs_.find(address)) return 1;
    const uint32_t state = streamConfigs_.getState(address);
    // The capabilities stay the property of the stream record, so the pointer is not to be freed
    // here and is used while lock_ keeps the record in place.
    const OI_AVDTP_CAPABILITY* config = streamConfigs_.pickConfiguration(address);
    // Idle (0) and Connecting (1) pass, Configured (2) and above do not. The test comes before the
    // one for a missing configuration, so a stream that the sink has configured itself is not
    // disconnected because this side found no match.
    if (state > kA2DPStreamConnecting) {
        platform::log::logDefault(
            a2dpLog(),
            "Invalid stream state %d, cannot select stream config unless in CONNECTING or "
            "INVALID state",
            state);
        return 1;
    }
    if (!config) {
        platform::log::logError(
            a2dpLog(),
            "Failed to find compatible stream configuration for device %{private}s - disconnecting",
            describe(device).c_str());
        disconnectDevice(address);
        return 0;
    }
    const uint32_t remote = streamConfigs_.getRemoteSeid(address),
                   local = streamConfigs_.getLocalSeid(address);
    const bool remoteDelay = streamConfigs_.remoteSupportsDelayReporting(address);
    const bool localDelay = streamConfigs_.localSupportsDelayReporting(address);
    platform::log::logDefault(a2dpLog(),
                              "Setting stream configuration for local SEID %u and remote SEID %u on device "
                              "%{private}s, remote delay reporting %d, local delay reporting %d",
                              local, remote, describe(device).c_str(), remoteDelay ? 1 : 0,
                              localDelay ? 1 : 0);
    // Delay reporting is the last capability: left out for a sink that does not offer it.
    OI_UINT8 count = A2DPConfiguration::kCapabilityCount;
    // The array is left as it is and just the count shrinks: 3 becomes 2, so media transport and
    // codec are sent. This works only as long as delay reporting stays the last element.
    if (localDelay && !remoteDelay) --count;
    OI_AVDTP_STREAM_HANDLE handle = 0;
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_AVDTP_SetConfiguration(&address, static_cast<OI_UINT8>(remote), static_cast<OI_UINT8>(local),
                                      config, count, nullptr, &handle);
    }
    if (s == OI_OK) {
        platform::log::logDefault(a2dpLog(), "Setting a2dp stream handle to %d for device %{private}s",
                                  handle, describe(device).c_str());
        // Later confirmations carry the handle and not the address, so they can find the record
        // only once this is stored. Because lock_ is held from before the request, a SetConfigCfm
        // on another thread waits until the handle is there. The state is not changed here;
        // OpenCfm moves it to Open.
        streamConfigs_.setHandle(address, handle);
    } else {
        platform::log::logError(a2dpLog(),
                                "Failed to set stream configuration with result %{bluetooth:OI_STATUS}u", s);
    }
    return 0;
}

// The other way into a stream: the sink chooses the configuration and this side accepts or rejects
// it. The label ties the answer to the sink's request and has to be passed back unchanged.
void A2DPProfile::SetConfigInd(OI_UINT8 label, const BD_ADDR& address, OI_UINT8 localSeid,
                               OI_UINT8 remoteSeid, uint16_t handle,
                               const std::vector<OI_AVDTP_CAPABILITY>& caps) {
    MutexGuard g(lock_);
    Device* device = lookUp(address);
    if (!device) {
        platform::log::logError(a2dpLog(), "Device has gone away, skipping setting config");
        return;
    }
    if (!streamConfigs_.find(address)) {
        // The configuration raced ahead of the connection's record: make it now.
        streamConfigs_.create(address, device);
    }
    // Handle 0 means that the record has not been given one yet, so there is no earlier stream to
    // protect.
    const uint16_t existing = streamConfigs_.getHandle(address);
    if (existing && isActiveState(streamConfigs_.getState(existing))) {
        platform::log::logDefault(a2dpLog(), "Rejecting incoming set config from device %{private}s",
                                  describe(device).c_str());
        StackLockGuard stack;
        // The refusal goes to the new handle. The record keeps its existing handle and state, so
        // the running stream is not disturbed. Category 0 names no capability as the cause.
        OI_AVDTP_SetConfigurationResponse(handle, label, 0, kErrSepInUse);
        return;
    }
    platform::log::logDefault(a2dpLog(), "Setting a2dp stream handle to %d for device %{private}s", handle,
                              describe(device).c_str());
    // Has to precede the setState below, which looks the record up by this handle.
    streamConfigs_.setHandle(address, handle);
    platform::log::logDefault(
        a2dpLog(),
        "Received set stream configuration request for local SEID %u and remote SEID %u from "
        "device %{private}s, handle %d",
        localSeid, remoteSeid, describe(device).c_str(), handle);
    // Both kNoMatchingEndpoint and kSBCParametersNotSupported lead to the same rejection below;
    // the sink is not told which of them it was.
    const int accepted = streamConfigs_.acceptConfiguration(address, remoteSeid, localSeid, handle,
                                                            caps.data(), static_cast<uint32_t>(caps.size()));
    if (accepted == a2dp::kAccepted) {
        OI_STATUS s;
        {
            StackLockGuard stack;
            s = OI_AVDTP_SetConfigurationResponse(handle, label, 0, 0);
        }
        // The state moves on only when the stack has taken the answer. From Configured on,
        // selectConfiguration refuses to run, so capability answers still on their way cannot make
        // this side propose a configuration of its own.
        if (s == OI_OK)
            streamConfigs_.setState(handle, kA2DPStreamConfigured);
        else
            platform::log::logError(
                a2dpLog(), "Failed to accept stream configuration with result %{bluetooth:OI_STATUS}u", s);
        return;
    }
    platform::log::logError(
        a2dpLog(),
        "Rejecting the suggested stream configuration from device %{private}s as we were unable "
        "to select it",
        describe(device).c_str());
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_AVDTP_SetConfigurationResponse(handle, label, OI_AVDTP_CAT_MEDIA_CODEC,
                                              kErrUnsupportedConfiguration);
    }
    if (s != OI_OK)
        platform::log::logError(
            a2dpLog(), "Failed to reject stream configuration with result %{bluetooth:OI_STATUS}u", s);
}

// Answer to the request sent by selectConfiguration. On success it asks for the media channel
// straight away; the state stays unchanged until OpenCfm.
void A2DPProfile::SetConfigCfm(uint16_t handle, OI_UINT8 status) {
    MutexGuard g(lock_);
    // A zero address stands for "no record with this handle", which happens when the stream was
    // removed before the event arrived. The handlers below that start with the same line rely on
    // this too.
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    if (isZero(address)) {
        platform::log::logError(a2dpLog(), "A2DP handle is gone within SetConfigCfm");
        return;
    }
    Device* device = lookUp(address);
    if (status != 0) {
        platform::log::logError(
            a2dpLog(), "Received set stream configuration failure with result %u on device %{private}s",
            status, describe(device).c_str());
        disconnectDevice(address);
        return;
    }
    platform::log::logDefault(a2dpLog(), "Received set stream configuration success from device %{private}s",
                              describe(device).c_str());
    platform::log::logDefault(a2dpLog(),
                              "Attempting to open streaming channel to device %{private}s on handle %d",
                              describe(device).c_str(), handle);
    OI_STATUS s;
    {
        StackLockGuard stack;
        // The outcome arrives in OpenCfm, together with the MTU of the media channel.
        s = OI_AVDTP_Open(handle, nullptr);
    }
    if (s != OI_OK)
        platform::log::logError(a2dpLog(), "Failed to open stream with result %{bluetooth:OI_STATUS}u", s);
}

void A2DPProfile::GetConfigCfm(uint16_t handle, OI_UINT8 status) {
    MutexGuard g(lock_);
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    if (isZero(address)) {
        platform::log::logError(a2dpLog(), "A2DP handle is gone within GetConfigCfm");
        return;
    }
    Device* device = lookUp(address);
    if (status != 0) {
        platform::log::logError(a2dpLog(),
                                "Received get configuration failure with result %u on device %{private}s",
                                status, describe(device).c_str());
        disconnectDevice(address);
        return;
    }
    platform::log::logDefault(a2dpLog(), "Received get stream configuration success from device %{private}s",
                              describe(device).c_str());
    // When the sink set the stream up, it also opens it, and that request arrives in OpenInd;
    // opening from here as well would compete with it.
    if (!initiated(address)) return;
    platform::log::logDefault(a2dpLog(), "Attempting to open streaming channel to device %{private}s",
                              describe(device).c_str());
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_AVDTP_Open(handle, nullptr);
    }
    if (s != OI_OK)
        platform::log::logError(a2dpLog(), "Failed to open stream with result %{bluetooth:OI_STATUS}u", s);
}

// The sink opens a stream that it configured. The request brings no MTU, so the media channel is
// not configured here; OpenCfm does that.
void A2DPProfile::OpenInd(OI_UINT8 label, uint16_t handle) {
    MutexGuard g(lock_);
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    if (isZero(address)) {
        platform::log::logError(a2dpLog(), "A2DP handle is gone within OpenInd");
        return;
    }
    platform::log::logDefault(a2dpLog(), "Received open streaming channel request from device %{private}s",
                              describe(lookUp(address)).c_str());
    OI_STATUS s;
    {
        StackLockGuard stack;
        // The open, close and abort responses take the label first and the handle second, while
        // those for set configuration, reconfigure and security control take the handle first.
        // Both are integers, so the compiler may well accept a swap.
        s = OI_AVDTP_OpenResponse(label, handle, 0);
    }
    if (s != OI_OK)
        platform::log::logError(
            a2dpLog(), "Failed to accept stream open command with result %{bluetooth:OI_STATUS}u", s);
    streamConfigs_.setState(handle, kA2DPStreamOpen);
}

// Final step of the setup: marks the stream Open and hands the MTU on, from which the payload size
// is derived.
void A2DPProfile::OpenCfm(uint16_t handle, uint16_t mtu, OI_UINT8 status) {
    MutexGuard g(lock_);
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    if (isZero(address)) {
        platform::log::logError(a2dpLog(), "A2DP handle is gone within OpenCfm");
        return;
    }
    Device* device = lookUp(address);
    // A device that has disappeared counts as a failure even with status 0, because the audio
    // route below needs it.
    if (status != 0 || !device) {
        platform::log::logError(
            a2dpLog(), "Failed to open streaming channel failure with result %u on device %{private}s",
            status, describe(device).c_str());
        disconnectDevice(address);
        return;
    }
    platform::log::logDefault(a2dpLog(), "Successfully opened streaming channel to device %{private}s",
                              describe(device).c_str());
    // Has to be tested before the state is set to Open, which would overwrite the mark and lose
    // the pending disconnection.
    if (streamConfigs_.getState(handle) == kA2DPStreamDisconnect) {
        platform::log::logError(a2dpLog(),
                                "A disconnection is pending for device %{private}s -- disconnecting",
                                describe(device).c_str());
        disconnectDevice(address);
        return;
    }
    streamConfigs_.setState(handle, kA2DPStreamOpen);
    // A nonzero result means failure. An open channel without an audio route is of no use, so the
    // connection is dropped.
    if (configureMediaChannel(handle, mtu, device)) {
        platform::log::logError(a2dpLog(), "Failed to route audio to device %{private}s -- disconnecting",
                                describe(device).c_str());
        disconnectDevice(address);
    }
}

// Ends the stream but not the connection: unlike AbortInd it does not disconnect the device, and
// the record stays.
void A2DPProfile::CloseInd(OI_UINT8 label, uint16_t handle) {
    MutexGuard g(lock_);
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    if (isZero(address)) {
        platform::log::logError(a2dpLog(), "A2DP handle is gone within CloseInd");
        return;
    }
    platform::log::logDefault(a2dpLog(), "Received close stream request from device %s",
                              describe(lookUp(address)).c_str());
    // Sending stops before the close is answered, since the sink may drop the media channel as
    // soon as it has the response.
    stopStreaming(address);
    // Idle is one of the two states in which selectConfiguration is willing to run, so a new
    // configuration can be proposed later.
    streamConfigs_.setState(handle, kA2DPStreamIdle);
    // Otherwise a start requested before the close would stay recorded against a stream that is no
    // longer open.
    streamConfigs_.setPendingRequest(handle, kA2DPRequestNone);
    // Held to the end of the method; being declared last, it is released before lock_.
    StackLockGuard stack;
    OI_AVDTP_CloseResponse(label, handle, 0);
}

// Takes no lock, as it touches neither the records nor the stack.
void A2DPProfile::CloseCfm(uint16_t) {
    platform::log::logDefault(a2dpLog(), "Successfully closed stream");
}

void A2DPProfile::AbortInd(OI_UINT8 label, uint16_t handle) {
    MutexGuard g(lock_);
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    if (isZero(address)) {
        platform::log::logError(a2dpLog(), "A2DP handle is gone within AbortInd");
        return;
    }
    platform::log::logDefault(a2dpLog(), "Received abort stream request from device %s",
                              describe(lookUp(address)).c_str());
    // Set before anything else, so that if the record is still there when a late OpenCfm arrives,
    // that handler disconnects and does not bring the stream up.
    streamConfigs_.setState(handle, kA2DPStreamDisconnect);
    {
        // The sink gets its answer before the teardown starts, and the inner scope gives the stack
        // lock back before disconnectDevice runs. An abort response has no error code to carry.
        StackLockGuard stack;
        OI_AVDTP_AbortResponse(label, handle);
    }
    disconnectDevice(address);
}

void A2DPProfile::AbortCfm(uint16_t) {
    platform::log::logDefault(a2dpLog(), "Successfully aborted stream.");
}

// Refuses the request and leaves the record alone, so the stream goes on with the configuration
// and state it had.
void A2DPProfile::ReconfigureInd(OI_UINT8 label, uint16_t handle) {
    MutexGuard g(lock_);
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    if (isZero(address)) {
        platform::log::logError(a2dpLog(), "A2DP handle is gone within ReconfigureInd");
        return;
    }
    platform::log::logDefault(a2dpLog(), "Received reconfigure stream request from device %s",
                              describe(lookUp(address)).c_str());
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_AVDTP_ReconfigureResponse(handle, label, OI_AVDTP_CAT_MEDIA_TRANSPORT,
                                         kErrNotSupportedCommand);
    }
    if (s != OI_OK)
        platform::log::logError(a2dpLog(),
                                "Failed to send reconfigure response with result %{bluetooth:OI_STATUS}u", s);
}

// Sends the sink's bytes back unread, with error code 0. No record is looked up, so the handle is
// passed to the stack as it came. Empty data gives a response of length 0.
void A2DPProfile::SecurityControlInd(OI_UINT8 label, uint16_t handle, const std::vector<OI_BYTE>& data) {
    MutexGuard g(lock_);
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_AVDTP_SecurityControlResponse(handle, label, data.data(), static_cast<OI_UINT16>(data.size()),
                                             0);
    }
    if (s != OI_OK)
        platform::log::logError(
            a2dpLog(), "Failed to send security control response with result %{bluetooth:OI_STATUS}u", s);
}

// This side never sends RECONFIGURE or SECURITY_CONTROL; a confirmation of either is answered
// as the start of a stream it set up.
void A2DPProfile::ReconfigureCfm(uint16_t handle) {
    // No lock is taken here because the called method takes it.
    SecurityControlCfm(handle);
}

void A2DPProfile::SecurityControlCfm(uint16_t handle) {
    MutexGuard g(lock_);
    const BD_ADDR address = streamConfigs_.find(handle) ? streamConfigs_.getAddress(handle) : BD_ADDR{};
    // Returns without a log entry, both for a handle that has no record and for a stream that the
    // sink set up, whose start is left to the sink.
    if (isZero(address) || !initiated(address)) return;
    // OI_AVDTP_Start takes a pointer to an array of handles and a count, hence the local copy in
    // the stack's own type and the count of 1.
    const OI_AVDTP_STREAM_HANDLE h = handle;
    OI_STATUS s;
    {
        StackLockGuard stack;
        s = OI_AVDTP_Start(&h, 1, nullptr);
    }
    if (s != OI_OK)
        platform::log::logError(a2dpLog(), "Failed to start streaming with result %{bluetooth:OI_STATUS}u",
                                s);
}
