#pragma once

// The A2DP source's codec side: the local stream endpoints it registers, what it keeps of a
// sink's endpoints and capabilities, the configuration it picks or accepts, the media
// parameters derived from it, and the per-sink stream records that hold all of that.
//
// No lock of its own: the A2DP manager and the send threads call it with the manager's lock
// held, and so must every other reader.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "stack/profiles/avdtp.h"
#include "stack/runtime/types.h"

class A2DPAudioDeviceInterface;
class A2DPSendThread;
class A2DPTimedSendThread;
class Device;

namespace a2dp {
// A2DP codec types, and the maker's AAC-ELD behind the vendor codec.
inline constexpr uint32_t kCodecSBC = 0;
inline constexpr uint32_t kCodecMPEG = 1;
inline constexpr uint32_t kCodecAAC = 2;
inline constexpr uint32_t kCodecAACELD = 8;
inline constexpr uint32_t kCodecVendor = 255;
// The vendor codec's id after the company identifier.
inline constexpr uint8_t kVendorCodecIdAACELD = 8;
// nextUntriedEndpoint when every endpoint has been tried.
inline constexpr uint32_t kNoEndpoint = 255;
inline constexpr uint32_t kMediaTypeAudio = 0;
// The SBC bitpool range the source offers.
inline constexpr uint8_t kSBCMinBitpool = 2;
inline constexpr uint8_t kSBCMaxBitpool = 53;
inline constexpr uint8_t kSBCMaxBitpoolWrist = 48;
// Bytes of codec information an element must carry before it is read.
inline constexpr uint8_t kSBCInfoLength = 4;
inline constexpr uint8_t kAACInfoLength = 6;
inline constexpr uint8_t kVendorInfoMinLength = 5;
// The AAC and AAC-ELD media payload keeps this much for the framing in front of each frame.
inline constexpr uint32_t kAACPayloadReserve = 14;
// Accept results.
inline constexpr int kAccepted = 0;
inline constexpr int kNoMatchingEndpoint = 1;
inline constexpr int kSBCParametersNotSupported = 3;
}  // namespace a2dp

enum A2DPStreamState : uint32_t {
    kA2DPStreamIdle = 0,
    kA2DPStreamConnecting = 1,
    kA2DPStreamConfigured = 2,
    kA2DPStreamOpen = 3,
    kA2DPStreamPending = 4,
    kA2DPStreamStreaming = 5,
    kA2DPStreamWait4SuspendCfm = 6,
    kA2DPStreamDisconnect = 7,
};

enum A2DPStreamRequest : uint32_t {
    kA2DPRequestNone = 0,
    kA2DPRequestStartPending = 1,
};

// "Idle" .. "Disconnect", then "None", "StartPending"; "Unknown" outside them.
const char* a2dpStreamStateName(uint32_t state);
const char* a2dpStreamRequestName(uint32_t request);

// A media-codec element, copied: the category, media type, codec type and information.
struct A2DPCodecElement {
    uint8_t category = OI_AVDTP_CAT_MEDIA_CODEC;
    uint8_t mediaType = 0;
    uint8_t codecType = 0;
    std::vector<uint8_t> info;

    // A non-A2DP element of more than 4 bytes whose first 4 (little-endian) are the company
    // identifier and whose fifth is the codec id.
    bool isVendorCodec(uint16_t vendorId, uint8_t codecId) const;
};

struct A2DPRemoteEndpoint {
    bool tried = false;
    uint32_t seid = 0;
    std::optional<A2DPCodecElement> codec;  // absent until capabilities arrive
    bool delayReporting = false;
};

// Three capabilities (media transport, media codec, delay reporting) whose codec element
// points into the record's own bytes: neither copied nor moved once built.
struct A2DPConfiguration {
    static constexpr uint8_t kCapabilityCount = 3;
    OI_AVDTP_CAPABILITY capabilities[kCapabilityCount]{};
    uint8_t info[8]{};

    A2DPConfiguration(uint8_t codecType, const uint8_t* codecInfo, uint8_t length);
    A2DPConfiguration(const A2DPConfiguration&) = delete;
    A2DPConfiguration& operator=(const A2DPConfiguration&) = delete;
    uint8_t codecType() const { return capabilities[1].param2; }
    uint8_t infoLength() const { return capabilities[1].length; }
};

struct A2DPLocalEndpoint {
    uint8_t seid = 0;
    bool registered = false;
    std::unique_ptr<A2DPConfiguration> capabilities;  // registered with the AVDTP layer
};

// The facts of this system and its controller that the codec choice depends on.
struct A2DPSystemFacts {
    bool wristDevice = true;
    bool internalBuild = false;
    uint16_t vendorId = 0;
    bool powerControl = false;  // external power amplifier or PER-based power control

    // Read from the device facts, the debug settings and the controller.
    static A2DPSystemFacts current();
};

// A stream's audio devices and send threads. Deleting it closes every device (each then
// deletes itself); the threads delete themselves once they no longer find themselves here.
struct A2DPAudioContext {
    struct Entry {
        A2DPAudioDeviceInterface* device = nullptr;
        uint16_t handle = 0;
    };
    std::vector<Entry> entries;
    A2DPSendThread* sendThread = nullptr;
    A2DPTimedSendThread* timedSendThread = nullptr;

    A2DPAudioContext() = default;
    A2DPAudioContext(const A2DPAudioContext&) = delete;
    A2DPAudioContext& operator=(const A2DPAudioContext&) = delete;
    ~A2DPAudioContext();
    // The first entry's device for the handle, null when none.
    A2DPAudioDeviceInterface* deviceForHandle(uint16_t handle) const;
};

class A2DPStreamConfigList;

// One sink's stream.
class A2DPStreamConfig {
  public:
    A2DPStreamConfig(const A2DPStreamConfigList& list, const BD_ADDR& address, Device* device);
    A2DPStreamConfig(const A2DPStreamConfig&) = delete;
    A2DPStreamConfig& operator=(const A2DPStreamConfig&) = delete;

    // Keeps the free audio sink endpoints of a discover result, in order, none tried.
    int saveDiscoveredEndpoints(const OI_AVDTP_SEP_INFO* endpoints, uint32_t count);
    // Records what one remote endpoint offers.
    int parseCapabilities(uint32_t count, const OI_AVDTP_CAPABILITY* elements, uint32_t remoteSeid);
    // Marks the first untried endpoint tried and answers its SEID; kNoEndpoint when none is left.
    uint32_t nextUntriedEndpoint();
    uint32_t preferredCodec() const;
    // The configuration to send in Set Configuration (its kCapabilityCount capabilities), or
    // null when no endpoint pair matches.
    const OI_AVDTP_CAPABILITY* pickConfiguration();
    // The sink configured the stream: kAccepted, kNoMatchingEndpoint or kSBCParametersNotSupported.
    int acceptConfiguration(uint32_t remoteSeid, uint32_t localSeid, uint16_t handle,
                            const OI_AVDTP_CAPABILITY* elements, uint32_t count);
    // 0, 2, 8 (the maker's AAC-ELD) or 255.
    uint32_t codecType() const;
    // From the media channel's MTU; answers the maximum payload.
    uint32_t setRtpFrameLength(uint32_t mtu);
    void applyConfiguration();

    // The record's fields.
    uint32_t localSeid = 0;
    uint32_t remoteSeid = 0;
    uint32_t storedCodecType = a2dp::kCodecSBC;
    std::unique_ptr<A2DPConfiguration> configuration;
    bool localDelayReporting = false;
    BD_ADDR address{};
    Device* device = nullptr;
    uint32_t handle = 0;
    uint32_t maxPayload = 0;
    uint32_t frameLength = 0;
    uint32_t bitrate = 0;  // kb/s
    uint32_t framesPerPacket = 0;
    uint32_t bitpool = 0;
    double packetInterval = 0;  // µs
    uint32_t latency = 0;       // µs
    uint32_t delayReportLatency = 0;
    bool absoluteVolume = false;
    uint16_t avdtpVersion = 0;
    bool aacActive = false;
    uint32_t state = kA2DPStreamIdle;
    uint32_t pendingRequest = kA2DPRequestNone;
    uint32_t discoveredCount = 0;
    uint32_t codecMask = 0;
    std::vector<A2DPRemoteEndpoint> remoteEndpoints;
    std::unique_ptr<A2DPAudioContext> audioContext;

  private:
    const A2DPRemoteEndpoint* remoteEndpointFor(uint32_t codec) const;
    A2DPRemoteEndpoint* remoteEndpoint(uint32_t seid);
    void buildConfiguration(const A2DPLocalEndpoint& local, uint8_t codec);
    // A codec element that may be read: the length its codec needs is there.
    bool usableCodecElement(const OI_AVDTP_CAPABILITY& element) const;
    // The payload the media channel allows, before what a codec keeps for itself.
    uint32_t rtpPayload_ = 0;
    const A2DPStreamConfigList& list_;
};

// The local endpoints and the stream records, found by handle or by address.
class A2DPStreamConfigList {
  public:
    explicit A2DPStreamConfigList(A2DPSystemFacts facts = A2DPSystemFacts::current());
    ~A2DPStreamConfigList();
    A2DPStreamConfigList(const A2DPStreamConfigList&) = delete;
    A2DPStreamConfigList& operator=(const A2DPStreamConfigList&) = delete;

    const A2DPSystemFacts& facts() const { return facts_; }
    void setFacts(const A2DPSystemFacts& facts) { facts_ = facts; }

    // Local endpoints and the source record: 0, or 1 at the first failure. Registering
    // builds them first; the stack lock must be held.
    int registerLocalEndpoints();
    // Builds the endpoints from the settings, numbered as a freshly started stack numbers
    // them; registering replaces the numbers with those the stack gives.
    void buildLocalEndpoints();
    int deregisterLocalEndpoints();
    const std::vector<A2DPLocalEndpoint>& localEndpoints() const { return localEndpoints_; }
    uint8_t maxBitpool() const { return maxBitpool_; }
    // The last local endpoint of the codec, null when none.
    const A2DPLocalEndpoint* localEndpointFor(uint32_t codec) const;

    // Records.
    A2DPStreamConfig* create(const BD_ADDR& address, Device* device);
    void remove(uint16_t handle);
    A2DPStreamConfig* find(uint16_t handle) const;
    A2DPStreamConfig* find(const BD_ADDR& address) const;
    size_t count() const { return records_.size(); }

    uint32_t getState(uint16_t handle) const;
    uint32_t getState(const BD_ADDR& address) const;
    void setState(const BD_ADDR& address, uint32_t state);
    void setState(uint16_t handle, uint32_t state);
    uint32_t getPendingRequest(uint16_t handle) const;
    void setPendingRequest(uint16_t handle, uint32_t request);
    uint32_t getLocalSeid(const BD_ADDR& address) const;
    uint32_t getRemoteSeid(const BD_ADDR& address) const;
    // The record itself: its SEIDs and configuration. Null when none.
    const A2DPStreamConfig* getChannelInfo(const BD_ADDR& address) const;
    uint32_t nextUntriedEndpoint(const BD_ADDR& address);
    void setHandle(const BD_ADDR& address, uint16_t handle);
    uint16_t getHandle(const BD_ADDR& address) const;
    uint16_t getStreamHandleForDevice(const Device* device) const;
    uint16_t getStreamingHandle() const;
    void getActiveHandles(std::vector<uint16_t>& handles) const;
    Device* getDeviceForHandle(uint16_t handle) const;
    BD_ADDR getAddress(uint16_t handle) const;
    A2DPAudioContext* getAudioContext(uint16_t handle) const;
    void setAudioContext(uint16_t handle, std::unique_ptr<A2DPAudioContext> context);
    uint16_t getAvdtpVersion(const BD_ADDR& address) const;
    void setAvdtpVersion(const BD_ADDR& address, uint16_t version);
    void setAbsoluteVolume(uint16_t handle, bool supported);
    bool isAbsoluteVolumeSupported(uint16_t handle) const;
    bool remoteSupportsDelayReporting(const BD_ADDR& address) const;
    bool localSupportsDelayReporting(const BD_ADDR& address) const;
    void setDelayReportLatency(uint16_t handle, uint32_t latency);
    uint32_t getLatency(uint16_t handle) const;
    uint32_t getBitpool(uint16_t handle) const;
    uint32_t getFrameLength(uint16_t handle) const;
    uint32_t getFramesPerPacket(uint16_t handle) const;
    double getPacketInterval(uint16_t handle) const;
    uint32_t codecType(uint16_t handle) const;
    uint32_t getBitrate(uint16_t handle) const;
    void setAACActive(uint16_t handle, bool active);
    bool isAACActive(uint16_t handle) const;
    // 1 headset, 2 car kit, 3 speaker, 0 unknown.
    uint32_t getDeviceType(uint16_t handle) const;

    int saveDiscoveredEndpoints(const BD_ADDR& address, const OI_AVDTP_SEP_INFO* endpoints, uint32_t count);
    int parseCapabilities(const BD_ADDR& address, uint32_t count, const OI_AVDTP_CAPABILITY* elements,
                          uint32_t remoteSeid);
    const OI_AVDTP_CAPABILITY* pickConfiguration(const BD_ADDR& address);
    // kNoMatchingEndpoint as well when the address has no record.
    int acceptConfiguration(const BD_ADDR& address, uint32_t remoteSeid, uint32_t localSeid, uint16_t handle,
                            const OI_AVDTP_CAPABILITY* elements, uint32_t count);
    void applyConfiguration(uint16_t handle);
    // The maximum payload, 0 when the handle has no record.
    uint32_t setRtpFrameLength(uint16_t handle, uint32_t mtu);

  private:
    A2DPSystemFacts facts_;
    std::vector<A2DPLocalEndpoint> localEndpoints_;
    uint8_t maxBitpool_ = a2dp::kSBCMaxBitpoolWrist;
    std::vector<std::unique_ptr<A2DPStreamConfig>> records_;
};
