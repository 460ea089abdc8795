/*
 * Keeps the per-device record of an A2DP source's streams, from endpoint discovery to the packet
 * sizes the encoder works with. The list registers the local SBC and AAC endpoints and finds
 * records by address until a stream handle is known, then mostly by handle. Discovered endpoints
 * are saved first and their capabilities parsed next; then a configuration is picked for an
 * outgoing set-up, while an incoming one is accepted instead. Once the codec is settled, the
 * channel MTU sets the payload size, and applying the configuration turns that into frame length,
 * bitrate and latency. Lookups that find no record return a neutral value such as 0, Idle or null.
 */
#include "Server/audio/A2DPStreamConfig.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Server/audio/A2DPAudioDevice.h"
#include "Server/core/Locks.h"
#include "Server/core/SystemInfo.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "platform/log/Log.h"
#include "stack/profiles/a2dp_source.h"
#include "stack/profiles/avrcp.h"

using namespace a2dp;

namespace {

platform::log::Log* a2dpLog() { return logHandle(LogCategory::A2DP); }

// The source's SBC offer: 44.1 kHz stereo; 16 blocks, 8 subbands, loudness allocation.
constexpr uint8_t kSBCSampling = 0x22;
// Read back by applyConfiguration: 0x15 >> 5 is 0, which selects 16 blocks, and bit 3 is clear,
// which selects 8 subbands.
constexpr uint8_t kSBCBlocks = 0x15;
// MPEG-2 AAC LC, 44.1 kHz, 2 channels, VBR with a maximum bitrate of 262144 bit/s.
constexpr uint8_t kAACInfo[kAACInfoLength] = {0x80, 0x01, 0x04, 0x84, 0x00, 0x00};
// The A2DP source's supported features: player.
constexpr OI_UINT16 kSourceFeatures = 0x0001;

// Indexed by the top three bits of SBC info byte 0, where one rate bit is set: 0x10 >> 5 is 0
// (48000), 0x20 >> 5 is 1 (44100) and 0x40 >> 5 is 2 (32000).
constexpr uint32_t kSBCSamplingRates[] = {48000, 44100, 32000};
// Indexed the same way from info byte 1, so the order must follow the bit order: 0x10 gives 16
// blocks, 0x20 gives 12 and 0x40 gives 8.
constexpr uint32_t kSBCBlockCounts[] = {16, 12, 8};

// A null result doubles as the test for an unsupported type: parseCapabilities skips an element
// that has no name here, so a new codec must be added to this switch before it can be stored.
const char* codecName(uint8_t type) {
    switch (type) {
        case kCodecSBC: return "SBC";
        case kCodecMPEG: return "MPEG";
        case kCodecAAC: return "AAC";
        case kCodecVendor: return "NON A2DP";
        default: return nullptr;
    }
}

// Each element examined goes through the AVDTP layer's element dump, under the stack lock.
void dumpElement() {
    StackLockGuard lock;
    OI_AVRCP_Nop(OI_OK);
}

bool sameAddress(const BD_ADDR& a, const BD_ADDR& b) { return std::memcmp(a.addr, b.addr, sizeof a.addr) == 0; }
bool zeroAddress(const BD_ADDR& a) {
    static const BD_ADDR zero{};
    return sameAddress(a, zero);
}

// A debug bitrate in kb/s: the setting when at least 100, else the default.
uint32_t bitrateSetting(const char* key, uint32_t fallback) {
    // There is no upper limit here; applyConfiguration caps the resulting frame at the payload
    // instead. A missing setting returns the default silently, while one below 100 also logs an
    // error.
    int32_t value = 0;
    if (!DebugSettings::instance()->getInt("A2DP", key, value)) return fallback;
    if (value >= 100) {
        platform::log::logDefault(a2dpLog(), "Setting user defined AACELD bitrate: %d kbps", value);
        return static_cast<uint32_t>(value);
    }
    platform::log::logError(a2dpLog(), "Cannot set bitrate lower than 100kbps, use default bitrate");
    return fallback;
}

// The setting counts on internal builds alone, and a setting that cannot be read leaves AAC
// enabled. Both the local offer and the codec choice ask this, so that AAC is not preferred when
// no AAC endpoint was built.
bool aacDisabled(const A2DPSystemFacts& facts) {
    bool disabled = false;
    return facts.internalBuild && DebugSettings::instance()->getBool("A2DP", "DisableAAC", disabled) && disabled;
}

}  // namespace

const char* a2dpStreamStateName(uint32_t state) {
    // Indexed by the numeric stream state, so the order must match the state constants: 5 gives
    // "Streaming", and 8 or more falls through to "Unknown".
    static const char* const names[] = {"Idle",      "Connecting",      "Configured", "Open",
                                        "StreamPending", "Streaming", "Wait4SuspendCfm", "Disconnect"};
    return state < 8 ? names[state] : "Unknown";
}

const char* a2dpStreamRequestName(uint32_t request) {
    return request == kA2DPRequestNone ? "None" : request == kA2DPRequestStartPending ? "StartPending" : "Unknown";
}

// The length test comes first because bytes 0 to 4 are read below. The vendor ID is four bytes,
// low byte first: 34 12 00 00 gives 0x1234. Since vendorId has 16 bits, an element with a non-zero
// byte 2 or 3 cannot match.
bool A2DPCodecElement::isVendorCodec(uint16_t vendorId, uint8_t codecId) const {
    if (codecType != kCodecVendor || info.size() < kVendorInfoMinLength) return false;
    uint32_t company = info[0] | info[1] << 8 | info[2] << 16 | static_cast<uint32_t>(info[3]) << 24;
    return company == vendorId && info[4] == codecId;
}

// Builds the three capability elements that are handed to the stack: transport, codec and delay
// reporting. The codec element points into this object's own info buffer, so the object has to
// stay at one address while the elements are in use; holders therefore keep it behind a
// unique_ptr. Codec bytes beyond the buffer are cut off.
A2DPConfiguration::A2DPConfiguration(uint8_t codecType, const uint8_t* codecInfo, uint8_t length) {
    length = std::min<uint8_t>(length, sizeof info);
    std::memcpy(info, codecInfo, length);
    capabilities[0].serviceCategory = OI_AVDTP_CAT_MEDIA_TRANSPORT;
    capabilities[1].serviceCategory = OI_AVDTP_CAT_MEDIA_CODEC;
    capabilities[1].param1 = kMediaTypeAudio;
    capabilities[1].param2 = codecType;
    capabilities[1].length = length;
    capabilities[1].data = info;
    capabilities[2].serviceCategory = OI_AVDTP_CAT_DELAY_REPORTING;
}

// Takes a snapshot which the list then keeps, so later changes to the build setting or chipset do
// not reach existing streams. Without a chipset object, power control counts as unsupported.
A2DPSystemFacts A2DPSystemFacts::current() {
    A2DPSystemFacts facts;
    facts.wristDevice = SystemInfo::instance()->isWristDevice();
    facts.internalBuild = DebugSettings::instance()->isInternalBuild();
    facts.vendorId = getDeviceIdVendorId();
    Chipset* chipset = Chipset::instance();
    facts.powerControl = chipset && chipset->supportsEpaOrPerPowerControl();
    return facts;
}

// Closes the devices but does not delete them. Dropping the context, by replacing it or by
// removing its stream, is therefore enough to close its audio devices.
A2DPAudioContext::~A2DPAudioContext() {
    for (const Entry& e : entries)
        if (e.device) e.device->close();
}

A2DPAudioDeviceInterface* A2DPAudioContext::deviceForHandle(uint16_t handle) const {
    for (const Entry& e : entries)
        if (e.handle == handle) return e.device;
    return nullptr;
}

// ---- One stream -------------------------------------------------------------------------

A2DPStreamConfig::A2DPStreamConfig(const A2DPStreamConfigList& list, const BD_ADDR& addr, Device* dev)
    : address(addr), device(dev), list_(list) {}

// Starts a new discovery: old endpoints, their tried marks and the codec mask are all dropped, so
// parseCapabilities has to run again for the new endpoints. discoveredCount keeps the number the
// peer reported, including endpoints filtered out below. A null array gives an empty list.
int A2DPStreamConfig::saveDiscoveredEndpoints(const OI_AVDTP_SEP_INFO* endpoints, uint32_t count) {
    remoteEndpoints.clear();
    discoveredCount = count;
    for (uint32_t i = 0; endpoints && i < count; ++i) {
        const OI_AVDTP_SEP_INFO& e = endpoints[i];
        // A free audio sink.
        if (e.mediaType != 0 || e.tsep != 1 || e.seid == 0xFF || e.inUse != 0) continue;
        A2DPRemoteEndpoint kept;
        kept.seid = e.seid;
        remoteEndpoints.push_back(std::move(kept));
    }
    codecMask = 0;
    platform::log::logDebug(a2dpLog(), "Available endpoints: %d", static_cast<int>(remoteEndpoints.size()));
    return 0;
}

// The pointer refers into the vector, so it must not be kept across a call that saves or accepts
// endpoints.
A2DPRemoteEndpoint* A2DPStreamConfig::remoteEndpoint(uint32_t seid) {
    for (A2DPRemoteEndpoint& e : remoteEndpoints)
        if (e.seid == seid) return &e;
    return nullptr;
}

// Guards the later code that indexes SBC info up to byte 3 without a check of its own. An element
// without data counts as length 0, so it fails for SBC and AAC. Other codec types need no minimum
// here; isVendorCodec checks its own length.
bool A2DPStreamConfig::usableCodecElement(const OI_AVDTP_CAPABILITY& element) const {
    const uint8_t type = element.param2;
    const uint8_t length = element.data ? element.length : 0;
    const uint8_t needed = type == kCodecSBC ? kSBCInfoLength : type == kCodecAAC ? kAACInfoLength : 0;
    if (length < needed) {
        platform::log::logError(a2dpLog(), "Codec information of %d bytes is too short for codec type %d", length,
                                type);
        return false;
    }
    return true;
}

// Adds what one remote endpoint reported to the record. The endpoint must already be in
// remoteEndpoints, since codec and delay reporting are attached by SEID. The mask gathers codec
// types over all endpoints of the device, so it is not reset here. Elements that cannot be used
// are skipped, and the result is 0 in any case.
int A2DPStreamConfig::parseCapabilities(uint32_t count, const OI_AVDTP_CAPABILITY* elements, uint32_t seid) {
    for (uint32_t i = 0; elements && i < count; ++i) {
        const OI_AVDTP_CAPABILITY& element = elements[i];
        dumpElement();
        if (element.serviceCategory == OI_AVDTP_CAT_DELAY_REPORTING) {
            if (A2DPRemoteEndpoint* e = remoteEndpoint(seid)) e->delayReporting = true;
            platform::log::logDefault(a2dpLog(), "Remote endpoint supports delay reporting");
            continue;
        }
        // The media type sits in the upper four bits of param1, hence the shift before the
        // comparison.
        if (element.serviceCategory != OI_AVDTP_CAT_MEDIA_CODEC || (element.param1 >> 4) != kMediaTypeAudio) continue;
        const uint8_t type = element.param2;
        const char* name = codecName(type);
        if (!name) {
            platform::log::logError(a2dpLog(), "Found unknown codec type %d", type);
            continue;
        }
        if (!usableCodecElement(element)) continue;
        A2DPCodecElement copy;
        copy.category = element.serviceCategory;
        copy.mediaType = element.param1;
        copy.codecType = type;
        // The bytes are copied so the endpoint does not depend on the caller's buffer, which
        // pickConfiguration may need long after this call.
        if (element.data) copy.info.assign(element.data, element.data + element.length);
        if (type == kCodecVendor) {
            if (copy.info.size() < kVendorInfoMinLength)
                platform::log::logError(a2dpLog(), "AVDTP Codec Data is of invalid length for ZelkoVendorCodec");
            else if (copy.isVendorCodec(list_.facts().vendorId, kVendorCodecIdAACELD))
                codecMask = kCodecVendor;
        } else {
            // SBC is type 0 in A2DP, so ORing it in changes nothing; preferredCodec treats a mask
            // without the AAC bit as SBC. SBC on one endpoint and AAC on another give 0 | 2 = 2,
            // and AAC is chosen.
            codecMask |= type;
        }
        platform::log::logDefault(a2dpLog(), "Codec type %s for remote SEID %d", name, static_cast<int>(seid));
        if (A2DPRemoteEndpoint* e = remoteEndpoint(seid)) e->codec = std::move(copy);
    }
    return 0;
}

// Marks the endpoint before returning it, so repeated calls walk through the list once in
// discovery order, whether or not the caller's attempt succeeded. A new discovery starts the walk
// again.
uint32_t A2DPStreamConfig::nextUntriedEndpoint() {
    for (A2DPRemoteEndpoint& e : remoteEndpoints) {
        if (e.tried) continue;
        e.tried = true;
        return e.seid;
    }
    return kNoEndpoint;
}

// Answers SBC or AAC and nothing else. It does not prove that the device has the codec: an empty
// mask also gives SBC, and the remoteEndpointFor lookup that follows is what catches a device
// without it.
uint32_t A2DPStreamConfig::preferredCodec() const {
    if (aacDisabled(list_.facts())) return kCodecSBC;
    // The mask is the OR of the codec types found, so AAC is its value-2 bit.
    return (codecMask & kCodecAAC) ? kCodecAAC : kCodecSBC;
}

// The first match in discovery order wins, and endpoints without a stored codec are passed over,
// so the caller may use codec on the result without a test. An endpoint with the matching vendor
// codec is accepted whatever codec was asked for.
const A2DPRemoteEndpoint* A2DPStreamConfig::remoteEndpointFor(uint32_t codec) const {
    for (const A2DPRemoteEndpoint& e : remoteEndpoints) {
        if (!e.codec) continue;
        if (e.codec->codecType == codec || e.codec->isVendorCodec(list_.facts().vendorId, kVendorCodecIdAACELD))
            return &e;
    }
    return nullptr;
}

// Copies the local offer into a new object, so that later bitpool changes do not alter the offer
// registered with the stack. The previous configuration is freed, which ends the life of an
// element array returned earlier by pickConfiguration. Delay reporting is set because the third
// element of the configuration announces it.
void A2DPStreamConfig::buildConfiguration(const A2DPLocalEndpoint& local, uint8_t codec) {
    const A2DPConfiguration& offer = *local.capabilities;
    configuration = std::make_unique<A2DPConfiguration>(codec, offer.info, offer.infoLength());
    localDelayReporting = true;
    dumpElement();
}

// Chooses the configuration for a stream we set up. SEIDs and configuration change only after both
// a remote and a local endpoint are found, though the stored codec type is already updated on
// failure. The returned elements belong to this record and stay valid until the next configuration
// is built or the record is removed.
const OI_AVDTP_CAPABILITY* A2DPStreamConfig::pickConfiguration() {
    const uint32_t codec = preferredCodec();
    storedCodecType = codec;
    const A2DPRemoteEndpoint* remote = remoteEndpointFor(codec);
    if (!remote) {
        platform::log::logError(a2dpLog(), "Invalid stream configuration - no remote config for codec type %d", codec);
        return nullptr;
    }
    const A2DPLocalEndpoint* local = list_.localEndpointFor(codec);
    if (!local) {
        platform::log::logError(a2dpLog(), "Invalid stream configuration - no local config for codec type %d", codec);
        return nullptr;
    }
    localSeid = local->seid;
    remoteSeid = remote->seid;
    buildConfiguration(*local, static_cast<uint8_t>(codec));
    if (codec == kCodecSBC) {
        uint8_t* info = configuration->info;
        const std::vector<uint8_t>& theirs = remote->codec->info;
        // Narrows the bitpool range to what both sides accept: the lower of the two maxima and the
        // higher of the two minima. With a local maximum of 53 and a remote one of 35, byte 3
        // becomes 35, and the same value is kept as bitpool.
        info[3] = std::min(info[3], theirs[3]);
        info[2] = std::max(info[2], theirs[2]);
        bitpool = info[3];
        platform::log::logDefault(a2dpLog(), "Selecting remote SBC SEID %u with bitpool %d", remoteSeid,
                                  static_cast<int>(bitpool));
    } else if (codec == kCodecAAC) {
        platform::log::logDefault(a2dpLog(), "Selecting remote AAC SEID %u", remoteSeid);
    } else {
        platform::log::logDefault(a2dpLog(), "Selecting remote non-A2DP SEID %u", remoteSeid);
    }
    return configuration->capabilities;
}

// Handles a configuration chosen by the peer. The discovered endpoints are replaced by the one the
// peer named, so the parsing and lookup code can be shared with the outgoing path. A refusal
// leaves configuration, handle and SEIDs as they were, but the endpoint list, codec mask and
// stored codec type have already changed.
int A2DPStreamConfig::acceptConfiguration(uint32_t remote, uint32_t local, uint16_t streamHandle,
                                          const OI_AVDTP_CAPABILITY* elements, uint32_t count) {
    remoteEndpoints.clear();
    A2DPRemoteEndpoint only;
    only.seid = remote;
    // Marked as tried so that nextUntriedEndpoint does not hand out an endpoint the peer is
    // already configuring.
    only.tried = true;
    remoteEndpoints.push_back(std::move(only));
    codecMask = 0;
    parseCapabilities(count, elements, remote);
    const uint32_t codec = preferredCodec();
    storedCodecType = codec;
    const A2DPRemoteEndpoint* configured = remoteEndpointFor(codec);
    if (!configured) {
        platform::log::logError(a2dpLog(), "Invalid stream configuration - no remote config for codec type %d", codec);
        return kNoMatchingEndpoint;
    }
    const A2DPLocalEndpoint* ours = list_.localEndpointFor(codec);
    if (!ours) {
        platform::log::logError(a2dpLog(), "Invalid stream configuration - no local config for codec type %d", codec);
        return kNoMatchingEndpoint;
    }
    const std::vector<uint8_t>& theirs = configured->codec->info;
    if (codec == kCodecSBC) {
        const uint8_t* offer = ours->capabilities->info;
        // SBC info byte 0 holds sampling rates in its upper four bits and channel modes in the
        // lower four; each half must share at least one bit with our offer. Our 0x22 gives 2 and
        // 2, so a remote 0x12 (rate bits 1) fails the first test and a remote 0x21 (mode bits 1)
        // fails the second.
        const uint8_t localRates = offer[0] >> 4, remoteRates = theirs[0] >> 4;
        if (!(localRates & remoteRates)) {
            platform::log::logError(a2dpLog(), "local sampling rate support 0x%02x, does not match remote 0x%02x",
                                    localRates, remoteRates);
            return kSBCParametersNotSupported;
        }
        const uint8_t localModes = offer[0] & 0x0F, remoteModes = theirs[0] & 0x0F;
        if (!(localModes & remoteModes)) {
            platform::log::logError(a2dpLog(), "local channel mode support 0x%02x, does not match remote 0x%02x",
                                    localModes, remoteModes);
            return kSBCParametersNotSupported;
        }
        // A bitpool the encoder cannot use is refused like any other unsupported parameter.
        if (theirs[3] < kSBCMinBitpool) {
            platform::log::logError(a2dpLog(), "Remote SBC maximum bitpool %d is below %d", theirs[3], kSBCMinBitpool);
            return kSBCParametersNotSupported;
        }
    }
    // From here on the configuration is accepted, so the record may change; the refusals above
    // must stay ahead of this point.
    buildConfiguration(*ours, static_cast<uint8_t>(codec));
    // This makes the record reachable by handle. On the outgoing path setHandle does the same.
    handle = streamHandle;
    localSeid = local;
    remoteSeid = remote;
    if (codec == kCodecSBC) {
        uint8_t* info = configuration->info;
        info[3] = std::min(info[3], theirs[3]);
        bitpool = info[3];
        DeviceDefaults defaults;
        // A bitpool stored for this device replaces the negotiated one; 0 means there is none. It
        // is written to info as well, because applyConfiguration takes the bitpool from there and
        // would otherwise undo the override.
        if (device && device->getDeviceDefaults(defaults) && defaults.customBitpool != 0) {
            info[3] = static_cast<uint8_t>(defaults.customBitpool);
            bitpool = info[3];
        }
        platform::log::logDefault(a2dpLog(), "Accepting remote SBC SEID %u with bitpool %d", remoteSeid,
                                  static_cast<int>(bitpool));
    } else if (codec == kCodecAAC) {
        platform::log::logDebug(a2dpLog(), "AAC config being used: \n");
    } else {
        platform::log::logDefault(a2dpLog(), "Accepting remote non-A2DP SEID %u config", remoteSeid);
    }
    return kAccepted;
}

// Refines the vendor type: a stream stored as vendor is reported as AAC ELD when the vendor and
// codec IDs match. Other stored types are returned unchanged. applyConfiguration and
// setRtpFrameLength go by this value, not by storedCodecType.
uint32_t A2DPStreamConfig::codecType() const {
    if (storedCodecType != kCodecVendor) return storedCodecType;
    const A2DPRemoteEndpoint* remote = remoteEndpointFor(kCodecVendor);
    if (remote && remote->codec->isVendorCodec(list_.facts().vendorId, kVendorCodecIdAACELD)) return kCodecAACELD;
    return kCodecVendor;
}

// Derives the RTP payload from the channel MTU. The codec type must already be settled, because
// the wrist limits depend on it, and applyConfiguration must follow, as it starts from the payload
// saved here. An MTU of 1500 on a device that is not worn on the wrist gives 1024, then 1023.
uint32_t A2DPStreamConfig::setRtpFrameLength(uint32_t mtu) {
    uint32_t a = std::min<uint32_t>(mtu, 1024);
    const A2DPSystemFacts& facts = list_.facts();
    // Wrist devices get a smaller packet when the MTU exceeds 672; lower MTUs are left alone. With
    // an MTU of 895 and AAC, power control gives 655 and so a payload of 654, unless the peer
    // supports feature 0, which gives 465 and 464.
    if (a > 672 && facts.wristDevice) {
        if (codecType() == kCodecSBC)
            a = 672;
        else if (device && device->supportsZelkoFeature(0))
            a = 465;
        else
            a = facts.powerControl ? 655 : 465;
    }
    // One byte is held back from the payload. The test for 0 keeps the unsigned subtraction from
    // wrapping round to a huge size.
    rtpPayload_ = a > 0 ? a - 1 : 0;
    maxPayload = rtpPayload_;
    return maxPayload;
}

// Turns the chosen codec and the payload into the figures the getters report. bitrate is in kb/s,
// packetInterval in microseconds, and latency is four packet intervals. It can be repeated safely
// in the sense that each run starts from the saved payload, and it must run again after the MTU or
// the bitpool changes.
void A2DPStreamConfig::applyConfiguration() {
    const uint32_t codec = codecType();
    // Every codec's parameters start again from the channel's payload, so a second set-up
    // does not take the AAC reserve twice.
    maxPayload = rtpPayload_;
    if (codec == kCodecSBC) {
        if (!configuration || configuration->infoLength() < kSBCInfoLength) return;
        const uint8_t* info = configuration->info;
        const uint32_t samplingCode = info[0] >> 5, blockCode = info[1] >> 5;
        // Codes outside the table fall back to our own offer, 44100 Hz and 16 blocks. The
        // configuration copies bytes 0 and 1 from that offer, which gives codes 1 and 0.
        const uint32_t rate = samplingCode < 3 ? kSBCSamplingRates[samplingCode] : 44100;
        const uint32_t blocks = blockCode < 3 ? kSBCBlockCounts[blockCode] : 16;
        const uint32_t subbands = ((info[1] >> 3) & 1) ? 4 : 8;
        bitpool = info[3];
        // Four header bytes, one byte of scale factors per subband for the two channels, and the
        // audio bits. With 16 blocks, 8 subbands and bitpool 35 that is 8 + 70 + 4 = 82 bytes.
        frameLength = subbands + blocks * bitpool / 8 + 4;
        // Multiplies before dividing to keep precision in integer arithmetic: 82 * 44100 * 8 /
        // 128000 gives 226 kb/s. The product fits in 32 bits even at bitpool 255.
        bitrate = frameLength * rate * 8 / (blocks * subbands * 1000);
        framesPerPacket = frameLength ? maxPayload / frameLength : 0;
        // One SBC frame carries 16 * 8 = 128 samples. A payload of 671 holds 8 frames of 82 bytes,
        // so a packet lasts about 23220 microseconds and the latency comes to 92879.
        packetInterval = static_cast<float>(framesPerPacket) * 1e6f * 128.0 / 44100.0;
        latency = static_cast<uint32_t>(packetInterval * 4);
        platform::log::logDefault(a2dpLog(),
                                  "Bitpool: %d, bitrate: %d kb/s, SBC frame len: %d bytes, num frames: %d, latency %u",
                                  static_cast<int>(bitpool), static_cast<int>(bitrate), static_cast<int>(frameLength),
                                  static_cast<int>(framesPerPacket), latency);
    } else if (codec == kCodecAAC) {
        if (!configuration) return;
        platform::log::logDebug(a2dpLog(), "AAC configuration being used.");
        // Room is kept for data other than the AAC frame. When the payload is no larger than the
        // reserve the result is 0 instead of a wrapped value, and the later divisions are guarded
        // against a frame length of 0.
        maxPayload = maxPayload > kAACPayloadReserve ? maxPayload - kAACPayloadReserve : 0;
        bitrate = bitrateSetting("AACBitrate", list_.facts().wristDevice ? 224 : 256);
        // An AAC LC frame covers 1024 samples, so this is the frame's share of the bitrate in
        // bytes, rounded down. At 256 kb/s it gives 743 bytes, at 224 kb/s 650.
        frameLength = static_cast<uint32_t>(std::floor((bitrate * 1000.0 * 1024.0 / 44100.0 + 1) * 0.125));
        // A frame must fit in one packet, so an oversized one is cut to the payload and the
        // bitrate lowered to match. With a payload of 600, 600 * 44100 >> 10 is 25839 bytes per
        // second, which rounds up to 207 kb/s.
        if (frameLength > maxPayload) {
            frameLength = maxPayload;
            bitrate = static_cast<uint32_t>(
                std::ceil(static_cast<float>((maxPayload * 44100u) >> 10) * 8.0f / 1000.0f));
        }
        framesPerPacket = frameLength ? maxPayload / frameLength : 0;
        packetInterval = static_cast<float>(framesPerPacket) * 1e6f * 1024.0 / 44100.0;
        latency = static_cast<uint32_t>(packetInterval * 4);
        platform::log::logDefault(
            a2dpLog(), "AAC frame len: %d bytes, num frames: %d, bitrate: %d kb/s, rtp intr: %d, rtpFrameLen %d, latency %u",
            static_cast<int>(frameLength), static_cast<int>(framesPerPacket), static_cast<int>(bitrate),
            static_cast<int>(packetInterval), static_cast<int>(maxPayload), latency);
    } else if (codec == kCodecAACELD) {
        maxPayload = maxPayload > kAACPayloadReserve ? maxPayload - kAACPayloadReserve : 0;
        bitrate = bitrateSetting("AACELDBitrate", 256);
        // The same calculation with 480 samples per frame: 256 kb/s gives 348 bytes, so a payload
        // of 700 holds two frames. When the payload caps the frame, bitrate keeps the requested
        // value, unlike in the AAC branch.
        frameLength = std::min(
            maxPayload, static_cast<uint32_t>(std::floor((bitrate * 1000.0 * 480.0 / 44100.0 + 1) * 0.125)));
        framesPerPacket = frameLength ? maxPayload / frameLength : 0;
        packetInterval = static_cast<float>(framesPerPacket) * 1e6f * 480.0 / 44100.0;
        latency = static_cast<uint32_t>(packetInterval * 4);
        platform::log::logDefault(
            a2dpLog(),
            "AAC ELD frame len: %d bytes, num frames: %d, bitrate: %d kb/s, rtp intr: %d, rtpFrameLen %u, latency %u",
            static_cast<int>(frameLength), static_cast<int>(framesPerPacket), static_cast<int>(bitrate),
            static_cast<int>(packetInterval), maxPayload, latency);
    } else {
        platform::log::logError(a2dpLog(), "Found unknown codec type %d", static_cast<int>(codec));
    }
}

// ---- The list ---------------------------------------------------------------------------

A2DPStreamConfigList::A2DPStreamConfigList(A2DPSystemFacts facts) : facts_(facts) {}

// Destroying the records also closes the audio devices of contexts still attached. Withdrawing the
// endpoints from the stack is not part of this; deregisterLocalEndpoints does that.
A2DPStreamConfigList::~A2DPStreamConfigList() = default;

// Rebuilds the offer from scratch: two SBC endpoints, then two AAC ones unless AAC is disabled.
// The old entries and their registered marks are lost, so endpoints registered earlier must be
// withdrawn first.
void A2DPStreamConfigList::buildLocalEndpoints() {
    maxBitpool_ = facts_.wristDevice ? kSBCMaxBitpoolWrist : kSBCMaxBitpool;
    int32_t setting = 0;
    if (DebugSettings::instance()->getInt("A2DP", "SBCBitPool", setting)) {
        // The setting may go up to the general maximum even on a wrist device, whose lower default
        // it then replaces. A value out of range leaves the default in place.
        if (setting >= kSBCMinBitpool && setting <= kSBCMaxBitpool) {
            maxBitpool_ = static_cast<uint8_t>(setting);
            platform::log::logDefault(a2dpLog(), "Setting user defined SBC Bitpool value to %d", setting);
        } else {
            platform::log::logFault(a2dpLog(), "Cannot set SBC Bitpool to value specified");
        }
    }
    const uint8_t sbc[kSBCInfoLength] = {kSBCSampling, kSBCBlocks, kSBCMinBitpool, maxBitpool_};
    localEndpoints_.clear();
    const int count = aacDisabled(facts_) ? 2 : 4;
    for (int i = 0; i < count; ++i) {
        A2DPLocalEndpoint e;
        // A provisional number from 1 to 4; registerLocalEndpoints overwrites it with the SEID the
        // stack assigns.
        e.seid = static_cast<uint8_t>(i + 1);
        e.capabilities = i < 2 ? std::make_unique<A2DPConfiguration>(kCodecSBC, sbc, kSBCInfoLength)
                               : std::make_unique<A2DPConfiguration>(kCodecAAC, kAACInfo, kAACInfoLength);
        localEndpoints_.push_back(std::move(e));
    }
    platform::log::logDefault(a2dpLog(), "Local A2DP stream endpoints:");
}

// Returns 0 on success and 1 at the first failure. Endpoints registered before the failure stay
// registered and marked, so deregisterLocalEndpoints can still withdraw them.
int A2DPStreamConfigList::registerLocalEndpoints() {
    buildLocalEndpoints();
    for (A2DPLocalEndpoint& e : localEndpoints_) {
        OI_UINT8 seid = 0;
        OI_STATUS s = OI_AVDTP_RegisterEndpoint(kMediaTypeAudio, 0, e.capabilities->capabilities,
                                                A2DPConfiguration::kCapabilityCount, 1, &seid);
        if (s != OI_OK) {
            platform::log::logError(a2dpLog(), "Failed to register local stream endpoint with result %{bluetooth:OI_STATUS}u",
                                    s);
            return 1;
        }
        // Later set-ups name the endpoint by this SEID: pickConfiguration copies it into the
        // stream's localSeid.
        e.seid = seid;
        e.registered = true;
    }
    OI_STATUS s = OI_A2DP_RegisterSource(kSourceFeatures, nullptr, 0);
    if (s != OI_OK) {
        platform::log::logError(a2dpLog(), "Failed to register as an A2DP source with result %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    return 0;
}

// A failure to withdraw the source is logged and the endpoints are still tried, whereas a failed
// endpoint stops the loop with 1. Because the registered mark is cleared one by one, a second call
// resumes with the endpoints that are left.
int A2DPStreamConfigList::deregisterLocalEndpoints() {
    OI_STATUS s = OI_A2DP_DeregisterSource();
    if (s != OI_OK)
        platform::log::logError(a2dpLog(), "Failed to deregister as an A2DP source with result %{bluetooth:OI_STATUS}u",
                                s);
    for (A2DPLocalEndpoint& e : localEndpoints_) {
        if (!e.registered) continue;
        s = OI_AVDTP_DeregisterEndpoint(e.seid);
        if (s != OI_OK) {
            platform::log::logError(a2dpLog(),
                                    "Failed to deregister local stream endpoint with result %{bluetooth:OI_STATUS}u", s);
            return 1;
        }
        e.registered = false;
    }
    return 0;
}

// The loop runs to the end, so the last match wins: with two endpoints per codec this is the
// second SBC or the second AAC one. Null means the codec was not offered, as with AAC disabled.
const A2DPLocalEndpoint* A2DPStreamConfigList::localEndpointFor(uint32_t codec) const {
    const A2DPLocalEndpoint* found = nullptr;
    for (const A2DPLocalEndpoint& e : localEndpoints_)
        if (e.capabilities->codecType() == codec) found = &e;
    return found;
}

// Always adds a record, even if the address already has one; lookups go from newest to oldest, so
// the new record hides the older. The pointer stays valid while the list grows, because the vector
// holds unique_ptrs, and ends with remove. The record keeps a reference to this list.
A2DPStreamConfig* A2DPStreamConfigList::create(const BD_ADDR& address, Device* device) {
    records_.push_back(std::make_unique<A2DPStreamConfig>(*this, address, device));
    platform::log::logDebug(a2dpLog(), "Created new stream config for device %{private}s",
                            device ? device->description().c_str() : "");
    platform::log::logDefault(a2dpLog(), "Created a new stream config. Total streams: %lu",
                              static_cast<unsigned long>(records_.size()));
    return records_.back().get();
}

// Works by handle, so a record without one cannot be removed this way; an unknown handle is only
// logged.
void A2DPStreamConfigList::remove(uint16_t handle) {
    platform::log::logDefault(a2dpLog(), "Removing stream config for handle %d", handle);
    A2DPStreamConfig* record = find(handle);
    if (record) {
        auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.get() == record; });
        // The record is moved out before the erase, so it is already off the list when its
        // destructor closes the audio devices at the end of this block.
        std::unique_ptr<A2DPStreamConfig> gone = std::move(*it);
        records_.erase(it);
    } else {
        platform::log::logError(a2dpLog(), "No valid stream config to remove");
    }
    platform::log::logDefault(a2dpLog(), "Current number of streams: %lu", static_cast<unsigned long>(records_.size()));
}

A2DPStreamConfig* A2DPStreamConfigList::find(uint16_t handle) const {
    // Handle 0 means that no handle has been set. Without this test it would match a record that
    // is still waiting for its handle.
    if (handle == 0) {
        platform::log::logError(a2dpLog(), "Invalid handle %d passed", handle);
        return nullptr;
    }
    for (auto it = records_.rbegin(); it != records_.rend(); ++it)
        if ((*it)->handle == handle) return it->get();
    platform::log::logError(a2dpLog(), "Could not find a stream config for handle %d", handle);
    return nullptr;
}

A2DPStreamConfig* A2DPStreamConfigList::find(const BD_ADDR& address) const {
    const std::string text = bdAddrToString(address);
    // An all-zero address marks an unset one and is refused before the search. Otherwise the
    // newest record with the address is returned.
    if (zeroAddress(address)) {
        platform::log::logError(a2dpLog(), "Failed to get a stream config for addr %s", text.c_str());
        return nullptr;
    }
    for (auto it = records_.rbegin(); it != records_.rend(); ++it)
        if (sameAddress((*it)->address, address)) return it->get();
    platform::log::logError(a2dpLog(), "Could not find a stream config for addr %s", text.c_str());
    return nullptr;
}

// An unknown stream reads as Idle, so the caller cannot tell a missing record from an idle one.
uint32_t A2DPStreamConfigList::getState(uint16_t handle) const {
    platform::log::logDebug(a2dpLog(), "Get remote stream state for handle %d", handle);
    const A2DPStreamConfig* r = find(handle);
    return r ? r->state : kA2DPStreamIdle;
}

uint32_t A2DPStreamConfigList::getState(const BD_ADDR& address) const {
    platform::log::logDebug(a2dpLog(), "Get remote stream state for addr %{private,bluetooth:BD_ADDR}.6P", address.addr);
    const A2DPStreamConfig* r = find(address);
    return r ? r->state : kA2DPStreamIdle;
}

void A2DPStreamConfigList::setState(const BD_ADDR& address, uint32_t state) {
    platform::log::logDebug(a2dpLog(), "Set remote stream state for addr %{private,bluetooth:BD_ADDR}.6P to %d",
                            address.addr, state);
    if (A2DPStreamConfig* r = find(address)) r->state = state;
}

// Stores the state without checking whether the transition is allowed; that is up to the caller.
// The log line needs the old state, so it comes before the assignment.
void A2DPStreamConfigList::setState(uint16_t handle, uint32_t state) {
    platform::log::logDebug(a2dpLog(), "Set remote stream state for handle %d to %d", handle, state);
    A2DPStreamConfig* r = find(handle);
    if (!r) return;
    platform::log::logDefault(a2dpLog(), "Setting stream state for handle %d: %{public}s -> %{public}s", handle,
                              a2dpStreamStateName(r->state), a2dpStreamStateName(state));
    r->state = state;
}

uint32_t A2DPStreamConfigList::getPendingRequest(uint16_t handle) const {
    platform::log::logDebug(a2dpLog(), "Get remote stream request pending for handle %d", handle);
    const A2DPStreamConfig* r = find(handle);
    return r ? r->pendingRequest : kA2DPRequestNone;
}

void A2DPStreamConfigList::setPendingRequest(uint16_t handle, uint32_t request) {
    A2DPStreamConfig* r = find(handle);
    if (!r) return;
    platform::log::logDefault(a2dpLog(), "Setting stream request pending for handle %d: %{public}s -> %{public}s",
                              handle, a2dpStreamRequestName(r->pendingRequest), a2dpStreamRequestName(request));
    r->pendingRequest = request;
}

uint32_t A2DPStreamConfigList::getLocalSeid(const BD_ADDR& address) const {
    const A2DPStreamConfig* r = find(address);
    return r ? r->localSeid : 0;
}

uint32_t A2DPStreamConfigList::getRemoteSeid(const BD_ADDR& address) const {
    const A2DPStreamConfig* r = find(address);
    return r ? r->remoteSeid : 0;
}

// The record is lent, not copied: the pointer must not be used after the stream is removed.
const A2DPStreamConfig* A2DPStreamConfigList::getChannelInfo(const BD_ADDR& address) const {
    platform::log::logDebug(a2dpLog(), "Getting current channel info");
    return find(address);
}

// kNoEndpoint covers both an unknown device and one whose endpoints have all been tried.
uint32_t A2DPStreamConfigList::nextUntriedEndpoint(const BD_ADDR& address) {
    A2DPStreamConfig* r = find(address);
    return r ? r->nextUntriedEndpoint() : kNoEndpoint;
}

// Joins the two ways of finding a stream. Until it or acceptConfiguration has stored a handle, the
// methods that take a handle cannot reach the record.
void A2DPStreamConfigList::setHandle(const BD_ADDR& address, uint16_t handle) {
    platform::log::logDebug(a2dpLog(), "Set stream handle %d for %{private,bluetooth:BD_ADDR}.6P", handle, address.addr);
    if (A2DPStreamConfig* r = find(address)) r->handle = handle;
}

uint16_t A2DPStreamConfigList::getHandle(const BD_ADDR& address) const {
    const A2DPStreamConfig* r = find(address);
    if (!r || r->handle == 0) {
        platform::log::logError(a2dpLog(), "Not stream handle found");
        return 0;
    }
    return static_cast<uint16_t>(r->handle);
}

uint16_t A2DPStreamConfigList::getStreamHandleForDevice(const Device* device) const {
    return device ? getHandle(device->address()) : 0;
}

// If several streams are streaming, the one created last is returned; 0 means none is.
uint16_t A2DPStreamConfigList::getStreamingHandle() const {
    uint16_t handle = 0;
    for (const auto& r : records_)
        if (r->state == kA2DPStreamStreaming) handle = static_cast<uint16_t>(r->handle);
    return handle;
}

// Appends to the vector without clearing it, so the logged count includes handles the caller
// already had in it. A stream in StreamPending does not count as active.
void A2DPStreamConfigList::getActiveHandles(std::vector<uint16_t>& handles) const {
    for (const auto& r : records_)
        if (r->state == kA2DPStreamOpen || r->state == kA2DPStreamStreaming || r->state == kA2DPStreamWait4SuspendCfm)
            handles.push_back(static_cast<uint16_t>(r->handle));
    platform::log::logDefault(a2dpLog(), "There exists %lu active stream handles",
                              static_cast<unsigned long>(handles.size()));
}

Device* A2DPStreamConfigList::getDeviceForHandle(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    return r ? r->device : nullptr;
}

// The all-zero address returned on failure is refused by the lookup by address, so passing it on
// finds no stream.
BD_ADDR A2DPStreamConfigList::getAddress(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    if (!r) {
        platform::log::logError(a2dpLog(), "Failed to retrieve stream config for handle %u", handle);
        return BD_ADDR{};
    }
    return r->address;
}

// The context stays owned by the stream, and the pointer ends when the stream is removed or given
// another context.
A2DPAudioContext* A2DPStreamConfigList::getAudioContext(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    if (!r || !r->audioContext) {
        platform::log::logError(a2dpLog(), "No audio context found for handle %d, device has likely disconnected", handle);
        return nullptr;
    }
    return r->audioContext.get();
}

// Takes ownership. A context already attached is destroyed, which closes its devices; if the
// handle is unknown, the new context is destroyed the same way when the call ends. Passing null
// detaches the current one.
void A2DPStreamConfigList::setAudioContext(uint16_t handle, std::unique_ptr<A2DPAudioContext> context) {
    platform::log::logDebug(a2dpLog(), "Setting audio context for handle %d", handle);
    if (A2DPStreamConfig* r = find(handle)) r->audioContext = std::move(context);
}

uint16_t A2DPStreamConfigList::getAvdtpVersion(const BD_ADDR& address) const {
    platform::log::logDebug(a2dpLog(), "Getting AVDTP version for addr %{private,bluetooth:BD_ADDR}.6P", address.addr);
    const A2DPStreamConfig* r = find(address);
    return r ? r->avdtpVersion : 0;
}

void A2DPStreamConfigList::setAvdtpVersion(const BD_ADDR& address, uint16_t version) {
    platform::log::logDebug(a2dpLog(), "Setting AVDTP version 0x%x for addr %{private,bluetooth:BD_ADDR}.6P", version,
                            address.addr);
    if (A2DPStreamConfig* r = find(address)) r->avdtpVersion = version;
}

void A2DPStreamConfigList::setAbsoluteVolume(uint16_t handle, bool supported) {
    platform::log::logDebug(a2dpLog(), "Setting absolute volume for handle %d to %{public}s", handle,
                            supported ? "true" : "false");
    if (A2DPStreamConfig* r = find(handle)) r->absoluteVolume = supported;
}

bool A2DPStreamConfigList::isAbsoluteVolumeSupported(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    const bool supported = r && r->absoluteVolume;
    platform::log::logDebug(a2dpLog(), "Absolute volume is%s supported for handle %d", supported ? "" : " not", handle);
    return supported;
}

// Looks at the first endpoint in the list. After acceptConfiguration that is the one the peer
// configured.
bool A2DPStreamConfigList::remoteSupportsDelayReporting(const BD_ADDR& address) const {
    platform::log::logDebug(a2dpLog(), "Getting remote support for delay reporting");
    const A2DPStreamConfig* r = find(address);
    return r && !r->remoteEndpoints.empty() && r->remoteEndpoints.front().delayReporting;
}

// True once a configuration has been built for the stream, since buildConfiguration sets the flag.
bool A2DPStreamConfigList::localSupportsDelayReporting(const BD_ADDR& address) const {
    platform::log::logDebug(a2dpLog(), "Getting local support for delay reporting");
    const A2DPStreamConfig* r = find(address);
    return r && r->localDelayReporting;
}

void A2DPStreamConfigList::setDelayReportLatency(uint16_t handle, uint32_t latency) {
    platform::log::logDebug(a2dpLog(), "Setting stream config delay report latency for handle %d to %d", handle,
                            static_cast<int>(latency));
    if (A2DPStreamConfig* r = find(handle)) r->delayReportLatency = latency;
}

// A latency set through setDelayReportLatency takes priority over the one computed by
// applyConfiguration. Setting it to 0 brings the computed value, in microseconds, back.
uint32_t A2DPStreamConfigList::getLatency(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    if (!r) return 0;
    return r->delayReportLatency ? r->delayReportLatency : r->latency;
}

uint32_t A2DPStreamConfigList::getBitpool(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    return r ? r->bitpool : 0;
}

uint32_t A2DPStreamConfigList::getFrameLength(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    return r ? r->frameLength : 0;
}

uint32_t A2DPStreamConfigList::getFramesPerPacket(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    return r ? r->framesPerPacket : 0;
}

double A2DPStreamConfigList::getPacketInterval(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    return r ? r->packetInterval : 0;
}

// An unknown handle reads as SBC, not as an error value.
uint32_t A2DPStreamConfigList::codecType(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    return r ? r->codecType() : kCodecSBC;
}

uint32_t A2DPStreamConfigList::getBitrate(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    return r ? r->bitrate : 0;
}

void A2DPStreamConfigList::setAACActive(uint16_t handle, bool active) {
    if (A2DPStreamConfig* r = find(handle)) r->aacActive = active;
}

bool A2DPStreamConfigList::isAACActive(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    return r && r->aacActive;
}

// Folds the device types into four groups: 22 gives 2, a carkit, and 23 gives 3, a speaker. A
// missing stream, a missing device or an unlisted type gives 0. The result also indexes the texts
// below, so both must be changed together.
uint32_t A2DPStreamConfigList::getDeviceType(uint16_t handle) const {
    const A2DPStreamConfig* r = find(handle);
    const uint32_t type = r && r->device ? r->device->getDeviceType() : 0;
    uint32_t result = 0;
    switch (type) {
        case 16: case 18: case 20: result = 1; break;
        case 17: case 22: result = 2; break;
        case 19: case 21: case 23: result = 3; break;
        default: break;
    }
    static const char* const texts[] = {"Device type is unknown", "Device type is headset", "Device type is carkit",
                                        "Device type is speaker"};
    platform::log::logDefault(a2dpLog(), "%{public}s", texts[result]);
    return result;
}

int A2DPStreamConfigList::saveDiscoveredEndpoints(const BD_ADDR& address, const OI_AVDTP_SEP_INFO* endpoints,
                                                  uint32_t count) {
    platform::log::logDebug(a2dpLog(), "Saving discovered peer endpoints");
    A2DPStreamConfig* r = find(address);
    // The result is 0 both on success and when the device has no record, so create has to come
    // first for the endpoints to be kept.
    return r ? r->saveDiscoveredEndpoints(endpoints, count) : 0;
}

int A2DPStreamConfigList::parseCapabilities(const BD_ADDR& address, uint32_t count, const OI_AVDTP_CAPABILITY* elements,
                                            uint32_t remoteSeid) {
    platform::log::logDebug(a2dpLog(), "Parsing codec information");
    A2DPStreamConfig* r = find(address);
    return r ? r->parseCapabilities(count, elements, remoteSeid) : 0;
}

const OI_AVDTP_CAPABILITY* A2DPStreamConfigList::pickConfiguration(const BD_ADDR& address) {
    platform::log::logDebug(a2dpLog(), "Picking stream config");
    A2DPStreamConfig* r = find(address);
    // Null means either that the device has no record or that no endpoint pair fits the preferred
    // codec.
    return r ? r->pickConfiguration() : nullptr;
}

// Searches by address because the record of an incoming stream gets its handle only when the
// configuration is accepted. The result is kAccepted or the reason for refusal.
int A2DPStreamConfigList::acceptConfiguration(const BD_ADDR& address, uint32_t remoteSeid, uint32_t localSeid,
                                              uint16_t handle, const OI_AVDTP_CAPABILITY* elements, uint32_t count) {
    A2DPStreamConfig* r = find(address);
    if (!r) {
        platform::log::logError(a2dpLog(), "Setting stream config failed");
        return kNoMatchingEndpoint;
    }
    return r->acceptConfiguration(remoteSeid, localSeid, handle, elements, count);
}

// Call this after setRtpFrameLength for the same handle, since the frame figures are worked out
// from the payload saved there.
void A2DPStreamConfigList::applyConfiguration(uint16_t handle) {
    platform::log::logDebug(a2dpLog(), "Setting media stream config");
    if (A2DPStreamConfig* r = find(handle)) r->applyConfiguration();
}

// Returns the payload size after the limits are applied, not the MTU passed in; 0 also stands for
// an unknown handle.
uint32_t A2DPStreamConfigList::setRtpFrameLength(uint16_t handle, uint32_t mtu) {
    platform::log::logDebug(a2dpLog(), "Setting rtp frame length %d for handle %d", static_cast<int>(mtu), handle);
    A2DPStreamConfig* r = find(handle);
    return r ? r->setRtpFrameLength(mtu) : 0;
}
