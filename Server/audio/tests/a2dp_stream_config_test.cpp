/*
 * Exercises the A2DP stream records and the list that holds them, from local endpoints to media
 * parameters. The usual path is to build a list, record a sink's endpoints and capabilities, pick
 * a configuration, then set the MTU and apply it; a configuration chosen by the sink enters
 * through acceptConfiguration instead. Debug settings are installed globally by the fixture and
 * read along the way, so a test sets them before the step that depends on them. One log capture
 * serves a whole test, which is why several log checks stand after the loop over the cases.
 */
#include "Server/audio/A2DPStreamConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Server/managers/Device.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

// The company id shared by the system facts and the maker's vendor elements. In raw codec bytes it
// appears as 0x4C, 0, 0, 0.
constexpr uint16_t kVendor = 76;

// Debug settings of the "A2DP" section as a test sets them.
class CodecSettings : public DebugSettings {
  public:
    bool internal = false;
    std::map<std::string, int32_t> ints;
    std::map<std::string, bool> bools;
    bool isInternalBuild() override { return internal; }
    // A key that is not set, or another section, returns false and leaves `out` untouched, so the
    // caller's own default applies.
    bool getInt(const std::string& section, const std::string& key, int32_t& out) override {
        auto it = ints.find(key);
        if (section != "A2DP" || it == ints.end()) return false;
        out = it->second;
        return true;
    }
    bool getBool(const std::string& section, const std::string& key, bool& out) override {
        auto it = bools.find(key);
        if (section != "A2DP" || it == bools.end()) return false;
        out = it->second;
        return true;
    }
};

// A capability element: its category, codec type and bytes.
struct Element {
    uint8_t category;
    uint8_t codec;
    // May be empty, as for delay reporting, or shorter than its codec needs, which is how the
    // tests make malformed elements.
    std::vector<uint8_t> info;
};
// The elements as the AVDTP layer hands them over; the bytes stay in `elements`.
std::vector<OI_AVDTP_CAPABILITY> caps(const std::vector<Element>& elements) {
    std::vector<OI_AVDTP_CAPABILITY> out;
    for (const Element& e : elements) {
        OI_AVDTP_CAPABILITY cap{};
        cap.serviceCategory = e.category;
        cap.param2 = e.codec;
        cap.length = static_cast<uint8_t>(e.info.size());
        // Points into the Element and copies nothing, so the vector passed in must outlive the
        // result. Callers therefore keep it in a named variable; a temporary would leave this
        // pointer dangling.
        cap.data = e.info.empty() ? nullptr : e.info.data();
        out.push_back(cap);
    }
    return out;
}

// The first byte holds sampling rates in its high four bits and channel modes in its low four:
// 0x22 is 44.1 kHz and stereo. The second holds block lengths, subbands and allocation: 0x15 is 16
// blocks, 8 subbands, loudness. The lowest bitpool is fixed at 2, and the 0xFF defaults offer
// everything.
Element sbc(uint8_t maxBitpool, uint8_t rates = 0xFF, uint8_t blocks = 0xFF) {
    return {OI_AVDTP_CAT_MEDIA_CODEC, 0, {rates, blocks, 2, maxBitpool}};
}
// MPEG-2 AAC LC at 44.1 kHz with two channels. The top bit of 0x84 announces variable bitrate; the
// remaining bits with the two bytes after it give 0x040000, or 262144 bit/s.
Element aac() { return {OI_AVDTP_CAT_MEDIA_CODEC, 2, {0x80, 0x01, 0x04, 0x84, 0x00, 0x00}}; }
// Four bytes of company id, then two of codec id, both low byte first. Company 76 with id 8 gives
// 0x4C, 0, 0, 0, 8, 0.
Element vendor(uint16_t company, uint8_t id) {
    return {OI_AVDTP_CAT_MEDIA_CODEC, 255,
            {static_cast<uint8_t>(company & 0xFF), static_cast<uint8_t>(company >> 8), 0, 0, id, 0}};
}
Element delayReporting() { return {OI_AVDTP_CAT_DELAY_REPORTING, 0, {}}; }

class StreamConfigTest : public ::testing::Test {
  protected:
    // The installed pointer is global and settings_ dies with the fixture, so TearDown has to take
    // it out again.
    void SetUp() override { DebugSettings::install(&settings_); }
    void TearDown() override { DebugSettings::install(nullptr); }

    // A list with its local endpoints built (without a stack, the SEIDs are numbered here).
    std::unique_ptr<A2DPStreamConfigList> makeList() { return makeList(wrist(false)); }
    std::unique_ptr<A2DPStreamConfigList> makeList(A2DPSystemFacts facts) {
        // SBCBitPool and DisableAAC must be set before this point, because the endpoints' bytes
        // and their number depend on them.
        auto list = std::make_unique<A2DPStreamConfigList>(facts);
        list->buildLocalEndpoints();
        return list;
    }
    // internalBuild is left at its default. Tests that need another device class or an internal
    // build change the returned copy.
    static A2DPSystemFacts wrist(bool powerControl) {
        A2DPSystemFacts f;
        f.wristDevice = true;
        f.vendorId = kVendor;
        f.powerControl = powerControl;
        return f;
    }
    // A sink with one endpoint per codec element, SEIDs from 1 in order; other elements
    // belong to the first.
    A2DPStreamConfig* sink(A2DPStreamConfigList& list, const std::vector<Element>& elements, Device* device = nullptr) {
        // The endpoints are saved first and the capabilities parsed afterwards, since parsing
        // names an endpoint by its SEID.
        A2DPStreamConfig* r = list.create(address_, device);
        std::vector<OI_AVDTP_SEP_INFO> seps;
        for (const Element& e : elements)
            if (e.category == OI_AVDTP_CAT_MEDIA_CODEC)
                seps.push_back({0, 1, static_cast<OI_UINT8>(seps.size() + 1), 0});
        // An offer without a codec still gets one endpoint, so its other elements have somewhere
        // to go.
        if (seps.empty()) seps.push_back({0, 1, 1, 0});
        r->saveDiscoveredEndpoints(seps.data(), static_cast<uint32_t>(seps.size()));
        uint32_t seid = 0;
        for (const Element& e : elements) {
            // Counts codec elements in the same order as the first loop, so each lands on its own
            // SEID. SBC, delay reporting, vendor go to SEIDs 1, 1 and 2.
            if (e.category == OI_AVDTP_CAT_MEDIA_CODEC) ++seid;
            // Named, because the capabilities built from it point at its bytes.
            const std::vector<Element> one{e};
            auto c = caps(one);
            // An element standing before the first codec would have SEID 0; it is given to
            // endpoint 1.
            r->parseCapabilities(1, c.data(), std::max(seid, 1u));
        }
        return r;
    }

    // Declared before log_, which is constructed from it.
    zelko::testing::ScratchRoot root_;
    tethrad_test::LogCapture log_{root_};
    CodecSettings settings_;
    BD_ADDR address_{{1, 2, 3, 4, 5, 6}};
};

// The default bitpool is 48 on a wrist device and 53 elsewhere. A setting out of range is logged
// and the default kept, so 60 and 1 both end at 48. Switching AAC off removes two of the four
// endpoints, but only on an internal build.
TEST_F(StreamConfigTest, LocalEndpointsFollowTheBitpoolSettingAndTheAACSwitch) {
    struct Case {
        const char* name;
        // Empty means the key is absent, which must not log a fault, unlike a value out of range.
        std::optional<int32_t> bitpool;
        bool wristDevice;
        bool internal;
        bool disableAAC;
        uint8_t wantBitpool;
        size_t wantEndpoints;
        bool wantFault;
    } cases[] = {
        {"wrist default", {}, true, false, false, 48, 4, false},
        {"other device", {}, false, false, false, 53, 4, false},
        {"setting used", 40, true, false, false, 40, 4, false},
        {"lowest allowed", 2, true, false, false, 2, 4, false},
        {"above range", 60, true, false, false, 48, 4, true},
        {"below range", 1, true, false, false, 48, 4, true},
        {"AAC off on an internal build", {}, true, true, true, 48, 2, false},
        {"AAC switch ignored outside internal builds", {}, true, false, true, 48, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.ints.clear();
        settings_.bools.clear();
        if (c.bitpool) settings_.ints["SBCBitPool"] = *c.bitpool;
        settings_.internal = c.internal;
        if (c.disableAAC) settings_.bools["DisableAAC"] = true;
        // The log keeps growing over the cases, so each one compares against the count it started
        // with.
        size_t faultsBefore = log_.count("Cannot set SBC Bitpool to value specified");
        A2DPSystemFacts f = wrist(false);
        f.wristDevice = c.wristDevice;
        f.internalBuild = c.internal;
        auto list = makeList(f);
        EXPECT_EQ(list->maxBitpool(), c.wantBitpool);
        ASSERT_EQ(list->localEndpoints().size(), c.wantEndpoints);
        const auto& e = list->localEndpoints();
        for (size_t i = 0; i < e.size(); ++i) {
            const OI_AVDTP_CAPABILITY* cap = e[i].capabilities->capabilities;
            EXPECT_EQ(cap[0].serviceCategory, OI_AVDTP_CAT_MEDIA_TRANSPORT);
            EXPECT_EQ(cap[1].serviceCategory, OI_AVDTP_CAT_MEDIA_CODEC);
            EXPECT_EQ(cap[2].serviceCategory, OI_AVDTP_CAT_DELAY_REPORTING);
            // The order is part of the check: two SBC endpoints come first, then the AAC ones.
            // With AAC off, the loop ends before the other branch is reached.
            if (i < 2) {
                EXPECT_EQ(cap[1].param2, a2dp::kCodecSBC);
                EXPECT_EQ(std::vector<uint8_t>(cap[1].data, cap[1].data + cap[1].length),
                          (std::vector<uint8_t>{0x22, 0x15, 2, c.wantBitpool}));
            } else {
                EXPECT_EQ(cap[1].param2, a2dp::kCodecAAC);
                EXPECT_EQ(std::vector<uint8_t>(cap[1].data, cap[1].data + cap[1].length),
                          (std::vector<uint8_t>{0x80, 0x01, 0x04, 0x84, 0x00, 0x00}));
            }
        }
        EXPECT_EQ(log_.count("Cannot set SBC Bitpool to value specified"), faultsBefore + (c.wantFault ? 1 : 0));
    }
    EXPECT_TRUE(log_.contains("Setting user defined SBC Bitpool value to 40"));
}

// An endpoint is kept if it is audio, a sink, not in use and has a usable SEID. Of the six here,
// SEIDs 4 and 9 remain.
TEST_F(StreamConfigTest, DiscoveryKeepsOnlyFreeAudioSinks) {
    auto list = makeList();
    A2DPStreamConfig* r = list->create(address_, nullptr);
    const OI_AVDTP_SEP_INFO seps[] = {
        {0x00, 1, 4, 0},     // kept
        {0x00, 0, 5, 0},     // a source
        {0x10, 1, 6, 0},     // video
        {0x00, 1, 7, 1},     // in use
        {0x00, 1, 0xFF, 0},  // SEID 255
        {0x00, 1, 9, 0},     // kept
    };
    // A leftover from an earlier discovery, set by hand to show that saving new endpoints clears
    // it.
    r->codecMask = 2;
    r->saveDiscoveredEndpoints(seps, 6);
    ASSERT_EQ(r->remoteEndpoints.size(), 2u);
    EXPECT_EQ(r->codecMask, 0u);
    // Counts everything the remote reported, including the four entries that were filtered out.
    EXPECT_EQ(r->discoveredCount, 6u);
    // Asking for an endpoint also uses it up: each SEID is handed out once, in discovery order,
    // until kNoEndpoint says there are no more.
    EXPECT_EQ(list->nextUntriedEndpoint(address_), 4u);
    EXPECT_EQ(list->nextUntriedEndpoint(address_), 9u);
    EXPECT_EQ(list->nextUntriedEndpoint(address_), a2dp::kNoEndpoint);
    EXPECT_TRUE(log_.contains("Available endpoints: 2"));
}

// SBC gets the lower of the two bitpools: an offer of 53 against our 48 gives 48, an offer of 35
// stays 35. Elements too short to read count as not offered, so a cut AAC element leaves SBC to be
// chosen.
TEST_F(StreamConfigTest, TheSourcePicksAACOverSBCAndClampsTheSBCBitpool) {
    struct Case {
        const char* name;
        std::vector<Element> offer;
        bool disableAAC;
        bool wantConfig;
        uint32_t wantCodec;
        // SEID 2 is used for SBC and 4 for AAC, following the order in which the local endpoints
        // are built.
        uint32_t wantLocalSeid;
        uint32_t wantRemoteSeid;
        uint8_t wantMaxBitpool;  // SBC only
    } cases[] = {
        {"SBC and AAC", {sbc(53), aac()}, false, true, a2dp::kCodecAAC, 4, 2, 0},
        {"SBC and AAC, AAC off", {sbc(53), aac()}, true, true, a2dp::kCodecSBC, 2, 1, 48},
        {"SBC bitpool 35", {sbc(35)}, false, true, a2dp::kCodecSBC, 2, 1, 35},
        {"the maker's vendor codec answers AAC", {sbc(53), vendor(kVendor, 8)}, false, true, a2dp::kCodecAAC, 4, 2, 0},
        {"a stranger's vendor codec", {vendor(1234, 8)}, false, false, 0, 0, 0, 0},
        {"an SBC element too short to read", {Element{OI_AVDTP_CAT_MEDIA_CODEC, 0, {0x22, 0x15}}}, false, false, 0, 0, 0, 0},
        {"an AAC element too short falls back to SBC", {sbc(30), Element{OI_AVDTP_CAT_MEDIA_CODEC, 2, {0x80}}}, false, true,
         a2dp::kCodecSBC, 2, 1, 30},
        {"an unknown codec type", {Element{OI_AVDTP_CAT_MEDIA_CODEC, 7, {1, 2, 3, 4}}}, false, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The AAC switch works only on an internal build, so this flag drives the settings, the
        // facts and the key together.
        settings_.internal = c.disableAAC;
        settings_.bools.clear();
        if (c.disableAAC) settings_.bools["DisableAAC"] = true;
        A2DPSystemFacts f = wrist(false);
        f.internalBuild = c.disableAAC;
        auto list = makeList(f);
        A2DPStreamConfig* r = sink(*list, c.offer);
        const OI_AVDTP_CAPABILITY* config = list->pickConfiguration(address_);
        ASSERT_EQ(config != nullptr, c.wantConfig);
        if (!config) {
            // A failed pick must leave no configuration on the record.
            EXPECT_EQ(r->configuration, nullptr);
            continue;
        }
        EXPECT_EQ(r->storedCodecType, c.wantCodec);
        EXPECT_EQ(config[1].param2, c.wantCodec);
        EXPECT_EQ(r->localSeid, c.wantLocalSeid);
        EXPECT_EQ(r->remoteSeid, c.wantRemoteSeid);
        EXPECT_TRUE(r->localDelayReporting);
        EXPECT_EQ(config[0].serviceCategory, OI_AVDTP_CAT_MEDIA_TRANSPORT);
        EXPECT_EQ(config[2].serviceCategory, OI_AVDTP_CAT_DELAY_REPORTING);
        if (c.wantCodec == a2dp::kCodecSBC) {
            // The clamped bitpool has to appear both in the bytes that go to the remote and in the
            // record, from which the frame length is derived.
            EXPECT_EQ(config[1].data[3], c.wantMaxBitpool);
            EXPECT_EQ(r->bitpool, c.wantMaxBitpool);
        }
    }
    EXPECT_TRUE(log_.contains("Selecting remote SBC SEID 1 with bitpool 35"));
    EXPECT_TRUE(log_.contains("Invalid stream configuration - no remote config for codec type 0"));
    EXPECT_TRUE(log_.contains("Found unknown codec type 7"));
}

// Delay reporting is noted per device. A vendor element counts as the maker's only when it is long
// enough to hold a codec id after the company id.
TEST_F(StreamConfigTest, CapabilitiesMarkDelayReportingAndTheVendorCodec) {
    auto list = makeList();
    A2DPStreamConfig* r =
        sink(*list, {sbc(53), delayReporting(), Element{OI_AVDTP_CAT_MEDIA_CODEC, 255, {0x4C, 0, 0, 0}}});
    EXPECT_TRUE(list->remoteSupportsDelayReporting(address_));
    // The SBC element parsed earlier does not show here either, since SBC's codec value is 0.
    EXPECT_EQ(r->codecMask, 0u);  // a 4-byte vendor element is not the maker's
    EXPECT_TRUE(log_.contains("AVDTP Codec Data is of invalid length for ZelkoVendorCodec"));
    // Kept in a variable so that its bytes are still there when the capabilities are parsed.
    const std::vector<Element> maker{vendor(kVendor, 8)};
    auto c = caps(maker);
    r->parseCapabilities(1, c.data(), 1);
    EXPECT_EQ(r->codecMask, a2dp::kCodecVendor);
    // A vendor stream reports the maker's AAC-ELD only for the maker's codec id.
    r->storedCodecType = a2dp::kCodecVendor;
    // Endpoint 1 now carries codec id 8. The type is worked out on each call, so replacing the
    // stored element with id 9 below changes the answer at once.
    EXPECT_EQ(r->codecType(), a2dp::kCodecAACELD);
    r->remoteEndpoints[0].codec = A2DPCodecElement{OI_AVDTP_CAT_MEDIA_CODEC, 0, 255, {0x4C, 0, 0, 0, 9}};
    EXPECT_EQ(r->codecType(), a2dp::kCodecVendor);
}

// Here the sink chooses and our side only checks. A bitpool above ours is accepted and lowered to
// 48, while a rate or channel mode we lack is refused. The logged masks are the two halves of the
// first byte: 0x12 has rate bits 0x01 against our 0x02, and 0x28 has mode bits 0x08 against our
// 0x02.
TEST_F(StreamConfigTest, TheSinksConfigurationIsCheckedBeforeItIsAccepted) {
    struct Case {
        const char* name;
        std::vector<Element> configured;
        // An SBC element that can be read but does not fit gets the SBC error; one too short to
        // read gets the same answer as no codec at all.
        int want;
        const char* log;
        uint32_t wantBitpool;
    } cases[] = {
        {"SBC 44.1 kHz stereo", {sbc(35, 0x22, 0x15)}, a2dp::kAccepted, "Accepting remote SBC SEID 7 with bitpool 35",
         35},
        {"SBC bitpool above ours", {sbc(60, 0x22, 0x15)}, a2dp::kAccepted, nullptr, 48},
        {"SBC 48 kHz only", {sbc(35, 0x12, 0x15)}, a2dp::kSBCParametersNotSupported,
         "local sampling rate support 0x02, does not match remote 0x01", 0},
        {"SBC mono only", {sbc(35, 0x28, 0x15)}, a2dp::kSBCParametersNotSupported,
         "local channel mode support 0x02, does not match remote 0x08", 0},
        {"SBC bitpool below 2", {sbc(1, 0x22, 0x15)}, a2dp::kSBCParametersNotSupported, nullptr, 0},
        {"SBC too short", {Element{OI_AVDTP_CAT_MEDIA_CODEC, 0, {0x22}}}, a2dp::kNoMatchingEndpoint, nullptr, 0},
        {"AAC", {aac()}, a2dp::kAccepted, nullptr, 0},
        {"nothing", {}, a2dp::kNoMatchingEndpoint, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = makeList();
        // No discovery takes place, so the endpoint found on the record later comes from
        // acceptConfiguration alone.
        A2DPStreamConfig* r = list->create(address_, nullptr);
        auto configured = caps(c.configured);
        // The numbers are the remote SEID 7, the local SEID 2 and the stream handle 9.
        EXPECT_EQ(list->acceptConfiguration(address_, 7, 2, 9, configured.data(), static_cast<uint32_t>(configured.size())),
                  c.want);
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log));
        }
        if (c.want != a2dp::kAccepted) {
            // A refused configuration must not stay on the record.
            EXPECT_EQ(r->configuration, nullptr);
            continue;
        }
        EXPECT_EQ(r->handle, 9u);
        EXPECT_EQ(r->remoteSeid, 7u);
        EXPECT_EQ(r->localSeid, 2u);
        ASSERT_EQ(r->remoteEndpoints.size(), 1u);
        // The endpoint is already marked as tried, so the search for the next one does not offer
        // the endpoint that is now in use.
        EXPECT_TRUE(r->remoteEndpoints[0].tried);
        EXPECT_EQ(list->nextUntriedEndpoint(address_), a2dp::kNoEndpoint);
        if (r->storedCodecType == a2dp::kCodecSBC) {
            EXPECT_EQ(r->bitpool, c.wantBitpool);
            EXPECT_EQ(r->configuration->info[3], c.wantBitpool);
        }
    }
}

// The sink offers 53 and our own limit is 48, but the device's default of 30 wins. It must reach
// both the record and the configuration bytes, or the two would disagree about the frame size.
TEST_F(StreamConfigTest, ADeviceDefaultBitpoolReplacesTheAcceptedOne) {
    auto list = makeList();
    Device device(address_);
    DeviceDefaults defaults;
    defaults.customBitpool = 30;
    device.addDeviceDefaults(defaults);
    A2DPStreamConfig* r = list->create(address_, &device);
    const std::vector<Element> elements{sbc(53, 0x22, 0x15)};
    auto configured = caps(elements);
    ASSERT_EQ(list->acceptConfiguration(address_, 1, 2, 3, configured.data(), 1), a2dp::kAccepted);
    EXPECT_EQ(r->bitpool, 30u);
    EXPECT_EQ(r->configuration->info[3], 30);
}

// The derived media parameters: the codec's frame length, bitrate, frames per packet,
// packet interval and latency for a channel MTU.
TEST_F(StreamConfigTest, MediaParametersOfEachCodec) {
    // SBC at bitpool 53 takes 4 header bytes, 8 of scale factors and 16 × 53 / 8 = 106 of samples,
    // so 118. A payload of 671 holds five such frames. Each is 128 samples, so the interval is 5 ×
    // 128 / 44100 s = 14512.47 µs and the bitrate 118 × 8 × 44100 / 128, about 325 kb/s.
    struct Case {
        const char* name;
        std::vector<Element> offer;
        int32_t sbcBitpool;   // 0: default
        int32_t aacBitrate;   // 0: default
        bool powerControl;
        bool feature0;
        uint32_t mtu;
        uint32_t wantPayload;  // after the codec's reserve
        uint32_t wantFrame;
        // In kb/s. An AAC frame cut to the payload gets a new bitrate to match: 450 bytes per 1024
        // samples at 44.1 kHz is 155.04 kb/s, reported as 156. An unclamped frame keeps its
        // setting, 224 by default.
        uint32_t wantBitrate;
        uint32_t wantFrames;
        double wantInterval;
        // In microseconds, four packet intervals with the fraction dropped: 4 × 14512.47 gives
        // 58049.
        uint32_t wantLatency;
    } cases[] = {
        {"SBC bitpool 53", {sbc(53)}, 53, 0, false, false, 895, 671, 118, 325, 5, 14512.47, 58049},
        {"SBC wrist default", {sbc(53)}, 0, 0, false, false, 895, 671, 108, 297, 6, 17414.97, 69659},
        {"SBC small MTU", {sbc(53)}, 53, 0, false, false, 300, 299, 118, 325, 2, 5804.99, 23219},
        {"AAC 256 kb/s clamped to the 655 cap", {aac()}, 0, 256, true, false, 1000, 640, 640, 221, 1, 23219.95, 92879},
        {"AAC with the power amplifier cap", {aac()}, 0, 0, true, false, 1000, 640, 640, 221, 1, 23219.95, 92879},
        {"AAC with the 465 cap", {aac()}, 0, 0, false, false, 1000, 450, 450, 156, 1, 23219.95, 92879},
        {"AAC feature 0 takes the 465 cap", {aac()}, 0, 0, true, true, 1000, 450, 450, 156, 1, 23219.95, 92879},
        {"AAC below the cap", {aac()}, 0, 0, false, false, 672, 657, 650, 224, 1, 23219.95, 92879},
        {"AAC bitrate setting too low", {aac()}, 0, 99, false, false, 672, 657, 650, 224, 1, 23219.95, 92879},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Values from the previous case would otherwise still apply where this one asks for the
        // default.
        settings_.ints.clear();
        if (c.sbcBitpool) settings_.ints["SBCBitPool"] = c.sbcBitpool;
        if (c.aacBitrate) settings_.ints["AACBitrate"] = c.aacBitrate;
        auto list = makeList(wrist(c.powerControl));
        Device device(address_);
        // Sets bit 0 of the features, which brings the 465 cap even with power control.
        if (c.feature0) device.setZelkoFeatures(1);
        A2DPStreamConfig* r = sink(*list, c.offer, &device);
        ASSERT_NE(list->pickConfiguration(address_), nullptr);
        // The calls after this one find the record by its handle, so the handle must be set before
        // the MTU and the parameters.
        list->setHandle(address_, 5);
        list->setRtpFrameLength(5, c.mtu);
        list->applyConfiguration(5);
        // A second set-up of the same stream gives the same numbers.
        list->applyConfiguration(5);
        // Shows that the codec's reserve was taken off once: with an MTU of 300, taking it again
        // on the second set-up would leave 298, not 299.
        EXPECT_EQ(r->maxPayload, c.wantPayload);
        EXPECT_EQ(list->getFrameLength(5), c.wantFrame);
        EXPECT_EQ(list->getBitrate(5), c.wantBitrate);
        EXPECT_EQ(list->getFramesPerPacket(5), c.wantFrames);
        EXPECT_NEAR(list->getPacketInterval(5), c.wantInterval, 0.01);
        EXPECT_EQ(list->getLatency(5), c.wantLatency);
    }
    EXPECT_TRUE(log_.contains("Bitpool: 53, bitrate: 325 kb/s, SBC frame len: 118 bytes, num frames: 5, latency 58049"));
    EXPECT_TRUE(log_.contains("Cannot set bitrate lower than 100kbps, use default bitrate"));
}

// A frame is the bitrate spread over 1024 samples: 256000 × 1024 / 44100 / 8 = 743.03, so 743
// bytes, and 224 kb/s gives 650. An MTU of 1024 holds both.
TEST_F(StreamConfigTest, AACFramesAtTheirBitrateWhenThePayloadHoldsThem) {
    // Outside the wrist caps (another device class), the frame follows the bitrate alone.
    for (auto [rate, frame] : {std::pair{256, 743u}, std::pair{224, 650u}}) {
        settings_.ints["AACBitrate"] = rate;
        A2DPSystemFacts f = wrist(false);
        f.wristDevice = false;
        auto list = makeList(f);
        A2DPStreamConfig* r = sink(*list, {aac()});
        ASSERT_NE(r->pickConfiguration(), nullptr);
        r->setRtpFrameLength(1024);
        r->applyConfiguration();
        EXPECT_EQ(r->frameLength, frame) << rate;
        // Nothing was clamped, so the bitrate stays exactly as set.
        EXPECT_EQ(r->bitrate, static_cast<uint32_t>(rate));
        EXPECT_EQ(r->framesPerPacket, 1u);
    }
}

// The numbers fit frames of 480 samples: 256000 × 480 / 44100 / 8 = 348.3, so 348 bytes. At 800
// kb/s the frame would be 1088 bytes and is cut to the payload of 450, yet the reported bitrate
// stays 800, unlike AAC.
TEST_F(StreamConfigTest, AACELDFramesAreClampedWithoutANewBitrate) {
    auto list = makeList();
    A2DPStreamConfig* r = sink(*list, {vendor(kVendor, 8)});
    ASSERT_NE(r->pickConfiguration(), nullptr);
    // Picking answers the vendor offer with AAC, so the type is set by hand to reach the AAC-ELD
    // calculation.
    r->storedCodecType = a2dp::kCodecVendor;
    r->setRtpFrameLength(1024);  // 465 cap: 464 - 14 = 450
    r->applyConfiguration();
    EXPECT_EQ(r->frameLength, 348u);
    EXPECT_EQ(r->framesPerPacket, 1u);
    EXPECT_EQ(r->bitrate, 256u);
    // Applying reads the setting anew, so no new list or configuration is needed.
    settings_.ints["AACELDBitrate"] = 800;
    r->applyConfiguration();
    EXPECT_EQ(r->frameLength, 450u);
    EXPECT_EQ(r->bitrate, 800u);
}

// Walks the list's lookups by handle and address, the neutral answers for unknown handles, and the
// removal of a record.
TEST_F(StreamConfigTest, RecordsAreFoundByHandleAndAddress) {
    auto list = makeList();
    const BD_ADDR other{{9, 9, 9, 9, 9, 9}};
    A2DPStreamConfig* first = list->create(address_, nullptr);
    A2DPStreamConfig* second = list->create(other, nullptr);
    list->setHandle(address_, 3);
    list->setHandle(other, 3);
    // The later record of a handle wins.
    EXPECT_EQ(list->find(uint16_t{3}), second);
    EXPECT_EQ(list->find(address_), first);
    // Handle 0 is never a valid stream; it is logged and answered with null.
    EXPECT_EQ(list->find(uint16_t{0}), nullptr);
    EXPECT_TRUE(log_.contains("Invalid handle 0 passed"));
    EXPECT_EQ(list->find(BD_ADDR{}), nullptr);
    // Getters for an unknown handle return zero, false or null, so a caller that lost its stream
    // to a disconnect gets a harmless value.
    EXPECT_EQ(list->getState(uint16_t{77}), 0u);
    EXPECT_EQ(list->getBitrate(77), 0u);
    EXPECT_FALSE(list->isAACActive(77));
    EXPECT_EQ(list->getAudioContext(77), nullptr);
    EXPECT_TRUE(log_.contains("No audio context found for handle 77, device has likely disconnected"));
    BD_ADDR none = list->getAddress(77);
    EXPECT_EQ(std::vector<uint8_t>(none.addr, none.addr + 6), std::vector<uint8_t>(6, 0));

    // Gives the second record its own handle, after which handle 3 leads to the first one again.
    list->setHandle(other, 4);
    list->setState(uint16_t{3}, kA2DPStreamOpen);
    EXPECT_TRUE(log_.contains("Setting stream state for handle 3: Idle -> Open"));
    list->setState(other, kA2DPStreamStreaming);
    list->setPendingRequest(4, kA2DPRequestStartPending);
    EXPECT_TRUE(log_.contains("Setting stream request pending for handle 4: None -> StartPending"));
    // Only the second record is streaming; the first is merely open. Both count as active below.
    EXPECT_EQ(list->getStreamingHandle(), 4u);
    std::vector<uint16_t> active;
    list->getActiveHandles(active);
    EXPECT_EQ(active, (std::vector<uint16_t>{3, 4}));

    // The latency a sink reported wins over the computed one.
    first->latency = 40000;
    EXPECT_EQ(list->getLatency(3), 40000u);
    // Kept apart from the computed latency, which is still 40000 on the record.
    list->setDelayReportLatency(3, 150000);
    EXPECT_EQ(list->getLatency(3), 150000u);

    // Removing an unknown handle is logged and leaves both records in place.
    list->remove(99);
    EXPECT_TRUE(log_.contains("No valid stream config to remove"));
    EXPECT_EQ(list->count(), 2u);
    // `first` must not be used after this, so the check below goes by address.
    list->remove(3);
    EXPECT_EQ(list->count(), 1u);
    EXPECT_EQ(list->find(address_), nullptr);
}

// Types 16 to 23 fall into three groups, numbered 1 to 3. The values 15 and 24, just outside that
// range, and 0 give 0.
TEST_F(StreamConfigTest, DeviceTypes) {
    const std::pair<uint32_t, uint32_t> table[] = {{16, 1}, {18, 1}, {20, 1}, {17, 2}, {22, 2}, {19, 3},
                                                   {21, 3}, {23, 3}, {24, 0}, {15, 0}, {0, 0}};
    for (auto [type, want] : table) {
        // A new list for each type, so the same address and handle 1 never meet an earlier record.
        auto list = makeList();
        Device device(address_);
        device.setDeviceType(type, PropertyTime::now());
        list->create(address_, &device);
        list->setHandle(address_, 1);
        EXPECT_EQ(list->getDeviceType(1), want) << type;
    }
}

}  // namespace
