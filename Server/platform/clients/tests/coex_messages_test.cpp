/*
 * Checks how the coex readers turn a loosely typed argument object into fixed-size chipset values.
 * Small helpers build dictionaries and arrays, each test passes them to one or two readers, and
 * the result is judged by its value and its error text. The cases cover numbers wider than their
 * field, missing keys, wrong types and counts that disagree with the arrays. An error does not
 * always mean refusal: the scan table can return a value and an error together.
 */
#include <gtest/gtest.h>

#include "Server/platform/clients/CoexMessages.h"

using platform::tavel::Object;

namespace {

Object dict(std::initializer_list<std::pair<const char*, Object>> entries) {
    Object d = Object::dictionary();
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}
// Unsigned values only; the tests make negative ones with Object::int64.
Object u(uint64_t v) {
    return Object::uint64(v);
}
Object array(std::initializer_list<Object> items) {
    Object a = Object::array();
    for (const Object& o : items) a.append(o);
    return a;
}
// Consecutive values, so an element shows its index: numbers(2, 100) is 100, 101.
Object numbers(size_t n, uint64_t first) {
    Object a = Object::array();
    for (size_t i = 0; i < n; ++i) a.append(u(first + i));
    return a;
}

// Nine bytes are refused and eleven accepted, so ten is a minimum. A number in place of data is
// refused too.
TEST(CoexMessages, AfhMapsNeedTenBytes) {
    std::vector<uint8_t> nine(9, 0xFF), eleven(11, 0x0F);
    EXPECT_FALSE(coex::readAfhMap(Object::data(nine)));
    EXPECT_FALSE(coex::readAfhMap(u(3)));
    auto map = coex::readAfhMap(Object::data(eleven));
    ASSERT_TRUE(map);
    EXPECT_EQ((*map)[9], 0x0F);
}

// Values too wide for their field lose their high bits without an error: 0x12345 becomes 0x2345 in
// a 16-bit field and 0x103 becomes 3 in an 8-bit one.
TEST(CoexMessages, ChannelParametersAndSignalingAreCutToTheirFields) {
    auto c = coex::readChannelParameters(dict({{"kQRBBTSetMWSChannelParameters_Enable", u(1)},
                                               {"kQRBBTSetMWSChannelParameters_RxCenterFrequency", u(0x12345)},
                                               {"kQRBBTSetMWSChannelParameters_TxChannelBandwidth", u(20)},
                                               {"kQRBBTSetMWSChannelParameters_Type", u(0x103)}}));
    ASSERT_TRUE(c.value);
    EXPECT_EQ(c.value->channelEnable, 1);
    EXPECT_EQ(c.value->rxCenterFrequency, 0x2345);
    EXPECT_EQ(c.value->txChannelBandwidth, 20);
    EXPECT_EQ(c.value->channelType, 3);
    EXPECT_EQ(coex::readChannelParameters(Object()).error, "Invalid argument for Channel Parameters");

    auto s = coex::readSignaling(dict({{"kQRBBTSetMWSSignaling_MWSRxAssertOffset", Object::int64(-5)},
                                       {"kQRBBTSetMWSSignaling_MWSPriorityAssertOffsetRequest", u(7)}}));
    ASSERT_TRUE(s.value);
    EXPECT_EQ(s.value->values[0], 0xFFFB);  // a signed offset as its 16-bit two's complement
    // The request offset lands in slot 14, and a key that was not sent, as for slot 1, reads as 0.
    EXPECT_EQ(s.value->values[14], 7);
    EXPECT_EQ(s.value->values[1], 0);
}

TEST(CoexMessages, ExternalFrameConfigurationsAreCheckedBeforeAnythingIsCopied) {
    const std::string p = "kQRBBTSetMWSExternalConfig_";
    // Builds the arguments and reads them. A null durations or types object leaves its key out,
    // which is how the "no arrays" row is made.
    auto frame = [&](uint64_t periods, Object durations, Object types) {
        Object d = dict({{"kQRBBTSetMWSExternalConfig_ExtFrameDuration", u(5000)},
                         {"kQRBBTSetMWSExternalConfig_ExtFrameSyncAssertOffset", Object::int64(-2)}});
        d.set(p + "ExtNumPeriods", u(periods));
        if (!durations.isNull()) d.set(p + "ExtPeriodDuration", durations);
        if (!types.isNull()) d.set(p + "ExtPeriodType", types);
        return coex::readExternalFrameConfig(d);
    };
    struct Row {
        const char* what;
        coex::Read<MwsFrameConfig> read;
        const char* error;  // null: accepted
    };
    // Each refused row breaks one rule. The rows with 33 and 255 periods have arrays of matching
    // length, so nothing but the limit of 32 can refuse them.
    const Row rows[] = {
        {"two periods", frame(2, numbers(2, 100), numbers(2, 1)), nullptr},
        {"32 periods", frame(32, numbers(32, 1), numbers(32, 0)), nullptr},
        {"no arrays", frame(1, Object(), Object()), "Invalid parameters"},
        {"short durations", frame(2, numbers(1, 1), numbers(2, 1)),
         "Invalid size of the period duration array ( numPeriods: 2, period count 1)"},
        {"short types", frame(2, numbers(2, 1), numbers(3, 1)), "Invalid size of the period type array"},
        {"33 periods", frame(33, numbers(33, 1), numbers(33, 1)), "Invalid number of periods 33 (at most 32)"},
        {"255 periods", frame(255, numbers(255, 1), numbers(255, 1)), "Invalid number of periods 255 (at most 32)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.read.value.has_value(), r.error == nullptr);
        // An accepted configuration must also leave the error empty.
        EXPECT_EQ(r.read.error, r.error ? r.error : "");
    }
    const MwsFrameConfig& two = *rows[0].read.value;
    EXPECT_EQ(two.frameDuration, 5000);
    // -2 as 16-bit two's complement.
    EXPECT_EQ(two.frameSyncAssertOffset, 0xFFFE);
    EXPECT_EQ(two.periodCount, 2);
    EXPECT_EQ(two.periodDuration[1], 101);
    EXPECT_EQ(two.periodType[1], 2);
    // Entries past the period count stay zero.
    EXPECT_EQ(two.periodDuration[2], 0);
}

TEST(CoexMessages, AScanTableIsBuiltFromItsCountButNeverPastItsArray) {
    auto table = [](uint64_t count, Object list) {
        // Count and list are passed separately so that they can disagree.
        return coex::readScanFrequencyTable(dict({{"kQRBBTNumScanFrequencies", u(count)}, {"kQRBBTScanFrequencies", list}}));
    };
    // Each inner array is one range, low frequency first, so entry 1 is 2420 to 2430.
    auto two = table(2, array({array({u(2400), u(2410)}), array({u(2420), u(2430)})}));
    ASSERT_TRUE(two.value);
    EXPECT_TRUE(two.error.empty());
    EXPECT_EQ(two.value->count, 2);
    EXPECT_EQ(two.value->low[1], 2420);
    EXPECT_EQ(two.value->high[1], 2430);

    // The count says three, the array has one: logged, built from the count, the missing
    // entries zero.
    auto shorter = table(3, array({array({u(2400), u(2410)})}));
    ASSERT_TRUE(shorter.value);
    EXPECT_EQ(shorter.error, "Number of Scan Frequencies don't match scan freq array sent");
    EXPECT_EQ(shorter.value->count, 3);
    EXPECT_EQ(shorter.value->low[0], 2400);
    EXPECT_EQ(shorter.value->low[2], 0);
    // A malformed pair gives what it has.
    auto half = table(1, array({array({u(2400)})}));
    ASSERT_TRUE(half.value);
    // The pair held just 2400, its low end, so the high end reads as 0.
    EXPECT_EQ(half.value->high[0], 0);

    // Count and array agree on 17, so the limit of 16 is the reason for the refusal. Unlike the
    // mismatch above, this gives no value.
    auto tooMany = table(17, numbers(17, 0));
    EXPECT_FALSE(tooMany.value);
    EXPECT_EQ(tooMany.error, "Invalid number of scan frequencies 17 (at most 16)");
    EXPECT_FALSE(coex::readScanFrequencyTable(Object()).value);
}

TEST(CoexMessages, LinkQualityTakesOnlyAWellFormedAddress) {
    const std::string p = "kQRBBTSetLinkQuality_";
    // Everything but the address stays the same from one read to the next.
    auto read = [&](Object address) {
        Object d = dict({{"kQRBBTSetLinkQuality_Duration", u(0x1234)}, {"kQRBBTSetLinkQuality_Mode", u(1)},
                         {"kQRBBTSetLinkQuality_RxThreshold", u(0xABCD)}});
        if (!address.isNull()) d.set(p + "DeviceAddress", address);
        return coex::readLinkQuality(d);
    };
    auto good = read(Object::string("00:11:22:AA:BB:CC"));
    ASSERT_TRUE(good.value);
    ASSERT_TRUE(good.value->address);
    // Duration 0x1234 is stored low byte first as 34 12, the mode 1 is at index 3, and threshold
    // 0xABCD follows as CD AB. The address is not part of the block.
    EXPECT_EQ(good.value->block(), (std::array<uint8_t, 8>{0x34, 0x12, 0, 1, 0xCD, 0xAB, 0, 0}));
    // A missing, short, non-hexadecimal or non-string address does not refuse the request; the
    // value comes back without an address.
    for (Object bad : {Object(), Object::string(""), Object::string("00:11:22:AA:BB"), Object::string("zz:11:22:AA:BB:CC"),
                       u(5)}) {
        auto r = read(bad);
        ASSERT_TRUE(r.value);
        EXPECT_FALSE(r.value->address);
    }
    EXPECT_EQ(coex::readLinkQuality(Object()).error, "Invalid argument for LTE Link Quality Mode");
}

// The configuration 0x101 is cut to 1, whereas an action of 6 is refused with an error, not cut.
TEST(CoexMessages, AntennaActionsAboveFiveAndMissingArgumentsAreRefused) {
    auto a = coex::readAntennaPreference(dict({{"kQRBBTAntennaAction", u(3)},
                                               {"kQRBBTAntennaConfiguration", u(0x101)},
                                               {"kQRBBTAntennaParam2", u(9)}}));
    ASSERT_TRUE(a.value);
    EXPECT_EQ(a.value->action, 3u);
    EXPECT_EQ(a.value->configuration, 1);
    EXPECT_EQ(a.value->parameter2, 9);
    EXPECT_EQ(coex::readAntennaPreference(dict({{"kQRBBTAntennaAction", u(6)}})).error, "Invalid antenna action 6");
    EXPECT_EQ(coex::readAntennaPreference(Object()).error, "No arguments passed to antenna preference");
}

// The four maps go into one block, 12 bytes apart. The last starts at 12 * 3 = 36 with 0 and its
// index 3, and its ten map bytes fill 38 to 47.
TEST(CoexMessages, DiversityMapsNeedAllFourOfTenBytes) {
    std::vector<uint8_t> ten(10, 0xAA), nine(9, 0xAA);
    auto maps = [&](const std::vector<uint8_t>& last) {
        return coex::readDiversityMaps(dict({{"kQRBBTDiversityChannelMap_C0B0", Object::data(ten)},
                                             {"kQRBBTDiversityChannelMap_C0B1", Object::data(ten)},
                                             {"kQRBBTDiversityChannelMap_C1B0", Object::data(ten)},
                                             {"kQRBBTDiversityChannelMap_C1B1", Object::data(last)}}));
    };
    auto good = maps(ten);
    ASSERT_TRUE(good.value);
    const auto& b = *good.value;
    EXPECT_EQ(b[12 * 3 + 0], 0);
    EXPECT_EQ(b[12 * 3 + 1], 3);
    EXPECT_EQ(b[12 * 3 + 11], 0xAA);
    // One short map refuses all four.
    EXPECT_EQ(maps(nine).error, "Invalid diversity channel maps");
    EXPECT_EQ(coex::readDiversityMaps(Object()).error, "No arguments passed to set diversity host assisted AFH maps");
}

TEST(CoexMessages, Wci2MessagesNeedTheirArguments) {
    auto mode = coex::readWci2Mode(dict({{"kQRBBTSetWCI2Mode_ReceiveMessage", u(0x1FF)},
                                         {"kQRBBTSetWCI2Mode_SendMessage", u(2)}}));
    ASSERT_TRUE(mode.value);
    // 0x1FF cut to eight bits.
    EXPECT_EQ(mode.value->first, 0xFF);
    EXPECT_EQ(mode.value->second, 2);
    // No arguments: nothing goes to the chipset.
    EXPECT_FALSE(coex::readWci2Trigger(Object()).value);
    // A number is not a dictionary, so there is nothing to look the keys up in.
    EXPECT_FALSE(coex::readWci2Mode(u(1)).value);
}

}  // namespace
